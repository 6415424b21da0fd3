// Log-reader service: the module redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svclogrd.
//
// _SvcLogRD, the framework service eSvcLogRD of the runnable type eFwLogRDRbl (50 ms cycle), on
// _AbsFwService and _ILogRDService. The log-reader agent hands it the start-up backlog once
// (_FlushBacklog, which also makes the sinks: console unless disabled, file, TCP, in that order)
// and every later line (_AddLR, which copies the line into every sink). The run phase writes the
// sinks out: in the next cycle when an error line is pending, otherwise once the 200 ms flush
// alert fired; a fatal line with no error pending, every line after it and every line in
// post-mortem mode are written by the thread that adds them, and so is a sink whose buffer is
// full (rather than losing its oldest line). The TCP sink has a thread of its own, the viewer
// watch: while no viewer is served it keeps a listening socket open and takes the next viewer
// at once, handing it the buffered lines; while one is served it waits on the viewer's
// connection, so a viewer that closes its end is noticed at once (not at the next line) and
// the listening socket opens again; it also sends what the connection had no room for as soon
// as it has. It waits with the GIL released and without a time limit: a wake pipe ends the wait.
// The teardown (the framework's stop) gives the viewer what is left, for at most 1 s, and
// closes its connection; it closes the file sink's file as well. A run whose teardown never ran
// (a failed one) ends its sinks the same way at the end of its join, after its summary. A sink
// that cannot write is disabled with one report, which the other sinks carry (or the standard
// error).
//
// Locks: each operation, the sinks' writing included, is the service's step (Step), claimed under
// `srvLock` (the platform's re-entrant lock type), which is given back at once: a sink asked by
// name runs with no lock of the log held, and the operations are one thread's at a time. The agent
// calls in with its own lock given back. The configuration is asked before the step (the new
// sinks of the hand-over are made then too). Nothing here logs within a step, and no sink waits
// on the network while a line is added: the TCP sink sends only what the viewer takes at once.
// The writes to the host's streams (the console sink's, the reports on the standard error) are
// queued within the step and written once it ends (rdoutlets::hold_output): a stream that
// blocks keeps no operation of the log waiting.
//
// A task profile that turns out invalid leaves the new instance registered in the service table
// unless its clean-up removes it: the clean-up of an instance that was never published still
// runs the service base's clean-up when that base was set up.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/fws/acoreservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/pylocks.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/ipcp/tcpstream.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/taskkit.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logging/vlogfront.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/iflogrdservice.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/logline.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwcore/logrd/rdoutlets.hpp"
#include "redovurava/_qrte/_duv/fwssys/fwerrh/coreerrorcodes.hpp"
#include "redovurava/_qrte/_duv/fwtdb/coretdbengine.hpp"
#include "rv/turn.hpp"

namespace rv::svclogrd {
namespace {

namespace bt2 = basetypes2;
using O = py::object;
using H = py::handle;

constexpr long long kFreqMS = 50, kMaxProcMS = 50, kCeaseMS = 20, kRunLogAlertSec = 3, kFlushAlertMS = 200;
constexpr double kViewerDrainSec = 1.0;

Kept g_cls, g_xsheet, g_alert, g_timeout, g_rbl_type, g_rte_cls;

void oec(ec::Code c) { vlogfront::log_oec(true, coreerrorcodes::code(c)); }

/// Its fields (None until a successful construction): srvLock, activeSinks, flushAlert,
/// pendingErrType, tcpSink, bPMEnabled. Every access with the GIL held; after construction
/// all but flushAlert (the service's thread only) within the service's step (Step).
struct SvcLogRD : acoreservice::AbsFwService, iflogrdservice::ILogRDService {
    O lock = py::none(), sinks = py::none(), alert = py::none(), pending = py::none(), tcp = py::none(),
      pm = py::none();
    bool stopped = false;  ///< the teardown closed the viewer's connection: no new viewer
    /// The TCP sink's viewer watch (see watch_viewers): its thread (None when not started), the
    /// listening socket it keeps while no viewer is served (its thread only), the wake pipe
    /// (a stop request, or records the viewer has not taken yet), and whether the thread waits
    /// for room on the viewer's connection now (within the step).
    O watcher = py::none(), listener = py::none();
    int wake_r = -1, wake_w = -1;
    std::atomic<bool> quit{false};
    bool waits_for_room = false;
    /// The operation under way (see Step).
    Turn step{lockorder::Rank::logrd_step};
};

/// The service's operation for the life of the scope: claimed under srvLock, which is given back
/// at once, so that the sinks write (a Python sink, or a member its class replaced, asked by name)
/// with no lock of the log held. The operations are one thread's at a time: another thread's waits
/// for the end of the one under way holding no lock; one made within it on its own thread (a
/// sink's code that logs) passes. The writes to the host's streams queued meanwhile come after its
/// end. GIL held.
class Step {
public:
    explicit Step(SvcLogRD& s) : claim_(s.step) {
        rv::assert_gil_held();
        claim_.claim_clear_of_turn([&s] { return pylocks::RLockHold(s.lock); });
    }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

private:
    rdoutlets::OutputHeld out_;  // made first, ended last: the queued writes come after the step
    TurnClaim claim_;
};

SvcLogRD& part(H self) {
    if (Py_TYPE(self.ptr()) == reinterpret_cast<PyTypeObject*>(g_cls.ptr()))
        if (SvcLogRD* p = pyinternals::part_or_null<SvcLogRD>(self.ptr())) return *p;
    return self.cast<SvcLogRD&>();
}

bool running(H self) { return is(self, NM("isRunning")); }
bool invalid(H self) { return self.attr(NM("_rblType")).is_none(); }

O cls_attr(H name) { return g_cls.get().attr(name); }

/// The published instance and its task profile.
acoreservice::SingletonSlots singleton_slots() { return {g_cls, NM("singleton"), NM("taskProfile")}; }

O lr_free() { return py::reinterpret_borrow<O>(logline::lr_type(logline::kLrFree)); }

/// A new _TimeAlert of a timeout's span; the timeout is cleaned up once read.
O alert_of(O timeout) {
    O ns = timeout.attr(NM("toNSec"));
    bt2::clean_up(timeout);
    return g_alert.get()(ns);
}

/// The sinks as a list of their own (a flush may run code that touches the service's list).
py::list sink_list(const SvcLogRD& s) {
    if (!PyList_Check(s.sinks.ptr())) return py::list();
    return py::reinterpret_steal<py::list>(PyList_GetSlice(s.sinks.ptr(), 0, PY_SSIZE_T_MAX));
}

/// __EnablePM; within the caller's step.
void enable_pm_locked(SvcLogRD& s) {
    if (truth(s.pm)) return;
    s.pm = py::bool_(true);
    for (H sink : sink_list(s))
        if (rdoutlets::is_active(sink)) rdoutlets::flush(sink);
}

void construct(H self) {
    SvcLogRD& s = part(self);
    s.lock = s.sinks = s.alert = s.pending = s.tcp = s.pm = py::none();
    bt2::init_root(self);
    iflogrdservice::service_type().attr("__init__")(self);
    if (!cls_attr(NM("singleton")).is_none()) return oec(ec::VFE_00984);
    O card = g_xsheet.get()(py::arg("runPhaseFreqMS_") = kFreqMS, py::arg("runPhaseMPTMS_") = kMaxProcMS,
                            py::arg("cceaseFreqMS_") = kCeaseMS);
    O run_alert = alert_of(g_timeout.get().attr("CreateTimeoutSec")(kRunLogAlertSec));
    if (!acoreservice::init_service(self, g_rbl_type.get().attr("eFwLogRDRbl"), card, run_alert)) return;
    O flush_alert = alert_of(g_timeout.get().attr("CreateTimeoutMS")(kFlushAlertMS));
    s.lock = pylocks::new_rlock(lockorder::Rank::logrd_service);
    s.alert = flush_alert;
    s.sinks = py::list();
    s.pending = lr_free();
    s.pm = py::bool_(false);
}

O get_instance(H bCreate_) {
    return acoreservice::singleton_instance(singleton_slots(), truth(bCreate_), ec::VFE_00985);
}

void stop_watch(SvcLogRD& s);

void clean_up(H self) {
    SvcLogRD& s = part(self);
    stop_watch(s);
    if (!acoreservice::is_published(singleton_slots(), self)) {
        // Never published: only the service base set up for it is released.
        if (!invalid(self)) acoreservice::service_type().attr(NM("_CleanUp"))(self);
        return;
    }
    acoreservice::unpublish(singleton_slots());
    s.alert = py::none();
    acoreservice::service_type().attr(NM("_CleanUp"))(self);
}

O to_string(H self, H bVerbose_) {
    if (is(self, NM("_isInvalid"))) return py::none();
    O annex = coretdbengine::get_text(tid::eSvcLogRD_ToString_001).attr("format")(cls_attr(NM("bHighlighting")));
    return acoreservice::service_type().attr(NM("_ToString"))(self, bVerbose_, annex);
}

/// The reports that sinks have for the others' output (a sink that could not write and is
/// disabled): each becomes an error line that every other active sink writes at once, or goes to
/// the standard error when no other sink can carry it. Within the caller's step (nothing is
/// logged).
void announce(SvcLogRD& s) {
    if (!PyList_Check(s.sinks.ptr())) return;
    for (H sink : sink_list(s)) {
        O notice = rdoutlets::take_notice(sink);
        if (notice.is_none()) continue;
        O line = logline::new_line(notice, logline::color(logline::kRed), logline::lr_type(logline::kLrErr));
        bool carried = false;
        for (H other : sink_list(s)) {
            if (other.is(sink) || !rdoutlets::is_active(other)) continue;
            rdoutlets::add_lr(other, line);
            rdoutlets::flush(other);  // at once: the report is about lines already lost
            carried = true;
        }
        if (!carried) rdoutlets::queue_stderr(py::str(notice) + py::str("\n"));
    }
}

/// Wakes the viewer watch (its wait on the sockets ends and it looks at the sink again).
void wake_watch(SvcLogRD& s) {
    if (s.wake_w < 0) return;
    const char b = 1;
    while (::write(s.wake_w, &b, 1) < 0 && errno == EINTR) {
    }
}

/// After a write of the TCP sink: when its viewer did not take everything, the watch waits for
/// room on the connection (it is woken for that once). Within the caller's step.
void watch_for_room(SvcLogRD& s) {
    if (s.tcp.is_none() || s.waits_for_room) return;
    if (rdoutlets::viewer_state(s.tcp).unsent) wake_watch(s);
}

/// A line that comes after the stop when no sink can carry it any more (the console sink off,
/// the file sink disabled, the TCP viewer's connection closed): the standard error gets its
/// text, so that the run's last lines (its summary) reach someone.
void write_to_stderr(H rec) { rdoutlets::queue_stderr(py::str(logline::line_text(rec)) + py::str("\n")); }

void add_lr_locked(SvcLogRD& s, H rec) {
    O t = logline::line_rtype(rec);
    if (logline::is_error_type(t) && !logline::is_error_type(s.pending)) s.pending = t;
    if (!PyList_Check(s.sinks.ptr())) return;
    O sinks = s.sinks;
    bool flushed = false, carried = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(sinks.ptr()); ++i) {
        O sink = py::reinterpret_borrow<O>(PyList_GET_ITEM(sinks.ptr(), i));
        // A full buffer is written now rather than losing its oldest record.
        if (rdoutlets::is_full(sink) && rdoutlets::is_active(sink)) {
            rdoutlets::flush(sink);
            flushed = true;
        }
        rdoutlets::add_lr(sink, rec);
        if ((logline::is_fatal_type(s.pending) || truth(s.pm)) && rdoutlets::is_active(sink)) {
            rdoutlets::flush(sink);
            flushed = true;
        }
        carried = carried || rdoutlets::is_active(sink);
    }
    if (flushed) {
        announce(s);
        watch_for_room(s);
    }
    if (s.stopped && !carried) write_to_stderr(rec);
}

void add_lr(H self, H logRec_) {
    SvcLogRD& s = part(self);
    Step h(s);
    add_lr_locked(s, logRec_);
}

void flush_backlog(H self, H backlog_, H bHLEnabled_) {
    SvcLogRD& s = part(self);
    // The configuration is asked and the new sinks made before the step (its class's _GetInstance
    // may be replaced; the sinks are nobody else's yet).
    O cfg = loaded(g_rte_cls, "svclogrd").attr(NM("_GetInstance"))();
    py::list made;
    O tcp = py::none();
    if (!is(cfg, NM("_isLogRDConsoleSinkDisabled"))) made.append(rdoutlets::console_sink_type()(bHLEnabled_));
    if (is(cfg, NM("_isLogRDFileSinkEnabled")))
        made.append(rdoutlets::file_sink_type()(cfg.attr(NM("_rdFileSinkConfig")).attr(NM("pyLogger"))));
    if (is(cfg, NM("_isLogRDTcpSinkEnabled"))) {
        tcp = rdoutlets::tcp_sink_type()(cfg.attr(NM("_rdTcpSinkConfig")).attr(NM("lineEnding")));
        made.append(tcp);
    }
    Step h(s);
    if (!PyList_Check(s.sinks.ptr())) s.sinks = py::list();  // an instance that never got its fields
    py::list sinks = py::reinterpret_borrow<py::list>(s.sinks);
    for (H sink : made) sinks.append(sink);
    if (!tcp.is_none()) s.tcp = tcp;
    for (H sink : sink_list(s)) {
        if (rdoutlets::is_active(sink)) {
            O t = rdoutlets::flush(sink, backlog_);
            if (logline::is_error_type(t) && !logline::is_error_type(s.pending)) s.pending = t;
        } else {
            for (H rec : backlog_) rdoutlets::add_lr(sink, rec);
        }
    }
    announce(s);
}

/// A pause of the viewer watch, in ms, before it tries again to open a listening socket that
/// could not be opened (the port is taken meanwhile).
constexpr int kListenRetryMS = 500;

/// The descriptor of the watch's listening socket, -1 without one.
int listener_fd(SvcLogRD& s) {
    if (s.listener.is_none()) return -1;
    O sock = getattr_or_none(s.listener, NM("_socket"));
    if (sock.is_none()) return -1;
    return py::int_(sock.attr(NM("fileno"))()).cast<int>();
}

void close_listener(SvcLogRD& s) {
    if (s.listener.is_none()) return;
    O l = std::move(s.listener);
    s.listener = py::none();
    l.attr(NM("_CleanUp"))();
}

/// Opens the listening socket on the TCP sink's address and port, non-blocking (an accept that
/// finds nobody answers None at once); no listener when it cannot be opened now. The first
/// _Listen puts the socket into the listening state and accepts at once: a viewer that connected
/// in between is answered (the caller serves it), None otherwise.
O open_listener(SvcLogRD& s, H ip, H port) {
    H lcls = tcpstream::listener_type();
    py::dict kw;
    kw[NM("ip_")] = ip;
    kw[NM("port_")] = port;
    kw[NM("timeout_")] = py::float_(0.0);
    O l = lcls(**kw);
    if (!is(l, NM("_isValid"))) return py::none();
    s.listener = l;
    return l.attr(NM("_Listen"))();
}

/// Whether the viewer on descriptor `fd` closed its end of the connection: what it sent is
/// read and dropped (a viewer has nothing to say), the end of its stream or an error means gone.
bool viewer_closed(int fd, short revents) {
    if (revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return true;
    if (!(revents & POLLIN)) return false;
    char scratch[4096];
    while (true) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return !(errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

/// Serves viewer `conn` on TCP sink `tcp` (which has none): the listening socket is closed (one
/// viewer at a time: nobody else is let in while it is served) and the viewer gets what the sink
/// holds. Within the caller's step.
void serve_viewer(SvcLogRD& s, H tcp, O conn) {
    close_listener(s);
    rdoutlets::set_socket(tcp, conn);
    rdoutlets::flush(tcp);
    announce(s);
}

/// Takes the viewer waiting at the listening socket, if any, for TCP sink `tcp` (which has none).
/// Within the caller's step.
void take_viewer(SvcLogRD& s, H tcp) {
    if (s.listener.is_none() || rdoutlets::is_active(tcp)) return;
    O conn = s.listener.attr(NM("_Listen"))();
    if (!conn.is_none()) serve_viewer(s, tcp, std::move(conn));
}

/// The viewer watch's thread: waits, GIL released, on the wake pipe and either the listening
/// socket (no viewer served) or the viewer's connection (its end, and room when bytes wait),
/// and acts within a step on what it finds: takes a new viewer (the listening socket is closed
/// first, so only one viewer is served), drops a viewer that left (its records go back to the
/// buffer, the listening socket opens again), sends what now has room. It ends on a stop request
/// or when the TCP sink has ended.
void watch_viewers(O self, O ip, O port) {
    SvcLogRD& s = part(self);
    const int wake = s.wake_r;
    while (!s.quit.load()) {
        struct pollfd fds[2] = {{wake, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        int vfd = -1;
        {
            Step h(s);
            if (s.quit.load() || s.tcp.is_none()) break;
            const rdoutlets::ViewerState v = rdoutlets::viewer_state(s.tcp);
            if (!v.open) break;
            s.waits_for_room = v.unsent;
            if (v.viewer_fd >= 0) {
                close_listener(s);
                vfd = v.viewer_fd;
                fds[1] = {vfd, static_cast<short>(POLLIN | POLLRDHUP | (v.unsent ? POLLOUT : 0)), 0};
            } else if (!rdoutlets::is_active(s.tcp)) {
                if (s.listener.is_none()) {
                    O early = open_listener(s, ip, port);
                    if (!early.is_none()) {
                        serve_viewer(s, s.tcp, std::move(early));
                        continue;
                    }
                }
                const int lfd = listener_fd(s);
                if (lfd >= 0)
                    fds[1] = {lfd, POLLIN, 0};
                else
                    timeout = kListenRetryMS;  // timed pause: the address cannot be listened on now
            }
        }
        int r;
        {
            NoGil nogil;
            do r = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
            while (r < 0 && errno == EINTR);
        }
        if (fds[0].revents & POLLIN) {
            char buf[64];
            while (::read(wake, buf, sizeof buf) > 0) {
            }
        }
        if (r <= 0 || fds[1].fd < 0 || !fds[1].revents) continue;
        Step h(s);
        if (s.quit.load() || s.tcp.is_none()) break;
        O tcp = s.tcp;
        if (vfd >= 0) {
            if (rdoutlets::viewer_state(tcp).viewer_fd != vfd) continue;  // another viewer by now
            if (viewer_closed(vfd, fds[1].revents)) {
                rdoutlets::viewer_left(tcp);
            } else if (fds[1].revents & POLLOUT) {
                rdoutlets::flush(tcp);
                announce(s);
            }
            continue;
        }
        take_viewer(s, tcp);
    }
    Step h(s);
    // A viewer whose connection is made but not yet taken would be reset by the listener's close:
    // it is taken, so that the end of the run sends it what is left and then the end of its stream.
    if (!s.tcp.is_none() && rdoutlets::viewer_state(s.tcp).open) take_viewer(s, s.tcp);
    close_listener(s);
}

bool watch_due(const SvcLogRD& s) {
    return s.watcher.is_none() && !s.stopped && !s.tcp.is_none() && rdoutlets::viewer_state(s.tcp).open;
}

/// The TCP sink's address and port as the configuration has them (asked before the step: its
/// class's _GetInstance may be replaced), or an empty pair when no viewer watch is to start.
std::pair<O, O> watch_address(const SvcLogRD& s) {
    if (!watch_due(s)) return {};
    O cfg = loaded(g_rte_cls, "svclogrd").attr(NM("_GetInstance"))().attr(NM("_rdTcpSinkConfig"));
    return {cfg.attr(NM("ip")), cfg.attr(NM("port"))};
}

/// Starts the viewer watch of the TCP sink on `ip` and `port` (asked by watch_address), once per
/// service, while it runs. GIL held.
void start_watch(H self, SvcLogRD& s, O ip, O port) {
    rv::assert_gil_held();
    if (!ip || !watch_due(s)) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    s.wake_r = fds[0];
    s.wake_w = fds[1];
    s.quit = false;
    O keep = py::reinterpret_borrow<O>(self);
    O target = py::cpp_function([keep, ip, port] {
        EngineThread engine_thread;
        watch_viewers(keep, ip, port);
    });
    O th = host("threading", "Thread")(py::arg("target") = target,
                                       py::arg("name") = coretdbengine::get_text(tid::eLogMsg_LogSink_TID_005),
                                       py::arg("daemon") = true);
    s.watcher = th;
    th.attr(NM("start"))();
}

/// Ends the viewer watch and waits for its thread (at most kWatchJoinSec). The caller does not
/// have a step (the thread makes its own). A thread that does not end keeps its pipe.
constexpr double kWatchJoinSec = 5.0;
void stop_watch(SvcLogRD& s) {
    if (s.watcher.is_none()) return;
    O th = std::move(s.watcher);
    s.watcher = py::none();
    s.quit = true;
    wake_watch(s);
    taskkit::join_thread(th, py::float_(kWatchJoinSec));
    if (truth(th.attr(NM("is_alive"))())) return;
    ::close(s.wake_r);
    ::close(s.wake_w);
    s.wake_r = s.wake_w = -1;
}

O run_executable(H self) {
    SvcLogRD& s = part(self);
    {
        auto [ip, port] = watch_address(s);
        Step h(s);
        if (!running(self)) {
            enable_pm_locked(s);
            return py::bool_(false);
        }
        start_watch(self, s, std::move(ip), std::move(port));
        bool do_flush = logline::is_error_type(s.pending);
        if (!do_flush && !s.alert.is_none()) do_flush = truth(s.alert.attr(NM("_CheckAlert"))());
        if (do_flush) {
            for (H sink : sink_list(s))
                if (rdoutlets::is_active(sink)) rdoutlets::flush(sink);
            announce(s);
            watch_for_room(s);
        }
        if (!logline::is_fatal_type(s.pending)) s.pending = lr_free();
    }
    return py::bool_(running(self));
}

/// The sinks' end of the run, once: what they hold is written, the viewer gets what is left
/// (for at most kViewerDrainSec), then its connection is closed and it sees the end of the
/// stream; the log file is closed too (a line written later opens it for its write only). The
/// teardown ends them; a run whose teardown never ran (a failed one) ends them at its join.
void end_sinks(SvcLogRD& s) {
    stop_watch(s);  // before the step: its thread makes its own
    // The console's lines so far are written, or their writer is stuck (the run's summary then
    // counts them as lost).
    rdoutlets::settle_writes();
    if (s.lock.is_none()) return;
    Step h(s);
    if (s.stopped) return;
    enable_pm_locked(s);
    announce(s);
    s.stopped = true;
    if (!s.tcp.is_none()) rdoutlets::close_viewer(s.tcp, kViewerDrainSec);
    for (H sink : sink_list(s)) rdoutlets::close_file(sink);
}

O tear_down(H self) {
    end_sinks(part(self));
    return py::bool_(running(self));
}

void end_run(H self) { end_sinks(part(self)); }

void bind_service(py::module_& m) {
    py::class_<SvcLogRD, acoreservice::AbsFwService, iflogrdservice::ILogRDService> cls(
        m, "_SvcLogRD", py::metaclass(bt2::object_meta()),
        py::custom_type_setup(&acoreservice::service_type_setup<SvcLogRD>));
    cls.attr("__doc__") = "The log-reader service: buffers the engine's log lines in its sinks and writes them out.";
    g_cls.set(cls);
    const O N = py::none();
    cls.attr("singleton") = N;
    cls.attr("taskProfile") = N;
    cls.attr("bHighlighting") = true;
    def_init(cls, &construct);
    cls.def("_IsPMEnabled", [](H self) {
        SvcLogRD& s = part(self);
        Step h(s);
        return s.pm;
    });
    cls.def("_AddLR", &add_lr, py::arg("logRec_"));
    cls.def("_FlushBacklog", &flush_backlog, py::arg("backlog_"), py::arg("bHLEnabled_"));
    cls.def("_EnablePM", [](H self) {
        SvcLogRD& s = part(self);
        Step h(s);
        enable_pm_locked(s);
    });
    cls.def_static("_GetInstance", &get_instance, py::arg("bCreate_") = false);
    cls.def(
        "_ToString", [](H self, H bVerbose_, H) { return to_string(self, bVerbose_); }, py::arg("bVerbose_") = false,
        py::arg("annex_") = N);
    cls.def("_CleanUp", &clean_up);
    cls.def("_TearDownExecutable", &tear_down);
    cls.def("_RunExecutable", &run_executable);
    cls.def(mangle("_SvcLogRD", "__EnablePM").c_str(), [](H self) {
        SvcLogRD& s = part(self);
        Step h(s);
        enable_pm_locked(s);
    });
    cls.def_property_readonly("srvLock", [](H self) { return part(self).lock; })
        .def_property_readonly("activeSinks", [](H self) { return part(self).sinks; })
        .def_property_readonly("flushAlert", [](H self) { return part(self).alert; })
        .def_property_readonly("pendingErrType", [](H self) { return part(self).pending; })
        .def_property_readonly("tcpSink", [](H self) { return part(self).tcp; })
        .def_property_readonly("bPMEnabled", [](H self) { return part(self).pm; });
    iflogrdservice::register_exact(cls, {&add_lr, &flush_backlog, &end_run});
}

}  // namespace

RV_MODULE(m) {
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.fws.acoreservice");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.logrd.iflogrdservice");
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb");
    py::module_ tk = py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit");
    g_rbl_type.set(tk.attr("_ERblType"));
    g_xsheet.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet").attr("_TaskXSheet"));
    g_alert.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.timekit").attr("_TimeAlert"));
    g_timeout.set(py::module_::import("redovurava._qrte._duv.fwssys.fwcore.base.gdeadline").attr("_Timeout"));
    py::module_::import("redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf");
    g_rte_cls.set(py::module_::import("redovurava._qrte._rfwa.corerteconfig").attr("_CoreRteConfig"));
    bind_service(m);
}

}  // namespace rv::svclogrd
