// The text database: every message text of the engine comes from here.
#pragma once

#include <atomic>

#include "rv/sync.hpp"
#include "rv/tid.hpp"
#include "rv/toolkit.hpp"

namespace rv::coretdbengine {

/// _CoreTDbEngine.GetText: the plain text of a text id (a member of _ECoreTextID), or the
/// fallback result ("" in release mode, None otherwise). Creates the table on first use.
RV_EXPORT py::object get_text(py::handle text_id);

/// _CoreTDbEngine.GetCreateStatus().isTDBCreated: the text table was created and is live.
RV_EXPORT bool is_created();

namespace detail {
/// The plain texts that the live table keeps, by id value (an entry is null until the
/// text's first fetch), or null while no table answers fetches: before the first fetch,
/// and once the table failed or was destroyed. Published by the first fetch, withdrawn
/// before the table releases its texts; read and written with the GIL held.
RV_EXPORT extern std::atomic<PyObject**> g_kept;
/// The full way of a fetch (first fetch of a text, creation, fallbacks).
RV_EXPORT py::object fetch(tid::Id id);
}  // namespace detail

/// The same for text id `id` (`rv::tid::eMisc_Main`, ...). After the first fetch of a text
/// this is one atomic load and a pointer read. Call with the GIL held.
inline py::object get_text(tid::Id id) {
    rv::assert_gil_held();
    if (PyObject** kept = detail::g_kept.load(std::memory_order_acquire))
        if (PyObject* text = kept[id]) return py::reinterpret_borrow<py::object>(text);
    return detail::fetch(id);
}

}  // namespace rv::coretdbengine
