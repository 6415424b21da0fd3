// Framework service base: _AbsFwService's C++ part, for the services that derive from it in C++.
#pragma once

#include <stdexcept>
#include <string>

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
/// base, with py::metaclass(basetypes2::object_meta())): finaliser and neutral state. The
/// engine reaches a service's object as its AbsFwService part, so that part must start the
/// object (a class on further C++ bases lists AbsFwService first); a layout where it does not
/// is refused when the class is made.
template <class T>
void service_type_setup(PyHeapTypeObject* heap_type) {
    {
        T probe;
        if (static_cast<void*>(static_cast<AbsFwService*>(&probe)) != static_cast<void*>(&probe))
            throw std::logic_error(std::string(heap_type->ht_type.tp_name) + "'s service part must start the object");
    }
    basetypes2::finalizing_type_setup(heap_type);
    pyinternals::neutral_state_setup<T, T>(heap_type);
}

/// _AbsFwService._GetFwsInstance: the running instance of service `fwSID_` from the service
/// table, None when it is not set (or the id is refused). GIL held; valid once acoreservice
/// is imported.
RV_EXPORT py::object get_fws_instance(py::handle fwSID_);

/// hpDrsAA of a relay (_HCDRS, a service's shutdown relay) that answers it with the class's own:
/// 1 or 0; -1 for any other object (ask it by name).
RV_EXPORT int relay_engaged(py::handle relay);

}  // namespace rv::acoreservice
