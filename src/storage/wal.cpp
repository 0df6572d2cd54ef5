#include "storage/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <utility>

#include "security/keys.h"
#include "types/crc32.h"
#include "types/file_system.h"
#include "types/file_util.h"
#include "types/record.h"

namespace vorndb {
namespace {

// A record's frame before its body: u64 N (format 2), or u32 N and u32 CRC (format 3).
constexpr std::size_t kHeaderBytes = 8;
// Format 4: u32 N, u32 CRC, nonce before the body; the tag after it.
constexpr std::size_t kSealedHeaderBytes = 8 + security::kNonceBytes;
constexpr std::size_t kTagBytes = security::kTagBytes;
constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::uint8_t kMagic3[8] = {'V', 'O', 'R', 'N', 'W', 'A', 'L', '3'};
constexpr std::uint8_t kMagic4[8] = {'V', 'O', 'R', 'N', 'W', 'A', 'L', '4'};
// The cipher library seals at most 2^31 - 1 bytes at once.
constexpr std::uint64_t kMaxBody = 0x7FFFFFFFu;

Error io_error(const std::string& what, int err) {
  return Error{ErrorCode::kIo, what + ": " + errno_text(err)};
}

std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void put_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t get_le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The generation and N, as a record's CRC and (format 4) its associated data cover them.
std::array<std::uint8_t, 12> frame_head(std::uint64_t generation, std::uint64_t n) {
  std::array<std::uint8_t, 12> head{};
  put_le(head.data(), generation, 8);
  put_le(head.data() + 8, n, 4);
  return head;
}

// The CRC of a record: generation, N, then `covered` (format 3: the body; format 4: nonce,
// ciphertext and tag).
std::uint32_t frame_crc(std::uint64_t generation, std::uint64_t n,
                        std::span<const std::uint8_t> covered) {
  return crc32(covered, crc32(frame_head(generation, n)));
}

void append_file_header(std::vector<std::uint8_t>& out, std::uint64_t generation) {
  out.insert(out.end(), std::begin(kMagic4), std::end(kMagic4));
  out.resize(out.size() + 8);
  put_le(out.data() + out.size() - 8, generation, 8);
}

// The bytes of a format-4 record whose body is `n` bytes long.
std::size_t sealed_frame_bytes(std::uint64_t n) {
  return kSealedHeaderBytes + static_cast<std::size_t>(n) + kTagBytes;
}

}  // namespace

// Seals and opens format-4 records under the log key (see the top of wal.h for the nonces).
class RecordSealer {
 public:
  static Result<std::unique_ptr<RecordSealer>> make(const security::Key& key) {
    Result<security::Sealer> sealer = security::Sealer::make(key);
    if (!sealer) return sealer.error();
    std::unique_ptr<RecordSealer> out(new RecordSealer(std::move(*sealer)));
    if (Status st = out->new_prefix(); !st) return std::move(st).error();
    return out;
  }

  // Seals the record whose frame starts at `start` of `out` (kSealedHeaderBytes reserved
  // there) and whose body runs to the end of `out`: encrypts the body in place, appends the
  // tag, and fills in N, the nonce and the CRC.
  Status seal(std::vector<std::uint8_t>& out, std::size_t start, std::uint64_t generation) {
    const std::size_t n = out.size() - start - kSealedHeaderBytes;
    if (counter_ == UINT32_MAX) {
      if (Status st = new_prefix(); !st) return st;
    }
    security::Nonce nonce{};
    std::copy(prefix_.begin(), prefix_.end(), nonce.begin());
    put_le(nonce.data() + prefix_.size(), counter_++, 4);
    std::uint8_t tag[kTagBytes];
    const auto head = frame_head(generation, n);
    if (Status st = sealer_.seal_in_place(
            nonce, head, std::span<std::uint8_t>(out.data() + start + kSealedHeaderBytes, n), tag);
        !st) {
      return st;
    }
    out.insert(out.end(), tag, tag + kTagBytes);
    std::uint8_t* frame = out.data() + start;
    put_le(frame, n, 4);
    std::memcpy(frame + 8, nonce.data(), nonce.size());
    const std::span<const std::uint8_t> covered(frame + 8, out.size() - start - 8);
    put_le(frame + 4, frame_crc(generation, n, covered), 4);
    return ok_status();
  }

  // Decrypts in place the body of `frame`, a whole format-4 frame whose CRC matched;
  // kCorruption (the body zeroed) when it does not authenticate.
  Status open(std::span<std::uint8_t> frame, std::uint64_t generation) {
    const std::uint64_t n = get_le(frame.data(), 4);
    security::Nonce nonce{};
    std::memcpy(nonce.data(), frame.data() + 8, nonce.size());
    const auto head = frame_head(generation, n);
    return sealer_.open_in_place(
        nonce, head, frame.subspan(kSealedHeaderBytes, static_cast<std::size_t>(n)),
        frame.data() + kSealedHeaderBytes + n);
  }

 private:
  explicit RecordSealer(security::Sealer sealer) : sealer_(std::move(sealer)) {}

  Status new_prefix() {
    Result<std::vector<std::uint8_t>> bytes = security::random_bytes(prefix_.size());
    if (!bytes) return std::move(bytes).error();
    std::copy(bytes->begin(), bytes->end(), prefix_.begin());
    counter_ = 0;
    return ok_status();
  }

  security::Sealer sealer_;
  std::array<std::uint8_t, 8> prefix_{};
  std::uint32_t counter_ = 0;
};

namespace {

// A generation for a new file or an emptied one: random, so that no record written under an
// earlier generation of the file (by this process or any other) passes its CRC under it.
std::uint64_t fresh_generation() {
  static std::mutex mu;  // guards rng
  static std::mt19937_64 rng{[] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }()};
  std::scoped_lock lock(mu);
  std::uint64_t g = 0;
  while (g == 0) g = rng();
  return g;
}

// Writes all of `data` (`write` on a fresh file, pwrite at `offset` when `offset` is given);
// `written` counts the bytes that reached the file, also on failure.
Status write_all(int fd, const std::uint8_t* data, std::size_t size, std::size_t* written,
                 std::optional<std::uint64_t> offset = std::nullopt) {
  *written = 0;
  while (*written < size) {
    const ssize_t n =
        offset ? file_system().pwrite(fd, data + *written, size - *written,
                                      static_cast<off_t>(*offset + *written))
               : file_system().write(fd, data + *written, size - *written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error("WAL write failed", errno);
    }
    *written += static_cast<std::size_t>(n);
  }
  return ok_status();
}

// Sequential reader over a file descriptor with its own offset (pread), so the writer's
// append position is not disturbed.
class LogReader {
 public:
  LogReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return size_ - offset_; }
  bool failed() const { return failed_; }

  // Reads exactly n bytes into dst (or skips them when dst is null); false on a short read.
  bool read(std::uint8_t* dst, std::uint64_t n) {
    while (n > 0) {
      if (pos_ == len_ && !fill()) return false;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_ - pos_));
      if (dst != nullptr) {
        std::memcpy(dst, buf_ + pos_, take);
        dst += take;
      }
      pos_ += take;
      offset_ += take;
      n -= take;
    }
    return true;
  }

 private:
  bool fill() {
    for (;;) {
      const ssize_t n = file_system().pread(fd_, buf_, sizeof buf_, static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      if (n <= 0) return false;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
      return true;
    }
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;  // file offset of buf_[pos_]
  std::uint8_t buf_[kReadBufferBytes];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool failed_ = false;
};

struct Walk {
  std::uint64_t format = 0;      // 4 or 3, or 2 (a file without a header, also empty)
  std::uint64_t generation = 0;  // formats 3 and 4: the file's generation
  std::uint64_t records = 0;     // complete records (decodable or not)
  std::uint64_t valid_end = 0;   // offset just after the file header and last complete record
  bool io_failed = false;        // a read error stopped the walk early
  // Set when the walk ended at a record that was not cut short by a crash: one whose CRC
  // matches but which does not authenticate, or one that fails its CRC although a record of
  // the file's generation follows it. Says where and what.
  std::optional<std::string> damage;
};

// Walks the records of the first `size` bytes of `fd`. When `on_body` is given, each complete
// body is read and handed to it; otherwise bodies are skipped. N is checked against the bytes
// left before anything is allocated.
// Control records (empty table name): their kinds, in row_id.
constexpr std::uint64_t kSegmentRecord = 1;
constexpr std::uint64_t kCommitRecord = 2;

// Appends one record sealed for `generation` to `out` and gives its size in bytes; on failure
// appends nothing: kInvalidArgument when its body would not fit a frame, or the cipher's error.
Result<std::size_t> encode_record(std::vector<std::uint8_t>& out, RecordSealer& sealer,
                                  std::uint64_t generation, std::string_view table,
                                  std::uint64_t row_id, std::uint64_t created_tx,
                                  std::uint64_t deleted_tx, const std::vector<Value>* values) {
  const std::size_t start = out.size();
  out.resize(start + kSealedHeaderBytes);
  RecordWriter w(out);
  w.string(table);
  w.u64(row_id);
  w.u64(created_tx);
  w.u64(deleted_tx);
  if (values == nullptr) {
    w.count(0);
  } else {
    w.count(values->size());
    for (const Value& v : *values) w.value(v);
  }
  if (out.size() - start - kSealedHeaderBytes > kMaxBody) {
    out.resize(start);
    return Error{ErrorCode::kInvalidArgument, "row too large for the log (2 GiB at most)"};
  }
  if (Status st = sealer.seal(out, start, generation); !st) {
    out.resize(start);
    return std::move(st).error();
  }
  return out.size() - start;
}

// Appends a record sealed for `generation` holding `body` to `out`; on failure appends nothing.
Status append_sealed(std::vector<std::uint8_t>& out, RecordSealer& sealer,
                     std::span<const std::uint8_t> body, std::uint64_t generation) {
  const std::size_t start = out.size();
  out.resize(start + kSealedHeaderBytes);
  out.insert(out.end(), body.begin(), body.end());
  Status st = sealer.seal(out, start, generation);
  if (!st) out.resize(start);
  return st;
}

// The transaction a data record belongs to.
std::uint64_t record_tx(const Row& row) { return row.deleted() != 0 ? row.deleted() : row.created_tx; }

// Reads exactly `len` bytes at `offset` of `fd` (the file `path`, for messages).
Status read_exact_at(int fd, std::uint8_t* buf, std::size_t len, std::uint64_t offset,
                     const std::string& path) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n =
        file_system().pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error("cannot read " + path, errno);
    if (n == 0) return Error{ErrorCode::kIo, "cannot read " + path + ": file shorter than logged"};
    got += static_cast<std::size_t>(n);
  }
  return ok_status();
}

// The size of the open file `fd` (`path`, for messages); on failure `fd` is closed.
Result<std::uint64_t> size_or_close(int fd, const std::string& path) {
  struct stat st {};
  if (file_system().fstat(fd, &st) != 0) {
    const int err = errno;
    file_system().close(fd);
    return io_error("cannot stat " + path, err);
  }
  return static_cast<std::uint64_t>(st.st_size);
}

// Whether bytes [from, to) of `fd` are all zero: the preallocated room of a cleanly ended log.
// False on a read error, and for more than a few steps of room (rewriting is cheaper then).
bool zeros_after(int fd, std::uint64_t from, std::uint64_t to) {
  if (to - from > 4 * WAL::kPreallocateBytes) return false;
  std::uint8_t buf[kReadBufferBytes];
  for (std::uint64_t at = from; at < to;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, to - at));
    const ssize_t n = file_system().pread(fd, buf, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const auto got = static_cast<std::size_t>(n);
    if (std::any_of(buf, buf + got, [](std::uint8_t b) { return b != 0; })) return false;
    at += got;
  }
  return true;
}

// Whether the reader is at a whole record of `format` and `generation` whose CRC matches (the
// reader moves past it).
bool whole_record_follows(LogReader& reader, std::uint64_t format, std::uint64_t generation) {
  const std::size_t header_bytes = format == 4 ? kSealedHeaderBytes : kHeaderBytes;
  if (reader.remaining() < header_bytes) return false;
  std::vector<std::uint8_t> frame(header_bytes);
  if (!reader.read(frame.data(), header_bytes)) return false;
  const std::uint64_t n = get_le(frame.data(), 4);
  const std::uint64_t rest = format == 4 ? n + kTagBytes : n;
  if (n == 0 || rest > reader.remaining()) return false;
  frame.resize(header_bytes + static_cast<std::size_t>(rest));
  if (!reader.read(frame.data() + header_bytes, rest)) return false;
  const std::size_t covered_from = format == 4 ? 8 : kHeaderBytes;
  return frame_crc(generation, n, std::span(frame).subspan(covered_from)) ==
         get_le(frame.data() + 4, 4);
}

Walk walk_records(int fd, std::uint64_t size,
                  const std::function<void(std::span<const std::uint8_t>)>* on_body,
                  RecordSealer* sealer) {
  auto reader = std::make_unique<LogReader>(fd, size);
  Walk w;
  w.format = 2;
  std::uint8_t file_header[WAL::kFileHeaderBytes];
  if (size >= sizeof file_header && reader->read(file_header, sizeof file_header) &&
      (std::memcmp(file_header, kMagic3, sizeof kMagic3) == 0 ||
       std::memcmp(file_header, kMagic4, sizeof kMagic4) == 0)) {
    w.format = file_header[7] == '4' ? 4 : 3;
    w.generation = get_le(file_header + sizeof kMagic4, 8);
    w.valid_end = reader->offset();
  } else if (reader->failed()) {
    w.io_failed = true;
    return w;
  } else {
    reader = std::make_unique<LogReader>(fd, size);  // format 2: records from the start
  }
  const std::size_t header_bytes = w.format == 4 ? kSealedHeaderBytes : kHeaderBytes;
  std::vector<std::uint8_t> frame;
  for (;;) {
    if (reader->remaining() < header_bytes) break;
    const std::uint64_t at = reader->offset();
    frame.resize(header_bytes);
    if (!reader->read(frame.data(), header_bytes)) break;
    const std::uint64_t n = w.format == 2 ? get_be64(frame.data()) : get_le(frame.data(), 4);
    const std::uint64_t rest = w.format == 4 ? n + kTagBytes : n;
    if (n == 0 || rest > reader->remaining()) break;
    const bool authenticate = w.format == 4 && sealer != nullptr;
    if (on_body != nullptr || w.format >= 3) {
      frame.resize(header_bytes + static_cast<std::size_t>(rest));
      if (!reader->read(frame.data() + header_bytes, rest)) break;
      const std::size_t covered_from = w.format == 4 ? 8 : kHeaderBytes;
      if (w.format >= 3 && frame_crc(w.generation, n, std::span(frame).subspan(covered_from)) !=
                               get_le(frame.data() + 4, 4)) {
        // A crash cuts only the last record short: a record of this generation after this one
        // means these bytes were changed after they were written.
        if (whole_record_follows(*reader, w.format, w.generation)) {
          w.damage = "the record at byte " + std::to_string(at) +
                     " fails its check, yet a whole record follows it";
        }
        break;
      }
      if (authenticate) {
        if (Status opened = sealer->open(frame, w.generation); !opened) {
          w.damage = "the record at byte " + std::to_string(at) + " does not authenticate";
          break;
        }
      }
      if (on_body != nullptr) {
        if (w.format == 4 && !authenticate) break;  // no clear text without the key
        (*on_body)(std::span<const std::uint8_t>(frame).subspan(header_bytes,
                                                                static_cast<std::size_t>(n)));
      }
    } else if (!reader->read(nullptr, rest)) {
      break;
    }
    ++w.records;
    w.valid_end = reader->offset();
  }
  w.io_failed = reader->failed();
  return w;
}

}  // namespace

WAL::WAL(const std::string& dir, const security::Key& key,
         std::uint64_t compact_threshold_bytes, Report report)
    : dir_(dir), path_(dir + "/wal.log"), key_(key),
      compact_threshold_bytes_(compact_threshold_bytes), report_(std::move(report)) {}

Result<std::unique_ptr<WAL>> WAL::open(const std::string& dir, const security::Key& key,
                                       std::uint64_t compact_threshold_bytes, Report report) {
  if (Status st = create_dirs(dir); !st) return std::move(st).error();
  std::unique_ptr<WAL> wal(new WAL(dir, key, compact_threshold_bytes, std::move(report)));
  auto sealer = RecordSealer::make(key);
  if (!sealer) return std::move(sealer).error();
  wal->sealer_ = std::move(*sealer);
  if (Status st = wal->open_writer(); !st) return std::move(st).error();
  return wal;
}

Result<std::uint64_t> WAL::records_in(const std::string& path) {
  const int fd = file_system().open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return std::uint64_t{0};
  if (fd < 0) return io_error("cannot open " + path, errno);
  const Result<std::uint64_t> size = size_or_close(fd, path);
  if (!size) return size.error();
  const Walk w = walk_records(fd, *size, nullptr, nullptr);
  file_system().close(fd);
  if (w.io_failed) return Error{ErrorCode::kIo, "cannot read " + path};
  return w.records;
}

WAL::~WAL() {
  std::scoped_lock lock(mu_);
  close_writer_locked();
}

void WAL::abandon() {
  std::scoped_lock lock(mu_);
  buffer_.clear();
  close_writer_locked();
}

Status WAL::open_writer() {
  std::scoped_lock lock(mu_);
  return open_writer_locked();
}

Status WAL::open_writer_locked() {
  if (fd_ >= 0) return ok_status();
  int fd = file_system().open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = file_system().open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A new file's entry is durable only once its directory is synced.
    if (fd >= 0) dir_synced_ = false;
  }
  if (fd < 0) return io_error("cannot open " + path_, errno);
  const Result<std::uint64_t> file_size = size_or_close(fd, path_);
  if (!file_size) return file_size.error();
  const std::uint64_t size = *file_size;
  if (size == 0) {  // the file header goes out with the first records
    fd_ = fd;
    file_bytes_ = 0;
    allocated_ = 0;
    generation_ = fresh_generation();
    records_ = 0;
    return ok_status();
  }
  Walk w = walk_records(fd, size, nullptr, sealer_.get());
  if (w.io_failed) {
    file_system().close(fd);
    return Error{ErrorCode::kIo, "cannot read " + path_};
  }
  if (w.damage) keep_damaged_copy_locked(*w.damage);
  if (!w.damage && w.format == kFileFormat &&
      (w.valid_end == size || zeros_after(fd, w.valid_end, size))) {
    fd_ = fd;
    file_bytes_ = w.valid_end;
    allocated_ = size;
    generation_ = w.generation;
    records_ = w.records;
    return ok_status();
  }
  // Bytes after the last valid record: records appended after them would be unreachable, and
  // stale records of this generation among them could be read as following ours. A file of
  // an earlier format is converted on the way. The valid records are read again, sealed for a
  // new generation (only here: most opens keep the file).
  const std::uint64_t generation = fresh_generation();
  std::vector<std::uint8_t> rewritten;
  append_file_header(rewritten, generation);
  Status sealed = ok_status();
  const std::function<void(std::span<const std::uint8_t>)> keep =
      [&](std::span<const std::uint8_t> body) {
        if (sealed) sealed = append_sealed(rewritten, *sealer_, body, generation);
      };
  w = walk_records(fd, w.valid_end, &keep, sealer_.get());
  file_system().close(fd);
  if (w.io_failed) return Error{ErrorCode::kIo, "cannot read " + path_};
  if (!sealed) return sealed;
  Status st_replaced = replace_file_locked(rewritten, 0);
  // A directory that could not be synced leaves the writer open: the next sync syncs it before
  // anything counts as durable (until then the old file, with the same valid records, may come
  // back after power loss).
  if (!st_replaced && fd_ < 0) return st_replaced;
  return ok_status();
}

void WAL::keep_damaged_copy_locked(const std::string& damage) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string copy = path_ + ".damaged-" + std::to_string(now);
  std::string line = path_ + ": " + damage +
                     " (altered or damaged after it was written, or written with another key); "
                     "the log ends before it";
  Result<std::vector<std::uint8_t>> bytes = read_file(path_);
  Status kept = bytes ? write_file_atomic(copy, *bytes, 0600) : Status(bytes.error());
  line += kept ? "; the file as found is kept as " + copy
               : "; keeping a copy as " + copy + " failed: " + kept.error().message;
  if (report_) {
    report_(line);
  } else {
    std::fprintf(stderr, "ERROR: %s\n", line.c_str());
  }
}

void WAL::close_writer_locked() {
  if (fd_ < 0) return;
  // Closing goes on regardless: what cannot be written now was never synced, so no caller was
  // told it is durable (with sync_commit every answer waited for its sync).
  (void)write_out_locked();
  release_fd_locked(fd_);
  fd_ = -1;
  base_ += file_bytes_ + buffer_.size();
  file_bytes_ = 0;
  allocated_ = 0;
  buffer_.clear();
  records_ = 0;
}

Status WAL::write_out_locked() {
  if (buffer_.empty()) return ok_status();
  if (fd_ < 0) return Error{ErrorCode::kIo, "WAL writer unavailable"};
  std::size_t written = 0;
  Status st = write_all(fd_, buffer_.data(), buffer_.size(), &written, file_bytes_);
  file_bytes_ += written;
  allocated_ = std::max(allocated_, file_bytes_);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(written));
  if (st && allocated_ - file_bytes_ < kPreallocateBytes / 2) preallocate_locked(file_bytes_);
  return st;
}

void WAL::preallocate_locked(std::uint64_t end) {
  static const std::vector<std::uint8_t> zeros(64 * 1024, 0);
  const std::uint64_t target = (end / kPreallocateBytes + 2) * kPreallocateBytes;
  while (allocated_ < target) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(),
                                                                     target - allocated_));
    std::size_t written = 0;
    // Ignored: with less room ahead, the records' own writes grow the file, as without
    // preallocation; a full disk is reported by them.
    (void)write_all(fd_, zeros.data(), n, &written, allocated_);
    allocated_ += written;
    if (written < n) return;
  }
}

Result<std::size_t> WAL::encode_locked(std::string_view table, std::uint64_t row_id,
                                      std::uint64_t created_tx, std::uint64_t deleted_tx,
                                      const std::vector<Value>* values) {
  if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
  Result<std::size_t> bytes = encode_record(buffer_, *sealer_, generation_, table, row_id,
                                            created_tx, deleted_tx, values);
  if (bytes) ++records_;
  return bytes;
}

Result<std::size_t> WAL::start_file_locked() {
  const bool no_header = file_bytes_ == 0 && buffer_.empty();
  if (segment_started_ && !no_header && (file_bytes_ > kFileHeaderBytes || !buffer_.empty())) {
    return std::size_t{0};
  }
  std::size_t bytes = 0;
  if (no_header) {
    append_file_header(buffer_, generation_);
    bytes = kFileHeaderBytes;
  }
  Result<std::size_t> segment = encode_locked("", kSegmentRecord, kFormatVersion, 0, nullptr);
  if (!segment) {
    buffer_.resize(buffer_.size() - bytes);
    return segment;
  }
  segment_started_ = true;
  return bytes + *segment;
}

void WAL::new_segment() {
  std::scoped_lock lock(mu_);
  segment_started_ = false;
}

Status WAL::settle_append_locked(std::size_t bytes, std::uint64_t records) {
  if (buffer_.size() < kBufferBytes) return ok_status();
  Status st = write_out_locked();
  if (st) return ok_status();
  if (buffer_.size() >= bytes) {
    // None of these records reached the file: take them back, so a failed append leaves no
    // trace.
    buffer_.resize(buffer_.size() - bytes);
    records_ -= records;
    return st;
  }
  // Part of them is already in the file; the rest stays buffered and follows at the next
  // write, so the records are in the log.
  return ok_status();
}

Status WAL::append_locked(std::string_view table, std::uint64_t row_id, std::uint64_t created_tx,
                          std::uint64_t deleted_tx, const std::vector<Value>* values) {
  // Records that could never be made durable are not taken: their statements fail.
  if (sync_failure_) return Error{ErrorCode::kIo, *sync_failure_};
  if (fd_ < 0) {
    if (Status st = open_writer_locked(); !st) return st;
  }
  const Result<std::size_t> format = start_file_locked();
  if (!format) return format.error();
  const Result<std::size_t> bytes = encode_locked(table, row_id, created_tx, deleted_tx, values);
  if (!bytes) return take_back_locked(*format, bytes.error());
  const std::uint64_t tx = deleted_tx != 0 ? deleted_tx : created_tx;
  if (tx != 0) uncommitted_.insert(tx);
  return settle_append_locked(*format + *bytes, *format != 0 ? 2 : 1);
}

Status WAL::take_back_locked(std::size_t format, Error error) {
  buffer_.resize(buffer_.size() - format);
  if (format != 0) {
    --records_;
    segment_started_ = false;
  }
  return error;
}

Result<std::uint64_t> WAL::log_commit(std::uint64_t tx) {
  std::scoped_lock lock(mu_);
  if (uncommitted_.erase(tx) == 0) return std::uint64_t{0};
  if (fd_ < 0) {
    if (Status st = open_writer_locked(); !st) return st.error();
  }
  const Result<std::size_t> format = start_file_locked();
  if (!format) {
    uncommitted_.insert(tx);
    return format.error();
  }
  const Result<std::size_t> bytes = encode_locked("", kCommitRecord, tx, 0, nullptr);
  if (!bytes) {
    uncommitted_.insert(tx);
    return take_back_locked(*format, bytes.error()).error();
  }
  if (Status st = settle_append_locked(*format + *bytes, *format != 0 ? 2 : 1); !st) {
    return st.error();
  }
  return base_ + file_bytes_ + buffer_.size();
}

Status WAL::log_insert(std::string_view table, const Row& row) {
  std::scoped_lock lock(mu_);
  return append_locked(table, row.row_id, row.created_tx, 0, &row.values);
}

Status WAL::log_delete(std::string_view table, std::uint64_t row_id, std::uint64_t tx) {
  if (tx == 0) {
    return Error{ErrorCode::kInvalidArgument, "a deletion record needs a transaction id"};
  }
  std::scoped_lock lock(mu_);
  return append_locked(table, row_id, 0, tx, nullptr);
}

Status WAL::log_update(std::string_view table, std::uint64_t old_row_id, const Row& new_row,
                       std::uint64_t tx) {
  if (tx == 0) {
    return Error{ErrorCode::kInvalidArgument, "a deletion record needs a transaction id"};
  }
  std::scoped_lock lock(mu_);
  if (sync_failure_) return Error{ErrorCode::kIo, *sync_failure_};
  if (fd_ < 0) {
    if (Status st = open_writer_locked(); !st) return st;
  }
  // Both records enter the buffer before any write-out, so no write (and no position taken by
  // end_position) falls between them; replay still checks the pair, since a write cut short
  // by a crash may end between them.
  const Result<std::size_t> format = start_file_locked();
  if (!format) return format.error();
  const Result<std::size_t> deletion = encode_locked(table, old_row_id, tx, tx, nullptr);
  if (!deletion) return take_back_locked(*format, deletion.error());
  const Result<std::size_t> insertion =
      encode_locked(table, new_row.row_id, new_row.created_tx, 0, &new_row.values);
  if (!insertion) {
    buffer_.resize(buffer_.size() - *deletion);
    --records_;
    return take_back_locked(*format, insertion.error());
  }
  uncommitted_.insert(tx);
  return settle_append_locked(*format + *deletion + *insertion, *format != 0 ? 3 : 2);
}

Status WAL::fsync() {
  std::uint64_t end = 0;
  {
    std::scoped_lock lock(mu_);
    end = base_ + file_bytes_ + buffer_.size();
  }
  return sync_through(end);
}

Status WAL::sync_through(std::uint64_t position) {
  // Longest wait for more committers before a sync (see gathering in the header).
  constexpr std::chrono::steady_clock::duration kMaxGather = std::chrono::milliseconds(1);
  std::unique_lock lock(mu_);
  if (synced_.load(std::memory_order_relaxed) >= position) return ok_status();
  // Counted while in here; every return below happens with mu_ held.
  ++committers_;
  struct Leave {
    std::size_t& committers;
    ~Leave() { --committers; }
  } leave{committers_};
  if (syncing_) ++arrived_while_syncing_;
  if (gathering_ && committers_ >= expected_group_) gathered_.notify_one();
  // Another caller is syncing or gathering: wait (the lock released) for its sync to end. A
  // condition variable sleeps at once; waiting on an atomic spins and yields first, which takes
  // the processor from the very sync being waited for when there are more committers than
  // cores.
  while (synced_.load(std::memory_order_relaxed) < position && (syncing_ || gathering_)) {
    sync_ended_.wait(lock);
  }
  if (synced_.load(std::memory_order_relaxed) >= position) return ok_status();
  const bool gathers = expected_group_ > 1 && committers_ < expected_group_;
  if (gathers) {
    gathering_ = true;
    const auto deadline = std::chrono::steady_clock::now() + std::min(kMaxGather, last_sync_);
    while (committers_ < expected_group_ &&
           gathered_.wait_until(lock, deadline) == std::cv_status::no_timeout) {
    }
    gathering_ = false;
  }
  const std::size_t group = committers_;
  arrived_while_syncing_ = 0;
  Status ready = ok_status();
  if (sync_failure_) ready = Error{ErrorCode::kIo, *sync_failure_};
  if (ready && fd_ < 0) ready = open_writer_locked();
  if (ready) ready = write_out_locked();
  if (!ready) {
    // The committers held back while this caller gathered try for themselves.
    if (gathers) sync_ended_.notify_all();
    return ready;
  }
  // Everything before `target` is in the file now; one sync covers every caller up to it. The
  // lock is released during the sync, so appends go on meanwhile. `fd` stays open until the
  // sync ends: a concurrent close or compaction retires the descriptor instead of closing it
  // (the records a compaction moves are synced in the new file).
  const std::uint64_t target = base_ + file_bytes_;
  const bool with_dir = !dir_synced_;
  const std::uint64_t dir_generation = dir_generation_;
  const int fd = fd_;
  syncing_ = true;
  lock.unlock();
  const auto sync_began = std::chrono::steady_clock::now();
  Status st = ok_status();
  bool data_failed = false;
  if (file_system().fdatasync(fd) != 0) {
    st = io_error("WAL sync failed", errno);
    data_failed = true;
  }
  if (st && with_dir) st = sync_dir(dir_);
  const auto synced_at = std::chrono::steady_clock::now();
  lock.lock();
  syncing_ = false;
  last_sync_ = synced_at - sync_began;
  expected_group_ = group + arrived_while_syncing_;
  for (const int retired : retired_fds_) file_system().close(retired);
  retired_fds_.clear();
  if (st) {
    synced_.store(std::max(synced_.load(std::memory_order_relaxed), target),
                  std::memory_order_relaxed);
    // A rename since the sync began needs a directory sync of its own.
    if (with_dir && dir_generation == dir_generation_) dir_synced_ = true;
  } else if (data_failed && fd == fd_) {
    // After a failed sync the kernel may have dropped the unwritten pages while marking them
    // clean: a later sync of this file would succeed without writing them. Nothing after
    // synced_ can be promised any more until the file is replaced.
    sync_failure_ = st.error().message + " (the log cannot promise durability until the "
                                         "server restarts)";
  }
  // Waiters whose position this sync did not cover (or who saw it fail) try again themselves.
  sync_ended_.notify_all();
  return st;
}

void WAL::release_fd_locked(int fd) {
  if (syncing_) {
    retired_fds_.push_back(fd);
  } else {
    file_system().close(fd);
  }
}

Status WAL::truncate() {
  std::scoped_lock lock(mu_);
  return truncate_locked();
}

Status WAL::truncate_locked() {
  if (fd_ < 0) {
    if (Status st = open_writer_locked(); !st) return st;
  }
  if (file_bytes_ == 0) {  // nothing of the log reached the file yet
    base_ += buffer_.size();
    buffer_.clear();
  } else {
    // A new generation makes every record in the file fail its CRC at once. The header is
    // synced before anything else is written, so no record of the new generation can be
    // durable while the old header is.
    const std::uint64_t generation = fresh_generation();
    std::vector<std::uint8_t> header;
    append_file_header(header, generation);
    std::size_t written = 0;
    if (Status st = write_all(fd_, header.data(), header.size(), &written, 0); !st) {
      // The header may be half written: the file is reopened and read as it is at the next
      // use. The buffered records are durable elsewhere (the caller's promise).
      buffer_.clear();
      close_writer_locked();
      return st;
    }
    base_ += file_bytes_ + buffer_.size();
    buffer_.clear();
    file_bytes_ = kFileHeaderBytes;
    generation_ = generation;
  }
  records_ = 0;
  segment_started_ = false;  // the next append starts the log with a segment record
  if (file_bytes_ != 0 && file_system().fdatasync(fd_) != 0) {
    const Status st = io_error("cannot sync " + path_, errno);
    // The new header may be lost while records written after it reach the device: they would
    // read as stale. Nothing counts as durable until the file is replaced.
    sync_failure_ = st.error().message + " (the log cannot promise durability until the "
                                         "server restarts)";
    return st;
  }
  synced_.store(std::max(synced_.load(std::memory_order_relaxed), base_ + file_bytes_),
                std::memory_order_release);
  sync_failure_.reset();  // what a failed sync may have lost is no longer in the log
  return ok_status();
}

std::uint64_t WAL::end_position() {
  std::scoped_lock lock(mu_);
  return base_ + file_bytes_ + buffer_.size();
}

std::uint64_t WAL::record_count() {
  std::scoped_lock lock(mu_);
  return records_;
}

Status WAL::truncate_through(std::uint64_t position) {
  std::scoped_lock lock(mu_);
  if (fd_ < 0) {
    if (Status st = open_writer_locked(); !st) return st;
  }
  const std::uint64_t logged = file_bytes_ + buffer_.size();
  const std::uint64_t end = base_ + logged;
  // Offset of `position` in the current file; positions before base_ were removed already.
  const std::uint64_t rel = position <= base_ ? 0 : std::min(position, end) - base_;
  if (rel == logged) {
    if (records_ == 0) return ok_status();  // empty already
    return truncate_locked();
  }
  if (rel == 0 || rel < compact_threshold_bytes_) return ok_status();
  return rewrite_tail_locked(rel);
}

Status WAL::retain_through(std::uint64_t position, const std::set<std::string>& keep,
                          bool force) {
  std::scoped_lock lock(mu_);
  if (fd_ < 0) {
    if (Status st = open_writer_locked(); !st) return st;
  }
  if (Status st = write_out_locked(); !st) return st;
  const std::uint64_t rel = position <= base_ ? 0 : std::min(position - base_, file_bytes_);
  if (rel == 0 || (!force && rel < compact_threshold_bytes_)) return ok_status();
  std::vector<std::uint8_t> file(static_cast<std::size_t>(file_bytes_));
  if (Status st = read_exact_at(fd_, file.data(), file.size(), 0, path_); !st) return st;

  // The records before `position`: the kept tables' records stay, the others' bytes are counted.
  // The writer's file is always of the current format (opening converts others); its frames
  // are copied as they are under the same generation, so they stay sealed as they were.
  std::vector<std::uint8_t> out;
  append_file_header(out, generation_);
  std::uint64_t dropped = 0;
  std::vector<std::uint8_t> frame;
  for (std::size_t at = kFileHeaderBytes; at < rel;) {
    if (rel - at < kSealedHeaderBytes) return ok_status();  // not a record boundary: leave it be
    const std::uint64_t n = get_le(file.data() + at, 4);
    if (n == 0 || n + kTagBytes > rel - at - kSealedHeaderBytes) return ok_status();
    const std::size_t size = sealed_frame_bytes(n);
    // The table name is inside the sealed body: a copy is opened to read it.
    frame.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + size));
    if (!sealer_->open(frame, generation_)) return ok_status();
    RecordReader r(std::span<const std::uint8_t>(frame.data() + kSealedHeaderBytes,
                                                 static_cast<std::size_t>(n)));
    const std::string table = r.string();
    if (table.empty() || keep.count(table) != 0) {  // control records stay: format, commits
      out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                 file.begin() + static_cast<std::ptrdiff_t>(at + size));
    } else {
      dropped += size;
    }
    at += size;
  }
  if (dropped == 0 || (!force && dropped < compact_threshold_bytes_)) return ok_status();
  out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(rel), file.end());
  // Records after `position` keep their positions: the dropped bytes count as removed from the
  // front.
  return replace_file_locked(out, dropped);
}

Status WAL::replace_file_locked(const std::vector<std::uint8_t>& bytes, std::uint64_t removed) {
  const std::string tmp = dir_ + "/wal.log.tmp";
  const int fd = file_system().open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return io_error("cannot create " + tmp, errno);
  std::size_t written = 0;
  Status st = write_all(fd, bytes.data(), bytes.size(), &written);
  if (st && file_system().fsync(fd) != 0) st = io_error("cannot sync " + tmp, errno);
  file_system().close(fd);
  if (st && file_system().rename(tmp.c_str(), path_.c_str()) != 0) {
    st = io_error("cannot rename " + tmp, errno);
  }
  if (!st) {
    file_system().unlink(tmp.c_str());
    return st;
  }
  // The rename is durable only with its directory; until then the old file may come back
  // after power loss, which still holds every record.
  ++dir_generation_;
  const Status dir_synced = sync_dir(dir_);
  dir_synced_ = static_cast<bool>(dir_synced);
  // The old descriptor names the replaced file; continue on the new one, whose records were
  // synced whole before the rename. A replacement leaves sync failures of the old file behind.
  if (fd_ >= 0) release_fd_locked(fd_);
  fd_ = -1;
  base_ += removed;
  file_bytes_ = 0;
  sync_failure_.reset();
  Status reopened = open_writer_locked();
  if (!reopened) return reopened;
  if (!dir_synced) return dir_synced;  // appends go on; the next sync syncs the directory
  synced_.store(std::max(synced_.load(std::memory_order_relaxed), base_ + file_bytes_),
                std::memory_order_release);
  return ok_status();
}

Status WAL::rewrite_tail_locked(std::uint64_t from) {
  if (Status st = write_out_locked(); !st) return st;
  if (from > file_bytes_) return ok_status();
  // The records after `from` are this object's (positions only grow past what it opened), so
  // the new file starts with a segment record of this object.
  // The frames after `from` are copied as they are: the new file keeps the generation.
  std::vector<std::uint8_t> bytes;
  append_file_header(bytes, generation_);
  if (segment_started_) {
    const Result<std::size_t> segment =
        encode_record(bytes, *sealer_, generation_, "", kSegmentRecord, kFormatVersion, 0, nullptr);
    if (!segment) return segment.error();
  }
  const std::size_t head = bytes.size();
  if (from < head) return ok_status();  // too little to gain
  bytes.resize(head + static_cast<std::size_t>(file_bytes_ - from));
  if (Status st = read_exact_at(fd_, bytes.data() + head, bytes.size() - head, from, path_); !st) {
    return st;
  }
  // Positions of the kept records do not change: the new format record takes the place of
  // bytes counted as removed.
  return replace_file_locked(bytes, from - head);
}

Status WAL::replay(const Handler& handler, const Handler& dropped) {
  {
    std::scoped_lock lock(mu_);
    close_writer_locked();
  }
  struct stat st {};
  if (file_system().stat(path_.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return io_error("cannot stat " + path_, err);
    return open_writer();
  }
  // Its own sealer: the writer's is used under mu_, which replay does not hold.
  auto sealer = RecordSealer::make(key_);
  if (!sealer) return sealer.error();
  const int fd = file_system().open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io_error("cannot open " + path_, errno);
  const Result<std::uint64_t> file_size = size_or_close(fd, path_);
  if (!file_size) return file_size.error();
  const std::uint64_t size = *file_size;

  // First pass: the transactions that committed, per segment.
  std::uint64_t segment = 0;
  std::set<std::pair<std::uint64_t, std::uint64_t>> committed;  // (segment, transaction)
  const std::function<void(std::span<const std::uint8_t>)> on_control =
      [&](std::span<const std::uint8_t> body) {
        RecordReader r(body);
        const std::string table = r.string();
        const Row row = r.row();
        if (!r.finish_exact() || !table.empty()) return;
        if (row.row_id == kSegmentRecord) ++segment;
        if (row.row_id == kCommitRecord) committed.emplace(segment, row.created_tx);
      };
  Walk w = walk_records(fd, size, &on_control, sealer->get());

  // Second pass: the data records that count, in order. An UPDATE's deletion of the old version
  // is held until the new version's record is read.
  segment = 0;
  std::optional<std::pair<std::string, Row>> held;
  const auto drop = [&](const std::string& table, const Row& row) {
    if (dropped) dropped(table, row);
  };
  const std::function<void(std::span<const std::uint8_t>)> on_body =
      [&](std::span<const std::uint8_t> body) {
        RecordReader r(body);
        std::string table = r.string();
        Row row = r.row();
        if (!r.finish_exact()) return;  // undecodable body: skipped, length kept us in step
        if (table.empty()) {  // a control record
          if (row.row_id == kSegmentRecord) {
            ++segment;
            // An update pair never spans two processes' appends.
            if (held) drop(held->first, held->second);
            held.reset();
          }
          return;
        }
        const std::uint64_t tx = record_tx(row);
        if (segment != 0 && tx != 0 && committed.count({segment, tx}) == 0) {
          drop(table, row);  // its statement never committed: none of it counts
          return;
        }
        const bool pairs_next = row.deleted() != 0 && row.created_tx == row.deleted();
        if (held) {
          // A held deletion counts only when its new version follows it directly.
          if (row.deleted() == 0 && row.created_tx == held->second.deleted() &&
              table == held->first) {
            handler(held->first, held->second);
          } else {
            drop(held->first, held->second);
          }
          held.reset();
        }
        if (pairs_next) {
          held.emplace(std::move(table), std::move(row));
          return;
        }
        handler(table, row);
      };
  if (!w.io_failed) w = walk_records(fd, size, &on_body, sealer->get());
  if (held) drop(held->first, held->second);
  file_system().close(fd);
  // Records after a read error were never handed over: the caller must not go on as if the log
  // held only what was read.
  if (w.io_failed) return Error{ErrorCode::kIo, "cannot read " + path_};
  return open_writer();
}

}  // namespace vorndb
