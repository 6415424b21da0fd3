// Log-reader agent: the module redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy.
//
// _LogRDEnvoy is created on first use (_GetInstance; the first creation runs once also under
// concurrent callers) and registered in the class attribute `singleton`; a second object is
// left invalid. Its states: direct (prints each line at once on its own console sink),
// collecting (between _AActivate and _ADeactivate: lines go into `backlog`), attached (hands
// every line to the log-reader service, for the rest of the process; a later run's service,
// handed over by _ADeactivate, takes the place of the one before) and silent (drops them).
// The agent owns every line it routes: it builds one for any other input and releases it
// (_LogLine._CleanUp) once routed; collected lines are released after the hand-over.
//
// The runtime configuration is fetched when collecting starts (_AActivate), not at
// construction: the agent loads with the engine, before the configuration's module. Only
// collecting reads it: a configuration that turned invalid ends the collecting, and the lines
// collected so far are printed on the (new) console sink before the line at hand. _PutLR on
// an invalid agent does nothing.
//
// Locks: `agentLock` (the platform's re-entrant lock type, taken natively with the GIL released
// only to block) covers the agent's state: each routing decision, activation and deactivation.
// What a decision hands on (a line or the backlog to the console sink or the service, a sink's
// clean-up, the service's end of the run) is queued under it as a step and carried out with it
// given back, in the queue's order, by the thread that queued a step while no other thread
// carried the queue out; that thread takes the lock again only to take the next step. A thread
// that finds the queue being carried out leaves its step to that thread and goes on, and so does
// a step's own nested log line. No service, sink or line provider is asked while agentLock is
// held (a replaced one is application code), and the service's lock is never taken under it.
// The text of a line made from another object is made before the lock is taken.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logrdenvoy.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/iflogrdservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "rv/fastargs.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

#include <deque>
#include <optional>
#include <utility>

namespace rv::logrdenvoy {
namespace {

using O = py::object;
using H = py::handle;

/// agentLock held for the life of the scope (the writes to the host's streams queued meanwhile come
/// after its release).
using Locked = rdoutlets::LockedOutput<pylocks::RLockHold>;

constexpr const char* kModule = "logrdenvoy";

Kept g_type;  // _LogRDEnvoy
// Its own _PutLR, run in C++ (put_lr) for the exact class that keeps it.
NativeMembers g_members("_LogRDEnvoy", {"_PutLR"}, NativeMembers::Classes::exact);
Kept g_sysinfo;  // _SystemInfo
Kept g_rte_cls;  // _CoreRteConfig, once its module registered it

/// A step that a routing decision hands on, carried out with agentLock given back.
struct Step {
    enum Kind { kConsole, kAdd, kBacklog, kSinkCleanUp, kEndRun } kind;
    O target;              ///< the console sink or the service
    O what = py::none();   ///< a line, or a list of lines
    O hl = py::none();     ///< the highlighting flag of a backlog's hand-over
    bool release = false;  ///< the line or lines are released after the step
};

/// _LogRDEnvoy's fields (None when unset); every access with the GIL held.
struct LogRDEnvoy {
    O backlog = py::none();  ///< list of _LogLine while collecting
    O lock = py::none();     ///< agentLock: valid while set
    O rte = py::none();      ///< rteConfig
    O svc = py::none();      ///< logRDService
    O hl = py::none();       ///< bHighlight
    O cs = py::none();       ///< consoleSink
    std::deque<Step> steps;  ///< queued under agentLock, carried out in order with it given back
    bool carrying = false;   ///< a thread carries the queue out now
};

LogRDEnvoy& part(H self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_type.ptr()))
        return *pyinternals::simple_part<LogRDEnvoy>(self.ptr());
    return self.cast<LogRDEnvoy&>();
}

bool valid(const LogRDEnvoy& e) { return !e.lock.is_none(); }
bool collecting(const LogRDEnvoy& e) { return !e.backlog.is_none(); }

/// The first creation runs once: later callers wait for it (GIL released) and take the
/// registered object. The creating thread may log meanwhile: the lock is re-entrant, and the
/// object is registered before anything else of it is made.
RecursiveLock& creation_lock() {
    static auto* l = new RecursiveLock(lockorder::Rank::logrd_creation);
    return *l;
}

O singleton() { return getattr_or_none(loaded(g_type, kModule), NM("singleton")); }

O check_hl(H bHLEnabled_);

/// The highlighting flag that instance() asked before its creation lock (the system information
/// may be replaced), for the construction it makes under it; null otherwise.
thread_local PyObject* t_asked_hl = nullptr;

O instance() {
    O s = singleton();
    if (!s.is_none()) return s;
    O hl = check_hl(py::none());
    LockGuard<RecursiveLock> g(creation_lock());
    s = singleton();
    if (s.is_none()) {
        PyObject* outer = std::exchange(t_asked_hl, hl.ptr());
        struct Restore {
            PyObject* outer;
            ~Restore() { t_asked_hl = outer; }
        } restore{outer};
        s = g_type.get()();
    }
    return singleton();
}

/// __ChkHL: the highlighting flag to use (off below Python 3.9; None means the platform's
/// default: on everywhere but on Windows).
O check_hl(H bHLEnabled_) {
    H si = g_sysinfo.get();
    if (!truth(si.attr(NM("_IsPythonVersionCompatible"))(3, 9))) return py::bool_(false);
    if (bHLEnabled_.is_none()) return py::bool_(!truth(si.attr(NM("_IsPlatformWindows"))()));
    return py::reinterpret_borrow<O>(bHLEnabled_);
}

O new_console_sink(H hl) { return rdoutlets::console_sink_type()(hl); }

void release_all(H lines) {
    py::list l = py::reinterpret_borrow<py::list>(lines);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l.ptr()); ++i) logline::clean_up_line(PyList_GET_ITEM(l.ptr(), i));
}

void construct(H self) {
    LogRDEnvoy& e = part(self);
    e.backlog = e.lock = e.rte = e.svc = e.hl = e.cs = py::none();
    H type = g_type.get();
    if (!singleton().is_none()) {
        self.attr(NM("_CleanUp"))();
        return;
    }
    // Asked before the registration: from it to the end nothing runs Python code.
    O hl = t_asked_hl ? py::reinterpret_borrow<O>(t_asked_hl) : check_hl(py::none());
    if (!singleton().is_none()) {
        self.attr(NM("_CleanUp"))();
        return;
    }
    type.attr(NM("singleton")) = self;
    e.lock = pylocks::new_rlock(lockorder::Rank::logrd_envoy);
    e.hl = std::move(hl);
    e.cs = new_console_sink(e.hl);
}

/// Queues `step`; true when the calling thread is to carry the queue out (no other thread does).
/// The caller holds agentLock.
bool queue(LogRDEnvoy& e, Step step) {
    pylocks::assert_held(e.lock);
    e.steps.push_back(std::move(step));
    if (e.carrying) return false;
    e.carrying = true;
    return true;
}

void release_what(H what) {
    if (PyList_Check(what.ptr()))
        release_all(what);
    else
        logline::clean_up_line(what);
}

void run_step(const Step& st) {
    struct Release {  // also when the step raises: the agent owns what it routes
        const Step& st;
        ~Release() {
            if (!st.release) return;
            run_reporting_unraisable("release of a routed log line", [&] { release_what(st.what); });
        }
    } release{st};
    switch (st.kind) {
        case Step::kConsole:
            rdoutlets::flush(st.target, st.what);
            break;
        case Step::kAdd:
            iflogrdservice::add_lr(st.target, st.what);
            break;
        case Step::kBacklog:
            iflogrdservice::flush_backlog(st.target, st.what, st.hl);
            break;
        case Step::kSinkCleanUp:
            rdoutlets::clean_up(st.target);
            break;
        case Step::kEndRun:
            iflogrdservice::end_run(st.target);
            break;
    }
}

/// Takes and runs the queued steps until none is left, agentLock given back over each; the first
/// error is kept in `first`.
void carry_steps(LogRDEnvoy& e, H lock, std::optional<py::error_already_set>& first) {
    while (true) {
        std::optional<Step> st;
        {
            Locked hold(py::reinterpret_borrow<O>(lock));
            if (e.steps.empty()) {
                e.carrying = false;
                return;
            }
            st.emplace(std::move(e.steps.front()));
            e.steps.pop_front();
        }
        try {
            run_step(*st);
        } catch (py::error_already_set& x) {
            if (!first) first.emplace(std::move(x));
        }
    }
}

/// Carries the queued steps out in order, agentLock given back over each (taken again to take
/// the next). A step that raises does not keep the others back: the first error is raised once
/// the queue is empty. The caller was told by queue() to carry it out.
void carry_out(LogRDEnvoy& e, O lock) {
    std::optional<py::error_already_set> first;
    {
        // The console writes of the steps come once the queue is carried out: a write that
        // blocks (a replaced standard output) keeps no step of another thread waiting behind it.
        rdoutlets::OutputHeld out;
        carry_steps(e, lock, first);
    }
    if (first) throw std::move(*first);
}

/// The routing decision for `line`; true when the calling thread is to carry the queue out.
/// The caller holds agentLock.
bool route(LogRDEnvoy& e, O line) {
    pylocks::assert_held(e.lock);
    O bl = e.backlog;
    bool carry = false;
    if (!bl.is_none() && !e.rte.is_none() && !is(e.rte, NM("_isValid"))) {
        // The configuration is gone: collecting ends, the collected lines are printed first.
        e.backlog = py::none();
        if (e.cs.is_none()) e.cs = new_console_sink(e.hl);
        carry = queue(e, {Step::kConsole, e.cs, bl, py::none(), true});
        bl = py::none();
    }
    if (!bl.is_none()) {
        py::reinterpret_borrow<py::list>(bl).append(line);
        return carry;
    }
    if (!e.svc.is_none()) return queue(e, {Step::kAdd, e.svc, std::move(line), py::none(), true}) || carry;
    if (!e.cs.is_none()) return queue(e, {Step::kConsole, e.cs, std::move(line), py::none(), true}) || carry;
    logline::clean_up_line(line);  // silent: dropped
    return carry;
}

/// The line to route for _PutLR's arguments: a line as it is, else one built around the text
/// (made here, before agentLock: the text of another object runs its __str__).
O line_of(H lrec_, H color_, H logType_) {
    H color = color_;
    if (!logline::is_color_code(color) || !logline::is_color(color)) color = logline::color(logline::kNone);
    const int is_line = PyObject_IsInstance(lrec_.ptr(), logline::line_type().ptr());
    if (is_line < 0) throw py::error_already_set();
    if (is_line) return py::reinterpret_borrow<O>(lrec_);
    O text;
    if (lrec_.is_none())
        text = g_type.get().attr(NM("emptyText"));
    else if (!PyUnicode_Check(lrec_.ptr()))
        text = py::str(lrec_);
    else
        text = py::reinterpret_borrow<O>(lrec_);
    return logline::new_line(text, color, logType_);
}

void put(H self, H lrec_, H color_, H logType_) {
    LogRDEnvoy& e = part(self);
    if (!valid(e)) return;
    O line = line_of(lrec_, color_, logType_);
    O lock = e.lock;
    bool carry;
    {
        Locked hold(lock);
        if (!valid(e)) return;
        carry = route(e, std::move(line));
    }
    if (carry) carry_out(e, std::move(lock));
}

void activate(H self) {
    LogRDEnvoy& e = part(self);
    if (!valid(e)) return;
    // Asked before agentLock (its class's _GetInstance may be replaced); used when this call
    // starts the collecting.
    O rte = e.svc.is_none() && !collecting(e) && g_rte_cls ? O(g_rte_cls.get().attr(NM("_GetInstance"))()) : O();
    O lock = e.lock;
    bool carry = false;
    {
        Locked hold(lock);
        if (!valid(e) || !e.svc.is_none() || collecting(e)) return;
        if (rte) e.rte = std::move(rte);
        e.backlog = py::list();
        if (!e.cs.is_none()) {
            O sink = std::move(e.cs);
            e.cs = py::none();
            carry = queue(e, {Step::kSinkCleanUp, std::move(sink)});
        }
    }
    if (carry) carry_out(e, std::move(lock));
}

void deactivate(H self, H bCSEnabled_, H bHLEnabled_, H lrds_) {
    LogRDEnvoy& e = part(self);
    if (!valid(e)) return;
    O flag = check_hl(bHLEnabled_);  // asks the system information by name: before agentLock
    O lock = e.lock;
    bool carry = false;
    {
        Locked hold(lock);
        if (!valid(e)) return;
        if (!e.svc.is_none()) {
            // A later run hands over its own service: that one takes the lines from now on, through
            // sinks it makes as the first run's service did (the run before ended its own).
            if (lrds_.is_none() || lrds_.is(e.svc)) return;
            e.svc = py::reinterpret_borrow<O>(lrds_);
            e.hl = flag;
            carry = queue(e, {Step::kBacklog, e.svc, py::list(), flag});
        } else {
            if (!collecting(e)) return;
            O bl = std::move(e.backlog);
            e.backlog = py::none();
            e.svc = py::reinterpret_borrow<O>(lrds_);
            e.hl = flag;
            if (!lrds_.is_none()) {
                carry = queue(e, {Step::kBacklog, e.svc, std::move(bl), flag, true});
            } else if (truth(bCSEnabled_)) {
                e.cs = new_console_sink(flag);
                carry = queue(e, {Step::kConsole, e.cs, std::move(bl), py::none(), true});
            } else {
                release_all(bl);
            }
        }
    }
    if (carry) carry_out(e, std::move(lock));
}

void end_run(H self) {
    LogRDEnvoy& e = part(self);
    if (!valid(e)) return;
    O lock = e.lock;
    bool carry;
    {
        Locked hold(lock);
        if (!valid(e) || e.svc.is_none()) return;
        carry = queue(e, {Step::kEndRun, e.svc});
    }
    if (carry) carry_out(e, std::move(lock));
}

void clean_up(H self) {
    LogRDEnvoy& e = part(self);
    H type = g_type.get();
    if (singleton().is(self)) type.attr(NM("singleton")) = py::none();
    if (!valid(e)) return;
    // Steps not carried out yet are dropped with their lines (a thread carrying the queue out
    // finds it empty).
    std::deque<Step> left = std::move(e.steps);
    e.steps.clear();
    for (const Step& st : left)
        if (st.release) release_what(st.what);
    if (collecting(e)) {
        O bl = std::move(e.backlog);
        e.backlog = py::none();
        release_all(bl);
        py::reinterpret_borrow<py::list>(bl).attr(NM("clear"))();
    }
    O keep[] = {std::move(e.lock), std::move(e.rte), std::move(e.svc), std::move(e.hl), std::move(e.cs)};
    e.lock = e.rte = e.svc = e.hl = e.cs = py::none();
}

/// _PutLR as a host method (called for every printed line): no argument dispatch of the
/// binding layer.
const fastargs::Signature* g_put_sig = nullptr;
PyObject* m_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* a[3];
    if (!g_put_sig->parse(args, nargs, kwnames, a)) return nullptr;
    return c_entry([&] {
        put(self, a[0], a[1], a[2]);
        Py_RETURN_NONE;
    });
}
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
PyMethodDef g_put_def = {"_PutLR", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_put)), kFast, nullptr};

void bind_envoy(py::module_& m) {
    const O N = py::none();
    py::class_<LogRDEnvoy> cls(m, "_LogRDEnvoy", neutral_state<LogRDEnvoy>());
    cls.attr("__doc__") = "The log-reader agent: every printed log line of the engine passes its _PutLR.";
    g_type.set(cls);
    cls.attr("singleton") = N;
    cls.attr("emptyText") = py::str("");
    def_init(cls, &construct);
    g_put_sig = new fastargs::Signature("_PutLR", {{"lrec_"},
                                                   {"color_", logline::color(logline::kNone).ptr()},
                                                   {"logType_", logline::lr_type(logline::kLrFree).ptr()}});
    g_put_def.ml_doc = g_put_sig->doc.c_str();
    set_host_method(cls, g_put_def);
    g_members.bind(cls);
    cls.def_static("_GetInstance", &instance);
    cls.def_property_readonly("_isValid", [](const LogRDEnvoy& e) { return valid(e); });
    cls.def("_AActivate", &activate);
    cls.def("_ADeactivate", &deactivate, py::arg("bCSEnabled_"), py::arg("bHLEnabled_") = N, py::arg("lrds_") = N);
    cls.def("_CleanUp", &clean_up);
    cls.def_static(mangle("_LogRDEnvoy", "__ChkHL").c_str(), &check_hl, py::arg("bHLEnabled_") = N);
    cls.def_property_readonly(mangle("_LogRDEnvoy", "__isA").c_str(),
                              [](const LogRDEnvoy& e) { return collecting(e); });
    cls.def_property_readonly("backlog", [](const LogRDEnvoy& e) { return e.backlog; })
        .def_property_readonly("agentLock", [](const LogRDEnvoy& e) { return e.lock; })
        .def_property_readonly("rteConfig", [](const LogRDEnvoy& e) { return e.rte; })
        .def_property_readonly("logRDService", [](const LogRDEnvoy& e) { return e.svc; })
        .def_property_readonly("bHighlight", [](const LogRDEnvoy& e) { return e.hl; })
        .def_property_readonly("consoleSink", [](const LogRDEnvoy& e) { return e.cs; });
}

}  // namespace

void put_lr(py::handle lrec, py::handle color, py::handle lr_type) {
    O agent = instance();
    if (g_members.keeps(agent, NativeMembers::bit(0))) return put(agent, lrec, color, lr_type);
    static const Kept kColor = Kept::interned("color_"), kType = Kept::interned("logType_");
    PyObject* args[] = {agent.ptr(), lrec.ptr(), color.ptr(), lr_type.ptr()};
    static PyObject* kwnames = nullptr;
    if (!kwnames) {
        kwnames = PyTuple_Pack(2, kColor.ptr(), kType.ptr());  // kept for the process's life
        if (!kwnames) throw py::error_already_set();
    }
    PyObject* r = PyObject_VectorcallMethod(NM("_PutLR").ptr(), args, 2, kwnames);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

void end_of_run() {
    rv::assert_gil_held();
    if (!g_type) return;
    O agent = singleton();
    if (!agent.is_none() && py::isinstance(agent, g_type.get())) end_run(agent);
    // The run's last lines (its summary, the threads left behind) are not kept waiting behind a
    // console write that does not return.
    rdoutlets::end_stuck_writes();
}

void set_rte_config_class(py::handle cls) { g_rte_cls.set(py::reinterpret_borrow<O>(cls)); }

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logline");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.rdoutlets");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.iflogrdservice");
    g_sysinfo.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes").attr("_SystemInfo"));
    bind_envoy(m);
}

}  // namespace rv::logrdenvoy
