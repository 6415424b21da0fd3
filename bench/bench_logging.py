"""The pieces of a log line that exist today, against the standard logging module: the
log entry against a LogRecord, the level rule against Logger.isEnabledFor, and a logging
interface call that reaches a log manager (the abstract one, which drops the request)
against Logger.info with a handler that drops the record."""
import logging

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.logging import logfront
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel, _ELogType, _LogUtil
from redovurava._qrte._duv.fwssys.fwcore.logging.logitem import _LogItem


class Drop(logging.Handler):
    def emit(self, record):
        pass


logger = logging.getLogger("bench.logging")
logger.propagate = False
logger.addHandler(Drop())
logger.setLevel(logging.INFO)

names = dict(L=_LogItem, T=_ELogType, LR=logging.LogRecord, U=_LogUtil, LL=_ELogLevel, log=logger, lf=logfront,
             A=_AbsLogChief, INFO=logging.INFO)
row("_LogItem(INF, task name, message)", "L(T.INF, 'task', None, 'message')",
    "LR('task', INFO, 'bench.py', 1, 'message', None, None)", **names)
row("_LogItem(INF, message): thread name", "L(T.INF, shortMsg_='message')",
    "LR('task', INFO, 'bench.py', 1, 'message', None, None)", **names)
row("level rule (INF at eInfo)", "U.GetEnabledLogTypeGroup(T.INF, LL.eInfo)", "log.isEnabledFor(INFO)", **names)
row("logfront._LogInfo to a log manager", "lf._LogInfo('message')", "log.info('message')",
    setup="A._sgltn = A()", **names)
_AbsLogChief._sgltn = None
