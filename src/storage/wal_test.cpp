#include "storage/wal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <fstream>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/wal_test_util.h"
#include "security/test_keys.h"
#include "types/crc32.h"
#include "types/fault_file_system.h"
#include "types/file_util.h"
#include "types/record.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;

struct Logged {
  std::string table;
  std::uint64_t row_id;
  std::uint64_t created_tx;
  std::uint64_t deleted_tx;
  std::vector<Value> values;
  friend bool operator==(const Logged&, const Logged&) = default;
};

std::ostream& operator<<(std::ostream& os, const Logged& l) {
  return os << l.table << "#" << l.row_id << "(" << l.created_tx << "," << l.deleted_tx << ","
            << l.values.size() << " values)";
}

std::vector<Logged> replay_all(WAL& wal) {
  std::vector<Logged> out;
  (void)wal.replay([&](const std::string& table, const Row& row) {
    out.push_back({table, row.row_id, row.created_tx, row.deleted(), row.values});
  });
  return out;
}

std::vector<std::uint8_t> be64(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return out;
}

// Record bodies and frames, built independently of the WAL.
std::vector<std::uint8_t> body_of(const std::string& table, const Row& row) {
  std::vector<std::uint8_t> body;
  RecordWriter w(body);
  w.string(table);
  w.row(row);
  return body;
}

// A record framed as earlier builds wrote it (format 2): u64 big-endian length, body.
std::vector<std::uint8_t> v2_frame(const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out = be64(body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// An insert record of created_tx 1, and a control record, in format 2.
std::vector<std::uint8_t> framed(const std::string& table, std::uint64_t row_id,
                                 std::vector<Value> values) {
  return v2_frame(body_of(table, Row(row_id, 1, 0, std::move(values))));
}
std::vector<std::uint8_t> control(std::uint64_t kind, std::uint64_t value) {
  return v2_frame(body_of("", Row(kind, value, 0, {})));
}
// A segment start; frames of both formats are 8 bytes before the body.
const std::vector<std::uint8_t> kSegment = control(1, WAL::kFormatVersion);
// A sealed record (format 4) is as long as the format-2 frame of its body plus its nonce and
// tag.
constexpr std::size_t kSealedExtra = 12 + 16;

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Format 3: the file header and a frame (u32 LE length, u32 LE CRC-32 of generation, length
// and body).
std::vector<std::uint8_t> v3_header(std::uint64_t generation) {
  std::vector<std::uint8_t> out = {'V', 'O', 'R', 'N', 'W', 'A', 'L', '3'};
  put_le(out, generation, 8);
  return out;
}
std::vector<std::uint8_t> v3_frame(std::uint64_t generation,
                                   const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> covered;
  put_le(covered, generation, 8);
  put_le(covered, body.size(), 4);
  std::vector<std::uint8_t> out;
  put_le(out, body.size(), 4);
  put_le(out, crc32(body, crc32(covered)), 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
std::uint64_t generation_of(const std::vector<std::uint8_t>& file) {
  std::uint64_t g = 0;
  for (std::size_t i = 16; i-- > 8 && file.size() >= 16;) g = (g << 8) | file[i];
  return g;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Format 4, read independently of the WAL: the records of a file, each with its offset, its
// frame bytes and its body opened with `key` (empty when it does not open).
struct SealedRecord {
  std::size_t offset = 0;
  std::size_t frame_bytes = 0;
  bool crc_ok = false;
  std::optional<std::vector<std::uint8_t>> body;
};
std::uint64_t le_at(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}
std::vector<std::uint8_t> generation_and_length(std::uint64_t generation, std::uint64_t n) {
  std::vector<std::uint8_t> out;
  put_le(out, generation, 8);
  put_le(out, n, 4);
  return out;
}
std::vector<SealedRecord> sealed_records(const std::vector<std::uint8_t>& file,
                                         const security::Key& key = security::fixed_test_key()) {
  std::vector<SealedRecord> out;
  if (file.size() < 16 || std::string(file.begin(), file.begin() + 8) != "VORNWAL4") return out;
  const std::uint64_t g = generation_of(file);
  for (std::size_t at = 16; file.size() - at >= 20;) {
    const std::uint64_t n = le_at(file, at, 4);
    if (n == 0 || n + 36 > file.size() - at) break;
    SealedRecord r;
    r.offset = at;
    r.frame_bytes = static_cast<std::size_t>(n) + 36;
    const auto head = generation_and_length(g, n);
    r.crc_ok = crc32(std::span(file).subspan(at + 8, r.frame_bytes - 8), crc32(head)) ==
               le_at(file, at + 4, 4);
    security::Nonce nonce{};
    std::copy_n(file.begin() + static_cast<long>(at + 8), nonce.size(), nonce.begin());
    auto opened = security::open_sealed(key, nonce, head,
                                        std::span(file).subspan(at + 20, n + 16));
    if (opened) r.body = *opened;
    out.push_back(std::move(r));
    at += r.frame_bytes;
  }
  return out;
}
// Sets the CRC of the format-4 record at `at` to match its bytes.
void fix_crc(std::vector<std::uint8_t>& file, std::size_t at) {
  const std::uint64_t n = le_at(file, at, 4);
  const std::uint32_t crc =
      crc32(std::span(file).subspan(at + 8, static_cast<std::size_t>(n) + 28),
            crc32(generation_and_length(generation_of(file), n)));
  for (int i = 0; i < 4; ++i) file[at + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (8 * i));
}

class WalTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() /
            ("vorndb_wal_test_" + std::to_string(::getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string log_path() const { return dir_ + "/wal.log"; }
  std::vector<std::uint8_t> file_bytes() const {
    auto r = read_file(log_path());
    return r ? *r : std::vector<std::uint8_t>{};
  }
  // The first `n` bytes of the file: the log without the zeros preallocated after it.
  std::vector<std::uint8_t> file_prefix(std::uint64_t n) const {
    std::vector<std::uint8_t> all = file_bytes();
    all.resize(std::min<std::size_t>(all.size(), static_cast<std::size_t>(n)));
    return all;
  }
  void write_log(const std::vector<std::uint8_t>& bytes) const {
    fs::create_directories(dir_);
    std::ofstream(log_path(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  std::string dir_;
};

TEST_F(WalTest, InsertRecordHasExactBytes) {
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  EXPECT_TRUE(fs::exists(log_path()));
  ASSERT_TRUE(wal.log_insert("t", Row(1, 5, 0, {Value::from_int(7)})));
  ASSERT_TRUE(wal.fsync());
  const std::uint64_t g = generation_of(file_bytes());
  EXPECT_NE(g, 0u);
  const std::vector<std::uint8_t> segment_body = {
      0, 0, 0, 0, 0, 0, 0, 0,  // empty table name
      1, 0, 0, 0, 0, 0, 0, 0,  // row_id 1: a segment
      2, 0, 0, 0, 0, 0, 0, 0,  // created_tx: record format 2
      0, 0, 0, 0, 0, 0, 0, 0,  // deleted_tx
      0, 0, 0, 0, 0, 0, 0, 0,  // no values
  };
  const std::vector<std::uint8_t> insert_body = {
      1, 0, 0, 0, 0, 0, 0, 0, 't',  // table name
      1, 0, 0, 0, 0, 0, 0, 0,       // row_id
      5, 0, 0, 0, 0, 0, 0, 0,       // created_tx
      0, 0, 0, 0, 0, 0, 0, 0,       // deleted_tx
      1, 0, 0, 0, 0, 0, 0, 0,       // one value
      1, 0, 0, 0, 7, 0, 0, 0,       // Int 7
  };
  std::vector<std::uint8_t> all = file_bytes();
  EXPECT_EQ(std::string(all.begin(), all.begin() + 8), "VORNWAL4");
  EXPECT_EQ(le_at(all, 16, 4), 40u);  // N of the segment record, little-endian
  auto records = sealed_records(all);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) EXPECT_TRUE(r.crc_ok);
  EXPECT_EQ(records[0].body, segment_body);
  EXPECT_EQ(records[1].body, insert_body);
  // Each record: N, CRC, nonce, the sealed body, the tag.
  const std::size_t end = 16 + (8 + 12 + 40 + 16) + (8 + 12 + insert_body.size() + 16);
  EXPECT_EQ(records[1].offset + records[1].frame_bytes, end);
  EXPECT_EQ(wal.end_position(), end);
  EXPECT_EQ(wal.record_count(), 2u);
  // Zeros after the records, laid down ahead of the next ones.
  EXPECT_GE(all.size(), end + WAL::kPreallocateBytes / 2);
  EXPECT_TRUE(std::all_of(all.begin() + static_cast<std::ptrdiff_t>(end), all.end(),
                          [](std::uint8_t b) { return b == 0; }));
  // The statement's commit record.
  ASSERT_TRUE(wal.log_commit(5));
  ASSERT_TRUE(wal.fsync());
  records = sealed_records(file_bytes());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].body, body_of("", Row(2, 5, 0, {})));
  EXPECT_EQ(generation_of(file_bytes()), g);
  EXPECT_EQ(file_bytes().size(), all.size());  // the records overwrote zeros
}

TEST_F(WalTest, DeletionRecordCarriesTransactionAndNoValues) {
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  ASSERT_TRUE(wal.log_delete("t", 4, 9));
  ASSERT_TRUE(wal.fsync());
  const std::uint64_t g = generation_of(file_bytes());
  const std::vector<std::uint8_t> deletion = {
      1, 0, 0, 0, 0, 0, 0, 0, 't',                        // table
      4, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,    // row_id 4, created_tx 0
      9, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,    // deleted_tx 9, no values
  };
  EXPECT_NE(g, 0u);
  const auto records = sealed_records(file_bytes());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].body, body_of("", Row(1, WAL::kFormatVersion, 0, {})));
  EXPECT_EQ(records[1].body, deletion);
  EXPECT_FALSE(wal.log_delete("t", 4, 0));  // would read back as an insert
  EXPECT_EQ(wal.record_count(), 2u);
}

TEST_F(WalTest, ReplayGivesInsertsAndDeletionsInOrder) {
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  auto ts = Timestamp::from_fields(2024, 1, 2, 3, 4, 5, 250'000'000);
  ASSERT_TRUE(ts);
  const std::vector<Value> all = {Value::null(),
                                  Value::from_int(-3),
                                  Value::from_float(2.5f),
                                  Value::from_double(-0.0),
                                  Value::from_bool(true),
                                  Value::from_text("héllo"),
                                  Value::from_timestamp(*ts),
                                  Value::from_uuid("123e4567-e89b-12d3-a456-426614174000")};
  ASSERT_TRUE(wal.log_insert("a", Row(0, 3, 0, all)));
  ASSERT_TRUE(wal.log_insert("b", Row(0, 4, 77, {Value::from_int(1)})));  // stamp not logged
  ASSERT_TRUE(wal.log_delete("a", 0, 6));
  ASSERT_TRUE(wal.log_insert("a", Row(1, 6, 0, {})));
  for (const std::uint64_t tx : {3, 4, 6}) ASSERT_TRUE(wal.log_commit(tx));
  const std::vector<Logged> want = {{"a", 0, 3, 0, all},
                                    {"b", 0, 4, 0, {Value::from_int(1)}},
                                    {"a", 0, 0, 6, {}},
                                    {"a", 1, 6, 0, {}}};
  EXPECT_EQ(replay_all(wal), want);  // replay writes out the buffer first
  EXPECT_EQ(replay_all(wal), want);  // and leaves the file as it was
  EXPECT_EQ(wal.record_count(), 8u);  // a segment record, 4 data records, 3 commits
}

TEST_F(WalTest, RecordsStayBufferedUntilSyncOrFullBuffer) {
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  ASSERT_TRUE(wal.log_insert("t", Row(0, 1, 0, {Value::from_int(1)})));
  EXPECT_EQ(fs::file_size(log_path()), 0u);
  const std::string big(100'000, 'x');
  std::uint64_t appended = 0;
  while (fs::file_size(log_path()) == 0) {
    ASSERT_TRUE(wal.log_insert("t", Row(1, 1, 0, {Value::from_text(big)})));
    ASSERT_LT(++appended, 20u);
  }
  EXPECT_GE(fs::file_size(log_path()), WAL::kBufferBytes);
  ASSERT_TRUE(wal.fsync());
  // The file holds the log and zeros preallocated after it.
  EXPECT_GE(fs::file_size(log_path()), wal.end_position() + WAL::kPreallocateBytes / 2);
}

TEST_F(WalTest, LogCutInsideLastRecordReplaysOnlyCompleteRecords) {
  std::vector<std::uint8_t> log;
  for (std::uint64_t i = 0; i < 2; ++i) {
    const auto rec = framed("t", i, {Value::from_int(static_cast<std::int32_t>(i))});
    log.insert(log.end(), rec.begin(), rec.end());
  }
  const std::size_t last_start = log.size();
  const auto last = framed("t", 2, {Value::from_text("last"), Value::null()});
  log.insert(log.end(), last.begin(), last.end());

  for (std::size_t cut = last_start; cut <= log.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_log(
        std::vector<std::uint8_t>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    // Opening converted the file to the current format, holding its valid records only.
    const auto converted = file_bytes();
    ASSERT_GE(converted.size(), 16u);
    EXPECT_EQ(std::string(converted.begin(), converted.begin() + 8), "VORNWAL4");
    const std::vector<Logged> got = replay_all(wal);
    const std::size_t complete = cut == log.size() ? 3 : 2;
    ASSERT_EQ(got.size(), complete);
    for (std::size_t i = 0; i < complete; ++i) EXPECT_EQ(got[i].row_id, i);
    // A record appended after the torn tail is replayed too: the tail was cut off first.
    ASSERT_TRUE(wal.log_insert("t", Row(9, 1, 0, {})));
    ASSERT_TRUE(wal.log_commit(1));
    const std::vector<Logged> again = replay_all(wal);
    ASSERT_EQ(again.size(), complete + 1);
    EXPECT_EQ(again.back().row_id, 9u);
  }
}

// An UPDATE logs the deletion of the old version and the new version as one pair. Wherever a
// crash cuts the file, replay gives the pair whole or not at all: a deletion without its new
// version would lose the row.
TEST_F(WalTest, UpdatePairReplaysWholeOrNotAtAllWhereverTheLogIsCut) {
  std::vector<std::uint8_t> log;
  {
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    ASSERT_TRUE(wal.log_insert("t", Row(0, 1, 0, {Value::from_int(1)})));
    ASSERT_TRUE(wal.log_commit(1));
    ASSERT_TRUE(wal.log_update("t", 0, Row(1, 5, 0, {Value::from_int(2)}), 5));
    ASSERT_TRUE(wal.log_commit(5));
    ASSERT_TRUE(wal.fsync());
    log = file_prefix(wal.end_position());
  }
  const std::vector<Logged> whole = {{"t", 0, 1, 0, {Value::from_int(1)}},
                                     {"t", 0, 5, 5, {}},
                                     {"t", 1, 5, 0, {Value::from_int(2)}}};
  const auto records = sealed_records(log);  // segment, insert, commit, update pair, commit
  ASSERT_EQ(records.size(), 6u);
  const std::size_t first_end = records[2].offset + records[2].frame_bytes;
  for (std::size_t cut = first_end; cut <= log.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_log(
        std::vector<std::uint8_t>(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(cut)));
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    const std::vector<Logged> got = replay_all(wal);
    if (cut == log.size()) {
      EXPECT_EQ(got, whole);
    } else {
      EXPECT_EQ(got, std::vector<Logged>(whole.begin(), whole.begin() + 1));
    }
  }
}

// A flagged deletion pairs only with the insert that directly follows it from the same
// transaction and table; plain deletions are delivered on their own as before.
TEST_F(WalTest, UpdatePairNeedsItsOwnNewVersionRightAfterIt) {
  auto deletion = [](std::uint64_t row_id, std::uint64_t created, std::uint64_t tx) {
    std::vector<std::uint8_t> body;
    RecordWriter w(body);
    w.string("t");
    w.row(Row(row_id, created, tx, {}));
    std::vector<std::uint8_t> out = be64(body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  std::vector<std::uint8_t> log;
  auto add = [&log](const std::vector<std::uint8_t>& rec) {
    log.insert(log.end(), rec.begin(), rec.end());
  };
  add(deletion(0, 7, 7));                        // flagged, followed by tx 1's insert: dropped
  add(framed("t", 5, {Value::from_int(5)}));     // (framed writes created_tx 1)
  add(deletion(1, 0, 8));                        // plain deletion: kept
  add(deletion(2, 1, 1));                        // flagged, followed by its new version: kept
  add(framed("t", 6, {Value::from_int(6)}));
  add(deletion(3, 9, 9));                        // flagged, at the end: dropped
  write_log(log);
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  const std::vector<Logged> want = {{"t", 5, 1, 0, {Value::from_int(5)}},
                                    {"t", 1, 0, 8, {}},
                                    {"t", 2, 1, 1, {}},
                                    {"t", 6, 1, 0, {Value::from_int(6)}}};
  EXPECT_EQ(replay_all(wal), want);
}

TEST_F(WalTest, ReplayStopsAtBadLengthsAndSkipsUndecodableBodies) {
  const auto r0 = framed("t", 0, {Value::from_int(0)});
  const auto r1 = framed("t", 1, {Value::from_int(1)});
  std::vector<std::uint8_t> bad_tag_body = r1;  // value tag 9 does not exist
  bad_tag_body[8 + 9 + 24 + 8] = 9;
  std::vector<std::uint8_t> bad_utf8 = framed("t", 5, {});
  bad_utf8[8 + 8] = 0xff;                                                // table name byte
  const std::vector<std::uint8_t> trailing = cat({be64(3), {1, 2, 3}});  // decodes to nothing
  // The same records in format 3, generation 7.
  const std::uint64_t g = 7;
  const auto b0 = body_of("t", Row(0, 1, 0, {Value::from_int(0)}));
  const auto b1 = body_of("t", Row(1, 1, 0, {Value::from_int(1)}));
  const auto h = v3_header(g);
  const auto f0 = v3_frame(g, b0);
  const auto f1 = v3_frame(g, b1);
  std::vector<std::uint8_t> bad_crc = f1;
  bad_crc[4] ^= 1;
  std::vector<std::uint8_t> flipped_body = f1;
  flipped_body.back() ^= 0x80;
  const auto zero_length = std::vector<std::uint8_t>(8, 0);
  std::vector<std::uint8_t> beyond = f1;
  beyond[2] = 1;  // N grows by 64 KiB

  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    std::vector<std::uint64_t> want_ids;
  };
  const Case cases[] = {
      {"empty file", {}, {}},
      {"zero length ends replay", cat({r0, be64(0), r1}), {0}},
      {"length beyond the file", cat({r0, be64(1'000'000), r1}), {0}},
      {"huge length", cat({r0, be64(~0ULL), r1}), {0}},
      {"short header", cat({r0, {0, 0, 0}}), {0}},
      {"undecodable value skipped", cat({r0, bad_tag_body, r1}), {0, 1}},
      {"invalid table name skipped", cat({bad_utf8, r1}), {1}},
      {"garbage body skipped", cat({trailing, r0}), {0}},
      {"format 3", cat({v3_header(g), f0, f1}), {0, 1}},
      {"format 3, header only", v3_header(g), {}},
      {"format 3, header cut short: nothing", std::vector<std::uint8_t>(h.begin(), h.end() - 1),
       {}},
      {"CRC field damaged ends replay", cat({v3_header(g), f0, bad_crc, f1}), {0}},
      {"body damaged ends replay", cat({v3_header(g), f0, flipped_body, f1}), {0}},
      {"another generation's record ends replay",
       cat({v3_header(g), f0, v3_frame(g + 1, b1), f1}), {0}},
      {"zero length ends replay", cat({v3_header(g), f0, zero_length, f1}), {0}},
      {"length beyond the file", cat({v3_header(g), f0, beyond}), {0}},
      {"record cut short", cat({v3_header(g), f0, std::vector<std::uint8_t>(f1.begin(),
                                                                            f1.end() - 1)}),
       {0}},
      {"format 3 undecodable body skipped",
       cat({v3_header(g), v3_frame(g, {1, 2, 3}), f1}), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_log(c.file);
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    std::vector<std::uint64_t> ids;
    for (const Logged& l : replay_all(wal)) ids.push_back(l.row_id);
    EXPECT_EQ(ids, c.want_ids);
  }
}

TEST_F(WalTest, MissingLogReplaysAsEmptyAndIsRecreated) {
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  fs::remove(log_path());
  EXPECT_TRUE(replay_all(wal).empty());
  ASSERT_TRUE(wal.log_insert("t", Row(0, 1, 0, {})));
  ASSERT_TRUE(wal.fsync());
  EXPECT_GT(fs::file_size(log_path()), 0u);
}

TEST_F(WalTest, WriterLeftClosedByFailedReplayReopensOnNextAppend) {
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  ASSERT_TRUE(wal.log_insert("t", Row(0, 1, 0, {})));
  // The database directory turns into a file: the log's metadata cannot be read.
  const std::string moved = dir_ + ".moved";
  fs::rename(dir_, moved);
  { std::ofstream(dir_) << "x"; }
  EXPECT_FALSE(wal.replay([](const std::string&, const Row&) {}));
  // No writer can be opened, so the bytes written before cannot be synced: never "done".
  EXPECT_FALSE(wal.fsync());
  EXPECT_FALSE(wal.log_insert("t", Row(1, 1, 0, {})));
  fs::remove(dir_);
  fs::rename(moved, dir_);
  ASSERT_TRUE(wal.log_insert("t", Row(2, 1, 0, {})));
  ASSERT_TRUE(wal.log_commit(1));
  std::vector<std::uint64_t> ids;
  for (const Logged& l : replay_all(wal)) ids.push_back(l.row_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 2}));  // written out before the replay closed it
  fs::remove_all(moved);
}

// Emptying writes a new file header with a new generation over the old one and keeps the
// file's length: the old records stay in the file but never replay, also where new records
// end before them.
TEST_F(WalTest, TruncateStartsANewGenerationAndStaleRecordsNeverReplay) {
  auto wal_log = open_log(dir_);
  WAL& wal = *wal_log;
  for (std::uint64_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(wal.log_insert("t", Row(i, 0, 0, {Value::from_text(std::string(50, 'x'))})));
  }
  ASSERT_TRUE(wal.fsync());
  ASSERT_TRUE(wal.log_insert("t", Row(1, 1, 0, {Value::from_int(2)})));  // still buffered
  const std::vector<std::uint8_t> before = file_bytes();
  ASSERT_TRUE(wal.truncate());
  EXPECT_EQ(wal.record_count(), 0u);
  const std::vector<std::uint8_t> emptied = file_bytes();
  EXPECT_EQ(emptied.size(), before.size());
  const std::uint64_t g = generation_of(emptied);
  EXPECT_NE(g, generation_of(before));
  EXPECT_EQ(std::vector<std::uint8_t>(emptied.begin() + 16, emptied.end()),
            std::vector<std::uint8_t>(before.begin() + 16, before.end()));

  ASSERT_TRUE(wal.log_insert("t", Row(2, 1, 0, {Value::from_int(3)})));
  ASSERT_TRUE(wal.log_commit(1));
  ASSERT_TRUE(wal.fsync());
  // The emptied file starts a new segment; stale records of the old generation follow.
  EXPECT_EQ(generation_of(file_bytes()), g);
  const auto records = sealed_records(file_bytes());
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].body, body_of("", Row(1, WAL::kFormatVersion, 0, {})));
  EXPECT_EQ(records[1].body, body_of("t", Row(2, 1, 0, {Value::from_int(3)})));
  EXPECT_EQ(records[2].body, body_of("", Row(2, 1, 0, {})));
  wal.abandon();  // as a crash leaves it: no rewrite on the way out
  auto reopened = open_log(dir_);
  const auto got = replay_all(*reopened);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].row_id, 2u);
}

// A log that ended cleanly (only zeros after its records) is opened as it is: same file, same
// generation, its room kept; the next records follow the old ones.
TEST_F(WalTest, ReopeningALogFollowedByZerosKeepsItsFileAndRoom) {
  {
    auto wal_log = open_log(dir_);
    ASSERT_TRUE(wal_log->log_insert("t", Row(1, 0, 0, {Value::from_int(1)})));
    ASSERT_TRUE(wal_log->fsync());
  }
  const std::vector<std::uint8_t> before = file_bytes();
  const auto inode = [&] {
    struct stat st {};
    return ::stat(log_path().c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto inode_before = inode();
  auto wal_log = open_log(dir_);
  EXPECT_EQ(file_bytes(), before);
  EXPECT_EQ(inode(), inode_before);  // not rewritten
  ASSERT_TRUE(wal_log->log_insert("t", Row(2, 0, 0, {Value::from_int(2)})));
  ASSERT_TRUE(wal_log->fsync());
  EXPECT_EQ(generation_of(file_bytes()), generation_of(before));
  EXPECT_EQ(file_bytes().size(), before.size());
  std::vector<std::uint64_t> ids;
  for (const Logged& l : replay_all(*wal_log)) ids.push_back(l.row_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
}

// A damaged record with intact records of the same generation after it (a power loss among
// unsynced writes, or a change on disk) ends the log. Opening rewrites the file with just the
// valid records, so records appended afterwards are never followed by those stale ones at
// replay.
TEST_F(WalTest, RecordsAfterADamagedOneNeverComeBackBehindNewRecords) {
  std::vector<std::uint8_t> log;
  std::uint64_t record_bytes = 0;
  {
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    // Transaction 0 needs no commit record; the records all have one size.
    for (std::uint64_t i = 1; i <= 5; ++i) {
      ASSERT_TRUE(wal.log_insert("t", Row(i, 0, 0, {Value::from_int(static_cast<int>(i))})));
    }
    ASSERT_TRUE(wal.fsync());
    log = file_bytes();
  }
  const auto records = sealed_records(log);
  ASSERT_EQ(records.size(), 6u);  // segment, rows 1 to 5
  record_bytes = records[1].frame_bytes;
  // Damage record 3's body.
  const std::size_t third = records[3].offset;
  log[third + record_bytes - 1] ^= 0xff;
  write_log(log);
  {
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    std::vector<std::uint64_t> ids;
    for (const Logged& l : replay_all(wal)) ids.push_back(l.row_id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
    // A record of the same size would end exactly where record 4 begins.
    ASSERT_TRUE(wal.log_insert("t", Row(9, 0, 0, {Value::from_int(9)})));
    ASSERT_TRUE(wal.fsync());
    wal.abandon();
  }
  auto wal_log = open_log(dir_);
  std::vector<std::uint64_t> ids;
  for (const Logged& l : replay_all(*wal_log)) ids.push_back(l.row_id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 9}));
}

TEST_F(WalTest, TruncateThroughKeepsRecordsAfterPosition) {
  // Transaction 0 needs no commit record: these cases are about positions and bytes.
  const Row row(0, 0, 0, {Value::from_text(std::string(100, 'x'))});
  struct Case {
    const char* name;
    std::uint64_t threshold;
    int before;  // records before the position
    int after;   // records appended after it
    std::size_t want_records;
  };
  const Case cases[] = {
      {"nothing after: emptied", 1 << 20, 3, 0, 0},
      {"small prefix: left alone", 1 << 20, 3, 2, 5},
      {"large prefix: tail copied", 1, 3, 2, 2},
      {"empty log stays empty", 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto wal_log = open_log(dir_, c.threshold);
    WAL& wal = *wal_log;
    for (int i = 0; i < c.before; ++i) ASSERT_TRUE(wal.log_insert("t", row));
    const std::uint64_t p = wal.end_position();
    for (int i = 0; i < c.after; ++i) {
      ASSERT_TRUE(wal.log_insert("t", Row(100 + static_cast<std::uint64_t>(i), 0, 0, {})));
    }
    const std::uint64_t end = wal.end_position();
    ASSERT_TRUE(wal.truncate_through(p));
    EXPECT_EQ(wal.end_position(), end);  // positions do not move
    // A non-empty file starts with its segment record.
    EXPECT_EQ(wal.record_count(), c.want_records + (c.want_records > 0 ? 1 : 0));
    EXPECT_FALSE(fs::exists(dir_ + "/wal.log.tmp"));
    const auto got = replay_all(wal);
    ASSERT_EQ(got.size(), c.want_records);
    if (c.want_records == 2) {
      EXPECT_EQ(got[0].row_id, 100u);
      EXPECT_EQ(got[1].row_id, 101u);
    }
  }
}

// A failing table keeps only its own records before the position; the others' go once they
// are worth a rewrite. Update pairs of the kept table stay whole; later records keep their
// positions, so a later truncate_through still empties the log.
TEST_F(WalTest, RetainThroughKeepsOnlyTheNamedTablesBeforeThePosition) {
  const Row big(0, 1, 0, {Value::from_text(std::string(100, 'x'))});
  struct Case {
    const char* name;
    std::uint64_t threshold;
    std::vector<std::string> want;  // tables of the records left, in order
  };
  const Case cases[] = {
      {"others' bytes below the threshold: left alone", 1 << 20,
       {"a", "bad", "a", "bad", "bad", "a", "later"}},
      {"others' records dropped", 1, {"bad", "bad", "bad", "later"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto wal_log = open_log(dir_, c.threshold);
    WAL& wal = *wal_log;
    ASSERT_TRUE(wal.log_insert("a", big));
    ASSERT_TRUE(wal.log_insert("bad", Row(0, 1, 0, {Value::from_int(1)})));
    ASSERT_TRUE(wal.log_insert("a", big));
    ASSERT_TRUE(wal.log_update("bad", 0, Row(1, 5, 0, {Value::from_int(2)}), 5));
    ASSERT_TRUE(wal.log_insert("a", big));
    const std::uint64_t p = wal.end_position();
    ASSERT_TRUE(wal.log_insert("later", Row(9, 1, 0, {})));
    ASSERT_TRUE(wal.log_commit(1));
    ASSERT_TRUE(wal.log_commit(5));
    const std::uint64_t end = wal.end_position();
    ASSERT_TRUE(wal.retain_through(p, {"bad"}));
    EXPECT_EQ(wal.end_position(), end);
    EXPECT_FALSE(fs::exists(dir_ + "/wal.log.tmp"));
    std::vector<std::string> tables;
    for (const Logged& l : replay_all(wal)) tables.push_back(l.table);
    // Replay hands the update pair's deletion over with its new version: both stay.
    EXPECT_EQ(tables, c.want);
    // Once everything is durable, the kept records go too.
    ASSERT_TRUE(wal.truncate_through(wal.end_position()));
    EXPECT_TRUE(replay_all(wal).empty());
  }
}

// A statement's records count only with its commit record: a crash that cuts the file
// anywhere keeps every statement whole or drops it whole.
TEST_F(WalTest, StatementsReplayWholeOrNotAtAllWhereverTheLogIsCut) {
  std::vector<std::uint8_t> full;
  {
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    // Statement 5: three inserts; statement 6: an update pair and a deletion; statement 7
    // never commits. Their records interleave as concurrent statements' do.
    ASSERT_TRUE(wal.log_insert("t", Row(0, 5, 0, {Value::from_int(1)})));
    ASSERT_TRUE(wal.log_insert("t", Row(1, 5, 0, {Value::from_int(2)})));
    ASSERT_TRUE(wal.log_update("t", 0, Row(3, 6, 0, {Value::from_int(9)}), 6));
    ASSERT_TRUE(wal.log_insert("t", Row(2, 5, 0, {Value::from_int(3)})));
    ASSERT_TRUE(wal.log_insert("u", Row(0, 7, 0, {Value::from_int(4)})));
    ASSERT_TRUE(wal.log_commit(5));
    ASSERT_TRUE(wal.log_delete("t", 1, 6));
    ASSERT_TRUE(wal.log_commit(6));
    ASSERT_TRUE(wal.log_commit(6));  // nothing more of 6: no second record
    ASSERT_TRUE(wal.log_commit(8));  // wrote nothing: no record
    ASSERT_TRUE(wal.fsync());
    full = file_prefix(wal.end_position());
  }
  const auto by_tx = [](const std::vector<Logged>& got) {
    std::map<std::uint64_t, int> n;
    for (const Logged& l : got) ++n[l.deleted_tx != 0 ? l.deleted_tx : l.created_tx];
    return n;
  };
  EXPECT_EQ(by_tx(replay_all(*open_log(dir_))),
            (std::map<std::uint64_t, int>{{5, 3}, {6, 3}}));
  for (std::size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    write_log(std::vector<std::uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    const auto n = by_tx(replay_all(wal));
    for (const auto& [tx, count] : n) {
      EXPECT_TRUE((tx == 5 && count == 3) || (tx == 6 && count == 3)) << tx << ": " << count;
    }
  }
}

// Transaction ids start again in every process: a commit record counts only for the records of
// its own segment (one WAL object's appends), and a log written before segments existed keeps
// every record.
TEST_F(WalTest, CommitRecordsCountOnlyInTheirSegment) {
  {
    auto first_log = open_log(dir_);
    WAL& first = *first_log;
    ASSERT_TRUE(first.log_insert("t", Row(0, 1, 0, {Value::from_int(10)})));
    ASSERT_TRUE(first.fsync());  // statement 1 of the first process never commits
  }
  {
    auto second_log = open_log(dir_);
    WAL& second = *second_log;
    (void)replay_all(second);
    ASSERT_TRUE(second.log_insert("t", Row(1, 1, 0, {Value::from_int(11)})));
    ASSERT_TRUE(second.log_commit(1));  // statement 1 of the second process
    second.new_segment();               // as after RESTORE
    ASSERT_TRUE(second.log_insert("t", Row(2, 1, 0, {Value::from_int(12)})));
    ASSERT_TRUE(second.fsync());
  }
  auto third_log = open_log(dir_);
  WAL& third = *third_log;
  const auto got = replay_all(third);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].row_id, 1u);

  // A file of the first format: no segment record, every record counts.
  std::vector<std::uint8_t> old = framed("t", 0, {Value::from_int(1)});
  const auto more = framed("t", 1, {Value::from_int(2)});
  old.insert(old.end(), more.begin(), more.end());
  write_log(old);
  auto reader_log = open_log(dir_);
  WAL& reader = *reader_log;
  EXPECT_EQ(replay_all(reader).size(), 2u);
}

TEST_F(WalTest, StalePositionNeverDropsLaterRecords) {
  auto wal_log = open_log(dir_, 1);
  WAL& wal = *wal_log;
  ASSERT_TRUE(wal.log_insert("t", Row(0, 0, 0, {})));
  const std::uint64_t stale = wal.end_position();
  ASSERT_TRUE(wal.truncate());
  ASSERT_TRUE(wal.log_insert("t", Row(1, 0, 0, {})));
  // `stale` lies before the truncation: the record after it must stay.
  ASSERT_TRUE(wal.truncate_through(stale));
  const auto got = replay_all(wal);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].row_id, 1u);
  // Replay reopens the writer; positions taken before it keep the later records as well.
  const std::uint64_t before_replay = wal.end_position();
  (void)replay_all(wal);
  ASSERT_TRUE(wal.log_insert("t", Row(2, 0, 0, {})));
  ASSERT_TRUE(wal.truncate_through(before_replay));
  EXPECT_EQ(replay_all(wal).size(), 2u);
}

TEST_F(WalTest, ConcurrentAppendsSurviveTruncateThrough) {
  constexpr int kThreads = 3;
  constexpr int kEach = 400;
  constexpr int kCycles = 60;
  auto wal_log = open_log(dir_, 1);
  WAL& wal = *wal_log;  // any non-empty prefix is compacted away
  const auto record_bytes = framed("t", 0, {Value::from_int(0)}).size() + kSealedExtra;
  const auto segment_bytes = kSegment.size() + kSealedExtra;

  std::latch start(kThreads + 1);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t id = static_cast<std::uint64_t>(t) * 1'000'000 + i;
        EXPECT_TRUE(wal.log_insert("t", Row(id, 0, 0, {Value::from_int(t)})));
      }
      finished.fetch_add(1);
    });
  }
  std::uint64_t last_p = 0;
  start.arrive_and_wait();
  // Keep truncating while the appenders run (and a few times more).
  for (int c = 0; c < kCycles || finished.load() < kThreads; ++c) {
    last_p = wal.end_position();
    ASSERT_TRUE(wal.truncate_through(last_p));
    if (c % 2 == 0) {
      ASSERT_TRUE(wal.fsync());
    }
  }
  for (auto& t : threads) t.join();

  // Every append is accounted for: the data records, and a file header and segment record at
  // the start of each log the truncations emptied (the header alone when nothing followed).
  const std::uint64_t end = wal.end_position();
  const std::uint64_t data = record_bytes * kThreads * kEach;
  const std::uint64_t unit = WAL::kFileHeaderBytes + segment_bytes;
  ASSERT_GE(end, data);
  ASSERT_TRUE((end - data) % unit == 0 || (end - data) % unit == WAL::kFileHeaderBytes)
      << end - data;
  const auto got = replay_all(wal);
  const std::uint64_t after = end - last_p;
  ASSERT_GE(after, got.size() * record_bytes);
  const std::uint64_t extra = after - got.size() * record_bytes;
  ASSERT_TRUE(extra == 0 || extra == segment_bytes || extra == WAL::kFileHeaderBytes ||
              extra == unit)
      << after << " bytes after the last position, " << got.size() << " records";
  // What is left of each thread's records is an unbroken suffix of its sequence.
  std::map<int, std::vector<std::uint64_t>> per_thread;
  for (const Logged& l : got)
    per_thread[static_cast<int>(l.row_id / 1'000'000)].push_back(l.row_id % 1'000'000);
  for (const auto& [t, ids] : per_thread) {
    SCOPED_TRACE(t);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(ids[i], static_cast<std::uint64_t>(kEach) - ids.size() + i);
    }
  }
}

}  // namespace
}  // namespace vorndb

namespace vorndb {
namespace {

// Group commit: committers that sync concurrently (while compactions move the file) each
// return only once the file holds their commit, and every committed statement replays.
TEST_F(WalTest, SyncThroughCoversEveryConcurrentCommitter) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  auto wal_log = open_log(dir_, 1);
  WAL& wal = *wal_log;
  std::latch start(kThreads + 1);
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t tx = static_cast<std::uint64_t>(t) * 1'000'000 + i + 1;
        ASSERT_TRUE(wal.log_insert("t", Row(tx, tx, 0, {Value::from_int(i)})));
        const Result<std::uint64_t> end = wal.log_commit(tx);
        ASSERT_TRUE(end);
        ASSERT_GT(*end, 0u);
        ASSERT_TRUE(wal.sync_through(*end));
        // Nothing of it may still sit in the buffer: the positions before `end` are in the file.
        EXPECT_GE(wal.end_position(), *end);
      }
      finished.fetch_add(1);
    });
  }
  start.arrive_and_wait();
  // The flusher's syncs join the same queue.
  while (finished.load() < kThreads) ASSERT_TRUE(wal.fsync());
  for (auto& t : threads) t.join();
  const auto got = replay_all(wal);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // A second log_commit of the same transaction writes nothing and needs no sync.
  EXPECT_EQ(*wal.log_commit(1), 0u);
}

}  // namespace
}  // namespace vorndb

namespace vorndb {
namespace {

// Committers that gather for one sync while the write or sync before it fails: every one of them
// returns (none waits for a sync that will not come), and every one told "durable" survives a
// power loss. Syncs reach the device, so a sync takes long enough for committers to gather.
TEST_F(WalTest, CommittersHeldForAGroupAllReturnWhenItsSyncFails) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  struct Case {
    const char* name;
    std::uint64_t nth;
    unsigned ops;
  };
  const Case cases[] = {
      {"the 9th write fails", 9, FaultFileSystem::kWrite},
      {"the 30th write fails", 30, FaultFileSystem::kWrite},
      {"the 12th sync fails", 12, FaultFileSystem::kSync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    FaultFileSystem faults(dir_, /*real_syncs=*/true);
    ScopedFileSystem scope(faults);
    std::vector<std::vector<std::uint64_t>> acked(kThreads);
    {
      auto wal_log = open_log(dir_, 1);
      WAL& wal = *wal_log;
      faults.fail_at(c.nth, EIO, c.ops);
      std::latch start(kThreads);
      std::atomic<int> finished{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (int i = 0; i < kEach; ++i) {
            const std::uint64_t tx = static_cast<std::uint64_t>(t) * 1000 + i + 1;
            if (!wal.log_insert("t", Row(tx, tx, 0, {Value::from_int(i)}))) continue;
            const Result<std::uint64_t> end = wal.log_commit(tx);
            if (end && *end > 0 && wal.sync_through(*end)) acked[t].push_back(tx);
          }
          finished.fetch_add(1);
        });
      }
      // A committer left waiting would hang the test: give up loudly instead.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (finished.load() < kThreads) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "committers still waiting after 60 s";
          std::abort();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      for (auto& t : threads) t.join();
      EXPECT_TRUE(faults.triggered());
      wal.abandon();
    }
    faults.power_loss();
    auto wal_log = open_log(dir_, 1);
    std::set<std::uint64_t> kept;
    for (const Logged& l : replay_all(*wal_log)) kept.insert(l.created_tx);
    std::size_t told_durable = 0;
    for (const auto& mine : acked) {
      told_durable += mine.size();
      for (const std::uint64_t tx : mine) EXPECT_TRUE(kept.count(tx)) << "statement " << tx;
    }
    EXPECT_GT(told_durable, 0u);
  }
}

// After a failed sync the kernel may have dropped what it should have written: no later sync
// of that file may report success for it, and no record is taken that could never be made
// durable. A rewrite of the file (compaction) starts afresh.
TEST_F(WalTest, FailedSyncIsNeverFollowedByAFalseSuccess) {
  fs::create_directories(dir_);
  FaultFileSystem faults(dir_);
  ScopedFileSystem scope(faults);
  auto wal_log = open_log(dir_, 1);
  WAL& wal = *wal_log;
  ASSERT_TRUE(wal.log_insert("t", Row(1, 1, 0, {Value::from_int(1)})));
  Result<std::uint64_t> end = wal.log_commit(1);
  ASSERT_TRUE(end);
  faults.fail_at(1, EIO, FaultFileSystem::kSync);
  EXPECT_FALSE(wal.sync_through(*end));
  EXPECT_FALSE(wal.sync_through(*end));  // the retry would succeed on the device: refused
  EXPECT_FALSE(wal.fsync());
  EXPECT_FALSE(wal.log_insert("t", Row(2, 2, 0, {Value::from_int(2)})));

  // The records are durable elsewhere now (a flush): emptying or rewriting starts afresh.
  ASSERT_TRUE(wal.truncate_through(wal.end_position()));
  ASSERT_TRUE(wal.log_insert("t", Row(3, 3, 0, {Value::from_int(3)})));
  end = wal.log_commit(3);
  ASSERT_TRUE(end);
  EXPECT_TRUE(wal.sync_through(*end));
}

// A new log file's directory entry is synced with the first sync; a compaction whose directory
// sync fails is reported and leaves the next sync to do it.
TEST_F(WalTest, DirectoryOfTheLogIsSyncedBeforeAnythingCountsAsDurable) {
  fs::create_directories(dir_);
  FaultFileSystem faults(dir_);
  ScopedFileSystem scope(faults);
  {
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    ASSERT_TRUE(wal.log_insert("t", Row(1, 1, 0, {Value::from_int(1)})));
    ASSERT_TRUE(wal.sync_through(*wal.log_commit(1)));
  }
  faults.power_loss();
  {
    auto wal_log = open_log(dir_);
    WAL& wal = *wal_log;
    EXPECT_EQ(replay_all(wal).size(), 1u);
  }
}

}  // namespace
}  // namespace vorndb

namespace vorndb {
namespace {

// Durable commits against power loss at the worst moment: every statement whose sync returned
// replays whole, the others whole or not at all, nothing from before an emptying comes back,
// and no record is invented, while the writes that were cut (over preallocated zeros and over
// an emptied log's stale records) tear anywhere.
TEST_F(WalTest, PowerLossKeepsEverySyncedStatementAndInventsNothing) {
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    FaultFileSystem faults(dir_);
    ScopedFileSystem scope(faults);
    std::map<std::uint64_t, std::size_t> written;  // statement (tx) -> rows, after the emptying
    std::set<std::uint64_t> acked;
    {
      auto wal_log = open_log(dir_);
      WAL& wal = *wal_log;
      std::uint64_t tx = 0;
      const auto statement = [&](std::size_t rows, bool sync) {
        ++tx;
        for (std::size_t r = 0; r < rows; ++r) {
          const std::uint64_t id = tx * 10 + r;
          // Records of one size: the stale ones line up with the new ones' frames.
          ASSERT_TRUE(wal.log_insert("t", Row(id, tx, 0, {Value::from_int(static_cast<int>(id)),
                                                          Value::from_text(std::string(
                                                              seed % 7 * 10, 'v'))})));
        }
        written[tx] = rows;
        const Result<std::uint64_t> end = wal.log_commit(tx);
        ASSERT_TRUE(end);
        if (sync && wal.sync_through(*end)) acked.insert(tx);
      };
      for (int i = 0; i < 12; ++i) statement(1 + static_cast<std::size_t>(i % 3), true);
      if (seed % 2 == 0) {
        // Everything so far is durable elsewhere: emptied, it must never come back.
        ASSERT_TRUE(wal.truncate());
        written.clear();
        acked.clear();
      }
      for (int i = 0; i < 3; ++i) statement(1 + static_cast<std::size_t>(seed % 3), true);
      for (int i = 0; i < 3; ++i) statement(2, false);
      // The last statements reach the file, but their sync fails: nothing of them is durable.
      faults.fail_at(1, EIO, FaultFileSystem::kSync);
      EXPECT_FALSE(wal.fsync());
      wal.abandon();
    }
    faults.power_loss(/*keep_torn_tails=*/true, seed);
    auto wal_log = open_log(dir_);
    std::map<std::uint64_t, std::size_t> got;
    for (const Logged& l : replay_all(*wal_log)) {
      ASSERT_EQ(l.deleted_tx, 0u);
      ASSERT_EQ(l.row_id / 10, l.created_tx);
      ASSERT_TRUE(written.count(l.created_tx)) << "record of statement " << l.created_tx;
      ASSERT_EQ(l.values.size(), 2u);
      EXPECT_EQ(l.values[0], Value::from_int(static_cast<int>(l.row_id)));
      ++got[l.created_tx];
    }
    for (const auto& [tx, rows] : got) EXPECT_EQ(rows, written[tx]) << "statement " << tx;
    for (const std::uint64_t tx : acked) EXPECT_TRUE(got.count(tx)) << "statement " << tx;
  }
}

// Every record is sealed: no value of a row is in the file in clear, each record opens with the
// log key under the file's generation, and its CRC covers the sealed bytes.
TEST_F(WalTest, RecordsAreSealedAndNoValueIsInClear) {
  {
    auto wal = open_log(dir_);
    ASSERT_TRUE(wal->log_insert("t", Row(1, 5, 0, {Value::from_text("zebra-crossing-7731")})));
    ASSERT_TRUE(wal->log_commit(5));
    ASSERT_TRUE(wal->log_update("t", 1, Row(2, 6, 0, {Value::from_text("okapi-2209")}), 6));
    ASSERT_TRUE(wal->log_commit(6));
    ASSERT_TRUE(wal->fsync());
  }
  const std::vector<std::uint8_t> file = file_bytes();
  const std::string text(file.begin(), file.end());
  EXPECT_EQ(text.substr(0, 8), "VORNWAL4");
  EXPECT_EQ(text.find("zebra"), std::string::npos);
  EXPECT_EQ(text.find("okapi"), std::string::npos);
  const auto records = sealed_records(file);
  ASSERT_EQ(records.size(), 6u);  // segment, insert, commit, update pair, commit
  for (const auto& r : records) {
    EXPECT_TRUE(r.crc_ok) << r.offset;
    EXPECT_TRUE(r.body) << r.offset;
  }
  EXPECT_EQ(*records[1].body, body_of("t", Row(1, 5, 0, {Value::from_text("zebra-crossing-7731")})));
  // Another key opens none of them.
  security::Key other = security::fixed_test_key();
  other[31] ^= 0x80;
  for (const auto& r : sealed_records(file, other)) EXPECT_FALSE(r.body) << r.offset;
  auto reopened = open_log(dir_);
  EXPECT_EQ(replay_all(*reopened).size(), 3u);
}

// A log of an earlier build (records in clear) keeps its records and is sealed when the
// writer opens it: nothing of it stays in clear.
TEST_F(WalTest, ClearLogOfAnEarlierBuildIsSealedWhenOpened) {
  const std::uint64_t g = 0x5eed;
  write_log(cat({v3_header(g), v3_frame(g, body_of("", Row(1, WAL::kFormatVersion, 0, {}))),
                 v3_frame(g, body_of("t", Row(4, 0, 0, {Value::from_text("pangolin-515")})))}));
  const std::vector<std::uint8_t> clear = file_bytes();
  ASSERT_NE(std::string(clear.begin(), clear.end()).find("pangolin"), std::string::npos);
  auto wal = open_log(dir_);
  const std::vector<std::uint8_t> file = file_bytes();
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "VORNWAL4");
  EXPECT_EQ(std::string(file.begin(), file.end()).find("pangolin"), std::string::npos);
  EXPECT_EQ(sealed_records(file).size(), 2u);
  EXPECT_EQ(replay_all(*wal),
            (std::vector<Logged>{{"t", 4, 0, 0, {Value::from_text("pangolin-515")}}}));
}

// What a crash cannot leave is damage: a record changed in the middle of the log (its CRC fails
// while a whole record follows it), or one whose CRC matches but which does not authenticate
// (forged, or sealed with another key). The log ends before it, no byte of it is replayed, the
// file as found is kept aside and the damage is reported naming the file. A record changed at
// the very end is what a torn write looks like: the log ends there without a report.
TEST_F(WalTest, DamageACrashCannotLeaveIsReportedKeptAsideAndNeverReplayed) {
  std::vector<std::uint8_t> good;
  {
    auto wal = open_log(dir_);
    for (std::uint64_t i = 1; i <= 3; ++i) {
      ASSERT_TRUE(wal->log_insert("t", Row(i, 0, 0, {Value::from_int(static_cast<int>(i))})));
    }
    ASSERT_TRUE(wal->fsync());
  }
  good = file_bytes();
  const auto records = sealed_records(good);
  ASSERT_EQ(records.size(), 4u);  // segment and three inserts
  const std::size_t second = records[2].offset;  // the insert of row 2
  const std::size_t last = records[3].offset;
  auto flip = [&](std::size_t at, bool recompute_crc) {
    auto bytes = good;
    bytes[at + 24] ^= 0x01;  // a ciphertext byte
    if (recompute_crc) fix_crc(bytes, at);
    return bytes;
  };
  security::Key other = security::fixed_test_key();
  other[0] ^= 0x01;
  const std::vector<Logged> first_only = {{"t", 1, 0, 0, {Value::from_int(1)}}};
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    security::Key key;
    std::string damage;  // in the report; empty: no report
    std::vector<Logged> replayed;
  } cases[] = {
      {"changed in the middle", flip(second, false), security::fixed_test_key(),
       "the record at byte " + std::to_string(second) + " fails its check, yet a whole record "
                                                        "follows it",
       first_only},
      {"forged in the middle", flip(second, true), security::fixed_test_key(),
       "the record at byte " + std::to_string(second) + " does not authenticate", first_only},
      {"forged at the end", flip(last, true), security::fixed_test_key(),
       "the record at byte " + std::to_string(last) + " does not authenticate",
       {{"t", 1, 0, 0, {Value::from_int(1)}}, {"t", 2, 0, 0, {Value::from_int(2)}}}},
      {"another key", good, other, "the record at byte 16 does not authenticate", {}},
      {"changed at the end (a torn write)", flip(last, false), security::fixed_test_key(), "",
       {{"t", 1, 0, 0, {Value::from_int(1)}}, {"t", 2, 0, 0, {Value::from_int(2)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    write_log(c.bytes);
    std::vector<std::string> reports;
    auto opened = WAL::open(dir_, c.key, WAL::kDefaultCompactBytes,
                            [&](std::string_view line) { reports.emplace_back(line); });
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ(replay_all(**opened), c.replayed);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().rfind("wal.log.damaged-", 0) == 0) kept.push_back(e.path());
    }
    if (c.damage.empty()) {
      EXPECT_TRUE(reports.empty()) << reports.front();
      EXPECT_TRUE(kept.empty());
      continue;
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(log_path() + ": " + c.damage), std::string::npos) << reports[0];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(reports[0].find(kept[0].string()), std::string::npos) << reports[0];
    const auto copy = read_file(kept[0].string());
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, c.bytes);
    EXPECT_EQ(fs::status(kept[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Reopened, the rewritten log holds just what was replayed, and reports nothing more.
    opened->reset();
    reports.clear();
    auto again = WAL::open(dir_, c.key, WAL::kDefaultCompactBytes,
                           [&](std::string_view line) { reports.emplace_back(line); });
    ASSERT_TRUE(again);
    EXPECT_EQ(replay_all(**again), c.replayed);
    EXPECT_TRUE(reports.empty());
  }
}

}  // namespace
}  // namespace vorndb
