"""Each unit's generated rv/ec.hpp and rv/tid.hpp (tools/gen_unit_ids.py): they declare exactly
the constants that the unit and its headers name, change only when that set changes, and a
name that the data files lack stops the build with the place that names it."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import gen_unit_ids  # noqa: E402

CODES = "FE_      5 0x8000+10000 1-3\nUE_      5 20000        7\n"
TEXTS = "eInvalidText\tInvalid text id.\neMisc_Main\tmain\neMisc_Name\tname\n"


def make_tree(tmp_path, units):
    """A source tree with the given files, the two data files and a unit list of the .cpp files."""
    src = tmp_path / "src"
    for rel, text in units.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    (tmp_path / "codes.txt").write_text(CODES)
    (tmp_path / "texts.txt").write_text(TEXTS)
    (tmp_path / "units.txt").write_text(
        "".join(f"{src / rel}\tsrc/{rel[:-4]}\n" for rel in units if rel.endswith(".cpp")))
    return src


def generate(tmp_path):
    return gen_unit_ids.generate(str(tmp_path / "codes.txt"), str(tmp_path / "texts.txt"),
                                 str(tmp_path / "units.txt"), str(tmp_path / "out"), [str(tmp_path / "src")])


def declared(tmp_path, key, ns):
    path = tmp_path / "out" / key / "rv" / f"{ns}.hpp"
    return [line.rsplit(" ", 1)[1].rstrip(";") for line in path.read_text().splitlines() if "extern const" in line]


def test_declares_what_the_unit_and_its_headers_name(tmp_path):
    make_tree(tmp_path, {
        "mod/a.cpp": '#include "mod/a.hpp"\n'
                     "void f() { report(rv::ec::FE_00002); text(tid::eMisc_Main); }\n"
                     '// ec::FE_00001 in a comment, "tid::eMisc_Name" in a string\n'
                     "int g() { return other::ec::FE_00003 + spec::FE_00001 + R\"x(ec::UE_00007)x\"[0]; }\n",
        "mod/a.hpp": '#include "b.hpp"\ninline void h() { ::rv::ec::UE_00007; }\n',
        "mod/b.hpp": "/* ec::FE_00003 */ inline auto k = tid::eInvalidText;\n",
        "mod/c.cpp": "int c = 0;  // names nothing\n",
    })
    assert generate(tmp_path) == []
    assert declared(tmp_path, "src/mod/a", "ec") == ["FE_00002", "UE_00007"]
    assert declared(tmp_path, "src/mod/a", "tid") == ["eInvalidText", "eMisc_Main"]
    assert declared(tmp_path, "src/mod/c", "ec") == declared(tmp_path, "src/mod/c", "tid") == []
    header = (tmp_path / "out/src/mod/c/rv/ec.hpp").read_text()
    assert "enum Code : unsigned short {};" in header and "src/mod/c.cpp" in header


def test_a_header_changes_only_when_its_unit_names_another_constant(tmp_path):
    src = make_tree(tmp_path, {"a.cpp": "void f() { report(ec::FE_00001); }\n",
                               "b.cpp": "void g() { text(tid::eMisc_Main); }\n"})
    assert generate(tmp_path) == []
    headers = sorted((tmp_path / "out").rglob("*.hpp"))
    stamps = {p: p.stat().st_mtime_ns for p in headers}
    for p in headers:  # an older time stamp shows whether a file was written again
        os.utime(p, ns=(stamps[p] - 10**9, stamps[p] - 10**9))
    # A new code and a new text that no unit names yet, inserted before the ones in use.
    (tmp_path / "codes.txt").write_text("FE_      5 0x8000+10000 0-3\n" + CODES.split("\n", 1)[1])
    (tmp_path / "texts.txt").write_text("eNew\tnew\n" + TEXTS)
    assert generate(tmp_path) == []
    assert all(p.stat().st_mtime_ns == stamps[p] - 10**9 for p in headers)
    # One unit starts naming the new code: only its error-code header is written.
    (src / "a.cpp").write_text("void f() { report(ec::FE_00001); report(ec::FE_00000); }\n")
    assert generate(tmp_path) == []
    changed = [p.relative_to(tmp_path / "out").as_posix() for p in headers if p.stat().st_mtime_ns != stamps[p] - 10**9]
    assert changed == ["src/a/rv/ec.hpp"]
    assert declared(tmp_path, "src/a", "ec") == ["FE_00000", "FE_00001"]


def test_an_unknown_name_is_reported_where_it_is_named_and_nothing_is_written(tmp_path):
    src = make_tree(tmp_path, {"a.cpp": '#include "a.hpp"\nvoid f() {\n  report(ec::FE_00004);\n}\n',
                               "a.hpp": "inline auto t = rv::tid::eMisc_Mian;\n"})
    assert generate(tmp_path) == [
        f"{src / 'a.cpp'}:3: error: ec::FE_00004 is not an error code: codes.txt has no entry FE_00004",
        f"{src / 'a.hpp'}:1: error: tid::eMisc_Mian is not a text id: texts.txt has no entry eMisc_Mian",
    ]
    assert not (tmp_path / "out").exists()
    rc = gen_unit_ids.main([str(tmp_path / "codes.txt"), str(tmp_path / "texts.txt"), str(tmp_path / "units.txt"),
                            str(tmp_path / "out"), str(src)])
    assert rc == 1
