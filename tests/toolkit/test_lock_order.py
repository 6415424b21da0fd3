"""The engine's lock order and its checked mode (rv/lockorder.hpp, docs/lock-order.md)."""
import importlib.util
import os
import re
import subprocess
import sys
import textwrap

import pytest

import helpers

PATHS = os.pathsep.join([helpers.PKG_ROOT, helpers.TEST_PKG_ROOT])


def run_checked(code, check="1", timeout=120, appcode="1", log=None):
    """Runs `code` in a fresh interpreter with the check set to `check` (None: unset) and the check
    of application code under engine locks to `appcode`, with the report file `log` (None: none);
    answers the finished process."""
    env = helpers.child_env(PATHS)
    env.pop("RV_LOCK_ORDER_LOG", None)
    if log is not None:
        env["RV_LOCK_ORDER_LOG"] = str(log)
    env.pop("RV_LOCK_ORDER_CHECK", None)
    env["RV_APPCODE_CHECK"] = appcode
    env["RV_CARRIED_CHECK"] = "1"
    if check is not None:
        env["RV_LOCK_ORDER_CHECK"] = check
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=timeout)


@pytest.mark.parametrize("check, outer, inner, held, reports", [
    ("1", "fw_api", "runnable_data", "fw_api, runnable_data", 0),   # in order
    ("1", "runnable_data", "fw_api", "runnable_data, fw_api", 1),   # against it: reported
    ("1", "task_data", "task_data", "task_data, task_data", 1),     # two locks of one rank
    ("0", "runnable_data", "fw_api", "", 0),                        # checked mode off
    (None, "runnable_data", "fw_api", "", 0),
])
def test_takes_against_the_order_are_reported(check, outer, inner, held, reports):
    proc = run_checked(f"""
        from rvtest import sync_probe as sp
        print(sp.take_nested({outer!r}, {inner!r}))
        print(sp.take_nested({outer!r}, {inner!r}))  # a pair is reported once per process
    """, check=check)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [repr((held, reports))] * 2
    line = f"takes {inner} while holding {outer}"
    assert proc.stderr.count(line) == reports, proc.stderr
    if reports:
        assert "in <module>" in proc.stderr  # the taking thread's Python stack follows


def report_lines(stderr, line):
    """How many reports' first lines in `stderr` hold `line` (the context line names the test)."""
    return sum(line in r for r in stderr.splitlines() if r.startswith("redovurava lock order:"))


# A leaf takes no other engine lock while held, whatever the other's place in the list: (held, taken,
# the report's line or None).
@pytest.mark.parametrize("outer, inner, line", [
    ("task_data", "queue_store", None),                                          # a leaf inside a rank
    ("queue_store", "runnable_data", "takes runnable_data while holding the leaf queue_store"),
    ("queue_store", "fw_api", "takes fw_api while holding the leaf queue_store"),
    ("msg_clusters", "lazy_names", "takes lazy_names while holding the leaf msg_clusters"),  # a later leaf
    ("atomic_int", "pause_record", "takes pause_record while holding the leaf atomic_int"),  # past the 64th
])
def test_a_leaf_takes_no_other_engine_lock(outer, inner, line):
    proc = run_checked(f"""
        from rvtest import sync_probe as sp
        print(sp.take_nested({outer!r}, {inner!r}))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [repr((f"{outer}, {inner}", 0 if line is None else 1))]
    if line is None:
        assert "redovurava lock order" not in proc.stderr
    else:
        assert report_lines(proc.stderr, line) == 1, proc.stderr


# The toolkit's entry checks: (what the probe's entry asks for, the report's line or None).
@pytest.mark.parametrize("what, line", [
    ("gil", "enters probe_needs_gil without the GIL"),
    ("gil_held", None),
    ("lock", "enters probe_needs_lock without holding task_data"),
    ("lock_held", None),
    ("mutex", "enters probe_needs_mutex without holding queue_store"),
    ("mutex_held", None),
    ("rlock", "enters probe_needs_rlock without holding task_data"),
    ("rlock_held", None),
    ("engine_gil", "enters hold_output without the GIL"),
    ("engine_gil_held", None),
    ("host_gil", "enters assign_type_version without the GIL"),
    ("host_gil_held", None),
])
@pytest.mark.parametrize("check", ["1", "0"])
def test_an_entry_check_reports_what_the_function_needs_and_misses(what, line, check):
    proc = run_checked(f"""
        from rvtest import sync_probe as sp
        print(sp.check_entry({what!r}), sp.check_entry({what!r}))  # once per function and process
    """, check=check)
    assert proc.returncode == 0, proc.stderr
    # the sanitized build checks the GIL and a lock's owner also outside the checked mode
    checked = line is not None and (check == "1" or helpers.SANITIZED and what in ("gil", "lock", "engine_gil", "host_gil"))
    assert proc.stdout.split() == (["1", "1"] if checked else ["0", "0"]), proc.stderr
    if checked:
        assert report_lines(proc.stderr, line) == 1, proc.stderr
    else:
        assert "redovurava lock order" not in proc.stderr


WAIT_FOR_A_TURN = """
    import os, threading
    from rvtest import sync_probe as sp
    p = sp.TurnProbe("task_change")
    entered, release = threading.Event(), threading.Event()
    t = threading.Thread(target=lambda: p.run(lambda: (entered.set(), release.wait(60))))
    t.start()
    entered.wait(60)

    def release_once_waited_for():
        while p.waiters() < 1:
            os.sched_yield()
        release.set()

    threading.Thread(target=release_once_waited_for).start()
    wait = lambda: p.run(lambda: "after")
    held = {held!r}
    print(wait() if held is None else sp.call_holding(held, wait, False), sp.lock_order_reports())
    t.join(60)
    print("task_change" in sp.taken_ranks().split(", "))
"""


# A wait for another thread's turn (rv/turn.hpp) counts as a take of the turn's rank; the claim is
# counted among the ranks taken, not held: (the lock the waiting thread holds, the report's line).
@pytest.mark.parametrize("held, line", [
    (None, None),
    ("task_data", None),  # an earlier rank: in order
    ("task_start", "waits for the turn task_change while holding task_start"),  # the unit's own mutex
    ("runnable_data", "waits for the turn task_change while holding runnable_data"),
])
def test_a_wait_for_another_threads_turn_under_a_later_lock_is_reported(held, line):
    proc = run_checked(WAIT_FOR_A_TURN.format(held=held), appcode="0")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["after", "0" if line is None else "1", "True"], proc.stderr
    if line is None:
        assert "redovurava lock order" not in proc.stderr
    else:
        assert report_lines(proc.stderr, line) == 1, proc.stderr


def test_each_process_writes_the_ranks_it_took_at_its_exit(tmp_path):
    ranks = tmp_path / "ranks.txt"
    for outer, inner in [("fw_api", "task_data"), ("task_data", "queue_store"), ("pause_record", "atomic_int")]:
        env_code = f"""
            import os
            os.environ["RV_LOCK_ORDER_RANKS"] = {str(ranks)!r}
            from rvtest import sync_probe as sp
            sp.take_nested({outer!r}, {inner!r})
            print(sp.taken_ranks())
        """
        proc = run_checked(env_code)
        assert proc.returncode == 0, proc.stderr
        assert set(proc.stdout.strip().split(", ")) >= {outer, inner}
    lines = ranks.read_text().splitlines()
    assert {"rank fw_api", "rank task_data", "rank queue_store", "rank pause_record", "rank atomic_int"} <= set(lines)
    assert all(line.startswith("rank ") for line in lines)


def test_the_pages_rank_table_is_the_lists():
    proc = subprocess.run([sys.executable, os.path.join(helpers.REPO_ROOT, "tools", "lock_order_table.py")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr


@pytest.mark.parametrize("how", ["cleaned_up", "destroyed"])
def test_a_lock_gone_while_held_no_longer_counts_as_held(how):
    proc = run_checked(f"""
        import redovurava._qrte._duv.fwssys.fwcore.ipc.ipcp.lockres
        from rvtest import sync_probe as sp
        print(sp.take_after_gone({how!r}, "task_api", "task_board"))
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [repr(("task_board", 0))], proc.stderr
    assert "redovurava lock order" not in proc.stderr


def test_abort_mode_stops_the_process_at_the_report():
    proc = run_checked("""
        from rvtest import sync_probe as sp
        sp.take_nested("runnable_data", "fw_api")
        print("went on")
    """, check="abort")
    assert proc.returncode == -6
    assert "takes fw_api while holding runnable_data" in proc.stderr
    assert "went on" not in proc.stdout


def test_the_suite_runs_checked():
    from rvtest import sync_probe as sp

    assert sp.lock_order_checked() == (os.environ.get("RV_LOCK_ORDER_CHECK", "") not in ("", "0"))


# Python code run while the thread holds a ranked lock: (what runs, how the probe calls it, the
# check of application code, the code a report names or None).
APPCODE_CASES = [
    ("app", "hook", "1", "runs application code while holding task_board_data", "__main__:app"),
    ("app", "call_app", "1", "calls application code while holding task_board_data", "__main__:app"),
    ("app", "unlocked", "1", None, None),
    # code that application code entered under the lock runs in turn is part of that entry
    ("outer", "hook", "1", "runs application code while holding task_board_data", "__main__:outer"),
    ("app", "hook", "0", None, None),
    ("threading.current_thread", "hook", "1", None, None),   # an allowed host module's code
    ("named_thread", "hook", "1", "runs application code while holding task_board_data", "__main__:Name.__str__"),
    # a collection run under the lock: the __del__ it runs is application code
    ("collect", "hook", "1", "runs application code while holding task_board_data", "__main__:Garbage.__del__"),
]


@pytest.mark.parametrize("what, how, appcode, line, code", APPCODE_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in APPCODE_CASES])
def test_application_code_entered_under_a_ranked_lock_is_reported(what, how, appcode, line, code):
    proc = run_checked(f"""
        import functools, gc, threading
        from rvtest import sync_probe as sp

        def app():
            return sp.held_ranks()

        def outer():
            return [app() for _ in range(2)]

        class Name(str):
            def __str__(self):
                return str.__str__(self)

        class Garbage:
            def __init__(self):
                self.me = self

            def __del__(self):
                pass

        Garbage()
        f = {{"app": app, "outer": outer, "threading.current_thread": threading.current_thread, "collect": gc.collect,
              # threading's own code runs the name's __str__ (application code) in turn
              "named_thread": functools.partial(threading.Thread, name=Name("n"))}}[{what!r}]
        for _ in range(2):  # a site is reported once per process
            if {how!r} == "unlocked":
                f()
            else:
                sp.call_holding("task_board_data", f, {how!r} == "call_app")
        print(sp.appcode_checked(), sp.lock_order_reports())
    """, appcode=appcode)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(appcode == "1"), str(int(line is not None))], proc.stderr
    if line is None:
        assert "redovurava lock order" not in proc.stderr, proc.stderr
        return
    assert proc.stderr.count("redovurava lock order: ") == 1, proc.stderr
    assert line in proc.stderr and f"code: {code}, file " in proc.stderr, proc.stderr
    assert "in <module>" in proc.stderr  # the Python stack follows


def test_a_codes_entry_is_decided_under_each_rank_it_meets():
    # One code entered again and again under two ranks: one report for each rank, none for the
    # code it runs in turn.
    proc = run_checked("""
        from rvtest import sync_probe as sp

        def inner():
            return sp.held_ranks()

        def app():
            return inner()

        for _ in range(3):
            for rank in ("task_board_data", "task_api"):
                sp.call_holding(rank, app, False)
        print(sp.lock_order_reports())
    """, appcode="1")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2"], proc.stderr
    for rank in ("task_board_data", "task_api"):
        assert proc.stderr.count(f"runs application code while holding {rank} ") == 1, proc.stderr
    assert proc.stderr.count("code: __main__:app, file ") == 2 and "__main__:inner" not in proc.stderr, proc.stderr


# Host code the engine needs under its locks runs before it takes them: the system name a line's
# colour asks for (platform and re already loaded, as in most applications), the vanilla log
# front's counts (a collections.Counter, made at the first line and counted), and, at a failure's
# shutdown, a fatal entry's call stack (traceback, linecache) and the detach of a running child
# (multiprocessing's liveness, sentinel and shared-memory calls).
HOST_CODE_CASES = {
    "platform": """
        import platform, re
        from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _SystemInfo as SI
        from rvtest import sync_probe as sp
        for q in (SI._IsPlatformLinux, SI._IsPlatformMacOS, SI._IsPlatformWindows, SI._GetPlatform):
            sp.call_holding("task_board_data", q, False)
        answers = (SI._IsPlatformLinux(), SI._IsPlatformMacOS(), SI._IsPlatformWindows(), SI._GetPlatform())
        system = platform.system()
        assert answers == (system == "Linux", system == "Darwin", system == "Windows", system), answers
        print(sp.lock_order_reports())
    """,
    "vanilla_counts": """
        import collections, functools
        from redovurava._qrte._duv.fwssys.fwcore.logging import vlogfront as V
        from rvtest import sync_probe as sp
        sp.call_holding("task_board_data", V._VLoggingImpl._GetInstance, False)  # made under the lock
        impl = V._VLoggingImpl._GetInstance()
        for group in (60, 60, 7001):  # 7001: a key the counter does not hold yet
            sp.call_holding("task_board_data", functools.partial(impl._UpdateCounter, group), False)
        c = impl._counter
        assert type(c) is collections.Counter and (c[60], c[7001]) == (2, 1), c
        print(sp.lock_order_reports())
    """,
    "failure_with_a_child": """
        import os, signal, sys
        sys.path.insert(0, CHILD_TARGETS)
        import quarvex as q
        from childapps import wait_for_path
        from rvtest import sync_probe as sp
        assert q.StartQvxFW(["--log_level", "fatal"])
        p = q.XProcess(wait_for_path)
        assert p.Start("/nonexistent/release", 60) is True
        pid = p.xprocessPID
        q.LogFatal("the application gives up")
        assert q.JoinQvxFW() is False
        assert p.isAttachedToFW is False
        os.kill(pid, signal.SIGKILL)
        print(sp.lock_order_reports())
    """,
}


@pytest.mark.parametrize("case", sorted(HOST_CODE_CASES))
def test_host_code_the_engine_needs_runs_before_its_locks(case):
    targets = os.path.join(os.path.dirname(os.path.abspath(helpers.__file__)), "fwmp")
    proc = run_checked(f"CHILD_TARGETS = {targets!r}\n" + textwrap.dedent(HOST_CODE_CASES[case]))
    assert proc.returncode == 0, proc.stderr
    assert "application code" not in proc.stderr, proc.stderr
    assert proc.stdout.split()[-1:] == ["0"], proc.stdout + proc.stderr


# Where a report goes with a report file named: a take against the order into the file and on
# stderr, application code under a lock into the file alone.
@pytest.mark.parametrize("call, line, on_stderr", [
    ('sp.take_nested("runnable_data", "fw_api")', "takes fw_api while holding runnable_data", True),
    ('sp.call_holding("task_board_data", lambda: None, False)', "runs application code while holding", False),
], ids=["take", "application_code"])
def test_a_report_file_takes_the_reports(tmp_path, call, line, on_stderr):
    log = tmp_path / "reports.log"
    proc = run_checked(f"""
        from rvtest import sync_probe as sp
        {call}
    """, log=log)
    assert proc.returncode == 0, proc.stderr
    assert log.read_text().count(line) == 1
    assert proc.stderr.count(line) == int(on_stderr), proc.stderr


def test_the_session_fails_on_each_site_the_pending_list_does_not_name(tmp_path):
    """The session's reading of the report file: a site (held lock, module:function) named by the
    pending list is passed over, every other one and every take against the order is kept, once
    however many processes made it."""
    log = tmp_path / "reports.log"
    for _ in range(2):  # two processes meet the same sites
        proc = run_checked("""
            from rvtest import sync_probe as sp

            def listed():
                pass

            def new_site():
                pass

            sp.call_holding("task_board_data", listed, False)
            sp.call_holding("task_board_data", new_site, False)
            sp.call_holding("task_api", listed, False)
            sp.take_nested("runnable_data", "fw_api")
        """, log=log)
        assert proc.returncode == 0, proc.stderr
    pending = tmp_path / "pending.txt"
    pending.write_text("# held lock, code, reason\n\ntask_board_data __main__:listed  a test double asked under the lock\n")
    kept = helpers.unlisted_reports(log.read_text(), helpers.read_pending_sites(str(pending)))
    firsts = sorted(re.sub(r"^redovurava lock order: pid \d+ ", "", r.splitlines()[0]).split(" (held")[0] for r in kept)
    assert firsts == ["runs application code while holding task_api",
                      "runs application code while holding task_board_data",
                      "takes fw_api while holding runnable_data"], kept
    codes = sorted(r.splitlines()[1].split(", file ")[0].strip() for r in kept if "application code" in r.splitlines()[0])
    assert codes == ["code: __main__:listed", "code: __main__:new_site"], kept


def _rank_names():
    spec = importlib.util.spec_from_file_location("lock_order_table",
                                                  os.path.join(helpers.REPO_ROOT, "tools", "lock_order_table.py"))
    table = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(table)
    return {rank for rank, *_ in table.ranks()}


RANKS = _rank_names()  # the check follows every rank of the list


def test_each_pending_site_names_a_rank_a_code_and_its_reason():
    with open(helpers.PENDING_SITES, encoding="utf-8") as f:
        entries = [line.split(None, 2) for line in f if line.strip() and not line.startswith("#")]
    bad = [e for e in entries if len(e) < 3 or e[0] not in RANKS or ":" not in e[1] or "*" in e[1]]
    assert bad == []
    assert len({(e[0], e[1]) for e in entries}) == len(entries)  # each site once


# Eight plain threads make public calls while one thread starts, stops and joins short tasks and
# children start and end: every call answers, and no lock is taken against the order.
MIX = """
    import multiprocessing, sys, threading, time
    import quarvex as q

    class Anchor(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
            super().__init__(cfg)
            self.got = 0

        def ProcessExternalMessage(self, xmsg_, *cb):
            self.got += 1
            return q.EExecutionCmdID.CONTINUE

    class Short(q.XTask):
        def __init__(self, cyclic):
            cfg = q.XTaskConfig()
            cfg.isExternalQueueEnabled = True
            cfg.isExternalQueueBlocking = not cyclic
            cfg.isSetupPhaseEnabled = cfg.isTeardownPhaseEnabled = True
            if cyclic:
                cfg.runPhaseFrequencyMS = 2
            super().__init__(cfg)

        def SetUpXTask(self, *a, **k):
            return q.EExecutionCmdID.CONTINUE

        def RunXTask(self, *a, **k):
            return q.EExecutionCmdID.CONTINUE

        def ProcessExternalMessage(self, xmsg_, *cb):
            return q.EExecutionCmdID.CONTINUE

        def TearDownXTask(self, *a, **k):
            return q.EExecutionCmdID.CONTINUE

    def child(n):
        return n * 2

    def main(secs, method):
        multiprocessing.set_start_method(method)
        assert q.StartQvxFW(["--log_level", "warning"])
        anchor = Anchor()
        assert anchor.Start()
        end = time.monotonic() + secs
        calls = [0] * 9  # seven callers, the churn, the children
        errors = []

        def caller(k):
            i = 0
            try:
                while time.monotonic() < end:
                    op = (k + i) % 6
                    if op == 0:
                        q.SendMessage(anchor.taskUID, 7401, q.EXmsgPredefinedID.DontCare, {"k": k, "i": i})
                    elif op == 1:
                        q.BroadcastMessage(7401, q.EXmsgPredefinedID.DontCare, {"i": i})
                    elif op == 2:
                        q.LogInfo(f"caller {k} line {i}")
                    elif op == 3:
                        assert q.IsFwAvailable()
                    elif op == 4:
                        q.IsCurTaskErrorFree()
                    else:
                        q.JoinTasks(None, 0.01)
                    calls[k] += 1
                    i += 1
            except BaseException as e:
                errors.append(repr(e))

        def churn():
            i = 0
            try:
                while time.monotonic() < end:
                    t = Short(i % 2 == 0)
                    if t.Start():
                        q.SendMessage(t.taskUID, 7401)
                        t.Stop()
                        t.Join(5.0)
                    i += 1
                    calls[7] += 1
            except BaseException as e:
                errors.append(repr(e))

        def procs():
            try:
                while time.monotonic() < end:
                    p = q.XProcess(child, "c")
                    if p.Start(21):
                        assert p.Join(30.0) and p.xprocessSuppliedData == 42, p.xprocessSuppliedData
                    calls[8] += 1
            except BaseException as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=caller, args=(k,)) for k in range(7)]
        threads += [threading.Thread(target=churn), threading.Thread(target=procs)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        anchor.Stop()
        anchor.Join(10.0)
        q.StopQvxFW()
        print("JOIN", q.JoinQvxFW())
        print("CALLS", min(calls), "ERRORS", errors)

    if __name__ == "__main__":
        main(float(sys.argv[1]), sys.argv[2])
"""


@pytest.mark.slow
@pytest.mark.skipif(helpers.SANITIZED, reason=helpers.PLAIN_RUN_ONLY)
@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_public_calls_racing_task_starts_keep_the_lock_order(tmp_path, method):
    script = tmp_path / "mix.py"
    script.write_text(textwrap.dedent(MIX))
    env = helpers.child_env(PATHS, RV_LOCK_ORDER_CHECK="1")
    env.pop("RV_LOCK_ORDER_LOG", None)
    proc = subprocess.Popen([sys.executable, str(script), "20", method], env=env, cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err, timed_out = helpers.communicate_or_abort(proc, 90)
    assert not timed_out, f"no answer within 90 s:\n{out}\n{err}"
    assert proc.returncode == 0, f"{out}\n{err}"
    assert "lock order" not in err, err
    assert "JOIN True" in out, f"{out}\n{err}"
    calls = out.split("CALLS ", 1)[1].split()
    assert int(calls[0]) > 0 and out.rstrip().endswith("ERRORS []"), out


# Answers carried over Python code (rv/hostran.hpp): (the probe's call, whether the answer stood,
# the report's words, or None for no report)
CARRIED_CASES = [
    ("carry_over_unadvanced(lambda: None)", True, "carries an answer over Python code"),
    ("carry_over_unadvanced(dict)", True, None),  # no Python code ran
    ("read_refused_answer()", 5, "reads a carried answer after host code may have run"),
    ("carried_stands_after('call_app', lambda: None, None)", False, None),
]
CARRIED_IDS = [c[0].split("(")[0] + str(i) for i, c in enumerate(CARRIED_CASES)]


@pytest.mark.parametrize("call, answer, words", CARRIED_CASES, ids=CARRIED_IDS)
def test_the_checked_mode_reports_a_road_that_took_no_advance(tmp_path, call, answer, words):
    log = tmp_path / "reports.txt"
    proc = run_checked(f"""
        from rvtest import toolkit_probe as tp, sync_probe as sp
        print(tp.{call}, tp.{call}, sp.lock_order_reports())  # reported once per record and process
    """, appcode="0", log=log)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == [str(answer), str(answer), str(int(words is not None))], proc.stderr
    text = log.read_text() if log.exists() else ""
    if words is None:
        assert "redovurava lock order" not in text
    else:
        assert text.count(words) == 1, text
        assert "record: toolkit_probe:" in text and "in <module>" in text


# Answers carried over a C callable while another thread runs Python code the whole time (it waits
# for the GIL whenever this one holds it): (the callable; the report's words, or None for none)
OTHER_THREAD_CASES = [
    ("functools.partial(time.sleep, 0.2)", "over a hand-over of the GIL to another thread"),
    ("functools.partial(held.acquire, True, 0.2)", "over a hand-over of the GIL to another thread"),  # a bound C method
    ("dict", None),  # keeps the GIL: the other thread runs nothing meanwhile
    ("lambda: None", "over Python code"),
]


@pytest.mark.parametrize("callable_, words", OTHER_THREAD_CASES, ids=["partial", "bound", "dict", "function"])
def test_the_checked_mode_reports_a_carry_over_another_threads_code(tmp_path, callable_, words):
    log = tmp_path / "reports.txt"
    proc = run_checked(f"""
        import functools, threading, time
        from rvtest import toolkit_probe as tp, sync_probe as sp
        held = threading.Lock()
        held.acquire()
        stop, running = threading.Event(), threading.Event()

        def spin():
            running.set()
            while not stop.is_set():
                pass

        th = threading.Thread(target=spin)
        th.start()
        assert running.wait(30.0)
        f = {callable_}
        for _ in range(25):  # (the GIL given up while the other thread was not scheduled: again)
            stood = tp.carry_over_unadvanced(f)
            if sp.lock_order_reports():
                break
        stop.set()
        th.join(30.0)
        print(stood, sp.lock_order_reports())
    """, appcode="0", log=log)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", str(int(words is not None))], proc.stderr
    text = log.read_text() if log.exists() else ""
    if words is None:
        assert "redovurava lock order" not in text
    else:
        assert text.count(words) == 1 and "record: toolkit_probe:unadvanced" in text, text


def test_outside_the_checked_mode_nothing_is_reported(tmp_path):
    proc = run_checked("""
        from rvtest import toolkit_probe as tp
        print(tp.carry_over_unadvanced(lambda: None), tp.read_refused_answer())
    """, check="0", appcode="0", log=tmp_path / "reports.txt")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True", "5"]
    assert not (tmp_path / "reports.txt").exists()


def test_public_calls_from_a_collection_under_an_engine_lock_refuse_and_report_once():
    """A __del__ that a collection runs while the thread holds an engine lock makes public calls:
    each answers its refusal at once (no deadlock, no take against the order), each refusal is
    reported once per call on the process's standard error, and the same calls made after the lock
    is given back work."""
    proc = run_checked("""
        import gc
        import quarvex as q
        from rvtest import sync_probe as sp

        class Idle(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.runPhaseFrequencyMS = 20
                super().__init__(cfg)

            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE

        assert q.StartQvxFW(["--fw_log_level", "warning"]) is True
        t = Idle()
        assert t.Start() is True
        answers = []

        class Garbage:
            def __init__(self):
                self.me = self

            def __del__(self):
                answers.append((t.Stop(), t.Join(1.0), q.IsTaskRunning(t.taskUID), q.SendMessage(t.taskUID, 1),
                                q.BroadcastMessage(1), q.JoinTasks([t.taskUID], 0.1), q.StopQvxFW()))

        for _ in range(2):
            Garbage()
            sp.call_holding("task_data", gc.collect, False)
        assert q.IsTaskRunning(t.taskUID) is True
        assert t.Stop() is True and t.Join(10.0) is True
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
        print(answers, sp.lock_order_reports())
    """, appcode="0", timeout=60)
    assert proc.returncode == 0, proc.stderr
    refusal = "(False, False, False, 0, 0, 0, False)"
    assert proc.stdout.splitlines()[-1] == f"[{refusal}, {refusal}] 0", proc.stdout + proc.stderr
    refused = [ln for ln in proc.stderr.splitlines() if ": refused: called while this thread holds the engine's locks" in ln]
    calls = sorted(ln.split(": ")[2] for ln in refused)
    assert [c.split(" of task:")[0] for c in calls] == sorted(
        ["BroadcastMessage()", "IsTaskRunning()", "Join()", "JoinTasks()", "SendMessage()", "Stop()", "StopQvxFW()"]), \
        proc.stderr
    assert "redovurava lock order" not in proc.stderr, proc.stderr


@pytest.mark.parametrize("check", ["1", "0"])
def test_a_step_waiting_for_a_last_give_made_without_the_gil_still_runs(check):
    """The step a thread's last give runs (the console lines decided under an engine lock) runs
    when that give is made with the GIL released, on another thread too: it is not dropped."""
    proc = run_checked("""
        import threading, time
        from rvtest import sync_probe as sp

        t = threading.Thread(target=sp.step_after_a_give_without_gil)
        t.start()
        t.join(10.0)
        deadline = time.monotonic() + 10.0
        while sp.steps_after_give() == 0 and time.monotonic() < deadline:
            time.sleep(0.005)
        print(sp.steps_after_give())
    """, check=check, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["1"], proc.stdout + proc.stderr


def test_public_calls_from_collections_during_sends_neither_deadlock_nor_take_against_the_order():
    """A sender makes a garbage cycle before each send with the collector's first threshold low, so
    that a collection (and the cycle's __del__, which stops the current receiver and asks whether it
    runs) comes at a random allocation, inside the send's engine code too: the run ends within its
    bound, no take against the order is reported, and every refusal is reported, once per call."""
    proc = run_checked("""
        import gc, random
        import quarvex as q

        class Rcv(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.isExternalQueueEnabled = cfg.isExternalQueueBlocking = True
                super().__init__(cfg)

            def ProcessExternalMessage(self, xmsg_, *cb):
                return q.EExecutionCmdID.CONTINUE

        answers = []

        class Killer:
            def __init__(self):
                self.me = self

            def __del__(self):
                r = rcvs[min(len(answers), len(rcvs) - 1)]
                answers.append((r.Stop(), q.IsTaskRunning(r.taskUID)))

        class Snd(q.XTask):
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.runPhaseFrequencyMS = 0
                super().__init__(cfg)

            def RunXTask(self):
                rng = random.Random(4)
                for seq in range(300):
                    Killer()
                    gc.set_threshold(rng.randint(1, 8), 10, 10)
                    q.SendMessage(rcvs[min(len(answers), len(rcvs) - 1)].taskUID, 1)
                    gc.set_threshold(700, 10, 10)
                return q.EExecutionCmdID.STOP

        assert q.StartQvxFW(["--fw_log_level", "error"]) is True
        rcvs = [Rcv() for _ in range(100)]
        assert all(r.Start() for r in rcvs)
        s = Snd()
        assert s.Start() is True and s.Join(60.0) is True
        gc.collect()
        assert q.StopQvxFW() is True and q.JoinQvxFW() is True
        print("STOPS", sum(1 for stopped, _ in answers if not stopped))
    """, appcode="0", timeout=90)
    assert proc.returncode == 0, proc.stderr
    assert "redovurava lock order" not in proc.stderr, proc.stderr
    refused = [ln.split(": ")[2].split(" of ")[0] for ln in proc.stderr.splitlines() if ": refused: called while" in ln]
    assert len(refused) == len(set(refused)), proc.stderr
    # a Stop() refused answers False (every other one stops a running receiver, which answers True)
    assert ("Stop()" in refused) == (proc.stdout.split("STOPS ")[1].split()[0] != "0"), proc.stdout + proc.stderr
