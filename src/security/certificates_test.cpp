#include "security/certificates.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "types/file_util.h"

namespace vorndb::security {
namespace {

namespace fs = std::filesystem;

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Deleter<SSL_free>>;

X509Ptr parse_cert_pem(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

X509Ptr parse_cert_der(const Der& der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string pem_of(EVP_PKEY* key, bool traditional) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  const int rc = traditional
                     ? PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0,
                                                            nullptr, nullptr)
                     : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                nullptr);
  EXPECT_EQ(rc, 1);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorndb_security_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs generate_self_signed_cert_if_needed and returns what it printed.
  std::string generate(const fs::path& cert, const fs::path& key, Status* status) {
    testing::internal::CaptureStdout();
    *status = generate_self_signed_cert_if_needed(cert.string(), key.string());
    return testing::internal::GetCapturedStdout();
  }

  fs::path dir_;
};

constexpr std::string_view kGeneratedOutput =
    "INFO: Generating new self-signed SSL certificate for the server...\n"
    "INFO: SSL certificate and private key generated successfully.\n";

TEST(GeneratedCertificate, HasTheRequiredProperties) {
  const auto material = generate_self_signed_cert();
  ASSERT_TRUE(material.ok()) << material.error().message;
  EXPECT_TRUE(material->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(material->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  X509Ptr cert = parse_cert_pem(material->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 0);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  char group[64] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);  // self-signed

  int days = 0;
  int secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()),
                           X509_get0_notAfter(cert.get())),
            1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);
  EXPECT_LE(std::abs(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr)), 1);

  // Subject alternative names: DNS:localhost first, then IP 127.0.0.1, nothing else.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 2);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  const GENERAL_NAME* ip = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns->d.dNSName)),
                        static_cast<std::size_t>(ASN1_STRING_length(dns->d.dNSName))),
            "localhost");
  ASSERT_EQ(ip->type, GEN_IPADD);
  ASSERT_EQ(ASN1_STRING_length(ip->d.iPAddress), 4);
  const unsigned char* addr = ASN1_STRING_get0_data(ip->d.iPAddress);
  EXPECT_EQ(std::vector<int>(addr, addr + 4), (std::vector<int>{127, 0, 0, 1}));
  GENERAL_NAMES_free(names);
  // An empty subject requires the alternative names to be critical.
  const int san_index = X509_get_ext_by_NID(cert.get(), NID_subject_alt_name, -1);
  ASSERT_GE(san_index, 0);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(cert.get(), san_index)), 1);

  // Two generations never share a key or a serial.
  const auto other = generate_self_signed_cert();
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->key_pem, material->key_pem);
  X509Ptr other_cert = parse_cert_pem(other->cert_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()),
                             X509_get0_serialNumber(other_cert.get())),
            0);
}

TEST(GeneratedCertificate, MatchesOnlyLocalhostAndLoopbackAddress) {
  const auto material = generate_self_signed_cert();
  ASSERT_TRUE(material.ok());
  X509Ptr cert = parse_cert_pem(material->cert_pem);
  ASSERT_TRUE(cert);
  struct Case {
    std::string name;
    bool is_ip;
    bool matches;
  };
  const Case cases[] = {
      {"localhost", false, true},        {"LOCALHOST", false, true},
      {"example.com", false, false},     {"localhost.localdomain", false, false},
      {"127.0.0.1", false, false},       // an address is not a DNS name
      {"127.0.0.1", true, true},         {"127.0.0.2", true, false},
      {"::1", true, false},              {"0.0.0.0", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.is_ip ? " (ip)" : " (dns)"));
    const int rc = c.is_ip ? X509_check_ip_asc(cert.get(), c.name.c_str(), 0)
                           : X509_check_host(cert.get(), c.name.data(), c.name.size(), 0, nullptr);
    EXPECT_EQ(rc == 1, c.matches);
  }
}

// Runs a TLS handshake in memory between a server using the generated material and a client
// that trusts only the generated certificate and checks `name` (a host or, when is_ip, an
// address). Returns the negotiated version, or 0 when the handshake or verification failed.
int handshake(const CertificateMaterial& material, const std::string& name, bool is_ip,
              int version) {
  const std::vector<std::uint8_t> cert_bytes(material.cert_pem.begin(), material.cert_pem.end());
  const std::vector<std::uint8_t> key_bytes(material.key_pem.begin(), material.key_pem.end());
  char tmpl[] = "/tmp/vorndb_tls_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 0;
  const fs::path dir = tmpl;
  write_text(dir / "c.pem", material.cert_pem);
  write_text(dir / "k.pem", material.key_pem);
  auto chain = load_certs((dir / "c.pem").string());
  auto key = load_keys((dir / "k.pem").string());
  fs::remove_all(dir);
  if (!chain || !key) return 0;

  SslCtxPtr server_ctx(SSL_CTX_new(TLS_server_method()));
  if (Status st = configure_server_tls(server_ctx.get(), *chain, *key); !st) {
    ADD_FAILURE() << st.error().message;
    return 0;
  }
  SslCtxPtr client_ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(client_ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509Ptr trusted = parse_cert_pem(material.cert_pem);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx.get()), trusted.get());

  SslPtr server(SSL_new(server_ctx.get()));
  SslPtr client(SSL_new(client_ctx.get()));
  SSL_set_min_proto_version(client.get(), version);
  SSL_set_max_proto_version(client.get(), version);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(client.get()), name.c_str());
  } else {
    SSL_set1_host(client.get(), name.c_str());
    SSL_set_tlsext_host_name(client.get(), name.c_str());
  }
  BIO* server_bio = nullptr;
  BIO* client_bio = nullptr;
  BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
  SSL_set_bio(server.get(), server_bio, server_bio);
  SSL_set_bio(client.get(), client_bio, client_bio);
  SSL_set_accept_state(server.get());
  SSL_set_connect_state(client.get());

  bool client_done = false;
  bool server_done = false;
  for (int round = 0; round < 50 && !(client_done && server_done); ++round) {
    for (auto [ssl, done] : {std::pair{client.get(), &client_done}, std::pair{server.get(), &server_done}}) {
      if (*done) continue;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
        continue;
      }
      const int err = SSL_get_error(ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return 0;
      }
    }
  }
  if (!client_done || !server_done || SSL_get_verify_result(client.get()) != X509_V_OK) return 0;
  return SSL_version(client.get());
}

TEST(GeneratedCertificate, ServesTls12And13AndVerifiesForLocalNamesOnly) {
  const auto material = generate_self_signed_cert();
  ASSERT_TRUE(material.ok());
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(handshake(*material, "localhost", false, version), version);
    EXPECT_EQ(handshake(*material, "127.0.0.1", true, version), version);
    EXPECT_EQ(handshake(*material, "example.com", false, version), 0);
    EXPECT_EQ(handshake(*material, "10.1.2.3", true, version), 0);
  }
  EXPECT_EQ(handshake(*material, "localhost", false, TLS1_1_VERSION), 0);
}

TEST(ServerTls, RejectsKeyOfAnotherCertificate) {
  const auto a = generate_self_signed_cert();
  const auto b = generate_self_signed_cert();
  ASSERT_TRUE(a.ok() && b.ok());
  X509Ptr cert = parse_cert_pem(a->cert_pem);
  Der der(static_cast<std::size_t>(i2d_X509(cert.get(), nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert.get(), &p);

  BioPtr bio(BIO_new_mem_buf(b->key_pem.data(), static_cast<int>(b->key_pem.size())));
  PkeyPtr other_key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  PrivateKeyDer key{KeyEncoding::kPkcs8, {}};
  unsigned char* buf = nullptr;
  const int len = i2d_PrivateKey(other_key.get(), &buf);  // SEC1 for an EC key
  key.encoding = KeyEncoding::kSec1;
  key.der.assign(buf, buf + len);
  OPENSSL_free(buf);

  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  const Status st = configure_server_tls(ctx.get(), {der}, key);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message.find("mismatch"), std::string::npos) << st.error().message;
  EXPECT_FALSE(configure_server_tls(ctx.get(), {}, key).ok());
}

class CertificateFiles : public TempDir {};

TEST_F(CertificateFiles, FirstStartCreatesDirectoryAndBothFiles) {
  const fs::path cert = dir_ / "certs" / "server.crt";
  const fs::path key = dir_ / "certs" / "server.key";
  const mode_t old_mask = ::umask(0);  // the key must stay 0600 even with an open umask
  Status st;
  const std::string out = generate(cert, key, &st);
  ::umask(old_mask);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(out, kGeneratedOutput);

  struct stat key_stat {};
  ASSERT_EQ(::stat(key.c_str(), &key_stat), 0);
  EXPECT_EQ(key_stat.st_mode & 07777, 0600u);
  EXPECT_EQ(fs::directory_iterator(dir_ / "certs") == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "certs"), fs::directory_iterator()), 2)
      << "no temporary files are left behind";

  const auto chain = load_certs(cert.string());
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 1u);
  X509Ptr parsed = parse_cert_der(chain->front());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(X509_check_host(parsed.get(), "localhost", 9, 0, nullptr), 1);
  const auto loaded_key = load_keys(key.string());
  ASSERT_TRUE(loaded_key.ok());
  EXPECT_EQ(loaded_key->encoding, KeyEncoding::kPkcs8);
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_TRUE(configure_server_tls(ctx.get(), *chain, *loaded_key).ok());
}

TEST_F(CertificateFiles, SecondStartReusesExistingFiles) {
  const fs::path cert = dir_ / "certs" / "server.crt";
  const fs::path key = dir_ / "certs" / "server.key";
  Status st;
  generate(cert, key, &st);
  ASSERT_TRUE(st.ok());
  const std::string cert_text = read_text(cert);
  const std::string key_text = read_text(key);

  EXPECT_EQ(generate(cert, key, &st), "");
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(read_text(cert), cert_text);
  EXPECT_EQ(read_text(key), key_text);
}

TEST_F(CertificateFiles, MissingEitherFileRegeneratesBoth) {
  for (const char* removed : {"server.key", "server.crt"}) {
    SCOPED_TRACE(removed);
    const fs::path cert = dir_ / "server.crt";
    const fs::path key = dir_ / "server.key";
    Status st;
    generate(cert, key, &st);
    ASSERT_TRUE(st.ok());
    const std::string cert_text = read_text(cert);
    const std::string key_text = read_text(key);
    fs::remove(dir_ / removed);

    EXPECT_EQ(generate(cert, key, &st), kGeneratedOutput);
    ASSERT_TRUE(st.ok());
    EXPECT_NE(read_text(cert), cert_text);
    EXPECT_NE(read_text(key), key_text);
  }
}

TEST_F(CertificateFiles, PathsWithoutDirectoryNeedNoDirectory) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  Status st;
  const std::string out = generate("server.crt", "server.key", &st);
  fs::current_path(old_cwd);
  ASSERT_TRUE(st.ok()) << st.error().message;
  EXPECT_EQ(out, kGeneratedOutput);
  EXPECT_TRUE(fs::exists(dir_ / "server.crt"));
  EXPECT_TRUE(fs::exists(dir_ / "server.key"));
}

TEST_F(CertificateFiles, KeyInMissingDirectoryFailsAfterWritingCertificate) {
  const fs::path cert = dir_ / "server.crt";
  const fs::path key = dir_ / "nowhere" / "server.key";
  Status st;
  const std::string out = generate(cert, key, &st);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::kIo);
  EXPECT_NE(st.error().message.find("No such file or directory"), std::string::npos)
      << st.error().message;
  EXPECT_EQ(out, "INFO: Generating new self-signed SSL certificate for the server...\n");
  EXPECT_TRUE(fs::exists(cert));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

class KeyLoading : public TempDir {
 protected:
  fs::path write(const std::string& text) {
    const fs::path p = dir_ / "key.pem";
    write_text(p, text);
    return p;
  }
};

TEST_F(KeyLoading, AcceptsEachKeyEncodingAfterOtherBlocks) {
  const auto material = generate_self_signed_cert();
  ASSERT_TRUE(material.ok());
  PkeyPtr ec(EVP_EC_gen("P-256"));
  PkeyPtr rsa(EVP_RSA_gen(2048));
  ASSERT_TRUE(ec && rsa);
  const std::string other_block =
      "-----BEGIN SOMETHING ELSE-----\nAAEC\n-----END SOMETHING ELSE-----\n";

  struct Case {
    std::string name;
    EVP_PKEY* key;
    bool traditional;
    std::string want_begin;
    KeyEncoding want_encoding;
    int type;
  };
  const Case cases[] = {
      {"PKCS#8 EC", ec.get(), false, "-----BEGIN PRIVATE KEY-----", KeyEncoding::kPkcs8, EVP_PKEY_EC},
      {"PKCS#8 RSA", rsa.get(), false, "-----BEGIN PRIVATE KEY-----", KeyEncoding::kPkcs8, EVP_PKEY_RSA},
      {"PKCS#1 RSA", rsa.get(), true, "-----BEGIN RSA PRIVATE KEY-----", KeyEncoding::kPkcs1, EVP_PKEY_RSA},
      {"SEC1 EC", ec.get(), true, "-----BEGIN EC PRIVATE KEY-----", KeyEncoding::kSec1, EVP_PKEY_EC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key_pem = pem_of(c.key, c.traditional);
    ASSERT_TRUE(key_pem.starts_with(c.want_begin)) << key_pem.substr(0, 40);
    // A certificate and an unknown block come first; a second key after the first is ignored.
    const auto path = write("comment line\n" + material->cert_pem + other_block + key_pem +
                            material->key_pem);
    const auto loaded = load_keys(path.string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded->encoding, c.want_encoding);

    const unsigned char* p = loaded->der.data();
    PkeyPtr back(c.want_encoding == KeyEncoding::kPkcs8
                     ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(loaded->der.size()))
                     : d2i_PrivateKey(c.type, nullptr, &p, static_cast<long>(loaded->der.size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), c.key), 1);
  }
}

TEST_F(KeyLoading, ReportsMissingCorruptAndAbsentKeys) {
  const auto material = generate_self_signed_cert();
  ASSERT_TRUE(material.ok());
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: the file does not exist
    ErrorCode code;
    std::string message_start;
  };
  const Case cases[] = {
      {"only certificates", material->cert_pem + material->cert_pem, ErrorCode::kNotFound,
       "No valid private key found in file"},
      {"empty file", "", ErrorCode::kNotFound, "No valid private key found in file"},
      {"text without blocks", "hello\n", ErrorCode::kNotFound,
       "No valid private key found in file"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
       ErrorCode::kCorruption, "Failed to parse private key"},
      {"missing end line", material->cert_pem + "-----BEGIN PRIVATE KEY-----\nAAAA\n",
       ErrorCode::kCorruption, "Failed to parse private key"},
      {"no file", std::nullopt, ErrorCode::kNotFound, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path path = dir_ / "absent.pem";
    if (c.file) path = write(*c.file);
    const auto loaded = load_keys(path.string());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().code, c.code);
    EXPECT_TRUE(loaded.error().message.starts_with(c.message_start)) << loaded.error().message;
  }
}

TEST_F(KeyLoading, CertificatesAreReadInFileOrder) {
  const auto a = generate_self_signed_cert();
  const auto b = generate_self_signed_cert();
  ASSERT_TRUE(a.ok() && b.ok());
  const fs::path path = dir_ / "chain.pem";
  write_text(path, a->cert_pem + a->key_pem + "junk\n" + b->cert_pem);
  const auto chain = load_certs(path.string());
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(X509_cmp(parse_cert_der((*chain)[0]).get(), parse_cert_pem(a->cert_pem).get()), 0);
  EXPECT_EQ(X509_cmp(parse_cert_der((*chain)[1]).get(), parse_cert_pem(b->cert_pem).get()), 0);

  write_text(path, a->key_pem);
  const auto none = load_certs(path.string());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  EXPECT_FALSE(load_certs((dir_ / "absent.pem").string()).ok());
}

}  // namespace
}  // namespace vorndb::security
