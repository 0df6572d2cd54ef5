// Crash loop: client threads write to a real server while it is killed with SIGKILL at random
// moments and restarted, again and again.
//
// Each writer thread owns a range of keys of table items (INT primary key) and the rows of table
// serials (SERIAL primary key) whose tag it wrote, so the state of everything it owns after any
// prefix of its statements is known exactly. The server acknowledges a statement before its log
// records are synced, so the statements acknowledged within the last flusher cycle before a kill
// may be lost; after every restart each writer's rows must therefore be the state after some
// prefix of its statements that holds every statement acknowledged more than kSettleMargin
// before the kill (the one statement in flight at the kill may be kept too; a multi-row INSERT
// outside the settled prefix may be cut after any of its rows). Besides: no key occurs twice,
// a point lookup finds what the scan shows, and a Serial number once seen on a row is never
// given to another row, nor does a row's number change.
//
// With storage.sync_commit on, a statement is acknowledged only once it is on disk, so the
// window is empty: every statement acknowledged before the kill must be kept.
//
// The suite runs a short form (3 kills) in both modes. Long form, with the seed of a run to
// repeat its choices of statements and kill moments:
//   VORNDB_CRASH_ITERATIONS=30 VORNDB_CRASH_SEED=12345 build/tests/e2e_test
//     --gtest_filter='*CrashLoopE2E*'        (or '*CrashLoopE2E*SyncCommit' for one mode)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"
#include "table_json.h"

namespace vorndb::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// More than one flusher cycle (200 ms), with room for a slow machine.
constexpr auto kSettleMargin = std::chrono::seconds(1);
constexpr int kWriters = 4;
constexpr int kKeysPerWriter = 120;
constexpr int kKeyStride = 1000;  // writer w owns items ids w*1000+1 .. w*1000+120
constexpr std::int32_t kValueStride = 100'000'000;  // writer w's versions and tags: w*1e8 + n
constexpr int kMaxShownPerKind = 5;

long env_long(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

// The note column is a function of the version (or tag), so a row mixing two versions shows.
std::string note_for(std::int32_t value) {
  return "n" + std::to_string(value) + std::string(static_cast<std::size_t>(value % 23), 'x');
}

bool is_locked_message(const std::string& text) {
  return text.starts_with("Error: Row ") && text.ends_with(" is locked by another transaction.");
}

// A row owned by one writer: an items row by id, or a serials row by tag. The value is the
// items row's version, or the serials row's tag.
enum class Table { kItems, kSerials };
using Key = std::pair<Table, std::int32_t>;
using State = std::map<Key, std::int32_t>;

struct Change {
  Key key;
  std::optional<std::int32_t> value;  // nullopt: the row is removed
};

struct Statement {
  std::string sql;
  std::string want;
  std::vector<Change> changes;  // in row order
  bool acknowledged = false;
  Clock::time_point acked_at;
};

void apply(State& state, const Change& change) {
  if (change.value) {
    state[change.key] = *change.value;
  } else {
    state.erase(change.key);
  }
}

std::optional<std::int32_t> lookup(const State& state, const Key& key) {
  auto it = state.find(key);
  if (it == state.end()) return std::nullopt;
  return it->second;
}

// One writer thread's work over the whole run. Touched only by its thread while it runs and by
// the test's main thread between runs.
struct Writer {
  int index = 0;
  std::mt19937_64 rng;
  std::int32_t counter = 0;    // last number used for a version or a tag
  State base;                  // the observed state when this round began
  State believed;              // base plus every acknowledged statement of this round
  std::vector<Statement> log;  // this round: acknowledged statements, then at most one in flight
  std::vector<std::string> unexpected;
  long locked = 0;

  std::int32_t next_value() { return index * kValueStride + ++counter; }
  std::int32_t key_id(int k) const { return index * kKeyStride + k + 1; }

  // A random id of this writer's range that is (or is not) present; nullopt after some misses.
  std::optional<std::int32_t> pick_id(bool present, const std::set<std::int32_t>& taken = {}) {
    for (int attempt = 0; attempt < 40; ++attempt) {
      const std::int32_t id = key_id(static_cast<int>(rng() % kKeysPerWriter));
      if (believed.contains({Table::kItems, id}) == present && !taken.contains(id)) return id;
    }
    return std::nullopt;
  }

  std::optional<std::int32_t> pick_serial_tag() {
    const std::int32_t from = index * kValueStride + 1 +
                              static_cast<std::int32_t>(rng() % static_cast<unsigned>(counter + 1));
    auto it = believed.lower_bound({Table::kSerials, from});
    if (it == believed.end() || it->first.first != Table::kSerials) return std::nullopt;
    return it->first.second;
  }

  Statement item_insert(int rows) {
    Statement s;
    std::set<std::int32_t> ids;
    for (int r = 0; r < rows; ++r) {
      if (auto id = pick_id(false, ids)) ids.insert(*id);
    }
    const bool with_columns = rng() % 2 == 0;
    s.sql =
        with_columns ? "INSERT INTO items (id, ver, note) VALUES " : "INSERT INTO items VALUES ";
    bool first = true;
    for (std::int32_t id : ids) {
      const std::int32_t ver = next_value();
      s.sql += (first ? "(" : ", (") + std::to_string(id) + ", " + std::to_string(ver) + ", '" +
               note_for(ver) + "')";
      first = false;
      s.changes.push_back({{Table::kItems, id}, ver});
    }
    s.want = "Inserted " + std::to_string(ids.size()) + " rows";
    return s;
  }

  Statement item_update(std::int32_t id) {
    const std::int32_t ver = next_value();
    Statement s;
    s.sql = "UPDATE items SET ver = " + std::to_string(ver) + ", note = '" + note_for(ver) +
            "' WHERE id = " + std::to_string(id);
    s.want = "Query OK. 1 rows updated.";
    s.changes.push_back({{Table::kItems, id}, ver});
    return s;
  }

  Statement item_delete(std::int32_t id) {
    Statement s;
    s.sql = "DELETE FROM items WHERE id = " + std::to_string(id);
    s.want = "Query OK. 1 rows deleted.";
    s.changes.push_back({{Table::kItems, id}, std::nullopt});
    return s;
  }

  Statement serial_insert(int rows) {
    Statement s;
    s.sql = "INSERT INTO serials (tag, note) VALUES ";
    for (int r = 0; r < rows; ++r) {
      const std::int32_t tag = next_value();
      s.sql += (r == 0 ? "(" : ", (") + std::to_string(tag) + ", '" + note_for(tag) + "')";
      s.changes.push_back({{Table::kSerials, tag}, tag});
    }
    s.want = "Inserted " + std::to_string(rows) + " rows";
    return s;
  }

  Statement serial_delete(std::int32_t tag) {
    Statement s;
    s.sql = "DELETE FROM serials WHERE tag = " + std::to_string(tag);
    s.want = "Query OK. 1 rows deleted.";
    s.changes.push_back({{Table::kSerials, tag}, std::nullopt});
    return s;
  }

  // The next statement of the mix, possible in the believed state: 10% multi-row and 10%
  // single-row INSERT, 35% UPDATE and 30% DELETE by key of items, 12% INSERT (1 to 3 rows) and
  // 3% DELETE of serials. An INSERT with no free key left becomes a DELETE, an UPDATE or DELETE
  // with no row left an INSERT.
  Statement next_statement() {
    const unsigned roll = static_cast<unsigned>(rng() % 100);
    if (roll < 20) {
      Statement s = item_insert(roll < 10 ? 2 + static_cast<int>(rng() % 4) : 1);
      if (!s.changes.empty()) return s;
      if (auto id = pick_id(true)) return item_delete(*id);
    } else if (roll < 85) {
      if (auto id = pick_id(true)) return roll < 55 ? item_update(*id) : item_delete(*id);
      Statement s = item_insert(1 + static_cast<int>(rng() % 3));
      if (!s.changes.empty()) return s;
    } else if (roll < 97) {
      return serial_insert(1 + static_cast<int>(rng() % 3));
    } else if (auto tag = pick_serial_tag()) {
      return serial_delete(*tag);
    }
    return serial_insert(1);
  }

  // Runs statements until `stop` is set, an answer fails (the server is gone) or an answer is
  // neither the wanted one nor the locked-row message.
  void run(const ServerProcess& server, const std::atomic<bool>& stop, std::atomic<int>& ready) {
    auto db = server.connect();
    if (!db.ok()) {
      unexpected.push_back("connect: " + db.error().to_string());
      ++ready;
      return;
    }
    auto use = db->query("USE crash");
    ++ready;
    if (!use.ok() || *use != "Database changed to 'crash'.") {
      unexpected.push_back("USE crash: " + answer_text(use));
      return;
    }
    while (!stop) {
      Statement s = next_statement();
      auto answer = db->query(s.sql);
      if (!answer.ok()) {
        log.push_back(std::move(s));  // in flight: it may or may not have taken effect
        return;
      }
      if (*answer == s.want) {
        s.acknowledged = true;
        s.acked_at = Clock::now();
        for (const Change& c : s.changes) apply(believed, c);
        log.push_back(std::move(s));
      } else if (is_locked_message(*answer)) {
        ++locked;  // nothing of a one-row statement took effect
      } else {
        unexpected.push_back(s.sql + " -> " + *answer);
        return;
      }
    }
  }
};

struct Figures {
  long iterations = 0;
  long acknowledged = 0;
  long in_flight = 0;
  long in_flight_kept = 0;
  long lost_in_window = 0;   // acknowledged statements inside the window that were not kept
  long partial_inserts = 0;  // multi-row INSERTs inside the window kept in part
  long locked = 0;
  // Faults.
  long lost_beyond_window = 0;
  long resurrected = 0;
  long phantom = 0;
  long non_prefix = 0;
  long duplicate_keys = 0;
  long serial_repeats = 0;
  long serial_renumbered = 0;
  long lookup_mismatches = 0;
  long unexpected_replies = 0;
  long server_exits = 0;

  long faults() const {
    return lost_beyond_window + resurrected + phantom + non_prefix + duplicate_keys +
           serial_repeats + serial_renumbered + lookup_mismatches + unexpected_replies +
           server_exits;
  }
};

// The parameter: whether the server runs with storage.sync_commit on.
class CrashLoopE2E : public testing::TestWithParam<bool> {
 protected:
  static ServerOptions options_for(bool sync_commit) {
    ServerOptions options;
    if (sync_commit) options.extra_env.emplace_back("VORNDB__STORAGE__SYNC_COMMIT", "true");
    return options;
  }
  // How long before a kill an acknowledged statement must be kept.
  std::chrono::milliseconds settle_margin() const {
    return GetParam() ? std::chrono::milliseconds(0) : kSettleMargin;
  }

  void SetUp() override {
    ASSERT_TRUE(server_.start());
    must("CREATE DATABASE crash", "Query OK. Database 'crash' created.");
    must("USE crash", "Database changed to 'crash'.");
    must("CREATE TABLE items (id INT PRIMARY KEY, ver INT, note TEXT)",
         "Query OK. Table 'items' created.");
    must("CREATE TABLE serials (sid SERIAL PRIMARY KEY, tag INT, note TEXT)",
         "Query OK. Table 'serials' created.");
  }

  void must(const std::string& sql, const std::string& want) {
    ASSERT_EQ(answer_text(server_.query(sql)), want) << sql;
  }

  // Counts a fault in `counter` and shows the first few of each kind.
  void fault(long& counter, const std::string& text) {
    ++counter;
    if (shown_[&counter]++ < kMaxShownPerKind) ADD_FAILURE() << text;
  }

  // Runs every writer until `stop_at` returns (it may kill the server first).
  template <typename StopAt>
  void run_round(std::vector<Writer>& writers, StopAt stop_at) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (Writer& w : writers) {
      w.base = w.believed;
      w.log.clear();
      threads.emplace_back([&] { w.run(server_, stop, ready); });
    }
    wait_until([&] { return ready == kWriters; }, std::chrono::seconds(60));
    stop_at();
    stop = true;
    for (std::thread& t : threads) t.join();
    for (Writer& w : writers) {
      for (const std::string& u : w.unexpected) {
        fault(figures_.unexpected_replies,
              "writer " + std::to_string(w.index) + ": unexpected answer: " + u);
      }
      w.unexpected.clear();
      figures_.locked += w.locked;
      w.locked = 0;
    }
  }

  // Reads both tables after a restart and checks every writer against its statements; statements
  // acknowledged before `settled_before` must all be kept. Every writer's model becomes what was
  // found.
  void check(std::vector<Writer>& writers, Clock::time_point settled_before) {
    auto items = server_.query("SELECT id, ver, note FROM items ORDER BY id");
    auto serials = server_.query("SELECT sid, tag, note FROM serials ORDER BY sid");
    ASSERT_TRUE(items.ok() && serials.ok()) << answer_text(items) << "\n" << answer_text(serials);
    auto item_rows = table_rows(*items);
    auto serial_rows = table_rows(*serials);
    ASSERT_TRUE(item_rows && serial_rows) << *items << "\n" << *serials;

    std::vector<State> observed(kWriters);
    std::map<std::int32_t, std::vector<std::string>> item_by_id;
    auto owner_of_value = [](std::int32_t v) { return v / kValueStride; };
    for (const auto& row : *item_rows) {
      ASSERT_EQ(row.size(), 3u);
      const std::int32_t id = std::stoi(row[0]);
      const std::int32_t ver = std::stoi(row[1]);
      const int w = (id - 1) / kKeyStride;
      if (item_by_id.contains(id)) {
        fault(figures_.duplicate_keys,
              "items: key " + std::to_string(id) + " occurs more than once");
        continue;
      }
      item_by_id[id] = row;
      if (id < 1 || w >= kWriters || (id - 1) % kKeyStride >= kKeysPerWriter ||
          owner_of_value(ver) != w || row[2] != note_for(ver)) {
        fault(figures_.phantom,
              "items: a row no statement wrote: " + row[0] + ", " + row[1] + ", " + row[2]);
        continue;
      }
      observed[static_cast<std::size_t>(w)][{Table::kItems, id}] = ver;
    }
    std::set<std::int32_t> sids;
    for (const auto& row : *serial_rows) {
      ASSERT_EQ(row.size(), 3u);
      const std::int32_t sid = std::stoi(row[0]);
      const std::int32_t tag = std::stoi(row[1]);
      const int w = owner_of_value(tag);
      if (!sids.insert(sid).second) {
        fault(figures_.duplicate_keys, "serials: key " + row[0] + " occurs more than once");
        continue;
      }
      if (auto it = sid_tag_.find(sid); it != sid_tag_.end() && it->second != tag) {
        fault(figures_.serial_repeats, "serials: number " + row[0] + " was given to tag " +
                                           std::to_string(it->second) + " and now to tag " +
                                           row[1]);
      }
      if (auto it = tag_sid_.find(tag); it != tag_sid_.end() && it->second != sid) {
        fault(figures_.serial_renumbered, "serials: the row of tag " + row[1] + " was numbered " +
                                              std::to_string(it->second) + " and is now numbered " +
                                              row[0]);
      }
      sid_tag_.emplace(sid, tag);
      tag_sid_.emplace(tag, sid);
      const Key key{Table::kSerials, tag};
      if (w < 0 || w >= kWriters || row[2] != note_for(tag) ||
          observed[static_cast<std::size_t>(w)].contains(key)) {
        fault(figures_.phantom, "serials: a row no statement wrote (or a second copy): " + row[0] +
                                    ", " + row[1] + ", " + row[2]);
        continue;
      }
      observed[static_cast<std::size_t>(w)][key] = tag;
    }

    for (Writer& w : writers)
      match_prefix(w, observed[static_cast<std::size_t>(w.index)], settled_before);

    // The key path agrees with the scan, for present and absent keys.
    std::mt19937_64 pick(static_cast<std::uint64_t>(figures_.iterations) * 7919u);
    for (const Writer& w : writers) {
      for (int probe = 0; probe < 4; ++probe) {
        const std::int32_t id = w.key_id(static_cast<int>(pick() % kKeysPerWriter));
        auto answer =
            server_.query("SELECT id, ver, note FROM items WHERE id = " + std::to_string(id));
        auto rows = answer.ok() ? table_rows(*answer) : std::nullopt;
        TableRows want;
        if (auto it = item_by_id.find(id); it != item_by_id.end()) want.push_back(it->second);
        if (!rows || *rows != want) {
          fault(figures_.lookup_mismatches, "items: the lookup of key " + std::to_string(id) +
                                                " disagrees with the scan: " + answer_text(answer));
        }
      }
    }
  }

  // Finds the longest prefix of the writer's statements (at least every settled one) whose state
  // is `observed`; classifies the difference when there is none. The writer continues from
  // `observed` either way.
  void match_prefix(Writer& w, const State& observed, Clock::time_point settled_before) {
    std::size_t settled = 0;
    long acked = 0;
    for (const Statement& s : w.log) {
      if (!s.acknowledged) {
        ++figures_.in_flight;
        continue;
      }
      ++acked;
      if (s.acked_at < settled_before) settled = static_cast<std::size_t>(acked);
    }
    figures_.acknowledged += acked;

    // mismatch = number of keys where the model differs from what was found, kept up to date
    // one change at a time.
    State model = w.base;
    std::size_t mismatch = 0;
    {
      std::set<Key> keys;
      for (const auto& [k, v] : model) keys.insert(k);
      for (const auto& [k, v] : observed) keys.insert(k);
      for (const Key& k : keys) mismatch += lookup(model, k) != lookup(observed, k) ? 1 : 0;
    }
    auto change_model = [&](const Change& c) {
      mismatch -= lookup(model, c.key) != lookup(observed, c.key) ? 1 : 0;
      mismatch += c.value != lookup(observed, c.key) ? 1 : 0;
      apply(model, c);
    };
    std::optional<std::size_t> kept;      // statements kept whole, at least the settled ones
    std::optional<std::size_t> kept_any;  // the same without the lower bound (for the report)
    bool partial = false;
    const std::size_t n = w.log.size();
    for (std::size_t p = 0;; ++p) {
      if (mismatch == 0) {
        kept_any = p;
        if (p >= settled) {
          kept = p;
          partial = false;
        }
      }
      if (p == n) break;
      const auto& changes = w.log[p].changes;
      for (std::size_t i = 0; i < changes.size(); ++i) {
        change_model(changes[i]);
        if (i + 1 < changes.size() && mismatch == 0) {
          kept_any = p;
          if (p >= settled) {
            kept = p;
            partial = true;
          }
        }
      }
    }

    if (kept) {
      const long kept_acked =
          static_cast<long>(std::min<std::size_t>(*kept, static_cast<std::size_t>(acked)));
      figures_.lost_in_window += acked - kept_acked;
      figures_.in_flight_kept += *kept > static_cast<std::size_t>(acked) ? 1 : 0;
      figures_.partial_inserts += partial ? 1 : 0;
    } else {
      if (kept_any && settled_before != Clock::time_point::max()) {
        // A clean prefix, only too short: the window was longer than the settle margin.
        const auto first_lost = w.log[*kept_any].acked_at;
        std::cout << "[crash loop] writer " << w.index << " kept " << *kept_any << " of " << acked
                  << " acknowledged statements (" << settled
                  << " settled); the first lost one was acknowledged "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         settled_before + settle_margin() - first_lost)
                         .count()
                  << " ms before the kill\n";
      }
      classify(w, observed, settled);
    }
    w.base = observed;
    w.believed = observed;
    w.log.clear();
  }

  // No allowed prefix gives `observed`: counts, key by key, what is wrong.
  void classify(const Writer& w, const State& observed, std::size_t settled) {
    std::map<Key, std::set<std::optional<std::int32_t>>> older;    // states before `settled`
    std::map<Key, std::set<std::optional<std::int32_t>>> allowed;  // states from `settled` on
    State model = w.base;
    std::set<Key> keys;
    for (const auto& [k, v] : model) keys.insert(k);
    for (const auto& [k, v] : observed) keys.insert(k);
    for (const Statement& s : w.log) {
      for (const Change& c : s.changes) keys.insert(c.key);
    }
    for (const Key& k : keys) older[k].insert(lookup(model, k));
    for (std::size_t p = 0; p < settled; ++p) {
      for (const Change& c : w.log[p].changes) {
        apply(model, c);
        older[c.key].insert(c.value);
      }
    }
    for (const Key& k : keys) allowed[k].insert(lookup(model, k));
    for (std::size_t p = settled; p < w.log.size(); ++p) {
      for (const Change& c : w.log[p].changes) allowed[c.key].insert(c.value);
    }
    bool any = false;
    for (const Key& k : keys) {
      const auto found = lookup(observed, k);
      if (allowed[k].contains(found)) continue;
      any = true;
      const std::string what =
          std::string(k.first == Table::kItems ? "items key " : "serials tag ") +
          std::to_string(k.second) + ": found " +
          (found ? std::to_string(*found) : std::string("no row"));
      if (!found) {
        fault(figures_.lost_beyond_window,
              "writer " + std::to_string(w.index) + ": a settled row was lost: " + what);
      } else if (older[k].contains(found)) {
        fault(figures_.resurrected, "writer " + std::to_string(w.index) +
                                        ": a deleted row or an old version came back: " + what);
      } else {
        fault(figures_.phantom,
              "writer " + std::to_string(w.index) + ": a value no statement wrote: " + what);
      }
    }
    if (!any) {
      fault(figures_.non_prefix,
            "writer " + std::to_string(w.index) +
                ": every row is a state its statements passed through, but not all the same one");
    }
  }

  void print_figures(std::uint64_t seed) const {
    const Figures& f = figures_;
    std::ostringstream out;
    out << "[crash loop] seed " << seed << " (VORNDB_CRASH_SEED), iterations " << f.iterations
        << " (VORNDB_CRASH_ITERATIONS), writers " << kWriters << ", sync_commit "
        << (GetParam() ? "on" : "off") << "\n"
        << "[crash loop] statements acknowledged " << f.acknowledged << ", locked-row answers "
        << f.locked << ", in flight at a kill " << f.in_flight << " (kept " << f.in_flight_kept
        << ")\n"
        << "[crash loop] within the window: acknowledged statements not kept " << f.lost_in_window
        << ", multi-row inserts kept in part " << f.partial_inserts << "\n"
        << "[crash loop] faults: rows lost beyond the window " << f.lost_beyond_window
        << ", rows resurrected " << f.resurrected << ", rows no statement wrote " << f.phantom
        << ", states of no prefix " << f.non_prefix << ", duplicate keys " << f.duplicate_keys
        << ", serial repeats " << f.serial_repeats << ", serials renumbered " << f.serial_renumbered
        << ", lookup/scan mismatches " << f.lookup_mismatches << ", unexpected answers "
        << f.unexpected_replies << "\n";
    std::cout << out.str() << std::flush;
  }

  ServerProcess server_{options_for(GetParam())};
  Figures figures_;
  std::map<const long*, int> shown_;              // faults shown per counter of figures_
  std::map<std::int32_t, std::int32_t> sid_tag_;  // every Serial number seen -> its row's tag
  std::map<std::int32_t, std::int32_t> tag_sid_;
};

TEST_P(CrashLoopE2E, KilledServerKeepsSettledStatementsAndNeverRepeatsASerial) {
  const long iterations = std::max(1L, env_long("VORNDB_CRASH_ITERATIONS", 3));
  const std::uint64_t seed = std::getenv("VORNDB_CRASH_SEED") != nullptr
                                 ? static_cast<std::uint64_t>(env_long("VORNDB_CRASH_SEED", 0))
                                 : std::random_device{}();
  std::cout << "[crash loop] seed " << seed << "\n" << std::flush;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<Writer> writers(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers[static_cast<std::size_t>(i)].index = i;
    writers[static_cast<std::size_t>(i)].rng.seed(seed * 31 + static_cast<std::uint64_t>(i) + 1);
  }

  for (long it = 0; it < iterations && !HasFatalFailure(); ++it) {
    const auto run_for = std::chrono::milliseconds(100 + rng() % 2400);
    Clock::time_point killed_at;
    run_round(writers, [&] {
      const auto began = Clock::now();
      wait_until([&] { return Clock::now() - began >= run_for; }, run_for * 2);
      if (!server_.running()) {
        fault(figures_.server_exits,
              "the server ended by itself; standard error:\n" + server_.stderr_text());
      }
      killed_at = Clock::now();
      server_.kill();
    });
    ++figures_.iterations;
    ASSERT_TRUE(server_.start()) << "restart " << it + 1;
    ASSERT_EQ(answer_text(server_.query("USE crash")), "Database changed to 'crash'.");
    SCOPED_TRACE("after kill " + std::to_string(it + 1));
    const long faults_before = figures_.faults();
    const long acked_before = figures_.acknowledged;
    check(writers, killed_at - settle_margin());
    if (figures_.faults() != faults_before) {
      std::cout << "[crash loop] kill " << it + 1 << " after " << run_for.count() << " ms of "
                << figures_.acknowledged - acked_before
                << " acknowledged statements: " << figures_.faults() - faults_before << " faults\n"
                << std::flush;
    }
  }

  // A clean stop keeps every acknowledged statement.
  if (!HasFatalFailure()) {
    run_round(writers, [&] {
      const auto began = Clock::now();
      wait_until([&] { return Clock::now() - began >= std::chrono::milliseconds(300); });
    });
    EXPECT_EQ(server_.stop(), 0) << server_.stderr_text();
    ASSERT_TRUE(server_.start());
    ASSERT_EQ(answer_text(server_.query("USE crash")), "Database changed to 'crash'.");
    SCOPED_TRACE("after a clean stop");
    check(writers, Clock::time_point::max());
  }

  print_figures(seed);
  EXPECT_EQ(figures_.faults(), 0) << "seed " << seed;
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashLoopE2E, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "SyncCommit" : "AnswerBeforeSync";
                         });

}  // namespace
}  // namespace vorndb::e2e
