// Application task connection: the connection's record `__UTConnData` (the data of the bound
// framework task, its last state and the application task's execution state mapped from it), and
// the readings of a task state record that the record and its updates make.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/corethreadprf.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/utask/apptaskconn/internal.hpp"
#include "rv/pyinternals.hpp"

namespace rv::apptaskconn::detail {

using Hold = lockresb::ResourceHold;

Kept g_rec_cls, g_mutex, g_xstate, g_emblem, g_pythread, g_fwprofile;

O xstate_of(long long v) {
    static Kept kept[32];
    if (v < 0 || v >= 32) return enum_member(g_xstate.get(), v);
    if (!kept[v]) kept[v].keep(enum_member(g_xstate.get(), v));
    return py::reinterpret_borrow<O>(kept[v].get());
}

/// The record class itself (what the connection makes) from its value slot, any other through the
/// binding layer.
ConnData& rec(H self) { return pyinternals::part_of_class<ConnData>(self, g_rec_cls); }

void rec_construct(H self, O ma_) {
    bt2::init_root(self);
    ConnData& r = rec(self);
    r.clear();
    if (!isinst(ma_, g_mutex.get())) {
        bt2::clean_up(self);
        oec(ec::VFE_00007);
        return;
    }
    r.ma = std::move(ma_);
}

/// A new record made as `__UTConnData(ma_)` makes it, without the call machinery.
O make_rec(H ma) {
    O r = pyinternals::allocate(g_rec_cls.get());
    rec_construct(r, py::reinterpret_borrow<O>(ma));
    return r;
}

RecData rec_data_of(O tskBadge_, O fwtPrf_, O dhThrd_, O sndOperator_) {
    RecData d;
    if (!isinst(tskBadge_, g_emblem.get()) || !is(tskBadge_, NM("isValid"))) return oec(ec::VFE_00007), d;
    if (!isinst(dhThrd_, g_pythread.get())) return oec(ec::VFE_00008), d;
    // the thread profile's queries in C++ while it keeps its class's own, by name otherwise
    using PQ = corethreadprf::Query;
    if (!isinst(fwtPrf_, g_fwprofile.get()) || !corethreadprf::is(fwtPrf_, PQ::kIsValid) ||
        !corethreadprf::is(fwtPrf_, PQ::kIsFrozen))
        return oec(ec::VFE_00009), d;
    if (!corethreadprf::is(fwtPrf_, PQ::kIsDrivingXTask)) return oec(ec::VFE_00010), d;
    if (sndOperator_.is_none()) return oec(ec::VFE_00946), d;
    d.bm = py::bool_(is(tskBadge_, NM("isXTaskTask")));
    d.tn = tskBadge_.attr(NM("dtaskName"));
    d.tid = tskBadge_.attr(NM("dtaskUID"));
    d.tp = std::move(fwtPrf_);
    d.dht = std::move(dhThrd_);
    d.sndOp = std::move(sndOperator_);
    d.ok = true;
    return d;
}

/// Writes `d` into the record `r`, whose mutex the caller holds (C++ alone).
void rec_write_data(ConnData& r, const RecData& d) {
    r.bM = d.bm;
    r.tn = d.tn;
    r.tp = d.tp;
    r.dht = d.dht;
    r.sndOp = d.sndOp;
    r.tid = d.tid;
}

void rec_set_data(H self, O tskBadge_, O fwtPrf_, O dhThrd_, O sndOperator_) {
    ConnData& r = rec(self);
    if (r.invalid()) return;
    if (!r.tid.is_none()) return oec(ec::VFE_00947);
    const RecData d =
        rec_data_of(std::move(tskBadge_), std::move(fwtPrf_), std::move(dhThrd_), std::move(sndOperator_));
    if (!d.ok) return;
    O ma = r.ma;
    Hold hold(ma);
    if (r.invalid()) return;
    if (!r.tid.is_none()) return hold.give(), oec(ec::VFE_00947);  // set meanwhile
    rec_write_data(r, d);
}

/// The application task's execution state of the task state value `v`.
O xstate_of_state(long long v) {
    long long res = v;
    if (v > tc::kProcessingStopped)
        res = int_value(xstate(NM("eUTAborting")));
    else if (v > tc::kFailed)
        res = int_value(v > tc::kPendingStopRequest && v < tc::kProcessingStopped ? xstate(NM("eUTCanceling"))
                                                                                  : xstate(NM("eUTStopping")));
    return xstate_of(res);
}

/// The application task's execution state of the task state record `st` (None: none recorded):
/// in C++ for the engine's own record, by its `_GetStateID` for any other, so asked with no lock
/// of the connection held.
O xstate_of_record(H st) {
    if (st.is_none()) return xstate(NM("eUTInitialized"));
    if (tc::TaskCondition* c = exact_condition(st)) return xstate_of_state(c->st.load());
    O sid = st.attr(NM("_GetStateID"))();
    if (sid.is_none()) return xstate(NM("eUTInitialized"));
    return xstate_of_state(int_value(sid));
}

/// __TS2UTS: the application task's execution state of the record's task state.
O rec_ts2uts(H self) {
    ConnData& r = rec(self);
    if (r.invalid()) return py::none();
    O st = r.st;
    return xstate_of_record(st);
}

bool rec_update_x_state(H self, O tskState_) {
    ConnData& r = rec(self);
    if (r.invalid()) return false;
    if (r.tid.is_none()) {
        oec(ec::VFE_00012);
        return false;
    }
    if (!isinst(tskState_, tc::condition_type())) {
        oec(ec::VFE_00013);
        return false;
    }
    O xs = xstate_of_record(tskState_);  // (a replaced state query runs with no lock held)
    O ma = r.ma;
    Hold hold(ma);
    if (r.invalid()) return false;
    r.st = std::move(tskState_);
    r.set_xstate(std::move(xs));
    return true;
}

void rec_clean_up(H self) {
    ConnData& r = rec(self);
    if (r.invalid()) return;
    O tp = r.tp;
    // the profile's clean-up protocol in C++ while it keeps a root's own CleanUp, else by name
    if (!tp.is_none()) bt2::call_clean_up(tp);
    r.clear();
}

/// A field read under the record's mutex (None for an invalid record).
template <O ConnData::*F>
O rec_locked(H self) {
    ConnData& r = rec(self);
    O ma = r.ma;
    if (ma.is_none()) return py::none();
    Hold hold(ma);
    return r.*F;
}

void bind_record(py::handle conn_cls) {
    auto cls = bt2::object_class<ConnData, bt2::AbsSlotsObject>(conn_cls, "__UTConnData");
    def_init(cls, &rec_construct, py::arg("ma_"));
    cls.def_property_readonly("isMsgXTask", [](ConnData& r) { return r.bM; })
        .def_property_readonly("dtaskUID", [](ConnData& r) { return r.tid; })
        .def_property_readonly("dtaskName", [](ConnData& r) { return r.tn; })
        .def_property_readonly("utaskXState", [](ConnData& r) { return r.xst; })
        .def_property_readonly(mangle("__UTConnData", "__isInvalid").c_str(), [](ConnData& r) { return r.invalid(); })
        .def_property_readonly("_msgOperator", [](ConnData& r) -> O { return r.invalid() ? O(py::none()) : r.sndOp; })
        .def_property_readonly("dtaskPyThread", &rec_locked<&ConnData::dht>)
        .def_property_readonly("_dtaskCondition", &rec_locked<&ConnData::st>)
        .def("_SetData", &rec_set_data, py::arg("tskBadge_"), py::arg("fwtPrf_"), py::arg("dhThrd_"),
             py::arg("sndOperator_"))
        .def("_UpdateXState", &rec_update_x_state, py::arg("tskState_"))
        .def(mangle("__UTConnData", "__TS2UTS").c_str(), &rec_ts2uts)
        .def("_ToString", [](H) { return py::none(); });
    // run in C++ by the clean-up protocol for the record's own class, by name for a replacement
    def_noargs<&rec_clean_up>(cls, "_CleanUp");
    bt2::register_clean_up(cls, &rec_clean_up);
    // As Python code of the connection's class body names it.
    conn_cls.attr(mangle("_AppTaskConn", "__UTConnData").c_str()) = cls;
    g_rec_cls.set(cls);
}

StateTests state_tests(O st) {
    StateTests t;
    t.st = st;
    if (tc::TaskCondition* cr = st.is_none() ? nullptr : exact_condition(st)) {
        const int v = cr->st.load();
        t.has_sid = true;
        t.failed = tc::is_failed_state(v);
        t.terminated = tc::is_terminated_state(v) || t.failed;
        t.terminating = tc::is_terminating(v);
        t.xstate = xstate_of_state(v);
        return t;
    }
    O get_id = st.is_none() ? O(py::none()) : getattr_or_none(st, NM("_GetStateID"));
    O sid = get_id.is_none() ? O(py::none()) : get_id();
    t.has_sid = !sid.is_none();
    if (t.has_sid) {
        t.terminated = is(sid, NM("isTerminated"));
        t.terminating = is(sid, NM("isTerminating"));
        t.failed = is(sid, NM("isFailed"));
    }
    t.xstate = !st.is_none() && isinst(st, tc::condition_type()) ? xstate_of_record(st) : O(py::none());
    return t;
}

}  // namespace rv::apptaskconn::detail
