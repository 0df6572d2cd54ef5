#!/usr/bin/env python3
"""Differential test: what the shell prints as CSV and as JSON, read back by Python's csv and json
modules, must be exactly the rows SQLite (Python's sqlite3) holds for the same inserts.

Run against a live server with with_server.py, which sets VORNDB_HOST, VORNDB_PORT, VORNDB_USER,
VORNDB_PASSWORD and VORNDB_CA_FILE:

    tests/tools/with_server.py build/release/src/vorndb_server -- \
        python3 tests/differential/shell_vs_sqlite.py --cli build/release/src/bin/cli/vorndb_cli

VORNDB_DIFF_SEED picks the random rows (printed at the start, so a failure can be replayed).

The rows go in through the Python driver with parameters, so that any text can be stored (both
quote characters, commas, CR and LF, separators of CSV, SQL comment marks, NULL against 'NULL'
and the empty text). Then `vorndb_cli --csv` and `vorndb_cli --json` print the table: the CSV
must parse under RFC 4180 (the csv module with CR LF line ends) to the same texts, with NULL an
empty unquoted field and the empty text a quoted one; the JSON must parse to the same typed
values, NULL as null.
"""
import argparse
import csv
import io
import json
import random
import sqlite3
import subprocess
import sys

from live_server import connect, seed, vorndb

PIECES = ["a", ",", '"', "'", "\r", "\n", "\r\n", " ", ";", "--", "/*", "NULL", "caf\u00e9",
          "\U0001F600", "\t", "x,y", '""', "\\"]


def random_text(rng):
    if rng.random() < 0.15:
        return None
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 5)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--rows", type=int, default=300)
    args = parser.parse_args()
    rng = random.Random(seed())

    conn = connect()
    cur = conn.cursor()
    cur.execute("CREATE DATABASE shelldiff")
    cur.execute("USE shelldiff")
    cur.execute("CREATE TABLE t (id INT PRIMARY KEY, s TEXT, n INT, d DOUBLE, b BOOL)")
    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, n INTEGER, d REAL, b INTEGER)")
    for i in range(args.rows):
        row = (i, random_text(rng),
               None if rng.random() < 0.1 else rng.randint(-2**31, 2**31 - 1),
               None if rng.random() < 0.1 else rng.choice([0.1, -2.5, 1e300, 0.0, 123.25]),
               None if rng.random() < 0.1 else rng.random() < 0.5)
        cur.execute("INSERT INTO t VALUES (:1, :2, :3, :4, :5)", row)
        lite.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)", row)
    conn.close()
    want = [(i, s, n, d, None if b is None else bool(b))
            for i, s, n, d, b in lite.execute("SELECT * FROM t ORDER BY id")]

    def shell(fmt):
        result = subprocess.run([args.cli, "-d", "shelldiff", fmt, "-c", "SELECT * FROM t ORDER BY id"],
                                capture_output=True, check=False)
        if result.returncode != 0:
            sys.exit("vorndb_cli %s failed (%d): %s" % (fmt, result.returncode,
                                                         result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8")

    failures = 0
    # CSV: every record ends with CR LF; fields parse back to the stored texts.
    text = shell("--csv")
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    header = next(reader)
    if header != ["id", "s", "n", "d", "b"]:
        sys.exit("CSV header %r" % header)
    raw_fields = quoted_empty_fields(text)
    if len(raw_fields) != len(want) + 1:
        sys.exit("CSV has %d records, want %d and the header" % (len(raw_fields) - 1, len(want)))
    for k, (record, expected) in enumerate(zip(reader, want)):
        i, s, n, d, b = expected
        got_s = record[1]
        # NULL is an empty unquoted field, the empty text a quoted one.
        if s is None:
            ok = got_s == "" and not raw_fields[k + 1][1]
        elif s == "":
            ok = got_s == "" and raw_fields[k + 1][1]
        else:
            ok = got_s == s
        ok = ok and record[0] == str(i)
        ok = ok and record[2] == ("" if n is None else str(n))
        ok = ok and (record[3] == "" if d is None else float(record[3]) == d)
        ok = ok and record[4] == ("" if b is None else ("true" if b else "false"))
        if not ok:
            failures += 1
            print("CSV row %d: got %r, want %r" % (i, record, expected))
    # JSON: typed values.
    rows = json.loads(shell("--json"))
    for got, expected in zip(rows, want):
        as_tuple = (got["id"], got["s"], got["n"], got["d"], got["b"])
        if as_tuple != expected:
            failures += 1
            print("JSON row: got %r, want %r" % (as_tuple, expected))
    if len(rows) != len(want):
        failures += 1
        print("JSON has %d rows, want %d" % (len(rows), len(want)))
    print("rows compared:", len(want), "failures:", failures)
    return 1 if failures else 0


def quoted_empty_fields(text):
    """For each record, for each field: whether it was written as "" (a quoted empty field).
    Raises ValueError where a field is not followed by "," or CR LF."""
    records = []
    fields = []
    i = 0
    n = len(text)
    while i < n:
        if text[i] == '"':
            j = i + 1
            while True:
                j = text.index('"', j)
                if text.startswith('""', j):
                    j += 2
                    continue
                break
            fields.append(j == i + 1)
            i = j + 1
        else:
            while i < n and text[i] not in ",\r\n":
                i += 1
            fields.append(False)
        if text.startswith(",", i):
            i += 1
        elif text.startswith("\r\n", i):
            records.append(fields)
            fields = []
            i += 2
        else:
            raise ValueError("a record does not end with CR LF at offset %d" % i)
    return records


if __name__ == "__main__":
    sys.exit(main())
