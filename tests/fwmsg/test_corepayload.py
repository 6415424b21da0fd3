"""Message payload: container forms, parameter access, merging, detaching, clean-up and pickling."""
import pickle

import pytest

import helpers
import quarvex
from redovurava._qrte._duv.fwssys.fwcore.types import basetypes2 as B
from redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload import _CorePayload

MOD = "redovurava._qrte._duv.fwssys.fwmsg.msg.corepayload"


class StatefulPayload(_CorePayload):
    """An application payload with state of its own beside the container."""

    __slots__ = ("tag",)

    def __init__(self, cont_=None, tag="t"):
        super().__init__(cont_)
        self.tag = tag


class DictPayload(_CorePayload):
    """An application payload keeping its own state in an instance dictionary."""

    def __init__(self, cont_=None, tag="t"):
        super().__init__(cont_)
        self.tag = tag


class FwValue(B._AbsSlotsObject):
    pass


class ProtValue(B._ProtAbsSlotsObject):
    pass


def test_class_shape():
    assert _CorePayload.__module__ == MOD
    assert _CorePayload.__bases__ == (B._AbsSlotsObject, quarvex.IPayload)
    p = _CorePayload()
    assert (p.isValidPayload, p.numParameters, p.isMarshalingRequired, p.isCustomMarshalingRequired) == (True, 0, True, False)
    assert p.container == {} and p._ToString() is None and str(p) == ""
    assert _CorePayload.CustomSerializePayload(p) is None and _CorePayload.CustomDeserializePayload(b"x") is None
    assert _CorePayload(bSkipSerDes_=True).isMarshalingRequired is False


def test_interface_answers_neutrally_and_dispatches_to_python():
    i = quarvex.IPayload()
    assert (i.isValidPayload, i.numParameters, i.GetParameter(1), i.DetachContainer(), i.IsIncludingParameter(1)) == (
        None, None, None, None, False)

    class Mine(quarvex.IPayload):
        def GetParameter(self, paramkey_):
            return paramkey_ * 2

    assert Mine().GetParameter(4) == 8


@pytest.mark.parametrize("shallow", [True, False])
def test_container_copied_or_shared(shallow):
    caller = {"a": [1]}
    p = _CorePayload(caller, bShallowCopy_=shallow)
    caller["b"] = 2
    assert p.IsIncludingParameter("b") is (not shallow)
    assert p.AddParameter("c", 3)
    assert ("c" in caller) is (not shallow)
    assert p.GetParameter("a") is caller["a"]
    assert (p.container is caller) is (not shallow)


def test_container_of_a_dict_subclass_is_shared_as_it_is():
    class Params(dict):
        def __missing__(self, key):
            return "made up"

    d = Params(x=1)
    p = _CorePayload(d, bShallowCopy_=False)
    assert p.container is d
    assert p.GetParameter("nope") is None and not p.IsIncludingParameter("nope")
    assert type(_CorePayload(d).container) is dict


def test_refused_container(reports):
    p = _CorePayload([1, 2])
    [r] = reports.take()
    assert (r.log_type, r.code) == ("ERR", helpers.code("UE_00136")) and "list" in r.text
    assert (p.isValidPayload, p.numParameters, p.AddParameter(1, 1), p.container, p.DetachContainer()) == (
        False, 0, False, None, None)
    assert not p.isMarshalingRequired and p._bCleanedUp is True
    with pytest.raises(KeyError):
        p.GetParameterRaiseException("k")


def test_parameter_stored_as_none():
    p = _CorePayload({"k": None})
    assert p.IsIncludingParameter("k") and p.GetParameter("k") is None
    with pytest.raises(KeyError) as xi:
        p.GetParameterRaiseException("k")
    assert xi.value.args == ("Missing payload parameter k.",)
    assert not p.AddParameterNoOverwrite("k", 1) and p.container == {"k": None}
    assert p.AddParameter("k", 1) and p.GetParameterRaiseException("k") == 1
    with pytest.raises(TypeError):
        p.AddParameter([], 1)


def test_merging():
    p = _CorePayload({"a": 1})
    assert not p.UpdateContainerNoOverwrite({"b": 2, "a": 9, "c": 3})
    assert p.container == {"a": 1}
    assert not p.UpdateContainer({}) and not p.UpdateContainer([("b", 2)])
    src = {"a": 2, "b": 3}
    assert p.UpdateContainer(src, bShallowCopy_=False)
    assert p.container == {"a": 2, "b": 3} and src == {"a": 2, "b": 3}
    assert p.UpdateContainerNoOverwrite({"z": 0}) and list(p.container) == ["a", "b", "z"]
    assert p.UpdateContainer(p.container)


def test_detach_then_clean_up_leaves_the_values():
    v = FwValue()
    p = _CorePayload({"v": v})
    d = p.DetachContainer()
    assert d == {"v": v} and p.DetachContainer() is None and not p.isValidPayload
    assert p.isMarshalingRequired is True
    p.CleanUp()
    assert d == {"v": v} and v._bCleanedUp is False


def test_clean_up_with_marshaling_cleans_framework_values():
    plain, owner_pass = [FwValue()], object()
    fw, prot, inner = FwValue(), ProtValue(owner_pass), _CorePayload({"x": FwValue()})
    d = {"fw": fw, "prot": prot, "list": plain, "inner": inner}
    p = _CorePayload(d, bShallowCopy_=False)
    p.CleanUp()
    assert d == {} and not p.isValidPayload and p.isMarshalingRequired is None
    assert fw._bCleanedUp and prot._bCleanedUp and inner._bCleanedUp and not plain[0]._bCleanedUp
    p.CleanUp()  # once only


class OwnCleanUp(B._AbsSlotsObject):
    def CleanUp(self):
        self.log = "own CleanUp"


@pytest.mark.parametrize("replaced", [None, "CleanUp", "class query"])
def test_clean_up_values_and_query_replaced(replaced, monkeypatch):
    """A value keeping the root's CleanUp runs the protocol in C++, one with its own CleanUp is
    called by name; a marshaling query replaced on the class is asked by name."""
    v = OwnCleanUp() if replaced == "CleanUp" else FwValue()
    if replaced == "class query":
        monkeypatch.setattr(_CorePayload, "isMarshalingRequired", property(lambda self: False))
    d = {"v": v, "n": 1, "s": "t", "none": None}
    p = _CorePayload(d, bShallowCopy_=False)
    p.CleanUp()
    assert not p.isValidPayload and d == ({} if replaced != "class query" else {"v": v, "n": 1, "s": "t", "none": None})
    assert v._bCleanedUp is (replaced is None) and getattr(v, "log", None) == ("own CleanUp" if replaced == "CleanUp" else None)


def test_clean_up_without_marshaling_only_lets_go():
    v = FwValue()
    d = {"v": v}
    p = _CorePayload(d, bShallowCopy_=False, bSkipSerDes_=True)
    p.CleanUp()
    assert d == {"v": v} and not v._bCleanedUp and not p.isValidPayload


@pytest.mark.parametrize("cls", [StatefulPayload, DictPayload])
def test_pickle_round_trip_restores_state_without_construction(cls):
    p = cls({"n": [1, 2]}, tag="mine")
    q = pickle.loads(pickle.dumps(p))
    assert type(q) is cls and q is not p
    assert q.container == {"n": [1, 2]} and q.container is not p.container
    assert (q.tag, q.isMarshalingRequired, q._bCleanedUp) == ("mine", True, False)
    detached = _CorePayload({"a": 1}, bSkipSerDes_=True)
    detached.DetachContainer()
    r = pickle.loads(pickle.dumps(detached))
    assert (r.isValidPayload, r.isMarshalingRequired) == (False, False)


class AlwaysMarshaled(_CorePayload):
    """Answers isMarshalingRequired of its own: the clean-up asks it by name."""

    isMarshalingRequired = property(lambda self: True)


class NeverMarshaled(_CorePayload):
    isMarshalingRequired = property(lambda self: False)


@pytest.mark.parametrize(
    "cls, skip_serdes, emptied",
    [
        (_CorePayload, False, True),  # the stored flag, read in C++
        (_CorePayload, True, False),
        (DictPayload, False, True),  # a subclass keeping the query: the stored flag too
        (AlwaysMarshaled, True, True),  # a replaced query is asked by name
        (NeverMarshaled, False, False),
    ],
)
def test_clean_up_follows_the_marshaling_query_the_payload_answers(cls, skip_serdes, emptied):
    p = cls({"fw": FwValue()}) if cls is DictPayload else cls({"fw": FwValue()}, bSkipSerDes_=skip_serdes)
    held = p.container
    p.CleanUp()
    assert (held == {}) is emptied and not p.isValidPayload
