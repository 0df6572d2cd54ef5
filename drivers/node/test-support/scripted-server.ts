// A TLS server on 127.0.0.1 whose every connection is played by a test's script: it sees the
// client's frames one by one and answers with whatever bytes the test wants, including answers
// no real server gives (oversized headers, dribbled bytes, an older server's replies).

import type { AddressInfo } from "node:net";
import * as tls from "node:tls";

import { type Frame, FrameDecoder, encodeFrame } from "../src/frame";
import { TEST_CERT, TEST_KEY } from "./tls-material";

export interface Peer {
  /** The next frame from the client, or null once the client has closed the connection. */
  next(): Promise<Frame | null>;
  /** Sends one frame. */
  send(type: number, payload: string | Buffer): void;
  /** Sends raw bytes counted as one answer (e.g. a bare header). */
  sendRaw(bytes: Buffer): void;
  /** Sends one frame one byte per write, so that it arrives in many TLS records. */
  dribble(type: number, payload: string | Buffer): Promise<void>;
  /** Closes the connection. */
  end(): void;
  /** How often a frame arrived while an earlier one still had no answer. */
  readonly overlaps: number;
}

export interface ScriptedServer {
  port: number;
  /** Resolves when every connection's script has finished; rejects with a script's failure. */
  settled(): Promise<void>;
  close(): Promise<void>;
}

function bytes(payload: string | Buffer): Buffer {
  return typeof payload === "string" ? Buffer.from(payload, "utf8") : payload;
}

export async function startScriptedServer(
  script: (peer: Peer) => Promise<void>,
): Promise<ScriptedServer> {
  const scripts: Promise<void>[] = [];
  const sockets = new Set<tls.TLSSocket>();
  const server = tls.createServer({ key: TEST_KEY, cert: TEST_CERT }, (socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    const decoder = new FrameDecoder();
    const inbox: (Frame | null)[] = [];
    const waiters: ((f: Frame | null) => void)[] = [];
    let received = 0;
    let answered = 0;
    let overlaps = 0;
    const deliver = (f: Frame | null) => {
      const w = waiters.shift();
      if (w) w(f);
      else inbox.push(f);
    };
    socket.on("data", (chunk: Buffer) => {
      for (const f of decoder.push(chunk).frames) {
        if (received > answered) overlaps += 1;
        received += 1;
        deliver(f);
      }
    });
    socket.on("close", () => deliver(null));
    const peer: Peer = {
      next: () =>
        inbox.length > 0
          ? Promise.resolve(inbox.shift()!)
          : new Promise<Frame | null>((resolve) => waiters.push(resolve)),
      send: (type, payload) => {
        answered += 1;
        socket.write(encodeFrame(type, bytes(payload)));
      },
      sendRaw: (raw) => {
        answered += 1;
        socket.write(raw);
      },
      dribble: async (type, payload) => {
        answered += 1;
        const whole = encodeFrame(type, bytes(payload));
        for (let i = 0; i < whole.length; i += 1) {
          await new Promise<void>((resolve) => socket.write(whole.subarray(i, i + 1), () => resolve()));
        }
      },
      end: () => socket.end(),
      get overlaps() {
        return overlaps;
      },
    };
    scripts.push(script(peer));
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return {
    port,
    settled: async () => {
      await Promise.all(scripts);
    },
    close: () =>
      new Promise<void>((resolve) => {
        for (const s of sockets) s.destroy();
        server.close(() => resolve());
      }),
  };
}

/** Reads the login frame and accepts it. */
export async function acceptLogin(peer: Peer): Promise<Frame> {
  const login = await peer.next();
  if (login === null) throw new Error("client closed before logging in");
  peer.send(0x11, "OK");
  return login;
}

/** The JSON object of a structured statement frame. */
export function statementOf(frame: Frame | null): { sql: string; params?: unknown[] } {
  if (frame === null) throw new Error("client closed instead of sending a statement");
  if (frame.type !== 0x21) throw new Error(`expected a 0x21 statement, got 0x${frame.type.toString(16)}`);
  return JSON.parse(frame.payload.toString("utf8")) as { sql: string; params?: unknown[] };
}
