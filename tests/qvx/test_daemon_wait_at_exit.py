"""A plain daemon thread that waits in a public call when the script ends: the interpreter
finalises while the wait goes on (or ends), and the process exits normally, as with a daemon
thread in Thread.join. Each case runs in several fresh interpreters at once (the exit races with
the wait's end, so one run proves little)."""
import subprocess
import sys
import textwrap

import pytest

from helpers import child_env, communicate_or_abort

RUNS = 6

SCRIPT = """
import sys, time, threading, multiprocessing
import quarvex as q
HOW = sys.argv[1]
def slow(): time.sleep(1.5); return 1
class B(q.XTask):
    def RunXTask(self): time.sleep(1.5); return q.EExecutionCmdID.STOP
if __name__ == "__main__":
    multiprocessing.set_start_method("fork")
    q.StartQvxFW(); b = B(); b.Start()
    if HOW == "taskjoin": f = lambda: b.Join()
    elif HOW == "jointasks": f = lambda: q.JoinTasks([b.taskUID])
    elif HOW == "procjoin":
        p = q.XProcess(slow); p.Start(); f = lambda: p.Join()
    elif HOW == "threadjoin":
        # timed joins of a thread that never ends, whose timeouts run out while the
        # interpreter finalises
        from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit
        import asyncio, decimal, email, http.server, json, unittest, xml.dom.minidom
        never = threading.Event()
        th = threading.Thread(target=never.wait, daemon=True); th.start()
        for i in range(8):
            threading.Thread(target=_TaskKit.JoinPyThread, args=(th, 0.3 + i * 0.001), daemon=True).start()
        f = lambda: None
    else:
        q.StopQvxFW(); f = q.JoinQvxFW
    threading.Thread(target=f, daemon=True).start()
    time.sleep(0.3)
"""


@pytest.mark.parametrize("how", ["fwjoin", "taskjoin", "jointasks", "procjoin", "threadjoin"])
def test_daemon_thread_waiting_in_a_public_call_lets_the_process_exit(how, tmp_path):
    script = tmp_path / "daemon_wait.py"
    script.write_text(textwrap.dedent(SCRIPT))
    env = child_env()
    procs = [subprocess.Popen([sys.executable, str(script), how], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(RUNS)]
    results = [(p, *communicate_or_abort(p, 40)) for p in procs]
    failed = [(p.returncode, out, err) for p, out, err, hung in results if p.returncode != 0 or hung]
    assert not failed, f"{len(failed)} of {RUNS} runs failed; first: exit {failed[0][0]}\n{failed[0][2][-3000:]}"
