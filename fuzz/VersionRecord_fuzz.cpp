// A program file's bytes searched for the version record: the input's first byte says
// how many copies of the record's marker go into the rest (at offsets from the next
// bytes), so inputs reach the record check without knowing the marker. A record found
// must be 180 bytes of the file that begin with the marker.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "KWCore/OSHelpers.h"

using fuzz_scratch::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::Create_Folder("/tmp/kw-version-fuzz-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t markers = data[0] % 4;
  size_t at = 1;
  std::vector<size_t> offsets;
  for (size_t i = 0; i < markers && at + 2 <= size; ++i, at += 2) offsets.push_back(data[at] | (data[at + 1] << 8));
  std::vector<uint8_t> bytes(data + at, data + size);
  const char* marker = Get_Built_In_Version_Record().Marker;
  const size_t marker_length = strlen(marker);
  for (size_t offset : offsets) {
    const size_t where = offset % (bytes.size() + 1);
    bytes.insert(bytes.begin() + long(where), marker, marker + marker_length);
  }
  const std::string path = fuzz_scratch::Write_File("program", bytes.data(), bytes.size());
  VersionRecordStruct record;
  if (!Read_File_Version_Record(path.c_str(), record)) return 0;
  Check(std::memcmp(record.Marker, marker, marker_length) == 0);
  const uint8_t* first = reinterpret_cast<const uint8_t*>(&record);
  bool present = false;
  for (size_t i = 0; !present && i + sizeof record <= bytes.size(); ++i)
    present = std::memcmp(bytes.data() + i, first, sizeof record) == 0;
  Check(present);
  return 0;
}
