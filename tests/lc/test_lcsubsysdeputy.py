"""Subsystem deputy base: construction checks, the command of each scope step, the injection state."""
import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwcore.lc import lcsubsysdeputy as M
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ELcScope as L
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd as C, _ESubSysID as SID

D = M._LcSubsysDeputy
ST = D._ELcSubsysDeputyState
PASS = 77
E = helpers.code


class Recorder(D):
    """Records every command it is handed; answers `answer`."""

    def __init__(self, highest, answer=True):
        super().__init__(PASS, SID.eIPC, highest)
        self.cmds, self.answer = [], answer

    def _ProcDeputyCmd(self, tgtScope_, dinjCmd_, subsysCfg_):
        self.cmds.append((dinjCmd_, tgtScope_, subsysCfg_))
        return self.answer


def test_module_hands_on_scope_and_config_base():
    from redovurava._qrte._duv.fwssys.fwcore.config.ssysconfset import _FwSSysConfigBase
    assert M._ELcScope is L and M._FwSSysConfigBase is _FwSSysConfigBase


@pytest.mark.parametrize("sid, highest, code", [
    (SID.eIPC, L.eIdle, "VFE_00406"),
    (SID.eIPC, 3, "VFE_00406"),
    (999, L.eIdle, "VFE_00405"),
    (None, None, "VFE_00405"),
])
def test_refused_construction(reports, sid, highest, code):
    d = D(PASS, sid, highest)
    assert reports.codes() == [E(code)]
    assert (d.deputyID, d.highestScope, d._deputyState, d.isDeputyIdle, d.isDeputyFailed) == (None,) * 3 + (False,) * 2
    assert d.ProcLcScopeUpdateRequest(L.ePreIPC, L.eIdle, None) is False
    assert reports.codes() == []


UP = [(L.ePreIPC, L.eIdle), (L.eSemiIPC, L.ePreIPC), (L.eFullIPC, L.eSemiIPC)]
REENTER = [(L.eFullIPC, L.eFullIPC)]
DOWN = [(L.eSemiIPC, L.eFullIPC), (L.ePreIPC, L.eSemiIPC), (L.eIdle, L.ePreIPC)]


@pytest.mark.parametrize("highest, expected, final", [
    (L.ePreIPC, [(C.eInject, L.ePreIPC), (C.eFinalize, L.eFullIPC), (C.eDeInject, L.ePreIPC), (C.eDeInject, L.eIdle)],
     ST.eDeInjected),
    (L.eFullIPC, [(C.eInject, L.ePreIPC), (C.eInject, L.eSemiIPC), (C.eInject, L.eFullIPC), (C.eFinalize, L.eFullIPC),
                  (C.eDeInject, L.eSemiIPC), (C.eDeInject, L.ePreIPC), (C.eDeInject, L.eIdle)], ST.eDeInjected),
])
def test_full_walk_commands(reports, highest, expected, final):
    d = Recorder(highest)
    cfg = object()
    for tgt, src in UP:
        assert d.ProcLcScopeUpdateRequest(tgt, src, cfg) is True
    assert d.ProcLcScopeUpdateRequest(*REENTER[0], cfg, bFinalize_=True) is True
    for tgt, src in DOWN:
        assert d.ProcLcScopeUpdateRequest(tgt, src, cfg) is True
    assert [(c, t) for c, t, _ in d.cmds] == expected
    assert all(x is cfg for _, _, x in d.cmds)
    assert d._deputyState is final and reports.codes() == []


@pytest.mark.parametrize("highest, tgt, src, force, fin, cmd", [
    (L.eFullIPC, L.ePreIPC, L.ePreIPC, True, True, C.eReInject),
    (L.eFullIPC, L.ePreIPC, L.ePreIPC, True, False, C.eReInject),
    (L.eFullIPC, L.ePreIPC, L.ePreIPC, False, False, None),
    (L.ePreIPC, L.eSemiIPC, L.ePreIPC, True, False, C.eReInject),
    (L.ePreIPC, L.eSemiIPC, L.ePreIPC, False, True, None),
    (L.eFullIPC, L.eIdle, L.ePreIPC, False, False, None),  # never left eIdle
])
def test_command_choice(tgt, src, highest, force, fin, cmd):
    d = Recorder(highest)
    assert d.ProcLcScopeUpdateRequest(tgt, src, None, bForceReinject_=force, bFinalize_=fin) is True
    assert [c for c, _, _ in d.cmds] == ([cmd] if cmd is not None else [])
    assert d.isDeputyIdle == (cmd is None)


@pytest.mark.parametrize("cmd_steps, final", [
    ([(L.ePreIPC, L.eIdle, {})], ST.eInjected),
    ([(L.ePreIPC, L.eIdle, {}), (L.ePreIPC, L.ePreIPC, {"bForceReinject_": True})], ST.eReInjected),
    ([(L.ePreIPC, L.eIdle, {}), (L.ePreIPC, L.ePreIPC, {"bFinalize_": True})], ST.eInjected),
])
def test_state_follows_commands(cmd_steps, final):
    d = Recorder(L.eFullIPC)
    for tgt, src, kw in cmd_steps:
        d.ProcLcScopeUpdateRequest(tgt, src, None, **kw)
    assert d._deputyState is final


def test_failed_command_and_later_steps(reports):
    d = Recorder(L.eFullIPC, answer=False)
    assert d.ProcLcScopeUpdateRequest(L.ePreIPC, L.eIdle, None) is False
    assert d.isDeputyFailed and d._deputyState.isSSysDFailed and not d.isDeputyIdle
    d.answer = True
    assert d.ProcLcScopeUpdateRequest(L.eIdle, L.ePreIPC, None) is True  # a failed deputy is not idle
    assert [c for c, _, _ in d.cmds] == [C.eInject, C.eDeInject] and d._deputyState is ST.eDeInjected
    assert reports.codes() == []


@pytest.mark.parametrize("tgt, src", [(5, L.eIdle), (L.ePreIPC, None), ("x", "y")])
def test_bad_scope(reports, tgt, src):
    d = Recorder(L.eFullIPC)
    assert d.ProcLcScopeUpdateRequest(tgt, src, None) is False
    assert reports.codes() == [E("VFE_00407")]
    assert d.cmds == [] and d.isDeputyIdle


def test_base_handler_and_cleanup(reports):
    d = D(PASS, SID.eSupervisor, L.eFullIPC)
    assert d.deputyID is SID.eSupervisor and d.highestScope is L.eFullIPC and d.isDeputyIdle
    assert d.ProcLcScopeUpdateRequest(L.ePreIPC, L.eIdle, None) and d._deputyState is ST.eInjected
    assert d.ToString() == ""
    d.CleanUpByOwnerRequest(PASS + 1)
    assert d.deputyID is SID.eSupervisor
    d.CleanUpByOwnerRequest(PASS)
    assert (d.deputyID, d.highestScope, d._deputyState, d.isDeputyIdle, d.isDeputyFailed) == (None,) * 3 + (False,) * 2
    assert d.ProcLcScopeUpdateRequest(L.eSemiIPC, L.ePreIPC, None) is False
    assert reports.codes() == []
