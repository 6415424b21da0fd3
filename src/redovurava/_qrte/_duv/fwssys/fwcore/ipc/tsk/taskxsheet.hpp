// Execution card: what the run loops read of it directly.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::taskxsheet {

/// The run-phase frequency (ms) of an exact _TaskXSheet, what its runPhaseFreqMS answers; a
/// null object for anything else (a subclass may answer it otherwise: ask it by name).
RV_EXPORT py::object exact_run_phase_freq(py::handle card);

/// What `_Clone()` answers for an exact _TaskXSheet (its copy, or none for an invalid card); a
/// null object for anything else (ask it by name).
RV_EXPORT py::object exact_clone(py::handle card);

}  // namespace rv::taskxsheet
