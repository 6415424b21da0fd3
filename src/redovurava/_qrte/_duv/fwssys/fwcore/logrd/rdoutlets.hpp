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
/// (exactly) that keep the member, by name for any other object or a replaced member. `backlog` null means no argument
/// (the buffer). The caller serialises the calls on one sink (its owner's lock). GIL held.
RV_EXPORT void add_lr(py::handle s, py::handle line);
RV_EXPORT py::object flush(py::handle s, py::handle backlog = py::handle());
RV_EXPORT bool is_active(py::handle s);
RV_EXPORT void clean_up(py::handle s);
/// _SetSocket of a TCP sink (exact and keeping it: C++, else by name).
RV_EXPORT void set_socket(py::handle s, py::handle stream);

/// Whether an exact sink's buffer is full (its next record would push out the oldest).
RV_EXPORT bool is_full(py::handle s);
/// The report that an exact sink has for the other sinks' output (its writing failed), taken
/// once; None without one.
RV_EXPORT py::object take_notice(py::handle s);
/// A TCP sink's end of the run: its viewer gets what is left, for at most `drain_seconds`, then
/// its connection is closed (it sees the end of the stream). The records that no viewer took,
/// and every record added later, are counted as dropped. Nothing for another sink.
RV_EXPORT void close_viewer(py::handle s, double drain_seconds);

/// What the TCP sink's viewer watch waits on, read under the sink's owner's lock: whether `s` is
/// an exact TCP sink that is valid and not ended (`open`), the descriptor of its viewer's
/// connection (-1 without a viewer, or for a stream that is not an exact one), and whether it
/// holds bytes or records that its viewer has not taken yet (`unsent`).
struct ViewerState {
    bool open = false;
    int viewer_fd = -1;
    bool unsent = false;
};
RV_EXPORT ViewerState viewer_state(py::handle s);
/// The viewer of TCP sink `s` is gone (it closed its end): its connection is closed and the
/// records it did not get whole go back to the buffer for the next viewer. Nothing for another
/// sink.
RV_EXPORT void viewer_left(py::handle s);

/// A file sink's end of the run: the file its records go to is closed (a record written later
/// opens it for its write and closes it again), through the queue below, after what is queued
/// before it. Nothing for another sink. What is buffered is not written here: flush first.
RV_EXPORT void close_file(py::handle s);

/// Writes to the host's streams (the standard output and error, which applications and tests
/// replace with objects of their own: each write is application code) never run while the calling
/// thread holds a log lock (the log-reader agent's and service's, the log manager's API lock): a
/// write is queued where it is decided, and the queue is written, in its order, by a thread that
/// holds none. The file sink's calls into the logging facility (its logger's `info`, the close of
/// its file handler's stream, which take the handler's lock) go through the same queue. The first
/// such thread that finds no writer at work writes it, also what other
/// threads queue meanwhile, until nothing is left; a thread that finds a writer at work leaves its
/// lines to it and goes on. Each write is a call into application code (rv::call_app); the lines
/// the writer queues from within a write (its stream logs) are written by its loop after that
/// write, and it never waits for room (for itself). GIL held.
///
/// hold_output: the calling thread takes a log lock (a level of one); release_output: it gave
/// one back, and when it holds none any more it writes what is queued (unless a writer is at
/// work). Neither raises: a failing write loses its line (as a failing stream does), a
/// KeyboardInterrupt that came in a write on the main thread is handed on to the next signal
/// check and leaves the rest queued.
RV_EXPORT void hold_output();
RV_EXPORT void release_output();
/// A log lock held for the life of the scope, for the queue above: make it before the lock's
/// hold, so that its end comes after the lock's release.
class OutputHeld {
public:
    OutputHeld() { hold_output(); }
    ~OutputHeld() { release_output(); }
    OutputHeld(const OutputHeld&) = delete;
    OutputHeld& operator=(const OutputHeld&) = delete;
};
/// A log lock held for the life of the scope, the writes to the host's streams queued meanwhile
/// written after its release: `Hold` is the lock's scoped hold, made from the lock after the
/// queue's hold (so that it ends first).
template <class Hold>
struct LockedOutput {
    OutputHeld out;
    Hold hold;
    explicit LockedOutput(py::object lock) : hold(std::move(lock)) {}
};
/// Queues `line` (a str) for the standard error as it is now (nothing when there is none), and
/// writes the queue when the calling thread holds no log lock. A failing write loses the line.
RV_EXPORT void queue_stderr(py::handle line);

/// The run's last lines (its summary, its result) are about to be queued: from now until the end
/// of the run (end_stuck_writes), a line that the console cannot carry (its write raises) is kept
/// for the standard error instead of being lost. GIL held.
RV_EXPORT void begin_last_lines();
/// At the end of a run: the run's last lines that the console could not carry are written to the
/// process's standard error (its descriptor). When the writer of the queue above is inside a
/// write that has not returned for a second (a replaced standard output that blocks), the lines
/// queued behind it follow there, after one notice, counted as lost; the writer's thread stays in
/// its write. Until then, loss_count counts them. Called by the writer from within its own write
/// (a stream whose write ends the run), the lines queued are its own to write next. GIL held.
RV_EXPORT void end_stuck_writes();
/// Waits (GIL released) until the queue above is written, or its writer's current write has not
/// returned for a second (then loss_count counts the lines behind it); nothing for the writer
/// itself, from within its write. GIL held.
RV_EXPORT void settle_writes();

/// The process's tally of what was lost after it had been accepted, for the shutdown summary:
/// messages given up after their send had been accepted, log records that a sink dropped.
/// Thread-safe, no GIL needed.
enum Loss { kMsgGivenUp = 0, kLogDropped = 1 };
RV_EXPORT void tally_loss(Loss kind, long long n);
RV_EXPORT long long loss_count(Loss kind);
RV_EXPORT void reset_losses();

}  // namespace rv::rdoutlets
