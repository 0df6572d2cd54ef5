// The blocking client driver: TCP socket, OpenSSL client session, packet frames.
//
// Frame: u8 type, u32 big-endian payload length, payload. A reader refuses lengths above
// kMaxPayloadBytes before allocating anything.
//
// The TLS session runs over a small BIO of our own instead of OpenSSL's socket BIO, for two
// reasons: writes use send(MSG_NOSIGNAL), so a server that went away gives an error value and
// never a SIGPIPE that would kill the calling program; and the BIO records the errno and the
// end of stream of the last socket call, so errors are reported with their real cause
// ("read timed out", "Connection reset by peer", "unexpected end of file").
#include "vornlink/vornlink.h"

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

void put_u32_be(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

// Payloads up to this size are sent together with their header in one TLS record.
constexpr std::size_t kWriteBufferBytes = 16 * 1024;
constexpr std::size_t kHeaderBytes = 5;

}  // namespace

struct VornDB::Impl {
  SocketState socket;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool connected = false;
  bool closed = false;
  // The first I/O error; after it the stream position is unknown and nothing more is sent.
  std::optional<VornDBError> broken;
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
    header[0] = type;
    put_u32_be(header + 1, static_cast<std::uint32_t>(payload.size()));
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
    std::uint32_t len = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                        (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
    if (len > kMaxPayloadBytes) return retire(io_error("Packet too large"));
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

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 with `valid_prefix` set to the number
// of bytes that form the longest prefix of a well-formed sequence (at least 1 byte is consumed
// per replacement character).
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i,
                          std::size_t& valid_prefix) {
  unsigned char b = s[i];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b == 0xE0) {
    need = 2, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    need = 2;
  } else if (b == 0xED) {
    need = 2, hi = 0x9F;
  } else if (b == 0xF0) {
    need = 3, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    need = 3;
  } else if (b == 0xF4) {
    need = 3, hi = 0x8F;
  } else {
    valid_prefix = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char lo_k = k == 1 ? lo : 0x80;
    unsigned char hi_k = k == 1 ? hi : 0xBF;
    if (i + k >= n || s[i + k] < lo_k || s[i + k] > hi_k) {
      valid_prefix = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string decode_utf8_lossy(std::string bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t prefix = 0;
  // Fast path: most answers are valid, and are returned without copying.
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = utf8_sequence(s, n, i, prefix);
    if (len == 0) break;
    i += len;
  }
  if (i == n) return bytes;

  std::string out;
  out.reserve(n + 16);
  out.append(bytes, 0, i);
  while (i < n) {
    std::size_t len = utf8_sequence(s, n, i, prefix);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      i += prefix;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace vornlink
