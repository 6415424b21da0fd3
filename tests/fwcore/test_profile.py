"""Profile base: kind and status, the handler registry, the default validation walk, freeze."""
import itertools
import threading

import pytest
from helpers import code

from redovurava._qrte._duv.fwssys.fwcore.types import basetypes, basetypes2 as b2

P = b2._AbsFwProfile
K, S, H = P._EProfileType, P._EValidationStatus, P._ProfileAttributeHandler
_names = itertools.count()


def profile_class(handlers=None):
    """A profile class with a fresh name, its handler list registered when given."""
    cls = type(f"Prf{next(_names)}", (P,), {})
    if handlers is not None:
        assert P._SetProfileHandlersList(cls.__name__, handlers) is True
    return cls


def accepting(calls, key):
    """A handler that records its call, stores the value and marks the profile valid."""

    def handler(profile, value, *optional):
        calls.append((key, value, optional))
        profile.profileAttributes[key] = value
        profile.profileStatus = S.eValid

    return handler


def test_nested_types_and_keys():
    assert [(m.name, m.value) for m in K] == [("eTimer", 0), ("eTask", 1), ("eThread", 2)]
    assert [(m.name, m.value) for m in S] == [("eNone", 0), ("eInvalid", 1), ("eValid", 2), ("eFrozen", 3)]
    for enum_cls in (K, S):
        assert issubclass(enum_cls, basetypes._FwIntEnum)
        assert enum_cls.__qualname__ == f"_AbsFwProfile.{enum_cls.__name__}"
    assert H.__qualname__ == "_AbsFwProfile._ProfileAttributeHandler"
    assert not issubclass(H, (b2._AbsSlotsObject, b2._AbsObject))
    keys = [getattr(P, n) for n in dir(P) if n.startswith("_ATTR_KEY_")]
    assert len(keys) == 7 and len(set(keys)) == 7 and all(isinstance(k, str) and k for k in keys)
    rec = H("a", print)
    assert (rec.attrName, rec.handler, rec.optAttrsNames) == ("a", print, None)


@pytest.mark.parametrize("ptype", [1, None, "eTask", S.eValid])
def test_refused_kind_skips_validation(ptype, reports):
    calls = []
    cls = profile_class([H("a", accepting(calls, "a"))])
    p = cls(ptype, {"a": 1})
    assert reports.codes() == [code("FE_00416")]
    assert calls == [] and p.profileStatus is S.eNone and p.profileAttributes == {}
    assert not (p.isTimerProfile or p.isTaskProfile or p.isThreadProfile or p.isValid)


@pytest.mark.parametrize("kind", list(K))
def test_kind_queries(kind):
    p = profile_class([])(kind)
    assert [p.isTimerProfile, p.isTaskProfile, p.isThreadProfile] == [k is kind for k in K]


@pytest.mark.parametrize("attrs", [None, {}, {"a": 1}])
def test_unregistered_class_is_invalid(attrs, reports):
    p = profile_class()(K.eTask, attrs)
    assert p.profileStatus is S.eInvalid and reports.codes() == [code("FE_00419")]


@pytest.mark.parametrize("attrs", [None, {}])
def test_registered_class_without_attributes_stays_unvalidated(attrs, reports):
    p = profile_class([H("a", print)])(K.eThread, attrs)
    assert p.profileStatus is S.eNone and not p.isValid and reports.codes() == []
    assert p.Freeze() is False and p.profileStatus is S.eNone and reports.codes() == [code("FE_00417")]


def test_walk_hands_each_attribute_to_its_handlers(reports):
    calls = []
    handlers = [
        H("a", accepting(calls, "a"), ["b", "c"]),
        H("d", accepting(calls, "d")),
        H("e", accepting(calls, "e"), []),
        H("a", accepting(calls, "a2")),
    ]
    attrs = {"a": 1, "c": 3, "e": 5, "z": 26}
    p = profile_class(handlers)(K.eTask, attrs)
    assert calls == [("a", 1, (None, 3)), ("e", 5, ()), ("a2", 1, ())]
    assert p.isValid and attrs == {"a": 1, "c": 3, "e": 5, "z": 26} and reports.codes() == []
    assert p.profileAttributes == {"a": 1, "e": 5, "a2": 1}


def test_later_changes_to_a_registered_list_take_effect():
    calls, handlers = [], []
    cls = profile_class(handlers)
    handlers.append(H("a", accepting(calls, "a")))
    assert cls(K.eTask, {"a": 1}).isValid and calls == [("a", 1, ())]


def test_handler_failure_leaves_earlier_effects():
    calls = []

    def failing(profile, value):
        raise KeyError(value)

    cls = profile_class([H("a", accepting(calls, "a")), H("b", failing)])
    with pytest.raises(KeyError):
        cls(K.eTask, {"a": 1, "b": 2})
    assert calls == [("a", 1, ())]


@pytest.mark.parametrize("freeze", [False, True])
def test_validating_again_invalidates(freeze, reports):
    p = profile_class([H("a", accepting([], "a"))])(K.eTask, {"a": 1})
    if freeze:
        assert p.Freeze() is True
    p._Validate({"a": 1})
    assert p.profileStatus is S.eInvalid and not p.isValid and not p.isFrozen
    assert reports.codes() == [code("FE_00827")]


def test_freeze(reports):
    p = profile_class([H("a", accepting([], "a"))])(K.eTask, {"a": 1})
    assert p.Freeze(1, x=2) is True and p.isFrozen and p.isValid
    assert p.Freeze() is True and p.profileStatus is S.eFrozen and reports.codes() == []


def test_overrides_reached_through_the_object(reports):
    class Always(profile_class()):
        seen = None

        def _Validate(self, dictAttrs_):
            self.seen = dictAttrs_

        @property
        def isValid(self):
            return True

        @property
        def _isDrivingXTaskTaskProfile(self):
            return "xtask"

    p = Always(K.eTask, {"a": 1})
    assert p.seen == {"a": 1} and p.isDrivingXTaskTaskProfile == "xtask"
    p.profileAttributes["k"] = 7
    assert p._GetProfileAttr("k") == 7 and p.Freeze() is True and p.isFrozen and reports.codes() == []


def test_registry(reports):
    first, other = [H("a", print)], [H("a", repr)]
    cls = profile_class(first)
    assert P._SetProfileHandlersList(cls.__name__, other) is False and reports.codes() == [code("FE_00826")]
    assert cls(K.eTask)._GetProfileHandlersList() is first
    assert P._AbsFwProfile__GetProfileHandlersList(cls.__name__) is first
    assert P._AbsFwProfile__dictProfileHandlersList[cls.__name__] is first
    # a class of the same name elsewhere shares the entry; a subclass has none of its own
    twin = type(cls.__name__, (P,), {})
    assert twin(K.eTask)._GetProfileHandlersList() is first
    assert type("Sub", (cls,), {})(K.eTask)._GetProfileHandlersList() is None
    reports.take()
    assert P._SetProfileHandlersList("TupleOnly", (H("a", print),)) is False
    assert reports.codes() == [code("FE_00103")] and P._AbsFwProfile__GetProfileHandlersList("TupleOnly") is None


def test_registering_an_equal_list_again_succeeds(reports):
    handlers = [H("a", print, ["b"]), "not a record"]
    cls = profile_class(handlers)
    again = [H("a", print, ["b"]), "not a record"]
    assert P._SetProfileHandlersList(cls.__name__, again) is True and reports.codes() == []
    assert cls(K.eTask)._GetProfileHandlersList() is handlers


def test_first_profiles_built_on_many_threads_all_find_handlers(reports):
    """Each thread registers its own (equal) handler list when it finds none, as concrete profiles do."""
    name, n = f"Shared{next(_names)}", 8
    cls = type(name, (P,), {})
    looked, registering, results = threading.Barrier(n), threading.Barrier(n), []

    def setter(profile, value):
        profile.profileStatus = S.eValid

    def build():
        looked.wait(timeout=10)
        missing = P._AbsFwProfile__GetProfileHandlersList(name) is None
        registering.wait(timeout=10)  # every thread saw no list before any registers
        registered = P._SetProfileHandlersList(name, [H("a", setter)]) if missing else True
        results.append(registered and cls(K.eTask, {"a": 1}).isValid)

    threads = [threading.Thread(target=build, daemon=True) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert results == [True] * n and reports.codes() == []


@pytest.mark.parametrize(
    "attrs, group, ok",
    [
        ({"a": 1, "b": 2}, ["a", "b"], False),
        ({"a": 1}, ["a", "b"], True),
        ({"a": 1}, ["a", "a"], False),
        ({}, ["a", "b"], True),
        ({"a": 1, "b": 2}, [], True),
    ],
)
def test_mutually_exclusive_attributes(attrs, group, ok, reports):
    assert P._CheckMutuallyExclusiveAttrs(attrs, group) is ok
    assert reports.codes() == ([] if ok else [code("FE_00418")])


def test_attribute_read_depends_on_status():
    p = profile_class([H("a", print)])(K.eTask)
    p.profileAttributes["a"] = 1
    assert p._GetProfileAttr("a") is None and p._GetProfileAttr("a", bIgnoreStatus_=True) == 1
    p.profileStatus = S.eValid
    assert p._GetProfileAttr("a") == 1 and p._GetProfileAttr("missing") is None


def test_clean_up(reports):
    p = profile_class([H("a", accepting([], "a"))])(K.eTask, {"a": 1})
    held = p.profileAttributes
    p.Freeze()
    p.CleanUp()
    assert held == {} and p.profileAttributes is None and p.profileStatus is None
    assert not (p.isValid or p.isFrozen or p.isTimerProfile or p.isTaskProfile or p.isThreadProfile)
    p._CleanUp()
    assert p._GetProfileAttr("a", True) is None and p.profileAttributes is None and reports.codes() == []


def test_base_answers():
    p = profile_class([])(K.eTimer)
    assert (p._ToString(), str(p)) == (type(p).__name__,) * 2
    assert (p.internalQueue, p.externalQueue, p._isDrivingXTaskTaskProfile) == (None, None, False)
    assert p.isDrivingXTaskTaskProfile is False and P._IsAutoGeneratedTaskNameEnabled() is True


@pytest.mark.parametrize("root", [b2._AbsSlotsObject, b2._ProtAbsSlotsObject, P])
def test_reads_before_the_base_init_see_no_state(root, reports):
    """A subclass may look at the object before (or without) initialising the C++ base."""
    seen = []

    class Early(root):
        def __init__(self):
            seen.append(self._bCleanedUp)
            if root is P:
                seen.extend([self.isValid, self.profileAttributes, self.isTaskProfile])

    e = Early()
    assert set(seen) <= {None, False} and e._bCleanedUp is None
    del e
    assert reports.codes() == [code("VFE_00470")]
