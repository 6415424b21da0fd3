"""The framework thread's nested records, its accessors on a thread that was never built,
and the module's load: _UTRefs, _XTaskExecutorTable and the executor table's look-ups."""
import pytest

from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import corethread
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _EUTaskApiFuncTag as Tag

T = corethread._CoreThread


class Agent:
    _xUnit = "unit"


class Conn:
    _utAgent = Agent()


class Executor:
    def __init__(self, log, name, raises=False):
        self.log, self.name, self.raises = log, name, raises

    def CleanUp(self):
        if self.raises:
            raise RuntimeError(self.name)
        self.log.append(self.name)


def test_module_load_creates_no_thread_and_an_empty_dispatcher_cache():
    assert getattr(T, "_CoreThread__FwDispRbl") is None
    for cls in (T, T._UTRefs, T._XTaskExecutorTable, corethread._XTaskApiExecutor):
        assert cls.__module__ == corethread.__name__
    assert T._UTRefs.__qualname__ == "_CoreThread._UTRefs"


def test_utrefs_keeps_the_agent_and_leaves_it_to_the_connection():
    conn = Conn()
    r = T._UTRefs(conn)
    assert r._utAgent is conn._utAgent and r._ToString() == ""
    r.CleanUp()
    assert r._utAgent is None and conn._utAgent._xUnit == "unit"


def test_executor_table_lookups():
    log = []
    d = {Tag.eXFTRunXTask: Executor(log, "run"), Tag.eXFTSetUpXTask: Executor(log, "setup")}
    t = T._XTaskExecutorTable(d)
    assert t._GetApiExecutor(Tag.eXFTRunXTask).name == "run"
    for fid in (Tag.eXFTTearDownXTask, Tag.eNone, int(Tag.eXFTRunXTask), None):
        assert t._GetApiExecutor(fid) is None
    t.CleanUp()
    assert log == ["run", "setup"] and d == {}
    assert t._GetApiExecutor(Tag.eXFTRunXTask) is None
    t.CleanUp()
    assert log == ["run", "setup"]


def test_executor_table_clean_up_stops_at_a_raising_executor():
    log = []
    t = T._XTaskExecutorTable({Tag.eXFTRunXTask: Executor(log, "run", raises=True),
                               Tag.eXFTSetUpXTask: Executor(log, "setup")})
    with pytest.raises(RuntimeError):
        t._CleanUp()
    assert log == [] and t._GetApiExecutor(Tag.eXFTSetUpXTask) is not None


@pytest.mark.parametrize("name, value", [
    ("_isInvalid", True), ("isValid", False), ("_hpKA", False), ("_isAutoStartEnclHThrdEnabled", False),
    ("_dxUnit", None), ("_daprofile", None), ("daprofile", None), ("_xcard", None), ("_tdMtx", None),
    ("_CoreThread__dthreadProfile", None), ("_CoreThread__startStopSem", None), ("_isInLcCeaseMode", False),
])
def test_accessors_of_a_thread_never_built(name, value):
    assert getattr(T.__new__(T), name) == value


class Cfg:
    def __init__(self, setup, teardown):
        self.isSetupPhaseEnabled, self.isTeardownPhaseEnabled = setup, teardown


class Uta:
    def __init__(self, setup, teardown):
        self.taskConfig = Cfg(setup, teardown)


@pytest.mark.parametrize("setup, teardown, mask", [
    (True, True, Tag.eNone),
    (False, True, Tag.eXFTSetUpXTask),
    (True, False, Tag.eXFTTearDownXTask),
    (False, False, Tag.eXFTSetUpXTask | Tag.eXFTTearDownXTask),
])
def test_exclusion_mask_of_an_xtask(setup, teardown, mask):
    assert T.__new__(T)._CoreThread__HelperA(Uta(setup, teardown)) == mask
