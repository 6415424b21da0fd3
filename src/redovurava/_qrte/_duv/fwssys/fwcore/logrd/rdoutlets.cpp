// Log sinks: the module redovurava._qrte._duv.fwssys.fwcore.logrd.rdoutlets.
//
// _LogSinkBase keeps a bounded buffer (oldest first, at most its capacity of copied lines:
// each copy a new _LogLine of the record's text, colour and type) and writes records out one
// at a time through the object's own _FlushLR; _ConsoleSink prints each text on the standard
// output (coloured when highlighting is on), _FileSink hands it to the file logger's `info`,
// _TCPSink sends it to its one connected viewer and drops the viewer on the first failed send.
//
// A list flush that fails part-way keeps the unwritten records (from the failed one on,
// copied) as the buffer, also when _FlushLR raised: the records are put back first, then the
// exception passes. The console sink ignores a standard output that lacks `write`, is closed
// or broken: the line counts as written, and no logging thread gets that error.
//
// The console sink's lines, and the log reader's lines for the standard error, go through the
// queue of host-stream writes (hold_output): the sink decides the stream (the standard output
// as it is at its flush) and the line, the queue's writer asks the stream whether it is a
// terminal (for the colour codes) and writes it, holding no log lock. So do the file sink's calls
// into the logging facility, whose handlers may be an application's: the records it hands to its
// logger's `info` (a logger without a file handler) and the close of the file handler's stream at
// the end of the run (under the handler's lock), in their order among the queue's other lines.
//
// No sink takes a lock: its owner (the log-reader service, or the agent for its console sink)
// uses it under its own lock. Hot paths between the service and the sinks are C++ calls for
// the module's own classes; any other class (a Python subclass, a test double) is asked by
// name, as is its _FlushLR from Flush.
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/tcpstream.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/hostapi.hpp"
#include "rv/native.hpp"
#include "rv/pyinternals.hpp"
#include "rv/sync.hpp"

namespace rv::rdoutlets {
namespace {

using O = py::object;
using H = py::handle;

constexpr long long kDefaultCapacity = 1000;
/// The TCP sink hands the viewer at most this many bytes of framed records beyond those it has
/// taken; the rest waits in the buffer.
constexpr size_t kTcpOutChunk = 64 << 10;

std::atomic<long long> g_losses[2];

O text_of(tid::Id id) { return coretdbengine::get_text(id); }

Kept g_base_type, g_console_type, g_file_type, g_tcp_type;
// What each class runs in C++ for an exact sink (base, console, file, TCP): the write of one
// record, the operations the log reader calls (isActiveSink of the base reads _IsValidSink) and
// the TCP sink's _SetSocket. For the exact classes only: the C++ paths run the classes' other
// internals directly.
enum SinkMember { kFlushLR, kAddLR, kFlush, kIsActive, kIsValid, kCleanUp, kSetSocket };
#define RV_SINK_MEMBERS "_FlushLR", "AddLR", "Flush", "isActiveSink", "_IsValidSink", "_CleanUp"
NativeMembers g_sink_members[4] = {
    {"_LogSinkBase", {RV_SINK_MEMBERS}, NativeMembers::Classes::exact},
    {"_ConsoleSink", {RV_SINK_MEMBERS}, NativeMembers::Classes::exact},
    {"_FileSink", {RV_SINK_MEMBERS}, NativeMembers::Classes::exact},
    {"_TCPSink", {RV_SINK_MEMBERS, "_SetSocket"}, NativeMembers::Classes::exact},
};
#undef RV_SINK_MEMBERS
constexpr uint64_t bit(SinkMember m) { return NativeMembers::bit(m); }

/// _LogSinkBase: capacity and buffer; `has_buf` false once cleaned up (the sink is invalid).
struct LogSinkBase {
    O cap = py::none();
    std::deque<O> buf;
    size_t max = 0;
    bool has_buf = false;

    virtual ~LogSinkBase() = default;
    bool invalid() const { return !has_buf; }
    virtual bool valid_sink() const { return has_buf; }
    virtual bool active_sink() const { return has_buf; }
    virtual bool flush_lr(H) { return false; }
    virtual void clean_up() { base_clean_up(); }
    void base_clean_up() {
        if (!has_buf) return;
        std::deque<O> old;
        old.swap(buf);
        has_buf = false;
        cap = py::none();
        max = 0;
    }
    /// Records dropped from the full buffer since the last notice of it: while a viewer or a
    /// writer was attached (`dropped`), while none was (`dropped_idle`, the TCP sink's wait for
    /// a viewer).
    long long dropped = 0, dropped_idle = 0;
    /// A report of this sink for the other sinks' output (its writing failed), or None.
    O notice = py::none();

    /// A sink that writes no more takes no records (each counted as dropped).
    virtual bool discards() const { return false; }

    void push(O line) {
        if (max == 0) return;
        if (discards()) {
            g_losses[kLogDropped].fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (buf.size() >= max) {
            buf.pop_front();
            ++(active_sink() ? dropped : dropped_idle);
            g_losses[kLogDropped].fetch_add(1, std::memory_order_relaxed);
        }
        buf.push_back(std::move(line));
    }
    /// Puts records back at the front (a flush that could not write them), within capacity.
    void put_back(std::vector<O>& items, size_t from) {
        std::deque<O> rest;
        rest.swap(buf);
        buf.clear();
        for (size_t k = from; k < items.size(); ++k) push(std::move(items[k]));
        for (O& r : rest) push(std::move(r));
    }
};

// ---- The queue of host-stream writes (see hold_output) ----------------------------------------

/// At most this many lines wait in the queue; beyond, the oldest is dropped (counted as lost): a
/// stream that blocks for good costs a bounded amount of memory.
constexpr size_t kPendingMax = 10000;
/// A thread that holds no log lock and finds the writer at work with more than this many lines
/// queued waits until the writer has written them down to this many: a stream slower than the
/// threads that log holds them up instead of losing lines. Half the bound, so that the lines that
/// threads queue under a log lock meanwhile (a sink's buffer at most) still fit.
constexpr size_t kRoomMark = kPendingMax / 2;
/// A writer that has not finished one write for this long is stalled: nobody waits for it any
/// more, and the lines beyond the bound are lost (counted, and told once on the standard error).
constexpr double kStallSeconds = 1.0;
/// A writer that waits this long for other threads from within a write (its stream stops a task
/// and joins it, say) is stalled too: the thread it waits for may be one that waits for room.
constexpr double kWaitingWriterSeconds = 0.05;

/// What a queued entry does with its object.
enum class Pending : unsigned char {
    kWrite,       ///< writes the line to the stream
    kLoggerInfo,  ///< hands the line to the logger's `info` (the file sink's logger without a file handler)
    kCloseFile,   ///< closes the stream of the file handler (the file sink's end of the run); no line
};

/// One queued write: the line for `stream` (the stream as it was when the line was decided; the
/// logger or the file handler for the file sink's entries).
struct PendingWrite {
    O stream;
    O text;
    O tty_text;           ///< the line with its colour codes, written instead on a terminal; null without
    bool escape = false;  ///< an encoding error escapes the characters and writes again (else the line is lost)
    Pending kind = Pending::kWrite;
};

/// The queue and its writer's state, touched with the GIL held only: no Python runs between a look
/// and the change it decides.
struct PendingWrites {
    std::deque<PendingWrite> items;
    bool writing = false;  ///< a thread writes the queue now
    /// The last stream asked whether it is a terminal, and its answer (the writer's): asked again
    /// only when the line is for another object.
    O asked = py::none();
    bool tty = false;
    unsigned long long written = 0;  ///< the writes done (or failed) so far: the writer's progress
    int waiting = 0;                 ///< threads waiting for room (see wait_for_room)
    bool stalled = false;            ///< the writer made no progress in kStallSeconds (see wait_for_room)
    bool told_stall = false;         ///< the loss of lines from the full queue has been told
    bool told_stuck = false;         ///< the lines behind a write that does not return have been told
    O told = py::none();             ///< the last stream whose failing writes have been told
    /// The run's last lines are being written (see begin_last_lines): a line whose write fails is
    /// kept in `carried` for the standard error's descriptor (see end_stuck_writes), not lost.
    bool last_lines = false;
    std::vector<O> carried;
    /// The writer's waits for other threads from within a write (see call_with_line): one that
    /// lasts kWaitingWriterSeconds stalls the writer (see wait_for_room).
    sync_detail::WaitWatch in_wait;
};

/// When the writer's current write began (steady clock, ns; 0 while no write runs) and the queue's
/// length, for the reads without the GIL (loss_count): a write that has not ended for kStallSeconds
/// is stuck, and the lines behind it count as lost (see end_stuck_writes).
std::atomic<long long> g_write_began{0};
std::atomic<size_t> g_queued{0};

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/// Whether the writer is inside a write that began kStallSeconds ago or earlier.
bool writer_stuck() {
    const long long began = g_write_began.load(std::memory_order_acquire);
    return began != 0 && steady_ns() - began >= static_cast<long long>(kStallSeconds * 1e9);
}

/// A forked child has no writer (only the forking thread runs there), and the parent writes what
/// was queued: the child forgets both (what they hold is left unfreed).
void forget_writes_in_child();
void writer_waits();

PendingWrites& pending_writes() {
    static PendingWrites* p = [] {
        pthread_atfork(nullptr, nullptr, &forget_writes_in_child);
        auto* w = new PendingWrites();
        w->in_wait.on_open = &writer_waits;
        return w;
    }();
    return *p;
}

/// The writer began to wait for other threads from within a write: the threads waiting for room
/// ask again (and stop waiting).
void writer_waits() {
    PendingWrites& p = pending_writes();
    if (p.waiting > 0) wake_keyed_waits(&p);
}

void forget_writes_in_child() {
    PendingWrites& p = pending_writes();
    p.writing = false;
    new (&p.items) std::deque<PendingWrite>();
    g_write_began.store(0);
    g_queued.store(0);
}

/// The log locks the calling thread holds (levels of them), see hold_output.
thread_local int t_held = 0;
/// Whether the calling thread writes the queue now (it is inside write_pending's loop, or inside a
/// write of it: a line it queues from within that write, its stream's own code logging, sending or
/// stopping a task, is written by that loop after the write has returned).
thread_local bool t_writing = false;

/// Whether lines written to `out` get colour codes: only on a terminal, and only while the
/// environment has no NO_COLOR set to a non-empty value. The writer's.
bool colours(PendingWrites& p, H out) {
    const char* no_color = std::getenv("NO_COLOR");
    if (no_color && *no_color) return false;
    if (!p.asked.is(out)) {
        p.asked = py::reinterpret_borrow<O>(out);
        p.tty = false;
        try {
            O isatty = getattr_or_none(out, NM("isatty"));
            p.tty = !isatty.is_none() && truth(call_app(isatty));
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;  // a closed stream is no terminal
        }
    }
    return p.tty;
}

/// Tells on the process's standard error (its descriptor: the standard error object may be the
/// stream that fails) that the lines for `what` are lost and `why`. Written at once, holding no
/// lock; nothing when the descriptor cannot take it.
void tell_loss(const char* what, H why) {
    O line = text_of(tid::eLogMsg_LogSink_TID_006).attr("format")(what, why) + py::str("\n");
    std::string b = py::str(line).attr("encode")("utf-8", "backslashreplace").cast<std::string>();
    NoGil nogil;
    write_to_stderr_fd(b);
}

/// A write of `w` failed with `e` (an Exception of the stream): its line is counted as lost (one of
/// the run's last lines is kept for the standard error's descriptor instead), and the first
/// failure of a stream is told (tell_loss), naming what the write raised.
void lose_line(PendingWrites& p, const PendingWrite& w, py::error_already_set& e) {
    if (w.kind == Pending::kWrite && p.last_lines)
        p.carried.push_back(w.text);  // the run's last lines reach the standard error
    else
        g_losses[kLogDropped].fetch_add(1, std::memory_order_relaxed);
    if (p.told.is(w.stream)) return;
    p.told = w.stream;
    O why = py::str("raised {}").format(py::str(py::type::handle_of(e.value()).attr("__name__")));
    tell_loss(w.kind == Pending::kLoggerInfo ? "log file's logger" : "console", why);
}

/// Calls `target`'s method `name` with `text` as application code. A wait of the writer for other
/// threads meanwhile (its stream stops a task and joins it, awaits a reply) is watched: the
/// threads waiting for room stop waiting (the task it joins may be one of them).
void call_with_line(H target, H name, H text) {
    O method = target.attr(name);
    PyObject* args[] = {text.ptr()};
    sync_detail::WaitWatch*& watch = sync_detail::t_wait_watch;
    struct Watched {
        sync_detail::WaitWatch*& watch;
        sync_detail::WaitWatch* outer;
        ~Watched() { watch = outer; }
    } watched{watch, std::exchange(watch, &pending_writes().in_wait)};
    call_app_vector(method, args, 1, nullptr);
}

void write_to(H stream, H text) { call_with_line(stream, NM("write"), text); }

/// The open stream of file handler `handler`, or None (closed, or none at all).
O handler_stream(H handler) {
    O stream = getattr_or_none(handler, NM("stream"));
    if (stream.is_none() || is(stream, NM("closed"))) return py::none();
    return stream;
}

/// Closes the stream of the file sink's file handler, under the handler's lock when it has one (no
/// record of its own is being written meanwhile); the handler's lock is the logging facility's
/// own take and give (acquire / release), called as application code. A file opened to be emptied
/// is opened for appending when the handler opens it again: what the run wrote stays.
void close_handler_stream(H handler) {
    O stream = handler_stream(handler);
    if (stream.is_none()) return;
    struct Held {
        O release = py::none();
        explicit Held(H h) {
            O acquire = getattr_or_none(h, NM("acquire"));
            if (acquire.is_none()) return;
            call_app(acquire);
            release = getattr_or_none(h, NM("release"));
        }
        ~Held() {
            if (release.is_none()) return;
            run_reporting_unraisable(__func__, [&] { call_app(release); });
        }
    } held(handler);
    if (PyObject_SetAttr(handler.ptr(), NM("stream").ptr(), Py_None) < 0) throw py::error_already_set();
    O mode = getattr_or_none(handler, NM("mode"));
    if (PyUnicode_Check(mode.ptr()) && py::str(mode).cast<std::string>() == "w")
        handler.attr(NM("mode")) = py::str("a");
    try {
        stream.attr(NM("close"))();
    } catch (py::error_already_set& e) {
        // A stream that fails to flush at its close is closed all the same; what it held was the
        // handler's, and the sink's own writes have been reported where they failed.
        if (!e.matches(PyExc_Exception)) throw;
    }
}

/// Writes one queued line; false when a KeyboardInterrupt came in the write on the main thread
/// (handed on to the next signal check: the rest of the queue waits for the next writer). Any
/// other failure of the stream loses the line; a failure that is no Exception is reported as
/// unraisable.
bool write_line(PendingWrites& p, const PendingWrite& w) {
    try {
        if (w.kind == Pending::kLoggerInfo) {
            call_with_line(w.stream, NM("info"), w.text);
            return true;
        }
        if (w.kind == Pending::kCloseFile) {
            close_handler_stream(w.stream);
            return true;
        }
        O text = w.tty_text && colours(p, w.stream) ? w.tty_text : w.text;
        try {
            write_to(w.stream, text);
        } catch (py::error_already_set& e) {
            if (!w.escape || !e.matches(PyExc_UnicodeEncodeError)) throw;
            // Characters the stream's encoding cannot carry (lone surrogates, ...): escaped.
            O enc = getattr_or_none(w.stream, NM("encoding"));
            if (!PyUnicode_Check(enc.ptr())) enc = py::str("utf-8");
            O b = text.attr(NM("encode"))(enc, "backslashreplace");
            write_to(w.stream, b.attr(NM("decode"))(enc, "replace"));
        }
    } catch (py::error_already_set& e) {
        // No write, a closed stream (ValueError), a broken one (OSError) or any other failure
        // of the stream: the line is lost (counted, the first of a stream told), the writing
        // thread goes on.
        if (e.matches(PyExc_Exception)) {
            if (w.kind != Pending::kCloseFile) lose_line(p, w, e);
            return true;
        }
        if (e.matches(PyExc_KeyboardInterrupt) && hostapi::is_main_thread()) {
            PyErr_SetInterruptEx(SIGINT);
            return false;
        }
        report_unraisable(__func__);
    } catch (std::exception&) {
        // (a C++ failure of the write's machinery: the line is lost)
    }
    return true;
}

/// The calling thread (holding no log lock) found the writer at work with more than kRoomMark
/// lines queued: it waits, the GIL released, until the writer has written them down to the mark or
/// is done. A writer that makes no progress for kStallSeconds, or that waits for other threads from
/// within a write for kWaitingWriterSeconds (perhaps for this one), is stalled: the wait ends, and
/// no thread waits for it again until it has written a line.
void wait_for_room(PendingWrites& p) {
    if (p.stalled) return;
    auto room = [&p] { return !p.writing || p.items.size() <= kRoomMark || p.stalled; };
    ++p.waiting;
    try {
        while (!room()) {
            const unsigned long long seen = p.written;
            const bool writer_waits = p.in_wait.open > 0;
            // (the writer's beginning or end of a wait ends the slice: it is measured again)
            auto changed = [&] { return room() || (p.in_wait.open > 0) != writer_waits; };
            if (wait_state_on(&p, Deadline::in(writer_waits ? kWaitingWriterSeconds : kStallSeconds), changed))
                continue;
            if (p.written == seen && p.writing && (p.in_wait.open > 0) == writer_waits) p.stalled = true;
        }
    } catch (...) {
        // (a signal handler that raised on the main thread: the wait ends, the error is the caller's)
        --p.waiting;
        throw;
    }
    --p.waiting;
}

void write_pending() noexcept;

/// Writes the queue unless the calling thread holds a log lock or another writer is at work (then
/// it waits for room when the queue is long, see wait_for_room). A thread that holds another
/// engine lock writes it once it has given back its last one.
void write_pending() noexcept {
    PendingWrites& p = pending_writes();
    if (t_held > 0 || p.items.empty()) return;
    if (lockorder::holds_engine_lock()) {
        lockorder::run_after_last_give(&write_pending);
        return;
    }
    // A lock is given back on an error's way out too: the error the caller is raising waits aside
    // while the streams' code runs.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (p.writing) {
        // The writer's own line (its write logged) waits for nobody: its loop writes it next.
        if (!t_writing && p.items.size() > kRoomMark) {
            try {
                wait_for_room(p);
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_KeyboardInterrupt) && hostapi::is_main_thread()) PyErr_SetInterruptEx(SIGINT);
            } catch (...) {
            }
        }
        PyErr_Restore(type, value, tb);
        return;
    }
    p.writing = true;
    const bool outer = std::exchange(t_writing, true);
    while (!p.items.empty()) {
        PendingWrite w = std::move(p.items.front());
        p.items.pop_front();
        g_queued.store(p.items.size(), std::memory_order_release);
        g_write_began.store(steady_ns(), std::memory_order_release);
        const bool go_on = write_line(p, w);
        g_write_began.store(0, std::memory_order_release);
        ++p.written;
        p.stalled = false;
        if (p.waiting > 0 && p.items.size() <= kRoomMark) wake_keyed_waits(&p);
        if (!go_on) break;
    }
    p.writing = false;
    t_writing = outer;
    if (p.waiting > 0) wake_keyed_waits(&p);
    PyErr_Restore(type, value, tb);
}

/// Queues `w` and writes the queue when the calling thread may (see write_pending). A full queue
/// drops its oldest line (never a close: a file left open would outlive the run).
void queue_pending(PendingWrite w) {
    PendingWrites& p = pending_writes();
    {
        PendingWrite oldest;  // let go after the queue is whole again: its release may run Python
        if (p.items.size() >= kPendingMax) {
            auto line = std::find_if(p.items.begin(), p.items.end(),
                                     [](const PendingWrite& q) { return q.kind != Pending::kCloseFile; });
            if (line != p.items.end()) {
                oldest = std::move(*line);
                p.items.erase(line);
                g_losses[kLogDropped].fetch_add(1, std::memory_order_relaxed);
                if (!p.told_stall) {
                    p.told_stall = true;
                    tell_loss("console", text_of(tid::eLogMsg_LogSink_TID_007));
                }
            }
        }
        p.items.push_back(std::move(w));
        g_queued.store(p.items.size(), std::memory_order_release);
    }
    write_pending();
}

/// Queues a line for `stream` (see queue_pending).
void queue_write(H stream, O text, O tty_text, bool escape) {
    queue_pending(PendingWrite{py::reinterpret_borrow<O>(stream), std::move(text), std::move(tty_text), escape});
}

struct ConsoleSink : LogSinkBase {
    O hl = py::none();
    bool flush_lr(H rec) override;
    void clean_up() override {
        if (!valid_sink()) return;
        hl = py::none();
        base_clean_up();
    }
};

/// The file sink writes the records itself, in batches, to the file of the logger's file
/// handler, in the handler's encoding with unencodable characters escaped; one record per line,
/// as the handler would. The file stays open once, as the handler's stream: each batch is
/// written through a duplicate of that stream's descriptor, closed after the batch, so the sink
/// keeps no descriptor of its own. At the end of the run (close_file) the handler's stream is
/// closed; a later batch opens the file for appending and closes it again, so no descriptor is
/// left open between runs and a later run still writes the same file. A logger without such a
/// handler (a stand-in) gets each record through its `info`. A write that fails (disk full, a
/// removed file) disables the sink with one notice. The logger's `info` and the close of the
/// handler's stream go through the queue of host-stream writes (see hold_output): the logging
/// facility's code, an application's handlers among it, runs holding no log lock.
struct FileSink : LogSinkBase {
    O logger = py::none();
    O handler = py::none();  ///< the logger's file handler whose file the sink writes
    std::string path;        ///< that file
    bool probed = false;
    std::string enc = "utf-8";
    bool failed = false;

    bool valid_sink() const override { return has_buf && !logger.is_none(); }
    bool active_sink() const override { return has_buf && !failed; }
    bool discards() const override { return failed; }
    /// Whether the records go to the file handler's file directly (its handler found on first use).
    bool direct() {
        if (!probed) {
            probed = true;
            try {
                for (H h : logger.attr(NM("handlers"))) {
                    O p = getattr_or_none(h, NM("baseFilename"));
                    if (!PyUnicode_Check(p.ptr())) continue;
                    O stream = getattr_or_none(h, NM("stream"));
                    O e =
                        stream.is_none() ? getattr_or_none(h, NM("encoding")) : getattr_or_none(stream, NM("encoding"));
                    if (PyUnicode_Check(e.ptr())) enc = py::str(e);
                    path = py::str(p).cast<std::string>();
                    handler = py::reinterpret_borrow<O>(h);
                    break;
                }
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
        }
        return !handler.is_none();
    }
    /// The open stream of the handler, or None (closed, or none at all).
    O open_stream() const { return handler_stream(handler); }
    /// A descriptor for one batch (the caller closes it): a duplicate of the handler's open
    /// stream's, else the file opened for appending; -1 with `err` set when neither works.
    int batch_fd(int& err) const {
        int fd = -1;
        O stream = open_stream();
        if (!stream.is_none()) {
            try {
                fd = ::fcntl(py::int_(stream.attr(NM("fileno"))()).cast<int>(), F_DUPFD_CLOEXEC, 0);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
            }
            if (fd >= 0) return fd;
        }
        NoGil nogil;
        do fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        err = fd < 0 ? errno : 0;
        return fd;
    }
    void fail(const std::string& why) {
        failed = true;
        notice = text_of(tid::eLogMsg_LogSink_TID_002).attr("format")("file", why);
    }
    static std::string errno_text(int err) { return "[Errno " + std::to_string(err) + "] " + std::strerror(err); }
    /// Writes the records' lines in one go; false (and the sink disabled) when that fails.
    bool write_lines(const std::vector<O>& recs, size_t from) {
        if (failed) return false;
        py::list parts;
        for (size_t k = from; k < recs.size(); ++k) {
            O t = logline::line_text(recs[k]);
            if (!PyUnicode_Check(t.ptr())) t = py::str(t);
            const Py_ssize_t n = PyUnicode_GetLength(t.ptr());
            if (n > 0 && PyUnicode_ReadChar(t.ptr(), n - 1) == '\n') t = t[py::slice(0, n - 1, 1)];
            parts.append(t);
        }
        if (parts.empty()) return true;
        parts.append(py::str(""));
        O joined = py::str("\n").attr("join")(parts);
        PyObject* b = PyUnicode_AsEncodedString(joined.ptr(), enc.c_str(), "backslashreplace");
        if (!b) {
            PyErr_Clear();
            b = PyUnicode_AsEncodedString(joined.ptr(), "utf-8", "backslashreplace");
            if (!b) throw py::error_already_set();
        }
        O bytes = py::reinterpret_steal<O>(b);
        const char* data = PyBytes_AS_STRING(b);
        const Py_ssize_t size = PyBytes_GET_SIZE(b);
        int err = 0;
        const int fd = batch_fd(err);
        if (fd < 0) {
            fail(err == ENOENT ? std::strerror(ENOENT) : errno_text(err));  // a removed file has no name
            return false;
        }
        bool removed = false;
        {
            NoGil nogil;
            Py_ssize_t done = 0;
            while (done < size) {
                const ssize_t w = ::write(fd, data + done, static_cast<size_t>(size - done));
                if (w > 0) {
                    done += w;
                } else if (w < 0 && errno == EINTR) {
                    continue;
                } else {
                    err = w < 0 ? errno : EIO;
                    break;
                }
            }
            struct stat st {};
            if (!err && ::fstat(fd, &st) == 0 && st.st_nlink == 0) removed = true;
            ::close(fd);
        }
        if (err) {
            fail(errno_text(err));
            return false;
        }
        if (removed) {
            fail(std::strerror(ENOENT));  // written into a file that no longer has a name
            return false;
        }
        return true;
    }
    bool flush_lr(H rec) override {
        if (!valid_sink()) return false;
        if (direct()) return write_lines({py::reinterpret_borrow<O>(rec)}, 0);
        PendingWrite w{logger, logline::line_text(rec), O(), false, Pending::kLoggerInfo};
        queue_pending(std::move(w));
        return true;
    }
    /// The end of the run: the handler's stream is to be closed (see close_handler_stream), once
    /// no log lock is held.
    void close_file() {
        if (!valid_sink() || !direct()) return;
        queue_pending(PendingWrite{handler, O(), O(), false, Pending::kCloseFile});
    }
    void clean_up() override {
        if (!valid_sink()) return;
        logger = py::none();
        handler = py::none();
        base_clean_up();
    }
};

/// The TCP sink hands records to its viewer without waiting: what the viewer's connection does
/// not take now stays in the buffer (and the framed bytes of the records under way in `out`);
/// a full buffer drops its oldest records, counted, and the viewer gets the count first when it
/// reads again. A viewer that is gone is dropped; the buffer waits for the next one.
struct TCPSink : LogSinkBase {
    O s = py::none(), term = py::none();
    std::string out;
    size_t off = 0;
    /// The framework stopped (its viewer closed): no viewer comes any more, so a record still
    /// buffered then, or added later, is lost and counted as dropped.
    bool ended = false;
    bool discards() const override { return ended; }
    /// The end of the run: what no viewer took is counted as dropped and let go.
    void end_run() {
        if (!has_buf) return;
        ended = true;
        if (!buf.empty()) g_losses[kLogDropped].fetch_add(static_cast<long long>(buf.size()));
        buf.clear();
        dropped = dropped_idle = 0;
    }
    /// The records whose bytes are in `out`, each with the end of its bytes there.
    std::vector<std::pair<O, size_t>> inflight;
    bool active_sink() const override { return has_buf && !s.is_none() && tcpstream::is_connected(s); }
    /// Drops the viewer; the records it did not get whole go back to the front of the buffer.
    void drop_viewer() {
        O stream = std::move(s);
        s = py::none();  // dropped first: the close may run code that reads the sink
        std::vector<O> back;
        for (auto& r : inflight)
            if (r.second > off && r.first) back.push_back(std::move(r.first));
        inflight.clear();
        out.clear();
        off = 0;
        if (!back.empty()) put_back(back, 0);
        if (!stream.is_none()) tcpstream::close(stream);
    }
    void append(H text, O rec = O()) {
        py::bytes b = tcpstream::framed_bytes(text, term);
        out.append(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
        inflight.emplace_back(std::move(rec), out.size());
    }
    /// Whether the viewer's stream takes bytes without waiting (an exact stream).
    bool nowait_stream() { return !s.is_none() && tcpstream::send_nowait(s, nullptr, 0) != -2; }
    /// Sends what the viewer takes now: the drop notice first, then the buffered records.
    void pump() {
        while (active_sink()) {
            if (off == out.size()) {
                out.clear();
                inflight.clear();
                off = 0;
                if (dropped > 0 || dropped_idle > 0) {
                    O why = text_of(dropped > 0 ? tid::eLogMsg_LogSink_TID_003 : tid::eLogMsg_LogSink_TID_004);
                    append(text_of(tid::eLogMsg_LogSink_TID_001).attr("format")(dropped + dropped_idle, "TCP", why));
                    dropped = dropped_idle = 0;
                }
                while (out.size() < kTcpOutChunk && !buf.empty()) {
                    O rec = std::move(buf.front());
                    buf.pop_front();
                    append(logline::line_text(rec), rec);
                }
                if (out.empty()) return;
            }
            const long long n = tcpstream::send_nowait(s, out.data() + off, static_cast<long long>(out.size() - off));
            if (n < 0) return drop_viewer();
            off += static_cast<size_t>(n);
            if (off < out.size()) return;  // the viewer takes no more now
        }
    }
    /// Sends what is left, waiting at most `seconds` for the viewer, then closes its connection.
    void close_viewer(double seconds) {
        if (!nowait_stream()) return drop_viewer();
        const Deadline end = Deadline::in(seconds);
        pump();
        while (active_sink() && (off < out.size() || !buf.empty())) {
            const double left = end.remaining();
            if (left <= 0 || !tcpstream::wait_writable(s, std::min(left, 0.05))) {
                if (end.remaining() <= 0) break;
                continue;
            }
            pump();
        }
        drop_viewer();
    }
    bool flush_lr(H rec) override {
        if (!active_sink()) return false;
        O stream = s;
        const bool ok = tcpstream::send(stream, logline::line_text(rec), term);
        if (!ok) {
            s = py::none();  // dropped first: the close may run code that reads the sink
            tcpstream::close(stream);
        }
        return ok;
    }
    void clean_up() override {
        if (!valid_sink()) return;
        O stream = std::move(s);
        s = term = py::none();
        out.clear();
        inflight.clear();
        off = 0;
        if (!stream.is_none()) tcpstream::clean_up(stream);
        base_clean_up();
    }
    void set(H stream) {
        O old = std::move(s);
        s = py::none();
        if (!old.is_none()) tcpstream::clean_up(old);
        s = py::reinterpret_borrow<O>(stream);
    }
};

/// The C++ part of an exact instance of one of the module's classes that answers the members
/// `need` with its class's own; null for anything else (ask it by name).
LogSinkBase* native_sink(H s, uint64_t need) {
    PyTypeObject* t = Py_TYPE(s.ptr());
    if (t == reinterpret_cast<PyTypeObject*>(g_console_type.ptr()))
        return g_sink_members[1].native<ConsoleSink>(s, need);
    if (t == reinterpret_cast<PyTypeObject*>(g_file_type.ptr())) return g_sink_members[2].native<FileSink>(s, need);
    if (t == reinterpret_cast<PyTypeObject*>(g_tcp_type.ptr())) return g_sink_members[3].native<TCPSink>(s, need);
    if (t == reinterpret_cast<PyTypeObject*>(g_base_type.ptr())) return g_sink_members[0].native<LogSinkBase>(s, need);
    return nullptr;
}

LogSinkBase& part(H self) { return self.cast<LogSinkBase&>(); }

O copy_of(H rec) {
    return logline::new_line(logline::line_text(rec), logline::line_color(rec), logline::line_rtype(rec));
}

void do_add(LogSinkBase& b, H rec) {
    if (b.invalid()) return;
    b.push(copy_of(rec));
}

/// _FlushLR of the object's own class.
bool write_one(H self, LogSinkBase* ex, H rec) {
    if (ex) return ex->flush_lr(rec);
    return truth(self.attr(NM("_FlushLR"))(rec));
}

/// The records that a flush of `backlog` writes: the buffer's (taken out), a list's or one.
std::vector<O> records_of(LogSinkBase& b, H backlog, bool take_buffer) {
    std::vector<O> items;
    if (!backlog || backlog.is_none()) {
        if (take_buffer) {
            items.assign(std::make_move_iterator(b.buf.begin()), std::make_move_iterator(b.buf.end()));
            b.buf.clear();
        }
    } else if (PyList_Check(backlog.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(backlog.ptr()); ++i)
            items.push_back(py::reinterpret_borrow<O>(PyList_GET_ITEM(backlog.ptr(), i)));
    } else {
        items.push_back(py::reinterpret_borrow<O>(backlog));
    }
    return items;
}

/// The highest error type among the records (the free type without one).
O error_type_of(const std::vector<O>& items) {
    O res = py::reinterpret_borrow<O>(logline::lr_type(logline::kLrFree));
    for (const O& r : items) {
        O t = logline::line_rtype(r);
        if (logline::is_error_type(t)) res = t;
    }
    return res;
}

/// The file sink's own flush: every record in one write; records it cannot write are dropped
/// (counted) with the sink disabled.
O flush_file(FileSink& f, H backlog) {
    std::vector<O> items = records_of(f, backlog, true);
    O res = error_type_of(items);
    if (!f.write_lines(items, 0)) g_losses[kLogDropped].fetch_add(static_cast<long long>(items.size()));
    return res;
}

/// The TCP sink's own flush: the records join the buffer, which goes to the viewer as far as it
/// takes them now.
O flush_tcp(TCPSink& t, H backlog) {
    std::vector<O> items = records_of(t, backlog, false);
    O res = (!backlog || backlog.is_none()) ? error_type_of(std::vector<O>(t.buf.begin(), t.buf.end()))
                                            : error_type_of(items);
    for (const O& r : items) t.push(copy_of(r));
    t.pump();
    return res;
}

/// Flush: the records of `backlog` (a list, one record, or null/None for the buffer). `ex`: the
/// part of an exact sink that keeps its class's own _FlushLR (a test may replace it on the
/// class), which writes in C++; null: the writes are asked by name.
O do_flush(H self, LogSinkBase& b, LogSinkBase* ex, H backlog) {
    O res = py::reinterpret_borrow<O>(logline::lr_type(logline::kLrFree));
    if (b.invalid()) return res;
    if (ex) {
        if (auto* f = dynamic_cast<FileSink*>(ex); f && f->valid_sink() && f->direct()) return flush_file(*f, backlog);
        if (auto* t = dynamic_cast<TCPSink*>(ex); t && t->active_sink() && t->nowait_stream())
            return flush_tcp(*t, backlog);
    }
    if (!backlog || backlog.is_none()) {
        std::vector<O> items(std::make_move_iterator(b.buf.begin()), std::make_move_iterator(b.buf.end()));
        b.buf.clear();
        // The records are the sink's own copies already: put back as they are.
        size_t i = 0;
        try {
            for (; i < items.size(); ++i) {
                O t = logline::line_rtype(items[i]);
                if (logline::is_error_type(t)) res = t;
                if (!write_one(self, ex, items[i])) break;
            }
        } catch (...) {
            if (!b.invalid()) {
                b.buf.clear();
                for (size_t k = i; k < items.size(); ++k) b.push(std::move(items[k]));
            }
            throw;
        }
        if (i < items.size() && !b.invalid()) {
            b.buf.clear();
            for (size_t k = i; k < items.size(); ++k) b.push(std::move(items[k]));
        }
        return res;
    }
    if (PyList_Check(backlog.ptr())) {
        py::list lst = py::reinterpret_borrow<py::list>(backlog);
        const Py_ssize_t n = PyList_GET_SIZE(lst.ptr());
        auto keep_from = [&](Py_ssize_t i) {
            if (b.invalid()) return;
            std::deque<O> kept;
            b.buf.swap(kept);
            const Py_ssize_t len = PyList_GET_SIZE(lst.ptr());
            for (Py_ssize_t k = i; k < len; ++k) b.push(copy_of(PyList_GET_ITEM(lst.ptr(), k)));
        };
        Py_ssize_t i = 0;
        try {
            for (; i < n && i < PyList_GET_SIZE(lst.ptr()); ++i) {
                O rec = py::reinterpret_borrow<O>(PyList_GET_ITEM(lst.ptr(), i));
                O t = logline::line_rtype(rec);
                if (logline::is_error_type(t)) res = t;
                if (!write_one(self, ex, rec)) {
                    keep_from(i);
                    break;
                }
            }
        } catch (py::error_already_set&) {
            keep_from(i);
            throw;
        }
        return res;
    }
    write_one(self, ex, backlog);
    O t = logline::line_rtype(backlog);
    if (logline::is_error_type(t)) res = t;
    return res;
}

O color_text(H txt_, H color_, H bAddEnd_) {
    O code = color_.attr(NM("code"));
    if (code.is_none()) return py::reinterpret_borrow<O>(txt_);
    O out = code + py::str(txt_);
    if (!is(color_, NM("isEnd")) && truth(bAddEnd_)) out = out + logline::color(logline::kEnd).attr(NM("code"));
    return out;
}

bool ConsoleSink::flush_lr(H rec) {
    PyObject* out = PySys_GetObject("stdout");  // borrowed; tests and applications replace it
    if (!out || out == Py_None) return true;
    O text = logline::line_text(rec);
    O tty_line;
    if (truth(hl)) {
        O c = logline::line_color(rec);
        if (logline::is_color(c)) {
            O coloured = color_text(text, c, Py_True);
            if (!coloured.is(text)) tty_line = py::str(coloured) + py::str("\n");
        }
    }
    queue_write(out, py::str(text) + py::str("\n"), std::move(tty_line), true);
    return true;
}

/// Binds `f` as method `name` of `cls`, marked with the `override` decorator.
template <class F, class... Extra>
void def_override(py::handle cls, H deco, const char* name, F&& f, const Extra&... extra) {
    py::cpp_function fn(std::forward<F>(f), py::name(name), py::is_method(cls), extra...);
    cls.attr(name) = deco(fn);
}

O capacity_of(H capacity_) {
    if (!PyLong_Check(capacity_.ptr()))
        raise(py::handle(PyExc_TypeError), py::str("capacity must be an integer, not {}").format(capacity_));
    if (compare(capacity_, py::int_(0), Py_LT)) raise(py::handle(PyExc_ValueError), "capacity must be >= 0");
    return py::reinterpret_borrow<O>(capacity_);
}

void init_base(LogSinkBase& b, H capacity_) {
    b.cap = capacity_of(capacity_);
    b.max = static_cast<size_t>(saturated_int(b.cap));
    b.buf.clear();
    b.has_buf = true;
}

void bind_sinks(py::module_& m, H deco) {
    const O N = py::none();
    py::class_<LogSinkBase> base(m, "_LogSinkBase", neutral_state<LogSinkBase>());
    base.attr("__doc__") = "Base of the log sinks: a bounded buffer of copied log lines, written out on Flush.";
    def_init(
        base, [](LogSinkBase& b, H capacity_) { init_base(b, capacity_); }, py::arg("capacity_") = kDefaultCapacity);
    base.def_property_readonly("isValidSink", [](H self) { return truth(self.attr(NM("_IsValidSink"))()); })
        .def_property_readonly("isActiveSink", [](H self) { return truth(self.attr(NM("_IsValidSink"))()); })
        .def_property_readonly("isHighLightingEnabled", [](H) { return false; })
        .def_property_readonly("capacity", [](const LogSinkBase& b) { return b.cap; })
        .def(
            "AddLR", [](LogSinkBase& b, H logRec_) { do_add(b, logRec_); }, py::arg("logRec_"))
        .def(
            "Flush",
            [](H self, H backlog_) { return do_flush(self, part(self), native_sink(self, bit(kFlushLR)), backlog_); },
            py::arg("backlog_") = N)
        .def_static("_ColorText", &color_text, py::arg("txt_"), py::arg("color_"), py::arg("bAddEnd_") = true)
        .def("_IsValidSink", [](const LogSinkBase& b) { return b.has_buf; })
        .def(
            "_FlushLR", [](H, H) { return false; }, py::arg("logRec_"))
        .def("_CleanUp", [](LogSinkBase& b) { b.base_clean_up(); })
        .def_property_readonly(mangle("_LogSinkBase", "__isInvalid").c_str(),
                               [](const LogSinkBase& b) { return b.invalid(); });
    g_base_type.set(base);
    g_sink_members[0].bind(base);

    py::class_<ConsoleSink, LogSinkBase> con(m, "_ConsoleSink", neutral_state<ConsoleSink>());
    con.attr("__doc__") = "The log sink that prints each record on the standard output.";
    def_init(
        con,
        [](ConsoleSink& c, H bHLEnabled_) {
            init_base(c, py::int_(kDefaultCapacity));
            c.hl = py::reinterpret_borrow<O>(bHLEnabled_);
        },
        py::arg("bHLEnabled_") = true);
    con.def_property_readonly("isHighLightingEnabled", [](const ConsoleSink& c) { return c.hl; });
    def_override(
        con, deco, "_FlushLR", [](ConsoleSink& c, H logRec_) { return c.flush_lr(logRec_); }, py::arg("logRec_"));
    def_override(con, deco, "_CleanUp", [](ConsoleSink& c) { c.clean_up(); });
    g_console_type.set(con);
    g_sink_members[1].bind(con);

    py::class_<FileSink, LogSinkBase> file(m, "_FileSink", neutral_state<FileSink>());
    file.attr("__doc__") = "The log sink that hands each record's text to the log file's logger.";
    def_init(
        file,
        [](FileSink& f, H pyLogger_) {
            init_base(f, py::int_(kDefaultCapacity));
            f.logger = py::reinterpret_borrow<O>(pyLogger_);
        },
        py::arg("pyLogger_"));
    file.def_property_readonly("isValidSink", [](const FileSink& f) { return f.valid_sink(); });
    file.def_property_readonly("isActiveSink", [](const FileSink& f) { return f.active_sink(); });
    def_override(
        file, deco, "_FlushLR", [](FileSink& f, H logRec_) { return f.flush_lr(logRec_); }, py::arg("logRec_"));
    def_override(file, deco, "_CleanUp", [](FileSink& f) { f.clean_up(); });
    g_file_type.set(file);
    g_sink_members[2].bind(file);

    py::class_<TCPSink, LogSinkBase> tcp(m, "_TCPSink", neutral_state<TCPSink>());
    tcp.attr("__doc__") = "The log sink that sends each record to one connected log viewer.";
    def_init(
        tcp,
        [](TCPSink& t, H terminator_) {
            init_base(t, py::int_(kDefaultCapacity));
            t.s = py::none();
            t.term = py::reinterpret_borrow<O>(terminator_);
        },
        py::arg("terminator_") = N);
    tcp.def_property_readonly("isActiveSink", [](const TCPSink& t) { return t.active_sink(); });
    def_override(
        tcp, deco, "_FlushLR", [](TCPSink& t, H logRec_) { return t.flush_lr(logRec_); }, py::arg("logRec_"));
    def_override(tcp, deco, "_CleanUp", [](TCPSink& t) { t.clean_up(); });
    auto peer = [](const char* name) {
        return [name](const TCPSink& t) -> O {
            if (!t.active_sink()) return py::none();
            return t.s.attr(name);
        };
    };
    tcp.def_property_readonly("_ip", peer("_ip"))
        .def_property_readonly("_port", peer("_port"))
        .def_property_readonly("_peerIP", peer("_peerIP"))
        .def_property_readonly("_peerPort", peer("_peerPort"));
    tcp.def(
        "_SetSocket", [](TCPSink& t, H socket_) { t.set(socket_); }, py::arg("socket_"));
    g_tcp_type.set(tcp);
    g_sink_members[3].bind(tcp);
}

}  // namespace

py::handle console_sink_type() { return loaded(g_console_type, "rdoutlets"); }
py::handle file_sink_type() { return loaded(g_file_type, "rdoutlets"); }
py::handle tcp_sink_type() { return loaded(g_tcp_type, "rdoutlets"); }

void add_lr(py::handle s, py::handle line) {
    rv::assert_gil_held();
    if (LogSinkBase* b = native_sink(s, bit(kAddLR))) return do_add(*b, line);
    s.attr(NM("AddLR"))(line);
}

py::object flush(py::handle s, py::handle backlog) {
    rv::assert_gil_held();
    if (LogSinkBase* b = native_sink(s, bit(kFlush))) return do_flush(s, *b, native_sink(s, bit(kFlushLR)), backlog);
    if (!backlog) return s.attr(NM("Flush"))();
    return s.attr(NM("Flush"))(backlog);
}

bool is_active(py::handle s) {
    rv::assert_gil_held();
    if (LogSinkBase* b = native_sink(s, bit(kIsActive) | bit(kIsValid))) return b->active_sink();
    return is(s, NM("isActiveSink"));
}

void clean_up(py::handle s) {
    rv::assert_gil_held();
    if (LogSinkBase* b = native_sink(s, bit(kCleanUp))) return b->clean_up();
    s.attr(NM("_CleanUp"))();
}

bool is_full(py::handle s) {
    const LogSinkBase* b = native_sink(s, 0);
    return b && !b->invalid() && b->max > 0 && b->buf.size() >= b->max;
}

py::object take_notice(py::handle s) {
    LogSinkBase* b = native_sink(s, 0);
    if (!b || b->notice.is_none()) return py::none();
    O n = std::move(b->notice);
    b->notice = py::none();
    return n;
}

void close_viewer(py::handle s, double drain_seconds) {
    if (Py_TYPE(s.ptr()) != reinterpret_cast<PyTypeObject*>(g_tcp_type.ptr())) return;
    TCPSink* t = pyinternals::simple_part<TCPSink>(s.ptr());
    if (t->active_sink()) t->close_viewer(drain_seconds);
    t->end_run();
}

ViewerState viewer_state(py::handle s) {
    ViewerState v;
    if (Py_TYPE(s.ptr()) != reinterpret_cast<PyTypeObject*>(g_tcp_type.ptr())) return v;
    TCPSink* t = pyinternals::simple_part<TCPSink>(s.ptr());
    v.open = t->valid_sink() && !t->ended;
    if (!v.open || !t->active_sink()) return v;
    v.viewer_fd = tcpstream::stream_fd(t->s);
    v.unsent = t->off < t->out.size() || !t->buf.empty();
    return v;
}

void viewer_left(py::handle s) {
    if (Py_TYPE(s.ptr()) != reinterpret_cast<PyTypeObject*>(g_tcp_type.ptr())) return;
    TCPSink* t = pyinternals::simple_part<TCPSink>(s.ptr());
    if (t->active_sink()) t->drop_viewer();
}

void close_file(py::handle s) {
    if (Py_TYPE(s.ptr()) != reinterpret_cast<PyTypeObject*>(g_file_type.ptr())) return;
    pyinternals::simple_part<FileSink>(s.ptr())->close_file();
}

void hold_output() {
    rv::assert_gil_held();
    ++t_held;
}

void release_output() {
    rv::assert_gil_held();
    if (t_held > 0 && --t_held == 0) write_pending();
}

void queue_stderr(py::handle line) {
    PyObject* err = PySys_GetObject("stderr");  // borrowed
    if (!err || err == Py_None) return;
    queue_write(err, py::reinterpret_borrow<O>(line), O(), false);
}

void tally_loss(Loss kind, long long n) { g_losses[kind].fetch_add(n, std::memory_order_relaxed); }
long long loss_count(Loss kind) {
    const long long n = g_losses[kind].load(std::memory_order_relaxed);
    // (the writer asking from within its own write: what is queued is its own to write next)
    if (kind != kLogDropped || t_writing || !writer_stuck()) return n;
    return n + static_cast<long long>(g_queued.load(std::memory_order_acquire));
}

/// Waits (GIL released) until the writer has written the queue, or its current write has not ended
/// for kStallSeconds.
void wait_for_writer(PendingWrites& p) {
    auto settled = [&p] { return !p.writing || writer_stuck(); };
    ++p.waiting;
    try {
        while (!settled()) {
            const long long began = g_write_began.load(std::memory_order_acquire);
            const double left = began == 0 ? kStallSeconds : kStallSeconds - (steady_ns() - began) / 1e9;
            wait_state_on(&p, Deadline::in(std::max(left, 0.001)), settled);
        }
    } catch (py::error_already_set& e) {
        // (a signal handler that raised on the main thread: handed on to the next signal check)
        if (e.matches(PyExc_KeyboardInterrupt) && hostapi::is_main_thread()) PyErr_SetInterruptEx(SIGINT);
    } catch (...) {
    }
    --p.waiting;
}

void settle_writes() {
    rv::assert_gil_held();
    PendingWrites& p = pending_writes();
    if (p.writing && !t_writing) wait_for_writer(p);  // never the writer for itself
}

void begin_last_lines() {
    rv::assert_gil_held();
    pending_writes().last_lines = true;
}

/// Writes `texts` (str) to the process's standard error, its descriptor, at once.
void write_texts_to_stderr_fd(const std::vector<O>& texts) {
    std::string b;
    for (const O& t : texts) b += py::str(t).attr("encode")("utf-8", "backslashreplace").cast<std::string>();
    NoGil nogil;
    write_to_stderr_fd(b);
}

void end_stuck_writes() {
    rv::assert_gil_held();
    settle_writes();
    PendingWrites& p = pending_writes();
    // The run's last lines that the console could not carry (its write raised) come first: they
    // were tried before any line behind a write that does not return.
    p.last_lines = false;
    if (!p.carried.empty()) {
        std::vector<O> carried;
        carried.swap(p.carried);
        write_texts_to_stderr_fd(carried);
    }
    // (the writer ending the run from within its own write: it writes the rest itself next)
    if (t_writing || !writer_stuck()) return;
    std::vector<O> texts;
    for (auto it = p.items.begin(); it != p.items.end();) {
        if (it->kind != Pending::kWrite) {
            ++it;
            continue;
        }
        texts.push_back(std::move(it->text));
        it = p.items.erase(it);
    }
    g_queued.store(p.items.size(), std::memory_order_release);
    if (texts.empty()) return;
    g_losses[kLogDropped].fetch_add(static_cast<long long>(texts.size()), std::memory_order_relaxed);
    if (!p.told_stuck) {
        p.told_stuck = true;
        tell_loss("console", text_of(tid::eLogMsg_LogSink_TID_008));
    }
    write_texts_to_stderr_fd(texts);
}
void reset_losses() {
    for (auto& l : g_losses) l.store(0, std::memory_order_relaxed);
}

void set_socket(py::handle s, py::handle stream) {
    if (TCPSink* t = g_sink_members[3].native<TCPSink>(s, bit(kSetSocket))) return t->set(stream);
    s.attr(NM("_SetSocket"))(stream);
}

RV_MODULE(m) {
    py::module_ bt = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.types.basetypes");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.logline");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.tcpstream");
    bind_sinks(m, bt.attr("override"));
}

}  // namespace rv::rdoutlets
