"""Lifecycle monitor and task load blocks: a task's report to its dynamic load block at each
run-number step, and one monitor cycle over 50 task load blocks, beside Python objects doing the
same work (the stamps with datetime.now() and time.monotonic())."""
import contextlib
import time
import timeit
from datetime import datetime
from types import SimpleNamespace as NS

from benchkit import figure
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskemblem import _TaskEmblem
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskType
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn import lcwatchtlb as W
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl import _LcMonitorImpl, _TlbSummary
from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcXPhaseHistory

N_BLOCKS = 50


class _Task:
    isValid = True


class _Register:
    def _HMLZBC(self, **kw):
        pass


RUNNING = NS(isRunning=True, isTerminated=False)

# The monitor is registered with the load-block classes only while its figures are measured:
# the tasks of the other benchmarks must not register with it.
_mon = _LcMonitorImpl(1, _Register(), _LcXPhaseHistory(1))
_blocks = []
for _i in range(N_BLOCKS):
    _b = _mon._CreateTLB(_Task(), _TaskEmblem(taskName_=f"t{_i}", taskID_=1001 + _i, threadUID_=1,
                                              taskType_=_ETaskType.eCoreTask),
                         _TaskXSheet(runPhaseFreqMS_=20), _i % 2 == 0)
    _b.lcDynamicTLB._UpdateDynTLB(euRNumber_=1, tskState_=RUNNING)
    _blocks.append(_b)
_dyn = _blocks[0].lcDynamicTLB


def _registered(mon):
    W._LcCeaseTLB._SetLcMonitorImpl(mon)
    W._LcDynamicTLB._SetLcMonitorImpl(mon)
    if mon is None:
        W._LcDummyDynamicTLB._CleanUpDummyTLB()


_registered(None)


@contextlib.contextmanager
def _monitor_registered():
    _registered(_mon)
    try:
        yield
    finally:
        _registered(None)


def _timed(stmt, rounds=7, target=0.02, **names):
    """Best per-call seconds of `stmt` (as bench/run.py times a row), the monitor registered."""
    def measure():
        with _monitor_registered():
            t = timeit.Timer(stmt, globals=names)
            n, took = t.autorange()
            n = max(1, int(n * target / max(took, 1e-9)))
            return min(t.timeit(n) / n for _ in range(rounds))
    return measure


# --- the Python side -----------------------------------------------------------------------

class PyMonitor:
    """The monitor's state word, read without its lock by a report (as ours does)."""

    def __init__(self):
        self.m = 0


class PyDynTLB:
    monitor = None

    __slots__ = ("bC", "st", "tst", "xph", "xrn", "ut", "utm")

    def __init__(self, tst):
        self.bC, self.st, self.tst, self.xph, self.xrn = False, None, tst, None, None
        self.ut, self.utm = datetime.now(), time.monotonic()

    def _UpdateDynTLB(self, euRNumber_=None, xphaseID_=None, tskState_=None, bCleanedUp_=None):
        mon = PyDynTLB.monitor
        if self.tst is None or mon is None or self.bC:
            return
        if mon.m & 2:  # frozen once coordinated shutdown is entered
            return
        if tskState_ is not None:
            self.st = tskState_
        if euRNumber_ is not None:
            self.xrn = euRNumber_
        if xphaseID_ is not None:
            self.xph = xphaseID_
        if bCleanedUp_ is not None:
            self.bC = bCleanedUp_
        self.ut, self.utm = datetime.now(), time.monotonic()


PyDynTLB.monitor = PyMonitor()


class PyAlarm:
    __slots__ = ("c", "d", "bC", "cff")

    def __init__(self):
        self.c = self.d = self.cff = 0
        self.bC = False

    def update(self, ctr, diff):
        changed = False
        self.c = ctr
        if diff != self.d:
            changed = self.d != 0
            self.d = diff
        self.bC = changed
        self.cff = 0 if changed else self.cff + 1


class PyTLB:
    __slots__ = ("valid", "dyn", "xtask", "main", "span", "last", "alarm", "task")

    def __init__(self, xtask):
        self.valid, self.dyn, self.xtask, self.main, self.span = True, PyDynTLB(NS()), xtask, False, 65
        self.dyn._UpdateDynTLB(euRNumber_=1, tskState_=RUNNING)
        self.last, self.alarm, self.task = time.monotonic_ns(), PyAlarm(), _Task()

    def update(self, report):
        d = self.dyn
        if d.bC or d.st is None or d.st.isTerminated:
            return report
        if self.span < 1:
            return report
        now = time.monotonic_ns()
        lap, self.last = (now - self.last) // 1000000, now
        diff = lap - self.span
        a = self.alarm
        if diff > 2:
            a.update(a.c + 1, diff)
        else:
            a.update(0, 0)
        return report


class PySummary:
    def __init__(self):
        self.c = self.nt = self.nxt = self.nrt = self.nrxt = 0
        self.rl = None


def py_cycle(table, summary):
    """One pass as the monitor makes it: drop, skip the main task and ended tasks, update, count."""
    report, removed, ended = "", [], []
    nt = nxt = nrt = nrxt = 0
    for key, b in list(table.items()):
        d = b.dyn
        if not b.valid or d.bC:
            removed.append(key)
            continue
        if b.main:
            continue
        if d.st is not None and d.st.isTerminated:
            if b.xtask and b.task.isValid:
                ended.append(b.task)
            continue
        report = b.update(report)
        nt += 1
        nxt += b.xtask
        if d.st is not None and d.st.isRunning:
            nrt += 1
            nrxt += b.xtask
    if not report:
        report = None
    if (nt, nxt, nrt, nrxt) != (summary.nt, summary.nxt, summary.nrt, summary.nrxt):
        summary.c, summary.nt, summary.nxt, summary.nrt, summary.nrxt = 0, nt, nxt, nrt, nrxt
    else:
        summary.c += 1
    summary.rl = report
    for key in removed:
        del table[key]


_py_table = {1001 + i: PyTLB(i % 2 == 0) for i in range(N_BLOCKS)}

figure("_LcDynamicTLB._UpdateDynTLB (run-number step)", _timed("d._UpdateDynTLB(euRNumber_=7)", d=_dyn),
       _timed("p._UpdateDynTLB(euRNumber_=7)", p=PyDynTLB(NS())))
figure(f"_LcMonitorImpl._Update ({N_BLOCKS} load blocks)", _timed("m._Update(s)", m=_mon, s=_TlbSummary()),
       _timed("cycle(t, ps)", cycle=py_cycle, t=_py_table, ps=PySummary()))
