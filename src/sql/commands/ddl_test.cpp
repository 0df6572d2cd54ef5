/*
 * Runs definition statements through a real engine on a data directory and compares the exact
 * answer texts, the result rows and the files left on disk. The fixture creates and selects "shop"
 * first, so its tests start with one listed database and an admin session pointing at it. Tests
 * about durability put rows in known places with sync_log or flush_once, then restart or crash the
 * engine, mostly followed by USE, since a database other than "system" is not open after a start.
 * The encoding, size and name helpers are called directly, without an engine.
 */
#include "sql/commands/ddl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "index/primary_index.h"
#include "security/test_keys.h"
#include "sql/commands/commands.h"
#include "sql/engine/test_support.h"
#include "storage/backup.h"
#include "types/file_util.h"

namespace vorndb::sql {
namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<std::string>>;

// Reads in binary mode, so line ends and NUL bytes arrive unchanged. A file that cannot be opened
// gives an empty string and no error; a test comparing text before and after should therefore
// check that the first read is not empty.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an existing file and does not create folders: the parent must exist already. A failed
// write is not reported here, it shows up only in later expectations.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Builds valid metadata through the real encoder, so the SHOW BACKUPS tests can choose type and
// time freely, which create_db_metadata does not allow because it stamps the current time.
std::string metadata_text(std::string_view name, std::string_view created_at,
                          std::string_view db_type, std::string_view description) {
  // The initialiser is positional: the arguments must follow the member order of DBMetaData, with
  // the engine version fourth. Four of the five come from the caller, so swapping two strings
  // would still compile.
  auto text = encode_db_metadata(DBMetaData{std::string(name), std::string(created_at),
                                            std::string(db_type), "VornDB v12.0",
                                            std::string(description)});
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

// An engine with the database "shop" created and selected in the admin session.
class DdlTest : public testing::EngineFixture {
 protected:
  // Fatal ASSERT macros cannot be used in a constructor. A failed setup is therefore only recorded
  // and the test body still runs, so when many tests fail at once, look at these two messages
  // first.
  DdlTest() {
    EXPECT_EQ(message_of("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
    EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  }

  std::string path(std::string_view name) const { return data_dir() + "/" + std::string(name); }

  // A session logged in as `user` without a database.
  static Session session_of(std::string user) {
    // current_db stays unset. Tests that need a stale or unknown database set it by hand, without
    // USE, because USE would refuse such a name.
    Session s;
    s.user = std::move(user);
    return s;
  }

  // Writes the buffered log records of `db` to its file, as a flusher cycle's first step would.
  void sync_log(const std::string& db) {
    // The handle stays in a named local for the whole body, because `open` is found through it and
    // must not be used after it is gone.
    const auto databases = engine().databases_shared();
    Database* open = databases.find(db);
    // A fatal assertion leaves only this helper, not the calling test; the early return keeps the
    // next line from using a null pointer.
    ASSERT_NE(open, nullptr);
    ASSERT_TRUE(open->sync_log().ok());
  }

  // The table has a primary key, so it gets an index file, and a text column for recognisable
  // rows. The checked answer also proves that the name was free, which is why tests call this
  // again after a DROP or a RESTORE.
  void make_items_table() {
    ASSERT_EQ(message_of("CREATE TABLE items (id INT PRIMARY KEY, name TEXT)"),
              "Query OK. Table 'items' created.");
  }
};

// ---- accounts ----

TEST_F(DdlTest, AccountStatementsGiveTheirTexts) {
  Session bob = session_of("bob");
  Session nobody;  // handle_ddl is also safe for a session without a user
  struct Case {
    Session* session;
    std::string_view sql;
    std::string_view want;
  };
  // The rows run in order against one engine and depend on each other. The first creates bob,
  // which makes the second a duplicate; bob's account still exists when his own DROP is refused,
  // so the refusal comes from the permission check; the drop in the next to last row makes the
  // last one find nobody.
  const Case cases[] = {
      {&admin(), "CREATE USER bob WITH PASSWORD 'pw1'", "Query OK. User 'bob' created."},
      {&admin(), "CREATE USER bob WITH PASSWORD 'pw2'", "Error: User 'bob' already exists."},
      {&bob, "CREATE USER eve WITH PASSWORD 'pw'",
       "Error: Access Denied. Only 'admin' can create users."},
      {&bob, "DROP USER bob", "Error: Access Denied. Only 'admin' can drop users."},
      {&admin(), "DROP USER admin", "Error: Cannot drop the root 'admin' user."},
      {&admin(), "DROP USER eve", "Error: User 'eve' not found."},
      {&admin(), "DROP USER bob", "Query OK. User 'bob' dropped."},
      {&admin(), "DROP USER bob", "Error: User 'bob' not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(message_of(c.sql, *c.session), c.want);
  }
  // Calls the handler directly with a hand-built statement, so the session without a user reaches
  // it unchanged. std::get throws if the result is not a message, so a wrong kind of result fails
  // the test as well.
  EXPECT_EQ(std::get<MessageResult>(handle_ddl(engine(), DropUser{"x"}, nobody)).text,
            "Error: Access Denied. Only 'admin' can drop users.");
  // The catalog is read here without a statement, so its mutex has to be held. It is taken after
  // the last statement, so none runs while the test holds it.
  std::scoped_lock lock(engine().system_catalog_mutex());
  // The refused CREATE USER must leave no account behind, and the successful DROP USER must have
  // removed the one it named; the texts alone would not show either.
  EXPECT_FALSE(engine().system_catalog().users().contains("eve"));
  EXPECT_FALSE(engine().system_catalog().users().contains("bob"));
}

// ---- databases ----

TEST_F(DdlTest, DatabaseStatementsGiveTheirTexts) {
  // The "depot" rows are one life cycle: created, dropped, then unknown both to a second DROP and
  // to USE. Reordering them changes the expected texts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE DATABASE shop", "Error: Database 'shop' already exists."},
      {"CREATE DATABASE depot", "Query OK. Database 'depot' created."},
      {"USE nowhere", "Error: Unknown database 'nowhere'."},
      {"DROP DATABASE nowhere", "Error: Can't drop database 'nowhere'; database doesn't exist."},
      {"DROP DATABASE depot", "Query OK. Database 'depot' dropped."},
      {"DROP DATABASE depot", "Error: Can't drop database 'depot'; database doesn't exist."},
      {"USE depot", "Error: Unknown database 'depot'."},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(message_of(sql), want);
  }
  // Neither CREATE DATABASE nor a failed USE changes the session's database.
  EXPECT_EQ(admin().current_db, "shop");
  // The answer text of DROP DATABASE does not prove that the files are gone, so the folder is
  // checked too.
  EXPECT_FALSE(fs::exists(path("depot")));
}

TEST_F(DdlTest, DatabaseFolderFailuresAreReported) {
  // A plain file at the folder's path makes creating the directory fail without any change of
  // permissions, so the test also works for a user whom permissions do not stop.
  write_text(path("blocked"), "a file where the folder would go");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". Only the prefix is compared because the rest depends on the system's error text.
  EXPECT_EQ(message_of("CREATE DATABASE blocked").rfind("Error: Failed to create directory: ", 0),
            0u);
  EXPECT_EQ(read_text(path("blocked")), "a file where the folder would go");
  // The failed CREATE must not leave "blocked" in the list, or the engine would name a database
  // that has no folder.
  EXPECT_EQ(rows_of("SHOW DATABASES"), (Rows{{"shop"}}));

  ASSERT_EQ(message_of("CREATE DATABASE depot"), "Query OK. Database 'depot' created.");
  // The folder has to disappear while the database is closed. USE then has to load it from disk
  // and meets the missing folder, whereas a database that is still open would not need to be
  // loaded.
  restart_engine();  // only "system" is open now
  fs::remove_all(path("depot"));
  EXPECT_EQ(message_of("USE depot"),
            "Error: Failed to load database: Database 'depot' directory does not exist");
  // A USE that fails while loading keeps the previous selection, just like one that names an
  // unknown database.
  EXPECT_EQ(admin().current_db, "shop");
}

// The names are chosen so that creation order differs from sorted order: shop, b, a against a, b,
// shop. A listing that sorted its names, or one that included "system", would fail.
TEST_F(DdlTest, ShowDatabasesListsCreationOrderWithoutSystem) {
  EXPECT_EQ(message_of("CREATE DATABASE b"), "Query OK. Database 'b' created.");
  EXPECT_EQ(message_of("CREATE DATABASE a"), "Query OK. Database 'a' created.");
  const TableResult t = table_of("SHOW DATABASES");
  EXPECT_EQ(t.headers, std::vector<std::string>{"Database"});
  EXPECT_EQ(rows_of("SHOW DATABASES"), (Rows{{"shop"}, {"b"}, {"a"}}));
}

TEST_F(DdlTest, CreateDatabaseWritesItsMetadataFileExactly) {
  const std::string text = read_text(path("shop") + "/db_info.json");
  // regex_match must cover the whole text, so a final line break or a changed member order fails.
  // The time is matched only by its digit pattern because it differs on each run.
  const std::regex layout(
      "\\{\n"
      "  \"name\": \"shop\",\n"
      "  \"created_at\": \"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\",\n"
      "  \"db_type\": \"Standard\",\n"
      "  \"engine_version\": \"VornDB v12.0\",\n"
      "  \"description\": \"User Database\"\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
}

TEST_F(DdlTest, DropDatabaseOfTheCurrentDatabaseClearsIt) {
  make_items_table();
  // This second session names the database on its own. DROP clears current_db in the session that
  // runs it, so this one keeps a stale name, which the checks below use.
  Session other = session_of("admin");
  other.current_db = "shop";
  // flush_once has not been called, so DROP meets a row that need not be in the table's files yet,
  // and not just an empty folder.
  EXPECT_EQ(message_of("INSERT INTO items VALUES (1, 'a')"), "Inserted 1 rows");

  EXPECT_EQ(message_of("DROP DATABASE shop"), "Query OK. Database 'shop' dropped.");
  EXPECT_FALSE(admin().current_db.has_value());
  EXPECT_EQ(message_of("CREATE TABLE t (a INT)"), "Error: No database selected.");
  EXPECT_FALSE(fs::exists(path("shop")));
  EXPECT_TRUE(rows_of("SHOW DATABASES").empty());

  // A session that still names the dropped database cannot bring it back.
  EXPECT_EQ(message_of("CREATE TABLE t (a INT)", other), "Error: Database not found.");
  // CREATE TABLE and SHOW TABLES refuse the stale name with different texts. Neither may recreate
  // the folder, which the next check confirms.
  EXPECT_EQ(message_of("SHOW TABLES", other), "Error: Database not loaded.");
  EXPECT_FALSE(fs::exists(path("shop")));

  // A new database of the same name starts empty.
  EXPECT_EQ(message_of("CREATE DATABASE shop"), "Query OK. Database 'shop' created.");
  // Creating a database does not select it, and the DROP had cleared the selection, so a USE is
  // needed before the new database can be listed.
  EXPECT_EQ(message_of("SHOW TABLES"), "Error: No database selected.");
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_TRUE(rows_of("SHOW TABLES").empty());
}

// ---- statements that need a database ----

TEST_F(DdlTest, StatementsWithoutADatabaseAreRefused) {
  Session s = session_of("admin");
  // The selection is checked before anything else in these statements. RESTORE without a name, for
  // instance, gives this text and not "Backup folder name required.", which it gives once a
  // database is selected.
  for (std::string_view sql :
       {"CREATE TABLE t (a INT)", "DROP TABLE t", "BACKUP", "BACKUP 'x'", "RESTORE",
        "RESTORE 'x'", "SHOW TABLES", "DESCRIBE t"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(message_of(sql, s), "Error: No database selected.");
  }
  EXPECT_FALSE(fs::exists(path("x")));
}

TEST_F(DdlTest, StatementsOnADatabaseThatIsNotOpenAreRefused) {
  Session s = session_of("admin");
  s.current_db = "ghost";  // neither listed nor open
  // CREATE TABLE and BACKUP answer "not found", the other three "not loaded". CREATE TABLE can
  // open a closed database by itself, as CreateTableOnADatabaseNotYetOpenKeepsItsLoggedRows shows,
  // so for it a closed database alone is no error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE TABLE t (a INT)", "Error: Database not found."},
      {"BACKUP 'x'", "Error: Database not found."},
      {"DROP TABLE t", "Error: Database not loaded."},
      {"SHOW TABLES", "Error: Database not loaded."},
      {"DESCRIBE t", "Error: Database not loaded."},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(message_of(sql, s), want);
  }
  EXPECT_FALSE(fs::exists(path("ghost")));
  EXPECT_FALSE(fs::exists(path("x")));

  // RESTORE checks the backup first, then the database.
  EXPECT_EQ(message_of("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  // The admin session made "snap" from shop, so the backup check passes for the ghost session and
  // the refusal can come only from its database.
  EXPECT_EQ(message_of("RESTORE 'snap'", s), "Error: Database not loaded.");
}

TEST_F(DdlTest, OtherStatementKindsAreNotHandled) {
  // The default-constructed Select goes straight to the handler, because a SELECT given as text to
  // the engine would be answered as a query. An unhandled kind gives a message, not an exception.
  EXPECT_EQ(std::get<MessageResult>(handle_ddl(engine(), Select{}, admin())).text,
            "Internal Error: Statement not handled.");
}

// ---- tables ----

TEST_F(DdlTest, CreateTableChecksItsColumnsInOrder) {
  make_items_table();
  // Two rows fix the order of the checks. In (a SERIAL, a INT) the fault of the first column is
  // reported before the repeated name at the second. In (a INT PRIMARY KEY, a INT PRIMARY KEY) the
  // second column breaks two rules, and the repeated name wins over the second key. Refused
  // statements must leave the name "t" free, since a later row creates it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"CREATE TABLE items (a INT)", "Error: Table 'items' already exists."},
      {"CREATE TABLE t (a INT, b TEXT, a TEXT)", "Error: Duplicate column name 'a'."},
      {"CREATE TABLE t (id INT PRIMARY KEY, n SERIAL)",
       "Error: SERIAL column must be defined as PRIMARY KEY."},
      {"CREATE TABLE t (a INT PRIMARY KEY, b INT PRIMARY KEY)",
       "Error: Multiple primary keys defined."},
      // The first failing check wins.
      {"CREATE TABLE t (a SERIAL, a INT)", "Error: SERIAL column must be defined as PRIMARY KEY."},
      {"CREATE TABLE t (a INT PRIMARY KEY, a INT PRIMARY KEY)",
       "Error: Duplicate column name 'a'."},
      {"CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT)", "Query OK. Table 't' created."},
      {"CREATE TABLE nokey (a INT, b INT)", "Query OK. Table 'nokey' created."},
      {"CREATE TABLE empty ()", "Query OK. Table 'empty' created."},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(message_of(sql), want);
  }
  // Only the three accepted tables and "items" are listed, so no refused statement left a partial
  // entry. A table without columns counts as a normal table.
  EXPECT_EQ(rows_of("SHOW TABLES"), (Rows{{"empty"}, {"items"}, {"nokey"}, {"t"}}));
}

// The index file of `table_dir` opens under the engine's index key and holds no entry.
void expect_empty_index(const std::string& table_dir) {
  // The index key is derived from the test key in the same way as for the engine. Opening with it
  // therefore shows that CREATE TABLE sealed the file under that key and not merely that a file
  // exists.
  const auto keys = security::storage_keys_for_test(testing::test_key());
  auto index = PrimaryIndex::open(table_dir, keys.index);
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ((*index)->size(), 0u);
  EXPECT_EQ((*index)->next_row_id(), 1u);
  // Opening the index does not show which format is on disk, so the raw bytes are read: the first
  // eight are a plain marker that can be compared without the key.
  const auto bytes = read_file(table_dir + "/primary.idx");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "VORNIDX2");
}

TEST_F(DdlTest, CreateTableWritesAnEmptyPrimaryIndexOnlyForAKey) {
  make_items_table();
  EXPECT_EQ(message_of("CREATE TABLE nokey (a INT)"), "Query OK. Table 'nokey' created.");
  const std::string idx = path("shop") + "/items/primary.idx";
  ASSERT_TRUE(fs::exists(idx));
  // An empty index (no entry, next_row_id 1), sealed under the index key.
  expect_empty_index(path("shop") + "/items");
  // A table without a key still gets its folder; only the index file is left out.
  EXPECT_TRUE(fs::is_directory(path("shop") + "/nokey"));
  EXPECT_FALSE(fs::exists(path("shop") + "/nokey/primary.idx"));
}

TEST_F(DdlTest, CreateTableStoresForeignKeysInTheCatalog) {
  make_items_table();
  ASSERT_EQ(message_of("CREATE TABLE orders (id INT PRIMARY KEY, item INT FOREIGN KEY "
                       "REFERENCES items(id))"),
            "Query OK. Table 'orders' created.");
  // A second Catalog is read from the file and not taken from the engine's memory. This shows that
  // the foreign key was already on disk when CREATE TABLE answered, with no flush in between.
  const Catalog reread = *Catalog::open(path("shop") + "/catalog.bin");
  const TableSchema* orders = reread.get_table("orders");
  ASSERT_NE(orders, nullptr);
  ASSERT_EQ(orders->columns.size(), 2u);
  EXPECT_FALSE(orders->columns[0].foreign.has_value());
  // An optional compares unequal to a plain pair when it is empty, so this line checks both that a
  // reference exists and what it names.
  EXPECT_EQ(orders->columns[1].foreign, std::make_pair(std::string("items"), std::string("id")));
  EXPECT_TRUE(orders->columns[0].is_primary);
  EXPECT_EQ(orders->columns[1].data_type, DataType::kInt);
}

TEST_F(DdlTest, DescribeListsColumnsInSchemaOrder) {
  ASSERT_EQ(message_of("CREATE TABLE every (id SERIAL PRIMARY KEY, i INT, f FLOAT, d DOUBLE, "
                       "b BOOL, name TEXT, ts TIMESTAMP, u UUID)"),
            "Query OK. Table 'every' created.");
  const TableResult t = table_of("DESCRIBE every");
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Field", "Type", "Key"}));
  EXPECT_EQ(rows_of("DESCRIBE every"), (Rows{{"id", "SERIAL", "PRI"},
                                              {"i", "INT", ""},
                                              {"f", "FLOAT", ""},
                                              {"d", "DOUBLE", ""},
                                              {"b", "BOOL", ""},
                                              {"name", "TEXT", ""},
                                              {"ts", "TIMESTAMP", ""},
                                              {"u", "UUID", ""}}));
  // rows_of turns cells into strings, which could hide the value kind. The raw result shows that
  // an empty Key cell is an empty text and not another kind of value.
  for (const ResultRow& row : t.rows) {
    for (const Value& v : row) EXPECT_EQ(v.kind(), Value::Kind::kText);
  }
  EXPECT_EQ(message_of("DESCRIBE nothing"), "Error: Table 'nothing' does not exist.");
}

TEST_F(DdlTest, ShowTablesSortsNamesByBytes) {
  // By byte value the order is 'A' (0x41), 'B' (0x42), '_' (0x5F), 'a' (0x61), hence Ab, B, _x, a.
  // Creation order is different, and a comparison that ignored case would put "a" before "Ab", so
  // both mistakes would show.
  for (std::string_view name : {"a", "B", "_x", "Ab"}) {
    ASSERT_EQ(message_of("CREATE TABLE " + std::string(name) + " (c INT)"),
              "Query OK. Table '" + std::string(name) + "' created.");
  }
  const TableResult t = table_of("SHOW TABLES");
  EXPECT_EQ(t.headers, std::vector<std::string>{"Tables_in_shop"});
  EXPECT_EQ(rows_of("SHOW TABLES"), (Rows{{"Ab"}, {"B"}, {"_x"}, {"a"}}));
}

TEST_F(DdlTest, DropTableRemovesEverythingAndANewTableOfThatNameStartsEmpty) {
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'flushed')"), "Inserted 1 rows");
  // Puts row 1 into the table's files, while row 2 below is inserted after this flush. DROP TABLE
  // then has to remove data from the files, the caches and memory together.
  engine().flush_once();
  ASSERT_EQ(rows_of("SELECT * FROM items"), (Rows{{"1", "flushed"}}));  // fills the caches
  ASSERT_EQ(message_of("INSERT INTO items VALUES (2, 'memory')"), "Inserted 1 rows");

  EXPECT_EQ(message_of("DROP TABLE items"), "Query OK. Table 'items' dropped.");
  EXPECT_EQ(message_of("DROP TABLE items"), "Error: Unknown table 'items'.");
  EXPECT_FALSE(fs::exists(path("shop") + "/items"));
  EXPECT_TRUE(rows_of("SHOW TABLES").empty());
  // Read from the file, so the removal is on disk as soon as DROP answers and does not wait for a
  // flush.
  EXPECT_EQ(Catalog::open(path("shop") + "/catalog.bin")->tables().size(), 0u);

  make_items_table();
  EXPECT_TRUE(rows_of("SELECT * FROM items").empty());
  // Key 1 was used by the dropped table. Accepting it again shows that the new table does not
  // consult the old primary index.
  EXPECT_EQ(message_of("INSERT INTO items VALUES (1, 'again')"), "Inserted 1 rows");
  engine().flush_once();
  // Repeats the check from disk alone: after a restart the caches are gone, so an old row could
  // return only from leftover files or log records, and neither may happen.
  restart_engine();
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows_of("SELECT * FROM items"), (Rows{{"1", "again"}}));
}

TEST_F(DdlTest, RowsOfADroppedTableNeverReappearInANewTableOfThatName) {
  make_items_table();
  // The second table shows that the DROP is selective: its row shares the log with the rows of
  // "items" and must survive, so discarding the whole log would not pass.
  ASSERT_EQ(message_of("CREATE TABLE other (a INT)"), "Query OK. Table 'other' created.");
  ASSERT_EQ(message_of("INSERT INTO items VALUES (7, 'old')"), "Inserted 1 rows");
  ASSERT_EQ(message_of("INSERT INTO other VALUES (1)"), "Inserted 1 rows");
  // Brings the old row's record into the log file before the DROP. Recovery may then meet records
  // of two different tables that were both called "items", and must keep 8 and leave out 7.
  sync_log("shop");
  EXPECT_EQ(message_of("DROP TABLE items"), "Query OK. Table 'items' dropped.");
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (8, 'new')"), "Inserted 1 rows");
  sync_log("shop");
  crash_engine();  // before any flusher cycle of its own
  open_engine();
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows_of("SELECT * FROM items"), (Rows{{"8", "new"}}));
  EXPECT_EQ(rows_of("SELECT * FROM other"), (Rows{{"1"}}));
}

TEST_F(DdlTest, CreateTableKeepsALeftoverFolderThatHoldsData) {
  const std::string dir = path("shop") + "/items";
  ASSERT_TRUE(create_dirs(dir).ok());
  // The file is named after the column "name", so a CREATE that reused the folder would take these
  // bytes for column data. It must refuse and leave them untouched.
  write_text(dir + "/name.bin", "old bytes");
  EXPECT_EQ(message_of("CREATE TABLE items (id INT PRIMARY KEY, name TEXT)").rfind(
                "Error: IO Error: ", 0),
            0u);
  EXPECT_EQ(read_text(dir + "/name.bin"), "old bytes");
  EXPECT_TRUE(rows_of("SHOW TABLES").empty());

  // A file where the folder would go.
  write_text(path("shop") + "/blocked", "x");
  EXPECT_EQ(message_of("CREATE TABLE blocked (a INT)").rfind("Error: IO Error: ", 0), 0u);
  EXPECT_TRUE(rows_of("SHOW TABLES").empty());
  EXPECT_EQ(read_text(path("shop") + "/blocked"), "x");

  // A leftover that holds no rows (only an index) is reused.
  const std::string other = path("shop") + "/other";
  ASSERT_TRUE(create_dirs(other).ok());
  // These bytes are no valid index. The check below can open the file only if CREATE TABLE
  // replaced it with a new one instead of keeping what it found.
  write_text(other + "/primary.idx", "stale");
  EXPECT_EQ(message_of("CREATE TABLE other (id INT PRIMARY KEY)"),
            "Query OK. Table 'other' created.");
  expect_empty_index(other);
}

TEST_F(DdlTest, CreateTableOnADatabaseNotYetOpenKeepsItsLoggedRows) {
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'logged')"), "Inserted 1 rows");
  // Without this step the row might exist only in the memory that the crash discards, and its loss
  // would prove nothing about CREATE TABLE.
  sync_log("shop");
  crash_engine();
  open_engine();  // only "system" is open; the admin session still names shop
  ASSERT_EQ(admin().current_db, "shop");

  // There is no USE before this statement, so it has to open the database itself. That must
  // include recovering the log: starting with an empty state would lose the row of "items".
  EXPECT_EQ(message_of("CREATE TABLE more (a INT)"), "Query OK. Table 'more' created.");
  EXPECT_EQ(rows_of("SELECT * FROM items"), (Rows{{"1", "logged"}}));
  // After the recovery the row has to reach the table's files as well. The flush and the restart
  // check that it does not depend on the first recovery alone.
  engine().flush_once();
  restart_engine();
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows_of("SELECT * FROM items"), (Rows{{"1", "logged"}}));
}

// ---- metadata, sizes and names ----

TEST(DbMetaData, EncodesInMemberOrderWithJsonEscaping) {
  const DBMetaData meta{"a\"b\\c", "2024-03-05 14:07:09", "Backup", "VornDB v12.0",
                        "Snapshot of a\"b\\c\n\xC3\xA9"};
  auto text = encode_db_metadata(meta);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"name\": \"a\\\"b\\\\c\",\n"
            "  \"created_at\": \"2024-03-05 14:07:09\",\n"
            "  \"db_type\": \"Backup\",\n"
            "  \"engine_version\": \"VornDB v12.0\",\n"
            "  \"description\": \"Snapshot of a\\\"b\\\\c\\n\xC3\xA9\"\n"
            "}");
  // The decoder returns an optional, which equals the value only when it holds one, so this covers
  // both readability and the five members.
  EXPECT_EQ(decode_db_metadata(*text), meta);
  // The byte 0xFF cannot occur in valid UTF-8, so the encoder must report an error instead of
  // writing text that a JSON reader would reject.
  EXPECT_FALSE(encode_db_metadata(DBMetaData{"\xFF", "", "", "", ""}).ok());
}

TEST(DbMetaData, DecodesOnlyObjectsWithAllFiveStrings) {
  // The closing brace is left out on purpose, so a case can add members before it. Used as it
  // stands, the text doubles as the example of a truncated file.
  const std::string full =
      R"({"name":"n","created_at":"c","db_type":"Backup","engine_version":"v","description":"d")";
  // White space around the object and unknown members are accepted. A missing member, a number or
  // null in place of a string, text after the object and an enclosing array each make the whole
  // file unreadable; there is no partial result.
  const std::pair<std::string, bool> cases[] = {
      {full + "}", true},
      {full + R"(,"extra":[1,2]})", true},
      {"  \n" + full + "}\n", true},
      {R"({"name":"n","created_at":"c","db_type":"Backup","engine_version":"v"})", false},
      {R"({"name":1,"created_at":"c","db_type":"Backup","engine_version":"v","description":"d"})",
       false},
      {R"({"name":null,"created_at":"c","db_type":"B","engine_version":"v","description":"d"})",
       false},
      {full + "} trailing", false},
      {full, false},
      {"[" + full + "}]", false},
      {"", false},
  };
  for (const auto& [text, readable] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decode_db_metadata(text).has_value(), readable);
  }
  EXPECT_EQ(decode_db_metadata(full + "}")->db_type, "Backup");
}

TEST(DirSize, SumsRegularFilesWithoutFollowingLinks) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/root";
  ASSERT_TRUE(create_dirs(root + "/sub/deeper").ok());
  ASSERT_TRUE(create_dirs(root + "/empty").ok());
  write_text(root + "/a", std::string(1000, 'a'));
  write_text(root + "/sub/b", std::string(500, 'b'));
  write_text(root + "/sub/deeper/c", std::string(36, 'c'));
  // Lies next to root, not in it, so its 100000 bytes can enter the sum only if the link is
  // followed.
  write_text(dir.path() + "/outside", std::string(100000, 'x'));
  const std::string target = dir.path() + "/outside";
  ASSERT_EQ(::symlink(target.c_str(), (root + "/link").c_str()), 0);
  // The link counts its own length (the target path), not the 100000 bytes it points to.
  EXPECT_EQ(*get_dir_size(root), 1000u + 500u + 36u + target.size());
  // A path that is itself a file gives 0, not its 1000 bytes, and a missing path gives 0 and no
  // error.
  EXPECT_EQ(*get_dir_size(root + "/a"), 0u);
  EXPECT_EQ(*get_dir_size(dir.path() + "/missing"), 0u);
}

TEST(DirSize, FormatsKibibytesWithTwoDecimals) {
  // 1035 / 1024 is 1.0107, shown as 1.01, and 10245 / 1024 is 10.0049, shown as 10.00. One byte
  // rounds down to 0.00, and 1048576 stays in KB as 1024.00 because no larger unit is used.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0.00 KB"},       {1, "0.00 KB"},          {1024, "1.00 KB"},
      {1536, "1.50 KB"},    {1035, "1.01 KB"},       {1048576, "1024.00 KB"},
      {10 * 1024 + 5, "10.00 KB"},
  };
  for (const auto& [bytes, want] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(format_backup_size(bytes), want);
  }
}

TEST(BackupNames, PlainFolderNamesOnly) {
  // The last name needs its explicit length of 3. Built from a plain C string it would end at the
  // NUL and become "a", which is a valid name.
  const std::pair<std::string, bool> cases[] = {
      {"snap", true},        {"shop_backup_20240305_140709", true},
      {".hidden", true},     {"a.b", true},
      {"", false},           {".", false},
      {"..", false},         {"a/b", false},
      {"/abs", false},       {"a\\b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(is_plain_folder_name(name), plain);
  }
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedPart) {
  // E2 82 is the valid start of a longer sequence, so both bytes share one replacement. C0 can
  // start nothing and AF cannot stand alone, which gives two. After ED only 80 to 9F may follow,
  // so ED, A0 and 80 are replaced separately. The literals are split because a hex escape would
  // swallow a following letter such as "b".
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated 3-byte: one replacement
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong lead bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want);
  }
}

// ---- SHOW BACKUPS ----

TEST_F(DdlTest, ShowBackupsListsOnlyBackupFoldersNewestFirst) {
  // total_bytes is the wanted size of the whole folder: the metadata file counts too, and the pad
  // file fills up the rest. The pad lies in a subfolder, so the size column is right only if the
  // sum goes below the top level.
  auto make = [&](const std::string& folder, std::string_view db, std::string_view created,
                  std::string_view type, std::uint64_t total_bytes) {
    ASSERT_TRUE(create_dirs(path(folder)).ok());
    const std::string meta = metadata_text(db, created, type, "Snapshot of " + std::string(db));
    write_text(path(folder) + "/db_info.json", meta);
    // Guards the unsigned subtraction below, which would wrap to a huge pad size if the metadata
    // alone were longer than the wanted total.
    ASSERT_GE(total_bytes, meta.size());
    ASSERT_TRUE(create_dirs(path(folder) + "/t").ok());
    write_text(path(folder) + "/t/pad", std::string(total_bytes - meta.size(), 'p'));
  };
  make("old", "shop", "2023-01-01 00:00:00", "Backup", 1536);
  make("new", "depot", "2024-06-01 12:00:00", "Backup", 2048);
  make("mid", "shop", "2023-07-01 00:00:00", "Backup", 1035);
  // This folder and the three entries after it must not be listed: a newer date with type
  // "Standard", no metadata, unreadable metadata, and a plain file with valid metadata text. One
  // bad entry must not make the whole statement fail.
  make("standard", "shop", "2025-01-01 00:00:00", "Standard", 1024);
  ASSERT_TRUE(create_dirs(path("nometa")).ok());
  ASSERT_TRUE(create_dirs(path("broken")).ok());
  write_text(path("broken") + "/db_info.json", "{not json");
  write_text(path("plainfile"), metadata_text("x", "2030-01-01 00:00:00", "Backup", "x"));
  // The folder name is not valid UTF-8. The backup must still be listed, with the bad byte shown
  // as U+FFFD, so the displayed name is not exactly the name on disk.
  make("bad\xFFname", "shop", "2022-01-01 00:00:00", "Backup", 1024);

  const TableResult t = table_of("SHOW BACKUPS");
  EXPECT_EQ(t.headers, (std::vector<std::string>{"Created At", "Database", "Filename", "Size",
                                                 "Description"}));
  EXPECT_EQ(rows_of("SHOW BACKUPS"),
            (Rows{{"2024-06-01 12:00:00", "depot", "new", "2.00 KB", "Snapshot of depot"},
                  {"2023-07-01 00:00:00", "shop", "mid", "1.01 KB", "Snapshot of shop"},
                  {"2023-01-01 00:00:00", "shop", "old", "1.50 KB", "Snapshot of shop"},
                  {"2022-01-01 00:00:00", "shop", "bad\xEF\xBF\xBDname", "1.00 KB",
                   "Snapshot of shop"}}));
}

TEST_F(DdlTest, ShowBackupsKeepsListingOrderForEqualTimes) {
  for (std::string_view name : {"b1", "b2", "b3", "b4"}) {
    ASSERT_TRUE(create_dirs(path(name)).ok());
    write_text(path(name) + "/db_info.json",
               metadata_text("shop", "2024-01-01 00:00:00", "Backup", "s"));
  }
  // The order of a directory listing depends on the file system, so the expected order is read
  // here instead of assumed. With equal times, the sort of SHOW BACKUPS has to keep that order.
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    const std::string name = e.path().filename().string();
    // Leaves out "shop" and the engine's own files, keeping just the four two-letter folders
    // created above.
    if (name.size() == 2 && name[0] == 'b') listed.push_back(name);
  }
  std::vector<std::string> shown;
  for (const auto& row : rows_of("SHOW BACKUPS")) shown.push_back(row[2]);
  EXPECT_EQ(shown, listed);
}

// ---- BACKUP and RESTORE ----

TEST_F(DdlTest, BackupWithoutNameUsesTheLocalTime) {
  make_items_table();
  const std::string text = message_of("BACKUP");
  const std::regex want("Backup Successful\\.\nLocation: (shop_backup_\\d{8}_\\d{6})");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, want)) << text;
  const std::string name = m[1];
  EXPECT_TRUE(fs::is_directory(path(name) + "/items"));

  const auto meta = read_db_metadata(path(name));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->db_type, "Backup");
  EXPECT_EQ(meta->name, "shop");
  EXPECT_EQ(meta->description, "Snapshot of shop");
  // The folder name and created_at come from the same local clock.
  const std::string stamp = name.substr(std::string("shop_backup_").size());
  const std::string created = meta->created_at;
  // Brings "2024-03-05 14:07:09" into the form of the folder name, "20240305_140709", so the two
  // can be compared as strings.
  const std::string created_digits = created.substr(0, 4) + created.substr(5, 2) +
                                     created.substr(8, 2) + "_" + created.substr(11, 2) +
                                     created.substr(14, 2) + created.substr(17, 2);
  // Both are digits of fixed width, so string order is time order. Equality would be too strict:
  // the metadata is stamped after the name is chosen, and the second may change in between.
  EXPECT_LE(stamp, created_digits);

  const Rows shown = rows_of("SHOW BACKUPS");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0][1], "shop");
  EXPECT_EQ(shown[0][2], name);
  EXPECT_EQ(shown[0][4], "Snapshot of shop");
  // The source database keeps its own metadata.
  EXPECT_EQ(read_db_metadata(path("shop"))->db_type, "Standard");
}

TEST_F(DdlTest, UnusableBackupNamesAreRefusedBeforeAnythingIsWritten) {
  EXPECT_EQ(message_of("CREATE DATABASE depot"), "Query OK. Database 'depot' created.");
  const std::string users_before = read_text(data_dir() + "/users.json");
  // read_text gives an empty string for a missing file, and two empty strings would compare equal
  // at the end of the test.
  ASSERT_FALSE(users_before.empty());
  ASSERT_TRUE(create_dirs(path("junk")).ok());
  write_text(path("junk") + "/keep", "mine");

  struct Case {
    std::string name;
    std::string want;
  };
  // The groups are names that are no plain folder name, names beyond BACKUP's own limits (129 is
  // one more than kMaxBackupNameBytes), names of databases, including "system", which SHOW
  // DATABASES hides, and names already used by a file or folder that is no backup.
  const Case cases[] = {
      {"", "Error: Invalid backup name ''."},
      {".", "Error: Invalid backup name '.'."},
      {"..", "Error: Invalid backup name '..'."},
      {"a/b", "Error: Invalid backup name 'a/b'."},
      {"../escape", "Error: Invalid backup name '../escape'."},
      {"a\\b", "Error: Invalid backup name 'a\\b'."},
      {std::string("a\0b", 3), "Error: Invalid backup name '" + std::string("a\0b", 3) + "'."},
      {"a\nb", "Error: Backup name 'a\nb' holds a control character."},
      {std::string(129, 'b'),
       "Error: Backup name '" + std::string(129, 'b') + "' is too long (129 bytes; at most 128)."},
      {"shop", "Error: Backup name 'shop' is the name of a database."},
      {"depot", "Error: Backup name 'depot' is the name of a database."},
      {"system", "Error: Backup name 'system' is the name of a database."},
      {"users.json", "Error: Backup name 'users.json' is taken by something that is not a backup."},
      {"system.cat", "Error: Backup name 'system.cat' is taken by something that is not a backup."},
      {"junk", "Error: Backup name 'junk' is taken by something that is not a backup."},
  };
  // Starts at the parent of the data directory, so a folder made by "../escape" would be noticed.
  // The paths are sorted because directory order is not fixed.
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(data_dir()).parent_path())) {
      names.push_back(e.path().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement is built by hand and not parsed from SQL, so names with a NUL, a line break or
    // a backslash reach the name check exactly as written.
    EXPECT_EQ(std::get<MessageResult>(engine().execute(Backup{c.name}, admin())).text, c.want);
  }
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(read_text(data_dir() + "/users.json"), users_before);
  EXPECT_EQ(read_text(path("junk") + "/keep"), "mine");

  // RESTORE applies the same rules, and never copies one database over another; the limits on
  // new names are BACKUP's alone (an earlier backup keeps its name).
  for (const Case& c : cases) {
    // BACKUP's "is taken by something that is not a backup" is not a RESTORE answer. For
    // "users.json" RESTORE says "not found", as RestoreRefusesAnythingButABackup checks.
    if (c.name == "users.json" || c.name == "system.cat" || c.name == "junk") continue;
    if (c.want.find("holds a control") != std::string::npos ||
        c.want.find("is too long") != std::string::npos) {
      // A control character or excess length is no fault for RESTORE: it looks for the folder and,
      // as none has this name, reports it as not found.
      EXPECT_EQ(std::get<MessageResult>(engine().execute(Restore{c.name}, admin())).text,
                "Error: Backup '" + c.name + "' not found.");
      continue;
    }
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::get<MessageResult>(engine().execute(Restore{c.name}, admin())).text, c.want);
  }
  EXPECT_EQ(listing(), before);
}

// Names become folder and file names: one that could not (too long once a suffix is added) is
// refused by CREATE, never accepted and then failing in every flush.
TEST_F(DdlTest, NamesThatCannotBeStoredAreRefusedAtCreate) {
  const std::string longest(kMaxNameBytes, 'n');
  const std::string too_long(kMaxNameBytes + 1, 'n');
  std::string wide;  // 33 two-byte letters: 66 bytes, fewer characters than the limit
  for (int i = 0; i < 33; ++i) wide += "\u00e9";
  // The last row has 252 bytes, which is a legal file name on its own but becomes 256 with ".bin"
  // and so exceeds the 255 a file system allows. Counting bytes and not characters matters for the
  // "wide" row: 33 letters are 66 bytes.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"CREATE DATABASE " + too_long,
       "Error: Database name '" + too_long + "' is too long (65 bytes; at most 64)."},
      {"CREATE TABLE " + too_long + " (id INT PRIMARY KEY)",
       "Error: Table name '" + too_long + "' is too long (65 bytes; at most 64)."},
      {"CREATE TABLE t (id INT PRIMARY KEY, " + too_long + " TEXT)",
       "Error: Column name '" + too_long + "' is too long (65 bytes; at most 64)."},
      {"CREATE TABLE " + wide + " (id INT)",
       "Error: Table name '" + wide + "' is too long (66 bytes; at most 64)."},
      {"CREATE TABLE t (id INT PRIMARY KEY, " + std::string(252, 'x') + " TEXT)",
       "Error: Column name '" + std::string(252, 'x') + "' is too long (252 bytes; at most 64)."},
  };
  for (const auto& [sql, want] : refused) EXPECT_EQ(message_of(sql), want) << sql;
  EXPECT_TRUE(rows_of("SHOW TABLES").empty());
  EXPECT_FALSE(fs::exists(path(too_long)));
  // The statements with a bad column name would have created table "t". Its missing folder shows
  // that the names are checked before anything is written.
  EXPECT_FALSE(fs::exists(path("shop") + "/t"));

  // The longest accepted names work end to end: rows flush, survive a restart.
  EXPECT_EQ(message_of("CREATE DATABASE " + longest),
            "Query OK. Database '" + longest + "' created.");
  EXPECT_EQ(message_of("CREATE TABLE " + longest + " (id INT PRIMARY KEY, " + longest + " TEXT)"),
            "Query OK. Table '" + longest + "' created.");
  EXPECT_EQ(message_of("INSERT INTO " + longest + " VALUES (1, 'kept')"), "Inserted 1 rows");
  // The flush creates the files named after the 64-byte column, including any temporary suffix. A
  // name that is accepted but too long for that would fail here and not at CREATE.
  engine().flush_once();
  restart_engine();
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows_of("SELECT * FROM " + longest), (Rows{{"1", "kept"}}));
  // A default backup name adds "_backup_<time>" to the longest database name: still accepted.
  EXPECT_EQ(message_of("USE " + longest), "Database changed to '" + longest + "'.");
  // The default name has 64 + 8 + 15 = 87 bytes, which is over the limit for databases but within
  // the 128 for backups. Only the first 19 characters are compared, because the location holds the
  // time.
  EXPECT_EQ(message_of("BACKUP").substr(0, 19), "Backup Successful.\n");
}

// A backup made before names were limited stays restorable under its long name.
TEST_F(DdlTest, LongBackupNamesOfEarlierBuildsStayRestorable) {
  EXPECT_EQ(message_of("CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  EXPECT_EQ(message_of("INSERT INTO t VALUES (7)"), "Inserted 1 rows");
  EXPECT_EQ(message_of("BACKUP 'b'"), "Backup Successful.\nLocation: b");
  // 138 bytes is more than BACKUP accepts but still a legal folder name. Renaming the finished
  // folder gives a long-named backup that BACKUP itself would refuse to create.
  const std::string old_name(kMaxBackupNameBytes + 10, 'b');
  fs::rename(path("b"), path(old_name));
  // Empties the table, so the row found at the end can come only from the backup.
  EXPECT_EQ(message_of("DELETE FROM t"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(message_of("RESTORE '" + old_name + "'").substr(0, 17), "Restore complete.");
  EXPECT_EQ(rows_of("SELECT * FROM t"), (Rows{{"7"}}));
}

// Backups and databases share the data directory: a database never takes a backup's folder.
TEST_F(DdlTest, CreateDatabaseRefusesTheNameOfABackup) {
  EXPECT_EQ(message_of("CREATE TABLE t (id INT PRIMARY KEY)"), "Query OK. Table 't' created.");
  EXPECT_EQ(message_of("INSERT INTO t VALUES (7)"), "Inserted 1 rows");
  EXPECT_EQ(message_of("BACKUP 'x'"), "Backup Successful.\nLocation: x");
  // CREATE DATABASE writes its own db_info.json with type "Standard". If it took over this folder,
  // the backup would vanish from SHOW BACKUPS and RESTORE would refuse it, although its data were
  // still there.
  const std::string meta_before = read_text(path("x") + "/db_info.json");
  EXPECT_EQ(message_of("CREATE DATABASE x"),
            "Error: 'x' is the name of a backup; choose another name.");
  EXPECT_EQ(read_text(path("x") + "/db_info.json"), meta_before);
  EXPECT_EQ(rows_of("SHOW BACKUPS").size(), 1u);
  EXPECT_EQ(message_of("USE x"), "Error: Unknown database 'x'.");
  EXPECT_EQ(message_of("DELETE FROM t"), "Query OK. 1 rows deleted.");
  EXPECT_EQ(message_of("RESTORE 'x'").substr(0, 17), "Restore complete.");
  EXPECT_EQ(rows_of("SELECT * FROM t"), (Rows{{"7"}}));
}

TEST_F(DdlTest, BackupReplacesAnEarlierBackupOfTheSameName) {
  make_items_table();
  ASSERT_EQ(message_of("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  // The stray file tells replacing from merging: a second BACKUP that copied over the existing
  // folder would leave it in place and mix two states.
  write_text(path("snap") + "/stray", "left over");
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'a')"), "Inserted 1 rows");
  ASSERT_EQ(message_of("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  EXPECT_FALSE(fs::exists(path("snap") + "/stray"));
  EXPECT_EQ(rows_of("SHOW BACKUPS").size(), 1u);
}

TEST_F(DdlTest, CopyFailuresAreReportedAndChangeNothing) {
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'live')"), "Inserted 1 rows");
  ASSERT_EQ(message_of("BACKUP 'good'"), "Backup Successful.\nLocation: good");

  // A special file in the database folder cannot be copied.
  const std::string fifo = path("shop") + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(message_of("BACKUP 'snap'").rfind("Backup Failed: ", 0), 0u);
  // A failed backup under a new name must leave nothing behind, or a partial folder could later be
  // taken for a usable snapshot.
  EXPECT_FALSE(fs::exists(path("snap")));
  EXPECT_EQ(message_of("BACKUP 'good'").rfind("Backup Failed: ", 0), 0u);
  EXPECT_TRUE(fs::exists(path("good") + "/items"));  // the earlier backup is kept whole
  // The pipe has to go, so that the RESTORE failure below can come only from the one in the backup
  // folder.
  ASSERT_TRUE(fs::remove(fifo));

  // The same in the backup folder: the database stays as it was.
  const std::string backup_fifo = path("good") + "/pipe";
  ASSERT_EQ(::mkfifo(backup_fifo.c_str(), 0600), 0);
  // Row 2 is newer than the backup. It would be missing if the failed RESTORE had replaced the
  // live data before finding that the copy could not be completed.
  ASSERT_EQ(message_of("INSERT INTO items VALUES (2, 'after')"), "Inserted 1 rows");
  EXPECT_EQ(message_of("RESTORE 'good'").rfind("Restore failed: ", 0), 0u);
  EXPECT_EQ(rows_of("SELECT * FROM items ORDER BY id"), (Rows{{"1", "live"}, {"2", "after"}}));
  EXPECT_EQ(read_db_metadata(path("shop"))->db_type, "Standard");
}

TEST_F(DdlTest, RestoreRefusesAnythingButABackup) {
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'live')"), "Inserted 1 rows");
  // A copy of a database folder that is not listed still says "Standard".
  ASSERT_TRUE(copy_dir_all(path("shop"), path("copy")).ok());
  ASSERT_TRUE(create_dirs(path("nometa")).ok());

  // A missing name has a text of its own. The other four look alike to the user: no such folder,
  // metadata of type "Standard", no metadata, and a plain file are all reported as "not found".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"RESTORE", "Error: Backup folder name required."},
      {"RESTORE 'missing'", "Error: Backup 'missing' not found."},
      {"RESTORE 'copy'", "Error: Backup 'copy' not found."},
      {"RESTORE 'nometa'", "Error: Backup 'nometa' not found."},
      {"RESTORE 'users.json'", "Error: Backup 'users.json' not found."},
  };
  for (const auto& [sql, want] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(message_of(sql), want);
  }
  EXPECT_EQ(rows_of("SELECT * FROM items"), (Rows{{"1", "live"}}));
  EXPECT_EQ(read_db_metadata(path("shop"))->db_type, "Standard");
}

TEST_F(DdlTest, RestoreGivesExactlyTheRowsCommittedBeforeTheBackup) {
  ASSERT_EQ(message_of("CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT)"),
            "Query OK. Table 'items' created.");
  for (std::string_view name : {"a", "b", "c"}) {
    ASSERT_EQ(message_of("INSERT INTO items (name) VALUES ('" + std::string(name) + "')"),
              "Inserted 1 rows");
  }
  engine().flush_once();
  // Changes still only in memory and the log when the backup starts.
  ASSERT_EQ(message_of("INSERT INTO items (name) VALUES ('d')"), "Inserted 1 rows");
  ASSERT_EQ(message_of("DELETE FROM items WHERE id = 2"), "Query OK. 1 rows deleted.");
  ASSERT_EQ(message_of("UPDATE items SET name = 'c2' WHERE id = 3"),
            "Query OK. 1 rows updated.");
  // The serial keys give a=1, b=2, c=3, d=4. Then 2 is deleted and 3 renamed, which leaves 1, 3
  // and 4. The first three rows were flushed before these changes, so a backup that copied just
  // the flushed files would show a, b and c instead.
  const Rows at_backup = {{"1", "a"}, {"3", "c2"}, {"4", "d"}};
  ASSERT_EQ(rows_of("SELECT * FROM items ORDER BY id"), at_backup);
  ASSERT_EQ(message_of("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");

  // Later changes, flushed and not, plus a new table.
  ASSERT_EQ(message_of("INSERT INTO items (name) VALUES ('e')"), "Inserted 1 rows");
  ASSERT_EQ(message_of("DELETE FROM items WHERE id = 1"), "Query OK. 1 rows deleted.");
  ASSERT_EQ(message_of("UPDATE items SET name = 'd2' WHERE id = 4"),
            "Query OK. 1 rows updated.");
  // Makes the live files differ from the snapshot too. RESTORE then has to undo the flushed
  // changes as well as row "f" and table "later", which are added after this flush.
  engine().flush_once();
  ASSERT_EQ(message_of("INSERT INTO items (name) VALUES ('f')"), "Inserted 1 rows");
  ASSERT_EQ(message_of("CREATE TABLE later (a INT)"), "Query OK. Table 'later' created.");

  EXPECT_EQ(message_of("RESTORE 'snap'"),
            "Restore complete. Database 'shop' reverted to snapshot 'snap'.");
  EXPECT_EQ(rows_of("SELECT * FROM items ORDER BY id"), at_backup);
  EXPECT_EQ(rows_of("SHOW TABLES"), (Rows{{"items"}}));
  const auto meta = read_db_metadata(path("shop"));
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->db_type, "Standard");
  // RESTORE writes new metadata for the database instead of taking over the backup's file; with
  // that file, shop would count as a backup.
  EXPECT_EQ(meta->description, "Restored Database");
  EXPECT_EQ(read_db_metadata(path("snap"))->db_type, "Backup");

  // The restored primary index and Serial counter: key 4 is taken, 2 was deleted, numbering
  // continues after the highest key of the snapshot.
  EXPECT_EQ(message_of("INSERT INTO items VALUES (4, 'dup')"), "Duplicate PK: 4");
  EXPECT_EQ(message_of("INSERT INTO items (name) VALUES ('g')"), "Inserted 1 rows");
  // "e" and "f" had used 5 and 6 after the snapshot. The new row still gets 5, because the counter
  // follows the highest restored key, 4, and not the numbers handed out before the RESTORE.
  const Rows after = {{"1", "a"}, {"3", "c2"}, {"4", "d"}, {"5", "g"}};
  EXPECT_EQ(rows_of("SELECT * FROM items ORDER BY id"), after);

  engine().flush_once();
  // Neither the undone changes nor table "later" may come back from old log records when the
  // database is opened again.
  restart_engine();
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows_of("SELECT * FROM items ORDER BY id"), after);

  // The backup can be restored again, also after a restart.
  EXPECT_EQ(message_of("RESTORE 'snap'"),
            "Restore complete. Database 'shop' reverted to snapshot 'snap'.");
  // Row "g" was added after the first RESTORE and disappears, so the second one again yields the
  // snapshot itself; the backup was copied and not used up.
  EXPECT_EQ(rows_of("SELECT * FROM items ORDER BY id"), at_backup);
}

TEST_F(DdlTest, BackupDuringInsertsAndFlushesHoldsWholeRowsUpToItsStart) {
  make_items_table();
  // Both variables are shared between the threads, so they are atomic. `committed` holds the
  // number of the last INSERT that was answered, which makes it a lower bound for what a backup
  // started later must contain.
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::thread writer([&] {
    // The writer has a session of its own, so the two threads share the engine but no session
    // state.
    Session s = session_of("admin");
    s.current_db = "shop";
    for (int i = 1; !stop.load(); ++i) {
      const std::string n = std::to_string(i);
      const std::string got = message_of("INSERT INTO items VALUES (" + n + ", 'n" + n + "')", s);
      if (got != "Inserted 1 rows") {
        ADD_FAILURE() << got;
        return;
      }
      committed.store(i);
      // A flush after every seventh row lets BACKUP overlap with files being rewritten, not just
      // with new log records.
      if (i % 7 == 0) engine().flush_once();
    }
  });
  while (committed.load() < 40) std::this_thread::yield();
  const int before = committed.load();
  const std::string answer = message_of("BACKUP 'snap'");
  const int after = committed.load();
  // The writer is stopped and joined before the first ASSERT. Leaving the test with a joinable
  // std::thread would end the whole process through std::terminate.
  stop.store(true);
  writer.join();
  ASSERT_EQ(answer, "Backup Successful.\nLocation: snap");

  ASSERT_EQ(message_of("RESTORE 'snap'"),
            "Restore complete. Database 'shop' reverted to snapshot 'snap'.");
  const Rows rows = rows_of("SELECT * FROM items ORDER BY id");
  // Every row committed before BACKUP began, then possibly some that raced with it, each whole.
  EXPECT_GE(rows.size(), static_cast<std::size_t>(before));
  // The extra row is the one in flight: an INSERT can already be in the backup while the writer
  // has not yet stored its number in `committed`.
  EXPECT_LE(rows.size(), static_cast<std::size_t>(after) + 1);
  // Position k must hold id k + 1 with its matching text. That rules out gaps as well as rows
  // whose columns come from different moments, so the backup is an unbroken prefix of the inserts.
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::string n = std::to_string(k + 1);
    ASSERT_EQ(rows[k], (std::vector<std::string>{n, "n" + n}));
  }
}

TEST_F(DdlTest, RestoreOfABackupWithoutTablesLeavesNoTables) {
  ASSERT_EQ(message_of("BACKUP 'bare'"), "Backup Successful.\nLocation: bare");
  // A database that never had a table has no catalog file, so its backup has none either. RESTORE
  // must read that as "no tables" and not keep the current catalog.
  ASSERT_FALSE(fs::exists(path("bare") + "/catalog.bin"));
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'a')"), "Inserted 1 rows");
  EXPECT_EQ(message_of("RESTORE 'bare'"),
            "Restore complete. Database 'shop' reverted to snapshot 'bare'.");
  EXPECT_TRUE(rows_of("SHOW TABLES").empty());
  EXPECT_EQ(message_of("SELECT * FROM items"), "Error: Table 'items' does not exist");
  // The restart checks the files: a catalog.bin left from before the RESTORE would bring "items"
  // back.
  restart_engine();
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_TRUE(rows_of("SHOW TABLES").empty());
  // The name is free again.
  make_items_table();
  EXPECT_TRUE(rows_of("SELECT * FROM items").empty());
}

TEST_F(DdlTest, RestoredRowsSurviveACrashAfterOneFlush) {
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'kept')"), "Inserted 1 rows");
  ASSERT_EQ(message_of("BACKUP 'snap'"), "Backup Successful.\nLocation: snap");
  ASSERT_EQ(message_of("INSERT INTO items VALUES (2, 'gone')"), "Inserted 1 rows");
  // Row 2 gets into the table's files before the RESTORE, so undoing it takes more than dropping
  // buffered changes.
  engine().flush_once();
  ASSERT_EQ(message_of("RESTORE 'snap'"),
            "Restore complete. Database 'shop' reverted to snapshot 'snap'.");
  // After this single flush the restored state has to stand on its own: recovery after the crash
  // must find row 1 and must not apply the older record of row 2 again.
  engine().flush_once();
  crash_engine();
  open_engine();
  EXPECT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows_of("SELECT * FROM items ORDER BY id"), (Rows{{"1", "kept"}}));
}

TEST_F(DdlTest, BackupOfAnotherDatabaseCanBeRestoredIntoTheCurrentOne) {
  make_items_table();
  ASSERT_EQ(message_of("INSERT INTO items VALUES (1, 'from shop')"),
            "Inserted 1 rows");
  ASSERT_EQ(message_of("BACKUP 'shop_snap'"), "Backup Successful.\nLocation: shop_snap");
  ASSERT_EQ(message_of("CREATE DATABASE depot"), "Query OK. Database 'depot' created.");
  ASSERT_EQ(message_of("USE depot"), "Database changed to 'depot'.");
  // The target is the session's current database, not the one the backup was made from, so the
  // answer names depot.
  EXPECT_EQ(message_of("RESTORE 'shop_snap'"),
            "Restore complete. Database 'depot' reverted to snapshot 'shop_snap'.");
  EXPECT_EQ(rows_of("SELECT * FROM items"), (Rows{{"1", "from shop"}}));
  // The name in the metadata is the target's, although the backup's own file says "shop". The
  // check of shop below shows that the source database was not touched.
  EXPECT_EQ(read_db_metadata(path("depot"))->name, "depot");
  ASSERT_EQ(message_of("USE shop"), "Database changed to 'shop'.");
  EXPECT_EQ(rows_of("SELECT * FROM items"), (Rows{{"1", "from shop"}}));
}

}  // namespace
}  // namespace vorndb::sql
