"""Checks that no C++ unit or header includes one of a higher layer, and that the internals of
the interpreter and of pybind11 are named only inside the toolkit's two windows (run by
`make test`).

The layers, lowest first, are listed in LAYERS by path patterns under src/ (the most specific
pattern wins). A unit may include headers of its own layer and of every layer below it. The
few upward includes that remain are listed in tools/layers-allowed.txt, one a line with the
reason; the check fails on any other upward include and on an allowed one that is gone.

The names in INTERNALS (the interpreter's private C API, struct members and object layouts it
does not promise across versions, pybind11's `detail` namespace and internals macros) may
appear only in WINDOWS, which stop the build on a version they were not checked on; any other
file uses their helpers. Code is checked with its comments left out (a comment may name what
a helper stands for); string literals count as code.

Whether an object still answers a member with its engine class's own is asked of the member
tables (`rv::NativeMembers`, `rv::ModuleFunctions` in src/toolkit/rv/native.hpp) alone: outside
src/toolkit/, MEMBER_CHECKS (a read of a class's version tag, a read of a class's or module's
namespace that a descriptor compare is made of, a read of a dictionary's state that a remembered
entry read is made of, a read of an instance's dictionary) fail unless
tools/member-checks-allowed.txt lists the file and the kind of read with the reason it stays
(a read of data, not a question of who answers a member), one a line; a listed one that is gone
fails too.

An error that cannot be raised is reported through the toolkit's one helper
(`rv::run_reporting_unraisable` / `rv::report_unraisable` in src/toolkit/rv/toolkit.hpp, which
catch every exception and let none leave a noexcept scope): outside src/toolkit/, TOOLKIT_ONLY
(pybind11's bare `discard_as_unraisable`) fails.

Size: no source unit or header under src/ is longer than MAX_UNIT_LINES, and no function body
(a function or member function defined at namespace or class scope, from its opening brace to its
closing one; a lambda counts with the function around it) is longer than MAX_FUNCTION_LINES,
unless SIZE_EXCEPTIONS lists it with the reason; a listed one that no longer exceeds the bound
fails too.

Memos outside src/toolkit/ (an answer about a class or an object kept across calls) are toolkit
facilities or listed. A memo is a declaration that outlives a call (at namespace scope, a member
of a class or a `static` local; scopes are told by their braces) of one of the MEMOS shapes:
- keyed: a container keyed by a class or object pointer (`map`/`set` of `PyTypeObject*` or
  `PyObject*`, a vector of pairs led by one) at namespace scope or static (a class's own such
  member is the data of its objects, an index, not a memo);
- named: a pointer, object or record that holds a class or an object (`PyTypeObject*`,
  `PyObject*`, `py::object`, `py::handle`, `O`, or a struct of the same file with such a field),
  whose name says it remembers (a word `last`, `latest`, `recent`, `seen`, `known`, `memo`,
  `cache`, `answer`);
- slots: an array of pointers (`T* name[N]`, `std::array<T*, N>`) named `slot(s)`, a cache of
  entries of another table by a hash of their key.
A declaration whose type is one of the toolkit's memo facilities (TOOLKIT_MEMOS: the member
tables, DictEntryReads, ClassAttribute, ...) is such an instance and passes. Any other fails
unless tools/member-checks-allowed.txt lists it, `<file> memo:<name>  # why it stays; measured:
<its gain> (bench/<script> <row>)`: the gain taken with the memo out of a scratch build, on the
bench row it serves; a listed one that is gone fails too.

By name where answers are carried: a unit outside src/toolkit/ that carries answers (it names
`hostran::` or takes one of the toolkit's by-name roads, `by_name`, `call_by_name`, `set_by_name`,
`by_name_or_none`, `call_method`, `call_host`, `call_host_vector`)
reads, calls and sets a member named with NM through those roads, which advance the host-ran count
themselves (rv/toolkit.hpp); a direct `.attr(` of an NM name there fails unless
tools/byname-allowed.txt lists the file and the name, `<file> <name>  # why it stays`, one a line; a
listed one that is gone fails too.

Advances of the host-ran count: outside src/toolkit/ no code calls `hostran::advance()` itself; a
step that may run Python code takes the toolkit's road for it (rv/toolkit.hpp), which advances the
count, so that no caller advances for a callee and no flag decides whether it does. An advance by
hand fails unless tools/advance-allowed.txt lists the file and the function it is in,
`<file> <function>  # why it stays`, one a line; a listed one that is gone fails too.

  python3 tools/check_layers.py [--list]   (--list prints every file's layer)
"""
import fnmatch
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "src")
ALLOWED = os.path.join(ROOT, "tools", "layers-allowed.txt")
MEMBER_CHECKS_ALLOWED = os.path.join(ROOT, "tools", "member-checks-allowed.txt")
BYNAME_ALLOWED = os.path.join(ROOT, "tools", "byname-allowed.txt")
ADVANCE_ALLOWED = os.path.join(ROOT, "tools", "advance-allowed.txt")
D = "redovurava/_qrte/_duv/fwssys/"
C = D + "fwcore/"

# (layer, patterns): lowest first. Patterns match the path under src/ without its extension.
LAYERS = [
    ("toolkit", ["toolkit/*", "rv/*"]),
    ("texts and codes", ["redovurava/_qrte/_duv/fwtdb/*", D + "fwerrh/coreerrorcodes", "rv/ec", "rv/tid"]),
    ("logging front", [C + "logging/logdecls", C + "logging/logfront", C + "logging/vlogfront",
                       C + "logging/rlogfront", C + "logging/alogchief", C + "logrd/*",
                       C + "ipc/ipcp/tcpstream"]),
    ("types", [C + "types/*"]),
    ("base utilities and configuration", [C + "base/*", C + "config/corestartupconfig", "redovurava/_qrte/_rfwa/*",
                                          "quarvex/*", D + "fwerrh/lcfaultview"]),
    ("exceptions and log entries", [D + "fwerrh/logs/*", C + "logging/*"]),
    ("sync resources", [C + "ipc/ipcp/*"]),
    ("task utilities and interfaces", [C + "ipc/tsk/*", D + "assys/*", C + "ipc/tmr/*"]),
    ("lifecycle", [C + "lc/*"]),
    ("start options and policies", [C + "config/*"]),
    ("tasks", [C + "ipc/tsk/acoretask", C + "ipc/tsk/coretask", C + "ipc/tsk/coretaskerror",
               C + "ipc/tsk/corethread", C + "ipc/tsk/corethread/*", C + "ipc/tsk/taskboardimpl",
               C + "ipc/tsk/taskboardimpl/*", D + "fwerrh/pcfaulthandler", D + "fwerrh/coreerrhrp"]),
    ("messages and processes", [D + "fwmsg/*", D + "fwmp/*"]),
    ("runnables and services", [C + "ipc/fws/*", D + "fwmt/*", "redovurava/_qrte/_rfwg/*", D + "fwctrl/*",
                                D + "fwmsg/apiimpl/xmsgchiefimpl"]),
    ("subsystem configuration and deputies", [C + "config/ssysconfset", C + "lc/lcsubsysdeputy", C + "ssdoverseer",
                                              C + "ipc/ssdcomm", C + "logging/ssdlogdeputy", C + "lc/lcdepbroker"]),
]


# The two files that may use interpreter and pybind11 internals (paths under src/).
WINDOWS = ("toolkit/rv/hostapi.hpp", "toolkit/rv/pyinternals.hpp")

# (pattern, what it is): names of interpreter and pybind11 internals.
INTERNALS = [
    (r"\b(?:py|pybind11)\s*::\s*detail\b", "pybind11's internals (its detail namespace)"),
    (r"\bPYBIND11_\w*INTERNALS\w*", "pybind11's internals macros"),
    (r"\b_Py\w*?_\w+", "the interpreter's private C API"),
    (r"\b(?:tp_version_tag|Py_TPFLAGS_VALID_VERSION_TAG)\b", "the type's version tag"),
    (r"\b(?:PyDictObject|ma_version_tag|ma_used|ma_keys|ma_values)\b", "the dictionary's layout"),
    (r"\bPy(?:CFunction|CMethod|MethodDescr|MemberDescr|GetSetDescr|WrapperDescr|Descr)Object\b",
     "the layout of built-in functions and descriptors"),
    (r"\bPy_BUILD_CORE\w*|\binternal/pycore_", "the interpreter's core headers"),
]
INTERNALS_RE = [(re.compile(p), what) for p, what in INTERNALS]

# (kind, pattern, what it is): the reads that hand-made checks of a member's owner are made of,
# which only the toolkit makes (its member tables ask them once per class and version).
MEMBER_CHECKS = [
    ("class-version", r"\bhostapi\s*::\s*(?:assign_)?type_version\b", "a read of a class's version tag"),
    ("descriptor-compare", r"\bhostapi\s*::\s*type_lookup\b|->\s*tp_dict\b|\bPyModule_GetDict\b|\bPyType_GetDict\b",
     "a read of a class's or module's namespace (what a descriptor compare is made of)"),
    ("dict-state", r"\bhostapi\s*::\s*(?:DictState|dict_state)\b",
     "a read of a dictionary's state (what a remembered read of its entry is made of: rv::DictEntryReads)"),
    ("instance-dict", r"\bhostapi\s*::\s*(?:instance_dict|instance_dict_ptr|unshadowed_class_function|OwnAttributes)\b"
     r"|\bPyObject_GenericGetDict\b|\bPyObject_GetDictPtr\b|\"__dict__\"|\btp_dictoffset\b|\"__dictoffset__\"",
     "a read of an instance's dictionary, its own attributes or where its class keeps them"),
]
MEMBER_CHECKS_RE = [(kind, re.compile(p), what) for kind, p, what in MEMBER_CHECKS]


def without_comments(text):
    """`text` (C++) with every comment replaced by spaces, its line breaks kept; string and
    character literals (raw strings too) are left as they are."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append(text[i:j])
            i = j
        elif c == '"' or (c == "'" and not (i and text[i - 1].isdigit())):  # not a digit separator
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def internals_outside_windows(src, paths):
    """One message per use of an internal name (INTERNALS) in `paths` (under `src`) outside the
    windows."""
    errors = []
    for path in paths:
        if path.replace(os.sep, "/") in WINDOWS:
            continue
        with open(os.path.join(src, path), encoding="utf-8") as f:
            code = without_comments(f.read())
        for n, line in enumerate(code.splitlines(), 1):
            for rx, what in INTERNALS_RE:
                for m in rx.finditer(line):
                    errors.append(f"{path}:{n}: {m.group(0)} ({what}) outside the toolkit's windows "
                                  f"({', '.join('src/' + w for w in WINDOWS)}): use or add a helper there")
    return errors


def read_reasoned_pairs(path, second, fits=lambda value: True):
    """{(first, second): line number} of a list of exceptions at `path` (missing: none), one a
    line, `<first> <second>  # reason`; a line of another form, a second value that `fits`
    refuses or a missing reason stops the check, naming the form (`second` names its field)."""
    pairs = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            for n, line in enumerate(f, 1):
                line = line.strip()
                if not line or line.startswith("#"):
                    continue
                pair, _, reason = line.partition("#")
                parts = pair.split()
                if len(parts) != 2 or not fits(parts[1]) or not reason.strip():
                    sys.exit(f"{path}:{n}: expected '<file> <{second}>  # reason'")
                pairs[tuple(parts)] = n
    return pairs


def read_member_checks_allowed():
    """{(file, kind): line number} of MEMBER_CHECKS_ALLOWED (its memo lines aside)."""
    kinds = {k for k, _, _ in MEMBER_CHECKS}
    pairs = read_reasoned_pairs(MEMBER_CHECKS_ALLOWED, "|".join(sorted(kinds)) + "|memo:<name>",
                                lambda v: v in kinds or (v.startswith("memo:") and len(v) > 5))
    return {k: n for k, n in pairs.items() if k[1] in kinds}


def stale_entries(path, allowed, seen, gone):
    """One message per entry of the list at `path` (`allowed`: {key: line number}) that the check
    did not meet (`seen`); `gone(key)` says what no longer occurs."""
    return [f"{path}:{n}: {gone(key)}: remove the line" for key, n in allowed.items() if key not in seen]


def codes_outside_toolkit(src, paths):
    """(path under `src` with "/" separators, its code without comments) of each of `paths`
    (under `src`) that is not in src/toolkit/."""
    for path in paths:
        rel = path.replace(os.sep, "/")
        if rel.startswith("toolkit/"):
            continue
        with open(os.path.join(src, path), encoding="utf-8") as f:
            yield rel, without_comments(f.read())


# (pattern, what it is, the toolkit's way): names used only inside src/toolkit/, whose helper is the one way.
TOOLKIT_ONLY = [
    (r"\bdiscard_as_unraisable\b", "a bare report of an unraisable error, which catches only a host exception",
     "rv::run_reporting_unraisable or rv::report_unraisable (src/toolkit/rv/toolkit.hpp)"),
]
TOOLKIT_ONLY_RE = [(re.compile(p), what, way) for p, what, way in TOOLKIT_ONLY]


def toolkit_only_outside_toolkit(src, paths):
    """One message per use of a TOOLKIT_ONLY name in `paths` (under `src`) outside src/toolkit/."""
    errors = []
    for rel, code in codes_outside_toolkit(src, paths):
        for n, line in enumerate(code.splitlines(), 1):
            for rx, what, way in TOOLKIT_ONLY_RE:
                for m in rx.finditer(line):
                    errors.append(f"{rel}:{n}: {m.group(0)} ({what}) outside the toolkit: use {way}")
    return errors


def member_checks_outside_toolkit(src, paths):
    """One message per read of MEMBER_CHECKS outside src/toolkit/ whose file and kind are not
    listed, and one per listed pair that no longer occurs."""
    allowed, seen, errors = read_member_checks_allowed(), set(), []
    for rel, code in codes_outside_toolkit(src, paths):
        for n, line in enumerate(code.splitlines(), 1):
            for kind, rx, what in MEMBER_CHECKS_RE:
                for m in rx.finditer(line):
                    if (rel, kind) in allowed:
                        seen.add((rel, kind))
                        continue
                    errors.append(f"{rel}:{n}: {m.group(0)} ({what}) outside the toolkit: ask the member tables "
                                  f"(src/toolkit/rv/native.hpp), or list a read of data with its reason in "
                                  f"{os.path.relpath(MEMBER_CHECKS_ALLOWED, ROOT)}")
    errors += stale_entries(MEMBER_CHECKS_ALLOWED, allowed, seen, lambda k: f"{k[0]} makes no {k[1]} read any more")
    return errors


# A unit that carries answers, and a direct attribute access of an NM name (read, call or set).
_CARRIES = re.compile(r"\bhostran::|\b(?:call_|set_)?by_name(?:_or_none)?\(|\bcall_(?:method|host(?:_vector)?)\(")
_DIRECT_BY_NAME = re.compile(r"\.attr\((?:[^()]|\([^()]*\))*?\bNM\(\s*\"([^\"]+)\"")


def direct_by_name_in_carrying_units(src, paths):
    """One message per direct `.attr(` of an NM name in a unit outside src/toolkit/ that carries
    answers, unless BYNAME_ALLOWED lists the file and the name, and one per listed pair that no
    longer occurs."""
    allowed, seen, errors = read_reasoned_pairs(BYNAME_ALLOWED, "name"), set(), []
    for rel, code in codes_outside_toolkit(src, paths):
        if not _CARRIES.search(code):
            continue
        for n, line in enumerate(code.splitlines(), 1):
            for m in _DIRECT_BY_NAME.finditer(line):
                key = (rel, m.group(1))
                if key in allowed:
                    seen.add(key)
                    continue
                errors.append(f"{rel}:{n}: {m.group(0)}...: a direct by-name access in a unit that carries answers "
                              f"takes no road of the host-ran count: use rv::by_name / rv::call_by_name / "
                              f"rv::set_by_name, or list it with its reason in {os.path.relpath(BYNAME_ALLOWED, ROOT)}")
    errors += stale_entries(BYNAME_ALLOWED, allowed, seen,
                            lambda k: f"{k[0]} makes no direct by-name access of {k[1]} any more")
    return errors


# A count advanced by hand, and a function's definition as it opens (its name: the last word before
# its parameters, at namespace scope or as a class's member).
_HAND_ADVANCE = re.compile(r"\bhostran::advance\(")
_FUNCTION_OPENS = re.compile(r"^(?: {4})?(?:\[\[[^\]]*\]\]\s*)?(?!(?:if|for|while|switch|return|else|do|case|catch)\b)"
                             r"[A-Za-z_][\w:<>,*& \[\]]*?\b([A-Za-z_]\w*)\s*\(")


def enclosing_function(lines, i):
    """The name of the function whose definition opens last at or before line `i` (0-based) of
    `lines`, or "?"."""
    for j in range(i, -1, -1):
        m = _FUNCTION_OPENS.match(lines[j])
        if m and not lines[j].rstrip().endswith(";"):
            return m.group(1)
    return "?"


def hand_placed_advances(src, paths):
    """One message per `hostran::advance(` outside src/toolkit/ in a function that ADVANCE_ALLOWED
    does not list with its file, and one per listed pair that no longer advances."""
    allowed, seen, errors = read_reasoned_pairs(ADVANCE_ALLOWED, "function"), set(), []
    for rel, code in codes_outside_toolkit(src, paths):
        lines = code.splitlines()
        for n, line in enumerate(lines, 1):
            if not _HAND_ADVANCE.search(line):
                continue
            key = (rel, enclosing_function(lines, n - 1))
            if key in allowed:
                seen.add(key)
                continue
            errors.append(f"{rel}:{n}: hostran::advance() placed by hand in {key[1]}: take the toolkit's road for "
                          f"the step (rv/toolkit.hpp: by_name, call_by_name, call_method, call_host, ...), so that "
                          f"the callee advances the count itself, or list the function with its reason in "
                          f"{os.path.relpath(ADVANCE_ALLOWED, ROOT)}")
    errors += stale_entries(ADVANCE_ALLOWED, allowed, seen,
                            lambda k: f"{k[1]} of {k[0]} advances the count by hand no more")
    return errors


MAX_UNIT_LINES = 1600
MAX_FUNCTION_LINES = 150
# (path under src/, function name or None for the whole unit): the reason it stays longer.
SIZE_EXCEPTIONS = {}


def without_literals(code):
    """`code` (already without comments) with every string and character literal replaced by
    spaces, its line breaks kept: what the brace count reads."""
    out, i, n = [], 0, len(code)
    while i < n:
        c = code[i]
        if c == "R" and code.startswith('R"', i) and (i == 0 or not (code[i - 1].isalnum() or code[i - 1] == "_")):
            m = re.match(r'R"([^(\s]{0,16})\(', code[i:])
            if m:
                end = code.find(")" + m.group(1) + '"', i + m.end())
                j = n if end < 0 else end + len(m.group(1)) + 2
                out.append(re.sub(r"[^\n]", " ", code[i:j]))
                i = j
                continue
        if c == '"' or (c == "'" and not (i and code[i - 1].isalnum())):  # not a digit separator
            j = i + 1
            while j < n and code[j] != c and code[j] != "\n":
                j += 2 if code[j] == "\\" else 1
            out.append(" " * (j + 1 - i))
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


SCOPE_HEAD = re.compile(r"\b(namespace|struct|class|union|enum)\b[^()]*$|\bextern$")
FUNCTION_NAME = re.compile(r"([~\w:]+(?:<[^<>]*>)?)\s*\((?:[^()]|\([^()]*\))*\)[^()]*$")


def function_bodies(text):
    """(first line, lines, name) of each function body of C++ `text` defined at namespace or class
    scope: a brace whose head (the text since the last `;`, `{` or `}`) holds a parameter list,
    met where every enclosing brace opens a namespace, a class or a linkage block."""
    code = without_literals(without_comments(text))
    stack, head_start, bodies = [], 0, []
    for i, c in enumerate(code):
        if c == "{":
            head = code[head_start:i].strip()
            if SCOPE_HEAD.search(head):
                kind = "scope"
            elif all(k == "scope" for k, _, _ in stack) and ")" in head and not head.endswith("="):
                kind = "function"
            else:
                kind = "other"
            m = FUNCTION_NAME.search(head) if kind == "function" else None
            stack.append((kind, i, m.group(1) if m else head[-40:]))
            head_start = i + 1
        elif c == "}":
            if stack:
                kind, opened, name = stack.pop()
                if kind == "function":
                    first = code.count("\n", 0, opened) + 1
                    bodies.append((first, code.count("\n", 0, i) + 2 - first, name))
            head_start = i + 1
        elif c == ";":
            head_start = i + 1
    return bodies


def oversized(src, paths):
    """One message per unit or function body in `paths` (under `src`) over its bound and not
    listed in SIZE_EXCEPTIONS, and per listed one that is no longer over it."""
    errors, seen = [], set()
    for path in paths:
        with open(os.path.join(src, path), encoding="utf-8") as f:
            text = f.read()
        lines = text.count("\n")
        if lines > MAX_UNIT_LINES:
            if (path, None) in SIZE_EXCEPTIONS:
                seen.add((path, None))
            else:
                errors.append(f"{path}: {lines} lines, over {MAX_UNIT_LINES}: split it into units along its seams "
                              "(a sub-folder of units sharing an internal.hpp)")
        for first, n, name in function_bodies(text):
            if n <= MAX_FUNCTION_LINES:
                continue
            if (path, name) in SIZE_EXCEPTIONS:
                seen.add((path, name))
                continue
            errors.append(f"{path}:{first}: {name}: a body of {n} lines, over {MAX_FUNCTION_LINES}: split it "
                          "into named steps")
    for key in SIZE_EXCEPTIONS:
        if key not in seen:
            errors.append(f"tools/check_layers.py: SIZE_EXCEPTIONS lists {key[0]} {key[1] or ''}, no longer over "
                          "its bound: remove it")
    return errors


# Brace openers: what the text before a `{` makes of the scope it opens.
_OPENS_NAMESPACE = re.compile(r'\bnamespace\b[\w:\s]*$|\bextern\s+"C"\s*$')
_OPENS_CLASS = re.compile(r"\b(?:struct|class|union)\s+(?:\w+\s+|\[\[[^\]]*\]\]\s*)*\w+\b[^()]*$")
_OPENS_ENUM = re.compile(r"\benum\b")
_OPENS_CODE = re.compile(r"(?:\)|\]|\bconst|\bnoexcept|\boverride|\bfinal|\bmutable|\belse|\bdo|\btry|->\s*[\w:<>*& ]+)\s*$")
_OPENS_INIT = re.compile(r"(?:=|\w|>|,|\()\s*$")  # `x = {`, `x{`, `T<...>{`, `f(a, {`


def declarations(code):
    """(scope, statement, line) of every statement that ends with `;` in `code` (C++ without
    comments and preprocessor lines); scope is `namespace`, `class`, `enum` or `code` (a function
    body, a lambda's, a block). A brace initialiser stays inside its statement."""
    scopes, text, start, line, init, out = ["namespace"], [], 1, 1, 0, []
    for c in code:
        if c == "\n":
            line += 1
        if init:
            text.append(c)
            init += {"{": 1, "}": -1}.get(c, 0)
            continue
        if c == "{":
            t = "".join(text)
            if _OPENS_NAMESPACE.search(t):
                scopes.append("namespace")
            elif _OPENS_ENUM.search(t):
                scopes.append("enum")
            elif _OPENS_CLASS.search(t) and not re.search(r"\)\s*$", t):
                scopes.append("class")
            elif t.strip() and not _OPENS_CODE.search(t) and _OPENS_INIT.search(t):
                init = 1
                text.append(c)
                continue
            else:
                scopes.append("code")
            text = []
        elif c == "}":
            if len(scopes) > 1:
                scopes.pop()
            text = []
        elif c == ";":
            out.append((scopes[-1], "".join(text).strip(), start))
            text = []
        else:
            if not c.isspace() and not "".join(text).strip():
                start = line
            text.append(c)
    return out


# What a memo holds: a class or an object.
_HOLDS = r"\b(?:PyTypeObject\s*\*|PyObject\s*\*|O\b|py::object\b|py::handle\b)"
# (kind, what it is): the shapes of a memo (see the module's docstring).
MEMOS = [
    ("keyed", "a container keyed by a class or object pointer"),
    ("named", "a class or object kept under a name that says it remembers"),
    ("slots", "an array of pointers to entries, by a hash of their key"),
]
_KEYED = re.compile(r"\b(?:unordered_)?(?:map|multimap|set|multiset)\s*<\s*(?:const\s+)?Py(?:Type)?Object\s*\*"
                    r"|\bvector\s*<\s*std::pair\s*<\s*(?:const\s+)?Py(?:Type)?Object\s*\*")
_REMEMBERS = re.compile(r"(?:^|_)(?:last|latest|recent|seen|known|memo|cache[ds]?|answers?)(?:_|$)", re.I)
_SLOTS = re.compile(r"(?:^|_)slots?$", re.I)
# The toolkit's memo facilities: a declaration of one of these types is an instance of it.
TOOLKIT_MEMOS = re.compile(r"\b(?:NativeMembers|ModuleFunctions|DictEntryReads|ClassAttribute|Kept|Lazy"
                           r"|SpareInstances|OwnAttributes)\b")


def memos_in(code):
    """(line, kind, name) of each memo (MEMOS) declared in `code` (C++ without comments)."""
    code = re.sub(r"(?m)^[ \t]*#.*$", lambda m: " " * len(m.group(0)), code)
    holders = set(re.findall(r"\b(?:struct|class)\s+(\w+)[^;{]*\{[^{}]*?" + _HOLDS, code))
    found = []
    for scope, stmt, n in declarations(code):
        static = re.match(r"(?:\w+\s+)*static\b", stmt)
        if scope == "enum" or (scope == "code" and not static):
            continue
        head = stmt.split("=", 1)[0]
        if re.match(r"\s*(?:using|typedef|return|friend|template|static_assert)\b", stmt) or "(" in head:
            continue
        m = re.search(r"(\w+)\s*(?:\[[^\]]*\]\s*)?(?:\{[^{}]*\}\s*)?$", head.strip())
        if not m:
            continue
        name, typ, rest = m.group(1), head[:m.start(1)], head[m.end(1):]
        if TOOLKIT_MEMOS.search(typ):
            continue
        word = name.strip("_")
        word = word[2:] if word.startswith("g_") else word
        if _KEYED.search(typ):
            if scope == "namespace" or static:
                found.append((n, "keyed", name))
        elif _SLOTS.search(word) and ((re.search(r"\*\s*$", typ) and rest.lstrip().startswith("["))
                                      or re.search(r"\barray\s*<[^,]*\*\s*,", typ)):
            found.append((n, "slots", name))
        elif _REMEMBERS.search(word) and (re.search(_HOLDS, typ) or any(re.search(rf"\b{h}\b", typ) for h in holders)):
            found.append((n, "named", name))
    return found


_MEASURED = re.compile(r"measured:.*\d.*\(bench/\S+[^)]*\)")


def read_memos_allowed():
    """{(file, name): line number} of the memo lines of MEMBER_CHECKS_ALLOWED (`memo:<name>`); a
    line without its measured gain stops the check."""
    pairs = {}
    for (f, kind), n in read_reasoned_pairs(MEMBER_CHECKS_ALLOWED, "kind", lambda v: True).items():
        if not kind.startswith("memo:"):
            continue
        with open(MEMBER_CHECKS_ALLOWED, encoding="utf-8") as fh:
            reason = fh.read().splitlines()[n - 1].partition("#")[2]
        if not _MEASURED.search(reason):
            sys.exit(f"{MEMBER_CHECKS_ALLOWED}:{n}: a memo's line ends with its measured gain: "
                     "'measured: <figure> (bench/<script> <row>)'")
        pairs[(f, kind[len("memo:"):])] = n
    return pairs


def memos_outside_toolkit(src, paths):
    """One message per memo (memos_in) outside src/toolkit/ that is not listed, and one per
    listed memo that is gone."""
    allowed, seen, errors = read_memos_allowed(), set(), []
    shapes = dict(MEMOS)
    for rel, code in codes_outside_toolkit(src, paths):
        for n, kind, name in memos_in(code):
            if (rel, name) in allowed:
                seen.add((rel, name))
                continue
            errors.append(f"{rel}:{n}: {name} ({shapes[kind]}) is a memo outside the toolkit: keep it in a "
                          f"toolkit facility (src/toolkit/rv/native.hpp), take it out where it gains nothing, or "
                          f"list it with its reason and measured gain in {os.path.relpath(MEMBER_CHECKS_ALLOWED, ROOT)}")
    errors += stale_entries(MEMBER_CHECKS_ALLOWED, allowed, seen, lambda k: f"{k[0]} keeps no memo {k[1]} any more")
    return errors


def layer_of(path):
    """(index, name) of the layer of a path under src/ (extension dropped), or None."""
    stem = os.path.splitext(path)[0]
    best = None
    for i, (name, patterns) in enumerate(LAYERS):
        for p in patterns:
            if fnmatch.fnmatchcase(stem, p):
                score = (len(p) - p.count("*") * 2, not p.endswith("*"))
                if best is None or score > best[0]:
                    best = (score, i, name)
    return None if best is None else (best[1], best[2])


def sources(src=None):
    """The C++ units and headers under `src` (SRC by default), as paths relative to it."""
    src = src or SRC
    for root, _, files in os.walk(src):
        for f in files:
            if f.endswith((".cpp", ".hpp")):
                yield os.path.relpath(os.path.join(root, f), src)


def included(path):
    with open(os.path.join(SRC, path), encoding="utf-8") as f:
        for line in f:
            m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
            if m and m.group(1).endswith(".hpp"):
                yield m.group(1)


def read_allowed():
    return read_reasoned_pairs(ALLOWED, "included header")


def main(argv):
    errors, seen = [], set()
    allowed = read_allowed()
    for path in sorted(sources()):
        mine = layer_of(path)
        if mine is None:
            errors.append(f"{path}: in no layer (add its path to LAYERS in tools/check_layers.py)")
            continue
        if "--list" in argv:
            print(f"{mine[1]:34} {path}")
        for inc in included(path):
            if inc.startswith("rv/") or inc == os.path.basename(inc):
                theirs = layer_of(os.path.splitext(inc)[0])
            else:
                theirs = layer_of(inc)
            if theirs is None or theirs[0] <= mine[0]:
                continue
            key = (path, inc)
            if key in allowed:
                seen.add(key)
                continue
            errors.append(f"{path} ({mine[1]}) includes {inc} ({theirs[1]}): an upward include; "
                          "move what it needs down or call through an interface of a lower layer")
    errors += stale_entries(ALLOWED, allowed, seen, lambda k: f"{k[0]} no longer includes {k[1]} upward")
    errors += internals_outside_windows(SRC, sorted(sources()))
    errors += member_checks_outside_toolkit(SRC, sorted(sources()))
    errors += toolkit_only_outside_toolkit(SRC, sorted(sources()))
    errors += oversized(SRC, sorted(sources()))
    errors += memos_outside_toolkit(SRC, sorted(sources()))
    errors += direct_by_name_in_carrying_units(SRC, sorted(sources()))
    errors += hand_placed_advances(SRC, sorted(sources()))
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
