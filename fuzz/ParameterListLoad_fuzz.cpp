// Arbitrary bytes read as a chunk file (binary, plain or compressed, or XML) from memory
// and loaded into a parameter list of three parameters: an integer and a float (primary
// and secondary forms) and a string. Checks: no crash or overrun; the string keeps
// within the chunk string limit; only non-fatal asserts are reported.
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/ParameterList.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

namespace {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;

void Check(bool condition) {
  if (!condition) std::abort();
}

class IntParameter : public ParameterClass {
 public:
  IntParameter() : ParameterClass("Count", "", 7, false) {}
  void Copy_Value(const ParameterClass&) override {}
  bool Is_Primary_Form() const override { return true; }
  bool Save_Value(ChunkFileWriterClass& writer) const override { return writer.Write_Int32(Value); }
  bool Load_Primary_Value(ChunkFileReaderClass& reader) override { return reader.Read_Int32(Value); }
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
  bool Is_Primary_Form() const override { return false; }
  bool Save_Value(ChunkFileWriterClass& writer) const override { return writer.Write_Float(Value); }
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
  bool Load_Secondary_Value(ChunkFileReaderClass& reader) override {
    char buffer[16];
    const bool ok = reader.Read_String(buffer, sizeof buffer);
    Value = buffer;
    return ok;
  }
  int32_t Get_Parameter_Type() const override { return 11; }
  uint32_t Get_Extra_Memory_Size() const override { return uint32_t(Value.capacity()); }
  uint32_t Get_Memory_Size() const override { return sizeof *this; }
  KW_string Value;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  IntParameter count;
  FloatParameter scale;
  StringParameter texture;
  ParameterListClass list;
  list.Add_Parameter(&count);
  list.Add_Parameter(&scale);
  list.Add_Parameter(&texture);
  MemoryFileClass file("fuzz.chk");
  file.Attach_Buffer(data, uint32_t(size));
  ChunkFileReaderClass reader(&file);
  list.Load(reader);
  Check(reader.Get_Depth() == 0);
  Check(texture.Value.size() <= ChunkFile::MAX_CHUNK_STRING_LENGTH);
  return 0;
}
