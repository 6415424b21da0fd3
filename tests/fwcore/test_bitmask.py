"""Bit-mask helpers on flag-enumeration masks and on plain integer masks."""
import enum

import pytest
from helpers import code

from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as b2

M = b2._EBitMask


class F(enum.IntFlag):
    eA = 1
    eB = 2
    eC = 4
    eZero = 0


class G(enum.IntFlag):
    eX = 1


BAD_USE = code("FE_00103")


def test_the_class():
    assert issubclass(M, enum.IntFlag) and [(n, m.value) for n, m in M.__members__.items()] == [("eNone", 0)]
    assert M.__module__ == b2.__name__


@pytest.mark.parametrize(
    "mask, flags, kwargs, result",
    [
        (F.eA, F(3), {}, True),  # one shared bit is enough
        (F.eA | F.eB, F.eZero, {}, False),
        (F.eA, [F.eZero, F.eA], dict(bAny_=True), True),
        (F.eA, [], {}, True),
        (F.eA, [], dict(bAny_=True), False),
        (F.eA, [F.eA, F.eB], {}, False),
        (F.eA, [F.eA, F.eB], dict(bAny_=True), True),
        (F.eA, [F.eA, "never checked"], dict(bAny_=True), True),
        (F.eA, G.eX, dict(bCheckTypeMatch_=False), True),
        (F.eA | F.eC, [F.eA, F.eC], dict(bCheckTypeMatch_=0), True),
    ],
)
def test_is_enum_bit_flag_set(mask, flags, kwargs, result, reports):
    assert M.IsEnumBitFlagSet(mask, flags, **kwargs) is result and reports.codes() == []


@pytest.mark.parametrize(
    "mask, flags, result",
    [(F.eA, [], False), (F.eA, [F.eB, F.eA], True), (F.eA, [F.eB, F.eC], False)],
)
def test_is_any_enum_bit_flag_set(mask, flags, result):
    assert M.IsAnyEnumBitFlagSet(mask, flags) is result


@pytest.mark.parametrize(
    "call, result, expected",
    [
        (lambda: M.IsEnumBitFlagSet(F.eA, G.eX), False, ["FE_00424"]),
        (lambda: M.IsAnyEnumBitFlagSet(F.eA, G.eX), False, ["FE_00424"]),
        (lambda: M.IsEnumBitFlagSet(F.eA, 1), False, ["FE_00424"]),  # type match comes first
        (lambda: M.IsEnumBitFlagSet(F.eA, 1, bCheckTypeMatch_=False), False, ["FE_00103"]),
        (lambda: M.IsEnumBitFlagSet(F.eA, (F.eA,)), False, ["FE_00424"]),  # a tuple is one flag
        (lambda: M.IsEnumBitFlagSet(1, F.eA), False, ["FE_00103"]),
        (lambda: M.AddEnumBitFlag(F.eA, 1), None, ["FE_00103"]),  # kind comes first
        (lambda: M.AddEnumBitFlag(F.eA, G.eX), None, ["FE_00425"]),
        (lambda: M.AddEnumBitFlag(F.eA, (F.eB,)), None, ["FE_00103"]),
        (lambda: M.AddEnumBitFlag(F.eA, [F.eB, 4]), None, ["FE_00103"]),
        (lambda: M.RemoveEnumBitFlag(F.eA, G.eX), None, ["FE_00426"]),
        (lambda: M.RemoveEnumBitFlag(F.eA, 1), None, ["FE_00103"]),
        (lambda: M.IsIntegerBitFlagSet("5", 1), False, ["FE_00103"]),
        (lambda: M.IsIntegerBitFlagSet(5, [4, "1"]), False, ["FE_00103"]),
        (lambda: M.AddIntegerBitFlag(1, 2.0), None, ["FE_00103"]),
        (lambda: M.RemoveIntegerBitFlag(None, 1), None, ["FE_00103"]),
        (lambda: M.GetIntegerBitFlagsList("10"), None, ["FE_00103"]),
    ],
)
def test_refused_arguments(call, result, expected, reports):
    assert call() is result
    assert reports.codes() == [code(c) for c in expected]


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda: M.AddEnumBitFlag(F.eA, [F.eB, F.eC]), F.eA | F.eB | F.eC),
        (lambda: M.AddEnumBitFlag(F.eA, G.eX, bCheckTypeMatch_=False), F.eA),
        (lambda: M.RemoveEnumBitFlag(F.eA | F.eC, [F.eC, F.eB]), F.eA),
        (lambda: M.RemoveEnumBitFlag(F.eA, F.eA), F(0)),
        (lambda: M.AddIntegerBitFlag(0, []), 0),
        (lambda: M.AddIntegerBitFlag(1, [2, 2**70]), 3 + 2**70),
        (lambda: M.RemoveIntegerBitFlag(7, [1, 4]), 2),
        (lambda: M.RemoveIntegerBitFlag(5, 2), 5),
        (lambda: M.RemoveIntegerBitFlag(-1, 1), -2),
    ],
)
def test_add_and_remove(call, result):
    got = call()
    assert got == result and type(got) is type(result)


class Own(enum.IntFlag):
    eA = 1
    eB = 2

    def __or__(self, other):
        return "own"


def test_add_answers_what_the_operator_answers():
    # a combination made for the first time is the one the class then keeps
    class H(enum.IntFlag):
        eA = 1
        eB = 2
        eC = 8

    first = M.AddEnumBitFlag(H.eA, H.eC)
    assert first is H.eA | H.eC and first is M.AddEnumBitFlag(H.eC, H.eA) and first.value == 9
    assert M.AddEnumBitFlag(H.eA, H.eA) is H.eA
    # a class with an operator of its own is answered by it
    assert M.AddEnumBitFlag(Own.eA, Own.eB) == "own"


def test_an_operator_patched_on_the_class_answers_from_the_next_call_and_its_undoing_too():
    class H(enum.IntFlag):
        eA = 1
        eB = 2

    combined = M.AddEnumBitFlag(H.eA, H.eB)  # the host's own operator: combined in C++
    assert combined is H.eA | H.eB
    H.__or__ = lambda self, other: "patched"
    assert M.AddEnumBitFlag(H.eA, H.eB) == "patched"
    del H.__or__
    assert M.AddEnumBitFlag(H.eA, H.eB) is combined


@pytest.mark.parametrize(
    "mask, flags, result", [(5, 6, True), (5, [1, 2], False), (5, 0, False), (5, [], True), (True, 1, True)]
)
def test_is_integer_bit_flag_set(mask, flags, result):
    assert M.IsIntegerBitFlagSet(mask, flags) is result


@pytest.mark.parametrize(
    "mask, bits",
    [
        (0, []),
        (10, [2, 8]),
        (F(6), [2, 4]),
        (2**70 + 1, [1, 2**70]),
        (-5, [1, 2]),
        (-6, [2]),
        (-8, [8]),
        (-1, [1]),
    ],
)
def test_integer_bit_flags_list(mask, bits):
    got = M.GetIntegerBitFlagsList(mask)
    assert got == bits and all(type(b) is int for b in got)


def test_callers_mask_is_unchanged_on_failure():
    mask = F.eA
    assert M.AddEnumBitFlag(mask, [F.eB, "x"]) is None and mask is F.eA


@pytest.mark.parametrize(
    "call",
    [
        lambda: M.IsEnumBitFlagSet(F.eA),
        lambda: M.IsEnumBitFlagSet(F.eA, F.eA, True, False, None),
        lambda: M.IsAnyEnumBitFlagSet(F.eA, F.eA, bAny_=True),
        lambda: M.IsIntegerBitFlagSet(1, 1, 1),
        lambda: M.GetIntegerBitFlagsList(),
    ],
)
def test_argument_check(call):
    with pytest.raises(TypeError):
        call()
