// The text database: every message text of the engine comes from here.
#pragma once

#include "rv/tid.hpp"
#include "rv/toolkit.hpp"

namespace rv::coretdbengine {

/// _CoreTDbEngine.GetText: the plain text of a text id (a member of _ECoreTextID), or the
/// fallback result ("" in release mode, None otherwise). Creates the table on first use.
RV_EXPORT py::object get_text(py::handle text_id);

/// The same for text id `id` (`rv::tid::eMisc_Main`, ...).
RV_EXPORT py::object get_text(tid::Id id);

}  // namespace rv::coretdbengine
