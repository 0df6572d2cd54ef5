"""Conversions between Python values and the JSON forms of the structured exchange.

- ``rewrite_markers``: the numeric placeholders ``:1``, ``:2``, ... become the server's ``$1``,
  ``$2``, ... outside quoted texts, quoted names and comments.
- ``encode_params``: Python values become JSON parameter values, or are refused before anything
  is sent.
- ``decode_cell``: a JSON cell of a result table becomes the Python value for its column type.
"""

from __future__ import annotations

import datetime
import math
import re
import uuid
from collections.abc import Mapping, Sequence

from .exceptions import (
    DataError,
    InterfaceError,
    NotSupportedError,
    OperationalError,
    ProgrammingError,
)

_DIGITS = "0123456789"


def rewrite_markers(sql: str) -> str:
    """``sql`` with every numeric marker ``:N`` written as ``$N``.

    Only the colon of a marker changes; everything else is copied as it stands. Not markers:
    anything inside '...' (a doubled '' is an escaped quote) or "..." (likewise ""), inside
    ``-- ...`` or ``// ...`` up to the end of the line, or inside ``/* ... */`` (not nested); a
    run of two or more colons (``::``) and what follows it. These are the same quoting and
    comment rules the server's lexer applies, so a ``$N`` the caller writes directly is seen the
    same way. An unterminated quote or comment runs to the end of the text.
    """
    n = len(sql)
    out: list[str] = []
    copied = 0  # sql[:copied] is already in out
    i = 0
    while i < n:
        c = sql[i]
        if c == "'" or c == '"':
            # A doubled quote closes this text and opens the next at once: the same positions
            # come out as one text with an escaped quote.
            end = sql.find(c, i + 1)
            i = n if end < 0 else end + 1
        elif (c == "-" or c == "/") and i + 1 < n and sql[i + 1] == c:
            end = sql.find("\n", i + 2)
            i = n if end < 0 else end + 1
        elif c == "/" and i + 1 < n and sql[i + 1] == "*":
            end = sql.find("*/", i + 2)
            i = n if end < 0 else end + 2
        elif c == ":":
            j = i + 1
            while j < n and sql[j] == ":":
                j += 1
            if j == i + 1 and j < n and sql[j] in _DIGITS:
                out.append(sql[copied:i])
                out.append("$")
                copied = i + 1
                while j < n and sql[j] in _DIGITS:
                    j += 1
            i = j
        else:
            i += 1
    out.append(sql[copied:])
    return "".join(out)


def _format_timestamp(value: datetime.datetime) -> str:
    text = (f"{value.year:04d}-{value.month:02d}-{value.day:02d} "
            f"{value.hour:02d}:{value.minute:02d}:{value.second:02d}")
    if value.microsecond:
        text += f".{value.microsecond:06d}"
    return text


def encode_param(value, position: int):
    """The JSON value for parameter ``position`` (1-based), or an error naming it.

    None, bool, int, float and str travel as themselves; datetime.datetime as
    "YYYY-MM-DD HH:MM:SS[.ffffff]" (naive only: the server's TIMESTAMP has no time zone);
    datetime.date as that day's midnight; uuid.UUID as its hyphenated form. A non-finite float
    raises DataError (JSON cannot carry it); every other type raises NotSupportedError.
    """
    if value is None or isinstance(value, bool):
        return value
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        if not math.isfinite(value):
            raise DataError(f"parameter {position} is {value!r}: a parameter cannot carry NaN or "
                            "an infinity (JSON has no form for them)")
        return float(value)
    if isinstance(value, str):
        text = str.__str__(value)
        try:
            text.encode("utf-8")
        except UnicodeEncodeError:
            raise DataError(f"parameter {position} is not valid Unicode text (it holds a lone "
                            "surrogate)") from None
        return text
    if isinstance(value, datetime.datetime):
        if value.utcoffset() is not None:
            raise NotSupportedError(f"parameter {position} is a datetime with a time zone; the "
                                    "server's TIMESTAMP has none: pass a naive datetime")
        return _format_timestamp(value)
    if isinstance(value, datetime.date):
        return f"{value.year:04d}-{value.month:02d}-{value.day:02d} 00:00:00"
    if isinstance(value, uuid.UUID):
        return str(value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        raise NotSupportedError(f"parameter {position} is binary data, which the server cannot "
                                "store")
    raise NotSupportedError(
        f"parameter {position} has type {type(value).__name__}, which cannot be sent: use None, "
        "bool, int, float, str, datetime.datetime, datetime.date or uuid.UUID")


def encode_params(params) -> list:
    """The JSON parameter list for a sequence of Python values (see encode_param)."""
    if params is None:
        return []
    if isinstance(params, (str, bytes, bytearray, memoryview)) or isinstance(params, Mapping) \
            or not isinstance(params, Sequence):
        raise ProgrammingError(
            "parameters must be a sequence (list or tuple) of values for :1, :2, ...; got "
            f"{type(params).__name__}")
    return [encode_param(value, i) for i, value in enumerate(params, start=1)]


# ---- Values back -------------------------------------------------------------------------------

_SPECIAL_FLOATS = {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}

_TIMESTAMP_RE = re.compile(
    r"([+-]?)([0-9]{4,})-([0-9]{2})-([0-9]{2}) ([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.([0-9]{1,9}))?")


class _BadCell(Exception):
    pass


def _int(v):
    if type(v) is int:
        return v
    raise _BadCell


def _float(v):
    if type(v) in (int, float):
        return float(v)
    if isinstance(v, str) and v in _SPECIAL_FLOATS:
        return _SPECIAL_FLOATS[v]
    raise _BadCell


def _bool(v):
    if type(v) is bool:
        return v
    raise _BadCell


def _text(v):
    if isinstance(v, str):
        return v
    raise _BadCell


def parse_timestamp(v):
    """datetime.datetime for "YYYY-MM-DD HH:MM:SS[.fraction]"; the text itself when the year is
    outside 1..9999 (what datetime holds). Fraction digits beyond microseconds are dropped."""
    if not isinstance(v, str):
        raise _BadCell
    m = _TIMESTAMP_RE.fullmatch(v)
    if m is None:
        raise _BadCell
    sign, year, month, day, hour, minute, second, fraction = m.groups()
    year_number = int(year)
    if sign or not datetime.MINYEAR <= year_number <= datetime.MAXYEAR:
        return v
    micro = int((fraction or "").ljust(6, "0")[:6])
    try:
        return datetime.datetime(year_number, int(month), int(day), int(hour), int(minute),
                                 int(second), micro)
    except ValueError:
        raise _BadCell from None


def _uuid(v):
    if not isinstance(v, str):
        raise _BadCell
    try:
        return uuid.UUID(v)
    except ValueError:
        return v  # kept as stored


_DECODERS = {
    "INT": _int,
    "FLOAT": _float,
    "DOUBLE": _float,
    "BOOL": _bool,
    "TEXT": _text,
    "TIMESTAMP": parse_timestamp,
    "UUID": _uuid,
}


def decode_cell(type_name: str, value, column_name: str = "?"):
    """The Python value of a JSON cell in a column of type ``type_name``.

    JSON null is None in every type; a type this driver does not know (including "NULL", the
    unknown type) passes the JSON value through. A cell that does not fit its column type is a
    malformed answer: OperationalError.
    """
    if value is None:
        return None
    decoder = _DECODERS.get(type_name)
    if decoder is None:
        return value
    try:
        return decoder(value)
    except _BadCell:
        raise OperationalError(
            f"malformed answer from the server: column {column_name!r} of type {type_name} "
            f"holds {value!r}") from None


def check_statement(sql) -> str:
    """``sql`` checked to be a str of valid Unicode (InterfaceError / DataError otherwise)."""
    if not isinstance(sql, str):
        raise InterfaceError(f"a statement is a str, not {type(sql).__name__}")
    try:
        sql.encode("utf-8")
        return sql
    except UnicodeEncodeError:
        raise DataError("the statement is not valid Unicode text (it holds a lone surrogate)"
                        ) from None
