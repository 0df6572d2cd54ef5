/*
 * Builds SQL statements together with their correct answers, and runs statements against VornDB or
 * PostgreSQL through one `Connection` interface. A workload works out what it needs for checking
 * in its constructor; `next` is const and only reads those members, taking its randomness from the
 * caller's generator, so threads can share one workload. The matching connection sends the text
 * and reduces the driver's answer to a `Reply` with a kind, a row count and, if asked for, the
 * first cell. Expected values come from `RowGenerator` and not from the server, so they hold only
 * while table t contains the rows as generated with the same row count.
 */
#include "workloads.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>
#include <vornlink/vornlink.h>

#ifdef VORNDB_BENCH_WITH_PG
#include <libpq-fe.h>
#endif

namespace bench {
namespace {

// splitmix64: a fixed, well-mixed function of the row id.
std::uint64_t mix(std::uint64_t x) {
  // The unsigned arithmetic wraps around on purpose. Adding the constant first keeps id 0 from
  // mapping to 0. Changing a constant or a shift changes the generated rows, so tables loaded
  // earlier would no longer match the expected answers.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // `substr` clamps the length, so a text shorter than the prefix simply compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// Leading decimal number of `text`, if it starts with one.
std::optional<std::uint64_t> leading_number(std::string_view text) {
  std::uint64_t n = 0;
  // `from_chars` accepts no leading space or plus sign and stops at the first non-digit: "12 rows"
  // gives 12. Empty text, text without a leading digit and a number too large for 64 bits give
  // nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return n;
}

// ---- VornDB ----------------------------------------------------------------------------------

// Reads a VornDB answer: a JSON table, or one of the message texts of the statements used here.
Reply interpret_vorndb(std::string text, bool want_scalar) {
  Reply reply;
  if (starts_with(text, "{")) {
    // Counting walks the text once without building a JSON document, which keeps large results
    // cheap for the client. Only a scalar request pays for the full parse below.
    const auto rows = json_table_row_count(text);
    if (!rows) return Reply{Reply::Kind::kError, 0, "unreadable result table: " + text};
    reply.rows = *rows;
    if (want_scalar && *rows > 0) {
      const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      const auto* cell = doc.is_discarded() ? nullptr : &doc["data"][0][0];
      // A cell must arrive as a JSON string in the text exchange; a bare number or a null is
      // reported as an unreadable table.
      if (cell == nullptr || !cell->is_string()) {
        return Reply{Reply::Kind::kError, 0, "unreadable result table: " + text};
      }
      reply.text = cell->get<std::string>();
    }
    return reply;
  }
  if (starts_with(text, "Inserted ")) {
    const auto n = leading_number(std::string_view(text).substr(9));
    // Without a number after the prefix, control falls through to the checks below, and a text
    // that none of them recognises ends as an error.
    if (n) {
      reply.rows = *n;
      return reply;
    }
  }
  if (starts_with(text, "Query OK.")) {
    reply.rows = leading_number(std::string_view(text).substr(10)).value_or(0);
    return reply;
  }
  if (starts_with(text, "Database changed")) return reply;
  // The text exchange carries no error code here, so a lock conflict is recognised by its wording.
  // If the server's message changes, conflicts turn into plain errors.
  if (text.find("is locked by another transaction") != std::string::npos) {
    return Reply{Reply::Kind::kConflict, 0, std::move(text)};
  }
  return Reply{Reply::Kind::kError, 0, std::move(text)};
}

// Reads a structured answer: a table (its row count, and its first cell's text for a scalar), a
// completion (the rows it changed), or an error with its code.
Reply interpret_structured(vornlink::Result<vornlink::QueryResult> answer, bool want_scalar) {
  if (!answer) {
    const auto& e = answer.error();
    // The structured exchange identifies a lock conflict by code, giving the same `kConflict` that
    // the text path derives from the message.
    if (e.code() == vornlink::wire::kCodeLocked) return Reply{Reply::Kind::kConflict, 0, e.text()};
    return Reply{Reply::Kind::kError, 0, e.to_string()};
  }
  Reply reply;
  if (answer->kind == vornlink::QueryResult::Kind::kCompletion) {
    // A completion without a row count, as opposed to one that changed no rows, also reports 0.
    reply.rows = answer->rows_affected.value_or(0);
    return reply;
  }
  reply.rows = answer->rows.size();
  // An empty table leaves `text` empty while the kind stays `kOk`; the row count tells the caller
  // that no cell was there.
  if (want_scalar && !answer->rows.empty() && !answer->rows[0].empty()) {
    reply.text = answer->rows[0][0].to_string();
  }
  return reply;
}

// Owns one VornDB session. The exchange is fixed at construction, and both interpreters produce
// the same `Reply` form, so callers need not know which one is in use.
class VornLinkConnection final : public Connection {
 public:
  VornLinkConnection(vornlink::VornDB db, bool structured)
      : db_(std::move(db)), structured_(structured) {}
  ~VornLinkConnection() override { db_.close(); }

  Reply query(const std::string& sql, bool want_scalar) override {
    if (structured_) return interpret_structured(db_.execute(sql), want_scalar);
    auto answer = db_.query(sql);
    // A failure of the call itself is an error; a server message that arrives as ordinary text is
    // sorted into success, conflict or error by `interpret_vorndb`.
    if (!answer) return Reply{Reply::Kind::kError, 0, answer.error().to_string()};
    return interpret_vorndb(std::move(answer).value(), want_scalar);
  }

 private:
  vornlink::VornDB db_;
  bool structured_;
};

// Returns a connection only after the certificate file is read, the login succeeds and the
// database is selected. Each failure sets `error` and returns null.
std::unique_ptr<Connection> open_vorndb(const ConnectParams& p, std::string& error) {
  const auto anchors = vornlink::certificates_from_pem_file(p.ca_file);
  if (anchors.empty()) {
    error = "no certificate in '" + p.ca_file + "'";
    return nullptr;
  }
  vornlink::ConnectOptions options;
  // A full scan of a large table may take a while on a busy machine.
  options.io_timeout = std::chrono::minutes(5);
  auto db = vornlink::VornDB::connect(p.host, p.port, p.user, p.password, anchors, options);
  if (!db) {
    error = db.error().to_string();
    return nullptr;
  }
  // The wrapper takes over the session before USE is sent, so a failed USE closes it through the
  // destructor on return.
  auto conn = std::make_unique<VornLinkConnection>(std::move(db).value(), p.vorndb_structured);
  if (!p.database.empty()) {
    const Reply r = conn->query("USE " + p.database, false);
    if (r.kind != Reply::Kind::kOk) {
      error = "USE " + p.database + ": " + r.text;
      return nullptr;
    }
  }
  return conn;
}

// ---- PostgreSQL ------------------------------------------------------------------------------

#ifdef VORNDB_BENCH_WITH_PG
// A conninfo value in single quotes, with \ and ' escaped.
std::string conninfo_value(std::string_view v) {
  // The quotes keep empty values and values with spaces intact: a'b becomes 'a\'b', and an empty
  // password becomes ''.
  std::string out = "'";
  for (char ch : v) {
    if (ch == '\\' || ch == '\'') out += '\\';
    out += ch;
  }
  out += '\'';
  return out;
}

// Owns the `PGconn` it is given and finishes it on destruction. Copying is deleted because two
// owners would finish the same connection twice.
class PgConnection final : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Reply query(const std::string& sql, bool want_scalar) override {
    // The result may be null, for example when memory runs out. libpq reports a null result as a
    // fatal error, so it reaches the default branch, and `PQclear` accepts null too.
    PGresult* res = PQexec(conn_, sql.c_str());
    Reply reply;
    switch (PQresultStatus(res)) {
      case PGRES_TUPLES_OK:
        reply.rows = static_cast<std::uint64_t>(PQntuples(res));
        if (want_scalar && PQntuples(res) > 0 && PQnfields(res) > 0) {
          reply.text = PQgetvalue(res, 0, 0);
        }
        break;
      case PGRES_COMMAND_OK:
        // `PQcmdTuples` returns an empty string for commands that have no row count, such as
        // CREATE TABLE or SET, which becomes 0.
        reply.rows = leading_number(PQcmdTuples(res)).value_or(0);
        break;
      default: {
        const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        const std::string_view sqlstate = state != nullptr ? state : "";
        // These are the SQLSTATE codes for a serialization failure, a detected deadlock and a lock
        // that was not available. They match the refusals a workload can permit through
        // `conflict_allowed`.
        const bool conflict = sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03";
        reply.kind = conflict ? Reply::Kind::kConflict : Reply::Kind::kError;
        // Without a result object the message is held by the connection instead. The trailing
        // newlines libpq adds are removed next so that the text fits on one log line.
        reply.text = res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
        while (!reply.text.empty() && reply.text.back() == '\n') reply.text.pop_back();
      }
    }
    // Must come after the last use of `sqlstate` and the message, since both point into the
    // result. `reply` holds its own copies.
    PQclear(res);
    return reply;
  }

 private:
  PGconn* conn_;
};

std::unique_ptr<Connection> open_postgres(const ConnectParams& p, std::string& error) {
  const std::string conninfo =
      "host=" + conninfo_value(p.host) + " port=" + std::to_string(p.port) +
      " user=" + conninfo_value(p.user) + " password=" + conninfo_value(p.password) +
      " dbname=" + conninfo_value(p.database.empty() ? "postgres" : p.database) +
      " sslmode=require connect_timeout=30 application_name=vorndb_loadgen";
  PGconn* raw = PQconnectdb(conninfo.c_str());
  if (PQstatus(raw) != CONNECTION_OK) {
    // Copied before `PQfinish`, which frees the message. libpq requires `PQfinish` even for a
    // connection that failed.
    error = PQerrorMessage(raw);
    while (!error.empty() && error.back() == '\n') error.pop_back();
    PQfinish(raw);
    return nullptr;
  }
  // From here the wrapper owns the connection, so the early return below closes it.
  auto conn = std::make_unique<PgConnection>(raw);
  // The setting applies to this session only, so it has to be sent on each connection that is
  // opened.
  if (!p.pg_synchronous_commit) {
    const Reply r = conn->query("SET synchronous_commit = off", false);
    if (r.kind != Reply::Kind::kOk) {
      error = "SET synchronous_commit: " + r.text;
      return nullptr;
    }
  }
  return conn;
}
#endif

// ---- Workloads -------------------------------------------------------------------------------

constexpr std::string_view kReadTable = "t";

std::uint64_t uniform(std::mt19937_64& rng, std::uint64_t bound) {
  // A bound of 0 returns 0 without drawing from `rng`, avoiding a division by zero. Otherwise the
  // result lies in [0, bound).
  return bound == 0 ? 0 : rng() % bound;
}

// W1: point select by primary key.
class PointSelect final : public Workload {
 public:
  explicit PointSelect(const WorkloadOptions& o) : gen_(o.rows) {}
  void next(std::uint64_t, std::mt19937_64& rng, Statement& out) const override {
    // Resetting the whole statement keeps expectations and flags from an earlier one out of this
    // one when the caller reuses `out`. The other workloads do the same.
    out = Statement{};
    out.sql = "SELECT * FROM t WHERE id = " + std::to_string(uniform(rng, gen_.rows()));
    out.expect_rows = 1;
  }

 private:
  RowGenerator gen_;
};

// W2: single-row INSERT into its own table; keys follow the shared sequence.
class SingleInsert final : public Workload {
 public:
  explicit SingleInsert(const WorkloadOptions& o)
      : gen_(o.rows), table_(o.table.empty() ? "t2" : o.table) {}
  std::vector<std::string> setup(Target target) const override {
    return {create_table_sql(target, table_)};
  }
  void next(std::uint64_t seq, std::mt19937_64&, Statement& out) const override {
    out = Statement{};
    out.sql = "INSERT INTO " + table_ + " VALUES ";
    // The sequence number is the primary key and may run past `rows`; the generator uses `rows`
    // only to set the range of `a`.
    gen_.append_tuple(out.sql, seq);
    out.expect_rows = 1;
  }

 private:
  RowGenerator gen_;
  std::string table_;
};

// W3: bulk load of rows [0, rows) in multi-row INSERTs of `batch` rows.
class BulkLoad final : public Workload {
 public:
  explicit BulkLoad(const WorkloadOptions& o)
      : gen_(o.rows),
        batch_(std::max<std::uint64_t>(1, o.batch)),
        table_(o.table.empty() ? std::string(kReadTable) : o.table) {}
  std::vector<std::string> setup(Target target) const override {
    return {create_table_sql(target, table_)};
  }
  std::optional<std::uint64_t> fixed_ops() const override {
    // Rounds up so that a partial last batch is counted: 2,500 rows in batches of 1,000 need (2500
    // + 999) / 1000 = 3 statements.
    return (gen_.rows() + batch_ - 1) / batch_;
  }
  void next(std::uint64_t seq, std::mt19937_64&, Statement& out) const override {
    out = Statement{};
    const std::uint64_t first = seq * batch_;
    // The last batch is cut at the table size: with 2,500 rows and batches of 1,000, seq 2 covers
    // ids 2000 to 2499. `seq` must stay below `fixed_ops()`, or `first` can pass `last` and the
    // unsigned difference wraps.
    const std::uint64_t last = std::min(gen_.rows(), first + batch_);
    out.sql.reserve(40 * (last - first) + 32);
    out.sql = "INSERT INTO " + table_ + " VALUES ";
    for (std::uint64_t id = first; id < last; ++id) {
      if (id != first) out.sql += ", ";
      gen_.append_tuple(out.sql, id);
    }
    out.expect_rows = last - first;
  }

 private:
  RowGenerator gen_;
  std::uint64_t batch_;
  std::string table_;
};

// The `a` values of the whole read table, sorted, for exact answers of the scans.
std::vector<std::uint32_t> sorted_a_values(const RowGenerator& gen) {
  // Takes four bytes per row, about 4 MB for a million rows.
  std::vector<std::uint32_t> values(gen.rows());
  for (std::uint64_t id = 0; id < gen.rows(); ++id) values[id] = gen.a(id);
  std::sort(values.begin(), values.end());
  return values;
}

// W4: SELECT SUM(a) FROM t.
class SumScan final : public Workload {
 public:
  explicit SumScan(const WorkloadOptions& o) : verify_(o.verify) {
    const RowGenerator gen(o.rows);
    // Summed once in 64 bits, as the statement is the same for each `seq`.
    for (std::uint64_t id = 0; id < gen.rows(); ++id) sum_ += gen.a(id);
  }
  void next(std::uint64_t, std::mt19937_64&, Statement& out) const override {
    out = Statement{};
    out.sql = "SELECT SUM(a) FROM t";
    out.want_scalar = true;
    out.expect_rows = 1;
    if (verify_) out.expect_scalar = sum_;
  }

 private:
  bool verify_;
  std::int64_t sum_ = 0;
};

// W4: SELECT COUNT(*) FROM t WHERE a > x.
class CountScan final : public Workload {
 public:
  explicit CountScan(const WorkloadOptions& o)
      : gen_(o.rows), verify_(o.verify), sorted_(o.verify ? sorted_a_values(gen_)
                                                          : std::vector<std::uint32_t>{}) {}
  void next(std::uint64_t, std::mt19937_64& rng, Statement& out) const override {
    out = Statement{};
    const auto x = static_cast<std::uint32_t>(uniform(rng, gen_.a_range()));
    out.sql = "SELECT COUNT(*) FROM t WHERE a > " + std::to_string(x);
    out.want_scalar = true;
    out.expect_rows = 1;
    if (verify_) {
      // Counts the values strictly above x. With sorted values 0, 1, 1, 3 and x = 1, `upper_bound`
      // points at 3 and the count is 1.
      out.expect_scalar = sorted_.end() - std::upper_bound(sorted_.begin(), sorted_.end(), x);
    }
  }

 private:
  RowGenerator gen_;
  bool verify_;
  std::vector<std::uint32_t> sorted_;
};

// W5: SELECT * FROM t WHERE a = x (no index on a in either system).
class EqualScan final : public Workload {
 public:
  explicit EqualScan(const WorkloadOptions& o)
      : gen_(o.rows), verify_(o.verify), sorted_(o.verify ? sorted_a_values(gen_)
                                                          : std::vector<std::uint32_t>{}) {}
  void next(std::uint64_t, std::mt19937_64& rng, Statement& out) const override {
    out = Statement{};
    const auto x = static_cast<std::uint32_t>(uniform(rng, gen_.a_range()));
    out.sql = "SELECT * FROM t WHERE a = " + std::to_string(x);
    // Without verification `expect_rows` stays unset, so any count is accepted; x may also match
    // no row at all, which is a correct answer of 0.
    if (verify_) {
      // The distance between the bounds is the number of rows holding x: for 0, 1, 1, 3 and x = 1
      // it is 2.
      const auto [lo, hi] = std::equal_range(sorted_.begin(), sorted_.end(), x);
      out.expect_rows = static_cast<std::uint64_t>(hi - lo);
    }
  }

 private:
  RowGenerator gen_;
  bool verify_;
  std::vector<std::uint32_t> sorted_;
};

// W5: SELECT * FROM t ORDER BY c LIMIT 10.
class TopTen final : public Workload {
 public:
  explicit TopTen(const WorkloadOptions& o) : rows_(o.rows) {}
  void next(std::uint64_t, std::mt19937_64&, Statement& out) const override {
    out = Statement{};
    out.sql = "SELECT * FROM t ORDER BY c LIMIT 10";
    // Only the row count is checked, not which rows come back; a table with fewer than ten rows
    // returns all of them.
    out.expect_rows = std::min<std::uint64_t>(10, rows_);
  }

 private:
  std::uint64_t rows_;
};

// W7: SELECT a, COUNT(*), SUM(c) FROM t GROUP BY a: one row per distinct a.
class GroupBy final : public Workload {
 public:
  explicit GroupBy(const WorkloadOptions& o) {
    const std::vector<std::uint32_t> sorted = sorted_a_values(RowGenerator(o.rows));
    // Adds 1 at the start of each run of equal values, so 0, 0, 2, 5, 5 gives 3. The test for i ==
    // 0 comes first to keep `sorted[i - 1]` in range.
    for (std::size_t i = 0; i < sorted.size(); ++i) groups_ += i == 0 || sorted[i] != sorted[i - 1];
  }
  void next(std::uint64_t, std::mt19937_64&, Statement& out) const override {
    out = Statement{};
    out.sql = "SELECT a, COUNT(*), SUM(c) FROM t GROUP BY a";
    out.expect_rows = groups_;
  }

 private:
  std::uint64_t groups_ = 0;
};

// W8: the 1M-row t joined with the 10,000-row s (s.id = t.a, s.grp = a(s.id) % 10), filtered
// on s and aggregated: SELECT COUNT(*), SUM(t.c) FROM t JOIN s ON t.a = s.id WHERE s.grp = x.
class JoinAggregate final : public Workload {
 public:
  explicit JoinAggregate(const WorkloadOptions& o) : verify_(o.verify) {
    const RowGenerator gen(o.rows);
    const std::uint64_t s_rows = join_table_rows(o.rows);
    for (std::uint64_t id = 0; id < gen.rows(); ++id) {
      const std::uint32_t a = gen.a(id);
      // Replays the join in memory: `a` is the id of the matching row in s, whose grp is `gen.a(a)
      // % 10`. Rows with `a` at or above `s_rows` have no partner and drop out. With a million
      // rows, `a` is below 100,000 and s has 10,000 rows, so about one row in ten joins.
      if (a < s_rows) ++counts_[gen.a(a) % 10];
    }
  }
  void next(std::uint64_t, std::mt19937_64& rng, Statement& out) const override {
    out = Statement{};
    const auto x = static_cast<std::size_t>(uniform(rng, 10));
    out.sql = "SELECT COUNT(*), SUM(t.c) FROM t JOIN s ON t.a = s.id WHERE s.grp = " +
              std::to_string(x);
    out.want_scalar = true;
    out.expect_rows = 1;
    // Only COUNT(*), the first cell, is compared; SUM(t.c) makes the server do the work but is not
    // checked.
    if (verify_) out.expect_scalar = static_cast<std::int64_t>(counts_[x]);
  }

 private:
  bool verify_;
  std::uint64_t counts_[10] = {};
};

// W6: 80% point select, 20% UPDATE t SET a = v WHERE id = k. A concurrent update of the same row
// may be refused (VornDB's row lock); that is counted, not an error.
class Mixed final : public Workload {
 public:
  explicit Mixed(const WorkloadOptions& o) : gen_(o.rows) {}
  void next(std::uint64_t, std::mt19937_64& rng, Statement& out) const override {
    out = Statement{};
    // Drawn before the choice between reading and updating, so both kinds of statement pick keys
    // from the same range.
    const std::uint64_t key = uniform(rng, gen_.rows());
    // True for one draw in five, which gives the 20% share of updates.
    if (uniform(rng, 5) == 0) {
      out.sql = "UPDATE t SET a = " + std::to_string(uniform(rng, gen_.a_range())) +
                " WHERE id = " + std::to_string(key);
      out.conflict_allowed = true;
    } else {
      out.sql = "SELECT * FROM t WHERE id = " + std::to_string(key);
    }
    // Holds for both branches: a select returns its row and an update reports one changed row.
    // Updates leave `id` alone, so lookups by key keep finding exactly one row.
    out.expect_rows = 1;
  }

 private:
  RowGenerator gen_;
};

}  // namespace

std::string_view target_name(Target target) {
  return target == Target::kVornDB ? "vorndb" : "postgres";
}

std::unique_ptr<Connection> open_connection(const ConnectParams& params, std::string& error) {
  if (params.target == Target::kVornDB) return open_vorndb(params, error);
#ifdef VORNDB_BENCH_WITH_PG
  return open_postgres(params, error);
#else
  // A build without libpq still compiles and accepts the PostgreSQL target, but opening a
  // connection fails at run time with this message.
  error = "this load generator was built without libpq";
  return nullptr;
#endif
}

RowGenerator::RowGenerator(std::uint64_t rows)
    : rows_(rows), a_range_(static_cast<std::uint32_t>(std::max<std::uint64_t>(1, rows / 10))) {}

std::uint32_t RowGenerator::a(std::uint64_t id) const {
  return static_cast<std::uint32_t>(mix(id) % a_range_);
}

std::string RowGenerator::b(std::uint64_t id) const {
  char buf[32];
  // Id 42 becomes r0000042. Larger ids grow wider instead of being cut, and even 20 digits fit the
  // buffer.
  const int n = std::snprintf(buf, sizeof buf, "r%07llu", static_cast<unsigned long long>(id));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string RowGenerator::c_text(std::uint64_t id) const {
  // The XOR gives `c` a different input to `mix` than `a`, so the two columns of a row are not
  // tied together. Working in whole hundredths avoids rounding: 1205 is printed as 12.05, and the
  // largest value is 999999.99.
  const std::uint64_t hundredths = mix(id ^ 0x5bd1e995ULL) % 100'000'000;
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%llu.%02llu",
                              static_cast<unsigned long long>(hundredths / 100),
                              static_cast<unsigned long long>(hundredths % 100));
  return std::string(buf, static_cast<std::size_t>(n));
}

void RowGenerator::append_tuple(std::string& out, std::uint64_t id) const {
  // Appends instead of assigning, so that `BulkLoad` can chain tuples in one statement. The text
  // from `b` is only the letter r and digits, so it needs no escaping inside the quotes.
  out += '(';
  out += std::to_string(id);
  out += ", ";
  out += std::to_string(a(id));
  out += ", '";
  out += b(id);
  out += "', ";
  out += c_text(id);
  out += ')';
}

std::uint64_t RowGenerator::raw_row_bytes(std::uint64_t id) const { return 16 + b(id).size(); }

std::uint64_t join_table_rows(std::uint64_t rows) {
  // A million rows give min(10000, 10001) = 10,000; 50,000 rows give 501. For a non-empty t the
  // result never exceeds `rows`, so s can be filled from ids that exist in t.
  return std::min<std::uint64_t>(10'000, rows / 100 + 1);
}

std::string create_table_sql(Target target, const std::string& table) {
  return "CREATE TABLE " + table + " (id INT PRIMARY KEY, a INT, b TEXT, c " +
         (target == Target::kPostgres ? "DOUBLE PRECISION" : "DOUBLE") + ")";
}

// Names match exactly, including case. Construction can be slow on large tables, since the
// aggregate workloads walk the generated rows there, so build the workload before timing starts. A
// new name belongs in `workload_names` as well.
std::unique_ptr<Workload> make_workload(std::string_view name, const WorkloadOptions& options) {
  if (name == "W1") return std::make_unique<PointSelect>(options);
  if (name == "W2") return std::make_unique<SingleInsert>(options);
  if (name == "W3") return std::make_unique<BulkLoad>(options);
  if (name == "W4sum") return std::make_unique<SumScan>(options);
  if (name == "W4count") return std::make_unique<CountScan>(options);
  if (name == "W5eq") return std::make_unique<EqualScan>(options);
  if (name == "W5order") return std::make_unique<TopTen>(options);
  if (name == "W6") return std::make_unique<Mixed>(options);
  if (name == "W7") return std::make_unique<GroupBy>(options);
  if (name == "W8") return std::make_unique<JoinAggregate>(options);
  return nullptr;
}

const std::vector<std::string>& workload_names() {
  // Built once on first use and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {"W1",     "W2",   "W3",      "W4sum", "W4count",
                                                 "W5eq",   "W5order", "W6", "W7",    "W8"};
  return names;
}

std::optional<std::uint64_t> json_table_row_count(std::string_view text) {
  constexpr std::string_view kPrefix = "{\"data\":[";
  // The prefix must match byte for byte: whitespace, or another key placed first, gives nullopt.
  if (!starts_with(text, kPrefix)) return std::nullopt;
  std::uint64_t rows = 0;
  // Starts at 1 because the prefix already consumed the opening bracket of the array.
  int depth = 1;  // inside the data array
  bool in_string = false;
  for (std::size_t i = kPrefix.size(); i < text.size(); ++i) {
    if (in_string) {
      // The closing quotation mark: the next one after an even number of backslashes.
      const void* quote = std::memchr(text.data() + i, '"', text.size() - i);
      // A text that ends inside a string is cut off, so it is not a complete table.
      if (quote == nullptr) return std::nullopt;
      i = static_cast<std::size_t>(static_cast<const char*>(quote) - text.data());
      // Counts the backslashes directly before the quotation mark. An odd number means it is
      // escaped and the string goes on; an even number means they escape each other and the string
      // ends. The count cannot run past the start of the string, because its opening quotation
      // mark stops it.
      std::size_t backslashes = 0;
      while (text[i - 1 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 == 0) in_string = false;
      continue;
    }
    const char ch = text[i];
    if (ch == '"') {
      in_string = true;
    } else if (ch == '[') {
      // Only a bracket directly inside the data array starts a row; deeper ones are nested values.
      // Brackets within strings never get here.
      if (depth == 1) ++rows;
      ++depth;
    } else if (ch == ']') {
      // The bracket closing the data array ends the count, and the text after it is not examined.
      // For {"data":[["1"],["2"]]} the depth goes 2, 1, 2, 1, 0 and the result is 2; an empty
      // array returns 0 at once.
      if (--depth == 0) return rows;
    }
  }
  return std::nullopt;
}

}  // namespace bench
