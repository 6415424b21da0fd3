// Error log entries: _ErrJournal, the entry of an error (code, impact, task instance, clone
// flag and, for an entry that several tasks evaluate, the impact mutex), and _FatalLog, the
// entry of a fatal error (call stack, wrapped system exception, enclosing log exception and
// clean-up permission).
#pragma once

#include "rv/toolkit.hpp"

namespace rv::errjournal {

/// The classes _ErrJournal and _FatalLog (valid once errjournal is imported).
RV_EXPORT py::handle err_journal_type();
RV_EXPORT py::handle fatal_log_type();
/// The class _ErrJournal, or a null handle while errjournal is not loaded (then no error entry
/// exists yet): for callers that must not load it.
RV_EXPORT py::handle err_journal_type_if_loaded();

/// While it lives, a fatal entry made on the calling thread takes its call stack from the one
/// read when it was made (`wanted`: otherwise it reads none, and entries read their own): a
/// caller that makes the entry under an engine lock reads the stack before it takes the lock,
/// since the host's stack formatting runs Python code. The text is the same, for no Python frame
/// starts between the two points. Scopes nest; GIL held.
class RV_EXPORT CallStackAhead {
public:
    explicit CallStackAhead(bool wanted);
    ~CallStackAhead();
    CallStackAhead(const CallStackAhead&) = delete;
    CallStackAhead& operator=(const CallStackAhead&) = delete;

private:
    PyObject* saved_;
};

}  // namespace rv::errjournal
