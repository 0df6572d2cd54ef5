#!/usr/bin/env python3
"""Runs one command against a real VornDB server started for it.

    with_server.py SERVER_BINARY -- COMMAND [ARG ...]

Starts SERVER_BINARY in a new private temporary directory (its own settings file with a random
admin password and storage key, a free loopback port), waits until it accepts connections, runs
COMMAND with these variables added to its environment, then stops the server and removes the
directory:

    VORNDB_HOST      127.0.0.1
    VORNDB_PORT      the server's port
    VORNDB_USER      admin
    VORNDB_PASSWORD  the admin password
    VORNDB_CA_FILE   the server's certificate (it generated it at start-up)

The exit status is the command's, or 1 when the server could not be started. The server's
output and log are printed when the command fails.
"""
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main() -> int:
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    server = os.path.abspath(sys.argv[1])
    command = sys.argv[3:]
    work = tempfile.mkdtemp(prefix="vorndb-with-server-")
    os.chmod(work, 0o700)
    port = free_port()
    password = secrets.token_urlsafe(18)
    with open(os.path.join(work, "vorndb.toml"), "w", encoding="utf-8") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(
            "[server]\nhost = \"127.0.0.1\"\nport = %d\n"
            "cert_file = \"certs/server.crt\"\nkey_file = \"certs/server.key\"\n"
            "admin_password = \"%s\"\n\n[storage]\ndata_dir = \"data\"\n"
            "encryption_key = \"%s\"\n\n[logging]\nenabled = true\nlog_dir = \"logs\"\n"
            "max_log_size_mb = 50\nlevel = \"info\"\n" % (port, password, secrets.token_hex(32)))
    # The settings come from the file alone: variables that would override them are left out.
    server_env = {k: v for k, v in os.environ.items() if not k.upper().startswith("VORNDB")}
    out = open(os.path.join(work, "server.out"), "wb")
    err = open(os.path.join(work, "server.err"), "wb")
    proc = subprocess.Popen([server], cwd=work, env=server_env, stdin=subprocess.DEVNULL,
                            stdout=out, stderr=err)
    status = 1
    try:
        deadline = time.monotonic() + 30
        up = False
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    up = True
                    break
            except OSError:
                time.sleep(0.05)
        if not up:
            print("with_server: the server did not start", file=sys.stderr)
            show(work)
            return 1
        env = dict(os.environ)
        env.update({
            "VORNDB_HOST": "127.0.0.1",
            "VORNDB_PORT": str(port),
            "VORNDB_USER": "admin",
            "VORNDB_PASSWORD": password,
            "VORNDB_CA_FILE": os.path.join(work, "certs", "server.crt"),
        })
        status = subprocess.call(command, env=env)
        if status != 0:
            show(work)
        return status
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        out.close()
        err.close()
        shutil.rmtree(work, ignore_errors=True)


def show(work: str) -> None:
    for name in ("server.out", "server.err"):
        path = os.path.join(work, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            if text:
                print("---- %s\n%s" % (name, text), file=sys.stderr)


if __name__ == "__main__":
    sys.exit(main())
