"""Test fixtures: a real server process, and a scripted TLS peer that plays a server.

Importing this module puts the driver's folder first on sys.path, so the tests run against the
sources beside them.
"""

from __future__ import annotations

import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

DRIVER_ROOT = Path(__file__).resolve().parent.parent
if str(DRIVER_ROOT) not in sys.path:
    sys.path.insert(0, str(DRIVER_ROOT))

SERVER_ENV = "VORNDB_SERVER_BIN"
START_TIMEOUT = 20.0
STOP_TIMEOUT = 15.0


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerProcess:
    """A vorndb_server in its own temporary folder, with a fresh admin password and key."""

    def __init__(self, binary: str) -> None:
        self.binary = binary
        self.dir = Path(tempfile.mkdtemp(prefix="vorndb_py_"))
        os.chmod(self.dir, 0o700)
        self.port = free_port()
        self.admin_password = secrets.token_urlsafe(24)
        self.process: subprocess.Popen | None = None
        (self.dir / "vorndb.toml").write_text(
            "[server]\n"
            'host = "127.0.0.1"\n'
            f"port = {self.port}\n"
            'cert_file = "certs/server.crt"\n'
            'key_file = "certs/server.key"\n'
            f'admin_password = "{self.admin_password}"\n'
            "[storage]\n"
            'data_dir = "data"\n'
            f'encryption_key = "{secrets.token_hex(32)}"\n'
            "[logging]\n"
            "enabled = true\n"
            'log_dir = "logs"\n'
            "max_log_size_mb = 50\n"
            'level = "info"\n',
            encoding="utf-8")

    @property
    def cafile(self) -> str:
        return str(self.dir / "certs" / "server.crt")

    def start(self) -> None:
        # Variables named VORNDB* would override the settings file.
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith("VORNDB")}
        with open(self.dir / "server.out", "wb") as out, open(self.dir / "server.err", "wb") as err:
            self.process = subprocess.Popen([self.binary], cwd=self.dir, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, env=env)
        deadline = time.monotonic() + START_TIMEOUT
        while True:
            if self.process.poll() is not None:
                raise RuntimeError(f"the server exited with {self.process.returncode} before "
                                   f"opening its port: {self._err_text()}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1.0):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the server did not open port {self.port} within "
                                   f"{START_TIMEOUT:.0f} s: {self._err_text()}")
            time.sleep(0.05)

    def _err_text(self) -> str:
        try:
            return (self.dir / "server.err").read_text(errors="replace").strip() or "(no output)"
        except OSError:
            return "(no output)"

    def stop(self) -> None:
        process, self.process = self.process, None
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self, **kwargs):
        import vorndb
        options = dict(host="127.0.0.1", port=self.port, user="admin",
                       password=self.admin_password, cafile=self.cafile)
        options.update(kwargs)
        return vorndb.connect(**options)


def server_binary() -> str:
    """The server binary to test against; SkipTest (with the reason) when none is named."""
    binary = os.environ.get(SERVER_ENV)
    if not binary:
        raise unittest.SkipTest(f"{SERVER_ENV} is not set: tests against a real server skipped")
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"{SERVER_ENV}={binary} is not an executable file")
    return binary


# ---- A scripted server ------------------------------------------------------------------------

_HEADER = struct.Struct(">BI")


class Peer:
    """The server side of one accepted TLS connection, for a script to drive."""

    def __init__(self, sock: ssl.SSLSocket) -> None:
        self.sock = sock
        self.received: list[tuple[int, bytes]] = []

    def _exact(self, n: int) -> bytes | None:
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def recv(self) -> tuple[int, bytes] | None:
        """The next frame, or None when the client closed the connection."""
        header = self._exact(_HEADER.size)
        if header is None:
            return None
        packet_type, length = _HEADER.unpack(header)
        payload = self._exact(length) if length else b""
        if payload is None:
            return None
        self.received.append((packet_type, payload))
        return packet_type, payload

    def send(self, packet_type: int, payload: bytes | str | dict) -> None:
        if isinstance(payload, dict):
            payload = json.dumps(payload, separators=(",", ":"))
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        self.sock.sendall(_HEADER.pack(packet_type, len(payload)) + payload)

    def send_raw(self, data: bytes) -> None:
        self.sock.sendall(data)

    def accept_login(self) -> bytes:
        packet_type, payload = self.recv()
        assert packet_type == 0x10, packet_type
        self.send(0x11, "OK")
        return payload


def make_certificate(folder: Path) -> tuple[str, str]:
    """A self-signed certificate for "localhost" and 127.0.0.1, and its key (openssl CLI)."""
    openssl = shutil.which("openssl")
    if openssl is None:
        raise unittest.SkipTest("the openssl program is not installed: scripted-server tests "
                                "skipped")
    cert, key = folder / "peer.crt", folder / "peer.key"
    subprocess.run(
        [openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", str(key), "-out", str(cert), "-days", "2", "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return str(cert), str(key)


class ScriptedServer:
    """Accepts one TLS connection and runs ``script(peer)`` on it in a thread.

    ``join()`` waits for the script and re-raises what it raised, so a failed expectation on the
    server side fails the test.
    """

    def __init__(self, cert: str, key: str, script) -> None:
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(cert, key)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(10.0)
        self.port = self._listener.getsockname()[1]
        self._script = script
        self._error: BaseException | None = None
        self.peer: Peer | None = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        try:
            raw, _ = self._listener.accept()
            raw.settimeout(10.0)
            with self._context.wrap_socket(raw, server_side=True) as sock:
                self.peer = Peer(sock)
                self._script(self.peer)
        except BaseException as e:  # reported by join()
            self._error = e
        finally:
            self._listener.close()

    def join(self) -> None:
        self._thread.join(timeout=30.0)
        if self._thread.is_alive():
            raise AssertionError("the scripted server did not finish")
        if self._error is not None:
            raise self._error
