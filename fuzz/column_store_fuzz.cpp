// Fuzz target: a table directory made of arbitrary bytes, read through ColumnStore.
//
// Input layout (all parts optional; missing bytes read as zero):
//   u8   flags: bits 0-2  the column's DataType
//              bit 3      write a "table.manifest"
//              bit 4      the manifest part is a list of record bodies (u16 LE length + body
//                         each) that the target frames with length and CRC; else raw file bytes
//              bit 5      the column part is a list of plaintext chunks (u16 LE length + data
//                         each) that the target frames and encrypts; else raw file bytes
//              bit 7      with bit 5: the chunks are sealed as this build writes them; else
//                         they are framed as earlier builds wrote them
//              bit 6      without a manifest, let table_state adopt the column file
//   u16  LE length M of the manifest part, then M bytes
//   rest the column part, written as "c.bin"
// The framing modes let the fuzzer reach the decoders behind the CRC and the cipher.
//
// FUZZ_COLUMN_MAX_ROWS=N (unset by default) skips inputs whose manifest claims more than N rows
// or a deleted position at or above N. Use it only to explore past an open report of memory
// use that grows with claimed row counts; CI runs without it.
//
// Invariants checked on every input:
// - read_column either fails with an I/O error or gives exactly table_state's row count when
//   the table has a manifest; read_column_disk fails or succeeds with it;
// - read_column_disk agrees with read_column row by row;
// - every value is Null or of the column's kind, and Text/UUID values are valid UTF-8.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_util.h"
#include "security/test_keys.h"
#include "storage/chacha20.h"
#include "storage/column_store.h"
#include "storage/table_manifest.h"
#include "types/file_util.h"
#include "types/record.h"

namespace {

using namespace vorndb;

constexpr char kTable[] = "t";
constexpr char kColumn[] = "c";

ChaChaKey fuzz_key() {
  ChaChaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> frame_manifest(std::span<const std::uint8_t> part) {
  std::vector<std::uint8_t> out;
  for (const auto body : fuzz::split_sections(part)) {
    put_be(out, body.size(), 8);
    out.insert(out.end(), body.begin(), body.end());
    put_be(out, crc32(body), 4);
  }
  return out;
}

std::vector<std::uint8_t> frame_chunks(std::span<const std::uint8_t> part, const ChaChaKey& key) {
  std::vector<std::uint8_t> out;
  const ChaChaNonce nonce{};
  for (const auto chunk : fuzz::split_sections(part)) {
    put_be(out, 12 + chunk.size(), 4);
    out.insert(out.end(), nonce.begin(), nonce.end());
    std::vector<std::uint8_t> data(chunk.begin(), chunk.end());
    FUZZ_CHECK(chacha20_xor(key, nonce, data).ok(), "cipher failed");
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The FUZZ_COLUMN_MAX_ROWS limit, 0 when unset.
std::uint64_t max_rows_limit() {
  static const std::uint64_t limit = [] {
    const char* env = std::getenv("FUZZ_COLUMN_MAX_ROWS");
    return env != nullptr ? std::strtoull(env, nullptr, 10) : 0;
  }();
  return limit;
}

// Reads the good records of a manifest file as the store does and tells whether the rows
// they claim, or a deleted position, reach `limit`.
bool claims_rows_beyond(std::span<const std::uint8_t> file, std::uint64_t limit) {
  std::uint64_t rows = 0;
  std::size_t pos = 0;
  while (file.size() - pos >= 12) {
    const std::uint64_t len = get_be(file.data() + pos, 8);
    if (len > file.size() - pos - 12) break;
    const auto body = file.subspan(pos + 8, static_cast<std::size_t>(len));
    if (crc32(body) != get_be(body.data() + body.size(), 4)) break;
    auto record = decode_manifest_body(body);
    if (!record) break;
    if (const auto* batch = std::get_if<ManifestBatch>(&*record)) {
      if (batch->row_count >= limit - std::min(rows, limit)) return true;
      rows += batch->row_count;
    } else {
      for (std::uint64_t p : std::get<ManifestDeleted>(*record).positions) {
        if (p >= limit) return true;
      }
    }
    pos += 12 + static_cast<std::size_t>(len);
  }
  return false;
}

bool kind_fits(DataType type, Value::Kind kind) {
  switch (type) {
    case DataType::kSerial:
    case DataType::kInt: return kind == Value::Kind::kInt;
    case DataType::kFloat: return kind == Value::Kind::kFloat;
    case DataType::kDouble: return kind == Value::Kind::kDouble;
    case DataType::kBool: return kind == Value::Kind::kBool;
    case DataType::kText: return kind == Value::Kind::kText;
    case DataType::kTimestamp: return kind == Value::Kind::kTimestamp;
    case DataType::kUuid: return kind == Value::Kind::kUuid;
  }
  return false;
}

// Sealed chunks, as the column store writes them (the nonce is fixed: no secrecy is at stake).
std::vector<std::uint8_t> seal_chunks(std::span<const std::uint8_t> part,
                                      const security::Key& key, const std::string& path) {
  std::vector<std::uint8_t> out;
  const security::Nonce nonce{};
  for (const auto chunk : fuzz::split_sections(part)) {
    const auto sealed = security::seal(key, nonce, chunk_associated_data(path, out.size()), chunk);
    FUZZ_CHECK(sealed.ok(), "cipher failed");
    put_be(out, kSealedChunkMarker, 4);
    put_be(out, chunk.size(), 4);
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const ChaChaKey key = fuzz_key();
  // One store for the whole run, as the engine keeps one; forget_table drops its cache below.
  static const security::StorageKeys keys = security::storage_keys_for_test(key);
  static ColumnStore store(keys, ColumnStoreOptions{.worker_threads = 1});
  const std::string db = fuzz::scratch_dir() + "/db";
  const std::string dir = ColumnStore::table_dir(db, kTable);
  static const bool made = [&] { return create_dirs(dir).ok(); }();
  FUZZ_CHECK(made, "cannot create " + dir);

  fuzz::ByteCursor in(std::span<const std::uint8_t>(data, size));
  const std::uint8_t flags = in.u8();
  const auto type = static_cast<DataType>(flags & 7);
  const bool with_manifest = (flags & 0x08) != 0;
  const std::span<const std::uint8_t> manifest_part = in.take(in.u16());
  const std::span<const std::uint8_t> column_part = in.rest();

  const std::string manifest_path = dir + "/" + std::string(kManifestFileName);
  if (with_manifest) {
    const std::vector<std::uint8_t> manifest =
        (flags & 0x10) != 0 ? frame_manifest(manifest_part)
                            : std::vector<std::uint8_t>(manifest_part.begin(), manifest_part.end());
    if (max_rows_limit() != 0 && claims_rows_beyond(manifest, max_rows_limit())) return 0;
    fuzz::write_bytes(manifest_path, manifest);
  } else {
    (void)std::remove(manifest_path.c_str());
  }
  const std::string column_path = ColumnStore::column_path(db, kTable, kColumn);
  if ((flags & 0xA0) == 0xA0) {
    fuzz::write_bytes(column_path, seal_chunks(column_part, keys.chunks, column_path));
  } else if ((flags & 0x20) != 0) {
    fuzz::write_bytes(column_path, frame_chunks(column_part, key));
  } else {
    fuzz::write_bytes(column_path, column_part);
  }
  store.forget_table(db, kTable);

  const ColumnSpec column_spec{kColumn, type};
  const bool adopt = !with_manifest && (flags & 0x40) != 0;
  auto state = adopt ? store.table_state(db, kTable, std::span<const ColumnSpec>(&column_spec, 1))
                     : store.table_state(db, kTable);

  auto read = store.read_column(db, kTable, column_spec);
  auto disk = store.read_column_disk(db, kTable, kColumn, type);
  FUZZ_CHECK(read.ok() == disk.ok(), "read_column and read_column_disk disagree on failing");
  if (!read.ok()) {
    FUZZ_CHECK(read.error().code == ErrorCode::kIo, "read_column failed with another code");
    return 0;
  }
  const std::shared_ptr<const ColumnData> column = *read;
  FUZZ_CHECK(column != nullptr, "read_column gave null");
  FUZZ_CHECK(column->type() == type, "column of another type");
  if (state.ok() && (*state)->has_manifest) {
    FUZZ_CHECK(column->size() == (*state)->row_count,
               "read_column gives " + std::to_string(column->size()) + " rows, the manifest " +
                   std::to_string((*state)->row_count));
  }

  const std::vector<Value>& values = *disk;
  FUZZ_CHECK(values.size() == column->size(), "read_column_disk and read_column disagree");
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    FUZZ_CHECK(v.is_null() == column->is_null(i), "null rows disagree");
    if (v.is_null()) continue;
    FUZZ_CHECK(kind_fits(type, v.kind()), "value of another kind in the column");
    if (v.kind() == Value::Kind::kText) {
      FUZZ_CHECK(is_valid_utf8(v.as_text()), "text value is not valid UTF-8");
    } else if (v.kind() == Value::Kind::kUuid) {
      FUZZ_CHECK(is_valid_utf8(v.as_uuid()), "UUID value is not valid UTF-8");
    }
  }
  return 0;
}
