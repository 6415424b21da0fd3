"""The child's side of the exchange in real children: the platform process runs
_XProcessTarget on a real token and data-exchange record under each start method, one child
per outcome; the parent reads what the token holds and the exit code. Each start method runs
in a fresh interpreter that sets it first; every join is bounded and no token is left."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _EPxsTXErrorID as E

SCRIPT = r"""
import json, multiprocessing, os, sys
multiprocessing.set_start_method({method!r})
sys.path.insert(0, {kit!r})
import xprockit as K
from redovurava._qrte._duv.fwssys.fwcore.types.basetypes import _EDepInjCmd
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _PxsSeed
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsexchange import _ChildProcExitData, _PxsDataExchange
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsfault import _PxsException
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxstchief import _FwPxsTokenMgr
from redovurava._qrte._duv.fwssys.fwmp.xprocesslink import _XProcessTarget

assert _FwPxsTokenMgr._DepInjection(_EDepInjCmd.eInject, False)  # exceptions of children tracked
ROWS = [
    ("none_target", None, (), "ok"), ("bad_record", K.give, (None,), "nodx"), ("attached", K.give, (None,), "attached"),
    ("no_token", K.give, (None,), "badname"), ("none", K.give, (None,), "ok"), ("value", K.give, ({{"k": 7}},), "ok"),
    ("give_ts", K.give_ts, (), "ok"), ("give_ts_untracked", K.give_ts, (), "untracked"),
    ("exit3", K.raise_exit, (3,), "ok"), ("exit_text", K.raise_exit, ("bye",), "ok"),
    ("exit3_untracked", K.raise_exit, (3,), "untracked"), ("raise_ts", K.raise_ts, (), "ok"),
    ("value_error", K.raise_value_error, (), "ok"), ("value_error_untracked", K.raise_value_error, (), "untracked"),
    ("kbi", K.raise_kbi, (), "ok"), ("unpicklable", K.give_unpicklable, (), "ok"),
]
out = {{"pid": os.getpid()}}
for puid, (name, target, args, mode) in enumerate(ROWS, 1):
    tok = _FwPxsTokenMgr.CreateToken(puid)
    tname = "qrtet_no_such_token" if mode == "badname" else tok._tokenName
    dx = _PxsDataExchange(_PxsSeed.CheckCreateMasterSeed(), tname, 10240, mode != "untracked")
    dx._SetPStartArgs(*args)
    if mode == "attached":
        dx.AttchToChildProcess()
    proc = multiprocessing.Process(target=_XProcessTarget(target), args=("not a record" if mode == "nodx" else dx,))
    proc.start()
    proc.join(60)
    if proc.is_alive():
        proc.terminate()
        proc.join(10)
    row = {{"exitcode": proc.exitcode, "written": str(tok._IsReadyToLoad())}}
    got = tok._ReadUnlink()
    if isinstance(got, _ChildProcExitData):
        data = got.exitData
        row.update(errorID=int(got.errorID), code=got.exitCode)
        if isinstance(data, _PxsException):
            row.update(data="xcp", xcode=data.code, xtype=type(data).__name__, reason=type(data.reason).__name__)
        else:
            row.update(data=repr(data))
    elif isinstance(got, _PxsException):
        row.update(failure=type(got).__name__, fcode=got.code)
    out[name] = row
out["left"] = [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % os.getpid())]
print(json.dumps(out))
"""


def row(exitcode, written=True, **fields):
    r = {"exitcode": exitcode, "written": "0" if written else str(int(E.eDontCare))}
    r.update(fields)
    return r


EXPECTED = {
    "none_target": row(42, False),
    "bad_record": row(43, False),
    "attached": row(44, False),  # forked; a spawned child's attach failure carries no code: 46
    "no_token": row(46, False),
    "none": row(0, errorID=0, code=0, data="None"),
    "value": row(0, errorID=0, code=0, data="{'k': 7}"),
    "give_ts": row(53, errorID=53, code=0, data="xcp", xcode=53, xtype="_PxsTSException", reason="NoneType"),
    "give_ts_untracked": row(53, errorID=53, code=0, data="None"),
    "exit3": row(54, errorID=54, code=3, data="xcp", xcode=54, xtype="_PxsTSException", reason="SystemExit"),
    "exit_text": row(54, errorID=54, code=0, data="xcp", xcode=54, xtype="_PxsTSException", reason="SystemExit"),
    "exit3_untracked": row(54, errorID=54, code=3, data="None"),
    "raise_ts": row(52, errorID=52, code=52, data="xcp", xcode=52, xtype="_PxsTSException", reason="NoneType"),
    "value_error": row(55, errorID=55, code=55, data="xcp", xcode=55, xtype="_PxsTSException", reason="ValueError"),
    "value_error_untracked": row(55, errorID=55, code=55, data="None"),
    "kbi": row(55, errorID=55, code=55, data="xcp", xcode=55, xtype="_PxsTSException", reason="KeyboardInterrupt"),
}


@pytest.mark.slow
@pytest.mark.timeout(300)
@pytest.mark.parametrize("method", ["spawn", "fork", "forkserver"])
def test_outcomes_of_real_children(method):
    code = SCRIPT.format(kit=os.path.dirname(os.path.abspath(__file__)), method=method)
    env = helpers.child_env()
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=280)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out.pop("left") == [] and not [n for n in os.listdir("/dev/shm") if n.startswith(f"qrtet_{out['pid']}_")]
    out.pop("pid")
    unpicklable = out.pop("unpicklable")
    # the writer could not serialise the exit data: the child ends with its code and the token
    # holds the writer's failure (tracked), not the data
    assert (unpicklable["exitcode"], unpicklable["failure"], unpicklable["fcode"]) == (47, "_PxsTSException", 47)
    if method != "fork":
        # a fresh child has no exception budget before its guide is chosen, so the attach's
        # exception keeps no code, which the child maps to eOpenRteToken
        assert out.pop("attached")["exitcode"] == 46
    for name, want in EXPECTED.items():
        if name not in out:
            continue
        assert {k: out[name].get(k) for k in want} == want, name
