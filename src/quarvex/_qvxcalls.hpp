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

/// Answers a call of one API id with its arguments as they were given (vectorcall form): the
/// result (a new reference), or null with an exception set. `api_id_member` is the id's
/// _EApiRequestID member (for reports). It must answer, report and refuse as the executor would
/// for the request that the call would otherwise build.
using DirectArgsCall = PyObject* (*)(PyObject* api_id_member, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames);

/// Lets every call of `api_id` skip the request and the executor's dispatch while the executor in
/// use is `executor` (the gateway's own): `call` gets the call's arguments. Set at the gateway's
/// load; with the GIL held.
RV_EXPORT void set_direct_args_call(int api_id, py::handle executor, DirectArgsCall call);

}  // namespace rv::qvxcalls
