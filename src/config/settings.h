// Server settings: built-in defaults, overridden by the TOML file "vorndb.toml", overridden by
// environment variables whose names begin with "VORNDB__" (any case).
//
// An environment variable names one key: the rest of its name, lower-cased, with every "__"
// turned into ".", so VORNDB__SERVER__PORT sets server.port. Environment values are text and
// are converted to the key's type: integers as decimal numbers, booleans from the words
// "1", "true", "on", "yes" / "0", "false", "off", "no" in any case. A text in the file is
// converted the same way. Unknown keys are ignored.
//
// The two secrets, server.admin_password and storage.encryption_key, have no built-in value and
// are never written into the default file; an empty text counts as not set. No error text ever
// contains the value of either secret.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/result.h"

namespace vorndb {

inline constexpr std::string_view kConfigFileName = "vorndb.toml";

// The file written when "vorndb.toml" is missing: 18 lines, LF-separated, no final LF.
inline constexpr std::string_view kDefaultConfigText =
    "# VornDB Configuration File\n"
    "\n"
    "[server]\n"
    "host = \"0.0.0.0\"\n"
    "port = 8888\n"
    "cert_file = \"certs/server.crt\"\n"
    "key_file = \"certs/server.key\"\n"
    "\n"
    "[storage]\n"
    "data_dir = \"data\"\n"
    "\n"
    "[logging]\n"
    "enabled = false\n"
    "log_dir = \"logs\"\n"
    "# Maximum log size in Megabytes (MB). \n"
    "# If this limit is reached, logging stops automatically.\n"
    "max_log_size_mb = 50\n"
    "level = \"info\"";

// Key of the column-file cipher. Written in the settings as 64 hexadecimal characters.
using EncryptionKey = std::array<std::uint8_t, 32>;

struct ServerConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8888;
  std::string cert_file = "certs/server.crt";
  std::string key_file = "certs/server.key";
  // Password of the "admin" account when it has to be created; no built-in value.
  std::optional<std::string> admin_password;
  // Connections that have not finished logging in, at most: in all, and from one address. A
  // connection beyond either is closed at once (1 to 1,000,000).
  std::uint64_t max_pending_logins = 512;
  std::uint64_t max_pending_logins_per_address = 64;

  friend bool operator==(const ServerConfig&, const ServerConfig&) = default;
};

struct StorageConfig {
  std::string data_dir = "data";
  // No built-in value; absent when not set.
  std::optional<EncryptionKey> encryption_key;
  // When true, a statement that changes data is answered only once its log records are on the
  // storage device; concurrent statements share one sync (group commit). When false, a change
  // may be lost for up to one flusher cycle after its answer.
  bool sync_commit = false;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

struct LoggingConfig {
  bool enabled = false;
  std::string log_dir = "logs";
  std::uint64_t max_log_size_mb = 50;
  std::string level = "info";

  friend bool operator==(const LoggingConfig&, const LoggingConfig&) = default;
};

// Environment variables as (name, value) pairs in the order the process received them; when
// two variables name the same key, the later one wins.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct Settings {
  ServerConfig server;
  StorageConfig storage;
  LoggingConfig logging;

  // Builds the settings from "vorndb.toml" in the working directory and the process
  // environment, writing the default file first when it is missing.
  static Result<Settings> load();

  // The same from an explicit file path and environment. When `file` cannot be examined
  // (normally: it does not exist) the default text is written to it; a failure to write is
  // ignored and the file then contributes nothing. An existing file is never rewritten.
  // Errors: TOML syntax, a value of the wrong type, a number out of range, a malformed key.
  static Result<Settings> load_from(const std::string& file, const Environment& env);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The variables of the running process.
Environment process_environment();

// Parses the written form of storage.encryption_key: exactly 64 hexadecimal characters, either
// case. nullopt when malformed.
std::optional<EncryptionKey> parse_encryption_key(std::string_view hex);

// Start-up check of the secrets that have no built-in value: the encryption key must be set,
// and, when the "admin" account has to be created, so must the admin password. The error is one
// line naming the setting and its environment variable.
Status check_required_secrets(const Settings& settings, bool admin_account_needed);

}  // namespace vorndb
