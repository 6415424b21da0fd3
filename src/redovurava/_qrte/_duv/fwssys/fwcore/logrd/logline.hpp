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
/// A new _LogLine of the three values as given, without conversion (the constructor's work).
RV_EXPORT py::object new_line(py::handle rec, py::handle color, py::handle lr_type);

/// Whether `o` is exactly a _LogLine (not a subclass).
RV_EXPORT bool is_exact_line(py::handle o);
/// _recToStr, _recColor and _recType of `line`: read from the fields of an exact _LogLine,
/// asked by name of any other object.
RV_EXPORT py::object line_text(py::handle line);
RV_EXPORT py::object line_color(py::handle line);
RV_EXPORT py::object line_rtype(py::handle line);
/// _CleanUp of `line` (in C++ for an exact _LogLine, else by name).
RV_EXPORT void clean_up_line(py::handle line);

/// isError / isFatal of a record type, isColor of a colour code: from the value of our own
/// members, asked by name of any other object (None answers false).
RV_EXPORT bool is_error_type(py::handle lr_type);
RV_EXPORT bool is_fatal_type(py::handle lr_type);
RV_EXPORT bool is_color(py::handle color);
/// Whether `o` is a member of _EColorCode.
RV_EXPORT bool is_color_code(py::handle o);

}  // namespace rv::logline
