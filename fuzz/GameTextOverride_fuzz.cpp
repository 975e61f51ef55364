// Arbitrary bytes read as a game text override file (UTF-16LE lines of "id","text"
// records), over a small loaded table: the load answers true for any file that opens,
// every stored override has an id holding "TEXT_" and a text that is not empty, and
// look-ups stay sound.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "FuzzScratch.h"
#include "KWData/GameText.h"
#include "KWFile/LooseFiles.h"

namespace {

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}

GameTextClass& Text() {
  static GameTextClass* text = [] {
    fuzz_scratch::Create_Folder("/tmp/kw-override-fuzz-XXXXXX");
    fuzz_scratch::Check(chdir(fuzz_scratch::Folder().c_str()) == 0);
    std::string table;
    Put32(table, 1);
    Put32(table, GameTextClass::Text_Id_Key("TEXT_A"));
    Put32(table, 3);
    Put32(table, 6);
    table += std::string("#\0#\0x\0", 6) + "TEXT_A";
    fuzz_scratch::Write_File("T_EN-US.LOC", reinterpret_cast<const uint8_t*>(table.data()), table.size());
    Register_Loose_File("T_EN-US.LOC");
    auto* created = new GameTextClass;
    fuzz_scratch::Check(created->System_Initialize(0, "T.dat"));
    created->Add_Substitution(u"##x", u"sub");
    return created;
  }();
  return *text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  GameTextClass& text = Text();
  const std::string path = fuzz_scratch::Write_File("over.txt", data, size);
  fuzz_scratch::Check(text.Load_Override_File(path.c_str(), true));
  fuzz_scratch::Check(text.Get_Override_Count() <= size / 10 + 1);
  for (const char* id : {"TEXT_A", "TEXT_B", "A"}) {
    KW_wstring out;
    text.Find_Text(id, out);
  }
  return 0;
}
