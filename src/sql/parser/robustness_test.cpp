// The lexer and parser on hostile input: random token soup, mutated statements, invalid UTF-8 and
// extreme nesting. Every input must give a statement or an error text, never a crash or a hang;
// the invariants checked below must hold for every statement produced.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/filters.h"
#include "sql/parser/lexer.h"
#include "sql/parser/parser.h"

namespace vorndb::sql {
namespace {

// Walks the string one code point at a time: utf8proc_iterate returns the number of bytes it
// consumed, or a negative error code for a malformed sequence. An empty string counts as valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                    static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    // Zero must count as failure too, because pos would not move and the loop would never end.
    if (n <= 0) {
      return false;
    }
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

// The token list must hold exactly one kEof, in last place, so a consumer can stop there without
// checking the list's length. Token text must be valid UTF-8 even when the input is not. The
// emptiness check comes first because back() on an empty vector is undefined.
void check_tokens(const std::string& text) {
  const auto tokens = tokenize(text);
  ASSERT_FALSE(tokens.empty());
  ASSERT_EQ(tokens.back().kind, TokenKind::kEof);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    ASSERT_NE(tokens[i].kind, TokenKind::kEof);
  }
  for (const Token& t : tokens) {
    ASSERT_TRUE(valid_utf8(t.text)) << to_debug_string(t);
  }
}

// Parentheses recorded on a parsed WHERE list balance, and no ")" closes a group that is not open.
void check_filters(const std::vector<Filter>& filters) {
  // Running count of open groups. For "((a >= 1) AND (b <= 2 OR (c != 3))) OR d IS NULL" the
  // filters open 2, 1, 1, 0 and close 1, 0, 3, 0 parentheses, so depth after each filter is 1, 2,
  // 0, 0.
  std::size_t depth = 0;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    depth += filters[i].open_parens;
    // Must come before the subtraction: depth is unsigned, so one ")" too many would wrap it to a
    // huge number.
    ASSERT_LE(filters[i].close_parens, depth);
    depth -= filters[i].close_parens;
    // A connector joins a filter to the one after it, so the last filter must have none and each
    // earlier one must have one.
    ASSERT_EQ(filters[i].connector.has_value(), i + 1 < filters.size());
  }
  ASSERT_EQ(depth, 0u);
  // The callback answers true on the first call and on every third call after it, so that
  // evaluation meets both outcomes. The result is ignored; what counts is that no filter is tested
  // more than once on average.
  std::size_t calls = 0;
  (void)evaluate_filters(filters, [&](const Filter&) { return (calls++ % 3) == 0; });
  ASSERT_LE(calls, filters.size());
}

// Shared check for arbitrary input. A refused text only needs a non-empty message; an accepted one
// has its filters checked according to its statement type. Statement types without a branch pass
// by having parsed.
void check_parse(const std::string& text) {
  check_tokens(text);
  auto result = Parser(text).parse();
  if (!result.ok()) {
    ASSERT_FALSE(result.error().message.empty()) << text;
    return;
  }
  if (const auto* s = std::get_if<Select>(&*result)) {
    check_filters(s->filters);
  } else if (const auto* u = std::get_if<Update>(&*result)) {
    // One model or the other: values as literals, or every value computed.
    ASSERT_NE(u->assignments.empty(), u->computed.empty());
    ASSERT_FALSE(u->filter && u->where);
    if (u->filter) {
      // Checked as a list of one, so this filter must balance its own parentheses and carry no
      // connector.
      check_filters({*u->filter});
    }
  } else if (const auto* d = std::get_if<Delete>(&*result)) {
    if (d->filter) {
      check_filters({*d->filter});
    }
  } else if (const auto* ins = std::get_if<Insert>(&*result)) {
    if (const auto* sub = std::get_if<Subquery>(&ins->source)) {
      // Must precede the next line, which dereferences the pointer.
      ASSERT_NE(sub->select, nullptr);
      check_filters(sub->select->filters);
    }
  }
}

// Starting points for mutate(). MutatedStatementsNeverCrash first requires each entry to parse
// unchanged, so only accepted statements belong here. Adding or reordering entries changes which
// mutations the fixed seed produces.
const std::vector<std::string> kValidStatements = {
    "CREATE DATABASE shop",
    "DROP DATABASE shop;",
    "USE shop",
    "CREATE USER bob WITH PASSWORD 'secret'",
    "DROP USER bob",
    "CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT, price DOUBLE, ok BOOLEAN, at TIMESTAMP)",
    "CREATE TABLE o (id INT PRIMARY KEY, uid INT FOREIGN KEY REFERENCES users(id), "
    "FOREIGN KEY (id) REFERENCES x(y))",
    "DROP TABLE t",
    "INSERT INTO t (id, name) VALUES (1, 'a'), (2, \"b\"), (3, NULL)",
    "INSERT INTO t VALUES (1.5, TRUE, '2024-01-15 10:30:00', "
    "'550e8400-e29b-41d4-a716-446655440000')",
    "INSERT INTO t SELECT * FROM s WHERE a = 1",
    "SELECT * FROM t",
    "SELECT a, COUNT(*), SUM(b), 'x', 1 + 2, NULL FROM t WHERE (a = 1 OR b <> 'x') AND c IS NOT "
    "NULL ORDER BY a DESC LIMIT 10 OFFSET 5;",
    "SELECT a FROM t WHERE ((a >= 1) AND (b <= 2 OR (c != 3))) OR d IS NULL",
    "UPDATE t SET a = 1, b = 'x' WHERE id = 3",
    "DELETE FROM t WHERE (x = 1)",
    "SHOW DATABASES",
    "SHOW TABLES",
    "SHOW BACKUPS",
    "DESCRIBE t",
    "BACKUP 'nightly'",
    "RESTORE 'nightly'",
    "SELECT 2147483647 + 1 -- comment\n; /* block */",
};

// Building blocks for random input. The keywords come first, in enum order, so a Keyword value is
// also its index here; the random token test relies on that to find SELECT. New fragments go after
// them.
const std::vector<std::string> kFragments = [] {
  std::vector<std::string> f;
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    f.emplace_back(keyword_name(static_cast<Keyword>(i)));
  }
  // Beside ordinary tokens, the list holds unclosed quotes and comments, numbers too large for
  // common integer types, and broken UTF-8: a byte that can never occur, cut-off sequences and an
  // encoded surrogate.
  for (const char* s : {"a",
                        "t",
                        "users",
                        "BACKUPS",
                        "_x1",
                        "caf\u00e9",
                        "0",
                        "1",
                        "42",
                        "1.5",
                        "1.2.3",
                        "10.",
                        "2147483648",
                        "99999999999999999999999",
                        "'str'",
                        "\"dq\"",
                        "'",
                        "\"",
                        "'2024-01-15'",
                        "'2024-01-15 10:30:00.5'",
                        "'550e8400-e29b-41d4-a716-446655440000'",
                        "*",
                        "+",
                        "-",
                        "/",
                        "=",
                        "!=",
                        "<>",
                        "<",
                        "<=",
                        ">",
                        ">=",
                        "!",
                        ",",
                        "(",
                        ")",
                        ";",
                        ".",
                        "--",
                        "//",
                        "/*",
                        "*/",
                        "\n",
                        "@",
                        "%",
                        "\xff",
                        "\xc3",
                        "\xe2\x82",
                        "\xf0\x9f\x98\x80",
                        "\xed\xa0\x80",
                        "\u00df",
                        "\u0301",
                        "\u200b"}) {
    f.emplace_back(s);
  }
  return f;
}();

// The fixed seed makes a failure repeatable with the same standard library. The distributions are
// implementation-defined, so another library may generate other texts from the same seed.
TEST(ParserRobustness, RandomTokenSequencesNeverCrash) {
  std::mt19937_64 rng(0x5eed0001);
  std::uniform_int_distribution<std::size_t> pick(0, kFragments.size() - 1);
  for (int trial = 0; trial < 100000; ++trial) {
    std::string text;
    // Both bounds are included. Zero fragments without the SELECT prefix gives the empty string,
    // which must be handled as well.
    const int n = std::uniform_int_distribution<int>(0, 30)(rng);
    // Bias towards statement starts so that the grammar is exercised past the first token.
    if (rng() % 2) {
      text = kFragments[static_cast<std::size_t>(Keyword::kSelect)] + " ";
    }
    for (int i = 0; i < n; ++i) {
      text += kFragments[pick(rng)];
      // About one fragment in four gets no space after it and fuses with its neighbour: "<" and
      // "=" become "<=", and two "-" start a comment.
      if (rng() % 4 != 0) {
        text += ' ';
      }
    }
    // An ASSERT inside check_parse returns only from the helper that holds it. This wrapper ends
    // the test at the first bad input and prints it.
    ASSERT_NO_FATAL_FAILURE(check_parse(text)) << text;
  }
}

// Applies one to four edits, each to the result of the one before, so a later edit can meet an
// already emptied string. Works on its own copy; only rng advances for the caller.
std::string mutate(std::string s, std::mt19937_64& rng) {
  const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
  for (int e = 0; e < edits; ++e) {
    // Ranges from 0 to size() inclusive, so inserts can also append. Edits that need an existing
    // byte take at % size(): with 8 bytes, at 8 appends for an insert but selects byte 0 for a
    // flip.
    const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!s.empty()) {
          s[at % s.size()] = static_cast<char>(s[at % s.size()] ^ (1u << (rng() % 8)));
        }
        break;
      case 1:  // truncate
        // Since at never exceeds the size, this can only shorten the string or leave it alone.
        s.resize(at);
        break;
      case 2: {  // insert random bytes, often not UTF-8
        std::string bytes;
        const int len = std::uniform_int_distribution<int>(1, 4)(rng);
        for (int i = 0; i < len; ++i) {
          bytes.push_back(static_cast<char>(rng() % 256));
        }
        s.insert(at, bytes);
        break;
      }
      case 3:  // delete a range
        if (!s.empty()) {
          // Removes 0 to 7 bytes; erase stops at the end of the string by itself.
          s.erase(at % s.size(), rng() % 8);
        }
        break;
      case 4:  // duplicate a range
        if (!s.empty()) {
          const std::size_t from = at % s.size();
          // substr makes a separate copy before insert changes s. With "abcd", from 1 and a length
          // of 2, the result is "abcbcd".
          s.insert(from, s.substr(from, rng() % 16));
        }
        break;
      default:  // insert a fragment
        s.insert(at, kFragments[rng() % kFragments.size()]);
        break;
    }
  }
  return s;
}

TEST(ParserRobustness, MutatedStatementsNeverCrash) {
  std::mt19937_64 rng(0x5eed0002);
  // If a base statement no longer parsed, its mutations would mostly exercise the first error, so
  // this is settled before the trials.
  for (const std::string& text : kValidStatements) {
    auto st = Parser(text).parse();
    ASSERT_TRUE(st.ok()) << text << ": " << st.error().message;
  }
  for (int trial = 0; trial < 100000; ++trial) {
    const std::string& base = kValidStatements[rng() % kValidStatements.size()];
    const std::string text = mutate(base, rng);
    ASSERT_NO_FATAL_FAILURE(check_parse(text)) << text;
  }
}

TEST(ParserRobustness, ExtremeNestingAndLengthGiveResultsNotStackOverflow) {
  struct Case {
    std::string text;
    std::string error;  // empty: must parse
  };
  // Several cases below reuse the conditions through substr(22), the length of "SELECT * FROM t
  // WHERE ". Changing this prefix means changing that number.
  std::string many_conditions = "SELECT * FROM t WHERE a = 1";
  for (int i = 0; i < 100000; ++i) {
    many_conditions += i % 2 ? " AND a = 1" : " OR (b = 2)";
  }
  // The same 100000 open parentheses have two expected outcomes: after SELECT * the parser reaches
  // the end of input, while after "a AS x" it must stop at the depth limit.
  const Case cases[] = {
      {std::string(10000, '('), "Unknown statement starting with: LParen"},
      {"SELECT * FROM t WHERE " + std::string(100000, '('), "Expected identifier, got EOF"},
      {"SELECT * FROM t WHERE " + std::string(100000, '(') + "a = 1", "Expected RParen, got EOF"},
      {"SELECT * FROM t WHERE " + std::string(100000, '(') + "a = 1" + std::string(100000, ')'),
       ""},
      {"DELETE FROM t WHERE " + std::string(100000, '(') + "a = 1" + std::string(100000, ')'), ""},
      {many_conditions, ""},
      {"UPDATE t SET a = 1 WHERE " + many_conditions.substr(22), ""},
      {"DELETE FROM t WHERE " + many_conditions.substr(22), ""},
      {"SELECT a AS x FROM t WHERE " + many_conditions.substr(22), ""},
      {"SELECT a AS x FROM t WHERE " + std::string(100000, '('), "Expression is nested too deeply"},
      {"SELECT 1" + std::string(100000, '+'), "Expected number after +"},
      // Parentheses and chains of operators together: each alone within the limits, the tree
      // they make higher than allowed.
      {"SELECT " + [] {
         // Builds from the inside out. Each of the 150 rounds wraps the text in one pair of
         // parentheses and appends 80 operators, giving 12000 operators in all.
         std::string text = "1";
         for (int d = 0; d < 150; ++d) {
           text = "(" + text + ")";
           for (int k = 0; k < 40; ++k) text += " * 1";
           for (int k = 0; k < 40; ++k) text += " + 1";
         }
         return text;
       }() + " AS x",
       "Expression is nested too deeply"},
      {"SELECT 1" + [] {
         // No parentheses here: a flat chain of 100000 additions must hit the depth limit too.
         std::string terms;
         for (int i = 0; i < 100000; ++i) terms += " + 1";
         return terms;
       }() + " AS x",
       "Expression is nested too deeply"},
      {"SELECT " + std::string(200000, ','), "Unexpected token in column list"},
      {"INSERT INTO t VALUES " + std::string(100000, '('), "Expected value"},
      {"SELECT '" + std::string(1 << 20, 'x') + "'", ""},
      {"SELECT '" + std::string(1 << 20, 'x'), "Unterminated string at character 8"},
  };
  for (const Case& c : cases) {
    // Shortened because some inputs exceed a million characters.
    SCOPED_TRACE(c.text.substr(0, 60));
    auto got = Parser(c.text).parse();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message;
      if (const auto* s = std::get_if<Select>(&*got)) {
        ASSERT_NO_FATAL_FAILURE(check_filters(s->filters));
      }
    } else {
      ASSERT_FALSE(got.ok());
      // EXPECT rather than ASSERT, so a changed message is reported and the remaining cases still
      // run.
      EXPECT_EQ(got.error().message, c.error);
    }
  }

  std::mt19937_64 rng(0x5eed0003);
  // One MiB of arbitrary bytes, zero bytes included. It is tried alone and then behind SELECT.
  std::string noise(1 << 20, '\0');
  for (char& ch : noise) {
    ch = static_cast<char>(rng() % 256);
  }
  ASSERT_NO_FATAL_FAILURE(check_parse(noise));
  ASSERT_NO_FATAL_FAILURE(check_parse("SELECT " + noise));
}

}  // namespace
}  // namespace vorndb::sql
