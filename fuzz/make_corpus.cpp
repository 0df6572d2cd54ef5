// Writes the seed corpus of every fuzz target: a few valid inputs each, made by the system's
// own encoders so that the fuzzer starts from the shapes the real files and packets have.
// Usage: vorndb_fuzz_make_corpus <corpus dir>   (writes <corpus dir>/<target>/seed-N)
// Column files use random nonces, so the column_store seeds differ from run to run.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "security/test_keys.h"
#include "catalog/rights.h"
#include "catalog/system_catalog.h"
#include "fuzz_util.h"
#include "index/primary_index.h"
#include "protocol/packet.h"
#include "storage/chacha20.h"
#include "storage/column_store.h"
#include "storage/table_manifest.h"
#include "storage/wal.h"
#include "types/file_util.h"
#include "types/record.h"

namespace {

using namespace vorndb;
namespace fs = std::filesystem;

// Numbers the seeds of one target and writes each to its own file under <root>/<target>. The count
// starts again with each writer, so a second run into the same corpus directory replaces seed-1,
// seed-2 and so on, and leaves files with higher numbers in place.
class SeedWriter {
 public:
  // Creates missing parents too and accepts a directory that already exists; a failure throws
  // std::filesystem::filesystem_error.
  SeedWriter(const fs::path& root, const std::string& target) : dir_(root / target) {
    fs::create_directories(dir_);
  }
  // The counter goes up before use, so the first file is seed-1. A failed write aborts inside
  // write_bytes.
  void add(std::span<const std::uint8_t> bytes) {
    fuzz::write_bytes((dir_ / ("seed-" + std::to_string(++n_))).string(), bytes);
  }
  // The view's length decides what is written: zero bytes inside the text are kept, and the
  // terminator of a literal is not added.
  void add(std::string_view text) {
    add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
  }

 private:
  fs::path dir_;
  int n_ = 0;
};

// Gives the whole file or ends the program with status 1, so callers need no error path. The move
// is explicit because *bytes is not a local variable and would otherwise be copied.
std::vector<std::uint8_t> must_read(const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), bytes.error().message.c_str());
    std::exit(1);
  }
  return std::move(*bytes);
}

// Ends the run at the first failed step, so that no seed is built from a half-written store.
// std::exit still runs the atexit handler that removes the scratch directory, which std::abort
// would not.
void must(const Status& s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s: %s\n", what, s.error().message.c_str());
    std::exit(1);
  }
}

// Most significant byte first: the four bytes 00 00 01 2C give 300. The caller must make sure that
// `bytes` bytes are readable at p; more than 8 would shift the first ones out.
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The counterpart of fuzz::split_sections: low length byte first, so 300 bytes start with 2C 01.
// The length has 16 bits, so a section must stay below 65536 bytes or the reader would split the
// input at the wrong place.
void put_section(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.push_back(static_cast<std::uint8_t>(bytes.size() & 0xFF));
  out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Each array entry becomes one seed, even when it holds several statements. Adjacent literals
// without a comma between them are one entry, so a dropped comma silently joins two seeds.
void parser_seeds(const fs::path& root) {
  SeedWriter w(root, "parser");
  const char* const statements[] = {
      "CREATE TABLE users (id SERIAL PRIMARY KEY, name TEXT, age INT, score DOUBLE, ok BOOL, "
      "born TIMESTAMP, tag UUID, team INT FOREIGN KEY REFERENCES teams(id));",
      "SELECT name, age FROM users WHERE (age >= 18 AND name != 'bob') OR score < 2.5 "
      "ORDER BY age DESC LIMIT 10 OFFSET 5;",
      "SELECT COUNT(*) FROM users WHERE born > '2024-01-02 03:04:05' AND tag IS NOT NULL",
      "INSERT INTO users (name, age) VALUES ('ann', 31), ('bo', NULL), ('cy', -4);",
      "INSERT INTO archive SELECT * FROM users WHERE ok = TRUE",
      "UPDATE users SET age = 32, name = 'ännä' WHERE id = 1;",
      "DELETE FROM users WHERE tag = '123e4567-e89b-12d3-a456-426614174000';",
      "CREATE USER bob WITH PASSWORD 's3cret'; DROP USER bob",
      "CREATE DATABASE shop; USE shop; SHOW TABLES; DESCRIBE users; SHOW DATABASES;",
      "BACKUP DATABASE nightly; RESTORE DATABASE nightly; SHOW BACKUPS; DROP TABLE users;",
      "SELECT * FROM t WHERE ((((a = 1)))) -- comment\n AND /* block */ b <> 2.5e3",
      "SELECT DISTINCT d.title AS t, COUNT(DISTINCT e.id) n, SUM(e.pay * 1.5) FROM emp e "
      "LEFT OUTER JOIN dept d ON d.id = e.dept AND e.pay > -1 WHERE e.name LIKE 'a%' OR e.id NOT "
      "IN (1, 2, NULL) GROUP BY d.title HAVING COUNT(*) > 1 ORDER BY 2 DESC, t LIMIT 5 OFFSET 1",
      "UPDATE t SET a = COALESCE(a, 0) + ABS(-b) % 7, s = UPPER(LOWER(s)) WHERE NOT (a BETWEEN 1 "
      "AND 2) AND s IS NOT NULL",
      "DELETE FROM t WHERE (a = 1 OR b <> 2) AND ROUND(c, 1) >= LENGTH('x') - 3 OR NOW() IS NULL",
  };
  for (const char* s : statements) w.add(std::string_view(s));
}

// Fills four corpus directories, each going from an empty value to larger ones. Names with spaces,
// quotes and non-ASCII letters are included so that the fuzzer starts with text that takes more
// than plain ASCII handling.
void catalog_seeds(const fs::path& root) {
  SeedWriter names(root, "system_cat");
  names.add(encode_database_names({}));
  names.add(encode_database_names({"system"}));
  names.add(encode_database_names({"system", "shop", "grüße", "a b"}));

  SeedWriter users(root, "users");
  const std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
  users.add(std::string_view("[]"));
  users.add(*encode_users({{"admin", hash}}));
  users.add(*encode_users({{"admin", hash}, {"bob", hash}, {"ünï \"q\"", "x"}}));

  SeedWriter rights(root, "rights");
  rights.add(*encode_rights(RightsState{}));
  RightsState state;
  state.rights[{"bob", "shop"}] = Right::kRead;
  state.rights[{"ann", "shop"}] = Right::kAll;
  state.rights[{"bob", "hr"}] = Right::kWrite;
  state.rights[{"ünï \"q\"", "grüße"}] = Right::kAll;
  state.databases = {{"shop", "00112233445566778899aabbccddeeff"}, {"hr", ""}};
  state.backups = {{"nightly", "00112233445566778899aabbccddeeff"}, {"stray", "unknown"}};
  rights.add(*encode_rights(state));

  SeedWriter tables(root, "catalog");
  tables.add(encode_tables({}));
  TableMap map;
  TableSchema users_table("users");
  users_table.add_column("id", DataType::kSerial, true);
  users_table.add_column("name", DataType::kText, false);
  users_table.add_column("born", DataType::kTimestamp, false);
  map.emplace("users", users_table);
  // The map keeps growing between the calls: this seed holds one table, the next one holds both.
  tables.add(encode_tables(map));
  TableSchema orders("orders");
  orders.add_column("id", DataType::kUuid, true);
  orders.add_column("price", DataType::kDouble, false);
  // Built by hand because this column also carries a reference, here to the id column of the users
  // table already in the map.
  orders.columns.push_back(ColumnDef{"user_id", DataType::kInt, false,
                                     std::make_pair(std::string("users"), std::string("id"))});
  map.emplace("orders", orders);
  tables.add(encode_tables(map));
}

// Makes two seeds from one index: the empty one, then one with three keys. `index` refers into
// `opened`, which must stay alive until the last encode.
void index_seeds(const fs::path& root) {
  SeedWriter w(root, "primary_index");
  const std::string dir = fuzz::scratch_dir() + "/index";
  fs::remove_all(dir);
  auto opened = PrimaryIndex::open(dir, security::fixed_test_key());
  must(opened ? ok_status() : Status(opened.error()), "PrimaryIndex::open");
  PrimaryIndex& index = **opened;
  w.add(index.encode());
  index.insert("1", 0);
  index.insert("2", 1);
  index.insert("ünï", 2);
  // One above the highest row id inserted, which is 2.
  index.set_next_row_id(3);
  w.add(index.encode());
}

// Writes a small real table for each listed type through ColumnStore, then repacks its two files
// as three seeds in the input layout of the column_store target: raw files, framed parts, and a
// column file without a manifest.
void column_seeds(const fs::path& root) {
  SeedWriter w(root, "column_store");
  ChaChaKey key{};
  // Must stay the same formula as fuzz_key() in the column_store target, so that both sides derive
  // their storage keys from the same bytes: 1, 8, 15 and so on.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ColumnStore store(security::storage_keys_for_test(key), ColumnStoreOptions{.worker_threads = 1});

  const Timestamp ts = *Timestamp::from_fields(2024, 2, 29, 13, 45, 1, 500'000'000);
  // The values include the edge cases of their types: an empty text beside a null, which must stay
  // distinct, and -0.0, which compares equal to 0.0 and differs only in its sign bit.
  const struct {
    DataType type;
    std::vector<Value> values;
  } tables[] = {
      {DataType::kInt, {Value::from_int(1), Value::null(), Value::from_int(-7)}},
      {DataType::kText, {Value::from_text("ann"), Value::from_text(""), Value::null(),
                         Value::from_text("grüße")}},
      {DataType::kDouble, {Value::from_double(2.5), Value::from_double(-0.0)}},
      {DataType::kBool, {Value::from_bool(true), Value::from_bool(false), Value::null()}},
      {DataType::kTimestamp, {Value::from_timestamp(ts), Value::null()}},
      {DataType::kUuid, {Value::from_uuid("123e4567-e89b-12d3-a456-426614174000")}},
      {DataType::kFloat, {Value::from_float(1.5f), Value::from_float(-3.0f)}},
  };
  int n = 0;
  for (const auto& t : tables) {
    // A database of its own for each type, so the manifest read back describes this table's
    // batches alone.
    const std::string db = fuzz::scratch_dir() + "/col" + std::to_string(++n);
    const std::string table = "t";
    const ColumnSpec column_spec{"c", t.type};
    std::vector<std::shared_ptr<const Row>> rows;
    for (std::size_t i = 0; i < t.values.size(); ++i) {
      rows.push_back(std::make_shared<const Row>(i, 1, 0, std::vector<Value>{t.values[i]}));
    }
    // Two batches, so the manifest holds two records and the file two chunks.
    const std::size_t half = rows.size() / 2;
    // The last argument is the number of rows already written: 0 here, `half` for the second call.
    // Three values give half = 1, so row 0 goes first and rows 1 and 2 follow. The single UUID
    // gives half = 0, an empty first batch.
    must(store.batch_write(db, table, std::span(&column_spec, 1), std::span(rows).first(half), 0),
         "batch_write");
    must(store.batch_write(db, table, std::span(&column_spec, 1), std::span(rows).subspan(half), half),
         "batch_write");
    // Position 0 exists in every table above, as each has at least one value.
    const std::uint64_t deleted[] = {0};
    must(store.append_deleted(db, table, deleted), "append_deleted");

    const std::string dir = ColumnStore::table_dir(db, table);
    const std::vector<std::uint8_t> manifest = must_read(dir + "/table.manifest");
    const std::vector<std::uint8_t> column = must_read(ColumnStore::column_path(db, table, "c"));
    // The target takes the type from the low three flag bits, so the enum value must stay below 8
    // or it would run into the mode flags.
    const auto type_bits = static_cast<std::uint8_t>(t.type);

    // Raw files: flags = type | manifest present.
    std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(type_bits | 0x08)};
    // The target needs this length to tell where the manifest ends and the column file begins. It
    // is 16 bits wide, so the manifest must stay below 65536 bytes.
    raw.push_back(static_cast<std::uint8_t>(manifest.size() & 0xFF));
    raw.push_back(static_cast<std::uint8_t>(manifest.size() >> 8));
    raw.insert(raw.end(), manifest.begin(), manifest.end());
    raw.insert(raw.end(), column.begin(), column.end());
    w.add(raw);

    // Framed: record bodies and plaintext chunks, which the target frames and encrypts.
    std::vector<std::uint8_t> bodies;
    // A record is an 8-byte length, the body and a 4-byte CRC, so a 20-byte body moves pos by 32.
    // The CRC is left out of the section because frame_manifest computes it again.
    for (std::size_t pos = 0; pos + 8 <= manifest.size();) {
      const std::uint64_t len = get_be(manifest.data() + pos, 8);
      put_section(bodies, std::span(manifest).subspan(pos + 8, len));
      pos += 8 + len + 4;
    }
    // The store seals its chunks: each is opened to get its plaintext back.
    std::vector<std::uint8_t> chunks;
    const security::StorageKeys keys = security::storage_keys_for_test(key);
    const std::string column_path = ColumnStore::column_path(db, "t", "c");
    // A sealed chunk starts with a 4-byte marker, a 4-byte plaintext length and a 12-byte nonce,
    // 20 bytes in all; the ciphertext and its tag follow. The length is therefore read at pos + 4
    // and the nonce at pos + 8.
    for (std::size_t pos = 0; pos + 20 <= column.size();) {
      const std::uint64_t len = get_be(column.data() + pos + 4, 4);
      security::Nonce nonce;
      std::copy_n(column.begin() + static_cast<std::ptrdiff_t>(pos + 8), nonce.size(),
                  nonce.begin());
      const auto sealed = std::span(column).subspan(pos + 20, len + security::kTagBytes);
      // The associated data covers the file path and the chunk's offset. Both must match what the
      // store used when sealing, or authentication fails.
      auto plain = security::open_sealed(keys.chunks, nonce, chunk_associated_data(column_path, pos),
                                         sealed);
      must(plain ? ok_status() : Status(plain.error()), "open a sealed chunk");
      put_section(chunks, *plain);
      pos += 20 + len + security::kTagBytes;
    }
    // Bits 0x20 and 0x80 together make the target seal the chunks again under its own path; 0x10
    // makes it frame the record bodies.
    std::vector<std::uint8_t> framed{
        static_cast<std::uint8_t>(type_bits | 0x08 | 0x10 | 0x20 | 0x80)};
    framed.push_back(static_cast<std::uint8_t>(bodies.size() & 0xFF));
    framed.push_back(static_cast<std::uint8_t>(bodies.size() >> 8));
    framed.insert(framed.end(), bodies.begin(), bodies.end());
    framed.insert(framed.end(), chunks.begin(), chunks.end());
    w.add(framed);

    // No manifest: the column file alone, adopted by table_state.
    std::vector<std::uint8_t> legacy{static_cast<std::uint8_t>(type_bits | 0x20 | 0x40), 0, 0};
    // The two zeros after the flags are an empty manifest length, so all that follows is the
    // column part. With 0x80 left out, the target frames these same plaintexts through
    // frame_chunks, without marker or tag.
    legacy.insert(legacy.end(), chunks.begin(), chunks.end());
    w.add(legacy);
  }
}

// The log as earlier builds wrote it (format 2: u64 big-endian length, body), which the log
// still reads and converts.
std::vector<std::uint8_t> legacy_wal_record(const std::string& table, const Row& row) {
  std::vector<std::uint8_t> body;
  RecordWriter w(body);
  w.string(table);
  w.row(row);
  std::vector<std::uint8_t> out(8);
  // Index 0 takes the top byte (shift 56) and index 7 the lowest. A body of 300 bytes gives six
  // zeros, then 1 and 44.
  for (int i = 0; i < 8; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body.size() >> (56 - 8 * i));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Drops the position that log_commit returns, so the result fits must().
Status commit(WAL& wal, std::uint64_t tx) {
  const Result<std::uint64_t> end = wal.log_commit(tx);
  return end ? ok_status() : Status(end.error());
}

// Makes three seeds: two old-format records joined together, then the log file after each of two
// sessions on the same directory.
void wal_seeds(const fs::path& root) {
  SeedWriter w(root, "wal");
  std::vector<std::uint8_t> legacy =
      legacy_wal_record("users", Row(0, 5, 0, {Value::from_int(1), Value::from_text("ann")}));
  // Same row id as the insert before it, but with no values and with 7 in the third field.
  const auto deletion = legacy_wal_record("users", Row(0, 0, 7, {}));
  legacy.insert(legacy.end(), deletion.begin(), deletion.end());
  w.add(legacy);
  const std::string dir = fuzz::scratch_dir() + "/wal";
  fs::remove_all(dir);
  // The current format: the file holds zeros preallocated after the log; a seed keeps the log.
  const auto add_log = [&](WAL& wal) {
    const std::uint64_t end = wal.end_position();
    std::vector<std::uint8_t> bytes = must_read(dir + "/wal.log");
    // The min keeps resize from lengthening the buffer with zeros if the end position lies beyond
    // the bytes read.
    bytes.resize(std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(end)));
    w.add(bytes);
  };
  {
    // `opened` owns the log, and the enclosing block destroys it before the second session opens
    // the same directory.
    auto opened = WAL::open(dir, security::fixed_test_key());
    must(opened ? ok_status() : Status(opened.error()), "WAL::open");
    WAL& wal = **opened;
    must(wal.log_insert("users", Row(0, 5, 0, {Value::from_int(1), Value::from_text("ann")})),
         "log_insert");
    must(commit(wal, 5), "log_commit");
    // add_log reads the file by its path, not through the WAL object, so the records have to be in
    // the file first.
    must(wal.fsync(), "fsync");
    add_log(wal);
  }
  {
    auto opened = WAL::open(dir, security::fixed_test_key());
    must(opened ? ok_status() : Status(opened.error()), "WAL::open");
    WAL& wal = **opened;
    const Timestamp ts = *Timestamp::from_fields(1999, 12, 31, 23, 59, 59, 0);
    // A wider row than the first session's, with a null and six kinds of value, so the seed covers
    // more of the value encodings.
    must(wal.log_insert("users", Row(1, 6, 0, {Value::from_int(2), Value::null(),
                                               Value::from_double(0.25), Value::from_bool(true),
                                               Value::from_timestamp(ts),
                                               Value::from_uuid("00000000-0000-0000-0000-000000000000"),
                                               Value::from_float(1.0f)})),
         "log_insert");
    must(wal.log_update("users", 0, Row(2, 7, 0, {Value::from_int(1), Value::from_text("bo")}),
                        7),
         "log_update");
    // Both commits come after both records, so the two transactions overlap in the log instead of
    // following one another.
    must(commit(wal, 6), "log_commit");
    must(commit(wal, 7), "log_commit");
    must(wal.fsync(), "fsync");
    add_log(wal);
  }
}

void packet_seeds(const fs::path& root) {
  SeedWriter w(root, "packet");
  using namespace vorndb::protocol;
  w.add(encode_frame(kAuthRequest, encode_login("admin", "secret", "vorndb-standalone-client-v1")));
  w.add(encode_frame(kAuthRequest, encode_login("ünï", "", "vorndb-rust-driver-v1")));
  w.add(encode_frame(kQuery, "SELECT * FROM t;"));
  // The header alone is enough: the declared length is one above the limit, and decoding refuses
  // it before any payload is needed.
  const auto big = encode_header(kAuthRequest, kMaxPayloadBytes + 1);
  w.add(std::span<const std::uint8_t>(big));
  // The explicit length 3 keeps the zero byte in the payload; a plain literal would end at "a".
  // The seed then keeps just the first six bytes of the frame.
  w.add(encode_frame(kAuthRequest, std::string("a\0b", 3)).substr(0, 6));
  // Around the login limit: one byte over (refused from the header), and a long login within.
  const auto over = encode_header(kAuthRequest, kMaxLoginPayloadBytes + 1);
  // 11 counts "admin", a zero, "x", a zero and "sig" (5 + 1 + 1 + 1 + 3). Without it the string
  // would stop at the first zero.
  w.add(std::string(over.begin(), over.end()) + std::string("admin\0x\0sig", 11));
  w.add(encode_frame(kAuthRequest, encode_login(std::string(2000, 'u'), std::string(1900, 'p'),
                                                "vorndb-standalone-client-v1")));
}

}  // namespace

// Returns 2 for wrong usage, while a failed step ends with 1 through must or must_read. The seed
// functions share no state beyond the scratch directory, where each uses its own subdirectories,
// so their order does not matter.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root(argv[1]);
  parser_seeds(root);
  catalog_seeds(root);
  index_seeds(root);
  column_seeds(root);
  wal_seeds(root);
  packet_seeds(root);
  return 0;
}
