// Rights per database, over TLS: what each statement needs (READ, WRITE, ALL), for a user who
// holds none, each level, or is admin; what the listings show; what creating and dropping
// databases and accounts do to rights; backups as copies of their database; and the first start
// over a data directory written before rights existed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server_process.h"

namespace vorndb::e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBobPassword = "bob-Pa55";

class RightsE2E : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->start());
    for (const char* sql : {"CREATE DATABASE shop", "CREATE USER bob PASSWORD 'bob-Pa55'",
                            "CREATE USER carol PASSWORD 'carol-Pa55'", "USE shop",
                            "CREATE TABLE t (id INT PRIMARY KEY, v TEXT)",
                            "INSERT INTO t VALUES (1, 'one'), (2, 'two')"}) {
      const std::string answer = admin(sql);
      ASSERT_FALSE(answer.starts_with("Error")) << sql << " -> " << answer;
    }
  }

  std::string admin(const std::string& sql) { return answer_text(server_->query(sql)); }
  vornlink::VornDB login(std::string_view user, std::string_view password) {
    auto db = server_->connect(user, password);
    EXPECT_TRUE(db.ok()) << db.error().to_string();
    return std::move(*db);
  }

  std::unique_ptr<ServerProcess> server_;
};

std::string denied(const std::string& right, const std::string& db = "shop") {
  return "Error: Access Denied. User 'bob' lacks the " + right + " right on database '" + db +
         "'.";
}
const std::string kNoRight = "Error: Access Denied. User 'bob' has no right on database 'shop'.";

// Every statement kind against every level. bob's session is in shop (it entered while it held
// READ): taking a right away takes effect on a session that is already in the database.
TEST_F(RightsE2E, EachStatementNeedsItsRight) {
  enum Level { kNone, kRead, kWrite, kAll };
  const char* const level_names[] = {"none", "READ", "WRITE", "ALL"};
  struct Case {
    std::string sql;
    Level needs;
    std::string allowed_prefix;
  };
  for (const Level level : {kNone, kRead, kWrite, kAll}) {
    SCOPED_TRACE(std::string("bob holds ") + level_names[level]);
    const std::string n = std::to_string(static_cast<int>(level));
    ASSERT_EQ(admin("GRANT READ ON DATABASE shop TO bob"),
              "Query OK. READ on database 'shop' granted to 'bob'.");
    vornlink::VornDB bob = login("bob", kBobPassword);
    ASSERT_EQ(answer_text(bob.query("USE shop")), "Database changed to 'shop'.");
    ASSERT_EQ(admin("REVOKE ALL ON DATABASE shop FROM bob"),
              "Query OK. ALL on database 'shop' revoked from 'bob'.");
    if (level != kNone) {
      ASSERT_EQ(admin(std::string("GRANT ") + level_names[level] + " ON DATABASE shop TO bob"),
                std::string("Query OK. ") + level_names[level] +
                    " on database 'shop' granted to 'bob'.");
    }
    const std::vector<Case> cases = {
        {"SELECT * FROM t WHERE id = 1", kRead, "{\"data\":[[\"1\""},
        {"SHOW TABLES", kRead, "{\"data\":"},
        {"DESCRIBE t", kRead, "{\"data\":"},
        {"USE shop", kRead, "Database changed to 'shop'."},
        {"INSERT INTO t VALUES (1" + n + ", 'new')", kWrite, "Inserted 1 rows"},
        {"UPDATE t SET v = 'upd' WHERE id = 2", kWrite, "Query OK. 1 rows updated."},
        {"DELETE FROM t WHERE id = 1" + n, kWrite, "Query OK. 1 rows deleted."},
        {"CREATE TABLE tmp" + n + " (id INT PRIMARY KEY)", kWrite, "Query OK. Table"},
        {"DROP TABLE tmp" + n, kWrite, "Query OK. Table"},
        {"BACKUP 'shop_copy" + n + "'", kAll, "Backup Successful."},
        {"RESTORE 'shop_copy" + n + "'", kAll, "Restore complete."},
        {"GRANT READ ON DATABASE shop TO carol", kAll, "Query OK. READ on database"},
        {"REVOKE READ ON DATABASE shop FROM carol", kAll, "Query OK. READ on database"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.sql);
      if (level < kAll && c.sql.starts_with("RESTORE")) {
        // Nothing to restore from: the backup above was refused. Made by admin instead.
        ASSERT_EQ(admin("BACKUP 'shop_copy" + n + "'"),
                  "Backup Successful.\nLocation: shop_copy" + n);
      }
      const std::string answer = answer_text(bob.query(c.sql));
      if (level >= c.needs) {
        EXPECT_TRUE(answer.starts_with(c.allowed_prefix)) << answer;
      } else if (level == kNone || c.sql.starts_with("USE")) {
        EXPECT_EQ(answer, kNoRight);
      } else {
        EXPECT_EQ(answer, denied(level_names[c.needs]));
      }
    }
    // What was refused changed nothing: the table holds what the allowed statements made.
    const std::string rows = admin("SELECT * FROM t ORDER BY id");
    EXPECT_EQ(rows.find("\"1" + n + "\""), std::string::npos) << rows;
    EXPECT_EQ(rows.find("upd") != std::string::npos, level >= kWrite) << rows;
    ASSERT_FALSE(admin("UPDATE t SET v = 'two' WHERE id = 2").starts_with("Error"));
  }
}

// Only admin enters "system" or gives rights on it; user management stays admin's.
TEST_F(RightsE2E, SystemAndAccountsStayAdminOnly) {
  vornlink::VornDB bob = login("bob", kBobPassword);
  EXPECT_EQ(answer_text(bob.query("USE system")),
            "Error: Access Denied. User 'bob' has no right on database 'system'.");
  EXPECT_EQ(admin("GRANT READ ON DATABASE system TO bob"),
            "Error: Rights on database 'system' cannot change: it is admin's alone.");
  EXPECT_EQ(admin("GRANT READ ON DATABASE shop TO admin"),
            "Error: 'admin' holds every right; its rights cannot change.");
  EXPECT_EQ(admin("GRANT READ ON DATABASE nowhere TO bob"), "Error: Unknown database 'nowhere'.");
  EXPECT_EQ(admin("GRANT READ ON DATABASE shop TO nobody"), "Error: User 'nobody' not found.");
  EXPECT_EQ(answer_text(bob.query("CREATE USER mallory PASSWORD 'x'")),
            "Error: Access Denied. Only 'admin' can create users.");
  EXPECT_EQ(answer_text(bob.query("DROP USER carol")),
            "Error: Access Denied. Only 'admin' can drop users.");
  // Without ALL on shop, bob cannot give himself more.
  ASSERT_EQ(admin("GRANT WRITE ON DATABASE shop TO bob"),
            "Query OK. WRITE on database 'shop' granted to 'bob'.");
  EXPECT_EQ(answer_text(bob.query("GRANT ALL ON DATABASE shop TO bob")), denied("ALL"));
  EXPECT_EQ(answer_text(bob.query("DROP DATABASE shop")), denied("ALL"));
  EXPECT_EQ(answer_text(bob.query("USE shop")), "Database changed to 'shop'.");
}

// The listings show what the user holds a right on; the creator of a database holds ALL on it;
// dropping a database or an account takes its rights with it.
TEST_F(RightsE2E, ListingsCreatorsAndDrops) {
  vornlink::VornDB bob = login("bob", kBobPassword);
  EXPECT_EQ(answer_text(bob.query("SHOW DATABASES")),
            R"({"data":[],"headers":["Database"],"type":"table"})");
  EXPECT_EQ(answer_text(bob.query("CREATE DATABASE bobs")), "Query OK. Database 'bobs' created.");
  ASSERT_EQ(admin("GRANT READ ON DATABASE shop TO bob"),
            "Query OK. READ on database 'shop' granted to 'bob'.");
  EXPECT_EQ(answer_text(bob.query("SHOW DATABASES")),
            R"({"data":[["shop"],["bobs"]],"headers":["Database"],"type":"table"})");
  EXPECT_EQ(answer_text(bob.query("SHOW GRANTS")),
            R"({"data":[["bob","bobs","ALL"],["bob","shop","READ"]],)"
            R"("headers":["User","Database","Right"],"type":"table"})");
  EXPECT_EQ(answer_text(bob.query("SHOW GRANTS FOR carol")),
            "Error: Access Denied. Only 'admin' can see the rights of other users.");
  EXPECT_EQ(admin("SHOW GRANTS FOR bob"), answer_text(bob.query("SHOW GRANTS")));
  EXPECT_EQ(admin("SHOW GRANTS"),
            R"({"data":[["admin","*","ALL"]],"headers":["User","Database","Right"],)"
            R"("type":"table"})");
  // The creator gives rights on it and drops it.
  EXPECT_EQ(answer_text(bob.query("GRANT WRITE ON DATABASE bobs TO carol")),
            "Query OK. WRITE on database 'bobs' granted to 'carol'.");
  EXPECT_EQ(answer_text(bob.query("DROP DATABASE bobs")), "Query OK. Database 'bobs' dropped.");
  EXPECT_EQ(admin("SHOW GRANTS FOR carol"),
            R"({"data":[],"headers":["User","Database","Right"],"type":"table"})");
  // A new database of the old name starts with its creator's right alone.
  EXPECT_EQ(admin("CREATE DATABASE bobs"), "Query OK. Database 'bobs' created.");
  EXPECT_EQ(answer_text(bob.query("USE bobs")),
            "Error: Access Denied. User 'bob' has no right on database 'bobs'.");
  // An account of a dropped account's name starts with no right.
  EXPECT_EQ(admin("DROP USER bob"), "Query OK. User 'bob' dropped.");
  EXPECT_EQ(admin("CREATE USER bob PASSWORD 'bob-Pa55'"), "Query OK. User 'bob' created.");
  EXPECT_EQ(admin("SHOW GRANTS FOR bob"),
            R"({"data":[],"headers":["User","Database","Right"],"type":"table"})");
}

// A backup is a copy of its database: restoring it takes READ on that database, replacing it
// takes ALL there, and only its database's users see it listed.
TEST_F(RightsE2E, BackupsAreReadOnlyByTheirDatabasesUsers) {
  ASSERT_EQ(admin("USE shop"), "Database changed to 'shop'.");
  ASSERT_EQ(admin("BACKUP 'shop_snap'"), "Backup Successful.\nLocation: shop_snap");
  vornlink::VornDB bob = login("bob", kBobPassword);
  ASSERT_EQ(answer_text(bob.query("CREATE DATABASE bobs")), "Query OK. Database 'bobs' created.");
  ASSERT_EQ(answer_text(bob.query("USE bobs")), "Database changed to 'bobs'.");
  EXPECT_EQ(answer_text(bob.query("SHOW BACKUPS")),
            R"({"data":[],"headers":["Created At","Database","Filename","Size","Description"],)"
            R"("type":"table"})");
  EXPECT_EQ(answer_text(bob.query("RESTORE 'shop_snap'")),
            denied("READ").substr(0, denied("READ").size() - 1) +
                " (backup 'shop_snap' is a snapshot of it).");
  EXPECT_EQ(answer_text(bob.query("BACKUP 'shop_snap'")),
            denied("ALL").substr(0, denied("ALL").size() - 1) +
                " (backup 'shop_snap' is a snapshot of it).");
  ASSERT_EQ(admin("GRANT READ ON DATABASE shop TO bob"),
            "Query OK. READ on database 'shop' granted to 'bob'.");
  EXPECT_NE(answer_text(bob.query("SHOW BACKUPS")).find("shop_snap"), std::string::npos);
  EXPECT_TRUE(answer_text(bob.query("RESTORE 'shop_snap'")).starts_with("Restore complete."));
  ASSERT_EQ(answer_text(bob.query("SELECT * FROM t WHERE id = 1")),
            R"({"data":[["1","one"]],"headers":["id","v"],"type":"table"})");
}

// A database dropped and created again under its name is another database: the new one's
// owner does not get the old one's backups (they are admin's), and its own backups are its own.
TEST_F(RightsE2E, ARecreatedDatabaseDoesNotInheritBackups) {
  vornlink::VornDB bob = login("bob", kBobPassword);
  ASSERT_EQ(answer_text(bob.query("CREATE DATABASE payroll")),
            "Query OK. Database 'payroll' created.");
  ASSERT_EQ(answer_text(bob.query("USE payroll")), "Database changed to 'payroll'.");
  ASSERT_EQ(answer_text(bob.query("CREATE TABLE pay (id INT PRIMARY KEY, amount INT)")),
            "Query OK. Table 'pay' created.");
  ASSERT_EQ(answer_text(bob.query("INSERT INTO pay VALUES (1, 9000)")), "Inserted 1 rows");
  ASSERT_EQ(answer_text(bob.query("BACKUP 'p1'")), "Backup Successful.\nLocation: p1");
  ASSERT_EQ(answer_text(bob.query("DROP DATABASE payroll")),
            "Query OK. Database 'payroll' dropped.");

  auto carol_db = server_->connect("carol", "carol-Pa55");
  ASSERT_TRUE(carol_db.ok()) << carol_db.error().to_string();
  vornlink::VornDB& carol = *carol_db;
  ASSERT_EQ(answer_text(carol.query("CREATE DATABASE payroll")),
            "Query OK. Database 'payroll' created.");
  ASSERT_EQ(answer_text(carol.query("USE payroll")), "Database changed to 'payroll'.");
  EXPECT_EQ(answer_text(carol.query("SHOW BACKUPS")).find("p1"), std::string::npos);
  const std::string orphan =
      "Error: Access Denied. Backup 'p1' is a copy of a database that no longer exists; only "
      "'admin' can use it.";
  EXPECT_EQ(answer_text(carol.query("RESTORE 'p1'")), orphan);
  EXPECT_EQ(answer_text(carol.query("BACKUP 'p1'")), orphan);
  EXPECT_EQ(answer_text(carol.query("SELECT * FROM pay")).rfind("Error", 0), 0u);
  // Admin still can, and the copy is intact.
  EXPECT_NE(admin("SHOW BACKUPS").find("p1"), std::string::npos);
  // Carol's own backups of the new database are hers.
  EXPECT_EQ(answer_text(carol.query("BACKUP 'p2'")), "Backup Successful.\nLocation: p2");
  EXPECT_TRUE(answer_text(carol.query("RESTORE 'p2'")).starts_with("Restore complete."));
  EXPECT_NE(answer_text(carol.query("SHOW BACKUPS")).find("p2"), std::string::npos);
}

// The first start over a data directory written before rights existed: every account keeps
// what it could do (ALL on every database but system), and the log says so once.
TEST(RightsUpgradeE2E, AccountsKeepWhatTheyHadBefore) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  for (const char* sql : {"CREATE DATABASE shop", "CREATE DATABASE hr",
                          "CREATE USER bob PASSWORD 'bob-Pa55'"}) {
    ASSERT_FALSE(answer_text(server.query(sql)).starts_with("Error")) << sql;
  }
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();
  // As an earlier build left it: neither rights nor a key check record.
  fs::remove(server.data_dir() / "rights.json");
  fs::remove(server.data_dir() / "key.check");
  ASSERT_TRUE(server.start());
  auto bob = server.connect("bob", kBobPassword);
  ASSERT_TRUE(bob.ok()) << bob.error().to_string();
  EXPECT_EQ(answer_text(bob->query("SHOW GRANTS")),
            R"({"data":[["bob","hr","ALL"],["bob","shop","ALL"]],)"
            R"("headers":["User","Database","Right"],"type":"table"})");
  EXPECT_EQ(answer_text(bob->query("USE system")),
            "Error: Access Denied. User 'bob' has no right on database 'system'.");
  const std::string line = "1 accounts hold ALL on the 2 databases they could use before";
  EXPECT_NE(server.log_text().find(line), std::string::npos) << server.log_text();
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();
  ASSERT_TRUE(server.start());
  const std::string log = server.log_text();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "the upgrade was reported twice";
  ASSERT_EQ(server.stop(), 0) << server.stderr_text();

  // Once a build with rights has run here, a missing rights file is no upgrade: nobody but
  // admin holds a right, and the log says so.
  fs::remove(server.data_dir() / "rights.json");
  ASSERT_TRUE(server.start());
  auto after = server.connect("bob", kBobPassword);
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  EXPECT_EQ(answer_text(after->query("USE shop")),
            "Error: Access Denied. User 'bob' has no right on database 'shop'.");
  EXPECT_NE(server.log_text().find("rights.json was missing: nobody but admin holds a right"),
            std::string::npos);
}

}  // namespace
}  // namespace vorndb::e2e
