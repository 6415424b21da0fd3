"""The text ids and the stored texts: every text round-trips, names are exact, formats fit their callers."""
import os
import sys

import pytest

from redovurava._qrte._duv.fwtdb import coretdbengine, coretextdef, coretextid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import check_texts  # noqa: E402
import textcipher  # noqa: E402

TEXTS_FILE = os.path.join(ROOT, "src/redovurava/_qrte/_duv/fwtdb/coretexts.txt")
USAGE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "text_usage.tsv")
PLAIN = textcipher.read_texts(TEXTS_FILE)
I = coretextid._ECoreTextID
GetText = coretdbengine._CoreTDbEngine.GetText


def test_every_text_matches_its_use():
    """Placeholder counts fit the callers; names and compact names are exactly what they stand for."""
    assert check_texts.check(TEXTS_FILE, USAGE_FILE, os.path.join(ROOT, "src")) == []


def test_checker_finds_uses_through_constants(tmp_path):
    """C++ names text ids as rv::tid::<name>: the checker finds those uses and flags unknown ones."""
    uses = check_texts.used_ids(os.path.join(ROOT, "src"))
    assert "eMisc_Shared_FmtStr_015" in uses and len(uses) > 80
    (tmp_path / "unit.cpp").write_text("get_text(tid::eMisc_Main);\nget_text(rv::tid::eNoSuchText);\n")
    assert check_texts.check(TEXTS_FILE, USAGE_FILE, tmp_path) == ["eNoSuchText: used at %s:2 but has no text"
                                                                   % (tmp_path / "unit.cpp")]


def test_id_enumeration():
    print(f"_ECoreTextID: {len(I)} ids")
    assert len(I) == len(PLAIN) == 864
    assert [m.name for m in I] == [n for n, _ in PLAIN]
    assert [m.value for m in I] == list(range(864))
    assert I(0) is I.eInvalidText and I.eInvalidText.compactName == "InvalidText"
    for name, value in [("eMisc_Main", 1), ("eLcTLB_ToString_004", 303), ("eLogMsg_Shared_TID_001", 304),
                        ("eLogMsg_ApiSigDecl_TID_005", 791), ("eMisc_Shared_FmtStr_022", 58),
                        ("eMisc_Shared_FmtStr_024", 59), ("eCoreRteConfig_ToString_05", 282),
                        ("eSerDes_ToString_02", 274), ("eELogLevel_Fatal", 92), ("eEUTaskApiID_RunXTask", 148)]:
        assert I[name].value == value, name
    assert I.eELogLevel_Fatal.value + 6 == I.eELogLevel_Trace.value
    assert I.eEUTaskApiID_RunXTask.value + 4 == I.eEUTaskApiID_ProcessExternalMessage.value
    assert I.eMisc_Main != 1 and I.eMisc_Main.value == 1
    assert coretdbengine._ECoreTextID is I and coretextdef._ECoreTextID is I


def test_every_text_round_trips_through_the_cipher():
    for member, (name, plain) in zip(I, PLAIN):
        assert GetText(member) == plain, name


def test_stored_texts_are_enciphered_and_fresh_per_call():
    stored = coretextdef._GetCoreTextDefines()
    assert list(stored) == list(I)
    assert stored is not coretextdef._GetCoreTextDefines()
    for member, (_, plain) in zip(I, PLAIN):
        assert isinstance(stored[member], str)
        if len(plain) > 3:
            assert stored[member] != plain and plain not in stored[member]
        assert textcipher.decipher(member.value, stored[member].encode("latin-1")) == plain


@pytest.mark.parametrize("name,text", [
    ("ePreDefinedMethod_CleanedUp", "_bCleanedUp"), ("ePreDefinedMethod_CleanUp", "_CleanUp"),
    ("ePreDefinedMethod_CleanUpByOwnerRequest", "_CleanUpByOwnerRequest"), ("ePreDefinedMethod_ToString", "_ToString"),
    ("eMisc_Value", "value"), ("eMisc_Name", "name"), ("eMisc_PyParserArgAction_Store", "store"),
    ("eMisc_PyParserArgAction_StoreTrue", "store_true"), ("eMisc_PyParserArgAction_StoreFalse", "store_false"),
    # the start options: the parser stores each value under the name without the dashes
    ("eSvcOptionsImpl_ArgSpec_Name_UserLogLevel", "--log_level"),
    ("eSvcOptionsImpl_ArgSpec_Name_FwLogLevel", "--fw_log_level"),
    ("eSvcOptionsImpl_ArgSpec_Name_DisableLogTimestamp", "--disable_log_timestamp"),
    ("eSvcOptionsImpl_ArgSpec_Name_DisableLogHighlighting", "--disable_log_highlighting"),
    ("eSvcOptionsImpl_ArgSpec_Name_DisableLogCallstack", "--disable_log_callstack"),
    ("eSvcOptionsImpl_ArgSpec_Name_SuppressStartPreamble", "--suppress_start_preamble"),
    # the application-task callbacks are looked up on the task object under these names
    ("eEUTaskApiID_RunXTask", "RunXTask"), ("eEUTaskApiID_SetUpXTask", "SetUpXTask"),
    ("eEUTaskApiID_TearDownXTask", "TearDownXTask"), ("eEUTaskApiID_ProcessInternalMessage", "ProcessInternalMessage"),
    ("eEUTaskApiID_ProcessExternalMessage", "ProcessExternalMessage"),
])
def test_name_texts(name, text):
    assert GetText(I[name]) == text


def test_start_option_level_words_decode():
    from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel as L

    assert L.Decode(GetText(I.eMisc_LogLevel_Error)) is L.eError and L.Decode(GetText(I.eMisc_LogLevel_Info)) is L.eInfo
    for choices in (I.eSvcOptionsImpl_ArgSpec_Choices_UserLogLevel, I.eSvcOptionsImpl_ArgSpec_Choices_FwLogLevel):
        words = GetText(choices).split()
        assert sorted(L.Decode(w) for w in words) == list(L)


def test_profile_keys_differ():
    for prefix in ("eAbsFwP_AN_ATTR_KEY_", "eFwTP_AN_ATTR_KEY_", "eThrdP_AN_ATTR_KEY_"):
        keys = [GetText(m) for m in I if m.name.startswith(prefix)]
        assert keys and len(set(keys)) == len(keys), prefix
