/*
 * Turns the configuration file and the environment into one Settings value in two stages. First,
 * raw values are gathered in a map under their full key, the file before the environment, so that
 * a later source replaces an earlier one. Then the table of known keys converts what is left and
 * stores it over the defaults. Because conversion comes last, a bad value in the file goes
 * unreported when a variable overrides it. Failures come back as results whose text names the key
 * and where its value came from.
 */
#include "config/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <limits>
#include <map>

#include <toml++/toml.h>

#include "types/file_util.h"

// POSIX leaves this declaration to the program. It points to "name=value" strings and ends with a
// null pointer.
extern char** environ;

namespace vorndb {
namespace {

// Has to stay in lower case: names are lower-cased before they are compared with it.
constexpr std::string_view kEnvPrefix = "vorndb__";

// One value supplied for a key by the file or the environment, before conversion.
struct RawValue {
  // kOther stands for TOML values that no setting takes, such as floats, arrays and dates. Each
  // conversion below refuses it.
  enum class Kind { kText, kInt, kBool, kOther };
  Kind kind = Kind::kOther;
  std::string text;      // kText
  std::int64_t number = 0;  // kInt
  bool flag = false;     // kBool
  std::string type_name;  // TOML type of a kOther value, for messages
  std::string origin;     // "vorndb.toml, line 5" or "environment variable VORNDB__SERVER__PORT"
};

// Changes only A to Z, independent of the locale; other bytes, including those of UTF-8 sequences,
// pass through.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A value for an error message: quoted, control characters escaped, long texts shortened.
std::string quoted(std::string_view s) {
  constexpr std::size_t kMaxShown = 64;
  std::string out = "\"";
  // Counts bytes of the input, not of the output, so escapes do not use up the limit. A text of
  // exactly 64 bytes is shown whole, without dots.
  std::size_t shown = 0;
  for (const char c : s) {
    if (shown == kMaxShown) {
      out += "...";
      break;
    }
    // char may be signed. Without the cast, bytes from 0x80 up would be negative, pass for control
    // characters and give a bad index into kHex.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      // Two hex digits, high half first: a newline, 0x0a, is shown as \x0a.
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
    ++shown;
  }
  out += '"';
  return out;
}

// Puts the value itself into the text, so it must not be called for a secret.
std::string describe(const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::kText:
      return quoted(v.text);
    case RawValue::Kind::kInt:
      return std::to_string(v.number);
    case RawValue::Kind::kBool:
      return v.flag ? "true" : "false";
    case RawValue::Kind::kOther:
      return "a TOML " + v.type_name;
  }
  return {};
}

// Names the key and the origin but not the value; a value reaches the message only through
// `problem`, which the caller has to keep free of secrets.
Error invalid(std::string_view key, const RawValue& v, std::string_view problem) {
  return Error{ErrorCode::kInvalidArgument,
               "invalid value for " + std::string(key) + " (" + v.origin + "): " +
                   std::string(problem)};
}

// Conversions from a raw value to a field's type. `secret` keeps the value out of messages.

Result<std::string> to_text(std::string_view key, const RawValue& v, bool secret) {
  switch (v.kind) {
    case RawValue::Kind::kText:
      return v.text;
    case RawValue::Kind::kInt:
      // A bare TOML integer is accepted for a text setting. Its notation is lost: 0x10 in the file
      // becomes "16".
      return std::to_string(v.number);
    default:
      return invalid(key, v, secret ? "expected a text" : "expected a text, found " + describe(v));
  }
}

Result<std::uint64_t> to_unsigned(std::string_view key, const RawValue& v, std::uint64_t max) {
  const std::string range = " is out of range (0 to " + std::to_string(max) + ")";
  if (v.kind == RawValue::Kind::kInt) {
    // The sign is tested before the cast, because -1 would turn into the largest 64-bit value and
    // pass when `max` is that value.
    if (v.number < 0 || static_cast<std::uint64_t>(v.number) > max) {
      return invalid(key, v, std::to_string(v.number) + range);
    }
    return static_cast<std::uint64_t>(v.number);
  }
  if (v.kind != RawValue::Kind::kText) {
    return invalid(key, v, "expected an integer, found " + describe(v));
  }
  std::string_view digits = v.text;
  // from_chars takes no minus for an unsigned type, so the sign is split off first. This way "-5"
  // is reported as out of range rather than as not a number, and "-0" is accepted as 0.
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first non-digit, so the end has to be checked: "80x" stops early, and
  // "+5" and " 5" do not even start. Overflow still consumes all the digits and is left for the
  // range check below.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return invalid(key, v, "expected a decimal integer, found " + describe(v));
  }
  // On overflow from_chars leaves n at 0, so comparing n with `max` is not enough and the error
  // code is needed too.
  if (ec == std::errc::result_out_of_range || n > max || (negative && n != 0)) {
    // The text is known to be digits with at most one minus here, so it can go into the message
    // unquoted.
    return invalid(key, v, v.text + range);
  }
  return n;
}

// A limit on a number of things: 1 to 1,000,000 (0 would refuse everything).
Result<std::uint64_t> to_count(std::string_view key, const RawValue& v) {
  constexpr std::uint64_t kMax = 1'000'000;
  auto n = to_unsigned(key, v, kMax);
  // to_unsigned lets 0 through, so it is refused separately. An error from to_unsigned is passed
  // on as it is.
  if (n && *n == 0) return invalid(key, v, "0 is out of range (1 to " + std::to_string(kMax) + ")");
  return n;
}

Result<bool> to_bool(std::string_view key, const RawValue& v) {
  constexpr std::string_view kExpected =
      "expected a boolean (true/false, yes/no, on/off, 1/0), found ";
  switch (v.kind) {
    case RawValue::Kind::kBool:
      return v.flag;
    case RawValue::Kind::kInt:
      // Other integers fall through to the error; 2 does not count as true.
      if (v.number == 0 || v.number == 1) return v.number == 1;
      break;
    case RawValue::Kind::kText: {
      // Lower-cased for matching only. The error message shows the text as it was given.
      const std::string word = lower_ascii(v.text);
      if (word == "1" || word == "true" || word == "on" || word == "yes") return true;
      if (word == "0" || word == "false" || word == "off" || word == "no") return false;
      break;
    }
    case RawValue::Kind::kOther:
      break;
  }
  return invalid(key, v, std::string(kExpected) + describe(v));
}

// One known key: its full name and how a raw value is stored into the settings.
struct KeySpec {
  // A view, not a copy: the table fills it from string literals, which live as long as the
  // program.
  std::string_view key;
  // Changes its field only on success; a failed conversion leaves the settings as they were.
  std::function<Status(Settings&, const RawValue&)> apply;
};

// Joins a conversion to its field. The error is returned before the assignment, so the default
// survives a failure.
template <typename Field>
Status store(Result<Field> r, Field& field) {
  if (!r) return std::move(r).error();
  field = std::move(*r);
  return {};
}

// The one list of known keys: the file is searched for these, and only these are applied. Each
// entry repeats its key for error messages, and the two must agree. The order decides which of
// several bad values is reported first.
const std::vector<KeySpec>& key_specs() {
  // Built once, on the first call, and shared by later callers through the returned reference.
  static const std::vector<KeySpec> specs = {
      {"server.host",
       [](Settings& s, const RawValue& v) {
         return store(to_text("server.host", v, false), s.server.host);
       }},
      {"server.port",
       [](Settings& s, const RawValue& v) -> Status {
         // The limit of 65535 makes the cast below lossless; without it 70000 would silently
         // become port 4464. Port 0 passes.
         auto n = to_unsigned("server.port", v, std::numeric_limits<std::uint16_t>::max());
         if (!n) return std::move(n).error();
         s.server.port = static_cast<std::uint16_t>(*n);
         return {};
       }},
      {"server.cert_file",
       [](Settings& s, const RawValue& v) {
         return store(to_text("server.cert_file", v, false), s.server.cert_file);
       }},
      {"server.key_file",
       [](Settings& s, const RawValue& v) {
         return store(to_text("server.key_file", v, false), s.server.key_file);
       }},
      {"server.admin_password",
       [](Settings& s, const RawValue& v) -> Status {
         // `true` marks the value as secret, so a wrong type is reported without showing what was
         // found.
         auto text = to_text("server.admin_password", v, true);
         if (!text) return std::move(text).error();
         // The map holds the last value supplied, so an empty variable cancels a password given in
         // the file.
         if (text->empty()) {
           s.server.admin_password.reset();
         } else {
           s.server.admin_password = std::move(*text);
         }
         return {};
       }},
      {"server.max_pending_logins",
       [](Settings& s, const RawValue& v) {
         return store(to_count("server.max_pending_logins", v), s.server.max_pending_logins);
       }},
      {"server.max_pending_logins_per_address",
       [](Settings& s, const RawValue& v) {
         return store(to_count("server.max_pending_logins_per_address", v),
                      s.server.max_pending_logins_per_address);
       }},
      {"storage.data_dir",
       [](Settings& s, const RawValue& v) {
         return store(to_text("storage.data_dir", v, false), s.storage.data_dir);
       }},
      {"storage.encryption_key",
       [](Settings& s, const RawValue& v) -> Status {
         auto text = to_text("storage.encryption_key", v, true);
         if (!text) return std::move(text).error();
         if (text->empty()) {
           s.storage.encryption_key.reset();
           return {};
         }
         auto key = parse_encryption_key(*text);
         if (!key) {
           // States the expected form and where to set it, but not the rejected text, which may be
           // a real key with a typing error.
           return invalid("storage.encryption_key", v,
                          "must be 64 hexadecimal characters (32 bytes): set it in vorndb.toml "
                          "or in VORNDB__STORAGE__ENCRYPTION_KEY");
         }
         s.storage.encryption_key = *key;
         return {};
       }},
      {"storage.sync_commit",
       [](Settings& s, const RawValue& v) {
         return store(to_bool("storage.sync_commit", v), s.storage.sync_commit);
       }},
      {"logging.enabled",
       [](Settings& s, const RawValue& v) {
         return store(to_bool("logging.enabled", v), s.logging.enabled);
       }},
      {"logging.log_dir",
       [](Settings& s, const RawValue& v) {
         return store(to_text("logging.log_dir", v, false), s.logging.log_dir);
       }},
      {"logging.max_log_size_mb",
       [](Settings& s, const RawValue& v) {
         // The type is the only limit. A TOML integer reaches 2^63 - 1; larger numbers can come
         // only as text.
         return store(to_unsigned("logging.max_log_size_mb", v,
                                  std::numeric_limits<std::uint64_t>::max()),
                      s.logging.max_log_size_mb);
       }},
      {"logging.level",
       [](Settings& s, const RawValue& v) {
         // Stored as given: an unknown level name is not detected here.
         return store(to_text("logging.level", v, false), s.logging.level);
       }},
  };
  return specs;
}

// Names the types that raw_from_toml cannot convert. Strings, integers and booleans are handled
// there and do not get here.
std::string toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "date/time";
    default:
      return "value";
  }
}

RawValue raw_from_toml(const toml::node& node, const std::string& file_name) {
  RawValue v;
  // Recorded now, because the parsed document is gone by the time a conversion fails and needs the
  // line for its message.
  v.origin = file_name + ", line " + std::to_string(node.source().begin.line);
  if (const auto* s = node.as_string()) {
    v.kind = RawValue::Kind::kText;
    v.text = s->get();
  } else if (const auto* i = node.as_integer()) {
    v.kind = RawValue::Kind::kInt;
    v.number = i->get();
  } else if (const auto* b = node.as_boolean()) {
    v.kind = RawValue::Kind::kBool;
    v.flag = b->get();
  } else {
    v.kind = RawValue::Kind::kOther;
    v.type_name = toml_type_name(node);
  }
  return v;
}

// Keeps messages short: "/etc/vorndb.toml" becomes "vorndb.toml", and a path without a slash is
// returned whole.
std::string file_name_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds the known keys of the TOML text to `raw`. Syntax errors and sections that are not tables
// are errors.
Status collect_file(const std::string& path, std::map<std::string, RawValue, std::less<>>& raw) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().code == ErrorCode::kNotFound) return {};  // optional source
    return Error{ErrorCode::kIo, "cannot read " + path + ": " + bytes.error().message};
  }
  const std::string name = file_name_of(path);
  // A view into `bytes`, without a terminating zero, so the buffer has to live until parsing is
  // done.
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  toml::table root;
  // The parser reports syntax errors by throwing. They are turned into an Error here, because
  // callers expect a Status.
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Error{ErrorCode::kInvalidArgument,
                 name + ", line " + std::to_string(e.source().begin.line) + ", column " +
                     std::to_string(e.source().begin.column) +
                     ": not valid TOML: " + std::string(e.description())};
  }
  // Walks the known keys rather than the contents of the file, which is why misspelled keys cause
  // no error. Names in the file are case-sensitive: a section [Server] is not found.
  for (const KeySpec& key_spec : key_specs()) {
    // Relies on each key having exactly one dot: "server.port" gives section "server" and field
    // "port".
    const auto dot = key_spec.key.find('.');
    const std::string section(key_spec.key.substr(0, dot));
    const std::string field(key_spec.key.substr(dot + 1));
    const toml::node* section_node = root.get(section);
    if (section_node == nullptr) continue;
    const toml::table* table = section_node->as_table();
    // Catches a line such as server = 5, where the name exists but can hold no fields. No
    // environment variable can override this error.
    if (table == nullptr) {
      return Error{ErrorCode::kInvalidArgument,
                   "invalid value for " + section + " (" + name + ", line " +
                       std::to_string(section_node->source().begin.line) +
                       "): expected a table"};
    }
    if (const toml::node* node = table->get(field)) {
      raw[std::string(key_spec.key)] = raw_from_toml(*node, name);
    }
  }
  return {};
}

void collect_environment(const Environment& env,
                         std::map<std::string, RawValue, std::less<>>& raw) {
  for (const auto& [name, value] : env) {
    // The length is tested first, so a name consisting of the prefix alone, which leaves no key,
    // is skipped.
    if (name.size() <= kEnvPrefix.size() || lower_ascii(name.substr(0, kEnvPrefix.size())) != kEnvPrefix) {
      continue;
    }
    std::string key = lower_ascii(name.substr(kEnvPrefix.size()));
    // Only double underscores become dots; single ones belong to the key, so "storage__data_dir"
    // becomes "storage.data_dir". The search resumes after the inserted dot.
    for (std::size_t pos = key.find("__"); pos != std::string::npos; pos = key.find("__", pos + 1)) {
      key.replace(pos, 2, ".");
    }
    RawValue v;
    // The environment has no types, so even "8888" is stored as text and parsed by the conversion
    // for its key.
    v.kind = RawValue::Kind::kText;
    v.text = value;
    v.origin = "environment variable " + name;
    raw[key] = std::move(v);  // later variables win; unknown keys are never looked at
  }
}

// False for any failure of stat, not only for a missing file; a directory on the way that cannot
// be searched has the same effect.
bool file_can_be_examined(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns -1 for anything else, which callers must test before they shift or combine the result.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<EncryptionKey> parse_encryption_key(std::string_view hex) {
  EncryptionKey key{};
  // Checked before the loop, which reads two characters for each of the 32 bytes and would
  // otherwise run past a shorter text.
  if (hex.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first character is the high half: "a3" gives 10 << 4 | 3 = 163. Both halves are known to
    // be 0 to 15 here, so the result fits a byte.
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

Result<Settings> Settings::load_from(const std::string& file, const Environment& env) {
  // The default text is written first and then read back like any other file, so a first start
  // takes the same path as later ones.
  if (!file_can_be_examined(file)) {
    (void)write_file_atomic(file, kDefaultConfigText);  // a read-only directory is not an error
  }
  std::map<std::string, RawValue, std::less<>> raw;
  // The file has to come before the environment: both write to the same map, and the later entry
  // wins.
  if (Status st = collect_file(file, raw); !st) return std::move(st).error();
  collect_environment(env, raw);

  Settings settings;
  for (const KeySpec& key_spec : key_specs()) {
    const auto it = raw.find(key_spec.key);
    // A key that no source supplied keeps the default from its struct.
    if (it == raw.end()) continue;
    // The first bad value ends the load, and the partly filled settings are discarded with it.
    if (Status st = key_spec.apply(settings, it->second); !st) return std::move(st).error();
  }
  return settings;
}

Environment process_environment() {
  Environment env;
  // The array itself can be null, for example after clearenv, so both levels are tested. No other
  // thread may change the environment during the walk.
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    const std::string_view entry(*p);
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives "A" and "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Result<Settings> Settings::load() {
  return load_from(std::string(kConfigFileName), process_environment());
}

// Separate from loading, because an absent secret is not a conversion error, and whether the admin
// password is needed depends on something the settings do not contain.
Status check_required_secrets(const Settings& settings, bool admin_account_needed) {
  if (!settings.storage.encryption_key) {
    return Error{ErrorCode::kInvalidArgument,
                 "storage.encryption_key is not set: set it in vorndb.toml or in "
                 "VORNDB__STORAGE__ENCRYPTION_KEY (64 hexadecimal characters)"};
  }
  // Reached only once the encryption key is set, so when both are absent the key is reported
  // first. A password that is set but not needed is no error.
  if (admin_account_needed && !settings.server.admin_password) {
    return Error{ErrorCode::kInvalidArgument,
                 "server.admin_password is not set, but the account \"admin\" has to be "
                 "created: set it in vorndb.toml or in VORNDB__SERVER__ADMIN_PASSWORD"};
  }
  return {};
}

}  // namespace vorndb
