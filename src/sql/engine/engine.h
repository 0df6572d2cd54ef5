// SQLEngine: runs parsed statements for sessions and owns the shared state they work on: the
// system catalog, the open databases (each a Database, the one owner of its storage), the
// transaction manager and the flusher thread.
//
// Locks (outermost first; never taken in another order):
//   1. system_catalog_mu_   the system catalog (accounts, database list). Never held while
//                           databases_mu_ is taken.
//   2. flush_mu_            serialises flusher cycles; guards flush_failures_. flush_once()
//                           must never be called with the databases lock held.
//   3. databases_mu_        the map of open databases. SELECT, INSERT, UPDATE, DELETE, BACKUP,
//                           SHOW TABLES, DESCRIBE and each flusher cycle hold it shared for
//                           their whole run; opening a database and the table-changing
//                           statements (CREATE/DROP TABLE, DROP DATABASE, RESTORE) hold it
//                           exclusively.
//   4. the locks of a Database (see storage/database.h), then the leaf locks of
//      TransactionManager and ColumnStore.
// No lock is held across column-file I/O except databases_mu_ (shared) and, in the flusher,
// flush_mu_ and the database's own flush lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/rights.h"
#include "catalog/system_catalog.h"
#include "sql/ast.h"
#include "storage/chacha20.h"
#include "storage/column_data.h"
#include "storage/column_store.h"
#include "storage/database.h"
#include "storage/memory.h"
#include "storage/wal.h"
#include "transaction/transaction_manager.h"
#include "types/result.h"
#include "types/result_column.h"
#include "types/value.h"

namespace vorndb::sql {

// Per-connection state, owned by the connection and lent to one statement at a time.
struct Session {
  std::optional<std::string> current_db;
  std::optional<std::string> user;
  // Whether a result may come as typed columns (TableResult::columns): set by a caller that
  // sends results on, which reads either form.
  bool result_columns = false;
};

// One row of a result: values in header order.
using ResultRow = std::vector<Value>;

struct MessageResult {
  std::string text;
  friend bool operator==(const MessageResult&, const MessageResult&) = default;
};
struct RowsResult {
  std::vector<ResultRow> rows;
  friend bool operator==(const RowsResult&, const RowsResult&) = default;
};
struct TableResult {
  std::vector<std::string> headers;
  std::vector<ResultRow> rows;
  // Each column's value kind where the statement knows it (a table column, a listed text):
  // Null for a column whose kind only its values tell (an aggregate, a computed item), and
  // empty when none is known. Only the structured exchange sends it.
  std::vector<Value::Kind> kinds;
  // With Session::result_columns, a result (a grouped one of the typed path) may come as one
  // typed column per header instead of rows (rows is empty then): row r is columns[0].at(r),
  // columns[1].at(r), ...
  std::vector<ResultColumn> columns;
  friend bool operator==(const TableResult&, const TableResult&) = default;
};
// The rows of `t`, whichever form they came in (the columns made into rows).
inline std::vector<ResultRow> take_rows(TableResult&& t) {
  if (t.columns.empty()) return std::move(t.rows);
  std::vector<ResultRow> rows(t.columns.front().size());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    rows[r].reserve(t.columns.size());
    for (const ResultColumn& c : t.columns) rows[r].push_back(c.at(r));
  }
  return rows;
}

// The outcome of one statement; the variant index is its kind (Message, Rows, Table).
using ExecResult = std::variant<MessageResult, RowsResult, TableResult>;

inline ExecResult message(std::string text) { return MessageResult{std::move(text)}; }

// The text of a statement refused on `database` for `user`: it "lacks the <right> right on"
// the database when `lacking` names that right, it "has no right on" it otherwise; `why`, when
// given, is added in parentheses.
std::string access_denied(std::string_view user, std::string_view database,
                          std::optional<Right> lacking, std::string_view why = {});

struct EngineOptions {
  std::string data_dir = "data";
  ChaChaKey encryption_key{};
  std::chrono::milliseconds flush_interval{200};
  // The flusher thread saves a changed primary index at most this often: a save writes the
  // whole index, and until it does, the log keeps the records whose keys the saved file lacks
  // (replay puts them back). flush_once() and shutdown always save.
  std::chrono::milliseconds index_save_interval{2000};
  bool start_flusher = true;  // tests drive flush_once() themselves when false
  // Called for the audit event of every executed statement (user, db, stmt label, micros) and
  // for the flusher's error events (message). Both may be empty.
  std::function<void(std::string_view user, std::string_view db, std::string_view stmt,
                     std::uint64_t micros)>
      audit;
  std::function<void(std::string_view message)> log_error;
  // Answer a changing statement only once its log records are on the device (WAL::sync_through).
  bool sync_commit = false;
  // The data directory may have been written by a build without rights: a missing rights file
  // then gives every account ALL on every database (Rights::open). The server clears it when
  // the directory shows that a build with rights has run there before.
  bool rights_upgrade = true;
};

class SQLEngine {
 public:
  // Creates the "system" database when the system catalog lacks it, opens it, and starts the
  // flusher thread (unless options.start_flusher is false). Gives the error of creating or
  // listing the system database; one that exists but cannot be opened is reported through
  // options.log_error and stays closed (every other database is served all the same, and its
  // next use tries again).
  static Result<std::unique_ptr<SQLEngine>> open(std::shared_ptr<SystemCatalog> system_catalog,
                                                 std::shared_ptr<std::mutex> system_catalog_mu,
                                                 EngineOptions options);
  // Stops the flusher after a last cycle and syncs every log (see shutdown()).
  ~SQLEngine();
  SQLEngine(const SQLEngine&) = delete;
  SQLEngine& operator=(const SQLEngine&) = delete;

  // Runs one statement as one transaction; every failure is a MessageResult. A statement the
  // session's user holds no right for is refused before it does anything (see refusal()).
  ExecResult execute(Statement statement, Session& session);

  // ---- For the executors ----
  const std::string& data_dir() const { return options_.data_dir; }
  std::string db_path(std::string_view db) const;
  std::string table_dir(std::string_view db, std::string_view table) const;

  SystemCatalog& system_catalog() { return *system_catalog_; }
  std::mutex& system_catalog_mutex() { return *system_catalog_mu_; }
  // The accounts' rights on databases (thread-safe on its own; see catalog/rights.h), and how
  // its file was found when the engine opened.
  Rights& rights() { return *rights_opened_.rights; }
  const Rights::Opened& rights_opened() const { return rights_opened_; }

  // The open databases, held shared for one statement or listing: every Database found
  // through it stays open, with its catalog unchanged, while the holder lives.
  class SharedDatabases {
   public:
    // The open database `name`, or null.
    Database* find(std::string_view name) const { return engine_->find_database(name); }

   private:
    friend class SQLEngine;
    explicit SharedDatabases(SQLEngine& engine) : engine_(&engine), lock_(engine.databases_mu_) {}
    SQLEngine* engine_;
    std::shared_lock<std::shared_mutex> lock_;
  };
  // The open databases, held exclusively for a statement that opens or closes one or changes
  // its tables.
  class ExclusiveDatabases {
   public:
    Database* find(std::string_view name) const { return engine_->find_database(name); }
    // Opens `name` (Database::open); success when already open. "Database '{}' directory does
    // not exist" when its folder is missing.
    Status open(const std::string& name) { return engine_->load_database_locked(name); }
    // Closes the open entry, writing out its log (DROP DATABASE, RESTORE).
    void close(const std::string& name) { engine_->close_database_locked(name); }
    // Lets go early (a statement that waits for a flush and tries again).
    void unlock() { lock_.unlock(); }

   private:
    friend class SQLEngine;
    explicit ExclusiveDatabases(SQLEngine& engine)
        : engine_(&engine), lock_(engine.databases_mu_) {}
    SQLEngine* engine_;
    std::unique_lock<std::shared_mutex> lock_;
  };
  SharedDatabases databases_shared() { return SharedDatabases(*this); }
  ExclusiveDatabases databases_exclusive() { return ExclusiveDatabases(*this); }
  // Opens `name` unless it is open. Takes the databases lock exclusively: the caller must not
  // hold it.
  Status load_database(const std::string& name);

  ColumnStore& column_store() { return column_store_; }
  TransactionManager& tx_manager() { return tx_manager_; }

  // ---- Flushing ----
  // One flusher cycle over every open database: syncs each log, writes each table's memory rows
  // and deletions to its column files and manifest, saves changed primary indexes, and empties
  // (or compacts) each log once everything in it is durable. Safe to call from any thread; cycles
  // never overlap.
  void flush_once();
  // Stops the flusher thread, runs a last cycle and syncs every log. Idempotent. With
  // `final_flush` false the thread is stopped and every log is closed without writing out its
  // buffer: what a killed process leaves behind (crash tests); nothing is flushed afterwards.
  void shutdown(bool final_flush = true);

 private:
  // Callers hold databases_mu_ (either side for find, exclusively for the others).
  Database* find_database(std::string_view name);
  Status load_database_locked(const std::string& name);
  void close_database_locked(const std::string& name);
  SQLEngine(std::shared_ptr<SystemCatalog> system_catalog,
            std::shared_ptr<std::mutex> system_catalog_mu, EngineOptions options,
            const security::StorageKeys& keys);
  void flusher_loop();
  // The refusal of `statement` for the session's user, when the user lacks the right it needs
  // on the database it works on: READ for SELECT, SHOW TABLES, DESCRIBE and USE; WRITE for
  // INSERT, UPDATE, DELETE, CREATE/DROP TABLE; ALL for BACKUP and RESTORE. A database that does
  // not exist is left to the statement, which reports it. DROP DATABASE, GRANT and REVOKE check
  // in their executors, once the database is known to exist (it may be created meanwhile); the
  // listings, CREATE DATABASE and the account statements check for themselves too.
  std::optional<std::string> refusal(const Statement& statement, const Session& session);
  // `periodic`: a cycle of the flusher thread, which saves indexes only every
  // index_save_interval.
  void flush_all(bool periodic);
  // Records a table's flush outcome and reports failures without flooding the log: the first
  // one, a changed message, at most one line per kFlushFailureReportInterval while it lasts
  // (with the number of attempts in between), and the recovery. Caller holds flush_mu_.
  void note_flush_outcome(const std::string& db, const std::string& table, const Status& outcome);
  // Syncs the log of every open database (WAL::fsync).
  Status sync_logs();
  // Appends the commit record of `tx` to every log it wrote to (WAL::log_commit), and with
  // sync_commit waits until each such log is durable through it.
  Status log_commits(std::uint64_t tx);

  const EngineOptions options_;
  const std::shared_ptr<SystemCatalog> system_catalog_;
  const std::shared_ptr<std::mutex> system_catalog_mu_;
  Rights::Opened rights_opened_;

  // Declared before databases_: an open Database uses both until it is destroyed.
  ColumnStore column_store_;
  TransactionManager tx_manager_;

  std::shared_mutex databases_mu_;  // guards databases_
  std::map<std::string, std::unique_ptr<Database>, std::less<>> databases_;

  std::mutex flush_mu_;  // serialises flusher cycles (thread, shutdown, tests); guards
                         // flush_failures_
  struct FlushFailure {
    std::string message;                               // the last reported text
    std::chrono::steady_clock::time_point reported_at;  // when a line was last written
    std::uint64_t failures = 0;                        // attempts failed since it began
    std::uint64_t unreported = 0;                      // attempts failed since the last line
  };
  static constexpr std::chrono::seconds kFlushFailureReportInterval{60};
  std::map<std::string, FlushFailure> flush_failures_;  // "db/table" of tables failing now
  std::mutex stop_mu_;   // guards stopping_
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  bool abandoned_ = false;  // shutdown(false) ran: no later flush, logs closed unwritten
  std::thread flusher_;
};

// Statement label of the audit event: "CREATE_TABLE", "INSERT", "SELECT", "UPDATE", "DELETE"
// or "DDL/OTHER".
std::string_view statement_label(const Statement& statement);

}  // namespace vorndb::sql
