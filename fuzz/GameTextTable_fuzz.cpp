// Arbitrary bytes loaded as a game text string table (through FileClass from a
// registered loose file). A table is taken whole or refused whole; when taken, every
// text is at most the text limit long and every id below the id limit, and look-ups
// of every stored id by position and of a few fixed ids stay sound.
#include <unistd.h>

#include <cstdint>

#include "FuzzScratch.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  Prepare();
  fuzz_scratch::Write_File(TABLE_NAME, data, size);
  GameTextClass text;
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
  text.Set_Show_Ids(size % 2 == 0);
  for (const char* id : {"A", "TEXT_A", "", "MENU_OK"}) {
    KW_wstring out;
    text.Find_Text(id, out);
  }
  KW_wstring out;
  text.Format_Text(out, KW_string("A"), std::vector<KW_wstring>{u"x", u"y"}, true);
  return 0;
}
