"""The toolkit's report of an error that cannot be raised (rv::run_reporting_unraisable and
rv::report_unraisable): every kind of exception thrown in a noexcept scope reaches
sys.unraisablehook with the site's words, and nothing leaves the scope (the process goes on)."""
import sys

import pytest

from rvtest import toolkit_probe as tp


@pytest.mark.parametrize(
    "kind, exc_type, text",
    [
        ("host", ValueError, "a host failure"),
        ("pybind", ValueError, "a pybind11 failure"),
        ("std", RuntimeError, "a C++ failure"),
        ("other", RuntimeError, "a C++ exception of no standard type"),
    ],
)
@pytest.mark.parametrize("current, words", [(False, "the probe's step"), (True, "the probe's handler")])
def test_each_kind_of_exception_is_reported_with_the_sites_words(monkeypatch, kind, exc_type, text, current, words):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    assert tp.unraisable_in_noexcept(kind, current) is False
    assert [(type(u.exc_value), str(u.exc_value), u.object) for u in seen] == [(exc_type, text, words)]
    assert tp.unraisable_in_noexcept("none", current) is True and len(seen) == 1  # a step that ends: no report
