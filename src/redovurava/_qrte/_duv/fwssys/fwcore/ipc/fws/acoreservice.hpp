// Framework service base: _AbsFwService's C++ part, for the services that derive from it in C++.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "rv/pyinternals.hpp"

namespace rv::acoreservice {

/// _AbsFwService: the service id and the state relay (None until set, again after clean-up).
struct RV_EXPORT AbsFwService : runnablecore::AbsRunnable {
    py::object sid = py::none();
    py::object ssm = py::none();
};

/// The class _AbsFwService (valid once acoreservice is imported).
RV_EXPORT py::handle service_type();

/// The type set-up of a service class T deriving from AbsFwService in C++ (bound like the
/// base, with py::metaclass(basetypes2::object_meta())): finaliser and neutral state.
template <class T>
void service_type_setup(PyHeapTypeObject* heap_type) {
    basetypes2::finalizing_type_setup(heap_type);
    pyinternals::neutral_state_setup<T, T>(heap_type);
}

/// _AbsFwService._GetFwsInstance: the running instance of service `fwSID_` from the service
/// table, None when it is not set (or the id is refused). GIL held; valid once acoreservice
/// is imported.
RV_EXPORT py::object get_fws_instance(py::handle fwSID_);

/// hpDrsAA of an exact relay (_HCDRS, a service's shutdown relay): 1 or 0; -1 for any other
/// object (ask it by name).
RV_EXPORT int relay_engaged(py::handle relay);

}  // namespace rv::acoreservice
