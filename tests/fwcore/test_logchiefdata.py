"""Log manager state: counters, configuration check, booking, printing and the API lock."""
import threading
import weakref

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.logging.logchiefdata import _LogChiefData
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel as L, _ELogType as T, _LogConfig
from redovurava._qrte._duv.fwssys.fwcore.logging.logitem import _LogItem
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal
from redovurava._qrte._duv.fwssys.fwerrh.logs.logfault import _LogFaultFatal

KEYS = [0, 10, 20, 30, 40, 50, 51, 60, 61, 70, 71, 72, 73, 74, 75, 76]


class Agent:
    """Log-reader agent double: keeps what it is handed."""

    def __init__(self):
        self.lines = []

    def _PutLR(self, lrec_, color_=None, logType_=None):
        self.lines.append((lrec_, color_))


@pytest.fixture
def data():
    d = _LogChiefData(startupCfg_=helpers.startup_config())
    agent = Agent()
    d._LogChiefData__rda = agent
    yield d, agent
    d.CleanUp()


def test_fresh_state_counts_and_history_clearing(data):
    d, _ = data
    assert d.isValid and sorted(d.counter.keys()) == KEYS
    assert all(d.counter[k] == 0 for k in KEYS + [5, "x", None])
    d.counter[60] += 2
    d._ClearLogHistory()
    assert len(d.counter) == 0 and d.counter[60] == 0 and d.isValid


@pytest.mark.parametrize("field", ["fw", "user", "release"])
def test_configuration_mismatch_refuses_the_state(reports, field):
    current = _LogConfig()
    other = {"fw": L.eTrace if current.logLevel != L.eTrace else L.eFatal,
             "user": L.eTrace if current.userLogLevel != L.eTrace else L.eFatal,
             "release": not current.isReleaseModeEnabled}[field]
    d = _LogChiefData(startupCfg_=helpers.startup_config(**{field: other}))
    assert not d.isValid and d.logConf is None and d.counter is None
    assert reports.codes() == [helpers.code("VFE_00462")]


def test_add_log_item(data, reports):
    d, _ = data
    d.AddLogItem(None)
    assert reports.codes() == [helpers.code("VFE_00466")]
    info = _LogItem(T.WNG, shortMsg_="w")
    d.AddLogItem(info)
    assert d._LogChiefData__al == [] and info.uniqueID == -1
    err = _LogItem(T.ERR, shortMsg_="e")
    d.AddLogItem(err, doAddOnly_=True)
    assert err.uniqueID == -1
    err2 = _LogItem(T.XERR, shortMsg_="e2")
    d.AddLogItem(err2)
    assert err2.uniqueID > 0 and d._LogChiefData__al == [err, err2]


def test_a_long_run_of_errors_keeps_only_the_entries_others_can_reach(data):
    """Booked entries that nothing else holds any more (their record routed) are let go as the
    list grows; entries held elsewhere, entries whose record is still under way and entries of
    other classes stay booked, in booking order, and are cleaned up by the release."""
    d, _ = data

    class Own(_LogItem):
        pass

    held, stay, free = [], [], []
    for i in range(1000):
        kind = i % 10
        e = (Own if kind == 2 else _ErrJournal if i % 20 < 10 else _LogItem)(T.ERR, shortMsg_=f"e{i}")
        if kind != 1:
            e._logLine._CleanUp()  # routed: the record no longer refers to its entry
        d.AddLogItem(e)
        (stay if kind < 3 else free).append(weakref.ref(e))
        if kind == 0:
            held.append(e)
    del e
    booked = d._LogChiefData__al
    assert all(r() is not None for r in stay)
    assert [x for x in booked if any(x is r() for r in stay)] == [r() for r in stay]
    assert len(booked) <= 2 * len(stay) + 64 and sum(r() is None for r in free) >= 500
    assert all(x.isValid for x in held)
    d.CleanUp()
    assert not any(x.isValid for x in held)


def test_lm_print(data):
    d, agent = data
    item = _LogItem(T.ERR, shortMsg_="e")
    fault = _LogFaultFatal(shortMsg_="f")
    d.LMPrint(None)
    d.LMPrint("text", color_=_EColorCode.RED)
    d.LMPrint(item)
    d.LMPrint(fault)
    assert agent.lines == [("", _EColorCode.NONE), ("text", _EColorCode.RED), (item._logLine, _EColorCode.NONE),
                           (fault._enclosedFatalEntry._logLine, _EColorCode.NONE)]
    d.CleanUp()
    d.LMPrint("after")
    assert len(agent.lines) == 4


@pytest.mark.parametrize("log_type", [T.INF, T.XINF, T.ERR])
def test_an_entry_without_task_name_shows_the_thread_that_printed_it(data, log_type):
    """The line's text may be built on another thread than the one that printed the entry (the
    agent's steps are carried out by whichever thread is at it): the name shown is the printer's."""
    d, agent = data
    e = _LogItem(log_type, shortMsg_="m", bXTaskTask_=False)
    assert e.dtaskName is None
    text = []
    for fn, name in [(lambda: d.LMPrint(e), "printer"), (lambda: text.append(agent.lines[0][0]._recToStr), "renderer")]:
        t = threading.Thread(target=fn, name=name)
        t.start()
        t.join(10.0)
        assert not t.is_alive()
    assert e.dtaskName == "printer" and "[printer]" in text[0], text


def test_max_log_time(data):
    d, _ = data
    d.UpdateMaxLogTime(bRestart_=True)
    assert d.maxLogTime == 0
    d.UpdateMaxLogTime(bErrJournalTime_=True)
    assert d.maxLogTime == 0


def test_lock_nesting_and_unpaired_unlocks(data):
    d, _ = data
    for _ in range(3):
        d.LockApi()
    assert d._LogChiefData__nl == 3
    t = threading.Thread(target=d.UnlockApi, kwargs={"bFullUnlock_": True})  # not the holder: no effect
    t.start()
    t.join()
    assert d._LogChiefData__nl == 3
    d.UnlockApi(bFullUnlock_=True)
    assert d._LogChiefData__nl == 0
    d.UnlockApi()  # unpaired: nothing changes
    d.LockApi(bLock_=True, bFullUnlock_=True)  # a plain take
    assert d._LogChiefData__nl == 1
    d.LockApi(bLock_=False)
    assert d._LogChiefData__nl == 0


def test_release_while_held_frees_the_lock_for_a_waiting_thread(data):
    d, _ = data
    d.LockApi()
    d.LockApi()
    got = threading.Event()

    def waiter():
        d.LockApi()
        got.set()
        d.UnlockApi()

    w = threading.Thread(target=waiter)
    w.start()
    assert not got.wait(0.05)  # a check, not a synchronisation: the waiter must not get it yet
    d.CleanUp()
    assert got.wait(10)
    w.join(10)
    assert d._LogChiefData__nl is None and d.pendingTaskID is None and not d.isValid


def test_waiter_gets_the_lock_when_another_thread_holds_it_over_the_release(data):
    d, _ = data
    holding, release, got = threading.Event(), threading.Event(), threading.Event()

    def holder():
        d.LockApi()
        holding.set()
        release.wait(10)
        d.UnlockApi()  # after the release: gives its level back all the same

    def waiter():
        d.LockApi()
        got.set()
        d.UnlockApi()

    h = threading.Thread(target=holder)
    h.start()
    assert holding.wait(5)
    w = threading.Thread(target=waiter)
    w.start()
    d.UnlockApi(bFullUnlock_=True)  # the releasing thread holds nothing: the holder's levels stay
    assert not got.is_set()
    release.set()
    h.join(10)
    assert got.wait(10)
    w.join(10)
