// Abstract framework task: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"

#include "rv/pyinternals.hpp"

namespace rv::acoretask {

namespace {

Kept g_type;

struct Names {
    Kept invalid = Kept::interned("_isInvalid"), emblem = Kept::interned("taskEmblem"),
         xr = Kept::interned("_xrNumber"), thread_uid = Kept::interned("threadUID"),
         start = Kept::interned("_StartTask"), stop = Kept::interned("_StopTask"), join = Kept::interned("_JoinTask");
};
const Names& names() {
    static const Names n;
    return n;
}

/// StartTask, StopTask, JoinTask: false for an invalid task, else the underscore form with
/// the same keyword arguments.
py::object public_form(py::handle self, const Kept& op, py::kwargs kwargs) {
    if (truth(self.attr(names().invalid.get()))) return py::bool_(false);
    return self.attr(op.get())(**kwargs);
}

void bind_abs_core_task(py::module_& m) {
    using ifcoretask::ICoreTask;
    using Alias = ifcoretask::PyICoreTaskT<AbsCoreTask>;
    py::class_<AbsCoreTask, Alias, ICoreTask> cls(m, "_AbsCoreTask", neutral_state<AbsCoreTask, Alias>());
    def_init(cls, [](py::handle self) { ifcoretask::core_task_type().attr("__init__")(self); });
    for (const char* n : {"taskEmblem", "taskError", "_utConn", "dHThrd", "dtaskUID"})
        cls.def_property_readonly(n, [](py::handle) { return py::none(); });
    cls.def_property_readonly("isValid", [](py::handle self) { return !truth(self.attr(names().invalid.get())); });
    cls.def_property_readonly("xrNumber", [](py::handle self) { return self.attr(names().xr.get()); });
    cls.def_property_readonly("taskXPhase", [](py::handle self) { return self.attr("_GetTaskXPhase")(); });
    cls.def_property_readonly("taskApiContext", [](py::handle self) { return self.attr("_GetTaskApiContext")(); });
    cls.def_property_readonly("isInLcCeaseMode", [](py::handle) { return false; });
    cls.def_property_readonly("threadUID", [](py::handle self) -> py::object {
        if (truth(self.attr(names().invalid.get()))) return py::none();
        py::object emblem = self.attr(names().emblem.get());
        if (emblem.is_none()) return py::none();
        return getattr_or_none(emblem, names().thread_uid.get());
    });
    const py::object N = py::none(), F = py::bool_(false);
    cls.def(
        "StartTask",
        [](py::handle self, py::object semStart_, py::object tskOpPCheck_, py::object curTask_) {
            py::kwargs kw;
            kw["semStart_"] = semStart_, kw["tskOpPCheck_"] = tskOpPCheck_, kw["curTask_"] = curTask_;
            return public_form(self, names().start, kw);
        },
        py::arg("semStart_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def(
        "StopTask",
        [](py::handle self, py::object semStop_, py::object bCancel_, py::object tskOpPCheck_, py::object curTask_) {
            py::kwargs kw;
            kw["bCancel_"] = bCancel_, kw["semStop_"] = semStop_, kw["tskOpPCheck_"] = tskOpPCheck_,
            kw["curTask_"] = curTask_;
            return public_form(self, names().stop, kw);
        },
        py::arg("semStop_") = N, py::arg("bCancel_") = F, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    cls.def(
        "JoinTask",
        [](py::handle self, py::object timeout_, py::object tskOpPCheck_, py::object curTask_) {
            py::kwargs kw;
            kw["timeout_"] = timeout_, kw["tskOpPCheck_"] = tskOpPCheck_, kw["curTask_"] = curTask_;
            return public_form(self, names().join, kw);
        },
        py::arg("timeout_") = N, py::arg("tskOpPCheck_") = N, py::arg("curTask_") = N);
    g_type.set(cls);
}

}  // namespace

py::handle abs_core_task_type() { return loaded(g_type, "acoretask"); }

bool is_abs_core_task(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), abs_core_task_type().ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifcoretask");
    bind_abs_core_task(m);
}

}  // namespace rv::acoretask
