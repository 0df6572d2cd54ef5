// What a server leaves on disk: private files and folders whatever umask it was started
// with, and a data directory that only the key it was written with opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "server_process.h"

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

}  // namespace
}  // namespace vorndb::e2e
