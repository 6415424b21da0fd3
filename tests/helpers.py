"""Shared test helpers: where the built packages are, discovery of the built modules, and
snippets run in fresh interpreters. Test files import it as `helpers`."""
import inspect
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_BUILD = os.path.join(REPO_ROOT, "build")

# The built package trees (the Makefile points these at its build directory).
PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(_BUILD, "pkg"))
TEST_PKG_ROOT = os.environ.get("RV_TEST_PKG_ROOT", os.path.join(_BUILD, "testpkg"))

# Whether the run is against the sanitized engine (`make test-asan` preloads the sanitizer runtimes):
# it is many times slower, so the largest loads are left to the plain run, their smaller twins
# cover the same code paths.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
PLAIN_RUN_ONLY = "a load this large is run against the plain engine only"

for _path in (TEST_PKG_ROOT, PKG_ROOT):
    if _path not in sys.path:
        sys.path.insert(0, _path)


def readme_quick_start():
    """The first python code block under the README's heading "Quick start"."""
    with open(os.path.join(REPO_ROOT, "README.md"), encoding="utf-8") as f:
        text = f.read()
    heading = re.search(r"^#+ Quick start\s*$", text, re.M)
    assert heading, "README.md has no heading 'Quick start'"
    following = re.search(r"^#", text[heading.end():], re.M)
    section = text[heading.end():heading.end() + following.start()] if following else text[heading.end():]
    block = re.search(r"^```python\n(.*?)^```", section, re.M | re.S)
    assert block, "no python block under 'Quick start'"
    return block.group(1)


def built_module_files(root=PKG_ROOT):
    """Paths, relative to the package tree, of every extension module file in it (whatever its
    suffix; the engine library's folder aside), sorted."""
    found = []
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != "_lib" and not d.startswith("__")]
        found += [os.path.relpath(os.path.join(base, f), root) for f in files if f.endswith(".so")]
    return sorted(found)


def built_modules(root=PKG_ROOT):
    """Dotted names of every extension module in the built package tree, sorted (a module's file
    name is its name and the interpreter's extension suffix, `basetypes.cpython-311-x86_64-linux-gnu.so`)."""
    return sorted(os.path.dirname(f).replace(os.sep, ".") + "." + os.path.basename(f).split(".", 1)[0]
                  for f in built_module_files(root))


# Test ports lie below the kernel's ephemeral range (32768 up on Linux), which the kernel hands to
# client sockets and to binds on port 0: a port taken from there can be given to another test's
# socket before this test's listener binds it. Each pytest worker draws from its own slice, in turn
# from a random start, so that two tests running at once do not pick the same port.
_PORT_FIRST, _PORT_SLICE, _PORT_SLICES = 20000, 600, 20
_port_next = None


def free_port(host="127.0.0.1"):
    """A TCP port on `host` that nothing is bound to now, from this worker's slice of test ports."""
    import random
    import socket
    global _port_next
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    first = _PORT_FIRST + (int(worker[2:] or 0) % _PORT_SLICES) * _PORT_SLICE
    if _port_next is None:
        _port_next = random.randrange(_PORT_SLICE)
    for _ in range(_PORT_SLICE):
        port, _port_next = first + _port_next, (_port_next + 1) % _PORT_SLICE
        with socket.socket() as s:
            try:
                s.bind((host, port))
            except OSError:
                continue
            return port
    raise RuntimeError(f"no free test port in {first}..{first + _PORT_SLICE - 1}")


def child_env(pythonpath=PKG_ROOT, base=None, **extra):
    """The environment of a fresh interpreter a test starts: `base` (this process's environment by
    default) with `pythonpath` as PYTHONPATH and the fault handler on, so that a child aborted at
    its limit (communicate_or_abort) or crashing prints every thread's stack."""
    return dict(os.environ if base is None else base, PYTHONPATH=pythonpath, PYTHONFAULTHANDLER="1", **extra)


def run_snippet(code, pythonpath=PKG_ROOT, timeout=60):
    """Runs `code` in a fresh interpreter; returns its stdout. Fails the test on a non-zero exit
    and on a snippet that outlives `timeout` (aborted, with its threads' stacks)."""
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(pythonpath),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, hung = communicate_or_abort(proc, timeout)
    assert not hung, f"snippet did not end within {timeout} s:\n{out}\n{err}"
    assert proc.returncode == 0, f"snippet failed:\n{out}\n{err}"
    return out


def communicate_or_abort(proc, timeout):
    """Waits for `proc`'s output within `timeout`; answers (stdout, stderr, timed out). A process
    that outlives it gets SIGABRT first (its fault handler prints every thread's stack), then, 10 s
    later, SIGKILL."""
    try:
        out, err = proc.communicate(timeout=timeout)
        return out, err, False
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGABRT)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        return out, err, True


def code(name):
    """Signed value of the error code `name` (for example "FE_00420"), as reports carry it."""
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    return _EFwErrorCode[name].toSInt


def classes_of(obj, qual_prefix=None):
    """Classes defined in a module or class (not re-exported ones), recursing into nested classes.
    A module that makes a class on its first look-up (its __getattr__) and lists it in its
    __dir__ has it made here."""
    if inspect.ismodule(obj) and "__dir__" in vars(obj):
        for name in dir(obj):
            getattr(obj, name, None)
    for name, value in vars(obj).items():
        if not inspect.isclass(value):
            continue
        if qual_prefix is not None and value.__qualname__ != f"{qual_prefix}.{name}":
            continue
        yield value
        yield from classes_of(value, value.__qualname__)


def same_lines(text):
    """Console text with what differs from one call to the next (time stamps, unique ids of
    vanilla lines) replaced by fixed marks and without colour codes (the console sink
    highlights by default), to compare two outputs of the same requests."""
    import re

    text = re.sub(r"\x1b\[\d+m", "", text)
    text = re.sub(r"\d\d:\d\d:\d\d\.\d\d\d|--:--:--\.---", "<time>", text)
    return re.sub(r"(?m)^\[\d+\] ", "[<uid>] ", text)


STARTUP_PASS = 4711


def startup_config(fw=None, user=None, release=True, options=()):
    """A startup configuration made as the framework makes it (startup policy, start options, then
    the configuration, all with the pass STARTUP_PASS), for the levels `fw` and `user` (_ELogLevel
    members; default: the shared logging configuration's current ones). With `release` false the
    policy is a subclass that answers development mode."""
    from redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
    from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
    from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
    from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _LogConfig

    class DevPolicy(_CoreStartupPolicy):
        _isReleaseModeEnabled = False

    current = _LogConfig()
    fw = current.logLevel if fw is None else fw
    user = current.userLogLevel if user is None else user
    policy = (_CoreStartupPolicy if release else DevPolicy)(STARTUP_PASS)
    opts = _SvcOptionsImpl(STARTUP_PASS, policy, ["--fw_log_level", fw.compactName.lower(), "--log_level",
                                                  user.compactName.lower(), *options])
    return _CoreStartupConfig(STARTUP_PASS, policy, opts)


# For a child script whose reports are taken into `log` (report_tap): `codes()` answers the
# (log type, code) pairs made since its last call, leaving out the dispatcher's counted report of
# sends to the unknown receiver 987654 (it comes when the episode ends), whose counts go to
# `refused`.
REPORT_CODES_BESIDE_UNKNOWN_RECEIVER = """
def codes():
    taken = log[:]
    del log[:len(taken)]
    refused.extend(int(str(r[2]).split()[0]) for r in taken if "send(s) to task 987654 refused" in str(r[2]))
    return [(r[0], r[1].toSInt if hasattr(r[1], "toSInt") else r[1]) for r in taken
            if "send(s) to task 987654 refused" not in str(r[2])]


refused = []
"""

# For a child script that imports quarvex as `q`: `cfg(setup)` makes the configuration of an
# application task with a blocking external queue, and its setup phase enabled where asked.
SEND_TASK_CFG = """def cfg(setup=False):
    c = q.XTaskConfig()
    c.isExternalQueueEnabled = c.isExternalQueueBlocking = True
    c.isSetupPhaseEnabled = setup
    return c"""

# SEND_TASK_CFG and the base classes of a snippet's tasks: a `Receiving` task hands each message to
# its `noted(m)`; a `Sending` task runs its `steps()` in its setup phase and then, whatever they did,
# its `finished()`, and takes the messages sent to it without a word.
SEND_TASKS = SEND_TASK_CFG + """


class Receiving(q.XTask):
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        self.noted(m)
        return q.EExecutionCmdID.CONTINUE
    def noted(self, m):
        pass


class Sending(q.XTask):
    def __init__(self):
        super().__init__(cfg(setup=True))
    def SetUpXTask(self, *a, **k):
        try:
            self.steps()
        finally:
            self.finished()
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, m, *cb):
        return q.EExecutionCmdID.CONTINUE
    def finished(self):
        pass"""

# A snippet's receiving task (after SEND_TASK_CFG): `Sink` notes each message's label in `got` and
# releases `arrived` once per message.
LABEL_SINK = """got, arrived = [], threading.Semaphore(0)


class Sink(q.XTask):
    def __init__(self):
        super().__init__(cfg())
    def ProcessExternalMessage(self, m, *cb):
        got.append(int(m.msgHeader.msgLabel))
        arrived.release()
        return q.EExecutionCmdID.CONTINUE"""

# The end of a snippet with LABEL_SINK and a sending task class `Sender` whose setup phase sends to
# `sink`, notes a round per send in `rounds` and sets `made` when done: `run_pair(accepted)` starts
# the framework and both tasks, awaits the setup and then every message of a round that
# `accepted(round)` tells accepted, and stops and joins the tasks and the framework.
PAIR_RUN = """rounds, made = [], threading.Event()


def run_pair(accepted):
    global sink
    assert q.StartQvxFW()
    sink, snd = Sink(), Sender()
    assert sink.Start() and snd.Start()
    assert made.wait(30)
    assert all(arrived.acquire(timeout=30) for _ in range(sum(1 for r in rounds if accepted(r))))
    snd.Stop(); sink.Stop(); snd.Join(10); sink.Join(10)
    q.StopQvxFW(); q.JoinQvxFW()"""


def replacing_step(cls, member, seen, monkeypatch, patch):
    """A subclass of `cls`, or (`patch`) `cls` itself patched, replacing `member` (a step taking a
    state first) with one that notes the state it is asked for in `seen` and then runs the class's
    own."""
    own = getattr(cls, member)

    def noted(self, state, *args, **kwargs):
        seen.append(state)
        if not patch:  # the base's own, as a subclass reaches it
            return getattr(super(Sub, self), member)(state, *args, **kwargs)
        return own(self, state, *args, **kwargs)

    # named as the member: the binding layer tells the base's call from a subclass's method from a
    # new call by the calling function's name
    noted.__code__ = noted.__code__.replace(co_name=member)
    Sub = type("Sub", (cls,), {member: noted})
    if not patch:
        return Sub
    monkeypatch.setattr(cls, member, noted)
    return cls


def counting(base, name, asked):
    """`base`'s member `name` wrapped so that each call (or read) is counted in `asked`."""
    own = base.__dict__.get(name) or getattr(base, name)
    if isinstance(own, property):
        return property(lambda self: asked.append(name) or own.__get__(self))

    def hook(self, *args, **kwargs):
        asked.append(name)
        return own(self, *args, **kwargs)
    return hook


class BlockingStream:
    """A stream to put in place of the standard output: its first write blocks until `release` is
    set (`entered` is set meanwhile); it records each line with whether `release` was set by then,
    and sets `second` at the second line."""

    def __init__(self):
        self.entered, self.release, self.second = threading.Event(), threading.Event(), threading.Event()
        self.lines = []

    def write(self, s):
        if not self.entered.is_set():
            self.entered.set()
            self.release.wait(10)
        self.lines.append((s, self.release.is_set()))
        if len(self.lines) == 2:
            self.second.set()
        return len(s)

    def flush(self):
        pass


# The sites of application code under an engine lock that the suite still meets (conftest.py).
PENDING_SITES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "appcode-pending.txt")


def read_pending_sites(path=PENDING_SITES):
    """The sites of application code under an engine lock still to be mended: a set of
    (held lock, "module:function") from the list's lines ("held_lock module:function reason";
    blank lines and lines starting with # left out)."""
    sites = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split(None, 2)
            if fields and not fields[0].startswith("#"):
                sites.add((fields[0], fields[1]))
    return sites


def _appcode_site(lines):
    """The (held lock, "module:function") of a report's `lines` of application code run under an
    engine lock; None for any other report."""
    head = lines[0]
    if "application code while holding " in head and len(lines) > 1 and lines[1].startswith("  code: "):
        held = head.split("application code while holding ", 1)[1].split()[0]
        return (held, lines[1][len("  code: "):].split(", file ", 1)[0])
    return None


def pending_sites_not_met(text, pending):
    """The sites of `pending` that no report of the report file's `text` names, sorted."""
    met = {_appcode_site(r.splitlines()) for r in text.split("redovurava lock order: ")[1:]}
    return sorted(pending - met)


def unlisted_reports(text, pending):
    """The reports of the report file's `text` that fail the session, each once per kind: every
    take against the order, and application code under a lock unless `pending` names its site;
    one report per (held lock, code) however many processes made it."""
    kept, seen = [], set()
    for report in text.split("redovurava lock order: ")[1:]:
        lines = report.splitlines()
        head = lines[0]
        site = _appcode_site(lines)
        if site in pending:
            continue
        key = site or head.split(" ", 2)[-1]
        if key not in seen:
            seen.add(key)
            kept.append("redovurava lock order: " + report)
    return kept
