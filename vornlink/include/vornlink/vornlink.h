// vornlink: the blocking client driver of VornDB.
//
// One `VornDB` value is one logged-in TLS connection to a server. Calls block; a value must be
// used by one thread at a time (different values on different threads are independent, so one
// connection per thread is the intended way to run in parallel).
//
// Wire format (both directions), inside one TLS session:
//   u8               packet type
//   u32 big-endian   payload length N (a reader refuses N > 10,485,760)
//   N bytes          payload
// Login: type 0x10 with "user\0password\0signature"; the server answers 0x11 "OK" or 0x12 with a
// refusal text. Statements: type 0x20 with the statement text; the answer is 0x02 (a message) or
// 0x03 (row lines or a JSON table), returned to the caller as text.
//
// Failures are values: every operation returns a `Result` holding either its value or a
// `VornDBError`. The library throws no exceptions of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vornlink {

// Packet type codes; fixed on the wire, do not renumber.
inline constexpr std::uint8_t kAuthRequest = 0x10;
inline constexpr std::uint8_t kAuthOk = 0x11;
inline constexpr std::uint8_t kAuthError = 0x12;
inline constexpr std::uint8_t kQuery = 0x20;
inline constexpr std::uint8_t kResultMessage = 0x02;
inline constexpr std::uint8_t kResultData = 0x03;

// Largest payload a reader accepts, in bytes (10 MiB); one byte more is refused.
inline constexpr std::uint32_t kMaxPayloadBytes = 10 * 1024 * 1024;

// The client signature sent at login.
inline constexpr std::string_view kClientSignature = "vorndb-rust-driver-v1";

// The name the server certificate is checked against (and sent as SNI), whatever host is dialled.
inline constexpr std::string_view kServerName = "localhost";

class VornDBError {
 public:
  enum class Kind {
    kIo,        // socket, time-out, TLS failure seen through the stream, framing error
    kTls,       // the TLS layer failed while the client session was being set up
    kAuth,      // the server refused the login; the text is its refusal
    kProtocol,  // an answer of an unexpected type, or a call on a closed connection
  };

  VornDBError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind() const { return kind_; }
  // The carried text, without the kind's prefix.
  const std::string& text() const { return text_; }
  // The display form: "IO Error: ...", "TLS Error: ...", "Authentication Error: ..." or
  // "Protocol Error: ...".
  std::string to_string() const;

 private:
  Kind kind_;
  std::string text_;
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
// subpart becomes one replacement character). Valid input is returned unchanged.
std::string decode_utf8_lossy(std::string bytes);

}  // namespace vornlink
