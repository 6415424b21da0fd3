"""The text table and the engine: lifecycle of the single table, fallbacks, first creation
under threads, and the installation-root lookup. Each scenario runs in a fresh interpreter,
since the table lives for the whole process."""
import os
import shutil

import pytest

from helpers import PKG_ROOT, TEST_PKG_ROOT, run_snippet

PRELUDE = """
from redovurava._qrte._duv.fwtdb import coretdbengine as t
E, T, I, S = t._CoreTDbEngine, t._FwTextDB, t._ECoreTextID, t._ETextDBCreateStatus
"""


def test_first_use_creates_table_and_time_stamps():
    out = run_snippet(PRELUDE + """
import time
st = E.GetCreateStatus()
assert st is S.eTDBIdle and st.isTDBIdle and not (st.isTDBCreated or st.isTDBFailed or st.isTDBDestroyed)
assert E.IsTextAvailable(I.eMisc_Name) is False and E.GetCreateStatus() is S.eTDBIdle
assert E._GetDBTimestamps() == (None, None)
before = time.monotonic_ns() // 1000   # start-up KPIs tick on the monotonic clock
assert E.GetText(I.eMisc_Name) == "name"
first, created = E._GetDBTimestamps()
assert before <= first <= created <= time.monotonic_ns() // 1000, (first, created)
assert E.GetCreateStatus() is S.eTDBCreated and E.IsTextAvailable(I.eMisc_Name) is True
E.GetText(I.eMisc_Main)
assert E._GetDBTimestamps() == (first, created)
assert E._CreateDB() is True and E._GetDBTimestamps() == (first, created)
assert E.GetText(5) == E.GetText(I.eInvalidText) != ""   # release mode: the invalid-text text
assert E.IsTextAvailable(5) is False and E.IsTextAvailable(None) is False
import collections
for value in (collections.OrderedDict(), S.eTDBIdle, T):
    assert E.GetText(value) == E.GetText(I.eInvalidText)
print("OK")
""")
    lines = out.splitlines()
    assert lines[-1] == "OK"
    for type_name in ("int", "OrderedDict", "_ETextDBCreateStatus", "pybind11_type"):
        assert f"[FwTDB] Invalid fw text id object: {type_name}" in lines, type_name


def test_table_singleton_and_destroy_rules():
    out = run_snippet(PRELUDE + """
print("--1")
E._DestroyDB(); T._DestroyDB()          # nothing to destroy: silent
print("--2")
table = T._CreateDB()
assert table is not None and T._GetCreateStatus() is S.eTDBCreated
assert table._dbSize == len(I) == len(table._fwTextList) and table._IsFwTextAvailable(I.eInvalidText)
assert table._fwTextList is table._fwTextList   # the table's own list
print("--3")
assert T._CreateDB() is table and T._GetCreateStatus() is S.eTDBCreated
print("--4")
assert E._CreateDB() is True and E.GetText(I.eMisc_Value) == "value"   # the engine adopts it
T._DestroyDB(); T._DestroyDB()
assert T._GetCreateStatus() is S.eTDBDestroyed
assert (table._dbSize, table._fwTextList, table._IsFwTextAvailable(I.eMisc_Name), table._GetFwText(I.eMisc_Name)) == (0, None, False, None)
print("--5")
assert E.GetText(I.eMisc_Name) == "" and E.IsTextAvailable(I.eMisc_Name) is False
assert E.GetCreateStatus() is S.eTDBDestroyed
assert E._CreateDB() is False
print("--6")
assert E._GetDBTimestamps()[1] is None      # the engine did not create the first table
assert E._CreateDB(bReCreate_=True) is True and isinstance(E._GetDBTimestamps()[1], int)
assert E.GetText(I.eMisc_Name) == "name" and E.GetCreateStatus() is S.eTDBCreated
print("OK")
""")
    sections = out.split("--")
    assert sections[1].strip() == "1" and sections[2].strip() == "2"
    assert sections[3] == "3\n[FwTDB] Violation against singleton of text DB.\n\n"
    assert sections[5] == "5\n"
    assert sections[6] == "6\nOK\n" and "no-recreation" not in out   # the engine refuses before the table


def test_table_level_recreate_messages():
    out = run_snippet(PRELUDE + """
table = T._CreateDB(); T._DestroyDB()
print("--")
assert T._CreateDB() is None
print("--")
assert T._CreateDB(True, bReCreate_=True) is not None and T._GetCreateStatus() is S.eTDBCreated
""")
    parts = out.split("--\n")
    assert parts[1] == ("[FwTDB] Violation against no-recreation after destroy text DB.\n\n"
                        "[FwTDB] Failed to create text DB.\n\n")
    assert parts[2] == ""


def test_failed_creation_is_never_retried():
    out = run_snippet(PRELUDE + """
t._GetCoreTextDefines = lambda: {}
assert E.GetText(I.eMisc_Name) == ""
assert E.GetCreateStatus() is S.eTDBFailed and E.IsTextAvailable(I.eMisc_Name) is False
print("--")
for args in [(), (True,), (False, True)]:
    assert E._CreateDB(*args) is False
assert T._CreateDB(bReCreate_=True) is None
assert E.GetText(I.eMisc_Name) == ""
print("OK")
""")
    before, after = out.split("--\n")
    assert "[FwTDB] Unexpected fatal error while trying to create text DB.\n" in before
    assert "[FwTDB] Failed to create text DB.\n" in before
    assert after == ("[FwTDB] Violation against no-retry of failed attempts to create text DB.\n\n"
                     "[FwTDB] Failed to create text DB.\n\nOK\n")


def test_missing_text_in_a_table_with_gaps():
    out = run_snippet(PRELUDE + """
real = t._GetCoreTextDefines
def gappy():
    d = real(); del d[I.eLogMsg_ApiSigDecl_TID_005]; return d
t._GetCoreTextDefines = gappy
table = T._CreateDB()
assert table._dbSize == len(I) - 1 and not table._IsFwTextAvailable(I.eLogMsg_ApiSigDecl_TID_005)
print("--")
assert table._GetFwText(I.eLogMsg_ApiSigDecl_TID_005) is None
assert E.GetText(I.eMisc_Name) == "name"
""")
    assert out.split("--\n")[1] == "[FwTDB] Missing text for passed in id: LogMsg_ApiSigDecl_TID_005\n\n"


def test_first_creation_from_many_threads_makes_one_table():
    out = run_snippet(PRELUDE + """
import threading, time
real, calls = t._GetCoreTextDefines, []
def slow():
    calls.append(1); time.sleep(0.05); return real()
t._GetCoreTextDefines = slow
barrier = threading.Barrier(8)
results = []
def worker():
    barrier.wait(); results.append(E.GetText(I.eMisc_Name))
ths = [threading.Thread(target=worker) for _ in range(8)]
[th.start() for th in ths]; [th.join() for th in ths]
assert results == ["name"] * 8, results
assert len({id(r) for r in results}) == 1   # deciphered once, the kept string handed out
assert len(calls) == 1, calls
assert E.GetCreateStatus() is S.eTDBCreated
print("OK")
""")
    assert out == "OK\n"  # no singleton violation printed


def test_a_loader_that_asks_for_a_text_gets_none_and_the_creation_goes_on():
    """The loader runs with the creation's mutex given back: its own text request answers the
    fallback (no table yet, no second creation), and the creation it serves makes the table."""
    out = run_snippet(PRELUDE + """
real, asked = t._GetCoreTextDefines, []
def asking():
    asked.append(E.GetText(I.eMisc_Name)); return real()
t._GetCoreTextDefines = asking
assert E.GetText(I.eMisc_Name) == "name" and asked == [""], asked
assert E.GetCreateStatus() is S.eTDBCreated
print("OK")
""")
    assert out == "OK\n"  # no singleton violation printed


@pytest.mark.parametrize("destroy", ["E._DestroyDB()", "T._DestroyDB()", "t._FwTextDB._CreateDB()._Destroy()"])
def test_kept_texts_live_and_die_with_the_table(destroy):
    """A text is deciphered once and then handed out as the same string, to Python and C++;
    after the table is destroyed both answer the fallback, and a re-created table keeps its own."""
    out = run_snippet(PRELUDE + f"""
from rvtest import engine_probe as P
name = E.GetText(I.eMisc_Name)
assert name == "name" and E.GetText(I.eMisc_Name) is name and P.get_text(I.eMisc_Name.value) is name
assert P.get_text(I.eMisc_Value.value) == "value" and E.GetText(fwTxtID_=I.eMisc_Value) is P.get_text(I.eMisc_Value.value)
first = E._GetDBTimestamps()[0]
{destroy}
assert E.GetCreateStatus() is S.eTDBDestroyed
assert E.GetText(I.eMisc_Name) == "" and P.get_text(I.eMisc_Name.value) == ""
assert E.GetCreateStatus() is S.eTDBDestroyed            # a fetch never re-creates
assert E._CreateDB(bReCreate_=True) is True
again = P.get_text(I.eMisc_Name.value)
assert again == "name" and E.GetText(I.eMisc_Name) is again
assert E._GetDBTimestamps()[0] == first
print("OK")
""", pythonpath=os.pathsep.join([PKG_ROOT, TEST_PKG_ROOT]))
    assert out.endswith("OK\n")


def test_root_lookup_installed_layout():
    out = run_snippet(PRELUDE + """
import os
root, flag = E._GetQuarvexRootAbsPath()
assert flag is True and root == os.path.normpath(root) and not root.endswith(os.sep)
assert os.path.basename(root) == "redovurava" and E._GetQuarvexRootAbsPath() == (root, True)
assert (E._CoreTDbEngine__PDRDN, E._CoreTDbEngine__PDRDPN, E._CoreTDbEngine__PDRDBwD) == ("redovurava", "src", 4)
print(root)
""")
    assert out.strip() == os.path.join(os.path.realpath(PKG_ROOT), "redovurava") or out.strip().endswith("/redovurava")


def test_source_checkout_runs_outside_release_mode(tmp_path):
    src = tmp_path / "checkout" / "src"
    shutil.copytree(PKG_ROOT, src, symlinks=True)
    out = run_snippet(PRELUDE + """
root, flag = E._GetQuarvexRootAbsPath()
print(root, flag)
assert E.GetText(I.eMisc_Name) == "name"
assert E.GetText(5) is None     # outside release mode an unknown value gives none
E._DestroyDB()
assert E.GetText(I.eMisc_Name) is None
""", pythonpath=str(src))
    assert f"{src}/redovurava False" in out


def test_root_lookup_in_a_folder_whose_name_is_no_utf8(tmp_path):
    site = tmp_path / os.fsdecode(b"site\xff")
    (site / "redovurava" / "_qrte" / "_duv" / "fwtdb").mkdir(parents=True)
    out = run_snippet(PRELUDE + f"""
t.__file__ = {str(site / 'redovurava' / '_qrte' / '_duv' / 'fwtdb' / 'coretdbengine.so')!r}
assert E._GetQuarvexRootAbsPath() == ({str(site / 'redovurava')!r}, True)
print("OK")
""")
    assert out == "OK\n"


def test_root_lookup_failures(tmp_path):
    wrong = tmp_path / "elsewhere" / "_qrte" / "_duv" / "fwtdb"
    wrong.mkdir(parents=True)
    out = run_snippet(PRELUDE + f"""
t.__file__ = {str(wrong / 'coretdbengine.so')!r}
assert E._GetQuarvexRootAbsPath() == (None, None)
assert E._GetQuarvexRootAbsPath() == (None, None)
t.__file__ = {str(tmp_path / 'a' / 'b' / 'c' / 'd' / 'e.so')!r}
assert E._GetQuarvexRootAbsPath() == (None, None)
t.__file__ = {str(wrong / 'coretdbengine.so')!r}
assert E.GetText(I.eMisc_Name) == "name"    # created all the same, outside release mode
assert E.GetText(5) is None
print("OK")
""")
    msg = f"Unexpected path while trying to identify qvx root path: {tmp_path / 'elsewhere'}  vs. redovurava\n\n"
    assert out.startswith(msg + msg)
    assert f"Non-existing qvx root path: {tmp_path / 'a'}\n\n" in out
    assert out.endswith("OK\n")
