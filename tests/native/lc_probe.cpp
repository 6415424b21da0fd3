// Test-only module: the lifecycle definitions and the component interfaces as C++ engine
// code calls them (the virtuals reach Python overrides).
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifcoreapiconn.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifcoretask.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifdispenvoy.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/iftboardimpl.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/ifxprocapi.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ifs/tiflcchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/assys/ssyscommons.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdecls.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegateclient.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcdelegatedefines.hpp"
#include "rv/toolkit.hpp"

PYBIND11_MODULE(lc_probe, m) {
    using namespace rv;
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegatedefines");
    py::module_::import("redovurava._qrte._duv.fwssys.assys.ssyscommons");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegateclient");
    for (const char* ifs : {"ifcoreapiconn", "ifdispenvoy", "iftboardimpl", "ifxprocapi", "tiflcchief"})
        py::module_::import((std::string("redovurava._qrte._duv.fwssys.assys.ifs.") + ifs).c_str());
    const py::object N = py::none();
    m.def("push_message", [N](ifdispenvoy::IDispAgent& a, py::object msg, py::object dump) {
        return a.PushMessage(msg, dump, N, N, N, N);
    });
    m.def("stop_task", [](iftboardimpl::ITMgrImpl& t, py::object id) {
        return t.StopTask(id, py::bool_(false), py::bool_(true), py::none());
    });
    m.def("join_tasks", [N](ifcoreapiconn::ICoreApiConn& c) { return c.JoinTasks(N, N); });
    m.def("on_terminated", [](ifxprocapi::IXProcEnvoy& e, py::object t, py::object x, py::object d) {
        return e.OnPTerminated(t, x, d);
    });
    m.def("confirm_puid", [](ifxprocapi::IXProcConn& c) { return c.ConfirmPUID(); });
    m.def("add_process", [](ifxprocapi::ISvcProcMgr& p, py::object c, py::object u) { return p.AddProcess(c, u); });
    // A C++ function, as an engine class binds its callbacks, that records its calls in `into`.
    m.def("failure_recorder", [](py::list into) {
        return py::cpp_function([into](py::object c, py::object e, py::object t,
                                       py::object r) mutable { into.append(py::make_tuple(c, e, t, r)); },
                                py::arg("failedCompID_"), py::arg("frcError_"), py::arg("atask_"),
                                py::arg("bPrvRequestReply_"));
    });
    m.def("hmbs", [N](tiflcchief::TILcManager& l, py::object p, py::object o) { return l.HMBS(p, o, N); });
    m.def("has_frc", [](lcdecls::ILcPhase& p, py::object cid) { return p.HasLcCompFRC(cid, py::none()); });
    m.def("set_failure", [](lcdecls::ILcWarden& w, py::object cid, py::object frc) {
        return w.GSetLcFailure(cid, frc, py::none(), py::bool_(false), py::bool_(false));
    });
    m.def("is_operable", [](lcdecls::ILcDelegate& d) { return d.PxyIsLcOperable(); });
    m.def("notify", [](lcdecls::ILcDelegate& d, py::object cid, py::object frc) {
        return d.PxyNotifyLcFailure(cid, frc, py::none());
    });
    m.def("handle_xcp", [](ifcoretask::ICoreTask& t, py::object x) { return t.HandleXcp(x, py::bool_(true)); });
    m.def("start_task", [](ifcoretask::ICoreTask& t) { return t.StartTask(py::none(), py::none(), py::none()); });
    m.def("target_scope", &lcdecls::target_scope);
    // The lifecycle client's hooks as C++ callers reach them (on the most-derived class).
    m.def("pc_set_lc_delegate", [](py::handle c, py::handle p) { lcdelegateclient::pc_set_lc_delegate(c, p, false); });
    m.def("pc_is_monitoring", &lcdelegateclient::pc_is_monitoring_lc_mode_change);
    m.def("pc_client_name", &lcdelegateclient::pc_client_name);
    m.def("pc_self_check", &lcdelegateclient::pc_self_check);
    m.def("hmpkmu", &lcdelegateclient::hmpkmu);
    // The mode check after a callback with the failure queries asked with it, then the failure
    // queries it carries (`between(client)` runs in between where given): (command, whether the
    // check took a road of the host-ran count, whether it carried the queries, any failure, shutdown).
    m.def("mode_check_then_failure", [](py::handle client, bool monitoring, py::handle between) {
        auto& c = py::cast<lcdelegateclient::LcDelegateClient&>(client);
        lcdelegateclient::FailureQueries failure;
        const hostran::Since quiet("lc_probe:mode-check", true);
        py::object cmd = lcdelegateclient::hmpkmu_given(client, c, monitoring, &failure);
        const bool ran_code = !quiet.valid();
        if (!between.is_none()) between(client);
        bool any_failure = false, shutdown = false;
        c.failure_then_shutdown(any_failure, shutdown, &failure);
        return py::make_tuple(cmd, ran_code, failure.part != nullptr, any_failure, shutdown);
    });
    m.def("comp_group", &lcdecls::comp_group);
    m.def("proxy_info",
          [](py::object t, py::object mi, bool ign) { return lcdelegatedefines::make_proxy_info(t, mi, ign); });
    m.def("shutdown_initiated", &ssyscommons::shutdown_initiated);
    m.def("coordinated_shutdown_begun", &ssyscommons::coordinated_shutdown_begun);
    // Loops of n calls, for the benchmarks: what a queue asks per push and pop, what a
    // message asks per send.
    m.def("shutdown_initiated_n", [](int n) {
        int k = 0;
        for (int i = 0; i < n; ++i) k += ssyscommons::shutdown_initiated();
        return k;
    });
    m.def("auto_create_cluster_n", [](int n) {
        int k = 0;
        for (int i = 0; i < n; ++i) {
            k += ssyscommons::is_auto_create_cluster_enabled();
            asm volatile("" : "+r"(k));  // one query per turn, as a caller per message makes it
        }
        return k;
    });
    m.def("internal_queue_n", [](int n) {
        int k = 0;
        for (int i = 0; i < n; ++i) k += ssyscommons::is_internal_queue_support_enabled();
        return k;
    });
}
