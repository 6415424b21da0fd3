// Task configuration extension: the module redovurava._qrte._duv.fwssys.fwmt.xtaskconfext.
// _XTaskConfExt is the configuration of one concrete application task: a complete task
// configuration (_XTaskConfImpl) with the rc task's object, the task's mirror and the task id
// and index booked for it. It refers to the rc task's object and the mirror and owns neither.
// Its constructor, ToString, CloneProfile, _AssignProfile and _CleanUp replace the base's; the
// constructor's clean-up after a refused source is called through the object.
//
// A copy of a frozen configuration ends frozen with the main-task state the copy asks for (the
// source's for an assignment, the constructor's wish for a construction): that state is set
// before the base's copy freezes the profile, so it is never refused as a change of a frozen
// profile. The class takes no lock: a configuration is set up and booked by the thread that
// creates its task, before the task's framework thread reads it.
//
// A task's taskConfig answers its extension to application code: every member (the constructor's
// init slot included) is bound through rv::public_members / rv::public_entry, so a task's thread
// that calls one from its phases counts as running engine code meanwhile.
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwmt/api/xtaskconfimpl.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/ec.hpp"
#include "rv/fastargs.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"
#include "rv/tid.hpp"

namespace rv::xtaskconfext {
namespace {

namespace xc = xtaskconfimpl;

Kept g_ext_cls, g_flag_none, g_flag_rc;

/// _XTaskConfExt's C++ part beside the base's profile: the extension flags (an
/// _ETaskPrfExtFlag value), the mirror, the rc task's object and the booked task id and index
/// (both None, or both of one booking). All None after the clean-up and in the neutral state.
struct XTaskConfExt : xc::XTaskConfImpl {
    py::object xbm = py::none();
    py::object utm = py::none();
    py::object i = py::none();
    py::object tid = py::none();
    py::object idx = py::none();
    long long gen = 0;  ///< the id counter's generation `tid` was booked in
};

/// The extension's C++ part: read directly for an instance of the class or a subclass, through
/// the generic cast otherwise (which refuses a foreign object).
XTaskConfExt& ext(py::handle self) {
    if (g_ext_cls && PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject*>(g_ext_cls.get().ptr())))
        if (auto* e = pyinternals::base_part_or_null<XTaskConfExt>(self.ptr())) return *e;
    return self.cast<XTaskConfExt&>();
}

bool isinst(py::handle o, py::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void add_rc_flag(XTaskConfExt& e) {
    if (e.xbm.is_none()) return;
    PyObject* r = PyNumber_Or(e.xbm.ptr(), g_flag_rc.ptr());
    if (!r) throw py::error_already_set();
    e.xbm = py::reinterpret_steal<py::object>(r);
}

bool is_rc_task(py::handle self) {
    if (!xc::is_valid(self)) return false;
    py::object bm = ext(self).xbm;
    return !bm.is_none() && (int_value(bm) & int_value(g_flag_rc)) != 0;
}

/// The assignment of _XTaskConfExt from another extension `rhs`; `main` (null: the source's
/// main-task state) is the main-task state to set before a frozen source freezes the copy.
py::object assign_ext(py::handle self, py::handle rhs, py::handle main = py::handle()) {
    if (!xc::check_freeze_state(self) || !isinst(rhs, g_ext_cls)) return py::none();
    XTaskConfExt& src = ext(rhs);
    auto set_main = [&] {
        if (main)
            xc::set_main_xtask(self, main);
        else if (xc::is_main_task(rhs))
            xc::set_main_xtask(self, py::bool_(true));
    };
    if (xc::assign_profile(self, rhs, set_main).is_none()) return py::none();
    XTaskConfExt& e = ext(self);
    e.i = src.i;
    e.idx = src.idx;
    e.tid = src.tid;
    e.gen = src.gen;
    if (!e.i.is_none()) add_rc_flag(e);
    return py::reinterpret_borrow<py::object>(self);
}

void init_ext(py::handle self, py::handle xtCfg_, py::handle bMainXT_, py::object rctInst_) {
    {
        XTaskConfExt& e = ext(self);
        e.i = rctInst_;
        e.idx = py::none();
        e.tid = py::none();
        e.utm = py::none();
        e.xbm = py::reinterpret_borrow<py::object>(g_flag_none.get());
    }
    xc::init_config(self);
    bool main_set = false;
    if (!xtCfg_.is_none()) {
        auto refuse = [&](ec::Code code, py::object msg) {
            self.attr(NM("_CleanUp"))();
            logfront::xlog_error_ec(coreerrorcodes::code(code), msg);
        };
        // the source's class name and the report's text are read only for a refusal
        auto type_name = [&] { return py::type::of(xtCfg_).attr("__name__"); };
        if (!isinst(xtCfg_, xc::task_config_interface()) || !is(xtCfg_, NM("isValid"))) {
            refuse(ec::UE_00186,
                   coretdbengine::get_text(tid::eLogMsg_XTaskConfExt_TID_001).attr("format")(type_name()));
        } else {
            auto msg = [] { return coretdbengine::get_text(tid::eLogMsg_XTaskConfExt_TID_002); };
            // The wished main-task state goes in before a frozen source freezes the copy.
            auto set_main = [&] {
                xc::set_main_xtask(self, bMainXT_);
                main_set = true;
            };
            if (isinst(xtCfg_, g_ext_cls)) {
                if (assign_ext(self, xtCfg_, bMainXT_).is_none())
                    refuse(ec::UE_00235, msg().attr("format")(type_name()));
                else
                    main_set = true;
            } else if (xc::assign_profile(self, xtCfg_, set_main).is_none()) {
                refuse(ec::UE_00187, msg().attr("format")(type_name()));
            }
        }
    }
    if (!xc::is_valid(self)) return;
    if (!main_set && compare(bMainXT_, py::bool_(xc::is_main_task(self)), Py_NE)) xc::set_main_xtask(self, bMainXT_);
    if (rctInst_.is_none()) return;
    // An rc task's object given with the call wins over one copied from another extension, so
    // that the rc flag and the object always belong together.
    XTaskConfExt& e = ext(self);
    e.i = std::move(rctInst_);
    add_rc_flag(e);
}

py::object ext_text(py::handle self) {
    py::object base = xc::to_string(self);
    if (base.is_none()) return base;
    py::object line = coretdbengine::get_text(tid::eXTaskCfgBase_ToString_15)
                          .attr("format")(coretdbengine::get_text(tid::eXTaskConfExt_ToString_02),
                                          py::str(py::bool_(is_rc_task(self))));
    PyObject* r = PyNumber_Add(base.ptr(), line.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void clean_up_ext(py::handle self) {
    {
        XTaskConfExt& e = ext(self);
        e.i = py::none();
        e.idx = py::none();
        e.tid = py::none();
        e.xbm = py::none();
        e.utm = py::none();
    }
    xc::clean_up(self);
}

/// _BookTaskID: books the task's id, unless one is booked in the id counter's current
/// generation. Ids start again with every framework run, so an id booked before an earlier run
/// ended (a task made before that run and not started in it) may belong to another task of the
/// current run: such a booking is replaced.
void book_task_id(py::handle self) {
    XTaskConfExt& e = ext(self);
    if (e.b.is_none()) return;                                                   // never constructed
    if (!e.tid.is_none() && e.gen == taskkit::app_task_id_generation()) return;  // booked
    const taskkit::TaskUID r = taskkit::next_task_id(true);
    e.tid = py::int_(r.id);
    e.idx = py::int_(r.index);
    e.gen = r.generation;
}

const fastargs::Signature& init_signature() {
    static const fastargs::Signature sig("_XTaskConfExt",
                                         {{"xtCfg_", Py_None}, {"bMainXT_", Py_False}, {"rctInst_", Py_None}});
    return sig;
}

/// The exact class's init slot: the bound constructor's body without the binding layer's
/// dispatch (the task's construction makes one extension per task).
int init_slot(PyObject* self, PyObject* args, PyObject* kwargs) {
    PyObject* a[3];
    if (!init_signature().parse_tuple(args, kwargs, a)) return -1;
    PyObject* r = public_entry([&] {
        init_ext(self, a[0], a[1], py::reinterpret_borrow<py::object>(a[2]));
        Py_RETURN_NONE;
    });
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

void bind_ext(py::module_& m) {
    py::class_<XTaskConfExt, xc::XTaskConfImpl> cls(m, "_XTaskConfExt", neutral_state<XTaskConfExt>());
    g_ext_cls.set(py::reinterpret_borrow<py::object>(cls));
    xc::register_config_class(cls);
    py::object flags =
        xc::make_profile_flag_enum(cls, "_ETaskPrfExtFlag", {{"bfNone", 0}, {"bfRcTask", 1}, {"bfUnitTest", 2}});
    g_flag_none.set(flags.attr("bfNone"));
    g_flag_rc.set(flags.attr("bfRcTask"));
    auto pub = public_members(cls);
    pub.def_init([](py::handle self, py::handle xtCfg_, py::handle bMainXT_,
                    py::object rctInst_) { init_ext(self, xtCfg_, bMainXT_, std::move(rctInst_)); },
                 py::arg("xtCfg_") = py::none(), py::arg("bMainXT_") = false, py::arg("rctInst_") = py::none());
    pub.def_property_readonly("isRcTask", &is_rc_task);
    pub.def("ToString", &ext_text);
    pub.def("CloneProfile", [](py::handle self) { return assign_ext(g_ext_cls.get()(), self); });
    pub.def_property_readonly("_rcTaskInst", [](py::handle self) { return ext(self).i; });
    pub.def_property(
        "_utaskMirror", [](py::handle self) { return ext(self).utm; },
        [](py::handle self, py::object utm_) { ext(self).utm = std::move(utm_); }, py::arg("self"), py::arg("utm_"));
    pub.def_property_readonly("_bookedTaskID", [](py::handle self) { return ext(self).tid; });
    pub.def_property_readonly("_bookedTaskIndex", [](py::handle self) { return ext(self).idx; });
    pub.def("_BookTaskID", &book_task_id);
    pub.def(
        "_AssignProfile", [](py::handle self, py::handle rhs_) { return assign_ext(self, rhs_); }, py::arg("rhs_"));
    pub.def("_CleanUp", &clean_up_ext);
    pub.def_property_readonly(mangle("_XTaskConfExt", "__xbm").c_str(), [](py::handle self) { return ext(self).xbm; });
    reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_init = &init_slot;
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmt.api.xtaskconfimpl");
    // The rc task's public interface; a missing one fails the load.
    py::module_::import("quarvex").attr("IRCTask");
    bind_ext(m);
}

}  // namespace rv::xtaskconfext
