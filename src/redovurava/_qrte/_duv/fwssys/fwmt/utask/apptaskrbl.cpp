// Application-task runnable: the module redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl.
// _AppTaskRbl is the runnable through which a framework task drives an application task
// whose configuration asks for a message queue: built from the task's connection alone, an
// XTask runnable (of the main task's runnable type for the application's main task) whose
// callbacks hand on to the application task's own callbacks (a message callback gets the
// message alone, as the task's callbacks take it). A callback that the task lacks,
// or whose phase or queue its configuration leaves off, is excluded, as the framework thread
// does for a task without queues. A refused construction leaves it cleaned up, with no
// runnable type. It belongs to the one framework task built for it: when that task's clean-up
// unbinds it, it cleans itself up (and with it lets go of the connection and the task).
//
// Its error-handler hook and task-error notification are those of the framework thread: a
// feasible fatal error is reported once as a lifecycle failure of the runnable's component
// (with a clone of the entry, under the entry's own lock, whose impact then drops to
// eNIByFrcLinkage); a notification is booked unless the runnable is invalid, ceasing or its
// task aborts.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/fastargs.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::apptaskrbl {
namespace {

namespace bt2 = basetypes2;

Kept g_cls, g_rbl_type, g_rbl_tag, g_utconn, g_impact;

/// _AppTaskRbl's C++ part: the application task whose callbacks it calls (None until a
/// construction has found one, and after clean-up).
struct AppTaskRbl : runnablecore::AbsRunnable {
    py::object xt = py::none();
};

/// The C++ part: read straight from an instance of the class itself, through the binding layer
/// for any other.
AppTaskRbl& part(py::handle self) { return pyinternals::part_of_class<AppTaskRbl>(self, g_cls); }

bool isinst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

/// The runnable callbacks this class supplies: the callback's method name here, the tag that
/// enables it, and the text naming the application task's callback it calls.
struct Forward {
    const char* method;
    const char* tag;
    tid::Id target;
    const char* enabled;  ///< the configuration's flag that lets the task use the callback
};
const Forward kForwards[] = {
    {"_RunExecutable", "eRFTRunExecutable", tid::eEUTaskApiID_RunXTask, "isRunPhaseEnabled"},
    {"_SetUpExecutable", "eRFTSetUpExecutable", tid::eEUTaskApiID_SetUpXTask, "isSetupPhaseEnabled"},
    {"_TearDownExecutable", "eRFTTearDownExecutable", tid::eEUTaskApiID_TearDownXTask, "isTeardownPhaseEnabled"},
    {"_ProcessInternalMsg", "eRFTProcessInternalMsg", tid::eEUTaskApiID_ProcessInternalMessage,
     "isInternalQueueEnabled"},
    {"_ProcessExternalMsg", "eRFTProcessExternalMsg", tid::eEUTaskApiID_ProcessExternalMessage,
     "isExternalQueueEnabled"},
};

/// The application task behind a connection (its agent's `_xtInst`), or None.
py::object xtask_of(py::handle utConn_) {
    static const Kept kAgent = Kept::interned("_utAgent"), kInst = Kept::interned("_xtInst");
    if (!isinst(utConn_, g_utconn)) return py::none();
    py::object agent = getattr_or_none(utConn_, kAgent);
    return agent.is_none() ? py::none() : getattr_or_none(agent, kInst);
}

/// A callback of the application task, looked up by its name; None when it has none.
py::object xtask_callback(py::handle xt, tid::Id target) {
    py::object name = coretdbengine::get_text(target);
    if (xt.is_none() || !PyUnicode_Check(name.ptr())) return py::none();
    return getattr_or_none(xt, name);
}

void construct(py::handle self, py::object utConn_) {
    part(self).xt = py::none();
    py::object xt = xtask_of(utConn_);
    static const Kept kCfg = Kept::interned("_taskConfig");
    py::object cfg = isinst(utConn_, g_utconn) ? getattr_or_none(utConn_, kCfg) : py::none();
    // The runnable's API guide finds every callback this class defines; the ones the
    // application task does not provide, or whose phase or queue its configuration leaves
    // off, are excluded, so the runnable never calls them.
    py::object excluded = py::none();
    py::handle tags = g_rbl_tag.get();
    for (const Forward& f : kForwards) {
        const bool enabled = cfg.is_none() || is(cfg, py::str(f.enabled));
        if (enabled && !xtask_callback(xt, f.target).is_none()) continue;
        py::object tag = tags.attr(f.tag);
        excluded = excluded.is_none() ? tag : tags.attr("AddApiFuncTag")(excluded, tag);
    }
    // The user task's execution card (its run-phase frequency and the rest) is the runnable's.
    static const Kept kCard = Kept::interned("_xCard");
    py::object card = isinst(utConn_, g_utconn) ? getattr_or_none(utConn_, kCard) : py::none();
    const char* type = !cfg.is_none() && is(cfg, NM("isMainTask")) ? "eMainXTaskRbl" : "eXTaskRbl";
    runnablecore::runnable_type().attr("__init__")(self, py::arg("rblType_") = g_rbl_type.get().attr(type),
                                                   py::arg("utaskConn_") = utConn_, py::arg("rblXM_") = excluded,
                                                   py::arg("txCard_") = card);
    static const Kept kType = Kept::interned("_rblType");
    if (!self.attr(kType.get()).is_none()) part(self).xt = xt;
}

/// The start arguments that the task was started with: the connection's execution card keeps
/// them (the runnable works on a copy of the card made before the start).
void start_args(py::handle self, py::args& args, py::kwargs& kwargs) {
    static const Kept kConn = Kept::interned("_utConn"), kCard = Kept::interned("_xCard");
    py::object conn = getattr_or_none(self, kConn);
    py::object card = conn.is_none() ? py::none() : getattr_or_none(conn, kCard);
    if (card.is_none()) return;
    py::object a = card.attr(NM("args")), k = card.attr(NM("kwargs"));
    if (!a.is_none()) args = py::args(py::tuple(a));
    if (!k.is_none()) kwargs = py::kwargs(py::dict(k));
}

py::object forward(py::handle self, const Forward& f, py::args args, py::kwargs kwargs) {
    py::object cb = xtask_callback(part(self).xt, f.target);
    if (cb.is_none()) return py::none();
    // The setup callback is called without arguments for an XTask runnable: it gets the task's.
    if (f.target == tid::eEUTaskApiID_SetUpXTask && py::len(args) == 0 && py::len(kwargs) == 0)
        start_args(self, args, kwargs);
    return cb(*args, **kwargs);
}

/// A message callback: the application task's callback takes the message alone. The callback
/// that the runnable core hands on with a message belongs to a dispatch filter registered with
/// one; an application task registers none, so it is not passed on.
py::object forward_message(py::handle self, const Forward& f, py::handle msg) {
    py::object xt = part(self).xt;
    // A plain function of the task's class that the task does not shadow (generic attribute
    // access, no instance attribute of that name) is called with the task and the message, as
    // its bound method would be, without making that method; anything else is looked up by name.
    // Either is application code, run through call_app: the thread does not count as running
    // engine code meanwhile, so the exit gate does not wait for a callback that blocks (and
    // call_app keeps its own reference to the function, which the class may drop meanwhile).
    if (!xt.is_none()) {
        py::object name = coretdbengine::get_text(f.target);
        if (PyObject* fn = hostapi::unshadowed_class_function(xt.ptr(), name.ptr()))
            return call_app(fn, xt, msg, nullptr);
    }
    py::object cb = xtask_callback(xt, f.target);
    if (cb.is_none()) return py::none();
    return call_app(cb, py::make_tuple(msg));
}

/// The message callbacks (the entries `I` of kForwards), called per message: host methods (no
/// binding-layer dispatch) taking (msg_, callback_=None).
template <size_t I>
PyObject* message_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const fastargs::Signature sig(kForwards[I].method, {{"msg_"}, {"callback_", Py_None}});
    PyObject* a[2];
    if (!sig.parse(args, nargs, kwnames, a)) return nullptr;
    return c_entry([&] { return forward_message(self, kForwards[I], a[0]).release().ptr(); });
}
template <size_t I>
void def_message_forward(py::handle cls) {
    static const std::string doc = std::string(kForwards[I].method) + "(msg_, callback_=None)\n--\n\n";
    static PyMethodDef def = {kForwards[I].method,
                              reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&message_entry<I>)),
                              METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
    set_host_method(cls, def);
}
constexpr size_t kIntMsgForward = 3, kExtMsgForward = 4;

/// An executor's bound message callback that is one of this class's message entries, bound to
/// a runnable: the entry's body for (msg, callback) run without the host call. Anything else
/// (a replacement, another runnable's callback) is called by the executor.
bool own_message_call(py::handle bound, py::handle msg, py::handle callback, py::object& out) {
    PyObject* f = bound.ptr();
    if (!PyCFunction_Check(f)) return false;
    const PyCFunction fn = PyCFunction_GetFunction(f);
    auto entry = [](auto e) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(e)); };
    const Forward* fw = fn == entry(&message_entry<kExtMsgForward>)   ? &kForwards[kExtMsgForward]
                        : fn == entry(&message_entry<kIntMsgForward>) ? &kForwards[kIntMsgForward]
                                                                      : nullptr;
    PyObject* self = fw ? PyCFunction_GetSelf(f) : nullptr;
    if (!self) return false;
    (void)callback;  // the entry passes no callback on (see forward_message)
    py::object held = py::reinterpret_borrow<py::object>(self);  // the bound runnable, while it runs
    out = forward_message(held, *fw, msg);
    return true;
}

// --- error handling, as the framework thread's ---

py::object xcmd(int value) { return basetypes::exec_cmd(value); }

bool task_aborting(const runnablecore::AbsRunnable& r) {
    py::object ft = r.ft;
    return !ft.is_none() && is(ft, NM("isAborting"));
}

py::object proc_error_handler_callback(py::handle self, py::handle cbID_, py::handle curFE_, py::handle) {
    using namespace pcfaulthandler;
    AppTaskRbl& r = part(self);
    const long long id = PyLong_Check(cbID_.ptr()) ? saturated_int(cbID_) : 0;
    if (id == kProcessCoreMainLcFailure || id == kProcessObservedForeignFatalErrors)
        return xcmd(task_aborting(r) ? -1 : 2);
    static const Kept kErrLog = Kept::interned("errLog_");
    py::dict kw;
    kw[kErrLog.get()] = curFE_;
    py::object feas = self.attr(NM("_GetProcessingFeasibility"))(**kw);
    if (!is(feas, NM("isFeasible"))) {
        if (is(feas, NM("isUnfeasible"))) return xcmd(task_aborting(r) ? -1 : 2);
        return xcmd(-1);
    }
    if (curFE_.is_none()) return xcmd(-1);
    py::object card = r.xc;
    if (!card.is_none() && !is(card, NM("isLcFailureReportPermissionEnabled"))) {
        vlogfront::log_oec(false, coreerrorcodes::code(ec::VUE_00024));
        return xcmd(-1);
    }
    // The entry's own lock is held while its pending state is asked and its copy made, and given
    // back on every way out before the failure is reported or notified (which take the lifecycle's
    // and the tasks' locks).
    py::object lock = curFE_.attr(NM("_LockInstance"))();
    py::object clone = py::none();
    bool pending = false;
    try {
        pending = is(curFE_, NM("isPendingResolution"));
        if (pending) clone = curFE_.attr(NM("Clone"))();
    } catch (...) {
        if (!lock.is_none()) lock.attr(NM("Give"))();
        throw;
    }
    if (!lock.is_none()) lock.attr(NM("Give"))();
    if (!pending) return xcmd(-1);
    if (clone.is_none()) {
        vlogfront::log_oec(true, coreerrorcodes::code(ec::VFE_00219));
        return xcmd(-1);
    }
    static const Kept kATask = Kept::interned("atask_");
    py::dict akw;
    akw[kATask.get()] = r.ft;
    py::object t = r.t;
    self.attr(NM("_PcNotifyLcFailure"))(t.is_none() ? py::object(py::none()) : py::object(t.attr(NM("toLcCompID"))),
                                        clone, **akw);
    curFE_.attr(NM("_UpdateErrorImpact"))(g_impact.get().attr("eNIByFrcLinkage"));
    return xcmd(-1);
}

py::object on_te_notification(py::handle self, py::handle errLog_) {
    AppTaskRbl& r = part(self);
    if (r.t.is_none() || is(self, NM("_isInLcCeaseMode")) || task_aborting(r)) return py::bool_(false);
    return self.attr(NM("_AddError"))(errLog_);
}

/// Binds or unbinds the framework task. The runnable belongs to the one framework task built for
/// it: when that task's clean-up unbinds it, the runnable cleans itself up. Neither the task nor
/// the task manager's deferred clean-up is sure to do it: the lifecycle monitor cleans up an
/// ended task object by itself, after which the deferred clean-up no longer finds the runnable;
/// the runnable and its task profile (each holds the other) would then keep the connection and
/// the user task for the process's life.
void set_task(py::handle self, py::object coretask_) {
    static const Kept kSetTask = Kept::interned("_RblSetTask");
    const bool unbind = coretask_.is_none() && !part(self).ft.is_none();
    runnablecore::runnable_type().attr(kSetTask.get())(self, coretask_);
    if (unbind && part(self).ft.is_none()) basetypes2::clean_up(self);
}

void clean_up(py::handle self) {
    part(self).xt = py::none();
    static const Kept kCleanUp = Kept::interned("_CleanUp");
    runnablecore::runnable_type().attr(kCleanUp.get())(self);
}

void type_setup(PyHeapTypeObject* heap_type) {
    bt2::finalizing_type_setup(heap_type);
    pyinternals::neutral_state_setup<AppTaskRbl, AppTaskRbl>(heap_type);
}

void bind_app_task_rbl(py::module_& m) {
    py::class_<AppTaskRbl, runnablecore::AbsRunnable> cls(m, "_AppTaskRbl", py::metaclass(bt2::object_meta()),
                                                          py::custom_type_setup(&type_setup));
    cls.attr("__doc__") = "The runnable of an application task with a message queue.";
    def_init(cls, &construct, py::arg("utConn_"));
    for (size_t i = 0; i < std::size(kForwards); ++i) {
        const Forward& f = kForwards[i];
        if (i == kIntMsgForward || i == kExtMsgForward) continue;
        cls.def(f.method, [&f](py::handle self, py::args args, py::kwargs kwargs) {
            return forward(self, f, std::move(args), std::move(kwargs));
        });
    }
    if (kForwards[kIntMsgForward].target != tid::eEUTaskApiID_ProcessInternalMessage ||
        kForwards[kExtMsgForward].target != tid::eEUTaskApiID_ProcessExternalMessage)
        throw std::logic_error("apptaskrbl: the message callbacks moved in the forward table");
    def_message_forward<kIntMsgForward>(cls);
    def_message_forward<kExtMsgForward>(cls);
    cls.def_property_readonly("_xtInst", [](const AppTaskRbl& r) { return r.xt; });
    cls.def("_ProcErrorHandlerCallback", &proc_error_handler_callback, py::arg("cbID_"), py::arg("curFE_") = py::none(),
            py::arg("lstFFE_") = py::none());
    cls.def("_OnTENotification", &on_te_notification, py::arg("errLog_"));
    cls.def("_RblSetTask", &set_task, py::arg("coretask_"));
    cls.def("_CleanUp", &clean_up);
    g_cls.set(cls);
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_rbl_type.set(tk.attr("_ERblType"));
    g_rbl_tag.set(tk.attr("_ERblApiFuncTag"));
    g_utconn.set(py::module_::import("redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi").attr("_IUTaskConn"));
    g_impact.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logging.logdecls").attr("_EErrorImpact"));
    bind_app_task_rbl(m);
    runnablecore::set_own_message_call(&own_message_call);
}

}  // namespace rv::apptaskrbl
