// Task utilities: the task vocabulary (rights and resource flags, task types, execution
// phases, API contexts, processing feasibility, API bookmarks, self-check results).
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"

namespace rv::taskkit {
namespace internal {
namespace {

// Builds the Python enumerations that describe tasks and gives C++ callers direct access to the
// rights checks. bind_task_vocabulary creates the classes, and its first binder also fills the
// handles and the invalid-bits mask that the rights functions read, so binding has to come before
// any rights check. The flag operations go through the callables of _EBitMask, while predicates on
// existing members compare plain integer values. The functions at the end take the C++ path as
// long as the rights class still has its native statics, and otherwise call the static found on
// the class, so a replaced static is honoured.
constexpr const char* kBaseTypes2 = "redovurava._qrte._duv.fwssys.fwcore.types.basetypes2";

// Filled by bind_task_phases with the eNA member itself, so that xphase_na() can hand it out
// without a lookup.
Kept g_xphase_na;
Kept g_right_flag;   // _ETaskRightFlag
Kept g_res_flag;     // _ETaskResFlag
Kept g_is_flag_set;  // _EBitMask.IsEnumBitFlagSet
Kept g_add_flag;     // _EBitMask.AddEnumBitFlag

// _ETaskRightFlag values.
enum : long long {
    kRightNone = 0,
    kRightCoreTask = 0x8000,
    kRightAppTask = 0x4000,
    kRightXTaskTask = 1,
    kRightUTTask = 2,
    kRightErrorObserver = 4,
    kRightDieXcpTarget = 8,
    kRightDieXcpDelegateTarget = 16,
};
/// The lowest 16 bits without the bit of any right: the bits a valid rights mask never has.
long long g_invalid_right_bits = 0;

/// A bit-flag member of `type` by value.
py::object flag(const Kept& type, long long value) { return enum_member(type, value); }

// Calls the Python bit-mask test, so an error raised there comes out of this function as a C++
// exception.
bool flags_set(py::handle mask, py::handle flags) { return truth(g_is_flag_set.get()(mask, flags)); }
py::object add_flags(py::handle mask, py::handle flags) { return g_add_flag.get()(mask, flags); }

// Reads g_right_flag at call time. Statics defined before the class is finished can therefore use
// it, as long as they run only after the class has been stored.
py::object right(long long value) { return flag(g_right_flag, value); }

/// A right query of a rights value (the value is always of the type: a direct bit test is
/// the bit-mask test's answer).
auto has_right(long long bit) {
    // The bit is captured by value because the closure stays on the class long after has_right has
    // returned. For a mask of 0x4001, bit 1 gives 1 and answers true, while bit 4 gives 0 and
    // answers false.
    return [bit](py::handle self) { return (int_value(self) & bit) != 0; };
}

// Two tests in order: the object must be an instance of the rights type, and it must have no bit
// from g_invalid_right_bits. With that mask at 0x3FE0, 0x4001 passes and 0x4020 fails on bit 0x20.
// eNone passes too, since it has no bits; the core and app checks are the ones that turn it down.
bool is_valid_right_mask(py::handle trMask_) {
    int r = PyObject_IsInstance(trMask_.ptr(), g_right_flag.ptr());
    // A negative result means Python has an error pending. It has to be thrown here, because
    // returning false would leave the error set behind a normal answer.
    if (r < 0) throw py::error_already_set();
    if (r == 0) {
        // The base utilities report the mismatch as a bad use.
        host("redovurava._qrte._duv.fwssys.fwcore.base.basekit", "_BaseKit")
            .attr("_IsInstance")(trMask_, g_right_flag.get(), true);
        // The answer is false whatever the report call returns; only an exception from it changes
        // the outcome.
        return false;
    }
    return (int_value(trMask_) & g_invalid_right_bits) == 0;
}

// Accepts a mask that has the `kind` bit and lacks the `other` bit. For the app check, 0x4001
// passes; 0xC000 has both bits and 0x0001 has neither, so both the core and the app check reject
// them.
bool is_valid_kind_mask(py::handle trMask_, long long kind, long long other) {
    // a valid mask is a member of the rights enumeration (which no class derives from): its
    // bits are the bit-mask test's answer
    if (!is_valid_right_mask(trMask_)) return false;
    // Read only after the validity check, which has established that the object is a rights member
    // with an integer value.
    const long long v = int_value(trMask_);
    return (v & kind) != 0 && (v & other) == 0;
}

// Logs the error code and answers None instead of raising. Callers of the functions that return
// this must be ready for None in place of a mask.
py::object refused(ec::Code code) {
    vlogfront::log_oec(true, coreerrorcodes::code(code));
    return py::none();
}

py::object app_default_mask() { return right(kRightAppTask); }
// The mask is validated before the flag is added, so an object of another type or a mask with a
// stray bit yields None and never reaches the bit-mask utility.
py::object add_xtask_right(py::handle trMask_) {
    if (!is_valid_right_mask(trMask_)) return refused(ec::VFE_00315);
    return add_flags(trMask_, right(kRightXTaskTask));
}
bool is_valid_core_mask(py::handle trMask_) { return is_valid_kind_mask(trMask_, kRightCoreTask, kRightAppTask); }
bool is_valid_app_mask(py::handle trMask_) { return is_valid_kind_mask(trMask_, kRightAppTask, kRightCoreTask); }

/// The rights statics that a task profile's checks call in C++ while _ETaskRightFlag keeps them.
enum RightMember { kAppDefault, kAddXTask, kValid, kValidCore, kValidApp };
// The names stand in the order of the RightMember enumerators, since keeps_right selects an entry
// by its enumerator. Insert or reorder in both places together.
NativeMembers g_right_members("_ETaskRightFlag",
                              {"_AppTaskRightDefaultMask", "_AddXTaskTaskRight", "_IsValidTaskRightMask",
                               "_IsValidCoreTaskRightMask", "_IsValidAppTaskRightMask"},
                              NativeMembers::Classes::exact);
bool keeps_right(RightMember m) { return g_right_members.type_keeps(g_right_flag.get(), NativeMembers::bit(m)); }

// The _EBitMask callables are stored first because flags_set and add_flags, which both flag
// classes expose, call through them.
void bind_rights_and_resources(py::module_& m) {
    py::object bitmask = py::reinterpret_borrow<py::object>(host(kBaseTypes2, "_EBitMask"));
    g_is_flag_set.set(bitmask.attr("IsEnumBitFlagSet"));
    g_add_flag.set(bitmask.attr("AddEnumBitFlag"));
    // Taken from _EBitMask so that the empty resource mask has the same value as the one used by
    // the bit-mask utilities.
    const long long no_flag = int_value(bitmask.attr("eNone"));

    // The class is stored only once finished. _GetRessourcesMask looks it up through g_res_flag
    // when called, and holds its own copy of no_flag because it outlives this function.
    g_res_flag.set(ClassBuilder(m, "_ETaskResFlag", host("enum", "IntFlag"))
                       .member("eNone", no_flag)
                       .member("eTimer", 1)
                       .def_static("_IsResourceFlagSet", &flags_set, py::arg("resMask_"), py::arg("resFlags_"))
                       .def_static("_AddResourceFlag", &add_flags, py::arg("resMask_"), py::arg("resFlags_"))
                       .def_static(
                           "_GetRessourcesMask",
                           [no_flag](py::handle enableTimer_) {
                               py::object mask = flag(g_res_flag, no_flag);
                               // With the timer enabled the answer is the empty mask plus the
                               // value 1, which is eTimer; otherwise the empty mask is returned as
                               // it is.
                               if (truth(enableTimer_)) mask = add_flags(mask, flag(g_res_flag, 1));
                               return mask;
                           },
                           py::arg("enableTimer_") = false)
                       .unique()
                       .finish());

    // This one table feeds both the enumeration members and the set of permitted bits, so a right
    // added here is also accepted by the validity check.
    static const std::pair<const char*, long long> kRights[] = {
        {"eNone", kRightNone},
        {"eCoreTask", kRightCoreTask},
        {"eAppTask", kRightAppTask},
        {"eXTaskTask", kRightXTaskTask},
        {"eUTTask", kRightUTTask},
        {"eErrorObserver", kRightErrorObserver},
        {"eDieXcpTarget", kRightDieXcpTarget},
        {"eDieXcpDelegateTarget", kRightDieXcpDelegateTarget},
    };
    ClassBuilder b(m, "_ETaskRightFlag", host("enum", "IntFlag"));
    // Starts with all 16 low bits and removes each right's bit. Taking out 0x8000, 0x4000 and 1,
    // 2, 4, 8, 16 (together 0xC01F) leaves 0x3FE0.
    long long invalid = 0xFFFF;
    for (const auto& [name, value] : kRights) {
        b.member(name, value);
        if (value != kRightNone) invalid &= ~value;
    }
    g_invalid_right_bits = invalid;
    // hasAppTaskRight is answered from the absence of the core bit, so it is also true for a mask
    // of 0x0001. is_valid_app_mask is stricter and wants the app bit itself.
    b.def_property_readonly("hasCoreTaskRight", has_right(kRightCoreTask))
        .def_property_readonly("hasAppTaskRight",
                               [](py::handle self) { return (int_value(self) & kRightCoreTask) == 0; })
        .def_property_readonly("hasXTaskTaskRight", has_right(kRightXTaskTask))
        .def_property_readonly("hasErrorObserverTaskRight", has_right(kRightErrorObserver))
        .def_property_readonly("hasDieXcpTargetTaskRight", has_right(kRightDieXcpTarget))
        .def_property_readonly("hasDieExceptionDelegateTargetTaskRight", has_right(kRightDieXcpDelegateTarget))
        .def_property_readonly(
            "hasForeignErrorListnerTaskRight",
            [](py::handle self) { return (int_value(self) & (kRightDieXcpTarget | kRightDieXcpDelegateTarget)) != 0; })
        .def_static("_CoreTaskRightDefaultMask", [] { return right(kRightCoreTask); })
        .def_static("_AppTaskRightDefaultMask", &app_default_mask)
        .def_static(
            "_AddCoreTaskRightFlag",
            [](py::handle trMask_, py::handle trFlags_) {
                // The core right is added first and the caller's flags on top, so the result
                // carries the core right whichever flags are passed.
                return add_flags(add_flags(trMask_, right(kRightCoreTask)), trFlags_);
            },
            py::arg("trMask_"), py::arg("trFlags_"))
        .def_static(
            "_AddAppTaskRightFlag",
            [](py::handle trMask_, py::handle trFlags_) {
                // The app and core rights exclude each other, so a mask that already has the core
                // right is refused with None before anything is added.
                if (flags_set(trMask_, right(kRightCoreTask))) return refused(ec::VFE_00314);
                return add_flags(trMask_, trFlags_);
            },
            py::arg("trMask_"), py::arg("trFlags_"))
        .def_static("_AddXTaskTaskRight", &add_xtask_right, py::arg("trMask_"))
        .def_static(
            "_AddUnitTestTaskRight",
            [](py::handle trMask_) {
                // Same order as in add_xtask_right, check before add, but with an error code of
                // its own so that the log tells the two refusals apart.
                if (!is_valid_right_mask(trMask_)) return refused(ec::VFE_00316);
                return add_flags(trMask_, right(kRightUTTask));
            },
            py::arg("trMask_"))
        .def_static("_IsValidTaskRightMask", &is_valid_right_mask, py::arg("trMask_"))
        .def_static("_IsValidCoreTaskRightMask", &is_valid_core_mask, py::arg("trMask_"))
        .def_static("_IsValidAppTaskRightMask", &is_valid_app_mask, py::arg("trMask_"))
        .def_static(mangle("_ETaskRightFlag", "__IsTaskRightFlagSet").c_str(), &flags_set, py::arg("trMask_"),
                    py::arg("trFlags_"))
        .unique();
    g_right_flag.set(b.finish());
    // Binding needs the finished class, so it follows the store into g_right_flag; keeps_right
    // later asks about that same class.
    g_right_members.bind(g_right_flag.get());
}

/// A predicate over the block [lo, hi] of member values (both ends included).
auto in_block(long long lo, long long hi) {
    // Both bounds are copied into the closure, which the class keeps. With the bounds 211 and 214,
    // the value 213 answers true and 311 answers false.
    return [lo, hi](py::handle self) {
        const long long v = int_value(self);
        return lo <= v && v <= hi;
    };
}
auto at_least(long long lo) {
    // Open at the top: a member added later with a higher value falls into the group without any
    // change to the predicate.
    return [lo](py::handle self) { return int_value(self) >= lo; };
}

void bind_task_type(py::module_& m) {
    // The enumerators without a value count on from the one before: the threads run from 211 to
    // 214 and the tasks from 311 to 314. The block predicates below rely on this order, so a new
    // entry in the middle shifts both the values and the group limits.
    enum : long long {
        kCCoreThread = 111,
        kCoreThread = 211,
        kCoreMainThread,
        kXTaskThread,
        kMainXTaskThread,
        kCoreTask = 311,
        kCoreMainTask,
        kXTaskTask,
        kMainXTaskTask
    };
    // eCCoreThread, at 111, lies outside the block from 211 to 214, so isCoreThread is false for
    // it and only isCCoreThread answers true.
    ClassBuilder(m, "_ETaskType", basetypes::fw_int_enum())
        .member("eCCoreThread", kCCoreThread)
        .member("eCoreThread", kCoreThread)
        .member("eCoreMainThread", kCoreMainThread)
        .member("eXTaskThread", kXTaskThread)
        .member("eMainXTaskThread", kMainXTaskThread)
        .member("eCoreTask", kCoreTask)
        .member("eCoreMainTask", kCoreMainTask)
        .member("eXTaskTask", kXTaskTask)
        .member("eMainXTaskTask", kMainXTaskTask)
        .def_is("isCCoreThread", kCCoreThread)
        .def_property_readonly("isCoreThread", in_block(kCoreThread, kMainXTaskThread))
        .def_property_readonly("isCoreTask", at_least(kCoreTask))
        .def_property_readonly("isCoreMain",
                               [](py::handle self) {
                                   const long long v = int_value(self);
                                   // The two main members sit in different blocks, 312 and 212, so
                                   // they are compared one by one rather than as a range.
                                   return v == kCoreMainTask || v == kCoreMainThread;
                               })
        .def_is("isCoreMainThread", kCoreMainThread)
        .def_is("isCoreMainTask", kCoreMainTask)
        .def_property_readonly("isXTaskThread", in_block(kXTaskThread, kMainXTaskThread))
        .def_is("isMainXTaskThread", kMainXTaskThread)
        .def_property_readonly("isXTaskTask", in_block(kXTaskTask, kMainXTaskTask))
        .def_is("isMainXTaskTask", kMainXTaskTask)
        .unique()
        .finish();
}

void bind_task_phases(py::module_& m) {
    // The grouping rests on the numbers: the literals 32 to 37 count as runnable execution only
    // while they lie between kXPhaseRblSetup and kXPhaseRblMisc, and everything from
    // kXPhaseXTaskSetup upward counts as XTask execution.
    py::object xph = ClassBuilder(m, "_ETaskXPhaseID", basetypes::fw_int_enum())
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
                         .def_property_readonly("_isRunnableExecution", in_block(kXPhaseRblSetup, kXPhaseRblMisc))
                         .def_property_readonly("_isXTaskExecution", at_least(kXPhaseXTaskSetup))
                         .unique()
                         .finish();
    // Calling the enumeration class with a value returns the existing member, so the handle kept
    // here is the same object Python code sees as eNA.
    g_xphase_na.set(xph(static_cast<int>(kXPhaseNA)));

    // The contexts are the values of the XTask phases of the same callbacks.
    auto phase = [&xph](const char* name) { return int_value(xph.attr(name).attr("value")); };
    const long long run = phase("eXTaskRun");
    // isProcessingQueue means a value above eRun, which is 43: the two queue contexts, 44 and 45,
    // answer true, while eTeardown at 42 and eRun itself answer false. The phase numbers must keep
    // that order for this to hold.
    ClassBuilder(m, "_ETaskApiContextID", basetypes::fw_int_enum())
        .member("eDontCare", phase("eNA"))
        .member("eSetup", phase("eXTaskSetup"))
        .member("eTeardown", phase("eXTaskTeardown"))
        .member("eRun", run)
        .member("eProcIntQueue", phase("eXTaskProcIntMsg"))
        .member("eProcExtQueue", phase("eXTaskProcExtMsg"))
        .def_is("isDontCare", phase("eNA"))
        .def_is("isSetup", phase("eXTaskSetup"))
        .def_is("isRun", run)
        .def_is("isTeardown", phase("eXTaskTeardown"))
        .def_property_readonly("isProcessingQueue", [run](py::handle self) { return int_value(self) > run; })
        .unique()
        .finish();

    static const char* const kFeasibility[] = {"eFeasible",           "eUnfeasible",       "eAborting",
                                               "eInCeaseMode",        "eLcCoreInoperable", "eLcDelegateUnavailable",
                                               "eOwnLcCompFailureSet"};
    // Runs parallel to kFeasibility: the same index must name the member and its test. Index 2,
    // for example, gives eAborting the value 442, and isAborting compares with 442.
    static const char* const kFeasibilityTests[] = {"isFeasible",           "isUnfeasible",
                                                    "isAborting",           "isInCeaseMode",
                                                    "isLcCoreInoperable",   "isLcDelegateUnavailable",
                                                    "isOwnLcCompFailureSet"};
    ClassBuilder fb(m, "_EProcessingFeasibilityID", basetypes::fw_int_enum());
    // The bound 7 is the length of both name arrays, so an added state needs an entry in each
    // array and a new bound in both loops.
    for (long long i = 0; i < 7; ++i) fb.member(kFeasibility[i], 440 + i);
    for (long long i = 0; i < 7; ++i) fb.def_is(kFeasibilityTests[i], 440 + i);
    fb.unique().finish();

    // Requests take 31 to 34 and begin-actions 74 to 77. The two group predicates have these ends
    // written in, so a new bookmark outside them belongs to neither group until the range is
    // widened.
    ClassBuilder(m, "_EFwApiBookmarkID", basetypes::fw_int_enum())
        .member("eNA", 0)
        .member("eXTaskApiRequestStart", 31)
        .member("eXTaskApiRequestRestart", 32)
        .member("eXTaskApiRequestStop", 33)
        .member("eXTaskApiRequestJoin", 34)
        .member("eXTaskApiBeginActionStart", 74)
        .member("eXTaskApiBeginActionRestart", 75)
        .member("eXTaskApiBeginActionStop", 76)
        .member("eXTaskApiBeginActionJoin", 77)
        .def_property_readonly("_isXTaskApiRequest", in_block(31, 34))
        .def_property_readonly("_isXTaskApiBeginAction", in_block(74, 77))
        .unique()
        .finish();
}

void bind_self_check_result(py::module_& m) {
    // _isScrNOK covers the values above eScrOK, that is eScrStop and eScrAbort. eScrNA is 0 and so
    // does not count as a failed check.
    ClassBuilder(m, "_ETaskSelfCheckResultID", basetypes::fw_int_enum())
        .member("eScrNA", 0)
        .member("eScrOK", 1)
        .member("eScrStop", 2)
        .member("eScrAbort", 3)
        .def_property_readonly("_isScrNOK", [](py::handle self) { return int_value(self) > 1; })
        .def_is("_isScrStop", 2)
        .def_is("_isScrAbort", 3)
        .unique()
        .finish();
}

}  // namespace

// Until this has run, the stored handles are empty and g_invalid_right_bits is still 0, so the
// functions below must not be called earlier.
void bind_task_vocabulary(py::module_& m) {
    bind_rights_and_resources(m);
    bind_task_type(m);
    bind_task_phases(m);
    bind_self_check_result(m);
}

}  // namespace internal

// Returns a borrowed handle; g_xphase_na goes on owning the reference.
py::handle xphase_na() { return internal::g_xphase_na; }

py::object app_task_right_default_mask() {
    if (internal::keeps_right(internal::kAppDefault)) return internal::app_default_mask();
    return internal::g_right_flag.get().attr(NM("_AppTaskRightDefaultMask"))();
}

// Both paths can hand back something other than a mask: the native one answers None when the given
// mask is not valid.
py::object add_xtask_right(py::handle mask) {
    if (internal::keeps_right(internal::kAddXTask)) return internal::add_xtask_right(mask);
    return internal::g_right_flag.get().attr(NM("_AddXTaskTaskRight"))(mask);
}

// On the Python path the static may return any object, so its answer is reduced to a truth value.
bool is_valid_rights(py::handle mask) {
    if (internal::keeps_right(internal::kValid)) return internal::is_valid_right_mask(mask);
    return truth(internal::g_right_flag.get().attr(NM("_IsValidTaskRightMask"))(mask));
}

bool is_valid_core_rights(py::handle mask) {
    if (internal::keeps_right(internal::kValidCore)) return internal::is_valid_core_mask(mask);
    return truth(internal::g_right_flag.get().attr(NM("_IsValidCoreTaskRightMask"))(mask));
}

bool is_valid_app_rights(py::handle mask) {
    if (internal::keeps_right(internal::kValidApp)) return internal::is_valid_app_mask(mask);
    return truth(internal::g_right_flag.get().attr(NM("_IsValidAppTaskRightMask"))(mask));
}

// Checks the rights of a task profile and fills in a missing mask through the reference. None
// becomes 0x4000, or 0x4001 for an XTask, and is accepted without further tests because it was
// built here.
bool check_profile_rights(py::object& mask, bool xtask, ec::Code refused) {
    if (mask.is_none()) {
        mask = app_task_right_default_mask();
        if (xtask) mask = add_xtask_right(mask);
        return true;
    }
    // This rejection returns without reporting the `refused` code; the two XTask checks below do
    // report it.
    if (!is_valid_rights(mask)) return false;
    // For other tasks the bit check is enough, so a mask with neither the core nor the app right
    // is still accepted here.
    if (!xtask) return true;
    // An XTask needs exactly one of the core and app rights. 0x0001 has neither and 0xC001 has
    // both; each passes the bit check above and is stopped here.
    if (!is_valid_core_rights(mask) && !is_valid_app_rights(mask))
        return basetypes2::profile_kit::report(refused), false;
    // The XTask right must already be in a mask the caller supplied; it is not added as in the
    // default case. 0x4000 is a valid app mask but lacks bit 1, so it is reported and refused.
    if (!truth(mask.attr(NM("hasXTaskTaskRight")))) return basetypes2::profile_kit::report(refused), false;
    return true;
}

}  // namespace rv::taskkit
