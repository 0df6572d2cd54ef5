// TLS material of the server: the self-signed certificate made on first start, the PEM loaders
// for the certificate chain and the private key, and the server-side TLS settings.
//
// Generated certificate: X.509 v3, ECDSA P-256 key, signed with ECDSA-SHA256, empty subject and
// issuer, subject alternative names DNS:localhost then IP:127.0.0.1 (marked critical, as an
// empty subject requires), basic constraints CA:FALSE, a subject key identifier, extended key
// usage serverAuth, a random positive 159-bit serial, valid from now for 3650 days.
// Files: the certificate as one PEM "CERTIFICATE" block; the key as one PEM PKCS#8
// "PRIVATE KEY" block, in a file created with permission bits 0600. Both files are replaced
// atomically, so a crash never leaves a truncated file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "types/result.h"

namespace vorndb::security {

using Der = std::vector<std::uint8_t>;

struct CertificateMaterial {
  std::string cert_pem;  // one CERTIFICATE block
  std::string key_pem;   // one PKCS#8 PRIVATE KEY block
};

// Generates a fresh key pair and self-signed certificate as described above. No files.
Result<CertificateMaterial> generate_self_signed_cert();

// Ensures both files exist. When both can be examined, does nothing. Otherwise prints
// "INFO: Generating new self-signed SSL certificate for the server..." to standard output,
// generates new material, creates the certificate's parent directory (with missing ancestors),
// writes the certificate, then the key (0600; the key's directory is not created), and prints
// "INFO: SSL certificate and private key generated successfully.". A failure returns at once
// with its error; a certificate already written then stays.
Status generate_self_signed_cert_if_needed(const std::string& cert_path,
                                           const std::string& key_path);

// DER bytes of every CERTIFICATE block of the PEM file, in file order; other blocks are skipped.
// No certificate blocks gives an empty list. Errors: the file cannot be read (kNotFound / kIo),
// or a PEM section is malformed (kCorruption).
Result<std::vector<Der>> load_certs(const std::string& path);

enum class KeyEncoding {
  kPkcs8,  // "PRIVATE KEY"
  kPkcs1,  // "RSA PRIVATE KEY"
  kSec1,   // "EC PRIVATE KEY"
};

struct PrivateKeyDer {
  KeyEncoding encoding = KeyEncoding::kPkcs8;
  Der der;
};

// The first private-key block (PKCS#8, PKCS#1 or SEC1) of the PEM file; certificate and other
// blocks before it are skipped. Errors:
//   - file cannot be read: kNotFound / kIo with the operating system's text;
//   - a PEM section that cannot be parsed: kCorruption, "Failed to parse private key: " and the
//     parser's text (the server stops on it);
//   - no key block: kNotFound, "No valid private key found in file".
Result<PrivateKeyDer> load_keys(const std::string& path);

// Applies the server TLS settings to `ctx`: TLS 1.2 and 1.3 only, the library's default suites
// and groups, no client certificate requested, the chain (first entry = the server's own
// certificate) and the private key, which must match the certificate. The error carries the
// TLS library's text.
Status configure_server_tls(SSL_CTX* ctx, const std::vector<Der>& chain, const PrivateKeyDer& key);

}  // namespace vorndb::security
