// Task state record _TaskCondition. (Today's scope: the state enumeration _EState with the
// predicates the lifecycle client reads; the record itself comes with the framework task.)
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"

#include <condition_variable>
#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"

namespace rv::taskcondition {
namespace {

constexpr int kCount = kTeardownAborted + 1;
Kept g_states[kCount];

long long value_of(py::handle self) {
    long long v = PyLong_AsLongLong(self.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

/// A terminated state ends the task's run: done, canceled or one of the failed states.
bool is_terminated(long long v) { return v == kFailedByXCmdReturn || v == kDone || v == kCanceled || v == kFailed; }
/// A failed state: failed, or failed through the command a callback returned.
bool is_failed(long long v) { return v == kFailedByXCmdReturn || v == kFailed; }

void bind_task_condition(py::module_& m) {
    py::object tc = ClassBuilder(m, "_TaskCondition", host("builtins", "object")).slots({}).finish();
    py::object st =
        ClassBuilder(tc, "_EState", basetypes::fw_int_enum())
            .member("eInitialized", kInitialized)
            .member("ePendingRun", kPendingRun)
            .member("eRunning", kRunning)
            .member("ePendingStopRequest", kPendingStopRequest)
            .member("ePendingCancelRequest", kPendingCancelRequest)
            .member("eProcessingStopped", kProcessingStopped)
            .member("eProcessingCanceled", kProcessingCanceled)
            .member("eProcessingAborted", kProcessingAborted)
            .member("eFailedByXCmdReturn", kFailedByXCmdReturn)
            .member("eDone", kDone)
            .member("eCanceled", kCanceled)
            .member("eFailed", kFailed)
            .member("eSetupAborted", kSetupAborted)
            .member("eTeardownAborted", kTeardownAborted)
            .def_property_readonly("isTerminated", [](py::handle self) { return is_terminated(value_of(self)); })
            .def_property_readonly("isFailed", [](py::handle self) { return is_failed(value_of(self)); })
            .unique()
            .finish();
    for (int v = 0; v < kCount; ++v) g_states[v].set(st(v));
}

/// The generation of task states: bumped at each change, under its wait mutex.
struct StateChanges {
    std::mutex m;
    std::condition_variable cv;
    unsigned long long gen = 0;
};
StateChanges& changes() {
    static StateChanges* c = new StateChanges();  // never destroyed: waits may outlive exit
    return *c;
}

}  // namespace

void signal_state_change() {
    StateChanges& c = changes();
    std::lock_guard<std::mutex> l(c.m);
    ++c.gen;
    c.cv.notify_all();
}

bool wait_state(const Deadline& deadline, const std::function<bool()>& holds) {
    StateChanges& c = changes();
    for (;;) {
        unsigned long long seen;
        {
            std::lock_guard<std::mutex> l(c.m);
            seen = c.gen;
        }
        if (holds()) return true;
        if (deadline.passed()) return false;
        wait_until(c.m, c.cv, deadline, [&] { return c.gen != seen; });
    }
}

py::handle state(State value) { return loaded(g_states[value], "taskcondition"); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    bind_task_condition(m);
}

}  // namespace rv::taskcondition
