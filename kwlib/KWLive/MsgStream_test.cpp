#include "KWLive/MsgStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "KWCore/CRC.h"
#include "KWLive/testdata/PrimitiveTestHelpers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using primitive_test::Stream_Of;

Bytes All_Bytes(MsgStreamClass& stream) {
  Bytes out(stream.Get_Size());
  uint32_t offset = 0;
  while (offset < out.size()) {
    uint32_t length = 0;
    const uint8_t* span = stream.Get_Contiguous(offset, length);
    if (span == nullptr || length == 0) break;
    std::memcpy(out.data() + offset, span, length);
    offset += length;
  }
  return out;
}

// A buffer that cannot grow past its capacity, to exercise the stream's clamping.
class FixedBuffer : public ByteBufferClass {
 public:
  explicit FixedBuffer(uint32_t capacity) : Capacity(capacity) {}
  uint32_t Read(uint32_t offset, void* destination, uint32_t n) override {
    if (offset >= Data.size()) return 0;
    n = std::min<uint32_t>(n, uint32_t(Data.size()) - offset);
    std::memcpy(destination, Data.data() + offset, n);
    return n;
  }
  uint32_t Write(uint32_t offset, const void* source, uint32_t n) override {
    offset = std::min<uint32_t>(offset, uint32_t(Data.size()));
    n = std::min(n, Capacity - offset);
    if (offset + n > Data.size()) Data.resize(offset + n);
    std::memcpy(Data.data() + offset, source, n);
    return n;
  }
  uint32_t Erase(uint32_t, uint32_t) override { return 0; }
  uint32_t Get_Size() const override { return uint32_t(Data.size()); }
  uint32_t Resize(uint32_t n) override {
    Data.resize(n);
    return n;
  }
  uint32_t Get_Capacity() const override { return Capacity; }
  bool Is_Fixed_Size() const override { return true; }
  uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) override {
    length = offset < Data.size() ? uint32_t(Data.size()) - offset : 0;
    return length != 0 ? Data.data() + offset : nullptr;
  }

 private:
  uint32_t Capacity;
  Bytes Data;
};

}  // namespace

TEST(VarInt, ByteCountsFollowTheSevenBitGroups) {
  // The first value of each length and the last of the one before it.
  for (int bytes = 1; bytes <= 10; ++bytes) {
    uint8_t out[MAX_VARINT64_BYTES];
    const uint64_t first = bytes == 1 ? 0 : uint64_t(1) << (7 * (bytes - 1));
    EXPECT_EQ(Encode_VarInt64(first, out), size_t(bytes)) << first;
    if (bytes > 1) {
      EXPECT_EQ(Encode_VarInt64(first - 1, out), size_t(bytes - 1)) << first;
    }
    if (bytes <= 5) {
      EXPECT_EQ(Encode_VarInt32(uint32_t(first), out), size_t(bytes));
    }
  }
  uint8_t out[MAX_VARINT64_BYTES];
  EXPECT_EQ(Encode_VarInt64(~uint64_t(0), out), 10u);
  EXPECT_EQ(out[9], 0x01);
  EXPECT_EQ(Encode_VarInt32(~uint32_t(0), out), 5u);
  EXPECT_EQ(out[4], 0x0F);
}

TEST(VarInt, KnownEncodings) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {16384, {0x80, 0x80, 0x01}},
      {0xFFFFFFFFull, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {uint64_t(1) << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const Case& c : cases) {
    MsgStreamClass stream;
    stream.Write_VarInt64(c.value);
    EXPECT_EQ(All_Bytes(stream), c.bytes) << c.value;
    if (c.value <= 0xFFFFFFFFull) {
      MsgStreamClass narrow;
      narrow.Write_VarInt32(uint32_t(c.value));
      EXPECT_EQ(All_Bytes(narrow), c.bytes) << c.value;
    }
    uint64_t back = 1;
    EXPECT_EQ(stream.Read_VarInt64(back), int32_t(c.bytes.size()));
    EXPECT_EQ(back, c.value);
  }
}

TEST(VarInt, ReadVarInt32) {
  struct Case {
    Bytes bytes;
    int32_t result;
    uint32_t value;
    uint32_t consumed;
  };
  const Case cases[] = {
      {{0xAC, 0x02}, 2, 300, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 5, 0xFFFFFFFFu, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 5, 0xFFFFFFFFu, 5},  // high bits dropped
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, -1, 1234, 5},  // no end in five bytes
      {{0x80}, -1, 1234, 1},                                // data ends first
      {{}, -1, 1234, 0},
  };
  for (const Case& c : cases) {
    MsgStreamClass stream = Stream_Of(c.bytes);
    uint32_t value = 1234;
    EXPECT_EQ(stream.Read_VarInt32(value), c.result);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(stream.Get_Read_Position(), c.consumed);
  }
}

TEST(VarInt, ReadVarInt64Limits) {
  MsgStreamClass stream = Stream_Of(Bytes(11, 0xFF));
  uint64_t value = 7;
  EXPECT_EQ(stream.Read_VarInt64(value), -1);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(stream.Get_Read_Position(), 10u);
  // Ten bytes whose last carries more than bit 63: the extra bits are dropped.
  Bytes bytes(9, 0xFF);
  bytes.push_back(0x7F);
  MsgStreamClass wide = Stream_Of(bytes);
  EXPECT_EQ(wide.Read_VarInt64(value), 10);
  EXPECT_EQ(value, ~uint64_t(0));
}

TEST(ZigZag, Mapping) {
  static_assert(ZigZag_Encode32(0) == 0 && ZigZag_Encode32(-1) == 1 && ZigZag_Encode32(1) == 2);
  static_assert(ZigZag_Encode32(-2) == 3 && ZigZag_Encode32(2) == 4);
  static_assert(ZigZag_Encode32(2147483647) == 4294967294u);
  static_assert(ZigZag_Encode32(-2147483647 - 1) == 4294967295u);
  static_assert(ZigZag_Decode32(4294967295u) == -2147483647 - 1);
  static_assert(ZigZag_Encode64(std::numeric_limits<int64_t>::min()) == ~uint64_t(0));
  static_assert(ZigZag_Decode64(ZigZag_Encode64(-5)) == -5);

  MsgStreamClass stream;
  stream.Write_ZigZag32(-1);
  stream.Write_ZigZag64(-2);
  EXPECT_EQ(All_Bytes(stream), (Bytes{0x01, 0x03}));
  int32_t a = 0;
  int64_t b = 0;
  EXPECT_EQ(stream.Read_ZigZag32(a), 1);
  EXPECT_EQ(stream.Read_ZigZag64(b), 1);
  EXPECT_EQ(a, -1);
  EXPECT_EQ(b, -2);
  EXPECT_EQ(stream.Read_ZigZag32(a), -1);  // at the end: untouched
  EXPECT_EQ(a, -1);
}

TEST(VarInt, RandomRoundTrips) {
  std::mt19937_64 rng(7);
  MsgStreamClass stream;
  std::vector<uint64_t> values;
  for (int i = 0; i < 3000; ++i) {
    const uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    stream.Write_VarInt64(v);
    stream.Write_ZigZag32(int32_t(v));
    stream.Write_ZigZag64(int64_t(v * 3));
  }
  EXPECT_GT(stream.Get_Size(), 8000u);  // crosses segment boundaries
  for (uint64_t v : values) {
    uint64_t u = 0;
    int32_t s = 0;
    int64_t l = 0;
    ASSERT_GT(stream.Read_VarInt64(u), 0);
    ASSERT_GT(stream.Read_ZigZag32(s), 0);
    ASSERT_GT(stream.Read_ZigZag64(l), 0);
    ASSERT_EQ(u, v);
    ASSERT_EQ(s, int32_t(v));
    ASSERT_EQ(l, int64_t(v * 3));
  }
  EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
}

TEST(MsgStream, PositionsOfANewStream) {
  RefCountPtr<SegmentedByteBufferClass> buffer = Create_Segmented_Byte_Buffer();
  buffer->Write(0, "0123456789", 10);
  MsgStreamClass stream(buffer);
  EXPECT_EQ(stream.Get_Read_Position(), 0u);
  EXPECT_EQ(stream.Get_Write_Position(), 10u);
  EXPECT_EQ(stream.Get_Bytes_Left(), 10u);
  EXPECT_FALSE(stream.Is_Empty());
  EXPECT_EQ(stream.Get_Segment_Size(), 4000u);
  MsgStreamClass copy(stream);
  EXPECT_EQ(copy.Get_Buffer(), stream.Get_Buffer());
  EXPECT_EQ(copy.Get_Write_Position(), 10u);
}

TEST(MsgStream, ReadClampsAtTheEnd) {
  MsgStreamClass stream = Stream_Of({1, 2, 3});
  uint8_t bytes[8] = {};
  EXPECT_EQ(stream.Read(bytes, 0), -1);
  EXPECT_EQ(stream.Read(bytes, 8), 3);
  EXPECT_EQ(stream.Get_Read_Position(), 3u);
  EXPECT_EQ(stream.Read(bytes, 8), 0);
  uint8_t byte = 9;
  EXPECT_EQ(stream.Read_Byte(byte), 0);
  EXPECT_EQ(byte, 9);
  EXPECT_EQ(stream.Write(bytes, 0), -1);
}

TEST(MsgStream, Seeks) {
  MsgStreamClass empty;
  EXPECT_EQ(empty.Seek_Read(0, SEEK_ABSOLUTE), 0u);
  EXPECT_EQ(empty.Seek_Read(1, SEEK_ABSOLUTE), SEEK_FAILED);
  EXPECT_EQ(empty.Get_Read_Position(), 0u);
  EXPECT_EQ(empty.Seek_Read(77, 3), 0u);

  MsgStreamClass stream = Stream_Of(Bytes(20, 1));
  EXPECT_EQ(stream.Seek_Read(5, SEEK_ABSOLUTE), 5u);
  EXPECT_EQ(stream.Seek_Read(3, SEEK_FROM_CURRENT), 8u);
  EXPECT_EQ(stream.Seek_Read(uint32_t(-2), SEEK_FROM_CURRENT), 6u);  // backwards
  EXPECT_EQ(stream.Seek_Read(uint32_t(-4), SEEK_FROM_END), 16u);
  EXPECT_EQ(stream.Seek_Read(1, SEEK_FROM_END), SEEK_FAILED);
  EXPECT_EQ(stream.Get_Read_Position(), 16u);
  EXPECT_EQ(stream.Seek_Read(uint32_t(-30), SEEK_FROM_CURRENT), SEEK_FAILED);
  EXPECT_EQ(stream.Seek_Write(0, SEEK_ABSOLUTE), 0u);
  EXPECT_EQ(stream.Seek_Write(9, 7), 0u);
  // A write in the middle overwrites.
  stream.Write_Byte(0xAA);
  EXPECT_EQ(stream.Get_Size(), 20u);
  EXPECT_EQ(All_Bytes(stream)[0], 0xAA);
}

TEST(MsgStream, EraseMovesBothPositions) {
  MsgStreamClass stream = Stream_Of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  stream.Seek_Read(4, SEEK_ABSOLUTE);
  EXPECT_EQ(stream.Erase(2, 3), 3);
  EXPECT_EQ(stream.Get_Read_Position(), 2u);
  EXPECT_EQ(stream.Get_Write_Position(), 7u);
  EXPECT_EQ(All_Bytes(stream), (Bytes{0, 1, 5, 6, 7, 8, 9}));
  // A position before the range stays.
  stream.Seek_Read(1, SEEK_ABSOLUTE);
  EXPECT_EQ(stream.Erase(3, 100), 4);
  EXPECT_EQ(stream.Get_Read_Position(), 1u);
  EXPECT_EQ(stream.Get_Write_Position(), 3u);
}

TEST(MsgStream, ResizeOnlyGrows) {
  MsgStreamClass stream = Stream_Of({1, 2, 3});
  EXPECT_EQ(stream.Resize(2), -1);
  EXPECT_EQ(stream.Resize(5000), 5000);
  EXPECT_EQ(stream.Get_Write_Position(), 3u);
  const Bytes all = All_Bytes(stream);
  EXPECT_EQ(all[2], 3);
  EXPECT_EQ(all[4999], 0);
}

TEST(MsgStream, FixedSizeBufferClampsWritesAndResize) {
  RefCountPtr<FixedBuffer> buffer(new FixedBuffer(6));
  MsgStreamClass stream(buffer);
  EXPECT_EQ(stream.Write("abcd", 4), 4);
  EXPECT_EQ(stream.Write("efgh", 4), 2);
  EXPECT_EQ(stream.Write("ij", 2), 0);
  EXPECT_EQ(stream.Get_Write_Position(), 6u);
  MsgStreamClass other(buffer);
  EXPECT_EQ(other.Resize(100), 6);
}

TEST(MsgStream, WritesAndReadsStraddlingSegments) {
  MsgStreamClass stream;
  Bytes expected;
  std::mt19937 rng(3);
  while (expected.size() < 13000) {
    Bytes piece(1 + rng() % 2500);
    for (uint8_t& b : piece) b = uint8_t(rng());
    ASSERT_EQ(stream.Write(piece.data(), uint32_t(piece.size())), int32_t(piece.size()));
    expected.insert(expected.end(), piece.begin(), piece.end());
  }
  Bytes back;
  uint8_t chunk[1777];
  int32_t n = 0;
  while ((n = stream.Read(chunk, sizeof(chunk))) > 0) back.insert(back.end(), chunk, chunk + n);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(All_Bytes(stream), expected);
}

TEST(MsgStream, ChecksumRanges) {
  MsgStreamClass stream;
  EXPECT_EQ(stream.CRC_Range(nullptr, nullptr, 0, 0), 0u);
  Bytes data(9000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
  stream.Write(data.data(), uint32_t(data.size()));
  const uint8_t prefix[4] = {9, 8, 7, 6};

  // A range over three segments, with and without prefix.
  const uint32_t offset = 3990, length = 4100;
  uint32_t expected = CRC_Memory(prefix, 4, 0);
  expected = CRC_Memory(data.data() + offset, length, expected);
  EXPECT_EQ(stream.CRC_Range(prefix, prefix + 4, offset, length), expected);
  EXPECT_EQ(stream.CRC_Range(prefix, prefix, 0, 9000), CRC_Memory(data.data(), 9000, 0));
  // A range running past the end stops at it.
  EXPECT_EQ(stream.CRC_Range(nullptr, nullptr, 8000, 5000),
            CRC_Memory(data.data() + 8000, 1000, 0));

  MD5Context context;
  MD5_Init(context);
  stream.MD5_Range(context, offset, length);
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Memory(data.data() + offset, length, digest);
  EXPECT_EQ(std::memcmp(context.digest, digest, MD5_DIGEST_SIZE), 0);
}
