#!/usr/bin/env python3
"""Consistency check of the core text table against the table of text usages.

coretexts.txt holds one line per text id: <id name><TAB><text>, with the
escapes \\\\, \\t, \\n and \\r in the text. text_usage.tsv holds one line per
text id: <id name><TAB><kind><TAB><detail>, where kind is fmt (detail: the
number of positional arguments the callers pass), fixed, name or compact
(detail: the exact text). Lines starting with # are comments in both files.
C++ names a text id through its generated constant, rv::tid::<id name>; given a
source tree, the check also finds those uses and reports ids that are used but
have no text or no usage line.
"""

import os
import re
import string
import sys
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from textcipher import unescape  # noqa: E402

_KINDS = ("fmt", "fixed", "name", "compact")


def _data_lines(path):
    with open(path, encoding="utf-8", newline="") as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.endswith("\r"):
                line = line[:-1]
            if not line or line.startswith("#"):
                continue
            yield lineno, line


def read_texts(path, problems):
    res = []
    for lineno, line in _data_lines(path):
        name, sep, text = line.partition("\t")
        if not sep or not name:
            problems.append("%s:%d: expected <id><TAB><text>" % (path, lineno))
            continue
        try:
            res.append((name, unescape(text)))
        except ValueError as e:
            problems.append("%s:%d: %s: %s" % (path, lineno, name, e))
            res.append((name, text))
    return res


def read_usage(path, problems):
    res = []
    for lineno, line in _data_lines(path):
        parts = line.split("\t")
        if len(parts) != 3 or not parts[0]:
            problems.append("%s:%d: expected <id><TAB><kind><TAB><detail>" % (path, lineno))
            continue
        name, kind, detail = parts
        if kind not in _KINDS:
            problems.append("%s:%d: %s: unknown kind %r" % (path, lineno, name, kind))
            continue
        if kind == "fmt" and not detail.isdigit():
            problems.append("%s:%d: %s: fmt needs an argument count" % (path, lineno, name))
            continue
        if kind == "fixed" and detail:
            problems.append("%s:%d: %s: fixed takes no detail" % (path, lineno, name))
        if kind in ("name", "compact") and not detail:
            problems.append("%s:%d: %s: %s needs the exact text" % (path, lineno, name, kind))
        res.append((name, kind, detail))
    return res


def count_fields(text):
    """Number of replacement fields of a format text; raises ValueError on a malformed one."""
    return sum(1 for _, field, _, _ in string.Formatter().parse(text) if field is not None)


def _duplicates(names):
    seen, dups = set(), []
    for n in names:
        if n in seen:
            dups.append(n)
        seen.add(n)
    return dups


_TID_USE = re.compile(r"\btid::(e[A-Za-z0-9_]*)\b")


def used_ids(src_root):
    """{id name: [file:line, ...]} of the text ids the C++ sources under src_root name."""
    uses = {}
    for path in sorted(Path(src_root).rglob("*.[ch]pp")):
        with open(path, encoding="utf-8") as f:
            for lineno, line in enumerate(f, 1):
                for m in _TID_USE.finditer(line):
                    uses.setdefault(m.group(1), []).append("%s:%d" % (path, lineno))
    return uses


def check(texts_path, usage_path, src_root=None):
    """Return a list of problems; an empty list means both files (and the C++ uses) agree."""
    problems = []
    texts = read_texts(texts_path, problems)
    usage = read_usage(usage_path, problems)

    tnames = [n for n, _ in texts]
    unames = [n for n, _, _ in usage]
    for n in _duplicates(tnames):
        problems.append("duplicate id in texts: %s" % n)
    for n in _duplicates(unames):
        problems.append("duplicate id in usage: %s" % n)
    if tnames != unames:
        for pos, (a, b) in enumerate(zip(tnames, unames)):
            if a != b:
                problems.append("order differs at position %d: %s vs %s" % (pos, a, b))
                break
        if len(tnames) != len(unames):
            problems.append("texts have %d ids, usage has %d" % (len(tnames), len(unames)))

    text_of = dict(texts)
    for name, kind, detail in usage:
        if name not in text_of:
            problems.append("%s: no text" % name)
            continue
        text = text_of[name]
        try:
            nfields = count_fields(text)
        except ValueError as e:
            problems.append("%s: malformed format text: %s" % (name, e))
            continue
        if kind == "fmt":
            want = int(detail)
            if nfields != want:
                problems.append("%s: %d replacement fields, callers pass %d" % (name, nfields, want))
                continue
            try:
                text.format(*([0] * want))
            except (IndexError, KeyError, ValueError) as e:
                problems.append("%s: formatting with %d arguments fails: %s" % (name, want, e))
        else:
            if nfields or "{" in text or "}" in text:
                problems.append("%s: %s text must not contain braces" % (name, kind))
            if kind in ("name", "compact") and text != detail:
                problems.append("%s: text %r differs from the required %r" % (name, text, detail))
    if src_root is not None:
        described = set(unames)
        for name, where in sorted(used_ids(src_root).items()):
            if name not in text_of:
                problems.append("%s: used at %s but has no text" % (name, where[0]))
            elif name not in described:
                problems.append("%s: used at %s but has no usage line" % (name, where[0]))
    return problems


def main(argv):
    root = Path(__file__).resolve().parent.parent
    texts_path = argv[1] if len(argv) > 1 else root / "src/redovurava/_qrte/_duv/fwtdb/coretexts.txt"
    usage_path = argv[2] if len(argv) > 2 else root / "tests/fwtdb/text_usage.tsv"
    src_root = argv[3] if len(argv) > 3 else root / "src"
    problems = check(texts_path, usage_path, src_root)
    for p in problems:
        print(p)
    print("%d text ids, %d problem(s)" % (len(read_texts(texts_path, [])), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
