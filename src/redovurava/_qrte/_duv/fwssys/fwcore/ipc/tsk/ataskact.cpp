// Task operation pre-check: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.ataskact.
// _ATaskActPreCheck classifies a requested task operation (start, restart, stop, cancel,
// join) as not applicable, ignorable, synchronous or asynchronous from the task's state
// and from how the task's host thread relates to the calling, main and startup threads.
// The engine's own tasks ask for the decision alone (`decide`), without the object.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/ataskact.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/base/basekit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"

namespace rv::ataskact {
namespace {

enum Op { kStart = 0, kRestart = 1, kStop = 2, kCancel = 3, kJoin = 4 };
enum CallType { kNA = -1, kIgnore = 0, kSyncOP = 1, kASyncOP = 2 };

Kept g_op_enum, g_ct_enum, g_task_condition, g_py_thread;
Kept g_ct[4];  // the call-type members by value + 1

py::handle ct_member(int ct) { return g_ct[ct + 1]; }

/// _ATaskActPreCheck: decided (id, host thread, state and call type set) or empty (all none).
struct PreCheck : basetypes2::AbsSlotsObject {
    py::object bE = py::none();
    py::object id = py::none();
    py::object dht = py::none();
    py::object tst = py::none();
    py::object idct = py::none();

    void clear() {
        bE = py::none();
        id = py::none();
        dht = py::none();
        tst = py::none();
        idct = py::none();
    }
};

/// The decision tables: the call type of `op` for a state that `q` answers the queries of.
template <class Q>
int decide_table(int op, const Q& q, bool host_is_caller, bool joinable) {
    const bool start = op == kStart || op == kRestart;
    const bool stop = op == kStop || op == kCancel;
    if (!q.started()) {
        if (start) return host_is_caller ? kSyncOP : kASyncOP;
        return kIgnore;
    }
    if (q.terminating()) {
        if (start) return q.pending_run() ? kIgnore : kNA;
        if (op == kJoin) return !joinable ? kNA : host_is_caller ? kIgnore : kSyncOP;
        if (stop) return q.pending_run() ? (host_is_caller ? kSyncOP : kASyncOP) : kIgnore;
        return kNA;
    }
    const bool running = q.running();
    if (start) {
        if (running || op == kStart) return kNA;
        return host_is_caller ? kSyncOP : kASyncOP;
    }
    if (op == kJoin) {
        if (!running) return kIgnore;
        return !joinable ? kNA : host_is_caller ? kIgnore : kSyncOP;
    }
    if (stop) return running ? kSyncOP : kIgnore;
    return kNA;
}

/// A state id's queries, asked by name (a record of another class hands out its own ids).
struct ByName {
    py::handle sid;
    bool started() const { return is(sid, NM("isStarted")); }
    bool terminating() const { return is(sid, NM("isTerminating")); }
    bool pending_run() const { return is(sid, NM("isPendingRun")); }
    bool running() const { return is(sid, NM("isRunning")); }
};

/// The queries of a state value of the engine's record.
struct ByValue {
    int st;
    bool started() const { return taskcondition::is_started(st); }
    bool terminating() const { return taskcondition::is_terminating(st); }
    bool pending_run() const { return st == taskcondition::kPendingRun; }
    bool running() const { return taskcondition::is_running(st); }
};

/// The call type of operation `id` for the state record `tst` and host thread `dht`.
int decide_state(py::handle id, py::handle tst, py::handle dht, bool report) {
    // One state id per decision: the state object is asked once for each query. A record that
    // keeps the engine's own queries is read in C++.
    taskcondition::TaskCondition* rec = taskcondition::own_state_record(tst);
    int st = 0;
    py::object sid;
    if (rec) {
        if (!rec->valid) return kNA;
        st = rec->st.load();
    } else {
        sid = truth(tst.attr(NM("isValid"))) ? tst.attr(NM("_GetStateID"))() : py::none();
        if (sid.is_none()) return kNA;
    }
    const bool cur = taskkit::is_cur_host_thread(dht);
    const bool main = taskkit::is_main_host_thread(dht);
    const bool startup = taskkit::is_startup_host_thread(dht);
    const bool joinable = cur || (!startup && !main);
    const int op = static_cast<int>(int_value(id));
    const int ct = rec ? decide_table(op, ByValue{st}, cur, joinable) : decide_table(op, ByName{sid}, cur, joinable);
    if (ct == kNA && report) vlogfront::log_oec(false, coreerrorcodes::code(ec::VUE_00012));
    return ct;
}

/// Whether the arguments of a new pre-check are of their kinds (else it is built empty).
bool well_formed(py::handle op, py::handle tst, py::handle dht) {
    return basekit::is_instance(op, g_op_enum, true) && basekit::is_instance(tst, g_task_condition, true) &&
           basekit::is_instance(dht, g_py_thread, true);
}

py::object update(PreCheck& p, py::handle op, bool report) {
    if (p.tst.is_none()) return py::reinterpret_borrow<py::object>(ct_member(kNA));
    if (!op.is_none()) {
        if (!basekit::is_instance(op, g_op_enum, true)) return py::reinterpret_borrow<py::object>(ct_member(kNA));
        p.id = py::reinterpret_borrow<py::object>(op);
    }
    if (p.id.is_none()) {
        p.idct = py::reinterpret_borrow<py::object>(ct_member(kNA));
        return p.idct;
    }
    py::object id = p.id, tst = p.tst, dht = p.dht;
    p.idct = py::reinterpret_borrow<py::object>(ct_member(decide_state(id, tst, dht, report)));
    return p.idct;
}

bool is_ct(const PreCheck& p, int ct) { return !p.idct.is_none() && int_value(p.idct) == ct; }

void bind_enums(py::module_& m) {
    ClassBuilder op(m, "_EATaskActID", basetypes::fw_int_enum());
    const char* ops[] = {"eStart", "eRestart", "eStop", "eCancel", "eJoin"};
    const char* opq[] = {"isStart", "isRestart", "isStop", "isCancel", "isJoin"};
    for (int i = 0; i < 5; ++i) op.member(ops[i], i);
    for (int i = 0; i < 5; ++i) op.def_is(opq[i], i);
    g_op_enum.set(op.unique().finish());

    ClassBuilder ct(m, "_EATaskActCTID", basetypes::fw_int_enum());
    const char* cts[] = {"eNA", "eIgnore", "eSyncOP", "eASyncOP"};
    const char* ctq[] = {"isNotApplicable", "isIgnorable", "isSynchronous", "isASynchronous"};
    for (int i = 0; i < 4; ++i) ct.member(cts[i], i - 1);
    for (int i = 0; i < 4; ++i) ct.def_is(ctq[i], i - 1);
    g_ct_enum.set(ct.unique().finish());
    for (int i = 0; i < 4; ++i) g_ct[i].set(g_ct_enum.get().attr(cts[i]));
}

void bind_pre_check(py::module_& m) {
    auto cls = basetypes2::object_class<PreCheck, basetypes2::AbsSlotsObject>(m, "_ATaskActPreCheck");
    def_init(
        cls,
        [](py::handle self, py::object taskOpID_, py::object tskState_, py::object dhThrd_, py::object bEnclHThrd_,
           bool bReportErr_) {
            basetypes2::init_root(self);
            PreCheck& p = self.cast<PreCheck&>();
            p.clear();
            if (!well_formed(taskOpID_, tskState_, dhThrd_)) {
                basetypes2::clean_up(self);
                return;
            }
            p.bE = bEnclHThrd_;
            p.id = taskOpID_;
            p.dht = dhThrd_;
            p.tst = tskState_;
            p.idct = py::reinterpret_borrow<py::object>(ct_member(kNA));
            update(p, py::none(), bReportErr_);
        },
        py::arg("taskOpID_"), py::arg("tskState_"), py::arg("dhThrd_"), py::arg("bEnclHThrd_"),
        py::arg("bReportErr_") = true);
    cls.def(
        "Update",
        [](py::handle self, py::object taskOpID_, bool bReportErr_) {
            return update(self.cast<PreCheck&>(), taskOpID_, bReportErr_);
        },
        py::arg("taskOpID_") = py::none(), py::arg("bReportErr_") = true);
    cls.def_property_readonly("isNotApplicable", [](const PreCheck& p) { return is_ct(p, kNA); });
    cls.def_property_readonly("isIgnorable", [](const PreCheck& p) { return is_ct(p, kIgnore); });
    cls.def_property_readonly("isSynchronous", [](const PreCheck& p) { return is_ct(p, kSyncOP); });
    cls.def_property_readonly("isASynchronous", [](const PreCheck& p) { return is_ct(p, kASyncOP); });
    cls.def_static(
        "IsJoinableHostThread",
        [](py::handle hostThrd_) {
            int r = PyObject_IsInstance(hostThrd_.ptr(), g_py_thread.ptr());
            if (r < 0) throw py::error_already_set();
            if (!r) return false;
            return !taskkit::is_cur_host_thread(hostThrd_) && !taskkit::is_startup_host_thread(hostThrd_);
        },
        py::arg("hostThrd_"));
    cls.def("_ToString", [](PreCheck& p) -> py::object {
        if (p.id.is_none()) return py::none();
        py::object fmt = coretdbengine::get_text(tid::eMisc_Shared_FmtStr_001);
        if (fmt.is_none()) return py::none();
        py::object ct_name = p.idct.is_none() ? py::str("None") : p.idct.attr("name");
        return fmt.attr("format")(p.id.attr("name"), ct_name);
    });
    cls.def("_CleanUp", [](PreCheck& p) { p.clear(); });
}

}  // namespace

int decide(py::handle taskOpID_, py::handle tskState_, py::handle dhThrd_, bool report) {
    // A task cleaned up meanwhile (a shutdown on another thread) has no state record left:
    // nothing applies to it, and its missing record is no bad argument to report.
    if (tskState_.is_none()) return kNA;
    if (!well_formed(taskOpID_, tskState_, dhThrd_)) return kUndecided;
    return decide_state(taskOpID_, tskState_, dhThrd_, report);
}

int handed_answer(py::handle given, py::handle op) {
    py::dict kw;
    kw["taskOpID_"] = op;
    kw["bReportErr_"] = py::bool_(true);
    given.attr(NM("Update"))(**kw);
    if (is(given, NM("isNotApplicable"))) return kNA;
    return is(given, NM("isIgnorable")) ? kIgnore : kSyncOP;
}

bool OpDecision::not_applicable() const { return given ? is(given, NM("isNotApplicable")) : ct == kNA; }
bool OpDecision::ignorable() const { return given ? is(given, NM("isIgnorable")) : ct == kIgnore; }
bool OpDecision::asynchronous() const { return given ? is(given, NM("isASynchronous")) : ct == kASyncOP; }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    py::module_ tc = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition");
    g_task_condition.set(tc.attr("_TaskCondition"));
    g_py_thread.set(tk.attr("_PyThread"));
    bind_enums(m);
    bind_pre_check(m);
}

}  // namespace rv::ataskact
