// Bad input over the wire: after each kind, the server still serves another client and its
// data is unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace vorndb::e2e {
namespace {

using namespace std::string_literals;

constexpr std::size_t kMaxPayload = 10'485'760;
const std::string kCanaryJson =
    R"({"data":[["1","first"],["2","NULL"],["3","third"]],"headers":["id","name"],"type":"table"})";

std::string login_payload() {
  return "admin\0"s + std::string(kAdminPassword) + "\0"s + std::string(vornlink::kClientSignature);
}

std::string random_bytes(std::uint32_t seed, std::size_t n) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(byte(gen));
  return out;
}

class BadInputE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    const testing::AssertionResult started = server_->start();
    if (!started) {
      ADD_FAILURE() << started.message();
      delete server_;
      server_ = nullptr;
      return;
    }
    for (const char* sql : {"CREATE DATABASE canary", "USE canary",
                            "CREATE TABLE birds (id INT PRIMARY KEY, name TEXT)",
                            "INSERT INTO birds VALUES (1, 'first'), (2, NULL), (3, 'third')"}) {
      EXPECT_TRUE(server_->query(sql).ok()) << sql;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << "the test server did not start"; }
  void TearDown() override {
    if (server_ != nullptr) expect_server_intact();
  }

  // A new client logs in and finds the canary rows as they were.
  static void expect_server_intact() {
    ASSERT_TRUE(server_->running()) << "server died; stderr:\n" << server_->stderr_text();
    auto db = server_->connect();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    EXPECT_EQ(answer_text(db->query("USE canary")), "Database changed to 'canary'.");
    EXPECT_EQ(answer_text(db->query("SELECT * FROM birds ORDER BY id")), kCanaryJson);
  }

  static std::unique_ptr<RawTlsClient> raw_connected() {
    auto client = std::make_unique<RawTlsClient>();
    if (auto err = client->connect(server_->port())) {
      ADD_FAILURE() << *err;
      return nullptr;
    }
    return client;
  }

  static std::unique_ptr<RawTlsClient> raw_logged_in() {
    auto client = raw_connected();
    if (!client) return nullptr;
    if (!client->write_frame(0x10, login_payload())) return nullptr;
    auto reply = client->read_frame();
    if (!reply || reply->type != 0x11) {
      ADD_FAILURE() << "raw login refused";
      return nullptr;
    }
    return client;
  }

  static ServerProcess* server_;
};

ServerProcess* BadInputE2E::server_ = nullptr;

TEST_F(BadInputE2E, RandomBytesAfterTheHandshake) {
  for (std::uint32_t seed = 1; seed <= 2; ++seed) {
    SCOPED_TRACE(seed);
    for (bool logged_in : {false, true}) {
      auto client = logged_in ? raw_logged_in() : raw_connected();
      ASSERT_NE(client, nullptr);
      client->write(random_bytes(seed, 64 * 1024));
    }  // closed here, mid-frame or not
    // Random bytes inside a well-formed frame are just a statement that does not parse.
    auto client = raw_logged_in();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->write_frame(0x20, random_bytes(seed + 100, 1000)));
    auto reply = client->read_frame();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->type, 0x02);
    expect_server_intact();
  }
}

TEST_F(BadInputE2E, RandomBytesInsteadOfTls) {
  const int fd = plain_tcp_connect(server_->port());
  ASSERT_GE(fd, 0);
  const std::string noise = random_bytes(99, 4096);
  EXPECT_GT(::write(fd, noise.data(), noise.size()), 0);
  EXPECT_TRUE(plain_tcp_closed_by_peer(fd, std::chrono::seconds(10)));
  ::close(fd);
}

TEST_F(BadInputE2E, FrameLyingAboutItsLength) {
  // Declares 100 bytes, sends 10, then closes: before login and after it.
  const std::string lying = "\x20\x00\x00\x00\x64"s + "SELECT * F";
  std::vector<std::uint16_t> ports;
  {
    auto before_login = raw_connected();
    ASSERT_NE(before_login, nullptr);
    ASSERT_TRUE(before_login->write("\x10\x00\x00\x00\x64"s + login_payload().substr(0, 10)));
    ports.push_back(before_login->local_port());
  }
  {
    auto after_login = raw_logged_in();
    ASSERT_NE(after_login, nullptr);
    ASSERT_TRUE(after_login->write(lying));
    ports.push_back(after_login->local_port());
  }
  // The server gave up on both connections and said so.
  for (std::uint16_t port : ports) {
    const std::string ended = "Session with 127.0.0.1:" + std::to_string(port) + " terminated: ";
    EXPECT_TRUE(wait_until([&] { return server_->log_text().find(ended) != std::string::npos; }))
        << ended << "\n"
        << server_->log_text();
  }
}

// Resident memory of the server process in KiB (VmRSS), or 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// A login frame longer than a login can be is refused from its header alone: its payload is
// never read. One that fits is read and judged on what it holds.
TEST_F(BadInputE2E, OversizedLoginFramesAreRefusedUnread) {
  struct Case {
    std::uint32_t declared;
    std::string want;
  };
  const Case cases[] = {
      {4097, "Err: Login Packet Too Large"},
      {kMaxPayload, "Err: Login Packet Too Large"},
      // 4096 bytes: read whole; this one names no known driver.
      {4096, "Err: Client Software Unauthorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    auto client = raw_connected();
    ASSERT_NE(client, nullptr);
    std::string frame = "\x10"s;
    for (int shift = 24; shift >= 0; shift -= 8) {
      frame += static_cast<char>((c.declared >> shift) & 0xFF);
    }
    if (c.declared == 4096) {
      const std::string head = "admin\0wrong\0"s;
      frame += head + std::string(c.declared - head.size(), 'x');
    }
    ASSERT_TRUE(client->write(frame));
    auto reply = client->read_frame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, 0x12);
    EXPECT_EQ(reply->payload, c.want);
    EXPECT_TRUE(client->closed_by_server());
  }
  // The log shows a client's own text cut short, with its length.
  const std::string cut = "BLOCK: Unauthorized Driver Signature '" + std::string(64, 'x') +
                          "...(" + std::to_string(4096 - 12) + " bytes)' from 127.0.0.1:";
  EXPECT_TRUE(wait_until([&] { return server_->log_text().find(cut) != std::string::npos; }))
      << server_->log_text();
}

// A declared length reserves nothing: logged-in clients that each announce a 10 MiB statement
// and send one byte of it cost the server a small buffer each, not 10 MiB (the buffer grows as
// bytes arrive). The server keeps serving, and ends each connection when it goes away.
TEST_F(BadInputE2E, DeclaredLengthsReserveNoMemory) {
  constexpr int kClients = 40;
  const long before = resident_kib(server_->pid());
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RawTlsClient>> announcers;
  for (int i = 0; i < kClients; ++i) {
    auto client = raw_logged_in();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->write("\x20\x00\xA0\x00\x00S"s));  // 10 MiB declared, one byte sent
    announcers.push_back(std::move(client));
  }
  // Every announcement has been read once a later client's statement is answered (and the
  // reading is given a moment more: waiting longer can only show more memory, never less).
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  EXPECT_EQ(answer_text(db->query("USE canary")), "Database changed to 'canary'.");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = resident_kib(server_->pid());
  announcers.clear();
  std::cout << "[declared lengths] " << kClients << " announced 10 MiB statements: server RSS "
            << before / 1024 << " MiB -> " << after / 1024 << " MiB\n"
            << std::flush;
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed memory resident (its quarantine) and pads every block:
  // resident size says nothing about buffers here. Reported only.
  GTEST_SKIP() << "resident size is not comparable under the address sanitizer";
#endif
  // 40 x 10 MiB would be 400 MiB; 40 small buffers and sessions are a few MiB.
  EXPECT_LT(after - before, 64 * 1024) << "grew by " << (after - before) / 1024 << " MiB";
}

TEST_F(BadInputE2E, InvalidUtf8InAStatement) {
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  ASSERT_EQ(answer_text(db->query("USE canary")), "Database changed to 'canary'.");
  ASSERT_EQ(answer_text(db->query("CREATE TABLE utf (id INT PRIMARY KEY, t TEXT)")),
            "Query OK. Table 'utf' created.");
  // Each invalid sequence arrives as one U+FFFD.
  EXPECT_EQ(answer_text(db->query("INSERT INTO utf VALUES (1, 'a\xFF"
                                  "b\xC3"
                                  "c\xE2\x82')")),
            "Inserted 1 rows");
  EXPECT_EQ(answer_text(db->query("SELECT t FROM utf")),
            "{\"data\":[[\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD"
            "c\xEF\xBF\xBD\"]],\"headers\":[\"t\"],"
            "\"type\":\"table\"}");
  // In a name or a keyword it is a syntax error or an unknown name, answered normally.
  for (const std::string sql : {"SEL\xFF"
                                "ECT * FROM utf",
                                "SELECT * FROM u\xC0tf", "\xFE\xFE\xFE", "USE \xF0\x9F"}) {
    auto answer = db->query(sql);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_TRUE(answer->starts_with("Syntax Err: ") || answer->starts_with("Error: ")) << *answer;
  }
  EXPECT_EQ(answer_text(db->query("DROP TABLE utf")), "Query OK. Table 'utf' dropped.");
}

TEST_F(BadInputE2E, HundredThousandNestedParentheses) {
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  ASSERT_EQ(answer_text(db->query("USE canary")), "Database changed to 'canary'.");
  const std::string open(100'000, '(');
  const std::string close(100'000, ')');
  for (const std::string& sql : {"SELECT * FROM birds WHERE " + open + "id = 1" + close,
                                 "SELECT " + open + "id" + close + " FROM birds",
                                 "INSERT INTO birds VALUES " + open + "9, 'x'" + close,
                                 "SELECT * FROM birds WHERE id = " + open, open + close}) {
    auto answer = db->query(sql);
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    EXPECT_FALSE(answer->empty());
    EXPECT_EQ(answer->find("\"9\""), std::string::npos) << "a row was inserted: " << *answer;
  }
}

TEST_F(BadInputE2E, TenMiBStatements) {
  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  ASSERT_EQ(answer_text(db->query("USE canary")), "Database changed to 'canary'.");
  // A whole-frame statement: a condition on a literal of nearly 10 MiB.
  const std::string head = "SELECT * FROM birds WHERE name = '";
  const std::string select = head + std::string(kMaxPayload - head.size() - 1, 'q') + "'";
  ASSERT_EQ(select.size(), kMaxPayload);
  EXPECT_EQ(answer_text(db->query(select)),
            R"({"data":[],"headers":["id","name"],"type":"table"})");

  // A value of 2 MiB is stored and read back whole.
  ASSERT_EQ(answer_text(db->query("CREATE TABLE big (id INT PRIMARY KEY, body TEXT)")),
            "Query OK. Table 'big' created.");
  std::string body = random_bytes(7, 2 * 1024 * 1024);
  for (char& c : body) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 26);
  EXPECT_EQ(answer_text(db->query("INSERT INTO big VALUES (1, '" + body + "')")),
            "Inserted 1 rows");
  EXPECT_EQ(answer_text(db->query("SELECT body FROM big WHERE id = 1")),
            "{\"data\":[[\"" + body + "\"]],\"headers\":[\"body\"],\"type\":\"table\"}");
  EXPECT_EQ(answer_text(db->query("DROP TABLE big")), "Query OK. Table 'big' dropped.");
}

// A flood of wrong logins (wrong passwords and unknown users) from 64 threads at one address
// (127.0.0.2) beside a logged-in client and half-open connections (in the TLS handshake, in
// the login packet) from another (127.0.0.1). The flooding address checks only a few passwords
// at once, is slowed down after a few failures and has its connections beyond its cap closed at
// once, so the logged-in client keeps being answered and all its rows are kept, and a correct
// login from the other address gets through (and the right password still logs in at
// TearDown); the log holds the first refusal and a count of the rest, not a line each. The
// times are reported, not asserted on.
TEST_F(BadInputE2E, LoginFloodKeepsServingTheLoggedInClient) {
  using Clock = std::chrono::steady_clock;
  using Ms = std::chrono::duration<double, std::milli>;
  constexpr int kFlooders = 64;
  constexpr auto kFloodFor = std::chrono::seconds(3);
  constexpr int kHalfOpen = 8;  // of each kind
  const char* const kFloodAddress = "127.0.0.2";

  auto db = server_->connect();
  ASSERT_TRUE(db.ok()) << db.error().to_string();
  ASSERT_EQ(answer_text(db->query("USE canary")), "Database changed to 'canary'.");
  ASSERT_EQ(answer_text(db->query("CREATE TABLE flood (id INT PRIMARY KEY, v TEXT)")),
            "Query OK. Table 'flood' created.");

  // Left half-way: TCP connections that sent the start of a TLS ClientHello, and TLS connections
  // that sent the start of a login packet.
  std::vector<int> half_handshakes;
  std::vector<std::unique_ptr<RawTlsClient>> half_logins;
  for (int i = 0; i < kHalfOpen; ++i) {
    const int fd = plain_tcp_connect(server_->port());
    ASSERT_GE(fd, 0);
    const std::string hello_start = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s;
    EXPECT_GT(::write(fd, hello_start.data(), hello_start.size()), 0);
    half_handshakes.push_back(fd);
    auto client = raw_connected();
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->write("\x10\x00\x00\x00\x64"s + login_payload().substr(0, 10)));
    half_logins.push_back(std::move(client));
  }

  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::atomic<int> held_back{0};
  std::atomic<int> turned_away{0};  // closed before the handshake: the address's cap was full
  std::vector<std::string> flood_faults(kFlooders);
  std::vector<std::thread> flooders;
  const auto flood_began = Clock::now();
  for (int f = 0; f < kFlooders; ++f) {
    flooders.emplace_back([&, f] {
      for (int a = 0; flooding && flood_faults[f].empty(); ++a) {
        const std::string user = a % 4 == 3 ? "nobody" + std::to_string(a) : "admin";
        RawTlsClient client;
        if (client.connect(server_->port(), kFloodAddress)) {
          ++turned_away;
          continue;
        }
        const std::string wrong = "wrong-" + std::to_string(f * 1000 + a);
        if (!client.write_frame(0x10, user + "\0"s + wrong + "\0"s +
                                          std::string(vornlink::kClientSignature))) {
          flood_faults[f] = "login frame not sent";
          break;
        }
        // Refused after a check, or held back: told so, or still waiting when the client's
        // read times out (the flooding address's logins wait their turn).
        auto reply = client.read_frame();
        if (reply && reply->type == 0x12 && reply->payload == "Err: Auth Failed") {
          ++refused;
        } else if (!reply || (reply->type == 0x12 &&
                              reply->payload == "Err: Too Many Login Attempts")) {
          ++held_back;
        } else {
          flood_faults[f] = "answer " + reply->payload;
        }
      }
    });
  }

  // The logged-in client writes one row per statement and reads every tenth back.
  long acked = 0;
  std::vector<double> during_ms;
  std::string writer_fault;
  std::thread writer([&] {
    for (long id = 1; writer_fault.empty(); ++id) {
      const bool during = flooding;
      if (!during && id > 20) break;
      const auto sent = Clock::now();
      const std::string sql = "INSERT INTO flood VALUES (" + std::to_string(id) + ", 'row')";
      const std::string answer = answer_text(db->query(sql));
      if (answer != "Inserted 1 rows") {
        writer_fault = sql + " -> " + answer;
        break;
      }
      acked = id;
      if (id % 10 == 0) {
        const std::string read =
            answer_text(db->query("SELECT * FROM flood WHERE id = " + std::to_string(id)));
        if (read != "{\"data\":[[\"" + std::to_string(id) +
                        "\",\"row\"]],\"headers\":[\"id\",\"v\"],\"type\":\"table\"}") {
          writer_fault = "read back " + std::to_string(id) + " -> " + read;
        }
      }
      if (during && flooding) during_ms.push_back(Ms(Clock::now() - sent).count());
    }
  });

  // A correct login from the other address, once the flood is under way.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto login_began = Clock::now();
  auto late = server_->connect();
  const double login_ms = Ms(Clock::now() - login_began).count();
  EXPECT_TRUE(late.ok()) << late.error().to_string();

  std::this_thread::sleep_until(flood_began + kFloodFor);
  flooding = false;
  for (std::thread& t : flooders) t.join();
  const double flood_s = std::chrono::duration<double>(Clock::now() - flood_began).count();
  writer.join();
  for (const std::string& f : flood_faults) EXPECT_EQ(f, "");
  EXPECT_EQ(writer_fault, "");
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(during_ms.empty()) << "the logged-in client got no answer during the flood";
  EXPECT_EQ(answer_text(db->query("SELECT COUNT(*) FROM flood")),
            "{\"data\":[[\"" + std::to_string(acked) +
                "\"]],\"headers\":[\"COUNT(*)\"],\"type\":\"table\"}");

  // Every refusal is in the log: a line of its own or a count in a summary (which comes within
  // the report interval, 10 s). Logins the clients gave up on are refused later, and counted
  // too.
  const std::string line = "BLOCK: Invalid login attempt for '";
  const std::string from = "' from " + std::string(kFloodAddress) + ":";
  const std::regex summary("BLOCK: (\\d+) more refused logins from 127\\.0\\.0\\.2 in the last");
  long logged_alone = 0;
  long summarised = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string log = server_->log_text();
        logged_alone = 0;
        for (std::size_t at = log.find(line); at != std::string::npos;
             at = log.find(line, at + 1)) {
          const std::size_t end = log.find('\n', at);
          if (log.substr(at, end - at).find(from) != std::string::npos) ++logged_alone;
        }
        summarised = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), summary), done; it != done; ++it) {
          summarised += std::stol((*it)[1]);
        }
        return logged_alone + summarised >= refused;
      },
      std::chrono::seconds(20)))
      << "refused " << refused << ", held back " << held_back << ", logged alone "
      << logged_alone << ", summarised " << summarised;
  EXPECT_LE(logged_alone, 2) << "one line per refusal instead of a summary";

  for (int fd : half_handshakes) ::close(fd);
  half_logins.clear();
  EXPECT_EQ(answer_text(db->query("DROP TABLE flood")), "Query OK. Table 'flood' dropped.");
  std::sort(during_ms.begin(), during_ms.end());
  const auto pct = [&](double p) {
    if (during_ms.empty()) return 0.0;
    return during_ms[static_cast<std::size_t>(p * static_cast<double>(during_ms.size() - 1))];
  };
  std::cout << "[login flood] " << kFlooders << " threads from " << kFloodAddress << " for "
            << flood_s << " s: " << refused << " wrong logins refused ("
            << static_cast<double>(refused) / flood_s << "/s), " << held_back
            << " held back, " << turned_away << " connections turned away, beside "
            << 2 * kHalfOpen
            << " half-open connections; the logged-in client's statements during the flood: "
            << during_ms.size() << ", p50 " << pct(0.5) << " ms, p99 " << pct(0.99)
            << " ms; a correct login from 127.0.0.1 took " << login_ms << " ms; " << acked
            << " rows written and kept\n"
            << std::flush;
}

}  // namespace
}  // namespace vorndb::e2e
