// A first VornDB program: connect, create a table, insert with parameters, read typed values
// back, and handle errors by their codes.
//
// Build against an installed vornlink (see examples/CMakeLists.txt) and run with the variables
// VORNDB_HOST, VORNDB_PORT, VORNDB_USER, VORNDB_PASSWORD and VORNDB_CA_FILE set, for example
//   VORNDB_PORT=8888 VORNDB_PASSWORD=... VORNDB_CA_FILE=run/certs/server.crt ./vornlink_quickstart
// The password comes from the environment, never from the command line (which other users of
// the machine can read). Exits with status 0 when every step went as expected.
#include <cstdlib>
#include <iostream>
#include <string>

#include "vornlink/vornlink.h"

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Prints a cell: NULL as NULL, a text in quotes, so that NULL and the text 'NULL' differ.
std::string show(const vornlink::Cell& cell) {
  if (cell.is_null()) return "NULL";
  if (const std::string* text = cell.as_text()) return "'" + *text + "'";
  return cell.to_string();
}

int fail(const std::string& what) {
  std::cerr << "quickstart: " << what << "\n";
  return 1;
}

}  // namespace

int main() {
  const std::string host = setting("VORNDB_HOST", "127.0.0.1");
  const int port = std::atoi(setting("VORNDB_PORT", "8888").c_str());
  const std::string user = setting("VORNDB_USER", "admin");
  const std::string password = setting("VORNDB_PASSWORD", "");
  const std::string ca_file = setting("VORNDB_CA_FILE", "certs/server.crt");

  // The server's certificate is trusted only because the caller names it.
  auto db = vornlink::VornDB::connect(host, static_cast<std::uint16_t>(port), user, password,
                                      vornlink::certificates_from_pem_file(ca_file));
  if (!db) return fail(db.error().to_string());

  // A database that exists already is fine: the error says so by its code.
  auto created = db->execute("CREATE DATABASE quickstart");
  if (!created && created.error().code() != vornlink::wire::kCodeDuplicateDatabase) {
    return fail(created.error().to_string());
  }
  if (auto used = db->execute("USE quickstart"); !used) return fail(used.error().to_string());
  auto table = db->execute(
      "CREATE TABLE people (id INT PRIMARY KEY, name TEXT, score DOUBLE, active BOOL)");
  if (!table) {
    if (table.error().code() != vornlink::wire::kCodeDuplicateTable) {
      return fail(table.error().to_string());
    }
    if (auto emptied = db->execute("DELETE FROM people"); !emptied) {
      return fail(emptied.error().to_string());
    }
  }

  // Values travel as parameters: a text holding both quote characters needs no escaping, and
  // nothing a user typed can change what the statement does.
  const std::string insert = "INSERT INTO people VALUES ($1, $2, $3, $4)";
  for (const auto& row : std::vector<std::vector<vornlink::Param>>{
           {1, "O'Brien \"the quote\"", 2.5, true},
           {2, nullptr, nullptr, false},
           {3, "NULL", nullptr, nullptr}}) {
    auto inserted = db->execute(insert, row);
    if (!inserted) return fail(inserted.error().to_string());
    std::cout << inserted->message << " (" << inserted->rows_affected.value_or(0) << ")\n";
  }

  auto people = db->execute("SELECT * FROM people WHERE id >= $1 ORDER BY id", {1});
  if (!people) return fail(people.error().to_string());
  for (const auto& column : people->columns) std::cout << column.name << ":" << column.type << " ";
  std::cout << "\n";
  for (const auto& row : people->rows) {
    for (const auto& cell : row) std::cout << show(cell) << " ";
    std::cout << "\n";
  }
  const std::size_t name = people->column_index("name").value_or(0);
  if (people->rows.size() != 3 || !people->rows[1][name].is_null() ||
      people->rows[2][name].is_null() || *people->rows[2][name].as_text() != "NULL" ||
      *people->rows[0][name].as_text() != "O'Brien \"the quote\"") {
    return fail("the rows read back are not the rows written");
  }

  // Errors are errors: a code to act on and the server's own words.
  struct Expected {
    const char* sql;
    std::vector<vornlink::Param> params;
    std::string_view code;
  };
  for (const Expected& e : {Expected{insert.c_str(), {1, "again", 0.0, false},
                                     vornlink::wire::kCodeUniqueKey},
                            Expected{"SELEC * FROM people", {}, vornlink::wire::kCodeSyntax},
                            Expected{"SELECT * FROM people WHERE id = $1 AND name = $2", {1},
                                     vornlink::wire::kCodeParameterCount}}) {
    auto refused = db->execute(e.sql, e.params);
    if (refused) return fail(std::string("not refused: ") + e.sql);
    if (refused.error().code() != e.code) return fail(refused.error().to_string());
    std::cout << "refused as expected: " << refused.error().to_string() << "\n";
  }
  db->close();
  return 0;
}
