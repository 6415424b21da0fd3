"""Task utilities: task ids and the platform-thread operations of _TaskKit."""
import enum
import os
import signal
import sys
import threading
import time

import pytest

from helpers import code, run_snippet
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskIDDefines as D
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit as K
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd
from rvtest import taskkit_probe as probe

MIN_INT = -(2**63)


@pytest.fixture
def fresh_ids():
    """Counters dropped and created again: every range starts at its beginning."""
    K._DepInjection(Cmd.eDeInject)
    K._DepInjection(Cmd.eInject)
    yield
    K._DepInjection(Cmd.eDeInject)


# --- task ids ---------------------------------------------------------------------------


def test_id_scheme_constants():
    assert (D._STARTUP_THREAD_ID, D._TASK_ID_RANGE_SIZE, D._TASK_ID_BASE_FACTOR, D._ENCL_TASK_ID_BASE_FACTOR) == (
        1001, 100000, 5, 1)
    assert (D._PUID_BASE, D._UTASK_ID_BASE, D._CORETASK_ID_BASE, D._AENCL_TASK_ID_BASE) == (2000, 501000, 1001, 101000)
    assert D._INVALID_TASK_ID == K.GetInvalidTaskID() == MIN_INT
    assert D.GetStartupThreadID() == 1001


def test_first_ids_of_each_range_and_flag_precedence(fresh_ids):
    assert tuple(K.GetNextTaskID(False)) == (1002, None)
    assert tuple(K.GetNextTaskID(False, bAEnclHThrd_=True)) == (101001, None)
    tid, index = K.GetNextTaskID(True)
    assert (tid, index) == (501001, 1)
    assert tuple(K.GetNextProcessID()) == (2001, 1)
    # The startup thread's id wins and touches no counter; auto-enclosing wins over the app flag.
    assert tuple(K.GetNextTaskID(True, True, True)) == (1001, None)
    assert tuple(K.GetNextTaskID(True, bAEnclHThrd_=True)) == (101002, None)
    assert tuple(K.GetNextTaskID(False)) == (1003, None)
    assert tuple(K.GetNextTaskID(True)) == (501002, 2)
    assert tuple(K.GetNextProcessID()) == (2002, 2)


def test_counter_created_on_demand_is_kept_by_the_injection_and_restarts_after_de_injection():
    K._DepInjection(Cmd.eDeInject)
    assert tuple(K.GetNextTaskID(True)) == (501001, 1)
    K._DepInjection(Cmd.eInject)
    assert tuple(K.GetNextTaskID(True)) == (501002, 2)
    K._DepInjection(Cmd.eReInject)
    assert tuple(K.GetNextTaskID(True)) == (501003, 3)
    K._DepInjection(Cmd.eDeInject)
    K._DepInjection(Cmd.eInject)
    assert tuple(K.GetNextTaskID(True)) == (501001, 1)
    K._DepInjection(Cmd.eDeInject)


class _Int(enum.IntEnum):
    a = 1500
    b = 600000


@pytest.mark.parametrize(
    "value, core, app",
    [(1001, False, False), (1002, True, False), (100999, True, False), (101000, False, False),
     (2001, True, False), (101001, False, False), (501000, False, False), (501001, False, True),
     (2**70, False, True), (-(2**70), False, False), (_Int.a, True, False), (_Int.b, False, True),
     ("1500", False, False), (1500.0, False, False), (None, False, False), (object(), False, False)])
def test_validity_tests(value, core, app):
    assert (K.IsValidCoreTaskID(value), K.IsValidAppTaskID(value)) == (core, app)


def test_allocations_from_many_threads_have_no_duplicates_and_no_gaps(fresh_ids):
    K._DepInjection(Cmd.eDeInject)  # the first requests create the counters, all at once
    n_threads, per_thread = 8, 500
    barrier = threading.Barrier(n_threads)
    got = [[] for _ in range(n_threads)]

    def work(i):
        barrier.wait()
        for _ in range(per_thread):
            got[i].append((K.GetNextTaskID(i % 2 == 0), K.GetNextProcessID()))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    pairs = [p for g in got for p in g]
    apps = sorted(tuple(t) for t, _ in pairs if t.uid > 501000)
    cores = sorted(t.uid for t, _ in pairs if t.uid < 501000)
    procs = sorted(tuple(p) for _, p in pairs)
    half = n_threads // 2 * per_thread
    assert apps == [(501000 + i, i) for i in range(1, half + 1)]
    assert cores == list(range(1002, 1002 + half))
    assert procs == [(2000 + i, i) for i in range(1, 2 * half + 1)]


def test_allocation_racing_with_de_injection_hands_out_only_valid_ids(fresh_ids):
    stop = threading.Event()
    bad = []

    def allocate():
        while not stop.is_set():
            tid, index = K.GetNextTaskID(True)
            if not (K.IsValidAppTaskID(tid) and index == tid - 501000):
                bad.append((tid, index))

    threads = [threading.Thread(target=allocate) for _ in range(3)]
    for t in threads:
        t.start()
    for _ in range(2000):
        K._DepInjection(Cmd.eDeInject)
        K._DepInjection(Cmd.eInject)
    stop.set()
    for t in threads:
        t.join()
    assert bad == []


@pytest.mark.parametrize("aencl, first, last", [(False, 1002, 100999), (True, 101001, 501000)])
def test_end_of_a_range_answers_the_invalid_id_and_never_the_next_range(fresh_ids, reports, aencl, first, last):
    assert probe.allocate(1, aencl=aencl) == (first, 0)
    assert probe.allocate(last - first, aencl=aencl) == (last, 0)
    assert reports.take() == []
    assert tuple(K.GetNextTaskID(False, bAEnclHThrd_=aencl)) == (MIN_INT, None)
    assert probe.allocate(1, aencl=aencl) == (MIN_INT, 0)
    assert reports.codes() == [code("VFE_00330")] * 2
    assert tuple(K.GetNextTaskID(True)) == (501001, 1)  # the next range is untouched
    K._DepInjection(Cmd.eDeInject)
    assert probe.allocate(1, aencl=aencl) == (first, 0)


def test_cpp_and_python_allocations_share_the_counters(fresh_ids):
    assert probe.allocate(2, app=True) == (501002, 2)
    assert tuple(K.GetNextTaskID(True)) == (501003, 3)
    assert probe.next_process_id() == (2001, 1)
    assert probe.allocate(1, encl_sthrd=True) == (1001, 0)


# --- thread identity --------------------------------------------------------------------


def _run_in_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()))
    t.start()
    t.join()
    return out["r"]


def test_thread_uids_are_the_identity_of_the_thread_objects():
    cur = threading.current_thread()
    assert K.GetPyThreadUID(None) is None
    assert K.GetPyThreadUID(cur) == K.GetPyThreadUID(cur) == id(cur) == K.GetCurPyThreadUID() == probe.cur_uid()
    assert K.GetCurPyThread() is cur
    other = _run_in_thread(lambda: (K.GetCurPyThreadUID(), probe.cur_uid(), id(threading.current_thread())))
    assert other[0] == other[1] == other[2] != id(cur)


def test_thread_uid_of_a_thread_not_started_by_threading():
    import _thread

    done, out = threading.Event(), {}

    def run():
        out["r"] = (K.GetCurPyThreadUID(), probe.cur_uid(), id(threading.current_thread()))
        done.set()

    _thread.start_new_thread(run, ())
    assert done.wait(10)
    assert out["r"][0] == out["r"][1] == out["r"][2]


def test_thread_tests():
    cur, main = threading.current_thread(), threading.main_thread()
    blocker = threading.Event()
    other = threading.Thread(target=blocker.wait)
    other.start()
    try:
        assert K.GetMainPyThread() is main
        for value, is_cur, is_main in [(cur, True, cur is main), (other, False, False), (None, False, False),
                                       (5, False, False), ("MainThread", False, False)]:
            assert (K.IsCurPyThread(value), K.IsMainPyThread(value)) == (is_cur, is_main), value
        assert K.IsMainPyThread(main)
        assert not K.IsStartupThread(None)
    finally:
        blocker.set()
        other.join()


def test_runtime_id_is_the_native_id_of_each_thread():
    assert K.IsNativeThreadIdSupported() and D._NATIVE_THREAD_ID_SUPPORT_EVAL == 1
    assert K.GetCurPyThreadRuntimeID() == probe.runtime_id() == threading.get_native_id()
    other = _run_in_thread(lambda: (K.GetCurPyThreadRuntimeID(), threading.get_native_id()))
    assert other[0] == other[1] != threading.get_native_id()


def test_forked_child_sees_its_own_ids():
    assert K.GetCurPyThreadRuntimeID() == threading.get_native_id()
    assert K.GetCurPyThreadUID() == id(threading.current_thread())
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        ok = K.GetCurPyThreadRuntimeID() == threading.get_native_id() == os.getpid()
        ok = ok and probe.cur_uid() == id(threading.current_thread())
        os.write(w, b"1" if ok else b"0")
        os._exit(0)
    os.close(w)
    os.waitpid(pid, 0)
    assert os.read(r, 1) == b"1"
    os.close(r)


def test_a_fresh_process_makes_the_first_asking_thread_the_startup_thread():
    out = run_snippet("""
        import threading
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit as K
        res = {}
        t = threading.Thread(target=lambda: res.setdefault("r", K.IsStartupThread(threading.current_thread())))
        t.start(); t.join()
        print(res["r"], K.IsStartupThread(threading.current_thread()), K.GetStartupThread().hostThreadName == t.name)
    """)
    assert out.split() == ["True", "False", "True"]


def test_other_interpreter_answers_through_the_system_info_seam():
    # Native ids unsupported and no GIL: what an older or a free-threaded host would answer.
    out = run_snippet("""
        import threading
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo
        _SystemInfo._IsPythonVersionCompatible = staticmethod(lambda *a, **k: False)
        _SystemInfo._IsGilDisabled = staticmethod(lambda: True)
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit as K, _TaskIDDefines as D
        print(D._NATIVE_THREAD_ID_SUPPORT_EVAL, K.IsNativeThreadIdSupported(), D._NATIVE_THREAD_ID_SUPPORT_EVAL,
              K.GetCurPyThreadRuntimeID() == threading.get_ident(), K._IsGilDisabled(), K._IsGilDisabled())
    """)
    assert out.split() == ["-1", "False", "0", "True", "True", "True"]


def test_gil_state_is_asked_once_and_by_the_id_injection():
    out = run_snippet("""
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo, _EDepInjCmd
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit as K
        asked = []
        _SystemInfo._IsGilDisabled = staticmethod(lambda: asked.append(1) or False)
        K._DepInjection(_EDepInjCmd.eDeInject)
        print(len(asked), K._IsGilDisabled(), K._IsGilDisabled(), len(asked))
    """)
    assert out.split() == ["1", "False", "False", "1"]


@pytest.mark.parametrize(
    "name, ok",
    [("", False), ("a b", False), ("a\tb", False), ("a\u00a0b", False), ("a\nb", False), ("a\u200bb", False),
     ("Task_01", True), ("Aufgabe-\u00fc\u00df\u65e5", True), ("x" * 1000, True), (42, False), (None, False),
     (b"bytes", False)])
def test_alias_names(name, ok):
    assert K.IsValidAliasName(name) is ok


# --- sleep, start and join --------------------------------------------------------------


@pytest.mark.parametrize("ms, at_least", [(20, 0.020), (0, 0.001), (-5, 0.001), (None, 0.001), (2.5, 0.001),
                                          ("7", 0.001), (True, 0.001)])
def test_sleep_ms_sleeps_at_least_the_corrected_time(ms, at_least):
    t0 = time.monotonic()
    K.SleepMS(ms)
    assert time.monotonic() - t0 >= at_least


@pytest.mark.parametrize("sleep", [K.SleepMS, probe.sleep_ms])
def test_sleep_releases_the_gil(sleep):
    started = threading.Event()

    def sleeper():
        started.set()
        sleep(3000)

    t = threading.Thread(target=sleeper, daemon=True)
    t.start()
    assert started.wait(10)
    sum(range(10000))  # runs while the sleeper sleeps: it does not hold the GIL
    assert t.is_alive()


def _interrupt_main_when(entered):
    """A thread that sends SIGINT to the main thread once `entered` is set."""

    def run():
        entered.wait(10)
        time.sleep(0.05)  # give the main thread time to block (the signal works either way)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    t = threading.Thread(target=run)
    t.start()
    return t


@pytest.mark.parametrize("sleep", [K.SleepMS, probe.sleep_ms])
def test_sigint_ends_a_sleep_on_the_main_thread(sleep):
    entered = threading.Event()
    sender = _interrupt_main_when(entered)
    t0 = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        entered.set()
        sleep(10000)
    assert time.monotonic() - t0 < 1.0
    sender.join()


def test_sigint_ends_a_join_on_the_main_thread():
    release = threading.Event()
    worker = threading.Thread(target=release.wait)
    worker.start()
    entered = threading.Event()
    sender = _interrupt_main_when(entered)
    t0 = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            entered.set()
            K.JoinPyThread(worker)
        assert time.monotonic() - t0 < 1.0
        assert worker.is_alive()  # the interrupted join leaves the running thread as it is
    finally:
        release.set()
        sender.join()
        K.JoinPyThread(worker)
    assert not worker.is_alive()


def test_join_with_timeout_returns_on_time_with_the_thread_alive():
    release = threading.Event()
    worker = threading.Thread(target=release.wait)
    worker.start()
    t0 = time.monotonic()
    K.JoinPyThread(worker, 0.5)
    elapsed = time.monotonic() - t0
    assert worker.is_alive() and 0.5 <= elapsed < 5
    release.set()
    K.JoinPyThread(worker)
    assert not worker.is_alive()


def test_join_wakes_when_the_thread_ends():
    go = threading.Event()
    worker = threading.Thread(target=go.wait)
    worker.start()
    threading.Timer(0.05, go.set).start()
    K.JoinPyThread(worker, 30)
    assert not worker.is_alive()


@pytest.mark.parametrize("thread, error", [(threading.Thread(target=int), RuntimeError),
                                           (threading.current_thread(), RuntimeError),
                                           (42, AttributeError)])
def test_what_the_host_join_refuses_reaches_the_caller(thread, error):
    with pytest.raises(error):
        K.JoinPyThread(thread)


@pytest.mark.parametrize("no_delay", [True, False])
def test_start_host_thread(no_delay):
    ran, release = threading.Event(), threading.Event()

    def run():
        ran.set()
        release.wait()

    t = threading.Thread(target=run)
    assert K._StartHThread(t, no_delay) is True
    assert ran.wait(10)
    assert K._StartHThread(t) is False  # running: left alone
    release.set()
    t.join()
    with pytest.raises(RuntimeError):  # ended: the host refuses a second start
        K._StartHThread(t)
    assert K._StartHThread(42) is False
    assert K._StartHThread(None) is False


def test_pre_run_delay_is_zero():
    assert getattr(K, "_TaskKit__HMPRVZ")() == 0
    assert K._HMVPR() is None


def test_platform_names():
    import time as host_time

    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp import lockresb

    assert taskkit._PyThread is threading.Thread and taskkit._PySleep is host_time.sleep
    assert taskkit._PyRLock is lockresb._PyRLock
    lock = taskkit._PyRLock()
    with lock:
        with lock:
            pass


def test_pause_record_by_call_site():
    """While the record is on, each pause keeps its call site, length, begin and end and thread;
    off, nothing is kept. Two threads' pauses are told apart by their native ids."""
    probe.record_pauses(True)
    try:
        K.SleepMS(2)
        th = threading.Thread(target=lambda: probe.sleep_ms(1))
        th.start()
        th.join(10)
        recs = probe.take_pauses()
    finally:
        probe.record_pauses(False)
    assert [(os.path.basename(f), ms) for f, _, ms, *_ in recs] == [("threads.cpp", 2), ("taskkit_probe.cpp", 1)]
    (_, _, _, a0, a1, tid0), (_, line, _, b0, b1, tid1) = recs
    assert a1 - a0 >= 2_000_000 and b1 - b0 >= 1_000_000 and a1 <= b0
    assert tid0 == threading.get_native_id() and tid1 == th.native_id and line > 0
    K.SleepMS(1)
    assert probe.take_pauses() == []


def test_pause_record_of_timed_state_waits():
    """A timed state wait that blocks is a pause of the length asked for, at its call site; one
    whose condition holds at once is none."""
    probe.record_pauses(True)
    try:
        assert probe.state_wait(3, False) is False
        assert probe.state_wait(50, True) is True
        recs = probe.take_pauses()
    finally:
        probe.record_pauses(False)
    [(f, line, ms, t0, t1, tid)] = recs
    assert (os.path.basename(f), ms, tid) == ("taskkit_probe.cpp", 3, threading.get_native_id())
    assert t1 - t0 >= 3_000_000 and line > 0


def test_ctrl_c_during_a_thread_start_leaves_it_started():
    """A Ctrl-C that ends the host's start once the new thread runs: the start answers true and the
    interrupt comes again at the caller's next check of signals (not lost, and not raised from the
    start, whose caller would take the running thread for not started). The test's handler raises
    the first time, as the default one does, and only counts the second."""
    entered, go, ran = threading.Event(), threading.Event(), threading.Event()
    calls = []

    def handler(signum, frame):
        calls.append(signum)
        if len(calls) == 1:
            raise KeyboardInterrupt

    class Slow(threading.Thread):
        def _bootstrap_inner(self):  # holds the host's start waiting until the test lets it go
            entered.set()
            go.wait(10)
            super()._bootstrap_inner()

    th = Slow(target=ran.set)
    main = threading.main_thread().ident

    def interrupt():
        entered.wait(10)
        signal.pthread_kill(main, signal.SIGINT)
        go.set()

    helper = threading.Thread(target=interrupt)
    old = signal.signal(signal.SIGINT, handler)
    try:
        helper.start()
        answer = K._StartHThread(th)
    finally:
        signal.signal(signal.SIGINT, old)
        helper.join(10)
        th.join(10)
    assert (answer, calls, ran.is_set()) == (True, [signal.SIGINT] * 2, True)


class SubThread(threading.Thread):
    """A thread class of its own (its liveness is asked through the host's is_alive)."""


class ToldAlive(threading.Thread):
    """A thread whose is_alive answers what the test tells it."""
    told = True

    def is_alive(self):
        return self.told


@pytest.mark.parametrize("make, state, alive", [
    (threading.Thread, "new", False),
    (threading.Thread, "running", True),
    (threading.Thread, "joined", False),
    (SubThread, "running", True),
    (SubThread, "joined", False),
], ids=lambda v: v if isinstance(v, str) else getattr(v, "__name__", str(v)))
def test_thread_liveness_answers_as_is_alive_from_another_thread(make, state, alive):
    """A host thread's liveness as the engine reads it from another thread: what is_alive answers,
    in each state of the thread."""
    release = threading.Event()
    t = make(target=release.wait)
    if state != "new":
        t.start()
    if state == "joined":
        release.set()
        t.join()
    try:
        assert probe.thread_alive(t) is alive
        assert t.is_alive() is alive
    finally:
        release.set()
        if state != "new":
            t.join()


def host_marks_ended(t):
    """Whether the host marks the thread `t` (its body over, not joined) ended, as is_alive would
    find it: its handle done from 3.13, its state lock given back before."""
    return t._handle.is_done() if sys.version_info >= (3, 13) else not t._tstate_lock.locked()


@pytest.mark.parametrize("state, alive", [("running", True), ("ended unjoined", False)])
def test_thread_liveness_of_a_host_thread_is_read_without_its_python_code(monkeypatch, state, alive):
    """A thread of the host's own class is read from its state, as is_alive reads it, with none of
    threading's Python code run (a collection that Python code starts could run a __del__ under the
    caller's locks); a thread whose body is over reads ended also before anything joined it."""
    release = threading.Event()
    t = threading.Thread(target=release.wait)
    t.start()
    if state != "running":
        release.set()
        deadline = time.monotonic() + 10
        while not host_marks_ended(t):
            assert time.monotonic() < deadline
            time.sleep(0.001)
    asked = []
    monkeypatch.setattr(threading.Event, "is_set", lambda self: asked.append(self) or self._flag)
    try:
        assert probe.thread_alive(t) is alive and asked == []
        assert t.is_alive() is alive and asked  # the host's own answer agrees
    finally:
        release.set()
        t.join()


@pytest.mark.parametrize("how", ["class", "instance"])
def test_thread_liveness_follows_each_answer_of_is_alive_after_a_running_read(how):
    """A running thread read twice, then its own is_alive (of its class, or set on the object)
    answers otherwise: each next read answers as it does, nothing is kept from the earlier reads."""
    release = threading.Event()
    t = (ToldAlive if how == "class" else threading.Thread)(target=release.wait)
    t.start()
    told = [True]
    if how == "instance":
        t.is_alive = lambda: told[0]
    try:
        assert probe.thread_alive(t) is True and probe.thread_alive(t) is True
        for answer in (False, True, False):
            told[0] = t.told = answer
            assert probe.thread_alive(t) is answer
    finally:
        release.set()
        t.join()
