"""The subsystem share as C++ callers ask it: the lifecycle run-state register's "shutdown
initiated" (every framework queue asks it per push and pop; the real register _HCLZ is put in
the share, as the lifecycle manager does) and the messaging switches (asked per send),
against a Python flag test, threading.Event().is_set(). Each C++ figure is one call inside a
loop of 1000 in C++; the rows from Python include the binding layer."""
import os
import sys
import threading

from benchkit import PKG_ROOT, row

sys.path.insert(0, os.environ.get("RV_TEST_PKG_ROOT", os.path.join(os.path.dirname(PKG_ROOT), "testpkg")))
from rvtest import lc_probe as lp  # noqa: E402
from redovurava._qrte._duv.fwssys.assys import ssyscommons as S  # noqa: E402
from redovurava._qrte._duv.fwssys.fwcore.lc.lcmn.lcreqsvc import _HCLZ  # noqa: E402

S._SSysCommons._HMDivCG(_HCLZ._HMLZBA())

names = dict(lp=lp, S=S, ev=threading.Event(), r=range(1000))

row("_HMDivCF()._HMLZAC(), 1000 calls in C++", "lp.shutdown_initiated_n(1000)", "for _ in r: ev.is_set()", **names)
row("_IsAutoCreateClusterEnabled(), 1000 calls in C++", "lp.auto_create_cluster_n(1000)",
    "for _ in r: ev.is_set()", **names)
row("_IsInternalQueueSupportEnabled(), 1000 calls in C++", "lp.internal_queue_n(1000)",
    "for _ in r: ev.is_set()", **names)
row("_HMDivCF()._HMLZAC() from Python", "S._HMDivCF()._HMLZAC()", "ev.is_set()", **names)
row("_IsAutoCreateClusterEnabled() from Python", "S._IsAutoCreateClusterEnabled()", "ev.is_set()", **names)
