"""Task profile: keys, construction and handler table, queries and clean-up, runnable binding,
freezing, runnable check, enclosed thread and resources."""
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code, run_snippet
from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as ifx
from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import coretaskprf as M
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ERblType as RT, _ETaskResFlag as RF, \
    _ETaskRightFlag as R
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EExecutionCmdID as X
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile

P = M._CoreTaskProfile
S = _AbsFwProfile._EValidationStatus
APP_X = R.eAppTask | R.eXTaskTask
OK = (lambda self, *a, **k: X.eContinueOrOK)
CALLBACKS = {"run": "_RunExecutable", "imsg": "_ProcessInternalMsg", "xmsg": "_ProcessExternalMsg",
             "xq": "_ProcessExternalQueue"}


def rbl(*cbs, **kw):
    return type("Rbl", (rc._AbsRunnable,), {CALLBACKS[c]: OK for c in cbs})(**kw)


class Agent(ifx._IUTAgent):
    isAttachedToFW = property(lambda self: True)
    taskConfig = property(lambda self: self.cfg)

    def __init__(self, sync=False, blocking=False):
        super().__init__()
        self.cfg = NS(isSyncTask=sync, isExternalQueueBlocking=blocking)


class Conn(ifx._IUTaskConn):
    _utAgent = property(lambda self: self.agent)
    _taskConfig = property(lambda self: None)

    def __init__(self, agent):
        super().__init__()
        self.agent = agent


def xrbl(*cbs, sync=False, blocking=False):
    return rbl(*cbs, rblType_=RT.eXTaskRbl, utaskConn_=Conn(Agent(sync, blocking)))


def host():
    return threading.Thread(target=lambda: None, name="host")


KEYS = ["_ATTR_KEY_ARGS", "_ATTR_KEY_KWARGS", "_CoreTaskProfile__ATTR_KEY_TASK_ID", "_ATTR_KEY_TASK_NAME",
        "_ATTR_KEY_TASK_RIGHTS", "_ATTR_KEY_ENCLOSED_PYTHREAD", "_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD",
        "_ATTR_KEY_TIMER", "_ATTR_KEY_RUNNABLE", "_CoreTaskProfile__ATTR_KEY_EXT_QUEUE",
        "_CoreTaskProfile__ATTR_KEY_INT_QUEUE", "_ATTR_KEY_TIMER_PROFILE", "_ATTR_KEY_RESOURCES_MASK",
        "_ATTR_KEY_EXTERNAL_QUEUE_SIZE", "_ATTR_KEY_DELAYED_START_TIME_SPAN", "_ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE",
        "_CoreTaskProfile__ATTR_KEY_TIMER_RESOURCE"]


def test_keys_module_and_text():
    keys = [getattr(P, k) for k in KEYS]
    assert len(set(keys)) == 17
    for k in ("_ATTR_KEY_TASK_RIGHTS", "_ATTR_KEY_ARGS", "_ATTR_KEY_ENCLOSED_PYTHREAD"):
        assert getattr(P, k) is getattr(_AbsFwProfile, k) is getattr(_CoreThreadProfile, k)
    assert P._CoreTaskProfile__ATTR_KEY_TASK_ID is _AbsFwProfile._ATTR_KEY_TASK_ID
    p = P(rbl_=rbl("run"))
    assert p.ToString() == "_CoreTaskProfile" and P.__module__ == M.__name__ and p.isTaskProfile
    assert [r.attrName for r in p._GetProfileHandlersList()] == [P._ATTR_KEY_RUNNABLE, P._ATTR_KEY_ENCLOSED_PYTHREAD,
                                                                 P._ATTR_KEY_RESOURCES_MASK, P._ATTR_KEY_ARGS,
                                                                 P._ATTR_KEY_KWARGS]


def test_timer_names_follow_the_timer_switch():
    out = run_snippet("""
        import sys
        from redovurava._qrte._duv.fwssys.assys import ssyscommons as s
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import coretaskprf as m
        loaded = "redovurava._qrte._duv.fwssys.fwcore.ipc.tmr.coretimer" in sys.modules
        print(s._IsSubsysTmrDisabled(), m._CoreTimer is object, m._CoreTimerProfile is object, loaded)
    """)
    disabled = out.split()[0] == "True"
    assert out.split() == [str(disabled), str(disabled), str(disabled), str(not disabled)]


def test_first_constructions_on_many_threads_are_all_valid():
    out = run_snippet("""
        import threading
        N = 16
        barrier, res = threading.Barrier(N), []
        def build():
            barrier.wait(10)
            from redovurava._qrte._duv.fwssys.fwcore.ipc.fws.runnablecore import _AbsRunnable
            from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.coretaskprf import _CoreTaskProfile
            class Rbl(_AbsRunnable):
                def _RunExecutable(self):
                    return True
            res.append(_CoreTaskProfile(rbl_=Rbl()).isValid)
        ts = [threading.Thread(target=build) for _ in range(N)]
        for t in ts: t.start()
        for t in ts: t.join(30)
        print(len(res), all(res))
    """)
    assert out.split()[-2:] == ["16", "True"]


@pytest.mark.parametrize("make, status, codes", [
    (lambda: dict(rbl_=rbl("run")), S.eValid, []),
    (lambda: dict(), S.eInvalid, ["FE_00290"]),
    (lambda: dict(rbl_="not a runnable"), S.eInvalid, ["FE_00291"]),
    (lambda: dict(rbl_=rbl("run"), tpAttrs_={P._ATTR_KEY_RUNNABLE: rbl("run")}), S.eInvalid, ["FE_00289"]),
    (lambda: dict(rbl_=rbl("run"), tpAttrs_={P._ATTR_KEY_RUNNABLE: None}), S.eValid, []),
    (lambda: dict(rbl_=rbl("run"), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: 5}), S.eInvalid, ["FE_00103", "FE_00292"]),
    (lambda: dict(rbl_=rbl("run"), rmask_=1), S.eInvalid, ["FE_00293"]),
    (lambda: dict(rbl_=xrbl("run"), rmask_=RF.eNone), S.eInvalid, ["FE_00294"]),
    (lambda: dict(rbl_=xrbl("run"), tpAttrs_={P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE: False}), S.eInvalid,
     ["FE_00295"]),
    (lambda: dict(rbl_=rbl("run"), tpAttrs_={P._ATTR_KEY_TIMER: 1, P._ATTR_KEY_TIMER_PROFILE: 2}), S.eNone,
     ["FE_00418"]),
    (lambda: dict(rbl_=rbl("run"), rmask_=RF.eTimer), S.eValid, []),
    (lambda: dict(rbl_=rbl("run"), delayedStartMS_=0, args_=[1], kwargs_={}), S.eInvalid,
     ["FE_00111", "FE_00304", "FE_00307"]),
    (lambda: dict(rbl_=rbl("run"), args_=(1,), kwargs_={}), S.eInvalid, ["FE_00103", "FE_00307"]),
    (lambda: dict(rbl_=xrbl("run", sync=True)), S.eInvalid, ["FE_00313"]),
    (lambda: dict(rbl_=xrbl("run"), delayedStartMS_=5), S.eInvalid, ["FE_00314"]),
    (lambda: dict(rbl_=rbl("run"), delayedStartMS_=2**70), S.eValid, []),
    (lambda: dict(rbl_=rbl("run"), delayedStartMS_=-2**70), S.eInvalid, ["FE_00111"]),
    (lambda: dict(rbl_=xrbl("run"), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: R.eAppTask}), S.eInvalid, ["FE_00300"]),
    (lambda: dict(rbl_=rbl("run"), enclHThrd_=host(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: R.eCoreTask}), S.eValid, []),
    (lambda: dict(rbl_=xrbl("run"), enclHThrd_=host(), args_=[]), S.eNone, ["FE_00313", "FE_00304"]),
    (lambda: dict(rbl_=xrbl("run", sync=True), enclHThrd_=host(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: R.eAppTask}),
     S.eInvalid, ["FE_00301"]),
    (lambda: dict(rbl_=rbl("run"), enclHThrd_=host(), bASEnclHThrd_=1), S.eInvalid, ["FE_00103"]),
])
def test_construction(reports, make, status, codes):
    kw = make()
    reports.take()
    p = P(**kw)
    assert p.profileStatus is status and reports.codes() == [code(c) for c in codes]
    if status is not S.eValid:
        assert (p.runnable, p.dtaskName, p.args, p.internalQueue, p.delayedStartTimeSpanMS) == (None,) * 4 + (0,)
        assert not (p.isEnclosingPyThread or p.isEnclosingStartupThread or p.isExternalQueueEnabled)


def test_valid_profile_queries_and_binding():
    r, t = rbl("run", "imsg"), host()
    p = P(rbl_=r, taskName_="  nm ", delayedStartMS_=250, args_=[1], kwargs_={"a": 1})
    assert (p.runnable, p.dtaskName, p.delayedStartTimeSpanMS, p.taskRightsMask) == (r, "nm", 250, R.eAppTask)
    assert p.isInternalQueueEnabled and not p.isExternalQueueEnabled and not p.isExternalQueueOnSizeBlocking
    assert (p.resourcesMask, p.timerResource, p.timerProfile, p._isDrivingXTaskTaskProfile) == (None,) * 3 + (False,)
    e = P(rbl_=rbl("run"), enclHThrd_=t)
    assert (e.enclosedPyThread, e.dtaskName, e.isAutoStartEnclHThrdEnabled, e.isEnclosingPyThread) == \
        (t, "host", False, True)
    assert not e.isEnclosingStartupThread
    x = P(rbl_=xrbl("run", "xmsg"))
    assert x._isDrivingXTaskTaskProfile and x.taskRightsMask == APP_X and x.isDrivingXTaskTaskProfile


# The external queue by case: runnable, size entry, drained by the run phase.
@pytest.mark.parametrize("cbs, xtask, blocking_cfg, size, expect", [
    (("run", "xmsg"), True, False, None, (False, 200, False)),
    (("xq",), True, True, None, (True, 200, False)),
    (("run", "xmsg"), False, None, 0, (False, 0, True)),
    (("run", "xmsg"), False, None, 5, (False, 5, False)),
    (("xq",), False, None, 5, (True, 5, False)),
    (("xq",), False, None, 2**70, (True, 2**70, False)),
    (("run", "xmsg"), False, None, -2**70, None),
    (("run", "xmsg"), False, None, None, (False, None, True)),
    (("xq",), False, None, None, (True, None, False)),
    (("run", "xmsg"), False, None, 1, None),
    (("xq",), False, None, 0, None),
    (("xq",), True, False, None, "FE_00324"),
])
def test_external_queue_table(reports, cbs, xtask, blocking_cfg, size, expect):
    r = xrbl(*cbs, blocking=blocking_cfg) if xtask else rbl(*cbs)
    p = P()  # not valid: set up by hand as the walk would, with a size entry present
    p.profileStatus = S.eNone
    if p.profileAttributes is not None and size is not None:
        p.profileAttributes[P._ATTR_KEY_EXTERNAL_QUEUE_SIZE] = size
    ok = p._CoreTaskProfile__SetResources(r)
    if expect is None or isinstance(expect, str):
        assert ok is False and p.profileStatus is S.eInvalid
        if expect:
            assert reports.codes()[-1] == code(expect)
        return
    q = p.profileAttributes[P._CoreTaskProfile__ATTR_KEY_EXT_QUEUE]
    blocking, qsize, unbounded = expect
    assert ok and q.isBlockingOnQueueSize is blocking and q.hasInfiniteSize is unbounded
    assert p.profileAttributes[P._ATTR_KEY_ON_SIZE_BLOCKING_XQUEUE] is blocking
    assert p.profileAttributes.get(P._ATTR_KEY_EXTERNAL_QUEUE_SIZE) == qsize


def test_no_push_waits_on_a_full_queue_blocking_on_size():
    p = P(rbl_=rbl("xq"))
    q = p.externalQueue
    assert p.isExternalQueueOnSizeBlocking and q.isBlockingOnQueueSize
    done = threading.Event()

    def fill():
        for i in range(5):
            q.PushNowait(i)
        q.Push(9)
        done.set()

    t = threading.Thread(target=fill)
    t.start()
    assert done.wait(10), "a push waited on a full queue"
    t.join(10)
    assert q.qsize == 2


@pytest.mark.parametrize("before, op, after, codes", [
    ("valid", lambda p: p.SetRunnable(rbl("run")), S.eInvalid, ["FE_00310"]),
    ("frozen", lambda p: p.SetRunnable(rbl("run")), S.eInvalid, ["FE_00309"]),
    ("valid", lambda p: p.SetEnclosedPyThread(host(), rbl("run")), S.eInvalid, ["FE_00310"]),
    ("valid", lambda p: p.SetEnclosedPyThread(None, rbl("run")), S.eInvalid, ["FE_00310"]),
    ("fresh", lambda p: p.SetEnclosedPyThread(None, rbl("run")), S.eInvalid, []),
    ("invalid", lambda p: p.SetResources(), S.eInvalid, ["FE_00302"]),
    ("frozen", lambda p: p.SetResources(RF.eNone), S.eFrozen, ["FE_00315"]),
    ("valid", lambda p: p.SetResources(RF.eNone), S.eValid, []),
    ("valid", lambda p: p.SetArgs([2]), S.eInvalid, ["FE_00305"]),
    ("frozen", lambda p: p.SetKwargs({}), S.eFrozen, ["FE_00306"]),
    ("valid", lambda p: p._Validate({P._ATTR_KEY_ARGS: [1]}), S.eValid, ["FE_00709"]),
])
def test_operations_by_status(reports, before, op, after, codes):
    p = P(rbl_=rbl("xq"), args_=[1]) if before != "fresh" else P(tpAttrs_={})
    if before == "fresh":
        p.profileStatus = S.eNone
    if before == "frozen":
        assert p.Freeze(1, "t")
    if before == "invalid":
        p.SetArgs([1])
    reports.take()
    op(p)
    assert p.profileStatus is after and reports.codes() == [code(c) for c in codes]


@pytest.mark.parametrize("make, freeze, ok, codes", [
    (lambda: P(), (1, "t"), False, ["FE_00297"]),
    (lambda: P(rbl_=rbl("run")), (1, None), False, ["FE_00299"]),
    (lambda: P(rbl_=rbl("run"), taskName_="A"), (7, "B"), True, [None]),
    (lambda: P(rbl_=rbl("run")), (7, "B"), True, []),
])
def test_freeze(reports, make, freeze, ok, codes):
    p = make()
    reports.take()
    assert p.Freeze(*freeze) is ok
    assert [r.code for r in reports.take()] == [c if c is None else code(c) for c in codes]
    if ok:
        assert (p.dtaskUID, p.dtaskName, p.args, p.kwargs, p.isFrozen) == (7, "B", [], {}, True)
        assert p.Freeze(7, "B") is False and reports.codes() == [code("FE_00296")]
    assert P(rbl_=rbl("run")).Freeze(tskName_="n")


def test_clean_up_releases_queues_and_arguments():
    a, k = [1], {"x": 1}
    p = P(rbl_=rbl("imsg", "xq"), args_=a, kwargs_=k)
    iq, xq, args, kwargs = p.internalQueue, p.externalQueue, p.args, p.kwargs
    a.append(2)
    assert args == [1]
    p.CleanUp()
    assert args == [] and kwargs == {} and a == [1, 2] and k == {"x": 1}
    assert iq._bCleanedUp and xq._bCleanedUp
    assert (p.profileAttributes, p.isValid, p.runnable, p.delayedStartTimeSpanMS) == (None, False, None, 0)
    p.CleanUp()
