// Public error wrappers: the module redovurava._qrte._rfwg.gwimplac. _XTskXcp is the public
// task exception of an application task (an ITaskException of the public interface package)
// over the engine's task exception _XTaskXcpImpl; the framework recognises it by its class
// name (the text of eLogMsg_QvxException_TID_010). _XTaskError is the public task error (an
// ITaskError) over the engine's record _XTaskErrorImpl: a copy of the error at the time it was
// read, answering from the record.
//
// _PTException and _PTWrappedException present a child process's exception (_PxsException)
// to the application as an IPTException / IPTWrappedException: every read goes to the
// process exception at the time of the call. The gateway's factory picks the wrapped form
// when the causing exception travelled as its text only. Their properties are the
// interface's own property objects with these classes' getters.
#include "rv/docs.hpp"
#include "rv/sync.hpp"
#include "rv/toolkit.hpp"

namespace rv::gwimplac {
namespace {

/// _XTskXcp: an ITaskException holding the engine's task-exception facade (_XTaskXcpBase) in
/// `__bxcp`, made from the constructor's argument (an engine task-exception record, or any other
/// object, whose text becomes the message of a new record). Every query reads the facade at the
/// call; CleanUp releases nothing, so the object answers the same before and after it.
void bind_task_exception(py::module_& m) {
    static const Kept kBxcp = Kept::interned("_XTskXcp__bxcp");
    py::module_ qx = py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    py::object facade = qx.attr("_XTaskXcpBase");
    py::object itx = py::module_::import("quarvex._qvxapi").attr("ITaskException");
    ClassBuilder b(m, "_XTskXcp", itx);
    b.attr("__doc__", py::str("The public task exception of an application task: its unique id, message, error code, "
                              "call stack and traceback, and whether it is a die exception."));
    b.def_init(
        [itx, facade](py::handle self, py::handle xcp_) {
            itx.attr("__init__")(self);
            py::setattr(self, kBxcp.get(), facade(xcp_));
        },
        py::arg("xcp_"));
    auto bx = [](py::handle self) { return getattr_or_none(self, kBxcp.get()); };
    auto pub = public_members(b);
    pub.def("__str__", [bx](py::handle self) -> py::object {
        py::object f = bx(self);
        return f.is_none() ? py::str("") : py::str(f);
    });
    pub.def(
        "isDieException",
        [bx](py::handle self) -> py::object {
            py::object f = bx(self);
            return f.is_none() ? py::bool_(false) : py::object(f.attr("_isDieXcp"));
        },
        "Whether this is a die exception: the error behind it ends the task.");
    for (const char* name : {"uniqueID", "message", "errorCode", "callstack", "traceback"}) {
        std::string n = name;
        b.attr(name, itx.attr(name).attr("getter")(pub.function(
                         [bx, n](py::handle self) -> py::object {
                             py::object f = bx(self);
                             return f.is_none() ? py::none() : py::object(f.attr(n.c_str()));
                         },
                         py::name(name))));
    }
    b.def(
        "CleanUp", [](py::handle) {}, "Does nothing: the exception keeps what it answers.");
    docs::take_over(b.finish());
}

void bind_task_error(py::module_& m) {
    static const Kept kTe = Kept::interned("_XTaskError__te");
    ClassBuilder b(m, "_XTaskError", py::module_::import("quarvex._qvxapi").attr("ITaskError"));
    b.slots({"__te"});
    b.def_init([](py::handle self, py::handle te_) { py::setattr(self, kTe.get(), te_); }, py::arg("te_"));
    auto from_record = [](const char* property, const char* field) {
        std::string f = field;
        return std::make_pair(property, [f](py::handle self) -> py::object {
            py::object te = getattr_or_none(self, kTe.get());
            if (te.is_none()) return py::none();
            return te.attr(f.c_str());
        });
    };
    auto pub = public_members(b);
    for (auto [name, get] : {from_record("isFatalError", "_isFatalError"), from_record("uniqueID", "_uniqueID"),
                             from_record("message", "_message"), from_record("errorCode", "_errorCode")})
        pub.def_property_readonly(name, get);
    pub.def("__str__", [](py::handle self) -> py::object { return py::str(getattr_or_none(self, kTe.get())); });
    py::object cls = b.finish();
    cls.attr("__doc__") =
        py::str("The public task error of an application task: a copy of the error when it was read.");
    docs::take_over(cls);
}

Kept g_pt_cls, g_wrapped_cls;

py::object pt_field(py::handle self, const Kept& key, const char* name) {
    py::object x = getattr_or_none(self, key.get());
    if (x.is_none()) return py::none();
    return x.attr(name);
}

void bind_process_exceptions(py::module_& m) {
    static const Kept kX = Kept::interned("_PTException__xcp");
    static const Kept kWX = Kept::interned("_PTWrappedException__xcp");
    py::module_ qvx = py::module_::import("quarvex._qvxapi");
    py::object ipt = qvx.attr("IPTException"), iwr = qvx.attr("IPTWrappedException");
    py::object override_ = qvx.attr("override");

    using Pub = PublicMembers<ClassBuilder&>;
    auto getter = [](py::handle prop, const Kept& key, const char* name) {
        std::string n = name;
        return prop.attr("getter")(
            Pub::function([&key, n](py::handle self) { return pt_field(self, key, n.c_str()); }, py::name(name)));
    };
    auto pt_init = [ipt](py::handle self, py::handle xcp_) {
        py::setattr(self, kX.get(), xcp_);
        // The initialiser next in the class order, without arguments.
        py::handle cls = g_pt_cls.get();
        host("builtins", "super")(cls, self).attr("__init__")();
    };

    ClassBuilder b(m, "_PTException", ipt);
    b.attr("__doc__", py::str("The exception of a child process as the application reads it."));
    for (const char* n : {"message", "code", "reason"}) b.attr(n, getter(ipt.attr(n), kX, n));
    b.attr("isWrappedException", ipt.attr("isWrappedException")
                                     .attr("getter")(Pub::function(
                                         [](py::handle self) {
                                             int r = PyObject_IsInstance(self.ptr(), g_wrapped_cls.get().ptr());
                                             if (r < 0) throw py::error_already_set();
                                             return r != 0;
                                         },
                                         py::name("isWrappedException"))));
    b.def_init(pt_init, py::arg("xcp_"));
    public_members(b).def("__str__", [](py::handle self) { return py::str(getattr_or_none(self, kX.get())); });
    g_pt_cls.set(b.finish());
    docs::take_over(g_pt_cls.get());

    py::object pt = py::reinterpret_borrow<py::object>(g_pt_cls.get());
    ClassBuilder w(m, "_PTWrappedException", py::make_tuple(pt, iwr));
    w.attr("__doc__", py::str("The exception of a child process whose causing exception came as its text."));
    for (const char* n : {"message", "code", "reason"}) w.attr(n, getter(pt.attr(n), kWX, n));
    w.attr("reasonType", getter(iwr.attr("reasonType"), kWX, "reasonType"));
    w.def_init(
        [pt_init, iwr](py::handle self, py::handle xcp_) {
            py::setattr(self, kWX.get(), xcp_);
            pt_init(self, xcp_);
            iwr.attr("__init__")(self);
        },
        py::arg("xcp_"));
    public_members(w).def("__str__", [](py::handle self) { return py::str(getattr_or_none(self, kWX.get())); });
    py::object wcls = w.finish();
    docs::take_over(wcls);
    g_wrapped_cls.set(wcls);
    wcls.attr("IsReasonType") = override_(Pub::function(
        [](py::handle self, py::handle cls_) {
            if (!truth(host("inspect", "isclass")(cls_))) return false;  // inspect imported at the first ask
            return compare(self.attr("reasonType"), cls_, Py_EQ);
        },
        py::name("IsReasonType"), py::is_method(wcls), py::arg("cls_")));
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception");
    py::module_::import("quarvex._qvxapi");
    bind_task_exception(m);
    bind_task_error(m);
    bind_process_exceptions(m);
}

}  // namespace rv::gwimplac
