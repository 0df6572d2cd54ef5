// Driver tests against a small TLS server running in a thread of the test: it answers the login
// and then echoes statements, with a few payloads that trigger special answers.
#include "vornlink/vornlink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vornlink {
namespace {

using namespace std::string_literals;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

// A self-signed P-256 certificate with the given subject alternative names, valid from
// `from_s` to `to_s` seconds relative to now.
struct Identity {
  KeyPtr key;
  CertPtr cert;

  static Identity make(const std::string& alt_names, long from_s = -3600, long to_s = 86400) {
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    id.cert.reset(X509_new());
    X509* c = id.cert.get();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), from_s);
    X509_gmtime_adj(X509_getm_notAfter(c), to_s);
    X509_set_pubkey(c, id.key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("vorndb test"), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names.c_str());
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(c, id.key.get(), EVP_sha256());
    return id;
  }

  DerCertificate der() const {
    unsigned char* buf = nullptr;
    int len = i2d_X509(cert.get(), &buf);
    DerCertificate out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
  }

  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert.get());
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  }
};

const Identity& localhost_identity() {
  static const Identity id = Identity::make("DNS:localhost,IP:127.0.0.1");
  return id;
}

struct Frame {
  std::uint8_t type;
  std::string payload;
};

// The server side of one accepted connection.
class ServerConn {
 public:
  ServerConn(SSL* ssl, std::vector<Frame>& received) : ssl_(ssl), received_(received) {}

  // False at end of stream or on any error. Every frame read is also recorded.
  bool read(Frame& f) {
    unsigned char h[5];
    if (!read_exact(h, 5)) return false;
    std::uint32_t len = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) |
                        (std::uint32_t{h[3]} << 8) | h[4];
    f.type = h[0];
    f.payload.assign(len, '\0');
    if (!read_exact(f.payload.data(), len)) return false;
    received_.push_back(f);
    return true;
  }

  void write_header(std::uint8_t type, std::uint32_t len) {
    unsigned char h[5] = {type, static_cast<unsigned char>(len >> 24),
                          static_cast<unsigned char>(len >> 16),
                          static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    write_raw(h, 5);
  }

  void write(std::uint8_t type, const std::string& payload) {
    write_header(type, static_cast<std::uint32_t>(payload.size()));
    write_raw(payload.data(), payload.size());
  }

 private:
  bool read_exact(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, b, n, &got) != 1) return false;
      b += got;
      n -= got;
    }
    return true;
  }
  void write_raw(const void* p, std::size_t n) {
    std::size_t done = 0;
    if (n > 0) SSL_write_ex(ssl_, p, n, &done);
  }

  SSL* ssl_;
  std::vector<Frame>& received_;
};

// Accepts one connection on 127.0.0.1 and runs `handler` on it in a thread.
class TestServer {
 public:
  using Handler = std::function<void(ServerConn&)>;

  TestServer(const Identity& id, Handler handler) {
    std::signal(SIGPIPE, SIG_IGN);  // the client may be gone when the server writes
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, id.key.get());
    thread_ = std::thread([this, h = std::move(handler)] { serve(h); });
  }

  ~TestServer() { join(); }

  // Waits for the connection to end; afterwards `received()` holds every frame the server read.
  void join() {
    if (!thread_.joinable()) return;
    ::shutdown(listen_fd_, SHUT_RDWR);  // wakes accept() if no client ever came
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  bool handshake_ok() const { return handshake_ok_; }
  const std::vector<Frame>& received() const { return received_; }

  // Logs in "admin" with `password`, then echoes statements; see the body for special payloads.
  static Handler login_then_echo(std::string password) {
    return [password](ServerConn& c) {
      Frame f;
      if (!c.read(f)) return;
      std::string s = f.payload;
      std::size_t a = s.find('\0');
      std::size_t b = a == std::string::npos ? a : s.find('\0', a + 1);
      if (b == std::string::npos) return c.write(0x12, "Err: Malformed Auth");
      if (s.substr(b + 1) != kClientSignature) {
        return c.write(0x12, "Err: Client Software Unauthorized");
      }
      if (s.substr(0, a) != "admin" || s.substr(a + 1, b - a - 1) != password) {
        return c.write(0x12, "Err: Auth Failed");
      }
      c.write(0x11, "OK");
      while (c.read(f)) {
        if (f.payload == "huge") {
          c.write_header(0x03, kMaxPayloadBytes + 1);
        } else if (f.payload == "limit") {
          c.write(0x03, std::string(kMaxPayloadBytes, 'x'));
        } else if (f.payload == "odd type") {
          c.write(0x12, "strange");
        } else if (f.payload == "bad utf8") {
          c.write(0x02, "a\xFF"s + "b");
        } else if (f.payload == "table") {
          c.write(0x03, R"({"data":[["1","NULL"]],"headers":["a","b"],"type":"table"})");
        } else if (f.payload == "hang up") {
          return;
        } else if (f.payload != "silent") {
          c.write(0x02, f.payload);
        }
      }
    };
  }

 private:
  void serve(const Handler& handler) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{20, 0};  // a broken test must not hang the server thread forever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      handshake_ok_ = true;
      ServerConn conn(ssl, received_);
      handler(conn);
    }
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  bool handshake_ok_ = false;
  std::vector<Frame> received_;
  std::thread thread_;
};

// A server that logs in "admin"/"secret" with the localhost certificate.
struct EchoServer : TestServer {
  EchoServer() : TestServer(localhost_identity(), login_then_echo("secret")) {}
};

Result<VornDB> connect_to(TestServer& s, std::string_view password = "secret",
                          const ConnectOptions& options = {}) {
  return VornDB::connect("127.0.0.1", s.port(), "admin", password, {localhost_identity().der()},
                         options);
}

TEST(VornDB, LoginSendsFieldsAndQueriesReturnAnswers) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_TRUE(db->connected());

  Result<std::string> r = db->query("SELECT 1");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "SELECT 1");
  Result<std::string> empty = db->query("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  Result<std::string> lossy = db->query("bad utf8");
  ASSERT_TRUE(lossy.ok());
  EXPECT_EQ(*lossy,
            "a\xEF\xBF\xBD"
            "b");
  db->close();
  s.join();

  const auto& got = s.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].type, 0x10);
  EXPECT_EQ(got[0].payload, "admin\0secret\0vorndb-rust-driver-v1"s);
  EXPECT_EQ(got[1].type, 0x20);
  EXPECT_EQ(got[1].payload, "SELECT 1");
  EXPECT_EQ(got[2].type, 0x20);
  EXPECT_EQ(got[2].payload, "");
}

TEST(VornDB, LargeStatementIsSentWhole) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  // Larger than the single-record write buffer, so header and payload go separately.
  std::string sql(100'000, 'q');
  Result<std::string> r = db->query(sql);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, sql);
}

TEST(VornDB, HostNameResolvingToSeveralAddressesConnects) {
  // "localhost" may resolve to ::1 first, where nothing listens; the next address is tried.
  EchoServer s;
  Result<VornDB> db =
      VornDB::connect("localhost", s.port(), "admin", "secret", {localhost_identity().der()});
  ASSERT_TRUE(db.ok()) << db.error().to_string();
}

TEST(VornDB, RefusedLoginGivesAuthenticationError) {
  struct Case {
    std::string password;
    std::string signature;
    std::string want;
  };
  const Case cases[] = {
      {"wrong", std::string(kClientSignature), "Authentication Error: Err: Auth Failed"},
      {"secret", "vorndb-rust-driver-v2",
       "Authentication Error: Err: Client Software Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EchoServer s;
    ConnectOptions options;
    options.client_signature = c.signature;
    Result<VornDB> db = connect_to(s, c.password, options);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), VornDBError::Kind::kAuth);
    EXPECT_EQ(db.error().to_string(), c.want);
  }
}

TEST(VornDB, CertificateThatDoesNotVerifyFailsInHandshake) {
  const Identity other = Identity::make("DNS:localhost,IP:127.0.0.1");
  const Identity wrong_name = Identity::make("DNS:db.example.org,IP:127.0.0.1");
  const Identity expired = Identity::make("DNS:localhost", -7200, -3600);
  struct Case {
    const char* name;
    const Identity* served;
    std::vector<DerCertificate> anchors;
    const char* reason;
  };
  const Case cases[] = {
      {"anchor is another certificate",
       &localhost_identity(),
       {other.der()},
       "self-signed certificate"},
      {"no anchors", &localhost_identity(), {}, "self-signed certificate"},
      {"not valid for localhost", &wrong_name, {wrong_name.der()}, "hostname mismatch"},
      {"expired", &expired, {expired.der()}, "certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(*c.served, [](ServerConn&) {});
    Result<VornDB> db = VornDB::connect("127.0.0.1", server.port(), "admin", "secret", c.anchors);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().kind(), VornDBError::Kind::kIo);
    EXPECT_EQ(db.error().to_string(),
              std::string("IO Error: invalid peer certificate: ") + c.reason);
    server.join();
    EXPECT_FALSE(server.handshake_ok());
  }
}

TEST(VornDB, AnchorThatIsNotACertificateIsATlsError) {
  EchoServer s;
  Result<VornDB> db = VornDB::connect("127.0.0.1", s.port(), "admin", "secret", {{1, 2, 3}});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string(), "TLS Error: trust anchor 1 is not a DER certificate");
}

TEST(VornDB, QueryAfterCloseSendsNothing) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  db->close();
  EXPECT_FALSE(db->connected());
  Result<std::string> r = db->query("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Protocol Error: Not connected");
  db->close();  // closing twice is harmless
  s.join();
  EXPECT_EQ(s.received().size(), 1u);  // the login only
}

TEST(VornDB, ReplyOverLimitIsRefusedAndConnectionRetired) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  Result<std::string> r = db->query("huge");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "IO Error: Packet too large");
  // The stream position is unknown now: later statements fail the same way, unsent.
  Result<std::string> again = db->query("SELECT 1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "IO Error: Packet too large");
  s.join();
  EXPECT_EQ(s.received().size(), 2u);
}

TEST(VornDB, ReplyOfExactlyTheLimitIsAccepted) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  Result<std::string> r = db->query("limit");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->size(), kMaxPayloadBytes);
}

TEST(VornDB, AnswerOfUnexpectedTypeIsProtocolError) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  Result<std::string> r = db->query("odd type");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Protocol Error: strange");
  // A whole frame was read, so the connection stays usable.
  Result<std::string> next = db->query("SELECT 2");
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_EQ(*next, "SELECT 2");
}

TEST(VornDB, MissingAnswerTimesOutAndLateAnswerIsNeverTaken) {
  EchoServer s;
  ConnectOptions options;
  options.io_timeout = std::chrono::milliseconds(200);
  Result<VornDB> db = connect_to(s, "secret", options);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  Result<std::string> r = db->query("silent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "IO Error: read timed out");
  Result<std::string> again = db->query("SELECT 1");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), "IO Error: read timed out");
}

TEST(VornDB, ServerGoneDuringQueryIsIoError) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  Result<std::string> r = db->query("hang up");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "IO Error: unexpected end of file");
}

TEST(VornDB, NothingListeningIsIoError) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // the port is now free and nothing listens on it
  Result<VornDB> db = VornDB::connect("127.0.0.1", ntohs(addr.sin_port), "admin", "x",
                                      {localhost_identity().der()});
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().to_string(), "IO Error: Connection refused");
}

TEST(VornDB, CertificatesAreTakenFromPemBlocks) {
  const Identity other = Identity::make("DNS:localhost");
  std::string pem = "junk before\n" + localhost_identity().pem() +
                    "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + other.pem();
  std::vector<DerCertificate> certs = certificates_from_pem(pem);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0], localhost_identity().der());
  EXPECT_EQ(certs[1], other.der());

  EXPECT_TRUE(certificates_from_pem("").empty());
  EXPECT_TRUE(certificates_from_pem_file("/nonexistent/dir/server.crt").empty());

  char path[] = "/tmp/vornlink_pem_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string one = localhost_identity().pem();
  ASSERT_EQ(::write(fd, one.data(), one.size()), static_cast<ssize_t>(one.size()));
  ::close(fd);
  EXPECT_EQ(certificates_from_pem_file(path),
            std::vector<DerCertificate>{localhost_identity().der()});
  ::unlink(path);
}

TEST(Utf8, InvalidSequencesBecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                  // overlong form: each byte
      {"\xED\xA0\x80", r + r + r},          // surrogate: each byte
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // stray continuation bytes
      // Around the eight-byte steps of ASCII text: each position of a word and its end.
      {"01234567\xFF", "01234567" + r},
      {"0123456\xFF", "0123456" + r},
      {"012345678\xC3\xA9x\xFF" "0123456789abcdef", "012345678\xC3\xA9x" + r + "0123456789abcdef"},
      {"0123456789abcdef\xE2\x82", "0123456789abcdef" + r},
      {"0123456789abcde\x80", "0123456789abcde" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.want);
    EXPECT_EQ(vornlink::wire::is_valid_utf8(c.in), c.in == c.want);
  }
}

// A server of the text exchange only (the echo server answers a 0x21 as a statement, in text):
// execute() learns it from the first answer, runs nothing twice, and goes on in text.
TEST(VornDBStructured, AnOlderServerIsMetWithTheTextExchange) {
  EchoServer s;
  Result<VornDB> db = connect_to(s);
  ASSERT_TRUE(db.ok()) << db.error().to_string();

  Result<QueryResult> first = db->execute("SELECT 1");
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  EXPECT_EQ(first->kind, QueryResult::Kind::kCompletion);
  EXPECT_EQ(first->message, "SELECT 1");
  EXPECT_FALSE(first->rows_affected);

  Result<QueryResult> table = db->execute("table");
  ASSERT_TRUE(table.ok()) << table.error().to_string();
  ASSERT_EQ(table->kind, QueryResult::Kind::kTable);
  ASSERT_EQ(table->columns.size(), 2u);
  EXPECT_EQ(table->columns[1].name, "b");
  EXPECT_EQ(table->columns[1].type, "TEXT");
  // The old table cannot tell NULL from the text 'NULL': it stays text.
  EXPECT_EQ(*table->rows.at(0).at(1).as_text(), "NULL");

  // Parameters cannot travel to it: refused before anything is sent.
  Result<QueryResult> with_params = db->execute("SELECT $1", {1});
  ASSERT_FALSE(with_params.ok());
  EXPECT_EQ(with_params.error().kind(), VornDBError::Kind::kProtocol);
  db->close();
  s.join();

  const auto& got = s.received();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].type, 0x21);
  EXPECT_EQ(got[1].payload, R"({"sql":"SELECT 1","params":[]})");
  EXPECT_EQ(got[2].type, 0x20);
  EXPECT_EQ(got[2].payload, "SELECT 1");
  EXPECT_EQ(got[3].type, 0x20);
  EXPECT_EQ(got[3].payload, "table");
}

TEST(VornDBStructured, RequestsCarryTypedParameters) {
  const std::vector<Param> params = {nullptr, true, 7, -5L, 2.5, 3.0, 1e300,
                                     "it's \"q\"\n", std::string("caf\xC3\xA9")};
  Result<std::string> json = encode_request("INSERT $1", params);
  ASSERT_TRUE(json.ok()) << json.error().to_string();
  EXPECT_EQ(*json,
            R"({"sql":"INSERT $1","params":[null,true,7,-5,2.5,3.0,1e+300,"it's \"q\"\n",)"
            "\"caf\xC3\xA9\"]}");
  // A text that is not UTF-8 would arrive changed: refused, never sent altered.
  EXPECT_FALSE(encode_request("SELECT \xFF", {}).ok());
  Result<std::string> bad_text = encode_request("x", {"ok", "caf\xE9"});
  ASSERT_FALSE(bad_text.ok());
  EXPECT_NE(bad_text.error().text().find("$2"), std::string::npos);
  // Unsigned integers beyond 63 bits travel as doubles.
  EXPECT_EQ(*encode_request("x", {18446744073709551615ULL, 7UL}),
            R"({"sql":"x","params":[18446744073709551616.0,7]})");
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Result<std::string> refused = encode_request("x", {1, bad});
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("$2"), std::string::npos);
  }
}

TEST(VornDBStructured, AnswersDecodeToTypedCellsOrServerErrors) {
  Result<QueryResult> table = decode_answer(
      0x06, R"({"columns":[{"name":"i","type":"INT"},{"name":"d","type":"DOUBLE"},)"
            R"({"name":"b","type":"BOOL"},{"name":"t","type":"TEXT"},{"name":"n","type":"NULL"}],)"
            R"("rows":[[1,2.5,true,"NULL",null],[-2147483648,"-Infinity",false,"\u00e9\ud83d\ude00",3]]})");
  ASSERT_TRUE(table.ok()) << table.error().to_string();
  ASSERT_EQ(table->rows.size(), 2u);
  const auto& r0 = table->rows[0];
  EXPECT_EQ(r0[0].as_int(), 1);
  EXPECT_EQ(r0[1].as_double(), 2.5);
  EXPECT_EQ(r0[2].as_bool(), true);
  EXPECT_EQ(*r0[3].as_text(), "NULL");
  EXPECT_FALSE(r0[3].is_null());
  EXPECT_TRUE(r0[4].is_null());
  const auto& r1 = table->rows[1];
  EXPECT_EQ(r1[0].as_int(), -2147483648LL);
  EXPECT_EQ(r1[1].as_double(), -HUGE_VAL);
  EXPECT_EQ(*r1[3].as_text(), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(r1[4].as_int(), 3);  // a column of no known type keeps what JSON says
  EXPECT_EQ(table->column_index("t"), 3u);
  EXPECT_FALSE(table->column_index("nope"));

  Result<QueryResult> done = decode_answer(0x05, R"({"message":"Inserted 2 rows","rows_affected":2})");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->kind, QueryResult::Kind::kCompletion);
  EXPECT_EQ(done->rows_affected, 2u);

  Result<QueryResult> error = decode_answer(0x04, R"({"code":"23505","message":"Duplicate PK: 1"})");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().kind(), VornDBError::Kind::kServer);
  EXPECT_EQ(error.error().code(), "23505");
  EXPECT_EQ(error.error().text(), "Duplicate PK: 1");
  EXPECT_EQ(error.error().to_string(), "Server Error 23505: Duplicate PK: 1");
}

TEST(VornDBStructured, AnswersOfAnotherShapeAreProtocolErrors) {
  struct Case {
    std::uint8_t type;
    std::string payload;
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::vector<Case> cases = {
      {0x06, ""},
      {0x06, "{"},
      {0x06, R"({"columns":[],"rows":[]} x)"},
      {0x06, R"({"columns":[{"name":"a","type":"INT"}],"rows":[[1,2]]})"},  // row too wide
      {0x06, R"({"columns":[{"name":"a","type":"INT"}],"rows":[[[1]]]})"},   // array cell
      {0x06, R"({"columns":[{"name":"a","type":"DOUBLE"}],"rows":[["many"]]})"},
      {0x06, R"({"columns":[{"name":1,"type":"INT"}],"rows":[]})"},
      {0x06, "{\"columns\":[{\"name\":\"\xFF\",\"type\":\"INT\"}],\"rows\":[]}"},
      {0x06, R"({"columns":[{"name":"\ud800","type":"INT"}],"rows":[]})"},  // lone surrogate
      {0x06, R"({"columns":[],"rows":[01]})"},
      {0x06, "{\"columns\":[],\"rows\":" + deep + "}"},
      {0x05, R"({"message":"x","rows_affected":-1})"},
      {0x05, R"({"message":"x"})"},
      {0x04, R"({"code":5,"message":"x"})"},
      {0x07, R"({})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.substr(0, 80));
    Result<QueryResult> r = decode_answer(c.type, c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), VornDBError::Kind::kProtocol);
  }
}

}  // namespace
}  // namespace vornlink
