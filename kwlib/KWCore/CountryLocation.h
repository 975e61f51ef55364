// Country coordinates: a representative latitude and longitude, in degrees, for each
// two-letter country code of a fixed 240-row table (alphabetical; the ISO 3166-1 codes
// of the time with the withdrawn AN, plus AP for Asia-Pacific and EU for Europe).
//
// Only the first two characters count and they compare case-sensitively ("us" is not
// "US"; "USA" is). Thread safety: read-only data.
#pragma once

#include <cstdint>

inline constexpr float DEFAULT_COUNTRY_LATITUDE = 38.0f;
inline constexpr float DEFAULT_COUNTRY_LONGITUDE = -97.0f;

// A null code or one shorter than two characters: false, outputs untouched. An unknown
// code: the default location and false. Otherwise the row's location and true.
bool Get_Country_Location(const char* code, float& latitude, float& longitude);

struct CountryLocationRow {
  char Code[3];
  float Latitude;
  float Longitude;
};
// The table, in its order.
const CountryLocationRow* Get_Country_Location_Table(int32_t& count);
