// Fuzz target: "users.json" text through decode_users.
// Invariants checked on every input: a decoded account list encodes (its texts are valid
// UTF-8), and the encoding decodes back to the same list.
#include <cstddef>
#include <cstdint>

#include "catalog/system_catalog.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  const auto users = decode_users(fuzz::as_text(data, size));
  if (!users) return 0;
  const auto text = encode_users(*users);
  FUZZ_CHECK(text.ok(), "decoded accounts do not encode: " + text.error().message);
  const auto again = decode_users(*text);
  FUZZ_CHECK(again.has_value(), "encoded accounts do not decode:\n" + *text);
  FUZZ_CHECK(*again == *users, "round trip changed the accounts:\n" + *text);
  return 0;
}
