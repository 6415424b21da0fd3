// Start options: what other units ask of _SvcOptionsImpl from C++.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::svcoptionsimpl {

/// Whether a start's options (None or a list) are ones the framework takes: every element up to
/// the first comment element a non-empty text, every option known, every value accepted. A
/// refusal is one user error that names the element, the unknown options or the parser's reason
/// (no usage), reported here; the shared parser stays error-free. Builds the option tables and
/// the parser when no start has yet. Valid once svcoptionsimpl is imported. GIL held.
RV_EXPORT bool check_start_options(py::handle opts);

}  // namespace rv::svcoptionsimpl
