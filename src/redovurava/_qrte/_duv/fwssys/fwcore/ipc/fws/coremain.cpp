// Framework main task: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.coremain.
//
// _ICoreMain, the interface of the framework main task as the lifecycle proxy drives it (a
// constructor without arguments and four overridable operations answering None), and
// _CoreMain, the framework task (_CoreTask) whose runnable is the framework main service
// _SvcMain. One instance is registered per framework run (class attribute `__sgltn`, read
// and written without a lock: the proxy constructs once during the setup and cleans up once
// after the join, never concurrently).
//
// Two-phase construction: the object root and the interface part come first; the _CoreTask
// part is initialised only once the main service and the task profile exist. A refused
// construction records a lifecycle setup failure and leaves the object unregistered; the
// clean-up of an unregistered object releases nothing (the registered one stays untouched).
//
// The custom-setup finalisation polls the main service once per run period of its card
// until the services were started; the poll also ends when the main task no longer runs (a
// task that ended before it started the services never clears the awaited flag).
#include <algorithm>
#include <optional>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/coretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcmn/lcwatchimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::coremain {
namespace {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;

Kept g_iface, g_cls, g_task_prf, g_right_flag;
/// The main service class the construction creates (replaceable by the tests' seam).
O* g_svc_main = nullptr;

void report(bool fatal, ec::Code code) { vlogfront::log_oec(fatal, coreerrorcodes::code(code)); }

/// _ICoreMain's C++ part: no state; each operation answers None.
struct ICoreMain {
    virtual ~ICoreMain() = default;
    virtual O StartCoreMain(O) { return py::none(); }
    virtual O StopCoreMain(O) { return py::none(); }
    virtual O FinalizeCustomSetup() { return py::none(); }
    virtual O ProcShutdownAction(O, O, O, O) { return py::none(); }
};

struct PyICoreMain : ICoreMain {
    O StartCoreMain(O s) override { PYBIND11_OVERRIDE_NAME(O, ICoreMain, "_StartCoreMain", StartCoreMain, s); }
    O StopCoreMain(O s) override { PYBIND11_OVERRIDE_NAME(O, ICoreMain, "_StopCoreMain", StopCoreMain, s); }
    O FinalizeCustomSetup() override {
        PYBIND11_OVERRIDE_NAME(O, ICoreMain, "_FinalizeCustomSetup", FinalizeCustomSetup, );
    }
    O ProcShutdownAction(O a, O f, O e, O t) override {
        PYBIND11_OVERRIDE_NAME(O, ICoreMain, "_ProcShutdownAction", ProcShutdownAction, a, f, e, t);
    }
};

/// _CoreMain's C++ part: the task profile `mp` and the main service `mr` (None until the
/// construction succeeded and after the clean-up of the registered instance).
struct CoreMain : coretask::CoreTask, ICoreMain {
    O mp = py::none(), mr = py::none();

    O StartCoreMain(O semStart_) override;
    O StopCoreMain(O semStop_) override;
    O FinalizeCustomSetup() override;
    O ProcShutdownAction(O sdAction_, O failedCompID_, O frcError_, O atask_) override;
};

/// The trampoline of _CoreMain: the framework task's operations and the interface's.
struct PyCoreMain : ifcoretask::PyICoreTaskT<CoreMain> {
    O StartCoreMain(O s) override { PYBIND11_OVERRIDE_NAME(O, CoreMain, "_StartCoreMain", StartCoreMain, s); }
    O StopCoreMain(O s) override { PYBIND11_OVERRIDE_NAME(O, CoreMain, "_StopCoreMain", StopCoreMain, s); }
    O FinalizeCustomSetup() override {
        PYBIND11_OVERRIDE_NAME(O, CoreMain, "_FinalizeCustomSetup", FinalizeCustomSetup, );
    }
    O ProcShutdownAction(O a, O f, O e, O t) override {
        PYBIND11_OVERRIDE_NAME(O, CoreMain, "_ProcShutdownAction", ProcShutdownAction, a, f, e, t);
    }
};

CoreMain& part(H self) { return self.cast<CoreMain&>(); }

const Kept& sgltn_name() {
    static const Kept k = Kept::interned(mangle("_CoreMain", "__sgltn").c_str());
    return k;
}
O registered() { return g_cls.get().attr(sgltn_name().get()); }
void set_registered(H v) {
    if (PyObject_SetAttr(g_cls.get().ptr(), sgltn_name().get().ptr(), v.ptr()) < 0) throw py::error_already_set();
}

O kw_call(H f, std::initializer_list<std::pair<const char*, O>> args) {
    py::dict kw;
    for (const auto& a : args) kw[a.first] = a.second;
    return py::reinterpret_borrow<O>(f)(**kw);
}

bool cleaned_up(H self) {
    const O& flag = part(self).flag;
    return flag && truth(flag);
}

void construct(H self, O lcMon_) {
    CoreMain& c = part(self);
    c.mp = c.mr = py::none();
    bt2::init_root(self);  // a refused construction marks the object cleaned up
    g_iface.get().attr("__init__")(self);
    std::optional<ec::Code> code;
    if (!registered().is_none())
        code = ec::FE_LCSF_010;
    else if (!py::isinstance(lcMon_, lcwatchimpl::monitor_type()))
        code = ec::FE_LCSF_011;
    if (code) {
        bt2::clean_up(self);  // not the registered instance: only marks it cleaned up
        lcxphase::check_set_setup_failure(coreerrorcodes::code(*code));
        return report(true, *code == ec::FE_LCSF_010 ? ec::VFE_00079 : ec::VFE_00080);
    }
    H rf = g_right_flag.get();
    py::list rights;
    for (const char* r : {"eDieXcpTarget", "eErrorObserver", "eDieXcpDelegateTarget"}) rights.append(rf.attr(r));
    O mask = rf.attr("_AddCoreTaskRightFlag")(rf.attr("_CoreTaskRightDefaultMask")(), rights);
    py::dict attrs;
    attrs[g_task_prf.get().attr("_ATTR_KEY_TASK_RIGHTS")] = mask;
    attrs[g_task_prf.get().attr("_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE")] = py::bool_(false);

    O svc = (*g_svc_main)(lcMon_), prf = py::none();
    if (svc.attr(NM("_lcMonitorImpl")).is_none()) {
        svc = py::none();  // dropped without a clean-up request
        code = ec::FE_LCSF_012;
    } else {
        prf = kw_call(g_task_prf.get(), {{"rbl_", svc}, {"tpAttrs_", attrs}});
        if (!is(prf, NM("isValid"))) {
            code = ec::FE_LCSF_013;
        } else {
            py::dict kw;
            kw["fwtPrf_"] = prf;
            kw["bCoreMain_"] = py::bool_(true);
            coretask::core_task_class().attr("__init__")(self, **kw);
            // A task part that failed after its emblem was made has cleaned itself up through
            // the protocol, which releases nothing of an unregistered object: release its
            // parts here, so that no task part stays half built.
            if (self.attr(NM("taskEmblem")).is_none() || cleaned_up(self)) {
                coretask::core_task_class().attr(NM("_CleanUp"))(self);
                bt2::clean_up(self);
                code = ec::FE_LCSF_014;
            }
        }
    }
    if (code) {
        if (!prf.is_none()) bt2::clean_up(prf);
        if (!svc.is_none()) bt2::clean_up(svc);
        lcxphase::check_set_setup_failure(coreerrorcodes::code(*code));
        return report(true, *code);
    }
    set_registered(self);
    c.mp = prf;
    c.mr = svc;
}

void clean_up(H self) {
    if (!registered().is(self)) return;
    set_registered(py::none());
    coretask::core_task_class().attr(NM("_CleanUp"))(self);
    CoreMain& c = part(self);
    O mr = c.mr, mp = c.mp;
    if (!mr.is_none()) bt2::clean_up(mr);
    if (!mp.is_none()) bt2::clean_up(mp);
    c.mp = py::none();
    c.mr = py::none();
}

void bind_iface(py::module_& m) {
    py::class_<ICoreMain, PyICoreMain> cls(m, "_ICoreMain", neutral_state<ICoreMain, PyICoreMain>());
    cls.attr("__doc__") = "The framework main task as the lifecycle proxy drives it.";
    // Cooperative: hands on to the constructor that follows in the object's bases.
    def_init(cls, [](H self) { bt2::init_next(self, g_iface); });
    const O N = py::none();
    cls.def("_StartCoreMain", &ICoreMain::StartCoreMain, py::arg("semStart_"));
    cls.def("_StopCoreMain", &ICoreMain::StopCoreMain, py::arg("semStop_") = N);
    cls.def("_FinalizeCustomSetup", &ICoreMain::FinalizeCustomSetup);
    cls.def("_ProcShutdownAction", &ICoreMain::ProcShutdownAction, py::arg("sdAction_"), py::arg("failedCompID_") = N,
            py::arg("frcError_") = N, py::arg("atask_") = N);
    g_iface.set(cls);
}

void bind_core_main(py::module_& m) {
    py::class_<CoreMain, PyCoreMain, coretask::CoreTask, ICoreMain> cls(
        m, "_CoreMain", py::metaclass(bt2::object_meta()),
        py::custom_type_setup(&bt2::object_type_setup<CoreMain, PyCoreMain>));
    cls.attr("__doc__") = "The framework main task: the framework task that runs the framework main service.";
    g_cls.set(cls);
    set_registered(py::none());
    const O N = py::none();
    def_init(cls, &construct, py::arg("lcMon_"));
    // The interface's operations again on this class (its first base answers none of them).
    cls.def("_StartCoreMain", &ICoreMain::StartCoreMain, py::arg("semStart_"));
    cls.def("_StopCoreMain", &ICoreMain::StopCoreMain, py::arg("semStop_") = N);
    cls.def("_FinalizeCustomSetup", &ICoreMain::FinalizeCustomSetup);
    cls.def("_ProcShutdownAction", &ICoreMain::ProcShutdownAction, py::arg("sdAction_"), py::arg("failedCompID_") = N,
            py::arg("frcError_") = N, py::arg("atask_") = N);
    cls.def("_CleanUp", &clean_up);
    cls.def_property_readonly(mangle("_CoreMain", "__mp").c_str(), [](H self) { return part(self).mp; });
    cls.def_property_readonly(mangle("_CoreMain", "__mr").c_str(), [](H self) { return part(self).mr; });
    acoretask::register_exact_part<CoreMain>(cls);
    // Its task queries are the framework task's (its _isInvalid is _CoreTask's): the lifecycle
    // proxy's reads of the main task are answered in C++; everything else still goes by name.
    acoretask::register_read_part(cls, [](void* p) { return static_cast<CoreMain*>(p)->md.is_none(); });
}

}  // namespace

O CoreMain::StartCoreMain(O semStart_) {
    O me = self();
    py::dict kw;
    kw["semStart_"] = semStart_;
    // The start semaphore is waited for only after a start that answered true: a refused
    // start may never give it.
    if (!truth(me.attr(NM("StartTask"))(**kw))) {
        report(false, ec::VUE_00002);
        return py::bool_(false);
    }
    if (!semStart_.is_none()) semStart_.attr(NM("Take"))();
    const bool res = is(me, NM("isRunning"));
    if (!res) report(false, ec::VUE_00003);
    return py::bool_(res);
}

O CoreMain::StopCoreMain(O semStop_) {
    py::dict kw;
    kw["semStop_"] = semStop_;
    const bool res = truth(self().attr(NM("StopTask"))(**kw));
    if (!res) report(false, ec::VUE_00004);
    return py::bool_(res);
}

O CoreMain::FinalizeCustomSetup() {
    O me = self();
    if (!truth(me.attr(NM("_PcIsLcDelegateModeNormal"))())) {
        report(true, ec::VFE_00081);
        return py::bool_(false);
    }
    O svc = mr;
    bool res = false;
    if (!svc.is_none()) {
        const long long freq = std::max<long long>(int_value(svc.attr(NM("_xcard")).attr(NM("runPhaseFreqMS"))), 1);
        // The awaited flag is asked once per run period of the main service at the latest, and
        // again as soon as it changes or the main task no longer runs (both signal the change);
        // the wait ends once the main task no longer runs. The flag is asked by the loop at the
        // period's start and end, so the wait asks it only when woken between: the loop's ask
        // and the wait's start hold the GIL throughout, and so do the flag's makers, so a change
        // made since signals after the wait began to count.
        bool ended = false;
        while (!ended && is(svc, NM("_isAwaitingCustomSetup"))) {
            const Deadline period = Deadline::in(static_cast<double>(freq) / 1000.0);
            bool first = true;
            wait_state(period, [&] {
                if (!is(me, NM("isRunning"))) return true;
                if (first || period.passed()) return first = false;
                return !is(svc, NM("_isAwaitingCustomSetup"));
            });
            ended = !is(me, NM("isRunning"));
        }
        res = is(svc, NM("_isCustomSetupDone"));
    }
    if (!res) report(false, ec::VUE_00005);
    return py::bool_(res);
}

O CoreMain::ProcShutdownAction(O sdAction_, O failedCompID_, O frcError_, O atask_) {
    O svc = mr;
    if (svc.is_none() || svc.attr(NM("_rblType")).is_none()) return py::bool_(false);
    py::dict kw;
    kw["failedCompID_"] = failedCompID_;
    kw["frcError_"] = frcError_;
    kw["atask_"] = atask_;
    return svc.attr(NM("_OnProcShutdownAction"))(sdAction_, **kw);
}

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask");
    g_svc_main = new O(  // lives for the process
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcmain").attr("_SvcMain"));
    g_task_prf.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf").attr("_CoreTaskProfile"));
    g_right_flag.set(
        py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit").attr("_ETaskRightFlag"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase");
    bind_iface(m);
    bind_core_main(m);
    // Test seam: the main service class that the construction creates (answers the previous).
    m.def(
        "_SetMainServiceClass",
        [](O cls) {
            O prev = *g_svc_main;
            *g_svc_main = std::move(cls);
            return prev;
        },
        py::arg("cls_"));
}

}  // namespace rv::coremain
