/*
 * Exercises the byte stream that messages are written to and read from: varint and zigzag
 * encodings, positions, erasing, resizing, checksums and whole messages. The first half drives
 * streams directly and compares them with worked-out results. The second half does the same work
 * twice, over a segmented buffer the stream can reach into and over a wrapper that hides it, and
 * demands equal outcomes. Helpers there build either buffer, place a segment break at a chosen
 * byte and condense a read into a comparable value. Streams sharing a buffer keep their own
 * positions, which the last test depends on.
 */
#include "KWLive/MsgStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "KWCore/CRC.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/KWLive/testdata/PrimitiveTestMessage.h"
#include "testing/AssertRecorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using primitive_test::Stream_Of;

// Copies the whole buffer by walking its contiguous spans, without moving the stream's positions,
// so a test can look at the bytes and then go on reading. The result has its full size from the
// start: if a span is missing, the loop stops and the rest stays zero.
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
  // An offset past the end is pulled back to the end, so no gap can form, and the count is cut to
  // the room left. With capacity 6 and 4 bytes held, writing 4 more at offset 4 gives n = min(4, 6
  // - 4) = 2.
  uint32_t Write(uint32_t offset, const void* source, uint32_t n) override {
    offset = std::min<uint32_t>(offset, uint32_t(Data.size()));
    n = std::min(n, Capacity - offset);
    if (offset + n > Data.size()) Data.resize(offset + n);
    std::memcpy(Data.data() + offset, source, n);
    return n;
  }
  uint32_t Erase(uint32_t, uint32_t) override { return 0; }
  uint32_t Get_Size() const override { return uint32_t(Data.size()); }
  // Takes the size as given, without a look at Capacity: keeping within it is left to the stream,
  // and the resize check below relies on that.
  uint32_t Resize(uint32_t n) override {
    Data.resize(n);
    return n;
  }
  uint32_t Get_Capacity() const override { return Capacity; }
  bool Is_Fixed_Size() const override { return true; }
  // Lends everything from the offset to the end, since the data is one block; at or past the end
  // the answer is null with length 0. The pointer lasts only until a write or resize moves the
  // vector's storage.
  uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) override {
    length = offset < Data.size() ? uint32_t(Data.size()) - offset : 0;
    return length != 0 ? Data.data() + offset : nullptr;
  }

 private:
  uint32_t Capacity;
  Bytes Data;
};

}  // namespace

// A varint carries seven bits per byte, so n bytes are first needed at 2^(7(n-1)). For three bytes
// that is 1 << 14 = 16384, while 16383 still fits in two.
TEST(VarInt, ByteCountsFollowTheSevenBitGroups) {
  // The first value of each length and the last of the one before it.
  for (int bytes = 1; bytes <= 10; ++bytes) {
    uint8_t out[MAX_VARINT64_BYTES];
    // One byte is the exception: the formula would give 1, but the smallest one-byte value is 0.
    const uint64_t first = bytes == 1 ? 0 : uint64_t(1) << (7 * (bytes - 1));
    EXPECT_EQ(Encode_VarInt64(first, out), size_t(bytes)) << first;
    if (bytes > 1) {
      EXPECT_EQ(Encode_VarInt64(first - 1, out), size_t(bytes - 1)) << first;
    }
    // Five bytes have room for 35 bits, enough for a 32-bit value; from six bytes on, first no
    // longer fits in uint32_t.
    if (bytes <= 5) {
      EXPECT_EQ(Encode_VarInt32(uint32_t(first), out), size_t(bytes));
    }
  }
  uint8_t out[MAX_VARINT64_BYTES];
  // Nine groups cover 63 of the 64 bits, which leaves a single bit for the tenth byte: 0x01. In 32
  // bits, four groups cover 28 and the fifth byte carries the last four: 0x0F.
  EXPECT_EQ(Encode_VarInt64(~uint64_t(0), out), 10u);
  EXPECT_EQ(out[9], 0x01);
  EXPECT_EQ(Encode_VarInt32(~uint32_t(0), out), 5u);
  EXPECT_EQ(out[4], 0x0F);
}

// The lowest group goes first, and the top bit is set on all bytes but the last. For 300 the low
// seven bits are 44 (0x2C), written as 0xAC, and the rest is 300 >> 7 = 2.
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
    // A value that fits in 32 bits must give the same bytes through the narrow writer, so the
    // width used by the sender does not show on the wire.
    if (c.value <= 0xFFFFFFFFull) {
      MsgStreamClass narrow;
      narrow.Write_VarInt32(uint32_t(c.value));
      EXPECT_EQ(All_Bytes(narrow), c.bytes) << c.value;
    }
    // Starts at 1 so that the case of value 0 proves the read stored something.
    uint64_t back = 1;
    EXPECT_EQ(stream.Read_VarInt64(back), int32_t(c.bytes.size()));
    EXPECT_EQ(back, c.value);
  }
}

// Each case lists the return value, what the variable holds afterwards and the bytes consumed. A
// failed read returns -1 and leaves the 1234 alone, yet the bytes it looked at stay consumed: a
// lone 0x80 leaves the position at 1.
TEST(VarInt, ReadVarInt32) {
  struct Case {
    Bytes bytes;
    int32_t result;
    uint32_t value;
    uint32_t consumed;
  };
  // The first four bytes supply 28 bits, so only the low four bits of the fifth have room. That is
  // why 0x7F there gives the same value as 0x0F.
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

// Ten bytes with the continuation bit set are too many for 64 bits: the read gives up after the
// tenth, leaves the eleventh unread and does not touch the value.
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

// Zigzag folds the sign into the lowest bit so that small negatives stay short: n becomes 2n when
// it is not negative and -2n - 1 otherwise, so -2 gives 3. The smallest int is spelled -2147483647
// - 1 because 2147483648 itself does not fit in an int.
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

// Writes each value in three forms and reads them back in the same order, since nothing on the
// wire says which form comes next. One bad read would throw the later ones out of step, so the
// loop uses ASSERT. The fixed seed makes a failure repeatable.
TEST(VarInt, RandomRoundTrips) {
  std::mt19937_64 rng(7);
  MsgStreamClass stream;
  std::vector<uint64_t> values;
  for (int i = 0; i < 3000; ++i) {
    // The random shift mixes short and long encodings; unshifted, nearly all values would take
    // nine or ten bytes.
    const uint64_t v = rng() >> (rng() % 64);
    values.push_back(v);
    stream.Write_VarInt64(v);
    stream.Write_ZigZag32(int32_t(v));
    // The unsigned product may wrap, which is well defined, and the cast then yields negative
    // values as well as positive ones.
    stream.Write_ZigZag64(int64_t(v * 3));
  }
  // Three writes a round, each of at least one byte, make 9000 bytes or more, which is over two
  // segments of 4000.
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

// A stream over a buffer that already holds data starts reading at 0 and writing at the end, so
// its first write appends. A copied stream refers to the same buffer object, not to a duplicate of
// the data.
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

// The result tells three cases apart: -1 for a request of zero bytes, 0 at the end of the data,
// and otherwise the count read, which may fall short of the request.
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

// A seek returns the new position, or SEEK_FAILED when the target lies outside 0 to the size, and
// then the position stays put. The end itself is a valid target, which is why 0 works on an empty
// stream and 1 does not.
TEST(MsgStream, Seeks) {
  MsgStreamClass empty;
  EXPECT_EQ(empty.Seek_Read(0, SEEK_ABSOLUTE), 0u);
  EXPECT_EQ(empty.Seek_Read(1, SEEK_ABSOLUTE), SEEK_FAILED);
  EXPECT_EQ(empty.Get_Read_Position(), 0u);
  EXPECT_EQ(empty.Seek_Read(77, 3), 0u);

  MsgStreamClass stream = Stream_Of(Bytes(20, 1));
  EXPECT_EQ(stream.Seek_Read(5, SEEK_ABSOLUTE), 5u);
  EXPECT_EQ(stream.Seek_Read(3, SEEK_FROM_CURRENT), 8u);
  // Moves backwards are passed as wrapped unsigned numbers: adding uint32_t(-2) to 8 comes round
  // to 6. From the end, 20 - 4 gives 16.
  EXPECT_EQ(stream.Seek_Read(uint32_t(-2), SEEK_FROM_CURRENT), 6u);  // backwards
  EXPECT_EQ(stream.Seek_Read(uint32_t(-4), SEEK_FROM_END), 16u);
  EXPECT_EQ(stream.Seek_Read(1, SEEK_FROM_END), SEEK_FAILED);
  EXPECT_EQ(stream.Get_Read_Position(), 16u);
  // 16 - 30 lies before the start, so the seek fails instead of wrapping to a huge position.
  EXPECT_EQ(stream.Seek_Read(uint32_t(-30), SEEK_FROM_CURRENT), SEEK_FAILED);
  EXPECT_EQ(stream.Seek_Write(0, SEEK_ABSOLUTE), 0u);
  // An origin of 7 moves nothing: the position stays at 0, and the write below lands on the first
  // byte.
  EXPECT_EQ(stream.Seek_Write(9, 7), 0u);
  // A write in the middle overwrites.
  stream.Write_Byte(0xAA);
  EXPECT_EQ(stream.Get_Size(), 20u);
  EXPECT_EQ(All_Bytes(stream)[0], 0xAA);
}

// Erasing bytes 2 to 4 of ten pulls back what lies behind them, so the write position goes from 10
// to 7. The read position, 4, was inside the range and lands on its start, 2.
TEST(MsgStream, EraseMovesBothPositions) {
  MsgStreamClass stream = Stream_Of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  stream.Seek_Read(4, SEEK_ABSOLUTE);
  EXPECT_EQ(stream.Erase(2, 3), 3);
  EXPECT_EQ(stream.Get_Read_Position(), 2u);
  EXPECT_EQ(stream.Get_Write_Position(), 7u);
  EXPECT_EQ(All_Bytes(stream), (Bytes{0, 1, 5, 6, 7, 8, 9}));
  // A position before the range stays.
  stream.Seek_Read(1, SEEK_ABSOLUTE);
  // Seven bytes remain, so a request for 100 from offset 3 removes just 4 and returns that count.
  // The write position falls from 7 to 3.
  EXPECT_EQ(stream.Erase(3, 100), 4);
  EXPECT_EQ(stream.Get_Read_Position(), 1u);
  EXPECT_EQ(stream.Get_Write_Position(), 3u);
}

// Shrinking is refused with -1. Growing adds zeros and leaves the write position at 3, so the next
// write goes over the new bytes rather than behind them.
TEST(MsgStream, ResizeOnlyGrows) {
  MsgStreamClass stream = Stream_Of({1, 2, 3});
  EXPECT_EQ(stream.Resize(2), -1);
  EXPECT_EQ(stream.Resize(5000), 5000);
  EXPECT_EQ(stream.Get_Write_Position(), 3u);
  const Bytes all = All_Bytes(stream);
  EXPECT_EQ(all[2], 3);
  EXPECT_EQ(all[4999], 0);
}

// Four of the six bytes are taken by the first write, so the second gets 2 of its 4 in. A full
// buffer makes the third return 0, not the -1 of an empty request.
TEST(MsgStream, FixedSizeBufferClampsWritesAndResize) {
  RefCountPtr<FixedBuffer> buffer(new FixedBuffer(6));
  MsgStreamClass stream(buffer);
  EXPECT_EQ(stream.Write("abcd", 4), 4);
  EXPECT_EQ(stream.Write("efgh", 4), 2);
  EXPECT_EQ(stream.Write("ij", 2), 0);
  EXPECT_EQ(stream.Get_Write_Position(), 6u);
  // FixedBuffer itself would accept a size of 100, so the 6 has to come from the stream.
  MsgStreamClass other(buffer);
  EXPECT_EQ(other.Resize(100), 6);
}

// Pieces of 1 to 2500 bytes put the segment edges at changing places inside the writes, and reads
// of 1777 bytes cross them at other places, since 4000 is not a multiple of 1777. At 13000 bytes
// or more the data runs past three segments.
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
  // The read that finds nothing more returns 0 and ends the loop. The last one with data may be
  // shorter than the chunk, so n bytes are appended rather than the whole array.
  int32_t n = 0;
  while ((n = stream.Read(chunk, sizeof(chunk))) > 0) back.insert(back.end(), chunk, chunk + n);
  EXPECT_EQ(back, expected);
  EXPECT_EQ(All_Bytes(stream), expected);
}

// Checksums taken through the stream must equal those over the same bytes in one flat block,
// however the segments divide them.
TEST(MsgStream, ChecksumRanges) {
  MsgStreamClass stream;
  EXPECT_EQ(stream.CRC_Range(nullptr, nullptr, 0, 0), 0u);
  Bytes data(9000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
  stream.Write(data.data(), uint32_t(data.size()));
  const uint8_t prefix[4] = {9, 8, 7, 6};

  // A range over three segments, with and without prefix.
  const uint32_t offset = 3990, length = 4100;
  // CRC_Memory takes a running value as its last argument, so passing in the prefix's result
  // continues the same checksum over the data.
  uint32_t expected = CRC_Memory(prefix, 4, 0);
  expected = CRC_Memory(data.data() + offset, length, expected);
  EXPECT_EQ(stream.CRC_Range(prefix, prefix + 4, offset, length), expected);
  // Equal pointers make an empty prefix, which must leave the result as if none had been given.
  EXPECT_EQ(stream.CRC_Range(prefix, prefix, 0, 9000), CRC_Memory(data.data(), 9000, 0));
  // A range running past the end stops at it.
  EXPECT_EQ(stream.CRC_Range(nullptr, nullptr, 8000, 5000),
            CRC_Memory(data.data() + 8000, 1000, 0));

  MD5Context context;
  MD5_Init(context);
  // The digest is read from the context straight after this call, with no closing step by the
  // caller.
  stream.MD5_Range(context, offset, length);
  uint8_t digest[MD5_DIGEST_SIZE];
  MD5_Memory(data.data() + offset, length, digest);
  EXPECT_EQ(std::memcmp(context.digest, digest, MD5_DIGEST_SIZE), 0);
}

// ---------------------------------------------------------------------------------
// The fast paths against the general path

namespace {

// The same segmented store behind the bare interface: a stream over it cannot reach
// the store and takes only the general path, the reference for the fast paths.
class GeneralPathBuffer : public ByteBufferClass {
 public:
  // The overrides pass straight through, so both paths work on the same kind of store and differ
  // only in how the stream gets at it.
  uint32_t Read(uint32_t offset, void* destination, uint32_t n) override {
    return Store.Read(offset, destination, n);
  }
  uint32_t Write(uint32_t offset, const void* source, uint32_t n) override {
    return Store.Write(offset, source, n);
  }
  uint32_t Erase(uint32_t offset, uint32_t n) override { return Store.Erase(offset, n); }
  uint32_t Get_Size() const override { return Store.Get_Size(); }
  uint32_t Resize(uint32_t n) override { return Store.Resize(n); }
  uint32_t Get_Capacity() const override { return Store.Get_Capacity(); }
  bool Is_Fixed_Size() const override { return false; }
  uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) override {
    return Store.Get_Contiguous(offset, length);
  }

  // Open to the tests, which prepend segments and check the invariants on the store directly.
  SegmentedBuffer Store;
};

// The values also serve as indexes 0 and 1 into the result pairs of the tests below.
enum class StreamPath { Fast, General };
constexpr StreamPath BOTH_PATHS[] = {StreamPath::Fast, StreamPath::General};

// Store points into the object that Buffer refers to and adds no reference of its own, so it may
// be used only while something still holds that object.
struct PathBuffer {
  RefCountPtr<ByteBufferClass> Buffer;
  SegmentedBuffer* Store;
};

// Either branch hands back an empty buffer together with the store inside it, so a test can
// arrange segments the same way for both paths.
PathBuffer Make_Path_Buffer(StreamPath path) {
  if (path == StreamPath::Fast) {
    RefCountPtr<SegmentedByteBufferClass> buffer = Create_Segmented_Byte_Buffer();
    return {buffer, &buffer->Get_Buffer()};
  }
  RefCountPtr<GeneralPathBuffer> buffer(new GeneralPathBuffer());
  return {buffer, &buffer->Store};
}

// A stream over the bytes with a segment break `cut` bytes in: the first `cut` bytes
// are put in front of the rest as a sealed segment of their own.
MsgStreamClass Stream_With_Break(StreamPath path, const Bytes& bytes, size_t cut) {
  const PathBuffer made = Make_Path_Buffer(path);
  cut = std::min(cut, bytes.size());
  // The rest is written first and the front prepended after it; written in order, the two would
  // run together in one segment. Ten bytes with a cut of 4 become segments of 4 and 6. A cut of 0,
  // or of the full size and beyond, leaves no break between the two parts.
  if (cut < bytes.size()) made.Store->Write(0, bytes.data() + cut, uint32_t(bytes.size() - cut));
  if (cut > 0) made.Store->Prepend(bytes.data(), uint32_t(cut));
  EXPECT_TRUE(made.Store->Check_Invariants());
  // The stream is made last, so it starts with its read position at 0 and its write position
  // behind all the bytes.
  return MsgStreamClass(made.Buffer);
}

// Two messages: one member of every primitive kind through a field list, and the
// benchmark's message through its id (names, bit vectors, the id registry).
enum class PathSample { All_Kinds, Mixed_With_Id };
constexpr PathSample BOTH_SAMPLES[] = {PathSample::All_Kinds, PathSample::Mixed_With_Id};

// Built on first use and shared from then on, so writing and reading go by the very same field
// list.
const primitive_test::FieldList& Path_Sample_Fields() {
  static const primitive_test::FieldList fields = primitive_test::Make_All_Kinds_Fields();
  return fields;
}

// The tests compare separate writes byte for byte, so filling a sample has to give the same values
// each time.
void Write_Path_Sample(PathSample sample, MsgStreamClass& stream) {
  if (sample == PathSample::All_Kinds) {
    primitive_test::AllKindsMessage message;
    primitive_test::Fill_Sample(message, false);
    primitive_test::Write_Fields(Path_Sample_Fields(), &message, stream);
    return;
  }
  message_test::MixedTestMessage message;
  message.Fill_Sample();
  message.write(stream);
}

// What a read gave: its result (-1: no message at all), where it left the stream, and
// the bytes the message read writes back to.
struct PathReadBack {
  // 0 means success; a failed read leaves its own error code here. The defaulted comparison takes
  // in all three members, so two reads are equal only if they also stopped at the same byte.
  int32_t Code = 0;
  uint32_t Position = 0;
  Bytes Rewritten;
  bool operator==(const PathReadBack&) const = default;
};

// With check_values the members are also compared with the sample's, so that a fault
// shared by reading and writing cannot hide.
PathReadBack Read_Path_Sample(PathSample sample, MsgStreamClass& stream, bool check_values) {
  PathReadBack back;
  MsgStreamClass out;
  if (sample == PathSample::All_Kinds) {
    primitive_test::AllKindsMessage message;
    const KW::ErrorType result = primitive_test::Read_Fields(Path_Sample_Fields(), &message, stream);
    back.Code = int32_t(result.Get_Code());
    // Written back even after a failed read, so the members filled before the failure are compared
    // between the paths too.
    primitive_test::Write_Fields(Path_Sample_Fields(), &message, out);
    if (check_values) {
      primitive_test::AllKindsMessage sent;
      primitive_test::Fill_Sample(sent, false);
      EXPECT_EQ(message.I64, sent.I64);
      EXPECT_EQ(message.U32Packed, sent.U32Packed);
      EXPECT_EQ(message.Text, sent.Text);
      EXPECT_EQ(message.Wide, sent.Wide);
      EXPECT_EQ(message.Texts, sent.Texts);
      EXPECT_EQ(message.Names, sent.Names);
      EXPECT_EQ(message.Map, sent.Map);
    }
  } else {
    // Read_Message takes the id and makes the message; the body is read by the call below. Writing
    // the message puts the id back in front, so Rewritten can be compared with the full wire
    // bytes.
    RefCountPtr<BaseMessage> message = KW::MsgID::Read_Message(stream);
    back.Code = -1;
    if (message != nullptr) {
      back.Code = int32_t(message->read(stream).Get_Code());
      message->write(out);
    }
    if (check_values) {
      auto* mixed = dynamic_cast<message_test::MixedTestMessage*>(message.Get());
      EXPECT_NE(mixed, nullptr);
      // EXPECT_NE reports but does not stop the function, so a message of another type, or none,
      // must be kept from the member checks.
      if (mixed != nullptr) {
        message_test::MixedTestMessage sent;
        sent.Fill_Sample();
        EXPECT_EQ(mixed->B, sent.B);
        EXPECT_EQ(mixed->F, sent.F);
        EXPECT_EQ(mixed->M, sent.M);
        EXPECT_EQ(mixed->N, sent.N);
        EXPECT_EQ(mixed->Q, sent.Q);
        EXPECT_EQ(mixed->R, sent.R);
        EXPECT_EQ(mixed->S, sent.S);
        // The bit vector is compared by its count and one sampled bit, not bit by bit.
        EXPECT_EQ(mixed->T.Get_Count(), sent.T.Get_Count());
        EXPECT_TRUE(mixed->T.Get_Bit(36));
      }
    }
  }
  back.Position = stream.Get_Read_Position();
  back.Rewritten = primitive_test::Bytes_Of(out);
  return back;
}

// The sample's bytes, written alone on the general path.
Bytes Path_Sample_Wire(PathSample sample) {
  // The buffer comes from a temporary that is gone after this line; the reference held by the
  // stream keeps it alive.
  MsgStreamClass stream(Make_Path_Buffer(StreamPath::General).Buffer);
  Write_Path_Sample(sample, stream);
  return primitive_test::Bytes_Of(stream);
}

const char* Path_Sample_Name(PathSample sample) {
  return sample == PathSample::All_Kinds ? "all kinds" : "mixed with id";
}

}  // namespace

// Written behind filler (appending) or over it (overwriting) so that a segment edge falls
// at every offset of the message: the same bytes on both paths, read back to the same
// values.
TEST(MsgStreamFastPath, MessagesWrittenAcrossEverySegmentEdgeMatchTheGeneralPath) {
  for (PathSample sample : BOTH_SAMPLES) {
    SCOPED_TRACE(Path_Sample_Name(sample));
    const Bytes wire = Path_Sample_Wire(sample);
    // A message shorter than a segment can cross at most one edge, and the unsigned subtraction
    // for pad below cannot wrap.
    ASSERT_LT(wire.size(), SEGMENT_SIZE);
    for (bool overwrite : {false, true}) {
      SCOPED_TRACE(overwrite ? "overwriting" : "appending");
      // The smallest pad ends the message exactly on the first edge and the largest starts it
      // there. A wire of 100 bytes with segments of 4000 would give pads 3900 to 4000.
      for (uint32_t pad = SEGMENT_SIZE - uint32_t(wire.size()); pad <= SEGMENT_SIZE; ++pad) {
        Bytes images[2];
        PathReadBack backs[2];
        for (StreamPath path : BOTH_PATHS) {
          MsgStreamClass stream(Make_Path_Buffer(path).Buffer);
          // Overwriting needs old bytes under the whole message: two segments are enough, as pad
          // is at most one segment and the wire is shorter than another. Appending stops the
          // filler at pad, so the seek lands on the end.
          const Bytes filler(overwrite ? 2 * SEGMENT_SIZE : pad, 0xA5);
          if (!filler.empty()) stream.Write(filler.data(), uint32_t(filler.size()));
          stream.Seek_Write(pad, SEEK_ABSOLUTE);
          Write_Path_Sample(sample, stream);
          ASSERT_EQ(stream.Get_Write_Position(), pad + wire.size());
          images[int(path)] = primitive_test::Bytes_Of(stream);
          stream.Seek_Read(pad, SEEK_ABSOLUTE);
          // Members are compared at pads divisible by 50; at the others the rewritten bytes have
          // to show that the values survived.
          const bool check_values = pad % 50 == 0;
          backs[int(path)] = Read_Path_Sample(sample, stream, check_values);
        }
        // Comparing whole images covers the filler around the message too. The slice after it
        // shows that the message is the reference itself, not the same wrong bytes on both paths.
        ASSERT_EQ(images[0], images[1]) << "pad " << pad;
        ASSERT_EQ(Bytes(images[0].begin() + pad, images[0].begin() + pad + long(wire.size())), wire)
            << "pad " << pad;
        ASSERT_EQ(backs[0], backs[1]) << "pad " << pad;
        ASSERT_EQ(backs[0].Code, 0) << "pad " << pad;
        ASSERT_EQ(backs[0].Position, pad + wire.size()) << "pad " << pad;
        ASSERT_EQ(backs[0].Rewritten, wire) << "pad " << pad;
      }
    }
  }
}

// Read from buffers whose first segment is sealed after 0, 1, 2, ... bytes of the
// message: every field and varint meets a break somewhere.
TEST(MsgStreamFastPath, MessagesReadAcrossEveryBreakMatchTheGeneralPath) {
  for (PathSample sample : BOTH_SAMPLES) {
    SCOPED_TRACE(Path_Sample_Name(sample));
    const Bytes wire = Path_Sample_Wire(sample);
    // Both ends are included: 0 and the full size put no cut inside the message, so the plain case
    // is covered along with the broken ones.
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
      PathReadBack backs[2];
      for (StreamPath path : BOTH_PATHS) {
        MsgStreamClass stream = Stream_With_Break(path, wire, cut);
        backs[int(path)] = Read_Path_Sample(sample, stream, cut % 40 == 0);
      }
      ASSERT_EQ(backs[0], backs[1]) << "break at " << cut;
      ASSERT_EQ(backs[0].Code, 0) << "break at " << cut;
      ASSERT_EQ(backs[0].Position, wire.size()) << "break at " << cut;
      ASSERT_EQ(backs[0].Rewritten, wire) << "break at " << cut;
    }
  }
}

// Truncated and corrupted messages, with a break inside: the same result, the same
// stopping place and the same members on both paths.
TEST(MsgStreamFastPath, BadInputGetsTheSameResultsOnBothPaths) {
  AssertRecorder recorder;  // a fixed array's count check reports, never ends the test
  for (PathSample sample : BOTH_SAMPLES) {
    SCOPED_TRACE(Path_Sample_Name(sample));
    const Bytes wire = Path_Sample_Wire(sample);
    struct Input {
      Bytes bytes;
      size_t cut;
      bool truncated;
    };
    std::vector<Input> inputs;
    // The full length is left out, since it would succeed. The break falls at the middle of each
    // prefix.
    for (size_t length = 0; length < wire.size(); ++length)
      inputs.push_back({Bytes(wire.begin(), wire.begin() + long(length)), length / 2, true});
    // The id stays: another id makes another message, whose fresh members may hold a
    // time or a random value.
    const size_t first = sample == PathSample::Mixed_With_Id ? 2 : 0;
    for (size_t at = first; at < wire.size(); ++at) {
      // Inside a varint, 0x00 ends it at this byte, while 0x80 and 0xFF make it run on into the
      // next.
      for (uint8_t value : {0x00, 0x80, 0xFF}) {
        Bytes corrupt = wire;
        corrupt[at] = value;
        // With the cut at the changed byte, that byte opens the second segment whenever it is not
        // the first of the message.
        inputs.push_back({corrupt, at, false});
      }
    }
    for (const Input& input : inputs) {
      PathReadBack backs[2];
      for (StreamPath path : BOTH_PATHS) {
        MsgStreamClass stream = Stream_With_Break(path, input.bytes, input.cut);
        backs[int(path)] = Read_Path_Sample(sample, stream, false);
      }
      ASSERT_EQ(backs[0], backs[1]) << input.bytes.size() << " bytes, break at " << input.cut;
      // Only a truncated message has to fail. A changed byte may still decode, for instance inside
      // a text, and then it is enough that the paths agree.
      if (input.truncated) {
        ASSERT_NE(backs[0].Code, 0) << "prefix of " << input.bytes.size();
      }
    }
  }
  for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal) << a.Expression;
}

TEST(MsgStreamFastPath, VarIntsAcrossEveryBreak) {
  struct Case {
    Bytes bytes;
    bool wide;
    int32_t result;
    uint64_t value;
    uint32_t consumed;
  };
  Bytes eleven(10, 0xFF);  // no end within ten bytes
  eleven.push_back(0x01);
  Bytes nine_80(9, 0x80);
  nine_80.push_back(0x01);
  // A trailing 0x77 belongs to whatever follows and must stay unread, which the consumed count
  // checks. Nine 0x80 bytes carry no value bits, so the closing 0x01 lands on bit 9 * 7 = 63.
  const Case cases[] = {
      {{0x05, 0x77}, false, 1, 5, 1},
      {{0xAC, 0x02, 0x77}, false, 2, 300, 2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, false, 5, 0xFFFFFFFFu, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x77}, false, 5, 0xFFFFFFFFu, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, false, -1, 1234, 5},
      {{0x80, 0x80}, false, -1, 1234, 2},  // the data ends inside the varint
      {nine_80, true, 10, uint64_t(1) << 63, 10},
      {eleven, true, -1, 1234, 10},
      {{0xFF, 0xFF, 0xFF}, true, -1, 1234, 3},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      for (StreamPath path : BOTH_PATHS) {
        MsgStreamClass stream = Stream_With_Break(path, c.bytes, cut);
        uint64_t value = 1234;
        int32_t result = 0;
        if (c.wide) {
          result = stream.Read_VarInt64(value);
        } else {
          // The narrow read needs a variable of its own width. Copied back afterwards, an
          // untouched 1234 still shows that a failed read stored nothing.
          uint32_t narrow = 1234;
          result = stream.Read_VarInt32(narrow);
          value = narrow;
        }
        const char* name = path == StreamPath::Fast ? "fast" : "general";
        EXPECT_EQ(result, c.result) << name << ", break at " << cut;
        EXPECT_EQ(value, c.value) << name << ", break at " << cut;
        EXPECT_EQ(stream.Get_Read_Position(), c.consumed) << name << ", break at " << cut;
      }
    }
  }
}

// Read_In_Place lends a pointer and advances only when all the bytes asked for lie in the current
// segment. With 3990 of 4000 taken, 10 are left, so asking for 11 gives null and asking for 10
// succeeds. After a null the caller can still use a copying read from the same position.
TEST(MsgStreamFastPath, ReadInPlaceOnlyWithinOneSegment) {
  Bytes data(6000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  MsgStreamClass stream = Stream_Of(data);  // segments of 4000 and 2000 bytes
  EXPECT_EQ(stream.Read_In_Place(0), nullptr);
  const uint8_t* at = stream.Read_In_Place(3990);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(std::memcmp(at, data.data(), 3990), 0);
  EXPECT_EQ(stream.Get_Read_Position(), 3990u);
  // Across the edge: nothing is read.
  EXPECT_EQ(stream.Read_In_Place(11), nullptr);
  EXPECT_EQ(stream.Get_Read_Position(), 3990u);
  ASSERT_NE(stream.Read_In_Place(10), nullptr);
  // The second segment is lent whole: its last byte, index 1999, is byte 4000 + 1999 = 5999 of the
  // data.
  at = stream.Read_In_Place(2000);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at[1999], data[5999]);
  EXPECT_EQ(stream.Read_In_Place(1), nullptr);  // the end
  // Another buffer type has no segments to lend.
  MsgStreamClass general(Make_Path_Buffer(StreamPath::General).Buffer);
  general.Write(data.data(), 10);
  EXPECT_EQ(general.Read_In_Place(4), nullptr);
  EXPECT_EQ(general.Get_Read_Position(), 0u);
}

namespace {

// A reader and a writer over one buffer. While the reader holds bytes of a segment,
// the writer overwrites ahead of it, appends, erases bytes under it (inside one segment
// and across segments), puts bytes in front and empties the buffer. Every result, byte
// and position the reader gets, in order.
std::vector<int64_t> Shared_Buffer_Transcript(StreamPath path) {
  const PathBuffer made = Make_Path_Buffer(path);
  Bytes data(9000);
  // The i >> 8 term breaks the 256-byte period of i * 13, so a read that is off by 256 bytes would
  // show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + (i >> 8));
  MsgStreamClass writer(made.Buffer);
  writer.Write(data.data(), 20);
  MsgStreamClass reader(made.Buffer);
  std::vector<int64_t> transcript;
  // Logs the result, then the bytes, then the position afterwards. The max keeps a result of -1
  // from making a backwards range, and n must not exceed the 64 bytes of the array.
  auto read = [&](uint32_t n) {
    uint8_t bytes[64] = {};
    const int32_t count = reader.Read(bytes, n);
    transcript.push_back(count);
    transcript.insert(transcript.end(), bytes, bytes + std::max(count, 0));
    transcript.push_back(reader.Get_Read_Position());
  };
  read(4);
  writer.Seek_Write(5, SEEK_ABSOLUTE);
  writer.Write_Byte(0xEE);
  read(4);
  writer.Seek_Write(0, SEEK_FROM_END);
  writer.Write(data.data() + 20, 10);
  read(12);
  read(4);  // 6 bytes of the segment left to the reader
  // The erase goes through the writer, so the reader's own position stays at 24 while the buffer
  // shrinks from 30 bytes to 24.
  writer.Erase(0, 6);  // bytes move down inside the segment: none left to read
  read(6);

  writer.Seek_Write(0, SEEK_FROM_END);
  writer.Write(data.data(), 8000);
  reader.Seek_Read(4100, SEEK_ABSOLUTE);
  read(4);  // inside the second segment
  // 8024 - 4050 leaves 3974 bytes, so the reader, at 4104, is past the end until it seeks back to
  // 10.
  writer.Erase(0, 4050);  // the first segment goes, the second loses its front
  read(8);
  reader.Seek_Read(10, SEEK_ABSOLUTE);
  read(4);
  // The store is changed behind both streams, so neither position moves: the reader at 14 now
  // meets the byte that used to be at 11.
  made.Store->Prepend(data.data() + 100, 3);
  read(8);
  uint32_t value = 0;
  transcript.push_back(reader.Read_VarInt32(value));
  transcript.push_back(value);

  // Asking for more than there is empties the buffer and takes the writer back to 0. The reader
  // keeps its old position, hence the seek before the last read.
  writer.Erase(0, 9000);
  read(1);
  writer.Write(data.data() + 50, 5);
  reader.Seek_Read(0, SEEK_ABSOLUTE);
  read(5);
  return transcript;
}

}  // namespace

TEST(MsgStreamFastPath, ChangesThroughAnotherStreamAreSeen) {
  const std::vector<int64_t> fast = Shared_Buffer_Transcript(StreamPath::Fast);
  // Equal transcripts alone would also come from two paths that both missed a change, so the
  // checks below pin one value.
  EXPECT_EQ(fast, Shared_Buffer_Transcript(StreamPath::General));
  // The second read sees the overwritten byte at offset 5.
  ASSERT_GT(fast.size(), 12u);
  // A read of four logs six entries: the count, four bytes and the position. The second read
  // therefore begins at index 6, and offsets 4 and 5 are at indexes 7 and 8.
  EXPECT_EQ(fast[6], 4);
  EXPECT_EQ(fast[8], 0xEE);
}
