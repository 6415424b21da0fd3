// Error log entries: _ErrJournal, the entry of an error, and _FatalLog, the entry of a fatal
// error, which names the log exception that encloses it. (Today's scope: what the log
// exceptions need of them; their processing by the error handling comes with it.)
#pragma once

#include "rv/toolkit.hpp"

namespace rv::errjournal {

/// The _FatalLog class (valid once errjournal is imported).
RV_EXPORT py::handle fatal_log_type();

}  // namespace rv::errjournal
