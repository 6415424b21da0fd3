"""The logging subsystems as C++ code uses them: a log manager derived in C++, entries made
directly, and an error entry whose C++ overrides answer the public queries and the header."""
import gc
import weakref

from rvtest import logging_probe as P

from redovurava._qrte._duv.fwssys.fwcore.logging import logfront as F
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _EErrorImpact as I, _ELogType as T
from redovurava._qrte._duv.fwssys.fwcore.logging.logitem import _LogItem
from redovurava._qrte._duv.fwssys.fwcore.logrd.logline import _EColorCode as C


def test_cpp_log_manager_gets_the_requests():
    chief = P.Chief()
    _AbsLogChief._sgltn = chief
    try:
        F._LogWarning("  careful ")
        with_exception = F._CreateLogImplErrorEC(7, "impl")
    finally:
        _AbsLogChief._sgltn = None
    warning, impl = chief.entries
    assert with_exception is impl
    assert (warning.logType, warning.shortMessage, warning.dtaskName, warning.dtaskUID) == (T.WNG, "careful", "chief", 3)
    assert type(warning) is _LogItem and warning._logLine._recColor is C.YELLOW and impl.isFatalError


def test_entries_made_directly_match_constructed_ones():
    made = P.make(T.INF, " a ", 4, " m ")
    built = _LogItem(T.INF, " a ", 4, " m ")
    assert (made.dtaskName, made.dtaskUID, made.shortMessage, made.uniqueID, made.isValid) == (
        built.dtaskName, built.dtaskUID, built.shortMessage, built.uniqueID, True)
    ref = weakref.ref(made)
    del made
    gc.collect()
    assert ref() is None


def test_cpp_error_entry_overrides():
    e = P.ErrItem(T.ERR, I.eByFatalError)
    assert isinstance(e, _LogItem) and e.isClone and e.errorImpact is I.eByFatalError
    assert e._errorCode2String == "E-7" and "E-7" in e.header and "EF9" in e.header
    assert str(e).endswith(" failed")
    e.CleanUp()
    assert not e.isValid
    ref = weakref.ref(e)
    del e
    gc.collect()
    assert ref() is None
