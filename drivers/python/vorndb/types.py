"""PEP 249 type objects and constructors.

``cursor.description[i][1]`` (the type code) is the server's column type name, a string such as
"INT" or "TIMESTAMP". The type objects below compare equal to the names of the column types they
stand for, so ``description[i][1] == vorndb.NUMBER`` tells a numeric column.
"""

from __future__ import annotations

import datetime
import time

__all__ = [
    "DBAPITypeObject",
    "STRING",
    "BINARY",
    "NUMBER",
    "DATETIME",
    "ROWID",
    "BOOLEAN",
    "UUID",
    "Date",
    "Time",
    "Timestamp",
    "DateFromTicks",
    "TimeFromTicks",
    "TimestampFromTicks",
    "Binary",
]


class DBAPITypeObject:
    """Equal to each of a set of server column type names (and to nothing else)."""

    def __init__(self, name: str, *type_names: str) -> None:
        self.name = name
        self.values = frozenset(type_names)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, DBAPITypeObject):
            return self.values == other.values
        if isinstance(other, str):
            return other in self.values
        return NotImplemented

    def __ne__(self, other: object) -> bool:
        result = self.__eq__(other)
        return result if result is NotImplemented else not result

    def __hash__(self) -> int:
        return hash(self.values)

    def __repr__(self) -> str:
        return f"<vorndb.{self.name} {sorted(self.values)}>"


STRING = DBAPITypeObject("STRING", "TEXT")
NUMBER = DBAPITypeObject("NUMBER", "INT", "FLOAT", "DOUBLE")
DATETIME = DBAPITypeObject("DATETIME", "TIMESTAMP")
# The server has no binary column type and no row identifiers: these match no column.
BINARY = DBAPITypeObject("BINARY")
ROWID = DBAPITypeObject("ROWID")
# Beyond PEP 249: the two column types the standard objects do not cover.
BOOLEAN = DBAPITypeObject("BOOLEAN", "BOOL")
UUID = DBAPITypeObject("UUID", "UUID")


def Date(year: int, month: int, day: int) -> datetime.date:
    return datetime.date(year, month, day)


def Time(hour: int, minute: int, second: int) -> datetime.time:
    return datetime.time(hour, minute, second)


def Timestamp(year: int, month: int, day: int, hour: int, minute: int, second: int
              ) -> datetime.datetime:
    return datetime.datetime(year, month, day, hour, minute, second)


def DateFromTicks(ticks: float) -> datetime.date:
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks: float) -> datetime.time:
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks: float) -> datetime.datetime:
    return Timestamp(*time.localtime(ticks)[:6])


def Binary(data) -> bytes:
    """A bytes object. The server stores no binary values: using one as a parameter raises
    NotSupportedError."""
    return bytes(data)
