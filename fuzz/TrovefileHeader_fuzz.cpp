// Arbitrary bytes opened as an archive, in every load mode, with and without an
// encryptor factory, then every sub-file read in pieces, sought and imaged. Open must
// fail cleanly or give tables whose every read stays within the sub-file's size; an
// assert that the bytes reach must never be fatal.
//
// The archive reader opens archives by name, so the bytes go to a file in a private
// scratch folder (created once, removed at exit).
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KWCore/Assert.h"
#include "KWFile/Encryptor.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/Trovefile.h"
#include "driver/QuietAsserts.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Archive_Path;

void Remove_Scratch() {
  std::error_code error;
  std::filesystem::remove_all(std::filesystem::path(Archive_Path).parent_path(), error);
}

void Write_Archive(const uint8_t* data, size_t size) {
  std::ofstream out(Archive_Path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

void Exercise_Subfile(TrovefileClass& archive, int32_t index) {
  const TrovefileRecordStruct* record = archive.Get_Record(index);
  Check(record != nullptr);
  KW_string name;
  archive.Get_Subfile_Name(index, name);
  Check(name.size() <= TROVEFILE_MAX_NAME_LENGTH);
  archive.Find_Subfile_Index(name);

  const int32_t handle = archive.Open_Subfile_File(index);
  if (handle == -1) return;
  std::unique_ptr<FileClass> object = Take_Subfile_Object(handle);
  Check(object != nullptr);
  uint8_t buffer[97];
  uint64_t total = 0;
  // A sub-file never yields more than its size; reads of the file stop at its end.
  for (int guard = 0; guard < 4096; ++guard) {
    const int32_t count = archive.Read_Subfile(index, object.get(), buffer, sizeof buffer);
    if (count <= 0) break;
    Check(count <= int32_t(sizeof buffer));
    total += uint32_t(count);
    Check(total <= record->Size);
  }
  const int32_t end = archive.Seek_Subfile(index, object.get(), 0, 2);
  Check(end == -1 || uint32_t(end) <= record->Size);
  Check(archive.Seek_Subfile(index, nullptr, 5, 0) <= int32_t(record->Size) ||
        record->Size > uint32_t(INT32_MAX));
  object->Close();

  if (const uint8_t* image = archive.Get_Data_Image(index)) {
    volatile uint8_t sink = 0;
    for (uint32_t i = 0; i < record->Size; i += 61) sink = sink + image[i];
    if (record->Size > 0) sink = sink + image[record->Size - 1];
    Check(archive.Free_Data_Image(image));
  }
  if (const uint8_t* image = archive.Load_Data_Image(index)) {
    volatile uint8_t sink = image[record->Size - 1];
    (void)sink;
    Check(archive.Free_Data_Image(image));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  Set_Trovefile_Key_From_String(TROVEFILE_KEY_TEXT_DEFAULT);
  Set_Trovefile_IV_From_String(TROVEFILE_IV_TEXT_DEFAULT);
  char folder[] = "/tmp/kw-trovefile-fuzz-XXXXXX";
  if (mkdtemp(folder) == nullptr) std::abort();
  Archive_Path = std::string(folder) + "/fuzz.trv";
  std::atexit(&Remove_Scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Write_Archive(data, size);
  Register_Loose_File(Archive_Path.c_str());
  const RefCountPtr<TrovefileEncryptorFactoryClass> factory(new TrovefileEncryptorFactoryClass());
  for (const bool with_factory : {true, false}) {
    for (int32_t mode = TROVEFILE_LOAD_STREAM; mode <= TROVEFILE_LOAD_HEADER_ONLY; ++mode) {
      TrovefileClass archive(with_factory ? factory : RefCountPtr<TrovefileEncryptorFactoryClass>());
      if (!archive.Open(Archive_Path, mode)) {
        Check(archive.Get_File_Count() == 0);
        Check(archive.Get_Load_Mode() == TROVEFILE_NOT_OPEN);
        continue;
      }
      Check(archive.Get_File_Count() > 0);
      const uint32_t count = archive.Get_File_Count() < 64 ? archive.Get_File_Count() : 64;
      for (uint32_t i = 0; i < count; ++i) Exercise_Subfile(archive, int32_t(i));
      Check(archive.Close());
    }
  }
  std::vector<KW_string> names;
  Read_Trovefile_Names(Archive_Path, names);
  return 0;
}
