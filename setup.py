"""The wheel's build step (its native-module step): the engine's CMake build (the same tree `make build` uses, `build/`, or
the folder named by RV_BUILD_DIR), whose package tree `<build>/pkg` is already an installed
layout (the engine library in redovurava/_qrte/_lib, each module at its package path, relative
RUNPATHs), copied as it is into the wheel. The metadata lives in pyproject.toml."""
import os
import shutil
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_ext import build_ext
from setuptools.dist import Distribution

ROOT = os.path.dirname(os.path.abspath(__file__))
PACKAGES = ("quarvex", "redovurava")


def build_dir():
    return os.path.abspath(os.environ.get("RV_BUILD_DIR", os.path.join(ROOT, "build")))


def jobs():
    """One compile job per core, but no more than the free memory holds (about 700 MB each)."""
    n = os.cpu_count() or 1
    try:
        with open("/proc/meminfo") as f:
            avail = next(int(line.split()[1]) for line in f if line.startswith("MemAvailable:"))
        n = max(1, min(n, avail // 716800))
    except (OSError, StopIteration, ValueError):
        pass
    return str(int(os.environ.get("JOBS", n)))


class BuildEngine(build_ext):
    """Runs the CMake build and copies its package tree into the build folder of the wheel."""

    def run(self):
        out = build_dir()
        if not os.path.exists(os.path.join(out, "build.ninja")):
            subprocess.check_call(["cmake", "-S", ROOT, "-B", out, "-G", "Ninja",
                                   f"-DPython_EXECUTABLE={sys.executable}"])
        subprocess.check_call(["cmake", "--build", out, "-j", jobs()])
        pkg = os.path.join(out, "pkg")
        for name in PACKAGES:
            dest = os.path.join(self.build_lib, name)
            shutil.rmtree(dest, ignore_errors=True)
            shutil.copytree(os.path.join(pkg, name), dest, symlinks=True,
                            ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))

    def get_outputs(self):
        return []

    def get_source_files(self):
        return []


class EngineDistribution(Distribution):
    """The wheel holds native modules: it is tagged for this interpreter and platform."""

    def has_ext_modules(self):
        return True


# setuptools' own staging folders go beside the engine's build, in <build>/wheel.
setup(distclass=EngineDistribution, cmdclass={"build_ext": BuildEngine}, packages=[], py_modules=[],
      options={"build": {"build_base": os.path.join(build_dir(), "wheel")}})
