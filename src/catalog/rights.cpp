#include "catalog/rights.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "catalog/catalog.h"
#include "types/file_util.h"

namespace vorndb {
namespace {

constexpr int kRightsVersion = 1;

}  // namespace

std::string_view right_name(Right right) {
  switch (right) {
    case Right::kRead:
      return "READ";
    case Right::kWrite:
      return "WRITE";
    case Right::kAll:
      return "ALL";
  }
  return "READ";
}

std::optional<Right> right_from_name(std::string_view name) {
  for (const Right r : {Right::kRead, Right::kWrite, Right::kAll}) {
    if (right_name(r) == name) return r;
  }
  return std::nullopt;
}

Result<std::string> encode_rights(std::vector<RightEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const RightEntry& a, const RightEntry& b) {
    return std::tie(a.user, a.database) < std::tie(b.user, b.database);
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RightEntry& e : entries) {
    nlohmann::ordered_json obj = nlohmann::ordered_json::object();
    obj["user"] = e.user;
    obj["database"] = e.database;
    obj["right"] = std::string(right_name(e.right));
    list.push_back(std::move(obj));
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["version"] = kRightsVersion;
  doc["rights"] = std::move(list);
  try {
    return doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return Error{ErrorCode::kInvalidArgument, "a user or database name is not valid UTF-8"};
  }
}

std::optional<std::vector<RightEntry>> decode_rights(std::string_view text) {
  using json = nlohmann::json;
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto version = doc.find("version");
  const auto list = doc.find("rights");
  if (version == doc.end() || !version->is_number_integer() || *version != kRightsVersion ||
      list == doc.end() || !list->is_array()) {
    return std::nullopt;
  }
  std::vector<RightEntry> entries;
  std::set<std::pair<std::string, std::string>> seen;
  for (const json& item : *list) {
    if (!item.is_object()) return std::nullopt;
    const auto user = item.find("user");
    const auto database = item.find("database");
    const auto right = item.find("right");
    if (user == item.end() || database == item.end() || right == item.end() ||
        !user->is_string() || !database->is_string() || !right->is_string()) {
      return std::nullopt;
    }
    const std::optional<Right> level = right_from_name(right->get_ref<const std::string&>());
    if (!level) return std::nullopt;
    RightEntry entry{user->get<std::string>(), database->get<std::string>(), *level};
    if (!seen.emplace(entry.user, entry.database).second) return std::nullopt;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<Rights::Opened> Rights::open(const std::string& data_dir,
                                    const std::vector<std::string>& accounts,
                                    const std::vector<std::string>& databases) {
  const std::string path = data_dir + "/" + std::string(kRightsFile);
  Opened opened;
  Map map;
  Result<std::vector<std::uint8_t>> bytes = read_file(path);
  if (bytes) {
    const auto entries = decode_rights(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (entries) {
      for (const RightEntry& e : *entries) map[{e.user, e.database}] = e.right;
      (void)::chmod(path.c_str(), 0600);  // tighten a file made by hand
    } else {
      opened.damaged = true;
    }
    opened.rights.reset(new Rights(path, std::move(map), opened.damaged, std::nullopt));
    return opened;
  }
  if (bytes.error().code != ErrorCode::kNotFound) {
    opened.unreadable = bytes.error().message;
    opened.rights.reset(new Rights(path, Map{}, false, opened.unreadable));
    return opened;
  }

  // No file yet: an earlier build's directory (or a new one). Everyone keeps what they had.
  std::set<std::string> upgraded_accounts;
  std::set<std::string> upgraded_databases;
  for (const std::string& user : accounts) {
    if (user == "admin") continue;
    for (const std::string& db : databases) {
      if (db == kSystemDatabase) continue;
      map[{user, db}] = Right::kAll;
      upgraded_accounts.insert(user);
      upgraded_databases.insert(db);
    }
  }
  std::vector<RightEntry> entries;
  for (const auto& [key, right] : map) entries.push_back({key.first, key.second, right});
  Result<std::string> text = encode_rights(std::move(entries));
  if (!text) return text.error();
  if (Status written = write_file_atomic(path, *text, 0600); !written) {
    return Error{written.error().code, path + ": " + written.error().message};
  }
  opened.created = true;
  opened.upgraded_accounts = upgraded_accounts.size();
  opened.upgraded_databases = upgraded_databases.size();
  opened.rights.reset(new Rights(path, std::move(map), false, std::nullopt));
  return opened;
}

std::optional<Right> Rights::right_of(std::string_view user, std::string_view database) const {
  if (user == "admin") return Right::kAll;
  if (database == kSystemDatabase) return std::nullopt;
  std::shared_lock lock(mu_);
  const auto it = map_.find(std::pair<std::string_view, std::string_view>(user, database));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

Status Rights::replace(Map next) {
  if (unreadable_) {
    return Error{ErrorCode::kIo, "the rights file " + path_ + " could not be read (" +
                                     *unreadable_ + "); it is not rewritten"};
  }
  std::vector<RightEntry> entries;
  entries.reserve(next.size());
  for (const auto& [key, right] : next) entries.push_back({key.first, key.second, right});
  Result<std::string> text = encode_rights(std::move(entries));
  if (!text) return text.error();
  if (damaged_) {
    auto kept = keep_damaged_file(path_);
    if (!kept) return std::move(kept).error();  // never overwrite what could not be kept
    damaged_ = false;
  }
  if (Status written = write_file_atomic(path_, *text, 0600); !written) return written;
  std::unique_lock lock(mu_);
  map_ = std::move(next);
  return {};
}

Status Rights::grant(const std::string& user, const std::string& database, Right right) {
  std::scoped_lock write(write_mu_);
  Map next;
  {
    std::shared_lock lock(mu_);
    next = map_;
  }
  Right& held = next.try_emplace({user, database}, right).first->second;
  held = std::max(held, right);
  return replace(std::move(next));
}

Status Rights::revoke(const std::string& user, const std::string& database, Right right) {
  std::scoped_lock write(write_mu_);
  Map next;
  {
    std::shared_lock lock(mu_);
    next = map_;
  }
  const auto it = next.find(std::pair<std::string_view, std::string_view>(user, database));
  if (it == next.end()) return {};
  if (right == Right::kWrite) {
    it->second = std::min(it->second, Right::kRead);
  } else {
    next.erase(it);
  }
  return replace(std::move(next));
}

Status Rights::forget_user(std::string_view user) {
  std::scoped_lock write(write_mu_);
  Map next;
  {
    std::shared_lock lock(mu_);
    next = map_;
  }
  const std::size_t before = next.size();
  std::erase_if(next, [&](const auto& item) { return item.first.first == user; });
  if (next.size() == before) return {};
  return replace(std::move(next));
}

Status Rights::forget_database(std::string_view database) {
  std::scoped_lock write(write_mu_);
  Map next;
  {
    std::shared_lock lock(mu_);
    next = map_;
  }
  const std::size_t before = next.size();
  std::erase_if(next, [&](const auto& item) { return item.first.second == database; });
  if (next.size() == before) return {};
  return replace(std::move(next));
}

std::vector<RightEntry> Rights::entries(std::optional<std::string_view> user) const {
  std::shared_lock lock(mu_);
  std::vector<RightEntry> out;
  for (const auto& [key, right] : map_) {
    if (!user || key.first == *user) out.push_back({key.first, key.second, right});
  }
  return out;
}

}  // namespace vorndb
