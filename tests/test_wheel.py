"""The package's build backend: the wheel it builds from the engine's build tree holds both packages
with the type stub, lists every file with its hash in its RECORD, and works unpacked in a folder of
its own, without the build tree on the path (the modules find the engine library by their relative
RUNPATH); `pip install .` over a build tree made for another interpreter installs a package that works."""
import base64
import hashlib
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import zipfile

import pytest

from helpers import PKG_ROOT, SANITIZED, built_module_files

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def backend():
    spec = importlib.util.spec_from_file_location("wheelbuild", os.path.join(ROOT, "tools", "wheelbuild.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_wheel_is_complete_and_works_on_its_own(tmp_path, monkeypatch):
    monkeypatch.setenv("RV_BUILD_DIR", os.path.dirname(PKG_ROOT))  # the tree the tests run against
    wb = backend()
    assert wb.get_requires_for_build_wheel() == []
    name = wb.build_wheel(str(tmp_path))
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"  # the running interpreter's
    assert name.startswith(f"quarvex-1.0.0-{tag}-{tag}-linux_")
    with zipfile.ZipFile(tmp_path / name) as whl:
        names = set(whl.namelist())
        record = whl.read("quarvex-1.0.0.dist-info/RECORD").decode().splitlines()
        for line in record:
            path, digest, size = line.rsplit(",", 2)
            if path.endswith("RECORD"):
                continue
            data = whl.read(path)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert (digest, int(size)) == (f"sha256={expected}", len(data)), path
        assert {line.rsplit(",", 2)[0] for line in record} == names
        assert {"quarvex/__init__.py", "quarvex/__init__.pyi", "quarvex/py.typed",
                "redovurava/_qrte/_lib/libredovurava.so"} <= names
        assert not any(n.startswith("rvtest/") or "__pycache__" in n for n in names)
        assert "Root-Is-Purelib: false" in whl.read("quarvex-1.0.0.dist-info/WHEEL").decode()
        whl.extractall(tmp_path / "site")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(tmp_path / "site")
    code = "import quarvex; print(quarvex.__file__); print(quarvex.GetQuarvexFeVersion(), quarvex.XTask.__name__)"
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [str(tmp_path / "site" / "quarvex" / "__init__.py"), "1.0 XTask"]


def other_interpreter():
    """A supported interpreter of this machine other than the running one's version, or None."""
    for version in ("3.12", "3.13", "3.11"):
        if version != "%d.%d" % sys.version_info[:2]:
            found = subprocess.run(["bash", os.path.join(ROOT, "tools", "find_python.sh"), version],
                                   capture_output=True, text=True).stdout.strip()
            if found:
                return found
    return None


@pytest.mark.slow
@pytest.mark.timeout(900)
@pytest.mark.skipif(SANITIZED, reason="builds and installs plain engines: nothing of the sanitized one runs")
def test_pip_install_over_a_build_tree_of_another_interpreter(tmp_path, request):
    """`pip install .` in a fresh virtual environment, without a package index, where the build tree
    was made for another interpreter: the tree is configured afresh for this one, its modules then
    carry this interpreter's suffix only, and the installed package imports and runs an example."""
    other = other_interpreter()
    if other is None:
        pytest.skip("no second supported interpreter on this machine")
    # A sibling of the tests' build tree: the compiler cache's paths are relative to the checkout, so
    # a tree as deep as the others shares their cached objects.
    build = pathlib.Path(os.path.dirname(PKG_ROOT) + "-pip-reconfigure")
    shutil.rmtree(build, ignore_errors=True)
    request.addfinalizer(lambda: shutil.rmtree(build, ignore_errors=True))
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC") and not k.startswith("RV_")}
    env["RV_BUILD_DIR"] = str(build)

    def run(*cmd, cwd=ROOT):
        proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
        assert proc.returncode == 0, f"{cmd}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
        return proc.stdout

    run("cmake", "-S", ROOT, "-B", str(build), "-G", "Ninja", f"-DPython_EXECUTABLE={other}",
        "-DRV_BUILD_TEST_MODULES=OFF")
    run("cmake", "--build", str(build))
    other_suffix = run(other, "-c", "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0])").strip()
    assert (build / "pkg" / "quarvex" / f"_qvxapi{other_suffix}").exists()

    run(sys.executable, "-m", "venv", str(tmp_path / "venv"))
    venv_py = str(tmp_path / "venv" / "bin" / "python")
    run(venv_py, "-m", "pip", "install", "--quiet", "--no-index", ROOT)
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    modules = built_module_files(str(build / "pkg"))
    assert len(modules) > 100 and [m for m in modules if not m.endswith(suffix)] == []
    out = run(venv_py, os.path.join(ROOT, "examples", "end_to_end.py"), cwd=tmp_path)
    assert "payload values intact" in out, out
