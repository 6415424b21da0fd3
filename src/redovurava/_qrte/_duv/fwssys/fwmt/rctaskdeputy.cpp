// Callback-driven tasks: the module redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy.
//
// Only the task classes exist so far, so that the gateway can bind them: _RCTAgent (a public
// task, _XTask) and its main-task variant _RCMTAgent (_XMainTask). Creating one is refused
// with NotImplementedError until the callback-driven tasks are built.
#include "rv/toolkit.hpp"

namespace rv::rctaskdeputy {
namespace {

void bind_agent(py::module_& m, const char* name, py::handle base) {
    ClassBuilder(m, name, py::make_tuple(base))
        .def_init([](py::handle, py::args a, py::kwargs k) {
            PyErr_SetString(PyExc_NotImplementedError, "callback-driven tasks are not built yet");
            throw py::error_already_set();
            (void)a, (void)k;
        })
        .finish();
}

}  // namespace

RV_MODULE(m) {
    py::object ae = py::module_::import("redovurava._qrte._rfwg.gwimplae");
    bind_agent(m, "_RCTAgent", ae.attr("_XTask"));
    bind_agent(m, "_RCMTAgent", ae.attr("_XMainTask"));
}

}  // namespace rv::rctaskdeputy
