// Process state of one child process: the module
// redovurava._qrte._duv.fwssys.fwmp.xprocessphase.
//
// _EPState: the five states in which the parent sees a child (ePInitialized 30 to ePTermByCmd
// 34); started and terminated are thresholds on the value.
//
// _XProcessPhase: the state of one child with the platform process that runs it. Each read
// and each change is one step under the holder's `_Mutex`, with the platform process asked
// whether it is alive just before the mutex is taken (its `is_alive` may be a subclass's); a
// state that implies another aliveness than the process reports is latched in `__bM` (only
// ePRunning implies an alive process). A step that finds the state or the process changed
// between that look and its hold gives the mutex back and looks again. The holder accepts any state
// in any order; its owner (the child-process connection) decides the transitions. It never
// owns the platform process: it only asks `is_alive`.
//
// Locks: the caller's own locks, then `__ma`, then the lock of the `_AtomicInteger` in
// `__st`. Validity is tested before `__ma` is taken; a clean-up that overlaps a read makes
// the read answer None (the fields are read into locals under the hold and tested again).
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocessphase.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockres.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/xprocesslink.hpp"

#include "rv/native.hpp"
#include "rv/sync.hpp"

namespace rv::xprocessphase {
namespace {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;
using Hold = lockresb::ResourceHold;

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwmp.xprocessphase";

Kept g_state_cls, g_phase_cls, g_mutex_cls, g_atomic_cls;

long long value_of(H member) {
    long long v = PyLong_AsLongLong(member.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

void bind_state(py::module_& m) {
    ClassBuilder b(m, "_EPState", basetypes::fw_int_enum());
    b.member("ePInitialized", kPInitialized)
        .member("ePRunning", kPRunning)
        .member("ePDone", kPDone)
        .member("ePFailed", kPFailed)
        .member("ePTermByCmd", kPTermByCmd);
    b.def_property_readonly("isPStarted", [](H s) { return value_of(s) > kPInitialized; });
    b.def_is("isPRunning", kPRunning).def_is("isPDone", kPDone).def_is("isPFailed", kPFailed);
    b.def_property_readonly("isPTerminated", [](H s) { return value_of(s) > kPRunning; });
    b.def_is("isPTerminatedByCmd", kPTermByCmd);
    g_state_cls.set(b.unique().finish());
}

// ---------------------------------------------------------------------------------------
// _XProcessPhase

/// The holder's fields; all None before the constructor has accepted its arguments, after a
/// refused construction and after the clean-up. Every access with the GIL held.
struct XProcessPhase : bt2::AbsSlotsObject {
    O st = py::none();  // _AtomicInteger: the value of the current _EPState member
    O ma = py::none();  // _Mutex guarding each read and change; validity marker
    O h = py::none();   // the platform process, or None
    O bM = py::none();  // aliveness mismatch of the last check
    O bA = py::none();  // true when the holder made `ma` itself (and cleans it up)
};

XProcessPhase& part(H self) { return self.cast<XProcessPhase&>(); }

bool invalid(const XProcessPhase& p) { return p.ma.is_none(); }

O state_of(H st) { return g_state_cls.get()(st.attr(NM("value"))); }

/// The aliveness that `state` implies (only ePRunning implies an alive process).
bool implies_alive(H state) {
    const long long v = value_of(state);
    return v > kPInitialized && v <= kPRunning;
}

/// __CheckAM: latches whether `alive` differs from the aliveness that `state` implies.
void check_am(XProcessPhase& p, bool alive, H state) { p.bM = py::bool_(alive != implies_alive(state)); }

/// Whether platform process `h` runs. Its connection closes the process once it has ended, on its
/// own thread: a process closed meanwhile (its queries raise ValueError) has ended. Asked from the
/// platform's code that the engine's child-process calls run within their guards (a signal
/// handler there), it does not wait for another thread's ask of the process, which may itself
/// wait for those guards: `expected`, the aliveness the held state implies, answers then.
bool process_alive(H h, bool expected) {
    try {
        PlatformAsk ask(h, PlatformAsk::kIsAlive, !xprocesslink::inside_platform_call());
        if (ask.refused()) return expected;
        return truth(h.attr(NM("is_alive"))());
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
}

/// __GetPStateID: (state, aliveness) from `st`; called with `__ma` held. Null `st`: the
/// holder was cleaned up meanwhile.
std::pair<O, bool> get_state_alive(XProcessPhase& p, H st) {
    O state = state_of(st);
    O h = p.h;  // one reference: a concurrent _UnsetHostProcess gives the old process or None
    const bool alive = !h.is_none() && process_alive(h, implies_alive(state));
    check_am(p, alive, state);
    return {state, alive};
}

/// Runs `step(st, state, alive)` under `__ma`, the aliveness asked before the mutex is taken: the
/// state (a C++ read of the atomic) and the process are noted before the question and compared
/// under the hold; a change between the two (another thread's write or _UnsetHostProcess) gives
/// the mutex back and asks again. None when the holder is or becomes invalid.
template <class Step>
O with_aliveness(XProcessPhase& p, Step step) {
    for (;;) {
        O ma = p.ma, st = p.st;
        if (ma.is_none() || st.is_none()) return py::none();
        O before = state_of(st);
        O h = p.h;  // one reference: a concurrent _UnsetHostProcess gives the old process or None
        const bool alive = !h.is_none() && process_alive(h, implies_alive(before));
        Hold hold(ma);
        if (!p.st.is(st) || !p.h.is(h)) continue;
        O state = state_of(st);
        if (value_of(state) != value_of(before)) continue;
        check_am(p, alive, state);
        return step(st, state, alive);
    }
}

void construct(H self, O xpState_, O hostProc_, O mtx_) {
    XProcessPhase& p = part(self);
    p.h = p.bA = p.bM = p.ma = p.st = py::none();
    bt2::init_root(self);
    if (xpState_.is_none()) xpState_ = py::reinterpret_borrow<O>(pstate(kPInitialized));
    if (!basekit::is_instance(xpState_, g_state_cls.get(), true)) return bt2::clean_up(self);
    if (!hostProc_.is_none() && !basekit::is_instance(hostProc_, host("multiprocessing", "Process"), true))
        return bt2::clean_up(self);
    if (!mtx_.is_none() && !basekit::is_instance(mtx_, g_mutex_cls.get(), true)) return bt2::clean_up(self);
    const bool own = mtx_.is_none();
    O mtx = own ? lockres::new_mutex(lockorder::Rank::xproc_phase) : mtx_;
    O st = g_atomic_cls.get()(py::int_(value_of(xpState_)));
    p.h = std::move(hostProc_);
    p.bA = py::bool_(own);
    p.bM = py::bool_(false);
    p.ma = std::move(mtx);
    p.st = std::move(st);
}

O get_pstate_id(H self) {
    XProcessPhase& p = part(self);
    if (invalid(p)) return py::none();
    return with_aliveness(p, [](H, O state, bool) { return state; });
}

O set_get_pstate_id(H self, H eNewStateID_) {
    XProcessPhase& p = part(self);
    if (invalid(p)) return py::none();
    if (!basekit::is_instance(eNewStateID_, g_state_cls.get(), true)) return py::none();
    const long long wanted = value_of(eNewStateID_);
    return with_aliveness(p, [&](H st, O cur, bool alive) {
        if (value_of(cur) != wanted) {
            st.attr(NM("SetValue"))(py::int_(wanted));
            cur = state_of(st);
        }
        check_am(p, alive, cur);
        return cur;
    });
}

void clean_up(H self) {
    XProcessPhase& p = part(self);
    if (invalid(p)) return;
    O ma = p.ma, st = p.st;
    const bool own = truth(p.bA);
    if (own) ma.attr(NM("CleanUp"))();
    if (!st.is_none()) st.attr(NM("CleanUp"))();
    p.h = py::none();
    p.bA = py::none();
    p.bM = py::none();
    p.ma = py::none();
    p.st = py::none();
}

void bind_phase(py::module_& m) {
    auto cls = bt2::object_class<XProcessPhase, bt2::AbsSlotsObject>(m, "_XProcessPhase");
    cls.attr("__doc__") = "The state of one child process, read and set under a mutex of its own.";
    def_init(cls, &construct, py::arg("xpState_") = py::none(), py::arg("hostProc_") = py::none(),
             py::arg("mtx_") = py::none());
    cls.def_property_readonly("isValid", [](H self) { return !invalid(part(self)); });
    cls.def("GetPStateID", &get_pstate_id);
    cls.def("SetGetPStateID", &set_get_pstate_id, py::arg("eNewStateID_"));
    cls.def("_UnsetHostProcess", [](H self) { part(self).h = py::none(); });
    cls.def("_CleanUp", &clean_up);
    auto priv = [](const char* n) { return mangle("_XProcessPhase", n); };
    cls.def_property_readonly(priv("__isInvalid").c_str(), [](H self) { return invalid(part(self)); });
    cls.def_property_readonly(priv("__bM").c_str(), [](H self) { return part(self).bM; });
    cls.def_property_readonly(priv("__bA").c_str(), [](H self) { return part(self).bA; });
    cls.def_property_readonly(priv("__ma").c_str(), [](H self) { return part(self).ma; });
    cls.def_property_readonly(priv("__h").c_str(), [](H self) { return part(self).h; });
    cls.def(priv("__GetPStateID").c_str(), [](H self) -> O {
        XProcessPhase& p = part(self);
        O st = p.st;
        if (st.is_none()) return py::none();
        auto r = get_state_alive(p, st);
        return py::make_tuple(r.first, r.second);
    });
    cls.def(
        priv("__CheckAM").c_str(),
        [](H self, H alive_, H eCurState_) { check_am(part(self), truth(alive_), eCurState_); }, py::arg("alive_"),
        py::arg("eCurState_"));
    g_phase_cls.set(cls);
}

}  // namespace

py::handle pstate_class() { return loaded(g_state_cls, kModule); }
py::handle pstate(PState value) {
    static Kept members[5];
    Kept& k = members[value - kPInitialized];
    if (!k) return k.keep(pstate_class()(static_cast<int>(value)));
    return k.get();
}
bool is_started(py::handle state) { return value_of(state) > kPInitialized; }
bool is_terminated(py::handle state) { return value_of(state) > kPRunning; }
py::handle phase_class() { return loaded(g_phase_cls, kModule); }

namespace {

/// The asks under way, one turn per platform process (keyed by the process object, which each
/// asker holds).
ProcessTurn<KeyedTurns> g_platform_asks{lockorder::Rank::platform_ask};

/// The host's process base and the members PlatformAsk looks after, in the order of its Member
/// bits; bound at the first ask (the platform is imported at its first use).
NativeMembers g_platform_members("BaseProcess", {"is_alive", "exitcode", "close", "start"});

bool keeps_platform_members(H process, uint64_t members) {
    if (!g_platform_members.cls()) g_platform_members.bind(host("multiprocessing.process", "BaseProcess"));
    return g_platform_members.keeps(process, members);
}

}  // namespace

namespace {
thread_local int t_asks_here = 0;  // the calling thread's asks in their turns
}  // namespace

PlatformAsk::PlatformAsk(py::handle process, uint64_t members, bool wait) {
    if (!keeps_platform_members(process, members)) return;
    claim_.emplace(g_platform_asks.get(), process.ptr());
    if (wait) {
        claim_->claim_clear_of_turn([] { return GilHeldLook{}; });
    } else if (claim_->claim_clear_of_turn([] { return GilHeldLook{}; }, BoundedClaimSteps(Deadline(), false)) ==
               TurnClaim::kRefused) {
        claim_.reset();
        refused_ = true;
        return;
    }
    ++t_asks_here;
}

PlatformAsk::~PlatformAsk() {
    if (claim_) --t_asks_here;
}

bool PlatformAsk::under_way_here() { return t_asks_here != 0; }

UnlistedStart::~UnlistedStart() {
    // The platform's set of active children is private to it (multiprocessing.process._children):
    // its start adds the child as its last step, and nothing public takes a started child out.
    // This is the engine's only use of that set; it is read anew at each start (a forked child of
    // the platform gets a set of its own) and left alone where it is no set. A process object
    // hashes by identity. tests/fwmp checks that the set still works so
    // (test_host_exit_hook_joins_the_child_set).
    py::error_scope pending;  // an exception of the start on its way out stays as it is
    run_reporting_unraisable("taking a child process of the engine out of the platform's set of children", [&] {
        O children = getattr_or_none(host_module("multiprocessing.process"), py::str("_children"));
        if (PySet_Check(children.ptr()) && PySet_Discard(children.ptr(), process_.ptr()) < 0)
            throw py::error_already_set();
    });
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.basekit");
    g_mutex_cls.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    g_atomic_cls.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2").attr("_AtomicInteger"));
    // the host's process class: multiprocessing is imported at its first look-up or use
    lazy_names(m, {lazy_host_name("_PyProcess", "multiprocessing", "Process")});
    m.doc() = "The state ids of a child process and the holder of one child's state.";
    bind_state(m);
    bind_phase(m);
}

}  // namespace rv::xprocessphase
