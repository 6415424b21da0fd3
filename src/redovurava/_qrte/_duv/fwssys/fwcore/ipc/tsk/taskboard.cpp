// Task-manager facade: access to the task manager from everywhere (the task manager
// itself comes with its own work; until then there is none).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskboard.hpp"

namespace rv::taskboard {
namespace {
PyObject* g_ttaskboard = nullptr;  // strong reference, or null
}  // namespace

py::handle ttaskboard() { return g_ttaskboard; }

void set_ttaskboard(py::handle task_manager) {
    PyObject* old = g_ttaskboard;
    g_ttaskboard = task_manager && !task_manager.is_none() ? task_manager.inc_ref().ptr() : nullptr;
    Py_XDECREF(old);
}

namespace {

void bind_facade(py::module_& m) {
    m.def("_TTaskBoard", [] {
        py::handle tm = ttaskboard();
        return tm ? py::reinterpret_borrow<py::object>(tm) : py::none();
    });
}

}  // namespace

RV_MODULE(m) { bind_facade(m); }

}  // namespace rv::taskboard
