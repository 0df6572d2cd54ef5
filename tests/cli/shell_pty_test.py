#!/usr/bin/env python3
"""The shell as a person uses it: vorndb_cli on a pseudo-terminal against a real server.

    with_server.py SERVER -- python3 shell_pty_test.py --cli PATH_TO_vorndb_cli

with_server.py exports VORNDB_PORT, VORNDB_PASSWORD and VORNDB_CA_FILE. Each test starts the
shell on its own terminal (100 columns, 30 rows), types at it and reads what it draws. Colour
is off (NO_COLOR) so that texts can be matched; what the line editor draws while a line is
edited holds cursor movements, so edits are checked by what the server answered.
"""
import argparse
import os
import pty
import select
import signal
import struct
import sys
import tempfile
import time
import unittest

CLI = ""
TIMEOUT = 10.0


class Terminal:
    """One vorndb_cli process on its own pseudo-terminal."""

    def __init__(self, args=(), env=None, cols=100, rows=30, password=True):
        self.home = tempfile.mkdtemp(prefix="vorndb-pty-")
        environment = {k: v for k, v in os.environ.items() if k != "VORNDB_PASSWORD"}
        environment.update({"HOME": self.home, "TERM": "xterm", "NO_COLOR": "1", "PAGER": "",
                            "LANG": "C.UTF-8"})
        if password:
            environment["VORNDB_PASSWORD"] = os.environ["VORNDB_PASSWORD"]
        environment.update(env or {})
        self.pid, self.fd = pty.fork()
        if self.pid == 0:  # the child: the pty is its controlling terminal
            try:
                import fcntl
                import termios
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
                os.execve(CLI, [CLI, *args], environment)
            finally:
                os._exit(127)
        self.seen = b""   # everything read so far
        self.unread = b""  # what expect has not consumed yet
        self.status = None

    def _read(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 65536)
        except OSError:  # the child closed the terminal
            return None
        if not data:
            return None
        self.seen += data
        self.unread += data
        return True

    def expect(self, text, timeout=TIMEOUT):
        """Reads until `text` appears; returns what came before it and consumes both."""
        want = text.encode()
        end = time.monotonic() + timeout
        while want not in self.unread:
            left = end - time.monotonic()
            if left <= 0 or self._read(left) is None and want not in self.unread:
                raise AssertionError("waited for %r; the terminal shows:\n%r"
                                     % (text, self.unread[-2000:]))
        before, _, after = self.unread.partition(want)
        self.unread = after
        return before.decode("utf-8", "replace")

    def send(self, data):
        os.write(self.fd, data.encode() if isinstance(data, str) else data)

    def line(self, text, prompt):
        """Types a line and waits for the next prompt; returns what was printed in between."""
        self.send(text + "\r")
        return self.expect(prompt)

    def wait(self, timeout=TIMEOUT):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
                return self.status
            self._read(0.05)
        raise AssertionError("the shell did not end; it shows %r" % self.unread[-500:])

    def close(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except (ProcessLookupError, ChildProcessError):
                pass
        try:
            os.close(self.fd)
        except OSError:
            pass


class ShellOnATerminal(unittest.TestCase):
    def start(self, **kwargs):
        term = Terminal(**kwargs)
        self.addCleanup(term.close)
        return term

    def connected(self, **kwargs):
        term = self.start(**kwargs)
        banner = term.expect("vorndb> ")
        self.assertIn("VornDB CLI v12.5", banner)
        self.assertIn("Success!", banner)
        return term

    def test_help_and_leaving(self):
        for leave in ("\\q", "quit", "exit"):
            with self.subTest(leave=leave):
                term = self.connected()
                self.assertIn("Local commands:", term.line("help", "vorndb> "))
                self.assertIn("\\timing", term.line("\\?", "vorndb> "))
                term.send(leave + "\r")
                self.assertEqual(term.wait(), 0)

    def test_ctrl_c_drops_the_line_and_never_ends_the_shell(self):
        term = self.connected()
        term.line("SELECT 1", "    -> ")
        term.send("\x03")
        term.expect("vorndb> ")  # the statement being typed is gone
        term.send("SELECT 'half typed")
        time.sleep(0.2)
        term.send("\x03")
        term.expect("vorndb> ")
        term.send("\x03")  # on an empty line too
        term.expect("vorndb> ")
        out = term.line("SELECT 42;", "vorndb> ")
        self.assertIn("│ 42 │", out)
        self.assertNotIn("half typed", out)
        term.send("\x04")  # Ctrl-D ends it
        self.assertEqual(term.wait(), 0)

    def test_prompt_names_the_database_and_null_reads_apart(self):
        term = self.connected()
        term.line("CREATE DATABASE ptyone; USE ptyone;", "vorndb:ptyone> ")
        term.line("CREATE TABLE n (id INT PRIMARY KEY, v TEXT);", "vorndb:ptyone> ")
        term.line("INSERT INTO n VALUES (1, NULL), (2, 'NULL');", "vorndb:ptyone> ")
        out = term.line("SELECT * FROM n;", "vorndb:ptyone> ")
        self.assertIn("│ 1  ┆ ∅    │", out)
        self.assertIn("│ 2  ┆ NULL │", out)
        # Characters of several bytes are typed and shown whole.
        self.assertIn("│ caf\u00e9 \u2615   │", term.line("SELECT 'caf\u00e9 \u2615';", "vorndb:ptyone> "))
        out = term.line("SELECT * FROM nowhere;", "vorndb:ptyone> ")
        self.assertIn("ERROR: Error: Table 'nowhere' does not exist", out)
        term.line("\\c system", "vorndb:system> ")

    def test_tab_completes_keywords_tables_and_columns(self):
        term = self.connected()
        term.line("CREATE DATABASE ptytab; USE ptytab;", "vorndb:ptytab> ")
        term.line("CREATE TABLE inventory (id INT PRIMARY KEY, quantity INT);", "vorndb:ptytab> ")
        term.line("INSERT INTO inventory VALUES (7, 70);", "vorndb:ptytab> ")
        # "sel" + Tab, "inv" + Tab, "quan" + Tab: the statement the server answers is whole.
        term.send("sel\t")
        time.sleep(0.2)
        term.send("quan\t")  # no table named yet: no column offered, nothing completes
        time.sleep(0.2)
        term.send("\x15")  # Ctrl-U: clear the line
        time.sleep(0.2)
        term.send("sel\t")
        time.sleep(0.2)
        term.send("* FROM inv\t")
        time.sleep(0.2)
        term.send("WHERE quan\t")
        time.sleep(0.2)
        out = term.line("= 70;", "vorndb:ptytab> ")
        self.assertIn("│ 7  ┆ 70       │", out)

    def test_wide_tables_are_shown_expanded_and_x_switches(self):
        term = self.connected()
        term.line("CREATE DATABASE ptywide; USE ptywide;", "vorndb:ptywide> ")
        others = ", ".join("column_%02d INT" % i for i in range(1, 21))
        term.line("CREATE TABLE w (column_00 INT PRIMARY KEY, %s);" % others, "vorndb:ptywide> ")
        term.line("INSERT INTO w VALUES (%s);" % ", ".join(str(i) for i in range(21)),
                  "vorndb:ptywide> ")
        out = term.line("SELECT * FROM w;", "vorndb:ptywide> ")
        self.assertIn("-[ RECORD 1 ]", out)
        self.assertIn("column_20 │ 20", out)
        # A narrow table stays a table; \x on shows it as records, \x off never does.
        self.assertIn("┌", term.line("SELECT column_00 FROM w;", "vorndb:ptywide> "))
        self.assertIn("Expanded display is on.", term.line("\\x", "vorndb:ptywide> "))
        self.assertIn("-[ RECORD 1 ]", term.line("SELECT column_00 FROM w;", "vorndb:ptywide> "))
        term.line("\\x off", "vorndb:ptywide> ")
        out = term.line("SELECT * FROM w;", "vorndb:ptywide> ")
        self.assertNotIn("RECORD", out)
        self.assertIn("┌", out)

    def test_long_results_go_through_the_pager(self):
        paged = os.path.join(tempfile.mkdtemp(prefix="vorndb-pager-"), "paged.txt")
        pager = "cat > '%s'" % paged
        term = self.connected(env={"PAGER": pager})
        term.line("CREATE DATABASE ptypage; USE ptypage;", "vorndb:ptypage> ")
        term.line("CREATE TABLE p (id INT PRIMARY KEY);", "vorndb:ptypage> ")
        term.line("INSERT INTO p VALUES %s;" % ", ".join("(%d)" % i for i in range(40)),
                  "vorndb:ptypage> ")
        out = term.line("SELECT * FROM p;", "vorndb:ptypage> ")
        self.assertNotIn("40 rows in set", out)
        with open(paged, encoding="utf-8") as f:
            self.assertIn("40 rows in set", f.read())
        # A short result is printed; with the pager off, so is a long one.
        self.assertIn("1 row in set", term.line("SELECT * FROM p WHERE id = 3;",
                                                "vorndb:ptypage> "))
        term.line("\\pager off", "vorndb:ptypage> ")
        os.unlink(paged)
        self.assertIn("40 rows in set", term.line("SELECT * FROM p;", "vorndb:ptypage> "))
        self.assertFalse(os.path.exists(paged))

    def test_keys_typed_while_a_pager_runs_are_kept_and_ctrl_d_ends_the_shell(self):
        # While the pager runs the terminal is in its own line mode: a line typed then and a
        # Ctrl-D after it wait there, and must reach the shell as typed.
        folder = tempfile.mkdtemp(prefix="vorndb-typeahead-")
        paged, go = os.path.join(folder, "paged.txt"), os.path.join(folder, "go")
        pager = ("cat > '%s'; for i in $(seq 200); do [ -e '%s' ] && break; sleep 0.05; done"
                 % (paged, go))
        term = self.connected(env={"PAGER": pager})
        term.line("CREATE DATABASE ptyahead; USE ptyahead;", "vorndb:ptyahead> ")
        term.line("CREATE TABLE p (id INT PRIMARY KEY);", "vorndb:ptyahead> ")
        term.line("INSERT INTO p VALUES %s;" % ", ".join("(%d)" % i for i in range(40)),
                  "vorndb:ptyahead> ")
        term.send("SELECT * FROM p;\r")
        end = time.monotonic() + TIMEOUT
        def paged_text():
            if not os.path.exists(paged):
                return ""
            with open(paged, encoding="utf-8") as f:
                return f.read()
        while "40 rows in set" not in paged_text():
            self.assertLess(time.monotonic(), end, "the pager never received the result")
            time.sleep(0.05)
        term.send("SELECT 42;\r")
        term.send("\x04")
        open(go, "w").close()
        term.expect("vorndb:ptyahead> ")  # after the paged result
        self.assertIn("│ 42 │", term.expect("vorndb:ptyahead> "))
        self.assertEqual(term.wait(), 0)

    def test_timing(self):
        term = self.connected()
        self.assertIn("Timing is on.", term.line("\\timing", "vorndb> "))
        self.assertRegex(term.line("SELECT 1;", "vorndb> "), r"Time: \d+\.\d{3} ms")

    def test_history_keeps_a_multi_line_statement_as_one_entry(self):
        term = self.connected()
        term.line("SELECT 'one", "    -> ")
        term.line("two';", "vorndb> ")
        term.line("SELECT 3", "    -> ")
        term.line("+ 4;", "vorndb> ")
        term.send("\\q\r")
        term.wait()
        with open(os.path.join(term.home, ".vorndb_history"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertIn("SELECT\\0403\\040+\\0404;", lines)
        self.assertEqual(len([l for l in lines if l.startswith("SELECT\\040'one")]), 1, lines)

    def test_password_is_asked_without_echo(self):
        term = self.start(password=False)
        term.expect("Password for admin: ")
        term.send(os.environ["VORNDB_PASSWORD"] + "\r")
        after = term.expect("vorndb> ")
        self.assertNotIn(os.environ["VORNDB_PASSWORD"], term.seen.decode("utf-8", "replace"))
        self.assertIn("Success!", after)
        term.send("\\q\r")
        self.assertEqual(term.wait(), 0)

    def test_refused_login_ends_with_status_2(self):
        term = self.start(env={"VORNDB_PASSWORD": "wrong"})
        term.expect("Connection Failed: Authentication Error")
        self.assertEqual(term.wait(), 2)


def main():
    global CLI
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    args, rest = parser.parse_known_args()
    CLI = os.path.abspath(args.cli)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
