// Test fixtures of the archive packer, written field by field from the archive layout
// (not produced by the packer): the sources FIVE.TXT ("HELLO"), DATA\SEVENTEEN.BIN
// ("0123456789ABCDEFG") and DATA\EMPTY.TXT (empty), listed in that order (ascending
// CRC), packed with Alignment 16, ArchiveAlignment 64 and Version 1.5.
// The header file holds the first 144 bytes (HeaderSize) of the current layout.
// Each fixture is hex bytes; "#" starts a comment that runs to the end of the line.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace packer_test {

inline const char PACKER_FIXTURE_CURRENT[] = R"(
FF FF FF FF 00 00 C0 3F 90 00 00 00  # Magic 0xFFFFFFFF, Version 1.5, HeaderSize 144
03 00 00 00 03 00 00 00 2E 00 00 00  # FileCount 3, NameCount 3, NameTableSize 46
08 00 46 49 56 45 2E 54 58 54  # name FIVE.TXT
12 00 44 41 54 41 5C 53 45 56 45 4E 54 45 45 4E 2E 42 49 4E  # name DATA\SEVENTEEN.BIN
0E 00 44 41 54 41 5C 45 4D 50 54 59 2E 54 58 54  # name DATA\EMPTY.TXT
00 00 AA 04 BB 24 00 00 00 00 05 00 00 00 90 00 00 00 00 00  # record 0: Flags 0, CRC 0x24BB04AA, Index 0, Size 5, DataOffset 144, NameIndex 0
00 00 7E E3 25 70 01 00 00 00 11 00 00 00 A0 00 00 00 01 00  # record 1: Flags 0, CRC 0x7025E37E, Index 1, Size 17, DataOffset 160, NameIndex 1
00 00 D1 0B 4E F0 02 00 00 00 00 00 00 00 C0 00 00 00 02 00  # record 2: Flags 0, CRC 0xF04E0BD1, Index 2, Size 0, DataOffset 192, NameIndex 2
00 00 00 00 00 00 00 00 00 00 00 00 00 00  # header padding
48 45 4C 4C 4F  # data of FIVE.TXT
00 00 00 00 00 00 00 00 00 00 00  # padding
30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 47  # data of DATA\SEVENTEEN.BIN
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  # padding
)";

inline const char PACKER_FIXTURE_OLD[] = R"(
03 00 00 00 03 00 00 00 2E 00 00 00  # FileCount 3, NameCount 3, NameTableSize 46
08 00 46 49 56 45 2E 54 58 54  # name FIVE.TXT
12 00 44 41 54 41 5C 53 45 56 45 4E 54 45 45 4E 2E 42 49 4E  # name DATA\SEVENTEEN.BIN
0E 00 44 41 54 41 5C 45 4D 50 54 59 2E 54 58 54  # name DATA\EMPTY.TXT
00 00 AA 04 BB 24 00 00 00 00 05 00 00 00 80 00 00 00 00 00  # record 0: Flags 0, CRC 0x24BB04AA, Index 0, Size 5, DataOffset 128, NameIndex 0
00 00 7E E3 25 70 01 00 00 00 11 00 00 00 90 00 00 00 01 00  # record 1: Flags 0, CRC 0x7025E37E, Index 1, Size 17, DataOffset 144, NameIndex 1
00 00 D1 0B 4E F0 02 00 00 00 00 00 00 00 B0 00 00 00 02 00  # record 2: Flags 0, CRC 0xF04E0BD1, Index 2, Size 0, DataOffset 176, NameIndex 2
00 00 00 00 00 00 00 00 00 00  # header padding
48 45 4C 4C 4F  # data of FIVE.TXT
00 00 00 00 00 00 00 00 00 00 00  # padding
30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 47  # data of DATA\SEVENTEEN.BIN
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  # padding
00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  # archive padding
)";

// The bytes of a hex fixture.
inline std::vector<uint8_t> Parse_Hex_Fixture(const char* text) {
  std::vector<uint8_t> out;
  int high = -1;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == '#') {
      while (*at != '\0' && *at != '\n') ++at;
      if (*at == '\0') break;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(*at))) continue;
    const int digit = std::isdigit(static_cast<unsigned char>(*at))
                          ? *at - '0'
                          : std::toupper(static_cast<unsigned char>(*at)) - 'A' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(uint8_t(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

}  // namespace packer_test
