/*
 * Checks the country lookup against a few fixed rows, then the whole table against the ISO list
 * installed on the system. The last test reads the codes from the JSON text, adjusts them to the
 * table's period and compares them in order, then sends every row's code back through the lookup.
 * It needs the iso-codes package and fails without it.
 */
#include "KWCore/CountryLocation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "testing/TestFiles.h"

namespace {

// "USA" must find the "US" row, because the lookup uses just the first two characters.
TEST(CountryLocation, NamedRows) {
  struct Case {
    const char* Code;
    float Latitude, Longitude;
  };
  const Case cases[] = {
      {"AD", 42.5f, 1.5f},  {"AE", 24.0f, 54.0f}, {"AP", 35.0f, 105.0f}, {"CN", 35.0f, 105.0f},
      {"DE", 51.0f, 9.0f},  {"EU", 47.0f, 8.0f},  {"FR", 46.0f, 2.0f},    {"GB", 54.0f, -2.0f},
      {"JP", 36.0f, 138.0f}, {"RU", 60.0f, 100.0f}, {"US", 41.8f, -87.6f}, {"USA", 41.8f, -87.6f},
  };
  for (const Case& c : cases) {
    float latitude = 0, longitude = 0;
    EXPECT_TRUE(Get_Country_Location(c.Code, latitude, longitude)) << c.Code;
    EXPECT_EQ(latitude, c.Latitude) << c.Code;
    EXPECT_EQ(longitude, c.Longitude) << c.Code;
  }
}

TEST(CountryLocation, UnknownAndShortCodes) {
  float latitude = 1, longitude = 2;
  EXPECT_FALSE(Get_Country_Location("us", latitude, longitude));
  EXPECT_EQ(latitude, 38.0f);
  EXPECT_EQ(longitude, -97.0f);
  // The unknown code above wrote the default location, so the markers are set again; the three
  // calls below must all leave them alone.
  latitude = 1, longitude = 2;
  EXPECT_FALSE(Get_Country_Location("X", latitude, longitude));
  EXPECT_FALSE(Get_Country_Location("", latitude, longitude));
  EXPECT_FALSE(Get_Country_Location(nullptr, latitude, longitude));
  EXPECT_EQ(latitude, 1.0f);
  EXPECT_EQ(longitude, 2.0f);
}

TEST(CountryLocation, TableHoldsTheIsoCodesOfItsTimeInOrder) {
  // Today's ISO 3166-1 list (Debian's iso-codes) less the codes assigned since, plus
  // the withdrawn AN and the two regions.
  const std::string text = kw_test::Read_File_Text("/usr/share/iso-codes/json/iso_3166-1.json");
  ASSERT_FALSE(text.empty()) << "iso-codes is not installed";
  const std::set<std::string> later = {"AX", "BL", "BQ", "CW", "GG", "IM",
                                       "JE", "MF", "PN", "SS", "SX", "TL"};
  std::vector<std::string> expected = {"AN", "AP", "EU"};
  const std::string key = "\"alpha_2\": \"";
  int iso_count = 0;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    const std::string code = text.substr(at + key.size(), 2);
    // The length is tested first, so that the indexing and the compare position after it stay
    // inside the text.
    if (code.size() != 2 || !std::isupper(uint8_t(code[0])) || !std::isupper(uint8_t(code[1])) ||
        text.compare(at + key.size() + 2, 1, "\"") != 0) {
      continue;
    }
    ++iso_count;
    if (!later.count(code)) expected.push_back(code);
  }
  // Pins the list that the adjustment was made for: 249 codes less the 12 later ones plus the 3
  // added gives the 240 expected. An installed list of another size stops here, before the
  // comparison.
  ASSERT_EQ(iso_count, 249);
  // The three extra codes were put in first, so sorting is needed to match the table's
  // alphabetical order.
  std::sort(expected.begin(), expected.end());

  int32_t count = 0;
  const CountryLocationRow* table = Get_Country_Location_Table(count);
  std::vector<std::string> codes;
  for (int32_t i = 0; i < count; ++i) {
    codes.emplace_back(table[i].Code);
    EXPECT_GE(table[i].Latitude, -90.0f);
    EXPECT_LE(table[i].Latitude, 90.0f);
    EXPECT_GE(table[i].Longitude, -180.0f);
    EXPECT_LE(table[i].Longitude, 180.0f);
  }
  EXPECT_EQ(codes, expected);  // 240 rows, in this order
  for (const CountryLocationRow* row = table; row != table + count; ++row) {
    float latitude = 0, longitude = 0;
    EXPECT_TRUE(Get_Country_Location(row->Code, latitude, longitude)) << row->Code;
    EXPECT_EQ(latitude, row->Latitude) << row->Code;
  }
}

}  // namespace
