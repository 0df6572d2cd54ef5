// ColumnStore: the column files of tables and the manifests that commit them.
//
// Paths: table directory = db_path + "/" + table; column file = table directory + "/" +
// column + ".bin"; manifest = table directory + "/table.manifest" (table_manifest.h).
//
// Column file: chunks with no file header. Each chunk written by this build is sealed
// (format 2):
//   u32 big-endian   0, the marker of a sealed chunk
//   u32 big-endian   D = number of data bytes
//   12 bytes         nonce, fresh random bytes for this chunk
//   D bytes          the plaintext, ChaCha20-Poly1305 under the storage key "vorndb column
//                    chunks v1" (security/keys.h); associated data: the chunk's byte offset in
//                    the file (u64 big-endian) and "<table>/<column>.bin", so a chunk moved
//                    within the file or to another file does not open
//   16 bytes         tag
// Chunks of earlier builds (format 1; read, never written):
//   u32 big-endian   L = 12 + number of data bytes (so never 0)
//   12 bytes         nonce, fresh random bytes for this chunk
//   L - 12 bytes     the plaintext XORed with ChaCha20 (the configured key itself, nonce, block
//                    counter 0), without authentication
// A file may start with format-1 chunks (written before the upgrade) and go on with sealed
// ones; a format-1 chunk after a sealed one is damage. Column files are only appended to, so
// format-1 chunks stay as they are until their table is rewritten; every chunk appended since
// is sealed. A sealed chunk that does not authenticate is an error naming the file and the
// chunk's offset, never a value.
// Nonces never repeat under the chunk key: each chunk draws 96 random bits, and a data
// directory writes far fewer than the 2^32 chunks after which random nonces risk a repeat.
// Plaintext: the column's non-null values of one batch, in row order, each in its column-file
// byte form (Value::append_bytes); Text, Timestamp and UUID values are preceded by their byte
// length (u32 big-endian). Null values take no bytes: the manifest records the Null rows, so
// the k-th non-null value of a column belongs to the column's k-th non-null row. A batch
// appends one chunk per column (several when the data does not fit the length field) and none
// for a column whose rows are all Null.
//
// Commit protocol: a batch appends its chunks, syncs every column file it wrote, then appends
// a Batch record to the manifest and syncs it. Bytes past a column's committed length are the
// leftovers of a batch that never committed: readers never read them and the next batch cuts
// them off first.
//
// A table directory without a manifest is read the old way: every value of a column file is a
// row (no Nulls). The first write to such a table, or table_state() with the table's columns,
// first commits the existing files as one batch (columns shorter than the longest are Null in
// their last rows), so they are never cut off.
//
// Concurrency: all operations are thread-safe. Writers of one table (batch_write,
// append_deleted, adoption of old files) are serialised per table; readers run concurrently
// with them and see only committed data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/backup.h"
#include "storage/chacha20.h"
#include "security/keys.h"
#include "storage/column_data.h"
#include "storage/table_manifest.h"
#include "types/result.h"
#include "types/value.h"

namespace vorndb {

// The largest number of data bytes one chunk is written with (the cipher library takes at most
// 2^31 - 1 bytes at once).
inline constexpr std::uint64_t kMaxChunkDataBytes = std::uint64_t{1} << 30;
// The first four bytes of a sealed chunk.
inline constexpr std::uint32_t kSealedChunkMarker = 0;
// The associated data of a sealed chunk at byte `offset` of the column file `path` (see the
// format above).
std::vector<std::uint8_t> chunk_associated_data(std::string_view path, std::uint64_t offset);

struct ColumnStoreOptions {
  // Threads that encode and write the columns of a batch (the caller helps too);
  // 0 = min(4, hardware threads).
  std::size_t worker_threads = 0;
  // Data bytes per chunk before a column's batch is split into several chunks.
  std::uint64_t max_chunk_data_bytes = kMaxChunkDataBytes;
};

class ColumnStore {
 public:
  // `keys.chunks` seals every chunk written; `keys.configured` reads chunks written before
  // chunks were sealed.
  explicit ColumnStore(const security::StorageKeys& keys, ColumnStoreOptions options = {});
  ~ColumnStore();
  ColumnStore(const ColumnStore&) = delete;
  ColumnStore& operator=(const ColumnStore&) = delete;

  // The data directory's storage keys: the databases sharing this store seal their logs and
  // index files with them.
  const security::StorageKeys& keys() const { return keys_; }

  static std::string table_dir(const std::string& db_path, const std::string& table);
  static std::string column_path(const std::string& db_path, const std::string& table,
                                 const std::string& column);

  // Appends `rows` (positions expected_start, expected_start + 1, ...; each row's row_id must
  // equal its position) to the table's column files and commits them with one manifest
  // record. `columns` is the schema in order; a row's value i belongs to columns[i], missing
  // values are Null, extra values are ignored, and a value must fit its column's type.
  // Creates the table directory (an empty `rows` does nothing more). Fails, committing
  // nothing, with kConflict when expected_start is not the committed row count, with
  // kInvalidArgument when a row id, a column name or a value does not fit, and with kIo when a
  // file operation fails:
  //   open failure   "IO Error <path>: <os text>" inside the list below
  //   any column     "Batch Write Errors: [\"<error>\", ...]" (column order, quotes and
  //                  backslashes escaped); a value that does not fit is reported the same way
  // A column file shorter than its committed length is refused (appending would misalign the
  // column), so the batch stays with the caller. A failed batch can simply be written again:
  // its leftovers are cut off first.
  Status batch_write(const std::string& db_path, const std::string& table,
                     std::span<const ColumnSpec> columns,
                     std::span<const std::shared_ptr<const Row>> rows,
                     std::uint64_t expected_start);

  // Records row positions as deleted (a Deleted manifest record); positions of rows not yet
  // committed count once their batch commits. No-op for an empty list. Refused (kConflict) for
  // a table whose column files have no manifest yet: table_state with its columns first.
  Status append_deleted(const std::string& db_path, const std::string& table,
                        std::span<const std::uint64_t> positions);

  // The committed state of the table's files, from its manifest alone (cached; nothing is
  // decrypted). Without a manifest: an empty state, unless `columns` is given and old column
  // files exist, which are then committed first (see above) and counted.
  Result<std::shared_ptr<const TableFileState>> table_state(
      const std::string& db_path, const std::string& table,
      std::span<const ColumnSpec> columns = {});

  // The column's committed rows, min(committed rows, row_limit) of them, decoded by the
  // declared type: Text (and UUID) bytes as UTF-8 with invalid sequences replaced by U+FFFD, a
  // Bool byte of 1 as true and any other as false. A column the manifest has no bytes for reads
  // as all Null. Anything short of what the manifest committed is an error naming the file, and
  // no value is ever made up: a missing or unreadable file ("IO Error <path>: <os text>"), a
  // file cut short, a damaged chunk, fewer values than non-null rows, a timestamp that does
  // not read, a manifest that cannot be read. Files of a table without a manifest are read as
  // before manifests existed: a missing file is empty, a damaged one ends at the damage. Never
  // null on success.
  Result<std::shared_ptr<const ColumnData>> read_column(const std::string& db_path,
                                                        const std::string& table,
                                                        const ColumnSpec& column,
                                                        std::uint64_t row_limit = UINT64_MAX);

  // read_column as a list of Values, one per committed row.
  Result<std::vector<Value>> read_column_disk(const std::string& db_path, const std::string& table,
                                              const std::string& column, DataType type);

  // Drops the cached state of a table, or of every table of a database (after DROP TABLE,
  // DROP DATABASE or RESTORE). The cache also reloads when the manifest's identity, size or
  // change time differ from what it read, which catches most replacements, but not all.
  void forget_table(const std::string& db_path, const std::string& table);
  void forget_database(const std::string& db_path);

  // backup.h's copies; restore also forgets the cached state of the restored database.
  Status backup_database(const std::string& source, const std::string& destination);
  Status restore_database(const std::string& backup, const std::string& destination,
                          bool* swapped = nullptr, const StagedCheck& check = {});

 private:
  class WorkerPool;
  struct TableEntry;

  std::shared_ptr<TableEntry> entry(const std::string& dir);
  Result<std::shared_ptr<const TableFileState>> load_state(TableEntry& entry,
                                                           const std::string& dir);
  // With the entry's write lock held: the state to append to. Old column files are committed
  // first (which needs `columns`; without them such files are refused), and a table without
  // a manifest gets an empty one.
  Result<std::shared_ptr<const TableFileState>> writable_state(TableEntry& entry,
                                                               const std::string& db_path,
                                                               const std::string& table,
                                                               std::span<const ColumnSpec> columns);
  // Appends `record` after `state` (the current state) and caches the result; on failure the
  // cached state is dropped.
  Result<std::shared_ptr<const TableFileState>> append_record(TableEntry& entry,
                                                              const std::string& dir,
                                                              const TableFileState& state,
                                                              const ManifestRecord& record);
  void store_state(TableEntry& entry, std::shared_ptr<const TableFileState> state);

  const security::StorageKeys keys_;
  const std::uint64_t max_chunk_data_bytes_;
  std::unique_ptr<WorkerPool> pool_;

  std::mutex cache_mu_;  // guards tables_ and every TableEntry::state
  std::map<std::string, std::shared_ptr<TableEntry>> tables_;  // by table directory
};

}  // namespace vorndb
