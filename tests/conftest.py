import collections
import importlib.util
import os
import signal
import sys
import tempfile

import pytest

# Test files are imported by path (--import-mode=importlib, so that files of the same name
# may sit in different folders) and nothing puts their folders on sys.path: the shared
# helper module of this folder is made importable here, by its plain name `helpers`.
_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

import helpers  # noqa: E402  (puts the built package trees on sys.path)

# The engine's lock order is checked in every test process and in every interpreter a test starts
# (docs/lock-order.md): a take against the order is reported into the session's report file, and
# a session whose file holds a report fails. The controller names the file; workers and children
# inherit both variables. RV_LOCK_ORDER_CHECK=0 runs the suite unchecked. Application code entered
# under an engine lock is reported too (RV_APPCODE_CHECK=0 turns that off); a report of a site that
# the pending list (appcode-pending.txt beside this file) names is passed over, any other fails the
# session. An answer carried over Python code that took no road of the host-ran count
# (rv/hostran.hpp) is reported too and fails the session (RV_CARRIED_CHECK=0 turns that off).
os.environ.setdefault("RV_LOCK_ORDER_CHECK", "1")
os.environ.setdefault("RV_APPCODE_CHECK", "1")
os.environ.setdefault("RV_CARRIED_CHECK", "1")


def pytest_configure(config):
    if hasattr(config, "workerinput") or os.environ.get("RV_LOCK_ORDER_LOG"):
        return
    fd, path = tempfile.mkstemp(prefix="rv-lock-order-", suffix=".log")
    os.close(fd)
    os.environ["RV_LOCK_ORDER_LOG"] = path
    config._rv_lock_order_log = path
    # Every process appends the ranks it took to this file at its exit: a whole-suite run fails
    # naming a rank of the engine's list that no process took.
    fd, path = tempfile.mkstemp(prefix="rv-lock-ranks-", suffix=".txt")
    os.close(fd)
    os.environ["RV_LOCK_ORDER_RANKS"] = path
    config._rv_lock_ranks = path


def _runs_whole_suite(session):
    """Whether the session ran every test of the suite: no paths, keywords, marks or deselections
    chosen, and not stopped early."""
    opt = session.config.option
    return (session.config.args_source == pytest.Config.ArgsSource.TESTPATHS and not opt.keyword
            and not opt.markexpr and not getattr(opt, "deselect", None) and not getattr(opt, "lf", False)
            and not session.shouldstop and session.exitstatus in (pytest.ExitCode.OK, pytest.ExitCode.TESTS_FAILED))


def _ranks_never_taken(session, path):
    """The ranks of the engine's list (rv/lockorder.hpp) that no process of the session took."""
    with open(path, encoding="utf-8", errors="replace") as f:
        taken = {line.split()[1] for line in f if line.startswith("rank ")}
    taken |= _engine_ranks_taken_here()  # the tests ran here too (no workers)
    spec = importlib.util.spec_from_file_location(
        "lock_order_table", os.path.join(os.path.dirname(_HERE), "tools", "lock_order_table.py"))
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)
    return [rank for rank, *_ in table.ranks() if rank not in taken]


def _engine_ranks_taken_here():
    """The ranks this process took so far (none when it loaded no engine module)."""
    if "rvtest.sync_probe" not in sys.modules and "redovurava" not in sys.modules:
        return set()
    from rvtest import sync_probe
    return {n for n in sync_probe.taken_ranks().split(", ") if n}


def _check_every_rank_taken(session):
    path = getattr(session.config, "_rv_lock_ranks", None)
    if hasattr(session.config, "workerinput") and os.environ.get("RV_LOCK_ORDER_RANKS"):
        # A worker writes its ranks now: the controller's check may run before the worker's exit.
        taken = _engine_ranks_taken_here()
        if taken:
            with open(os.environ["RV_LOCK_ORDER_RANKS"], "a", encoding="utf-8") as f:
                f.write("".join(f"rank {n}\n" for n in sorted(taken)))
    if not path:
        return
    checked = _runs_whole_suite(session) and os.environ.get("RV_LOCK_ORDER_CHECK", "") not in ("", "0")
    missing = _ranks_never_taken(session, path) if checked else []
    os.unlink(path)
    if missing:
        tr = session.config.pluginmanager.get_plugin("terminalreporter")
        if tr:
            tr.write_sep("=", "lock ranks no test took (rv/lockorder.hpp, docs/lock-order.md)", red=True)
            tr.write_line(", ".join(missing))
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


@pytest.fixture(autouse=True)
def _lock_order_context(request):
    """Names the running test in every lock-order report of this process and of the interpreters
    the test starts (they inherit the variable)."""
    os.environ["RV_LOCK_ORDER_CONTEXT"] = request.node.nodeid
    yield
    os.environ.pop("RV_LOCK_ORDER_CONTEXT", None)


def _tell_pending_sites_not_met(session, raw, pending):
    """A whole checked run names the pending sites no process met (candidates to leave the list;
    a site met only by some interpreters or races is not one), without failing the session."""
    if not _runs_whole_suite(session) or os.environ.get("RV_APPCODE_CHECK", "") in ("", "0"):
        return
    unmet = helpers.pending_sites_not_met(raw, pending)
    tr = session.config.pluginmanager.get_plugin("terminalreporter")
    if unmet and tr:
        tr.write_sep("-", f"{len(unmet)} pending sites no process met in this run (tests/appcode-pending.txt)")
        for held, code in unmet:
            tr.write_line(f"{held} {code}")


def pytest_sessionfinish(session, exitstatus):
    _check_every_rank_taken(session)
    path = getattr(session.config, "_rv_lock_order_log", None)
    if not path:
        return
    pending = helpers.read_pending_sites()
    with open(path, encoding="utf-8", errors="replace") as f:
        raw = f.read()
    text = "".join(helpers.unlisted_reports(raw, pending))
    os.unlink(path)
    _tell_pending_sites_not_met(session, raw, pending)
    if text:
        tr = session.config.pluginmanager.get_plugin("terminalreporter")
        if tr:
            tr.write_sep("=", "engine locks taken against the lock order, or application code run under one (docs/lock-order.md)", red=True)
            tr.write_line(text)
            # The reports' first lines again, last, with the Python frames nearest the take: a log
            # that keeps only the end of the output still names each pair and where it was taken.
            tr.write_sep("-", "lock order reports, in short", red=True)
            for report in text.split("redovurava lock order: ")[1:]:
                lines = report.splitlines()
                during = [line for line in lines[1:] if line.lstrip().startswith("during: ")]
                frames = [line for line in lines[1:] if line.lstrip().startswith("File ")]
                tr.write_line(lines[0])
                for line in during[:1] + frames[-6:]:
                    tr.write_line("    " + line.strip())
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


# A run started in the background inherits SIGINT ignored, and Python then keeps it
# ignored: `_thread.interrupt_main()` would do nothing and the tests of keyboard
# interrupts during waits would wait for an interrupt that never comes.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


Report = collections.namedtuple("Report", "log_type code text fatal xcp traceback")
Report.__doc__ = """One report as a logging front end received it: log type ("ERR", "FTL", "FTL_BU", ...),
signed error value, message, fatal flag of an internal-error report (None for other reports),
and the exception and traceback the report carries; absent parts are None."""


class ReportLog:
    """The reports the engine made while the `reports` fixture is active, fed by the logging
    front ends directly (not parsed from the console), from every thread."""

    def __init__(self, records):
        self._records = records

    def take(self):
        """The reports since the last call, oldest first."""
        from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

        new = self._records[:]
        del self._records[: len(new)]
        return [Report(t, c.toSInt if isinstance(c, _EFwErrorCode) else c, *rest) for t, c, *rest in new]

    def codes(self):
        """Signed error values of the reports since the last call; reports without a code are left out."""
        return [r.code for r in self.take() if r.code is not None]


@pytest.fixture
def reports():
    """A ReportLog of the reports made during the test."""
    from rvtest import report_tap

    yield ReportLog(report_tap.start())
    report_tap.stop()


@pytest.fixture
def log_config():
    """Sets the shared logging configuration for the test: `log_config(rel=..., level=...,
    user=..., vse=...)` (level names of _ELogLevel); the defaults and a fresh vanilla logging
    state are back afterwards."""
    from redovurava._qrte._duv.fwssys.fwcore.logging import logdecls as D, vlogfront as V
    from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd

    def fresh():
        D._LogConfig()._RestoreDefault()
        V._VLoggingImpl._DepInjection(_EDepInjCmd.eInject, False)

    def set_config(rel=True, level="eError", user="eInfo", vse=False):
        D._LogConfig(bRelMode_=rel, eLogLevel_=D._ELogLevel[level], eUserLogLevel_=D._ELogLevel[user], bVSEMode_=vse)

    fresh()
    yield set_config
    fresh()


@pytest.fixture(autouse=True)
def _no_lc_monitor_left():
    """A lifecycle monitor that a test constructed registers itself with the load-block
    classes; none is left registered for the next test (tasks would register with it)."""
    yield
    tlb = sys.modules.get("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchtlb")
    if tlb is not None:
        tlb._LcCeaseTLB._SetLcMonitorImpl(None)
        tlb._LcDynamicTLB._SetLcMonitorImpl(None)
        tlb._LcDummyDynamicTLB._CleanUpDummyTLB()
    mon = sys.modules.get("redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcwatchimpl")
    if mon is not None:
        setattr(mon._LcMonitorImpl, "_LcMonitorImpl__theLcMon", None)


@pytest.fixture(autouse=True)
def _no_lc_failure_left():
    """No lifecycle failure outlives its test: the failure record is cleared, and a published
    history that records a failure (the lifecycle tests publish their own and fail it on
    purpose) is cleaned up, so that it reads failure free. Left in place, it refuses every
    later task creation with "The lifecycle has failed, no task can be created"."""
    yield
    mod = sys.modules.get("redovurava._qrte._duv.fwssys.fwcore.lc.lcxphase")
    if mod is None:
        return
    mod._LcFailure._ClearInstance()
    hist = mod._LcFailure._GetLcXPhaseHistory()
    if hist is not None and not hist.isFailureFree:
        hist._CleanUpByOwnerRequest()


@pytest.fixture(autouse=True)
def _log_agent_prints():
    """The log-reader agent prints every line at once (its direct state) when a test has
    ended: one left collecting or silent is brought back (an attached one cannot be)."""
    yield
    mod = sys.modules.get("redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy")
    agent = None if mod is None else mod._LogRDEnvoy.singleton
    if agent is None or not agent._isValid or agent.logRDService is not None:
        return
    if agent.backlog is None and agent.consoleSink is None:
        agent._AActivate()
    if agent.backlog is not None:
        agent._ADeactivate(True)


@pytest.fixture
def terminal_stdout(capsys, monkeypatch):
    """The captured standard output answers that it is a terminal, and NO_COLOR is unset: the
    console sink prints its colour codes there."""
    from _pytest.capture import CaptureIO

    monkeypatch.delenv("NO_COLOR", raising=False)
    monkeypatch.setattr(CaptureIO, "isatty", lambda self: True)
    return capsys


@pytest.fixture
def fresh_agent():
    """A log-reader agent of the test's own, registered in place of the process's one (which
    is put back afterwards): it may be attached to a service, which no agent undoes."""
    from redovurava._qrte._duv.fwssys.fwcore.logrd.logrdenvoy import _LogRDEnvoy

    saved = _LogRDEnvoy.singleton
    _LogRDEnvoy.singleton = None
    agent = _LogRDEnvoy()
    try:
        yield agent
    finally:
        agent._CleanUp()
        _LogRDEnvoy.singleton = saved
