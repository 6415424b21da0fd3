// Lifecycle execution state: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"

#include <atomic>
#include <climits>
#include <mutex>

#include "quarvex/_qvxapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logrdenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/sync.hpp"

namespace rv::lcxphase {
namespace {

constexpr const char* kModule = "lcxphase";
// Both failure flags as one mask, so that one AND tells whether a value holds either of them.
constexpr long long kFailureBits = kLcSetupFailure | kLcRuntimeFailure;
constexpr long long kTransitionalBits = 0xFF;  // ePreConfigPhase .. eMxtPostStartPhase

// Empty until the bind_ functions below fill them while the module is initialised. g_is_set, g_add
// and g_remove hold the bit-mask helpers; the others hold Python types used for isinstance tests
// and to create instances.
Kept g_xphase, g_is_set, g_add, g_remove, g_driver_type, g_history_type, g_setup_failure_type, g_ifimpl_type,
    g_lcfailure_type;

/// The integer of an _ELcXPhase argument; false for any other value.
bool xphase_arg(py::handle o, long long& v) {
    // On false, v stays unassigned, so callers must test the result before they read it.
    if (!py::isinstance(o, g_xphase.get())) return false;
    v = int_value(o);
    return true;
}

// Index of the highest set bit, or -1 for 0: 0x0C shifts to 6, 3, 1, 0 and gives 3. The value must
// not be negative, because an arithmetic right shift would then stop at -1 and the loop would not
// end; both calls below pass non-negative values.
int high_bit(long long v) {
    int b = -1;
    for (; v; v >>= 1) ++b;
    return b;
}

py::object text(tid::Id id) { return coretdbengine::get_text(id); }

/// A fatal report: the task-API fatal entry with the message, then the internal error.
void fatal_report(ec::Code c, py::handle msg) {
    // Tap, error-code log and one-line code log all get the same code object, so the three traces
    // of one failure can be matched.
    py::handle code = coreerrorcodes::code(c);
    vlogfront::tap("XFTL", code, msg);
    vlogfront::log_ec(-logdecls::kFtl, code, msg);
    vlogfront::log_oec(true, code);
}
// Looks the text up first, then takes the same path as a report with a ready message.
void fatal_report(ec::Code c, tid::Id id) { fatal_report(c, text(id)); }

// The lighter report: it passes on the code without a message. It serves misuse that the calling
// function survives, such as a missing driver or a repaired argument, while fatal_report serves
// broken lifecycle rules.
void log_oec(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

// ---------------------------------------------------------------------------------------
// _ELcKpiID

constexpr int kKpiFirst = 2411, kKpiCount = 22;
// Slot i keeps the enum member whose value is kKpiFirst + i, the layout on which kpi_id relies.
Kept g_kpi_ids[kKpiCount];

void bind_kpi_ids(py::module_& m) {
    // The position in this table fixes the value: eLcConfigStart stands at index 3 and so becomes
    // 2414. A name inserted in the middle would renumber the ones after it, and kKpiCount has to
    // grow with the table.
    static const char* const names[kKpiCount] = {"eFwStartRequest",
                                                 "eTextDBFirstFetch",
                                                 "eTextDBCreate",
                                                 "eLcConfigStart",
                                                 "eLcLogFrontOperationalStart",
                                                 "eLcLogFrontOperationalEnd",
                                                 "eLcConfigEnd",
                                                 "eLcBoostStart",
                                                 "eLcBoostEnd",
                                                 "eLcCustomSetupStart",
                                                 "eLcCustomSetupEnd",
                                                 "eMxtStartStart",
                                                 "eMxtStartEnd",
                                                 "eMxtStopped",
                                                 "eLcShutdownStart",
                                                 "eLcShutdownEnd",
                                                 "eLogfrontCreate",
                                                 "eLogfrontDestroy",
                                                 "eTerminalModeStart",
                                                 "eTerminalModeEnd",
                                                 "eAutoStopEnabledStart",
                                                 "eAutoStopEnabledEnd"};
    ClassBuilder b(m, "_ELcKpiID", basetypes::fw_enum());
    for (int i = 0; i < kKpiCount; ++i) b.member(names[i], kKpiFirst + i);
    py::object cls = b.unique().finish();
    // Calling an enum class with a value looks up the existing member, so the slots keep the
    // members themselves and kpi_id needs no Python call.
    for (int i = 0; i < kKpiCount; ++i) g_kpi_ids[i].set(cls(kKpiFirst + i));
}

// ---------------------------------------------------------------------------------------
// _ELcXPhase

void bind_xphase(py::module_& m, py::handle bitmask) {
    // The helpers are fetched once here; the three static mask operations at the end of this
    // function call them.
    g_is_set.set(bitmask.attr("IsEnumBitFlagSet"));
    g_add.set(bitmask.attr("AddEnumBitFlag"));
    g_remove.set(bitmask.attr("RemoveEnumBitFlag"));
    // Pairs a Python name with a flag; used for the enum members and again for the table of Is...
    // tests.
    struct M {
        const char* name;
        long long value;
    };
    static const M members[] = {{"eIdle", kIdle},
                                {"ePreConfigPhase", kPreConfigPhase},
                                {"eConfigPhase", kConfigPhase},
                                {"eSemiBoostPhase", kSemiBoostPhase},
                                {"eFullBoostPhase", kFullBoostPhase},
                                {"eCustomSetupPhase", kCustomSetupPhase},
                                {"eRuntimePhase", kRuntimePhase},
                                {"eMxtAutoStartPhase", kMxtAutoStartPhase},
                                {"eMxtPostStartPhase", kMxtPostStartPhase},
                                {"eJoinPhase", kJoinPhase},
                                {"eStopPhase", kStopPhase},
                                {"eShutdownPhase", kShutdownPhase},
                                {"eSetupPassed", kSetupPassed},
                                {"eMxtStartPassed", kMxtStartPassed},
                                {"eShutdownPassed", kShutdownPassed},
                                {"eStopPassed", kStopPassed},
                                {"eJoinPassed", kJoinPassed},
                                {"eLcSetupFailure", kLcSetupFailure},
                                {"eLcRuntimeFailure", kLcRuntimeFailure}};
    ClassBuilder b(m, "_ELcXPhase", basetypes::fw_int_flag());
    for (const M& e : members) b.member(e.name, e.value);
    // Builds a getter for one flag. The flag is captured by value because the getter lives on in
    // the Python class after this function has returned. The test is inclusive: further flags in
    // the mask do not matter.
    auto bit = [](long long mbr) { return [mbr](py::handle self) { return (int_value(self) & mbr) != 0; }; };
    b.def_property_readonly("isFailureFree", [](py::handle self) { return (int_value(self) & kFailureBits) == 0; })
        .def_property_readonly("isFailureState",
                               [](py::handle self) {
                                   // Compares the whole value, unlike hasLcSetupFailure and
                                   // hasLcRuntimeFailure. A mask that joins a failure flag with a
                                   // phase has a failure but is not itself a failure state.
                                   long long v = int_value(self);
                                   return v == kLcSetupFailure || v == kLcRuntimeFailure;
                               })
        .def_property_readonly("isTransitionalMxtStartPhase",
                               [](py::handle self) {
                                   // An exact comparison too: a mask that holds one of these
                                   // phases together with another flag gives false.
                                   long long v = int_value(self);
                                   return v == kMxtAutoStartPhase || v == kMxtPostStartPhase;
                               })
        .def_property_readonly("hasPassedSetupPhase", bit(kSetupPassed))
        .def_property_readonly("hasPassedMxtStartPhase", bit(kMxtStartPassed))
        .def_property_readonly("hasPassedShutdownPhase", bit(kShutdownPassed))
        .def_property_readonly("hasPassedStopPhase", bit(kStopPassed))
        .def_property_readonly("hasPassedJoinPhase", bit(kJoinPassed))
        .def_property_readonly("hasLcSetupFailure", bit(kLcSetupFailure))
        .def_property_readonly("hasLcRuntimeFailure", bit(kLcRuntimeFailure));
    // Idle is compared as a whole value in either mode, so bExclusively_ is accepted for the same
    // call form as the other tests but is not read.
    b.def(
        "IsIdle", [](py::handle self, py::handle) { return int_value(self) == kIdle; },
        py::arg("bExclusively_") = false);
    static const M tests[] = {{"IsMxtAutoStartPhase", kMxtAutoStartPhase},
                              {"IsRuntimePhase", kRuntimePhase},
                              {"IsMxtPostStartPhase", kMxtPostStartPhase},
                              {"IsSetupPassed", kSetupPassed},
                              {"IsMxtStartPassed", kMxtStartPassed},
                              {"IsShutdownPassed", kShutdownPassed},
                              {"IsStopPassed", kStopPassed},
                              {"IsJoinPassed", kJoinPassed},
                              {"IsLcSetupFailure", kLcSetupFailure},
                              {"IsLcRuntimeFailure", kLcRuntimeFailure}};
    for (const M& t : tests) {
        // Copied out of the table entry so that each lambda carries its own flag.
        long long mbr = t.value;
        b.def(
            t.name,
            [mbr](py::handle self, py::handle bExclusively_) {
                long long v = int_value(self);
                // With a mask of eRuntimePhase | eSetupPassed, IsRuntimePhase() gives true and
                // IsRuntimePhase(True) gives false, because the exclusive form wants the flag to
                // be the entire value.
                return truth(bExclusively_) ? v == mbr : (v & mbr) != 0;
            },
            py::arg("bExclusively_") = false);
    }
    // These three work on the masks passed in and hand back what the helper returns; they do not
    // touch a history object.
    b.def_static(
         "IsLcExecutionStateSet", [](py::object m_, py::object f_) { return g_is_set.get()(m_, f_); },
         py::arg("eLcESMask_"), py::arg("eLcESFlag_"))
        .def_static(
            "AddLcExecutionState", [](py::object m_, py::object f_) { return g_add.get()(m_, f_); },
            py::arg("eLcESMask_"), py::arg("eLcESFlag_"))
        .def_static(
            "RemoveLcExecutionState", [](py::object m_, py::object f_) { return g_remove.get()(m_, f_); },
            py::arg("eLcESMask_"), py::arg("eLcESFlag_"));
    // From here on xphase_arg and xphase() have a type to work with; both depend on this slot.
    g_xphase.set(b.unique().finish());
}

// ---------------------------------------------------------------------------------------
// _LcXPhaseDriver

void bind_xphase_driver(py::module_& m, py::handle prot) {
    auto cls = basetypes2::object_class<LcXPhaseDriver, basetypes2::ProtAbsSlotsObject>(m, "_LcXPhaseDriver");
    // The lambda keeps its own reference to the base class's __init__, which receives ppass_
    // unchanged. An exception raised there reaches the Python caller.
    py::object init = prot.attr("__init__");
    def_init(
        cls, [init](py::handle self, py::object ppass_) { init(self, ppass_); }, py::arg("ppass_"));
    // change_state tests its driver argument against this type with isinstance, so an instance of
    // a subclass is accepted as well.
    g_driver_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _LcXPhaseHistory

/// The history's state: valid while `valid` (cleared by the owner's clean-up, under `l`).
/// `failed` repeats whether a valid history holds a failure state; it is stored with every change
/// of `valid` or `mask` (under `l`), so that the error-free query reads one flag without the lock.
struct History : basetypes2::ProtAbsSlotsObject {
    // Guards valid and mask. It is recursive, so a thread that already holds it may enter another
    // locked function of the same history.
    RankedMutex<std::recursive_mutex> l{lockorder::Rank::lc_history};
    // False until the Python constructor has run to its end, so a half-built history answers like
    // a cleaned-up one.
    bool valid = false;
    long long mask = kIdle;
    std::atomic<bool> failed{false};
    /// Stores `failed` after a change of `valid` or `mask` (`l` held).
    void changed() {
        assert_held(l);
        // An invalid history stores false whatever its mask was, which agrees with
        // is_failure_free. The release store pairs with the acquire load in error_free. A change
        // of valid or mask that skips this call would leave the lock-free query with an old
        // answer.
        failed.store(valid && (mask & kFailureBits) != 0, std::memory_order_release);
    }
};

// The cast throws for an object of another type, so callers holding an unchecked argument ask
// is_history first.
History& history(py::handle o) { return o.cast<History&>(); }
// The first test covers the time before bind_history has stored the type: the answer is then false
// and the empty slot is not used.
bool is_history(py::handle o) { return g_history_type && py::isinstance(o, g_history_type.get()); }

/// The mask of a valid history (read under its lock); false for an invalid one.
bool read_mask(History& h, long long& mask) {
    // Validity and mask are read under one lock, so the caller gets a mask from a moment at which
    // the history was valid. On false, mask stays unassigned.
    LockGuard<RankedMutex<std::recursive_mutex>> g(h.l);
    if (!h.valid) return false;
    mask = h.mask;
    return true;
}

bool has_bit(History& h, long long bit) {
    long long mask;
    // An invalid history has no flags: the answer is false, not an error.
    return read_mask(h, mask) && (mask & bit) != 0;
}

bool is_failure_free(History& h) {
    long long mask;
    // An invalid history counts as free of failures, the opposite default to has_bit. Thus after a
    // clean-up both the failure queries and this one report no failure.
    return !read_mask(h, mask) || (mask & kFailureBits) == 0;
}

/// Adds (`add`) or removes a state; a state that is no failure state needs a driver.
void change_state(History& h, py::handle state, py::handle driver, bool add) {
    long long v;
    {
        // This early check makes a call on an invalid history a silent no-op, before its arguments
        // are examined or reported. The lock is then released, because the isinstance tests and
        // the logging below can run Python code.
        LockGuard<RankedMutex<std::recursive_mutex>> g(h.l);
        if (!h.valid) return;
    }
    // A value that is not an _ELcXPhase member is ignored without a log entry, whereas a missing
    // driver is logged.
    if (!xphase_arg(state, v)) return;
    // The two failure states are compared as whole values. A mask that combines one of them with a
    // phase still needs a driver.
    if (v != kLcSetupFailure && v != kLcRuntimeFailure && !py::isinstance(driver, g_driver_type.get())) {
        log_oec(add ? ec::VFE_00325 : ec::VFE_00326);
        return;
    }
    // Validity is tested a second time, as the owner may have cleaned the history up while the
    // lock was free.
    LockGuard<RankedMutex<std::recursive_mutex>> g(h.l);
    if (!h.valid) return;
    if (add) {
        if ((h.mask & v) == 0) h.mask |= v;
    } else if ((h.mask & v) != 0) {
        h.mask &= ~v;
    }
    // Called even when the mask already had the wanted content; recomputing the copy is cheap and
    // gives the same result.
    h.changed();
}

/// The failure flags that the failure record adds need no driver.
void add_failure_state(History& h, long long v) {
    // Called by the record functions with the class lock held, which fits the order of locks:
    // class lock outside, history lock inside. An invalid history keeps its mask.
    LockGuard<RankedMutex<std::recursive_mutex>> g(h.l);
    if (h.valid) h.mask |= v;
    h.changed();
}

// Tells whether the execution has moved beyond a given phase. Some phases have a flag of their own
// that answers directly; for the remaining ones the position of the highest phase bit in the mask
// decides. A wrong type or an invalid history gives false without a log entry.
bool passed_transitional(History& h, py::handle state) {
    long long v;
    if (!xphase_arg(state, v)) return false;
    LockGuard<RankedMutex<std::recursive_mutex>> g(h.l);
    if (!h.valid) return false;
    // The comparison relies on the numeric order of the flags. Both ends are excluded, so asking
    // for ePreConfigPhase, eJoinPhase or a later flag is logged and gives false.
    if (!(v > kPreConfigPhase && v < kJoinPhase)) {
        log_oec(ec::VFE_00327);
        return false;
    }
    // For the runtime phase it is enough to have reached it: its bit alone decides, even while
    // that phase is still going on.
    if (v == kRuntimePhase) return (h.mask & kRuntimePhase) != 0;
    // The two start phases have no answer of their own; both count as passed once the start as a
    // whole is marked as passed.
    if (v == kMxtAutoStartPhase || v == kMxtPostStartPhase) return (h.mask & kMxtStartPassed) != 0;
    // A finished setup covers the remaining phases, whichever phase bits are still in the mask.
    if (h.mask & kSetupPassed) return true;
    long long phases = h.mask & kTransitionalBits;
    if (!phases) return false;
    // Strictly greater, since the phase now running is not yet passed. If the highest phase bit is
    // 3, a query for bit 1 gives 3 > 1, true; if it is 1, the same query gives 1 > 1, false.
    return high_bit(phases) > high_bit(v);
}

// The other overload takes enum members only, so the flag is turned into one. This happens before
// that overload takes the history's lock.
bool passed_transitional(History& h, long long v) { return passed_transitional(h, xphase(v)); }

void bind_history(py::module_& m, py::handle prot) {
    auto cls = basetypes2::object_class<History, basetypes2::ProtAbsSlotsObject>(m, "_LcXPhaseHistory");
    py::object init = prot.attr("__init__");
    def_init(
        cls,
        [init](py::handle self, py::object ppass_) {
            // The base constructor runs first and outside the lock. If it raises, the lines below
            // are not reached and a new history stays invalid.
            init(self, ppass_);
            History& h = history(self);
            LockGuard<RankedMutex<std::recursive_mutex>> g(h.l);
            // A new history begins in the pre-config phase, not idle. Mask and validity change
            // under one lock, so another thread sees both or neither.
            h.mask = kPreConfigPhase;
            h.valid = true;
            h.changed();
        },
        py::arg("ppass_"));
    cls.def_property_readonly("isValid",
                              [](History& h) {
                                  // The mask itself is not needed; read_mask is called for its
                                  // answer on validity.
                                  long long mask;
                                  return read_mask(h, mask);
                              })
        .def_property_readonly(mangle("_LcXPhaseHistory", "__isInvalid").c_str(),
                               [](History& h) {
                                   long long mask;
                                   return !read_mask(h, mask);
                               })
        .def_property_readonly("isFailureFree", &is_failure_free)
        .def_property_readonly("hasReachedRuntimePhase", [](History& h) { return has_bit(h, kRuntimePhase); })
        .def_property_readonly("hasPassedConfigPhase", [](History& h) { return passed_transitional(h, kConfigPhase); })
        .def_property_readonly("hasPassedBoostPhase",
                               [](History& h) { return passed_transitional(h, kFullBoostPhase); })
        .def_property_readonly("hasPassedCustomSetupPhase",
                               [](History& h) { return passed_transitional(h, kCustomSetupPhase); })
        .def_property_readonly("hasPassedSetupPhase", [](History& h) { return has_bit(h, kSetupPassed); })
        .def_property_readonly("hasPassedMxtStartPhase", [](History& h) { return has_bit(h, kMxtStartPassed); })
        .def_property_readonly("hasPassedTeardownPhase",
                               [](History& h) {
                                   long long mask;
                                   if (!read_mask(h, mask)) return false;
                                   // Teardown needs setup, stop, shutdown and join together. The
                                   // comparison with the whole set matters: with three of the four
                                   // flags present, mask & all is non-zero but differs from all,
                                   // and the result is false.
                                   const long long all = kSetupPassed | kStopPassed | kShutdownPassed | kJoinPassed;
                                   return (mask & all) == all;
                               })
        .def_property_readonly("hasLcSetupFailure", [](History& h) { return has_bit(h, kLcSetupFailure); })
        .def_property_readonly("hasLcRuntimeFailure", [](History& h) { return has_bit(h, kLcRuntimeFailure); })
        .def(
            "IsLcExecutionStateSet",
            [](History& h, py::handle eExecState_) {
                long long v, mask;
                // The argument is checked before the lock is taken. For a value that combines
                // several flags, one shared bit is enough for true.
                if (!xphase_arg(eExecState_, v) || !read_mask(h, mask)) return false;
                return (mask & v) != 0;
            },
            py::arg("eExecState_"))
        .def(
            "_AddExecutionState",
            [](History& h, py::handle eExecState_, py::handle lcExecStateDriver_) {
                // The driver defaults to None, which is sufficient for the two failure states; for
                // other states change_state logs the call and leaves the mask alone.
                change_state(h, eExecState_, lcExecStateDriver_, true);
            },
            py::arg("eExecState_"), py::arg("lcExecStateDriver_") = py::none())
        .def(
            "_RemoveExecutionState",
            [](History& h, py::handle eExecState_, py::handle lcExecStateDriver_) {
                change_state(h, eExecState_, lcExecStateDriver_, false);
            },
            py::arg("eExecState_"), py::arg("lcExecStateDriver_") = py::none())
        .def(
            "_HasPassedTransitionalExecutionState",
            [](History& h, py::handle eExecState_) { return passed_transitional(h, eExecState_); },
            py::arg("eExecState_"))
        .def("_ToString", [](py::handle) { return basetypes::common_defines().attr("_STR_EMPTY"); })
        .def("_CleanUpByOwnerRequest", [](History& h) {
            // After this the flag queries give false and isFailureFree gives true. If this history
            // is the one registered with _LcFailure, the process-wide error-free query also turns
            // to true, through changed().
            LockGuard<RankedMutex<std::recursive_mutex>> g(h.l);
            h.valid = false;
            h.mask = kIdle;
            h.changed();
        });
    cls.attr(mangle("_LcXPhaseHistory", "__SSATSM").c_str()) = py::int_(kTransitionalBits);
    g_history_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _LcSetupFailure and _LcFailureIFImpl

/// _LcSetupFailure: valid while `c` is set.
struct SetupFailure {
    // Code and message are set together and cleared together. There is no lock in this type; when
    // the object belongs to a failure record, a forced update swaps both under the record's lock.
    py::object c = py::none(), m = py::none();
};

SetupFailure& setup_failure(py::handle o) { return o.cast<SetupFailure&>(); }

/// _LcSetupFailure._Update: the normalised code and message (reports the repairs).
void normalise(py::handle err_code, py::handle err_msg, py::object& code, py::object& msg) {
    code = py::reinterpret_borrow<py::object>(err_code);
    // An error code enum member is replaced by its plain integer, so that the range test below
    // handles both forms alike.
    if (coreerrorcodes::is_code(code)) code = code.attr("toSInt");
    bool valid = false;
    // bool is a subclass of int in Python, so True and False have to be excluded by name.
    if (PyLong_Check(code.ptr()) && !PyBool_Check(code.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
        // -1 is both a legal code and the error marker of this call, so the pending Python error
        // has to be asked for. An integer outside 64 bits raises nothing; it sets overflow and is
        // refused by the test below.
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Below the invalid code 0, and not the anonymous code (the smallest signed 64-bit value).
        valid = overflow < 0 ? false : (overflow == 0 && v < 0 && v != LLONG_MIN);
    }
    // -7 passes, while 0, 7, True, a string or an integer beyond 64 bits is replaced. The bad code
    // is logged and does not raise, so a failure reported with a wrong code is still recorded.
    if (!valid) {
        log_oec(ec::FE_LCSF_999);
        code = py::reinterpret_borrow<py::object>(coreerrorcodes::code(ec::FE_LCSF_999));
    }
    py::object dash = basetypes::common_defines().attr("_CHAR_SIGN_DASH");
    // A missing message is a normal case and becomes a dash without a report; a blank string also
    // becomes a dash but is logged as misuse.
    if (err_msg.is_none()) {
        msg = dash;
    } else if (PyUnicode_Check(err_msg.ptr())) {
        // strip() serves the test alone. A message with text in it is stored as given, surrounding
        // blanks included.
        if (truth(err_msg.attr("strip")())) {
            msg = py::reinterpret_borrow<py::object>(err_msg);
        } else {
            msg = dash;
            log_oec(ec::VFE_00329);
        }
    } else {
        log_oec(ec::VFE_00328);
        // Other objects are kept as their str() text, after the misuse has been logged.
        msg = py::str(err_msg);
    }
}

void update(SetupFailure& sf, py::handle err_code, py::handle err_msg) {
    py::object c, msg;
    // Works on local objects first: if normalise raises, for instance from the message's str(),
    // the stored pair is unchanged.
    normalise(err_code, err_msg, c, msg);
    sf.c = c;
    sf.m = msg;
}

py::object setup_failure_text(py::handle self) {
    SetupFailure& sf = setup_failure(self);
    // None marks a cleared failure, which callers turn into an empty text of their own.
    if (sf.c.is_none()) return py::none();
    py::object name = py::type::handle_of(self).attr("__name__");
    // Drops the first character of the class name, so _LcSetupFailure appears as LcSetupFailure.
    // Taking the name from the instance's type lets a subclass show its own name.
    name = name[py::slice(1, std::nullopt, std::nullopt)];
    py::str head = text(tid::eMisc_Shared_FmtStr_003).attr("format")(name, py::str(sf.c));
    py::str tail = text(tid::eMisc_Shared_FmtStr_016).attr("format")(sf.m);
    return head + tail;
}

void bind_setup_failure(py::module_& m) {
    py::class_<SetupFailure> cls(m, "_LcSetupFailure", neutral_state<SetupFailure>());
    def_init(
        cls,
        [](SetupFailure& sf, py::handle errCode_, py::handle errMsg_) {
            // Cleared before the update so that a second __init__ call that raises leaves an
            // invalid object and not the previous failure.
            sf.c = py::none();
            sf.m = py::none();
            update(sf, errCode_, errMsg_);
        },
        py::arg("errCode_"), py::arg("errMsg_") = py::none());
    cls.def_property_readonly("isValid", [](SetupFailure& sf) { return !sf.c.is_none(); })
        .def_property_readonly("errorCode", [](SetupFailure& sf) { return sf.c; })
        .def_property_readonly("errorMessage", [](SetupFailure& sf) { return sf.m; })
        .def("ToString", &setup_failure_text)
        .def("__str__",
             [](py::handle self) -> py::str {
                 py::object s = setup_failure_text(self);
                 // Python requires __str__ to return a string, so the None of a cleared failure
                 // cannot be passed on as it is.
                 return s.is_none() ? py::str(basetypes::common_defines().attr("_STR_EMPTY")) : py::str(s);
             })
        .def(
            "_Update", [](SetupFailure& sf, py::handle errCode_, py::handle errMsg_) { update(sf, errCode_, errMsg_); },
            py::arg("errCode_"), py::arg("errMsg_") = py::none())
        .def("_ClearLcFailure", [](SetupFailure& sf) {
            sf.c = py::none();
            sf.m = py::none();
        });
    g_setup_failure_type.set(cls);
}

/// _LcFailureIFImpl: a snapshot of a lifecycle failure for the application.
struct LcFailureIFImpl : quarvex::ILcFailure {
    // Holds the text for __str__, the code and the message as they were handed over. Clearing the
    // record later does not change an instance that the application already has.
    py::object f = py::none(), c = py::none(), m = py::none();
};

void bind_ifimpl(py::module_& m) {
    py::class_<LcFailureIFImpl, quarvex::ILcFailure> cls(m, "_LcFailureIFImpl", neutral_state<LcFailureIFImpl>());
    // GetLcFailure answers one to application code: every member counts the calling thread as
    // running engine code.
    public_members(cls)
        .def_init(
            [](LcFailureIFImpl& r, py::object lcf_, py::object msg_, py::object ec_) {
                // The arguments come in the order text, message, code, and get_lc_failure passes
                // them by position; a change of order here has to be made there too.
                r.f = lcf_;
                r.c = ec_;
                r.m = msg_;
            },
            py::arg("lcf_"), py::arg("msg_"), py::arg("ec_"))
        .def_property_readonly("errorMessage", [](LcFailureIFImpl& r) { return r.m; })
        .def_property_readonly("errorCode", [](LcFailureIFImpl& r) { return r.c; })
        .def("__str__", [](LcFailureIFImpl& r) { return py::str(r.f); });
    g_ifimpl_type.set(cls);
}

// ---------------------------------------------------------------------------------------
// _LcFailure

/// One lifecycle failure record: a setup failure (`sf`) or a runtime failure (`nrf` > 0).
/// Valid while `valid`; cleared records stay invalid.
struct LcFailure {
    // Guards the fields below while they are read or replaced. Where both are needed, the class
    // lock is taken first.
    RankedMutex<std::recursive_mutex> l{lockorder::Rank::lc_failure};
    bool valid = false;
    // A valid record has exactly one of the two forms: sf set with nrf 0, or sf None with nrf
    // above 0. is_setup and is_runtime tell them apart on this basis.
    py::object sf = py::none();
    long long nrf = 0;
};

LcFailure& lc_failure(py::handle o) { return o.cast<LcFailure&>(); }

/// The class-level state. `m` guards the look-up, construction, registration, count update
/// and clearing of the record (never held while reporting); the history's lock and the
/// records' locks are taken inside it, nothing else.
///
/// The error-free query reads two atomics that repeat `hist` and `rec`, stored with them under
/// `m`: the history's part (kept alive by `hist`; read with the GIL held, which every change of
/// `hist` holds too) and whether a record is registered.
struct ClassState {
    RankedMutex<std::recursive_mutex> m{lockorder::Rank::lc_failures};
    // At most one record is registered in rec. frc is the object last given to _SetCurrentLcPhase,
    // from which get_lc_failure reads the message and code of a runtime failure; phase is the
    // phase object given in the same call.
    py::object rec, frc, phase, hist;
    // printed stops a second result print until it is forced or re-armed; silent suppresses the
    // print of a success but not that of a failure.
    bool printed = false, silent = false;
    std::atomic<History*> hist_part{nullptr};
    std::atomic<bool> has_rec{false};
    /// Registers `r` (None: none), `m` held.
    void set_rec(py::object r) {
        // After initialisation, changes of rec have to come through here, or has_rec would no
        // longer match it and error_free would answer wrongly when no history is set.
        assert_held(m);
        rec = std::move(r);
        has_rec.store(!rec.is_none(), std::memory_order_release);
    }
};
// Null until bind_lc_failure creates it. The public functions at the end of the file call loaded()
// on g_lcfailure_type first, and that slot is filled after this pointer.
ClassState* g_cls = nullptr;
ClassState& cls_state() { return *g_cls; }

using ClassLock = LockGuard<RankedMutex<std::recursive_mutex>>;

bool is_setup(py::handle r) {
    if (r.is_none()) return false;
    LcFailure& f = lc_failure(r);
    LockGuard<RankedMutex<std::recursive_mutex>> g(f.l);
    // A cleared record gives false here and in is_runtime, so a false answer does not mean that
    // the failure is of the other kind.
    return f.valid && !f.sf.is_none();
}

bool is_runtime(py::handle r) {
    if (r.is_none()) return false;
    LcFailure& f = lc_failure(r);
    LockGuard<RankedMutex<std::recursive_mutex>> g(f.l);
    return f.valid && f.nrf > 0;
}

/// __ClearLcFailure (with the class lock held).
void clear_record(py::handle r) {
    assert_held(cls_state().m);
    LcFailure& f = lc_failure(r);
    // Clearing twice is harmless: the second call finds the record invalid and stops.
    if (!f.valid) return;
    if (!f.sf.is_none()) {
        // The setup failure object is emptied as well, so Python code that still holds it sees
        // isValid turn false together with the record.
        SetupFailure& sf = setup_failure(f.sf);
        sf.c = py::none();
        sf.m = py::none();
    }
    // This function does not take the record out of the class state; a caller that wants a new
    // failure to be accepted must follow up with set_rec(None).
    f.sf = py::none();
    f.valid = false;
    f.nrf = 0;
}

/// A report that construction owes once the class lock is released.
struct Pending {
    ec::Code code{};
    bool set = false;
    tid::Id id{};
    py::object arg;  // the format argument (or empty: a fixed text)
    void report() const {
        // Unset means that construction succeeded, so callers can call report() without a test of
        // their own.
        if (!set) return;
        // Tests for an empty object, not for Python's None: None is a possible argument and is
        // formatted into the text.
        if (!arg) return fatal_report(code, id);
        fatal_report(code, text(id).attr("format")(arg));
    }
};

/// Construction of a record (class lock held): the record is registered when it is built.
Pending construct(py::handle self, py::handle lc_failure_arg, bool ignore_hist) {
    assert_held(cls_state().m);
    ClassState& s = cls_state();
    LcFailure& f = lc_failure(self);
    // Refusals are returned, not reported here, because reporting under the class lock would break
    // the rule stated for that lock. The caller releases it and then calls report().
    Pending p;
    // Starts from the invalid state, so a refused record stays invalid although its Python object
    // exists.
    f.valid = false;
    f.sf = py::none();
    f.nrf = 0;
    // One failure at a time: while a record is registered, a second one is refused, whatever its
    // kind.
    if (!s.rec.is_none()) {
        p = Pending{ec::VFE_00332, true, tid::eLogMsg_LcXPhaseHistory_TID_001, {}};
        return p;
    }
    // A record normally needs a history to go with it; ignore_hist lifts this for failures that
    // occur before a history has been set.
    if (s.hist.is_none() && !ignore_hist) {
        p = Pending{ec::VFE_00333, true, tid::eLogMsg_LcXPhaseHistory_TID_002, {}};
        return p;
    }
    if (py::isinstance(lc_failure_arg, g_setup_failure_type.get())) {
        // A setup failure that has been cleared carries no code and cannot found a record.
        if (setup_failure(lc_failure_arg).c.is_none()) {
            p = Pending{ec::VFE_00334, true, tid::eLogMsg_LcXPhaseHistory_TID_003,
                        py::type::handle_of(lc_failure_arg).attr("__name__")};
            return p;
        }
        f.sf = py::reinterpret_borrow<py::object>(lc_failure_arg);
    } else if (PyLong_Check(lc_failure_arg.ptr()) && !PyBool_Check(lc_failure_arg.ptr()) &&
               compare(lc_failure_arg, py::int_(0), Py_GT)) {
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(lc_failure_arg.ptr(), &overflow);
        // The comparison above has shown the number to be positive, so an overflow can only be
        // upwards and is cut to the largest value. A count of 3 is stored as 3; 0, -1 and True end
        // in the refusal below.
        f.nrf = overflow ? LLONG_MAX : n;
    } else {
        p = Pending{ec::VFE_00335, true, tid::eLogMsg_LcXPhaseHistory_TID_004,
                    py::reinterpret_borrow<py::object>(lc_failure_arg)};
        return p;
    }
    {
        LockGuard<RankedMutex<std::recursive_mutex>> g(f.l);
        // Set last, after sf or nrf has its value, so a reader that finds the record valid also
        // finds its content.
        f.valid = true;
    }
    // Only a fully built record is registered; the refusals above return before this line.
    s.set_rec(py::reinterpret_borrow<py::object>(self));
    return p;
}

py::object new_record() {
    // An instance whose C++ part is in its neutral state; construction fills it.
    return g_lcfailure_type.get().attr("__new__")(g_lcfailure_type.get());
}

py::object get_hist() {
    ClassLock g(cls_state().m);
    // The copy is made while the lock is held and carries its own reference, so the object stays
    // alive for the caller even if the class state changes at once.
    return cls_state().hist;
}

py::object get_rec() {
    ClassLock g(cls_state().m);
    return cls_state().rec;
}

/// Free of lifecycle failures: the history's answer while one is set, else whether no record is
/// registered. Read from the atomics that repeat them (GIL held), no lock taken.
bool error_free() {
    rv::assert_gil_held();
    const ClassState& s = cls_state();
    // A registered history has precedence: its answer stands even if a record exists. The record
    // flag counts only when no history has been set.
    if (const History* h = s.hist_part.load(std::memory_order_acquire))
        return !h->failed.load(std::memory_order_acquire);
    return !s.has_rec.load(std::memory_order_acquire);
}

py::object resolve_msg(py::handle err_msg) {
    // None gets the default text and a text id is looked up. Anything else goes through as it is,
    // to be checked later by normalise.
    if (err_msg.is_none()) return text(tid::eLogMsg_LcFailure_TID_001);
    if (py::isinstance(err_msg, coretextid::type())) return coretdbengine::get_text(err_msg);
    return py::reinterpret_borrow<py::object>(err_msg);
}

/// CheckSetLcSetupFailure when a record exists already.
void setup_failure_on_record(py::handle r, py::handle err_code, py::handle err_msg, py::handle msg, bool force) {
    // The record found is a runtime failure or has been cleared, so it cannot take a setup
    // failure. The new failure is reported with its text, and the record is left as it is.
    if (!is_setup(r)) {
        py::object failure = err_code.is_none()
                                 ? py::object(py::str(msg))
                                 : text(tid::eMisc_Shared_FmtStr_009).attr("format")(py::str(err_code), msg);
        fatal_report(ec::VFE_00337, text(tid::eLogMsg_LcFailure_TID_003).attr("format")(failure));
        return;
    }
    // Without force the first setup failure stands, and the later one is dropped without a report.
    if (!force) return;
    LcFailure& f = lc_failure(r);
    if (!f.valid) return;
    // Normalised (and reported) before the record's lock is taken, then swapped in.
    py::object c, m;
    normalise(err_code, err_msg, c, m);
    LockGuard<RankedMutex<std::recursive_mutex>> g(f.l);
    // Tested again because the record may have been cleared while normalise ran without the lock.
    if (!f.valid || f.sf.is_none()) {
        fatal_report(ec::VFE_00343, tid::eLogMsg_LcFailure_TID_011);
        return;
    }
    // The existing object is changed in place, so its holders see the new code and message.
    SetupFailure& sf = setup_failure(f.sf);
    sf.c = c;
    sf.m = m;
}

void check_set_setup_failure_impl(py::handle err_code, py::handle err_msg, bool force) {
    py::object msg = resolve_msg(err_msg);
    py::object r = get_rec();
    if (!r.is_none()) return setup_failure_on_record(r, err_code, err_msg, msg, force);
    py::object h = get_hist();
    // A setup failure after a completed setup is out of order and is reported as fatal, but the
    // function goes on and records it. With force the report is omitted.
    if (!h.is_none() && has_bit(history(h), kSetupPassed) && !force)
        fatal_report(ec::VFE_00338, tid::eLogMsg_LcFailure_TID_006);
    // Both objects are made before the class lock is taken, since their creation runs Python code
    // and the check of the code may log.
    py::object sf = g_setup_failure_type.get()(err_code, msg);
    py::object rec = new_record();
    Pending p;
    {
        ClassState& s = cls_state();
        ClassLock g(s.m);
        r = s.rec;
        if (r.is_none()) {
            // The first failure wins: a record registered meanwhile by another thread is
            // treated as found (setup_failure_on_record, below), not built a second time.
            if (!s.hist.is_none()) add_failure_state(history(s.hist), kLcSetupFailure);
            // The last argument waives the need for a history exactly when there is none, so
            // construct cannot refuse this record for that reason.
            p = construct(rec, sf, s.hist.is_none());
            // Read back from the class state, not assumed: the check at the end thereby sees what
            // was really registered.
            r = s.rec;
        } else {
            // An empty rec is the sign, after the lock is released, that another thread's record
            // was found.
            rec = py::object();
        }
    }
    if (!rec) return setup_failure_on_record(r, err_code, err_msg, msg, force);
    p.report();
    // Checks the outcome: a setup failure record must be registered now. If construct refused,
    // this report follows the one that construct left pending.
    if (r.is_none() || !is_setup(r)) fatal_report(ec::VFE_00339, tid::eLogMsg_LcFailure_TID_005);
}

// Stores the current phase and failure view and brings the runtime failure record into line with
// the count. With no record, a count of 2 creates one; a later call with 5 changes it to 5; a call
// with 0 clears and unregisters it.
void set_current_lc_phase(py::handle phase, py::handle frc, py::handle num) {
    ClassState& s = cls_state();
    bool r977 = false, r978 = false;
    Pending p;
    bool is_int = PyLong_Check(num.ptr()) && !PyBool_Check(num.ptr());
    long long n = 0;
    if (is_int) {
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
        // Too large or too small a number is cut to the end of the range; the sign, which decides
        // between update and clearing, is kept.
        if (overflow) n = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    }
    // Made before the class lock is taken, and only when a failure view is given; it stays unused
    // if a record exists already.
    py::object rec = frc.is_none() ? py::object() : new_record();
    {
        ClassLock g(s.m);
        s.frc = py::reinterpret_borrow<py::object>(frc);
        s.phase = py::reinterpret_borrow<py::object>(phase);
        // Without a failure view just the two stored objects change. An existing record stays
        // registered, and nothing is reported.
        if (frc.is_none()) return;
        py::object r = s.rec;
        if (!r.is_none()) {
            // A registered setup failure, or a cleared record, is not turned into a runtime
            // failure; the conflict is noted and reported once the lock is free.
            if (!is_runtime(r)) {
                r977 = true;
            } else if (n < 1) {
                // A count below 1 means that no failure is left. A num that is no integer leaves n
                // at 0 and also leads here.
                clear_record(r);
                s.set_rec(py::none());
            } else {
                LcFailure& f = lc_failure(r);
                LockGuard<RankedMutex<std::recursive_mutex>> gl(f.l);
                f.nrf = n;
            }
        } else {
            if (!s.hist.is_none()) add_failure_state(history(s.hist), kLcRuntimeFailure);
            // The original object is passed, not n, so that construct applies its own checks; a
            // count of 0 is refused there. A history is required in this case.
            p = construct(rec, num, false);
            r978 = s.rec.is_none() || !is_runtime(s.rec);
        }
    }
    // The lock has been released at this point, as the rule for the class lock demands.
    p.report();
    if (r977) fatal_report(ec::VFE_00977, tid::eLogMsg_LcFailure_TID_007);
    if (r978) fatal_report(ec::VFE_00978, tid::eLogMsg_LcFailure_TID_010);
}

py::object record_text(py::handle r) {
    LcFailure& f = lc_failure(r);
    py::object empty = basetypes::common_defines().attr("_STR_EMPTY");
    py::object sf, phase;
    {
        // Only the reference is copied under the lock; the formatting below runs Python code and
        // is done without it.
        LockGuard<RankedMutex<std::recursive_mutex>> g(f.l);
        if (!f.valid) return empty;
        sf = f.sf;
    }
    if (!sf.is_none()) {
        py::object t = setup_failure_text(sf);
        return t.is_none() ? empty : py::object(py::str(t));
    }
    {
        // The record's lock is already free here. Taking the class lock inside it would reverse
        // the order used elsewhere and could deadlock.
        ClassLock g(cls_state().m);
        phase = cls_state().phase;
    }
    // A runtime failure is described by the current phase, not by its count. With no phase stored
    // the text is that of Python's None.
    return py::str(phase);
}

py::object get_lc_failure() {
    py::object r, frc, phase;
    {
        // All three are copied under one lock, so record, view and phase come from the same
        // moment.
        ClassLock g(cls_state().m);
        r = cls_state().rec;
        frc = cls_state().frc;
        phase = cls_state().phase;
    }
    if (r.is_none()) return py::none();
    py::object src;
    {
        LcFailure& f = lc_failure(r);
        LockGuard<RankedMutex<std::recursive_mutex>> g(f.l);
        // A setup failure describes itself; for other records the stored view is used. Both offer
        // errorMessage and errorCode, so the code below need not tell them apart.
        src = (f.valid && !f.sf.is_none()) ? f.sf : frc;
    }
    // A runtime record without a stored view has neither message nor code.
    py::object msg = py::none(), code = py::none();
    if (!src.is_none()) {
        // Read with no lock held, since attribute access on these objects can run Python code.
        msg = src.attr("errorMessage");
        code = src.attr("errorCode");
    }
    return g_ifimpl_type.get()(py::str(phase), msg, code);
}

void print_lc_result(bool force) {
    ClassState& s = cls_state();
    py::object r;
    {
        ClassLock g(s.m);
        // One print per process run unless forced or re-armed by rearm_lc_result.
        if (s.printed && !force) return;
        r = s.rec;
    }
    bool ef = error_free();
    bool absent = r.is_none();
    // Two independent sources must agree: no record should mean no failure in the history. A
    // difference is reported as fatal, and printing goes on.
    if (absent != ef) {
        // The two answers are formatted as they are (not through a word-to-bool conversion).
        py::object msg = text(tid::eLogMsg_LcFailure_TID_015).attr("format")(py::bool_(absent), py::bool_(ef));
        py::handle code = coreerrorcodes::code(ec::VFE_00976);
        vlogfront::tap("XFTL", code, msg);
        vlogfront::log_ec(-logdecls::kFtl, code, msg);
        vlogfront::log_oec(true, code);
    }
    // From here the record decides, so colour, type and text match the record that is described
    // below.
    ef = absent;
    py::object phase;
    {
        ClassLock g(s.m);
        // Leaves before printed is set: a silent success does not use up the single print, and a
        // later failure is still shown.
        if (ef && s.silent && !force) return;
        s.printed = true;
        phase = s.phase;
    }
    py::handle color = logline::color(ef ? logline::kGreen : logline::kRed);
    py::handle lrt = logline::lr_type(ef ? logline::kLrFree : logline::kLrFtl);
    if (!ef && !coretdbengine::is_created()) {
        // Without the text database the full summary is not built; a setup failure is put out by
        // its own text, and a runtime failure prints nothing here.
        if (is_setup(r)) logrdenvoy::put_lr(record_text(r), color, lrt);
        return;
    }
    py::handle cd = basetypes::common_defines();
    py::str lf = cd.attr("_CHAR_SIGN_LF"), tab = cd.attr("_CHAR_SIGN_TAB");
    py::str short_line = cd.attr("_DASH_LINE_SHORT"), long_line = cd.attr("_DASH_LINE_LONG");
    py::object res = text(ef ? tid::eMisc_LcResultSuccess : tid::eMisc_LcResultFailed);
    py::str out = text(tid::eLogMsg_LcFailure_TID_016).attr("format")(res);
    if (!phase.is_none()) {
        py::str details = lf + tab + py::str(phase);
        py::str sep = lf + short_line + py::str(" ");
        // Puts the separator before every line of the phase text. The leading line feed makes the
        // first split piece empty, so the first line gets one too: for a phase text of two lines A
        // and B the pieces are empty, tab plus A, and B, and the result has two dashed lines.
        out = out + py::str(sep.attr("join")(details.attr("split")(lf)));
    } else if (!absent) {
        // Without a phase, a failure falls back to the record's own text; a success then has no
        // detail lines.
        out = out + lf + short_line + py::str(" ") + tab + py::str(record_text(r));
    }
    py::object summary = text(tid::eLogMsg_LcFailure_TID_017).attr("format")(long_line, out, short_line, long_line);
    logrdenvoy::put_lr(summary, color, lrt);
}

/// _LcFailure's static operations: the queries and settings of the process's lifecycle failure,
/// phase and execution history.
void bind_lc_failure_class_ops(py::class_<LcFailure>& cls) {
    cls.def_static("IsLcErrorFree", &error_free)
        .def_static("IsLcNotErrorFree", []() { return is_lc_not_error_free(); })
        .def_static("IsConfigPhasePassed",
                    []() {
                        // Without a history the phase cannot be judged, and the answer is false.
                        py::object h = get_hist();
                        return !h.is_none() && passed_transitional(history(h), kConfigPhase);
                    })
        .def_static("IsSetupPhasePassed",
                    []() {
                        py::object h = get_hist();
                        return !h.is_none() && has_bit(history(h), kSetupPassed);
                    })
        .def_static("AsStr",
                    []() -> py::object {
                        py::object r = get_rec();
                        if (r.is_none()) return basetypes::common_defines().attr("_STR_EMPTY");
                        return record_text(r);
                    })
        .def_static(
            "CheckSetLcSetupFailure",
            [](py::handle errCode_, py::handle errMsg_, py::handle bForce_) {
                check_set_setup_failure_impl(errCode_, errMsg_, truth(bForce_));
            },
            py::arg("errCode_"), py::arg("errMsg_") = py::none(), py::arg("bForce_") = false)
        .def_static("_GetLcFailure", &get_lc_failure)
        .def_static(
            "_PrintLcResult", [](py::handle bForcePrint_) { print_lc_result(truth(bForcePrint_)); },
            py::arg("bForcePrint_") = false)
        .def_static("_ClearInstance",
                    []() {
                        // The record is cleared before it is unregistered, so anyone still holding
                        // it sees an invalid record. Without a record the call does nothing.
                        ClassLock g(cls_state().m);
                        if (cls_state().rec.is_none()) return;
                        clear_record(cls_state().rec);
                        cls_state().set_rec(py::none());
                    })
        .def_static("_GetCurrentLcFRC",
                    []() {
                        ClassLock g(cls_state().m);
                        return cls_state().frc;
                    })
        .def_static("_GetCurrentLcPhase",
                    []() {
                        ClassLock g(cls_state().m);
                        return cls_state().phase;
                    })
        .def_static("_GetLcXPhaseHistory", &get_hist)
        .def_static(
            "_SetCurrentLcPhase",
            [](py::handle curLcPhase_, py::handle lcFRC_, py::handle numFRC_) {
                set_current_lc_phase(curLcPhase_, lcFRC_, numFRC_);
            },
            py::arg("curLcPhase_"), py::arg("lcFRC_"), py::arg("numFRC_") = 0)
        .def_static(
            "_SetLcXPhaseHistory",
            [](py::handle eExecStateHistory_) {
                // Other objects, None included, are ignored silently, so a history once set can be
                // replaced but not removed through this call.
                if (!is_history(eExecStateHistory_)) return;
                History* part = &history(eExecStateHistory_);
                ClassLock g(cls_state().m);
                // hist holds the reference that keeps the C++ part alive, and hist_part is the
                // plain pointer that error_free reads. They must be changed together, with the GIL
                // held.
                cls_state().hist = py::reinterpret_borrow<py::object>(eExecStateHistory_);
                cls_state().hist_part.store(part, std::memory_order_release);
            },
            py::arg("eExecStateHistory_"))
        .def_static(
            "_DepInjection",
            [](py::handle dinjCmd_, py::handle bSM_) {
                // A command that does not inject leaves the silent setting as it was.
                if (!truth(dinjCmd_.attr("isInject"))) return;
                // Evaluated before the lock is taken, as a truth test can run Python code.
                bool sm = truth(bSM_);
                ClassLock g(cls_state().m);
                cls_state().silent = sm;
            },
            py::arg("dinjCmd_"), py::arg("bSM_"))
        .def_static(mangle("_LcFailure", "__GetInstance").c_str(), &get_rec);
}

void bind_lc_failure(py::module_& m) {
    g_cls = new ClassState();  // lives for the process (never destroyed after the interpreter)
    // A default py::object is a null pointer, for which is_none() is false. The four fields
    // therefore need a real None before the first query.
    g_cls->rec = py::none();
    g_cls->frc = py::none();
    g_cls->phase = py::none();
    g_cls->hist = py::none();
    py::class_<LcFailure> cls(m, "_LcFailure", neutral_state<LcFailure>());
    g_lcfailure_type.set(cls);
    def_init(
        cls,
        [](py::handle self, py::handle lcFailure_, py::handle bIgnoreHist_) {
            // Declared outside the locked block, so the report can be made after the lock has been
            // released. A refused construction raises no exception by itself; the caller sees it
            // from isValid.
            Pending p;
            {
                ClassLock g(cls_state().m);
                p = construct(self, lcFailure_, truth(bIgnoreHist_));
            }
            p.report();
        },
        py::arg("lcFailure_"), py::arg("bIgnoreHist_") = false);
    cls.def_property_readonly("isValid",
                              [](LcFailure& f) {
                                  LockGuard<RankedMutex<std::recursive_mutex>> g(f.l);
                                  return f.valid;
                              })
        .def_property_readonly(mangle("_LcFailure", "__isLcSetupFailure").c_str(),
                               [](py::handle self) { return is_setup(self); })
        .def(mangle("_LcFailure", "__ClearLcFailure").c_str(),
             [](py::handle self) {
                 // Clears the record in place but leaves it registered, unlike _ClearInstance,
                 // which also unregisters it.
                 ClassLock g(cls_state().m);
                 clear_record(self);
             })
        .def("__str__", [](py::handle self) { return record_text(self); });
    bind_lc_failure_class_ops(cls);
}

}  // namespace

// The value must lie in 2411 to 2432, because it becomes the index directly: 2414 reads slot 3.
// The returned handle is borrowed from the slot.
py::handle kpi_id(int value) { return loaded(g_kpi_ids[value - kKpiFirst], kModule); }
// From the enumeration's value map, without its class call: the monitor and the history ask it
// holding their locks, where Python code would let a pending signal's handler run.
py::object xphase(long long value) { return enum_member(loaded(g_xphase, kModule), value); }
py::handle xphase_driver_type() { return loaded(g_driver_type, kModule); }

bool is_lc_error_free() {
    // Makes sure that the module is initialised, since the class state used next exists only after
    // that.
    loaded(g_lcfailure_type, kModule);
    return error_free();
}

bool is_lc_not_error_free() {
    loaded(g_lcfailure_type, kModule);
    py::object h = get_hist();
    // Not the plain negation of is_lc_error_free: this asks the history alone, so without a
    // history both can be false while a record is registered.
    return !h.is_none() && !is_failure_free(history(h));
}

void check_set_setup_failure(py::handle err_code, py::handle err_msg, bool force) {
    loaded(g_lcfailure_type, kModule);
    check_set_setup_failure_impl(err_code, err_msg, force);
}

void rearm_lc_result() {
    loaded(g_lcfailure_type, kModule);
    ClassLock g(cls_state().m);
    // The next unforced print then runs again; record, phase and history are not touched.
    cls_state().printed = false;
}

RV_MODULE(m) {
    // These imports come first because the classes below derive from types that the imported
    // modules set up; pybind11, for example, refuses a class whose C++ base is not registered yet.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("quarvex._qvxapi");
    py::object prot = bt2.attr("_ProtAbsSlotsObject");
    bind_kpi_ids(m);
    bind_xphase(m, bt2.attr("_EBitMask"));
    bind_xphase_driver(m, prot);
    bind_history(m, prot);
    bind_setup_failure(m);
    bind_ifimpl(m);
    bind_lc_failure(m);
}

}  // namespace rv::lcxphase
