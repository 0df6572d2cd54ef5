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

// A self-signed certificate for "localhost" that the test server never uses, as PEM.
std::string unrelated_certificate_pem() {
  // Both objects sit in unique_ptrs with OpenSSL's own free functions, so each early return below
  // releases them. An empty string tells the caller that a step failed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return {};
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions such
  // as the subject alternative name added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  // Validity runs from an hour ago to a day ahead, so a small clock difference or an expired date
  // can't be the reason the certificate is refused.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24);
  X509_set_pubkey(cert.get(), key.get());
  // The name returned here still belongs to the certificate: adding the CN edits the certificate
  // in place, and the pointer must not be freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject makes it self-signed in name. The call copies the name, so the CN has
  // to be in it already.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, because no other one signs it.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  if (san == nullptr) return {};
  // X509_add_ext stores a copy, so the extension made above is still ours and is freed on the next
  // line.
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  // Signing comes last because the signature covers the fields and extensions set above; changing
  // one afterwards would make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  char* data = nullptr;
  // data points into the BIO's buffer and has no terminating zero, so the string is built from the
  // returned length, before the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// One server serves the whole suite, so what a test creates stays there for those after it. Tests
// that create tables therefore use a database name of their own (shelldb, flagdb, typesdb,
// bigreply); a new test should do the same.
class ShellE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    const testing::AssertionResult started = server_->start();
    // A failed start is recorded here and leaves server_ null, which SetUp then turns into a clear
    // failure of each test instead of a null dereference.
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
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies and run_shell may
  // use server_ without checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the test server did not start"; }

  // Runs the shell in the server's directory with `input` piped in, colours off, connection
  // settings from the environment (as a script's caller would set them).
  static ProgramResult run_shell(std::string_view input, std::vector<std::string> args = {},
                                 std::string_view password = kAdminPassword,
                                 const std::string& ca_file = "") {
    std::vector<std::string> argv{VORNDB_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    // The working directory is the server's, so relative names such as "fill script.sql" or "."
    // resolve there. An empty ca_file selects the server's own certificate. The port comes from
    // the environment but a flag can override it, as the "-p 1" case below relies on.
    return run_program(
        argv, server_->dir(),
        {{"NO_COLOR", "1"},
         {"VORNDB_PASSWORD", std::string(password)},
         {"VORNDB_CA_FILE", ca_file.empty() ? server_->cert_path().string() : ca_file},
         {"VORNDB_PORT", std::to_string(server_->port())},
         {"HOME", server_->dir().string()}},
        input);
  }

  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // outlive them.
  static ServerProcess* server_;
};

ServerProcess* ShellE2E::server_ = nullptr;

// Piped statements are a script: results only on standard output, the first failure on
// standard error with its line, and nothing after it runs.
TEST_F(ShellE2E, PipedScriptPrintsResultsOnlyAndStopsAtTheFirstFailure) {
  // The script packs in what a naive splitter gets wrong: a semicolon and a newline inside a
  // string literal, a comment line inside a statement, an empty statement from ";;", and two
  // statements on one line.
  const std::string input =
      "CREATE DATABASE shelldb;\n"
      "USE shelldb;\n"
      "CREATE TABLE t (id INT PRIMARY KEY, name TEXT);\n"
      "SELECT * FROM t;\n"
      "  INSERT INTO t\n"
      "-- comment inside a statement\n"
      "VALUES (1, 'one;\ntwo'), (2, NULL), (3, 'NULL');;  SELECT * FROM t;\n"
      "SELECT * FROM missing;\n"
      "INSERT INTO t VALUES (4, 'never');\n";
  const ProgramResult result = run_shell(input);
  EXPECT_EQ(result.status, 1);
  // Row 1 shows the newline in its text as a second line in the cell. Rows 2 and 3 tell a real
  // NULL, drawn as ∅, from the text 'NULL'. The empty statement prints nothing.
  EXPECT_EQ(result.out,
            "Query OK. Database 'shelldb' created.\n"
            "Database changed to 'shelldb'.\n"
            "Query OK. Table 't' created.\n"
            "Empty set\n"
            "Inserted 3 rows\n"
            "┌────┬──────┐\n"
            "│ id ┆ name │\n"
            "╞════╪══════╡\n"
            "│ 1  ┆ one; │\n"
            "│    ┆ two  │\n"
            "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
            "│ 2  ┆ ∅    │\n"
            "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
            "│ 3  ┆ NULL │\n"
            "└────┴──────┘\n"
            "3 rows in set\n");
  EXPECT_EQ(result.err, "vorndb_cli:<stdin>:9: Error: Table 'missing' does not exist\n");
  // The statement after the failure was never sent.
  const ProgramResult count = run_shell("", {"-d", "shelldb", "--csv", "-c",
                                             "SELECT COUNT(*) FROM t"});
  // A separate run looks at the table itself: three rows mean that row 4 was not inserted. CSV
  // lines end in CRLF and carry no "rows in set" footer.
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, "COUNT(*)\r\n3\r\n");
}

TEST_F(ShellE2E, FlagsRunCommandsAndFilesInOrder) {
  write_file_text(server_->dir() / "fill script.sql",
                  "-- adds rows; one line fails\r\n"
                  "INSERT INTO f VALUES (2, 'two');\n"
                  "\n"
                  "INSERT INTO f VALUES (2, 'again');\n"
                  "INSERT INTO f VALUES (3, 'three')\n");
  const ProgramResult setup = run_shell("", {"-q", "-c", "CREATE DATABASE flagdb",
                                             "-c", "USE flagdb; CREATE TABLE f (id INT PRIMARY KEY, name TEXT)"});
  // Both -c options share one session, the second using the database the first created. The later
  // runs need this table, hence the fatal assertion.
  ASSERT_EQ(setup.status, 0) << setup.err;
  EXPECT_EQ(setup.out, "");  // -q: no completion messages

  // -f stops at its failing line; the -c after it does not run.
  const ProgramResult stop = run_shell("", {"-d", "flagdb", "-f", "fill script.sql", "-c",
                                            "INSERT INTO f VALUES (9, 'nine')"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.out, "Inserted 1 rows\n");
  EXPECT_EQ(stop.err, "vorndb_cli:fill script.sql:4: Duplicate PK: 2\n");

  // --continue-on-error runs the rest and still reports the failure in the status.
  const ProgramResult go_on = run_shell("", {"-d", "flagdb", "--continue-on-error", "-q", "-f",
                                             "fill script.sql", "-c", "SELECT * FROM f", "--json"});
  EXPECT_EQ(go_on.status, 1);
  EXPECT_EQ(go_on.out,
            "[{\"id\":2,\"name\":\"two\"},{\"id\":3,\"name\":\"three\"}]\n");
  EXPECT_EQ(go_on.err,
            "vorndb_cli:fill script.sql:2: Duplicate PK: 2\n"
            "vorndb_cli:fill script.sql:4: Duplicate PK: 2\n");

  // -f - reads standard input; \x in a script turns on records.
  const ProgramResult from_stdin =
      run_shell("\\x\nSELECT id FROM f WHERE id = 3;\n", {"-d", "flagdb", "-q", "-f", "-"});
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  // The row count still appears under -q, which held back only the completion messages above.
  EXPECT_EQ(from_stdin.out, "-[ RECORD 1 ]--\nid │ 3\n1 row in set\n");
}

// Every column type through CSV and JSON, byte for byte.
TEST_F(ShellE2E, CsvAndJsonCarryEveryType) {
  // Row 1 has a value for each type and a text with quotes and a comma, to force escaping. Row 2
  // sets NULL beside an empty text, which the two formats have to keep apart.
  const ProgramResult setup = run_shell(
      "CREATE DATABASE typesdb; USE typesdb;\n"
      "CREATE TABLE v (id INT PRIMARY KEY, f FLOAT, d DOUBLE, b BOOL, t TEXT, ts TIMESTAMP, "
      "u UUID);\n"
      "INSERT INTO v VALUES (1, 1.5, 0.1, true, 'say \"hi\", ok', '2026-12-18 10:30:00', "
      "'123e4567-e89b-12d3-a456-426614174000');\n"
      "INSERT INTO v VALUES (2, NULL, NULL, NULL, '', NULL, NULL);\n",
      {"-q"});
  ASSERT_EQ(setup.status, 0) << setup.err;
  const ProgramResult csv =
      run_shell("", {"-d", "typesdb", "--csv", "-c", "SELECT * FROM v ORDER BY id"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  // In "2,,,,\"\",," the empty fields are NULL and the quoted empty field is the empty text in
  // column t. In row 1 the inner quotes are doubled and the field is quoted.
  EXPECT_EQ(csv.out,
            "id,f,d,b,t,ts,u\r\n"
            "1,1.5,0.1,true,\"say \"\"hi\"\", ok\",2026-12-18 10:30:00,"
            "123e4567-e89b-12d3-a456-426614174000\r\n"
            "2,,,,\"\",,\r\n");
  const ProgramResult json =
      run_shell("", {"-d", "typesdb", "--json", "-c", "SELECT * FROM v ORDER BY id"});
  EXPECT_EQ(json.status, 0) << json.err;
  // Numbers and booleans are bare JSON values, while timestamps and UUIDs are strings. NULL
  // becomes null and the empty text stays "".
  EXPECT_EQ(json.out,
            "[{\"id\":1,\"f\":1.5,\"d\":0.1,\"b\":true,\"t\":\"say \\\"hi\\\", ok\","
            "\"ts\":\"2026-12-18 10:30:00\",\"u\":\"123e4567-e89b-12d3-a456-426614174000\"},"
            "{\"id\":2,\"f\":null,\"d\":null,\"b\":null,\"t\":\"\",\"ts\":null,\"u\":null}]\n");
}

TEST_F(ShellE2E, ExitStatusTellsWhyAndErrorsGoToStandardError) {
  const std::string other_ca = (server_->dir() / "other-ca.pem").string();
  write_file_text(other_ca, unrelated_certificate_pem());
  // Status 2 is expected where the shell can't get as far as running input (connection, trust
  // file, database, usage) and 1 where a statement or input file fails. Errors are compared by
  // prefix, so the table needn't fix the rest of a longer message.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string password;
    std::string ca_file;
    int status;
    std::string want_err_prefix;
  };
  // The port is known only once the server runs, so the expected text is built here rather than
  // written out in the table.
  const std::string connect_prefix =
      "vorndb_cli: could not connect to 127.0.0.1:" + std::to_string(server_->port()) + " as ";
  const Case cases[] = {
      {"wrong password", {}, "wrong", "", 2,
       connect_prefix + "admin: Authentication Error: Err: Auth Failed\n"},
      {"no such user", {"-U", "nobody"}, "x", "", 2, connect_prefix + "nobody: Authentication Error"},
      {"untrusted certificate", {}, std::string(kAdminPassword), other_ca, 2,
       connect_prefix + "admin: IO Error: "},
      {"unreadable trust file", {}, std::string(kAdminPassword),
       (server_->dir() / "no-such.pem").string(), 2,
       "vorndb_cli: cannot read the trusted certificates "},
      {"no such database", {"-d", "nodb"}, std::string(kAdminPassword), "", 2,
       "vorndb_cli: cannot use database nodb: "},
      {"nothing listening", {"-p", "1"}, std::string(kAdminPassword), "", 2,
       "vorndb_cli: could not connect to 127.0.0.1:1 as admin: IO Error: "},
      {"usage error", {"--port", "x"}, std::string(kAdminPassword), "", 2,
       "vorndb_cli: not a port number"},
      {"failed statement", {"-c", "SELEC 1"}, std::string(kAdminPassword), "", 1,
       "vorndb_cli:-c:1: Syntax Err: "},
      {"a file that cannot be read", {"-f", "."}, std::string(kAdminPassword), "", 1,
       "vorndb_cli: cannot read .: Is a directory\n"},
      {"an open block comment at the end", {"-c", "SHOW DATABASES /* and nothing more"},
       std::string(kAdminPassword), "", 1, "vorndb_cli:-c:1: Syntax Err: Unterminated block comment"},
      {"success", {"-c", "SHOW DATABASES"}, std::string(kAdminPassword), "", 0, ""},
  };
  for (const Case& c : cases) {
    // The trace puts the case name in a failure report, and the checks below are non-fatal so that
    // the remaining cases still run.
    SCOPED_TRACE(c.name);
    const ProgramResult result = run_shell("", c.args, c.password, c.ca_file);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.err.starts_with(c.want_err_prefix)) << result.err;
    // The success case is left out because SHOW DATABASES prints its result on standard output.
    if (c.status != 0) {
      EXPECT_EQ(result.out, "");  // no banner, prompt or clear-screen for a script
      EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    }
  }
  const ProgramResult help = run_shell("", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--continue-on-error"), std::string::npos);
  const ProgramResult version = run_shell("", {"--version"});
  // The version is compared whole, so raising it means changing this line too.
  EXPECT_EQ(version.out, "vorndb_cli 12.5\n");
}

TEST_F(ShellE2E, DriverRefusesWrongPasswordAndUntrustedCertificate) {
  auto wrong = VornDB::connect("127.0.0.1", server_->port(), "admin", "not-the-password",
                               server_->trust_anchors());
  ASSERT_FALSE(wrong.ok());
  // The anchors are right here, so the failure has to be kAuth; an untrusted certificate gives
  // kIo, as the loop below shows.
  EXPECT_EQ(wrong.error().kind(), VornDBError::Kind::kAuth);
  EXPECT_EQ(wrong.error().to_string(), "Authentication Error: Err: Auth Failed");

  // The same password succeeds against the right anchors, so only the anchors differ below.
  const auto other = vornlink::certificates_from_pem(unrelated_certificate_pem());
  // If no certificate had been parsed, the first pass of the loop would merely repeat the second,
  // which uses an empty list.
  ASSERT_EQ(other.size(), 1u);
  // An empty anchor list has to mean that no certificate is accepted, not that checking is
  // switched off.
  for (const auto& anchors : {other, std::vector<vornlink::DerCertificate>{}}) {
    auto untrusted =
        VornDB::connect("127.0.0.1", server_->port(), "admin", kAdminPassword, anchors);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error().kind(), VornDBError::Kind::kIo);
    EXPECT_NE(untrusted.error().to_string().find("certificate"), std::string::npos)
        << untrusted.error().to_string();
  }
  // A last good connection shows that the refusals came from the password and anchors, not from a
  // server that had stopped answering.
  auto good = server_->connect();
  ASSERT_TRUE(good.ok()) << good.error().to_string();
}

TEST_F(ShellE2E, DriverQueryAfterCloseIsNotConnected) {
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  // The query has to work before close(), or the failure afterwards would prove nothing about
  // closing.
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
  // The table has no primary key on purpose: the rows are multiplied by copying the table into
  // itself, which repeats id 1.
  ASSERT_EQ(answer_text(db->query("CREATE TABLE blobs (id INT, body TEXT)")),
            "Query OK. Table 'blobs' created.");
  const std::string body(1024 * 1024, 'b');
  ASSERT_EQ(answer_text(db->query("INSERT INTO blobs VALUES (1, '" + body + "')")),
            "Inserted 1 rows");
  // Each pass doubles the table: it inserts 1, 2, 4 and then 8 rows, which leaves 16 rows of 1 MiB
  // each.
  for (int rows = 1; rows < 16; rows *= 2) {
    ASSERT_EQ(answer_text(db->query("INSERT INTO blobs SELECT * FROM blobs")),
              "Inserted " + std::to_string(rows) + " rows");
  }
  // 9 rows fit in one reply; all 16 make a reply of more than 16 MiB.
  auto fits = db->query("SELECT * FROM blobs LIMIT 9");
  ASSERT_TRUE(fits.ok()) << fits.error().to_string();
  // The reply has to be larger than the nine bodies alone, since it also carries the ids and the
  // JSON around them; that rules out a truncated answer.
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
