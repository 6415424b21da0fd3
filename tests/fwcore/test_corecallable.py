"""Kinds of callbacks an application can give, their classification, and the callable wrapper."""
import gc
import inspect
import sys
import types
import weakref

import pytest

from redovurava._qrte._duv.fwssys.fwcore.base import corecallable as cc

C, K = cc._CoreCallable, cc._ECIFSpecType
EVAL = getattr(C, "_CoreCallable__EvaluateSpec")


def reported(reports):
    """Net error numbers of the reports with an error code, and the warnings, since the last call."""
    rep = reports.take()
    return [-r.code - 10000 for r in rep if r.code is not None], [r.text for r in rep if r.log_type == "WNG"]


def func(x, y=0):
    return (x, y)


class Host:
    def __init__(self, tag="h"):
        self.tag = tag

    def meth(self, v):
        return (self.tag, v)

    @staticmethod
    def stat():
        return "stat"

    @classmethod
    def klass(cls):
        return cls

    def __eq__(self, other):
        return isinstance(other, Host)

    __hash__ = object.__hash__


class Functor:
    def __call__(self, *args, **kwargs):
        return ("called", args, kwargs)


THIS = sys.modules[__name__]


def test_spec_type_members_and_queries():
    assert [(m.name, int(m)) for m in K] == [
        ("eInvalid", 0), ("eByFunction", 1), ("eByModuleFunction", 2), ("eByStaticMethod", 3),
        ("eByInstanceMethod", 4), ("eByCallableIF", 5), ("eByCallableInstance", 6), ("eByCallableClass", 7)]
    queries = ["isSpecifiedByFunction", "isSpecifiedByModuleFunction", "isSpecifiedByStaticMethod",
               "isSpecifiedByInstanceMethod", "isSpecifiedByCallableIF", "isSpecifiedByCallableInstance",
               "isSpecifiedByCallableClass"]
    for m in K:
        assert m.isValidSpec == (m != K.eInvalid)
        assert [getattr(m, q) for q in queries] == [int(m) == i + 1 for i in range(7)]
    assert K.eByCallableClass.compactName == "ByCallableClass"


H = Host("a")


class Posing:
    """A double that claims another class through __class__ (what inspect's tests ask)."""

    def __init__(self, cls, name="posing"):
        self._cls, self.__name__, self.__self__ = cls, name, H

    __class__ = property(lambda self: self._cls)
    meth = staticmethod(Host.meth)

    def __call__(self):
        return "posing"


@pytest.mark.parametrize("spec, name, expect", [
    (func, None, (K.eByFunction, func, func, "func")),
    (H.meth, None, (K.eByInstanceMethod, H, H.meth, "meth")),
    (Host.klass, None, (K.eByInstanceMethod, Host, Host.klass, "klass")),
    (Host, "klass", (K.eByStaticMethod, Host, Host.klass, "klass")),
    (Host, "meth", (K.eByStaticMethod, Host, Host.meth, "meth")),
    (Host, "stat", (K.eByStaticMethod, Host, Host.stat, "stat")),
    (H, "meth", (K.eByInstanceMethod, H, H.meth, "meth")),
    (THIS, "func", (K.eByModuleFunction, THIS, func, "func")),
    (__name__, "func", (K.eByModuleFunction, THIS, func, "func")),
    (len, None, (K.eByCallableInstance, len, len, "__call__")),
    (Host, None, (K.eByCallableClass, Host, Host, "Host")),
    (P_FUNC := Posing(types.FunctionType), None, (K.eByFunction, P_FUNC, P_FUNC, "posing")),
    (P_METH := Posing(types.MethodType), None, (K.eByInstanceMethod, H, P_METH, "posing")),
    (P_MOD := Posing(types.ModuleType), "meth", (K.eByModuleFunction, P_MOD, Host.meth, "meth")),
    (P_CLS := Posing(type), "meth", (K.eByStaticMethod, P_CLS, Host.meth, "meth")),
])
def test_classification(spec, name, expect, reports):
    assert EVAL(spec, name) == expect
    assert C.GetCallableSpecType(spec, name) is expect[0]
    assert C.IsValidCallableSpec(spec, name) is True
    assert reported(reports) == ([], [])


@pytest.mark.parametrize("spec, name, code, always", [
    (None, None, 72, False),
    (func, 42, 73, True),
    ("no_such_module_qq", "f", 74, False),
    (THIS, "Host", 75, False),
    (THIS, "THIS", 75, False),
    (THIS, "", 75, False),
    (H, "stat", 76, True),
    ("a text", None, 77, False),
    (object(), None, 77, False),
])
def test_classification_failures(spec, name, code, always, reports):
    assert EVAL(spec, name) == (K.eInvalid, None, None, None)
    assert reported(reports)[0] == [code]
    assert EVAL(spec, name, bThrowx_=False) == (K.eInvalid, None, None, None)
    assert C.GetCallableSpecType(spec, name) is K.eInvalid
    assert C.IsValidCallableSpec(spec, name) is False
    assert reported(reports)[0] == ([code] * 3 if always else [])


def test_module_name_never_imports(reports):
    name = "json.tool" if "json.tool" not in sys.modules else "xml.dom.minidom"
    assert name not in sys.modules
    assert C.GetCallableSpecType(name, "main") is K.eInvalid
    assert name not in sys.modules


@pytest.mark.parametrize("warn, warnings", [(True, ["Method other is ignored."]), (False, [])])
def test_ignored_method_name_is_warned(warn, warnings, reports):
    assert EVAL(func, "other", bWarn_=warn) == (K.eByFunction, func, func, "func")
    assert EVAL(H.meth, "other", bWarn_=warn)[0] is K.eByInstanceMethod
    assert reported(reports) == ([], warnings * 2)


def test_callable_with_method_name_goes_by_name(reports):
    assert EVAL(Functor(), "__call__")[0] is K.eByInstanceMethod
    assert EVAL(Host, "no_such", bThrowx_=False)[0] is K.eInvalid


def test_wrapper_of_wrapper(reports):
    valid = C(H.meth)
    assert EVAL(valid, 42) == (K.eByCallableIF, valid, None, None)
    again = C(valid)
    assert again.ifSpecType is K.eByInstanceMethod and again == valid and hash(again) == hash(valid)
    invalid = C(None, bThrowx_=False)
    assert EVAL(invalid, bThrowx_=True) == (K.eInvalid, None, None, None)
    assert not C(invalid).isValid
    assert reported(reports) == ([], [])


def test_equality_and_hash():
    a, b = Host("x"), Host("x")
    assert a == b
    assert C(a.meth) == C(a.meth) and hash(C(a.meth)) == hash(C(a.meth))
    assert C(a.meth) != C(b.meth)
    assert C(a, "meth") == C(a.meth)
    assert C(func) != C(H.meth)
    assert len({C(func), C(func), C(Host)}) == 2
    assert (C(func) == "func") is False and (C(func) != None) is True  # noqa: E711


def test_invalid_wrappers(reports):
    w = C(func)
    w.CleanUp()
    other = C(None, bThrowx_=False)
    assert w == other
    for bad in (w, other):
        with pytest.raises(TypeError):
            hash(bad)
    assert not w.isValid and w.Clone() is None
    assert [w.ifSpecType, w.ifsoruce, w.callbackName, w._callbackFunction] == [None] * 4
    assert not any(getattr(w, q) for q in ["isSpecifiedByStaticMethod", "isSpecifiedByInstanceMethod",
                                           "isSpecifiedByCallableInstance", "isSpecifiedByCallableClass",
                                           "isSpecifiedByFunction", "isSpecifiedByModuleFunction"])
    reported(reports)
    assert w(1) is None
    assert reported(reports)[0] == [71]


@pytest.mark.parametrize("clone_by", [C(None, bThrowx_=False), "not a wrapper"])
def test_unusable_clone_source(clone_by, reports):
    reported(reports)
    w = C(func, cloneBy_=clone_by)
    assert not w.isValid and w._bCleanedUp is True
    assert reported(reports)[0] == [70]


def test_clone_shares_and_survives_cleanup(reports):
    w = C(H.meth)
    c = w.Clone()
    assert c is not w and c == w and hash(c) == hash(w) and c.ifsoruce is w.ifsoruce
    c.CleanUp()
    assert w.isValid and w(5) == ("a", 5)
    assert reported(reports) == ([], [])


def test_create_instance(reports):
    assert C.CreateInstance(H, "meth") == C(H.meth)
    assert C.CreateInstance(None) is None
    assert C.CreateInstance(Host, "nothing") is None
    assert reported(reports) == ([], [])


def test_invocation(reports):
    assert C(func)(1, y=2) == (1, 2)
    assert C(lambda: None)() is None
    kwargs = {"k": 1}
    assert C(Functor())(3, **kwargs) == ("called", (3,), {"k": 1})

    def boom():
        raise KeyError("cb")

    with pytest.raises(KeyError, match="cb"):
        C(boom)()
    assert reported(reports) == ([], [])


class SubWrapper(C):
    """A Python subclass: its instances are called through the type's call slot."""


@pytest.mark.parametrize("make", [C, SubWrapper, lambda f: C(f).__call__])
def test_invocation_paths_pass_arguments_unchanged(make):
    w = make(Functor())
    kwargs = {"k": 1}
    assert w(1, 2, **kwargs) == ("called", (1, 2), {"k": 1}) and kwargs == {"k": 1}
    assert w() == ("called", (), {})


def test_call_slot_without_keywords_keeps_no_memory():
    w = SubWrapper(func)
    w(1)
    before = sys.getallocatedblocks()
    for i in range(20000):
        w(i)
    assert sys.getallocatedblocks() - before < 2000


def test_callback_that_cleans_up_its_own_wrapper(reports):
    holder = []

    def cb(x):
        holder.pop().CleanUp()
        gc.collect()
        return x

    holder.append(C(lambda x: cb(x)))
    w = holder[0]
    assert w(7) == 7 and not w.isValid and w(1) is None
    assert reported(reports)[0] == [71]


def test_callable_class_invocation(reports):
    class Sub(Functor):
        pass

    calls = []

    class Rec(Functor):
        def __call__(self, *args, **kwargs):
            calls.append((args, kwargs))
            return "dropped"

    w = C(Functor)
    assert w.isSpecifiedByCallableClass
    assert w() is None and w(object()) is None
    assert reported(reports)[0] == [931, 931]
    assert C(Rec)(Rec(), 1, k=2) is None and calls == [((1,), {"k": 2})]
    assert C(Functor)(Sub(), 1) is None
    assert reported(reports) == ([], [])
    # None, the missing first argument, is an instance of NoneType: it is called, which fails.
    with pytest.raises(TypeError, match="not callable"):
        C(type(None))()


def test_text_form():
    assert str(C(func)) == "_CoreCallable(ByFunction), callback: func"
    assert C(func).ToString() == str(C(func))
    assert str(C(None, bThrowx_=False)) == "_CoreCallable(None)"


def test_wrapper_of_own_method_is_collected():
    class Owner:
        def __init__(self):
            self.cb = C(self.notify)

        def notify(self):
            pass

    o = Owner()
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None


def test_engine_methods_are_inspectable():
    w = C(func)
    assert str(inspect.signature(w.Clone)) == "()"
    assert str(inspect.signature(C.CreateInstance)) == "(ifsource_, methodName_=None, bWarn_=True)"
    assert C(w.Clone).isSpecifiedByInstanceMethod
