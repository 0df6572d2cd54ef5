// Password hashes: Argon2id (RFC 9106) in the PHC string format.
//   $argon2id$v=19$m=19456,t=2,p=1$<salt: 22 chars>$<hash: 43 chars>
// m is in KiB; salt (16 bytes, fresh from the operating system's random source for every hash)
// and output (32 bytes) are in unpadded standard base64. Verification takes the variant,
// version and parameters from the stored string, so hashes made with other settings still
// verify. Passwords are never logged or copied into messages.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/result.h"

namespace vorndb {

inline constexpr std::uint32_t kArgon2MemoryKiB = 19456;
inline constexpr std::uint32_t kArgon2Iterations = 2;
inline constexpr std::uint32_t kArgon2Parallelism = 1;
inline constexpr std::size_t kArgon2SaltBytes = 16;
inline constexpr std::size_t kArgon2OutputBytes = 32;

// Hashes `password` with a fresh random salt. Fails only when the random source or the hashing
// library fails (for example, the 19 MiB of working memory cannot be allocated).
Result<std::string> hash_password(std::string_view password);

// The same with a given salt (at least 8 bytes); for reproducible hashes.
Result<std::string> hash_password_with_salt(std::string_view password,
                                            std::span<const std::uint8_t> salt);

// True only when `phc` is an Argon2 PHC string ($argon2id$, $argon2i$ or $argon2d$) and
// `password` produces its output under the parameters the string names. A string that does not
// parse gives false. The comparison is constant-time.
bool verify_password(std::string_view password, const std::string& phc);

// Verifies `password` against `phc`, or, when there is no stored hash (an unknown user), against
// a decoy: the hash of a random secret with the default parameters, made once per process. An
// unknown user therefore costs the same Argon2 work as a wrong password and gives the same
// answer (false), so the time of a refusal does not tell which user names exist.
bool verify_password_or_decoy(std::string_view password, const std::optional<std::string>& phc);

}  // namespace vorndb
