// Framework task interface: the module redovurava._qrte._duv.fwssys.assys.ifs.ifcoretask.
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifcoretask.hpp"

#include "rv/pyinternals.hpp"

namespace rv::ifcoretask {

namespace {
Kept g_type;
py::object none() { return py::none(); }
}  // namespace

ICoreTask::~ICoreTask() = default;
py::object ICoreTask::GetTaskXPhase() { return none(); }
py::object ICoreTask::GetTaskApiContext() { return none(); }
py::object ICoreTask::GetLcCompID() { return none(); }
py::object ICoreTask::ToString() { return none(); }
py::object ICoreTask::IncEuRNumber() { return none(); }
py::object ICoreTask::PropagateLcDelegate(py::object) { return none(); }
py::object ICoreTask::SelfCheckTask() { return none(); }
py::object ICoreTask::SetGetTaskCondition(py::object) { return none(); }
py::object ICoreTask::CheckSetTaskCondition(py::object, py::object) { return none(); }
py::object ICoreTask::CheckNotifyLcFailure() { return none(); }
py::object ICoreTask::HandleXcp(py::object, py::object) { return none(); }
py::object ICoreTask::StartTask(py::object, py::object, py::object) { return none(); }
py::object ICoreTask::StopTask(py::object, py::object, py::object, py::object) { return none(); }
py::object ICoreTask::JoinTask(py::object, py::object, py::object) { return none(); }

py::handle core_task_type() { return loaded(g_type, "ifcoretask"); }

namespace {

void bind_core_task(py::module_& m) {
    py::class_<ICoreTask, PyICoreTaskT<>> cls(m, "_ICoreTask", neutral_state<ICoreTask, PyICoreTaskT<>>());
    def_init(cls, [](py::handle) {});
    static const Kept kToString = Kept::interned("_ToString");
    cls.def("__str__", [](py::handle self) { return self.attr(kToString.get())(); });
    auto prop = [&](const char* name, auto value) {
        cls.def_property_readonly(name, [value](py::handle) { return value; });
    };
    // In the order of declaration.
    prop("isAborting", false);
    for (const char* n : {"dtaskName", "dtaskConditionID", "taskError", "sendOperator"})
        cls.def_property_readonly(n, [](py::handle) { return py::none(); });
    prop("_isInvalid", true);
    for (const char* n : {"_isCoreThread", "_isAlive", "_hpKA", "_isAutoStartEnclHThrdEnabled"}) prop(n, false);
    for (const char* n : {"_daprofile", "_xcard", "_dxUnit", "_tdMtx", "_tstMtx"})
        cls.def_property_readonly(n, [](py::handle) { return py::none(); });
    prop("_xrNumber", -1);
    cls.def_property_readonly("_dTask", [](py::object self) { return self; });
    for (const char* n : {"_utConn", "_logPrefixCtr"})
        cls.def_property_readonly(n, [](py::handle) { return py::none(); });
    def_operations(cls);
    g_type.set(cls);
}

}  // namespace

RV_MODULE(m) { bind_core_task(m); }

}  // namespace rv::ifcoretask
