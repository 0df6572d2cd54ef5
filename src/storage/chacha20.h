// ChaCha20 stream cipher (RFC 8439: 20 rounds, 32-byte key, 12-byte nonce, 32-bit block
// counter) and the nonces of column-file chunks.
// Encryption and decryption are the same operation: the keystream is XORed over the bytes.
// There is no authentication: modified ciphertext decrypts to wrong bytes without an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "types/result.h"

namespace vorndb {

inline constexpr std::size_t kChaChaKeyBytes = 32;
inline constexpr std::size_t kChaChaNonceBytes = 12;

using ChaChaKey = std::array<std::uint8_t, kChaChaKeyBytes>;
using ChaChaNonce = std::array<std::uint8_t, kChaChaNonceBytes>;

// XORs the keystream of (key, nonce), starting at block `counter`, over `data` in place.
// Thread-safe. Fails only when the cipher library fails.
Status chacha20_xor(const ChaChaKey& key, const ChaChaNonce& nonce, std::uint32_t counter,
                    std::span<std::uint8_t> data);

// The same with the block counter at 0, as every column-file chunk uses it.
inline Status chacha20_xor(const ChaChaKey& key, const ChaChaNonce& nonce,
                           std::span<std::uint8_t> data) {
  return chacha20_xor(key, nonce, 0, data);
}

// 12 fresh bytes from the cryptographically secure generator. Thread-safe.
Result<ChaChaNonce> random_nonce();

}  // namespace vorndb
