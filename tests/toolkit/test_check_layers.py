"""tools/check_layers.py: internals of the interpreter and of pybind11 only inside the toolkit's windows,
the reads that hand-made member checks are made of only inside the toolkit or where listed, and the
bounds on the length of units and function bodies."""
import importlib.util
import os

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture
def checker(tmp_path, monkeypatch):
    """The checker module run over a source tree of its own under tmp_path/src (no allowed lists;
    `allow(text)` writes the member checks' list)."""
    spec = importlib.util.spec_from_file_location("check_layers_under_test", os.path.join(_ROOT, "tools", "check_layers.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    src = tmp_path / "src"
    monkeypatch.setattr(mod, "SRC", str(src))
    monkeypatch.setattr(mod, "ALLOWED", str(tmp_path / "none.txt"))
    monkeypatch.setattr(mod, "MEMBER_CHECKS_ALLOWED", str(tmp_path / "member-checks.txt"))
    monkeypatch.setattr(mod, "BYNAME_ALLOWED", str(tmp_path / "byname.txt"))
    monkeypatch.setattr(mod, "ADVANCE_ALLOWED", str(tmp_path / "advance.txt"))

    def put(path, text):
        f = src / path
        f.parent.mkdir(parents=True, exist_ok=True)
        f.write_text(text)

    def run(capsys):
        rc = mod.main([])
        return rc, capsys.readouterr().out.splitlines()

    def allow(text):
        (tmp_path / "member-checks.txt").write_text(text)

    mod.put, mod.run, mod.allow = put, run, allow
    return mod


UNIT = "redovurava/_qrte/_rfwg/gwplanted.cpp"  # a unit of the highest layers


@pytest.mark.parametrize(
    "line, name",
    [
        ("auto* i = reinterpret_cast<py::detail::instance*>(o);", "py::detail"),
        ("using namespace pybind11 :: detail;", "pybind11 :: detail"),
        ("int v = PYBIND11_INTERNALS_VERSION;", "PYBIND11_INTERNALS_VERSION"),
        ("PYBIND11_ENSURE_INTERNALS_READY", "PYBIND11_ENSURE_INTERNALS_READY"),
        ("int r = _PyObject_LookupAttr(o, n, &v);", "_PyObject_LookupAttr"),
        ("bool m = _PyOS_IsMainThread();", "_PyOS_IsMainThread"),
        ("bool f = _Py_IsFinalizing();", "_Py_IsFinalizing"),
        ("unsigned t = tp->tp_version_tag;", "tp_version_tag"),
        ("bool ok = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);", "Py_TPFLAGS_VALID_VERSION_TAG"),
        ("auto* d = reinterpret_cast<PyDictObject*>(o);", "PyDictObject"),
        ("uint64_t v = d->ma_version_tag;", "ma_version_tag"),
        ("auto* md = reinterpret_cast<PyMemberDescrObject*>(d)->d_member;", "PyMemberDescrObject"),
        ('#include "internal/pycore_object.h"', "internal/pycore_"),
    ],
)
def test_a_planted_use_outside_the_windows_fails_with_file_line_and_name(checker, capsys, line, name):
    checker.put(UNIT, f"// A unit.\nvoid f() {{\n    {line}\n}}\n")
    rc, out = checker.run(capsys)
    assert rc == 1
    assert len(out) == 1 and out[0].startswith(f"{UNIT}:3: {name} (") and "rv/hostapi.hpp" in out[0], out


def test_the_windows_comments_and_the_engines_own_host_names_pass(checker, capsys):
    uses = "unsigned t = tp->tp_version_tag; auto* i = reinterpret_cast<py::detail::instance*>(o); _Py_IsFinalizing();\n"
    checker.put("toolkit/rv/hostapi.hpp", uses)
    checker.put("toolkit/rv/pyinternals.hpp", uses)
    checker.put(
        UNIT,
        "// Reads the tag (tp_version_tag) through hostapi::type_version, not py::detail.\n"
        "/* _PyType_Lookup, PyDictObject\n   ma_version_tag */\n"
        'm.attr("_PyRLock") = rlock; m.attr("_PyThread") = t;  // the engine\'s own names of host objects\n'
        'const char* url = "http://x"; char q = \'"\'; const char* raw = R"x(// not a comment)x";\n',
    )
    assert checker.run(capsys) == (0, [])


def test_a_string_literal_counts_as_code_and_a_comment_ends_where_it_ends(checker, capsys):
    checker.put(
        UNIT,
        'const char* s = "// _PyOS_IsMainThread"; /* a\n comment */ int x = _Py_IsFinalizing();\n'
        'auto t = tp->tp_version_tag;  // the line counts, its comment does not\n',
    )
    rc, out = checker.run(capsys)
    assert rc == 1
    assert [o.split(" (")[0] for o in out] == [f"{UNIT}:1: _PyOS_IsMainThread", f"{UNIT}:2: _Py_IsFinalizing",
                                               f"{UNIT}:3: tp_version_tag"]


@pytest.mark.parametrize(
    "line, name, kind",
    [
        ("if (hostapi::type_version(tp) == g_tag) return g_kept;", "hostapi::type_version", "class-version"),
        ("unsigned v = hostapi::assign_type_version(tp);", "hostapi::assign_type_version", "class-version"),
        ("if (hostapi::type_lookup(tp, name) != g_own) return false;", "hostapi::type_lookup", "descriptor-compare"),
        ("PyObject* e = PyDict_GetItem(tp->tp_dict, name);", "->tp_dict", "descriptor-compare"),
        ("bool same = PyDict_GetItem(PyModule_GetDict(m), n) == own;", "PyModule_GetDict", "descriptor-compare"),
        ("PyObject* d = hostapi::instance_dict(o);", "hostapi::instance_dict", "instance-dict"),
        ("PyObject* f = hostapi::unshadowed_class_function(o, n);", "hostapi::unshadowed_class_function",
         "instance-dict"),
        ('bool mine = o.attr("__dict__").contains("ping");', '"__dict__"', "instance-dict"),
    ],
)
def test_a_member_check_outside_the_toolkit_fails_unless_its_file_and_kind_are_listed(checker, capsys, line, name, kind):
    checker.put(UNIT, f"// A unit.\nvoid f() {{\n    {line}\n}}\n")
    rc, out = checker.run(capsys)
    assert rc == 1
    assert len(out) == 1 and out[0].startswith(f"{UNIT}:3: {name} (") and "rv/native.hpp" in out[0], out
    checker.allow(f"{UNIT} {kind}  # a read of data\n")
    assert checker.run(capsys) == (0, [])
    other = next(k for k in ("class-version", "descriptor-compare", "instance-dict") if k != kind)
    checker.allow(f"{UNIT} {other}  # the wrong kind\n")
    rc, out = checker.run(capsys)
    assert rc == 1 and out[0].startswith(f"{UNIT}:3: {name} (") and "makes no" in out[1], out


def test_member_checks_in_the_toolkit_or_a_comment_pass_and_a_listed_one_that_is_gone_fails(checker, capsys):
    checker.put("toolkit/native.cpp", "if (s.tag == hostapi::type_version(tp)) return hostapi::instance_dict(o);\n")
    checker.put(UNIT, "// Not hostapi::type_version nor tp->tp_dict: the member table (rv::NativeMembers).\nvoid f();\n")
    assert checker.run(capsys) == (0, [])
    checker.allow(f"{UNIT} instance-dict  # was a field read\n")
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == 1 and f"{UNIT} makes no instance-dict read any more" in out[0], out
    checker.allow(f"{UNIT} instance-dict\n")  # a line without its reason
    with pytest.raises(SystemExit, match="reason"):
        checker.run(capsys)


def test_a_bare_unraisable_report_fails_outside_the_toolkit_only(checker, capsys):
    """An unraisable error is reported through the toolkit's helper: a bare discard_as_unraisable in a
    unit fails (named, with the helper to use); in the toolkit or a comment it passes."""
    checker.put("toolkit/toolkit.cpp", 'void r(py::error_already_set& e) { e.discard_as_unraisable("x"); }\n')
    checker.put(UNIT, "// Not e.discard_as_unraisable: rv::run_reporting_unraisable.\nvoid f() {\n"
                      '    try { g(); } catch (py::error_already_set& e) { e.discard_as_unraisable(__func__); }\n}\n')
    rc, out = checker.run(capsys)
    assert rc == 1
    assert len(out) == 1 and out[0].startswith(f"{UNIT}:3: discard_as_unraisable (") and "rv::run_reporting_unraisable" in out[0], out


@pytest.mark.parametrize(
    "line, name",
    [
        ('O v = t.attr(NM("isRunning"));', "isRunning"),
        ('r.ft.attr(NM("_SetTaskXPhase"))(phase);', "_SetTaskXPhase"),
        ('m.attr(NM("_mrSelfCheckResult")) = r;', "_mrSelfCheckResult"),
        ('O f = owner.attr(bcast ? NM("_BroadcastXMsg") : NM("_SendXMsg"));', "_BroadcastXMsg"),
    ],
)
def test_a_direct_by_name_access_in_a_unit_that_carries_answers_fails_unless_listed(checker, capsys, line, name):
    carrying = f'void f() {{\n    hostran::Since s("x");\n    {line}\n}}\n'
    checker.put(UNIT, carrying)
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == 1 and out[0].startswith(f"{UNIT}:3: ") and "rv::by_name" in out[0], out
    with open(checker.BYNAME_ALLOWED, "w") as f:
        f.write(f"{UNIT} {name}  # why it stays\n")
    assert checker.run(capsys) == (0, [])
    # A unit that takes a by-name road carries answers too; one that carries none, the toolkit and a
    # comment pass; a listed access that is gone fails.
    checker.put(UNIT, f'O g(H t) {{ return by_name(t, NM("a")); }}\nvoid f() {{\n    {line}\n}}\n')
    assert checker.run(capsys)[0] == 0
    checker.put(UNIT, f"void f() {{\n    // {line}\n    {line.replace('.attr(', '.attr_(')}\n}}\n")
    checker.put("toolkit/rv/planted.hpp", carrying)
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == 1 and f"{UNIT} makes no direct by-name access of {name}" in out[0], out
    checker.put(UNIT, f"void f() {{\n    {line}\n}}\n")
    os.remove(checker.BYNAME_ALLOWED)
    assert checker.run(capsys) == (0, [])


@pytest.mark.parametrize(
    "code, line, function",
    [
        ("void f(int x) {\n    if (x) hostran::advance();\n}\n", 2, "f"),
        ("[[gnu::always_inline]] inline bool g(\n    int x) {\n    hostran::advance();\n    return x;\n}\n", 3, "g"),
        ("class V {\n    void asked() {\n        rv::hostran::advance();\n    }\n};\n", 3, "asked"),
        ("bool h() {\n    auto warn = [&] {\n        hostran::advance();\n    };\n    return true;\n}\n", 3, "h"),
    ],
)
def test_an_advance_placed_by_hand_outside_the_toolkit_fails_unless_its_function_is_listed(checker, capsys, code,
                                                                                           line, function):
    checker.put(UNIT, code)
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == 1 and out[0].startswith(f"{UNIT}:{line}: ") and f"by hand in {function}:" in out[0], out
    with open(checker.ADVANCE_ALLOWED, "w") as f:
        f.write(f"{UNIT} {function}  # why it stays\n")
    assert checker.run(capsys) == (0, [])
    # In the toolkit or a comment it passes; a listed function that no longer advances fails.
    checker.put("toolkit/rv/planted.hpp", code)
    checker.put(UNIT, code.replace("hostran::advance();", "// hostran::advance();"))
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == 1 and f"{function} of {UNIT} advances the count by hand no more" in out[0], out


def body(name, lines, head="void {}(int x) {{"):
    """A function `name` whose body (opening to closing brace) spans `lines` lines; its filler holds
    braces in a string, a character, a comment and a lambda, none of which ends the body."""
    filler = ['    const char* s = "}";', "    char c = '}';", "    // }", "    auto f = [](int y) { return y; };"]
    inner = [filler[i % len(filler)] for i in range(lines - 2)]
    return "\n".join([head.format(name)] + inner + ["}"]) + "\n"


def test_a_function_body_over_the_bound_fails_and_one_at_it_or_a_long_scope_passes(checker, capsys):
    n = checker.MAX_FUNCTION_LINES
    text = ("namespace rv::planted {\nnamespace {\n" + body("at_bound", n) + "}  // namespace\n"
            + "struct Holder {\n" + body("member_over", n + 1, "    int {}() const {{") + "};\n"
            + body("over", n + 1) + "}  // namespace rv::planted\n")
    checker.put(UNIT, text)
    rc, out = checker.run(capsys)
    assert rc == 1
    assert sorted(line.split(": a body")[0].rsplit(": ", 1)[1] for line in out) == ["member_over", "over"]
    first = text.count("\n", 0, text.index("void over(")) + 1
    assert f"{UNIT}:{first}: over: a body of {n + 1} lines" in "\n".join(out)


def test_a_unit_over_the_bound_fails_unless_listed_and_a_listed_one_within_it_fails(checker, capsys, monkeypatch):
    long_unit, short_unit = "redovurava/_qrte/_rfwg/gwlong.cpp", "redovurava/_qrte/_rfwg/gwshort.cpp"
    checker.put(long_unit, "int a;\n" * (checker.MAX_UNIT_LINES + 1))
    checker.put(short_unit, "int b;\n" * checker.MAX_UNIT_LINES)
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == 1 and out[0].startswith(f"{long_unit}: {checker.MAX_UNIT_LINES + 1} lines")
    monkeypatch.setattr(checker, "SIZE_EXCEPTIONS", {(long_unit, None): "a table", (short_unit, None): "gone"})
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == 1 and short_unit in out[0] and "no longer over" in out[0]


# A unit with one memo of each shape, and what is no memo: a local, a registry filled at load, a
# class's own index of its objects' classes, a kept class, a table of values by address.
MEMOS = """\
namespace rv::planted {
namespace {
struct Entry {
    PyTypeObject* type;
    void (*hook)(py::handle);
};
std::vector<Entry> g_entries;                    // a registry filled at load
const Entry* g_entry_slots[16] = {};             // slots: pointers into it by a hash
Entry* g_last_entry = nullptr;                   // named: the entry found last
Kept g_seen_class;                               // a toolkit instance
Slot g_slots[64];                                // values by address, no pointers
}  // namespace

struct Registry {
    std::unordered_map<PyTypeObject*, size_t> agent_classes;  // an index of the part's own
    O answer;                                                  // named: the latest look-up's answer
};

int kind_of(py::handle id) {
    static std::vector<std::pair<PyObject*, int>> kinds;  // keyed: a kind per member
    std::unordered_set<PyObject*> seen;                   // a local
    return 0;
}
}  // namespace rv::planted
"""
FOUND = [(8, "g_entry_slots", "an array of pointers"), (9, "g_last_entry", "a name that says"),
         (16, "answer", "a name that says"), (20, "kinds", "a container keyed")]


def test_memos_outside_the_toolkit_fail_unless_a_toolkit_instance_or_listed_with_their_gain(checker, capsys):
    checker.put(UNIT, MEMOS)
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == len(FOUND), out
    for line, (n, name, shape) in zip(out, FOUND):
        assert line.startswith(f"{UNIT}:{n}: {name} (") and shape in line and "measured gain" in line, line
    listed = "".join(f"{UNIT} memo:{name}  # kept for the next call; measured: 3.5 % (bench/bench_x.py a row)\n"
                     for _, name, _ in FOUND)
    checker.allow(listed)
    assert checker.run(capsys) == (0, [])
    # the same shapes in the toolkit are its own
    checker.put(UNIT, "// A unit.\n")
    checker.put("toolkit/rv/planted.hpp", MEMOS)
    rc, out = checker.run(capsys)
    assert rc == 1 and len(out) == len(FOUND) and all("keeps no memo" in o for o in out), out


def test_a_listed_memo_without_its_measured_gain_stops_the_check(checker, capsys):
    checker.put(UNIT, MEMOS)
    checker.allow(f"{UNIT} memo:g_last_entry  # kept for the next call\n")
    with pytest.raises(SystemExit, match="measured gain"):
        checker.run(capsys)
