// Test-only module: marks a message's hand-over as a send does and asks the dispatcher's question
// (whether it may take the message itself as its local copy), so the tests see the mark's life.
#include <optional>

#include "redovurava/_qrte/_duv/fwssys/fwmsg/apiimpl/xmsgcoreimpl.hpp"
#include "rv/toolkit.hpp"

namespace x = rv::xmsgcoreimpl;

namespace {

bool any_dict(PyObject*) { return true; }

/// Whether the message is taken as its local copy now; a taken one is given back to its mark.
bool taken(py::handle msg, x::HandOverMark* mark) {
    py::object moved = x::move_to_local(msg, &any_dict);
    if (!moved) return false;
    moved = py::object();
    if (mark && !mark->take_back()) throw std::runtime_error("the moved message was not given back");
    return true;
}

}  // namespace

PYBIND11_MODULE(msg_probe, m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgcoreimpl");  // what it calls
    // Two marks of `msg` made in turn, ended in the order `order` ("inner first" or "outer first"):
    // whether the message is taken (without a mark, under the first, under both, under the one left,
    // after both), each taking given back.
    m.def("marks", [](py::handle msg, const std::string& order) {
        py::list out;
        out.append(taken(msg, nullptr));
        std::optional<x::HandOverMark> outer, inner;
        outer.emplace(msg);
        out.append(taken(msg, &*outer));
        inner.emplace(msg);
        out.append(taken(msg, &*inner));
        const bool inner_first = order == "inner first";
        (inner_first ? inner : outer).reset();
        out.append(taken(msg, inner_first ? &*outer : &*inner));
        (inner_first ? outer : inner).reset();
        out.append(taken(msg, nullptr));
        return out;
    });
    // Whether `msg`, marked, is taken while `hold` holds a reference to it too.
    m.def("taken_while_held", [](py::handle msg, py::handle hold) {
        x::HandOverMark mark(msg);
        py::object extra = py::reinterpret_borrow<py::object>(hold);
        return taken(msg, &mark);
    });
}
