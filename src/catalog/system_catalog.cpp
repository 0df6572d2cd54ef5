#include "catalog/system_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "catalog/password.h"
#include "types/file_util.h"
#include "types/record.h"

namespace vorndb {
namespace {

constexpr std::string_view kUsernameKey = "username";
constexpr std::string_view kHashKey = "password_hash";

// Smallest encoded name: its length alone.
constexpr std::size_t kMinNameBytes = 8;

}  // namespace

std::vector<std::uint8_t> encode_database_names(const std::vector<std::string>& dbs) {
  std::size_t size = 8;
  for (const std::string& name : dbs) size += 8 + name.size();
  std::vector<std::uint8_t> out;
  out.reserve(size);
  RecordWriter w(out);
  w.count(dbs.size());
  for (const std::string& name : dbs) w.string(name);
  return out;
}

Result<std::vector<std::string>> decode_database_names(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  std::vector<std::string> dbs;
  const std::size_t n = r.count(kMinNameBytes);
  dbs.reserve(n);
  for (std::size_t i = 0; i < n && r.ok(); ++i) dbs.push_back(r.string());
  if (!r.ok()) return r.error();
  return dbs;
}

Result<std::string> encode_users(const std::vector<UserRecord>& records) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const UserRecord& u : records) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj[std::string(kUsernameKey)] = u.username;
    obj[std::string(kHashKey)] = u.password_hash;
    array.push_back(std::move(obj));
  }
  try {
    return array.dump(2);
  } catch (const nlohmann::json::exception&) {
    return Error{ErrorCode::kInvalidArgument, "account text is not valid UTF-8"};
  }
}

std::optional<std::vector<UserRecord>> decode_users(std::string_view text) {
  using json = nlohmann::json;
  // A repeated "username" or "password_hash" inside an account object makes the file
  // unreadable; the parser itself would silently keep the last one. Frames track the open
  // arrays and objects; an account object is an object directly inside the top-level array.
  struct Frame {
    bool is_account = false;
    bool seen_username = false;
    bool seen_hash = false;
  };
  std::vector<Frame> open;
  bool repeated_key = false;
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open.push_back(Frame{open.size() == 1});
        break;
      case json::parse_event_t::array_start:
        open.push_back(Frame{});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && open.back().is_account && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          bool* seen = key == kUsernameKey ? &open.back().seen_username
                       : key == kHashKey   ? &open.back().seen_hash
                                           : nullptr;
          if (seen != nullptr) {
            if (*seen) repeated_key = true;
            *seen = true;
          }
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  const json doc = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (doc.is_discarded() || repeated_key || !doc.is_array()) return std::nullopt;

  std::vector<UserRecord> records;
  records.reserve(doc.size());
  for (const json& item : doc) {
    if (!item.is_object()) return std::nullopt;
    const auto name = item.find(kUsernameKey);
    const auto hash = item.find(kHashKey);
    if (name == item.end() || hash == item.end() || !name->is_string() || !hash->is_string()) {
      return std::nullopt;
    }
    records.push_back(UserRecord{name->get<std::string>(), hash->get<std::string>()});
  }
  return records;
}

SystemCatalog::SystemCatalog(std::string data_dir,
                             const std::optional<std::string>& admin_password)
    : data_dir_(std::move(data_dir)) {
  (void)create_dirs(data_dir_);  // a failure shows at the first save, which reports it

  auto bytes = read_file(file_path(kSystemCatalogFile));
  if (bytes) {
    auto names = decode_database_names(*bytes);
    if (names) {
      dbs = std::move(*names);
    } else {
      damaged_system_cat_ = true;
    }
  } else if (bytes.error().code != ErrorCode::kNotFound) {
    // Nothing is known about a file that cannot be read: it is neither set aside nor
    // rewritten (save refuses), so the list it holds is never lost.
    unreadable_system_cat_ = bytes.error().message;
  }

  FileState users_state = FileState::kMissing;
  for (UserRecord& u : load_users(&users_state)) {
    users_.insert_or_assign(std::move(u.username), std::move(u.password_hash));
  }
  if (users_state == FileState::kReadable) {
    (void)::chmod(file_path(kUsersFile).c_str(), 0600);  // tighten a file made by hand
  }

  if (!users_.contains(kAdminUser) && admin_password && !admin_password->empty()) {
    // Unwritten, the account stays unknown: start-up then reports the missing admin account
    // (admin_account_missing) the next time, and no one can log in as admin meanwhile.
    (void)create_user(std::string(kAdminUser), *admin_password);
  }
}

bool SystemCatalog::admin_account_missing(const std::string& data_dir) {
  auto bytes = read_file(data_dir + "/" + std::string(kUsersFile));
  if (!bytes) return true;
  const auto records = decode_users(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!records) return true;
  return std::none_of(records->begin(), records->end(),
                      [](const UserRecord& u) { return u.username == kAdminUser; });
}

std::string SystemCatalog::file_path(std::string_view name) const {
  return data_dir_ + "/" + std::string(name);
}

Status SystemCatalog::save() {
  const std::string path = file_path(kSystemCatalogFile);
  if (unreadable_system_cat_) {
    return Error{ErrorCode::kIo, "the database list " + path + " could not be read (" +
                                     *unreadable_system_cat_ + "); it is not rewritten"};
  }
  if (damaged_system_cat_) {
    auto kept = keep_damaged_file(path);
    if (!kept) return std::move(kept).error();  // never overwrite what could not be kept
    damaged_system_cat_ = false;
  }
  return write_file_atomic(path, encode_database_names(dbs));
}

Status SystemCatalog::add_db(const std::string& name) {
  if (db_exists(name)) return {};
  if (!is_valid_utf8(name)) {
    return Error{ErrorCode::kInvalidArgument, "database name is not valid UTF-8"};
  }
  dbs.push_back(name);
  (void)create_dirs(file_path(name));  // only repairs a missing folder: callers made it first
  return save();
}

bool SystemCatalog::db_exists(std::string_view name) const {
  return std::find(dbs.begin(), dbs.end(), name) != dbs.end();
}

Status SystemCatalog::create_user(const std::string& username, std::string_view password) {
  Result<std::string> hash = hash_new_password(password);
  if (!hash) return hash.error();
  return add_user(username, std::move(*hash));
}

Result<std::string> SystemCatalog::hash_new_password(std::string_view password) {
  // An empty password would let anyone who knows the name log in.
  if (password.empty()) return Error{ErrorCode::kInvalidArgument, "Password must not be empty."};
  // The login packet ends the password at its first zero byte: such a password could never
  // be given at login.
  if (password.find('\0') != std::string::npos) {
    return Error{ErrorCode::kInvalidArgument, "Password must not hold a zero byte."};
  }
  auto hash = hash_password(password);
  if (!hash) {
    // Cannot happen for the fixed parameters unless the random source or the memory for the
    // hash fails; the process stops rather than store an account it cannot verify.
    std::fprintf(stderr, "Error during password hashing: %s\n", hash.error().message.c_str());
    std::abort();
  }
  return hash;
}

Status SystemCatalog::add_user(const std::string& username, std::string hash) {
  if (users_.contains(username)) {
    return Error{ErrorCode::kAlreadyExists, "User '" + username + "' already exists."};
  }
  FileState state = FileState::kMissing;
  std::vector<UserRecord> records = load_users(&state);
  const std::vector<UserRecord> before = records;
  records.push_back(UserRecord{username, hash});
  if (Status kept = keep_damaged_users(state); !kept) return kept;
  if (Status saved = replace_users(records, before); !saved) return saved;
  users_.insert_or_assign(username, std::move(hash));
  return {};
}

Status SystemCatalog::drop_user(std::string_view username) {
  const auto it = users_.find(username);
  if (it == users_.end() || username == kAdminUser) {
    return Error{ErrorCode::kNotFound, "User '" + std::string(username) + "' not found."};
  }
  FileState state = FileState::kMissing;
  std::vector<UserRecord> records = load_users(&state);
  const std::vector<UserRecord> before = records;
  std::erase_if(records, [&](const UserRecord& u) { return u.username == username; });
  if (Status kept = keep_damaged_users(state); !kept) return kept;
  if (Status saved = replace_users(records, before); !saved) return saved;
  users_.erase(it);
  return {};
}

Status SystemCatalog::replace_users(const std::vector<UserRecord>& records,
                                    const std::vector<UserRecord>& before) const {
  Status saved = save_users_to_file(records);
  if (saved) return saved;
  // Best effort: the first error is what the caller reports either way.
  (void)save_users_to_file(before);
  return Error{ErrorCode::kIo, "cannot write the accounts file: " + saved.error().message};
}

bool SystemCatalog::check_auth(std::string_view username, std::string_view password) const {
  return verify_password_or_decoy(password, password_hash(username));
}

std::optional<std::string> SystemCatalog::password_hash(std::string_view username) const {
  const auto it = users_.find(username);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::vector<UserRecord> SystemCatalog::load_users(FileState* state) const {
  auto bytes = read_file(file_path(kUsersFile));
  if (!bytes) {
    switch (bytes.error().code) {
      case ErrorCode::kNotFound:
        *state = FileState::kMissing;
        break;
      default:
        // Unread, the file may hold every account: it is neither set aside nor rewritten.
        *state = FileState::kUnreadable;
        break;
    }
    return {};
  }
  auto records = decode_users(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!records) {
    *state = FileState::kDamaged;
    return {};
  }
  *state = FileState::kReadable;
  return std::move(*records);
}

std::vector<UserRecord> SystemCatalog::load_users_from_file() const {
  FileState state = FileState::kMissing;
  return load_users(&state);
}

Status SystemCatalog::keep_damaged_users(FileState state) const {
  if (state == FileState::kUnreadable) {
    return Error{ErrorCode::kIo, "the accounts file " + file_path(kUsersFile) +
                                     " could not be read; it is not rewritten"};
  }
  if (state != FileState::kDamaged) return {};
  auto kept = keep_damaged_file(file_path(kUsersFile));
  if (!kept) return std::move(kept).error();
  return {};
}

Status SystemCatalog::save_users_to_file(const std::vector<UserRecord>& records) const {
  auto text = encode_users(records);
  if (!text) return std::move(text).error();
  const std::string path = file_path(kUsersFile);
  (void)::chmod(path.c_str(), 0600);  // also when the rewrite below fails
  return write_file_atomic(path, *text, 0600);
}

}  // namespace vorndb
