// What a server leaves on disk: private files and folders whatever umask it was started
// with, no value or key in clear in any of them, files that only the key they were written
// with opens, and changed bytes found and named, never read as values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server_process.h"
#include "storage/wal.h"

namespace vorndb::e2e {
namespace {

namespace fs = std::filesystem;

// Restores the test process's umask when it ends.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

void must(ServerProcess& server, const std::string& sql, const std::string& want) {
  ASSERT_EQ(answer_text(server.query(sql)), want) << sql;
}

// Every file under `root` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& root, const std::string& needle,
                                       const std::set<fs::path>& skip) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || skip.count(entry.path()) != 0) continue;
    if (read_file_text(entry.path()).find(needle) != std::string::npos) {
      out.push_back(entry.path().string());
    }
  }
  return out;
}

void flip_byte(const fs::path& path, std::size_t at) {
  std::string bytes = read_file_text(path);
  ASSERT_LT(at, bytes.size()) << path;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  write_file_text(path, bytes);
}

std::uint64_t le32_at(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A server started by hand from a shell with the usual umask (022) writes data, logs,
// certificates and backups that no other account can read.
TEST(AtRestE2E, EverythingTheServerWritesIsPrivate) {
  const ScopedUmask open_mask(022);
  ServerProcess server;
  ASSERT_TRUE(server.start());
  must(server, "CREATE DATABASE shop", "Query OK. Database 'shop' created.");
  must(server, "USE shop", "Database changed to 'shop'.");
  must(server, "CREATE TABLE item (id INT PRIMARY KEY, name TEXT)",
       "Query OK. Table 'item' created.");
  must(server, "INSERT INTO item VALUES (1, 'lamp'), (2, 'desk')", "Inserted 2 rows");
  must(server, "BACKUP 'nightly'", "Backup Successful.\nLocation: nightly");
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();  // a clean stop writes the column files

  // What the fixture itself wrote (the settings and the captured output) is not the server's.
  const std::set<fs::path> fixture_files = {server.config_path(), server.dir() / "server.out",
                                            server.dir() / "server.err"};
  std::vector<std::string> open_to_others;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(server.dir())) {
    if (fixture_files.count(entry.path()) != 0) continue;
    const mode_t mode = mode_of(entry.path());
    if (entry.is_directory()) {
      if (mode != 0700) open_to_others.push_back(entry.path().string() + " folder");
    } else {
      ++files;
      if ((mode & 077) != 0) open_to_others.push_back(entry.path().string());
    }
  }
  EXPECT_GT(files, 10u) << "the walk found too little to be meaningful";
  EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
}

// A backup written under another key (copied in from another server) cannot replace a
// database: RESTORE fails before anything is swapped, and the database keeps its rows and
// stays usable. Both with a primary key (whose index is sealed) and without one (only the
// column chunks are). The same backups restore on the server that wrote them.
TEST(AtRestE2E, RestoreOfABackupUnderAnotherKeyChangesNothing) {
  ServerProcess writer;
  ASSERT_TRUE(writer.start());
  must(writer, "CREATE DATABASE shop", "Query OK. Database 'shop' created.");
  must(writer, "USE shop", "Database changed to 'shop'.");
  must(writer, "CREATE TABLE s (id INT PRIMARY KEY, v TEXT)", "Query OK. Table 's' created.");
  must(writer, "INSERT INTO s VALUES (1, 'from the writer')", "Inserted 1 rows");
  must(writer, "BACKUP 'keyed'", "Backup Successful.\nLocation: keyed");
  must(writer, "CREATE DATABASE notes", "Query OK. Database 'notes' created.");
  must(writer, "USE notes", "Database changed to 'notes'.");
  must(writer, "CREATE TABLE n (v TEXT)", "Query OK. Table 'n' created.");
  must(writer, "INSERT INTO n VALUES ('from the writer')", "Inserted 1 rows");
  must(writer, "BACKUP 'unkeyed'", "Backup Successful.\nLocation: unkeyed");
  ASSERT_EQ(writer.stop(), 0) << writer.stderr_text();

  ServerProcess reader;
  std::string config = reader.config_text(true, "info");
  const std::size_t at = config.find(kEncryptionKeyHex);
  ASSERT_NE(at, std::string::npos);
  config.replace(at, kEncryptionKeyHex.size(), std::string(kEncryptionKeyHex.size(), 'a'));
  write_file_text(reader.config_path(), config);
  ASSERT_TRUE(reader.start()) << reader.stderr_text();
  struct Case {
    std::string database;
    std::string create;
    std::string insert;
    std::string backup;
    std::string kept;
  };
  const Case cases[] = {
      {"shop", "CREATE TABLE s (id INT PRIMARY KEY, v TEXT)", "INSERT INTO s VALUES (7, 'kept')",
       "keyed", R"({"data":[["7","kept"]],"headers":["id","v"],"type":"table"})"},
      {"notes", "CREATE TABLE n (v TEXT)", "INSERT INTO n VALUES ('kept')", "unkeyed",
       R"({"data":[["kept"]],"headers":["v"],"type":"table"})"},
  };
  const std::string select[] = {"SELECT * FROM s", "SELECT * FROM n"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.backup);
    must(reader, "CREATE DATABASE " + c.database, "Query OK. Database '" + c.database + "' created.");
    auto db = reader.connect();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_EQ(answer_text(db->query("USE " + c.database)),
              "Database changed to '" + c.database + "'.");
    ASSERT_EQ(answer_text(db->query(c.create)).rfind("Query OK.", 0), 0u);
    ASSERT_EQ(answer_text(db->query(c.insert)), "Inserted 1 rows");
    fs::copy(writer.data_dir() / c.backup, reader.data_dir() / c.backup,
             fs::copy_options::recursive);
    const std::string refused = answer_text(db->query("RESTORE '" + c.backup + "'"));
    EXPECT_EQ(refused.rfind("Restore failed: backup '" + c.backup +
                                "' cannot be read by this server",
                            0),
              0u)
        << refused;
    EXPECT_EQ(answer_text(db->query(select[i])), c.kept);
  }
  // Still whole after a restart: nothing of the backups reached the databases' folders.
  ASSERT_TRUE(reader.restart()) << reader.stderr_text();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto db = reader.connect();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    ASSERT_EQ(answer_text(db->query("USE " + cases[i].database)),
              "Database changed to '" + cases[i].database + "'.");
    EXPECT_EQ(answer_text(db->query(select[i])), cases[i].kept);
  }
  ASSERT_EQ(reader.stop(), 0) << reader.stderr_text();

  ASSERT_TRUE(writer.start()) << writer.stderr_text();
  auto back = writer.connect();
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  ASSERT_EQ(answer_text(back->query("USE shop")), "Database changed to 'shop'.");
  ASSERT_EQ(answer_text(back->query("INSERT INTO s VALUES (2, 'after')")), "Inserted 1 rows");
  EXPECT_EQ(answer_text(back->query("RESTORE 'keyed'")),
            "Restore complete. Database 'shop' reverted to snapshot 'keyed'.");
  EXPECT_EQ(answer_text(back->query("SELECT * FROM s")),
            R"({"data":[["1","from the writer"]],"headers":["id","v"],"type":"table"})");
}

// The first start writes the key check record; a start with another key is refused with one
// clear line and changes nothing; the right key opens the data as it was. A data directory of
// an earlier build (no record, open to others) is made private and gets its record.
TEST(AtRestE2E, AnotherKeyIsRefusedAtStart) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  must(server, "CREATE DATABASE vault", "Query OK. Database 'vault' created.");
  must(server, "USE vault", "Database changed to 'vault'.");
  must(server, "CREATE TABLE s (id INT PRIMARY KEY, v TEXT)", "Query OK. Table 's' created.");
  must(server, "INSERT INTO s VALUES (1, 'kept')", "Inserted 1 rows");
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();
  const fs::path record = server.data_dir() / "key.check";
  ASSERT_TRUE(fs::exists(record));
  const std::string record_bytes = read_file_text(record);

  const std::string right = server.config_text(true, "info");
  std::string wrong = right;
  const std::size_t at = wrong.find(kEncryptionKeyHex);
  ASSERT_NE(at, std::string::npos);
  wrong.replace(at + kEncryptionKeyHex.size() - 1, 1, "0");  // ...ff -> ...f0
  write_file_text(server.config_path(), wrong);
  EXPECT_FALSE(server.start());
  EXPECT_FALSE(server.running());
  EXPECT_NE(server.stderr_text().find("Critical: storage.encryption_key is not the key the data "
                                      "directory was written with"),
            std::string::npos)
      << server.stderr_text();
  EXPECT_EQ(read_file_text(record), record_bytes);

  write_file_text(server.config_path(), right);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE vault", "Database changed to 'vault'.");
  must(server, "SELECT * FROM s",
       R"({"data":[["1","kept"]],"headers":["id","v"],"type":"table"})");
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();

  // As an earlier build left it.
  fs::remove(record);
  fs::permissions(server.data_dir(), fs::perms::owner_all | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read |
                                         fs::perms::others_exec);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE vault", "Database changed to 'vault'.");
  must(server, "SELECT * FROM s",
       R"({"data":[["1","kept"]],"headers":["id","v"],"type":"table"})");
  EXPECT_EQ(mode_of(server.data_dir()), 0700u);
  EXPECT_TRUE(fs::exists(record));
  const std::string log = server.log_text();
  EXPECT_NE(log.find("was open to other accounts (mode 0755); it is now 0700"), std::string::npos)
      << log;
  EXPECT_NE(log.find("key.check written"), std::string::npos) << log;
}

// A server whose acknowledged statements are on disk (sync_commit), so that a kill leaves them
// in the log.
ServerOptions synced() {
  ServerOptions options;
  options.extra_env.emplace_back("VORNDB__STORAGE__SYNC_COMMIT", "true");
  return options;
}

// Starts `server` and makes database "shop" the current one of its connection.
void start_in_shop(ServerProcess& server) {
  ASSERT_TRUE(server.start());
  must(server, "CREATE DATABASE shop", "Query OK. Database 'shop' created.");
  must(server, "USE shop", "Database changed to 'shop'.");
}

// Text values, a text key and an int key, written to the column files and index by a flush,
// copied by a backup, and (for the last statement) left in the log by a kill: none of them is
// in clear in any file the server wrote, and all of them read back after a restart.
TEST(AtRestE2E, NoValueOrKeyIsInClearInAnyFile) {
  ServerProcess server(synced());
  ASSERT_NO_FATAL_FAILURE(start_in_shop(server));
  must(server, "CREATE TABLE tag (code TEXT PRIMARY KEY, note TEXT)",
       "Query OK. Table 'tag' created.");
  must(server, "CREATE TABLE num (id INT PRIMARY KEY, note TEXT)",
       "Query OK. Table 'num' created.");
  must(server, "INSERT INTO tag VALUES ('pk-marmalade-4410', 'zebra-crossing-7731')",
       "Inserted 1 rows");
  must(server, "INSERT INTO num VALUES (1234567, 'quokka-3302')", "Inserted 1 rows");
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();  // a clean stop flushes
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE shop", "Database changed to 'shop'.");
  must(server, "BACKUP 'nightly'", "Backup Successful.\nLocation: nightly");
  must(server, "INSERT INTO tag VALUES ('pk-okapi-2209', 'narwhal-6618')", "Inserted 1 rows");
  server.kill();

  const std::set<fs::path> fixture_files = {server.config_path(), server.dir() / "server.out",
                                            server.dir() / "server.err"};
  for (const std::string needle : {"pk-marmalade-4410", "zebra-crossing-7731", "1234567",
                                   "quokka-3302", "pk-okapi-2209", "narwhal-6618"}) {
    EXPECT_EQ(files_holding(server.dir(), needle, fixture_files), std::vector<std::string>{})
        << needle;
  }
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE shop", "Database changed to 'shop'.");
  must(server, "SELECT * FROM tag ORDER BY code",
       R"({"data":[["pk-marmalade-4410","zebra-crossing-7731"],["pk-okapi-2209","narwhal-6618"]],)"
       R"("headers":["code","note"],"type":"table"})");
  must(server, "SELECT note FROM num WHERE id = 1234567",
       R"({"data":[["quokka-3302"]],"headers":["note"],"type":"table"})");
}

// One changed byte in an index file, a column chunk or a log record is found and named: the
// index is rebuilt from the rows (the log says which file was damaged), a read of the column
// fails naming its file, and the log's damaged record and all after it are never replayed
// (the server log names the file and the copy kept aside).
TEST(AtRestE2E, ChangedBytesAreFoundAndNamedNeverReadAsValues) {
  ServerProcess server(synced());
  ASSERT_NO_FATAL_FAILURE(start_in_shop(server));
  must(server, "CREATE TABLE item (id INT PRIMARY KEY, name TEXT)",
       "Query OK. Table 'item' created.");
  must(server, "INSERT INTO item VALUES (1, 'lamp'), (2, 'desk')", "Inserted 2 rows");
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();
  const fs::path table = server.data_dir() / "shop" / "item";
  // The server names its files relative to its folder.
  const auto named = [&](const fs::path& path) {
    return fs::relative(path, server.dir()).string();
  };
  const std::string rows =
      R"({"data":[["1","lamp"],["2","desk"]],"headers":["id","name"],"type":"table"})";

  // The index: 8 marker bytes, a 12-byte nonce, then ciphertext.
  flip_byte(table / "primary.idx", 8 + 12 + 2);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE shop", "Database changed to 'shop'.");
  must(server, "SELECT * FROM item ORDER BY id", rows);
  must(server, "INSERT INTO item VALUES (2, 'twice')",
       "Duplicate PK: 2");
  {
    const std::string log = server.log_text();
    EXPECT_NE(log.find("Primary index " + named(table / "primary.idx") +
                       " is damaged: it does not authenticate"),
              std::string::npos)
        << log;
  }
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();

  // A column chunk: marker, length and nonce take 20 bytes; the ciphertext follows.
  const std::string column_file = read_file_text(table / "name.bin");
  flip_byte(table / "name.bin", 20 + 1);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE shop", "Database changed to 'shop'.");
  {
    const std::string answer = answer_text(server.query("SELECT * FROM item"));
    EXPECT_NE(answer.find(named(table / "name.bin")), std::string::npos) << answer;
    EXPECT_NE(answer.find("does not authenticate"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("lamp"), std::string::npos) << answer;
  }
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();
  write_file_text(table / "name.bin", column_file);

  // A log record: an acknowledged statement is in the log file until the flusher empties it
  // (within a cycle, so the kill may come too late: tried again).
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE shop", "Database changed to 'shop'.");
  const fs::path wal = server.data_dir() / "shop" / "wal.log";
  bool logged = false;
  int id = 9;
  for (int attempt = 0; attempt < 20 && !logged; ++attempt) {
    id = 10 + attempt;
    must(server, "INSERT INTO item VALUES (" + std::to_string(id) + ", 'stool')",
         "Inserted 1 rows");
    server.kill();
    const Result<std::uint64_t> records = WAL::records_in(wal.string());
    logged = records && *records >= 3;  // segment, insert, commit
    if (!logged) {
      ASSERT_TRUE(server.start()) << server.stderr_text();
      must(server, "USE shop", "Database changed to 'shop'.");
    }
  }
  ASSERT_TRUE(logged) << "the log never held a statement at a kill";
  const std::string log_bytes = read_file_text(wal);
  const std::size_t second = 16 + 36 + le32_at(log_bytes, 16);  // after the segment record
  flip_byte(wal, second + 24);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  must(server, "USE shop", "Database changed to 'shop'.");
  EXPECT_EQ(answer_text(server.query("SELECT name FROM item WHERE id = " + std::to_string(id))),
            R"({"data":[],"headers":["name"],"type":"table"})");
  const std::string log = server.log_text();
  EXPECT_NE(log.find(named(wal) + ": the record at byte " + std::to_string(second) +
                     " fails its check, yet a whole record follows it"),
            std::string::npos)
      << log;
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(wal.parent_path())) {
    kept = kept || entry.path().filename().string().rfind("wal.log.damaged-", 0) == 0;
  }
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace vorndb::e2e
