#!/usr/bin/env python3
"""End-to-end test of scripts/setup.sh: what it tells a newcomer must be true.

    python3 tests/setup/setup_test.py --build-dir BUILD [unittest options]

Runs setup.sh with --no-build on the programs in BUILD (BUILD/src/vorndb_server and
BUILD/src/bin/cli/vorndb_cli), each test in its own temporary run directory on a free loopback
port, from a working directory that is neither the repository nor the run directory, with no
VORNDB variables in the environment. Every server a test started is stopped when it ends.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SETUP = ROOT / "scripts" / "setup.sh"
BUILD_DIR = ROOT / "build" / "release"  # replaced by --build-dir

# Guards against a hang, not measurements: setup.sh itself gives up on a start after 30 s for
# the socket and 30 s for the login, and on a stop after 300 s.
COMMAND_TIMEOUT = 420


def clean_env() -> dict[str, str]:
    """The caller's environment without VORNDB variables (no port, password or CA file)."""
    return {k: v for k, v in os.environ.items() if not k.upper().startswith("VORNDB")}


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_running(pid: int) -> bool:
    """The process exists and has not exited (an uncollected exited process does not count)."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return False
    return text.rsplit(")", 1)[1].split()[0] not in ("Z", "X")


def servers_in(run_dir: Path) -> list[int]:
    """The pids of every running vorndb_server whose working directory is run_dir."""
    want = str(run_dir.resolve())
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            exe = os.readlink(entry / "exe").removesuffix(" (deleted)")
            cwd = os.readlink(entry / "cwd")
        except OSError:
            continue
        if os.path.basename(exe) == "vorndb_server" and cwd == want and process_running(
                int(entry.name)):
            found.append(int(entry.name))
    return sorted(found)


def output_of(result: subprocess.CompletedProcess) -> str:
    return f"exit status {result.returncode}\n--- stdout\n{result.stdout}--- stderr\n{result.stderr}"


class SetupTestCase(unittest.TestCase):
    def setUp(self) -> None:
        work = Path(tempfile.mkdtemp(prefix="vorndb-setup-test-")).resolve()
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        self.run_dir = work / "run"
        self.elsewhere = work / "elsewhere"
        self.elsewhere.mkdir()
        self.addCleanup(self.stop_servers, self.run_dir)  # before the directory is removed

    def stop_servers(self, run_dir: Path) -> None:
        stopped = self.setup_sh("--stop", run_dir=run_dir)
        leftovers = servers_in(run_dir)
        for pid in leftovers:  # only when --stop failed: no server may outlive its test
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(stopped.returncode, 0, output_of(stopped))
        self.assertEqual(leftovers, [], "servers left running after --stop")

    def setup_sh(self, *args: str, run_dir: Path | None = None) -> subprocess.CompletedProcess:
        return subprocess.run(
            ["bash", str(SETUP), "--no-build", "--build-dir", str(BUILD_DIR),
             "--run-dir", str(run_dir or self.run_dir), *args],
            cwd=self.elsewhere, env=clean_env(), capture_output=True, text=True,
            timeout=COMMAND_TIMEOUT)

    def start(self, *args: str) -> subprocess.CompletedProcess:
        result = self.setup_sh(*args)
        self.assertEqual(result.returncode, 0, output_of(result))
        return result

    @property
    def pid_file(self) -> Path:
        return self.run_dir / "vorndb_server.pid"

    def pid_in_file(self) -> int:
        return int(self.pid_file.read_text().strip())

    def connect_command(self, result: subprocess.CompletedProcess) -> str:
        """The one printed command that connects the shell."""
        lines = [line.strip() for line in result.stdout.splitlines()
                 if line.strip().startswith("VORNDB_PASSWORD=")]
        self.assertEqual(len(lines), 1, output_of(result))
        return lines[0]

    def configured_port(self) -> str:
        ports = re.findall(r"^port = (\S+)$", (self.run_dir / "vorndb.toml").read_text(), re.M)
        self.assertEqual(len(ports), 1)
        return ports[0]

    def assert_log_has_no_errors(self) -> None:
        log = (self.run_dir / "logs" / "vorndb.log").read_text()
        self.assertIn("Server stopped", log)  # the whole log was written out
        self.assertEqual([line for line in log.splitlines() if re.search(r"\bERROR\b", line)], [])


class FirstRunTest(SetupTestCase):
    def test_first_run_serves_on_the_chosen_port_and_its_command_connects(self) -> None:
        port = free_port()
        result = self.start("--port", str(port))
        pid = self.pid_in_file()
        self.assertEqual(servers_in(self.run_dir), [pid])
        self.assertIn(f"listening on 127.0.0.1:{port}", result.stdout)
        self.assertEqual(self.configured_port(), str(port))

        command = self.connect_command(result)
        self.assertIn(f" -p {port} ", command)
        self.assertIn(f"--ca-file {self.run_dir}/certs/server.crt", command)
        shell = subprocess.run(
            ["bash", "-c", command + ' -c "CREATE DATABASE setup_probe" -c "SHOW DATABASES"'],
            cwd=self.elsewhere, env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=COMMAND_TIMEOUT)
        self.assertEqual(shell.returncode, 0, output_of(shell))
        self.assertIn("setup_probe", shell.stdout, output_of(shell))

        # The secrets stay in private files and out of what setup.sh prints.
        password = (self.run_dir / "admin_password").read_text().strip()
        self.assertGreaterEqual(len(password), 16)
        self.assertNotIn(password, result.stdout + result.stderr)
        for path, mode in ((self.run_dir, 0o700), (self.run_dir / "vorndb.toml", 0o600),
                           (self.run_dir / "admin_password", 0o600)):
            with self.subTest(path=path.name):
                self.assertEqual(stat.S_IMODE(path.stat().st_mode), mode)

        stopped = self.setup_sh("--stop")
        self.assertEqual(stopped.returncode, 0, output_of(stopped))
        self.assert_log_has_no_errors()


class LifecycleTest(SetupTestCase):
    def test_second_run_finds_the_running_server_and_stop_ends_it(self) -> None:
        port = free_port()
        self.start("--port", str(port))
        pid = self.pid_in_file()

        again = self.start()  # no --port: the configured one is reported
        self.assertIn(f"already running (pid {pid})", again.stdout)
        self.assertEqual(self.pid_in_file(), pid)
        self.assertEqual(servers_in(self.run_dir), [pid])
        self.assertIn(f" -p {port} ", self.connect_command(again))

        status = self.setup_sh("--status")
        self.assertEqual(status.returncode, 0, output_of(status))
        self.assertIn(f"running (pid {pid}), listening on 127.0.0.1:{port}", status.stdout)

        stopped = self.setup_sh("--stop")
        self.assertEqual(stopped.returncode, 0, output_of(stopped))
        self.assertFalse(process_running(pid))
        self.assertEqual(servers_in(self.run_dir), [])
        self.assertFalse(self.pid_file.exists())

        status = self.setup_sh("--status")
        self.assertEqual(status.returncode, 3, output_of(status))
        self.assertIn("not running", status.stdout)
        stopped = self.setup_sh("--stop")
        self.assertEqual(stopped.returncode, 0, output_of(stopped))
        self.assertIn("not running", stopped.stdout)
        self.assert_log_has_no_errors()

    def test_port_changes_only_while_stopped_and_the_command_follows(self) -> None:
        first = free_port()
        second = free_port()
        while second == first:  # the kernel may hand out the same free port twice
            second = free_port()
        self.start("--port", str(first))
        pid = self.pid_in_file()

        refused = self.setup_sh("--port", str(second))
        self.assertEqual(refused.returncode, 1, output_of(refused))
        self.assertIn("--stop", refused.stderr)
        self.assertEqual(self.configured_port(), str(first))
        self.assertEqual(servers_in(self.run_dir), [pid])

        self.assertEqual(self.setup_sh("--stop").returncode, 0)
        moved = self.start("--port", str(second))
        self.assertEqual(self.configured_port(), str(second))
        self.assertIn(f" -p {second} ", self.connect_command(moved))
        status = self.setup_sh("--status")
        self.assertEqual(status.returncode, 0, output_of(status))
        self.assertIn(f"listening on 127.0.0.1:{second}", status.stdout)

    def test_stale_pid_file_is_ignored_never_acted_on_and_replaced(self) -> None:
        # A run directory as a server that ended without removing its pid file leaves it.
        self.start("--port", str(free_port()))
        self.assertEqual(self.setup_sh("--stop").returncode, 0)
        # Live processes whose number such a file may hold once the number is reused: a program
        # working in this run directory, and the server of another run directory.
        other = subprocess.Popen(["sleep", "600"], cwd=self.run_dir)
        self.addCleanup(other.wait)
        self.addCleanup(other.kill)
        neighbour = self.run_dir.parent / "neighbour"
        self.addCleanup(self.stop_servers, neighbour)
        started = self.setup_sh("--port", str(free_port()), run_dir=neighbour)
        self.assertEqual(started.returncode, 0, output_of(started))
        neighbour_server = int((neighbour / "vorndb_server.pid").read_text())
        gone = subprocess.Popen(["true"])
        gone.wait()
        cases = [
            ("a program working in the run directory", str(other.pid)),
            ("the server of another run directory", str(neighbour_server)),
            ("no process", str(gone.pid)),
            ("not a number", "vorndb"),
        ]
        for name, content in cases:
            with self.subTest(name):
                self.pid_file.write_text(content + "\n")
                status = self.setup_sh("--status")
                self.assertEqual(status.returncode, 3, output_of(status))
                self.assertIn("stale", status.stdout)
                stopped = self.setup_sh("--stop")
                self.assertEqual(stopped.returncode, 0, output_of(stopped))
                self.assertFalse(self.pid_file.exists())

                self.pid_file.write_text(content + "\n")
                started = self.start()
                self.assertIn("stale pid file", started.stdout)
                self.assertEqual(servers_in(self.run_dir), [self.pid_in_file()])
                self.assertEqual(self.setup_sh("--stop").returncode, 0)
                for pid in (other.pid, neighbour_server):
                    self.assertTrue(process_running(pid), f"pid {pid} was signalled")


class FailureTest(SetupTestCase):
    def test_taken_port_fails_with_the_servers_own_words_and_leaves_nothing(self) -> None:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen()
            port = holder.getsockname()[1]
            result = self.setup_sh("--port", str(port))
        self.assertEqual(result.returncode, 1, output_of(result))
        self.assertIn("Address already in use", result.stdout + result.stderr)
        self.assertNotIn("started", result.stdout)
        self.assertNotIn("VORNDB_PASSWORD=", result.stdout)
        self.assertFalse(self.pid_file.exists())
        self.assertEqual(servers_in(self.run_dir), [])
        status = self.setup_sh("--status")
        self.assertEqual(status.returncode, 3, output_of(status))

    def test_a_refused_login_is_a_failure_and_a_server_this_run_started_is_stopped(self) -> None:
        self.start("--port", str(free_port()))
        pid = self.pid_in_file()
        (self.run_dir / "admin_password").write_text("not-the-admin-password\n")

        running = self.setup_sh()
        self.assertEqual(running.returncode, 1, output_of(running))
        self.assertIn("admin login", running.stderr)
        self.assertNotIn("VORNDB_PASSWORD=", running.stdout)
        self.assertEqual(servers_in(self.run_dir), [pid])  # not started by this run: left alone

        self.assertEqual(self.setup_sh("--stop").returncode, 0)
        fresh = self.setup_sh()
        self.assertEqual(fresh.returncode, 1, output_of(fresh))
        self.assertIn("admin login", fresh.stderr)
        self.assertNotIn("VORNDB_PASSWORD=", fresh.stdout)
        self.assertEqual(servers_in(self.run_dir), [])
        self.assertFalse(self.pid_file.exists())

    def test_bad_arguments_are_usage_errors_that_create_nothing(self) -> None:
        cases = [
            (["--port", "0"], "--port must be an integer from 1 to 65535"),
            (["--port", "65536"], "--port must be an integer from 1 to 65535"),
            (["--port", "-1"], "--port must be an integer from 1 to 65535"),
            (["--port", "abc"], "--port must be an integer from 1 to 65535"),
            (["--port", ""], "--port must be an integer from 1 to 65535"),
            (["--port", "80x"], "--port must be an integer from 1 to 65535"),
            (["--port", " 80"], "--port must be an integer from 1 to 65535"),
            (["--port", "1e3"], "--port must be an integer from 1 to 65535"),
            (["--port", "99999999999999999999"], "--port must be an integer from 1 to 65535"),
            (["--port"], "--port needs a value"),
            (["--bogus"], "unknown option: --bogus"),
            (["--stop", "--status"], "cannot be combined"),
            (["--status", "--port", "9000"], "cannot be combined"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = self.setup_sh(*args)
                self.assertEqual(result.returncode, 2, output_of(result))
                self.assertIn(message, result.stderr)
                self.assertIn("Usage:", result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertFalse(self.run_dir.exists())

    def test_missing_programs_are_named_and_nothing_is_created(self) -> None:
        empty_build = self.elsewhere / "build"
        empty_build.mkdir()
        result = subprocess.run(
            ["bash", str(SETUP), "--no-build", "--build-dir", str(empty_build),
             "--run-dir", str(self.run_dir)],
            cwd=self.elsewhere, env=clean_env(), capture_output=True, text=True,
            timeout=COMMAND_TIMEOUT)
        self.assertEqual(result.returncode, 1, output_of(result))
        self.assertIn(f"{empty_build}/src/vorndb_server is missing", result.stderr)
        self.assertFalse(self.run_dir.exists())

    def test_a_directory_holding_other_files_is_not_taken_over(self) -> None:
        self.run_dir.mkdir(mode=0o755)
        os.chmod(self.run_dir, 0o755)
        (self.run_dir / "notes.txt").write_text("mine\n")
        result = self.setup_sh()
        self.assertEqual(result.returncode, 1, output_of(result))
        self.assertIn("holds other files", result.stderr)
        self.assertEqual(stat.S_IMODE(self.run_dir.stat().st_mode), 0o755)
        self.assertEqual(sorted(p.name for p in self.run_dir.iterdir()), ["notes.txt"])


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True, type=Path,
                        help="build directory holding src/vorndb_server and src/bin/cli/vorndb_cli")
    options, rest = parser.parse_known_args()
    BUILD_DIR = options.build_dir.resolve()
    unittest.main(argv=[sys.argv[0], *rest])
