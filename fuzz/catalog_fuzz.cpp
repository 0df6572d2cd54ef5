// Fuzz target: "catalog.bin" bytes through decode_tables.
// Invariants checked on every input: a decoded table map holds valid UTF-8 names and known
// column types, and encodes to bytes that decode to the same map.
#include <cstddef>
#include <cstdint>
#include <span>

#include "catalog/catalog.h"
#include "fuzz_util.h"
#include "types/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  auto tables = decode_tables(std::span<const std::uint8_t>(data, size));
  if (!tables) {
    FUZZ_CHECK(tables.error().code == ErrorCode::kEndOfData ||
                   tables.error().code == ErrorCode::kCorruption,
               "unexpected error code: " + tables.error().message);
    return 0;
  }
  for (const auto& [key, schema] : *tables) {
    FUZZ_CHECK(is_valid_utf8(key) && is_valid_utf8(schema.name), "table name not valid UTF-8");
    for (const ColumnDef& c : schema.columns) {
      FUZZ_CHECK(is_valid_utf8(c.name), "column name not valid UTF-8");
      FUZZ_CHECK(static_cast<std::uint32_t>(c.data_type) < kDataTypeCount, "unknown column type");
    }
  }
  const std::vector<std::uint8_t> encoded = encode_tables(*tables);
  auto again = decode_tables(encoded);
  FUZZ_CHECK(again.ok(), "encoded catalog does not decode: " + again.error().message);
  FUZZ_CHECK(*again == *tables, "round trip changed the table map");
  return 0;
}
