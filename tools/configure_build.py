"""Configures an engine build tree for the interpreter that runs this file.

    <python> tools/configure_build.py <build dir> [cmake option...]

A build tree belongs to one interpreter: its modules carry that interpreter's extension suffix and
its engine library is compiled against that interpreter's headers. The tree records the suffix it
was configured for (RV_EXT_SUFFIX in CMakeCache.txt). A tree configured for this interpreter is
left as it is (the build re-runs CMake itself when a list file changes); a new tree is configured;
a tree configured for another interpreter (or before the suffix was recorded) is configured afresh
(`cmake --fresh`: the cached interpreter and its paths are dropped), so that the next build
rebuilds it for this one and removes the other interpreter's modules. The cmake options (such as
-DRV_SANITIZE=ON) are passed whenever CMake runs. `make` and the package's build backend
(tools/wheelbuild.py) configure through this file.
"""
import importlib.machinery
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def extension_suffix():
    """The file-name suffix this interpreter imports extension modules by, first choice."""
    return importlib.machinery.EXTENSION_SUFFIXES[0]


def interpreter():
    """The interpreter the build tree keeps using: the base installation's, also when this runs
    in a virtual environment (which may be removed later; the build runs its code generators with
    the interpreter it was configured with)."""
    base = os.path.join(sys.base_prefix, "bin", f"python{sys.version_info.major}.{sys.version_info.minor}")
    return base if os.access(base, os.X_OK) else sys.executable


def recorded_suffix(build_dir):
    """The extension suffix the build tree was configured for; None when it records none."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("RV_EXT_SUFFIX:"):
                    return line.split("=", 1)[1].strip()
    except FileNotFoundError:
        pass
    return None


def configure(build_dir, options=(), log=sys.stderr):
    """Configures `build_dir` for this interpreter where it is not already; answers whether CMake ran."""
    build_dir = os.path.abspath(build_dir)
    suffix, recorded = extension_suffix(), recorded_suffix(build_dir)
    if recorded == suffix and os.path.exists(os.path.join(build_dir, "build.ninja")):
        return False
    cmd = ["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", f"-DPython_EXECUTABLE={interpreter()}", *options]
    if os.path.exists(os.path.join(build_dir, "CMakeCache.txt")) and recorded != suffix:
        print(f"{build_dir} was configured for another interpreter ({recorded or 'suffix not recorded'}): "
              f"configuring it afresh for {interpreter()} ({suffix})", file=log, flush=True)
        cmd.append("--fresh")
    log.flush()
    subprocess.check_call(cmd, stdout=log)
    return True


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    configure(sys.argv[1], sys.argv[2:], log=sys.stdout)
