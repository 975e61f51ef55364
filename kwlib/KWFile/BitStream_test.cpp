/*
 * Tests the bit streams by writing fields into a fixed or growing buffer, then reading them back
 * through the same stream or a second one over the same bytes. Expected bytes come from literal
 * tables and from a separate one-bool-per-bit model, so the writer is not judged by the reader
 * alone. Reads that should fail run under an AssertRecorder, which counts the reports they raise.
 * The quantizer table, installed and removed by a fixture, and the written-bits counter outlive
 * any one stream, so tests using them set them first.
 */
#include "KWFile/BitStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testing/AssertRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Value may have bits set above Bits; a write must drop them, and Low_Bits gives what should come
// back. Bits runs from 0 to 64.
struct Field {
  uint64_t Value;
  int32_t Bits;
};

// The cast for widths up to 32 loses nothing that would be stored, because at most the low 32 bits
// go into the stream.
bool Put(BitStreamClass& stream, const Field& field) {
  return field.Bits <= 32 ? stream.Put_Data(uint32_t(field.Value), field.Bits)
                          : stream.Put_Data_64(field.Value, field.Bits);
}

// Splits at the same width as Put, so a field is read by the counterpart of the call that wrote
// it.
uint64_t Get(BitStreamClass& stream, int32_t bits) {
  return bits <= 32 ? stream.Get_Data(bits) : stream.Get_Data_64(bits);
}

// Width 64 is handled apart because shifting a 64-bit value by 64 is undefined. For width 4 the
// mask is 0xF, so 0xFFFFFFFF gives 0xF; width 0 gives a mask of 0.
uint64_t Low_Bits(uint64_t value, int32_t bits) { return bits == 64 ? value : value & ((uint64_t(1) << bits) - 1); }

// An independent model: one bool per stream bit, packed the documented way.
Bytes Pack_Model(const std::vector<Field>& fields) {
  // Fields follow each other with no padding, each with its lowest bit first.
  std::vector<bool> bits;
  for (const Field& f : fields)
    for (int32_t i = 0; i < f.Bits; ++i) bits.push_back(((f.Value >> i) & 1) != 0);
  // Rounds up to whole bytes: 11 bits give (11 + 7) / 8 = 2. Starting from zero leaves the unused
  // high bits of the last byte at 0, as Written expects of the stream.
  Bytes bytes((bits.size() + 7) / 8, 0);
  // Stream bit 10, for instance, lands in byte 1 under mask 0x04.
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) bytes[i / 8] |= uint8_t(1u << (i % 8));
  return bytes;
}

// Takes the bytes through the stream's own copy call, not from the raw buffer, because the copy
// has the bits after the write position zeroed while the buffer may still hold old ones.
Bytes Written(const BitStreamClass& stream) {
  Bytes out(size_t(stream.Get_Written_Byte_Count()));
  EXPECT_EQ(stream.Copy_Written_Bytes(out.data(), int32_t(out.size())), int32_t(out.size()));
  return out;
}

// ---- the documented edge cases ----

TEST(BitStream, ThreeBitsThenEightBitsIntoTwoBytes) {
  uint8_t buffer[2] = {0, 0};
  BitStreamClass stream(buffer, 16);
  EXPECT_TRUE(stream.Put_Data(5, 3));
  EXPECT_TRUE(stream.Put_Data(0xFF, 8));
  // The 5 fills bits 0-2 (101) and the eight ones fill bits 3-10, so byte 0 is 0xF8 + 5 = 0xFD and
  // the three remaining ones make byte 1 0x07.
  EXPECT_EQ(buffer[0], 0xFD);
  EXPECT_EQ(buffer[1], 0x07);
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 11);
}

TEST(BitStream, TheLastBitOfTheCapacityIsNeverWritten) {
  uint8_t buffer[1] = {0};
  BitStreamClass stream(buffer, 8);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(stream.Put_Data(1, 1)) << i;
  // A write has to end below the capacity: 7 + 1 = 8 is refused, and neither the position nor the
  // buffer changes.
  EXPECT_FALSE(stream.Put_Data(1, 1));
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 7);
  EXPECT_EQ(buffer[0], 0x7F);
  // A field that would reach the end is refused whole.
  uint8_t two[2] = {0, 0};
  BitStreamClass wide(two, 16);
  EXPECT_FALSE(wide.Put_Data(0xFFFF, 16));
  EXPECT_EQ(wide.Get_Write_Bit_Position(), 0);
  // The refused write left the position at 0, so 15 bits still fit under the capacity of 16.
  EXPECT_TRUE(wide.Put_Data(0x7FFF, 15));
}

TEST(BitStream, TaggedFieldsCarryTheirWidth) {
  uint8_t buffer[8] = {};
  BitStreamClass writer(buffer, 64, true, true);
  ASSERT_TRUE(writer.Put_Data(0xA, 4));
  ASSERT_TRUE(writer.Put_Data(0xABC, 12));
  // One flag bit, then a 7-bit width in front of each value: 1 + 11 + 19 = 31, which is the size
  // given to the readers below.
  EXPECT_EQ(writer.Get_Write_Bit_Position(), 1 + (7 + 4) + (7 + 12));
  // Bit 0 is the tagged flag, bits 1-7 the width 4, bits 8-11 the value.
  EXPECT_EQ(buffer[0], 0x01 | (4 << 1));
  EXPECT_EQ(buffer[1] & 0x0F, 0xA);

  {
    AssertRecorder recorder;
    // Built as tag-detecting but not tagged. The first read takes the flag from bit 0 and switches
    // tagging on, which Is_Tagged then shows.
    BitStreamClass reader(buffer, 31, true, false);
    EXPECT_EQ(reader.Get_Data(4), 0xAu);
    EXPECT_TRUE(reader.Is_Tagged());
    EXPECT_EQ(reader.Get_Data(12), 0xABCu);
    EXPECT_EQ(recorder.Count(), 0u);
  }
  {
    AssertRecorder recorder;
    BitStreamClass reader(buffer, 31, true, false);
    reader.Get_Data(5);  // the width does not match: reported, and the read goes on
    EXPECT_EQ(recorder.Count(BIT_STREAM_TAG_MISMATCH), 1u);
    EXPECT_FALSE(recorder.Asserts()[0].Fatal);
    // The read advances by the width asked for, 5, not by the stored width 4. It ends at bit 13,
    // one bit into the next field's tag, so later reads would be out of step.
    EXPECT_EQ(reader.Get_Read_Bit_Position(), 1 + 7 + 5);
  }
  {
    AssertRecorder recorder;
    BitStreamClass reader(buffer, 31, true, false);
    reader.Get_Data_64(40);
    // The 64-bit read reports a mismatch under its own identifier, so the two calls can be told
    // apart.
    EXPECT_EQ(recorder.Count(BIT_STREAM_TAG_MISMATCH_64), 1u);
  }
}

TEST(BitStream, StringLongerThanTheBitsLeftConsumesOnlyItsLength) {
  uint8_t buffer[8] = {};
  BitStreamClass writer(buffer, 64);
  ASSERT_TRUE(writer.Put_Data(5, 32));  // claims 5 characters, 3 bytes follow
  ASSERT_TRUE(writer.Put_Data('a', 8));
  BitStreamClass reader(buffer, 64);
  // This leaves 24 bits after the length, while 5 characters need 40. The read gives up before
  // touching the text, but the 32 length bits stay consumed, so a caller wanting to retry must
  // restore the position itself.
  reader.Set_Readable_Bits(32 + 24);
  KW_string text = "unchanged";
  EXPECT_FALSE(reader.Get_String(text));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(reader.Get_Read_Bit_Position(), 32);
}

TEST(BitStream, GrowableStreamDoublesItsBytes) {
  DynamicBitStreamClass one(1);
  EXPECT_EQ(one.Get_Buffer_Size(), 1);
  EXPECT_EQ(one.Get_Capacity_Bits(), 8);
  // Eight bits would reach the capacity of 8, so the buffer doubles before the write although the
  // bits alone would fit in one byte.
  ASSERT_TRUE(one.Put_Data(0xC3, 8));
  EXPECT_EQ(one.Get_Buffer_Size(), 2);
  EXPECT_EQ(one.Get_Capacity_Bits(), 16);
  // The readable count follows the capacity, not the write position: 16 bits are readable after 8
  // were written.
  EXPECT_EQ(one.Get_Readable_Bits(), 16);
  EXPECT_EQ(one.Get_Buffer_Ptr()[0], 0xC3);

  DynamicBitStreamClass bits(1);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bits.Put_Data(uint32_t(i & 1), 1));
  // 100 bits need 13 bytes, and doubling from 1 passes 2, 4 and 8 before reaching 16.
  EXPECT_EQ(bits.Get_Buffer_Size(), 16);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bits.Get_Data(1), uint32_t(i & 1));

  DynamicBitStreamClass empty;
  EXPECT_EQ(empty.Get_Buffer_Size(), 0);
  EXPECT_EQ(empty.Get_Buffer_Ptr(), nullptr);
  ASSERT_TRUE(empty.Put_Data_64(0x0123456789ABCDEFull, 64));
  // Growth from no buffer starts at 1 byte. At 8 bytes the 64 bits would still reach the capacity,
  // so it doubles once more to 16.
  EXPECT_EQ(empty.Get_Buffer_Size(), 16);
  EXPECT_EQ(empty.Get_Data_64(64), 0x0123456789ABCDEFull);
}

TEST(BitStream, CopiesAndAssignmentsTakeEverything) {
  DynamicBitStreamClass source(40, 0, true);
  source.Set_Header_Bytes(3);
  ASSERT_TRUE(source.Put_Data(0x5A5, 12));
  // Gives the source one saved entry on each side and, with the read below, a read position off
  // zero. A copy that left any of these at its default would fail the checks.
  source.Push_Read_Position();
  source.Push_Write_Position();
  source.Get_Data(12);

  DynamicBitStreamClass copy(source);
  // Starts with a smaller buffer than the source, so the assignment has to replace it.
  DynamicBitStreamClass assigned(8);
  assigned = source;
  for (const DynamicBitStreamClass* s : {&copy, &assigned}) {
    // Each copy must own separate memory; sharing the pointer would let one stream write into or
    // release the other's bytes.
    EXPECT_NE(s->Get_Buffer_Ptr(), source.Get_Buffer_Ptr());
    EXPECT_EQ(s->Get_Buffer_Size(), source.Get_Buffer_Size());
    EXPECT_EQ(s->Get_Header_Bytes(), 3);
    EXPECT_EQ(s->Get_Write_Bit_Position(), source.Get_Write_Bit_Position());
    EXPECT_EQ(s->Get_Read_Bit_Position(), source.Get_Read_Bit_Position());
    EXPECT_EQ(s->Get_Capacity_Bits(), source.Get_Capacity_Bits());
    EXPECT_EQ(s->Get_Readable_Bits(), source.Get_Readable_Bits());
    EXPECT_TRUE(s->Is_Tag_Detect());
    EXPECT_TRUE(s->Is_Tagged());
    EXPECT_EQ(s->Get_Saved_Read_Positions().Get_Count(), 1);
    EXPECT_EQ(s->Get_Saved_Write_Positions().Get_Count(), 1);
    EXPECT_EQ(Written(*s), Written(source));
  }
  // Assigning a stream to itself must not release the buffer before its bytes have been taken from
  // it.
  assigned = assigned;
  EXPECT_EQ(Written(assigned), Written(source));
  DynamicBitStreamClass from_empty(16);
  // Taking over an empty stream has to drop the existing buffer, leaving a null pointer and no
  // capacity.
  from_empty = DynamicBitStreamClass();
  EXPECT_EQ(from_empty.Get_Buffer_Ptr(), nullptr);
  EXPECT_EQ(from_empty.Get_Capacity_Bits(), 0);
}

// ---- byte-exact layouts ----

TEST(BitStream, LayoutTable) {
  // In "32 after 3" the value moves up three bits: 0x12345678 * 8 + 5 = 0x91A2B3C5, stored low
  // byte first, and the 35 bits need a fifth byte that holds only zeros.
  const struct Case {
    const char* name;
    std::vector<Field> fields;
    Bytes bytes;
  } cases[] = {
      {"small fields", {{1, 1}, {0, 1}, {3, 2}, {0xA, 4}}, {0xAD}},
      {"aligned 32", {{0x12345678, 32}}, {0x78, 0x56, 0x34, 0x12}},
      {"32 after 3", {{5, 3}, {0x12345678, 32}}, {0xC5, 0xB3, 0xA2, 0x91, 0x00}},
      {"64 after 1", {{0, 1}, {~uint64_t(0), 64}}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"aligned 64", {{0x0123456789ABCDEFull, 64}}, {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {"straddle", {{3, 2}, {0x1FF, 9}, {0, 5}}, {0xFF, 0x07}},
      {"zero width", {{7, 0}, {7, 3}}, {0x07}},
      {"ten bits", {{0x2AB, 10}}, {0xAB, 0x02}},
      {"value wider than its field", {{0xFFFFFFFF, 4}, {0, 4}}, {0x0F}},
      {"negative 32", {{uint32_t(-2), 32}}, {0xFE, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buffer[16] = {};
    // The longest case takes 65 bits, well below 128, so no write here is refused for reaching the
    // capacity.
    BitStreamClass stream(buffer, 128);
    for (const Field& f : c.fields) ASSERT_TRUE(Put(stream, f));
    EXPECT_EQ(Written(stream), c.bytes);
    // Checks the model itself against known bytes, since the random test relies on it.
    EXPECT_EQ(Pack_Model(c.fields), c.bytes);
    BitStreamClass reader(buffer, 128);
    // An untagged stream holds no field boundaries, so the reads must repeat the widths in the
    // order they were written.
    for (const Field& f : c.fields) EXPECT_EQ(Get(reader, f.Bits), Low_Bits(f.Value, f.Bits));
  }
}

TEST(BitStream, WritingAFieldKeepsTheBitsAroundIt) {
  uint8_t buffer[2] = {0xFF, 0xFF};
  BitStreamClass stream(buffer, 16);
  stream.Set_Write_Bit_Position(3);
  ASSERT_TRUE(stream.Put_Data(0, 6));
  // The six zeros cover bits 3-8: byte 0 keeps its low three ones and byte 1 loses only bit 0.
  EXPECT_EQ(buffer[0], 0x07);
  EXPECT_EQ(buffer[1], 0xFE);
}

TEST(BitStream, RandomRoundTripsAgainstTheModel) {
  // The fixed seed makes each run produce the same fields, so a failure can be repeated.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 200; ++round) {
    std::vector<Field> fields;
    const int count = 1 + int(rng() % 60);
    for (int i = 0; i < count; ++i) {
      const int32_t bits = 1 + int32_t(rng() % 64);
      // The value keeps all 64 random bits whatever the width, so the masking of surplus bits is
      // tested too.
      fields.push_back({rng(), bits});
    }
    // Starting sizes run from 0 to 39 bits, so growth falls at different points inside fields and
    // sometimes starts from no buffer.
    DynamicBitStreamClass stream(int32_t(rng() % 40));
    for (const Field& f : fields) ASSERT_TRUE(Put(stream, f));
    EXPECT_EQ(Written(stream), Pack_Model(fields));
    for (const Field& f : fields) ASSERT_EQ(Get(stream, f.Bits), Low_Bits(f.Value, f.Bits));
  }
}

TEST(BitStream, RandomRoundTripsTagged) {
  std::mt19937_64 rng(7);
  AssertRecorder recorder;
  for (int round = 0; round < 100; ++round) {
    std::vector<Field> fields;
    const int count = 1 + int(rng() % 40);
    // Width 0 is included here: such a field is just its 7-bit tag, and a tagged read must still
    // return 0 for it.
    for (int i = 0; i < count; ++i) fields.push_back({rng(), int32_t(rng() % 65)});
    DynamicBitStreamClass stream(8, 0, true);
    for (const Field& f : fields) ASSERT_TRUE(Put(stream, f));
    // Limiting the reader to the written bits makes a read that runs too far fail instead of
    // picking up spare capacity.
    BitStreamClass reader(stream.Get_Buffer_Ptr(), stream.Get_Write_Bit_Position(), true, false);
    for (const Field& f : fields) {
      uint64_t value;
      // No width is passed: it comes from the tag. The position check after the loop proves that
      // the widths taken add up to what was written.
      ASSERT_TRUE(reader.Get_Tagged_Data(value));
      ASSERT_EQ(value, Low_Bits(f.Value, f.Bits));
    }
    EXPECT_EQ(reader.Get_Read_Bit_Position(), stream.Get_Write_Bit_Position());
    stream.Set_Read_Bit_Position(0);
    for (const Field& f : fields) ASSERT_EQ(Get(stream, f.Bits), Low_Bits(f.Value, f.Bits));
  }
  EXPECT_EQ(recorder.Count(), 0u);
}

TEST(BitStream, SignedValuesRoundTrip) {
  DynamicBitStreamClass stream;
  const int32_t values32[] = {-1, INT32_MIN, INT32_MAX, -123456};
  const int64_t values64[] = {-1, INT64_MIN, INT64_MAX, -9876543210LL};
  for (int32_t v : values32) ASSERT_TRUE(stream.Put_Data(uint32_t(v), 32));
  // The 64-bit form takes the low half first, then the high half. Converting to unsigned before
  // the shift makes the high half a plain copy of the upper 32 bits.
  for (int64_t v : values64) ASSERT_TRUE(stream.Write_Bits_64(uint32_t(uint64_t(v)), uint32_t(uint64_t(v) >> 32), 64));
  for (int32_t v : values32) EXPECT_EQ(int32_t(stream.Read_Bits(32)), v);
  for (int64_t v : values64) EXPECT_EQ(int64_t(stream.Get_Data_64(64)), v);
}

TEST(BitStream, UntaggedTagDetectStreamStartsWithAZeroBit) {
  uint8_t buffer[4] = {};
  BitStreamClass writer(buffer, 32, true, false);
  ASSERT_TRUE(writer.Put_Data(0x3F, 6));
  // Bit 0 holds the cleared flag and the six ones take bits 1-6, which makes 0x7E.
  EXPECT_EQ(buffer[0], 0x3F << 1);
  // A reader that expects tags learns from bit 0 that there are none.
  BitStreamClass reader(buffer, 32, true, true);
  EXPECT_EQ(reader.Get_Data(6), 0x3Fu);
  EXPECT_FALSE(reader.Is_Tagged());
  BitStreamClass tagged_reader(buffer, 32, true, true);
  uint64_t value;
  // Untagged fields store no width, so a tagged read has nothing to take its width from and
  // answers false.
  EXPECT_FALSE(tagged_reader.Get_Tagged_Data(value));
  // Without TagDetect there is no tagged read.
  BitStreamClass plain(buffer, 32);
  EXPECT_FALSE(plain.Get_Tagged_Data(value));
}

TEST(BitStream, DynamicTagDetectStreamGrowsForItsFlagBit) {
  DynamicBitStreamClass stream(16, 0, true);
  // These 16 bits would reach the initial capacity, so the space check has to count the flag and
  // the tag as well as the value. Counting only 8 bits would leave the buffer too small.
  ASSERT_TRUE(stream.Put_Data(0xA5, 8));  // 1 + 7 + 8 bits
  BitStreamClass reader(stream.Get_Buffer_Ptr(), stream.Get_Capacity_Bits(), true, false);
  EXPECT_EQ(reader.Get_Data(8), 0xA5u);
}

// ---- failing reads ----

TEST(BitStream, ReadsPastTheEndFailCleanly) {
  uint8_t buffer[4] = {0x12, 0x34, 0x56, 0x78};
  struct Case {
    const char* name;
    // Calls that return a plain value count as successful when it is not 0. This works because the
    // buffer's first bytes are not zero, so a read that went through would show.
    std::function<bool(BitStreamClass&)> read;  // true when the read reported success
    // Null for the reads whose report this test does not check.
    const char* report;
  };
  const Case cases[] = {
      {"Get_Data", [](BitStreamClass& s) { return s.Get_Data(20) != 0; }, BIT_STREAM_READ_PAST_END},
      {"Get_Data_64", [](BitStreamClass& s) { return s.Get_Data_64(40) != 0; }, BIT_STREAM_READ_PAST_END_64},
      {"checked", [](BitStreamClass& s) { uint32_t v; return s.Get_Data_Checked(17, v); }, BIT_STREAM_READ_PAST_END},
      {"width 33", [](BitStreamClass& s) { uint32_t v; return s.Get_Data_Checked(33, v); }, BIT_STREAM_BAD_WIDTH},
      {"width -1", [](BitStreamClass& s) { return s.Get_Data(-1) != 0; }, BIT_STREAM_BAD_WIDTH},
      {"width 65", [](BitStreamClass& s) { return s.Get_Data_64(65) != 0; }, BIT_STREAM_BAD_WIDTH_64},
      {"bit buffer", [](BitStreamClass& s) { uint8_t b[4]; return s.Get_Bit_Buffer(b, 24); }, BIT_STREAM_READ_PAST_END},
      {"string", [](BitStreamClass& s) { KW_string t; return s.Get_String(t); }, BIT_STREAM_READ_PAST_END},
      {"uint64", [](BitStreamClass& s) { uint64_t v; return s.Get_UInt64(v); }, nullptr},
      {"aligned", [](BitStreamClass& s) { uint8_t b[4]; return s.Get_Bytes_Aligned(b, 3); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AssertRecorder recorder;
    BitStreamClass stream(buffer, 32);
    // The limit tested is the readable count, not the capacity: 20, 40, 17 and 24 bits would pass
    // or fail differently against the 32-bit buffer. The bad widths fail whatever is left.
    stream.Set_Readable_Bits(16);
    EXPECT_FALSE(c.read(stream));
    // A read refused at its first step consumes nothing, unlike a string whose length has already
    // been read.
    EXPECT_EQ(stream.Get_Read_Bit_Position(), 0);
    if (c.report != nullptr) {
      EXPECT_EQ(recorder.Count(c.report), 1u);
      for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal);
    }
  }
}

TEST(BitStream, HostileStringLengthsFail) {
  // The large lengths are ones whose bit count breaks 32-bit arithmetic: 0x20000000 * 8 wraps to
  // 0, and 0x10000001 * 8 is negative as int32_t. A check made on the wrapped product would let
  // them through. Length 3 is the plain case.
  for (uint32_t length : {0xFFFFFFFFu, 0x20000000u, 0x10000001u, 3u}) {
    SCOPED_TRACE(length);
    uint8_t buffer[6] = {};
    BitStreamClass writer(buffer, 48);
    ASSERT_TRUE(writer.Put_Data(length, 32));
    // 40 bits leave 8 after the length, less than even 3 characters need.
    BitStreamClass narrow(buffer, 40);
    KW_string text;
    EXPECT_FALSE(narrow.Get_String(text));
    BitStreamClass wide(buffer, 40);
    KW_wstring wide_text;
    EXPECT_FALSE(wide.Get_Wide_String(wide_text));
    char small[4];
    BitStreamClass into_buffer(buffer, 40);
    EXPECT_FALSE(into_buffer.Get_String(small, sizeof small));
  }
}

TEST(BitStream, FailedGetBitBufferZeroesWhatItCouldNotRead) {
  uint8_t source[2] = {0xAB, 0xCD};
  BitStreamClass stream(source, 16);
  stream.Set_Read_Bit_Position(4);
  uint8_t out[3] = {0xEE, 0xEE, 0xEE};
  AssertRecorder recorder;
  EXPECT_FALSE(stream.Get_Bit_Buffer(out, 20));
  // Reading from bit 4 joins the high half of 0xAB with the low half of 0xCD, giving 0xDA. The
  // second byte needs 8 bits and only 4 are left. The third wants just 4, yet it also comes back
  // as 0 and not as the 0xEE it started with.
  EXPECT_EQ(out[0], 0xDA);
  EXPECT_EQ(out[1], 0x00);
  EXPECT_EQ(out[2], 0x00);
}

TEST(BitStream, NullAndEmptyBuffers) {
  BitStreamClass null_stream(nullptr, 1000);
  // A null buffer counts as empty whatever size is passed with it, so the ordinary capacity check
  // refuses the write below.
  EXPECT_EQ(null_stream.Get_Capacity_Bits(), 0);
  EXPECT_FALSE(null_stream.Put_Data(1, 1));
  AssertRecorder recorder;
  EXPECT_EQ(null_stream.Get_Data(1), 0u);
  uint8_t b;
  BitStreamClass negative(&b, -5);
  EXPECT_EQ(negative.Get_Readable_Bits(), 0);
  // Even a zero-width write is refused at capacity 0, because position 0 is not below it. The byte
  // behind the pointer is never set, only its address is used.
  EXPECT_FALSE(negative.Put_Data(0, 0));
}

// ---- byte runs, positions, strings ----

TEST(BitStream, BitBuffersAlignedAndNot) {
  const uint8_t data[5] = {0x11, 0x22, 0x33, 0x44, 0x05};
  // Starts 0 and 8 are on a byte boundary, 3 is not. The widths cover whole bytes, a partial last
  // byte (37 = 4 * 8 + 5), less than one byte, and nothing.
  for (int32_t start : {0, 8, 3}) {
    for (int32_t bits : {37, 8, 3, 0}) {
      SCOPED_TRACE(std::to_string(start) + "/" + std::to_string(bits));
      uint8_t buffer[16] = {};
      BitStreamClass stream(buffer, 128);
      // Zero bits serve only to move the write position to the start under test.
      ASSERT_TRUE(stream.Put_Data(0, start));
      ASSERT_TRUE(stream.Put_Bit_Buffer(data, bits));
      EXPECT_EQ(stream.Get_Write_Bit_Position(), start + bits);
      EXPECT_EQ(stream.Get_Data(start), 0u);
      uint8_t out[5] = {};
      ASSERT_TRUE(stream.Get_Bit_Buffer(out, bits));
      for (int32_t i = 0; i < bits / 8; ++i) EXPECT_EQ(out[i], data[i]);
      if (bits % 8) {
        // Only the low bits of the last byte belong to the run: 3 bits of 0x11 leave 0x01.
        EXPECT_EQ(out[bits / 8], data[bits / 8] & ((1 << (bits % 8)) - 1));
      }
    }
  }
}

TEST(BitStream, TagDetectBitBufferKeepsItsFlagBit) {
  const uint8_t data[3] = {0xDE, 0xAD, 0xBE};
  uint8_t buffer[8] = {};
  BitStreamClass writer(buffer, 64, true, false);
  ASSERT_TRUE(writer.Put_Bit_Buffer(data, 24));
  // The flag goes in before the first data bit, so a run starting at position 0 is not
  // byte-aligned after all; copying whole bytes there would overwrite the flag.
  EXPECT_EQ(writer.Get_Write_Bit_Position(), 25);
  // A read may end exactly at the limit, while a write may not: all 25 bits can be read here.
  BitStreamClass reader(buffer, 25, true, true);
  uint8_t out[3] = {};
  ASSERT_TRUE(reader.Get_Bit_Buffer(out, 24));
  EXPECT_EQ(Bytes(out, out + 3), Bytes(data, data + 3));

  // Tagged: 8 bits per byte, each with its width.
  DynamicBitStreamClass tagged(8, 0, true);
  ASSERT_TRUE(tagged.Put_Bit_Buffer(data, 20));
  // Two full bytes and a 4-bit remainder, each with a 7-bit width, plus the flag: 1 + 30 + 11 =
  // 42.
  EXPECT_EQ(tagged.Get_Write_Bit_Position(), 1 + 2 * (7 + 8) + (7 + 4));
  uint8_t back[3] = {};
  ASSERT_TRUE(tagged.Get_Bit_Buffer(back, 20));
  EXPECT_EQ(back[0], 0xDE);
  EXPECT_EQ(back[1], 0xAD);
  EXPECT_EQ(back[2], 0x0E);
}

TEST(BitStream, AlignedCopies) {
  uint8_t buffer[4] = {};
  BitStreamClass stream(buffer, 32);
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(stream.Put_Bytes_Aligned(data, 4));  // would reach the capacity
  EXPECT_TRUE(stream.Put_Bytes_Aligned(data, 3));
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 24);
  stream.Set_Write_Bit_Position(25);
  EXPECT_FALSE(stream.Put_Bytes_Aligned(data, 0));  // not aligned
  uint8_t out[4] = {};
  // Reading has its own position, still 0, so the unaligned write position does not matter, and
  // the four bytes may end right at the limit.
  EXPECT_TRUE(stream.Get_Bytes_Aligned(out, 4));
  EXPECT_EQ(out[2], 3);
  EXPECT_FALSE(stream.Put_Bytes_Aligned(data, -1));
}

TEST(BitStream, SavedPositionsPopTheFirstEntry) {
  uint8_t buffer[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  BitStreamClass stream(buffer, 64);
  EXPECT_EQ(stream.Push_Read_Position(), 0);
  stream.Get_Data(8);
  // Push answers the index of the new entry. The list now holds 0 and 8, and it is emptied from
  // the front, so nested save and restore pairs do not undo the latest push first.
  EXPECT_EQ(stream.Push_Read_Position(), 1);
  stream.Get_Data(16);
  stream.Pop_Read_Position();  // the first saved entry: 0
  EXPECT_EQ(stream.Get_Read_Bit_Position(), 0);
  stream.Pop_Read_Position();  // then 8
  EXPECT_EQ(stream.Get_Read_Bit_Position(), 8);
  stream.Pop_Read_Position();  // empty: no change
  EXPECT_EQ(stream.Get_Read_Bit_Position(), 8);

  stream.Set_Write_Bit_Position(12);
  // Writing keeps a separate list, so its index starts at 0 again.
  EXPECT_EQ(stream.Push_Write_Position(), 0);
  ASSERT_TRUE(stream.Put_Data(0, 20));
  stream.Pop_Write_Position();
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 12);
  stream.Pop_Write_Position();
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 12);
}

TEST(BitStream, WrittenBytesHaveTheirUnusedBitsZeroed) {
  // Rewinding and writing a shorter field leaves old bits in the buffer; the bytes
  // handed out carry zeros after the last written bit.
  DynamicBitStreamClass stream(32);
  ASSERT_TRUE(stream.Put_Data(0xFFFFFF, 24));
  stream.Set_Write_Bit_Position(3);
  ASSERT_TRUE(stream.Put_Data(0x3, 2));
  // Two ones written over ones at bits 3-4 leave the buffer as it was, but only 5 bits now count
  // as written, so the copy shows 0x1F.
  EXPECT_EQ(stream.Get_Buffer_Ptr()[0], 0xFF);
  EXPECT_EQ(Written(stream), Bytes{0x1F});
  uint8_t small[1];
  stream.Set_Write_Bit_Position(16);
  // Two bytes are needed, and a destination that is too small gets -1 instead of a partial copy.
  EXPECT_EQ(stream.Copy_Written_Bytes(small, 1), -1);
  uint8_t two[2];
  EXPECT_EQ(stream.Copy_Written_Bytes(two, 2), 2);
  // Moving the position forward brings the old bits back, which shows that the zeroing is done on
  // the copy and not in the buffer.
  EXPECT_EQ(two[1], 0xFF);
}

TEST(BitStream, Strings) {
  DynamicBitStreamClass stream;
  ASSERT_TRUE(stream.Put_String("hello"));
  // The explicit length keeps the embedded zero; the stored length, not a terminator, marks the
  // end.
  ASSERT_TRUE(stream.Put_String(KW_string("a\0b", 3)));
  ASSERT_TRUE(stream.Put_Wide_String(u"\u00E9t\u00E9"));
  // This character takes two char16_t units, a surrogate pair, and both must come back.
  ASSERT_TRUE(stream.Put_Wide_String(KW_wstring(u"\U0001F600")));
  ASSERT_TRUE(stream.Put_String(""));
  ASSERT_TRUE(stream.Put_String("truncated"));
  ASSERT_TRUE(stream.Put_Wide_String(u"wide"));
  // A null pointer is refused without writing even a length; otherwise the 0x77 marker read at the
  // end would be out of step.
  EXPECT_FALSE(stream.Put_String(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(stream.Put_Wide_String(static_cast<const char16_t*>(nullptr)));
  ASSERT_TRUE(stream.Put_Data(0x77, 8));
  // Layout of the first: 32-bit length, then one byte per character.
  EXPECT_EQ(Bytes(stream.Get_Buffer_Ptr(), stream.Get_Buffer_Ptr() + 6), (Bytes{5, 0, 0, 0, 'h', 'e'}));

  KW_string text;
  ASSERT_TRUE(stream.Get_String(text));
  EXPECT_EQ(text, "hello");
  ASSERT_TRUE(stream.Get_String(text));
  EXPECT_EQ(text, KW_string("a\0b", 3));
  KW_wstring wide;
  ASSERT_TRUE(stream.Get_Wide_String(wide));
  EXPECT_EQ(wide, u"\u00E9t\u00E9");
  ASSERT_TRUE(stream.Get_Wide_String(wide));
  EXPECT_EQ(wide, u"\U0001F600");
  ASSERT_TRUE(stream.Get_String(text));
  EXPECT_EQ(text, "");
  char small[4];
  ASSERT_TRUE(stream.Get_String(small, sizeof small));
  // Three characters and the terminator fill the array. The call still succeeds and skips the
  // other six, so the next read starts at the following string.
  EXPECT_STREQ(small, "tru");
  char16_t wide_small[3];
  ASSERT_TRUE(stream.Get_Wide_String(wide_small, 3));
  EXPECT_EQ(KW_wstring(wide_small), u"wi");
  EXPECT_EQ(stream.Get_Data(8), 0x77u);  // every character was consumed
}

// ---- quantised values ----

class QuantizedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each row gives minimum, maximum, step, width in bits and the raw flag. Row 0 needs indices
    // 0-40, which fit in 6 bits; row 3 needs 0-1000, which fit in 10.
    const BitStreamQuantizerStruct table[] = {
        {-10.0f, 10.0f, 0.5f, 6, false},  // 0: 41 steps
        {0.0f, 0.0f, 0.0f, 32, true},     // 1: raw
        {0.0f, 1.0f, 0.0f, 8, false},     // 2: step 0
        {0.0f, 100.0f, 0.1f, 10, false},  // 3: 10 bits
    };
    Set_Bit_Stream_Quantizer_Table(table, 4);
  }
  // The table is set through a free function and not held by a stream, so it is removed here to
  // keep these rows from reaching other tests.
  void TearDown() override { Set_Bit_Stream_Quantizer_Table(nullptr, 0); }
};

TEST_F(QuantizedTest, QuantizeAndDequantize) {
  BitStreamQuantizerStruct q;
  ASSERT_TRUE(Get_Bit_Stream_Quantizer(0, q));
  EXPECT_EQ(Quantize_Float(q, -10.0f), 0u);
  // The index counts steps from the minimum: (0 + 10) / 0.5 = 20. Likewise 0.26 gives 20.52,
  // rounded to 21, and 0.24 gives 20.48, rounded to 20.
  EXPECT_EQ(Quantize_Float(q, 0.0f), 20u);
  EXPECT_EQ(Quantize_Float(q, 0.26f), 21u);  // rounds to the nearest step
  EXPECT_EQ(Quantize_Float(q, 0.24f), 20u);
  EXPECT_EQ(Quantize_Float(q, 99.0f), 40u);  // clamped to max
  EXPECT_EQ(Quantize_Float(q, -99.0f), 0u);  // clamped to min
  EXPECT_FLOAT_EQ(Dequantize_Float(q, 21), 0.5f);
  ASSERT_TRUE(Get_Bit_Stream_Quantizer(1, q));
  // A raw row passes the float's own bit pattern through with no scaling or clamping.
  EXPECT_EQ(Quantize_Float(q, 1.0f), 0x3F800000u);
  EXPECT_EQ(Dequantize_Float(q, 0xC0000000u), -2.0f);
  ASSERT_TRUE(Get_Bit_Stream_Quantizer(2, q));
  EXPECT_EQ(Quantize_Float(q, 0.0f), 0u);  // 0 / 0
  // Dividing by a step of 0 gives infinity here, which ends at the largest index instead of an
  // undefined conversion.
  EXPECT_EQ(Quantize_Float(q, 1.0f), 0xFFFFFFFFu);
  EXPECT_FALSE(Get_Bit_Stream_Quantizer(4, q));
  EXPECT_FALSE(Get_Bit_Stream_Quantizer(-1, q));
}

TEST_F(QuantizedTest, NonFiniteValuesAreWrittenAsZero) {
  DynamicBitStreamClass stream;
  ASSERT_TRUE(stream.Put_Float_Quantized(std::numeric_limits<float>::quiet_NaN(), 0));
  ASSERT_TRUE(stream.Put_Float_Quantized(std::numeric_limits<double>::infinity(), 0));
  ASSERT_TRUE(stream.Put_Float_Quantized(2.5, 0));
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 18);
  // Zero means the value 0.0, not index 0: in row 0 it is stored as index 20.
  EXPECT_EQ(stream.Get_Data(6), 20u);
  EXPECT_EQ(stream.Get_Data(6), 20u);
  EXPECT_FLOAT_EQ(stream.Get_Float_Quantized(0), 2.5f);
  EXPECT_FALSE(stream.Put_Float_Quantized(1.0f, 9));
}

TEST_F(QuantizedTest, ReadForms) {
  DynamicBitStreamClass stream;
  const uint32_t nan_bits = 0x7FC00000u;
  // The bit patterns are written directly because the quantized write would replace a NaN with 0.
  // Each of the four read forms below consumes one, even when it answers false, so the fifth read
  // finds 3.0.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(stream.Put_Data(nan_bits, 32));
  ASSERT_TRUE(stream.Put_Float_Quantized(3.0f, 1));
  EXPECT_EQ(stream.Get_Float_Quantized(1), 0.0f);
  float f = 1.0f;
  EXPECT_FALSE(stream.Get_Float_Quantized(f, 1));
  EXPECT_TRUE(std::isnan(f));  // stored, but answered false
  EXPECT_TRUE(std::isnan(stream.Get_Double_Quantized(1)));
  double d = 7.0;
  EXPECT_FALSE(stream.Get_Double_Quantized(d, 1));
  EXPECT_EQ(d, 7.0);  // not stored
  EXPECT_TRUE(stream.Get_Double_Quantized(d, 1));
  EXPECT_EQ(d, 3.0);

  AssertRecorder recorder;
  EXPECT_EQ(stream.Get_Float_Quantized(12), 0.0f);
  EXPECT_EQ(recorder.Count(BIT_STREAM_UNKNOWN_QUANTIZER), 1u);
}

TEST_F(QuantizedTest, Vectors) {
  DynamicBitStreamClass stream;
  const float v3[3] = {1.0f, 50.5f, 99.9f};
  const float v4[4] = {0.0f, -1.0f, 1000.0f, 7.25f};
  ASSERT_TRUE(stream.Put_Vector3_Quantized(v3, 3));
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 30);
  ASSERT_TRUE(stream.Put_Vector4_Quantized(v4, 3));
  ASSERT_TRUE(stream.Put_Vector2_Quantized(v3, 1));
  float out3[3], out4[4], out2[2];
  ASSERT_TRUE(stream.Get_Vector3_Quantized(out3, 3));
  // Within tolerance only, because the step 0.1 has no exact float form; the raw row further down
  // is compared exactly.
  EXPECT_NEAR(out3[1], 50.5f, 0.001f);
  EXPECT_NEAR(out3[2], 99.9f, 0.001f);
  ASSERT_TRUE(stream.Get_Vector4_Quantized(out4, 3));
  EXPECT_EQ(out4[1], 0.0f);  // clamped to min
  EXPECT_NEAR(out4[2], 100.0f, 0.001f);
  ASSERT_TRUE(stream.Get_Vector2_Quantized(out2, 1));
  EXPECT_EQ(out2[1], 50.5f);
  // Only the written bits: the next vector is past the end.
  BitStreamClass reader(stream.Get_Buffer_Ptr(), stream.Get_Write_Bit_Position());
  // Starts at the end of the written bits: 30 + 40 + 64 = 134.
  reader.Set_Read_Bit_Position(stream.Get_Read_Bit_Position());
  AssertRecorder recorder;
  EXPECT_FALSE(reader.Get_Vector2_Quantized(out2, 1));
  EXPECT_EQ(recorder.Count(BIT_STREAM_READ_PAST_END), 2u);  // one per element
  EXPECT_EQ(out2[0], 0.0f);
}

// ---- counters, clear, times, scratch ----

TEST(BitStream, WrittenBitsCounterIsPerThread) {
  // Earlier tests on this thread may have added to the counter, so it is reset first.
  Set_Bits_Written_Counter(0);
  DynamicBitStreamClass stream(8, 0, true);
  ASSERT_TRUE(stream.Put_Data(1, 5));
  ASSERT_TRUE(stream.Put_Data_64(1, 40));
  uint8_t bytes[2] = {1, 2};
  ASSERT_TRUE(stream.Put_Bit_Buffer(bytes, 16));
  EXPECT_EQ(Get_Bits_Written_Counter(), 5 + 40 + 16);  // widths, not tags
  uint8_t one[1];
  BitStreamClass full(one, 8);
  // A refused write adds nothing to the counter, which stays at 61.
  EXPECT_FALSE(full.Put_Data(0, 8));
  EXPECT_EQ(Get_Bits_Written_Counter(), 61);
  Add_Bits_Written_Counter(-1);
  EXPECT_EQ(Get_Bits_Written_Counter(), 60);
  int32_t other = -1;
  std::thread([&] {
    DynamicBitStreamClass s;
    s.Put_Data(0, 3);
    other = Get_Bits_Written_Counter();
  }).join();
  // The new thread counted from 0 and saw only its own 3 bits; the join makes it valid to read the
  // result here.
  EXPECT_EQ(other, 3);
  EXPECT_EQ(Get_Bits_Written_Counter(), 60);
}

TEST(BitStream, ClearZeroesAndRewindsWriting) {
  uint8_t buffer[3] = {0xFF, 0xFF, 0xFF};
  BitStreamClass stream(buffer, 20);
  stream.Set_Header_Bytes(1);
  EXPECT_EQ(stream.Get_Buffer_Size(), 2);
  ASSERT_TRUE(stream.Put_Data(1, 9));
  stream.Get_Data(4);
  // Clears the whole buffer, not just the 9 written bits, including the last byte of which the
  // stream uses only 4 bits. Reading is not rewound, so a caller reusing the stream must reset
  // that position itself.
  stream.Clear();
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[2], 0);
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 0);
  EXPECT_EQ(stream.Get_Read_Bit_Position(), 4);
}

TEST(BitStream, ResizeBuffer) {
  DynamicBitStreamClass stream(16);
  ASSERT_TRUE(stream.Put_Data(0xBEEF, 15));
  // The size is given in bits. Growing keeps the old bytes and zeroes the added ones.
  ASSERT_TRUE(stream.Resize_Buffer(40));
  EXPECT_EQ(stream.Get_Buffer_Size(), 5);
  EXPECT_EQ(stream.Get_Capacity_Bits(), 40);
  EXPECT_EQ(stream.Get_Buffer_Ptr()[0], 0xEF);
  EXPECT_EQ(stream.Get_Buffer_Ptr()[4], 0x00);
  ASSERT_TRUE(stream.Resize_Buffer(3));
  // Three bits round up to one byte, and the readable count becomes the full 8 bits.
  EXPECT_EQ(stream.Get_Buffer_Size(), 1);
  EXPECT_EQ(stream.Get_Readable_Bits(), 8);
  EXPECT_FALSE(stream.Resize_Buffer(-1));
  EXPECT_FALSE(stream.Resize_Buffer(INT32_MAX));  // beyond the largest buffer
  EXPECT_FALSE(stream.Resize_Buffer(DYNAMIC_BIT_STREAM_MAX_BYTES * 8 + 1));  // one byte beyond
  // None of the refused sizes touched the existing buffer.
  EXPECT_EQ(stream.Get_Buffer_Size(), 1);
  ASSERT_TRUE(stream.Resize_Buffer(0));
  EXPECT_EQ(stream.Get_Buffer_Ptr(), nullptr);
  EXPECT_TRUE(stream.Grow_Buffer());
  // Doubling an empty buffer would stay at 0, so growth from nothing gives 1 byte.
  EXPECT_EQ(stream.Get_Buffer_Size(), 1);
}

TEST(BitStream, TimeForms) {
  DynamicBitStreamClass stream;
  ASSERT_TRUE(Write_Time_64(stream, KWTimeType(0x89ABCDEF, 0x01234567)));
  // The 32-bit form stores only the low half, so the high half 0x9 is lost and reads back as 0.
  ASSERT_TRUE(Write_Time_32(stream, KWTimeType(0x12345678, 0x9)));
  ASSERT_TRUE(Write_Time_32(stream, KW_TIME_INFINITE));
  // All ones stands for the infinite time in the 32-bit form, so this finite time cannot be told
  // from it and reads back as KW_TIME_INFINITE.
  ASSERT_TRUE(Write_Time_32(stream, KWTimeType(0xFFFFFFFF, 0)));
  EXPECT_EQ(stream.Get_Write_Bit_Position(), 64 + 3 * 32);
  EXPECT_EQ(stream.Get_Buffer_Ptr()[0], 0xEF);
  BitStreamClass reader(stream.Get_Buffer_Ptr(), stream.Get_Write_Bit_Position());
  KWTimeType time;
  ASSERT_TRUE(Read_Time_64(reader, time));
  EXPECT_EQ(time, KWTimeType(0x89ABCDEF, 0x01234567));
  ASSERT_TRUE(Read_Time_32(reader, time));
  EXPECT_EQ(time, KWTimeType(0x12345678, 0));
  ASSERT_TRUE(Read_Time_32(reader, time));
  EXPECT_EQ(time, KW_TIME_INFINITE);
  ASSERT_TRUE(Read_Time_32(reader, time));
  EXPECT_EQ(time, KW_TIME_INFINITE);

  AssertRecorder recorder;
  time = KWTimeType(1, 2);
  EXPECT_FALSE(Read_Time_32(reader, time));
  EXPECT_FALSE(Read_Time_64(reader, time));
  // Failed reads leave the caller's time as it was.
  EXPECT_EQ(time, KWTimeType(1, 2));
}

TEST(BitStream, ThreadScratchStream) {
  DynamicBitStreamClass& mine = Get_Thread_Bit_Stream_Scratch();
  EXPECT_EQ(&mine, &Get_Thread_Bit_Stream_Scratch());
  EXPECT_TRUE(mine.Put_Data(7, 3));
  DynamicBitStreamClass* other = nullptr;
  // Only the address is kept for comparison; the other thread's stream is not used after the join.
  std::thread([&] { other = &Get_Thread_Bit_Stream_Scratch(); }).join();
  EXPECT_NE(other, &mine);
}

}  // namespace
