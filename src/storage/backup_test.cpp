/*
 * Tests directory backup, restore and merge copy on real files below a private temporary
 * directory. A test builds small trees with put or make_db, calls the operation, then inspects
 * contents through get, file lists through tree and leftovers through top. Helper paths are
 * relative to root_, so source, destination and any sibling directory made along the way share one
 * parent. The last test runs the same round trip through ColumnStore, where table state held in
 * memory must follow the files on disk.
 */
#include "storage/backup.h"
#include "security/test_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "storage/column_store.h"
#include "types/file_util.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    std::string tmpl = (fs::temp_directory_path() / "vorndb-backup-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
    // non-const string; root_ then keeps its own copy of the resulting name.
    root_ = ::mkdtemp(tmpl.data());
  }
  ~BackupTest() override {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error; an exception
    // leaving a destructor would terminate the test program.
    fs::remove_all(root_, ec);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void put(const std::string& rel, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its permissions are set.
    std::ofstream(path(rel), std::ios::binary | std::ios::trunc) << text;
    // Setting the mode explicitly makes it independent of the umask, which the permission checks
    // rely on.
    fs::permissions(path(rel), perms);
  }

  std::string get(const std::string& rel) const {
    // An unreadable file becomes ordinary text, so a comparison with expected contents fails with
    // a clear message instead of dereferencing an empty result.
    auto r = read_file(path(rel));
    return r ? std::string(r->begin(), r->end()) : std::string("<missing>");
  }

  // Every path below `rel`, relative to it, with a trailing "/" for directories.
  std::set<std::string> tree(const std::string& rel) const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(path(rel))) {
      // Names relative to the tree's own root let "db" and "bk" be compared directly, and the
      // slash keeps an empty directory distinct from a file of that name.
      out.insert(fs::relative(e.path(), path(rel)).string() + (e.is_directory() ? "/" : ""));
    }
    return out;
  }

  // Entries of the root directory, to see that no staging directory is left behind.
  std::set<std::string> top() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root_)) out.insert(e.path().filename().string());
    return out;
  }

  void make_db() {
    // The explicit length is needed: built from the literal alone, the string would end at the
    // first NUL and the file would be empty.
    put("db/catalog.bin", std::string("\0\0\0\0\0\0\0\0", 8));
    put("db/wal.log", "log bytes");
    put("db/t/id.bin", "chunks");
    put("db/t/table.manifest", "records");
    // A mode unlike the 0644 of the other files, so that a copy which merely applies default
    // permissions is noticed.
    put("db/t/primary.idx", "index", fs::perms(0600));
    // No file lies below this directory, so a copy that creates only the parents of files would
    // lose it.
    fs::create_directories(path("db/empty_table"));
  }

  std::string root_;
};

TEST_F(BackupTest, CopiesTheWholeTreeWithContentsAndPermissions) {
  make_db();
  ASSERT_TRUE(backup_database(path("db"), path("bk")));
  EXPECT_EQ(tree("bk"), tree("db"));
  EXPECT_TRUE(tree("bk").count("empty_table/"));
  for (const char* f :
       {"catalog.bin", "wal.log", "t/id.bin", "t/table.manifest", "t/primary.idx"}) {
    EXPECT_EQ(get(std::string("bk/") + f), get(std::string("db/") + f)) << f;
  }
  EXPECT_EQ(fs::status(path("bk/t/primary.idx")).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(path("bk/wal.log")).permissions(), fs::perms(0644));
  EXPECT_EQ(top(), (std::set<std::string>{"db", "bk"}));
}

TEST_F(BackupTest, BackupOntoAnEarlierOneReplacesItCompletely) {
  make_db();
  // This file has no counterpart in the source, so a merge would leave it behind and the tree
  // comparison would fail.
  put("bk/only_in_old_backup.bin", "old");
  put("bk/t/id.bin", "old chunks");
  ASSERT_TRUE(backup_database(path("db"), path("bk")));
  EXPECT_EQ(tree("bk"), tree("db"));
  EXPECT_EQ(get("bk/t/id.bin"), "chunks");
  EXPECT_EQ(top(), (std::set<std::string>{"db", "bk"}));
}

TEST_F(BackupTest, RestoreReplacesTheDatabaseDirectory) {
  make_db();
  ASSERT_TRUE(backup_database(path("db"), path("bk")));
  // The database now differs from its backup in two ways: one file has other contents and one
  // table directory is new. Restoring must undo the first and remove the second.
  put("db/t/id.bin", "newer chunks");
  put("db/new_table/x.bin", "x");
  ASSERT_TRUE(restore_database(path("bk"), path("db")));
  EXPECT_EQ(tree("db"), tree("bk"));
  EXPECT_EQ(get("db/t/id.bin"), "chunks");
  EXPECT_EQ(top(), (std::set<std::string>{"db", "bk"}));
}

TEST_F(BackupTest, MissingSourceGivesItsMessageAndTouchesNothing) {
  make_db();
  put("bk/keep", "k");
  struct Case {
    const char* what;
    Status status;
    std::string message;
  };
  // Both calls run while this array is initialised, so the checks after the loop see the combined
  // effect of the two failures.
  const Case cases[] = {
      {"backup", backup_database(path("nope"), path("bk")), "Source DB not found: " + path("nope")},
      {"restore", restore_database(path("nope"), path("db")), "Backup not found: " + path("nope")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().message, c.message);
  }
  EXPECT_EQ(get("bk/keep"), "k");
  EXPECT_EQ(get("db/wal.log"), "log bytes");
  EXPECT_EQ(top(), (std::set<std::string>{"db", "bk"}));
}

// A copy that fails half-way leaves the destination as it was and no staging directory.
TEST_F(BackupTest, FailedCopyLeavesTheDestinationIntact) {
  make_db();
  ASSERT_TRUE(backup_database(path("db"), path("bk")));
  // Source and backup now differ, so a partly applied copy would show up as "changed" in
  // bk/wal.log.
  put("db/wal.log", "changed");
  struct Case {
    const char* what;
    std::string bad_entry;
    std::string message_part;
  };
  const Case cases[] = {
      {"unreadable file (dangling link)", "t/zz_dangling",
       "No such file or directory (os error 2)"},
      {"fifo", "t/zz_fifo", "Not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry's name selects its kind: "t/zz_fifo" is made with mkfifo, while "t/zz_dangling"
    // becomes a link to a path that is never created.
    if (c.bad_entry.find("fifo") != std::string::npos) {
      ASSERT_EQ(::mkfifo(path("db/" + c.bad_entry).c_str(), 0644), 0);
    } else {
      fs::create_symlink(path("nowhere"), path("db/" + c.bad_entry));
    }
    // Both functions take the source first, so the same db to bk direction exercises each of them
    // under the same checks.
    for (int restore = 0; restore < 2; ++restore) {
      Status s = restore != 0 ? restore_database(path("db"), path("bk"))
                              : backup_database(path("db"), path("bk"));
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message.find(c.message_part), std::string::npos) << s.error().message;
      EXPECT_EQ(get("bk/wal.log"), "log bytes");
      EXPECT_EQ(top(), (std::set<std::string>{"db", "bk"}));
    }
    // Removes the link or fifo itself, so the next case fails because of its own entry.
    fs::remove(path("db/" + c.bad_entry));
  }
}

TEST_F(BackupTest, OverlappingDirectoriesAreRefused) {
  make_db();
  // In order: the same directory, a destination inside the source, a source inside the
  // destination, and the same directory spelled differently. The last one resolves to "db", so
  // comparing the path strings would not catch it.
  const std::pair<std::string, std::string> cases[] = {
      {"db", "db"}, {"db", "db/inner"}, {"db/t", "db"}, {"db", "db/../db/"}};
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(from + " -> " + to);
    Status s = backup_database(path(from), path(to));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, ErrorCode::kInvalidArgument);
  }
  EXPECT_EQ(get("db/t/id.bin"), "chunks");
  // The refusal has to come before the destination is created.
  EXPECT_FALSE(fs::exists(path("db/inner")));
}

TEST_F(BackupTest, CopyDirAllMergesIntoAnExistingDirectory) {
  put("src/a", "new a");
  put("src/sub/b", "b");
  put("dst/a", "old a");
  put("dst/c", "c");
  // Unlike a backup, this keeps what exists only in the destination: a is overwritten, sub/b is
  // added and c survives.
  ASSERT_TRUE(copy_dir_all(path("src"), path("dst")));
  EXPECT_EQ(get("dst/a"), "new a");
  EXPECT_EQ(get("dst/sub/b"), "b");
  EXPECT_EQ(get("dst/c"), "c");

  // A missing source gives the plain system error here, not the "not found" texts of backup and
  // restore.
  Status s = copy_dir_all(path("missing"), path("dst2"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "No such file or directory (os error 2)");
}

// The column store's restore drops its cached table states: the restored rows are read.
TEST_F(BackupTest, ColumnStoreReadsTheRestoredTable) {
  ColumnStore store(security::storage_keys_for_test(ChaChaKey{}));
  const std::vector<ColumnSpec> schema = {{"n", DataType::kInt}};
  // The same number goes in as the first Row argument and as the value of n, so the values read
  // back tell which batch they came from.
  auto row = [](std::uint64_t id) {
    return std::make_shared<Row>(
        id, 1, 0, std::vector<Value>{Value::from_int(static_cast<std::int32_t>(id))});
  };
  std::vector<std::shared_ptr<const Row>> first = {row(0)};
  ASSERT_TRUE(store.batch_write(path("db"), "t", schema, first, 0));
  ASSERT_TRUE(store.backup_database(path("db"), path("bk")));
  std::vector<std::shared_ptr<const Row>> second = {row(1)};
  ASSERT_TRUE(store.batch_write(path("db"), "t", schema, second, 1));
  // The second batch was written after the backup, so only the value 0 may appear in the copy.
  EXPECT_EQ(store.read_column_disk(path("bk"), "t", "n", DataType::kInt).value(),
            (std::vector<Value>{Value::from_int(0)}));

  ASSERT_TRUE(store.restore_database(path("bk"), path("db")));
  auto state = store.table_state(path("db"), "t");
  ASSERT_TRUE(state);
  // Table state kept from before the restore would count two rows here.
  EXPECT_EQ((*state)->row_count, 1u);
  // Appending again shows that the store continues from the restored single row: the column then
  // reads 0, 1.
  ASSERT_TRUE(store.batch_write(path("db"), "t", schema, second, 1));
  EXPECT_EQ(store.read_column_disk(path("db"), "t", "n", DataType::kInt).value(),
            (std::vector<Value>{Value::from_int(0), Value::from_int(1)}));
}

}  // namespace
}  // namespace vorndb
