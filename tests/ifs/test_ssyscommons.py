"""Subsystem share: switches, disabled-subsystem checks and reports, the main task, the
keyboard-interrupt count under the share's lock (also across an injection that replaces
the lock), and the run-state register."""
import threading

import pytest

import helpers
import quarvex  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
from redovurava._qrte._duv.fwssys.assys.ifs.iflcreqsvc import _HCSLZ
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd, _ESubSysID
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID
from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig

SSC, F, SC = S._SSC, S._SSC._ESSCF, S._SSysCommons
TEXT = _CoreTDbEngine.GetText


@pytest.fixture(autouse=True)
def fresh_share():
    SC._DepInjection(_EDepInjCmd.eDeInject)
    SC._DepInjection(_EDepInjCmd.eInject)
    yield
    SC._DepInjection(_EDepInjCmd.eDeInject)


def test_flag_set_members():
    assert [(m.name, int(m)) for m in F.__members__.values()] == [
        ("eNone", 0), ("eSubsysTmrMgr", 2), ("eIntQueueSupport", 4), ("eSelfExtMessaging", 8),
        ("eAutoCreateCluster", 16), ("eAnonymousAddressing", 32), ("eCustomPayloadSerDes", 64),
        ("eNegativeDispatchFilters", 128), ("eMandatorySenderExtQueue", 256)]
    assert F.eAutoCreateCluster._compactName == "AutoCreateCluster" and F.eNone._compactName == "None"
    assert F.__qualname__ == "_SSC._ESSCF" and SSC._SSC__SUBSYSTEM_CONFIG_BM is F.eAutoCreateCluster
    assert SSC._SSC__RTE_CFG is _CoreRteConfig._GetInstance()


class OtherFlag:
    pass


import enum  # noqa: E402

Other = enum.IntFlag("Other", {"a": 16})
TESTS = ["_IsIntQueueSupportSet", "_IsSelfExtMessaging", "_IsSubsysTmrMgrSet", "_IsAutoCreateClusterSet",
         "_IsAnonymousAddressingSet", "_IsNegativeDispatchFiltersSet", "_IsMandatorySenderExtQueueSet",
         "_IsCustomPayloadSerDesSet"]


# (mask, flag tests that answer true)
@pytest.mark.parametrize("mask, true_tests", [
    (F.eAutoCreateCluster | F.eIntQueueSupport, {"_IsAutoCreateClusterSet", "_IsIntQueueSupportSet"}),
    (F.eNone, set()), (16, set()), (Other.a, set()), (F(510), set(TESTS)),
])
def test_flag_tests(mask, true_tests):
    assert {t for t in TESTS if getattr(F, t)(mask)} == true_tests


IS_SET = F._ESSCF__IsSubsysFlagSet


@pytest.mark.parametrize("mask, flags, answer", [
    (F.eAutoCreateCluster, F.eNone, False), (F(0), F.eNone, False), (F.eIntQueueSupport, [], True),
    (16, [], False), (F(20), [F.eAutoCreateCluster, F.eIntQueueSupport], True),
    (F(20), [F.eAutoCreateCluster, F.eSelfExtMessaging], False), (F(16), Other.a, False), (F(16), 16, False),
    (F(16), (F.eAutoCreateCluster,), False),
])
def test_is_subsys_flag_set(mask, flags, answer):
    assert IS_SET(mask, flags) is answer


DEFAULTS = {"_IsSubsysXMsgEnabled": True, "_IsSubsysXmpEnabled": True, "_IsSubsysXmpXcpTrackingDisabled": False,
            "_IsSubsysTmrConfigured": False, "_IsInternalQueueSupportEnabled": False,
            "_IsSelfExternalMessagingEnabled": False, "_IsAnonymousAddressingEnabled": False,
            "_IsAutoCreateClusterEnabled": True, "_IsNegativeDispatchFiltersEnabled": False,
            "_IsCustomPayloadSerDesEnabled": False, "_IsSenderExternalQueueSupportMandatory": False}


@pytest.mark.parametrize("name, answer", list(DEFAULTS.items()))
def test_switches_by_default(name, answer):
    assert getattr(SSC, name)() is answer
    if hasattr(S, name):
        assert getattr(S, name)() is answer


# policy set before the checks -> the answers that change from the default
POLICY_CASES = {
    "eDisableSubSystemMessaging": {"_IsSubsysXMsgEnabled": False, "_IsSubsysMsgDisabled": True},
    # disabling multiprocessing also disables the exception tracking of child processes
    "eDisableSubSystemMultiProcessing": {"_IsSubsysXmpEnabled": False, "_IsSubsysMPDisabled": True,
                                         "_IsSubsysXmpXcpTrackingDisabled": True,
                                         "_IsSubsysMPXcpTrackingDisabled": True},
    "eDisableExceptionTrackingOfChildProcesses": {"_IsSubsysXmpXcpTrackingDisabled": True,
                                                  "_IsSubsysMPXcpTrackingDisabled": True},
    "eDisableLogRDConsoleSink": {"_IsLogRDConsoleSinkEnabled": False},
    "eEnableLogRDTcpSink": {"_IsLogRDActiveServiceRequired": True},
}
SINK_ARGS = {"eEnableLogRDTcpSink": "fwrdTcpSinkIpAddr_='127.0.0.1', fwrdTcpSinkPort_=free_port()"}
QUERIES = {**{n: ("SSC", v) for n, v in DEFAULTS.items()},
           "_IsSubsysMsgDisabled": ("S", False), "_IsSubsysMPDisabled": ("S", False),
           "_IsSubsysTmrDisabled": ("S", True), "_IsSubsysMPXcpTrackingDisabled": ("S", False),
           "_IsLogRDConsoleSinkEnabled": ("S", True), "_IsLogRDActiveServiceRequired": ("S", False),
           "_IsRteCfgFrozen": ("S", False)}


@pytest.mark.parametrize("policy", list(POLICY_CASES))
def test_switches_by_policy(policy):
    # A policy cannot be unset in a process: each case runs in a fresh interpreter.
    out = helpers.run_snippet(f"""
        import quarvex, socket
        from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        def free_port():
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                return s.getsockname()[1]
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.{policy}, {SINK_ARGS.get(policy, "")})
        assert _CoreRteConfig._GetInstance()._isValid
        for name, where in {[(n, w) for n, (w, _) in QUERIES.items()]!r}:
            print(name, getattr(S._SSC if where == "SSC" else S, name)())
        """)
    answers = dict(line.split() for line in out.splitlines())
    expected = {n: v for n, (_, v) in QUERIES.items()}
    expected.update(POLICY_CASES[policy])
    assert answers == {n: str(v) for n, v in expected.items()}


def test_frozen_configuration():
    out = helpers.run_snippet("""
        import quarvex
        from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        cfg = S._GetRteConfig()
        print(S._IsRteCfgFrozen(), _CoreRteConfig._GetInstance(bFreeze_=True) is cfg, S._IsRteCfgFrozen())
        _CoreRteConfig._ConfigureRtePolicy([quarvex.ERtePolicyID.eDisableSubSystemMessaging])
        print(S._IsSubsysMsgDisabled(), S._GetRteConfig() is cfg)
        """)
    lines = out.splitlines()  # the ignored request leaves a warning line in between
    assert lines[0].split() == ["False", "True", "True"] and lines[-1].split() == ["False", "True"]
    assert "[XWNG]" in lines[1]


# (subsystem id, disabled) with the default policies
@pytest.mark.parametrize("sid, disabled", [(_ESubSysID.eTmr, True), (_ESubSysID.eMsg, False),
                                           (_ESubSysID.eMP, False), (_ESubSysID.eCore, False),
                                           (_ESubSysID.eLogging, False), (300, True), ("eTmr", True), (None, True)])
def test_disabled_checks(sid, disabled, reports):
    assert SC._IsSubsysDisabled(sid) is disabled and S._IsSubsysDisabled(sid) is disabled
    assert reports.take() == []
    assert S._WarnOnDisabledSubsys(sid) is disabled
    assert reports.codes() == ([helpers.code("UE_00239")] if sid is _ESubSysID.eTmr else [])


def test_reports_once_per_deinjection(reports):
    calls = [lambda: S._WarnOnDisabledSubsysTmr(), lambda: S._WarnOnDisabledSubsysTmr(),
             lambda: SC._WarnOnDisabledSubsys(_ESubSysID.eTmr, bForce_=True), lambda: S._IsSubsysTmrDisabled(),
             lambda: SC._DepInjection(_EDepInjCmd.eInject), lambda: S._WarnOnDisabledSubsysTmr(),
             lambda: SC._DepInjection(_EDepInjCmd.eDeInject), lambda: S._WarnOnDisabledSubsysTmr()]
    logged = []
    for call in calls:
        call()
        logged.append(len(reports.take()))
    assert logged == [1, 0, 1, 0, 0, 0, 0, 1]


def test_report_text_with_annex(reports):
    S._WarnOnDisabledSubsysTmr(annexID_=_ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg)
    base = TEXT(_ECoreTextID.eLogMsg_FwSubsysShare_TID_001)
    annex = TEXT(_ECoreTextID.eMisc_Shared_FmtStr_012).format(TEXT(_ECoreTextID.eMisc_Shared_Disabled_Subsys_Msg))
    (r,) = reports.take()
    assert (r.code, r.text) == (helpers.code("UE_00239"), base[:-1] + ":" + annex)
    S._WarnOnDisabledSubsysTmr(bForce_=True, annexID_="text")
    assert reports.take()[0].text == base


def test_messaging_report_in_a_child():
    out = helpers.run_snippet("""
        import quarvex
        from rvtest import report_tap
        from redovurava._qrte._duv.fwssys.assys import ssyscommons as S
        from redovurava._qrte._rfwa.corerteconfig import _CoreRteConfig
        log = report_tap.start()
        _CoreRteConfig._ConfigureRtePolicy(quarvex.ERtePolicyID.eDisableSubSystemMessaging)
        print(S._WarnOnDisabledSubsysMsg(), S._WarnOnDisabledSubsysMsg(), S._IsSubsysMsgDisabled(),
              S._WarnOnDisabledSubsysMP(), [r[1].toSInt for r in log])
        """, pythonpath=helpers.PKG_ROOT + ":" + helpers.TEST_PKG_ROOT)
    assert out.splitlines()[-1].split(maxsplit=4) == ["True", "True", "True", "False", f"[{helpers.code('UE_00241')}]"]


class Task:
    def __init__(self):
        self.attached = True

    @property
    def isAttachedToFW(self):
        return self.attached


def test_main_task():
    assert SC._GetMainXTask() is None
    t = Task()
    SC._SetMainXTask(t)
    assert SC._GetMainXTask() is t
    t.attached = False
    assert SC._GetMainXTask() is None
    t.attached = True
    assert SC._GetMainXTask() is None  # forgotten until set again
    SC._SetMainXTask(t)
    SC._DepInjection(_EDepInjCmd.eDeInject)
    assert SC._GetMainXTask() is None


def on_another_thread(call):
    """Makes `call` on another thread and waits for it (at most 5 s); whether it returned."""
    t = threading.Thread(target=call)
    t.start()
    t.join(5.0)
    return not t.is_alive()


@pytest.mark.parametrize("asked", ["the main task's attachment", "a booking's message"])
def test_application_code_may_wait_for_another_threads_share_call(asked):
    """The main task's replaced attachment query and a booked message's text run with the share's
    lock given back: a share call they wait for on another thread is not held up."""
    returned = []

    class Asking(Task):
        @property
        def isAttachedToFW(self):
            if not returned:
                returned.append(on_another_thread(lambda: S._BookKBI("x", True)))
            return True

    class Msg:
        def __str__(self):
            returned.append(on_another_thread(SC._GetMainXTask))
            return "kbi"

    if asked == "a booking's message":
        S._BookKBI(Msg())
    else:
        t = Asking()
        SC._SetMainXTask(t)
        assert SC._GetMainXTask() is t
    assert returned == [True]
    SC._DepInjection(_EDepInjCmd.eDeInject)


def test_keyboard_interrupt_count(reports):
    assert [S._BookKBI("kbi"), SC._BookKBI("kbi", bIgnoreWng_=True)] == [1, 2]
    assert [r.text for r in reports.take()] == ["kbi"]
    SC._DepInjection(_EDepInjCmd.eDeInject)
    assert S._BookKBI("x", True) == 3
    SC._DepInjection(_EDepInjCmd.eReInject)
    assert S._BookKBI("x", True) == 1


def test_keyboard_interrupts_booked_from_many_threads():
    n, per = 8, 500
    go = threading.Event()

    def book():
        go.wait(10)
        for _ in range(per):
            S._BookKBI("x", True)

    threads = [threading.Thread(target=book) for _ in range(n)]
    for t in threads:
        t.start()
    go.set()
    for t in threads:
        t.join(10)
    assert S._BookKBI("x", True) == n * per + 1


def test_injection_while_another_thread_books():
    inside, release, results = threading.Event(), threading.Event(), []

    class Msg:
        def __str__(self):
            inside.set()
            assert release.wait(10)
            return "kbi"

    a = threading.Thread(target=lambda: results.append(("a", S._BookKBI(Msg()))))
    a.start()
    assert inside.wait(10)  # a formats its warning now
    SC._DepInjection(_EDepInjCmd.eInject)  # a fresh lock and count
    b = threading.Thread(target=lambda: results.append(("b", S._BookKBI("x", True))))
    b.start()
    b.join(10)
    assert not b.is_alive() and results == [("b", 1)]  # not held up by a's lock
    release.set()
    a.join(10)
    assert not a.is_alive() and results == [("b", 1), ("a", 2)]
    assert S._BookKBI("x", True) == 3


PREDICATES = ["_HMLZAA", "_HMLZAB", "_HMLZAC", "_HMLZAD", "_HMLZAE", "_HMLZAF", "_HMLZAG", "_HMLZAH", "_HMLZAJ"]


@pytest.mark.parametrize("name", PREDICATES + ["_HMLZAK"])
def test_register_interface(name):
    assert getattr(_HCSLZ(), name)() is (None if name == "_HMLZAK" else False)
    with pytest.raises(TypeError):
        getattr(_HCSLZ(), name)(1)


def test_register_registration():
    from rvtest import lc_probe

    default = S._HMDivCF()
    assert type(default) is _HCSLZ and SC._HMDivCE() is default
    assert not lc_probe.shutdown_initiated() and not lc_probe.coordinated_shutdown_begun()

    class Register(_HCSLZ):
        def _HMLZAC(self):
            return True

    class Foreign:
        def _HMLZAC(self):
            return True

        def _HMLZAG(self):
            return 1

    try:
        for reg in (Register(), Foreign()):
            SC._HMDivCG(reg)
            assert S._HMDivCF() is reg
            assert lc_probe.shutdown_initiated() is True
            SC._DepInjection(_EDepInjCmd.eDeInject)
            assert S._HMDivCF() is reg
        assert lc_probe.coordinated_shutdown_begun() is True
    finally:
        SC._HMDivCG(default)
