// Supervisor deputy: the module redovurava._qrte._duv.fwssys.fwcore.ssdoverseer.
//
// _SSDeputySupervisor (deputy id eSupervisor, highest scope eFullIPC) owns the logging and IPC
// deputies, holds the configuration supervisor without owning it, and conducts each single step
// of the lifecycle scope: the class table `__SINGLE_STEP_TRANS_MAP_TO_SSYS` gives the deputies
// that a step concerns, in order, and each is handed the step with its subsystem's configuration
// (its own entry last). The walk ends at the first deputy that is or becomes failed, or whose
// configuration is missing. At most one instance lives at a time (class slot `__sgltn`, not
// synchronised: only the dependency manager drives it, on the lifecycle setup and finalize
// thread).
//
// The two deputy classes are read by name from this module (`_SSDeputyLogging`,
// `_SSDeputyIPC`, set from their modules at load) when the owned deputies are created.
// A walk that ends because a deputy was failed before the step or a configuration is missing
// answers false, as the step was not done. The failed-construction clean-up runs the clean-up of
// the object's actual class; the owned-deputy map and the supervisor reference live in the C++
// state, which exists from allocation on.
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcsubsysdeputy.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"

namespace rv::ssdoverseer {
namespace {

using O = py::object;
using lcsubsysdeputy::LcSubsysDeputy;

Kept g_type, g_module, g_subsys_id, g_scope, g_cfg_supervisor;

constexpr long long kKeyBase = 11000;

/// The owned deputies by deputy id value (None once cleaned up) and the configuration
/// supervisor (not owned; None until constructed and after the clean-up).
struct SSDeputySupervisor : LcSubsysDeputy {
    O ad = py::none(), s = py::none();
};

SSDeputySupervisor& part(py::handle self) { return self.cast<SSDeputySupervisor&>(); }

void report(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

const std::string& sgltn_name() {
    static const std::string n = mangle("_SSDeputySupervisor", "__sgltn");
    return n;
}
const std::string& map_name() {
    static const std::string n = mangle("_SSDeputySupervisor", "__SINGLE_STEP_TRANS_MAP_TO_SSYS");
    return n;
}

O singleton() { return g_type.get().attr(sgltn_name().c_str()); }
void set_singleton(py::handle v) { g_type.get().attr(sgltn_name().c_str()) = v; }

void owner_cleanup(py::handle obj, py::handle ppass) { obj.attr(NM("CleanUpByOwnerRequest"))(ppass); }

long long num_subsystems(py::handle self) {
    SSDeputySupervisor& d = part(self);
    if (d.sid.is_none() || d.ad.is_none()) return 0;
    return static_cast<long long>(py::len(d.ad));
}

bool create_deputies(py::handle self) {
    SSDeputySupervisor& d = part(self);
    O pass = self.attr(NM("_myPPass"));
    for (py::handle m : g_subsys_id.get()) {
        if (is(m, NM("_isTLSubsystem")) || !is(m, NM("_isCoreMember")) || is(m, NM("_isSupervisor"))) continue;
        O dep;
        if (is(m, NM("_isLogging")))
            dep = g_module.get().attr("_SSDeputyLogging")(pass);
        else if (is(m, NM("_isIPC")))
            dep = g_module.get().attr("_SSDeputyIPC")(pass);
        else
            break;
        O id = dep.attr(NM("deputyID"));
        if (id.is_none()) {
            owner_cleanup(dep, pass);
            break;
        }
        d.ad[py::int_(int_value(id))] = dep;
    }
    const long long expected = int_value(g_subsys_id.get().attr("_GetCoreMembersCount")()) - 1;
    if (num_subsystems(self) == expected) return true;
    report(ec::VFE_00006);
    return false;
}

void init_supervisor(py::handle self, py::handle ppass_, py::handle ssysCfgSupv_) {
    SSDeputySupervisor& d = part(self);
    d.s = py::none();
    d.ad = py::dict();
    lcsubsysdeputy::init_deputy(self, ppass_, g_subsys_id.get().attr("eSupervisor"), g_scope.get().attr("eFullIPC"));
    if (d.sid.is_none()) {
        owner_cleanup(self, ppass_);
        return;
    }
    if (!singleton().is_none()) {
        owner_cleanup(self, ppass_);
        report(ec::VFE_00001);
        return;
    }
    if (!py::isinstance(ssysCfgSupv_, g_cfg_supervisor.get())) {
        owner_cleanup(self, ppass_);
        report(ec::VFE_00002);
        return;
    }
    if (!create_deputies(self)) {
        owner_cleanup(self, ppass_);
        return;
    }
    d.s = py::reinterpret_borrow<O>(ssysCfgSupv_);
    set_singleton(self);
}

bool switch_scope(py::handle self, py::handle tgtScope_, py::handle srcScope_, py::handle bForceReinject_,
                  py::handle bFinalize_) {
    SSDeputySupervisor& d = part(self);
    if (d.sid.is_none()) return false;
    const long long to = int_value(tgtScope_.attr(NM("lcTransitionalOrder")));
    const long long so = int_value(srcScope_.attr(NM("lcTransitionalOrder")));
    long long key;
    if (int_value(tgtScope_) == int_value(srcScope_))
        key = kKeyBase;
    else if (to < so)
        key = -(kKeyBase + int_value(srcScope_));
    else
        key = kKeyBase + int_value(tgtScope_);
    py::dict table = g_type.get().attr(map_name().c_str());
    py::int_ k(key);
    if (!table.contains(k)) return false;
    O cfg_supervisor = d.s;
    for (py::handle ss : table[k]) {
        O dep =
            is(ss, NM("_isSupervisor")) ? py::reinterpret_borrow<O>(self) : O(py::dict(d.ad)[py::int_(int_value(ss))]);
        if (truth(dep.attr(NM("isDeputyFailed")))) {
            report(ec::VFE_00003);
            return false;
        }
        O cfg = cfg_supervisor.attr(NM("GetSubSystemConfig"))(ss);
        if (cfg.is_none()) {
            report(ec::VFE_00004);
            return false;
        }
        const bool ok = truth(dep.attr(NM("ProcLcScopeUpdateRequest"))(tgtScope_, srcScope_, cfg,
                                                                       py::arg("bForceReinject_") = bForceReinject_,
                                                                       py::arg("bFinalize_") = bFinalize_));
        if (!ok || truth(dep.attr(NM("isDeputyFailed")))) {
            report(ec::VFE_00005);
            return false;
        }
    }
    return true;
}

void clean_up(py::handle self) {
    SSDeputySupervisor& d = part(self);
    if (singleton().is(self)) set_singleton(py::none());
    if (!d.ad.is_none()) {
        O pass = self.attr(NM("_myPPass"));
        py::dict ad = d.ad;
        py::list keys(ad.attr("keys")());
        for (py::handle k : keys) {
            O dep = ad.attr("pop")(k);
            if (!dep.is_none()) owner_cleanup(dep, pass);
        }
        ad.clear();
        d.s = py::none();
        d.ad = py::none();
    }
    lcsubsysdeputy::clean_up_deputy(self);
}

void bind_supervisor(py::module_& m) {
    auto cls = basetypes2::object_class<SSDeputySupervisor, LcSubsysDeputy>(m, "_SSDeputySupervisor");
    O steps = ClassBuilder(cls, "_ESingleScopeTransID", basetypes::fw_int_enum())
                  .member("ePreIPC_2_Idle", -11001)
                  .member("eSemiIPC_2_PreIPC", -11002)
                  .member("eFullIPC_2_SemiIPC", -11003)
                  .member("eReEnter", 11000)
                  .member("eIdle_2_PreIPC", 11001)
                  .member("ePreIPC_2_SemiIPC", 11002)
                  .member("eSemiIPC_2_FullIPC", 11003)
                  .unique()
                  .finish();
    py::handle ids = g_subsys_id.get();
    O lg = ids.attr("eLogging"), ipc = ids.attr("eIPC"), sup = ids.attr("eSupervisor");
    py::dict table;
    table[py::int_(11001)] = py::make_tuple(lg, ipc, sup);
    table[py::int_(11002)] = py::make_tuple(ipc, sup);
    table[py::int_(11003)] = py::make_tuple(ipc, sup);
    table[py::int_(11000)] = py::make_tuple(lg, ipc, sup);
    table[py::int_(-11001)] = py::make_tuple(lg, sup);
    table[py::int_(-11002)] = py::make_tuple(ipc, sup);
    table[py::int_(-11003)] = py::make_tuple(ipc, sup);
    cls.attr(map_name().c_str()) = host("types", "MappingProxyType")(table);
    cls.attr("_KEY_BASE") = py::int_(kKeyBase);
    cls.attr(sgltn_name().c_str()) = py::none();
    g_type.set(cls);
    def_init(cls, &init_supervisor, py::arg("ppass_"), py::arg("ssysCfgSupv_"));
    cls.def_property_readonly("numSubsystems", &num_subsystems)
        .def("SwitchLcScope", &switch_scope, py::arg("tgtScope_"), py::arg("srcScope_"),
             py::arg("bForceReinject_") = false, py::arg("bFinalize_") = false)
        .def("_ToString", [](py::handle) { return basetypes::common_defines().attr("_STR_EMPTY"); })
        .def("_CleanUpByOwnerRequest", &clean_up);
}

}  // namespace

RV_MODULE(m) {
    py::module_ dep = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcsubsysdeputy");
    g_subsys_id.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes").attr("_ESubSysID"));
    g_scope.set(dep.attr("_ELcScope"));
    g_cfg_supervisor.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.config.ssysconfset").attr("_SSConfigSupervisor"));
    m.attr("_SSDeputyLogging") =
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.ssdlogdeputy").attr("_SSDeputyLogging");
    m.attr("_SSDeputyIPC") =
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ssdcomm").attr("_SSDeputyIPC");
    g_module.set(py::reinterpret_borrow<py::object>(m));
    bind_supervisor(m);
}

}  // namespace rv::ssdoverseer
