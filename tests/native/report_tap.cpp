// Test-only module: records every report of the logging front ends, as they received it,
// whichever output later prints it.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"

namespace {

namespace vlog = rv::vlogfront;

PyObject* g_records = nullptr;  // the list being filled; owned while recording
PyObject* g_sink = nullptr;     // called with each record once it is filled in (owned), or null

py::object or_none(py::handle h) { return h ? py::reinterpret_borrow<py::object>(h) : py::none(); }

void record(const vlog::Report& r) {
    if (!g_records) return;
    // Held for the call: building the record may run host code that stops the recording.
    py::object records = py::reinterpret_borrow<py::object>(g_records);
    py::object fatal = r.fatal < 0 ? py::object(py::none()) : py::object(py::bool_(r.fatal != 0));
    py::tuple rec =
        py::make_tuple(r.log_type, or_none(r.err_code), or_none(r.msg), fatal, or_none(r.xcp), or_none(r.traceback));
    if (PyList_Append(records.ptr(), rec.ptr()) < 0) throw py::error_already_set();
    if (g_sink) py::reinterpret_borrow<py::object>(g_sink)(rec);  // (held for the call)
}

void stop() {
    vlog::set_report_tap(nullptr);
    Py_CLEAR(g_records);
    Py_CLEAR(g_sink);
}

}  // namespace

PYBIND11_MODULE(report_tap, m) {
    m.doc() = "Records the reports of the logging front ends (tests only).";
    m.def(
        "start",
        []() {
            stop();
            py::list records;
            g_records = records.inc_ref().ptr();
            vlog::set_report_tap(&record);
            return records;
        },
        "Starts recording into a new list and returns it: one tuple (log type, error code, "
        "message, fatal flag, exception, traceback) per report; absent parts are None.");
    m.def("stop", &stop, "Stops recording.");
    m.def(
        "sink",
        [](py::object fn) {
            Py_CLEAR(g_sink);
            if (!fn.is_none()) g_sink = fn.release().ptr();
        },
        "Calls `fn(record)` on the reporting thread after each record (None: no more), like a log sink "
        "of the application's own; until stop().");
}
