"""End-to-end scenarios of message delivery under load, through the public package alone, run in a
fresh child process by test_e2e_delivery.py: bursts into receivers of several cycles and with a
blocking queue, a forwarding chain, a broadcast to eight receivers (none lost, none twice, in
order per sender), four senders into one receiver with each form of payload, sends from tasks
and plain threads at once while tasks start and stop, many receivers each reached by its id while
their set changes, a receiver that stops taking messages
(its messages given up after the bound, reported once with their count), and sends retried to a
task that has ended (refused, reported once with their count)."""
import threading
import time

from fwkit import settle_threads, thread_set, wait_for

LABEL = 7301


def _tasks(q):
    """The public task classes of the scenarios (made in the child, after the import)."""

    class Rx(q.XTask):
        """Records (sender, n) of every message; forwards each payload to `fwd` when set."""

        def __init__(self, name, cycle_ms, blocking=False, fwd=None, hold=None):
            cfg = q.XTaskConfig()
            cfg.aliasName, cfg.isExternalQueueEnabled, cfg.runPhaseFrequencyMS = name, True, cycle_ms
            cfg.isExternalQueueBlocking = blocking
            super().__init__(cfg)
            self.got, self.fwd, self.hold, self.errors = [], fwd, hold, []
            self.entered = threading.Event()  # set when a callback starts (before the hold)

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            try:
                self.entered.set()
                if self.hold is not None:
                    self.hold.wait(60)  # stops taking messages until released
                c = xmsg_.msgPayload.payloadContainer
                n = c["n"]
                if "long" in c and (c["long"], c["text"]) != LONG_VALUES:
                    self.errors.append(f"message {n}: long values changed")
                self.got.append((xmsg_.msgHeader.msgSender, n))
                if self.fwd is not None:
                    send(q, self.fwd.taskUID, n)
            except BaseException as e:
                self.errors.append(repr(e))
            return q.EExecutionCmdID.CONTINUE

    class Tx(q.XTask):
        """Sends `count` messages (0..count-1) in its first run-phase cycle through `how`."""

        def __init__(self, name, how, count, queued=False):
            cfg = q.XTaskConfig()
            cfg.aliasName, cfg.runPhaseFrequencyMS = name, 10
            cfg.isExternalQueueEnabled = queued  # a queued task runs on a runnable of its own
            super().__init__(cfg)
            self.how, self.count, self.accepted, self.done, self.errors = how, count, 0, threading.Event(), []

        def RunXTask(self):
            if self.isFirstRunPhaseIteration:
                try:
                    self.accepted = self.how(self.count)
                except BaseException as e:
                    self.errors.append(repr(e))
                self.done.set()
            return q.EExecutionCmdID.CONTINUE

    return Rx, Tx


LONG_VALUES = (bytes(range(256)) * 8, "\u20ac" * 700)  # long enough to travel by reference

PAYLOADS = {
    "xpayload": lambda q, n: q.CreatePayload({"n": n}),
    "dict": lambda q, n: {"n": n},
    "long values": lambda q, n: {"n": n, "long": LONG_VALUES[0], "text": LONG_VALUES[1]},
    "unserialised": lambda q, n: q.CreatePayload({"n": n}, bSkipSerDes_=True),
}


def send(q, to, n, retry_for=30.0, payload="xpayload"):
    """Sends message n to `to` with the payload `payload` names (or that `payload(q, n)` answers);
    a refused send (no room left) is tried again, for a bounded time."""
    end = time.monotonic() + retry_for
    pause = threading.Event()
    make = payload if callable(payload) else PAYLOADS[payload]
    while not q.SendMessage(to, LABEL, q.EXmsgPredefinedID.DontCare, make(q, n)):
        if time.monotonic() > end:
            raise AssertionError(f"message {n} to {to} refused for {retry_for} s")
        pause.wait(0.001)  # the backlog is full: the receiver drains it
    return True


def _run(q, tasks, senders, expect, timeout=120.0, options=None, ended=()):
    """Starts the framework (with the start `options` given) and the tasks, waits for the senders
    and for every receiver's expected count, stops (but those of `ended`, which ended on their own)
    and joins everything; answers nothing, fails on a loss, a duplicate or a wrong order."""
    before = thread_set()
    assert (q.StartQvxFW(options) if options else q.StartQvxFW()) is True
    try:
        for t in tasks:
            assert t.Start() is True, t
        for s in senders:
            assert s.Start() is True, s
        for s in senders:
            assert s.done.wait(timeout), f"{s} did not finish sending"
            assert s.errors == [], s.errors
        for rx, n in expect:
            wait_for(lambda: len(rx.got) >= n, timeout, f"{n} messages at {rx.taskUID} (has {len(rx.got)})")
        for rx, n in expect:
            assert rx.errors == [], rx.errors
            assert len(rx.got) == n, (len(rx.got), n)  # none twice
            for s in senders:
                mine = [m for sender, m in rx.got if sender == s.taskUID]
                if mine:
                    assert mine == list(range(len(mine))), "lost or out of order from %s" % s.taskUID
    finally:
        stopped = all([t.Stop() for t in tasks + senders if t not in ended])
        joined = all([t.Join(10.0) for t in tasks + senders])
        fw = q.StopQvxFW() and q.JoinQvxFW()
    assert stopped and joined and fw, (stopped, joined, fw)
    assert settle_threads(before) == []
    assert q.IsLcFailureFree() is True


def _by_name():
    """Replaces the connection's hand-over, the runnable's send and its push on their classes by
    wrappers of the engine's own members; answers the calls counted per name."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
    calls = {}
    for cls, name in ((_AppTaskConn, "_SendXMsg"), (_AbsRunnable, "_SendMessage"), (_AbsRunnable, "_PushMessage")):
        def wrapper(self, *args, _own=cls.__dict__[name], _name=name, **kwargs):
            calls[_name] = calls.get(_name, 0) + 1
            return _own(self, *args, **kwargs)
        setattr(cls, name, wrapper)
    return calls


def _states_by_name():
    """Replaces the state queries that a runnable's send asks on the application tasks' runnable
    class by wrappers of the engine's own; answers the reads counted per name."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl
    calls = {}
    for name in ("_isInvalid", "_isInLcCeaseMode", "_isAborting", "_isStarted", "_isRunning"):
        def get(self, _own=_AbsRunnable.__dict__[name], _name=name):
            calls[_name] = calls.get(_name, 0) + 1
            return _own.__get__(self)
        setattr(_AppTaskRbl, name, property(get))
    return calls


def burst(via, count, cycle_ms, blocking=False, road="engine"):
    """One sender's burst of `count` messages into one receiver. Road "engine": from a task
    without a queue; "queued sender": from a task with an external queue (sent through its
    runnable); "by name": that sender, through the wrappers of _by_name; "states by name": that
    sender, with the state queries of _states_by_name."""
    import quarvex as q

    calls = _by_name() if road == "by name" else _states_by_name() if road == "states by name" else None
    Rx, Tx = _tasks(q)
    rx = Rx("Rx", cycle_ms, blocking)
    tx = Tx("Tx", lambda n: sum(send(q, rx.taskUID, i) for i in range(n)), count, queued=road != "engine")
    _run(q, [rx], [tx], [(rx, count)])
    assert tx.accepted == count
    if road == "by name":  # every hand-over and send went by name, and pushes did too
        assert calls["_SendXMsg"] >= count and calls["_SendMessage"] >= count and calls["_PushMessage"] > 0, calls
    elif calls is not None:  # every send asked the sender's state by name
        assert all(calls.get(n, 0) >= count for n in ("_isInvalid", "_isStarted", "_isRunning")), calls


def chain(via, count):
    """Tx -> Mid -> Rx: Mid forwards each message it gets."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    rx = Rx("Rx", 50)
    mid = Rx("Mid", 5, fwd=rx)
    tx = Tx("Tx", lambda n: sum(send(q, mid.taskUID, i) for i in range(n)), count)
    _run(q, [rx, mid], [tx], [(mid, count), (rx, count)])
    assert [s for s, _ in rx.got] == [mid.taskUID] * count


def senders(via, count, payload, senders=4):
    """Four sender tasks send `count` messages each into one receiver at once."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    rx = Rx("Rx", 5)
    txs = [Tx(f"Tx{i}", lambda n: sum(send(q, rx.taskUID, k, payload=payload) for k in range(n)), count)
           for i in range(senders)]
    _run(q, [rx], txs, [(rx, count * senders)])
    assert [tx.accepted for tx in txs] == [count] * senders
    assert sorted(s for s, _ in rx.got) == sorted(tx.taskUID for tx in txs for _ in range(count))


def senders_into_receivers(via, count, senders=4, receivers=8):
    """Four queued sender tasks each send `count` messages to every one of eight receivers of
    different cycles, in turns, at once: each receiver gets every message once, in order per
    sender."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    rxs = [Rx(f"Rx{i}", (5, 50, 100)[i % 3], blocking=i % 2 == 1) for i in range(receivers)]

    def to_all(n):
        return sum(send(q, rx.taskUID, k) for k in range(n) for rx in rxs) // len(rxs)

    txs = [Tx(f"Tx{i}", to_all, count, queued=True) for i in range(senders)]
    _run(q, rxs, txs, [(rx, count * senders) for rx in rxs])
    assert [tx.accepted for tx in txs] == [count] * senders


# The relays of a send from a queued task, each with the ways its member can be replaced: on its
# class, or by a subclass the send reaches (the hand-over's owner given to the message API, the
# application tasks' runnable class, the sender's own task class, the message API manager's class
# the public calls are bound to). Their instances keep no
# attributes of their own (the task object's members here are properties, which an instance
# attribute does not shadow). The public send's first relay is the message API manager's send; the
# task board's function that answers the published task manager is replaced on its module. The
# hand-over's relays: the sender's task object (read attached),
# the task manager's look-up by id and the framework task's state; the task look-ups read the
# connection's agent's task object and ask the lifecycle proxy's mode. The receiver's relays are its
# runnable's push, task id and operating state (the dispatcher's target reads); the runnable's
# state (its running query) is read by the sender's checks too. The runnables' published dispatcher
# (a class attribute, not a member) is replaced by a stand-in that counts the sends it is handed.
# The receiver asks the lifecycle proxy after each callback whether the lifecycle has a failure and
# which mode it is in (RECEIVER_RELAYS: their calls are counted once every message arrived).
RECEIVER_RELAYS = ("receiver's lifecycle failure", "receiver's lifecycle mode")
RELAY_WAYS = {
    "message API manager": ("class", "subclass"),
    "task board": ("class",),
    "hand-over owner": ("class", "subclass"),
    "sender's task object": ("class", "subclass"),
    "task manager": ("class",),
    "sender's framework task": ("class",),
    "connection": ("class",),
    "connection's agent": ("class",),
    "lifecycle proxy": ("class",),
    "runnable": ("class", "subclass"),
    "dispatcher": ("class",),
    "published dispatcher": ("class",),
    "receiver's push": ("class", "subclass"),
    "receiver's task id": ("class", "subclass"),
    "sender's runnable state": ("class", "subclass"),
    "receiver's state": ("class", "subclass"),
    "receiver's lifecycle failure": ("class",),
    "receiver's lifecycle mode": ("class",),
}


def _relay(relay):
    """(class, member name) of a relay."""
    import quarvex as q
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgchiefimpl import _XMsgChiefImpl
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskagent import _AppTaskAgent
    from redovurava._qrte._duv.fwssys.fwcore.lc.lcdelegate import _LcDelegate
    return {"connection's agent": (_AppTaskAgent, "_xtInst"),
            "lifecycle proxy": (_LcDelegate, "_PxyIsLcDelegateModeNormal"),
            "receiver's lifecycle failure": (_LcDelegate, "_PxyHasLcAnyFailureState"),
            "receiver's lifecycle mode": (_LcDelegate, "_PxyGetLcDelegateOperationMode"),
            "message API manager": (_XMsgChiefImpl, "_SendXMsg"), "task board": (taskboard, "_TaskBoard"),
            "hand-over owner": (_AppTask, "_SendXMsg"), "connection": (_AppTaskConn, "_SendXMsg"),
            "sender's task object": (q.XTask, "isDetachedFromFW"), "task manager": (_TaskBoardImpl, "GetTask"),
            "sender's framework task": (_CoreTask, "isRunning"),
            "runnable": (_AbsRunnable, "_SendMessage"), "dispatcher": (_SvcDispatcher, "_DispatchMessage"),
            "published dispatcher": (_AbsRunnable, "_AbsRunnable__FwDispRbl"),
            "receiver's push": (_AbsRunnable, "_PushMessage"),
            "receiver's task id": (_AbsRunnable, "_agentTaskID"),
            "sender's runnable state": (_AbsRunnable, "_isRunning"), "receiver's state": (_AbsRunnable, "_isOperating")}[relay]


class _CountingDispatcher:
    """Stands in for the published dispatcher: counts each message handed to it and hands it on to
    the dispatcher it stands for (every other member read from that one)."""

    def __init__(self, disp, calls):
        self._disp, self._calls = disp, calls

    def _DispatchMessage(self, msg_):
        self._calls.append(1)
        return self._disp._DispatchMessage(msg_)

    def __getattr__(self, name):
        return getattr(self._disp, name)


def relay_replaced(via, relay, way, when, count=200):
    """A queued sender sends `count` messages to one receiver while one relay of its sends answers
    through a replacement of its member (a wrapper of the engine's own) that counts its calls,
    made before the first send or after the first half: every message arrives once and in order,
    and each send made after the replacement called it."""
    import quarvex as q
    from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl
    from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskrbl import _AppTaskRbl

    assert way in RELAY_WAYS[relay], (relay, way)
    cls, name = _relay(relay)
    own = getattr(cls, name)
    calls = []

    def wrapper(*args, **kwargs):
        calls.append(1)
        return own(*args, **kwargs)

    member = staticmethod(wrapper) if relay in ("hand-over owner", "message API manager") else wrapper
    if isinstance(own, property):  # a property's getter wrapped
        own = own.__get__
        member = property(wrapper)

    replaced_at = []

    def replace():
        replaced_at.append(len(calls))
        if relay == "published dispatcher":  # the one published once the framework runs
            setattr(cls, name, _CountingDispatcher(getattr(cls, name), calls))
        elif way == "class":
            setattr(cls, name, member)
        elif relay == "sender's task object":
            setattr(type(tx), name, member)  # the sender's own task class
        elif relay in ("runnable", "receiver's push", "receiver's task id", "sender's runnable state", "receiver's state"):
            setattr(_AppTaskRbl, name, member)  # the application tasks' runnable class
        elif relay == "message API manager":  # the class the public calls are bound to
            from redovurava._qrte._rfwg.gwimplaa import _GImpDpy
            _GImpDpy._CXMsgChiefImpl = type("Replacing" + cls.__name__, (cls,), {name: member})
        else:
            xmsgchiefimpl._SetAppTaskClass(type("Replacing" + cls.__name__, (cls,), {name: member}))

    Rx, Tx = _tasks(q)
    rx = Rx("Rx", 5)
    half = count // 2 if when == "between" else 0
    after = []

    def sends(n):
        if half == 0:
            replace()
        sent = sum(send(q, rx.taskUID, k) for k in range(half))
        if half:
            replace()
        before = len(calls)
        sent += sum(send(q, rx.taskUID, k) for k in range(half, n))
        after.append(len(calls) - before)
        return sent

    tx = Tx("Tx", sends, count, queued=True)
    try:
        _run(q, [rx], [tx], [(rx, count)])
    finally:
        xmsgchiefimpl._SetAppTaskClass(None)
        if isinstance(getattr(cls, name), _CountingDispatcher):
            setattr(cls, name, getattr(cls, name)._disp)
    assert tx.accepted == count
    if relay in RECEIVER_RELAYS:  # each message sent after the replacement is received after it
        assert len(calls) - replaced_at[0] >= count - half, (replaced_at, len(calls))
    else:
        assert after and after[0] >= count - half, (after, len(calls))


def state_written_between_sends(via, write, count=50):
    """A queued sender sends `count` messages to one receiver, then writes from Python the state that
    its next send's checks read (`write`: "stopped", its own stop request; "detached", its detachment,
    which disconnects it), then sends once more: every message before the write arrives once and in
    order, and the send after it is refused (answers 0) and delivers nothing."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    rx = Rx("Rx", 5)
    answers = []

    def sends(n):
        sent = sum(send(q, rx.taskUID, k) for k in range(n))
        answers.append(tx.Stop() if write == "stopped" else tx.DetachFromFW())
        answers.append(q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"n": n}))
        return sent

    tx = Tx("Tx", sends, count, queued=True)
    _run(q, [rx], [tx], [(rx, count)], ended=[tx])
    assert tx.accepted == count and answers[1] == 0, answers
    assert [n for _, n in rx.got] == list(range(count))


def user_errors_between_messages(via, count, blocking, road="engine"):
    """A receiver whose callback sets a task error on every third message: each message still
    reaches the callback, in order, and finds no error (the one set before is cleared first).
    Road "states by name": with the state queries of _states_by_name."""
    import quarvex as q

    calls = _states_by_name() if road == "states by name" else None
    Rx, Tx = _tasks(q)

    class ErrRx(Rx):
        def ProcessExternalMessage(self, xmsg_, *callback_):
            n = xmsg_.msgPayload.payloadContainer["n"]
            if q.GetCurTaskError() is not None:
                self.errors.append(f"message {n}: an error left from before")
            if n % 3 == 0:
                q.SetCurTaskError(f"error at {n}")
            return super().ProcessExternalMessage(xmsg_, *callback_)

    rx = ErrRx("Rx", 5, blocking)
    tx = Tx("Tx", lambda n: sum(send(q, rx.taskUID, i) for i in range(n)), count)
    _run(q, [rx], [tx], [(rx, count)])
    assert [n for _, n in rx.got] == list(range(count))
    if calls is not None:  # the receiver's passes asked its state by name before each message
        assert calls.get("_isInvalid", 0) >= count, calls


def fatal_error_in_a_callback(via, count, road="engine"):
    """A receiver whose callback sets a fatal task error at message 5 of `count` queued for it:
    no message after that one reaches the callback, the task fails and the run is not free of
    lifecycle failures. Road "states by name": with the state queries of _states_by_name."""
    import quarvex as q

    calls = _states_by_name() if road == "states by name" else None
    Rx, Tx = _tasks(q)
    hold = threading.Event()  # the receiver's first callback waits until every message is queued

    class FatalRx(Rx):
        def ProcessExternalMessage(self, xmsg_, *callback_):
            c = super().ProcessExternalMessage(xmsg_, *callback_)
            if self.got and self.got[-1][1] == 5:
                q.SetCurTaskFatalError("fatal at 5")
            return c

    def queue_all(n):
        sent = sum(send(q, rx.taskUID, i) for i in range(n))
        hold.set()
        return sent

    rx = FatalRx("Rx", 5, True, hold=hold)
    tx = Tx("Tx", queue_all, count)
    assert q.StartQvxFW() is True
    try:
        assert rx.Start() is True and tx.Start() is True
        assert tx.done.wait(60) and tx.errors == [] and tx.accepted == count, tx.errors
        assert rx.Join(60.0) is True
        assert rx.errors == [] and [n for _, n in rx.got] == list(range(6)), rx.got
        assert q.IsLcFailureFree() is False
        if calls is not None:  # the receiver's state was asked by name on its passes
            assert calls.get("_isAborting", 0) >= 6, calls
    finally:
        tx.Stop()
        tx.Join(10.0)
        q.StopQvxFW()
        q.JoinQvxFW()


def crowd(via, count, churns, outsiders=4):
    """Eight callers at once: four sender tasks send to a receiver that keeps running and to the
    task that is started and stopped meanwhile, over and over; four plain threads send and
    broadcast, which no task of theirs allows (each answers 0). Every send to the running receiver
    that was accepted arrives once; none answers another send's number."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    rx = Rx("Rx", 5)
    current, answers, plain, errors = [None], [], [], []
    go = threading.Event()

    def sends(i):
        def run(n):
            assert go.wait(60)
            mine = []
            for k in range(n):
                mine.append(("rx", k, q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"n": k})))
                other = current[0]
                if other is not None:
                    mine.append(("churn", k, q.SendMessage(other.taskUID, LABEL, q.EXmsgPredefinedID.DontCare,
                                                           {"n": k})))
            answers.append((i, mine))
            return sum(bool(a) for _, _, a in mine)
        return run

    txs = [Tx(f"Tx{i}", sends(i), count) for i in range(4)]

    def outsider():
        try:
            assert go.wait(60)
            for k in range(count // 10):
                plain.append(q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, {"n": k}))
                plain.append(q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, {"n": k}))
        except BaseException as e:
            errors.append(repr(e))

    before = thread_set()
    assert q.StartQvxFW() is True
    threads = [threading.Thread(target=outsider) for _ in range(outsiders)]
    try:
        assert rx.Start() is True
        for t in txs:
            assert t.Start() is True
        for t in threads:
            t.start()
        go.set()
        for i in range(churns):
            other = Rx(f"Churn{i}", 5)
            assert other.Start() is True
            current[0] = other
            time.sleep(0.01)  # timed pause: the senders reach the started task meanwhile
            current[0] = None
            assert other.Stop() and other.Join(10.0)
        for t in txs:
            assert t.done.wait(120) and t.errors == [], t.errors
        for t in threads:
            t.join(60)
            assert not t.is_alive()
        assert errors == [] and len(plain) == 2 * outsiders * (count // 10) and set(plain) <= {0}, (errors, set(plain))
        uids = [a for _, mine in answers for _, _, a in mine if a]
        assert all(isinstance(a, int) and a > 0 for a in uids) and len(set(uids)) == len(uids)
        to_rx = sorted(k for _, mine in answers for where, k, a in mine if where == "rx" and a)
        wait_for(lambda: len(rx.got) >= len(to_rx), 60, f"{len(to_rx)} messages at the receiver")
        assert rx.errors == [] and sorted(n for _, n in rx.got) == to_rx
        for tx in txs:
            mine = [n for s, n in rx.got if s == tx.taskUID]
            assert mine == sorted(mine), "out of order from %s" % tx.taskUID
    finally:
        go.set()
        stopped = all([t.Stop() for t in [rx] + txs])
        joined = all([t.Join(10.0) for t in [rx] + txs])
        fw = q.StopQvxFW() and q.JoinQvxFW()
    assert stopped and joined and fw, (stopped, joined, fw)
    assert settle_threads(before) == []


def broadcast(via, count, receivers=8):
    """One sender broadcasts `count` messages to eight receivers of different cycles."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    rxs = [Rx(f"Rx{i}", (5, 50, 100)[i % 3]) for i in range(receivers)]

    def cast(n):
        pause = threading.Event()
        for i in range(n):
            end = time.monotonic() + 30
            while not q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": i})):
                assert time.monotonic() < end, f"broadcast {i} refused for 30 s"
                pause.wait(0.001)
        return n

    tx = Tx("Tx", cast, count)
    _run(q, rxs, [tx], [(rx, count) for rx in rxs])


def many_receivers(via, receivers):
    """A sender reaches each of many receivers by its id, while the set of receivers changes between
    two rounds (a quarter stopped, as many started): in each round every running receiver gets
    exactly the message sent to it and then the round's broadcast; a stopped one nothing more."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    first = [Rx(f"Rx{i}", 50, blocking=True) for i in range(receivers)]
    gone, kept = first[: receivers // 4], first[receivers // 4:]
    later = [Rx(f"Later{i}", 50, blocking=True) for i in range(receivers // 4)]

    def round_of(rxs, base):
        def run(n):
            pause = threading.Event()
            for i, rx in enumerate(rxs):
                send(q, rx.taskUID, base + i)
            end = time.monotonic() + 30
            while not q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": -base})):
                assert time.monotonic() < end, "broadcast refused for 30 s"
                pause.wait(0.001)
            return len(rxs) + 1
        return run

    def check(rxs, expected):
        for rx, exp in zip(rxs, expected):
            wait_for(lambda: len(rx.got) >= len(exp), 60, f"{len(exp)} messages at {rx.taskUID} (has {len(rx.got)})")
        for rx, exp in zip(rxs, expected):
            assert rx.errors == [] and [n for _, n in rx.got] == exp, (rx.taskUID, rx.got, exp)

    before = thread_set()
    assert q.StartQvxFW() is True
    tx1, tx2 = Tx("Tx1", round_of(first, 1000), 0), Tx("Tx2", round_of(kept + later, 5000), 0)
    try:
        for t in first:
            assert t.Start() is True
        assert tx1.Start() is True and tx1.done.wait(120) and tx1.errors == [], tx1.errors
        check(first, [[1000 + i, -1000] for i in range(receivers)])
        assert all([t.Stop() for t in gone]) and all([t.Join(10.0) for t in gone])
        for t in later:
            assert t.Start() is True
        assert tx2.Start() is True and tx2.done.wait(120) and tx2.errors == [], tx2.errors
        check(gone + kept + later, [[1000 + i, -1000] for i in range(len(gone))]
              + [[1000 + len(gone) + i, -1000, 5000 + i, -5000] for i in range(len(kept))]
              + [[5000 + len(kept) + i, -5000] for i in range(len(later))])
    finally:
        stopped = all([t.Stop() for t in kept + later + [tx1, tx2]])
        joined = all([t.Join(10.0) for t in kept + later + [tx1, tx2]])
        fw = q.StopQvxFW() and q.JoinQvxFW()
    assert stopped and joined and fw, (stopped, joined, fw)
    assert settle_threads(before) == []
    assert q.IsLcFailureFree() is True


def back_pressure(via, count, how, payload="xpayload"):
    """A producer floods slow receivers and sends every refused message again until it is
    accepted: "send" from a task without a queue, "queued send" from a task with an external queue
    (through its runnable), "broadcast" to two receivers; `payload` as PAYLOADS names it. Every
    message arrives once and in order.
    Prints the refusals the producer saw and the runs of refusals between accepted sends, and the
    receivers' ids, for the test to compare with the back-pressure reports."""
    import quarvex as q

    Rx, Tx = _tasks(q)
    rxs = [Rx(f"Rx{i}", 50) for i in range(2 if how == "broadcast" else 1)]
    seen = {"refused": 0, "runs": 0}

    def offer(i):
        made = PAYLOADS[payload](q, i)
        if how == "broadcast":
            return q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, made)
        return q.SendMessage(rxs[0].taskUID, LABEL, q.EXmsgPredefinedID.DontCare, made)

    def flood(n):
        pause = threading.Event()
        for i in range(n):
            end, refused = time.monotonic() + 30, 0
            while not offer(i):
                assert time.monotonic() < end, f"message {i} refused for 30 s"
                refused += 1
                pause.wait(0.001)  # the backlog is full: the receivers drain it
            seen["refused"] += refused
            seen["runs"] += refused > 0
        return n

    tx = Tx("Tx", flood, count, queued=how == "queued send")
    _run(q, rxs, [tx], [(rx, count) for rx in rxs], options=["--fw_log_level", "warning"])  # its warnings shown
    assert tx.accepted == count
    print("=== refused %d in %d runs, receivers %s" % (seen["refused"], seen["runs"],
                                                       ",".join(str(rx.taskUID) for rx in rxs)), flush=True)


def stuck_receiver(via):
    """A receiver that stops taking messages: the messages accepted for it and not taken are given
    up once it has taken nothing for the bound, with one error report carrying their count (and
    the count in the shutdown summary); after its release it gets the rest, in order."""
    import quarvex as q
    from rvtest import report_tap

    got = report_tap.start()
    Rx, Tx = _tasks(q)
    hold = threading.Event()
    rx = Rx("Stuck", 20, hold=hold)

    def offer(n):
        # The first message is sent until taken and the burst follows only once the receiver is
        # stuck in its callback: then its queue and the backlog fill behind it, and the backlog's
        # messages are the ones given up (a burst that came first could be taken whole into the
        # receiver's first batch, the backlog moving into its queue: nothing lost, nothing to report).
        while not q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": 0})):
            time.sleep(0.001)  # timed pause: a refusal is announced by no event
        assert rx.entered.wait(30), "the receiver took no message"
        return 1 + sum(bool(q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": i})))
                       for i in range(1, n))

    tx = Tx("Tx", offer, 1000)
    before = thread_set()
    assert q.StartQvxFW(["--fw_log_level", "info"]) is True  # the summary is printed
    assert rx.Start() is True and tx.Start() is True and tx.done.wait(60)
    assert 0 < tx.accepted < 1000, tx.accepted  # the backlog filled: later sends answered failure

    def lost_reports():
        return [r for r in got if r[2] and "accepted messages to task %d given up" % rx.taskUID in str(r[2])]

    t0 = time.monotonic()
    wait_for(lambda: lost_reports(), 15, "the give-up report")
    waited = time.monotonic() - t0
    (report,) = lost_reports()
    lost = int(str(report[2]).split()[0])
    assert 0 < lost < tx.accepted and "took no message for 3 s" in str(report[2]), report
    hold.set()
    wait_for(lambda: len(rx.got) >= tx.accepted - lost, 30, "the messages taken before the stall")
    assert tx.Stop() and rx.Stop() and tx.Join(10.0) and rx.Join(10.0)
    taken = [n for _, n in rx.got]
    assert len(taken) == tx.accepted - lost and taken == sorted(set(taken)), (len(taken), tx.accepted, lost)
    assert len(lost_reports()) == 1 and waited < 10
    assert q.StopQvxFW() and q.JoinQvxFW()
    assert settle_threads(before) == []
    print(f"=== given up {lost}", flush=True)


def sends_to_an_ended_task(via, count=500):
    """A sender that tries again and again to reach a task that has ended: each send answers 0,
    and the refusals are one error report with their count (not one line per attempt), once the
    sender has gone quiet; nothing fails and the framework joins."""
    import quarvex as q
    from mistakescen import codes_of, fatal_reports, reports

    got = reports()
    Rx, Tx = _tasks(q)
    rx = Rx("Gone", 20)
    before = thread_set()
    assert q.StartQvxFW() is True
    assert rx.Start() is True and rx.Stop() is True and rx.Join(10.0) is True and rx.isDone
    gone = rx.taskUID

    def retry(n):
        return [q.SendMessage(gone, LABEL, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": i}))
                for i in range(n)]

    tx = Tx("Tx", retry, count)
    assert tx.Start() is True and tx.done.wait(60) and tx.errors == [], tx.errors
    assert tx.accepted == [0] * count, tx.accepted

    def refusals():
        return [r for r in got if codes_of([r]) == ["UE_00203"]]

    wait_for(lambda: refusals(), 30, "the report of the refused sends")
    assert tx.Stop() is True and tx.Join(10.0) is True
    assert q.StopQvxFW() is True and q.JoinQvxFW() is True
    assert settle_threads(before) == []
    (report,) = refusals()
    assert str(report[2]).startswith("%d send(s) to task %d refused" % (count, gone)), report
    assert fatal_reports(got) == [], got


def left_in_queue(via, how, over=False):
    """A receiver whose run ends while accepted messages wait in its queue: they are not processed,
    and they are given up with one error report carrying their count (and the count in the shutdown
    summary). The receiver holds in its callback on the first message while the rest is queued,
    then its run ends by `how`: "stop" (the receiver is stopped), "fw" (the framework is stopped),
    "callback" (its callback answers STOP at the second message, the batch's rest is left); with
    "took all" it takes every message before it is stopped, and nothing is reported. With `over`
    more is sent than its queue holds: the dispatcher's backlog keeps the rest, refuses what comes
    once it is full, and gives up what it kept (reported apart, counted in the summary alike)."""
    import quarvex as q
    from rvtest import report_tap

    got = report_tap.start()
    _, Tx = _tasks(q)
    hold, entered = threading.Event(), threading.Event()
    if how == "took all":
        hold.set()

    class Rx(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.aliasName, cfg.isExternalQueueEnabled = "Rx", True
            super().__init__(cfg)
            self.got = []

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            n = xmsg_.msgPayload.payloadContainer["n"]
            self.got.append(n)
            if n == 0:
                entered.set()
                hold.wait(60)
            return q.EExecutionCmdID.STOP if how == "callback" and n == 1 else q.EExecutionCmdID.CONTINUE

    rx = Rx()

    def offer(n):
        # The first message is sent until taken; the others follow while the receiver holds on it,
        # so they wait in its queue (it has room for all of them: each send is accepted at once).
        while not q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": 0})):
            time.sleep(0.001)  # timed pause: a refusal is announced by no event
        assert entered.wait(30), "the receiver took no message"
        return 1 + sum(bool(q.SendMessage(rx.taskUID, LABEL, q.EXmsgPredefinedID.DontCare, q.CreatePayload({"n": i})))
                       for i in range(1, n))

    count = 1000 if over else 40
    tx = Tx("Tx", offer, count)
    before = thread_set()
    assert q.StartQvxFW(["--fw_log_level", "info"]) is True  # the summary is printed
    assert rx.Start() is True and tx.Start() is True and tx.done.wait(60)
    assert tx.errors == [] and (0 < tx.accepted < count if over else tx.accepted == count), (tx.errors, tx.accepted)
    if how == "stop":
        assert rx.Stop() is True
    elif how == "fw":
        assert q.StopQvxFW() is True
    elif how == "took all":
        wait_for(lambda: len(rx.got) == count, 30, "every message taken")
    hold.set()
    if how == "fw":
        assert q.JoinQvxFW()
    else:
        assert how != "took all" or rx.Stop() is True
        assert rx.Join(20.0)

    def reports():
        return [r for r in got if r[2] and "accepted messages to task %d given up" % rx.taskUID in str(r[2])]

    left = tx.accepted - {"stop": 1, "fw": 1, "callback": 2, "took all": count}[how]
    assert rx.got == list(range(tx.accepted - left)), rx.got
    if over:
        # The receiver's own report (its queue) and the dispatcher's (its backlog) add up.
        if how != "fw":
            wait_for(lambda: sum(int(str(r[2]).split()[0]) for r in reports()) == left, 30, "the backlog's give-up")
    elif left:
        reason = "the framework stopped before their delivery" if how == "fw" else "it no longer takes messages"
        (report,) = reports()
        assert str(report[2]).startswith(f"{left} accepted messages") and reason in str(report[2]), report
    else:
        assert reports() == [], reports()
    if how != "fw":
        assert tx.Stop() and tx.Join(10.0)
        assert q.StopQvxFW() and q.JoinQvxFW()
    assert settle_threads(before) == []
    print(f"=== given up {left}", flush=True)


def _restore_by_name():
    """Replaces the dispatcher's rebuild of a message and the deserialiser on their classes by
    wrappers of the engine's own; answers the calls counted per name and the kinds of the dumps
    the rebuild was given."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import svcdisp
    calls, dumps = {}, set()
    for cls, name in ((svcdisp._SvcDispatcher, "_DeserializeMsg"), (svcdisp._SerDes, "DeserializeData")):
        def wrapper(*args, _own=cls.__dict__[name].__func__, _name=name, **kwargs):
            calls[_name] = calls.get(_name, 0) + 1
            if _name == "_DeserializeMsg":
                dumps.add(type(args[2] if len(args) > 2 else kwargs["msgDump_"]).__name__)
            return _own(*args, **kwargs)
        setattr(cls, name, staticmethod(wrapper))
    return calls, dumps


def payload_copies(via, count, road="engine"):
    """What a receiver gets of a payload: every receiver of a marshaled payload (a dictionary, or a
    payload made from one) gets a dictionary of its own, made when the message was sent, however
    the sender changes its objects afterwards, with values equal to the sent ones and of their
    types (long str and bytes values among them, with and without values that need pickling); what
    one receiver does to its dictionary no other sees; a payload that skips serialisation is handed
    on as the very objects the sender holds. A value that cannot be copied makes the send answer 0,
    and no receiver gets anything of that message. Road "engine": the engine's own classes; "push
    by name": the receivers' push replaced (see _by_name), given the message's dump; "restore by
    name": the dispatcher's rebuild and the deserialiser replaced (see _restore_by_name), each
    message rebuilt from its dump by name."""
    import quarvex as q

    calls, dumps = ((_by_name(), set()) if road == "push by name" else _restore_by_name() if road == "restore by name"
                    else ({}, set()))

    long_values = {"bytes": bytes(range(256)) * 20, "text": "\u00e4\u20ac\U0001d11e" * 300,
                   "short": "\u20ac", "few": b"\x00\xff", "num": 2 ** 63 - 1, "x": -0.5, "no": None}

    class Keep(q.XTask):
        def __init__(self, name):
            cfg = q.XTaskConfig()
            cfg.aliasName, cfg.isExternalQueueEnabled, cfg.runPhaseFrequencyMS = name, True, 5
            super().__init__(cfg)
            self.got, self.seen, self.conts, self.errors = [], [], [], []

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            c = xmsg_.msgPayload.payloadContainer
            self.got.append((xmsg_.msgHeader.msgSender, c["seq"][self.k]))
            box = c.get("box")
            self.seen.append((c["form"], c["n"], box, None if box is None else list(box)))
            if c["n"] % 8 >= 4 and any(type(c[k]) is not type(v) or c[k] != v for k, v in long_values.items()):
                self.errors.append(f"{c['form']} {c['n']}: values changed")
            if c["form"] != "unserialised":
                c["taken by"] = self.k  # this receiver's own dictionary
                self.conts.append(c)
            return q.EExecutionCmdID.CONTINUE

    rxs = [Keep("Rx0"), Keep("Rx1")]
    rxs[0].k, rxs[1].k = 0, 1
    forms = {"dict": lambda d: d, "xpayload": q.CreatePayload,
             "unserialised": lambda d: q.CreatePayload(d, bSkipSerDes_=True)}
    boxes = {}  # (form, n) -> the sender's own list, kept alive (and changed after the send)
    refused, seq = [], [[0], [0]]  # the message's number at each receiver, in sending order

    def cast(n):
        for i in range(n):
            for form, make in forms.items():
                # Odd ones broadcast; a list (pickled) in half of them, long values in half of them.
                d = {"form": form, "n": i, "seq": (seq[0][0], seq[1][0])}
                if i % 4 < 2:
                    box = d["box"] = boxes[(form, i)] = [i]
                if i % 8 >= 4:
                    d.update(long_values)
                seq[0][0] += 1
                seq[1][0] += i % 2
                end, pause = time.monotonic() + 30, threading.Event()
                while not (q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, make(d)) if i % 2
                           else q.SendMessage(rxs[0].taskUID, LABEL, q.EXmsgPredefinedID.DontCare, make(d))):
                    assert time.monotonic() < end, f"message {i} refused for 30 s"
                    pause.wait(0.001)  # the backlog is full: the receivers drain it
                if i % 4 < 2:
                    box.append("changed after the send")
        refused.append(q.SendMessage(rxs[0].taskUID, LABEL, q.EXmsgPredefinedID.DontCare,
                                     {"form": "dict", "n": -1, "box": [threading.Lock()], "seq": (-1, -1)}))
        return n

    _, Tx = _tasks(q)
    tx = Tx("Tx", cast, count)
    per_rx = [len(forms) * count, len(forms) * (count // 2)]
    _run(q, rxs, [tx], list(zip(rxs, per_rx)))
    assert refused == [0]
    for rx, n in zip(rxs, per_rx):
        assert len(rx.seen) == n and all(m >= 0 for _, m, _, _ in rx.seen)
        for form, i, box, seen in rx.seen:
            if box is None:
                assert i % 4 >= 2, (form, i)
            elif form == "unserialised":
                assert box is boxes[(form, i)]
            else:
                assert box is not boxes[(form, i)] and seen == [i], (form, i, seen)
        # No other receiver's mark reached a dictionary of this one.
        assert all(c["taken by"] == rx.k for c in rx.conts)
    # A broadcast's receivers each got a copy of their own.
    firsts = {(f, i): box for f, i, box, _ in rxs[0].seen if i % 2 and box is not None}
    for form, i, box, _ in rxs[1].seen:
        if box is not None:
            assert (box is firsts[(form, i)]) == (form == "unserialised"), (form, i)
    assert not {id(c) for c in rxs[0].conts} & {id(c) for c in rxs[1].conts}
    if road == "push by name":
        assert calls["_PushMessage"] >= sum(per_rx), calls
    elif road == "restore by name":  # every message rebuilt by name from the bytes of its dump
        assert calls["_DeserializeMsg"] == sum(per_rx) and calls["DeserializeData"] > 0, calls
        assert dumps <= {"bytes", "tuple"}, dumps


def kept_objects(via, count):
    """What a receiver keeps of its messages past their callbacks stays its own: the message, its
    header and payload objects it holds end detached and emptied, and never come back holding a
    later message's content, while the messages it did not keep arrive intact after them; the
    containers it took keep their content. The sender's own payloads that it keeps after their
    sends end consumed and are never one of a later message's objects on either side."""
    import quarvex as q

    own, owned = {}, set()  # the sender's kept payloads by message, and their ids (all alive)

    def payload(q, n):
        if n % 4 != 1:
            return {"n": n}
        if n not in own:
            own[n] = q.CreatePayload({"n": n})
            owned.add(id(own[n]))
        return own[n]

    class Keep(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.aliasName, cfg.isExternalQueueEnabled, cfg.isExternalQueueBlocking = "Keep", True, True
            super().__init__(cfg)
            self.got, self.kept, self.untouched, self.errors = [], [], [], []
            self.ids = set()  # of the objects kept (all alive: no id is reused)
            self.sender = None

        def ProcessExternalMessage(self, xmsg_, *callback_):
            try:
                n = len(self.got)  # one sender's messages arrive in order
                if n % 5 == 2:  # a message kept whose header and payload the callback never reads
                    self.untouched.append((n, xmsg_))
                    self.ids.add(id(xmsg_))
                    self.got.append((self.sender, n))  # the one sender, read from earlier ones
                    return q.EExecutionCmdID.CONTINUE
                p = xmsg_.msgPayload
                c = p.payloadContainer
                objs = (xmsg_, xmsg_.msgHeader, p, c)
                if any(id(o) in self.ids or id(o) in owned for o in objs) and not self.errors:
                    self.errors.append(f"a kept object came back with message {c['n']}")
                self.sender = xmsg_.msgHeader.msgSender
                self.got.append((self.sender, c["n"]))
                if c["n"] % 3 == 0:
                    self.kept.append((c["n"],) + objs)
                    self.ids.update(id(o) for o in objs)
            except BaseException as e:
                self.errors.append(repr(e))
            return q.EExecutionCmdID.CONTINUE

    rx = Keep()
    _, Tx = _tasks(q)
    tx = Tx("Tx", lambda n: [send(q, rx.taskUID, i, payload=payload) for i in range(n)] and n, count)
    _run(q, [rx], [tx], [(rx, count)])
    assert rx.got == [(tx.taskUID, n) for n in range(count)]
    assert [n for n, *_ in rx.kept] == [n for n in range(0, count, 3) if n % 5 != 2]
    assert [n for n, _ in rx.untouched] == list(range(2, count, 5))
    for n, m in rx.untouched:
        assert m.msgHeader is None and m.msgPayload is None and m.msgUniqueID is None, n
    for n, m, h, p, c in rx.kept:
        assert m.msgPayload is None and m.msgHeader is None and m.msgUniqueID is None, n
        assert h.msgSender is None and h.msgLabel is None, n
        assert not p.isValidPayload and p.payloadContainer is None, n
        assert c == {"n": n}, (n, c)
    assert sorted(own) == list(range(1, count, 4))
    for n, p in own.items():
        assert not p.isValidPayload and p.payloadContainer is None, n


def sent_dictionary(via, count, road="engine"):
    """What a send hands on of the application's dictionary of plain values: every receiver gets
    the values as they were sent, however the sender changes its dictionary right after the send
    returns; a broadcast's receivers each get a dictionary of their own. Road "engine": the
    engine's own relays; "relay keeps": the dispatcher's _DispatchMessage replaced on its class by
    a wrapper of the engine's own that keeps each message it is given: once the receivers are
    done, every kept message is as the send leaves it (cleaned up), never a receiver's."""
    import quarvex as q

    kept = []
    if road == "relay keeps":
        from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.svcdisp import _SvcDispatcher
        own = _SvcDispatcher.__dict__["_DispatchMessage"]

        def keeping(self, msg_):
            kept.append(msg_)
            return own(self, msg_)
        _SvcDispatcher._DispatchMessage = keeping

    class Keep(q.XTask):
        def __init__(self, name):
            cfg = q.XTaskConfig()
            cfg.aliasName, cfg.isExternalQueueEnabled, cfg.runPhaseFrequencyMS = name, True, 5
            super().__init__(cfg)
            self.got, self.conts, self.errors = [], [], []

        def RunXTask(self):
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *callback_):
            p = xmsg_.msgPayload
            c = p.payloadContainer
            n = p.GetParameter("n")
            if c != {"n": n, "text": f"t{n}", "b": n % 2 == 1}:
                self.errors.append(f"message {n}: {c}")
            self.got.append((xmsg_.msgHeader.msgSender, n if self.k == 0 else n // 2))
            c["taken by"] = self.k  # this receiver's own dictionary
            self.conts.append(c)
            return q.EExecutionCmdID.CONTINUE

    rxs = [Keep("Rx0"), Keep("Rx1")]
    rxs[0].k, rxs[1].k = 0, 1

    def cast(n):
        pause = threading.Event()
        for i in range(n):
            d = {"n": i, "text": f"t{i}", "b": i % 2 == 1}  # odd ones broadcast
            end = time.monotonic() + 30
            while not (q.BroadcastMessage(LABEL, q.EXmsgPredefinedID.DontCare, d) if i % 2
                       else q.SendMessage(rxs[0].taskUID, LABEL, q.EXmsgPredefinedID.DontCare, d)):
                assert time.monotonic() < end, f"message {i} refused for 30 s"
                pause.wait(0.001)
            d["n"], d["text"], d["late"] = -1, "changed after the send", True
            d.clear()
        return n

    _, Tx = _tasks(q)
    tx = Tx("Tx", cast, count)
    _run(q, rxs, [tx], [(rxs[0], count), (rxs[1], count // 2)])  # Rx1 counts the broadcasts
    for rx in rxs:
        assert all(c["taken by"] == rx.k for c in rx.conts)
    assert not {id(c) for c in rxs[0].conts} & {id(c) for c in rxs[1].conts}
    if road == "relay keeps":
        assert len(kept) == count  # every send went by the wrapper
        for msg in kept:  # the send's own message, cleaned up by it: never a receiver's
            assert (msg.isValid, msg.payload, msg.header) == (False, None, None)
