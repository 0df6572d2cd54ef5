// Definition, account, listing and backup statements: CREATE, DROP, SHOW, DESCRIBE, BACKUP,
// RESTORE. Only the form is checked here; existence of databases, tables, columns and users is
// checked when the statement runs.
#include <optional>
#include <utility>

#include "sql/parser/parser.h"
#include "sql/parser/rule_util.h"

namespace vorndb::sql {
namespace {

using rules::kw;
using rules::equals_ascii_ci;
using rules::punct;

// Gives the column type that a type keyword names, or nullopt for a token that names none. The
// token's kind is tested first, so the keyword field is read for keyword tokens alone. A column
// type spelled as an identifier or a string is therefore refused by parse_column_defs with
// "Expected data type".
std::optional<DataType> type_of(const Token& t) {
  if (t.kind != TokenKind::kKeyword) {
    return std::nullopt;
  }
  switch (t.keyword) {
    case Keyword::kInt:
      return DataType::kInt;
    case Keyword::kSerial:
      return DataType::kSerial;
    case Keyword::kFloat:
      return DataType::kFloat;
    case Keyword::kDouble:
      return DataType::kDouble;
    case Keyword::kBool:
      return DataType::kBool;
    case Keyword::kText:
      return DataType::kText;
    case Keyword::kTimestamp:
      return DataType::kTimestamp;
    case Keyword::kUuid:
      return DataType::kUuid;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Dispatches on the word after CREATE and builds the statement for a database, a table or a user.
// Names are moved out of their results into the statement, so each result is spent once the
// statement is built. Nothing here tests whether the statement's text ends after the last part it
// needs.
Result<Statement> Parser::parse_create() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kCreate)));
  if (matches(kw(Keyword::kDatabase))) {
    advance();
    auto name = expect_ident();
    VORNDB_PARSE_TRY(name);
    return Statement(CreateDatabase{std::move(*name)});
  }
  if (matches(kw(Keyword::kTable))) {
    advance();
    auto table = expect_ident();
    VORNDB_PARSE_TRY(table);
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
    auto columns = parse_column_defs();
    VORNDB_PARSE_TRY(columns);
    VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
    return Statement(CreateTable{std::move(*table), std::move(*columns)});
  }
  if (matches(kw(Keyword::kUser))) {
    advance();
    auto username = expect_ident();
    VORNDB_PARSE_TRY(username);
    // WITH is optional, but once it is read PASSWORD must follow. Both `CREATE USER ann WITH
    // PASSWORD 'x'` and `CREATE USER ann PASSWORD 'x'` reach the same point below.
    if (matches(kw(Keyword::kWith))) {
      advance();
      VORNDB_PARSE_TRY(consume(kw(Keyword::kPassword)));
    } else if (matches(kw(Keyword::kPassword))) {
      advance();
    } else {
      return parse_error("Expected WITH PASSWORD or PASSWORD");
    }
    const Token& t = current();
    std::string password;
    if (t.kind == TokenKind::kParam) {
      // A password may come as a parameter: it then holds any characters, quotes included.
      const Value* bound = bound_param(t);
      // A parameter with no bound value, or one bound to something other than text, gets the same
      // error as a wrong token. A number bound here is not turned into text.
      if (bound == nullptr || bound->kind() != Value::Kind::kText) {
        return parse_error("Expected password identifier or string");
      }
      password = bound->as_text();
      advance();
    } else if (t.kind != TokenKind::kIdent && t.kind != TokenKind::kString) {
      return parse_error("Expected password identifier or string");
    } else {
      // The text is copied before advance() moves on. An identifier and a string literal are both
      // accepted, so `PASSWORD abc` and `PASSWORD 'abc'` each take the token's text.
      password = t.text;
      advance();
    }
    return Statement(CreateUser{std::move(*username), std::move(password)});
  }
  return parse_error("Expected DATABASE, TABLE, or USER after CREATE");
}

// Reads the definitions between the parentheses of CREATE TABLE; the caller consumes both
// parentheses. Each round reads either one column with its constraints or one table-level FOREIGN
// KEY, which adds no column but fills in one already in the list. Two columns of the same name are
// both kept, as names are not compared here.
Result<std::vector<ColumnDef>> Parser::parse_column_defs() {
  std::vector<ColumnDef> columns;
  while (true) {
    // An empty list returns no columns and no error. At the end of the input the columns read so
    // far are returned as well, and it is the caller's check for the closing parenthesis that then
    // meets the missing one.
    if (current().kind == TokenKind::kRParen || at_end()) {
      return columns;
    }
    if (matches(kw(Keyword::kForeign))) {
      // Table-level FOREIGN KEY (col) REFERENCES table(col) for a column defined earlier.
      advance();
      VORNDB_PARSE_TRY(consume(kw(Keyword::kKey)));
      VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
      auto column = expect_ident();
      VORNDB_PARSE_TRY(column);
      VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
      VORNDB_PARSE_TRY(consume(kw(Keyword::kReferences)));
      auto ref_table = expect_ident();
      VORNDB_PARSE_TRY(ref_table);
      VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
      auto ref_column = expect_ident();
      VORNDB_PARSE_TRY(ref_column);
      VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
      // The search covers only columns already read, so the constraint has to come after its
      // column: `(a INT, FOREIGN KEY (a) REFERENCES t(id))` finds a, while the reverse order
      // fails. Names are compared exactly as expect_ident returned them, and the first match wins.
      ColumnDef* target = nullptr;
      for (ColumnDef& def : columns) {
        if (def.name == *column) {
          target = &def;
          break;
        }
      }
      if (target == nullptr) {
        return parse_error("Foreign key constraint references unknown column '" + *column + "'");
      }
      // A column holds one reference, so a later FOREIGN KEY for the same column replaces an
      // earlier one, including one written beside the column itself.
      target->foreign = std::make_pair(std::move(*ref_table), std::move(*ref_column));
    } else {
      ColumnDef def;
      auto name = expect_ident();
      VORNDB_PARSE_TRY(name);
      def.name = std::move(*name);
      const auto type = type_of(current());
      if (!type) {
        return parse_error("Expected data type");
      }
      advance();
      def.data_type = *type;
      // Constraints may follow the type in either order and may repeat; the loop ends at the first
      // token that starts neither. The comma decides how FOREIGN is read: in `a INT FOREIGN KEY
      // REFERENCES t(id)` it belongs to a here, while after `a INT,` this loop has ended and the
      // outer loop takes it as a table-level constraint.
      while (true) {
        if (matches(kw(Keyword::kPrimary))) {
          advance();
          // KEY may be left out after PRIMARY, so `id INT PRIMARY` also marks the primary key.
          // After FOREIGN it is required.
          if (matches(kw(Keyword::kKey))) {
            advance();
          }
          def.is_primary = true;
        } else if (matches(kw(Keyword::kForeign))) {
          advance();
          VORNDB_PARSE_TRY(consume(kw(Keyword::kKey)));
          // The column name in parentheses is optional here, and when present it is read and
          // dropped without being compared with the column being defined.
          if (matches(punct(TokenKind::kLParen))) {
            advance();
            auto ignored = expect_ident();  // the column is the one being defined
            VORNDB_PARSE_TRY(ignored);
            VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
          }
          VORNDB_PARSE_TRY(consume(kw(Keyword::kReferences)));
          auto ref_table = expect_ident();
          VORNDB_PARSE_TRY(ref_table);
          VORNDB_PARSE_TRY(consume(punct(TokenKind::kLParen)));
          auto ref_column = expect_ident();
          VORNDB_PARSE_TRY(ref_column);
          VORNDB_PARSE_TRY(consume(punct(TokenKind::kRParen)));
          def.foreign = std::make_pair(std::move(*ref_table), std::move(*ref_column));
        } else {
          break;
        }
      }
      columns.push_back(std::move(def));
    }
    if (matches(punct(TokenKind::kComma))) {
      advance();
      // A comma right before the closing parenthesis is accepted, so `(a INT, b TEXT,)` gives two
      // columns. The parenthesis itself is left for the caller to consume.
      if (matches(punct(TokenKind::kRParen))) {
        return columns;
      }
    }
  }
}

// Mirrors parse_create: the word after DROP picks the statement and one name follows it. There is
// no IF EXISTS form, so a name that does not exist is a matter for the time the statement runs.
Result<Statement> Parser::parse_drop() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kDrop)));
  if (matches(kw(Keyword::kDatabase))) {
    advance();
    auto name = expect_ident();
    VORNDB_PARSE_TRY(name);
    return Statement(DropDatabase{std::move(*name)});
  }
  if (matches(kw(Keyword::kTable))) {
    advance();
    auto table = expect_ident();
    VORNDB_PARSE_TRY(table);
    return Statement(DropTable{std::move(*table)});
  }
  if (matches(kw(Keyword::kUser))) {
    advance();
    auto username = expect_ident();
    VORNDB_PARSE_TRY(username);
    return Statement(DropUser{std::move(*username)});
  }
  return parse_error("Expected DATABASE, TABLE, or USER after DROP");
}


// DATABASES and TABLES are keywords, whereas backups, grants and for are plain identifiers matched
// without regard to ASCII case. Matching them by text here leaves those words usable as names in
// other statements.
Result<Statement> Parser::parse_show() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kShow)));
  const Token& t = current();
  if (t.is_keyword(Keyword::kDatabases)) {
    advance();
    return Statement(ShowDatabases{});
  }
  if (t.is_keyword(Keyword::kTables)) {
    advance();
    return Statement(ShowTables{});
  }
  if (t.kind == TokenKind::kIdent && equals_ascii_ci(t.text, "backups")) {
    advance();
    return Statement(ShowBackups{});
  }
  if (t.kind == TokenKind::kIdent && equals_ascii_ci(t.text, "grants")) {
    advance();
    ShowGrants show;
    // FOR is optional. Without it show.user keeps its default, which is how the statement tells
    // the plain form from the one that names a user. Once FOR is read, a name must follow.
    if (current().kind == TokenKind::kIdent && equals_ascii_ci(current().text, "for")) {
      advance();
      auto user = expect_ident();
      VORNDB_PARSE_TRY(user);
      show.user = std::move(*user);
    }
    return Statement(std::move(show));
  }
  return parse_error("Expected DATABASES, TABLES, or BACKUPS after SHOW");
}

// Reads both GRANT and REVOKE, which share all but the linking word and the statement built. The
// caller must already have recognised the verb and pass it in `revoke`, since the first token is
// skipped without a check.
Result<Statement> Parser::parse_grant(bool revoke) {
  const char* const verb = revoke ? "REVOKE" : "GRANT";
  advance();  // GRANT or REVOKE
  const Token& t = current();
  RightName right;
  if (t.is_keyword(Keyword::kAll)) {
    right = RightName::kAll;
  } else if (t.kind == TokenKind::kIdent && equals_ascii_ci(t.text, "read")) {
    right = RightName::kRead;
  } else if (t.kind == TokenKind::kIdent && equals_ascii_ci(t.text, "write")) {
    right = RightName::kWrite;
  } else {
    return parse_error(std::string("Expected READ, WRITE or ALL after ") + verb);
  }
  advance();
  // ON and DATABASE are tested one by one, yet both failures give the same message, which names
  // the whole phrase that belongs after the right.
  if (!current().is_keyword(Keyword::kOn)) {
    return parse_error(std::string("Expected ON DATABASE after the right of ") + verb);
  }
  advance();
  if (!current().is_keyword(Keyword::kDatabase)) {
    return parse_error(std::string("Expected ON DATABASE after the right of ") + verb);
  }
  advance();
  auto database = expect_ident();
  VORNDB_PARSE_TRY(database);
  const Token& to = current();
  // FROM is a keyword and TO is an ordinary identifier, so the two need different tests. Each verb
  // accepts only its own word: `GRANT READ ON DATABASE d FROM u` is refused with a message asking
  // for TO.
  const bool linked = revoke ? to.is_keyword(Keyword::kFrom)
                             : to.kind == TokenKind::kIdent && equals_ascii_ci(to.text, "to");
  if (!linked) {
    return parse_error(std::string("Expected ") + (revoke ? "FROM" : "TO") +
                       " and a user name after the database name");
  }
  advance();
  auto user = expect_ident();
  VORNDB_PARSE_TRY(user);
  if (revoke) return Statement(Revoke{right, std::move(*database), std::move(*user)});
  return Statement(Grant{right, std::move(*database), std::move(*user)});
}

// Accepts DESCRIBE or its short form DESC. DESC is the same keyword that parse_select_query reads
// as a descending sort order, and the position in the statement tells the two uses apart.
Result<Statement> Parser::parse_describe() {
  if (matches(kw(Keyword::kDescribe))) {
    advance();
  } else {
    VORNDB_PARSE_TRY(consume(kw(Keyword::kDesc)));
  }
  auto table = expect_ident();
  VORNDB_PARSE_TRY(table);
  return Statement(Describe{std::move(*table)});
}

// The name is optional and must be a string literal. `BACKUP` alone leaves it as nullopt, which
// stays distinct from an empty name given as ''. Any other token is left unread for the caller
// rather than refused here.
Result<Statement> Parser::parse_backup() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kBackUp)));
  std::optional<std::string> name;
  if (current().kind == TokenKind::kString) {
    name = current().text;
    advance();
  }
  return Statement(Backup{std::move(name)});
}

// Takes the same form as parse_backup: a string literal names the backup, and nullopt means that
// the statement named none.
Result<Statement> Parser::parse_restore() {
  VORNDB_PARSE_TRY(consume(kw(Keyword::kRestore)));
  std::optional<std::string> name;
  if (current().kind == TokenKind::kString) {
    name = current().text;
    advance();
  }
  return Statement(Restore{std::move(name)});
}

}  // namespace vorndb::sql
