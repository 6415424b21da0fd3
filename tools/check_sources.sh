#!/usr/bin/env bash
# Checks the layout of the sources (run by `make test`): every C++ file against .clang-format
# (Debian's clang-format 14), every Python file with Debian's flake8 (settings in .flake8), and
# the GIL's entry checks where a function's comment says GIL held (tools/check_gil_entries.py).
#   bash tools/check_sources.sh          the whole tree
#   bash tools/check_sources.sh --fix    rewrites the C++ files that differ, then checks
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp' '*.h')
  mapfile -t py < <(git ls-files '*.py')
else
  mapfile -t cxx < <(find src tests -name '*.cpp' -o -name '*.hpp' -o -name '*.h' | sort)
  mapfile -t py < <(find src tests bench tools examples -name '*.py' | sort)
fi
[ "${1:-}" = "--fix" ] && clang-format -i "${cxx[@]}"
status=0
if ! clang-format --dry-run --Werror "${cxx[@]}" 2>/tmp/check_sources.$$; then
  grep -o '^[^:]*\.[ch]pp' /tmp/check_sources.$$ | sort -u | sed 's/^/  not as .clang-format lays it out: /'
  echo "check_sources: run 'bash tools/check_sources.sh --fix' (clang-format -i on those files)"
  status=1
fi
rm -f /tmp/check_sources.$$
/usr/bin/python3 -m flake8 "${py[@]}" || { echo "check_sources: flake8 found the faults above (settings in .flake8)"; status=1; }
/usr/bin/python3 tools/check_gil_entries.py || {
  echo "check_sources: open those functions with rv::assert_gil_held(), or list them with the reason (tools/check_gil_entries.py)"
  status=1
}
exit $status
