// Subsystem deputy base: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcsubsysdeputy.
//
// _LcSubsysDeputy turns one single step of the lifecycle scope into one dependency-injection
// command for its subsystem, hands every command but eDontCare to the overridable
// `_ProcDeputyCmd` (looked up by name on the object, so Python subclasses and test doubles
// override it) and keeps the outcome as its injection state. It injects nothing itself, takes
// no lock and raises nothing of its own: it is driven by the supervisor deputy, one step at a
// time, on the thread that runs the lifecycle setup and finalization.
//
// A failed construction runs the owner clean-up of the object's actual class (looked up by
// name); the fields of every deputy live in its C++ state, which exists with its neutral values
// from the moment the instance is allocated, so a derived clean-up always finds its fields.
//
// The module also hands on _ELcScope and _FwSSysConfigBase to the deputy modules.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcsubsysdeputy.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::lcsubsysdeputy {
namespace {

using O = py::object;

Kept g_type, g_prot_init, g_subsys_id, g_scope, g_cmd, g_state;

enum State : int { kFailed = -1, kIdle = 0, kInjected = 1, kReInjected = 2, kDeInjected = 3 };
enum Cmd : int { kDontCare = 0, kInject = 1, kReInject = 2, kDeInject = 3, kFinalize = 4 };

LcSubsysDeputy& part(py::handle self) { return self.cast<LcSubsysDeputy&>(); }

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

O state_member(int v) { return g_state.get()(v); }

void set_state(py::handle self, int v) { part(self).st = state_member(v); }

bool is_state(const LcSubsysDeputy& d, int v) { return !d.st.is_none() && int_value(d.st) == v; }

/// The command of a step, or -1 when no command could be made.
int choose_command(py::handle self, py::handle tgt, py::handle src, bool force, bool finalize) {
    if (!py::isinstance(src, g_scope.get()) || !py::isinstance(tgt, g_scope.get())) {
        report(ec::VFE_00407);
        return -1;
    }
    const LcSubsysDeputy& d = part(self);
    const long long to = int_value(tgt.attr(NM("lcTransitionalOrder")));
    const long long so = int_value(src.attr(NM("lcTransitionalOrder")));
    const long long ho = int_value(d.hs.attr(NM("lcTransitionalOrder")));
    const bool same = tgt.is(src) || int_value(tgt) == int_value(src);
    if (to > ho || same) {
        if (force) return kReInject;
        if (same && finalize) return kFinalize;
        return kDontCare;
    }
    if (to > so) return kInject;
    if (!is_state(d, kIdle)) return kDeInject;
    return kDontCare;
}

bool proc_request(py::handle self, py::handle tgtScope_, py::handle srcScope_, py::handle subsysCfg_,
                  py::handle bForceReinject_, py::handle bFinalize_) {
    if (part(self).sid.is_none()) return false;
    const int cmd = choose_command(self, tgtScope_, srcScope_, truth(bForceReinject_), truth(bFinalize_));
    if (cmd < 0) return false;
    if (cmd == kDontCare) return true;
    const bool ok = truth(self.attr(NM("_ProcDeputyCmd"))(tgtScope_, g_cmd.get()(cmd), subsysCfg_));
    if (!ok)
        set_state(self, kFailed);
    else if (cmd == kInject)
        set_state(self, kInjected);
    else if (cmd == kReInject)
        set_state(self, kReInjected);
    else if (cmd == kDeInject)
        set_state(self, kDeInjected);
    return ok;
}

void bind_deputy(py::module_& m) {
    auto cls = basetypes2::object_class<LcSubsysDeputy, basetypes2::ProtAbsSlotsObject>(m, "_LcSubsysDeputy");
    O st = ClassBuilder(cls, "_ELcSubsysDeputyState", basetypes::fw_int_enum())
               .member("eSSysDFailed", kFailed)
               .member("eIdle", kIdle)
               .member("eInjected", kInjected)
               .member("eReInjected", kReInjected)
               .member("eDeInjected", kDeInjected)
               .def_is("isIdle", kIdle)
               .def_is("isSSysDFailed", kFailed)
               .unique()
               .finish();
    g_state.set(st);
    def_init(cls, &init_deputy, py::arg("ppass_"), py::arg("eSSysID_"), py::arg("highestScope_"));
    cls.def_property_readonly("deputyID", [](const LcSubsysDeputy& d) { return d.sid; })
        .def_property_readonly("highestScope", [](const LcSubsysDeputy& d) { return d.hs; })
        .def_property_readonly("_deputyState", [](const LcSubsysDeputy& d) { return d.st; })
        .def_property_readonly("isDeputyIdle", [](const LcSubsysDeputy& d) { return is_state(d, kIdle); })
        .def_property_readonly("isDeputyFailed", [](const LcSubsysDeputy& d) { return is_state(d, kFailed); })
        .def("ProcLcScopeUpdateRequest", &proc_request, py::arg("tgtScope_"), py::arg("srcScope_"),
             py::arg("subsysCfg_"), py::arg("bForceReinject_") = false, py::arg("bFinalize_") = false)
        .def("_ToString", [](py::handle) { return basetypes::common_defines().attr("_STR_EMPTY"); })
        .def("_CleanUpByOwnerRequest", &clean_up_deputy)
        .def(
            "_ProcDeputyCmd", [](py::handle, py::handle, py::handle, py::handle) { return true; }, py::arg("tgtScope_"),
            py::arg("dinjCmd_"), py::arg("subsysCfg_"))
        .def("_SetInjected", [](py::handle self) { set_state(self, kInjected); })
        .def("_SetReInjected", [](py::handle self) { set_state(self, kReInjected); })
        .def("_SetDeInjected", [](py::handle self) { set_state(self, kDeInjected); })
        .def("_SetFailed", [](py::handle self) { set_state(self, kFailed); });
    g_type.set(cls);
}

}  // namespace

void init_deputy(py::handle self, py::handle ppass_, py::handle eSSysID_, py::handle highestScope_) {
    LcSubsysDeputy& d = part(self);
    d.hs = py::none(), d.st = py::none(), d.sid = py::none();
    g_prot_init.get()(self, ppass_);
    if (!py::isinstance(eSSysID_, g_subsys_id.get())) {
        report(ec::VFE_00405);
        self.attr(NM("CleanUpByOwnerRequest"))(ppass_);
        return;
    }
    if (!py::isinstance(highestScope_, g_scope.get()) || int_value(highestScope_) == 0) {
        report(ec::VFE_00406);
        self.attr(NM("CleanUpByOwnerRequest"))(ppass_);
        return;
    }
    d.hs = py::reinterpret_borrow<O>(highestScope_);
    d.st = state_member(kIdle);
    d.sid = py::reinterpret_borrow<O>(eSSysID_);
}

void clean_up_deputy(py::handle self) {
    LcSubsysDeputy& d = part(self);
    d.hs = py::none(), d.st = py::none(), d.sid = py::none();
}

py::handle deputy_type() { return loaded(g_type, "lcsubsysdeputy"); }

RV_MODULE(m) {
    py::module_ bt = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_ bt2 = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    g_prot_init.set(bt2.attr("_ProtAbsSlotsObject").attr("__init__"));
    g_subsys_id.set(bt.attr("_ESubSysID"));
    g_cmd.set(bt.attr("_EDepInjCmd"));
    g_scope.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls").attr("_ELcScope"));
    m.attr("_ELcScope") = g_scope.get();
    m.attr("_FwSSysConfigBase") =
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.config.ssysconfset").attr("_FwSSysConfigBase");
    bind_deputy(m);
}

}  // namespace rv::lcsubsysdeputy
