/*
 * Keeps a list of parameter pointers, looks entries up, prints them as a table, copies values
 * between lists and stores them as chunks. Save writes two chunks for a parameter, first the ID
 * and then the value in primary or secondary form. Load relies on that order, because a value
 * chunk is matched by the last ID read. Names are compared without regard to case.
 */
#include "KWFile/ParameterList.h"

#include <iterator>

#include "platform/MemoryHelpers.h"

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;

namespace {

constexpr const char* PARAMETER_TYPE_NAMES[] = {
    "Boolean",       "RGBA",         "Vector3",        "Integer",       "Float",
    "String",        "Keyed Boolean", "Keyed RGBA",    "Keyed Vector3", "Keyed Integer",
    "Keyed Float",   "Texture Name", "Shader Name",    "UV and dUV",    "Keyed UV and dUV",
    "Shape",         "Enumeration",  "UV/dUV List",    "Vector4",       "Bitfield",
    "Buffer Reference",
};
// The type number is the index into the table, so a new type needs its name at the same place.
static_assert(std::size(PARAMETER_TYPE_NAMES) == PARAMETER_TYPE_COUNT);

constexpr uint32_t CHUNK_PARAMETER_ID = 0;
constexpr uint32_t CHUNK_PRIMARY_VALUE = 1;
constexpr uint32_t CHUNK_SECONDARY_VALUE = 2;

bool Same_Name(const KW_string& a, const KW_string& b) {
  return Compare_Strings_No_Case(a.c_str(), b.c_str()) == 0;
}

}  // namespace

const char* Get_Parameter_Type_Name(int32_t type) {
  return type >= 0 && type < PARAMETER_TYPE_COUNT ? PARAMETER_TYPE_NAMES[type] : "";
}

void ParameterClass::Print_Row(FILE* out) const {
  std::fprintf(out, "|%s|%s|%s|\n", Name.c_str(), Get_Parameter_Type_Name(Get_Parameter_Type()),
               Description.c_str());
}

ParameterClass* ParameterListClass::Get_Parameter(int32_t index) const {
  if (index < 0 || index >= Get_Count()) return nullptr;
  return Parameters[size_t(index)];
}

int32_t ParameterListClass::Find_Parameter(const char* name) const {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < Parameters.size(); ++i)
    if (Compare_Strings_No_Case(Parameters[i]->Name.c_str(), name) == 0) return int32_t(i);
  return -1;
}

void ParameterListClass::Print_Table(FILE* out) const {
  std::fprintf(out, "|Parameter Name|Parameter Type|Parameter Description|\n");
  for (const ParameterClass* parameter : Parameters) parameter->Print_Row(out);
}

bool ParameterListClass::Save(ChunkFileWriterClass& writer) const {
  bool ok = true;
  for (const ParameterClass* parameter : Parameters) {
    // Transient parameters are skipped before the ID check, so they may keep ID -1.
    if (parameter->Transient != 0) continue;
    // Stops the save at once; chunks of earlier parameters have already been written.
    if (parameter->ID == -1) return false;
    // The call stands to the left of ok so that it still runs after a failure, which keeps each
    // open paired with a close.
    ok = writer.Open_Chunk(CHUNK_PARAMETER_ID) && ok;
    ok = writer.Write_Int32(parameter->ID) && ok;
    ok = writer.Close_Chunk() && ok;
    ok = writer.Open_Chunk(parameter->Is_Primary_Form() ? CHUNK_PRIMARY_VALUE : CHUNK_SECONDARY_VALUE) && ok;
    ok = parameter->Save_Value(writer) && ok;
    ok = writer.Close_Chunk() && ok;
  }
  return ok;
}

bool ParameterListClass::Load(ChunkFileReaderClass& reader) {
  bool ok = true;
  int32_t current_id = 0;
  while (reader.Open_Chunk()) {
    const uint32_t chunk = reader.Get_Current_Chunk_ID();
    if (chunk == CHUNK_PARAMETER_ID) {
      // Read as written (a signed typed value), so typed and XML files load too.
      ok = reader.Read_Int32(current_id) && ok;
    } else if (chunk == CHUNK_PRIMARY_VALUE || chunk == CHUNK_SECONDARY_VALUE) {
      // Only the first parameter with the ID takes the value; if none has it, the chunk is closed
      // unread and loading goes on.
      for (ParameterClass* parameter : Parameters) {
        if (parameter->ID != current_id) continue;
        ok = (chunk == CHUNK_PRIMARY_VALUE ? parameter->Load_Primary_Value(reader)
                                           : parameter->Load_Secondary_Value(reader)) &&
             ok;
        break;
      }
    } else {
      reader.Close_Chunk();
      return false;
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

void ParameterListClass::Copy_Values(const ParameterListClass& other) {
  // Entries are paired by index, so lists of different length copy nothing at all.
  if (other.Parameters.size() != Parameters.size()) return;
  for (size_t i = 0; i < Parameters.size(); ++i) Parameters[i]->Copy_Value(*other.Parameters[i]);
}

// Every parameter with a matching name gets the value; if the source holds a name twice, the later
// entry is copied last.
void ParameterListClass::Copy_Values_By_Name(const ParameterListClass& other) {
  for (const ParameterClass* source : other.Parameters)
    for (ParameterClass* parameter : Parameters)
      if (Same_Name(parameter->Name, source->Name)) parameter->Copy_Value(*source);
}

uint32_t ParameterListClass::Get_Memory_Size() const {
  // Counts reserved slots rather than used ones, at 4 bytes each.
  uint32_t size = uint32_t(4 * Parameters.capacity());
  for (const ParameterClass* parameter : Parameters)
    size += parameter->Get_Memory_Size() + parameter->Get_Extra_Memory_Size();
  return size;
}
