// Log-reader agent: the module redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logrdenvoy.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "rv/pyinternals.hpp"

namespace rv::logrdenvoy {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy";

/// _LogRDEnvoy: the agent singleton (no state of its own yet).
struct LogRDEnvoy {};

Kept g_type;
const std::string kSgltn = mangle("_LogRDEnvoy", "__sgltn");

/// The singleton, created on first use; it lives in the class (`__sgltn`).
py::object instance() {
    py::handle type = loaded(g_type, kModule);
    py::object s = getattr_or_none(type, py::str(kSgltn));
    if (s.is_none()) {
        s = type();
        type.attr(kSgltn.c_str()) = s;
    }
    return s;
}

/// The console sink: the line's text (a record's text for a _LogLine or a record provider),
/// highlighted in its colour while stdout is a terminal. One write per line, so lines of
/// several threads do not mix.
void console_put(py::handle lrec, py::handle color) {
    static const Kept kRecToStr = Kept::interned("_recToStr");
    static const Kept kRecStr = Kept::interned("_recStr");
    py::object text;
    if (PyUnicode_Check(lrec.ptr()))
        text = py::reinterpret_borrow<py::object>(lrec);
    else if (py::isinstance(lrec, logline::line_type()))
        text = lrec.attr(kRecToStr.get());
    else if (py::isinstance(lrec, logline::provider_type()))
        text = lrec.attr(kRecStr.get());
    else
        text = py::str(lrec);
    py::str line(text.is_none() ? py::str("") : py::str(text));
    py::object out = host_module("sys").attr("stdout");
    if (out.is_none()) return;
    if (!color.is_none() && int_value(color) > logline::kEnd && truth(out.attr("isatty")()))
        line = py::str("{}{}{}").format(color.attr("code"), line, logline::color(logline::kEnd).attr("code"));
    out.attr("write")(line + py::str("\n"));
}

void bind_envoy(py::module_& m) {
    py::class_<LogRDEnvoy> cls(m, "_LogRDEnvoy", neutral_state<LogRDEnvoy>());
    def_init(cls, [](py::handle) {});
    cls.attr(kSgltn.c_str()) = py::none();
    cls.def_static("_GetInstance", &instance);
    cls.def(
        "_PutLR", [](py::handle, py::handle lrec_, py::handle color_, py::handle) { console_put(lrec_, color_); },
        py::arg("lrec_"), py::arg("color_") = logline::color(logline::kNone),
        py::arg("logType_") = logline::lr_type(logline::kLrFree));
    g_type.set(py::reinterpret_borrow<py::object>(cls));
}

}  // namespace

void put_lr(py::handle lrec, py::handle color, py::handle lr_type) {
    static const Kept kPutLR = Kept::interned("_PutLR");
    instance().attr(kPutLR.get())(lrec, py::arg("color_") = color, py::arg("logType_") = lr_type);
}

RV_MODULE(m) {
    // The record enumerations give the defaults of _PutLR at load.
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logline");
    bind_envoy(m);
}

}  // namespace rv::logrdenvoy
