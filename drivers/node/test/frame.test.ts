import { strict as assert } from "node:assert";
import { describe, test } from "node:test";

import { FrameDecoder, MAX_PAYLOAD_BYTES, encodeFrame } from "../src/frame";

function header(type: number, declared: number): Buffer {
  const h = Buffer.alloc(5);
  h[0] = type;
  h.writeUInt32BE(declared, 1);
  return h;
}

// Feeds the chunks one by one and collects every frame and the first error.
function decode(chunks: Buffer[]): { frames: [number, string][]; error: string | null; pending: number } {
  const decoder = new FrameDecoder();
  const frames: [number, string][] = [];
  let error: string | null = null;
  for (const c of chunks) {
    const r = decoder.push(c);
    frames.push(...r.frames.map((f): [number, string] => [f.type, f.payload.toString("latin1")]));
    error ??= r.error;
  }
  return { frames, error, pending: decoder.pendingBytes };
}

const a = encodeFrame(0x05, Buffer.from("alpha"));
const b = encodeFrame(0x06, Buffer.from("[beta]"));
const empty = encodeFrame(0x02, Buffer.alloc(0));

describe("frame decoding", () => {
  const cases: { name: string; chunks: Buffer[]; frames: [number, string][]; error?: string; pending?: number }[] = [
    { name: "one frame, one chunk", chunks: [a], frames: [[0x05, "alpha"]] },
    { name: "empty payload", chunks: [empty], frames: [[0x02, ""]] },
    {
      name: "header split after the type byte",
      chunks: [a.subarray(0, 1), a.subarray(1)],
      frames: [[0x05, "alpha"]],
    },
    {
      name: "header split inside the length",
      chunks: [a.subarray(0, 3), a.subarray(3, 5), a.subarray(5)],
      frames: [[0x05, "alpha"]],
    },
    {
      name: "every byte its own chunk",
      chunks: [...a].map((byte) => Buffer.of(byte)),
      frames: [[0x05, "alpha"]],
    },
    {
      name: "payload split",
      chunks: [a.subarray(0, 7), a.subarray(7)],
      frames: [[0x05, "alpha"]],
    },
    {
      name: "two frames joined in one chunk",
      chunks: [Buffer.concat([a, b])],
      frames: [
        [0x05, "alpha"],
        [0x06, "[beta]"],
      ],
    },
    {
      name: "a frame and the start of the next, then the rest",
      chunks: [Buffer.concat([a, b.subarray(0, 2)]), b.subarray(2, 8), b.subarray(8)],
      frames: [
        [0x05, "alpha"],
        [0x06, "[beta]"],
      ],
    },
    {
      name: "an empty-payload frame between two others",
      chunks: [Buffer.concat([a, empty, b])],
      frames: [
        [0x05, "alpha"],
        [0x02, ""],
        [0x06, "[beta]"],
      ],
    },
    {
      name: "incomplete payload waits",
      chunks: [a.subarray(0, 9)],
      frames: [],
      pending: 9,
    },
    {
      name: "declared length at the limit is accepted and waits for its body",
      chunks: [header(0x06, MAX_PAYLOAD_BYTES), Buffer.from("{")],
      frames: [],
      pending: 6,
    },
    {
      name: "declared length one above the limit is refused before any body",
      chunks: [header(0x06, MAX_PAYLOAD_BYTES + 1)],
      frames: [],
      error: "Packet too large",
    },
    {
      name: "oversized header split across chunks",
      chunks: [header(0x03, 0xffffffff).subarray(0, 2), header(0x03, 0xffffffff).subarray(2)],
      frames: [],
      error: "Packet too large",
    },
    {
      name: "frame before an oversized header still comes out",
      chunks: [Buffer.concat([a, header(0x06, MAX_PAYLOAD_BYTES + 1)])],
      frames: [[0x05, "alpha"]],
      error: "Packet too large",
    },
    {
      name: "nothing is taken after an oversized header",
      chunks: [header(0x06, MAX_PAYLOAD_BYTES + 1), a],
      frames: [],
      error: "Packet too large",
    },
  ];
  for (const c of cases) {
    test(c.name, () => {
      const got = decode(c.chunks);
      assert.deepEqual(got.frames, c.frames);
      assert.equal(got.error, c.error ?? null);
      if (c.pending !== undefined) assert.equal(got.pending, c.pending);
    });
  }

  test("a large payload in many uneven chunks comes out whole and in order", () => {
    const payload = Buffer.alloc(300_000);
    for (let i = 0; i < payload.length; i += 1) payload[i] = (i * 31 + (i >> 8)) & 0xff;
    const whole = Buffer.concat([encodeFrame(0x06, payload), a]);
    const chunks: Buffer[] = [];
    for (let at = 0, size = 1; at < whole.length; at += size, size = (size * 7 + 3) % 9001) {
      chunks.push(whole.subarray(at, at + size));
    }
    const decoder = new FrameDecoder();
    const frames = chunks.flatMap((c) => decoder.push(c).frames);
    assert.equal(frames.length, 2);
    assert.equal(frames[0]!.type, 0x06);
    assert.ok(frames[0]!.payload.equals(payload));
    assert.equal(frames[1]!.payload.toString(), "alpha");
  });
});

test("encodeFrame writes the type, the big-endian length and the payload", () => {
  const payload = Buffer.alloc(0x010203, 0x61);
  const frame = encodeFrame(0x21, payload);
  assert.deepEqual([...frame.subarray(0, 5)], [0x21, 0x00, 0x01, 0x02, 0x03]);
  assert.equal(frame.length, 5 + 0x010203);
  assert.ok(frame.subarray(5).equals(payload));
});
