// Task utilities: the task-id definitions and thread identities that the sync resources
// need, and the execution phase of a task (the rest of the task utilities grows here).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"

namespace rv::taskkit {
namespace detail {

thread_local long long t_runtime_id = 0;

namespace {
/// A forked child's only thread is the one that forked: its kept id is the parent's.
void forget_in_child() { t_runtime_id = 0; }
}  // namespace

long long fetch_runtime_id() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &forget_in_child); });
    t_runtime_id = static_cast<long long>(syscall(SYS_gettid));
    return t_runtime_id;
}

}  // namespace detail

namespace {

Kept g_xphase_na;

void bind_task_kit(py::module_& m) {
    ClassBuilder(m, "_TaskKit", host("builtins", "object"))
        .slots({})
        .def_static("GetInvalidTaskID", [] { return kInvalidTaskID; })
        .def_static("GetCurPyThreadRuntimeID", [] { return cur_thread_runtime_id(); })
        .finish();
}

void bind_task_xphase(py::module_& m) {
    auto in_range = [](long long lo, long long hi) {
        return [lo, hi](py::handle s) {
            long long v = int_value(s);
            return v >= lo && v <= hi;
        };
    };
    py::object xph =
        ClassBuilder(m, "_ETaskXPhaseID", basetypes::fw_int_enum())
            .member("eNA", kXPhaseNA)
            .member("eDummyRunningAutoEnclThread", 11)
            .member("eRunningNonDrivingXTaskSyncThread", 12)
            .member("eRunningNonDrivingXTaskASyncThread", 13)
            .member("eFwHandling", kXPhaseFwHandling)
            .member("eRblSetup", kXPhaseRblSetup)
            .member("eRblTeardown", 32)
            .member("eRblRun", 33)
            .member("eRblProcIntMsg", 34)
            .member("eRblProcIntQueue", 35)
            .member("eRblProcExtMsg", 36)
            .member("eRblProcExtQueue", 37)
            .member("eRblMisc", kXPhaseRblMisc)
            .member("eXTaskSetup", kXPhaseXTaskSetup)
            .member("eXTaskTeardown", 42)
            .member("eXTaskRun", 43)
            .member("eXTaskProcIntMsg", 44)
            .member("eXTaskProcExtMsg", 45)
            .def_is("_isNA", kXPhaseNA)
            .def_is("_isFwHandling", kXPhaseFwHandling)
            .def_property_readonly("_isRunnableExecution", in_range(kXPhaseRblSetup, kXPhaseRblMisc))
            .def_property_readonly("_isXTaskExecution", [](py::handle s) { return int_value(s) >= kXPhaseXTaskSetup; })
            .unique()
            .finish();
    g_xphase_na.set(xph(static_cast<int>(kXPhaseNA)));
}

}  // namespace

py::handle xphase_na() { return g_xphase_na; }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    bind_task_kit(m);
    bind_task_xphase(m);
}

}  // namespace rv::taskkit
