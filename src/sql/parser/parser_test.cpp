/*
 * Checks the SQL parser from the outside by feeding it statement text, token lists or text with
 * bound values, and comparing the resulting Statement, Value, error text or cursor position with a
 * hand-built expectation. Many tests are tables of cases: a text goes through parse() into a fresh
 * Parser, and expect_statements() or expect_errors() compares the outcome and names the failing
 * text. Literal tests call parse_value() directly and also check how many tokens were consumed,
 * while parameter tests go through parse_with(), which asks for a parameter refusal before it
 * parses. Builders such as cond(), col() and sel() fill in the fields a case doesn't mention. The
 * tests share no state, and the error messages are compared literally, so rewording one in the
 * parser means changing its cases here.
 */
#include "sql/parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/parser/test_printers.h"

namespace vorndb::sql {
namespace {

// The Parser is a temporary that dies when this line ends, so the returned Result must own
// everything it holds. Using a new parser for each text also respects the rule that parse() is
// called once per parser.
Result<Statement> parse(std::string_view text) { return Parser(text).parse(); }

// Builds the expected value of a timestamp literal. `nanos` counts nanoseconds and not written
// digits, so the fraction ".25" is passed as 250'000'000.
Value ts(int y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
         std::uint32_t nanos = 0) {
  // The result of from_fields is dereferenced without a check, so callers must pass a real
  // calendar date and time. Impossible dates such as 2024-02-30 are tested as Text values instead
  // and never go through here.
  return Value::from_timestamp(*Timestamp::from_fields(y, mo, d, h, mi, s, nanos));
}

// The connector belongs to the condition on its left and says how that one is joined to the next,
// so the last condition of a list has none. `open` and `close` count the parentheses written
// directly before and directly after the condition. For "(a = 1 OR b = 2)" the first condition
// carries kOr with 1 and 0, the second no connector with 0 and 1.
Filter cond(std::string column, std::string op, Value value,
            std::optional<LogicalOp> connector = std::nullopt, std::size_t open = 0,
            std::size_t close = 0) {
  return Filter{std::move(column), std::move(op), std::move(value), connector, open, close};
}

struct StatementCase {
  std::string text;
  Statement want;
};

// ASSERT_TRUE returns from this helper at the first text that fails to parse, because the value
// can't be read then, so the remaining cases of that table don't run. A wrong but parsed statement
// only records a failure and the loop goes on. The debug texts are printed to make the differing
// field visible.
void expect_statements(const std::vector<StatementCase>& cases) {
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, c.want) << "got " << statement_debug(*got) << "\nwant "
                            << statement_debug(c.want);
  }
}

struct ErrorCase {
  std::string text;
  std::string error;
};

// Unlike expect_statements, this loop carries on after an unexpected success: it reports what was
// parsed and skips to the next case, since there is no error to read. Messages must match in full,
// and each case must also carry kInvalidArgument.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    if (got.ok()) {
      ADD_FAILURE() << "parsed as " << statement_debug(*got);
      continue;
    }
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(got.error().code, ErrorCode::kInvalidArgument);
  }
}

// --- cursor operations ---

TEST(ParserCursor, ConsumeStepsPastAnEqualTokenOnly) {
  // Two tokens are enough to show both outcomes. The failed consume must leave the position at 0,
  // otherwise the following consume of "x" would look at FROM and fail.
  Parser p("x FROM");
  const auto fail = p.consume(Token::make_keyword(Keyword::kFrom));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().message, "Expected Keyword(From), got Ident(\"x\")");
  EXPECT_EQ(p.position(), 0u);
  EXPECT_TRUE(p.consume(Token::make_ident("x")).ok());
  EXPECT_TRUE(p.matches(Token::make_keyword(Keyword::kFrom)));
  EXPECT_EQ(p.position(), 1u);
  EXPECT_TRUE(p.consume(Token::make_keyword(Keyword::kFrom)).ok());
  // Both words are used up here, so the cursor stands at the end of the input. The failure must
  // still name a token, and EOF is the one given.
  const auto at_end = p.consume(Token::make(TokenKind::kComma));
  ASSERT_FALSE(at_end.ok());
  EXPECT_EQ(at_end.error().message, "Expected Comma, got EOF");
}

TEST(ParserCursor, CurrentTokenPastTheEndIsEof) {
  // This list holds one identifier and no EOF token, so after one consume the position is 1 with a
  // list of size 1. current() must then supply an EOF of its own instead of reading beyond the
  // vector.
  Parser p(std::vector<Token>{Token::make_ident("a")});
  EXPECT_TRUE(p.consume(Token::make_ident("a")).ok());
  EXPECT_EQ(p.current().kind, TokenKind::kEof);
  // current() reports EOF here, yet matches() is false even for an EOF token, because it needs a
  // token that is really in the list. Code that wants to know whether input is left should
  // therefore use at_end() and not matches(EOF).
  EXPECT_FALSE(p.matches(Token::make(TokenKind::kEof)));
  const auto name = p.expect_ident();
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error().message, "Expected identifier, got EOF");
}

TEST(ParserCursor, ExpectIdentTakesIdentifiersAsWrittenAndKeywordsUpperCased) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A keyword loses the spelling it was typed with and comes back as its canonical name, so "UsEr"
  // gives "USER", and the type synonyms "boolean" and "string" give "BOOL" and "TEXT". Identifiers
  // keep their case and may hold letters outside ASCII. A table or column named by a keyword is
  // thus stored in upper case, which later cases rely on.
  const Case cases[] = {
      {"Shop", "Shop"},   {"user", "USER"},     {"UsEr", "USER"}, {"boolean", "BOOL"},
      {"string", "TEXT"}, {"backup", "BACKUP"}, {"uuid", "UUID"}, {"caf\u00e9", "caf\u00e9"},
  };
  for (const Case& c : cases) {
    Parser p(c.text);
    auto got = p.expect_ident();
    ASSERT_TRUE(got.ok()) << c.text;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(p.position(), 1u);
  }
  // A quoted text is a String token and can't serve as a name, whichever characters it holds. The
  // position stays at 0, so a caller could still try another rule on the same token.
  Parser p("'quoted'");
  auto got = p.expect_ident();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, "Expected identifier, got String(\"quoted\")");
  EXPECT_EQ(p.position(), 0u);
}

// --- top level ---

TEST(Parser, TopLevelErrors) {
  // Blanks and comments yield no tokens and count as an empty statement, but a lone ";" is a token
  // and is reported as an unknown start. LOGIN and FROM are keywords, yet they begin no statement
  // here and get the same message as the plain identifier foo.
  expect_errors({
      {"", "Empty statement"},
      {"   \n", "Empty statement"},
      {"-- only a comment", "Empty statement"},
      {"/* only a comment */", "Empty statement"},
      {";", "Unknown statement starting with: Semicolon"},
      {"; SELECT 1", "Unknown statement starting with: Semicolon"},
      {"LOGIN admin", "Unknown statement starting with: Keyword(Login)"},
      {"foo bar", "Unknown statement starting with: Ident(\"foo\")"},
      {"42", "Unknown statement starting with: Number(\"42\")"},
      {"'x'", "Unknown statement starting with: String(\"x\")"},
      {"(SELECT 1)", "Unknown statement starting with: LParen"},
      {"FROM t", "Unknown statement starting with: Keyword(From)"},
      {"USE", "Expected identifier, got EOF"},
      {"USE 'db'", "Expected identifier, got String(\"db\")"},
  });
}

TEST(Parser, OneStatementWithOrWithoutItsSemicolon) {
  // Select is filled in field order, so adding or moving a field in it breaks this line. The
  // `true` is the sort direction: it stays ascending even when there is no ORDER BY.
  const Statement select = Select{{"*"}, "t", {}, std::nullopt, true, std::nullopt, std::nullopt, {}};
  expect_statements({
      {"SELECT * FROM t", select},
      {"SELECT * FROM t;", select},
      {"USE Shop", Use{"Shop"}},
      {"use user;", Use{"USER"}},
  });
}

TEST(Parser, TrailingSemicolonsAndCommentsAreAllowed) {
  // The cases put semicolons and comments in either order after one USE, including the "//"
  // comment form. The byte-order mark is skipped only because it comes first;
  // AStatementIsTheWholeText has the same character at the end of a text, where it is refused.
  const Statement use = Use{"a"};
  expect_statements({
      {"USE a;", use},
      {"USE a;;;", use},
      {"USE a ; -- done", use},
      {"USE a /* done */ ;", use},
      {"USE a; // done", use},
      {"\uFEFFUSE\fa\v;", use},  // a byte-order mark first; form feed and vertical tab blanks
  });
}

// Whatever the statement does not use is refused, never skipped: a typo must not turn into a
// wider change (DELETE ... WHER id = 1 deleting every row) or a second statement run unseen.
TEST(Parser, AStatementIsTheWholeText) {
  // Positions count characters from 1, not bytes. In the text ending in U+00A7 the sign is
  // character 20, although the two-byte letter before it puts it at byte 21. Tokens and unknown
  // characters compete by place: in "a = 1 | 2" both "|" and the leftover 2 are wrong, and "|" at
  // character 29 comes first. The split literal "a\xff" "b" is needed because C++ would otherwise
  // read the b as part of the hex escape.
  expect_errors({
      {"SELECT * FROM t; DROP TABLE t", "Unexpected Keyword(Drop) after the end of the statement"},
      {"SELECT * FROM t DROP TABLE t", "Unexpected Keyword(Drop) after the end of the statement"},
      {"USE a; USE b", "Unexpected Keyword(Use) after the end of the statement"},
      {"USE Shop garbage (", "Unexpected Ident(\"garbage\") after the end of the statement"},
      {"DELETE FROM acct WHER id = 1", "Unexpected Ident(\"WHER\") after the end of the statement"},
      {"DELETE FROM t WHERE x = 1 y = 2", "Unexpected Ident(\"y\") after the end of the statement"},
      {"UPDATE acct SET bal = 0 owner = 'x' WHERE id = 1",
       "Unexpected Ident(\"owner\") after the end of the statement"},
      {"UPDATE acct SET owner = 'o'neil' WHERE id = 1",
       "Unexpected Ident(\"neil\") after the end of the statement"},
      {"UPDATE acct SET bal = 1e WHERE id = 1",
       "Unexpected Ident(\"e\") after the end of the statement"},
      {"UPDATE t SET a := 1", "Unexpected character \":\" at character 16"},
      {"DROP DATABASE prod-copy", "Unexpected Operator(\"-\") after the end of the statement"},
      {"DROP TABLE orders.old", "Unexpected Period after the end of the statement"},
      {"BACKUP nightly", "Unexpected Ident(\"nightly\") after the end of the statement"},
      {"RESTORE nightly", "Unexpected Ident(\"nightly\") after the end of the statement"},
      {"SELECT FROM t", "Unexpected Ident(\"t\") after the end of the statement"},
      {"SELECT a FROM t, s", "Unexpected Comma after the end of the statement"},
      {"SELECT a FROM t LIMIT 5 ORDER BY a",
       "Unexpected Keyword(Order) after the end of the statement"},
      {"SELECT a FROM t LIMIT 5 LIMIT 6", "Unexpected Keyword(Limit) after the end of the statement"},
      {"SELECT a FROM t OFFSET 3 LIMIT 5", "Unexpected Keyword(Limit) after the end of the statement"},
      {"SELECT a FROM t WHERE (a = 1) b = 2",
       "Unexpected Ident(\"b\") after the end of the statement"},
      {"INSERT INTO t VALUES (1) (2)", "Unexpected LParen after the end of the statement"},
      // Characters the lexer does not know, bytes that are not UTF-8, unclosed strings and
      // comments: named with where they start.
      {"DROP TABLE a@b", "Unexpected character \"@\" at character 13"},
      {"SELECT * FROM t WHERE a = 1 | 2", "Unexpected character \"|\" at character 29"},
      {"SELECT * FROM t WHERE a = #1", "Unexpected character \"#\" at character 27"},
      {"SELECT * FROM t\x07", "Unexpected character \"\\u{7}\" at character 16"},
      {"SELECT * FROM t \xff", "Invalid UTF-8 byte 0xFF at character 17"},
      {"INSERT INTO t VALUES ('a\xff" "b')", "Invalid UTF-8 byte 0xFF at character 25"},
      {"SELECT * FROM t \u00a0", "Unexpected character \"\\u{a0}\" at character 17"},
      {"SELECT * FROM t \uFEFF", "Unexpected character \"\\u{feff}\" at character 17"},
      {"SELECT * FROM caf\u00e9 \u00a7", "Unexpected character \"\u00a7\" at character 20"},
      {"SELECT 'abc", "Unterminated string at character 8"},
      {"UPDATE t SET a = 'x WHERE id = 1", "Unterminated string at character 18"},
      {"SELECT * FROM t /* unfinished", "Unterminated block comment at character 17"},
      // The earliest problem in the text is the one reported.
      {"SELECT a FROM t x @", "Unexpected character \"@\" at character 19"},
      {"SELECT a @ FROM t x", "Unexpected character \"@\" at character 10"},
  });
}

// A text that already failed the grammar keeps the grammar's error, whatever else it holds.
TEST(Parser, GrammarErrorsComeFirst) {
  // Unknown characters leave no token behind, so the grammar sees "SELECT a FROM @" as ending
  // after FROM, and "@ foo" as starting with foo. An unclosed string still yields a String token,
  // which is why "USE 'db" complains about the token and not about the missing quote.
  expect_errors({
      {"SELECT a FROM @", "Expected identifier, got EOF"},
      {"USE 'db", "Expected identifier, got String(\"db\")"},
      {"@USE", "Expected identifier, got EOF"},
      {"@ foo", "Unknown statement starting with: Ident(\"foo\")"},
  });
}

// --- data definition ---

TEST(ParserDdl, Statements) {
  // A password may be a single-quoted text, a double-quoted text or a bare identifier, and the
  // word WITH is optional. User and table names go by the usual name rule, so the user named user
  // becomes "USER" and a table named TABLE can be described. BACKUP and RESTORE without a name
  // hold nullopt, which differs from a given name.
  expect_statements({
      {"CREATE DATABASE shop", CreateDatabase{"shop"}},
      {"create database Shop;", CreateDatabase{"Shop"}},
      {"DROP DATABASE shop", DropDatabase{"shop"}},
      {"CREATE USER bob WITH PASSWORD 'S3cret'", CreateUser{"bob", "S3cret"}},
      {"CREATE USER bob PASSWORD \"S3cret\"", CreateUser{"bob", "S3cret"}},
      {"CREATE USER bob PASSWORD Hunter2", CreateUser{"bob", "Hunter2"}},
      {"CREATE USER user PASSWORD ''", CreateUser{"USER", ""}},
      {"DROP USER bob", DropUser{"bob"}},
      {"DROP TABLE Items", DropTable{"Items"}},
      {"SHOW DATABASES", ShowDatabases{}},
      {"show tables;", ShowTables{}},
      {"SHOW backups", ShowBackups{}},
      {"SHOW BACKUPS", ShowBackups{}},
      {"SHOW Backups", ShowBackups{}},
      {"DESC t", Describe{"t"}},
      {"DESCRIBE t", Describe{"t"}},
      {"describe TABLE", Describe{"TABLE"}},
      {"BACKUP", Backup{std::nullopt}},
      {"BACKUP 'nightly'", Backup{"nightly"}},
      {"BACKUP \"nightly\";", Backup{"nightly"}},
      {"RESTORE", Restore{std::nullopt}},
      {"RESTORE 'nightly'", Restore{"nightly"}},
  });
}

// Rights: GRANT, REVOKE and GRANTS are words, not keywords, so they stay usable as names.
TEST(ParserDdl, RightStatements) {
  using R = RightName;
  // The statement words match in either case, while database and user names keep theirs. The
  // CREATE TABLE case shows that grant, revoke and grants aren't keywords: as names they come back
  // in lower case, where a keyword would have come back as "GRANT".
  expect_statements({
      {"GRANT READ ON DATABASE shop TO bob", Grant{R::kRead, "shop", "bob"}},
      {"grant write on database shop to bob;", Grant{R::kWrite, "shop", "bob"}},
      {"GRANT ALL ON DATABASE Shop TO Bob", Grant{R::kAll, "Shop", "Bob"}},
      {"REVOKE WRITE ON DATABASE shop FROM bob", Revoke{R::kWrite, "shop", "bob"}},
      {"revoke all on database shop from bob", Revoke{R::kAll, "shop", "bob"}},
      {"SHOW GRANTS", ShowGrants{std::nullopt}},
      {"show grants for bob", ShowGrants{"bob"}},
      {"CREATE TABLE grant (revoke INT, grants TEXT)",
       CreateTable{"grant", {ColumnDef{"revoke", DataType::kInt, false, std::nullopt},
                             ColumnDef{"grants", DataType::kText, false, std::nullopt}}}},
  });
  // These rules report what they wanted in words instead of naming the token found, and the text
  // follows the statement: GRANT asks for TO and REVOKE for FROM. Only the user name after FOR
  // goes through the general name rule, hence the different wording there.
  expect_errors({
      {"GRANT", "Expected READ, WRITE or ALL after GRANT"},
      {"GRANT OWNER ON DATABASE shop TO bob", "Expected READ, WRITE or ALL after GRANT"},
      {"REVOKE READ shop FROM bob", "Expected ON DATABASE after the right of REVOKE"},
      {"GRANT READ ON TABLE t TO bob", "Expected ON DATABASE after the right of GRANT"},
      {"GRANT READ ON DATABASE shop bob", "Expected TO and a user name after the database name"},
      {"REVOKE READ ON DATABASE shop TO bob",
       "Expected FROM and a user name after the database name"},
      {"SHOW GRANTS FOR", "Expected identifier, got EOF"},
      {"GRANT READ ON DATABASE shop TO bob extra",
       "Unexpected Ident(\"extra\") after the end of the statement"},
  });
}

// `foreign` is the referenced table followed by the referenced column, so users(id) is {"users",
// "id"}. Both members are strings, and a swapped pair would still compile.
ColumnDef col(std::string name, DataType type, bool primary = false,
              std::optional<std::pair<std::string, std::string>> foreign = std::nullopt) {
  return ColumnDef{std::move(name), type, primary, std::move(foreign)};
}

TEST(ParserDdl, CreateTableColumnDefinitions) {
  using DT = DataType;
  const auto fk = [](std::string t, std::string c) { return std::make_pair(t, c); };
  // The column list is read loosely: PRIMARY works without KEY, the comma after a complete
  // definition may be missing, and one may trail at the end. A name in parentheses after a
  // column's own FOREIGN KEY is dropped. When a column gets several foreign keys the last one
  // wins, whether it is written on the column or as a separate clause: a(x) followed by b(y)
  // leaves b(y).
  expect_statements({
      {"CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT)",
       CreateTable{"t", {col("id", DT::kSerial, true), col("name", DT::kText)}}},
      {"CREATE TABLE t (id SERIAL PRIMARY, name TEXT)",
       CreateTable{"t", {col("id", DT::kSerial, true), col("name", DT::kText)}}},
      {"CREATE TABLE t (id SERIAL PRIMARY KEY name TEXT)",
       CreateTable{"t", {col("id", DT::kSerial, true), col("name", DT::kText)}}},
      {"CREATE TABLE t (id SERIAL PRIMARY KEY, name TEXT,)",
       CreateTable{"t", {col("id", DT::kSerial, true), col("name", DT::kText)}}},
      {"CREATE TABLE t ()", CreateTable{"t", {}}},
      {"CREATE TABLE t (a INT, b SERIAL, c FLOAT, d DOUBLE, e BOOL, f TEXT, g TIMESTAMP, h UUID)",
       CreateTable{"t",
                   {col("a", DT::kInt), col("b", DT::kSerial), col("c", DT::kFloat),
                    col("d", DT::kDouble), col("e", DT::kBool), col("f", DT::kText),
                    col("g", DT::kTimestamp), col("h", DT::kUuid)}}},
      {"CREATE TABLE t (a BOOLEAN, b STRING)",
       CreateTable{"t", {col("a", DT::kBool), col("b", DT::kText)}}},
      {"CREATE TABLE t (user INT)", CreateTable{"t", {col("USER", DT::kInt)}}},
      {"CREATE TABLE o (uid INT FOREIGN KEY REFERENCES users(id))",
       CreateTable{"o", {col("uid", DT::kInt, false, fk("users", "id"))}}},
      {"CREATE TABLE o (uid INT FOREIGN KEY (ignored) REFERENCES users(id))",
       CreateTable{"o", {col("uid", DT::kInt, false, fk("users", "id"))}}},
      {"CREATE TABLE o (uid INT FOREIGN KEY REFERENCES a(x) PRIMARY FOREIGN KEY REFERENCES b(y))",
       CreateTable{"o", {col("uid", DT::kInt, true, fk("b", "y"))}}},
      {"CREATE TABLE o (id INT PRIMARY KEY, uid INT, FOREIGN KEY (uid) REFERENCES users(id))",
       CreateTable{"o",
                   {col("id", DT::kInt, true), col("uid", DT::kInt, false, fk("users", "id"))}}},
      {"CREATE TABLE o (uid INT FOREIGN KEY REFERENCES a(x), FOREIGN KEY (uid) REFERENCES b(y),)",
       CreateTable{"o", {col("uid", DT::kInt, false, fk("b", "y"))}}},
  });
}

TEST(ParserDdl, Errors) {
  // Because commas between definitions are optional, NOT NULL after a type is read as a column
  // named NOT with NULL as its type, hence "Expected data type". A separate FOREIGN KEY clause
  // looks its column up among those already read, comparing case, so both a later c and an earlier
  // C are unknown to it. Keywords do as names but not as a bare password, which is why select is
  // refused there.
  expect_errors({
      {"CREATE", "Expected DATABASE, TABLE, or USER after CREATE"},
      {"CREATE INDEX i", "Expected DATABASE, TABLE, or USER after CREATE"},
      {"CREATE DATABASE", "Expected identifier, got EOF"},
      {"CREATE USER bob", "Expected WITH PASSWORD or PASSWORD"},
      {"CREATE USER bob IDENTIFIED BY 'x'", "Expected WITH PASSWORD or PASSWORD"},
      {"CREATE USER bob WITH 'x'", "Expected Keyword(Password), got String(\"x\")"},
      {"CREATE USER bob PASSWORD 123", "Expected password identifier or string"},
      {"CREATE USER bob PASSWORD select", "Expected password identifier or string"},
      {"CREATE USER bob PASSWORD", "Expected password identifier or string"},
      {"CREATE USER 'bob' PASSWORD 'x'", "Expected identifier, got String(\"bob\")"},
      {"CREATE TABLE t a INT", "Expected LParen, got Ident(\"a\")"},
      {"CREATE TABLE t (a INT", "Expected RParen, got EOF"},
      {"CREATE TABLE t (a INTEGER)", "Expected data type"},
      {"CREATE TABLE t (a VARCHAR)", "Expected data type"},
      {"CREATE TABLE t (a)", "Expected data type"},
      {"CREATE TABLE t (a INT NOT NULL)", "Expected data type"},
      {"CREATE TABLE t (a INT, , b INT)", "Expected identifier, got Comma"},
      {"CREATE TABLE t (a INT FOREIGN REFERENCES u(x))",
       "Expected Keyword(Key), got Keyword(References)"},
      {"CREATE TABLE t (a INT FOREIGN KEY u(x))", "Expected Keyword(References), got Ident(\"u\")"},
      {"CREATE TABLE t (a INT FOREIGN KEY REFERENCES u)", "Expected LParen, got RParen"},
      {"CREATE TABLE t (FOREIGN KEY (c) REFERENCES u(x), c INT)",
       "Foreign key constraint references unknown column 'c'"},
      {"CREATE TABLE t (C INT, FOREIGN KEY (c) REFERENCES u(x))",
       "Foreign key constraint references unknown column 'c'"},
      {"CREATE TABLE t (c INT, FOREIGN KEY c REFERENCES u(x))",
       "Expected LParen, got Ident(\"c\")"},
      {"DROP", "Expected DATABASE, TABLE, or USER after DROP"},
      {"DROP INDEX i", "Expected DATABASE, TABLE, or USER after DROP"},
      {"DROP TABLE", "Expected identifier, got EOF"},
      {"DROP USER 'bob'", "Expected identifier, got String(\"bob\")"},
      {"SHOW USERS", "Expected DATABASES, TABLES, or BACKUPS after SHOW"},
      {"SHOW", "Expected DATABASES, TABLES, or BACKUPS after SHOW"},
      {"SHOW 'backups'", "Expected DATABASES, TABLES, or BACKUPS after SHOW"},
      {"DESCRIBE", "Expected identifier, got EOF"},
      {"DESC 'x'", "Expected identifier, got String(\"x\")"},
  });
}

// --- SELECT ---

Select sel(std::vector<std::string> columns, std::string table, std::vector<Filter> filters = {}) {
  // What isn't set here keeps the defaults of Select: no order, no limit, no offset and no query.
  // Tests that need one of these change the returned copy, so a new field needs a default that
  // matches a SELECT not mentioning it.
  Select s;
  s.columns = std::move(columns);
  s.table = std::move(table);
  s.filters = std::move(filters);
  return s;
}

TEST(ParserSelect, OutputList) {
  // A SELECT without FROM gets the table name "_expr". The output list holds texts: a sum of two
  // whole numbers is worked out while parsing, so 1 + 2 is stored as "3" and -3 + 5 as "2", while
  // a single number keeps its spelling, as in "1e3". Function names are upper-cased and blanks
  // inside the call dropped, so "count ( id )" becomes "COUNT(id)".
  expect_statements({
      {"SELECT * FROM t", sel({"*"}, "t")},
      {"SELECT a, b FROM t", sel({"a", "b"}, "t")},
      {"SELECT a, b, FROM t", sel({"a", "b"}, "t")},
      {"SELECT count ( id ) FROM t", sel({"COUNT(id)"}, "t")},
      {"SELECT count(user) FROM t", sel({"COUNT(USER)"}, "t")},
      {"SELECT NULL, true, False, user FROM t", sel({"NULL", "TRUE", "FALSE", "USER"}, "t")},
      {"SELECT 'hi'", sel({"'hi'"}, "_expr")},
      {"SELECT \"hi\"", sel({"'hi'"}, "_expr")},
      {"SELECT 42, 3.14", sel({"42", "3.14"}, "_expr")},
      {"SELECT 1 + 2", sel({"3"}, "_expr")},
      {"SELECT 1 + 2, 10 + 20;", sel({"3", "30"}, "_expr")},
      {"SELECT -1, - 2.5, 1e3, -3 + 5", sel({"-1", "-2.5", "1e3", "2"}, "_expr")},
      {"SELECT 'it''s'", sel({"'it's'"}, "_expr")},
      {"SELECT", sel({}, "_expr")},
      {"SELECT a,", sel({"a"}, "_expr")},
      {"SELECT *", sel({"*"}, "_expr")},
      {"SELECT a FROM user", sel({"a"}, "USER")},
  });
}

TEST(ParserSelect, OrderLimitOffset) {
  Select full = sel({"a"}, "t");
  full.order_by = "a";
  full.ascending = false;
  full.limit = 10;
  full.offset = 5;
  Select ordered = sel({"a"}, "t");
  ordered.order_by = "a";
  Select limited = sel({"a"}, "t");
  limited.limit = 5;
  Select offset_only = sel({"a"}, "t");
  offset_only.offset = 3;
  // 18446744073709551615 is 2^64 - 1, the largest value a 64-bit unsigned limit can hold. The next
  // number up is among the error cases, so the two together fix the boundary.
  Select big = sel({"a"}, "t");
  big.limit = 18446744073709551615ull;
  // A limit of 0 is a stored value and not the same as having no limit, so the optional must be
  // set. "000" shows that leading zeros are accepted and read as decimal.
  Select zero = sel({"a"}, "t");
  zero.limit = 0;
  zero.offset = 0;
  expect_statements({
      {"SELECT a FROM t ORDER BY a DESC LIMIT 10 OFFSET 5", full},
      {"select a from t order by a desc limit 10 offset 5;", full},
      {"SELECT a FROM t ORDER BY a", ordered},
      {"SELECT a FROM t ORDER BY a ASC", ordered},
      {"SELECT a FROM t LIMIT 5", limited},
      {"SELECT a FROM t OFFSET 3", offset_only},
      {"SELECT a FROM t LIMIT 18446744073709551615", big},
      {"SELECT a FROM t LIMIT 000 OFFSET 0", zero},
  });
}

TEST(ParserSelect, Errors) {
  // LIMIT and OFFSET fail in two steps. A number or identifier token is taken first and converted
  // afterwards, so ten, 1.5 and 2^64 give "Invalid LIMIT value"; a string, a minus sign or the end
  // of the text is refused before that, with the "Expected number or identifier" message.
  expect_errors({
      {"SELECT * , FROM t", "Expected value"},
      {"SELECT *, COUNT(*) FROM t", "Cannot have other columns with *"},
      {"SELECT 1 +", "Expected number after +"},
      {"SELECT a, ) FROM t", "Unexpected token in column list"},
      {"SELECT;", "Unexpected token in column list"},
      {"SELECT COUNT(* FROM t", "Expected RParen, got Keyword(From)"},
      {"SELECT COUNT a FROM t", "Expected LParen, got Ident(\"a\")"},
      {"SELECT SUM() FROM t", "Expected identifier, got RParen"},
      {"SELECT a FROM", "Expected identifier, got EOF"},
      {"SELECT a FROM 't'", "Expected identifier, got String(\"t\")"},
      {"SELECT a FROM t ORDER a", "Expected Keyword(By), got Ident(\"a\")"},
      {"SELECT a FROM t ORDER BY", "Expected identifier, got EOF"},
      {"SELECT a FROM t LIMIT ten", "Invalid LIMIT value"},
      {"SELECT a FROM t LIMIT 1.5", "Invalid LIMIT value"},
      {"SELECT a FROM t LIMIT 18446744073709551616", "Invalid LIMIT value"},
      {"SELECT a FROM t LIMIT", "Expected number or identifier for LIMIT"},
      {"SELECT a FROM t LIMIT 'x'", "Expected number or identifier for LIMIT"},
      {"SELECT a FROM t LIMIT -1", "Expected number or identifier for LIMIT"},
      {"SELECT a FROM t OFFSET ten", "Invalid OFFSET value"},
      {"SELECT a FROM t LIMIT 1 OFFSET 2.0", "Invalid OFFSET value"},
      {"SELECT a FROM t OFFSET", "Expected number or identifier for OFFSET"},
      {"SELECT a FROM t OFFSET ;", "Expected number or identifier for OFFSET"},
  });
}

// --- WHERE ---

std::vector<Filter> where(std::string_view clause) {
  // The clause is copied into a std::string because a string literal and a string_view can't be
  // joined with "+".
  auto st = parse("SELECT * FROM t WHERE " + std::string(clause));
  // This must be an EXPECT, since the ASSERT macros can't be used in a function that returns a
  // value. The inner condition keeps error() from being called on a success, because the message
  // is built from the same expression in either case.
  EXPECT_TRUE(st.ok()) << clause << ": " << (st.ok() ? "" : st.error().message);
  if (!st.ok()) {
    return {};
  }
  return std::get<Select>(*st).filters;
}

TEST(ParserWhere, Conditions) {
  const auto kAnd = LogicalOp::kAnd;
  const auto kOr = LogicalOp::kOr;
  struct Case {
    std::string clause;
    std::vector<Filter> want;
  };
  // The parser takes any operator token between column and literal, so "a + 1" and "a ! false" are
  // stored as conditions too. In "a - -3" the first minus is the operator and the second belongs
  // to the literal -3. For "(a = 1 OR (b = 2)) AND c = 3" the counts are 1 and 0 on a, 1 and 2 on
  // b, and none on c: b opens its own group and closes both. Over a whole list the opened and
  // closed counts add up to the same number.
  const Case cases[] = {
      {"a = 1", {cond("a", "=", Value::from_int(1))}},
      {"a IS NOT NULL", {cond("a", "IS NOT", Value::null())}},
      {"a is null", {cond("a", "IS", Value::null())}},
      {"a = NULL", {cond("a", "=", Value::null())}},
      {"a <> 'x'", {cond("a", "<>", Value::from_text("x"))}},
      {"a != TRUE", {cond("a", "!=", Value::from_bool(true))}},
      {"a + 1", {cond("a", "+", Value::from_int(1))}},
      {"a > -1.5e2", {cond("a", ">", Value::from_double(-150.0))}},
      {"a - -3", {cond("a", "-", Value::from_int(-3))}},
      {"a ! false", {cond("a", "!", Value::from_bool(false))}},
      {"user >= 2", {cond("USER", ">=", Value::from_int(2))}},
      {"a = 1 AND b < 2 OR c > 3",
       {cond("a", "=", Value::from_int(1), kAnd), cond("b", "<", Value::from_int(2), kOr),
        cond("c", ">", Value::from_int(3))}},
      {"(a = 1 OR b = 2) AND c = 3",
       {cond("a", "=", Value::from_int(1), kOr, 1, 0),
        cond("b", "=", Value::from_int(2), kAnd, 0, 1), cond("c", "=", Value::from_int(3))}},
      {"a = 1 OR (b = 2 AND c = 3)",
       {cond("a", "=", Value::from_int(1), kOr), cond("b", "=", Value::from_int(2), kAnd, 1, 0),
        cond("c", "=", Value::from_int(3), std::nullopt, 0, 1)}},
      {"((a = 1))", {cond("a", "=", Value::from_int(1), std::nullopt, 2, 2)}},
      {"(a = 1 OR (b = 2)) AND c = 3",
       {cond("a", "=", Value::from_int(1), kOr, 1, 0),
        cond("b", "=", Value::from_int(2), kAnd, 1, 2), cond("c", "=", Value::from_int(3))}},
      {"(a = 1) AND (b = 2) OR (c = 3)",
       {cond("a", "=", Value::from_int(1), kAnd, 1, 1),
        cond("b", "=", Value::from_int(2), kOr, 1, 1),
        cond("c", "=", Value::from_int(3), std::nullopt, 1, 1)}},
      {"a = 1 ORDER BY a", {cond("a", "=", Value::from_int(1))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(where(c.clause), c.want);
  }
}

TEST(ParserWhere, FollowingClausesStillApply) {
  // The closing parenthesis ends the group but not the statement, so the clauses behind it must
  // still reach their own fields. A filter loop that ran on too far would take ORDER for the next
  // column name.
  auto st = parse("SELECT a FROM t WHERE (a = 1 OR b = 2) ORDER BY a DESC LIMIT 3");
  ASSERT_TRUE(st.ok());
  const auto& s = std::get<Select>(*st);
  EXPECT_EQ(s.filters.size(), 2u);
  EXPECT_EQ(s.order_by, "a");
  EXPECT_FALSE(s.ascending);
  EXPECT_EQ(s.limit, 3u);
}

TEST(ParserWhere, Errors) {
  // Keywords can be column names, which explains two of these messages: after OR, the word ORDER
  // is taken as a column, and BY is then not an operator. NOT directly after a column is no
  // operator either. Parentheses are counted, so "((x = 1) AND y = 2" opens two, closes one and
  // fails at the end of the text.
  expect_errors({
      {"SELECT * FROM t WHERE a IS 5", "Expected NULL after IS or IS NOT"},
      {"SELECT * FROM t WHERE a IS NOT 'x'", "Expected NULL after IS or IS NOT"},
      {"SELECT * FROM t WHERE a NOT NULL", "Expected operator in WHERE clause"},
      {"SELECT * FROM t WHERE x =", "Expected value"},
      {"SELECT * FROM t WHERE x = 1.2.3", "Invalid number: 1.2.3"},
      {"SELECT * FROM t WHERE", "Expected identifier, got EOF"},
      {"SELECT * FROM t WHERE x = 1 AND", "Expected identifier, got EOF"},
      {"SELECT * FROM t WHERE x = 1 OR ORDER BY x", "Expected operator in WHERE clause"},
      {"SELECT * FROM t WHERE ()", "Expected identifier, got RParen"},
      {"SELECT * FROM t WHERE (x = 1", "Expected RParen, got EOF"},
      {"SELECT * FROM t WHERE ((x = 1) AND y = 2", "Expected RParen, got EOF"},
      {"SELECT * FROM t WHERE (x = 1 AND)", "Expected identifier, got RParen"},
      {"SELECT * FROM t WHERE (x = 1) AND", "Expected identifier, got EOF"},
  });
}

// --- query forms ---

// The query a SELECT of the query forms reads into; fails the test when it reads as the first
// model or not at all.
Query query_of(const std::string& sql) {
  // Failures are recorded with ADD_FAILURE and an empty Query is returned, because the function
  // has a return value and can't use ASSERT. Callers therefore check the number of items before
  // they index into them.
  auto got = parse(sql);
  if (!got.ok()) {
    ADD_FAILURE() << sql << ": " << got.error().message;
    return {};
  }
  const auto* select = std::get_if<Select>(&*got);
  if (select == nullptr || !select->query) {
    ADD_FAILURE() << sql << " did not read as a query form";
    return {};
  }
  // The query is returned as a copy, since `got`, which owns the original, is destroyed on return.
  return *select->query.query;
}

// Texts that the first model refused (or read otherwise) and that now read as queries.
TEST(ParserQuery, FormsBeyondTheFirstModelReadAsQueries) {
  // The first model takes a single sum of two whole numbers with a result that fits a 32-bit
  // integer. So 1 + 2 + 3, 1.5 + 2 and 2147483647 + 1 go to the query model, while 1 + 2 in the
  // second list doesn't. Aliases, qualified names, joins, DISTINCT, GROUP BY and comparisons
  // between columns each lead there as well.
  for (const char* sql : {
           "SELECT name AS n FROM items", "SELECT qty * 2 FROM items", "SELECT DISTINCT a FROM t",
           "SELECT items.name FROM items", "SELECT 1 + 2 + 3", "SELECT a b FROM t",
           "SELECT a FROM t GROUP BY a", "SELECT *, a FROM t", "SELECT a, * FROM t",
           "SELECT 1 + x", "SELECT (a) FROM t", "SELECT -a", "SELECT COUNT(*), SUM(price) FROM t",
           "SELECT * FROM t WHERE a LIKE 'x%'", "SELECT * FROM t WHERE a IN (1)",
           "SELECT * FROM t WHERE a", "SELECT * FROM t WHERE x > -y", "SELECT * FROM t WHERE x = y",
           "SELECT * FROM t WHERE 'x' = 1", "SELECT * FROM t WHERE NOT x = 1",
           "SELECT a FROM t ORDER BY a, b DESC", "SELECT 2147483647 + 1", "SELECT 1.5 + 2",
           "SELECT 2147483647 + 2147483647", "SELECT 2147483648 + 1",
           "INSERT INTO t SELECT *, a FROM s", "SELECT a FROM t JOIN s ON t.a = s.a",
           "SELECT t.a FROM t LEFT OUTER JOIN s x ON x.a = t.a INNER JOIN u AS y ON y.b = x.b"}) {
    SCOPED_TRACE(sql);
    auto got = parse(sql);
    ASSERT_TRUE(got.ok()) << got.error().message;
    const Select* select = std::get_if<Select>(&*got);
    // For INSERT the SELECT sits inside the statement's source, so the check is pointed at that
    // nested Select. This shows that the choice between the two models is also made for a SELECT
    // that feeds an INSERT.
    if (const auto* insert = std::get_if<Insert>(&*got)) {
      select = std::get<Subquery>(insert->source).select.get();
    }
    ASSERT_NE(select, nullptr);
    EXPECT_TRUE(select->query);
  }
  // What the first model reads keeps its reading: no query is attached.
  for (const char* sql : {"SELECT a, b FROM t WHERE a = 1 ORDER BY b DESC LIMIT 2",
                          "SELECT COUNT(*) FROM t", "SELECT 1 + 2", "SELECT a, b, FROM t"}) {
    SCOPED_TRACE(sql);
    auto got = parse(sql);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_FALSE(std::get<Select>(*got).query);
  }
}

TEST(ParserQuery, PrecedenceAndShapes) {
  // Each expression's canonical text shows how it was grouped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1 + 2 * 3", "1 + (2 * 3)"},
      {"(1 + 2) * 3", "(1 + 2) * 3"},
      {"a - b - c", "(a - b) - c"},
      {"-a * -2", "(-a) * (-2)"},
      {"- - a", "-(-a)"},
      {"a = 1 OR b = 2 AND NOT c = 3", "(a = 1) OR ((b = 2) AND (NOT (c = 3)))"},
      {"NOT a BETWEEN 1 AND 2 AND b", "(NOT (a BETWEEN 1 AND 2)) AND b"},
      {"a NOT IN (1, -2, NULL)", "a NOT IN (1, -2, NULL)"},
      {"a NOT LIKE 'x''%'", "a NOT LIKE 'x''%'"},
      {"t.a IS NOT NULL", "t.a IS NOT NULL"},
      {"lower(name) = 'x'", "LOWER(name) = 'x'"},
      {"count(DISTINCT a) + sum(b) % 7", "COUNT(DISTINCT a) + (SUM(b) % 7)"},
      {"coalesce(a, b, 0)", "COALESCE(a, b, 0)"},
      {"now()", "NOW()"},
  };
  // The expected texts spell out the grouping: "a = 1 OR b = 2 AND NOT c = 3" shows that
  // comparison binds tightest of the four, then NOT, then AND, then OR. Operators of equal rank
  // group from the left, so a - b - c is (a - b) - c. The AND inside BETWEEN belongs to the range
  // and doesn't end the condition.
  for (const auto& [text, shown] : cases) {
    SCOPED_TRACE(text);
    // The alias forces the query model, because the first model has none. Without it, an
    // expression that the first model can read would leave no Query to look at.
    const Query q = query_of("SELECT " + text + " AS v FROM t");
    // This must be an ASSERT: query_of returns an empty Query after a failure, and reading
    // items[0] from that would go beyond the vector.
    ASSERT_EQ(q.items.size(), 1u);
    EXPECT_EQ(expression_text(q.items[0].expr), shown);
  }
}

TEST(ParserQuery, ClausesAndHeaders) {
  // One statement with each clause present shows that they don't disturb each other. An alias
  // works with or without AS (bee and n), a table alias is kept apart from the table name, and
  // DESC applies to its own sort key only, so the second key stays ascending.
  const Query q = query_of(
      "SELECT DISTINCT x.a, a + 1, b AS bee, COUNT(*) n FROM t x WHERE a > 1 GROUP BY x.a, a + 1 "
      "HAVING COUNT(*) > 2 ORDER BY bee DESC, 2 LIMIT 3 OFFSET 1");
  EXPECT_TRUE(q.distinct);
  EXPECT_EQ(q.table_alias, "x");
  ASSERT_EQ(q.items.size(), 4u);
  EXPECT_EQ(q.items[0].header, "a");  // a qualified column shows its own name
  EXPECT_EQ(q.items[1].header, "a + 1");
  EXPECT_EQ(q.items[2].header, "bee");
  EXPECT_TRUE(q.items[2].aliased);
  EXPECT_EQ(q.items[3].header, "n");
  EXPECT_EQ(q.group_by.size(), 2u);
  ASSERT_TRUE(q.having);
  ASSERT_EQ(q.order_by.size(), 2u);
  EXPECT_FALSE(q.order_by[0].ascending);
  EXPECT_TRUE(q.order_by[1].ascending);
  // Even in the query model, the limit and offset are stored in Select itself and not in the
  // Query, and `columns` is filled with the headers. Code that reads only these fields works for
  // both models.
  auto got = parse("SELECT a + 1 FROM t LIMIT 3 OFFSET 1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<Select>(*got).columns, (std::vector<std::string>{"a + 1"}));
  EXPECT_EQ(std::get<Select>(*got).limit, 3u);
  EXPECT_EQ(std::get<Select>(*got).offset, 1u);
}

// UPDATE and DELETE that the first model refused read as their expression forms; what it reads
// keeps its reading.
TEST(ParserQuery, UpdateAndDeleteWithExpressions) {
  // The comparison with -z is beyond the first model, so the whole statement switches form. Both
  // assignments then land in `computed`, the plain literal 'x' included, and `assignments` stays
  // empty: the two lists aren't mixed.
  auto update = parse("UPDATE t SET a = a + 1, b = 'x' WHERE x = 1 AND y = -z");
  ASSERT_TRUE(update.ok()) << update.error().message;
  const Update& u = std::get<Update>(*update);
  EXPECT_TRUE(u.assignments.empty());
  ASSERT_EQ(u.computed.size(), 2u);
  EXPECT_EQ(u.computed[0].first, "a");
  EXPECT_EQ(expression_text(u.computed[0].second), "a + 1");
  ASSERT_TRUE(u.where);
  EXPECT_EQ(expression_text(*u.where), "(x = 1) AND (y = (-z))");
  // The first model holds at most one condition for UPDATE and DELETE, so a second one joined by
  // OR is enough to switch, with or without parentheses. In the second text only the WHERE needs
  // expressions, yet its literal assignment must still appear in `computed`.
  for (const char* sql : {"UPDATE t SET a = b", "UPDATE t SET a = 1 WHERE (x = 1) OR (y = 2)",
                          "DELETE FROM t WHERE x = 1 OR y = 2", "DELETE FROM t WHERE (x = 1 OR y = 2)",
                          "DELETE FROM t WHERE NOT a IN (1, 2)"}) {
    SCOPED_TRACE(sql);
    auto got = parse(sql);
    ASSERT_TRUE(got.ok()) << got.error().message;
    if (const auto* d = std::get_if<Delete>(&*got)) {
      EXPECT_TRUE(d->where);
      // The condition is in exactly one of the two places: `where` for the expression form,
      // `filter` for the simple one. Code that runs a DELETE must look at both, because a
      // condition it overlooked would make the statement apply to more rows.
      EXPECT_FALSE(d->filter);
    } else {
      EXPECT_FALSE(std::get<Update>(*got).computed.empty());
    }
  }
  auto simple = parse("UPDATE t SET a = 1 WHERE id = 2");
  ASSERT_TRUE(simple.ok());
  EXPECT_TRUE(std::get<Update>(*simple).computed.empty());
  EXPECT_TRUE(std::get<Update>(*simple).filter);
  auto del = parse("DELETE FROM t WHERE id = 2");
  ASSERT_TRUE(del.ok());
  EXPECT_FALSE(std::get<Delete>(*del).where);
  // Which model's message appears depends on how far each one read. With BETWEEN the simple form
  // stops early, so the expression form's complaint about the missing AND is shown. After a
  // dangling AND at the end of the text, the simple form's "Expected identifier" is kept.
  expect_errors({
      {"UPDATE t SET a = a +", "Expected value"},
      {"UPDATE t SET a = 1 WHERE x = 1 AND", "Expected identifier, got EOF"},
      {"DELETE FROM t WHERE a BETWEEN 1", "Expected Keyword(And), got EOF"},
      {"DELETE FROM t WHERE a = 1 b", "Unexpected Ident(\"b\") after the end of the statement"},
  });
}

TEST(ParserQuery, Errors) {
  // Function names and argument counts are already checked while parsing. An unknown name is
  // reported as written (foo), a known one in upper case (LOWER). A missing operand, an empty IN
  // list and a dangling plus share the message "Expected value".
  expect_errors({
      {"SELECT a AS FROM t", "Expected alias after AS, got Keyword(From)"},
      {"SELECT a + FROM t", "Expected value"},
      {"SELECT foo(a) AS x FROM t", "Unknown function: foo"},
      {"SELECT lower(a, b) AS x FROM t", "Wrong number of arguments for LOWER: 2"},
      {"SELECT now(1) AS x", "Wrong number of arguments for NOW: 1"},
      {"SELECT a AS x FROM t WHERE a BETWEEN 1", "Expected Keyword(And), got EOF"},
      {"SELECT a AS x FROM t WHERE a IN ()", "Expected value"},
      {"SELECT a AS x FROM t WHERE a IS 1", "Expected NULL after IS or IS NOT"},
      {"SELECT a AS x FROM t GROUP a", "Expected Keyword(By), got Ident(\"a\")"},
      {"SELECT a AS x FROM t ORDER a", "Expected Keyword(By), got Ident(\"a\")"},
      {"SELECT t. FROM t", "Expected column name after t."},
      {"SELECT COUNT(DISTINCT *) FROM t", "Expected RParen, got Operator(\"*\")"},
      {"SELECT (a AS x FROM t", "Expected RParen, got Keyword(As)"},
  });
  // Builds 100000 repetitions of "-(", which is 200000 nested levels against a limit of 200. The
  // limit must stop the descent long before the text ends; without it this input would recurse
  // until the stack ran out. The missing closing parentheses don't matter, since the parser never
  // gets that far.
  std::string deep = "SELECT ";
  for (int i = 0; i < 100000; ++i) deep += "-(";
  EXPECT_EQ(parse(deep + "1").error().message, "Expression is nested too deeply");
}

// --- literals ---

// `text` parses as the literal `want`, leaving the parser at token `position_after`.
void expect_value(const std::string& text, const Value& want, std::size_t position_after) {
  // The position tells how many tokens the literal took, which catches a parser that reads the
  // right value but leaves a token behind or takes one too many. ASSERT_TRUE leaves only this
  // helper, so the calling loop goes on with its next case.
  SCOPED_TRACE(text);
  Parser p(text);
  auto got = p.parse_value();
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(p.position(), position_after);
}

TEST(ParserValue, LiteralClassification) {
  struct Case {
    std::string text;
    Value want;
  };
  // Whole numbers are integers up to 2147483647 and doubles from 2147483648 on. A quoted text
  // becomes a timestamp only as a real date, optionally followed by one blank, a time and a
  // fraction of one to nine digits; anything else stays text without an error, as 2024-02-30 does.
  // A UUID needs its hyphens in the right places: "550e8400-e29b-41d4a-716-446655440000" has the
  // right length of 36 but a misplaced hyphen, so it is text.
  const Case cases[] = {
      {"NULL", Value::null()},
      {"true", Value::from_bool(true)},
      {"FALSE", Value::from_bool(false)},
      {"42", Value::from_int(42)},
      {"0", Value::from_int(0)},
      {"0042", Value::from_int(42)},
      {"2147483647", Value::from_int(2147483647)},
      {"2147483648", Value::from_double(2147483648.0)},
      {"3000000000", Value::from_double(3000000000.0)},
      {"1.5", Value::from_double(1.5)},
      {"10.", Value::from_double(10.0)},
      {"0.1", Value::from_double(0.1)},
      {"'hello'", Value::from_text("hello")},
      {"\"hello\"", Value::from_text("hello")},
      {"''", Value::from_text("")},
      {"'42'", Value::from_text("42")},
      {"'2024-01-15 10:30:00'", ts(2024, 1, 15, 10, 30, 0)},
      {"'2024-01-15'", ts(2024, 1, 15)},
      {"'2024-01-15 10:30:00.25'", ts(2024, 1, 15, 10, 30, 0, 250'000'000)},
      {"'2024-01-15 10:30:00.123456789'", ts(2024, 1, 15, 10, 30, 0, 123'456'789)},
      {"'2024-02-29'", ts(2024, 2, 29)},
      {"'2024-13-01'", Value::from_text("2024-13-01")},
      {"'2024-02-30'", Value::from_text("2024-02-30")},
      {"'2023-02-29'", Value::from_text("2023-02-29")},
      {"'2024-01-15 25:00:00'", Value::from_text("2024-01-15 25:00:00")},
      {"'2024-01-15T10:30:00'", Value::from_text("2024-01-15T10:30:00")},
      {"'2024-01-15 10:30:00.'", Value::from_text("2024-01-15 10:30:00.")},
      {"'2024-01-15 10:30:00.1234567890'", Value::from_text("2024-01-15 10:30:00.1234567890")},
      {"'2024-01-15  10:30:00'", Value::from_text("2024-01-15  10:30:00")},
      {"'550E8400-E29B-41D4-A716-446655440000'",
       Value::from_uuid("550E8400-E29B-41D4-A716-446655440000")},
      {"'550e8400-e29b-41d4-a716-446655440000'",
       Value::from_uuid("550e8400-e29b-41d4-a716-446655440000")},
      {"'550e8400e29b41d4a716446655440000'", Value::from_text("550e8400e29b41d4a716446655440000")},
      {"'550e8400-e29b-41d4-a716-44665544000g'",
       Value::from_text("550e8400-e29b-41d4-a716-44665544000g")},
      {"'550e8400-e29b-41d4a-716-446655440000'",
       Value::from_text("550e8400-e29b-41d4a-716-446655440000")},
  };
  for (const Case& c : cases) expect_value(c.text, c.want, 1);
}

TEST(ParserValue, NegativeNumbersExponentsAndDoubledQuotes) {
  struct Case {
    std::string text;
    Value want;
    std::size_t position_after;
  };
  // The sign must be applied before the range is judged: 2147483648 alone is a double, but
  // -2147483648 is the smallest 32-bit integer and must stay one, while -2147483649 becomes a
  // double again. The minus is a token of its own, with or without a blank after it, which makes
  // the count 2; an exponent is part of the number's token.
  const Case cases[] = {
      {"-5", Value::from_int(-5), 2},
      {"- 5", Value::from_int(-5), 2},
      {"-2147483648", Value::from_int(-2147483648), 2},
      {"-2147483649", Value::from_double(-2147483649.0), 2},
      {"-0", Value::from_int(0), 2},
      {"-2.5", Value::from_double(-2.5), 2},
      {"1.5e3", Value::from_double(1500.0), 1},
      {"2E-4", Value::from_double(2e-4), 1},
      {"-1e2", Value::from_double(-100.0), 2},
      {"1e300", Value::from_double(1e300), 1},
      {"'it''s'", Value::from_text("it's"), 1},
      {"\"say \"\"hi\"\"\"", Value::from_text("say \"hi\""), 1},
  };
  for (const Case& c : cases) expect_value(c.text, c.want, c.position_after);
}

TEST(ParserValue, Failures) {
  struct Case {
    std::string text;
    std::string error;
    std::size_t position_after;
  };
  // The position separates two kinds of failure. When the tokens can't begin a literal, nothing is
  // consumed, and a minus without a number after it is left in place too. When the token is a
  // number but can't be converted, it is consumed along with its sign. A 1 followed by 400 zeros
  // exceeds the range of a double, which ends near 1.8e308, and must fail instead of becoming
  // infinity.
  const Case cases[] = {
      {"1.2.3", "Invalid number: 1.2.3", 1},
      {"1..", "Invalid number: 1..", 1},
      {"1" + std::string(400, '0'), "Invalid number: 1" + std::string(400, '0'), 1},
      {"-x", "Expected value", 0},
      {"-'5'", "Expected value", 0},
      {"--5", "Expected value", 0},  // a comment
      {"1e400", "Invalid number: 1e400", 1},
      {"-1e400", "Invalid number: -1e400", 2},
      {"x", "Expected value", 0},
      {"SELECT", "Expected value", 0},
      {"(", "Expected value", 0},
      {"", "Expected value", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p(c.text);
    auto got = p.parse_value();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_EQ(p.position(), c.position_after);
  }
}

// --- INSERT, UPDATE, DELETE ---

Statement insert_values(std::string table, std::vector<std::string> columns,
                        std::vector<std::vector<Value>> rows) {
  // The source of an Insert is either Values or a Subquery; this builds the first kind. An empty
  // column list is what a statement without one reads into.
  return Insert{std::move(table), std::move(columns), Values{std::move(rows)}};
}

TEST(ParserDml, Insert) {
  const auto i = [](int v) { return Value::from_int(v); };
  const auto t = [](std::string v) { return Value::from_text(std::move(v)); };
  // The parser doesn't compare row lengths with each other or with the column list: "(1,), (2, 3,
  // 4)" gives rows of one and three values, and an empty row is accepted. Whoever runs the Insert
  // has to check the counts. Trailing commas are dropped, and an empty column list "()" reads the
  // same as none.
  expect_statements({
      {"INSERT INTO t VALUES (-1, 'it''s'), (- 2, \"\"\"q\"\"\")",
       insert_values("t", {}, {{i(-1), t("it's")}, {i(-2), t("\"q\"")}})},
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')",
       insert_values("t", {}, {{i(1), t("a")}, {i(2), t("b")}})},
      {"INSERT INTO t (id, name) VALUES (1, 'a')",
       insert_values("t", {"id", "name"}, {{i(1), t("a")}})},
      {"INSERT INTO t (id, name,) VALUES (1, 'a');",
       insert_values("t", {"id", "name"}, {{i(1), t("a")}})},
      {"INSERT INTO t VALUES ()", insert_values("t", {}, {{}})},
      {"INSERT INTO t () VALUES (1)", insert_values("t", {}, {{i(1)}})},
      {"INSERT INTO t VALUES (1,), (2, 3, 4)",
       insert_values("t", {}, {{i(1)}, {i(2), i(3), i(4)}})},
      {"INSERT INTO t VALUES (NULL, TRUE, 1.5, '2024-01-15')",
       insert_values(
           "t", {},
           {{Value::null(), Value::from_bool(true), Value::from_double(1.5), ts(2024, 1, 15)}})},
      {"INSERT INTO user (key) VALUES (1)", insert_values("USER", {"KEY"}, {{i(1)}})},
      {"INSERT INTO t SELECT * FROM s", Insert{"t", {}, Subquery(sel({"*"}, "s"))}},
      {"INSERT INTO t (a) SELECT b FROM s WHERE b = 1",
       Insert{"t", {"a"}, Subquery(sel({"b"}, "s", {cond("b", "=", i(1))}))}},
  });
}

TEST(ParserDml, UpdateAndDelete) {
  const auto i = [](int v) { return Value::from_int(v); };
  // Assigning a column twice isn't an error here; both entries are kept in the order written, so
  // the code that applies them decides what that means. Parentheses round a single condition are
  // still recorded as 1 and 1. The last two members are the expression form's fields and must stay
  // empty for these texts.
  expect_statements({
      {"UPDATE t SET a = 1, b = 'x' WHERE id = 3",
       Update{"t", {{"a", i(1)}, {"b", Value::from_text("x")}}, cond("id", "=", i(3)), {}, std::nullopt}},
      {"UPDATE t SET a = 1", Update{"t", {{"a", i(1)}}, std::nullopt, {}, std::nullopt}},
      {"UPDATE t SET a = 1, a = 2;", Update{"t", {{"a", i(1)}, {"a", i(2)}}, std::nullopt, {}, std::nullopt}},
      {"UPDATE t SET a = NULL WHERE (b IS NULL)",
       Update{"t", {{"a", Value::null()}}, cond("b", "IS", Value::null(), std::nullopt, 1, 1), {}, std::nullopt}},
      {"DELETE FROM t", Delete{"t", std::nullopt, std::nullopt}},
      {"DELETE FROM t WHERE x = 1", Delete{"t", cond("x", "=", i(1)), std::nullopt}},
      {"DELETE FROM t WHERE (x = 1)", Delete{"t", cond("x", "=", i(1), std::nullopt, 1, 1), std::nullopt}},
  });
}

TEST(ParserDml, Errors) {
  // Several messages follow from keywords being valid names. "INSERT INTO VALUES (1)" takes VALUES
  // as the table and then finds 1 where a column name belongs; "UPDATE SET a = 1" takes SET as the
  // table and then misses the SET. "==" is read as two "=" tokens, so the second one stands where
  // a value is expected. Unlike the lists of INSERT, a SET list may not end in a comma.
  expect_errors({
      {"INSERT t VALUES (1)", "Expected Keyword(Into), got Ident(\"t\")"},
      {"INSERT INTO VALUES (1)", "Expected identifier, got Number(\"1\")"},
      {"INSERT INTO t", "Expected Keyword(Values), got EOF"},
      {"INSERT INTO t (a b) VALUES (1)", "Expected Comma, got Ident(\"b\")"},
      {"INSERT INTO t (a", "Expected Comma, got EOF"},
      {"INSERT INTO t ('a') VALUES (1)", "Expected identifier, got String(\"a\")"},
      {"INSERT INTO t VALUES 1", "Expected LParen, got Number(\"1\")"},
      {"INSERT INTO t VALUES (1 2)", "Expected Comma, got Number(\"2\")"},
      {"INSERT INTO t VALUES (1", "Expected Comma, got EOF"},
      {"INSERT INTO t VALUES (", "Expected value"},
      {"INSERT INTO t VALUES (1), ", "Expected LParen, got EOF"},
      {"INSERT INTO t VALUES (-a)", "Expected value"},
      {"INSERT INTO t VALUES (a)", "Expected value"},
      {"INSERT INTO t VALUES (1.2.3)", "Invalid number: 1.2.3"},
      {"INSERT INTO t SELECT a FROM s LIMIT x", "Invalid LIMIT value"},
      {"UPDATE t a = 1", "Expected Keyword(Set), got Ident(\"a\")"},
      {"UPDATE SET a = 1", "Expected Keyword(Set), got Ident(\"a\")"},
      {"UPDATE t SET", "Expected identifier, got EOF"},
      {"UPDATE t SET a 1", "Expected Operator(\"=\"), got Number(\"1\")"},
      {"UPDATE t SET a <> 1", "Expected Operator(\"=\"), got Operator(\"<>\")"},
      {"UPDATE t SET a == 1", "Expected value"},
      {"UPDATE t SET a = 1,", "Expected identifier, got EOF"},
      {"DELETE t", "Expected Keyword(From), got Ident(\"t\")"},
      {"DELETE FROM", "Expected identifier, got EOF"},
      {"DELETE FROM t WHERE x = 1 OR y IS 2", "Expected NULL after IS or IS NOT"},
      {"DELETE FROM t WHERE", "Expected identifier, got EOF"},
  });
}

TEST(ParserStatement, CopiesAreDeepAndEqual) {
  auto st = parse("INSERT INTO t SELECT a FROM s WHERE a = 1");
  ASSERT_TRUE(st.ok());
  // A Subquery holds its Select through a pointer, so copying a Statement has to clone what it
  // points to. The equality check before the change and the inequality after it also show that
  // comparison looks at the Select's contents and not at the pointer.
  Statement copy = *st;
  EXPECT_EQ(copy, *st);
  auto& original = std::get<Insert>(*st);
  auto& sub = std::get<Subquery>(original.source);
  ASSERT_NE(sub.select, nullptr);
  // Changes the original only. If the copy shared the same Select, its table would now read
  // "changed" as well and the next check would fail.
  sub.select->table = "changed";
  EXPECT_EQ(std::get<Subquery>(std::get<Insert>(copy).source).select->table, "s");
  EXPECT_NE(copy, *st);
}

TEST(ParserStatement, VariantOrderIsFixed) {
  // Samples the index of several alternatives and the total of 20. Inserting or moving an
  // alternative in the middle shifts the later indices and fails here; one appended after
  // ShowGrants, the last at index 19, changes only the total.
  EXPECT_EQ(Statement(CreateUser{}).index(), 0u);
  EXPECT_EQ(Statement(Use{}).index(), 4u);
  EXPECT_EQ(Statement(Insert{}).index(), 7u);
  EXPECT_EQ(Statement(Select{}).index(), 8u);
  EXPECT_EQ(Statement(Describe{}).index(), 16u);
  EXPECT_EQ(Statement(Grant{}).index(), 17u);
  EXPECT_EQ(Statement(ShowGrants{}).index(), 19u);
  EXPECT_EQ(std::variant_size_v<Statement>, 20u);
}

}  // namespace
// ---- Parameters of the structured exchange --------------------------------------------------

std::vector<Value> params_of_two() { return {Value::from_int(1), Value::from_text("x")}; }

// Runs the two steps in the order the parser asks for and turns a refusal into an ordinary Error,
// so tests see one kind of result. The parser refers to `params` without copying them. Some
// callers pass a temporary vector that is gone when they inspect the statement, so the parsed
// statement must hold values of its own.
Result<Statement> parse_with(std::string_view text, const std::vector<Value>& params) {
  Parser parser(text, params);
  if (auto refusal = parser.parameter_refusal()) {
    return Error{ErrorCode::kInvalidArgument, *refusal};
  }
  return parser.parse();
}

TEST(ParserParams, ValuesAreBoundAsGivenWhereLiteralsStand) {
  // The text holds both kinds of quote, a parameter marker and a comment start. If a value were
  // ever pasted into the statement text, at least one of these would change how it is read; bound
  // as a value, it must come back character for character.
  const std::string both_quotes = "O'Brien \"the quote\" $1 -- not a comment";
  const std::vector<Value> params = {
      Value::from_int(7),      Value::from_text(both_quotes),  Value::null(),
      Value::from_bool(true),  Value::from_double(2.5),
      Value::from_text("2024-01-02 03:04:05"),  // a text stays a text: its column decides
  };
  auto got = parse_with("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6)", params);
  ASSERT_TRUE(got) << got.error().message;
  const auto& values = std::get<Values>(std::get<Insert>(*got).source).rows.at(0);
  // The sixth value is expected back as Text although it looks like a timestamp. The same
  // characters written as a quoted literal are read as a timestamp, as LiteralClassification
  // shows, so this case keeps the two paths apart.
  const std::vector<Value> want = {
      Value::from_int(7), Value::from_text(both_quotes), Value::null(), Value::from_bool(true),
      Value::from_double(2.5), Value::from_text("2024-01-02 03:04:05")};
  EXPECT_EQ(values, want);

  // In conditions and assignments too, in any order, a value used more than once.
  auto update = parse_with("UPDATE t SET a = $2, b = $2 WHERE id = $1", params_of_two());
  ASSERT_TRUE(update) << update.error().message;
  const auto& u = std::get<Update>(*update);
  EXPECT_EQ(u.assignments.at(0).second, Value::from_text("x"));
  EXPECT_EQ(u.assignments.at(1).second, Value::from_text("x"));
  EXPECT_EQ(u.filter->value, Value::from_int(1));
}

TEST(ParserParams, MarkersInsideTextsAndCommentsAreNotParameters) {
  // No values are given and there are three markers in the text. If the lexer took any of them for
  // a parameter, the count check would refuse the statement before it was parsed.
  auto got = parse_with("SELECT * FROM t WHERE a = '$1' /* $2 */ -- $3\n", {});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(std::get<Select>(*got).filters.at(0).value, Value::from_text("$1"));
}

TEST(ParserParams, CountsMustAgree) {
  struct Case {
    std::string sql;
    std::size_t given;
    std::string want;  // empty: accepted
  };
  // Numbering starts at 1, so $0 is out of range even when a value exists. The twenty-digit number
  // doesn't fit in 64 bits; it must be refused with its digits as written and not wrap round to a
  // small, valid number. In the other direction the first unused value is named: with two given
  // and only $1 used, that is $2.
  const std::vector<Case> cases = {
      {"SELECT * FROM t WHERE a = $1", 1, ""},
      {"SELECT * FROM t WHERE a = $1", 0, "Error: Parameter $1 has no value: 0 parameters were given."},
      {"SELECT * FROM t WHERE a = $2", 1, "Error: Parameter $2 has no value: 1 parameter was given."},
      {"SELECT * FROM t WHERE a = $0", 1, "Error: Parameter $0 has no value: 1 parameter was given."},
      {"SELECT * FROM t WHERE a = $99999999999999999999", 2,
       "Error: Parameter $99999999999999999999 has no value: 2 parameters were given."},
      {"SELECT * FROM t WHERE a = $1", 2,
       "Error: Parameter $2 was given but the statement does not use it."},
      {"SELECT * FROM t", 1, "Error: Parameter $1 was given but the statement does not use it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // The vector is declared before the parser and outlives it, as the parser keeps only a view of
    // the values. What they hold doesn't matter here, just how many there are.
    std::vector<Value> params(c.given, Value::from_int(1));
    Parser parser(c.sql, params);
    const auto refusal = parser.parameter_refusal();
    EXPECT_EQ(refusal.value_or(""), c.want);
  }
}

TEST(ParserParams, AParameterWhereNoLiteralStandsIsASyntaxError) {
  // The value "t" would make a valid name if it were put into the text, and the counts agree, so
  // the failure must come from the grammar: a parameter can stand for a value but not for a table,
  // column or alias.
  const std::vector<Value> one = {Value::from_text("t")};
  for (const char* sql : {"SELECT * FROM $1", "CREATE TABLE $1 (a INT)", "DROP TABLE $1",
                          "SELECT a AS $1 FROM t"}) {
    SCOPED_TRACE(sql);
    EXPECT_FALSE(parse_with(sql, one));
  }
}

TEST(ParserParams, APasswordMayBeAParameterHoldingAnyText) {
  // The password must arrive unchanged, with its quotes and the date inside it. Only a Text value
  // will do: the integer 5 is refused below and not turned into "5".
  const std::vector<Value> params = {Value::from_text("it's \"odd\" 2024-01-01")};
  auto got = parse_with("CREATE USER bob WITH PASSWORD $1", params);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(std::get<CreateUser>(*got).password, "it's \"odd\" 2024-01-01");
  auto number = parse_with("CREATE USER bob WITH PASSWORD $1", {Value::from_int(5)});
  EXPECT_FALSE(number);
}

TEST(ParserParams, TheTextExchangeKnowsNoParameters) {
  // Without parameters, "$" stays an unknown character, as it always was.
  auto got = parse("SELECT * FROM t WHERE a = $1");
  // Without bound values the "$" yields no token, so the grammar reads the condition as a = 1 and
  // succeeds; the refusal comes from the check for characters the lexer passed over. Only part of
  // the message is compared, which leaves the position out of this test.
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message.find("Unexpected character \"$\""), std::string::npos)
      << got.error().message;
}

}  // namespace vorndb::sql
