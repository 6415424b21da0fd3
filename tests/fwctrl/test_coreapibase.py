"""Framework API operations: the start's checks in their order with their reports, the freeze of
the runtime configuration, the options and the owner pass handed to the lifecycle manager, the
wait on the returned record's semaphore, and the stop, join and queries through the access point."""
import os
import threading

import pytest

import lockkit
import quarvex
from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.base.timekit import _TimeKit
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PyRLock
from redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockresb import _PySemaphore
from redovurava._qrte._duv.fwssys.fwcore.lc.lcchief import _LcManager
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _FwVersion, _SystemInfo
from redovurava._qrte._duv.fwssys.fwctrl import coreapibase
from redovurava._qrte._duv.fwssys.fwctrl.coreapibase import _CoreApiBase as B
from redovurava._qrte._duv.fwssys.fwctrl.coreapiconnap import _CoreApiConnectorAP as AP
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID as T
from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig as C


def text(tid):
    return _CoreTDbEngine.GetText(tid)


@pytest.fixture
def cfg():
    """A fresh registered runtime configuration; the process's own one is back afterwards (the
    start freezes whatever is registered)."""
    own = C._CoreRteConfig__sgltn
    C._CoreRteConfig__sgltn = None
    fresh = C._GetInstance()
    yield fresh
    fresh.CleanUp()
    C._CoreRteConfig__sgltn = own


class Chief:
    """The lifecycle manager's two start steps as the start calls them."""

    def __init__(self, policy="policy", record=None):
        self.policy, self.record, self.calls = policy, record, []

    def install(self, monkeypatch):
        me = self
        monkeypatch.setattr(_LcManager, "_CreateStartupPolicy",
                            classmethod(lambda cls, ppass_: me.calls.append(("policy", ppass_)) or me.policy))
        monkeypatch.setattr(_LcManager, "_CreateLcChief",
                            classmethod(lambda cls, p, o: me.calls.append(("chief", p, o)) or me.record))
        return self


class Record:
    def __init__(self, sem=None):
        self.syncSem = sem


@pytest.fixture
def chief(monkeypatch):
    return Chief(record=Record()).install(monkeypatch)


def refused_by(reports, name):
    got = reports.take()
    assert [r.code for r in got] == [code(name)]
    return got[0].text


def test_unsupported_interpreter_is_refused_before_the_configuration_is_frozen(cfg, chief, reports, monkeypatch):
    monkeypatch.setattr(_SystemInfo, "_IsPyVersionSupported", staticmethod(lambda: False))
    assert B.FwApiStartQvxFW() is False
    msg = refused_by(reports, "UE_00160")
    assert msg == text(T.eLogMsg_CoreApiBase_TID_014).format(_FwVersion._GetRteVersionInfo(bSkipPrefix_=True))
    assert cfg._isFrozen is False and chief.calls == []


def test_invalid_configuration_is_refused(cfg, chief, reports, monkeypatch):
    monkeypatch.setattr(C, "_isValid", property(lambda self: False))
    assert B.FwApiStartQvxFW() is False
    assert refused_by(reports, "UE_00210") == text(T.eLogMsg_CoreApiBase_TID_016).format(str(cfg))
    assert chief.calls == []


def test_refused_policy_request_does_not_keep_the_start_from_going_on(cfg, chief, reports):
    """The refused request changed nothing: the start goes on with the configuration in force."""
    C._ConfigureRtePolicy([quarvex.ERtePolicyID.eDisableSubSystemMessaging, 12345])
    assert [r.code for r in reports.take()] == [code("UE_00212")] and not cfg._isValid
    assert B.FwApiStartQvxFW() is True
    assert reports.take() == [] and [c[0] for c in chief.calls] == ["policy", "chief"]
    assert cfg._isValid and cfg._isFrozen and not cfg._isSubSystemMessagingDisabled


@pytest.mark.parametrize("ft_supported", [False, True])
def test_free_threaded_interpreter(cfg, chief, reports, monkeypatch, ft_supported):
    """Without the global interpreter lock only a version supported for that passes; the refusal
    comes after the freeze."""
    monkeypatch.setattr(_SystemInfo, "_IsGilDisabled", staticmethod(lambda: True))
    monkeypatch.setattr(_SystemInfo, "_IsPyVersionSupportedFTPython", staticmethod(lambda: ft_supported))
    assert B.FwApiStartQvxFW() is ft_supported
    assert cfg._isFrozen is True
    if ft_supported:
        assert reports.take() == [] and [c[0] for c in chief.calls] == ["policy", "chief"]
    else:
        assert refused_by(reports, "UE_00161") == text(T.eLogMsg_CoreApiBase_TID_017).format(
            _SystemInfo._GetPythonVer(), _FwVersion._GetRteVersionInfo(bSkipPrefix_=True))
        assert chief.calls == []


def test_second_start_while_a_connector_is_published(cfg, chief, reports):
    conn = object()
    AP._APSetCoreApiConnector(conn, _PyRLock())
    try:
        assert B.FwApiStartQvxFW(["--log_level", "info"]) is False
        assert refused_by(reports, "UE_00001") == text(T.eLogMsg_CoreApiBase_TID_001)
        assert chief.calls == [] and AP._CoreApiConnectorAP__theFwCN is conn
    finally:
        AP._APSetCoreApiConnector(None, None)


OPTS = ["--log_level", "debug"]


@pytest.mark.parametrize("given, handed", [
    (None, None),
    ("  --log_level    debug  ", OPTS),
    (" \t\n ", None),
    ([], []),
    (OPTS, OPTS),
])
def test_options_and_owner_pass(cfg, chief, reports, monkeypatch, given, handed):
    """A text becomes its words (none when blank); a list passes as the same object. The owner pass hashes the module's file and package directory, and a non-empty list's
    words followed by that first hash."""
    hashes = []
    real = _TimeKit.GetHash

    def spy(*values):
        hashes.append(values)
        return real(*values)

    monkeypatch.setattr(_TimeKit, "GetHash", staticmethod(spy))
    assert B.FwApiStartQvxFW(given) is True
    assert reports.take() == []
    (kind, ppass), (kind2, policy, opts) = chief.calls
    assert (kind, kind2, policy) == ("policy", "chief", "policy") and opts == handed
    if given is OPTS:
        assert opts is OPTS
    file = coreapibase.__file__
    first = (file, os.path.basename(os.path.dirname(file)))
    assert hashes[0] == first and first[1] == "fwctrl"
    if isinstance(handed, list) and handed:
        assert len(hashes) == 2 and hashes[1][:-1] == tuple(handed)
    else:
        assert len(hashes) == 1
    assert isinstance(ppass, int)


@pytest.mark.parametrize("given, kind", [
    (("--log_level", "debug"), "tuple"),
    ((o for o in OPTS), "generator"),
    ({"--log_level": "debug"}, "dict"),
    (5, "int"),
])
def test_options_other_than_a_list_are_refused_before_the_lifecycle_manager(cfg, chief, reports, given, kind):
    """Options that are neither none, a text nor a list: a user error naming their type, and
    neither the startup policy nor the lifecycle manager is created."""
    assert B.FwApiStartQvxFW(given) is False
    assert refused_by(reports, "UE_00188") == text(T.eLogMsg_SvcOptionsImpl_TID_097).format(kind)
    assert chief.calls == []


def test_no_startup_policy_ends_without_a_report(cfg, monkeypatch, reports):
    ch = Chief(policy=None).install(monkeypatch)
    assert B.FwApiStartQvxFW() is False
    assert reports.take() == [] and [c[0] for c in ch.calls] == ["policy"]


def test_no_lifecycle_manager_is_reported(cfg, monkeypatch, reports):
    Chief(record=None).install(monkeypatch)
    assert B.FwApiStartQvxFW() is False
    assert refused_by(reports, "UE_00162") == text(T.eLogMsg_CoreApiBase_TID_004)


def test_start_waits_on_the_records_semaphore(cfg, monkeypatch):
    sem = _PySemaphore(1)
    sem.acquire()
    Chief(record=Record(sem)).install(monkeypatch)
    done = []
    th = threading.Thread(target=lambda: done.append(B.FwApiStartQvxFW()))
    th.start()
    while sem._waiters < 1:
        assert th.is_alive()
    assert done == []
    sem.release()
    th.join(10)
    assert done == [True]


class Conn:
    def FwCNStopQvxFW(self):
        return "stopped"

    def FwCNJoinQvxFW(self):
        return "joined"


def test_availability_stop_and_join_go_through_the_access_point():
    assert (B.FwApiIsFwAvailable(), B.FwApiStopQvxFW(), B.FwApiJoinQvxFW()) == (False, False, False)
    AP._APSetCoreApiConnector(Conn(), _PyRLock())
    try:
        assert (B.FwApiIsFwAvailable(), B.FwApiStopQvxFW(), B.FwApiJoinQvxFW()) == (True, "stopped", "joined")
    finally:
        AP._APSetCoreApiConnector(None, None)
    assert B.FwApiIsFwAvailable() is False


def test_a_replaced_availability_query_is_called_by_name(monkeypatch):
    """The access point's own query is read in C++; one that replaces it is called."""
    monkeypatch.setattr(AP, "_APIsCoreApiConnected", staticmethod(lambda: "replaced"))
    assert B.FwApiIsFwAvailable() == "replaced"
    monkeypatch.undo()
    assert B.FwApiIsFwAvailable() is False


class ConnWithTask(Conn):
    def _GetCurXTask(self):
        return ("task", None)


def engine_base():
    """The public calls' bindings (the second group bound) with the engine's _CoreApiBase."""
    from redovurava._qrte._rfwg.gwimplaa import _GImpDpy

    _GImpDpy._DoP()
    assert _GImpDpy._CCoreApiBase is B
    return _GImpDpy


def test_access_point_reads_wait_for_the_access_lock_held_elsewhere():
    """The access point's connector reads leave the engine's access lock untaken while it is free
    (or held by the caller); while another thread holds it they wait until it is given back and read
    what the holder left: here the connector withdrawn before the lock was given back."""
    engine_base()
    lock = _PyRLock()
    AP._APSetCoreApiConnector(ConnWithTask(), lock)
    query = AP._APGetCurXTask
    try:
        assert query() == "task" and query() == "task"
        assert lockkit.answer_while_held_elsewhere(lock, lambda: AP._APSetCoreApiConnector(None, None), query) is None
    finally:
        AP._APSetCoreApiConnector(None, None)


# The connection queries: each never waits for the access lock (a task's condition change asks it
# holding task locks, which the lock order places after the framework's API lock).
CONNECTION_QUERIES = [
    lambda: AP._APIsCoreApiConnected(),
    lambda: B.FwApiIsFwAvailable(),
    lambda: quarvex.IsFwAvailable(),
]


@pytest.mark.parametrize("query", CONNECTION_QUERIES, ids=["connected", "available", "public"])
def test_connection_queries_answer_while_the_access_lock_is_held_elsewhere(query):
    """While another thread holds the access lock, the connection queries answer at once with the
    connector as it stands: published, then withdrawn by the holder before it gives the lock back."""
    engine_base()
    lock = _PyRLock()
    AP._APSetCoreApiConnector(ConnWithTask(), lock)
    held, withdrawn, done = threading.Event(), threading.Event(), threading.Event()

    def holder():
        with lock:
            held.set()
            assert withdrawn.wait(10)
            AP._APSetCoreApiConnector(None, None)
            assert done.wait(10)

    h = threading.Thread(target=holder)
    h.start()
    try:
        assert held.wait(10)
        assert query() is True
        assert lock._waiters == 0
    finally:
        withdrawn.set()
        done.set()
        h.join(10)
        AP._APSetCoreApiConnector(None, None)
    assert not h.is_alive()
    assert query() is False


# (class, member, what replaces it): each replacement of a link of the public availability query
REPLACED_AVAILABILITY = [
    ("access point", "_APIsCoreApiConnected", lambda: staticmethod(lambda: "replaced")),
    ("api base", "FwApiIsFwAvailable", lambda: staticmethod(lambda: "replaced")),
    ("bindings", "_CCoreApiBase", lambda: type("Base", (), {"FwApiIsFwAvailable": staticmethod(lambda: "replaced")})),
]


@pytest.mark.parametrize("owner, member, replacement", REPLACED_AVAILABILITY, ids=[r[0] for r in REPLACED_AVAILABILITY])
def test_public_availability_in_cpp_and_by_name(monkeypatch, owner, member, replacement):
    """quarvex.IsFwAvailable answers from the access point in C++ while the engine's classes answer
    it, and calls a replacement of any link by name; with the link put back it answers in C++ again,
    at each state of the access point."""
    gii = engine_base()
    cls = {"access point": AP, "api base": B, "bindings": gii}[owner]
    assert quarvex.IsFwAvailable() is False
    monkeypatch.setattr(cls, member, replacement())
    assert quarvex.IsFwAvailable() == "replaced"
    monkeypatch.undo()
    assert quarvex.IsFwAvailable() is False
    AP._APSetCoreApiConnector(Conn(), _PyRLock())
    try:
        assert quarvex.IsFwAvailable() is True
        monkeypatch.setattr(cls, member, replacement())
        assert quarvex.IsFwAvailable() == "replaced"
        monkeypatch.undo()
        assert quarvex.IsFwAvailable() is True
    finally:
        AP._APSetCoreApiConnector(None, None)
    assert quarvex.IsFwAvailable() is False


def test_interpreter_platform_and_version_queries():
    assert B.FwApiGetRedovurAvaVer() == _FwVersion._GetRteVersionInfo(bSkipPrefix_=True)
    assert B.FwApiGetQuarvexFeVer() == _FwVersion._GetFeVersionInfo(bSkipPrefix_=True)
    assert B.FwApiGetPythonVer() == _SystemInfo._GetPythonVer()
    assert B.FwApiGetPlatform() == _SystemInfo._GetPlatform()
    assert B.FwApiAvailableCpuCoresCount() == _SystemInfo._GetCpuCoresCount()
    assert B.FwApiIsFTPythonVersion() == _SystemInfo._IsPyVersionSupportedOfficialFTPython()
