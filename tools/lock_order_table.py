#!/usr/bin/env python3
"""The rank table of docs/lock-order.md, made from the engine's one list of lock ranks
(RV_LOCK_RANKS in src/toolkit/rv/lockorder.hpp).

    python3 tools/lock_order_table.py           fails (exit 1) when the page's table differs
    python3 tools/lock_order_table.py --write   writes the table into the page
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join(ROOT, "src", "toolkit", "rv", "lockorder.hpp")
PAGE = os.path.join(ROOT, "docs", "lock-order.md")
TABLE_HEAD = "| rank | the lock | made in | host code allowed under it |"
STR = r'"((?:[^"\\]|\\.)*)"'
ENTRY = re.compile(r"X\((\w+),\s*(ordered|leaf),\s*" + STR + r",\s*" + STR + r",\s*" + STR + r"\)")


def ranks(header=HEADER):
    """The list's entries in order: (rank, kind, hosts, the lock, made in)."""
    with open(header, encoding="utf-8") as f:
        text = f.read()
    start = text.index("#define RV_LOCK_RANKS(X)")
    end = text.index("// clang-format on", start)
    return ENTRY.findall(text[start:end])


def table(entries):
    """The page's table for `entries`, one line each."""
    lines = [TABLE_HEAD, "|---|---|---|---|"]
    for rank, kind, hosts, lock, made_in in entries:
        name = f"`{rank}`" + (" (leaf)" if kind == "leaf" else "")
        files = ", ".join(f"`{m.strip()}`" for m in made_in.split(","))
        allowed = ", ".join(f"`{h}`" for h in hosts.split())
        lines.append(f"| {name} | {lock} | {files} | {allowed} |")
    return lines


def page_table(lines):
    """The span (first, end) of the page's rank table in its `lines`."""
    first = lines.index(TABLE_HEAD)
    end = first
    while end < len(lines) and lines[end].startswith("|"):
        end += 1
    return first, end


def main(argv):
    with open(PAGE, encoding="utf-8") as f:
        lines = f.read().split("\n")
    first, end = page_table(lines)
    want = table(ranks())
    if lines[first:end] == want:
        return 0
    if "--write" in argv:
        lines[first:end] = want
        with open(PAGE, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        return 0
    print("docs/lock-order.md: the rank table differs from RV_LOCK_RANKS (run tools/lock_order_table.py --write)")
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
