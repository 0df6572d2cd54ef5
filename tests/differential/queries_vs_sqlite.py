#!/usr/bin/env python3
"""Differential test: random queries of every form (expressions, functions, IS NULL, IN,
BETWEEN, LIKE, NOT, AND/OR, aliases, DISTINCT, several aggregates, COUNT(DISTINCT), GROUP BY
with HAVING, ORDER BY several keys with LIMIT/OFFSET, INNER and LEFT JOIN, UPDATE with
computed values and DELETE) give the same rows on VornDB as on SQLite
(Python's sqlite3), over tables with NULLs and repeated values.

Run against a live server with with_server.py, which sets VORNDB_HOST, VORNDB_PORT, VORNDB_USER,
VORNDB_PASSWORD and VORNDB_CA_FILE:

    tests/tools/with_server.py build/release/src/vorndb_server -- \\
        python3 tests/differential/queries_vs_sqlite.py

VORNDB_DIFF_SEED picks the random sequence (printed at the start, so a failure can be replayed);
VORNDB_DIFF_STEPS the number of queries (default 400).

Both sides get the same text. Rows are compared as lists where ORDER BY decides the order (the
keys always end with the primary key) and as multisets otherwise; numbers are compared by value
(VornDB gives SUM, AVG and the MIN/MAX of numbers as DOUBLE, SQLite as what it summed), and
TRUE/FALSE as 1/0. The generator stays inside what both define the same way: no division by a
value that may be zero, no integer results beyond INT, texts of ASCII letters (SQLite's LIKE is
made case-sensitive, as VornDB's is), no comparison of a text with a number.
"""
import os
import random
import sqlite3
import sys
from collections import Counter

from live_server import connect, seed, vorndb

WORDS = ["apple", "Apple", "banana", "cherry", "a_b", "ab", "b", "", "zeta", "Zeta", "mango",
         "10", "9", "5a"]
KEYS = ["x", "y", "z"]
NUMERIC = ["a", "b", "id"]


def cell(rng, make, null_share=0.2):
    return None if rng.random() < null_share else make()


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    return repr(v)


class Gen:
    def __init__(self, rng):
        self.rng = rng

    def int_lit(self):
        return str(self.rng.choice([0, 1, 2, 3, -1, -2, 5, 10, 50, -20]))

    def num(self, depth=0):
        r = self.rng.random()
        if depth >= 2 or r < 0.35:
            return self.rng.choice(NUMERIC + ["c"]) if self.rng.random() < 0.75 else self.int_lit()
        choice = self.rng.randrange(9)
        if choice == 0:
            return "%s + %s" % (self.num(depth + 1), self.num(depth + 1))
        if choice == 1:
            return "%s - %s" % (self.num(depth + 1), self.num(depth + 1))
        if choice == 2:
            return "(%s) * %s" % (self.num(depth + 1), self.rng.choice(["2", "3", "-1", "a"]))
        if choice == 3:
            return "%s / %s" % (self.rng.choice(NUMERIC), self.rng.choice(["2", "3", "-4"]))
        if choice == 4:
            return "%s %% %s" % (self.rng.choice(["a", "b", "id"]), self.rng.choice(["2", "3", "-5"]))
        if choice == 5:
            return "ABS(%s)" % self.num(depth + 1)
        if choice == 6:
            return "COALESCE(%s, %s)" % (self.rng.choice(NUMERIC), self.int_lit())
        if choice == 7:
            return "-(%s)" % self.num(depth + 1)
        return self.rng.choice(["ROUND(c)", "ROUND(c, 1)", "LENGTH(s)"])

    def text(self):
        return self.rng.choice(["s", "k", "LOWER(s)", "UPPER(s)", "COALESCE(s, 'none')"])

    def cond(self, depth=0):
        rng = self.rng
        if depth < 2 and rng.random() < 0.3:
            op = rng.choice(["AND", "OR"])
            return "(%s) %s (%s)" % (self.cond(depth + 1), op, self.cond(depth + 1))
        if depth < 2 and rng.random() < 0.1:
            return "NOT (%s)" % self.cond(depth + 1)
        kind = rng.randrange(8)
        cmp = rng.choice(["=", "<>", "<", "<=", ">", ">="])
        if kind == 0:
            return "%s %s %s" % (self.num(), cmp, self.num())
        if kind == 1:
            return "%s %s %s" % (self.text(), cmp, sql_literal(rng.choice(WORDS)))
        if kind == 2:
            return "%s IS %sNULL" % (rng.choice(["a", "b", "c", "s", self.num()]),
                                     rng.choice(["", "NOT "]))
        if kind == 3:
            items = [self.int_lit() for _ in range(rng.randint(1, 4))]
            if rng.random() < 0.2:
                items.append("NULL")
            return "%s %sIN (%s)" % (rng.choice(["a", "b", "a + 1"]), rng.choice(["", "NOT "]),
                                     ", ".join(items))
        if kind == 4:
            lo = rng.randint(-20, 10)
            return "%s %sBETWEEN %d AND %d" % (self.num(), rng.choice(["", "NOT "]), lo,
                                                lo + rng.randint(0, 30))
        if kind == 5:
            pattern = rng.choice(["a%", "%a%", "_", "%e", "A%", "a\\_b", "%", "b_", "%an%a"])
            return "s %sLIKE '%s'" % (rng.choice(["", "NOT "]), pattern)
        if kind == 6:
            return "k %sIN ('x', 'z')" % rng.choice(["", "NOT "])
        return "%s %s %s" % (rng.choice(["a", "b"]), cmp, rng.choice(["b", "a", "id"]))

    def query(self):
        rng = self.rng
        form = rng.randrange(7)
        where = " WHERE " + self.cond() if rng.random() < 0.7 else ""
        if form >= 5:  # joins: t with u on u.tid = t.id, or on w against a
            kind = rng.choice(["JOIN", "INNER JOIN", "LEFT JOIN", "LEFT OUTER JOIN"])
            on = rng.choice(["u.tid = t.id", "t.id = u.tid", "u.w = t.a", "u.tid = t.id AND u.w > 0",
                             "u.tid = t.id AND u.note IS NOT NULL", "u.tid + 1 = t.id"])
            join = " FROM t %s u ON %s" % (kind, on)
            if rng.random() < 0.3:
                join += " " + rng.choice(["LEFT JOIN", "JOIN"]) + " v ON v.vid = u.w"
            if form == 5:
                items = ["t.id AS pk", "u.uid AS uk", "%s AS e0" % self.num(),
                         "%s AS e1" % rng.choice(["u.w", "u.note", "u.w + t.a", "COALESCE(u.w, -1)"])]
                if " v ON " in join:
                    items.append("v.vname AS e2")
                return "SELECT %s%s%s" % (", ".join(items), join, where), False
            select = ("t.k AS key0, COUNT(*) AS g0, COUNT(u.uid) AS g1, SUM(u.w) AS g2, "
                      "MAX(u.note) AS g3")
            return ("SELECT %s%s%s GROUP BY t.k ORDER BY key0" % (select, join, where), True)
        if form == 0:  # expressions, ordered or not
            items = [self.num() if rng.random() < 0.7 else self.text()
                     for _ in range(rng.randint(1, 4))]
            select = ", ".join("%s AS e%d" % (e, i) for i, e in enumerate(items))
            sql = "SELECT id AS pk, %s FROM t%s" % (select, where)
            if rng.random() < 0.6:
                keys = ", ".join("e%d %s" % (i, rng.choice(["ASC", "DESC"]))
                                 for i in rng.sample(range(len(items)), rng.randint(1, len(items))))
                sql += " ORDER BY %s, pk" % keys
                if rng.random() < 0.5:
                    sql += " LIMIT %d" % rng.randint(0, 8)
                    if rng.random() < 0.5:
                        sql += " OFFSET %d" % rng.randint(0, 5)
                return sql, True
            return sql, False
        if form == 1:  # DISTINCT
            items = rng.sample(["a", "k", "s", "a % 2", "b / 10", "LOWER(s)", "a IS NULL"],
                               rng.randint(1, 2))
            return ("SELECT DISTINCT %s FROM t%s" %
                    (", ".join("%s AS d%d" % (e, i) for i, e in enumerate(items)), where), False)
        aggregates = ["COUNT(*)", "COUNT(a)", "COUNT(DISTINCT a)", "COUNT(DISTINCT k)", "SUM(a)",
                      "SUM(b)", "SUM(c)", "AVG(a)", "MIN(b)", "MAX(b)", "MIN(s)", "MAX(s)",
                      "MIN(c)", "MAX(%s)" % self.num(1), "SUM(%s)" % self.num(1),
                      "COUNT(DISTINCT s)", "SUM(DISTINCT a)"]
        chosen = rng.sample(aggregates, rng.randint(1, 4))
        if form == 2:  # aggregates over the whole table
            return ("SELECT %s FROM t%s" %
                    (", ".join("%s AS g%d" % (e, i) for i, e in enumerate(chosen)), where), False)
        keys = rng.sample(["k", "a", "a % 3", "s IS NULL", "LOWER(s)"], rng.randint(1, 2))
        select = ", ".join(["%s AS key%d" % (e, i) for i, e in enumerate(keys)] +
                           ["%s AS g%d" % (e, i) for i, e in enumerate(chosen)])
        sql = "SELECT %s FROM t%s GROUP BY %s" % (select, where, ", ".join(keys))
        if rng.random() < 0.4:
            sql += " HAVING %s" % rng.choice(["COUNT(*) > 1", "SUM(b) > 0", "MIN(a) IS NOT NULL",
                                             "COUNT(*) >= 2 OR MAX(b) < 0"])
        if form == 4:
            sql += " ORDER BY %s" % ", ".join(
                "key%d %s" % (i, rng.choice(["ASC", "DESC"])) for i in range(len(keys)))
            # Equal keys can remain only when a key is not unique per group; never here, as
            # every GROUP BY expression is a key of the order.
            return sql, True
        return sql, False


def normal(v):
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, (int, float)):
        return round(float(v), 6) + 0.0
    return v


def main():
    steps = int(os.environ.get("VORNDB_DIFF_STEPS", "400"))
    rng = random.Random(seed())
    conn = connect()
    cur = conn.cursor()
    cur.execute("CREATE DATABASE querydiff")
    cur.execute("USE querydiff")
    schema = "CREATE TABLE t (id INT PRIMARY KEY, a INT, b INT, c DOUBLE, s TEXT, k TEXT)"
    cur.execute(schema)
    lite = sqlite3.connect(":memory:")
    lite.execute("PRAGMA case_sensitive_like = ON")
    lite.execute(schema.replace("INT PRIMARY KEY", "INTEGER PRIMARY KEY")
                 .replace(" INT,", " INTEGER,").replace("DOUBLE", "REAL"))

    rows = []
    for i in range(1, 61):
        rows.append((i,
                     cell(rng, lambda: rng.randint(-3, 6)),
                     cell(rng, lambda: rng.randint(-60, 60)),
                     cell(rng, lambda: rng.randint(-40, 40) / 4),
                     cell(rng, lambda: rng.choice(WORDS)),
                     cell(rng, lambda: rng.choice(KEYS), 0.1)))
    for start in range(0, len(rows), 20):
        values = ", ".join("(%s)" % ", ".join(sql_literal(v) for v in row)
                           for row in rows[start:start + 20])
        cur.execute("INSERT INTO t VALUES " + values)
        lite.execute("INSERT INTO t VALUES " + values)
    # u: rows that name a row of t (some twice, some a missing one, some none); v: names of w.
    for table, make in (
            ("u (uid INT PRIMARY KEY, tid INT, w INT, note TEXT)",
             lambda i: (i, cell(rng, lambda: rng.randint(1, 70)), cell(rng, lambda: rng.randint(-6, 8)),
                        cell(rng, lambda: rng.choice(WORDS)))),
            ("v (vid INT PRIMARY KEY, vname TEXT)",
             lambda i: (i - 6, cell(rng, lambda: rng.choice(WORDS))))):
        cur.execute("CREATE TABLE " + table)
        lite.execute("CREATE TABLE " + table.replace("INT PRIMARY KEY", "INTEGER PRIMARY KEY")
                     .replace(" INT,", " INTEGER,"))
        values = ", ".join("(%s)" % ", ".join(sql_literal(v) for v in make(i)) for i in range(1, 16 if table[0] == "v" else 81))
        cur.execute("INSERT INTO %s VALUES %s" % (table.split()[0], values))
        lite.execute("INSERT INTO %s VALUES %s" % (table.split()[0], values))

    gen = Gen(rng)
    failures = 0
    for step in range(steps):
        sql, ordered = gen.query()
        try:
            want = [tuple(normal(v) for v in r) for r in lite.execute(sql)]
        except sqlite3.Error as e:
            print("generator error (SQLite refused) %r: %s" % (sql, e))
            failures += 1
            continue
        try:
            cur.execute(sql)
            got = [tuple(normal(v) for v in r) for r in cur.fetchall()]
        except vorndb.Error as e:
            failures += 1
            print("step %d: VornDB refused %r: %s" % (step, sql, e))
            continue
        same = got == want if ordered else Counter(got) == Counter(want)
        if not same:
            failures += 1
            print("step %d: %r\n  VornDB %r\n  SQLite %r" % (step, sql, got[:10], want[:10]))
        if failures > 20:
            break
    # Changes: UPDATE with computed values and DELETE, with WHERE of every form; the whole table
    # must agree after each. Values stay small (no result beyond INT).
    def table_rows(which):
        query = "SELECT * FROM t ORDER BY id"
        if which == "vorndb":
            cur.execute(query)
            return [tuple(normal(v) for v in r) for r in cur.fetchall()]
        return [tuple(normal(v) for v in r) for r in lite.execute(query)]

    changes = 0
    sets = ["a = a + 1", "a = -a", "b = COALESCE(b, 0) - a", "b = ABS(b)", "c = c * 2",
            "c = c + a", "s = UPPER(s)", "s = LOWER(k)", "k = 'x'", "a = LENGTH(s)", "c = ROUND(c)"]
    for step in range(max(10, steps // 10)):
        if rng.random() < 0.8:
            chosen = rng.sample(sets, rng.randint(1, 3))
            if len({c.split(" =")[0] for c in chosen}) < len(chosen):
                continue
            # "AND id >= 0" keeps it out of the first model (one `column op literal` condition,
            # whose rules differ from SQL's on NULL).
            sql = "UPDATE t SET %s WHERE (%s) AND id >= 0" % (", ".join(chosen), gen.cond())
        else:
            sql = "DELETE FROM t WHERE %s AND id %% 3 = %d" % (gen.cond(), rng.randrange(3))
        try:
            lite.execute(sql)
        except sqlite3.Error as e:
            print("generator error (SQLite refused) %r: %s" % (sql, e))
            failures += 1
            continue
        try:
            cur.execute(sql)
        except vorndb.Error as e:
            failures += 1
            print("change %d: VornDB refused %r: %s" % (step, sql, e))
            continue
        changes += 1
        got, want = table_rows("vorndb"), table_rows("sqlite")
        if got != want:
            failures += 1
            print("change %d: %r\n  VornDB %r\n  SQLite %r" % (step, sql, got[:8], want[:8]))
            break
    print("%d queries, %d changes, %d failures" % (steps, changes, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
