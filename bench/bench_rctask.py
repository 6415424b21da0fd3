"""Callback-driven (rc) tasks, per call: a send through the rc agent against the message API's own
send (both to a recording hand-over), and an attached agent's external-message phase whose
callback returns at once against a Python forwarder that tests a flag and calls the callback."""
from benchkit import row
from msgdoubles import CLR, LBL, RCV, arm
import quarvex
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl import xmsgchiefimpl as K
from redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy import _RCTAgent

STOP = quarvex.EExecutionCmdID.STOP


class RCObject(quarvex.IRCCommTask):
    pass


def on_message(xmsg_):
    return None


def on_run():
    return STOP


class PyForwarder:
    """What a Python agent would do per external message: test that the task is attached, call."""

    def __init__(self, cb):
        self.attached, self.cb = True, cb

    def ProcessExternalMessage(self, xmsg_):
        if not self.attached:
            return STOP
        return self.cb(xmsg_)


arm()
agent = _RCTAgent(False, RCObject(), "rcBench", on_run, None, None, on_message, bMsgTask_=True)
assert agent._RcIsAttachedToFW() and agent._RcSendMsg(RCV, LBL, CLR) > 0
names = dict(a=agent, send=K._XMsgChiefImpl._SendXMsg, fwd=PyForwarder(on_message), d={"a": 1, "b": "two"},
             RCV=RCV, LBL=LBL, CLR=CLR, arm=arm)

row("_RcSendMsg(rcv, lbl, clr, dict) vs _XMsgChiefImpl._SendXMsg, recording hand-over",
    "a._RcSendMsg(RCV, LBL, CLR, d)", "send(RCV, LBL, CLR, d)", setup="arm()", **names)
row("rc agent ProcessExternalMessage(m), callback returns at once, vs Python forwarder",
    "a.ProcessExternalMessage(d)", "fwd.ProcessExternalMessage(d)",
    setup="assert a._RcIsAttachedToFW() and a.ProcessExternalMessage(d) is None", **names)
