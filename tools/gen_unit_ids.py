"""Build step: gives every C++ unit its own rv/ec.hpp and rv/tid.hpp, declaring only the
error codes and text ids that the unit names.

A unit names a constant as `ec::<code>` or `tid::<id>`, in its own text or in a header of
the source tree that it includes (followed through includes). Its headers declare those
constants, `extern const` and without a value: the values (positions in the data files) are
defined once, by the error-code table (coreerrorcodes.cpp) and the text-id table
(coretextid.cpp). So adding, removing or moving an entry in a data file changes only the
headers of units that start or stop naming it, and a header is written only when its
content changes: the build (restat) recompiles those units and the tables, nothing else.

A name that the data files do not have stops the build here, with the place that names it.

  gen_unit_ids.py <error-code file> <text file> <unit list> <output dir> <include dir>...

The unit list holds one line per unit: the source path, a TAB, and the directory (under the
output dir) that gets the unit's rv/ec.hpp and rv/tid.hpp.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gen_errcodes import read_codes  # noqa: E402
from textcipher import read_texts  # noqa: E402

# The names of the namespaces that are not constants of a data file.
TYPE_NAMES = {"ec": {"Code"}, "tid": {"Id"}}
# Only the table units see these (from ec_table.inc / tid_table.inc).
TABLE_NAMES = {"kCount", "kNames", "kValues"}

_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"\n]+)"', re.M)
# Comments and string or character literals: what names nothing.
_LITERALS = re.compile(r"""//[^\n]*|/\*.*?\*/|R"([^()\\\s]{0,16})\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*'""",
                       re.S)
_USE = re.compile(r"(ec|tid)::([A-Za-z_]\w*)")


def _blank(m):
    return "\n" * m.group().count("\n")  # keeps the line numbers


def scan(path):
    """(quoted includes, [(namespace, name, line)]) of one file. A use is `ec::X` or `tid::X`
    (also qualified as `rv::ec::X`, `::rv::ec::X`) outside comments and literals."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    code = _LITERALS.sub(_blank, text)
    uses = []
    for m in _USE.finditer(code):
        start = m.start()
        while start > 0 and (code[start - 1].isalnum() or code[start - 1] in "_:"):
            start -= 1
        if code[start:m.start()].lstrip(":") in ("", "rv::"):
            uses.append((m.group(1), m.group(2), code.count("\n", 0, m.start()) + 1))
    return _INCLUDE.findall(text), uses


class Scanner:
    def __init__(self, include_dirs):
        self.include_dirs = include_dirs
        self.files = {}  # path -> (resolved includes, uses)

    def _resolve(self, name, from_dir):
        for d in [from_dir] + self.include_dirs:
            p = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(p):
                return p
        return None  # generated or outside the tree: names nothing

    def _file(self, path):
        if path not in self.files:
            includes, uses = scan(path)
            here = os.path.dirname(path)
            self.files[path] = ([p for p in (self._resolve(i, here) for i in includes) if p], uses)
        return self.files[path]

    def uses(self, unit):
        """{(namespace, name): (path, line) of its first use} of a unit and all it includes."""
        found, seen, todo = {}, set(), [os.path.normpath(unit)]
        while todo:
            path = todo.pop()
            if path in seen:
                continue
            seen.add(path)
            includes, uses = self._file(path)
            for ns, name, line in uses:
                found.setdefault((ns, name), (path, line))
            todo.extend(includes)
        return found


def ec_header(unit, names):
    out = [f"// Generated for {unit}: the error codes that this unit and the headers it includes",
           "// name. Their values are defined once, by the error-code table (coreerrorcodes.cpp).",
           "#pragma once", "", "namespace rv::ec {", "",
           "/// An error code: the position of its _EFwErrorCode member in declaration order.",
           "enum Code : unsigned short {};", ""]
    out += [f'__attribute__((visibility("default"))) extern const Code {n};' for n in names]
    out += ["", "}  // namespace rv::ec", ""]
    return "\n".join(out)


def tid_header(unit, names):
    out = [f"// Generated for {unit}: the text ids that this unit and the headers it includes",
           "// name. Their values are defined once, by the text-id table (coretextid.cpp).",
           "#pragma once", "", "namespace rv::tid {", "",
           "/// A text id of the core text table: the value of its _ECoreTextID member.",
           "enum Id : unsigned short {};", ""]
    out += [f'__attribute__((visibility("default"))) extern const Id {n};' for n in names]
    out += ["", "}  // namespace rv::tid", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    """Writes `text` unless the file holds it already: an unchanged header keeps its time
    stamp, so the build (restat) recompiles none of the units that include it."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return False
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)
    return True


def generate(codes_path, texts_path, units_path, out_dir, include_dirs):
    """Writes the headers of every unit; returns the list of problems (nothing is written then)."""
    known = {"ec": {n for n, _ in read_codes(codes_path)}, "tid": {n for n, _ in read_texts(texts_path)}}
    source = {"ec": os.path.basename(codes_path), "tid": os.path.basename(texts_path)}
    what = {"ec": "an error code", "tid": "a text id"}
    with open(units_path, encoding="utf-8") as f:
        units = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    scanner = Scanner([os.path.abspath(d) for d in include_dirs])
    headers, problems, reported = [], [], set()
    for unit, key in units:
        used = {"ec": [], "tid": []}
        for (ns, name), (path, line) in sorted(scanner.uses(os.path.abspath(unit)).items()):
            if name in TYPE_NAMES[ns] or name in TABLE_NAMES:
                continue
            if name not in known[ns]:
                if (path, line, name) not in reported:
                    reported.add((path, line, name))
                    problems.append(f"{path}:{line}: error: {ns}::{name} is not {what[ns]}: "
                                    f"{source[ns]} has no entry {name}")
                continue
            used[ns].append(name)
        rel = key + os.path.splitext(unit)[1]
        headers.append((os.path.join(out_dir, key, "rv", "ec.hpp"), ec_header(rel, used["ec"])))
        headers.append((os.path.join(out_dir, key, "rv", "tid.hpp"), tid_header(rel, used["tid"])))
    if problems:
        return problems
    for path, text in headers:
        write_if_changed(path, text)
    return []


def main(argv):
    if len(argv) < 5:
        sys.exit(__doc__)
    problems = generate(argv[0], argv[1], argv[2], argv[3], argv[4:])
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
