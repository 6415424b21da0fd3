"""Dispatch filter: validation with its reports, construction, queries and identity."""
import pytest

import helpers
import quarvex
from redovurava._qrte._duv.fwssys.fwmsg.disp import dispsieve as S
from redovurava._qrte._duv.fwssys.fwmsg.msg import messagedecls as D

MOD = "redovurava._qrte._duv.fwssys.fwmsg.disp.dispsieve"
F, E = S._DispatchFilter, S._EDFCtorErrID
T, CH, C, L, P = D._EMessageType, D._EMessageChannel, D._EMessageCluster, D._EMessageLabel, D._EMessagePeer
DC = quarvex.EXmsgPredefinedID.DontCare
MIN = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
TASK = 1001 + 5 * 100000  # an application task id


def ec(name):
    return helpers.code(name)


def args(t=T.eTIntraProcess, ch=CH.eChInterTask, c=C.eCDontCare, l=L.eLDontCare, s=P.ePDontCare, r=P.ePDontCare,
         d=False):
    return (t, ch, c, l, s, r, d)


# (arguments, result, reports of the validation, report of the constructor)
CASES = [
    (args(), E.eNone, [], None),
    (args(t=T.eTDontCare), E.eBadMsgType, ["UE_00148", "VFE_00523"], ("FE_00031", "FTL")),
    (args(t=-101), E.eBadMsgType, ["UE_00148", "VFE_00523"], ("FE_00031", "FTL")),
    (args(t=None, ch=CH.eChDontCare), E.eBadMsgType, ["UE_00148", "VFE_00523"], ("FE_00031", "FTL")),
    (args(ch=CH.eChDontCare), E.eBadMsgChannel, ["UE_00149", "VFE_00523"], ("FE_00031", "FTL")),
    (args(ch=CH.eChNetwork), E.eBadMsgChannel, ["UE_00149", "VFE_00523"], ("FE_00031", "FTL")),
    (args(ch=CH.eChIntraTask, s=7, r=8), E.eBadInternalMsgFilter, ["VFE_00522", "VFE_00523"], ("FE_00031", "FTL")),
    (args(ch=CH.eChIntraTask), E.eNone, [], None),
    (args(s=1002, r=TASK), E.eNone, [], None),
    (args(c=MIN - 5), E.eInvalidParams, ["UE_00137", "VFE_00523"], ("UE_00120", "ERR")),
    (args(s=P.ePGlobalBroadcast), E.eInvalidParams, ["UE_00139", "VFE_00523"], ("UE_00120", "ERR")),
    (args(r=P.ePGlobalBroadcast), E.eCodingMismatchBroadcastDispatchFilter, ["VUE_00039"], ("UE_00120", "ERR")),
    (args(r=P.ePXTaskBroadcast, d=True), E.eCodingMismatchBroadcastDispatchFilter, ["VUE_00039"], ("UE_00120", "ERR")),
    (args(r=TASK, d=True), E.eNone, [], None),
    (args(r=P.ePDontCare, d=True), E.eBadDefaultDispatchFilter, ["VUE_00040"], ("UE_00120", "ERR")),
    (args(c=MIN, r=TASK, d=True), E.eBadDefaultDispatchFilter, ["VUE_00040"], ("UE_00120", "ERR")),
    (args(c=DC, r=TASK, d=True), None, None, None),  # as far as the cluster check admits DontCare
]


@pytest.mark.parametrize("a, result, validation, refusal", CASES)
def test_validation_table(reports, a, result, validation, refusal):
    f = F(*a)
    got = reports.take()
    if result is None:
        assert not f.isValid or f.clusterID is DC
        return
    assert f.isValid is (result is E.eNone)
    assert [r.code for r in got[: len(validation)]] == [ec(c) for c in validation]
    if refusal is None:
        assert len(got) == len(validation)
        return
    [last] = got[len(validation):]
    assert (last.code, last.log_type) == (ec(refusal[0]), refusal[1])
    assert last.text.startswith("Dispatch filter refused ({}):".format(int(result)))
    assert f._bCleanedUp and (f.typeID, f.clusterID, f.receiverID, f.isDefaultDispatchFilter) == (None, None, None, False)


def test_error_enum():
    assert E.__module__ == MOD and [int(m) for m in E] == list(range(7))
    preds = ["isInvalidParams", "isBadMsgType", "isBadMsgChannel", "isBadInternalMsgFilter",
             "isBadDefaultDispatchFilter", "isCodingMismatchBroadcastDispatchFilter"]
    for m in E:
        assert m.isError is (m is not E.eNone)
        assert [p for p in preds if getattr(m, p)] == ([] if m is E.eNone else ["is" + m.name[1:]])


def test_refusal_texts(reports):
    F(*args(t=T.eTDontCare))
    assert reports.take()[-1].text.endswith("invalid message type -100 or channel -202.")
    F(*args(t="bad", ch=None))
    assert reports.take()[-1].text.endswith("invalid message type bad or channel None.")
    F(*args(ch=CH.eChIntraTask, s=7, r=8))
    assert reports.take()[-1].text.endswith("channel -201, sender 7, receiver 8.")
    F(*args(r=P.ePGlobalBroadcast))
    assert reports.take()[-1].text.endswith("sender ePDontCare, receiver ePGlobalBroadcast.")


def test_factories_and_clone(reports):
    f = F._CreateDefaultDispatchFilter(receiverID_=TASK)
    assert (f.typeID, f.channelID, f.clusterID, f.labelID, f.senderID, f.receiverID) == (
        T.eTIntraProcess, CH.eChInterTask, C.eCDontCare, L.eLDontCare, P.ePDontCare, TASK)
    assert f.isDefaultDispatchFilter is True and f.isExternalMessageFilter and f.isDontCareCluster
    assert f.isDontCareLabel and f.isDontCareSender and not f.isDontCareReceiver and not f.isBroadcastFilter
    assert F._CreateDefaultDispatchFilter() is None
    assert reports.codes() == [ec("VUE_00040"), ec("UE_00120")]
    g = F.CreateDispatchFilter()
    assert g.isValid and not g.isDefaultDispatchFilter and g.isDontCareReceiver
    assert F.CreateDispatchFilter(senderID_=0) is None  # 0 reaches the checks unchanged
    reports.take()
    c = f.Clone()
    assert c is not f and c.isValid and c.isDefaultDispatchFilter is False and c != f
    assert g.Clone() == g and hash(g.Clone()) == hash(g)
    assert F(*args(r=TASK, d=1)).isDefaultDispatchFilter == 1
    f.CleanUp()
    assert f.Clone() is None and not f.isValid and reports.take() == []


def test_queries_equality_and_hash():
    a, b = F(*args(s=1002, r=TASK)), F(*args(s=1002, r=TASK))
    assert a == b and not (a != b) and hash(a) == hash(b)
    assert a != F(*args(s=1002, r=TASK, ch=CH.eChCustom)) and F(*args(r=TASK, d=True)) != F(*args(r=TASK))
    swapped = F(*args(s=TASK, r=1002))
    assert swapped != a and hash(swapped) == hash(a)
    for other in (1, None, object()):
        assert (a == other) is False and (a != other) is True
    assert a.ToString(True) == "cluster=eCDontCare label=eLDontCare sender=1002 receiver={}".format(TASK)
    assert str(a) == "Filter({})".format(a.ToString(True))
    assert not a.isDontCareSender and not a.isBroadcastFilter and not a.isDontCareType and not a.isDontCareChanel
    assert [a.isExternalMessageFilter, a.isInternalMessageFilter, a.isCustomMessageFilter] == [True, False, False]
    a.CleanUp()
    assert not a.isValid and a != a and not (a == a) and str(a) == "Filter(cluster=None label=None sender=None receiver=None)"
    with pytest.raises(TypeError):
        hash(a)


class KeepsEq(F):
    pass


class ReplacesEq(F):
    def __eq__(self, other_):
        return True

    __hash__ = F.__hash__


def eq_on_instance(*a):
    f = KeepsEq(*a)
    f.__eq__ = lambda other_: True
    return f


@pytest.mark.parametrize("make, equal", [(F, False), (KeepsEq, False), (ReplacesEq, True), (eq_on_instance, True)],
                         ids=["engine filter", "subclass keeping __eq__", "subclass replacing __eq__",
                              "instance attribute __eq__"])
def test_inequality_answers_with_the_equality_the_filter_has(make, equal):
    """`!=` is the negation of the equality the filter answers with: its own in C++, a replaced one by name."""
    a, b = make(*args(s=1002, r=TASK)), F(*args(s=TASK, r=1002))
    assert (a != b) is (not equal)


def visible(f):
    """What Python sees of a filter (None as it is): its type, every property, its hash and text."""
    if f is None:
        return None
    props = sorted(n for n in dir(F) if isinstance(getattr(F, n, None), property))
    return (type(f), [(n, getattr(f, n)) for n in props], hash(f), f.ToString(), f.ToString(True))


@pytest.mark.parametrize("make", [
    lambda: F._CreateDefaultDispatchFilter(receiverID_=TASK),
    lambda: F.CreateDispatchFilter(senderID_=1002, receiverID_=TASK, channelID_=CH.eChIntraTask),
    lambda: F._CreateDefaultDispatchFilter(),  # refused: a default filter names its receiver
    lambda: F.CreateDispatchFilter(typeID_=T.eTDontCare),  # refused
], ids=["default", "plain", "default refused", "plain refused"])
def test_a_factory_makes_the_same_filter_in_cpp_as_through_the_replaced_init(monkeypatch, reports, make):
    """The factories make the filter without the class call while the class keeps its __init__;
    a replaced __init__ is called (by keyword, as the class call passes the arguments)."""
    engine, engine_reports = visible(make()), reports.codes()
    own, calls = F.__init__, []

    def init(self, *a, **kw):
        calls.append(sorted(kw))
        own(self, *a, **kw)

    monkeypatch.setattr(F, "__init__", init)
    assert visible(make()) == engine and reports.codes() == engine_reports
    assert calls == [["bDefaultFilter_", "channelID_", "clusterID_", "labelID_", "receiverID_", "senderID_", "typeID_"]]
