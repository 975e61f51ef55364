// The file forms of KeyValueFileClass (KWCore/KeyValueFile.h), which sits below the
// file classes and keeps only their state (the file's last-write time and the CRC-64 of
// its name).
//
// - Load_Key_Value_File (file): opens a file that is not open yet for reading (mode 0,
//   any archive, as FileClass resolves names); false when it still is not open.
//   Otherwise reads the whole file, records its last-write time and name hash, and
//   returns what Parse returns. A file that does not open, or holds more than
//   KEY_VALUE_MAX_FILE_BYTES (then nothing of it is read), leaves the entries as they
//   were and gives false.
// - Reload_Key_Value_File_If_Changed (name): false when the file does not open, or when
//   its last-write time and name hash equal the recorded ones (nothing happens); else
//   the result of Load_Key_Value_File.
// - Save_Key_Value_File (file): the text of KeyValueFileClass::Save written to the
//   file, which is opened for writing (mode 1) when it is not open; true only when every
//   byte was written. When Save refuses the entries (what a load would not read back),
//   false and the file is neither opened nor written.
//
// Thread safety: as KeyValueFileClass and FileClass (one thread per object).
#pragma once

#include "KWCore/KeyValueFile.h"
#include "platform/Types.h"

class FileClass;

bool Load_Key_Value_File(KeyValueFileClass& settings, FileClass& file);
bool Load_Key_Value_File(KeyValueFileClass& settings, const KW_string& name);
bool Reload_Key_Value_File_If_Changed(KeyValueFileClass& settings, const KW_string& name);
bool Save_Key_Value_File(const KeyValueFileClass& settings, FileClass& file);
bool Save_Key_Value_File(const KeyValueFileClass& settings, const KW_string& name);
