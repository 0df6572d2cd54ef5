// KeyMap: the primary index's map from key text to row number, compact for integer keys.
//
// A key whose text is the canonical decimal form of a 32-bit integer ("0", "-7", "2147483647";
// no sign "+", no leading zero, not "-0") — the text of every INT and SERIAL key — lives in a
// flat open-addressing table: a 4-byte key and a 4-byte row number per slot, linear probing,
// at most 80% full, so a million keys take 16 MB instead of the ~80 bytes a key of a
// node-based string map. Every other key lives in a string map, and so does an integer key
// whose row number does not fit in 32 bits (tables beyond four billion rows). Every key lives
// in exactly one of the two, so the map behaves as one map of texts.
//
// Not thread-safe: the owner (PrimaryIndex) guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorndb {

class KeyMap {
 public:
  // Row numbers must stay below this (table positions are far smaller).
  static constexpr std::uint64_t kMaxRow = UINT64_MAX - 2;

  // The integer a canonical key text stands for, or nullopt for any other text.
  static std::optional<std::int32_t> canonical_int(std::string_view key);

  std::optional<std::uint64_t> find(std::string_view key) const;
  // Maps `key` to `row`. Gives true when the key was new; otherwise sets the row only when
  // `overwrite`, and gives false. `changed`, when given, tells whether the key's row is now a
  // different one than before (always so for a new key).
  bool put(std::string_view key, std::uint64_t row, bool overwrite, bool* changed = nullptr);
  // Removes `key` when it maps to `row`; true when removed.
  bool erase_if_maps_to(std::string_view key, std::uint64_t row);
  // Removes every entry whose row is `first` or above; gives the count.
  std::size_t erase_rows_from(std::uint64_t first);
  std::size_t size() const { return int_count_ + texts_.size(); }
  void reserve(std::size_t keys);

  // Calls f(key text, row) for every entry, in no particular order.
  template <typename F>
  void for_each(F&& f) const {
    char buffer[16];
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      if (rows_[i] >= kTombstone) continue;
      f(std::string_view(buffer, format_int(keys_[i], buffer)), std::uint64_t{rows_[i]});
    }
    for (const auto& [key, row] : texts_) f(std::string_view(key), row);
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static constexpr std::uint32_t kTombstone = UINT32_MAX - 1;
  static constexpr std::uint64_t kMaxSlotRow = UINT32_MAX - 2;  // larger rows go to texts_

  static std::size_t format_int(std::int32_t v, char* out);
  std::size_t slot_of(std::int32_t key) const;  // home slot; rows_ not empty
  // The slot holding `key`, or rows_.size() when absent.
  std::size_t locate(std::int32_t key) const;
  void rehash(std::size_t capacity);
  void put_slot(std::int32_t key, std::uint32_t row);  // key absent from the table
  bool put_entry(std::string_view key, std::uint64_t row, bool overwrite, bool& changed);

  std::vector<std::int32_t> keys_;
  std::vector<std::uint32_t> rows_;  // kEmpty, kTombstone or the row of keys_[i]
  std::size_t int_count_ = 0;
  std::size_t used_slots_ = 0;  // entries and tombstones
  unsigned shift_ = 64;         // 64 - log2(capacity)
  std::unordered_map<std::string, std::uint64_t> texts_;
};

}  // namespace vorndb
