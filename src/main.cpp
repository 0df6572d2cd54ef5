// vorndb_server: the database server program. Takes no arguments; settings come from
// vorndb.toml in the working directory and VORNDB__ environment variables.
#include <exception>
#include <iostream>

#include "server/server.h"

int main() {
  try {
    return vorndb::server::run_database_server();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime " << e.what() << "\n";
    return 1;
  }
}
