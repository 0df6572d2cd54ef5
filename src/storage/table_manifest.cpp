// Table manifest reading, checking and appending (format in table_manifest.h).
#include "storage/table_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "storage/column_data.h"
#include "types/file_system.h"
#include "types/file_util.h"
#include "types/record.h"

namespace vorndb {
namespace {

// On disk a record is an 8-byte body length, the body, and a 4-byte CRC of the body, so a 10-byte
// body takes 22 bytes.
constexpr std::size_t kLengthBytes = 8;
constexpr std::size_t kCrcBytes = 4;

// Most significant byte first: six zero bytes followed by 1 and 2 give 258.
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
std::uint32_t get_be32(const std::uint8_t* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 128 or more shifted by
  // 24 would not fit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

Error io_error(const std::string& path, int err) {
  return Error{ErrorCode::kIo, "IO Error " + path + ": " + errno_text(err)};
}

// Carries on after short writes and interrupted calls. On an error part of the data may already be
// in the file, which is why append cuts the file back.
Status write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = file_system().write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{ErrorCode::kIo, errno_text(errno)};
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

ManifestStamp stamp_of(const struct stat& st) {
  // The leading true sets this stamp apart from a default one, which stands for a missing or
  // unknown file. The change time is joined into nanoseconds: 2 s and 5 ns become 2000000005.
  return ManifestStamp{true, static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::uint64_t>(st.st_size),
                       std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Closes a descriptor on every path out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) file_system().close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been
  // reused.
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

std::vector<std::uint8_t> encode_manifest_record(const ManifestRecord& record) {
  std::vector<std::uint8_t> body;
  RecordWriter w(body);
  // The variant index is the stored tag, and decoding compares it with ManifestRecordKind.
  // Reordering the alternatives would change the meaning of existing files.
  w.tag(static_cast<std::uint32_t>(record.index()));
  if (const auto* batch = std::get_if<ManifestBatch>(&record)) {
    w.u64(batch->row_count);
    w.count(batch->columns.size());
    for (const ManifestBatchColumn& c : batch->columns) {
      w.string(c.name);
      w.u64(c.chunk_bytes);
      // An empty bitmap means \"no nulls\" and is stored as absent, which decoding turns back into
      // an empty vector.
      w.optional_tag(!c.nulls.empty());
      if (!c.nulls.empty()) {
        w.count(c.nulls.size());
        for (std::uint64_t word : c.nulls) w.u64(word);
      }
    }
  } else {
    const auto& deleted = std::get<ManifestDeleted>(record);
    w.count(deleted.positions.size());
    for (std::uint64_t p : deleted.positions) w.u64(p);
  }

  std::vector<std::uint8_t> frame;
  frame.reserve(kLengthBytes + body.size() + kCrcBytes);
  const std::uint64_t n = body.size();
  for (int i = 7; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  frame.insert(frame.end(), body.begin(), body.end());
  // Covers the body but not the length in front of it, just as load checks it.
  const std::uint32_t crc = crc32(body);
  for (int i = 3; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  return frame;
}

// Read errors stay in the reader: the loops stop once it is no longer ok, and finish_exact reports
// the failure at the end, so half-read records are not returned.
Result<ManifestRecord> decode_manifest_body(std::span<const std::uint8_t> body) {
  RecordReader r(body);
  const std::uint32_t tag = r.tag(kManifestRecordKindCount);
  if (!r.ok()) return r.error();
  if (tag == static_cast<std::uint32_t>(ManifestRecordKind::kBatch)) {
    ManifestBatch batch;
    batch.row_count = r.u64();
    // Smallest column entry: empty name (8) + byte count (8) + absent bitmap (1).
    const std::size_t n = r.count(17);
    batch.columns.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
      ManifestBatchColumn c;
      c.name = r.string();
      c.chunk_bytes = r.u64();
      if (r.optional_tag()) {
        const std::size_t words = r.count(8);
        c.nulls.reserve(words);
        for (std::size_t k = 0; k < words && r.ok(); ++k) c.nulls.push_back(r.u64());
      }
      batch.columns.push_back(std::move(c));
    }
    if (Status st = r.finish_exact(); !st) return std::move(st).error();
    return ManifestRecord(std::move(batch));
  }
  // Whatever is not a batch is taken as deletions, here and in encoding, check and apply. A
  // further record kind needs a branch in all four.
  ManifestDeleted deleted;
  const std::size_t n = r.count(8);
  deleted.positions.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) deleted.positions.push_back(r.u64());
  if (Status st = r.finish_exact(); !st) return std::move(st).error();
  return ManifestRecord(std::move(deleted));
}

bool TableFileState::is_deleted(std::uint64_t position) const {
  // Deletions of rows the files already hold sit in a bitmap; those recorded ahead of their rows
  // wait in an ordered set until a batch reaches them.
  return position < row_count ? bitmap_test(deleted, position) : deleted_ahead.count(position) != 0;
}

const ColumnFileState* TableFileState::column(std::string_view name) const {
  const auto it = columns.find(name);
  return it == columns.end() ? nullptr : &it->second;
}

// Changes nothing, so append can run it before touching the file and apply can run it before its
// first change.
Status TableFileState::check(const ManifestRecord& record) const {
  auto corrupt = [](std::string m) { return Error{ErrorCode::kCorruption, std::move(m)}; };
  if (const auto* batch = std::get_if<ManifestBatch>(&record)) {
    // Written as a subtraction so that a huge row_count cannot wrap around. With a limit of 100
    // and 90 rows present, a batch of 11 is refused because 11 > 10.
    if (batch->row_count > kMaxTableRows - row_count) {
      return corrupt("batch of " + std::to_string(batch->row_count) + " rows after " +
                     std::to_string(row_count) + " exceeds the table row limit");
    }
    std::unordered_set<std::string_view> seen;
    for (const ManifestBatchColumn& c : batch->columns) {
      // Names are record-encoding strings: one that is not UTF-8 would make the record, and
      // every record after it, unreadable.
      if (!is_valid_utf8(c.name)) return corrupt("column name is not valid UTF-8");
      if (!seen.insert(c.name).second) return corrupt("column " + c.name + " appears twice");
      if (!c.nulls.empty() && c.nulls.size() != bitmap_words(batch->row_count)) {
        return corrupt("null bitmap of column " + c.name + " does not match the batch size");
      }
      const ColumnFileState* st = column(c.name);
      // A column seen for the first time starts at zero committed bytes, so its count cannot
      // overflow.
      if (st != nullptr && c.chunk_bytes > UINT64_MAX - st->committed_bytes) {
        return corrupt("byte count of column " + c.name + " overflows");
      }
    }
    return {};
  }
  // Positions at or beyond the current row count are accepted, since a deletion may be recorded
  // before its row's batch.
  for (std::uint64_t p : std::get<ManifestDeleted>(record).positions) {
    if (p >= kMaxTableRows) {
      return corrupt("deleted position " + std::to_string(p) + " out of range");
    }
  }
  return {};
}

// Applies a record entirely or not at all: every refusal comes from the check up front.
Status TableFileState::apply(const ManifestRecord& record) {
  if (Status st = check(record); !st) return st;
  if (const auto* batch = std::get_if<ManifestBatch>(&record)) {
    const std::uint64_t start = row_count;
    const std::uint64_t end = start + batch->row_count;
    std::unordered_set<std::string_view> named;
    for (const ManifestBatchColumn& c : batch->columns) {
      named.insert(c.name);
      auto [it, inserted] = columns.try_emplace(c.name);
      ColumnFileState& col = it->second;
      // A column that first appears when 100 rows exist has nulls at 0 to 99.
      if (inserted) bitmap_set_range(col.nulls, 0, start);  // rows before its first batch
      col.committed_bytes += c.chunk_bytes;
      // Bit i of the batch's bitmap lands at row start + i.
      if (!c.nulls.empty()) bitmap_or_shifted(col.nulls, c.nulls, batch->row_count, start);
      // A column without nulls keeps an empty bitmap; once there is one, it is sized to cover all
      // rows up to end.
      if (!col.nulls.empty()) col.nulls.resize(bitmap_words(end), 0);
    }
    for (auto& [name, col] : columns) {
      // Known columns that this batch leaves out are null for all of its rows.
      if (named.count(name) == 0) bitmap_set_range(col.nulls, start, end);
    }
    row_count = end;
    // Runs after row_count is raised, because is_deleted now looks in the bitmap for these
    // positions. When the count goes from 3 to 5 with 4 and 7 waiting, 4 moves and 7 stays.
    // deleted_count is unchanged, as both were counted when recorded.
    while (!deleted_ahead.empty() && *deleted_ahead.begin() < row_count) {
      bitmap_set(deleted, *deleted_ahead.begin());
      deleted_ahead.erase(deleted_ahead.begin());
    }
    return {};
  }
  for (std::uint64_t p : std::get<ManifestDeleted>(record).positions) {
    // Repeats are skipped, so deleted_count counts distinct positions: a record listing 4 twice
    // adds one.
    if (is_deleted(p)) continue;
    if (p < row_count) {
      bitmap_set(deleted, p);
    } else {
      deleted_ahead.insert(p);
    }
    ++deleted_count;
  }
  return {};
}

TableManifest::TableManifest(std::string table_dir)
    : dir_(std::move(table_dir)), path_(dir_ + "/" + std::string(kManifestFileName)) {}

Result<ManifestStamp> TableManifest::current_stamp() const {
  struct stat st {};
  if (file_system().stat(path_.c_str(), &st) != 0) {
    // A missing file is a normal state and gives the default stamp, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return ManifestStamp{};
    return io_error(path_, errno);
  }
  return stamp_of(st);
}

// Replays the records in order and stops at the first one that is incomplete, damaged or refused.
// That is not an error: manifest_bytes marks the end of the last good record, and append later
// cuts off what follows.
Result<TableFileState> TableManifest::load(std::uint64_t max_rows) const {
  TableFileState state;
  const int fd = file_system().open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return state;
    return io_error(path_, errno);
  }
  FdCloser closer(fd);
  struct stat st {};
  if (file_system().fstat(fd, &st) != 0) return io_error(path_, errno);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = file_system().read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(path_, errno);
    }
    // The file can shrink between fstat and the read, so the buffer and the stamp's size follow
    // the bytes really read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  state.has_manifest = true;
  state.stamp = stamp_of(st);
  state.stamp.size = got;

  std::size_t pos = 0;
  while (bytes.size() - pos >= kLengthBytes + kCrcBytes) {
    const std::uint64_t len = get_be64(bytes.data() + pos);
    // The loop condition guarantees at least 12 bytes, so the subtraction cannot wrap, while
    // adding to len could. With 30 bytes left, a body may have at most 18.
    if (len > bytes.size() - pos - kLengthBytes - kCrcBytes) break;  // torn
    const std::span<const std::uint8_t> body(bytes.data() + pos + kLengthBytes,
                                             static_cast<std::size_t>(len));
    if (crc32(body) != get_be32(body.data() + body.size())) break;
    Result<ManifestRecord> record = decode_manifest_body(body);
    if (!record) break;
    // A batch that would pass max_rows ends the load, and later records are ignored with it. With
    // a limit of 10 and 8 rows loaded, a batch of 3 stops here; the min keeps the difference from
    // wrapping.
    if (const auto* batch = std::get_if<ManifestBatch>(&*record);
        batch != nullptr && batch->row_count > max_rows - std::min(max_rows, state.row_count)) {
      break;
    }
    if (!state.apply(*record)) break;
    pos += kLengthBytes + static_cast<std::size_t>(len) + kCrcBytes;
  }
  state.manifest_bytes = pos;
  return state;
}

Status TableManifest::ensure_exists(TableFileState& state) const {
  if (state.has_manifest) return {};
  // O_EXCL makes creation fail if another file has appeared, so an existing manifest is not taken
  // for a new, empty one.
  const int fd = file_system().open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST) {
      return Error{ErrorCode::kConflict, "table manifest " + path_ + " appeared since it was read"};
    }
    return io_error(path_, errno);
  }
  FdCloser closer(fd);
  struct stat st {};
  if (file_system().fstat(fd, &st) != 0) return io_error(path_, errno);
  // The directory is synced before the state claims a manifest, so that the new name outlasts a
  // crash.
  if (Status s = sync_dir(dir_); !s) {
    return Error{ErrorCode::kIo, "IO Error " + dir_ + ": " + s.error().message};
  }
  state.has_manifest = true;
  state.manifest_bytes = 0;
  state.stamp = stamp_of(st);
  return {};
}

// The state changes last, after the record has been written and synced, so a failed append leaves
// it describing the committed records.
Status TableManifest::append(TableFileState& state, const ManifestRecord& record) const {
  if (Status st = state.check(record); !st) {
    return Error{ErrorCode::kInvalidArgument,
                 "table manifest record refused: " + st.error().message};
  }
  const std::vector<std::uint8_t> frame = encode_manifest_record(record);

  bool created = false;
  // Opened without O_CREAT first, to learn whether this call is the one that creates the file and
  // so must sync the directory.
  int fd = file_system().open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = file_system().open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    created = fd >= 0;
  }
  if (fd < 0) return io_error(path_, errno);
  FdCloser closer(fd);

  struct stat st {};
  if (file_system().fstat(fd, &st) != 0) return io_error(path_, errno);
  const ManifestStamp now = stamp_of(st);
  // Compares identity alone; a differing size is handled below, because leftover bytes after the
  // committed records are expected.
  if (state.has_manifest && (now.dev != state.stamp.dev || now.ino != state.stamp.ino)) {
    return Error{ErrorCode::kConflict,
                 "table manifest " + path_ + " was replaced since it was read"};
  }
  // An existing but empty file is accepted, since it holds no records the state could have missed.
  if (!state.has_manifest && !created && now.size > 0) {
    return Error{ErrorCode::kConflict, "table manifest " + path_ + " appeared since it was read"};
  }
  if (now.size < state.manifest_bytes) {
    return Error{ErrorCode::kCorruption, "table manifest " + path_ + " is shorter (" +
                                             std::to_string(now.size) + " bytes) than its " +
                                             std::to_string(state.manifest_bytes) +
                                             " bytes of committed records"};
  }
  if (created) {
    // The new name must be durable before any record in it counts.
    if (Status s = sync_dir(dir_); !s) {
      return Error{ErrorCode::kIo, "IO Error " + dir_ + ": " + s.error().message};
    }
  }
  const auto good = static_cast<off_t>(state.manifest_bytes);
  // Removes the tail behind the last good record. load stops at a damaged record, so anything
  // appended after it would stay unread.
  if (now.size > state.manifest_bytes && file_system().ftruncate(fd, good) != 0) {
    return io_error(path_, errno);
  }
  Status written = write_all(fd, frame.data(), frame.size());
  // Without a successful sync the record is treated as not written.
  if (written && file_system().fsync(fd) != 0) written = Error{ErrorCode::kIo, errno_text(errno)};
  if (!written) {
    // Take the record back so that it cannot count later; the next append retries the cut.
    if (file_system().ftruncate(fd, good) == 0) (void)file_system().fsync(fd);
    return Error{ErrorCode::kIo, "IO Error " + path_ + ": " + written.error().message};
  }

  const Status applied = state.apply(record);
  (void)applied;  // checked above: cannot fail
  state.has_manifest = true;
  state.manifest_bytes += frame.size();
  // The append changed size and change time, so the stamp is taken afresh.
  if (file_system().fstat(fd, &st) == 0) {
    state.stamp = stamp_of(st);
  } else {
    state.stamp = ManifestStamp{};  // unknown: the next reader loads the file again
  }
  return {};
}

}  // namespace vorndb
