// Task utilities: the framework service ids, the runnable types and the callback vocabulary
// of application tasks and runnables (ids, bit tags with their mask tests, run-progress
// stages and execution-plan steps).
#include <cstring>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/native.hpp"
#include "rv/tid.hpp"

namespace rv::taskkit {
namespace internal {
namespace {

// Builds the Python enumerations for service ids, runnable types, callback ids and callback tags,
// run progress and execution steps, and answers a few questions about them in C++.
// bind_service_vocabulary is the entry: it first keeps the mask helpers and the phase enumeration,
// then runs the three binders, which store most finished classes in the Kept globals below. The
// lambdas on the classes read those globals when called, not when bound, so a class can refer to
// itself before it is finished. Ids, tags and phases are linked by plain numbers: a callback's id
// is the bit position of its tag.
constexpr const char* kBaseTypes2 = "redovurava._qrte._duv.fwssys.fwcore.types.basetypes2";

Kept g_fws_id;        // _EFwsID
Kept g_utask_api_id;  // _EUTaskApiID
Kept g_utask_tag;     // _EUTaskApiFuncTag
Kept g_rbl_api_id;    // _ERblApiID
Kept g_rbl_tag;       // _ERblApiFuncTag
Kept g_xphase;        // _ETaskXPhaseID
Kept g_mask_test;     // _EBitMask.IsEnumBitFlagSet
Kept g_mask_add;      // _EBitMask.AddEnumBitFlag

// Values run on from 3750 without gaps, so kFwsTmrMgr is 3754. RblType reuses these numbers, so
// inserting or moving an entry also changes the runnable types.
enum FwsID : long long { kSvcMain = 3750, kSvcLogRD, kSvcDisp, kSvcProcMgr, kFwsTmrMgr };
// Two ranges: 2750 to 2754 for types without a service of their own, and the service ids from 3750
// up. The tests isFwRunnable and toFwcID compare against the range borders, so the order of the
// entries matters.
enum RblType : long long {
    kUserRbl = 2750,
    kUTRbl,
    kXTaskRbl,
    kMainXTaskRbl,
    kFwRbl,
    kCoreMainRbl = kSvcMain,
    kFwDsprRbl = kSvcDisp,
    kFwProcMgrRbl = kSvcProcMgr,
    kFwLogRDRbl = kSvcLogRD,
    kFwTmrMgrRbl = kFwsTmrMgr
};

// _ERblType: the runnable-type query the runnable core answers in C++ while the class keeps it
// (an enumeration with members has no subclasses: the class itself, unless patched).
enum RblTypeMember { kIsXTaskRunnable };
// The enumerator kIsXTaskRunnable is the position of the name in this list; keep both in the same
// order when adding a member.
rv::NativeMembers g_rbl_type_members("_ERblType", {"isXTaskRunnable"}, rv::NativeMembers::Classes::exact);

// The one rule for both the Python property and the C++ queries at the end, so the two paths
// cannot give different answers.
bool is_xtask_rbl_value(long long v) { return v == kXTaskRbl || v == kMainXTaskRbl; }

py::object phase(long long value) { return enum_member(g_xphase, value); }

/// The 0-based index of the lowest set bit of a flag value, -1 for none.
long long lowest_bit(py::handle flag) {
    const long long v = int_value(flag);
    // Zero has no set bit that would end the loop below, so it must leave here; negative values
    // are treated as having none as well.
    if (v <= 0) return -1;
    // For v = 12 (binary 1100) bits 0 and 1 are clear, so the loop stops at i = 2.
    long long i = 0;
    while (((v >> i) & 1) == 0) ++i;
    return i;
}

void bind_service_ids(py::module_& m) {
    g_fws_id.set(ClassBuilder(m, "_EFwsID", basetypes::fw_int_enum())
                     .member("eSvcMain", kSvcMain)
                     .member("eSvcLogRD", kSvcLogRD)
                     .member("eSvcDisp", kSvcDisp)
                     .member("eSvcProcMgr", kSvcProcMgr)
                     .member("eFwsTmrMgr", kFwsTmrMgr)
                     .def_is("isSvcMain", kSvcMain)
                     .def_is("isSvcDisp", kSvcDisp)
                     .def_is("isFwsPMgr", kSvcProcMgr)
                     .def_is("isSvcLogRD", kSvcLogRD)
                     .def_is("isFwsTmrMgr", kFwsTmrMgr)
                     .unique()
                     .finish());

    // The class is held in a local because it is needed once more after finish, to bind the native
    // member table.
    py::object rbl_type =
        ClassBuilder(m, "_ERblType", basetypes::fw_int_enum())
            .member("eUserRbl", kUserRbl)
            .member("eUTRbl", kUTRbl)
            .member("eXTaskRbl", kXTaskRbl)
            .member("eMainXTaskRbl", kMainXTaskRbl)
            .member("eFwRbl", kFwRbl)
            .member("eCoreMainRbl", kCoreMainRbl)
            .member("eFwDsprRbl", kFwDsprRbl)
            .member("eFwProcMgrRbl", kFwProcMgrRbl)
            .member("eFwLogRDRbl", kFwLogRDRbl)
            .member("eFwTmrMgrRbl", kFwTmrMgrRbl)
            .def_property_readonly("isXTaskRunnable",
                                   [](py::handle self) { return is_xtask_rbl_value(int_value(self)); })
            .def_is("isMainXTaskRunnable", kMainXTaskRbl)
            .def_property_readonly("isFwRunnable", [](py::handle self) { return int_value(self) >= kFwRbl; })
            .def_is("isCoreMainRunnable", kCoreMainRbl)
            .def_is("isFwDispatcherRunnable", kFwDsprRbl)
            .def_is("isFwProcessMgrRunnable", kFwProcMgrRbl)
            .def_is("isFwLogRDRunnable", kFwLogRDRbl)
            .def_is("isCoreTimerMgrRunnable", kFwTmrMgrRbl)
            .def_property_readonly("toFwcID",
                                   [](py::handle self) -> py::object {
                                       const long long v = int_value(self);
                                       // Everything below 3750 has no service id. That includes
                                       // eFwRbl (2754), although isFwRunnable is true for it.
                                       if (v < kCoreMainRbl) return py::none();
                                       // The shared numbering makes this a lookup by the same
                                       // value: eFwDsprRbl is 3752, which is eSvcDisp.
                                       return enum_member(g_fws_id, v);
                                   })
            .def_property_readonly("toLcCompID",
                                   [](py::handle self) {
                                       using namespace lcdecls;
                                       // Unlike toFwcID this never yields None: the types without
                                       // a case of their own, eUserRbl and eUTRbl, end in the
                                       // default as kMiscComp.
                                       switch (int_value(self)) {
                                           case kMainXTaskRbl:
                                               return lc_comp_id(LcCompID::kMainXTask);
                                           case kXTaskRbl:
                                               return lc_comp_id(LcCompID::kXTask);
                                           case kCoreMainRbl:
                                               return lc_comp_id(LcCompID::kCoreMain);
                                           case kFwDsprRbl:
                                               return lc_comp_id(LcCompID::kFwDspr);
                                           case kFwProcMgrRbl:
                                               return lc_comp_id(LcCompID::kProcMgr);
                                           case kFwLogRDRbl:
                                               return lc_comp_id(LcCompID::kFwLogRD);
                                           case kFwTmrMgrRbl:
                                               return lc_comp_id(LcCompID::kTmrMgr);
                                           case kFwRbl:
                                               return lc_comp_id(LcCompID::kFwSrv);
                                           default:
                                               return lc_comp_id(LcCompID::kMiscComp);
                                       }
                                   })
            .unique()
            .finish();
    // Needs the finished class; from here on the C++ queries can check whether a given type still
    // has its original isXTaskRunnable.
    g_rbl_type_members.bind(rbl_type);
}

/// The four mask operations every tag enumeration has: the generic test, the default mask
/// and the mask builder go through the bit-mask helpers, which check the flag's type.
void add_mask_ops(ClassBuilder& b, const Kept& tag_cls) {
    // `tag_cls` is captured by reference and is still to be set when this runs, since the class is
    // finished only afterwards. The caller must therefore pass a Kept that outlives the class,
    // such as the globals above, never a local one.
    b.def_static(
         "IsEnabledApiFunction",
         [](py::handle eApiMask_, py::handle apiFTag_) { return truth(g_mask_test.get()(eApiMask_, apiFTag_)); },
         py::arg("eApiMask_"), py::arg("apiFTag_"))
        .def_static("DefaultApiMask", [&tag_cls] { return enum_member(tag_cls, 0); })
        .def_static(
            "AddApiFuncTag",
            [](py::handle eApiMask_, py::handle apiFTag_) { return g_mask_add.get()(eApiMask_, apiFTag_); },
            py::arg("eApiMask_"), py::arg("apiFTag_"));
}

/// A static test of one tag of `tag_cls` in a mask.
void add_tag_test(ClassBuilder& b, const char* name, const Kept& tag_cls, long long bit) {
    // `bit` is the tag's mask value (1, 2, 4, ...), not its position. It is captured by value,
    // while `tag_cls` is captured by reference and must stay alive as long as the class.
    b.def_static(
        name,
        [&tag_cls, bit](py::handle eApiMask_) {
            // The number is turned into a member of the tag class first, because the helper checks
            // the type of the flag it is given.
            return truth(g_mask_test.get()(eApiMask_, enum_member(tag_cls, bit)));
        },
        py::arg("eApiMask_"));
}

void bind_utask_api(py::module_& m) {
    // The position in this list is the id value, and for the first three also the bit position of
    // the matching tag. It must follow the order of the text ids used by functionName.
    static const char* const kIds[] = {"eRunXTask", "eSetUpXTask", "eTearDownXTask", "eProcessInternalMessage",
                                       "eProcessExternalMessage"};
    ClassBuilder ids(m, "_EUTaskApiID", basetypes::fw_int_enum());
    // The bound is the length of kIds and has to change with it.
    for (long long i = 0; i < 5; ++i) ids.member(kIds[i], i);
    // The names are the texts of five consecutive text ids, fetched anew on every call.
    ids.def_property_readonly("functionName", [](py::handle self) {
        return coretdbengine::get_text(static_cast<tid::Id>(tid::eEUTaskApiID_RunXTask + int_value(self)));
    });
    g_utask_api_id.set(ids.unique().finish());

    ClassBuilder tags(m, "_EUTaskApiFuncTag", basetypes::fw_int_flag());
    // Only the first three callbacks have a tag; the two message callbacks exist as ids alone.
    tags.member("eNone", 0).member("eXFTRunXTask", 1).member("eXFTSetUpXTask", 2).member("eXFTTearDownXTask", 4);
    tags.def_property_readonly("isXTaskExecutionAPI", [](py::handle self) { return int_value(self) != 0; })
        .def_property_readonly("functionName",
                               [](py::handle self) -> py::object {
                                   // A tag finds its id through its bit: eXFTTearDownXTask is 4,
                                   // bit 2, hence eTearDownXTask. A combined mask gives the name
                                   // of its lowest tag, so 6 (set-up and tear-down) names
                                   // eSetUpXTask.
                                   const long long bit = lowest_bit(self);
                                   if (bit < 0) return py::none();  // eNone names no callback
                                   return enum_member(g_utask_api_id, bit).attr("functionName");
                               })
        .def("MapToTaskExecutionPhaseID", [](py::handle self) {
            // Matches exact values, so a combined mask such as 3 maps to phase 0, unlike
            // functionName, which takes the lowest bit. The phases equal the xtask_phase column of
            // the first three rows in kRblApis.
            switch (int_value(self)) {
                case 1:
                    return phase(43);
                case 2:
                    return phase(41);
                case 4:
                    return phase(42);
                default:
                    return phase(0);
            }
        });
    add_tag_test(tags, "IsEnabledRunXTask", g_utask_tag, 1);
    add_tag_test(tags, "IsEnabledSetUpXTask", g_utask_tag, 2);
    add_tag_test(tags, "IsEnabledTearDownXTask", g_utask_tag, 4);
    add_mask_ops(tags, g_utask_tag);
    // Set last, once all operations are declared; the tests added above look up their members
    // through this global.
    g_utask_tag.set(tags.unique().finish());
}

/// The runnable callbacks: id name, tag test name, phase without and with an XTask (0: eNA).
struct RblApi {
    // Member name of the id; the tag's name is derived from it by replacing the leading `e` with
    // `eRFT`.
    const char* id;
    // Name of the static test on the tag class, and also the key that rbl_tag_test_bit searches
    // for.
    const char* test;
    // Used by MapToTaskExecutionPhaseID when bUTask_ is false, which is its default.
    long long rbl_phase;
    long long xtask_phase;
};
// The row number is the id value and the bit position of the tag, so reordering rows renumbers
// both enumerations. Row 4, eProcessExternalMsg, has id 4 and tag 16, and maps to phase 36, or 45
// with an XTask.
const RblApi kRblApis[] = {
    {"eRunExecutable", "IsEnabledRunExecutable", 33, 43},
    {"eSetUpExecutable", "IsEnabledSetUpExecutable", 31, 41},
    {"eTearDownExecutable", "IsEnabledTearDownExecutable", 32, 42},
    {"eProcessInternalMsg", "IsEnabledProcessInternalMsg", 34, 44},
    {"eProcessExternalMsg", "IsEnabledProcessExternalMsg", 36, 45},
    {"eProcessInternalQueue", "IsEnabledProcessInternalQueue", 35, 35},
    {"eProcessExternalQueue", "IsEnabledProcessExternalQueue", 37, 37},
    {"eOnTimeoutExpired", "IsEnabledOnTimeoutExpired", 38, 38},
    {"eOnRunProgressNotification", "IsEnabledOnRunProgressNotification", 38, 38},
    {"ePrepareCeasing", "IsEnabledPrepareCeasing", 0, 0},
    {"eRunCeaseIteration", "IsEnabledRunCeaseIteration", 0, 0},
    {"eProcFwcErrorHandlerCallback", "IsEnabledProcFwcErrorHandlerCallback", 0, 0},
};
// Must equal the number of rows in kRblApis, as the loops over the table rely on it.
constexpr long long kRblApiCount = 12;
// The tag of row 9 (512). Rows from here on do not count as execution callbacks, so new execution
// callbacks belong before it.
constexpr long long kPrepareCeasingTag = 1 << 9;
/// The order in which the tag tests are declared on the class.
const int kRblTestOrder[] = {0, 1, 2, 7, 4, 3, 6, 5, 8, 11, 9, 10};

void bind_rbl_api(py::module_& m) {
    ClassBuilder ids(m, "_ERblApiID", basetypes::fw_enum());
    for (long long i = 0; i < kRblApiCount; ++i) ids.member(kRblApis[i].id, i);
    // The name is composed from the member's own name here, not read from the text table as in
    // _EUTaskApiID.
    ids.def_property_readonly("functionName", [](py::handle self) {
        return py::object(basetypes::common_defines().attr("_CHAR_SIGN_UNDERSCORE")) + compact_name(self);
    });
    g_rbl_api_id.set(ids.unique().finish());

    ClassBuilder tags(m, "_ERblApiFuncTag", basetypes::fw_int_flag());
    tags.member("eNone", 0);
    for (long long i = 0; i < kRblApiCount; ++i) {
        // The `+ 1` skips the leading `e`: eRunExecutable becomes eRFTRunExecutable. Each id in
        // the table must therefore start with that one-letter prefix.
        std::string name = std::string("eRFT") + (kRblApis[i].id + 1);
        tags.member(name.c_str(), 1LL << i);
    }
    tags.def_property_readonly("isRunnableExecutionAPI",
                               [](py::handle self) {
                                   const long long v = int_value(self);
                                   // Compares the whole value: 511, all nine execution tags
                                   // together, passes, while 513 (eRFTRunExecutable with
                                   // eRFTPrepareCeasing) does not, since one higher bit lifts it
                                   // past the limit.
                                   return v != 0 && v < kPrepareCeasingTag;
                               })
        .def_property_readonly("functionName",
                               [](py::handle self) -> py::object {
                                   const long long bit = lowest_bit(self);
                                   if (bit < 0) return py::none();  // eNone names no callback
                                   return enum_member(g_rbl_api_id, bit).attr("functionName");
                               })
        .def(
            "MapToTaskExecutionPhaseID",
            [](py::handle self, py::handle bUTask_) {
                const long long v = int_value(self);
                // Only a single tag matches. Value 8 is row 3, giving phase 34, or 44 when bUTask_
                // is true; bUTask_ is evaluated only after a match.
                for (long long i = 0; i < kRblApiCount; ++i)
                    if (v == (1LL << i)) return phase(truth(bUTask_) ? kRblApis[i].xtask_phase : kRblApis[i].rbl_phase);
                // Reached by eNone and by combined masks, which belong to no single phase.
                return phase(0);
            },
            py::arg("bUTask_") = false);
    // kRblTestOrder holds each row number once; a row left out of it would get a tag but no test.
    for (int i : kRblTestOrder) add_tag_test(tags, kRblApis[i].test, g_rbl_tag, 1LL << i);
    add_mask_ops(tags, g_rbl_tag);
    g_rbl_tag.set(tags.unique().finish());

    // The stages rise in run order, which isPostRunPhase depends on: it is true for 223 and 224,
    // but not yet for eExecuteRunDone (222).
    ClassBuilder(m, "_ERunProgressID", basetypes::fw_int_enum())
        .member("eReadyToRun", 220)
        .member("eExecuteSetupDone", 221)
        .member("eExecuteRunDone", 222)
        .member("eExecuteTeardownDone", 223)
        .member("eRunDone", 224)
        .def_is("isReadyToRun", 220)
        .def_is("isExecuteSetupDone", 221)
        .def_property_readonly("isPostRunPhase", [](py::handle self) { return int_value(self) > 222; })
        .unique()
        .finish();

    // Step values count up from kRblExecStepFirst in the order of kRblExecStepNames, so a name's
    // position decides its value.
    ClassBuilder steps(m, "_ERblExecStepID", basetypes::fw_int_enum());
    long long value = kRblExecStepFirst;
    for (const char* name : kRblExecStepNames) steps.member(name, value++);
    steps.unique().finish();
}

}  // namespace

// `m` must already carry _ETaskXPhaseID when this is called, because the class is fetched from the
// module here.
void bind_service_vocabulary(py::module_& m) {
    py::object bitmask = py::reinterpret_borrow<py::object>(host(kBaseTypes2, "_EBitMask"));
    g_mask_test.set(bitmask.attr("IsEnumBitFlagSet"));
    g_mask_add.set(bitmask.attr("AddEnumBitFlag"));
    g_xphase.set(m.attr("_ETaskXPhaseID"));
    bind_service_ids(m);
    bind_utask_api(m);
    bind_rbl_api(m);
}

// The three accessors return borrowed handles: the Kept globals own the objects, and they are
// filled only by bind_service_vocabulary, which has to run first.
py::handle utask_api_tag_type() { return g_utask_tag; }
py::handle rbl_api_tag_type() { return g_rbl_tag; }
py::handle mask_test() { return g_mask_test; }

// Returns the bit position, not the mask value: "IsEnabledOnTimeoutExpired" gives 7, whose tag is
// 1 << 7 = 128. `test` must be a valid C string, as it goes straight to strcmp.
long long rbl_tag_test_bit(const char* test) {
    for (long long i = 0; i < kRblApiCount; ++i)
        if (std::strcmp(kRblApis[i].test, test) == 0) return i;
    return -1;
}

}  // namespace internal

// Answers from the integer value while the type's own isXTaskRunnable is in place. Otherwise it
// reads the attribute through Python, so a patched class or an object of another type gives its
// own answer.
bool is_xtask_runnable(py::handle rbl_type) {
    rv::assert_gil_held();
    using internal::g_rbl_type_members;
    if (g_rbl_type_members.keeps(rbl_type, rv::NativeMembers::bit(internal::kIsXTaskRunnable)))
        return internal::is_xtask_rbl_value(int_value(rbl_type));
    return is(rbl_type, NM("isXTaskRunnable"));
}

// The variant without the Python fallback: 1 or 0 when the native answer holds, -1 when it does
// not apply. Callers must test for -1 before using the result as a truth value, since -1 would
// count as true.
int own_is_xtask_runnable(py::handle rbl_type) {
    using internal::g_rbl_type_members;
    if (!g_rbl_type_members.keeps(rbl_type, rv::NativeMembers::bit(internal::kIsXTaskRunnable))) return -1;
    return internal::is_xtask_rbl_value(int_value(rbl_type)) ? 1 : 0;
}

}  // namespace rv::taskkit
