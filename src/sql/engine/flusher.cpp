// The background flusher: every flush_interval, one cycle over every open database
// (Database::flush, under the databases lock held shared), and the reports of its failures.
// A failure is reported when it starts, at most once a minute while it lasts, and when the
// table (or log) flushes again.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "sql/engine/engine.h"

namespace vorndb::sql {

void SQLEngine::flusher_loop() {
  std::unique_lock lock(stop_mu_);
  while (!stopping_) {
    if (stop_cv_.wait_for(lock, options_.flush_interval, [this] { return stopping_; })) break;
    lock.unlock();
    try {
      flush_all(true);
    } catch (const std::exception& e) {
      if (options_.log_error) options_.log_error(std::string("Flusher cycle failed: ") + e.what());
    }
    lock.lock();
  }
}

void SQLEngine::flush_once() { flush_all(false); }

void SQLEngine::flush_all(bool periodic) {
  std::scoped_lock cycle(flush_mu_);
  std::shared_lock lock(databases_mu_);
  for (auto& [name, db] : databases_) {
    // Taken before the database's log position (inside flush): see Database::flush.
    const std::uint64_t horizon = tx_manager_.visibility_horizon();
    const Status cut = db->flush(
        horizon, periodic, options_.index_save_interval,
        [&](const std::string& table, const Status& outcome) {
          note_flush_outcome(db->name(), table, outcome);
        });
    if (!cut && options_.log_error) {
      options_.log_error("WAL truncate failed for " + db->name() + ": " + cut.error().message);
    }
    // Failures of tables that no longer exist are over.
    const std::string prefix = db->name() + "/";
    for (auto it = flush_failures_.lower_bound(prefix);
         it != flush_failures_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      std::string table = it->first.substr(prefix.size());
      if (const auto cut_at = table.find(" ("); cut_at != std::string::npos) {
        table.resize(cut_at);
      }
      const bool gone = table != "(log)" && db->catalog().get_table(table) == nullptr;
      it = gone ? flush_failures_.erase(it) : std::next(it);
    }
  }
}

void SQLEngine::note_flush_outcome(const std::string& db, const std::string& table,
                                   const Status& outcome) {
  if (outcome && flush_failures_.empty()) return;  // the common case: nothing to report
  const std::string key = db + "/" + table;
  const auto now = std::chrono::steady_clock::now();
  auto report = [this](const std::string& text) {
    if (options_.log_error) options_.log_error(text);
  };
  const auto it = flush_failures_.find(key);
  if (outcome) {
    if (it == flush_failures_.end()) return;
    report("Flush of " + db + "." + table + " succeeded again after " +
           std::to_string(it->second.failures) + " failed attempts");
    flush_failures_.erase(it);
    return;
  }
  const std::string& text = outcome.error().message;
  if (it == flush_failures_.end()) {
    flush_failures_.emplace(key, FlushFailure{text, now, 1, 0});
    report("Flush failed " + db + "." + table + ": " + text);
    return;
  }
  FlushFailure& f = it->second;
  ++f.failures;
  ++f.unreported;
  if (text != f.message || now - f.reported_at >= kFlushFailureReportInterval) {
    report("Flush failed " + db + "." + table + ": " + text + " (" +
           std::to_string(f.unreported) + " failed attempts since the last report)");
    f.message = text;
    f.reported_at = now;
    f.unreported = 0;
  }
}

void SQLEngine::shutdown(bool final_flush) {
  {
    std::scoped_lock lock(stop_mu_);
    if (abandoned_) return;
    stopping_ = true;
    if (!final_flush) abandoned_ = true;
  }
  stop_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  if (!final_flush) {
    std::shared_lock lock(databases_mu_);
    for (auto& [name, db] : databases_) db->abandon();
    return;
  }
  flush_once();
  std::shared_lock lock(databases_mu_);
  for (auto& [name, db] : databases_) {
    if (Status st = db->sync_log(); !st && options_.log_error) {
      options_.log_error("WAL Sync failed for " + name + ": " + st.error().message);
    }
  }
}

}  // namespace vorndb::sql
