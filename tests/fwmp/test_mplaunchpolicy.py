"""Start-method ids and the start-method policy. The policy's history is per process: each
scenario runs in a fresh interpreter that sets its start method itself."""
import multiprocessing
import os
import textwrap

import pytest

import helpers
import quarvex
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo
from redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy import _EProcessStartMethodID as I
from redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy import _MPLaunchPolicy as M
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID


def test_ids_follow_the_public_enumeration():
    pub = quarvex.EProcessStartMethodID
    assert [(m.name, int(m)) for m in I] == [("e" + p.name, int(p)) for p in pub]
    assert [m.compactName for m in I] == ["systemdefault", "spawn", "fork", "forkserver"]
    for m in I:
        flags = [m.isSystemDefault, m.isSpawn, m.isFork, m.isForkServer]
        assert flags.count(True) == 1 and flags.index(True) == list(I).index(m)
        assert I(int(pub[m.name[1:]])) is m and m == int(pub[m.name[1:]])


def test_equal_public_values_stop_the_module_from_loading():
    out = helpers.run_snippet("""
        import enum, quarvex
        quarvex.EProcessStartMethodID = enum.IntEnum("EProcessStartMethodID",
                                                     {"SystemDefault": 0, "Spawn": 1, "Fork": 1, "ForkServer": 3})
        try:
            import redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy
        except ImportError:  # the enumeration's uniqueness check failed
            print("refused")
        """)
    assert out.split() == ["refused"]


@pytest.mark.parametrize("linux, ft, want", [(True, True, I.eForkServer), (True, False, I.eFork),
                                             (False, None, I.eSpawn)])
def test_system_default(monkeypatch, linux, ft, want):
    def no_question():
        raise AssertionError("not asked")

    monkeypatch.setattr(_SystemInfo, "_IsPlatformLinux", staticmethod(lambda: linux))
    monkeypatch.setattr(_SystemInfo, "_IsPyVersionSupportedFTPython",
                        staticmethod(no_question if ft is None else (lambda: ft)))
    assert M._GetSystemDefaultStartMethodID() is want


PRELUDE = """
import multiprocessing
from rvtest import report_tap
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC
from redovurava._qrte._duv.fwssys.fwmp.api.mplaunchpolicy import _EProcessStartMethodID as I, _MPLaunchPolicy as M
rec = report_tap.start()
def reports():
    out = [(t, c.toSInt if isinstance(c, EC) else c, m) for t, c, m, *r in rec]
    del rec[:]
    return out
def hist():
    return tuple(None if v is None else v.compactName for v in
                 (M._MPLaunchPolicy__INIT_SM_ID, M._MPLaunchPolicy__prvSmID, M._MPLaunchPolicy__curSmID,
                  M._MPLaunchPolicy__fixedSmID))
def show(*a):
    print(">", repr(a[0] if len(a) == 1 else a))
"""


def run(code):
    out = helpers.run_snippet(PRELUDE + textwrap.dedent(code),
                              pythonpath=os.pathsep.join([helpers.PKG_ROOT, helpers.TEST_PKG_ROOT]))
    return [eval(ln[2:]) for ln in out.splitlines() if ln.startswith("> ")]


def text(name, *args):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name)).format(*args)


def sysdefault():
    return M._GetSystemDefaultStartMethodID().compactName


def test_history_from_unfixed_to_fixed_to_changed():
    lines = run("""
        show(repr(M._ToString()), hist())
        show(repr(M._GetCurrentStartMethodID().compactName), hist(), M._IsStartMethodChanged())
        multiprocessing.set_start_method("fork")
        show(M._IsStartMethodChanged(), hist(), reports())
        multiprocessing.set_start_method("spawn", force=True)
        show(M._IsStartMethodChanged(), hist(), reports())
        multiprocessing.set_start_method("fork", force=True)
        show(M._IsStartMethodChanged(), M._IsStartMethodChanged(False), reports())
        """)
    none = text("eLogMsg_MPLaunchPolicy_TID_007", os.uname().sysname, None, None, None, None)
    sd = "systemdefault"
    assert lines == [
        (repr(none), (None, None, None, None)),
        (repr(sysdefault()), (sd, sd, sd, None), False),
        (False, (sd, sd, "fork", "fork"), []),
        (True, (sd, "fork", "spawn", "fork"), [("WNG", None, text("eLogMsg_MPLaunchPolicy_TID_015", "fork", "spawn"))]),
        (True, True, []),
    ]


@pytest.mark.parametrize("first_journal", [True, False])
def test_first_fetch_finds_fork_and_a_silent_detection_stays_silent(first_journal):
    lines = run(f"""
        multiprocessing.set_start_method("fork")
        show(M._GetCurrentStartMethodID().compactName, hist())
        multiprocessing.set_start_method(None, force=True)
        show(M._IsStartMethodChanged({first_journal}), hist(), len(reports()))
        show(M._IsStartMethodChanged(), len(reports()), M._IsCurrentStartMethod(I.eFork))
        """)
    assert lines == [("fork", ("fork", "fork", "fork", "fork")),
                     (True, ("fork", "fork", "systemdefault", "fork"), 1 if first_journal else 0),
                     (True, 0, sysdefault() == "fork")]


def test_mapping_and_is_current():
    lines = run("""
        multiprocessing.set_start_method("spawn")
        for name in (" fork ", "systemdefault", "Fork", "", "   ", 5, None):
            got = M._MapStartMethodToID(smName_=name)
            show(repr(name), None if got is None else got.compactName, [(t, c) for t, c, m in reports()])
        show(M._IsCurrentStartMethod(I.eSpawn), M._IsCurrentStartMethod(I.eSystemDefault), reports())
        show(M._IsCurrentStartMethod(1), [(t, c) for t, c, m in reports()])
        """)
    assert lines == [
        ("' fork '", "fork", []), ("'systemdefault'", "systemdefault", []), ("'Fork'", None, [("WNG", None)]),
        ("''", None, []), ("'   '", None, []), ("5", None, []), ("None", None, []),
        (True, False, []),
        (False, [("ERR", helpers.code("UE_00119"))]),
    ]


def test_known_name_without_id_sets_the_fatal_flag():
    lines = run("""
        multiprocessing.set_start_method("fork")
        M._MPLaunchPolicy__KNOWN_START_METHODS_NAME_LIST.append("bogus")
        show(M._MapStartMethodToID("bogus"), [(t, c, m) for t, c, m in reports()])
        show(M._GetCurrentStartMethodID(), M._IsCurrentStartMethod(I.eFork), M._IsStartMethodChanged(),
             M._ToString(), M._MapStartMethodToID("fork").compactName, reports())
        """)
    assert lines == [
        (None, [("FTL", helpers.code("FE_00048"), text("eLogMsg_MPLaunchPolicy_TID_009", "bogus", None))]),
        (None, False, True, None, "fork", []),
    ]


def test_defined_names_follow_the_platform_and_skip_unknown_ones():
    lines = run("""
        multiprocessing.get_all_start_methods = lambda: ["forkserver", "weird", "spawn"]
        show(M._GetDefinedStartMethdsNameList(), [(t, c) for t, c, m in reports()])
        """)
    assert lines == [(["forkserver", "spawn"], [("WNG", None)])]
    assert M._GetDefinedStartMethdsNameList() == multiprocessing.get_all_start_methods()
