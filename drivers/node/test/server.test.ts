// The driver against a real VornDB server started from VORNDB_SERVER_BIN.

import { strict as assert } from "node:assert";
import { after, before, describe, test } from "node:test";

import {
  AuthError,
  ConnectionError,
  type Connection,
  type ConnectOptions,
  IntegrityError,
  ProgrammingError,
  type QueryResult,
  SyntaxOrAccessError,
  connect,
} from "../src/index";
import { type RealServer, SKIP_WITHOUT_SERVER, startServer, uniqueName } from "../test-support/real-server";
import { OTHER_CA, TEST_CERT } from "../test-support/tls-material";

// A fault that leaves a promise unsettled fails its test at this bound instead of hanging the run.
describe("against a real server", { skip: SKIP_WITHOUT_SERVER, timeout: 120_000 }, () => {
  let server: RealServer;
  const open: Connection[] = [];

  before(async () => {
    server = await startServer();
  });
  after(async () => {
    await Promise.all(open.map((c) => c.close()));
    await server?.stop();
  });

  // An admin connection on a database of its own.
  async function freshDatabase(prefix: string): Promise<{ conn: Connection; db: string }> {
    const conn = await server.connectAdmin();
    open.push(conn);
    const db = uniqueName(prefix);
    await conn.query(`CREATE DATABASE ${db}`);
    await conn.query(`USE ${db}`);
    return { conn, db };
  }

  function rejectsWith(code: string, cls: Function, message?: string | RegExp) {
    return (e: unknown) => {
      assert.ok(e instanceof cls, `${String(e)} is not a ${cls.name}`);
      const err = e as { code: string; message: string };
      assert.equal(err.code, code);
      if (typeof message === "string") assert.equal(err.message, message);
      else if (message) assert.match(err.message, message);
      return true;
    };
  }

  test("shared scenario", async () => {
    const conn = await server.connectAdmin();
    const db = uniqueName("node_shared");
    const created = await conn.query(`CREATE DATABASE ${db}`);
    assert.equal(created.kind, "completion");
    assert.equal(created.rowCount, null);
    const used = await conn.query(`USE ${db}`);
    assert.equal(used.message, `Database changed to '${db}'.`);
    const table = await conn.query("CREATE TABLE people (id INT PRIMARY KEY, name TEXT, score DOUBLE, ok BOOL)");
    assert.equal(table.message, "Query OK. Table 'people' created.");

    const both = `O'Brien "the quote"`;
    const inserted = await conn.query("INSERT INTO people VALUES ($1, $2, $3, $4), ($5, $6, $7, $8)", [
      1, both, 2.5, true, 2, null, null, false,
    ]);
    assert.equal(inserted.kind, "completion");
    assert.equal(inserted.rowCount, 2);
    await conn.query("INSERT INTO people VALUES (3, 'NULL', 0.25, true)");

    const r = await conn.query("SELECT * FROM people ORDER BY id");
    assert.equal(r.kind, "table");
    assert.deepEqual(r.columns, [
      { name: "id", type: "INT" },
      { name: "name", type: "TEXT" },
      { name: "score", type: "DOUBLE" },
      { name: "ok", type: "BOOL" },
    ]);
    assert.deepEqual(r.rows, [
      { id: 1, name: both, score: 2.5, ok: true },
      { id: 2, name: null, score: null, ok: false },
      { id: 3, name: "NULL", score: 0.25, ok: true },
    ]);
    assert.equal(r.rowCount, 3);

    await assert.rejects(
      conn.query("INSERT INTO people VALUES ($1, $2, $3, $4)", [1, "again", 1.5, false]),
      rejectsWith("23505", IntegrityError, "Duplicate PK: 1"),
    );
    await assert.rejects(conn.query("SELEC * FROM people"), rejectsWith("42601", SyntaxOrAccessError, /^Syntax Err: /));
    await assert.rejects(
      conn.query("SELECT * FROM people WHERE id = $1 AND name = $2", [1]),
      rejectsWith("07001", ProgrammingError),
    );
    // Nothing above changed the table.
    assert.equal((await conn.query("SELECT COUNT(*) FROM people")).rowArrays[0]![0], 3);
    await conn.close();
  });

  test("every column type round-trips through parameters", async () => {
    const { conn } = await freshDatabase("node_types");
    await conn.query("CREATE TABLE t (id INT PRIMARY KEY, name TEXT, score DOUBLE, ok BOOL, at TIMESTAMP, uid UUID)");
    const uuid = "123e4567-e89b-12d3-a456-426614174000";
    // [sent, read back] for name, score, ok, at, uid.
    const cases: [unknown[], unknown[]][] = [
      [[`it's`, 0.1, true, "2024-02-29 13:45:59.123456", uuid], [`it's`, 0.1, true, "2024-02-29 13:45:59.123456", uuid]],
      [[`say "hi"`, -1e300, false, "1999-12-31 23:59:59", uuid], [`say "hi"`, -1e300, false, "1999-12-31 23:59:59", uuid]],
      [[`both ' and "`, 5e-324, true, "2000-01-01 00:00:00.5", null], [`both ' and "`, 5e-324, true, "2000-01-01 00:00:00.500", null]],
      [["C:\\dir\\n \\\\ end\\", 1.7976931348623157e308, null, null, null], ["C:\\dir\\n \\\\ end\\", 1.7976931348623157e308, null, null, null]],
      [["žluťoučký kůň 日本語 🐘", 2147483647, true, null, null], ["žluťoučký kůň 日本語 🐘", 2147483647, true, null, null]],
      [["line\nbreak\ttab $1 -- not a comment", -0.5, false, null, null], ["line\nbreak\ttab $1 -- not a comment", -0.5, false, null, null]],
      [["", null, null, new Date(Date.UTC(2024, 6, 4, 9, 8, 7, 6)), null], ["", null, null, "2024-07-04 09:08:07.006", null]],
      [["NULL", 3, null, "2024-01-02 03:04:05.123456789", null], ["NULL", 3, null, "2024-01-02 03:04:05.123456789", null]],
      [[null, null, null, null, null], [null, null, null, null, null]],
    ];
    for (const [i, [sent]] of cases.entries()) {
      const r = await conn.query("INSERT INTO t (id, name, score, ok, at, uid) VALUES ($1, $2, $3, $4, $5, $6)", [i, ...sent]);
      assert.equal(r.rowCount, 1);
    }
    const all = await conn.query("SELECT * FROM t ORDER BY id");
    assert.deepEqual(
      all.columns.map((c) => c.type),
      ["INT", "TEXT", "DOUBLE", "BOOL", "TIMESTAMP", "UUID"],
    );
    assert.deepEqual(
      all.rowArrays,
      cases.map(([, back], i) => [i, ...back]),
    );
    // A bound text matches its stored value exactly, whatever characters it holds.
    for (const [i, [sent]] of cases.entries()) {
      if (typeof sent[0] !== "string") continue;
      const r = await conn.query("SELECT id FROM t WHERE name = $1", [sent[0]]);
      assert.deepEqual(r.rowArrays, [[i]], `name ${JSON.stringify(sent[0])}`);
    }
  });

  test("text literals in either quote kind, and INT bounds", async () => {
    const { conn } = await freshDatabase("node_literals");
    await conn.query("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
    // The statement text has no negative number literals: the lower bound goes as a parameter.
    await conn.query(`INSERT INTO t VALUES (2147483647, "it's"), ($1, 'say "hi"')`, [-2147483648]);
    const r = await conn.query("SELECT * FROM t ORDER BY id");
    assert.deepEqual(r.rowArrays, [
      [-2147483648, `say "hi"`],
      [2147483647, "it's"],
    ]);
  });

  test("NULL and the text 'NULL' stay distinct", async () => {
    const { conn } = await freshDatabase("node_nulls");
    await conn.query("CREATE TABLE t (id INT PRIMARY KEY, name TEXT)");
    await conn.query("INSERT INTO t VALUES (1, NULL), (2, 'NULL'), ($1, $2), ($3, $4)", [3, null, 4, "NULL"]);
    const r = await conn.query("SELECT * FROM t ORDER BY id");
    assert.deepEqual(r.rowArrays, [
      [1, null],
      [2, "NULL"],
      [3, null],
      [4, "NULL"],
    ]);
    const textual = await conn.query("SELECT id FROM t WHERE name = $1 ORDER BY id", ["NULL"]);
    assert.deepEqual(textual.rowArrays, [[2], [4]]);
    const missing = await conn.query("SELECT id FROM t WHERE name IS NULL ORDER BY id");
    assert.deepEqual(missing.rowArrays, [[1], [3]]);
  });

  test("rowCount of each kind of statement", async () => {
    const { conn } = await freshDatabase("node_counts");
    const steps: [string, unknown[], Partial<QueryResult>][] = [
      ["CREATE TABLE t (id INT PRIMARY KEY, name TEXT)", [], { kind: "completion", rowCount: null }],
      ["INSERT INTO t VALUES ($1, $2), ($3, $4), ($5, $6)", [1, "a", 2, "b", 3, "c"], { kind: "completion", rowCount: 3 }],
      ["UPDATE t SET name = $1 WHERE id > $2", ["z", 1], { rowCount: 2, message: "Query OK. 2 rows updated." }],
      ["UPDATE t SET name = $1 WHERE id = $2", ["z", 99], { rowCount: 0 }],
      ["DELETE FROM t WHERE id = $1", [3], { rowCount: 1, message: "Query OK. 1 rows deleted." }],
      ["SELECT name FROM t WHERE id > $1", [0], { kind: "table", rowCount: 2, message: null }],
      ["SELECT name FROM t WHERE id > $1", [100], { kind: "table", rowCount: 0 }],
    ];
    for (const [sql, params, expected] of steps) {
      const r = await conn.query(sql, params);
      for (const [key, value] of Object.entries(expected)) {
        assert.deepEqual(r[key as keyof QueryResult], value, `${sql}: ${key}`);
      }
    }
  });

  test("fifty statements fired without waiting each get their own answer; a failing one rejects alone", async () => {
    const { conn } = await freshDatabase("node_queue");
    await conn.query("CREATE TABLE q (id INT PRIMARY KEY, name TEXT)");
    // Even k inserts id k/2; odd k reads back id (k-1)/2; k = 25 repeats id 0 and must fail.
    const calls = Array.from({ length: 50 }, (_, k) => {
      if (k === 25) return conn.query("INSERT INTO q VALUES ($1, $2)", [0, "dup"]);
      const id = k >> 1;
      return k % 2 === 0
        ? conn.query("INSERT INTO q VALUES ($1, $2)", [id, `n${id}`])
        : conn.query("SELECT id, name FROM q WHERE id = $1", [id]);
    });
    const outcomes = await Promise.allSettled(calls);
    outcomes.forEach((o, k) => {
      if (k === 25) {
        assert.equal(o.status, "rejected");
        assert.ok((o as PromiseRejectedResult).reason instanceof IntegrityError);
        assert.equal((o as PromiseRejectedResult).reason.message, "Duplicate PK: 0");
        return;
      }
      assert.equal(o.status, "fulfilled", `statement ${k}: ${String((o as PromiseRejectedResult).reason)}`);
      const r = (o as PromiseFulfilledResult<QueryResult>).value;
      const id = k >> 1;
      if (k % 2 === 0) assert.equal(r.rowCount, 1, `insert ${k}`);
      else assert.deepEqual(r.rows, [{ id, name: `n${id}` }], `select ${k}`);
    });
    const count = await conn.query("SELECT COUNT(*) FROM q");
    assert.equal(count.rowArrays[0]![0], 25);
  });

  test("database option selects the database at login; an unknown one is refused", async () => {
    const { db } = await freshDatabase("node_dbopt");
    const conn = await server.connectAdmin({ database: db });
    open.push(conn);
    await conn.query("CREATE TABLE t (id INT PRIMARY KEY)");
    assert.deepEqual((await conn.query("SHOW TABLES")).rowArrays.flat(), ["t"]);
    await assert.rejects(server.connectAdmin({ database: uniqueName("node_missing") }), (e: unknown) => {
      assert.ok(e instanceof ProgrammingError, String(e));
      assert.equal(e.code.slice(0, 2), "3D");
      return true;
    });
  });

  test("a wrong password is an AuthError with the server's text", async () => {
    await assert.rejects(connect(server.options({ password: `${server.adminPassword}x` })), (e: unknown) => {
      assert.ok(e instanceof AuthError, String(e));
      assert.equal(e.code, "28000");
      assert.equal(e.message, "Err: Auth Failed");
      assert.ok(!e.message.includes(server.adminPassword));
      return true;
    });
  });

  test("a certificate the given CA did not sign, or a wrong name, is refused", async () => {
    const refused: Partial<ConnectOptions>[] = [
      { caFile: undefined, ca: OTHER_CA },
      { caFile: undefined, ca: TEST_CERT },
      { servername: "db.example.com" },
    ];
    for (const extra of refused) {
      await assert.rejects(connect(server.options(extra)), (e: unknown) => {
        assert.ok(e instanceof ConnectionError, `${JSON.stringify(Object.keys(extra))}: ${String(e)}`);
        assert.match(e.message, /certificate was not accepted/);
        return true;
      });
    }
  });

  test("close rejects what is pending and everything after; the server keeps serving", async () => {
    const { conn, db } = await freshDatabase("node_close");
    await conn.query("CREATE TABLE t (id INT PRIMARY KEY)");
    const pending = [conn.query("INSERT INTO t VALUES (1)"), conn.query("SELECT * FROM t")];
    // The first may already be on the wire: it rejects all the same, whatever the server did.
    const closing = conn.close();
    for (const p of pending) await assert.rejects(p, ConnectionError);
    await closing;
    await assert.rejects(conn.query("SELECT * FROM t"), (e: unknown) => e instanceof ConnectionError && e.message === "Connection is closed");
    const again = await server.connectAdmin({ database: db });
    open.push(again);
    assert.equal((await again.query("SELECT COUNT(*) FROM t")).rowCount, 1);
  });
});
