// vornlink: the blocking client driver of VornDB.
//
// One `VornDB` value is one logged-in TLS connection to a server. Calls block; a value must be
// used by one thread at a time (different values on different threads are independent, so one
// connection per thread is the intended way to run in parallel).
//
// Two ways to run a statement (vornlink/wire.h defines both on the wire):
//   execute(sql, params)  the structured exchange: $1, $2, ... bound on the server as typed
//                         values; the answer is a table of typed cells with a real NULL, a
//                         completion with the rows affected, or a server error with its code.
//   query(sql)            the text exchange: the answer's text whatever it says, success or not.
//
// Failures are values: every operation returns a `Result` holding either its value or a
// `VornDBError`. The library throws no exceptions of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vornlink/wire.h"

namespace vornlink {

// Packet type codes; fixed on the wire (vornlink/wire.h).
inline constexpr std::uint8_t kAuthRequest = wire::kAuthRequest;
inline constexpr std::uint8_t kAuthOk = wire::kAuthOk;
inline constexpr std::uint8_t kAuthError = wire::kAuthError;
inline constexpr std::uint8_t kQuery = wire::kQuery;
inline constexpr std::uint8_t kResultMessage = wire::kResultMessage;
inline constexpr std::uint8_t kResultData = wire::kResultData;

// Largest payload a reader accepts, in bytes (10 MiB); one byte more is refused.
inline constexpr std::uint32_t kMaxPayloadBytes = wire::kMaxPayloadBytes;

// The client signature sent at login.
inline constexpr std::string_view kClientSignature = wire::kSignatures[0];

// The name the server certificate is checked against (and sent as SNI), whatever host is dialled.
inline constexpr std::string_view kServerName = "localhost";

class VornDBError {
 public:
  enum class Kind {
    kIo,        // socket, time-out, TLS failure seen through the stream, framing error
    kTls,       // the TLS layer failed while the client session was being set up
    kAuth,      // the server refused the login; the text is its refusal
    kProtocol,  // an answer of an unexpected type, a call on a closed connection, a parameter
                // that cannot be sent, an answer that does not parse
    kServer,    // the server refused the statement: code() and its text
  };

  VornDBError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  VornDBError(Kind kind, std::string text, std::string code)
      : kind_(kind), text_(std::move(text)), code_(std::move(code)) {}

  Kind kind() const { return kind_; }
  // The carried text, without the kind's prefix; for kServer the server's text exactly.
  const std::string& text() const { return text_; }
  // kServer: the five-character error code (wire::kCode*; its first two characters are the
  // class). Empty for the other kinds.
  const std::string& code() const { return code_; }
  // The display form: "IO Error: ...", "TLS Error: ...", "Authentication Error: ...",
  // "Protocol Error: ..." or "Server Error 42601: ...".
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
  std::string code_;
};

// Holds either a T or a VornDBError; value() and error() may only be called on the matching
// state (check ok() first).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}            // NOLINT(google-explicit-constructor)
  Result(VornDBError error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const VornDBError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, VornDBError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(VornDBError error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const VornDBError& error() const { return *error_; }

 private:
  std::optional<VornDBError> error_;
};

using Status = Result<void>;

// One DER-encoded X.509 certificate.
using DerCertificate = std::vector<std::uint8_t>;

// The certificates of every "CERTIFICATE" block in PEM text, in order; other blocks are skipped.
std::vector<DerCertificate> certificates_from_pem(std::string_view pem_text);
// The same for a PEM file; a file that cannot be read gives an empty list.
std::vector<DerCertificate> certificates_from_pem_file(const std::string& path);

// One packet as read from the server; the payload is decoded leniently from UTF-8 (every
// invalid sequence becomes U+FFFD).
struct Packet {
  std::uint8_t type = 0;
  std::string payload;
};

// One parameter of execute(): null, a boolean, an integer, a floating-point number or a text.
// A timestamp is passed as its text "YYYY-MM-DD HH:MM:SS[.fraction]", a UUID as its text.
class Param {
 public:
  Param(std::nullptr_t) {}                                     // NOLINT(google-explicit-constructor)
  Param(bool v) : v_(v) {}                                     // NOLINT
  Param(int v) : v_(std::int64_t{v}) {}                        // NOLINT
  Param(long v) : v_(std::int64_t{v}) {}                       // NOLINT
  Param(long long v) : v_(std::int64_t{v}) {}                  // NOLINT
  Param(unsigned v) : v_(std::int64_t{v}) {}                   // NOLINT
  // Beyond 2^63 - 1 an unsigned integer travels as a double (the server reads any integer
  // beyond 32 bits as a DOUBLE).
  Param(unsigned long v) : v_(from_unsigned(v)) {}             // NOLINT
  Param(unsigned long long v) : v_(from_unsigned(v)) {}        // NOLINT
  Param(double v) : v_(v) {}                                   // NOLINT
  Param(const char* v) : v_(std::string(v)) {}                 // NOLINT
  Param(std::string v) : v_(std::move(v)) {}                   // NOLINT
  Param(std::string_view v) : v_(std::string(v)) {}            // NOLINT
  // Any other pointer would become a bool: refused at compile time.
  Param(const void*) = delete;

  using Variant = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string>;
  const Variant& value() const { return v_; }

 private:
  template <typename U>
  static Variant from_unsigned(U v) {
    if (v <= static_cast<U>(INT64_MAX)) return static_cast<std::int64_t>(v);
    return static_cast<double>(v);
  }

  Variant v_{nullptr};
};

// One cell of a structured table. INT cells hold an integer, FLOAT and DOUBLE a double (NaN and
// the infinities included), BOOL a boolean, TEXT, TIMESTAMP and UUID their text; NULL holds
// nothing, and is never confused with the text "NULL".
class Cell {
 public:
  using Variant = std::variant<std::monostate, std::int64_t, double, bool, std::string>;
  Cell() = default;
  explicit Cell(Variant v) : v_(std::move(v)) {}

  bool is_null() const { return v_.index() == 0; }
  std::optional<std::int64_t> as_int() const;
  // An INT cell converts too.
  std::optional<double> as_double() const;
  std::optional<bool> as_bool() const;
  // TEXT, TIMESTAMP and UUID cells.
  const std::string* as_text() const { return std::get_if<std::string>(&v_); }
  const Variant& value() const { return v_; }
  // The text the text exchange would show: "NULL" for NULL, numbers in their shortest form.
  std::string to_string() const;

  friend bool operator==(const Cell&, const Cell&) = default;

 private:
  Variant v_;
};

struct Column {
  std::string name;
  std::string type;  // wire::kType*: "INT", "FLOAT", "DOUBLE", "BOOL", "TEXT", "TIMESTAMP", "UUID",
                     // or "NULL" when the server does not know it
};

// The answer to execute().
struct QueryResult {
  enum class Kind { kCompletion, kTable };
  Kind kind = Kind::kCompletion;
  // A completion: the server's text ("Query OK. 2 rows updated.") and the number of rows the
  // statement changed, when it changes rows.
  std::string message;
  std::optional<std::uint64_t> rows_affected;
  // A table.
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;

  // The index of the column named `name`, if there is one.
  std::optional<std::size_t> column_index(std::string_view name) const;
};

struct ConnectOptions {
  // Time-out of every socket read and every socket write.
  std::chrono::milliseconds io_timeout{10'000};
  // The signature sent in the login packet.
  std::string client_signature{kClientSignature};
};

class VornDB {
 public:
  // Opens a TCP connection to host:port (every resolved address in turn), runs the TLS handshake
  // (TLS 1.2 or 1.3; the server's chain must lead to one of `trust_anchors` and the leaf must be
  // valid for "localhost") and logs in. Errors: Io (connect, handshake, certificate, socket),
  // Tls (client session setup), Auth (the server's refusal text).
  static Result<VornDB> connect(std::string_view host, std::uint16_t port, std::string_view user,
                                std::string_view password,
                                const std::vector<DerCertificate>& trust_anchors,
                                const ConnectOptions& options = {});

  VornDB(VornDB&&) noexcept;
  VornDB& operator=(VornDB&&) noexcept;
  VornDB(const VornDB&) = delete;
  VornDB& operator=(const VornDB&) = delete;
  ~VornDB();

  // Sends one statement and returns the answer payload (a message, row lines or a JSON table).
  // Errors: Protocol "Not connected" after close (nothing is sent); Io for socket, time-out and
  // framing errors; Protocol with the payload for an answer of another type than 0x02/0x03.
  // After an Io error the stream position is unknown, so the connection is not used again:
  // every later call fails with the same Io error without touching the socket.
  Result<std::string> query(std::string_view sql);

  // Runs one statement through the structured exchange, with `params` bound to $1, $2, ... on
  // the server. Errors: Server (the statement failed: code() and the server's text, for example
  // 23505 and "Duplicate PK: 1"; 07001 when the statement's parameters and `params` disagree),
  // Protocol (not connected; a non-finite number as a parameter; an answer that does not
  // parse), Io as query(). A server too old for the structured exchange answers the first call
  // in the text way: the statement is then sent again as text when it has no parameters (cells
  // all TEXT, NULL indistinguishable from 'NULL', every answer a completion or a table), and
  // refused with Protocol when it has.
  Result<QueryResult> execute(std::string_view sql, const std::vector<Param>& params = {});

  // Sends a close alert and marks the connection closed; the socket is released on destruction.
  void close();

  bool connected() const;

  // Low level, for protocol tests: write one frame / read one frame on the logged-in
  // connection, whatever the packet types. After close they fail with Protocol "Not connected",
  // after an Io error with that error.
  Status write_packet(std::uint8_t type, std::string_view payload);
  Result<Packet> read_packet();

 private:
  struct Impl;
  explicit VornDB(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Decodes bytes as UTF-8, replacing every invalid sequence by U+FFFD (a maximal invalid
// subpart becomes one replacement character). Valid input is returned unchanged, without a copy.
std::string decode_utf8_lossy(std::string bytes);

// The JSON text of a 0x21 request (exposed for tests). Fails with Protocol for a non-finite
// number, and for a statement or a text parameter that is not valid UTF-8 (it would arrive
// changed).
Result<std::string> encode_request(std::string_view sql, const std::vector<Param>& params);
// Reads the payload of a 0x04, 0x05 or 0x06 answer: a QueryResult for 0x05 and 0x06, a Server
// error for 0x04, a Protocol error when the payload does not have the documented shape.
Result<QueryResult> decode_answer(std::uint8_t type, std::string_view payload);

}  // namespace vornlink
