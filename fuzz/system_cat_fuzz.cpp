// Fuzz target: "system.cat" bytes through decode_database_names.
// Invariants checked on every input: a decoded list holds valid UTF-8 names, its encoding is a
// prefix of the input (bytes after the last name are ignored), and it decodes back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "catalog/system_catalog.h"
#include "fuzz_util.h"
#include "types/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  const std::span<const std::uint8_t> in(data, size);
  auto names = decode_database_names(in);
  if (!names) {
    FUZZ_CHECK(names.error().code == ErrorCode::kEndOfData ||
                   names.error().code == ErrorCode::kCorruption,
               "unexpected error code: " + names.error().message);
    return 0;
  }
  for (const std::string& n : *names) FUZZ_CHECK(is_valid_utf8(n), "name is not valid UTF-8");
  const std::vector<std::uint8_t> encoded = encode_database_names(*names);
  FUZZ_CHECK(encoded.size() <= size && std::equal(encoded.begin(), encoded.end(), in.begin()),
             "encoding is not a prefix of the decoded bytes");
  auto again = decode_database_names(encoded);
  FUZZ_CHECK(again.ok() && *again == *names, "round trip changed the names");
  return 0;
}
