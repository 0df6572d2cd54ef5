/*
 * Checks key derivation, sealing and the key check record against fixed expected bytes and against
 * deliberately altered input. The cipher tests go through both the one-shot functions and a reused
 * Sealer and compare the two. The record tests work on real files in a temporary directory that
 * the fixture creates and removes around each test, and tell damage seen by layout from damage
 * seen only by authentication.
 */
#include "security/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorndb::security {
namespace {

namespace fs = std::filesystem;

// Reads two digits at a time, so "0102" gives {1, 2}. A trailing odd digit is dropped silently, so
// expected values need an even number of digits.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The helper of the same name in keys.cpp has internal linkage there, so the tests need their own.
// The span borrows the text and must not outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Consecutive byte values from `first`, wrapping past 255: key_of(1) is 1 to 32 and key_of(2) is 2
// to 33, so those two differ in every position.
Key key_of(std::uint8_t first) {
  Key key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

// HKDF-SHA256 with RFC 5869's salt and info of test case 1 and a 32-byte key; the expected
// bytes were computed independently with Python's hmac module.
TEST(Keys, DerivesWithHkdfSha256AndOneKeyPerPurpose) {
  Key key{};
  key.fill(0x0b);
  const std::vector<std::uint8_t> salt = from_hex("000102030405060708090a0b0c");
  const std::vector<std::uint8_t> info = from_hex("f0f1f2f3f4f5f6f7f8f9");
  const auto derived = derive_key(
      key, salt, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()));
  ASSERT_TRUE(derived);
  EXPECT_EQ(std::vector<std::uint8_t>(derived->begin(), derived->end()),
            from_hex("d4100799f26a09615a72af3e58fa3841a2ff20d5ace3fb392e562e207fe6b718"));
  EXPECT_NE(*derive_key(key, salt, "log"), *derive_key(key, salt, "index"));
}

// The storage keys are HKDF-SHA256 of the configured key with no salt (RFC 5869: a salt of 32
// zero bytes) and one purpose text each. Files on disk depend on these exact bytes, so they are
// pinned here (computed independently with Python's hmac module).
TEST(Keys, StorageKeysArePinnedHkdfDerivationsOnePerPurpose) {
  Key configured{};
  configured.fill(0x0b);
  const auto keys = derive_storage_keys(configured);
  ASSERT_TRUE(keys) << keys.error().message;
  // Turns a Key into a vector so that it can be compared with from_hex, which returns one.
  const auto hex = [](const Key& k) { return std::vector<std::uint8_t>(k.begin(), k.end()); };
  EXPECT_EQ(hex(keys->configured), hex(configured));
  EXPECT_EQ(hex(keys->chunks),
            from_hex("697b2d32a954557b4b131e855a0e325645106d462fa0e3e0ecd04bdbb6b825f6"));
  EXPECT_EQ(hex(keys->index),
            from_hex("6ed24379f0d89c161eea5646d9872ad4a7a54906cc6f46c1a1a07e961d645dda"));
  EXPECT_EQ(hex(keys->log),
            from_hex("ceb7bb5891c43dd8dbf67989e1c88cd73f070fc0f64b3f6baa1a9bb400455343"));
  // Covers both paths in derive_key: the empty salt skips the library's salt call, the explicit
  // one makes it, and the results must agree.
  const std::vector<std::uint8_t> zeros(32, 0);
  EXPECT_EQ(*derive_key(configured, {}, "vorndb log v1"),
            *derive_key(configured, zeros, "vorndb log v1"));
}

// One Sealer serves many texts: each seals as the one-shot form does and opens again, and an
// altered text leaves it usable for the next one.
TEST(Keys, ASealerIsReusedAcrossTexts) {
  const Key key = key_of(7);
  auto sealer = Sealer::make(key);
  ASSERT_TRUE(sealer);
  const std::vector<std::uint8_t> associated = from_hex("0102");
  // The sizes are 0, 7, 14 and 21 bytes. Round 0 covers empty text, where only the associated data
  // is authenticated and the update call for text is skipped.
  for (std::uint8_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(static_cast<int>(i));
    Nonce nonce{};
    // The round number goes into the last nonce byte, so no two rounds share a nonce under this
    // key.
    nonce[11] = i;
    std::vector<std::uint8_t> data(static_cast<std::size_t>(i) * 7, static_cast<std::uint8_t>(i));
    // Sealing overwrites `data`, so the plaintext is kept for the one-shot call and for the final
    // comparison.
    const std::vector<std::uint8_t> plain = data;
    std::uint8_t tag[kTagBytes];
    ASSERT_TRUE(sealer->seal_in_place(nonce, associated, data, tag));
    std::vector<std::uint8_t> sealed = data;
    sealed.insert(sealed.end(), tag, tag + kTagBytes);
    EXPECT_EQ(sealed, *seal(key, nonce, associated, plain));
    // Round 2 fails on purpose with one tag bit changed. That zeroes `data`, so the plaintext
    // comparison is skipped; round 3 then shows that the same Sealer still works.
    if (i == 2) {
      tag[0] ^= 1;
      EXPECT_EQ(sealer->open_in_place(nonce, associated, data, tag).error().code,
                ErrorCode::kCorruption);
      continue;
    }
    ASSERT_TRUE(sealer->open_in_place(nonce, associated, data, tag));
    EXPECT_EQ(data, plain);
  }
}

// RFC 8439, 2.8.2: the sealed text and its tag.
TEST(Keys, SealsWithChaCha20Poly1305AsTheRfcSays) {
  Key key{};
  // Key bytes 0x80 to 0x9f, as in the RFC's example.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Nonce nonce{0x07, 0, 0, 0, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  const std::vector<std::uint8_t> associated = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  const auto sealed = seal(key, nonce, associated, bytes_of(plain));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), plain.size() + kTagBytes);
  // Only the first 8 ciphertext bytes and the tag are pinned. The tag is computed over the whole
  // ciphertext, so a difference further in would show up there.
  EXPECT_EQ(std::vector<std::uint8_t>(sealed->begin(), sealed->begin() + 8),
            from_hex("d31a8d34648e60db"));
  EXPECT_EQ(std::vector<std::uint8_t>(sealed->end() - kTagBytes, sealed->end()),
            from_hex("1ae10b594f09e26a7e902ecbd0600691"));
  const auto opened = open_sealed(key, nonce, associated, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
}

// Any change to what was sealed, or to how it is opened, is an authentication failure.
TEST(Keys, OpeningFailsForEveryAlteredPart) {
  const Key key = key_of(1);
  const Nonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<std::uint8_t> associated = from_hex("a1a2a3");
  const auto sealed = seal(key, nonce, associated, bytes_of("a value of 100"));
  ASSERT_TRUE(sealed);
  // One way of opening the text sealed above. Each entry below changes a single input and keeps
  // the others, so a wrongly accepted text points at the input that went unchecked.
  struct Case {
    const char* name;
    Key key;
    Nonce nonce;
    std::vector<std::uint8_t> associated;
    std::vector<std::uint8_t> sealed;
  };
  std::vector<Case> cases;
  // Works on a copy, leaving `sealed` intact for the other cases. Index 0 falls in the ciphertext
  // and the last index in the tag.
  auto flipped = [&](std::size_t at) {
    std::vector<std::uint8_t> bytes = *sealed;
    bytes[at] ^= 0x01;
    return bytes;
  };
  Nonce other_nonce = nonce;
  // Changes one bit: 12 becomes 140.
  other_nonce[11] ^= 0x80;
  cases.push_back({"first ciphertext bit", key, nonce, associated, flipped(0)});
  cases.push_back({"last tag bit", key, nonce, associated, flipped(sealed->size() - 1)});
  cases.push_back({"other key", key_of(2), nonce, associated, *sealed});
  cases.push_back({"other nonce", key, other_nonce, associated, *sealed});
  cases.push_back({"other associated data", key, nonce, from_hex("a1a2a4"), *sealed});
  // The sealed text is 14 + 16 = 30 bytes. With 29 left, open_sealed still takes the last 16 as
  // the tag, which now begins one byte early, so authentication fails.
  cases.push_back({"cut short", key, nonce, associated,
                   std::vector<std::uint8_t>(sealed->begin(), sealed->end() - 1)});
  // Two bytes can't hold a tag, so this is refused by the length test in open_sealed before any
  // decryption, with the same error code.
  cases.push_back({"shorter than a tag", key, nonce, associated, from_hex("0102")});
  for (const Case& c : cases) {
    const auto opened = open_sealed(c.key, c.nonce, c.associated, c.sealed);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().code, ErrorCode::kCorruption) << c.name;
  }
}

// Gives each test an empty data directory, which check_data_key needs to exist already.
class KeyCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = (fs::temp_directory_path() / ("vorndb_key_check_" + std::to_string(::getpid())))
               .string();
    // Clears what an earlier run with the same process id may have left; a leftover record would
    // make the first check report kMatches or fail instead of kWritten.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string record_path() const { return dir_ + "/" + std::string(kKeyCheckFile); }
  // The temporary stream is closed at the end of the statement, so the bytes are in the file
  // before the next check reads it. Truncation matters for the short cases, which would otherwise
  // keep the old tail.
  void write_record(const std::string& bytes) const {
    std::ofstream(record_path(), std::ios::binary | std::ios::trunc) << bytes;
  }

  std::string dir_;
};

// Written once (private), then the same key matches and any other key is refused; a file that
// is not a record is refused as such, not taken for a wrong key.
TEST_F(KeyCheckTest, WritesOnceThenTellsTheKeyFromAnyOther) {
  const Key key = key_of(7);
  auto first = check_data_key(dir_, key);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, KeyCheck::kWritten);
  struct stat st {};
  ASSERT_EQ(::stat(record_path().c_str(), &st), 0);
  // The mask leaves only the permission bits, since st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kKeyCheckBytes);

  auto again = check_data_key(dir_, key);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, KeyCheck::kMatches);

  Key other = key;
  // A single changed bit in the last key byte must be enough for a refusal.
  other[31] ^= 0x01;
  auto wrong = check_data_key(dir_, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, ErrorCode::kConflict);
  EXPECT_NE(wrong.error().message.find(record_path()), std::string::npos);
  // The refused key wrote nothing: the right one still matches.
  EXPECT_EQ(*check_data_key(dir_, key), KeyCheck::kMatches);

  // Takes the valid record as the base for the damaged ones below, so each differs from it in one
  // known way.
  std::ifstream in(record_path(), std::ios::binary);
  const std::string record((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode code;
  };
  std::string flipped_tag = record;
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 0x01);
  std::string other_marker = record;
  // Turns the final '1' of the marker into '2' and leaves the length at 68, so the size test
  // passes and the marker comparison has to catch it.
  other_marker[7] = '2';
  // The codes show which test in check_data_key stops each record. Sizes 0 and 67 fail the length
  // test and the marker fails its comparison, giving kCorruption; the flipped tag passes both and
  // fails on opening, giving kConflict.
  const Case cases[] = {
      {"empty", "", ErrorCode::kCorruption},
      {"cut short", record.substr(0, record.size() - 1), ErrorCode::kCorruption},
      {"another format version", other_marker, ErrorCode::kCorruption},
      {"a flipped tag bit", flipped_tag, ErrorCode::kConflict},
  };
  // The empty file also shows that a file which exists is not treated as a missing one: it is
  // refused, where a missing record would be written and reported as kWritten.
  for (const Case& c : cases) {
    write_record(c.bytes);
    auto checked = check_data_key(dir_, key);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().code, c.code) << c.name;
  }
}

}  // namespace
}  // namespace vorndb::security
