// Subsystem share: the module redovurava._qrte._duv.fwssys.assys.ssyscommons.
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretextid.hpp"
#include "rv/ec.hpp"
#include "rv/native.hpp"
#include "rv/sync.hpp"

namespace rv::ssyscommons {

namespace detail {
corerteconfig::CoreRteConfig* g_rte_cfg = nullptr;
}  // namespace detail

namespace {

constexpr const char* kModule = "ssyscommons";
Kept g_ssc, g_esscf, g_share, g_subsys_id, g_urgent_warning, g_default_mask;

struct Names {
    Kept rte_st = Kept::interned("_SSysCommons__rteSt"), mxt = Kept::interned("_SSysCommons__theMXT"),
         attached = Kept::interned("isAttachedToFW"), is_public = Kept::interned("_isPublicSubsystem"),
         is_tmr = Kept::interned("_isTmr"), is_mp = Kept::interned("_isMP"), value = Kept::interned("value"),
         is_deinject = Kept::interned("isDeInject"), hmlzac = Kept::interned("_HMLZAC"),
         hmlzag = Kept::interned("_HMLZAG"), name = Kept::interned("name");
};
const Names& names() {
    static const Names n;
    return n;
}

// The share's changing values besides the main task and the register (both class attributes
// of _SSysCommons): guarded by the share's lock, read and written with the GIL held.
using ShareLock = RankedMutex<std::recursive_mutex>;
/// The share's lock. An injection replaces it while another thread may hold the old one:
/// every operation keeps the lock object it took and releases that one.
std::shared_ptr<ShareLock>& share_lock() {
    static auto* lock = new std::shared_ptr<ShareLock>(std::make_shared<ShareLock>(lockorder::Rank::ssys_share));
    return *lock;
}
/// __lstWng (null: none) and __numKBI.
std::vector<long long>* g_lst_wng = nullptr;
long long g_num_kbi = 0;

/// Holds the share's current lock for the life of the scope.
class ShareGuard {
public:
    ShareGuard() : lock_(share_lock()), guard_(*lock_) {}

private:
    std::shared_ptr<ShareLock> lock_;
    LockGuard<ShareLock> guard_;
};

py::handle share() { return loaded(g_share, kModule); }

/// The register the share holds: the class attribute _SSysCommons__rteSt, a plain attribute that
/// Python code reads and assigns (a test's monkeypatch and its undo included). The queues read it
/// on every push: remembered while the class keeps its version.
ClassAttribute g_rte_st_attr("_SSysCommons__rteSt", ClassAttribute::Scope::own);

// ---------------------------------------------------------------------------------------
// _SSC._ESSCF flag tests.

bool is_int_flag(py::handle o) {
    int r = PyObject_IsInstance(o.ptr(), host("enum", "IntFlag").ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// __IsSubsysFlagSet: the mask holds every flag given (one flag or a list).
bool is_subsys_flag_set(py::handle mask, py::handle flags) {
    if (!is_int_flag(mask)) return false;
    py::list items;
    if (PyList_Check(flags.ptr()))
        items = py::reinterpret_borrow<py::list>(flags);
    else
        items.append(flags);
    for (py::handle f : items) {
        if (Py_TYPE(f.ptr()) != Py_TYPE(mask.ptr()) || !is_int_flag(f)) return false;
        if ((int_value(f) & int_value(mask)) == 0) return false;
    }
    return true;
}

void bind_switches(py::module_& m) {
    py::object ssc = ClassBuilder(m, "_SSC", host("builtins", "object")).finish();
    auto test = [](unsigned bit) {
        return [bit](py::handle eSubsysMask_) { return is_subsys_flag_set(eSubsysMask_, g_esscf.get()(bit)); };
    };
    g_esscf.set(
        ClassBuilder(ssc, "_ESSCF", host("enum", "IntFlag"))
            .member("eNone", kNone)
            .member("eSubsysTmrMgr", kSubsysTmrMgr)
            .member("eIntQueueSupport", kIntQueueSupport)
            .member("eSelfExtMessaging", kSelfExtMessaging)
            .member("eAutoCreateCluster", kAutoCreateCluster)
            .member("eAnonymousAddressing", kAnonymousAddressing)
            .member("eCustomPayloadSerDes", kCustomPayloadSerDes)
            .member("eNegativeDispatchFilters", kNegativeDispatchFilters)
            .member("eMandatorySenderExtQueue", kMandatorySenderExtQueue)
            .def_property_readonly("_compactName",
                                   [](py::handle self) -> py::object {
                                       py::object n = self.attr(names().name.get());
                                       if (n.is_none()) return n;
                                       return n[py::slice(1, std::nullopt, std::nullopt)];
                                   })
            .def_static("_IsIntQueueSupportSet", test(kIntQueueSupport), py::arg("eSubsysMask_"))
            .def_static("_IsSelfExtMessaging", test(kSelfExtMessaging), py::arg("eSubsysMask_"))
            .def_static("_IsSubsysTmrMgrSet", test(kSubsysTmrMgr), py::arg("eSubsysMask_"))
            .def_static("_IsAutoCreateClusterSet", test(kAutoCreateCluster), py::arg("eSubsysMask_"))
            .def_static("_IsAnonymousAddressingSet", test(kAnonymousAddressing), py::arg("eSubsysMask_"))
            .def_static("_IsNegativeDispatchFiltersSet", test(kNegativeDispatchFilters), py::arg("eSubsysMask_"))
            .def_static("_IsMandatorySenderExtQueueSet", test(kMandatorySenderExtQueue), py::arg("eSubsysMask_"))
            .def_static("_IsCustomPayloadSerDesSet", test(kCustomPayloadSerDes), py::arg("eSubsysMask_"))
            .def_static(mangle("_ESSCF", "__IsSubsysFlagSet").c_str(), &is_subsys_flag_set, py::arg("eSubsysMask_"),
                        py::arg("eBitFlags_"))
            .unique()
            .finish());
    py::object cfg = corerteconfig::instance();
    detail::g_rte_cfg = &corerteconfig::part(cfg);
    ssc.attr(mangle("_SSC", "__RTE_CFG").c_str()) = cfg;
    g_default_mask.set(g_esscf.get()(kSubsystemMask));
    ssc.attr(mangle("_SSC", "__SUBSYSTEM_CONFIG_BM").c_str()) = g_default_mask.get();
    const std::pair<const char*, bool (*)()> queries[] = {
        {"_IsSubsysXMsgEnabled", &is_xmsg_enabled},
        {"_IsSubsysXmpEnabled", &is_xmp_enabled},
        {"_IsSubsysXmpXcpTrackingDisabled", &is_xmp_xcp_tracking_disabled},
        {"_IsSubsysTmrConfigured", [] { return is_tmr_configured(); }},
        {"_IsInternalQueueSupportEnabled", &is_internal_queue_support_enabled},
        {"_IsSelfExternalMessagingEnabled", &is_self_external_messaging_enabled},
        {"_IsAnonymousAddressingEnabled", &is_anonymous_addressing_enabled},
        {"_IsAutoCreateClusterEnabled", [] { return is_auto_create_cluster_enabled(); }},
        {"_IsNegativeDispatchFiltersEnabled", &is_negative_dispatch_filters_enabled},
        {"_IsCustomPayloadSerDesEnabled", &is_custom_payload_serdes_enabled},
        {"_IsSenderExternalQueueSupportMandatory", &is_sender_external_queue_support_mandatory}};
    for (const auto& [name, q] : queries)
        ssc.attr(name) = host("builtins", "staticmethod")(py::cpp_function(q, py::name(name)));
    g_ssc.set(ssc);
}

// ---------------------------------------------------------------------------------------
// _SSysCommons.

struct SSysCommons {};

/// What a subsystem id is: not public, or the timer, multi-processing or messaging share.
enum SubsysKind { kNotPublic, kTmrShare, kMPShare, kMsgShare };

SubsysKind kind_by_name(py::handle id) {
    if (!truth(id.attr(names().is_public.get()))) return kNotPublic;
    if (truth(id.attr(names().is_tmr.get()))) return kTmrShare;
    if (truth(id.attr(names().is_mp.get()))) return kMPShare;
    return kMsgShare;
}

/// The kind of `id`, asked of it by name.
SubsysKind kind_of(py::handle id) { return kind_by_name(id); }

/// __CheckOnDisabledSubsys.
bool check_on_disabled_subsys(py::handle id, bool warn, bool force, py::handle annex) {
    int r = PyObject_IsInstance(id.ptr(), g_subsys_id.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) return true;
    const SubsysKind kind = kind_of(id);
    if (kind == kNotPublic) return false;
    ec::Code code;
    tid::Id text;
    bool enabled;
    if (kind == kTmrShare) {
        enabled = is_tmr_configured(), code = ec::UE_00239, text = tid::eLogMsg_FwSubsysShare_TID_001;
    } else if (kind == kMPShare) {
        enabled = is_xmp_enabled(), code = ec::UE_00240, text = tid::eLogMsg_FwSubsysShare_TID_002;
    } else {
        enabled = is_xmsg_enabled(), code = ec::UE_00241, text = tid::eLogMsg_FwSubsysShare_TID_003;
    }
    if (enabled) return false;
    if (!warn) return true;
    long long value = int_value(id.attr(names().value.get()));
    bool report = force;
    {
        // Only the warned ids' list under the share's lock: the warning is made and logged once
        // it is given back.
        ShareGuard guard;
        if (!g_lst_wng) g_lst_wng = new std::vector<long long>();
        if (std::find(g_lst_wng->begin(), g_lst_wng->end(), value) == g_lst_wng->end()) {
            g_lst_wng->push_back(value);
            report = true;
        }
    }
    if (report) {
        py::object msg = coretdbengine::get_text(text);
        int a = PyObject_IsInstance(annex.ptr(), coretextid::type().ptr());
        if (a < 0) throw py::error_already_set();
        if (a) {
            py::object annex_text = coretdbengine::get_text(annex);
            py::object head = msg[py::slice(std::nullopt, -1, std::nullopt)];
            py::object colon = basetypes::common_defines().attr("_CHAR_SIGN_COLON");
            py::object tail = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_012).attr("format")(annex_text);
            msg = head + colon + tail;
        }
        logfront::xlog_error_ec(coreerrorcodes::code(code), msg);
    }
    return true;
}

/// The main XTask registered in the share while it is attached to the framework: asked by name
/// with the share's lock given back; one no longer attached is dropped from the share unless
/// another one was registered meanwhile.
py::object get_main_xtask() {
    py::object mxt;
    {
        ShareGuard guard;
        mxt = share().attr(names().mxt.get());
    }
    if (mxt.is_none() || truth(mxt.attr(names().attached.get()))) return mxt;
    ShareGuard guard;
    py::handle cls = share();
    if (py::object(cls.attr(names().mxt.get())).is(mxt)) cls.attr(names().mxt.get()) = py::none();
    return py::none();
}

/// Books a keyboard interrupt; its warning (which formats `msg`) is given before the share's
/// lock is taken.
long long book(py::handle msg, bool ignore_wng) {
    if (!ignore_wng) g_urgent_warning.get()(msg, true);
    ShareGuard guard;
    return ++g_num_kbi;
}

void dep_injection(py::handle cmd) {
    if (truth(getattr_or_none(cmd, names().is_deinject.get()))) {
        if (g_lst_wng) g_lst_wng->clear();
        delete g_lst_wng;
        g_lst_wng = nullptr;
        share().attr(names().mxt.get()) = py::none();
        return;
    }
    g_num_kbi = 0;
    share_lock() = std::make_shared<ShareLock>(lockorder::Rank::ssys_share);
}

void bind_share(py::module_& m, py::handle register_type) {
    py::class_<SSysCommons> cls(m, "_SSysCommons", neutral_state<SSysCommons>());
    def_init(cls, [](py::handle) {});
    cls.attr(names().mxt.get()) = py::none();
    cls.attr(names().rte_st.get()) = register_type();  // an instance of the interface: the neutral answers
    const py::object N = py::none();
    cls.def_static("_HMDivCE", &run_state);
    cls.def_static(
        "_HMDivCG", [](py::object rs_) { share().attr(names().rte_st.get()) = rs_; }, py::arg("rs_"));
    cls.def_static("_GetMainXTask", &get_main_xtask);
    cls.def_static(
        "_SetMainXTask",
        [](py::object mainXT_) {
            ShareGuard guard;
            share().attr(names().mxt.get()) = mainXT_;
        },
        py::arg("mainXT_"));
    cls.def_static(
        "_IsSubsysDisabled", [](py::object id) { return check_on_disabled_subsys(id, false, false, py::none()); },
        py::arg("eSSysID_"));
    cls.def_static(
        "_WarnOnDisabledSubsys",
        [](py::object id, bool force, py::object annex) { return check_on_disabled_subsys(id, true, force, annex); },
        py::arg("eSSysID_"), py::arg("bForce_") = false, py::arg("annexID_") = N);
    cls.def_static("_BookKBI", &book, py::arg("wngMsg_"), py::arg("bIgnoreWng_") = false);
    cls.def_static("_DepInjection", &dep_injection, py::arg("dinjCmd_"));
    cls.def_static(mangle("_SSysCommons", "__CheckOnDisabledSubsys").c_str(), &check_on_disabled_subsys,
                   py::arg("eSSysID_"), py::arg("bWarn_") = true, py::arg("bForce_") = false, py::arg("annexID_") = N);
    g_share.set(cls);
}

// ---------------------------------------------------------------------------------------
// Module functions.

py::object subsys(const char* name) { return g_subsys_id.get().attr(name); }

void bind_functions(py::module_& m) {
    const py::object N = py::none();
    m.def("_HMDivCF", &run_state);
    m.def("_IsSubsysTmrDisabled", [] { return !is_tmr_configured(); });
    m.def("_IsRteCfgFrozen", []() -> py::object { return corerteconfig::instance().attr("_isRteCfgFrozen"); });
    m.def("_IsLogRDConsoleSinkEnabled",
          [] { return !truth(corerteconfig::instance().attr("_isLogRDConsoleSinkDisabled")); });
    m.def("_IsLogRDActiveServiceRequired",
          []() -> py::object { return corerteconfig::instance().attr("_isLogRDActiveServiceRequired"); });
    m.def("_GetRteConfig", [] { return corerteconfig::instance(); });
    m.def(
        "_IsSubsysDisabled", [](py::object id) { return check_on_disabled_subsys(id, false, false, py::none()); },
        py::arg("eSSysID_"));
    m.def(
        "_WarnOnDisabledSubsys",
        [](py::object id, bool force, py::object annex) { return check_on_disabled_subsys(id, true, force, annex); },
        py::arg("eSSysID_"), py::arg("bForce_") = false, py::arg("annexID_") = N);
    for (const char* sub : {"Tmr", "MP", "Msg"}) {
        std::string s(sub);
        const char* id = s == "Tmr" ? "eTmr" : s == "MP" ? "eMP" : "eMsg";
        m.def(("_IsSubsys" + s + "Disabled").c_str(),
              [id] { return check_on_disabled_subsys(subsys(id), false, false, py::none()); });
        m.def(("_WarnOnDisabledSubsys" + s).c_str(),
              [id](bool force, py::object annex) { return check_on_disabled_subsys(subsys(id), true, force, annex); },
              py::arg("bForce_") = false, py::arg("annexID_") = N);
        if (s == "MP") m.def("_IsSubsysMPXcpTrackingDisabled", &is_xmp_xcp_tracking_disabled);
    }
    m.def("_BookKBI", &book, py::arg("wngMsg_"), py::arg("bIgnoreWng_") = false);
    // The seven messaging switches.
    m.def("_IsInternalQueueSupportEnabled", &is_internal_queue_support_enabled);
    m.def("_IsSenderExternalQueueSupportMandatory", &is_sender_external_queue_support_mandatory);
    m.def("_IsCustomPayloadSerDesEnabled", &is_custom_payload_serdes_enabled);
    m.def("_IsAutoCreateClusterEnabled", [] { return is_auto_create_cluster_enabled(); });
    m.def("_IsAnonymousAddressingEnabled", &is_anonymous_addressing_enabled);
    m.def("_IsSelfExternalMessagingEnabled", &is_self_external_messaging_enabled);
    m.def("_IsNegativeDispatchFiltersEnabled", &is_negative_dispatch_filters_enabled);
}

/// The register held by the share, as a new reference: the class's own attribute, read without the
/// instance machinery (None while the class holds none).
[[gnu::always_inline]] inline py::object held_register() {
    PyObject* r = g_rte_st_attr.read(share().ptr());
    return r ? py::reinterpret_borrow<py::object>(r) : py::none();
}

/// ask for a register that is not an exact engine register keeping its queries (`held`: the
/// share's register, null while the class holds none).
template <bool (iflcreqsvc::HCSLZ::*Query)(), const Kept Names::*Name>
[[gnu::noinline]] bool ask_other(PyObject* held) {
    // Kept alive while a Python override runs.
    py::object rs = held ? py::reinterpret_borrow<py::object>(held) : py::none();
    if (iflcreqsvc::HCSLZ* p = iflcreqsvc::part_of(rs)) return (p->*Query)();
    return truth(call_by_name(rs, (names().*Name).get()));  // (a replaced register: a road of the host-ran count)
}

template <bool (iflcreqsvc::HCSLZ::*Query)(), const Kept Names::*Name>
bool ask() {
    // An exact engine register answers in C++ and runs no Python code: asked as the share holds it.
    PyObject* held = g_rte_st_attr.read(share().ptr());
    if (held)
        if (iflcreqsvc::HCSLZ* p = iflcreqsvc::exact_part_of(held)) return (p->*Query)();
    return ask_other<Query, Name>(held);
}

}  // namespace

py::object run_state() { return held_register(); }
bool is_run_state(py::handle obj) { return g_rte_st_attr.read(share().ptr()) == obj.ptr(); }
bool shutdown_initiated() {
    rv::assert_gil_held();
    return ask<&iflcreqsvc::HCSLZ::HMLZAC, &Names::hmlzac>();
}
bool coordinated_shutdown_begun() {
    rv::assert_gil_held();
    return ask<&iflcreqsvc::HCSLZ::HMLZAG, &Names::hmlzag>();
}

namespace {
std::atomic<StopRequestQuery> g_stop_query{nullptr};
}  // namespace

void set_app_stop_query(StopRequestQuery query) {
    rv::assert_gil_held();
    g_stop_query.store(query, std::memory_order_release);
}
bool app_stop_requested() {
    rv::assert_gil_held();
    StopRequestQuery q = g_stop_query.load(std::memory_order_acquire);
    return q && q();
}

/// The messaging subsystem's id (asked on every message), kept at its first use.
py::handle msg_subsys() {
    static const Kept kMsg(subsys("eMsg"));
    return kMsg;
}

// (The messaging subsystem's own id: the check answers an enabled subsystem from the runtime
// configuration's record, so that record answers first.)
bool is_subsys_msg_disabled() {
    return !is_xmsg_enabled() && check_on_disabled_subsys(msg_subsys(), false, false, py::none());
}
bool warn_on_disabled_subsys_msg(bool force, py::handle annex) {
    return !is_xmsg_enabled() && check_on_disabled_subsys(msg_subsys(), true, force, annex);
}
bool is_subsys_mp_disabled() { return check_on_disabled_subsys(subsys("eMP"), false, false, py::none()); }
bool warn_on_disabled_subsys_mp(bool force, py::handle annex) {
    return check_on_disabled_subsys(subsys("eMP"), true, force, annex);
}
long long book_kbi(py::handle msg, bool ignore_wng) { return book(msg, ignore_wng); }
py::object main_xtask() { return get_main_xtask(); }

RV_MODULE(m) {
    py::module_ reg = py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc");
    py::module_::import("redovurava._qrte._rfwa.corerteconfig");
    g_subsys_id.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes").attr("_ESubSysID"));
    g_urgent_warning.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.vlogfront").attr("_LogUrgentWarning"));
    bind_switches(m);
    bind_share(m, reg.attr("_HCSLZ"));
    bind_functions(m);
}

}  // namespace rv::ssyscommons
