#!/usr/bin/env bash
# Builds the wheel (`python3 -m build`, the package's own backend, no package index), installs it into
# a fresh virtual environment and runs examples/end_to_end.py against the installed package from
# another folder, without PYTHONPATH. The engine's build tree (build/, or RV_BUILD_DIR) is reused, so after
# `make build` this takes seconds.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
python="${PYTHON:-/usr/bin/python3}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
unset PYTHONPATH
"$python" -m venv --system-site-packages "$tmp/venv"
venv_py="$tmp/venv/bin/python"
"$venv_py" -m build --no-isolation --wheel --outdir "$tmp/dist" "$root" > "$tmp/build.log" 2>&1 \
  || { tail -n 40 "$tmp/build.log"; exit 1; }
"$venv_py" -m pip install --quiet --no-index --no-deps "$tmp"/dist/*.whl
cd "$tmp"
"$venv_py" -c 'import quarvex, sys; assert quarvex.__file__.startswith(sys.prefix), quarvex.__file__; print("wheel installed:", quarvex.__file__)'
"$venv_py" "$root/examples/end_to_end.py"
