// vorndb_server: the database server program. Takes no arguments; settings come from
// vorndb.toml in the working directory and VORNDB__ environment variables.
#include <malloc.h>

#include <exception>
#include <iostream>

#include "server/server.h"

int main() {
  // Every password check allocates Argon2's 19 MiB work area, and every flush replaces cached
  // columns of several MiB. With a fixed mmap threshold of 1 MiB such blocks are always mapped
  // and unmapped; otherwise glibc raises the threshold after the first one, and each pool
  // thread's arena keeps its own 19 MiB (and the replaced columns) resident for good.
  (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
  try {
    return vorndb::server::run_database_server();
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime " << e.what() << "\n";
    return 1;
  }
}
