"""Callback kinds, callable signatures and the checks of callbacks against what the engine passes them."""
import inspect

import pytest

from redovurava._qrte._duv.fwssys.fwcore.base import corecallable as cc
from redovurava._qrte._duv.fwssys.fwcore.base import sigprobe as sp

S, E = sp._CallableSignature, sp._EPredefinedCallableID
CREATE = getattr(S, "_CallableSignature__CreateInstance")
KIND_CHECKS = {
    E.eRunXtbl: S.IsSignatureMatchingRunExecutableCallback,
    E.eSetupXtbl: S.IsSignatureMatchingSetupExecutableCallback,
    E.eTearDownXtbl: S.IsSignatureMatchingTearDownExecutableCallback,
    E.eProcExtMsg: S.IsSignatureMatchingProcessExternalMessageCallback,
    E.eProcIntMsg: S.IsSignatureMatchingProcessInternalMessageCallback,
    E.eXProcessTgt: S.IsSignatureMatchingXProcessTargetCallback,
}


def logged(reports):
    """(error number, message) of each report since the last call."""
    return [(None if r.code is None else -r.code, r.text) for r in reports.take()]


def f0(): pass
def f1(a): pass
def f2(a, b): pass
def f2d(a, b=1): pass
def f3(a, b, c): pass
def f3d(a, b, c=1): pass
def f1args(a, *args): pass
def f1kw(a, **kw): pass
def fargs(*args): pass
def fkw(**kw): pass
def f1d_kwonly(a, b=1, *, c): pass
def f1_kwonly(a, *, c): pass
def fd(a=1): pass
def fkwonly2(*, a, b): pass


class Handler:
    def on(self, msg): pass

    def __call__(self, msg): pass


def test_kinds():
    assert [(m.name, int(m)) for m in E] == [("eDontCare", 0), ("eSetupXtbl", 1), ("eTearDownXtbl", 2),
                                             ("eRunXtbl", 3), ("eProcExtMsg", 4), ("eProcIntMsg", 5),
                                             ("eXProcessTgt", 6)]
    preds = ["isDontCare", "isSetupExecutable", "isTearDownExecutable", "isRunExecutable",
             "isProcessExternalMessage", "isProcessInternalMessage", "isXProcessTarget"]
    for m in E:
        assert [getattr(m, p) for p in preds] == [i == int(m) for i in range(7)]
    assert (E.eDontCare.compactName, E.eXProcessTgt.compactName) == ("DontCare", "XProcessTgt")


@pytest.mark.parametrize("obj, is_func, is_meth, cb_on, cb_off", [
    (42, False, False, False, False),
    (f1, True, False, True, True),
    (Handler().on, False, True, True, True),
    (Handler(), False, False, False, True),
    (Handler, False, False, False, True),
    (len, False, False, False, True),
])
def test_classifiers(obj, is_func, is_meth, cb_on, cb_off):
    assert S.IsFunction(obj) is is_func and S.IsInstanceMethod(obj) is is_meth
    assert S.IsCallback(obj) is cb_on and S.IsCallback(obj, False) is cb_off


def test_factory_and_text_form():
    sig = CREATE(E.eRunXtbl, f2d)
    assert type(sig) is S and sig.callableID is E.eRunXtbl
    assert str(sig) == "RunXtbl signature: (a, b=1)"
    assert CREATE(E.eRunXtbl, Handler()) is None and CREATE(E.eRunXtbl, 42, False) is None
    assert CREATE(E.eDontCare, Handler(), False).callableID is E.eDontCare
    # A signature made directly has no kind; its text is the host's own.
    plain = S()
    assert plain.callableID is None and str(plain) == "()" and repr(plain) == "<_CallableSignature ()>"
    with pytest.raises(AttributeError):
        plain.extra = 1


@pytest.mark.parametrize("kind, matching, failing", [
    (E.eProcExtMsg, [f1, f2d, f1args, f1kw, fargs, fkw, f1d_kwonly, Handler().on], [f0, f2, f1_kwonly]),
    (E.eProcIntMsg, [f1, f2d, fargs], [f0, f2]),
    (E.eTearDownXtbl, [f0, fd, fargs], [f1, f2]),
    (E.eSetupXtbl, [f0, f1, f3, fkwonly2], []),
    (E.eRunXtbl, [f0, f3], []),
    (E.eXProcessTgt, [f0, f3], []),
    (E.eDontCare, [f0, f3, Handler().on], []),
])
def test_kind_rules(kind, matching, failing, reports):
    check = KIND_CHECKS.get(kind)
    for cb in matching:
        assert S.CheckSignature(kind, cb) is True, cb
        assert check is None or check(cb) is True
    for cb in failing:
        assert S.CheckSignature(kind, cb, False) is False, cb
        assert check is None or check(cb, bDoLogOnError_=False) is False
    assert logged(reports) == []


def test_method_from_class_counts_the_instance():
    assert S.CheckSignature(E.eProcExtMsg, Handler().on)
    assert not S.CheckSignature(E.eProcExtMsg, Handler.on, False)


@pytest.mark.parametrize("kind, context, expected", [
    (E.eProcExtMsg, "external message", "one parameter: the message"),
    (E.eProcIntMsg, "internal message", "one parameter: the message"),
    (E.eTearDownXtbl, "teardown", "no parameter"),
])
def test_mismatch_report(kind, context, expected, reports):
    cb = f2 if kind == E.eTearDownXtbl else f0
    assert KIND_CHECKS[kind](cb) is False
    assert logged(reports) == [(20034, f"Invalid function for the {context} callback: {cb}, expected {expected}.")]
    assert KIND_CHECKS[kind](cb, False) is False
    assert logged(reports) == []


@pytest.mark.parametrize("obj", [Handler(), Handler, len, 42])
def test_no_callback_report(obj, reports):
    for kind, check in KIND_CHECKS.items():
        assert check(obj) is False
        assert logged(reports) == [(20034, f"{obj} is no callback.")]
    assert S.CheckSignature(E.eDontCare, obj, bDoLogOnError_=False) is False
    assert logged(reports) == []


@pytest.mark.parametrize("cb, minimum, ignore_tail, result", [
    (f2, 2, False, True),
    (f1, 2, False, False),
    (f3, 2, False, False),
    (f3d, 2, False, True),
    (f3, 2, True, True),
    (fargs, 2, False, False),
    (fkwonly2, 2, False, True),
    (f0, 0, False, True),
    (f1, 0, False, False),
    (f3, -1, False, True),
    (Handler(), 1, False, True),
    (Handler, 1, False, False),
    (42, -1, False, False),
])
def test_params_count(cb, minimum, ignore_tail, result, reports):
    assert S.CheckSignatureParamsCount(cb, minimum, ignore_tail) is result
    assert logged(reports) == []
    if not result:
        assert S.CheckSignatureParamsCount(cb, minimum, ignore_tail, True) is False
        assert logged(reports) == [(20034, f"{cb} is no callback.")]


def test_introspection_errors_pass_through(reports):
    class NoSig:
        __signature__ = "not a signature"

        def __call__(self):
            pass

    with pytest.raises(Exception) as host:  # the host's own error (its type differs by version)
        inspect.signature(NoSig())
    with pytest.raises(host.type):
        S.CheckSignatureParamsCount(NoSig(), -1, False, True)
    assert logged(reports) == []


def test_private_parameter_helpers():
    sig = CREATE(E.eDontCare, f1args)
    get = getattr(sig, "_CallableSignature__GetParameter")
    assert [get(i) for i in (-1, 2)] == [None, None]
    assert get(1).name == "args"
    optional = getattr(S, "_CallableSignature__IsParamOptional")
    assert optional(get(1)) and not optional(get(0)) and not optional("args")


def test_engine_callbacks_are_inspectable(reports):
    """Functions and methods of the engine written in C++ pass the checks like Python ones."""
    w = cc._CoreCallable(f1)
    assert str(inspect.signature(S.IsCallback)) == "(callable_, bCheckOnMethodOrFunc_=True)"
    assert S.CheckSignatureParamsCount(S.IsCallback, 1, False) is True
    assert S.CheckSignatureParamsCount(S.IsCallback, 2, True) is True
    assert S.IsSignatureMatchingTearDownExecutableCallback(w.Clone) is True
    assert S.IsSignatureMatchingProcessExternalMessageCallback(w.Clone, False) is False
    assert logged(reports) == []
