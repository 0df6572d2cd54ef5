"""The driver against a real server (VORNDB_SERVER_BIN): the scenario every driver runs, value
round trips of every column type, result shapes, and the error classes."""

import datetime
import itertools
import math
import shutil
import tempfile
import unittest
import uuid
from pathlib import Path

import support
import vorndb

SERVER: support.ServerProcess | None = None
_names = itertools.count(1)


def setUpModule():
    global SERVER
    SERVER = support.ServerProcess(support.server_binary())
    try:
        SERVER.start()
    except BaseException:
        SERVER.stop()
        SERVER = None
        raise


def tearDownModule():
    if SERVER is not None:
        SERVER.stop()


def new_database_name() -> str:
    return f"py_db{next(_names)}"


class ServerTest(unittest.TestCase):
    """Each test gets an admin connection on a database of its own."""

    def setUp(self):
        self.conn = SERVER.connect()
        self.addCleanup(self.conn.close)
        self.cur = self.conn.cursor()
        self.db = new_database_name()
        self.cur.execute(f"CREATE DATABASE {self.db}")
        self.cur.execute(f"USE {self.db}")

    def rows(self, sql, params=()):
        self.cur.execute(sql, params)
        return self.cur.fetchall()


class SharedScenarioTest(unittest.TestCase):
    def test_scenario(self):
        conn = SERVER.connect()
        try:
            cur = conn.cursor()
            db = new_database_name()
            cur.execute(f"CREATE DATABASE {db}")
            cur.execute(f"USE {db}")
            cur.execute("CREATE TABLE people (id INT PRIMARY KEY, name TEXT, score DOUBLE, "
                        "ok BOOL)")
            quoted = 'O\'Brien "the quote"'
            cur.execute("INSERT INTO people VALUES (:1, :2, :3, :4), (:5, :6, :7, :8)",
                        (1, quoted, 2.5, True, 2, None, None, False))
            self.assertEqual(cur.rowcount, 2)
            # An omitted column takes its type's default on this server, so every value is given.
            cur.execute("INSERT INTO people VALUES (:1, :2, :3, :4)", (3, "NULL", None, None))

            cur.execute("SELECT * FROM people ORDER BY id")
            self.assertEqual([(d[0], d[1]) for d in cur.description],
                             [("id", "INT"), ("name", "TEXT"), ("score", "DOUBLE"),
                              ("ok", "BOOL")])
            rows = cur.fetchall()
            self.assertEqual(rows, [(1, quoted, 2.5, True), (2, None, None, False),
                                    (3, "NULL", None, None)])
            self.assertIs(type(rows[0][2]), float)
            self.assertIs(rows[0][3], True)

            with self.assertRaises(vorndb.IntegrityError) as dup:
                cur.execute("INSERT INTO people (id, name) VALUES (:1, :2)", (1, "again"))
            self.assertEqual((dup.exception.code, dup.exception.message),
                             ("23505", "Duplicate PK: 1"))

            with self.assertRaises(vorndb.ProgrammingError) as syntax:
                cur.execute("SELEC * FROM people")
            self.assertEqual(syntax.exception.code, "42601")

            with self.assertRaises(vorndb.ProgrammingError) as count:
                cur.execute("SELECT * FROM people WHERE id = :1 AND name = :2", (1,))
            self.assertEqual(count.exception.code, "07001")

            # Nothing above changed the rows.
            cur.execute("SELECT COUNT(*) FROM people")
            self.assertEqual(cur.fetchone()[0], 3)
        finally:
            conn.close()
        self.assertTrue(conn.closed)


class RoundTripTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.cur.execute("CREATE TABLE v (id INT PRIMARY KEY, i INT, d DOUBLE, f FLOAT, b BOOL, "
                         "s TEXT, ts TIMESTAMP, u UUID)")

    def round_trip(self, column, value):
        """Stores ``value`` in ``column`` through a parameter and reads it back."""
        row_id = next(_names)
        self.cur.execute(f"INSERT INTO v (id, {column}) VALUES (:1, :2)", (row_id, value))
        self.assertEqual(self.cur.rowcount, 1)
        self.cur.execute(f"SELECT {column} FROM v WHERE id = :1", (row_id,))
        (got,), = self.cur.fetchall()
        return got

    VALUES = [
        # (column, value sent, value expected back)
        ("i", 0, 0),
        ("i", 2147483647, 2147483647),
        ("i", -2147483648, -2147483648),
        ("d", 2.5, 2.5),
        ("d", 0.1, 0.1),
        ("d", -1e300, -1e300),
        ("d", 5e-324, 5e-324),
        ("d", 7, 7.0),
        ("f", 0.5, 0.5),
        ("f", 0.1, 0.1),  # the shortest text of the 32-bit float reads back as 0.1
        ("b", True, True),
        ("b", False, False),
        ("s", "", ""),
        ("s", "O'Brien \"q\" \\ back\\slash", "O'Brien \"q\" \\ back\\slash"),
        ("s", "ünïcödé 漢字 😀 \u05e9\u05dc\u05d5\u05dd",
         "ünïcödé 漢字 😀 \u05e9\u05dc\u05d5\u05dd"),
        ("s", "line\nbreak\ttab", "line\nbreak\ttab"),
        ("s", "NULL", "NULL"),
        ("s", "'); DROP TABLE v; --", "'); DROP TABLE v; --"),
        ("s", ":1 $1 -- /* */", ":1 $1 -- /* */"),
        ("ts", datetime.datetime(2024, 2, 29, 13, 45, 1),
         datetime.datetime(2024, 2, 29, 13, 45, 1)),
        ("ts", datetime.datetime(2024, 2, 29, 13, 45, 1, 123456),
         datetime.datetime(2024, 2, 29, 13, 45, 1, 123456)),
        ("ts", datetime.datetime(2024, 2, 29, 13, 45, 1, 120000),
         datetime.datetime(2024, 2, 29, 13, 45, 1, 120000)),
        ("ts", datetime.date(1999, 12, 31), datetime.datetime(1999, 12, 31)),
        # Years datetime cannot hold come back as the server's text.
        ("ts", "0000-01-01 00:00:00", "0000-01-01 00:00:00"),
        ("ts", "-0001-06-30 12:00:00.500", "-0001-06-30 12:00:00.500"),
        ("u", uuid.UUID("123e4567-e89b-12d3-a456-426614174000"),
         uuid.UUID("123e4567-e89b-12d3-a456-426614174000")),
    ]

    def test_values_by_type(self):
        for column, sent, expected in self.VALUES:
            with self.subTest(column=column, value=sent):
                got = self.round_trip(column, sent)
                self.assertEqual(got, expected)
                self.assertIs(type(got), type(expected))

    def test_null_in_every_column(self):
        self.cur.execute("INSERT INTO v VALUES (:1, :2, :3, :4, :5, :6, :7, :8)",
                         (1, None, None, None, None, None, None, None))
        self.assertEqual(self.rows("SELECT * FROM v"), [(1,) + (None,) * 7])
        self.assertEqual([d[1] for d in self.cur.description],
                         ["INT", "INT", "DOUBLE", "FLOAT", "BOOL", "TEXT", "TIMESTAMP", "UUID"])

    def test_null_and_the_text_null_are_different(self):
        self.cur.executemany("INSERT INTO v (id, s) VALUES (:1, :2)", [(1, None), (2, "NULL")])
        self.assertEqual(self.rows("SELECT id FROM v WHERE s IS NULL"), [(1,)])
        self.assertEqual(self.rows("SELECT id FROM v WHERE s = :1", ("NULL",)), [(2,)])
        self.assertEqual(self.rows("SELECT id FROM v WHERE s = 'NULL'"), [(2,)])

    def test_timestamp_fraction_beyond_microseconds(self):
        self.cur.execute("INSERT INTO v (id, ts) VALUES (1, '2024-01-02 03:04:05.123456789')")
        self.assertEqual(self.rows("SELECT ts FROM v"),
                         [(datetime.datetime(2024, 1, 2, 3, 4, 5, 123456),)])

    def test_uuid_as_text_parameter(self):
        text = "123e4567-e89b-12d3-a456-426614174000"
        self.cur.execute("INSERT INTO v (id, u) VALUES (1, :1)", (text,))
        self.assertEqual(self.rows("SELECT u FROM v WHERE u = :1", (text,)),
                         [(uuid.UUID(text),)])

    def test_special_doubles_from_sql(self):
        # Parameters cannot carry them (JSON has no form): the server makes them if it can.
        candidates = [("'NaN'", "'Infinity'", "'-Infinity'"), ("0.0/0.0", "1.0/0.0", "-1.0/0.0")]
        for nan, inf, ninf in candidates:
            try:
                self.cur.execute(f"INSERT INTO v (id, d) VALUES (1, {nan}), (2, {inf}), "
                                 f"(3, {ninf})")
            except vorndb.DatabaseError:
                continue
            rows = self.rows("SELECT d FROM v ORDER BY id")
            self.assertTrue(math.isnan(rows[0][0]))
            self.assertEqual([rows[1][0], rows[2][0]], [math.inf, -math.inf])
            return
        self.skipTest("this server stores no NaN or infinity from SQL")


class ResultShapeTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.cur.execute("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)")

    def test_rowcount_and_message(self):
        self.assertEqual(self.cur.rowcount, -1)  # CREATE changes no rows
        self.assertEqual(self.cur.message, "Query OK. Table 't' created.")
        self.assertIsNone(self.cur.description)

        steps = [
            ("INSERT INTO t VALUES (:1, :2), (:3, :4), (:5, :6)", (1, "a", 2, "b", 3, "c"), 3),
            ("UPDATE t SET name = :1 WHERE id > :2", ("z", 1), 2),
            ("UPDATE t SET name = :1 WHERE id > :2", ("z", 9), 0),
            ("DELETE FROM t WHERE id = :1", (1,), 1),
            ("DELETE FROM t WHERE id = :1", (1,), 0),
            ("SELECT * FROM t", (), 2),
        ]
        for sql, params, count in steps:
            with self.subTest(sql=sql, params=params):
                self.cur.execute(sql, params)
                self.assertEqual(self.cur.rowcount, count)
        self.cur.execute("UPDATE t SET name = :1 WHERE id = :2", ("y", 2))
        self.assertEqual(self.cur.message, "Query OK. 1 rows updated.")
        self.cur.execute("DELETE FROM t WHERE id = :1", (2,))
        self.assertEqual(self.cur.message, "Query OK. 1 rows deleted.")

    def test_description(self):
        self.cur.execute("SELECT id, name FROM t")
        self.assertEqual(self.cur.description, [("id", "INT", None, None, None, None, None),
                                                ("name", "TEXT", None, None, None, None, None)])
        self.assertEqual(self.cur.description[0][1], vorndb.NUMBER)
        self.assertEqual(self.cur.description[1][1], vorndb.STRING)
        self.assertEqual(self.cur.fetchall(), [])
        self.assertEqual(self.cur.rowcount, 0)
        self.cur.execute("SELECT COUNT(*) FROM t")
        self.assertEqual(len(self.cur.description), 1)
        self.assertEqual(self.cur.fetchall(), [(0,)])
        # A statement without a result set leaves no description and nothing to fetch.
        self.cur.execute("INSERT INTO t VALUES (1, 'a')")
        self.assertIsNone(self.cur.description)
        with self.assertRaises(vorndb.ProgrammingError):
            self.cur.fetchone()

    def test_executemany(self):
        self.cur.executemany("INSERT INTO t (id, name) VALUES (:1, :2)",
                             [(i, f"n{i}") for i in range(1, 6)])
        self.assertEqual(self.cur.rowcount, 5)
        self.assertEqual(self.rows("SELECT COUNT(*) FROM t"), [(5,)])
        self.cur.executemany("UPDATE t SET name = :1 WHERE id = :2", [("x", 1), ("y", 9)])
        self.assertEqual(self.cur.rowcount, 1)
        # It stops at the first failure: the rows before it are in, the ones after are not.
        with self.assertRaises(vorndb.IntegrityError):
            self.cur.executemany("INSERT INTO t (id, name) VALUES (:1, :2)",
                                 [(6, "a"), (1, "dup"), (7, "b")])
        self.assertEqual(self.rows("SELECT id FROM t WHERE id > 5 ORDER BY id"), [(6,)])

    def test_fetchmany_fetchone_and_iteration(self):
        self.cur.executemany("INSERT INTO t (id, name) VALUES (:1, :2)",
                             [(i, f"n{i}") for i in range(1, 6)])
        self.cur.execute("SELECT id FROM t ORDER BY id")
        self.assertEqual(self.cur.arraysize, 1)
        self.assertEqual(self.cur.fetchmany(), [(1,)])
        self.assertEqual(self.cur.fetchmany(2), [(2,), (3,)])
        self.assertEqual(self.cur.fetchone(), (4,))
        self.cur.arraysize = 10
        self.assertEqual(self.cur.fetchmany(), [(5,)])
        self.assertEqual(self.cur.fetchmany(), [])
        self.assertIsNone(self.cur.fetchone())
        self.cur.execute("SELECT id FROM t WHERE id < :1 ORDER BY id", (3,))
        self.assertEqual(list(self.cur), [(1,), (2,)])


class ErrorClassTest(ServerTest):
    def setUp(self):
        super().setUp()
        self.cur.execute("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)")
        self.cur.execute("INSERT INTO t VALUES (1, 'a')")

    CASES = [
        # (statement, parameters, class, code, exact message or None)
        ("SELEC * FROM t", (), vorndb.ProgrammingError, "42601", None),
        ("SELECT * FROM nope", (), vorndb.ProgrammingError, "42P01",
         "Error: Table 'nope' does not exist"),
        ("INSERT INTO t VALUES (:1, :2)", (1, "b"), vorndb.IntegrityError, "23505",
         "Duplicate PK: 1"),
        ("SELECT * FROM t WHERE id = :1 AND name = :2", (1,), vorndb.ProgrammingError, "07001",
         None),
        ("SELECT * FROM t WHERE id = :1", (1, 2), vorndb.ProgrammingError, "07001", None),
        ("SELECT * FROM t WHERE id = 1", (5,), vorndb.ProgrammingError, "07001", None),
        ("CREATE TABLE t (id INT PRIMARY KEY)", (), vorndb.ProgrammingError, "42P07", None),
        ("INSERT INTO t VALUES (:1, :2)", ("x", "b"), vorndb.ProgrammingError, "42804", None),
        ("SELECT 1 / 0 AS x", (), vorndb.DataError, "22012", "Error: Division by zero"),
        ("SELECT name + 1 AS x FROM t", (), vorndb.ProgrammingError, "42804", None),
        ("CREATE USER nobody WITH PASSWORD :1", ("",), vorndb.DataError, "22023", None),
    ]

    def test_error_classes(self):
        for sql, params, cls, code, message in self.CASES:
            with self.subTest(sql=sql, params=params):
                with self.assertRaises(cls) as caught:
                    self.cur.execute(sql, params)
                self.assertEqual(caught.exception.code, code)
                if message is not None:
                    self.assertEqual(caught.exception.message, message)
                self.assertIn(code, str(caught.exception))
                self.assertIn(caught.exception.message, str(caught.exception))
        # The connection is still good after every error.
        self.assertEqual(self.rows("SELECT * FROM t"), [(1, "a")])

    def test_no_database_selected(self):
        with SERVER.connect() as fresh:
            with self.assertRaises(vorndb.ProgrammingError) as caught:
                fresh.cursor().execute("SELECT * FROM t")
        self.assertEqual(caught.exception.code, "3D000")

    def test_access_denied_for_a_user_without_rights(self):
        user = f"bob{next(_names)}"
        self.cur.execute(f"CREATE USER {user} WITH PASSWORD :1", ("pw-of-bob",))
        with SERVER.connect(user=user, password="pw-of-bob") as bob:
            with self.assertRaises(vorndb.ProgrammingError) as caught:
                bob.cursor().execute(f"USE {self.db}")
            self.assertEqual(caught.exception.code, "42501")
        self.cur.execute(f"GRANT READ ON DATABASE {self.db} TO {user}")
        with SERVER.connect(user=user, password="pw-of-bob", database=self.db) as bob:
            cur = bob.cursor()
            cur.execute("SELECT * FROM t")
            self.assertEqual(cur.fetchall(), [(1, "a")])
            with self.assertRaises(vorndb.ProgrammingError) as caught:
                cur.execute("INSERT INTO t VALUES (2, 'b')")
            self.assertEqual(caught.exception.code, "42501")


class ConnectTest(unittest.TestCase):
    def test_wrong_password(self):
        for user in ("admin", "nobody_here"):
            with self.subTest(user=user):
                with self.assertRaises(vorndb.OperationalError) as caught:
                    SERVER.connect(user=user, password="wrong-password")
                self.assertEqual(caught.exception.code, "28000")
                self.assertEqual(caught.exception.message, "Err: Auth Failed")
                self.assertNotIn("wrong-password", str(caught.exception))

    def test_unknown_ca_is_refused_at_connect(self):
        folder = tempfile.mkdtemp(prefix="vorndb_py_ca_")
        self.addCleanup(shutil.rmtree, folder, True)
        other_ca, _ = support.make_certificate(Path(folder))
        with self.assertRaises(vorndb.OperationalError) as caught:
            SERVER.connect(cafile=other_ca)
        self.assertIn("certificate verify failed", str(caught.exception))

    def test_host_name_checked(self):
        # The server's certificate names localhost and 127.0.0.1, nothing else.
        SERVER.connect(server_hostname="127.0.0.1").close()
        with self.assertRaises(vorndb.OperationalError):
            SERVER.connect(server_hostname="db.example.com")

    def test_database_argument(self):
        db = new_database_name()
        with SERVER.connect() as conn:
            conn.cursor().execute(f"CREATE DATABASE {db}")
        with SERVER.connect(database=db) as conn:
            cur = conn.cursor()
            cur.execute("CREATE TABLE t (id INT PRIMARY KEY)")
            cur.execute("SHOW TABLES")
            self.assertIn("t", [row[0] for row in cur.fetchall()])
        with self.assertRaises(vorndb.ProgrammingError) as caught:
            SERVER.connect(database="py_no_such_database")
        self.assertEqual(caught.exception.code, "3D000")

    def test_context_managers_close(self):
        with SERVER.connect() as conn:
            with conn.cursor() as cur:
                cur.execute("SHOW DATABASES")
                self.assertEqual(len(cur.description), 1)
            with self.assertRaises(vorndb.InterfaceError):
                cur.execute("SHOW DATABASES")
            live = conn.cursor()
        self.assertTrue(conn.closed)
        for use in (conn.cursor, conn.commit, lambda: live.execute("SHOW DATABASES"),
                    live.fetchall):
            with self.assertRaises(vorndb.InterfaceError):
                use()
        conn.close()  # closing again is harmless

        # An exception inside the block still closes, and is not swallowed.
        with self.assertRaises(vorndb.ProgrammingError):
            with SERVER.connect() as conn2:
                conn2.cursor().execute("SELEC 1")
        self.assertTrue(conn2.closed)

    def test_commit_and_rollback(self):
        with SERVER.connect() as conn:
            conn.commit()
            with self.assertRaises(vorndb.NotSupportedError):
                conn.rollback()


if __name__ == "__main__":
    unittest.main()
