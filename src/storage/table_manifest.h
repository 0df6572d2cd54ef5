// Table manifest: the file "table.manifest" in a table's directory, the commit point of every
// flush of that table. It alone tells how many rows the column files hold, how many bytes of
// each column file are committed, which rows are Null in each column and which row positions
// are deleted; no column file needs to be decrypted to know any of it.
//
// File: an append-only sequence of records, each
//   u64 big-endian   body length N
//   N bytes          body, in the record encoding (little-endian, types/record.h)
//   u32 big-endian   CRC-32 (IEEE, reflected polynomial 0xEDB88320, as zlib) of the body
// Body: a ManifestRecordKind tag (u32), then
//   Batch   (0): u64 row count;
//                sequence of columns, each: string name, u64 bytes appended to the column's
//                ".bin" (0 when no chunk was written), optional null bitmap of the batch's rows
//                (sequence of u64 words, bitmap_words(row count) of them, bit i set = row i of
//                the batch is Null; present only when the batch holds a Null in that column)
//   Deleted (1): sequence of u64 row positions
// Rows of consecutive Batch records are consecutive: the first row of a batch is the committed
// row count before it. A column missing from a Batch is Null in all of its rows.
//
// Reading stops at the first record that is cut short, fails its CRC or does not decode (or
// would make the state inconsistent); every record before it counts. Before appending, a
// writer truncates the file to its last good record, so a torn tail never hides new records.
// Only one writer appends to a table's manifest at a time; readers may read concurrently.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/crc32.h"
#include "types/result.h"

namespace vorndb {

inline constexpr std::string_view kManifestFileName = "table.manifest";

// Values are on disk: do not renumber.
enum class ManifestRecordKind : std::uint32_t {
  kBatch = 0,
  kDeleted = 1,
};
inline constexpr std::uint32_t kManifestRecordKindCount = 2;

// A table holds at most this many rows; larger counts or positions are refused (and read as
// damage), so a corrupt or hostile record cannot make a reader allocate without bound.
inline constexpr std::uint64_t kMaxTableRows = std::uint64_t{1} << 48;

struct ManifestBatchColumn {
  std::string name;
  std::uint64_t chunk_bytes = 0;
  std::vector<std::uint64_t> nulls;  // bitmap over the batch's rows; empty = no Null

  friend bool operator==(const ManifestBatchColumn&, const ManifestBatchColumn&) = default;
};

struct ManifestBatch {
  std::uint64_t row_count = 0;
  std::vector<ManifestBatchColumn> columns;  // schema order

  friend bool operator==(const ManifestBatch&, const ManifestBatch&) = default;
};

struct ManifestDeleted {
  std::vector<std::uint64_t> positions;

  friend bool operator==(const ManifestDeleted&, const ManifestDeleted&) = default;
};

// Variant index == ManifestRecordKind.
using ManifestRecord = std::variant<ManifestBatch, ManifestDeleted>;

// What the committed records of a table's manifest say about its column files.
struct ColumnFileState {
  std::uint64_t committed_bytes = 0;  // bytes of the column's ".bin" that belong to batches
  std::vector<std::uint64_t> nulls;   // over all committed rows; empty = no Null
};

// Identity and size of the manifest file as last read or written.
struct ManifestStamp {
  bool exists = false;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t ctime_ns = 0;  // status change time: moves on every write and replacement

  friend bool operator==(const ManifestStamp&, const ManifestStamp&) = default;
};

struct TableFileState {
  bool has_manifest = false;
  std::uint64_t row_count = 0;  // committed rows
  std::map<std::string, ColumnFileState, std::less<>> columns;
  // Deleted positions below row_count, as a bitmap no longer than row_count bits; positions
  // at or beyond it (rows not yet committed) wait in deleted_ahead until their batch commits.
  std::vector<std::uint64_t> deleted;
  std::set<std::uint64_t> deleted_ahead;
  std::uint64_t deleted_count = 0;  // distinct deleted positions, both kinds

  std::uint64_t manifest_bytes = 0;  // length of the good records
  ManifestStamp stamp;               // the file as read (size may include a torn tail)

  bool is_deleted(std::uint64_t position) const;
  // The column's state; nullptr when no committed batch named it (every row Null).
  const ColumnFileState* column(std::string_view name) const;
  // Whether `record` can be applied: consistent bitmap sizes, no duplicate column, counts and
  // positions within kMaxTableRows, no byte count overflow.
  Status check(const ManifestRecord& record) const;
  // check(), then the record's effect. Unchanged on failure.
  Status apply(const ManifestRecord& record);
};

// A whole framed record: length, body, CRC.
std::vector<std::uint8_t> encode_manifest_record(const ManifestRecord& record);
// A record body (without length and CRC); kCorruption or kEndOfData when it does not decode
// exactly.
Result<ManifestRecord> decode_manifest_body(std::span<const std::uint8_t> body);

// The manifest of one table directory.
class TableManifest {
 public:
  explicit TableManifest(std::string table_dir);

  const std::string& path() const { return path_; }

  // Reads all good records. A missing file gives an empty state with has_manifest false.
  // Fails only when the file exists but cannot be read. A Batch record that would raise the
  // row count above `max_rows` counts as damage and ends the read like a torn record: callers
  // pass a bound derived from the table's file sizes, so a damaged or forged count can never
  // make a reader allocate more than the files could hold.
  Result<TableFileState> load(std::uint64_t max_rows = kMaxTableRows) const;

  // The file's identity and size now (exists false when missing).
  Result<ManifestStamp> current_stamp() const;

  // Creates the file empty (and syncs its directory) when `state` says there is none, so that
  // the table's column files are never taken for files written without a manifest.
  Status ensure_exists(TableFileState& state) const;

  // Appends `record` after the good records of `state` (truncating a torn tail first), syncs
  // it, and applies it to `state`. `state` must be this file's state as loaded or kept up to
  // date by earlier appends; a file that shrank or was replaced meanwhile is refused. On
  // failure the file is cut back to its good records where possible and `state` is unchanged.
  Status append(TableFileState& state, const ManifestRecord& record) const;

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace vorndb
