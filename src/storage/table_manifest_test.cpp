/*
 * Checks the table manifest in three layers: the bytes of one record, the in-memory state that
 * records build up, and the file on disk. The record tests encode a frame, strip its length and
 * CRC, and decode the body again. The state tests call apply directly and touch no file. The file
 * tests use a fixture with its own temporary directory, where they load, append and load again,
 * overwriting the manifest's bytes in between to imitate torn, damaged and replaced files.
 */
#include "storage/table_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/column_data.h"
#include "types/file_util.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for as long as the object lives; the destructor deletes it with
// everything a test left inside.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorndb-manifest-XXXXXX").string();
    // mkdtemp overwrites the X characters in the buffer it is given, hence the mutable string and
    // data().
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be read comes back as an empty vector, so a missing file and an empty one
// look the same to callers.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
  auto r = read_file(path);
  return r ? *r : std::vector<std::uint8_t>{};
}

// Truncates and rewrites an existing file in place, so it keeps its inode; a test that needs a new
// identity has to write another file and rename it.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

ManifestBatch batch(std::uint64_t rows, std::vector<ManifestBatchColumn> cols) {
  return ManifestBatch{rows, std::move(cols)};
}

// Builds a null bitmap the way a batch carries it: `rows` count from the batch's first row, and
// the size is rounded up to whole words. For rows 0, 64 and 129 of 130 that is three words with
// one bit set in each.
std::vector<std::uint64_t> nulls_of(std::initializer_list<std::uint64_t> rows, std::uint64_t n) {
  std::vector<std::uint64_t> words(bitmap_words(n), 0);
  for (std::uint64_t r : rows) bitmap_set(words, r);
  return words;
}

// Unpacks the first n bits to one element per row, so expectations can be written row by row;
// padding bits after n are not compared.
std::vector<bool> bits(const std::vector<std::uint64_t>& words, std::uint64_t n) {
  std::vector<bool> out;
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(bitmap_test(words, i));
  return out;
}

TEST(Crc32, MatchesStandardCheckValue) {
  const std::string s = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

TEST(ManifestRecord, FrameIsBigEndianLengthBodyAndCrc) {
  const std::vector<std::uint8_t> frame = encode_manifest_record(ManifestDeleted{{5}});
  const std::vector<std::uint8_t> body = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                          0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  // The body is 20 bytes: 4 for the kind, 8 for the number of positions and 8 for the single
  // position 5. With 8 bytes of length before it and 4 of CRC after it, the frame is 32.
  ASSERT_EQ(frame.size(), 8 + body.size() + 4);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 8),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 20}));
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 8, frame.end() - 4), body);
  const std::uint32_t crc = crc32(body);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.end() - 4, frame.end()),
            (std::vector<std::uint8_t>{
                static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)}));
}

TEST(ManifestRecord, BodiesRoundTrip) {
  const ManifestRecord records[] = {
      batch(3, {{"id", 28, {}}, {"name", 0, nulls_of({0, 1, 2}, 3)}}),
      batch(0, {}),
      batch(130, {{"x", 1u << 20, nulls_of({0, 64, 129}, 130)}}),
      ManifestDeleted{{}},
      ManifestDeleted{{0, 7, 1u << 30}},
  };
  for (const ManifestRecord& rec : records) {
    const auto frame = encode_manifest_record(rec);
    // Drops the 8 length bytes in front and the 4 CRC bytes behind, 12 in all, because the decoder
    // takes the bare body.
    const std::span<const std::uint8_t> body(frame.data() + 8, frame.size() - 12);
    auto back = decode_manifest_body(body);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, rec);
  }
}

TEST(ManifestRecord, MalformedBodiesAreRefused) {
  const auto good = encode_manifest_record(batch(2, {{"a", 8, {}}}));
  std::vector<std::uint8_t> body(good.begin() + 8, good.end() - 4);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"unknown kind", {2, 0, 0, 0}},
      {"cut", std::vector<std::uint8_t>(body.begin(), body.end() - 1)},
      {"trailing byte", body},
  };
  // Lengthens the "trailing byte" case, which has to stay last in the list for this to reach it.
  cases.back().bytes.push_back(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode_manifest_body(c.bytes));
  }
}

TEST(TableFileState, BatchesBuildNullBitmapsOverAllRows) {
  TableFileState s;
  // Batch 1: rows 0-2; b Null in row 1; c never named (Null everywhere).
  ASSERT_TRUE(s.apply(batch(3, {{"a", 28, {}}, {"b", 24, nulls_of({1}, 3)}})));
  // Batch 2: rows 3-4; a Null in both rows (no chunk), b has no Null.
  ASSERT_TRUE(s.apply(batch(2, {{"a", 0, nulls_of({0, 1}, 2)}, {"b", 24, {}}})));
  // Batch 3: rows 5-6; b missing from the record, c appears for the first time.
  ASSERT_TRUE(s.apply(batch(2, {{"a", 24, {}}, {"c", 20, nulls_of({1}, 2)}})));

  EXPECT_EQ(s.row_count, 7u);
  ASSERT_NE(s.column("a"), nullptr);
  // 28 + 0 + 24: the all-Null second batch wrote no chunk and adds nothing.
  EXPECT_EQ(s.column("a")->committed_bytes, 52u);
  EXPECT_EQ(bits(s.column("a")->nulls, 7),
            (std::vector<bool>{false, false, false, true, true, false, false}));
  EXPECT_EQ(s.column("b")->committed_bytes, 48u);
  // Row 1 comes from the first batch's own bitmap; rows 5 and 6 are Null because the third batch
  // does not name b.
  EXPECT_EQ(bits(s.column("b")->nulls, 7),
            (std::vector<bool>{false, true, false, false, false, true, true}));
  // c first appears at row 5, so rows 0-4 are filled in as Null afterwards; bit 1 of its batch
  // then lands on row 5 + 1 = 6.
  EXPECT_EQ(bits(s.column("c")->nulls, 7),
            (std::vector<bool>{true, true, true, true, true, false, true}));
  EXPECT_EQ(s.column("zzz"), nullptr);
}

TEST(TableFileState, ColumnWithoutNullsKeepsEmptyBitmap) {
  TableFileState s;
  ASSERT_TRUE(s.apply(batch(100, {{"a", 412, {}}})));
  ASSERT_TRUE(s.apply(batch(100, {{"a", 412, {}}})));
  EXPECT_TRUE(s.column("a")->nulls.empty());
}

TEST(TableFileState, DeletedPositionsIncludingRowsNotYetCommitted) {
  TableFileState s;
  ASSERT_TRUE(s.apply(batch(4, {})));
  ASSERT_TRUE(s.apply(ManifestDeleted{{1, 3, 6, 1, 3}}));
  // Five positions are given but 1 and 3 repeat, leaving three distinct ones. Position 6 counts
  // already, although only rows 0-3 are committed.
  EXPECT_EQ(s.deleted_count, 3u);
  ASSERT_TRUE(s.apply(batch(4, {})));  // rows 4-7: position 6 becomes a committed row
  EXPECT_TRUE(s.deleted_ahead.empty());
  for (std::uint64_t p = 0; p < 10; ++p) {
    EXPECT_EQ(s.is_deleted(p), p == 1 || p == 3 || p == 6) << p;
  }
  EXPECT_LE(s.deleted.size(), bitmap_words(s.row_count));
}

TEST(TableFileState, InconsistentRecordsAreRefusedWithoutEffect) {
  TableFileState s;
  ASSERT_TRUE(s.apply(batch(2, {{"a", 8, {}}})));
  const TableFileState before = s;
  // The limits are judged against the state so far: two rows are committed, so kMaxTableRows more
  // exceed the limit, and UINT64_MAX added to a's 8 bytes would wrap around. Positions count from
  // 0, so kMaxTableRows itself is already out of range.
  const ManifestRecord bad[] = {
      batch(2, {{"a", 8, {}}, {"a", 8, {}}}),   // duplicate column
      batch(70, {{"a", 8, nulls_of({1}, 3)}}),  // bitmap too short
      batch(kMaxTableRows, {}),                 // row limit
      batch(1, {{"a", UINT64_MAX, {}}}),        // byte count overflow
      ManifestDeleted{{kMaxTableRows}},
      batch(1, {{"\xFF", 4, {}}}),  // name not UTF-8
  };
  for (const ManifestRecord& r : bad) {
    EXPECT_FALSE(s.apply(r));
    EXPECT_EQ(s.row_count, before.row_count);
    EXPECT_EQ(s.column("a")->committed_bytes, 8u);
    EXPECT_EQ(s.deleted_count, 0u);
  }
}

class ManifestFile : public ::testing::Test {
 protected:
  std::string path() const { return dir_.path() + "/table.manifest"; }
  // A new object for each call is enough, since TableManifest holds only paths; what was read or
  // appended lives in the TableFileState the caller passes along.
  TableManifest manifest() const { return TableManifest(dir_.path()); }

  // Appends `records` through a fresh load each time; returns the frame end offsets.
  std::vector<std::size_t> append_all(const std::vector<ManifestRecord>& records) {
    std::vector<std::size_t> ends;
    for (const ManifestRecord& r : records) {
      auto state = manifest().load();
      EXPECT_TRUE(state);
      EXPECT_TRUE(manifest().append(*state, r));
      // The size after an append is the end of that frame, so ends[0] is also the offset where the
      // second record starts.
      ends.push_back(file_bytes(path()).size());
    }
    return ends;
  }

  TempDir dir_;
};

TEST_F(ManifestFile, MissingFileIsEmptyState) {
  auto s = manifest().load();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->has_manifest);
  EXPECT_EQ(s->row_count, 0u);
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ManifestFile, AppendedRecordsReadBackAndStateIsKeptCurrent) {
  auto s = manifest().load();
  ASSERT_TRUE(s);
  ASSERT_TRUE(manifest().append(*s, batch(2, {{"a", 24, {}}})));
  // Reuses the state the first append updated, with no load in between, so that append must have
  // left the state matching the file it wrote.
  ASSERT_TRUE(manifest().append(*s, ManifestDeleted{{0}}));
  EXPECT_EQ(s->row_count, 2u);
  EXPECT_EQ(s->manifest_bytes, file_bytes(path()).size());

  auto again = manifest().load();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_manifest);
  EXPECT_EQ(again->row_count, 2u);
  EXPECT_TRUE(again->is_deleted(0));
  EXPECT_EQ(again->column("a")->committed_bytes, 24u);
  EXPECT_EQ(again->manifest_bytes, s->manifest_bytes);
}

// A manifest cut at any byte of its last record reads as the records before it, and the next
// append replaces the torn tail.
TEST_F(ManifestFile, TornTailAtEveryOffsetIsIgnoredThenReplaced) {
  const auto ends =
      append_all({batch(2, {{"a", 24, {}}}), batch(3, {{"a", 28, nulls_of({2}, 3)}})});
  const std::vector<std::uint8_t> full = file_bytes(path());
  // Starts at ends[0], where the second record is missing entirely, and stops one byte short of
  // the complete file.
  for (std::size_t cut = ends[0]; cut < ends[1]; ++cut) {
    SCOPED_TRACE(cut);
    write_bytes(path(),
                std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
    auto s = manifest().load();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->row_count, 2u);
    EXPECT_EQ(s->manifest_bytes, ends[0]);
    // One cut, inside the length field, is enough to try the append. The next round rewrites the
    // file from `full`, so the added record does not carry over.
    if (cut == ends[0] + 5) {
      ASSERT_TRUE(manifest().append(*s, ManifestDeleted{{1}}));
      auto after = manifest().load();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->row_count, 2u);
      EXPECT_TRUE(after->is_deleted(1));
      // Equal sizes show that no bytes of the torn record remain behind the new one.
      EXPECT_EQ(after->manifest_bytes, file_bytes(path()).size());
    }
  }
}

TEST_F(ManifestFile, DamagedRecordEndsTheRead) {
  const auto ends = append_all({batch(1, {}), batch(1, {}), batch(1, {})});
  struct Case {
    const char* what;
    std::size_t offset;  // byte to flip
  };
  // Flipping 0x40 in byte 3 of the big-endian length adds 2^38, far more than the file holds.
  // Offset 12 is byte 4 of the body, just after the kind, where the row count begins.
  const Case cases[] = {
      {"length field", ends[0] + 3},
      {"body", ends[0] + 12},
      {"crc", ends[1] - 1},
  };
  const std::vector<std::uint8_t> full = file_bytes(path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes = full;
    bytes[c.offset] ^= 0x40;
    write_bytes(path(), bytes);
    auto s = manifest().load();
    ASSERT_TRUE(s);
    // The third record is intact but must not count: reading ends at the damaged second one,
    // leaving only the first batch's row.
    EXPECT_EQ(s->row_count, 1u);
    EXPECT_EQ(s->manifest_bytes, ends[0]);
  }
}

TEST_F(ManifestFile, AppendRefusesStateOfAShorterOrReplacedFile) {
  append_all({batch(1, {}), batch(1, {})});
  auto s = manifest().load();
  ASSERT_TRUE(s);
  const std::vector<std::uint8_t> full = file_bytes(path());

  write_bytes(path(), std::vector<std::uint8_t>(full.begin(), full.begin() + 10));
  // Each attempt works on a copy, so `s` still describes the file as loaded when the second case
  // needs it.
  TableFileState stale = *s;
  EXPECT_FALSE(manifest().append(stale, batch(1, {})));
  EXPECT_EQ(stale.row_count, 2u);

  // Same bytes in a new file (created while the old one still exists, so a new inode).
  write_bytes(path() + ".new", full);
  fs::rename(path() + ".new", path());
  stale = *s;
  EXPECT_FALSE(manifest().append(stale, batch(1, {})));
  // The replacement holds the same bytes, so only its identity can give it away; the refusal must
  // also leave it unmodified.
  EXPECT_EQ(file_bytes(path()), full);
}

TEST_F(ManifestFile, RefusedRecordLeavesFileUntouched) {
  append_all({batch(1, {{"a", 4, {}}})});
  const auto before = file_bytes(path());
  auto s = manifest().load();
  ASSERT_TRUE(s);
  EXPECT_FALSE(manifest().append(*s, batch(1, {{"a", 4, {}}, {"a", 4, {}}})));
  // The duplicate column has to be detected before anything is written, so not even a partial
  // frame may show up here.
  EXPECT_EQ(file_bytes(path()), before);
}

}  // namespace
}  // namespace vorndb
