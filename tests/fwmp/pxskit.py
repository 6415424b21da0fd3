"""Both sides of one child process's data exchange, as the child-process connection drives
them: the parent creates the token and the data-exchange record, starts the child and probes,
reads and removes the token; the child attaches the record, opens the token, runs its work and
writes its exit data. Imported by the fresh interpreters of test_pxs_children.py (and by their
spawned children), never by pytest itself."""
import os
import signal
import sys
import time

from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd  # noqa: F401 (the import loads its module)
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _EPxsTXErrorID as E
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _PxsSeed
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange import _ChildProcExitData, _PxsDataExchange
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsException, _PxsTSException
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief import _FwPxsToken, _FwPxsTokenMgr, _PxsTokenGuide

LARGE = 16 * 1024 * 1024


def large_data():
    return bytes(range(256)) * (LARGE // 256)


def child_main(dx, ready):
    """The child's side: exits with an exchange error id as its exit code."""
    if not dx.isValid:
        sys.exit(int(E.eInvalidDXParam))
    try:
        dx.AttchToChildProcess()
    except _PxsException as x:
        sys.exit(int(x.code or E.eAttchToChildProcess))
    try:
        tok = _FwPxsTokenMgr.OpenToken(dx.rteTokenName)
    except _PxsTSException as x:
        sys.exit(int(x.code or E.eOpenRteToken))
    tracking = bool(dx.isXcpTrackingEnabled)
    guide = _FwPxsToken._GetTokenGuide()
    if guide is None or guide._isTrackingProcessXcp != tracking:
        guide = _PxsTokenGuide(not tracking, True)
    if tracking:
        _PxsException._DepInjection(guide._maxXcpPayloadSize)
    mode = dx.childProcessStartArgs[0]
    xd = _ChildProcExitData()
    try:
        if mode == "raise":
            raise ValueError("target failed")
        if mode == "kill":
            ready.set()
            time.sleep(60)
        xd.errorID = E.eSuccess
        xd.exitData = {"ok": b"fine", "over": b"o" * 5000, "large": large_data()}[mode]
    except Exception as e:
        xd.errorID = E.eOtherXcpByChildProcess
        xd.exitCode = int(E.eOtherXcpByChildProcess)
        xd.exitData = _PxsTSException(str(e), int(E.eOtherXcpByChildProcess), e, guide._maxXcpPayloadSize)
    err = tok._WriteClose(xd, guide, dx.childProcessMaxSDSize)
    if err is not None:
        sys.exit(int(err.code if err.code is not None else E.eWriteRteToken))
    sys.exit(int(xd.exitCode))


def put_header_size(queue):
    """Puts the header size of a guide made in this process into `queue`."""
    queue.put(_PxsTokenGuide(bForce_=True)._headerSize)


def run_child(ctx, puid, mode, limit=None):
    """The parent's side for one child: (what the token gave, exit code, number of probes)."""
    size, refused = _FwPxsTokenMgr.CheckSuppliedDataSize(limit)
    assert refused is None, refused
    tok = _FwPxsTokenMgr.CreateToken(puid, size)
    dx = _PxsDataExchange(_PxsSeed.CheckCreateMasterSeed(), tok._tokenName, size,
                          _FwPxsTokenMgr.IsXcpTrackingDisabled())
    dx._SetPStartArgs(mode)
    ready = ctx.Event()
    proc = ctx.Process(target=child_main, args=(dx, ready))
    proc.start()
    if mode == "kill":
        assert ready.wait(60)
        os.kill(proc.pid, signal.SIGKILL)
    probes = 0
    while True:  # the probe in a tight loop: the read follows the first probe that finds data
        probes += 1
        if tok._IsReadyToLoad() is not E.eDontCare or not proc.is_alive():
            break
    got = tok._ReadUnlink()
    proc.join(60)
    dx._CleanUp()
    return got, proc.exitcode, probes


def describe(got, exitcode):
    """A plain summary of one outcome, printable across the process boundary."""
    out = {"type": type(got).__name__, "exitcode": exitcode, "exitcode_text": E._FromInt2Str(exitcode)}
    if isinstance(got, _ChildProcExitData):
        data = got.exitData
        out.update(errorID=int(got.errorID), succeeded=got.isProcessSucceeded, code=got.exitCode)
        if isinstance(data, _PxsException):
            out.update(data="xcp", message=data.message, xcode=data.code, reasonType=data.reasonType.__name__)
        else:
            out.update(data="fine" if data == b"fine" else ("large-ok" if data == large_data() else "other"))
    elif isinstance(got, _PxsException):
        out.update(code=got.code, message=got.message)
    return out
