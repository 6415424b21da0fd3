// Task utilities: task ids, the platform's threads as the engine meets them (identity,
// start, join, sleep), the startup-thread record, the auto-enclosed threads bag and the
// task vocabulary.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"

namespace rv::taskkit {
namespace detail {

thread_local long long t_runtime_id = 0;
thread_local long long t_thread_uid = 0;
thread_local PyObject* t_cur_task = nullptr;

namespace {
/// A forked child's only thread is the one that forked: its kept ids are the parent's.
void forget_in_child() {
    t_runtime_id = 0;
    t_thread_uid = 0;
    t_cur_task = nullptr;
}

void forget_ids_at_fork() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &forget_in_child); });
}
}  // namespace

void forget_at_fork() { forget_ids_at_fork(); }

long long fetch_runtime_id() {
    forget_ids_at_fork();
    int native = internal::native_thread_id_state();
    if (native < 0) {
        // The first answer in the process asks the host (the GIL may or may not be held here).
        PyGILState_STATE st = PyGILState_Ensure();
        if (!run_reporting_unraisable("_TaskKit.IsNativeThreadIdSupported",
                                      [&] { native = internal::native_thread_id_supported() ? 1 : 0; }))
            native = 1;
        PyGILState_Release(st);
    }
    t_runtime_id =
        native ? static_cast<long long>(syscall(SYS_gettid)) : static_cast<long long>(PyThread_get_thread_ident());
    return t_runtime_id;
}

long long fetch_thread_uid() {
    rv::assert_gil_held();
    forget_ids_at_fork();
    py::object th = cur_thread();
    t_thread_uid = static_cast<long long>(reinterpret_cast<intptr_t>(th.ptr()));
    return t_thread_uid;
}

}  // namespace detail

py::object cur_thread() {
    rv::assert_gil_held();
    // threading's own table of the threads it runs, read as current_thread() reads it, but with no
    // Python code run (the caller may hold engine locks): a dictionary keyed by exact ints.
    PyObject* key = PyLong_FromUnsignedLong(PyThread_get_thread_ident());
    if (!key) throw py::error_already_set();
    PyObject* known = PyDict_GetItemWithError(host("threading", "_active").ptr(), key);  // borrowed
    Py_DECREF(key);
    if (known) return py::reinterpret_borrow<py::object>(known);
    if (PyErr_Occurred()) throw py::error_already_set();
    // a thread threading does not know: its dummy object (made by Python code)
    return call_host(host("threading", "current_thread"));
}

namespace {
/// The host's threads: whether a thread's class keeps threading.Thread's own is_alive.
NativeMembers g_thread_members("taskkit:Thread", {"is_alive"});
}  // namespace

bool thread_alive(py::handle thread) {
    rv::assert_gil_held();
    // The calling thread's own object (once its uid is kept): it runs, as this code runs on it.
    const long long own = detail::t_thread_uid;
    if (own && reinterpret_cast<intptr_t>(thread.ptr()) == static_cast<intptr_t>(own)) return true;
    // A thread whose class keeps the host's own is_alive is read in C++ (no Python code runs: the
    // caller may be a log line, where a collection's __del__ could make public calls).
    if (g_thread_members.keeps(thread, NativeMembers::bit(0))) {
        const int alive = hostapi::thread_alive_read(thread.ptr(), host("threading", "Event").ptr());
        if (alive >= 0) return alive == 1;
    }
    return truth(call_by_name(thread, NM("is_alive")));
}

namespace {

/// _TaskKit and the members the engine's callers answer in C++ while the class keeps them.
Kept g_kit_cls;
enum : uint64_t { kStartHThread = NativeMembers::bit(0) };
NativeMembers g_kit_members("_TaskKit", {"_StartHThread"});

void bind_task_kit(py::module_& m) {
    ClassBuilder kit(m, "_TaskKit", host("builtins", "object"));
    kit.slots({});
    internal::add_task_id_ops(kit);
    internal::add_thread_ops(kit);
    py::object cls = kit.finish();
    g_kit_members.bind(cls);
    g_kit_cls.set(cls);
}

/// The platform's primitives under the names the task utilities give them.
void bind_platform_names(py::module_& m) {
    m.attr("_PyThread") = host("threading", "Thread");
    g_thread_members.bind(host("threading", "Thread"));
    m.attr("_PySleep") = host("time", "sleep");
    m.attr("_PyRLock") = pylocks::rlock_type();
}

}  // namespace

bool start_hthread(py::handle hthrd) {
    py::handle kit = g_kit_cls;
    if (g_kit_members.type_keeps(kit, kStartHThread)) return internal::start_new_thread(hthrd);
    return truth(call_by_name(kit, NM("_StartHThread"), hthrd));
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    bind_platform_names(m);
    internal::bind_task_id_defines(m);
    internal::bind_startup_thread(m);
    bind_task_kit(m);
    internal::bind_auto_enclosed_threads_bag(m);
    internal::bind_task_vocabulary(m);
    internal::bind_service_vocabulary(m);
    internal::bind_api_guides(m);
}

}  // namespace rv::taskkit
