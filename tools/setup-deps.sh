#!/usr/bin/env bash
# Installs what building and testing need on Debian 12, skipping what is already there.
set -euo pipefail
# Packages named as arguments are installed instead of the build's own (`make bench` asks for
# python3-pykka this way).
# `pip install .` needs pip and venv (the package's build backend is its own, tools/wheelbuild.py);
# `python3 -m build` and `make wheel-check` need build as well; mypy checks the examples and the
# README's quick start against the package's type stub in `make test`, which runs the suite in
# pytest-xdist's worker processes, and checks the sources' layout with clang-format and flake8.
pkgs=(cmake ninja-build ccache g++ python3-dev pybind11-dev python3-pytest python3-pytest-timeout
      python3-pytest-xdist python3-build python3-pip python3-venv mypy clang-format python3-flake8)
[ $# -gt 0 ] && pkgs=("$@")
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
