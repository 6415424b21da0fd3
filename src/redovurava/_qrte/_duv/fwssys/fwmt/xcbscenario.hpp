// Callback scenarios: what the rc task agents use of the callback records and the callback
// scenario from C++. Valid once the xcbscenario module has been imported (a unit that calls
// these imports it in its module init).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"
#include "rv/toolkit.hpp"

namespace rv::xcbscenario {

/// Values of _EXCallbackID.
enum class CallbackID : int { kSetup = 0, kRun, kTeardown, kProcExtMsg, kProcIntMsg };

/// _XCallback: one resolved callback. Valid exactly while `id` is not None; all three None
/// after the clean-up. Written only by construction and by the clean-up.
struct RV_EXPORT XCallback : basetypes2::AbsSlotsObject {
    py::object id = py::none();    ///< the _EXCallbackID member
    py::object cbif = py::none();  ///< the _CoreCallable wrapper, owned
    py::object bg = py::none();    ///< the generic-parameter flag, as given
    int traverse(visitproc visit, void* arg);
    void clear();
};

/// _XCbScenario: the resolved callbacks of one rc task. Valid exactly while `a` (the list of
/// records, owned) is not None; `i` is the phased instance (the application's, only referred
/// to) or None. Both None when invalid and after the clean-up.
struct RV_EXPORT XCbScenario : basetypes2::AbsSlotsObject {
    py::object a = py::none();
    py::object i = py::none();
    int traverse(visitproc visit, void* arg);
    void clear();
};

/// The _EXCallbackID member of `id`.
RV_EXPORT py::handle callback_id(CallbackID id);

/// The classes _XCallback and _XCbScenario. A scenario is constructed through its class, with
/// the keywords of its constructor, as Python code constructs it.
RV_EXPORT py::handle record_class();
RV_EXPORT py::handle scenario_class();

/// The C++ part of `obj` when its type is exactly _XCallback / _XCbScenario and keeps all the
/// members that this unit answers in C++ (none patched on the class), else null (a Python
/// subclass or any other object: ask it by name).
RV_EXPORT XCallback* exact_record(py::handle obj);
RV_EXPORT XCbScenario* exact_scenario(py::handle obj);

/// The scenario's `isValid`, `isGeneric`, `phasedXFInst` and callback query of `id`
/// (`runCallback`, ...): read directly for an exact _XCbScenario, by name for any other
/// object. A callback query answers the record itself (or None).
RV_EXPORT bool scenario_is_valid(py::handle scenario);
RV_EXPORT bool scenario_is_generic(py::handle scenario);
RV_EXPORT py::object scenario_phased_inst(py::handle scenario);
RV_EXPORT py::object scenario_callback(py::handle scenario, CallbackID id);

/// Calls the record `record` with the arguments as they came (vectorcall conventions) and
/// answers a new reference, or null with the host's error set. An exact valid record calls
/// its wrapper directly; an invalid one answers None; any other object is called as it is.
RV_EXPORT PyObject* call_record(py::handle record, PyObject* const* args, size_t nargsf, PyObject* kwnames);

}  // namespace rv::xcbscenario
