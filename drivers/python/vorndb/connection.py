"""Connections and cursors: the login, the statement exchange and result sets."""

from __future__ import annotations

import json
import re
import socket
import ssl
import struct

from . import _convert
from .exceptions import (
    LOGIN_REFUSED_CODE,
    DatabaseError,
    DataError,
    Error,
    IntegrityError,
    InterfaceError,
    InternalError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
    Warning,
    error_for_code,
)

__all__ = ["connect", "Connection", "Cursor", "DEFAULT_PORT", "CLIENT_SIGNATURE"]

DEFAULT_PORT = 8888
CLIENT_SIGNATURE = "vorndb-python-sdk-v1"

# Packet types (fixed on the wire).
_AUTH_REQUEST = 0x10
_AUTH_OK = 0x11
_AUTH_ERROR = 0x12
_QUERY_TEXT = 0x20
_QUERY_STRUCTURED = 0x21
_RESULT_MESSAGE = 0x02
_RESULT_DATA = 0x03
_RESULT_ERROR = 0x04
_RESULT_COMPLETION = 0x05
_RESULT_TABLE = 0x06

_HEADER = struct.Struct(">BI")
MAX_PAYLOAD_BYTES = 10_485_760

# A database name given to connect() is written into a USE statement, so it must be a plain
# name: letters (any script), digits and underscores, not starting with a digit. Nothing else
# can then end the statement or start a comment.
_PLAIN_NAME = re.compile(r"[^\W\d]\w*")


class _Result:
    __slots__ = ("description", "rows", "rowcount", "message")

    def __init__(self, description=None, rows=None, rowcount=-1, message=None):
        self.description = description
        self.rows = rows
        self.rowcount = rowcount
        self.message = message


def _describe(columns) -> list[tuple]:
    return [(name, type_name, None, None, None, None, None) for name, type_name in columns]


def _malformed(what: str) -> OperationalError:
    return OperationalError(f"malformed answer from the server: {what}")


def _json_payload(payload: bytes):
    try:
        return json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        raise _malformed("the payload is not a JSON text") from None


class Connection:
    """A logged-in session with one server over TLS.

    Every statement commits on its own (there are no client transactions), so commit() does
    nothing and rollback() raises NotSupportedError. Not safe to share between threads
    (threadsafety 1): give each thread its own connection.

    The PEP 249 exception classes are also attributes of the connection (``conn.Error``...).
    """

    Warning = Warning
    Error = Error
    InterfaceError = InterfaceError
    DatabaseError = DatabaseError
    DataError = DataError
    OperationalError = OperationalError
    IntegrityError = IntegrityError
    InternalError = InternalError
    ProgrammingError = ProgrammingError
    NotSupportedError = NotSupportedError

    def __init__(self, sock: ssl.SSLSocket) -> None:
        """Use connect(); this takes a TLS socket that is already logged in."""
        self._sock: ssl.SSLSocket | None = sock
        self._closed = False
        # Set once the stream can no longer be trusted (I/O failure, framing error): the error
        # class and text every later use reports, without touching the socket again.
        self._failure: tuple[type[Error], str] | None = None
        # Set once the server answered a structured request the old way.
        self._text_only = False

    # ---- PEP 249 -----------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        """True once close() was called (or the connection was used as a context manager)."""
        return self._closed

    @property
    def text_only(self) -> bool:
        """True when the server predates the structured exchange (see the module docs)."""
        return self._text_only

    def close(self) -> None:
        """Closes the connection. Closing an already closed connection does nothing."""
        if self._closed:
            return
        self._closed = True
        self._drop_socket()

    def commit(self) -> None:
        """Does nothing: the server commits every statement on its own when it succeeds, so there
        is never anything pending to commit."""
        self._check_open()

    def rollback(self) -> None:
        """Always raises NotSupportedError: every statement is committed when it succeeds, so
        there is nothing to roll back."""
        self._check_open()
        raise NotSupportedError("rollback is not supported: every statement commits on its own")

    def cursor(self) -> "Cursor":
        self._check_open()
        return Cursor(self)

    def __enter__(self) -> "Connection":
        self._check_open()
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()

    # ---- Statement exchange ------------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise InterfaceError("the connection is closed")

    def _check_usable(self) -> None:
        self._check_open()
        if self._failure is not None:
            cls, text = self._failure
            raise cls(f"the connection is unusable after an earlier failure: {text}")

    def _drop_socket(self) -> None:
        sock, self._sock = self._sock, None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    def _fail(self, error: Error) -> Error:
        """Marks the connection unusable because of ``error`` and returns it for raising."""
        self._failure = (type(error), error.message)
        self._drop_socket()
        return error

    def _send(self, packet_type: int, payload: bytes) -> None:
        try:
            self._sock.sendall(_HEADER.pack(packet_type, len(payload) & 0xFFFFFFFF) + payload)
        except OSError as e:
            raise self._fail(OperationalError(f"sending to the server failed: {e}")) from e

    def _recv_exact(self, count: int) -> bytes:
        buffer = bytearray(count)
        view = memoryview(buffer)
        got = 0
        try:
            while got < count:
                n = self._sock.recv_into(view[got:], count - got)
                if n == 0:
                    raise self._fail(OperationalError("the server closed the connection"))
                got += n
        except OSError as e:
            raise self._fail(OperationalError(f"receiving from the server failed: {e}")) from e
        return bytes(buffer)

    def _recv(self) -> tuple[int, bytes]:
        packet_type, length = _HEADER.unpack(self._recv_exact(_HEADER.size))
        if length > MAX_PAYLOAD_BYTES:
            # The body is never read: the stream position is lost with it.
            raise self._fail(OperationalError("Packet too large"))
        return packet_type, self._recv_exact(length) if length else b""

    @staticmethod
    def _check_size(payload: bytes) -> None:
        # The server reads no larger packet: it would end the connection instead of answering.
        if len(payload) > MAX_PAYLOAD_BYTES:
            raise DataError(f"the request is {len(payload):,} bytes; the server takes at most "
                            f"{MAX_PAYLOAD_BYTES:,}")

    def _exchange(self, packet_type: int, payload: bytes) -> tuple[int, bytes]:
        self._send(packet_type, payload)
        return self._recv()

    def _execute(self, sql: str, params: list) -> _Result:
        """Runs one statement (markers already rewritten, parameters already encoded)."""
        self._check_usable()
        if self._text_only:
            return self._execute_text(sql, params)
        request = {"sql": sql, "params": params}
        payload = json.dumps(request, ensure_ascii=False, allow_nan=False,
                             separators=(",", ":")).encode("utf-8")
        self._check_size(payload)
        packet_type, body = self._exchange(_QUERY_STRUCTURED, payload)
        if packet_type == _RESULT_ERROR:
            doc = _json_payload(body)
            if not (isinstance(doc, dict) and isinstance(doc.get("code"), str)
                    and isinstance(doc.get("message"), str)):
                raise _malformed("an error without a code and a message")
            raise error_for_code(doc["code"], doc["message"])
        if packet_type == _RESULT_COMPLETION:
            doc = _json_payload(body)
            if not isinstance(doc, dict) or not isinstance(doc.get("message"), str):
                raise _malformed("a completion without a message")
            affected = doc.get("rows_affected")
            if affected is None:
                affected = -1
            elif type(affected) is not int or affected < 0:
                raise _malformed(f"rows_affected is {affected!r}")
            return _Result(rowcount=affected, message=doc["message"])
        if packet_type == _RESULT_TABLE:
            return self._read_table(_json_payload(body))
        if packet_type in (_RESULT_MESSAGE, _RESULT_DATA):
            # A server older than the structured exchange took the JSON request for a statement,
            # failed to parse it and ran nothing. From now on statements go the old way.
            self._text_only = True
            return self._execute_text(sql, params)
        raise self._fail(OperationalError(
            f"unexpected packet type 0x{packet_type:02x} in answer to a statement"))

    @staticmethod
    def _read_table(doc) -> _Result:
        if not isinstance(doc, dict):
            raise _malformed("a table that is not a JSON object")
        columns, rows = doc.get("columns"), doc.get("rows")
        if not isinstance(columns, list) or not isinstance(rows, list):
            raise _malformed("a table without columns and rows")
        names_types = []
        for column in columns:
            if not (isinstance(column, dict) and isinstance(column.get("name"), str)
                    and isinstance(column.get("type"), str)):
                raise _malformed(f"column entry {column!r}")
            names_types.append((column["name"], column["type"]))
        decoded = []
        for row in rows:
            if not isinstance(row, list) or len(row) != len(names_types):
                raise _malformed(f"a row of {len(row) if isinstance(row, list) else 'no'} cells "
                                 f"in a table of {len(names_types)} columns")
            decoded.append(tuple(_convert.decode_cell(type_name, cell, name)
                                 for (name, type_name), cell in zip(names_types, row)))
        return _Result(description=_describe(names_types), rows=decoded, rowcount=len(decoded))

    def _execute_text(self, sql: str, params: list) -> _Result:
        """The old exchange: 0x20 with the statement text, answered by 0x02 or 0x03."""
        if params:
            raise NotSupportedError(
                "the server is older than statement parameters; a statement with parameters "
                "was not sent")
        payload = sql.encode("utf-8")
        self._check_size(payload)
        packet_type, body = self._exchange(_QUERY_TEXT, payload)
        if packet_type == _RESULT_MESSAGE:
            # Success and failure alike arrive as a message: the old exchange cannot tell them
            # apart, so the text is the statement's outcome.
            return _Result(message=body.decode("utf-8", errors="replace"))
        if packet_type == _RESULT_DATA:
            return self._read_old_table(body)
        raise self._fail(OperationalError(
            f"unexpected packet type 0x{packet_type:02x} in answer to a statement"))

    @staticmethod
    def _read_old_table(body: bytes) -> _Result:
        text = body.decode("utf-8", errors="replace")
        if text.startswith("{"):
            doc = _json_payload(body)
            headers = doc.get("headers") if isinstance(doc, dict) else None
            data = doc.get("data") if isinstance(doc, dict) else None
            if not (isinstance(headers, list) and all(isinstance(h, str) for h in headers)
                    and isinstance(data, list)):
                raise _malformed("an old-style table without headers and data")
            rows = []
            for row in data:
                if not isinstance(row, list) or len(row) != len(headers):
                    raise _malformed("an old-style table row that does not match its headers")
                rows.append(tuple(row))
            return _Result(description=_describe((h, "TEXT") for h in headers), rows=rows,
                           rowcount=len(rows))
        # Row lines: one line per row, cells joined by ", " (not separable: a cell may hold
        # that text), so each line is one TEXT cell.
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        rows = [(line,) for line in lines]
        return _Result(description=_describe([("row", "TEXT")]), rows=rows, rowcount=len(rows))


class Cursor:
    """Runs statements and holds the last result set (all rows are read at once)."""

    def __init__(self, connection: Connection) -> None:
        self.connection = connection
        self.arraysize = 1
        self.description: list[tuple] | None = None
        self.rowcount = -1
        self.message: str | None = None
        self.lastrowid = None
        self._rows: list[tuple] | None = None
        self._position = 0
        self._closed = False

    def _check(self) -> None:
        if self._closed:
            raise InterfaceError("the cursor is closed")
        self.connection._check_open()

    def _reset(self) -> None:
        self.description = None
        self.rowcount = -1
        self.message = None
        self._rows = None
        self._position = 0

    def _store(self, result: _Result) -> None:
        self.description = result.description
        self.rowcount = result.rowcount
        self.message = result.message
        self._rows = result.rows
        self._position = 0

    def execute(self, operation: str, parameters=()) -> "Cursor":
        """Runs one statement; ``parameters`` fill the markers :1, :2, ... (or $1, $2, ...)."""
        self._check()
        self._reset()
        sql = _convert.rewrite_markers(_convert.check_statement(operation))
        params = _convert.encode_params(parameters)
        self._store(self.connection._execute(sql, params))
        return self

    def executemany(self, operation: str, seq_of_parameters) -> "Cursor":
        """Runs the statement once per parameter sequence, in order, stopping at the first
        error. rowcount is the total of the rows affected, or -1 when any run did not say."""
        self._check()
        self._reset()
        sql = _convert.rewrite_markers(_convert.check_statement(operation))
        total = 0
        last = None
        for parameters in seq_of_parameters:
            params = _convert.encode_params(parameters)
            last = self.connection._execute(sql, params)
            if total >= 0:
                total = total + last.rowcount if last.rowcount >= 0 else -1
        if last is not None:
            self._store(last)
        self.rowcount = total
        return self

    def _result_rows(self) -> list[tuple]:
        self._check()
        if self._rows is None:
            raise ProgrammingError("no result set: the last statement returned no rows")
        return self._rows

    def fetchone(self) -> tuple | None:
        rows = self._result_rows()
        if self._position >= len(rows):
            return None
        row = rows[self._position]
        self._position += 1
        return row

    def fetchmany(self, size: int | None = None) -> list[tuple]:
        rows = self._result_rows()
        if size is None:
            size = self.arraysize
        if size < 0:
            raise ProgrammingError("fetchmany size must not be negative")
        chunk = rows[self._position:self._position + size]
        self._position += len(chunk)
        return chunk

    def fetchall(self) -> list[tuple]:
        rows = self._result_rows()
        chunk = rows[self._position:]
        self._position = len(rows)
        return chunk

    def __iter__(self) -> "Cursor":
        return self

    def __next__(self) -> tuple:
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def setinputsizes(self, sizes) -> None:
        """Does nothing (parameters need no sizes)."""

    def setoutputsize(self, size, column=None) -> None:
        """Does nothing (results are read whole)."""

    def close(self) -> None:
        self._closed = True
        self._rows = None

    def __enter__(self) -> "Cursor":
        self._check()
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()


def _tls_context(cafile: str) -> ssl.SSLContext:
    try:
        context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=cafile)
    except (OSError, ssl.SSLError) as e:
        raise OperationalError(f"cannot load the CA file {cafile!r}: {e}") from e
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.check_hostname = True
    context.verify_mode = ssl.CERT_REQUIRED
    return context


def connect(host: str = "127.0.0.1", port: int = DEFAULT_PORT, user: str | None = None,
            password: str | None = None, cafile: str | None = None,
            server_hostname: str = "localhost", timeout: float | None = 10.0,
            database: str | None = None) -> Connection:
    """Opens a TLS connection, logs in and (with ``database``) selects that database.

    The server certificate is verified against ``cafile`` alone (a PEM file with the CA or the
    server's own certificate) and must name ``server_hostname``. ``timeout`` bounds the connect
    and every later send or receive (seconds; None waits forever); a timeout leaves the
    connection unusable.
    """
    for name, value in (("user", user), ("password", password), ("cafile", cafile)):
        if value is None:
            raise InterfaceError(f"connect() needs {name}")
    if not isinstance(user, str) or not isinstance(password, str):
        raise InterfaceError("user and password must be str")
    if "\0" in user or "\0" in password:
        raise InterfaceError("user and password cannot contain a NUL character")
    try:
        credentials = user.encode("utf-8") + b"\0" + password.encode("utf-8") + b"\0"
    except UnicodeEncodeError:
        raise InterfaceError("user and password must be valid Unicode text") from None
    if database is not None and (not isinstance(database, str)
                                 or _PLAIN_NAME.fullmatch(database) is None):
        raise InterfaceError(
            "database must be a plain name: letters, digits and underscores, not starting "
            "with a digit")

    context = _tls_context(cafile)
    try:
        raw = socket.create_connection((host, port), timeout=timeout)
    except OSError as e:
        raise OperationalError(f"cannot connect to {host}:{port}: {e}") from e
    try:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock = context.wrap_socket(raw, server_hostname=server_hostname)
    except OSError as e:
        raw.close()
        raise OperationalError(f"TLS handshake with {host}:{port} failed: {e}") from e

    connection = Connection(sock)
    try:
        packet_type, body = connection._exchange(
            _AUTH_REQUEST, credentials + CLIENT_SIGNATURE.encode("ascii"))
        if packet_type == _AUTH_ERROR:
            raise OperationalError(body.decode("utf-8", errors="replace"), LOGIN_REFUSED_CODE)
        if packet_type != _AUTH_OK:
            raise OperationalError(
                f"unexpected packet type 0x{packet_type:02x} in answer to the login")
        if database is not None:
            connection._execute("USE " + database, [])
    except BaseException:
        connection.close()
        raise
    return connection
