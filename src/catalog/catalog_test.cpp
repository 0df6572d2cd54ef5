/*
 * Checks the catalog at two levels: the byte encoding on its own, and the file behind a Catalog.
 * The encoding tests compare against bytes put together by hand, and damage those bytes to see
 * that decoding refuses them. The file tests each work in a fresh temporary directory, change the
 * catalog through its methods, and then read the file directly or open a second Catalog on it. The
 * last ones cover damaged files, failing reads and refused schemas, where what matters is which
 * bytes remain on disk.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "types/fault_file_system.h"
#include "types/file_util.h"

namespace vorndb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vorndb_catalog_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The "db" folder does not exist yet; either Catalog::open or the write helper creates it.
    path_ = dir_ + "/db/catalog.bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An unreadable or missing file also gives empty bytes, so a comparison with this result proves
  // something only when the expected bytes are not empty.
  static Bytes read(const std::string& path) {
    auto b = read_file(path);
    return b ? *b : Bytes{};
  }
  // Goes around Catalog and overwrites the file in place, which lets a test plant damaged bytes or
  // change the file under an open catalog.
  static void write(const std::string& path, const Bytes& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<std::string> files_in(const std::string& dir) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    // Directory iteration has no fixed order, so the names are sorted to make whole lists
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
};

// Little helpers that spell out the expected record bytes.
void put_u64(Bytes& b, std::uint64_t v) {
  // Lowest byte first: 2 becomes 02 followed by seven zero bytes. The cast keeps just the low
  // eight bits of each shifted value.
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_str(Bytes& b, std::string_view s) {
  put_u64(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

// One table "t": id Int primary key, ref Int referencing u(id).
TableSchema table_t() {
  TableSchema t("t");
  t.add_column("id", DataType::kInt, true);
  t.add_column("ref", DataType::kInt, false);
  // add_column takes no foreign key, so it is set on the column that was just appended.
  t.columns.back().foreign = std::make_pair(std::string("u"), std::string("id"));
  return t;
}

// The 86 bytes that table_t() must encode to. They are spelled out without encode_tables, so a
// mistake made alike in encoder and decoder still shows up.
Bytes table_t_bytes() {
  Bytes b;
  put_u64(b, 1);
  put_str(b, "t");  // key
  put_str(b, "t");  // schema name
  put_u64(b, 2);
  put_str(b, "id");
  put_u32(b, 1);
  b.push_back(1);
  b.push_back(0);
  put_str(b, "ref");
  put_u32(b, 1);
  b.push_back(0);
  b.push_back(1);
  put_str(b, "u");
  put_str(b, "id");
  return b;
}

TEST(CatalogEncoding, EmptyMapIsEightZeroBytes) {
  // The parentheses matter: Bytes(8, 0) is eight zero bytes, while Bytes{8, 0} would be the two
  // bytes 8 and 0.
  EXPECT_EQ(encode_tables({}), Bytes(8, 0));
  auto decoded = decode_tables(Bytes(8, 0));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(CatalogEncoding, OneTableHasTheDocumentedBytes) {
  TableMap tables;
  // One table only, because the map's iteration order is unspecified and two entries could be
  // encoded either way round.
  tables.emplace("t", table_t());
  EXPECT_EQ(encode_tables(tables), table_t_bytes());
  auto decoded = decode_tables(table_t_bytes());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, tables);
}

TEST(CatalogEncoding, LaterDuplicateKeyReplacesEarlier) {
  Bytes b;
  put_u64(b, 2);
  // Both entries have the key "t" and differ in schema name, so the name that survives tells which
  // entry won. It also shows that a key and its schema name may differ in the file.
  for (const char* schema_name : {"first", "second"}) {
    put_str(b, "t");
    put_str(b, schema_name);
    put_u64(b, 0);
  }
  auto decoded = decode_tables(b);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(decoded->at("t").name, "second");
}

TEST(CatalogEncoding, BytesAfterTheLastEntryAreIgnored) {
  Bytes b = table_t_bytes();
  b.push_back(0xff);
  auto decoded = decode_tables(b);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->at("t"), table_t());
}

TEST(CatalogEncoding, MalformedBytesDoNotDecode) {
  const Bytes good = table_t_bytes();
  // Offsets inside table_t_bytes(): 8 count, 9+8 key, 9+9+8 name... computed from the layout.
  const std::size_t first_type = 8 + 9 + 9 + 8 + 10;  // after count, key, name, column count, "id"
  const std::size_t first_flag = first_type + 4;
  const std::size_t second_foreign_tag = first_flag + 2 + 11 + 4 + 1;
  ASSERT_EQ(good[first_type], 1);
  ASSERT_EQ(good[first_flag], 1);
  ASSERT_EQ(good[second_foreign_tag], 1);

  struct Case {
    std::string name;
    Bytes bytes;
  };
  std::vector<Case> cases;
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  cases.push_back({"type index 8", with(first_type, 8)});
  // Setting the second byte turns type 1 into 257. A reader that looked at the low byte alone
  // would see 1 and accept it.
  cases.push_back({"type index above 255", with(first_type + 1, 1)});
  cases.push_back({"primary flag 2", with(first_flag, 2)});
  cases.push_back({"foreign tag 2", with(second_foreign_tag, 2)});
  // Offset 16 is the single byte of the key "t", after the entry count and the key length. The
  // byte 0xff cannot occur in UTF-8.
  cases.push_back({"name not UTF-8", with(8 + 8, 0xff)});
  // Byte 7 is the highest of the little-endian entry count, so the count becomes far larger than
  // the input could hold.
  cases.push_back({"huge entry count", with(7, 0x7f)});
  // Covers each proper prefix, from 0 to 85 bytes. Cut 0 shows that an empty file is not an empty
  // catalog, which takes eight bytes.
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    cases.push_back({"cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + cut)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(decode_tables(c.bytes));
  }
}

TEST_F(CatalogTest, NewCreatesTheParentDirectoryButNotTheFile) {
  Catalog c = *Catalog::open(path_);
  EXPECT_TRUE(c.tables().empty());
  EXPECT_TRUE(fs::is_directory(dir_ + "/db"));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(c.path(), path_);
}

TEST_F(CatalogTest, TablesRoundTripThroughTheFile) {
  TableSchema all("all_types");
  for (std::uint32_t t = 0; t < kDataTypeCount; ++t) {
    all.add_column("c" + std::to_string(t), static_cast<DataType>(t), t == 0);
  }
  {
    // The inner scope ends this catalog before the file is opened again, so the checks below see
    // what was stored and not what was in memory.
    Catalog c = *Catalog::open(path_);
    ASSERT_TRUE(c.add_table(table_t()));
    ASSERT_TRUE(c.add_table(all));
    ASSERT_TRUE(c.add_table(TableSchema("empty")));
  }
  Catalog reopened = *Catalog::open(path_);
  ASSERT_EQ(reopened.tables().size(), 3u);
  ASSERT_NE(reopened.get_table("t"), nullptr);
  EXPECT_EQ(*reopened.get_table("t"), table_t());
  const TableSchema& t = *reopened.get_table("t");
  ASSERT_EQ(t.columns.size(), 2u);
  EXPECT_EQ(t.columns[0].name, "id");
  EXPECT_TRUE(t.columns[0].is_primary);
  EXPECT_FALSE(t.columns[0].foreign);
  EXPECT_EQ(t.columns[1].foreign, std::make_pair(std::string("u"), std::string("id")));
  EXPECT_EQ(*reopened.get_table("all_types"), all);
  EXPECT_EQ(*reopened.get_table("empty"), TableSchema("empty"));
  EXPECT_EQ(files_in(dir_ + "/db"), std::vector<std::string>{"catalog.bin"});  // no temp files
}

TEST_F(CatalogTest, LookupIsExactAndCaseSensitive) {
  Catalog c = *Catalog::open(path_);
  ASSERT_TRUE(c.add_table(table_t()));
  EXPECT_NE(c.get_table("t"), nullptr);
  EXPECT_EQ(c.get_table("T"), nullptr);
  EXPECT_EQ(c.get_table("t "), nullptr);
  EXPECT_EQ(c.get_table(""), nullptr);
}

TEST_F(CatalogTest, AddTableReplacesASchemaOfTheSameName) {
  Catalog c = *Catalog::open(path_);
  ASSERT_TRUE(c.add_table(table_t()));
  TableSchema replacement("t");
  replacement.add_column("only", DataType::kText, false);
  ASSERT_TRUE(c.add_table(replacement));
  EXPECT_EQ(c.tables().size(), 1u);
  // The pointer from get_table leads into the temporary catalog, which lives until the end of this
  // statement; storing the pointer for later use would leave it dangling.
  EXPECT_EQ(*Catalog::open(path_)->get_table("t"), replacement);
}

TEST_F(CatalogTest, DropTableRewritesTheFileEvenForAnUnknownName) {
  {
    Catalog c = *Catalog::open(path_);
    ASSERT_TRUE(c.drop_table("nope"));
  }
  // The file did not exist before, so dropping an unknown name has created it as an empty table
  // map.
  EXPECT_EQ(read(path_), Bytes(8, 0));

  Catalog c = *Catalog::open(path_);
  ASSERT_TRUE(c.add_table(table_t()));
  write(path_, Bytes{1, 2, 3});  // changed behind the catalog's back
  ASSERT_TRUE(c.drop_table("unknown"));
  // The catalog does not read the file again: the drop writes the map from memory, which brings
  // the definition of "t" back.
  EXPECT_EQ(read(path_), table_t_bytes());
  ASSERT_TRUE(c.drop_table("t"));
  EXPECT_EQ(read(path_), Bytes(8, 0));
  EXPECT_EQ(c.get_table("t"), nullptr);
}

TEST_F(CatalogTest, UndecodableFileGivesAnEmptyCatalogAndIsKeptAsideBeforeTheFirstSave) {
  Bytes bad = table_t_bytes();
  bad[8 + 9 + 9 + 8 + 10] = 8;  // type index 8
  write(path_, bad);

  Catalog c = *Catalog::open(path_);
  EXPECT_TRUE(c.tables().empty());
  EXPECT_EQ(read(path_), bad);  // opening does not touch it
  ASSERT_TRUE(c.add_table(TableSchema("fresh")));
  EXPECT_EQ(read(path_ + ".corrupt"), bad);
  EXPECT_EQ(Catalog::open(path_)->tables().size(), 1u);

  // Only the first save moves the file; later saves simply replace the new file.
  ASSERT_TRUE(c.drop_table("fresh"));
  // Had the damage flag stayed set, the second save would have moved the good file to this name.
  EXPECT_FALSE(fs::exists(path_ + ".corrupt.1"));

  // A second damaged file does not overwrite the first kept one.
  write(path_, Bytes{9, 9});
  Catalog again = *Catalog::open(path_);
  // A plain save with no change to the map also moves the damaged file aside. Two bytes are too
  // few for the entry count, so the file did not decode.
  ASSERT_TRUE(again.save());
  EXPECT_EQ(read(path_ + ".corrupt"), bad);
  EXPECT_EQ(read(path_ + ".corrupt.1"), (Bytes{9, 9}));
  EXPECT_EQ(read(path_), Bytes(8, 0));
}

// A file that cannot be read says nothing about its tables: opening fails and the file stays
// as it is (a later save could otherwise replace good definitions with none).
TEST_F(CatalogTest, UnreadableFileOpensNothingAndStaysAsItIs) {
  fs::create_directories(path_);  // a directory where the file should be: reading fails
  const auto dir_in_place = Catalog::open(path_);
  ASSERT_FALSE(dir_in_place);
  EXPECT_NE(dir_in_place.error().message.find("cannot read"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(path_));
  fs::remove_all(path_);

  {
    Catalog c = *Catalog::open(path_);
    ASSERT_TRUE(c.add_table(table_t()));
  }
  const struct {
    const char* what;
    int err;
    unsigned ops;
    ErrorCode code;
  } cases[] = {
      {"read fails", EIO, FaultFileSystem::kRead, ErrorCode::kIo},
      {"no descriptor left", EMFILE, FaultFileSystem::kOpenRead, ErrorCode::kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FaultFileSystem faults(dir_);
    ScopedFileSystem scope(faults);
    faults.fail_at(1, c.err, c.ops);
    const auto opened = Catalog::open(path_);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code, c.code);
    // The fault file system is still installed here, so opening again succeeds only because the
    // fault struck once. The failed open must have left the file's bytes alone.
    EXPECT_EQ(read(path_), table_t_bytes());
    EXPECT_EQ(Catalog::open(path_)->tables().size(), 1u);  // once reads work again
  }
}

TEST_F(CatalogTest, SchemaWithInvalidUtf8IsRefusedAndNothingChanges) {
  Catalog c = *Catalog::open(path_);
  ASSERT_TRUE(c.add_table(table_t()));
  TableSchema bad("x");
  bad.add_column(std::string("\xff"), DataType::kInt, false);
  // The check comes before the map is touched, so the schema must be missing from memory as well
  // as from the file.
  EXPECT_FALSE(c.add_table(bad));
  EXPECT_EQ(c.get_table("x"), nullptr);
  EXPECT_EQ(read(path_), table_t_bytes());
}

}  // namespace
}  // namespace vorndb
