"""Serialiser: byte operations, file operations and their file states, reports and text forms."""
import os
import pathlib
import pickle
import threading

import pytest
from helpers import code, run_snippet

from redovurava._qrte._duv.fwssys.fwcore.types import basetypes, basetypes2 as b2
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

SD = b2._SerDes


def fmt(text_id, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[text_id]).format(*args)


class Point:
    """A picklable value of a class of our own."""

    def __init__(self, x):
        self.x = x

    def __eq__(self, other):
        return isinstance(other, Point) and other.x == self.x


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "data.bin")


def test_class_facts():
    assert issubclass(SD, b2._AbsObject)
    assert SD._SerDes__ppVersion is basetypes._EPPVersion(pickle.HIGHEST_PROTOCOL)
    assert "never" in SD.__doc__ and "outside" in SD.__doc__


def test_loads_without_the_pickle_module():
    """The serialiser and the child process's exceptions take pickle's functions from the module
    pickle takes them from: loading them imports no pickle module (whose load imports re, struct,
    ...), and their bytes are pickle's."""
    out = run_snippet("""
        import sys
        from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as b2
        import redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault
        print("pickle" in sys.modules)
        import pickle, _pickle
        assert all(getattr(_pickle, n) is getattr(pickle, n) for n in ("dump", "dumps", "load", "loads"))
        data = b2._SerDes.SerializeObject({"a": [1, 2.5]})
        print(data == pickle.dumps({"a": [1, 2.5]}, pickle.HIGHEST_PROTOCOL), b2._SerDes.DeserializeData(data))
    """)
    assert out.strip().splitlines()[-2:] == ["False", "True {'a': [1, 2.5]}"]


@pytest.mark.parametrize("value", [{"a": [1, 2.5, "x"]}, Point(3), (None, b"\x00"), 0])
def test_byte_round_trip(value, reports):
    data = SD.SerializeObject(value)
    assert data[1] == pickle.HIGHEST_PROTOCOL and SD.DeserializeData(data) == value
    s = SD()
    assert s.Deserialize(s.Serialize(value)) == value and reports.codes() == []


def test_none_needs_permission(reports):
    assert SD.SerializeObject(None) is None and reports.codes() == [code("FE_00932")]
    assert SD.IsNoneDump(SD.SerializeObject(None, bAllowNone_=True)) is True


@pytest.mark.parametrize(
    "data",
    [pickle.dumps(v) for v in (0, False, "", [])]
    + [b"no pickle", b"", bytearray(pickle.dumps(None)), pickle.dumps(None).decode("latin-1"), None],
)
def test_is_none_dump_false(data, reports):
    assert SD.IsNoneDump(data) is False and reports.codes() == []


def local_function():
    def inner():
        pass

    return inner


@pytest.mark.parametrize("value", [threading.Lock(), local_function()])
@pytest.mark.parametrize("user, report", [(True, "UE_00111"), (False, "FE_00045")])
def test_serialize_object_failure(value, user, report, reports):
    assert SD.SerializeObject(value, bTreatAsUserError_=user) is None
    (r,) = reports.take()
    assert r.code == code(report) and fmt("eLogMsg_SerDes_TID_002") in r.text


@pytest.mark.parametrize("user, report", [(True, "UE_00112"), (False, "FE_00046")])
def test_deserialize_data_failure(user, report, reports):
    assert SD.DeserializeData(pickle.dumps([1, 2, 3])[:-3], user) is None and reports.codes() == [code(report)]


@pytest.mark.parametrize("data", [bytearray(pickle.dumps(1)), "text", None])
def test_deserialize_data_needs_bytes(data, reports):
    assert SD.DeserializeData(data) is None and reports.codes() == [code("FE_00434")]


def test_instance_byte_operations(reports):
    s = SD("f")
    assert s.Serialize(None) is None and s.Deserialize(None) is None
    assert reports.codes() == [code("FE_00435"), code("FE_00436")]
    assert s.Deserialize(bytearray(pickle.dumps(7))) == 7
    assert s.Serialize(threading.Lock()) is None
    (r,) = reports.take()
    assert r.code == code("FE_00006") and str(s) in r.text
    assert s.Deserialize("text") is None
    (r,) = reports.take()
    assert r.code == code("FE_00007") and "TypeError: " in r.traceback  # the traceback names the exception


def test_text_forms(path):
    with_path, without = SD(path, binaryFormat_=False), SD()
    assert with_path.isBinaryFormat is True
    props = fmt("eSerDes_ToString_04", True, path)
    assert with_path._ToString(bPropsOnly_=True) == props and str(with_path) == fmt("eSerDes_ToString_02", props)
    props = fmt("eSerDes_ToString_03", True)
    assert without._ToString(True) == props and without.ToString() == fmt("eSerDes_ToString_02", props)


def test_several_objects_in_one_file(path, reports):
    w = SD(path, False)
    assert w.SerializeToFile("one", autoCloseFile_=False) and w.SerializeToFile(Point(2), False)
    w.CloseFile()
    r = SD(path)
    assert [r.DeserializeFromFile(False) for _ in range(2)] == ["one", Point(2)]
    assert r._SerDes__IsFileOpen(False) is True
    assert r.DeserializeFromFile(False) is None and not r._SerDes__IsFileOpen(False)
    assert reports.codes() == []


def test_each_default_call_opens_the_file_anew(path):
    s = SD(path)
    assert s.SerializeToFile(1) and s.SerializeToFile(2)
    assert s.DeserializeFromFile() == 2 and s.DeserializeFromFile() == 2
    s.SerializeToFile(3, False)
    s.SerializeToFile(4)
    assert s.DeserializeFromFile(False) == 3 and s.DeserializeFromFile() == 4


def test_missing_directories_are_made(tmp_path, reports):
    target = tmp_path / "a" / "b" / "c.bin"
    assert SD(str(target)).SerializeToFile([1]) and pickle.loads(target.read_bytes()) == [1]
    assert reports.codes() == []


def test_path_without_directory_part(tmp_path, monkeypatch, reports):
    monkeypatch.chdir(tmp_path)
    s = SD("plain.bin")
    assert s.SerializeToFile("x") and s.DeserializeFromFile() == "x" and reports.codes() == []


def test_empty_and_missing_files(tmp_path, reports):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    s = SD(str(empty))
    assert s.DeserializeFromFile(False) is None and not s._SerDes__IsFileOpen(False) and reports.codes() == []
    assert SD(str(tmp_path / "missing.bin")).DeserializeFromFile() is None
    (r,) = reports.take()
    assert r.code == code("FE_00010") and "FileNotFoundError" in r.traceback


@pytest.fixture
def std_descriptors():
    """Fails the test when standard input, output or error no longer refer to what they did
    before it, and puts them back so that the run keeps its output."""
    saved = {fd: os.dup(fd) for fd in (0, 1, 2)}
    yield
    lost = []
    for fd, copy in saved.items():
        try:
            same = os.path.sameopenfile(fd, copy)
        except OSError:
            same = False
        if not same:
            lost.append(fd)
            os.dup2(copy, fd)
        os.close(copy)
    assert lost == []


@pytest.mark.parametrize("not_a_path", [1, 2, True, 0, 1.5], ids=["stdout", "stderr", "true", "stdin", "float"])
def test_a_path_that_is_no_path_is_refused_at_the_open_step(not_a_path, std_descriptors, reports):
    s = SD(not_a_path)
    assert s.filePath is not_a_path  # the constructor takes it unchecked
    assert s.DeserializeFromFile() is None and s._SerDes__OpenFile(True) is False
    assert not s._SerDes__IsFileOpen(True) and not s._SerDes__IsFileOpen(False)
    rep = reports.take()
    assert [(r.log_type, r.code) for r in rep] == [("FTL_SOX", code("FE_00010"))] * 2
    assert all(isinstance(r.xcp, TypeError) for r in rep)


@pytest.mark.parametrize("make", [str, pathlib.Path, os.fsencode], ids=["str", "path_like", "bytes"])
def test_text_bytes_and_path_like_paths_work(make, tmp_path, monkeypatch, reports):
    monkeypatch.chdir(tmp_path)
    s = SD(make("data.bin"))
    assert s.SerializeToFile([1], False) and s.SerializeToFile(2) and s.DeserializeFromFile(False) == [1]
    assert s.DeserializeFromFile() == 2 and reports.codes() == []
    assert pickle.loads((tmp_path / "data.bin").read_bytes()) == [1]


def test_failed_write_and_read_close_the_file(path, reports):
    s = SD(path)
    assert s.SerializeToFile(1, False) is True
    assert s.SerializeToFile(threading.Lock(), False) is False and not s._SerDes__IsFileOpen(True)
    assert reports.codes() == [code("FE_00008")]
    with open(path, "wb") as f:
        f.write(b"\x80\x05garbage")
    assert s.DeserializeFromFile(False) is None and not s._SerDes__IsFileOpen(False)
    assert reports.codes() == [code("FE_00009")]


def test_other_mode_is_refused_while_open(path, reports):
    s = SD(path)
    s.SerializeToFile(1, False)
    assert s.DeserializeFromFile() is None and s._SerDes__IsFileOpen(True)
    assert reports.codes() == [code("FE_00828")]
    s.CloseFile()
    s.DeserializeFromFile(False)
    assert s.SerializeToFile(2) is False and s._SerDes__IsFileOpen(False)
    assert reports.codes() == [code("FE_00829")]
    s.CloseFile()
    s.CloseFile()
    assert not s._SerDes__IsFileOpen(True) and not s._SerDes__IsFileOpen(False)


@pytest.mark.parametrize("flag, write", [("", False), ([0], True), (0, False), ("w", True)])
def test_private_mode_flags_are_taken_by_truth(flag, write, path, reports):
    SD(path).SerializeToFile(1)
    s = SD(path)
    assert s._SerDes__OpenFile(writeMode_=flag) is True
    assert s._SerDes__IsFileOpen(writeMode_=flag) is True and s._SerDes__IsFileOpen(not write) is False
    s.CloseFile()
    assert reports.codes() == []


def test_without_path_and_without_object(tmp_path, monkeypatch, reports):
    monkeypatch.chdir(tmp_path)
    s = SD()
    assert s.SerializeToFile(1) is False and s.DeserializeFromFile() is None
    assert reports.codes() == [code("FE_00438")] * 2
    assert SD(str(tmp_path / "new" / "f.bin")).SerializeToFile(None) is False
    assert reports.codes() == [code("FE_00437")] and list(tmp_path.iterdir()) == []


def test_clean_up_closes_and_forgets_the_path(path, reports):
    s = SD(path)
    s.SerializeToFile(1, False)
    s.CleanUp()
    assert s.filePath is None and not s._SerDes__IsFileOpen(True) and s._bCleanedUp is True
    s.CleanUp()
    assert s.Deserialize(s.Serialize(5)) == 5 and s.SerializeToFile(1) is False
    assert reports.codes() == [code("FE_00438")]
    with open(path, "rb") as f:
        assert pickle.load(f) == 1


def test_subclass_hooks_reach_the_text_form():
    class Mine(SD):
        def _ToString(self, bPropsOnly_=False):
            return "mine"

    s = Mine()
    assert str(s) == "mine" and s.Serialize(None) is None
