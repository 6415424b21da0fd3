"""Framework task against the host's threads: creation (apart; its runnable's creation alone
too) and start + start wait + join of a task whose run stops at once against threading.Thread
start + join; the lateness (p50, p99) of a cyclic run phase at 1, 5 and 20 ms against a loop
`f(); time.sleep(P)`; and the hand-over of messages pushed to a running task's external queue
to its message callback against a queue.Queue with a consumer thread calling the same kind of
callback."""
import atexit
import queue
import threading
import time

from benchkit import figure, row
from enginekit import N, OperableProxy, best, nothing, py_start_join, start_join_each
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _BinarySemaphore
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretask import _CoreTask
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwmsg.msg import ifcoremessage as I
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageChannel as CH, _EMessageType as TY

R = rc._AbsRunnable

PXY = OperableProxy()


class Once(R):
    def __init__(self, freq=0):
        super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=freq))

    def _RunExecutable(self):
        return X.eStopOrNOK


def make_task(rbl):
    t = _CoreTask._CreateTask(rbl_=rbl)
    t._PcSetLcDelegate(PXY)
    return t


def drop(t):
    r = t._dxUnit
    t.CleanUp()
    r.CleanUp()


def make_and_drop():
    drop(make_task(Once()))


row("_CoreTask creation (and clean-up) vs threading.Thread(target)", "make_and_drop()",
    "threading.Thread(target=nothing)", make_and_drop=make_and_drop, threading=threading, nothing=nothing)


def make_and_drop_runnable():
    Once().CleanUp()


# The runnable alone (its part of the row above): an application runnable's construction, with
# its timing card, and its clean-up.
row("runnable creation (and clean-up) vs threading.Thread(target)", "make_and_drop_runnable()",
    "threading.Thread(target=nothing)", make_and_drop_runnable=make_and_drop_runnable, threading=threading,
    nothing=nothing)


def ours_start_join():
    tasks = [make_task(Once()) for _ in range(N)]
    took = start_join_each(tasks)
    for t in tasks:
        drop(t)
    return took


figure("StartTask + Take + JoinTask vs Thread.start + join (run stops at once)", lambda: best(ours_start_join),
       lambda: best(py_start_join))


# --- cycle lateness -------------------------------------------------------------------------------

CYCLES = {1: 300, 5: 120, 20: 50}
_lateness = {}


def _percentiles(stamps, period_ms):
    late = sorted(max(0, (b - a) - period_ms * 1_000_000) for a, b in zip(stamps, stamps[1:]))
    pick = lambda q: late[min(len(late) - 1, int(q * len(late)))] / 1e9  # noqa: E731
    return pick(0.50), pick(0.99)


def ours_lateness(period_ms):
    stamps = []
    cycles = CYCLES[period_ms]

    class Cyclic(R):
        def _RunExecutable(self):
            stamps.append(time.perf_counter_ns())
            return X.eContinueOrOK if len(stamps) < cycles else X.eStopOrNOK

    t = make_task(Cyclic(txCard_=_TaskXSheet(runPhaseFreqMS_=period_ms)))
    sem = _BinarySemaphore()
    t.StartTask(sem)
    sem.Take()
    t.JoinTask()
    drop(t)
    return _percentiles(stamps, period_ms)


def py_lateness(period_ms):
    stamps = []

    def f():
        stamps.append(time.perf_counter_ns())

    for _ in range(CYCLES[period_ms]):
        f()
        time.sleep(period_ms / 1000)
    return _percentiles(stamps, period_ms)


def lateness(side, period_ms, which):
    key = (side, period_ms)
    if key not in _lateness:
        _lateness[key] = (ours_lateness if side == "ours" else py_lateness)(period_ms)
    return _lateness[key][which]


for _p in CYCLES:
    for _i, _name in enumerate(("p50", "p99")):
        figure(f"cycle lateness {_name} at {_p} ms: cyclic run phase vs f(); time.sleep(P)",
               lambda p=_p, i=_i: lateness("ours", p, i), lambda p=_p, i=_i: lateness("py", p, i))


# --- message hand-over ----------------------------------------------------------------------------

BATCH = 1000
FREQ = 20


class Hdr(I._ICoreMessageHeader):
    isValid, typeID, channelID, isInternalMsg, isQvxMsgHeader = True, TY.eTIntraProcess, CH.eChInterTask, False, False


class Msg(I._ICoreMessage):
    isValid, header, uniqueID, payload = True, Hdr(), 1, None


class Dispatcher:
    """Rebuilds a queued message from its dump (the message itself here)."""

    isRunning = True

    def _DeserializeMsg(self, bXMsg_, msgUID_, msgDump_, pldDump_=None, bCustomPL_=None, customDesCB_=None):
        return msgDump_

    def _RegisterAgentDispatchFilter(self, dispsieve_, dispAgent_, callback_=None):
        return True

    def _DeregisterAgentDispatchFilter(self, dispsieve_, dispAgent_, callback_=None):
        return True


class Receiver(R):
    """A running task's runnable whose message callback counts to its target."""

    def __init__(self):
        super().__init__(txCard_=_TaskXSheet(runPhaseFreqMS_=FREQ))
        self.count, self.target, self.done, self.stop = 0, 0, threading.Event(), False

    def _RunExecutable(self):
        return X.eStopOrNOK if self.stop else X.eContinueOrOK

    def _ProcessExternalMsg(self, msg_, cb_=None):
        self.count += 1
        if self.count == self.target:
            self.done.set()
        return X.eContinueOrOK


class OursHandOver:
    """Starts its receiving task at the first batch (not at load: the other figures of this
    file are measured without it)."""

    def __init__(self):
        self.r = None

    def start(self):
        R._ARBackLogItem._FwDispInst = d = Dispatcher()
        setattr(R, "_AbsRunnable__FwDispRbl", d)
        r = Receiver()
        # Made on a daemon thread, so that its host thread is a daemon too and the receiver
        # that runs to the end of the benchmark does not hold the process at exit.
        maker = threading.Thread(target=lambda: setattr(self, "t", make_task(r)), daemon=True)
        maker.start()
        maker.join()
        sem = _BinarySemaphore()
        self.t.StartTask(sem)
        sem.Take()
        self.msg, self.r = Msg(), r
        atexit.register(self.close)

    def close(self):
        self.r.stop = True
        self.t.StopTask()
        self.t.JoinTask()

    def batch(self):
        if self.r is None:
            self.start()
        r, m = self.r, self.msg
        r.done.clear()
        r.target = r.count + BATCH
        for _ in range(BATCH):
            while r._PushMessage(m, m) is not X.eContinueOrOK:  # full: let the consumer drain
                time.sleep(0)
        r.done.wait()


class PyHandOver:
    def __init__(self):
        self.q, self.count, self.target, self.done = queue.Queue(), 0, 0, threading.Event()
        self.msg, self.started = Msg(), False

    def on_message(self, msg):
        self.count += 1
        if self.count == self.target:
            self.done.set()

    def _consume(self):
        q = self.q
        while True:
            self.on_message(q.get())

    def batch(self):
        if not self.started:
            self.started = True
            threading.Thread(target=self._consume, daemon=True).start()
        self.done.clear()
        self.target = self.count + BATCH
        for _ in range(BATCH):
            self.q.put(self.msg)
        self.done.wait()


row(f"message hand-over to the callback, {BATCH} per call: _PushMessage vs queue.Queue", "o.batch()", "p.batch()",
    o=OursHandOver(), p=PyHandOver())
