// Log records: the line that carries one log output (its text, or a provider of it) to
// the log reader, its record type and its console colour.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::logline {

/// Values of _ELRType (the log-type groups of the logging definitions).
enum LRType { kLrFree = 0, kLrTrc = 10, kLrDbg = 20, kLrInf = 30, kLrKpi = 40, kLrWng = 50, kLrErr = 60, kLrFtl = 70 };
/// Values of _EColorCode.
enum Color { kNone = -1, kEnd = 0, kGreen = 1, kBlue = 2, kRed = 3, kYellow = 4 };

/// The C++ part of _IRDLogRP (no state): the C++ base of record providers (log entries).
struct RV_EXPORT RecordProvider {
    virtual ~RecordProvider() = default;
};

/// The members of _ELRType and _EColorCode (valid once logline is imported).
RV_EXPORT py::handle lr_type(int value);
RV_EXPORT py::handle color(int value);

/// The classes _IRDLogRP and _LogLine.
RV_EXPORT py::handle provider_type();
RV_EXPORT py::handle line_type();

/// A new _LogLine for provider `rec` (built through its Python type). Call with the GIL.
RV_EXPORT py::object make_line(py::handle rec, int color, int lr_type);

}  // namespace rv::logline
