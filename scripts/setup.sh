#!/usr/bin/env bash
# Sets up a local VornDB server on this machine, starts it and checks that it serves:
#   - installs the Debian packages that building and running need (install_deps.sh --build-only)
#     and builds vorndb_server and vorndb_cli (release, without tests and benchmarks);
#   - creates RUN/vorndb.toml on first use, with a freshly generated admin password and
#     column-file encryption key (RUN is 0700, the file and RUN/admin_password are 0600; nothing
#     secret is built in);
#   - starts vorndb_server in RUN (unless it already runs there) and reports success only when
#     the process it started is alive, holds the listening socket of the configured port, and a
#     real login as admin through vorndb_cli answers; otherwise it prints the server's output,
#     stops what it started and exits non-zero;
#   - prints one command that connects as printed, how to stop the server and where data and
#     logs are.
# Running it again reuses the same settings, secrets and data, and leaves a running server alone.
# The server gets its settings from RUN/vorndb.toml only: VORNDB__ variables of the calling
# environment are not passed on, so what this script reports is what the server uses.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)"
default_run_dir="$root/run"
# The server's own default (src/config/settings.h), used when vorndb.toml names no port.
default_port=8888
start_timeout=30   # seconds for the listening socket to appear (first start makes certificates)
login_timeout=30   # seconds for the admin login check
stop_timeout=300   # seconds for a stopping server to write out its rows

usage() {
  cat <<'USAGE'
Usage: bash scripts/setup.sh [OPTIONS]
Builds VornDB, creates its settings on first use, starts vorndb_server and checks that it serves.

  --port N          serve on port N (1-65535): written into a new vorndb.toml, or changed in an
                    existing one while the server is stopped (refused while it runs)
  --stop            stop the server (it writes out every row first) and wait until it has exited
  --status          say whether the server runs: exit 0 running, 3 not running, 1 running but not
                    listening on the configured port
  --run-dir DIR     settings, data, logs and pid file (default: ROOT/run)
  --build-dir DIR   build directory (default: ROOT/build/release)
  --no-build        install and build nothing: use the programs already in the build directory
  --help            this text

Exit status: 0 success, 1 failure, 2 usage error, 3 not running (--status).
USAGE
}
usage_error() {
  echo "setup.sh: $1" >&2
  usage >&2
  exit 2
}
fail() {
  echo "setup.sh: $1" >&2
  exit 1
}

mode=start
port_arg=""
run_dir="$default_run_dir"
build_dir="$root/build/release"
build=1
set_mode() {
  if [ "$mode" != start ] && [ "$mode" != "$1" ]; then
    usage_error "--$mode and --$1 cannot be combined"
  fi
  mode="$1"
}
need_value() {
  if [ "$2" -lt 2 ]; then usage_error "$1 needs a value"; fi
}
while [ $# -gt 0 ]; do
  case "$1" in
    --port) need_value "$1" $#; port_arg="$2"; port_given=1; shift 2 ;;
    --port=*) port_arg="${1#*=}"; port_given=1; shift ;;
    --run-dir) need_value "$1" $#; run_dir="$2"; shift 2 ;;
    --run-dir=*) run_dir="${1#*=}"; shift ;;
    --build-dir) need_value "$1" $#; build_dir="$2"; shift 2 ;;
    --build-dir=*) build_dir="${1#*=}"; shift ;;
    --no-build) build=0; shift ;;
    --stop) set_mode stop; shift ;;
    --status) set_mode status; shift ;;
    --help | -h) usage; exit 0 ;;
    *) usage_error "unknown option: $1" ;;
  esac
done

if [ "${port_given:-0}" = 1 ]; then
  # At most five digits before any arithmetic: a longer text would overflow it.
  if ! [[ "$port_arg" =~ ^[0-9]{1,5}$ ]] || ((10#$port_arg < 1 || 10#$port_arg > 65535)); then
    usage_error "--port must be an integer from 1 to 65535, not '$port_arg'"
  fi
  port_arg="$((10#$port_arg))"
  if [ "$mode" != start ]; then usage_error "--port cannot be combined with --$mode"; fi
fi
if [ -z "$run_dir" ]; then usage_error "--run-dir needs a directory"; fi
if [ -z "$build_dir" ]; then usage_error "--build-dir needs a directory"; fi
case "$run_dir" in /*) ;; *) run_dir="$PWD/$run_dir" ;; esac
case "$build_dir" in /*) ;; *) build_dir="$PWD/$build_dir" ;; esac
# The physical path: it is compared with the working directory of the running server.
if [ -d "$run_dir" ]; then run_dir="$(cd "$run_dir" && pwd -P)"; fi

config="$run_dir/vorndb.toml"
pid_file="$run_dir/vorndb_server.pid"
password_file="$run_dir/admin_password"

# toml_get TABLE KEY: the value of KEY in [TABLE] of vorndb.toml as written (quotes and a
# trailing comment removed); nothing when the key is absent.
toml_get() {
  awk -v want_table="$1" -v want_key="$2" '
    /^[ \t]*\[/ {
      table = $0
      sub(/^[ \t]*\[[ \t]*/, "", table)
      sub(/[ \t]*\].*$/, "", table)
      next
    }
    table == want_table && match($0, "^[ \t]*" want_key "[ \t]*=") {
      value = substr($0, RLENGTH + 1)
      sub(/^[ \t]+/, "", value)
      if (value ~ /^"/) { sub(/^"/, "", value); sub(/".*$/, "", value) }
      else if (value ~ /^\047/) { sub(/^\047/, "", value); sub(/\047.*$/, "", value) }
      else { sub(/[ \t]*#.*$/, "", value); sub(/[ \t]+$/, "", value) }
      print value
      exit
    }' "$config"
}

# configured_port: the port vorndb.toml gives the server.
configured_port() {
  local value
  value="$(toml_get server port)"
  if [ -z "$value" ]; then
    echo "$default_port"
  elif [[ "$value" =~ ^[0-9]{1,5}$ ]] && ((10#$value >= 1 && 10#$value <= 65535)); then
    echo "$((10#$value))"
  else
    fail "$config: the port of [server] is not a port number: $value"
  fi
}

# config_path TABLE KEY DEFAULT: a path setting of vorndb.toml (DEFAULT when absent) as an
# absolute path; the server takes relative paths from the run directory, its working directory.
config_path() {
  local value
  value="$(toml_get "$1" "$2")"
  value="${value:-$3}"
  case "$value" in /*) echo "$value" ;; *) echo "$run_dir/$value" ;; esac
}

# set_port N: sets the port of [server] in vorndb.toml; the rest of the file stays as it is.
set_port() {
  local tmp
  tmp="$(mktemp "$run_dir/vorndb.toml.XXXXXX")"  # 0600, like the file it replaces
  if ! awk -v port="$1" '
    function port_line() { print "port = " port; done = 1 }
    /^[ \t]*\[/ {
      if (in_server && !done) port_line()
      table = $0
      sub(/^[ \t]*\[[ \t]*/, "", table)
      sub(/[ \t]*\].*$/, "", table)
      in_server = (table == "server")
      print
      next
    }
    in_server && !done && /^[ \t]*port[ \t]*=/ { port_line(); next }
    { print }
    END {
      if (!done && in_server) port_line()
      else if (!done) { print ""; print "[server]"; port_line() }
    }' "$config" >"$tmp"; then
    rm -f "$tmp"
    fail "could not rewrite $config"
  fi
  mv -f "$tmp" "$config"
}

# is_alive PID: the process exists and has not exited (an exited child of this script that was
# not yet collected counts as exited).
is_alive() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  case "${stat%% *}" in Z | X) return 1 ;; esac
  return 0
}

# is_our_server PID: PID is a vorndb_server working in this run directory, not some other
# program that got the number of a server that has gone.
is_our_server() {
  local exe cwd
  is_alive "$1" || return 1
  exe="$(readlink "/proc/$1/exe" 2>/dev/null)" || return 1
  exe="${exe% (deleted)}"
  [ "${exe##*/}" = vorndb_server ] || return 1
  cwd="$(readlink "/proc/$1/cwd" 2>/dev/null)" || return 1
  [ "$cwd" = "$run_dir" ]
}

# holds_listener PID PORT: PID owns a TCP socket in the LISTEN state on PORT (IPv4 or IPv6).
# Found through /proc without connecting: a connection that never logs in would leave a failed
# handshake in the server's log.
holds_listener() {
  local pid="$1" hex_port inodes inode table targets tables=()
  hex_port="$(printf '%04X' "$2")"
  for table in /proc/net/tcp /proc/net/tcp6; do
    if [ -r "$table" ]; then tables+=("$table"); fi
  done
  [ ${#tables[@]} -gt 0 ] || return 1
  inodes="$(awk -v port="$hex_port" 'FNR > 1 && $4 == "0A" {
      n = split($2, local_address, ":")
      if (local_address[n] == port) print $10
    }' "${tables[@]}")"
  [ -n "$inodes" ] || return 1
  # What each open descriptor of PID refers to; a socket reads "socket:[INODE]".
  targets="$(readlink "/proc/$pid/fd/"* 2>/dev/null || true)"
  while IFS= read -r inode; do
    if grep -qxF -- "socket:[$inode]" <<<"$targets"; then return 0; fi
  done <<<"$inodes"
  return 1
}

# read_state PORT: sets `state` from the pid file and the process it names:
#   none           no pid file
#   stale          the pid file names no vorndb_server of this run directory
#   running        our server, listening on PORT
#   not_listening  our server, but not (yet, or no longer) listening on PORT
# and `pid` to the number in the pid file.
read_state() {
  state=none
  pid=""
  [ -f "$pid_file" ] || return 0
  IFS= read -r pid <"$pid_file" || true
  if ! [[ "$pid" =~ ^[1-9][0-9]{0,9}$ ]] || ! is_our_server "$pid"; then
    state=stale
  elif holds_listener "$pid" "$1"; then
    state=running
  else
    state=not_listening
  fi
}

# stop_server PID: SIGTERM, then waits until the process has exited. The server writes out
# every row before it exits, so this can take seconds; it is never killed harder (that could
# lose rows).
stop_server() {
  local pid="$1" deadline
  kill -TERM "$pid" 2>/dev/null || true
  deadline=$((SECONDS + stop_timeout))
  while is_alive "$pid"; do
    if ((SECONDS >= deadline)); then
      fail "vorndb_server (pid $pid) has not exited $stop_timeout s after SIGTERM; it was left running (killing it could lose rows). Run --stop again to keep waiting; see $run_dir/server.out"
    fi
    sleep 0.2
  done
  # Collects the exit status when this script started it (otherwise: not a child, nothing to do).
  wait "$pid" 2>/dev/null || true
}

show_server_output() {
  echo "Last lines of the server's output ($run_dir/server.out):" >&2
  if [ -s "$run_dir/server.out" ]; then
    tail -n 20 "$run_dir/server.out" | sed 's/^/  /' >&2
  else
    echo "  (empty)" >&2
  fi
}

# login_check PORT: a real login as admin with vorndb_cli, the password passed in the
# environment (never on a command line). Prints what vorndb_cli said when it fails.
login_check() {
  local password output status=0
  if [ ! -r "$password_file" ]; then
    echo "setup.sh: $password_file is missing: the admin login cannot be checked" >&2
    return 1
  fi
  password="$(cat "$password_file")"
  output="$(VORNDB_PASSWORD="$password" timeout "$login_timeout" env -u VORNDB_DATABASE \
    "$cli_bin" -h 127.0.0.1 -p "$1" -U admin --ca-file "$ca_file" -q -c "SHOW DATABASES" \
    </dev/null 2>&1)" || status=$?
  if [ "$status" -ne 0 ]; then
    if [ "$status" -eq 124 ]; then
      echo "setup.sh: logging in as admin on 127.0.0.1:$1 got no answer within $login_timeout s" >&2
    else
      echo "setup.sh: logging in as admin on 127.0.0.1:$1 failed (vorndb_cli exit status $status):" >&2
    fi
    if [ -n "$output" ]; then printf '%s\n' "$output" | sed 's/^/  /' >&2; fi
    return 1
  fi
}

print_connect_help() {
  local stop_command connect_command
  connect_command="VORNDB_PASSWORD=\"\$(cat $(printf '%q' "$password_file"))\" $(printf '%q' "$cli_bin") -h 127.0.0.1 -p $1 -U admin --ca-file $(printf '%q' "$ca_file")"
  stop_command="bash $(printf '%q' "$root/scripts/setup.sh") --stop"
  if [ "$run_dir" != "$default_run_dir" ]; then
    stop_command+=" --run-dir $(printf '%q' "$run_dir")"
  fi
  cat <<MSG

Connect with the shell:
  $connect_command

Stop the server (it writes out every row first):
  $stop_command

Settings: $config
Data:     $(config_path storage data_dir data)
Log:      $(config_path logging log_dir logs)/vorndb.log
Output:   $run_dir/server.out
MSG
}

# --status and --stop: read-only apart from the pid file; nothing is built or created.
if [ "$mode" = status ] || [ "$mode" = stop ]; then
  port="$default_port"
  if [ -f "$config" ]; then port="$(configured_port)"; fi
  if [ -f "$config" ] && [ "$mode" = stop ]; then
    exec 9>>"$run_dir/setup.lock"
    flock 9
  fi
  read_state "$port"
  case "$mode:$state" in
    status:running)
      echo "vorndb_server is running (pid $pid), listening on 127.0.0.1:$port."
      exit 0 ;;
    status:not_listening)
      echo "vorndb_server is running (pid $pid) but is not listening on port $port."
      exit 1 ;;
    status:stale)
      echo "vorndb_server is not running (the pid file $pid_file is stale)."
      exit 3 ;;
    status:none)
      echo "vorndb_server is not running."
      exit 3 ;;
    stop:running | stop:not_listening)
      echo "Stopping vorndb_server (pid $pid); it writes out every row first..."
      stop_server "$pid"
      rm -f "$pid_file"
      echo "vorndb_server (pid $pid) has stopped."
      exit 0 ;;
    stop:stale)
      rm -f "$pid_file"
      echo "vorndb_server is not running (removed the stale pid file)."
      exit 0 ;;
    stop:none)
      echo "vorndb_server is not running."
      exit 0 ;;
  esac
fi

# Starting. The run directory is this script's own (it is made private, 0700): an existing one
# is used only when it holds a vorndb.toml, or nothing but what an interrupted first run left.
if [ -e "$run_dir" ] && [ ! -d "$run_dir" ]; then
  fail "$run_dir exists and is not a directory"
fi
holds_other_files() {
  local entry
  for entry in "$1"/* "$1"/.[!.]* "$1"/..?*; do
    if [ ! -e "$entry" ] && [ ! -L "$entry" ]; then continue; fi  # a pattern that matched nothing
    case "${entry##*/}" in setup.lock | admin_password) ;; *) return 0 ;; esac
  done
  return 1
}
if [ -d "$run_dir" ] && [ ! -f "$config" ] && holds_other_files "$run_dir"; then
  fail "$run_dir holds other files and no vorndb.toml; choose a new or empty directory with --run-dir"
fi
if [ "$build" -eq 1 ]; then
  bash "$root/scripts/install_deps.sh" --build-only
  if [ -f "$build_dir/CMakeCache.txt" ]; then
    # A configured tree keeps its settings (scripts/test.sh builds the tests in build/release).
    cmake -S "$root" -B "$build_dir" >/dev/null
  else
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNDB_TESTS=OFF \
      -DVORNDB_BENCH=OFF >/dev/null
  fi
  cmake --build "$build_dir" -j "$(nproc)" --target vorndb_server vorndb_cli
fi
if [ -d "$build_dir" ]; then build_dir="$(cd "$build_dir" && pwd -P)"; fi
server_bin="$build_dir/src/vorndb_server"
cli_bin="$build_dir/src/bin/cli/vorndb_cli"
for program in "$server_bin" "$cli_bin"; do
  if [ ! -x "$program" ]; then
    fail "$program is missing: build it first (or run setup.sh without --no-build)"
  fi
done
for tool in openssl flock timeout; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    fail "$tool is needed: run scripts/install_deps.sh --build-only"
  fi
done

# Everything written from here on (settings, secrets, pid file, server output) is private.
umask 077
mkdir -p "$run_dir"
chmod 700 "$run_dir"
run_dir="$(cd "$run_dir" && pwd -P)"
config="$run_dir/vorndb.toml"
pid_file="$run_dir/vorndb_server.pid"
password_file="$run_dir/admin_password"
# One setup.sh at a time per run directory (a second one waits, then finds the server running).
exec 9>>"$run_dir/setup.lock"
flock 9

if [ ! -f "$config" ]; then
  port="${port_arg:-$default_port}"
  password="$(openssl rand -base64 32 | tr -dc 'A-Za-z0-9' | cut -c1-24)"
  key="$(openssl rand -hex 32)"
  (
    umask 077
    printf '%s\n' "$password" >"$password_file"
    cat >"$config" <<TOML
# VornDB Configuration File (local server made by scripts/setup.sh)

[server]
host = "127.0.0.1"
port = $port
cert_file = "certs/server.crt"
key_file = "certs/server.key"
admin_password = "$password"

[storage]
data_dir = "data"
encryption_key = "$key"

[logging]
enabled = true
log_dir = "logs"
# Maximum log size in Megabytes (MB). 
# If this limit is reached, logging stops automatically.
max_log_size_mb = 50
level = "info"
TOML
  )
  unset password key
  echo "Created $config with a new admin password and encryption key."
fi
port="$(configured_port)"
ca_file="$(config_path server cert_file certs/server.crt)"

read_state "$port"
if [ -n "$port_arg" ] && [ "$port_arg" != "$port" ]; then
  if [ "$state" = running ] || [ "$state" = not_listening ]; then
    fail "vorndb_server is running (pid $pid) on port $port; the port is not changed while it runs. Stop it first: bash $(printf '%q' "$root/scripts/setup.sh") --stop --run-dir $(printf '%q' "$run_dir")"
  fi
  set_port "$port_arg"
  echo "Changed the port in $config from $port to $port_arg."
  port="$port_arg"
fi

case "$state" in
  running)
    echo "vorndb_server is already running (pid $pid), listening on 127.0.0.1:$port."
    if ! login_check "$port"; then
      fail "the running server (pid $pid) was left as it is, but the admin login with the password in $password_file failed (if the password was changed, write the new one there)"
    fi
    print_connect_help "$port"
    exit 0 ;;
  not_listening)
    fail "vorndb_server (pid $pid) runs in $run_dir but is not listening on port $port (was vorndb.toml changed since it started?). Stop it with --stop, then run setup.sh again."
    ;;
  stale)
    echo "Ignoring the stale pid file $pid_file (it names no vorndb_server of $run_dir)."
    rm -f "$pid_file" ;;
  none) ;;
esac

# Start. The server inherits no VORNDB__ variable (they would override vorndb.toml) and not the
# lock's descriptor (it would hold the lock for the server's lifetime).
(
  cd "$run_dir"
  for name in $(compgen -e); do
    if [[ "${name,,}" == vorndb__* ]]; then unset "$name"; fi
  done
  exec nohup "$server_bin" >"$run_dir/server.out" 2>&1 </dev/null 9>&-
) &
pid=$!
echo "$pid" >"$pid_file"

# start_failed WHY: the server this run started is not serving: say why, show its output, stop
# it if it still runs and remove the pid file.
start_failed() {
  echo "setup.sh: $1" >&2
  show_server_output
  if is_alive "$pid"; then
    stop_server "$pid"
    echo "setup.sh: the server this run started (pid $pid) was stopped." >&2
  fi
  rm -f "$pid_file"
  exit 1
}

deadline=$((SECONDS + start_timeout))
until holds_listener "$pid" "$port"; do
  if ! is_alive "$pid"; then
    status=0
    wait "$pid" || status=$?
    start_failed "vorndb_server exited during start-up (status $status)"
  fi
  if ((SECONDS >= deadline)); then
    start_failed "vorndb_server is not listening on port $port after $start_timeout s"
  fi
  sleep 0.1
done
if ! login_check "$port"; then
  start_failed "vorndb_server listens on 127.0.0.1:$port but the admin login with the password in $password_file failed (if the password was changed, write the new one there)"
fi
echo "vorndb_server started (pid $pid), listening on 127.0.0.1:$port; the admin login works."
print_connect_help "$port"
