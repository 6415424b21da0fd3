"""End-to-end scenarios of callback-driven (rc) tasks on a started framework, run in a fresh child
process by test_e2e_rctask.py through scenarios.py. The rc task objects are small application
objects that keep their agent; the agents are created either by their classes or through the
gateway's API request, which passes the request's arguments on by position."""
import threading

from fwkit import Fw, GatewayApi, history_has, settle_threads, shutdown_register, thread_set


def _rc_object(message_task):
    import quarvex

    class RCObject(quarvex.IRCCommTask if message_task else quarvex.IRCTask):
        """The application's rc task object: its task id is its agent's."""

        def __init__(self):
            super().__init__()
            self.agent = None

        @property
        def taskUID(self):
            return self.agent._RcTaskUID()

    return RCObject


def _create(how, main, *args):
    """A new agent from the request's arguments (the first one selects the main-task class)."""
    from redovurava._qrte._duv.fwssys.fwmt.rctaskdeputy import _RCMTAgent, _RCTAgent

    if how == "gateway":
        from redovurava._qrte._rfwg.gwimplaa import _GImpDpy

        try:
            _GImpDpy._DoP()
        except ModuleNotFoundError as e:  # a module of the gateway's second group is not built yet
            raise NotImplementedError(f"the gateway cannot bind its classes yet: {e}") from None
        return GatewayApi().request("eCreateRCTA", main, *args)
    return (_RCMTAgent if main else _RCTAgent)(main, *args)


def rc_message_task(via, how, generic, n=50):
    """An rc message task with a blocking external queue (its only callback processes the
    external messages) gets n messages with payloads from a second rc task, which sends them with
    _RcSendMsg in its one run cycle; both stop and are joined; the framework stops and joins with no
    thread left."""
    import quarvex
    from redovurava._qrte._rfwg.gwimplad import _XPayload

    X = quarvex.EExecutionCmdID
    fw = Fw(via)
    before = thread_set()
    assert fw.start() is True
    got, errors, all_in = [], [], threading.Event()
    rx_obj, tx_obj = _rc_object(True)(), _rc_object(False)()

    def on_message(msg):
        try:
            got.append((msg.msgHeader.msgLabel, msg.msgPayload.GetParameter("i")))
        except BaseException as e:  # the finding goes to the scenario
            errors.append(repr(e))
        if len(got) == n:
            all_in.set()
        return X.CONTINUE

    def on_message_generic(rc, msg):
        if rc is not rx_obj:
            errors.append(f"called with {rc!r}")
        return on_message(msg)

    sent = []

    def send_all():
        for i in range(n):
            sent.append(tx_obj.agent._RcSendMsg(rx_obj, 7000 + i % 3, msgPayload_=_XPayload({"i": i})))
        return X.STOP

    def send_all_generic(rc):
        return send_all() if rc is tx_obj else errors.append(f"called with {rc!r}")

    # justIgnore_, rctInst_, aliasn_, cbRun_, cbSetup_, cbTeardown_, cbProcExtMsg_, cbProcIntMsg_,
    # cbPhXFInst_, bSTask_, bMsgTask_, bBlockingExtQ_, bGenericParam_, runFreq_
    rx = _create(how, False, rx_obj, "rcReceiver", None, None, None, on_message_generic if generic else on_message,
                 None, None, False, True, True, generic, 0)
    rx_obj.agent = rx
    assert not rx._RCTAgentBase__isInvalid and rx._RcIsMsgTask() and rx._RcIsXQueueBlocking()
    assert rx.RunXTask is None and rx.ProcessExternalMessage is not None
    assert rx._RcStart() is True
    tx = _create(how, False, tx_obj, "rcSender", send_all_generic if generic else send_all, None, None, None, None,
                 None, False, False, False, generic, 0)
    tx_obj.agent = tx
    assert not tx._RCTAgentBase__isInvalid and not tx._RcIsMsgTask()
    assert tx._RcStart() is True and tx._RcJoin(10.0) is True and tx._RcIsDone()
    assert len(sent) == n and all(u > 0 for u in sent), sent
    assert all_in.wait(20), f"{len(got)} of {n} messages arrived"
    assert errors == [], errors
    assert got == [(7000 + i % 3, i) for i in range(n)]
    assert rx._RcStop() is True and rx._RcJoin(10.0) is True and rx._RcIsDone()
    assert fw.stop() is True
    joined = fw.join()
    assert joined is True and fw.error_free() is True, fw.failure()
    assert history_has("eShutdownPhase", "eShutdownPassed", "eJoinPassed"), "the shutdown and join did not pass"
    assert shutdown_register()._HMLZAJ() is True, "the coordinated shutdown did not stop"
    left = settle_threads(before)
    assert left == [], f"threads left: {left}"
