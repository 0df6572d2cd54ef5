#!/usr/bin/env python3
"""Differential test: literals written in statement text (negative numbers, exponents, quotes
doubled inside texts) mean the same on VornDB as on SQLite (Python's sqlite3).

Run against a live server with with_server.py, which sets VORNDB_HOST, VORNDB_PORT, VORNDB_USER,
VORNDB_PASSWORD and VORNDB_CA_FILE:

    tests/tools/with_server.py build/release/src/vorndb_server -- \
        python3 tests/differential/literals_vs_sqlite.py

VORNDB_DIFF_SEED picks the random sequence (printed at the start, so a failure can be replayed);
VORNDB_DIFF_STEPS the number of rows and of queries (default 300).

Every statement is the same text on both sides, sent as text (no parameters): INSERTs of rows
whose values are random literals, then WHERE comparisons of each column with a random literal.
The stored rows and the ids each query finds must agree. Texts are single-quoted (SQLite reads a
double-quoted word as a name first); double-quoted texts are covered by the parser's tests.
"""
import os
import random
import sqlite3
import sys

from live_server import connect, seed, vorndb

PIECES = ["a", "'", "''", '"', ";", "--", "/*", " ", "it's", "caf\u00e9", "NULL"]
OPS = ["=", "<>", "<", "<=", ">", ">="]


def int_literal(rng):
    value = rng.choice([0, 1, -1, -5, 42, -42, 2**31 - 1, -(2**31), rng.randint(-10**6, 10**6)])
    text = str(value)
    if value < 0 and rng.random() < 0.3:
        text = "- " + text[1:]  # a space between the sign and the digits
    return text


def double_literal(rng):
    mantissa = rng.choice(["1", "2.5", "0.125", "123.456", "7", "9.75"])
    exponent = rng.choice(["", "e3", "E-2", "e+1", "e0", "E10", "e-5"])
    sign = rng.choice(["", "-"])
    return sign + mantissa + exponent


def text_literal(rng):
    text = "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 4)))
    return "'" + text.replace("'", "''") + "'"


def main():
    steps = int(os.environ.get("VORNDB_DIFF_STEPS", "300"))
    rng = random.Random(seed())
    conn = connect()
    cur = conn.cursor()
    cur.execute("CREATE DATABASE literaldiff")
    cur.execute("USE literaldiff")
    cur.execute("CREATE TABLE t (id INT PRIMARY KEY, n INT, d DOUBLE, s TEXT)")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, d REAL, s TEXT)")

    failures = 0
    for i in range(steps):
        sql = "INSERT INTO t VALUES (%d, %s, %s, %s)" % (
            i, int_literal(rng), double_literal(rng), text_literal(rng))
        try:
            cur.execute(sql)
        except vorndb.Error as e:
            failures += 1
            print("VornDB refused %r: %s" % (sql, e))
            continue
        lite.execute(sql)

    def rows(query):
        cur.execute(query)
        return [tuple(r) for r in cur.fetchall()]

    got = rows("SELECT * FROM t ORDER BY id")
    want = [tuple(r) for r in lite.execute("SELECT * FROM t ORDER BY id")]
    if got != want:
        failures += 1
        for g, w in zip(got, want):
            if g != w:
                print("stored row differs: VornDB %r, SQLite %r" % (g, w))
                break
        if len(got) != len(want):
            print("VornDB holds %d rows, SQLite %d" % (len(got), len(want)))

    for _ in range(steps):
        column, literal = rng.choice([("n", int_literal), ("n", double_literal),
                                      ("d", double_literal), ("d", int_literal),
                                      ("s", text_literal)])
        op = rng.choice(OPS)
        query = "SELECT id FROM t WHERE %s %s %s ORDER BY id" % (column, op, literal(rng))
        got_ids = [r[0] for r in rows(query)]
        want_ids = [r[0] for r in lite.execute(query)]
        if got_ids != want_ids:
            failures += 1
            print("%s: VornDB %d rows, SQLite %d rows" % (query, len(got_ids), len(want_ids)))
    conn.close()
    print("rows:", steps, "queries:", steps, "failures:", failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
