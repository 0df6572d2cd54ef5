// End-to-end tests of the server over TLS: login, statements, framing limits, misbehaving
// clients, TLS versions and names, the log file, and a normal stop.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace vorndb::e2e {
namespace {

using vornlink::VornDB;

// The limit is 10 * 1024 * 1024 bytes, which is 0x00A00000 in a frame's four-byte length field. It
// counts the payload alone, without the five header bytes. A frame that declares exactly this
// length is answered; one that declares a single byte more ends the connection.
constexpr std::size_t kMaxPayload = 10'485'760;

// Splits on newlines and drops them. A last line without a newline is still returned, and empty
// text gives no lines at all, so an empty log counts as zero matches.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Uses regex_match, so a pattern must cover a whole line and not just occur in it. Patterns that
// care about only part of a line therefore need ".*" at both ends, as connect_line in the level
// change test has.
std::size_t count_matching(const std::string& text, const std::regex& re) {
  std::size_t n = 0;
  for (const std::string& line : lines_of(text)) n += std::regex_match(line, re) ? 1 : 0;
  return n;
}

// The answer of SHOW DATABASES (which never lists "system"; other tests may have added some).
bool is_database_list(const std::string& payload) {
  // Only the two ends of the payload are fixed, because the names between them depend on which
  // tests ran before. An empty list passes too, since the prefix and the suffix do not overlap.
  // The search includes the quotes, so a database whose name merely contains the word system is
  // not mistaken for it.
  return payload.starts_with("{\"data\":[") &&
         payload.ends_with("],\"headers\":[\"Database\"],\"type\":\"table\"}") &&
         payload.find("\"system\"") == std::string::npos;
}

// A unique name for this process, so tests that share a server never share a database.
std::string unique_name(std::string_view stem) {
  // The process id separates runs in different processes and the counter separates calls within
  // one, giving names such as slow_4242_0 and then slow_4242_1. The result holds only the stem,
  // digits and underscores, so it can go into SQL and into a regex without escaping when the stem
  // is plain.
  static std::atomic<int> counter{0};
  return std::string(stem) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// One server for the tests that do not change its configuration or its life.
class ServerE2E : public testing::Test {
 protected:
  // Runs once before the first test of the suite. A failed start is recorded and the pointer is
  // reset to null, which SetUp then checks: its fatal failure makes GoogleTest skip the test body,
  // so no test dereferences a server that is not there.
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

  // An admin connection; empty (with a recorded failure) when the login failed.
  static std::optional<VornDB> connect_admin() {
    // ADD_FAILURE is used because the ASSERT macros return nothing and so cannot be used in a
    // function with a result. The caller must still assert on the optional before using it, since
    // recording a failure does not end the test.
    auto db = server_->connect();
    if (!db.ok()) {
      ADD_FAILURE() << db.error().to_string();
      return std::nullopt;
    }
    return std::move(db).value();
  }

  // Logs in on a raw TLS client with the admin account.
  static std::unique_ptr<RawTlsClient> raw_logged_in() {
    // Performs the login by hand so that a test can then send partial or wrongly sized frames on
    // an authenticated connection. It returns null on failure, and in the case of a failed write
    // without recording anything, so callers have to check the pointer.
    auto client = std::make_unique<RawTlsClient>();
    if (auto err = client->connect(server_->port())) {
      ADD_FAILURE() << *err;
      return nullptr;
    }
    // The login payload is user, zero byte, password, zero byte, signature, with nothing after the
    // signature. The zero bytes are pushed one at a time because appending them as part of a C
    // string would stop at the zero.
    std::string login = "admin";
    login.push_back('\0');
    login.append(kAdminPassword);
    login.push_back('\0');
    login.append(vornlink::kClientSignature);
    if (!client->write_frame(0x10, login)) return nullptr;
    auto reply = client->read_frame();
    if (!reply || reply->type != 0x11 || reply->payload != "OK") {
      ADD_FAILURE() << "raw login refused";
      return nullptr;
    }
    return client;
  }

  // Shared by all tests of the suite, and static so that the static helpers and lambdas without
  // captures can reach it. Tests must leave the server running and tolerate databases, users and
  // log lines that other tests have added.
  static ServerProcess* server_;
};

ServerProcess* ServerE2E::server_ = nullptr;

// ---- Login ----------------------------------------------------------------------------------

TEST_F(ServerE2E, LoginAcceptsEachAllowedSignature) {
  // Each pass makes a new connection, and the query after it shows that the signature leads to a
  // session that can run statements, not just to an accepted login.
  for (const char* signature : {"vorndb-rust-driver-v1", "vorndb-standalone-client-v1",
                                "vorndb-python-sdk-v1", "vorndb-nodejs-driver-v1"}) {
    SCOPED_TRACE(signature);
    auto db = server_->connect("admin", kAdminPassword, signature);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    auto answer = db->query("SHOW DATABASES");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_TRUE(is_database_list(*answer)) << *answer;
  }
}

TEST_F(ServerE2E, LoginRefusalsGiveTheServersText) {
  struct Case {
    std::string user;
    std::string password;
    std::string signature;
    std::string want;
  };
  const std::string sig(vornlink::kClientSignature);
  // Each row spoils one field of a good login, except the last, which has both a wrong password
  // and an empty signature. It expects the signature message, which fixes the precedence: a client
  // with an unknown signature learns nothing about the password. The upper-case row shows that
  // signatures are compared with regard to case.
  const Case cases[] = {
      {"admin", "wrong", sig, "Authentication Error: Err: Auth Failed"},
      {"admin", "", sig, "Authentication Error: Err: Auth Failed"},
      {"nobody", std::string(kAdminPassword), sig, "Authentication Error: Err: Auth Failed"},
      {"", std::string(kAdminPassword), sig, "Authentication Error: Err: Auth Failed"},
      {"admin", std::string(kAdminPassword), "vorndb-evil-driver-v1",
       "Authentication Error: Err: Client Software Unauthorized"},
      {"admin", std::string(kAdminPassword), "VORNDB-RUST-DRIVER-V1",
       "Authentication Error: Err: Client Software Unauthorized"},
      {"admin", "wrong", "", "Authentication Error: Err: Client Software Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.signature);
    auto db = server_->connect(c.user, c.password, c.signature);
    // This must be fatal, because the next line reads the error, which exists only when the
    // connection was refused.
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error().to_string(), c.want);
  }
  // The refusals left the server serving.
  EXPECT_TRUE(server_->connect().ok());
}

// An unknown user costs the server the same password check as a wrong password and gets the
// same answer, so refusals do not tell which user names exist. The times are reported, not
// asserted on. (A correct login after each pair of refusals keeps this address below the
// number of failures in a row that slows it down.)
TEST_F(ServerE2E, UnknownUserAndWrongPasswordAreRefusedAlike) {
  using Clock = std::chrono::steady_clock;
  // The measured time covers the whole attempt, from opening the connection to the refusal, so it
  // includes the TLS handshake as well as the password check. Both kinds of refusal go through
  // this same path, which keeps their times comparable.
  auto refused_ms = [](const std::string& user) {
    const auto began = Clock::now();
    auto db = server_->connect(user, "wrong");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    EXPECT_FALSE(db.ok());
    if (!db.ok()) {
      EXPECT_EQ(db.error().to_string(), "Authentication Error: Err: Auth Failed");
    }
    return ms;
  };
  std::vector<double> unknown_ms;
  std::vector<double> wrong_ms;
  // The two kinds of refusal alternate instead of running in two blocks, so that a change in
  // machine load affects both series about equally.
  for (int i = 0; i < 9; ++i) {
    unknown_ms.push_back(refused_ms("nobody-at-all"));
    wrong_ms.push_back(refused_ms("admin"));
    EXPECT_TRUE(server_->connect().ok());
  }
  // Takes the vector by value because it sorts it. With nine samples the index is 9 / 2 = 4, the
  // fifth smallest, so a few slow outliers do not move the reported value.
  auto median = [](std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double unknown = median(unknown_ms);
  const double wrong = median(wrong_ms);
  std::cout << "[login refusals] median of 9: unknown user " << unknown << " ms, wrong password "
            << wrong << " ms\n"
            << std::flush;
}

TEST_F(ServerE2E, EmptyPasswordsAreRefused) {
  std::optional<VornDB> admin = connect_admin();
  ASSERT_TRUE(admin);
  const std::string user = unique_name("eve");
  EXPECT_EQ(answer_text(admin->query("CREATE USER " + user + " PASSWORD ''")),
            "Error: Password must not be empty.");
  // The refused CREATE USER must not have left an account behind that an empty password opens. The
  // expected text is the same as for any unknown user, so this login alone does not tell whether
  // the name exists; the second CREATE USER below does.
  auto as_user = server_->connect(user, "");
  ASSERT_FALSE(as_user.ok());
  EXPECT_EQ(as_user.error().to_string(), "Authentication Error: Err: Auth Failed");
  // The name stays free for an account with a password.
  EXPECT_EQ(answer_text(admin->query("CREATE USER " + user + " PASSWORD 'x'")),
            "Query OK. User '" + user + "' created.");
  EXPECT_TRUE(server_->connect(user, "x").ok());
  // The server is shared by the suite, so the account is removed again.
  EXPECT_EQ(answer_text(admin->query("DROP USER " + user)),
            "Query OK. User '" + user + "' dropped.");
}

// Covers what the server does with the very first frame after the handshake. The frames are sent
// raw because most of these payloads are not well-formed logins. Type 0x12 carries a refusal and
// 0x11 an acceptance, and each case gets a fresh connection since a refusal ends it.
TEST_F(ServerE2E, BadFirstPacketGetsOneRefusalAndTheConnectionCloses) {
  using namespace std::string_literals;
  const std::string sig(vornlink::kClientSignature);
  const std::string pw(kAdminPassword);
  struct Case {
    std::string name;
    std::uint8_t type;
    std::string payload;
    std::uint8_t want_type;
    std::string want_payload;
  };
  // The s suffix matters: "admin\0"s keeps its zero byte and is six bytes long, while a plain
  // literal would be cut at the zero. The expected answers fit a split at the first two zero
  // bytes, with the rest taken as the signature. For "admin\0ab\0cd\0" plus the signature, the
  // password is then "ab" and the signature starts with "cd", so the client is refused as
  // unauthorized and not as malformed.
  const Case cases[] = {
      {"statement before login", 0x20, "SHOW DATABASES", 0x12, "Err: Protocol Error"},
      {"login under a result type", 0x02, "admin\0"s + pw + "\0"s + sig, 0x12,
       "Err: Protocol Error"},
      {"no zero byte", 0x10, "admin", 0x12, "Err: Malformed Auth"},
      {"one zero byte", 0x10, "admin\0"s + pw, 0x12, "Err: Malformed Auth"},
      {"empty payload", 0x10, "", 0x12, "Err: Malformed Auth"},
      {"zero after the signature", 0x10, "admin\0"s + pw + "\0"s + sig + "\0"s, 0x12,
       "Err: Client Software Unauthorized"},
      {"zero inside the password", 0x10, "admin\0ab\0cd\0"s + sig, 0x12,
       "Err: Client Software Unauthorized"},
      {"good login", 0x10, "admin\0"s + pw + "\0"s + sig, 0x11, "OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawTlsClient client;
    auto err = client.connect(server_->port());
    ASSERT_FALSE(err.has_value()) << *err;
    ASSERT_TRUE(client.write_frame(c.type, c.payload));
    auto reply = client.read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, c.want_type);
    EXPECT_EQ(reply->payload, c.want_payload);
    // The good login is the one case that must stay open, so the check for a closed connection is
    // left out for it. In the others the result of the second write is ignored: the server may
    // already have closed, and both a failed and a successful write are acceptable.
    if (c.want_type == 0x12) {
      // A second login on the same connection is never read.
      client.write_frame(0x10, "admin\0"s + pw + "\0"s + sig);
      EXPECT_TRUE(client.closed_by_server());
    }
  }
}

TEST_F(ServerE2E, ClientClosingBeforeLoginLeavesTheServerServing) {
  {
    // The inner scope ends the client's life after connect has succeeded and before any frame is
    // sent, so the server sees a peer that leaves between handshake and login.
    RawTlsClient client;
    auto err = client.connect(server_->port());
    ASSERT_FALSE(err.has_value()) << *err;
  }
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_TRUE(db->query("SHOW DATABASES").ok());
}

// ---- Statements -----------------------------------------------------------------------------

TEST_F(ServerE2E, SyntaxErrorsAreAnsweredAndTheConnectionStays) {
  std::optional<VornDB> db = connect_admin();
  ASSERT_TRUE(db);
  struct Case {
    std::string sql;
    std::string want;
  };
  const Case cases[] = {
      {"SELEC 1", "Syntax Err: Unknown statement starting with: Ident(\"SELEC\")"},
      {"LOGIN admin", "Syntax Err: Unknown statement starting with: Keyword(Login)"},
      {"USE", "Syntax Err: Expected identifier, got EOF"},
      {"   ", "Syntax Err: Empty statement"},
      {"-- only a comment", "Syntax Err: Empty statement"},
      {"CREATE INDEX i", "Syntax Err: Expected DATABASE, TABLE, or USER after CREATE"},
      {"SHOW USERS", "Syntax Err: Expected DATABASES, TABLES, or BACKUPS after SHOW"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // A syntax error is an ordinary text answer to the driver: query succeeds and the message is
    // its value. ok() here only says that the connection worked, so the text has to be compared
    // separately.
    auto answer = db->query(c.sql);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_EQ(*answer, c.want);
  }
  // An empty frame is an empty statement; a frame of any type after login is a statement.
  ASSERT_TRUE(db->write_packet(0x20, "").ok());
  auto empty = db->read_packet();
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  EXPECT_EQ(empty->type, 0x02);
  EXPECT_EQ(empty->payload, "Syntax Err: Empty statement");
  ASSERT_TRUE(db->write_packet(0x02, "SHOW DATABASES").ok());
  auto listed = db->read_packet();
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_EQ(listed->type, 0x03);
  EXPECT_TRUE(is_database_list(listed->payload)) << listed->payload;
}

TEST_F(ServerE2E, CreateUseInsertSelectRoundTripGivesExactPayloads) {
  std::optional<VornDB> db = connect_admin();
  ASSERT_TRUE(db);
  const std::string name = unique_name("roundtrip");
  struct Step {
    std::string sql;
    std::uint8_t want_type;
    std::string want;
  };
  // The steps form one script on one connection and depend on their order: the table needs the
  // selected database, and the explicit id 1 is a duplicate only because the SERIAL column gave 1
  // to Ann. The second row pins the JSON form: quotes, backslash and tab are escaped, the slash
  // and the UTF-8 bytes are not, 2.0 prints as "2", and NULL becomes the string "NULL".
  const Step steps[] = {
      {"CREATE DATABASE " + name, 0x02, "Query OK. Database '" + name + "' created."},
      {"USE " + name, 0x02, "Database changed to '" + name + "'."},
      {"CREATE TABLE people (id SERIAL PRIMARY KEY, name TEXT, age INT, score DOUBLE, "
       "active BOOL)",
       0x02, "Query OK. Table 'people' created."},
      {"SELECT * FROM people", 0x03,
       R"({"data":[],"headers":["id","name","age","score","active"],"type":"table"})"},
      {"INSERT INTO people (name, age, score, active) VALUES ('Ann', 31, 2.5, true), "
       "('Say \"hi\" \\ /\xC3\xA9\tx', NULL, 2.0, false)",
       0x02, "Inserted 2 rows"},
      {"SELECT * FROM people", 0x03,
       R"({"data":[["1","Ann","31","2.5","true"],["2","Say \"hi\" \\ /)"
       "\xC3\xA9"
       R"(\tx","NULL","2","false"]],"headers":["id","name","age","score","active"],"type":"table"})"},
      {"SELECT name FROM people WHERE id = 1", 0x03,
       R"({"data":[["Ann"]],"headers":["name"],"type":"table"})"},
      {"INSERT INTO people VALUES (1, 'Dup', 1, 1.0, true)", 0x02, "Duplicate PK: 1"},
      {"SELECT * FROM nowhere", 0x02, "Error: Table 'nowhere' does not exist"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    ASSERT_TRUE(db->write_packet(0x20, s.sql).ok());
    auto reply = db->read_packet();
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->type, s.want_type);
    EXPECT_EQ(reply->payload, s.want);
  }
  // USE belongs to the connection that sent it.
  std::optional<VornDB> other = connect_admin();
  ASSERT_TRUE(other);
  EXPECT_EQ(answer_text(other->query("SELECT * FROM people")), "Error: No database selected.");
}

// ---- Framing --------------------------------------------------------------------------------

TEST_F(ServerE2E, TenMiBFrameIsReadAndOneByteMoreClosesTheConnection) {
  auto too_large = raw_logged_in();
  ASSERT_NE(too_large, nullptr);
  // Only the header: the server must refuse on the declared length, without the payload.
  const std::string header{'\x20', '\x00', '\xA0', '\x00', '\x01'};  // 10,485,761
  // The length is big-endian: 00 A0 00 01 is 10,485,760 + 1. The string is built from a list of
  // characters because a literal would end at the first zero byte. No payload follows, so a server
  // that waited for it would keep the connection open and fail the next check.
  ASSERT_TRUE(too_large->write(header));
  EXPECT_TRUE(too_large->closed_by_server());
  // The client's own port makes this line unique in a log that other tests write to as well. The
  // log is polled because the line may reach the file some time after the client sees the
  // connection close.
  const std::string ended = "Session with 127.0.0.1:" + std::to_string(too_large->local_port()) +
                            " terminated: Packet too large\n";
  EXPECT_TRUE(wait_until([&] { return server_->log_text().find(ended) != std::string::npos; }))
      << server_->log_text();

  // Exactly the limit is read (a statement of blanks is an empty statement).
  auto at_limit = raw_logged_in();
  ASSERT_NE(at_limit, nullptr);
  ASSERT_TRUE(at_limit->write_frame(0x20, std::string(kMaxPayload, ' ')));
  auto reply = at_limit->read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 0x02);
  EXPECT_EQ(reply->payload, "Syntax Err: Empty statement");
  // A second statement on the same connection shows that the server consumed exactly the declared
  // number of bytes. Had it left one blank unread, that byte would be taken for the start of the
  // next header.
  ASSERT_TRUE(at_limit->write_frame(0x20, "SHOW DATABASES"));
  reply = at_limit->read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 0x03);
}

TEST_F(ServerE2E, OversizedFrameThroughTheDriverEndsOnlyThatConnection) {
  std::optional<VornDB> bystander = connect_admin();
  ASSERT_TRUE(bystander);
  std::optional<VornDB> sender = connect_admin();
  ASSERT_TRUE(sender);
  // The server closes after the header, so either the write or the read fails.
  const auto written = sender->write_packet(0x20, std::string(kMaxPayload + 1, ' '));
  if (written.ok()) {
    auto reply = sender->read_packet();
    EXPECT_FALSE(reply.ok());
  }
  auto answer = bystander->query("SHOW DATABASES");
  EXPECT_TRUE(answer.ok()) << answer.error().to_string();
}

// ---- Misbehaving clients --------------------------------------------------------------------

TEST_F(ServerE2E, ClientNotSpeakingTlsDoesNotDisturbOthers) {
  // This socket stays open until the end of the test, so the admin login and the queries below run
  // while its handshake is still unfinished. A server that did handshakes one after another would
  // hang here.
  const int silent = plain_tcp_connect(server_->port());  // never sends: handshake pending
  ASSERT_GE(silent, 0);
  const int talker = plain_tcp_connect(server_->port());
  ASSERT_GE(talker, 0);
  const std::string http = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(::write(talker, http.data(), http.size()), static_cast<ssize_t>(http.size()));

  std::optional<VornDB> db = connect_admin();
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    auto answer = db->query("SHOW DATABASES");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  }
  EXPECT_TRUE(plain_tcp_closed_by_peer(talker, std::chrono::seconds(10)));
  // The port of the talking socket ties the pattern to this one failure, and the count must be
  // exactly 1, so the failure is logged once. The port is read from the open descriptor, which is
  // why the sockets are closed only after the check.
  const std::regex failed(R"(\S+ ERROR ThreadId\(\d{2,}\) vorndb: \S+:\d+: TLS Handshake )"
                          R"(failed from 127\.0\.0\.1:)" +
                          std::to_string(local_port(talker)) + ": .+");
  EXPECT_TRUE(wait_until([&] { return count_matching(server_->log_text(), failed) == 1; }))
      << server_->log_text();
  ::close(talker);
  ::close(silent);
  EXPECT_TRUE(db->query("SHOW DATABASES").ok());
}

TEST_F(ServerE2E, ConnectionStalledMidFrameDoesNotDelayOthers) {
  auto stalled = raw_logged_in();
  ASSERT_NE(stalled, nullptr);
  const std::string sql = "SHOW DATABASES";
  // The header is the type byte and a four-byte length; the length fits in the last byte because
  // the statement has 14. The frame is 19 bytes long and is cut at 19 / 2 = 9, so the server first
  // gets the full header and "SHOW", then waits for ten more bytes.
  std::string frame{'\x20', '\x00', '\x00', '\x00', static_cast<char>(sql.size())};
  frame += sql;
  const std::size_t half = frame.size() / 2;
  ASSERT_TRUE(stalled->write(frame.substr(0, half)));

  // While that statement is half sent, other connections log in and are answered.
  for (int i = 0; i < 3; ++i) {
    std::optional<VornDB> db = connect_admin();
    ASSERT_TRUE(db);
    auto answer = db->query("SHOW DATABASES");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
  }
  // The stalled connection was waiting, not dropped.
  ASSERT_TRUE(stalled->write(frame.substr(half)));
  auto reply = stalled->read_frame();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->type, 0x03);
}

// A statement that keeps the server busy for a while: one connection runs it while another
// keeps asking quick questions. If statements were run one at a time, no quick answer could
// arrive while the slow one is still running.
TEST_F(ServerE2E, SlowStatementDoesNotDelayAnotherConnection) {
  std::optional<VornDB> setup = connect_admin();
  ASSERT_TRUE(setup);
  const std::string name = unique_name("slow");
  ASSERT_EQ(answer_text(setup->query("CREATE DATABASE " + name)),
            "Query OK. Database '" + name + "' created.");
  ASSERT_EQ(answer_text(setup->query("USE " + name)), "Database changed to '" + name + "'.");
  ASSERT_EQ(answer_text(setup->query("CREATE TABLE big (id INT, v TEXT)")),
            "Query OK. Table 'big' created.");
  ASSERT_EQ(answer_text(setup->query("INSERT INTO big VALUES (1, 'x')")), "Inserted 1 rows");
  // Doubling: 2^15 rows.
  for (int i = 0; i < 15; ++i) {
    // The table starts with one row and pass i copies 2^i of them: 1, 2, 4 and so on up to 16,384
    // in the last pass, which leaves 32,768. The statement must read its source before adding to
    // it, or the reported counts would not match.
    auto r = setup->query("INSERT INTO big SELECT * FROM big");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(*r, "Inserted " + std::to_string(1 << i) + " rows");
  }

  std::optional<VornDB> slow = connect_admin();
  ASSERT_TRUE(slow);
  // The new connection has no database selected, so it needs its own USE. The quick connection
  // needs none, because SHOW DATABASES works without one.
  ASSERT_TRUE(slow->query("USE " + name).ok());
  std::optional<VornDB> quick = connect_admin();
  ASSERT_TRUE(quick);
  std::atomic<bool> slow_done{false};
  std::string slow_answer;
  // slow_answer is a plain string, written before slow_done is set and read by the test only after
  // join, so the two threads never touch it together. No fatal assertion may leave the test
  // between here and join, because destroying a thread that is still joinable ends the whole
  // process.
  std::thread runner([&] {
    auto r = slow->query("INSERT INTO big SELECT * FROM big");
    slow_answer = answer_text(r);
    slow_done = true;
  });
  int answered_meanwhile = 0;
  bool quick_failed = false;
  // A failed query sets a flag and ends the loop instead of asserting, so join is always reached.
  // slow_done is tested again after each answer, so an answer that arrives after the slow
  // statement has finished is not counted as evidence.
  while (!slow_done && !quick_failed) {
    auto r = quick->query("SHOW DATABASES");
    quick_failed = !r.ok();
    if (!quick_failed && !slow_done) ++answered_meanwhile;
  }
  runner.join();
  EXPECT_FALSE(quick_failed);
  EXPECT_EQ(slow_answer, "Inserted 32768 rows");
  EXPECT_GE(answered_meanwhile, 5);
}

// ---- TLS ------------------------------------------------------------------------------------

struct SClientOutcome {
  // Stays at -1 when the command could not be started or did not exit normally, which no test can
  // mistake for success.
  int status = -1;
  std::string output;
};

// Runs the command-line client through the shell. Input from /dev/null gives it end of file at
// once, so it leaves after the handshake instead of waiting for text, and 2>&1 merges its error
// messages into the output the tests search.
SClientOutcome run_s_client(const ServerProcess& server, const std::string& args) {
  const std::string command =
      "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) + " " + args +
      " </dev/null 2>&1";
  SClientOutcome outcome;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return outcome;
  char buf[4096];
  // Reads to end of file before pclose. Closing the pipe early could end the client by a signal
  // while it was still writing, and its exit status would be lost.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    outcome.output.append(buf, n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

TEST_F(ServerE2E, OpensslClientVerifiesForLocalhostAndLoopbackWithBothVersions) {
  // -verify_return_error turns a failed certificate check into a failed handshake and a non-zero
  // exit. Without it s_client reports the problem and carries on, so the mismatch rows would look
  // like successes.
  const std::string ca = "-CAfile " + server_->cert_path().string() + " -verify_return_error";
  struct Case {
    std::string args;
    bool ok;
    std::string want;  // a line fragment of s_client's report
  };
  // Each row checks both the exit status and a piece of the report, so a client that fails for an
  // unrelated reason does not pass as an expected refusal. Each cipher row offers suites for ECDSA
  // and RSA keys alike, or plain RSA ones, so it does not depend on one key type. The first
  // refused list has ECDHE without an AEAD cipher; the second has AES128-GCM-SHA256, which is AEAD
  // but lacks ECDHE.
  const Case cases[] = {
      {"-tls1_3 -verify_hostname localhost", true, "\nNew, TLSv1.3, Cipher is "},
      {"-tls1_2 -verify_hostname localhost", true, "\nNew, TLSv1.2, Cipher is "},
      {"-tls1_3 -verify_ip 127.0.0.1", true, "Verify return code: 0 (ok)"},
      {"-tls1_2 -verify_ip 127.0.0.1", true, "Verify return code: 0 (ok)"},
      {"-tls1_3 -verify_hostname example.com", false, "hostname mismatch"},
      {"-tls1_2 -verify_hostname localhost.example", false, "hostname mismatch"},
      {"-tls1_3 -verify_ip 127.0.0.2", false, "IP address mismatch"},
      // TLS 1.2 only with ECDHE and an AEAD cipher.
      {"-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384", true,
       "\nNew, TLSv1.2, Cipher is ECDHE-"},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305", true,
       "\nNew, TLSv1.2, Cipher is ECDHE-"},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:"
       "ECDHE-RSA-AES256-SHA384",
       false, "\nNew, (NONE), Cipher is (NONE)"},
      {"-tls1_2 -cipher AES128-GCM-SHA256:AES256-SHA256:AES128-SHA", false,
       "\nNew, (NONE), Cipher is (NONE)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const SClientOutcome out = run_s_client(*server_, ca + " " + c.args);
    EXPECT_EQ(out.status == 0, c.ok) << out.output;
    EXPECT_NE(out.output.find(c.want), std::string::npos) << out.output;
  }
}

TEST_F(ServerE2E, Tls11IsRefused) {
  // Security level 0 lets this client offer TLS 1.1 at all, so the refusal is the server's.
  const SClientOutcome out = run_s_client(*server_, "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_NE(out.status, 0) << out.output;
  // The alert text shows that the server answered and turned the version down. A client that
  // refused to offer TLS 1.1 by itself would also exit with an error, but without this alert.
  EXPECT_NE(out.output.find("alert protocol version"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("\nNew, (NONE), Cipher is (NONE)"), std::string::npos) << out.output;
  EXPECT_TRUE(wait_until([] {
    return server_->log_text().find("unsupported protocol") != std::string::npos;
  })) << server_->log_text();
}

// ---- Log file -------------------------------------------------------------------------------

constexpr const char* kLinePrefix =
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO ThreadId\(\d{2,}\) )";

TEST_F(ServerE2E, LogFileHoldsConnectAndQueryExecutedLines) {
  std::optional<VornDB> db = connect_admin();
  ASSERT_TRUE(db);
  const std::string name = unique_name("logged");
  ASSERT_TRUE(db->query("CREATE DATABASE " + name).ok());
  ASSERT_TRUE(db->query("USE " + name).ok());
  ASSERT_TRUE(db->query("CREATE TABLE t (id INT PRIMARY KEY)").ok());
  ASSERT_TRUE(db->query("INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE(db->query("SELECT * FROM t").ok());

  // The shared prefix has two spaces before INFO because the level is padded to five characters,
  // so the ERROR pattern of the handshake test has only one. The patterns check the shape of the
  // time, thread id and source position, not their values.
  const std::regex connect(std::string(kLinePrefix) +
                           R"(vorndb: [^ ]+:\d+: CONNECT: 127\.0\.0\.1:\d+ \| User: admin \| )"
                           R"(Protocol: TLS 1\.3)");
  const std::regex created(std::string(kLinePrefix) +
                           R"(vorndb::sql::engine: [^ ]+:\d+: Query Executed user="admin" )"
                           R"(db="none" stmt="DDL/OTHER" ms=\d+)");
  const std::regex inserted(std::string(kLinePrefix) +
                            R"(vorndb::sql::engine: [^ ]+:\d+: Query Executed user="admin" )"
                            R"(db=")" +
                            name + R"(" stmt="INSERT" ms=\d+)");
  const std::regex selected(std::string(kLinePrefix) +
                            R"(vorndb::sql::engine: [^ ]+:\d+: Query Executed user="admin" )"
                            R"(db=")" +
                            name + R"(" stmt="SELECT" ms=\d+)");
  const std::regex table(std::string(kLinePrefix) +
                         R"(vorndb::sql::engine: [^ ]+:\d+: Query Executed user="admin" )"
                         R"(db=")" +
                         name + R"(" stmt="CREATE_TABLE" ms=\d+)");
  EXPECT_TRUE(wait_until([&] {
    const std::string log = server_->log_text();
    // All counts are taken from one copy of the log. The statements that run inside the new
    // database carry its unique name and must appear exactly once. The connect line and the
    // db="none" line have nothing unique in them, and other tests on this server can produce them
    // too, so at least one is enough.
    return count_matching(log, selected) == 1 && count_matching(log, inserted) == 1 &&
           count_matching(log, table) == 1 && count_matching(log, connect) >= 1 &&
           count_matching(log, created) >= 1;
  })) << server_->log_text();
  // The password never reaches the log.
  EXPECT_EQ(server_->log_text().find(kAdminPassword), std::string::npos);
}

// ---- Servers of their own: logging settings, stop and restart -------------------------------

TEST(ServerLifecycleE2E, LogFileExistsAndStaysEmptyWhenLoggingIsOff) {
  // Logging is chosen before the start, so this test needs its own server.
  ServerOptions options;
  options.logging_enabled = false;
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(std::filesystem::exists(server.log_path()));
  {
    auto db = server.connect();
    // The connection, the statements and the refused login below are all events that write lines
    // when logging is on, as the other log tests show. The misspelled statement still returns ok,
    // because its error arrives as an answer.
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_TRUE(db->query("SHOW DATABASES").ok());
    EXPECT_TRUE(db->query("SELEC").ok());
  }
  EXPECT_FALSE(server.connect("admin", "wrong").ok());
  // A normal stop drains the log queue, so anything queued would now be in the file.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(std::filesystem::exists(server.log_path()));
  EXPECT_EQ(std::filesystem::file_size(server.log_path()), 0u) << server.log_text();
}

TEST(ServerLifecycleE2E, LevelChangeInConfigFileTakesEffectWhileRunning) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const std::regex connect_line(R"(.* INFO .*CONNECT: 127\.0\.0\.1:\d+ \| User: admin \| .*)");
  {
    auto db = server.connect();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
  }
  // First proves that logins are written at the starting level. Without this, the later count of 1
  // could not show that the second login was filtered out.
  ASSERT_TRUE(wait_until([&] { return count_matching(server.log_text(), connect_line) == 1; }))
      << server.log_text();

  write_file_text(server.config_path(), server.config_text(true, "warn"));
  // The change is picked up some time after the file is written, so the test waits for the
  // server's message on standard output. Logging in before that could still write an INFO line and
  // make the final count 2.
  ASSERT_TRUE(wait_until(
      [&] {
        return server.stdout_text().find("LOGGING: Level updated to 'warn'") != std::string::npos;
      },
      std::chrono::seconds(10)))
      << "stdout: " << server.stdout_text();
  EXPECT_NE(server.stdout_text().find("CONFIG DETECTED: Reloading logging configuration..."),
            std::string::npos);

  {
    auto db = server.connect();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_TRUE(db->query("SHOW DATABASES").ok());
  }
  // A refused login logs at WARN: once its line is in the file, every earlier event that passed
  // the filter is there too.
  EXPECT_FALSE(server.connect("admin", "wrong").ok());
  ASSERT_TRUE(wait_until([&] {
    return server.log_text().find("BLOCK: Invalid login attempt for 'admin' from 127.0.0.1:") !=
           std::string::npos;
  })) << server.log_text();
  const std::string log = server.log_text();
  // The one match is the login made before the change. That connection ran no statement, so a
  // DDL/OTHER line could only come from the SHOW DATABASES sent after the level was raised.
  EXPECT_EQ(count_matching(log, connect_line), 1u) << log;
  EXPECT_EQ(log.find("stmt=\"DDL/OTHER\""), std::string::npos) << log;
  const std::regex warn_line(R"(\S+  WARN ThreadId\(\d{2,}\) vorndb: [^ ]+:\d+: BLOCK: Invalid )"
                             R"(login attempt for 'admin' from 127\.0\.0\.1:\d+)");
  EXPECT_EQ(count_matching(log, warn_line), 1u) << log;
}

TEST(ServerLifecycleE2E, SigtermWritesOutDataAndExitsZero) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  // ASSERT inside the lambda returns only from the lambda. A failed step is recorded, but the test
  // goes on to the next one.
  auto must = [&](const std::string& sql, const std::string& want) {
    auto answer = server.query(sql);
    ASSERT_TRUE(answer.ok()) << sql << ": " << answer.error().to_string();
    EXPECT_EQ(*answer, want) << sql;
  };
  must("CREATE DATABASE shop", "Query OK. Database 'shop' created.");
  must("USE shop", "Database changed to 'shop'.");
  must("CREATE TABLE items (id SERIAL PRIMARY KEY, label TEXT)",
       "Query OK. Table 'items' created.");
  std::string want_rows;
  // Builds the expected table next to the inserts: ["1","item 1"],["2","item 2"] and so on, with a
  // comma before every row except the first. It relies on SERIAL starting at 1 and rising by one,
  // and on SELECT returning the rows in insertion order.
  for (int i = 1; i <= 50; ++i) {
    must("INSERT INTO items (label) VALUES ('item " + std::to_string(i) + "')", "Inserted 1 rows");
    if (i > 1) want_rows += ",";
    want_rows += "[\"" + std::to_string(i) + "\",\"item " + std::to_string(i) + "\"]";
  }
  // Stopped straight after the last acknowledgement, well inside one flusher cycle.
  EXPECT_EQ(server.stop(), 0) << server.stderr_text();
  ASSERT_TRUE(server.start());
  // The database has to be selected again because the choice belongs to a connection and did not
  // survive the restart.
  must("USE shop", "Database changed to 'shop'.");
  must("SELECT * FROM items",
       "{\"data\":[" + want_rows + "],\"headers\":[\"id\",\"label\"],\"type\":\"table\"}");
  must("INSERT INTO items (label) VALUES ('next')", "Inserted 1 rows");
  // The new row must get 51, which shows that the SERIAL counter came back along with the 50 rows.
  // A counter that started over would collide with id 1.
  must("SELECT id FROM items WHERE label = 'next'",
       R"({"data":[["51"]],"headers":["id"],"type":"table"})");
}

// SIGTERM as soon as the port accepts connections (a service manager stopping a server it has
// just started) is a normal stop, never a kill by the signal.
TEST(ServerLifecycleE2E, SigtermRightAfterTheStartIsANormalStop) {
  ServerProcess server;
  // The stop races with the last part of the startup, so one good run proves little; five give an
  // early signal more chances to hit a bad moment. Exit status 0 is what tells a normal stop from
  // death by the signal.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("start " + std::to_string(i));
    ASSERT_TRUE(server.start());
    EXPECT_EQ(server.stop(), 0) << server.stderr_text();
  }
}

// A data directory that cannot hold the server's own "system" database stops the start with
// the reason: a server that ran without it would fail later, one statement at a time.
TEST(ServerLifecycleE2E, DataDirectoryThatCannotHoldTheSystemDatabaseStopsTheStart) {
  ServerProcess server;
  // The directory is made by hand because the server has not run yet. A regular file named system
  // then takes the place where a folder is needed, which blocks the database without depending on
  // file permissions.
  std::filesystem::create_directories(server.data_dir());
  write_file_text(server.data_dir() / "system", "a file where the folder belongs");
  EXPECT_FALSE(server.start());
  // A failed start alone could also mean a process that is alive but never accepts connections.
  // This check and the message on standard error show that the server gave up by itself and said
  // why.
  EXPECT_FALSE(server.running());
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("Storage Failure: cannot open the data directory"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace vorndb::e2e
