// The structured exchange over TLS against the real server: which packet answers each statement
// kind, the JSON of every column type, NULL against the text 'NULL', parameters of every type
// (texts holding both quote characters among them), refused requests and parameter counts, and
// the text exchange beside it, unchanged on the same server and the same connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "vornlink/wire.h"

namespace vorndb::e2e {
namespace {

namespace wire = vornlink::wire;
using namespace std::string_literals;

// Unlike a suite that shares one server, each test here starts its own, so it can count on empty
// tables, fixed ids and exact lists of tables and databases. SetUp leaves db_ connected with shop
// selected.
class StructuredE2E : public testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<ServerProcess>();
    ASSERT_TRUE(server_->start());
    auto db = server_->connect();
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    // The connection can exist only after connect() succeeds, so it lives in an optional and is
    // moved out of the result here.
    db_.emplace(std::move(*db));
    // Order matters: USE has to come before the tables, and item before line, whose foreign key
    // refers to it. Table every has one column of each type under test.
    for (const char* sql :
         {"CREATE DATABASE shop", "USE shop",
          "CREATE TABLE every (id INT PRIMARY KEY, f FLOAT, d DOUBLE, b BOOL, t TEXT, "
          "at TIMESTAMP, u UUID)",
          "CREATE TABLE item (id INT PRIMARY KEY, name TEXT)",
          "CREATE TABLE line (id INT PRIMARY KEY, item INT FOREIGN KEY REFERENCES item(id))"}) {
      auto r = db_->execute(sql);
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().to_string();
    }
  }

  // One 0x21 request on the connection, and the raw answer frame.
  vornlink::Packet raw(std::string_view payload) {
    // The checks are non-fatal because GoogleTest's ASSERT macros need a function returning void.
    // After a failed read the caller gets a default packet and its own comparisons go on. Each
    // request is followed by one read, or the next caller would receive this answer.
    EXPECT_TRUE(db_->write_packet(wire::kQueryStructured, payload).ok());
    auto answer = db_->read_packet();
    EXPECT_TRUE(answer.ok()) << answer.error().to_string();
    return answer.ok() ? *answer : vornlink::Packet{};
  }

  // Declared before db_, so the connection is destroyed first, while the server object still
  // exists.
  std::unique_ptr<ServerProcess> server_;
  std::optional<vornlink::VornDB> db_;
};

TEST_F(StructuredE2E, EachStatementKindHasItsAnswer) {
  struct Case {
    std::string sql;
    std::uint8_t type;
    std::string payload;  // exact
  };
  // The cases share one connection and build on each other. Two rows go in, both are renamed to
  // 'c' and row 2 is deleted, so SELECT * gives [1,"c"] and COUNT(*) gives 1. SHOW TABLES has to
  // stay ahead of CREATE TABLE more, or the list would change. Payloads holding COUNT(*)" or a
  // bracket after a quote use the delimiter j, because )" would end a plain raw string early.
  const std::vector<Case> cases = {
      {"INSERT INTO item VALUES (1, 'a'), (2, 'b')", wire::kResultCompletion,
       R"({"message":"Inserted 2 rows","rows_affected":2})"},
      {"UPDATE item SET name = 'c' WHERE id > 0", wire::kResultCompletion,
       R"({"message":"Query OK. 2 rows updated.","rows_affected":2})"},
      {"UPDATE item SET name = 'c' WHERE id > 9", wire::kResultCompletion,
       R"({"message":"Query OK. 0 rows affected.","rows_affected":0})"},
      {"DELETE FROM item WHERE id = 2", wire::kResultCompletion,
       R"({"message":"Query OK. 1 rows deleted.","rows_affected":1})"},
      {"SELECT * FROM item", wire::kResultTable,
       R"({"columns":[{"name":"id","type":"INT"},{"name":"name","type":"TEXT"}],"rows":[[1,"c"]]})"},
      {"SELECT name FROM item WHERE id = 7", wire::kResultTable,
       R"({"columns":[{"name":"name","type":"TEXT"}],"rows":[]})"},
      {"SELECT COUNT(*) FROM item", wire::kResultTable,
       R"j({"columns":[{"name":"COUNT(*)","type":"INT"}],"rows":[[1]]})j"},
      {"SHOW TABLES", wire::kResultTable,
       R"({"columns":[{"name":"Tables_in_shop","type":"TEXT"}],"rows":[["every"],["item"],["line"]]})"},
      {"CREATE TABLE more (id INT PRIMARY KEY)", wire::kResultCompletion,
       R"({"message":"Query OK. Table 'more' created.","rows_affected":null})"},
      {"USE shop", wire::kResultCompletion,
       R"({"message":"Database changed to 'shop'.","rows_affected":null})"},
      {"SELEC 1", wire::kResultError,
       R"j({"code":"42601","message":"Syntax Err: Unknown statement starting with: Ident(\"SELEC\")"})j"},
      {"INSERT INTO item VALUES (1, 'again')", wire::kResultError,
       R"({"code":"23505","message":"Duplicate PK: 1"})"},
      {"INSERT INTO line VALUES (1, 99)", wire::kResultError,
       R"({"code":"23503","message":"FK Violation: 99 -> item.id"})"},
      {"SELECT * FROM nope", wire::kResultError,
       R"({"code":"42P01","message":"Error: Table 'nope' does not exist"})"},
      {"USE nowhere", wire::kResultError,
       R"({"code":"3D000","message":"Error: Unknown database 'nowhere'."})"},
      {"INSERT INTO item VALUES (3, 4)", wire::kResultError,
       R"({"code":"42804","message":"Type mismatch: column 'name' is TEXT but the value 4 is Int"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string request = R"({"sql":)";
    // The statement goes through the driver's JSON escaping, so a case may contain quotes or
    // backslashes without breaking the request.
    wire::append_json_string(request, c.sql);
    request += "}";
    const vornlink::Packet answer = raw(request);
    EXPECT_EQ(answer.type, c.type);
    // The payload is compared whole, which also fixes the order of its members. An update that
    // matches nothing reports 0, while USE and CREATE TABLE report null; an empty table result
    // still lists its columns.
    EXPECT_EQ(answer.payload, c.payload);
  }
}

TEST_F(StructuredE2E, EveryTypeTravelsAsItsJsonAndNullIsNotTheTextNull) {
  // The text collects what would break a statement or a JSON string if it were pasted in raw: both
  // quote characters, a backslash, a $1 marker, comment openers, a newline, a tab, and a two-byte
  // UTF-8 letter.
  const std::string both = "O'Brien \"the quote\" \\ $1 -- /* \n\t caf\xC3\xA9";
  auto inserted = db_->execute("INSERT INTO every VALUES ($1, $2, $3, $4, $5, $6, $7)",
                               {1, 1.5, 0.1, true, both, "2024-02-29 23:59:58.125",
                                "123e4567-e89b-12d3-a456-426614174000"});
  ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  EXPECT_EQ(inserted->rows_affected, 1u);
  // nullptr serves as NULL for each column type, so a parameter needs no type of its own to be
  // null.
  auto nulls = db_->execute("INSERT INTO every VALUES ($1, $2, $3, $4, $5, $6, $7)",
                            {2, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE(nulls.ok()) << nulls.error().to_string();
  // Row 3 holds the four letters NULL as text, to be told apart from the real NULL in row 2
  // further down.
  auto text_null = db_->execute("INSERT INTO every (id, t) VALUES ($1, $2)", {3, "NULL"});
  ASSERT_TRUE(text_null.ok()) << text_null.error().to_string();

  // Row 3 is left out here; the driver reads it back below.
  const vornlink::Packet answer = raw(R"({"sql":"SELECT * FROM every WHERE id < 3 ORDER BY id"})");
  EXPECT_EQ(answer.type, wire::kResultTable);
  // In the raw strings \n, \t and \" are the two-character JSON escapes as they travel. The bytes
  // C3 A9 stand in an ordinary literal between them, because a raw string would not turn \x into a
  // byte; they travel unescaped as UTF-8.
  EXPECT_EQ(answer.payload,
            R"({"columns":[{"name":"id","type":"INT"},{"name":"f","type":"FLOAT"},)"
            R"({"name":"d","type":"DOUBLE"},{"name":"b","type":"BOOL"},{"name":"t","type":"TEXT"},)"
            R"({"name":"at","type":"TIMESTAMP"},{"name":"u","type":"UUID"}],"rows":[)"
            R"([1,1.5,0.1,true,"O'Brien \"the quote\" \\ $1 -- /* \n\t caf)"
            "\xC3\xA9"
            R"(","2024-02-29 23:59:58.125","123e4567-e89b-12d3-a456-426614174000"],)"
            R"([2,null,null,null,null,null,null]]})");

  // t = 'NULL' matches just row 3, since comparing a real NULL is not true; id = 2 brings in row
  // 2. ORDER BY fixes which one comes first.
  auto rows = db_->execute("SELECT t FROM every WHERE t = $1 OR id = $2 ORDER BY id", {"NULL", 2});
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  // The size check is fatal because the lines below index the rows.
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_TRUE(rows->rows[0][0].is_null());                   // id 2: NULL
  ASSERT_NE(rows->rows[1][0].as_text(), nullptr);            // id 3: the text
  EXPECT_EQ(*rows->rows[1][0].as_text(), "NULL");
  // The text a parameter carried comes back byte for byte, and finds its row.
  auto found = db_->execute("SELECT id FROM every WHERE t = $1", {both});
  ASSERT_TRUE(found.ok()) << found.error().to_string();
  ASSERT_EQ(found->rows.size(), 1u);
  EXPECT_EQ(found->rows[0][0].as_int(), 1);
}

TEST_F(StructuredE2E, ParametersAreValuesNeverStatementText) {
  ASSERT_TRUE(db_->execute("INSERT INTO item VALUES (1, 'a'), (2, 'b')").ok());
  // A value that would change the statement if it were spliced in matches nothing, and drops
  // nothing.
  for (const std::string evil : {"1 OR 1 = 1", "a' OR 'x' = 'x", "x'; DROP TABLE item; --"}) {
    // Placed between quotes as plain text, the second value would give name = 'a' OR 'x' = 'x',
    // which is true for both rows: SELECT would return them and DELETE would report 2 instead of
    // 0.
    SCOPED_TRACE(evil);
    auto r = db_->execute("SELECT * FROM item WHERE name = $1", {evil});
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->rows.empty());
    auto d = db_->execute("DELETE FROM item WHERE name = $1", {evil});
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    EXPECT_EQ(d->rows_affected, 0u);
  }
  // Counting 2 shows both that the rows are still there and that the table was not dropped by the
  // third value.
  auto count = db_->execute("SELECT COUNT(*) FROM item");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->rows.at(0).at(0).as_int(), 2);
  // A parameter can name nothing: in a name's place it is a syntax error.
  auto as_name = db_->execute("SELECT * FROM $1", {"item"});
  ASSERT_FALSE(as_name.ok());
  // The marker is refused by the grammar, with the syntax code, before the text "item" could serve
  // as a table name.
  EXPECT_EQ(as_name.error().code(), wire::kCodeSyntax);
  // An account's password with both quote characters, given as a parameter, logs in.
  const std::string password = "it's \"quoted\"";
  auto user = db_->execute("CREATE USER quoted WITH PASSWORD $1", {password});
  // The login that follows sends the same text on a new connection, so it succeeds only if the
  // quotes reached the account unchanged.
  ASSERT_TRUE(user.ok()) << user.error().to_string();
  auto login = server_->connect("quoted", password);
  EXPECT_TRUE(login.ok()) << login.error().to_string();
  // A password with a zero byte could never be given at login: refused.
  auto zero = db_->execute("CREATE USER zero WITH PASSWORD $1", {"a\0b"s});
  // The s suffix keeps all three bytes of the value. As a plain C string it would end at the zero
  // and arrive as "a", an acceptable password.
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().code(), wire::kCodeBadParameter);
}

TEST_F(StructuredE2E, RefusedRequestsNameTheirFault) {
  struct Case {
    std::string name;
    std::string payload;
    std::string code;
  };
  // Both too few and too many values give 07001, even when the statement has no marker at all. A
  // request that is not JSON, lacks sql or has an unknown member gives 08P01, so a misspelt
  // "params" is refused rather than ignored. An array is valid JSON but no usable value, hence
  // 22023.
  const std::vector<Case> cases = {
      {"too few values", R"({"sql":"SELECT * FROM item WHERE id = $1 OR id = $2","params":[1]})",
       "07001"},
      {"too many values", R"({"sql":"SELECT * FROM item WHERE id = $1","params":[1,2]})", "07001"},
      {"values without markers", R"({"sql":"SELECT * FROM item","params":[1]})", "07001"},
      {"not JSON", "SELECT * FROM item", "08P01"},
      {"no sql", R"({"params":[]})", "08P01"},
      {"unknown member", R"({"sql":"SELECT 1","parameters":[]})", "08P01"},
      {"array value", R"({"sql":"SELECT * FROM item WHERE id = $1","params":[[1]]})", "22023"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vornlink::Packet answer = raw(c.payload);
    EXPECT_EQ(answer.type, wire::kResultError);
    // Just the code is looked for, so the wording of the messages can change without breaking this
    // test.
    EXPECT_NE(answer.payload.find("\"code\":\"" + c.code + "\""), std::string::npos)
        << answer.payload;
  }
  // The connection goes on after each refusal.
  auto after = db_->execute("SELECT COUNT(*) FROM item");
  // This goes over the same connection, so it would also fail if a refusal had left an unread
  // packet behind.
  ASSERT_TRUE(after.ok()) << after.error().to_string();
}

TEST_F(StructuredE2E, TheTextExchangeIsUnchangedBesideIt) {
  ASSERT_TRUE(db_->execute("INSERT INTO item VALUES ($1, $2)", {1, nullptr}).ok());
  // On the same connection, between structured statements: the old answers, byte for byte.
  auto table = db_->query("SELECT * FROM item");
  ASSERT_TRUE(table.ok());
  // The text exchange sends each value as a string, so NULL arrives as "NULL", which a client
  // can't tell from that text. The structured exchange sends null instead.
  EXPECT_EQ(*table, R"({"data":[["1","NULL"]],"headers":["id","name"],"type":"table"})");
  auto error = db_->query("INSERT INTO item VALUES (1, 'x')");
  // query() counts a refused statement as an answer: the result is ok and holds the server's
  // message. execute() reports the same refusal as an error with a code.
  ASSERT_TRUE(error.ok());
  EXPECT_EQ(*error, "Duplicate PK: 1");
  // Packets are written and read by hand here to check the type byte, which the text from query()
  // does not show. With no parameters in this exchange, the $1 marker is a syntax error.
  ASSERT_TRUE(db_->write_packet(0x20, "SELECT * FROM item WHERE id = $1").ok());
  auto dollar = db_->read_packet();
  ASSERT_TRUE(dollar.ok());
  EXPECT_EQ(dollar->type, 0x02);
  EXPECT_TRUE(dollar->payload.starts_with("Syntax Err: ")) << dollar->payload;
  // A packet of another type is still a statement of the text exchange.
  ASSERT_TRUE(db_->write_packet(0x22, "SHOW DATABASES").ok());
  // The answer has the text exchange's form, with headers and data, even though the request type
  // was neither 0x20 nor 0x21. shop is the only database listed because the server is fresh.
  auto other = db_->read_packet();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->type, 0x03);
  EXPECT_EQ(other->payload,
            R"({"data":[["shop"]],"headers":["Database"],"type":"table"})");
  // A client that never speaks the structured exchange, on the same server.
  auto old_client = server_->connect("admin", kAdminPassword, "vorndb-standalone-client-v1");
  ASSERT_TRUE(old_client.ok());
  auto used = old_client->query("USE shop");
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, "Database changed to 'shop'.");
  // Each statement leaves its audit line, whichever exchange carried it.
  const std::string log = server_->log_text();
  EXPECT_NE(log.find("INSERT"), std::string::npos);
}

// A text parameter is a text: kept as given in a TEXT column, and read as a timestamp or a UUID
// only where its column is one.
TEST_F(StructuredE2E, TextParametersTakeTheirColumnsType) {
  const std::string date = "2024-01-02";
  // The capital E is there on purpose: the value has to come back in the same case from both the
  // TEXT and the UUID column.
  const std::string uuid = "123E4567-e89b-12d3-a456-426614174000";
  auto inserted = db_->execute("INSERT INTO every (id, t, at, u) VALUES ($1, $2, $3, $4)",
                               {1, date, date, uuid});
  ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  // The roles are swapped for row 2: the UUID text goes into the TEXT column, and the timestamp
  // has a fraction of a second.
  auto second = db_->execute("INSERT INTO every (id, t, at, u) VALUES ($1, $2, $3, $4)",
                             {2, uuid, "2024-01-02 03:04:05.5", nullptr});
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  auto rows = db_->execute("SELECT id, t, at, u FROM every ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().to_string();
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(*rows->rows[0][1].as_text(), date);  // not "2024-01-02 00:00:00"
  // The same parameter text gains a midnight time in the TIMESTAMP column. A whole second prints
  // without a fraction, while .5 in row 2 comes back as .500.
  EXPECT_EQ(*rows->rows[0][2].as_text(), "2024-01-02 00:00:00");
  EXPECT_EQ(*rows->rows[0][3].as_text(), uuid);
  EXPECT_EQ(*rows->rows[1][1].as_text(), uuid);
  EXPECT_EQ(*rows->rows[1][2].as_text(), "2024-01-02 03:04:05.500");

  struct Case {
    std::string where;
    vornlink::Param value;
    std::int64_t id;
  };
  // Each condition has to find exactly one row. For at > $1 the date is read as 2024-01-02
  // 00:00:00: row 1 equals it and is left out, row 2 at 03:04:05.5 is later and matches.
  const std::vector<Case> cases = {
      {"t = $1", date, 1},
      {"at = $1", "2024-01-02 00:00:00", 1},
      {"at > $1", date, 2},
      {"u = $1", uuid, 1},
      {"t = $1", uuid, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // Only the condition, written in this test, is joined into the statement; the value still goes
    // as a parameter.
    auto found = db_->execute("SELECT id FROM every WHERE " + c.where, {c.value});
    ASSERT_TRUE(found.ok()) << found.error().to_string();
    ASSERT_EQ(found->rows.size(), 1u);
    EXPECT_EQ(found->rows[0][0].as_int(), c.id);
  }
  auto refused = db_->execute("INSERT INTO every (id, at) VALUES ($1, $2)", {3, "later"});
  ASSERT_FALSE(refused.ok());
  // A text that is no timestamp is refused with the type mismatch code rather than stored as NULL.
  EXPECT_EQ(refused.error().code(), wire::kCodeTypeMismatch);
}

}  // namespace
}  // namespace vorndb::e2e
