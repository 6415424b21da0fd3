// Child-process connection: the module redovurava._qrte._duv.fwssys.fwmp.xprocesslink.
//
// _XProcessTarget is what every child process of the engine runs: the platform's process
// object calls it with the parent's data-exchange record. In the child it attaches the
// record, opens the child's token, runs the application's target with the record's start
// arguments, writes the outcome as exit data into the token and ends the process with the
// exchange error id that sums the run up (or the token writer's code). The child writes no
// log output and takes no engine lock: a forked child inherits every lock held at the fork
// (the starting thread holds the agent's lock and the connection mutex). Its texts are
// fetched once in the parent when the target is made, so that a forked child finds them.
// It pickles by reference, with its application target. A spawned child, which ends through the
// interpreter's full teardown, freezes what it loaded before the target runs and, once the exit
// data is written, collects the target's garbage and freezes the rest, so that neither that
// collection nor the teardown's walk the engine's objects again.
//
// The module's load binds the target and imports only what the child's side needs (the exchange
// record, exit data, tokens); _XProcessLink and its neighbours are bound on the first look-up of
// the class (the module's __getattr__). With the forkserver, the first start puts this module on
// the server's preload list (before the server starts), so that its children find it imported.
//
// _XProcessLink (bases _LcDelegateClient, _IXProcConn) is the engine's connection to one
// child process: it creates the child's token and data-exchange record, the platform process
// (not started) and the state holder, registers with the process-manager service, and
// evaluates the child's state: the token's readiness, the exit data or the platform exit
// code, the final _EPState, one log entry per abnormal finding and the agent's
// _OnPTerminated. A refused construction reports, cleans itself up and stays invalid; once
// the token exists, every way out of a refused or failed construction releases record and
// token first. The connection is invalid exactly while `__ma` is None.
//
// The class-wide process-manager slot `__pmi` is None until a service is injected, the
// service itself while injected, and the identity number (`id`) of the former service after
// a de-injection, so that the class stays unavailable for the rest of the process. Access
// key of the injection: `id()` of the class object, derived anew on every call by this class
// and by the IPC deputy alike (never stored). The slot is written only by the thread that
// changes the lifecycle scope.
//
// The platform keeps a set of the children it started, which its every start and every
// active_children() walks, polling each child with no lock, and its close of a child empties the
// child's process handle before it takes the child out of that set: the engine takes each child it
// starts out of that set again (xprocessphase::UnlistedStart), so that only the engine's own asks
// poll, close and reap the engine's children, and the application's own calls never meet one that
// the engine is closing. The engine's starts and closes of platform processes run under one guard,
// the child guard, which also covers the moment in which the platform's set holds the child being
// started. A platform process that a connection lets go of while its child still runs (the child
// wrote its exit data and is ending, or is detached) is kept in a list of the ones to close once
// ended, which the starts, the joins, the process manager's cycle, its teardown and the
// interpreter's exit work off (reap_children); the platform's exit hook does not wait for them.
// Every question to a platform process about its end (aliveness, exit code, close, start) is asked
// in that process's turn for such asks (xprocessphase::PlatformAsk, no lock): the platform's
// process objects answer it without a lock of their own, and two threads asking one forkserver
// child at once could record exit code 255 for it.
//
// Locks: the process agent's lock, then the connection mutex `__ma`, then the child guard; the
// start claims the platform ask's turn and then takes the tokens' fork guard inside it, around the
// platform's start and the child's unlisting only; the state holder's mutex comes after all of them. An evaluation,
// termination, start or detach claims the connection's turn under `__ma` and gives it back at
// once (claim_turn): what the turn asks of the platform process, the token and the state holder
// runs with no lock of the connection held, and may sleep (the token-readiness looks, the
// termination's waits, GIL released); the waiting close sleeps in the calling thread. A Ctrl-C
// that ends such a sleep in the clean-up still lets token, record and state holder be released
// before it reaches the caller. Termination escalates: SIGTERM, a grace period, then SIGKILL,
// polling the platform process (whose liveness query reaps an ended child). The evaluation's log
// lines that hold the text of an exception a child handed back, and the end report to an agent
// that is not the engine's own, run once the thread's locks are given back (its after-locks
// scope, opened by the agent's operations and by the connection's before their locks).
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocesslink.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxprocapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/gdeadline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/base/sigprobe.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/api/xprocenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsexchange.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxsfault.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/pxs/pxstchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocessphase.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/turn.hpp"

namespace rv::xprocesslink {
namespace {

namespace bt2 = basetypes2;
namespace xp = xprocessphase;
using O = py::object;
using H = py::handle;
using Hold = lockresb::ResourceHold;
using E = pxsdecls::ErrorId;

/// Poll step and wait limit of the waiting close; looks at the token of an ended child.
constexpr long long kPollMS = 50, kCloseWaitMS = 300, kEndedTokenLooks = 3;
/// Poll step of the join.
constexpr long long kJoinPollMS = 100;
/// How long a close waits for the child guard (a start holds it for the platform's start only)
/// before it leaves the platform process to the list of the ones to close; the wait step for the
/// ending children of that list once one of them showed its end before it could be reaped.
constexpr long long kGuardWaitMS = 1000, kReapStepMS = 5;
/// How long the interpreter's exit waits for the children known to be ending.
constexpr long long kExitReapMS = 1000;
/// Termination: how long a child may take to end after SIGTERM before it is killed, and how
/// long the kill may take. Together below the process manager's run-log alert (3 s), whose
/// cycle waits for the agent's lock meanwhile.
constexpr long long kTermGraceMS = 1000, kKillWaitMS = 1000;

Kept g_module, g_link_cls, g_target_cls, g_svc_iface;
Kept g_mutex_cls, g_dx_cls, g_seed_cls, g_token_mgr, g_guide_cls, g_policy_cls, g_taskkit, g_urgent;

O text(tid::Id id) { return coretdbengine::get_text(id); }
template <class... A>
O fmt(tid::Id id, A&&... a) {
    return text(id).attr("format")(std::forward<A>(a)...);
}
H code(ec::Code c) { return coreerrorcodes::code(c); }
void report(ec::Code c) { vlogfront::log_oec(true, code(c)); }
O eid(E e) { return py::reinterpret_borrow<O>(pxsdecls::error_id(e)); }
bool isinst(H obj, H cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
bool is_int(H v) { return PyLong_Check(v.ptr()); }

// ---------------------------------------------------------------------------------------
// _XProcessTarget

struct XProcessTarget {
    O t = py::none();  // the application's target, unchecked
};

/// __HelperB: the token guide of this run: the process's guide when its exception tracking
/// is the wanted one, else a guide of this run only.
O choose_guide(bool tracking) {
    O g = pxstchief::token_class().attr("_GetTokenGuide")();
    if (!g.is_none() && truth(g.attr("_isTrackingProcessXcp")) == tracking) return g;
    return g_guide_cls.get()(py::bool_(!tracking), py::bool_(true));
}

/// The platform's start method of this process ("spawn", "fork", "forkserver"), None while
/// none is fixed; None too when the platform cannot answer.
O start_method_or_none() {
    try {
        return host_module("multiprocessing").attr("get_start_method")(py::bool_(true));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::none();
    }
}

bool is_start_method(H method, const char* name) {
    return PyUnicode_Check(method.ptr()) && PyUnicode_CompareWithASCIIString(method.ptr(), name) == 0;
}

/// A spawned child ends through the interpreter's full teardown, whose collections would walk
/// every object the engine made at its import again (a forked child, and a child of the
/// forkserver, end without it). So a spawned child freezes what it has loaded before the
/// application's target runs, and once the exit data is written collects what is garbage then
/// (the target's objects: their finalisers still run) and freezes the rest out of the teardown's
/// collections. `collect` says which of the two steps this is.
void freeze_spawned_child(bool collect) {
    if (!is_start_method(start_method_or_none(), "spawn")) return;
    try {
        if (collect) host("gc", "collect")();
        host("gc", "freeze")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the child goes on without the shortcut
    }
}

/// __HelperA: writes the exit data into the token (when all is there) and ends the process.
[[noreturn]] void exit_step(H err, H token, H xd, H guide, H max_sd) {
    O exit_code = err.attr("value");
    if (!token.is_none() && !xd.is_none() && !guide.is_none() && !max_sd.is_none()) {
        O failed = token.attr("_WriteClose")(xd, guide, max_sd);
        if (!failed.is_none()) {
            // a failed write never ends the child with 0 (or with no code, which the exit turns
            // into 0): the writer's exception carries no code when its budget is 0, as it is
            // without exception tracking
            O c = getattr_or_none(failed, py::str("code"));
            const bool usable = is_int(c) && !PyBool_Check(c.ptr()) && compare(c, py::int_(0), Py_GT) &&
                                compare(c, py::int_(255), Py_LE);
            exit_code = usable ? c : O(py::int_(static_cast<int>(pxsdecls::kWriteRteToken)));
        }
    }
    freeze_spawned_child(true);
    g_module.get().attr("_PySysExit")(exit_code);
    // sys.exit raises; a replaced exit function that returns still ends this call
    PyErr_SetObject(PyExc_SystemExit, exit_code.ptr());
    throw py::error_already_set();
}

/// The run of __call__: the child side of the exchange.
void run_target(H self, H rteDX_) {
    const O t = self.cast<XProcessTarget&>().t;
    const O N = py::none();
    if (t.is_none()) exit_step(eid(pxsdecls::kInvalidXprocessTarget), N, N, N, N);
    if (!isinst(rteDX_, g_dx_cls.get()) || !is(rteDX_, NM("isValid")))
        exit_step(eid(pxsdecls::kInvalidDXParam), N, N, N, N);
    O token;
    try {
        rteDX_.attr("AttchToChildProcess")();
        token = g_token_mgr.get().attr("OpenToken")(rteDX_.attr("rteTokenName"));
    } catch (py::error_already_set& e) {
        if (!e.matches(pxsfault::pxs_exception())) throw;
        O err = pxsdecls::error_id_class().attr("_FromInt")(e.value().attr("code"), eid(pxsdecls::kOpenRteToken));
        exit_step(err, N, N, N, N);
    }
    O max_sd = rteDX_.attr("childProcessMaxSDSize");
    O guide = choose_guide(truth(rteDX_.attr("isXcpTrackingEnabled")));
    O xd = pxsexchange::exit_data_class()();
    const bool tracking = truth(guide.attr("_isTrackingProcessXcp"));
    O err = eid(pxsdecls::kDontCare);
    O exit_value = py::int_(0);
    O data = py::none();
    auto fill = [&] {
        xd.attr("errorID") = err;
        xd.attr("exitCode") = exit_value;
        xd.attr("exitData") = data;
        rteDX_.attr("_CleanUp")();
    };
    try {
        O seed = rteDX_.attr("childRteSeed");
        O budget = guide.attr("_maxXcpPayloadSize");
        try {
            freeze_spawned_child(false);
            O ret = t(*rteDX_.attr("childProcessStartArgs"), **rteDX_.attr("childProcessStartKwargs"));
            data = ret;
            if (isinst(ret, pxsfault::ts_exception())) {
                O msg = fmt(tid::eLogMsg_XProcessTarget_TID_002, seed, pxsfault::text_form(ret));
                err = eid(pxsdecls::kDisallowedSuppliedDataType);
                data = tracking ? pxsfault::make(pxsfault::ts_exception(), msg, pxsdecls::kDisallowedSuppliedDataType,
                                                 H(), budget)
                                : O(py::none());
            } else {
                err = eid(pxsdecls::kSuccess);
            }
        } catch (py::error_already_set& e) {
            O xcp = e.value();
            O kind = py::type::handle_of(xcp).attr("__name__");
            if (e.matches(PyExc_SystemExit)) {
                O msg = fmt(tid::eLogMsg_XProcessTarget_TID_001, kind, seed.attr("seed"));
                O c = xcp.attr("code");
                exit_value = is_int(c) ? c : O(py::int_(0));
                err = eid(pxsdecls::kSysExitXcpByChildProcess);
                if (tracking)
                    data =
                        pxsfault::make(pxsfault::ts_exception(), msg, pxsdecls::kSysExitXcpByChildProcess, xcp, budget);
            } else if (isinst(xcp, pxsfault::ts_exception())) {
                O msg = fmt(tid::eLogMsg_XProcessTarget_TID_003, seed, pxsfault::text_form(xcp));
                err = eid(pxsdecls::kDisallowedXcpDataType);
                exit_value = py::int_(static_cast<int>(pxsdecls::kDisallowedXcpDataType));
                if (tracking)
                    data = pxsfault::make(pxsfault::ts_exception(), msg, pxsdecls::kDisallowedXcpDataType, H(), budget);
            } else {
                O msg = fmt(tid::eLogMsg_XProcessTarget_TID_001, kind, seed.attr("seed"));
                err = eid(pxsdecls::kOtherXcpByChildProcess);
                exit_value = py::int_(static_cast<int>(pxsdecls::kOtherXcpByChildProcess));
                if (tracking)
                    data =
                        pxsfault::make(pxsfault::ts_exception(), msg, pxsdecls::kOtherXcpByChildProcess, xcp, budget);
            }
        }
    } catch (...) {
        fill();  // an error that escapes the outcome's treatment still fills and releases the record
        throw;
    }
    fill();
    exit_step(err, token, xd, guide, max_sd);
}

void warm_child_texts() {
    for (tid::Id id : {tid::eLogMsg_XProcessTarget_TID_001, tid::eLogMsg_XProcessTarget_TID_002,
                       tid::eLogMsg_XProcessTarget_TID_003})
        text(id);
}

void bind_target(py::module_& m) {
    py::class_<XProcessTarget> cls(m, "_XProcessTarget", neutral_state<XProcessTarget>());
    cls.attr("__doc__") =
        "What a child process runs: the application's target with the exchange around it.\n\n"
        "It pickles by reference, with its target, into spawned children.";
    def_init(
        cls,
        [](XProcessTarget& x, O hpTarget_) {
            warm_child_texts();
            x.t = std::move(hpTarget_);
        },
        py::arg("hpTarget_"));
    cls.def("isValid", [](const XProcessTarget& x) { return !x.t.is_none(); });
    cls.def(
        "__call__", [](H self, H rteDX_, py::args, py::kwargs) { run_target(self, rteDX_); }, py::arg("rteDX_"));
    cls.def("__reduce__", [](H self) {
        return py::make_tuple(py::type::handle_of(self), py::make_tuple(self.cast<XProcessTarget&>().t));
    });
    g_target_cls.set(cls);
}

// ---------------------------------------------------------------------------------------
// _XProcessLink

/// The nine fields (all None until the end of a successful construction, again after the
/// clean-up; `a`, `u` and `ma` are set one step earlier). Every access with the GIL held.
struct XProcessLink : lcdelegateclient::LcDelegateClient, ifxprocapi::IXProcConn {
    O u = py::none();   // process uid; negated until the process manager confirms it
    O n = py::none();   // platform process name
    O an = py::none();  // alias name
    O h = py::none();   // the platform process (not owned by anyone else)
    O st = py::none();  // _XProcessPhase
    O ma = py::none();  // connection mutex; the validity marker
    O dx = py::none();  // _PxsDataExchange
    O t = py::none();   // _FwPxsToken
    O a = py::none();   // the process agent (not owned)
    /// The evaluation, termination, start or detach of the child under way (claim_turn), claimed
    /// under `ma`; its count of ended claims tells that a state read before a claim still stands at it.
    Turn turn{lockorder::Rank::xproc_turn};
};

XProcessLink& part(H self) {
    if (XProcessLink* p = pyinternals::part_or_null<XProcessLink>(self.ptr())) return *p;
    return self.cast<XProcessLink&>();
}
bool invalid(const XProcessLink& c) { return c.ma.is_none(); }

// --- the connection's turns ---

/// The steps of a claim of the connection's turn (claim_turn).
template <class Read, class Admit>
struct ClaimSteps : TurnSteps {
    XProcessLink& c;
    Read& r;
    Admit& a;
    ClaimSteps(XProcessLink& link, Read& rd, Admit& ad) : c(link), r(rd), a(ad) {}
    static constexpr bool kReads = true;
    static constexpr bool kReadsUntilEnd = true;
    void read() { r(); }
    bool present(Hold& hold) { return hold.held() && !invalid(c); }
    bool admit(Hold&) { return a(); }
};

/// Claims the connection's turn for this thread (`turn`, its guard) under the connection mutex,
/// which is given back at once: what the turn asks of the platform process, the token and the
/// state holder (which asks the platform process too) runs with no lock of the connection held,
/// while no other thread's evaluation, termination, start or detach runs. `read()` runs before the
/// mutex is taken (it reads what `admit()` judges, and may run Python code); `admit()` runs under
/// the mutex once the turn is free and no turn has ended since that read (else both run again).
/// Another thread's turn is waited for holding no lock. kNested: this thread's own turn already
/// (code that the turn runs asked again); kRefused: invalid, or not admitted.
template <class Read, class Admit>
TurnClaim::Came claim_turn(TurnClaim& turn, XProcessLink& c, const O& ma, Read read, Admit admit) {
    ClaimSteps<Read, Admit> steps(c, read, admit);
    return turn.claim_clear_of_turn([&ma] { return Hold(ma); }, steps);
}

/// Ends this thread's claimed turn of connection `c` with the scope (the GIL held). Meanwhile the
/// connection's agent is marked as this thread's own turn: a join of it from code that the turn's
/// work runs on this thread (a signal handler, a finaliser) is not made to wait for an end that
/// only this work can record.
class TurnScope {
public:
    TurnScope(TurnClaim& claim, const XProcessLink& c) : claim_(claim), agent_(c.a), mark_(agent_.ptr()) {}
    ~TurnScope() {
        rv::assert_gil_held();
        claim_.end();
    }
    TurnScope(const TurnScope&) = delete;
    TurnScope& operator=(const TurnScope&) = delete;

private:
    TurnClaim& claim_;
    O agent_;  // kept for the mark
    OwnTurnMark mark_;
};

/// Waits, holding no lock, for the end of a turn that another thread has claimed.
void wait_for_other_turn(XProcessLink& c) {
    if (c.turn.look() == Turn::kBusy) TurnWait(c.turn).wait();
}

/// The state holder's state (None without one); it asks the platform process, so never under
/// the connection mutex.
O held_state(const XProcessLink& c) {
    O st = c.st;
    return st.is_none() ? O(py::none()) : O(st.attr("GetPStateID")());
}

/// The state query and the lifecycle-mode question it asks first, as the engine class answers
/// them: a connection that keeps both may be asked with the mode answered beforehand.
NativeMembers g_link_members("_XProcessLink", {"_GetPState", "_PcIsLcDelegateModeNormal"});

// --- the class-wide process manager ---

const std::string& pmi_name() {
    static const std::string n = mangle("_XProcessLink", "__pmi");
    return n;
}
O pmi() { return g_link_cls.get().attr(pmi_name().c_str()); }
bool unavailable() {
    O p = pmi();
    return p.is_none() || is_int(p);
}
bool pmi_set() { return isinst(pmi(), g_svc_iface.get()); }
O pmi_inst() {
    O p = pmi();
    return isinst(p, g_svc_iface.get()) ? p : O(py::none());
}

/// Whether `ak_` is the access pass of `cls`: an integer equal to `id(cls)`.
bool is_pass(H ak_, H cls) {
    return is_int(ak_) && compare(ak_, py::reinterpret_steal<O>(PyLong_FromVoidPtr(cls.ptr())), Py_EQ);
}

bool dep_injection(H dinjCmd_, H ak_, H pmi_) {
    H cls = g_link_cls.get();
    if (is_pass(ak_, cls)) {
        O cur = pmi();
        if (truth(dinjCmd_.attr(NM("isDeInject")))) {
            if (isinst(cur, g_svc_iface.get())) {
                cls.attr(pmi_name().c_str()) = py::reinterpret_steal<O>(PyLong_FromVoidPtr(cur.ptr()));
                return true;
            }
        } else if ((cur.is_none() || is_int(cur)) && !pmi_.is_none()) {
            // A slot that holds the id of an earlier run's service takes the new run's one.
            cls.attr(pmi_name().c_str()) = pmi_;
            return true;
        }
    } else {
        report(ec::VFE_00953);
    }
    report(ec::VFE_00955);
    return false;
}

// --- host process ---

/// __FetchExitCode: (alive, exit code), the exit code None while alive.
std::pair<bool, O> fetch_exit_code(H hproc_) {
    xp::PlatformAsk ask(hproc_, xp::PlatformAsk::kIsAlive | xp::PlatformAsk::kExitCode);
    O alive = hproc_.attr("is_alive")();
    if (truth(alive)) return {true, py::none()};
    return {false, hproc_.attr("exitcode")};
}

int sentinel_of(H h);
void pause_for_end(int& sentinel, long long ms);
bool wait_any_readable(const std::vector<int>& fds, long long ms);

// --- the child guard and the platform processes left to close ---

ProcessTurn<Turn> g_child_guard{lockorder::Rank::child_guard};

/// The guard around the engine's starts and closes of platform processes (see the file comment),
/// a turn: claimed with the GIL held, after the connection mutex is given back.
Turn& child_guard() {
    rv::assert_gil_held();
    return g_child_guard.get();
}

/// Whether this thread holds the child guard: code that the platform's calls run meanwhile (a
/// finaliser, a signal handler) neither waits for the guard nor closes a child in the middle of
/// the platform's walk.
bool guard_held() { return child_guard().look() == Turn::kNested; }

/// Claims the child guard for the life of the scope once no other thread's claim is under way:
/// waited for with the GIL released until `until` at most, or not at all (`wait` false); held()
/// tells whether it was had. A raising signal handler ends the wait on the main thread with
/// py::error_already_set. A scope nested in this thread's own claim goes on at once (one more level
/// of it).
class ChildGuardHold {
public:
    explicit ChildGuardHold(const Deadline& until = Deadline(), bool wait = true) : claim_(child_guard()) {
        BoundedClaimSteps steps(until, wait);
        claim_.claim_clear_of_turn([] { return GilHeldLook{}; }, steps);
    }
    bool held() const { return claim_.claimed(); }

private:
    TurnClaim claim_;
};

/// A platform process let go of while its child still ran; `ending` when the child is known to
/// be ending (its exit data read, or terminated), so that the teardown's reap waits for it; the
/// others were detached while they ran, and the interpreter's exit does not wait for them.
struct LeftProcess {
    O h;
    bool ending;
};

/// The platform processes left to close, of the process `g_left_pid` (a forked child inherits the
/// parent's list, whose processes are no children of its own). Read and changed with the GIL held;
/// kept for the process's life (never destroyed, so no reference is dropped after the host ends).
std::vector<LeftProcess>& left_processes() {
    rv::assert_gil_held();
    static auto* left = new std::vector<LeftProcess>();
    return *left;
}
pid_t g_left_pid = 0;

/// The list of this process: in a forked child the inherited entries are forgotten unread.
std::vector<LeftProcess>& own_left_processes() {
    std::vector<LeftProcess>& left = left_processes();
    if (g_left_pid != ::getpid()) {
        for (LeftProcess& p : left) p.h.release();  // the parent's objects: never touched here
        left.clear();
        g_left_pid = ::getpid();
    }
    return left;
}

/// Keeps platform process `h` of a started child to be closed once the child has ended. A
/// stand-in without a sentinel (never started) is only forgotten.
void leave_process(H h, bool ending) {
    if (sentinel_of(h) < 0) return;
    own_left_processes().push_back({py::reinterpret_borrow<O>(h), ending});
}

/// Closes platform process `h` of an ended child under the child guard; when the guard cannot be
/// had in time, the process is left to the next reap. An interrupt of the guard's wait reaches the
/// caller with the process left so.
void close_ended(H h) {
    if (sentinel_of(h) < 0) {
        // never started (a stand-in): no child of the platform's set, which is all the guard keeps
        // apart from the starts; its close is asked with the guard left alone
        try {
            h.attr("close")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        return;
    }
    if (guard_held()) return leave_process(h, true);
    std::optional<ChildGuardHold> hold;
    try {
        hold.emplace(Deadline::in(static_cast<double>(kGuardWaitMS) / 1000.0));
    } catch (py::error_already_set&) {
        leave_process(h, true);
        throw;
    }
    if (!hold->held()) return leave_process(h, true);
    try {
        xp::PlatformAsk ask(h, xp::PlatformAsk::kClose);
        h.attr("close")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        leave_process(h, true);  // the next reap tries again (and drops it if it fails again)
    }
}

/// One pass over the list, with the child guard held: closes the processes of ended children and
/// keeps the others; the sentinels of the ending ones kept go to `ending` when given. A process
/// that cannot say whether it lives (closed by its owner meanwhile) is dropped. Entries that the
/// pass has not reached when an interrupt ends it stay in the list.
void reap_locked(std::vector<int>* ending) {
    std::vector<LeftProcess> todo;
    todo.swap(own_left_processes());
    std::vector<LeftProcess> kept;
    size_t next = 0;
    auto put_back = [&] {
        std::vector<LeftProcess>& left = own_left_processes();
        for (size_t i = next; i < todo.size(); ++i) kept.push_back(std::move(todo[i]));
        for (LeftProcess& p : kept) left.push_back(std::move(p));
        kept.clear();
        next = todo.size();
    };
    try {
        for (; next < todo.size(); ++next) {
            LeftProcess& p = todo[next];
            bool alive = false;
            try {
                xp::PlatformAsk ask(p.h, xp::PlatformAsk::kIsAlive | xp::PlatformAsk::kClose);
                alive = truth(p.h.attr("is_alive")());
                if (!alive) p.h.attr("close")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                continue;  // dropped
            }
            if (!alive) continue;
            if (ending && p.ending) {
                const int fd = sentinel_of(p.h);
                if (fd >= 0) ending->push_back(fd);
            }
            kept.push_back(std::move(p));
        }
    } catch (...) {
        put_back();
        throw;
    }
    put_back();
}

/// __CloseHostProc past its validity test: takes the handle out of the connection, fetches the
/// view (waiting up to kCloseWaitMS when `wait`) and closes an ended process. An interrupt
/// of a pause reaches the caller with the handle already given up.
std::pair<bool, O> close_handle(XProcessLink& c, bool wait) {
    O h = c.h;
    c.h = py::none();
    std::pair<bool, O> view{false, py::none()};
    if (wait) {
        int sentinel = sentinel_of(h);
        for (long long waited = 0;;) {
            // the child gets a short time to end: each step ends early at the child's end
            pause_for_end(sentinel, kPollMS);
            waited += kPollMS;
            view = fetch_exit_code(h);
            if (!view.first || waited >= kCloseWaitMS) break;
        }
    } else {
        view = fetch_exit_code(h);
    }
    // a child that still runs is left to be closed at its end: one whose connection lets go of it
    // without waiting has written its exit data or was terminated, it is ending
    if (!view.first)
        close_ended(h);
    else
        leave_process(h, !wait);
    return view;
}

std::pair<bool, O> close_host_proc(XProcessLink& c, bool wait) {
    if (invalid(c) || c.h.is_none()) return {false, py::none()};
    return close_handle(c, wait);
}

py::tuple view_tuple(const std::pair<bool, O>& v) { return py::make_tuple(py::bool_(v.first), v.second); }

// --- queries ---

/// The child's pid, None once the connection has let go of its platform process. Read without
/// the connection mutex (a join, the public queries): another thread's evaluation may let go of
/// the process and close it meanwhile, after which the process raises ValueError at every query.
O process_pid(const XProcessLink& c) {
    if (invalid(c)) return py::none();
    O h = c.h;
    if (h.is_none()) return py::none();
    try {
        return h.attr("pid");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}
O process_alias(const XProcessLink& c) { return invalid(c) ? O(py::none()) : c.an; }

// --- clean-up ---

void clean_up_impl(H self, XProcessLink& c, bool skip_mtx) {
    std::optional<py::error_already_set> interrupted;
    // no platform process, token or record is taken from under another thread's turn
    if (!invalid(c)) wait_for_other_turn(c);
    if (!invalid(c)) {
        O ma = c.ma;
        c.ma = py::none();
        if (!skip_mtx) ma.attr(NM("CleanUp"))();
        if (!c.h.is_none()) {
            try {
                close_handle(c, true);
            } catch (py::error_already_set& e) {
                interrupted.emplace(std::move(e));  // released below first, then raised
            }
        }
        O t = c.t, dx = c.dx, st = c.st;
        if (!t.is_none()) t.attr("_CloseUnlink")();
        if (!dx.is_none()) dx.attr("_CleanUp")();
        if (!st.is_none()) st.attr(NM("CleanUp"))();
        c.a = c.n = c.t = c.u = c.h = c.an = c.dx = c.st = py::none();
    }
    ifxprocapi::conn_type().attr(NM("_CleanUp"))(self);
    if (interrupted) {
        interrupted->restore();
        throw py::error_already_set();
    }
}

/// Releases a connection whose evaluation found the child ended: all but the mutex, the
/// protocol's mark, then the mutex that the caller kept (also when an interrupt passes).
void release_after_end(H self, XProcessLink& c, H ma) {
    try {
        clean_up_impl(self, c, true);
    } catch (...) {
        bt2::clean_up(self);
        ma.attr(NM("CleanUp"))();
        throw;
    }
    bt2::clean_up(self);
    ma.attr(NM("CleanUp"))();
}

// --- state evaluation ---

/// __HelperA: the token's readiness: one look while the child lives or once its end is recorded,
/// up to three for an ended child without a recorded exit code.
/// `ran_at_look` says whether the child still ran when its token was looked at.
O token_readiness(XProcessLink& c, bool* ran_at_look = nullptr) {
    O t = c.t;
    if (t.is_none()) return eid(pxsdecls::kDontCare);
    // A child that still runs, or whose end the platform has recorded (it writes nothing more),
    // is looked at once; an ended child without a recorded exit code up to three times.
    bool alive = false, settled = false;
    {
        O h = c.h;
        xp::PlatformAsk ask(h, xp::PlatformAsk::kIsAlive | xp::PlatformAsk::kExitCode);
        alive = !h.is_none() && truth(h.attr("is_alive")());
        settled = alive || (!h.is_none() && !h.attr("exitcode").is_none());
    }
    if (ran_at_look) *ran_at_look = alive;
    const long long looks = settled ? 1 : kEndedTokenLooks;
    for (long long n = 1;; ++n) {
        O r = t.attr("_IsReadyToLoad")();
        if (!truth(r.attr("_isDontCare")) || n >= looks) return r;
        // timed pause: an ending child may still be writing its exit data
        taskkit::sleep_ms(kPollMS);
    }
}

O head_of(const XProcessLink& c) {
    return fmt(tid::eLogMsg_XProcessLink_TID_002, py::str(process_alias(c)) + py::str(":") + py::str(process_pid(c)));
}

/// __HelperB: the token's content: None, exit data or a _PxsException.
O read_token(XProcessLink& c) {
    O t = c.t;
    if (t.is_none()) return py::none();
    O r;
    try {
        r = t.attr("_ReadUnlink")();
    } catch (py::error_already_set& e) {
        if (!e.matches(pxsfault::pxs_exception())) throw;
        return e.value();
    }
    if (r.is_none() || isinst(r, pxsexchange::exit_data_class()) || isinst(r, pxsfault::pxs_exception())) return r;
    O msg = head_of(c) + fmt(tid::eLogMsg_XProcessLink_TID_016, py::type::handle_of(r).attr("__name__"));
    return pxsfault::make(pxsfault::ps_exception(), msg, pxsdecls::kUnexpectedTokenPayload);
}

void urgent_warning(H msg) { g_urgent.get()(msg, py::bool_(true)); }

/// Logs error `c`, `head` and template `tmpl` filled with the text form of `obj` (what a child
/// handed back: the text of its exception runs the code of the exception's class), once the
/// thread's locks are given back (the thread's after-locks scope).
void log_child_text(ec::Code c, H head, tid::Id tmpl, H obj) {
    acoretask::AfterLocks::defer(
        [c, tmpl, head = py::reinterpret_borrow<O>(head), obj = py::reinterpret_borrow<O>(obj)] {
            logfront::log_error_ec(code(c), head + fmt(tmpl, pxsfault::text_form(obj)));
        });
}

/// Hands the child's end (`state`, exit code `xc`, data `data`) to `agent`: in C++ under the
/// connection mutex when the agent is the engine's own, by name once the thread's locks are given
/// back otherwise.
void report_end(H agent, H state, H xc, H data) {
    if (xprocenvoy::takes_end_report_in_cpp(agent)) {
        agent.attr(NM("_OnPTerminated"))(state, xc, data);
        return;
    }
    acoretask::AfterLocks::defer([a = py::reinterpret_borrow<O>(agent), st = py::reinterpret_borrow<O>(state),
                                  x = py::reinterpret_borrow<O>(xc),
                                  d = py::reinterpret_borrow<O>(data)] { a.attr(NM("_OnPTerminated"))(st, x, d); });
}

/// Whether `v` can stand as the exit code of a failed child: an int (no bool) other than 0.
bool failure_code(H v) { return is_int(v) && !PyBool_Check(v.ptr()) && !compare(v, py::int_(0), Py_EQ); }

/// The evaluation of a child whose token reports a failure (`err`): its state (failed or done),
/// its exit code `xc` and the exit data `data` it handed back, reported under `head`.
O evaluate_token_finding(XProcessLink& c, O err, H head, O& xc, O& data) {
    O st = c.st;
    O state = py::reinterpret_borrow<O>(xp::pstate(xp::kPFailed));
    if (truth(err.attr("_isLowLevelTokenError"))) {
        xc = err.attr("value");
        logfront::log_error_ec(code(ec::UE_00249), head + text(tid::eLogMsg_XProcessLink_TID_017));
    } else {
        O payload = read_token(c);
        O dx = c.dx;
        if (!dx.is_none()) dx.attr("_CleanUp")();
        c.dx = py::none();
        c.t = py::none();
        if (!c.h.is_none()) {
            st.attr("_UnsetHostProcess")();
            xc = close_host_proc(c, false).second;
        }
        if (isinst(payload, pxsfault::pxs_exception())) {
            // an exception made without a budget (exception tracking off) carries no code:
            // the platform's exit code of a failed child then, else the failure's own id
            O pc = payload.attr("code");
            if (failure_code(pc))
                xc = pc;
            else if (!failure_code(xc))
                xc = py::int_(static_cast<int>(isinst(payload, pxsfault::ps_exception()) ? pxsdecls::kUnlinkRteToken
                                                                                         : pxsdecls::kWriteRteToken));
            if (isinst(payload, pxsfault::ps_exception()))
                log_child_text(ec::UE_00115, head, tid::eLogMsg_XProcessLink_TID_008, payload);
            else
                log_child_text(ec::UE_00254, head, tid::eLogMsg_XProcessLink_TID_020, payload);
        } else if (payload.is_none()) {
            // no report: the child's write failed; a platform exit code of 0 (a child that
            // ended without its write's code) is no success either
            if (xc.is_none() || compare(xc, py::int_(0), Py_EQ))
                xc = py::int_(static_cast<int>(pxsdecls::kWriteRteToken));
            logfront::log_error_ec(code(ec::UE_00253), head + text(tid::eLogMsg_XProcessLink_TID_019));
        } else {
            data = payload.attr("exitData");
            xc = payload.attr("exitCode");
            if (isinst(data, pxsfault::ts_exception())) {
                xc = data.attr("code");
                log_child_text(ec::UE_00255, head, tid::eLogMsg_XProcessLink_TID_006, data);
            } else if (truth(payload.attr("isProcessSucceeded"))) {
                state = py::reinterpret_borrow<O>(xp::pstate(xp::kPDone));
            } else {
                // a failed run whose report keeps the exit code 0 (a returned exception, an
                // exit request without an integer code or with 0) hands on its error id
                if (!failure_code(xc)) xc = payload.attr("errorID").attr("value");
                logfront::log_error_ec(code(ec::UE_00116), head + fmt(tid::eLogMsg_XProcessLink_TID_007, xc,
                                                                      payload.attr("errorID").attr(NM("compactName"))));
            }
        }
    }
    return state;
}

/// The evaluation of a child that ended without a token finding (`term`: ended by the command):
/// its state from its exit code `xc` (made a valid one), reported under `head`.
O evaluate_ended(H head, O& xc, bool term) {
    O state = py::none();
    const int sigterm_code = -SIGTERM;
    O msg;
    if (!is_int(xc)) {
        O v = py::int_(static_cast<int>(pxsdecls::kInvalidExitCodeByHostProc));
        msg = head + fmt(tid::eLogMsg_XProcessLink_TID_010, py::str(xc), v);
        xc = v;
    } else {
        const bool by_sigterm = compare(xc, py::int_(sigterm_code), Py_EQ);
        msg = head + fmt(tid::eLogMsg_XProcessLink_TID_011,
                         by_sigterm ? O(pxsdecls::error_id_class().attr("_FromInt2Str")(xc)) : xc);
    }
    const bool zero = compare(xc, py::int_(0), Py_EQ);
    if (zero) {
        state = py::reinterpret_borrow<O>(xp::pstate(term ? xp::kPTermByCmd : xp::kPDone));
        logfront::log_warning(msg);
    } else if (!term && !compare(xc, py::int_(sigterm_code), Py_EQ)) {
        state = py::reinterpret_borrow<O>(xp::pstate(xp::kPFailed));
        logfront::log_error_ec(code(ec::UE_00247), msg);
    } else {
        state = py::reinterpret_borrow<O>(xp::pstate(xp::kPTermByCmd));
        logfront::log_warning(msg);
    }
    return state;
}

/// __HelperC: the evaluation of a running child.
O evaluate(XProcessLink& c, O err, bool term, long long term_waited, bool ran_at_look) {
    O st = c.st;
    std::pair<bool, O> view = c.h.is_none() ? std::pair<bool, O>{false, py::none()} : fetch_exit_code(c.h);
    O xc = view.second;
    const bool ended = term || !view.first;
    // A child that was still running at the look at its token and has ended since wrote its exit
    // data before its end: look again, or a finished child's data would be taken for none.
    if (ran_at_look && !term && !view.first && truth(err.attr("_isDontCare"))) err = token_readiness(c);
    // the report head (alias name and pid, read before the release): only an ended child or
    // a token finding is reported; a running child's look formats nothing
    O head = (ended || !truth(err.attr("_isDontCare"))) ? head_of(c) : O(py::none());
    if (term) {
        err = eid(pxsdecls::kDontCare);
        st.attr("_UnsetHostProcess")();
        auto closed = close_host_proc(c, false);
        xc = closed.second;
        if (closed.first)
            urgent_warning(head + fmt(tid::eLogMsg_XProcessLink_TID_014, term_waited));
        else
            logfront::log_warning(head + text(tid::eLogMsg_XProcessLink_TID_015));
    }
    O state = py::none(), data = py::none();
    if (!truth(err.attr("_isDontCare")))
        state = evaluate_token_finding(c, err, head, xc, data);
    else if (!ended)
        state = st.attr("GetPStateID")();
    else
        state = evaluate_ended(head, xc, term);
    if (state.is_none()) return state;
    if (!compare(state, st.attr("GetPStateID")(), Py_EQ)) st.attr("SetGetPStateID")(state);
    O agent = c.a;
    if (xp::is_terminated(state) && !agent.is_none()) report_end(agent, state, xc, data);
    return state;
}

/// The evaluation of the child whose held state is `state`, while that state counts it as
/// running. The caller has the connection's turn, and has opened the thread's after-locks scope
/// (the steps that may run Python code under a caller's locks, see report_end and log_child_text).
O evaluate_in_turn(XProcessLink& c, O state, bool term, long long term_waited = kCloseWaitMS) {
    if (state.is_none() || !xp::is_started(state) || xp::is_terminated(state)) return state;
    if (c.n.is_none() && !c.h.is_none()) c.n = c.h.attr("name");
    bool ran_at_look = false;
    O err = token_readiness(c, &ran_at_look);
    return evaluate(c, err, term, term_waited, ran_at_look);
}

/// __GetPState: the held state, evaluated in the connection's turn while the child counts as
/// running; `claimed` tells whether this call had the turn (not this thread's turn already, whose
/// code asked again: the held state then).
O get_pstate_in_turn(XProcessLink& c, bool term, bool* claimed = nullptr) {
    if (claimed) *claimed = false;
    if (invalid(c)) return py::none();
    const O ma = c.ma;
    O state;
    if (!term && inside_platform_call()) {
        // code that the platform's calls run inside the engine's guards: another thread's turn of
        // this child may wait for those guards, so it is not waited for (the held state answers)
        bool busy = false;
        {
            Hold look(ma);
            busy = c.turn.look() == Turn::kBusy;
        }
        if (busy) return held_state(c);
    }
    TurnClaim claim(c.turn);
    const TurnClaim::Came t = claim_turn(
        claim, c, ma, [&] { state = held_state(c); }, [] { return true; });
    if (t == TurnClaim::kRefused) return py::none();
    if (t == TurnClaim::kNested) return state;
    if (claimed) *claimed = true;
    TurnScope turn(claim, c);
    return evaluate_in_turn(c, state, term);
}

/// _GetPState past its mode question: `normal` is the lifecycle proxy's answer, asked before.
O get_pstate_in_mode(H self, bool normal) {
    XProcessLink& c = part(self);
    if (invalid(c) || !normal) return py::none();
    O ma = c.ma;
    bool claimed = false;
    acoretask::AfterLocks after;
    O state = get_pstate_in_turn(c, false, &claimed);
    after.run();
    if (claimed && !state.is_none() && xp::is_terminated(state)) release_after_end(self, c, ma);
    return state;
}

/// _GetPState.
O get_pstate(H self) {
    if (invalid(part(self))) return py::none();
    return get_pstate_in_mode(self, truth(self.attr(NM("_PcIsLcDelegateModeNormal"))()));
}

// --- start, join, terminate, detach ---

O process_text(const XProcessLink& c) { return py::str(process_alias(c)) + py::str(":") + py::str(process_pid(c)); }

/// The module that a child needs to run its target (this one, with the exchange below it).
constexpr const char* kChildSideModule = "redovurava._qrte._duv.fwssys.fwmp.xprocesslink";

/// The forkserver imports its preload modules once, when it starts, and forks every child from
/// itself: before it starts, this module joins its preload list (the application's entries kept),
/// so that its children find the engine's child side imported instead of importing it each.
/// Imports the platform's process launchers once, as the first connection is made: a start, which
/// runs under the envoy's and the connection's locks and the guards, imports its launcher at its
/// first use otherwise, and an import may run the site's import hooks.
void import_launchers() {
    static bool imported = false;  // under the GIL
    if (imported) return;
    imported = true;
    for (const char* m :
         {"multiprocessing.popen_fork", "multiprocessing.popen_spawn_posix", "multiprocessing.popen_forkserver"}) {
        PyObject* mod = PyImport_ImportModule(m);
        if (!mod) PyErr_Clear();  // a launcher the platform lacks: its start method is refused there
        Py_XDECREF(mod);
    }
}

void preload_child_side() {
    if (!is_start_method(start_method_or_none(), "forkserver")) return;
    try {
        O fs = getattr_or_none(host_module("multiprocessing.forkserver"), py::str("_forkserver"));
        if (fs.is_none() || !getattr_or_none(fs, py::str("_forkserver_pid")).is_none()) return;
        O have = getattr_or_none(fs, py::str("_preload_modules"));
        if (!PyList_Check(have.ptr())) return;
        py::str name(kChildSideModule);
        if (have.attr("__contains__")(name).cast<bool>()) return;
        // a copy: the server's list changes only through the platform's own setter
        py::list wanted = py::reinterpret_steal<py::list>(PySequence_List(have.ptr()));
        if (!wanted) throw py::error_already_set();
        wanted.append(name);
        host("multiprocessing", "set_forkserver_preload")(wanted);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;  // the children import it themselves
    }
}

/// _StartProcess: registers the child with the process manager when not yet registered, then
/// starts the platform process, in the connection's turn.
bool start_process(H self, py::args args_, py::kwargs kwargs_) {
    XProcessLink& c = part(self);
    if (invalid(c)) return false;
    const O ma = c.ma;
    O state;
    TurnClaim claim(c.turn);
    const TurnClaim::Came t = claim_turn(
        claim, c, ma, [&] { state = held_state(c); },
        [&] { return !state.is_none() && !xp::is_started(state) && pmi_set(); });
    if (t != TurnClaim::kClaimed) return false;
    TurnScope turn(claim, c);
    O st = c.st;
    if (!truth(c.dx.attr("_SetPStartArgs")(*args_, **kwargs_))) return false;
    if (!c.is_set()) {
        pmi_inst().attr(NM("_AddProcess"))(self, c.u);
        if (!c.is_set()) {
            bt2::clean_up(self);
            return false;
        }
        if (!truth(self.attr(NM("_PcIsLcDelegateModeNormal"))())) {
            logfront::log_info(fmt(tid::eLogMsg_SvcProcMgr_TID_003, process_text(c)));
            return false;
        }
    }
    {
        // the platform's start polls every child it knows of: none may be half closed meanwhile
        pxstchief::refuse_start_inside_token_talk();
        ChildGuardHold children;
        reap_locked(nullptr);
        preload_child_side();
        xp::PlatformAsk ask(c.h, xp::PlatformAsk::kStart);
        // no fork while another thread is inside a token's talk with the resource tracker; the
        // guard's end (which removes the tokens other threads left to it) comes once the child is
        // out of the platform's set again
        pxstchief::ForkGuard guard;
        xp::UnlistedStart own(c.h);  // the platform's walks of its children never meet it
        c.h.attr("start")();
    }
    c.n = c.h.attr("name");
    st.attr("SetGetPStateID")(py::reinterpret_borrow<O>(xp::pstate(xp::kPRunning)));
    return true;
}

/// The descriptor that becomes readable when the platform process `h` ends (its sentinel), or -1
/// where it has none (not started, closed, a stand-in).
int sentinel_of(H h) {
    if (h.is_none()) return -1;
    try {
        O s = h.attr("sentinel");
        return PyLong_Check(s.ptr()) ? s.cast<int>() : -1;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return -1;
    }
}

/// Waits up to `ms` for one of the `n` descriptors of `polled` to become readable, the GIL released;
/// on the main thread in signal slices (a due signal's exception is raised). True when one became
/// readable.
bool wait_polled(struct pollfd* polled, size_t n, long long ms) {
    const Deadline deadline = Deadline::in(static_cast<double>(ms) / 1000.0);
    const bool signals = sync_detail::handles_signals();
    for (;;) {
        const double left = deadline.remaining();
        if (left <= 0) return false;
        int slice = static_cast<int>(left * 1000) + 1;
        if (signals) slice = std::min<int>(slice, static_cast<int>(sync_detail::kSignalSlice.count()));
        int r;
        {
            NoGil nogil;
            r = ::poll(polled, n, slice);
        }
        if (signals) sync_detail::check_signals();
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

/// Waits up to `ms` for one of the descriptors `fds` to become readable (see wait_polled).
bool wait_any_readable(const std::vector<int>& fds, long long ms) {
    std::vector<struct pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    return wait_polled(polled.data(), polled.size(), ms);
}

/// Waits up to `ms` for descriptor `fd` to become readable (see wait_polled).
bool wait_readable(int fd, long long ms) {
    struct pollfd p {
        fd, POLLIN, 0
    };
    return wait_polled(&p, 1, ms);
}

/// One step of a wait for a child's end: up to `ms`, ended early once the platform process's
/// sentinel `sentinel` shows the child's end; without a sentinel, or once it was seen (it is
/// then set to -1), the full step is slept.
void pause_for_end(int& sentinel, long long ms) {
    if (sentinel >= 0) {
        if (wait_readable(sentinel, ms)) sentinel = -1;
    } else {
        taskkit::sleep_ms(ms);
    }
}

/// _JoinProcess: asks the agent until it reports the child ended, no longer attached, or the limit
/// is reached. Between two looks it waits up to 100 ms for the child's end (the platform process's
/// sentinel), so that the join answers as the child ends; once the sentinel was seen, or without
/// one, it sleeps the 100 ms. Holds no lock while it waits.
bool join_process(H self, H timeout_) {
    XProcessLink& c = part(self);
    if (invalid(c)) return false;
    // The time limit is checked whatever the child's state: a bad one is refused also when the
    // join would answer at once.
    long long limit = 0;
    if (!timeout_.is_none()) {
        bool refused = false;
        O to = gdeadline::user_timeout(timeout_, refused, fmt(tid::eMisc_Call_ProcessJoinOf, process_text(c)));
        if (refused) return false;
        limit = to.attr("toMSec").cast<long long>();
        to.attr(NM("CleanUp"))();
    }
    if (!truth(self.attr(NM("_PcIsLcDelegateModeNormal"))())) return false;
    O agent = c.a;
    if (agent.is_none() || !truth(agent.attr(NM("_isAttachedToFW")))) return false;
    if (!truth(agent.attr(NM("_isStarted")))) return true;
    if (truth(agent.attr(NM("_isTerminated")))) {
        reap_children(0);
        return true;
    }
    O ptext = process_text(c);
    if (c.turn.look() == Turn::kNested) {
        // this thread's own evaluation, start or end of the child is under way, one call up: the
        // child's end is recorded there alone, once the code that asked for the join has returned
        logfront::log_warning(fmt(tid::eLogMsg_XProcessLink_TID_024, ptext));
        return false;
    }
    O wait_text = fmt(tid::eLogMsg_XProcessLink_TID_002, ptext);
    try {
        const Deadline until = Deadline::in(static_cast<double>(limit) / 1000.0);
        int sentinel = sentinel_of(c.h);
        for (;;) {
            // a connection cleaned up meanwhile has forgotten its agent: the one taken above
            // answers; True only for a recorded end (started and terminated), not for a
            // detached agent or a refresh without state
            O a = c.a;
            if (a.is_none()) a = agent;
            if (truth(a.attr(NM("_isTerminated")))) {
                const bool ended = truth(a.attr(NM("_isStarted")));
                // the platform process that an evaluation let go of while the child was ending
                // (another thread's, or this join's before the child's end) is closed if it ended
                if (ended) reap_children(0);
                return ended;
            }
            if (!truth(a.attr(NM("_isAttachedToFW")))) return false;
            long long step = kJoinPollMS;
            if (limit > 0) {
                const double left = until.remaining();
                if (left <= 0) return false;
                step = std::min<long long>(step, static_cast<long long>(left * 1000) + 1);
            }
            // the agent's queries evaluate the child: asked again once it ended, or after the step
            pause_for_end(sentinel, step);
        }
    } catch (py::error_already_set& e) {
        if (raised_by_signal_handler(e)) throw;  // the application's own, for the join's caller
        if (e.matches(PyExc_KeyboardInterrupt)) {
            O msg = fmt(tid::eMisc_Shared_KeyboardInterrupt, wait_text, fmt(tid::eLogMsg_XProcessLink_TID_012, ptext));
            ssyscommons::book_kbi(msg);
            return false;
        }
        if (!e.matches(PyExc_Exception)) throw;
        urgent_warning(fmt(tid::eLogMsg_XProcessLink_TID_023, ptext, pxsfault::text_form(e.value())));
        report(ec::VFE_00969);
        return false;
    }
}

/// Looks at the platform process `h` every kPollMS (each step ended early at the child's end)
/// until it has ended (true) or `limit_ms` has passed (false); `waited` counts the steps. An interrupt of a pause is
/// kept in `pending` (the first one only); it ends the wait early when `stop_on_interrupt`.
bool wait_for_end(H h, long long limit_ms, long long& waited, bool stop_on_interrupt,
                  std::optional<py::error_already_set>& pending) {
    int sentinel = sentinel_of(h);
    for (long long n = 0;; n += kPollMS) {
        {
            xp::PlatformAsk ask(h, xp::PlatformAsk::kIsAlive);
            if (!truth(h.attr("is_alive")())) return true;  // is_alive reaps an ended child
        }
        if (n >= limit_ms || (pending && stop_on_interrupt)) return false;
        try {
            pause_for_end(sentinel, kPollMS);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            if (!pending) pending.emplace(std::move(e));
        }
        waited += kPollMS;
    }
}

/// _TerminateProcess: asks a running child to end (SIGTERM), kills it (SIGKILL) when it has
/// not ended after the grace period, and evaluates it as ended by command. True once the child
/// has ended (or had ended before); false when refused or when even the kill left it running
/// past its bound. A Ctrl-C during the grace period goes straight to the kill; it reaches the
/// caller once the connection is released.
bool terminate_process(H self) {
    XProcessLink& c = part(self);
    if (invalid(c)) return false;
    const O ma = c.ma;
    O cur;
    TurnClaim claim(c.turn);
    const TurnClaim::Came t = claim_turn(
        claim, c, ma, [&] { cur = held_state(c); },
        [&] { return !cur.is_none() && xp::is_started(cur) && !xp::is_terminated(cur); });
    // refused: never started (false), ended before (true), or no longer valid (false); this
    // thread's own turn already (code that its evaluation runs): refused too
    if (t == TurnClaim::kNested) return false;
    if (t == TurnClaim::kRefused) return !invalid(c) && !cur.is_none() && xp::is_terminated(cur);
    O state;
    bool ended = false;
    std::optional<py::error_already_set> pending;
    acoretask::AfterLocks after;
    {
        TurnScope turn(claim, c);
        O h = c.h;
        h.attr("terminate")();
        long long waited = 0;
        ended = wait_for_end(h, kTermGraceMS, waited, true, pending);
        if (!ended) {
            h.attr("kill")();
            ended = wait_for_end(h, kKillWaitMS, waited, false, pending);
        }
        state = evaluate_in_turn(c, cur, true, waited);
    }
    after.run();
    if (!state.is_none() && xp::is_terminated(state)) release_after_end(self, c, ma);
    if (pending) {
        pending->restore();
        throw py::error_already_set();
    }
    return ended;
}

/// _DetachFromFW: forgets the agent, evaluates the child once more and cleans up.
O detach_from_fw(H self) {
    XProcessLink& c = part(self);
    if (invalid(c)) return py::none();
    const O ma = c.ma;
    O state;
    try {
        TurnClaim claim(c.turn);
        const TurnClaim::Came t = claim_turn(
            claim, c, ma, [&] { state = held_state(c); },
            [&] {
                c.a = py::none();
                return true;
            });
        if (t == TurnClaim::kRefused) return py::none();
        if (t == TurnClaim::kNested) {
            // asked by code that this thread's own turn runs: the agent is forgotten, and the
            // turn under way is left to end and release as it does
            c.a = py::none();
            return state;
        }
        TurnScope turn(claim, c);
        state = evaluate_in_turn(c, state, false);
    } catch (...) {
        release_after_end(self, c, ma);
        throw;
    }
    release_after_end(self, c, ma);
    return state;
}

// --- construction ---

/// Releases what a refused construction made after its token: the record, the token, then
/// the connection itself (the protocol's clean-up).
void refuse_with(H self, H dx, H token) {
    if (!dx.is_none()) dx.attr("_CleanUp")();
    if (!token.is_none()) token.attr("_CloseUnlink")();
    bt2::clean_up(self);
}

void construct(H self, O xpa_, O target_, O aliasn_, O pname_, O maxSDSize_) {
    import_launchers();  // the start runs under the envoy's and the connection's locks
    XProcessLink& c = part(self);
    c.u = c.n = c.an = c.h = c.st = c.ma = c.dx = c.t = c.a = py::none();
    bt2::init_root(self);
    c.pxy = c.mode = py::none();
    if (unavailable()) return;
    if (truth(g_policy_cls.get().attr("_IsStartMethodChanged")())) {
        bt2::clean_up(self);
        return logfront::log_error_ec(code(ec::UE_00113), text(tid::eLogMsg_XProcessLink_TID_001));
    }
    if (!isinst(xpa_, ifxprocapi::envoy_type())) return bt2::clean_up(self);
    O alias = aliasn_;
    if (!aliasn_.is_none()) {
        if (!truth(g_taskkit.get().attr("IsValidAliasName")(aliasn_))) {
            logfront::log_error_ec(code(ec::UE_00248), fmt(tid::eLogMsg_XProcessLink_TID_013, py::str(aliasn_)));
            return bt2::clean_up(self);
        }
        alias = aliasn_.attr("strip")();
    }
    O pname = pname_;
    if (!pname_.is_none()) {
        O stripped = PyUnicode_Check(pname_.ptr()) ? O(pname_.attr("strip")()) : O(py::none());
        if (stripped.is_none() || py::len(stripped) == 0) {
            logfront::log_error_ec(code(ec::UE_00246), fmt(tid::eLogMsg_XProcessLink_TID_004, py::str(pname_)));
            return bt2::clean_up(self);
        }
        pname = stripped;
    }
    if (!sigprobe::check_signature(sigprobe::callback_kind(sigprobe::CallbackKind::XProcessTgt), target_))
        return bt2::clean_up(self);
    py::tuple checked = g_token_mgr.get().attr("CheckSuppliedDataSize")(maxSDSize_);
    if (!checked[1].is_none()) {
        bt2::clean_up(self);
        return logfront::log_error_ec(code(ec::UE_00252), checked[1]);
    }
    O size = checked[0];
    const taskkit::TaskUID puid = taskkit::next_process_id();
    O token;
    try {
        py::dict kw;
        kw["maxSDSize_"] = size;
        token = g_token_mgr.get().attr("CreateToken")(puid.id, **kw);
    } catch (py::error_already_set& e) {
        if (!e.matches(pxsfault::ps_exception())) throw;
        O msg = e.value().attr("message");
        logfront::log_error_ec(code(ec::UE_00251), msg);
        return bt2::clean_up(self);
    }
    O dx = py::none();
    try {
        dx = g_dx_cls.get()(g_seed_cls.get().attr("CheckCreateMasterSeed")(), token.attr("_tokenName"), size,
                            g_token_mgr.get().attr("IsXcpTrackingDisabled")());
        if (!is(dx, NM("isValid"))) {
            O failed = std::exchange(token, O(py::none()));
            dx = py::none();
            refuse_with(self, py::none(), failed);
            return logfront::log_fatal_ec(code(ec::FE_00047), text(tid::eLogMsg_XProcessLink_TID_003));
        }
        O index = py::str(py::int_(puid.index));
        if (alias.is_none())
            alias = text(tid::eMisc_TNPrefix_Process) + index;
        else if (truth(alias.attr("endswith")(basetypes::common_defines().attr("_CHAR_SIGN_UNDERSCORE"))))
            alias = alias + index;
        O tgt = g_target_cls.get()(target_);
        py::dict pkw;
        pkw["target"] = tgt;
        pkw["name"] = pname;
        pkw["args"] = py::make_tuple(dx);
        pkw["daemon"] = py::bool_(false);
        O h = g_module.get().attr("_PyProcess")(**pkw);
        if (!PyBytes_Check(O(h.attr("authkey")).ptr())) {
            refuse_with(self, std::exchange(dx, O(py::none())), std::exchange(token, O(py::none())));
            return logfront::log_error_ec(code(ec::UE_00250),
                                          fmt(tid::eLogMsg_XProcessLink_TID_018, pname.is_none() ? alias : pname));
        }
        c.a = xpa_;
        c.u = py::int_(-puid.id);
        c.ma = lockres::new_mutex(lockorder::Rank::xproc_conn);
        if (pmi_set()) {
            pmi_inst().attr(NM("_AddProcess"))(self, c.u);
            if (!c.is_set())
                return refuse_with(self, std::exchange(dx, O(py::none())), std::exchange(token, O(py::none())));
        }
        c.h = h;
        c.n = h.attr("name");
        c.t = std::exchange(token, O(py::none()));  // owned by the connection from here on
        c.dx = std::exchange(dx, O(py::none()));
        c.an = alias;
        py::dict skw;
        skw["hostProc_"] = h;
        c.st = xp::phase_class()(**skw);
    } catch (...) {
        // what the connection does not own yet is released here; the rest by its clean-up
        if (!dx.is_none()) dx.attr("_CleanUp")();
        if (!token.is_none()) token.attr("_CloseUnlink")();
        bt2::clean_up(self);
        throw;
    }
}

O to_string(H self) {
    XProcessLink& c = part(self);
    if (invalid(c)) return py::none();
    return fmt(tid::eXProcessLink_ToString_01, c.an, c.n, py::str(c.dx));
}

/// Binds _XProcessLink into `m`: called once, by link_class, after its neighbours are imported.
void bind_link(py::module_& m) {
    using Class = py::class_<XProcessLink, lcdelegateclient::LcDelegateClient, ifxprocapi::IXProcConn>;
    Class cls(m, "_XProcessLink", py::metaclass(bt2::object_meta()),
              py::custom_type_setup(&bt2::object_type_setup<XProcessLink>));
    cls.attr("__doc__") = "The connection to one child process: its token, data exchange, platform process and state.";
    cls.attr(pmi_name().c_str()) = py::none();
    g_link_cls.set(cls);
    const O N = py::none();
    def_init(cls, &construct, py::arg("xpa_"), py::arg("target_"), py::arg("aliasn_") = N, py::arg("pname_") = N,
             py::arg("maxSDSize_") = N);
    cls.def_property_readonly("_xprocessAgent", [](H self) { return part(self).a; });
    cls.def("_ConfirmPUID", [](H self) {
        XProcessLink& c = part(self);
        if (!invalid(c)) c.u = py::reinterpret_steal<O>(PyNumber_Negative(c.u.ptr()));
        if (!c.u) throw py::error_already_set();
    });
    cls.def_property_readonly("isValid", [](H self) { return !invalid(part(self)); });
    cls.def_property_readonly("_processPID", [](H self) { return process_pid(part(self)); });
    cls.def_property_readonly("_processName", [](H self) {
        XProcessLink& c = part(self);
        return invalid(c) ? O(py::none()) : c.n;
    });
    cls.def_property_readonly("_processAliasName", [](H self) { return process_alias(part(self)); });
    cls.def_property_readonly("_xprocessUID", [](H self) -> O {
        XProcessLink& c = part(self);
        if (invalid(c)) return py::none();
        if (compare(c.u, py::int_(0), Py_LT)) return py::int_(0);
        return c.u;
    });
    cls.def("_GetPState", &get_pstate);
    cls.def("_StartProcess", &start_process);
    cls.def("_JoinProcess", &join_process, py::arg("timeout_") = N);
    cls.def("_TerminateProcess", &terminate_process);
    cls.def("_DetachFromFW", &detach_from_fw);
    cls.def(
        "_CleanUp", [](H self, H bSkipMtx_) { clean_up_impl(self, part(self), truth(bSkipMtx_)); },
        py::arg("bSkipMtx_") = false);
    cls.def("_ToString", [](H self, py::args, py::kwargs) { return to_string(self); });
    cls.def_static("_IsAvailable", [] { return !unavailable(); });
    cls.def_static("_ClsDepInjection", &dep_injection, py::arg("dinjCmd_"), py::arg("ak_"), py::arg("pmi_") = N);
    auto priv = [](const char* n) { return mangle("_XProcessLink", n); };
    cls.def_static(priv("__IsPMISet").c_str(), &pmi_set);
    cls.def_static(priv("__IsUnAvailable").c_str(), &unavailable);
    cls.def_static(
        priv("__FetchExitCode").c_str(), [](H hproc_) { return view_tuple(fetch_exit_code(hproc_)); },
        py::arg("hproc_"));
    cls.def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return invalid(part(self)); });
    cls.def_property_readonly(priv("__pmiInst").c_str(), [](H) { return pmi_inst(); });
    cls.def(
        priv("__CloseHostProc").c_str(),
        [](H self, H bWait_) { return view_tuple(close_host_proc(part(self), truth(bWait_))); },
        py::arg("bWait_") = true);
    cls.def(
        priv("__GetPState").c_str(),
        [](H self, H bTermByCmd_) { return get_pstate_in_turn(part(self), truth(bTermByCmd_)); },
        py::arg("bTermByCmd_") = false);
    // The fields, read-only, under the names the class body's code would use.
    static const std::pair<const char*, O XProcessLink::*> kFields[] = {
        {"__u", &XProcessLink::u},   {"__n", &XProcessLink::n},   {"__an", &XProcessLink::an},
        {"__h", &XProcessLink::h},   {"__st", &XProcessLink::st}, {"__ma", &XProcessLink::ma},
        {"__dx", &XProcessLink::dx}, {"__t", &XProcessLink::t},   {"__a", &XProcessLink::a}};
    for (const auto& f : kFields) {
        O XProcessLink::*field = f.second;
        cls.def_property_readonly(priv(f.first).c_str(), [field](H self) { return part(self).*field; });
    }
    if (!g_link_members.cls()) g_link_members.bind(cls);
}

/// The connection's neighbours: the modules of its bases and of the state it keeps. Imported when
/// the class is first asked for, not at this module's load (a child imports this module for its
/// target alone). Kept with `keep`, so that a build that failed half-way may be run again.
void import_link_neighbours() {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    g_svc_iface.keep(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxprocapi").attr("_ISvcProcMgr"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.xprocessphase");
    g_seed_cls.keep(py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls").attr("_PxsSeed"));
    g_policy_cls.keep(
        py::module_::import("redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy").attr("_MPLaunchPolicy"));
    g_mutex_cls.keep(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    g_taskkit.keep(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit").attr("_TaskKit"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
}

/// Where the connection class stands; read and written with the GIL held.
enum class LinkBuild { kNone, kBuilding, kBuilt };
LinkBuild g_link_build = LinkBuild::kNone;
long long g_link_builder = 0;  // runtime id of the thread that builds it

/// _XProcessLink, bound on its first use. A thread that asks while another one builds it waits for
/// that build (the GIL released); a failed build leaves it to the next asker.
O link_class() {
    while (g_link_build != LinkBuild::kBuilt) {
        const long long me = taskkit::cur_thread_runtime_id();
        if (g_link_build == LinkBuild::kBuilding) {
            if (g_link_builder == me)
                raise(PyExc_AttributeError, py::str("_XProcessLink is being built by this thread"));
            wait_state(Deadline(), [] { return g_link_build != LinkBuild::kBuilding; });
            continue;
        }
        g_link_build = LinkBuild::kBuilding;
        g_link_builder = me;
        try {
            import_link_neighbours();
            py::module_ m = py::reinterpret_borrow<py::module_>(g_module.get());
            bind_link(m);
            g_link_build = LinkBuild::kBuilt;
        } catch (...) {
            g_link_build = LinkBuild::kNone;
            signal_state_change();
            throw;
        }
        signal_state_change();
    }
    return py::reinterpret_borrow<O>(g_link_cls.get());
}

/// The module's names made on their first look-up: the connection class, and the host's process
/// class (multiprocessing is imported then; a child has it loaded already).
void bind_lazy_link(py::module_& m) {
    lazy_names(m, {{"_XProcessLink", [] { return link_class(); }},
                   lazy_host_name("_PyProcess", "multiprocessing", "Process"),
                   lazy_host_name("SIGTERM", "signal", "SIGTERM")});
}

}  // namespace

bool keeps_state_query(py::handle conn) {
    return g_link_members.cls() && g_link_members.keeps(conn, g_link_members.all());
}

py::object state_in_mode(py::handle conn, bool normal) { return get_pstate_in_mode(conn, normal); }

bool inside_platform_call() {
    rv::assert_gil_held();
    return guard_held() || pxstchief::fork_guard_held_here() || xp::PlatformAsk::under_way_here();
}

void reap_children(long long wait_ms) {
    rv::assert_gil_held();
    if (guard_held() || own_left_processes().empty()) return;
    const Deadline until = Deadline::in(static_cast<double>(std::max(wait_ms, 0LL)) / 1000.0);
    bool shown = false;  // the last wait saw an end that the reap after it did not find yet
    std::vector<int> last;
    for (;;) {
        std::vector<int> ending;
        {
            ChildGuardHold hold(until, wait_ms > 0);
            if (!hold.held()) return;
            reap_locked(wait_ms > 0 ? &ending : nullptr);
        }
        if (ending.empty() || until.passed()) return;
        const long long left = static_cast<long long>(until.remaining() * 1000) + 1;
        if (shown && ending == last) {
            // a sentinel shows an end a moment before the platform can reap the child
            taskkit::sleep_ms(std::min(left, kReapStepMS));
            continue;
        }
        shown = wait_any_readable(ending, std::min(left, kJoinPollMS));
        last = std::move(ending);
    }
}

void reap_children_at_exit() {
    rv::assert_gil_held();
    // the engine's children are in no set of the platform's (UnlistedStart), whose exit hook joins
    // the ones listed there: the ended ones are reaped here, the ending ones waited for as by the
    // process manager's teardown, and the detached ones that still run are let go
    reap_children(kExitReapMS);
}

RV_MODULE(m) {
    // what the target needs: the exchange record, its exit data, the tokens; the connection
    // class comes with its neighbours on first use (link_class)
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault");
    g_dx_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange").attr("_PxsDataExchange"));
    py::module_ tchief = py::module_::import("redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief");
    g_token_mgr.set(tchief.attr("_FwPxsTokenMgr"));
    g_guide_cls.set(tchief.attr("_PxsTokenGuide"));
    g_urgent.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_LogUrgentWarning"));
    m.attr("_PySysExit") = py::module_::import("sys").attr("exit");
    g_module.set(py::reinterpret_borrow<O>(m));
    m.doc() = "The connection to one child process and the target that the child runs.";
    bind_target(m);
    bind_lazy_link(m);
}

}  // namespace rv::xprocesslink
