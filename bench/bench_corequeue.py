"""Framework queue against the host's queues: a ping-pong round trip between two threads
(against queue.SimpleQueue) and one-way throughput from one thread to another, 1000
messages per call (against queue.Queue). The receiving side of ours waits in
PopBlockingQueue, as a task's run loop does."""
import queue
import threading

from benchkit import row
from redovurava._qrte._duv.fwssys.fwmsg.msg.corequeue import _CoreQueue

BATCH = 1000
SPAN_MS = 60000


def _daemon(target):
    threading.Thread(target=target, daemon=True).start()


class OursPingPong:
    def __init__(self):
        self.a = _CoreQueue.CreateInstanceBlockingOnSize(200)
        self.b = _CoreQueue.CreateInstanceBlockingOnSize(200)
        _daemon(self._echo)

    def _echo(self):
        a, b = self.a, self.b
        while True:
            e = a.PopBlockingQueue(SPAN_MS)
            if e is not None:
                b.PushNowait(e)

    def round_trip(self):
        self.a.PushNowait(1)
        while self.b.PopBlockingQueue(SPAN_MS) is None:
            pass


class PyPingPong:
    def __init__(self):
        self.a, self.b = queue.SimpleQueue(), queue.SimpleQueue()
        _daemon(self._echo)

    def _echo(self):
        a, b = self.a, self.b
        while True:
            b.put(a.get())

    def round_trip(self):
        self.a.put(1)
        self.b.get()


class OursStream:
    def __init__(self):
        self.q = _CoreQueue.CreateInstanceBlockingOnSize(BATCH + 1)
        self.done = queue.SimpleQueue()
        _daemon(self._consume)

    def _consume(self):
        q, done = self.q, self.done
        while True:
            n = 0
            while n < BATCH:
                if q.PopBlockingQueue(SPAN_MS) is not None:
                    n += 1
            done.put(n)

    def send_batch(self):
        push = self.q.PushNowait
        for i in range(BATCH):
            push(i)
        self.done.get()


class PyStream:
    def __init__(self):
        self.q = queue.Queue(BATCH + 1)
        self.done = queue.SimpleQueue()
        _daemon(self._consume)

    def _consume(self):
        get, done = self.q.get, self.done
        while True:
            for _ in range(BATCH):
                get()
            done.put(BATCH)

    def send_batch(self):
        put = self.q.put
        for i in range(BATCH):
            put(i)
        self.done.get()


row("_CoreQueue ping-pong round trip (vs SimpleQueue)", "o.round_trip()", "p.round_trip()", o=OursPingPong(),
    p=PyPingPong())
row("_CoreQueue one-way, %d messages (vs queue.Queue)" % BATCH, "o.send_batch()", "p.send_batch()",
    o=OursStream(), p=PyStream())
