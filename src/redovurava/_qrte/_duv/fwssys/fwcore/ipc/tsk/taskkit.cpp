// Task utilities: the task-id definitions and thread identities that the sync resources
// need (the rest of the task utilities grows here).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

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

void bind_task_kit(py::module_& m) {
    ClassBuilder(m, "_TaskKit", host("builtins", "object"))
        .slots({})
        .def_static("GetInvalidTaskID", [] { return kInvalidTaskID; })
        .def_static("GetCurPyThreadRuntimeID", [] { return cur_thread_runtime_id(); })
        .finish();
}

}  // namespace

RV_MODULE(m) { bind_task_kit(m); }

}  // namespace rv::taskkit
