// Test helper shared by the log and memory-table tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "storage/wal.h"
#include "security/test_keys.h"

namespace vorndb {

// The log of `dir`, opened for a test that cannot go on without it.
inline std::unique_ptr<WAL> open_log(const std::string& dir,
                                     std::uint64_t threshold = WAL::kDefaultCompactBytes) {
  auto wal = WAL::open(dir, security::fixed_test_key(), threshold);
  if (!wal) {
    ADD_FAILURE() << "cannot open the log in " << dir << ": " << wal.error().message;
    std::abort();
  }
  return std::move(*wal);
}

}  // namespace vorndb
