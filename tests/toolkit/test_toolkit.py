"""The binding toolkit: host enumerations, classes on host bases and exceptions made from C++."""
import enum
import pickle
import re
import sys

import pytest

from enum_sameness import assert_same, reference_of
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes
from rvtest import toolkit_probe as tp

MOD = "rvtest.toolkit_probe"


def test_enum_is_a_real_host_enum_with_cpp_members():
    C = tp.Color
    assert issubclass(C, enum.IntEnum) and isinstance(C, enum.EnumType)
    # the enum metaclass itself; on 3.11 its subclass that only gives its classes a plain class's
    # attribute read (the 3.11 metaclass's __getattr__ fallback slows every read of a member)
    meta = type(C)
    plain_reads = meta.__bases__ == (enum.EnumType,) and set(vars(meta)) == {"__module__", "__doc__"}
    assert meta is enum.EnumType or (sys.version_info < (3, 12) and plain_reads)
    assert [m.name for m in C] == ["eRed", "eGreen"]
    assert C.eRed == 1 and C(2) is C.eGreen and C["eGreen"] is C.eGreen
    assert list(C.__members__) == ["eRed", "eGreen"]  # descriptors are not members
    assert C.eRed.isRed and not C.eGreen.isRed
    assert C.eGreen.compactName == "Green"
    assert C.Count() == 2 and C.eRed.Count() == 2
    assert C.First() is C.eRed
    assert (C.__module__, C.__qualname__) == (MOD, "Color")


def test_enum_class_attribute_reads_answer_as_the_enum_metaclass():
    """Members, descriptors and class methods read from the class; a name it lacks raises the
    AttributeError of any class (a dunder name too), which getattr's default answers."""
    C, B = tp.Color, tp.Outer.Bits
    assert C.eRed is C._member_map_["eRed"] and B.bfA is B._member_map_["bfA"]
    assert C.First() is C.eRed and C.__members__["eGreen"] is C.eGreen
    for name in ("eBlue", "__nothing__", "_missing_member_"):
        with pytest.raises(AttributeError, match=name):
            getattr(C, name)
        assert getattr(C, name, 7) == 7 and not hasattr(C, name)


@pytest.mark.parametrize("name", ["Color", "Outer.Inner", "Outer.Bits"])
def test_builder_enums_are_the_class_statements(name):
    """An enumeration with C++ properties, a static and a class method, and nested ones: the class
    a class statement makes of the same namespace and members."""
    cls = tp
    for part in name.split("."):
        cls = getattr(cls, part)
    assert_same(reference_of(cls), cls)


def test_nested_enums_have_dotted_qualname_and_pickle_by_reference():
    for member in (tp.Outer.Inner.eB, tp.Outer.Bits.bfA, tp.Color.eGreen):
        for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(member, proto)) is member
    assert tp.Outer.Inner.__qualname__ == "Outer.Inner"
    assert tp.Outer.Inner.__module__ == MOD


def test_flags_combine_and_name_combinations():
    B = tp.Outer.Bits
    both = B.bfA | B.bfB
    assert int(both) == 3 and B.bfA in both
    assert both.compactName == both.name[1:]
    with pytest.raises(TypeError):
        B(0).compactName  # a value without a name cannot be cut


def test_unique_refuses_duplicate_values():
    with pytest.raises(ValueError, match="duplicate"):
        tp.make_duplicate_enum()


def test_class_on_host_base_with_slots_init_method_property():
    c = tp.Counter(step=5)
    assert isinstance(c, __import__("collections").UserDict)
    assert c.bump("a") == 5 and c.bump("a") == 10
    assert c.step == 5 and tp.Counter().step == 1
    with pytest.raises(TypeError):
        tp.Counter(step="x")  # a bad argument is reported, not ignored
    assert tp.Counter.__init__.__name__ != "__init__"
    assert (tp.Counter.__module__, tp.Counter.__qualname__) == (MOD, "Counter")


def test_exception_class_raise_and_classify_from_cpp():
    with pytest.raises(tp.ProbeError) as ei:
        tp.raise_probe("boom", 7)
    assert ei.value.code == 7 and str(ei.value) == "boom"
    assert isinstance(ei.value, Exception)
    assert tp.classify(lambda: tp.raise_probe("x", 1)) == "probe"
    assert tp.classify(lambda: None) == "none"
    with pytest.raises(KeyError):
        tp.classify(lambda: {}["missing"])
    # Python subclasses keep the C++ __init__.

    class Sub(tp.ProbeError):
        pass

    assert Sub("m", code=3).code == 3


@pytest.mark.parametrize(
    "cls,name,expected",
    [("_FwIntFlag", "__GetBitPosition", "_FwIntFlag__GetBitPosition"), ("Plain", "__x", "_Plain__x"), ("__A", "__b", "_A__b")],
)
def test_mangle_matches_host(cls, name, expected):
    assert tp.mangle(cls, name) == expected


def test_py_init_on_a_class_with_neutral_state_is_refused():
    import types

    with pytest.raises(ImportError, match="rv::def_init"):
        tp.bind_constructor_on_neutral_state(types.ModuleType("scratch"))


def test_framework_object_defined_in_another_module():
    from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as b2

    r = tp.Resource("a")
    assert isinstance(r, b2._AbsSlotsObject) and r._bCleanedUp is False
    assert str(r) == r.ToString() == "Resource(a)"
    r.CleanUp()
    r.CleanUp()
    assert r.cleanups == 1 and r._bCleanedUp is True

    class Sub(tp.Resource):
        def __init__(self):
            super().__init__("sub")
            self.seen = []

        def _CleanUp(self):  # a Python override of the C++ hook is found by name
            self.seen.append("py")
            super()._CleanUp()

    s = Sub()
    b2._AbsSlotsObject.Delete([s, {"k": tp.Resource()}])
    assert s.seen == ["py"] and s.cleanups == 1 and str(s) == "Resource(sub)"
    assert (tp.Resource.__module__, type(tp.Resource)) == (MOD, type(b2._AbsSlotsObject))


def test_debug_count_of_names():
    # Off: nothing is counted. On: every pass through a name counts, also from other threads.
    import threading

    tp.count_names(False)
    tp.use_name()
    assert tp.names_used() == 0
    tp.count_names(True)
    try:
        tp.use_name()
        t = threading.Thread(target=lambda: [tp.use_name() for _ in range(5)])
        t.start()
        t.join()
        assert tp.names_used() >= 6 and dict(tp.names_used_by_name())["used_by_the_probe"] == 6
    finally:
        tp.count_names(False)
    assert tp.names_used() == 0 and tp.names_used_by_name() == []


@pytest.mark.parametrize("keep", [True, False])
def test_value_kept_at_first_use_by_two_threads(keep):
    """Thread A makes the value, and while its making runs Python, thread B makes and keeps its
    own: A keeps B's (its own is dropped); a plain set fails there with "set twice"."""
    import threading
    import weakref

    class Made:
        pass

    key = f"race-{keep}"
    a_making, b_done = threading.Event(), threading.Event()
    made_by_a, got = [], {}

    def make_a():
        obj = Made()
        made_by_a.append(weakref.ref(obj))
        a_making.set()
        assert b_done.wait(10)
        return obj

    def run(name, make):
        try:
            got[name] = tp.kept_on_first_use(key, make, keep)
        except RuntimeError as e:
            got[name] = e

    b_made = Made()
    ta = threading.Thread(target=run, args=("a", make_a))
    ta.start()
    assert a_making.wait(10)
    run("b", lambda: b_made)
    b_done.set()
    ta.join(10)
    assert not ta.is_alive()
    assert got["b"] is b_made
    if keep:
        assert got["a"] is b_made and made_by_a[0]() is None  # A's value dropped, not leaked
        assert tp.kept_on_first_use(key, lambda: Made(), keep) is b_made
    else:
        assert isinstance(got["a"], RuntimeError) and "set twice" in str(got["a"])


def _shape(cls):
    """What a user sees of an enumeration: members with aliases, order, values, lookups."""
    members = [(n, m.name, m.value, m._sort_order_, m.twice, m.__objclass__ is cls) for n, m in cls.__members__.items()]
    return (members, list(cls._member_names_), sorted(cls._value2member_map_), [cls(v).name for v in cls._value2member_map_],
            [m.name for m in cls], len(cls), cls.__module__, cls.__qualname__)


@pytest.mark.parametrize("base", [enum.Enum, enum.IntEnum, enum.IntFlag, enum.Flag, basetypes._FwIntEnum,
                                  basetypes._FwIntFlag], ids=lambda b: b.__name__)
@pytest.mark.parametrize("members", [
    [("eA", 1), ("eB", 2), ("eC", 4)],
    [("eA", 1), ("eAlias", 1), ("eB", 2)],  # an alias of the first member of its value
    [("eC", 4), ("eA", 1), ("eAC", 5), ("eB", 2)],  # out of value order, a multi-bit value among them
    [("eA", 1), ("eB", 2), ("_missing_", 2, "missing"), ("dbl", 7, "method")],  # a _missing_, a method
    [],  # no members
    [("real", 1), ("eB", 2)],  # a name a base defines
    [("eA", 1), ("eA", 2)],  # a name given twice
    [("eA", 1), ("eB", 2, "attr"), ("eC", 3)],  # a plain value given as a class attribute between them
])
def test_bulk_members_make_the_same_enumeration(base, members):
    """The class builder's members (the host's fast construction where it applies, else the
    metaclass) against the members in the namespace (the class statement's way): the same class."""
    made = []
    for bulk in (False, True):
        try:
            made.append(tp.make_enum("Bulk" if bulk else "Plain", base, members, bulk, False))
        except Exception as e:  # noqa: BLE001 - both ways must refuse alike
            made.append((type(e), str(e).replace("Bulk", "Plain")))
    plain, bulk = made
    if isinstance(plain, tuple):
        assert bulk == plain
        return
    assert_same(reference_of(bulk), bulk)
    if all(m[2:] != ("missing",) for m in members):  # the host's check takes a classmethod for data
        assert_same(plain, bulk)
    p, b = _shape(plain), _shape(bulk)
    assert b[:-1] == p[:-1] and b[-1] == "Bulk"
    for m in bulk:
        assert getattr(bulk, m.name) is m and bulk[m.name] is m
        for proto in range(2, pickle.HIGHEST_PROTOCOL + 1):
            assert pickle.loads(pickle.dumps(m, proto)) is m


@pytest.mark.parametrize("bulk", [False, True])
@pytest.mark.parametrize("items,statement", [
    ([("eA", 1), ("size", 7, "prop"), ("eB", 2)], "eA = 1\n    size = property(lambda self: 7)\n    eB = 2"),
    ([("eA", 1), ("eA", 7, "prop")], "eA = 1\n    eA = property(lambda self: 7)"),  # over a member
    ([("eA", 7, "prop"), ("eA", 1)], "eA = property(lambda self: 7)\n    eA = 1"),  # a member over it
])
def test_descriptors_in_the_namespace_as_in_a_class_statement(bulk, items, statement):
    """A property given to the class builder of an enumeration: an attribute, not a member, or
    refused where a class statement refuses it (a name that is a member already, or the reverse)."""
    def outcome(make):
        try:
            cls = make()
        except Exception as e:  # noqa: BLE001 - both ways must refuse alike
            return type(e), re.sub(r" at 0x[0-9a-f]+", "", str(e))
        return list(cls.__members__), [m.size for m in cls] if "size" in vars(cls) else None
    ns = {"enum": enum}
    want = outcome(lambda: exec(f"class Plain(enum.IntEnum):\n    {statement}", ns) or ns["Plain"])
    got = outcome(lambda: tp.make_enum("Plain", enum.IntEnum, items, bulk, False))
    assert got == want


@pytest.mark.parametrize("base,items", [
    (enum.IntEnum, [("eA", 1), ("eB", 2)]),
    (enum.IntEnum, [("eA", 1), ("eB", 1)]),  # an alias
    (enum.IntEnum, [("eA", 1), ("eB", 2), ("eC", 1)]),
    (enum.IntFlag, [("bfA", 1), ("bfB", 2), ("bfAB", 3)]),  # a multi-bit flag is no alias
    (enum.IntFlag, [("bfA", 1), ("bfB", 1)]),
], ids=["distinct", "alias", "alias-later", "flag-multi-bit", "flag-alias"])
@pytest.mark.parametrize("bulk", [True, False], ids=["bulk", "namespace"])
def test_members_under_the_uniqueness_check(base, items, bulk):
    """unique() answers as enum.unique on the class a class statement makes: the class, or the
    ValueError naming the aliases."""
    def outcome(make):
        try:
            return [(m.name, m.value) for m in make()]
        except ValueError as e:
            return str(e)
    ns = {"enum": enum}
    body = "\n".join(f"    {n} = {v}" for n, v in items)
    want = outcome(lambda: exec(f"@enum.unique\nclass Bulk(enum.{base.__name__}):\n{body}", ns) or ns["Bulk"])
    assert outcome(lambda: tp.make_enum("Bulk", base, items, bulk, True)) == want
    if "duplicate" not in str(want):
        assert tp.make_enum("Bulk", base, items, bulk, True) is getattr(tp, "Bulk")


def test_value_made_once_while_threads_ask_at_once():
    """Thread A makes the value and, while its making runs Python, thread B asks: B waits for A's
    value instead of making its own; a making that fails leaves it unmade for the next asker."""
    import threading

    a_making, release = threading.Event(), threading.Event()
    calls, got = [], {}

    def make_a():
        calls.append("a")
        a_making.set()
        assert release.wait(10)
        return ["made by a"]

    def make_b():
        calls.append("b")
        return ["made by b"]

    ta = threading.Thread(target=lambda: got.setdefault("a", tp.lazy_on_first_use("once", make_a)))
    ta.start()
    assert a_making.wait(10)
    tb = threading.Thread(target=lambda: got.setdefault("b", tp.lazy_on_first_use("once", make_b)))
    tb.start()
    release.set()
    ta.join(10)
    tb.join(10)
    assert not ta.is_alive() and not tb.is_alive()
    assert calls == ["a"] and got["a"] is got["b"] == ["made by a"]

    def fail():
        raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        tp.lazy_on_first_use("retried", fail)
    assert tp.lazy_on_first_use("retried", lambda: 7) == 7
    with pytest.raises(RuntimeError, match="while it is made"):
        tp.lazy_on_first_use("nested", lambda: tp.lazy_on_first_use("nested", lambda: 1))


# pybind11's def chains a second function of a name onto the first through a look-up of the name
# on its scope; the toolkit answers that look-up without an exception where the name is missing.
# What the scope already holds under the name (its own, a base's, its metaclass's, a module's
# __getattr__) decides as it did with the plain attribute look-up.
def test_overloads_chain_on_modules_and_classes():
    s = tp.Siblings()
    for f in (tp.sibling_pick, s.pick, tp.Siblings.spick):
        assert (f(1), f("a")) == ("int", "str")
        assert "Overloaded function." in f.__doc__
    assert tp.Siblings.pick.__doc__.splitlines()[0] == "pick(*args, **kwargs)"


def _module(**names):
    import types
    mod = types.ModuleType("rvtest_sibling_scope")
    mod.__dict__.update(names)
    return mod


class _Meta(type(tp.Siblings)):
    meta_attr = 5


@pytest.mark.parametrize("scope, name, outcome", [
    (lambda: _module(), "fresh", "chained"),
    (lambda: _module(taken=5), "taken", "refused"),
    (lambda: _module(__getattr__=lambda n: 5), "via_hook", "refused"),
    (lambda: _module(__getattr__=lambda n: (_ for _ in ()).throw(AttributeError(n))), "hook_misses", "chained"),
    (lambda: type("Sub", (tp.Siblings,), {}), "fresh", "chained"),
    (lambda: type("Sub", (tp.Siblings,), {"taken": 5}), "taken", "refused"),
    (lambda: type("Sub", (tp.Siblings,), {}), "pick", "replaced"),  # a base's method: not chained
    (lambda: _Meta("Sub", (tp.Siblings,), {}), "meta_attr", "refused"),
], ids=["module", "module-value", "module-hook", "module-hook-miss", "class", "class-value", "class-base-method",
        "class-metaclass-value"])
def test_sibling_look_up_sees_what_the_scope_holds(scope, name, outcome):
    scope = scope()
    is_module = not isinstance(scope, type)
    bind = tp.def_on_module if is_module else tp.def_on_class
    if outcome == "refused":
        with pytest.raises(RuntimeError, match="Cannot overload existing non-function object"):
            bind(scope, name)
        return
    bind(scope, name)
    f = getattr(scope, name) if is_module else getattr(scope(), name)
    assert (f(1), f("a")) == ("int", "str")
    if outcome == "replaced":  # the base's own two overloads are no part of the new chain
        assert getattr(scope, name) is not tp.Siblings.pick
    if is_module:
        assert f.__doc__.splitlines()[-1].strip() == "Second."
