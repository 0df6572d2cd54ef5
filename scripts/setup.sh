#!/usr/bin/env bash
# Sets up a local VornDB server on this machine and starts it:
#   - installs the Debian packages the build needs and builds the release programs;
#   - creates run/vorndb.toml on first use, with a freshly generated admin password and
#     column-file encryption key (the file and run/admin_password are readable by their owner
#     only; nothing secret is built in);
#   - starts vorndb_server in run/ (unless it is already running) and prints how to connect.
# Running it again reuses the same settings, secrets and data.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install_deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORNDB_TESTS=OFF \
  -DVORNDB_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target vorndb_server vorndb_cli

run_dir="$root/run"
server_bin="$root/build/release/src/vorndb_server"
cli_bin="$root/build/release/src/bin/cli/vorndb_cli"
port=8888
mkdir -p "$run_dir"
chmod 700 "$run_dir"

if [ ! -f "$run_dir/vorndb.toml" ]; then
  password="$(openssl rand -base64 32 | tr -dc 'A-Za-z0-9' | cut -c1-24)"
  key="$(openssl rand -hex 32)"
  (
    umask 077
    printf '%s\n' "$password" > "$run_dir/admin_password"
    cat > "$run_dir/vorndb.toml" <<TOML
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
  echo "Created $run_dir/vorndb.toml with a new admin password and encryption key."
fi
port="$(sed -n 's/^port = \([0-9]*\)$/\1/p' "$run_dir/vorndb.toml" | head -n 1)"

pid_file="$run_dir/vorndb_server.pid"
if [ -f "$pid_file" ] && kill -0 "$(cat "$pid_file")" 2>/dev/null; then
  echo "vorndb_server is already running (pid $(cat "$pid_file"))."
else
  (cd "$run_dir" && exec nohup "$server_bin" >"$run_dir/server.out" 2>&1 </dev/null) &
  echo $! >"$pid_file"
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
    if ! kill -0 "$(cat "$pid_file")" 2>/dev/null; then
      echo "vorndb_server did not start:" >&2
      cat "$run_dir/server.out" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "vorndb_server started (pid $(cat "$pid_file")), listening on 127.0.0.1:$port."
fi

cat <<MSG

Connect with the shell:
  export VORNDB_PASSWORD="\$(cat $run_dir/admin_password)"
  export VORNDB_CA_FILE=$run_dir/certs/server.crt
  $cli_bin

Data: $run_dir/data   Log: $run_dir/logs/vorndb.log
Stop the server (it writes out every row first): kill \$(cat $pid_file)
MSG
