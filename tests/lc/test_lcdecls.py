"""Lifecycle definitions: scopes, operation modes, component ids and their groups, the
lifecycle configuration, and the neutral lifecycle interfaces."""
import pytest

from redovurava._qrte._duv.fwssys.fwcore.lc import lcdecls as L
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as bt2
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

S, M, C = L._ELcScope, L._ELcOperationModeID, L._ELcCompID


def test_scopes_and_modes():
    assert [(m.name, int(m)) for m in S] == [("eIdle", 0), ("ePreIPC", 1), ("eSemiIPC", 2), ("eFullIPC", 3)]
    assert [(m.name, int(m)) for m in M] == [
        ("eLcCeaseMode", -2), ("eIdle", -1), ("eLcNormal", 0), ("eLcPreShutdown", 1), ("eLcShutdown", 2)]
    assert [m.isIPC for m in S] == [False, False, True, True]
    assert [m.lcTransitionalOrder for m in S] == [0, 1, 2, 3]
    for p in ("isIdle", "isPreIPC", "isSemiIPC", "isFullIPC"):
        assert [m.name for m in S if getattr(m, p)] == ["e" + p[2:]]
    assert S.eFullIPC.compactName == "FullIPC" and M.eLcNormal.compactName == "LcNormal"
    assert S(0) is S.eIdle and M(-1) is M.eIdle


@pytest.mark.parametrize("enum, value", [(C, -7317), (S, 4), (M, 3)])
def test_unknown_value_is_refused(enum, value):
    with pytest.raises(ValueError):
        enum(value)


# member: (value, group, text id of its compact name)
COMPS = {
    "eLcChief": (-7311, "eLcChief", "LcChief"), "eTMgr": (-7411, "eTMgr", "TMgr"),
    "eFwSrv": (-7511, "eFwSrv", "FwSrv"), "eXTask": (-7611, "eXTask", "XTask"),
    "eMiscComp": (-7711, "eMiscComp", "MiscComp"), "eLcDMgr": (-7312, "eLcChief", "LcDMgr"),
    "eLcPxy": (-7313, "eLcChief", "LcPxy"), "eCoreMain": (-7512, "eFwSrv", "CoreMain"),
    "eFwDspr": (-7513, "eFwSrv", "FwDspr"), "eProcMgr": (-7514, "eFwSrv", "ProcMgr"),
    "eFwLogRD": (-7515, "eFwSrv", "FwLogRD"), "eTmrMgr": (-7516, "eFwSrv", "TmrMgr"),
    "eUThrd": (-7612, "eXTask", "UserThrd"), "eMainXTask": (-7613, "eXTask", "XMainTask"),
    "eFwRbl": (-7712, "eMiscComp", "FwRbl"), "eUserRbl": (-7713, "eMiscComp", "UserRbl"),
    "eUTRbl": (-7714, "eMiscComp", "UTRbl"), "eFwThrd": (-7715, "eMiscComp", "FwThrd"),
}


def test_component_ids_in_declaration_order():
    assert [m.name for m in C] == list(COMPS)


@pytest.mark.parametrize("name", list(COMPS))
def test_component_groups_and_names(name):
    value, group, text = COMPS[name]
    m = C[name]
    assert int(m) == value and m.lcCompGroupID is C[group]
    assert m.compactName == _CoreTDbEngine.GetText(getattr(_ECoreTextID, "eELcCompID_" + text))
    assert m.isXtask == (name in ("eXTask", "eMainXTask"))
    assert (m.isMainXtask, m.isUThread, m.isCoreMain, m.isTaskManager) == (
        name == "eMainXTask", name == "eUThrd", name == "eCoreMain", name == "eTMgr")


def test_lc_config():
    assert L._LcConfig.GetTargetScope() is S.eFullIPC
    assert L._LcConfig._LcConfig__eTargetScope is S.eFullIPC
    assert L._LcConfig.ToString() == _CoreTDbEngine.GetText(_ECoreTextID.eLcConfig_ToString).format("FullIPC")


PHASE_PROPS = ["isLcOperable", "isLcCoreOperable", "isLcStarted", "isTaskManagerStarted", "isCoreMainStarted",
               "isMainXTaskStarted", "isLcStopped", "isTaskManagerStopped", "isCoreMainStopped",
               "isMainXTaskStopped", "isLcFailed", "isTaskManagerFailed", "isFwCompFailed", "isCoreMainFailed",
               "isXTaskFailed", "isMainXTaskFailed", "isMiscCompFailed", "hasLcAnyFailureState"]
CID = C.eTMgr
# (interface, member, arguments, neutral answer); None as arguments: a read-only property.
MEMBERS = [(L._ILcPhase, p, None, False) for p in PHASE_PROPS] + [
    (L._ILcPhase, "lcFaultView", None, None),
    (L._ILcPhase, "HasLcCompFRC", (CID,), False),
    (L._ILcPhase, "HasLcCompFRC", (CID, "t"), False),
    (L._ILcPhase, "GetLcCompFrcView", (CID,), None),
    (L._ILcWarden, "isLcOperable", None, False),
    (L._ILcWarden, "_GGetLcPhase", (), None),
    (L._ILcWarden, "_GGetLcPhase", (True,), None),
    (L._ILcWarden, "_GSetLcOperationalState", (CID, True), None),
    (L._ILcWarden, "_GSetLcFailure", (CID, "frc"), None),
    (L._ILcWarden, "_GSetLcFailure", (CID, "frc", None, True, True), None),
] + [(L._ILcDelegate, "_Pxy" + n, (), None) for n in (
    "IsLcDelegateModeNormal", "IsLcDelegateModeShutdown", "IsLcMonShutdownEnabled", "GetLcDelegateOperationMode",
    "IsLcDelegateInfoAvailable", "IsLcOperable", "IsLcCoreOperable", "IsMainXTaskStarted", "IsMainXTaskStopped",
    "IsMainXTaskFailed", "IsTaskBoardAvailable", "IsTaskBoardFailed", "HasLcAnyFailureState", "GetCurProxyInfo",
    "GetTaskBoard", "GetTTaskBoard", "GetLcFaultView")] + [
    (L._ILcDelegate, "_PxyHasLcCompAnyFailureState", (CID,), None),
    (L._ILcDelegate, "_PxyGetLcCompFrcView", (CID, None), None),
    (L._ILcDelegate, "_PxySetLcOperationalState", (CID, True, None), None),
    (L._ILcDelegate, "_PxyNotifyLcFailure", (CID, "frc"), None),
]


@pytest.fixture
def no_warden():
    yield
    L._ILcWarden._sgltn = None


@pytest.mark.parametrize("cls, name, args, neutral", MEMBERS)
def test_interface_members_answer_neutral(cls, name, args, neutral, no_warden):
    obj = cls(7)
    value = getattr(obj, name) if args is None else getattr(obj, name)(*args)
    assert value is neutral


@pytest.mark.parametrize("cls, name, args", [
    (L._ILcPhase, "HasLcCompFRC", ()), (L._ILcPhase, "GetLcCompFrcView", (1, 2, 3)),
    (L._ILcWarden, "_GGetLcPhase", (1, 2)), (L._ILcWarden, "_GSetLcFailure", (1,)),
    (L._ILcWarden, "_GSetLcFailure", (1, 2, 3, 4, 5, 6)),
    (L._ILcDelegate, "_PxySetLcOperationalState", (1, 2)), (L._ILcDelegate, "_PxyHasLcCompAnyFailureState", ()),
])
def test_argument_counts(cls, name, args, no_warden):
    with pytest.raises(TypeError):
        getattr(cls(1), name)(*args)


def test_interfaces_are_owner_protected_and_add_no_attributes(no_warden):
    assert L._ILcPhase.__bases__ == (bt2._ProtAbsSlotsObject,)
    assert L._ILcWarden.__bases__ == (L._ILcPhase,)
    assert L._ILcDelegate.__bases__ == (bt2._ProtAbsSlotsObject,)
    d = L._ILcDelegate(11)
    assert d._myPPass == 11
    d.CleanUp()  # banned: plain clean-up does nothing
    assert d._myPPass == 11
    d.CleanUpByOwnerRequest(11)
    assert d._myPPass is None
    with pytest.raises(AttributeError):
        d.anything = 1


def test_singletons(no_warden):
    assert L._ILcWarden._sgltn is None and L._ILcDelegate._sgltn is None
    w = L._ILcWarden(1)
    assert L._ILcWarden._sgltn is w
    L._ILcDelegate(2)
    assert L._ILcDelegate._sgltn is None
    L._ILcDelegate._sgltn = "proxy"
    assert L._ILcDelegate._sgltn == "proxy"
    L._ILcDelegate._sgltn = None


def test_python_implementer_overrides_by_name(no_warden):
    class Warden(L._ILcWarden):
        @property
        def isLcOperable(self):
            return True

        def _GSetLcFailure(self, failedCompID_, frcError_, atask_=None, bSkipReply_=False, bInternalCall_=False):
            return (failedCompID_, frcError_, atask_, bSkipReply_, bInternalCall_)

    w = Warden(3)
    assert w.isLcOperable is True and w.isLcFailed is False
    assert w._GSetLcFailure(CID, "e", bSkipReply_=True) == (CID, "e", None, True, False)
    assert L._ILcWarden._sgltn is w


def test_cpp_callers_reach_python_overrides(no_warden):
    from rvtest import lc_probe

    class Phase(L._ILcPhase):
        def HasLcCompFRC(self, lcCID_, atask_=None):
            return ("frc", lcCID_, atask_)

    class Delegate(L._ILcDelegate):
        def _PxyIsLcOperable(self):
            return True

        def _PxyNotifyLcFailure(self, failedCompID_, frcError_, atask_=None):
            return (failedCompID_, frcError_, atask_)

    assert lc_probe.has_frc(Phase(1), CID) == ("frc", CID, None)
    assert lc_probe.has_frc(L._ILcPhase(1), CID) is False
    assert lc_probe.is_operable(Delegate(1)) is True and lc_probe.is_operable(L._ILcDelegate(1)) is None
    assert lc_probe.notify(Delegate(1), CID, "e") == (CID, "e", None)
    assert lc_probe.set_failure(L._ILcWarden(1), CID, "e") is None
    assert lc_probe.target_scope() is S.eFullIPC
    assert [lc_probe.comp_group(int(m)) for m in C] == [int(C[COMPS[m.name][1]]) for m in C]
