/*
 * Checks the bit vector's storage layout, resizing, copying and set operations, and the separate
 * bit counter. From_Bits and Bit_String translate between vectors and strings with bit 0 first, so
 * expected strings read in index order, the reverse of a binary literal. The layout and resize
 * tests look at raw bytes through Get_Data instead, because they also cover bits beyond the count,
 * which Get_Bit does not accept.
 */
#include "KWCore/BitVector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Bits of `v` as a string, bit 0 first.
template <typename V>
std::string Bit_String(const V& v) {
  std::string out;
  // The index takes the vector's own count type, so the comparison never mixes signed and
  // unsigned. A negative count gives an empty string.
  for (auto i = decltype(v.Get_Count())(0); i < v.Get_Count(); ++i) out += char('0' + v.Get_Bit(i));
  return out;
}

template <typename V>
V From_Bits(const std::string& bits) {
  V v(static_cast<decltype(V().Get_Count())>(bits.size()));
  for (size_t i = 0; i < bits.size(); ++i) v.Set_Bit(decltype(v.Get_Count())(i), bits[i] == '1');
  return v;
}

TEST(BitVector, BitLayoutIsLeastSignificantFirst) {
  // 20 bits need (20 + 7) >> 3 = 3 bytes. Bit 19 lands in byte 19 >> 3 = 2 under the mask 1 << 3 =
  // 0x08.
  BitVectorClass v(20);
  EXPECT_EQ(v.Get_Count(), 20);
  EXPECT_EQ(v.Get_Byte_Count(), 3u);
  v.Set_Bit(0, true);
  v.Set_Bit(9, true);
  v.Set_Bit(19, true);
  EXPECT_EQ(v.Get_Data()[0], 0x01);
  EXPECT_EQ(v.Get_Data()[1], 0x02);
  EXPECT_EQ(v.Get_Data()[2], 0x08);
  v.Set_Bit(9, false);
  EXPECT_EQ(v.Get_Data()[1], 0x00);
  EXPECT_EQ(v.Get_Bit(19), 1);
  EXPECT_EQ(v.Get_Bit(18), 0);
}

TEST(BitVector, ShrinkKeepsTheFirstByteAsItWas) {
  // 0b1011001110: bit 0 is the last digit.
  BitVectorClass v(10);
  const uint32_t pattern = 0b1011001110;
  for (int32_t i = 0; i < 10; ++i) v.Set_Bit(i, (pattern >> i) & 1);
  // Resizing copies whole bytes, so byte 0 stays 0xCE although only its lowest three bits still
  // count.
  v.Resize(3);
  EXPECT_EQ(v.Get_Count(), 3);
  EXPECT_EQ(v.Get_Byte_Count(), 1u);
  EXPECT_EQ(v.Get_Data()[0], uint8_t(pattern & 0xFF));
}

TEST(BitVector, GrowWithOnesFillsOnlyTheNewBytes) {
  BitVectorClass v(8);
  v.Get_Data()[0] = 0xA5;
  v.Resize(3);
  // The one old byte is copied over the 0xFF fill as a whole. Bits 3 to 7 therefore become valid
  // again with their old values, not as ones.
  v.Resize(20, true);
  EXPECT_EQ(v.Get_Byte_Count(), 3u);
  EXPECT_EQ(v.Get_Data()[0], 0xA5);  // bits 3-7 keep their old contents
  EXPECT_EQ(v.Get_Data()[1], 0xFF);
  EXPECT_EQ(v.Get_Data()[2], 0xFF);
  v.Resize(40, false);
  EXPECT_EQ(v.Get_Data()[2], 0xFF);
  EXPECT_EQ(v.Get_Data()[3], 0x00);
  EXPECT_EQ(v.Get_Data()[4], 0x00);
}

TEST(BitVector, SameCountIsNoChange) {
  BitVectorClass v(16);
  const uint8_t* before = v.Get_Data();
  // An equal count returns before the fill flag is looked at, so neither the array nor its zeros
  // change.
  v.Resize(16, true);
  EXPECT_EQ(v.Get_Data(), before);
  EXPECT_EQ(v.Get_Data()[0], 0);
}

TEST(BitVector, CountsWithoutAnArray) {
  BitVectorClass v(8);
  v.Resize(0);
  EXPECT_EQ(v.Get_Data(), nullptr);
  EXPECT_EQ(v.Get_Byte_Count(), 0u);

  // The negative count is stored as given, but the bit loops treat it as 0, so both checks below
  // hold over no bits at all.
  v.Resize(-3);
  EXPECT_EQ(v.Get_Count(), -3);
  EXPECT_EQ(v.Get_Data(), nullptr);
  EXPECT_EQ(v.Get_Byte_Count(), 0u);
  EXPECT_TRUE(v.Is_All_Set());
  EXPECT_TRUE(v.Is_All_Clear());

  // A count the array cannot hold is refused rather than kept without bytes.
  BitVectorClass big(8);
  // The sum still fits an int32_t, so this reaches the limit check as a positive count. The
  // refusal also drops the 8 bits held before.
  big.Resize(MAX_BIT_VECTOR_COUNT + 1);
  EXPECT_EQ(big.Get_Count(), 0);
  EXPECT_EQ(big.Get_Data(), nullptr);
  EXPECT_EQ(big.Get_Byte_Count(), 0u);
}

TEST(BitVector, AllSetAndAllClearLookOnlyBelowTheCount) {
  BitVectorClass empty;
  EXPECT_TRUE(empty.Is_All_Set());
  EXPECT_TRUE(empty.Is_All_Clear());

  BitVectorClass v(3);
  v.Get_Data()[0] = 0xF8;  // bits above the count set
  EXPECT_TRUE(v.Is_All_Clear());
  EXPECT_FALSE(v.Is_All_Set());
  v.Get_Data()[0] = 0x07;
  EXPECT_TRUE(v.Is_All_Set());
  EXPECT_FALSE(v.Is_All_Clear());

  // 12 bits occupy two bytes, and Set_All fills both completely, including the four bits beyond
  // the count.
  BitVectorClass w(12);
  w.Set_All(true);
  EXPECT_EQ(w.Get_Data()[1], 0xFF);
  EXPECT_TRUE(w.Is_All_Set());
  w.Set_All(false);
  EXPECT_TRUE(w.Is_All_Clear());
  BitVectorClass none;
  none.Set_All(true);  // no array: nothing happens
  EXPECT_EQ(none.Get_Data(), nullptr);
}

TEST(BitVector, CopyAssignAndClear) {
  BitVectorClass a = From_Bits<BitVectorClass>("1100101");
  BitVectorClass b(a);
  EXPECT_EQ(Bit_String(b), "1100101");
  EXPECT_NE(b.Get_Data(), a.Get_Data());
  // The target starts longer than the source, which shows that assignment takes over the source's
  // count and leaves no old bits behind.
  BitVectorClass c(30);
  c.Set_All(true);
  c = a;
  EXPECT_EQ(c.Get_Count(), 7);
  EXPECT_EQ(Bit_String(c), "1100101");
  c = c;
  EXPECT_EQ(Bit_String(c), "1100101");
  c.Clear();
  EXPECT_EQ(c.Get_Count(), 0);
  EXPECT_EQ(c.Get_Data(), nullptr);
}

TEST(BitVector, SetOperations) {
  struct Case {
    const char* a;
    const char* b;
    const char* and_result;
    const char* or_result;
    const char* xor_result;
  };
  // First row: the shared five bits are 10110 and 01101, giving 00100, 11111 and 11011. Beyond
  // them And adds 0000, while Or and Xor add the longer operand's 1101. The second row swaps the
  // operands, so that each side is once the longer one.
  const Case cases[] = {
      // 5-bit and 9-bit: And is 0 beyond the shorter, Or and Xor take the longer's bits.
      {"10110", "011011101", "001000000", "111111101", "110111101"},
      {"011011101", "10110", "001000000", "111111101", "110111101"},
      {"", "101", "000", "101", "101"},
      {"1111", "1111", "1111", "1111", "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const BitVectorClass a = From_Bits<BitVectorClass>(c.a);
    const BitVectorClass b = From_Bits<BitVectorClass>(c.b);
    // One result vector serves all three operations, since each replaces its count and bits
    // entirely.
    BitVectorClass r;
    BitVectorClass::And(r, a, b);
    EXPECT_EQ(Bit_String(r), c.and_result);
    BitVectorClass::Or(r, a, b);
    EXPECT_EQ(Bit_String(r), c.or_result);
    BitVectorClass::Xor(r, a, b);
    EXPECT_EQ(Bit_String(r), c.xor_result);
  }
  BitVectorClass n;
  BitVectorClass::Not(n, From_Bits<BitVectorClass>("1100101001"));
  EXPECT_EQ(Bit_String(n), "0011010110");
}

TEST(BitVector, SetOperationsMayWriteIntoAnOperand) {
  BitVectorClass a = From_Bits<BitVectorClass>("10110");
  const BitVectorClass b = From_Bits<BitVectorClass>("011011101");
  // The operation builds its result in a local vector and moves it into the target at the end.
  // Writing directly into a would change its bits and count while they are still being read.
  BitVectorClass::Or(a, a, b);
  EXPECT_EQ(Bit_String(a), "111111101");
  BitVectorClass::Not(a, a);
  EXPECT_EQ(Bit_String(a), "000000010");
}

TEST(BitVector, UnsignedTwin) {
  UnsignedBitVectorClass v(10u);
  EXPECT_EQ(v.Get_Byte_Count(), 2u);
  v.Set_Bit(9u, true);
  EXPECT_EQ(v.Get_Data()[1], 0x02);
  // The unsigned resize always fills with zeros.
  v.Resize(3u);
  // The shrink to 3 bits kept only byte 0, so the 0x02 in byte 1 is gone, and the requested fill
  // with ones is ignored.
  v.Resize(24u, true);
  EXPECT_EQ(v.Get_Data()[1], 0x00);
  EXPECT_EQ(v.Get_Data()[2], 0x00);
  UnsignedBitVectorClass r;
  // The shared bits 111 and 101 give 101; the two positions beyond the shorter operand become 0.
  UnsignedBitVectorClass::And(r, From_Bits<UnsignedBitVectorClass>("111"),
                              From_Bits<UnsignedBitVectorClass>("10101"));
  EXPECT_EQ(Bit_String(r), "10100");
  EXPECT_TRUE(UnsignedBitVectorClass().Is_All_Set());
}

TEST(BitVector, CountBits) {
  // The values include both ends of the word and the full count of 32. For 0x12345678 the hex
  // digits hold 1+1+2+1+2+2+3+1 = 13 bits.
  const struct {
    uint32_t value;
    uint32_t bits;
  } cases[] = {{0, 0}, {1, 1}, {0x80000000u, 1}, {0xFFFFFFFFu, 32}, {0x0F0F0F0Fu, 16},
               {0x12345678u, 13}, {0xFFFF0000u, 16}, {0xAAAAAAAAu, 16}};
  for (const auto& c : cases) EXPECT_EQ(Count_Bits(c.value), c.bits) << std::hex << c.value;
}

// Nine bits occupy two bytes, so bit 9 would still lie inside the array; the limit is the count,
// not the memory. The index -1 tests the lower bound, which only the signed form has.
TEST(BitVectorDeathTest, IndexAtTheCountIsFatal) {
  BitVectorClass v(9);
  EXPECT_DEATH(v.Get_Bit(9), "");
  EXPECT_DEATH(v.Set_Bit(-1, true), "");
}

}  // namespace
