"""Log exceptions: the exception of a fatal entry, its kinds, copies, text forms and clean-up."""
import gc

import pytest

from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogType as T, _LogUniqueID
from redovurava._qrte._duv.fwssys.fwerrh.logs import logfault as L
from redovurava._qrte._duv.fwssys.fwerrh.logs.errjournal import _FatalLog
from redovurava._qrte._duv.fwssys.fwerrh.logs.qvxexception import _EQvxXcpType, _QvxBaseException, _QvxException
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine
from redovurava._qrte._duv.fwtdb.coretextid import _ECoreTextID

FE = -10420


def txt(name, *args):
    return _CoreTDbEngine.GetText(_ECoreTextID[name]).format(*args)


@pytest.fixture
def strict():
    """Release mode of the framework exceptions off: misuse raises SystemExit."""
    _QvxException._DepInjection(0, False)
    yield
    _QvxException._DepInjection(0, True)


def sox():
    try:
        raise ValueError("v")
    except ValueError as e:
        return e


# kind, constructor arguments, (log type without / with the task-API flag), type query
KINDS = [
    (L._LogFaultFatal, (), (T.FTL, T.XFTL), "isFatalException"),
    (L._LogFaultBadUse, (), (T.FTL_BU, T.FTL_BU), "isBadUseException"),
    (L._LogFaultImplError, (), (T.FTL_IE, T.FTL_IE), "isImplErrorException"),
    (L._LogFaultNotImplemented, (), (T.FTL_NIY, T.FTL_NIY), "isNotImplementedException"),
    (L._LogFaultSystemOpERR, (), (T.FTL_SOE, T.FTL_SOE), "isSystemOperationErrorException"),
    (L._LogFaultSystemOpXCP, (sox(), "TB"), (T.FTL_SOX, T.XFTL_SOX), "isSystemOperationRaisedException"),
]
QUERIES = ["isFatalException", "isBadUseException", "isImplErrorException", "isNotImplementedException",
           "isSystemOperationErrorException", "isSystemOperationRaisedException", "isNestedErrorException"]


def book(x):
    """Gives the entry of `x` its unique id, as the log manager does when it books it."""
    x._enclosedFatalEntry._Adapt(uniqueID_=_LogUniqueID._GetNextUniqueID())
    return x


@pytest.mark.parametrize("kind, args, types, query", KINDS, ids=[k[0].__name__ for k in KINDS])
@pytest.mark.parametrize("api", [False, True], ids=["fw", "api"])
def test_kinds(kind, args, types, query, api):
    x = kind(*args, errCode_=FE, taskName_="t", taskID_=5, shortMsg_="boom", bFwApiLog_=api)
    # entries with matching system exceptions compare equal through the enclosing log exception
    assert x == kind(*args, errCode_=FE, taskName_="t", taskID_=5, shortMsg_="boom", bFwApiLog_=api)
    fe = book(x)._enclosedFatalEntry
    assert isinstance(x, L._LogFault) and x.xcpType is _EQvxXcpType.eLogFault and x._isLogXcp
    assert fe.logType is types[api] and fe._logFaultEnclosedBy is x and not x.isClone
    assert (x.errorCode, x.shortMessage, x.dtaskName, x.dtaskUID, x.uniqueID) == (
        FE, "boom", "t", 5, fe.uniqueID) and x.message == fe.message
    assert [getattr(x, q) for q in QUERIES] == [q == query and fe.logType.value > 0 for q in QUERIES]
    c = x.Clone()
    assert type(c) is kind and c.isClone and c._enclosedFatalEntry.logType is fe.logType and c == x
    assert c._enclosedFatalEntry is not fe


def test_system_exception_of_the_entry():
    e = sox()
    x = L._LogFaultSystemOpXCP(e, "TB", taskID_=7)
    w = x._causedBySystemException
    assert isinstance(w, _QvxBaseException) and w._enclosedXcp is e and (w.traceback, w.dtaskUID) == ("TB", 7)
    assert x._enclosedFatalEntry._causedBySystemException is w
    given = _QvxBaseException(e)
    assert L._LogFaultSystemOpXCP(given)._causedBySystemException is given
    assert book(x).Clone()._causedBySystemException == w and x.Clone()._causedBySystemException is not w
    assert L._LogFault(T.XFTL_SOX)._enclosedFatalEntry is None  # no entry without the system exception
    empty = L._LogFaultSystemOpXCP(e)
    empty._DetachEnclosedFatalEntry()
    assert empty._causedBySystemException is None


def test_adopted_entry_and_detach():
    x = L._LogFaultBadUse(shortMsg_="m")
    fe = x._DetachEnclosedFatalEntry()
    assert fe._logFaultEnclosedBy is None and x._enclosedFatalEntry is None and x._DetachEnclosedFatalEntry() is None
    y = L._LogFault(T.FTL_IE, errCode_=1, initByFE_=fe)  # adopted unchanged
    assert y._enclosedFatalEntry is fe and fe.logType is T.FTL_BU and fe._logFaultEnclosedBy is y
    x.CleanUp()  # without entry: leaves the detached entry alone
    assert fe.isValid


@pytest.mark.parametrize("args, tid, fmt", [
    ({"initByFE_": 3}, "eLogMsg_LogFault_TID_001", ("int",)),
    ({"logType_": T.FTL_SOX}, "eLogMsg_LogFault_TID_003", ()),
])
def test_constructor_misuse(args, tid, fmt, strict):
    with pytest.raises(SystemExit) as e:
        L._LogFault(**args)
    assert e.value.args == (txt(tid, *fmt),)
    _QvxException._DepInjection(0, True)
    x = L._LogFault(**args)
    assert x._enclosedFatalEntry is None and x.message == "-" and str(x) == "-"


def test_invalid_adopted_entry_and_sox_check_first(strict):
    fe = L._LogFaultFatal()._DetachEnclosedFatalEntry()
    fe.CleanUp()
    with pytest.raises(SystemExit, match=txt("eLogMsg_LogFault_TID_002")):
        L._LogFault(initByFE_=fe)
    good = L._LogFaultFatal()._DetachEnclosedFatalEntry()
    with pytest.raises(SystemExit, match=txt("eLogMsg_LogFault_TID_003")):
        L._LogFault(T.FTL_SOX, initByFE_=good)


def test_entry_that_became_invalid_is_dropped():
    x = L._LogFaultFatal(errCode_=FE, shortMsg_="m")
    x._enclosedFatalEntry.CleanUp()
    assert (x._enclosedFatalEntry, x.errorCode, x.shortMessage, x.isClone, x.isFatalException, x.ToString(),
            x.Clone()) == (None, None, None, False, False, None, None)
    assert str(x) == "m"


def test_equality():
    a, b = book(L._LogFaultFatal(shortMsg_="a")), book(L._LogFaultFatal(shortMsg_="b"))
    assert a == a and a != 3 and a == b and a.Clone() == a
    a._DetachEnclosedFatalEntry()
    b._DetachEnclosedFatalEntry()
    assert a == b and a != L._LogFaultFatal()


NAMES = {70: "Fatal", 71: "BadUse", 72: "ImplError", 73: "NotImplemented", 74: "SystemOpERR", 75: "SystemOpXCP",
         76: "NestedError"}


def make(kind, api, entry):
    x = kind(sox(), bFwApiLog_=api) if kind is L._LogFaultSystemOpXCP else kind(shortMsg_="m", bFwApiLog_=api)
    if not entry:
        x._DetachEnclosedFatalEntry()
    return x


def nested(api, entry):
    n = L._LogFaultNestedError(L._LogFaultFatal(shortMsg_="main", bFwApiLog_=api), L._LogFaultBadUse(shortMsg_="n"))
    if not entry:
        n._DetachEnclosedFatalEntry()
    return n


@pytest.mark.parametrize("rel", [True, False], ids=["release", "debug"])
@pytest.mark.parametrize("entry", [True, False], ids=["entry", "no-entry"])
@pytest.mark.parametrize("api", [False, True], ids=["fw", "api"])
@pytest.mark.parametrize("kind", [k[0] for k in KINDS] + [L._LogFaultNestedError], ids=lambda k: k.__name__)
def test_text_forms_of_every_kind(kind, api, entry, rel):
    x = nested(api, entry) if kind is L._LogFaultNestedError else make(kind, api, entry)
    _QvxException._DepInjection(0, rel)
    try:
        s, r = str(x), repr(x)
    finally:
        _QvxException._DepInjection(0, True)
    assert isinstance(s, str) and isinstance(r, str) and r.startswith(kind.__name__ + "(")
    fe = x._enclosedFatalEntry
    if entry:  # task-API types are named by their framework type
        name = txt("eLogFault_TypeName_" + NAMES[fe.logType._absValue])
        assert s == txt("eMisc_Shared_FmtStr_009", name, str(fe)) == x.ToString()
    else:
        assert s == x.message


def test_nested_error():
    main, inner = L._LogFaultFatal(shortMsg_="M"), L._LogFaultBadUse(shortMsg_="n")
    fe = main._enclosedFatalEntry
    n = L._LogFaultNestedError(main, inner)
    assert n._enclosedFatalEntry is fe and main._enclosedFatalEntry is fe and fe._logFaultEnclosedBy is n
    assert fe.logType is T.FTL_NERR and fe.shortMessage == txt("eMisc_Shared_FmtStr_009", "_LogFaultNestedError", "M")
    assert n.isNestedErrorException and main.isNestedErrorException and not main.isFatalException
    assert n._nestedLogXcp is inner and fe._nestedLogXcp is inner
    c = n.Clone()  # built directly: an entry copy and a copy of the nested exception
    assert type(c) is L._LogFaultNestedError and c.isClone and c._nestedLogXcp is not None
    assert c._nestedLogXcp is not inner and c._enclosedFatalEntry.logType is T.FTL_NERR


@pytest.mark.parametrize("main, nested, tid, fmt", [
    ("x", "y", "eLogMsg_LogFault_TID_005", ("str",)),
    ("no-entry", "y", "eLogMsg_LogFault_TID_006", ("_LogFaultFatal",)),
    ("ok", 3, "eLogMsg_LogFault_TID_007", ("int",)),
    ("ok", "no-entry", "eLogMsg_LogFault_TID_008", ()),
])
def test_nested_error_misuse(main, nested, tid, fmt, strict):
    def arg(v):
        if v == "ok":
            return L._LogFaultFatal(shortMsg_="M")
        if v == "no-entry":
            x = L._LogFaultFatal()
            x._DetachEnclosedFatalEntry()
            return x
        return v

    m, n = arg(main), arg(nested)
    with pytest.raises(SystemExit) as e:
        L._LogFaultNestedError(m, n)
    assert e.value.args == (txt(tid, *fmt),)
    _QvxException._DepInjection(0, True)
    x = L._LogFaultNestedError(m, n)  # release mode: no entry, the main entry untouched
    assert x._enclosedFatalEntry is None and x.message == "-"
    if isinstance(m, L._LogFault) and m._enclosedFatalEntry is not None:
        assert m.isFatalException and m._enclosedFatalEntry._logFaultEnclosedBy is m


def test_clone_of_a_system_exception_kind_without_its_exception():
    x = L._LogFaultSystemOpXCP(sox())
    x._enclosedFatalEntry._causedBySystemException.CleanUp()
    assert x.Clone() is None  # the copy of a cleaned-up system exception is refused
    fe = _FatalLog(T.FTL_SOX, qvxBaseXcp_=None)
    y = L._LogFaultSystemOpXCP(sox(), initByFE_=fe)
    assert y._causedBySystemException is None and y.Clone() is None


def test_clean_up_releases_the_entry():
    x = L._LogFaultImplError(shortMsg_="m")
    fe = x._enclosedFatalEntry
    x.CleanUp()
    assert fe.isInvalid and x.xcpType is None and x._enclosedFatalEntry is None
    x.CleanUp()


def test_dropped_log_exception_and_entry_are_collected():
    class Fault(L._LogFaultFatal):
        __slots__ = ("__weakref__",)

    import weakref

    gc.collect()
    x = Fault(shortMsg_="cycle")
    try:
        raise x
    except Fault as e:
        caught = e  # the traceback's frame refers to the exception as well
    fe = x._enclosedFatalEntry
    refs = weakref.ref(caught), weakref.ref(fe)
    assert fe._logFaultEnclosedBy is x
    del x, caught, fe
    gc.collect()
    assert [r() for r in refs] == [None, None]
