// Task-error record: the module redovurava._qrte._duv.fwssys.fwmt.api.xtaskfaultimpl.
// _XTaskErrorImpl is the read-only record of one error of an application task as the
// application gets it: unique id, message, error code (None when anonymous or absent), fatal
// and die flags. It holds only the values it was given, refers to nothing in the engine and
// takes no lock; any thread may read it.
#include <climits>

#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/logdecls.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/pyinternals.hpp"
#include "rv/tid.hpp"

namespace rv::xtaskfaultimpl {
namespace {

/// _XTaskErrorImpl's C++ part: unique id, message, error code, fatal flag, die flag (all None
/// in the neutral state of an object made with __new__).
struct XTaskErrorImpl {
    py::object uid = py::none();
    py::object em = py::none();
    py::object ec = py::none();
    py::object bFE = py::none();
    py::object bDE = py::none();
};

/// The anonymous error code: an integer equal to the smallest 64-bit integer.
bool is_anonymous(py::handle code) {
    if (!PyLong_Check(code.ptr())) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0 && v == LLONG_MIN;
}

py::object text_form(py::handle o) {
    PyObject* s = PyObject_Str(o.ptr());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

/// The lead text, "[uid]", "[code]" unless none or anonymous, a blank and the message.
py::object error_text(const XTaskErrorImpl& r) {
    py::list parts;
    parts.append(text_form(
        coretdbengine::get_text(truth(r.bFE) ? tid::eXTaskErrorImpl_ToString_01 : tid::eXTaskErrorImpl_ToString_02)));
    parts.append("[");
    parts.append(text_form(r.uid));
    parts.append("]");
    if (!r.ec.is_none() && !is_anonymous(r.ec)) {
        parts.append("[");
        parts.append(text_form(r.ec));
        parts.append("]");
    }
    parts.append(" ");
    parts.append(text_form(r.em));
    return py::str("").attr("join")(parts);
}

void bind_error_record(py::module_& m) {
    py::class_<XTaskErrorImpl> cls(m, "_XTaskErrorImpl", neutral_state<XTaskErrorImpl>());
    def_init(
        cls,
        [](XTaskErrorImpl& r, py::object uid_, py::object bFatal_, py::object errMsg_, py::object errCode_) {
            r.ec = std::move(errCode_);
            r.em = std::move(errMsg_);
            r.bFE = bFatal_;
            r.bDE = truth(bFatal_) ? logdecls::config_type()().attr(NM("isDieModeEnabled")) : bFatal_;
            r.uid = std::move(uid_);
        },
        py::arg("uid_"), py::arg("bFatal_"), py::arg("errMsg_"), py::arg("errCode_") = py::none());
    cls.def_property_readonly("_uniqueID", [](const XTaskErrorImpl& r) { return r.uid; });
    cls.def_property_readonly("_message", [](const XTaskErrorImpl& r) { return r.em; });
    cls.def_property_readonly("_errorCode", [](const XTaskErrorImpl& r) { return r.ec; });
    cls.def_property_readonly("_isFatalError", [](const XTaskErrorImpl& r) { return r.bFE; });
    cls.def_property_readonly("_isDieError", [](const XTaskErrorImpl& r) { return r.bDE; });
    cls.def("__str__", &error_text);
}

}  // namespace

RV_MODULE(m) { bind_error_record(m); }

}  // namespace rv::xtaskfaultimpl
