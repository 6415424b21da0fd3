"""The member tables: when the engine's C++ part answers for an object's member, and when the
member is asked by name (a subclass, a patch, an instance attribute, __getattribute__)."""
import contextlib
import importlib
import pathlib
import pkgutil
import re
import sys
import types

import pytest

import helpers

from rvtest import toolkit_probe as tp


class Sub(tp.Gauge):
    pass


class PingSub(tp.Gauge):
    def ping(self):
        return "sub"


class ValueSub(tp.Gauge):
    value = property(lambda self: 1)


class Spy(tp.Gauge):
    def __getattribute__(self, name):
        return super().__getattribute__(name)


class ExactSub(tp.ExactGauge):
    pass


def with_instance_ping():
    g = tp.Gauge()
    g.ping = lambda: "instance"
    return g


def with_instance_value():
    g = Sub()
    g.__dict__["value"] = 3  # a property is found before the instance's dictionary
    return g


def with_other_attribute():
    g = Sub()
    g.note = "kept by the application"
    return g


@pytest.mark.parametrize(
    "make, members, expected",
    [
        (tp.Gauge, ["ping", "value"], 7),
        (Sub, ["ping", "value"], 7),
        (PingSub, ["value"], 7),
        (PingSub, ["ping"], None),
        (ValueSub, ["ping"], 7),
        (ValueSub, ["ping", "value"], None),
        (Spy, ["value"], None),
        (with_instance_ping, ["ping"], None),
        (with_instance_ping, ["value"], 7),
        (with_instance_value, ["value"], 7),
        (with_other_attribute, ["ping", "value"], 7),
        (tp.ExactGauge, ["ping"], 8),
        (ExactSub, ["ping"], None),
        (lambda: object(), ["ping"], None),
    ],
)
def test_the_part_answers_only_while_the_object_keeps_the_members(make, members, expected):
    assert tp.native_value(make(), members) == expected


def test_a_member_is_called_by_name_through_a_table_whose_class_is_not_bound():
    """Before its engine class's module is loaded, a table keeps nothing: every object is asked by
    the member's name, which the table holds from its making."""
    class Double:
        def ping(self):
            return "double"

    assert not tp.keeps("rvtest.Unbound", Double(), ["ping"])
    assert tp.call_member("rvtest.Unbound", Double(), "ping") == "double"
    assert tp.call_member("rvtest.Gauge", tp.Gauge(), "ping") == "own"
    assert tp.call_member("rvtest.Gauge", PingSub(), "ping") == "sub"


class PlainSub(tp.PlainGauge):
    pass


@pytest.mark.parametrize("dict_made", [False, True])
def test_an_instance_attribute_is_seen_where_the_host_keeps_it(dict_made):
    """A Python subclass's instance keeps its attributes beside the object (before 3.13, until its
    dictionary is asked for): an attribute that shadows a member is seen there and in the
    dictionary made later, its deletion too; the member questions make no dictionary."""
    g = PlainSub()
    g.note = "kept by the application"
    if dict_made:
        vars(g)
    store = "dict" if dict_made or sys.version_info >= (3, 13) else "values"
    assert tp.native_value(g, ["ping"]) == 9 and tp.attribute_store(g) == store
    g.ping = lambda: "instance"
    assert tp.native_value(g, ["ping"]) is None and g.ping() == "instance"
    del g.ping
    assert tp.native_value(g, ["ping"]) == 9 and tp.attribute_store(g) == store
    assert tp.attribute_store(PlainSub()) == "none"


def test_a_patch_of_the_class_is_seen_and_its_undoing_too():
    class Patched(tp.Gauge):
        pass

    g = Patched()
    assert tp.native_value(g, ["ping"]) == 7
    Patched.ping = lambda self: "patched"
    assert tp.native_value(g, ["ping"]) is None
    del Patched.ping
    assert tp.native_value(g, ["ping"]) == 7
    # a patch of a base reaches its subclasses
    own = tp.Gauge.__dict__["ping"]
    try:
        tp.Gauge.ping = lambda self: "patched base"
        assert tp.native_value(g, ["ping"]) is None
    finally:
        tp.Gauge.ping = own
    assert tp.native_value(g, ["ping"]) == 7


def test_many_classes_in_turn_keep_their_own_answers():
    classes = [type(f"C{i}", (tp.Gauge,), {"ping": (lambda self: i)} if i % 2 else {}) for i in range(20)]
    for _ in range(3):
        assert [tp.native_value(c(), ["ping"]) is not None for c in classes] == [i % 2 == 0 for i in range(20)]


class Other:
    pass


@pytest.mark.parametrize("base", [tp.Gauge, PingSub, Other], ids=["keeps", "replaces", "unrelated"])
def test_a_class_answer_is_worked_out_once_and_once_more_after_each_change(base):
    cls = type("Asked", (base,), {})
    obj = cls()
    expected = tp.native_value(obj, ["ping"])
    before = tp.native_computations("rvtest.Gauge")
    assert [tp.native_value(obj, ["ping"]) for _ in range(200)] == [expected] * 200
    assert tp.native_computations("rvtest.Gauge") == before
    for n in range(1, 4):
        setattr(cls, f"note{n}", n)  # a change of the class: its answer is worked out again, once
        assert [tp.native_value(obj, ["ping"]) for _ in range(200)] == [expected] * 200
        assert tp.native_computations("rvtest.Gauge") == before + n


def engine_tables():
    import redovurava

    for info in pkgutil.walk_packages(redovurava.__path__, "redovurava."):
        importlib.import_module(info.name)
    return [t for t in tp.native_tables() if not t[1].startswith("rvtest.")]


@pytest.fixture(scope="module")
def tables():
    return engine_tables()


def test_every_engine_table_sees_each_member_replaced_by_a_subclass(tables):
    assert tables, "no engine class keeps a member table"
    for index, name, cls, members in tables:
        assert tp.kept_members(index, cls) == members, name
        for member in members:
            try:
                sub = type("Sub", (cls,), {member: property(lambda self: None)})
            except (TypeError, AttributeError):
                # a class that cannot be subclassed keeps its members (an enumeration with
                # members refuses a plain class dictionary with AttributeError)
                break
            kept = tp.kept_members(index, sub)
            assert member not in kept, (name, member)
            assert set(kept) <= set(members) - {member}, (name, member)


def deliverable_sources(path):
    """The C++ sources of the deliverable that `path` belongs to: its main unit and the units in
    the folder of the same name."""
    main = path.parent.with_suffix(".cpp") if path.parent.with_suffix(".cpp").exists() else path
    return [main, *sorted(main.with_suffix("").glob("*.cpp"))]


def test_a_table_is_named_after_its_class_or_its_own_unit():
    """A table named after its class alone is made by the deliverable that binds the class (the
    name appears as a string in its sources beside the table's own); one made for a class bound
    elsewhere, or a host class, names the unit that makes it (`<unit>:<Class>`)."""
    src = pathlib.Path(helpers.REPO_ROOT, "src")
    found, wrong = 0, []
    for path in src.rglob("*.cpp"):
        for m in re.finditer(r'NativeMembers\s+\w+\(\s*"([^"]+)"', path.read_text()):
            found += 1
            name = m.group(1)
            if ":" in name:
                if name.split(":")[0] not in {p.stem for p in deliverable_sources(path)}:
                    wrong.append((str(path.relative_to(src)), name))
                continue
            literals = sum(p.read_text().count(f'"{name}"') for p in deliverable_sources(path))
            if literals < 2:
                wrong.append((str(path.relative_to(src)), name))
    assert found > 50 and wrong == [], wrong


class _PingModule(types.ModuleType):
    module_ping = property(lambda self: lambda: "by the module's class")


def _another_module_with_the_own_function():
    other = types.ModuleType("other")
    other.module_ping = tp.module_ping
    return other


@pytest.mark.parametrize(
    "replace, obj",
    [
        (None, lambda: tp),
        (lambda mp: mp.setattr(tp, "module_ping", lambda: "patched"), lambda: tp),
        (lambda mp: mp.delattr(tp, "module_ping"), lambda: tp),
        (lambda mp: mp.setattr(tp, "__class__", _PingModule), lambda: tp),
        (None, _another_module_with_the_own_function),
        (None, lambda: object()),
    ],
    ids=["own", "function-patched", "function-deleted", "module-class-replaced", "another-module", "no-module"],
)
def test_a_module_keeps_its_function_while_it_is_the_module_itself_holding_its_own(monkeypatch, replace, obj):
    with monkeypatch.context() as mp:
        if replace:
            replace(mp)
        assert tp.module_keeps_ping(obj()) is (replace is None and obj() is tp)
    assert tp.module_keeps_ping(tp) is True  # undone: kept again


PING, PONG, BOTH = ["module_ping"], ["module_pong"], ["module_ping", "module_pong"]


@contextlib.contextmanager
def module_dict_restored():
    saved = dict(vars(tp))
    try:
        yield vars(tp)
    finally:
        vars(tp).clear()
        vars(tp).update(saved)


def _not_own():
    return "not own"


@pytest.mark.parametrize(
    "change, ping, pong",
    [
        (lambda d: d.__setitem__("module_ping", _not_own), False, True),
        (lambda d: setattr(tp, "module_pong", _not_own), True, False),
        (lambda d: d.pop("module_ping"), False, True),
        (lambda d: d.__setitem__("module_ping", d["module_ping"]), True, True),
        (lambda d: d.update(module_pong=_not_own), True, False),
        (lambda d: d.update(unrelated=1), True, True),
        (lambda d: d.clear(), False, False),
    ],
    ids=["ping-patched", "pong-set-as-attribute", "ping-deleted", "ping-set-to-itself", "update-of-pong",
         "update-of-another-name", "clear"],
)
def test_a_remembered_module_answer_sees_the_next_change_of_the_module_dictionary(change, ping, pong):
    keeps = tp.module_keeps  # the module's own name may go with its dictionary
    with module_dict_restored() as d:
        for _ in range(2):  # the second time from memory
            assert [keeps(tp, PING), keeps(tp, BOTH)] == [True, True]
        change(d)
        # each asked twice, a single function first: what a look-up of one remembers must not
        # stand for the other at the new state
        answers = [keeps(tp, names) for names in (PING, PONG, BOTH) for _ in range(2)]
        assert answers == [ping] * 2 + [pong] * 2 + [ping and pong] * 2
    assert [keeps(tp, PING), keeps(tp, PONG), keeps(tp, BOTH)] == [True, True, True]


class _PatchesPingWhenCompared:
    """A key of the module's dictionary with the hash of `module_pong`: a look-up of that name
    compares it, and the first comparison once armed replaces module_ping."""

    armed = False

    def __hash__(self):
        return hash("module_pong")

    def __eq__(self, other):
        if self.armed:
            self.armed = False
            vars(tp)["module_ping"] = _not_own
        return False


def test_a_module_answer_is_not_remembered_from_look_ups_that_changed_the_dictionary():
    keeps = tp.module_keeps
    with module_dict_restored() as d:
        pong = d.pop("module_pong")
        key = _PatchesPingWhenCompared()
        d[key] = None  # before module_pong on that name's probe sequence
        d["module_pong"] = pong
        assert keeps(tp, PING) is True
        key.armed = True
        assert keeps(tp, BOTH) is True  # module_ping found before the comparison replaced it
        assert d["module_ping"] is _not_own
        assert [keeps(tp, PING), keeps(tp, BOTH)] == [False, False]


@pytest.mark.parametrize(
    "change, changed",
    [
        (lambda d: d.__setitem__("a", 2), True),
        (lambda d: d.__setitem__("new", 1), True),
        (lambda d: d.__delitem__("a"), True),
        (lambda d: d.update(b=3), True),
        (lambda d: d.clear(), True),
        (lambda d: d.pop("a"), True),
        (lambda d: d.setdefault("new", 1), True),
        (lambda d: d.__setitem__("a", d["a"]), False),
        (lambda d: (d.get("a"), "a" in d, list(d.items()), d.copy()), False),
        (lambda d: d.update(), False),
        (lambda d: tp.watch_dict(d), False),
    ],
    ids=["set", "add", "delete", "update", "clear", "pop", "setdefault", "set-to-itself", "reads", "empty-update",
         "watched"],
)
def test_a_dictionary_state_holds_until_the_dictionary_changes(change, changed):
    d, other = {"a": 1, "b": 2}, {"a": 1, "b": 2}
    tp.dict_note(d)
    assert (tp.dict_unchanged(d), tp.dict_unchanged(other)) == (True, False)
    change(d)
    assert tp.dict_unchanged(d) is not changed
    if changed:
        tp.dict_note(d)  # the new state holds in turn
        assert tp.dict_unchanged(d) is True


def test_a_remembered_entry_read_answers_each_dictionary_as_it_stands():
    # three dictionaries read in turn through two remembered reads, each changed in a way of its own
    # between the rounds: every answer is the entry as the dictionary holds it then
    ds = [{"a": 1}, {"a": 2, "b": 0}, {"b": 0}]
    changes = [lambda d: d.__setitem__("a", "new"), lambda d: d.pop("a", None), lambda d: d.clear(),
               lambda d: d.update(a=[3]), lambda d: d.setdefault("a", 4), lambda d: d.__setitem__("b", 1)]
    for round_ in range(12):
        for i, d in enumerate(ds):
            for _ in range(2):  # (the second read is answered from the first)
                assert tp.entry_a(d) is d.get("a")
            if (round_ + i) % 2:
                changes[(round_ + i) % len(changes)](d)
    for _ in range(100):  # a new dictionary, perhaps where a read one was freed, is read anew
        d = {"a": object()}
        assert tp.entry_a(d) is d["a"]


def test_a_dictionary_state_does_not_hold_for_another_dictionary_made_at_the_same_address():
    d = {"a": 1}
    tp.dict_note(d)
    address = id(d)
    del d
    for _ in range(1000):  # the freed dictionary's memory is soon given to a new one
        other = {"a": 1}
        if id(other) == address:
            assert tp.dict_unchanged(other) is False
            return
    pytest.skip("no dictionary was made at the freed one's address")


class Meta(type):
    pass


def test_a_remembered_class_attribute_follows_every_change_of_the_class_its_bases_and_metaclass(monkeypatch):
    class Base(metaclass=Meta):
        published = "base"

    class Sub(Base):
        published = "sub"

    def both(cls):
        # the chain's entry as it stands, whatever the metaclass does with it
        owners = [k for k in cls.__mro__ if "published" in k.__dict__]
        assert tp.class_attribute_entry(cls) == ((True, owners[0].__dict__["published"]) if owners else (False, None))
        return tp.class_attribute(cls, False), tp.class_attribute(cls, True)

    prop = property(lambda self: "p")
    steps = []
    record = lambda: steps.append((both(Sub), both(Base)))  # noqa: E731
    for _ in range(2):  # a second read answers from memory: the same answers
        record()
    Sub.published = "sub2"  # the class's own entry replaced
    record()
    del Sub.published  # the chain now ends at the base; the own dictionary has none
    record()
    Base.published = "base2"  # a change of the base reaches the subclass
    record()
    monkeypatch.setattr(Base, "published", "patched")
    record()
    monkeypatch.undo()
    record()
    Base.published = prop  # a descriptor: the chain's read is made by name
    record()
    Base.published = "plain"
    Meta.published = "meta"  # the metaclass names it: by name
    record()
    del Meta.published
    Meta.__getattribute__ = lambda cls, name: type.__getattribute__(cls, name)  # sees every look-up
    record()
    del Meta.__getattribute__
    record()
    assert steps == [
        (((True, "sub"), (True, "sub")), ((True, "base"), (True, "base"))),
        (((True, "sub"), (True, "sub")), ((True, "base"), (True, "base"))),
        (((True, "sub2"), (True, "sub2")), ((True, "base"), (True, "base"))),
        (((True, "base"), (False, None)), ((True, "base"), (True, "base"))),
        (((True, "base2"), (False, None)), ((True, "base2"), (True, "base2"))),
        (((True, "patched"), (False, None)), ((True, "patched"), (True, "patched"))),
        (((True, "base2"), (False, None)), ((True, "base2"), (True, "base2"))),
        (((False, None), (False, None)), ((False, None), (True, prop))),
        (((False, None), (False, None)), ((False, None), (True, "plain"))),
        (((False, None), (False, None)), ((False, None), (True, "plain"))),
        (((True, "plain"), (False, None)), ((True, "plain"), (True, "plain"))),
    ]


def test_a_remembered_class_attribute_answers_for_the_class_asked_and_nothing_else():
    classes = [type(f"K{i}", (), {"published": i}) for i in range(5)]
    for _ in range(3):
        assert [tp.class_attribute(c, False) for c in classes] == [(True, i) for i in range(5)]
    assert tp.class_attribute(classes[0](), False) == (False, None)  # an instance, not a class
    assert tp.class_attribute(type("Bare", (), {}), True) == (False, None)
    assert tp.class_attribute(type("Bare", (), {}), False) == (False, None)


def test_what_is_attached_to_a_class_is_its_own_and_outlives_changes_and_many_other_classes():
    asked = type("AskedFirst", (tp.Gauge,), {})
    assert tp.native_value(asked(), ["ping"]) == 7 and tp.attached("rvtest.Gauge", asked) is None
    tp.attach("rvtest.Gauge", asked, 1)  # its answer is kept already: it gets the value in place
    later = type("AttachedFirst", (PingSub,), {})
    tp.attach("rvtest.Gauge", later, 2)  # a class that replaces a member gets it all the same
    below = type("Below", (asked,), {})
    assert [tp.attached("rvtest.Gauge", c) for c in (asked, later, below, tp.Gauge)] == [1, 2, None, None]
    asked.note = 1  # a change of the class: its answer is worked out again, with the value
    others = [type(f"O{i}", (tp.Gauge,), {}) for i in range(100)]  # beyond the recent answers
    assert [tp.attached("rvtest.Gauge", c) for c in others] == [None] * 100
    assert [tp.attached("rvtest.Gauge", c) for c in (asked, later)] == [1, 2]
    assert tp.native_value(asked(), ["ping"]) == 7 and tp.native_value(later(), ["ping"]) is None
