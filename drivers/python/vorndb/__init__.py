"""VornDB driver for Python: PEP 249 (DB-API 2.0), standard library only.

    import vorndb

    with vorndb.connect(port=8888, user="admin", password=secret,
                        cafile="certs/server.crt", database="shop") as conn:
        cur = conn.cursor()
        cur.execute("INSERT INTO people (id, name) VALUES (:1, :2)", (1, "Ada"))
        cur.execute("SELECT id, name FROM people WHERE id > :1 ORDER BY id", (0,))
        print(cur.fetchall())

Parameters (paramstyle "numeric")
    Write :1, :2, ... in the statement for the first, second, ... value of the parameter
    sequence. The driver rewrites each marker to the server's $1, $2, ... form (a $1 written
    directly is accepted as it stands) and sends the values apart from the text, in the request's
    "params": a value is never spliced into the SQL. The rewrite changes only the colon of a
    marker. It leaves alone quoted texts ('...', with '' as an escaped quote), quoted names
    ("..."), comments (-- and // to the end of the line, /* ... */) and a double colon (::), so
    ':1' inside a text stays a text. The server checks that the statement uses exactly the values
    given (error 07001, ProgrammingError, otherwise).

    Values sent: None, bool, int, float (finite: NaN and the infinities raise DataError), str,
    datetime.datetime (naive; "YYYY-MM-DD HH:MM:SS[.ffffff]"), datetime.date (its midnight) and
    uuid.UUID (its hyphenated text). Anything else, binary data included, raises
    NotSupportedError before anything is sent.

Values back, by column type (cursor.description[i][1] is the type name):
    INT -> int; FLOAT, DOUBLE -> float (NaN and the infinities included); BOOL -> bool;
    TEXT -> str; TIMESTAMP -> datetime.datetime (fractions beyond microseconds are dropped; a year
    datetime cannot hold stays the server's text); UUID -> uuid.UUID; NULL -> None in every type.
    A column of type "NULL" (type unknown) gives values as the JSON carried them.

Errors: PEP 249's classes. A server error carries .code (five characters) and .message (the
server's text); the class follows the code's first two characters: 07, 3D, 42 ProgrammingError;
08, 40, 53, 58 OperationalError; 0A NotSupportedError; 22 DataError; 23 IntegrityError;
XX InternalError; any other DatabaseError. A refused login is OperationalError with code "28000".
Network and TLS failures are OperationalError and leave the connection unusable.

Transactions: every statement commits on its own; commit() does nothing, rollback() raises
NotSupportedError.

Older servers: a server that predates the structured exchange answers its first request the old
way; the driver then sends every statement as plain text. Statements without parameters still
run (result columns all of type "TEXT" with string cells, and a completion's rowcount is -1);
a statement with parameters raises NotSupportedError without being sent.
"""

from .connection import CLIENT_SIGNATURE, DEFAULT_PORT, Connection, Cursor, connect
from .exceptions import (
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
)
from .types import (
    BINARY,
    BOOLEAN,
    DATETIME,
    NUMBER,
    ROWID,
    STRING,
    UUID,
    Binary,
    Date,
    DateFromTicks,
    Time,
    TimeFromTicks,
    Timestamp,
    TimestampFromTicks,
)

__version__ = "1.0.0"

apilevel = "2.0"
threadsafety = 1
paramstyle = "numeric"

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "DEFAULT_PORT", "CLIENT_SIGNATURE",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID", "BOOLEAN", "UUID",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks", "Binary",
]
