#!/usr/bin/env bash
# Builds the Debian packages compacta-demo-client (cpa_c) and compacta-demo-server
# (everything else) from a build directory, for programs in /usr:
#
#   bash scripts/package.sh [BUILD_DIR]     # default build; packages in BUILD_DIR/packages
#
# It configures the directory (a RelWithDebInfo build with Ninja, as the test command
# makes it) for the prefix /usr, builds what changed and runs CPack. The directory
# may have been configured before; one with sanitizers is refused.
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${1:-build}
if [ -f "$dir/CMakeCache.txt" ] && grep -Eq '^QVT_(SANITIZE|TSAN|FUZZ):BOOL=ON' "$dir/CMakeCache.txt"; then
  echo "package.sh: $dir is a sanitizer or fuzzing build; use a normal one" >&2
  exit 2
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$dir" -j "$(nproc)"
packages=$(cd "$dir" && pwd)/packages
rm -rf "$packages"
cpack --config "$dir/CPackConfig.cmake" -G DEB -B "$packages" >/dev/null
rm -rf "$packages/_CPack_Packages"
ls -1 "$packages"/*.deb
