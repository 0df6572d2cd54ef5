// Load: 64 clients, each a thread with its own connection, run a mixed workload against one table
// of one server for a bounded time: point SELECTs by key, single- and multi-row INSERTs, UPDATEs
// and DELETEs by key, and range scans. Every client owns a range of keys (inserted, updated,
// deleted and read back only by it), and all clients UPDATE the same few shared rows, so that
// they collide on purpose.
//
// Checked: the only error answer is the locked-row message (first updater wins); a client reads
// back exactly what it committed; at the end, and again after a clean restart, every owned row is
// exactly as its client left it, and each shared row holds the last value its writer committed,
// written by an UPDATE that no other committed UPDATE of that row followed in real time.
// Printed: statements per second, answers by kind, the server's peak memory (VmHWM).
//
// The suite runs it for 3 s; longer: VORNDB_LOAD_SECONDS=60 build/tests/e2e_test
// --gtest_filter='LoadE2E.*'
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <semaphore>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "table_json.h"

namespace vorndb::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kClients = 64;
constexpr int kSharedRows = 16;  // ids 1..16, updated by every client
constexpr int kOwnedKeys = 40;   // client c owns ids 1000 + 100 * c + 1 .. + 40
constexpr int kMaxShownFaults = 20;
constexpr int kNoClient = 999;  // owner of a shared row no UPDATE changed (no negative literals)

const std::string kHeaders = R"("headers":["id","owner","n","note"],"type":"table"})";

std::string note_for(int owner, int n) {
  return "c" + std::to_string(owner) + "n" + std::to_string(n) +
         std::string(static_cast<std::size_t>((owner + n) % 17), 'z');
}

struct Cells {
  int owner = 0;
  int n = 0;
  bool operator==(const Cells&) const = default;
};

std::string row_json(int id, const Cells& c) {
  return "[\"" + std::to_string(id) + "\",\"" + std::to_string(c.owner) + "\",\"" +
         std::to_string(c.n) + "\",\"" + note_for(c.owner, c.n) + "\"]";
}

std::string rows_json(const std::map<int, Cells>& rows) {
  std::string out = "{\"data\":[";
  bool first = true;
  for (const auto& [id, c] : rows) {
    out += (first ? "" : ",") + row_json(id, c);
    first = false;
  }
  return out + "]," + kHeaders;
}

bool is_locked_message(const std::string& text) {
  return text.starts_with("Error: Row ") && text.ends_with(" is locked by another transaction.");
}

// One committed UPDATE of a shared row.
struct SharedWrite {
  int id = 0;
  int n = 0;
  Clock::time_point sent;
  Clock::time_point acked;
};

enum Kind {
  kPointSelect,
  kInsert,
  kMultiInsert,
  kUpdateOwned,
  kUpdateShared,
  kDelete,
  kScan,
  kKinds
};
constexpr const char* kKindNames[kKinds] = {"point SELECT", "INSERT",        "multi-row INSERT",
                                            "UPDATE owned", "UPDATE shared", "DELETE",
                                            "scan"};

struct Client {
  int index = 0;
  std::mt19937_64 rng;
  int counter = 0;
  std::map<int, Cells> owned;  // what this client committed on its own keys
  std::vector<SharedWrite> shared_writes;
  long done[kKinds] = {};
  long locked = 0;
  std::vector<std::string> faults;

  int first_key() const { return 1000 + 100 * index + 1; }
  int key(int k) const { return first_key() + k; }
  Cells next_cells() { return {index, ++counter}; }

  std::optional<int> pick(bool present) {
    for (int attempt = 0; attempt < 30; ++attempt) {
      const int id = key(static_cast<int>(rng() % kOwnedKeys));
      if (owned.contains(id) == present) return id;
    }
    return std::nullopt;
  }

  void expect(const std::string& sql, const vornlink::Result<std::string>& answer,
              const std::string& want) {
    if (!answer.ok() || *answer != want) {
      faults.push_back(sql + "\n  answered: " + answer_text(answer) + "\n  wanted:   " + want);
    }
  }

  // One statement of the mix: 20% point SELECT of an owned key, 10% of a shared key; 10%
  // single-row and 5% multi-row INSERT, 15% UPDATE and 12% DELETE of owned keys; 25% UPDATE of
  // a shared row; 3% range scan. An INSERT with no free key becomes a DELETE, an UPDATE or DELETE
  // with no owned row an INSERT. False when the connection is gone.
  bool step(vornlink::VornDB& db) {
    const unsigned roll = static_cast<unsigned>(rng() % 100);
    if (roll < 20) return point_select(db, key(static_cast<int>(rng() % kOwnedKeys)));
    if (roll < 30) return point_select(db, 1 + static_cast<int>(rng() % kSharedRows));
    if (roll < 45) {
      if (pick(false)) return insert(db, roll < 40 ? 1 : 2 + static_cast<int>(rng() % 3));
      if (auto id = pick(true)) return remove(db, *id);
    } else if (roll < 60 || (roll >= 85 && roll < 97)) {
      if (auto id = pick(true)) return roll < 60 ? update_owned(db, *id) : remove(db, *id);
      if (pick(false)) return insert(db, 1);
    } else if (roll < 85) {
      return update_shared(db, 1 + static_cast<int>(rng() % kSharedRows));
    }
    return scan(db);
  }

  bool point_select(vornlink::VornDB& db, int id) {
    const std::string sql = "SELECT * FROM load WHERE id = " + std::to_string(id);
    auto answer = db.query(sql);
    ++done[kPointSelect];
    if (id > kSharedRows) {
      std::map<int, Cells> want;
      if (auto it = owned.find(id); it != owned.end()) want.insert(*it);
      expect(sql, answer, rows_json(want));
      return answer.ok();
    }
    // A shared row is never deleted: one row, written whole by some client.
    auto rows = answer.ok() ? table_rows(*answer) : std::nullopt;
    const bool whole =
        rows && rows->size() == 1 && (*rows)[0].size() == 4 &&
        (*rows)[0][0] == std::to_string(id) &&
        (*rows)[0][3] == note_for(std::stoi((*rows)[0][1]), std::stoi((*rows)[0][2]));
    if (!whole) expect(sql, answer, "one whole shared row");
    return answer.ok();
  }

  bool insert(vornlink::VornDB& db, int want_rows) {
    std::map<int, Cells> rows;
    for (int r = 0; r < want_rows; ++r) {
      if (auto id = pick(false); id && !rows.contains(*id)) rows[*id] = next_cells();
    }
    if (rows.empty()) return scan(db);  // every probe hit a taken key
    std::string sql = "INSERT INTO load VALUES ";
    bool first = true;
    for (const auto& [id, c] : rows) {
      sql += std::string(first ? "" : ", ") + "(" + std::to_string(id) + ", " +
             std::to_string(c.owner) + ", " + std::to_string(c.n) + ", '" + note_for(c.owner, c.n) +
             "')";
      first = false;
    }
    const std::string want = "Inserted " + std::to_string(rows.size()) + " rows";
    auto answer = db.query(sql);
    ++done[rows.size() > 1 ? kMultiInsert : kInsert];
    expect(sql, answer, want);
    if (answer.ok() && *answer == want) owned.insert(rows.begin(), rows.end());
    return answer.ok();
  }

  bool update_owned(vornlink::VornDB& db, int id) {
    const Cells c = next_cells();
    const std::string sql = "UPDATE load SET n = " + std::to_string(c.n) + ", note = '" +
                            note_for(c.owner, c.n) + "' WHERE id = " + std::to_string(id);
    const std::string want = "Query OK. 1 rows updated.";
    auto answer = db.query(sql);
    ++done[kUpdateOwned];
    expect(sql, answer, want);
    if (answer.ok() && *answer == want) owned[id] = c;
    return answer.ok();
  }

  bool update_shared(vornlink::VornDB& db, int id) {
    const Cells c = next_cells();
    const std::string sql = "UPDATE load SET owner = " + std::to_string(c.owner) +
                            ", n = " + std::to_string(c.n) + ", note = '" + note_for(c.owner, c.n) +
                            "' WHERE id = " + std::to_string(id);
    const auto sent = Clock::now();
    auto answer = db.query(sql);
    ++done[kUpdateShared];
    if (answer.ok() && *answer == "Query OK. 1 rows updated.") {
      shared_writes.push_back({id, c.n, sent, Clock::now()});
    } else if (answer.ok() && is_locked_message(*answer)) {
      ++locked;  // first updater wins; nothing of this statement took effect
    } else {
      expect(sql, answer, "Query OK. 1 rows updated.");
    }
    return answer.ok();
  }

  bool remove(vornlink::VornDB& db, int id) {
    const std::string sql = "DELETE FROM load WHERE id = " + std::to_string(id);
    const std::string want = "Query OK. 1 rows deleted.";
    auto answer = db.query(sql);
    ++done[kDelete];
    expect(sql, answer, want);
    if (answer.ok() && *answer == want) owned.erase(id);
    return answer.ok();
  }

  // A range scan over this client's keys: exactly what it committed.
  bool scan(vornlink::VornDB& db) {
    const std::string sql = "SELECT * FROM load WHERE id >= " + std::to_string(first_key()) +
                            " AND id < " + std::to_string(first_key() + kOwnedKeys) +
                            " ORDER BY id";
    auto answer = db.query(sql);
    ++done[kScan];
    expect(sql, answer, rows_json(owned));
    return answer.ok();
  }
};

long env_long(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

// The "VmHWM:" or "VmRSS:" line of /proc/<pid>/status, in kB; -1 when unreadable.
long proc_status_kb(pid_t pid, std::string_view field) {
  const std::string text = read_file_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = text.find(field);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + field.size(), nullptr, 10);
}

class LoadE2E : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    must("CREATE DATABASE loaddb", "Query OK. Database 'loaddb' created.");
    must("USE loaddb", "Database changed to 'loaddb'.");
    must("CREATE TABLE load (id INT PRIMARY KEY, owner INT, n INT, note TEXT)",
         "Query OK. Table 'load' created.");
    std::string values;
    for (int id = 1; id <= kSharedRows; ++id) {
      values += std::string(id == 1 ? "" : ", ") + "(" + std::to_string(id) + ", " +
                std::to_string(kNoClient) + ", 0, '" + note_for(kNoClient, 0) + "')";
    }
    must("INSERT INTO load VALUES " + values, "Inserted " + std::to_string(kSharedRows) + " rows");
  }

  void must(const std::string& sql, const std::string& want) {
    ASSERT_EQ(answer_text(server_.query(sql)), want) << sql;
  }

  // The table holds exactly every client's owned rows and, per shared row, the value of an
  // UPDATE that its client committed last and that no committed UPDATE followed in real time.
  void expect_committed_state(const std::vector<Client>& clients) {
    auto answer = server_.query("SELECT * FROM load ORDER BY id");
    ASSERT_TRUE(answer.ok()) << answer.error().to_string();
    auto rows = table_rows(*answer);
    ASSERT_TRUE(rows.has_value()) << *answer;

    std::map<int, Cells> owned_want;
    std::map<int, Cells> owned_found;
    std::map<int, Cells> shared_found;
    std::set<int> ids;
    int shown = 0;
    for (const auto& row : *rows) {
      ASSERT_EQ(row.size(), 4u);
      const int id = std::stoi(row[0]);
      const Cells c{std::stoi(row[1]), std::stoi(row[2])};
      EXPECT_TRUE(ids.insert(id).second) << "key " << id << " occurs more than once";
      EXPECT_EQ(row[3], note_for(c.owner, c.n)) << "row " << id << " mixes two versions";
      (id <= kSharedRows ? shared_found : owned_found)[id] = c;
    }
    for (const Client& client : clients)
      owned_want.insert(client.owned.begin(), client.owned.end());
    EXPECT_EQ(owned_found.size(), owned_want.size()) << "rows owned by the clients";
    for (const auto& [id, c] : owned_want) {
      auto it = owned_found.find(id);
      if (it == owned_found.end() || !(it->second == c)) {
        if (shown++ < kMaxShownFaults) {
          ADD_FAILURE() << "owned row " << id << ": want " << row_json(id, c) << ", found "
                        << (it == owned_found.end() ? "no row" : row_json(id, it->second));
        }
      }
    }
    for (const auto& [id, c] : owned_found) {
      if (!owned_want.contains(id) && shown++ < kMaxShownFaults) {
        ADD_FAILURE() << "a row no client committed: " << row_json(id, c);
      }
    }

    // Shared rows.
    std::map<int, std::vector<std::pair<int, const SharedWrite*>>> writes;  // id -> (client, w)
    for (const Client& client : clients) {
      for (const SharedWrite& w : client.shared_writes) writes[w.id].emplace_back(client.index, &w);
    }
    for (int id = 1; id <= kSharedRows; ++id) {
      SCOPED_TRACE("shared row " + std::to_string(id));
      auto found = shared_found.find(id);
      ASSERT_NE(found, shared_found.end()) << "a shared row vanished";
      const Cells c = found->second;
      const auto& all = writes[id];
      if (c.owner == kNoClient) {
        EXPECT_TRUE(all.empty()) << "a committed UPDATE is not there";
        continue;
      }
      ASSERT_TRUE(c.owner >= 0 && c.owner < kClients) << row_json(id, c);
      // The writer's own last committed UPDATE of this row.
      const SharedWrite* last = nullptr;
      for (const SharedWrite& w : clients[static_cast<std::size_t>(c.owner)].shared_writes) {
        if (w.id == id) last = &w;
      }
      ASSERT_NE(last, nullptr) << "a value no UPDATE committed: " << row_json(id, c);
      EXPECT_EQ(c.n, last->n) << "an older UPDATE of client " << c.owner << " is shown";
      for (const auto& [client, w] : all) {
        EXPECT_FALSE(w->sent > last->acked)
            << "client " << client << " committed n = " << w->n
            << " after the shown UPDATE was answered, but is not shown";
      }
    }
  }

  ServerProcess server_;
};

TEST_F(LoadE2E, SixtyFourClientsSeeOnlyLockedRowErrorsAndTheirCommittedRows) {
  const long seconds = std::max(1L, env_long("VORNDB_LOAD_SECONDS", 3));
  const std::uint64_t seed = std::random_device{}();
  std::vector<Client> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients[static_cast<std::size_t>(i)].index = i;
    clients[static_cast<std::size_t>(i)].rng.seed(seed + static_cast<std::uint64_t>(i));
  }

  const long idle_kb = proc_status_kb(server_.pid(), "VmRSS:");
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point deadline;
  std::mutex connect_mu;  // guards connect_failures
  std::vector<std::string> connect_failures;
  std::vector<std::thread> threads;
  // Connections log in four at a time: each login costs an Argon2 evaluation, which the server
  // runs one at a time, and 64 waiting at once on a busy machine can outlast the driver's 10 s
  // reply time-out. (BadInputE2E.LoginFlood* covers simultaneous logins.) The workload starts
  // once all 64 are connected.
  std::counting_semaphore<kClients> login_slots(4);
  for (Client& client : clients) {
    threads.emplace_back([&] {
      login_slots.acquire();
      auto db = server_.connect();
      login_slots.release();
      std::string use = db.ok() ? answer_text(db->query("USE loaddb")) : "";
      if (!db.ok() || use != "Database changed to 'loaddb'.") {
        std::scoped_lock lock(connect_mu);
        connect_failures.push_back(db.ok() ? use : db.error().to_string());
        ++ready;
        return;
      }
      ++ready;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      while (Clock::now() < deadline && client.faults.empty()) {
        if (!client.step(*db)) break;
      }
    });
  }
  ASSERT_TRUE(wait_until([&] { return ready == kClients; }, std::chrono::seconds(120)));
  const long logged_in_kb = proc_status_kb(server_.pid(), "VmRSS:");
  const auto began = Clock::now();
  deadline = began + std::chrono::seconds(seconds);
  go = true;
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  for (const std::string& f : connect_failures) ADD_FAILURE() << "connect: " << f;

  ASSERT_TRUE(server_.running()) << server_.stderr_text();
  const long peak_kb = proc_status_kb(server_.pid(), "VmHWM:");
  const long rss_kb = proc_status_kb(server_.pid(), "VmRSS:");

  long total = 0;
  long by_kind[kKinds] = {};
  long locked = 0;
  long shared_committed = 0;
  long faults = 0;
  for (const Client& client : clients) {
    for (int k = 0; k < kKinds; ++k) by_kind[k] += client.done[k];
    locked += client.locked;
    shared_committed += static_cast<long>(client.shared_writes.size());
    for (const std::string& f : client.faults) {
      if (faults++ < kMaxShownFaults) ADD_FAILURE() << "client " << client.index << ": " << f;
    }
  }
  for (long n : by_kind) total += n;

  std::ostringstream out;
  out << std::fixed << std::setprecision(0);
  out << "[load] " << kClients << " connections, " << std::setprecision(2) << elapsed
      << " s (VORNDB_LOAD_SECONDS=" << seconds << "), " << total << " statements, "
      << std::setprecision(0) << static_cast<double>(total) / elapsed << " statements/s\n";
  out << "[load] by kind:";
  for (int k = 0; k < kKinds; ++k) out << " " << kKindNames[k] << " " << by_kind[k] << ";";
  out << "\n[load] answers: locked-row errors " << locked << " (of " << by_kind[kUpdateShared]
      << " shared UPDATEs, " << shared_committed << " committed), other errors " << faults
      << "\n[load] server memory: peak (VmHWM) " << peak_kb / 1024 << " MiB; resident (VmRSS) "
      << idle_kb / 1024 << " MiB before the logins, " << logged_in_kb / 1024
      << " MiB once all were logged in, " << rss_kb / 1024 << " MiB at the end\n";
  std::cout << out.str() << std::flush;

  EXPECT_EQ(faults, 0);
  EXPECT_GT(by_kind[kUpdateShared], 0);
#if !defined(__SANITIZE_ADDRESS__)
  // 64 logins once left each statement thread holding Argon2's 19 MiB work area for good
  // (about 140 MiB more after the logins). The sanitizer's allocator keeps its own quarantine,
  // so the bound holds for ordinary builds only.
  if (idle_kb > 0 && logged_in_kb > 0) {
    EXPECT_LT(logged_in_kb - idle_kb, 64L * 1024) << "logins left the server this much larger";
  }
#endif
  {
    SCOPED_TRACE("at the end of the load");
    expect_committed_state(clients);
  }
  EXPECT_EQ(server_.stop(), 0) << server_.stderr_text();
  ASSERT_TRUE(server_.start());
  must("USE loaddb", "Database changed to 'loaddb'.");
  {
    SCOPED_TRACE("after a clean restart");
    expect_committed_state(clients);
  }
}

}  // namespace
}  // namespace vorndb::e2e
