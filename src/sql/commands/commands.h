// The statement executors. Each runs one statement inside the transaction that
// SQLEngine::execute began, and gives every outcome, success or failure, as an ExecResult.
#pragma once

#include <cstdint>

#include "sql/ast.h"
#include "sql/engine/engine.h"
#include "transaction/transaction_manager.h"

namespace vorndb::sql {

// SELECT. Takes the engine's databases lock shared for its whole run.
ExecResult handle_select(SQLEngine& engine, Session& session, const Select& select,
                         const TxSnapshot& snapshot);
// SELECT for a caller that already holds the databases lock (shared or exclusive).
ExecResult handle_select_locked(SQLEngine& engine, Session& session, const Select& select,
                                const TxSnapshot& snapshot);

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
