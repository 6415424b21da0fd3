"""Object roots, the clean-up protocol, owner-protected roots and deep deletion."""
import gc

import pytest

from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as b2

S, A, P, PA, C = b2._AbsSlotsObject, b2._AbsObject, b2._ProtAbsSlotsObject, b2._ProtAbsObject, b2._AOCommon


def make(root):
    class Obj(root):
        def __init__(self, name="o", log=None):
            super().__init__()
            self.name, self.log = name, log if log is not None else []

        def _CleanUp(self):
            self.log.append(self.name)

        def _ToString(self, *args, **kwargs):
            return f"{self.name}{args}{kwargs}"

    return Obj


@pytest.mark.parametrize("root", [S, A])
def test_clean_up_runs_hook_once_and_reset_rearms(root, reports):
    Obj = make(root)
    o = Obj()
    assert o._bCleanedUp is False
    o.CleanUp()
    o.CleanUp()
    assert o.log == ["o"] and o._bCleanedUp is True
    o.ResetCleanupFlag()
    o.CleanUp()
    assert o.log == ["o", "o"]

    class Rearm(Obj):
        def _CleanUp(self):
            super()._CleanUp()
            self.ResetCleanupFlag()

    r = Rearm()
    r.CleanUp()
    r.CleanUp()
    assert r.log == ["o", "o"] and r._bCleanedUp is False
    assert reports.codes() == []


@pytest.mark.parametrize("root", [S, A])
def test_hook_failure_leaves_object_cleaned_up(root):
    class Bad(root):
        def _CleanUp(self):
            raise KeyError("hook")

    b = Bad()
    with pytest.raises(KeyError):
        b.CleanUp()
    assert b._bCleanedUp is True


@pytest.mark.parametrize("root", [S, A])
def test_without_hooks_and_text_form(root, reports):
    o = root()
    o.CleanUp()
    assert o._bCleanedUp is True and reports.codes() == []
    assert str(root()) == "" and reports.codes() == [-6471]
    Obj = make(root)
    assert str(Obj("n")) == Obj("n").ToString() == "n(){}"
    assert Obj("n").ToString(1, k=2) == "n(1,){'k': 2}"

    class Odd(root):
        def __init__(self, v):
            super().__init__()
            self.v = v

        def _ToString(self):
            return self.v

        def ToString(self):  # overridden: the host's conversion follows it
            return "custom" if self.v == "x" else super().ToString()

    assert [Odd(v).ToString() for v in (None, 3, [1])] == ["", "", ""]
    assert str(Odd("x")) == "custom"
    assert reports.codes() == []


@pytest.mark.parametrize("root", [S, A])
def test_root_init_never_reached(root, reports):
    class NoInit(root):
        def __init__(self):
            self.touched = True

        def _CleanUp(self):
            raise AssertionError("must not run")

    n = NoInit()
    assert getattr(n, "_bCleanedUp", None) is None
    n.CleanUp()
    n.ResetCleanupFlag()
    assert getattr(n, "_bCleanedUp", None) is None and reports.codes() == [-6472]
    del n
    gc.collect()
    assert reports.codes() == [-6470]
    direct = root.__new__(root)  # a direct instance whose root never ran
    del direct
    gc.collect()
    assert reports.codes() == [-6470]
    ok = root()
    del ok
    gc.collect()
    assert reports.codes() == []


@pytest.mark.parametrize("root", [S, A])
def test_init_twice_keeps_flag(root):
    o = make(root)()
    o.CleanUp()
    root.__init__(o)
    assert o._bCleanedUp is True


class FlagProperty(S):
    """A slotted object whose class replaces the root's flag member."""

    __slots__ = ("seen",)
    _bCleanedUp = property(lambda s: getattr(s, "seen", None), lambda s, v: setattr(s, "seen", v))


class WatchedLookups(S):
    """A slotted object whose class replaces __getattribute__ (it sees every look-up)."""

    __slots__ = ("asked",)

    def __getattribute__(self, name):
        if name == "_bCleanedUp":
            object.__setattr__(self, "asked", True)
        return object.__getattribute__(self, name)


@pytest.mark.parametrize("cls, attr", [(FlagProperty, "seen"), (WatchedLookups, "asked")],
                         ids=["own flag member", "own look-up"])
def test_a_class_that_replaces_the_flag_or_the_look_up_has_the_flag_by_name(cls, attr):
    """The root writes and reads the flag through what the class answers for it: a replaced
    flag member or look-up sees the root's init and clean-up, not the root's part."""
    o = cls()
    assert getattr(o, attr, None) is not None
    o.CleanUp()
    assert o._bCleanedUp is True
    if cls is FlagProperty:
        assert o.seen is True


def test_slots_object_has_fixed_attributes():
    with pytest.raises(AttributeError):
        S().anything = 1
    a = A()
    a.anything = 1
    assert a.__dict__ == {"_bCleanedUp": False, "anything": 1}
    assert A._AO_INIT_MEMBEER_VAR == "_bCleanedUp"
    assert (C._CLEANUP_METHOD_STD, C._CLEANUP_METHOD_PROTECTED, C._AOCommon__TOSTRING_METHOD_STD) == (
        "_CleanUp", "_CleanUpByOwnerRequest", "_ToString")
    assert not isinstance(S(), A) and not isinstance(A(), S)


def test_clean_up_with_a_foreign_hook_name(reports):
    o = make(S)()
    C.CleanUp(o, "_Other")
    assert o._bCleanedUp is True and o.log == [] and reports.codes() == []  # no such member: silent
    o = make(S)()
    o._Other = lambda: o.log.append("other")
    C.CleanUp(o, cleanupMethodName_="_Other")
    assert o.log == [] and o._bCleanedUp is True and reports.codes() == [-6473]


@pytest.mark.parametrize(
    "call, result",
    [
        (lambda o: C.ToString(self_=o), "n(){}"),
        (lambda o: C.BuiltinStr(self_=o), "n(){}"),
        (lambda o: C.ResetCleanupFlag(self_=o), None),
        (lambda o: C.CleanUp(self_=o, cleanupMethodName_=None), None),
        (lambda o: C.BuiltinDel(self_=o), None),
        (lambda o: C.Delete(anobject_=[o], posFromOrKey_=0, posTo_=None), None),
    ],
)
def test_common_operations_take_their_arguments_by_name(call, result, reports):
    assert call(make(S)("n")) == result and reports.codes() == []


def test_dep_injection_goes_to_the_invoking_class():
    class Base(S):
        @classmethod
        def _ClsDepInjection(cls, *args, **kwargs):
            return cls, args, kwargs

    class Sub(Base):
        pass

    assert Sub._DepInjection(1, k=2) == (Sub, (1,), {"k": 2})
    with pytest.raises(AttributeError):
        S._DepInjection()


# --- deep deletion ---------------------------------------------------------------------

def test_delete_whole_values_depth_first(reports):
    log = []
    Obj = make(S)
    a, _ = Obj("a", log), Obj("b", log)
    seen = []

    class Watch(S):
        def __init__(self, lst):
            super().__init__()
            self.lst = lst

        def _CleanUp(self):
            seen.append(list(self.lst))

    lst = [a, None]
    lst[1] = Watch(lst)
    S.Delete(lst)
    assert log == ["a"] and seen == [[None, None]] and lst == []

    log.clear()
    k1, v1, k2, v2 = (Obj(n, log) for n in ("k1", "v1", "k2", "v2"))
    d = {k1: v1, k2: v2}
    A.Delete(d)
    assert log == ["k1", "k2", "v1", "v2"] and d == {}

    log.clear()
    nested = [{"x": [Obj("n1", log), Obj("n2", log)]}, [Obj("n3", log)]]
    C.Delete(nested)
    assert log == ["n1", "n2", "n3"]

    t = (Obj("t", log),)
    for value in (None, 5, [], {}, t, "text"):
        S.Delete(value)
    assert not t[0]._bCleanedUp and reports.codes() == []


def test_delete_self_containing_values_ends():
    log = []
    o = make(S)("o", log)
    lst = [o]
    lst.append(lst)
    d = {"o": o}
    d["self"] = d
    lst.append(d)
    S.Delete(lst)
    assert lst == [] and d == {} and log == ["o"]


def test_delete_raises_when_a_clean_up_resizes_the_container():
    class Shrink(S):
        def __init__(self, lst):
            super().__init__()
            self.lst = lst

        def _CleanUp(self):
            self.lst.pop()

    lst = [None, None]
    lst[0] = Shrink(lst)
    with pytest.raises(IndexError):
        S.Delete(lst)


L5 = list("abcde")


@pytest.mark.parametrize(
    "start,end,left",
    [(1, None, "acde"), (1, 3, "ade"), (3, 1, "ade"), (2, 2, "abcde"), ("", None, "abcd"), (0, "", "e"),
     (-1, None, "abcd"), (-3, None, "abcd"), (0, 5, ""), (0, -2, "e"), (4, None, "abcd"), (True, None, "acde")],
)
def test_delete_list_positions(start, end, left, reports):
    lst = list(L5)
    S.Delete(lst, start, end)
    assert "".join(lst) == left and reports.codes() == []


@pytest.mark.parametrize(
    "value,start,end,code",
    [(list(L5), 5, None, -6481), (list(L5), 1 << 80, None, -6481), (list(L5), 0, 6, -6484), (list(L5), "x", None, -6479),
     (list(L5), 1.0, None, -6479), (list(L5), 0, "x", -6482), (list(L5), 0, 2.5, -6482), ([], 0, None, -6476),
     ({}, "k", None, -6476), ({"K": 1}, "X", None, -6477), ({"K": 1}, "K", 2, -6478), (5, 0, None, -6474),
     ("abc", 0, None, -6474)],
)
def test_delete_refused_calls_change_nothing(value, start, end, code, reports):
    before = repr(value)
    S.Delete(value, start, end)
    assert repr(value) == before and reports.codes() == [code]


def test_delete_dict_key_and_removed_values_deep_deleted(reports):
    log = []
    Obj = make(S)
    key = Obj("key", log)
    d = {key: [Obj("v1", log), Obj("v2", log)], "other": Obj("other", log)}
    S.Delete(d, key)
    assert log == ["v1", "v2"] and list(d) == ["other"]
    lst = [Obj("a", log), [Obj("b", log)], Obj("c", log)]
    S.Delete(lst, 0, 2)
    assert log == ["v1", "v2", "a", "b"] and len(lst) == 1
    S.Delete(None, 0)
    assert reports.codes() == []


# --- owner-protected roots -------------------------------------------------------------

def make_prot(root):
    class Prot(root):
        def __init__(self, ppass, ban=True):
            self.log = []
            super().__init__(ppass, ban)

        def _CleanUp(self):
            self.log.append("std")

        def _CleanUpByOwnerRequest(self):
            self.log.append("owner")

    return Prot


@pytest.mark.parametrize("root", [P, PA])
def test_protected_object_released_by_owner_only(root, reports):
    Prot = make_prot(root)
    p = Prot(42)
    assert (p._myPPass, p._isCUB) == (42, True)
    p.CleanUp()
    S.Delete([p, {"k": p}])
    p.CleanUpByOwnerRequest(41)
    p.CleanUpByOwnerRequest(None)
    assert p.log == [] and p._bCleanedUp is False
    p.CleanUpByOwnerRequest(42)
    assert p.log == ["owner"] and (p._myPPass, p._isCUB) == (None, None) and p._bCleanedUp is True
    p.CleanUpByOwnerRequest(42)
    assert p.log == ["owner"] and reports.codes() == []


@pytest.mark.parametrize("root", [P, PA])
def test_protected_object_with_ban_off(root):
    Prot = make_prot(root)
    p = Prot(7, False)
    assert p._isCUB is False
    p.CleanUp()
    assert p.log == ["std"]
    p.CleanUpByOwnerRequest(7)
    assert p.log == ["std"] and (p._myPPass, p._isCUB) == (None, None)
    q = Prot(True, "")
    assert q._isCUB == "" and q._myPPass is True
    q.CleanUpByOwnerRequest(1)
    assert q.log == ["owner"]


@pytest.mark.parametrize("root,code", [(P, -6486), (PA, -6485)])
@pytest.mark.parametrize("bad", [None, "pass", 1.5])
def test_protected_object_with_bad_pass(root, code, bad, reports):
    Prot = make_prot(root)
    p = Prot(bad)
    assert p.log == ["std"] and (p._myPPass, p._isCUB) == (None, None) and p._bCleanedUp is True
    assert reports.codes() == [code]
    p.CleanUpByOwnerRequest(bad)
    p.CleanUp()
    assert p.log == ["std"]
    p.ResetCleanupFlag()
    p.CleanUp()
    assert p.log == ["std", "std"]


@pytest.mark.parametrize("root", [P, PA])
def test_protected_constructor_twice_keeps_first_pass(root):
    Prot = make_prot(root)
    p = Prot(1)
    root.__init__(p, 2, False)
    assert (p._myPPass, p._isCUB) == (1, True)


def test_owner_hook_failure_keeps_pass():
    class Fails(P):
        def _CleanUpByOwnerRequest(self):
            raise RuntimeError("no")

    f = Fails(3)
    with pytest.raises(RuntimeError):
        f.CleanUpByOwnerRequest(3)
    assert f._myPPass == 3


def test_root_init_on_instances_of_subclasses_and_strangers():
    p = P(5)
    S.__init__(p)  # reached again through a subclass's instance: nothing changes
    assert (p._bCleanedUp, p._myPPass) == (False, 5)
    pa = PA(6)
    A.__init__(pa)
    assert (pa._bCleanedUp, pa._myPPass) == (False, 6)
    for root, stranger in [(S, A()), (A, S()), (P, S()), (S, object())]:
        with pytest.raises(TypeError):
            root.__init__(stranger)

    class Early(b2._AbsFwProfile):
        def __init__(self):
            S.__init__(self)  # only the root: the profile part stays uninitialised

    assert Early()._bCleanedUp is False
