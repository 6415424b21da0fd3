// The text database: every message text of the engine comes from here.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::coretdbengine {

/// _CoreTDbEngine.GetText: the plain text of a text id (a member of _ECoreTextID), or the
/// fallback result ("" in release mode, None otherwise). Creates the table on first use.
RV_EXPORT py::object get_text(py::handle text_id);

/// The same for the text id with the given member name (for texts fetched at load).
RV_EXPORT py::object get_text(const char* id_name);

/// The member of _ECoreTextID with the given name.
RV_EXPORT py::object text_id(const char* id_name);

}  // namespace rv::coretdbengine
