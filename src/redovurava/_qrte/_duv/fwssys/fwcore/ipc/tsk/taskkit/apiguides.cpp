// Task utilities: the API guides, which find out once which callbacks an application task
// (_UTaskApiGuide) or a runnable (_ARblApiGuide) provides, keep the callables and hold the
// execution command that a callback returned last.
//
// Callbacks are found by name on the Python object: a missing member or a value of None
// means "not provided", any other value counts as provided (callable or not). Only a missing
// member is absorbed; any other error of the look-up reaches the caller.
#include <array>
#include <unordered_map>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit/internal.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::taskkit {
namespace internal {
namespace {

using basetypes2::AbsSlotsObject;

constexpr const char* kBaseTypes2 = "redovurava._qrte._duv.fwssys.fwcore.types.basetypes2";

Kept g_flag_list;  // _EBitMask.GetIntegerBitFlagsList

void report(ec::Code code) { vlogfront::log_oec(true, coreerrorcodes::code(code)); }

bool is_instance_of(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

/// The value of `flag` when it is a member of an integer flag enumeration whose value fits a
/// long long and is not negative; -1 otherwise.
long long plain_flag_value(py::handle flag) {
    static const py::handle kIntFlag = host("enum", "IntFlag");  // kept by host() for the process's life
    if (!PyLong_Check(flag.ptr()) ||
        !PyType_IsSubtype(Py_TYPE(flag.ptr()), reinterpret_cast<PyTypeObject*>(kIntFlag.ptr())))
        return -1;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(flag.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow ? -1 : v;
}

/// Whether `tag` is set in `mask`: for two members of one integer flag enumeration their bits
/// (what the bit-mask test answers for them), else the bit-mask test.
bool mask_has(py::handle mask, py::handle tag) {
    if (Py_TYPE(mask.ptr()) == Py_TYPE(tag.ptr())) {
        const long long m = plain_flag_value(mask), t = m < 0 ? -1 : plain_flag_value(tag);
        if (t >= 0) return (m & t) != 0;
    }
    return truth(mask_test()(mask, tag));
}

/// The integer values of the bits of an excluded mask; false when the list cannot be made.
bool excluded_bits(py::handle mask, std::vector<long long>& out) {
    // a member of an integer flag enumeration: its bits, as the bit-mask helper lists them
    if (const long long v = plain_flag_value(mask); v >= 0) {
        for (int i = 0; i < 63; ++i)
            if (v & (1LL << i)) out.push_back(1LL << i);
        return true;
    }
    py::object list = g_flag_list.get()(mask);
    if (list.is_none()) return false;
    for (py::handle v : list) out.push_back(int_value(v));
    return true;
}

bool is_excluded(const std::vector<long long>& excluded, long long value) {
    for (long long v : excluded)
        if (v == value) return true;
    return false;
}

py::object record_exec_cmd(py::object& field, py::handle xcmd_, bool convert) {
    // The class's ConvertFrom: its C++ body while the class keeps it, a replacement by name.
    py::object v = convert ? basetypes::class_convert_exec_cmd(xcmd_) : py::reinterpret_borrow<py::object>(xcmd_);
    field = v;
    return v;
}
py::object record_exec_cmd(py::object& field, py::handle xcmd_, py::handle bApplyConvertBefore_) {
    return record_exec_cmd(field, xcmd_, truth(bApplyConvertBefore_));
}

/// The members of a tag enumeration with their values and callback names, and the members of
/// the masks made from them, kept per class version (the host gives the class a new version
/// tag whenever it or a base changes): the guides build their masks from integers and make
/// the member of the result once, as the enumeration's `|` would (it keeps one member per
/// value). Only the guides' own tag classes are kept here.
struct TagTable {
    struct Tag {
        PyObject* member;  // referenced for the process's life
        long long value;
        PyObject* name;  // its functionName, referenced for the process's life
    };
    PyTypeObject* tp = nullptr;
    unsigned int version = 0;
    std::vector<Tag> tags;
    std::unordered_map<long long, PyObject*> masks;  // referenced for the process's life

    bool current(py::handle cls) const {
        auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
        return tp == t && version != 0 && hostapi::type_version(t) == version;
    }
    void load(py::handle cls) {
        static const Kept kName = Kept::interned("functionName");
        tags.clear();
        masks.clear();  // the members stay referenced: other masks may still hold them
        for (py::handle tag : cls) {
            py::object name = tag.attr(kName.get());
            tags.push_back(
                Tag{py::reinterpret_borrow<py::object>(tag).release().ptr(), int_value(tag), name.release().ptr()});
        }
        tp = reinterpret_cast<PyTypeObject*>(cls.ptr());
        version = hostapi::assign_type_version(tp);
    }
    /// The member of `cls` for the mask value `v`.
    py::object mask(py::handle cls, long long v) {
        auto it = masks.find(v);
        if (it != masks.end()) return py::reinterpret_borrow<py::object>(it->second);
        py::object m = cls(v);
        masks.emplace(v, py::object(m).release().ptr());
        return m;
    }
};

TagTable& rbl_tags() {
    static TagTable* t = new TagTable();  // kept for the process's life
    if (!t->current(rbl_api_tag_type())) t->load(rbl_api_tag_type());
    return *t;
}

TagTable& utask_tags() {
    static TagTable* t = new TagTable();  // kept for the process's life
    if (!t->current(utask_api_tag_type())) t->load(utask_api_tag_type());
    return *t;
}

/// The text of one mask: its head (label and hexadecimal value), then one line per set tag.
py::object mask_text(py::handle tag_cls, py::handle mask, bool excluded) {
    py::object label = coretdbengine::get_text(excluded ? tid::eMisc_Shared_ApiGuide_ExcludedApiMask
                                                        : tid::eMisc_Shared_ApiGuide_ApiMask);
    py::object hex = host("builtins", "hex")(int_value(mask));
    py::object head = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_005).attr("format")(label, hex);
    py::handle cd = basetypes::common_defines();
    py::object lines = cd.attr("_STR_EMPTY");
    for (py::handle tag : tag_cls) {
        if (int_value(tag) == 0 || !mask_has(mask, tag)) continue;
        lines = lines + cd.attr("_CHAR_SIGN_TAB") + tag.attr("functionName") + cd.attr("_CHAR_SIGN_LF");
    }
    if (truth(lines)) head = head + cd.attr("_CHAR_SIGN_LF") + lines.attr("rstrip")();
    return head;
}

py::object guide_text(const char* cls_name, py::handle tag_cls, py::handle mask, py::handle excl, bool compact) {
    if (mask.is_none()) return py::none();
    py::object text = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_004)
                          .attr("format")(cls_name, coretdbengine::get_text(tid::eMisc_Shared_ApiGuide_ApiMask),
                                          mask_text(tag_cls, mask, false));
    if (!compact && !excl.is_none())
        text = text + coretdbengine::get_text(tid::eMisc_Shared_NewlineTab) + mask_text(tag_cls, excl, true);
    return text;
}

// ----------------------------------------------------------------------------------------
// _UTaskApiGuide

struct UTaskApiGuide : AbsSlotsObject {
    py::object ht = py::none();    ///< the framework thread (referenced)
    py::object m = py::none();     ///< API mask
    py::object phxr = py::none();  ///< run callback
    py::object phxs = py::none();  ///< setup callback
    py::object phxt = py::none();  ///< teardown callback
    py::object xcr = py::none();   ///< returned execution command
    py::object xm = py::none();    ///< excluded API mask as given

    void clear() {
        m = py::none();
        ht = py::none();
        xm = py::none();
        xcr = py::none();
        phxr = py::none();
        phxs = py::none();
        phxt = py::none();
    }
    py::object* slot(long long tag) {
        switch (tag) {
            case 1:
                return &phxr;
            case 2:
                return &phxs;
            case 4:
                return &phxt;
            default:
                return nullptr;
        }
    }
};

Kept g_utask_guide_cls;  // _UTaskApiGuide

void utask_guide_init(py::handle self, py::handle fwthrd_, py::handle xtXM_) {
    auto& g = pyinternals::part_of_class<UTaskApiGuide>(self, g_utask_guide_cls);
    g.clear();
    basetypes2::init_root(self);
    if (fwthrd_.is_none()) {
        report(ec::VFE_00245);
        basetypes2::clean_up(self);
        return;
    }
    std::vector<long long> excluded;
    if (!xtXM_.is_none()) {
        if (!is_instance_of(xtXM_, utask_api_tag_type())) {
            report(ec::VFE_00247);
            basetypes2::clean_up(self);
            return;
        }
        if (!excluded_bits(xtXM_, excluded)) {
            report(ec::VFE_00248);
            basetypes2::clean_up(self);
            return;
        }
    }
    py::handle tag_cls = utask_api_tag_type();
    g.ht = py::reinterpret_borrow<py::object>(fwthrd_);
    g.xm = py::reinterpret_borrow<py::object>(xtXM_);

    // A thread without a connection, or a connection without an agent, has no task to ask:
    // it provides no run callback.
    static const Kept kConn = Kept::interned("_utConn");
    static const Kept kAgent = Kept::interned("_utAgent");
    static const Kept kInst = Kept::interned("_xtInst");
    py::object inst = getattr_or_none(fwthrd_, kConn);
    if (!inst.is_none()) inst = getattr_or_none(inst, kAgent);
    if (!inst.is_none()) inst = getattr_or_none(inst, kInst);

    // The mask is built as an integer (each tag is a bit of its own) and made a member of the
    // tag enumeration at the end, as the runnable's guide does: the member that adding tag by tag
    // would give (no tag at all: the default mask).
    TagTable& tags = utask_tags();
    long long bits = 0;
    bool unknown_tag = false;
    if (!inst.is_none()) {
        for (const TagTable::Tag& tag : tags.tags) {
            const long long v = tag.value;
            if (v == 0 || (bits & v) != 0 || is_excluded(excluded, v)) continue;
            if (!PyUnicode_Check(tag.name)) continue;  // no text: nothing can be found
            py::object cb = getattr_or_none(inst, tag.name);
            if (cb.is_none()) continue;
            py::object* slot = g.slot(v);
            if (!slot) {
                unknown_tag = true;
                break;
            }
            bits |= v;
            *slot = cb;
        }
    }
    g.m = unknown_tag ? py::none() : tags.mask(tag_cls, bits);
    if (g.phxr.is_none()) g.m = py::none();
    if (g.m.is_none()) {
        basetypes2::clean_up(self);
        report(ec::VFE_00249);
    }
}

/// The members of _UTaskApiGuide that the engine's C++ callers read from the part (bit i:
/// member i). Each stand-in reads what the member's own body reads: a subclass keeping the
/// members may take it.
enum UTaskGuideMember { kUtSetGetReturned, kUtProvidesSetUp, kUtProvidesTearDown, kUtProvidesApi };
NativeMembers g_utask_guide_members("_UTaskApiGuide", {"_SetGetReturnedExecCmd", "isProvidingSetUpXTask",
                                                       "isProvidingTearDownXTask", "_IsProvidingApiFunction"});

/// The task guide's _CleanUp: an exact guide's part read directly, any other through the cast.
void utask_guide_clean_up(py::handle self) {
    pyinternals::part_of_class<UTaskApiGuide>(self, g_utask_guide_cls).clear();
}

void bind_utask_guide(py::module_& m) {
    auto cls = basetypes2::object_class<UTaskApiGuide, AbsSlotsObject>(m, "_UTaskApiGuide");
    g_utask_guide_cls.set(cls);
    def_init(cls, &utask_guide_init, py::arg("fwthrd_"), py::arg("xtXM_"));
    auto provides = [](long long tag) {
        return [tag](const UTaskApiGuide& g) { return !g.m.is_none() && mask_has(g.m, utask_api_tag_type()(tag)); };
    };
    cls.def_property_readonly("isProvidingSetUpXTask", provides(2))
        .def_property_readonly("isProvidingTearDownXTask", provides(4))
        .def_property(
            "runXTask", [](const UTaskApiGuide& g) { return g.phxr; },
            [](UTaskApiGuide& g, py::object val_) { g.phxr = std::move(val_); })
        .def_property(
            "setUpXTask", [](const UTaskApiGuide& g) { return g.phxs; },
            [](UTaskApiGuide& g, py::object val_) { g.phxs = std::move(val_); })
        .def_property(
            "tearDownXTask", [](const UTaskApiGuide& g) { return g.phxt; },
            [](UTaskApiGuide& g, py::object val_) { g.phxt = std::move(val_); })
        .def_property_readonly("apiMask", [](const UTaskApiGuide& g) { return g.m; })
        .def_property_readonly("exclApiMask", [](const UTaskApiGuide& g) { return g.xm; })
        .def_property_readonly("_xcmdReturn", [](const UTaskApiGuide& g) { return g.xcr; })
        .def_property_readonly("_coreThread", [](const UTaskApiGuide& g) { return g.ht; })
        .def(
            "_IsProvidingApiFunction",
            [](const UTaskApiGuide& g, py::handle apiFTag_) {
                return !g.m.is_none() && truth(utask_api_tag_type().attr("IsEnabledApiFunction")(g.m, apiFTag_));
            },
            py::arg("apiFTag_"))
        .def(
            "_SetGetReturnedExecCmd",
            [](UTaskApiGuide& g, py::handle xcmd_, py::handle bApplyConvertBefore_) {
                return record_exec_cmd(g.xcr, xcmd_, bApplyConvertBefore_);
            },
            py::arg("xcmd_"), py::arg("bApplyConvertBefore_") = true)
        .def(
            "_ToString",
            [](const UTaskApiGuide& g, py::handle bCompact_) {
                return guide_text("_UTaskApiGuide", utask_api_tag_type(), g.m, g.xm, truth(bCompact_));
            },
            py::arg("bCompact_") = true);
    def_noargs<&utask_guide_clean_up>(cls, "_CleanUp");
    basetypes2::register_clean_up(cls, &utask_guide_clean_up);
    g_utask_guide_members.bind(cls);
}

// ----------------------------------------------------------------------------------------
// _ARblApiGuide

/// The callback slots in the order in which the clean-up clears them, each with the bit
/// index of its tag (-1: a slot without a tag, filled only through its setter).
enum RblSlot {
    kGetRunLoopCycleTimeout,
    kPrepareCeasing,
    kOnTimeoutExpired,
    kRunCeaseIteration,
    kOnRunProgressNotification,
    kProcFwcTENotification,
    kProcFwcErrorHandlerCallback,
    kRunExecutable,
    kSetUpRunnable,
    kTearDownRunnable,
    kProcExternalMsg,
    kProcInternalMsg,
    kProcExternalQueue,
    kProcInternalQueue,
    kRblSlotCount
};
struct RblSlotDef {
    const char* accessor;
    int bit;
};
const RblSlotDef kRblSlots[kRblSlotCount] = {
    {"getRunLoopCycleTimeout", -1},
    {"prepareCeasing", 9},
    {"onTimeoutExpired", 7},
    {"runCeaseIteration", 10},
    {"onRunProgressNotification", 8},
    {"procFwcTENotification", -1},
    {"procFwcErrorHandlerCallback", 11},
    {"runExecutable", 0},
    {"setUpRunnable", 1},
    {"tearDownRunnable", 2},
    {"procExternalMsg", 4},
    {"procInternalMsg", 3},
    {"procExternalQueue", 6},
    {"procInternalQueue", 5},
};

struct ARblApiGuide : AbsSlotsObject {
    py::object r = py::none();    ///< the runnable (referenced)
    py::object m = py::none();    ///< API mask
    py::object xm = py::none();   ///< excluded API mask as given
    py::object xcr = py::none();  ///< returned execution command
    long long bits = -1;          ///< the API mask's value (-1: no mask)
    std::array<py::object, kRblSlotCount> slots{};

    ARblApiGuide() { slots.fill(py::none()); }
    void clear() {
        r = py::none();
        m = py::none();
        bits = -1;
        xm = py::none();
        xcr = py::none();
        slots.fill(py::none());
    }
    int slot_of_bit(long long bit) const {
        for (int i = 0; i < kRblSlotCount; ++i)
            if (kRblSlots[i].bit == bit) return i;
        return -1;
    }
};

Kept g_rbl_guide_cls;  // _ARblApiGuide

/// The members of _ARblApiGuide that the engine's C++ callers read from the part (bit i: member
/// i): the mask, the recording of a returned command and the predicates, which the mask's bits
/// answer. Each stand-in reads what the member's own body reads: a subclass keeping the members
/// may take it.
enum RblGuideMember { kRgApiMask, kRgSetGetReturned, kRgFirstPredicate };
NativeMembers g_rbl_guide_members("_ARblApiGuide",
                                  {"apiMask", "_SetGetReturnedExecCmd", "_isProvidingRunExecutable",
                                   "_isProvidingSetUpRunnable", "_isProvidingTearDownRunnable",
                                   "_isProvidingOnTimeoutExpired", "_isProvidingProcessExternalMsg",
                                   "_isProvidingProcessInternalMsg", "_isProvidingProcessExternalQueue",
                                   "_isProvidingProcessInternalQueue", "_isProvidingOnRunProgressNotification",
                                   "_isProvidingRunCeaseIteration", "_isProvidingPrepareCeasing",
                                   "_isProvidingProcFwcErrorHandlerCallback"});
/// The predicates (the members from kRgFirstPredicate on).
uint64_t rbl_guide_predicates() { return g_rbl_guide_members.all() & ~(NativeMembers::bit(kRgFirstPredicate) - 1); }

/// Whether the guide's mask is the member its integer was made into (the mask tests then read
/// the integer: what the tag enumeration's tests answer for its own members).
bool own_mask_of(const ARblApiGuide& g) {
    return g.bits >= 0 && Py_TYPE(g.m.ptr()) == reinterpret_cast<PyTypeObject*>(rbl_api_tag_type().ptr());
}

void rbl_guide_fail(py::handle self, ec::Code code) {
    report(code);
    basetypes2::clean_up(self);
}

void rbl_guide_init(py::handle self, py::handle rbl_, py::handle rblXM_) {
    auto& g = pyinternals::part_of_class<ARblApiGuide>(self, g_rbl_guide_cls);
    g.clear();
    g.r = py::reinterpret_borrow<py::object>(rbl_);
    basetypes2::init_root(self);
    std::vector<long long> excluded;
    py::handle tag_cls = rbl_api_tag_type();
    if (!rblXM_.is_none()) {
        if (!is_instance_of(rblXM_, tag_cls)) return rbl_guide_fail(self, ec::VFE_00148);
        if (!excluded_bits(rblXM_, excluded)) return rbl_guide_fail(self, ec::VFE_00149);
    }
    // The mask is built as an integer (each tag is a bit of its own, tested once) and made a
    // member of the tag enumeration at the end: the member that adding tag by tag would give.
    TagTable& tags = rbl_tags();
    long long bits = 0;
    g.xm = py::reinterpret_borrow<py::object>(rblXM_);
    for (const TagTable::Tag& tag : tags.tags) {
        const long long v = tag.value;
        if (v == 0 || (bits & v) != 0 || is_excluded(excluded, v)) continue;
        py::object cb = getattr_or_none(rbl_, tag.name);
        if (cb.is_none()) continue;
        bits |= v;
        long long bit = 0;
        while (((v >> bit) & 1) == 0) ++bit;
        const int slot = g.slot_of_bit(bit);
        if (slot < 0) {
            g.xm = py::none();
            return rbl_guide_fail(self, ec::VFE_00150);
        }
        g.slots[slot] = cb;
    }
    g.m = tags.mask(tag_cls, bits);
    g.bits = bits;
}

/// The guide's _CleanUp: an exact guide's part read directly, any other through the cast.
void rbl_guide_clean_up(py::handle self) { pyinternals::part_of_class<ARblApiGuide>(self, g_rbl_guide_cls).clear(); }

void bind_rbl_guide(py::module_& m) {
    auto cls = basetypes2::object_class<ARblApiGuide, AbsSlotsObject>(m, "_ARblApiGuide");
    g_rbl_guide_cls.set(cls);
    def_init(cls, &rbl_guide_init, py::arg("rbl_"), py::arg("rblXM_"));
    for (int i = 0; i < kRblSlotCount; ++i)
        cls.def_property(
            kRblSlots[i].accessor, [i](const ARblApiGuide& g) { return g.slots[i]; },
            [i](ARblApiGuide& g, py::object vv_) { g.slots[i] = std::move(vv_); });
    cls.def_property_readonly("apiMask", [](const ARblApiGuide& g) { return g.m; })
        .def_property_readonly("exclApiMask", [](const ARblApiGuide& g) { return g.xm; });

    static const std::pair<const char*, const char*> kQueries[] = {
        {"_isProvidingRunExecutable", "IsEnabledRunExecutable"},
        {"_isProvidingSetUpRunnable", "IsEnabledSetUpExecutable"},
        {"_isProvidingTearDownRunnable", "IsEnabledTearDownExecutable"},
        {"_isProvidingOnTimeoutExpired", "IsEnabledOnTimeoutExpired"},
        {"_isProvidingProcessExternalMsg", "IsEnabledProcessExternalMsg"},
        {"_isProvidingProcessInternalMsg", "IsEnabledProcessInternalMsg"},
        {"_isProvidingProcessExternalQueue", "IsEnabledProcessExternalQueue"},
        {"_isProvidingProcessInternalQueue", "IsEnabledProcessInternalQueue"},
        {"_isProvidingOnRunProgressNotification", "IsEnabledOnRunProgressNotification"},
        {"_isProvidingRunCeaseIteration", "IsEnabledRunCeaseIteration"},
        {"_isProvidingPrepareCeasing", "IsEnabledPrepareCeasing"},
        {"_isProvidingProcFwcErrorHandlerCallback", "IsEnabledProcFwcErrorHandlerCallback"},
    };
    for (const auto& [query, test] : kQueries) {
        std::string t(test);
        cls.def_property_readonly(query, [t](const ARblApiGuide& g) {
            if (g.m.is_none()) return false;
            const long long bit = rbl_tag_test_bit(t.c_str());
            if (bit >= 0 && own_mask_of(g)) return ((g.bits >> bit) & 1) != 0;
            return truth(rbl_api_tag_type().attr(t.c_str())(g.m));
        });
    }
    cls.def(
           "_IsProvidingApiFunction",
           [](const ARblApiGuide& g, py::handle apiFTag_) {
               if (g.m.is_none()) return false;
               if (own_mask_of(g) && Py_TYPE(apiFTag_.ptr()) == Py_TYPE(g.m.ptr())) {
                   const long long v = int_value(apiFTag_);
                   return (g.bits & v) != 0;
               }
               return truth(rbl_api_tag_type().attr("IsEnabledApiFunction")(g.m, apiFTag_));
           },
           py::arg("apiFTag_"))
        .def_property_readonly("_xcmdReturn", [](const ARblApiGuide& g) { return g.xcr; })
        .def_property_readonly("_runnable", [](const ARblApiGuide& g) { return g.r; })
        .def(
            "_SetGetReturnedExecCmd",
            [](ARblApiGuide& g, py::handle xcmd_, py::handle bApplyConvertBefore_) {
                return record_exec_cmd(g.xcr, xcmd_, bApplyConvertBefore_);
            },
            py::arg("xcmd_"), py::arg("bApplyConvertBefore_") = true)
        .def(
            "_ToString",
            [](const ARblApiGuide& g, py::handle bCompact_) {
                return guide_text("_ARblApiGuide", rbl_api_tag_type(), g.m, g.xm, truth(bCompact_));
            },
            py::arg("bCompact_") = true);
    def_noargs<&rbl_guide_clean_up>(cls, "_CleanUp");
    g_rbl_guide_members.bind(cls);
}

}  // namespace

void bind_api_guides(py::module_& m) {
    py::object bitmask = py::reinterpret_borrow<py::object>(host(kBaseTypes2, "_EBitMask"));
    g_flag_list.set(bitmask.attr("GetIntegerBitFlagsList"));
    bind_utask_guide(m);
    bind_rbl_guide(m);
}

}  // namespace internal

long long rbl_guide_bits(py::handle guide) {
    using internal::g_rbl_guide_members;
    const auto* g = g_rbl_guide_members.native<internal::ARblApiGuide>(guide, internal::rbl_guide_predicates());
    if (!g) return -2;
    if (g->m.is_none()) return -1;
    return internal::own_mask_of(*g) ? g->bits : -2;
}

py::object rbl_guide_set_get_returned(py::handle guide, py::handle xcmd, bool convert) {
    using internal::g_rbl_guide_members;
    auto* g =
        g_rbl_guide_members.native<internal::ARblApiGuide>(guide, NativeMembers::bit(internal::kRgSetGetReturned));
    if (!g) return py::object();
    return internal::record_exec_cmd(g->xcr, xcmd, convert);
}

py::object utask_guide_set_get_returned(py::handle guide, py::handle xcmd, bool convert) {
    using internal::g_utask_guide_members;
    auto* g =
        g_utask_guide_members.native<internal::UTaskApiGuide>(guide, NativeMembers::bit(internal::kUtSetGetReturned));
    if (!g) return py::object();
    return internal::record_exec_cmd(g->xcr, xcmd, convert);
}

int utask_guide_provides(py::handle guide, long long tag) {
    using internal::g_utask_guide_members;
    // the predicate the tag's answer stands for (none for a tag without one)
    const uint64_t need = tag == 2   ? NativeMembers::bit(internal::kUtProvidesSetUp)
                          : tag == 4 ? NativeMembers::bit(internal::kUtProvidesTearDown)
                                     : 0;
    internal::UTaskApiGuide* g = g_utask_guide_members.native<internal::UTaskApiGuide>(guide, need);
    if (!g) return -1;
    if (g->m.is_none()) return 0;
    // the members of the two phases asked per cycle, made once (as the property makes them)
    static Kept setup, teardown;
    Kept* k = tag == 2 ? &setup : tag == 4 ? &teardown : nullptr;
    if (!k) return internal::mask_has(g->m, internal::utask_api_tag_type()(tag)) ? 1 : 0;
    if (!*k) k->keep(internal::utask_api_tag_type()(tag));
    // a mask of the tag's own flag class shares the tag's bit or not (what the test answers)
    if (Py_TYPE(g->m.ptr()) == Py_TYPE(k->get().ptr())) return (int_value(g->m) & tag) != 0 ? 1 : 0;
    return internal::mask_has(g->m, k->get()) ? 1 : 0;
}

int utask_guide_provides_api(py::handle guide, py::handle tag) {
    using internal::g_utask_guide_members;
    const auto* g =
        g_utask_guide_members.native<internal::UTaskApiGuide>(guide, NativeMembers::bit(internal::kUtProvidesApi));
    if (!g) return -1;
    return !g->m.is_none() && internal::mask_has(g->m, tag) ? 1 : 0;
}

py::object make_utask_guide(py::handle fwthrd, py::handle xtXM) {
    py::object guide = pyinternals::allocate(loaded(internal::g_utask_guide_cls, "taskkit"));
    internal::utask_guide_init(guide, fwthrd, xtXM);
    return guide;
}

py::object make_rbl_guide(py::handle rbl, py::handle rblXM) {
    py::object guide = pyinternals::allocate(loaded(internal::g_rbl_guide_cls, "taskkit"));
    internal::rbl_guide_init(guide, rbl, rblXM);
    return guide;
}

py::object rbl_guide_api_mask(py::handle guide) {
    using internal::g_rbl_guide_members;
    const auto* g = g_rbl_guide_members.native<internal::ARblApiGuide>(guide, NativeMembers::bit(internal::kRgApiMask));
    return g ? g->m : py::object();
}

}  // namespace rv::taskkit
