// Test-only module: the C++ side of the logging subsystems as the log manager and the error
// entries will use it: a log manager derived in C++ (with a second C++ base before the
// abstract one), log entries made without argument dispatch, an error entry that
// overrides the entry's virtual queries, and requests made inside a task's own-reports scope.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/alogchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logitem.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/toolkit.hpp"

namespace {

using rv::alogchief::AbsLogChief;
using rv::alogchief::AddLogArgs;
using rv::logitem::LogItem;

struct OtherBase {
    virtual ~OtherBase() = default;
    int other = 1;
};

/// Makes an entry for every request and keeps it; answers the entry.
struct Chief : OtherBase, AbsLogChief {
    py::list entries;
    py::object AddLog(py::handle log_type, const AddLogArgs& a) override {
        py::handle msg = a.msg ? a.msg : py::handle(Py_None);
        py::object e = rv::logitem::make(log_type, py::str("chief"), py::int_(3), msg);
        entries.append(e);
        return e;
    }
};

/// An error entry: its own error impact and error code text.
struct ErrItem : LogItem {
    py::object impact = py::none();
    py::object error_impact(py::handle) override { return impact; }
    py::object error_code_to_string(py::handle) override { return py::str("E-7"); }
    py::object is_clone(py::handle) override { return py::bool_(true); }
};

}  // namespace

PYBIND11_MODULE(logging_probe, m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.alogchief");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logitem");
    py::class_<OtherBase>(m, "OtherBase");
    py::class_<Chief, OtherBase, AbsLogChief> chief(m, "Chief", py::multiple_inheritance(), rv::neutral_state<Chief>());
    rv::def_init(chief, [](py::handle) {});
    chief.def_property_readonly("entries", [](Chief& c) { return c.entries; });

    auto err = rv::basetypes2::object_class<ErrItem, LogItem>(
        m, "ErrItem", py::custom_type_setup(&rv::logitem::item_type_setup<ErrItem>));
    rv::def_init(err, [](py::handle self, py::handle logType_, py::handle impact) {
        ErrItem& e = self.cast<ErrItem&>();
        rv::basetypes2::init_root(self);
        rv::logitem::init_item(self, e, logType_, py::str("t"), py::int_(5), py::str("failed"), py::none(), py::none(),
                               false, py::none(), py::none());
        e.impact = py::reinterpret_borrow<py::object>(impact);
    });
    m.def("make", [](py::handle t, py::handle name, py::handle tid, py::handle msg) {
        return rv::logitem::make(t, name, tid, msg);
    });
    // Calls `fn` inside an own-reports scope of `task` (None: of the calling thread's own task).
    m.def("reporting_as", [](py::handle task, py::handle fn) {
        if (task.is_none()) {
            rv::logchief::OwnTaskReports own;
            return fn();
        }
        rv::logchief::OwnTaskReports own(task);
        return fn();
    });
}
