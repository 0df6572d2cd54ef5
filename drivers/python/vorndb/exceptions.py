"""The exception hierarchy of PEP 249 and the mapping of server error codes onto it.

Every error the server reports carries a five-character code whose first two characters name its
class. The driver maps classes, not single codes, so that a code the server adds later in a known
class still lands on the right exception.
"""

from __future__ import annotations

__all__ = [
    "Warning",
    "Error",
    "InterfaceError",
    "DatabaseError",
    "DataError",
    "OperationalError",
    "IntegrityError",
    "InternalError",
    "ProgrammingError",
    "NotSupportedError",
    "error_for_code",
    "LOGIN_REFUSED_CODE",
]

# The code a refused login carries. The login exchange has no codes of its own; this is the
# customary class "invalid authorization", so callers can tell a refusal from a network failure.
LOGIN_REFUSED_CODE = "28000"


class Warning(Exception):  # noqa: A001 - the name is fixed by PEP 249
    """Important warnings. The server sends none; defined for PEP 249 completeness."""


class Error(Exception):
    """Base class of every error this driver raises.

    ``code`` is the server's five-character error code, or None when the error arose in the
    driver itself; ``message`` is the server's text exactly as sent (or the driver's text).
    """

    def __init__(self, message: str, code: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.code = code

    def __str__(self) -> str:
        if self.code is None:
            return self.message
        return f"[{self.code}] {self.message}"

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.message!r}, code={self.code!r})"

    def __reduce__(self):
        return (type(self), (self.message, self.code))


class InterfaceError(Error):
    """The driver was misused, or met something it cannot work with."""


class DatabaseError(Error):
    """An error reported by, or concerning, the database."""


class DataError(DatabaseError):
    """A value does not fit: out of range, not representable, of the wrong kind."""


class OperationalError(DatabaseError):
    """The connection or the server failed: network, TLS, login, locks, resources, storage."""


class IntegrityError(DatabaseError):
    """A key constraint was violated (duplicate primary key, missing referenced row)."""


class InternalError(DatabaseError):
    """The server reports an internal fault."""


class ProgrammingError(DatabaseError):
    """The statement is wrong: syntax, unknown table or column, no rights, wrong parameters."""


class NotSupportedError(DatabaseError):
    """The operation or value is not supported by the driver or the server."""


_CLASS_MAP: dict[str, type[DatabaseError]] = {
    "07": ProgrammingError,  # dynamic SQL: the parameters do not match the statement
    "08": OperationalError,  # connection and protocol
    "0A": NotSupportedError,
    "22": DataError,
    "23": IntegrityError,
    "3D": ProgrammingError,  # no database selected, or an unknown one
    "40": OperationalError,  # a row held by another transaction
    "42": ProgrammingError,  # syntax, rights, unknown or duplicate objects
    "53": OperationalError,  # resources
    "54": OperationalError,  # over a limit (too many parameters)
    "58": OperationalError,  # storage
    "XX": InternalError,
}


def error_for_code(code: str, message: str) -> DatabaseError:
    """The exception for a server error ``code`` with the server's ``message``.

    Classes not listed map to DatabaseError itself.
    """
    cls = _CLASS_MAP.get(code[:2].upper() if isinstance(code, str) else "", DatabaseError)
    return cls(message, code)
