/*
 * Parses the level text into a default level and a list of target directives, then answers whether
 * an event passes. parse takes the items from left to right and stops at the first bad one; at the
 * end it sorts the directives so that allows can use the first one that covers the target.
 * most_verbose condenses the filter into one level for a quick test ahead of that search. An empty
 * level means off in all of them.
 */
#include "logging/log_filter.h"

#include <algorithm>
#include <cctype>

namespace vorndb::logging {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Folds just the first argument, so b must already be lower case, as the entries of kNames are.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == y;
         });
}

// A level name: the level, or nullopt inside the outer optional for "off".
std::optional<std::optional<Level>> parse_level_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    std::optional<Level> level;
  };
  static constexpr Entry kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError}, {"off", std::nullopt},
  };
  for (const Entry& e : kNames) {
    if (equals_ignore_case(name, e.name)) return e.level;
  }
  // An unknown name leaves the outer optional empty, while "off" returns a filled one that holds
  // no level. Callers must test the outer one before using the inner.
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty() || target.front() == ':' || target.back() == ':') return false;
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    if (c == ':') {
      // Only "::" separators, never a single or triple colon.
      if (i + 1 >= target.size() || target[i + 1] != ':') return false;
      // Steps onto the second colon so the loop goes on after the pair: "a::b" passes, "a:::b" is
      // refused by the next test.
      ++i;
      if (i + 1 < target.size() && target[i + 1] == ':') return false;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool covers(std::string_view directive_target, std::string_view target) {
  if (!target.starts_with(directive_target)) return false;
  // The prefix alone is not enough: "vorndb" leaves "::sql" of "vorndb::sql", which matches, but
  // "x" of "vorndbx", which does not.
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

Result<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  std::size_t start = 0;
  // Equality is allowed so that empty text and a trailing comma end cleanly: "info," reads an
  // empty item at offset 5, then start becomes 6.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level_name(item);
      if (!level) return Error{ErrorCode::kInvalidArgument, "invalid filter directive '" + std::string(item) + "'"};
      // A later bare level overwrites an earlier one, so "error,warn" ends as warn.
      filter.default_level_ = *level;
    } else {
      const std::string_view target = trim(item.substr(0, eq));
      const auto level = parse_level_name(trim(item.substr(eq + 1)));
      if (!valid_target(target) || !level) {
        return Error{ErrorCode::kInvalidArgument, "invalid filter directive '" + std::string(item) + "'"};
      }
      std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
      filter.directives_.push_back(Directive{std::string(target), *level});
    }
    any = true;
  }
  if (!any) return Error{ErrorCode::kInvalidArgument, "empty log filter"};
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LogFilter LogFilter::parse_or_info(std::string_view text) {
  auto parsed = parse(text);
  if (parsed) return std::move(*parsed);
  LogFilter info;
  // A filter built without a level lets nothing through, so the default has to be set here.
  info.default_level_ = Level::kInfo;
  return info;
}

bool LogFilter::allows(Level level, std::string_view target) const {
  std::optional<Level> min = default_level_;
  for (const Directive& d : directives_) {
    if (covers(d.target, target)) {
      // An off directive also ends the search, so "info,vorndb=off" silences vorndb despite the
      // default.
      min = d.min_level;
      break;
    }
  }
  return min.has_value() && level >= *min;
}

std::optional<Level> LogFilter::most_verbose() const {
  std::optional<Level> best = default_level_;
  for (const Directive& d : directives_) {
    // Off directives are skipped, so they cannot hide a level that another target may still emit.
    if (d.min_level && (!best || *d.min_level < *best)) best = d.min_level;
  }
  return best;
}

}  // namespace vorndb::logging
