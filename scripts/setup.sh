#!/usr/bin/env bash
# Installs the Debian packages the project needs. Run as root on Debian 12; packages
# already present are not touched.
#
#   bash scripts/setup.sh         # everything: build, run, tests, benchmarks, fuzzing
#   bash scripts/setup.sh --run   # what the run command builds and runs the programs with
set -euo pipefail

# Building the programs and running them: the window (Qt 6) with the font it is drawn
# with, the terminal display (curses), the administrator login (PAM).
run_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev
  libncurses-dev
  fonts-dejavu-core
  libpam0g-dev
)
# The tests (GoogleTest; Xvfb and tmux for the window and the terminal, network
# namespaces, the manual pages' linter and the interpreter of their checks), the
# benchmarks (Google Benchmark, iperf3 as a peer), fuzzing (clang), and the packages
# and their test.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth tmux
  iproute2
  mandoc python3
  iperf3
  lintian desktop-file-utils man-db dpkg-dev file systemd
)

case "${1:-}" in
  --run) packages=("${run_packages[@]}") ;;
  "") packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: bash scripts/setup.sh [--run]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt=(apt-get -o DPkg::Lock::Timeout=600 -q -y)
  "${apt[@]}" update
  "${apt[@]}" install --no-install-recommends "${missing[@]}"
fi
