"""Task utilities: the ids the sync resources use for threads and for no task."""
import os
import threading

from redovurava._qrte._duv.fwssys.fwcore.ipc.tsk.taskkit import _TaskKit


def test_invalid_task_id_is_the_smallest_64_bit_integer():
    assert _TaskKit.GetInvalidTaskID() == -(2**63)


def test_runtime_id_is_the_native_id_of_each_thread():
    seen = {}

    def probe():
        seen["other"] = (_TaskKit.GetCurPyThreadRuntimeID(), threading.get_native_id())

    t = threading.Thread(target=probe)
    t.start()
    t.join()
    assert _TaskKit.GetCurPyThreadRuntimeID() == threading.get_native_id()
    assert seen["other"][0] == seen["other"][1] != threading.get_native_id()


def test_forked_child_sees_its_own_runtime_id():
    assert _TaskKit.GetCurPyThreadRuntimeID() == threading.get_native_id()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - child
        ok = _TaskKit.GetCurPyThreadRuntimeID() == threading.get_native_id() == os.getpid()
        os.write(w, b"1" if ok else b"0")
        os._exit(0)
    os.close(w)
    os.waitpid(pid, 0)
    assert os.read(r, 1) == b"1"
    os.close(r)
