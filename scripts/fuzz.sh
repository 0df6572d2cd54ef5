#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in build/fuzz and runs each one on its corpus.
# Usage: scripts/fuzz.sh                       every target for 30 s
#        FUZZ_SECONDS=3600 scripts/fuzz.sh     a longer campaign
#        FUZZ_TARGETS="parser wal" scripts/fuzz.sh   only some targets
# Each target starts from fuzz/corpus/<target> (seeds kept in the repository) and
# fuzz/regressions/<target> (inputs that once failed), and adds what it finds to
# build/fuzz/corpus/<target>, which later runs reuse. A crash, sanitizer report, broken
# invariant, leak, timeout or out-of-memory fails the script; the input is saved under
# build/fuzz/artifacts/<target>/ and the log under build/fuzz/logs/<target>.log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${FUZZ_SECONDS:-30}"
all_targets=(parser system_cat users rights catalog primary_index column_store wal packet structured
             answer splitter)
read -r -a targets <<<"${FUZZ_TARGETS:-${all_targets[*]}}"

# Longest input per target: room for deep nesting and several records, small enough to keep
# every execution fast.
max_len() {
  case "$1" in
    parser | catalog) echo 8192 ;;
    column_store | wal) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

bash scripts/install_deps.sh
build="$root/build/fuzz"
echo "== building the fuzz targets (clang-14) in build/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DVORNDB_FUZZ=ON \
  -DVORNDB_TESTS=OFF -DVORNDB_BENCH=OFF -DVORNDB_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vorndb_fuzz_targets

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
mkdir -p "$build/logs"
# The file-based targets work in a directory of their own below FUZZ_TMPDIR; one parent for
# this run, on a memory file system when there is one, removed at the end even after a crash.
if [ -z "${FUZZ_TMPDIR:-}" ]; then
  if [ -d /dev/shm ] && [ -w /dev/shm ]; then
    FUZZ_TMPDIR="$(mktemp -d -p /dev/shm vorndb-fuzz-run-XXXXXX)"
  else
    FUZZ_TMPDIR="$(mktemp -d -t vorndb-fuzz-run-XXXXXX)"
  fi
  trap 'rm -rf "$FUZZ_TMPDIR"' EXIT
fi
export FUZZ_TMPDIR

rows=()
failed=()
for t in "${targets[@]}"; do
  bin="$build/fuzz/${t}_fuzz"
  if [ ! -x "$bin" ]; then
    echo "fuzz: unknown target '$t' (known: ${all_targets[*]})" >&2
    exit 2
  fi
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  log="$build/logs/$t.log"
  mkdir -p "$work" "$artifacts"
  inputs=("$work" "fuzz/corpus/$t")
  [ -d "fuzz/regressions/$t" ] && inputs+=("fuzz/regressions/$t")

  echo "== $t: ${seconds} s, inputs up to $(max_len "$t") bytes"
  start=$(date +%s.%N)
  status=ok
  if ! "$bin" -max_total_time="$seconds" -max_len="$(max_len "$t")" -timeout=20 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "${inputs[@]}" >"$log" 2>&1; then
    status=FAILED
    failed+=("$t")
  fi
  end=$(date +%s.%N)
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  # Final statistics when the run ended normally; otherwise the last progress line.
  execs=$(awk '/^stat::number_of_executed_units:/ { print $NF }' "$log")
  rate=$(awk '/^stat::average_exec_per_sec:/ { print $NF }' "$log")
  last=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  [ -z "$execs" ] && execs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$last")
  [ -z "$rate" ] && rate=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$last")
  cov=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  units=$(find "$work" -type f | wc -l)
  rows+=("$t|$status|${execs:--}|${rate:--}|${cov:--}|$units|$elapsed")
  if [ "$status" != ok ]; then
    grep -E 'ERROR|invariant failed|SUMMARY|Test unit written' "$log" | head -8 | sed 's/^/   /' || true
  fi
done

echo
echo "== fuzzing results (${seconds} s per target)"
printf '%-14s %-7s %12s %9s %7s %8s %8s\n' target status executions exec/s cov corpus time_s
for r in "${rows[@]}"; do
  IFS='|' read -r t s e x c u el <<<"$r"
  printf '%-14s %-7s %12s %9s %7s %8s %8s\n' "$t" "$s" "$e" "$x" "$c" "$u" "$el"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: FAILED: ${failed[*]} (inputs in build/fuzz/artifacts/<target>/, logs in build/fuzz/logs/)" >&2
  exit 1
fi
echo "fuzz: all targets ran without a failure"
