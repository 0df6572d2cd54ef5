import { strict as assert } from "node:assert";
import { describe, test } from "node:test";

import { errorFromServer } from "../src/errors";
import {
  AuthError,
  ConnectionError,
  DataError,
  IntegrityError,
  InternalError,
  NotSupportedError,
  OperationalError,
  ProgrammingError,
  ServerError,
  SyntaxOrAccessError,
  VornDBError,
} from "../src/index";

describe("server error classes by code class", () => {
  const cases: [string, Function][] = [
    ["07001", ProgrammingError],
    ["08P01", OperationalError],
    ["0A000", NotSupportedError],
    ["22003", DataError],
    ["22023", DataError],
    ["23505", IntegrityError],
    ["23503", IntegrityError],
    ["3D000", ProgrammingError],
    ["40001", OperationalError],
    ["42601", SyntaxOrAccessError],
    ["42P01", SyntaxOrAccessError],
    ["42501", SyntaxOrAccessError],
    ["42P99", SyntaxOrAccessError], // a code not known today, in a known class
    ["53100", OperationalError],
    ["58030", OperationalError],
    ["54000", OperationalError],
    ["XX000", InternalError],
    ["02000", ServerError], // classes without their own error class
    ["P0001", ServerError],
  ];
  for (const [code, cls] of cases) {
    test(`${code} -> ${cls.name}`, () => {
      const message = `text of ${code}: 'quoted' "and" more`;
      const e = errorFromServer(code, message);
      assert.equal(e.constructor, cls);
      assert.ok(e instanceof ServerError && e instanceof VornDBError && e instanceof Error);
      assert.equal(e.code, code);
      assert.equal(e.message, message);
      assert.equal(e.name, cls.name);
    });
  }

  test("syntax and access errors are programming errors", () => {
    assert.ok(errorFromServer("42601", "Syntax Err: x") instanceof ProgrammingError);
    assert.ok(!(errorFromServer("23505", "Duplicate PK: 1") instanceof ProgrammingError));
  });

  test("a login refusal has code 28000 and the refusal text", () => {
    const e = new AuthError("Err: Auth Failed");
    assert.ok(e instanceof ServerError);
    assert.equal(e.code, "28000");
    assert.equal(e.message, "Err: Auth Failed");
  });

  test("a connection failure is not a server error", () => {
    const e = new ConnectionError("Packet too large");
    assert.ok(e instanceof VornDBError);
    assert.ok(!(e instanceof ServerError));
    assert.equal(e.name, "ConnectionError");
  });
});
