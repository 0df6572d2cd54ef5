#include "storage/column_store.h"
#include "security/test_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "types/file_util.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorndb-columns-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

ChaChaKey test_key() {
  ChaChaKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

Bytes file_bytes(const std::string& path) {
  auto r = read_file(path);
  return r ? *r : Bytes{};
}

void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void append_bytes(const std::string& path, const Bytes& bytes) {
  Bytes all = file_bytes(path);
  all.insert(all.end(), bytes.begin(), bytes.end());
  write_bytes(path, all);
}

struct Chunk {
  ChaChaNonce nonce;
  Bytes plain;
  bool sealed = false;
};

std::uint32_t be32_at(const Bytes& b, std::size_t pos) {
  return (std::uint32_t{b[pos]} << 24) | (std::uint32_t{b[pos + 1]} << 16) |
         (std::uint32_t{b[pos + 2]} << 8) | b[pos + 3];
}

// Splits a column file into its chunks (sealed or of an earlier build) and opens them, as
// this test reads the layout, independently of the store.
std::vector<Chunk> chunks_of(const std::string& path) {
  const Bytes b = file_bytes(path);
  const security::Key chunk_key = security::storage_keys_for_test(test_key()).chunks;
  std::vector<Chunk> out;
  std::size_t pos = 0;
  while (b.size() - pos >= 16) {
    const std::uint32_t len = be32_at(b, pos);
    Chunk c;
    if (len == 0) {
      const std::uint32_t data = be32_at(b, pos + 4);
      if (b.size() - pos < 20u + data + 16u) break;
      std::memcpy(c.nonce.data(), &b[pos + 8], 12);
      auto opened = security::open_sealed(
          chunk_key, c.nonce, chunk_associated_data(path, pos),
          std::span(b).subspan(pos + 20, data + 16u));
      EXPECT_TRUE(opened) << "chunk at " << pos;
      if (!opened) break;
      c.plain = *opened;
      c.sealed = true;
      pos += 20u + data + 16u;
    } else {
      if (len < 12 || len > b.size() - pos - 4) break;
      std::memcpy(c.nonce.data(), &b[pos + 4], 12);
      c.plain.assign(b.begin() + static_cast<long>(pos + 16),
                     b.begin() + static_cast<long>(pos + 4 + len));
      EXPECT_TRUE(chacha20_xor(test_key(), c.nonce, c.plain));
      pos += 4 + len;
    }
    out.push_back(std::move(c));
  }
  return out;
}

void append_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A sealed chunk as the store writes it at byte `offset` of the column file `path`.
Bytes make_sealed_chunk(const Bytes& plain, const std::string& path, std::uint64_t offset) {
  const ChaChaNonce nonce = *random_nonce();
  auto sealed = security::seal(security::storage_keys_for_test(test_key()).chunks, nonce,
                               chunk_associated_data(path, offset), plain);
  EXPECT_TRUE(sealed);
  Bytes out;
  append_be32(out, 0);
  append_be32(out, static_cast<std::uint32_t>(plain.size()));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// A chunk as the column-file layout gives it, for files written without a manifest.
Bytes make_chunk(Bytes plain) {
  const ChaChaNonce nonce = *random_nonce();
  EXPECT_TRUE(chacha20_xor(test_key(), nonce, plain));
  Bytes out;
  out.reserve(16 + plain.size());
  append_be32(out, static_cast<std::uint32_t>(plain.size() + 12));
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

Bytes item(std::string_view s) {
  Bytes out;
  out.reserve(4 + s.size());
  append_be32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Value I(std::int32_t v) { return Value::from_int(v); }
Value T(std::string v) { return Value::from_text(std::move(v)); }
const Value N;

class ColumnStoreTest : public ::testing::Test {
 protected:
  ColumnStoreTest() : store_(std::make_unique<ColumnStore>(security::storage_keys_for_test(test_key()))) {}

  std::string db() const { return dir_.path() + "/db"; }
  std::string col_path(const std::string& c) const { return db() + "/t/" + c + ".bin"; }
  std::string manifest_path() const { return db() + "/t/table.manifest"; }

  // Rows with ids from `start`, one value list each.
  static std::vector<std::shared_ptr<const Row>> rows_from(std::uint64_t start,
                                                           std::vector<std::vector<Value>> values) {
    std::vector<std::shared_ptr<const Row>> rows;
    for (auto& v : values) rows.push_back(std::make_shared<Row>(start++, 1, 0, std::move(v)));
    return rows;
  }

  Status write(std::vector<std::vector<Value>> values) {
    auto state = store_->table_state(db(), "t");
    if (!state) return state.error();
    return store_->batch_write(
        db(), "t", schema_, rows_from((*state)->row_count, std::move(values)), (*state)->row_count);
  }

  std::vector<Value> column(std::size_t i) {
    auto read = store_->read_column_disk(db(), "t", schema_[i].name, schema_[i].type);
    EXPECT_TRUE(read.ok()) << read.error().message;
    return read ? *read : std::vector<Value>{};
  }

  std::uint64_t row_count() {
    auto s = store_->table_state(db(), "t");
    EXPECT_TRUE(s);
    return s ? (*s)->row_count : 0;
  }

  void restart(ColumnStoreOptions options = {}) {
    store_.reset();
    store_ = std::make_unique<ColumnStore>(security::storage_keys_for_test(test_key()), options);
  }

  TempDir dir_;
  std::unique_ptr<ColumnStore> store_;
  std::vector<ColumnSpec> schema_ = {{"id", DataType::kInt}, {"name", DataType::kText}};
};

TEST_F(ColumnStoreTest, TwoIntRowsMakeOneFortyFourByteSealedChunk) {
  schema_ = {{"n", DataType::kInt}};
  ASSERT_TRUE(write({{I(1)}, {I(2)}}));
  const Bytes raw = file_bytes(col_path("n"));
  ASSERT_EQ(raw.size(), 4u + 4 + 12 + 8 + 16);
  EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 8}));
  const auto chunks = chunks_of(col_path("n"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_TRUE(chunks[0].sealed);
  EXPECT_EQ(chunks[0].plain, (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2)}));
}

TEST_F(ColumnStoreTest, TextPlaintextIsLengthPrefixed) {
  schema_ = {{"s", DataType::kText}};
  ASSERT_TRUE(write({{T("ab")}, {T("")}}));
  const auto chunks = chunks_of(col_path("s"));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].plain, (Bytes{0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0}));
}

TEST_F(ColumnStoreTest, EachBatchGetsItsOwnNonceAndReadsBackInOrder) {
  ASSERT_TRUE(write({{I(1), T("a")}}));
  ASSERT_TRUE(write({{I(2), T("b")}, {I(3), T("c")}}));
  const auto chunks = chunks_of(col_path("id"));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_NE(chunks[0].nonce, chunks[1].nonce);
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2), I(3)}));
  EXPECT_EQ(column(1), (std::vector<Value>{T("a"), T("b"), T("c")}));
}

TEST_F(ColumnStoreTest, EveryTypeRoundTripsWithNullsAcrossBatchesAndRestart) {
  const Timestamp ts = *Timestamp::from_fields(2024, 1, 2, 3, 4, 5, 250'000'000);
  const Timestamp ts2 = *Timestamp::from_fields(1969, 12, 31, 23, 59, 59, 0);
  schema_ = {{"serial", DataType::kSerial}, {"i", DataType::kInt},  {"f", DataType::kFloat},
             {"d", DataType::kDouble},      {"b", DataType::kBool}, {"s", DataType::kText},
             {"ts", DataType::kTimestamp},  {"u", DataType::kUuid}};
  const std::vector<std::vector<Value>> batch1 = {
      {I(1), I(-7), Value::from_float(2.5f), Value::from_double(-0.0), Value::from_bool(true),
       T("héllo"), Value::from_timestamp(ts),
       Value::from_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8")},
      {I(2), N, N, N, N, N, N, N},
  };
  const std::vector<std::vector<Value>> batch2 = {
      {I(3), I(INT32_MIN), Value::from_float(-1e30f), Value::from_double(1e300),
       Value::from_bool(false), T(""), Value::from_timestamp(ts2), N},
  };
  ASSERT_TRUE(write(batch1));
  ASSERT_TRUE(write(batch2));
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "cached" : "after restart");
    ASSERT_EQ(row_count(), 3u);
    for (std::size_t c = 0; c < schema_.size(); ++c) {
      SCOPED_TRACE(schema_[c].name);
      EXPECT_EQ(column(c), (std::vector<Value>{batch1[0][c], batch1[1][c], batch2[0][c]}));
    }
    restart();
  }
}

// Nulls take no bytes in the files; the manifest keeps each column aligned with the rows.
TEST_F(ColumnStoreTest, NullsStayInTheirRowsAcrossBatches) {
  schema_ = {{"a", DataType::kInt}, {"b", DataType::kText}, {"c", DataType::kDouble}};
  // Batch 1: c is Null in every row, so it gets no chunk and no file.
  ASSERT_TRUE(write({{I(1), N, N}, {N, T("x"), N}, {I(3), T("y"), N}}));
  EXPECT_FALSE(fs::exists(col_path("c")));
  // Batch 2: a is Null in every row; a short row leaves its later columns Null.
  ASSERT_TRUE(write({{N, T("z"), Value::from_double(0.5)}, {N}}));
  // Batch 3: no Null.
  ASSERT_TRUE(write({{I(6), T("w"), Value::from_double(1.5)}}));
  EXPECT_EQ(chunks_of(col_path("a")).size(), 2u);

  const std::vector<Value> want_a = {I(1), N, I(3), N, N, I(6)};
  const std::vector<Value> want_b = {N, T("x"), T("y"), T("z"), N, T("w")};
  const std::vector<Value> want_c = {N, N, N, Value::from_double(0.5), N, Value::from_double(1.5)};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(column(0), want_a);
    EXPECT_EQ(column(1), want_b);
    EXPECT_EQ(column(2), want_c);
    restart();
  }
  const auto typed = store_->read_column(db(), "t", schema_[0]).value();
  EXPECT_EQ(std::vector<std::int32_t>(typed->ints().begin(), typed->ints().end()),
            (std::vector<std::int32_t>{1, 0, 3, 0, 0, 6}));
  EXPECT_EQ(typed->null_count(), 3u);
}

TEST_F(ColumnStoreTest, ColumnNeverWrittenReadsAsNullRows) {
  ASSERT_TRUE(write({{I(1), T("a")}, {I(2), T("b")}}));
  EXPECT_EQ(store_->read_column_disk(db(), "t", "other", DataType::kBool).value(),
            (std::vector<Value>{N, N}));
}

TEST_F(ColumnStoreTest, RowLimitCutsTheColumn) {
  ASSERT_TRUE(write({{I(1), T("a")}, {I(2), N}, {I(3), T("c")}}));
  const auto col = store_->read_column(db(), "t", schema_[1], 2).value();
  EXPECT_EQ(col->to_values(), (std::vector<Value>{T("a"), N}));
  EXPECT_EQ(store_->read_column(db(), "t", schema_[0], 0).value()->size(), 0u);
}

// Bytes appended by a flush that never wrote its manifest record are not rows.
TEST_F(ColumnStoreTest, UncommittedBytesAreIgnoredThenCutOffByTheNextBatch) {
  ASSERT_TRUE(write({{I(1), T("a")}}));
  const Bytes committed_a = file_bytes(col_path("id"));
  append_bytes(col_path("id"), make_sealed_chunk({0, 0, 0, 9}, col_path("id"),
                                                 committed_a.size()));
  append_bytes(col_path("name"), {0, 0, 0});  // torn chunk header
  restart();
  EXPECT_EQ(column(0), (std::vector<Value>{I(1)}));
  EXPECT_EQ(column(1), (std::vector<Value>{T("a")}));

  ASSERT_TRUE(write({{I(2), T("b")}}));
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2)}));
  EXPECT_EQ(column(1), (std::vector<Value>{T("a"), T("b")}));
  const auto chunks = chunks_of(col_path("id"));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].plain, (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(file_bytes(col_path("id")).size(), committed_a.size() + 20 + 4 + 16);
}

TEST_F(ColumnStoreTest, CutManifestTailDropsThatBatchAndNextWriteReplacesIt) {
  ASSERT_TRUE(write({{I(1), T("a")}}));
  const std::size_t first_record = file_bytes(manifest_path()).size();
  ASSERT_TRUE(write({{I(2), T("b")}, {I(3), T("c")}}));
  Bytes m = file_bytes(manifest_path());
  m.resize(first_record + (m.size() - first_record) / 2);
  write_bytes(manifest_path(), m);

  restart();
  EXPECT_EQ(row_count(), 1u);
  EXPECT_EQ(column(0), (std::vector<Value>{I(1)}));
  ASSERT_TRUE(write({{I(20), T("bb")}}));
  restart();
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(20)}));
  EXPECT_EQ(column(1), (std::vector<Value>{T("a"), T("bb")}));
}

TEST_F(ColumnStoreTest, RowCountComesFromTheManifestAlone) {
  ASSERT_TRUE(write({{I(1), T("a")}, {I(2), T("b")}}));
  ASSERT_TRUE(write({{I(3), T("c")}}));
  fs::remove(col_path("id"));
  write_bytes(col_path("name"), {0xFF, 0xFF});
  restart();
  auto state = store_->table_state(db(), "t");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->row_count, 3u);
  // A lost or cut file is an error: never fewer rows, never Nulls in place of the values.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto read = store_->read_column(db(), "t", schema_[i]);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message.find(col_path(schema_[i].name)), std::string::npos);
  }
}

// Damage in a column file costs the values from the damage on, nothing before it.
// Anything short of what the manifest committed is an error naming the file, never a column
// with Nulls (or any other value) in place of what was written.
TEST_F(ColumnStoreTest, DamagedColumnFileIsAnErrorNeverNulls) {
  schema_ = {{"n", DataType::kInt}};
  ASSERT_TRUE(write({{I(1)}, {I(2)}}));
  const std::size_t first = file_bytes(col_path("n")).size();
  ASSERT_TRUE(write({{I(3)}, {I(4)}}));
  ASSERT_TRUE(write({{I(5)}}));
  const Bytes full = file_bytes(col_path("n"));
  struct Case {
    const char* what;
    Bytes bytes;
    bool remove;
    std::string want;  // in the error message
  };
  Bytes short_len = full;
  short_len[first + 3] = 11;  // length field of chunk 2 below 12
  Bytes long_len = full;
  long_len[first + 3] = 200;  // chunk 2 claims more bytes than it has
  const Case cases[] = {
      {"cut inside chunk 2", Bytes(full.begin(), full.begin() + static_cast<long>(first + 10)),
       false, "committed bytes"},
      {"length below 12", short_len, false, "damaged chunk at byte " + std::to_string(first)},
      {"length past the end", long_len, false, "damaged chunk at byte " + std::to_string(first)},
      {"empty file", {}, false, "the file holds 0 of its"},
      {"file lost", {}, true, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.remove) {
      fs::remove(col_path("n"));
    } else {
      write_bytes(col_path("n"), c.bytes);
    }
    const auto read = store_->read_column(db(), "t", schema_[0]);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code, ErrorCode::kIo);
    EXPECT_NE(read.error().message.find(col_path("n")), std::string::npos) << read.error().message;
    EXPECT_NE(read.error().message.find(c.want), std::string::npos) << read.error().message;
  }
  // The intact file reads whole again.
  write_bytes(col_path("n"), full);
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2), I(3), I(4), I(5)}));
}

// A column file of an earlier build goes on being read; the chunks appended to it are sealed,
// and the whole column reads back in order, also after a restart.
TEST_F(ColumnStoreTest, FileOfAnEarlierBuildReadsOnAndNewChunksAreSealed) {
  schema_ = {{"n", DataType::kInt}};
  fs::create_directories(db() + "/t");
  write_bytes(col_path("n"), make_chunk({0, 0, 0, 1, 0, 0, 0, 2}));
  auto state = store_->table_state(db(), "t", schema_);  // adopts the file as its first batch
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->row_count, 2u);
  ASSERT_TRUE(write({{I(3)}}));
  const auto chunks = chunks_of(col_path("n"));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_FALSE(chunks[0].sealed);
  EXPECT_TRUE(chunks[1].sealed);
  restart();
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2), I(3)}));
}

// A sealed chunk that does not open as it is and where it is gives an error naming the file
// and the chunk, never a value: a changed nonce, ciphertext or tag byte, a chunk moved within
// its file or copied from another column's file, a chunk of the earlier, unauthenticated kind
// put after sealed ones.
TEST_F(ColumnStoreTest, AlteredOrMovedChunksAreErrorsNeverValues) {
  schema_ = {{"id", DataType::kInt}, {"n", DataType::kInt}};
  ASSERT_TRUE(write({{I(1), I(100)}}));
  ASSERT_TRUE(write({{I(2), I(200)}}));
  const Bytes full = file_bytes(col_path("n"));
  const Bytes other = file_bytes(col_path("id"));
  ASSERT_EQ(full.size(), 2 * (20u + 4 + 16));
  const std::size_t second = full.size() / 2;
  auto flipped = [&](std::size_t at) {
    Bytes b = full;
    b[at] ^= 0x01;
    return b;
  };
  const Bytes swapped = concat({Bytes(full.begin() + static_cast<long>(second), full.end()),
                                Bytes(full.begin(), full.begin() + static_cast<long>(second))});
  const Bytes from_other = concat({Bytes(full.begin(), full.begin() + static_cast<long>(second)),
                                   Bytes(other.begin() + static_cast<long>(second), other.end())});
  Bytes unsealed_after = Bytes(full.begin(), full.begin() + static_cast<long>(second));
  unsealed_after = concat({unsealed_after, make_chunk({0, 0, 0, 9})});
  unsealed_after.resize(full.size(), 0);  // keeps the committed length
  const struct {
    const char* what;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"nonce byte", flipped(second + 8), "chunk at byte " + std::to_string(second)},
      {"ciphertext byte", flipped(second + 20), "chunk at byte " + std::to_string(second)},
      {"tag byte", flipped(full.size() - 1), "chunk at byte " + std::to_string(second)},
      {"chunks swapped", swapped, "chunk at byte 0"},
      {"chunk from another file", from_other, "chunk at byte " + std::to_string(second)},
      {"unsealed chunk after sealed ones", unsealed_after,
       "unsealed chunk follows sealed ones at byte " + std::to_string(second)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(col_path("n"), c.bytes);
    const auto read = store_->read_column(db(), "t", schema_[1]);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().message.find(col_path("n")), std::string::npos)
        << read.error().message;
    EXPECT_NE(read.error().message.find(c.want), std::string::npos) << read.error().message;
  }
  write_bytes(col_path("n"), full);
  EXPECT_EQ(column(1), (std::vector<Value>{I(100), I(200)}));
}

// Values fewer than the manifest's non-null rows, or a timestamp text that does not read: the
// chunks are intact but the data is not what was committed.
TEST_F(ColumnStoreTest, MissingValuesAndUnreadableTimestampsAreErrors) {
  schema_ = {{"at", DataType::kTimestamp}};
  ASSERT_TRUE(write({{Value::from_timestamp(*Timestamp::from_fields(2024, 1, 2, 3, 4, 5, 0))}}));
  const std::string text = "2024-01-02 03:04:05";
  const Bytes good = file_bytes(col_path("at"));
  ASSERT_FALSE(good.empty());
  // Same length, same key: a chunk holding an unreadable text of the same size.
  std::string bad_text = text;
  bad_text[5] = '9';  // month 91
  Bytes plain = {0, 0, 0, static_cast<std::uint8_t>(bad_text.size())};
  plain.insert(plain.end(), bad_text.begin(), bad_text.end());
  write_bytes(col_path("at"), make_sealed_chunk(plain, col_path("at"), 0));
  auto read = store_->read_column(db(), "t", schema_[0]);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message.find("timestamp does not read"), std::string::npos)
      << read.error().message;
  // A chunk with no value for a non-null row.
  Bytes none = make_sealed_chunk({}, col_path("at"), 0);
  none.resize(good.size(), 0);  // keeps the committed length; the padding is no chunk
  write_bytes(col_path("at"), none);
  read = store_->read_column(db(), "t", schema_[0]);
  ASSERT_FALSE(read.ok());
  write_bytes(col_path("at"), good);
  EXPECT_TRUE(store_->read_column(db(), "t", schema_[0]).ok());
}

TEST_F(ColumnStoreTest, DeletedPositionsPersist) {
  ASSERT_TRUE(write({{I(1), T("a")}, {I(2), T("b")}, {I(3), T("c")}}));
  const std::uint64_t positions[] = {2, 0, 5};
  ASSERT_TRUE(store_->append_deleted(db(), "t", positions));
  ASSERT_TRUE(store_->append_deleted(db(), "t", {}));
  restart();
  auto state = store_->table_state(db(), "t");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->deleted_count, 3u);
  for (std::uint64_t p = 0; p < 7; ++p) {
    EXPECT_EQ((*state)->is_deleted(p), p == 0 || p == 2 || p == 5) << p;
  }
  // Deleted rows stay in the files: positions never move.
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2), I(3)}));
}

TEST_F(ColumnStoreTest, RefusedBatchesCommitNothing) {
  ASSERT_TRUE(write({{I(1), T("a")}}));
  const Bytes manifest = file_bytes(manifest_path());
  struct Case {
    const char* what;
    std::uint64_t start;
    std::vector<std::shared_ptr<const Row>> rows;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"start behind the files", 0, rows_from(0, {{I(9), T("x")}}),
       "Batch for table t starts at row 0"},
      {"start ahead of the files", 2, rows_from(2, {{I(9), T("x")}}),
       "Batch for table t starts at row 2"},
      {"row id not its position", 1, rows_from(5, {{I(9), T("x")}}),
       "Batch for table t: position 1"},
      {"value of another type", 1, rows_from(1, {{Value::from_double(1.0), T("x")}}),
       "Batch Write Errors: [\"Column id is Int but row 1 holds a Double value\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Status s = store_->batch_write(db(), "t", schema_, c.rows, c.start);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message.rfind(c.message_prefix, 0), 0u) << s.error().message;
    EXPECT_EQ(file_bytes(manifest_path()), manifest);
    EXPECT_EQ(column(0), (std::vector<Value>{I(1)}));
  }
}

TEST_F(ColumnStoreTest, OpenFailureIsReportedAndTheBatchCanBeRetried) {
  ASSERT_TRUE(write({{I(1), N}}));  // name has no file yet
  const std::size_t one_chunk = file_bytes(col_path("id")).size();
  fs::create_directory(col_path("name"));  // cannot be opened for writing
  Status s = store_->batch_write(db(), "t", schema_, rows_from(1, {{I(2), T("b")}}), 1);
  ASSERT_FALSE(s);
  const std::string want = "Batch Write Errors: [\"IO Error " + col_path("name") + ": ";
  EXPECT_EQ(s.error().message.rfind(want, 0), 0u) << s.error().message;
  EXPECT_EQ(row_count(), 1u);
  EXPECT_EQ(file_bytes(col_path("id")).size(), 2 * one_chunk);  // written, not committed
  EXPECT_EQ(column(0), (std::vector<Value>{I(1)}));

  fs::remove(col_path("name"));
  ASSERT_TRUE(store_->batch_write(db(), "t", schema_, rows_from(1, {{I(2), T("b")}}), 1));
  EXPECT_EQ(file_bytes(col_path("id")).size(), 2 * one_chunk);  // leftover cut off first
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2)}));
  EXPECT_EQ(column(1), (std::vector<Value>{N, T("b")}));
}

// A first batch that never commits leaves column bytes but no rows, also after a restart.
TEST_F(ColumnStoreTest, FailedFirstBatchOfANewTableLeavesNoRows) {
  // Reads as a missing file; writing through it fails (its target's folder does not exist).
  fs::create_directories(db() + "/t");
  fs::create_symlink(db() + "/missing/name.bin", col_path("name"));
  ASSERT_FALSE(store_->batch_write(db(), "t", schema_, rows_from(0, {{I(1), T("a")}}), 0));
  EXPECT_GT(file_bytes(col_path("id")).size(), 0u);
  restart();
  auto state = store_->table_state(db(), "t", schema_);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->row_count, 0u);
  EXPECT_TRUE(column(0).empty());
  fs::remove(col_path("name"));
  ASSERT_TRUE(store_->batch_write(db(), "t", schema_, rows_from(0, {{I(1), T("a")}}), 0));
  EXPECT_EQ(column(0), (std::vector<Value>{I(1)}));
  EXPECT_EQ(chunks_of(col_path("id")).size(), 1u);
}

// Committed bytes missing from a column file: appending would shift every later value of the
// column into the wrong rows, so the batch is refused and stays with the caller.
TEST_F(ColumnStoreTest, ColumnFileMissingCommittedBytesIsRefused) {
  ASSERT_TRUE(write({{I(1), T("a")}}));
  const Bytes id = file_bytes(col_path("id"));
  struct Case {
    const char* what;
    bool remove;
  };
  for (const Case& c : {Case{"one byte short", false}, Case{"file lost", true}}) {
    SCOPED_TRACE(c.what);
    if (c.remove) {
      fs::remove(col_path("id"));
    } else {
      write_bytes(col_path("id"), Bytes(id.begin(), id.end() - 1));
    }
    Status s = write({{I(2), T("b")}});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("committed bytes"), std::string::npos) << s.error().message;
    EXPECT_EQ(row_count(), 1u);
    EXPECT_EQ(column(1), (std::vector<Value>{T("a")}));
  }
}

TEST_F(ColumnStoreTest, EmptyBatchOnlyCreatesTheTableDirectory) {
  ASSERT_TRUE(store_->batch_write(db(), "t", schema_, {}, 0));
  EXPECT_TRUE(fs::is_directory(db() + "/t"));
  EXPECT_TRUE(fs::is_empty(db() + "/t"));
}

// A column's data larger than one chunk holds is split into several chunks of whole values.
TEST_F(ColumnStoreTest, OversizedColumnDataIsSplitIntoChunks) {
  restart(ColumnStoreOptions{2, 10});
  schema_ = {{"n", DataType::kInt}, {"s", DataType::kText}};
  ASSERT_TRUE(write({{I(1), T("abc")}, {I(2), N}, {I(3), T("de")}, {I(4), T("")}, {I(5), T("f")}}));
  const auto n_chunks = chunks_of(col_path("n"));
  ASSERT_EQ(n_chunks.size(), 3u);  // 8 + 8 + 4 bytes
  EXPECT_EQ(n_chunks[0].plain, (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(chunks_of(col_path("s")).size(), 3u);  // "abc" | "de" | "" "f"
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2), I(3), I(4), I(5)}));
  EXPECT_EQ(column(1), (std::vector<Value>{T("abc"), N, T("de"), T(""), T("f")}));
  auto state = store_->table_state(db(), "t");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)->column("n")->committed_bytes, file_bytes(col_path("n")).size());

  Status s = write({{I(6), T("0123456789")}});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("too long"), std::string::npos) << s.error().message;
}

// Files written without a manifest: every value is a row.
TEST_F(ColumnStoreTest, DecodesFilesWithoutManifestByDeclaredType) {
  fs::create_directories(db() + "/t");
  struct Case {
    DataType type;
    Bytes file;
    std::vector<Value> want;
  };
  const Case cases[] = {
      {DataType::kBool,
       make_chunk({1, 0, 2}),
       {Value::from_bool(true), Value::from_bool(false), Value::from_bool(false)}},
      {DataType::kInt,
       concat({make_chunk({0, 0, 0, 7, 0xFF}), make_chunk({0xFF, 0xFF, 0xFF, 0xFF})}),
       {I(7), I(-1)}},  // a chunk's short tail is skipped
      {DataType::kTimestamp,
       make_chunk(concat(
           {item("2024-01-02 03:04:05.250"), item("yesterday"), item("2024-01-02 03:04:05")})),
       {Value::from_timestamp(*Timestamp::from_fields(2024, 1, 2, 3, 4, 5, 250'000'000)), N,
        Value::from_timestamp(*Timestamp::from_fields(2024, 1, 2, 3, 4, 5, 0))}},
      {DataType::kText,
       make_chunk(concat({item("\xC3"), item("a\xE2\x82z"), item("\xC0\xAF"), item("\xED\xA0\x80"),
                          item("\xF0\x9F\x98\x80"), item("\xF4\x90\x80\x80")})),
       {T("\uFFFD"), T("a\uFFFDz"), T("\uFFFD\uFFFD"), T("\uFFFD\uFFFD\uFFFD"), T("\U0001F600"),
        T("\uFFFD\uFFFD\uFFFD\uFFFD")}},
      {DataType::kUuid, concat({make_chunk(item("u1")), {0, 0, 0, 5}}), {Value::from_uuid("u1")}},
      {DataType::kText, make_chunk(concat({item("ok"), {0, 0, 0, 9, 'x'}})), {T("ok")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(data_type_name(c.type));
    write_bytes(col_path("x"), c.file);
    EXPECT_EQ(store_->read_column_disk(db(), "t", "x", c.type).value(), c.want);
  }
  fs::remove(col_path("x"));
  EXPECT_TRUE(store_->read_column_disk(db(), "t", "x", DataType::kInt).value().empty());
  EXPECT_TRUE(store_->read_column_disk(db(), "nothing", "x", DataType::kInt).value().empty());
  EXPECT_FALSE(fs::exists(db() + "/nothing"));
}

// Old files are committed as they are before anything is appended, never cut off.
TEST_F(ColumnStoreTest, FilesWithoutManifestAreCommittedBeforeTheFirstBatch) {
  fs::create_directories(db() + "/t");
  write_bytes(col_path("id"),
              concat({make_chunk({0, 0, 0, 1, 0, 0, 0, 2}), make_chunk({0, 0, 0, 3})}));
  write_bytes(col_path("name"), make_chunk(concat({item("a"), item("b")})));
  EXPECT_EQ(row_count(), 0u);  // without the schema nothing is decrypted
  EXPECT_FALSE(store_->append_deleted(db(), "t", std::vector<std::uint64_t>{0}));

  auto adopted = store_->table_state(db(), "t", schema_);
  ASSERT_TRUE(adopted);
  EXPECT_EQ((*adopted)->row_count, 3u);
  ASSERT_TRUE(store_->batch_write(db(), "t", schema_, rows_from(3, {{I(4), T("d")}}), 3));
  restart();
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2), I(3), I(4)}));
  EXPECT_EQ(column(1), (std::vector<Value>{T("a"), T("b"), N, T("d")}));
}

TEST_F(ColumnStoreTest, BatchWriteCommitsFilesWithoutManifestByItself) {
  fs::create_directories(db() + "/t");
  write_bytes(col_path("id"), make_chunk({0, 0, 0, 1}));
  Status s = store_->batch_write(db(), "t", schema_, rows_from(0, {{I(2), T("b")}}), 0);
  ASSERT_FALSE(s);  // the caller's count was wrong: one row was already there
  EXPECT_EQ(row_count(), 1u);
  ASSERT_TRUE(store_->batch_write(db(), "t", schema_, rows_from(1, {{I(2), T("b")}}), 1));
  EXPECT_EQ(column(0), (std::vector<Value>{I(1), I(2)}));
  EXPECT_EQ(column(1), (std::vector<Value>{N, T("b")}));
}

// DROP and RESTORE replace a table's files; forgetting the cached state reads them again.
TEST_F(ColumnStoreTest, ForgottenStateIsReadAgain) {
  TempDir other;
  ColumnStore second(security::storage_keys_for_test(test_key()));
  ASSERT_TRUE(second.batch_write(other.path(), "t", schema_,
                                 rows_from(0, {{I(7), T("x")}, {I(8), T("y")}}), 0));
  const std::function<void()> forgets[] = {
      [&] { store_->forget_table(db(), "t"); },
      [&] { store_->forget_database(db()); },
  };
  for (const auto& forget : forgets) {
    fs::remove_all(db());
    ASSERT_TRUE(write({{I(1), T("a")}}));
    EXPECT_EQ(row_count(), 1u);
    fs::remove_all(db() + "/t");
    fs::copy(other.path() + "/t", db() + "/t", fs::copy_options::recursive);
    forget();
    EXPECT_EQ(row_count(), 2u);
    EXPECT_EQ(column(0), (std::vector<Value>{I(7), I(8)}));
  }
}

TEST_F(ColumnStoreTest, MillionRowIntColumnRoundTrips) {
  schema_ = {{"n", DataType::kInt}};
  constexpr std::size_t kRows = 1'000'000;
  std::vector<std::shared_ptr<const Row>> rows;
  rows.reserve(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    rows.push_back(
        std::make_shared<Row>(i, 1, 0, std::vector<Value>{I(static_cast<std::int32_t>(i * 7))}));
  }
  ASSERT_TRUE(store_->batch_write(db(), "t", schema_, rows, 0));
  const auto col = store_->read_column(db(), "t", schema_[0]).value();
  ASSERT_EQ(col->size(), kRows);
  EXPECT_FALSE(col->has_nulls());
  for (std::size_t i = 0; i < kRows; ++i) {
    if (col->ints()[i] != static_cast<std::int32_t>(i * 7)) {
      FAIL() << "row " << i;
    }
  }
}

// Readers running while the flusher writes see whole batches only, with the right values.
TEST_F(ColumnStoreTest, ConcurrentReadersSeeOnlyCommittedBatches) {
  schema_ = {{"n", DataType::kInt}, {"s", DataType::kText}};
  constexpr int kBatches = 40;
  constexpr int kBatchRows = 25;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    while (!done.load()) {
      const auto n = store_->read_column(db(), "t", schema_[0]).value();
      const auto s = store_->read_column(db(), "t", schema_[1], n->size()).value();
      if (n->size() % kBatchRows != 0 || s->size() != n->size()) ++bad;
      for (std::size_t i = 0; i < n->size(); ++i) {
        if (n->ints()[i] != static_cast<std::int32_t>(i) || s->text_at(i) != std::to_string(i)) {
          ++bad;
          break;
        }
      }
    }
  };
  std::thread r1(reader);
  std::thread r2(reader);
  for (int b = 0; b < kBatches; ++b) {
    std::vector<std::vector<Value>> values;
    for (int k = 0; k < kBatchRows; ++k) {
      const int id = b * kBatchRows + k;
      values.push_back({I(id), T(std::to_string(id))});
    }
    ASSERT_TRUE(write(std::move(values)));
  }
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(row_count(), static_cast<std::uint64_t>(kBatches * kBatchRows));
}

// A manifest whose row count no file could back (a forged or damaged count) is read as damage
// from that record on: readers never allocate for rows the files cannot hold.
TEST_F(ColumnStoreTest, RowCountBeyondWhatTheFilesHoldIsDamage) {
  ASSERT_TRUE(write({{Value::from_int(1), Value::from_text("a")}}));
  ManifestBatch huge;
  huge.row_count = std::uint64_t{1} << 40;
  huge.columns.push_back(ManifestBatchColumn{"id", std::uint64_t{1} << 42, {}});
  const std::vector<std::uint8_t> frame = encode_manifest_record(ManifestRecord{huge});
  {
    std::ofstream out(manifest_path(), std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(frame.data()),
              static_cast<std::streamsize>(frame.size()));
  }
  restart();
  EXPECT_EQ(row_count(), 1u);
  const std::vector<Value> ids = column(0);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], Value::from_int(1));
  // The next batch replaces the damaged record.
  ASSERT_TRUE(write({{Value::from_int(2), Value::from_text("b")}}));
  restart();
  EXPECT_EQ(row_count(), 2u);
}

}  // namespace
}  // namespace vorndb
