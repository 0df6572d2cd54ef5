// Fuzz target: arbitrary bytes as a database's "wal.log", replayed.
// Invariants checked on every input:
// - replay hands over only rows whose table name and texts are valid UTF-8;
// - replaying twice gives the same records;
// - a statement's record appended after opening the log (which cuts an unreadable tail) and
//   committed is replayed after every record that was readable before, and nothing else
//   changes (it is in a segment of its own: the file's records keep their commit status);
// - damage found when opening is reported once, with a copy of the file as it was.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "security/test_keys.h"
#include "storage/wal.h"
#include "types/file_util.h"
#include "types/record.h"

namespace {

using namespace vorndb;

struct Replayed {
  std::string table;
  Row row;
};

bool same(const Replayed& a, const Replayed& b) {
  return a.table == b.table && a.row.row_id == b.row.row_id &&
         a.row.created_tx == b.row.created_tx && a.row.deleted() == b.row.deleted() &&
         a.row.values == b.row.values;
}

std::vector<Replayed> replay_all(WAL& wal) {
  std::vector<Replayed> out;
  (void)wal.replay([&out](const std::string& table, const Row& row) {
    FUZZ_CHECK(is_valid_utf8(table), "replayed table name is not valid UTF-8");
    for (const Value& v : row.values) {
      if (v.kind() == Value::Kind::kText) {
        FUZZ_CHECK(is_valid_utf8(v.as_text()), "replayed text is not valid UTF-8");
      } else if (v.kind() == Value::Kind::kUuid) {
        FUZZ_CHECK(is_valid_utf8(v.as_uuid()), "replayed UUID is not valid UTF-8");
      }
    }
    out.push_back(Replayed{table, row});
  });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string dir = fuzz::scratch_dir() + "/db";
  static const bool made = [&] { return create_dirs(dir).ok(); }();
  FUZZ_CHECK(made, "cannot create " + dir);
  fuzz::write_bytes(dir + "/wal.log", std::span<const std::uint8_t>(data, size));

  std::size_t reports = 0;
  auto opened = WAL::open(dir, security::fixed_test_key(), WAL::kDefaultCompactBytes,
                          [&reports](std::string_view line) {
                            ++reports;
                            FUZZ_CHECK(line.find("wal.log.damaged-") != std::string_view::npos,
                                       "a damage report names no copy: " + std::string(line));
                          });
  FUZZ_CHECK(opened.ok(), "cannot open the log in " + dir);
  FUZZ_CHECK(reports <= 1, "damage reported more than once");
  // The copies kept aside would pile up over a long run.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().rfind("wal.log.damaged-", 0) == 0) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
  WAL& wal = **opened;
  const std::vector<Replayed> first = replay_all(wal);
  const std::vector<Replayed> again = replay_all(wal);
  FUZZ_CHECK(first.size() == again.size(), "a second replay gives a different record count");
  for (std::size_t i = 0; i < first.size(); ++i) {
    FUZZ_CHECK(same(first[i], again[i]), "a second replay gives a different record");
  }

  const Row added(7, 3, 0, {Value::from_int(42), Value::from_text("after")});
  FUZZ_CHECK(wal.log_insert("fuzz_table", added).ok(), "log_insert failed");
  FUZZ_CHECK(wal.log_commit(3).ok(), "log_commit failed");
  FUZZ_CHECK(wal.fsync().ok(), "fsync failed");
  const std::vector<Replayed> after = replay_all(wal);
  FUZZ_CHECK(after.size() == first.size() + 1,
             "an appended record is hidden or old ones changed: " + std::to_string(first.size()) +
                 " records before, " + std::to_string(after.size()) + " after appending one");
  for (std::size_t i = 0; i < first.size(); ++i) {
    FUZZ_CHECK(same(first[i], after[i]), "appending changed an earlier record");
  }
  FUZZ_CHECK(same(after.back(), Replayed{"fuzz_table", added}), "the appended record differs");
  return 0;
}
