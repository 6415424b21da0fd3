// Test-only module: calls the callback scenario's C++ interface as the rc task agents do, so
// the tests see both its direct path (exact classes) and its look-ups by name.
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwmt/xcbscenario.hpp"
#include "rv/toolkit.hpp"

namespace x = rv::xcbscenario;

PYBIND11_MODULE(xcb_probe, m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwmt.xcbscenario");  // what it calls
    // What the scenario answers: (isValid, isGeneric, phasedXFInst, [callback of each id]).
    m.def("scenario", [](py::handle s) {
        py::list callbacks;
        for (int k = 0; k < 5; ++k) callbacks.append(x::scenario_callback(s, static_cast<x::CallbackID>(k)));
        return py::make_tuple(x::scenario_is_valid(s), x::scenario_is_generic(s), x::scenario_phased_inst(s),
                              callbacks);
    });
    // Whether `obj` is taken as an exact record / an exact scenario.
    m.def("exact", [](py::handle obj) {
        return py::make_tuple(x::exact_record(obj) != nullptr, x::exact_scenario(obj) != nullptr);
    });
    // Calls the record with the arguments given.
    m.def("call", [](py::handle rec, py::args args, py::kwargs kwargs) {
        std::vector<PyObject*> argv;
        for (py::handle a : args) argv.push_back(a.ptr());
        py::list names;
        for (auto item : kwargs) {
            names.append(item.first);
            argv.push_back(item.second.ptr());
        }
        py::tuple kwnames(names);
        PyObject* r = x::call_record(rec, argv.data(), py::len(args), py::len(names) ? kwnames.ptr() : nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    m.def("callback_id", [](int k) { return x::callback_id(static_cast<x::CallbackID>(k)); });
}
