"""Every enumeration the engine builds is the class a class statement makes of its namespace and
members, after `import quarvex` and after a framework start, on the interpreter the suite runs on."""
import os
import subprocess
import sys

from helpers import PKG_ROOT, child_env

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHECK = r'''
import sys
import quarvex as q
import enum_sameness as s

def check(phase):
    found = s.engine_enums()
    failed = []
    for cls in found:
        try:
            s.assert_same(s.reference_of(cls), cls)
        except Exception as e:  # noqa: BLE001 - every enumeration is reported
            failed.append(f"{cls.__module__}.{cls.__qualname__}: {type(e).__name__}: {e}")
    print(phase, len(found), len(failed))
    for f in failed:
        print(" ", f)

check("import")
assert q.StartQvxFW() is True
q.StopQvxFW()
q.JoinQvxFW()
check("start")
'''


def test_every_engine_enumeration_is_the_class_statements():
    env = child_env(os.pathsep.join([PKG_ROOT, HERE]))
    proc = subprocess.run([sys.executable, "-c", CHECK], env=env, capture_output=True, text=True, timeout=110)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    counts = {}
    for line in proc.stdout.splitlines():
        if not line.startswith(" "):
            phase, found, failed = line.split()
            counts[phase] = (int(found), int(failed))
    # the start builds the task machinery's enumerations beyond the import's
    assert counts["import"][0] > 10 and counts["start"][0] > counts["import"][0], proc.stdout
    assert counts["import"][1] == counts["start"][1] == 0, proc.stdout
