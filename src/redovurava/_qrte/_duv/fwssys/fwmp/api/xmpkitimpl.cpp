// Start-method queries of the API: the module
// redovurava._qrte._duv.fwssys.fwmp.api.xmpkitimpl.
//
// _XMPKitImpl answers the eight start-method requests of the gateway over the start-method
// policy (_MPLaunchPolicy). It adds three things: while the multiprocessing subsystem is
// disabled no query reaches the policy; the queries about the framework's own use of start
// methods answer only while the framework is available (each test that finds it unavailable
// logs a warning); and it converts between the public EProcessStartMethodID and the engine's
// _EProcessStartMethodID by integer value. It keeps no state and takes no lock.
//
// The framework's availability is `_CoreApiBase.FwApiIsFwAvailable` of the API control
// module, reached by its module path at each test: that module loads above this one, and the
// gateway binds this class lazily, after the API control module is loaded.
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmp/api/mplaunchpolicy.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"

namespace rv::xmpkitimpl {
namespace {

using O = py::object;
using H = py::handle;

constexpr const char* kApiBaseModule = "redovurava._qrte._duv.fwssys.fwctrl.coreapibase";

Kept g_pub_cls, g_annex;

bool disabled() { return ssyscommons::warn_on_disabled_subsys_mp(false, g_annex.get()); }

/// _CoreApiBase.FwApiIsFwAvailable, through its module (loaded above this one).
bool api_says_available() {
    return truth(py::module_::import(kApiBaseModule).attr("_CoreApiBase").attr("FwApiIsFwAvailable")());
}

/// __IsFWAvailable.
bool fw_available() {
    if (disabled()) return false;
    const bool ok = api_says_available();
    if (!ok) logfront::log_warning(coretdbengine::get_text(tid::eLogMsg_XMPKitImpl_TID_002));
    return ok;
}

bool negative(H id) { return compare(id, py::int_(0), Py_LT); }
O to_public(H id) { return g_pub_cls.get()(py::int_(py::reinterpret_borrow<O>(id))); }

O defined_names() {
    if (!fw_available()) return py::none();
    return mplaunchpolicy::defined_names();
}

bool is_current(H smID_) {
    if (!fw_available()) return false;  // its first step is the subsystem test
    const int r = PyObject_IsInstance(smID_.ptr(), g_pub_cls.get().ptr());
    if (r < 0) throw py::error_already_set();
    if (!r) {
        logfront::log_error_ec(
            coreerrorcodes::code(ec::UE_00118),
            coretdbengine::get_text(tid::eLogMsg_XMPKitImpl_TID_001)
                .attr("format")(py::type::handle_of(smID_).attr("__name__"), "EProcessStartMethodID"));
        return false;
    }
    return mplaunchpolicy::is_current(mplaunchpolicy::sm_id_class()(py::int_(py::reinterpret_borrow<O>(smID_))));
}

bool is_valid_name(H smName_) {
    if (disabled() || !PyUnicode_Check(smName_.ptr())) return false;
    O names = defined_names();
    if (names.is_none()) return false;
    for (H n : names)
        if (PyUnicode_Check(n.ptr()) && compare(n, smName_, Py_EQ)) return true;
    return false;
}

O system_default_id() {
    if (disabled()) return py::none();
    return to_public(mplaunchpolicy::system_default_id());
}

O current_id() {
    if (!fw_available()) return py::none();
    O id = mplaunchpolicy::current_id();
    if (id.is_none() || negative(id)) return py::none();
    return to_public(id);
}

O current_name() {
    if (!fw_available()) return py::none();
    O id = mplaunchpolicy::current_id();
    if (id.is_none()) return basetypes::common_defines().attr("_CHAR_SIGN_DASH");
    return id.attr(NM("compactName"));
}

O map_name(H smName_) {
    if (disabled()) return py::none();
    O name = smName_.is_none() ? O(g_pub_cls.get().attr("SystemDefault").attr("name").attr("lower")())
                               : py::reinterpret_borrow<O>(smName_);
    O id = mplaunchpolicy::map_name(name);
    if (id.is_none() || negative(id)) return id;
    return to_public(id);
}

O as_string() {
    if (!fw_available()) return py::none();
    return mplaunchpolicy::to_string();
}

struct XMPKitImpl {};

void bind_kit(py::module_& m) {
    py::class_<XMPKitImpl> cls(m, "_XMPKitImpl", neutral_state<XMPKitImpl>());
    cls.attr("__doc__") = "The start-method queries of the API, answered over the start-method policy.";
    def_init(cls, [](H) {});
    cls.def_static(
        "_MPIsCurrentStartMethod", [](H smID_) { return is_current(smID_); }, py::arg("smID_"));
    cls.def_static("_MPGetSystemDefaultStartMethodID", &system_default_id);
    cls.def_static(
        "_MPIsValidStartMethodName", [](H smName_) { return is_valid_name(smName_); }, py::arg("smName_"));
    cls.def_static("_MPGetDefinedStartMethdsNameList", &defined_names);
    cls.def_static("_MPGetCurrentStartMethodID", &current_id);
    cls.def_static("_MPGetCurrentStartMethodName", &current_name);
    cls.def_static(
        "_MPMapStartMethodToID", [](H smName_) { return map_name(smName_); }, py::arg("smName_"));
    cls.def_static("_MPCurrentStartMethodAsString", &as_string);
    cls.def_static(mangle("_XMPKitImpl", "__IsFWAvailable").c_str(), &fw_available);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    g_pub_cls.set(py::module_::import("quarvex").attr("EProcessStartMethodID"));
    g_annex.set(py::module_::import("redovurava._qrte._duv.fwtdb.coretdbengine")
                    .attr("_ECoreTextID")
                    .attr("eMisc_Shared_Disabled_Subsys_MP"));
    m.doc() = "The start-method queries of the API.";
    bind_kit(m);
}

}  // namespace rv::xmpkitimpl
