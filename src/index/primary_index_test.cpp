#include "index/primary_index.h"
#include "security/test_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "types/file_util.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;

std::string read_file_text_or_empty(const std::string& path) {
  auto bytes = read_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

class PrimaryIndexTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ =
        fs::temp_directory_path() / ("vorndb_index_test_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string table_dir() const { return (root_ / "db" / "t").string(); }
  std::string idx_path() const { return table_dir() + "/primary.idx"; }
  void write_raw(const std::vector<std::uint8_t>& bytes) const {
    fs::create_directories(table_dir());
    std::ofstream(idx_path(), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  fs::path root_;
};

// The index of `dir`, opened for a test that cannot go on without it.
std::unique_ptr<PrimaryIndex> open_index(const std::string& dir) {
  auto index = PrimaryIndex::open(dir, security::fixed_test_key());
  if (!index) {
    ADD_FAILURE() << "cannot open the index in " << dir << ": " << index.error().message;
    std::abort();
  }
  return std::move(*index);
}

TEST_F(PrimaryIndexTest, NewIndexCreatesDirectoryButNoFile) {
  auto idx_owned = open_index(table_dir());
  PrimaryIndex& idx = *idx_owned;
  EXPECT_EQ(idx.next_row_id(), 1u);
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_FALSE(idx.dirty());
  EXPECT_TRUE(fs::is_directory(table_dir()));
  EXPECT_FALSE(fs::exists(idx_path()));
}

// The file is the marker, a nonce, the 16-byte body of an empty index sealed under the key
// with the marker and the table directory's name as associated data, and the tag.
TEST_F(PrimaryIndexTest, EmptyIndexSavesItsSixteenByteBodySealed) {
  auto idx_owned = open_index(table_dir());
  PrimaryIndex& idx = *idx_owned;
  ASSERT_TRUE(idx.save());
  auto bytes = read_file(idx_path());
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 8u + security::kNonceBytes + 16u + security::kTagBytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "VORNIDX2");
  security::Nonce nonce{};
  std::copy_n(bytes->begin() + 8, nonce.size(), nonce.begin());
  const std::string associated = "VORNIDX2t";
  const auto body = security::open_sealed(
      security::fixed_test_key(), nonce,
      std::span(reinterpret_cast<const std::uint8_t*>(associated.data()), associated.size()),
      std::span(*bytes).subspan(8 + nonce.size()));
  ASSERT_TRUE(body) << body.error().message;
  const std::vector<std::uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*body, want);
  EXPECT_EQ(fs::status(idx_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// An index file of an earlier build (the body in clear) opens as it was, and the next save
// seals it: no key is left in clear.
TEST_F(PrimaryIndexTest, ClearFileOfAnEarlierBuildOpensAndIsSealedAtTheNextSave) {
  std::vector<std::uint8_t> clear;
  {
    auto idx = PrimaryIndex::empty(table_dir(), security::fixed_test_key());
    idx->insert("marmalade-4410", 5);
    idx->set_next_row_id(12);
    clear = idx->encode();
  }
  write_raw(clear);
  auto idx = open_index(table_dir());
  EXPECT_EQ(idx->lookup("marmalade-4410"), 5u);
  EXPECT_EQ(idx->next_row_id(), 12u);
  idx->mark_changed();
  ASSERT_TRUE(idx->save());
  const std::string file = read_file_text_or_empty(idx_path());
  EXPECT_EQ(file.substr(0, 8), "VORNIDX2");
  EXPECT_EQ(file.find("marmalade"), std::string::npos);
  auto reopened = open_index(table_dir());
  EXPECT_EQ(reopened->lookup("marmalade-4410"), 5u);
  EXPECT_EQ(reopened->next_row_id(), 12u);
}

// A sealed file that does not open under the key, as it is and where it is, is damage naming
// the file, never an index: a changed byte anywhere, a file cut short, another key, a file
// moved in from another table.
TEST_F(PrimaryIndexTest, SealedFileThatDoesNotAuthenticateIsDamageNamingTheFile) {
  {
    auto idx = open_index(table_dir());
    idx->insert("key", 4);
    idx->set_next_row_id(9);
    ASSERT_TRUE(idx->save());
  }
  const auto good = read_file(idx_path());
  ASSERT_TRUE(good);
  const std::string other_table = (root_ / "db" / "other").string();
  fs::create_directories(other_table);
  fs::copy_file(idx_path(), other_table + "/primary.idx");
  security::Key other_key = security::fixed_test_key();
  other_key[0] ^= 1;

  auto flipped = [&](std::size_t at) {
    auto bytes = *good;
    bytes[at] ^= 0x01;
    return bytes;
  };
  const struct {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string dir;
    security::Key key;
  } cases[] = {
      {"nonce byte", flipped(8), table_dir(), security::fixed_test_key()},
      {"ciphertext byte", flipped(8 + 12 + 3), table_dir(), security::fixed_test_key()},
      {"tag byte", flipped(good->size() - 1), table_dir(), security::fixed_test_key()},
      {"cut short", std::vector<std::uint8_t>(good->begin(), good->end() - 1), table_dir(),
       security::fixed_test_key()},
      {"another key", *good, table_dir(), other_key},
      {"moved from another table", *good, other_table, security::fixed_test_key()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(c.dir + "/primary.idx", c.bytes));
    auto opened = PrimaryIndex::open(c.dir, c.key);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::kCorruption);
    EXPECT_NE(opened.error().message.find(c.dir + "/primary.idx"), std::string::npos)
        << opened.error().message;
    EXPECT_NE(opened.error().message.find("does not authenticate"), std::string::npos)
        << opened.error().message;
  }
}

TEST_F(PrimaryIndexTest, OneEntryHasExactBytes) {
  auto idx_owned = open_index(table_dir());
  PrimaryIndex& idx = *idx_owned;
  idx.insert("ab", 3);
  idx.set_next_row_id(7);
  const std::vector<std::uint8_t> want = {1, 0, 0, 0, 0, 0, 0, 0,            // count
                                          2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b',  // key
                                          3, 0, 0, 0, 0, 0, 0, 0,            // row
                                          7, 0, 0, 0, 0, 0, 0, 0};           // next_row_id
  EXPECT_EQ(idx.encode(), want);
}

TEST_F(PrimaryIndexTest, SavedIndexReopensWithSameContent) {
  {
    auto idx_owned = open_index(table_dir());
    PrimaryIndex& idx = *idx_owned;
    idx.insert("1", 0);
    idx.insert("two", 1);
    idx.insert("", 2);
    idx.insert("ünï", 3);
    EXPECT_EQ(idx.take_next_row_id(), 1u);
    EXPECT_EQ(idx.take_next_row_id(), 2u);
    ASSERT_TRUE(idx.save());
  }
  auto idx_owned = open_index(table_dir());
  PrimaryIndex& idx = *idx_owned;
  EXPECT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx.lookup("two"), 1u);
  EXPECT_EQ(idx.lookup(""), 2u);
  EXPECT_EQ(idx.lookup("ünï"), 3u);
  EXPECT_EQ(idx.lookup("zzz"), std::nullopt);
  EXPECT_EQ(idx.next_row_id(), 3u);
  EXPECT_FALSE(idx.dirty());
}

// A damaged file is an error, never an empty index: opened empty, the index would let the
// keys of the table's flushed rows be inserted a second time.
TEST_F(PrimaryIndexTest, DamagedFileIsAnErrorNotAnEmptyIndex) {
  std::vector<std::uint8_t> good;
  {
    auto idx_owned = open_index(table_dir());
    PrimaryIndex& idx = *idx_owned;
    idx.insert("key", 4);
    idx.set_next_row_id(9);
    good = idx.encode();
  }
  std::vector<std::vector<std::uint8_t>> damaged;
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    damaged.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  auto trailing = good;
  trailing.push_back(0);
  damaged.push_back(trailing);
  auto huge_count = good;
  huge_count[7] = 0x7f;  // entry count far beyond the file
  damaged.push_back(huge_count);
  auto bad_utf8 = good;
  bad_utf8[16] = 0xff;  // first byte of the key
  damaged.push_back(bad_utf8);

  for (std::size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    write_raw(damaged[i]);
    auto opened = PrimaryIndex::open(table_dir(), security::fixed_test_key());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, ErrorCode::kCorruption);
  }
  write_raw(good);
  auto idx_owned = open_index(table_dir());
  PrimaryIndex& idx = *idx_owned;
  EXPECT_EQ(idx.lookup("key"), 4u);
  EXPECT_EQ(idx.next_row_id(), 9u);
}

TEST_F(PrimaryIndexTest, UnreadableFileIsAnError) {
  fs::create_directories(idx_path() + "/x");  // a directory cannot be read as the file
  auto opened = PrimaryIndex::open(table_dir(), security::fixed_test_key());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, ErrorCode::kIo);
  EXPECT_NE(opened.error().message.find(idx_path()), std::string::npos);
}

TEST_F(PrimaryIndexTest, DirtyFollowsChangesAndSaves) {
  auto idx_owned = open_index(table_dir());
  PrimaryIndex& idx = *idx_owned;
  struct Step {
    const char* what;
    std::function<void()> act;
    bool dirty_after;
  };
  const Step steps[] = {
      {"insert", [&] { idx.insert("a", 1); }, true},
      {"save", [&] { ASSERT_TRUE(idx.save()); }, false},
      {"same mapping again", [&] { idx.insert("a", 1); }, false},
      {"insert_if_absent on present key", [&] { EXPECT_FALSE(idx.insert_if_absent("a", 5)); },
       false},
      {"erase of another row", [&] { EXPECT_FALSE(idx.erase_if_maps_to("a", 2)); }, false},
      {"raise below counter", [&] { idx.raise_next_row_id(1); }, false},
      {"raise above counter", [&] { idx.raise_next_row_id(10); }, true},
      {"save", [&] { ASSERT_TRUE(idx.save()); }, false},
      {"erase of its row", [&] { EXPECT_TRUE(idx.erase_if_maps_to("a", 1)); }, true},
      {"save", [&] { ASSERT_TRUE(idx.save()); }, false},
      {"insert_if_absent on free key", [&] { EXPECT_TRUE(idx.insert_if_absent("a", 5)); }, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(idx.dirty(), s.dirty_after);
  }
  EXPECT_EQ(idx.lookup("a"), 5u);
  EXPECT_EQ(idx.next_row_id(), 10u);
}

// The flusher syncs the log inside save(), after the state is taken: a change made while the
// hook runs is not in the file (its log record may not be synced yet), the index stays dirty
// for it, and a failing hook writes nothing.
TEST_F(PrimaryIndexTest, SaveHookRunsAfterTheStateIsTakenAndCanCancelTheWrite) {
  auto index_owned = open_index(table_dir());
  PrimaryIndex& index = *index_owned;
  index.insert("1", 10);
  ASSERT_TRUE(index.save());
  index.insert("2", 20);
  const Status refused = index.save([] { return Status(Error{ErrorCode::kIo, "sync failed"}); });
  EXPECT_FALSE(refused);
  EXPECT_TRUE(index.dirty());
  EXPECT_FALSE(open_index(table_dir())->lookup("2").has_value());

  ASSERT_TRUE(index.save([&index] {
    EXPECT_TRUE(index.erase_if_maps_to("1", 10));  // a DELETE between state and file
    return ok_status();
  }));
  EXPECT_TRUE(index.dirty());
  auto reopened_owned = open_index(table_dir());
  const PrimaryIndex& reopened = *reopened_owned;
  EXPECT_EQ(reopened.lookup("1"), 10u);
  EXPECT_EQ(reopened.lookup("2"), 20u);
  ASSERT_TRUE(index.save());
  EXPECT_FALSE(open_index(table_dir())->lookup("1").has_value());
}

TEST_F(PrimaryIndexTest, FailedSaveWarnsKeepsOldAndStaysDirty) {
  {
    auto idx_owned = open_index(table_dir());
    PrimaryIndex& idx = *idx_owned;
    idx.insert("old", 0);
    ASSERT_TRUE(idx.save());
  }
  auto idx_owned = open_index(table_dir());
  PrimaryIndex& idx = *idx_owned;
  idx.insert("new", 1);
  // A directory where the file should be: the replacement cannot be renamed over it.
  const std::string blocked = table_dir() + "/primary.idx";
  const std::string saved = root_.string() + "/saved.idx";
  fs::rename(blocked, saved);
  fs::create_directories(blocked + "/x");

  testing::internal::CaptureStderr();
  const Status st = idx.save();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(st);
  EXPECT_EQ(err.rfind("WARNING: Failed to save primary index to " + blocked + ": ", 0), 0u) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_TRUE(idx.dirty());
  EXPECT_TRUE(fs::is_directory(blocked + "/x"));
  std::vector<std::string> leftovers;
  for (const auto& e : fs::directory_iterator(table_dir())) {
    leftovers.push_back(e.path().filename().string());
  }
  EXPECT_EQ(leftovers, std::vector<std::string>{"primary.idx"});  // no temporary file left

  fs::remove_all(blocked);
  fs::rename(saved, blocked);
  auto reread_owned = open_index(table_dir());
  PrimaryIndex& reread = *reread_owned;
  EXPECT_EQ(reread.lookup("old"), 0u);
  EXPECT_EQ(reread.lookup("new"), std::nullopt);
}

}  // namespace
}  // namespace vorndb
