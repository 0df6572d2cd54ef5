// The driver against a scripted TLS server: login, queueing, framing failures, time-outs,
// closing, and meeting an older server. Each test scripts what the server sends.

import { strict as assert } from "node:assert";
import { after, describe, test } from "node:test";

import {
  AuthError,
  ConnectionError,
  type Connection,
  type ConnectOptions,
  NotSupportedError,
  SyntaxOrAccessError,
  VornDBError,
  connect,
} from "../src/index";
import { MAX_PAYLOAD_BYTES, encodeFrame } from "../src/frame";
import { type Peer, type ScriptedServer, acceptLogin, startScriptedServer, statementOf } from "../test-support/scripted-server";
import { OTHER_CA, TEST_CERT } from "../test-support/tls-material";

// A fault that leaves a promise unsettled fails its test at this bound instead of hanging the run.
const LIMIT = { timeout: 30_000 };

const servers: ScriptedServer[] = [];
after(async () => {
  await Promise.all(servers.map((s) => s.close()));
});

async function serve(script: (peer: Peer) => Promise<void>): Promise<ScriptedServer> {
  const s = await startScriptedServer(script);
  servers.push(s);
  return s;
}

function options(server: ScriptedServer, extra: Partial<ConnectOptions> = {}): ConnectOptions {
  return { port: server.port, user: "bob", password: "s3cret", ca: TEST_CERT, ...extra };
}

const completion = (message: string, rows: number | null = null) =>
  JSON.stringify({ message, rows_affected: rows });

// Answers every statement with a completion naming its SQL, after letting the event loop turn
// a few times, until the client closes.
async function echoStatements(peer: Peer): Promise<void> {
  await acceptLogin(peer);
  for (;;) {
    const frame = await peer.next();
    if (frame === null) return;
    const { sql } = statementOf(frame);
    for (let i = 0; i < 3; i += 1) await new Promise((r) => setImmediate(r));
    if (sql.startsWith("FAIL")) peer.send(0x04, JSON.stringify({ code: "42601", message: `Syntax Err: ${sql}` }));
    else peer.send(0x05, completion(sql, 1));
  }
}

describe("login", LIMIT, () => {
  test("sends user, password and signature split by zero bytes; a refusal is an AuthError", async () => {
    let login = "";
    const server = await serve(async (peer) => {
      const f = await peer.next();
      assert.equal(f?.type, 0x10);
      login = f!.payload.toString("utf8");
      peer.send(0x12, "Err: Client Software Unauthorized");
    });
    await assert.rejects(connect(options(server)), (e: unknown) => {
      assert.ok(e instanceof AuthError);
      assert.equal(e.code, "28000");
      assert.equal(e.message, "Err: Client Software Unauthorized");
      return true;
    });
    await server.settled();
    assert.equal(login, "bob\0s3cret\0vorndb-nodejs-driver-v1");
  });

  test("the certificate must chain to the given CA and carry the given name", async () => {
    const server = await serve(async (peer) => {
      await acceptLogin(peer);
    });
    const refusals: [string, Partial<ConnectOptions>][] = [
      ["another CA", { ca: OTHER_CA }],
      ["a name the certificate does not list", { servername: "db.example.com" }],
    ];
    for (const [name, extra] of refusals) {
      await assert.rejects(connect(options(server, extra)), (e: unknown) => {
        assert.ok(e instanceof ConnectionError, name);
        assert.match(e.message, /certificate was not accepted/, name);
        return true;
      });
    }
    const conn = await connect(options(server, { ca: Buffer.from(TEST_CERT) }));
    await conn.close();
  });

  test("options are checked before connecting", async () => {
    const bad: [string, Partial<ConnectOptions>, RegExp][] = [
      ["no CA", { ca: undefined }, /ca or caFile is required/],
      ["a database name that is not a plain name", { database: "x; DROP DATABASE y" }, /database must be/],
      ["a password with a zero byte", { password: "a\0b" }, /password must be/],
      ["port 0", { port: 0 }, /port must be/],
    ];
    for (const [name, extra, message] of bad) {
      await assert.rejects(connect({ port: 1, user: "bob", password: "s3cret", ca: TEST_CERT, ...extra }), (e: unknown) => {
        assert.ok(e instanceof TypeError, name);
        assert.match(e.message, message);
        assert.doesNotMatch(e.message, /s3cret/);
        return true;
      });
    }
  });

  test("database is selected with USE right after login", async () => {
    const seen: string[] = [];
    const server = await serve(async (peer) => {
      await acceptLogin(peer);
      seen.push(statementOf(await peer.next()).sql);
      peer.send(0x04, JSON.stringify({ code: "3D000", message: "Error: Database 'nope' does not exist" }));
    });
    await assert.rejects(connect(options(server, { database: "nope" })), /Database 'nope' does not exist/);
    assert.deepEqual(seen, ["USE nope"]);
  });
});

describe("statement queue", LIMIT, () => {
  test("many statements fired at once go one at a time and settle in order", async () => {
    const server = await serve(echoStatements);
    const conn = await connect(options(server));
    const sqls = Array.from({ length: 30 }, (_, i) => (i === 13 ? `FAIL ${i}` : `SELECT ${i}`));
    const outcomes = await Promise.allSettled(sqls.map((sql) => conn.query(sql)));
    outcomes.forEach((o, i) => {
      if (i === 13) {
        assert.equal(o.status, "rejected");
        assert.ok((o as PromiseRejectedResult).reason instanceof SyntaxOrAccessError);
      } else {
        assert.equal(o.status, "fulfilled", `statement ${i}`);
        assert.equal((o as PromiseFulfilledResult<{ message: string }>).value.message, sqls[i]);
      }
    });
    await conn.close();
    await server.settled();
  });

  test("never two packets in flight", async () => {
    let overlaps = -1;
    const server = await serve(async (peer) => {
      await echoStatements(peer);
      overlaps = peer.overlaps;
    });
    const conn = await connect(options(server));
    await Promise.all(Array.from({ length: 20 }, (_, i) => conn.query(`SELECT ${i}`)));
    await conn.close();
    await server.settled();
    assert.equal(overlaps, 0);
  });

  test("an answer dribbled one byte per TLS record is read whole", async () => {
    const table = JSON.stringify({ columns: [{ name: "name", type: "TEXT" }], rows: [["žluťoučký"], [null]] });
    const server = await serve(async (peer) => {
      await acceptLogin(peer);
      statementOf(await peer.next());
      await peer.dribble(0x06, table);
    });
    const conn = await connect(options(server));
    const r = await conn.query("SELECT name FROM t");
    assert.deepEqual(r.rowArrays, [["žluťoučký"], [null]]);
    await conn.close();
  });

  test("a malformed answer rejects its own statement only", async () => {
    const server = await serve(async (peer) => {
      await acceptLogin(peer);
      statementOf(await peer.next());
      peer.send(0x06, '{"columns":[{"name":"id","type":"INT"}],"rows":[["one"]]}');
      statementOf(await peer.next());
      peer.send(0x05, completion("Query OK. 1 rows deleted.", 1));
    });
    const conn = await connect(options(server));
    const [bad, good] = await Promise.allSettled([conn.query("SELECT id FROM t"), conn.query("DELETE FROM t")]);
    assert.equal(bad.status, "rejected");
    assert.ok((bad as PromiseRejectedResult).reason instanceof VornDBError);
    assert.match(String((bad as PromiseRejectedResult).reason.message), /Malformed answer/);
    assert.equal(good.status, "fulfilled");
    assert.equal((good as PromiseFulfilledResult<{ rowCount: number }>).value.rowCount, 1);
    await conn.close();
  });
});

describe("failures end the connection", LIMIT, () => {
  // Fires three statements at a connection whose server does `answer` to the first, and checks
  // that all three and a later one reject with ConnectionError matching `message`.
  async function expectBroken(answer: (peer: Peer) => void, message: RegExp, extra: Partial<ConnectOptions> = {}) {
    let statementsSeen = 0;
    const server = await serve(async (peer) => {
      await acceptLogin(peer);
      statementOf(await peer.next());
      statementsSeen += 1;
      answer(peer);
      while ((await peer.next()) !== null) statementsSeen += 1;
    });
    const conn = await connect(options(server, extra));
    const outcomes = await Promise.allSettled([conn.query("SELECT 1"), conn.query("SELECT 2"), conn.query("SELECT 3")]);
    for (const o of outcomes) {
      assert.equal(o.status, "rejected");
      const reason = (o as PromiseRejectedResult).reason;
      assert.ok(reason instanceof ConnectionError, String(reason));
      assert.match(reason.message, message);
    }
    await assert.rejects(conn.query("SELECT 4"), (e: unknown) => e instanceof ConnectionError && message.test(e.message));
    assert.equal(conn.closed, true);
    await conn.close();
    await server.settled();
    assert.equal(statementsSeen, 1);
  }

  test("a declared length above the limit: Packet too large", async () => {
    const header = Buffer.alloc(5);
    header[0] = 0x06;
    header.writeUInt32BE(MAX_PAYLOAD_BYTES + 1, 1);
    await expectBroken((peer) => peer.sendRaw(header), /^(Connection is unusable: )?Packet too large$/);
  });

  test("the server closes mid-statement", async () => {
    await expectBroken((peer) => peer.end(), /closed by the server/);
  });

  test("an answer of a type no statement gets", async () => {
    await expectBroken((peer) => peer.send(0x11, "OK"), /Unexpected packet 0x11/);
  });

  test("no answer within timeoutMs", async () => {
    await expectBroken(() => {}, /No answer from the server within 300 ms/, { timeoutMs: 300 });
  });

  test("a packet with no statement sent", async () => {
    const server = await serve(async (peer) => {
      await peer.next();
      // The login answer and an unasked packet in one TLS record: the client reads both at once.
      peer.sendRaw(Buffer.concat([encodeFrame(0x11, Buffer.from("OK")), encodeFrame(0x05, Buffer.from(completion("unasked")))]));
    });
    const conn = await connect(options(server));
    await assert.rejects(
      conn.query("SELECT 1"),
      (e: unknown) =>
        e instanceof ConnectionError && e.message === "Connection is unusable: Unexpected packet 0x05 with no statement sent",
    );
    await server.settled();
  });
});

describe("close", LIMIT, () => {
  test("statements not yet answered reject; later ones reject as closed", async () => {
    let received = 0;
    let release!: () => void;
    const firstArrived = new Promise<void>((resolve) => (release = resolve));
    const server = await serve(async (peer) => {
      await acceptLogin(peer);
      while ((await peer.next()) !== null) {
        received += 1;
        release();
      }
    });
    const conn = await connect(options(server));
    const pending = [conn.query("SELECT 1"), conn.query("SELECT 2")];
    await firstArrived;
    const closing = conn.close();
    for (const p of pending) {
      await assert.rejects(p, (e: unknown) => e instanceof ConnectionError && /closed before/.test(e.message));
    }
    await closing;
    await assert.rejects(conn.query("SELECT 3"), (e: unknown) => e instanceof ConnectionError && e.message === "Connection is closed");
    assert.equal(conn.close(), closing);
    await server.settled();
    assert.equal(received, 1);
  });
});

describe("an older server", LIMIT, () => {
  // Plays a server that predates the structured exchange: a 0x21 is read as SQL and refused as
  // a syntax error; a 0x20 SELECT gets a JSON table of strings, anything else a message.
  function olderServer(log: string[]) {
    return async (peer: Peer) => {
      await acceptLogin(peer);
      for (;;) {
        const f = await peer.next();
        if (f === null) return;
        const text = f.payload.toString("utf8");
        log.push(`0x${f.type.toString(16)} ${text}`);
        if (f.type === 0x21) peer.send(0x02, "Syntax Err: Unexpected token");
        else if (text.startsWith("SELECT")) {
          peer.send(0x03, JSON.stringify({ data: [["1", "NULL"]], headers: ["id", "name"], type: "table" }));
        } else peer.send(0x02, "Database changed to 'd'.");
      }
    };
  }

  test("statements without parameters are resent as text; with parameters they are refused unsent", async () => {
    const log: string[] = [];
    const server = await serve(olderServer(log));
    const conn: Connection = await connect(options(server));
    const [select, insert, use] = await Promise.allSettled([
      conn.query("SELECT id, name FROM t"),
      conn.query("INSERT INTO t (id) VALUES ($1)", [1]),
      conn.query("USE d"),
    ]);
    assert.equal(select.status, "fulfilled");
    assert.deepEqual((select as PromiseFulfilledResult<{ rows: unknown }>).value.rows, [{ id: "1", name: "NULL" }]);
    assert.equal(insert.status, "rejected");
    assert.ok((insert as PromiseRejectedResult).reason instanceof NotSupportedError);
    assert.equal(use.status, "fulfilled");
    assert.equal((use as PromiseFulfilledResult<{ message: string }>).value.message, "Database changed to 'd'.");
    await conn.close();
    await server.settled();
    assert.deepEqual(log, ['0x21 {"sql":"SELECT id, name FROM t"}', "0x20 SELECT id, name FROM t", "0x20 USE d"]);
  });

  test("a first statement with parameters is refused and never resent", async () => {
    const log: string[] = [];
    const server = await serve(olderServer(log));
    const conn = await connect(options(server));
    await assert.rejects(conn.query("SELECT $1", ["x"]), NotSupportedError);
    const r = await conn.query("SELECT id FROM t");
    assert.equal(r.kind, "table");
    await conn.close();
    await server.settled();
    assert.deepEqual(log, ['0x21 {"sql":"SELECT $1","params":["x"]}', "0x20 SELECT id FROM t"]);
  });
});
