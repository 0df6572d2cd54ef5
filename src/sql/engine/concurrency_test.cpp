// Writers insert, update and delete in one table while a reader selects and another thread runs
// flusher cycles. Afterwards the table must hold exactly what the successful statements imply.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sql/engine/test_support.h"

namespace vorndb::sql {
namespace {

using testing::EngineFixture;

constexpr int kWriters = 3;
// Must stay below 1000: writer w owns the keys from 1000 * (w + 1) upwards, so writer 0 uses 1000
// to 1059 and writer 1 starts at 2000. The shared and contested keys lie below all of these.
constexpr int kIterations = 60;
constexpr int kShared = 6;          // keys 1..kShared: every writer updates them
constexpr int kContestedBase = 100;  // keys 101..106: writers insert and delete them
constexpr int kContested = 6;
// Differs from the writer numbers 0 to 2, so a row still holding it was not updated by a writer.
constexpr int kSharedOwner = 99;    // owner of the shared rows before any update

// The number in the middle is a row position rather than a key, so the test cannot predict it and
// compares only the text around it.
bool is_locked_message(const std::string& m) {
  return m.starts_with("Error: Row ") && m.ends_with(" is locked by another transaction.");
}

// What one writer's successful statements imply.
struct WriterLog {
  std::map<int, int> own;                      // own key -> its value, for keys still present
  std::map<int, std::set<int>> shared_values;  // shared key -> values its updates wrote
  // One writer's balance may be negative, because it can delete a row that another writer
  // inserted. Only the sum over the writers is bound to 0 or 1.
  std::map<int, int> contested_balance;        // contested key -> inserts minus deletions
  std::vector<std::string> unexpected;         // statements with an outcome they may not have
};

// Each writer thread records what its statements were answered, and verify() merges those records
// into the table contents they imply. A log belongs to one thread until that thread is joined, so
// it needs no lock.
class ConcurrencyTest : public EngineFixture {
 protected:
  // Each thread gets a session of its own with the database already selected. The user must be
  // set, since the engine refuses a session without one.
  Session writer_session() {
    Session s;
    s.user = "admin";
    s.current_db = "d";
    return s;
  }

  void writer(int w, WriterLog& log) {
    Session session = writer_session();
    // A result that is not a message becomes a text matching no expected answer, so it ends up
    // among the unexpected outcomes.
    const auto run_text = [&](const std::string& sql) {
      ExecResult r = run(sql, session);
      if (const auto* m = std::get_if<MessageResult>(&r)) return m->text;
      return std::string("<not a message>");
    };
    const auto expect = [&](const std::string& sql, const std::string& got,
                            const std::string& want) {
      if (got != want) log.unexpected.push_back(sql + " -> " + got);
    };
    for (int i = 0; i < kIterations; ++i) {
      // Keys of this writer alone: every statement has exactly one outcome.
      const int own = 1000 * (w + 1) + i;
      const std::string ins = "INSERT INTO t VALUES (" + std::to_string(own) + ", " +
                              std::to_string(w) + ", " + std::to_string(i) + ")";
      expect(ins, run_text(ins), "Inserted 1 rows");
      log.own[own] = i;
      // The update goes one key back and the deletion below two keys back, so a key is updated
      // before it is deleted. With w = 0 and i = 7, key 1006 gets the value 500007 and key 1005 is
      // deleted.
      if (i % 3 == 1) {
        const int key = own - 1;
        const int v = 500000 + i;
        const std::string upd = "UPDATE t SET v = " + std::to_string(v) +
                                " WHERE id = " + std::to_string(key);
        const bool present = log.own.contains(key);
        expect(upd, run_text(upd),
               present ? "Query OK. 1 rows updated." : "Query OK. 0 rows affected.");
        if (present) log.own[key] = v;
      }
      if (i % 5 == 2) {
        const int key = own - 2;
        const std::string del = "DELETE FROM t WHERE id = " + std::to_string(key);
        // Erasing from the log both tells whether the key was there and records the deletion.
        const bool present = log.own.erase(key) == 1;
        expect(del, run_text(del),
               present ? "Query OK. 1 rows deleted." : "Query OK. 0 rows deleted.");
      }

      // Shared keys: an update either wins or meets the row locked.
      {
        const int key = 1 + i % kShared;  // the same key for every writer at once
        // The value carries its writer: w = 1 and i = 13 give 200013, from which verify() gets the
        // owner back. This holds while i stays below 100000.
        const int v = (w + 1) * 100000 + i;
        const std::string upd = "UPDATE t SET v = " + std::to_string(v) +
                                ", owner = " + std::to_string(w) + " WHERE id = " +
                                std::to_string(key);
        const std::string got = run_text(upd);
        if (got == "Query OK. 1 rows updated.") {
          log.shared_values[key].insert(v);
        } else if (!is_locked_message(got)) {
          log.unexpected.push_back(upd + " -> " + got);
        }
      }

      // Contested keys: inserts and deletions by every writer.
      {
        // Halving i keeps a key for two iterations, in which a writer both inserts and deletes it.
        // Writer 0 inserts 101 at i = 0 and deletes it at i = 1, while writer 1 does the reverse.
        const int key = kContestedBase + 1 + (i / 2) % kContested;
        if ((i + w) % 2 == 0) {
          const std::string sql = "INSERT INTO t VALUES (" + std::to_string(key) + ", " +
                                  std::to_string(w) + ", " + std::to_string(i) + ")";
          const std::string got = run_text(sql);
          if (got == "Inserted 1 rows") {
            ++log.contested_balance[key];
          } else if (got != "Duplicate PK: " + std::to_string(key)) {
            log.unexpected.push_back(sql + " -> " + got);
          }
        } else {
          const std::string sql = "DELETE FROM t WHERE id = " + std::to_string(key);
          const std::string got = run_text(sql);
          if (got == "Query OK. 1 rows deleted.") {
            --log.contested_balance[key];
          } else if (got != "Query OK. 0 rows deleted." && !is_locked_message(got)) {
            log.unexpected.push_back(sql + " -> " + got);
          }
        }
      }
    }
  }

  // Checks the table against the writers' logs.
  void verify(const std::vector<WriterLog>& logs) {
    const TableResult table = table_of("SELECT id, owner, v FROM t");
    std::map<int, std::pair<int, int>> rows;  // id -> (owner, v)
    for (const ResultRow& row : table.rows) {
      ASSERT_EQ(row.size(), 3u);
      const int id = row[0].as_int();
      EXPECT_TRUE(rows.emplace(id, std::make_pair(row[1].as_int(), row[2].as_int())).second)
          << "key " << id << " appears twice";
    }

    std::map<int, int> own;
    std::map<int, std::set<int>> shared;
    std::map<int, int> contested;
    for (const WriterLog& log : logs) {
      // Writers' own keys do not overlap, so this insert drops no entry.
      own.insert(log.own.begin(), log.own.end());
      for (const auto& [k, vs] : log.shared_values) shared[k].insert(vs.begin(), vs.end());
      for (const auto& [k, n] : log.contested_balance) contested[k] += n;
    }

    // Shared rows are always present. The contested keys with a balance of 1 are added further
    // down.
    std::size_t expected_rows = own.size() + kShared;
    for (const auto& [key, v] : own) {
      const auto it = rows.find(key);
      ASSERT_NE(it, rows.end()) << "own key " << key << " is missing";
      EXPECT_EQ(it->second.second, v) << "own key " << key;
    }
    for (int key = 1; key <= kShared; ++key) {
      const auto it = rows.find(key);
      ASSERT_NE(it, rows.end()) << "shared key " << key << " is missing";
      const auto [owner, v] = it->second;
      // Updates write at least 100000, so 0 means that none succeeded on this row. Otherwise any
      // logged value is accepted, because the logs do not tell which update came last.
      if (v == 0) {
        EXPECT_EQ(owner, kSharedOwner);
      } else {
        EXPECT_TRUE(shared[key].contains(v)) << "shared key " << key << " holds " << v;
        // Owner and value must come from the same update: 200013 / 100000 - 1 is writer 1. A mix
        // of two updates would fail here.
        EXPECT_EQ(owner, v / 100000 - 1) << "shared key " << key;
      }
    }
    for (int key = kContestedBase + 1; key <= kContestedBase + kContested; ++key) {
      const int balance = contested[key];
      // The primary key allows one row at a time, so successful inserts and deletions must
      // alternate, starting with an insert.
      ASSERT_TRUE(balance == 0 || balance == 1) << "contested key " << key << ": " << balance;
      EXPECT_EQ(rows.contains(key), balance == 1) << "contested key " << key;
      expected_rows += static_cast<std::size_t>(balance);
    }
    // The checks above look up known keys only; the total also catches rows under a key that
    // nobody wrote.
    EXPECT_EQ(rows.size(), expected_rows);
  }
};

TEST_F(ConcurrencyTest, WritersReaderAndFlusherLeaveExactlyTheImpliedRows) {
  ASSERT_EQ(message_of("CREATE DATABASE d"), "Query OK. Database 'd' created.");
  ASSERT_EQ(message_of("USE d"), "Database changed to 'd'.");
  ASSERT_EQ(message_of("CREATE TABLE t (id INT PRIMARY KEY, owner INT, v INT)"),
            "Query OK. Table 't' created.");
  for (int key = 1; key <= kShared; ++key) {
    ASSERT_EQ(message_of("INSERT INTO t VALUES (" + std::to_string(key) + ", " +
                         std::to_string(kSharedOwner) + ", 0)"),
              "Inserted 1 rows");
  }
  engine().flush_once();  // the shared rows start out in the column files

  std::vector<WriterLog> logs(kWriters);
  // Counts the writers, the reader and the flusher. It must equal the number of threads that wait
  // on it, or they block forever.
  std::latch start(kWriters + 2);
  std::atomic<bool> writers_done{false};
  std::mutex reader_mu;  // guards reader_failures
  std::vector<std::string> reader_failures;
  std::atomic<int> selects{0};

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer number is captured by value because the loop variable changes while the thread
    // runs. The logs were sized beforehand, so the references into them stay valid.
    threads.emplace_back([&, w] {
      start.arrive_and_wait();
      writer(w, logs[static_cast<std::size_t>(w)]);
    });
  }
  std::thread reader([&] {
    Session session = writer_session();
    start.arrive_and_wait();
    // The body runs before the flag is tested, so at least one SELECT is made even if the writers
    // are already done.
    do {
      ExecResult r = run("SELECT id FROM t", session);
      const auto* t = std::get_if<TableResult>(&r);
      std::scoped_lock lock(reader_mu);
      if (t == nullptr) {
        reader_failures.push_back("SELECT gave no table");
        continue;
      }
      // A key seen twice in one result would mean that two versions of a row were visible to the
      // same snapshot.
      std::set<int> seen;
      for (const ResultRow& row : t->rows) {
        if (!seen.insert(row[0].as_int()).second) {
          reader_failures.push_back("SELECT saw key " + row[0].to_string() + " twice");
        }
      }
      ++selects;
    } while (!writers_done.load());
  });
  std::thread flusher([&] {
    start.arrive_and_wait();
    do {
      engine().flush_once();
    } while (!writers_done.load());
  });

  // The writers are joined before the flag is set, so the reader and flusher keep running beside
  // them to the end. Joining those two before setting the flag would never return.
  for (auto& t : threads) t.join();
  writers_done.store(true);
  reader.join();
  flusher.join();

  for (const WriterLog& log : logs) {
    for (const std::string& u : log.unexpected) ADD_FAILURE() << "unexpected outcome: " << u;
  }
  // The message part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(reader_failures.empty()) << reader_failures.front();
  EXPECT_GT(selects.load(), 0);

  verify(logs);
  // The same logs must hold after another flush and again after a restart, when the rows come from
  // what was stored.
  engine().flush_once();
  verify(logs);
  restart_engine();
  ASSERT_EQ(message_of("USE d"), "Database changed to 'd'.");
  verify(logs);
}

}  // namespace
}  // namespace vorndb::sql
