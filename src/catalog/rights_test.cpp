/*
 * Checks the Rights store against real files: tests open it on a temporary directory, change it
 * through grants, revokes and database or backup events, then compare the answers it gives. Most
 * then open a second instance on the same directory, so that an answer held only in memory, and
 * not in the file, makes the test fail. The fixture supplies the directory, and its open() helper
 * unwraps the result of Rights::open.
 */
#include "catalog/rights.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vorndb {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so nothing carries over in memory; the
// directory path is shared by tests of one process, and SetUp empties it.
class RightsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart. Removing the directory
    // first clears what a run that died before TearDown may have left under a reused id.
    dir_ = (fs::temp_directory_path() / ("vorndb_rights_" + std::to_string(::getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path() const { return dir_ + "/" + std::string(kRightsFile); }
  // Gives an empty string when the file cannot be opened, so a missing file and an empty one look
  // alike here.
  std::string text() const {
    std::ifstream in(path());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The defaults suit a reopen: once a file exists, its content decides and the lists add nothing.
  // EXPECT is used because ASSERT needs a function returning void.
  Rights::Opened open(const std::vector<std::string>& accounts = {},
                      const std::vector<std::string>& databases = {}, bool upgrade = true) const {
    auto opened = Rights::open(dir_, accounts, databases, upgrade);
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }

  std::string dir_;
};

// A directory of an earlier build: every account but admin keeps ALL on every database but
// "system"; the file is written once, and a later open changes nothing.
TEST_F(RightsTest, UpgradeGivesEveryAccountWhatItHadOnce) {
  Rights::Opened first = open({"admin", "bob", "eve"}, {"system", "shop", "hr"});
  EXPECT_TRUE(first.created);
  // Three accounts less admin give 2, three databases less "system" give 2, so the loops below
  // check 2 x 2 = 4 pairs.
  EXPECT_EQ(first.upgraded_accounts, 2u);
  EXPECT_EQ(first.upgraded_databases, 2u);
  for (const char* user : {"bob", "eve"}) {
    for (const char* db : {"shop", "hr"}) EXPECT_EQ(first.rights->right_of(user, db), Right::kAll);
    EXPECT_EQ(first.rights->right_of(user, "system"), std::nullopt);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This revoke is what tells a plain reopen from a second upgrade: upgrading again would hand bob
  // ALL on hr once more, and zed ALL on new.
  ASSERT_TRUE(first.rights->revoke("bob", "hr", Right::kAll));
  Rights::Opened again = open({"admin", "bob", "eve", "zed"}, {"shop", "hr", "new"});
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.rights->right_of("bob", "hr"), std::nullopt);
  EXPECT_EQ(again.rights->right_of("zed", "new"), std::nullopt);
  EXPECT_EQ(again.rights->right_of("eve", "shop"), Right::kAll);
}

// Levels hold the ones below; a grant never lowers; REVOKE WRITE leaves READ, REVOKE READ and
// REVOKE ALL leave nothing; admin holds everything, nobody else anything on "system".
TEST_F(RightsTest, GrantsAndRevokesMoveBetweenLevels) {
  Rights::Opened opened = open();
  Rights& rights = *opened.rights;
  // Steps build on each other: `then` is the level expected after all steps so far, so reordering
  // the table changes the expected values.
  struct Step {
    bool grant;
    Right right;
    std::optional<Right> then;
  };
  const Step steps[] = {
      {true, Right::kRead, Right::kRead},   {true, Right::kWrite, Right::kWrite},
      {true, Right::kRead, Right::kWrite},  {true, Right::kAll, Right::kAll},
      {false, Right::kWrite, Right::kRead}, {true, Right::kAll, Right::kAll},
      {false, Right::kAll, std::nullopt},   {true, Right::kWrite, Right::kWrite},
      {false, Right::kRead, std::nullopt},  {false, Right::kRead, std::nullopt},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(++n));
    // ASSERT, not EXPECT: after a failed change the later steps would start from the wrong level.
    ASSERT_TRUE(s.grant ? rights.grant("bob", "shop", s.right)
                        : rights.revoke("bob", "shop", s.right));
    EXPECT_EQ(rights.right_of("bob", "shop"), s.then);
    // What is in memory is what the file says.
    EXPECT_EQ(open().rights->right_of("bob", "shop"), s.then);
  }
  ASSERT_TRUE(rights.grant("bob", "shop", Right::kRead));
  EXPECT_TRUE(rights.holds("bob", "shop", Right::kRead));
  EXPECT_FALSE(rights.holds("bob", "shop", Right::kWrite));
  // Neither an entry for admin nor a database of this name was ever made, so the answer cannot
  // come from a stored grant.
  EXPECT_TRUE(rights.holds("admin", "anything", Right::kAll));
  // The grant on "system" reports success, yet the lookup that follows must still give nothing.
  ASSERT_TRUE(rights.grant("bob", "system", Right::kAll));
  EXPECT_EQ(rights.right_of("bob", "system"), std::nullopt);
  // User names match whole: bob holds READ on shop here, and a longer name starting the same way
  // gets none of it.
  EXPECT_EQ(rights.right_of("bobby", "shop"), std::nullopt);
}

// A missing file where rights existed before (not an upgrade) grants nothing.
TEST_F(RightsTest, AMissingFileOutsideAnUpgradeGrantsNothing) {
  // With upgrade on, these same lists would give bob ALL on shop, so the flag alone makes the
  // difference. The file is still created.
  Rights::Opened opened = open({"admin", "bob"}, {"shop"}, /*upgrade=*/false);
  EXPECT_TRUE(opened.created);
  EXPECT_FALSE(opened.upgraded);
  EXPECT_EQ(opened.rights->right_of("bob", "shop"), std::nullopt);
  EXPECT_TRUE(opened.rights->entries().empty());
}

// A backup belongs to the database it copies, not to the name: dropped and created again, the
// database does not get the old backups, and new ones are its own.
TEST_F(RightsTest, BackupsBelongToTheDatabaseTheyCopy) {
  Rights::Opened opened = open({"bob"}, {"legacy"});
  Rights& rights = *opened.rights;
  // Backups from before rights existed (unrecorded) belong to the databases of that time.
  EXPECT_TRUE(rights.backup_belongs_to("old_copy", "legacy"));
  ASSERT_TRUE(rights.database_created("shop", std::string("bob")));
  EXPECT_EQ(rights.right_of("bob", "shop"), Right::kAll);
  // Unrecorded backups go only to databases known at the upgrade; shop was created afterwards.
  EXPECT_FALSE(rights.backup_belongs_to("old_copy", "shop"));
  ASSERT_TRUE(rights.backup_made("nightly", "shop"));
  EXPECT_TRUE(rights.backup_belongs_to("nightly", "shop"));
  EXPECT_FALSE(rights.backup_belongs_to("nightly", "legacy"));

  ASSERT_TRUE(rights.forget_database("shop"));
  EXPECT_FALSE(rights.backup_belongs_to("nightly", "shop"));
  ASSERT_TRUE(rights.database_created("shop", std::string("eve")));
  // The name is back but its identity is new, so the record of nightly still points to the
  // forgotten shop. The rights of bob went with it too.
  EXPECT_FALSE(rights.backup_belongs_to("nightly", "shop"));
  EXPECT_EQ(rights.right_of("bob", "shop"), std::nullopt);
  EXPECT_EQ(rights.right_of("eve", "shop"), Right::kAll);
  // A copy of a database the file does not know belongs to nothing.
  ASSERT_TRUE(rights.backup_made("stray", "unknown_db"));
  EXPECT_FALSE(rights.backup_belongs_to("stray", "unknown_db"));
  // All of it is in the file.
  Rights::Opened again = open();
  EXPECT_FALSE(again.rights->backup_belongs_to("nightly", "shop"));
  EXPECT_TRUE(again.rights->backup_belongs_to("old_copy", "legacy"));
  // The reopened instance must tie a new backup to the identity of shop read from the file.
  ASSERT_TRUE(again.rights->backup_made("weekly", "shop"));
  EXPECT_TRUE(again.rights->backup_belongs_to("weekly", "shop"));
}

TEST_F(RightsTest, ForgettingAUserOrADatabaseRemovesItsEntries) {
  Rights::Opened opened = open({"bob", "eve"}, {"shop", "hr"});
  Rights& rights = *opened.rights;
  ASSERT_TRUE(rights.forget_user("bob"));
  ASSERT_TRUE(rights.forget_database("hr"));
  // The upgrade made four entries; forgetting bob leaves eve on shop and hr, and forgetting hr
  // leaves one.
  EXPECT_EQ(rights.entries(), (std::vector<RightEntry>{{"eve", "shop", Right::kAll}}));
  EXPECT_EQ(open().rights->entries(), rights.entries());
  EXPECT_TRUE(rights.entries("bob").empty());
}

// A damaged file grants nothing (it fails closed) and is kept aside at the next rewrite.
TEST_F(RightsTest, ADamagedFileGrantsNothingAndIsKeptAside) {
  // In order: empty text, cut-off JSON, another version, missing lists, an unknown right, an entry
  // without a right, a repeated user and database pair, and a repeated database name.
  const char* const damaged[] = {
      "",
      "{",
      R"({"version": 2, "rights": [], "databases": [], "backups": []})",
      R"({"version": 1, "rights": []})",
      R"({"version": 1, "rights": [{"user": "bob", "database": "shop", "right": "OWNER"}],
          "databases": [], "backups": []})",
      R"({"version": 1, "rights": [{"user": "bob", "database": "shop"}], "databases": [],
          "backups": []})",
      R"({"version": 1, "rights": [{"user": "bob", "database": "shop", "right": "READ"},
                                   {"user": "bob", "database": "shop", "right": "ALL"}],
          "databases": [], "backups": []})",
      R"({"version": 1, "rights": [], "databases": [{"name": "a", "id": "1"},
          {"name": "a", "id": "2"}], "backups": []})",
  };
  for (const char* bytes : damaged) {
    SCOPED_TRACE(bytes);
    // Starting afresh removes the rewritten file and the ".corrupt" copy of the previous case,
    // which could otherwise satisfy the checks below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // open reads them.
    std::ofstream(path()) << bytes;
    // Upgrade is on and bob and shop are listed: were damage taken for a missing file, bob would
    // get ALL.
    Rights::Opened opened = open({"bob"}, {"shop"});
    EXPECT_TRUE(opened.damaged);
    EXPECT_FALSE(opened.created);
    EXPECT_EQ(opened.rights->right_of("bob", "shop"), std::nullopt);
    // The first change rewrites the file, which is when the damaged bytes must move to ".corrupt".
    ASSERT_TRUE(opened.rights->grant("bob", "shop", Right::kRead));
    std::ifstream kept(path() + ".corrupt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()),
              bytes);
    EXPECT_EQ(open().rights->right_of("bob", "shop"), Right::kRead);
  }
}

TEST_F(RightsTest, FileTextIsVersionedAndSorted) {
  Rights::Opened opened = open({}, {"a"});
  // Granted in reverse of the expected order: amy on b comes before zed on a, so entries sort by
  // user before database.
  ASSERT_TRUE(opened.rights->grant("zed", "a", Right::kWrite));
  ASSERT_TRUE(opened.rights->grant("amy", "b", Right::kRead));
  ASSERT_TRUE(opened.rights->backup_made("snap", "a"));
  // The comparison is exact, so key order, two-space indentation and the absent final newline are
  // all fixed by this test.
  EXPECT_EQ(text(),
            "{\n"
            "  \"version\": 1,\n"
            "  \"rights\": [\n"
            "    {\n"
            "      \"user\": \"amy\",\n"
            "      \"database\": \"b\",\n"
            "      \"right\": \"READ\"\n"
            "    },\n"
            "    {\n"
            "      \"user\": \"zed\",\n"
            "      \"database\": \"a\",\n"
            "      \"right\": \"WRITE\"\n"
            "    }\n"
            "  ],\n"
            "  \"databases\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"id\": \"\"\n"
            "    }\n"
            "  ],\n"
            "  \"backups\": [\n"
            "    {\n"
            "      \"name\": \"snap\",\n"
            "      \"database_id\": \"\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace vorndb
