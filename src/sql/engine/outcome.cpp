#include "sql/engine/outcome.h"

#include <array>
#include <charconv>
#include <string>

#include "vornlink/wire.h"

namespace vorndb::sql {
namespace {

namespace wire = vornlink::wire;

// The number that starts `text`, if digits start it.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Texts that name a value unquoted after their opening words: known by how they start (after an
// optional "Error: "), before anything in the value could match another rule.
struct Prefix {
  std::string_view start;
  std::string_view code;
};
constexpr std::array kFailurePrefixes = {
    Prefix{"Syntax Err: ", wire::kCodeSyntax},
    Prefix{"Parameter $", wire::kCodeParameterCount},
    Prefix{"Duplicate PK: ", wire::kCodeUniqueKey},
    Prefix{"FK Violation: ", wire::kCodeForeignKey},
    Prefix{"Type mismatch: ", wire::kCodeTypeMismatch},
    Prefix{"Serial limit reached: ", wire::kCodeOutOfRange},
    Prefix{"Critical: WAL Error: ", wire::kCodeIo},
    Prefix{"WAL error: ", wire::kCodeIo},
};

// The text with every name the engine quoted ('...') emptied, so that a name holding words of
// a rule cannot change the code. A name's quote opens after a blank or a parenthesis (so the
// apostrophe of "Can't" opens nothing) and closes before anything but a letter or a digit.
std::string without_quoted_names(std::string_view text) {
  const auto word_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  std::string out;
  out.reserve(text.size());
  bool inside = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' && !inside && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(')) {
      inside = true;
      out += c;
    } else if (c == '\'' && inside && (i + 1 == text.size() || !word_char(text[i + 1]))) {
      inside = false;
      out += c;
    } else if (!inside) {
      out += c;
    }
  }
  return out;
}

struct Rule {
  std::string_view part;  // found anywhere in the text
  std::string_view code;
};

// Failure texts by what they hold outside quoted names; the first matching rule gives the code,
// so the specific rules come before the general ones ("Failed to create directory: Invalid database name"
// is a bad name, not a storage failure).
constexpr std::array kFailureRules = {
    Rule{"Access Denied", wire::kCodeAccessDenied},
    Rule{"Rights on database '' cannot change", wire::kCodeAccessDenied},
    Rule{"holds every right", wire::kCodeAccessDenied},
    Rule{"Cannot drop the root '' user", wire::kCodeAccessDenied},
    Rule{"Password must not be empty", wire::kCodeBadParameter},
    Rule{"Password must not hold a zero byte", wire::kCodeBadParameter},
    Rule{"Invalid database name", wire::kCodeInvalidName},
    Rule{"Invalid table name", wire::kCodeInvalidName},
    Rule{"Invalid backup name", wire::kCodeInvalidName},
    Rule{"Database name '", wire::kCodeInvalidName},
    Rule{"Table name '", wire::kCodeInvalidName},
    Rule{"Column name '", wire::kCodeInvalidName},
    Rule{"holds a control character", wire::kCodeInvalidName},
    Rule{"is the name of a database", wire::kCodeDuplicateObject},
    Rule{"is taken by something that is not a backup", wire::kCodeDuplicateObject},
    Rule{"is the name of a backup", wire::kCodeDuplicateObject},
    Rule{"is locked by another transaction", wire::kCodeLocked},
    Rule{"Internal Error", wire::kCodeInternal},
    Rule{"Internal error", wire::kCodeInternal},
    Rule{"WAL Error", wire::kCodeIo},
    Rule{"WAL error", wire::kCodeIo},
    Rule{"IO Error", wire::kCodeIo},
    Rule{"Backup Failed", wire::kCodeIo},
    Rule{"Restore failed", wire::kCodeIo},
    Rule{"was written, but", wire::kCodeIo},
    Rule{"was dropped but", wire::kCodeIo},
    Rule{"was removed but", wire::kCodeIo},
    Rule{"cannot be saved", wire::kCodeIo},
    Rule{"Failed to ", wire::kCodeIo},
    Rule{"No database selected", wire::kCodeNoDatabase},
    Rule{"Unknown database", wire::kCodeNoDatabase},
    Rule{"Database not found", wire::kCodeNoDatabase},
    Rule{"Database not loaded", wire::kCodeNoDatabase},
    Rule{"DB not loaded", wire::kCodeNoDatabase},
    Rule{"' not loaded", wire::kCodeNoDatabase},
    Rule{"database doesn't exist", wire::kCodeNoDatabase},
    Rule{"' already exists", wire::kCodeDuplicateObject},  // refined below by what exists
    Rule{"Duplicate column name", wire::kCodeDuplicateColumn},
    Rule{"is listed more than once", wire::kCodeDuplicateColumn},
    Rule{"' not found in table '", wire::kCodeUndefinedColumn},
    Rule{"Unknown table", wire::kCodeUndefinedTable},
    Rule{"' does not exist", wire::kCodeUndefinedTable},
    Rule{"Ref table '", wire::kCodeUndefinedTable},
    Rule{"' not found", wire::kCodeUndefinedObject},
    Rule{"Multiple primary keys", wire::kCodeBadDefinition},
    Rule{"SERIAL column must be", wire::kCodeBadDefinition},
    Rule{"FK must reference PK", wire::kCodeBadDefinition},
    Rule{"Division by zero", wire::kCodeDivisionByZero},
    Rule{"Value out of range: ", wire::kCodeOutOfRange},
    Rule{"Type error: ", wire::kCodeTypeMismatch},
    Rule{"must appear in GROUP BY", wire::kCodeGrouping},
    Rule{"The join gives more than", wire::kCodeTooMany},
    Rule{"Unknown function: ", wire::kCodeUndefinedFunction},
    Rule{"is not a comparison", wire::kCodeUndefinedFunction},
    Rule{"Unsupported aggregate", wire::kCodeUndefinedFunction},
    Rule{"Invalid aggregate", wire::kCodeSyntax},
    Rule{"Column count mismatch", wire::kCodeSyntax},
    Rule{"Backup folder name required", wire::kCodeSyntax},
    Rule{"An aggregate must be the only item", wire::kCodeNotSupported},
    Rule{"Invalid subquery type", wire::kCodeNotSupported},
    Rule{"No rows to insert", wire::kCodeNoData},
};

}  // namespace

MessageOutcome classify_message(std::string_view text) {
  // Successes: a closed set of forms.
  if (text.starts_with("Query OK.")) {
    MessageOutcome ok;
    // "Query OK. N rows deleted." / "... updated." / "... affected."
    std::string_view rest = text.substr(9);
    if (rest.starts_with(' ')) rest.remove_prefix(1);
    if (const auto n = leading_number(rest);
        n && (rest.ends_with(" rows deleted.") || rest.ends_with(" rows updated.") ||
              rest.ends_with(" rows affected."))) {
      ok.rows_affected = n;
    }
    return ok;
  }
  if (text.starts_with("Inserted ") && text.ends_with(" rows")) {
    MessageOutcome ok;
    ok.rows_affected = leading_number(text.substr(9));
    return ok;
  }
  if (text.starts_with("Database changed to '") || text.starts_with("Backup Successful.") ||
      text.starts_with("Restore complete.")) {
    return {};
  }

  // Failures. A failed subquery of INSERT ... SELECT fails as its SELECT did.
  if (text.starts_with("Subquery failed: ")) text.remove_prefix(17);
  std::string_view body = text;
  if (body.starts_with("Error: ")) body.remove_prefix(7);
  // A value too large for its FLOAT column is a mismatch worded by its range.
  if (body.starts_with("Type mismatch: ") && body.ends_with(" is out of its range")) {
    return {wire::kCodeOutOfRange, std::nullopt};
  }
  for (const Prefix& prefix : kFailurePrefixes) {
    if (body.starts_with(prefix.start)) return {prefix.code, std::nullopt};
  }
  const std::string plain = without_quoted_names(text);
  for (const Rule& rule : kFailureRules) {
    if (!has(plain, rule.part)) continue;
    if (rule.part == "' already exists") {
      if (plain.starts_with("Error: Table '")) return {wire::kCodeDuplicateTable, std::nullopt};
      if (plain.starts_with("Error: Database '")) {
        return {wire::kCodeDuplicateDatabase, std::nullopt};
      }
    }
    return {rule.code, std::nullopt};
  }
  return {wire::kCodeRuleViolation, std::nullopt};
}

}  // namespace vorndb::sql
