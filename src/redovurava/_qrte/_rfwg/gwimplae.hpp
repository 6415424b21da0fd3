// Public task classes: what other units ask of the module gwimplae in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::gwimplae {

/// Whether `cls` is the gateway's _XTaskConfig answering the run phase's default query (the
/// frequency when `freq`, else the maximum processing time) with its own static member; false
/// for any other class and before gwimplae is imported (call the query by name). GIL held.
RV_EXPORT bool own_run_phase_default(py::handle cls, bool freq);

}  // namespace rv::gwimplae
