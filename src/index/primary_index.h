// Primary-key index of one table: key text -> row number, plus the counter for Serial keys.
// File "primary.idx" in the table directory, format 2 (written by this build):
//   8 bytes              "VORNIDX2" (the format and its version)
//   12 bytes             nonce: fresh random bytes for every save
//   ciphertext           the index body below, ChaCha20-Poly1305 under the storage key
//                        "vorndb primary index v1" (security/keys.h); associated data: the
//                        8 marker bytes and the table directory's name, so a file moved to
//                        another table does not open
//   16 bytes             tag
// Index body (the record encoding):
//   u64                  entry count
//   per entry: string    key text (the value's text form)
//              u64       row number (the row's row_id: its position in the table)
//   u64                  next_row_id (next Serial value; 1 in a new index)
// Format 1 (earlier builds; read, never written): the index body alone, in clear. It cannot
// be taken for format 2: the marker read as an entry count is far more entries than any file
// holds. The next save writes format 2.
// Nonces never repeat under the key: each save draws 96 random bits, and a data directory
// saves far fewer than the 2^32 files after which random nonces would risk a repeat.
// The file is always replaced atomically, so a crash leaves the old or the new index whole.
//
// Thread-safety: every member function is safe to call concurrently; the index guards itself
// with its own reader-writer lock (a leaf lock: nothing else is locked while it is held).
// Callers that need several calls to act as one (look up, then insert) hold their own lock
// around them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/key_map.h"
#include "security/keys.h"
#include "types/result.h"

namespace vorndb {

class PrimaryIndex {
 public:
  // Opens the index of the table directory `table_dir`, creating the directory when missing;
  // no file is created. A missing file gives an empty index with next_row_id 1. A file that
  // cannot be read gives the read's error (kUnavailable when descriptors or memory ran short),
  // one that does not decode gives kCorruption: an index opened empty over flushed rows would
  // accept their keys a second time; so does a sealed file that does not authenticate under
  // `key` (the message names the file). `key` is the storage key of index files.
  static Result<std::unique_ptr<PrimaryIndex>> open(const std::string& table_dir,
                                                    const security::Key& key);
  // An empty index of `table_dir` with next_row_id 1, touching no file: for rebuilding an
  // index whose file is damaged (the next save replaces the file).
  static std::unique_ptr<PrimaryIndex> empty(const std::string& table_dir,
                                             const security::Key& key);
  PrimaryIndex(const PrimaryIndex&) = delete;
  PrimaryIndex& operator=(const PrimaryIndex&) = delete;

  const std::string& path() const { return path_; }

  // The row number of `key`, if any.
  std::optional<std::uint64_t> lookup(std::string_view key) const;
  // Maps `key` to `row`, replacing any entry.
  void insert(std::string_view key, std::uint64_t row);
  // Maps `key` to `row` only when `key` has no entry; false (nothing changed) otherwise.
  bool insert_if_absent(std::string_view key, std::uint64_t row);
  // Removes `key` only while it still maps to `row_id` (a deleted row's key, not a newer row
  // that reused the key). True when removed.
  bool erase_if_maps_to(std::string_view key, std::uint64_t row_id);
  std::size_t size() const;
  // Removes every entry whose row number is `first` or above (rows a crash lost before their
  // log records reached the disk: their positions will be handed out again). Gives the count.
  std::size_t erase_rows_from(std::uint64_t first);

  std::uint64_t next_row_id() const;
  void set_next_row_id(std::uint64_t value);
  // next_row_id = max(next_row_id, value).
  void raise_next_row_id(std::uint64_t value);
  // Gives next_row_id and advances it by one (numbering a Serial key).
  std::uint64_t take_next_row_id();

  // Set by every change, cleared by a save that wrote the latest state.
  bool dirty() const;
  // Counts as a change: the next save writes the file even when nothing else changed (an
  // index rebuilt to replace a damaged or lost file).
  void mark_changed();

  // Writes the index to its file, atomically. On failure prints to standard error
  // "WARNING: Failed to save primary index to <path>: <error>" and gives the error; the old
  // file stays in place. (Encoding cannot fail, so the serialisation warning never occurs.) Saves
  // are serialised with each other; the index stays readable and writable while the file is
  // written.
  //
  // `before_write`, when given, runs after the state is taken and before the file is written;
  // its failure cancels the save. The flusher syncs the log there: every change in the saved
  // state was logged before it reached the index, so the file never holds a change (a key
  // erased by a DELETE, a key moved to a new version) whose log record a crash could still
  // lose, which would leave a live row without its key.
  Status save(const std::function<Status()>& before_write = {});

  // The index body of the current state (what a saved file seals).
  std::vector<std::uint8_t> encode() const;
  // Decodes an index body; an error for anything that is not exactly one index record.
  static Status decode(std::span<const std::uint8_t> bytes,
                       std::unordered_map<std::string, std::uint64_t>& map,
                       std::uint64_t& next_row_id);

 private:
  // An empty index saving to `table_dir`; touches no file (open() does).
  PrimaryIndex(const std::string& table_dir, const security::Key& key);
  std::vector<std::uint8_t> encode_locked() const;  // caller holds mu_ (either side)
  void changed_locked();                            // caller holds mu_ exclusively

  const std::string path_;
  const std::string dir_;
  const security::Key key_;

  std::mutex save_mu_;  // serialises save(): files are renamed in the order their state was taken

  mutable std::shared_mutex mu_;  // guards map_, next_row_id_, version_, saved_version_
  KeyMap map_;
  std::uint64_t next_row_id_ = 1;
  std::uint64_t version_ = 0;        // bumped by every change
  std::uint64_t saved_version_ = 0;  // version_ of the state last written (or read)
};

}  // namespace vorndb
