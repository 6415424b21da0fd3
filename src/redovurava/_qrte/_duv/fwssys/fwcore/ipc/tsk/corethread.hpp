// Framework thread: _CoreThread, the framework task that runs application code on a host
// thread of its own (an XTask through its executor table, or a plain thread target), or
// that stands for a host thread which already runs (the startup thread, the host thread of
// the application's main task, an automatically enclosed thread).
#pragma once

#include "redovurava/_qrte/_duv/fwssys/fwcore/ipc/tsk/acoretask.hpp"

namespace rv::coremessage {
struct Parts;
}
namespace rv::coremessagehdr {
struct Query;
}

namespace rv::corethread {

/// _CoreThread's C++ part: its nine fields, None while unset. `md` (the data mutex) is None
/// exactly when the thread is invalid. Every member runs with the GIL held.
/// Locks: `ma` (the API mutex) is the outer lock of start, stop and join; inside it the
/// base's task-condition mutex `_tstMtx` (which also guards `s`) or `md`, never one inside
/// the other. `md` is also the mutex of the task error, the error handler and the cease
/// load block. No lock of the thread is held while application code runs.
struct RV_EXPORT CoreThread : acoretask::AbsCoreTask {
    py::object md = py::none();     ///< __md: data mutex (_Mutex)
    py::object ma = py::none();     ///< __ma: API mutex (_Mutex)
    py::object tp = py::none();     ///< __tp: the frozen thread profile
    py::object s = py::none();      ///< __s: start semaphore slot (read and written under _tstMtx)
    py::object xc = py::none();     ///< __xc: the thread's execution card
    py::object ag = py::none();     ///< __ag: API guide of the driven XTask
    py::object bA = py::none();     ///< __bA: the thread made (and owns) its profile
    py::object utr = py::none();    ///< __utr: _UTRefs of the driven XTask
    py::object xtors = py::none();  ///< __xtors: the XTask executor table (see executor_table)
    bool xtors_due = false;         ///< the table is made at its first read (a thread driving an XTask)

    bool invalid() const { return md.is_none(); }
    /// _GetLcCompID (the component the thread's kind and badge name), for the base's steps.
    py::object GetLcCompID() override;
};

/// The C++ part of a _CoreThread (or of a Python subclass's instance).
RV_EXPORT CoreThread& part(py::handle self);

/// The connection's members that a framework thread calls in C++, set once at load by the
/// connection's module. Each answers -1 for a connection that does not keep the engine's own
/// member, which is then called by name.
struct ConnHooks {
    /// `conn._UpdateUTD(task)` (at the thread's construction and at each state change of an
    /// exact thread): 1 or 0 for its result.
    int (*update)(py::handle conn, py::handle task) = nullptr;
    /// `conn._DisconnectUTask()` (at the thread's clean-up): 1 when done.
    int (*disconnect)(py::handle conn) = nullptr;
    /// `conn._PcSetLcDelegate(delegate)` (the thread's lifecycle delegate passed on): 1 when done.
    int (*set_lc_delegate)(py::handle conn, py::handle delegate) = nullptr;
};
RV_EXPORT void set_conn_hooks(const ConnHooks& hooks);

/// The class _CoreThread (valid once corethread is imported).
RV_EXPORT py::handle core_thread_type();

/// Whether `obj` is a _CoreThread.
RV_EXPORT bool is_core_thread(py::handle obj);

/// `cls._CreateThread(...)` (a thread not marked as enclosing automatically) run in C++ when
/// `cls` is exactly _CoreThread and keeps its own _CreateThread: the new thread or None. A null
/// object, with nothing done, for any other class (call it by name).
RV_EXPORT py::object create_thread_direct(py::handle cls, py::handle fwthrdPrf_, py::handle utaskConn_,
                                          py::handle taskName_, py::handle enclHThrd_, py::handle bASEnclHThrd_,
                                          py::handle thrdTgtCIF_, py::handle args_, py::handle kwargs_,
                                          py::handle tpAttrs_);

/// `task.StartTask(semStart_, tskOpPCheck_, curTask_)` run in C++ when `task` is exactly a
/// _CoreThread whose class keeps its own StartTask and _StartTask: 1 or 0 for its answer. -1,
/// with nothing done, for any other object (call it by name).
RV_EXPORT int start_task_direct(py::handle task, py::handle semStart_, py::handle tskOpPCheck_, py::handle curTask_);

/// Whether `thread` is exactly a _CoreThread that keeps its class's own _SendMessage (nothing
/// replaced on the class or the instance): then send_message_kept is its answer.
RV_EXPORT bool keeps_own_send(py::handle thread);
/// `thread._SendMessage(msg)` of such a thread, run in C++.
/// `read`: what the sender's relay has just read of the message (an exact API message over an exact
/// header that keeps its class's own isValid, found valid and not internal); the send takes that
/// reading in place of reading the message again while no road of the host-ran count was taken
/// since `at` (null: none).
struct SendReading {
    hostran::Since at{"corethread:send-reading"};
    py::handle msg;
    const coremessage::Parts* parts = nullptr;  ///< as xmsgcoreimpl::outgoing_parts answers them
    const coremessagehdr::Query* query = nullptr;
};
RV_EXPORT bool send_message_kept(py::handle thread, py::handle msg, const SendReading* read = nullptr);

/// What a connection's record update (`_UpdateUTD`) reads of its framework thread: `isValid`,
/// `taskEmblem`, `daprofile`, `dHThrd`, `sendOperator` and `_tskState`.
struct ConnReads {
    bool valid = false;
    py::object emblem, profile, host_thread, send_operator, state;
};
/// Those reads of an exact _CoreThread that keeps its class's own members, in C++: true. False,
/// nothing read, for any other object (ask it by name). GIL held.
RV_EXPORT bool conn_reads(py::handle task, ConnReads& out);

/// Drops the framework threads' dispatcher cache (the class attribute `__FwDispRbl` that sends
/// fill) when it holds `svc`: called when a service leaves the service table, so that a later
/// run's sends look up that run's dispatcher. Nothing before corethread is imported.
RV_EXPORT void forget_service(py::handle svc);

}  // namespace rv::corethread
