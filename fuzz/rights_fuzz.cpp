// Fuzz target: "rights.json" text through decode_rights.
// Invariants checked on every input: a decoded rights file encodes (its texts are valid UTF-8),
// and the encoding decodes back to the same rights, database identities and backups.
#include <cstddef>
#include <cstdint>

#include "catalog/rights.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  const auto rights = decode_rights(fuzz::as_text(data, size));
  if (!rights) return 0;
  const auto text = encode_rights(*rights);
  FUZZ_CHECK(text.ok(), "decoded rights do not encode: " + text.error().message);
  const auto again = decode_rights(*text);
  FUZZ_CHECK(again.has_value(), "encoded rights do not decode:\n" + *text);
  FUZZ_CHECK(*again == *rights, "round trip changed the rights:\n" + *text);
  return 0;
}
