// Workloads of the side-by-side load generator, and the two kinds of connection they run on.
//
// Every workload works on tables of the shape
//   t(id INT PRIMARY KEY, a INT, b TEXT, c DOUBLE)
// whose rows come from `RowGenerator`: row `id` always has the same a, b and c, so a reader can
// compute the exact answer of every statement it sends (all numbers are non-negative, because
// the VornDB dialect has no unary minus). The statement texts are the same for both targets; only
// the CREATE TABLE text differs (PostgreSQL spells the type DOUBLE PRECISION).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

enum class Target { kVornDB, kPostgres };

std::string_view target_name(Target target);

// What one statement came back with.
struct Reply {
  enum class Kind { kOk, kConflict, kError };
  Kind kind = Kind::kOk;
  // Rows returned (SELECT) or rows written (INSERT, UPDATE); 0 for other statements.
  std::uint64_t rows = 0;
  // kError/kConflict: the server's text. kOk with `want_scalar`: the first cell of the result.
  std::string text;
};

// One logged-in connection with its database selected. Used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  // Runs one statement. With `want_scalar` the first cell of a result table is returned in
  // Reply::text (an aggregate's value).
  virtual Reply query(const std::string& sql, bool want_scalar) = 0;
};

struct ConnectParams {
  Target target = Target::kVornDB;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::string ca_file;   // VornDB: the server certificate (trust anchor)
  std::string database;  // selected after login; empty selects none
  bool pg_synchronous_commit = true;
  // VornDB: the server runs with storage.sync_commit on. Only labels the results ("VornDB
  // sync"); the server's own setting decides.
  bool vorndb_sync_commit = false;
  // VornDB: run statements through the structured exchange (typed answers) instead of the
  // text one. The statement texts are the same.
  bool vorndb_structured = false;
};

// Opens one connection, or returns the reason it failed in `error`.
std::unique_ptr<Connection> open_connection(const ConnectParams& params, std::string& error);

// Deterministic rows: row `id` of a table of `rows` rows.
class RowGenerator {
 public:
  explicit RowGenerator(std::uint64_t rows);

  std::uint64_t rows() const { return rows_; }
  // `a` lies in [0, a_range()); about ten rows share each value.
  std::uint32_t a_range() const { return a_range_; }
  std::uint32_t a(std::uint64_t id) const;
  // "r" and seven or more digits: 8 bytes for ids below ten million.
  std::string b(std::uint64_t id) const;
  // A double with two decimals, as the literal text sent in INSERT.
  std::string c_text(std::uint64_t id) const;
  // "(id, a, 'b', c)"
  void append_tuple(std::string& out, std::uint64_t id) const;
  // Raw size of one row's values: 4 (id) + 4 (a) + |b| + 8 (c) bytes.
  std::uint64_t raw_row_bytes(std::uint64_t id) const;

 private:
  std::uint64_t rows_;
  std::uint32_t a_range_;
};

std::string create_table_sql(Target target, const std::string& table);

// W8's second table s(id INT PRIMARY KEY, grp INT) holds this many rows: row k has grp =
// a(k) % 10. Filled from t with
//   INSERT INTO s SELECT id, a % 10 FROM t WHERE id < join_table_rows(rows)
// (run.sh computes the same number).
std::uint64_t join_table_rows(std::uint64_t rows);

// One statement to send and what a correct answer looks like.
struct Statement {
  std::string sql;
  bool want_scalar = false;
  // Exact row count a correct answer has; nullopt when any count is right.
  std::optional<std::uint64_t> expect_rows;
  // Exact first cell a correct answer has (aggregates), compared as an integer.
  std::optional<std::int64_t> expect_scalar;
  // Whether a refusal because of a concurrent change (row locked, serialization failure) is
  // an expected outcome rather than an error.
  bool conflict_allowed = false;
};

struct WorkloadOptions {
  std::uint64_t rows = 1'000'000;  // size of the table `t` the read workloads use
  std::uint64_t batch = 1'000;     // rows per statement of the bulk load
  std::string table;               // table the insert workloads write (defaults per workload)
  bool verify = true;              // check answers against the generated data
};

class Workload {
 public:
  virtual ~Workload() = default;
  // Statements run once on one connection before the clock starts (e.g. CREATE TABLE).
  virtual std::vector<std::string> setup(Target /*target*/) const { return {}; }
  // Total number of statements when the workload is a fixed amount of work (bulk load);
  // nullopt when it runs for a duration.
  virtual std::optional<std::uint64_t> fixed_ops() const { return std::nullopt; }
  // Fills `out` with statement number `seq` (a sequence shared by all threads, so inserted keys
  // never collide); `rng` is the calling thread's own generator.
  virtual void next(std::uint64_t seq, std::mt19937_64& rng, Statement& out) const = 0;
};

// W1 (point select by key), W2 (single-row insert), W3 (bulk load), W4sum, W4count, W5eq,
// W5order, W6 (80% point select, 20% update by key). nullptr for an unknown name.
std::unique_ptr<Workload> make_workload(std::string_view name, const WorkloadOptions& options);

// The names make_workload knows, in the order a full run uses them.
const std::vector<std::string>& workload_names();

// Number of rows of a compact JSON table {"data":[[...],...],...}; nullopt when `text` is not one.
std::optional<std::uint64_t> json_table_row_count(std::string_view text);

}  // namespace bench
