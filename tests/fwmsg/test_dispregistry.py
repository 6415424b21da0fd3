"""Dispatch registration card and registry: validity of a card, header matching (framework and
task-API headers, receivers, broadcasts), equality and hash; insertion, duplicates, the
registrations whose card hashes collide, erasing, target lookup and its combination of
agent and callback targets, dropping invalid targets and clean-up."""
import threading

import pytest

import helpers
import quarvex
from redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy import _IDispAgent
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwmsg.apiimpl.xmsgheadimpl import _XMsgHeaderImpl
from redovurava._qrte._duv.fwssys.fwmsg.disp import dispcatalog as DC_MOD
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve import _DispatchFilter as F
from redovurava._qrte._duv.fwssys.fwmsg.msg import messagedecls as D
from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader
from redovurava._qrte._duv.fwssys.fwmsg.msg.ifcoremessage import _ICoreMessageHeader

Card, Reg, CM = DC_MOD._DispatchRegCard, DC_MOD._DispatchRegistry, DC_MOD._MsgClusterMap
T, CH, C, L, P = D._EMessageType, D._EMessageChannel, D._EMessageCluster, D._EMessageLabel, D._EMessagePeer
TASK, OTHER = 1001 + 5 * 100000, 1002 + 5 * 100000


@pytest.fixture(autouse=True)
def fresh_map():
    CM._DepInjection(_EDepInjCmd.eDeInject)
    yield
    CM._DepInjection(_EDepInjCmd.eDeInject)


def flt(s=P.ePDontCare, r=P.ePDontCare, t=T.eTIntraProcess, ch=CH.eChInterTask):
    f = F(t, ch, C.eCDontCare, L.eLDontCare, s, r, False)
    assert f.isValid
    return f


class Agent(_IDispAgent):
    def __init__(self, task_id=TASK, fw=False):
        super().__init__()
        self.operating, self.task_id, self.fw = True, task_id, fw

    _isOperating = property(lambda self: self.operating)
    _isFwAgent = property(lambda self: self.fw)
    _isXTaskAgent = property(lambda self: not self.fw)
    _agentTaskID = property(lambda self: self.task_id)
    _agentName = property(lambda self: "agent")


class Hdr(_ICoreMessageHeader):
    def __init__(self, s=OTHER, r=TASK, t=T.eTIntraProcess, ch=CH.eChInterTask, fw=True, bcast=0):
        super().__init__()
        self.s, self.r, self.t, self.ch, self.fw, self.bcast = s, r, t, ch, fw, bcast

    isValid = property(lambda self: True)
    isFwMsgHeader = property(lambda self: self.fw)
    isBroadcastMsg = property(lambda self: bool(self.bcast))
    isGlobalBroadcastMsg = property(lambda self: bool(self.bcast & 1))
    isFwBroadcastMsg = property(lambda self: bool(self.bcast & 2))
    typeID = property(lambda self: self.t)
    channelID = property(lambda self: self.ch)
    clusterID = property(lambda self: C.eCDontCare)
    labelID = property(lambda self: L.eLDontCare)
    senderID = property(lambda self: self.s)
    receiverID = property(lambda self: self.r)
    isDontCareCluster = property(lambda self: True)
    isDontCareLabel = property(lambda self: True)
    isDontCareReceiver = property(lambda self: self.r == P.ePDontCare)


def cb(msg):
    return msg


def test_module_names():
    assert Card.__module__ == Reg.__module__ == DC_MOD.__name__


def test_invalid_card(reports):
    card = Card("no filter", Agent())
    assert reports.codes() == [helpers.code("VFE_00524")] and not card.isValid and card.ToString() == ""
    assert not card.IsMatchingMsg(Hdr()) and not (card == card) and card != card
    card.CleanUp()
    idle = Agent()
    idle.operating = False
    f = flt()
    assert not Card(f, idle).isValid and not Card(f, Agent(), 5).isValid and f.isValid
    assert reports.codes() == [helpers.code("VFE_00525"), helpers.code("VFE_00526")]


def test_card_owns_filter_target_and_its_own_wrapper():
    agent, given = Agent(), _CoreCallable.CreateInstance(cb)
    wrapped = Card(flt(), agent, cb)
    kept = Card(flt(), agent, given)
    assert wrapped.isValid and wrapped.dispatchTarget._isCallbackDispatch
    assert kept.dispatchTarget._dispatchCallback is given
    own = wrapped.dispatchTarget._dispatchCallback
    f = wrapped.dispatchFilter
    wrapped.CleanUp()
    kept.CleanUp()
    assert not own.isValid and given.isValid and not f.isValid and agent.operating and not agent._bCleanedUp


@pytest.mark.parametrize("filter_args, hdr, match", [
    ({}, Hdr(), True),
    ({"r": TASK}, Hdr(), True),
    ({"r": OTHER}, Hdr(), False),
    ({"s": OTHER}, Hdr(), True),
    ({"s": TASK}, Hdr(), False),
    ({"ch": CH.eChIntraTask}, Hdr(), False),
    ({"ch": CH.eChIntraTask}, Hdr(fw=False), True),  # task-API headers skip type and channel
    ({}, Hdr(r=P.ePDontCare), False),  # no anonymous addressing
    ({}, Hdr(bcast=1), True),  # global broadcast reaches any agent
    ({}, Hdr(bcast=2), False),  # framework broadcast: framework agents only
    ({}, Hdr(bcast=4), True),  # other broadcasts: application agents
    ({}, Hdr(bcast=1, s=TASK), False),  # never back to its sender
])
def test_matching(filter_args, hdr, match):
    assert Card(flt(**filter_args), Agent()).IsMatchingMsg(hdr) is match


def engine_rbl(rbl_type, **members):
    """An engine runnable as a dispatch agent (the dispatcher's module gives the registry its readers)."""
    from redovurava._qrte._duv.fwssys.assys.ifs import ifxtaskapi as ifx
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import runnablecore as rc
    from redovurava._qrte._duv.fwssys.fwcore.ipc.fws import svcdisp  # noqa: F401
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskxsheet import _TaskXSheet

    class UAgent(ifx._IUTAgent):
        isAttachedToFW = property(lambda self: True)

    class Conn(ifx._IUTaskConn):
        _utAgent = property(lambda self: self.agent)
        _taskConfig = property(lambda self: "cfg")

        def __init__(self):
            super().__init__()
            self.agent = UAgent()

        def _PcSetLcDelegate(self, lcPxy_, bForceUnset_=False):
            pass

        def _DisconnectUTask(self, bDetachApiRequest_=False):
            pass

        def CleanUp(self):
            pass

    kw = {"utaskConn_": Conn()} if "XTask" in rbl_type else {}
    ns = {"_RunExecutable": lambda self: True, **members}
    rbl = type("Rbl", (rc._AbsRunnable,), ns)(rblType_=getattr(tk._ERblType, rbl_type), txCard_=_TaskXSheet(), **kw)
    assert not rbl._isInvalid
    return rbl


@pytest.mark.parametrize("rbl_type, members, kind, match", [
    ("eXTaskRbl", {}, None, True),
    ("eMainXTaskRbl", {}, None, True),
    ("eFwRbl", {}, None, False),
    ("eUserRbl", {}, None, False),
    ("eFwRbl", {"_isXTaskAgent": property(lambda self: True)}, None, True),  # a replaced member is asked
    ("eXTaskRbl", {"_isXTaskAgent": property(lambda self: False)}, None, False),
    ("eUserRbl", {}, True, True),  # the runnable type's replaced isXTaskRunnable is asked
    ("eXTaskRbl", {}, False, False),
])
def test_application_broadcast_asks_an_engine_runnable(monkeypatch, rbl_type, members, kind, match):
    """An application broadcast reaches the runnables that answer _isXTaskAgent: the runnable
    core's own member read in C++, a replaced one (or a replaced isXTaskRunnable of the runnable
    type) by name; by-name and exact headers alike."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk import taskkit as tk

    rbl = engine_rbl(rbl_type, **members)
    if kind is not None:
        monkeypatch.setattr(tk._ERblType, "isXTaskRunnable", property(lambda self: kind))
    try:
        card = Card(flt(), rbl)
        assert card.IsMatchingMsg(Hdr(bcast=4)) is match
        assert card.IsMatchingMsg(exact_header(Hdr(bcast=4))) is match
        assert card.IsMatchingMsg(Hdr(bcast=1)) is True  # a global broadcast asks no agent kind
        card.CleanUp()
    finally:
        rbl.CleanUp()


class Board:
    """The emblems a header's construction asks for: every task exists, the sender is current."""

    def __init__(self, cur):
        self.cur = cur

    def GetCurTaskEmblem(self):
        return self.GetTaskEmblem(self.cur)

    def GetTaskEmblem(self, taskID_, bDoWarn_=True):
        from types import SimpleNamespace as NS

        return NS(isValid=True, dtaskUID=int(taskID_), isSupportingInternalQueue=True, isSupportingExternalQueue=True)


BCAST_PEER = {1: P.ePGlobalBroadcast, 2: P.ePFwBroadcast, 4: P.ePXTaskBroadcast}


def exact_header(h):
    """A _CoreMessageHeader with the fields of the double `h` (a broadcast with a label)."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager
    from redovurava._qrte._duv.fwssys.fwmsg.msg.coremessagehdr import _CoreMessageHeader

    if not h.bcast:
        return _CoreMessageHeader(h.t, h.ch, C.eCDontCare, L.eLDontCare, h.s, h.r, True)
    _TaskManager._theTMgrImpl = Board(h.s)
    try:
        e = _CoreMessageHeader(h.t, h.ch, C.eCDontCare, 7001, h.s, BCAST_PEER[h.bcast])
    finally:
        _TaskManager._theTMgrImpl = None
    assert e.isValid and e.isBroadcastMsg
    return e


@pytest.mark.parametrize("filter_args, hdr, match", [
    ({}, Hdr(), True),
    ({"r": TASK}, Hdr(), True),
    ({"r": OTHER}, Hdr(), False),
    ({"s": OTHER}, Hdr(), True),
    ({"s": TASK}, Hdr(), False),
    ({"ch": CH.eChIntraTask}, Hdr(), False),
    ({}, Hdr(r=P.ePDontCare), False),
    ({}, Hdr(bcast=1), True),
    ({}, Hdr(bcast=2), False),
    ({}, Hdr(bcast=4), True),
    ({}, Hdr(bcast=1, s=TASK), False),
])
def test_matching_exact_header_as_by_name(filter_args, hdr, match):
    # The registry reads an exact header's fields in C++: the answers are those of a header
    # asked by name (the double) with the same fields.
    exact = exact_header(hdr)
    card = Card(flt(**filter_args), Agent())
    assert card.IsMatchingMsg(exact) is match and card.IsMatchingMsg(hdr) is match
    reg = Reg(True)
    assert reg._InsertDispatchFilter(flt(**filter_args), Agent())
    assert len(reg._GetAllDispatchTargets(exact)) == len(reg._GetAllDispatchTargets(hdr)) == int(match)


class ApiHdrByName(_XMsgHeaderImpl):
    """An API message header of a subclass: the registry asks it by name."""


X = quarvex.EXmsgPredefinedID


@pytest.mark.parametrize("filter_args, ids, match", [
    # the filter, (cluster, label, receiver, sender) of the API header, whether it matches
    ({}, (X.DontCare, X.DontCare, TASK, OTHER), True),
    ({"r": OTHER}, (X.DontCare, X.DontCare, TASK, OTHER), False),
    ({"s": OTHER}, (X.DontCare, X.DontCare, TASK, OTHER), True),
    ({"s": TASK}, (X.DontCare, X.DontCare, TASK, OTHER), False),
    ({"ch": CH.eChIntraTask}, (X.DontCare, X.DontCare, TASK, OTHER), True),  # type and channel not asked
    ({"r": TASK}, (X.DontCare, 7001, TASK, OTHER), True),
    ({}, (X.DontCare, 7001, X.Broadcast, OTHER), True),  # a broadcast reaches application agents
    ({}, (X.DontCare, 7001, X.Broadcast, TASK), False),  # never back to its sender
])
def test_matching_exact_api_header_as_by_name(filter_args, ids, match):
    # An exact API header is read in C++ (its wrapped framework header's fields): the answers
    # are those of the same header asked by name.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager

    _TaskManager._theTMgrImpl = Board(ids[3])
    try:
        exact, by_name = _XMsgHeaderImpl(*ids), ApiHdrByName(*ids)
    finally:
        _TaskManager._theTMgrImpl = None
    assert exact.isValid and by_name.isValid
    card = Card(flt(**filter_args), Agent())
    assert card.IsMatchingMsg(exact) is match and card.IsMatchingMsg(by_name) is match
    reg = Reg(True)
    assert reg._InsertDispatchFilter(flt(**filter_args), Agent())
    assert len(reg._GetAllDispatchTargets(exact)) == len(reg._GetAllDispatchTargets(by_name)) == int(match)
    exact.CleanUp()
    assert not card.IsMatchingMsg(exact) and reg._GetAllDispatchTargets(exact) == []


class AskedAgent(Agent):
    """An agent that counts the asks of its operating state."""
    asks = 0

    @property
    def _isOperating(self):
        self.asks += 1
        return self.operating


@pytest.mark.parametrize("label", [X.DontCare, 7001])
def test_exact_api_header_is_matched_before_the_targets_validity(label):
    # A card whose filter an exact API header (don't-care cluster) does not match costs no
    # validity query; a header asked by name has every card's validity asked first, as before.
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager

    _TaskManager._theTMgrImpl = Board(OTHER)
    try:
        exact, by_name = _XMsgHeaderImpl(X.DontCare, label, TASK, OTHER), ApiHdrByName(X.DontCare, label, TASK, OTHER)
    finally:
        _TaskManager._theTMgrImpl = None
    reg, mine, other = Reg(True), AskedAgent(), AskedAgent(OTHER)
    assert reg._InsertDispatchFilter(flt(r=TASK), mine) and reg._InsertDispatchFilter(flt(r=OTHER), other)
    for hdr, other_asks in ((exact, 0), (by_name, 1)):
        mine.asks = other.asks = 0
        assert [t._dispatchAgent for t in reg._GetAllDispatchTargets(hdr)] == [mine]
        assert mine.asks == 1 and other.asks == other_asks, hdr
    exact.CleanUp()


def test_card_equality_and_hash():
    agent, given = Agent(), _CoreCallable.CreateInstance(cb)
    a, b = Card(flt(s=OTHER), agent), Card(flt(s=OTHER), agent)
    assert a == b and hash(a) == hash(b) and a != 1
    x, y = Card(flt(), agent, given), Card(flt(), agent, given)
    assert x == y and hash(x) == hash(y)
    w1, w2 = Card(flt(), agent, cb), Card(flt(), agent, cb)
    assert w1 == w2 and hash(w1) != hash(w2)


def test_new_registry():
    for task in (True, False):
        r = Reg(task)
        assert r._isTaskRegistry is task and r._isCallbackRegistry is not task and r._regSize == 0
        assert r._GetAllDispatchTargets(Hdr()) == [] and r.ToString() == ""
        r._DropInvalidTargets()


def test_duplicate_insertion_keeps_the_first():
    r, agent = Reg(True), Agent()
    first, second = flt(), flt()
    assert r._InsertDispatchFilter(first, agent) and r._InsertDispatchFilter(second, agent)
    assert r._regSize == 1 and first.isValid and not second.isValid


def test_colliding_cards_are_distinct_registrations():
    """Sender and receiver exchanged: the filters hash alike but differ."""
    r, agent = Reg(True), Agent()
    a, b = flt(s=OTHER, r=TASK), flt(s=TASK, r=OTHER)
    assert hash(a) == hash(b) and a != b
    assert r._InsertDispatchFilter(a, agent) and r._InsertDispatchFilter(b, agent)
    assert r._regSize == 2 and a.isValid and b.isValid
    assert r._GetAllDispatchTargets(Hdr(s=OTHER, r=TASK)) != []
    assert r._EraseDispatchFilter(flt(s=TASK, r=OTHER), agent) and r._regSize == 1 and a.isValid and not b.isValid
    assert r._GetAllDispatchTargets(Hdr(s=OTHER, r=TASK)) != []
    assert r._EraseDispatchFilter(flt(s=OTHER, r=TASK), agent) and r._regSize == 0


def test_callable_spec_registers_anew_each_time():
    r, agent = Reg(False), Agent()
    assert r._InsertDispatchFilter(flt(), agent, cb) and r._InsertDispatchFilter(flt(), agent, cb)
    assert r._regSize == 2 and len(r._GetAllDispatchTargets(Hdr())) == 1
    kept = flt()
    assert not r._EraseDispatchFilter(kept, agent, cb) and kept.isValid and r._regSize == 2


def test_refused_insertion(reports):
    r, f = Reg(True), flt()
    idle = Agent()
    idle.operating = False
    assert not r._InsertDispatchFilter("x", Agent()) and not r._InsertDispatchFilter(f, idle)
    assert not r._InsertDispatchFilter(f, Agent(), 7) and r._regSize == 0 and f.isValid
    assert reports.codes() == [helpers.code(c) for c in ("VFE_00524", "VFE_00525", "VFE_00526")]


class CountedFilter(F):
    """A filter whose class replaces the members the registry reads of it in C++ otherwise."""
    calls = []

    def __hash__(self):
        CountedFilter.calls.append("__hash__")
        return F.__hash__(self)

    clusterID = property(lambda self: CountedFilter.calls.append("clusterID") or F.clusterID.__get__(self))
    labelID = property(lambda self: CountedFilter.calls.append("labelID") or F.labelID.__get__(self))


def registrations(make_filter, spec, reports):
    """What Python sees of a registry's registrations made, found, refused, erased and cleaned up
    with the filters `make_filter` makes (`spec`: the callback they are registered with)."""
    def target(t):
        c = t._dispatchCallback
        return (type(t), t.isValid, t._isCallbackDispatch, t._dispatchAgent is agent, t.ToString(),
                type(c), c is not None and c.isValid, t._IsSameAgent(t), t == t, hash(t) == hash(t))

    r, agent, idle = Reg(spec is None), Agent(), Agent()
    idle.operating = False
    first, second, third = make_filter(), make_filter(), make_filter()
    seen = [r._InsertDispatchFilter(first, agent, spec), r._InsertDispatchFilter(second, agent, spec),
            r._regSize, first.isValid, second.isValid, r._InsertDispatchFilter(make_filter(), idle, spec),
            r._InsertDispatchFilter(make_filter(), agent, 7), reports.codes()]
    targets = r._GetAllDispatchTargets(Hdr())
    wrappers = [t._dispatchCallback for t in targets]
    seen += [target(t) for t in targets]
    seen += [r._EraseDispatchFilter(third, agent, spec), r._regSize, third.isValid]
    r.CleanUp()
    seen += [first.isValid, [w is not None and w.isValid for w in wrappers], [t.isValid for t in targets]]
    return seen


# The card's and its target's construction, which the registry runs in C++ while their classes keep
# their __init__, and the filter's hash, cluster and label, which it reads in C++ likewise: a
# member replaced on the class or by the filter's subclass is called by name, with the same outcome.
REPLACED = {"card's __init__": (Card, "__init__"), "target's __init__": (DC_MOD._DispatchTarget, "__init__"),
            "filter's __hash__": (F, "__hash__")}


@pytest.mark.parametrize("spec", [None, cb], ids=["agent", "callback"])
@pytest.mark.parametrize("replaced", [None, *REPLACED, "filter's subclass"])
def test_registrations_are_the_same_whether_made_in_cpp_or_by_name(monkeypatch, reports, replaced, spec):
    engine = registrations(flt, spec, reports)
    reports.take()
    calls = CountedFilter.calls = []
    make_filter = flt
    if replaced == "filter's subclass":
        def make_filter():
            return CountedFilter(T.eTIntraProcess, CH.eChInterTask, C.eCDontCare, L.eLDontCare, P.ePDontCare,
                                 P.ePDontCare, False)
        expected = {"__hash__", "clusterID", "labelID"}
    elif replaced is not None:
        cls, name = REPLACED[replaced]
        own = getattr(cls, name)

        def by_name(*args, **kwargs):
            calls.append(name)
            return own(*args, **kwargs)

        monkeypatch.setattr(cls, name, by_name)
        expected = {name}
    else:
        expected = set()
    assert registrations(make_filter, spec, reports) == engine
    assert set(calls) == expected
    assert engine[:2] == [True, True] and engine[2] == (2 if spec else 1)


def test_erase_and_order():
    r, a1, a2 = Reg(True), Agent(), Agent()
    r._InsertDispatchFilter(flt(), a1)
    r._InsertDispatchFilter(flt(), a2)
    missing = flt(s=OTHER)
    assert not r._EraseDispatchFilter(missing, a1) and missing.isValid
    passed = flt()
    assert r._EraseDispatchFilter(passed, a1) and not passed.isValid and r._regSize == 1
    r._InsertDispatchFilter(flt(), a1)
    assert [t._dispatchAgent for t in r._GetAllDispatchTargets(Hdr())] == [a2, a1]


@pytest.mark.parametrize("change, filed", [
    (lambda r, a: r._InsertDispatchFilter(flt(), a), 1),
    (lambda r, a: r._EraseDispatchFilter(flt(), a), 0),
], ids=["a second insertion", "an erase"])
@pytest.mark.parametrize("elsewhere", [
    lambda r: r._GetAllDispatchTargets(Hdr()),
    lambda r: r._regSize,
    lambda r: r._InsertDispatchFilter(flt(s=OTHER), Agent()),
], ids=["lookup", "size", "insertion"])
def test_a_card_comparison_asks_an_agent_with_the_registry_free(change, filed, elsewhere):
    """A change compares the filed cards of its hash with the registry's mutex given back: each
    time the agent's operating query is asked by name (as the new card is made, and as the cards are
    compared) it calls the registry on another thread and waits for it, and is answered (the mutex
    held meanwhile would keep that call waiting until the query returned); the change keeps the
    agent's one registration, or erases it."""
    r = Reg(True)
    answered, threads = [], []
    changing = threading.get_ident()

    class Calling(Agent):
        @property
        def _isOperating(self):
            if self.armed and threading.get_ident() == changing and len(threads) < 3:
                done = threading.Event()
                t = threading.Thread(target=lambda: (elsewhere(r), done.set()))
                threads.append(t)
                t.start()
                answered.append(done.wait(5.0))
            return True

    agent = Calling()
    agent.armed = False
    assert r._InsertDispatchFilter(flt(), agent)
    agent.armed = True
    assert change(r, agent)
    for t in threads:
        t.join(10.0)
    assert len(answered) >= 2 and all(answered)
    assert [t._dispatchAgent for t in r._GetAllDispatchTargets(Hdr())].count(agent) == filed


def test_lookup_made_while_another_walks_on_the_thread():
    """A card's query by name that looks targets up itself (a nested lookup on the same thread, as
    application code that sends would): each lookup answers its own registry's targets."""
    outer, inner = Reg(True), Reg(True)
    a_in = Agent()
    inner._InsertDispatchFilter(flt(), a_in)
    nested = []

    class Nesting(Agent):
        @property
        def _isOperating(self):
            nested.append([t._dispatchAgent for t in inner._GetAllDispatchTargets(Hdr())])
            return True

    agents = [Nesting(), Agent(), Nesting(), Agent()]
    for a in agents:
        outer._InsertDispatchFilter(flt(), a)
    assert [t._dispatchAgent for t in outer._GetAllDispatchTargets(Hdr())] == agents
    assert nested and nested == [[a_in]] * len(nested)


def test_targets_combination():
    r, a1, a2 = Reg(True), Agent(), Agent()
    wrapper = _CoreCallable.CreateInstance(cb)
    r._InsertDispatchFilter(flt(), a1)
    r._InsertDispatchFilter(flt(s=OTHER), a1)  # a second match of the same agent: one target
    r._InsertDispatchFilter(flt(), a2)
    r._InsertDispatchFilter(flt(r=TASK), a1, wrapper)
    got = r._GetAllDispatchTargets(Hdr())
    assert [(t._dispatchAgent, t._isCallbackDispatch) for t in got] == [(a2, False), (a1, True)]
    assert r._GetAllDispatchTargets(Hdr(r=P.ePDontCare)) == [] and r._GetAllDispatchTargets(object()) == []


def test_drop_invalid_targets_and_clean_up():
    r, a1, a2 = Reg(True), Agent(), Agent()
    f1 = flt()
    r._InsertDispatchFilter(f1, a1)
    r._InsertDispatchFilter(flt(), a2)
    a1.operating = False
    assert [t._dispatchAgent for t in r._GetAllDispatchTargets(Hdr())] == [a2]
    r._DropInvalidTargets()
    assert r._regSize == 1 and not f1.isValid
    r.CleanUp()
    assert r._regSize == 0 and not r._isTaskRegistry and not r._isCallbackRegistry and r.ToString() == ""
    assert r._GetAllDispatchTargets(Hdr()) is None and not r._InsertDispatchFilter(flt(), a2)
    assert not r._EraseDispatchFilter(flt(), a2)
    r.CleanUp()


# --- Routing: a lookup asks only the registrations its header may reach -----------------------

class ByNameHdr(_CoreMessageHeader):
    """A header of a subclass that replaces a member: the registry asks it by name, card by card."""
    receiverID = property(lambda self: _CoreMessageHeader.receiverID.__get__(self))


class IntId(int):
    """An id of an integer subclass: the registry cannot file its registration by value."""


MIN_ID = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
C1, C2, L1, L2, L3 = MIN_ID + 100, MIN_ID + 101, MIN_ID + 1, MIN_ID + 2, MIN_ID + 3
IDS = [TASK + 10 * i for i in range(12)]


def header_pair(s, c, lbl, r):
    """An exact header and one of the same fields asked by name, or None when such a header is invalid."""
    from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskboard import _TaskManager

    _TaskManager._theTMgrImpl = Board(s)
    try:
        pair = tuple(cls(T.eTIntraProcess, CH.eChInterTask, c, lbl, s, r) for cls in (_CoreMessageHeader, ByNameHdr))
    finally:
        _TaskManager._theTMgrImpl = None
    return pair if all(h.isValid for h in pair) else None


def seen(targets):
    return None if targets is None else [(id(t._dispatchAgent), t._dispatchCallback is None) for t in targets]


@pytest.fixture
def routing_agents():
    """Engine runnables (application and framework; one whose operating state is replaced) and agents of
    a Python class, each with the task id it answers (None for the runnables)."""
    rbls = [engine_rbl("eXTaskRbl") for _ in range(5)] + [engine_rbl("eFwRbl") for _ in range(2)]
    rbls.append(engine_rbl("eXTaskRbl", _isOperating=property(lambda self: True)))
    agents = rbls + [Agent(i) for i in IDS[:4]] + [Agent(IDS[4], fw=True)]
    yield agents
    for r in agents:
        if r not in agents[len(rbls):len(rbls) + 5]:
            r.CleanUp()


def fill_registry(agents, n, seed):
    """A task registry of `n` registrations of varied filters spread over the agents (a few with a
    callback, a few whose ids are filed by no value); the cluster map knows C1 = {L1, L2}, C2 = {L3}."""
    import random

    rnd = random.Random(seed)
    CM.UpdateCluster(C1, [L1, L2], True)
    CM.UpdateCluster(C2, L3)
    reg = Reg(True)
    peers = IDS + [P.ePDontCare] * 4
    for k in range(n):
        c = rnd.choice([C.eCDontCare, C.eCDontCare, C1, C2])
        lbl = rnd.choice([L.eLDontCare, L.eLDontCare, L1, L2, L3] if c != C2 else [L.eLDontCare, L3])
        s, r = rnd.choice([P.ePDontCare] * 3 + IDS[:3]), rnd.choice(peers)
        if k % 17 == 0 and r != P.ePDontCare:
            r = IntId(r)
        ch = rnd.choice([CH.eChInterTask] * 5 + [CH.eChCustom])
        f = F(T.eTIntraProcess, ch, c, lbl, s, r, False)
        assert f.isValid
        assert reg._InsertDispatchFilter(f, rnd.choice(agents), cb if k % 23 == 0 else None) or not f.isValid
    return reg


@pytest.mark.parametrize("n, seed", [(40, 1), (300, 2), (300, 3)])
def test_routed_lookup_reaches_what_the_walk_reaches(routing_agents, reports, n, seed):
    """For every header (receivers, broadcasts of each kind, clusters, labels, senders) a lookup with an
    exact header (routed by the index) gives the very targets, in the same order, with the same
    reports, as the same header asked by name (every card walked)."""
    reg = fill_registry(routing_agents, n, seed)
    checked = 0
    for s in (OTHER, IDS[0]):
        for r in IDS + [P.ePXTaskBroadcast, P.ePFwBroadcast, P.ePGlobalBroadcast]:
            for c in (C.eCDontCare, C1, C2):
                for lbl in (L.eLDontCare, L1, L2, L3):
                    pair = header_pair(s, c, lbl, r)
                    if pair is None:
                        reports.codes()
                        continue
                    exact, by_name = pair
                    routed = seen(reg._GetAllDispatchTargets(exact))
                    routed_reports = reports.codes()
                    assert routed == seen(reg._GetAllDispatchTargets(by_name)), (s, r, c, lbl)
                    assert routed_reports == reports.codes()
                    checked += 1
    assert checked > 100


def test_routed_lookup_sees_registration_changes(routing_agents):
    """Unregistering, registering again (the registration goes to the end of the order), a filter
    constructed again in place, a target that stops operating and the sweep of invalid targets are
    all seen by the next lookup, among many other registrations."""
    reg = fill_registry(routing_agents, 300, 4)
    a, b = engine_rbl("eXTaskRbl"), engine_rbl("eXTaskRbl")
    routing_agents += [a, b]  # cleaned up by the fixture
    to = IDS[5] + 1  # a receiver no other registration names
    hdr = header_pair(OTHER, C.eCDontCare, L.eLDontCare, to)[0]

    def agents():
        return [x for x in seen(reg._GetAllDispatchTargets(hdr)) if x[0] in (id(a), id(b))]

    fa, fb = flt(r=to), flt(r=to)
    assert reg._InsertDispatchFilter(fa, a) and reg._InsertDispatchFilter(fb, b)
    assert agents() == [(id(a), True), (id(b), True)]
    assert reg._EraseDispatchFilter(flt(r=to), a) and agents() == [(id(b), True)]
    assert reg._InsertDispatchFilter(flt(r=to), a) and agents() == [(id(b), True), (id(a), True)]
    # The stored filter of b constructed again for another receiver: routed by its new fields.
    fb.__init__(T.eTIntraProcess, CH.eChInterTask, C.eCDontCare, L.eLDontCare, P.ePDontCare, to + 1)
    assert agents() == [(id(a), True)]
    other = header_pair(OTHER, C.eCDontCare, L.eLDontCare, to + 1)[0]
    assert (id(b), True) in seen(reg._GetAllDispatchTargets(other))
    size = reg._regSize
    a.CleanUp()  # its task ended: the agent no longer operates
    assert agents() == []
    reg._DropInvalidTargets()
    assert reg._regSize < size and agents() == []
    assert reg._InsertDispatchFilter(flt(r=to), b) and agents() == [(id(b), True)]
    reg.CleanUp()
    assert reg._GetAllDispatchTargets(hdr) is None


def test_a_drop_after_insertions_asks_the_registrations_made_since(routing_agents):
    """Once a drop found every target valid, a drop with no state change since asks only the
    registrations made meanwhile: an invalid one among them goes, every other one stays."""
    reg = Reg(True)
    for k, rbl in enumerate(routing_agents[:7]):  # engine runnables: their state is tracked
        assert reg._InsertDispatchFilter(flt(r=IDS[k % 4]), rbl)
    reg._DropInvalidTargets()
    size = reg._regSize
    kept, gone = Agent(IDS[0]), Agent(IDS[1])
    assert reg._InsertDispatchFilter(flt(), kept) and reg._InsertDispatchFilter(flt(), gone)
    gone.operating = False
    reg._DropInvalidTargets()
    assert reg._regSize == size + 1
    assert [t._dispatchAgent for t in reg._GetAllDispatchTargets(Hdr())][-1] is kept
    reg.CleanUp()


@pytest.mark.parametrize("way", ["python agent", "runnable patched after registering"])
def test_routed_lookup_asks_an_agent_asked_by_name_every_time(routing_agents, monkeypatch, way):
    """A card whose agent answers its operating state by name (an agent of a Python class, or an engine
    runnable whose class replaces the member once registered: the index cannot vouch for it) has it
    asked by every lookup, whether the header reaches it or not, as the walk asks it."""
    reg = fill_registry(routing_agents[:7], 300, 5)  # engine runnables only
    if way == "python agent":
        asked = AskedAgent(IDS[6])
    else:
        asked = engine_rbl("eXTaskRbl")
        routing_agents.append(asked)
    assert reg._InsertDispatchFilter(flt(r=IDS[6]), asked)
    if way != "python agent":
        own = type(asked).__mro__[1]._isOperating

        def counted(self):
            self.asks += 1
            return own.__get__(self)
        asked.asks = 0
        monkeypatch.setattr(type(asked), "_isOperating", property(counted))
    CM.UpdateCluster(C1, L1)
    for r, c, lbl, hit in ((IDS[7], C1, L.eLDontCare, False), (IDS[7], C1, L1, False), (IDS[6], C1, L1, True),
                           (P.ePXTaskBroadcast, C1, L1, True), (P.ePFwBroadcast, C1, L1, False)):
        exact, by_name = header_pair(OTHER, c, lbl, r)
        asked.asks = 0
        got = seen(reg._GetAllDispatchTargets(exact))
        assert ((id(asked), True) in got) is hit and asked.asks == 1, r
        assert got == seen(reg._GetAllDispatchTargets(by_name))
