// The statement executors. Each runs one statement inside the transaction that
// SQLEngine::execute began, and gives every outcome, success or failure, as an ExecResult.
#pragma once

#include <cstdint>
#include <vector>

#include "sql/ast.h"
#include "sql/engine/engine.h"
#include "sql/engine/table_view.h"
#include "transaction/transaction_manager.h"

namespace vorndb::sql {

// SELECT. Takes the engine's databases lock shared for its whole run.
ExecResult handle_select(SQLEngine& engine, Session& session, const Select& select,
                         const TxSnapshot& snapshot);
// SELECT for a caller that already holds the open databases (INSERT ... SELECT).
ExecResult handle_select_locked(SQLEngine& engine, const SQLEngine::SharedDatabases& databases,
                                Session& session, const Select& select,
                                const TxSnapshot& snapshot);

// The positions of the rows of `view` that `snapshot` sees and that satisfy `filters`, in
// increasing order: exactly the rows SELECT * with the same WHERE list returns, by the same rules
// (conditions.h) and the same index and typed-array paths. UPDATE and DELETE select their rows
// through it. Fails, before any row is read, with the statement's message when a condition names
// a column the table lacks or has an operator that is not a comparison.
Result<std::vector<std::uint64_t>> matching_positions(TableView& view,
                                                      const std::vector<Filter>& filters,
                                                      const TxSnapshot& snapshot);

// Receives the matching rows of scan_matching, in increasing position order.
class MatchSink {
 public:
  virtual ~MatchSink() = default;
  // One visible row that satisfies the conditions.
  virtual void add(std::uint64_t position) = 0;
  // Every row of [begin, end): all of them flushed (below the view's flushed_count), visible and
  // satisfying the conditions. Runs are at most a few thousand rows long.
  virtual void add_range(std::uint64_t begin, std::uint64_t end) = 0;
};

// matching_positions without the list: the same rows, handed to `sink` as they are found, so
// that a caller working on the typed arrays reads runs of rows without an index per row.
Status scan_matching(TableView& view, const std::vector<Filter>& filters,
                     const TxSnapshot& snapshot, MatchSink& sink);

// INSERT (literal rows or INSERT ... SELECT).
ExecResult handle_insert(SQLEngine& engine, Session& session, const Insert& insert,
                         std::uint64_t tx_id);
// UPDATE and DELETE: at most one condition.
ExecResult handle_update(SQLEngine& engine, Session& session, const Update& update,
                         std::uint64_t tx_id);
ExecResult handle_delete(SQLEngine& engine, Session& session, const Delete& del,
                         std::uint64_t tx_id);
// Every other statement (accounts, databases, tables, listings, backups).
ExecResult handle_ddl(SQLEngine& engine, Statement statement, Session& session);

}  // namespace vorndb::sql
