/*
 * Keeps a table's key-to-row map in memory behind a reader-writer lock and carries it to and from
 * one encrypted file. Opening reads the whole file, unseals it when it starts with the marker,
 * decodes the body into a separate map and installs that only after the decode succeeds. Saving
 * goes the other way: encode under the shared lock, run the caller's hook, seal, replace the file.
 * Changes raise a version number under the exclusive lock, and a successful save records the
 * version it wrote, so comparing the two tells whether the file lags behind memory.
 */
#include "index/primary_index.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <cstdio>
#include <string>

#include "types/file_util.h"
#include "types/record.h"

namespace vorndb {
namespace {

// Smallest encoded entry: an empty key (8-byte length) and its row number.
constexpr std::size_t kMinEntryBytes = 16;
constexpr std::string_view kMarker = "VORNIDX2";

// Associated data of a sealed file: the marker and the table directory's name.
std::vector<std::uint8_t> associated_data(const std::string& dir) {
  // Only the last path component counts: "/data/db/t" and "db/t" both give "t", so a data
  // directory can move as a whole and its files still open.
  const std::size_t slash = dir.find_last_of('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(dir) : std::string_view(dir).substr(slash + 1);
  std::vector<std::uint8_t> out;
  out.reserve(kMarker.size() + name.size());
  for (const char c : kMarker) out.push_back(static_cast<std::uint8_t>(c));
  for (const char c : name) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

bool is_sealed(std::span<const std::uint8_t> bytes) {
  // The size test comes first so that the comparison cannot read past a short file. A file under 8
  // bytes is taken as a clear body and left for the decoder to refuse.
  return bytes.size() >= kMarker.size() &&
         std::equal(kMarker.begin(), kMarker.end(), bytes.begin());
}

// The file bytes of a body: marker, fresh nonce, ciphertext, tag. The body is encrypted where
// it lies (an index can be tens of megabytes), then copied once behind the marker and nonce.
Result<std::vector<std::uint8_t>> seal_file(const security::Key& key, const std::string& dir,
                                            std::vector<std::uint8_t> body) {
  Result<std::vector<std::uint8_t>> nonce_bytes = security::random_bytes(security::kNonceBytes);
  if (!nonce_bytes) return nonce_bytes.error();
  security::Nonce nonce{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), nonce.begin());
  Result<security::Sealer> sealer = security::Sealer::make(key);
  if (!sealer) return sealer.error();
  std::uint8_t tag[security::kTagBytes];
  if (Status st = sealer->seal_in_place(nonce, associated_data(dir), body, tag); !st) {
    std::fill(body.begin(), body.end(), std::uint8_t{0});  // may be partly clear
    return std::move(st).error();
  }
  std::vector<std::uint8_t> out;
  // The exact final size, so the appends do not reallocate: an empty index has a 16-byte body and
  // gives 8 + 12 + 16 + 16 = 52 bytes.
  out.reserve(kMarker.size() + nonce.size() + body.size() + sizeof tag);
  for (const char c : kMarker) out.push_back(static_cast<std::uint8_t>(c));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), tag, tag + sizeof tag);
  return out;
}

// The body of a sealed file; kCorruption when it is cut short or does not authenticate.
Result<std::vector<std::uint8_t>> open_file(const security::Key& key, const std::string& dir,
                                            std::span<const std::uint8_t> bytes) {
  // Keeps the nonce copy and the subspan below inside the buffer.
  if (bytes.size() < kMarker.size() + security::kNonceBytes + security::kTagBytes) {
    return Error{ErrorCode::kCorruption, "the file is cut short"};
  }
  security::Nonce nonce{};
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(kMarker.size()), nonce.size(),
              nonce.begin());
  Result<std::vector<std::uint8_t>> body = security::open_sealed(
      key, nonce, associated_data(dir), bytes.subspan(kMarker.size() + nonce.size()));
  // Only a failed authentication is reworded; other errors keep their own code and message.
  if (!body && body.error().code == ErrorCode::kCorruption) {
    return Error{ErrorCode::kCorruption,
                 "it does not authenticate (altered, damaged, or written with another key)"};
  }
  return body;
}

}  // namespace

namespace {

// Reads an index file, handing each entry to `on_entry(key, row)`; `next_row_id` is set only
// when the whole file decodes.
template <typename OnEntry>
Status decode_entries(std::span<const std::uint8_t> bytes, std::uint64_t& next_row_id,
                      std::size_t& count, OnEntry&& on_entry) {
  RecordReader r(bytes);
  // Set before the first callback, so on_entry can already use it to size its map.
  count = r.count(kMinEntryBytes);
  for (std::size_t i = 0; i < count && r.ok(); ++i) {
    std::string key = r.string();
    const std::uint64_t row = r.u64();
    // Checked again after both reads, so an entry cut off in the middle is not handed on.
    if (r.ok()) on_entry(std::move(key), row);
  }
  const std::uint64_t next = r.u64();
  // Read failures from the loop surface here, and so do bytes left over after the counter. Callers
  // must therefore discard what on_entry collected when this fails.
  if (Status st = r.finish_exact(); !st) return st;
  next_row_id = next;
  return ok_status();
}

}  // namespace

PrimaryIndex::PrimaryIndex(const std::string& table_dir, const security::Key& key)
    : path_(table_dir + "/primary.idx"), dir_(table_dir), key_(key) {}

std::unique_ptr<PrimaryIndex> PrimaryIndex::empty(const std::string& table_dir,
                                                  const security::Key& key) {
  return std::unique_ptr<PrimaryIndex>(new PrimaryIndex(table_dir, key));
}

Result<std::unique_ptr<PrimaryIndex>> PrimaryIndex::open(const std::string& table_dir,
                                                         const security::Key& index_key) {
  if (Status st = create_dirs(table_dir); !st) return std::move(st).error();
  std::unique_ptr<PrimaryIndex> index(new PrimaryIndex(table_dir, index_key));
  auto bytes = read_file(index->path_);
  if (!bytes) {
    // Both version numbers are still 0, so the new index is not dirty.
    if (bytes.error().code == ErrorCode::kNotFound) return index;
    return Error{bytes.error().code,
                 "Cannot read primary index " + index->path_ + ": " + bytes.error().message};
  }
  // A clear body skips this step; from here on both formats are decoded alike.
  if (is_sealed(*bytes)) {
    Result<std::vector<std::uint8_t>> body = open_file(index_key, table_dir, *bytes);
    if (!body) {
      return Error{body.error().code,
                   "Primary index " + index->path_ + " is damaged: " + body.error().message};
    }
    *bytes = std::move(*body);
  }
  KeyMap map;
  std::uint64_t next = 1;
  std::size_t count = 0;
  bool reserved = false;
  Status st = decode_entries(*bytes, next, count, [&](std::string key, std::uint64_t row) {
    if (!reserved) {
      // Done at the first entry because the count is known only once decoding has begun.
      map.reserve(count);
      reserved = true;
    }
    // put refuses nothing for rows up to kMaxRow; the result only says whether it was new.
    if (row <= KeyMap::kMaxRow) (void)map.put(key, row, true);
  });
  if (!st) {
    return Error{ErrorCode::kCorruption,
                 "Primary index " + index->path_ + " is damaged: " + st.error().message};
  }
  // Set without the lock, since no other thread has the index yet, and without raising the
  // version, so a freshly opened index is not dirty.
  index->map_ = std::move(map);
  index->next_row_id_ = next;
  return index;
}

Status PrimaryIndex::decode(std::span<const std::uint8_t> bytes,
                            std::unordered_map<std::string, std::uint64_t>& map,
                            std::uint64_t& next_row_id) {
  // Filled aside, so the caller's map and counter stay untouched on an error. When a key occurs
  // twice, the later entry wins.
  std::unordered_map<std::string, std::uint64_t> out;
  std::uint64_t next = 1;
  std::size_t count = 0;
  Status st = decode_entries(bytes, next, count, [&](std::string key, std::uint64_t row) {
    if (row <= KeyMap::kMaxRow) out.insert_or_assign(std::move(key), row);
  });
  if (!st) return st;
  map = std::move(out);
  next_row_id = next;
  return ok_status();
}

std::vector<std::uint8_t> PrimaryIndex::encode_locked() const {
  std::vector<std::uint8_t> out;
  // 16 bytes for the count and the counter; 24 per entry assumes 8 bytes of key text beside the
  // length and row. The key "ab" needs 18, and longer keys just make the vector grow.
  out.reserve(16 + map_.size() * 24);
  RecordWriter w(out);
  // The order written here must match the order decode_entries reads. The caller's lock keeps the
  // count equal to the entries that follow.
  w.count(map_.size());
  map_.for_each([&w](std::string_view key, std::uint64_t row) {
    w.string(key);
    w.u64(row);
  });
  w.u64(next_row_id_);
  return out;
}

std::vector<std::uint8_t> PrimaryIndex::encode() const {
  std::shared_lock lock(mu_);
  return encode_locked();
}

void PrimaryIndex::changed_locked() { ++version_; }

std::optional<std::uint64_t> PrimaryIndex::lookup(std::string_view key) const {
  std::shared_lock lock(mu_);
  return map_.find(key);
}

void PrimaryIndex::insert(std::string_view key, std::uint64_t row) {
  std::unique_lock lock(mu_);
  bool changed = false;
  (void)map_.put(key, row, true, &changed);  // `changed` carries what matters here
  // Repeating a mapping that is already there leaves the version alone, so it causes no needless
  // save.
  if (changed) changed_locked();
}

bool PrimaryIndex::insert_if_absent(std::string_view key, std::uint64_t row) {
  // One exclusive lock covers both the test and the insertion, so of two threads racing for a free
  // key exactly one gets true.
  std::unique_lock lock(mu_);
  if (!map_.put(key, row, false)) return false;
  changed_locked();
  return true;
}

bool PrimaryIndex::erase_if_maps_to(std::string_view key, std::uint64_t row_id) {
  std::unique_lock lock(mu_);
  if (!map_.erase_if_maps_to(key, row_id)) return false;
  changed_locked();
  return true;
}

std::size_t PrimaryIndex::erase_rows_from(std::uint64_t first) {
  std::unique_lock lock(mu_);
  const std::size_t erased = map_.erase_rows_from(first);
  if (erased != 0) changed_locked();
  return erased;
}

std::size_t PrimaryIndex::size() const {
  std::shared_lock lock(mu_);
  return map_.size();
}

std::uint64_t PrimaryIndex::next_row_id() const {
  std::shared_lock lock(mu_);
  return next_row_id_;
}

void PrimaryIndex::set_next_row_id(std::uint64_t value) {
  std::unique_lock lock(mu_);
  // Unlike raise_next_row_id, this can also lower the counter.
  if (next_row_id_ == value) return;
  next_row_id_ = value;
  changed_locked();
}

void PrimaryIndex::mark_changed() {
  std::unique_lock lock(mu_);
  changed_locked();
}

void PrimaryIndex::raise_next_row_id(std::uint64_t value) {
  std::unique_lock lock(mu_);
  // With the counter at 10, raising to 7 or 10 does nothing, so a series of raises gives the same
  // result in any order.
  if (value <= next_row_id_) return;
  next_row_id_ = value;
  changed_locked();
}

std::uint64_t PrimaryIndex::take_next_row_id() {
  std::unique_lock lock(mu_);
  // Read and advanced under one exclusive lock, so concurrent callers get different numbers; a new
  // index gives 1, then 2.
  const std::uint64_t id = next_row_id_++;
  changed_locked();
  return id;
}

bool PrimaryIndex::dirty() const {
  std::shared_lock lock(mu_);
  return version_ != saved_version_;
}

Status PrimaryIndex::save(const std::function<Status()>& before_write) {
  // Held to the end, hook included, so before_write must not call save() on this index.
  std::scoped_lock save_lock(save_mu_);
  std::vector<std::uint8_t> bytes;
  std::uint64_t version = 0;
  {
    // Bytes and version are taken under the same lock, so the version describes exactly these
    // bytes.
    std::shared_lock lock(mu_);
    bytes = encode_locked();
    version = version_;
  }
  // Runs with mu_ released, so the hook may read or change the index; its changes miss this file.
  Status st = before_write ? before_write() : ok_status();
  if (st) {
    Result<std::vector<std::uint8_t>> file = seal_file(key_, dir_, std::move(bytes));
    (void)create_dirs(dir_);  // a missing folder makes the write fail, which is reported
    st = file ? write_file_atomic(path_, *file, 0600) : Status(file.error());
  }
  if (!st) {
    std::fprintf(stderr, "WARNING: Failed to save primary index to %s: %s\n", path_.c_str(),
                 st.error().message.c_str());
    return st;
  }
  std::unique_lock lock(mu_);
  // Records the version that was written, not the current one: if version 5 was encoded and an
  // insert made it 6 meanwhile, 5 is stored and the index stays dirty.
  saved_version_ = std::max(saved_version_, version);
  return ok_status();
}

}  // namespace vorndb
