// ELF images of modules mapped into a crashed process: program headers and notes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "KWCrash/DumpWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id = Read_Elf_Build_Id([&](uint64_t offset, void* out, size_t length) {
    if (offset > size || length > size - offset) return false;
    memcpy(out, data + offset, length);
    return true;
  });
  return id.size() > size ? 1 : 0;
}
