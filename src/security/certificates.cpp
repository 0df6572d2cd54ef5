#include "security/certificates.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "types/file_util.h"

namespace vorndb::security {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using X509ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

constexpr int kValidDays = 3650;

// `what` followed by the texts of OpenSSL's error queue of this thread, which it empties.
std::string openssl_error(std::string_view what) {
  std::string out(what);
  bool first = true;
  while (const unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out += first ? ": " : "; ";
    out += buf;
    first = false;
  }
  return out;
}

Error tls_error(std::string_view what) { return Error{ErrorCode::kInvalidArgument, openssl_error(what)}; }

Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  if (len < 0 || (len > 0 && data == nullptr)) return tls_error("cannot read PEM buffer");
  return std::string(data, static_cast<std::size_t>(len));
}

Status add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return tls_error(std::string("cannot add certificate extension ") + OBJ_nid2sn(nid));
  }
  return {};
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string parent_dir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void print_line(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One PEM section of a file.
struct PemBlock {
  std::string name;
  Der der;
};

// Reads PEM sections in file order. next() gives the next block, nullopt at the end of the
// input, or an error for a section that cannot be parsed.
class PemReader {
 public:
  explicit PemReader(const std::vector<std::uint8_t>& bytes)
      : bio_(bytes.size() > static_cast<std::size_t>(INT_MAX)
                 ? nullptr
                 : BIO_new_mem_buf(bytes.empty() ? static_cast<const void*>("") : bytes.data(),
                                   static_cast<int>(bytes.size()))) {}

  Result<std::optional<PemBlock>> next() {
    if (!bio_) return tls_error("cannot create PEM reader");
    ERR_clear_error();
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio_.get(), &name, &header, &data, &len) != 1) {
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return std::optional<PemBlock>();
      }
      return Error{ErrorCode::kCorruption, openssl_error("malformed PEM section")};
    }
    PemBlock block{name, Der(data, data + len)};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return std::optional<PemBlock>(std::move(block));
  }

 private:
  BioPtr bio_;
};

}  // namespace

Result<CertificateMaterial> generate_self_signed_cert() {
  ERR_clear_error();
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return tls_error("cannot generate the P-256 key");

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return tls_error("cannot create the certificate");
  }

  // Random positive serial below 2^159: at most 20 octets, as X.509 requires.
  BignumPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ODD) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return tls_error("cannot set the serial number");
  }

  time_t now = ::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, &now) == nullptr) {
    return tls_error("cannot set the validity period");
  }

  X509NamePtr empty_name(X509_NAME_new());
  if (!empty_name || X509_set_subject_name(cert.get(), empty_name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), empty_name.get()) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return tls_error("cannot set the certificate names");
  }

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                                   std::pair{NID_subject_key_identifier, "hash"},
                                   std::pair{NID_ext_key_usage, "serverAuth"},
                                   std::pair{NID_subject_alt_name,
                                             "critical,DNS:localhost,IP:127.0.0.1"}}) {
    if (Status st = add_extension(cert.get(), &ctx, nid, value); !st) return st.error();
  }

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return tls_error("cannot sign the certificate");
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1) {
    return tls_error("cannot write PEM");
  }
  auto cert_pem = bio_text(cert_bio.get());
  if (!cert_pem) return std::move(cert_pem).error();
  auto key_pem = bio_text(key_bio.get());
  if (!key_pem) return std::move(key_pem).error();
  return CertificateMaterial{std::move(*cert_pem), std::move(*key_pem)};
}

Status generate_self_signed_cert_if_needed(const std::string& cert_path,
                                           const std::string& key_path) {
  if (path_exists(cert_path) && path_exists(key_path)) return {};

  print_line("INFO: Generating new self-signed SSL certificate for the server...");
  auto material = generate_self_signed_cert();
  if (!material) return std::move(material).error();

  if (const std::string dir = parent_dir(cert_path); !dir.empty()) {
    if (Status st = create_dirs(dir); !st) return st;
  }
  if (Status st = write_file_atomic(cert_path, std::string_view(material->cert_pem), 0644); !st) {
    return Error{st.error().code, "cannot write " + cert_path + ": " + st.error().message};
  }
  if (Status st = write_file_atomic(key_path, std::string_view(material->key_pem), 0600); !st) {
    return Error{st.error().code, "cannot write " + key_path + ": " + st.error().message};
  }
  print_line("INFO: SSL certificate and private key generated successfully.");
  return {};
}

Result<std::vector<Der>> load_certs(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::move(bytes).error();
  PemReader reader(*bytes);
  std::vector<Der> chain;
  for (;;) {
    auto block = reader.next();
    if (!block) return std::move(block).error();
    if (!block->has_value()) return chain;
    if ((*block)->name == PEM_STRING_X509) chain.push_back(std::move((*block)->der));
  }
}

Result<PrivateKeyDer> load_keys(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::move(bytes).error();
  PemReader reader(*bytes);
  for (;;) {
    auto block = reader.next();
    if (!block) {
      return Error{ErrorCode::kCorruption, "Failed to parse private key: " + block.error().message};
    }
    if (!block->has_value()) {
      return Error{ErrorCode::kNotFound, "No valid private key found in file"};
    }
    PemBlock& b = **block;
    if (b.name == PEM_STRING_PKCS8INF) return PrivateKeyDer{KeyEncoding::kPkcs8, std::move(b.der)};
    if (b.name == PEM_STRING_RSA) return PrivateKeyDer{KeyEncoding::kPkcs1, std::move(b.der)};
    if (b.name == PEM_STRING_ECPRIVATEKEY) return PrivateKeyDer{KeyEncoding::kSec1, std::move(b.der)};
  }
}

Status configure_server_tls(SSL_CTX* ctx, const std::vector<Der>& chain, const PrivateKeyDer& key) {
  ERR_clear_error();
  if (chain.empty()) return Error{ErrorCode::kInvalidArgument, "no certificate in the chain"};
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return tls_error("cannot restrict the TLS versions");
  }
  // TLS 1.2 only with forward-secret AEAD suites (ECDHE with AES-GCM or ChaCha20-Poly1305): no
  // CBC suite, no static RSA key exchange. TLS 1.3 suites are all AEAD and keep their defaults.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return tls_error("cannot restrict the TLS 1.2 cipher suites");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  for (std::size_t i = 0; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (!cert) return tls_error("invalid certificate in the chain");
    if (i == 0) {
      if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) {
        return tls_error("certificate rejected");
      }
    } else if (SSL_CTX_add1_chain_cert(ctx, cert.get()) != 1) {
      return tls_error("chain certificate rejected");
    }
  }

  const unsigned char* p = key.der.data();
  const long len = static_cast<long>(key.der.size());
  PkeyPtr pkey;
  switch (key.encoding) {
    case KeyEncoding::kPkcs8: {
      Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
      if (info) pkey.reset(EVP_PKCS82PKEY(info.get()));
      break;
    }
    case KeyEncoding::kPkcs1:
      pkey.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len));
      break;
    case KeyEncoding::kSec1:
      pkey.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
      break;
  }
  if (!pkey) return tls_error("invalid private key");
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1) return tls_error("private key rejected");
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return tls_error("private key does not match the certificate");
  }
  return {};
}

}  // namespace vorndb::security
