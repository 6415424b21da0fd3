// The public calls: what the gateway hands them in C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::qvxcalls {

/// Answers a call of one API id without arguments: the result (a new reference), or null with
/// an exception set. It must answer, report and refuse as the executor would for the request.
using DirectCall = PyObject* (*)(int api_id, PyObject* request);

/// Lets the calls of `api_id` without arguments skip the executor's dispatch while the executor
/// in use is `executor` (the gateway's own): `call` gets the call's request. Set at the
/// gateway's load; with the GIL held.
RV_EXPORT void set_direct_call(int api_id, py::handle executor, DirectCall call);

}  // namespace rv::qvxcalls
