// The exception of a child process or of the data exchange with it.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::pxsfault {

/// The classes _PxsException, _PxsPSException and _PxsTSException.
RV_EXPORT py::handle pxs_exception();
RV_EXPORT py::handle ps_exception();
RV_EXPORT py::handle ts_exception();

/// `cls(msg_=msg, code_=code[, xcp_=xcp][, maxXPS_=max_xps])`; a null handle leaves that
/// argument out.
RV_EXPORT py::object make(py::handle cls, py::handle msg, int code, py::handle xcp = py::handle(),
                          py::handle max_xps = py::handle());

/// Raises make(cls, msg, code) (never returns).
[[noreturn]] RV_EXPORT void raise_with(py::handle cls, py::handle msg, int code);

/// The serialiser's image of `obj` (pickle.dumps at the default protocol).
RV_EXPORT py::object dumps(py::handle obj);

/// The object that `data` (a bytes-like object) is the image of (pickle.loads).
RV_EXPORT py::object loads(py::handle data);

/// True for a Python error derived from Exception (interrupts and exit requests are not).
inline bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

/// The text form of `obj` that a report can always make: `obj` itself when it is a str, else
/// its str(), else its repr(), else the name of its class (a __str__ or __repr__ that raises an
/// Exception, or answers no str, is passed over; interrupts and exit requests pass through).
RV_EXPORT py::str text_form(py::handle obj);

}  // namespace rv::pxsfault
