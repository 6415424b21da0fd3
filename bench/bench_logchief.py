"""A log line through the log manager against the standard logging module: an application
info line printed (entry, record text rendered, written to /dev/null as a console sink
would), the same with the console sink off, a filtered debug line, and the printed line
from four threads at once.

Re-run when the task manager (asked per line for the calling task's name) and the
log-reader service land: today no lifecycle proxy is set and the sink is a plain writer."""
import logging
import os
import threading

from benchkit import row
from redovurava._qrte._duv.fwssys.fwcore.config.corestartupconfig import _CoreStartupConfig
from redovurava._qrte._duv.fwssys.fwcore.config.corestartuppolicy import _CoreStartupPolicy
from redovurava._qrte._duv.fwssys.fwcore.config.svcoptionsimpl import _SvcOptionsImpl
from redovurava._qrte._duv.fwssys.fwcore.lc.lcdecls import _ILcDelegate
from redovurava._qrte._duv.fwssys.fwcore.logging.alogchief import _AbsLogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logchief import _LogChief
from redovurava._qrte._duv.fwssys.fwcore.logging.logdecls import _ELogLevel, _LogConfig
from redovurava._qrte._duv.fwssys.fwmt.api import xlogfrontbase

DEVNULL = open(os.devnull, "w")


class Sink:
    """A console sink on /dev/null: the record's text, one write and a flush per line."""

    def _PutLR(self, lrec_, color_=None, logType_=None):
        DEVNULL.write(lrec_._recToStr + "\n")
        DEVNULL.flush()


class Off:
    """The console sink switched off: the line is handed over and dropped."""

    def _PutLR(self, lrec_, color_=None, logType_=None):
        pass


_LogConfig(eLogLevel_=_ELogLevel.eInfo, eUserLogLevel_=_ELogLevel.eInfo)
policy = _CoreStartupPolicy(1)
options = _SvcOptionsImpl(1, policy, ["--fw_log_level", "info", "--log_level", "info"])
chief = _LogChief._GetInstance(_ILcDelegate(1), _CoreStartupConfig(1, policy, options))
data = chief._LogChief__d
_AbsLogChief._sgltn = None  # each row publishes it in its setup

fmt = logging.Formatter("[%(asctime)s|%(levelname)s][%(threadName)s] %(message)s")
printed = logging.getLogger("bench.logchief.printed")
printed.propagate = False
handler = logging.StreamHandler(DEVNULL)
handler.setFormatter(fmt)
printed.addHandler(handler)
printed.setLevel(logging.INFO)
dropped = logging.getLogger("bench.logchief.dropped")
dropped.propagate = False
dropped.addHandler(logging.NullHandler())
dropped.setLevel(logging.INFO)


def in_threads(fn, n=4, per=2000):
    """Runs fn() per times on each of n threads at once."""
    start = threading.Barrier(n)

    def run():
        start.wait()
        for _ in range(per):
            fn()

    threads = [threading.Thread(target=run) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


names = dict(A=_AbsLogChief, chief=chief, data=data, Sink=Sink, Off=Off, x=xlogfrontbase, printed=printed,
             dropped=dropped, in_threads=in_threads)
publish = "A._sgltn = chief; data._LogChiefData__rda = {}()"
row("_XLogInfo printed (log manager)", "x._XLogInfo('message')", "printed.info('message')",
    setup=publish.format("Sink"), **names)
row("_XLogInfo, console sink off", "x._XLogInfo('message')", "dropped.info('message')",
    setup=publish.format("Off"), **names)
row("_XLogDebug filtered", "x._XLogDebug('message')", "dropped.debug('message')", setup=publish.format("Off"),
    **names)
row("_XLogInfo printed, 4 threads x 2000", "in_threads(lambda: x._XLogInfo('message'))",
    "in_threads(lambda: printed.info('message'))", setup=publish.format("Sink"), **names)
