"""User-task execution state and mirror: state values, predicates and texts; the mirror's
identity, connection and state queries, state text, compound id and task-owned data under its
lock. The connection is a Python _IUTaskConn."""
import pickle
import threading

import pytest

import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.assys.ifs.ifxtaskapi import _IUTaskConn
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskcondition import _TaskCondition
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _ETaskSelfCheckResultID
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwIntEnum
from redovurava._qrte._duv.fwssys.fwmt.utask import apptaskdefs as M
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

S, Mirror = M._EUTaskXState, M._UTaskMirror
TEXT = _CoreTDbEngine.GetText
DETACHED = TEXT(_ECoreTextID.eEUTaskXState_ToString_01)
NAMES = ["eUTInitialized", "eUTPendingRun", "eUTRunning", "eUTDone", "eUTCanceled", "eUTFailed", "eUTStopping",
         "eUTCanceling", "eUTAborting"]


def test_execution_state_members():
    first = int(_TaskCondition._EState.eInitialized)
    assert (S.__module__, S.__qualname__, Mirror.__module__) == (M.__name__, "_EUTaskXState", M.__name__)
    assert issubclass(S, _FwIntEnum) and [(n, int(v)) for n, v in S.__members__.items()] == [
        (n, first + i) for i, n in enumerate(NAMES)]
    assert S.eUTDone.compactName == "UTDone"


# member: (started, pendingRun, running, done, canceled, failed, terminated, stopping, canceling, aborting)
PREDICATES = ["isUtStarted", "isUtPendingRun", "isUtRunning", "isUtDone", "isUtCanceled", "isUtFailed",
              "isUtTerminated", "isUtStopping", "isUtCanceling", "isUtAborting"]
TABLE = {
    "eUTInitialized": (0, 0, 0, 0, 0, 0, 0, 0, 0, 0), "eUTPendingRun": (1, 1, 0, 0, 0, 0, 0, 0, 0, 0),
    "eUTRunning": (1, 0, 1, 0, 0, 0, 0, 0, 0, 0), "eUTDone": (1, 0, 0, 1, 0, 0, 1, 0, 0, 0),
    "eUTCanceled": (1, 0, 0, 0, 1, 0, 1, 0, 0, 0), "eUTFailed": (1, 0, 0, 0, 0, 1, 1, 0, 0, 0),
    "eUTStopping": (1, 0, 0, 0, 0, 0, 0, 1, 0, 0), "eUTCanceling": (1, 0, 0, 0, 0, 0, 0, 0, 1, 0),
    "eUTAborting": (1, 0, 0, 0, 0, 0, 0, 0, 0, 1),
}
TEXT_ID = {"eUTInitialized": 2, "eUTPendingRun": 2, "eUTRunning": 3, "eUTDone": 4, "eUTCanceled": 8, "eUTFailed": 5,
           "eUTStopping": 6, "eUTCanceling": 9, "eUTAborting": 7}


@pytest.mark.parametrize("name", NAMES)
def test_state_predicates_and_text(name):
    st = S[name]
    assert tuple(int(getattr(st, p)) for p in PREDICATES) == TABLE[name]
    base = TEXT(_ECoreTextID[f"eEUTaskXState_ToString_0{TEXT_ID[name]}"])
    attached = base if st.isUtTerminated else base + DETACHED
    assert (st._ToString(), st._ToString(True), st._ToString(bDetached_=False)) == (attached, attached, base)


# -------------------------------------------------------------------------------------------
# The mirror.

class Conn(_IUTaskConn):
    def __init__(self, connected=True, text="conn-text"):
        super().__init__()
        self.connected, self.text = connected, text

    _isUTConnected = property(lambda s: s.connected)
    _utXStateToString = property(lambda s: s.text)


def test_new_mirror():
    agent, cfg = object(), object()
    m = Mirror(agent, cfg, "alias")
    assert [m.mrIsStarted, m.mrIsDone, m.mrIsCanceled, m.mrIsFailed, m.mrIsStopping, m.mrIsCanceling,
            m.mrIsAborting, m.mrIsConnected] == [False] * 8
    assert (m.mrUTConn, m.mrUTAgent, m.mrAliasName, m.mrUTaskProfile, m.mrUTaskUID) == (None, agent, "alias", cfg,
                                                                                        None)
    assert (m._mrIsRcTaskMirror, Mirror(None, None, "a", True)._mrIsRcTaskMirror) == (False, True)
    assert m._mrSelfCheckResult is _ETaskSelfCheckResultID.eScrNA and m._mrUTaskXState is None
    assert m._mrUTaskXStateAsStr == "None" and m._UTaskMirror__MapUtXStateToString() == "None"
    assert str(m) == TEXT(_ECoreTextID.eAppTaskConn_XTaskMirror_ToString_01).format("alias", "None")
    with pytest.raises(AttributeError):
        m.extra = 1


def test_identity():
    m = Mirror(None, None, None)
    assert m.mrUTaskName is None
    m.mrAliasName = "new"
    assert m.mrUTaskName == "new"
    m._MrUpdateTaskID(501007, "Task7")
    assert (m.mrUTaskName, m.mrUTaskUID, m.mrAliasName) == ("Task7", 501007, "new")
    m._mrSelfCheckResult = _ETaskSelfCheckResultID.eScrStop
    assert m._mrSelfCheckResult is _ETaskSelfCheckResultID.eScrStop

    class Named(Mirror):
        mrAliasName = property(lambda s: "from-subclass")
    assert Named(None, None, "x").mrUTaskName == "from-subclass"


@pytest.mark.parametrize("values, stored", [
    ([quarvex.CompoundTUID(501001, 1), quarvex.CompoundTUID(501002, 2)], 0), ([(1, 2), (3, 4)], 0),
    (["501001", 501001, None, [1, 2]], None), ([None, (5, 6)], 1),
])
def test_compound_id_is_set_once(values, stored):
    m = Mirror(None, None, "a")
    for v in values:
        m._mrTaskCompUID = v
    assert m._mrTaskCompUID is (None if stored is None else values[stored])


def test_connection_and_state_text():
    agent, conn = object(), Conn()
    m = Mirror(None, None, "a")
    m._MrUpdateConn(conn, agent, True)
    assert (m.mrUTConn, m.mrUTAgent, m.mrIsConnected, m._mrUTaskXStateAsStr) == (conn, agent, True, "conn-text")
    m._MrUpdateTaskCondition(S.eUTRunning)
    assert (m.mrUTConn, m._mrUTaskXStateAsStr, m.mrIsStarted) == (conn, "conn-text", True)
    conn.text = None
    assert m._mrUTaskXStateAsStr is None
    conn.connected = False
    assert m.mrUTConn is conn and m.mrIsConnected is False
    assert m._mrUTaskXStateAsStr == TEXT(_ECoreTextID.eEUTaskXState_ToString_03) + DETACHED
    m._MrUpdateTaskCondition(S.eUTDone, bDetach_=True)
    assert (m.mrUTConn, m.mrUTAgent, m.mrIsConnected, m._mrUTaskXState, m.mrIsDone) == (None, None, False, S.eUTDone,
                                                                                        True)
    assert m._mrUTaskXStateAsStr == S.eUTDone._ToString(True) and str(m).endswith(f"({S.eUTDone._ToString()})")


@pytest.mark.parametrize("name", NAMES)
def test_state_queries(name):
    m = Mirror(None, None, "a")
    m._MrUpdateTaskCondition(S[name])
    row = dict(zip(PREDICATES, TABLE[name]))
    assert (m.mrIsStarted, m.mrIsDone, m.mrIsCanceled, m.mrIsFailed, m.mrIsCanceling, m.mrIsAborting) == tuple(
        bool(row[p]) for p in ("isUtStarted", "isUtDone", "isUtCanceled", "isUtFailed", "isUtCanceling",
                               "isUtAborting"))
    assert m.mrIsStopping is bool(row["isUtStopping"] or row["isUtCanceling"])


def test_state_queries_of_another_state_object():
    class State:
        isUtStarted, isUtStopping, isUtCanceling, isUtDone = True, False, True, False

        def _ToString(self, bDetached_=True):
            return f"custom {bDetached_}"
    m = Mirror(None, None, "a")
    m._MrUpdateTaskCondition(State())
    assert (m.mrIsStarted, m.mrIsStopping, m.mrIsDone, m._mrUTaskXStateAsStr) == (True, True, False, "custom True")


class Unpicklable:
    def __reduce__(self):
        raise TypeError("not this one")


def test_task_owned_data(reports):
    m = Mirror(None, None, "a")
    data = {"k": [1, 2]}
    m._MrSetUData(data)
    assert m._MrGetUData() is data
    m._MrSetUData(data, bSer_=True)
    raw = m._MrGetUData(bDeser_=False)
    assert type(raw) is bytes and m._MrGetUData() == data and m._MrGetUData() is not data
    m._MrSetUData(None, True)
    assert m._MrGetUData() is None and m._MrGetUData(False) == pickle.dumps(None, protocol=pickle.HIGHEST_PROTOCOL)
    assert reports.take() == []
    for ser in (False, True):
        m._MrSetUData(b"\x00junk", ser)
        assert m._MrGetUData() is None and m._MrGetUData(False) == b"\x00junk"
        assert reports.codes() == [code("UE_00112")]
    m._MrSetUData(data)
    m._MrSetUData(Unpicklable(), bSer_=True)
    assert m._MrGetUData(False) is None and reports.codes() == [code("UE_00111")]


ASKED = []  # what a rebuilt payload's construction does (see rebuilt)


def rebuilt():
    ASKED[-1]()
    return {}


def asking_another_thread(call):
    """A step that makes `call` on another thread and waits for its answer (at most 10 s)."""
    got = []

    def step():
        t = threading.Thread(target=lambda: got.append(call()))
        t.start()
        t.join(10.0)
        assert not t.is_alive(), "the other thread waited for the mirror's data lock"
    return step, got


@pytest.mark.parametrize("side", ["pickled on store", "unpickled on read"])
def test_payload_code_runs_with_the_data_lock_given_back(reports, side):
    """A payload's __reduce__ (storing) and the construction its pickle makes (reading) may wait
    for another thread that reads or stores the task-owned data: that thread is not held up."""
    m = Mirror(None, None, "a")
    m._MrSetUData("before")
    step, got = asking_another_thread(m._MrGetUData if side == "pickled on store" else lambda: m._MrSetUData("later"))

    class Asks:
        def __reduce__(self):
            step()
            return (dict, ())

    if side == "pickled on store":
        m._MrSetUData(Asks(), True)
        assert got == ["before"] and m._MrGetUData() == {}
    else:
        ASKED.append(step)
        try:
            m._MrSetUData(pickle.dumps(type("Rebuilt", (), {"__reduce__": lambda s: (rebuilt, ())})()))
            assert m._MrGetUData() == {} and got == [None] and m._MrGetUData() == "later"
        finally:
            ASKED.pop()
    assert reports.take() == []


def test_mirror_made_with_new():
    m = Mirror.__new__(Mirror)
    m._MrSetUData(b"x")
    assert (m._MrGetUData(), m.mrIsStarted, m.mrUTaskName, str(m)) == (
        None, False, None, TEXT(_ECoreTextID.eAppTaskConn_XTaskMirror_ToString_01).format(None, "None"))
