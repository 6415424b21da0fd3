"""Task operation pre-check: the three decision tables, reports, empty pre-checks."""
import threading
import types

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import ataskact as A
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition

MOD = "redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.ataskact"
OP, CT = A._EATaskActID, A._EATaskActCTID
NA = helpers.code("VUE_00012")


class State(_TaskCondition):
    """A task-state double: a valid state object with a fixed state id."""

    __slots__ = ("sid", "valid", "asked")

    def __init__(self, sid, valid=True):
        super().__init__(None, None)
        self.sid, self.valid, self.asked = sid, valid, 0

    @property
    def isValid(self):
        return self.valid

    def _GetStateID(self):
        self.asked += 1
        return self.sid


def sid(started=False, terminating=False, pending=False, running=False):
    return types.SimpleNamespace(isStarted=started, isTerminating=terminating, isPendingRun=pending,
                                 isRunning=running)


STATES = {
    "new": sid(),
    "term_pr": sid(started=True, terminating=True, pending=True),
    "term": sid(started=True, terminating=True),
    "run": sid(started=True, running=True),
    "idle": sid(started=True),
}
# expected call type by state, operation and host thread relation (caller, other thread,
# main thread asked from another thread); one letter per relation: S sync, A async, I ignore, N n/a
TABLE = {
    "new": dict(start="SAA", restart="SAA", stop="III", cancel="III", join="III"),
    "term_pr": dict(start="III", restart="III", stop="SAA", cancel="SAA", join="ISN"),
    "term": dict(start="NNN", restart="NNN", stop="III", cancel="III", join="ISN"),
    "run": dict(start="NNN", restart="NNN", stop="SSS", cancel="SSS", join="ISN"),
    "idle": dict(start="NNN", restart="SAA", stop="III", cancel="III", join="III"),
}
LETTER = {"S": CT.eSyncOP, "A": CT.eASyncOP, "I": CT.eIgnore, "N": CT.eNA}
CASES = [(s, op, rel, LETTER[TABLE[s][op][i]]) for s in TABLE for op in TABLE[s]
         for i, rel in enumerate(("caller", "other", "main"))]


def in_thread(fn):
    out = []
    t = threading.Thread(target=lambda: out.append(fn()))
    t.start()
    t.join(10)
    assert not t.is_alive()
    return out[0]


@pytest.mark.parametrize("state,op,rel,expected", CASES)
def test_decision_tables(state, op, rel, expected, reports):
    member = getattr(OP, "e" + op.capitalize())
    if rel == "caller":
        pc = A._ATaskActPreCheck(member, State(STATES[state]), threading.current_thread(), False)
    elif rel == "other":
        pc = A._ATaskActPreCheck(member, State(STATES[state]), threading.Thread(), False)
    else:
        pc = in_thread(lambda: A._ATaskActPreCheck(member, State(STATES[state]), threading.main_thread(), False))
    flags = [pc.isNotApplicable, pc.isIgnorable, pc.isSynchronous, pc.isASynchronous]
    assert flags == [expected == c for c in (CT.eNA, CT.eIgnore, CT.eSyncOP, CT.eASyncOP)]
    assert reports.codes() == ([NA] if expected == CT.eNA else [])
    # a second decision without reporting: the same answer, no report
    upd = pc.Update(bReportErr_=False) if rel != "main" else in_thread(lambda: pc.Update(bReportErr_=False))
    assert upd is expected and reports.codes() == []


def test_enumerations():
    assert [(m.name, int(m)) for m in CT] == [("eNA", -1), ("eIgnore", 0), ("eSyncOP", 1), ("eASyncOP", 2)]
    assert [int(m) for m in OP] == [0, 1, 2, 3, 4]
    assert OP.eJoin.isJoin and not OP.eJoin.isStop and CT.eNA.isNotApplicable and CT.eNA.compactName == "NA"
    for cls in (OP, CT, A._ATaskActPreCheck):
        assert cls.__module__ == MOD


def test_update_changes_operation_and_refuses_bad_ones(reports):
    st = State(STATES["run"])
    pc = A._ATaskActPreCheck(OP.eStart, st, threading.Thread(), False)
    assert pc.isNotApplicable and st.asked == 1
    assert pc.Update() is CT.eNA and pc.Update() is CT.eNA
    assert reports.codes() == [NA] * 3
    assert pc.Update(OP.eJoin) is CT.eSyncOP and pc.isSynchronous
    assert "eJoin" in pc.ToString() and "eSyncOP" in pc.ToString()
    assert pc.Update("eStop") is CT.eNA  # refused: the previous decision stays
    assert pc.isSynchronous and "eJoin" in pc.ToString()
    assert helpers.code("FE_00103") in reports.codes()


def test_invalid_state_gives_na_without_report(reports):
    pc = A._ATaskActPreCheck(OP.eStart, State(STATES["new"], valid=False), threading.Thread(), False)
    assert pc.isNotApplicable and reports.codes() == []
    st = State(None)
    pc = A._ATaskActPreCheck(OP.eStart, st, threading.Thread(), False)
    assert pc.isNotApplicable and reports.codes() == [] and st.asked == 1


@pytest.mark.parametrize("args", [("eStart", "st", "th"), (OP.eStart, object(), "th"), (OP.eStart, "st", None)])
def test_refused_argument_leaves_it_empty(args, reports):
    subst = {"st": State(STATES["new"]), "th": threading.Thread()}
    pc = A._ATaskActPreCheck(*[subst.get(a, a) if isinstance(a, str) else a for a in args], True)
    assert helpers.code("FE_00103") in reports.codes()
    assert not any([pc.isNotApplicable, pc.isIgnorable, pc.isSynchronous, pc.isASynchronous])
    assert pc.Update(OP.eStart) is CT.eNA and pc._ToString() is None and reports.codes() == []


def test_clean_up_empties_it(reports):
    pc = A._ATaskActPreCheck(OP.eStart, State(STATES["new"]), threading.Thread(), False)
    assert pc.isASynchronous
    pc.CleanUp()
    assert not pc.isASynchronous and pc.Update() is CT.eNA and pc._ToString() is None
    assert reports.codes() == []


def test_is_joinable_host_thread():
    J = A._ATaskActPreCheck.IsJoinableHostThread
    assert not J(None) and not J(object()) and not J(threading.current_thread())
    assert J(threading.Thread())
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit
    host = getattr(_TaskKit.GetStartupThread(), "_StartupThread__h")
    assert in_thread(lambda: J(host)) is False


# a path of accepted changes to each state of the engine's record
S = _TaskCondition._EState
PATHS = [(), (S.ePendingRun,), (S.ePendingRun, S.eRunning), (S.ePendingRun, S.eRunning, S.ePendingStopRequest),
         (S.ePendingRun, S.eRunning, S.ePendingCancelRequest), (S.ePendingRun, S.eRunning, S.eProcessingStopped),
         (S.ePendingRun, S.eRunning, S.eProcessingAborted), (S.ePendingRun, S.eRunning, S.eDone),
         (S.ePendingRun, S.eRunning, S.eFailed)]


@pytest.mark.parametrize("path", PATHS, ids=lambda p: p[-1].name if p else "eInitialized")
def test_the_engine_record_is_read_as_its_state_ids_answer(path, reports):
    """The engine's own record is read in C++: the same decisions and reports as a record of
    another class that hands out the same state id."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
    rec = _TaskCondition(State(None), _Mutex())
    for st in path:
        assert rec._SetGetStateID(st) is st
    for op in OP:
        for th in (threading.current_thread(), threading.Thread()):
            ours = A._ATaskActPreCheck(op, rec, th, False)
            ours_codes = reports.codes()
            double = A._ATaskActPreCheck(op, State(rec._GetStateID()), th, False)
            assert [ours.isNotApplicable, ours.isIgnorable, ours.isSynchronous, ours.isASynchronous] == \
                [double.isNotApplicable, double.isIgnorable, double.isSynchronous, double.isASynchronous]
            assert reports.codes() == ours_codes


class KeepsQueries(_TaskCondition):
    """A record subclass that keeps the engine's queries (read from its part as the engine's)."""


class OwnStateID(_TaskCondition):
    def _GetStateID(self):
        return S.eInitialized


class OwnValid(_TaskCondition):
    isValid = property(lambda self: False)


def with_instance_state_id(rec):
    rec._GetStateID = lambda: S.eInitialized
    return rec


@pytest.mark.parametrize("cls, adapt, expected", [
    (_TaskCondition, None, "sync"),
    (KeepsQueries, None, "sync"),
    (OwnStateID, None, "ignore"),
    (OwnValid, None, "na"),
    (KeepsQueries, with_instance_state_id, "ignore"),
], ids=["engine", "subclass keeps", "own state id", "own validity", "instance state id"])
def test_a_record_answers_the_pre_check_with_its_own_queries(cls, adapt, expected, reports):
    """A running record's stop is synchronous: read from the part while the record keeps the
    engine's queries, by name where a subclass or the instance replaces one."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres import _Mutex
    rec = cls(State(None), _Mutex())
    for st in (S.ePendingRun, S.eRunning):
        rec._SetGetStateID(st)
    if adapt:
        rec = adapt(rec)
    pc = A._ATaskActPreCheck(OP.eStop, rec, threading.current_thread(), False)
    assert {"sync": pc.isSynchronous, "ignore": pc.isIgnorable, "na": pc.isNotApplicable}[expected]
