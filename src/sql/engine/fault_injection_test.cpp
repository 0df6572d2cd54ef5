// Fault injection below storage: one scenario that goes through every write path (database and
// table creation, log appends and syncs, flushes with column files, manifests and index saves,
// the users file, backup and restore) runs again and again with a FaultFileSystem under it:
//   - with one failing call, each call in turn (EIO; ENOSPC as a short write; EMFILE at opens):
//     what the engine shows afterwards is what a clean restart shows, and no answer invents
//     anything;
//   - with power loss at each call in turn (and the bytes after it dropped, or torn): the
//     reopened database is exactly the state after some prefix of the scenario's statements,
//     one that holds every acknowledged statement with storage.sync_commit, and every
//     statement before the last completed flush or definition statement without it;
//   - with one failing read, each read in turn: a statement answers right or with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "catalog/system_catalog.h"
#include "sql/engine/engine.h"
#include "sql/engine/test_support.h"
#include "sql/parser/parser.h"
#include "types/fault_file_system.h"
#include "types/file_util.h"

namespace vorndb::sql {
namespace {

using FFS = FaultFileSystem;

// Every failure point is walked in the plain build; the sanitizer builds, several times
// slower, walk every few of them (a different share each kind).
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t kStride = 4;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kStride = 2;
#else
constexpr std::uint64_t kStride = 1;
#endif

constexpr std::string_view kFlush = "#flush";  // a step that runs one flusher cycle

// Every write path, in an order that also puts a data change right before a definition
// statement (the definition must not become durable ahead of it).
const std::vector<std::string_view> kScenario = {
    "CREATE DATABASE shop",
    "USE shop",
    "CREATE TABLE items (id INT PRIMARY KEY, name TEXT, qty INT)",
    "INSERT INTO items VALUES (1, 'apple', 10), (2, 'pear', 20), (3, 'plum', 30)",
    kFlush,
    "UPDATE items SET qty = 11 WHERE id = 1",
    "DELETE FROM items WHERE id = 2",
    "DROP USER carol",
    "INSERT INTO items VALUES (4, 'fig', 40)",
    "CREATE TABLE notes (n SERIAL PRIMARY KEY, body TEXT)",
    "INSERT INTO notes (body) VALUES ('a'), ('b')",
    kFlush,
    "BACKUP 'snap'",
    "UPDATE items SET name = 'apricot' WHERE id = 1",
    "INSERT INTO items VALUES (5, 'kiwi', 50)",
    kFlush,
    "RESTORE 'snap'",
    "INSERT INTO items VALUES (6, 'lime', 60)",
    "DELETE FROM notes WHERE n = 1",
    kFlush,
    "INSERT INTO notes (body) VALUES ('c')",
    "UPDATE items SET qty = 0 WHERE id = 4",
};

bool is_error(const std::string& answer) {
  for (std::string_view prefix : {"Error", "Critical", "Internal Error", "Restore failed",
                                  "Backup failed", "Syntax Err"}) {
    if (answer.starts_with(prefix)) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& answers) {
  std::string out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    out += "  " + std::string(kScenario[i]) + " -> " + answers[i] + "\n";
  }
  return out;
}

bool is_change(std::string_view step) {
  return step != kFlush && !step.starts_with("USE ") && !step.starts_with("SELECT ");
}

bool is_definition(std::string_view step) {
  return is_change(step) && !step.starts_with("INSERT ") && !step.starts_with("UPDATE ") &&
         !step.starts_with("DELETE ");
}

std::string text_of(const ExecResult& r) {
  if (const auto* m = std::get_if<MessageResult>(&r)) return m->text;
  std::ostringstream out;
  if (const auto* t = std::get_if<TableResult>(&r)) {
    for (const auto& h : t->headers) out << h << ",";
    for (const auto& row : t->rows) {
      out << "[";
      for (const Value& v : row) out << v.to_string() << ",";
      out << "]";
    }
  } else if (const auto* rows = std::get_if<RowsResult>(&r)) {
    for (const auto& row : rows->rows) {
      out << "[";
      for (const Value& v : row) out << v.to_string() << ",";
      out << "]";
    }
  }
  return out.str();
}

// An engine over a fresh directory whose file calls go through a FaultFileSystem.
class Harness {
 public:
  explicit Harness(bool sync_commit) : sync_commit_(sync_commit), fs_(dir_.path()), scope_(fs_) {
    open();
  }
  ~Harness() {
    if (engine_) engine_->shutdown();
  }

  FFS& fs() { return fs_; }

  void open() {
    // Accounts made once per process: each one costs a deliberately slow password hash.
    static const std::string accounts = [] {
      testing::TempDir scratch;
      SystemCatalog made(scratch.path() + "/data", std::string("admin-test-pw"));
      EXPECT_TRUE(made.create_user("carol", "pw-carol"));
      auto bytes = read_file(scratch.path() + "/data/users.json");
      EXPECT_TRUE(bytes);
      return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }();
    const std::string users = dir_.path() + "/data/users.json";
    if (!read_file(users)) {
      EXPECT_TRUE(create_dirs(dir_.path() + "/data"));
      EXPECT_TRUE(write_file_atomic(users, accounts, 0600));
    }
    catalog_ = std::make_shared<SystemCatalog>(dir_.path() + "/data",
                                               std::string("admin-test-pw"));
    catalog_mu_ = std::make_shared<std::mutex>();
    EngineOptions options;
    options.data_dir = dir_.path() + "/data";
    options.encryption_key = testing::test_key();
    options.start_flusher = false;
    options.sync_commit = sync_commit_;
    auto opened = SQLEngine::open(catalog_, catalog_mu_, options);
    if (!opened) {
      ADD_FAILURE() << "the engine does not open: " << opened.error().message;
      std::abort();
    }
    engine_ = std::move(*opened);
    session_ = Session{};
    session_.user = "admin";
  }
  // What a killed process leaves: no final flush, the logs' buffers dropped.
  void crash() {
    engine_->shutdown(false);
    engine_.reset();
    catalog_.reset();
  }
  void restart() {
    engine_->shutdown();
    engine_.reset();
    catalog_.reset();
    open();
  }

  std::string run(std::string_view sql) { return run(sql, session_); }
  std::string run(std::string_view sql, Session& session) {
    if (sql == kFlush) {
      engine_->flush_once();
      return "flushed";
    }
    Parser parser(sql);
    auto parsed = parser.parse();
    if (!parsed) return "Syntax Err: " + parsed.error().message;
    return text_of(engine_->execute(std::move(parsed).value(), session));
  }

  // Everything a user can see: accounts, databases, and the rows of both tables.
  std::string observe() {
    std::string out = "users:";
    {
      std::scoped_lock lock(*catalog_mu_);
      std::vector<std::string> names;
      for (const auto& [name, hash] : catalog_->users()) names.push_back(name);
      std::sort(names.begin(), names.end());
      for (const auto& n : names) out += n + ",";
    }
    Session s;
    s.user = "admin";
    out += " | databases: " + run("SHOW DATABASES", s);
    const std::string use = run("USE shop", s);
    if (is_error(use)) return out + " | " + use;
    out += " | items: " + run("SELECT * FROM items ORDER BY id", s);
    out += " | notes: " + run("SELECT * FROM notes ORDER BY n", s);
    return out;
  }

 private:
  const bool sync_commit_;
  testing::TempDir dir_;
  FFS fs_;
  ScopedFileSystem scope_;
  std::shared_ptr<SystemCatalog> catalog_;
  std::shared_ptr<std::mutex> catalog_mu_;
  std::unique_ptr<SQLEngine> engine_;
  Session session_;
};

// The states after each prefix of the scenario (index 0: nothing run), and the number of
// changing calls it makes.
struct Model {
  std::vector<std::string> states;
  std::uint64_t changing_calls = 0;
  std::uint64_t reading_calls = 0;
};

Model model_of(bool sync_commit) {
  Model m;
  {
    Harness h(sync_commit);
    m.states.push_back(h.observe());
    for (std::string_view step : kScenario) {
      const std::string answer = h.run(step);
      EXPECT_FALSE(is_error(answer)) << step << " -> " << answer;
      m.states.push_back(h.observe());
    }
  }
  Harness h(sync_commit);
  h.fs().reset();
  for (std::string_view step : kScenario) h.run(step);
  m.changing_calls = h.fs().calls(FFS::kChanging);
  m.reading_calls = h.fs().calls(FFS::kReading);
  return m;
}

class StorageFaults : public ::testing::TestWithParam<bool> {};

// One failing call, each in turn: afterwards the engine shows what a clean restart shows.
TEST_P(StorageFaults, EveryFailingCallLeavesWhatWasShown) {
  const bool sync_commit = GetParam();
  const Model model = model_of(sync_commit);
  ASSERT_GT(model.changing_calls, 50u);
  struct Kind {
    const char* name;
    int err;
    unsigned ops;
    bool short_write;
  };
  const Kind kinds[] = {
      {"EIO", EIO, FFS::kChanging, false},
      {"ENOSPC short write", ENOSPC, FFS::kWrite, true},
      {"EMFILE at open", EMFILE, FFS::kOpenWrite | FFS::kOpenRead, false},
  };
  std::string walked;
  std::uint64_t offset = 0;
  for (const Kind& kind : kinds) {
    Harness probe(sync_commit);
    probe.fs().reset();
    for (std::string_view step : kScenario) probe.run(step);
    const std::uint64_t n = probe.fs().calls(kind.ops);
    std::uint64_t points = 0;
    for (std::uint64_t k = 1 + offset++ % kStride; k <= n && !HasFailure(); k += kStride) {
      SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(k) + " of " +
                   std::to_string(n));
      Harness h(sync_commit);
      h.fs().fail_at(k, kind.err, kind.ops, kind.short_write);
      std::vector<std::string> answers;
      for (std::string_view step : kScenario) answers.push_back(h.run(step));
      h.fs().reset();
      // A later flush retries what failed; what the engine shows must then survive a restart.
      h.run(kFlush);
      const std::string shown = h.observe();
      h.restart();
      const std::string reopened = h.observe();
      EXPECT_EQ(reopened, shown) << "answers:\n" << joined(answers);
      ++points;
    }
    walked += ", " + std::string(kind.name) + " " + std::to_string(points) + " of " +
              std::to_string(n);
  }
  std::cout << "[fault injection] sync_commit " << (sync_commit ? "on" : "off") << ": "
            << model.changing_calls << " changing calls; failure points walked" << walked
            << "\n";
}

// Power loss at each changing call in turn: the reopened state is a prefix of the scenario.
TEST_P(StorageFaults, PowerLossAtEveryCallKeepsAPrefix) {
  const bool sync_commit = GetParam();
  const Model model = model_of(sync_commit);
  std::uint64_t points = 0;
  for (const bool torn : {false, true}) {
    for (std::uint64_t k = torn ? kStride : 1; k <= model.changing_calls && !HasFailure();
         k += kStride) {
      SCOPED_TRACE(std::string(torn ? "torn tails" : "unsynced bytes dropped") +
                   ", power lost at changing call " + std::to_string(k));
      Harness h(sync_commit);
      h.fs().crash_at(k);
      std::size_t crash_step = kScenario.size();  // the step during which the power went
      std::size_t must_keep = 0;                  // steps that must survive
      std::vector<std::string> answers;
      for (std::size_t i = 0; i < kScenario.size(); ++i) {
        const bool before = h.fs().triggered();
        answers.push_back(h.run(kScenario[i]));
        const std::string& answer = answers.back();
        if (!before && h.fs().triggered()) crash_step = i;
        if (h.fs().triggered()) continue;
        // Completed before the power went: durable when synced by design.
        const std::string_view step = kScenario[i];
        if (step == kFlush || is_definition(step) || (sync_commit && is_change(step))) {
          if (!is_error(answer)) must_keep = i + 1;
        }
      }
      ASSERT_LT(crash_step, kScenario.size()) << "the crash point was never reached";
      h.crash();
      h.fs().power_loss(torn, static_cast<std::uint32_t>(k));
      h.open();
      const std::string found = h.observe();
      std::optional<std::size_t> prefix;
      for (std::size_t j = model.states.size(); j-- > 0;) {
        if (model.states[j] == found) {
          prefix = j;
          break;
        }
      }
      ASSERT_TRUE(prefix.has_value()) << "no prefix of the scenario gives:\n"
                                      << found << "\nanswers:\n"
                                      << joined(answers);
      // Equal states may belong to several prefixes (a USE changes nothing): any of them
      // from must_keep on will do.
      std::size_t best = *prefix;
      for (std::size_t j = must_keep; j <= crash_step + 1 && j < model.states.size(); ++j) {
        if (model.states[j] == found) best = j;
      }
      EXPECT_GE(best, must_keep) << "lost a step that had to survive; state:\n"
                                 << found << "\nanswers:\n"
                                 << joined(answers);
      EXPECT_LE(best, crash_step + 1) << "kept a step after the power went:\n" << found;
      ++points;
    }
  }
  std::cout << "[fault injection] sync_commit " << (sync_commit ? "on" : "off") << ": "
            << points << " power-loss points (" << model.changing_calls
            << " changing calls, each with unsynced bytes dropped and with torn tails)\n";
}

// Reads that fail, each in turn: a statement answers right or with an error, and nothing of
// the failed read is kept.
TEST_P(StorageFaults, EveryFailingReadGivesAnErrorOrTheTruth) {
  const bool sync_commit = GetParam();
  const std::vector<std::string_view> reads = {
      "SELECT * FROM items ORDER BY id", "SELECT name FROM items WHERE id = 3",
      "SELECT COUNT(*) FROM items WHERE qty > 15", "UPDATE items SET qty = qty WHERE id = 3"};
  std::vector<std::string> truth;
  std::uint64_t n = 0;
  {
    Harness h(sync_commit);
    for (std::string_view step : kScenario) h.run(step);
    h.restart();  // cold caches: every read below opens the files
    h.run("USE shop");
    h.fs().reset();
    for (std::string_view sql : reads) truth.push_back(h.run(sql));
    n = h.fs().calls(FFS::kReading);
  }
  ASSERT_GT(n, 0u);
  std::cout << "[fault injection] sync_commit " << (sync_commit ? "on" : "off") << ": " << n
            << " failing reads\n";
  for (std::uint64_t k = 1; k <= n && !HasFailure(); k += kStride) {
    SCOPED_TRACE("failing read call " + std::to_string(k) + " of " + std::to_string(n));
    Harness h(sync_commit);
    for (std::string_view step : kScenario) h.run(step);
    h.restart();
    h.run("USE shop");
    h.fs().fail_at(k, EIO, FFS::kReading);
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const std::string answer = h.run(reads[i]);
      if (!is_error(answer)) {
        EXPECT_EQ(answer, truth[i]) << reads[i];
      }
    }
    h.fs().reset();
    for (std::size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(h.run(reads[i]), truth[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StorageFaults, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "SyncCommit" : "AnswerBeforeSync";
                         });

}  // namespace
}  // namespace vorndb::sql
