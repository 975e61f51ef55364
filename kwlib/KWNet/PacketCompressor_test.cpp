/*
 * Runs one ZLibCompressor as sender and another as receiver, feeding the sender's output to the
 * receiver packet by packet and comparing the bytes. The helpers turn the capacity-in, length-out
 * argument into vectors cut to the produced length. Both objects keep stream state between
 * packets, so a test that reuses a pair must decompress in the order it compressed, while a test
 * about a single stream starts from a new object.
 */
#include "KWNet/PacketCompressor.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "testing/KWLive/testdata/SampleRecorder.h"
#include "testing/TestBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Alternates 8 equal bytes (i / 16 + seed) with 8 bytes from a cycle of 0, 3, 6, 9, 12, so packets
// with the same seed share long matches. With seed 1, bytes 0 to 7 are 1, bytes 8 to 10 are 9, 12,
// 0, and byte 16 is 2.
Bytes Game_Like(size_t n, uint32_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t((i % 16 < 8) ? (i / 16 + seed) : (i % 5) * 3);
  return out;
}

// A failed call yields an empty vector.
Bytes Compress(ZLibCompressor& compressor, const Bytes& input, uint32_t capacity, bool& ok) {
  Bytes out(capacity);
  uint32_t size = capacity;
  ok = compressor.Compress(input.data(), uint32_t(input.size()), out.data(), size);
  out.resize(ok ? size : 0);
  return out;
}

Bytes Must_Compress(ZLibCompressor& compressor, const Bytes& input) {
  bool ok = false;
  // The 64 spare bytes cover incompressible input, stored with block headers, plus the flush;
  // On_Compress also needs output space left over at the end.
  Bytes out = Compress(compressor, input, uint32_t(input.size() + 64), ok);
  EXPECT_TRUE(ok);
  return out;
}

bool Decompress(ZLibCompressor& compressor, const Bytes& input, uint32_t capacity, Bytes& out) {
  out.assign(capacity, 0);
  uint32_t size = capacity;
  const bool ok = compressor.Decompress(input.data(), uint32_t(input.size()), out.data(), size);
  out.resize(ok ? size : 0);
  return ok;
}

class CompressorModes : public ::testing::TestWithParam<uint8_t> {};

TEST_P(CompressorModes, PacketsDecompressInOrderToTheSameBytes) {
  ZLibCompressor sender;
  ZLibCompressor receiver;
  sender.Set_Compression_Level(9);
  sender.Set_Mode(GetParam());
  receiver.Set_Mode(GetParam());
  // Mixes repeated content, a 3-byte packet and random bytes that barely compress, all through the
  // same two streams.
  const std::vector<Bytes> packets = {Game_Like(700, 1), Game_Like(1400, 1), Game_Like(3, 9),
                                      kw_test::Random_Bytes(900, 5), Game_Like(5000, 2)};
  for (const Bytes& packet : packets) {
    const Bytes compressed = Must_Compress(sender, packet);
    Bytes plain;
    ASSERT_TRUE(Decompress(receiver, compressed, 8192, plain));
    EXPECT_EQ(plain, packet);
  }
}

// 1 stands for every nonzero mode, which Flush_Kind treats alike.
INSTANTIATE_TEST_SUITE_P(FullAndSyncFlush, CompressorModes, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return std::string(info.param == 0 ? "FullFlush" : "SyncFlush");
                         });

TEST(ZLibCompressor, FullFlushEndsEachPacketWithTheEmptyStoredBlock) {
  ZLibCompressor sender;
  sender.Set_Compression_Level(9);
  const Bytes first = Must_Compress(sender, Game_Like(1200, 3));
  const Bytes second = Must_Compress(sender, Game_Like(1200, 3));
  for (const Bytes* packet : {&first, &second}) {
    ASSERT_GE(packet->size(), 4u);
    // These are the zero length of the stored block and its complement.
    EXPECT_EQ(Bytes(packet->end() - 4, packet->end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
  }
  // A full flush leaves no match into earlier packets: the second packet inflates on a
  // fresh stream too.
  ZLibCompressor fresh;
  Bytes plain;
  ASSERT_TRUE(Decompress(fresh, second, 4096, plain));
  EXPECT_EQ(plain, Game_Like(1200, 3));
}

TEST(ZLibCompressor, OutputInflatesWithZlibsOwnRawInflate) {
  ZLibCompressor sender;
  const Bytes packet = Game_Like(2000, 4);
  const Bytes compressed = Must_Compress(sender, packet);
  z_stream z{};
  // Negative window bits select raw deflate, without zlib header or checksum.
  ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
  Bytes plain(4096);
  z.next_in = const_cast<Bytef*>(compressed.data());
  z.avail_in = uInt(compressed.size());
  z.next_out = plain.data();
  z.avail_out = uInt(plain.size());
  // Z_OK and not Z_STREAM_END: a flush ends a block but never marks it final.
  EXPECT_EQ(inflate(&z, Z_SYNC_FLUSH), Z_OK);
  plain.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(plain, packet);
}

TEST(ZLibCompressor, ZeroCapacityFails) {
  ZLibCompressor sender;
  // Starts true so that only the call itself can make the check pass.
  bool ok = true;
  Compress(sender, Game_Like(100, 1), 0, ok);
  EXPECT_FALSE(ok);
}

TEST(ZLibCompressor, OutputRunningOutLeavesTheStreamUsableForTheNextPacket) {
  ZLibCompressor sender;
  ZLibCompressor receiver;
  sender.Set_Compression_Level(9);
  // The capacity also seeds the data. The receiver never sees the failed packet, yet must read the
  // one after it.
  for (const uint32_t capacity : {1u, 40u, 600u}) {
    bool ok = true;
    // Incompressible: its deflate form is larger than the packet.
    Compress(sender, kw_test::Random_Bytes(1000, capacity), capacity, ok);
    EXPECT_FALSE(ok) << capacity;
    const Bytes packet = Game_Like(1500, capacity);
    const Bytes compressed = Must_Compress(sender, packet);
    Bytes plain;
    ASSERT_TRUE(Decompress(receiver, compressed, 4096, plain)) << capacity;
    EXPECT_EQ(plain, packet);
  }
}

// Sync flush keeps the history across packets, so both sides must reset before the same
// packet: a failed compression (sent uncompressed, counted by neither side) must not move
// the sender's count.
TEST(ZLibCompressor, SyncFlushSidesStillResetTogetherAfterAFailedCompression) {
  // The packet that brings the total to 21300 is n = 17, so both sides reset before n = 18. Had
  // the sender counted the failed 1500 bytes, it would reach 20300 at n = 15 and reset before n =
  // 16; the receiver's later reset would then drop packets 16 and 17, which the sender still
  // refers back into.
  constexpr uint64_t MARK = 20000;
  ZLibCompressor sender;
  ZLibCompressor receiver;
  sender.Set_Mode(1);
  receiver.Set_Mode(1);
  sender.Set_Reset_Mark(MARK);
  receiver.Set_Reset_Mark(MARK);
  uint64_t passed = 0;
  for (uint32_t n = 0; passed < 5 * MARK; ++n) {
    SCOPED_TRACE(n);
    // Alike packets: each refers back into the ones before.
    const Bytes packet = Game_Like(1000 + (n % 7) * 100, n % 3);
    if (n == 5) {
      bool ok = true;
      // Eight bytes cannot hold the packet, so the sender's stream resets while its count stays.
      Compress(sender, packet, 8, ok);
      ASSERT_FALSE(ok);
      continue;
    }
    const Bytes compressed = Must_Compress(sender, packet);
    Bytes plain;
    ASSERT_TRUE(Decompress(receiver, compressed, 8192, plain));
    ASSERT_EQ(plain, packet);
    passed += packet.size();
  }
}

TEST(ZLibCompressor, BadOrOversizedInputFailsToDecompress) {
  ZLibCompressor sender;
  const Bytes packet = Game_Like(3000, 6);
  const Bytes compressed = Must_Compress(sender, packet);
  // Reserved block type 3.
  const Bytes reserved = {0x07, 0x00, 0x00};
  // A final empty stored block: the stream would end.
  const Bytes final_block = {0x01, 0x00, 0x00, 0xFF, 0xFF};
  // Stored block whose length and complement disagree.
  const Bytes bad_stored = {0x00, 0x05, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5};
  for (const Bytes& input : {reserved, final_block, bad_stored}) {
    // A new receiver for each input, since a failure leaves the inflate stream unusable for the
    // next.
    ZLibCompressor receiver;
    Bytes plain;
    EXPECT_FALSE(Decompress(receiver, input, 4096, plain));
  }
  ZLibCompressor small;
  Bytes plain;
  // One byte short fails, while exactly 3000 passes because no output is pending once the buffer
  // is full.
  EXPECT_FALSE(Decompress(small, compressed, 2999, plain));
  ZLibCompressor exact;
  EXPECT_TRUE(Decompress(exact, compressed, 3000, plain));
  EXPECT_EQ(plain, packet);
}

TEST(ZLibCompressor, EachCallIsRecordedAsAProfileMetric) {
  SampleRecorder recorder;
  ZLibCompressor sender;
  ZLibCompressor receiver;
  const Bytes compressed = Must_Compress(sender, Game_Like(800, 2));
  Bytes plain;
  ASSERT_TRUE(Decompress(receiver, compressed, 1024, plain));
  // The names must match the profile constants in the compressor's source.
  EXPECT_EQ(recorder.Count_Profiles("ZLibCompressor::On_Compress"), 1u);
  EXPECT_EQ(recorder.Count_Profiles("ZLibCompressor::On_Decompress"), 1u);
}

}  // namespace
