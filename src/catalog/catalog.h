// Database catalog: the tables of one database and their column definitions.
//
// File "catalog.bin" in the database directory: the record encoding of the table map alone,
// no header:
//   u64 entry count
//   per entry:  string key (table name), string schema name, u64 column count,
//     per column: string name, u32 data type (0 Serial .. 7 UUID), u8 is_primary (0/1),
//                 u8 foreign tag (0 absent, 1 present, then string table, string column)
// Strings are a u64 byte length then UTF-8 bytes; all numbers little-endian. Entries are in the
// map's iteration order, which readers must not rely on; when a key occurs twice the later
// entry wins. Bytes after the last entry are ignored.
//
// Invariants: the file is always a full image of the map, replaced atomically, so a crash
// leaves the old or the new image. A file that exists but cannot be decoded gives an empty
// catalog and is moved aside to "catalog.bin.corrupt" before the first save; one that cannot
// be read opens nothing. No table definition is ever destroyed silently.
//
// Not thread-safe: the engine guards each Catalog with its map of open databases (readers hold
// the read side, add_table and drop_table run under the write side).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace vorndb {

struct ColumnDef {
  std::string name;
  DataType data_type = DataType::kInt;
  bool is_primary = false;
  // (referenced table, referenced column) of a foreign key; absent otherwise.
  std::optional<std::pair<std::string, std::string>> foreign;

  friend bool operator==(const ColumnDef&, const ColumnDef&) = default;
};

struct TableSchema {
  std::string name;
  // In declaration order: a column's position here is its position in every row.
  std::vector<ColumnDef> columns;

  TableSchema() = default;
  explicit TableSchema(std::string table_name) : name(std::move(table_name)) {}

  // Appends a column without a foreign key.
  void add_column(std::string column_name, DataType data_type, bool is_primary);

  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

// Hash that lets a map keyed by std::string be searched with a std::string_view.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using TableMap = std::unordered_map<std::string, TableSchema, StringHash, std::equal_to<>>;

// The bytes of catalog.bin for `tables`.
std::vector<std::uint8_t> encode_tables(const TableMap& tables);
// Decodes catalog.bin; kEndOfData or kCorruption when the bytes are not a table map.
Result<TableMap> decode_tables(std::span<const std::uint8_t> bytes);

// Moves a file that exists but could not be read or decoded out of the way of the next rewrite:
// to "<path>.corrupt", or "<path>.corrupt.1", "<path>.corrupt.2", ... when that name is taken.
// Gives the new name, or an empty text when `path` no longer exists. The kept file gets
// permission bits 0600 at most (it may hold password hashes). A notice goes to standard error.
Result<std::string> keep_damaged_file(const std::string& path);

class Catalog {
 public:
  // Opens the catalog file at `path` (normally "<database dir>/catalog.bin"). Creates the
  // parent directory when missing; does not create the file. A missing file gives an empty
  // catalog, and so does a file that exists but does not decode (it is kept aside before the
  // first save). A file that cannot be read is an error (kIo, or kUnavailable when the
  // process is out of descriptors or memory): nothing is assumed about its tables.
  static Result<Catalog> open(std::string path);

  // Writes the whole map to the file, replacing it atomically. On failure the file is as it
  // was and memory keeps the change.
  Status save();

  // Inserts `schema` under its name, replacing a schema of that name, then saves. A schema
  // holding text that is not valid UTF-8 is refused (it could not be read back) and the map
  // is left unchanged.
  Status add_table(TableSchema schema);

  // The schema of `name` (exact, case-sensitive), or nullptr. The pointer stays valid until the
  // next add_table or drop_table.
  const TableSchema* get_table(std::string_view name) const;

  // Removes `name` if present and saves in every case.
  Status drop_table(std::string_view name);

  const std::string& path() const { return path_; }
  const TableMap& tables() const { return tables_; }
  // Whether the file existed but did not decode (this catalog then started empty).
  bool damaged() const { return damaged_file_; }

 private:
  Catalog(std::string path, TableMap tables, bool damaged_file)
      : path_(std::move(path)), tables_(std::move(tables)), damaged_file_(damaged_file) {}

  std::string path_;
  TableMap tables_;
  // The file existed but could not be read or decoded; it is kept aside before the next save.
  bool damaged_file_ = false;
};

}  // namespace vorndb
