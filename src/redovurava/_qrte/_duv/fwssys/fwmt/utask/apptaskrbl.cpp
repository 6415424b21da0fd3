// Application-task runnable: the module redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl.
// _AppTaskRbl is the runnable through which a framework task drives an application task
// whose configuration asks for a message queue: built from the task's connection alone, an
// XTask runnable whose callbacks hand on to the application task's own callbacks. A
// refused construction leaves it cleaned up, with no runnable type.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"

namespace rv::apptaskrbl {
namespace {

namespace bt2 = basetypes2;

Kept g_cls, g_rbl_type, g_rbl_tag, g_utconn;

/// _AppTaskRbl's C++ part: the application task whose callbacks it calls (None until a
/// construction has found one, and after clean-up).
struct AppTaskRbl : runnablecore::AbsRunnable {
    py::object xt = py::none();
};

AppTaskRbl& part(py::handle self) { return self.cast<AppTaskRbl&>(); }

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
};
const Forward kForwards[] = {
    {"_RunExecutable", "eRFTRunExecutable", tid::eEUTaskApiID_RunXTask},
    {"_SetUpExecutable", "eRFTSetUpExecutable", tid::eEUTaskApiID_SetUpXTask},
    {"_TearDownExecutable", "eRFTTearDownExecutable", tid::eEUTaskApiID_TearDownXTask},
    {"_ProcessInternalMsg", "eRFTProcessInternalMsg", tid::eEUTaskApiID_ProcessInternalMessage},
    {"_ProcessExternalMsg", "eRFTProcessExternalMsg", tid::eEUTaskApiID_ProcessExternalMessage},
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
    // The runnable's API guide finds every callback this class defines; the ones the
    // application task does not provide are excluded, so the runnable never calls them.
    py::object excluded = py::none();
    py::handle tags = g_rbl_tag.get();
    for (const Forward& f : kForwards) {
        if (!xtask_callback(xt, f.target).is_none()) continue;
        py::object tag = tags.attr(f.tag);
        excluded = excluded.is_none() ? tag : tags.attr("AddApiFuncTag")(excluded, tag);
    }
    // The user task's execution card (its run-phase frequency and the rest) is the runnable's.
    static const Kept kCard = Kept::interned("_xCard");
    py::object card = isinst(utConn_, g_utconn) ? getattr_or_none(utConn_, kCard) : py::none();
    runnablecore::runnable_type().attr("__init__")(self, py::arg("rblType_") = g_rbl_type.get().attr("eXTaskRbl"),
                                                   py::arg("utaskConn_") = utConn_, py::arg("rblXM_") = excluded,
                                                   py::arg("txCard_") = card);
    static const Kept kType = Kept::interned("_rblType");
    if (!self.attr(kType.get()).is_none()) part(self).xt = xt;
}

py::object forward(py::handle self, const Forward& f, py::args args, py::kwargs kwargs) {
    py::object cb = xtask_callback(part(self).xt, f.target);
    if (cb.is_none()) return py::none();
    return cb(*args, **kwargs);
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
    for (const Forward& f : kForwards)
        cls.def(f.method, [&f](py::handle self, py::args args, py::kwargs kwargs) {
            return forward(self, f, std::move(args), std::move(kwargs));
        });
    cls.def_property_readonly("_xtInst", [](const AppTaskRbl& r) { return r.xt; });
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
    bind_app_task_rbl(m);
}

}  // namespace rv::apptaskrbl
