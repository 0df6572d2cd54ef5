// Wire format between server and client, carried inside one TLS session.
//
// Frame (both directions, frames follow each other with nothing in between):
//   u8              packet type
//   u32 big-endian  payload length N (payload bytes only)
//   N bytes         payload
// Readers refuse a declared length above kMaxPayloadBytes before reading or allocating the
// body; writers send any payload and put its length modulo 2^32 in the header.
//
// Everything here is pure (no I/O). The server reads frames with FrameReader (the header, then
// the payload in growing pieces); the client driver reads the five header bytes, checks them
// with parse_header, then reads exactly N payload bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace vorndb::protocol {

// Packet type codes; both programs use exactly these values (they are on the wire: do not
// renumber).
inline constexpr std::uint8_t kAuthRequest = 0x10;   // client: user \0 password \0 signature
inline constexpr std::uint8_t kAuthOk = 0x11;        // server: "OK"
inline constexpr std::uint8_t kAuthError = 0x12;     // server: refusal text "Err: ..."
inline constexpr std::uint8_t kQuery = 0x20;         // client: one SQL statement
inline constexpr std::uint8_t kResultMessage = 0x02; // server: message text
inline constexpr std::uint8_t kResultData = 0x03;    // server: JSON table or row lines

inline constexpr std::size_t kHeaderBytes = 5;
// Largest payload a reader accepts: 10 MiB. 10,485,760 is accepted, 10,485,761 refused.
inline constexpr std::uint32_t kMaxPayloadBytes = 10'485'760;
// Largest login payload (user \0 password \0 signature) a server reads: 4 KiB. A login frame
// declaring more is refused from its header alone, so that a client with no account cannot
// make the server reserve or hold more than this before it has logged in.
inline constexpr std::uint32_t kMaxLoginPayloadBytes = 4096;
// Error text of a frame whose declared length is above kMaxPayloadBytes.
inline constexpr std::string_view kPacketTooLarge = "Packet too large";

struct Packet {
  std::uint8_t packet_type = 0;
  std::string payload;  // raw bytes; not necessarily valid UTF-8

  friend bool operator==(const Packet&, const Packet&) = default;
};

// ---- Frames ---------------------------------------------------------------------------------

// The five header bytes for a payload of `payload_size` bytes (length taken modulo 2^32).
std::array<std::uint8_t, kHeaderBytes> encode_header(std::uint8_t packet_type,
                                                     std::size_t payload_size);

// Header followed by the payload, as one byte string.
std::string encode_frame(std::uint8_t packet_type, std::string_view payload);
inline std::string encode_frame(const Packet& p) { return encode_frame(p.packet_type, p.payload); }

struct FrameHeader {
  std::uint8_t packet_type = 0;
  std::uint32_t payload_size = 0;
};

// Reads the type and length from five header bytes. A declared length above kMaxPayloadBytes
// is an error with code kCorruption and the text "Packet too large": the caller must not read
// (or allocate for) the body, and must close the connection since the stream position is lost.
Result<FrameHeader> parse_header(std::span<const std::uint8_t, kHeaderBytes> header);

// Outcome of decode_frame on a buffer that may hold a partial frame.
struct NeedMoreBytes {
  std::size_t at_least = 0;  // total buffer size needed before the next call can progress
};
struct FrameTooLarge {
  std::uint32_t declared_size = 0;
};
struct DecodedFrame {
  Packet packet;
  std::size_t consumed = 0;  // bytes of the buffer taken by this frame
};
using DecodeOutcome = std::variant<NeedMoreBytes, FrameTooLarge, DecodedFrame>;

// Decodes the first frame of `buffer`. Never looks past the header of an oversized frame, and
// copies the payload only once the whole frame is present.
DecodeOutcome decode_frame(std::span<const std::uint8_t> buffer);
DecodeOutcome decode_frame(std::string_view buffer);

// Reads one frame from a stream that cannot be trusted, in steps: the five header bytes, then
// the payload in pieces of kFirstPayloadStep bytes first and then at most what has already
// arrived, so the payload's storage never exceeds max(kFirstPayloadStep, 2 x bytes arrived):
// a declared length reserves nothing before its bytes come. A header above kMaxPayloadBytes
// ends in kBadHeader ("Packet too large"); a length above the reader's own limit (at most
// kMaxPayloadBytes) ends in kTooLarge. Both are decided from the header alone, before any
// payload byte is asked for.
//
// Use: while the state is kHeader or kPayload, fill next() exactly (a short read is the
// stream's error) and call filled(); on kDone take the packet.
inline constexpr std::size_t kFirstPayloadStep = 64 * 1024;

class FrameReader {
 public:
  enum class State { kHeader, kPayload, kDone, kTooLarge, kBadHeader };

  explicit FrameReader(std::uint32_t limit) : limit_(limit) {}

  State state() const { return state_; }
  // Where the next bytes go: the header, or the next piece of the payload. Non-empty, and
  // the same span until filled() is called. Only in kHeader and kPayload.
  std::span<std::uint8_t> next();
  // The bytes of next() have all arrived.
  void filled();

  // The declared payload length (known once the header has arrived).
  std::uint32_t declared() const { return declared_; }
  // Payload bytes that have arrived so far.
  std::size_t arrived() const { return arrived_; }
  // The payload's storage in bytes (what the reader holds).
  std::size_t reserved() const { return packet_.payload.size(); }
  // Only in kDone.
  Packet take() { return std::move(packet_); }

 private:
  std::uint32_t limit_;
  State state_ = State::kHeader;
  std::array<std::uint8_t, kHeaderBytes> header_{};
  std::uint32_t declared_ = 0;
  std::size_t arrived_ = 0;
  Packet packet_;
};

// ---- Text -----------------------------------------------------------------------------------

// Lenient UTF-8 decoding: valid input is returned unchanged; every maximal ill-formed
// subsequence (a byte that cannot start a sequence, or the longest prefix of a sequence that is
// cut short) becomes one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// ---- Login ----------------------------------------------------------------------------------

struct LoginRequest {
  std::string user;
  std::string password;
  std::string signature;

  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

// Payload of an AUTH_REQUEST: the three fields joined by single zero bytes.
std::string encode_login(std::string_view user, std::string_view password,
                         std::string_view signature);

// Decodes the payload leniently as UTF-8 and splits it at the first two zero bytes (the
// signature keeps any later zero bytes). nullopt when there are fewer than two zero bytes.
std::optional<LoginRequest> parse_login(std::string_view payload);

// ---- Results --------------------------------------------------------------------------------

// The JSON string form used in result tables: quotation mark and backslash escaped with a
// backslash; U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; every other character
// below U+0020 as \u00 and two lower-case hex digits; everything else, including "/", U+007F
// and all non-ASCII characters, as its UTF-8 bytes. Ill-formed UTF-8 is first replaced as by
// decode_utf8_lossy so the output is always valid JSON. Appends the quoted string to `out`.
void append_json_string(std::string& out, std::string_view text);

// Builds the compact JSON table {"data":[[...],...],"headers":[...],"type":"table"} one row at a
// time, so a result never needs a second copy of its rows. Every cell is the value's text form
// (Value::to_string) as a JSON string; a null cell is the string "NULL".
class JsonTableWriter {
 public:
  JsonTableWriter();
  void add_row(std::span<const Value> values);
  // Closes "data", writes "headers" and "type"; the writer is spent afterwards.
  std::string finish(std::span<const std::string> headers) &&;

 private:
  std::string out_;
  bool first_row_ = true;
};

// Row lines: for each row, its value texts joined by ", " and then a line feed.
class RowLinesWriter {
 public:
  void add_row(std::span<const Value> values);
  std::string finish() && { return std::move(out_); }

 private:
  std::string out_;
};

// Packets for the three kinds of statement result.
Packet encode_message_result(std::string_view message);  // type 0x02, text unchanged
Packet encode_rows_result(std::span<const Row> rows);    // type 0x03, row lines
Packet encode_table_result(std::span<const std::string> headers,
                           std::span<const Row> rows);   // type 0x03, JSON table
Packet encode_table_result(std::span<const std::string> headers,
                           std::span<const std::vector<Value>> rows);

}  // namespace vorndb::protocol
