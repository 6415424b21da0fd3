// Log-reader agent: the module redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logrdenvoy.hpp"

#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "rv/pyinternals.hpp"

namespace rv::logrdenvoy {
namespace {

constexpr const char* kModule = "redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy";

/// _LogRDEnvoy: the agent singleton. While collecting (from _AActivate to _ADeactivate) the
/// records go into the backlog instead of the console; the GIL guards both fields.
struct LogRDEnvoy {
    bool collecting = false;
    py::list backlog;  ///< (record, colour, record type) triples
};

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
    cls.def("_AActivate", [](LogRDEnvoy& e) { e.collecting = true; });
    // Ends the collecting: the backlog goes to the log-reader service when one is given, else
    // to the console sink when it is enabled (in colour only when highlighting is on).
    cls.def(
        "_ADeactivate",
        [](LogRDEnvoy& e, py::handle bCSEnabled_, py::handle bHLEnabled_, py::handle lrds_) {
            e.collecting = false;
            py::list items = e.backlog;
            e.backlog = py::list();
            const bool cs = truth(bCSEnabled_), hl = truth(bHLEnabled_);
            static const Kept kPutLR = Kept::interned("_PutLR");
            for (py::handle item : items) {
                py::tuple t = py::reinterpret_borrow<py::tuple>(item);
                if (!lrds_.is_none())
                    lrds_.attr(kPutLR.get())(t[0], py::arg("color_") = t[1], py::arg("logType_") = t[2]);
                else if (cs)
                    console_put(t[0], hl ? py::handle(t[1]) : logline::color(logline::kNone));
            }
        },
        py::arg("bCSEnabled_"), py::arg("bHLEnabled_"), py::arg("lrds_"));
    cls.def(
        "_PutLR",
        [](LogRDEnvoy& e, py::handle lrec_, py::handle color_, py::handle logType_) {
            if (e.collecting)
                e.backlog.append(py::make_tuple(lrec_, color_, logType_));
            else
                console_put(lrec_, color_);
        },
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
