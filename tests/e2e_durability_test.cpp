// Durability of a real server killed with SIGKILL: after a restart the table holds exactly what
// was acknowledged more than one flusher cycle before the kill — rows with their NULLs, no
// deleted row, no old version of an updated row — and Serial numbering and duplicate-key checks
// carry on from there.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "storage/wal.h"

namespace vorndb::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// More than one flusher cycle (200 ms), with room for a slow machine.
constexpr auto kSettleMargin = std::chrono::seconds(1);

// One row of the table acct as its cells' text forms: id, name, score, ratio, flag.
struct AcctRow {
  std::string name;   // "NULL" for a null value
  std::string score;  // "NULL" for a null value
  std::string ratio;
  std::string flag;
};

std::string sql_text(const std::string& cell) { return cell == "NULL" ? "NULL" : "'" + cell + "'"; }

// The JSON answer of SELECT * FROM acct ORDER BY id for the given rows.
std::string table_json(const std::map<long, AcctRow>& rows) {
  std::string out = "{\"data\":[";
  bool first = true;
  for (const auto& [id, r] : rows) {
    if (!first) out += ",";
    first = false;
    out += "[\"" + std::to_string(id) + "\",\"" + r.name + "\",\"" + r.score + "\",\"" + r.ratio +
           "\",\"" + r.flag + "\"]";
  }
  return out + "],\"headers\":[\"id\",\"name\",\"score\",\"ratio\",\"flag\"],\"type\":\"table\"}";
}

// Rows in a JSON table answer whose cells hold no "],[".
std::size_t row_count(const std::string& json) {
  if (json.starts_with("{\"data\":[]")) return 0;
  std::size_t n = 1;
  for (std::size_t at = json.find("],["); at != std::string::npos; at = json.find("],[", at + 1))
    ++n;
  return n;
}

class DurabilityE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    must("CREATE DATABASE dur", "Query OK. Database 'dur' created.");
    must("USE dur", "Database changed to 'dur'.");
    must(
        "CREATE TABLE acct (id SERIAL PRIMARY KEY, name TEXT, score INT, ratio DOUBLE, "
        "flag BOOL)",
        "Query OK. Table 'acct' created.");
  }

  void must(const std::string& sql, const std::string& want) {
    auto answer = server_.query(sql);
    ASSERT_TRUE(answer.ok()) << sql << ": " << answer.error().to_string();
    ASSERT_EQ(*answer, want) << sql;
    last_ack_ = Clock::now();
  }

  // Inserts a row numbered by the server and records it in the model.
  void insert(long expect_id, const AcctRow& r) {
    must("INSERT INTO acct (name, score, ratio, flag) VALUES (" + sql_text(r.name) + ", " +
             r.score + ", " + r.ratio + ", " + r.flag + ")",
         "Inserted 1 rows");
    model_[expect_id] = r;
    remember();
  }

  void remove(long id) {
    must("DELETE FROM acct WHERE id = " + std::to_string(id), "Query OK. 1 rows deleted.");
    model_.erase(id);
    remember();
  }

  void update_name_score(long id, const std::string& name, const std::string& score) {
    must("UPDATE acct SET name = " + sql_text(name) + ", score = " + score +
             " WHERE id = " + std::to_string(id),
         "Query OK. 1 rows updated.");
    model_[id].name = name;
    model_[id].score = score;
    remember();
  }

  // The table's contents after each acknowledged change, with the time of the acknowledgement.
  struct Snapshot {
    Clock::time_point acked;
    std::map<long, AcctRow> rows;
  };
  void remember() { history_.push_back({last_ack_, model_}); }

  // After a kill at `killed_at`: the table must be the state after some prefix of the
  // acknowledged changes, and that prefix must include every change acknowledged more than one
  // flusher cycle before the kill. The model becomes that state.
  void expect_prefix_kept(Clock::time_point killed_at) {
    auto answer = server_.query("SELECT * FROM acct ORDER BY id");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    std::size_t settled = 0;  // snapshots [0, settled) are older than the margin
    while (settled < history_.size() && killed_at - history_[settled].acked > kSettleMargin) {
      ++settled;
    }
    const std::size_t rows = row_count(*answer);
    std::optional<std::size_t> kept;
    for (std::size_t k = history_.size(); k-- > 0;) {
      if (history_[k].rows.size() == rows && table_json(history_[k].rows) == *answer) {
        kept = k;
        break;
      }
    }
    ASSERT_TRUE(kept.has_value()) << "the table is no state the acknowledged changes passed "
                                     "through:\n"
                                  << *answer;
    EXPECT_GE(*kept + 1, settled) << "a change acknowledged long before the kill was lost";
    if (*kept + 1 < history_.size()) {
      std::cout << "note: the last " << history_.size() - *kept - 1
                << " changes, acknowledged within one flusher cycle of the kill, were not kept\n";
    }
    model_ = history_[*kept].rows;
    history_.resize(*kept + 1);
  }

  static AcctRow row_for(long i) {
    AcctRow r;
    r.name = i % 5 == 0 ? "NULL" : "name " + std::to_string(i);
    r.score = i % 7 == 0 ? "NULL" : std::to_string(i * 10);
    r.ratio = std::to_string(i) + ".25";
    r.flag = i % 2 == 0 ? "true" : "false";
    return r;
  }

  long stream_inserts_then_kill();

  std::filesystem::path wal_path() const { return server_.data_dir() / "dur" / "wal.log"; }

  // Waits until the flusher has emptied the log and more than one cycle has passed since the
  // last acknowledgement.
  void settle() {
    EXPECT_TRUE(wait_until([&] {
      const Result<std::uint64_t> records = WAL::records_in(wal_path());
      return records && *records == 0 && Clock::now() - last_ack_ >= kSettleMargin;
    })) << "the write-ahead log was not emptied";
  }

  void kill_and_restart() {
    server_.kill();
    ASSERT_TRUE(server_.start());
    must("USE dur", "Database changed to 'dur'.");
  }

  void expect_exactly_the_model() {
    EXPECT_EQ(answer_text(server_.query("SELECT * FROM acct ORDER BY id")), table_json(model_));
    // The primary-key path agrees with the scan, for present and for removed keys.
    for (long id : probe_ids_) {
      SCOPED_TRACE(id);
      std::map<long, AcctRow> want;
      if (auto it = model_.find(id); it != model_.end()) want.insert(*it);
      EXPECT_EQ(answer_text(server_.query("SELECT * FROM acct WHERE id = " + std::to_string(id))),
                table_json(want));
    }
  }

  ServerProcess server_;
  std::map<long, AcctRow> model_;
  std::set<long> probe_ids_;
  Clock::time_point last_ack_ = Clock::now();
  std::vector<Snapshot> history_{{Clock::now(), {}}};
};

TEST_F(DurabilityE2E, KilledServerKeepsEverySettledChangeExactly) {
  // In memory: rows with NULLs, a deletion and an update before the first flush.
  for (long i = 1; i <= 30; ++i) insert(i, row_for(i));
  remove(3);
  remove(4);
  update_name_score(5, "five updated", "NULL");
  update_name_score(7, "NULL", "777");
  settle();

  // The same kinds of change on rows that now live in the column files, and on new rows.
  remove(6);
  remove(10);
  update_name_score(8, "eight updated", "888");
  update_name_score(5, "five again", "55");
  for (long i = 31; i <= 40; ++i) insert(i, row_for(i));
  remove(33);
  update_name_score(35, "thirty-five updated", "3535");
  settle();
  probe_ids_ = {1, 3, 4, 5, 6, 7, 8, 10, 33, 35, 40, 41};
  expect_exactly_the_model();

  kill_and_restart();
  expect_exactly_the_model();
  EXPECT_EQ(answer_text(server_.query("SELECT * FROM acct WHERE name = 'name 6'")), table_json({}));
  EXPECT_EQ(answer_text(server_.query("SELECT * FROM acct WHERE score = 80")), table_json({}));

  // Numbering continues after the highest number handed out; taken keys stay refused.
  insert(41, row_for(41));
  must("INSERT INTO acct VALUES (2, 'dup', 1, 1.5, true)", "Duplicate PK: 2");
  must("INSERT INTO acct VALUES (41, 'dup', 1, 1.5, true)", "Duplicate PK: 41");
  // Changed before the first flush after the restart, then killed once that flush is done.
  remove(12);
  update_name_score(13, "thirteen updated", "1313");
  settle();
  kill_and_restart();
  probe_ids_.insert({12, 13});
  expect_exactly_the_model();
  insert(42, row_for(42));
  expect_exactly_the_model();
}

TEST_F(DurabilityE2E, KillRightAfterChangesKeepsAPrefixAndRestartsDoNotLoseIt) {
  for (long i = 1; i <= 20; ++i) insert(i, row_for(i));
  settle();
  remove(2);
  update_name_score(9, "nine updated", "99");
  for (long i = 21; i <= 25; ++i) insert(i, row_for(i));
  remove(22);
  update_name_score(24, "twenty-four updated", "NULL");
  // Killed within one flusher cycle of the last changes: some of them may be lost, but only
  // from the end, and never half of one.
  const auto killed_at = Clock::now();
  server_.kill();
  ASSERT_TRUE(server_.start());
  must("USE dur", "Database changed to 'dur'.");
  expect_prefix_kept(killed_at);
  probe_ids_ = {1, 2, 9, 20, 22, 24, 25};
  {
    SCOPED_TRACE("after the first restart");
    expect_exactly_the_model();
  }

  // What a restart recovered survives further kills during or right after the next start-up
  // (log replay and the first flushes).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(server_.restart());
  }
  kill_and_restart();
  {
    SCOPED_TRACE("after the kills during start-up");
    expect_exactly_the_model();
  }
  // Numbering goes on above every kept row (numbers of lost rows may be skipped).
  AcctRow extra = row_for(1);
  extra.name = "numbered after the kills";
  must("INSERT INTO acct (name, score, ratio, flag) VALUES ('" + extra.name + "', " + extra.score +
           ", " + extra.ratio + ", " + extra.flag + ")",
       "Inserted 1 rows");
  auto numbered = server_.query("SELECT id FROM acct WHERE name = '" + extra.name + "'");
  ASSERT_TRUE(numbered.ok()) << numbered.error().to_string();
  const std::string prefix = "{\"data\":[[\"";
  ASSERT_TRUE(numbered->starts_with(prefix)) << *numbered;
  const long next = std::stol(numbered->substr(prefix.size()));
  EXPECT_GT(next, model_.empty() ? 0 : model_.rbegin()->first);
  model_[next] = extra;
  probe_ids_.insert(next);
  must("INSERT INTO acct VALUES (20, 'dup', 1, 1.5, true)", "Duplicate PK: 20");
  expect_exactly_the_model();
}

// Rows inserted in a steady stream while the server is killed: every row acknowledged long
// enough before the kill is there with its values, later ones are there or not, none is there
// twice. Gives the number of rows kept (the rows 1..n), after a restart.
long DurabilityE2E::stream_inserts_then_kill() {
  auto writer = server_.connect();
  EXPECT_TRUE(writer.ok()) << writer.error().to_string();
  if (!writer.ok()) return -1;
  EXPECT_EQ(answer_text(writer->query("USE dur")), "Database changed to 'dur'.");
  std::vector<Clock::time_point> acks;  // acks[i] acknowledged row i + 1
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    for (long i = 1; !stop && i <= 1'000'000; ++i) {
      const AcctRow r = row_for(i);
      auto answer =
          writer->query("INSERT INTO acct (name, score, ratio, flag) VALUES (" + sql_text(r.name) +
                        ", " + r.score + ", " + r.ratio + ", " + r.flag + ")");
      if (!answer.ok() || *answer != "Inserted 1 rows") return;
      acks.push_back(Clock::now());
    }
  });
  // Let the stream run through several flusher cycles, then kill the server mid-stream.
  const auto began = Clock::now();
  wait_until([&] { return Clock::now() - began >= std::chrono::milliseconds(1500); },
             std::chrono::seconds(5));
  const auto killed_at = Clock::now();
  server_.kill();
  stop = true;
  stream.join();
  EXPECT_FALSE(acks.empty());

  const testing::AssertionResult started = server_.start();
  EXPECT_TRUE(started);
  if (!started) return -1;
  EXPECT_EQ(answer_text(server_.query("USE dur")), "Database changed to 'dur'.");
  // The stream numbered its rows 1, 2, ... in order, so the table must hold exactly 1..n for
  // some n: at least every settled row, at most one past the acknowledged ones (the statement
  // in flight at the kill).
  auto answer = server_.query("SELECT * FROM acct ORDER BY id");
  EXPECT_TRUE(answer.ok()) << answer.error().to_string();
  if (!answer.ok()) return -1;
  const long present = static_cast<long>(row_count(*answer));
  for (long n = 1; n <= present; ++n) model_[n] = row_for(n);
  EXPECT_EQ(*answer, table_json(model_));
  long settled = 0;
  for (const auto& at : acks) settled += killed_at - at > kSettleMargin ? 1 : 0;
  EXPECT_GE(present, settled) << "acknowledged: " << acks.size();
  EXPECT_LE(present, static_cast<long>(acks.size()) + 1);
  if (present < static_cast<long>(acks.size())) {
    std::cout << "note: " << static_cast<long>(acks.size()) - present
              << " rows acknowledged within one flusher cycle of the kill were not kept\n";
  }
  return present;
}

TEST_F(DurabilityE2E, KillDuringAStreamOfInsertsLosesNoSettledRow) {
  const long present = stream_inserts_then_kill();
  ASSERT_GE(present, 1);
  // Numbering carries on without reusing the number of a kept row; kept keys stay refused.
  ASSERT_EQ(answer_text(server_.query("INSERT INTO acct (name, score, ratio, flag) VALUES "
                                      "('after', 1, 1.5, true)")),
            "Inserted 1 rows");
  auto after = server_.query("SELECT id FROM acct WHERE name = 'after'");
  ASSERT_TRUE(after.ok()) << after.error().to_string();
  const std::string prefix = "{\"data\":[[\"";
  ASSERT_TRUE(after->starts_with(prefix)) << *after;
  EXPECT_GT(std::stol(after->substr(prefix.size())), present);
  must("INSERT INTO acct VALUES (" + std::to_string(present) + ", 'dup', 1, 1.5, true)",
       "Duplicate PK: " + std::to_string(present));
  must("INSERT INTO acct VALUES (1, 'dup', 1, 1.5, true)", "Duplicate PK: 1");
}

// A row lost in the kill (acknowledged within the last flusher cycle) leaves no trace: its key
// belongs to no row, so it can be inserted.
TEST_F(DurabilityE2E, KeyOfARowLostInTheKillIsFreeAfterRestart) {
  const long present = stream_inserts_then_kill();
  ASSERT_GE(present, 1);
  for (long key = present + 1; key <= present + 3; ++key) {
    EXPECT_EQ(answer_text(server_.query("INSERT INTO acct VALUES (" + std::to_string(key) +
                                        ", 'explicit', 2, 2.5, false)")),
              "Inserted 1 rows")
        << "no row holds the key " << key << " (rows kept: 1.." << present << ")";
  }
}

// Updates of a few keys in a steady stream while the server is killed, right after a flush has
// committed something: afterwards each key is there once, a primary-key lookup finds the same
// version as a scan (also once new rows have taken the positions of lost versions), and no
// value is older than the last update acknowledged long enough before the kill. Two rounds,
// since the kill lands at a different point of the flush each time. (A flush once persisted an
// UPDATE's deletion of the old version while the new version was only in the log's unwritten
// buffer, so such a kill removed the row entirely.)
TEST_F(DurabilityE2E, KillDuringAStreamOfUpdatesKeepsKeyLookupsInStepWithScans) {
  constexpr long kKeys = 5;
  for (long i = 1; i <= kKeys; ++i) insert(i, row_for(i));
  settle();
  const auto manifest = server_.data_dir() / "dur" / "acct" / "table.manifest";
  auto manifest_size = [&manifest] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(manifest, ec);
    return ec ? 0 : n;
  };
  long n = 0;  // update n sets score = n on key n % kKeys + 1, so each key's scores only grow
  for (int round = 0; round < 2 && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto writer = server_.connect();
    ASSERT_TRUE(writer.ok()) << writer.error().to_string();
    ASSERT_EQ(answer_text(writer->query("USE dur")), "Database changed to 'dur'.");
    std::vector<std::pair<long, Clock::time_point>> acks;
    std::atomic<bool> stop{false};
    std::thread stream([&] {
      while (!stop) {
        const long next = n + 1;
        auto answer = writer->query("UPDATE acct SET score = " + std::to_string(next) +
                                    " WHERE id = " + std::to_string(next % kKeys + 1));
        if (!answer.ok() || *answer != "Query OK. 1 rows updated.") return;
        n = next;
        acks.emplace_back(next, Clock::now());
      }
    });
    const auto began = Clock::now();
    wait_until([&] { return Clock::now() - began >= std::chrono::milliseconds(1200); },
               std::chrono::seconds(5));
    const auto before = manifest_size();
    wait_until([&] { return manifest_size() != before; }, std::chrono::seconds(5));
    const auto killed_at = Clock::now();
    server_.kill();
    stop = true;
    stream.join();
    ASSERT_FALSE(acks.empty());
    ASSERT_TRUE(server_.start());
    must("USE dur", "Database changed to 'dur'.");

    // Every key is still there once: an update that was lost leaves the version before it.
    EXPECT_EQ(answer_text(server_.query("SELECT id FROM acct WHERE id <= 5 ORDER BY id")),
              R"({"data":[["1"],["2"],["3"],["4"],["5"]],"headers":["id"],"type":"table"})")
        << "an updated row vanished in the kill";

    // New rows take the positions after the kept ones, where versions lost in the kill had been.
    std::string values;
    for (int i = 0; i < 100; ++i) {
      values +=
          std::string(i == 0 ? "" : ", ") + "('refill " + std::to_string(i) + "', 0, 0.5, true)";
    }
    must("INSERT INTO acct (name, score, ratio, flag) VALUES " + values, "Inserted 100 rows");

    std::map<long, long> settled_score;  // key -> score of its last settled update
    for (const auto& [update, at] : acks) {
      if (killed_at - at > kSettleMargin) settled_score[update % kKeys + 1] = update;
    }
    auto scan = server_.query("SELECT id, score FROM acct WHERE id <= 5 ORDER BY id");
    ASSERT_TRUE(scan.ok()) << scan.error().to_string();
    for (long id = 1; id <= kKeys; ++id) {
      SCOPED_TRACE(id);
      const std::string row_prefix = "[\"" + std::to_string(id) + "\",\"";
      const std::size_t at = scan->find(row_prefix);
      if (at == std::string::npos) continue;  // reported above
      const std::size_t from = at + row_prefix.size();
      const std::string score = scan->substr(from, scan->find('"', from) - from);
      EXPECT_EQ(
          answer_text(server_.query("SELECT id, score FROM acct WHERE id = " + std::to_string(id))),
          "{\"data\":[[\"" + std::to_string(id) + "\",\"" + score +
              "\"]],\"headers\":[\"id\",\"score\"],\"type\":\"table\"}")
          << "the key lookup and the scan disagree";
      if (auto it = settled_score.find(id); it != settled_score.end()) {
        EXPECT_GE(std::stol(score), it->second) << "a settled update was lost";
      }
      // The next round continues from the kept value, so scores keep growing per key.
      n = std::max(n, std::stol(score));
    }
  }
}

}  // namespace
}  // namespace vorndb::e2e
