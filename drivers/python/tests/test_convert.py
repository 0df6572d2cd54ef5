"""Values to and from the wire: cell decoding by column type, parameter encoding and refusals,
and the module's type objects and constructors."""

import datetime
import decimal
import enum
import json
import math
import unittest
import uuid

import support  # noqa: F401
import vorndb
from vorndb._convert import decode_cell, encode_param, encode_params

U = "123e4567-e89b-12d3-a456-426614174000"
DT = datetime.datetime


class DecodeCellTest(unittest.TestCase):
    GOOD = [
        # (column type, JSON value, expected Python value)
        ("INT", 7, 7),
        ("INT", -2147483648, -2147483648),
        ("INT", None, None),
        ("DOUBLE", 2.5, 2.5),
        ("DOUBLE", 3, 3.0),
        ("DOUBLE", "Infinity", math.inf),
        ("DOUBLE", "-Infinity", -math.inf),
        ("FLOAT", 0.1, 0.1),
        ("FLOAT", None, None),
        ("BOOL", True, True),
        ("BOOL", False, False),
        ("TEXT", "NULL", "NULL"),
        ("TEXT", "", ""),
        ("TEXT", None, None),
        ("TIMESTAMP", "2024-02-29 13:45:01", DT(2024, 2, 29, 13, 45, 1)),
        ("TIMESTAMP", "2024-02-29 13:45:01.120", DT(2024, 2, 29, 13, 45, 1, 120000)),
        ("TIMESTAMP", "2024-02-29 13:45:01.000120", DT(2024, 2, 29, 13, 45, 1, 120)),
        ("TIMESTAMP", "2024-02-29 13:45:01.123456789", DT(2024, 2, 29, 13, 45, 1, 123456)),
        ("TIMESTAMP", "0001-01-01 00:00:00", DT(1, 1, 1)),
        ("TIMESTAMP", "9999-12-31 23:59:59.999999", DT(9999, 12, 31, 23, 59, 59, 999999)),
        # Years datetime cannot hold keep the server's text.
        ("TIMESTAMP", "0000-01-01 00:00:00", "0000-01-01 00:00:00"),
        ("TIMESTAMP", "+10000-01-01 00:00:00", "+10000-01-01 00:00:00"),
        ("TIMESTAMP", "-0044-03-15 12:00:00.500", "-0044-03-15 12:00:00.500"),
        ("UUID", U, uuid.UUID(U)),
        ("UUID", "not-a-uuid", "not-a-uuid"),
        # Unknown column type: values as JSON gave them.
        ("NULL", None, None),
        ("NULL", "x", "x"),
        ("NULL", 5, 5),
        ("SOMETHING_NEW", [1, 2], [1, 2]),
    ]

    def test_values_by_type(self):
        for type_name, value, expected in self.GOOD:
            with self.subTest(type=type_name, value=value):
                got = decode_cell(type_name, value)
                self.assertEqual(got, expected)
                self.assertIs(type(got), type(expected))

    def test_nan(self):
        for type_name in ("FLOAT", "DOUBLE"):
            self.assertTrue(math.isnan(decode_cell(type_name, "NaN")))

    BAD = [
        ("INT", "7"),
        ("INT", True),
        ("INT", 1.5),
        ("DOUBLE", "nan"),
        ("DOUBLE", "1.5"),
        ("DOUBLE", False),
        ("BOOL", 1),
        ("BOOL", "true"),
        ("TEXT", 5),
        ("TIMESTAMP", "2024-13-01 00:00:00"),
        ("TIMESTAMP", "2024-01-01T00:00:00"),
        ("TIMESTAMP", "2024-01-01"),
        ("TIMESTAMP", 1700000000),
        ("UUID", 5),
    ]

    def test_cells_that_do_not_fit_their_type(self):
        for type_name, value in self.BAD:
            with self.subTest(type=type_name, value=value):
                with self.assertRaises(vorndb.OperationalError) as caught:
                    decode_cell(type_name, value, "col")
                self.assertIn("col", str(caught.exception))


class Color(enum.IntEnum):
    RED = 3


class EncodeParamTest(unittest.TestCase):
    GOOD = [
        (None, None),
        (True, True),
        (False, False),
        (0, 0),
        (-2**31, -2**31),
        (2**40, 2**40),
        (Color.RED, 3),
        (1.5, 1.5),
        (-0.0, -0.0),
        ("O'Brien \"q\" \\ ü 漢", "O'Brien \"q\" \\ ü 漢"),
        ("NULL", "NULL"),
        (DT(2024, 1, 2, 3, 4, 5), "2024-01-02 03:04:05"),
        (DT(2024, 1, 2, 3, 4, 5, 7), "2024-01-02 03:04:05.000007"),
        (DT(5, 1, 2), "0005-01-02 00:00:00"),
        (datetime.date(2024, 1, 2), "2024-01-02 00:00:00"),
        (uuid.UUID(U), U),
    ]

    def test_values_sent(self):
        for value, expected in self.GOOD:
            with self.subTest(value=value):
                got = encode_param(value, 1)
                self.assertEqual(got, expected)
                self.assertIs(type(got), type(expected))
                # What is sent is plain JSON.
                self.assertEqual(json.loads(json.dumps(got, allow_nan=False)), expected)

    REFUSED = [
        (math.nan, vorndb.DataError),
        (math.inf, vorndb.DataError),
        (-math.inf, vorndb.DataError),
        ("bad \ud800 surrogate", vorndb.DataError),
        (b"bytes", vorndb.NotSupportedError),
        (bytearray(b"x"), vorndb.NotSupportedError),
        (vorndb.Binary(b"x"), vorndb.NotSupportedError),
        (decimal.Decimal("1.5"), vorndb.NotSupportedError),
        (datetime.time(12, 0), vorndb.NotSupportedError),
        (DT(2024, 1, 1, tzinfo=datetime.timezone.utc), vorndb.NotSupportedError),
        ([1, 2], vorndb.NotSupportedError),
        ({"a": 1}, vorndb.NotSupportedError),
        (object(), vorndb.NotSupportedError),
        (1 + 2j, vorndb.NotSupportedError),
    ]

    def test_refused_values_name_their_position(self):
        for value, error in self.REFUSED:
            with self.subTest(value=value):
                with self.assertRaises(error) as caught:
                    encode_params([1, value])
                self.assertIn("parameter 2", str(caught.exception))
                self.assertIsNone(caught.exception.code)

    def test_parameter_containers(self):
        self.assertEqual(encode_params(None), [])
        self.assertEqual(encode_params(()), [])
        self.assertEqual(encode_params((1, "a")), [1, "a"])
        self.assertEqual(encode_params([None]), [None])
        for not_a_sequence in ({"1": 5}, "ab", b"ab", (x for x in [1]), 5):
            with self.subTest(params=not_a_sequence):
                with self.assertRaises(vorndb.ProgrammingError):
                    encode_params(not_a_sequence)


class TypeObjectsTest(unittest.TestCase):
    def test_type_objects_match_server_type_names(self):
        table = [
            (vorndb.NUMBER, {"INT", "FLOAT", "DOUBLE"}),
            (vorndb.STRING, {"TEXT"}),
            (vorndb.DATETIME, {"TIMESTAMP"}),
            (vorndb.BOOLEAN, {"BOOL"}),
            (vorndb.UUID, {"UUID"}),
            (vorndb.BINARY, set()),
            (vorndb.ROWID, set()),
        ]
        every_name = {"INT", "FLOAT", "DOUBLE", "BOOL", "TEXT", "TIMESTAMP", "UUID", "NULL"}
        for type_object, names in table:
            for name in every_name:
                with self.subTest(type_object=type_object, name=name):
                    self.assertEqual(name == type_object, name in names)
                    self.assertEqual(type_object == name, name in names)
                    self.assertEqual(type_object != name, name not in names)

    def test_constructors(self):
        self.assertEqual(vorndb.Date(2024, 5, 6), datetime.date(2024, 5, 6))
        self.assertEqual(vorndb.Time(7, 8, 9), datetime.time(7, 8, 9))
        self.assertEqual(vorndb.Timestamp(2024, 5, 6, 7, 8, 9), DT(2024, 5, 6, 7, 8, 9))
        ticks = 1_700_000_000
        local = DT.fromtimestamp(ticks)
        self.assertEqual(vorndb.TimestampFromTicks(ticks), local)
        self.assertEqual(vorndb.DateFromTicks(ticks), local.date())
        self.assertEqual(vorndb.TimeFromTicks(ticks), local.time())
        self.assertEqual(vorndb.Binary(bytearray(b"ab")), b"ab")

    def test_module_globals(self):
        self.assertEqual(vorndb.apilevel, "2.0")
        self.assertEqual(vorndb.threadsafety, 1)
        self.assertEqual(vorndb.paramstyle, "numeric")


if __name__ == "__main__":
    unittest.main()
