// The wire format between a VornDB server and its clients: the one definition the server, the
// C++ driver and the tests all use. Header-only and free of dependencies, so a client program can
// build the driver with nothing but a C++20 compiler and OpenSSL.
//
// ---- Frame ----------------------------------------------------------------------------------
// Every packet, both directions, carried as application data inside one TLS session:
//   u8              packet type
//   u32 big-endian  payload length N (payload bytes only)
//   N bytes         payload
// Frames follow each other with nothing in between. A reader refuses a declared length above
// kMaxPayloadBytes (10,485,760; that value itself is accepted) before reading or allocating the
// body ("Packet too large") and then closes the connection: the stream position is lost. A
// writer sends the payload's length modulo 2^32. The exchange alternates strictly: the client
// sends one packet and waits for exactly one answer.
//
// ---- Login ----------------------------------------------------------------------------------
//   client 0x10  "user" 0x00 "password" 0x00 "signature"  (split at the first two zero bytes)
//   server 0x11  "OK"
//   server 0x12  a refusal text: "Err: Auth Failed", "Err: Malformed Auth",
//                "Err: Client Software Unauthorized", "Err: Protocol Error",
//                "Err: Too Many Login Attempts", "Err: Login Packet Too Large"
// The signature is one of kSignatures.
//
// ---- Text exchange (every client of every version) --------------------------------------------
//   client 0x20  one SQL statement, UTF-8 (invalid sequences become U+FFFD on the server)
//   server 0x02  a message text: success and failure alike ("Query OK. ...", "Syntax Err: ...")
//   server 0x03  a JSON table {"data":[["cell",...],...],"headers":[...],"type":"table"} in which
//                every cell is a string and NULL is the string "NULL"; or row lines
// Every packet type other than 0x21 that arrives after login is taken as a 0x20.
//
// ---- Structured exchange ----------------------------------------------------------------------
//   client 0x21  a JSON object, UTF-8:  {"sql": "<statement>", "params": [<value>, ...]}
//                "params" may be left out (no parameters); at most 65535 of them. No other
//                member is allowed, and none twice.
//                A parameter is null, true/false, a number or a string. In the statement, $1 is
//                the first parameter, $2 the second, and so on: each is bound on the server as a
//                typed value (never spliced into the text) where a value is written: in VALUES
//                rows, on the right of a WHERE comparison, on the right of SET, and as the
//                password of CREATE USER (not in the SELECT list, nor as a name). A string is a
//                TEXT value, kept as given; stored into, or compared with, a TIMESTAMP or UUID
//                column it is read as one when it has the form a quoted literal of that type
//                has. An integer within 32 bits is an INT, any other number a DOUBLE. The statement must use
//                exactly the parameters given: every $n with 1 <= n <= count, and no other
//                ($n inside a quoted text or a comment is not a parameter).
// The server answers a 0x21 with exactly one of:
//   server 0x04  error:       {"code":"42P01","message":"<the server's text>"}
//   server 0x05  completion:  {"message":"Query OK. 2 rows updated.","rows_affected":2}
//                             rows_affected is null for a statement that changes no rows
//                             (CREATE, USE, GRANT, ...)
//   server 0x06  table:       {"columns":[{"name":"id","type":"INT"},...],"rows":[[1,"a",null],...]}
// Members appear in exactly these orders, written compactly. The message text of an error or a
// completion is byte for byte the text the same statement gives on the text exchange.
//
// Column types and their JSON values (kType* below):
//   "INT"        JSON integer (32-bit)
//   "FLOAT"      JSON number, the shortest text that reads back to the same 32-bit float
//   "DOUBLE"     JSON number, the shortest text that reads back to the same 64-bit double
//                (FLOAT and DOUBLE: the strings "NaN", "Infinity", "-Infinity" where no JSON number
//                can stand)
//   "BOOL"       true / false
//   "TEXT"       JSON string
//   "TIMESTAMP"  JSON string "YYYY-MM-DD HH:MM:SS" with ".fff", ".ffffff" or ".fffffffff" when the
//                fraction is not zero; years outside 0..9999 carry a sign and at least 4 digits
//   "UUID"       JSON string, the identifier as stored
//   "NULL"       the column's type is not known (a computed column that holds only NULL)
// A NULL value is JSON null in every column type; the text 'NULL' is the JSON string "NULL".
//
// Error codes: five characters, the first two the class, in the manner of SQLSTATE (kCode* below;
// docs/protocol.md has the table). A driver maps classes, not single codes, so that a new code
// in a known class is understood.
//
// ---- Meeting an older server ------------------------------------------------------------------
// A server that predates the structured exchange takes a 0x21 as a statement: the JSON text
// fails to parse as SQL (it begins with "{") and it answers 0x02 "Syntax Err: ...", running
// nothing. A client that gets 0x02 or 0x03 in answer to a 0x21 knows the server is older: it
// resends a statement without parameters as 0x20 and reads that answer the old way, and refuses a
// statement with parameters without sending it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vornlink::wire {

// Packet types; fixed on the wire, never renumber.
inline constexpr std::uint8_t kAuthRequest = 0x10;
inline constexpr std::uint8_t kAuthOk = 0x11;
inline constexpr std::uint8_t kAuthError = 0x12;
inline constexpr std::uint8_t kQuery = 0x20;
inline constexpr std::uint8_t kResultMessage = 0x02;
inline constexpr std::uint8_t kResultData = 0x03;
inline constexpr std::uint8_t kQueryStructured = 0x21;
inline constexpr std::uint8_t kResultError = 0x04;
inline constexpr std::uint8_t kResultCompletion = 0x05;
inline constexpr std::uint8_t kResultTable = 0x06;

inline constexpr std::size_t kHeaderBytes = 5;
inline constexpr std::uint32_t kMaxPayloadBytes = 10'485'760;
inline constexpr std::string_view kPacketTooLarge = "Packet too large";

// The client signatures a server accepts at login.
inline constexpr std::array<std::string_view, 4> kSignatures = {
    "vorndb-rust-driver-v1", "vorndb-standalone-client-v1", "vorndb-python-sdk-v1",
    "vorndb-nodejs-driver-v1"};

// Column type names of a structured table.
inline constexpr std::string_view kTypeInt = "INT";
inline constexpr std::string_view kTypeFloat = "FLOAT";
inline constexpr std::string_view kTypeDouble = "DOUBLE";
inline constexpr std::string_view kTypeBool = "BOOL";
inline constexpr std::string_view kTypeText = "TEXT";
inline constexpr std::string_view kTypeTimestamp = "TIMESTAMP";
inline constexpr std::string_view kTypeUuid = "UUID";
inline constexpr std::string_view kTypeUnknown = "NULL";

// Error codes of the structured exchange.
inline constexpr std::string_view kCodeNoData = "02000";              // nothing to insert
inline constexpr std::string_view kCodeParameterCount = "07001";      // $n and params disagree
inline constexpr std::string_view kCodeProtocol = "08P01";            // malformed 0x21 request
inline constexpr std::string_view kCodeNotSupported = "0A000";
inline constexpr std::string_view kCodeOutOfRange = "22003";          // a value does not fit
inline constexpr std::string_view kCodeDivisionByZero = "22012";
inline constexpr std::string_view kCodeBadParameter = "22023";        // a parameter of no SQL type
inline constexpr std::string_view kCodeForeignKey = "23503";
inline constexpr std::string_view kCodeUniqueKey = "23505";
inline constexpr std::string_view kCodeNoDatabase = "3D000";          // none selected, or unknown
inline constexpr std::string_view kCodeLocked = "40001";              // row held by another writer
inline constexpr std::string_view kCodeTooMany = "54000";             // over a limit (65535 params)
inline constexpr std::string_view kCodeRuleViolation = "42000";       // any other refusal
inline constexpr std::string_view kCodeAccessDenied = "42501";
inline constexpr std::string_view kCodeSyntax = "42601";
inline constexpr std::string_view kCodeInvalidName = "42602";       // a name no file can hold
inline constexpr std::string_view kCodeDuplicateColumn = "42701";
inline constexpr std::string_view kCodeUndefinedColumn = "42703";
inline constexpr std::string_view kCodeUndefinedObject = "42704";     // user or backup
inline constexpr std::string_view kCodeDuplicateObject = "42710";     // user or backup name
inline constexpr std::string_view kCodeGrouping = "42803";          // a column outside GROUP BY
inline constexpr std::string_view kCodeTypeMismatch = "42804";
inline constexpr std::string_view kCodeUndefinedFunction = "42883";
inline constexpr std::string_view kCodeUndefinedTable = "42P01";
inline constexpr std::string_view kCodeDuplicateDatabase = "42P04";
inline constexpr std::string_view kCodeDuplicateTable = "42P07";
inline constexpr std::string_view kCodeBadDefinition = "42P16";      // table definition refused
inline constexpr std::string_view kCodeIo = "58030";                  // storage failed
inline constexpr std::string_view kCodeInternal = "XX000";

// ---- Frames ---------------------------------------------------------------------------------

// The five header bytes of a packet of `payload_size` bytes (length modulo 2^32).
inline std::array<std::uint8_t, kHeaderBytes> encode_header(std::uint8_t packet_type,
                                                            std::size_t payload_size) {
  const auto n = static_cast<std::uint32_t>(payload_size);
  return {packet_type, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The declared payload length of five header bytes (no limit applied).
inline std::uint32_t declared_length(const std::uint8_t* header) {
  return (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
         (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
}

// Header followed by the payload, as one byte string.
inline std::string encode_frame(std::uint8_t packet_type, std::string_view payload) {
  const auto header = encode_header(packet_type, payload.size());
  std::string out;
  out.reserve(kHeaderBytes + payload.size());
  out.append(reinterpret_cast<const char*>(header.data()), header.size());
  out.append(payload);
  return out;
}

// ---- Text -----------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the bytes there are ill-formed;
// `bad_len` then receives the length of the maximal ill-formed subsequence (at least 1).
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i,
                                        std::size_t& bad_len) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool in_range = i + k < text.size() && byte(i + k) >= (k == 1 ? lo : 0x80) &&
                          byte(i + k) <= (k == 1 ? hi : 0xBF);
    if (!in_range) {
      bad_len = k;
      return 0;
    }
  }
  return need + 1;
}

// The first position at or after `i` whose byte is not ASCII (text.size() if none), eight
// bytes at a time: results and statements are mostly ASCII.
inline std::size_t skip_ascii(std::string_view text, std::size_t i) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= text.size()) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// Lenient UTF-8 decoding: valid input is returned unchanged; every maximal ill-formed
// subsequence becomes one U+FFFD.
inline std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest well-formed run is copied in one piece.
    const std::size_t run_start = i;
    std::size_t bad = 0;
    std::size_t n = 0;
    while ((i = skip_ascii(bytes, i)) < bytes.size() &&
           (n = utf8_sequence_length(bytes, i, bad)) != 0) {
      i += n;
    }
    out.append(bytes.substr(run_start, i - run_start));
    if (i < bytes.size()) {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

// Whether `text` is well-formed UTF-8.
inline bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  std::size_t bad = 0;
  std::size_t n = 0;
  while ((i = skip_ascii(text, i)) < text.size() && (n = utf8_sequence_length(text, i, bad)) != 0) {
    i += n;
  }
  return i == text.size();
}

// Appends `text` as a JSON string: quotation mark and backslash escaped with a backslash;
// U+0008, U+0009, U+000A, U+000C, U+000D as \b \t \n \f \r; every other character below U+0020
// as \u00 and two lower-case hex digits; everything else, including "/", U+007F and all
// non-ASCII characters, as its UTF-8 bytes. Ill-formed UTF-8 is replaced as by
// decode_utf8_lossy, so the output is always valid JSON.
inline void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // A run of characters written as they are goes in one append.
    std::size_t plain = i;
    while (plain < text.size()) {
      const auto p = static_cast<unsigned char>(text[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t n = utf8_sequence_length(text, i, bad);
      if (n > 0) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += "\xEF\xBF\xBD";
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0x0F];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

}  // namespace vornlink::wire
