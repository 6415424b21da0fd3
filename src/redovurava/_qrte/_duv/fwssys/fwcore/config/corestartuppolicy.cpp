// Startup policy: the module redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy.
//
// _CoreStartupPolicy fixes, for a framework run, the policy bit mask (release mode only), the
// lifecycle target scope and the installation root directory of the package. The default
// mask and the target scope are recorded once per process, in the class attributes __SUP_BM
// and __SUP_TS, by the first construction (the scope by the first one that found the root
// directory); later policies take the same values. No lock: policies are made on the thread
// that starts the framework, before the framework's own threads run, and only read afterwards.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::corestartuppolicy {
namespace {

using basetypes2::ProtAbsSlotsObject;

Kept g_type, g_flag_type, g_prot_init, g_bitmask, g_tdb_engine;

struct Names {
    Kept sup_bm = Kept::interned("_CoreStartupPolicy__SUP_BM"), sup_ts = Kept::interned("_CoreStartupPolicy__SUP_TS"),
         root = Kept::interned("_GetQuarvexRootAbsPath"), name = Kept::interned("_name_");
};
const Names& names() {
    static const Names n;
    return n;
}

/// _CoreStartupPolicy's state: valid while `ts` is set; all three None when invalid.
struct CoreStartupPolicy : ProtAbsSlotsObject {
    py::object bm = py::none(), ts = py::none(), rd = py::none();
};

CoreStartupPolicy& policy(py::handle self) { return self.cast<CoreStartupPolicy&>(); }
bool is_invalid(const CoreStartupPolicy& p) { return p.ts.is_none(); }

py::object class_value(const Kept& name) { return g_type.get().attr(name.get()); }
void set_class_value(const Kept& name, py::handle value) { g_type.get().attr(name.get()) = value; }

py::object rm_flag() { return g_flag_type.get().attr("ebfRM"); }

bool is_rm_set(py::handle mask) { return truth(g_bitmask.get().attr("IsEnumBitFlagSet")(mask, rm_flag())); }

void check_set_default_bm() {
    if (class_value(names().sup_bm).is_none()) set_class_value(names().sup_bm, rm_flag());
}

void init_policy(py::handle self, py::object ppass_) {
    g_prot_init.get()(self, ppass_);
    CoreStartupPolicy& p = policy(self);
    p.bm = py::none();
    p.rd = py::none();
    p.ts = py::none();
    check_set_default_bm();
    py::object root = g_tdb_engine.get().attr(names().root.get())()[py::int_(0)];
    if (root.is_none()) return;  // the look-up printed its own line
    p.bm = class_value(names().sup_bm);
    p.rd = root;
    if (class_value(names().sup_ts).is_none()) set_class_value(names().sup_ts, lcdecls::target_scope());
    p.ts = class_value(names().sup_ts);
}

void bind_flags(py::handle cls) {
    ClassBuilder b(cls, "_ESUPFlag", basetypes::fw_int_flag());
    b.member("ebfNone", 0)
        .member("ebfRM", 1024)
        .def_property_readonly("compactName",
                               [](py::handle self) -> py::object {
                                   py::object n = self.attr(names().name.get());
                                   if (n.is_none()) return n;
                                   return n[py::slice(3, std::nullopt, std::nullopt)];
                               })
        .def_static(
            "_IsRMSet", [](py::handle eSUPMask_) { return is_rm_set(eSUPMask_); }, py::arg("eSUPMask_"))
        .def_static(
            "_AddSUPFlag",
            [](py::handle eSUPMask_, py::handle eSUPFlag_) {
                return g_bitmask.get().attr("AddEnumBitFlag")(eSUPMask_, eSUPFlag_);
            },
            py::arg("eSUPMask_"), py::arg("eSUPFlag_"))
        .unique();
    g_flag_type.set(b.finish());
}

void bind_policy(py::module_& m) {
    auto cls = basetypes2::object_class<CoreStartupPolicy, ProtAbsSlotsObject>(m, "_CoreStartupPolicy");
    g_type.set(cls);
    cls.attr(names().sup_bm.get()) = py::none();
    cls.attr(names().sup_ts.get()) = py::none();
    bind_flags(cls);
    def_init(cls, &init_policy, py::arg("ppass_"));
    cls.def_property_readonly("isValid", [](const CoreStartupPolicy& p) { return !is_invalid(p); })
        .def_property_readonly("_isReleaseModeEnabled",
                               [](const CoreStartupPolicy& p) { return !is_invalid(p) && is_rm_set(p.bm); })
        .def_property_readonly("_isDevModeEnabled", [](py::handle) { return false; })
        .def_property_readonly("_lcTargetScope",
                               [](const CoreStartupPolicy& p) { return is_invalid(p) ? py::object(py::none()) : p.ts; })
        .def_property_readonly("_quarvexRootDir",
                               [](const CoreStartupPolicy& p) { return is_invalid(p) ? py::object(py::none()) : p.rd; })
        .def_property_readonly(mangle("_CoreStartupPolicy", "__isInvalid").c_str(),
                               [](const CoreStartupPolicy& p) { return is_invalid(p); })
        .def("_ToString",
             [](const CoreStartupPolicy& p) -> py::object {
                 if (is_invalid(p)) return py::none();
                 return basetypes::common_defines().attr("_STR_EMPTY");
             })
        .def("_CleanUpByOwnerRequest",
             [](CoreStartupPolicy& p) {
                 p.bm = py::none();
                 p.rd = py::none();
                 p.ts = py::none();
             })
        .def_static(mangle("_CoreStartupPolicy", "__CheckSetDefaultBM").c_str(), &check_set_default_bm);
}

}  // namespace

RV_MODULE(m) {
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls");
    g_prot_init.set(bt2.attr("_ProtAbsSlotsObject").attr("__init__"));
    g_bitmask.set(bt2.attr("_EBitMask"));
    g_tdb_engine.set(py::module_::import("redovurava._qrte._duv.fwtdb.coretdbengine").attr("_CoreTDbEngine"));
    bind_policy(m);
}

}  // namespace rv::corestartuppolicy
