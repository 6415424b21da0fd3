"""End-to-end scenarios of the public package's calls, run in a fresh child process by
test_e2e_public.py through scenarios.py: the calls before the start and after the join answer
neutrally, a second start is refused, a task exception raised by a public call inside a task
reaches the task's code, and the framework's failure shows through the public queries."""
import threading

from fwkit import history_has, settle_threads, thread_set, wait_for

FATAL_TEXT = "a fatal error logged on purpose"


def reports():
    from rvtest import report_tap

    return report_tap.start()


def codes_of(records):
    from redovurava._qrte._duv.fwssys.fwerrh.coreerrorcodes import _EFwErrorCode

    return [(_EFwErrorCode(c) if not isinstance(c, _EFwErrorCode) else c).name
            for _, c, *_ in records if c is not None]


def neutral_answers(q):
    """What the calls answer while no framework runs."""
    out = ["old"]
    return dict(available=q.IsFwAvailable(), stop=q.StopQvxFW(), join=q.JoinQvxFW(),
                join_tasks=(q.JoinTasks(None, 0.1, unjoinedList=out), out),
                terminate=q.TerminateProcesses(), running=q.IsTaskRunning(501001), ctask=q.GetCTask(),
                start_methods=q.GetDefinedStartMethdsNameList())


NEUTRAL = dict(available=False, stop=False, join=False, join_tasks=(0, []), terminate=0, running=False,
               ctask=None, start_methods=None)


def public_calls(via):
    """Neutral answers before the start; a start and a refused second start (UE_00001); a public
    task whose run phase logs a fatal error through the public call gets the task exception and
    lets it go, which fails the lifecycle; the join answers False; neutral answers afterwards.
    No request fails with UE_00273 on the way."""
    import quarvex as q

    got = reports()
    assert neutral_answers(q) == NEUTRAL
    before = thread_set()
    assert q.StartQvxFW() is True and q.IsFwAvailable() is True and q.IsLcFailureFree() is True
    assert q.StartQvxFW() is False and "UE_00001" in codes_of(got)
    assert q.GetCurrentStartMethodName() in q.GetDefinedStartMethdsNameList()

    caught, ran = [], threading.Event()

    class Fatal(q.XTask):
        def __init__(self):
            cfg = q.XTaskConfig()
            cfg.runPhaseFrequencyMS = 20
            super().__init__(cfg)

        def RunXTask(self):
            try:
                q.LogFatal(FATAL_TEXT)
            except q.ITaskException as e:
                caught.append(e)
                raise
            finally:
                ran.set()
            return q.EExecutionCmdID.CONTINUE

    task = Fatal()
    assert task.Start() is True and ran.wait(10)
    assert len(caught) == 1 and FATAL_TEXT in str(caught[0]), caught
    wait_for(lambda: q.IsLcFailureFree() is False, what="the lifecycle failure")
    assert FATAL_TEXT in str(q.GetLcFailure())
    assert q.JoinQvxFW() is False
    assert history_has("eShutdownPhase", "eShutdownPassed", "eJoinPassed"), "the shutdown and join did not pass"
    assert settle_threads(before) == []
    assert task.isFailed and q.IsLcFailureFree() is False
    assert neutral_answers(q) == NEUTRAL
    assert "UE_00273" not in codes_of(got), codes_of(got)
