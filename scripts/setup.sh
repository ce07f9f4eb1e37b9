#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and benchmarks with.
# Run as root on Debian 12; packages already present are not touched.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  qt6-base-dev
  libncurses-dev
  xvfb xauth tmux fonts-dejavu-core
  iproute2
  iperf3
  libpam0g-dev
)
# Packaging and its test (scripts/package.sh, tests/package_test.sh): test set only.
packages+=(lintian desktop-file-utils man-db dpkg-dev file systemd)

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
