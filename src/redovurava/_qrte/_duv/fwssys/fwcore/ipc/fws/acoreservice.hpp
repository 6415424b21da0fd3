// Framework service base: _AbsFwService's C++ part, for the services that derive from it in C++.
#pragma once

#include <stdexcept>
#include <string>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/runnablecore.hpp"
#include "rv/ec.hpp"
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

/// The construction a framework service's `__init__` hands to the service base: the base's
/// `__init__` for the runnable type `rbl_type` with the cycle card `card` (cleaned up after it)
/// and the run-log alert `run_alert`. Answers whether the service came out valid (it has a
/// runnable type); an invalid one is cleaned up.
RV_EXPORT bool init_service(py::handle self, py::handle rbl_type, py::handle card, py::handle run_alert);

/// A service class of one published instance: the class and the names of its class attributes
/// that hold that instance and the instance's task profile (None while none is published).
struct SingletonSlots {
    py::handle cls, instance, profile;
};
/// `_GetInstance(bCreate_)` of such a class: the published instance; else, with `create`, a new
/// instance with a task profile of the default core rights, both published (None for an invalid
/// instance, and, with `invalid_profile` reported, for an invalid profile; both cleaned up).
RV_EXPORT py::object singleton_instance(const SingletonSlots& slots, bool create, ec::Code invalid_profile);
/// Whether `self` is the published instance.
RV_EXPORT bool is_published(const SingletonSlots& slots, py::handle self);
/// Unpublishes the instance and its task profile, the profile cleaned up.
RV_EXPORT void unpublish(const SingletonSlots& slots);

/// hpDrsAA of a relay (_HCDRS, a service's shutdown relay) that answers it with the class's own:
/// 1 or 0; -1 for any other object (ask it by name).
RV_EXPORT int relay_engaged(py::handle relay);

}  // namespace rv::acoreservice
