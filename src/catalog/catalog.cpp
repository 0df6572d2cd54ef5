/*
 * Keeps the table definitions of a database in a map and mirrors that map to one file. Opening
 * reads and decodes the file; a change edits the map first and then runs save, which encodes all
 * tables again and replaces the file. The encoder and decoder walk the same fields in the same
 * order, so a change to one needs the matching change in the other. When decoding failed, a flag
 * carries that from open to the first save.
 */
#include "catalog/catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "types/file_system.h"
#include "types/file_util.h"
#include "types/record.h"

namespace vorndb {
namespace {

// Smallest encoded sizes, for bounding counts read from a file.
constexpr std::size_t kMinEntryBytes = 8 + 8 + 8;     // key, schema name, column count
constexpr std::size_t kMinColumnBytes = 8 + 4 + 1 + 1;  // name, type, flag, foreign tag

std::size_t string_size(const std::string& s) { return 8 + s.size(); }

// The sum follows encode_tables field by field but only sizes the reservation, so a slip here
// costs memory or a reallocation, not wrong bytes. A table "t" with one column "id" and no foreign
// key gives 8 + (9 + 9 + 8) + (10 + 4 + 1 + 1) = 50.
std::size_t encoded_size(const TableMap& tables) {
  std::size_t n = 8;
  for (const auto& [key, schema] : tables) {
    n += string_size(key) + string_size(schema.name) + 8;
    for (const ColumnDef& c : schema.columns) {
      n += string_size(c.name) + 4 + 1 + 1;
      if (c.foreign) n += string_size(c.foreign->first) + string_size(c.foreign->second);
    }
  }
  return n;
}

bool schema_is_valid_utf8(const TableSchema& schema) {
  if (!is_valid_utf8(schema.name)) return false;
  for (const ColumnDef& c : schema.columns) {
    if (!is_valid_utf8(c.name)) return false;
    if (c.foreign && (!is_valid_utf8(c.foreign->first) || !is_valid_utf8(c.foreign->second))) {
      return false;
    }
  }
  return true;
}

// Empty for a bare file name such as "catalog.bin", so callers skip the folder step or use "."
// instead.
std::string parent_dir(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace

void TableSchema::add_column(std::string column_name, DataType data_type, bool is_primary) {
  columns.push_back(ColumnDef{std::move(column_name), data_type, is_primary, std::nullopt});
}

std::vector<std::uint8_t> encode_tables(const TableMap& tables) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_size(tables));
  RecordWriter w(out);
  w.count(tables.size());
  for (const auto& [key, schema] : tables) {
    w.string(key);
    w.string(schema.name);
    w.count(schema.columns.size());
    for (const ColumnDef& c : schema.columns) {
      w.string(c.name);
      w.data_type(c.data_type);
      w.boolean(c.is_primary);
      w.optional_tag(c.foreign.has_value());
      if (c.foreign) {
        w.string(c.foreign->first);
        w.string(c.foreign->second);
      }
    }
  }
  return out;
}

Result<TableMap> decode_tables(std::span<const std::uint8_t> bytes) {
  RecordReader r(bytes);
  TableMap tables;
  const std::size_t entries = r.count(kMinEntryBytes);
  for (std::size_t i = 0; i < entries && r.ok(); ++i) {
    std::string key = r.string();
    TableSchema schema(r.string());
    const std::size_t columns = r.count(kMinColumnBytes);
    for (std::size_t j = 0; j < columns && r.ok(); ++j) {
      ColumnDef c;
      c.name = r.string();
      c.data_type = r.data_type();
      c.is_primary = r.boolean();
      if (r.optional_tag()) {
        // Read into locals one after the other: C++ leaves the evaluation order of function
        // arguments open, so two r.string() calls inside emplace could swap table and column.
        std::string table = r.string();
        std::string column = r.string();
        c.foreign.emplace(std::move(table), std::move(column));
      }
      schema.columns.push_back(std::move(c));
    }
    if (r.ok()) tables.insert_or_assign(std::move(key), std::move(schema));
  }
  if (!r.ok()) return r.error();
  return tables;
}

Result<std::string> keep_damaged_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Success with an empty text means there is nothing to move, so save goes on to write.
    if (errno == ENOENT) return std::string();
    return Error{ErrorCode::kIo, "cannot examine " + path + ": " + errno_text(errno)};
  }
  std::string target = path + ".corrupt";
  // lstat does not follow links, so a dangling link also counts as a taken name. With ".corrupt"
  // and ".corrupt.1" present the loop ends at ".corrupt.2".
  for (int i = 1; ::lstat(target.c_str(), &st) == 0; ++i) {
    target = path + ".corrupt." + std::to_string(i);
  }
  if (file_system().rename(path.c_str(), target.c_str()) != 0) {
    return Error{ErrorCode::kIo, "cannot move " + path + " aside: " + errno_text(errno)};
  }
  // chmod follows symbolic links, so a moved link is left out; otherwise the mode of the file it
  // points to would change. The mask only takes bits away: 0644 becomes 0600, and 0400 stays 0400.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::chmod(target.c_str(), st.st_mode & 0600);
  }
  // Best effort: a rename lost to power loss leaves the damaged file in place, to be kept
  // aside again at the next save.
  (void)sync_dir(parent_dir(path).empty() ? "." : parent_dir(path));
  std::fprintf(stderr, "Warning: %s could not be read; it was kept as %s\n", path.c_str(),
               target.c_str());
  return target;
}

Result<Catalog> Catalog::open(std::string path) {
  if (const std::string dir = parent_dir(path); !dir.empty()) {
    if (Status made = create_dirs(dir); !made) return std::move(made).error();
  }
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().code == ErrorCode::kNotFound) return Catalog(std::move(path), {}, false);
    return Error{bytes.error().code, "cannot read " + path + ": " + bytes.error().message};
  }
  if (auto tables = decode_tables(*bytes)) {
    return Catalog(std::move(path), std::move(*tables), false);
  }
  return Catalog(std::move(path), {}, true);
}

Status Catalog::save() {
  // A folder that cannot be made makes the write below fail, which is reported.
  if (const std::string dir = parent_dir(path_); !dir.empty()) (void)create_dirs(dir);
  // The flag is cleared only after the move succeeded, so a failed move is tried again at the next
  // save.
  if (damaged_file_) {
    auto kept = keep_damaged_file(path_);
    if (!kept) return std::move(kept).error();  // never overwrite what could not be kept
    damaged_file_ = false;
  }
  return write_file_atomic(path_, encode_tables(tables_));
}

Status Catalog::add_table(TableSchema schema) {
  if (!schema_is_valid_utf8(schema)) {
    return Error{ErrorCode::kInvalidArgument,
                 "table definition holds text that is not valid UTF-8"};
  }
  // The name is needed twice, as key and inside the schema, so it is copied before schema is moved
  // from.
  std::string key = schema.name;
  tables_.insert_or_assign(std::move(key), std::move(schema));
  return save();
}

const TableSchema* Catalog::get_table(std::string_view name) const {
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : &it->second;
}

Status Catalog::drop_table(std::string_view name) {
  // The transparent hash lets find take a string_view; erasing by string_view directly would need
  // C++23.
  if (const auto it = tables_.find(name); it != tables_.end()) tables_.erase(it);
  return save();
}

}  // namespace vorndb
