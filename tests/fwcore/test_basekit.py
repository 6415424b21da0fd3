"""Base utilities: type, attribute, range and string checks, directories and log-file paths."""
import abc
import datetime
import os
import re

import pytest

from redovurava._qrte._duv.fwssys.fwcore.base.basekit import _BaseKit as B
from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode as EC


def fe(n):
    return EC[f"FE_{n:05d}"].toSInt


def logged(reports):
    """(log type, signed code, message) of every report since the last call."""
    return [(r.log_type, r.code, r.text) for r in reports.take()]


class A:
    pass


class B2(A):
    pass


class Other:
    pass


class Meta(abc.ABCMeta):
    pass


class WithMeta(metaclass=Meta):
    pass


class DuckMeta(type):
    """An instance test that accepts anything with a `quack` attribute."""

    def __instancecheck__(cls, obj):
        return hasattr(obj, "quack")


class Ducky(metaclass=DuckMeta):
    pass


class Quacker:
    quack = 1


@pytest.mark.parametrize(
    "obj, name",
    [(1, "int"), (A(), "A"), (A, "type"), (WithMeta, "Meta"), (None, "NoneType"), (datetime.datetime.now(), "datetime")],
)
def test_type_name(obj, name):
    assert B._TypeName(obj) == name
    assert B._TypeName(obj_=obj) == name


@pytest.mark.parametrize(
    "obj, cls, expected",
    [
        (True, int, True),  # instances of subclasses count
        (B2(), [A, B2], True),
        (A(), [A, "not a class"], True),  # later items are not looked at
        (Quacker(), Ducky, True),  # a customised instance test is honoured
        (1, Ducky, False),
        (None, A, False),
        ("x", [int, str], True),
    ],
)
def test_is_instance_answers_without_reports_when_not_throwing(obj, cls, expected, reports):
    assert B._IsInstance(obj, cls, False) is expected
    assert reports.codes() == []


@pytest.mark.parametrize(
    "obj, cls, text",
    [
        (None, A, "Object of type NoneType is not an instance of A."),
        (1.5, [int, str], "Object of type float is not an instance of [int,str]."),
        (A(), WithMeta, "Object of type A is not an instance of WithMeta."),
    ],
)
def test_is_instance_mismatch_reports_type_name_and_class_text(obj, cls, text, reports):
    assert B._IsInstance(obj, cls) is False
    assert logged(reports) == [("FTL_BU", fe(103), text)]


def test_is_instance_empty_list_reports_whatever_the_flag(reports):
    assert B._IsInstance(1, [], bThrowx_=False) is False
    assert reports.codes() == [fe(101)]
    assert B._IsInstance(1, [], bThrowx_=True) is False
    rep = logged(reports)
    assert [c for _, c, _ in rep] == [fe(101), fe(103)]
    assert rep[1][2].endswith("instance of [].")


@pytest.mark.parametrize("throwx", [False, True])
def test_is_instance_tuple_is_reported_then_used(throwx, reports):
    assert B._IsInstance("s", (int, str), throwx) is True
    rep = logged(reports)
    assert [c for _, c, _ in rep] == [fe(102)]
    assert str((int, str)) in rep[0][2]
    assert B._IsInstance(1.5, (int, str), throwx) is False
    assert reports.codes() == [fe(102)] + ([fe(103)] if throwx else [])


@pytest.mark.parametrize("cls", [None, 5, [int, None]])
def test_is_instance_non_class_items_are_reported_and_match_nothing(cls, reports):
    assert B._IsInstance("s", cls, False) is False
    assert reports.codes() == [fe(102)]
    assert B._IsInstance("s", cls, True) is False
    rep = logged(reports)
    assert [c for _, c, _ in rep] == [fe(102), fe(103)]


class Holder:
    value = 7
    empty = None

    @property
    def broken(self):
        raise ValueError("boom")

    @property
    def missing(self):
        raise AttributeError("gone")


@pytest.mark.parametrize(
    "obj, name, result, code",
    [
        (Holder(), "value", 7, None),
        (Holder(), "empty", None, 105),  # an attribute holding None counts as missing
        (Holder(), "nope", None, 105),
        (Holder(), "missing", None, 105),  # a property's attribute error reads as missing
        (Holder(), 5, None, 104),
        (Holder(), None, None, 104),
        (None, "value", None, 104),
    ],
)
def test_get_attribute(obj, name, result, code, reports):
    assert B._GetAttribute(obj, name, False) == result
    assert reports.codes() == []
    assert B._GetAttribute(obj_=obj, attrname_=name) == result
    assert reports.codes() == ([] if code is None else [fe(code)])


def test_get_attribute_reports_carry_type_name_and_name(reports):
    B._GetAttribute(Holder(), "nope")
    B._GetAttribute(Holder(), 5)
    (_, _, m105), (_, _, m104) = logged(reports)
    assert "Holder" in m105 and "nope" in m105
    assert "5" in m104


def test_get_attribute_passes_other_errors():
    with pytest.raises(ValueError, match="boom"):
        B._GetAttribute(Holder(), "broken")
    with pytest.raises(ValueError, match="boom"):
        B._GetNumAttributes(Holder(), ["broken"])


@pytest.mark.parametrize(
    "obj, names, result, code",
    [
        (Holder(), ["value", "empty", "nope", 3, None, "value"], 2, None),  # duplicates count each time
        (Holder(), [], 0, None),
        (Holder(), ("value",), -1, 106),  # a tuple is no list
        (None, ["value"], -1, 106),
    ],
)
def test_get_num_attributes(obj, names, result, code, reports):
    assert B._GetNumAttributes(obj, names, False) == result
    assert reports.codes() == []
    assert B._GetNumAttributes(obj, names) == result
    assert reports.codes() == ([] if code is None else [fe(code)])


def test_get_num_attributes_survives_a_list_shrinking_while_read(reports):
    names = ["a", "b", "c"]

    class Shrinker:
        def __getattr__(self, name):
            names.clear()
            return 1

    assert B._GetNumAttributes(Shrinker(), names) == 1


@pytest.mark.parametrize(
    "op, args, result, code",
    [
        ("_CheckRange", (5, 5, 5), True, None),
        ("_CheckRange", (4, 5, 5), False, 109),
        ("_CheckRange", (6, 5, 5), False, 109),
        ("_CheckRange", (5, 6, 4), False, 109),  # crossed bounds: nothing is in range
        ("_CheckRange", (5, 1, None), False, 108),
        ("_CheckRange", (None, 1, 9), False, 108),
        ("_CheckRange", (1.5, True, 2), True, None),
        ("_CheckMinRange", (0, 1), False, 111),
        ("_CheckMinRange", (1.5, 1), True, None),
        ("_CheckMinRange", (1, None), False, 110),
        ("_CheckMaxRange", (True, 1), True, None),
        ("_CheckMaxRange", (11, 10), False, 113),
        ("_CheckMaxRange", (None, 10), False, 112),
    ],
)
def test_range_checks(op, args, result, code, reports):
    check = getattr(B, op)
    assert check(*args, bThrowx_=False) is result
    assert reports.codes() == []
    assert check(*args) is result
    assert reports.codes() == ([] if code is None else [fe(code)])


def test_range_report_names_the_operands(reports):
    B._CheckRange(4, 5, 6)
    B._CheckRange(5, 1, None)
    (_, _, out), (_, _, missing) = logged(reports)
    assert "4" in out and "5" in out and "6" in out
    assert "None" in missing


def test_range_check_of_unordered_values_raises(reports):
    with pytest.raises(TypeError):
        B._CheckRange("a", 1, 2)
    assert reports.codes() == []


@pytest.mark.parametrize(
    "alist, item, pos",
    [([1, 2, 1], 1, 0), ([1, 2, 1], 3, -1), ([], 1, -1), ((1,), 1, -1), ([1.0], 1, 0), ({1: 1}, 1, -1), (None, 1, -1)],
)
def test_get_index(alist, item, pos):
    assert B._GetIndex(alist, item) == pos
    assert B._GetIndex(alist_=alist, item_=item) == pos


def test_get_index_passes_comparison_errors():
    class Bad:
        def __eq__(self, other):
            raise RuntimeError("eq")

    with pytest.raises(RuntimeError):
        B._GetIndex([Bad()], 1)


@pytest.mark.parametrize(
    "obj, strip, result, code",
    [
        ("x", True, True, None),
        ("  x ", True, True, None),
        ("   ", True, False, 34),
        ("\t\n\u2003", True, False, 34),  # every kind of white space goes
        ("   ", False, True, None),
        ("", False, False, 34),
        (None, True, False, 32),
        (5, True, False, 32),
    ],
)
def test_is_non_empty_string(obj, strip, result, code, reports):
    assert B._IsNonEmptyString(obj, strip) is result
    assert reports.codes() == []
    assert B._IsNonEmptyString(obj, bStripBefore_=strip, bThrowx_=True) is result
    rep = logged(reports)
    assert [(t, c) for t, c, _ in rep] == ([] if code is None else [("FTL", fe(code))])


@pytest.mark.parametrize(
    "value, result",
    [("a_1b", True), ("class", True), ("1ab", False), ("", False), ("a-b", False), (5, False), (None, False)],
)
def test_is_identifier(value, result, reports):
    assert B._IsIdentifier(value) is result
    assert reports.codes() == []
    assert B._IsIdentifier(value, True) is result
    assert reports.codes() == ([] if result else [fe(89)])


@pytest.mark.parametrize(
    "value, result, reported",
    [("true", True, False), ("false", False, False), ("True", False, True), (" true", False, True),
     ("yes", False, True), (None, False, True), (1, False, True)],
)
def test_to_bool(value, result, reported, reports):
    assert B._ToBool(value) is result
    assert B._ToBool(value, bThrowx_=True) is result
    assert reports.codes() == ([fe(90)] if reported else [])


@pytest.mark.parametrize(
    "value, result",
    [("Hello World", "hello World"), ("A", "a"), ("", ""), ("_X", "_X"), ("9a", "9a"), ("ÉTÉ", "éTÉ"),
     ("İx", "i̇x"), (None, None), (5, None)],
)
def test_de_capitalize(value, result, reports):
    assert B._DeCapialize(value) == result
    assert reports.codes() == []


def test_de_capitalize_keeps_the_object_when_nothing_changes_and_reports_through_is_instance(reports):
    s = "already lower"
    assert B._DeCapialize(s) is s
    assert B._DeCapialize(None, bThrowx_=True) is None
    assert reports.codes() == [fe(103)]


@pytest.mark.parametrize(
    "args, result",
    [
        (("a-b-c", "-", "+"), "a+b-c"),
        (("a-b-c", "-", "+", 5), "a+b+c"),
        (("a-b-c", "-", "+", 0), "a-b-c"),
        (("a-b-c", "-", "+", -1), "a-b-c"),
        (("a-b-c", "-", None), "ab-c"),
        (("a-b-c", "x", "+"), "a-b-c"),
        (("aaa", "aa", "b", 5), "ba"),  # no overlap
        (("a-b-c", "-", "+", True), "a+b-c"),
        (("a-b-c", "-", "+", 10**30), "a+b+c"),  # huge counts replace everything
    ],
)
def test_replace_substring(args, result, reports):
    assert B._ReplaceSubstring(*args) == result
    assert reports.codes() == []


@pytest.mark.parametrize(
    "args",
    [("", "-", "+"), ("a-b", "", "+"), ("a-b", "-", "+", 1.0), ("a-b", "-", 5), (None, "-", "+"), ("a-b", None, "+")],
)
def test_replace_substring_refuses_unusable_arguments(args, reports):
    assert B._ReplaceSubstring(*args) is None
    assert reports.codes() == [fe(91)]


def test_replace_substring_keeps_the_object_for_counts_below_one():
    s = "a-b"
    assert B._ReplaceSubstring(s, "-", "+", 0) is s


@pytest.mark.parametrize(
    "seq, result", [(["ab", "abcd", ""], 4), ({"a": 1, "abc": 2}, 3), (("abc",), 0), (None, 0), ([], 0), ({}, 0)]
)
def test_get_max_len(seq, result):
    assert B._GetMaxLen(seq) == result


def test_get_max_len_of_items_without_length_raises():
    with pytest.raises(TypeError):
        B._GetMaxLen(["ab", 5])


# --- directories -------------------------------------------------------------------------


def test_mk_dir_existing_directory(tmp_path, reports):
    assert B._MkDir(str(tmp_path)) is True
    assert B._MkDir(str(tmp_path), ignoreExists_=False, bThrowx_=False) is False
    assert reports.codes() == []
    assert B._MkDir(str(tmp_path), False) is False
    assert reports.codes() == [fe(78)]


def test_mk_dir_creates_missing_parents(tmp_path, reports):
    target = tmp_path / "a" / "b" / "c"
    assert B._MkDir(str(target), False) is True
    assert target.is_dir()
    assert reports.codes() == []


@pytest.mark.parametrize("throwx", [False, True])
def test_mk_dir_failures_of_the_platform(tmp_path, throwx, reports):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    for path in (str(blocker), str(blocker / "sub"), ""):
        assert B._MkDir(path, bThrowx_=throwx) is False
    rep = logged(reports)
    if not throwx:
        assert rep == []
        return
    assert [(t, c) for t, c, _ in rep] == [("FTL_SOX", fe(11))] * 3
    assert "File exists" in rep[0][2] and str(blocker) in rep[0][2]


def test_mk_dir_report_carries_the_traceback(tmp_path, reports):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    B._MkDir(str(blocker))
    (r,) = reports.take()
    assert "Traceback (most recent call last)" in r.traceback and "FileExistsError" in r.traceback


@pytest.mark.parametrize("value", [None, 5, b"/tmp/x"])
def test_mk_dir_refuses_non_strings_without_touching_the_file_system(value, reports, monkeypatch):
    monkeypatch.setattr(os, "makedirs", lambda *a, **k: pytest.fail("makedirs called"))
    assert B._MkDir(value, bThrowx_=False) is False
    assert reports.codes() == []
    assert B._MkDir(value) is False
    assert reports.codes() == [fe(103)]


def test_mk_dir_lets_interrupts_through(monkeypatch):
    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(os, "makedirs", interrupted)
    with pytest.raises(KeyboardInterrupt):
        B._MkDir("/nonexistent/never")


# --- log-file paths ----------------------------------------------------------------------

NAME = re.compile(r"quarvex_log__(\d\d)_(\d\d)_(\d\d)_(\d\d\d)\.txt")


def assert_default_name_now(path, directory):
    before = datetime.datetime.now()
    head, name = os.path.split(path)
    after = datetime.datetime.now()
    assert head == str(directory)
    m = NAME.fullmatch(name)
    assert m, name
    hh, mm, ss, ms = map(int, m.groups())
    stamp = before.replace(hour=hh, minute=mm, second=ss, microsecond=ms * 1000)
    if before.date() == after.date():
        assert before - datetime.timedelta(seconds=5) <= stamp <= after


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("arg", [None, "", ".", "./"])
def test_log_file_path_defaults_to_the_current_directory(cwd, arg):
    path = B._GetLogFilePath() if arg is None else B._GetLogFilePath(filePath_=arg)
    assert_default_name_now(path, cwd)


@pytest.mark.parametrize(
    "arg, expected",
    [
        ("logs/run.txt", "{cwd}/logs/run.txt"),
        ("logs//./run.txt", "{cwd}/logs/run.txt"),
        ("../x.log", "{cwd}/../x.log"),  # the joined path keeps its '..'
        ("newdir/", "{cwd}/newdir"),  # a directory that does not exist is the file
        ("~/x.log", "{cwd}/~/x.log"),  # no expansion of any kind
        ("$HOME/x.log", "{cwd}/$HOME/x.log"),
        ("/abs/./dir/../f.txt", "/abs/f.txt"),
    ],
)
def test_log_file_path_of_a_file(cwd, arg, expected):
    assert B._GetLogFilePath(arg) == expected.format(cwd=cwd)


def test_log_file_path_of_an_existing_directory(cwd):
    (cwd / "logs").mkdir()
    assert_default_name_now(B._GetLogFilePath(str(cwd / "logs") + "/"), cwd / "logs")
    assert_default_name_now(B._GetLogFilePath("logs"), cwd / "logs")


@pytest.mark.parametrize("arg", [5, b"/tmp"])
def test_log_file_path_of_a_non_string_raises(arg):
    with pytest.raises(TypeError):
        B._GetLogFilePath(arg)


def test_base_kit_is_a_class_of_static_helpers():
    assert B.__slots__ == ()
    assert B.__module__ == "redovurava._qrte._duv.fwssys.fwcore.base.basekit"
    assert [n for n in vars(B) if n.startswith("_") and not n.startswith("__")] == [
        "_TypeName", "_IsInstance", "_GetAttribute", "_GetNumAttributes", "_CheckRange", "_CheckMinRange",
        "_CheckMaxRange", "_MkDir", "_GetLogFilePath", "_GetIndex", "_GetMaxLen", "_IsNonEmptyString",
        "_IsIdentifier", "_ToBool", "_DeCapialize", "_ReplaceSubstring"]
