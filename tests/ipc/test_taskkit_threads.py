"""Task utilities: the startup-thread record and the auto-enclosed threads bag."""
import threading

import pytest

from helpers import code
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _AutoEnclosedThreadsBag as Bag
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _StartupThread as ST
from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit as K
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as Cmd
from rvtest import taskkit_probe as probe


def _empty_slot():
    ST._DepInjection(Cmd.eDeInject)  # unfrozen
    ST._GetInstance().CleanUp()


@pytest.fixture
def no_startup_record():
    """No startup-thread record and not frozen; afterwards a record of the main thread again."""
    _empty_slot()
    yield
    _empty_slot()
    ST._GetInstance()


def _on_thread(fn, name=None):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("r", fn()), name=name)
    t.start()
    t.join()
    return out["r"]


def _view(rec):
    return (rec.isMainPyThread, rec.hostThreadName, rec.hostThreadUID, rec.dtaskName, rec.dtaskUID, rec.ToString(),
            str(rec))


# --- _StartupThread ---------------------------------------------------------------------


def test_first_instance_binds_the_calling_thread(no_startup_record):
    cur = threading.current_thread()
    rec = ST._GetInstance()
    assert _view(rec) == (True, cur.name, id(cur), cur.name, 1001, cur.name, cur.name)
    assert ST._GetInstance() is rec is K.GetStartupThread()
    assert K.IsStartupThread(cur) and K.GetNextTaskID(False, True).uid == 1001
    assert set(ST.__slots__) == {"_StartupThread__h", "_StartupThread__tid"}


def test_record_of_another_thread(no_startup_record):
    rec = _on_thread(ST._GetInstance, name="starter")
    assert (rec.isMainPyThread, rec.dtaskName) == (False, "starter")
    assert not K.IsStartupThread(threading.current_thread())


def test_explicit_task_id_and_a_second_construction(no_startup_record, reports):
    first = ST(7)
    assert ST._GetInstance() is first and first.dtaskUID == 7
    second = ST()
    assert reports.codes() == [code("VFE_00317")]
    assert _view(second) == (False, None, None, None, None, "", "")
    assert ST._GetInstance() is first


def test_clean_up(no_startup_record, reports):
    rec = ST._GetInstance()
    ST(5).CleanUp()  # refused record: its clean-up leaves the singleton alone
    assert ST._GetInstance() is rec
    rec.CleanUp()
    assert _view(rec) == (False, None, None, None, None, "", "")
    new = _on_thread(ST._GetInstance, name="after")
    assert new is not rec and new.dtaskName == "after" and new.dtaskUID == 1001
    assert reports.codes() == [code("VFE_00317")]


def test_dep_injection_freezes_and_rebinds(no_startup_record, reports):
    rec = ST._GetInstance()
    main = threading.current_thread()
    injector = _on_thread(lambda: (ST._DepInjection(Cmd.eInject, True), threading.current_thread())[1])
    assert rec.hostThreadUID == id(injector) and reports.codes() == []
    ST._DepInjection(Cmd.eReInject, True)  # frozen: refused, nothing changes
    assert reports.codes() == [code("VFE_00319")] and rec.hostThreadUID == id(injector)
    for freeze in (None, 1, "yes"):  # no boolean: nothing changes, nothing reported
        ST._DepInjection(Cmd.eInject, freeze) if freeze is not None else ST._DepInjection(Cmd.eInject)
    assert reports.codes() == [code("VFE_00319")] * 2 and rec.hostThreadUID == id(injector)
    ST._DepInjection(Cmd.eDeInject)  # unfreezes, binds the caller
    assert rec.hostThreadUID == id(main) and rec.dtaskUID == 1001
    ST._DepInjection(Cmd.eInject, True)
    assert reports.codes() == []
    ST._DepInjection(Cmd.eDeInject)


def test_dep_injection_creates_the_record_on_the_calling_thread(no_startup_record, reports):
    th = _on_thread(lambda: (ST._DepInjection(Cmd.eDeInject), threading.current_thread())[1])
    assert ST._GetInstance().hostThreadUID == id(th)
    assert reports.codes() == []


def test_dep_injection_without_host_thread(no_startup_record, reports):
    rec = ST._GetInstance()
    rec._StartupThread__h = None  # as a record without host thread reads
    ST._DepInjection(Cmd.eInject, True)
    assert reports.codes() == [code("VFE_00318")]


def test_concurrent_first_requests_publish_one_record(no_startup_record, reports):
    n = 8
    barrier = threading.Barrier(n)
    got = []

    def ask():
        barrier.wait()
        got.append(ST._GetInstance() if len(got) % 2 else K.GetStartupThread())

    threads = [threading.Thread(target=ask) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(r) for r in got}) == 1 and got[0] is ST._GetInstance()
    assert reports.codes() == []


# --- _AutoEnclosedThreadsBag ------------------------------------------------------------


@pytest.fixture
def bag():
    Bag._DepInjection(Cmd.eInject)
    yield Bag
    Bag._DepInjection(Cmd.eDeInject)


@pytest.fixture
def other_thread():
    release = threading.Event()
    t = threading.Thread(target=release.wait)
    t.start()
    yield t
    release.set()
    t.join()


def test_bag_is_inert_until_injected(other_thread):
    Bag._DepInjection(Cmd.eDeInject)
    cur = threading.current_thread()
    Bag._AddPyThread(cur)
    assert not Bag._IsProcessingCurPyThread() and not Bag._IsProcessingCurPyThread(cur) and not probe.is_processing()
    Bag._RemovePyThread(cur)


def test_bag_membership(bag, other_thread):
    a, b = threading.current_thread(), other_thread
    bag._AddPyThread(a)
    assert bag._IsProcessingCurPyThread() and bag._IsProcessingCurPyThread(a) and probe.is_processing()
    assert not bag._IsProcessingCurPyThread(b) and bag._IsProcessingCurPyThread(curPyThrd_=a)
    assert _on_thread(lambda: (bag._IsProcessingCurPyThread(), bag._IsProcessingCurPyThread(a))) == (False, True)
    bag._AddPyThread(a)  # present: left alone
    bag._AddPyThread(b)
    bag._RemovePyThread(a)
    assert not bag._IsProcessingCurPyThread() and not probe.is_processing() and bag._IsProcessingCurPyThread(b)
    bag._RemovePyThread(a)  # absent: ignored
    bag._RemovePyThread(b)
    assert not bag._IsProcessingCurPyThread(b)


@pytest.mark.parametrize("cmd, adds_work", [(Cmd.eReInject, True), (Cmd.eDeInject, False), (Cmd.eFinalize, True)])
def test_injection_forgets_every_entry(bag, cmd, adds_work):
    cur = threading.current_thread()
    bag._AddPyThread(cur)
    bag._DepInjection(cmd)
    assert not bag._IsProcessingCurPyThread(cur)
    bag._AddPyThread(cur)
    assert bag._IsProcessingCurPyThread(cur) is adds_work
    bag._RemovePyThread(cur)


def test_bag_stays_intact_while_injections_race_with_its_users(bag):
    """Threads add, query and remove themselves while the guard is injected over and over:
    no thread ever sees itself missing between its add and the next injection, nothing crashes."""
    stop = threading.Event()
    errors = []
    generation = [0]

    def user():
        me = threading.current_thread()
        while not stop.is_set():
            gen = generation[0]
            Bag._AddPyThread(me)
            inside = Bag._IsProcessingCurPyThread()
            if not inside and generation[0] == gen and gen % 2 == 0:
                errors.append("missing")
            Bag._RemovePyThread(me)

    threads = [threading.Thread(target=user) for _ in range(4)]
    for t in threads:
        t.start()
    for i in range(3000):
        generation[0] += 1  # odd: an injection is under way
        Bag._DepInjection(Cmd.eReInject)
        generation[0] += 1
    stop.set()
    for t in threads:
        t.join()
    assert errors == []
    assert not Bag._IsProcessingCurPyThread()
