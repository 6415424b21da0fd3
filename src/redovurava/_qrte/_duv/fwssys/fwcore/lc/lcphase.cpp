// Lifecycle state: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcphase. The state bits
// (_ELcPhaseFlag), the transition requests (_ELcPhaseTransReq) with the record that carries one
// request through its checks, the failure-cause records and their list (the unit
// lcphase/frcrec.cpp), and _LcPhase, the one lifecycle state of the engine with its transition
// rules, views and text form.
//
// Locks: the guard's lock, then the state's re-entrant lock (slot __l, a _PyRLock taken with
// the GIL released while it blocks), then the lifecycle failure record's. Everything of the
// state but the validity test and the owner's clean-up runs under __l; the queries take it
// again from inside a transition. What the records read of a task is asked before __l.
#include <climits>
#include <memory>

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcphase/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/lcfaultview.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/logs/errjournal.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::lcphase {

using namespace internal;

namespace {

namespace lc = rv::lcdecls;
using lcfaultview::LcFaultView;

// ---------------------------------------------------------------------------------------
// Shared helpers

/// Values of _ELcPhaseFlag.
enum Flag : long long {
    // Stands for "no flag chosen" and needs a value of its own, because 0 is already the idle
    // mask. It must not be or-ed into a mask, where it would set every bit.
    kNoFlag = -1,
    kIdle = 0,
    // The started bits take bits 0 to 7, the stopped bits take 8 to 15 in the reverse component
    // order, and the failed bits take 16 to 23 in the started order again. any_failed() and
    // IsAnyFailedBitFlagSet compare by size, so the failed bits must stay above all others.
    kLcStarted = 1,
    kTMgrStarted = 2,
    kFwCompStarted = 4,
    kCoreMainStarted = 8,
    kUThreadStarted = 16,
    kXTaskStarted = 32,
    kMainXTaskStarted = 64,
    kMiscCompStarted = 128,
    kMiscCompStopped = 256,
    kMainXTaskStopped = 512,
    kXTaskStopped = 1024,
    kUThreadStopped = 2048,
    kCoreMainStopped = 4096,
    kFwCompStopped = 8192,
    kTMgrStopped = 16384,
    kLcStopped = 32768,
    kLcFailed = 65536,
    kTMgrFailed = 1LL << 17,
    kFwCompFailed = 1LL << 18,
    kCoreMainFailed = 1LL << 19,
    kUThreadFailed = 1LL << 20,
    kXTaskFailed = 1LL << 21,
    kMainXTaskFailed = 1LL << 22,
    kMiscCompFailed = 1LL << 23,
};
// The 24 bits from kLcStarted (bit 0) to kMiscCompFailed (bit 23).
constexpr long long kAllBits = 0xFFFFFF;
// A mask of 11 (1 + 2 + 8). The queries that use it test for any of the three bits, not for all of
// them.
constexpr long long kOperableBits = kLcStarted | kTMgrStarted | kCoreMainStarted;

// Position 0 is the idle member and position i is bit i - 1, so ebfLcFailed at position 17 has the
// value 1 << 16 = 65536. bind_flag computes the values from the positions, so a name moved here
// changes its value and no longer matches Flag.
constexpr const char* kFlagNames[] = {"ebfIdle",
                                      "ebfLcStarted",
                                      "ebfTMgrStarted",
                                      "ebfFwCompStarted",
                                      "ebfCoreMainStarted",
                                      "ebfUThreadStarted",
                                      "ebfXTaskStarted",
                                      "ebfMainXTaskStarted",
                                      "ebfMiscCompStarted",
                                      "ebfMiscCompStopped",
                                      "ebfMainXTaskStopped",
                                      "ebfXTaskStopped",
                                      "ebfUThreadStopped",
                                      "ebfCoreMainStopped",
                                      "ebfFwCompStopped",
                                      "ebfTMgrStopped",
                                      "ebfLcStopped",
                                      "ebfLcFailed",
                                      "ebfTMgrFailed",
                                      "ebfFwCompFailed",
                                      "ebfCoreMainFailed",
                                      "ebfUThreadFailed",
                                      "ebfXTaskFailed",
                                      "ebfMainXTaskFailed",
                                      "ebfMiscCompFailed"};
// One idle member plus 24 bits.
constexpr int kNumFlags = 25;

// Filled while the module loads, by the bind functions and RV_MODULE. The functions below use them
// without checking that they are set.
Kept g_flag_cls, g_flags[kNumFlags], g_req_cls, g_pcr_type, g_phase_type, g_comp_cls, g_is_set, g_add, g_remove,
    g_lcfailure, g_ni_by_frc;

// _LcPhase: its failure query, which its C++ part answers for the guard, and its change, through
// which alone the guard changes it (the guard relies on that to ask without its own lock). For the
// class itself only (the answer reads the state under its lock).
enum Member { kAnyFailure, kSetLcPhase };
NativeMembers g_members("_LcPhase", {"hasLcAnyFailureState", "_SetLcPhase"}, NativeMembers::Classes::exact);

// _LcFailure's publication of the current state (its own: C++ code, called under the state's
// lock, so that the publications follow the changes in their order).
NativeMembers g_failure_members("_LcFailure", {"_SetCurrentLcPhase"});

/// The request group heads (values of the _ELcCompID heads), read when the module loads.
long long g_head[5];  // eLcChief, eTMgr, eFwSrv, eXTask, eMiscComp

/// The member of a single-bit (or zero) value, else the composed value.
py::object flag_obj(long long v) {
    // Zero has no bit to count, and __builtin_ctzll(0) is undefined, so idle is answered before
    // the single-bit path.
    if (v == 0) return py::reinterpret_borrow<py::object>(g_flags[0].get());
    // v & (v - 1) drops the lowest set bit, so zero means a single bit. For 4096 the trailing zero
    // count is 12, which gives g_flags[13], ebfCoreMainStopped.
    if ((v & (v - 1)) == 0 && v <= kMiscCompFailed)
        return py::reinterpret_borrow<py::object>(g_flags[__builtin_ctzll(v) + 1].get());
    // Reached for compositions such as 3 (kLcStarted | kTMgrStarted).
    return enum_member(g_flag_cls.get(), v);  // (the value map holds a composition once made)
}

// kNoFlag is caught here because flag_obj would take -1 for a composed value and look it up in the
// enum.
py::object none_or_flag(long long v) { return v == kNoFlag ? py::none() : flag_obj(v); }

// Works for None too, which gives "NoneType"; the pre-check relies on that for an absent failure
// or task.
py::object type_name(py::handle o) { return py::type::of(o).attr("__name__"); }

/// A mask in lowercase hexadecimal with 0x, as the host writes hex().
py::object hex_text(long long v) { return host("builtins", "hex")(v); }

// ---------------------------------------------------------------------------------------
// _ELcPhaseFlag

/// Whether `o` is a member of _ELcPhaseFlag itself (not of another flag class): its value is its bits.
bool is_phase_flag(py::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(g_flag_cls.ptr()); }

/// One of the per-component tests: the bit test of _EBitMask (its reports for a misuse).
bool test_bit(py::handle mask, long long bit) {
    // The direct bit test is taken for the exact flag class alone. Any other argument goes to
    // _EBitMask, so that a misuse gets the reports of that class.
    if (is_phase_flag(mask)) return (int_value(mask) & bit) != 0;
    return truth(g_is_set.get()(mask, flag_obj(bit)));
}

void bind_flag(py::module_& m) {
    ClassBuilder b(m, "_ELcPhaseFlag", basetypes::fw_int_flag());
    // Gives 0 for the first name and 1, 2, 4 and so on up to 1 << 23 for the rest, the same
    // numbers as Flag.
    for (int i = 0; i < kNumFlags; ++i) b.member(kFlagNames[i], i == 0 ? 0 : 1LL << (i - 1));
    b.def_static(
        "IsLcIdle", [](py::handle eLcBitMask_) { return compare(eLcBitMask_, g_flags[0], Py_EQ); },
        py::arg("eLcBitMask_"));
    // Not every bit has a test of its own here; ebfXTaskStarted, for one, is reached through
    // IsLcBitFlagSet.
    static const std::pair<const char*, long long> tests[] = {{"IsLcStarted", kLcStarted},
                                                              {"IsTMgrStarted", kTMgrStarted},
                                                              {"IsCoreMainStarted", kCoreMainStarted},
                                                              {"IsMainXTaskStarted", kMainXTaskStarted},
                                                              {"IsLcStopped", kLcStopped},
                                                              {"IsTMgrStopped", kTMgrStopped},
                                                              {"IsCoreMainStopped", kCoreMainStopped},
                                                              {"IsMainXTaskStopped", kMainXTaskStopped},
                                                              {"IsLcFailed", kLcFailed},
                                                              {"IsTMgrFailed", kTMgrFailed},
                                                              {"IsFwCompFailed", kFwCompFailed},
                                                              {"IsCoreMainFailed", kCoreMainFailed},
                                                              {"IsUThreadFailed", kUThreadFailed},
                                                              {"IsXTaskFailed", kXTaskFailed},
                                                              {"IsMainXTaskFailed", kMainXTaskFailed},
                                                              {"IsMiscCompFailed", kMiscCompFailed}};
    for (const auto& [name, bit] : tests) {
        // A plain copy, because a structured binding cannot be captured portably by a lambda
        // before C++20.
        long long bit_ = bit;
        b.def_static(
            name, [bit_](py::handle eLcBitMask_) { return test_bit(eLcBitMask_, bit_); }, py::arg("eLcBitMask_"));
    }
    b.def_static("LcDefaultMask", []() { return py::reinterpret_borrow<py::object>(g_flags[0].get()); });
    b.def_static(
        "AddLcBitFlag",
        [](py::handle eLcBitMask_, py::handle eLcBitFlag_) { return g_add.get()(eLcBitMask_, eLcBitFlag_); },
        py::arg("eLcBitMask_"), py::arg("eLcBitFlag_"));
    b.def_static(
        "RemoveLcBitFlag",
        [](py::handle eLcBitMask_, py::handle eLcBitFlag_) { return g_remove.get()(eLcBitMask_, eLcBitFlag_); },
        py::arg("eLcBitMask_"), py::arg("eLcBitFlag_"));
    b.def_static(
        "IsLcBitFlagSet",
        [](py::handle eLcBitMask_, py::handle eLcBitFlag_) {
            // Both arguments must be of the flag class for the short path. One foreign argument is
            // enough to send the pair to _EBitMask.
            if (is_phase_flag(eLcBitMask_) && is_phase_flag(eLcBitFlag_))
                return (int_value(eLcBitMask_) & int_value(eLcBitFlag_)) != 0;
            return truth(g_is_set.get()(eLcBitMask_, eLcBitFlag_));
        },
        py::arg("eLcBitMask_"), py::arg("eLcBitFlag_"));
    b.def_static(
        "IsLcBitMaskExclusive",
        [](py::handle eLcBitMask_) {
            // Compares with the idle member as well as with each bit, so 0 and 4096 answer true
            // while 3, a composition of two bits, answers false.
            for (const Kept& f : g_flags)
                if (compare(eLcBitMask_, f, Py_EQ)) return true;
            return false;
        },
        py::arg("eLcBitMask_"));
    // The comparison by size stands in for a test of eight bits. All started and stopped bits
    // together make 65535, one less than ebfLcFailed (g_flags[17]), so a mask reaches 65536 only
    // with a failed bit in it.
    b.def_static(
        "IsAnyFailedBitFlagSet", [](py::handle eLcBitMask_) { return compare(eLcBitMask_, g_flags[17], Py_GE); },
        py::arg("eLcBitMask_"));
    py::object cls = b.unique().finish();
    g_flag_cls.set(cls);
    // The members are kept in the order of kFlagNames. flag_obj depends on it when it takes the
    // bit number plus one as the index.
    for (int i = 0; i < kNumFlags; ++i) g_flags[i].set(cls.attr(kFlagNames[i]));
}

// ---------------------------------------------------------------------------------------
// _ELcPhaseTransReq

enum Group { kGLc, kGTMgr, kGFwSrv, kGXTask, kGMisc };

/// The request's group (or -1) and kind (0 start, 1 stop, 2 failure).
int req_group(long long v, int& kind) {
    // Each group owns three values around its head h: -h is the start, -h - 1 the stop and h
    // itself the failure. `kind` is left as it was when no group matches, so callers set it first.
    for (int g = 0; g < 5; ++g) {
        if (v == -g_head[g]) return kind = 0, g;
        if (v == -g_head[g] - 1) return kind = 1, g;
        if (v == g_head[g]) return kind = 2, g;
    }
    return -1;
}

tid::Id req_text(long long v) {
    // Rows follow Group and columns follow the kind from req_group: start, stop, failure. A change
    // of either order must be made here too.
    static const tid::Id ids[5][3] = {
        {tid::eLcPhaseImpl_ELcPhaseTransReq_LcStarted, tid::eLcPhaseImpl_ELcPhaseTransReq_LcStopped,
         tid::eLcPhaseImpl_ELcPhaseTransReq_LcFailed},
        {tid::eLcPhaseImpl_ELcPhaseTransReq_TMgrStarted, tid::eLcPhaseImpl_ELcPhaseTransReq_TMgrStopped,
         tid::eLcPhaseImpl_ELcPhaseTransReq_TMgrFailed},
        {tid::eLcPhaseImpl_ELcPhaseTransReq_FwSrvStarted, tid::eLcPhaseImpl_ELcPhaseTransReq_FwSrvStopped,
         tid::eLcPhaseImpl_ELcPhaseTransReq_FwSrvFailed},
        {tid::eLcPhaseImpl_ELcPhaseTransReq_XTaskStarted, tid::eLcPhaseImpl_ELcPhaseTransReq_XTaskStopped,
         tid::eLcPhaseImpl_ELcPhaseTransReq_XTaskFailed},
        {tid::eLcPhaseImpl_ELcPhaseTransReq_MiscCompStarted, tid::eLcPhaseImpl_ELcPhaseTransReq_MiscCompStopped,
         tid::eLcPhaseImpl_ELcPhaseTransReq_MiscCompFailed}};
    int kind = 0, g = req_group(v, kind);
    // A value outside all groups gets row 0 with kind 0, the text of the lifecycle start, instead
    // of an index of -1.
    return ids[g < 0 ? 0 : g][kind];
}

py::object req_compact(long long v) { return text(req_text(v)); }
py::object req_obj(long long v) { return enum_member(g_req_cls.get(), v); }

/// _ConvertFromLcCompID: the request value, or 0 when `cid` is no component id.
long long convert(py::handle cid, py::handle flag) {
    // 0 is free to mean "no component id" as long as no group head is 0.
    if (!py::isinstance(cid, g_comp_cls)) return 0;
    // The request is chosen by the component's group, so members of one group share their three
    // requests. Which bits a member then gets is settled later, from its own id, in
    // select_requested and select_component.
    const int head = lc::comp_group(static_cast<int>(int_value(cid)));
    // The miscellaneous group is the starting value and stays for any component whose group is
    // none of the four named below.
    long long fail = g_head[kGMisc];
    if (head == lc::kLcChief)
        fail = g_head[kGLc];
    else if (head == lc::kTMgr)
        fail = g_head[kGTMgr];
    else if (head == lc::kFwSrv)
        fail = g_head[kGFwSrv];
    else if (head == lc::kXTask)
        fail = g_head[kGXTask];
    // Three answers from one argument: None asks for the failure, a true value for the start and a
    // false value for the stop. None must be tested first, since as a truth value it would count
    // as a stop.
    if (flag.is_none()) return fail;
    return truth(flag) ? -fail : -fail - 1;
}

void bind_trans_req(py::module_& m) {
    static const char* const groups[5] = {"Lc", "TMgr", "FwSrv", "XTask", "MiscComp"};
    // Same order as `groups` above and as the Group enum, which indexes g_head everywhere else.
    static const int heads[5] = {lc::kLcChief, lc::kTMgr, lc::kFwSrv, lc::kXTask, lc::kMiscComp};
    ClassBuilder b(m, "_ELcPhaseTransReq", basetypes::fw_int_enum());
    for (int g = 0; g < 5; ++g) {
        // This loop is what fills g_head. req_group, convert and to_text read it, so the binding
        // must have run before any of them is called.
        g_head[g] = int_value(lc::lc_comp_id(heads[g]));
        b.member(("e" + std::string(groups[g]) + "Failed").c_str(), g_head[g]);
        b.member(("e" + std::string(groups[g]) + "Started").c_str(), -g_head[g]);
        b.member(("e" + std::string(groups[g]) + "Stopped").c_str(), -g_head[g] - 1);
    }
    // The three tests go by sign and last digit, which fits heads that are negative and end in 1.
    // A head of -1001, say, gives the failure -1001, the start 1001 (remainder 1) and the stop
    // 1000 (remainder 0). A head of another shape would be sorted wrongly by these tests and by
    // the rules below.
    b.def_property_readonly("isStartTransitionRequest",
                            [](py::handle self) {
                                long long v = int_value(self);
                                return v > 0 && v % 10 == 1;
                            })
        .def_property_readonly("isStopTransitionRequest",
                               [](py::handle self) {
                                   long long v = int_value(self);
                                   return v > 0 && v % 10 == 0;
                               })
        .def_property_readonly("isFailureTransitionRequest", [](py::handle self) { return int_value(self) < 0; })
        .def_property_readonly("compactName", [](py::handle self) { return req_compact(int_value(self)); })
        .def_static(
            "_ConvertFromLcCompID",
            [](py::handle lcCID_, py::handle bStartStopFailFlag_) -> py::object {
                long long v = convert(lcCID_, bStartStopFailFlag_);
                // 0 is the "no component id" answer of convert and has no member in the enum, so
                // it must become None before req_obj sees it.
                return v == 0 ? py::none() : req_obj(v);
            },
            py::arg("lcCID_"), py::arg("bStartStopFailFlag_"));
    g_req_cls.set(b.unique().finish());
}

// ---------------------------------------------------------------------------------------
// _TransReqPreCheckResult

/// The thirteen values as given (no checks).
struct Pcr {
    // All members have the same type, so only their order ties a value to its meaning. The
    // constructor passes a1_ to a13_ by position and pre_check fills the record by position; a
    // member moved here shifts values without any compile error.
    py::object t = py::none(), f = py::none(), tr = py::none(), c = py::none(), p = py::none(), ps = py::none(),
               fr = py::none(), ff = py::none(), fs = py::none(), fi = py::none(), bS = py::none(), bF = py::none(),
               bR = py::none();
};

void bind_pcr(py::module_& m) {
    py::class_<Pcr> cls(m, "_TransReqPreCheckResult", neutral_state<Pcr>());
    def_init(
        cls,
        [](Pcr& r, py::object a1_, py::object a2_, py::object a3_, py::object a4_, py::object a5_, py::object a6_,
           py::object a7_, py::object a8_, py::object a9_, py::object a10_, py::object a11_, py::object a12_,
           py::object a13_) { r = Pcr{a1_, a2_, a3_, a4_, a5_, a6_, a7_, a8_, a9_, a10_, a11_, a12_, a13_}; },
        py::arg("a1_"), py::arg("a2_"), py::arg("a3_"), py::arg("a4_"), py::arg("a5_"), py::arg("a6_"), py::arg("a7_"),
        py::arg("a8_"), py::arg("a9_"), py::arg("a10_"), py::arg("a11_"), py::arg("a12_"), py::arg("a13_"));
    cls.def_property_readonly("lcTrans", [](const Pcr& r) { return r.tr; })
        .def_property_readonly("lcCompID", [](const Pcr& r) { return r.c; })
        .def_property_readonly("fatalError", [](const Pcr& r) { return r.f; })
        .def_property_readonly("absTask", [](const Pcr& r) { return r.t; })
        .def_property_readonly("paramsStr", [](const Pcr& r) { return r.p; })
        .def_property_readonly("paramsCurStateStr", [](const Pcr& r) { return r.ps; })
        .def_property_readonly("ebfRequest", [](const Pcr& r) { return r.fr; })
        .def_property_readonly("ebfRequestInv", [](const Pcr& r) { return r.fi; })
        .def_property_readonly("ebfCpStopped", [](const Pcr& r) { return r.fs; })
        .def_property_readonly("ebfCpFailed", [](const Pcr& r) { return r.ff; })
        .def_property_readonly("bRequestSeeded", [](const Pcr& r) { return r.bR; })
        .def_property_readonly("bStopSeeded", [](const Pcr& r) { return r.bS; })
        .def_property_readonly("bFailSeeded", [](const Pcr& r) { return r.bF; });
    g_pcr_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _LcPhase

/// The C++ part of _LcPhase: valid while `valid` (the slot __m is not None); `l` (slot __l)
/// and `rm` (slot __rm) are None once it is not.
struct LcPhase : lc::ILcPhase {
    py::object l = py::none(), rm = py::none();
    // The mask of Flag bits. After construction it is written only in apply, with the state's lock
    // held.
    long long m = kIdle;
    // False until the constructor has finished, so an object whose __init__ did not run or threw
    // answers like one that was cleaned up.
    bool valid = false;
    unsigned long long published = 0;  ///< counts the changes applied (under `l`)

    py::object HasLcCompFRC(py::object lcCID_, py::object atask_) override;
    py::object GetLcCompFrcView(py::object lcCID_, py::object atask_) override;
    int AnyFailureFlag(py::handle self) override;
    bool KeepsOwnChange(py::handle self) override { return g_members.keeps(self, NativeMembers::bit(kSetLcPhase)); }
    std::function<bool()> PrepareOwnChange(py::handle self, py::handle cid, py::handle flag, py::handle ferr,
                                           py::handle atask) override;
};

// The cast throws when `o` is no _LcPhase. The reference lives only as long as the Python object
// behind `o`.
LcPhase& phase(py::handle o) { return o.cast<LcPhase&>(); }

/// The state's lock for a scope (blocks with the GIL released); holds the lock object, so a
/// clean-up meanwhile drops nothing that is held.
class StateLock {
public:
    // keep_ is declared before l_ and so is set first; the lock pointer is then taken from the
    // reference this object owns and not from the slot, which may become None while the thread
    // waits.
    explicit StateLock(const LcPhase& s) : keep_(s.l), l_(pylocks::as_rlock(keep_)) {
        // l_ becomes null after a failed acquire, so that the destructor does not release a lock
        // it does not hold. It is null from the start when as_rlock finds no lock in the slot.
        if (l_ && !pylocks::rlock_acquire(*l_)) l_ = nullptr;
    }
    ~StateLock() {
        // The release runs in the destructor's body, before keep_ gives up its reference, so the
        // lock object is still alive here.
        if (l_) pylocks::rlock_release(*l_);
    }
    // A copy would release the same lock a second time.
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    py::object keep_;
    pylocks::RLock* l_;
};

/// A query under the lock: `test(mask)`, or `invalid` for an invalid state.
template <class F>
bool query(const LcPhase& s, bool invalid, F test) {
    // Checked twice: here, to spare an invalid state the lock, and again once the lock is held,
    // because the wait gives the GIL away and the owner's clean-up can run in that time.
    if (!s.valid) return invalid;
    StateLock g(s);
    if (!s.valid) return invalid;
    return test(s.m);
}

// Enough as a single comparison because the failed bits are the highest: 65535 (all started and
// stopped bits) is false, 65536 + 1 is true.
bool any_failed(long long m) { return m >= kLcFailed; }

/// The class's own hasLcAnyFailureState (an invalid state answers true, as the property does);
/// a subclass may replace the property: asked by name. Asked after every callback: the mask is
/// written only under the state's lock with the GIL held, so while the lock is free (no section is
/// under way) it is read as it is, without taking the lock; held, it is waited for.
int LcPhase::AnyFailureFlag(py::handle self) {
    rv::assert_gil_held();
    // -1 says that this C++ answer does not speak for the object, since a replaced property may
    // answer differently; the caller then has to ask the property by name.
    if (!g_members.keeps(self, g_members.all())) return -1;
    if (valid) {
        // Between the test that the lock is free and the read of the mask nothing gives up the
        // GIL, so no other thread can start a change in between.
        if (pylocks::RLock* l = pylocks::as_rlock(this->l); l && pylocks::rlock_free(*l)) return any_failed(m) ? 1 : 0;
    }
    // Also the way for an invalid state, for which query returns true without a lock.
    return query(*this, true, any_failed) ? 1 : 0;
}

// Null once the clean-up has put None into the slot. The pointer is borrowed from s.rm and must
// not be kept beyond the scope that got it.
FrcRecMgr* records(const LcPhase& s) { return s.rm.is_none() ? nullptr : &mgr(s.rm); }

// Takes no lock itself. fault_view, to_text and apply call it or its parts with the lock already
// held.
py::object first_frc_record(const LcPhase& s) {
    FrcRecMgr* g = s.valid ? records(s) : nullptr;
    return g ? first_record(*g) : py::none();
}

py::object fault_view(const LcPhase& s) {
    if (!s.valid) return py::none();
    StateLock g(s);
    py::object r = first_frc_record(s);
    // The caller gets a clone made while the lock is still held, not the record that the list goes
    // on using.
    return r.is_none() ? py::none() : clone_view(r);
}

/// The last record of component `cid` and the task (its members asked before the lock).
py::object find_frc(const LcPhase& s, py::handle cid, const TaskFacts& task) {
    if (!s.valid) return py::none();
    StateLock g(s);
    // Validity is asked again after the wait for the lock; the records may have been dropped in
    // the meantime.
    FrcRecMgr* rm = s.valid ? records(s) : nullptr;
    return rm ? find_record(*rm, cid, task) : py::none();
}

py::object LcPhase::HasLcCompFRC(py::object lcCID_, py::object atask_) {
    if (!valid) return py::bool_(false);
    // task_facts is evaluated as an argument, and so before find_frc takes the lock; the task's
    // members may be application code.
    return py::bool_(!find_frc(*this, lcCID_, task_facts(atask_)).is_none());
}

py::object LcPhase::GetLcCompFrcView(py::object lcCID_, py::object atask_) {
    if (!valid) return py::none();
    // Must stay above the lock: reading the task's members may run application code, which is not
    // to run under __l.
    const TaskFacts task = task_facts(atask_);
    // Held over both steps, so that the record found is still the one being cloned. find_frc takes
    // the same lock again, which works because it is re-entrant.
    StateLock g(*this);
    py::object r = find_frc(*this, lcCID_, task);
    return r.is_none() ? py::none() : clone_view(r);
}

/// _ToString: the summary, the mask outside release mode, the first record's error code and
/// (unless compact while no failure is set) the record list; None for an invalid state.
py::object to_text(const LcPhase& s, bool compact) {
    if (!s.valid) return py::none();
    // Compact form is given up as soon as a failed bit is set, so a failure brings the record list
    // with it even when the caller asked for the short text.
    if (compact) compact = !query(s, true, any_failed);
    StateLock g(s);
    if (!s.valid) return py::none();
    py::handle cd = basetypes::common_defines();
    py::object res = cd.attr("_STR_EMPTY"), summary = cd.attr("_STR_EMPTY");
    // One copy of the mask serves the summary and the hexadecimal text, so that the two agree.
    const long long m = s.m;
    if (m == kIdle) {
        summary = text(tid::eLcPhaseImpl_ToString_01);
    } else {
        py::object srv = text(tid::eMisc_Shared_Name_Srv), main = text(tid::eMisc_Shared_Name_Main),
                   xtask = text(tid::eMisc_Shared_Name_XTask), mxtask = text(tid::eMisc_Shared_Name_MainXTask),
                   uthread = text(tid::eMisc_Shared_Name_UThread), sep = text(tid::eMisc_Shared_FmtStr_027);
        py::object one(py::int_(1));
        // Core main and the main task have no requests of their own; they use those of the service
        // and task groups. Their names are made from the group's request name by replacing the
        // group's word with the component's, for example `srv` by `main`.
        auto name = [&](long long req, py::handle from = py::handle(), py::handle to = py::handle()) {
            py::object n = req_compact(req);
            return from ? basekit::replace_substring(n, from, to, one) : n;
        };
        const long long lc = g_head[kGLc], tm = g_head[kGTMgr], fs = g_head[kGFwSrv], xt = g_head[kGXTask],
                        mc = g_head[kGMisc];
        // One part of the summary: up to three bits in the order failed, started, stopped, each
        // with its name. A bit of 0 marks a place not used.
        struct Section {
            py::handle sep;
            long long bits[3];
            py::object names[3];
        };
        // Kept in a local variable because Section holds its separator as a handle that owns
        // nothing; the object must outlive the table.
        py::object space = cd.attr("_CHAR_SIGN_SPACE");
        const Section sections[] = {
            {space, {kLcFailed, kLcStarted, kLcStopped}, {name(lc), name(-lc), name(-lc - 1)}},
            {sep, {kTMgrFailed, kTMgrStarted, kTMgrStopped}, {name(tm), name(-tm), name(-tm - 1)}},
            {sep, {kFwCompFailed, 0, 0}, {name(fs), py::none(), py::none()}},
            {sep,
             {kCoreMainFailed, kCoreMainStarted, kCoreMainStopped},
             {name(fs, srv, main), name(-fs, srv, main), name(-fs - 1, srv, main)}},
            {sep, {kUThreadFailed, 0, 0}, {name(xt, xtask, uthread), py::none(), py::none()}},
            {sep, {kXTaskFailed, 0, 0}, {name(xt), py::none(), py::none()}},
            {sep,
             {kMainXTaskFailed, kMainXTaskStarted, kMainXTaskStopped},
             {name(xt, xtask, mxtask), name(-xt, xtask, mxtask), name(-xt - 1, xtask, mxtask)}},
            {sep, {kMiscCompFailed, 0, 0}, {name(mc), py::none(), py::none()}}};
        // At most one name per section, the first whose bit is set, so a failure hides a stop that
        // is also set. A mask of 65538 (65536 + 2) gives a space and the name of the lifecycle
        // failure, then the separator and the name of the task manager start.
        for (const Section& sec : sections)
            for (int i = 0; i < 3; ++i)
                if (sec.bits[i] && (m & sec.bits[i])) {
                    summary = summary + py::reinterpret_borrow<py::object>(sec.sep) + sec.names[i];
                    // Leaves the inner loop only; the next section is still looked at.
                    break;
                }
    }
    if (!truth(vlogfront::is_release_mode_enabled()))
        res = res + text(tid::eLcPhaseImpl_ToString_02).attr("format")(hex_text(m), summary);
    else
        res = res + text(tid::eLcPhaseImpl_ToString_03).attr("format")(summary);
    FrcRecMgr* rm = records(s);
    py::object first = rm ? first_record(*rm) : py::none();
    if (!first.is_none()) {
        static const Kept kCode = Kept::interned("errorCode");
        py::object code = first.attr(kCode.get());
        // bool is a subclass of int in Python, so PyLong_Check alone would let True through as a
        // code.
        bool dash = !PyLong_Check(code.ptr()) || PyBool_Check(code.ptr());
        if (!dash) {
            // This variant reports a value too large for long long through `overflow` and raises
            // nothing. Such a code is printed as it is; only a value of exactly LLONG_MIN, or one
            // that is no number, becomes the dash.
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
            dash = !overflow && v == LLONG_MIN;
        }
        res = res + text(tid::eLcPhaseImpl_ToString_04).attr("format")(dash ? cd.attr("_CHAR_SIGN_DASH") : code);
    }
    if (!compact && rm) {
        py::object lt = mgr_text(*rm);
        if (!lt.is_none()) res = res + cd.attr("_CHAR_SIGN_LF") + cd.attr("_CHAR_SIGN_TAB") + lt;
    }
    return res;
}

// ---------------------------------------------------------------------------------------
// Transition pre-check

struct Bits {
    // The three bits of one component, in the column order that the constants below use.
    long long started, stopped, failed;
};
constexpr Bits kLcBits{kLcStarted, kLcStopped, kLcFailed}, kTMgrBits{kTMgrStarted, kTMgrStopped, kTMgrFailed},
    kCoreMainBits{kCoreMainStarted, kCoreMainStopped, kCoreMainFailed},
    kFwCompBits{kFwCompStarted, kFwCompStopped, kFwCompFailed},
    kMainXTaskBits{kMainXTaskStarted, kMainXTaskStopped, kMainXTaskFailed},
    kXTaskBits{kXTaskStarted, kXTaskStopped, kXTaskFailed},
    kUThreadBits{kUThreadStarted, kUThreadStopped, kUThreadFailed},
    kMiscBits{kMiscCompStarted, kMiscCompStopped, kMiscCompFailed};

/// The requested-flag selection: by the component, for a request of its own group.
bool select_requested(long long cid, long long req, long long& set, long long& clear) {
    // The lifecycle chief and the task manager are matched by their own id, the service and task
    // components by their group. Whatever remains falls to the miscellaneous bits.
    const int head = lc::comp_group(static_cast<int>(cid));
    Bits b;
    int group;
    if (cid == lc::kLcChief)
        b = kLcBits, group = kGLc;
    else if (cid == lc::kTMgr)
        b = kTMgrBits, group = kGTMgr;
    else if (head == lc::kFwSrv)
        b = cid == lc::kCoreMain ? kCoreMainBits : kFwCompBits, group = kGFwSrv;
    else if (head == lc::kXTask)
        b = cid == lc::kMainXTask ? kMainXTaskBits : cid == lc::kXTask ? kXTaskBits : kUThreadBits, group = kGXTask;
    else
        b = kMiscBits, group = kGMisc;
    const long long h = g_head[group];
    // Both start as "none". A start leaves `clear` that way, as it has nothing to take back.
    set = clear = kNoFlag;
    // A stop or failure also names the started bit to clear, so a component is not shown as
    // running after it. For core main a stop gives set 4096 and clear 8, a failure set 524288 and
    // clear 8. A request of another group matches none of the three values and the function
    // returns false.
    if (req == -h)
        set = b.started;
    else if (req == -h - 1)
        set = b.stopped, clear = b.started;
    else if (req == h)
        set = b.failed, clear = b.started;
    return set != kNoFlag;
}

/// The failed- and stopped-flag selection: by the request's group.
bool select_component(long long cid, long long req, Bits& b) {
    int kind = 0;
    const bool special = cid == lc::kCoreMain || cid == lc::kMainXTask;
    // Goes by the group alone; `kind` is not used, so start, stop and failure of one component
    // give the same three bits.
    switch (req_group(req, kind)) {
        case kGLc:
            b = kLcBits;
            return true;
        case kGTMgr:
            b = kTMgrBits;
            return true;
        case kGFwSrv:
            b = special ? kCoreMainBits : kFwCompBits;
            return true;
        case kGXTask:
            b = special ? kMainXTaskBits : (cid == lc::kXTask || cid == lc::kMainXTask) ? kXTaskBits : kUThreadBits;
            return true;
        case kGMisc:
            b = kMiscBits;
            return true;
        default:
            return false;
    }
}

/// The pre-check: the record of the request, or None after a refusal (reported).
py::object pre_check(py::handle self, const LcPhase& s, py::handle cid, py::handle flag, py::handle ferr,
                     py::handle atask, const TaskFacts& task) {
    // First of all checks, because the texts below read compactName and value, which are members
    // of the component enum.
    if (!py::isinstance(cid, g_comp_cls)) {
        report(tid::eLogMsg_LcPhaseImpl_TID_013, type_name(cid));
        return py::none();
    }
    static const Kept kCompact = Kept::interned("compactName"), kValue = Kept::interned("value"),
                      kNoImpact = Kept::interned("hasNoErrorImpact");
    const long long req = convert(cid, flag);
    if (req == 0) {
        report(tid::eLogMsg_LcPhaseImpl_TID_011, cid.attr(kCompact.get()), cid.attr(kValue.get()));
        return py::none();
    }
    // The texts are built before the checks that need them, so that each refusal can carry the
    // request. For the failure and the task they name the type, not the content.
    py::object cid_name = cid.attr(kCompact.get()), req_name = req_compact(req);
    py::object params =
        text(tid::eLcPhaseImpl_UpdateLcPhase_PreCheckSetRequest_FmtStr_01)
            .attr("format")(hex_text(s.m), cid_name, py::str(flag), req_name, type_name(ferr), type_name(atask));
    py::object params_state = params + py::object(text(tid::eMisc_Shared_FmtStr_012).attr("format")(self));
    // A request without a task passes; only a task that was given and is no longer valid is
    // refused. The number in this and the next two reports tells which check refused.
    if (task.given && !task.valid) {
        report(tid::eLogMsg_LcPhaseImpl_TID_014, 1, params);
        return py::none();
    }
    if (req < 0) {
        // A failure needs a fatal log entry that has an impact. isinstance comes first because
        // hasNoErrorImpact is asked of the object only once its class is known.
        if (!py::isinstance(ferr, errjournal::fatal_log_type()) || truth(ferr.attr(kNoImpact.get()))) {
            report(tid::eLogMsg_LcPhaseImpl_TID_014, 2, params);
            return py::none();
        }
    } else if (!PyBool_Check(flag.ptr()) || !ferr.is_none()) {
        report(tid::eLogMsg_LcPhaseImpl_TID_014, 3, params);
        return py::none();
    }
    const long long c = int_value(cid);
    Bits comp{};
    const bool have_comp = select_component(c, req, comp);
    // One lookup provides both the failed and the stopped bit, so a miss is reported once for each
    // of them.
    if (!have_comp) {
        report(tid::eLogMsg_LcPhaseImpl_TID_009, 2, req_name, cid_name);
        report(tid::eLogMsg_LcPhaseImpl_TID_009, 3, req_name, cid_name);
    }
    long long set = kNoFlag, clear = kNoFlag;
    // Asked even when the lookup above failed, so that all misses are reported before the common
    // return below.
    if (!select_requested(c, req, set, clear)) report(tid::eLogMsg_LcPhaseImpl_TID_009, 1, req_name, cid_name);
    if (!have_comp || set == kNoFlag) return py::none();
    // Made through __new__, without running the constructor with its thirteen arguments; the C++
    // record inside is filled directly.
    py::object rec = g_pcr_type.get().attr("__new__")(g_pcr_type.get());
    Pcr& r = rec.cast<Pcr&>();
    r = Pcr{py::reinterpret_borrow<py::object>(atask),
            py::reinterpret_borrow<py::object>(ferr),
            req_obj(req),
            py::reinterpret_borrow<py::object>(cid),
            params,
            params_state,
            flag_obj(set),
            flag_obj(comp.failed),
            flag_obj(comp.stopped),
            none_or_flag(clear),
            py::bool_((s.m & comp.failed) != 0),
            py::bool_((s.m & comp.stopped) != 0),
            py::bool_((s.m & set) != 0)};
    return rec;
}

// ---------------------------------------------------------------------------------------
// Rule checks (answers: the _EExecutionCmdID values)

enum Cmd { kAbort = -1, kStop = 1, kContinue = 2 };

// Bits that several components share. When one of these is already set it may be another
// component's failure, so rule_reset_same and apply look at the records instead of the bit.
bool is_group_failed(long long f) { return f == kFwCompFailed || f == kXTaskFailed || f == kMiscCompFailed; }

int rule_lc_stopped(const LcPhase& s, const Pcr& r) {
    // Nothing is accepted after the lifecycle stop, failures included. An invalid state counts as
    // stopped here.
    if (!query(s, true, [](long long m) { return (m & kLcStopped) != 0; })) return kContinue;
    report(tid::eLogMsg_LcPhaseImpl_TID_004, r.ps);
    return kAbort;
}

int rule_start(const Pcr& r) {
    if (!(int_value(r.tr) > 0 && int_value(r.tr) % 10 == 1)) return kContinue;
    // A start is possible only while neither the stopped nor the failed bit of the component is
    // set; a component that has ended is not started again.
    if (!truth(r.bS) && !truth(r.bF)) return kContinue;
    report(tid::eLogMsg_LcPhaseImpl_TID_005, r.ps);
    return kAbort;
}

int rule_stop(const Pcr& r) {
    if (!(int_value(r.tr) > 0 && int_value(r.tr) % 10 == 0) || !truth(r.bF)) return kContinue;
    report(tid::eLogMsg_LcPhaseImpl_TID_006, r.ps);
    return kAbort;
}

int rule_unsupported(const Pcr& r) {
    // Failures pass, since the restriction concerns starts and stops only.
    if (int_value(r.tr) < 0) return kContinue;
    const long long f = int_value(r.fr);
    // Starts and stops of these groups are not tracked in the mask. kStop makes the change return
    // true with nothing altered: a start of the task group would set 32, yet the mask stays as it
    // is.
    for (long long g :
         {kFwCompStarted, kFwCompStopped, kXTaskStarted, kXTaskStopped, kMiscCompStarted, kMiscCompStopped})
        if (f == g) return kStop;
    return kContinue;
}

int rule_reset_same(const LcPhase& s, const Pcr& r, const TaskFacts& task) {
    // For a shared failed bit the question is whether this component, with this task, already has
    // a record. If it has, the request is turned down without a report; if not, the change goes on
    // even though the bit may be set.
    if (int_value(r.tr) < 0 && is_group_failed(int_value(r.fr))) {
        FrcRecMgr* rm = records(s);
        return rm && !find_record(*rm, r.c, task).is_none() ? kAbort : kContinue;
    }
    // For all other bits a repeated request counts as done: kStop makes the caller see true, and
    // nothing is recorded or published again.
    return truth(r.bR) ? kStop : kContinue;
}

// ---------------------------------------------------------------------------------------
// Application

/// What a change leaves to run once the state's lock is given back: a failure's clone made
/// before the lock (`clone`, for a failure of a class other than the fatal log's own, whose
/// members may be the application's), the failure whose impact is moved, and a publication
/// that a replaced _SetCurrentLcPhase receives (its arguments and the change it stands for).
struct Later {
    bool cloned = false;
    py::object clone = py::none(), impact_of = py::none(), publish = py::none();
    unsigned long long change = 0;
};

// Compares the exact class; an instance of a derived class answers false, because it may replace
// the members asked of it.
bool own_failure_type(py::handle ferr) {
    return Py_TYPE(ferr.ptr()) == reinterpret_cast<PyTypeObject*>(errjournal::fatal_log_type().ptr());
}

// To be called with the state's lock held, so that text, view and count describe the same state.
// The functions used take the lock again, which its re-entrance allows.
py::tuple publication(const LcPhase& s) {
    FrcRecMgr* rm = records(s);
    return py::make_tuple(to_text(s, false), fault_view(s), rm ? mgr_size(*rm) : 0);
}

/// The publication's name, looked up on the class each time, as a call by name would.
py::handle set_current_name() {
    static const Kept k = Kept::interned("_SetCurrentLcPhase");
    return k.get();
}

/// The application step; false after a refusal (reported, mask restored).
bool apply(LcPhase& s, const Pcr& r, const TaskFacts& task, Later& later) {
    // The mask to go back to. `refuse` restores it before it reports, so the report already sees
    // the old state; its result is to be returned at once.
    const long long saved = s.m;
    auto refuse = [&](auto&&... report_args) {
        s.m = saved;
        report(std::forward<decltype(report_args)>(report_args)...);
        return false;
    };
    // The started bit is cleared before the new one is set. With a mask of 11, a stop of core main
    // clears 8, which leaves 3, and then sets 4096, which gives 4099.
    if (!r.fi.is_none()) {
        const long long inv = int_value(r.fi);
        s.m &= ~inv;
        if (s.m & inv) return refuse(tid::eLogMsg_LcPhaseImpl_TID_007, r.ps);
    }
    const long long req = int_value(r.fr);
    s.m |= req;
    if (!(s.m & req)) return refuse(tid::eLogMsg_LcPhaseImpl_TID_008, 1, r.ps);
    // A further member of a component group whose failed bit another member set changes no
    // bit; its cause is recorded all the same.
    const bool further_failure = int_value(r.tr) < 0 && is_group_failed(req) && (saved & req);
    // Compares with the mask before the change. A second failure in the service group finds 262144
    // already set and alters nothing, yet it passes as a further failure; any other change without
    // effect is refused.
    if (s.m == saved && !further_failure) return refuse(tid::eLogMsg_LcPhaseImpl_TID_008, 2, r.ps);
    // Present for failures only, as the pre-check refuses a start or stop that carries one.
    if (!r.f.is_none()) {
        static const Kept kIsClone = Kept::interned("isClone"), kClone = Kept::interned("Clone"),
                          kUpdate = Kept::interned("_UpdateErrorImpact");
        const bool own = own_failure_type(r.f);
        // For the fatal log's own class the object is asked here. For any other class the answer
        // and the clone were obtained before the lock, and only those results are used now.
        const bool is_clone = own ? truth(r.f.attr(kIsClone.get())) : !later.cloned;
        py::object fe = r.f;
        // The list is given a clone, so the caller's object stays separate from the record. An
        // object that is a clone already is stored as it is.
        if (!is_clone) {
            fe = own ? r.f.attr(kClone.get())() : later.clone;
            if (fe.is_none())
                return refuse(tid::eLogMsg_LcPhaseImpl_TID_010, py::type::of(r.f).attr("__name__"), r.ps, py::str(r.f));
        }
        FrcRecMgr* rm = records(s);
        if (!rm || !add_record(*rm, r.c, fe, r.t, task)) return refuse(tid::eLogMsg_LcPhaseImpl_TID_008, 3, r.ps);
        // The impact moves only after the record can really be found, and only when a clone was
        // made; if the caller handed over a clone there is no original here to update.
        if (!find_frc(s, r.c, task).is_none() && !is_clone) {
            if (own)
                r.f.attr(kUpdate.get())(g_ni_by_frc.get());
            else
                later.impact_of = r.f;
        }
    }
    // The rule behind the next two checks: a failed bit is set exactly when the list has a first
    // record. A new path that sets a failed bit must add a record too, or every change ends in a
    // refusal here.
    const bool failed = any_failed(s.m);
    const bool has_first = !first_frc_record(s).is_none();
    if (failed && !has_first) return refuse(tid::eLogMsg_LcPhaseImpl_TID_012, 4, r.ps);
    if (!failed && has_first) return refuse(tid::eLogMsg_LcPhaseImpl_TID_012, 5, r.ps);
    // Counted after the last refusal, so each number stands for an applied change. run_later
    // compares against it.
    ++s.published;
    // The class's own publication is called at once, under the lock. A replaced one is application
    // code and must not run under the lock, so its arguments are prepared here and the call is
    // left for later.
    if (g_failure_members.type_keeps(g_lcfailure.get(), g_failure_members.all())) {
        g_lcfailure.get().attr(set_current_name())(*publication(s));
    } else {
        later.publish = publication(s);
        later.change = s.published;
    }
    return true;
}

bool change_under_lock(py::handle self, LcPhase& s, py::handle cid, py::handle flag, py::handle ferr, py::handle atask,
                       const TaskFacts& task, Later& later) {
    // Held from the pre-check to the end of apply, so the bits and records the rules looked at
    // cannot change before the mask is written.
    StateLock g(s);
    if (!s.valid) return false;
    py::object rec = pre_check(self, s, cid, flag, ferr, atask, task);
    if (rec.is_none()) return false;
    // A reference into `rec`, which has to stay alive until apply returns.
    const Pcr& r = rec.cast<const Pcr&>();
    // The first answer other than kContinue decides. The order matters: a start of a stopped or
    // failed component is reported by rule_start before rule_unsupported could quietly accept it.
    int answer = rule_lc_stopped(s, r);
    if (answer == kContinue) answer = rule_start(r);
    if (answer == kContinue) answer = rule_stop(r);
    if (answer == kContinue) answer = rule_unsupported(r);
    if (answer == kContinue) answer = rule_reset_same(s, r, task);
    // kStop means nothing left to do and counts as success; kAbort is a refusal.
    if (answer != kContinue) return answer == kStop;
    return apply(s, r, task, later);
}

/// Runs what the change left for after the locks. A replaced publication may meet a later
/// change's publication made first: while a change was applied over the call, the current
/// state is published again.
void run_later(LcPhase& s, Later& later) {
    static const Kept kUpdate = Kept::interned("_UpdateErrorImpact");
    if (!later.impact_of.is_none()) later.impact_of.attr(kUpdate.get())(g_ni_by_frc.get());
    // Suppose change 5 left this publication and change 6 is applied while the call runs. The
    // counter then shows 6 against 5, so the state is published once more with 6 noted; the next
    // comparison is equal and the loop ends.
    while (!later.publish.is_none()) {
        g_lcfailure.get().attr(set_current_name())(*later.publish);
        // Taken after the call and given back at the end of each round, so the publication itself
        // runs without the lock.
        StateLock g(s);
        if (!s.valid || s.published == later.change) return;
        later.publish = publication(s);
        later.change = s.published;
    }
}

/// A change of the state as the engine's own _SetLcPhase makes it, its asks of the failure and the
/// task made (a failure's or task double's class may replace what they ask: application code).
struct PreparedChange {
    py::object self, cid, flag, ferr, atask;
    TaskFacts task;
    Later later;
};

/// What the change asks before the state's lock: the failure's clone, the task's members.
std::shared_ptr<PreparedChange> prepare_change(py::handle self, py::handle cid, py::handle flag, py::handle ferr,
                                               py::handle atask) {
    auto c = std::make_shared<PreparedChange>();
    auto own = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    // Owning references, because the change may run after the caller's own handles are gone.
    c->self = own(self), c->cid = own(cid), c->flag = own(flag), c->ferr = own(ferr), c->atask = own(atask);
    static const Kept kIsClone = Kept::interned("isClone"), kClone = Kept::interned("Clone");
    // Only a derived class of the fatal log is asked here. An object of an unrelated class is left
    // alone and refused later by the pre-check.
    if (!ferr.is_none() && py::isinstance(ferr, errjournal::fatal_log_type()) && !own_failure_type(ferr)) {
        // `cloned` means that a clone was called for here; apply reads its negation as "the
        // caller's object is itself a clone".
        c->later.cloned = !truth(ferr.attr(kIsClone.get()));
        if (c->later.cloned) c->later.clone = ferr.attr(kClone.get())();
    }
    c->task = task_facts(atask);
    return c;
}

/// The change itself, under the state's lock; what it leaves for after the locks runs after the
/// locks of the thread's collecting scope (the guard's), at once where none is open.
bool make_change(PreparedChange& c) {
    LcPhase& s = phase(c.self);
    // Asked again, as the state may have been cleaned up between the preparation and this call.
    if (!s.valid) return false;
    Later& later = c.later;
    const bool done = change_under_lock(c.self, s, c.cid, c.flag, c.ferr, c.atask, c.task, later);
    // The lambda owns the state object and a copy of `later`, because it may run when the prepared
    // change no longer exists.
    if (!later.impact_of.is_none() || !later.publish.is_none())
        acoretask::AfterLocks::defer([owner = c.self, later]() mutable { run_later(phase(owner), later); });
    return done;
}

bool set_lc_phase(py::handle self, py::handle cid, py::handle flag, py::handle ferr, py::handle atask) {
    // An invalid state answers before the failure or the task is asked anything.
    if (!phase(self).valid) return false;
    return make_change(*prepare_change(self, cid, flag, ferr, atask));
}

std::function<bool()> LcPhase::PrepareOwnChange(py::handle self, py::handle cid, py::handle flag, py::handle ferr,
                                                py::handle atask) {
    if (!valid) return [] { return false; };
    // Held through a shared pointer: std::function needs a copyable callable, and its copies then
    // share the one prepared change.
    std::shared_ptr<PreparedChange> c = prepare_change(self, cid, flag, ferr, atask);
    return [c] { return make_change(*c); };
}

void bind_phase(py::module_& m) {
    auto cls = basetypes2::object_class<LcPhase, lc::ILcPhase>(m, "_LcPhase");
    def_init(
        cls,
        [](py::handle self, py::object ppass_) {
            lc::phase_type().attr("__init__")(self, ppass_);
            LcPhase& s = phase(self);
            s.l = pylocks::new_rlock(lockorder::Rank::lc_phase);
            s.m = kIdle;
            s.rm = g_mgr_type.get()();
            // Set last, so that an exception in any step above leaves the state invalid and not
            // half built.
            s.valid = true;
        },
        py::arg("ppass_"));
    // `invalid` is the answer for a state that has been cleaned up, `test` the question to the
    // mask of a valid one.
    struct Q {
        const char* name;
        bool invalid;
        bool (*test)(long long);
    };
    // Static, since the properties keep pointers into this table for as long as the class exists.
    // The answers of an invalid state follow no single pattern (isLcStopped is true,
    // isTaskManagerStopped false), so each is written out.
    static const Q queries[] = {
        {"isLcOperable", false, [](long long m) { return (m & kOperableBits) != 0 && !any_failed(m); }},
        {"isLcCoreOperable", false, [](long long m) { return (m & kOperableBits) != 0; }},
        {"isLcStarted", false, [](long long m) { return (m & kLcStarted) != 0; }},
        {"isTaskManagerStarted", false, [](long long m) { return (m & kTMgrStarted) != 0; }},
        {"isCoreMainStarted", false, [](long long m) { return (m & kCoreMainStarted) != 0; }},
        {"isMainXTaskStarted", false, [](long long m) { return (m & kMainXTaskStarted) != 0; }},
        {"isLcStopped", true, [](long long m) { return (m & kLcStopped) != 0; }},
        {"isTaskManagerStopped", false, [](long long m) { return (m & kTMgrStopped) != 0; }},
        {"isCoreMainStopped", true, [](long long m) { return (m & kCoreMainStopped) != 0; }},
        {"isMainXTaskStopped", true, [](long long m) { return (m & kMainXTaskStopped) != 0; }},
        {"isLcFailed", true, [](long long m) { return (m & kLcFailed) != 0; }},
        {"isTaskManagerFailed", false, [](long long m) { return (m & kTMgrFailed) != 0; }},
        {"isFwCompFailed", true, [](long long m) { return (m & kFwCompFailed) != 0; }},
        {"isCoreMainFailed", true, [](long long m) { return (m & kCoreMainFailed) != 0; }},
        {"isUThreadFailed", false, [](long long m) { return (m & kUThreadFailed) != 0; }},
        {"isXTaskFailed", false, [](long long m) { return (m & kXTaskFailed) != 0; }},
        {"isMainXTaskFailed", false, [](long long m) { return (m & kMainXTaskFailed) != 0; }},
        {"isMiscCompFailed", false, [](long long m) { return (m & kMiscCompFailed) != 0; }},
        {"isLcStartedExclusive", false, [](long long m) { return (m & (m - 1)) == 0 && m >= 0 && m <= kAllBits; }},
        {"hasLcAnyFailureState", true, any_failed},
        {"_isLcIdle", false, [](long long m) { return m == kIdle; }},
    };
    for (const Q& q : queries) {
        const Q* qp = &q;
        cls.def_property_readonly(q.name, [qp](const LcPhase& s) { return query(s, qp->invalid, qp->test); });
    }
    const py::object N = py::none();
    cls.def_property_readonly("lcFaultView", [](const LcPhase& s) { return fault_view(s); })
        .def("HasLcCompFRC", &LcPhase::HasLcCompFRC, py::arg("lcCID_"), py::arg("atask_") = N)
        .def("GetLcCompFrcView", &LcPhase::GetLcCompFrcView, py::arg("lcCID_"), py::arg("atask_") = N)
        .def(
            "_SetLcPhase",
            [](py::handle self, py::handle lcCID_, py::handle bStartStopFailFlag_, py::handle frcError_,
               py::handle atask_) { return set_lc_phase(self, lcCID_, bStartStopFailFlag_, frcError_, atask_); },
            py::arg("lcCID_"), py::arg("bStartStopFailFlag_"), py::arg("frcError_") = N, py::arg("atask_") = N)
        .def_static(
            "_RaiseException", [](py::handle xcpMsg_) { raise_exception(xcpMsg_); }, py::arg("xcpMsg_"))
        .def(
            "_ToString", [](const LcPhase& s, py::handle bCompact_) { return to_text(s, truth(bCompact_)); },
            py::arg("bCompact_") = false)
        .def("_CleanUpByOwnerRequest",
             [](LcPhase& s) {
                 // A repeated clean-up does nothing.
                 if (!s.valid) return;
                 // Must come before `valid` and the slots change, as the records are reached
                 // through the slot.
                 if (FrcRecMgr* rm = records(s)) mgr_cleanup(*rm);
                 // Moved into local variables so that the assignments below drop no object. The
                 // old lock and records are released at the end of the scope, when the state
                 // already reads as invalid with None in both slots.
                 py::object l = std::move(s.l), rm = std::move(s.rm);
                 s.l = py::none();
                 s.valid = false;
                 s.rm = py::none();
             })
        .def_property_readonly(mangle("_LcPhase", "__isInvalid").c_str(), [](const LcPhase& s) { return !s.valid; })
        .def_property_readonly(mangle("_LcPhase", "__firstFrcRecord").c_str(),
                               [](const LcPhase& s) { return first_frc_record(s); })
        .def_property_readonly(mangle("_LcPhase", "__l").c_str(), [](const LcPhase& s) { return s.l; })
        .def_property_readonly(mangle("_LcPhase", "__m").c_str(),
                               [](const LcPhase& s) { return s.valid ? flag_obj(s.m) : py::none(); })
        .def_property_readonly(mangle("_LcPhase", "__rm").c_str(), [](const LcPhase& s) { return s.rm; });
    // The five rules, each given a pre-check result (the driver asks them in this order).
    cls.def(
           mangle("_LcPhase", "__CheckRuleViolation__LcAlreadyStopped").c_str(),
           [](const LcPhase& s, const Pcr& r) { return basetypes::exec_cmd(rule_lc_stopped(s, r)); }, py::arg("pcr_"))
        .def(
            mangle("_LcPhase", "__CheckRuleViolation__StartTransition").c_str(),
            [](const LcPhase&, const Pcr& r) { return basetypes::exec_cmd(rule_start(r)); }, py::arg("pcr_"))
        .def(
            mangle("_LcPhase", "__CheckRuleViolation__StopTransition").c_str(),
            [](const LcPhase&, const Pcr& r) { return basetypes::exec_cmd(rule_stop(r)); }, py::arg("pcr_"))
        .def(
            mangle("_LcPhase", "__CheckRuleViolation__UnsupportStartStopTransition").c_str(),
            [](const LcPhase&, const Pcr& r) { return basetypes::exec_cmd(rule_unsupported(r)); }, py::arg("pcr_"))
        .def(
            mangle("_LcPhase", "__CheckRuleViolation__ResetSameTransition").c_str(),
            [](const LcPhase& s, const Pcr& r) {
                // Without valid records there is nothing to compare with, so no violation is
                // reported.
                if (!s.valid) return basetypes::exec_cmd(kContinue);
                const TaskFacts task = task_facts(r.t);
                // This rule reads the record list, so a direct call needs the lock. Inside a
                // change, change_under_lock holds it already and calls rule_reset_same itself.
                StateLock g(s);
                return basetypes::exec_cmd(rule_reset_same(s, r, task));
            },
            py::arg("pcr_"));
    g_phase_type.set(cls);
    // Done after the last definition, when both watched names exist on the class.
    g_members.bind(cls);
}

}  // namespace

RV_MODULE(m) {
    // These imports are made for their effect of loading the modules; their C++ helpers and types
    // are used from the bind functions on.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.lcfaultview");
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.acoretask");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_ xph = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    py::module_ ld = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls");
    py::object bm = bt2.attr("_EBitMask");
    g_is_set.set(bm.attr("IsEnumBitFlagSet"));
    g_add.set(bm.attr("AddEnumBitFlag"));
    g_remove.set(bm.attr("RemoveEnumBitFlag"));
    g_lcfailure.set(xph.attr("_LcFailure"));
    g_failure_members.bind(g_lcfailure.get());
    g_ni_by_frc.set(ld.attr("_EErrorImpact").attr("eNIByFrcLinkage"));
    // The component enum's class is taken from one of its members; convert and pre_check test
    // their ids against it.
    g_comp_cls.set(py::type::of(lc::lc_comp_id(lc::kLcChief)));
    // bind_phase comes last, because its rule methods have the pre-check record in their
    // signatures and its objects need the flags, the request heads and the record list at work.
    bind_flag(m);
    bind_trans_req(m);
    bind_pcr(m);
    bind_record(m);
    bind_mgr(m);
    bind_phase(m);
}

}  // namespace rv::lcphase
