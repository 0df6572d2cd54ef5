// End-to-end tests of the vorndb_cli shell and the vornlink driver against a real server.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"

namespace vorndb::e2e {
namespace {

using vornlink::VornDB;
using vornlink::VornDBError;

const std::string kSeparator(50, '-');

std::string banner(std::uint16_t port) {
  return "\x1b[2J\x1b[1;1H" + kSeparator +
         "\n"
         "  VornDB CLI v12.5\n"
         "  Powered by vornlink\n"
         "  Type 'help' for commands or 'exit' to quit.\n" +
         kSeparator + "\nConnecting to 127.0.0.1:" + std::to_string(port) + " as admin... ";
}

const std::string kConnected = "Success!\n✓ Connected via TLS 1.3\n\n";

// A self-signed certificate for "localhost" that the test server never uses, as PEM.
std::string unrelated_certificate_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr) return {};
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

class ShellE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    const testing::AssertionResult started = server_->start();
    if (!started) {
      ADD_FAILURE() << started.message();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the test server did not start"; }

  // Runs the shell in the server's directory with `input` piped in, colours off.
  static ProgramResult run_shell(std::string_view input, std::string_view password = kAdminPassword,
                                 const std::string& ca_file = "") {
    return run_program(
        {VORNDB_CLI_BIN}, server_->dir(),
        {{"NO_COLOR", "1"},
         {"VORNDB_PASSWORD", std::string(password)},
         {"VORNDB_CA_FILE", ca_file.empty() ? server_->cert_path().string() : ca_file},
         {"VORNDB_PORT", std::to_string(server_->port())},
         {"HOME", server_->dir().string()}},
        input);
  }

  static ServerProcess* server_;
};

ServerProcess* ShellE2E::server_ = nullptr;

TEST_F(ShellE2E, PipedSessionPrintsExactlyTheExpectedTranscript) {
  write_file_text(server_->dir() / "fill script.sql",
                  "-- adds a row and reads it back\r\n"
                  "INSERT INTO t VALUES (2, 'two');\n"
                  "\n"
                  "SELECT name\n"
                  "  FROM t WHERE id = 2;\n"
                  "SELECT id FROM t WHERE id = 1\n");
  const std::string input =
      "CREATE DATABASE shelldb;\n"
      "USE shelldb;\n"
      "CREATE TABLE t (id INT PRIMARY KEY, name TEXT);\n"
      "SELECT * FROM t;\n"
      "  INSERT INTO t\n"
      "-- comment inside a statement\n"
      "VALUES (1, 'one');;  \n"
      "\n"
      "SELECT * FROM t;\n"
      "SELECT * FROM missing;\n"
      "SELEC 1;\n"
      "SOURCE missing.sql;\n"
      "SOURCE;\n"
      "source 'fill script.sql';\n"
      "SELECT * FROM t WHERE id = 1\n"
      "eXiT\n"
      "DROP DATABASE shelldb;\n";
  const ProgramResult result = run_shell(input);
  const std::string p = "vorndb> ";
  const std::string c = "    -> ";
  const std::string one_row_table =
      "┌────┬──────┐\n"
      "│ id ┆ name │\n"
      "╞════╪══════╡\n"
      "│ 1  ┆ one  │\n"
      "└────┴──────┘\n";
  const std::string name_table =
      "┌──────┐\n"
      "│ name │\n"
      "╞══════╡\n"
      "│ two  │\n"
      "└──────┘\n";
  const std::string id_table =
      "┌────┐\n"
      "│ id │\n"
      "╞════╡\n"
      "│ 1  │\n"
      "└────┘\n";
  const std::string want_out =
      banner(server_->port()) + kConnected +                                   //
      p + "Query OK. Database 'shelldb' created.\n" +                          //
      p + "Database changed to 'shelldb'.\n" +                                 //
      p + "Query OK. Table 't' created.\n" +                                   //
      p + "Empty set\n" +                                                      //
      p + c + c + "Inserted 1 rows\n" +                                        //
      p + p + one_row_table + "1 row in set\n" +                               //
      p + "Error: Table 'missing' does not exist\n" +                          //
      p + "Syntax Err: Unknown statement starting with: Ident(\"SELEC\")\n" +  //
      p + "Reading script: missing.sql\n" +                                    //
      p +                                                                      //
      p + "Reading script: fill script.sql\n" +                                //
      "Running: INSERT INTO t VALUES (2, 'two')\n" + "Inserted 1 rows\n" +     //
      "Running: SELECT name FROM t WHERE id = 2\n" + name_table + "1 row in set\n" +
      "Running: SELECT id FROM t WHERE id = 1\n" + id_table + "1 row in set\n" +
      "Script execution finished.\n" +  //
      p + c + "Bye!\n";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, want_out);
  EXPECT_EQ(result.err,
            "Failed to read file: No such file or directory\n"
            "Usage: SOURCE 'path/to/file.sql';\n");
  // The statement typed after exit was never sent.
  EXPECT_NE(answer_text(server_->query("SHOW DATABASES")).find("shelldb"), std::string::npos);
}

TEST_F(ShellE2E, ConnectionFailuresEndTheShellWithTheDriversText) {
  const std::string other_ca = (server_->dir() / "other-ca.pem").string();
  write_file_text(other_ca, unrelated_certificate_pem());
  struct Case {
    std::string name;
    std::string password;
    std::string ca_file;
    std::string want_err_prefix;
  };
  const Case cases[] = {
      {"wrong password", "wrong", "",
       "\nConnection Failed: Authentication Error: Err: Auth Failed\n"},
      {"untrusted certificate", std::string(kAdminPassword), other_ca,
       "\nConnection Failed: IO Error: "},
      {"unreadable trust file", std::string(kAdminPassword),
       (server_->dir() / "no-such.pem").string(), "\nConnection Failed: IO Error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramResult result = run_shell("SHOW DATABASES;\n", c.password, c.ca_file);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, banner(server_->port()));
    EXPECT_TRUE(result.err.starts_with(c.want_err_prefix)) << result.err;
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
  }
}

TEST_F(ShellE2E, DriverRefusesWrongPasswordAndUntrustedCertificate) {
  auto wrong = VornDB::connect("127.0.0.1", server_->port(), "admin", "not-the-password",
                               server_->trust_anchors());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), VornDBError::Kind::kAuth);
  EXPECT_EQ(wrong.error().to_string(), "Authentication Error: Err: Auth Failed");

  // The same password succeeds against the right anchors, so only the anchors differ below.
  const auto other = vornlink::certificates_from_pem(unrelated_certificate_pem());
  ASSERT_EQ(other.size(), 1u);
  for (const auto& anchors : {other, std::vector<vornlink::DerCertificate>{}}) {
    auto untrusted =
        VornDB::connect("127.0.0.1", server_->port(), "admin", kAdminPassword, anchors);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().kind(), VornDBError::Kind::kIo);
    EXPECT_NE(untrusted.error().to_string().find("certificate"), std::string::npos)
        << untrusted.error().to_string();
  }
  auto good = server_->connect();
  ASSERT_TRUE(good.ok()) << good.error().to_string();
}

TEST_F(ShellE2E, DriverQueryAfterCloseIsNotConnected) {
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  ASSERT_TRUE(db->query("SHOW DATABASES").ok());
  db->close();
  EXPECT_FALSE(db->connected());
  auto answer = db->query("SHOW DATABASES");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().to_string(), "Protocol Error: Not connected");
  EXPECT_EQ(db->write_packet(0x20, "SHOW DATABASES").error().to_string(),
            "Protocol Error: Not connected");
}

TEST_F(ShellE2E, DriverRefusesAReplyOverTenMiB) {
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  ASSERT_EQ(answer_text(db->query("CREATE DATABASE bigreply")),
            "Query OK. Database 'bigreply' created.");
  ASSERT_EQ(answer_text(db->query("USE bigreply")), "Database changed to 'bigreply'.");
  ASSERT_EQ(answer_text(db->query("CREATE TABLE blobs (id INT, body TEXT)")),
            "Query OK. Table 'blobs' created.");
  const std::string body(1024 * 1024, 'b');
  ASSERT_EQ(answer_text(db->query("INSERT INTO blobs VALUES (1, '" + body + "')")),
            "Inserted 1 rows");
  for (int rows = 1; rows < 16; rows *= 2) {
    ASSERT_EQ(answer_text(db->query("INSERT INTO blobs SELECT * FROM blobs")),
              "Inserted " + std::to_string(rows) + " rows");
  }
  // 9 rows fit in one reply; all 16 make a reply of more than 16 MiB.
  auto fits = db->query("SELECT * FROM blobs LIMIT 9");
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  EXPECT_GT(fits->size(), 9 * body.size());
  auto too_big = db->query("SELECT * FROM blobs");
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().to_string(), "IO Error: Packet too large");
  // The connection is not used again after the framing error.
  EXPECT_EQ(answer_text(db->query("SHOW DATABASES")), "<error> IO Error: Packet too large");
  // The server goes on serving others.
  auto other = server_->connect();
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  EXPECT_TRUE(other->query("SHOW DATABASES").ok());
}

}  // namespace
}  // namespace vorndb::e2e
