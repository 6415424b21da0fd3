// Execution card: what the run loops read of it directly.
#pragma once

#include <vector>

#include "rv/toolkit.hpp"

namespace rv::taskxsheet {

/// `isValid` of a card of the class itself that keeps the member: 1 or 0; -1 for anything else (ask it by name).
RV_EXPORT int exact_valid(py::handle card);

/// The run-phase frequency (ms) of a card of the class itself that keeps the member, what its runPhaseFreqMS answers; a
/// null object for anything else (a subclass may answer it otherwise: ask it by name).
RV_EXPORT py::object exact_run_phase_freq(py::handle card);

/// `_revisedPerLcMonCycleTotalProcTimespanMS` of a card of the class itself that keeps the member: 1 with it in `ms`, 0
/// for an invalid card (none), -1 for anything else (ask it by name).
RV_EXPORT int exact_mon_cycle_span_ms(py::handle card, long long& ms);
/// Appends the addresses that exact_mon_cycle_span_ms reads of such a card (its part and the two
/// span objects) to `out`, for a walk that prefetches them; nothing for any other object.
RV_EXPORT void mon_cycle_span_addresses(py::handle card, std::vector<const void*>& out);

/// What `_Clone()` answers for a card of the class itself that keeps the member (its copy, or none for an invalid
/// card); a null object for anything else (ask it by name).
RV_EXPORT py::object exact_clone(py::handle card);
/// Whether a copy of `card` runs no Python code (exact_clone copies it).
RV_EXPORT bool clones_in_cpp(py::handle card);

/// `_UpdateUniqueName(name)` and `_SetStartArgs(*args, **kwargs)` of a card of the class itself that keeps the member
/// (a tuple and a dict of names), run in C++: false, with nothing done, for anything else (call it by name).
RV_EXPORT bool exact_update_unique_name(py::handle card, py::handle name);
RV_EXPORT bool exact_set_start_args(py::handle card, py::handle args, py::handle kwargs);

/// A new card as `_TaskXSheet(xtPrfExt_=xtPrfExt)` makes it (the same checks and reports): made
/// and initialised in C++ while the class keeps its own `__init__`, by the class's call
/// otherwise. GIL held.
RV_EXPORT py::object make_for_config(py::handle xtPrfExt);

/// What `args` and `kwargs` answer for a card of the class itself that keeps the member, read in C++ into `args` and
/// `kwargs`: false, with nothing read, for anything else (ask it by name).
RV_EXPORT bool read_start_args(py::handle card, py::object& args, py::object& kwargs);

}  // namespace rv::taskxsheet
