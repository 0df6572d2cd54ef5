// Keys derived from the configured storage key, authenticated encryption, and the key check
// record that tells a data directory's key from any other.
//
// Derivation: HKDF-SHA256 (RFC 5869) with the configured 32-byte key as input keying
// material, a salt, and the purpose as info text; each purpose gets a key of its own, so a key
// is never used for two kinds of data.
//
// Authenticated encryption: ChaCha20-Poly1305 (RFC 8439), 12-byte nonce, 16-byte tag after
// the ciphertext. Opening a sealed text whose bytes, nonce, associated data or key differ
// fails with kCorruption; no byte of it is given out.
//
// Storage keys: every kind of file that holds user data has a key of its own, derived from the
// configured key with an empty salt and the purpose texts below (derive_storage_keys). The
// owners of those files say at the top of their headers how their nonces never repeat.
//
// Key check record, "<data_dir>/key.check" (0600, written atomically), 68 bytes:
//   8 bytes  "VKEYCHK1" (the format and its version)
//   16 bytes salt (random, written once)
//   12 bytes nonce (random, written once)
//   16 bytes ChaCha20-Poly1305 ciphertext of kKeyCheckText under
//            derive_key(key, salt, "vorndb key check v1"), associated data: the 8 marker bytes
//   16 bytes tag
// Only the holder of the key that wrote it can open it: a server started with another key
// finds out before it reads or writes any data. Nonces never repeat under one key: the record
// is written once per data directory, with a key derived from a fresh random salt.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace vorndb::security {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

using Key = std::array<std::uint8_t, kKeyBytes>;
using Nonce = std::array<std::uint8_t, kNonceBytes>;

// HKDF-SHA256 of `key` with `salt` and the info text `purpose`.
Result<Key> derive_key(const Key& key, std::span<const std::uint8_t> salt,
                       std::string_view purpose);

// ChaCha20-Poly1305: the ciphertext of `plain` followed by the 16-byte tag.
Result<std::vector<std::uint8_t>> seal(const Key& key, const Nonce& nonce,
                                       std::span<const std::uint8_t> associated,
                                       std::span<const std::uint8_t> plain);
// The plaintext of `sealed` (ciphertext and tag); kCorruption when it does not authenticate.
Result<std::vector<std::uint8_t>> open_sealed(const Key& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> associated,
                                              std::span<const std::uint8_t> sealed);

// A ChaCha20-Poly1305 context for one key, kept for many texts: sealing and opening a short
// record costs no allocation and no key set-up. Not thread-safe: one per thread, or used
// under its owner's lock. Movable, not copyable.
class Sealer {
 public:
  // Fails only when the cipher library fails.
  static Result<Sealer> make(const Key& key);
  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  ~Sealer();

  // Encrypts `data` in place and writes its 16-byte tag to `tag`.
  Status seal_in_place(const Nonce& nonce, std::span<const std::uint8_t> associated,
                       std::span<std::uint8_t> data, std::uint8_t* tag);
  // Decrypts `data` in place when `tag` authenticates it with `associated`; otherwise
  // kCorruption, and `data` is zeroed (nothing unauthenticated is given out).
  Status open_in_place(const Nonce& nonce, std::span<const std::uint8_t> associated,
                       std::span<std::uint8_t> data, const std::uint8_t* tag);

 private:
  struct Contexts;
  explicit Sealer(std::unique_ptr<Contexts> contexts);
  std::unique_ptr<Contexts> contexts_;
};

// The keys of a data directory's files, each derived from the configured key for one purpose.
struct StorageKeys {
  Key configured{};  // the configured key: reads column chunks written before chunks were sealed
  Key chunks{};      // column-file chunks          ("vorndb column chunks v1")
  Key index{};       // primary-index files         ("vorndb primary index v1")
  Key log{};         // write-ahead log records     ("vorndb log v1")
};
Result<StorageKeys> derive_storage_keys(const Key& configured);

// The error of a failed OpenSSL call: "`what` failed" and the library's first queued reason
// (the queue is cleared). Code kIo.
Error openssl_error(const char* what);

// `count` bytes from the cryptographically secure generator.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t count);

inline constexpr std::string_view kKeyCheckFile = "key.check";
inline constexpr std::string_view kKeyCheckMarker = "VKEYCHK1";
inline constexpr std::string_view kKeyCheckText = "vorndb key check";
inline constexpr std::size_t kKeyCheckBytes = 8 + 16 + kNonceBytes + 16 + kTagBytes;

enum class KeyCheck {
  kMatches,  // the record was written with `key`
  kWritten,  // there was no record: one was written with `key`
};

// Checks `key` against the key check record of `data_dir` (which must exist), writing the
// record when there is none. kConflict when the record was written with another key;
// kCorruption when the file is not a key check record; kIo when it cannot be read or written.
Result<KeyCheck> check_data_key(const std::string& data_dir, const Key& key);

}  // namespace vorndb::security
