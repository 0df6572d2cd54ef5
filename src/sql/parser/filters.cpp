#include "sql/parser/filters.h"

#include <vector>

namespace vorndb::sql {
namespace {

// One open level of the expression: the root or a parenthesised group.
struct Level {
  bool any = false;   // OR of the AND-groups completed so far at this level
  bool group = true;  // AND of the conditions of the current AND-group
  bool moot = false;  // the enclosing levels no longer depend on this level's value

  // True when nothing more at this level can change what the enclosing levels see.
  bool decided() const { return moot || any || !group; }
  bool value() const { return any || group; }
};

}  // namespace

bool evaluate_filters(std::span<const Filter> filters, FilterTest test) {
  std::vector<Level> levels(1);
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const Filter& filter = filters[i];
    for (std::size_t k = 0; k < filter.open_parens; ++k) {
      const bool moot = levels.back().decided();
      levels.push_back(Level{false, true, moot});
    }

    {
      Level& level = levels.back();
      const bool outcome = level.decided() ? false : test(filter);
      level.group = level.group && outcome;
    }

    for (std::size_t k = 0; k < filter.close_parens && levels.size() > 1; ++k) {
      const bool inner = levels.back().value();
      levels.pop_back();
      levels.back().group = levels.back().group && inner;
    }

    if (i + 1 < filters.size() && filter.connector != LogicalOp::kAnd) {
      Level& level = levels.back();
      level.any = level.any || level.group;
      level.group = true;
      if (levels.size() == 1 && level.any) {
        return true;  // the root is an OR that already holds
      }
    }
  }
  while (levels.size() > 1) {
    const bool inner = levels.back().value();
    levels.pop_back();
    levels.back().group = levels.back().group && inner;
  }
  return levels.front().value();
}

}  // namespace vorndb::sql
