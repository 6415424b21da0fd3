"""The package's build backend (PEP 517), from the standard library alone, so that `pip install .`
and `python3 -m build` need nothing from a package index, with or without build isolation.

The wheel is the engine's CMake build: `build/` (the tree `make build` uses, or the folder named by
RV_BUILD_DIR) is configured for the running interpreter (tools/configure_build.py: a new tree is
configured, a tree configured for another interpreter is configured afresh) and built; its package
tree `<build>/pkg` is already an installed layout (the engine library in redovurava/_qrte/_lib, each
module at its package path with the interpreter's extension suffix, relative RUNPATHs), and its
packages `quarvex` and `redovurava` go into the wheel as they are. The metadata comes from pyproject.toml. The source distribution holds the
files git tracks.
"""
import base64
import hashlib
import io
import os
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile

if os.path.dirname(os.path.abspath(__file__)) not in sys.path:
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import configure_build  # noqa: E402  (beside this file, which is loaded by its path)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = ("quarvex", "redovurava")
SKIP_DIRS = {"__pycache__"}


def _project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def _dist_name(project):
    return project["name"].replace("-", "_")


def _metadata(project):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}", f"Version: {project['version']}",
             f"Summary: {project.get('description', '')}"]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    body = ""
    readme = project.get("readme")
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = "\n" + f.read()
    return "\n".join(lines) + "\n" + body


def _tag():
    """The wheel's tag for this interpreter and platform (native modules: no pure-Python wheel)."""
    impl = f"cp{sys.version_info.major}{sys.version_info.minor}"
    plat = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return f"{impl}-{impl}-{plat}"


def _wheel_file(tag):
    return f"Wheel-Version: 1.0\nGenerator: wheelbuild\nRoot-Is-Purelib: false\nTag: {tag}\n"


def _jobs():
    """One compile job per core, but no more than the free memory holds (about 700 MB each)."""
    n = os.cpu_count() or 1
    try:
        with open("/proc/meminfo") as f:
            avail = next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:"))
        n = max(1, min(n, avail // 716800))
    except (OSError, StopIteration, ValueError):
        pass
    return os.environ.get("JOBS", str(n))


def _build_engine():
    """Builds the engine; answers its package tree."""
    out = os.path.abspath(os.environ.get("RV_BUILD_DIR", os.path.join(ROOT, "build")))
    configure_build.configure(out)
    subprocess.check_call(["cmake", "--build", out, "-j", _jobs()], stdout=sys.stderr)
    return os.path.join(out, "pkg")


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_dist_info(directory, project, tag):
    info = os.path.join(directory, f"{_dist_name(project)}-{project['version']}.dist-info")
    os.makedirs(info, exist_ok=True)
    for name, text in (("METADATA", _metadata(project)), ("WHEEL", _wheel_file(tag)),
                       ("top_level.txt", "\n".join(PACKAGES) + "\n")):
        with open(os.path.join(info, name), "w", encoding="utf-8") as f:
            f.write(text)
    return os.path.basename(info)


# --- the hooks ------------------------------------------------------------------------------

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    return _write_dist_info(metadata_directory, _project(), _tag())


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project, tag = _project(), _tag()
    pkg = _build_engine()
    name = f"{_dist_name(project)}-{project['version']}"
    path = os.path.join(wheel_directory, f"{name}-{tag}.whl")
    records = []
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as whl:
        def add(arcname, data, mode=0o644):
            zi = zipfile.ZipInfo(arcname, date_time=(2020, 1, 1, 0, 0, 0))
            zi.external_attr = (mode & 0xFFFF) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            whl.writestr(zi, data)
            records.append(_record_line(arcname, data))

        for package in PACKAGES:
            for dirpath, dirnames, filenames in os.walk(os.path.join(pkg, package)):
                dirnames[:] = sorted(d for d in dirnames if d not in SKIP_DIRS)
                for fn in sorted(filenames):
                    if fn.endswith(".pyc"):
                        continue
                    full = os.path.join(dirpath, fn)
                    with open(full, "rb") as f:
                        data = f.read()
                    add(os.path.relpath(full, pkg), data, os.stat(full).st_mode)
        info = f"{name}.dist-info"
        for fn, text in (("METADATA", _metadata(project)), ("WHEEL", _wheel_file(tag)),
                         ("top_level.txt", "\n".join(PACKAGES) + "\n")):
            add(f"{info}/{fn}", text.encode("utf-8"))
        records.append(f"{info}/RECORD,,")
        whl.writestr(f"{info}/RECORD", "\n".join(records) + "\n")
    return os.path.basename(path)


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    name = f"{_dist_name(project)}-{project['version']}"
    files = subprocess.check_output(["git", "-C", ROOT, "ls-files", "-z"]).decode().split("\0")
    path = os.path.join(sdist_directory, f"{name}.tar.gz")
    with tarfile.open(path, "w:gz") as tar:
        for rel in filter(None, files):
            tar.add(os.path.join(ROOT, rel), arcname=f"{name}/{rel}", recursive=False)
        info = tarfile.TarInfo(f"{name}/PKG-INFO")
        data = _metadata(project).encode("utf-8")
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return os.path.basename(path)
