// Running out of file descriptors: idle connections use up a server's descriptor limit while a
// logged-in client keeps working. Every statement is answered either exactly right or with an
// error, never with invented values; nothing a failed read returned stays cached; and the data
// is intact once the pressure ends, and after a restart.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "server_process.h"

namespace vorndb::e2e {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kDescriptorLimit = 64;
constexpr int kIdleConnections = 120;  // well beyond the limit: the rest wait in the backlog
constexpr int kRows = 20;

ServerOptions limited_server() {
  ServerOptions options;
  options.max_open_files = kDescriptorLimit;
  return options;
}

std::size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// The table as its rows: id -> (name, bal).
using Model = std::map<int, std::pair<std::string, int>>;

std::string table_json(const Model& model) {
  std::string out = R"({"data":[)";
  bool first = true;
  for (const auto& [id, row] : model) {
    if (!first) out += ",";
    first = false;
    out += "[\"" + std::to_string(id) + "\",\"" + row.first + "\",\"" + std::to_string(row.second) +
           "\"]";
  }
  return out + R"(],"headers":["id","name","bal"],"type":"table"})";
}

bool is_error(const std::string& answer) {
  return answer.starts_with("Error: ") || answer.starts_with("Critical: ");
}

class DescriptorExhaustionE2E : public testing::Test {
 protected:
  void must(const std::string& sql, const std::string& want) {
    ASSERT_EQ(answer_text(server_.query(sql)), want) << sql;
  }

  ServerProcess server_{limited_server()};
};

TEST_F(DescriptorExhaustionE2E, StatementsFailOrAnswerRightAndNothingIsLost) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour runtime checks that memory is readable through a pipe; with no
  // descriptor left, its vptr check takes every object for an invalid one and stops the
  // server. The storage paths of running out of descriptors are walked under this build by
  // the fault-injection tests (EMFILE at every open) instead.
  GTEST_SKIP() << "the sanitizer runtime itself needs descriptors";
#endif
  ASSERT_TRUE(server_.start());
  must("CREATE DATABASE fd", "Query OK. Database 'fd' created.");
  must("USE fd", "Database changed to 'fd'.");
  must("CREATE TABLE acct (id INT PRIMARY KEY, name TEXT, bal INT)",
       "Query OK. Table 'acct' created.");
  Model model;
  std::string insert = "INSERT INTO acct VALUES ";
  for (int id = 1; id <= kRows; ++id) {
    model[id] = {"n" + std::to_string(id), id * 10};
    if (id > 1) insert += ", ";
    insert += "(" + std::to_string(id) + ", 'n" + std::to_string(id) + "', " +
              std::to_string(id * 10) + ")";
  }
  ASSERT_TRUE(server_.query(insert).ok());
  // A clean stop moves every row into the column files; the restarted server has read none of
  // them yet, so the statements below must open them under pressure.
  ASSERT_EQ(server_.stop(), 0) << server_.stderr_text();
  ASSERT_TRUE(server_.start());
  must("USE fd", "Database changed to 'fd'.");

  const auto pressure_began = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < kIdleConnections; ++i) {
    const int fd = plain_tcp_connect(server_.port());
    if (fd >= 0) idle.push_back(fd);
  }
  ASSERT_TRUE(wait_until([&] { return open_descriptors(server_.pid()) >= kDescriptorLimit; }))
      << "the server never ran out of descriptors: " << open_descriptors(server_.pid());

  int errors = 0;
  const auto expect_right_or_error = [&](const std::string& sql, const std::string& right) {
    const std::string answer = answer_text(server_.query(sql));
    if (is_error(answer)) {
      if (errors++ == 0)
        std::cout << "[descriptors] first refusal: " << sql << " -> " << answer << "\n";
      return false;
    }
    EXPECT_EQ(answer, right) << sql;
    return answer == right;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    expect_right_or_error("SELECT * FROM acct ORDER BY id", table_json(model));
    expect_right_or_error("SELECT * FROM acct WHERE id = 7", table_json(Model{{7, model.at(7)}}));
    const int id = 3 + round;
    if (expect_right_or_error("UPDATE acct SET bal = 0 WHERE id = " + std::to_string(id),
                              "Query OK. 1 rows updated.")) {
      model[id].second = 0;
    }
    const int new_id = 100 + round;
    if (expect_right_or_error("INSERT INTO acct VALUES (" + std::to_string(new_id) + ", 'late', 1)",
                              "Inserted 1 rows")) {
      model[new_id] = {"late", 1};
    }
  }
  // The first read of a column file needs a descriptor, and usually finds none. But the
  // server takes back any descriptor that comes free (its accept loop retries), and one that
  // comes free just before that read lets it succeed; under a loaded machine that happens
  // (1 run in about 60). What must hold either way is checked above: every answer is right
  // or an error. Running out at every open is walked deterministically by the fault-injection
  // tests.
  std::cout << "[descriptors] statements refused for want of descriptors: " << errors << "\n";
  EXPECT_TRUE(server_.running()) << server_.stderr_text();

  for (const int fd : idle) ::close(fd);
  // Once descriptors are free again, every statement answers, from the files (nothing of the
  // failed reads was kept).
  ASSERT_TRUE(wait_until(
      [&] { return !is_error(answer_text(server_.query("SELECT * FROM acct ORDER BY id"))); }));
  must("SELECT * FROM acct ORDER BY id", table_json(model));
  must("SELECT * FROM acct WHERE id = 7", table_json(Model{{7, model.at(7)}}));

  // The accept loop, failing for want of descriptors the whole time, logged its error at most
  // once per 10 s (the first at once), not once per attempt: the log stays small.
  const double pressure_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - pressure_began).count();
  const std::string log = server_.log_text();
  long accept_lines = 0;
  for (std::size_t at = log.find("TCP Accept error: "); at != std::string::npos;
       at = log.find("TCP Accept error: ", at + 1)) {
    ++accept_lines;
  }
  std::cout << "[descriptors] " << pressure_s << " s under pressure: " << accept_lines
            << " accept error lines, log " << log.size() << " bytes\n";
  EXPECT_LE(accept_lines, 1 + static_cast<long>(pressure_s / 10)) << log;
  EXPECT_LT(log.size(), 256u * 1024) << "the log grew with the failed attempts";

  ASSERT_EQ(server_.stop(), 0) << server_.stderr_text();
  ASSERT_TRUE(server_.start());
  must("USE fd", "Database changed to 'fd'.");
  must("SELECT * FROM acct ORDER BY id", table_json(model));
}

// The caps on connections that have not logged in: beyond the cap of an address, that
// address's next connection is closed at once while another address logs in, and a logged-in
// client keeps being served; beyond the cap in all, every address is turned away until a
// place is given back. The closed connections are logged as one count, not a line each.
TEST(PendingLoginCapsE2E, HoldWhileLoggedInClientsAreServed) {
  ServerOptions options;
  options.extra_env = {{"VORNDB__SERVER__MAX_PENDING_LOGINS", "6"},
                       {"VORNDB__SERVER__MAX_PENDING_LOGINS_PER_ADDRESS", "4"}};
  ServerProcess server(options);
  ASSERT_TRUE(server.start());
  auto logged_in = server.connect();
  ASSERT_TRUE(logged_in.ok()) << logged_in.error().to_string();

  // A connection the server keeps (it waits for a TLS handshake) or has closed at once.
  auto closed_at_once = [&](const char* source) {
    const int fd = plain_tcp_connect(server.port(), source);
    EXPECT_GE(fd, 0);
    timeval tv{};
    tv.tv_sec = 2;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    const bool closed = ::read(fd, &byte, 1) == 0;
    return std::pair{closed, fd};
  };
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    auto [closed, fd] = closed_at_once("127.0.0.2");
    EXPECT_FALSE(closed) << "connection " << i << " from 127.0.0.2";
    held.push_back(fd);
  }
  {
    auto [closed, fd] = closed_at_once("127.0.0.2");
    EXPECT_TRUE(closed) << "fifth from 127.0.0.2";
    ::close(fd);
  }
  // Another address still logs in, and the logged-in client is served.
  auto other = server.connect();
  EXPECT_TRUE(other.ok()) << other.error().to_string();
  EXPECT_TRUE(answer_text(logged_in->query("SHOW DATABASES")).starts_with("{\"data\":["));
  // Six in all: two more from 127.0.0.3, then every address is turned away.
  for (int i = 0; i < 2; ++i) {
    auto [closed, fd] = closed_at_once("127.0.0.3");
    EXPECT_FALSE(closed);
    held.push_back(fd);
  }
  {
    auto [closed, fd] = closed_at_once("127.0.0.4");
    EXPECT_TRUE(closed) << "seventh in all";
    ::close(fd);
  }
  for (const int fd : held) ::close(fd);
  // Places come back once those connections end: after the server has seen all six end, the
  // next login is admitted at its first attempt (a retry loop here would hide one more
  // refusal, and the count below would not be exact).
  const std::regex ended("TLS Handshake failed from 127\\.0\\.0\\.[23]:");
  EXPECT_TRUE(wait_until([&] {
    const std::string log = server.log_text();
    return std::distance(std::sregex_iterator(log.begin(), log.end(), ended),
                         std::sregex_iterator()) == 6;
  })) << server.log_text();
  auto after = server.connect();
  EXPECT_TRUE(after.ok()) << after.error().to_string();
  // Reported every 10 s: the two closings may fall into two reports.
  const std::regex report(
      "BLOCK: (\\d+) connections closed in the last 10 s: too many clients not logged in "
      "\\(at most 6, 4 per address\\)");
  long reported = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string log = server.log_text();
        reported = 0;
        for (std::sregex_iterator it(log.begin(), log.end(), report), done; it != done; ++it) {
          reported += std::stol((*it)[1]);
        }
        return reported == 2;
      },
      std::chrono::seconds(15)))
      << "reported " << reported << "\n"
      << server.log_text();
}

}  // namespace
}  // namespace vorndb::e2e
