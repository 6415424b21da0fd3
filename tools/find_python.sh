#!/usr/bin/env bash
# tools/find_python.sh X.Y: prints the path of this machine's CPython X.Y interpreter (one with the
# GIL, not a free-threaded build) and fails, printing nothing, when there is none. Looked for in
# order: pyenv's X.Y (pyenv on PATH or in $PYENV_ROOT, by default ~/.pyenv, which a fresh login
# shell of CI need not have on PATH), the newest X.Y.* under $PYENV_ROOT/versions, pythonX.Y on PATH.
set -uo pipefail
want="$1"
root="${PYENV_ROOT:-$HOME/.pyenv}"
candidates=()
pyenv_cmd="$(command -v pyenv || true)"
[ -z "$pyenv_cmd" ] && [ -x "$root/bin/pyenv" ] && pyenv_cmd="$root/bin/pyenv"
if [ -n "$pyenv_cmd" ] && prefix="$(PYENV_ROOT="$root" "$pyenv_cmd" prefix "$want" 2>/dev/null)"; then
  candidates+=("$prefix/bin/python$want")
fi
while IFS= read -r dir; do
  candidates+=("$dir/bin/python$want")
done < <(ls -d "$root/versions/$want".* 2>/dev/null | sort -rV)
on_path="$(command -v "python$want" || true)"
[ -n "$on_path" ] && candidates+=("$on_path")
for py in "${candidates[@]}"; do
  if [ -x "$py" ] && "$py" -c "import sys, sysconfig
sys.exit('%d.%d' % sys.version_info[:2] != '$want' or bool(sysconfig.get_config_var('Py_GIL_DISABLED')))" 2>/dev/null; then
    echo "$py"
    exit 0
  fi
done
exit 1
