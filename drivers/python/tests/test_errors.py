"""The exception hierarchy and the mapping of server error codes to exception classes."""

import unittest

import support  # noqa: F401
import vorndb
from vorndb.exceptions import error_for_code


class HierarchyTest(unittest.TestCase):
    def test_pep249_hierarchy(self):
        table = [
            (vorndb.Warning, Exception),
            (vorndb.Error, Exception),
            (vorndb.InterfaceError, vorndb.Error),
            (vorndb.DatabaseError, vorndb.Error),
            (vorndb.DataError, vorndb.DatabaseError),
            (vorndb.OperationalError, vorndb.DatabaseError),
            (vorndb.IntegrityError, vorndb.DatabaseError),
            (vorndb.InternalError, vorndb.DatabaseError),
            (vorndb.ProgrammingError, vorndb.DatabaseError),
            (vorndb.NotSupportedError, vorndb.DatabaseError),
        ]
        for cls, base in table:
            with self.subTest(cls=cls.__name__):
                self.assertIn(base, cls.__bases__)
                # The same classes are attributes of every connection.
                self.assertIs(getattr(vorndb.Connection, cls.__name__), cls)
        self.assertFalse(issubclass(vorndb.Warning, vorndb.Error))
        self.assertFalse(issubclass(vorndb.InterfaceError, vorndb.DatabaseError))


class CodeMappingTest(unittest.TestCase):
    CASES = [
        ("07001", vorndb.ProgrammingError),
        ("08P01", vorndb.OperationalError),
        ("08006", vorndb.OperationalError),
        ("0A000", vorndb.NotSupportedError),
        ("22003", vorndb.DataError),
        ("22023", vorndb.DataError),
        ("23505", vorndb.IntegrityError),
        ("23503", vorndb.IntegrityError),
        ("3D000", vorndb.ProgrammingError),
        ("40001", vorndb.OperationalError),
        ("42000", vorndb.ProgrammingError),
        ("42501", vorndb.ProgrammingError),
        ("42601", vorndb.ProgrammingError),
        ("42P01", vorndb.ProgrammingError),
        ("42ZZZ", vorndb.ProgrammingError),  # a new code in a known class
        ("53100", vorndb.OperationalError),
        ("58030", vorndb.OperationalError),
        ("54000", vorndb.OperationalError),
        ("XX000", vorndb.InternalError),
        ("02000", vorndb.DatabaseError),
        ("28000", vorndb.DatabaseError),
        ("99999", vorndb.DatabaseError),
        ("", vorndb.DatabaseError),
    ]

    def test_classes_by_code(self):
        for code, cls in self.CASES:
            with self.subTest(code=code):
                message = "Error: Table 'x' does not exist"
                error = error_for_code(code, message)
                self.assertIs(type(error), cls)
                self.assertEqual(error.code, code)
                self.assertEqual(error.message, message)

    def test_text_shows_code_and_message(self):
        error = error_for_code("23505", "Duplicate PK: 1")
        self.assertIn("23505", str(error))
        self.assertIn("Duplicate PK: 1", str(error))
        # Errors of the driver itself have no code and show their text alone.
        self.assertEqual(str(vorndb.InterfaceError("the cursor is closed")),
                         "the cursor is closed")


if __name__ == "__main__":
    unittest.main()
