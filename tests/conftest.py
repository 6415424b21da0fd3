import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
_BUILD = os.path.join(os.path.dirname(_HERE), "build")

PKG_ROOT = os.environ.get("RV_PKG_ROOT", os.path.join(_BUILD, "pkg"))
TEST_PKG_ROOT = os.environ.get("RV_TEST_PKG_ROOT", os.path.join(_BUILD, "testpkg"))

for path in (TEST_PKG_ROOT, PKG_ROOT):
    if path not in sys.path:
        sys.path.insert(0, path)
