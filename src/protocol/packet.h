// The server's side of the wire format. The format itself (frame, packet types, login, the text
// and the structured exchanges, column types, error codes) is defined once, at the top of
// vornlink/wire.h, which the server, the driver and the tests all include; this header adds
// what only the server needs: reading frames from a stream that cannot be trusted, the login
// split, and the encoding of statement results.
//
// Everything here is pure (no I/O). The server reads frames with FrameReader (the header, then
// the payload in growing pieces).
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
#include "types/result_column.h"
#include "types/value.h"
#include "vornlink/wire.h"

namespace vorndb::protocol {

// Packet type codes (vornlink/wire.h); on the wire: do not renumber.
inline constexpr std::uint8_t kAuthRequest = vornlink::wire::kAuthRequest;
inline constexpr std::uint8_t kAuthOk = vornlink::wire::kAuthOk;
inline constexpr std::uint8_t kAuthError = vornlink::wire::kAuthError;
inline constexpr std::uint8_t kQuery = vornlink::wire::kQuery;
inline constexpr std::uint8_t kResultMessage = vornlink::wire::kResultMessage;
inline constexpr std::uint8_t kResultData = vornlink::wire::kResultData;
inline constexpr std::uint8_t kQueryStructured = vornlink::wire::kQueryStructured;
inline constexpr std::uint8_t kResultError = vornlink::wire::kResultError;
inline constexpr std::uint8_t kResultCompletion = vornlink::wire::kResultCompletion;
inline constexpr std::uint8_t kResultTable = vornlink::wire::kResultTable;

inline constexpr std::size_t kHeaderBytes = vornlink::wire::kHeaderBytes;
// Largest payload a reader accepts: 10 MiB. 10,485,760 is accepted, 10,485,761 refused.
inline constexpr std::uint32_t kMaxPayloadBytes = vornlink::wire::kMaxPayloadBytes;
// Largest login payload (user \0 password \0 signature) a server reads: 4 KiB. A login frame
// declaring more is refused from its header alone, so that a client with no account cannot
// make the server reserve or hold more than this before it has logged in.
inline constexpr std::uint32_t kMaxLoginPayloadBytes = 4096;
// Error text of a frame whose declared length is above kMaxPayloadBytes.
inline constexpr std::string_view kPacketTooLarge = vornlink::wire::kPacketTooLarge;

struct Packet {
  std::uint8_t packet_type = 0;
  std::string payload;  // raw bytes; not necessarily valid UTF-8

  friend bool operator==(const Packet&, const Packet&) = default;
};

// ---- Frames ---------------------------------------------------------------------------------

using vornlink::wire::encode_frame;
using vornlink::wire::encode_header;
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

// Lenient UTF-8 decoding: every maximal ill-formed subsequence becomes one U+FFFD.
using vornlink::wire::decode_utf8_lossy;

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

// The JSON string form of every text the server sends in JSON (vornlink/wire.h).
using vornlink::wire::append_json_string;

// Row lines: for each row, its value texts joined by ", " and then a line feed.
class RowLinesWriter {
 public:
  void add_row(std::span<const Value> values);
  std::string finish() && { return std::move(out_); }

 private:
  std::string out_;
};

// Texts of large replies kept for the next large reply: a result of megabytes would otherwise
// be written into fresh pages on every statement, each of them faulted in. At most
// kKeptReplyBytes are kept in all, in texts of at least kKeptReplyMin bytes. Thread-safe.
inline constexpr std::size_t kKeptReplyBytes = std::size_t{32} << 20;
inline constexpr std::size_t kKeptReplyMin = std::size_t{1} << 20;
// An empty text with room for `want` bytes: a kept one when one is large enough.
std::string take_reply_buffer(std::size_t want);
// Keeps `buffer`'s memory for a later take_reply_buffer when it is large and there is room.
// Never throws (a text it cannot keep is freed).
void give_back_reply_buffer(std::string&& buffer) noexcept;

// Packets for the three kinds of statement result.
Packet encode_message_result(std::string_view message);  // type 0x02, text unchanged
Packet encode_rows_result(std::span<const Row> rows);    // type 0x03, row lines
// The compact JSON table {"data":[[...],...],"headers":[...],"type":"table"}: every cell is the
// value's text form (Value::to_string) as a JSON string, a null cell the string "NULL".
Packet encode_table_result(std::span<const std::string> headers,
                           std::span<const Row> rows);   // type 0x03, JSON table
Packet encode_table_result(std::span<const std::string> headers,
                           std::span<const std::vector<Value>> rows);
// The same table from typed columns of equal length (row r: each column's cell r).
Packet encode_table_columns(std::span<const std::string> headers,
                            std::span<const ResultColumn> columns);

// ---- Structured exchange (0x21 and its answers) -----------------------------------------------

// A 0x21 request: the statement and its parameters. A JSON string parameter is a Text value
// here; the parser binds it as it would a quoted literal holding the same characters.
struct StructuredRequest {
  std::string sql;
  std::vector<Value> params;
};
// Why a 0x21 payload was refused, with its error code (vornlink::wire::kCode*).
struct RequestRefusal {
  std::string_view code;
  std::string message;
};
// Parses a 0x21 payload: one JSON object with the string "sql" and, optionally, the array
// "params" of null, booleans, numbers and strings; no other member, none twice. An integer
// within 32 bits gives an Int, any other number a Double. Refusals: malformed JSON or shape
// (08P01), a parameter of another JSON type (22023), more than kMaxParameters values (54000).
// Builds no document: memory is the request's own values. Never throws.
inline constexpr std::size_t kMaxParameters = 65535;
std::variant<StructuredRequest, RequestRefusal> parse_structured_request(std::string_view payload);

// 0x04 {"code":...,"message":...}
Packet encode_error(std::string_view code, std::string_view message);
// 0x05 {"message":...,"rows_affected":N|null}
Packet encode_completion(std::string_view message, std::optional<std::uint64_t> rows_affected);

// The column type name of a value kind ("INT", ..., "NULL" for Null: not known).
std::string_view column_type_name(Value::Kind kind);
// A value as the JSON of a structured table cell (vornlink/wire.h has the forms).
void append_json_value(std::string& out, const Value& value);

// 0x06 {"columns":[{"name":..,"type":..},...],"rows":[[...],...]}. `kinds` gives each column's
// type where the statement knows it (Null where it does not, or empty for none known); an
// unknown type is taken from the column's first non-null cell, and stays "NULL" when every cell
// is null.
Packet encode_typed_table(std::span<const std::string> headers,
                          std::span<const Value::Kind> kinds,
                          std::span<const std::vector<Value>> rows);
// The same from typed columns of equal length.
Packet encode_typed_columns(std::span<const std::string> headers,
                            std::span<const Value::Kind> kinds,
                            std::span<const ResultColumn> columns);

}  // namespace vorndb::protocol
