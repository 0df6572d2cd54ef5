// The blocking client driver: TCP socket, OpenSSL client session, packet frames.
//
// The frame and the answers' shapes are defined in vornlink/wire.h. A reader refuses lengths
// above kMaxPayloadBytes before allocating anything.
//
// The TLS session runs over a small BIO of our own instead of OpenSSL's socket BIO, for two
// reasons: writes use send(MSG_NOSIGNAL), so a server that went away gives an error value and
// never a SIGPIPE that would kill the calling program; and the BIO records the errno and the
// end of stream of the last socket call, so errors are reported with their real cause
// ("read timed out", "Connection reset by peer", "unexpected end of file").
#include "vornlink/vornlink.h"

#include "json_reader.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace vornlink {

std::string VornDBError::to_string() const {
  switch (kind_) {
    case Kind::kIo:
      return "IO Error: " + text_;
    case Kind::kTls:
      return "TLS Error: " + text_;
    case Kind::kAuth:
      return "Authentication Error: " + text_;
    case Kind::kProtocol:
      return "Protocol Error: " + text_;
    case Kind::kServer:
      return "Server Error " + code_ + ": " + text_;
  }
  return text_;
}

namespace {

VornDBError io_error(std::string text) { return {VornDBError::Kind::kIo, std::move(text)}; }
VornDBError tls_error(std::string text) { return {VornDBError::Kind::kTls, std::move(text)}; }
VornDBError not_connected() { return {VornDBError::Kind::kProtocol, "Not connected"}; }

// The oldest entry of this thread's OpenSSL error queue as readable text; the queue is emptied.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr) {
      text = reason;
    } else {
      std::array<char, 256> buf{};
      ERR_error_string_n(code, buf.data(), buf.size());
      text = buf.data();
    }
  }
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

// What the BIO saw in its last socket call.
struct SocketState {
  int fd = -1;
  int error = 0;  // errno of the last failed send/recv, 0 if none
  bool eof = false;
  bool failed_in_read = false;

  void reset() {
    error = 0;
    eof = false;
  }
};

int bio_write(BIO* bio, const char* data, int len) {
  auto* st = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::send(st->fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    st->error = errno;
    st->failed_in_read = false;
    return -1;
  }
}

int bio_read(BIO* bio, char* data, int len) {
  auto* st = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    ssize_t n = ::recv(st->fd, data, static_cast<std::size_t>(len), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      st->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    st->error = errno;
    st->failed_in_read = true;
    return -1;
  }
}

long bio_ctrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) {
  auto* st = static_cast<SocketState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // every write goes straight to the socket
    case BIO_CTRL_EOF:
      return st != nullptr && st->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// The method table is built once per process; OpenSSL objects built from it are per connection.
const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vornlink socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, bio_write);
      BIO_meth_set_read(m, bio_read);
      BIO_meth_set_ctrl(m, bio_ctrl);
      BIO_meth_set_create(m, bio_create);
    }
    return m;
  }();
  return method;
}

bool is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::string errno_text(int err) {
  std::array<char, 256> buf{};
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* msg = strerror_r(err, buf.data(), buf.size());
  return msg;
}

// Payloads up to this size are sent together with their header in one TLS record.
constexpr std::size_t kWriteBufferBytes = 16 * 1024;
constexpr std::size_t kHeaderBytes = wire::kHeaderBytes;

}  // namespace

struct VornDB::Impl {
  SocketState socket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool connected = false;
  bool closed = false;
  // The first I/O error; after it the stream position is unknown and nothing more is sent.
  std::optional<VornDBError> broken;
  // Whether the server answers the structured exchange: not known until the first execute().
  enum class Structured { kUnknown, kYes, kNo } structured = Structured::kUnknown;
  std::array<unsigned char, kWriteBufferBytes> write_buffer{};

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (ssl != nullptr) SSL_free(ssl);  // also frees the BIO
    if (ctx != nullptr) SSL_CTX_free(ctx);
    if (socket.fd >= 0) ::close(socket.fd);
  }

  // Turns a failed SSL call into an Io error with its cause, and retires the stream.
  VornDBError fail(int ret, std::string_view what) {
    int code = SSL_get_error(ssl, ret);
    std::string text;
    if (socket.error != 0) {
      if (is_timeout(socket.error)) {
        text = socket.failed_in_read ? "read timed out" : "write timed out";
      } else {
        text = errno_text(socket.error);
      }
      ERR_clear_error();
    } else if (code == SSL_ERROR_ZERO_RETURN || socket.eof) {
      text = "unexpected end of file";
      ERR_clear_error();
    } else if (long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      text = std::string("invalid peer certificate: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
    } else {
      text = openssl_error_text(what);
    }
    return retire(io_error(std::move(text)));
  }

  VornDBError retire(VornDBError error) {
    if (!broken) {
      broken = error;
      if (socket.fd >= 0) ::shutdown(socket.fd, SHUT_RDWR);
    }
    return error;
  }

  Status write_all(const void* data, std::size_t len) {
    if (len == 0) return {};
    socket.reset();
    ERR_clear_error();
    std::size_t written = 0;
    int ret = SSL_write_ex(ssl, data, len, &written);
    if (ret <= 0) return fail(ret, "TLS write failed");
    return {};
  }

  Status read_exact(void* data, std::size_t len) {
    auto* p = static_cast<unsigned char*>(data);
    while (len > 0) {
      socket.reset();
      ERR_clear_error();
      std::size_t got = 0;
      int ret = SSL_read_ex(ssl, p, len, &got);
      if (ret <= 0) return fail(ret, "TLS read failed");
      p += got;
      len -= got;
    }
    return {};
  }

  Status write_packet(std::uint8_t type, std::string_view payload) {
    if (closed || ssl == nullptr) return not_connected();
    if (broken) return *broken;
    if (payload.size() > 0xFFFFFFFFu) {
      // The length field cannot describe it; sending a truncated length would make the rest of
      // the payload read as further frames.
      return io_error("Payload too large to frame");
    }
    unsigned char* header = write_buffer.data();
    const auto encoded = wire::encode_header(type, payload.size());
    std::memcpy(header, encoded.data(), encoded.size());
    if (payload.size() <= write_buffer.size() - kHeaderBytes) {
      std::memcpy(header + kHeaderBytes, payload.data(), payload.size());
      return write_all(header, kHeaderBytes + payload.size());
    }
    if (Status s = write_all(header, kHeaderBytes); !s) return s;
    return write_all(payload.data(), payload.size());
  }

  Result<Packet> read_packet() {
    if (closed || ssl == nullptr) return not_connected();
    if (broken) return *broken;
    std::array<unsigned char, kHeaderBytes> header{};
    if (Status s = read_exact(header.data(), header.size()); !s) return s.error();
    const std::uint32_t len = wire::declared_length(header.data());
    if (len > kMaxPayloadBytes) return retire(io_error(std::string(wire::kPacketTooLarge)));
    std::string payload(len, '\0');
    if (Status s = read_exact(payload.data(), len); !s) return s.error();
    return Packet{header[0], decode_utf8_lossy(std::move(payload))};
  }
};

VornDB::VornDB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VornDB::VornDB(VornDB&&) noexcept = default;
VornDB& VornDB::operator=(VornDB&&) noexcept = default;
VornDB::~VornDB() = default;

namespace {

// Opens a TCP connection to the first address of host:port that accepts one.
Result<int> dial(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::string host_text(host);
  std::string port_text = std::to_string(port);
  int rc = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &list);
  if (rc != 0) {
    std::string why = rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc);
    return io_error("failed to resolve " + host_text + ":" + port_text + ": " + why);
  }
  int last_error = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    int r;
    do {
      r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) break;
    last_error = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(list);
  if (fd < 0) return io_error(errno_text(last_error));
  return fd;
}

Status set_socket_options(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  auto ms = timeout.count() < 0 ? 0 : timeout.count();
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return io_error(errno_text(errno));
  }
  // Statements are small and strictly request/answer: send each frame at once.
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return io_error(errno_text(errno));
  }
  return {};
}

// The client context: TLS 1.2 to 1.3, default suites and groups, no client certificate, the
// server chain verified against exactly the caller's anchors (an anchor may be any certificate
// of the chain, including the self-signed leaf itself).
Result<SSL_CTX*> make_context(const std::vector<DerCertificate>& trust_anchors) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return tls_error(openssl_error_text("cannot create TLS context"));
  auto failed = [&](std::string text) -> Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    return tls_error(std::move(text));
  };
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return failed(openssl_error_text("cannot set TLS versions"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (std::size_t i = 0; i < trust_anchors.size(); ++i) {
    const unsigned char* p = trust_anchors[i].data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(trust_anchors[i].size()));
    if (cert == nullptr) {
      ERR_clear_error();
      return failed("trust anchor " + std::to_string(i + 1) + " is not a DER certificate");
    }
    int added = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (added != 1) {
      // The same certificate given twice is harmless; anything else is reported.
      unsigned long code = ERR_peek_last_error();
      if (ERR_GET_REASON(code) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return failed(openssl_error_text("cannot add trust anchor"));
      }
      ERR_clear_error();
    }
  }
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

Result<VornDB> VornDB::connect(std::string_view host, std::uint16_t port, std::string_view user,
                               std::string_view password,
                               const std::vector<DerCertificate>& trust_anchors,
                               const ConnectOptions& options) {
  auto impl = std::make_unique<Impl>();
  Result<int> fd = dial(host, port);
  if (!fd) return fd.error();
  impl->socket.fd = *fd;
  if (Status s = set_socket_options(impl->socket.fd, options.io_timeout); !s) return s.error();

  Result<SSL_CTX*> ctx = make_context(trust_anchors);
  if (!ctx) return ctx.error();
  impl->ctx = *ctx;

  ERR_clear_error();
  impl->ssl = SSL_new(impl->ctx);
  if (impl->ssl == nullptr) return tls_error(openssl_error_text("cannot create TLS session"));
  const std::string server_name(kServerName);
  if (SSL_set_tlsext_host_name(impl->ssl, server_name.c_str()) != 1 ||
      SSL_set1_host(impl->ssl, server_name.c_str()) != 1) {
    return tls_error(openssl_error_text("cannot set the server name"));
  }
  const BIO_METHOD* method = socket_method();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return tls_error(openssl_error_text("cannot create the socket BIO"));
  BIO_set_data(bio, &impl->socket);
  SSL_set_bio(impl->ssl, bio, bio);
  SSL_set_connect_state(impl->ssl);

  std::string login;
  login.reserve(user.size() + password.size() + options.client_signature.size() + 2);
  login.append(user).push_back('\0');
  login.append(password).push_back('\0');
  login.append(options.client_signature);
  // The handshake runs inside this first write; a certificate that does not verify fails here.
  Status sent = impl->write_packet(kAuthRequest, login);
  // The password is not kept longer than needed.
  OPENSSL_cleanse(login.data(), login.size());
  if (!sent) return sent.error();

  Result<Packet> reply = impl->read_packet();
  if (!reply) return reply.error();
  if (reply->type != kAuthOk) {
    return VornDBError(VornDBError::Kind::kAuth, std::move(reply->payload));
  }
  impl->connected = true;
  return VornDB(std::move(impl));
}

Result<std::string> VornDB::query(std::string_view sql) {
  if (!impl_ || !impl_->connected) return not_connected();
  if (Status s = impl_->write_packet(kQuery, sql); !s) return s.error();
  Result<Packet> reply = impl_->read_packet();
  if (!reply) return reply.error();
  if (reply->type != kResultMessage && reply->type != kResultData) {
    return VornDBError(VornDBError::Kind::kProtocol, std::move(reply->payload));
  }
  return std::move(reply->payload);
}

void VornDB::close() {
  if (!impl_ || impl_->closed) return;
  if (impl_->ssl != nullptr && !impl_->broken) {
    impl_->socket.reset();
    // Queues the close alert; the server's answering alert is not waited for.
    SSL_shutdown(impl_->ssl);
    ERR_clear_error();
  }
  impl_->connected = false;
  impl_->closed = true;
}

bool VornDB::connected() const { return impl_ && impl_->connected; }

Status VornDB::write_packet(std::uint8_t type, std::string_view payload) {
  if (!impl_) return not_connected();
  return impl_->write_packet(type, payload);
}

Result<Packet> VornDB::read_packet() {
  if (!impl_) return not_connected();
  return impl_->read_packet();
}

std::vector<DerCertificate> certificates_from_pem(std::string_view pem_text) {
  std::vector<DerCertificate> out;
  if (pem_text.empty()) return out;
  BIO* bio = BIO_new_mem_buf(pem_text.data(), static_cast<int>(pem_text.size()));
  if (bio == nullptr) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0) out.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on "no start line"
  return out;
}

std::vector<DerCertificate> certificates_from_pem_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return certificates_from_pem(text);
}

std::string decode_utf8_lossy(std::string bytes) {
  // Most answers are valid and are returned without a copy.
  if (wire::is_valid_utf8(bytes)) return bytes;
  return wire::decode_utf8_lossy(bytes);
}

// ---- Structured exchange -------------------------------------------------------------------

std::optional<std::int64_t> Cell::as_int() const {
  if (const auto* v = std::get_if<std::int64_t>(&v_)) return *v;
  return std::nullopt;
}

std::optional<double> Cell::as_double() const {
  if (const auto* v = std::get_if<double>(&v_)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*v);
  return std::nullopt;
}

std::optional<bool> Cell::as_bool() const {
  if (const auto* v = std::get_if<bool>(&v_)) return *v;
  return std::nullopt;
}

std::string Cell::to_string() const {
  switch (v_.index()) {
    case 0: return "NULL";
    case 1: return std::to_string(std::get<1>(v_));
    case 2: {
      const double d = std::get<2>(v_);
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
      std::array<char, 512> buf{};
      const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d,
                                           std::chars_format::fixed);
      if (ec != std::errc()) return std::to_string(d);
      return std::string(buf.data(), end);
    }
    case 3: return std::get<3>(v_) ? "true" : "false";
    default: return std::get<4>(v_);
  }
}

std::optional<std::size_t> QueryResult::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return i;
  }
  return std::nullopt;
}

namespace {

VornDBError protocol_error(std::string text) {
  return {VornDBError::Kind::kProtocol, std::move(text)};
}

// A cell of a structured table, as its column's type reads the JSON value.
std::optional<Cell> cell_of(const json::Node& v, std::string_view type) {
  using T = json::Node::Type;
  switch (v.type) {
    case T::kNull: return Cell();
    case T::kBool: return Cell(Cell::Variant(v.boolean));
    case T::kNumber:
      if (type != wire::kTypeFloat && type != wire::kTypeDouble) {
        if (auto i = v.integer()) return Cell(Cell::Variant(*i));
      }
      if (auto d = v.number()) return Cell(Cell::Variant(*d));
      return std::nullopt;
    case T::kString:
      if (type == wire::kTypeFloat || type == wire::kTypeDouble) {
        if (v.text == "NaN") return Cell(Cell::Variant(std::nan("")));
        if (v.text == "Infinity") return Cell(Cell::Variant(HUGE_VAL));
        if (v.text == "-Infinity") return Cell(Cell::Variant(-HUGE_VAL));
        return std::nullopt;
      }
      return Cell(Cell::Variant(v.text));
    default:
      return std::nullopt;
  }
}

// The old text answer of a server without the structured exchange, as a QueryResult: a message
// is a completion, a JSON table a table of TEXT cells ("NULL" stays text: it cannot be told apart).
Result<QueryResult> legacy_answer(const Packet& reply) {
  QueryResult out;
  if (reply.type == kResultMessage) {
    out.message = reply.payload;
    return out;
  }
  if (reply.type != kResultData) return protocol_error(reply.payload);
  out.kind = QueryResult::Kind::kTable;
  std::string error;
  const auto doc = json::parse(reply.payload, error);
  const json::Node* data = doc ? doc->member("data") : nullptr;
  const json::Node* headers = doc ? doc->member("headers") : nullptr;
  if (data == nullptr || headers == nullptr || data->type != json::Node::Type::kArray ||
      headers->type != json::Node::Type::kArray) {
    return protocol_error("the answer is not a table");
  }
  for (const auto& h : headers->items) {
    if (h.type != json::Node::Type::kString) return protocol_error("the answer is not a table");
    out.columns.push_back(Column{h.text, std::string(wire::kTypeText)});
  }
  for (const auto& row : data->items) {
    if (row.type != json::Node::Type::kArray) return protocol_error("the answer is not a table");
    std::vector<Cell> cells;
    for (const auto& c : row.items) {
      if (c.type != json::Node::Type::kString) return protocol_error("the answer is not a table");
      cells.emplace_back(Cell::Variant(c.text));
    }
    out.rows.push_back(std::move(cells));
  }
  return out;
}

}  // namespace

Result<std::string> encode_request(std::string_view sql, const std::vector<Param>& params) {
  if (!wire::is_valid_utf8(sql)) {
    return protocol_error("the statement is not valid UTF-8: it would arrive changed");
  }
  std::string out = "{\"sql\":";
  wire::append_json_string(out, sql);
  out += ",\"params\":[";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i > 0) out += ',';
    const Param::Variant& v = params[i].value();
    switch (v.index()) {
      case 0: out += "null"; break;
      case 1: out += std::get<1>(v) ? "true" : "false"; break;
      case 2: out += std::to_string(std::get<2>(v)); break;
      case 3: {
        const double d = std::get<3>(v);
        if (!std::isfinite(d)) {
          return protocol_error("parameter $" + std::to_string(i + 1) +
                                " is not a finite number, which the exchange cannot carry");
        }
        // Shortest round-trip form, with a fraction or exponent so that the server reads a
        // DOUBLE even for a whole number.
        std::array<char, 64> buf{};
        const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), d);
        std::string text(buf.data(), ec == std::errc() ? end : buf.data());
        if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
        out += text;
        break;
      }
      default:
        if (!wire::is_valid_utf8(std::get<4>(v))) {
          return protocol_error("parameter $" + std::to_string(i + 1) +
                                " is not valid UTF-8: it would arrive changed");
        }
        wire::append_json_string(out, std::get<4>(v));
        break;
    }
  }
  out += "]}";
  return out;
}

Result<QueryResult> decode_answer(std::uint8_t type, std::string_view payload) {
  std::string error;
  const auto doc = json::parse(payload, error);
  if (!doc || doc->type != json::Node::Type::kObject) {
    return protocol_error("the server's answer does not parse: " +
                          (error.empty() ? std::string("not an object") : error));
  }
  const auto shape = [] { return protocol_error("the server's answer has an unknown shape"); };
  using T = json::Node::Type;
  if (type == wire::kResultError) {
    const json::Node* code = doc->member("code");
    const json::Node* message = doc->member("message");
    if (code == nullptr || message == nullptr || code->type != T::kString ||
        message->type != T::kString) {
      return shape();
    }
    return VornDBError(VornDBError::Kind::kServer, message->text, code->text);
  }
  QueryResult out;
  if (type == wire::kResultCompletion) {
    const json::Node* message = doc->member("message");
    const json::Node* affected = doc->member("rows_affected");
    if (message == nullptr || message->type != T::kString || affected == nullptr) return shape();
    out.message = message->text;
    if (affected->type != T::kNull) {
      const auto n = affected->integer();
      if (!n || *n < 0) return shape();
      out.rows_affected = static_cast<std::uint64_t>(*n);
    }
    return out;
  }
  if (type != wire::kResultTable) return protocol_error("unexpected answer type");
  out.kind = QueryResult::Kind::kTable;
  const json::Node* columns = doc->member("columns");
  const json::Node* rows = doc->member("rows");
  if (columns == nullptr || rows == nullptr || columns->type != T::kArray ||
      rows->type != T::kArray) {
    return shape();
  }
  for (const auto& c : columns->items) {
    const json::Node* name = c.member("name");
    const json::Node* ctype = c.member("type");
    if (name == nullptr || ctype == nullptr || name->type != T::kString ||
        ctype->type != T::kString) {
      return shape();
    }
    out.columns.push_back(Column{name->text, ctype->text});
  }
  out.rows.reserve(rows->items.size());
  for (const auto& r : rows->items) {
    if (r.type != T::kArray || r.items.size() != out.columns.size()) return shape();
    std::vector<Cell> cells;
    cells.reserve(r.items.size());
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      auto cell = cell_of(r.items[i], out.columns[i].type);
      if (!cell) return shape();
      cells.push_back(std::move(*cell));
    }
    out.rows.push_back(std::move(cells));
  }
  return out;
}

Result<QueryResult> VornDB::execute(std::string_view sql, const std::vector<Param>& params) {
  if (!impl_ || !impl_->connected) return not_connected();
  using Structured = Impl::Structured;
  if (impl_->structured == Structured::kNo) {
    if (!params.empty()) {
      return protocol_error("the server does not take parameters (it predates them)");
    }
    if (Status s = impl_->write_packet(kQuery, sql); !s) return s.error();
    Result<Packet> reply = impl_->read_packet();
    if (!reply) return reply.error();
    return legacy_answer(*reply);
  }
  Result<std::string> request = encode_request(sql, params);
  if (!request) return request.error();
  if (Status s = impl_->write_packet(wire::kQueryStructured, *request); !s) return s.error();
  Result<Packet> reply = impl_->read_packet();
  if (!reply) return reply.error();
  if (reply->type == kResultMessage || reply->type == kResultData) {
    // An older server read the request as a statement and refused it as SQL: nothing ran.
    impl_->structured = Structured::kNo;
    return execute(sql, params);
  }
  impl_->structured = Structured::kYes;
  return decode_answer(reply->type, reply->payload);
}

}  // namespace vornlink
