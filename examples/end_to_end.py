"""An application of the task framework from start to end, through the public package alone.

It sends the log output to a file, starts the framework, runs two tasks that play ping-pong
with 100 messages each way (every message carries a payload), starts one child process whose
target's return value comes back through shared memory, stops and joins everything and prints a
short summary:

    python3 end_to_end.py [--log-dir DIR] [--start-method fork|spawn|forkserver]

Without --log-dir the log file goes to a temporary folder, which is removed at the end; with
--log-dir it is left there for you to read. Nothing waits by sleeping: the main thread waits for
the last answer (an event set by the ping task), then joins the child and the tasks.
"""
import argparse
import multiprocessing
import os
import shutil
import sys
import tempfile
import threading
from typing import Any

import quarvex as q

ROUNDS = 100
PING, PONG = 7101, 7102  # message labels (ids from EXmsgPredefinedID.MinUserDefinedID up)
LOG_NAME = "end_to_end.log"


def child_sum(n: int) -> dict[str, int]:
    """The child process's target (at module level, so that spawn and forkserver children can
    import it): its return value is handed back to the parent."""
    return {"n": n, "sum": sum(range(n))}


class Player(q.XTask):
    """A task with an external queue; `OnMessage` decides what it does with each message."""

    def __init__(self, name: str) -> None:
        cfg = q.XTaskConfig()
        cfg.aliasName = name
        cfg.isExternalQueueEnabled = True
        cfg.runPhaseFrequencyMS = 5  # the external queue is served every run-phase cycle
        super().__init__(cfg)
        self.name = name
        self.received: list[dict[str, Any]] = []
        self.problems: list[str] = []

    def RunXTask(self) -> q.EExecutionCmdID:
        return q.EExecutionCmdID.CONTINUE

    def ProcessExternalMessage(self, xmsg_: q.IMessage, *callback_: Any) -> q.EExecutionCmdID:
        # The received payload's container is this task's own copy: it may be kept after the
        # callback (the sender's payload is emptied once its message is done, this one is not).
        if xmsg_.msgPayload is None:  # every message here carries one: a fault to show
            self.problems.append("a message without a payload")
            self.OnProblem()
            return q.EExecutionCmdID.CONTINUE
        values = xmsg_.msgPayload.payloadContainer
        self.received.append(values)
        q.LogInfo(f"{self.name} received seq={values['seq']} text={values['text']!r}")
        try:
            self.OnMessage(xmsg_.msgHeader.msgSender, values)
        except Exception as e:  # a problem is the summary's to show, not the task's to fail on
            self.problems.append(repr(e))
            self.OnProblem()
        return q.EExecutionCmdID.CONTINUE

    def Send(self, to: int, label: int, seq: int, text: str) -> None:
        payload = q.CreatePayload({"seq": seq, "text": text})
        if not q.SendMessage(to, label, q.EXmsgPredefinedID.DontCare, payload):
            raise RuntimeError(f"{self.name}: message {seq} not sent")

    def OnMessage(self, sender: int, values: dict[str, Any]) -> None:
        raise NotImplementedError

    def OnProblem(self) -> None:
        pass


class Pong(Player):
    def OnMessage(self, sender: int, values: dict[str, Any]) -> None:
        self.Send(sender, PONG, values["seq"], f"pong {values['seq']}")


class Ping(Player):
    def __init__(self, name: str, peer: Player) -> None:
        super().__init__(name)
        self.peer = peer  # the player that the first message goes to
        self.done = threading.Event()

    def RunXTask(self) -> q.EExecutionCmdID:
        if self.isFirstRunPhaseIteration:
            self.Send(self.peer.taskUID, PING, 0, "ping 0")
        return q.EExecutionCmdID.CONTINUE

    def OnMessage(self, sender: int, values: dict[str, Any]) -> None:
        seq = values["seq"] + 1
        if seq < ROUNDS:
            self.Send(sender, PING, seq, f"ping {seq}")
        else:
            self.done.set()

    def OnProblem(self) -> None:
        self.done.set()


def intact(received: list[dict[str, Any]], word: str) -> bool:
    """Whether `received` holds every message once, in order, with its payload values."""
    return received == [{"seq": i, "text": f"{word} {i}"} for i in range(ROUNDS)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--log-dir", help="folder for the log file (default: a temporary folder, removed at the end)")
    parser.add_argument("--start-method", choices=["fork", "spawn", "forkserver"], default="spawn",
                        help="how the child process is started")
    args = parser.parse_args()
    multiprocessing.set_start_method(args.start_method)

    log_dir: str = args.log_dir or tempfile.mkdtemp(prefix="end_to_end_")
    tmp = None if args.log_dir else log_dir
    os.makedirs(log_dir, exist_ok=True)
    log_file = os.path.join(log_dir, LOG_NAME)
    try:
        ok = run(log_file, args.start_method, keep_log=tmp is None)
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
    return 0 if ok else 1


def run(log_file: str, start_method: str, keep_log: bool) -> bool:
    # Log records go to the file only; so do the framework's own lines (at its default level a run
    # that succeeds has none, a failed one its "Lifecycle result" summary).
    q.RtePolicyConfigure([q.ERtePolicyID.eEnableLogRDFileSink, q.ERtePolicyID.eDisableLogRDConsoleSink],
                         fwrdFileSinkPath_=log_file)
    if not q.StartQvxFW(["--log_level", "info"]):
        print("end_to_end: the framework did not start", file=sys.stderr)
        return False
    q.LogInfo(f"framework started, start method {q.GetCurrentStartMethodName()}")

    child = q.XProcess(child_sum, "summer")
    child_started = child.Start(ROUNDS)
    q.LogInfo(f"child process started: {child_started}")

    pong = Pong("Pong")
    ping = Ping("Ping", pong)
    q.LogInfo("starting the tasks")  # ping sends its first message as soon as it runs
    started = pong.Start() and ping.Start()
    finished = bool(started) and ping.done.wait(60)
    q.LogInfo(f"ping-pong finished: {finished}")

    child_ended = child_started and child.Join(60.0)
    value = child.xprocessSuppliedData
    q.LogInfo(f"child process ended: {child_ended}, value {value}")

    stopped = [t.Stop() for t in (ping, pong)]
    joined = [t.Join(10.0) for t in (ping, pong)]
    q.LogInfo(f"tasks stopped {stopped} and joined {joined}")
    q.LogInfo("stopping the framework")
    q.StopQvxFW()
    fw_joined = q.JoinQvxFW()

    with open(log_file, encoding="utf-8") as f:
        lines = f.read().splitlines()
    pings_ok, pongs_ok = intact(pong.received, "ping"), intact(ping.received, "pong")
    print(f"end_to_end: start method {start_method}")
    print(f"end_to_end: {len(pong.received)} pings and {len(ping.received)} pongs, payload values "
          f"{'intact' if pings_ok and pongs_ok else 'NOT intact'}")
    print(f"end_to_end: child process value {value} (exit code {child.xprocessExitCode})")
    kept = "" if keep_log else " (in a temporary folder, removed at the end; keep it with --log-dir DIR)"
    print(f"end_to_end: log file {log_file}, {len(lines)} lines{kept}")
    problems = ping.problems + pong.problems
    if problems:
        print(f"end_to_end: problems {problems}", file=sys.stderr)
    return (finished and pings_ok and pongs_ok and child_ended and value == child_sum(ROUNDS)
            and all(stopped) and all(joined) and fw_joined and not problems)


if __name__ == "__main__":
    sys.exit(main())
