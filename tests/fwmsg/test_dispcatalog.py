"""Dispatch registry pieces: the message cluster map and the dispatch target."""
import threading

import pytest

import helpers
import quarvex
from redovurava._qrte._duv.fwssys.assys.ifs.ifdispenvoy import _IDispAgent
from redovurava._qrte._duv.fwssys.fwcore.base.corecallable import _CoreCallable
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _DispatchTarget as DT, _MsgClusterMap as CM
from redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls import _EMessageCluster as C, _EMessageLabel as L

MOD = "redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog"
MIN = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
c, c2, c3 = MIN + 100, MIN + 101, MIN + 102
l, m, l1, l2 = MIN + 1, MIN + 2, MIN + 3, MIN + 4


def ec(*names):
    return [helpers.code(n) for n in names]


@pytest.fixture(autouse=True)
def fresh_map():
    CM._DepInjection(_EDepInjCmd.eDeInject)
    yield
    CM._DepInjection(_EDepInjCmd.eDeInject)


def test_modules():
    assert CM.__module__ == MOD and DT.__module__ == MOD


def test_defined_and_created_on_first_use(reports):
    assert not CM.IsDefinedCluster(c) and reports.codes() == ec("UE_00123")
    assert not CM.IsDefinedCluster(c, True) and not CM.IsDefinedCluster(MIN - 10, True)
    assert reports.codes() == ec("UE_00137")
    cl = CM.UpdateCluster(c, l)
    assert cl.isValid and cl.clusterID == c and CM.IsDefinedCluster(c) and CM.GetCluster(c) is cl
    assert CM.UpdateCluster(c, l) is cl and CM.UpdateCluster(c, m) is cl and cl.labels == [l, m]
    assert reports.take() == []


@pytest.mark.parametrize("ignore, codes", [(False, ec("UE_00127")), (True, [])])
def test_dont_care_cluster_is_never_stored(reports, ignore, codes):
    assert CM.UpdateCluster(C.eCDontCare, l, bIgnoreDontCare_=ignore) is None
    assert reports.codes() == codes and not CM.IsDefinedCluster(C.eCDontCare, True)


@pytest.mark.parametrize("defined", [False, True])
@pytest.mark.parametrize("ignore, codes", [(False, ec("UE_00129")), (True, [])])
def test_list_with_the_dont_care_label_adds_nothing(reports, defined, ignore, codes):
    if defined:
        CM.UpdateCluster(c, m)
    assert CM.UpdateCluster(c, [l1, L.eLDontCare, l2], True, ignore) is None
    assert reports.codes() == codes
    assert CM.IsDefinedCluster(c, True) is defined and (not defined or CM.GetCluster(c).labels == [m])


def test_single_dont_care_label(reports):
    assert CM.UpdateCluster(c, L.eLDontCare) is None and reports.codes() == ec("UE_00130")
    assert CM.UpdateCluster(c, L.eLDontCare, bIgnoreDontCare_=True) is None and reports.codes() == []


def test_membership(reports):
    CM.UpdateCluster(c, [l1, l2], True)
    assert CM.IsClusterMember(c, l1) and CM.IsClusterMember(c, [l2, l1], True)
    assert not CM.IsClusterMember(c, l) and reports.codes() == []
    assert not CM.IsClusterMember(c, l, bReportError_=True) and reports.codes() == ec("UE_00125")
    assert not CM.IsClusterMember(c2, l) and reports.codes() == []
    assert not CM.IsClusterMember(c2, l, bReportError_=True) and reports.codes() == ec("UE_00123")
    assert not CM.IsClusterMember(c, [l1]) and reports.codes() == ec("UE_00138")  # a list needs the flag


def test_get_all_clusters():
    assert CM.GetAllClusters(l) is None
    a, _, d = CM.UpdateCluster(c, l), CM.UpdateCluster(c2, m), CM.UpdateCluster(c3, [m, l], True)
    assert CM.GetAllClusters(l) == [a, d] and CM.GetAllClusters(l)[0] is a
    assert CM.GetAllClusters(l2) is None and CM.GetAllClusters([m, l], True) == [d]


def test_reset(reports):
    a = CM.UpdateCluster(c, l)
    CM._DepInjection(_EDepInjCmd.eInject)
    assert CM.GetCluster(c) is a
    CM._DepInjection(_EDepInjCmd.eDeInject)
    assert not a.isValid and not CM.IsDefinedCluster(c, True) and reports.codes() == []
    b = CM.UpdateCluster(c, l)
    assert b is not a and CM.GetCluster(c) is b


def test_one_cluster_per_id_from_many_threads():
    n = 8
    start, got = threading.Barrier(n), []

    def create(i):
        start.wait()
        got.append(CM.UpdateCluster(c, MIN + 10 + i))

    ts = [threading.Thread(target=create, args=(i,)) for i in range(n)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    first = CM.GetCluster(c)
    assert all(g is first for g in got) and sorted(first.labels) == [MIN + 10 + i for i in range(n)]


# --- dispatch target ------------------------------------------------------------------

class Agent(_IDispAgent):
    def __init__(self, name="agent"):
        super().__init__()
        self.operating, self.name = True, name

    @property
    def _isOperating(self):
        return self.operating

    @property
    def _agentName(self):
        return self.name


def cb(msg):
    return msg


@pytest.fixture
def agent():
    return Agent()


def test_agent_and_callback_targets(agent):
    t = DT(agent_=agent)
    assert (t.isValid, t._isCallbackDispatch, t._dispatchAgent, t._dispatchCallback) == (True, False, agent, None)
    assert str(t) == "agent"
    w = _CoreCallable(cb)
    u = DT(agent_=agent, callback_=w, bAutoDestroy_=False)
    assert u.isValid and u._isCallbackDispatch and u._dispatchCallback is w


@pytest.mark.parametrize("make", [
    lambda a, w: DT(agent_=None, callback_=w),
    lambda a, w: DT(agent_=object()),
    lambda a, w: DT(agent_=a, callback_=cb),
    lambda a, w: setattr(a, "operating", False) or DT(agent_=a),
], ids=["no agent", "no agent interface", "plain function as callback", "agent not operating"])
def test_refused_construction(reports, agent, make):
    w = _CoreCallable(cb)
    t = make(agent, w)
    assert helpers.code("VFE_00528") in reports.codes()
    assert (t.isValid, t._isCallbackDispatch, t._dispatchAgent, t._ToString(), t._bCleanedUp) == (False, False, None, None, True)
    assert w.isValid and t != t and not (t == t)
    with pytest.raises(TypeError):
        hash(t)


def test_refused_with_invalid_wrapper_keeps_its_wrapper(reports, agent):
    w = _CoreCallable(cb)
    dead = _CoreCallable(cb)
    dead.CleanUp()
    assert not DT(agent_=agent, callback_=dead).isValid
    assert not DT(agent_=None, callback_=w, bAutoDestroy_=True).isValid and w.isValid
    assert reports.codes() == ec("VFE_00528", "VFE_00528")


def test_target_turns_invalid_with_its_agent(agent):
    t = DT(agent_=agent)
    agent.operating = False
    assert not t.isValid and t._dispatchAgent is agent and t._ToString() is None
    with pytest.raises(TypeError):
        hash(t)


def test_equality_and_hash(agent):
    other = Agent("other")
    w = _CoreCallable(cb)
    a1, a2 = DT(agent_=agent), DT(agent_=agent)
    assert a1 == a2 and not (a1 != a2) and hash(a1) == hash(a2)
    c1, c2 = DT(agent_=agent, callback_=w), DT(agent_=agent, callback_=_CoreCallable(cb))
    # Two wrappers of one callable make one receiver: equal, and hashed alike.
    assert c1 == c2 and hash(c1) == hash(c2)
    assert c1 != DT(agent_=agent, callback_=_CoreCallable(print)) and a1 != c1 and c1 != a1
    assert a1 != DT(agent_=other) and (a1 == 5) is False and (a1 != None) is True  # noqa: E711
    assert c1._IsSameAgent(a1) and not a1._IsSameAgent(DT(agent_=other)) and not a1._IsSameAgent("x")
    assert a1._IsSameAgent(a2, bSkipPreCheck_=True)


@pytest.mark.parametrize("auto", [True, False])
def test_clean_up(agent, auto):
    w = _CoreCallable(cb)
    t = DT(agent_=agent, callback_=w, bAutoDestroy_=auto)
    t.CleanUp()
    assert w.isValid is (not auto) and agent._bCleanedUp is False
    assert (t.isValid, t._dispatchAgent, t._dispatchCallback) == (False, None, None)
    t.CleanUp()


def test_a_process_ends_cleanly_with_clusters_defined():
    out = helpers.run_snippet(f"""
        from redovurava._qrte._duv.fwssys.fwmsg.disp.dispcatalog import _MsgClusterMap as CM
        print(CM.UpdateCluster({c}, {l}).isValid)
        """)
    assert out.split() == ["True"]
