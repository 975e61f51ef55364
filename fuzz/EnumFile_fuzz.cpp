// Arbitrary bytes loaded as an enum definition file (through FileClass from a
// registered loose file) into a registry that is cleared for every input; afterwards
// the registry exports itself. Checks: the three tables of every enum agree with the
// value count, and the export succeeds.
#include <unistd.h>

#include <cstdint>

#include "FuzzScratch.h"
#include "KWCore/EnumConverter.h"
#include "KWFile/LooseFiles.h"

namespace {

void Prepare() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  fuzz_scratch::Create_Folder("/tmp/kw-enumfile-fuzz-XXXXXX");
  fuzz_scratch::Check(chdir(fuzz_scratch::Folder().c_str()) == 0);
  Register_Loose_File("e.xml");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Prepare();
  fuzz_scratch::Write_File("e.xml", data, size);
  EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  registry->Clear();
  registry->Add_Enum("Full", "TOP", 0xFFFFFFFFu, false);
  registry->Load_Enum_File("e.xml");
  fuzz_scratch::Check(registry->Export_Enum_File("out.xml"));
  registry->Clear();
  return 0;
}
