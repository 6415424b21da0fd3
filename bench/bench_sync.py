"""The toolkit's event against threading.Event: waits on their fast paths (the GIL kept) and a
round trip between two threads, through the test-only probe module (whose binding layer is
part of the figures)."""
import os
import sys
import threading

from benchkit import PKG_ROOT, row

sys.path.insert(0, os.environ.get("RV_TEST_PKG_ROOT", os.path.join(os.path.dirname(PKG_ROOT), "testpkg")))
from rvtest import sync_probe as sp  # noqa: E402


ev, pev = sp.Event(), threading.Event()
ev.set()
pev.set()
row("event wait, already set", "ev.wait()", "pev.wait()", ev=ev, pev=pev)
row("event wait(0), not set", "e.wait(0)", "pe.wait(0)", e=sp.Event(), pe=threading.Event())


def start_partner(a, b):
    """A thread that answers every set of `a` with a set of `b` (for a round trip)."""

    def run():
        while True:
            a.wait()
            a.clear()
            b.set()

    threading.Thread(target=run, daemon=True).start()
    return a, b


ping, pong = start_partner(sp.Event(), sp.Event())
pping, ppong = start_partner(threading.Event(), threading.Event())
row("event ping-pong round trip", "ping.set(); pong.wait(); pong.clear()",
    "pping.set(); ppong.wait(); ppong.clear()", ping=ping, pong=pong, pping=pping, ppong=ppong)
