"""Thread profile: construction, handler table, setters, freezing, validation and clean-up."""
import threading
from types import SimpleNamespace as NS

import pytest

from helpers import code, run_snippet
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IUTAgent, _IUTaskConn
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile as P
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskRightFlag as R
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes2 import _AbsFwProfile

S = _AbsFwProfile._EValidationStatus
APP_X = R.eAppTask | R.eXTaskTask


class Agent(_IUTAgent):
    def __init__(self, sync=False, xq=False, iq=False, attached=True):
        super().__init__()
        self.attached = attached
        self.cfg = NS(isSyncTask=sync, isExternalQueueEnabled=xq, isInternalQueueEnabled=iq)

    isAttachedToFW = property(lambda self: self.attached)
    taskConfig = property(lambda self: self.cfg)


class Conn(_IUTaskConn):
    def __init__(self, agent):
        super().__init__()
        self.agent = agent

    @property
    def _utAgent(self):
        return self.agent


def target():
    return _CoreCallable.CreateInstance(lambda *a, **k: None)


def thread():
    return threading.Thread(target=lambda: None, name="host")


def test_keys_are_the_base_strings_and_distinct():
    names = ["_ATTR_KEY_ENCLOSED_PYTHREAD", "_ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD", "_ATTR_KEY_TASK_NAME",
             "_ATTR_KEY_TASK_RIGHTS", "_ATTR_KEY_ARGS", "_ATTR_KEY_KWARGS"]
    for n in names:
        assert getattr(P, n) is getattr(_AbsFwProfile, n)
    assert P._CoreThreadProfile__ATTR_KEY_TASK_ID is _AbsFwProfile._ATTR_KEY_TASK_ID
    keys = [getattr(P, n) for n in names] + [P._ATTR_KEY_XTASK_CONN, P._ATTR_KEY_THREAD_TARGET,
                                             _AbsFwProfile._ATTR_KEY_TASK_ID]
    assert len(set(keys)) == 9 and P.__module__.endswith("ipc.tsk.corethreadprf")


def test_handler_table_order():
    recs = P()._GetProfileHandlersList()
    assert [r.attrName for r in recs] == [P._ATTR_KEY_ENCLOSED_PYTHREAD, P._ATTR_KEY_XTASK_CONN,
                                          P._ATTR_KEY_THREAD_TARGET, P._ATTR_KEY_ARGS, P._ATTR_KEY_KWARGS]
    assert recs[0].optAttrsNames == [P._ATTR_KEY_XTASK_CONN, P._ATTR_KEY_TASK_NAME, P._ATTR_KEY_TASK_RIGHTS,
                                     P._ATTR_KEY_AUTO_START_ENCLOSED_PYTHREAD]


def test_first_constructions_on_many_threads_are_all_valid():
    out = run_snippet("""
        import threading
        N = 16
        barrier, res = threading.Barrier(N), []
        def build():
            barrier.wait(10)
            from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.corethreadprf import _CoreThreadProfile
            from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
            p = _CoreThreadProfile(thrdTgtCIF_=_CoreCallable.CreateInstance(print))
            res.append(p.isValid)
        ts = [threading.Thread(target=build) for _ in range(N)]
        for t in ts: t.start()
        for t in ts: t.join(30)
        print(len(res), all(res))
    """)
    assert out.split()[-2:] == ["16", "True"]


# The combinations of primary attributes at construction.
@pytest.mark.parametrize("kw, status, codes", [
    (lambda: dict(utaskConn_=Conn(Agent())), S.eValid, []),
    (lambda: dict(enclHThrd_=thread()), S.eValid, []),
    (lambda: dict(enclHThrd_=thread(), utaskConn_=Conn(Agent(sync=True))), S.eValid, []),
    (lambda: dict(thrdTgtCIF_=target(), args_=[1], kwargs_={"a": 1}), S.eValid, []),
    (lambda: dict(thrdTgtCIF_=target(), utaskConn_=Conn(Agent())), S.eInvalid, ["FE_00330"]),
    (lambda: dict(thrdTgtCIF_=target(), enclHThrd_=thread()), S.eInvalid, ["FE_00330"]),
    (lambda: dict(), S.eNone, ["UE_00098"]),
    (lambda: dict(args_=[1]), S.eNone, ["FE_00348", "UE_00098"]),
    (lambda: dict(taskName_="a", tpAttrs_={P._ATTR_KEY_TASK_NAME: "b"}), S.eInvalid, ["FE_00328"]),
    (lambda: dict(thrdTgtCIF_=target(), taskName_="a", tpAttrs_={P._ATTR_KEY_TASK_NAME: None}), S.eValid, []),
    (lambda: dict(thrdTgtCIF_=target(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: 0x4000}), S.eInvalid,
     ["FE_00103", "FE_00329"]),
    (lambda: dict(thrdTgtCIF_=_CoreCallable.CreateInstance(len)._CleanUp() or _CoreCallable(print)), S.eValid, []),
    (lambda: dict(utaskConn_=Conn(Agent(sync=True))), S.eInvalid, ["FE_00358", "UE_00098"]),
])
def test_construction(reports, kw, status, codes):
    args = kw()
    reports.take()
    p = P(**args)
    assert p.profileStatus is status and p.isThreadProfile
    assert reports.codes() == [code(c) for c in codes]
    if status is S.eInvalid:
        assert (p.utConn, p.threadTarget, p.enclosedPyThread, p.dtaskName) == (None,) * 4


@pytest.mark.parametrize("where", ["class", "subclass"])
@pytest.mark.parametrize("replaced", [None, "attrName", "handler", "optAttrsNames"])
def test_validation_reads_a_replaced_handler_record_member_by_name(reports, monkeypatch, request, where, replaced):
    # The validation reads the engine's handler records in C++; a record member replaced on the
    # record class, or records of a subclass that replaces one, are read by name, as often as
    # the walk needs them, and the profile comes out the same.
    H, calls, cif = _AbsFwProfile._ProfileAttributeHandler, [], target()

    def fields(p):
        return p.profileStatus, p.threadTarget is cif, p.dtaskName, p.args, p.kwargs, p.taskRightsMask

    ref = fields(P(thrdTgtCIF_=cif, taskName_=" worker ", args_=[1]))
    if replaced is not None:
        own = getattr(H, replaced)
        read = property(lambda self: calls.append(replaced) or own.__get__(self))
        handlers = _AbsFwProfile._AbsFwProfile__GetProfileHandlersList("_CoreThreadProfile")
        if where == "class":
            monkeypatch.setattr(H, replaced, read)
        else:
            sub = type("SubRecord", (H,), {replaced: read})
            saved = list(handlers)
            request.addfinalizer(lambda: handlers.__setitem__(slice(None), saved))
            handlers[:] = [sub(r.attrName, r.handler, r.optAttrsNames) for r in saved]
    p = P(thrdTgtCIF_=cif, taskName_=" worker ", args_=[1])
    assert fields(p) == ref and ref[:4] == (S.eValid, True, "worker", [1]) and reports.codes() == []
    # five records are walked; the target's and the arguments' records are the ones used
    assert len(calls) == {None: 0, "attrName": 5, "handler": 2, "optAttrsNames": 2}[replaced]


@pytest.mark.parametrize("replaced", [None, "validation on the class", "validation on a subclass",
                                      "base construction"])
@pytest.mark.parametrize("valid", [True, False])
def test_construction_calls_a_replaced_validation_or_base_construction(reports, monkeypatch, replaced, valid):
    # The construction runs the base's and the class's own steps in C++; a replaced one is called
    # and the profile comes out the same.
    calls, cls = [], P
    targets = {"validation on the class": (P, "_Validate"), "validation on a subclass": (None, "_Validate"),
               "base construction": (_AbsFwProfile, "__init__")}
    if replaced is not None:
        owner, name = targets[replaced]
        own = getattr(P if owner is None else owner, name)

        def forward(self, *args, **kwargs):
            calls.append(name)
            return own(self, *args, **kwargs)

        if owner is None:
            # the registry keeps the handlers under the class's name: the subclass answers P's
            handlers = _AbsFwProfile._AbsFwProfile__GetProfileHandlersList("_CoreThreadProfile")
            cls = type("Sub", (P,), {name: forward, "_GetProfileHandlersList": lambda self: handlers})
        else:
            monkeypatch.setattr(owner, name, forward)
    cif = target()
    kw = dict(thrdTgtCIF_=cif, args_=[1]) if valid else dict(thrdTgtCIF_=cif, enclHThrd_=thread())
    p = cls(**kw)
    assert p.profileStatus is (S.eValid if valid else S.eInvalid) and p.isThreadProfile
    assert (p.threadTarget is cif, p.args) == ((True, [1]) if valid else (False, None))
    assert reports.codes() == ([] if valid else [code("FE_00330")])
    assert calls == ([] if replaced is None else [targets[replaced][1]])


@pytest.mark.parametrize("member, kw, rights", [
    ("_AppTaskRightDefaultMask", lambda: dict(thrdTgtCIF_=target()), R.eAppTask),
    ("_IsValidTaskRightMask", lambda: dict(thrdTgtCIF_=target(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: R.eAppTask}),
     R.eAppTask),
    ("_IsValidAppTaskRightMask", lambda: dict(thrdTgtCIF_=target(), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: R.eAppTask}),
     R.eAppTask),
    ("_AppTaskRightDefaultMask", lambda: dict(utaskConn_=Conn(Agent())), APP_X),
    ("_AddXTaskTaskRight", lambda: dict(utaskConn_=Conn(Agent())), APP_X),
    ("_IsValidCoreTaskRightMask", lambda: dict(utaskConn_=Conn(Agent()), tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: APP_X}),
     APP_X),
])
@pytest.mark.parametrize("replaced", [False, True])
def test_rights_checks_call_a_replaced_rights_static(reports, monkeypatch, member, kw, rights, replaced):
    # The profile's rights checks run the rights class's statics in C++ while it keeps them; a
    # static replaced on the class is called, with the same profile as the result.
    calls = []
    if replaced:
        own = getattr(R, member)

        def forward(*args):
            calls.append(member)
            return own(*args)

        monkeypatch.setattr(R, member, staticmethod(forward))
    p = P(**kw())
    assert p.isValid and p.taskRightsMask == rights and reports.codes() == []
    assert (len(calls) >= 1) is replaced


def test_enclosed_thread_with_connection_goes_to_one_setter():
    t, c = thread(), Conn(Agent(sync=True))
    p = P(enclHThrd_=t, utaskConn_=c, tpAttrs_={P._ATTR_KEY_TASK_RIGHTS: APP_X})
    assert (p.enclosedPyThread, p.utConn, p.dtaskName, p.taskRightsMask, p.isAutoStartEnclHThrdEnabled) == \
        (t, c, "host", APP_X, False)
    assert p.isDrivingXTaskTaskProfile and p.isEnclosingPyThread and not p.isEnclosingStartupThread


# Effect of one setter on the status (primary: SetThreadTarget; argument: SetArgs).
@pytest.mark.parametrize("before, primary, after, codes", [
    ("none", True, S.eValid, []),
    ("none", False, S.eNone, ["FE_00348"]),
    ("valid", True, S.eInvalid, ["FE_00340"]),
    ("valid", False, S.eValid, []),
    ("invalid", True, S.eInvalid, ["FE_00341"]),
    ("invalid", False, S.eInvalid, ["FE_00348"]),
    ("frozen", True, S.eInvalid, ["FE_00339", "FE_00340"]),
    ("frozen", False, S.eFrozen, ["FE_00347"]),
])
def test_setter_status_table(reports, before, primary, after, codes):
    p = P()
    if before != "none":
        p.SetXTaskConn(Conn(Agent()))
    if before == "invalid":
        p.SetXTaskConn(Conn(Agent()))
    if before == "frozen":
        assert p.Freeze(1, "t")
    reports.take()
    res = p.SetThreadTarget(target()) if primary else p.SetArgs([1])
    assert p.profileStatus is after and res is (after is S.eValid)
    assert reports.codes() == [code(c) for c in codes]


@pytest.mark.parametrize("setter, args, ok, codes", [
    ("SetXTaskConn", dict(trMask_=R.eAppTask), False, ["FE_00338"]),
    ("SetXTaskConn", dict(trMask_=R.eCoreTask | R.eXTaskTask), True, []),
    ("SetXTaskConn", dict(taskName_="  nm "), True, []),
    ("SetXTaskConn", dict(taskName_="   "), False, ["FE_00034"]),
    ("SetXTaskConn", dict(taskName_=5), False, ["FE_00032"]),
    ("SetThreadTarget", dict(trMask_=R.eCoreTask), False, ["FE_00342"]),
    ("SetEnclosedPyThread", dict(trMask_=R.eCoreTask), True, []),
    ("SetEnclosedPyThread", dict(bASEnclHThrd_=1), False, ["FE_00103"]),
    ("SetEnclosedPyThread", dict(enclHThrd_=None), False, []),
])
def test_setter_checks(reports, setter, args, ok, codes):
    subject = {"SetXTaskConn": dict(utaskConn_=Conn(Agent())), "SetThreadTarget": dict(thrdTgtCIF_=target()),
               "SetEnclosedPyThread": dict(enclHThrd_=thread())}[setter]
    p = P()
    reports.take()
    assert getattr(p, setter)(**{**subject, **args}) is ok
    assert reports.codes() == [code(c) for c in codes]
    if ok and "taskName_" in args:
        assert p.dtaskName == "nm"


@pytest.mark.parametrize("agent, encl, code_", [
    (None, False, "FE_00354"),
    ("no agent", False, "FE_00356"),
    (Agent(attached=False), False, "FE_00355"),
    (Agent(xq=True), False, "FE_00357"),
    (Agent(iq=True, sync=True), True, "FE_00357"),
    (Agent(sync=True), False, "FE_00358"),
    (Agent(), True, "FE_00358"),
    (Agent(sync=True), True, None),
    (Agent(), False, None),
])
def test_connection_check(reports, agent, encl, code_):
    res = P._CoreThreadProfile__ValidateUTaskConn(enclHThrd_=thread() if encl else None, utConn_=Conn(agent))
    assert res is (code_ is None) and reports.codes() == ([] if code_ is None else [code(code_)])


def test_arguments_are_copies_and_cleared_in_place(reports):
    a, k = [1, 2], {"x": 1}
    p = P(thrdTgtCIF_=target(), args_=a, kwargs_=k)
    a.append(3)
    got_a, got_k = p.args, p.kwargs
    assert got_a == [1, 2] and got_k == {"x": 1}
    assert p.SetArgs([]) is False and p.profileStatus is S.eInvalid and reports.codes() == [code("FE_00349")]
    p.CleanUp()
    assert got_a == [] and got_k == {} and a == [1, 2, 3] and k == {"x": 1}
    assert not p.isValid and not p.isFrozen and p.Freeze(1, "t") is False
    assert reports.codes() == [code("FE_00332")]


def test_set_args_refuses_a_tuple(reports):
    p = P(thrdTgtCIF_=target())
    assert p.SetArgs((1,)) is False and p.profileStatus is S.eInvalid and reports.codes() == [code("FE_00103")]


@pytest.mark.parametrize("make, freeze, ok, codes", [
    (lambda: P(), (1, "t"), False, ["FE_00332"]),
    (lambda: P(thrdTgtCIF_=target()), (7, None), False, ["FE_00334"]),
    (lambda: P(utaskConn_=Conn(Agent()), taskName_="A"), (7, "B"), True, ["WNG"]),
    (lambda: P(enclHThrd_=thread(), utaskConn_=Conn(Agent(sync=True))), (7, "B"), True, ["WNG"]),
])
def test_freeze(reports, make, freeze, ok, codes):
    p = make()
    reports.take()
    assert p.Freeze(*freeze) is ok
    reps = reports.take()
    assert [None if c == "WNG" else code(c) for c in codes] == [r.code for r in reps]
    if codes == ["WNG"]:
        assert "A" in reps[0].text or "host" in reps[0].text
    if ok:
        assert (p.dtaskUID, p.dtaskName, p.args, p.kwargs, p.isFrozen) == (7, "B", [], {}, True)
        assert p.Freeze(7, "B") is False and p.isFrozen


def test_freeze_refuses_wrong_combinations(reports):
    p = P()
    p.SetXTaskConn(None)  # accepted: nothing to check
    assert p.isValid and p.taskRightsMask == APP_X
    assert p.Freeze(1, "t") is False and p.profileStatus is S.eInvalid and reports.codes()[-1] == code("FE_00333")
    c = Conn(Agent())
    q = P(utaskConn_=c)
    c.agent = None  # the task was disconnected
    assert q.Freeze(1, "t") is False and reports.codes()[-1] == code("FE_00333")
    assert P(thrdTgtCIF_=target()).Freeze(thrdName_="n") and P(thrdTgtCIF_=target()).Freeze(thrdName_="n")


def test_validate_only_on_a_fresh_profile(reports):
    p = P(thrdTgtCIF_=target())
    reports.take()
    p._Validate({P._ATTR_KEY_ARGS: [1]})
    assert reports.codes() == [code("FE_00716")] and p.args is None
