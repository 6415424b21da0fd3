"""The host-ran count (rv/hostran.hpp): every road that may run Python code or give the GIL up
refuses an answer carried over it; plain steps keep it."""
import collections.abc
import gc

import pytest

from rvtest import toolkit_probe as tp


class Plain:
    """An application object: its class is written in Python."""

    def __init__(self):
        self.x = 1

    def go(self):
        return 2

    def __eq__(self, other):
        return True

    __hash__ = object.__hash__


def noop():
    return None


def noop_of(_):
    return None


KEPT = Plain()


# (road, first argument, second argument, whether the answer still stands after it)
CASES = [
    ("getattr_or_none", Plain(), "x", False),
    ("getattr_or_none", 5, "real", True),          # a builtin class runs no Python code
    ("by_name", Plain(), "x", False),
    ("call_by_name", Plain(), "go", False),
    ("call_method", Plain(), "go", False),
    ("call_method", 5, "bit_length", False),       # a call by name is a road whatever the class
    ("call_host", Plain, None, False),
    ("call_method_vector", Plain(), "go", False),
    ("call_host_vector", noop_of, 1, False),
    ("by_name_or_none", Plain, "missing", False),  # a class's own attribute, missing or not
    ("instance_of", 5, collections.abc.Hashable, False),  # an abstract base's own class test
    ("instance_of", 5, int, True),                 # of exactly the class: not asked
    ("call_app", noop, None, False),
    ("dict_item", {Plain(): 1}, Plain(), False),   # the key's own __hash__/__eq__ may run
    ("dict_item", {"k": 1}, "k", True),
    ("dict_item", {3: 1}, 3, True),
    ("compare", Plain(), 1, False),
    ("compare", 1, "1", True),
    ("truth", Plain(), None, False),
    ("truth", 0, None, True),
    ("release", Plain, None, False),               # the last reference to an application object
    ("release", lambda: KEPT, None, True),         # another reference is left
    ("release", lambda: 10 ** 30, None, True),
    ("nogil", None, None, False),
    ("wait", None, None, False),
    ("host_call", gc.collect, None, False),        # a collection advances by itself
]


@pytest.mark.parametrize("road, a, b, stands", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_each_road_refuses_a_carried_answer(road, a, b, stands):
    assert tp.carried_stands_after(road, a, b) is stands
