"""Atomic integer: values and aliases, comparisons, the lock, and its behaviour across threads."""
import operator
import threading
import time

import pytest
from helpers import code

from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as b2
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

A = b2._AtomicInteger


def fmt(text_id, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[text_id]).format(*args)


@pytest.fixture
def alias():
    """(a, b): a plain atomic integer of 5 and an alias b of it."""
    a = A(5)
    return a, A(a)


def test_not_a_framework_object_and_unhashable():
    assert not isinstance(A(), (b2._AbsSlotsObject, b2._AbsObject))
    with pytest.raises(TypeError):
        {A(1)}
    with pytest.raises(AttributeError):
        A(1).other = 2


@pytest.mark.parametrize("args, value", [((), 0), ((None,), 0), ((7,), 7), ((True,), True), ((2**64,), 2**64)])
def test_construction(args, value, reports):
    x = A(*args)
    assert x.value is value or x.value == value
    assert x.name == str(value) and reports.codes() == []


def test_construction_arguments():
    assert A(value_=7).value == 7 and Slow(value_=7).value == 7
    for args, kwargs in [((1, 2), {}), ((), {"value": 1}), ((1,), {"value_": 1})]:
        with pytest.raises(TypeError):
            A(*args, **kwargs)


def test_construction_with_no_value_carrier(reports):
    x = A(2.5)
    assert reports.codes() == [code("FE_00420")]
    assert x.value is None and x.name == "None" and x._lock is not None


class Stepped(int):
    """An integer whose own addition and subtraction answer in place of the host's."""

    def __add__(self, other):
        return "added"

    def __sub__(self, other):
        return "subtracted"


@pytest.mark.parametrize(
    "start, step, result",
    [
        (0, "Increment", 1),
        (0, "Decrement", -1),
        (-1, "Increment", 0),
        (True, "Increment", 2),
        (2**63 - 1, "Increment", 2**63),
        (-(2**63), "Increment", -(2**63) + 1),
        (-(2**63), "Decrement", -(2**63) - 1),
        (2**64, "Increment", 2**64 + 1),
        (-(2**64), "Decrement", -(2**64) - 1),
        (Stepped(5), "Increment", "added"),
        (Stepped(5), "Decrement", "subtracted"),
    ],
)
def test_steps(start, step, result):
    x = A(start)
    got = getattr(x, step)()
    assert got == result and type(got) is type(result) and x.value == result


def test_alias_reads_through(alias, reports):
    a, b = alias
    assert b.value == 5 and b.name == a.name == "5"
    a.Increment()
    assert b.value == 6
    assert b.Increment() is None and b.Decrement() is None and a.value == 6
    assert reports.codes() == [code("FE_00421"), code("FE_00422")]


def test_alias_takes_a_new_target(alias, reports):
    a, b = alias
    c = A(9)
    assert b.SetValue(c) == 9
    c.Increment()
    assert b.value == 10 and a.value == 5 and reports.codes() == []


def test_alias_keeps_its_target_when_the_new_value_carries_none(alias, reports):
    a, b = alias
    assert b.SetValue(7) is None and b.SetValue(None) is None
    assert reports.codes() == [code("FE_00105"), code("FE_00104")]
    assert b.value == 5


def test_alias_of_a_carrier_with_a_non_integer_value(reports):
    class Carrier:
        value = "text"

    x = A(Carrier())
    assert reports.codes() == [code("FE_00103")] and x.value == "text"


def test_set_value_on_a_plain_integer():
    x = A(1)
    assert x.SetValue(42) == 42 and x.value == 42


def test_text_forms(alias):
    a, b = alias
    assert str(a) == a.ToString() == fmt("eMisc_Shared_FmtStr_006", 5)
    assert str(b) == b.ToString() == fmt("eMisc_Shared_FmtStr_011", "5", 5)

    class Named:
        value, name = 3, "counter"

    n = A(Named())
    assert n.name == "counter" and str(n) == fmt("eMisc_Shared_FmtStr_011", "counter", 3)


OPS = {"eq": operator.eq, "ne": operator.ne, "lt": operator.lt, "le": operator.le, "gt": operator.gt,
       "ge": operator.ge}


@pytest.mark.parametrize(
    "other, expected",
    [
        (5, dict(eq=True, ne=False, lt=False, le=True, gt=False, ge=True)),
        (6, dict(eq=False, ne=True, lt=True, le=True, gt=False, ge=False)),
        (4, dict(eq=False, ne=True, lt=False, le=False, gt=True, ge=True)),
        (A(5), dict(eq=True, ne=False, lt=False, le=True, gt=False, ge=True)),
        (A(A(6)), dict(eq=False, ne=True, lt=True, le=True, gt=False, ge=False)),
    ],
)
def test_comparisons(other, expected):
    a = A(5)
    assert {name: op(a, other) for name, op in OPS.items()} == expected


@pytest.mark.parametrize("other, report", [(None, "FE_00423"), ("x", "FE_00103")])
def test_comparisons_with_no_operand_value(other, report, reports):
    a = A(5)
    results = {name: op(a, other) for name, op in OPS.items()}
    assert results == dict(eq=False, ne=True, lt=True, le=True, gt=False, ge=False)
    assert reports.codes() == [code(report)] * 6


def test_reflected_comparison_and_self():
    a = A(5)
    assert 6 > a and 4 < a and not 5 != a
    assert a == a and a <= a and a._AtomicInteger__Compare(a) == 0


def test_after_clean_up(reports):
    x = A(3)
    x.CleanUp()
    x.CleanUp()
    assert x._lock is None
    for use in (lambda: x.value, lambda: x.name, x.Increment, lambda: x.SetValue(1), lambda: str(x),
                lambda: x == None):  # noqa: E711
        with pytest.raises(AttributeError):
            use()
    assert reports.codes() == []


def test_host_errors_release_the_lock(reports):
    x = A(2.5)
    reports.take()
    with pytest.raises(TypeError):
        x.Increment()
    assert x._lock.acquire(blocking=False)  # free in another thread's view too
    x._lock.release()
    t = threading.Thread(target=x.SetValue, args=(1,))
    t.start()
    t.join(timeout=10)
    assert not t.is_alive() and x.value == 1


def in_thread(fn):
    """fn's result, computed on another thread."""
    out = []
    t = threading.Thread(target=lambda: out.append(fn()), daemon=True)
    t.start()
    t.join(timeout=10)
    assert not t.is_alive()
    return out[0]


def test_lock_from_python_is_the_objects_reentrant_lock():
    x = A(0)
    lock = x._lock
    with lock:
        assert lock.acquire(timeout=1) and lock.acquire(blocking=False)  # re-entrant
        lock.release()
        lock.release()
        assert x.Increment() == 1  # the owner's own operations go on
        assert in_thread(lambda: lock.acquire(blocking=False)) is False
        assert in_thread(lambda: lock.acquire(timeout=0.01)) is False
        # Another thread's step waits for the lock without holding the GIL (else this hangs).
        started = threading.Event()
        t = threading.Thread(target=lambda: (started.set(), x.Increment()), daemon=True)
        t.start()
        assert started.wait(10)
        t.join(timeout=0.05)
        assert t.is_alive() and x.value == 1  # not stepped while the lock is held
    t.join(timeout=10)
    assert not t.is_alive() and x.value == 2
    with pytest.raises(RuntimeError):
        lock.release()
    assert in_thread(lambda: (lock.acquire(blocking=False), lock.release())[0]) is True


def run_threads(targets, timeout=20):
    """Runs the targets on daemon threads that start together; returns the threads that did not finish in time."""
    start = threading.Barrier(len(targets))

    def started(target):
        start.wait(timeout)
        target()

    threads = [threading.Thread(target=started, args=(t,), daemon=True) for t in targets]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(timeout=max(0.0, deadline - time.monotonic()))
    return [t for t in threads if t.is_alive()]


def test_concurrent_increments_return_distinct_numbers():
    x, n, per = A(), 8, 2000
    got = [[] for _ in range(n)]
    assert run_threads([lambda out=out: out.extend(x.Increment() for _ in range(per)) for out in got]) == []
    numbers = sorted(v for out in got for v in out)
    assert numbers == list(range(1, n * per + 1)) and x.value == n * per


class Slow(A):
    """An atomic integer whose value takes a while to read (before its lock is taken): the
    other thread, started at the same moment, takes its locks within that window."""

    @property
    def value(self):
        time.sleep(0.005)
        return A.value.fget(self)


def crossed_comparisons():
    x, y = Slow(1), Slow(2)
    return [lambda: [x < y for _ in range(5)], lambda: [y > x for _ in range(5)]]


def alias_read_against_comparison():
    target = Slow(1)
    al = A(target)
    return [lambda: [al.value for _ in range(5)], lambda: [target == al for _ in range(5)]]


@pytest.mark.parametrize("make", [crossed_comparisons, alias_read_against_comparison])
def test_opposite_lock_orders_do_not_deadlock(make):
    assert run_threads(make()) == []


class Target:
    """A value carrier whose `value` and `name` run `hook` (set per case)."""

    hook = staticmethod(lambda: None)

    @property
    def value(self):
        Target.hook()
        return 3

    @property
    def name(self):
        Target.hook()
        return "t"


class HookedStep(int):
    """An integer whose steps run `Target.hook` first."""

    def __add__(self, other):
        Target.hook()
        return HookedStep(int(self) + other)

    def __sub__(self, other):
        Target.hook()
        return HookedStep(int(self) - other)


@pytest.mark.parametrize(
    "make, run",
    [
        (lambda: A(Target()), lambda x: x.value),
        (lambda: A(Target()), lambda x: x.name),
        (lambda: A(Target()), str),
        (lambda: A(Target()), lambda x: x == 3),
        (lambda: A(HookedStep(1)), lambda x: x.Increment()),
        (lambda: A(HookedStep(1)), lambda x: x.Decrement()),
    ],
    ids=["alias value", "alias name", "text form", "comparison", "subclass step up", "subclass step down"],
)
def test_python_code_the_object_runs_runs_with_its_lock_free(make, run, monkeypatch):
    # The code an operation runs may make calls that take the object's lock on another thread; it
    # runs once the lock is given back, so such a take succeeds meanwhile.
    x = make()
    took = []

    def take_on_another_thread():
        if took:
            return

        def take():
            got = x._lock.acquire(timeout=5.0)
            if got:
                x._lock.release()
            took.append(got)

        t = threading.Thread(target=take, daemon=True)
        t.start()
        t.join(timeout=10.0)
        assert not t.is_alive()

    monkeypatch.setattr(Target, "hook", staticmethod(take_on_another_thread))
    run(x)
    assert took == [True]


def test_a_step_of_a_subclass_value_changed_meanwhile_is_made_again(monkeypatch):
    x = A(HookedStep(1))
    calls = []

    def change_once():
        calls.append(1)
        if len(calls) == 1:
            x.SetValue(HookedStep(10))  # on this thread, while the step computes: the lock is free

    monkeypatch.setattr(Target, "hook", staticmethod(change_once))
    assert x.Increment() == 11 and x.value == 11 and len(calls) == 2


@pytest.mark.parametrize("under_engine_lock", [False, True], ids=["no engine lock", "under an engine lock"])
def test_the_applications_hold_of_the_lock_is_not_an_engine_hold(under_engine_lock):
    # The count of engine locks held (which makes public calls refuse) counts neither the
    # application's take of the object's lock nor its give: the thread's other holds stay counted.
    from rvtest import sync_probe as sp

    x = A(1)
    seen = []

    def take_and_give():
        assert x._lock.acquire()
        seen.append(sp.holds_engine_lock())
        assert x.Increment() == 2  # the object's own step under the application's hold
        x._lock.release()
        seen.append(sp.holds_engine_lock())

    if under_engine_lock:
        with sp.lock_order_unchecked():  # Python code under an engine lock, staged by the test
            sp.call_holding("task_data", take_and_give, False)
    else:
        take_and_give()
    assert seen == [under_engine_lock] * 2 and not sp.holds_engine_lock()
