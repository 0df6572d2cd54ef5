// One TLS connection to a VornDB server: login, then statements one at a time.

import { readFile } from "node:fs/promises";
import * as tls from "node:tls";

import {
  MalformedAnswer,
  type QueryResult,
  decodeCompletion,
  decodeError,
  decodeTable,
  decodeTextAnswer,
  encodeStatement,
} from "./codec";
import {
  AuthError,
  ConnectionError,
  NotSupportedError,
  VornDBError,
  errorFromServer,
} from "./errors";
import { type Frame, FrameDecoder, MAX_PAYLOAD_BYTES, PacketType, encodeFrame } from "./frame";

/** The driver's signature in the login packet. */
export const CLIENT_SIGNATURE = "vorndb-nodejs-driver-v1";

export interface ConnectOptions {
  /** Default "127.0.0.1". */
  host?: string;
  port: number;
  user: string;
  password: string;
  /** The CA certificate(s) the server's certificate must chain to, as PEM text or bytes. */
  ca?: string | Buffer;
  /** Path of a PEM file holding the CA certificate(s); used when `ca` is not given. */
  caFile?: string;
  /** Name checked against the server's certificate. Default "localhost". */
  servername?: string;
  /**
   * Bound on connecting plus logging in, on each statement's wait for its answer, and on
   * close(). Default 10000.
   */
  timeoutMs?: number;
  /** A database to USE right after login. */
  database?: string;
}

const DEFAULT_TIMEOUT_MS = 10_000;

// Words the server's lexer reads as one identifier: a letter or "_", then letters, digits,
// combining marks or "_". Anything else cannot be a database name in USE, so it is refused
// here instead of being put into the statement text.
const IDENTIFIER = /^[_\p{L}\p{Nl}][_\p{L}\p{Nl}\p{Nd}\p{Mn}\p{Mc}]*$/u;

/** The text the driver gives a statement with parameters that an older server cannot bind. */
export const OLDER_SERVER_REFUSAL =
  "The server predates the structured exchange and cannot bind parameters; the statement was not sent";

interface Pending {
  sql: string;
  hasParams: boolean;
  /** The 0x21 payload. */
  payload: Buffer;
  /** Sent (or to be sent) as a plain 0x20 statement to an older server. */
  viaText: boolean;
  resolve(result: QueryResult): void;
  reject(error: Error): void;
}

interface LoginWaiter {
  resolve(): void;
  reject(error: Error): void;
}

const CONSTRUCT = Symbol("Connection");

function hex(type: number): string {
  return `0x${type.toString(16).padStart(2, "0")}`;
}

// OpenSSL's verification codes (DEPTH_ZERO_SELF_SIGNED_CERT, UNABLE_TO_VERIFY_LEAF_SIGNATURE,
// CERT_HAS_EXPIRED, ...) and Node's name check (ERR_TLS_CERT_ALTNAME_INVALID).
function isCertificateRefusal(err: Error): boolean {
  const code = (err as NodeJS.ErrnoException).code;
  return typeof code === "string" && /CERT|SIGNATURE|ISSUER/.test(code);
}

function utf8(text: string): Buffer {
  return Buffer.from(text, "utf8");
}

/**
 * A logged-in connection. Statements are queued and sent strictly one at a time: the next
 * packet goes out only once the previous one's answer has come, and each query() promise
 * settles with its own statement's answer, in call order. A refused statement rejects only
 * its own promise. A ConnectionError (socket, TLS, time-out, framing) leaves the connection
 * unusable: every queued and later statement rejects.
 */
export class Connection {
  readonly #socket: tls.TLSSocket;
  readonly #timeoutMs: number;
  readonly #decoder = new FrameDecoder();
  readonly #queue: Pending[] = [];
  #current: Pending | null = null;
  #timer: NodeJS.Timeout | null = null;
  #failure: VornDBError | null = null;
  #closing: Promise<void> | null = null;
  #olderServer = false;
  #login: LoginWaiter | null = null;

  /** Not for direct use: call connect(). */
  constructor(token: symbol, socket: tls.TLSSocket, timeoutMs: number) {
    if (token !== CONSTRUCT) throw new TypeError("use connect() to open a Connection");
    this.#socket = socket;
    this.#timeoutMs = timeoutMs;
    socket.on("data", (chunk: Buffer) => this.#onData(chunk));
    socket.on("error", (err: Error) => {
      const stage = this.#login ? "Cannot connect" : "Connection failed";
      const text = isCertificateRefusal(err)
        ? `the server's certificate was not accepted (${err.message})`
        : err.message;
      this.#fail(new ConnectionError(`${stage}: ${text}`, { cause: err }));
    });
    socket.on("close", () => {
      this.#fail(new ConnectionError("Connection closed by the server"));
    });
  }

  /** True from the moment close() is called or the connection failed. */
  get closed(): boolean {
    return this.#closing !== null || this.#failure !== null;
  }

  /**
   * Runs one statement. `params` bind $1, $2, ... on the server (never spliced into the text).
   * Rejects with TypeError, before sending, for a parameter JSON cannot carry; with a
   * ServerError subclass when the server refuses the statement; with ConnectionError when the
   * connection is closed or fails.
   */
  query(sql: string, params?: unknown[]): Promise<QueryResult> {
    if (this.#closing) return Promise.reject(new ConnectionError("Connection is closed"));
    if (this.#failure) {
      return Promise.reject(
        new ConnectionError(`Connection is unusable: ${this.#failure.message}`, {
          cause: this.#failure,
        }),
      );
    }
    let payload: Buffer;
    try {
      payload = utf8(encodeStatement(sql, params));
    } catch (e) {
      return Promise.reject(e);
    }
    if (payload.length > MAX_PAYLOAD_BYTES) {
      return Promise.reject(
        new RangeError(
          `statement of ${payload.length} bytes not sent: the server takes at most ${MAX_PAYLOAD_BYTES}`,
        ),
      );
    }
    return new Promise<QueryResult>((resolve, reject) => {
      this.#queue.push({
        sql,
        hasParams: Array.isArray(params) && params.length > 0,
        payload,
        viaText: false,
        resolve,
        reject,
      });
      this.#pump();
    });
  }

  /**
   * Ends the connection: statements not yet answered reject with ConnectionError, a TLS close
   * is sent, and the promise resolves once the socket is closed (forced after timeoutMs).
   * Calling it again returns the same promise.
   */
  close(): Promise<void> {
    if (this.#closing) return this.#closing;
    this.#closing = new Promise<void>((resolve) => {
      this.#clearTimer();
      this.#rejectAll(new ConnectionError("Connection closed before the statement was answered"));
      const socket = this.#socket;
      if (socket.destroyed) {
        resolve();
        return;
      }
      const force = setTimeout(() => socket.destroy(), this.#timeoutMs);
      socket.once("close", () => {
        clearTimeout(force);
        resolve();
      });
      socket.end();
    });
    return this.#closing;
  }

  // ---- Opening ---------------------------------------------------------------------------

  /** The same as connect(). */
  static async open(options: ConnectOptions): Promise<Connection> {
    const o = await checkOptions(options);
    const socket = (() => {
      try {
        return tls.connect({
          host: o.host,
          port: o.port,
          ca: o.ca,
          servername: o.servername,
          rejectUnauthorized: true,
          minVersion: "TLSv1.2",
        });
      } catch (e) {
        throw new ConnectionError(`Cannot connect: ${(e as Error).message}`, { cause: e });
      }
    })();
    const conn = new Connection(CONSTRUCT, socket, o.timeoutMs);
    await new Promise<void>((resolve, reject) => {
      conn.#login = { resolve, reject };
      conn.#armTimer(`Timed out after ${o.timeoutMs} ms connecting to ${o.host}:${o.port}`);
      socket.once("secureConnect", () => {
        socket.setNoDelay(true);
        const login = Buffer.concat([
          utf8(o.user),
          Buffer.of(0),
          utf8(o.password),
          Buffer.of(0),
          utf8(CLIENT_SIGNATURE),
        ]);
        socket.write(encodeFrame(PacketType.AuthRequest, login));
      });
    });
    if (o.database !== undefined) {
      try {
        await conn.query(`USE ${o.database}`);
      } catch (e) {
        await conn.close();
        throw e;
      }
    }
    return conn;
  }

  // ---- Exchange --------------------------------------------------------------------------

  #pump(): void {
    while (this.#current === null && !this.#failure && !this.#closing && this.#queue.length > 0) {
      const p = this.#queue.shift()!;
      if (this.#olderServer) {
        if (p.hasParams) {
          p.reject(new NotSupportedError("0A000", OLDER_SERVER_REFUSAL));
          continue;
        }
        p.viaText = true;
        this.#current = p;
        this.#send(PacketType.Query, utf8(p.sql));
      } else {
        this.#current = p;
        this.#send(PacketType.QueryStructured, p.payload);
      }
    }
  }

  #send(type: number, payload: Buffer): void {
    this.#socket.write(encodeFrame(type, payload));
    this.#armTimer(`No answer from the server within ${this.#timeoutMs} ms`);
  }

  #onData(chunk: Buffer): void {
    const { frames, error } = this.#decoder.push(chunk);
    for (const frame of frames) {
      if (this.#failure || this.#closing) return;
      this.#onFrame(frame);
    }
    if (error) this.#fail(new ConnectionError(error));
  }

  #onFrame(frame: Frame): void {
    if (this.#login) {
      this.#onLoginAnswer(frame);
      return;
    }
    const p = this.#current;
    if (p === null) {
      this.#fail(new ConnectionError(`Unexpected packet ${hex(frame.type)} with no statement sent`));
      return;
    }
    this.#clearTimer();
    if (p.viaText) {
      if (frame.type !== PacketType.ResultMessage && frame.type !== PacketType.ResultData) {
        this.#fail(new ConnectionError(`Unexpected packet ${hex(frame.type)} in answer to a statement`));
        return;
      }
      this.#settle(p, () => decodeTextAnswer(frame.type, frame.payload));
    } else {
      switch (frame.type) {
        case PacketType.ResultError:
          this.#settle(p, () => {
            const { code, message } = decodeError(frame.payload);
            throw errorFromServer(code, message);
          });
          break;
        case PacketType.ResultCompletion:
          this.#settle(p, () => decodeCompletion(frame.payload));
          break;
        case PacketType.ResultTable:
          this.#settle(p, () => decodeTable(frame.payload));
          break;
        case PacketType.ResultMessage:
        case PacketType.ResultData:
          // An older server read the JSON as SQL and refused it, running nothing. From now on
          // statements go as plain text; one with parameters cannot be sent at all.
          this.#olderServer = true;
          if (p.hasParams) {
            this.#current = null;
            p.reject(new NotSupportedError("0A000", OLDER_SERVER_REFUSAL));
          } else {
            p.viaText = true;
            this.#send(PacketType.Query, utf8(p.sql));
            return;
          }
          break;
        default:
          this.#fail(new ConnectionError(`Unexpected packet ${hex(frame.type)} in answer to a statement`));
          return;
      }
    }
    this.#pump();
  }

  #onLoginAnswer(frame: Frame): void {
    const waiter = this.#login!;
    if (frame.type === PacketType.AuthOk) {
      this.#clearTimer();
      this.#login = null;
      waiter.resolve();
      return;
    }
    if (frame.type === PacketType.AuthError) {
      const refusal = new AuthError(frame.payload.toString("utf8"));
      this.#clearTimer();
      this.#login = null;
      this.#fail(new ConnectionError(`Login refused: ${refusal.message}`));
      waiter.reject(refusal);
      return;
    }
    this.#fail(new ConnectionError(`Unexpected packet ${hex(frame.type)} in answer to the login`));
  }

  // Settles the statement in flight with what `decode` returns or throws. A well-framed answer
  // whose content is malformed rejects only its statement: the exchange stays in step.
  #settle(p: Pending, decode: () => QueryResult): void {
    this.#current = null;
    let result: QueryResult;
    try {
      result = decode();
    } catch (e) {
      if (e instanceof MalformedAnswer) {
        p.reject(new VornDBError(`Malformed answer from the server: ${e.message}`));
      } else {
        p.reject(e as Error);
      }
      return;
    }
    p.resolve(result);
  }

  // ---- Failure ---------------------------------------------------------------------------

  #armTimer(message: string): void {
    this.#clearTimer();
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#fail(new ConnectionError(message));
    }, this.#timeoutMs);
  }

  #clearTimer(): void {
    if (this.#timer !== null) {
      clearTimeout(this.#timer);
      this.#timer = null;
    }
  }

  #rejectAll(error: Error): void {
    const waiting = this.#current ? [this.#current, ...this.#queue] : [...this.#queue];
    this.#current = null;
    this.#queue.length = 0;
    for (const p of waiting) p.reject(error);
  }

  // The connection is unusable from here on; the first failure is the one reported.
  #fail(error: ConnectionError): void {
    if (this.#failure || this.#closing) return;
    this.#failure = error;
    this.#clearTimer();
    this.#socket.destroy();
    if (this.#login) {
      const waiter = this.#login;
      this.#login = null;
      waiter.reject(error);
    }
    this.#rejectAll(error);
  }
}

interface CheckedOptions {
  host: string;
  port: number;
  user: string;
  password: string;
  ca: string | Buffer;
  servername: string;
  timeoutMs: number;
  database: string | undefined;
}

async function checkOptions(options: ConnectOptions): Promise<CheckedOptions> {
  if (typeof options !== "object" || options === null) {
    throw new TypeError("connect() needs an options object");
  }
  const { host = "127.0.0.1", port, user, password, servername = "localhost" } = options;
  const { timeoutMs = DEFAULT_TIMEOUT_MS, database } = options;
  if (typeof host !== "string" || host === "") throw new TypeError("host must be a non-empty string");
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new TypeError("port must be an integer from 1 to 65535");
  }
  if (typeof user !== "string" || user.includes("\0")) {
    throw new TypeError("user must be a string without zero characters");
  }
  // The password itself never appears in an error text.
  if (typeof password !== "string" || password.includes("\0")) {
    throw new TypeError("password must be a string without zero characters");
  }
  if (typeof servername !== "string" || servername === "") {
    throw new TypeError("servername must be a non-empty string");
  }
  if (typeof timeoutMs !== "number" || !(timeoutMs > 0) || !Number.isFinite(timeoutMs)) {
    throw new TypeError("timeoutMs must be a positive number");
  }
  if (database !== undefined && (typeof database !== "string" || !IDENTIFIER.test(database))) {
    throw new TypeError("database must be a name made of letters, digits and _");
  }
  let ca: string | Buffer;
  if (options.ca !== undefined) {
    if (typeof options.ca !== "string" && !Buffer.isBuffer(options.ca)) {
      throw new TypeError("ca must be PEM text or a Buffer");
    }
    ca = options.ca;
  } else if (options.caFile !== undefined) {
    if (typeof options.caFile !== "string") throw new TypeError("caFile must be a path");
    try {
      ca = await readFile(options.caFile);
    } catch (e) {
      throw new ConnectionError(`Cannot read the CA file ${options.caFile}: ${(e as Error).message}`, {
        cause: e,
      });
    }
  } else {
    throw new TypeError("ca or caFile is required: the server's certificate is always verified");
  }
  if (ca.length === 0) throw new TypeError("the CA is empty");
  return { host, port, user, password, ca, servername, timeoutMs, database };
}

/** Opens a TLS connection verified against the given CA, logs in, and USEs `database` if given. */
export function connect(options: ConnectOptions): Promise<Connection> {
  return Connection.open(options);
}
