// API access point: the module redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap.
//
// _CoreApiConnectorAP holds the published API connector and its access lock as two class
// members (`__theCAL`, `__theFwCN`, None when the module is loaded): the connector publishes
// itself with its own API lock and withdraws with None, the IPC deputy resets both. Built so
// far: publication, the connection query, the reset, the forwarded stop and join of the
// framework, the forwarded queries (lifecycle free of errors and its failure, a task running,
// the calling thread's task and callback-driven task, a task by its id, 0 standing for the
// calling thread's) and the joins of tasks and processes and their termination. While nothing
// is published each answers neutrally (False, None, 0, the joins (0, None)); the two lifecycle
// failure queries then answer from the lifecycle failure record.
// The members are read once into locals: a reference read keeps its object while it is used.
// A forwarded request reads the connector under the access lock and calls it after releasing
// the lock (a join waits there for the framework to end; the connector takes that lock itself).
// The connection query reads the connector member without taking the lock (see untaken()).
// The access lock is the connector's API lock (in a running framework the lifecycle manager's),
// a re-entrant lock: a publication takes it while the publishing thread already holds it. An
// engine lock is taken natively (the host lock released only while blocking), another lock
// object through its acquire() and release(). The connection query and the connector's read
// leave an engine lock untaken while it is free or the calling thread holds it (nothing can be
// written meanwhile); held by another thread, it is waited for as a take waits.
// A child forked while a connector was published inherits the members: its parent's connector,
// whose framework does not run in the child, and its lock, perhaps held by a thread that the
// child does not have. The child answers as disconnected without reading either (a spawned child
// finds nothing published either), so it never stops or joins a copy of its parent's framework.
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconnap.hpp"

#include <pthread.h>

#include <atomic>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconn.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"

namespace rv::coreapiconnap {
namespace {

/// Whether the members hold a connector published by the engine in this process (written with
/// the GIL held, by the publication and the reset), and whether this process is a forked child
/// whose members still hold the connector its parent had published at the fork.
std::atomic<bool> g_published{false};
std::atomic<bool> g_inherited{false};

/// In a forked child (only this thread runs): what the parent had published is its parent's.
void on_fork_child() { g_inherited.store(g_published.load(std::memory_order_relaxed), std::memory_order_relaxed); }

bool inherited() { return g_inherited.load(std::memory_order_relaxed); }

Kept g_cls;
Kept g_lcfailure;  // _LcFailure, which answers the failure queries while nothing is published
/// The access point's queries that other units answer in C++ (its members are static: a class
/// question). For the class itself only: the answers read its private class members.
enum Member { kCurRcTask, kConnected };
rv::NativeMembers g_ap_members("_CoreApiConnectorAP", {"_APGetCurRcTask", "_APIsCoreApiConnected"},
                               rv::NativeMembers::Classes::exact);
bool class_keeps(py::handle cls, Member m) { return g_ap_members.type_keeps(cls, rv::NativeMembers::bit(m)); }

const std::string& lock_name() {
    static const std::string n = mangle("_CoreApiConnectorAP", "__theCAL");
    return n;
}
const std::string& conn_name() {
    static const std::string n = mangle("_CoreApiConnectorAP", "__theFwCN");
    return n;
}

/// A member read by its interned name (a name made per read misses the type's attribute cache).
py::object member(const std::string& name) {
    static PyObject* const lock = PyUnicode_InternFromString(lock_name().c_str());
    static PyObject* const conn = PyUnicode_InternFromString(conn_name().c_str());
    // Both members are plain class attributes (no descriptors): the type's own look-up.
    PyObject* v =
        hostapi::type_lookup(reinterpret_cast<PyTypeObject*>(g_cls.ptr()), &name == &lock_name() ? lock : conn);
    if (!v) return g_cls.get().attr(&name == &lock_name() ? lock : conn);  // raises as the host would
    return py::reinterpret_borrow<py::object>(v);
}
void set_member(const std::string& name, py::handle v) { g_cls.get().attr(name.c_str()) = v; }

/// _APSetCoreApiConnector: adopts the lock when none is set; stores the connector under the
/// lock; a withdrawal (None) also drops the lock.
/// In a forked child the parent's connector and lock are first forgotten untaken.
void set_connector(py::handle fwConnecctor_, py::handle connAccessLck_) {
    if (inherited()) {
        set_member(conn_name(), py::none());
        set_member(lock_name(), py::none());
        g_published = false;
        g_inherited = false;
    }
    if (!connAccessLck_.is_none() && member(lock_name()).is_none()) set_member(lock_name(), connAccessLck_);
    py::object lock = member(lock_name());
    if (lock.is_none()) return;
    pylocks::RLockHold hold(lock);
    set_member(conn_name(), fwConnecctor_);
    g_published = !fwConnecctor_.is_none();
    if (fwConnecctor_.is_none()) set_member(lock_name(), py::none());
}

/// Calls `op` on the published connector, or answers False while none is published.
py::object forward_flag(const char* op) {
    py::object conn = connector();
    if (conn.is_none()) return py::bool_(false);
    return conn.attr(op)();
}

/// Calls `op` on the published connector with `args`, or answers `neutral` while none is published.
py::object forward(const char* op, py::object neutral, py::tuple args = py::tuple(), py::dict kw = py::dict()) {
    py::object conn = connector();
    if (conn.is_none()) return neutral;
    return conn.attr(op)(*args, **kw);
}

/// A join's answer as a new pair (joined count, items not joined); (0, None) while disconnected.
py::object join(const char* op, py::handle items, py::handle timeout_) {
    py::object conn = connector();
    if (conn.is_none()) return py::make_tuple(0, py::none());
    py::object r = conn.attr(op)(items, py::arg("timeout_") = timeout_);
    py::tuple t = py::reinterpret_steal<py::tuple>(PySequence_Tuple(r.ptr()));
    if (!t) throw py::error_already_set();
    if (t.size() != 2) throw py::value_error("a join answers a pair");
    return py::make_tuple(t[0], t[1]);
}

py::object lc_failure() {
    py::object conn = connector();
    if (conn.is_none()) return loaded(g_lcfailure, "coreapiconnap").attr("_GetLcFailure")();
    return conn.attr("_FwCNGetLcFailure")();
}

void bind_access_point(py::module_& m) {
    const py::object N = py::none();
    py::object cls =
        ClassBuilder(m, "_CoreApiConnectorAP", host("builtins", "object"))
            .slots({})
            .attr(lock_name().c_str(), py::none())
            .attr(conn_name().c_str(), py::none())
            .def_init([](py::handle) {})
            .def_static("_APIsCoreApiConnected", &is_core_api_connected)
            .def_static("_APStopFW", []() { return forward_flag("FwCNStopQvxFW"); })
            .def_static("_APJoinFW", []() { return forward_flag("FwCNJoinQvxFW"); })
            .def_static("_APIsLcErrorFree", &is_lc_error_free)
            .def_static("_APGetCurXTask", &get_cur_xtask)
            .def_static("_APGetXTask", &get_xtask, py::arg("xtUID_") = 0)
            .def_static(
                "_APIsXTaskRunning",
                [](py::handle xtUID_) {
                    return forward("_FwCNIsXTaskRunning", py::bool_(false), py::make_tuple(xtUID_));
                },
                py::arg("xtUID_"))
            .def_static("_APGetLcFailure", &lc_failure)
            .def_static("_APGetCurRcTask", &get_cur_rc_task)
            .def_static(
                "_APJoinTasks", [](py::handle t, py::handle to) { return join("FwCNJoinTasks", t, to); },
                py::arg("tasks_") = N, py::arg("timeout_") = N)
            .def_static(
                "_APJoinProcesses", [](py::handle p, py::handle to) { return join("FwCNJoinProcesses", p, to); },
                py::arg("procs_") = N, py::arg("timeout_") = N)
            .def_static(
                "_APTerminateProcesses",
                [](py::handle p) { return forward("FwCNTerminateProcesses", py::int_(0), py::make_tuple(p)); },
                py::arg("procs_") = N)
            .def_static(mangle("_CoreApiConnectorAP", "__IsFwApiDisconnected").c_str(),
                        []() { return !is_core_api_connected(); })
            .def_static("_APSetCoreApiConnector", &set_connector, py::arg("fwConnecctor_"), py::arg("connAccessLck_"))
            // Whatever the command: the connector, then the access lock, to None (no lock taken).
            .def_static(
                "_DepInjection",
                [](py::handle) {
                    set_member(conn_name(), py::none());
                    set_member(lock_name(), py::none());
                    g_published = false;
                    g_inherited = false;
                },
                py::arg("dinjCmd_"))
            .finish();
    g_cls.set(cls);
    g_ap_members.bind(cls);
}

}  // namespace

namespace {
/// Whether the access lock `lock` may be left untaken for one read of the connector: an engine
/// lock that is free or held by the calling thread. The members are written with the GIL held (the
/// connector under the lock), so with the GIL held and no Python code run before the read, no
/// write is under way. A lock held by another thread is waited for, another lock object is taken.
/// The calling thread's id is read only when some thread holds the lock.
bool read_untaken(PyObject* lock) {
    rv::assert_gil_held();
    const pylocks::RLock* l = pylocks::as_rlock(lock);
    return l && pylocks::rlock_free_or_mine(*l, &taskkit::cur_thread_runtime_id);
}

/// The class members as read now (the entries of the class's chain, remembered while the class
/// keeps its version): the lock and the connector (borrowed; the class holds them until Python
/// code runs). `found` false: a member is missing.
struct Members {
    bool found = false;
    PyObject *lock = nullptr, *conn = nullptr;
};

[[gnu::always_inline]] inline Members members_now() {
    static ClassAttribute lock(lock_name(), ClassAttribute::Scope::entry);
    static ClassAttribute conn(conn_name(), ClassAttribute::Scope::entry);
    PyObject* l = lock.read(g_cls.ptr());
    PyObject* c = conn.read(g_cls.ptr());
    return Members{l && c, l, c};
}
}  // namespace

py::object connector() {
    loaded(g_cls, "coreapiconnap");
    if (inherited()) return py::none();
    const Members& m = members_now();
    if (m.found && (m.lock == Py_None || read_untaken(m.lock)))
        return m.lock == Py_None ? py::none() : py::reinterpret_borrow<py::object>(m.conn);
    py::object lock = member(lock_name());
    if (lock.is_none()) return py::none();
    pylocks::RLockHold hold(lock);
    return member(conn_name());
}

bool is_core_api_connected() {
    rv::assert_gil_held();
    const int r = connected_untaken();
    if (r >= 0) return r == 1;
    if (member(lock_name()).is_none()) return false;
    return !member(conn_name()).is_none();
}

namespace {
/// The connection query never waits for the access lock: the connector is one class member,
/// written with the GIL held, so a read with the GIL sees it as the last publication or withdrawal
/// left it, as a read under the lock would once its holder gives it back. (Waiting would place the
/// access lock inside every task lock that a task's condition change holds while it asks, and the
/// framework's API lock is outermost in the engine's lock order.)
int untaken(const Members& m) {
    rv::assert_gil_held();
    if (inherited()) return 0;
    if (!m.found) return -1;
    if (m.lock == Py_None) return 0;
    return m.conn == Py_None ? 0 : 1;
}
}  // namespace

int connected_untaken() {
    loaded(g_cls, "coreapiconnap");
    return untaken(members_now());
}

int connected_by_own_query() {
    loaded(g_cls, "coreapiconnap");
    if (!class_keeps(g_cls.get(), kConnected)) return -1;
    return untaken(members_now());
}

bool is_lc_error_free() {
    py::object conn = connector();
    if (conn.is_none()) return lcxphase::is_lc_error_free();
    return truth(conn.attr(NM("_IsLcErrorFree"))());
}

py::object get_cur_xtask() {
    py::object conn = connector();
    if (conn.is_none()) return py::none();
    py::object r = conn.attr(NM("_GetCurXTask"))();
    // The lifecycle manager answers a pair (the task object, its callback-driven task): the first.
    if (PyTuple_Check(r.ptr())) return PyTuple_GET_SIZE(r.ptr()) ? py::object(r[py::int_(0)]) : py::object(py::none());
    return r;
}

py::object get_cur_rc_task() {
    py::object conn = connector();
    if (conn.is_none()) return py::none();
    py::object rc;
    if (coreapiconn::own_cur_rc_task(conn, rc)) return rc;
    return conn.attr(NM("FwCNGetCurRcTask"))();
}

bool own_query_connected() { return g_cls && class_keeps(g_cls.get(), kConnected); }

bool own_cur_rc_task(py::handle ap, py::object& rc) {
    if (!g_cls || !ap.is(g_cls.get()) || !class_keeps(ap, kCurRcTask)) return false;
    rc = get_cur_rc_task();
    return true;
}

py::object get_xtask(py::handle xtUID) {
    // Id 0 stands for the calling thread's task.
    if (xtUID.equal(py::int_(0))) return get_cur_xtask();
    py::object conn = connector();
    if (conn.is_none()) return py::none();
    return conn.attr(NM("_GetXTask"))(xtUID);
}

bool inherited_connector() { return inherited(); }

RV_MODULE(m) {
    static const int registered = pthread_atfork(nullptr, nullptr, &on_fork_child);
    (void)registered;
    g_lcfailure.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase").attr("_LcFailure"));
    bind_access_point(m);
}

}  // namespace rv::coreapiconnap
