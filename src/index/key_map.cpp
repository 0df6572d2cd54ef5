/*
 * Decides for each key text whether it goes to the slot table or to the string map, and moves it
 * when its row number changes between narrow and wide. canonical_int makes the first choice,
 * locate searches the slots and put_slot fills one. Erasing leaves a tombstone, which only a later
 * insertion or a rehash clears. Integer keys missing from the slots must still be looked up in
 * texts_, since a wide row puts them there.
 */
#include "index/key_map.h"

#include <bit>
#include <charconv>

namespace vorndb {

std::optional<std::int32_t> KeyMap::canonical_int(std::string_view key) {
  // Eleven characters is the length of "-2147483648", the longest canonical text.
  if (key.empty() || key.size() > 11) return std::nullopt;
  std::int32_t v = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  // from_chars accepts leading zeros and "-0"; only the form to_chars gives back is canonical.
  char buffer[16];
  // "007" parses to 7 but prints as "7", so it is refused and stays a different key from "7".
  if (std::string_view(buffer, format_int(v, buffer)) != key) return std::nullopt;
  return v;
}

// `out` needs room for 16 characters; at most 11 are used, so the conversion cannot fail. No
// terminating zero is written.
std::size_t KeyMap::format_int(std::int32_t v, char* out) {
  const auto result = std::to_chars(out, out + 16, v);
  return static_cast<std::size_t>(result.ptr - out);
}

// Takes the top bits of the product: with 16 slots shift_ is 60, leaving 0 to 15. An empty table
// has shift_ 64, and shifting a 64-bit value that far is undefined, so callers must make sure
// there are slots.
std::size_t KeyMap::slot_of(std::int32_t key) const {
  const std::uint64_t h =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(key)) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(h >> shift_);
}

std::size_t KeyMap::locate(std::int32_t key) const {
  if (rows_.empty()) return 0;
  const std::size_t mask = rows_.size() - 1;
  for (std::size_t i = slot_of(key);; i = (i + 1) & mask) {
    // An empty slot ends the search. At least a fifth of the slots stay empty, so the loop ends
    // even for an absent key.
    if (rows_[i] == kEmpty) return rows_.size();
    // A tombstone keeps its old key in keys_, so the row has to be tested first.
    if (rows_[i] != kTombstone && keys_[i] == key) return i;
  }
}

// `capacity` must be a power of two, for the mask and the shift, and larger than int_count_.
// Tombstones are not copied, so used_slots_ drops to the number of entries.
void KeyMap::rehash(std::size_t capacity) {
  std::vector<std::int32_t> old_keys = std::move(keys_);
  std::vector<std::uint32_t> old_rows = std::move(rows_);
  keys_.assign(capacity, 0);
  rows_.assign(capacity, kEmpty);
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
  used_slots_ = int_count_;
  const std::size_t mask = capacity - 1;
  for (std::size_t j = 0; j < old_rows.size(); ++j) {
    // The two markers are the highest 32-bit values, so one comparison skips both.
    if (old_rows[j] >= kTombstone) continue;
    std::size_t i = slot_of(old_keys[j]);
    while (rows_[i] != kEmpty) i = (i + 1) & mask;
    keys_[i] = old_keys[j];
    rows_[i] = old_rows[j];
  }
}

// For 100 keys the capacity goes 16, 32, 64, 128 and stops, as 512 is not below 500. It does not
// shrink a table.
void KeyMap::reserve(std::size_t keys) {
  std::size_t capacity = 16;
  while (capacity * 4 < keys * 5) capacity *= 2;  // keys <= 80% of capacity
  if (capacity > rows_.size()) rehash(capacity);
}

std::optional<std::uint64_t> KeyMap::find(std::string_view key) const {
  if (const auto k = canonical_int(key)) {
    const std::size_t i = locate(*k);
    if (i != rows_.size()) return rows_[i];
    if (texts_.empty()) return std::nullopt;  // no integer key with a wide row either
  }
  const auto it = texts_.find(std::string(key));
  if (it == texts_.end()) return std::nullopt;
  return it->second;
}

void KeyMap::put_slot(std::int32_t key, std::uint32_t row) {
  // Room for one more entry, counting tombstones: they lengthen probes like entries do.
  if (rows_.empty() || (used_slots_ + 1) * 5 > rows_.size() * 4) {
    // Doubles when entries fill half the table; otherwise a rehash only clears the tombstones.
    std::size_t capacity = rows_.empty() ? 16 : rows_.size();
    // With 16 slots and 12 used, 12 live entries give 26 > 16 and the table doubles; with 7 live
    // entries and 5 tombstones, 16 > 16 fails and the size stays.
    if ((int_count_ + 1) * 2 > capacity) capacity *= 2;
    rehash(capacity);
  }
  const std::size_t mask = rows_.size() - 1;
  std::size_t i = slot_of(key);
  while (rows_[i] < kTombstone) i = (i + 1) & mask;
  // A reused tombstone was already counted.
  if (rows_[i] == kEmpty) ++used_slots_;
  keys_[i] = key;
  rows_[i] = row;
  ++int_count_;
}

bool KeyMap::put(std::string_view key, std::uint64_t row, bool overwrite, bool* changed) {
  bool changed_here = false;
  const bool inserted = put_entry(key, row, overwrite, changed_here);
  if (changed != nullptr) *changed = changed_here;
  return inserted;
}

bool KeyMap::put_entry(std::string_view key, std::uint64_t row, bool overwrite, bool& changed) {
  const auto k = canonical_int(key);
  const bool fits = row <= kMaxSlotRow;
  if (k) {
    if (const std::size_t i = locate(*k); i != rows_.size()) {
      if (!overwrite || rows_[i] == row) return false;
      changed = true;
      if (fits) {
        rows_[i] = static_cast<std::uint32_t>(row);
      } else {
        // The key moves to the string map, so size() stays the same. used_slots_ is left alone
        // because the tombstone still occupies the slot.
        rows_[i] = kTombstone;
        --int_count_;
        texts_.insert_or_assign(std::string(key), row);
      }
      return false;
    }
    if (!texts_.empty()) {
      if (const auto it = texts_.find(std::string(key)); it != texts_.end()) {
        if (!overwrite || it->second == row) return false;
        changed = true;
        if (fits) {
          // The reverse move: the new row fits a slot again. The key is not new, so the result is
          // false.
          texts_.erase(it);
          put_slot(*k, static_cast<std::uint32_t>(row));
        } else {
          it->second = row;
        }
        return false;
      }
    }
    changed = true;
    if (fits) {
      put_slot(*k, static_cast<std::uint32_t>(row));
      return true;
    }
  }
  // Reached by texts that are not canonical integers and by new integer keys with a wide row.
  auto [it, inserted] = texts_.try_emplace(std::string(key), row);
  if (inserted) {
    changed = true;
  } else if (overwrite && it->second != row) {
    it->second = row;
    changed = true;
  }
  return inserted;
}

bool KeyMap::erase_if_maps_to(std::string_view key, std::uint64_t row) {
  if (const auto k = canonical_int(key)) {
    if (const std::size_t i = locate(*k); i != rows_.size()) {
      // A different row ends the call here: a key in the slots cannot also be in texts_.
      if (rows_[i] != row) return false;
      // Marking the slot empty instead would cut the probe chain and hide keys stored beyond it.
      rows_[i] = kTombstone;
      --int_count_;
      return true;
    }
  }
  const auto it = texts_.find(std::string(key));
  if (it == texts_.end() || it->second != row) return false;
  texts_.erase(it);
  return true;
}

std::size_t KeyMap::erase_rows_from(std::uint64_t first) {
  std::size_t erased = 0;
  for (std::uint32_t& row : rows_) {
    // Without the first test the markers themselves would count as high rows and be erased.
    if (row < kTombstone && row >= first) {
      row = kTombstone;
      ++erased;
    }
  }
  int_count_ -= erased;
  erased += std::erase_if(texts_, [first](const auto& entry) { return entry.second >= first; });
  return erased;
}

}  // namespace vorndb
