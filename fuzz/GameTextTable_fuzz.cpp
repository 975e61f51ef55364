// Arbitrary bytes loaded as a game text string table (through FileClass from a
// registered loose file) into the process-wide text object. A table is taken whole or
// refused whole; when taken, every text is at most the text limit long and every id
// below the id limit, and look-ups of every stored id by position and of a few fixed
// ids stay sound. The first record's id is then formatted with the next three records'
// ids as parameters, looked up, and with their texts given as they are: placeholders
// in texts and parameters from the input, whose result stays within its cap.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"
#include "KWData/GameText.h"
#include "KWFile/LooseFiles.h"

namespace {

constexpr char TABLE_NAME[] = "T_EN-US.LOC";

void Prepare() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  fuzz_scratch::Create_Folder("/tmp/kw-gametext-fuzz-XXXXXX");
  fuzz_scratch::Check(chdir(fuzz_scratch::Folder().c_str()) == 0);
  Register_Loose_File(TABLE_NAME);
}

uint32_t Read_UInt32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The ids of the first `wanted` records of a table that loaded (so its layout holds).
std::vector<KW_string> First_Ids(const uint8_t* data, uint32_t count, uint32_t wanted) {
  uint64_t offset = 4 + uint64_t(count) * 12;
  for (uint32_t i = 0; i < count; ++i) offset += uint64_t(Read_UInt32(data + 4 + size_t(i) * 12 + 4)) * 2;
  std::vector<KW_string> ids;
  for (uint32_t i = 0; i < count && i < wanted; ++i) {
    const uint32_t length = Read_UInt32(data + 4 + size_t(i) * 12 + 8);
    ids.emplace_back(reinterpret_cast<const char*>(data + offset), length);
    offset += length;
  }
  return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Prepare();
  fuzz_scratch::Write_File(TABLE_NAME, data, size);
  GameTextClass& text = TheGameText;
  text.Unload();
  if (!text.System_Initialize(0, "T.dat")) {
    fuzz_scratch::Check(!text.Is_Loaded() && text.Get_Count() == 0);
    return 0;
  }
  fuzz_scratch::Check(text.Get_Count() >= 1 && uint64_t(text.Get_Count()) * 12 + 4 <= size);
  for (uint32_t i = 0; i < text.Get_Count(); ++i) {
    KW_wstring out;
    text.Get_Text_At(i, out);
    fuzz_scratch::Check(out.size() <= GameTextClass::TEXT_LIMIT);
  }

  const std::vector<KW_string> ids = First_Ids(data, text.Get_Count(), 4);
  std::vector<KW_wstring> looked_up;
  std::vector<KW_wstring> given;
  for (size_t i = 1; i < ids.size(); ++i) {
    KW_wstring id;
    UTF8_To_Wide(id, ids[i]);
    looked_up.push_back(id);
    KW_wstring found;
    text.Get_Text_At(uint32_t(i), found);
    given.push_back(found);
  }
  for (const bool look_up : {true, false}) {
    KW_wstring out;
    text.Format_Text(out, ids[0], look_up ? looked_up : given, look_up);
    fuzz_scratch::Check(out.size() <= NUMBERED_TOKEN_MAX_RESULT_LENGTH);
  }
  KW_wstring out;
  text.Format_Text(out, KW_string("A"), std::vector<KW_wstring>{u"x", u"y"}, true);

  text.Set_Show_Ids(size % 2 == 0);
  for (const char* id : {"A", "TEXT_A", "", "MENU_OK"}) text.Find_Text(id, out);
  text.Unload();
  return 0;
}
