// The parameters of the ParameterListLoad target, shared with its seed generator so
// that generated lists save under the ids and forms the target loads: an integer
// (primary form; secondary a 16-bit integer), a float (secondary form; primary a
// vector whose X is taken) and a string (primary; secondary a 16-byte buffer).
#pragma once

#include <cstdint>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"

#include "KWFile/ParameterList.h"

namespace fuzz_parameters {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;

// Gives a parameter list three small concrete parameters, each pairing one public Value with the
// chunk reader and writer calls that move it. Save_Value writes just one of a parameter's two
// forms, and Is_Primary_Form names which, so the two must change together. The matching load
// method reads that form back, while the other load method accepts an encoding that Save_Value
// here does not produce. Both load methods store into the same Value and return the reader's
// result.
class IntParameter : public ParameterClass {
 public:
  IntParameter() : ParameterClass("Count", "", 7, false) {}
  void Copy_Value(const ParameterClass&) override {}
  bool Is_Primary_Form() const override { return true; }
  bool Save_Value(ChunkFileWriterClass& writer) const override { return writer.Write_Int32(Value); }
  bool Load_Primary_Value(ChunkFileReaderClass& reader) override { return reader.Read_Int32(Value); }
  // The 16-bit value is widened with its sign, so stored bytes FF FF give -1, not 65535. Value is
  // replaced even when the read fails.
  bool Load_Secondary_Value(ChunkFileReaderClass& reader) override {
    int16_t small = 0;
    const bool ok = reader.Read_Int16(small);
    Value = small;
    return ok;
  }
  int32_t Get_Parameter_Type() const override { return 3; }
  uint32_t Get_Extra_Memory_Size() const override { return 0; }
  uint32_t Get_Memory_Size() const override { return sizeof *this; }
  int32_t Value = 0;
};

class FloatParameter : public ParameterClass {
 public:
  FloatParameter() : ParameterClass("Scale", "", 9, false) {}
  void Copy_Value(const ParameterClass&) override {}
  // False because Save_Value writes a lone float, which Load_Secondary_Value reads; true would
  // describe those four bytes as a vector.
  bool Is_Primary_Form() const override { return false; }
  bool Save_Value(ChunkFileWriterClass& writer) const override { return writer.Write_Float(Value); }
  // Reads a whole vector and drops Y and Z: (1.5, 2, 3) gives 1.5.
  bool Load_Primary_Value(ChunkFileReaderClass& reader) override {
    Vector3 v;
    const bool ok = reader.Read_Vector3(v);
    Value = v.X;
    return ok;
  }
  bool Load_Secondary_Value(ChunkFileReaderClass& reader) override { return reader.Read_Float(Value); }
  int32_t Get_Parameter_Type() const override { return 4; }
  uint32_t Get_Extra_Memory_Size() const override { return 0; }
  uint32_t Get_Memory_Size() const override { return sizeof *this; }
  float Value = 0.0f;
};

class StringParameter : public ParameterClass {
 public:
  StringParameter() : ParameterClass("Texture", "", 0, false) {}
  void Copy_Value(const ParameterClass&) override {}
  bool Is_Primary_Form() const override { return true; }
  bool Save_Value(ChunkFileWriterClass& writer) const override { return writer.Write_String(Value); }
  bool Load_Primary_Value(ChunkFileReaderClass& reader) override { return reader.Read_String(Value); }
  // Passing the buffer's size bounds the read. The assignment stops at a terminator, so at most 15
  // characters fit through this form.
  bool Load_Secondary_Value(ChunkFileReaderClass& reader) override {
    char buffer[16];
    const bool ok = reader.Read_String(buffer, sizeof buffer);
    Value = buffer;
    return ok;
  }
  int32_t Get_Parameter_Type() const override { return 11; }
  // Counts the characters reserved, not those in use, so it can exceed the text's length.
  uint32_t Get_Extra_Memory_Size() const override { return uint32_t(Value.capacity()); }
  uint32_t Get_Memory_Size() const override { return sizeof *this; }
  KW_string Value;
};

}  // namespace fuzz_parameters
