#!/usr/bin/env bash
# Sets up, builds and runs every test: once as a normal build (then its Debian
# packages, built, installed and purged), once with AddressSanitizer and
# UndefinedBehaviorSanitizer, the threaded parts once more with
# ThreadSanitizer (with a load run of qvttask), then each fuzz target for a few
# seconds. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
run_suite() {  # build directory, extra cmake arguments...
  local dir=$1
  shift
  # QVT_TESTS in so many words: the run command leaves it off in build/.
  cmake -S . -B "$dir" -G Ninja -DQVT_TESTS=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 120
}

echo "=== normal build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "=== package"
# The Debian packages from the normal build: lintian, and as root installed, the
# service started as its unit starts it, purged.
bash tests/package_test.sh build

echo "=== sanitizer build (ASan + UBSan)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQVT_SANITIZE=ON

echo "=== thread sanitizer build: the threaded parts, and qvttask under load"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQVT_TSAN=ON -DQVT_TESTS=ON
cmake --build build-tsan -j "$jobs"
threaded='^(Engine|CpaS|Rpc|SetConfig|Control|TwoHosts|Kernel|Load|Trace|SharedBlock)'
QVT_LOAD_SECONDS=${QVT_LOAD_SECONDS:-20} ctest --test-dir build-tsan --output-on-failure \
  --no-tests=error -j "$jobs" --timeout 300 -R "$threaded"
unset TSAN_OPTIONS

echo "=== fuzzing"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVT_FUZZ=ON
cmake --build build-fuzz -j "$jobs"
for target in build-fuzz/fuzz/*_fuzz; do
  echo "--- $(basename "$target")"
  corpus=$(mktemp -d)
  "$target" -max_total_time="${QVT_FUZZ_SECONDS:-5}" -artifact_prefix=build-fuzz/ \
    -print_final_stats=1 "$corpus"
  rm -rf "$corpus"
done

echo "=== all tests passed"
