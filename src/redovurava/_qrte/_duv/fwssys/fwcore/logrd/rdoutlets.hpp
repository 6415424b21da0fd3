// Log sinks: the end points of the log reader (console, log file, one TCP viewer), each a
// bounded buffer of copied log lines written out on its owner's flush.
#pragma once

#include "rv/toolkit.hpp"

namespace rv::rdoutlets {

/// The classes _ConsoleSink, _FileSink and _TCPSink (valid once rdoutlets is imported).
RV_EXPORT py::handle console_sink_type();
RV_EXPORT py::handle file_sink_type();
RV_EXPORT py::handle tcp_sink_type();

/// AddLR, Flush, isActiveSink and _CleanUp of sink `s`: in C++ for the module's own classes
/// (exactly), by name for any other object. `backlog` null means no argument (the buffer).
/// The caller serialises the calls on one sink (its owner's lock). GIL held.
RV_EXPORT void add_lr(py::handle s, py::handle line);
RV_EXPORT py::object flush(py::handle s, py::handle backlog = py::handle());
RV_EXPORT bool is_active(py::handle s);
RV_EXPORT void clean_up(py::handle s);
/// _SetSocket of a TCP sink (exact: C++, else by name).
RV_EXPORT void set_socket(py::handle s, py::handle stream);

/// The process's tally of what was lost after it had been accepted, for the shutdown summary:
/// messages given up after their send had been accepted, log records that a sink dropped.
/// Thread-safe, no GIL needed.
enum Loss { kMsgGivenUp = 0, kLogDropped = 1 };
RV_EXPORT void tally_loss(Loss kind, long long n);
RV_EXPORT long long loss_count(Loss kind);
RV_EXPORT void reset_losses();

}  // namespace rv::rdoutlets
