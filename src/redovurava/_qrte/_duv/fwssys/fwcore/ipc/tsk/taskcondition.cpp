// Task state record: the module redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskcondition.hpp"

#include <mutex>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/lockresb.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"

namespace rv::taskcondition {

// Holds a task's execution state as one atomic number and decides which changes to it are
// accepted. A request passes through set_get_state to set_get, which checks it with accepts under
// the owner's mutex, stores it, and after releasing the mutex signals the waits and the observer
// hook. Python callers get _EState members, looked up in g_states by their number. State queries
// read the C++ part while a class keeps the engine's own methods and go by name otherwise. The
// binding step must have filled g_class and g_states before records or members are handed out.
thread_local unsigned long long detail::t_changes_here = 0;

namespace {

/// The record's queries that the state queries and the operation pre-checks read from its part
/// (as they answer, from the part alone): for the class and its subclasses that keep them.
enum Member { kValidQuery, kStateQuery, kStateChange };
// The names stand in the order of Member, whose values select the bits passed to native(); reorder
// both together.
NativeMembers g_members("_TaskCondition", {"isValid", "_GetStateID", "_SetGetStateID"});

// The last state is 15, so there are 16 slots. This relies on the values running from 0 without
// gaps and on kRunProgressAborted staying the highest; set_get refuses a state beyond it.
constexpr int kCount = kRunProgressAborted + 1;
Kept g_states[kCount];
Kept g_class;

long long value_of(py::handle self) {
    // -1 is both a possible value and the error mark, so only a pending Python error tells them
    // apart.
    long long v = PyLong_AsLongLong(self.ptr());
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

/// A terminated state ends the task's run: done, canceled or one of the failed states.
bool is_terminated(long long v) { return v == kFailedByXCmdReturn || v == kDone || v == kCanceled || v == kFailed; }
/// A failed state: failed, or failed through the command a callback returned.
bool is_failed(long long v) { return v == kFailedByXCmdReturn || v == kFailed; }

/// The record's state id as its `_GetStateID` answers it: read from the part while the record
/// keeps the engine's own, else asked by name.
int state_id(py::handle self) {
    if (TaskCondition* r = g_members.native<TaskCondition>(self, NativeMembers::bit(kStateQuery))) return r->st.load();
    return static_cast<int>(value_of(self.attr(NM("_GetStateID"))()));
}

void (*g_change_hook)(py::handle) = nullptr;

/// Whether a task in state `s` no longer operates (it is ending or has ended).
bool ends_operating(int s) { return is_terminating(s) || is_terminated_state(s); }

/// Wakes what the record's task waits on besides the state signal.
void wake_observer(TaskCondition& r) {
    if (r.observer.is_none() || !g_change_hook) return;
    py::object o = r.observer;  // held: the hook may run while the waiter clears the field
    g_change_hook(o);
}

TaskCondition& rec(py::handle self) {
    if (TaskCondition* r = change_record(self)) return *r;
    return self.cast<TaskCondition&>();
}

// The state number is left alone, so a cleaned-up record still reports its last state, while
// set_get no longer changes it. The fields are cleared before the signals, so that a woken waiter
// already finds the record invalid.
void condition_clean_up(py::handle self) {
    TaskCondition& r = rec(self);
    r.valid = false;
    r.task = py::none();
    r.mtx = py::none();
    signal_state_change(&r);
    wake_observer(r);
}

void condition_init(py::handle self, py::object task_, py::object mtx_) {
    basetypes2::init_root(self);
    TaskCondition& r = rec(self);
    try {
        r.task = py::weakref(task_);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        r.task = task_;  // an owner that takes no weak reference is held
    }
    r.mtx = std::move(mtx_);
    r.st.store(kInitialized);
    // Set last: until the mutex and the starting state are in place, set_get treats the record as
    // invalid.
    r.valid = true;
}

// Answers the state found after the attempt and does not raise for a refused change, so a caller
// learns the outcome from the answer. A record in kDone asked for kRunning answers eDone.
py::object set_get(py::handle self, py::handle newSt_) {
    TaskCondition& r = rec(self);
    // An invalid record has no mutex to take, so this return must come before the hold.
    if (!r.valid) return py::reinterpret_borrow<py::object>(state(static_cast<State>(r.st.load())));
    // -1 stands for no usable state. A non-integer, or an integer too large for long long whose
    // error is cleared below, keeps it and then fails the range test.
    long long to = -1;
    if (PyLong_Check(newSt_.ptr())) {
        to = PyLong_AsLongLong(newSt_.ptr());
        if (to == -1 && PyErr_Occurred()) PyErr_Clear();
    }
    bool changed = false, ending = false;
    {
        // Reading, checking and storing share one hold, so two requests cannot both be judged
        // against the same old state. The block ends before the signals, so woken threads do not
        // find the mutex still held by this call.
        lockresb::ResourceHold hold(r.mtx);
        const int from = r.st.load();
        if (to >= 0 && to < kCount && to != from && accepts(from, static_cast<int>(to))) {
            r.st.store(static_cast<int>(to));
            ++detail::t_changes_here;
            changed = true;
            // Either side counts: kRunning to kPendingStopRequest is ending because the new state
            // is stopping, while kInitialized to kPendingRun is not.
            ending = ends_operating(from) || ends_operating(static_cast<int>(to));
        }
    }
    if (changed) {
        // The waits on this record's state, and the unkeyed ones; a walk over the agents that
        // still operate counts only a move into or out of an ending state.
        if (ending)
            signal_state_change(&r);
        else
            signal_uncounted_change(&r);
        wake_observer(r);
    }
    return py::reinterpret_borrow<py::object>(state(static_cast<State>(r.st.load())));
}

void bind_task_condition(py::module_& m) {
    auto tc = basetypes2::object_class<TaskCondition, basetypes2::AbsSlotsObject>(m, "_TaskCondition");
    py::object st =
        ClassBuilder(tc, "_EState", basetypes::fw_int_enum())
            .member("eInitialized", kInitialized)
            .member("ePendingRun", kPendingRun)
            .member("eRunning", kRunning)
            .member("eDone", kDone)
            .member("eCanceled", kCanceled)
            .member("eFailed", kFailed)
            .member("ePendingStopRequest", kPendingStopRequest)
            .member("ePendingCancelRequest", kPendingCancelRequest)
            .member("eProcessingCanceled", kProcessingCanceled)
            .member("eProcessingStopped", kProcessingStopped)
            .member("eProcessingAborted", kProcessingAborted)
            .member("eFailedByXCmdReturn", kFailedByXCmdReturn)
            .member("eSetupAborted", kSetupAborted)
            .member("eTeardownAborted", kTeardownAborted)
            .member("ePreRunAborted", kPreRunAborted)
            .member("eRunProgressAborted", kRunProgressAborted)
            .def_property_readonly("isTerminated", [](py::handle self) { return is_terminated(value_of(self)); })
            .def_property_readonly("isFailed", [](py::handle self) { return is_failed(value_of(self)); })
            // The record's state predicates, asked of a state id read once (the pre-check).
            .def_property_readonly("isStarted", [](py::handle self) { return is_started(value_of(self)); })
            .def_is("isPendingRun", kPendingRun)
            .def_property_readonly("isRunning", [](py::handle self) { return is_running(value_of(self)); })
            .def_is("isDone", kDone)
            .def_is("isCanceled", kCanceled)
            .def_property_readonly("isTerminating", [](py::handle self) { return is_terminating(value_of(self)); })
            .def_property_readonly("isStopping", [](py::handle self) { return is_stopping(value_of(self)); })
            .def_property_readonly("isCanceling", [](py::handle self) { return is_canceling(value_of(self)); })
            .def_is("isPendingStopRequest", kPendingStopRequest)
            .def_is("isPendingCancelRequest", kPendingCancelRequest)
            .def_property_readonly("isAborting", [](py::handle self) { return is_aborting(value_of(self)); })
            .unique()
            .finish();
    // Calls the enumeration with each number from 0 to 15, so every one of them must be a member
    // above.
    for (int v = 0; v < kCount; ++v) g_states[v].set(st(v));
    g_class.set(tc);

    def_init(tc, &condition_init, py::arg("task_"), py::arg("mtx_"));
    tc.def("_GetStateID", [](TaskCondition& r) { return state(static_cast<State>(r.st.load())); });
    tc.def("_SetGetStateID", &set_get, py::arg("newSt_"));
    tc.def_property_readonly("isValid", [](TaskCondition& r) { return r.valid; });
    using Pred = bool (*)(int);
    // These go through state_id, so a subclass that replaces _GetStateID changes their answers
    // too. Here isTerminated is false for kFailedByXCmdReturn, whereas the _EState member's own
    // isTerminated is true for it.
    static const std::pair<const char*, Pred> kPreds[] = {
        {"isStarted", &is_started},
        {"isPendingRun", [](int s) { return s == kPendingRun; }},
        {"isRunning", &is_running},
        {"isDone", [](int s) { return s == kDone; }},
        {"isCanceled", [](int s) { return s == kCanceled; }},
        {"isFailed", &is_failed_state},
        {"isTerminating", &is_terminating},
        {"isTerminated", &is_terminated_state},
        {"isStopping", &is_stopping},
        {"isCanceling", &is_canceling},
        {"isPendingStopRequest", [](int s) { return s == kPendingStopRequest; }},
        {"isPendingCancelRequest", [](int s) { return s == kPendingCancelRequest; }},
        {"isAborting", &is_aborting},
    };
    for (const auto& p : kPreds) {
        Pred f = p.second;
        tc.def_property_readonly(p.first, [f](py::handle self) { return f(state_id(self)); });
    }
    auto text = [](TaskCondition& r) {
        return py::str(py::handle(state(static_cast<State>(r.st.load()))).attr("name"));
    };
    tc.def("_ToString", text);
    tc.def("__str__", text);
    def_noargs<&condition_clean_up>(tc, "_CleanUp");
    basetypes2::register_clean_up(tc, &condition_clean_up);  // run in C++ by the protocol for the class's own
    g_members.bind(tc);
}

}  // namespace

// Waits in slices so that step() is asked again even when nothing signals. With a slice of 0.5 s
// and a deadline 1.2 s away, the waits end at about 0.5, 1.0 and 1.2 s, and then 0 is returned.
int join_wait(const Deadline& deadline, double slice_s, const std::function<int()>& step) {
    rv::assert_gil_held();
    for (;;) {
        Deadline next = Deadline::in(slice_s);
        if (!deadline.forever() && deadline.when() < next.when()) next = deadline;
        int r = 0;
        // The wait only reports true or false, so step()'s own answer is carried out through r.
        if (wait_state(next, [&] { return (r = step()) != 0; })) return r;
        if (deadline.passed()) return 0;
    }
}

// The value is used as an index without a check and must lie between 0 and 15.
py::handle state(State value) { return loaded(g_states[value], "taskcondition"); }

bool accepts(int from, int to) {
    // kFailedByXCmdReturn is not among these final states, so a task in it can still move on, but
    // only to kFailed.
    if (is_terminated_state(from)) return false;
    const bool started = is_started(from);
    switch (to) {
        case kPendingRun:
            return from == kInitialized;
        case kRunning:
            // Pending is optional: a task may run straight from kInitialized.
            return from == kInitialized || from == kPendingRun;
        case kPendingStopRequest:
            return from == kPendingRun || from == kRunning;
        case kPendingCancelRequest:
            // A cancel request may replace a stop request, but the stop case above does not accept
            // the reverse.
            return from == kPendingRun || from == kRunning || from == kPendingStopRequest;
        case kProcessingStopped:
            return from == kRunning || from == kPendingStopRequest;
        case kProcessingCanceled:
            return from == kRunning || from == kPendingStopRequest || from == kPendingCancelRequest ||
                   from == kProcessingStopped;
        case kProcessingAborted:
        case kSetupAborted:
        case kTeardownAborted:
        case kPreRunAborted:
        case kRunProgressAborted:
            // The first abort stands: after kSetupAborted, a change to kTeardownAborted is
            // refused.
            return started && !is_aborting(from);
        case kFailedByXCmdReturn:
            return started && from != kFailedByXCmdReturn;
        case kDone:
            // A stopped task may still end as done, so kProcessingStopped to kDone is accepted,
            // but one being canceled or aborted may not.
            return started && !is_aborting(from) && !is_canceling(from);
        case kCanceled:
            return started && !is_aborting(from);
        case kFailed:
            return started;
        // Also covers kInitialized, so no state leads back to the start.
        default:
            return false;
    }
}

py::handle condition_type() { return loaded(g_class, "taskcondition"); }

void set_change_hook(void (*hook)(py::handle observer)) {
    rv::assert_gil_held();
    g_change_hook = hook;
}

namespace {
/// The value of an _EState member, or -1 for anything else.
long long member_value(py::handle obj) {
    const Kept& any = g_states[kInitialized];
    // The type must match exactly: a plain integer 2 gives -1 although it equals kRunning. Before
    // the members are loaded, everything gives -1.
    if (!any || Py_TYPE(obj.ptr()) != Py_TYPE(any.ptr())) return -1;
    return value_of(obj);
}
}  // namespace

int member_is_running(py::handle obj) {
    const long long v = member_value(obj);
    return v < 0 ? -1 : is_running(static_cast<int>(v)) ? 1 : 0;
}

int member_is_terminated(py::handle obj) {
    const long long v = member_value(obj);
    return v < 0 ? -1 : is_terminated(v) ? 1 : 0;
}

TaskCondition* own_state_record(py::handle obj) {
    // Both queries must be the engine's own; a subclass replacing either one gets null here,
    // though change_record still finds its part.
    return g_members.native<TaskCondition>(obj, NativeMembers::bit(kValidQuery) | NativeMembers::bit(kStateQuery));
}

TaskCondition* as_condition(py::handle obj) { return own_state_record(obj); }

py::object set_get_state(py::handle obj, py::handle newSt_) {
    if (g_members.native<TaskCondition>(obj, NativeMembers::bit(kStateChange))) return set_get(obj, newSt_);
    static const Kept kName = Kept::interned("_SetGetStateID");
    return obj.attr(kName.get())(newSt_);
}

TaskCondition* change_record(py::handle obj) {
    // The exact class without the generic look-up: every wait on a task's state comes here.
    if (g_class.get() && Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(g_class.get().ptr())) {
        // A null here is not final; the general check below then decides.
        if (void* v = pyinternals::simple_value(obj.ptr())) return static_cast<TaskCondition*>(v);
    }
    if (obj.is_none() || !py::isinstance<TaskCondition>(obj)) return nullptr;
    return &obj.cast<TaskCondition&>();
}

py::object make_condition(py::handle task, py::handle mtx) {
    // Allocation alone does not run __init__, so condition_init has to follow before the record is
    // handed out.
    py::object self = pyinternals::allocate(condition_type());
    condition_init(self, py::reinterpret_borrow<py::object>(task), py::reinterpret_borrow<py::object>(mtx));
    return self;
}

RV_MODULE(m) {
    // These imports come first because the binding builds on the enumeration and base class they
    // provide.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes2");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    bind_task_condition(m);
}

}  // namespace rv::taskcondition
