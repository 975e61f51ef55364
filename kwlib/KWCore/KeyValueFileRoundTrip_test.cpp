// Settings text written by Save reads back through Parse as the same table: random
// tables from fixed seeds over the characters the format gives meaning to ("=", "#",
// blanks, tabs, CR, LF, NUL); a table holding an entry whose line would read otherwise
// is refused whole, with nothing written. Lines at the bound read back, one past is
// refused. The seed is in every failure message (testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "KWCore/KeyValueFile.h"
#include "testing/RoundTripSeeds.h"

namespace key_value_round_trip_test {

using Table = std::map<std::string, std::string>;

Table Entries_Of(const KeyValueFileClass& file) {
  Table out;
  for (const auto& [hash, entry] : file.Get_Entries()) out[entry.first] = entry.second;
  return out;
}

std::string Show(const Table& table) {
  std::string out;
  for (const auto& [key, value] : table) {
    out += "[";
    for (char c : key + "]=[" + value) {
      if (c == '\0') {
        out += "\\0";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += "] ";
  }
  return out;
}

TEST(KeyValueFileRoundTrip, RandomTablesReadBackOrAreRefusedWhole) {
  // No "$": a value's references are the reader's to expand, so they are not the text.
  const std::string alphabet = std::string("==##  \t\r\nabcXYZ09.-_/", 22) + std::string(1, '\0');
  size_t written_tables = 0;
  size_t refused_tables = 0;
  for (const uint32_t seed : round_trip::Seeds(400)) {
    round_trip::Random random(seed);
    auto text = [&](uint32_t max_length, uint32_t odd_percent) {
      std::string out;
      for (uint32_t n = random.Below(max_length + 1); n > 0; --n)
        out += random.Chance(odd_percent) ? alphabet[random.Below(uint32_t(alphabet.size()))]
                                          : char('a' + random.Below(26));
      return out;
    };
    KeyValueFileClass settings;
    Table table;
    const uint32_t odd = random.Chance(50) ? 0 : 1 + random.Below(8);
    for (uint32_t n = random.Below(20); n > 0; --n) {
      std::string key = text(12, odd);
      if (key.empty()) key = "k";
      const std::string value = text(random.Chance(5) ? 1100 : 30, odd);
      if (table.count(key) != 0) continue;
      table[key] = value;
      settings.Add_Entry(key, value);
    }
    const std::string where = round_trip::Seed_Text(seed) + " " + Show(table);
    bool every_entry_reads_back = true;
    for (const auto& [key, value] : table)
      every_entry_reads_back = every_entry_reads_back && KeyValueFileClass::Entry_Reads_Back(key, value);
    std::ostringstream out;
    const bool saved = settings.Save(out);
    EXPECT_EQ(saved, every_entry_reads_back) << where;
    if (!saved) {
      ++refused_tables;
      EXPECT_TRUE(out.str().empty()) << where;
      continue;
    }
    ++written_tables;
    std::istringstream in(out.str());
    KeyValueFileClass loaded;
    ASSERT_TRUE(loaded.Parse(in)) << where;
    EXPECT_EQ(Show(Entries_Of(loaded)), Show(table)) << where;
    if (::testing::Test::HasFailure()) return;
  }
  // The seeds reach both outcomes.
  EXPECT_GT(written_tables, 0u);
  EXPECT_GT(refused_tables, 0u);
}

TEST(KeyValueFileRoundTrip, LinesAtTheBoundReadBackAndOnePastIsRefused) {
  // A line is key "=" value; the longest that reads back holds LINE_BUFFER - 1 characters.
  for (const size_t line : {KEY_VALUE_LINE_BUFFER - 2, KEY_VALUE_LINE_BUFFER - 1, KEY_VALUE_LINE_BUFFER}) {
    const std::string key = "key";
    const std::string value(line - key.size() - 1, 'v');
    KeyValueFileClass settings;
    settings.Add_Entry(key, value);
    std::ostringstream out;
    const bool fits = line < KEY_VALUE_LINE_BUFFER;
    EXPECT_EQ(settings.Save(out), fits) << line;
    if (!fits) {
      EXPECT_TRUE(out.str().empty()) << line;
      continue;
    }
    std::istringstream in(out.str());
    KeyValueFileClass loaded;
    ASSERT_TRUE(loaded.Parse(in)) << line;
    KW_string got;
    EXPECT_TRUE(loaded.Get_Value(key, got)) << line;
    EXPECT_EQ(got, value) << line;
  }
}

}  // namespace key_value_round_trip_test
