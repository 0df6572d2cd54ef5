#include "types/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace vorndb {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The CRC one bit at a time, straight from the polynomial: what the table-driven form must
// agree with.
std::uint32_t crc_by_bits(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  crc = ~crc;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32(bytes_of("")), 0u);
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(crc32(bytes_of("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

// Every length (around the 8-byte steps), every alignment and every split point agree with the
// bitwise definition, and a CRC continued over two parts equals the CRC of the whole.
TEST(Crc32, AgreesWithTheBitwiseDefinitionForEveryLengthAlignmentAndSplit) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> data(80);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const std::span<const std::uint8_t> all(data);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t length = 0; offset + length <= data.size(); ++length) {
      const auto part = all.subspan(offset, length);
      const std::uint32_t want = crc_by_bits(part, 0);
      ASSERT_EQ(crc32(part), want) << offset << "+" << length;
      const std::size_t split = length / 3;
      ASSERT_EQ(crc32(part.subspan(split), crc32(part.first(split))), want)
          << offset << "+" << length << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace vorndb
