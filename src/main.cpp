// vorndb_server: the database server program. Takes no arguments; settings come from
// vorndb.toml in the working directory and VORNDB__ environment variables.
#include <malloc.h>

#include <exception>
#include <iostream>

#include "server/server.h"

int main() {
  // Every password check allocates Argon2's 19 MiB work area. With a fixed mmap threshold below
  // that, such blocks are always mapped and unmapped; otherwise glibc raises the threshold after
  // the first one and each pool thread's arena keeps its own 19 MiB for good after a burst of
  // logins. 16 MiB keeps the cached columns of tables up to a few million rows in the arenas,
  // where reusing freed memory costs no page faults.
  (void)mallopt(M_MMAP_THRESHOLD, 16 << 20);
  try {
    return vorndb::server::run_database_server();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime " << e.what() << "\n";
    return 1;
  }
}
