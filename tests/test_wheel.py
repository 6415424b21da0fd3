"""The package's build backend: the wheel it builds from the engine's build tree holds both packages
with the type stub, lists every file with its hash in its RECORD, and works unpacked in a folder of
its own, without the build tree on the path (the modules find the engine library by their relative
RUNPATH)."""
import base64
import hashlib
import importlib.util
import os
import subprocess
import sys
import zipfile

from helpers import PKG_ROOT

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
