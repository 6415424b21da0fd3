"""The make and the free of instances of classes with C++ state: the class's own instances and
those of Python subclasses leave the same registrations behind, free them all, clear weak
references and instance dictionaries, start from the neutral state again when their parts are
reused, and run the finaliser exactly when it has something to do."""
import gc
import weakref

import pytest

from redovurava._qrte._duv.fwssys.fwcore.base import timekit as tk
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as b2
from redovurava._qrte._duv.fwssys.fwmsg.msg import corepayload as cp
import quarvex._qvxapi as qa
from rvtest import toolkit_probe as probe

ROOT_NEVER_RAN = -6470

# class, how a set-up instance is made, its state as seen from Python, framework object
CASES = [
    (b2._AbsSlotsObject, lambda c: c(), lambda o: o._bCleanedUp, True),
    (b2._AbsObject, lambda c: c(), lambda o: getattr(o, "_bCleanedUp", None), True),
    (cp._CorePayload, lambda c: c({"k": 1}), lambda o: (o._bCleanedUp, o.numParameters), True),
    (tk._TimeDelta, lambda c: c(seconds_=3), lambda o: (o._bCleanedUp, str(o)), True),
    (qa.CompoundTUID, lambda c: c(3, 4), repr, False),
]
MANY = 40  # more than the freed parts kept for reuse


@pytest.mark.parametrize("cls, setup, state, framework", CASES, ids=[c[0].__name__ for c in CASES])
def test_instances_of_the_class_and_of_subclasses_leave_nothing_behind(cls, setup, state, framework, reports):
    class Sub(cls):
        pass

    neutral = state(cls.__new__(cls))
    gc.collect()
    reports.codes()
    own = [setup(cls) for _ in range(MANY)]
    subs = [setup(Sub) for _ in range(MANY)]
    per_instance = probe.registered_addresses(own[0])
    assert per_instance >= 1 and probe.registered_addresses(subs[0]) == per_instance
    # Counted by the instances' own addresses: objects that other threads of the process make and
    # free meanwhile do not count.
    ids = [id(o) for o in own + subs]
    assert probe.registered_for_ids(ids) == 2 * MANY * per_instance
    assert state(own[0]) != neutral
    refs = [weakref.ref(o) for o in own + subs]
    del own, subs
    gc.collect()
    assert all(r() is None for r in refs)
    assert probe.registered_for_ids(ids) == 0
    assert reports.codes() == []
    # Freed parts that are reused start from the neutral state; the finaliser reports each
    # instance whose root never ran.
    fresh = [cls.__new__(cls) for _ in range(MANY)]
    assert all(state(f) == neutral for f in fresh)
    ids = [id(f) for f in fresh]
    del fresh
    gc.collect()
    assert reports.codes() == ([ROOT_NEVER_RAN] * MANY if framework else [])
    assert probe.registered_for_ids(ids) == 0
    # An instance whose __init__ fails is freed with the failure still pending.
    with pytest.raises(TypeError):
        cls(no_such_parameter_=1)
    reports.codes()


def test_free_clears_weak_references_and_the_instance_dictionary():
    class Value:
        pass

    obj = b2._AbsObject()
    obj.extra = Value()
    value, called = weakref.ref(obj.extra), []
    ref = weakref.ref(obj, called.append)
    del obj
    assert called == [ref] and value() is None


def test_finaliser_follows_changes_of_the_class(reports):
    cls = cp._CorePayload
    ran = []
    for _ in range(3):
        cls()  # the class's answers are kept from here on
    assert reports.codes() == []
    cls.__del__ = lambda self: ran.append(self.numParameters)
    try:
        cls({"a": 1, "b": 2})
        assert ran == [2]
    finally:
        del cls.__del__
    cls({"a": 1})
    cls.__new__(cls)
    assert ran == [2] and reports.codes() == [ROOT_NEVER_RAN]
