// Fuzz target: "primary.idx" bytes through PrimaryIndex::decode, and the same bytes as the file
// a PrimaryIndex opens.
// Invariants checked on every input:
// - a decoded index re-encodes (through a PrimaryIndex holding the same entries) to bytes that
//   decode to the same map and counter;
// - opening the file gives exactly what decode gives, or an error when decode fails.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "fuzz_util.h"
#include "security/test_keys.h"
#include "index/primary_index.h"
#include "types/file_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorndb;
  const std::span<const std::uint8_t> in(data, size);
  std::unordered_map<std::string, std::uint64_t> map;
  std::uint64_t next = 1;
  const Status st = PrimaryIndex::decode(in, map, next);

  const std::string dir = fuzz::scratch_dir() + "/table";
  static const bool made = [&] { return create_dirs(dir).ok(); }();
  FUZZ_CHECK(made, "cannot create " + dir);
  fuzz::write_bytes(dir + "/primary.idx", in);
  auto opened_index = PrimaryIndex::open(dir, security::fixed_test_key());
  // A file that does not decode is refused when opened, never taken as an empty index.
  FUZZ_CHECK(opened_index.ok() == st.ok(), "opening the file disagrees with decode");
  if (!st) return 0;
  const PrimaryIndex& opened = **opened_index;
  FUZZ_CHECK(opened.next_row_id() == next && opened.size() == map.size(),
             "opening the file disagrees with decode");
  for (const auto& [key, row] : map) {
    FUZZ_CHECK(opened.lookup(key) == row, "opened index lost or changed key " + key);
  }

  std::unordered_map<std::string, std::uint64_t> again;
  std::uint64_t next_again = 0;
  FUZZ_CHECK(PrimaryIndex::decode(opened.encode(), again, next_again).ok(),
             "encoded index does not decode");
  FUZZ_CHECK(again == map && next_again == next, "round trip changed the index");
  return 0;
}
