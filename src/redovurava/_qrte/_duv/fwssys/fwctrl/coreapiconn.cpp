// API connector: the module redovurava._qrte._duv.fwssys.fwctrl.coreapiconn.
//
// _CoreApiConnector is the engine side of the application's API: the lifecycle manager derives
// from it. It keeps the API lock that the lifecycle manager hands it (`__l`) and whether its API
// is available (`__bA`); both are None until set. Publishing marks it available under that lock
// and registers it with the access point (_CoreApiConnectorAP), handing over the same lock as
// the access point's access lock; the owner clean-up withdraws it.
// The FwCN entries answer neutrally while the API is not available (False, None, 0, the joins
// (0, None); the two lifecycle-failure queries answer from the lifecycle failure record), else
// they call the lifecycle manager's operations of the interface _ICoreApiConn by name, so
// Python subclasses and test doubles are served alike.
#include "redovurava/_qrte/_duv/fwssys/fwctrl/coreapiconn.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcchief.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/lc/lcxphase.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"

namespace rv::coreapiconn {
namespace {

using O = py::object;

Kept g_base;       // _ICoreApiConn
Kept g_ap;         // _CoreApiConnectorAP
Kept g_lcfailure;  // _LcFailure

const std::string kLock = mangle("_CoreApiConnector", "__l");
const std::string kAvail = mangle("_CoreApiConnector", "__bA");

/// A field read by its interned name (a name made per read misses the type's attribute cache).
O field(py::handle self, const std::string& name) {
    static PyObject* const lock = PyUnicode_InternFromString(kLock.c_str());
    static PyObject* const avail = PyUnicode_InternFromString(kAvail.c_str());
    if (&name == &kLock) return getattr_or_none(self, lock);
    if (&name == &kAvail) return getattr_or_none(self, avail);
    return getattr_or_none(self, py::str(name));
}

using ApiLockHold = pylocks::RLockHold;

/// _FwCNIsFwApiAvailable: takes and releases the API lock; False without a lock. An engine lock
/// that is free or held by the calling thread is left untaken for the read (no Python code runs
/// before it, and the flag is written with the GIL held, under the lock); a lock held by another
/// thread is waited for, another lock object is taken.
bool is_available(py::handle self) {
    rv::assert_gil_held();
    O lock = field(self, kLock);
    if (lock.is_none()) return false;
    if (const pylocks::RLock* l = pylocks::as_rlock(lock)) {
        if (pylocks::rlock_free_or_mine(*l, taskkit::cur_thread_runtime_id())) {
            O a = field(self, kAvail);
            return !a.is_none() && truth(a);
        }
    }
    ApiLockHold hold(lock);
    O a = field(self, kAvail);
    return !a.is_none() && truth(a);
}

/// _FwCNPublishCoreApiConnector: publishes (bDisconnect_ false) or withdraws the connector under
/// the API lock. A withdrawal with a span of milliseconds pauses that long afterwards, the API
/// lock still held, so that callers of the access point see the withdrawal settle first; a span
/// of 0 or less (or None) and a publication never pause.
O publish(py::handle self, py::handle bDisconnect_, py::handle disconnectSleepTimespanMS_) {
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
        if (!disconnectSleepTimespanMS_.is_none()) {
            const long long ms = py::cast<long long>(py::int_(py::reinterpret_borrow<O>(disconnectSleepTimespanMS_)));
            // timed pause: the withdrawal's settling span the caller asked for
            if (ms > 0) taskkit::sleep_ms(ms);
        }
    } else {
        // The API lock becomes the access point's access lock (it is adopted when none is set).
        ap.attr("_APSetCoreApiConnector")(self, lock);
    }
    return py::bool_(true);
}

/// The first element of the task pair the lifecycle manager answers (a single value as it is).
O first_of(O r) {
    if (PyTuple_Check(r.ptr())) return PyTuple_GET_SIZE(r.ptr()) ? O(r[py::int_(0)]) : O(py::none());
    return r;
}

/// A join's answer as a new pair (joined count, items not joined).
O new_pair(O r) {
    py::tuple t = py::reinterpret_steal<py::tuple>(PySequence_Tuple(r.ptr()));
    if (!t) throw py::error_already_set();
    if (t.size() != 2) throw py::value_error("a join answers a pair");
    return py::make_tuple(t[0], t[1]);
}

py::tuple no_join() { return py::make_tuple(0, py::none()); }

/// The connector's query that the access point answers in C++ (for subclasses too: it stands in
/// for that member alone).
enum Member { kCurRcTask };
rv::NativeMembers g_members("_CoreApiConnector", {"FwCNGetCurRcTask"});

/// FwCNGetCurRcTask: the lifecycle manager's `_GetCurRcTask` (in C++ for the engine's own),
/// None while the API is not available.
O cur_rc_task(py::handle self) {
    if (!is_available(self)) return py::none();
    O rc;
    if (lcchief::exact_cur_rc_task(self, rc)) return rc;
    return self.attr(NM("_GetCurRcTask"))();
}

void bind_connector(py::module_& m) {
    const O N = py::none();
    py::object cls = ClassBuilder(m, "_CoreApiConnector", py::make_tuple(g_base.get()))
                         .slots({kLock, kAvail})
                         .def_init(
                             [](py::handle self, py::handle ppass_) {
                                 self.attr(kLock.c_str()) = py::none();
                                 self.attr(kAvail.c_str()) = py::none();
                                 g_base.get().attr("__init__")(self, ppass_);
                             },
                             py::arg("ppass_"))
                         .def(
                             "_FwCNSetFwApiLock",
                             [](py::handle self, py::handle fwApiLck_) { self.attr(kLock.c_str()) = fwApiLck_; },
                             py::arg("fwApiLck_"))
                         .def("_FwCNIsFwApiAvailable", [](py::handle self) { return is_available(self); })
                         .def("_FwCNPublishCoreApiConnector", &publish, py::arg("bDisconnect_") = false,
                              py::arg("disconnectSleepTimespanMS_") = N)
                         .def("_FwCNIsLcErrorFree",
                              [](py::handle self) -> O {
                                  if (!is_available(self)) return py::bool_(lcxphase::is_lc_error_free());
                                  return self.attr("_IsLcErrorFree")();
                              })
                         .def(
                             "_FwCNIsXTaskRunning",
                             [](py::handle self, py::handle xtUID_) -> O {
                                 if (!is_available(self)) return py::bool_(false);
                                 return self.attr("_IsXTaskRunning")(xtUID_);
                             },
                             py::arg("xtUID_"))
                         .def("_FwCNGetLcFailure",
                              [](py::handle self) -> O {
                                  if (!is_available(self))
                                      return loaded(g_lcfailure, "coreapiconn").attr("_GetLcFailure")();
                                  return self.attr("_GetLcFailure")();
                              })
                         // Id 0 stands for the calling thread's task.
                         .def(
                             "FwCNGetXTask",
                             [](py::handle self, py::handle xtUID_) -> O {
                                 if (!is_available(self)) return py::none();
                                 if (xtUID_.equal(py::int_(0))) return first_of(self.attr("_GetCurXTask")());
                                 return self.attr("_GetXTask")(xtUID_);
                             },
                             py::arg("xtUID_") = 0)
                         .def("FwCNGetCurXTask",
                              [](py::handle self) -> O {
                                  if (!is_available(self)) return py::none();
                                  return first_of(self.attr("_GetCurXTask")());
                              })
                         .def("FwCNGetCurRcTask", &cur_rc_task)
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
                                 return new_pair(self.attr("_JoinTasks")(tasks_, py::arg("timeout_") = timeout_));
                             },
                             py::arg("tasks_") = N, py::arg("timeout_") = N)
                         .def(
                             "FwCNJoinProcesses",
                             [](py::handle self, py::handle procs_, py::handle timeout_) -> O {
                                 if (!is_available(self)) return no_join();
                                 return new_pair(self.attr("_JoinProcesses")(procs_, py::arg("timeout_") = timeout_));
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
                              })
                         .finish();
    g_members.bind(cls);
}

}  // namespace

RV_MODULE(m) {
    g_base.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifcoreapiconn").attr("_ICoreApiConn"));
    g_ap.set(py::module_::import("redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap").attr("_CoreApiConnectorAP"));
    g_lcfailure.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase").attr("_LcFailure"));
    bind_connector(m);
}

bool own_cur_rc_task(py::handle conn, py::object& rc) {
    rv::assert_gil_held();
    if (!g_members.keeps(conn, rv::NativeMembers::bit(kCurRcTask))) return false;
    rc = cur_rc_task(conn);
    return true;
}

}  // namespace rv::coreapiconn
