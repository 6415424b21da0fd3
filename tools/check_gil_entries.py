"""Checks that every function whose comment says it runs with the GIL held checks that at its
entry (run by `make test`, through tools/check_sources.sh).

A function's comment is the block of `//` lines right above its declaration or definition (a
declaration right below another one without a comment of its own shares that one's comment). A
comment that says "GIL held" (with a line break allowed between the words) asks for the check:
the function's definition (the inline one, or the one in any unit under src/ with the same
qualified name and number of parameters) opens with `assert_gil_held();`, however qualified.
A class's comment, or a unit's opening one, that says "every member (function) ... GIL held"
asks it of every function of the class or unit; other comments on classes and data, and
comments inside a body, are not read. The functions that are checked at their callers' entries
instead (the hot per-object questions, docs/toolkit.md, "The engine's lock types") are listed in
EXEMPT with the reason; those of units that another change has open are listed in DEFERRED, each
named, until that change lands. A listed one whose comment no longer says GIL held fails too.

  python3 tools/check_gil_entries.py [--list]   (--list prints every function the check covers)
"""
import bisect
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

SRC = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")

_U = "redovurava/_qrte/_duv/fwssys/"
# (file under src/ that holds the comment, qualified name): why its entry is not checked.
_PER_SEND = "asked dozens of times per send; checked at the entries of the engine functions that ask it"
_PER_MESSAGE = ("run on every message (bench/msg_instructions.py: these checks cost the receiving thread 0.4 %); "
                "its callers run under a checked entry: the public send's (rv::EngineEntry), an engine thread's "
                "(rv::EngineThread)")
EXEMPT = {
    ("toolkit/rv/hostapi.hpp", "rv::hostapi::attr_surely_missing"): _PER_SEND,
    ("toolkit/rv/hostapi.hpp", "rv::hostapi::dict_state"): _PER_SEND,
    ("toolkit/rv/pyinternals.hpp", "rv::pyinternals::base_part_or_null"): _PER_SEND,
    (_U + "fwcore/ipc/ipcp/lockresb.hpp", "rv::lockresb::mutex_uncontended"): _PER_MESSAGE,
    (_U + "fwcore/ipc/ipcp/lockres.hpp", "rv::lockres::take_and_give_at_once"): _PER_MESSAGE,
    (_U + "fwcore/ipc/tsk/corethread.hpp", "rv::corethread::CoreThread::invalid"): _PER_MESSAGE,
    (_U + "fwcore/lc/lcdelegate.cpp", "rv::lcdelegate::LcDelegate::mode_bit"): _PER_MESSAGE,
    (_U + "fwcore/lc/lcdelegateclient.hpp", "rv::lcdelegateclient::LcDelegateClient::failure_then_shutdown"):
        _PER_MESSAGE,
    (_U + "fwcore/lc/lcdelegateclient.hpp", "rv::lcdelegateclient::LcDelegateClient::is_set"): _PER_MESSAGE,
    ("toolkit/rv/lockorder.hpp", "rv::lockorder::calling_app"):
        "before every call of application code; checked at the entry of its one caller, call_app",
    (_U + "fwcore/ipc/fws/runnablecore/queues.cpp", "rv::runnablecore::internal::word_state_outside_cease"):
        "once per send, from sends_while_running; the public send is checked at its entry (rv::EngineEntry)",
    (_U + "fwmt/utask/apptaskconn.cpp", "rv::apptaskconn::record_unfilled"): _PER_SEND,
    (_U + "fwmt/utask/apptaskconn.cpp", "rv::apptaskconn::mirror_now"): _PER_SEND,
    (_U + "fwmt/utask/apptaskconn.hpp", "rv::apptaskconn::send_xmsg_of"):
        "once per send, from the task's send; the public send is checked at its entry (rv::EngineEntry)",
}
# The internal headers of a part split over several units, whose opening comment says that every
# function runs with the GIL held: the part's functions declared there are reached only from its own
# units, under its entries (the members the host calls, with the GIL), and many run per message (a
# send, a delivery, a queue pass), so they are not checked one by one; a function's own comment
# that says GIL held is still read.
_INTERNAL = "a part's internal functions, reached only under its entries; many run per message"
PART_INTERNALS = {
    _U + "fwcore/ipc/fws/runnablecore/internal.hpp": _INTERNAL,
    _U + "fwcore/ipc/fws/svcdisp/internal.hpp": _INTERNAL,
    _U + "fwcore/ipc/tsk/taskboardimpl.hpp": _INTERNAL,
    _U + "fwcore/ipc/tsk/taskboardimpl/internal.hpp": _INTERNAL,
    _U + "fwcore/lc/lcchief/internal.hpp": _INTERNAL,
}
# The same for the functions of units that are being changed elsewhere now: to be checked there.
_ELSEWHERE = "its unit is being changed on another branch; its entry check comes with that change"
DEFERRED = {}

GIL_HELD = re.compile(r"\bGIL\s+held\b")
EVERY_FUNCTION = re.compile(r"\b[Ee]very (?:member|function)\b[^.;]*\bGIL\s+held\b")
ENTRY_CHECK = re.compile(r"^(?:(?:rv::)?lockorder::|rv::)?assert_gil_held\(\s*\)$")
_SCOPE = re.compile(r"\b(namespace|struct|class|union)\b\s*(?:\[\[[^\]]*\]\]\s*)*(?:RV_EXPORT\s+)?([\w:]*)[^()]*$")
_ENUM_OR_LINK = re.compile(r"\benum\b|\bextern\b")
_NAME = re.compile(r"((?:\w+::)*~?(?:operator\s*(?:\(\)|[^\s(]+)|\w+))\s*\(")
_TEMPLATE_ARGS = re.compile(r"(?<=\w)\s*<[^<>]*>")
_NOT_A_FUNCTION = re.compile(r"^(?:return|using|typedef|static_assert|friend|case|goto|throw|delete|new)\b")
_ACCESS = re.compile(r"^\s*(?:(?:public|private|protected)\s*:(?!:)\s*)+")


def _blank_preprocessor(code):
    """`code` with every preprocessor line (and its continuations) blanked, line breaks kept."""
    out, cont = [], False
    for line in code.split("\n"):
        if cont or line.lstrip().startswith("#"):
            cont = line.endswith("\\")
            out.append("")
        else:
            out.append(line)
    return "\n".join(out)


def _param_count(params):
    """The number of parameters of a parameter list's text (without its parentheses)."""
    params = params.strip()
    if not params or params == "void":
        return 0
    depth, n = 0, 1
    for c in params:
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            n += 1
    return n


def _split_head(head):
    """(qualified name as written, parameter count, whether it is a function) of a head: the text
    of a declaration before its `;` or a definition's before its `{`."""
    head = _ACCESS.sub("", head).strip()
    if not head or _NOT_A_FUNCTION.match(head) or head.startswith("template") and head.endswith(">"):
        return None
    body = re.sub(r"^template\s*<(?:[^<>]|<[^<>]*>)*>\s*", "", head)
    while _TEMPLATE_ARGS.search(body):  # `std::function<bool()> f(`, `Table<N>::find(`: the names alone
        body = _TEMPLATE_ARGS.sub("", body)
    for m in _NAME.finditer(body):
        before = body[:m.start()]
        if "=" in before.replace("operator=", "") or "(" in before:
            return None
        depth, i = 1, m.end()
        while i < len(body) and depth:
            depth += {"(": 1, ")": -1}.get(body[i], 0)
            i += 1
        rest = body[i:].strip()
        if not re.fullmatch(r"(?:const|noexcept(?:\([^()]*\))?|override|final|mutable|&|&&|\s|->\s*[^=]+|"
                            r"=\s*0)*(?::[^;]*)?", rest):  # (a constructor's member initialisers)
            return None
        if not before.strip() and not m.group(1).startswith("~") and "::" not in m.group(1):
            return None  # a call or a macro use, not a declaration
        return m.group(1).replace(" ", ""), _param_count(body[m.end():i - 1]), True
    return None


def _first_statement(code, brace):
    """The text of the first statement of the body whose `{` is at `brace`."""
    j = brace + 1
    m = re.compile(r"[;{}]").search(code, j)
    return code[j:m.start() if m else len(code)].strip()


def sources():
    """The C++ units and headers under SRC (read when asked: a test plants its own tree there)."""
    return check_layers.sources(SRC)


def read(path):
    """The text of the unit `path` (under SRC)."""
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        return f.read()


def unit_rule(lines):
    """The opening comment of a unit (its `lines`) where it says that every function of the unit
    runs with the GIL held, else ''."""
    block = []
    for t in lines:
        if not t.lstrip().startswith("//"):
            break
        block.append(t.lstrip().lstrip("/"))
    lead = " ".join(block)
    return lead if EVERY_FUNCTION.search(lead) else ""


def functions(path, text=None):
    """(kind, qualified name, parameter count, line, comment, first statement) of every function
    declared (`decl`) or defined (`def`) at namespace or class scope in the unit `path` (its text:
    `text`, else read)."""
    text = read(path) if text is None else text
    lines = text.split("\n")
    code = _blank_preprocessor(check_layers.without_literals(check_layers.without_comments(text)))
    breaks = [m.start() for m in re.finditer("\n", code)]

    def line_of(at):
        return bisect.bisect_left(breaks, at) + 1
    stack, head_start, out = [], 0, []
    prev_end_line = None  # the last line of the previous declaration at this scope

    def comment_above(line):
        block, k = [], line - 2
        while k >= 0 and lines[k].lstrip().startswith("//"):
            block.append(lines[k].lstrip().lstrip("/"))
            k -= 1
        return " ".join(reversed(block))

    file_rule = "" if path in PART_INTERNALS else unit_rule(lines)

    def scope_rule():
        for kind, _, _, rule in reversed(stack):
            if kind == "scope" and rule is not None:
                return rule
        return file_rule

    def scope_name():
        return "::".join(n for kind, _, n, _ in stack if kind == "scope" and n)

    def emit(kind, head, at, brace=None):
        nonlocal prev_end_line
        parsed = _split_head(head)
        stripped = _ACCESS.sub("", head)
        start = at + (len(head) - len(stripped.lstrip()))
        line = line_of(start)
        end_line = line_of(brace if brace is not None else at + len(head))
        if parsed is None:
            prev_end_line = None
            return
        name, nparams, _ = parsed
        comment = comment_above(line)
        if not comment.strip() and prev_end_line is not None and prev_end_line == line - 1 and out:
            comment = out[-1][4]  # shares the comment of the declaration right above
        elif not GIL_HELD.search(comment):
            comment += " " + scope_rule()
        qual = scope_name()
        full = f"{qual}::{name}" if qual and not name.startswith("::") else name.lstrip(":")
        first = _first_statement(code, brace) if brace is not None else None
        out.append((kind, full, nparams, line, comment, first))
        prev_end_line = end_line if kind == "decl" else None

    for brace in re.finditer(r"[{};]", code):
        i, c = brace.start(), brace.group()
        if c == "{":
            head = code[head_start:i]
            at_scope = all(k == "scope" for k, _, _, _ in stack)
            m = _SCOPE.search(head)
            if m and not re.search(r"\)\s*$", head):
                rule = None
                if m.group(1) != "namespace":
                    above = comment_above(line_of(head_start + len(head) - len(head.lstrip())))
                    rule = above if EVERY_FUNCTION.search(above) else ""
                stack.append(("scope", i, m.group(2), rule))
                prev_end_line = None
            elif _ENUM_OR_LINK.search(head) and ")" not in head:
                stack.append(("other" if "enum" in head else "scope", i, "", None))
            elif at_scope and ")" in head and not head.rstrip().endswith("="):
                emit("def", head, head_start, i)
                stack.append(("function", i, "", None))
            else:
                stack.append(("other", i, "", None))
            head_start = i + 1
        elif c == "}":
            if stack:
                stack.pop()
            head_start = i + 1
            if not stack or stack[-1][0] == "scope":
                prev_end_line = None
        elif c == ";":
            if all(k == "scope" for k, _, _, _ in stack):
                emit("decl", code[head_start:i], head_start)
            head_start = i + 1
    return out


def asked_and_defined():
    """(the functions whose comment says GIL held, as (kind, path, name, parameter count, line, first
    statement); their definitions by qualified name, as (path, line, parameter count, first
    statement)). Only the units that mention the GIL are read whole at first; a unit that may
    define a declared one that none of them defines (it names the function) is read after."""
    texts = {path: read(path) for path in sorted(sources())}
    defs, asked, parsed = {}, [], set()

    def parse(path):
        parsed.add(path)
        for kind, name, nparams, line, comment, first in functions(path, texts[path]):
            if kind == "def":
                defs.setdefault(name, []).append((path, line, nparams, first))
            if GIL_HELD.search(comment):
                asked.append((kind, path, name, nparams, line, first))

    for path, text in texts.items():
        if "GIL" in text:
            parse(path)
    wanted = sorted({name for kind, _, name, _, _, _ in asked if kind == "decl" and name not in defs})
    for name in wanted:
        parts = [p for p in name.split("::") if p != "rv"]
        named = re.compile(rf"\b{re.escape(parts[-1])}\s*\(")
        for path, text in texts.items():
            if path not in parsed and (len(parts) < 2 or parts[0] in text) and named.search(text):
                parse(path)
    return asked, defs


def _listed(table, key, seen):
    if key in table:
        seen.add(key)
        return True
    return False


def main(argv):
    asked, defs = asked_and_defined()
    errors, seen = [], set()
    for kind, path, name, nparams, line, first in asked:
        if kind == "def":
            found = [(path, line, nparams, first)]
        else:
            same = defs.get(name, [])
            found = [d for d in same if d[2] == nparams] or same
        if "--list" in argv:
            print(f"{path}:{line}: {name}: " + ", ".join(f"{p}:{n}" for p, n, _, _ in found))
        if _listed(EXEMPT, (path, name), seen) or _listed(DEFERRED, (path, name), seen):
            continue
        if not found:
            errors.append(f"{path}:{line}: {name}: its comment says GIL held, and no definition was found "
                          "(name it as declared, or list it in EXEMPT in tools/check_gil_entries.py)")
        for p, n, _, body_first in found:
            if body_first is None or not ENTRY_CHECK.match(body_first):
                errors.append(f"{p}:{n}: {name}: its comment ({path}:{line}) says GIL held; open its body with "
                              "`rv::assert_gil_held();` (or list it with the reason in EXEMPT)")
    for path in PART_INTERNALS:
        if not os.path.exists(os.path.join(SRC, path)) or not unit_rule(read(path).split("\n")):
            errors.append(f"tools/check_gil_entries.py: PART_INTERNALS lists {path}, whose opening comment no longer "
                          "says that every function runs with the GIL held: remove it")
    for table, what in ((EXEMPT, "EXEMPT"), (DEFERRED, "DEFERRED")):
        for key in table:
            if key not in seen:
                errors.append(f"tools/check_gil_entries.py: {what} lists {key[0]} {key[1]}, whose comment no longer "
                              "says GIL held: remove it")
    for e in sorted(set(errors)):
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
