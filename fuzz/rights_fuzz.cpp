// Fuzz target: "rights.json" text through decode_rights.
// Invariants checked on every input: a decoded rights list holds one entry per (user,
// database), encodes (its texts are valid UTF-8), and the encoding decodes back to the same
// entries in the file's order (sorted by user, then database).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <tuple>

#include "catalog/rights.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  auto rights = decode_rights(fuzz::as_text(data, size));
  if (!rights) return 0;
  std::set<std::pair<std::string, std::string>> keys;
  for (const RightEntry& e : *rights) keys.emplace(e.user, e.database);
  FUZZ_CHECK(keys.size() == rights->size(), "two entries for one user and database");
  const auto text = encode_rights(*rights);
  FUZZ_CHECK(text.ok(), "decoded rights do not encode: " + text.error().message);
  const auto again = decode_rights(*text);
  FUZZ_CHECK(again.has_value(), "encoded rights do not decode:\n" + *text);
  std::sort(rights->begin(), rights->end(), [](const RightEntry& a, const RightEntry& b) {
    return std::tie(a.user, a.database) < std::tie(b.user, b.database);
  });
  FUZZ_CHECK(*again == *rights, "round trip changed the rights:\n" + *text);
  return 0;
}
