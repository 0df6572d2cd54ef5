// Starts the VornDB server binary named by VORNDB_SERVER_BIN in a private temporary directory,
// on a free loopback port, with a random admin password and encryption key, and stops it again.

import { type ChildProcess, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, openSync, closeSync, readFileSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import * as net from "node:net";
import { tmpdir } from "node:os";
import * as path from "node:path";

import { type ConnectOptions, type Connection, connect } from "../src/index";

export const SERVER_BIN = process.env.VORNDB_SERVER_BIN ?? "";

/** Given to describe() as `skip`: false when a server can be started. */
export const SKIP_WITHOUT_SERVER: string | false =
  SERVER_BIN === "" ? "VORNDB_SERVER_BIN is not set: tests against a real server skipped" : false;

const START_LIMIT_MS = 20_000;
const STOP_LIMIT_MS = 10_000;

export interface RealServer {
  port: number;
  adminPassword: string;
  caFile: string;
  /** Admin login options; `extra` overrides. */
  options(extra?: Partial<ConnectOptions>): ConnectOptions;
  connectAdmin(extra?: Partial<ConnectOptions>): Promise<Connection>;
  stop(): Promise<void>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function freePort(): Promise<number> {
  const probe = net.createServer();
  await new Promise<void>((resolve, reject) => {
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", resolve);
  });
  const { port } = probe.address() as net.AddressInfo;
  await new Promise<void>((resolve) => probe.close(() => resolve()));
  return port;
}

function canConnect(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

function exited(child: ChildProcess): boolean {
  return child.exitCode !== null || child.signalCode !== null;
}

/** A database name of letters, digits and "_", different on every call. */
export function uniqueName(prefix: string): string {
  return `${prefix}_${randomBytes(6).toString("hex")}`;
}

export async function startServer(): Promise<RealServer> {
  if (!existsSync(SERVER_BIN)) throw new Error(`VORNDB_SERVER_BIN=${SERVER_BIN} does not exist`);
  const dir = mkdtempSync(path.join(tmpdir(), "vorndb-node-"));
  chmodSync(dir, 0o700);
  const port = await freePort();
  const adminPassword = randomBytes(18).toString("base64url");
  writeFileSync(
    path.join(dir, "vorndb.toml"),
    [
      "[server]",
      'host = "127.0.0.1"',
      `port = ${port}`,
      'cert_file = "certs/server.crt"',
      'key_file = "certs/server.key"',
      `admin_password = "${adminPassword}"`,
      "[storage]",
      'data_dir = "data"',
      `encryption_key = "${randomBytes(32).toString("hex")}"`,
      "[logging]",
      "enabled = true",
      'log_dir = "logs"',
      "max_log_size_mb = 50",
      'level = "info"',
      "",
    ].join("\n"),
    { mode: 0o600 },
  );
  // Variables named VORNDB* would override the file.
  const env: NodeJS.ProcessEnv = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.toUpperCase().startsWith("VORNDB")) env[k] = v;
  }
  const out = openSync(path.join(dir, "server.out"), "w");
  const err = openSync(path.join(dir, "server.err"), "w");
  const child = spawn(SERVER_BIN, [], { cwd: dir, env, stdio: ["ignore", out, err] });
  closeSync(out);
  closeSync(err);
  child.on("error", () => {});
  const exit = new Promise<void>((resolve) => {
    if (exited(child)) resolve();
    else child.once("exit", () => resolve());
  });

  const stop = async () => {
    if (!exited(child)) {
      child.kill("SIGTERM");
      const stopped = await Promise.race([exit.then(() => true), sleep(STOP_LIMIT_MS).then(() => false)]);
      if (!stopped) {
        child.kill("SIGKILL");
        await exit;
      }
    }
    rmSync(dir, { recursive: true, force: true });
  };

  const caFile = path.join(dir, "certs", "server.crt");
  const deadline = Date.now() + START_LIMIT_MS;
  for (;;) {
    if (exited(child)) {
      const text = readFileSync(path.join(dir, "server.err"), "utf8");
      await stop();
      throw new Error(`server exited during start (code ${child.exitCode}): ${text}`);
    }
    if (existsSync(caFile) && (await canConnect(port))) break;
    if (Date.now() > deadline) {
      const text = readFileSync(path.join(dir, "server.err"), "utf8");
      await stop();
      throw new Error(`server did not listen within ${START_LIMIT_MS} ms: ${text}`);
    }
    await sleep(50);
  }

  const options = (extra: Partial<ConnectOptions> = {}): ConnectOptions => ({
    port,
    user: "admin",
    password: adminPassword,
    caFile,
    ...extra,
  });
  return {
    port,
    adminPassword,
    caFile,
    options,
    connectAdmin: (extra) => connect(options(extra)),
    stop,
  };
}
