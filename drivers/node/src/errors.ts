// Error classes of the driver.
//
// VornDBError
//   ServerError            a statement refused by the server: `code` (five characters) and the
//                          server's exact text as `message`
//     ProgrammingError     "07" parameter count, "3D" unknown or no database
//       SyntaxOrAccessError  "42" syntax, access, unknown or duplicate table/column/...
//     DataError            "22"
//     IntegrityError       "23"
//     NotSupportedError    "0A"
//     OperationalError     "08", "40", "53", "54", "58"
//     InternalError        "XX"
//     AuthError            a refused login: code "28000" and the server's refusal text
//   ConnectionError        socket, TLS, time-out or framing failure; the connection is unusable
//
// Classes are chosen by the first two characters of the code, so that a new code in a known
// class is still understood; a code of any other class gives a plain ServerError.

export class VornDBError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = new.target.name;
  }
}

export class ServerError extends VornDBError {
  /** Five characters; the first two are the class. */
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.code = code;
  }
}

export class ProgrammingError extends ServerError {}
export class SyntaxOrAccessError extends ProgrammingError {}
export class DataError extends ServerError {}
export class IntegrityError extends ServerError {}
export class NotSupportedError extends ServerError {}
export class OperationalError extends ServerError {}
export class InternalError extends ServerError {}

/** The code carried by every refused login. */
export const AUTH_ERROR_CODE = "28000";

export class AuthError extends ServerError {
  constructor(message: string) {
    super(AUTH_ERROR_CODE, message);
  }
}

export class ConnectionError extends VornDBError {}

type ServerErrorClass = new (code: string, message: string) => ServerError;

const CLASS_BY_PREFIX: ReadonlyMap<string, ServerErrorClass> = new Map<string, ServerErrorClass>([
  ["07", ProgrammingError],
  ["3D", ProgrammingError],
  ["42", SyntaxOrAccessError],
  ["22", DataError],
  ["23", IntegrityError],
  ["0A", NotSupportedError],
  ["08", OperationalError],
  ["40", OperationalError],
  ["53", OperationalError],
  ["54", OperationalError],
  ["58", OperationalError],
  ["XX", InternalError],
]);

/** The error for a server refusal with `code` and the server's text `message`. */
export function errorFromServer(code: string, message: string): ServerError {
  const cls = CLASS_BY_PREFIX.get(code.slice(0, 2)) ?? ServerError;
  return new cls(code, message);
}
