import { strict as assert } from "node:assert";
import { describe, test } from "node:test";

import {
  MalformedAnswer,
  decodeCompletion,
  decodeTable,
  decodeTextAnswer,
  decodeValue,
  encodeParam,
  encodeStatement,
} from "../src/codec";

const json = (v: unknown) => Buffer.from(JSON.stringify(v));

// A UTC Date; unlike Date.UTC, years 0..99 are taken as given.
function utc(year: number, month: number, day: number, h = 0, m = 0, s = 0, ms = 0): Date {
  const d = new Date(Date.UTC(2000, month - 1, day, h, m, s, ms));
  d.setUTCFullYear(year);
  return d;
}

describe("parameter encoding", () => {
  const accepted: [string, unknown, unknown][] = [
    ["null", null, null],
    ["undefined", undefined, null],
    ["true", true, true],
    ["false", false, false],
    ["integer", 42, 42],
    ["negative zero", -0, -0],
    ["fraction", 2.5, 2.5],
    ["largest double", Number.MAX_VALUE, Number.MAX_VALUE],
    ["bigint at the top of the safe range", 2n ** 53n - 1n, 2 ** 53 - 1],
    ["bigint at the bottom of the safe range", -(2n ** 53n - 1n), -(2 ** 53 - 1)],
    ["string with both quotes and a backslash", `O'Brien "x" \\`, `O'Brien "x" \\`],
    ["empty string", "", ""],
    ["string with a surrogate pair", "🐘", "🐘"],
    ["Date in UTC with milliseconds", utc(2024, 2, 29, 23, 59, 58, 7), "2024-02-29 23:59:58.007"],
    ["Date at the epoch", new Date(0), "1970-01-01 00:00:00.000"],
    ["Date in year 0", utc(0, 1, 1), "0000-01-01 00:00:00.000"],
    ["Date at the end of year 9999", utc(9999, 12, 31, 23, 59, 59, 999), "9999-12-31 23:59:59.999"],
  ];
  for (const [name, value, expected] of accepted) {
    test(`accepts ${name}`, () => {
      assert.deepEqual(encodeParam(value, 0), expected);
    });
  }

  const refused: [string, unknown, RegExp][] = [
    ["NaN", Number.NaN, /non-finite/],
    ["Infinity", Number.POSITIVE_INFINITY, /non-finite/],
    ["-Infinity", Number.NEGATIVE_INFINITY, /non-finite/],
    ["bigint above the safe range", 2n ** 53n, /safe integer range/],
    ["bigint below the safe range", -(2n ** 53n), /safe integer range/],
    ["invalid Date", new Date(Number.NaN), /invalid Date/],
    ["Date after year 9999", utc(10000, 1, 1), /outside 0000\.\.9999/],
    ["Date before year 0", utc(-1, 12, 31, 23, 59, 59, 999), /outside 0000\.\.9999/],
    ["plain object", { a: 1 }, /type Object/],
    ["array", [1, 2], /type Array/],
    ["Buffer", Buffer.from("x"), /type Buffer/],
    ["Map", new Map(), /type Map/],
    ["object without prototype", Object.create(null), /type object/],
    ["symbol", Symbol("s"), /type symbol/],
    ["function", () => 1, /type function/],
    ["boxed string", new String("x"), /type String/],
    ["string with a lone high surrogate", "ab\ud800", /lone surrogate/],
    ["string with a lone low surrogate", "\udc00ab", /lone surrogate/],
  ];
  for (const [name, value, message] of refused) {
    test(`refuses ${name} with a TypeError naming the parameter`, () => {
      assert.throws(() => encodeParam(value, 2), (e: unknown) => {
        assert.ok(e instanceof TypeError);
        assert.match(e.message, /^parameter \$3: /);
        assert.match(e.message, message);
        return true;
      });
    });
  }

  test("the statement text is sent as given and values travel only in params", () => {
    const sneaky = "x'); DROP TABLE t; --";
    const payload = encodeStatement("INSERT INTO t (id, name) VALUES ($1, $2)", [1, sneaky]);
    assert.deepEqual(JSON.parse(payload), {
      sql: "INSERT INTO t (id, name) VALUES ($1, $2)",
      params: [1, sneaky],
    });
  });

  test("no params, or an empty list, leaves the member out", () => {
    assert.equal(encodeStatement("SHOW TABLES", undefined), '{"sql":"SHOW TABLES"}');
    assert.equal(encodeStatement("SHOW TABLES", []), '{"sql":"SHOW TABLES"}');
  });

  test("one refused value refuses the whole statement", () => {
    assert.throws(() => encodeStatement("SELECT $1, $2", [1, { x: 1 }]), TypeError);
  });

  test("sql that is not a string, and params that are not an array, are refused", () => {
    assert.throws(() => encodeStatement(42, []), /sql must be a string/);
    assert.throws(() => encodeStatement("SELECT $1", "x"), /params must be an array/);
    assert.throws(() => encodeStatement("SELECT '\ud83d'", []), /lone surrogate/);
  });
});

describe("value decoding", () => {
  const cases: [string, unknown, unknown][] = [
    ["INT", 2147483647, 2147483647],
    ["INT", -2147483648, -2147483648],
    ["DOUBLE", 0.1, 0.1],
    ["DOUBLE", 1e308, 1e308],
    ["DOUBLE", "NaN", Number.NaN],
    ["DOUBLE", "Infinity", Number.POSITIVE_INFINITY],
    ["DOUBLE", "-Infinity", Number.NEGATIVE_INFINITY],
    ["FLOAT", 1.5, 1.5],
    ["FLOAT", "-Infinity", Number.NEGATIVE_INFINITY],
    ["BOOL", false, false],
    ["TEXT", "NULL", "NULL"],
    ["TEXT", "", ""],
    ["TIMESTAMP", "2024-01-02 03:04:05.123456789", "2024-01-02 03:04:05.123456789"],
    ["TIMESTAMP", "-0001-01-01 00:00:00", "-0001-01-01 00:00:00"],
    ["UUID", "123e4567-e89b-12d3-a456-426614174000", "123e4567-e89b-12d3-a456-426614174000"],
    ["NULL", "anything", "anything"],
    ["NULL", 7, 7],
    ["GEOMETRY", [1, 2], [1, 2]],
  ];
  for (const [type, cell, expected] of cases) {
    test(`${type} ${JSON.stringify(cell)}`, () => {
      assert.deepEqual(decodeValue(type, cell), expected);
    });
  }

  test("JSON null is null in every column type", () => {
    for (const type of ["INT", "FLOAT", "DOUBLE", "BOOL", "TEXT", "TIMESTAMP", "UUID", "NULL"]) {
      assert.equal(decodeValue(type, null), null, type);
    }
  });

  const mismatched: [string, unknown][] = [
    ["INT", "1"],
    ["INT", 1.5],
    ["DOUBLE", "1.5"],
    ["DOUBLE", "nan"],
    ["BOOL", 1],
    ["TEXT", 5],
    ["TIMESTAMP", 0],
    ["UUID", true],
  ];
  for (const [type, cell] of mismatched) {
    test(`a ${type} column holding ${JSON.stringify(cell)} is a malformed answer`, () => {
      assert.throws(() => decodeValue(type, cell), MalformedAnswer);
    });
  }
});

describe("answer decoding", () => {
  test("a table gives typed row objects, row arrays and the row count", () => {
    const r = decodeTable(
      json({
        columns: [
          { name: "id", type: "INT" },
          { name: "score", type: "DOUBLE" },
          { name: "name", type: "TEXT" },
        ],
        rows: [
          [1, "NaN", "NULL"],
          [2, 2.5, null],
        ],
      }),
    );
    assert.equal(r.kind, "table");
    assert.equal(r.rowCount, 2);
    assert.equal(r.message, null);
    assert.deepEqual(r.rowArrays, [
      [1, Number.NaN, "NULL"],
      [2, 2.5, null],
    ]);
    assert.deepEqual(r.rows, [
      { id: 1, score: Number.NaN, name: "NULL" },
      { id: 2, score: 2.5, name: null },
    ]);
  });

  test("repeated column names: the object keeps the last, the arrays keep all", () => {
    const r = decodeTable(
      json({
        columns: [
          { name: "x", type: "INT" },
          { name: "x", type: "TEXT" },
        ],
        rows: [[1, "one"]],
      }),
    );
    assert.deepEqual(r.rowArrays, [[1, "one"]]);
    assert.deepEqual(r.rows, [{ x: "one" }]);
  });

  test("a column named __proto__ is an ordinary own property", () => {
    const r = decodeTable(json({ columns: [{ name: "__proto__", type: "TEXT" }], rows: [["v"]] }));
    const row = r.rows[0]!;
    assert.equal(Object.getPrototypeOf(row), Object.prototype);
    assert.deepEqual(Object.keys(row), ["__proto__"]);
    assert.equal(Object.getOwnPropertyDescriptor(row, "__proto__")?.value, "v");
  });

  test("an empty table has columns and no rows", () => {
    const r = decodeTable(json({ columns: [{ name: "id", type: "INT" }], rows: [] }));
    assert.deepEqual(r.columns, [{ name: "id", type: "INT" }]);
    assert.equal(r.rowCount, 0);
  });

  const malformedTables: [string, unknown][] = [
    ["a row shorter than the columns", { columns: [{ name: "a", type: "INT" }, { name: "b", type: "INT" }], rows: [[1]] }],
    ["no rows member", { columns: [] }],
    ["a column without a type", { columns: [{ name: "a" }], rows: [] }],
    ["not an object", [1, 2]],
  ];
  for (const [name, body] of malformedTables) {
    test(`table with ${name} is a malformed answer`, () => {
      assert.throws(() => decodeTable(json(body)), MalformedAnswer);
    });
  }

  test("a completion carries the text and rows_affected, which may be null", () => {
    assert.deepEqual(decodeCompletion(json({ message: "Query OK. 2 rows updated.", rows_affected: 2 })), {
      kind: "completion",
      columns: [],
      rows: [],
      rowArrays: [],
      rowCount: 2,
      message: "Query OK. 2 rows updated.",
    });
    const created = decodeCompletion(json({ message: "Query OK. Table 't' created.", rows_affected: null }));
    assert.equal(created.rowCount, null);
    assert.throws(() => decodeCompletion(json({ message: "x", rows_affected: "2" })), MalformedAnswer);
    assert.throws(() => decodeCompletion(Buffer.from("Query OK")), MalformedAnswer);
  });

  test("an older server's JSON table keeps its strings under columns of unknown type", () => {
    const r = decodeTextAnswer(0x03, json({ data: [["1", "NULL"]], headers: ["id", "name"], type: "table" }));
    assert.deepEqual(r.columns, [
      { name: "id", type: "NULL" },
      { name: "name", type: "NULL" },
    ]);
    assert.deepEqual(r.rows, [{ id: "1", name: "NULL" }]);
    assert.equal(r.rowCount, 1);
  });

  test("an older server's row lines are one row per line, each kept whole", () => {
    const r = decodeTextAnswer(0x03, Buffer.from("1, a, b\n2, c\n"));
    assert.deepEqual(r.rowArrays, [["1, a, b"], ["2, c"]]);
  });

  test("an older server's message is a completion with no row count", () => {
    const r = decodeTextAnswer(0x02, Buffer.from("Query OK. 1 rows deleted."));
    assert.equal(r.kind, "completion");
    assert.equal(r.message, "Query OK. 1 rows deleted.");
    assert.equal(r.rowCount, null);
  });
});
