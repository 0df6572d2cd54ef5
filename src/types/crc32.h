// CRC-32 (IEEE, reflected polynomial 0xEDB88320, as zlib): the checksum of every framed record
// on disk (table manifests, the write-ahead log).
#pragma once

#include <cstdint>
#include <span>

namespace vorndb {

// CRC-32 of `bytes`, continuing from `crc` (0 to start): crc32(b, crc32(a)) == crc32(a + b).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace vorndb
