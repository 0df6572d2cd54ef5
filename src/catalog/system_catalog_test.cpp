/*
 * Tests the account store and the database list kept in one data directory, driving SystemCatalog
 * through real files under a temporary root. Most tests follow one cycle: prepare users.json or
 * system.cat, construct a catalog, change it, then compare its memory with the bytes and mode bits
 * on disk. The two encodings, JSON for accounts and a binary record list for database names, are
 * also checked alone, without a directory. Tests of refused changes check that neither memory nor
 * disk has moved. Damaged files must survive under a ".corrupt" name before a rewrite replaces
 * them.
 */
#include "catalog/system_catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "catalog/password.h"
#include "types/fault_file_system.h"
#include "types/file_util.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Made by the argon2 reference tool: printf 'pässword' | argon2 saltsaltsalt -i -t 3 -m 12 -p 2
const std::string kToolHashOtherParameters =
    "$argon2i$v=19$m=4096,t=3,p=2$c2FsdHNhbHRzYWx0$1BnO/M/u39Bw9LraPW+amY1iX0roR0gdDX/sn34fY9s";

// Gives each test its own root, removed afterwards. The data directory beneath it is only named,
// not created, so a test can start from a directory that does not exist yet.
class SystemCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorndb_syscat_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string users_path() const { return dir_ + "/users.json"; }
  std::string cat_path() const { return dir_ + "/system.cat"; }

  // Reads through a standard stream, not through read_file. A file that cannot be opened gives an
  // empty string, the same as an empty file.
  static std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A failed read gives an empty vector, so a comparison with non-empty bytes also proves that the
  // file exists.
  static Bytes read_bytes(const std::string& path) {
    auto b = read_file(path);
    return b ? *b : Bytes{};
  }
  void write_text(const std::string& path, std::string_view text) {
    // SetUp leaves the data directory absent, and opening an output stream does not create missing
    // directories.
    fs::create_directories(dir_);
    std::ofstream out(path, std::ios::binary);
    out << text;
  }
  // The mask drops the file type and keeps the permission and special bits: a regular file with
  // st_mode 0100600 gives 0600.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void write_users(const std::vector<UserRecord>& records) {
    auto text = encode_users(records);
    ASSERT_TRUE(text);
    write_text(users_path(), *text);
  }

  std::string root_;
  std::string dir_;
};

// The exact text expected for a single account, without a final newline. Name and hash are
// inserted unescaped, so pass only values that JSON leaves as they are.
std::string one_user_json(const std::string& name, const std::string& hash) {
  return "[\n  {\n    \"username\": \"" + name + "\",\n    \"password_hash\": \"" + hash +
         "\"\n  }\n]";
}

TEST_F(SystemCatalogTest, FirstStartCreatesOnlyTheAdminAccount) {
  SystemCatalog cat(dir_, std::string("first pw"));
  EXPECT_TRUE(cat.dbs.empty());
  EXPECT_EQ(cat.data_dir(), dir_);
  EXPECT_FALSE(fs::exists(cat_path()));
  ASSERT_EQ(cat.users().size(), 1u);
  EXPECT_TRUE(cat.check_auth("admin", "first pw"));

  const std::string hash = cat.users().at("admin");
  // Unpadded base64 carries 6 bits per character, so 22 characters hold a 16-byte salt (128 bits)
  // and 43 hold a 32-byte hash (256 bits). Changing the default hashing parameters means changing
  // this pattern.
  EXPECT_TRUE(std::regex_match(
      hash, std::regex(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)")));
  // The hash comes from memory, so equality shows that the same string was written to disk rather
  // than hashed a second time.
  EXPECT_EQ(read_text(users_path()), one_user_json("admin", hash));
  EXPECT_EQ(mode_of(users_path()), 0600u);
  EXPECT_FALSE(SystemCatalog::admin_account_missing(dir_));
}

TEST_F(SystemCatalogTest, WithoutAPasswordNoAdminIsCreated) {
  EXPECT_TRUE(SystemCatalog::admin_account_missing(dir_));
  // Both ways of giving no password run against the same directory. The first pass must leave no
  // accounts file, or the second would not start from nothing.
  for (const std::optional<std::string>& pw : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SystemCatalog cat(dir_, pw);
    EXPECT_TRUE(cat.users().empty());
    EXPECT_FALSE(cat.check_auth("admin", ""));
    EXPECT_FALSE(fs::exists(users_path()));
  }
  EXPECT_TRUE(SystemCatalog::admin_account_missing(dir_));
}

TEST_F(SystemCatalogTest, MissingAdminIsAppendedAfterTheExistingAccounts) {
  // Bob's stored value is not a usable hash. His record must still be carried over unchanged,
  // because adding one account must not judge the others.
  const std::vector<UserRecord> existing = {{"alice", kToolHashOtherParameters}, {"bob", "x"}};
  write_users(existing);
  ::chmod(users_path().c_str(), 0644);
  EXPECT_TRUE(SystemCatalog::admin_account_missing(dir_));

  // Opening the catalog is what appends the account: two records become three, with the old ones
  // first and in their order.
  SystemCatalog cat(dir_, std::string("pw"));
  const auto records = cat.load_users_from_file();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], existing[0]);
  EXPECT_EQ(records[1], existing[1]);
  EXPECT_EQ(records[2].username, "admin");
  EXPECT_TRUE(cat.check_auth("admin", "pw"));
  EXPECT_TRUE(cat.check_auth("alice", "pässword"));  // other parameters, from the stored string
  EXPECT_EQ(mode_of(users_path()), 0600u);
}

TEST_F(SystemCatalogTest, ExistingAdminIsKeptWhateverTheSettingSays) {
  { SystemCatalog first(dir_, std::string("old")); }
  ::chmod(users_path().c_str(), 0644);
  // Taken after the mode was loosened, so the checks below separate the two effects: the text
  // stays identical while the mode goes from 0644 to 0600.
  const std::string before = read_text(users_path());

  SystemCatalog cat(dir_, std::string("new"));
  EXPECT_EQ(read_text(users_path()), before);
  EXPECT_TRUE(cat.check_auth("admin", "old"));
  EXPECT_FALSE(cat.check_auth("admin", "new"));
  EXPECT_EQ(mode_of(users_path()), 0600u);  // a file made by hand is tightened
}

TEST_F(SystemCatalogTest, CreateUserAddsOneAccountAndRefusesAKnownName) {
  SystemCatalog cat(dir_, std::string("pw"));
  ASSERT_TRUE(cat.create_user("carol", "c-pw"));
  EXPECT_TRUE(cat.check_auth("carol", "c-pw"));
  const auto records = cat.load_users_from_file();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].username, "carol");
  // Memory and file must hold the same hash string, or a login could give a different answer after
  // a restart.
  EXPECT_EQ(records[1].password_hash, cat.users().at("carol"));

  // Refused names must leave the file identical byte for byte, which also rules out a stored hash
  // replaced by that of the other password.
  const std::string before = read_text(users_path());
  EXPECT_FALSE(cat.create_user("carol", "other"));
  EXPECT_FALSE(cat.create_user("admin", "other"));
  EXPECT_EQ(read_text(users_path()), before);
  EXPECT_TRUE(cat.check_auth("carol", "c-pw"));
  EXPECT_TRUE(cat.create_user("Carol", "x"));  // names are case-sensitive
}

TEST_F(SystemCatalogTest, DropUserRemovesEveryRecordButNeverAdmin) {
  // Dave appears twice with erin between them, so a drop that stopped at the first match would
  // bring him back with "h3" at the next load.
  write_users({{"admin", kToolHashOtherParameters},
               {"dave", "h1"},
               {"erin", "h2"},
               {"dave", "h3"}});
  SystemCatalog cat(dir_, std::string("unused"));
  EXPECT_EQ(cat.users().at("dave"), "h3");  // the later record wins

  EXPECT_FALSE(cat.drop_user("admin"));
  EXPECT_FALSE(cat.drop_user("nobody"));
  EXPECT_FALSE(cat.drop_user("Dave"));
  ASSERT_TRUE(cat.drop_user("dave"));
  EXPECT_FALSE(cat.users().contains("dave"));
  // Both of dave's records are gone and the remaining two keep their order.
  EXPECT_EQ(cat.load_users_from_file(),
            (std::vector<UserRecord>{{"admin", kToolHashOtherParameters}, {"erin", "h2"}}));
  EXPECT_FALSE(cat.drop_user("dave"));
  EXPECT_TRUE(cat.check_auth("admin", "pässword"));
}

// An account change counts only once the accounts file holding it is durable: a failed write,
// file sync or directory sync refuses the change, in memory and on disk (after a power loss
// too). A file that cannot be read is left as it is: rewritten from nothing, it would lose
// every other account.
TEST_F(SystemCatalogTest, AccountChangesWhoseFileCannotBeWrittenAreRefused) {
  // One failure to inject: the nth operation of the kind given by `ops` fails. `what` only labels
  // the trace.
  struct Case {
    const char* what;
    unsigned ops;
    std::uint64_t nth;
  };
  // The table relies on the order of an atomic rewrite: write the temporary file, sync it, rename
  // it, sync the directory. That is why the same kind appears with nth 1 for the file and 2 for
  // the directory; an extra sync in the rewrite would shift these numbers.
  const Case cases[] = {
      {"the temporary file's write", FaultFileSystem::kWrite, 1},
      {"the temporary file's sync", FaultFileSystem::kSync, 1},
      {"the rename", FaultFileSystem::kRename, 1},
      {"the directory sync after the rename", FaultFileSystem::kSync, 2},
      {"the read of the accounts file", FaultFileSystem::kRead, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing. This removes the root as well, so constructing the catalog
    // has to create the whole path again.
    fs::remove_all(root_);
    {
      // The starting accounts are made before the fault file system is put in place, so they
      // belong to the state it starts from.
      SystemCatalog made(dir_, std::string("pw"));
      ASSERT_TRUE(made.create_user("dave", "d-pw"));
    }
    FaultFileSystem faults(root_);
    ScopedFileSystem scope(faults);
    // Opened before a fault is armed: the failure has to hit the account change, not the loading.
    SystemCatalog cat(dir_, std::string("pw"));
    const std::string before = read_text(users_path());

    faults.fail_at(c.nth, EIO, c.ops);
    const Status created = cat.create_user("carol", "c-pw");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().code, ErrorCode::kIo);
    EXPECT_FALSE(cat.users().contains("carol"));
    // In the directory sync case the rename has already happened, so unchanged text here means
    // that the old contents were put back.
    EXPECT_EQ(read_text(users_path()), before);

    // Armed again so that the drop meets the same failure as the creation did.
    faults.fail_at(c.nth, EIO, c.ops);
    const Status dropped = cat.drop_user("dave");
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().code, ErrorCode::kIo);
    // Dave must still be able to log in: a refused drop may not remove him from memory first.
    EXPECT_TRUE(cat.check_auth("dave", "d-pw"));
    EXPECT_EQ(read_text(users_path()), before);

    // The live file can look right while the durable one does not, so the accounts are checked
    // once more from what survives the power loss.
    faults.power_loss();
    SystemCatalog reopened(dir_, std::string("pw"));
    EXPECT_FALSE(reopened.users().contains("carol"));
    EXPECT_TRUE(reopened.check_auth("dave", "d-pw"));
  }
}

TEST_F(SystemCatalogTest, CheckAuthRefusesUnknownUsersWrongPasswordsAndNonHashes) {
  // The "plain" account stores the password itself where a hash belongs. Logging in with that very
  // text must fail, which rules out a fallback to plain comparison.
  write_users({{"admin", kToolHashOtherParameters}, {"plain", "pässword"}, {"empty", ""}});
  SystemCatalog cat(dir_, std::nullopt);
  EXPECT_TRUE(cat.check_auth("admin", "pässword"));
  struct Case {
    std::string user;
    std::string password;
  };
  // Covers a wrong password, a name in the wrong case, unknown names and the two stored values
  // that are not hashes.
  const Case refused[] = {{"admin", "password"}, {"admin", ""},    {"Admin", "pässword"},
                          {"nobody", "x"},       {"", ""},         {"plain", "pässword"},
                          {"empty", ""}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.user + "/" + c.password);
    EXPECT_FALSE(cat.check_auth(c.user, c.password));
  }
}

TEST(UsersJson, IsWrittenPrettyWithKeysInOrder) {
  struct Case {
    std::vector<UserRecord> records;
    std::string want;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{{"a", "h"}}, "[\n  {\n    \"username\": \"a\",\n    \"password_hash\": \"h\"\n  }\n]"},
      {{{"a", "h"}, {"b", "i"}},
       "[\n  {\n    \"username\": \"a\",\n    \"password_hash\": \"h\"\n  },\n"
       "  {\n    \"username\": \"b\",\n    \"password_hash\": \"i\"\n  }\n]"},
      {{{"q\"b\\s/\n\t\x01\xc3\xbc", ""}},
       "[\n  {\n    \"username\": \"q\\\"b\\\\s/\\n\\t\\u0001\xc3\xbc\",\n"
       "    \"password_hash\": \"\"\n  }\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto text = encode_users(c.records);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
    // Decoding the text must give back the same records, so the writer and the reader are held to
    // one format.
    EXPECT_EQ(decode_users(*text), c.records);
  }
  // Byte 0xff never occurs in UTF-8, so encoding fails instead of producing a file that the reader
  // would refuse.
  EXPECT_FALSE(encode_users({{"\xff", "h"}}));
}

TEST(UsersJson, ReadingAcceptsOnlyAWellFormedAccountList) {
  struct Case {
    std::string text;
    std::optional<std::vector<UserRecord>> want;
  };
  using Records = std::vector<UserRecord>;
  // Key order, outer whitespace and unknown members are tolerated, even when an unknown member is
  // repeated. A repeated username or password_hash inside one account is refused, since either
  // value could be meant. Two accounts with the same name are both kept, in order.
  const Case cases[] = {
      {" \n[]\n\t", Records{}},
      {R"([{"password_hash":"h","username":"a"}])", Records{{"a", "h"}}},
      {R"([{"username":"a","password_hash":"h","extra":{"username":1,"username":2},"x":1,"x":2}])",
       Records{{"a", "h"}}},
      {R"([{"username":"a","password_hash":"h"},{"username":"a","password_hash":"i"}])",
       Records{{"a", "h"}, {"a", "i"}}},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"username":"a","password_hash":"h"})", std::nullopt},
      {R"([{"username":"a"}])", std::nullopt},
      {R"([{"password_hash":"h"}])", std::nullopt},
      {R"([{"username":"a","username":"b","password_hash":"h"}])", std::nullopt},
      {R"([{"username":"a","password_hash":"h","password_hash":"h"}])", std::nullopt},
      {R"([{"username":1,"password_hash":"h"}])", std::nullopt},
      {R"([{"username":"a","password_hash":null}])", std::nullopt},
      {R"([{"username":"a","password_hash":"h"}] x)", std::nullopt},
      {R"([{"username":"a","password_hash":"h"}][])", std::nullopt},
      {R"([{"username":"a","password_hash":"h"},])", std::nullopt},
      {R"(["a"])", std::nullopt},
      {R"([[{"username":"a","password_hash":"h"}]])", std::nullopt},
      {"[{\"username\":\"\xff\",\"password_hash\":\"h\"}]", std::nullopt},
      {"[", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_users(c.text), c.want);
  }
}

TEST_F(SystemCatalogTest, DamagedUsersFileIsKeptAsideBeforeItIsRewritten) {
  // The list breaks off after the comma and is never closed. Alice's complete record is not
  // salvaged: the whole file counts as damaged.
  const std::string damaged = R"([{"username":"alice","password_hash":"h"},)";
  write_text(users_path(), damaged);
  ::chmod(users_path().c_str(), 0644);
  EXPECT_TRUE(SystemCatalog::admin_account_missing(dir_));

  // Opening does both steps: it keeps the damaged file aside, then writes a new one holding admin
  // alone.
  SystemCatalog cat(dir_, std::string("pw"));
  EXPECT_EQ(read_text(users_path() + ".corrupt"), damaged);
  // The kept copy may contain hashes, so it is tightened too, although the original was 0644.
  EXPECT_EQ(mode_of(users_path() + ".corrupt"), 0600u);
  ASSERT_EQ(cat.load_users_from_file().size(), 1u);
  EXPECT_TRUE(cat.check_auth("admin", "pw"));

  // Damage after opening: the next rewrite keeps it too, under a new name.
  write_text(users_path(), "garbage");
  ASSERT_TRUE(cat.create_user("bob", "b"));
  EXPECT_EQ(read_text(users_path() + ".corrupt.1"), "garbage");
  EXPECT_EQ(cat.load_users_from_file().size(), 1u);  // the rewrite starts from the file
  EXPECT_EQ(read_text(users_path() + ".corrupt"), damaged);
}

TEST(SystemCatFile, HoldsTheNamesAsARecordList) {
  // A little-endian 8-byte count, then for each name an 8-byte length and its bytes without a
  // terminator: 8 + (8 + 6) + (8 + 1) = 31 bytes.
  Bytes want = {2, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 's', 'y', 's', 't', 'e', 'm',
                1, 0, 0, 0, 0, 0, 0, 0, 'a'};
  EXPECT_EQ(encode_database_names({"system", "a"}), want);
  EXPECT_EQ(encode_database_names({}), Bytes(8, 0));
  auto names = decode_database_names(want);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"system", "a"}));
  // Tries each proper prefix, from 0 to 30 bytes. An empty input is refused as well: even an empty
  // list needs its 8-byte count.
  for (std::size_t cut = 0; cut < want.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(decode_database_names(Bytes(want.begin(), want.begin() + cut)));
  }
  // Offset 16 follows the count and the first length, so this overwrites the "s" of "system" and
  // leaves the structure intact.
  want[16] = 0xff;  // not UTF-8
  EXPECT_FALSE(decode_database_names(want));
}

TEST_F(SystemCatalogTest, AddDbAppendsCreatesTheDirectoryAndSaves) {
  {
    SystemCatalog cat(dir_, std::string("pw"));
    ASSERT_TRUE(cat.add_db("system"));
    ASSERT_TRUE(cat.add_db("shop"));
    EXPECT_TRUE(fs::is_directory(dir_ + "/shop"));
    EXPECT_TRUE(cat.db_exists("shop"));
    EXPECT_FALSE(cat.db_exists("Shop"));
    EXPECT_EQ(read_bytes(cat_path()), encode_database_names({"system", "shop"}));

    // A name already listed changes nothing on disk.
    fs::remove(cat_path());
    // fs::remove deletes a directory only when it is empty, which holds because add_db put nothing
    // into it.
    fs::remove(dir_ + "/shop");
    ASSERT_TRUE(cat.add_db("shop"));
    EXPECT_FALSE(fs::exists(cat_path()));
    EXPECT_FALSE(fs::exists(dir_ + "/shop"));
    // Puts back the file removed above, so that the reopened catalog has something to load.
    ASSERT_TRUE(cat.save());
  }
  // The directory of "shop" is still missing at this point, yet the name is listed: the list comes
  // from system.cat, not from the directories found.
  SystemCatalog reopened(dir_, std::nullopt);
  EXPECT_EQ(reopened.dbs, (std::vector<std::string>{"system", "shop"}));

  // Dropping a database edits the list directly, then saves.
  std::erase(reopened.dbs, "shop");
  ASSERT_TRUE(reopened.save());
  EXPECT_EQ(SystemCatalog(dir_, std::nullopt).dbs, std::vector<std::string>{"system"});
  // The name cannot be encoded as UTF-8, so the call fails, and the list in memory must not keep
  // it either.
  EXPECT_FALSE(reopened.add_db("\xff"));
  EXPECT_EQ(reopened.dbs, std::vector<std::string>{"system"});
}

TEST_F(SystemCatalogTest, TruncatedSystemCatReadsAsEmptyAndIsKeptAside) {
  const Bytes full = encode_database_names({"system", "shop"});
  // 20 bytes are the 8-byte count, the 8-byte length and "syst", 4 of the 6 bytes promised.
  const Bytes cut(full.begin(), full.begin() + 20);  // in the middle of "system"
  fs::create_directories(dir_);
  {
    std::ofstream out(cat_path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(cut.data()), static_cast<std::streamsize>(cut.size()));
  }
  SystemCatalog cat(dir_, std::nullopt);
  EXPECT_TRUE(cat.dbs.empty());
  EXPECT_EQ(read_bytes(cat_path()), cut);  // construction writes nothing

  // The first save is what moves the damaged file aside. The new file holds only the new name.
  ASSERT_TRUE(cat.add_db("system"));
  EXPECT_EQ(read_bytes(cat_path() + ".corrupt"), cut);
  EXPECT_EQ(read_bytes(cat_path()), encode_database_names({"system"}));
}

}  // namespace
}  // namespace vorndb
