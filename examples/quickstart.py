import multiprocessing, threading
import quarvex as q

def square(n: int) -> int:  # the child process's target: what it returns comes back to the parent
    return n * n

class Player(q.XTask):  # a task with an external queue; the one with a peer sends the first message
    def __init__(self, peer: "Player | None" = None) -> None:
        cfg = q.XTaskConfig()
        cfg.isExternalQueueEnabled = True
        cfg.isTeardownPhaseEnabled = True  # without it, TearDownXTask below is never called
        super().__init__(cfg)
        self.peer, self.answered = peer, threading.Event()
    def RunXTask(self) -> q.EExecutionCmdID:  # called once per run cycle
        if self.peer is not None and self.isFirstRunPhaseIteration:
            q.SendMessage(self.peer.taskUID, 1, payload_=q.CreatePayload({"text": "ping"}))
        return q.EExecutionCmdID.CONTINUE
    def ProcessExternalMessage(self, xmsg_: q.IMessage) -> q.EExecutionCmdID:  # on the task's own thread
        if xmsg_.msgPayload is not None:  # None for a message sent without a payload
            print("got", xmsg_.msgPayload.GetParameter("text"))
        if xmsg_.msgHeader.msgLabel == 1:  # answer a ping with a pong
            q.SendMessage(xmsg_.msgHeader.msgSender, 2, payload_=q.CreatePayload({"text": "pong"}))
        self.answered.set()
        return q.EExecutionCmdID.CONTINUE
    def TearDownXTask(self) -> q.EExecutionCmdID:  # called once, after the run phase has ended
        print("stopped", "ping" if self.peer is not None else "pong")
        return q.EExecutionCmdID.STOP

if __name__ == "__main__":
    multiprocessing.set_start_method("spawn")
    q.StartQvxFW()
    pong = Player()
    ping = Player(peer=pong)
    child = q.XProcess(square)
    pong.Start(), ping.Start(), child.Start(7)
    ping.answered.wait(10), child.Join(10.0)
    print("child returned", child.xprocessSuppliedData)
    for task in (ping, pong):
        task.Stop(), task.Join(10.0)
    q.StopQvxFW()
    print("ended free of failures:", q.JoinQvxFW())
