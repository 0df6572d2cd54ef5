/*
 * Tests the hashing from three sides: the form of the string, a fixed known answer, and agreement
 * with an external argon2 command-line tool in both directions. The helpers take the random salt
 * out of one of our hashes and feed it to the tool through a shell, so both sides hash the same
 * input and the encoded strings can be compared whole. The tests that need the tool skip
 * themselves when it is absent.
 */
#include "catalog/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <vector>

namespace vorndb {
namespace {

// Unpadded standard base64, as PHC strings use it.
std::vector<std::uint8_t> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    // A character's position in the alphabet is its six-bit value. For "c2" the values are 28 and
    // 54, so acc is 1846 with 12 bits pending, and 1846 >> 4 gives 115, the letter 's'. Bits left
    // at the end are dropped: 22 characters carry 132 bits, which make 16 bytes and 4 spare bits.
    acc = acc << 6 | static_cast<std::uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

bool argon2_tool_present() { return std::system("command -v argon2 >/dev/null 2>&1") == 0; }

// Runs the independent argon2 command-line tool and returns its encoded output. The salt is
// passed byte for byte through printf octal escapes (a trailing "x" keeps a final newline byte
// from being stripped by the command substitution).
std::string run_argon2_tool(std::string_view password, std::span<const std::uint8_t> salt,
                            const std::string& options) {
  std::string salt_escaped;
  for (const std::uint8_t b : salt) {
    char buf[8];
    // Three digits every time, so a digit that follows cannot be read as part of the escape: byte
    // 10 becomes \012. As every byte is escaped, quotes, dollar and percent signs never reach the
    // shell or printf as themselves.
    std::snprintf(buf, sizeof buf, "\\%03o", b);
    salt_escaped += buf;
  }
  std::string pw_escaped;
  for (const char c : password) {
    char buf[8];
    // Where char is signed, a byte above 127 would be sign-extended and print as a long octal
    // number; the cast makes byte 0xC3 come out as \303.
    std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
    pw_escaped += buf;
  }
  // The salt travels as an argument and the password on standard input, so only the salt is barred
  // from holding a zero byte.
  const std::string cmd = "s=$(printf '" + salt_escaped + "x'); s=${s%x}; printf '" + pw_escaped +
                          "' | argon2 \"$s\" " + options + " -e";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

const std::vector<std::uint8_t> kSalt = {'s', 'o', 'm', 'e', 's', 'a', 'l', 't',
                                         's', 'o', 'm', 'e', 's', 'a', 'l', 't'};

TEST(Password, HashIsAnArgon2idPhcStringWithTheFixedParametersAndAFreshSalt) {
  // 16 salt bytes are 128 bits and need 22 characters of six bits; 32 output bytes are 256 bits
  // and need 43.
  const std::regex form(
      R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  auto a = hash_password("correct horse");
  auto b = hash_password("correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, form)) << *a;
  EXPECT_TRUE(std::regex_match(*b, form)) << *b;
  EXPECT_NE(*a, *b);  // a fresh salt for every hash
  // The text up to and including the '$' after the parameters is 31 characters long, so the salt
  // starts at index 31.
  EXPECT_EQ(base64_decode(a->substr(31, 22)).size(), kArgon2SaltBytes);
}

TEST(Password, MatchesAKnownAnswerOfTheReferenceTool) {
  // Output of: printf password | argon2 somesaltsomesalt -id -t 2 -k 19456 -p 1 -l 32 -e
  const std::string want =
      "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$"
      "K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE";
  auto got = hash_password_with_salt("password", kSalt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

TEST(Password, VerifiesOnlyTheRightPasswordAgainstAWellFormedString) {
  auto h = hash_password("s3cret");
  ASSERT_TRUE(h);
  EXPECT_TRUE(verify_password("s3cret", *h));

  const std::string wrong_passwords[] = {"", "s3cre", "s3cret ", "S3cret"};
  for (const std::string& pw : wrong_passwords) {
    SCOPED_TRACE(pw);
    EXPECT_FALSE(verify_password(pw, *h));
  }

  std::string flipped = *h;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The rows range from missing or bare prefixes through cut, altered and empty fields to trailing
  // bytes. The last one depends on the NUL check, since the part before its NUL is a valid hash.
  const std::string not_hashes[] = {
      "",
      "s3cret",
      "$argon2id$",
      h->substr(0, h->size() - 5),
      flipped,
      "$argon2id$v=19$m=19456,t=2,p=1$$",
      "$argon2x$v=19$m=19456,t=2,p=1$c29tZXNhbHRzb21lc2FsdA$K13EBUiG7JV+9ZxztmHFTdb7J0WQsnj2V8bZaqyPptE",
      "$2b$12$abcdefghijklmnopqrstuu",
      *h + "$",
      *h + std::string(1, '\0') + "x",
  };
  for (const std::string& stored : not_hashes) {
    SCOPED_TRACE(stored);
    EXPECT_FALSE(verify_password("s3cret", stored));
  }
}

TEST(Password, EmptyAndBinaryPasswordsHashAndVerify) {
  // The explicit length 3 keeps the bytes after the NUL, where a plain C string would end at "a".
  const std::string passwords[] = {"", std::string("a\0b", 3), "pässwört ✓"};
  for (const std::string& pw : passwords) {
    auto h = hash_password(pw);
    ASSERT_TRUE(h);
    EXPECT_TRUE(verify_password(pw, *h));
    EXPECT_FALSE(verify_password(pw + "x", *h));
  }
  // "a" is what would be left if hashing stopped at the NUL, so it must not verify.
  EXPECT_FALSE(verify_password("a", *hash_password(std::string("a\0b", 3))));
}

TEST(Password, OurHashVerifiesWithTheIndependentArgon2Tool) {
  if (!argon2_tool_present()) GTEST_SKIP() << "argon2 command-line tool not installed";
  const std::string passwords[] = {"password", "pässwört with spaces", "'\"$`\\"};
  for (const std::string& pw : passwords) {
    SCOPED_TRACE(pw);
    auto ours = hash_password(pw);
    ASSERT_TRUE(ours);
    // $argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>
    const std::size_t salt_at = ours->find('$', 30) + 1;
    // The '$' that closes the parameters is at index 30, so salt_at is 31 and, after 22 salt
    // characters, hash_at is 53.
    const std::size_t hash_at = ours->find('$', salt_at);
    const auto salt = base64_decode(std::string_view(*ours).substr(salt_at, hash_at - salt_at));
    ASSERT_EQ(salt.size(), kArgon2SaltBytes);
    // About one random salt in sixteen contains a zero byte; that password is then not compared in
    // this run.
    if (std::find(salt.begin(), salt.end(), 0) != salt.end()) continue;  // not passable in argv
    EXPECT_EQ(run_argon2_tool(pw, salt, "-id -t 2 -k 19456 -p 1 -l 32"), *ours);
  }
}

TEST(Password, HashesOfTheToolWithOtherParametersVerify) {
  if (!argon2_tool_present()) GTEST_SKIP() << "argon2 command-line tool not installed";
  struct Case {
    std::string options;
    std::string want_prefix;
  };
  // In the options -k gives the memory in KiB and -m its power of two, so -m 12 shows up as
  // m=4096.
  const Case cases[] = {
      {"-id -t 3 -k 32768 -p 2", "$argon2id$v=19$m=32768,t=3,p=2$"},
      {"-id -t 1 -m 10 -p 1 -l 16", "$argon2id$v=19$m=1024,t=1,p=1$"},
      {"-i -t 2 -m 12 -p 1", "$argon2i$v=19$m=4096,t=2,p=1$"},
      {"-d -t 2 -m 12 -p 4", "$argon2d$v=19$m=4096,t=2,p=4$"},
      {"-id -t 2 -m 12 -p 1 -v 10", "$argon2id$v=16$m=4096,t=2,p=1$"},
  };
  const std::vector<std::uint8_t> salt = {'a', 'n', 'o', 't', 'h', 'e', 'r', 's', 'a', 'l', 't'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string stored = run_argon2_tool("hunter2", salt, c.options);
    // Checked before verifying, so a tool that printed nothing stops the test here instead of
    // looking like a failed verification.
    ASSERT_TRUE(stored.starts_with(c.want_prefix)) << stored;
    EXPECT_TRUE(verify_password("hunter2", stored));
    EXPECT_FALSE(verify_password("hunter3", stored));
  }
}

}  // namespace
}  // namespace vorndb
