/*
 * Wraps OpenSSL's HKDF and ChaCha20-Poly1305 in calls that report failure through Result and
 * Status. A Sealer holds two contexts keyed once in make, and its in-place calls set a nonce, feed
 * associated data, then text, then handle the tag. The one-shot seal and open_sealed build a
 * temporary Sealer and lay out ciphertext followed by tag in one vector. The key check builds on
 * all of these: it derives a key from a stored or freshly drawn salt, then opens an existing
 * record or seals and writes a new one.
 */
#include "security/keys.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "types/file_util.h"

namespace vorndb::security {
namespace {

// Deleters for unique_ptr, so that the many early returns below release their OpenSSL contexts
// without clean-up code of their own.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// The OpenSSL calls used here take lengths as int. This test has to come before each
// static_cast<int> of a caller's size, or a size above INT_MAX would reach the library as a wrong
// length.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

// Call this right after the failing call: ERR_get_error removes the oldest queued entry, so an
// error left by earlier work would be reported instead. When the queue is empty the text is only
// "<what> failed".
Error openssl_error(const char* what) {
  const unsigned long code = ERR_get_error();
  std::string text = std::string(what) + " failed";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // Drops the entries behind the first one, so that they don't turn up as the reason for a later,
  // unrelated failure.
  ERR_clear_error();
  return Error{ErrorCode::kIo, std::move(text)};
}

Result<Key> derive_key(const Key& key, std::span<const std::uint8_t> salt,
                       std::string_view purpose) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  if (!ctx || !fits_int(salt.size()) || !fits_int(purpose.size())) {
    return openssl_error("HKDF set-up");
  }
  // The chain stops at the first failure and its order matters: derive_init must come before the
  // setters, which act on an initialised HKDF context. The key length needs no range check, since
  // Key is a fixed 32 bytes.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      // No salt is HKDF's salt of zeros (RFC 5869, 2.2); the library refuses an empty one.
      (!salt.empty() && EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(),
                                                    static_cast<int>(salt.size())) != 1) ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(),
                                  reinterpret_cast<const unsigned char*>(purpose.data()),
                                  static_cast<int>(purpose.size())) != 1) {
    return openssl_error("HKDF set-up");
  }
  Key out{};
  // In and out value: it asks for 32 bytes and receives the number produced. Comparing it
  // afterwards keeps a short result from being returned as a key with zero bytes at its end.
  std::size_t length = out.size();
  if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
    return openssl_error("HKDF");
  }
  return out;
}

// One context per direction, so sealing and opening can alternate on the same Sealer without
// setting the key again. Defined here, which keeps OpenSSL types out of the header.
struct Sealer::Contexts {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> encrypt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> decrypt;
};

Sealer::Sealer(std::unique_ptr<Contexts> contexts) : contexts_(std::move(contexts)) {}
// The moves and the destructor are defaulted here, not in the header, because unique_ptr needs the
// complete Contexts type to delete it. A moved-from Sealer holds a null contexts_, so it may only
// be assigned to or destroyed.
Sealer::Sealer(Sealer&&) noexcept = default;
Sealer& Sealer::operator=(Sealer&&) noexcept = default;
Sealer::~Sealer() = default;

Result<Sealer> Sealer::make(const Key& key) {
  auto contexts = std::make_unique<Contexts>();
  contexts->encrypt.reset(EVP_CIPHER_CTX_new());
  contexts->decrypt.reset(EVP_CIPHER_CTX_new());
  // Sets cipher and key but passes no nonce; each seal or open supplies its own. The contexts keep
  // the key from here on, so the caller's Key need not outlive this call.
  if (!contexts->encrypt || !contexts->decrypt ||
      EVP_EncryptInit_ex(contexts->encrypt.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                         nullptr) != 1 ||
      EVP_DecryptInit_ex(contexts->decrypt.get(), EVP_chacha20_poly1305(), nullptr, key.data(),
                         nullptr) != 1) {
    return openssl_error("ChaCha20-Poly1305 initialisation");
  }
  return Sealer(std::move(contexts));
}

// The steps must run in this order: nonce, associated data, text, final, tag. The caller must give
// a nonce not yet used with this key, and room for kTagBytes at `tag`, outside `data`.
Status Sealer::seal_in_place(const Nonce& nonce, std::span<const std::uint8_t> associated,
                             std::span<std::uint8_t> data, std::uint8_t* tag) {
  if (!fits_int(associated.size()) || !fits_int(data.size())) {
    return Error{ErrorCode::kInvalidArgument, "text too long to seal"};
  }
  EVP_CIPHER_CTX* ctx = contexts_->encrypt.get();
  int n = 0;
  // Null cipher and key keep those set in make; only the nonce changes, which also starts a new
  // message. A call that failed half-way therefore leaves nothing behind for the next text.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return openssl_error("ChaCha20-Poly1305 initialisation");
  }
  // A null output pointer is what marks the input as associated data: authenticated but not
  // encrypted. Empty input skips the call, as empty text does below, since an empty span may have
  // a null data pointer.
  if (!associated.empty() && EVP_EncryptUpdate(ctx, nullptr, &n, associated.data(),
                                               static_cast<int>(associated.size())) != 1) {
    return openssl_error("ChaCha20-Poly1305 associated data");
  }
  if (!data.empty() && EVP_EncryptUpdate(ctx, data.data(), &n, data.data(),
                                         static_cast<int>(data.size())) != 1) {
    return openssl_error("ChaCha20-Poly1305 encryption");
  }
  // ChaCha20 is a stream cipher and holds back no partial block, so the final call writes no bytes
  // and `tag` merely serves as its output pointer. The tag can be fetched only after that call.
  if (EVP_EncryptFinal_ex(ctx, tag, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return openssl_error("ChaCha20-Poly1305 tag");
  }
  return ok_status();
}

Status Sealer::open_in_place(const Nonce& nonce, std::span<const std::uint8_t> associated,
                             std::span<std::uint8_t> data, const std::uint8_t* tag) {
  if (!fits_int(associated.size()) || !fits_int(data.size())) {
    return Error{ErrorCode::kInvalidArgument, "text too long to open"};
  }
  EVP_CIPHER_CTX* ctx = contexts_->decrypt.get();
  int n = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return openssl_error("ChaCha20-Poly1305 initialisation");
  }
  if (!associated.empty() && EVP_DecryptUpdate(ctx, nullptr, &n, associated.data(),
                                               static_cast<int>(associated.size())) != 1) {
    return openssl_error("ChaCha20-Poly1305 associated data");
  }
  // This decrypts before the tag has been checked, so `data` holds unverified text until the final
  // call below succeeds.
  if (!data.empty() && EVP_DecryptUpdate(ctx, data.data(), &n, data.data(),
                                         static_cast<int>(data.size())) != 1) {
    return openssl_error("ChaCha20-Poly1305 decryption");
  }
  // The ctrl call takes a non-const pointer, hence a local copy of the caller's const tag.
  std::array<std::uint8_t, kTagBytes> expected{};
  std::copy_n(tag, kTagBytes, expected.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagBytes),
                          expected.data()) != 1) {
    return openssl_error("ChaCha20-Poly1305 tag");
  }
  std::uint8_t none[1];
  // The tag comparison happens here; `none` only gives the call somewhere to point, as no bytes
  // are left to write.
  if (EVP_DecryptFinal_ex(ctx, none, &n) != 1) {
    // A mismatch is reported with its own text, so whatever the library queued is dropped lest a
    // later openssl_error pick it up.
    ERR_clear_error();
    std::fill(data.begin(), data.end(), std::uint8_t{0});  // nothing unauthenticated leaves
    return Error{ErrorCode::kCorruption, "authentication failed"};
  }
  return ok_status();
}

Result<std::vector<std::uint8_t>> seal(const Key& key, const Nonce& nonce,
                                       std::span<const std::uint8_t> associated,
                                       std::span<const std::uint8_t> plain) {
  Result<Sealer> sealer = Sealer::make(key);
  if (!sealer) return sealer.error();
  std::vector<std::uint8_t> out(plain.begin(), plain.end());
  // Grow the vector before taking pointers into it, since resize may reallocate. For 14 bytes of
  // text it becomes 30: the span covers 0 to 13 and the tag goes to 14 to 29.
  out.resize(plain.size() + kTagBytes);
  const std::span<std::uint8_t> data(out.data(), plain.size());
  if (Status st = sealer->seal_in_place(nonce, associated, data, out.data() + plain.size());
      !st) {
    return std::move(st).error();
  }
  return out;
}

Result<std::vector<std::uint8_t>> open_sealed(const Key& key, const Nonce& nonce,
                                              std::span<const std::uint8_t> associated,
                                              std::span<const std::uint8_t> sealed) {
  // Guards the unsigned subtraction below: 2 - 16 would wrap to a huge length. Exactly 16 bytes is
  // valid and means an empty text with its tag.
  if (sealed.size() < kTagBytes) {
    return Error{ErrorCode::kCorruption, "sealed text shorter than its tag"};
  }
  Result<Sealer> sealer = Sealer::make(key);
  if (!sealer) return sealer.error();
  const std::size_t length = sealed.size() - kTagBytes;
  std::vector<std::uint8_t> out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(length));
  if (Status st = sealer->open_in_place(nonce, associated, out, sealed.data() + length); !st) {
    return std::move(st).error();
  }
  return out;
}

Result<StorageKeys> derive_storage_keys(const Key& configured) {
  StorageKeys keys;
  keys.configured = configured;
  // Pairs each destination with its purpose text. Changing a text changes the derived key, and
  // data sealed under the former one would no longer open.
  const std::pair<Key*, std::string_view> purposes[] = {
      {&keys.chunks, "vorndb column chunks v1"},
      {&keys.index, "vorndb primary index v1"},
      {&keys.log, "vorndb log v1"},
  };
  // The first failure returns only the error, so a caller never receives a StorageKeys with some
  // keys still zero.
  for (const auto& [out, purpose] : purposes) {
    Result<Key> derived = derive_key(configured, {}, purpose);
    if (!derived) return derived.error();
    *out = *derived;
  }
  return keys;
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  if (!fits_int(count) || RAND_bytes(out.data(), static_cast<int>(count)) != 1) {
    return openssl_error("RAND_bytes");
  }
  return out;
}

namespace {

// kKeyCheckBytes in the header counts the salt as a literal 16, so the two must change together.
constexpr std::size_t kSaltBytes = 16;
// Differs from the storage purposes, so the check key is not one that seals user data. With
// another text here, existing records would stop opening and be reported as kConflict.
constexpr std::string_view kKeyCheckPurpose = "vorndb key check v1";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<KeyCheck> check_data_key(const std::string& data_dir, const Key& key) {
  const std::string path = data_dir + "/" + std::string(kKeyCheckFile);
  Result<std::vector<std::uint8_t>> stored = read_file(path);
  // Only a missing file leads on to writing a record. Other read errors are returned, so a record
  // that exists but can't be read is not replaced.
  if (!stored && stored.error().code != ErrorCode::kNotFound) {
    return Error{stored.error().code, path + ": " + stored.error().message};
  }
  if (stored) {
    const std::vector<std::uint8_t>& record = *stored;
    // The size test comes first and keeps the marker comparison and the slicing below in range.
    // Offsets are marker 0 to 7, salt 8 to 23, nonce 24 to 35, ciphertext and tag 36 to 67.
    if (record.size() != kKeyCheckBytes ||
        !std::equal(kKeyCheckMarker.begin(), kKeyCheckMarker.end(), record.begin())) {
      return Error{ErrorCode::kCorruption,
                   path + " is not a key check record (remove it to have one written with the "
                          "configured key)"};
    }
    const auto salt = std::span(record).subspan(kKeyCheckMarker.size(), kSaltBytes);
    Nonce nonce{};
    std::copy_n(record.begin() + static_cast<std::ptrdiff_t>(kKeyCheckMarker.size() + kSaltBytes),
                kNonceBytes, nonce.begin());
    const auto sealed = std::span(record).subspan(kKeyCheckMarker.size() + kSaltBytes +
                                                  kNonceBytes);
    Result<Key> check_key = derive_key(key, salt, kKeyCheckPurpose);
    if (!check_key) return check_key.error();
    Result<std::vector<std::uint8_t>> text =
        open_sealed(*check_key, nonce, bytes_of(kKeyCheckMarker), sealed);
    // Every failure to open counts as a conflict: authentication can't tell another key from a
    // damaged salt, nonce, ciphertext or tag. The four-iterator std::equal also compares lengths.
    if (!text || !std::equal(text->begin(), text->end(), kKeyCheckText.begin(),
                             kKeyCheckText.end())) {
      return Error{ErrorCode::kConflict,
                   "storage.encryption_key is not the key the data directory was written with "
                   "(" + path + " does not open with it)"};
    }
    return KeyCheck::kMatches;
  }

  // One draw of 28 bytes supplies both values: the first 16 are the salt, the last 12 the nonce.
  // `salt` below is a view into this vector, which must stay unchanged while it is used.
  Result<std::vector<std::uint8_t>> fresh = random_bytes(kSaltBytes + kNonceBytes);
  if (!fresh) return fresh.error();
  const auto salt = std::span<const std::uint8_t>(*fresh).first(kSaltBytes);
  Nonce nonce{};
  std::copy_n(fresh->begin() + kSaltBytes, kNonceBytes, nonce.begin());
  Result<Key> check_key = derive_key(key, salt, kKeyCheckPurpose);
  if (!check_key) return check_key.error();
  Result<std::vector<std::uint8_t>> sealed =
      seal(*check_key, nonce, bytes_of(kKeyCheckMarker), bytes_of(kKeyCheckText));
  if (!sealed) return sealed.error();
  std::vector<std::uint8_t> record(kKeyCheckMarker.begin(), kKeyCheckMarker.end());
  // Appends salt and nonce together in the order the reading branch slices them. The total is 8 +
  // 28 + 32 = 68 bytes, which that branch requires exactly.
  record.insert(record.end(), fresh->begin(), fresh->end());
  record.insert(record.end(), sealed->begin(), sealed->end());
  if (Status written = write_file_atomic(path, record, 0600); !written) {
    return Error{written.error().code, path + ": " + written.error().message};
  }
  return KeyCheck::kWritten;
}

}  // namespace vorndb::security
