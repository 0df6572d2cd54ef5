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

// The open levels: the first few live inside the object, deeper nesting spills to the heap,
// so the common condition list is evaluated without any allocation per row.
class LevelStack {
 public:
  LevelStack() { push(Level{}); }
  std::size_t size() const { return size_; }
  Level& back() { return at(size_ - 1); }
  Level& front() { return at(0); }
  void push(Level level) {
    if (size_ < kFixed) {
      fixed_[size_] = level;
    } else if (size_ - kFixed < spill_.size()) {
      spill_[size_ - kFixed] = level;
    } else {
      spill_.push_back(level);
    }
    ++size_;
  }
  void pop() { --size_; }

 private:
  static constexpr std::size_t kFixed = 16;
  Level& at(std::size_t i) { return i < kFixed ? fixed_[i] : spill_[i - kFixed]; }
  Level fixed_[kFixed];
  std::vector<Level> spill_;
  std::size_t size_ = 0;
};

}  // namespace

bool evaluate_filters(std::span<const Filter> filters, FilterTest test) {
  LevelStack levels;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    const Filter& filter = filters[i];
    for (std::size_t k = 0; k < filter.open_parens; ++k) {
      const bool moot = levels.back().decided();
      levels.push(Level{false, true, moot});
    }

    {
      Level& level = levels.back();
      const bool outcome = level.decided() ? false : test(filter);
      level.group = level.group && outcome;
    }

    for (std::size_t k = 0; k < filter.close_parens && levels.size() > 1; ++k) {
      const bool inner = levels.back().value();
      levels.pop();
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
    levels.pop();
    levels.back().group = levels.back().group && inner;
  }
  return levels.front().value();
}

}  // namespace vorndb::sql
