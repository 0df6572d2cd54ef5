#!/usr/bin/env bash
# Builds VornDB and runs the whole test suite: a release build with warnings as errors, the same
# tests again in a build with AddressSanitizer and UndefinedBehaviorSanitizer and in one with
# ThreadSanitizer, a short run of every fuzz target, and a smoke run of the benchmark.
# Usage: scripts/test.sh            (from anywhere; installs missing packages first)
#        VORNDB_SKIP_ASAN=1 / VORNDB_SKIP_TSAN=1 / VORNDB_SKIP_FUZZ=1 / VORNDB_SKIP_BENCH=1
#        scripts/test.sh to leave out a sanitizer build, the fuzz run or the benchmark smoke run
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install_deps.sh
jobs="$(nproc)"

run_suite() {
  local dir="$1"; shift
  # Tests on explicitly: a tree that scripts/setup.sh configured first has them off.
  cmake -S . -B "$dir" -G Ninja -DVORNDB_WERROR=ON -DVORNDB_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # No reruns: a test that fails once fails the suite (a flaky test is a fault to find).
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900)
}

echo "== release build and tests"
run_suite build/release -DCMAKE_BUILD_TYPE=Release -DVORNDB_BENCH=ON

if [ "${VORNDB_SKIP_ASAN:-0}" != "1" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DVORNDB_SANITIZE=ON -DVORNDB_BENCH=OFF
fi
if [ "${VORNDB_SKIP_TSAN:-0}" != "1" ]; then
  echo "== ThreadSanitizer build and tests"
  # The server started by the end-to-end tests is built the same way: a race there ends it,
  # and the test that talks to it fails.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
  run_suite build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNDB_TSAN=ON -DVORNDB_BENCH=OFF
fi
if [ "${VORNDB_SKIP_FUZZ:-0}" != "1" ]; then
  echo "== fuzz targets: regression inputs, then ${FUZZ_SECONDS:-15} s of fuzzing each"
  FUZZ_SECONDS="${FUZZ_SECONDS:-15}" bash scripts/fuzz.sh
fi

if [ "${VORNDB_SKIP_BENCH:-0}" != "1" ]; then
  echo "== benchmark smoke run (tiny sizes: checks that the benchmark works, measures nothing)"
  BENCH_BUILD_DIR="$root/build/release" bash bench/run.sh --smoke
fi
echo "== all test suites passed"
