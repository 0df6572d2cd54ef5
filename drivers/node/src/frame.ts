// Frames of the VornDB wire: u8 packet type, u32 big-endian payload length, payload.

export const PacketType = {
  AuthRequest: 0x10,
  AuthOk: 0x11,
  AuthError: 0x12,
  Query: 0x20,
  QueryStructured: 0x21,
  ResultMessage: 0x02,
  ResultData: 0x03,
  ResultError: 0x04,
  ResultCompletion: 0x05,
  ResultTable: 0x06,
} as const;

export const HEADER_BYTES = 5;
/** Largest payload accepted from the server; this value itself is accepted. */
export const MAX_PAYLOAD_BYTES = 10_485_760;
export const PACKET_TOO_LARGE = "Packet too large";

export interface Frame {
  type: number;
  payload: Buffer;
}

/** One frame as a single buffer, so that it goes out in one write. */
export function encodeFrame(type: number, payload: Buffer): Buffer {
  const out = Buffer.allocUnsafe(HEADER_BYTES + payload.length);
  out[0] = type;
  out.writeUInt32BE(payload.length >>> 0, 1);
  payload.copy(out, HEADER_BYTES);
  return out;
}

export interface DecodeResult {
  /** Every frame completed by the bytes so far, in order. */
  frames: Frame[];
  /** Set when a header declared a payload above MAX_PAYLOAD_BYTES: the stream is lost. */
  error: string | null;
}

/**
 * Cuts a byte stream into frames whatever the chunking: a header or payload split across
 * chunks waits for the rest, several frames in one chunk all come out. A declared length above
 * MAX_PAYLOAD_BYTES is refused as soon as the header is complete, before any of the body is
 * waited for or buffered beyond what already arrived; after that the decoder takes nothing more.
 * Each byte is copied at most a bounded number of times, so a large payload in many small
 * chunks costs linear time.
 */
export class FrameDecoder {
  private chunks: Buffer[] = [];
  private buffered = 0;
  private broken = false;

  push(chunk: Buffer): DecodeResult {
    const frames: Frame[] = [];
    if (this.broken) return { frames, error: PACKET_TOO_LARGE };
    if (chunk.length > 0) {
      this.chunks.push(chunk);
      this.buffered += chunk.length;
    }
    while (this.buffered >= HEADER_BYTES) {
      const header = this.peek(HEADER_BYTES);
      const length = header.readUInt32BE(1);
      if (length > MAX_PAYLOAD_BYTES) {
        this.broken = true;
        this.chunks = [];
        this.buffered = 0;
        return { frames, error: PACKET_TOO_LARGE };
      }
      if (this.buffered < HEADER_BYTES + length) break;
      const whole = this.take(HEADER_BYTES + length);
      frames.push({ type: whole[0]!, payload: whole.subarray(HEADER_BYTES) });
    }
    return { frames, error: null };
  }

  /** Bytes received that do not yet form a whole frame. */
  get pendingBytes(): number {
    return this.buffered;
  }

  // The first n buffered bytes (n <= buffered) as one buffer; merges leading chunks as needed.
  private peek(n: number): Buffer {
    while (this.chunks[0]!.length < n) {
      const merged = Buffer.concat([this.chunks[0]!, this.chunks[1]!]);
      this.chunks.splice(0, 2, merged);
    }
    return this.chunks[0]!;
  }

  // Removes and returns the first n buffered bytes (n <= buffered).
  private take(n: number): Buffer {
    const first = this.chunks[0]!;
    if (first.length >= n) {
      if (first.length === n) this.chunks.shift();
      else this.chunks[0] = first.subarray(n);
      this.buffered -= n;
      return first.subarray(0, n);
    }
    const parts: Buffer[] = [];
    let need = n;
    while (need > 0) {
      const c = this.chunks[0]!;
      if (c.length <= need) {
        parts.push(c);
        this.chunks.shift();
        need -= c.length;
      } else {
        parts.push(c.subarray(0, need));
        this.chunks[0] = c.subarray(need);
        need = 0;
      }
    }
    this.buffered -= n;
    return Buffer.concat(parts, n);
  }
}
