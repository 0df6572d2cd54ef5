// The background flusher: moves memory-table rows and deletions into column files and table
// manifests, saves changed primary indexes, and empties each log once all of it is durable.
//
// One cycle per database (under the engine's databases lock, shared):
//   1. sync the log; note its end position P. Every record before P is already published in
//      its table's memory entry (records are appended inside the table's critical section).
//   2. per table: copy the list (references) and the deletions to persist, append the rows that
//      every snapshot can see (see visibility_horizon) as one batch and commit it in the manifest, append the deletions, then remove exactly the
//      written rows from the list. A failed batch stays in the list for the next cycle.
//   3. save every changed primary index of the database (atomically); the thread's cycles do so
//      at most every index_save_interval, and leave the log whole in the cycles between.
//   4. only when every step succeeded: empty or compact the log through P. When the only steps
//      that did not succeed are failures of particular tables (a column file that cannot be
//      written, an index that cannot be saved), the log keeps just those tables' records
//      before P (WAL::retain_through), so one failing table never keeps the rest of its
//      database's log from being emptied. Its failure is reported when it starts, at most once
//      a minute while it lasts, and when the table flushes again.
// A crash anywhere leaves the log holding every record whose effect is not yet durable.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>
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
  for (auto& [name, db] : databases_) flush_database(*db, periodic);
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

void SQLEngine::flush_database(OpenDatabase& db, bool periodic) {
  auto report = [this](const std::string& text) {
    if (options_.log_error) options_.log_error(text);
  };
  // Order matters: every transaction below the horizon has committed, so all its log records
  // lie before log_end, and the sync below makes them durable. Only such changes may become
  // durable elsewhere (column files, manifests): a deletion persisted ahead of its statement's
  // other records (an UPDATE's new version) would lose the row in a crash.
  const std::uint64_t horizon = tx_manager_.visibility_horizon();
  const std::uint64_t log_end = db.wal.end_position();
  // Why records before log_end may still be needed: changes that wait for a later cycle
  // (`pending`), or tables whose flush failed (`failed`: only their records are kept).
  bool pending = false;
  std::set<std::string> failed;
  // Reported like a failing table: at the start, at most once a minute, and at the recovery.
  const Status log_synced = db.wal.fsync();
  note_flush_outcome(db.name, "(log)", log_synced);
  if (!log_synced) return;  // nothing may move ahead of a log that is not on disk

  std::vector<std::string> names;
  names.reserve(db.catalog.tables().size());
  for (const auto& entry : db.catalog.tables()) names.push_back(entry.first);

  for (const std::string& table : names) {
    const TableSchema* schema = db.catalog.get_table(table);
    if (schema == nullptr) continue;
    // Only rows every snapshot can see may move: the column files keep no creation stamp. Rows
    // of transactions that are still running (or that some running snapshot must not see yet)
    // wait in the list, and so does everything after them, since positions are written in order.
    FlushBatch batch = db.memtable.take_for_flush(table);
    const auto unsettled = std::find_if(batch.rows.begin(), batch.rows.end(), [&](const auto& row) {
      return row->created_tx >= horizon;
    });
    if (unsettled != batch.rows.end()) {
      batch.rows.erase(unsettled, batch.rows.end());
      pending = true;
    }
    // Deletions of transactions at or above the horizon wait for a later cycle.
    std::vector<std::uint64_t> later;
    std::erase_if(batch.deleted_positions, [&](std::uint64_t position) {
      const std::uint64_t stamp = db.memtable.deletion_stamp(table, position).value_or(0);
      const bool settled = stamp == kFinalDeleted || (stamp != 0 && stamp < horizon);
      if (!settled && stamp != 0) later.push_back(position);
      return !settled;
    });
    if (!later.empty()) {
      db.memtable.return_unpersisted(table, later);
      pending = true;
    }
    if (batch.rows.empty() && batch.deleted_positions.empty()) {
      // Nothing left to write (a batch reported failed may have committed after all).
      note_flush_outcome(db.name, table, ok_status());
      continue;
    }
    Status outcome = ok_status();

    if (!batch.rows.empty()) {
      std::vector<ColumnSpec> specs;
      specs.reserve(schema->columns.size());
      for (const auto& c : schema->columns) specs.push_back(ColumnSpec{c.name, c.data_type});
      Status written =
          column_store_.batch_write(db.path, table, specs, batch.rows, batch.first_row_id);
      if (!written) {
        note_flush_outcome(db.name, table, written);
        db.memtable.return_unpersisted(table, batch.deleted_positions);
        failed.insert(table);
        // A manifest append that failed and could not be taken back may still have committed
        // the batch: the files are the truth, so rows they already hold leave the list.
        column_store_.forget_table(db.path, table);
        auto state = column_store_.table_state(db.path, table);
        if (state && (*state)->row_count > batch.first_row_id) {
          const std::uint64_t committed =
              std::min<std::uint64_t>((*state)->row_count - batch.first_row_id, batch.rows.size());
          // The rows it cannot remove stay listed and are flushed again, harmlessly: the
          // manifest's row count decides which positions exist.
          (void)db.memtable.complete_flush(table, committed);
        }
        continue;
      }
    }
    if (!batch.deleted_positions.empty()) {
      Status persisted = column_store_.append_deleted(db.path, table, batch.deleted_positions);
      if (!persisted) {
        db.memtable.return_unpersisted(table, batch.deleted_positions);
        failed.insert(table);
        outcome = persisted;
      }
    }
    if (!batch.rows.empty()) {
      // Before the rows leave the list, so that a reader whose snapshot counts them as flushed
      // finds them in the cached columns too (get_column re-reads a column that is too short).
      extend_columns(db.name, *schema, batch.first_row_id, batch.rows);
      if (Status done = db.memtable.complete_flush(table, batch.rows.size()); !done) {
        failed.insert(table);
        if (outcome) outcome = done;
      }
    }
    note_flush_outcome(db.name, table, outcome);
  }

  // Save changed indexes of this database; the log keeps their keys until they are saved.
  std::vector<std::pair<std::string, std::shared_ptr<IndexHandle>>> indexes;  // (table, index)
  {
    const std::string prefix = db.name + "/";
    std::shared_lock cache_lock(index_cache_mu_);
    for (const auto& [key, handle] : index_cache_) {
      if (key.compare(0, prefix.size(), prefix) == 0 && handle->index.dirty()) {
        indexes.emplace_back(key.substr(prefix.size()), handle);
      }
    }
  }
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [table, handle] : indexes) {
    if (periodic && now - handle->saved_at < options_.index_save_interval) {
      pending = true;  // the log keeps the keys until the next save
      continue;
    }
    // The log is synced after the index state is taken: see PrimaryIndex::save.
    const Status saved = handle->index.save([&db] { return db.wal.fsync(); });
    note_flush_outcome(db.name, table + " (primary index)", saved);
    if (!saved) {
      failed.insert(table);
      continue;
    }
    handle->saved_at = now;
  }

  // Failures of tables that no longer exist are over.
  const std::string prefix = db.name + "/";
  for (auto it = flush_failures_.lower_bound(prefix);
       it != flush_failures_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    std::string table = it->first.substr(prefix.size());
    if (const auto cut = table.find(" ("); cut != std::string::npos) table.resize(cut);
    it = db.catalog.get_table(table) == nullptr ? flush_failures_.erase(it) : std::next(it);
  }

  if (pending) return;
  // An explicit flush (CREATE TABLE waiting for a dropped table's records to leave, BACKUP,
  // shutdown) rewrites the log even for a few bytes; the thread's cycles wait for enough.
  Status st = failed.empty() ? db.wal.truncate_through(log_end)
                             : db.wal.retain_through(log_end, failed, !periodic);
  if (!st) report("WAL truncate failed for " + db.name + ": " + st.error().message);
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
    for (auto& [name, db] : databases_) db->wal.abandon();
    return;
  }
  flush_once();
  std::shared_lock lock(databases_mu_);
  for (auto& [name, db] : databases_) {
    if (Status st = db->wal.fsync(); !st && options_.log_error) {
      options_.log_error("WAL Sync failed for " + name + ": " + st.error().message);
    }
  }
}

}  // namespace vorndb::sql
