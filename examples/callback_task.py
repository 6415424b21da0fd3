"""A callback-driven task: its phases are plain functions, handed to CreateRCTA, instead of the
methods of an XTask subclass.

The task counts down in its run phase, one cycle every 10 ms, and stops itself at zero; its setup
and teardown phases log a line each. The rc task object (an IRCTask) stands for the task on the
application's side: with bGenericParam_=True each callback gets it as its first argument, so one
set of functions can serve several tasks.
"""
import sys

import quarvex as q


class Countdown(q.IRCTask):
    """The application's rc task object: here it holds the task's own state."""

    def __init__(self, start: int) -> None:
        super().__init__()
        self.left, self.seen = start, list[int]()


def set_up(rct: Countdown) -> q.EExecutionCmdID:
    q.LogInfo(f"counting down from {rct.left}")
    return q.EExecutionCmdID.CONTINUE


def run(rct: Countdown) -> q.EExecutionCmdID:
    rct.seen.append(rct.left)
    rct.left -= 1
    return q.EExecutionCmdID.CONTINUE if rct.left > 0 else q.EExecutionCmdID.STOP


def tear_down(rct: Countdown) -> q.EExecutionCmdID:
    q.LogInfo("countdown over")
    return q.EExecutionCmdID.STOP


def main() -> int:
    if not q.StartQvxFW():
        print("callback_task: the framework did not start", file=sys.stderr)
        return 1
    rct = Countdown(5)
    # False: not the main task. The other arguments may be given by name.
    task = q.CreateRCTA(False, rct, "countdown", cbRun_=run, cbSetup_=set_up, cbTeardown_=tear_down,
                        bGenericParam_=True, runFreq_=10)
    started = task.Start()
    joined = started and task.Join(10.0)
    q.StopQvxFW()
    fw_ok = q.JoinQvxFW()
    print(f"callback_task: started {started}, joined {joined}, counted {rct.seen}, done {task.isDone}")
    print(f"callback_task: framework ended free of failures: {fw_ok}")
    return 0 if started and joined and rct.seen == [5, 4, 3, 2, 1] and task.isDone and fw_ok else 1


if __name__ == "__main__":
    sys.exit(main())
