"""tools/check_gil_entries.py: a function whose comment says it runs with the GIL held opens its
definition with the GIL's entry check, unless listed with the reason (EXEMPT, DEFERRED, or its
unit rule's header in PART_INTERNALS)."""
import importlib.util
import os

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def checker(tmp_path, monkeypatch):
    """The checker module run over a source tree of its own under tmp_path/src, with nothing listed."""
    spec = importlib.util.spec_from_file_location("check_gil_entries_under_test",
                                                  os.path.join(_ROOT, "tools", "check_gil_entries.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    monkeypatch.setattr(mod, "SRC", str(tmp_path / "src"))
    monkeypatch.setattr(mod, "EXEMPT", {})
    monkeypatch.setattr(mod, "DEFERRED", {})
    monkeypatch.setattr(mod, "PART_INTERNALS", {})

    def run(capsys, files):
        for path, text in files.items():
            f = tmp_path / "src" / path
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_text(text)
        rc = mod.main([])
        out = capsys.readouterr().out.splitlines()
        return rc, sorted(line.split(": ")[1] for line in out)

    mod.run = run
    return mod


CHECK = "    rv::assert_gil_held();\n"
U = "rv/planted.cpp"


@pytest.mark.parametrize(
    "files, failing",
    [
        # a definition asked by its own comment: the check must be its first statement
        ({U: "// Reads x. GIL held.\nint f() {\n    return 1;\n}\n"}, ["f"]),
        ({U: "// Reads x. GIL held.\nint f() {\n" + CHECK + "    return 1;\n}\n"}, []),
        ({U: "// Reads x (the GIL\n// held).\nint f() {\n    lockorder::assert_gil_held();\n}\n"}, []),
        ({U: "// Reads x. GIL held.\nint f() {\n    int y = 1;\n" + CHECK + "}\n"}, ["f"]),
        # a declaration's comment asks the definition in another unit, matched by qualified name
        ({"rv/p.hpp": "namespace rv::p {\n// GIL held.\nint g(int a, int b);\n}\n",
          "rv/p.cpp": "namespace rv::p {\nint g(int a, int b) {\n    return a;\n}\n}\n"}, ["rv::p::g"]),
        ({"rv/p.hpp": "namespace rv::p {\nstruct S {\n    // GIL held.\n    void h();\n};\n}\n",
          "rv/p.cpp": "namespace rv::p {\nvoid S::h() {\n" + CHECK + "}\n}\n"}, []),
        # two declarations under one comment share it; a declaration without any definition fails
        ({"rv/p.hpp": "// GIL held.\nvoid a();\nvoid b();\n\nvoid c();\n",
          "rv/p.cpp": "void a() {\n" + CHECK + "}\nvoid b() {}\nvoid c() {}\n"}, ["b"]),
        ({"rv/p.hpp": "// GIL held.\nvoid nowhere();\n"}, ["nowhere"]),
        # a class's "every member" rule asks each member; a plain class, data or body comment does not
        ({U: "// Every member runs with the GIL held.\nstruct T {\n    int v() const { return 1; }\n"
             "    // Its own comment.\n    void w() {\n" + CHECK + "    }\n};\n"}, ["T::v"]),
        ({U: "// A table, read with the GIL held.\nstruct T {\n    int v() const { return 1; }\n};\n"
             "int g_n = 0;  // GIL held\nint k() {\n    // GIL held here.\n    return g_n;\n}\n"}, []),
        # a unit's opening comment with the rule asks every function of the unit
        ({U: "// Helpers. Every function runs with the GIL held.\n#include <x>\n\nint m() { return 0; }\n"}, ["m"]),
        # braces in literals and comments do not end a body early
        ({U: "// GIL held.\nint q() {\n" + CHECK + '    const char* s = "}";\n    return \'{\';\n}\n'
             "// GIL held.\nint r() { return 2; }\n"}, ["r"]),
    ],
)
def test_a_function_asked_by_its_comment_opens_with_the_check(checker, capsys, files, failing):
    rc, names = checker.run(capsys, files)
    assert (rc, names) == (1 if failing else 0, failing)


@pytest.mark.parametrize("table", ["EXEMPT", "DEFERRED"])
def test_a_listed_function_passes_and_a_listing_that_is_no_longer_asked_fails(checker, capsys, monkeypatch, table):
    monkeypatch.setattr(checker, table, {(U, "rv::f"): "a reason"})
    assert checker.run(capsys, {U: "namespace rv {\n// GIL held.\nvoid f() {}\n}\n"}) == (0, [])
    rc, out = checker.run(capsys, {U: "namespace rv {\n// Reads x.\nvoid f() {}\n}\n"})
    assert rc == 1 and out == [f"{table} lists {U} rv::f, whose comment no longer says GIL held"], out


def test_a_listed_internal_headers_unit_rule_is_not_read_and_one_without_the_rule_fails(checker, capsys, monkeypatch):
    header = "rv/part/internal.hpp"
    monkeypatch.setattr(checker, "PART_INTERNALS", {header: "internal"})
    files = {header: "// A part's internals. Every function runs with the GIL held.\n#pragma once\n"
                     "void step();\n// Its own: GIL held.\nvoid entry();\n",
             "rv/part/unit.cpp": "void step() {}\nvoid entry() {}\n"}
    assert checker.run(capsys, files) == (1, ["entry"])
    rc, out = checker.run(capsys, {header: "// A part's internals.\n#pragma once\n"})
    assert rc == 1 and out == [f"PART_INTERNALS lists {header}, whose opening comment no longer says that every "
                               "function runs with the GIL held"], out
