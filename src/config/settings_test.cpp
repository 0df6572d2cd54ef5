/*
 * Checks how settings are layered: built-in defaults first, then the TOML file, then environment
 * variables, with the later layer winning. The fixture gives a test its own temporary directory
 * and a path for vorndb.toml in it. Most of the fixture's tests put text there or leave the file
 * absent, call Settings::load_from with an explicit list of variables, and compare either the
 * whole Settings value or fragments of the error message. The key parser and the check for
 * required secrets are tested without any file. The last test calls Settings::load, so it has to
 * change the working directory and environment of the whole process and put both back.
 */
#include "config/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace vorndb {
namespace {

namespace fs = std::filesystem;

// A fresh directory per test keeps a default file written by one test from being read as an
// existing file by another.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vorndb_settings_XXXXXX";
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with an
    // empty dir_.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/vorndb.toml";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Opening the stream truncates the file, so nothing of an earlier case is left in it. The stream
  // is flushed and closed when the function returns, before the caller goes on to load the file.
  // Binary mode keeps the bytes as given.
  void write(const std::string& text) {
    std::ofstream out(file_, std::ios::binary);
    out << text;
  }
  // Gives the exact bytes, so that tests can see line endings. A file that cannot be opened reads
  // as an empty string, just like an empty file.
  std::string read() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
  std::string file_;
};

// The bytes 0 to 31 in order, two digits each. The letters are lower-case up to 0f and upper-case
// from 1A on, so every test that accepts this key also shows that both cases of digit are
// accepted.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";

// The binary counterpart of kKeyHex: element 26, for example, is 26, written 1A there.
EncryptionKey key_0_to_31() {
  EncryptionKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

TEST_F(SettingsTest, MissingFileIsWrittenWithTheDefaultTextAndGivesTheDefaults) {
  auto s = Settings::load_from(file_, {});
  ASSERT_TRUE(s) << s.error().message;
  // Comparing the whole value covers fields that no test lists by name.
  EXPECT_EQ(*s, Settings{});

  const std::string text = read();
  // This only shows that the file matches the constant. The checks that follow pin the constant
  // itself, so a change to the default text has to be made here too.
  EXPECT_EQ(text, kDefaultConfigText);
  EXPECT_EQ(text.size(), 332u);
  // 18 lines, LF-separated, no LF after the last one.
  std::vector<std::string> lines;
  std::stringstream ss(text);
  // getline gives the same 18 lines whether or not the text ends in a line feed, which is why the
  // last character is checked separately.
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(lines[0], "# VornDB Configuration File");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[10], "");
  // The space after the full stop is part of the expected text; trimming it in either place makes
  // this check fail.
  EXPECT_EQ(lines[14], "# Maximum log size in Megabytes (MB). ");
  EXPECT_EQ(lines[17], "level = \"info\"");
  // The secrets have no placeholder in the default file.
  EXPECT_EQ(text.find("admin_password"), std::string::npos);
  EXPECT_EQ(text.find("encryption_key"), std::string::npos);
}

TEST_F(SettingsTest, DefaultsAreTheDocumentedValues) {
  const Settings s;
  EXPECT_EQ(s.server.host, "0.0.0.0");
  EXPECT_EQ(s.server.port, 8888);
  EXPECT_EQ(s.server.cert_file, "certs/server.crt");
  EXPECT_EQ(s.server.key_file, "certs/server.key");
  EXPECT_FALSE(s.server.admin_password);
  EXPECT_EQ(s.storage.data_dir, "data");
  EXPECT_FALSE(s.storage.encryption_key);
  EXPECT_FALSE(s.logging.enabled);
  EXPECT_EQ(s.logging.log_dir, "logs");
  EXPECT_EQ(s.logging.max_log_size_mb, 50u);
  EXPECT_EQ(s.logging.level, "info");
}

// The text differs from the default file, so a load that wrote its defaults back, or reformatted
// what it parsed, would show up in the byte comparison.
TEST_F(SettingsTest, ExistingFileIsNeverRewritten) {
  const std::string text = "[server]\nport = 9000\n";
  write(text);
  auto s = Settings::load_from(file_, {});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(read(), text);
}

TEST_F(SettingsTest, UnwritableDefaultFileIsIgnored) {
  // The parent directories do not exist, so the file can be neither read nor created. Loading must
  // still succeed, and the port from the environment shows that the later layer is applied all the
  // same.
  auto s = Settings::load_from(dir_ + "/no/such/dir/vorndb.toml", {{"VORNDB__SERVER__PORT", "7001"}});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->server.port, 7001);
  EXPECT_EQ(s->storage.data_dir, "data");
}

// Each case states only how the result differs from the defaults. A case whose function does
// nothing expects exactly the defaults, which is how ignored keys and empty secrets are checked.
// The "false" words are paired with a file that says true, because false is already the default
// and would otherwise prove nothing.
TEST_F(SettingsTest, FileAndEnvironmentOverrideDefaults) {
  struct Case {
    std::string name;
    std::string file;
    Environment env;
    std::function<void(Settings&)> want;  // applied to the defaults
  };
  // Where two variables differ only in case they name the same setting, and the one later in the
  // list wins: 7000 followed by 7002 gives 7002. A double underscore separates section from key
  // while a single one belongs to the key, so VORNDB_SERVER__PORT is not a setting.
  const Case cases[] = {
      {"file port", "[server]\nport = 9000", {}, [](Settings& s) { s.server.port = 9000; }},
      {"env beats file", "[server]\nport = 9000", {{"VORNDB__SERVER__PORT", "7000"}},
       [](Settings& s) { s.server.port = 7000; }},
      {"lower-case prefix", "[server]\nport = 9000", {{"vorndb__server__port", "7000"}},
       [](Settings& s) { s.server.port = 7000; }},
      {"mixed-case name", "", {{"VornDB__Server__Port", "7000"}},
       [](Settings& s) { s.server.port = 7000; }},
      {"later variable wins", "",
       {{"VORNDB__SERVER__PORT", "7000"}, {"vorndb__server__port", "7002"}},
       [](Settings& s) { s.server.port = 7002; }},
      {"port 65535", "[server]\nport = 65535", {}, [](Settings& s) { s.server.port = 65535; }},
      {"port 0", "", {{"VORNDB__SERVER__PORT", "0"}}, [](Settings& s) { s.server.port = 0; }},
      {"nested key with underscores", "",
       {{"VORNDB__LOGGING__MAX_LOG_SIZE_MB", "18446744073709551615"},
        {"VORNDB__STORAGE__DATA_DIR", "/srv/vorn"},
        {"VORNDB__SERVER__CERT_FILE", "a.crt"},
        {"VORNDB__SERVER__KEY_FILE", "a.key"},
        {"VORNDB__SERVER__HOST", "127.0.0.1"},
        {"VORNDB__LOGGING__LOG_DIR", "/var/log/vorn"},
        {"VORNDB__LOGGING__LEVEL", "debug,vorndb=trace"}},
       [](Settings& s) {
         // The largest value of 64 unsigned bits; the error cases use the number one above it.
         s.logging.max_log_size_mb = 18446744073709551615u;
         s.storage.data_dir = "/srv/vorn";
         s.server.cert_file = "a.crt";
         s.server.key_file = "a.key";
         s.server.host = "127.0.0.1";
         s.logging.log_dir = "/var/log/vorn";
         s.logging.level = "debug,vorndb=trace";
       }},
      {"every key in the file",
       "[server]\nhost = \"::1\"\nport = 1\ncert_file = \"c\"\nkey_file = \"k\"\n"
       "admin_password = \"pw\"\n[storage]\ndata_dir = \"d\"\nencryption_key = \"" +
           kKeyHex + "\"\n[logging]\nenabled = true\nlog_dir = \"l\"\nmax_log_size_mb = 0\n"
                     "level = \"warn\"\n",
       {},
       [](Settings& s) {
         // These lists are filled in by position, so a new field placed among the first ones would
         // shift the values. Fields after the last value given keep their defaults, such as
         // sync_commit in the storage list.
         s.server = {"::1", 1, "c", "k", "pw"};
         s.storage = {"d", key_0_to_31()};
         // Zero is an accepted log size, unlike max_pending_logins, whose range starts at 1.
         s.logging = {true, "l", 0, "warn"};
       }},
      {"dotted keys", "server.port = 1234\nlogging.enabled = true", {},
       [](Settings& s) {
         // Dotted keys at the top level must reach the same settings as keys under a [server] or
         // [logging] heading.
         s.server.port = 1234;
         s.logging.enabled = true;
       }},
      {"bool yes", "", {{"VORNDB__LOGGING__ENABLED", "yes"}},
       [](Settings& s) { s.logging.enabled = true; }},
      {"bool ON", "", {{"VORNDB__LOGGING__ENABLED", "ON"}},
       [](Settings& s) { s.logging.enabled = true; }},
      {"bool 1", "", {{"VORNDB__LOGGING__ENABLED", "1"}},
       [](Settings& s) { s.logging.enabled = true; }},
      {"bool True", "", {{"VORNDB__LOGGING__ENABLED", "True"}},
       [](Settings& s) { s.logging.enabled = true; }},
      {"bool No beats file", "[logging]\nenabled = true", {{"VORNDB__LOGGING__ENABLED", "No"}},
       [](Settings&) {}},
      {"bool off", "[logging]\nenabled = true", {{"VORNDB__LOGGING__ENABLED", "off"}},
       [](Settings&) {}},
      {"bool 0", "[logging]\nenabled = true", {{"VORNDB__LOGGING__ENABLED", "0"}},
       [](Settings&) {}},
      {"bool FALSE", "[logging]\nenabled = true", {{"VORNDB__LOGGING__ENABLED", "FALSE"}},
       [](Settings&) {}},
      {"bool word in the file", "[logging]\nenabled = \"yes\"", {},
       [](Settings& s) { s.logging.enabled = true; }},
      {"sync_commit in the file", "[storage]\nsync_commit = true", {},
       [](Settings& s) { s.storage.sync_commit = true; }},
      {"sync_commit from the environment", "[storage]\nsync_commit = false",
       {{"VORNDB__STORAGE__SYNC_COMMIT", "on"}},
       [](Settings& s) { s.storage.sync_commit = true; }},
      {"login limits", "[server]\nmax_pending_logins = 100\nmax_pending_logins_per_address = 1",
       {},
       [](Settings& s) {
         s.server.max_pending_logins = 100;
         s.server.max_pending_logins_per_address = 1;
       }},
      {"login limit from the environment", "",
       {{"VORNDB__SERVER__MAX_PENDING_LOGINS_PER_ADDRESS", "1000000"}},
       [](Settings& s) { s.server.max_pending_logins_per_address = 1'000'000; }},
      {"number as text in the file", "[server]\nport = \"9001\"", {},
       [](Settings& s) { s.server.port = 9001; }},
      {"unknown keys ignored",
       "[server]\nfoo = 1\n[other]\nx = [1, 2]\n",
       {{"VORNDB__SERVER__NOPE", "1"}, {"VORNDB__X", "y"}, {"VORNDB__SERVER", "z"},
        {"VORNDB_SERVER__PORT", "1"}, {"XVORNDB__SERVER__PORT", "1"}, {"VORNDB__", "1"},
        {"PATH", "/bin"}},
       [](Settings&) {}},
      {"key from the environment", "", {{"VORNDB__STORAGE__ENCRYPTION_KEY", kKeyHex}},
       [](Settings& s) { s.storage.encryption_key = key_0_to_31(); }},
      {"empty key counts as unset", "[storage]\nencryption_key = \"" + kKeyHex + "\"",
       {{"VORNDB__STORAGE__ENCRYPTION_KEY", ""}}, [](Settings&) {}},
      {"password from the environment", "", {{"VORNDB__SERVER__ADMIN_PASSWORD", "s3cret"}},
       [](Settings& s) { s.server.admin_password = "s3cret"; }},
      {"empty password counts as unset", "[server]\nadmin_password = \"\"", {}, [](Settings&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is written even when the text is empty. An empty file counts as existing, so these
    // cases get their defaults from the program and not from a generated default file.
    write(c.file);
    auto got = Settings::load_from(file_, c.env);
    // A failed load ends the whole test, because *got may not be read without a value; a wrong
    // value only marks the case and lets the others run.
    ASSERT_TRUE(got) << got.error().message;
    Settings want;
    c.want(want);
    EXPECT_EQ(*got, want);
  }
}

TEST_F(SettingsTest, BadValuesAreReadableErrors) {
  struct Case {
    std::string file;
    Environment env;
    // Fragments that must all occur in the message, in any order. The rest of the wording is left
    // free.
    std::vector<std::string> message_has;
  };
  // The numbers sit just outside the limits: 65536 for a port, 1000001 for the login limits, and
  // 18446744073709551616 for a 64-bit size. Integers from text are strict: a leading space, a plus
  // sign, trailing letters and an empty value are all refused.
  const Case cases[] = {
      {"[server]\nport = 65536", {},
       {"server.port", "vorndb.toml, line 2", "65536 is out of range (0 to 65535)"}},
      {"[server]\nport = 70000", {}, {"server.port", "70000 is out of range"}},
      {"[server]\nport = -1", {}, {"server.port", "-1 is out of range"}},
      {"", {{"VORNDB__SERVER__PORT", "65536"}},
       {"server.port", "environment variable VORNDB__SERVER__PORT", "65536 is out of range"}},
      {"", {{"vorndb__server__port", "-5"}},
       {"environment variable vorndb__server__port", "-5 is out of range"}},
      {"", {{"VORNDB__SERVER__PORT", "99999999999999999999999"}}, {"is out of range"}},
      {"", {{"VORNDB__SERVER__PORT", "80a"}}, {"expected a decimal integer, found \"80a\""}},
      {"", {{"VORNDB__SERVER__PORT", ""}}, {"expected a decimal integer, found \"\""}},
      {"", {{"VORNDB__SERVER__PORT", " 80"}}, {"expected a decimal integer"}},
      {"", {{"VORNDB__SERVER__PORT", "+80"}}, {"expected a decimal integer"}},
      {"", {{"VORNDB__LOGGING__MAX_LOG_SIZE_MB", "18446744073709551616"}},
       {"logging.max_log_size_mb", "out of range"}},
      {"[server]\nport = 8888.5", {}, {"server.port", "expected an integer, found a TOML float"}},
      {"[server]\nport = true", {}, {"server.port", "expected an integer"}},
      {"[logging]\nenabled = \"maybe\"", {},
       {"logging.enabled", "expected a boolean", "\"maybe\""}},
      {"", {{"VORNDB__LOGGING__ENABLED", "y"}}, {"logging.enabled", "expected a boolean"}},
      {"[logging]\nenabled = 2", {}, {"logging.enabled", "expected a boolean"}},
      {"[storage]\nsync_commit = \"always\"", {},
       {"storage.sync_commit", "expected a boolean", "\"always\""}},
      {"[server]\nhost = [1]", {}, {"server.host", "expected a text, found a TOML array"}},
      {"server = 5", {}, {"invalid value for server", "expected a table"}},
      {"[server\nport = 1", {}, {"vorndb.toml, line 1", "not valid TOML"}},
      {"[server]\nport = 1\nport = 2", {}, {"not valid TOML"}},
      {"[server]\nmax_pending_logins = 0", {},
       {"server.max_pending_logins", "0 is out of range (1 to 1000000)"}},
      {"[server]\nmax_pending_logins_per_address = 1000001", {},
       {"server.max_pending_logins_per_address", "out of range (0 to 1000000)"}},
      {"", {{"VORNDB__SERVER__MAX_PENDING_LOGINS", "-1"}},
       {"server.max_pending_logins", "out of range"}},
      {"", {{"VORNDB__STORAGE__ENCRYPTION_KEY", "abc"}},
       {"storage.encryption_key", "64 hexadecimal characters",
        "VORNDB__STORAGE__ENCRYPTION_KEY"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file);
    auto got = Settings::load_from(file_, c.env);
    ASSERT_FALSE(got);
    // Errors have to fit on one line, including those that come from a syntax error in the file.
    EXPECT_EQ(got.error().message.find('\n'), std::string::npos);
    for (const std::string& part : c.message_has) {
      EXPECT_NE(got.error().message.find(part), std::string::npos)
          << "missing \"" << part << "\" in: " << got.error().message;
    }
  }
}

// Covers the ways a secret could slip into a message: a key refused by its own check, a secret of
// the wrong type, and a syntax error on or after the line holding the secret, where quoting the
// source line would reveal it.
TEST_F(SettingsTest, SecretsNeverAppearInErrors) {
  // 62 valid digits and two that are not: the length is right, so the key is refused for its
  // characters alone.
  const std::string bad_key = kKeyHex.substr(0, 62) + "zz";
  struct Case {
    std::string file;
    Environment env;
  };
  const Case cases[] = {
      {"", {{"VORNDB__STORAGE__ENCRYPTION_KEY", bad_key}}},
      {"[storage]\nencryption_key = \"" + bad_key + "\"", {}},
      {"[storage]\nencryption_key = \"" + bad_key + "\"\n[", {}},
      {"[storage]\nencryption_key = \"" + bad_key, {}},
      {"[storage]\nencryption_key = \"" + kKeyHex + "0\"", {}},
      {"[server]\nadmin_password = [\"" + bad_key + "\"]", {}},
      {"[server]\nadmin_password = \"" + bad_key, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    write(c.file);
    auto got = Settings::load_from(file_, c.env);
    ASSERT_FALSE(got);
    // Looking for just the first 16 characters also catches a message that quotes a shortened
    // secret. The case built from kKeyHex begins with the same 16.
    EXPECT_EQ(got.error().message.find(bad_key.substr(0, 16)), std::string::npos)
        << got.error().message;
  }
}

TEST(EncryptionKey, ParsesExactlySixtyFourHexDigits) {
  EXPECT_EQ(parse_encryption_key(kKeyHex), key_0_to_31());
  // Apart from the empty text, the first two are one digit short and one too long. The other three
  // have exactly 64 characters, so a check of the length alone would let them through.
  const std::string bad[] = {"", kKeyHex.substr(1), kKeyHex + "0", kKeyHex.substr(0, 63) + "g",
                             " " + kKeyHex.substr(1), "0x" + kKeyHex.substr(2)};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_encryption_key(text));
  }
}

// The key is always required, the password only when the admin account has to be created. With
// both missing only the key is reported, as the second case shows.
TEST(RequiredSecrets, MissingSecretsGiveOneLineNamingSettingAndVariable) {
  Settings with_key;
  with_key.storage.encryption_key = key_0_to_31();
  Settings complete = with_key;
  complete.server.admin_password = "pw";

  struct Case {
    // Points to the objects declared around the table, which therefore have to outlive it.
    const Settings* settings;
    bool admin_needed;
    std::string want;  // empty: accepted
  };
  const Settings defaults;
  const Case cases[] = {
      {&defaults, false,
       "storage.encryption_key is not set: set it in vorndb.toml or in "
       "VORNDB__STORAGE__ENCRYPTION_KEY (64 hexadecimal characters)"},
      {&defaults, true,
       "storage.encryption_key is not set: set it in vorndb.toml or in "
       "VORNDB__STORAGE__ENCRYPTION_KEY (64 hexadecimal characters)"},
      {&with_key, true,
       "server.admin_password is not set, but the account \"admin\" has to be created: set it "
       "in vorndb.toml or in VORNDB__SERVER__ADMIN_PASSWORD"},
      {&with_key, false, ""},
      {&complete, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Status st = check_required_secrets(*c.settings, c.admin_needed);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      // The whole message is compared, so any change of wording has to be repeated in the table.
      EXPECT_EQ(st.error().message, c.want);
    }
  }
}

// load takes no arguments: it finds vorndb.toml relative to the working directory and reads the
// real environment. The odd spelling of the variable shows that case is ignored there as well.
TEST_F(SettingsTest, LoadUsesWorkingDirectoryAndProcessEnvironment) {
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  ::setenv("vorNDB__server__PORT", "7123", 1);
  auto s = Settings::load();
  ::unsetenv("vorNDB__server__PORT");
  // Directory and variable are restored before the first ASSERT, which would return from the test
  // on failure and leave both changed for the tests after it. It also gets the process out of dir_
  // before TearDown deletes it.
  fs::current_path(old_cwd);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->server.port, 7123);
  // file_ is an absolute path, so finding the default text there shows that load created the file
  // in the working directory.
  EXPECT_EQ(read(), kDefaultConfigText);
}

}  // namespace
}  // namespace vorndb
