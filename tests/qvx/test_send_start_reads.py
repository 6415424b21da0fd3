"""What a send reads of the lifecycle manager once, at its start: the manager's registration and the
task board's own _TaskBoard (which the receiver's look-up of the same send then takes), and the
manager's fields (read in place while its class keeps all of their slots), and the published task
manager (the task board's class attribute). A replacement made before the first send or between two
sends is called by the next send, which behaves as before; a state change (the registration, the
published task manager, the lifecycle proxy's mode, the guard's failure state, the shutdown state
of the share's register) made between two sends is seen by the next send, and undone by the one
after; a lifecycle failure recorded from Python refuses every send from the next one on. Each case
runs through quarvex in a fresh interpreter."""
import os

import pytest

import helpers

PATH = os.pathsep.join([helpers.TEST_PKG_ROOT, helpers.PKG_ROOT])

# (case, kind): "member" replacements answer as the engine's own (every send accepted, the
# replacement called within each send made while it stands); "state" changes refuse the send made
# while they stand; a "lasting" one refuses every send from the change on.
CASES = [
    ("module _TaskBoard", "member"),
    ("module _TTaskBoard", "member"),
    ("field __rs on the class", "member"),
    ("field __pi on the class", "member"),
    ("field __gi on the class", "member"),
    ("field __la on the class", "member"),
    ("field __pi by a subclass", "member"),
    ("field __gi by a subclass", "member"),
    ("member _GetCurXTask on the class", "member"),
    ("member _GetXTask on the class", "member"),
    ("member _IsLcErrorFree on the class", "member"),
    ("member _GetCurXTask by a subclass", "member"),
    ("member _GetXTask by a subclass", "member"),
    ("guard's hasLcAnyFailureState on its class", "member"),
    ("proxy's _PxyIsLcDelegateModeNormal on its class", "member"),
    ("proxy's _PxyIsLcDelegateModeNormal by a subclass", "member"),
    ("proxy's _PxyIsLcDelegateModeNormal on the instance", "member"),
    ("task object's isDetachedFromFW on its class", "member"),
    ("task object's isDetachedFromFW by a subclass", "member"),
    ("agent's _xtInst on its class", "member"),
    ("task board's _theTMgrImpl by a descriptor on its class", "member"),
    ("register's _HMLZAC on its class", "member"),
    ("share holding a register asked by name", "member"),
    ("share holding a register with a shutdown initiated", "state"),
    # Python code that the send's shutdown question runs (the share's register asked by name)
    # replaces the manager's _GetCurXTask: the same send's look-up calls the replacement
    ("share's register replacing _GetCurXTask", "member"),
    ("manager unregistered", "state"),
    ("task manager withdrawn", "state"),
    ("proxy mode not normal", "state"),
    # the task manager's own availability, asked by the receiver's look-up
    ("task manager's lifecycle mode not normal", "state"),
    ("guard failed", "state"),
    ("lifecycle failure recorded", "lasting"),
]

SNIPPET = """
import importlib, threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskboard as TB
from redovurava._qrte._duv.fwssys.fwcore.lc import lcchief

M = lcchief._LcManager
local, calls = threading.local(), []


def sending():
    return getattr(local, "on", False)


""" + helpers.SEND_TASKS + """


class Forwarding:
    # the real object, with `over` answering in its place (only the sending task's send meets it)
    def __init__(self, real, **over):
        self.real, self.over = real, over
    def __getattr__(self, name):
        if name in self.over:
            return self.over[name]
        return getattr(self.real, name)


def counted_field(name, make=None):
    # the slot's value through a property that notes the sending task's reads (`make` wraps the
    # value the send meets)
    own = M.__dict__[name]
    def read(self):
        v = own.__get__(self, type(self))
        if sending():
            calls.append(name)
            if make is not None:
                v = make(v)
        return v
    return property(read)


def counted_function(mod, name):
    own = getattr(mod, name)
    def fn(*a, **k):
        if sending():
            calls.append(name)
        return own(*a, **k)
    return fn


def replace(obj, name, member):
    # puts `member` in place of `name` on obj's class, by a subclass or on the instance (as the
    # case says); answers what undoes it
    cls = type(obj)
    if case.endswith("on its class"):
        had = name in cls.__dict__
        own = cls.__dict__.get(name)
        setattr(cls, name, member)
        return (lambda: setattr(cls, name, own)) if had else (lambda: delattr(cls, name))
    if case.endswith("by a subclass"):
        obj.__class__ = type("Sub", (cls,), {"__slots__": (), name: member})
        def back():
            obj.__class__ = cls
        return back
    setattr(obj, name, member.__get__(obj, cls))
    return lambda: delattr(obj, name)


def change():
    # makes the case's change; answers what undoes it
    mgr = M._LcManager__sgltn
    if case.startswith("module "):
        name = case.split()[1]
        own = getattr(TB, name)
        setattr(TB, name, counted_function(TB, name))
        return lambda: setattr(TB, name, own)
    if case.startswith(("field ", "member ")):
        if case.startswith("field "):
            name = "_LcManager" + case.split()[1]
            stand_in = counted_field(name)
        else:
            name = case.split()[1]
            stand_in = counted_function(M, name)
        if case.endswith("on the class"):
            own = M.__dict__[name]
            setattr(M, name, stand_in)
            return lambda: setattr(M, name, own)
        Sub = type("Sub", (M,), {"__slots__": (), name: stand_in})
        mgr.__class__ = Sub
        def back():
            mgr.__class__ = M
        return back
    if case.startswith("guard's "):
        G = type(mgr._LcManager__gi)
        own = G.__dict__["hasLcAnyFailureState"]
        def read(self):
            if sending():
                calls.append("hasLcAnyFailureState")
            return own.__get__(self, type(self))
        G.hasLcAnyFailureState = property(read)
        return lambda: setattr(G, "hasLcAnyFailureState", own)
    if case.startswith("proxy's "):
        pxy, name = mgr._LcManager__pi, "_PxyIsLcDelegateModeNormal"
        own = getattr(type(pxy), name)
        def fn(self):
            if sending():
                calls.append(name)
            return own(self)
        return replace(pxy, name, fn)
    if case.startswith("task object's "):
        own = type(snd).isDetachedFromFW
        def read(self):
            if sending():
                calls.append("isDetachedFromFW")
            return own.__get__(self, type(self))
        return replace(snd, "isDetachedFromFW", property(read))
    if case.startswith("agent's "):
        from redovurava._qrte._duv.fwssys.fwmt.utask import apptaskagent
        A = apptaskagent._AppTaskAgent
        own = A.__dict__["_xtInst"]
        def read(self):
            if sending():
                calls.append("_xtInst")
            return own.__get__(self, type(self))
        A._xtInst = property(read)
        return lambda: setattr(A, "_xtInst", own)
    if case.startswith("task board's "):
        # the published manager answered by a descriptor in the class's namespace
        TM, name = TB._TaskManager, "_theTMgrImpl"
        tm = TM.__dict__[name]
        class Counted:
            def __get__(self, obj, cls=None):
                if sending():
                    calls.append(name)
                return tm
        setattr(TM, name, Counted())
        return lambda: setattr(TM, name, tm)
    if case.startswith("register's "):
        R, name = type(mgr._LcManager__rs), "_HMLZAC"
        own = R.__dict__[name]
        def fn(self):
            if sending():
                calls.append(name)
            return own(self)
        setattr(R, name, fn)
        return lambda: setattr(R, name, own)
    if case == "share's register replacing _GetCurXTask":
        from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
        real, own = SS._HMDivCF(), M.__dict__["_GetCurXTask"]
        def fn():
            if sending() and M.__dict__["_GetCurXTask"] is own:
                M._GetCurXTask = counted_function(M, "_GetCurXTask")
            return real._HMLZAC()
        SS._SSysCommons._HMDivCG(Forwarding(real, _HMLZAC=fn))
        def back():
            SS._SSysCommons._HMDivCG(real)
            M._GetCurXTask = own
        return back
    if case.startswith("share holding "):
        # the share's register in place of the manager's (the same object until now)
        from redovurava._qrte._duv.fwssys.assys import ssyscommons as SS
        real = SS._HMDivCF()
        assert real is mgr._LcManager__rs
        def fn():
            # a shutdown initiated, answered to a send's first question only: the send asks the
            # share's register at its start, not the manager's
            first = sending() and "_HMLZAC" not in calls
            if sending():
                calls.append("_HMLZAC")
            return (first and case.endswith("initiated")) or real._HMLZAC()
        SS._SSysCommons._HMDivCG(Forwarding(real, _HMLZAC=fn))
        return lambda: SS._SSysCommons._HMDivCG(real)
    if case == "task manager withdrawn":
        TM = TB._TaskManager
        tm = TM._theTMgrImpl
        TM._theTMgrImpl = None
        return lambda: setattr(TM, "_theTMgrImpl", tm)
    if case == "lifecycle failure recorded":
        from redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase import _LcFailure
        from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as E
        _LcFailure.CheckSetLcSetupFailure(E.FE_LCSF_001)
        return lambda: None
    if case == "task manager's lifecycle mode not normal":
        T = type(TB._TaskBoard())
        T._PcIsLcDelegateModeNormal = lambda self: False
        return lambda: delattr(T, "_PcIsLcDelegateModeNormal")
    if case == "manager unregistered":
        M._LcManager__sgltn = None
        return lambda: setattr(M, "_LcManager__sgltn", mgr)
    name, over = {"proxy mode not normal": ("_LcManager__pi", {"_PxyIsLcDelegateModeNormal": lambda: False}),
                  "guard failed": ("_LcManager__gi", {"hasLcAnyFailureState": True})}[case]
    own = M.__dict__[name]
    setattr(M, name, counted_field(name, lambda v: Forwarding(v, **over)))
    return lambda: setattr(M, name, own)


""" + helpers.LABEL_SINK + """


class Sender(Sending):
    def steps(self):
        undo = change() if when == "before" else None
        for label in (7501, 7502, 7503):
            if label == 7502 and undo is None:
                undo = change()
            local.on = True
            try:
                accepted = q.SendMessage(sink.taskUID, label, q.EXmsgPredefinedID.DontCare, {"n": label}) > 0
            finally:
                local.on = False
            rounds.append((label, accepted, len(calls)))
            del calls[:]
            if label == 7502:
                undo()
                undo = None
    def finished(self):
        made.set()


""" + helpers.PAIR_RUN + """
run_pair(lambda r: r[1])
print(repr((rounds, sorted(got))))
"""


@pytest.mark.parametrize("when", ["before", "between"])
@pytest.mark.parametrize("case, kind", CASES, ids=[c[0] for c in CASES])
def test_send_start_reads_follow_replacements_and_state(case, kind, when):
    out = helpers.run_snippet(f"case, when = {case!r}, {when!r}\n" + SNIPPET, pythonpath=PATH, timeout=90)
    rounds, got = eval(out.strip().splitlines()[-1])
    changed = {7501: when == "before", 7502: True, 7503: kind == "lasting"}
    for label, accepted, noted in rounds:
        if kind == "member":
            # the replacement is called by every send made while it stands, and answers as the own
            assert accepted and (noted > 0) == changed[label], rounds
        else:
            assert accepted != changed[label], rounds
    assert got == [r[0] for r in rounds if r[1]], (rounds, got)


HELD_LOCK_SNIPPET = """
import threading
import quarvex as q
from redovurava._qrte._duv.fwssys.fwcore.lc import lcchief

M = lcchief._LcManager
order, sent = [], threading.Event()


""" + helpers.SEND_TASKS + """


class Sink(Receiving):
    def noted(self, m):
        arrived.set()


class Sender(Sending):
    def steps(self):
        la = M._LcManager__sgltn._LcManager__la
        held = threading.Event()
        def holder():
            with la:
                held.set()
                # given back once the send waits for it (or, wrongly, has been made without it)
                waited = threading.Event()
                while la._waiters == 0 and not sent.is_set():
                    waited.wait(0.005)
                order.append("given back")
        t = threading.Thread(target=holder)
        t.start()
        assert held.wait(30)
        order.append(("sent", q.SendMessage(sink.taskUID, 7601, q.EXmsgPredefinedID.DontCare, {"n": 1}) > 0))
        sent.set()
        t.join(30)
    def finished(self):
        made.set()


made, arrived = threading.Event(), threading.Event()
assert q.StartQvxFW()
sink, snd = Sink(), Sender()
assert sink.Start() and snd.Start()
assert made.wait(30) and arrived.wait(30)
snd.Stop(); sink.Stop(); snd.Join(10); sink.Join(10)
q.StopQvxFW(); q.JoinQvxFW()
print(repr(order))
"""


def test_send_waits_for_the_api_lock_another_thread_holds():
    # The send's start reads without the API lock only while no other thread holds it.
    out = helpers.run_snippet(HELD_LOCK_SNIPPET, pythonpath=PATH, timeout=90)
    assert eval(out.strip().splitlines()[-1]) == ["given back", ("sent", True)]
