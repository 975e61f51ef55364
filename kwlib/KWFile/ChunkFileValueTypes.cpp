// Names of the chunk value types.
#include <cstring>

#include "KWFile/ChunkFile.h"

namespace ChunkFile {

namespace {

// Name points at a string literal, so a pointer handed out by the lookup stays valid for the whole
// run and is never freed by the caller.
struct ValueTypeName {
  uint8_t Tag;
  const char* Name;
};

// In the order the name lookup compares them.
constexpr ValueTypeName VALUE_TYPE_NAMES[] = {
    {CHUNK_VALUE_INT8, "Int8"},           {CHUNK_VALUE_INT16, "Int16"},
    {CHUNK_VALUE_INT32, "Int32"},         {CHUNK_VALUE_INT64, "Int64"},
    {CHUNK_VALUE_FLOAT, "Float"},         {CHUNK_VALUE_STRING, "String"},
    {CHUNK_VALUE_WSTRING, "Wstring"},     {CHUNK_VALUE_BOOL, "Bool"},
    {CHUNK_VALUE_FACING, "Facing"},       {CHUNK_VALUE_VECTOR2, "Vector2"},
    {CHUNK_VALUE_VECTOR3, "Vector3"},     {CHUNK_VALUE_VECTOR4, "Vector4"},
    {CHUNK_VALUE_QUATERNION, "Quaternion"}, {CHUNK_VALUE_RGBA, "RGBA"},
    {CHUNK_VALUE_BOX3, "Box3"},           {CHUNK_VALUE_ORIENTEDBOX2, "OrientedBox2"},
    {CHUNK_VALUE_CIRCLE, "Circle"},       {CHUNK_VALUE_BITSTREAM, "BitStream"},
    {CHUNK_VALUE_POINTER, "Pointer"},     {CHUNK_VALUE_MATRIX3D, "Matrix3d"},
    {CHUNK_VALUE_MATRIX33, "Matrix33"},   {CHUNK_VALUE_MATRIX22, "Matrix22"},
    {CHUNK_VALUE_VECTOR2I, "Vector2i"},   {CHUNK_VALUE_VECTOR3I, "Vector3i"},
    {CHUNK_VALUE_VECTOR4I, "Vector4i"},   {CHUNK_VALUE_MICROCHUNK, "Microchunk"},
    {CHUNK_VALUE_FLAGS, "Flags"},         {CHUNK_VALUE_RAW, "Raw"},
    {CHUNK_VALUE_TIME, "Time"},           {CHUNK_VALUE_PACKET, "Packet"},
};

}  // namespace

// A linear scan that returns a fixed text for a tag without a row, not null, so the result can go
// straight into a message.
const char* Get_Chunk_Value_Type_Name(uint8_t tag) {
  for (const ValueTypeName& entry : VALUE_TYPE_NAMES)
    if (entry.Tag == tag) return entry.Name;
  return "Unknown";
}

// The reverse lookup compares exactly, case included: "int8" does not find "Int8". "Unknown" has
// no row either, so it reaches the last return like other unmatched names.
uint8_t Get_Chunk_Value_Type(const char* name) {
  // Handled before the loop because strcmp requires two valid strings.
  if (name == nullptr) return CHUNK_VALUE_UNKNOWN;
  for (const ValueTypeName& entry : VALUE_TYPE_NAMES)
    if (std::strcmp(entry.Name, name) == 0) return entry.Tag;
  return CHUNK_VALUE_UNKNOWN;
}

}  // namespace ChunkFile
