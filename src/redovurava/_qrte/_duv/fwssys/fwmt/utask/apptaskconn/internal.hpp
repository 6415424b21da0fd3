// Application task connection: what the units of the apptaskconn deliverable share (not for
// other modules). The main unit (apptaskconn.cpp) has the connection, its operations and binding;
// the unit record.cpp the connection's record `__UTConnData` and the task state's readings the
// record and its updates make.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "rv/toolkit.hpp"

namespace rv::apptaskconn::detail {

namespace bt2 = basetypes2;
namespace tc = taskcondition;
using O = py::object;
using H = py::handle;

/// The classes both units check against, set at the module's init.
extern Kept g_rec_cls, g_mutex, g_xstate, g_emblem, g_pythread, g_fwprofile;

inline void oec(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }
inline bool isinst(H o, H cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}
inline O xstate(H name) { return g_xstate.get().attr(name); }
/// The member of _EUTaskXState of value `v` (a small value's member kept once made).
O xstate_of(long long v);
/// The state record `st` when it is exactly the engine's _TaskCondition (its state read in
/// C++), else null (asked by name).
inline tc::TaskCondition* exact_condition(H st) {
    return Py_TYPE(st.ptr()) == reinterpret_cast<PyTypeObject*>(tc::condition_type().ptr()) ? tc::as_condition(st)
                                                                                            : nullptr;
}

/// __UTConnData's C++ part: all None until written; `ma` None marks the record invalid.
struct ConnData : bt2::AbsSlotsObject {
    O bM = py::none(), ma = py::none(), st = py::none(), tn = py::none(), tp = py::none(), dht = py::none(),
      tid = py::none(), xst = py::none(), sndOp = py::none();
    long long xsv = 0;  ///< the value of `xst` (an _EUTaskXState member) while it is not None
    bool invalid() const { return ma.is_none(); }
    void clear() { bM = ma = st = tn = tp = dht = tid = xst = sndOp = py::none(); }
    /// Records the execution state `v` (an _EUTaskXState member, or None) with its value.
    void set_xstate(O v) {
        xsv = v.is_none() ? 0 : int_value(v);
        xst = std::move(v);
    }
};

/// The record class itself (what the connection makes) from its value slot, any other through the
/// binding layer.
ConnData& rec(H self);
/// A new record made as `__UTConnData(ma_)` makes it, without the call machinery.
O make_rec(H ma);

/// What _SetData writes into the record, checked and read of the badge and the profile (a badge's
/// or profile's replaced member by name): asked with no lock of the connection held. `ok` false: a
/// refusal, reported.
struct RecData {
    bool ok = false;
    O bm, tn, tid, tp, dht, sndOp;
};
RecData rec_data_of(O tskBadge_, O fwtPrf_, O dhThrd_, O sndOperator_);
/// Writes `d` into the record `r`, whose mutex the caller holds (C++ alone).
void rec_write_data(ConnData& r, const RecData& d);

/// The application task's execution state of the task state value `v`.
O xstate_of_state(long long v);
/// The application task's execution state of the task state record `st` (None: none recorded):
/// in C++ for the engine's own record, by its `_GetStateID` for any other, so asked with no lock
/// of the connection held.
O xstate_of_record(H st);

/// The state record's tests the record update makes: of the value of an exact engine record, read
/// in C++; else of the id its _GetStateID answers, by name. A state whose id is None counts as
/// neither failed nor terminated nor terminating. `xstate`: the execution state it maps to.
struct StateTests {
    O st;
    bool has_sid = false, terminated = false, terminating = false, failed = false;
    O xstate;
};
StateTests state_tests(O st);

/// Binds `__UTConnData` as the nested class of `conn_cls`.
void bind_record(py::handle conn_cls);

}  // namespace rv::apptaskconn::detail
