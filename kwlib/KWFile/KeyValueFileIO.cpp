/*
 * Moves key-value settings between a KeyValueFileClass object and a file reached through
 * FileClass. The forms that take a name build a local FileClass and hand it to the forms that take
 * a file, which open it only if it is not open yet. A load copies the bytes into memory, records
 * the file's time and name hash, then parses. A save builds its whole text before it touches the
 * file.
 */
#include "KWFile/KeyValueFileIO.h"

#include <sstream>
#include <string>

#include "KWCore/CRC.h"
#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"

bool Load_Key_Value_File(KeyValueFileClass& settings, FileClass& file) {
  if (!file.Is_Open()) file.Open(FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE);
  if (!file.Is_Open()) return false;
  // Read whole: a text larger than Save writes is refused before it is read (a size
  // that does not fit 31 bits reads as negative).
  const int32_t file_size = file.Size();
  if (file_size < 0 || uint64_t(file_size) > KEY_VALUE_MAX_FILE_BYTES) return false;
  MemoryFileClass contents;
  contents.Load_From_File(file, uint32_t(file_size));
  // Recorded before Parse runs, so this step does not depend on whether the text parses.
  settings.Set_File_State(file.Get_Last_Write_Time(), CRC64_String(file.Get_Filename(), 0));
  const char* bytes = reinterpret_cast<const char*>(contents.Get_Buffer());
  const int32_t size = contents.Size();
  std::istringstream stream(bytes == nullptr ? std::string() : std::string(bytes, size_t(size)));
  return settings.Parse(stream);
}

bool Load_Key_Value_File(KeyValueFileClass& settings, const KW_string& name) {
  FileClass file(name);
  return Load_Key_Value_File(settings, file);
}

bool Reload_Key_Value_File_If_Changed(KeyValueFileClass& settings, const KW_string& name) {
  FileClass file(name);
  if (!file.Open(FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE)) return false;
  if (file.Get_Last_Write_Time() == settings.Get_Last_Write_Time() &&
      CRC64_String(file.Get_Filename(), 0) == settings.Get_Name_Hash())
    return false;
  // The file is open by now, so the load reads through this object and opens nothing again.
  return Load_Key_Value_File(settings, file);
}

bool Save_Key_Value_File(const KeyValueFileClass& settings, FileClass& file) {
  std::ostringstream stream;
  if (!settings.Save(stream)) return false;
  const std::string text = stream.str();
  if (!file.Is_Open()) file.Open(FileClass::MODE_WRITE, false, FileClass::ANY_ARCHIVE);
  if (!file.Is_Open()) return false;
  // Empty text counts as saved once the file is open; Write is not called for zero bytes.
  if (text.empty()) return true;
  return file.Write(text.data(), int32_t(text.size())) == int32_t(text.size());
}

bool Save_Key_Value_File(const KeyValueFileClass& settings, const KW_string& name) {
  FileClass file(name);
  return Save_Key_Value_File(settings, file);
}
