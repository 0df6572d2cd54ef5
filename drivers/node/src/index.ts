// The VornDB driver for Node.js.

export { connect, Connection, CLIENT_SIGNATURE, OLDER_SERVER_REFUSAL } from "./connection";
export type { ConnectOptions } from "./connection";
export type { Column, QueryResult } from "./codec";
export {
  VornDBError,
  ServerError,
  ProgrammingError,
  SyntaxOrAccessError,
  DataError,
  IntegrityError,
  NotSupportedError,
  OperationalError,
  InternalError,
  AuthError,
  ConnectionError,
} from "./errors";
