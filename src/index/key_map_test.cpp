/*
 * Tests the map from outside, through its public methods, so the split between slots and string
 * map shows only in its effects. One table checks which texts count as integers, a long random run
 * compares the map with a std::map after each step, and a last test covers the ends of the integer
 * range and growth to 200002 keys.
 */
#include "index/key_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace vorndb {
namespace {

TEST(KeyMap, OnlyTheCanonicalTextOfA32BitIntegerCountsAsAnInteger) {
  struct Case {
    std::string text;
    std::optional<std::int32_t> want;
  };
  // The refusals have different causes: "2147483648" is short enough but out of range,
  // "12345678901234" is too long, "1 " leaves a character unread, and "-0" does not print back the
  // same.
  const Case cases[] = {
      {"0", 0},           {"7", 7},         {"-7", -7},
      {"2147483647", 2147483647},           {"-2147483648", INT32_MIN},
      {"2147483648", {}}, {"-0", {}},       {"007", {}},
      {"+1", {}},         {"", {}},         {"1.0", {}},
      {" 1", {}},         {"1 ", {}},       {"12345678901234", {}},
      {"-", {}},          {"abc", {}},      {"1e3", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeyMap::canonical_int(c.text), c.want);
  }
}

// Random puts, overwrites and erases of integer texts, texts that only look like integers and
// plain texts, with row numbers on both sides of 32 bits, checked against a std::map after
// every step; enough keys to grow the table several times and to fill it with tombstones.
TEST(KeyMap, BehavesLikeAMapOfTexts) {
  // The fixed seed makes a failure repeatable.
  std::mt19937_64 rng(12345);
  KeyMap map;
  std::map<std::string, std::uint64_t> model;
  const auto random_key = [&rng]() -> std::string {
    // Gives -1000 to 1999. So few keys make repeats frequent, which is what exercises overwriting
    // and erasing.
    const int v = static_cast<int>(rng() % 3000) - 1000;
    switch (rng() % 6) {
      case 0:
        return "0" + std::to_string(v);  // "07", "0-5": not canonical
      case 1:
        return "k" + std::to_string(v);
      default:
        return std::to_string(v);
    }
  };
  for (int step = 0; step < 40000; ++step) {
    const std::string key = random_key();
    // Now and then a row number beyond 32 bits, which moves an integer key to the text map.
    const std::uint64_t row = rng() % 16 == 0 ? (std::uint64_t{1} << 32) + rng() % 5000
                                              : rng() % 5000;
    const auto it = model.find(key);
    switch (rng() % 4) {
      case 0:
      case 1: {
        const bool overwrite = rng() % 2 == 0;
        EXPECT_EQ(map.put(key, row, overwrite), it == model.end()) << key;
        if (it == model.end()) {
          model.emplace(key, row);
        } else if (overwrite) {
          it->second = row;
        }
        break;
      }
      case 2: {
        // For a present key, half the tries use its current row so that the erase succeeds; a
        // random row would seldom match.
        const std::uint64_t target = it != model.end() && rng() % 2 == 0 ? it->second : row;
        const bool want = it != model.end() && it->second == target;
        EXPECT_EQ(map.erase_if_maps_to(key, target), want) << key;
        if (want) model.erase(it);
        break;
      }
      default: {
        const auto found = map.find(key);
        if (it == model.end()) {
          EXPECT_FALSE(found.has_value()) << key;
        } else {
          EXPECT_EQ(found, it->second) << key;
        }
      }
    }
    ASSERT_EQ(map.size(), model.size());
    // Runs at steps 0, 9999, 19998, 29997 and 39996. Even steps cut at 4000, which affects slots
    // and string map; odd ones cut above 32 bits, which leaves the slots untouched.
    if (step % 9999 == 0) {
      const std::uint64_t first = step % 2 == 0 ? 4000 : (std::uint64_t{1} << 32) + 2500;
      const std::size_t erased = map.erase_rows_from(first);
      std::size_t want = 0;
      // ++want is evaluated only for rows that are being removed, so it counts them.
      std::erase_if(model, [&](const auto& e) { return e.second >= first && ++want; });
      EXPECT_EQ(erased, want);
    }
  }
  std::map<std::string, std::uint64_t> listed;
  map.for_each([&](std::string_view key, std::uint64_t row) {
    // emplace fails on a repeated key, which would reveal one stored in both places. The key is
    // copied because the view may point into a buffer that the next call overwrites.
    EXPECT_TRUE(listed.emplace(std::string(key), row).second) << key;
  });
  EXPECT_EQ(listed, model);
}

TEST(KeyMap, ExtremeIntegersAndLargeCounts) {
  KeyMap map;
  // Reserves far too little on purpose of the later puts: 128 slots, so the table has to grow many
  // times.
  map.reserve(100);
  // The keys run from -800000000 to 783792081 in steps of 7919, so they are distinct, of both
  // signs, and clear of the two extremes added afterwards.
  for (std::int64_t i = 0; i < 200000; ++i) {
    ASSERT_TRUE(map.put(std::to_string(i * 7919 - 800000000), static_cast<std::uint64_t>(i),
                        false));
  }
  EXPECT_TRUE(map.put("2147483647", 1, false));
  EXPECT_TRUE(map.put("-2147483648", 2, false));
  EXPECT_EQ(map.size(), 200002u);
  EXPECT_EQ(map.find("2147483647"), 1u);
  EXPECT_EQ(map.find("-2147483648"), 2u);
  EXPECT_EQ(map.find(std::to_string(123 * 7919 - 800000000)), 123u);
  // One below the smallest key of the loop: a valid integer that was not put in.
  EXPECT_FALSE(map.find("-800000001").has_value());
  // Removes rows 100000 to 199999. The extremes have rows 1 and 2 and stay, which leaves 100002.
  EXPECT_EQ(map.erase_rows_from(100000), 100000u);
  EXPECT_EQ(map.size(), 100002u);
  EXPECT_FALSE(map.find(std::to_string(150000LL * 7919 - 800000000)).has_value());
}

}  // namespace
}  // namespace vorndb
