// Storage keys for tests and fuzz targets, derived from a key the test chooses. Never linked
// into the server: its keys come only from its settings.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "security/keys.h"

namespace vorndb::security {

// The storage keys of `configured`; a test cannot go on without them.
inline StorageKeys storage_keys_for_test(const Key& configured) {
  Result<StorageKeys> keys = derive_storage_keys(configured);
  if (!keys) {
    std::fprintf(stderr, "deriving test keys failed: %s\n", keys.error().message.c_str());
    std::abort();
  }
  return *keys;
}

// A fixed key (bytes 1, 2, ..., 32) for tests that need any key at all.
inline Key fixed_test_key() {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  return key;
}

}  // namespace vorndb::security
