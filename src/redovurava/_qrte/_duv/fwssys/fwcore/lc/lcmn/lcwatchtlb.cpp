// Task load blocks: the module redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb.
//
// Today's scope: the cease states, the dynamic load block with its shared dummy and the
// cease load block. The static and the whole task load block come with the monitor; a
// dynamic block holds whatever static block its creator hands in (read by name).
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchtlb.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::lcwatchtlb {
namespace {

namespace bt2 = basetypes2;

Kept g_type, g_dyn, g_cease, g_dummy;

py::object now() { return host("datetime", "datetime").attr("now")(); }
bool flag_of(py::handle o, py::handle name) { return truth(getattr_or_none(o, name)); }

/// The monitor registered with `cls` (its class attribute `__sgltn`), none when none is.
py::object registered(const Kept& cls, const char* owner) {
    return getattr_or_none(cls.get(), py::str(mangle(owner, "__sgltn")));
}
/// A monitor counts as usable unless it says it is a dummy or no longer valid.
py::object usable(py::object mon) {
    if (mon.is_none() || flag_of(mon, NM("_isDummyMonitor"))) return py::none();
    py::object v = getattr_or_none(mon, NM("isValid"));
    if (!v.is_none() && !truth(v)) return py::none();
    return mon;
}

// ---------------------------------------------------------------------------------------
// Dynamic load block

/// _LcDynamicTLB: what the task last reported. Fields are read and written with the GIL,
/// one at a time; the block has no lock of its own.
struct DynTLB : bt2::AbsSlotsObject {
    py::object bC = py::bool_(false), st = py::none(), tst = py::none(), ut = py::none(), xph = py::none(),
               xrn = py::none();
};

py::object dyn_monitor() { return registered(g_dyn, "_LcDynamicTLB"); }
bool dyn_invalid(const DynTLB& b) { return b.tst.is_none() || dyn_monitor().is_none(); }
bool dyn_is_dummy(py::handle self) { return self.is(getattr_or_none(g_dyn.get(), NM("_dtlb"))); }
bool dyn_cleaned(const DynTLB& b) { return dyn_invalid(b) || truth(b.bC); }
bool dyn_csds_enabled(py::handle self) {
    const DynTLB& b = self.cast<const DynTLB&>();
    if (dyn_invalid(b) || dyn_is_dummy(self)) return false;
    return flag_of(dyn_monitor(), NM("_isCsdsEnabled"));
}

void dyn_init(py::handle self, py::object lcStatTLB_) {
    bt2::init_root(self);
    DynTLB& b = self.cast<DynTLB&>();
    b.bC = py::bool_(false);
    b.st = b.xph = b.xrn = py::none();
    b.ut = now();
    b.tst = std::move(lcStatTLB_);
}

void bind_dynamic(py::module_& m) {
    auto cls = bt2::object_class<DynTLB, bt2::AbsSlotsObject>(m, "_LcDynamicTLB");
    def_init(cls, &dyn_init, py::arg("lcStatTLB_") = py::none());
    cls.attr(mangle("_LcDynamicTLB", "__sgltn").c_str()) = py::none();
    cls.attr("_dtlb") = py::none();
    cls.def_property_readonly("isValid", [](const DynTLB& b) { return !dyn_invalid(b); })
        .def_property_readonly("isCleanedUp", &dyn_cleaned)
        .def_property_readonly(
            "isRunning",
            [](const DynTLB& b) { return !dyn_invalid(b) && !b.st.is_none() && flag_of(b.st, NM("isRunning")); })
        .def_property_readonly(
            "isTerminated",
            [](const DynTLB& b) { return dyn_invalid(b) || b.st.is_none() || flag_of(b.st, NM("isTerminated")); })
        .def_property_readonly("lcStaticTLB", [](const DynTLB& b) { return b.tst; })
        .def_property_readonly("xrNumber", [](const DynTLB& b) { return b.xrn; })
        .def_property_readonly("taskCondition", [](const DynTLB& b) { return b.st; })
        .def_property_readonly("taskXPhase", [](const DynTLB& b) { return b.xph; })
        .def_property_readonly("updateTime", [](const DynTLB& b) { return b.ut; })
        .def_property_readonly("_isDummyTLB", &dyn_is_dummy)
        .def_property_readonly("_isCsdsEnabled", &dyn_csds_enabled)
        .def_property_readonly(
            "_isCsdsRunning",
            [](const DynTLB& b) { return !dyn_invalid(b) && flag_of(dyn_monitor(), NM("_isCsdsRunning")); })
        .def_property_readonly("_lcMonitor", [](py::handle) { return usable(dyn_monitor()); })
        .def(
            "_UpdateDynTLB",
            [](py::handle self, py::object euRNumber_, py::object xphaseID_, py::object tskState_,
               py::object bCleanedUp_) {
                DynTLB& b = self.cast<DynTLB&>();
                if (dyn_cleaned(b) || dyn_csds_enabled(self)) return;
                if (!tskState_.is_none()) b.st = tskState_;
                if (!euRNumber_.is_none()) b.xrn = euRNumber_;
                if (!xphaseID_.is_none()) b.xph = xphaseID_;
                if (!bCleanedUp_.is_none()) b.bC = bCleanedUp_;
                b.ut = now();
            },
            py::arg("euRNumber_") = py::none(), py::arg("xphaseID_") = py::none(), py::arg("tskState_") = py::none(),
            py::arg("bCleanedUp_") = py::none())
        .def(
            "_CreateCeaseTLB",
            [](py::handle self, py::handle md_, py::handle bEnding_) -> py::object {
                DynTLB& b = self.cast<DynTLB&>();
                if (dyn_cleaned(b)) return py::none();
                py::object mon = dyn_monitor();
                if (mon.is_none() || flag_of(mon, NM("_isDummyMonitor"))) return py::none();
                py::object emblem = getattr_or_none(b.tst, NM("taskEmblem"));
                py::object tid = getattr_or_none(emblem, NM("dtaskUID"));
                return mon.attr("_CreateCeaseTLB")(tid, md_, bEnding_);
            },
            py::arg("md_"), py::arg("bEnding_"))
        .def("_ToString",
             [](const DynTLB& b) -> py::object {
                 if (dyn_invalid(b)) return py::none();
                 py::object name = getattr_or_none(getattr_or_none(b.tst, NM("taskEmblem")), NM("dtaskName"));
                 return coretdbengine::get_text(tid::eLcTLB_ToString_002).attr("format")(name, py::str(b.st));
             })
        .def("_CleanUp",
             [](DynTLB& b) {
                 if (b.tst.is_none()) return;
                 b.bC = b.st = b.ut = b.tst = b.xrn = b.xph = py::none();
             })
        .def_static("_GetDummyTLB", [] { return getattr_or_none(g_dyn.get(), NM("_dtlb")); })
        .def_static(
            "_CreateTLB",
            [](py::handle tskInst_, py::handle tskBadg_, py::handle xcard_, py::handle bUTask_) -> py::object {
                py::object mon = dyn_monitor();
                if (mon.is_none()) return py::none();
                if (flag_of(mon, NM("_isDummyMonitor"))) return getattr_or_none(g_dyn.get(), NM("_dtlb"));
                py::object tlb = mon.attr("_CreateTLB")(tskInst_, tskBadg_, xcard_, bUTask_);
                return tlb.is_none() ? py::none() : getattr_or_none(tlb, NM("lcDynamicTLB"));
            },
            py::arg("tskInst_"), py::arg("tskBadg_"), py::arg("xcard_"), py::arg("bUTask_"))
        .def_static(
            "_SetLcMonitorImpl",
            [](py::object lcwatchimpl_) {
                g_dyn.get().attr(mangle("_LcDynamicTLB", "__sgltn").c_str()) = lcwatchimpl_;
            },
            py::arg("lcwatchimpl_"));
    g_dyn.set(cls);
}

/// _LcDummyDynamicTLB: the shared dummy, a dynamic block without a static block (always
/// invalid), held by tasks that the monitor does not follow.
struct DummyTLB : DynTLB {};

void bind_dummy(py::module_& m) {
    auto cls = bt2::object_class<DummyTLB, DynTLB>(m, "_LcDummyDynamicTLB");
    def_init(cls, [](py::handle self) { dyn_init(self, py::none()); });
    cls.def_static("_CreateDummyTLB",
                   [] {
                       if (!getattr_or_none(g_dyn.get(), NM("_dtlb")).is_none()) return;
                       g_dyn.get().attr("_dtlb") = g_dummy.get()();
                   })
        .def_static("_CleanUpDummyTLB", [] {
            py::object d = getattr_or_none(g_dyn.get(), NM("_dtlb"));
            if (d.is_none()) return;
            d.attr("CleanUp")();
            g_dyn.get().attr("_dtlb") = py::none();
        });
    g_dummy.set(cls);
}

// ---------------------------------------------------------------------------------------
// Cease load block

/// _LcCeaseTLB. State, counter and gate mask are read and written holding `md` (the owning
/// task's data mutex, re-entrant, shared with the task); construction and clean-up take no
/// lock. The update time is written holding `md`, read without it.
struct CeaseTLB : bt2::AbsSlotsObject {
    py::object cac = py::none(), md = py::none(), tst = py::none(), ut = py::none();
    int cst = kNone;
    int cgf = 0;  ///< gates opened: 1 ceasing, 2 pre-shutdown, 4 shutdown
};

enum Gate : int { kCeasingGate = 1, kPreShutdownGate = 2, kShutdownGate = 4 };

py::object cease_monitor() { return registered(g_cease, "_LcCeaseTLB"); }
bool cease_invalid(const CeaseTLB& b) { return b.tst.is_none() || cease_monitor().is_none(); }

void cease_init(py::handle self, py::object lcStatTLB_, py::object md_, py::handle bEnding_) {
    bt2::init_root(self);
    CeaseTLB& b = self.cast<CeaseTLB&>();
    b.md = std::move(md_);
    b.ut = now();
    b.cac = py::int_(0);
    b.cgf = 0;
    b.cst = truth(bEnding_) ? kEndingCease : kRFTPrepareCeasing;
    b.tst = std::move(lcStatTLB_);
}

/// Reads or changes the block holding its mutex (the object is kept: a clean-up meanwhile
/// does not make the hold give back another mutex).
template <class F>
auto under(py::handle self, F f) {
    py::object md = self.cast<CeaseTLB&>().md;
    lockresb::ResourceHold hold(md);
    return f(self.cast<CeaseTLB&>());
}

void update_state(py::handle self, bool ending) {
    if (cease_invalid(self.cast<CeaseTLB&>())) return;
    under(self, [&](CeaseTLB& b) {
        b.ut = now();
        if (ending) b.cst = kEndingCease;
        return 0;
    });
}

bool gate_open(py::handle self, int bit) {
    if (cease_invalid(self.cast<CeaseTLB&>())) return true;
    return under(self, [&](CeaseTLB& b) { return (b.cgf & bit) != 0; });
}

void open_gate(py::handle self, int bit, py::handle timeout_) {
    CeaseTLB& b0 = self.cast<CeaseTLB&>();
    if (cease_invalid(b0) || b0.md.is_none()) return;
    py::object md = b0.md;
    py::object ok =
        timeout_.is_none() ? lockresb::public_take(md, py::none()) : lockresb::public_take_wait(md, timeout_);
    if (!truth(ok)) return;
    CeaseTLB& b = self.cast<CeaseTLB&>();
    b.cgf |= bit;
    if (!b.md.is_none()) lockresb::public_give(md);
    taskcondition::signal_state_change();  // a ceasing task that polls for this gate looks at once
}

bool cease_csds(py::handle self, py::handle query) {
    if (cease_invalid(self.cast<CeaseTLB&>())) return false;
    return flag_of(cease_monitor(), query);
}

void bind_cease(py::module_& m) {
    auto cls = bt2::object_class<CeaseTLB, bt2::AbsSlotsObject>(m, "_LcCeaseTLB");
    def_init(cls, &cease_init, py::arg("lcStatTLB_"), py::arg("md_"), py::arg("bEnding_"));
    cls.attr(mangle("_LcCeaseTLB", "__sgltn").c_str()) = py::none();
    cls.def_property_readonly("isValid", [](const CeaseTLB& b) { return !cease_invalid(b); })
        .def_property_readonly("lcStaticTLB", [](const CeaseTLB& b) { return b.tst; })
        .def_property_readonly("updateTime", [](const CeaseTLB& b) { return b.ut; })
        .def_property_readonly(
            "ceaseState",
            [](py::handle self) {
                if (cease_invalid(self.cast<CeaseTLB&>())) return cease_state(kNone);
                return cease_state(static_cast<CeaseState>(under(self, [](CeaseTLB& b) { return b.cst; })));
            })
        .def_property_readonly("ceaseAliveCounter",
                               [](py::handle self) -> py::object {
                                   if (cease_invalid(self.cast<CeaseTLB&>())) return py::none();
                                   return under(self, [](CeaseTLB& b) { return b.cac; });
                               })
        .def_property_readonly("_isDeceased",
                               [](py::handle self) {
                                   return !cease_invalid(self.cast<CeaseTLB&>()) &&
                                          under(self, [](CeaseTLB& b) { return b.cst == kDeceased; });
                               })
        .def_property_readonly("_isEndingCease",
                               [](py::handle self) {
                                   return !cease_invalid(self.cast<CeaseTLB&>()) &&
                                          under(self, [](CeaseTLB& b) { return b.cst == kEndingCease; });
                               })
        .def_property_readonly("_isCeasing",
                               [](py::handle self) {
                                   if (cease_invalid(self.cast<CeaseTLB&>())) return false;
                                   return under(self, [](CeaseTLB& b) {
                                       if (!(b.cst > kEnterCeasing && b.cst < kDeceased)) return false;
                                       return flag_of(cease_monitor(), NM("_isCsdsRunning"));
                                   });
                               })
        .def_property_readonly("_isCsdsEnabled", [](py::handle self) { return cease_csds(self, NM("_isCsdsEnabled")); })
        .def_property_readonly("_isCsdsRunning", [](py::handle self) { return cease_csds(self, NM("_isCsdsRunning")); })
        .def_property_readonly("_isCsdsShutdownGateOpened",
                               [](py::handle self) { return cease_csds(self, NM("_isCsdsShutdownGateOpened")); })
        .def_property_readonly("_isCeasingGateOpened", [](py::handle self) { return gate_open(self, kCeasingGate); })
        .def_property_readonly("_isPreShutdownGateOpened",
                               [](py::handle self) { return gate_open(self, kPreShutdownGate); })
        .def_property_readonly("_isShutdownGateOpened", [](py::handle self) { return gate_open(self, kShutdownGate); })
        .def_property_readonly("_lcMonitor", [](py::handle) { return usable(cease_monitor()); })
        .def_property_readonly("_hpDivAA",
                               [](py::handle) {
                                   py::object mon = usable(cease_monitor());
                                   if (mon.is_none() || !flag_of(mon, NM("_isCsdsRunning"))) return true;
                                   return flag_of(getattr_or_none(mon, NM("_hpDivAC")), NM("isShutdown"));
                               })
        .def(
            "UpdateCeaseState", [](py::handle self, py::handle bEnding_) { update_state(self, truth(bEnding_)); },
            py::arg("bEnding_"))
        .def(
            "HopToNextCeaseState",
            [](py::handle self, py::handle bEnding_) {
                if (cease_invalid(self.cast<CeaseTLB&>())) return;
                under(self, [&](CeaseTLB& b) {
                    if (b.cst == kDeceased) return 0;
                    update_state(self, truth(bEnding_));
                    CeaseTLB& c = self.cast<CeaseTLB&>();
                    c.cst = c.cst == kEndingCease ? kDeceased : c.cst + 1;
                    return 0;
                });
            },
            py::arg("bEnding_") = false)
        .def("IncrementCeaseAliveCounter",
             [](py::handle self) -> py::object {
                 if (cease_invalid(self.cast<CeaseTLB&>())) return py::none();
                 return under(self, [](CeaseTLB& b) {
                     b.ut = now();
                     b.cac = b.cac + py::int_(1);
                     return b.cac;
                 });
             })
        .def(
            "_OpenCeasingGate", [](py::handle self, py::handle t) { open_gate(self, kCeasingGate, t); },
            py::arg("timeout_") = py::none())
        .def(
            "_OpenPreShutdownGate", [](py::handle self, py::handle t) { open_gate(self, kPreShutdownGate, t); },
            py::arg("timeout_") = py::none())
        .def(
            "_OpenShutdownGate", [](py::handle self, py::handle t) { open_gate(self, kShutdownGate, t); },
            py::arg("timeout_") = py::none())
        .def("_ToString",
             [](py::handle self) -> py::object {
                 if (cease_invalid(self.cast<CeaseTLB&>())) return py::none();
                 return under(self, [](CeaseTLB& b) -> py::object {
                     py::object emblem = getattr_or_none(b.tst, NM("taskEmblem"));
                     if (emblem.is_none()) return py::none();
                     return coretdbengine::get_text(tid::eLcTLB_ToString_003)
                         .attr("format")(getattr_or_none(emblem, NM("dtaskName")),
                                         compact_name(cease_state(static_cast<CeaseState>(b.cst))));
                 });
             })
        .def("_CleanUp",
             [](CeaseTLB& b) {
                 if (b.tst.is_none()) return;
                 py::object md = b.md;
                 if (!md.is_none()) md.attr("CleanUp")();
                 b.ut = b.md = b.cac = py::none();
                 b.cgf = 0;
                 b.cst = kNone;
                 b.tst = py::none();
             })
        .def_static(
            "_SetLcMonitorImpl",
            [](py::object lcwatchimpl_) {
                g_cease.get().attr(mangle("_LcCeaseTLB", "__sgltn").c_str()) = lcwatchimpl_;
            },
            py::arg("lcwatchimpl_"));
    g_cease.set(cls);
}

void bind_cease_state(py::module_& m) {
    py::object e = ClassBuilder(m, "_ELcCeaseTLBState", basetypes::fw_int_enum())
                       .member("eNone", kNone)
                       .member("eEndingCease", kEndingCease)
                       .member("eRFTPrepareCeasing", kRFTPrepareCeasing)
                       .member("eEnterCeasing", kEnterCeasing)
                       .member("ePreShutdownPhase", kPreShutdownPhase)
                       .member("eShutdownPhase", kShutdownPhase)
                       .member("eDeceased", kDeceased)
                       .def_is("_isNone", kNone)
                       .def_is("_isPrepareCeasing", kRFTPrepareCeasing)
                       .def_is("_isEnterCeasing", kEnterCeasing)
                       .def_is("_isEndingCease", kEndingCease)
                       .def_is("_isDeceased", kDeceased)
                       // Between entering the cease and deceased: the two shutdown phases.
                       .def_property_readonly("_isCeasing",
                                              [](py::handle self) {
                                                  long long v = int_value(self);
                                                  return v > kEnterCeasing && v < kDeceased;
                                              })
                       .unique()
                       .finish();
    g_type.set(e);
}

}  // namespace

py::object cease_state(CeaseState value) { return loaded(g_type, "lcwatchtlb")(static_cast<int>(value)); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    bind_cease_state(m);
    bind_dynamic(m);
    bind_cease(m);
    bind_dummy(m);
}

}  // namespace rv::lcwatchtlb
