// Typed chunk values in every form: binary (untyped, typed; native, byte-swapped) and
// XML, each value written and read back; copies between the forms; the value-type
// names; the shared savers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "KWFile/ChunkFileCopy.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/ChunkBytes.h"
#include "testing/AssertRecorder.h"

namespace chunk_values_test {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;
using chunk_test::Contents;

// A reader over its own copy of the bytes.
struct ReadSource {
  // The file has to outlive the reader that is given its address, so the tests declare the source
  // first and the reader after it.
  explicit ReadSource(const Bytes& bytes) { File.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size())); }
  MemoryFileClass File;
};

// Two streams are the same when both bit positions and the written bytes agree. Buffer sizes are
// left out, so streams with different capacity can still be equal.
bool Same_Stream(const BitStreamClass& a, const BitStreamClass& b) {
  if (a.Get_Write_Bit_Position() != b.Get_Write_Bit_Position() ||
      a.Get_Read_Bit_Position() != b.Get_Read_Bit_Position())
    return false;
  // Rounds the bit count up to whole bytes: 23 written bits give (23 + 7) / 8 = 3. The unused bits
  // of the last byte are therefore compared too.
  const int32_t bytes = (a.Get_Write_Bit_Position() + 7) / 8;
  // An empty stream may have no buffer, and memcmp must not be given a null pointer even for a
  // length of zero, so the count is tested first.
  return bytes == 0 || std::memcmp(a.Get_Buffer_Ptr(), b.Get_Buffer_Ptr(), size_t(bytes)) == 0;
}

// Writes 20 + 3 = 23 bits and reads 4 of them. The stream thus ends inside a byte and has a read
// position other than zero, and both have to survive a round trip.
DynamicBitStreamClass Sample_Stream() {
  DynamicBitStreamClass stream(8);
  stream.Put_Data(0xABCDE, 20);
  stream.Put_Data(0x5, 3);
  stream.Get_Data(4);  // read position 4
  return stream;
}

// The values are chosen to show a lost sign, a narrowed field or two swapped ones: negative ids,
// times above 32 bits, a prefix that needs 16 bits, and flags that differ from each other.
ChunkPacketStruct Sample_Packet() {
  ChunkPacketStruct packet;
  packet.PacketID = 0xFFFFFFF0u;
  packet.PacketType = -3;
  packet.ResendCount = 7;
  packet.FirstSendTime = KWTimeType::From_UInt64(0x123456789ull);
  packet.LastSendTime = KWTimeType::From_UInt64(~0ull);
  packet.AckTime = KWTimeType::From_UInt64(1);
  packet.SenderID = -1;
  packet.PacketCRC = 0xDEADBEEF;
  packet.PacketSizePrefixValue = 0xFFFE;
  packet.Secured = true;
  packet.Compressed = false;
  packet.Stream = Sample_Stream();
  return packet;
}

// Goes member by member, not with memcmp, because padding bytes are undefined and the stream has
// to be compared through Same_Stream.
bool Same_Packet(const ChunkPacketStruct& a, const ChunkPacketStruct& b) {
  return a.PacketID == b.PacketID && a.PacketType == b.PacketType && a.ResendCount == b.ResendCount &&
         a.FirstSendTime == b.FirstSendTime && a.LastSendTime == b.LastSendTime && a.AckTime == b.AckTime &&
         a.SenderID == b.SenderID && a.PacketCRC == b.PacketCRC &&
         a.PacketSizePrefixValue == b.PacketSizePrefixValue && a.Secured == b.Secured &&
         a.Compressed == b.Compressed && Same_Stream(a.Stream, b.Stream);
}

// Compares the object representation, which is stricter than ==: 0.0f and -0.0f differ, and
// padding or a spare W component counts as well. Use it for types whose constructor sets the whole
// object.
template <typename T>
bool Same_Memory(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// One value: how it is written and how it is read back and checked.
struct ValueCase {
  // Serves as the micro chunk's name in the file and as the label in failure messages.
  const char* Name;
  std::function<bool(ChunkFileWriterClass&)> Write;
  // Must consume exactly what Write stored, since Read_All_Values expects no bytes left in the
  // chunk afterwards.
  std::function<bool(ChunkFileReaderClass&)> Read_And_Check;
  // Too large for a micro chunk: written straight into its leaf.
  bool Leaf = false;
};

// Builds the list that drives both the writing and the reading. A case's index becomes its chunk
// and micro chunk id, so both sides must use the list in the same order. The values lean towards
// limits: smallest and largest integers, empty text, characters that XML must escape, and blanks
// at the ends.
std::vector<ValueCase> Value_Cases() {
  using W = ChunkFileWriterClass;
  using R = ChunkFileReaderClass;
  // Static because the lambdas below use it without capturing it and run after this function has
  // returned. Its 1000 bytes are more than the one-byte size in a micro chunk header can state.
  static const KW_string LONG_RAW(1000, 'r');
  std::vector<ValueCase> cases = {
      {"int8", [](W& w) { return w.Write_Int8(-128); },
       [](R& r) { int8_t v = 0; return r.Read_Int8(v) && v == -128; }},
      {"uint8", [](W& w) { return w.Write_UInt8(255); },
       [](R& r) { uint8_t v = 0; return r.Read_UInt8(v) && v == 255; }},
      {"int16", [](W& w) { return w.Write_Int16(-32768); },
       [](R& r) { int16_t v = 0; return r.Read_Int16(v) && v == -32768; }},
      {"uint16", [](W& w) { return w.Write_UInt16(65535); },
       [](R& r) { uint16_t v = 0; return r.Read_UInt16(v) && v == 65535; }},
      {"int32", [](W& w) { return w.Write_Int32(INT32_MIN); },
       [](R& r) { int32_t v = 0; return r.Read_Int32(v) && v == INT32_MIN; }},
      {"uint32", [](W& w) { return w.Write_UInt32(0xFFFFFFFFu); },
       [](R& r) { uint32_t v = 0; return r.Read_UInt32(v) && v == 0xFFFFFFFFu; }},
      {"int64 negative", [](W& w) { return w.Write_Int64(-1234567890123456789ll); },
       [](R& r) { int64_t v = 0; return r.Read_Int64(v) && v == -1234567890123456789ll; }},
      {"uint64 max", [](W& w) { return w.Write_UInt64(UINT64_MAX); },
       [](R& r) { uint64_t v = 0; return r.Read_UInt64(v) && v == UINT64_MAX; }},
      {"uint64 above int64", [](W& w) { return w.Write_UInt64(0x8000000000000001ull); },
       [](R& r) { uint64_t v = 0; return r.Read_UInt64(v) && v == 0x8000000000000001ull; }},
      {"float", [](W& w) { return w.Write_Float(-1024.125f); },
       [](R& r) { float v = 0; return r.Read_Float(v) && v == -1024.125f; }},
      {"bool", [](W& w) { return w.Write_Bool(true) && w.Write_Bool(false); },
       [](R& r) { bool a = false, b = true; return r.Read_Bool(a) && r.Read_Bool(b) && a && !b; }},
      {"time above 2^32", [](W& w) { return w.Write_Time(KWTimeType::From_UInt64(0x1234567890ull)); },
       [](R& r) { KWTimeType t; return r.Read_Time(t) && t.Get_UInt64() == 0x1234567890ull; }},
      {"flags", [](W& w) { return w.Write_Flags(0x81); },
       [](R& r) { uint8_t v = 0; return r.Read_Flags(v) && v == 0x81; }},
      {"pointer", [](W& w) { return w.Write_Pointer(uint32_t(0xFEDCBA98)); },
       [](R& r) { uint32_t v = 0; return r.Read_Pointer(v) && v == 0xFEDCBA98u; }},
      {"string specials", [](W& w) { return w.Write_String("a<b & \"c\" &lt; >"); },
       [](R& r) { KW_string v; return r.Read_String(v) && v == "a<b & \"c\" &lt; >"; }},
      {"string blanks", [](W& w) { return w.Write_String(KW_string("  two  blanks  ")); },
       [](R& r) { KW_string v; return r.Read_String(v) && v == "  two  blanks  "; }},
      {"string empty", [](W& w) { return w.Write_String(""); },
       [](R& r) { KW_string v = "x"; return r.Read_String(v) && v.empty(); }},
      {"wstring non-BMP", [](W& w) { return w.Write_Wstring(u"\u00e9 \U0001F600 <&>"); },
       [](R& r) { KW_wstring v; return r.Read_Wstring(v) && v == u"\u00e9 \U0001F600 <&>"; }},
      {"name", [](W& w) { return w.Write_Name(NameRefClass("Chunk_Name_Test")); },
       [](R& r) { NameRefClass n; return r.Read_Name(n) && n == NameRefClass("Chunk_Name_Test"); }},
      {"vector2", [](W& w) { return w.Write_Vector2(Vector2(1.5f, -2.25f)); },
       [](R& r) { Vector2 v; return r.Read_Vector2(v) && Same_Memory(v, Vector2(1.5f, -2.25f)); }},
      {"vector3", [](W& w) { return w.Write_Vector3(Vector3(1, 2, 3.5f)); },
       [](R& r) { Vector3 v; return r.Read_Vector3(v) && Same_Memory(v, Vector3(1, 2, 3.5f)); }},
      {"vector4", [](W& w) { return w.Write_Vector4(Vector4(1, 2, 3, 4)); },
       [](R& r) { Vector4 v; return r.Read_Vector4(v) && Same_Memory(v, Vector4(1, 2, 3, 4)); }},
      {"vector4 floats", [](W& w) { return w.Write_Vector4(-1, 0.5f, 0, 8); },
       [](R& r) { Vector4 v; return r.Read_Vector4(v) && Same_Memory(v, Vector4(-1, 0.5f, 0, 8)); }},
      {"quaternion", [](W& w) { return w.Write_Quaternion(Quaternion(0, 0, 0.5f, 1)); },
       [](R& r) { Quaternion v; return r.Read_Quaternion(v) && Same_Memory(v, Quaternion(0, 0, 0.5f, 1)); }},
      {"rgba", [](W& w) { return w.Write_RGBA(RGBA(1, 0.5f, 0.25f, 0.125f)); },
       [](R& r) { RGBA v; return r.Read_RGBA(v) && v == RGBA(1, 0.5f, 0.25f, 0.125f); }},
      {"facing", [](W& w) { return w.Write_Facing(Facing(90, -45, 180)); },
       [](R& r) { Facing v; return r.Read_Facing(v) && Same_Memory(v, Facing(90, -45, 180)); }},
      {"circle", [](W& w) { return w.Write_Circle(Circle(Vector2(3, 4), 5)); },
       [](R& r) { Circle v; return r.Read_Circle(v) && Same_Memory(v, Circle(Vector2(3, 4), 5)); }},
      {"box3", [](W& w) { return w.Write_Box3(Box3(Vector3SIMD(1.5f, -2, 8), Vector3SIMD(0.5f, 4, 2))); },
       [](R& r) {
         Box3 v;
         // Puts a stray value into the spare component first. Same_Memory then passes only if the
         // read sets W to what the Vector3SIMD constructor gives it.
         v.Center.W = 7;
         return r.Read_Box3(v) && Same_Memory(v, Box3(Vector3SIMD(1.5f, -2, 8), Vector3SIMD(0.5f, 4, 2)));
       }},
      {"orientedbox2",
       [](W& w) { return w.Write_OrientedBox2(OrientedBox2(Matrix22(0, 1, -1, 0), Vector2(5, 6), Vector2(7, 8))); },
       [](R& r) {
         OrientedBox2 v;
         return r.Read_OrientedBox2(v) &&
                Same_Memory(v, OrientedBox2(Matrix22(0, 1, -1, 0), Vector2(5, 6), Vector2(7, 8)));
       }},
      {"matrix22", [](W& w) { return w.Write_Matrix22(Matrix22(1, 2, 3, 4)); },
       [](R& r) { Matrix22 v; return r.Read_Matrix22(v) && Same_Memory(v, Matrix22(1, 2, 3, 4)); }},
      {"matrix33", [](W& w) { return w.Write_Matrix33(Matrix33(1, 2, 3, 4, 5, 6, 7, 8, 9)); },
       [](R& r) {
         Matrix33 v;
         v.Row[1].W = 5;  // cleared by the read
         return r.Read_Matrix33(v) && Same_Memory(v, Matrix33(1, 2, 3, 4, 5, 6, 7, 8, 9));
       }},
      {"matrix3d",
       [](W& w) {
         Matrix3d m;
         // Gives twelve different values from -5.5 to 5.5, so swapped rows or columns would show.
         // Halves are exact in a float, which allows the check to compare with != and no
         // tolerance.
         for (int i = 0; i < 12; ++i) m.Get_Data()[i] = float(i) - 5.5f;
         return w.Write_Matrix3d(m);
       },
       [](R& r) {
         Matrix3d v;
         if (!r.Read_Matrix3d(v)) return false;
         for (int i = 0; i < 12; ++i)
           if (v.Get_Data()[i] != float(i) - 5.5f) return false;
         return true;
       }},
      {"vector2i", [](W& w) { return w.Write_Vector2i(Vector2i(INT32_MIN, INT32_MAX)); },
       [](R& r) { Vector2i v; return r.Read_Vector2i(v) && Same_Memory(v, Vector2i(INT32_MIN, INT32_MAX)); }},
      {"vector3i", [](W& w) { return w.Write_Vector3i(Vector3i(-1, 0, 1)); },
       [](R& r) { Vector3i v; return r.Read_Vector3i(v) && Same_Memory(v, Vector3i(-1, 0, 1)); }},
      {"vector4i", [](W& w) { return w.Write_Vector4i(Vector4i(1, -2, 3, -4)); },
       [](R& r) { Vector4i v; return r.Read_Vector4i(v) && Same_Memory(v, Vector4i(1, -2, 3, -4)); }},
      {"raw", [](W& w) { return w.Write_Raw("\x00\x01\xFE\xFFraw", 7); },
       [](R& r) {
         char v[7] = {};
         // The data starts with a zero byte, so its length cannot come from strlen. It is passed
         // as 7, and the read has to report the same 7 through count.
         uint32_t count = 0;
         return r.Read_Raw(v, 7, &count) && count == 7 && std::memcmp(v, "\x00\x01\xFE\xFFraw", 7) == 0;
       }},
      {"bitstream", [](W& w) { return w.Write_BitStream(Sample_Stream()); },
       [](R& r) { DynamicBitStreamClass v; return r.Read_BitStream(v) && Same_Stream(v, Sample_Stream()); }},
      {"empty bitstream", [](W& w) { return w.Write_BitStream(DynamicBitStreamClass()); },
       [](R& r) {
         DynamicBitStreamClass v(64);
         // Starts with ten bits in the stream, so the read has to discard old content and the
         // buffer to pass, not just leave an empty target alone.
         v.Put_Data(1, 10);
         return r.Read_BitStream(v) && v.Get_Write_Bit_Position() == 0 && v.Get_Buffer_Size() == 0;
       }},
      {"packet", [](W& w) { return w.Write_Packet(Sample_Packet()); },
       [](R& r) { ChunkPacketStruct v; return r.Read_Packet(v) && Same_Packet(v, Sample_Packet()); }},
      {"raw long", [](W& w) { return w.Write_Raw(LONG_RAW.data(), uint32_t(LONG_RAW.size())); },
       [](R& r) {
         // Read_Raw fills memory the caller provides, so the string gets its full length before
         // its data pointer is passed.
         KW_string v(LONG_RAW.size(), '\0');
         return r.Read_Raw(v.data(), uint32_t(v.size())) && v == LONG_RAW;
       },
       true},
  };
  return cases;
}

struct FileForm {
  const char* Name;
  // Given to the writer alone. The reader is constructed from the file without flags and has to
  // find the form in the bytes themselves.
  uint32_t Flags;
};

// Both byte orders appear with and without tags, and XML is also combined with the typed and
// byte-order bits, to check that those bits do not disturb the text form.
const FileForm FILE_FORMS[] = {
    {"Untyped", 0},
    {"Typed", CHUNK_FLAG_TYPED},
    {"UntypedSwapped", CHUNK_FLAG_BIG_ENDIAN},
    {"TypedSwapped", CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN},
    {"TypedZlibSectioned", CHUNK_FLAG_TYPED | CHUNK_ENCODING_ZLIB | CHUNK_FLAG_SECTIONED},
    {"XML", CHUNK_ENCODING_XML},
    {"XMLTyped", CHUNK_ENCODING_XML | CHUNK_FLAG_TYPED},
    {"XMLSwapped", CHUNK_ENCODING_XML | CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN},
};

// GoogleTest finds this overload through the namespace of FileForm. Without it a failing parameter
// would be printed as raw bytes.
void PrintTo(const FileForm& form, std::ostream* out) { *out << form.Name; }

// Every value in a leaf of its own (id = index + 1), inside a micro chunk (id = index)
// unless it is a leaf value.
Bytes Write_All_Values(uint32_t flags, const std::vector<ValueCase>& cases) {
  MemoryFileClass file;
  ChunkFileWriterClass writer(&file, flags, 6, false);
  EXPECT_TRUE(writer.Is_Valid());
  EXPECT_TRUE(writer.Open_Chunk("Values", 1000));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(writer.Open_Chunk(uint32_t(i + 1)));
    if (cases[i].Leaf) {
      EXPECT_TRUE(cases[i].Write(writer)) << cases[i].Name;
    } else {
      // The micro chunk id is a single byte, so the index is narrowed here and in the same way in
      // Read_All_Values. Ids would repeat from the 257th case on.
      EXPECT_TRUE(writer.Open_Micro_Chunk(cases[i].Name, uint8_t(i))) << cases[i].Name;
      EXPECT_TRUE(cases[i].Write(writer)) << cases[i].Name;
      EXPECT_TRUE(writer.Close_Micro_Chunk()) << cases[i].Name;
    }
    EXPECT_TRUE(writer.Close_Chunk());
  }
  EXPECT_TRUE(writer.Close_Chunk());
  // Has to come before Contents: the writer is still alive at the return, so nothing can be left
  // for its destructor to complete.
  EXPECT_TRUE(writer.Finish());
  return Contents(file);
}

// Walks the tree in the order Write_All_Values built it. A failed ASSERT leaves this function but
// not the calling test, which goes on with its next step.
void Read_All_Values(const Bytes& bytes, const std::vector<ValueCase>& cases, const char* form) {
  ReadSource source(bytes);
  ChunkFileReaderClass reader(&source.File);
  ASSERT_TRUE(reader.Is_Valid()) << form;
  ASSERT_TRUE(reader.Open_Chunk());
  EXPECT_EQ(reader.Get_Current_Chunk_ID(), 1000u);
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(reader.Open_Chunk()) << cases[i].Name;
    EXPECT_EQ(reader.Get_Current_Chunk_ID(), i + 1);
    if (!cases[i].Leaf) {
      ASSERT_TRUE(reader.Open_Micro_Chunk()) << cases[i].Name;
      EXPECT_EQ(reader.Get_Current_Micro_Chunk_ID(), uint8_t(i));
    }
    EXPECT_TRUE(cases[i].Read_And_Check(reader)) << form << ": " << cases[i].Name;
    // Catches a read that returns the right value but takes too few bytes, which a comparison of
    // values alone would miss.
    EXPECT_EQ(reader.Get_Chunk_Bytes_Left(), 0u) << form << ": " << cases[i].Name;
    // Also reached for leaf cases, where no micro chunk was opened, so its result is not checked.
    reader.Close_Micro_Chunk();
    EXPECT_TRUE(reader.Close_Chunk());
  }
  // No chunk may follow the last case inside chunk 1000, and after that one is closed none may
  // follow at the top level. This catches surplus chunks a copy might add.
  EXPECT_FALSE(reader.Open_Chunk());
  EXPECT_TRUE(reader.Close_Chunk());
  EXPECT_FALSE(reader.Open_Chunk());
}

// Carries no state; it exists to bind the parameter type for the TEST_P bodies.
class ChunkValueRoundTripTest : public ::testing::TestWithParam<FileForm> {};

TEST_P(ChunkValueRoundTripTest, EveryTypeReadsBack) {
  // Created ahead of the write and the read so that both fall within its lifetime. Its count must
  // still be zero at the end.
  AssertRecorder recorder;
  const std::vector<ValueCase> cases = Value_Cases();
  const Bytes bytes = Write_All_Values(GetParam().Flags, cases);
  Read_All_Values(bytes, cases, GetParam().Name);
  EXPECT_EQ(recorder.Count(), 0u);
}

// The copy of every form into typed binary, XML and back reads the same values.
TEST_P(ChunkValueRoundTripTest, CopiesReadBack) {
  const FileForm& form = GetParam();
  const std::vector<ValueCase> cases = Value_Cases();
  const Bytes bytes = Write_All_Values(form.Flags, cases);
  // XML counts as typed even without the typed bit, so the plain XML form is expected to copy.
  // Untyped and UntypedSwapped have neither bit and give false.
  const bool typed = (form.Flags & (CHUNK_FLAG_TYPED | CHUNK_ENCODING_XML)) != 0;
  // The casts give the braced list one element type, which the loop needs to deduce it.
  for (uint32_t target : {uint32_t(CHUNK_FLAG_TYPED), uint32_t(CHUNK_ENCODING_XML),
                          uint32_t(CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN)}) {
    ReadSource source(bytes);
    ChunkFileReaderClass reader(&source.File);
    MemoryFileClass copy;
    ChunkFileWriterClass writer(&copy, target);
    // The three targets need to know the type of a value, so a copy from an untyped source has to
    // return false and one from a typed source true.
    ASSERT_EQ(Copy_Chunk_File(writer, reader), typed) << form.Name << " into " << target;
    // Expected to succeed after a refused copy as well, since a refusal must leave the writer
    // usable.
    ASSERT_TRUE(writer.Finish());
    if (typed) Read_All_Values(Contents(copy), cases, form.Name);
  }
}

// The lambda names the instances after their form, as in EveryTypeReadsBack/XML, where GoogleTest
// would otherwise number them. The names must therefore be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Forms, ChunkValueRoundTripTest, ::testing::ValuesIn(FILE_FORMS),
                         [](const ::testing::TestParamInfo<FileForm>& info) { return std::string(info.param.Name); });

// Typed binary -> XML -> typed binary through Copy_Chunk_File gives the same bytes.
TEST(ChunkValueCopyTest, BinaryThroughXMLGivesTheSameBytes) {
  const std::vector<ValueCase> cases = Value_Cases();
  for (uint32_t flags : {uint32_t(CHUNK_FLAG_TYPED), uint32_t(CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN)}) {
    // Comparing bytes asks more than reading values back: ids, tags, nesting and the exact bits of
    // the floats have to come through the text too.
    const Bytes original = Write_All_Values(flags, cases);
    MemoryFileClass xml;
    {
      // The inner block destroys reader and writer before the next stage takes the contents of the
      // XML file.
      ReadSource source(original);
      ChunkFileReaderClass reader(&source.File);
      ChunkFileWriterClass writer(&xml, CHUNK_ENCODING_XML);
      ASSERT_TRUE(Copy_Chunk_File(writer, reader));
      ASSERT_TRUE(writer.Finish());
    }
    MemoryFileClass binary;
    {
      ReadSource source(Contents(xml));
      ChunkFileReaderClass reader(&source.File);
      // Makes sure the middle stage really is XML. Otherwise a plain binary copy could pass this
      // test without touching the text form.
      ASSERT_TRUE(reader.Is_XML());
      // Takes the same flags as the first file, because the bytes can match only if the byte order
      // is the same.
      ChunkFileWriterClass writer(&binary, flags);
      ASSERT_TRUE(Copy_Chunk_File(writer, reader));
      ASSERT_TRUE(writer.Finish());
    }
    EXPECT_TRUE(Contents(binary) == original) << flags;
  }
}

// The deepest tree a binary file may hold (255 open chunks, a micro chunk in the leaf)
// copied into XML reads back: the XML form nests a few levels more than its chunks.
TEST(ChunkValueCopyTest, TheDeepestTreeCopiedThroughXMLReadsBack) {
  constexpr int OPEN_CHUNKS = MAX_CHUNK_DEPTH - 1;
  for (uint32_t flags : {uint32_t(CHUNK_FLAG_TYPED), uint32_t(CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN)}) {
    MemoryFileClass deep;
    {
      ChunkFileWriterClass writer(&deep, flags);
      // The id grows with the depth, from 1 to 255, so a level lost or doubled on the way changes
      // the bytes. The depth is also printed on failure.
      for (int i = 0; i < OPEN_CHUNKS; ++i) ASSERT_TRUE(writer.Open_Chunk(uint32_t(i + 1))) << i;
      ASSERT_TRUE(writer.Open_Micro_Chunk(7));
      ASSERT_TRUE(writer.Write_UInt32(0xDEADBEEFu));
      // The micro chunk sits in the innermost chunk and is closed before it; then the loop closes
      // as many chunks as were opened, from the inside out.
      ASSERT_TRUE(writer.Close_Micro_Chunk());
      for (int i = 0; i < OPEN_CHUNKS; ++i) ASSERT_TRUE(writer.Close_Chunk()) << i;
      ASSERT_TRUE(writer.Finish());
    }
    const Bytes original = Contents(deep);
    MemoryFileClass xml;
    {
      ReadSource source(original);
      ChunkFileReaderClass reader(&source.File);
      ChunkFileWriterClass writer(&xml, CHUNK_ENCODING_XML);
      ASSERT_TRUE(Copy_Chunk_File(writer, reader));
      ASSERT_TRUE(writer.Finish());
    }
    MemoryFileClass binary;
    {
      ReadSource source(Contents(xml));
      ChunkFileReaderClass reader(&source.File);
      // Checked ahead of the copy so that nesting too deep for the parser is reported as such and
      // not as a failed copy.
      ASSERT_TRUE(reader.Is_Valid()) << "the XML copy does not parse";
      ChunkFileWriterClass writer(&binary, flags);
      ASSERT_TRUE(Copy_Chunk_File(writer, reader));
      ASSERT_TRUE(writer.Finish());
    }
    EXPECT_TRUE(Contents(binary) == original) << flags;
  }
}

// Copying a typed file into an untyped writer drops every tag: the copy holds the
// bytes an untyped writer stores for the same values.
TEST(ChunkValueCopyTest, TypedIntoUntypedDropsTags) {
  const std::vector<ValueCase> cases = Value_Cases();
  // The copy keeps the byte order of its source, so the difference between the two files is
  // limited to the tags.
  for (uint32_t order : {0u, uint32_t(CHUNK_FLAG_BIG_ENDIAN)}) {
    const Bytes typed = Write_All_Values(CHUNK_FLAG_TYPED | order, cases);
    ReadSource source(typed);
    ChunkFileReaderClass reader(&source.File);
    MemoryFileClass copy;
    ChunkFileWriterClass writer(&copy, order);
    ASSERT_TRUE(Copy_Chunk_File(writer, reader));
    ASSERT_TRUE(writer.Finish());
    // The expected bytes come from writing the same cases directly in untyped form. Sizes in the
    // headers must have shrunk with the dropped tags to match.
    EXPECT_TRUE(Contents(copy) == Write_All_Values(order, cases)) << order;
    // Pins a lasting effect on the reader: after such a copy its tag checks are suspended, so code
    // that goes on using it cannot count on a type mismatch being reported.
    EXPECT_TRUE(reader.Are_Tag_Checks_Suspended());
  }
}

TEST(ChunkValueCopyTest, UntypedReaderWithTypedWriterIsRefused) {
  const Bytes untyped = Write_All_Values(0, Value_Cases());
  for (uint32_t target : {uint32_t(CHUNK_FLAG_TYPED), uint32_t(CHUNK_ENCODING_XML)}) {
    ReadSource source(untyped);
    ChunkFileReaderClass reader(&source.File);
    MemoryFileClass copy;
    ChunkFileWriterClass writer(&copy, target);
    EXPECT_FALSE(Copy_Chunk_File(writer, reader));
    // The refusal comes before the first chunk is opened, not halfway through the file.
    EXPECT_EQ(reader.Get_Chunks_Opened(), 0u);
  }
  // Untyped into untyped copies each leaf as its bytes.
  ReadSource source(untyped);
  ChunkFileReaderClass reader(&source.File);
  MemoryFileClass copy;
  ChunkFileWriterClass writer(&copy, 0);
  EXPECT_TRUE(Copy_Chunk_File(writer, reader));
  writer.Finish();
  // Byte equality includes the micro chunk headers, which lie inside the leaf and travel with its
  // bytes.
  EXPECT_TRUE(Contents(copy) == untyped);
}

// A tag of no type stops the copy with false instead of reading value bytes as tags.
TEST(ChunkValueCopyTest, UnknownTagFailsTheCopy) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, CHUNK_FLAG_TYPED);
    writer.Open_Chunk(1);
    writer.Write_Int32(5);
    // 49 belongs to no type, while 34 is the Int32 tag and four bytes follow it. A copy that
    // merely skipped the unknown byte would find a well-formed Int32 and wrongly succeed.
    const uint8_t unknown[] = {49, 34, 1, 2, 3, 4};
    // Write stores the bytes as they are and adds no tag, which is what lets the test plant a bad
    // one.
    writer.Write(unknown, sizeof unknown);
    writer.Close_Chunk();
    // A well-formed chunk follows, so that success with the last chunk cannot hide the failure in
    // the first.
    writer.Open_Chunk(2);
    writer.Write_Int32(6);
    writer.Close_Chunk();
  }
  ReadSource source(Contents(file));
  ChunkFileReaderClass reader(&source.File);
  MemoryFileClass copy;
  ChunkFileWriterClass writer(&copy, CHUNK_FLAG_TYPED);
  EXPECT_FALSE(Copy_Chunk_File(writer, reader));
  // A failed copy still closes what it opened on both sides, so neither object is left inside a
  // chunk.
  EXPECT_EQ(reader.Get_Depth(), 0);
  EXPECT_EQ(writer.Get_Depth(), 0);
}

TEST(ChunkValueTest, FloatReadAsInt32Fails) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, CHUNK_FLAG_TYPED);
    writer.Open_Chunk(1);
    writer.Write_Float(1.5f);
    writer.Close_Chunk();
  }
  ReadSource source(Contents(file));
  ChunkFileReaderClass reader(&source.File);
  ASSERT_TRUE(reader.Open_Chunk());
  // A value other than zero shows that the failed read leaves its target untouched instead of
  // clearing it.
  int32_t value = 77;
  EXPECT_FALSE(reader.Read_Int32(value));
  EXPECT_EQ(value, 77);
  // The leaf holds 1 tag byte and 4 value bytes, and 4 remain. A failed read is therefore not
  // rewound, and a second attempt would start at the value, not at its tag.
  EXPECT_EQ(reader.Get_Chunk_Bytes_Left(), 4u) << "the tag is consumed";
}

TEST(ChunkValueTest, BitStreamBoundsComeFromTheChunk) {
  struct Case {
    const char* Name;
    // Holds the write position and the read position, four bytes each with the low byte first,
    // then the stream's bytes. 9 bits need (9 + 7) / 8 = 2 bytes and two are there; 17 bits need
    // 3, so two are too few. 0x7FFFFFFF bits would need 268435456 bytes in a chunk that holds 2.
    Bytes Value;  // after the tag
    bool Ok;
  };
  const Case cases[] = {
      {"bytes in the chunk", {9, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x01}, true},
      {"write position beyond INT32_MAX", {0, 0, 0, 0x80, 0, 0, 0, 0}, false},
      {"read position beyond INT32_MAX", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"bytes beyond the chunk", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0, 1, 2}, false},
      {"one byte missing", {17, 0, 0, 0, 0, 0, 0, 0, 1, 2}, false},
      {"read position past the bytes", {8, 0, 0, 0, 100, 0, 0, 0, 0xAA}, true},
  };
  for (const Case& c : cases) {
    MemoryFileClass file;
    {
      ChunkFileWriterClass writer(&file, CHUNK_FLAG_TYPED);
      writer.Open_Chunk(1);
      const uint8_t tag = CHUNK_VALUE_BITSTREAM;
      // The tag and the value are written by hand because Write_BitStream takes a real stream,
      // which cannot express these positions.
      writer.Write(&tag, 1);
      writer.Write(c.Value.data(), uint32_t(c.Value.size()));
      writer.Close_Chunk();
    }
    ReadSource source(Contents(file));
    ChunkFileReaderClass reader(&source.File);
    ASSERT_TRUE(reader.Open_Chunk());
    DynamicBitStreamClass stream(4);
    EXPECT_EQ(reader.Read_BitStream(stream), c.Ok) << c.Name;
    // The case is picked by its name, so this text must change together with the table or the
    // extra checks no longer run.
    if (std::strcmp(c.Name, "read position past the bytes") == 0) {
      AssertRecorder recorder;
      EXPECT_EQ(stream.Get_Write_Bit_Position(), 8);
      // The stored read position of 100 is not kept. With 8 bits written it has to end up at the
      // number of readable bits, where a further read fails.
      EXPECT_EQ(stream.Get_Read_Bit_Position(), stream.Get_Readable_Bits());
      uint32_t bits = 0;
      EXPECT_FALSE(stream.Get_Data_Checked(1, bits)) << "reads fail as at the end";
    }
  }
}

TEST(ChunkValueTest, TypeNames) {
  struct Case {
    uint8_t Tag;
    const char* Name;
  };
  // Tags are stored in files, so they are spelled out as numbers here. Renumbering a constant then
  // fails the test, even though the code would still agree with itself.
  const Case cases[] = {
      {32, "Int8"},     {33, "Int16"},     {34, "Int32"},      {35, "Int64"},         {36, "Float"},
      {37, "String"},   {38, "Wstring"},   {39, "Bool"},       {40, "Vector2"},       {41, "Vector3"},
      {42, "Vector4"},  {43, "Quaternion"}, {44, "RGBA"},      {45, "BitStream"},     {46, "Pointer"},
      {47, "Matrix3d"}, {48, "Vector2i"},  {50, "Vector4i"},   {51, "Microchunk"},    {52, "Flags"},
      {53, "Raw"},      {54, "Facing"},    {55, "Time"},       {56, "Matrix33"},      {59, "Vector3i"},
      {60, "Box3"},     {61, "Circle"},    {62, "OrientedBox2"}, {63, "Matrix22"},    {64, "Packet"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(Get_Chunk_Value_Type_Name(c.Tag), c.Name);
    EXPECT_EQ(Get_Chunk_Value_Type(c.Name), c.Tag) << c.Name;
  }
  // Covers the gaps at 49, 57 and 58 and the neighbours of the range, 31 and 65. 65 is also what
  // the reverse lookup returns for a name it does not find.
  for (uint8_t tag : {0, 31, 49, 57, 58, 65, 255}) EXPECT_STREQ(Get_Chunk_Value_Type_Name(tag), "Unknown");
  for (const char* name : {"Unknown", "int8", "MicroChunk", "Chunk", "", "Int8 "})
    EXPECT_EQ(Get_Chunk_Value_Type(name), 65) << name;
  EXPECT_EQ(Get_Chunk_Value_Type(nullptr), 65);
}

class ChunkPairVectorTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ChunkPairVectorTest, PairsReadBack) {
  // Includes the largest value, zero and a number with just the top bit set, which would show a
  // detour through a signed type.
  const UInt32PairVector pairs = {{1, 2}, {0xFFFFFFFFu, 0}, {7, 0x80000000u}};
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, GetParam());
    writer.Open_Chunk(9);  // another id at the same level is skipped
    writer.Write_Int32(1);
    writer.Close_Chunk();
    EXPECT_TRUE(Save_UInt32_Pair_Vector(pairs, writer));
    // A second save at the same level adds another chunk. The load has to gather both, giving the
    // three pairs followed by {3, 4}.
    EXPECT_TRUE(Save_UInt32_Pair_Vector({{3, 4}}, writer));
    EXPECT_TRUE(writer.Finish());
  }
  ReadSource source(Contents(file));
  ChunkFileReaderClass reader(&source.File);
  // The pair already present must be gone afterwards: loading replaces the content and does not
  // append to it.
  UInt32PairVector loaded = {{99, 99}};
  EXPECT_TRUE(Load_UInt32_Pair_Vector(loaded, reader));
  UInt32PairVector expected = pairs;
  expected.emplace_back(3, 4);
  EXPECT_EQ(loaded, expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, ChunkPairVectorTest,
                         ::testing::Values(0u, uint32_t(CHUNK_FLAG_TYPED), uint32_t(CHUNK_FLAG_BIG_ENDIAN),
                                           uint32_t(CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN),
                                           uint32_t(CHUNK_ENCODING_XML)));

TEST(ChunkPairVectorTest, AnEntryOfAnotherIdFails) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, CHUNK_FLAG_TYPED);
    // Chunk 0 takes the place of the saved vector and chunk 1 that of an entry. The entry is empty
    // and loads as {0, 0}; chunk 2 then makes the load fail.
    writer.Open_Chunk(0);
    writer.Open_Chunk(1);
    writer.Close_Chunk();
    writer.Open_Chunk(2);
    writer.Close_Chunk();
    writer.Close_Chunk();
  }
  ReadSource source(Contents(file));
  ChunkFileReaderClass reader(&source.File);
  UInt32PairVector loaded;
  EXPECT_FALSE(Load_UInt32_Pair_Vector(loaded, reader));
  // The entry read before the failure stays in the vector, so a caller has to look at the result
  // and not at whether the vector is empty.
  EXPECT_EQ(loaded, (UInt32PairVector{{0, 0}}));
  EXPECT_EQ(reader.Get_Depth(), 0);
}

TEST(ChunkValueTest, Int64PairAndMicroChunkAsRaw) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, 0);
    writer.Open_Chunk(1);
    EXPECT_TRUE(Write_Int64_Pair_Micro_Chunk(writer, 4, -1, 0x0102030405060708ll));
    // An empty micro chunk checks that a raw copy of zero bytes succeeds and still leaves a header
    // in the target.
    writer.Open_Micro_Chunk(5);
    writer.Close_Micro_Chunk();
    writer.Close_Chunk();
  }
  ReadSource source(Contents(file));
  ChunkFileReaderClass reader(&source.File);
  MemoryFileClass copy;
  ChunkFileWriterClass writer(&copy, 0);
  ASSERT_TRUE(reader.Open_Chunk());
  writer.Open_Chunk(1);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reader.Open_Micro_Chunk());
    writer.Open_Micro_Chunk(reader.Get_Current_Micro_Chunk_ID());
    // Copies the content alone. The caller opens and closes the micro chunk on both sides and
    // carries the id over.
    EXPECT_TRUE(Copy_Micro_Chunk_As_Raw(writer, reader));
    writer.Close_Micro_Chunk();
    reader.Close_Micro_Chunk();
  }
  writer.Close_Chunk();
  writer.Finish();
  EXPECT_TRUE(Contents(copy) == Contents(file));
  const Bytes bytes = Contents(file);
  // The first micro chunk starts at byte 44 and takes 18 bytes: 2 of header and two 8-byte
  // integers.
  const Bytes micro(bytes.begin() + 44, bytes.begin() + 44 + 18);
  // Id 4 and size 16 come first, then eight 0xFF bytes for -1, then the second number with its low
  // byte, 8, in front.
  EXPECT_EQ(micro, (Bytes{4, 16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 8, 7, 6, 5, 4, 3, 2, 1}));
}

}  // namespace chunk_values_test
