"""A task with a blocking external queue, as its help and the README describe it, in a fresh
interpreter through the public package: it has no run phase (RunXTask is never called, also while
messages come), serves its messages in ProcessExternalMessage, and its setup phase runs, so a first
message it sends goes there."""
from helpers import run_snippet


def test_blocking_task_never_runs_its_run_phase_and_sends_first_from_its_setup():
    out = run_snippet("""
        import threading
        import quarvex as q

        class Echo(q.XTask):  # answers each message, with a cyclic run phase
            def __init__(self):
                cfg = q.XTaskConfig()
                cfg.isExternalQueueEnabled = True
                super().__init__(cfg)
            def RunXTask(self):
                return q.EExecutionCmdID.CONTINUE
            def ProcessExternalMessage(self, xmsg_):
                q.SendMessage(xmsg_.msgHeader.msgSender, 2)
                return q.EExecutionCmdID.CONTINUE

        class Blocking(q.XTask):
            def __init__(self, peer):
                cfg = q.XTaskConfig()
                cfg.isExternalQueueBlocking = cfg.isSetupPhaseEnabled = True
                self.run_phase = cfg.isRunPhaseEnabled
                super().__init__(cfg)
                self.peer, self.runs, self.sent, self.answered = peer, 0, 0, threading.Event()
            def SetUpXTask(self):
                self.sent = q.SendMessage(self.peer.taskUID, 1)
                return q.EExecutionCmdID.CONTINUE
            def RunXTask(self):
                self.runs += 1
                return q.EExecutionCmdID.CONTINUE
            def ProcessExternalMessage(self, xmsg_):
                self.answered.set()
                return q.EExecutionCmdID.CONTINUE

        q.StartQvxFW()
        echo = Echo()
        task = Blocking(echo)
        started = echo.Start() and task.Start()
        answered = task.answered.wait(10)
        for t in (task, echo):
            t.Stop(), t.Join(10.0)
        q.StopQvxFW()
        print(started, task.run_phase, task.sent > 0, answered, task.runs, q.JoinQvxFW())
    """)
    assert out.split() == ["True", "False", "True", "True", "0", "True"], out
