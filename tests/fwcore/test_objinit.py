"""Framework objects before their __init__ ran: the state exists from allocation on and answers
as "not set up"; the root's flag stays absent until the root's __init__ runs."""
import gc

import pytest

from redovurava._qrte._duv.fwssys.fwcore.base import corecallable as cc
from redovurava._qrte._duv.fwssys.fwcore.base import gdeadline as gd
from redovurava._qrte._duv.fwssys.fwcore.base import timekit as tk
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes as bt
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as b2
from redovurava._qrte._duv.fwtdb import coretdbengine as tdb

from helpers import code


class _Kpi(bt._FwEnum):
    eStart = 1


# (class, arguments of its __init__) for every framework-object class with C++ state.
CLASSES = [
    (b2._AbsSlotsObject, ()),
    (b2._AbsObject, ()),
    (b2._ProtAbsSlotsObject, (7,)),
    (b2._ProtAbsObject, (7,)),
    (b2._AbsFwProfile, (b2._AbsFwProfile._EProfileType.eTask,)),
    (b2._SerDes, ()),
    (tk._TimeParts, ()),
    (tk._TimeDelta, ()),
    (tk._StopWatch, ()),
    (tk._KpiLogBook, (_Kpi.eStart,)),
    (gd._Timeout, (5,)),
    (cc._CoreCallable, (len,)),
]
IDS = [c.__name__ for c, _ in CLASSES]


def _answer(f):
    """What `f()` returns, or the type of the exception that it raises."""
    try:
        return f()
    except Exception as e:  # noqa: BLE001 - the neutral answer may be the host's error
        return type(e)


# A member read before the base's __init__, its neutral answer, and the same read after it.
BEFORE_BASE = [
    (gd._Timeout, (5,), lambda s: s.IsExpired(), True, lambda s: s.toNSec == 5_000_000),
    (gd._Timeout, (5,), lambda s: s.toNSec, TypeError, lambda s: s.IsNotExpired()),
    (gd._Timeout, (5,), lambda s: s.isFiniteTimeout, False, lambda s: s.isFiniteTimeout),
    (gd._Timeout, (5,), str, "_Timeout: (resolution, timeSpan)=(None, None)", lambda s: "5 ms" in str(s)),
    (tk._TimeDelta, (), lambda s: s.totalUS, None, lambda s: s.totalUS == 0),
    (tk._TimeDelta, (), str, "", lambda s: s.isValid),
    (tk._StopWatch, (), lambda s: s.Stop(), None, lambda s: s.Stop() is not None),
    (tk._StopWatch, (), str, "", lambda s: s.isValid),
    (cc._CoreCallable, (len,), hash, TypeError, lambda s: isinstance(hash(s), int)),
    (cc._CoreCallable, (len,), lambda s: s.isValid, False, lambda s: s("ab") == 2),
    (b2._ProtAbsSlotsObject, (7,), lambda s: s._myPPass, None, lambda s: s._myPPass == 7 and s._isCUB is True),
    (b2._ProtAbsObject, (7,), lambda s: s._isCUB, None, lambda s: s._myPPass == 7),
    (tk._KpiLogBook, (_Kpi.eStart,), lambda s: s.AddKPI(_Kpi.eStart), None, lambda s: s.IsAddedKPI(_Kpi.eStart)),
    (b2._AbsFwProfile, (b2._AbsFwProfile._EProfileType.eTask,), lambda s: s.profileAttributes, None,
     lambda s: s.isTaskProfile),
]


@pytest.mark.parametrize("cls, args, probe, neutral, works", BEFORE_BASE,
                         ids=[f"{c.__name__}-{i}" for i, (c, *_) in enumerate(BEFORE_BASE)])
def test_member_read_before_the_base_init(cls, args, probe, neutral, works):
    class Sub(cls):
        def __init__(self):
            self.flag_before = getattr(self, "_bCleanedUp", None)
            self.seen = _answer(lambda: probe(self))
            super().__init__(*args)

    s = Sub()
    assert s.seen == neutral and s.flag_before is None
    assert s._bCleanedUp is False and works(s)  # __init__ filled the state it found


@pytest.mark.parametrize("cls, args", CLASSES, ids=IDS)
def test_object_kept_after_a_subclass_init_failed_before_the_base(cls, args, reports):
    kept = []

    class Sub(cls):
        def __init__(self):
            kept.append(self)
            raise KeyError("before the base")

        def _ToString(self, *a):
            return "sub text"

        def _CleanUp(self):
            raise AssertionError("must not run")

    with pytest.raises(KeyError):
        Sub()
    s = kept.pop()
    assert str(s) == "sub text" and s.ToString() == "sub text"
    s.CleanUp()
    assert reports.codes() == [code("VFE_00472")]
    assert getattr(s, "_bCleanedUp", None) is None
    del s
    gc.collect()
    assert reports.codes() == [code("VFE_00470")]
    ok = Sub.__mro__[1](*args)  # the class itself still constructs normally
    assert ok._bCleanedUp is False
    ok.CleanUp()
    del ok
    gc.collect()
    assert not {code("VFE_00470"), code("VFE_00472")} & set(reports.codes())


# Direct instances made with __new__: the neutral answers of a few members.
NEW_ONLY = [
    (gd._Timeout, lambda o: (o.isFiniteTimeout, o.Clone(), o.IsExpired()), (False, None, True)),
    (tk._TimeDelta, lambda o: (o.isValid, o.totalSEC, o.pyTimeDelta), (False, None, None)),
    (tk._StopWatch, lambda o: (o.isValid, o.Restart(), o.timeDelta), (False, False, None)),
    (tk._KpiLogBook, lambda o: (o.isValid, str(o), o.startKPI), (False, "", None)),
    (tk._TimeParts, lambda o: (o.isValid, o.tpHH, o.hasParts), (False, None, False)),
    (cc._CoreCallable, lambda o: (o.isValid, o.Clone(), o == cc._CoreCallable.__new__(cc._CoreCallable)),
     (False, None, True)),
    (b2._ProtAbsSlotsObject, lambda o: (o._myPPass, o._isCUB), (None, None)),
    # As after CleanUp: the host's error of the missing lock.
    (b2._AtomicInteger, lambda o: [_answer(lambda: o.value), _answer(o.Increment), _answer(lambda: o == 1)],
     [AttributeError] * 3),
    (tdb._FwTextDB, lambda o: (o._dbSize, o._fwTextList, o._FwTextDB__isInvalid), (0, None, True)),
    (tk._TimeAlert, lambda o: o._CheckAlert(), False),
]


@pytest.mark.parametrize("cls, probe, neutral", NEW_ONLY, ids=[c.__name__ for c, *_ in NEW_ONLY])
def test_instance_made_with_new_answers_as_not_set_up(cls, probe, neutral, reports):
    o = cls.__new__(cls)
    assert probe(o) == neutral
    del o
    gc.collect()
