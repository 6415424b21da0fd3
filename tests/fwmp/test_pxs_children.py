"""Real child processes under each start method hand their results back through tokens; the
parent probes in a tight loop and reads as soon as the probe finds data. Each start method runs
in a fresh interpreter whose stderr (the resource tracker's included) must stay empty, and no
token of that interpreter may remain."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import helpers
from redovurava._qrte._duv.fwssys.fwmp.pxs.pxsdecls import _EPxsTXErrorID as E
from redovurava._qrte._duv.fwtdb.coretdbengine import _CoreTDbEngine, _ECoreTextID

SCRIPT = r"""
import json, mmap, multiprocessing, os, sys
sys.path.insert(0, {kit!r})
import pxskit
from pxskit import _EDepInjCmd, _FwPxsTokenMgr, _PxsException

assert _FwPxsTokenMgr._DepInjection(_EDepInjCmd.eInject)
ctx = multiprocessing.get_context({method!r})
out = {{"pid": os.getpid()}}
queue = ctx.Queue()
sizer = ctx.Process(target=pxskit.put_header_size, args=(queue,))
sizer.start()
out["same_header_size"] = queue.get(timeout=60) == pxskit._PxsTokenGuide._mstr._headerSize
sizer.join(60)
for puid, (mode, limit) in enumerate([("ok", None), ("raise", None), ("over", 1000), ("kill", None)]):
    got, code, probes = pxskit.run_child(ctx, puid, mode, limit)
    out[mode] = pxskit.describe(got, code)
out["large"] = []
for puid in range(10, 14):
    got, code, probes = pxskit.run_child(ctx, puid, "large", pxskit.LARGE + 4096)
    out["large"].append(pxskit.describe(got, code))

real_mmap = mmap.mmap
def no_map(*args, **kwargs):
    raise OSError(12, "no room")
mmap.mmap = no_map
try:
    _FwPxsTokenMgr.CreateToken(99)
except _PxsException as x:
    out["failed_create"] = type(x).__name__
mmap.mmap = real_mmap
out["left"] = [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % os.getpid())]
print(json.dumps(out))
"""


def text(name):
    return _CoreTDbEngine.GetText(getattr(_ECoreTextID, name))


@pytest.mark.slow
@pytest.mark.timeout(300)
@pytest.mark.parametrize("method", ["fork", "spawn", "forkserver"])
def test_children_hand_back_their_results(method):
    code = SCRIPT.format(kit=os.path.dirname(os.path.abspath(__file__)), method=method)
    env = helpers.child_env()
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=280)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    out = json.loads(proc.stdout)
    assert not [n for n in os.listdir("/dev/shm") if n.startswith("qrtet_%d_" % out["pid"])]
    assert out["left"] == [] and out["failed_create"] == "_PxsPSException" and out["same_header_size"]

    ok = out["ok"]
    assert (ok["type"], ok["succeeded"], ok["data"], ok["exitcode"], ok["exitcode_text"]) == (
        "_ChildProcExitData", True, "fine", 0, "0:Success")

    raised = out["raise"]
    assert (raised["type"], raised["errorID"], raised["data"], raised["message"], raised["reasonType"]) == (
        "_ChildProcExitData", E.eOtherXcpByChildProcess, "xcp", "target failed", "ValueError")
    assert raised["exitcode"] == 55 and raised["exitcode_text"] == "55:OtherXcpByChildProcess"

    over = out["over"]
    assert (over["type"], over["code"], over["exitcode"]) == ("_PxsTSException", 47, 47)
    tail = text("eLogMsg_PxsException_TID_015").format("{}", 1000).split("{}")[-1]
    assert over["message"].endswith(tail)

    killed = out["kill"]
    assert (killed["type"], killed["code"], killed["exitcode"]) == ("_PxsPSException", 48, -9)
    assert killed["exitcode_text"] == "-9:" + text("eLogMsg_XProcessLink_TID_022")

    for large in out["large"]:  # never a failed read (48) for a good child
        assert (large["type"], large["data"], large["exitcode"]) == ("_ChildProcExitData", "large-ok", 0), large
