// ChaCha20 through OpenSSL's EVP interface. EVP_chacha20 takes a 16-byte IV: the 32-bit block
// counter little-endian, then the 12-byte nonce.
#include "storage/chacha20.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>

#include "security/keys.h"

namespace vorndb {
namespace {

using security::openssl_error;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// EVP_CipherUpdate takes an int length; larger inputs go in pieces that are whole keystream
// blocks, so the keystream continues seamlessly from piece to piece.
constexpr std::size_t kPieceBytes = std::size_t{1} << 30;

}  // namespace

Status chacha20_xor(const ChaChaKey& key, const ChaChaNonce& nonce, std::uint32_t counter,
                    std::span<std::uint8_t> data) {
  if (data.empty()) {
    return {};
  }
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < 4; ++i) {
    iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);

  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    return openssl_error("EVP_CIPHER_CTX_new");
  }
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.data(), iv.data()) != 1) {
    return openssl_error("ChaCha20 initialisation");
  }
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t piece = std::min(kPieceBytes, data.size() - done);
    int out_len = 0;
    std::uint8_t* p = data.data() + done;
    if (EVP_EncryptUpdate(ctx.get(), p, &out_len, p, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(out_len) != piece) {
      return openssl_error("ChaCha20 encryption");
    }
    done += piece;
  }
  return {};
}

Result<ChaChaNonce> random_nonce() {
  ChaChaNonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return openssl_error("RAND_bytes");
  }
  return nonce;
}

}  // namespace vorndb
