/*
 * Turns passwords into salted Argon2id strings and checks candidates against stored ones. Hashing
 * draws a salt from the kernel and hands it to the salt-taking variant, which does the encoding;
 * verification picks the variant by prefix and lets the library recompute the output. A user
 * without a stored hash goes through that same verification against a decoy, a function-local
 * static that is the one piece of state here.
 */
#include "catalog/password.h"

#include <sys/random.h>

#include <argon2.h>
#include <cerrno>
#include <vector>

#include "types/file_util.h"

namespace vorndb {
namespace {

// getrandom may deliver fewer bytes than asked, so the loop adds up what has arrived and asks for
// the rest. An empty span succeeds without a call.
Status random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered bytes; done is unchanged, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return Error{ErrorCode::kIo, "random source failed: " + errno_text(errno)};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> hash_password_with_salt(std::string_view password,
                                            std::span<const std::uint8_t> salt) {
  // argon2_encodedlen counts the terminating NUL, which lets the result be read back as a C string
  // below.
  std::vector<char> encoded(argon2_encodedlen(kArgon2Iterations, kArgon2MemoryKiB,
                                              kArgon2Parallelism,
                                              static_cast<std::uint32_t>(salt.size()),
                                              kArgon2OutputBytes, Argon2_id));
  const int rc = argon2id_hash_encoded(kArgon2Iterations, kArgon2MemoryKiB, kArgon2Parallelism,
                                       password.data(), password.size(), salt.data(),
                                       salt.size(), kArgon2OutputBytes, encoded.data(),
                                       encoded.size());
  if (rc != ARGON2_OK) {
    return Error{ErrorCode::kIo, std::string("argon2: ") + argon2_error_message(rc)};
  }
  return std::string(encoded.data());
}

Result<std::string> hash_password(std::string_view password) {
  std::uint8_t salt[kArgon2SaltBytes];
  if (Status st = random_bytes(salt); !st) return std::move(st).error();
  return hash_password_with_salt(password, salt);
}

bool verify_password(std::string_view password, const std::string& phc) {
  // The library sees a C string that ends at the first NUL, so without this check a valid hash
  // followed by a NUL and further bytes would verify.
  if (phc.find('\0') != std::string::npos) return false;
  argon2_type type;
  const std::string_view s = phc;
  if (s.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (s.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (s.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  return argon2_verify(phc.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

bool verify_password_or_decoy(std::string_view password, const std::optional<std::string>& phc) {
  if (phc) return verify_password(password, *phc);
  // Made on first use (one Argon2 evaluation); the secret is never kept. Should hashing fail,
  // the decoy is left empty and the refusal comes at once: the same answer, sooner.
  static const std::string decoy = [] {
    std::uint8_t secret[32];
    if (Status st = random_bytes(secret); !st) return std::string();
    auto hashed = hash_password(std::string_view(reinterpret_cast<const char*>(secret),
                                                 sizeof secret));
    return hashed ? std::move(*hashed) : std::string();
  }();
  if (!decoy.empty()) (void)verify_password(password, decoy);  // the work, not the answer
  return false;
}

}  // namespace vorndb
