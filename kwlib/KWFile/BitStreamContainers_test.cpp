/*
 * Each test packs a count and its elements into a growing writer, then reads them back through the
 * container helpers and compares both the values and the bit position reached. Neither the count
 * width nor the element width or quantiser number is stored in these untagged streams, so every
 * read has to repeat what the writes used. Readers borrow the writer's buffer and start at bit 0,
 * which lets one written stream be checked through several container types. Failure cases check
 * what was appended before the stop and whether the position moved.
 */
#include "KWFile/BitStreamContainers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <set>
#include <vector>

#include "testing/AssertRecorder.h"

namespace {

// A fixed reader over exactly the bits `writer` wrote.
BitStreamClass Reader_Of(const DynamicBitStreamClass& writer) {
  // The write position becomes the readable end, so leftover bytes of the grown buffer cannot be
  // read as data. The writer must outlive the reader and not grow meanwhile, since growing
  // replaces the buffer. Returning the temporary directly is required because the stream's copy
  // constructor is deleted.
  return BitStreamClass(writer.Get_Buffer_Ptr(), writer.Get_Write_Bit_Position());
}

TEST(BitStreamContainers, EmptyStringVectorLeavesTheVectorAlone) {
  DynamicBitStreamClass writer;
  // Six zero bits are a complete stream: a count of 0 with no elements after it.
  ASSERT_TRUE(writer.Put_Data(0, 6));
  BitStreamClass reader = Reader_Of(writer);
  std::vector<KW_string> strings = {"kept"};
  EXPECT_TRUE(Read_Bit_Stream_String_Vector(reader, strings, 6));
  EXPECT_EQ(strings, std::vector<KW_string>{"kept"});
  EXPECT_EQ(reader.Get_Read_Bit_Position(), 6);
}

TEST(BitStreamContainers, FloatsThroughATenBitQuantizer) {
  // With Min 0 and Step 0.1, 1.5 is stored as 15, 20.0 as 200 and 99.9 as 999; even Max gives
  // 1000, which fits in 10 bits.
  const BitStreamQuantizerStruct table[] = {{0.0f, 100.0f, 0.1f, 10, false}};
  Set_Bit_Stream_Quantizer_Table(table, 1);
  DynamicBitStreamClass writer;
  ASSERT_TRUE(writer.Put_Data(3, 5));
  for (float f : {1.5f, 20.0f, 99.9f}) ASSERT_TRUE(writer.Put_Float_Quantized(f, 0));
  BitStreamClass reader = Reader_Of(writer);
  std::vector<float> floats = {-1.0f};
  EXPECT_TRUE(Read_Bit_Stream_Vector_Float(reader, floats, 5, 0));
  EXPECT_EQ(reader.Get_Read_Bit_Position(), 5 + 30);
  ASSERT_EQ(floats.size(), 4u);
  EXPECT_EQ(floats[0], -1.0f);  // appended, not replaced
  EXPECT_NEAR(floats[1], 1.5f, 1e-4);
  EXPECT_NEAR(floats[3], 99.9f, 1e-4);

  BitStreamClass again = Reader_Of(writer);
  std::vector<double> doubles;
  EXPECT_TRUE(Read_Bit_Stream_Vector_Double(again, doubles, 5, 0));
  ASSERT_EQ(doubles.size(), 3u);
  EXPECT_NEAR(doubles[1], 20.0, 1e-4);

  BitStreamClass unknown = Reader_Of(writer);
  // The table has only entry 0, so quantiser 1 is rejected before the count is read and the
  // position stays at 0.
  EXPECT_FALSE(Read_Bit_Stream_Vector_Float(unknown, floats, 5, 1));
  EXPECT_EQ(unknown.Get_Read_Bit_Position(), 0);
  // The table is process-wide, so it is emptied to keep this entry from reaching other tests.
  Set_Bit_Stream_Quantizer_Table(nullptr, 0);
}

TEST(BitStreamContainers, UInt64VectorRoundTrip) {
  const std::vector<uint64_t> values = {0, 1, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull};
  DynamicBitStreamClass writer;
  ASSERT_TRUE(Write_Bit_Stream_UInt64_Vector(writer, values));
  EXPECT_EQ(writer.Get_Write_Bit_Position(), 32 + 4 * 64);
  // The count starts on a byte boundary and goes low byte first, so its 4 sits in byte 0.
  EXPECT_EQ(writer.Get_Buffer_Ptr()[0], 4);
  BitStreamClass reader = Reader_Of(writer);
  std::vector<uint64_t> out = {42};
  EXPECT_TRUE(Read_Bit_Stream_UInt64_Vector(reader, out));
  EXPECT_EQ(out, (std::vector<uint64_t>{42, 0, 1, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull}));

  // Cut short: only the whole elements are appended.
  BitStreamClass short_reader(writer.Get_Buffer_Ptr(), 32 + 2 * 64 + 10);
  std::vector<uint64_t> partial;
  // The count still says 4, but 138 bits follow it: two elements take 128, and the third finds
  // only 10.
  EXPECT_FALSE(Read_Bit_Stream_UInt64_Vector(short_reader, partial));
  EXPECT_EQ(partial, (std::vector<uint64_t>{0, 1}));

  uint8_t one[1];
  BitStreamClass full(one, 8);
  // A 32-bit count cannot fit in 8 bits of capacity, so the write fails before any element is
  // tried.
  EXPECT_FALSE(Write_Bit_Stream_UInt64_Vector(full, values));
}

TEST(BitStreamContainers, IntegerContainers) {
  DynamicBitStreamClass writer;
  // The 4-bit count puts the 12-bit elements off byte boundaries. The second group starts at bit 4
  // + 3 * 12 = 40, where its 8-bit count is read next.
  ASSERT_TRUE(writer.Put_Data(3, 4));
  for (uint32_t v : {0x7FFu, 0x001u, 0xFFFu}) ASSERT_TRUE(writer.Put_Data(v, 12));
  ASSERT_TRUE(writer.Put_Data(2, 8));
  ASSERT_TRUE(writer.Put_Data_64(0xFFFFFFFFFFull, 40));
  ASSERT_TRUE(writer.Put_Data_64(5, 40));

  {
    BitStreamClass reader = Reader_Of(writer);
    std::vector<uint32_t> u;
    EXPECT_TRUE(Read_Bit_Stream_Vector_UInt32(reader, u, 4, 12));
    EXPECT_EQ(u, (std::vector<uint32_t>{0x7FF, 0x001, 0xFFF}));
    std::vector<uint64_t> wide;
    EXPECT_TRUE(Read_Bit_Stream_Vector_UInt64(reader, wide, 8, 40));
    EXPECT_EQ(wide, (std::vector<uint64_t>{0xFFFFFFFFFFull, 5}));
  }
  {
    BitStreamClass reader = Reader_Of(writer);
    std::list<int32_t> s;
    EXPECT_TRUE(Read_Bit_Stream_List_Int32(reader, s, 4, 12));
    EXPECT_EQ(s, (std::list<int32_t>{0x7FF, 0x001, 0xFFF}));  // no sign extension
    std::list<int64_t> wide;
    EXPECT_TRUE(Read_Bit_Stream_List_Int64(reader, wide, 8, 40));
    EXPECT_EQ(wide, (std::list<int64_t>{0xFFFFFFFFFFll, 5}));
  }
  {
    BitStreamClass reader = Reader_Of(writer);
    std::vector<int32_t> s;
    std::list<uint32_t> u;
    std::vector<int64_t> w;
    std::list<uint64_t> lw;
    // Widths outside the element's range read nothing.
    EXPECT_FALSE(Read_Bit_Stream_Vector_UInt32(reader, s, 4, 0));
    EXPECT_FALSE(Read_Bit_Stream_Vector_UInt32(reader, s, 4, 33));
    EXPECT_FALSE(Read_Bit_Stream_List_Int32(reader, u, 4, -1));
    EXPECT_FALSE(Read_Bit_Stream_Vector_UInt64(reader, w, 4, 65));
    EXPECT_FALSE(Read_Bit_Stream_List_Int64(reader, lw, 4, 0));
    // An unmoved position shows that the width check comes before the count is read.
    EXPECT_EQ(reader.Get_Read_Bit_Position(), 0);
  }
}

TEST(BitStreamContainers, StringContainers) {
  DynamicBitStreamClass writer;
  ASSERT_TRUE(writer.Put_Data(3, 16));
  for (const char* s : {"b", "a", "b"}) ASSERT_TRUE(writer.Put_String(s));
  ASSERT_TRUE(writer.Put_Data(2, 16));
  for (const char16_t* s : {u"\u00FC", u"z"}) ASSERT_TRUE(writer.Put_Wide_String(s));

  BitStreamClass reader = Reader_Of(writer);
  std::set<KW_string> set;
  EXPECT_TRUE(Read_Bit_Stream_String_Set(reader, set, 16));
  // The second "b" is read and then dropped by the set. The count covers elements read, not
  // elements kept, so the reader still lands on the wide strings' count.
  EXPECT_EQ(set, (std::set<KW_string>{"a", "b"}));
  std::set<KW_wstring> wide_set;
  EXPECT_TRUE(Read_Bit_Stream_Wstring_Set(reader, wide_set, 16));
  EXPECT_EQ(wide_set, (std::set<KW_wstring>{u"z", u"\u00FC"}));

  BitStreamClass again = Reader_Of(writer);
  std::vector<KW_string> list;
  EXPECT_TRUE(Read_Bit_Stream_String_Vector(again, list, 16));
  EXPECT_EQ(list, (std::vector<KW_string>{"b", "a", "b"}));
  std::vector<KW_wstring> wide_list;
  EXPECT_TRUE(Read_Bit_Stream_Wstring_Vector(again, wide_list, 16));
  EXPECT_EQ(wide_list, (std::vector<KW_wstring>{u"\u00FC", u"z"}));
}

TEST(BitStreamContainers, HostileCountsStopAtTheEnd) {
  DynamicBitStreamClass writer;
  // The count claims over four billion elements, while only 24 bits follow it.
  ASSERT_TRUE(writer.Put_Data(0xFFFFFFFFu, 32));
  for (uint32_t v : {1u, 2u, 3u}) ASSERT_TRUE(writer.Put_Data(v, 8));
  AssertRecorder recorder;

  BitStreamClass reader = Reader_Of(writer);
  std::vector<uint32_t> values;
  EXPECT_FALSE(Read_Bit_Stream_Vector_UInt32(reader, values, 32, 8));
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_LE(values.capacity(), 8u);  // room for what the 24 bits left can hold
  // Three 8-bit elements use up the 24 bits; the fourth read fails and ends the loop, hence a
  // single report.
  EXPECT_EQ(recorder.Count(BIT_STREAM_READ_PAST_END), 1u);

  BitStreamClass strings_reader = Reader_Of(writer);
  std::vector<KW_string> strings;
  EXPECT_FALSE(Read_Bit_Stream_String_Vector(strings_reader, strings, 32));
  EXPECT_TRUE(strings.empty());
  // A string needs at least its 32-bit length, so 24 / 32 gives room for none.
  EXPECT_LE(strings.capacity(), 1u);

  BitStreamClass wide_reader = Reader_Of(writer);
  std::vector<uint64_t> wide;
  // The 24 bits left are not handed out as a partial 64-bit element.
  EXPECT_FALSE(Read_Bit_Stream_Vector_UInt64(wide_reader, wide, 32, 64));
  EXPECT_TRUE(wide.empty());

  // A count that cannot be read is a failure too.
  BitStreamClass empty(nullptr, 0);
  std::list<int32_t> list;
  EXPECT_FALSE(Read_Bit_Stream_List_Int32(empty, list, 8, 8));
  std::vector<uint64_t> u64;
  EXPECT_FALSE(Read_Bit_Stream_UInt64_Vector(empty, u64));
}

}  // namespace
