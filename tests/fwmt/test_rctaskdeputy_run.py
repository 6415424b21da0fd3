"""Callback-driven (rc) tasks run on the engine as the application task tests run theirs: a task
manager with real threads and a published API connector. An rc task with run and teardown
callbacks runs its run phase cyclically on its own thread, stops and is joined, in both parameter
forms; the main-task agent runs a synchronous rc task in the caller."""
import threading

import pytest

import quarvex
import tmgrkit
from redovurava._qrte._duv.fwssys.assys.ssyscommons import _SSysCommons
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboardimpl import _TaskBoardImpl
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP
from redovurava._qrte._duv.fwssys.fwmt import rctaskdeputy as R
from redovurava._qrte._duv.fwssys.fwmt.utask.apptask import _AppTask
from redovurava._qrte._duv.fwssys.fwmt.utask.apptaskconn import _AppTaskConn

X = quarvex.EExecutionCmdID


@pytest.fixture
def fw():
    tb = tmgrkit.make_manager(real_threads=True)
    _CoreApiConnectorAP._APSetCoreApiConnector(tmgrkit.ApiConnector(), _PyRLock())
    assert _AppTaskConn._SetPRFC(id(_AppTaskConn), _TaskBoardImpl)
    saved = _AppTask._AppTask__sgltnID
    yield tb
    _AppTask._AppTask__sgltnID = saved
    _SSysCommons._SetMainXTask(None)
    _AppTaskConn._SetPRFC(id(_AppTaskConn), None)
    _CoreApiConnectorAP._APSetCoreApiConnector(None, None)
    tmgrkit.drop_manager()


class App(quarvex.IRCTask):
    """The application's rc task object: its callbacks note (phase, thread, arguments); the
    run callback signals `cycled` from its third cycle on."""

    def __init__(self):
        super().__init__()
        self.seen, self.cycled = [], threading.Event()

    def note(self, phase, args):
        self.seen.append((phase, threading.current_thread(), args))

    def run(self, *args):
        self.note("run", args)
        if sum(1 for p, _, _ in self.seen if p == "run") >= 3:
            self.cycled.set()
        return X.CONTINUE

    def teardown(self, *args):
        self.note("teardown", args)
        return X.STOP

    def callbacks(self, generic):
        """The run and teardown callbacks in the parameter form asked for."""
        if generic:
            return (lambda rc, *args: self.run(rc, *args)), (lambda rc: self.teardown(rc))
        return (lambda *args: self.run(*args)), (lambda: self.teardown())


@pytest.mark.parametrize("generic", [False, True])
def test_an_rc_task_runs_cyclically_and_is_joined(fw, generic):
    app = App()
    run, teardown = app.callbacks(generic)
    a = R._RCTAgent(False, app, "rcCyclic", run, None, teardown, runFreq_=2, bGenericParam_=generic)
    assert not a._RCTAgentBase__isInvalid and a._RcIsAttachedToFW()
    assert a._RcStart() is True and app.cycled.wait(10)
    assert a._RcIsRunning() and a._RcIsStarted() and a._RcTaskUID() is not None
    assert a._RcStop() is True and a._RcJoin(10.0) is True
    assert a._RcIsDone() and a._RcIsTerminated() and not a._RcIsFailed() and a._RcIsDetachedFromFW()
    phases = [p for p, _, _ in app.seen]
    assert phases.count("run") >= 3 and phases[-1] == "teardown" and phases.count("teardown") == 1
    threads = {th for _, th, _ in app.seen}
    assert len(threads) == 1 and threading.current_thread() not in threads
    head = (app,) if generic else ()
    assert {args for _, _, args in app.seen} == {head}
    # Detached now: the phases answer STOP without calling the application.
    n = len(app.seen)
    assert a.RunXTask() is X.STOP and a.TearDownXTask() is X.STOP and len(app.seen) == n


def test_a_failing_run_callback_fails_the_task(fw):
    app = App()

    def boom(*a):
        raise ValueError("rc run callback")

    a = R._RCTAgent(False, app, "rcFailing", boom, None, app.callbacks(False)[1], runFreq_=2)
    assert a._RcStart() is True and a._RcJoin(10.0) is True
    assert a._RcIsFailed() and a._RcIsTerminated() and not a._RcIsDone() and app.seen == []


def test_a_synchronous_rc_main_task_runs_in_the_caller(fw):
    app = App()
    a = R._RCMTAgent(True, app, "rcMain", app.run, bSTask_=True)
    assert a._RcIsMainTask() and a._RcIsSyncTask() and a.isMainTask
    assert a._RcStart() is True
    assert [(p, th) for p, th, _ in app.seen] == [("run", threading.current_thread())] and a._RcIsDone()
