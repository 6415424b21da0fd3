// Task utilities: the platform-thread operations of _TaskKit, the startup-thread record and
// the auto-enclosed threads bag.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/ec.hpp"
#include "rv/sync.hpp"

namespace rv::taskkit {
namespace internal {
namespace {

py::handle thread_class() { return host("threading", "Thread"); }

bool is_thread(py::handle o) {
    int r = PyObject_IsInstance(o.ptr(), thread_class().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Kept g_main_thread;  // __MAIN_PYTHREAD

py::handle main_thread() {
    if (!g_main_thread) return g_main_thread.keep(host("threading", "main_thread")());
    return g_main_thread;
}

bool is_main_thread(py::handle o) { return Py_TYPE(o.ptr()) == Py_TYPE(main_thread().ptr()); }

/// __thrdPreRunDelayMS: -1 until its first read sets it to 0; nothing sets another value.
std::atomic<long long> g_prerun_delay_ms{-1};

long long prerun_delay_ms() {
    long long unset = -1;
    g_prerun_delay_ms.compare_exchange_strong(unset, 0);
    return g_prerun_delay_ms.load();
}

bool is_valid_alias_name(py::handle o) {
    if (!PyUnicode_Check(o.ptr())) return false;
    if (PyUnicode_READY(o.ptr()) < 0) throw py::error_already_set();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o.ptr());
    if (n == 0) return false;
    const int kind = PyUnicode_KIND(o.ptr());
    const void* data = PyUnicode_DATA(o.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (!Py_UNICODE_ISPRINTABLE(ch)) return false;
        switch (ch) {
            case ' ':
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
                return false;
            default:
                break;
        }
    }
    return true;
}

/// SleepMS's argument in milliseconds: an integer above 0 as it is, anything else 1;
/// -1 for an integer too large for the clock (sleeps without end, as the host would).
long long sleep_arg_ms(py::handle o) {
    if (!PyLong_Check(o.ptr())) return 1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return -1;
    return overflow == 0 && v > 0 ? v : 1;
}

/// After a Ctrl-C ended the host's start: whether the new thread runs (its started event is set
/// within a short bound; a thread whose start was cut short before it was launched never sets
/// it). Further interrupts meanwhile are taken in (the caller gets one again).
bool await_launched(py::handle thread) {
    py::object started = thread.attr("_started");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        try {
            if (truth(started.attr("wait")(0.05))) return true;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        }
    }
    return truth(started.attr("is_set")());
}

/// The host's Thread.start, which waits for the new thread to run. A Ctrl-C on the main thread
/// can end that wait once the thread has been launched; the start has then happened (the thread
/// runs), so it answers as started and the interrupt is delivered again, to be raised at the
/// caller's next check of signals (its next wait). An interrupt before the launch goes on as is.
void start_host_thread(py::handle thread) {
    try {
        thread.attr(NM("start"))();
        return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt) || !await_launched(thread)) throw;
    }
    PyErr_SetInterruptEx(SIGINT);
}

// --- _StartupThread ---------------------------------------------------------------------

const Kept& st_host_name() {
    static const Kept k = Kept::interned("_StartupThread__h");
    return k;
}
const Kept& st_tid_name() {
    static const Kept k = Kept::interned("_StartupThread__tid");
    return k;
}

Kept g_st_class;
/// The singleton slot (__sgltn) and the frozen flag (__bF). Tests and updates of both run
/// under the mutex, which is held for C++ steps only (no Python, no reference drop).
RankedMutex<std::mutex> g_st_m{lockorder::Rank::thread_slot};
py::object* g_st_slot = new py::object();  // process lifetime; null while empty
bool g_st_frozen = false;

py::object st_field(py::handle rec, const Kept& name) { return rec.attr(name.get()); }
void st_set(py::handle rec, py::handle h, py::handle tid) {
    rec.attr(st_host_name().get()) = h;
    rec.attr(st_tid_name().get()) = tid;
}

/// The singleton, or null while the slot is empty.
py::object slot_content() {
    std::lock_guard<RankedMutex<std::mutex>> l(g_st_m);
    return *g_st_slot;
}

/// Publishes `rec` when the slot is empty; else answers the record that holds it.
py::object publish_or_get(py::object rec) {
    std::lock_guard<RankedMutex<std::mutex>> l(g_st_m);
    if (!*g_st_slot) {
        *g_st_slot = rec;
        return rec;
    }
    return *g_st_slot;
}

void st_init(py::handle self, py::handle taskID_) {
    st_set(self, py::none(), py::none());
    py::object cur = cur_thread();
    py::object tid =
        taskID_.is_none() ? py::object(py::int_(kStartupThreadID)) : py::reinterpret_borrow<py::object>(taskID_);
    // The fields are complete before the record can be seen through the slot.
    st_set(self, cur, tid);
    py::object self_obj = py::reinterpret_borrow<py::object>(self);
    if (publish_or_get(self_obj).is(self_obj)) return;
    st_set(self, py::none(), py::none());
    vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00317));
}

py::object st_host_uid(py::handle self) {
    py::object h = st_field(self, st_host_name());
    return h.is_none() ? py::object(py::none()) : uid_of(h);
}

py::object st_host_thread_name(py::handle self) {
    py::object h = st_field(self, st_host_name());
    return h.is_none() ? py::object(py::none()) : py::object(h.attr("name"));
}

py::object st_to_string(py::handle self) {
    py::object h = st_field(self, st_host_name());
    return h.is_none() ? py::object(py::str("")) : py::object(h.attr("name"));
}

void st_clean_up(py::handle self) {
    st_set(self, py::none(), py::none());
    py::object dropped;  // released after the mutex
    std::lock_guard<RankedMutex<std::mutex>> l(g_st_m);
    if (g_st_slot->is(self)) dropped = std::exchange(*g_st_slot, py::object());
}

void st_dep_injection(py::handle dinjCmd_, py::handle bFreezeUpdate_) {
    py::object rec = startup_thread();
    const bool de_inject = truth(dinjCmd_.attr("isDeInject"));
    if (st_field(rec, st_host_name()).is_none()) {
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00318));
        return;
    }
    py::object cur = cur_thread();
    {
        std::unique_lock<RankedMutex<std::mutex>> l(g_st_m);
        if (g_st_frozen && !bFreezeUpdate_.is_none()) {
            l.unlock();
            vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00319));
            return;
        }
        if (!de_inject && !PyBool_Check(bFreezeUpdate_.ptr())) return;
        g_st_frozen = de_inject ? false : bFreezeUpdate_.ptr() == Py_True;
    }
    rec.attr(st_host_name().get()) = cur;
}

// --- _AutoEnclosedThreadsBag ------------------------------------------------------------

/// The bag (__bag) and whether the guard is injected (__lck set). One mutex guards both, so
/// an injection swaps them in one step against any add, remove or query. It is held for
/// C++ steps only (identity comparisons, no Python, no reference drop), so no operation can
/// re-enter it; entries hold their thread objects.
RankedMutex<std::mutex> g_bag_m{lockorder::Rank::thread_bag};
bool g_bag_injected = false;
std::vector<py::object>* g_bag = new std::vector<py::object>();  // process lifetime
std::atomic<size_t> g_bag_size{0};

bool bag_contains(PyObject* th) {
    std::lock_guard<RankedMutex<std::mutex>> l(g_bag_m);
    if (!g_bag_injected) return false;
    return std::any_of(g_bag->begin(), g_bag->end(), [th](const py::object& o) { return o.ptr() == th; });
}

bool bag_is_processing(py::handle curPyThrd_) {
    if (g_bag_size.load(std::memory_order_acquire) == 0) return false;
    if (curPyThrd_.is_none()) return is_processing_cur_thread();
    return bag_contains(curPyThrd_.ptr());
}

void bag_add(py::handle pythrd_) {
    py::object th = py::reinterpret_borrow<py::object>(pythrd_);
    std::lock_guard<RankedMutex<std::mutex>> l(g_bag_m);
    if (!g_bag_injected) return;
    for (const py::object& o : *g_bag)
        if (o.is(th)) return;
    g_bag->push_back(std::move(th));
    g_bag_size.store(g_bag->size(), std::memory_order_release);
}

void bag_remove(py::handle pythrd_) {
    py::object dropped;  // released after the mutex
    std::lock_guard<RankedMutex<std::mutex>> l(g_bag_m);
    auto it = std::find_if(g_bag->begin(), g_bag->end(), [&](const py::object& o) { return o.is(pythrd_); });
    if (it == g_bag->end()) return;
    dropped = std::move(*it);
    g_bag->erase(it);
    g_bag_size.store(g_bag->size(), std::memory_order_release);
}

void bag_dep_injection(py::handle dinjCmd_) {
    const bool de_inject = truth(dinjCmd_.attr("isDeInject"));
    std::vector<py::object> dropped;  // released after the mutex
    std::lock_guard<RankedMutex<std::mutex>> l(g_bag_m);
    dropped.swap(*g_bag);
    g_bag_injected = !de_inject;
    g_bag_size.store(0, std::memory_order_release);
}

// --- entry points the host calls directly (asked per log line and per lock take) ---------

PyObject* f_cur_uid(PyObject*, PyObject*) {
    return c_entry([] { return PyLong_FromVoidPtr(reinterpret_cast<void*>(static_cast<intptr_t>(cur_thread_uid()))); });
}
PyObject* f_runtime_id(PyObject*, PyObject*) {
    return c_entry([] { return PyLong_FromLongLong(cur_thread_runtime_id()); });
}
PyObject* f_is_processing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* th = fastcall_arg("_IsProcessingCurPyThread", "curPyThrd_", args, nargs, kwnames, Py_None);
    if (!th) return nullptr;
    return c_entry([th] { return py::bool_(bag_is_processing(th)).release().ptr(); });
}

PyMethodDef g_cur_uid_def = {"GetCurPyThreadUID", &f_cur_uid, METH_NOARGS, nullptr};
PyMethodDef g_runtime_id_def = {"GetCurPyThreadRuntimeID", &f_runtime_id, METH_NOARGS, nullptr};
PyMethodDef g_is_processing_def = {"_IsProcessingCurPyThread",
                                   reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&f_is_processing)),
                                   METH_FASTCALL | METH_KEYWORDS, nullptr};

/// A static method made of a host function entry.
py::object fast_static(PyMethodDef& def) {
    PyObject* f = PyCFunction_NewEx(&def, nullptr, nullptr);
    if (!f) throw py::error_already_set();
    return host("builtins", "staticmethod")(py::reinterpret_steal<py::object>(f));
}

}  // namespace

bool start_new_thread(py::handle hthrd) {
    if (!is_thread(hthrd)) return false;
    start_host_thread(hthrd);  // returns once the host has started the thread
    return true;
}

bool start_thread(py::handle hthrd_, py::handle bNPRD_) {
    if (!is_thread(hthrd_)) return false;
    if (truth(hthrd_.attr("is_alive")())) return false;
    start_host_thread(hthrd_);  // returns once the host has started the thread
    if (truth(bNPRD_)) return true;
    const long long delay = prerun_delay_ms();
    // timed pause: the configured pre-run delay gives the started thread a head start
    if (delay > 0) sleep_ms(delay);
    return true;
}

py::object startup_thread() {
    py::object rec = slot_content();
    if (rec) return rec;
    py::object fresh = host("builtins", "object").attr("__new__")(g_st_class.get());
    st_set(fresh, cur_thread(), py::int_(kStartupThreadID));
    return publish_or_get(std::move(fresh));
}

py::object startup_host(py::handle record) { return st_field(record, st_host_name()); }

void add_thread_ops(ClassBuilder& kit) {
    kit.def_static("IsNativeThreadIdSupported", [] { return native_thread_id_supported(); })
        .def_static(
            "IsCurPyThread", [](py::handle hthrd_) { return is_cur_host_thread(hthrd_); }, py::arg("hthrd_"))
        .def_static(
            "IsStartupThread", [](py::handle hthrd_) { return is_startup_host_thread(hthrd_); }, py::arg("hthrd_"))
        .def_static("IsMainPyThread", &is_main_thread, py::arg("hthrd_"))
        .def_static("IsValidAliasName", &is_valid_alias_name, py::arg("aliasName_"))
        .def_static("GetStartupThread", [] { return startup_thread(); })
        .def_static("GetMainPyThread", [] { return py::reinterpret_borrow<py::object>(main_thread()); })
        .def_static("GetCurPyThread", [] { return cur_thread(); })
        .def_static(
            "GetPyThreadUID",
            [](py::handle hthrd_) -> py::object { return hthrd_.is_none() ? py::object(py::none()) : uid_of(hthrd_); },
            py::arg("hthrd_"))
        .attr("GetCurPyThreadUID", fast_static(g_cur_uid_def))
        .attr("GetCurPyThreadRuntimeID", fast_static(g_runtime_id_def))
        .def_static("JoinPyThread", &join_thread, py::arg("thrd_"), py::arg("timeoutSEC_") = py::none())
        .def_static(
            "SleepMS",
            [](py::handle timeMS_) {
                const long long ms = sleep_arg_ms(timeMS_);
                if (ms < 0) {
                    static Event* never = new Event();  // process lifetime, never set
                    never->wait(Deadline());
                } else {
                    sleep_ms(ms);  // timed pause: the caller's own sleep
                }
            },
            py::arg("timeMS_"))
        .def_static("_IsGilDisabled", [] { return gil_disabled(); })
        .def_static("_StartHThread", &start_thread, py::arg("hthrd_"), py::arg("bNPRD_") = true)
        .def_static("_HMVPR",
                    [] {
                        const long long delay = prerun_delay_ms();
                        if (delay > 0) sleep_ms(delay);  // timed pause: the configured pre-run delay
                    })
        .def_static(mangle("_TaskKit", "__HMPRVZ").c_str(), [] { return prerun_delay_ms(); });
}

void bind_startup_thread(py::module_& m) {
    ClassBuilder b(m, "_StartupThread", host("builtins", "object"));
    b.slots({"_StartupThread__h", "_StartupThread__tid"})
        .def_init(&st_init, py::arg("taskID_") = py::none())
        .def_property_readonly("isMainPyThread",
                               [](py::handle self) {
                                   py::object h = st_field(self, st_host_name());
                                   return !h.is_none() && is_main_thread(h);
                               })
        .def_property_readonly("hostThreadName", &st_host_thread_name)
        .def_property_readonly("hostThreadUID", &st_host_uid)
        .def_property_readonly("dtaskName", &st_host_thread_name)
        .def_property_readonly("dtaskUID", [](py::handle self) { return st_field(self, st_tid_name()); })
        .def("ToString", &st_to_string)
        .def("__str__", &st_to_string)
        .def("CleanUp", &st_clean_up)
        .def_static("_GetInstance", [] { return startup_thread(); })
        .def_static("_DepInjection", &st_dep_injection, py::arg("dinjCmd_"), py::arg("bFreezeUpdate_") = py::none());
    g_st_class.set(b.finish());
}

void bind_auto_enclosed_threads_bag(py::module_& m) {
    ClassBuilder(m, "_AutoEnclosedThreadsBag", host("builtins", "object"))
        .slots({})
        .attr("_IsProcessingCurPyThread", fast_static(g_is_processing_def))
        .def_static("_AddPyThread", &bag_add, py::arg("pythrd_"))
        .def_static("_RemovePyThread", &bag_remove, py::arg("pythrd_"))
        .def_static("_DepInjection", &bag_dep_injection, py::arg("dinjCmd_"))
        .finish();
}

}  // namespace internal

bool is_cur_host_thread(py::handle h) {
    rv::assert_gil_held();
    return internal::is_thread(h) && reinterpret_cast<intptr_t>(h.ptr()) == cur_thread_uid();
}

bool is_main_host_thread(py::handle h) {
    rv::assert_gil_held();
    return internal::is_main_thread(h);
}

bool is_startup_host_thread(py::handle h) {
    rv::assert_gil_held();
    if (h.is_none()) return false;
    py::object host = internal::startup_host(internal::startup_thread());
    return !host.is_none() && host.is(h);
}

void sleep_ms(long long ms, const char* file, int line) {
    rv::assert_gil_held();
    static Event* never = new Event();  // process lifetime, never set: a wait is a sleep
    PauseNote note(ms, file, line);
    never->wait(Deadline::in(static_cast<double>(ms > 0 ? ms : 1) / 1000.0));
}

// The wait for a running thread is made here, from C++ through the toolkit's wait, in short
// steps between which the host's own is_alive() tells whether the thread has ended (it also does
// the host's bookkeeping of an ended thread): the host's join is not entered while the thread
// runs. So a keyboard interrupt ends the wait (on the main thread, raised by the toolkit's wait)
// and leaves the thread as it is, and a daemon thread still waiting while the interpreter
// finalises parks in the toolkit's wait instead of being ended by the host inside engine frames,
// whose objects the finalisation frees. A thread that does not run (not started, already ended)
// and the calling thread go straight to the host's join, which answers or refuses as usual.
void join_thread(py::handle thread, py::handle timeout_sec) {
    double wait = -1.0;  // no end; so is a timeout past the host's longest wait
    if (!timeout_sec.is_none()) {
        wait = std::max(0.0, py::cast<double>(timeout_sec));
        if (wait > py::cast<double>(host("threading", "TIMEOUT_MAX"))) wait = -1.0;
    }
    if (cur_thread().is(thread) || !truth(thread.attr(NM("is_alive"))())) {
        thread.attr("join")(wait < 0 ? py::object(py::none()) : py::object(py::float_(wait)));
        return;
    }
    const Deadline deadline = wait < 0 ? Deadline::never() : Deadline::in(wait);
    static Event* const never = new Event();  // process lifetime, never set: its wait is a pause
    static PyObject* const k_is_alive = PyUnicode_InternFromString("is_alive");  // process lifetime
    constexpr double kFirstStepS = 0.0002, kLongestStepS = 0.01;
    // No engine object lives across the host's calls below: a thread that the host ends there at
    // exit parks instead of unwinding through this frame.
    try {
        for (double step = kFirstStepS;; step = std::min(step * 2, kLongestStepS)) {
            const Deadline next = Deadline::in(step);
            never->wait(deadline.forever() || next.when() < deadline.when() ? next : deadline);
            PyObject* alive = PyObject_CallMethodNoArgs(thread.ptr(), k_is_alive);
            const int runs = alive ? PyObject_IsTrue(alive) : -1;
            Py_XDECREF(alive);
            if (runs < 0) throw py::error_already_set();
            if (runs == 0 || deadline.passed()) return;
        }
    } catch (abi::__forced_unwind&) {
        park_for_exit();
    }
}

bool is_processing_cur_thread() {
    rv::assert_gil_held();
    if (internal::g_bag_size.load(std::memory_order_acquire) == 0) return false;
    const long long uid = cur_thread_uid();
    return internal::bag_contains(reinterpret_cast<PyObject*>(static_cast<intptr_t>(uid)));
}

}  // namespace rv::taskkit
