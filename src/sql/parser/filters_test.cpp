/*
 * Checks evaluate_filters() on tables with known answers, on random clauses judged by separate
 * reference evaluators, and on Filter lists built by hand. Clauses written as SQL text go through
 * Parser first, so a wrong parenthesis count or connector from the parser fails here too. The K in
 * a condition "cK = K" is both its position in the clause and its index into the truth vector, so
 * one number links text, filter and outcome. The random tests use fixed seeds and reuse one parsed
 * list for several truth assignments.
 */
#include "sql/parser/filters.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sql/parser/parser.h"
#include "sql/parser/test_printers.h"

namespace vorndb::sql {
namespace {

// Conditions in these tests are written "cK = K"; the K-th entry of `truth` is their outcome.
struct Evaluation {
  bool result = false;
  std::vector<int> tested;  // condition numbers in the order they were tested
};

Evaluation evaluate(const std::vector<Filter>& filters, const std::vector<bool>& truth) {
  Evaluation e;
  // The lambda is a temporary, which is enough for the borrowed FilterTest because the call
  // finishes before the full expression ends. at() throws on a condition number beyond the truth
  // vector instead of reading past it.
  e.result = evaluate_filters(filters, [&](const Filter& f) {
    const int k = f.value.as_int();
    e.tested.push_back(k);
    return static_cast<bool>(truth.at(static_cast<std::size_t>(k)));
  });
  return e;
}

// A parse failure is recorded without ending the test and yields an empty list. An empty list
// evaluates to true, so the random tests also check the list's size before they evaluate it.
std::vector<Filter> where(const std::string& clause) {
  auto st = Parser("SELECT * FROM t WHERE " + clause).parse();
  EXPECT_TRUE(st.ok()) << clause << ": " << (st.ok() ? "" : st.error().message);
  return st.ok() ? std::get<Select>(*st).filters : std::vector<Filter>{};
}

// A reference evaluator written directly from SQL's grammar over the clause text:
//   expr := term (OR term)* ; term := factor (AND factor)* ; factor := "(" expr ")" | cond
class Reference {
 public:
  // Keeps references to both vectors, so they must outlive the object. pos_ is never rewound, so
  // one object serves one run() and a second truth assignment needs a new object.
  Reference(const std::vector<std::string>& words, const std::vector<bool>& truth)
      : words_(words), truth_(truth) {}
  bool run() { return expr(); }

 private:
  bool expr() {
    bool v = term();
    while (pos_ < words_.size() && words_[pos_] == "OR") {
      ++pos_;
      // The right side is evaluated before it is combined. Writing v || term() would skip the call
      // when v is true and leave pos_ in the middle of the clause.
      const bool rhs = term();
      v = v || rhs;
    }
    return v;
  }
  bool term() {
    bool v = factor();
    while (pos_ < words_.size() && words_[pos_] == "AND") {
      ++pos_;
      // Read first for the same reason as in expr(): factor() must consume its words even when v
      // is already false.
      const bool rhs = factor();
      v = v && rhs;
    }
    return v;
  }
  bool factor() {
    // Expects a well-formed clause: a word must exist at pos_, and the word after the inner expr()
    // is taken to be the matching parenthesis without a look.
    if (words_[pos_] == "(") {
      ++pos_;
      const bool v = expr();
      ++pos_;  // ")"
      return v;
    }
    const int k = std::stoi(words_[pos_].substr(1));  // "cK"
    pos_ += 3;                                        // cK = K
    return truth_.at(static_cast<std::size_t>(k));
  }

  const std::vector<std::string>& words_;
  const std::vector<bool>& truth_;
  std::size_t pos_ = 0;
};

// Random WHERE clauses with nested groups, as a list of words.
class ClauseGenerator {
 public:
  explicit ClauseGenerator(std::uint64_t seed) : rng_(seed) {}

  // The number of conditions goes out through `conditions`, which must not be null. The words are
  // returned as a copy, so the next call can clear and reuse words_.
  std::vector<std::string> next(int* conditions) {
    words_.clear();
    count_ = 0;
    expr(0);
    *conditions = count_;
    return words_;
  }

 private:
  // Appends one to four terms, so a group is never empty. A term becomes a nested group with a
  // chance of one in three, and at depth 4 no group can start, which ends the recursion. Four
  // nested groups of up to two parentheses each give at most eight open groups, so these clauses
  // stay within the inline part of LevelStack; the deep nesting test reaches its heap part.
  void expr(int depth) {
    const int terms = pick(1, 4);
    for (int i = 0; i < terms; ++i) {
      if (i > 0) {
        words_.push_back(pick(0, 1) ? "AND" : "OR");
      }
      if (depth < 4 && pick(0, 2) == 0) {
        const int wraps = pick(1, 2);  // sometimes redundant double parentheses
        for (int w = 0; w < wraps; ++w) {
          words_.push_back("(");
        }
        expr(depth + 1);
        for (int w = 0; w < wraps; ++w) {
          words_.push_back(")");
        }
      } else {
        // The counter runs on across all depths, so the numbers rise in text order. The check on
        // the order of tested conditions relies on this.
        const std::string k = std::to_string(count_++);
        words_.insert(words_.end(), {"c" + k, "=", k});
      }
    }
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::mt19937_64 rng_;
  std::vector<std::string> words_;
  int count_ = 0;
};

std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) {
    s += (s.empty() ? "" : " ") + w;
  }
  return s;
}

TEST(EvaluateFilters, GroupsAsSqlDoes) {
  struct Case {
    std::string clause;
    std::vector<bool> truth;
    bool want;
  };
  // The last two cases differ only in c4. The group c1 AND (c2 OR c3) is true in both because c1
  // and c3 hold, so c4 decides its AND-group, and c0 is false and cannot rescue the OR.
  const Case cases[] = {
      // (a OR b) AND c versus a OR b AND c
      {"(c0 = 0 OR c1 = 1) AND c2 = 2", {true, false, false}, false},
      {"c0 = 0 OR c1 = 1 AND c2 = 2", {true, false, false}, true},
      {"(c0 = 0 OR c1 = 1) AND c2 = 2", {false, true, true}, true},
      {"c0 = 0 AND (c1 = 1 OR c2 = 2)", {true, false, true}, true},
      {"c0 = 0 AND c1 = 1 OR c2 = 2", {false, false, true}, true},
      {"c0 = 0 AND (c1 = 1 OR c2 = 2)", {false, false, true}, false},
      {"((c0 = 0 OR c1 = 1) AND (c2 = 2 OR c3 = 3))", {false, true, false, true}, true},
      {"((c0 = 0 OR c1 = 1) AND (c2 = 2 OR c3 = 3))", {false, true, false, false}, false},
      {"(((c0 = 0)))", {true}, true},
      {"(((c0 = 0)))", {false}, false},
      {"c0 = 0 OR (c1 = 1 AND (c2 = 2 OR c3 = 3)) AND c4 = 4",
       {false, true, false, true, true},
       true},
      {"c0 = 0 OR (c1 = 1 AND (c2 = 2 OR c3 = 3)) AND c4 = 4",
       {false, true, false, true, false},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(evaluate(where(c.clause), c.truth).result, c.want);
  }
}

TEST(EvaluateFilters, EmptyListHolds) {
  // The callback answers false, so the true result can only come from the empty list itself.
  EXPECT_TRUE(evaluate_filters({}, [](const Filter&) { return false; }));
}

// The flat reading: result false, group true; AND the outcome into the group; on OR or at the end
// OR the group into the result and start a new group.
bool flat_reference(const std::vector<Filter>& filters, const std::vector<bool>& truth) {
  if (filters.empty()) {
    return true;
  }
  bool result = false;
  bool group = true;
  for (const Filter& f : filters) {
    group = group && truth.at(static_cast<std::size_t>(f.value.as_int()));
    // An unset connector also compares unequal to kAnd, so a last condition without a connector
    // closes its group here. The final group counts only if the list does not end in kAnd.
    if (f.connector != LogicalOp::kAnd) {
      result = result || group;
      group = true;
    }
  }
  return result;
}

TEST(EvaluateFilters, WithoutParenthesesIsTheOrOfAndGroups) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 5000; ++trial) {
    const int n = std::uniform_int_distribution<int>(1, 8)(rng);
    std::string clause;
    for (int k = 0; k < n; ++k) {
      if (k > 0) {
        clause += rng() % 2 ? " AND " : " OR ";
      }
      clause += "c" + std::to_string(k) + " = " + std::to_string(k);
    }
    const auto filters = where(clause);
    ASSERT_EQ(filters.size(), static_cast<std::size_t>(n));
    std::vector<bool> truth(static_cast<std::size_t>(n));
    for (int round = 0; round < 4; ++round) {
      for (std::size_t k = 0; k < truth.size(); ++k) {
        truth[k] = rng() % 2;
      }
      ASSERT_EQ(evaluate(filters, truth).result, flat_reference(filters, truth)) << clause;
    }
  }
}

TEST(EvaluateFilters, MatchesSqlPrecedenceOnRandomNestedClauses) {
  ClauseGenerator gen(20240115);
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 20000; ++trial) {
    int n = 0;
    const auto words = gen.next(&n);
    const std::string clause = join(words);
    const auto filters = where(clause);
    ASSERT_EQ(filters.size(), static_cast<std::size_t>(n)) << clause;

    std::vector<bool> truth(static_cast<std::size_t>(n));
    for (int round = 0; round < 3; ++round) {
      for (std::size_t k = 0; k < truth.size(); ++k) {
        truth[k] = rng() % 2;
      }
      const Evaluation got = evaluate(filters, truth);
      const bool want = Reference(words, truth).run();
      ASSERT_EQ(got.result, want) << clause;

      // Conditions are tested in list order, each at most once, and a condition left untested
      // must not matter: flipping it leaves the result unchanged.
      std::vector<bool> tested(truth.size(), false);
      for (std::size_t i = 0; i < got.tested.size(); ++i) {
        ASSERT_TRUE(i == 0 || got.tested[i] > got.tested[i - 1]) << clause;
        tested[static_cast<std::size_t>(got.tested[i])] = true;
      }
      for (std::size_t k = 0; k < truth.size(); ++k) {
        if (!tested[k]) {
          // One condition at a time is flipped, starting again from the original outcomes. For c0
          // = 0 OR c1 = 1 with c0 true, c1 is untested and flipping it still gives true.
          std::vector<bool> flipped = truth;
          flipped[k] = !flipped[k];
          ASSERT_EQ(Reference(words, flipped).run(), want) << clause << " untested c" << k;
        }
      }
    }
  }
}

TEST(EvaluateFilters, ShortCircuitsConditionsThatCannotMatter) {
  struct Case {
    std::string clause;
    std::vector<bool> truth;
    std::vector<int> tested;
  };
  // In c0 AND (c1 OR c2) OR c3 with c0 false, the AND-group is already lost, so the parenthesis
  // opens as moot and c1 and c2 are skipped. The OR then starts a new group and c3 is tested,
  // which gives {0, 3}.
  const Case cases[] = {
      {"c0 = 0 AND c1 = 1", {false, true}, {0}},
      {"c0 = 0 OR c1 = 1", {true, false}, {0}},
      {"c0 = 0 AND c1 = 1 OR c2 = 2", {false, true, true}, {0, 2}},
      {"(c0 = 0 OR c1 = 1) AND c2 = 2", {true, false, true}, {0, 2}},
      {"(c0 = 0 OR c1 = 1) AND c2 = 2", {false, false, true}, {0, 1}},
      {"c0 = 0 AND (c1 = 1 OR c2 = 2) OR c3 = 3", {false, true, true, true}, {0, 3}},
      {"c0 = 0 OR (c1 = 1 AND c2 = 2) OR c3 = 3", {true, true, true, true}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(evaluate(where(c.clause), c.truth).tested, c.tested);
  }
}

// Both inputs could exhaust the call stack if the parser or the evaluator spent a call frame on
// each parenthesis. They also go far beyond the 16 inline levels of LevelStack, so pushing and
// popping on the heap part is exercised.
TEST(EvaluateFilters, DeepNestingAndLongListsNeedNoRecursion) {
  constexpr int kDepth = 100000;
  const std::string nested = std::string(kDepth, '(') + "c0 = 0" + std::string(kDepth, ')');
  auto filters = where(nested);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].open_parens, static_cast<std::size_t>(kDepth));
  EXPECT_EQ(filters[0].close_parens, static_cast<std::size_t>(kDepth));
  EXPECT_TRUE(evaluate(filters, {true}).result);
  EXPECT_FALSE(evaluate(filters, {false}).result);

  // c0 AND (c1 AND (c2 AND ... )) nested to the right, every condition true but the last.
  constexpr int kChain = 20000;
  std::string chain;
  for (int k = 0; k < kChain; ++k) {
    chain += "c" + std::to_string(k) + " = " + std::to_string(k);
    if (k + 1 < kChain) {
      chain += " AND (";
    }
  }
  // Each condition but the last opens one group, so kChain - 1 parentheses close at the end. With
  // kChain at 3 the text would be c0 = 0 AND (c1 = 1 AND (c2 = 2)).
  chain += std::string(kChain - 1, ')');
  filters = where(chain);
  ASSERT_EQ(filters.size(), static_cast<std::size_t>(kChain));
  std::vector<bool> truth(kChain, true);
  EXPECT_TRUE(evaluate(filters, truth).result);
  // The false innermost value has to travel out through all 19999 groups to make the root false.
  truth.back() = false;
  EXPECT_FALSE(evaluate(filters, truth).result);
}

// Builds a Filter without the parser, so a test can choose connectors and parenthesis counts
// freely. The column name, the value and the index into the truth vector all come from k.
Filter f(int k, std::optional<LogicalOp> connector, std::size_t open = 0, std::size_t close = 0) {
  return Filter{"c" + std::to_string(k), "=", Value::from_int(k), connector, open, close};
}

TEST(EvaluateFilters, ReadsHandMadeListsWithoutFailing) {
  const auto kAnd = LogicalOp::kAnd;
  struct Case {
    std::string name;
    std::vector<Filter> filters;
    std::vector<bool> truth;
    bool want;
  };
  // In "unclosed open" c0 is true and followed by OR at the root, so evaluation returns before it
  // reaches the open groups. "unclosed open false" does end with a group open: c0 is false, the
  // conditions in the group are skipped, and closing the group at the end leaves the root false.
  const Case cases[] = {
      // A missing connector before the last condition counts as OR.
      {"missing connector", {f(0, std::nullopt), f(1, std::nullopt)}, {false, true}, true},
      // A connector on the last condition is ignored.
      {"trailing connector", {f(0, kAnd)}, {true}, true},
      // An unmatched ")" is ignored; an unclosed "(" closes at the end.
      {"unmatched close", {f(0, kAnd, 0, 3), f(1, std::nullopt)}, {true, true}, true},
      {"unclosed open",
       {f(0, LogicalOp::kOr), f(1, kAnd, 2), f(2, std::nullopt)},
       {true, false, false},
       true},
      {"unclosed open false",
       {f(0, kAnd), f(1, LogicalOp::kOr, 1), f(2, std::nullopt)},
       {false, true, true},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.filters, c.truth).result, c.want);
  }
}

}  // namespace
}  // namespace vorndb::sql
