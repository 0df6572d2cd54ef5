/*
 * Checks the in-place ChaCha20 function against the RFC's known ciphertext, then its block-counter
 * convention, and finally that two random nonces differ. The cipher tests share one fixed key, so
 * their results are reproducible.
 */
#include "storage/chacha20.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorndb {
namespace {

// Bytes 0, 1, 2 up to 31, which is the key of the RFC vector below.
ChaChaKey sequential_key() {
  ChaChaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(i);
  }
  return key;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// RFC 8439, section 2.4.2: encryption of the "sunscreen" text with block counter 1.
TEST(ChaCha20, MatchesRfc8439EncryptionVector) {
  const ChaChaNonce nonce = {0, 0, 0, 0, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  std::vector<std::uint8_t> data = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  // 114 bytes are one full 64-byte block plus 50 bytes, so the vector also covers the counter's
  // step to the next block and a partial block.
  ASSERT_EQ(data.size(), 114u);
  const std::vector<std::uint8_t> want = {
      0x6e, 0x2e, 0x35, 0x9a, 0x25, 0x68, 0xf9, 0x80, 0x41, 0xba, 0x07, 0x28, 0xdd, 0x0d, 0x69,
      0x81, 0xe9, 0x7e, 0x7a, 0xec, 0x1d, 0x43, 0x60, 0xc2, 0x0a, 0x27, 0xaf, 0xcc, 0xfd, 0x9f,
      0xae, 0x0b, 0xf9, 0x1b, 0x65, 0xc5, 0x52, 0x47, 0x33, 0xab, 0x8f, 0x59, 0x3d, 0xab, 0xcd,
      0x62, 0xb3, 0x57, 0x16, 0x39, 0xd6, 0x24, 0xe6, 0x51, 0x52, 0xab, 0x8f, 0x53, 0x0c, 0x35,
      0x9f, 0x08, 0x61, 0xd8, 0x07, 0xca, 0x0d, 0xbf, 0x50, 0x0d, 0x6a, 0x61, 0x56, 0xa3, 0x8e,
      0x08, 0x8a, 0x22, 0xb6, 0x5e, 0x52, 0xbc, 0x51, 0x4d, 0x16, 0xcc, 0xf8, 0x06, 0x81, 0x8c,
      0xe9, 0x1a, 0xb7, 0x79, 0x37, 0x36, 0x5a, 0xf9, 0x0b, 0xbf, 0x74, 0xa3, 0x5b, 0xe6, 0xb4,
      0x0b, 0x8e, 0xed, 0xf2, 0x78, 0x5e, 0x42, 0x87, 0x4d};
  // The cipher overwrites data, so the plaintext is kept for the comparison after decryption.
  const std::vector<std::uint8_t> plain = data;

  ASSERT_TRUE(chacha20_xor(sequential_key(), nonce, 1, data));
  EXPECT_EQ(data, want);
  // Repeating the call with the same key, nonce and counter XORs the same keystream again, which
  // cancels it.
  ASSERT_TRUE(chacha20_xor(sequential_key(), nonce, 1, data));
  EXPECT_EQ(data, plain);
}

// Counter 0 is the first block; XOR with counter 1 over the same bytes must equal the tail of
// a counter-0 run shifted by one block.
TEST(ChaCha20, DefaultCounterStartsAtBlockZero) {
  const ChaChaNonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Over zero bytes the output is the keystream itself. Dropping the first 64-byte block of 200
  // bytes leaves the 136 that start at counter 1.
  std::vector<std::uint8_t> from_zero(200, 0);
  ASSERT_TRUE(chacha20_xor(sequential_key(), nonce, from_zero));
  std::vector<std::uint8_t> from_one(136, 0);
  ASSERT_TRUE(chacha20_xor(sequential_key(), nonce, 1, from_one));
  EXPECT_EQ(std::vector<std::uint8_t>(from_zero.begin() + 64, from_zero.end()), from_one);
}

TEST(ChaCha20, RandomNoncesDiffer) {
  auto a = random_nonce();
  auto b = random_nonce();
  ASSERT_TRUE(a && b);
  // Two independent 12-byte values coincide with a chance of 1 in 2^96.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace vorndb
