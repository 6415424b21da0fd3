"""Framework exceptions: type codes, the roots, the framework exception, the wrapper of a caught
host exception and the task exceptions."""
import gc
import traceback
import weakref

import pytest

import quarvex
from redovurava._qrte._duv.fwssys.fwerrh.logs import qvxexception as qx
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _LogUniqueID
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

E = qx._EQvxXcpType
Q = qx._QvxException


def txt(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


@pytest.fixture
def strict():
    """Release mode of the framework exceptions off: misuse raises SystemExit."""
    Q._DepInjection(0, False)
    yield
    Q._DepInjection(0, True)


def caught(xcp):
    try:
        raise xcp
    except BaseException as e:
        return e, traceback.format_exc()


def test_type_codes():
    assert len(E) == 19 and E(12) is E.eLogFault and E.eLogFault != 12
    assert E.eBaseException.compactName == "BaseException"
    assert E.eBaseExceptionAssertionErrorr.compactName == "AssertionErrorr"
    assert E.eBaseExceptionVSystemExit.compactName == "VSystemExit"
    assert E.eVSystemExitException.compactName == "VSystemExitException"
    assert [m.value for m in E if m._isBaseException] == [100] + list(range(101, 113))
    assert E.eXTaskException._isXTaskException and not E.eXTaskDieException._isXTaskException
    assert E.eBaseExceptionAttributeError._isBaseExceptionAtrributeError


@pytest.mark.parametrize("cls", [qx._QvxXcpRootBase, qx._QvxXcpRootImpl])
def test_bare_roots_answer_none(cls):
    r = cls()
    assert isinstance(r, Exception)
    assert [getattr(r, q) for q in ("_isDieXcp", "uniqueID", "message", "errorCode", "callstack", "traceback")] == [
        None
    ] * 6


def test_implementation_root():
    r = qx._QvxXcpRootImpl()
    assert (r._eExceptionType, r._exceptionTypeName, r._message) == (E.eBaseException, "BaseException", None)
    assert qx._QvxXcpRootImpl(40)._eExceptionType is E.eBaseException
    d = qx._QvxXcpRootImpl(E.eXTaskDieException, "m", "tb", "cs")
    assert d._isXTaskException and d._isXTaskDieException and (d._message, d._traceback, d._callstack) == (
        "m", "tb", "cs")


def test_framework_exception_defaults_and_messages():
    x = Q(E.eLogFault)
    assert (x.shortMessage, x.uniqueID, x.dtaskUID, x.dtaskName, x.errorCode, x.isClone, x.Clone()) == (
        "-", None, None, None, None, False, None)
    assert Q(E.eLogFault, "").shortMessage == "-" and Q(E.eLogFault, "m").shortMessage == "m"
    assert Q(E.eVSystemExitException, enclXcp_=KeyError("k")).shortMessage == "'k'"
    log = Q(E.eLogFault, "inner")
    assert Q(E.eDieException, enclXcp_=log).shortMessage == "inner" and str(x) == "-"
    assert x == x and x != Q(E.eLogFault) and hash(x) == hash(x)


@pytest.mark.parametrize(
    "args, tid, fmt",
    [
        ((12,), "eLogMsg_QvxException_TID_001", ("12",)),
        ((12, 5), "eLogMsg_QvxException_TID_001", ("12",)),  # the first failing check decides
        ((E.eLogFault, 5), "eLogMsg_QvxException_TID_002", ("eLogFault", "5")),
        ((E.eLogFault, None, 5), "eLogMsg_QvxException_TID_003", ("eLogFault", "5")),
        ((E.eLogFault, None, None, "x"), "eLogMsg_QvxException_TID_004", ("eLogFault", "x")),
    ],
)
def test_misuse_raises_outside_release_mode_only(args, tid, fmt, strict):
    with pytest.raises(SystemExit) as e:
        Q(*args)
    assert e.value.args == (txt(tid, *fmt),)
    Q._DepInjection(0, True)
    x = Q(*args)
    assert x.xcpType is E.eBaseException and x.isQvxBaseXcp and not x._isLogXcp and x._enclosedXcp is None


def test_enclosing_only_log_and_vsystemexit_types(strict):
    die = Q(E.eDieException)
    with pytest.raises(SystemExit, match="unexpected enclosed"):
        Q(E.eDieException, enclXcp_=die)
    log = Q(E.eLogFault)
    log.CleanUp()
    with pytest.raises(SystemExit):
        Q(E.eDieException, enclXcp_=log)  # cleaned up: neither query holds
    assert Q(E.eDieException, enclXcp_=qx._XTaskXcpBase("t"))._enclosedXcp is not None


class Log(Q):
    """A framework exception with a unique id while it is not cleaned up."""

    __slots__ = ()
    _uniqueID = property(lambda self: None if self.xcpType is None else 7)


def test_enclosed_exception_dropped_once_cleaned_up_and_clean_up():
    inner = Log(E.eLogFault, "m", "tb")
    outer = Q(E.eDieException, enclXcp_=inner)
    assert outer._enclosedLogXcp is inner and outer.uniqueID is None and outer.errorCode is None
    outer.CleanUp()
    assert inner.xcpType is None and outer.xcpType is None and outer.callstack is None
    outer.CleanUp()  # a second clean-up does nothing
    outer2 = Q(E.eDieException, enclXcp_=Log(E.eLogFault))
    outer2._enclosedXcp.CleanUp()
    assert outer2._enclosedXcp is None and outer2._enclosedLogXcp is None and outer2._enclosedFatalEntry is None


def test_set_enclosed_log_exception(strict):
    a, b = Log(E.eLogFault, "a"), Log(E.eLogFault, "b")
    n = Q(E.eLogFault)
    n._SetEnclosedLogXcp(a)
    with pytest.raises(SystemExit, match="already set"):
        n._SetEnclosedLogXcp(b)
    assert n._enclosedXcp is a
    with pytest.raises(SystemExit, match="cannot enclose"):
        Q(E.eLogFault)._SetEnclosedLogXcp(Q(E.eDieException))


@pytest.mark.parametrize(
    "xcp, code",
    [
        (PermissionError(), 105), (FileNotFoundError(), 110), (FileExistsError(), 104), (TimeoutError(), 104),
        (KeyError(), 100), (ValueError(), 100), (GeneratorExit(), 100), (UnboundLocalError(), 103),
        (type("AppTypeError", (TypeError,), {})(), 109), (AssertionError(), 101), (KeyboardInterrupt(), 111),
        (SystemExit(), 108), (qx._XTaskXcpBase("t"), 100),
    ],
)
def test_wrapper_type_code(xcp, code):
    assert qx._QvxBaseException(xcp).xcpType.value == code


def test_wrapper_ids_text_and_equality():
    xcp, tb = caught(ValueError("bad value"))
    before = _LogUniqueID._GetNextUniqueID()
    w = qx._QvxBaseException(xcp, tb)
    assert w.uniqueID == before + 1 and w.dtaskUID is None and w.isQvxBaseXcp and w.message == "bad value"
    assert str(w) == f"[{before + 1}]ValueError: bad value\n{tb}"
    assert w.ToString() == str(w) and isinstance(w, qx._QvxXcpRootBase)
    t = qx._QvxBaseException(xcp, taskID_=501001)
    assert str(t).startswith(f"[{t.uniqueID}][501001]") and str(t).endswith("\n-")
    assert qx._QvxBaseException(ValueError("")).message == "-"
    assert qx._QvxBaseException(xcp, tb) == w and qx._QvxBaseException(ValueError("bad value"), tb) != w
    assert w._IsEqual(None) is False
    c = w.Clone()
    assert c == w and (c.uniqueID, c.dtaskUID) == (w.uniqueID, w.dtaskUID) and not c.isClone
    assert _LogUniqueID._GetNextUniqueID() == before + 7  # the clone drew an id of its own, then took over w's
    t._SetTaskID(1)
    w._SetTaskID(2)
    w._SetTaskID(3)
    assert (t.dtaskUID, w.dtaskUID) == (501001, 2)
    w.CleanUp()
    assert (w.uniqueID, w.dtaskUID, w.xcpType, w.Clone()) == (None, None, None, None)
    assert c._IsEqual(w) is True and str(w) == ""


@pytest.mark.parametrize("bad, tid", [(None, "009"), ("text", "009"), ("fw", "008")])
def test_wrapper_refusals(bad, tid, strict):
    if bad == "fw":
        bad = Q(E.eLogFault)
    with pytest.raises(SystemExit) as e:
        qx._QvxBaseException(bad)
    assert e.value.args[0].startswith(txt(f"eLogMsg_QvxException_TID_{tid}", "")[:12])
    Q._DepInjection(0, True)
    r = qx._QvxBaseException(bad)
    assert (r.uniqueID, r.dtaskUID, r.xcpType, r.message, r.Clone()) == (None,) * 5
    r.CleanUp()


def test_task_exception_impl():
    x = qx._XTaskXcpImpl()
    assert not x._isDieXcp and str(x) == txt("eQvxException_XTaskExceptionBase_ToString_01", None) + " None"
    assert x.uniqueID is None and x._uniqueID is None  # public names keep the root's answer
    assert qx._XTaskXcpImpl(bDieXcp_=1)._isDieXcp and not qx._XTaskXcpImpl(bDieXcp_=None)._isDieXcp
    full = qx._XTaskXcpImpl(uid_=9, xm_="m", ec_=0, cst_="stack\n\n")
    assert str(full) == txt("eQvxException_XTaskExceptionBase_ToString_01", 9) + "[0] m" + txt(
        "eLogItem_ToString_01", "stack")
    import sys

    assert "[" not in str(qx._XTaskXcpImpl(ec_=-sys.maxsize - 1))[len(txt("eQvxException_XTaskExceptionBase_ToString_01", None)):]
    d = qx._XTaskXcpImpl(uid_=1, xm_="m", ec_=5, tb_="t", cst_="c", bDieXcp_=True)
    c = qx._XTaskXcpImpl(clone_=d, bDieXcp_=False, xm_="other")
    assert (c._message, c._traceback, c._callstack, c._isDieXcp, c._uniqueID, c._errorCode) == (
        "m", "t", "c", True, None, None)
    with pytest.raises(TypeError):
        qx._XTaskXcpImpl(1)


class _XTskXcp(quarvex.ITaskException):
    """Named as the public task-exception wrapper, which _HMETA recognises by its class name."""

    class Inner(quarvex.ITaskException):
        pass


class Other(quarvex.ITaskException):
    pass


def test_task_exception_facade_and_classification():
    f = qx._XTaskXcpBase("plain")
    assert (f.message, f.uniqueID, f.errorCode, f.callstack, f.traceback, f._isDieXcp) == (
        "plain", None, None, None, None, False)
    assert qx._XTaskXcpBase(None).message == "None"
    die = qx._XTaskXcpBase(qx._XTaskXcpImpl(uid_=4, bDieXcp_=True))
    assert die.message == "None" and die.uniqueID == 4 and die._isDieXcp
    assert not qx._XTaskXcpBase(die)._isDieXcp and qx._XTaskXcpBase(die).message == str(die)

    cases = [  # object, _HMETA, _IsXTXcp, _IsXTDieXcp, _IsLogXcp
        (_XTskXcp(), True, True, True, False),
        (_XTskXcp.Inner(), True, True, True, False),
        (Other(), False, False, False, False),
        (f, False, True, False, False),
        (die, False, True, True, False),
        (qx._XTaskXcpImpl(), False, False, False, False),
        (None, False, False, False, False),
        (Q(E.eLogFault), False, False, False, True),
    ]
    for obj, hm, xt, xtd, lx in cases:
        assert (qx._HMETA(obj), qx._IsXTXcp(obj), qx._IsXTDieXcp(obj), qx._IsLogXcp(obj)) == (hm, xt, xtd, lx)


def test_wrapped_exception_and_its_traceback_are_collected():
    class Wrapper(qx._QvxBaseException):
        __slots__ = ("__weakref__",)

    xcp, _ = caught(ValueError("cycle"))
    w = Wrapper(xcp)
    try:
        raise w
    except Wrapper as e:
        held = e  # its traceback refers to this frame, which refers to it
    ref = weakref.ref(held)
    del w, held, xcp
    gc.collect()
    assert ref() is None


def test_wrapper_forms_the_text_once_and_its_clone_asks_none():
    """The exception's str() is application code: asked once, when it is wrapped (before any engine
    lock); a clone (made under engine locks) takes the text over. A str() that raises gives a text
    naming the class."""
    class Counted(Exception):
        asked = 0

        def __str__(self):
            Counted.asked += 1
            if Counted.asked > 1:
                raise AssertionError("asked again")
            return "counted"

    w = qx._QvxBaseException(Counted())
    c = w.Clone()
    assert Counted.asked == 1 and c.message == w.message == "counted" and c == w

    class Raising(Exception):
        def __str__(self):
            raise KeyError("k")

    assert qx._QvxBaseException(Raising()).message == "Raising (its text cannot be formed, KeyError: 'k')"
