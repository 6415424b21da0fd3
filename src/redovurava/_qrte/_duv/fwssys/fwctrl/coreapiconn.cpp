// API connector: the module redovurava._qrte._duv.fwssys.fwctrl.coreapiconn.
//
// _CoreApiConnector is the engine side of the application's API: the lifecycle manager derives
// from it. It keeps the API lock that the lifecycle manager hands it (`__l`) and whether its API
// is available (`__bA`); both are None until set. Publishing marks it available under that lock
// and registers it with the access point (_CoreApiConnectorAP); the owner clean-up withdraws it.
// The entries of the stop, join and task/process requests answer False (the joins (0, None))
// while the API is not available, else they call the lifecycle manager's operations of the
// interface _ICoreApiConn by name, so Python subclasses and test doubles are served alike.
#include "rv/toolkit.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"

namespace rv::coreapiconn {
namespace {

using O = py::object;

Kept g_base;  // _ICoreApiConn
Kept g_ap;    // _CoreApiConnectorAP
Kept g_mutex; // _Mutex, the access point's access lock

const std::string kLock = mangle("_CoreApiConnector", "__l");
const std::string kAvail = mangle("_CoreApiConnector", "__bA");
const std::string kAccess = mangle("_CoreApiConnector", "__cal");

O field(py::handle self, const std::string& name) { return getattr_or_none(self, py::str(name)); }

using ApiLockHold = pylocks::RLockHold;

/// _FwCNIsFwApiAvailable: takes and releases the API lock; False without a lock.
bool is_available(py::handle self) {
    O lock = field(self, kLock);
    if (lock.is_none()) return false;
    ApiLockHold hold(lock);
    O a = field(self, kAvail);
    return !a.is_none() && truth(a);
}

O publish(py::handle self, py::handle bDisconnect_, py::handle) {
    O lock = field(self, kLock);
    if (lock.is_none()) return py::bool_(false);
    const bool disconnect = truth(bDisconnect_);
    ApiLockHold hold(lock);
    self.attr(kAvail.c_str()) = py::bool_(!disconnect);
    O ap = py::reinterpret_borrow<O>(loaded(g_ap, "coreapiconnap"));
    if (disconnect) {
        // Withdraws only this connector; another one published meanwhile stays.
        static const std::string kConn = mangle("_CoreApiConnectorAP", "__theFwCN");
        if (getattr_or_none(ap, py::str(kConn)).is(self)) ap.attr("_APSetCoreApiConnector")(py::none(), py::none());
    } else {
        // The access point guards its connector with an access lock of its own (a _Mutex),
        // made by the connector that publishes first.
        O cal = field(self, kAccess);
        if (cal.is_none()) {
            cal = loaded(g_mutex, "coreapiconn")();
            self.attr(kAccess.c_str()) = cal;
        }
        ap.attr("_APSetCoreApiConnector")(self, cal);
    }
    return py::bool_(true);
}

py::tuple no_join() { return py::make_tuple(0, py::none()); }

void bind_connector(py::module_& m) {
    const O N = py::none();
    py::object cls =
        ClassBuilder(m, "_CoreApiConnector", py::make_tuple(g_base.get()))
            .slots({kLock, kAvail, kAccess})
            .def_init(
                [](py::handle self, py::handle ppass_) {
                    self.attr(kLock.c_str()) = py::none();
                    self.attr(kAvail.c_str()) = py::none();
                    self.attr(kAccess.c_str()) = py::none();
                    g_base.get().attr("__init__")(self, ppass_);
                },
                py::arg("ppass_"))
            .def("_FwCNSetFwApiLock", [](py::handle self, py::handle fwApiLck_) { self.attr(kLock.c_str()) = fwApiLck_; },
                 py::arg("fwApiLck_"))
            .def("_FwCNIsFwApiAvailable", [](py::handle self) { return is_available(self); })
            .def("_FwCNPublishCoreApiConnector", &publish, py::arg("bDisconnect_") = false,
                 py::arg("disconnectSleepTimespanMS_") = N)
            .def("FwCNStopQvxFW",
                 [](py::handle self) -> O {
                     if (!is_available(self)) return py::bool_(false);
                     return self.attr("_StopFW")();
                 })
            .def("FwCNJoinQvxFW",
                 [](py::handle self) -> O {
                     if (!is_available(self)) return py::bool_(false);
                     return self.attr("_JoinFW")();
                 })
            .def(
                "FwCNJoinTasks",
                [](py::handle self, py::handle tasks_, py::handle timeout_) -> O {
                    if (!is_available(self)) return no_join();
                    return self.attr("_JoinTasks")(tasks_, timeout_);
                },
                py::arg("tasks_") = N, py::arg("timeout_") = N)
            .def(
                "FwCNJoinProcesses",
                [](py::handle self, py::handle procs_, py::handle timeout_) -> O {
                    if (!is_available(self)) return no_join();
                    return self.attr("_JoinProcesses")(procs_, timeout_);
                },
                py::arg("procs_") = N, py::arg("timeout_") = N)
            .def(
                "FwCNTerminateProcesses",
                [](py::handle self, py::handle procs_) -> O {
                    if (!is_available(self)) return py::int_(0);
                    return self.attr("_TerminateProcesses")(procs_);
                },
                py::arg("procs_") = N)
            // The connector's own clean-up: withdraws it, then drops its lock and availability.
            .def("_CleanUpByOwnerRequest",
                 [](py::handle self) {
                     if (field(self, kLock).is_none()) return;
                     publish(self, py::bool_(true), py::none());
                     self.attr(kLock.c_str()) = py::none();
                     self.attr(kAvail.c_str()) = py::none();
                     self.attr(kAccess.c_str()) = py::none();
                 })
            .finish();
    (void)cls;
}

}  // namespace

RV_MODULE(m) {
    g_base.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifcoreapiconn").attr("_ICoreApiConn"));
    g_ap.set(py::module_::import("redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap").attr("_CoreApiConnectorAP"));
    g_mutex.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres").attr("_Mutex"));
    bind_connector(m);
}

}  // namespace rv::coreapiconn
