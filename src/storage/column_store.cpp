// Column files: batch writes committed by the table manifest, and tolerant typed reads
// (formats in column_store.h and table_manifest.h).
//
// Lock order: a table's TableEntry::write_mu, then cache_mu_; WorkerPool's own lock is taken
// alone. No lock is held while a column file is read; write_mu is held across a batch's I/O.
#include "storage/column_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "storage/backup.h"
#include "types/file_system.h"
#include "types/file_util.h"
#include "types/record.h"

namespace vorndb {

std::vector<std::uint8_t> chunk_associated_data(std::string_view path, std::uint64_t offset) {
  // The file's last two path parts: "<table>/<column>.bin".
  std::string_view name = path;
  if (const std::size_t last = path.find_last_of('/'); last != std::string_view::npos && last > 0) {
    const std::size_t before = path.find_last_of('/', last - 1);
    if (before != std::string_view::npos) name = path.substr(before + 1);
  }
  std::vector<std::uint8_t> out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

namespace {

constexpr std::size_t kTagBytes = security::kTagBytes;

constexpr std::size_t kChunkHeaderBytes = 16;        // format 1: length + nonce
constexpr std::size_t kSealedHeaderBytes = 20;       // format 2: marker + length + nonce

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
std::uint64_t get_be64(const std::uint8_t* p) {
  return (std::uint64_t{get_be32(p)} << 32) | get_be32(p + 4);
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
void append_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_be32(b, v);
  out.insert(out.end(), b, b + 4);
}

std::string io_text(const std::string& path, int err) {
  return "IO Error " + path + ": " + errno_text(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) file_system().close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `data` at `offset`; false with errno set on failure.
bool pwrite_all(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = file_system().pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// ---- Value layout per declared type --------------------------------------------------------

// Bytes of a fixed-width value, 0 for the length-prefixed kinds.
std::size_t fixed_width(DataType t) {
  switch (t) {
    case DataType::kSerial:
    case DataType::kInt:
    case DataType::kFloat:
      return 4;
    case DataType::kDouble:
      return 8;
    case DataType::kBool:
      return 1;
    case DataType::kText:
    case DataType::kTimestamp:
    case DataType::kUuid:
      return 0;
  }
  return 0;
}

bool fits(DataType t, Value::Kind k) {
  using K = Value::Kind;
  switch (t) {
    case DataType::kSerial:
    case DataType::kInt:
      return k == K::kInt;
    case DataType::kFloat:
      return k == K::kFloat;
    case DataType::kDouble:
      return k == K::kDouble;
    case DataType::kBool:
      return k == K::kBool;
    case DataType::kText:
    case DataType::kUuid:
      return k == K::kText || k == K::kUuid;  // same layout
    case DataType::kTimestamp:
      return k == K::kTimestamp;
  }
  return false;
}

std::string_view kind_name(Value::Kind k) {
  static constexpr std::string_view kNames[] = {"Null", "Int",  "Float",     "Double",
                                                "Bool", "Text", "Timestamp", "UUID"};
  const auto i = static_cast<std::size_t>(k);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

// Appends `in` as UTF-8, replacing each maximal invalid subsequence by U+FFFD.
void append_utf8_lossy(std::string& out, std::string_view in) {
  if (is_valid_utf8(in)) {
    out.append(in);
    return;
  }
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<std::uint8_t>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2;
      hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3;
      hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<std::uint8_t>(in[j]);
      if (c < (got == 0 ? lo : 0x80) || c > (got == 0 ? hi : 0xBF)) break;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    i = j;
  }
}

// ---- Reading -----------------------------------------------------------------------------

// The decrypted data of a column file's chunks, concatenated; ends[k] is where chunk k's data
// ends. `intact_bytes` counts the file bytes of the whole chunks read.
struct Plaintext {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> ends;
  std::uint64_t intact_bytes = 0;
};

// Reads the chunks within the first `limit` bytes of `path`. With `strict` (files committed by
// a manifest, `limit` = the committed length), everything short of `limit` whole chunks is an
// error naming the file: a missing or unreadable file, a file cut short, a damaged chunk, a
// sealed chunk that does not authenticate, a format-1 chunk after a sealed one. Old files
// without a manifest have no committed length: a missing file is empty, and a chunk whose
// length field is below 12 or which runs past the readable bytes ends the read. Failures to
// open (other than a missing file) or to read, and chunks that do not authenticate, are errors
// either way.
Result<Plaintext> read_plaintext(const std::string& path, const security::StorageKeys& keys,
                                 std::uint64_t limit, bool strict) {
  Plaintext out;
  if (limit == 0) return out;
  Fd fd(file_system().open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT && !strict) return out;
    return Error{ErrorCode::kIo, io_text(path, err)};
  }
  struct stat st {};
  if (file_system().fstat(fd.get(), &st) != 0) return Error{ErrorCode::kIo, io_text(path, errno)};
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if (strict && file_size < limit) {
    return Error{ErrorCode::kIo, "IO Error " + path + ": the file holds " +
                                     std::to_string(file_size) + " of its " +
                                     std::to_string(limit) + " committed bytes"};
  }
  std::vector<std::uint8_t>& buf = out.bytes;
  buf.resize(static_cast<std::size_t>(std::min<std::uint64_t>(limit, file_size)));
  std::size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = file_system().read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{ErrorCode::kIo, io_text(path, errno)};
    if (n == 0) break;  // the file shrank since fstat
    got += static_cast<std::size_t>(n);
  }
  if (strict && got < buf.size()) {
    return Error{ErrorCode::kIo, "IO Error " + path + ": the file ended before its committed bytes"};
  }
  buf.resize(got);

  // Decrypt each chunk in place, then move its data down over the headers, so the plaintext
  // ends up contiguous at the front of the same buffer in one pass.
  std::optional<security::Sealer> sealer;
  bool seen_sealed = false;
  std::size_t pos = 0;
  std::size_t plain = 0;
  while (buf.size() - pos >= 4) {
    const std::uint32_t len = get_be32(buf.data() + pos);
    std::uint8_t* data = nullptr;
    std::size_t data_len = 0;
    std::size_t chunk_bytes = 0;
    if (len == kSealedChunkMarker) {
      if (buf.size() - pos < kSealedHeaderBytes) break;
      data_len = get_be32(buf.data() + pos + 4);
      if (data_len > buf.size() - pos - kSealedHeaderBytes ||
          buf.size() - pos - kSealedHeaderBytes - data_len < kTagBytes) {
        break;
      }
      if (!sealer) {
        Result<security::Sealer> made = security::Sealer::make(keys.chunks);
        if (!made) return Error{ErrorCode::kIo, "IO Error " + path + ": " + made.error().message};
        sealer.emplace(std::move(*made));
      }
      security::Nonce nonce;
      std::memcpy(nonce.data(), buf.data() + pos + 8, nonce.size());
      data = buf.data() + pos + kSealedHeaderBytes;
      chunk_bytes = kSealedHeaderBytes + data_len + kTagBytes;
      Status opened = sealer->open_in_place(nonce, chunk_associated_data(path, pos),
                                            std::span<std::uint8_t>(data, data_len),
                                            data + data_len);
      if (!opened) {
        // Never a value from bytes that do not authenticate, whatever the caller asked for.
        return Error{ErrorCode::kIo,
                     "IO Error " + path + ": the chunk at byte " + std::to_string(pos) +
                         " does not authenticate (" + opened.error().message +
                         "): the file was altered or damaged, or written with another key"};
      }
      seen_sealed = true;
    } else {
      if (len < 12 || len > buf.size() - pos - 4) break;
      if (seen_sealed) {
        if (strict) {
          return Error{ErrorCode::kIo, "IO Error " + path +
                                           ": an unsealed chunk follows sealed ones at "
                                                   "byte " + std::to_string(pos)};
        }
        break;
      }
      ChaChaNonce nonce;
      std::memcpy(nonce.data(), buf.data() + pos + 4, nonce.size());
      data_len = len - 12;
      data = buf.data() + pos + kChunkHeaderBytes;
      chunk_bytes = kChunkHeaderBytes + data_len;
      if (!chacha20_xor(keys.configured, nonce, std::span<std::uint8_t>(data, data_len))) {
        if (strict) return Error{ErrorCode::kIo, "IO Error " + path + ": cannot decrypt a chunk"};
        break;
      }
    }
    std::memmove(buf.data() + plain, data, data_len);
    plain += data_len;
    pos += chunk_bytes;
    out.ends.push_back(plain);
  }
  if (strict && pos != buf.size()) {
    return Error{ErrorCode::kIo, "IO Error " + path + ": damaged chunk at byte " +
                                     std::to_string(pos)};
  }
  buf.resize(plain);
  out.intact_bytes = pos;
  return out;
}

// Walks the values of a plaintext chunk by chunk. A chunk's tail too short for one more value,
// or a length prefix running past the chunk's end, is skipped; the next value is read from
// the next chunk.
class Cursor {
 public:
  explicit Cursor(const Plaintext& p) : base_(p.bytes.data()), ends_(p.ends) {}

  // The next `n` bytes, or nullptr when no chunk has them.
  const std::uint8_t* take(std::size_t n) {
    while (chunk_ < ends_.size()) {
      if (ends_[chunk_] - pos_ >= n) {
        const std::uint8_t* p = base_ + pos_;
        pos_ += n;
        return p;
      }
      pos_ = ends_[chunk_++];
    }
    return nullptr;
  }

  // The next length-prefixed item.
  bool take_item(std::string_view& item) {
    while (const std::uint8_t* p = take(4)) {
      const std::uint32_t len = get_be32(p);
      if (ends_[chunk_] - pos_ >= len) {
        item = std::string_view(reinterpret_cast<const char*>(base_ + pos_), len);
        pos_ += len;
        return true;
      }
      pos_ = ends_[chunk_++];
    }
    return false;
  }

 private:
  const std::uint8_t* base_;
  std::span<const std::size_t> ends_;
  std::size_t chunk_ = 0;
  std::size_t pos_ = 0;
};

// Calls fn with a function that appends the next value of the declared type to `b` and
// returns false when no value is left.
template <typename Fn>
void with_taker(DataType type, Cursor& c, ColumnDataBuilder& b, Fn&& fn) {
  switch (type) {
    case DataType::kSerial:
    case DataType::kInt:
      return fn([&] {
        const std::uint8_t* p = c.take(4);
        if (p != nullptr) b.append_int(static_cast<std::int32_t>(get_be32(p)));
        return p != nullptr;
      });
    case DataType::kFloat:
      return fn([&] {
        const std::uint8_t* p = c.take(4);
        if (p != nullptr) b.append_float(std::bit_cast<float>(get_be32(p)));
        return p != nullptr;
      });
    case DataType::kDouble:
      return fn([&] {
        const std::uint8_t* p = c.take(8);
        if (p != nullptr) b.append_double(std::bit_cast<double>(get_be64(p)));
        return p != nullptr;
      });
    case DataType::kBool:
      return fn([&] {
        const std::uint8_t* p = c.take(1);
        if (p != nullptr) b.append_bool(*p == 1);
        return p != nullptr;
      });
    case DataType::kText:
    case DataType::kUuid:
      return fn([&] {
        std::string_view item;
        if (!c.take_item(item)) return false;
        append_utf8_lossy(b.text_arena(), item);
        b.end_text();
        return true;
      });
    case DataType::kTimestamp:
      return fn([&] {
        std::string_view item;
        if (!c.take_item(item)) return false;
        // Invalid UTF-8 never matches the digits of the pattern, so no decoding is needed.
        if (auto ts = Timestamp::parse_column_text(item)) {
          b.append_timestamp(*ts);
        } else {
          b.append_null();
        }
        return true;
      });
  }
}

// `rows` rows: Null where the bitmap says so, otherwise the next value. Fewer values than
// non-null rows, or a stored timestamp that does not read as one, is damage: an error naming
// `path`, never an invented Null.
Result<std::shared_ptr<const ColumnData>> decode_rows(DataType type, const Plaintext& plain,
                                                      std::uint64_t rows,
                                                      std::span<const std::uint64_t> nulls,
                                                      const std::string& path) {
  ColumnDataBuilder b(type, static_cast<std::size_t>(rows));
  Cursor c(plain);
  bool exhausted = false;
  with_taker(type, c, b, [&](auto&& take) {
    for (std::uint64_t i = 0; i < rows; ++i) {
      if (bitmap_test(nulls, i)) {
        b.append_null();
      } else if (!take()) {
        exhausted = true;
        return;
      }
    }
  });
  if (exhausted) {
    return Error{ErrorCode::kIo, "IO Error " + path + ": fewer values than committed rows"};
  }
  auto data = b.finish();
  if (type == DataType::kTimestamp) {
    for (std::size_t i = 0; i < data->size(); ++i) {
      if (data->is_null(i) && !bitmap_test(nulls, i)) {
        return Error{ErrorCode::kIo, "IO Error " + path + ": a stored timestamp does not read"};
      }
    }
  }
  return data;
}

// Files without a manifest: every value is a row, up to `limit` rows.
std::shared_ptr<const ColumnData> decode_all(DataType type, const Plaintext& plain,
                                             std::uint64_t limit) {
  const std::size_t width = fixed_width(type);
  ColumnDataBuilder b(type, width != 0 ? plain.bytes.size() / width : 0);
  Cursor c(plain);
  with_taker(type, c, b, [&](auto&& take) {
    for (std::uint64_t i = 0; i < limit && take(); ++i) {
    }
  });
  return b.finish();
}

// ---- Writing -----------------------------------------------------------------------------

// One column of a batch, encoded.
struct ColumnBuild {
  std::vector<std::uint8_t> data;       // plaintext, then ciphertext
  std::vector<std::size_t> chunk_ends;  // where each chunk's data ends (whole values)
  std::vector<std::uint64_t> nulls;     // over the batch's rows; empty = no Null
  std::uint64_t appended_bytes = 0;     // file bytes written
  bool created = false;                 // the column file was created
  std::string error;
};

void build_column(const ColumnSpec& column_spec, std::size_t index,
                  std::span<const std::shared_ptr<const Row>> rows, std::uint64_t max_chunk,
                  ColumnBuild& out) {
  const std::size_t width = fixed_width(column_spec.type);
  if (width != 0) out.data.reserve(rows.size() * width);
  bool any_null = false;
  std::size_t chunk_start = 0;
  std::string timestamp_text;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = *rows[r];
    if (index >= row.values.size() || row.values[index].is_null()) {
      bitmap_set(out.nulls, r);
      any_null = true;
      continue;
    }
    const Value& v = row.values[index];
    if (!fits(column_spec.type, v.kind())) {
      out.error = "Column " + column_spec.name + " is " + std::string(data_type_name(column_spec.type)) +
                  " but row " + std::to_string(row.row_id) + " holds a " +
                  std::string(kind_name(v.kind())) + " value";
      return;
    }
    std::string_view text;
    if (width == 0) {
      if (v.kind() == Value::Kind::kTimestamp) {
        timestamp_text = v.as_timestamp().column_text();
        text = timestamp_text;
      } else {
        text = v.kind() == Value::Kind::kText ? std::string_view(v.as_text())
                                              : std::string_view(v.as_uuid());
      }
    }
    const std::uint64_t item = width != 0 ? width : 4 + std::uint64_t{text.size()};
    if (item > max_chunk || (width == 0 && text.size() > UINT32_MAX)) {
      out.error = "Column " + column_spec.name + ": the value of row " + std::to_string(row.row_id) +
                  " is too long (" + std::to_string(text.size()) + " bytes)";
      return;
    }
    if (out.data.size() - chunk_start + item > max_chunk) {
      out.chunk_ends.push_back(out.data.size());
      chunk_start = out.data.size();
    }
    if (width != 0) {
      v.append_bytes(out.data);
    } else {
      append_be32(out.data, static_cast<std::uint32_t>(text.size()));
      out.data.insert(out.data.end(), text.begin(), text.end());
    }
  }
  if (out.data.size() > chunk_start) out.chunk_ends.push_back(out.data.size());
  if (any_null) {
    out.nulls.resize(bitmap_words(rows.size()), 0);
  }
}

// Cuts the column file back to `committed` bytes, then appends the column's chunks and syncs.
void write_column(const std::string& path, std::uint64_t committed, const security::Key& key,
                  ColumnBuild& b) {
  if (b.data.empty()) {
    // Only Nulls: no chunk, and a missing file stays missing; leftovers are still cut off.
    struct stat st {};
    if (file_system().stat(path.c_str(), &st) != 0 ||
        static_cast<std::uint64_t>(st.st_size) <= committed) {
      return;
    }
    Fd fd(file_system().open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0 || file_system().ftruncate(fd.get(), static_cast<off_t>(committed)) != 0 ||
        file_system().fsync(fd.get()) != 0) {
      b.error = io_text(path, errno);
    }
    return;
  }

  int raw = file_system().open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (raw < 0 && errno == ENOENT) {
    raw = file_system().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    b.created = raw >= 0;
  }
  if (raw < 0) {
    b.error = io_text(path, errno);
    return;
  }
  Fd fd(raw);
  struct stat st {};
  if (file_system().fstat(fd.get(), &st) != 0) {
    b.error = io_text(path, errno);
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < committed) {
    // Committed bytes are missing: appending now would put the new chunks where readers
    // expect older ones. Refuse, so the rows stay where they are and the damage is reported.
    b.error = "IO Error " + path + ": the file holds " + std::to_string(size) +
              " bytes, fewer than its " + std::to_string(committed) + " committed bytes";
    return;
  }
  if (size > committed && file_system().ftruncate(fd.get(), static_cast<off_t>(committed)) != 0) {
    b.error = io_text(path, errno);
    return;
  }
  Result<security::Sealer> sealer = security::Sealer::make(key);
  if (!sealer) {
    b.error = sealer.error().message;
    return;
  }
  std::uint64_t offset = committed;
  std::size_t start = 0;
  for (std::size_t end : b.chunk_ends) {
    auto nonce = random_nonce();
    if (!nonce) {
      b.error = nonce.error().message;
      return;
    }
    const std::span<std::uint8_t> data(b.data.data() + start, end - start);
    std::uint8_t tag[kTagBytes];
    if (Status s = sealer->seal_in_place(*nonce, chunk_associated_data(path, offset), data,
                                         tag);
        !s) {
      b.error = s.error().message;
      return;
    }
    std::uint8_t header[kSealedHeaderBytes];
    put_be32(header, kSealedChunkMarker);
    put_be32(header + 4, static_cast<std::uint32_t>(data.size()));
    std::memcpy(header + 8, nonce->data(), nonce->size());
    if (!pwrite_all(fd.get(), header, sizeof header, offset) ||
        !pwrite_all(fd.get(), data.data(), data.size(), offset + sizeof header) ||
        !pwrite_all(fd.get(), tag, sizeof tag, offset + sizeof header + data.size())) {
      b.error = errno_text(errno);
      return;
    }
    offset += sizeof header + data.size() + sizeof tag;
    start = end;
  }
  if (file_system().fsync(fd.get()) != 0) {
    b.error = errno_text(errno);
    return;
  }
  b.appended_bytes = offset - committed;
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char ch : items[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "]";
}

Error batch_errors(const std::vector<std::string>& errors) {
  return Error{ErrorCode::kIo, "Batch Write Errors: " + quoted_list(errors)};
}

// Any non-empty ".bin" file in `dir`.
bool has_column_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".bin") continue;
    struct stat st {};
    if (file_system().stat((dir + "/" + std::string(name)).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && st.st_size > 0) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

Status ensure_dir(const std::string& dir, const std::string& parent) {
  struct stat st {};
  if (file_system().stat(dir.c_str(), &st) == 0) return {};
  if (Status s = create_dirs(dir); !s) return s;
  (void)sync_dir(parent);  // best effort: the manifest's own directory sync is what counts
  return {};
}

}  // namespace

// ---- Worker pool -------------------------------------------------------------------------

// A fixed set of threads that run the per-column tasks of batches; the calling thread works
// along, so a batch progresses even while every worker is busy with another batch.
class ColumnStore::WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
  }
  ~WorkerPool() {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task(i) for every i in [0, n); returns when all have finished. `task` must not throw.
  void run(std::size_t n, const std::function<void(std::size_t)>& task) {
    if (n == 0) return;
    Job job{&task, n};
    {
      std::scoped_lock lock(mu_);
      jobs_.push_back(&job);
    }
    work_cv_.notify_all();
    std::unique_lock lock(mu_);
    while (auto i = claim(job)) {
      lock.unlock();
      task(*i);
      lock.lock();
      ++job.done;
    }
    done_cv_.wait(lock, [&] { return job.done == job.n; });
  }

 private:
  struct Job {
    const std::function<void(std::size_t)>* task;
    std::size_t n;
    std::size_t next = 0;
    std::size_t done = 0;
  };

  // The next index of `job`, taking the job off the queue with its last index. mu_ held.
  std::optional<std::size_t> claim(Job& job) {
    if (job.next >= job.n) return std::nullopt;
    const std::size_t i = job.next++;
    if (job.next == job.n) jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
    return i;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      Job& job = *jobs_.front();
      const std::size_t i = *claim(job);
      lock.unlock();
      (*job.task)(i);
      lock.lock();
      // The owner of `job` returns once done == n; the job is not touched after this.
      if (++job.done == job.n) done_cv_.notify_all();
    }
  }

  std::mutex mu_;  // guards jobs_, stop_ and the next/done counters of queued jobs
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// ---- ColumnStore -------------------------------------------------------------------------

struct ColumnStore::TableEntry {
  std::mutex write_mu;  // serialises the writers of this table; taken before cache_mu_
  std::shared_ptr<const TableFileState> state;  // guarded by ColumnStore::cache_mu_
};

namespace {
std::size_t default_workers() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(hw == 0 ? 1 : hw, 1, 4);
}
}  // namespace

ColumnStore::ColumnStore(const security::StorageKeys& keys, ColumnStoreOptions options)
    : keys_(keys),
      max_chunk_data_bytes_(
          std::clamp<std::uint64_t>(options.max_chunk_data_bytes, 8, kMaxChunkDataBytes)),
      pool_(std::make_unique<WorkerPool>(options.worker_threads != 0 ? options.worker_threads
                                                                     : default_workers())) {}

ColumnStore::~ColumnStore() = default;

std::string ColumnStore::table_dir(const std::string& db_path, const std::string& table) {
  return db_path + "/" + table;
}

std::string ColumnStore::column_path(const std::string& db_path, const std::string& table,
                                     const std::string& column) {
  return table_dir(db_path, table) + "/" + column + ".bin";
}

std::shared_ptr<ColumnStore::TableEntry> ColumnStore::entry(const std::string& dir) {
  std::scoped_lock lock(cache_mu_);
  std::shared_ptr<TableEntry>& e = tables_[dir];
  if (!e) e = std::make_shared<TableEntry>();
  return e;
}

void ColumnStore::store_state(TableEntry& e, std::shared_ptr<const TableFileState> state) {
  std::scoped_lock lock(cache_mu_);
  e.state = std::move(state);
}

// The most rows a table directory's files can describe: every committed row takes at least one
// bit of a null bitmap in the manifest or one byte of some column file, plus headroom for
// tables without columns. Bounds what a damaged manifest can make a reader allocate.
static std::uint64_t row_bound(const std::string& dir) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code size_ec;
    const auto size = entry.file_size(size_ec);
    if (!size_ec) bytes += size;
  }
  constexpr std::uint64_t kHeadroomRows = std::uint64_t{1} << 20;
  if (bytes > (kMaxTableRows - kHeadroomRows) / 8) return kMaxTableRows;
  return bytes * 8 + kHeadroomRows;
}

Result<std::shared_ptr<const TableFileState>> ColumnStore::load_state(TableEntry& e,
                                                                      const std::string& dir) {
  const TableManifest manifest(dir);
  Result<ManifestStamp> stamp = manifest.current_stamp();
  if (!stamp) return std::move(stamp).error();
  if (stamp->exists) {
    std::scoped_lock lock(cache_mu_);
    if (e.state && e.state->stamp == *stamp) return e.state;
  }
  Result<TableFileState> loaded = manifest.load(row_bound(dir));
  if (!loaded) return std::move(loaded).error();
  auto state = std::make_shared<const TableFileState>(std::move(loaded).value());
  if (state->has_manifest) store_state(e, state);
  return state;
}

Result<std::shared_ptr<const TableFileState>> ColumnStore::append_record(
    TableEntry& e, const std::string& dir, const TableFileState& state,
    const ManifestRecord& record) {
  auto next = std::make_shared<TableFileState>(state);
  if (Status s = TableManifest(dir).append(*next, record); !s) {
    store_state(e, nullptr);
    return std::move(s).error();
  }
  std::shared_ptr<const TableFileState> done = std::move(next);
  store_state(e, done);
  return done;
}

namespace {

// The old column files of a table without a manifest, as one batch: each column's intact
// chunks, as many rows as its longest column has values, shorter columns Null at the end.
// nullopt when no column file holds a chunk; an error when a file cannot be read (nothing may
// then be committed over it).
Result<std::optional<ManifestBatch>> legacy_batch(const std::string& db_path,
                                                  const std::string& table,
                                                  std::span<const ColumnSpec> columns,
                                                  const security::StorageKeys& keys) {
  ManifestBatch batch;
  std::vector<std::uint64_t> counts;
  bool any = false;
  for (const ColumnSpec& c : columns) {
    auto read =
        read_plaintext(ColumnStore::column_path(db_path, table, c.name), keys, UINT64_MAX, false);
    if (!read) return std::move(read).error();
    const Plaintext& plain = *read;
    counts.push_back(decode_all(c.type, plain, UINT64_MAX)->size());
    batch.columns.push_back(ManifestBatchColumn{c.name, plain.intact_bytes, {}});
    any = any || plain.intact_bytes > 0;
    batch.row_count = std::max(batch.row_count, counts.back());
  }
  if (!any) return std::optional<ManifestBatch>();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (counts[i] < batch.row_count) {
      bitmap_set_range(batch.columns[i].nulls, counts[i], batch.row_count);
      batch.columns[i].nulls.resize(bitmap_words(batch.row_count), 0);
    }
  }
  return std::optional<ManifestBatch>(std::move(batch));
}

}  // namespace

Result<std::shared_ptr<const TableFileState>> ColumnStore::writable_state(
    TableEntry& e, const std::string& db_path, const std::string& table,
    std::span<const ColumnSpec> columns) {
  const std::string dir = table_dir(db_path, table);
  auto state = load_state(e, dir);
  if (!state || (*state)->has_manifest) return state;
  if (columns.empty()) {
    if (has_column_files(dir)) {
      // A manifest without their rows would hide the old files and let the next batch cut
      // them off: they must be counted first, which needs the table's columns.
      return Error{ErrorCode::kConflict,
                   "Table " + dir +
                       " has column files without a table manifest; commit them first "
                       "(table_state with the table's columns)"};
    }
  } else {
    auto legacy = legacy_batch(db_path, table, columns, keys_);
    if (!legacy) return std::move(legacy).error();
    if (*legacy) return append_record(e, dir, **state, ManifestRecord(std::move(**legacy)));
  }
  // A new table: its manifest exists before any column file, so that bytes of a first batch
  // that never commits are never read as rows of a table without a manifest.
  auto created = std::make_shared<TableFileState>(**state);
  if (Status s = TableManifest(dir).ensure_exists(*created); !s) return std::move(s).error();
  std::shared_ptr<const TableFileState> done = std::move(created);
  store_state(e, done);
  return done;
}

Status ColumnStore::batch_write(const std::string& db_path, const std::string& table,
                                std::span<const ColumnSpec> columns,
                                std::span<const std::shared_ptr<const Row>> rows,
                                std::uint64_t expected_start) {
  const std::string dir = table_dir(db_path, table);
  if (Status s = ensure_dir(dir, db_path); !s) return s;
  if (rows.empty()) return {};

  std::unordered_set<std::string_view> names;
  for (const ColumnSpec& c : columns) {
    if (!is_valid_utf8(c.name)) {
      return Error{ErrorCode::kInvalidArgument, "Column name is not valid UTF-8"};
    }
    if (!names.insert(c.name).second) {
      return Error{ErrorCode::kInvalidArgument, "Column " + c.name + " is listed twice"};
    }
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    if (!rows[k] || rows[k]->row_id != expected_start + k) {
      return Error{
          ErrorCode::kInvalidArgument,
          "Batch for table " + table + ": position " + std::to_string(expected_start + k) +
              " holds " +
              (rows[k] ? "row " + std::to_string(rows[k]->row_id) : std::string("no row"))};
    }
  }

  const std::shared_ptr<TableEntry> e = entry(dir);
  std::scoped_lock write_lock(e->write_mu);
  auto state = writable_state(*e, db_path, table, columns);
  if (!state) return std::move(state).error();
  const TableFileState& committed = **state;
  if (expected_start != committed.row_count) {
    store_state(*e, nullptr);
    return Error{ErrorCode::kConflict, "Batch for table " + table + " starts at row " +
                                           std::to_string(expected_start) +
                                           ", but its column files hold " +
                                           std::to_string(committed.row_count) + " committed rows"};
  }

  std::vector<ColumnBuild> builds(columns.size());
  auto collect = [&] {
    std::vector<std::string> errors;
    for (const ColumnBuild& b : builds) {
      if (!b.error.empty()) errors.push_back(b.error);
    }
    return errors;
  };
  pool_->run(columns.size(), [&](std::size_t i) {
    try {
      build_column(columns[i], i, rows, max_chunk_data_bytes_, builds[i]);
    } catch (const std::exception& ex) {
      builds[i].error = std::string("Column ") + columns[i].name + ": " + ex.what();
    }
  });
  if (auto errors = collect(); !errors.empty()) {
    return Error{ErrorCode::kInvalidArgument, "Batch Write Errors: " + quoted_list(errors)};
  }

  pool_->run(columns.size(), [&](std::size_t i) {
    try {
      const ColumnFileState* col = committed.column(columns[i].name);
      write_column(column_path(db_path, table, columns[i].name),
                   col != nullptr ? col->committed_bytes : 0, keys_.chunks, builds[i]);
    } catch (const std::exception& ex) {
      builds[i].error = ex.what();
    }
  });
  if (auto errors = collect(); !errors.empty()) {
    store_state(*e, nullptr);
    return batch_errors(errors);
  }
  const bool created =
      std::any_of(builds.begin(), builds.end(), [](const ColumnBuild& b) { return b.created; });
  if (created) {
    // New column files must be durable names before the record that counts their bytes.
    if (Status s = sync_dir(dir); !s) {
      store_state(*e, nullptr);
      return batch_errors({"IO Error " + dir + ": " + s.error().message});
    }
  }

  ManifestBatch record;
  record.row_count = rows.size();
  record.columns.reserve(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    record.columns.push_back(
        ManifestBatchColumn{columns[i].name, builds[i].appended_bytes, std::move(builds[i].nulls)});
  }
  auto next = append_record(*e, dir, committed, ManifestRecord(std::move(record)));
  if (!next) return std::move(next).error();
  return {};
}

Status ColumnStore::append_deleted(const std::string& db_path, const std::string& table,
                                   std::span<const std::uint64_t> positions) {
  if (positions.empty()) return {};
  const std::string dir = table_dir(db_path, table);
  if (Status s = ensure_dir(dir, db_path); !s) return s;
  const std::shared_ptr<TableEntry> e = entry(dir);
  std::scoped_lock write_lock(e->write_mu);
  auto state = writable_state(*e, db_path, table, {});
  if (!state) return std::move(state).error();
  auto next = append_record(*e, dir, **state,
                            ManifestRecord(ManifestDeleted{{positions.begin(), positions.end()}}));
  if (!next) return std::move(next).error();
  return {};
}

Result<std::shared_ptr<const TableFileState>> ColumnStore::table_state(
    const std::string& db_path, const std::string& table, std::span<const ColumnSpec> columns) {
  const std::string dir = table_dir(db_path, table);
  const std::shared_ptr<TableEntry> e = entry(dir);
  if (columns.empty()) return load_state(*e, dir);
  std::scoped_lock write_lock(e->write_mu);
  auto state = load_state(*e, dir);
  if (!state || (*state)->has_manifest) return state;
  auto legacy = legacy_batch(db_path, table, columns, keys_);
  if (!legacy) return std::move(legacy).error();
  if (!*legacy) return state;
  const ManifestRecord record(std::move(**legacy));
  auto adopted = append_record(*e, dir, **state, record);
  if (adopted) return adopted;
  // The files could not be committed (read-only directory?): count them all the same.
  auto counted = std::make_shared<TableFileState>();
  if (Status s = counted->apply(record); !s) return std::move(s).error();
  return std::shared_ptr<const TableFileState>(std::move(counted));
}

Result<std::shared_ptr<const ColumnData>> ColumnStore::read_column(const std::string& db_path,
                                                                   const std::string& table,
                                                                   const ColumnSpec& column,
                                                                   std::uint64_t row_limit) {
  const std::string dir = table_dir(db_path, table);
  const std::string path = column_path(db_path, table, column.name);
  auto state = load_state(*entry(dir), dir);
  if (!state) return std::move(state).error();
  if (!(*state)->has_manifest) {
    auto plain = read_plaintext(path, keys_, UINT64_MAX, false);
    if (!plain) return std::move(plain).error();
    return decode_all(column.type, *plain, row_limit);
  }
  const TableFileState& s = **state;
  const std::uint64_t rows = std::min(s.row_count, row_limit);
  const ColumnFileState* col = s.column(column.name);
  if (col == nullptr) {
    ColumnDataBuilder b(column.type, static_cast<std::size_t>(rows));
    for (std::uint64_t i = 0; i < rows; ++i) b.append_null();
    return b.finish();
  }
  auto plain = read_plaintext(path, keys_, col->committed_bytes, true);
  if (!plain) return std::move(plain).error();
  return decode_rows(column.type, *plain, rows, col->nulls, path);
}

Result<std::vector<Value>> ColumnStore::read_column_disk(const std::string& db_path,
                                                         const std::string& table,
                                                         const std::string& column,
                                                         DataType type) {
  auto data = read_column(db_path, table, ColumnSpec{column, type});
  if (!data) return std::move(data).error();
  return (*data)->to_values();
}

void ColumnStore::forget_table(const std::string& db_path, const std::string& table) {
  std::scoped_lock lock(cache_mu_);
  const auto it = tables_.find(table_dir(db_path, table));
  if (it != tables_.end()) it->second->state.reset();
}

void ColumnStore::forget_database(const std::string& db_path) {
  const std::string prefix = db_path + "/";
  std::scoped_lock lock(cache_mu_);
  for (auto it = tables_.lower_bound(prefix);
       it != tables_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    it->second->state.reset();
  }
}

Status ColumnStore::backup_database(const std::string& source, const std::string& destination) {
  return vorndb::backup_database(source, destination);
}

Status ColumnStore::restore_database(const std::string& backup, const std::string& destination,
                                     bool* swapped, const StagedCheck& check) {
  forget_database(destination);
  Status s = vorndb::restore_database(backup, destination, swapped, check);
  forget_database(destination);
  return s;
}

}  // namespace vorndb
