// vorndb_server: start-up, the accept loop and the connection tasks.
#pragma once

#include <memory>
#include <string>

#include "config/settings.h"
#include "sql/engine/engine.h"

namespace vorndb::server {

// The four client programs allowed to log in (byte-exact, case-sensitive).
bool is_allowed_signature(std::string_view signature);

// Runs the server: settings, logging, TLS material, catalogs, engine, listener, accept loop.
// Returns the process exit status once the server stops (SIGTERM or SIGINT: stops accepting,
// lets running statements finish, writes out and syncs every log, returns 0) or once start-up
// fails (non-zero, with one line on standard error).
int run_database_server();

}  // namespace vorndb::server
