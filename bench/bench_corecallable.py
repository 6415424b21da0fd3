"""_CoreCallable invocation against functools.partial."""
import functools

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable


def callback(x, y=0):
    return x


class Owner:
    def OnEvent(self, x, y=0):
        return x


owner = Owner()
names = dict(w=_CoreCallable(callback), p=functools.partial(callback), f=callback,
             wm=_CoreCallable(owner.OnEvent), pm=functools.partial(owner.OnEvent))
row("_CoreCallable(function)(1)", "w(1)", "p(1)", **names)
row("_CoreCallable(function)(1, y=2)", "w(1, y=2)", "p(1, y=2)", **names)
row("_CoreCallable(bound method)(1)", "wm(1)", "pm(1)", **names)
