"""The exception of a child process: budget, cutting, text form and image."""
import pickle

import pytest

from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsException, _PxsPSException, _PxsTSException
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

pytestmark = pytest.mark.usefixtures("clean_pxs")

KEYS = ["_PxsException__msg", "_PxsException__rsn", "_PxsException__rsnt", "_PxsException__code"]


def text(name):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name))


def fields(x):
    return x.message, x.reason, x.reasonType, x.code


def image_size(obj):
    return len(pickle.dumps(obj))


class Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("no image")


class TwoArgs(Exception):
    """Pickles (its args and its dict), but its image does not rebuild: __init__ needs two arguments."""

    def __init__(self, text, extra):
        super().__init__(text)
        self.extra = extra


class Opaque(Unpicklable):
    def __str__(self):
        raise ValueError("no text form")


def test_without_budget_no_field_is_filled():
    x = _PxsException("msg", 41, ValueError("v"))
    assert fields(x) == (None, None, None, None) and not x.isCausedByException
    assert x.args == ("_PxsException",) and isinstance(x, Exception)
    assert list(vars(x)) == KEYS
    assert str(x) == text("eLogMsg_PxsException_TID_002").format("PxsException", "-", None)


@pytest.mark.parametrize("msg, expected", [
    ("  two  words \n", "two  words"), ("   ", None), (7, None), (None, None), ("ok", "ok"),
])
def test_message_is_stripped_or_replaced(msg, expected):
    x = _PxsException(msg, maxXPS_=9728)
    assert x.message == (text("eLogMsg_PxsException_TID_001") if expected is None else expected)


@pytest.mark.parametrize("code, expected", [(41, 41), ("41", None), (True, True), (4.0, None)])
def test_code_is_taken_only_as_an_integer(code, expected):
    x = _PxsException("m", code, ValueError("v"), 9728)
    assert x.code == expected and x.message == "m" and isinstance(x.reason, ValueError)


def test_short_cause_is_kept_itself_and_shown_in_the_text_form():
    cause = KeyError("k")
    x = _PxsTSException(msg_="m", code_=47, xcp_=cause, maxXPS_=9728)
    assert x.reason is cause and x.reasonType is KeyError and x.isCausedByException
    assert str(x) == (text("eLogMsg_PxsException_TID_002").format("PxsTSException", 47, "m")
                      + text("eLogMsg_PxsException_TID_003").format("KeyError", cause))


class NoText(Exception):
    def __str__(self):
        raise RuntimeError("no str")


class NoTextNoRepr(NoText):
    def __repr__(self):
        raise RuntimeError("no repr")


class NotAStr(Exception):
    def __str__(self):
        return 7


@pytest.mark.parametrize("cause, shown", [(NoText("a"), "NoText('a')"), (NoTextNoRepr("b"), "NoTextNoRepr"),
                                          (NotAStr("c"), "NotAStr('c')")])
def test_text_form_of_a_cause_that_cannot_print_itself(cause, shown):
    # the parent's report of an ended child formats the reason: it never raises
    x = pickle.loads(pickle.dumps(_PxsTSException("m", 55, cause, 9728)))
    assert str(x) == (text("eLogMsg_PxsException_TID_002").format("PxsTSException", 55, "m")
                      + text("eLogMsg_PxsException_TID_003").format(type(cause).__name__, shown))


@pytest.mark.parametrize("cause", [ValueError("x" * 20000), Unpicklable("y" * 100), Opaque(), TwoArgs("z", 1)],
                         ids=["too-large", "unserialisable", "unserialisable-without-text", "not-rebuilt"])
def test_cause_that_does_not_fit_travels_as_cut_text(cause):
    x = _PxsTSException("m", 47, cause, 9728)
    assert isinstance(x.reason, str) and x.reasonType is type(cause)
    assert image_size(x.reason) <= 9728 - 256 - image_size("m")
    if isinstance(cause, ValueError):
        assert x.reason.endswith("...") and x.reason.startswith("xxx")
    elif isinstance(cause, Opaque):
        assert x.reason == "Opaque " + text("eLogMsg_PxsException_TID_016")
    else:
        assert x.reason == str(cause)  # small enough as text
    assert x._Serialize() is not None


def test_long_message_is_cut_to_its_share_of_the_budget():
    with_cause = _PxsException("m" * 20000, 1, ValueError(), 9728)
    alone = _PxsException("m" * 20000, 1, None, 9728)
    assert image_size(with_cause.message) <= 512 < image_size(with_cause.message + "m" * 29)
    assert 512 < image_size(alone.message) <= 9472 and alone.message.endswith("...")


@pytest.mark.parametrize("budget, cause, filled", [
    (767, True, False), (768, True, True), (256, False, False), (257, False, True), (0, False, False),
    ("9728", False, False), (-5, False, False), (2**70, True, True),
])
def test_budget_thresholds(budget, cause, filled):
    x = _PxsTSException("m", 1, ValueError("v") if cause else None, budget)
    assert (x.code is not None) == filled
    # 257 leaves one byte for the message: too little for any text, so it stays None
    assert (x.message is not None) == (filled and budget != 257)


def test_message_that_cannot_be_cut_small_enough_stays_none():
    x = _PxsTSException("a rather long message", 3, None, 256 + 10)
    assert x.message is None and x.code == 3 and str(x)


@pytest.mark.parametrize("txt, size, expected", [
    ("abc", 100, ("abc", image_size("abc"))),
    ("x" * 100, image_size("x" * 71 + "..."), ("x" * 68 + "...", image_size("x" * 68 + "..."))),
    ("x" * 20, image_size("x" * 8 + "..."), ("x" * 8 + "...", image_size("x" * 8 + "..."))),  # 2L - 32 kept
    ("x" * 10, image_size("..."), ("...", 18)),  # nothing kept below 16 characters
    ("x" * 10, 17, (None, 0)),  # below the image of "...": the cut stops
    ("ab", 10, (None, 0)),
])
def test_cut_table(txt, size, expected):
    assert _PxsException._PxsException__HelperA(txt, size) == expected


def test_cut_replaces_a_text_that_cannot_be_serialised():
    class Odd(str):
        def __reduce_ex__(self, proto):
            raise TypeError("no")

    txt, n = _PxsException._PxsException__HelperA(Odd("abc"), 1000, "OddType")
    assert txt == "OddType " + text("eLogMsg_PxsException_TID_016") and n == image_size(txt)


def test_class_budget_and_ps_variant():
    with pytest.raises(TypeError):
        _PxsPSException("m", 41, None, 9728)
    _PxsException._DepInjection(9728)
    assert _PxsPSException("m", 41).code == 41 and _PxsTSException("m", 41).code == 41
    _PxsException._DepInjection(0)
    assert fields(_PxsPSException("m", 41)) == (None, None, None, None)


def test_code_setter_and_serialise_failure():
    x = _PxsTSException("m", 1, None, 9728)
    x.code = "anything"
    assert x.code == "anything" and x._Serialize() is not None
    x.code = lambda: None  # the serialiser rejects it
    assert x._Serialize() is None


def test_image_rebuilds_the_stored_fields_whatever_the_budget():
    cause = ValueError("v")
    x = _PxsTSException("m", 47, cause, 9728)
    for budget in (None, 9728):
        _PxsException._DepInjection(budget)
        y = pickle.loads(x._Serialize())
        assert type(y) is _PxsTSException and y.args == ("_PxsTSException",)
        assert (y.message, y.code, y.reasonType, type(y.reason), str(y.reason)) == ("m", 47, ValueError, ValueError, "v")
    assert image_size(x) <= 9728
