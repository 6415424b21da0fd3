// Start methods of child processes: the module
// redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy.
//
// _EProcessStartMethodID: the engine's copy of the public EProcessStartMethodID (the values
// are read from it member by member at load); its compact names are the platform's names.
//
// _MPLaunchPolicy never sets a start method. It asks the platform which one is in use
// (`get_start_method(allow_none=True)`, which fixes none), keeps a short history in class
// attributes (one set per process, never reset) and answers from it. The first start method
// other than the system default that a fetch finds is the fixed one; a later change of the
// platform's start method is detected by _IsStartMethodChanged, once and for good.
//
// Lock: one process-wide re-entrant lock serialises the fetches, so that reading the
// platform and updating the history is one step (the platform's package is imported before
// it is taken), and holds the whole change test so that its test and set of the change flag
// is one step too. Reports (the mapping's warning and fatal error) are made under it; the
// policy's own text form is the only call back into it.
//
// A start-method id of None (the history before its first fetch) is rendered as None, and a
// platform name that maps to no id is left out of the defined names.
#include "redovurava/_qrte/_duv/fwssys/fwmp/api/mplaunchpolicy.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::mplaunchpolicy {
namespace {

using O = py::object;
using H = py::handle;

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy";

Kept g_id_cls, g_policy_cls;
Kept g_system_default;  // eSystemDefault
RecursiveLock g_lock{lockorder::Rank::mp_policy};

O text(tid::Id id) { return coretdbengine::get_text(id); }

// --- the class attributes of the history, under their mangled names ---

enum Field { kKnown, kAllowNone, kInit, kCur, kPrv, kFixed, kFatal, kChanged, kFieldCount };

H field_name(Field f) {
    static const char* names[kFieldCount] = {"__KNOWN_START_METHODS_NAME_LIST",
                                             "__bGETTER_RETURNS_NONE_IF_SM_NOT_FIXED",
                                             "__INIT_SM_ID",
                                             "__curSmID",
                                             "__prvSmID",
                                             "__fixedSmID",
                                             "__bFatalError",
                                             "__bSmChangeDetected"};
    static Kept kept[kFieldCount];
    if (!kept[f])
        kept[f].set(py::reinterpret_steal<O>(PyUnicode_InternFromString(mangle("_MPLaunchPolicy", names[f]).c_str())));
    return kept[f].get();
}
O get(Field f) { return g_policy_cls.get().attr(field_name(f)); }
void put(Field f, H v) {
    if (PyObject_SetAttr(g_policy_cls.get().ptr(), field_name(f).ptr(), v.ptr()) < 0) throw py::error_already_set();
}
bool fatal() { return truth(get(kFatal)); }

/// The compact name of an id, None for None.
O compact_or_none(H id) { return id.is_none() ? O(py::none()) : O(id.attr(NM("compactName"))); }

bool is_member(H v) {
    int r = PyObject_IsInstance(v.ptr(), g_id_cls.get().ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

O system_info(const char* query) { return basetypes::system_info().attr(query)(); }

O to_string_impl() {
    if (fatal()) return py::none();
    return text(tid::eLogMsg_MPLaunchPolicy_TID_007)
        .attr("format")(system_info("_GetPlatform"), compact_or_none(get(kInit)), compact_or_none(get(kPrv)),
                        compact_or_none(get(kCur)), compact_or_none(get(kFixed)));
}

O map_name_impl(H smName_) {
    if (!PyUnicode_Check(smName_.ptr())) return py::none();
    O name = smName_.attr("strip")();
    if (py::len(name) == 0) return py::none();
    const int known = PySequence_Contains(get(kKnown).ptr(), name.ptr());
    if (known < 0) throw py::error_already_set();
    if (!known) {
        logfront::log_warning(text(tid::eLogMsg_MPLaunchPolicy_TID_008).attr("format")(name, to_string_impl()));
        return py::none();
    }
    for (H member : g_id_cls.get())
        if (compare(member.attr(NM("compactName")), name, Py_EQ)) return py::reinterpret_borrow<O>(member);
    put(kFatal, py::bool_(true));
    logfront::log_fatal_ec(coreerrorcodes::code(ec::FE_00048),
                           text(tid::eLogMsg_MPLaunchPolicy_TID_009).attr("format")(name, to_string_impl()));
    return py::none();
}

/// The platform's process package, imported (at the first call) before the lock is taken: an
/// import consults the site's import hooks.
H platform() { return host_module("multiprocessing"); }

/// __FetchCurrentStartMethodID: the only writer of the history.
O fetch() {
    H mp = platform();
    LockGuard<RecursiveLock> g(g_lock);
    if (fatal()) return py::none();
    O name = mp.attr("get_start_method")(py::arg("allow_none") = get(kAllowNone));
    if (name.is_none()) name = g_system_default.get().attr(NM("compactName"));
    O id = map_name_impl(name);
    if (id.is_none() || fatal()) return py::none();
    if (get(kInit).is_none()) {
        put(kCur, id);
        put(kPrv, id);
        put(kInit, id);
    }
    if (!id.is(get(kCur))) {
        put(kPrv, get(kCur));
        put(kCur, id);
    }
    if (!id.is(g_system_default.get()) && get(kFixed).is_none()) put(kFixed, id);
    return id;
}

O resolve_default(O id) { return id.is(g_system_default.get()) ? system_default_id() : id; }

// --- binding ---

void bind_ids(py::module_& m) {
    O pub = py::module_::import("quarvex").attr("EProcessStartMethodID");
    ClassBuilder b(m, "_EProcessStartMethodID", host("enum", "IntEnum"));
    b.attr("eSystemDefault", pub.attr("SystemDefault").attr("value"))
        .attr("eSpawn", pub.attr("Spawn").attr("value"))
        .attr("eFork", pub.attr("Fork").attr("value"))
        .attr("eForkServer", pub.attr("ForkServer").attr("value"));
    b.def_property_readonly("compactName", [](H self) { return compact_name(self).attr("lower")(); });
    for (const char* q : {"isSystemDefault", "isSpawn", "isFork", "isForkServer"}) {
        std::string member = std::string("e") + (q + 2);
        b.def_property_readonly(
            q, [member](H self) { return compare(self, py::type::handle_of(self).attr(member.c_str()), Py_EQ); });
    }
    g_id_cls.set(b.unique().finish());
    g_system_default.set(g_id_cls.get().attr("eSystemDefault"));
}

struct MPLaunchPolicy {};

void bind_policy(py::module_& m) {
    py::class_<MPLaunchPolicy> cls(m, "_MPLaunchPolicy", neutral_state<MPLaunchPolicy>());
    cls.attr("__doc__") = "The process-wide view of the start method with which child processes are created.";
    g_policy_cls.set(cls);
    py::list known;
    for (H member : g_id_cls.get()) known.append(member.attr(NM("compactName")));
    put(kKnown, known);
    put(kAllowNone, py::bool_(true));
    for (Field f : {kInit, kCur, kPrv, kFixed}) put(f, py::none());
    put(kFatal, py::bool_(false));
    put(kChanged, py::bool_(false));
    def_init(cls, [](H) {});
    cls.def_static("_GetSystemDefaultStartMethodID", &system_default_id);
    cls.def_static("_GetDefinedStartMethdsNameList", &defined_names);
    cls.def_static("_GetCurrentStartMethodID", &current_id);
    cls.def_static(
        "_IsCurrentStartMethod", [](H smID_) { return is_current(smID_); }, py::arg("smID_"));
    cls.def_static(
        "_IsStartMethodChanged", [](H b) { return is_changed(truth(b)); }, py::arg("bErrJournalOnChange_") = true);
    cls.def_static(
        "_MapStartMethodToID", [](H smName_) { return map_name(smName_); }, py::arg("smName_"));
    cls.def_static("_ToString", &to_string);
    cls.def_static(mangle("_MPLaunchPolicy", "__FetchCurrentStartMethodID").c_str(), &fetch);
    cls.def_static(mangle("_MPLaunchPolicy", "__IsEncounteredFatalError").c_str(), [] { return fatal(); });
}

}  // namespace

py::handle sm_id_class() { return loaded(g_id_cls, kModule); }

O system_default_id() {
    loaded(g_id_cls, kModule);
    H cls = g_id_cls.get();
    if (!truth(system_info("_IsPlatformLinux"))) return cls.attr("eSpawn");
    return truth(system_info("_IsPyVersionSupportedFTPython")) ? cls.attr("eForkServer") : cls.attr("eFork");
}

O defined_names() {
    loaded(g_id_cls, kModule);
    py::list out;
    for (H name : host_module("multiprocessing").attr("get_all_start_methods")()) {
        O id = map_name(name);
        if (!id.is_none()) out.append(id.attr(NM("compactName")));
    }
    return out;
}

O current_id() {
    loaded(g_id_cls, kModule);
    O id = fetch();
    return id.is_none() ? id : resolve_default(id);
}

bool is_current(H sm_id) {
    loaded(g_id_cls, kModule);
    if (!is_member(sm_id)) {
        logfront::log_error_ec(
            coreerrorcodes::code(ec::UE_00119),
            text(tid::eLogMsg_MPLaunchPolicy_TID_001)
                .attr("format")(py::type::handle_of(sm_id).attr("__name__"), "EProcessStartMethodID"));
        return false;
    }
    O id = fetch();
    if (id.is_none()) return false;
    return compare(resolve_default(id), sm_id, Py_EQ);
}

bool is_changed(bool journal_on_change) {
    loaded(g_id_cls, kModule);
    platform();
    LockGuard<RecursiveLock> g(g_lock);
    O id = fetch();
    if (id.is_none() || fatal() || truth(get(kChanged))) return true;
    O fixed = get(kFixed);
    if (fixed.is_none()) return false;
    const bool changed = !id.is(fixed);
    if (changed) {
        put(kChanged, py::bool_(true));
        if (journal_on_change)
            logfront::log_warning(text(tid::eLogMsg_MPLaunchPolicy_TID_015)
                                      .attr("format")(fixed.attr(NM("compactName")), id.attr(NM("compactName"))));
    }
    return changed;
}

O map_name(H sm_name) {
    loaded(g_id_cls, kModule);
    LockGuard<RecursiveLock> g(g_lock);
    return map_name_impl(sm_name);
}

O to_string() {
    loaded(g_id_cls, kModule);
    LockGuard<RecursiveLock> g(g_lock);
    return to_string_impl();
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    m.doc() = "Start-method ids of child processes and the policy that watches the start method.";
    bind_ids(m);
    bind_policy(m);
}

}  // namespace rv::mplaunchpolicy
