"""Discovery of the built extension modules, by walking the built package tree."""
import os

from conftest import PKG_ROOT


def built_modules():
    """Dotted names of every extension module in the built package tree, sorted."""
    names = []
    for root, dirs, files in os.walk(PKG_ROOT):
        dirs[:] = [d for d in dirs if d != "_lib" and not d.startswith("__")]
        for f in files:
            if f.endswith(".so"):
                rel = os.path.relpath(os.path.join(root, f[: -len(".so")]), PKG_ROOT)
                names.append(rel.replace(os.sep, "."))
    return sorted(names)
