// Dispatch filter: _DispatchFilter, the description of the messages a receiver wants, with
// its answers cached at construction for the registry's per-message matching.
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/types/basetypes2.hpp"

namespace rv::dispsieve {

/// _DispatchFilter's C++ part. The seven fields hold the constructor's arguments as passed
/// (all None for an invalid filter); the flags below are worked out once when they are
/// stored and never change until clean-up, so the registry reads them without Python.
struct RV_EXPORT DispatchFilter : basetypes2::AbsSlotsObject {
    py::object c = py::none(), l = py::none(), s = py::none(), r = py::none();
    py::object ch = py::none(), t = py::none(), bD = py::none();

    bool valid = false;
    bool dflt = false;  ///< truth of the default-filter flag
    bool dc_type = false, dc_channel = false, internal = false, external = false, custom = false;
    bool dc_cluster = false, dc_label = false, dc_sender = false, dc_receiver = false;
    bool bcast = false, gbcast = false, fwbcast = false, xbcast = false;
    bool made = false;  ///< constructed once (a further construction changes the fields in place)
};

/// The class _DispatchFilter (valid once dispsieve is imported).
RV_EXPORT py::handle filter_type();
/// The C++ part of `obj` when it is a _DispatchFilter (subclasses included), else null.
RV_EXPORT DispatchFilter* filter_part(py::handle obj);
/// `isValid` of a filter that keeps its class's own, read in C++ (1 or 0); -1 for any other
/// object (ask it by name).
RV_EXPORT int own_valid(py::handle filter);
/// hash(filter) of a valid filter that keeps its class's own __hash__, worked out in C++ (the same
/// value) into `h`; false for any other object (ask the host).
RV_EXPORT bool own_hash(py::handle filter, Py_hash_t& h);
/// `clusterID` and `labelID` of a filter that keeps its class's own, read in C++; false for any
/// other object (ask it by name).
RV_EXPORT bool own_cluster_and_label(py::handle filter, py::object& cluster, py::object& label);
/// What `_DispatchFilter._CreateDefaultDispatchFilter(receiverID_=receiver)` answers: run in C++
/// while the class keeps its own, asked by name otherwise.
RV_EXPORT py::object make_default_filter(py::handle receiver);
/// How often a filter that was constructed once has been constructed again (its fields changed
/// in place): a registry that indexes its filters' fields rebuilds the index when this moved.
RV_EXPORT unsigned long long refills();

}  // namespace rv::dispsieve
