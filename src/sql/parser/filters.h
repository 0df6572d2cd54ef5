// Evaluation of a WHERE list with its recorded grouping.
//
// The parser gives a WHERE clause as a flat list of Filter in text order; each carries the
// connector to the next condition and the numbers of "(" before it and ")" after it. This reads
// the list as SQL does: parenthesised groups first, then AND binding tighter than OR. Without
// parentheses the result is the OR of the AND-groups of the list. An empty list is true.
#pragma once

#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "sql/ast.h"

namespace vorndb::sql {

// A borrowed callable `bool(const Filter&)`: a non-owning reference that never allocates. The
// callable must outlive the reference (pass a lambda straight into evaluate_filters).
class FilterTest {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FilterTest> &&
           std::is_invocable_r_v<bool, F&, const Filter&>)
      FilterTest(F&& f)  // NOLINT(google-explicit-constructor)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, const Filter& filter) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(object))(filter);
        }) {}

  bool operator()(const Filter& filter) const { return call_(object_, filter); }

 private:
  void* object_;
  bool (*call_)(void*, const Filter&);
};

// Evaluates `filters` for one row; `test` says whether one condition holds. Short-circuits: a
// condition whose outcome cannot change the result is not tested (so `test` may be called for
// fewer conditions than the list holds, in list order). Iterative: any length and any depth of
// nesting is safe.
//
// Lists that the parser cannot produce are still read without failing: a missing connector
// before the last condition counts as OR, a connector on the last condition is ignored, a ")"
// without a matching "(" is ignored and groups still open at the end are closed there.
//
// Conditions that make the whole list false regardless of the others (for example one naming a
// column the table does not have) are the caller's to check before calling this.
bool evaluate_filters(std::span<const Filter> filters, FilterTest test);

}  // namespace vorndb::sql
