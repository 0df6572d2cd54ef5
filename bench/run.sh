#!/usr/bin/env bash
# Side-by-side benchmark of vorndb_server and PostgreSQL 15 on this machine: one command.
#
#   bench/run.sh            full run; writes bench/results/latest.json
#   bench/run.sh --smoke    tiny sizes, a few seconds; exits non-zero on any failure
#
# It builds vorndb_server and vorndb_loadgen (Release, in build-bench/), then for each round
# starts a fresh VornDB server and runs every workload against it, then a fresh PostgreSQL
# cluster and the same workloads with the same thread counts (VornDB, PostgreSQL, VornDB,
# PostgreSQL, ...), so that drift of the machine shows in the spread, not in the ratio. Both
# servers listen on 127.0.0.1 only and every connection runs TLS. Servers and temporary
# directories are removed on exit, also after a failure or an interrupt.
#
# Sizes (environment; defaults in brackets, smoke defaults after the slash):
#   BENCH_ROWS           rows of the table the read workloads use      [1000000 / 2000]
#   BENCH_BATCH          rows per statement of the bulk load           [1000 / 100]
#   BENCH_DURATION       seconds per W1, W2, W6 run                    [10 / 0.2]
#   BENCH_READ_DURATION  seconds per W4, W5, W7, W8 run                       [5 / 0.2]
#   BENCH_WARMUP         unrecorded seconds before each timed run      [1 / 0.05]
#   BENCH_ROUNDS         VornDB+PostgreSQL rounds                      [2 / 1]
#   BENCH_THREADS        client threads of W1 and W2                   ["1 8"]
#   BENCH_MIXED_THREADS  client threads of W6                          [8]
#   BENCH_SYSTEMS        which servers to run                          ["vorndb postgres"]
#   BENCH_OUT            summary JSON     [bench/results/latest.json / build-bench/smoke.json]
#   BENCH_BUILD_DIR      build directory                               [build-bench]
#   BENCH_PG_BIN         PostgreSQL programs             [/usr/lib/postgresql/15/bin]
#   BENCH_REVISION       revision named in the summary   [git describe --always --dirty]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
smoke=0
case "${1:-}" in
  --smoke) smoke=1 ;;
  "") ;;
  *) echo "usage: $0 [--smoke]" >&2; exit 2 ;;
esac

if [ "$smoke" = 1 ]; then
  rows="${BENCH_ROWS:-2000}"; batch="${BENCH_BATCH:-100}"
  duration="${BENCH_DURATION:-0.2}"; read_duration="${BENCH_READ_DURATION:-0.2}"
  warmup="${BENCH_WARMUP:-0.05}"; rounds="${BENCH_ROUNDS:-1}"
else
  rows="${BENCH_ROWS:-1000000}"; batch="${BENCH_BATCH:-1000}"
  duration="${BENCH_DURATION:-10}"; read_duration="${BENCH_READ_DURATION:-5}"
  warmup="${BENCH_WARMUP:-1}"; rounds="${BENCH_ROUNDS:-2}"
fi
threads_list="${BENCH_THREADS:-1 8}"
s_rows=$(( rows / 100 + 1 < 10000 ? rows / 100 + 1 : 10000 ))  # as join_table_rows in workloads.cpp
mixed_threads="${BENCH_MIXED_THREADS:-8}"
systems="${BENCH_SYSTEMS:-vorndb postgres}"
build_dir="${BENCH_BUILD_DIR:-$root/build-bench}"
pg_bin="${BENCH_PG_BIN:-/usr/lib/postgresql/15/bin}"
revision="${BENCH_REVISION:-$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)}"
if [ "$smoke" = 1 ]; then
  out="${BENCH_OUT:-$build_dir/smoke.json}"
else
  out="${BENCH_OUT:-$root/bench/results/latest.json}"
fi

# ---- build --------------------------------------------------------------------------------
# A fresh build directory leaves the tests out; an existing one (e.g. the release build of
# scripts/test.sh) keeps its other settings.
configure=(-DCMAKE_BUILD_TYPE=Release -DVORNDB_BENCH=ON)
if [ ! -f "$build_dir/CMakeCache.txt" ]; then configure+=(-DVORNDB_TESTS=OFF); fi
cmake -S "$root" -B "$build_dir" -G Ninja "${configure[@]}" >/dev/null
cmake --build "$build_dir" --target vorndb_server vorndb_loadgen
server_bin="$build_dir/src/vorndb_server"
loadgen="$build_dir/bench/vorndb_loadgen"

pg_ready=1
for prog in initdb pg_ctl postgres; do
  [ -x "$pg_bin/$prog" ] || pg_ready=0
done
if ! grep -q 'VORNDB_BENCH_WITH_PG' "$build_dir/build.ninja" 2>/dev/null; then pg_ready=0; fi
if [[ " $systems " == *" postgres "* ]] && [ "$pg_ready" = 0 ]; then
  if [ "$smoke" = 1 ]; then
    echo "PostgreSQL programs or libpq not found: smoke run covers VornDB only." >&2
    systems="${systems//postgres/}"
  else
    echo "PostgreSQL 15 ($pg_bin) or libpq is missing; install postgresql-15 and libpq-dev." >&2
    exit 1
  fi
fi

# ---- temporary state and cleanup ----------------------------------------------------------
work="$(mktemp -d /tmp/vorndb-bench.XXXXXX)"
chmod 711 "$work"  # the postgres account must reach its data directory below
runs="$work/runs.jsonl"
vorn_pid=""
vorn_dir=""
pg_pid=""
pg_root=""
failures=0

stop_pid() {  # stop_pid PID SIGNAL: signal, wait up to 60 s, then kill
  local pid="$1" sig="$2"
  kill -"$sig" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 600); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "process $pid did not stop after SIG$sig; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

stop_vorndb() {
  if [ -n "$vorn_pid" ]; then
    stop_pid "$vorn_pid" TERM
    wait "$vorn_pid" 2>/dev/null || true
    vorn_pid=""
  fi
}

stop_postgres() {
  if [ -n "$pg_pid" ]; then
    stop_pid "$pg_pid" INT  # fast shutdown
    pg_pid=""
  fi
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  if [ "$status" != 0 ] || [ "$failures" != 0 ]; then
    if [ -n "$vorn_dir" ] && [ -f "$vorn_dir/server.out" ]; then
      echo "--- vorndb_server output (last lines) ---" >&2
      tail -n 20 "$vorn_dir/server.out" >&2 || true
    fi
    if [ -n "$pg_root" ] && [ -f "$pg_root/server.log" ]; then
      echo "--- PostgreSQL log (last lines) ---" >&2
      tail -n 20 "$pg_root/server.log" >&2 || true
    fi
  fi
  stop_vorndb
  stop_postgres
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  echo "no free port found" >&2
  return 1
}

wait_for_port() {  # wait_for_port PORT PID
  for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Runs the load generator; a failure is counted and the run goes on with the next workload.
lg() {
  if ! "$loadgen" "$@" >/dev/null; then
    echo "FAILED: vorndb_loadgen $*" >&2
    failures=$((failures + 1))
  fi
}

# ---- VornDB -------------------------------------------------------------------------------
start_vorndb() {  # start_vorndb ROUND [sync]: with "sync", storage.sync_commit is on
  vorn_dir="$work/vorndb-$1${2:+-$2}"
  local sync_commit=false
  if [ "${2:-}" = sync ]; then sync_commit=true; fi
  mkdir -p "$vorn_dir"
  vorn_port="$(free_port)"
  (
    umask 077
    openssl rand -hex 16 >"$vorn_dir/admin_password"
    cat >"$vorn_dir/vorndb.toml" <<TOML
[server]
host = "127.0.0.1"
port = $vorn_port
cert_file = "certs/server.crt"
key_file = "certs/server.key"
admin_password = "$(cat "$vorn_dir/admin_password")"

[storage]
data_dir = "data"
encryption_key = "$(openssl rand -hex 32)"
sync_commit = $sync_commit

[logging]
enabled = false
log_dir = "logs"
max_log_size_mb = 50
level = "info"
TOML
  )
  (cd "$vorn_dir" && exec "$server_bin" >"$vorn_dir/server.out" 2>&1) &
  vorn_pid=$!
  if ! wait_for_port "$vorn_port" "$vorn_pid" || [ ! -s "$vorn_dir/certs/server.crt" ]; then
    echo "vorndb_server did not start" >&2
    return 1
  fi
  target_args=(--target vorndb --port "$vorn_port" --user admin
    --password-file "$vorn_dir/admin_password" --ca "$vorn_dir/certs/server.crt")
  server_pid="$vorn_pid"
}

# Waits until the flusher has moved every row to the column files (the log holds no record).
wait_vorndb_flushed() {
  local wal="$vorn_dir/data/bench/wal.log"
  for _ in $(seq 1 3000); do
    if [ ! -s "$wal" ] || [ "$("$loadgen" log-records "$wal" 2>/dev/null)" = 0 ]; then
      sleep 0.5
      return 0
    fi
    sleep 0.1
  done
  echo "the VornDB log was not emptied within 300 s" >&2
  failures=$((failures + 1))
}

# ---- PostgreSQL ---------------------------------------------------------------------------
as_pg() {  # initdb and pg_ctl refuse to run as root
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_postgres() {  # start_postgres ROUND
  pg_root="$work/pg-$1"
  local data="$pg_root/data"
  mkdir -p "$pg_root"
  (umask 077; openssl rand -hex 16 >"$pg_root/password")
  if [ "$(id -u)" = 0 ]; then chown -R postgres: "$pg_root"; fi
  pg_port="$(free_port)"
  # --no-sync: the directory is thrown away; the server itself keeps fsync on.
  as_pg "$pg_bin/initdb" -D "$data" -U postgres --pwfile="$pg_root/password" \
    --auth=scram-sha-256 -E UTF8 --locale=C --no-sync >"$pg_root/initdb.log" 2>&1 || {
    cat "$pg_root/initdb.log" >&2
    return 1
  }
  as_pg openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$data/server.key" -out "$data/server.crt" -days 2 -subj "/CN=localhost" \
    >/dev/null 2>&1
  chmod 600 "$data/server.key"
  cat >>"$data/postgresql.conf" <<CONF

# vorndb benchmark
listen_addresses = '127.0.0.1'
port = $pg_port
unix_socket_directories = ''
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
shared_buffers = 512MB
CONF
  echo "hostssl all all 127.0.0.1/32 scram-sha-256" >"$data/pg_hba.conf"
  as_pg "$pg_bin/pg_ctl" -D "$data" -l "$pg_root/server.log" -w -t 120 start >/dev/null || {
    return 1
  }
  pg_pid="$(head -n 1 "$data/postmaster.pid")"
  target_args=(--target postgres --port "$pg_port" --user postgres
    --password-file "$pg_root/password")
  server_pid="$pg_pid"
}

# ---- the workloads of one round on one server ---------------------------------------------
run_suite() {  # run_suite SYSTEM ROUND
  local system="$1" round="$2" t
  local common=("${target_args[@]}" --db bench --server-pid "$server_pid" --round "$round"
    --json-append "$runs" --rows "$rows")
  local timed=(--duration "$duration" --warmup "$warmup")
  local reads=(--duration "$read_duration" --warmup "$warmup")
  local label="VornDB"
  local async=()
  if [ "$system" = postgres ]; then
    label="PostgreSQL"
    async=(--pg-sync off)
  fi
  echo "== round $round: $label"

  "$loadgen" "${target_args[@]}" --db bench --workload init || return 1

  for t in $threads_list; do
    lg "${common[@]}" "${async[@]}" --workload W2 --threads "$t" --table "w2_$t" "${timed[@]}"
    if [ "$system" = postgres ]; then
      lg "${common[@]}" --pg-sync on --workload W2 --threads "$t" --table "w2s_$t" "${timed[@]}"
    fi
  done

  if [ "$system" = postgres ]; then
    lg "${common[@]}" --pg-sync on --workload W3 --batch "$batch" --table t_sync
    lg "${common[@]}" --workload exec --sql "DROP TABLE t_sync"
  fi
  "$loadgen" mem --pid "$server_pid" --system "$label" --round "$round" --phase before \
    --json-append "$runs" >/dev/null
  lg "${common[@]}" "${async[@]}" --workload W3 --batch "$batch"
  if [ "$system" = vorndb ]; then
    wait_vorndb_flushed
  else
    lg "${common[@]}" --workload exec --sql "VACUUM ANALYZE t" --sql "CHECKPOINT"
  fi

  lg "${common[@]}" "${async[@]}" --workload W4sum "${reads[@]}"
  "$loadgen" mem --pid "$server_pid" --system "$label" --round "$round" --phase after \
    --rows "$rows" --json-append "$runs" >/dev/null
  lg "${common[@]}" "${async[@]}" --workload W4count "${reads[@]}"
  lg "${common[@]}" "${async[@]}" --workload W5eq "${reads[@]}"
  lg "${common[@]}" "${async[@]}" --workload W5order "${reads[@]}"
  lg "${common[@]}" "${async[@]}" --workload W7 "${reads[@]}"
  # W8's second table: rows 0 .. s_rows - 1 of t, keyed by id, grouped by a % 10.
  lg "${common[@]}" --workload exec --sql "CREATE TABLE s (id INT PRIMARY KEY, grp INT)" \
    --sql "INSERT INTO s SELECT id, a % 10 FROM t WHERE id < $s_rows"
  if [ "$system" = vorndb ]; then
    wait_vorndb_flushed
  else
    lg "${common[@]}" --workload exec --sql "VACUUM ANALYZE s"
  fi
  lg "${common[@]}" "${async[@]}" --workload W8 "${reads[@]}"
  for t in $threads_list; do
    lg "${common[@]}" "${async[@]}" --workload W1 --threads "$t" "${timed[@]}"
  done
  lg "${common[@]}" "${async[@]}" --workload W6 --threads "$mixed_threads" "${timed[@]}"
}

# The insert workloads against a VornDB server with storage.sync_commit on: set against the
# "PostgreSQL sync" rows (synchronous_commit = on).
run_sync_suite() {  # run_sync_suite ROUND
  local round="$1" t
  local common=("${target_args[@]}" --db bench --server-pid "$server_pid" --round "$round"
    --json-append "$runs" --rows "$rows" --vorndb-sync on)
  echo "== round $round: VornDB sync"
  "$loadgen" "${target_args[@]}" --db bench --workload init || return 1
  for t in $threads_list; do
    lg "${common[@]}" --workload W2 --threads "$t" --table "w2s_$t" --duration "$duration" \
      --warmup "$warmup"
  done
  lg "${common[@]}" --workload W3 --batch "$batch" --table t_sync
}

start_s=$SECONDS
for round in $(seq 1 "$rounds"); do
  for system in $systems; do
    if [ "$system" = vorndb ]; then
      start_vorndb "$round"
      run_suite vorndb "$round" || failures=$((failures + 1))
      stop_vorndb
      start_vorndb "$round" sync
      run_sync_suite "$round" || failures=$((failures + 1))
      stop_vorndb
    else
      start_postgres "$round"
      run_suite postgres "$round" || failures=$((failures + 1))
      stop_postgres
    fi
  done
done

echo
mkdir -p "$(dirname "$out")"
report_status=0
"$loadgen" report --in "$runs" --out "$out" --meta "rows=$rows" --meta "batch=$batch" \
  --meta "duration_s=$duration" --meta "read_duration_s=$read_duration" \
  --meta "warmup_s=$warmup" --meta "rounds=$rounds" --meta "threads=$threads_list" \
  --meta "mixed_threads=$mixed_threads" --meta "smoke=$smoke" --meta "revision=$revision" \
  --meta "load_average=$(cut -d' ' -f1-3 /proc/loadavg)" || report_status=$?
echo "summary: $out ($((SECONDS - start_s)) s)"
if [ "$failures" != 0 ] || [ "$report_status" != 0 ]; then
  echo "benchmark FAILED: $failures failed step(s)" >&2
  exit 1
fi
