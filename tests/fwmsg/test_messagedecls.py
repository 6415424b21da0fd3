"""Message vocabulary: the five enumerations, the id checks and the message cluster."""
import enum

import pytest

import helpers
import quarvex
from redovurava._qrte._duv.fwssys.fwmsg.msg import messagedecls as D

MOD = "redovurava._qrte._duv.fwssys.fwmsg.msg.messagedecls"
T, CH, C, L, P = D._EMessageType, D._EMessageChannel, D._EMessageCluster, D._EMessageLabel, D._EMessagePeer
U = D._SubsysMsgUtil
MIN = int(quarvex.EXmsgPredefinedID.MinUserDefinedID)
UE137, UE138, UE139 = (helpers.code(c) for c in ("UE_00137", "UE_00138", "UE_00139"))


class AppIds(enum.IntEnum):
    eMine = MIN
    eBelow = MIN - 1
    eTask = 1002


class Plain(enum.Enum):
    eX = MIN


def test_enumerations():
    bands = {T: -100, CH: -200, C: -300, L: -400, P: -500}
    for cls, first in bands.items():
        assert cls.__module__ == MOD
        assert [int(m) for m in cls] == list(range(first, first - len(cls), -1))
        for m in cls:
            queries = [q for q in vars(cls) if q.startswith("is") and q != "isPBroadcast"]
            assert [q for q in queries if getattr(m, q)] == [
                "isPTimerManager" if m is P.ePTmrMgr else "is" + m.name[1:]]
    assert [m.name for m in P if m.isPBroadcast] == ["ePGlobalBroadcast", "ePFwBroadcast", "ePXTaskBroadcast"]
    assert T.eTIntraProcess == -101 and T.eTIntraProcess < T.eTDontCare and T.eTDontCare != CH.eChDontCare
    assert CH.eChInterTask.compactName == "ChInterTask" and not hasattr(P.ePTmrMgr, "isPTmrMgr")
    assert U.__module__ == MOD and D._MessageCluster.__module__ == MOD


CLUSTER = [
    (C.eCDontCare, False, True), (C.eCFrameworkActivity, False, True), (MIN, False, True),
    (MIN - 1, False, False), (L.eLDontCare, False, False), (AppIds.eMine, False, True),
    (AppIds.eBelow, False, False), (True, False, MIN <= 1), ("5", False, False), (5.0, False, False),
    (None, False, False), ((MIN,), False, False), (Plain.eX, False, False),
    ([MIN], False, False), ([MIN], True, True), ([], True, False), ([MIN, MIN - 1], True, False),
    ([C.eCDontCare, [MIN]], True, False),
]


@pytest.mark.parametrize("anid,as_list,ok", CLUSTER)
def test_cluster_and_label_checks(anid, as_list, ok, reports):
    assert U.IsValidClusterID(anid, as_list) is ok
    assert reports.codes() == ([] if ok else [UE137])
    # the same cases for labels: the cluster members become label members, a label member
    # given as a cluster id becomes a cluster member (judged by value)
    swap = [(C.eCDontCare, L.eLDontCare), (C.eCFrameworkActivity, L.eLTmrMgrBackLogAddTimer),
            (L.eLDontCare, C.eCDontCare)]
    lbl = next((b for a, b in swap if anid is a), anid)
    assert U.IsValidLabelID(lbl, as_list, C.eCDontCare) is ok
    assert reports.codes() == ([] if ok else [UE138])


def test_report_texts(reports):
    U.IsValidClusterID([MIN], False)
    U.IsValidClusterID([MIN, "x"], True)
    U.IsValidLabelID(-7)
    U.IsValidLabelID(-7, False, C.eCFrameworkActivity)
    U.IsValidPeerID(P.ePGlobalBroadcast, False, True)
    texts = [r.text for r in reports.take()]
    assert texts[0] == "Invalid id: [1]".replace("1", str(MIN))
    assert "[{}, 'x']".format(MIN) in texts[1]
    assert texts[2] == "Invalid label id: -7" and texts[3] == "Invalid label id of group eCFrameworkActivity: -7"
    assert "ePGlobalBroadcast" in texts[4]


PEER = [
    (P.ePGlobalBroadcast, True, False), (P.ePGlobalBroadcast, False, True), (P.ePDontCare, True, True),
    (P.ePCoreMain, True, True), (1002, False, True), (1001 + 100000 - 2, False, True),
    (1001 + 500000, False, True), (10 ** 30, False, True), (1001, False, False),
    (1001 + 100000 - 1, False, False), (1001 + 100000, False, False), (1001 + 500000 - 1, False, False),
    (0, False, False), (-500, False, False), (AppIds.eTask, True, True), ("1002", False, False),
]


@pytest.mark.parametrize("anid,sender,ok", PEER)
def test_peer_and_task_checks(anid, sender, ok, reports):
    assert U.IsValidTaskID(anid, sender) is ok and U.IsValidTaskID(anid, sender, False) is ok
    assert reports.codes() == []
    assert U.IsValidPeerID(anid, False, sender) is ok
    assert reports.codes() == ([] if ok else [UE139])


def test_peer_lists(reports):
    assert U.IsValidPeerID([1002, P.ePCoreMain], True) and reports.codes() == []
    assert not U.IsValidPeerID([1002], False) and not U.IsValidPeerID([], True)
    assert not U.IsValidPeerID([1002, P.ePFwBroadcast], True, True)
    assert not U.IsValidTaskID([1002])
    assert reports.codes() == [UE139] * 3


def test_bound_is_read_at_every_check(monkeypatch):
    assert U.IsValidClusterID(MIN)
    monkeypatch.setattr(quarvex._qvxapi, "EXmsgPredefinedID",
                        enum.IntEnum("EXmsgPredefinedID", {"DontCare": -1, "MinUserDefinedID": MIN + 10}))
    assert not U.IsValidClusterID(MIN) and U.IsValidClusterID(MIN + 10)


@pytest.mark.parametrize("check", [U.IsValidClusterID, U.IsValidLabelID], ids=["cluster", "label"])
def test_public_enumeration_bound_and_module_attribute_between_checks(monkeypatch, check):
    """The public enumeration keeps its member (a new value or its removal is refused), so its bound
    stands; the module attribute replaced between two checks is read by the next one, and the
    public enumeration put back gives its bound again."""
    pub = quarvex.EXmsgPredefinedID
    with pytest.raises(AttributeError):
        pub.MinUserDefinedID = MIN + 5
    with pytest.raises(AttributeError):
        del pub.MinUserDefinedID
    answers = [check(MIN), check(MIN - 1)]
    monkeypatch.setattr(quarvex._qvxapi, "EXmsgPredefinedID", enum.IntEnum("EXmsgPredefinedID", {"MinUserDefinedID": MIN + 5}))
    answers += [check(MIN), check(MIN + 5)]
    monkeypatch.setattr(quarvex._qvxapi, "EXmsgPredefinedID", pub)
    answers += [check(MIN), check(MIN + 4)]
    assert answers == [True, False, False, True, True, True]


class _Box:
    """A bound that a test changes after the checks have read it once."""
    value = MIN + 10


def _plain_class():
    cls = type("EXmsgPredefinedID", (), {"MinUserDefinedID": _Box.value})
    return cls, lambda v: setattr(cls, "MinUserDefinedID", v)


def _enum_then_other_member():
    cls = enum.IntEnum("EXmsgPredefinedID", {"MinUserDefinedID": _Box.value, "Other": MIN + 30})
    return cls, lambda v: type.__setattr__(cls, "MinUserDefinedID", cls.Other if v == MIN + 30 else v)


def _meta_property():
    box = [_Box.value]
    meta = type("Meta", (type,), {"MinUserDefinedID": property(lambda c: box[0])})
    return meta("EXmsgPredefinedID", (), {}), lambda v: box.__setitem__(0, v)


def _class_descriptor():
    box = [_Box.value]

    class Dyn:
        def __get__(self, obj, owner):
            return box[0]

    return type("EXmsgPredefinedID", (), {"MinUserDefinedID": Dyn()}), lambda v: box.__setitem__(0, v)


def _meta_gains_attribute():
    meta = type("Meta", (type,), {})
    cls = meta("EXmsgPredefinedID", (), {"MinUserDefinedID": _Box.value})
    return cls, lambda v: setattr(meta, "MinUserDefinedID", property(lambda c: v))  # a data descriptor wins


def _base_changes():
    base = type("Base", (), {"MinUserDefinedID": _Box.value})
    cls = type("EXmsgPredefinedID", (base,), {})
    return cls, lambda v: setattr(base, "MinUserDefinedID", v)


@pytest.mark.parametrize("make", [_plain_class, _enum_then_other_member, _meta_property, _class_descriptor,
                                  _meta_gains_attribute, _base_changes])
def test_bound_follows_every_change(monkeypatch, make):
    cls, change = make()
    monkeypatch.setattr(quarvex._qvxapi, "EXmsgPredefinedID", cls)
    for _ in range(2):  # the second round reads a bound kept from the first
        assert U.IsValidClusterID(MIN + 10) and not U.IsValidClusterID(MIN + 9)
    change(MIN + 30)
    assert not U.IsValidClusterID(MIN + 29) and U.IsValidLabelID(MIN + 30)
    monkeypatch.setattr(quarvex._qvxapi, "EXmsgPredefinedID", quarvex.EXmsgPredefinedID)
    assert U.IsValidClusterID(MIN) and not U.IsValidClusterID(MIN - 1)


def test_bound_read_through_a_module_subclass(monkeypatch):
    import types
    box = [MIN + 10]

    class Reading(types.ModuleType):
        def __getattribute__(self, name):
            if name == "EXmsgPredefinedID":
                return type("EXmsgPredefinedID", (), {"MinUserDefinedID": box[0]})
            return super().__getattribute__(name)

    assert U.IsValidClusterID(MIN)
    monkeypatch.setattr(quarvex._qvxapi, "__class__", Reading)
    for bound in (MIN + 10, MIN + 20):
        box[0] = bound
        assert U.IsValidClusterID(bound) and not U.IsValidClusterID(bound - 1)


def test_bound_after_module_attribute_removed(monkeypatch):
    assert U.IsValidClusterID(MIN)
    monkeypatch.delattr(quarvex._qvxapi, "EXmsgPredefinedID")
    with pytest.raises(AttributeError):
        U.IsValidClusterID(MIN)


def test_stringize():
    assert U.StringizeID(C.eCDontCare) == "eCDontCare" and U.StringizeID(Plain.eX) == "eX"
    assert U.StringizeID(42) == "42" and U.StringizeID("abc") == "abc" and U.StringizeID([1, 2]) == "[1, 2]"


# --- message cluster ------------------------------------------------------------------


def codes(*names):
    return [helpers.code(n) for n in names]


@pytest.mark.parametrize("args,expected", [
    ((MIN - 1, [MIN]), codes("UE_00137", "VFE_00555")),
    ((MIN,), codes("VFE_00556")),
    ((MIN, []), codes("VFE_00557")),
    ((MIN, [MIN, MIN - 1]), codes("UE_00138", "VFE_00558")),
    ((MIN, L.eLDontCare), codes("VFE_00559")),
    ((MIN, [MIN, L.eLDontCare]), codes("VFE_00559")),
])
def test_cluster_refusals(args, expected, reports):
    mc = D._MessageCluster(*args)
    assert reports.codes() == expected
    assert not mc.isValid and mc.clusterID is None and mc.labels is None and mc._ToString() is None
    assert not mc.IsMember(MIN) and not mc.UpdateCluster(MIN + 1)


def test_cluster_members_and_updates(reports):
    given = [MIN + 1, MIN + 1, L.eLTmrMgrBackLogAddTimer]
    mc = D._MessageCluster(C.eCFrameworkActivity, given)
    assert mc.isValid and mc.labels is given and mc.clusterName == "eCFrameworkActivity"
    assert mc.IsMember(enum.IntEnum("X", {"e": MIN + 1}).e) and mc.IsMember([MIN + 1, L.eLTmrMgrBackLogAddTimer]) and not mc.IsMember([MIN + 1, MIN])
    assert not mc.IsMember([]) and not mc.IsMember(L.eLDontCare)
    assert mc.UpdateCluster(MIN + 1) and mc.labels == given[:3] + [] and len(mc.labels) == 3
    assert mc.UpdateCluster([MIN + 5, MIN + 5, MIN + 6]) and mc.labels[3:] == [MIN + 5, MIN + 6]
    assert not mc.UpdateCluster([MIN + 7, MIN + 8, L.eLDontCare, MIN + 9]) and mc.labels[5:] == [MIN + 7, MIN + 8]
    assert not mc.UpdateCluster(L.eLDontCare)
    text = mc.ToString()
    assert "_MessageCluster" in text and "eCFrameworkActivity" in text and "eLTmrMgrBackLogAddTimer" in text
    assert reports.codes() == [UE138]  # only the empty list was refused by the label check
    mc.CleanUp()
    assert not mc.isValid and mc.labels is None and given == [] and not mc.IsMember(MIN + 1)
    assert D._MessageCluster(MIN + 3, MIN + 4).labels == [MIN + 4]
