// Statement parameters to JSON, and structured answers back to JavaScript values.

import { PacketType } from "./frame";

export type JsonParam = null | boolean | number | string;

export interface Column {
  name: string;
  /** "INT", "FLOAT", "DOUBLE", "BOOL", "TEXT", "TIMESTAMP", "UUID", or "NULL" (not known). */
  type: string;
}

export interface QueryResult {
  kind: "table" | "completion";
  columns: Column[];
  /** Rows keyed by column name; where names repeat, the last such column's value is kept. */
  rows: Record<string, unknown>[];
  /** The same rows as arrays in column order. */
  rowArrays: unknown[][];
  /** Rows affected by a completion (null when the statement changes no rows); rows of a table. */
  rowCount: number | null;
  /** The server's text for a completion; null for a table. */
  message: string | null;
}

function describe(value: unknown): string {
  if (value === null) return "null";
  if (typeof value === "object") return value.constructor?.name ?? "object";
  return typeof value;
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, "0");
}

/** "YYYY-MM-DD HH:MM:SS.mmm" in UTC; years outside 0..9999 have no such form and are refused. */
export function formatTimestamp(date: Date, where = "value"): string {
  const ms = date.getTime();
  if (Number.isNaN(ms)) throw new TypeError(`${where}: invalid Date`);
  const year = date.getUTCFullYear();
  if (year < 0 || year > 9999) {
    throw new TypeError(`${where}: Date year ${year} is outside 0000..9999`);
  }
  return (
    `${pad(year, 4)}-${pad(date.getUTCMonth() + 1, 2)}-${pad(date.getUTCDate(), 2)} ` +
    `${pad(date.getUTCHours(), 2)}:${pad(date.getUTCMinutes(), 2)}:` +
    `${pad(date.getUTCSeconds(), 2)}.${pad(date.getUTCMilliseconds(), 3)}`
  );
}

// A UTF-16 surrogate not paired with its other half: no UTF-8 form exists, and the server
// refuses the whole request when JSON escapes one.
const LONE_SURROGATE = /[\uD800-\uDFFF]/u;

/**
 * One parameter as the JSON value the server binds. Throws TypeError for anything JSON cannot
 * carry faithfully: non-finite numbers, bigints outside the safe integer range, invalid Dates,
 * strings that are not Unicode text (lone surrogates), and every other type (objects, arrays, buffers, symbols, functions).
 */
export function encodeParam(value: unknown, index: number): JsonParam {
  const where = `parameter $${index + 1}`;
  if (value === null || value === undefined) return null;
  switch (typeof value) {
    case "boolean":
      return value;
    case "string":
      if (LONE_SURROGATE.test(value)) {
        throw new TypeError(`${where}: the string holds a lone surrogate, which is not Unicode text`);
      }
      return value;
    case "number":
      if (!Number.isFinite(value)) {
        throw new TypeError(`${where}: ${value} cannot be sent (JSON has no non-finite numbers)`);
      }
      return value;
    case "bigint":
      if (value < BigInt(Number.MIN_SAFE_INTEGER) || value > BigInt(Number.MAX_SAFE_INTEGER)) {
        throw new TypeError(`${where}: bigint ${value} is outside the safe integer range`);
      }
      return Number(value);
    default:
      break;
  }
  if (value instanceof Date) return formatTimestamp(value, where);
  throw new TypeError(
    `${where}: a value of type ${describe(value)} cannot be sent ` +
      "(null, undefined, boolean, number, bigint, string and Date can)",
  );
}

/** The JSON payload of a structured statement. Throws TypeError before anything is sent. */
export function encodeStatement(sql: unknown, params: unknown): string {
  if (typeof sql !== "string") {
    throw new TypeError(`sql must be a string, got ${describe(sql)}`);
  }
  if (LONE_SURROGATE.test(sql)) {
    throw new TypeError("sql holds a lone surrogate, which is not Unicode text");
  }
  if (params === undefined || params === null) return JSON.stringify({ sql });
  if (!Array.isArray(params)) {
    throw new TypeError(`params must be an array, got ${describe(params)}`);
  }
  const encoded = params.map((p, i) => encodeParam(p, i));
  return encoded.length === 0 ? JSON.stringify({ sql }) : JSON.stringify({ sql, params: encoded });
}

/** A structured answer whose content does not follow the wire format. */
export class MalformedAnswer extends Error {}

const SPECIAL_FLOATS: ReadonlyMap<string, number> = new Map([
  ["NaN", Number.NaN],
  ["Infinity", Number.POSITIVE_INFINITY],
  ["-Infinity", Number.NEGATIVE_INFINITY],
]);

/**
 * One JSON cell as a JavaScript value for its column type. TIMESTAMP stays the server's string:
 * a Date would drop digits past the millisecond and need a time zone the server does not give.
 * Column type "NULL" and types this driver does not know pass the JSON value through.
 */
export function decodeValue(type: string, value: unknown): unknown {
  if (value === null) return null;
  switch (type) {
    case "INT":
      if (typeof value === "number" && Number.isInteger(value)) return value;
      break;
    case "FLOAT":
    case "DOUBLE":
      if (typeof value === "number") return value;
      if (typeof value === "string" && SPECIAL_FLOATS.has(value)) return SPECIAL_FLOATS.get(value);
      break;
    case "BOOL":
      if (typeof value === "boolean") return value;
      break;
    case "TEXT":
    case "TIMESTAMP":
    case "UUID":
      if (typeof value === "string") return value;
      break;
    default:
      return value;
  }
  throw new MalformedAnswer(`a ${type} column holds ${JSON.stringify(value)}`);
}

function parseObject(payload: Buffer, what: string): Record<string, unknown> {
  let parsed: unknown;
  try {
    parsed = JSON.parse(payload.toString("utf8"));
  } catch (e) {
    throw new MalformedAnswer(`${what} is not JSON: ${(e as Error).message}`);
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) {
    throw new MalformedAnswer(`${what} is not a JSON object`);
  }
  return parsed as Record<string, unknown>;
}

/** The code and text of a 0x04 error answer. */
export function decodeError(payload: Buffer): { code: string; message: string } {
  const o = parseObject(payload, "error answer");
  if (typeof o.code !== "string" || o.code.length !== 5 || typeof o.message !== "string") {
    throw new MalformedAnswer("error answer lacks a five-character code or a message");
  }
  return { code: o.code, message: o.message };
}

/** A 0x05 completion answer. */
export function decodeCompletion(payload: Buffer): QueryResult {
  const o = parseObject(payload, "completion answer");
  const affected = o.rows_affected;
  if (typeof o.message !== "string") throw new MalformedAnswer("completion lacks a message");
  if (affected !== null && !(typeof affected === "number" && Number.isInteger(affected))) {
    throw new MalformedAnswer("completion's rows_affected is neither null nor an integer");
  }
  return {
    kind: "completion",
    columns: [],
    rows: [],
    rowArrays: [],
    rowCount: affected,
    message: o.message,
  };
}

/** Row objects keyed by column name. Own properties even for names like "__proto__". */
function rowObjects(columns: Column[], rowArrays: unknown[][]): Record<string, unknown>[] {
  return rowArrays.map((cells) => {
    const row: Record<string, unknown> = {};
    columns.forEach((c, i) => {
      Object.defineProperty(row, c.name, {
        value: cells[i],
        enumerable: true,
        writable: true,
        configurable: true,
      });
    });
    return row;
  });
}

function table(columns: Column[], rowArrays: unknown[][]): QueryResult {
  return {
    kind: "table",
    columns,
    rows: rowObjects(columns, rowArrays),
    rowArrays,
    rowCount: rowArrays.length,
    message: null,
  };
}

/** A 0x06 table answer, every cell typed by its column. */
export function decodeTable(payload: Buffer): QueryResult {
  const o = parseObject(payload, "table answer");
  if (!Array.isArray(o.columns) || !Array.isArray(o.rows)) {
    throw new MalformedAnswer("table answer lacks columns or rows");
  }
  const columns: Column[] = o.columns.map((c: unknown) => {
    const col = c as { name?: unknown; type?: unknown } | null;
    if (typeof col !== "object" || col === null) throw new MalformedAnswer("column is not an object");
    if (typeof col.name !== "string" || typeof col.type !== "string") {
      throw new MalformedAnswer("column lacks a name or a type");
    }
    return { name: col.name, type: col.type };
  });
  const rowArrays = o.rows.map((r: unknown) => {
    if (!Array.isArray(r) || r.length !== columns.length) {
      throw new MalformedAnswer(`row does not have ${columns.length} cells`);
    }
    return r.map((cell: unknown, i: number) => decodeValue(columns[i]!.type, cell));
  });
  return table(columns, rowArrays);
}

/** The answer of an older server's text exchange: 0x02 message, 0x03 table or row lines. */
export function decodeTextAnswer(type: number, payload: Buffer): QueryResult {
  const text = payload.toString("utf8");
  if (type === PacketType.ResultMessage) {
    return { kind: "completion", columns: [], rows: [], rowArrays: [], rowCount: null, message: text };
  }
  if (text.startsWith("{")) {
    const o = parseObject(payload, "table answer");
    if (!Array.isArray(o.headers) || !Array.isArray(o.data)) {
      throw new MalformedAnswer("table answer lacks headers or data");
    }
    // Every cell is a string there and NULL is the string "NULL": the types are not known.
    const columns = o.headers.map((h: unknown) => ({ name: String(h), type: "NULL" }));
    const rowArrays = o.data.map((r: unknown) => {
      if (!Array.isArray(r)) throw new MalformedAnswer("table row is not an array");
      return r as unknown[];
    });
    return table(columns, rowArrays);
  }
  // Row lines: one row per line, its value texts joined by ", ". Values may themselves hold
  // ", ", so each line is kept whole as the single column "row".
  const lines = text.split("\n");
  if (lines.length > 0 && lines[lines.length - 1] === "") lines.pop();
  return table(
    [{ name: "row", type: "NULL" }],
    lines.map((l) => [l]),
  );
}
