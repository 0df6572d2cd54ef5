#!/usr/bin/env python3
"""Differential test: statements with parameters, run on VornDB (through the Python driver and
the structured exchange) and on SQLite (Python's sqlite3) side by side, must agree.

Run against a live server with with_server.py, which sets VORNDB_HOST, VORNDB_PORT, VORNDB_USER,
VORNDB_PASSWORD and VORNDB_CA_FILE:

    tests/tools/with_server.py build/release/src/vorndb_server -- \
        python3 tests/differential/params_vs_sqlite.py

VORNDB_DIFF_SEED picks the random sequence (printed at the start, so a failure can be replayed);
VORNDB_DIFF_STEPS the number of statements (default 600).

What is compared, statement by statement:
- INSERT of rows whose values are all parameters: texts with both quote characters, backslashes,
  non-ASCII and SQL-looking words, integers across the 32-bit range, doubles, booleans, NULLs;
  ids from a small range, so that duplicate keys happen: both refuse (an IntegrityError on both
  sides) or both insert.
- UPDATE and DELETE with parameters in SET and WHERE: the same number of rows changed.
- SELECT with a parameter in the WHERE comparison (=, <>, <, <=, >, >=) on every column type:
  the same rows with the same typed values (VornDB's BOOL against SQLite's 0/1) in id order.
After the run the whole tables are compared once more.

Where VornDB's comparisons are known to differ from SQL's, the statements stay clear of the
difference instead of hiding it in the comparison: a NULL is "not equal" to any other value in
VornDB (so `<>` is asked together with IS NOT NULL), and numbers closer than 2^-52 are equal (so
no double is that close to another).
"""
import os
import random
import sqlite3
import sys

from live_server import connect, vorndb

COLUMNS = [("id", "INT", "INTEGER"), ("n", "INT", "INTEGER"), ("d", "DOUBLE", "REAL"),
           ("s", "TEXT", "TEXT"), ("f", "BOOL", "INTEGER")]
TEXT_PIECES = ["a", "b", "O'Brien", '"q"', "\\", "caf\u00e9", "\U0001F600", " ", "--", "/*",
               "' OR '1'='1", "; DROP TABLE t; --", "$1", ":1", "NULL", "",
               "2024-01-02", "2024-01-02 03:04:05.5", "123e4567-e89b-12d3-a456-426614174000"]
OPS = ["=", "<>", "<", "<=", ">", ">="]


def random_value(rng: random.Random, kind: str):
    if rng.random() < 0.15:
        return None
    if kind == "INT":
        return rng.choice([0, 1, -1, 7, 42, 2**31 - 1, -(2**31), rng.randint(-1000, 1000)])
    if kind == "DOUBLE":
        return rng.choice([0.0, -0.5, 2.5, 1e300, 0.1, rng.uniform(-1000, 1000)])
    if kind == "TEXT":
        return "".join(rng.choice(TEXT_PIECES) for _ in range(rng.randint(0, 4)))
    return rng.choice([True, False])


def comparable(kind: str, value):
    """SQLite keeps booleans as 0 and 1."""
    if kind == "BOOL" and value is not None:
        return bool(value)
    return value


class Mismatch(Exception):
    pass


def main() -> int:
    seed = int(os.environ.get("VORNDB_DIFF_SEED", random.SystemRandom().randrange(2**32)))
    steps = int(os.environ.get("VORNDB_DIFF_STEPS", "600"))
    print(f"params_vs_sqlite: seed {seed}, {steps} statements", flush=True)
    rng = random.Random(seed)

    conn = connect()
    cur = conn.cursor()
    cur.execute("CREATE DATABASE diff")
    cur.execute("USE diff")
    cur.execute("CREATE TABLE t (" + ", ".join(
        f"{name} {vtype}" + (" PRIMARY KEY" if name == "id" else "")
        for name, vtype, _ in COLUMNS) + ")")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (" + ", ".join(
        f"{name} {stype}" + (" PRIMARY KEY" if name == "id" else "")
        for name, _, stype in COLUMNS) + ")")

    def both(sql_vorn: str, sql_lite: str, params: list, what: str):
        """Runs one statement on both; gives (vorn rows or rowcount, lite ...) or raises."""
        vorn_error = lite_error = None
        try:
            cur.execute(sql_vorn, params)
            vorn = cur.fetchall() if cur.description else cur.rowcount
        except vorndb.IntegrityError as e:
            vorn_error = e
        try:
            c = lite.execute(sql_lite, params)
            lite_result = c.fetchall() if c.description else c.rowcount
        except sqlite3.IntegrityError as e:
            lite_error = e
        if (vorn_error is None) != (lite_error is None):
            raise Mismatch(f"{what}: VornDB {vorn_error or 'ok'}, SQLite {lite_error or 'ok'}")
        if vorn_error is not None:
            return None, None
        return vorn, lite_result

    def compare_rows(vorn, lite_rows, what):
        kinds = [kind for _, kind, _ in COLUMNS]
        lite_rows = [tuple(comparable(k, v) for k, v in zip(kinds, row)) for row in lite_rows]
        vorn_rows = [tuple(row) for row in vorn]
        if vorn_rows != lite_rows:
            raise Mismatch(f"{what}:\n  VornDB {vorn_rows}\n  SQLite {lite_rows}")

    columns = ", ".join(name for name, _, _ in COLUMNS)
    try:
        for step in range(steps):
            roll = rng.random()
            if roll < 0.4:
                row = [rng.randint(1, 60)] + [random_value(rng, k) for _, k, _ in COLUMNS[1:]]
                both("INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
                     "INSERT INTO t VALUES (?, ?, ?, ?, ?)", row, f"step {step} insert {row}")
            elif roll < 0.55:
                name, kind, _ = rng.choice(COLUMNS[1:])
                value = random_value(rng, kind)
                bound = rng.randint(1, 60)
                v, l = both(f"UPDATE t SET {name} = $1 WHERE id < $2",
                            f"UPDATE t SET {name} = ? WHERE id < ?", [value, bound],
                            f"step {step} update {name}={value!r} id<{bound}")
                if v != l:
                    raise Mismatch(f"step {step} update: VornDB {v} rows, SQLite {l}")
            elif roll < 0.65:
                bound = rng.randint(1, 60)
                op = rng.choice([">", "="])
                v, l = both(f"DELETE FROM t WHERE id {op} $1", f"DELETE FROM t WHERE id {op} ?",
                            [bound], f"step {step} delete id {op} {bound}")
                if v != l:
                    raise Mismatch(f"step {step} delete: VornDB {v} rows, SQLite {l}")
            else:
                name, kind, _ = rng.choice(COLUMNS)
                value = random_value(rng, kind)
                while value is None:
                    value = random_value(rng, kind)
                if kind == "BOOL":
                    op = rng.choice(["=", "<>"])
                else:
                    op = rng.choice(OPS)
                where = f"{name} {op} $1" + (f" AND {name} IS NOT NULL" if op == "<>" else "")
                v, l = both(f"SELECT {columns} FROM t WHERE {where} ORDER BY id",
                            f"SELECT {columns} FROM t WHERE {where.replace('$1', '?')} ORDER BY id",
                            [value],
                            f"step {step} select {name} {op} {value!r}")
                compare_rows(v, l, f"step {step} select {name} {op} {value!r}")
        v, l = both(f"SELECT {columns} FROM t ORDER BY id", f"SELECT {columns} FROM t ORDER BY id",
                    [], "the whole table")
        compare_rows(v, l, "the whole table at the end")
    except Mismatch as e:
        print(f"params_vs_sqlite: MISMATCH (seed {seed}): {e}", file=sys.stderr)
        return 1
    finally:
        conn.close()
    print(f"params_vs_sqlite: {steps} statements agreed (seed {seed})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
