"""Process error handler: set-up, booking, evaluation after a callback, unhandled exceptions,
text and clean-up, with real error entries and a stand-in owner and lifecycle proxy."""
import os
import signal
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T, _LogUniqueID
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwerrh.coreerrhrp import _DieException
from redovurava._qrte._duv.fwssys.fwerrh.logs import logfault as L
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _ErrJournal, _FatalLog
from redovurava._qrte._duv.fwssys.fwerrh.pcfaulthandler import (_EPcFaultHandlerCBID as CB, _PcErrorBin,
                                                                _PcFaultHandler)
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._rfwg.gwimplac import _XTskXcp
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

R = _PcErrorBin._EErrBinOpResult
ME = 7


def text(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


class Proxy(_ILcDelegate):
    def __init__(self, failure=False, shutdown=False):
        super().__init__(1)
        self.failure, self.shutdown = failure, shutdown

    def _PxyHasLcAnyFailureState(self):
        return self.failure

    def _PxyIsLcDelegateModeShutdown(self):
        return self.shutdown


class Owner(_PcFaultHandler):
    """A task as the handler sees it: emblem, run number, task error, state, callback."""

    def __init__(self, listener=False, core_main=False, answer=X.eAbortOrFailed, proxy=True):
        super().__init__()
        self.taskEmblem = NS(dtaskUID=ME, dtaskName="T7", hasForeignErrorListnerTaskRight=listener,
                             isCoreMain=core_main)
        self.xrNumber, self.taskError, self.got, self.answer = 0, object(), [], answer
        self.isAborting, self._isInvalid, self._isInLcCeaseMode, self.isRunning = False, False, False, True
        self.isFailed = self.isCanceling = False
        self.proxy = Proxy()
        if proxy:
            self._PcSetLcDelegate(self.proxy)

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        self.got.append((cbID_, curFE_, lstFFE_))
        return self.answer


def entry(task=ME, fatal=True, impact=I.eByFatalError):
    e = (_FatalLog(T.FTL, errCode_=-10420, taskID_=task, shortMsg_="boom") if fatal
         else _ErrJournal(T.ERR, errCode_=-10421, taskID_=task, shortMsg_="oops"))
    e._Adapt(uniqueID_=_LogUniqueID._GetNextUniqueID())
    if impact is not None:
        e._SetErrorImpact(impact)
    return e


def set_up(o, m=None):
    o._SetUpPcEH(m or _Mutex())
    return o


def test_ids():
    assert [(m.name, int(m)) for m in CB] == [("eAbortTaskDueToUnexpectedCall", 3041),
                                              ("eProcessCoreMainLcFailure", 3052),
                                              ("eProcessObservedForeignFatalErrors", 3061),
                                              ("eAbortTaskDueToLcFailure", 3071)]


@pytest.mark.parametrize("drop, reported", [
    ({"taskEmblem": None, "taskError": None}, ["VFE_00499"]),
    ({"taskError": None, "xrNumber": None}, ["VFE_00500"]),
    ({"xrNumber": None}, ["VFE_00501"]),
])
def test_set_up_refusals(reports, drop, reported):
    o = Owner()
    for k, v in drop.items():
        setattr(o, k, v)
    o._SetUpPcEH(_Mutex())
    assert o._isForeignErrorListener is None and reports.codes() == [code(c) for c in reported]


def test_set_up(reports):
    o = Owner(listener=True)
    assert (o._isForeignErrorListener, o._curOwnError, o.ToString()) == (None, None, "")
    o._SetUpPcEH("no mutex")
    assert o._isForeignErrorListener is None and reports.codes() == [code("FE_00103")]
    set_up(o)
    assert o._isForeignErrorListener is True and o._PcFaultHandler__myTaskEmblem is o.taskEmblem
    assert o.ToString() == text("ePcFaultHandler_ToString_01", "T7", "-") + text(
        "ePcFaultHandler_ToString_02", text("eMisc_Shared_FmtStr_030", ME, 0))
    o._SetUpPcEH(_Mutex())
    assert reports.codes() == [code("VFE_00498")]
    plain = set_up(Owner())
    assert plain._isForeignErrorListener is False and plain.ToString() == text("ePcFaultHandler_ToString_01", "T7", "-")


def test_own_error_entry(reports):
    o = set_up(Owner())
    own = o._PcFaultHandler__SetOwnErrorEntry
    first = entry()
    assert own(first) is R.eErrBinOpResultSuccess and o._curOwnError is first
    assert own(first) is R.eErrBinOpResultDuplicateInsertion
    assert own(entry(fatal=False, impact=I.eByUserError)) is R.eErrBinOpResultOverwriteError
    gone = entry()
    gone._ForceCleanUp()
    assert own(gone) is R.eErrBinOpResultInvalidObject
    first._UpdateErrorImpact(I.eNIByFrcLinkage)
    assert o._curOwnError is None and reports.codes() == []


@pytest.mark.parametrize("listener, make, answer, reported", [
    (False, lambda: entry(), True, []),
    (False, lambda: object(), False, []),
    (False, lambda: _FatalLog(T.FTL_SOX), True, ["VFE_00432"]),  # invalid: nothing to book
    (False, lambda: entry(impact=None), True, []),
    (False, lambda: entry(impact=I.eNoImpact), True, []),
    (False, lambda: entry(task=9), False, ["VFE_00968"]),   # foreign, no foreign-error mutex
    (True, lambda: entry(task=9), True, []),
    (True, lambda: entry(task=9).Clone(), False, ["VFE_00507", "VFE_00514"]),  # a clone is never held
])
def test_add_error_answers(reports, listener, make, answer, reported):
    o = set_up(Owner(listener=listener))
    e = make()
    assert o._AddError(e) is answer
    assert reports.codes() == [code(c) for c in reported]


def test_add_error_own_and_foreign(reports):
    o = Owner(listener=True)
    assert o._AddError(entry()) is False  # not set up
    set_up(o)
    first = entry()
    assert o._AddError(first) and o._AddError(first)  # added, then a duplicate: held
    assert o._AddError(entry(fatal=False, impact=I.eByUserError)) is False  # no overwrite
    f1, f2 = entry(task=9), entry(task=9)
    assert o._AddError(f1) and not o._AddError(f2)  # one bin per foreign task
    assert reports.codes() == [code("VFE_00514")]
    o.CleanUp()
    assert o._AddError(entry()) is False and f1.isInvalid


def test_add_error_without_table(reports):
    o = set_up(Owner(listener=True))
    table = o._PcFaultHandler__fb
    o._PcFaultHandler__fb = None  # a listener whose table is missing
    assert o._AddError(entry(task=9)) is False and reports.codes() == [code("VFE_00502")]
    table.CleanUp()


def mapped(o):
    return X.MapExecState2ExecCmdID(o)


@pytest.mark.parametrize("state, expect", [
    ({}, X.eContinueOrOK),
    ({"isRunning": False}, X.eStopOrNOK),
    ({"_isInvalid": True}, X.eAbortOrFailed),
])
def test_no_errors_maps_the_state(reports, capsys, state, expect):
    o = set_up(Owner())
    for k, v in state.items():
        setattr(o, k, v)
    assert o._ProcErrors() is expect and o.got == [] and reports.codes() == [] and capsys.readouterr().out == ""


@pytest.mark.parametrize("how, flags", [
    (lambda o: setattr(o, "taskEmblem", None), (True, False, False, False)),
    (lambda o: o._PcSetLcDelegate(None, True), (False, True, False, False)),
    (lambda o: setattr(o, "isAborting", True), (False, False, True, False)),
    (lambda o: setattr(o.proxy, "shutdown", True), (False, False, False, True)),
])
def test_unexpected_call(reports, capsys, how, flags):
    o = set_up(Owner(answer=X.eStopOrNOK))
    how(o)
    assert o._ProcErrors() is X.eStopOrNOK
    name = "T7" if not flags[0] else "Owner"
    assert [x for x in capsys.readouterr().out.splitlines() if x.startswith("[EHdl]")][0] == "[EHdl][{}] _bInvalidBadge={}, _bInvalidPxy={}, " \
        "_bAborting={}, _bPxyUnavailable={}".format(name, *flags)
    assert reports.codes()[:1] == [code("VFE_00488")]
    ((cb, cur, lst),) = o.got
    assert cb is CB.eAbortTaskDueToUnexpectedCall and lst is None


@pytest.mark.parametrize("on_instance", [False, True], ids=["class", "instance"])
@pytest.mark.parametrize("name, answer, flags", [
    ("_PcIsLcDelegateSet", False, (False, True, False, False)),
    ("_PcIsLcDelegateModeShutdown", True, (False, False, False, True)),
])
def test_lifecycle_query_replaced_after_an_evaluation_is_asked(reports, capsys, name, answer, flags, on_instance):
    # The client's own queries answer until the class (or the owner itself) replaces one; then
    # the replacement is asked, and once it is removed the client's own answers again.
    class Late(Owner):
        pass

    o = set_up(Late(answer=X.eStopOrNOK))
    assert o._ProcErrors() is X.eContinueOrOK and o.got == []
    if on_instance:
        setattr(o, name, lambda: answer)
    else:
        setattr(Late, name, lambda self: answer)
    assert o._ProcErrors() is X.eStopOrNOK and [g[0] for g in o.got] == [CB.eAbortTaskDueToUnexpectedCall]
    line = [x for x in capsys.readouterr().out.splitlines() if x.startswith("[EHdl]")]
    assert line == ["[EHdl][T7] _bInvalidBadge={}, _bInvalidPxy={}, _bAborting={}, _bPxyUnavailable={}".format(*flags)]
    delattr(o if on_instance else Late, name)
    assert o._ProcErrors() is X.eContinueOrOK and len(o.got) == 1
    assert reports.codes()[:1] == [code("VFE_00488")]


def test_not_set_up_and_base_callback(reports):
    o = Owner()
    assert o._ProcErrors() is X.eAbortOrFailed and o.got == [] and reports.codes() == []
    assert _PcFaultHandler._ProcErrorHandlerCallback(o, CB.eAbortTaskDueToLcFailure) is X.eAbortOrFailed
    assert reports.codes() == [code("VFE_00487")]


@pytest.mark.parametrize("core_main, impact, fatal, cb", [
    (False, I.eByFatalError, True, CB.eAbortTaskDueToLcFailure),
    (True, I.eByFatalError, True, CB.eProcessCoreMainLcFailure),
    (False, I.eByAbortCmd, False, CB.eAbortTaskDueToLcFailure),
    (False, I.eByUserError, False, None),
])
def test_own_error_evaluation(core_main, impact, fatal, cb):
    o = set_up(Owner(core_main=core_main, answer=X.eCancelOrNOK))
    e = entry(fatal=fatal, impact=impact)
    assert o._AddError(e)
    res = o._ProcErrors()
    if cb is None:
        assert res is X.eContinueOrOK and o.got == [] and o._curOwnError is e  # still pending: kept
    else:
        assert res is X.eCancelOrNOK and o.got == [(cb, e, None)]


@pytest.mark.parametrize("before", ["no bin", "bin emptied"])
def test_error_recorded_after_a_clean_evaluation_is_seen(before):
    # A clean evaluation (nothing recorded) leaves nothing behind that hides a later error.
    o = set_up(Owner(answer=X.eCancelOrNOK))
    if before == "bin emptied":
        gone = entry(fatal=False, impact=I.eByUserError)
        assert o._AddError(gone)
        gone._ForceCleanUp()
    assert o._ProcErrors() is X.eContinueOrOK and o._ProcErrors() is X.eContinueOrOK and o.got == []
    e = entry()
    assert o._AddError(e)
    assert o._ProcErrors() is X.eCancelOrNOK and o.got == [(CB.eAbortTaskDueToLcFailure, e, None)]


def test_clean_evaluation_waits_for_an_error_booked_under_the_owners_mutex():
    m = _Mutex()
    o = set_up(Owner(answer=X.eCancelOrNOK), m)
    e, started, release = entry(), threading.Event(), threading.Event()

    def book():  # another thread that books an error while it holds the owner's mutex
        with m:
            started.set()
            release.wait(10)
            o._AddError(e)

    t = threading.Thread(target=book)
    t.start()
    assert started.wait(10)
    result = []
    walker = threading.Thread(target=lambda: result.append(o._ProcErrors()))
    walker.start()
    while m._resLock._waiters < 1 and walker.is_alive():  # the evaluation waits for the mutex
        os.sched_yield()
    assert walker.is_alive()
    release.set()
    t.join(10)
    walker.join(10)
    assert result == [X.eCancelOrNOK] and o.got == [(CB.eAbortTaskDueToLcFailure, e, None)]


def test_lifecycle_failure_maps_the_state():
    o = set_up(Owner())
    o._AddError(entry())
    o.proxy.failure = True
    assert o._ProcErrors() is X.eContinueOrOK and o.got == []


class Bare(_ILcDelegate):
    """A proxy subclass that replaces none of the interface's operations."""

    def __init__(self):
        super().__init__(1)


@pytest.mark.parametrize("make, replace, expect", [
    (lambda: _ILcDelegate(1), None, "callback"),  # the interface's own answers (None) from C++
    (Bare, None, "callback"),
    (Bare, "_PxyHasLcAnyFailureState", "mapped"),  # replaced on the instance: asked by name
    (Bare, "_PxyIsLcDelegateModeShutdown", "unexpected"),
])
def test_evaluation_asks_the_proxy_in_cpp_or_by_name(reports, capsys, make, replace, expect):
    o = set_up(Owner(answer=X.eCancelOrNOK, proxy=False))
    p = make()
    o._PcSetLcDelegate(p)
    if replace:
        setattr(p, replace, lambda: True)
    e = entry()
    o._AddError(e)
    res = o._ProcErrors()
    if expect == "callback":
        assert res is X.eCancelOrNOK and o.got == [(CB.eAbortTaskDueToLcFailure, e, None)]
    elif expect == "mapped":
        assert res is X.eContinueOrOK and o.got == []
    else:
        assert res is X.eCancelOrNOK and o.got[0][0] is CB.eAbortTaskDueToUnexpectedCall
        assert reports.codes()[:1] == [code("VFE_00488")] and "_bPxyUnavailable=True" in capsys.readouterr().out


def test_foreign_errors_only_without_the_listener_right(reports):
    o = set_up(Owner())
    assert o._ProcErrors(bCheckForFEOnly_=True) is X.eContinueOrOK
    o._AddError(entry())
    assert o._ProcErrors(bCheckForFEOnly_=True) is X.eAbortOrFailed and reports.codes() == [code("VFE_00489")]


class Listener(Owner):
    """A foreign-error listener with a store of the foreign fatal errors it was told of, kept
    under its data mutex `_md` (as the framework main service keeps it)."""

    def __init__(self, stored=()):
        super().__init__(listener=True, answer=X.eStopOrNOK)
        self._md, self.store, self.md_held = _Mutex(), list(stored), []
        set_up(self)

    def _UpdateSFFEsPS(self):
        self.md_held.append(("update", self.free_md()))
        self.store[:] = [e for e in self.store if e.isPendingResolution]

    def _GetStoredFFEsList(self):
        return self.store

    def free_md(self):  # whether another thread can take `_md` now
        out = []
        t = threading.Thread(target=lambda: out.append(self._md.TakeNowait() and self._md.Give()))
        t.start()
        t.join(10)
        return out == [True]

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        self.md_held.append(("cb", self.free_md()))  # the update and the callback run outside `_md`
        return super()._ProcErrorHandlerCallback(cbID_, curFE_, lstFFE_)


def fe(task, pending=True):
    e = entry(task=task)
    if not pending:
        e._UpdateErrorImpact(I.eNoImpact)
    return e


@pytest.mark.parametrize("booked, stored, told, store_after", [
    ([], [], None, []),                      # nothing pending, nothing stored
    ([], ["a"], [None], []),                 # stored errors gone: told with no list
    (["a", "b"], [], [["a", "b"]], []),      # new errors
    (["a", "b"], ["b", "a"], None, ["b", "a"]),  # the same errors: nothing new
    (["a", "b", "c"], ["a", "b"], [["a", "b", "c"]], []),  # one more
])
def test_comparison_with_the_store(booked, stored, told, store_after):
    es = {k: fe(task) for k, task in zip("abc", (11, 12, 13))}
    o = Listener([es[k] for k in stored])
    assert o._AddError(entry())  # an own error: the evaluation looks further than "all empty"
    for k in booked:
        assert o._AddError(es[k])
    res = o._ProcErrors(bCheckForFEOnly_=True)
    got = [g[2] for g in o.got]
    assert (got or None) == (None if told is None else [None if t is None else [es[k] for k in t] for t in told])
    assert o.store == [es[k] for k in store_after]
    assert res is (X.eContinueOrOK if told is None else X.eStopOrNOK)
    assert all(free for _, free in o.md_held) and ("cb", True) in o.md_held if told else True


def test_stored_error_resolved_meanwhile():
    a = fe(11)
    old = fe(12)
    o = Listener([old])
    o._AddError(a)
    old._UpdateErrorImpact(I.eNoImpact)
    assert o._ProcErrors(True) is X.eStopOrNOK and o.got[0][2] == [a] and o.store == []


def test_store_missing(reports):
    o = Listener()
    o._AddError(fe(11))
    o._GetStoredFFEsList = lambda: None
    assert o._ProcErrors(True) is X.eAbortOrFailed and reports.codes() == [code("VFE_00490")] and o.got == []


def test_own_error_first_for_a_listener():
    o = Listener()
    own = entry()
    o._AddError(own)
    o._AddError(fe(11))
    assert o._ProcErrors() is X.eStopOrNOK and o.got == [(CB.eAbortTaskDueToLcFailure, own, None)]


def test_store_walked_under_the_owners_mutex():
    o = Listener([fe(11)])
    o._AddError(entry())  # an own error: the evaluation goes on to the store
    started, release = threading.Event(), threading.Event()

    def hold():  # another thread that changes the store under the owner's mutex
        with o._md:
            started.set()
            release.wait(10)
            o.store.append(fe(12))

    t = threading.Thread(target=hold)
    t.start()
    started.wait(10)
    result = []
    walker = threading.Thread(target=lambda: result.append(o._ProcErrors(True)))
    walker.start()
    while o._md._resLock._waiters < 1 and walker.is_alive():  # the evaluation waits for the owner's mutex
        os.sched_yield()
    assert walker.is_alive()
    release.set()
    t.join(10)
    walker.join(10)
    assert [g[2] for g in o.got] == [None] and o.store == []  # it saw the store as changed


def taken_elsewhere(m):
    """Whether another thread could not take the mutex `m` now (someone holds it)."""
    out = []
    t = threading.Thread(target=lambda: out.append(m.TakeNowait() and m.Give()))
    t.start()
    t.join(10)
    return out != [True]


def watching(base, mutexes, held):
    """A subclass of `base` whose every member read goes through Python code (as an application's
    replacement of any member would): each name read while one of `mutexes` is held is noted in
    `held`."""
    def __getattribute__(self, name):
        if not name.startswith("__") and any(taken_elsewhere(m) for m in mutexes):
            held.append(name)
        return base.__getattribute__(self, name)
    return type("Watched" + base.__name__, (base,), {"__getattribute__": __getattribute__})


@pytest.mark.parametrize("case", ["own fatal error", "own user error", "proxy failure", "proxy shutdown",
                                  "foreign errors"])
def test_evaluation_reads_no_member_of_its_owner_or_proxy_under_a_mutex(capsys, case):
    # The owner's members (its emblem, states, lifecycle queries, store and callback) and its
    # proxy's are asked with the owner's mutex given back: each may be application code.
    m, held = _Mutex(), []
    listener = case == "foreign errors"
    o = watching(Listener if listener else Owner, [m], held)()
    o._PcSetLcDelegate(None, bForceUnset_=True)
    o.proxy = watching(Proxy, [m], held)(failure=case == "proxy failure")
    o._PcSetLcDelegate(o.proxy)
    o.proxy.shutdown = case == "proxy shutdown"  # (a proxy set in shutdown mode is refused)
    if listener:
        o._md, o.store = _Mutex(), [fe(12)]
    set_up(o, m)
    if listener:
        o._AddError(fe(11))
    assert o._AddError(entry(fatal=case != "own user error",
                             impact=I.eByUserError if case == "own user error" else I.eByFatalError))
    got = o._ProcErrors(bCheckForFEOnly_=listener)
    assert got in (X.eContinueOrOK, X.eAbortOrFailed, X.eStopOrNOK) and held == []
    expected_cb = {"own fatal error": CB.eAbortTaskDueToLcFailure, "proxy shutdown": CB.eAbortTaskDueToUnexpectedCall,
                   "foreign errors": CB.eProcessObservedForeignFatalErrors}.get(case)
    assert [g[0] for g in o.got] == ([expected_cb] if expected_cb else [])
    capsys.readouterr()


class Storing(Listener):
    """Keeps what it is told, as the framework main service does."""

    def _ProcErrorHandlerCallback(self, cbID_, curFE_=None, lstFFE_=None):
        self.got.append((cbID_, curFE_, lstFFE_))
        with self._md:
            self.store.extend(lstFFE_ or ())
        return X.eContinueOrOK


def test_foreign_errors_booked_from_many_threads_while_evaluating():
    o = Storing()
    go, stop, booked, tasks = threading.Event(), threading.Event(), [], 25

    def evaluate():
        go.wait(10)
        while not stop.is_set():
            o._ProcErrors(True)

    def report(first):
        go.wait(10)
        for task in range(first, first + tasks):
            e = fe(task)
            assert o._AddError(e)
            booked.append(e)

    threads = [threading.Thread(target=evaluate)] + [threading.Thread(target=report, args=(100 * (i + 1),))
                                                     for i in range(4)]
    for t in threads:
        t.start()
    go.set()
    for t in threads[1:]:
        t.join(30)
    stop.set()
    threads[0].join(30)
    o._ProcErrors(True)
    want = sorted(e.uniqueID for e in booked)
    assert len(want) == 4 * tasks
    assert sorted(e.uniqueID for e in o._PcFaultHandler__fb.GetAllPending()) == want  # none lost or doubled
    assert sorted(e.uniqueID for e in o.store) == want and o._ProcErrors(True) is X.eContinueOrOK


def test_keyboard_interrupt_while_waiting_for_the_foreign_mutex(reports):
    o = Listener()
    md = o._PcFaultHandler__md
    held, release = threading.Event(), threading.Event()

    def hold():
        md.Take()
        held.set()
        release.wait(10)
        md.Give()

    t = threading.Thread(target=hold)
    t.start()
    held.wait(10)

    def interrupt():
        while md._resLock._waiters < 1:
            os.sched_yield()
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    before = SS._BookKBI("", True)
    k = threading.Thread(target=interrupt)
    k.start()
    e = fe(11)
    try:
        assert o._AddError(e) is False  # booked once, not raised
    finally:
        k.join(10)
        release.set()
        t.join(10)
    assert SS._BookKBI("", True) == before + 2
    assert o._PcFaultHandler__fb.feeBinTableSize == 0 and reports.codes() == []


def test_unhandled_exceptions(reports):
    o = set_up(Owner())
    assert o._ProcUnhandledXcp(ValueError()) is False and reports.codes() == [code("VFE_00491")]
    base = qx._QvxBaseException(ValueError("v"), taskID_=ME)
    assert o._ProcUnhandledXcp(base) is True and code("FE_00018") in reports.codes()
    lx = L._LogFaultFatal(taskID_=ME, shortMsg_="boom")
    assert o._ProcUnhandledXcp(lx) is False and reports.codes() == [code("VFE_00496")]
    own = lx._enclosedFatalEntry
    own._Adapt(uniqueID_=_LogUniqueID._GetNextUniqueID())
    own._SetErrorImpact(I.eByFatalError)
    assert o._AddError(own)
    assert o._ProcUnhandledXcp(lx) is False and reports.codes() == []
    other = L._LogFaultFatal(taskID_=9, shortMsg_="x")
    assert o._ProcUnhandledXcp(other) is False and reports.codes() == [code("VFE_00495")]
    mismatch = L._LogFaultFatal(taskID_=ME, shortMsg_="y")
    assert o._ProcUnhandledXcp(mismatch) is False and reports.codes() == []  # the own error is fatal
    assert Owner()._ProcUnhandledXcp(base) is False and reports.codes() == []
    assert o._ProcUnhandledXcp(_DieException(lx)) is False and reports.codes() == []  # the own error's die exception
    xt = _XTskXcp(qx._XTaskXcpImpl(uid_=own.uniqueID, bDieXcp_=True))
    assert o._ProcUnhandledXcp(xt) is False and reports.codes() == [code("VFE_00494")]  # no log manager holds it
    internal = qx._QvxException(qx._EQvxXcpType.eInternalErrorException)  # none of the expected kinds
    assert o._ProcUnhandledXcp(internal) is False and reports.codes() == [code("VFE_00493")]


def test_unhandled_exception_of_another_kind(reports):
    o = set_up(Owner())
    o._AddError(entry(fatal=False, impact=I.eByUserError))
    assert o._ProcUnhandledXcp(L._LogFaultFatal(taskID_=ME)) is False and reports.codes() == [code("VFE_00497")]


def test_clean_up():
    o = Listener()
    m = o._PcFaultHandler__ma
    own, foreign = entry(), fe(11)
    o._AddError(own)
    o._AddError(foreign)
    md = o._PcFaultHandler__md
    o.CleanUp()
    assert (o._isForeignErrorListener, o._curOwnError, o._PcFaultHandler__md, o._PcFaultHandler__b) == (None,) * 4
    assert own.isInvalid and foreign.isInvalid and md._bCleanedUp and not m._bCleanedUp
    o._CleanUp()
