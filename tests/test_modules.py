"""Properties every built module must have: importable in any order, and classes that
name their full dotted module path (children started with spawn unpickle by reference)."""
import importlib
import importlib.machinery
import random
import subprocess
import sys

import pytest

from helpers import PKG_ROOT, TEST_PKG_ROOT, child_env, built_module_files, built_modules, classes_of

MODULES = built_modules()


def test_modules_are_found():
    assert "redovurava._qrte._duv.fwssys.fwcore.types.basetypes" in MODULES
    assert "quarvex._qvxapi" in MODULES


@pytest.mark.parametrize("root", [PKG_ROOT, TEST_PKG_ROOT])
def test_modules_carry_this_interpreters_suffix(root):
    """Every module file, the deliverables' and the test-only ones, is named for the interpreter the
    tree was built for, so no other interpreter loads it; no file of another suffix is left."""
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    files = built_module_files(root)
    assert files and [f for f in files if not f.endswith(suffix)] == []


@pytest.mark.parametrize("seed", [1, 2, 3, 4, 5])
def test_import_in_random_order_in_fresh_interpreter(seed):
    order = list(MODULES)
    random.Random(seed).shuffle(order)
    code = "import importlib, sys\nfor n in sys.argv[1:]:\n    importlib.import_module(n)\n"
    env = child_env()
    proc = subprocess.run([sys.executable, "-c", code, *order], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, f"order {order}:\n{proc.stderr}"


@pytest.mark.parametrize("modname", MODULES)
def test_classes_report_full_dotted_module(modname):
    mod = importlib.import_module(modname)
    for cls in classes_of(mod):
        if cls.__module__ != modname:
            # Re-exported from elsewhere: it must resolve where it says it lives (unpickling
            # by reference imports that module).
            importlib.import_module(cls.__module__)
            assert "." in cls.__module__ or cls.__module__ in sys.builtin_module_names or hasattr(
                sys.modules[cls.__module__], "__file__"
            ), (modname, cls.__module__)
        target = sys.modules[cls.__module__]
        for part in cls.__qualname__.split("."):
            target = getattr(target, part)
        assert target is cls, f"{cls!r} does not resolve at {cls.__module__}.{cls.__qualname__}"
