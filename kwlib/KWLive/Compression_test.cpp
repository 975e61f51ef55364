#include "KWLive/Compression.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "KWLive/Container.h"
#include "KWLive/KWLiveErrors.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/KWLive/testdata/SampleRecorder.h"
#include "KWStats/Metrics.h"
#include "testing/TestBytes.h"

using namespace primitive_test;

namespace {

using kw_test::Random_Bytes;

Bytes Text_Like(size_t n) {
  static const char words[] = "container message stream body header digest ping pong ";
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(words[(i * 7 + i / 13) % (sizeof words - 1)]);
  return out;
}

// The stream's data: [0, write position).
Bytes Data_Of(MsgStreamClass& stream) {
  Bytes all = Bytes_Of(stream);
  all.resize(stream.Get_Write_Position());
  return all;
}

Bytes Compress_With(ZLibCompression& compressor, const Bytes& plain, KW::ErrorType* result = nullptr) {
  MsgStreamClass stream = Stream_Of(plain);
  const KW::ErrorType r = compressor.Compress(stream);
  if (result != nullptr) *result = r;
  return Bytes_Of(stream);
}

KW::ErrorType Decompress_With(ZLibCompression& decompressor, const Bytes& packed, Bytes& plain) {
  MsgStreamClass input = Stream_Of(packed);
  MsgStreamClass output;
  const KW::ErrorType result = decompressor.Decompress(input, input.Get_Size(), output);
  EXPECT_EQ(input.Get_Read_Position(), 0u);  // the caller moves past the body
  plain = Data_Of(output);
  return result;
}

// Raw deflate of the whole input in one call, ending at a sync flush: what any peer
// with the same settings produces for the first body.
Bytes Reference_Deflate(const Bytes& plain) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes out(deflateBound(&z, plain.size()) + 64);
  z.next_in = const_cast<uint8_t*>(plain.data());
  z.avail_in = uInt(plain.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

RefCountPtr<ZLibCompression> New_Compressor() { return RefCountPtr<ZLibCompression>(new ZLibCompression()); }

}  // namespace

TEST(ZLibCompression, BodiesUpTo120BytesAreLeftAlone) {
  SampleRecorder recorder;
  auto compressor = New_Compressor();
  const Bytes small = Text_Like(120);
  KW::ErrorType result;
  EXPECT_EQ(Compress_With(*compressor, small, &result), small);
  EXPECT_EQ(result.Get_Code(), KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS);
  EXPECT_FALSE(compressor->Is_Link_Broken());
  EXPECT_EQ(recorder.Count_Profiles("ZLibCompression::On_Compress"), 0u);

  const Bytes packed = Compress_With(*compressor, Text_Like(121), &result);
  EXPECT_TRUE(result.ok());
  EXPECT_LT(packed.size(), 121u);
  EXPECT_EQ(recorder.Count_Profiles("ZLibCompression::On_Compress"), 1u);
}

TEST(ZLibCompression, FirstBodyIsStandardRawDeflateWithSyncFlush) {
  for (const Bytes& plain : {Text_Like(5000), Random_Bytes(9000, 1)}) {
    auto fresh = New_Compressor();
    const Bytes packed = Compress_With(*fresh, plain);
    EXPECT_EQ(packed, Reference_Deflate(plain));
    ASSERT_GE(packed.size(), 4u);
    EXPECT_EQ(Bytes(packed.end() - 4, packed.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
  }
}

TEST(ZLibCompression, ConsecutiveBodiesShareOneHistory) {
  auto sender = New_Compressor();
  auto receiver = New_Compressor();
  const Bytes first = Random_Bytes(3000, 5);  // incompressible on its own
  const Bytes second = first;                 // only a back reference to the first
  const Bytes packed1 = Compress_With(*sender, first);
  const Bytes packed2 = Compress_With(*sender, second);
  EXPECT_LT(packed2.size(), packed1.size() / 4);

  Bytes plain;
  ASSERT_TRUE(Decompress_With(*receiver, packed1, plain).ok());
  EXPECT_EQ(plain, first);
  ASSERT_TRUE(Decompress_With(*receiver, packed2, plain).ok());
  EXPECT_EQ(plain, second);

  // A receiver that never saw the first body cannot decode the second.
  auto late = New_Compressor();
  EXPECT_EQ(Decompress_With(*late, packed2, plain).Get_Code(), KWLIVE_COMPRESSION_ERROR);
  EXPECT_TRUE(late->Is_Link_Broken());
}

TEST(ZLibCompression, IncompressibleDataGrowsIntoASeparateOutput) {
  for (const size_t size : {200u, 5000u}) {
    SampleRecorder recorder;
    auto compressor = New_Compressor();
    const Bytes plain = Random_Bytes(size, 2);
    KW::ErrorType result;
    const Bytes packed = Compress_With(*compressor, plain, &result);
    EXPECT_TRUE(result.ok()) << size;
    EXPECT_GT(packed.size(), plain.size()) << size;
    EXPECT_EQ(recorder.Count_Values("ResizingKwStreamOnCompression"), 1u) << size;

    auto receiver = New_Compressor();
    Bytes back;
    ASSERT_TRUE(Decompress_With(*receiver, packed, back).ok()) << size;
    EXPECT_EQ(back, plain) << size;
  }
  // Compressible data never outgrows its input.
  SampleRecorder recorder;
  auto compressor = New_Compressor();
  Compress_With(*compressor, Text_Like(5000));
  EXPECT_EQ(recorder.Count_Values("ResizingKwStreamOnCompression"), 0u);
}

// In-place deflate overtook its own input above about 2.3 MB of incompressible data;
// the separate output keeps the body intact and the bytes standard.
TEST(ZLibCompression, LargeIncompressibleBodyRoundTrips) {
  const Bytes plain = Random_Bytes(3u * 1024 * 1024, 3);
  auto sender = New_Compressor();
  auto receiver = New_Compressor();
  KW::ErrorType result;
  const Bytes packed = Compress_With(*sender, plain, &result);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(packed, Reference_Deflate(plain));
  Bytes back;
  ASSERT_TRUE(Decompress_With(*receiver, packed, back).ok());
  EXPECT_TRUE(back == plain);
}

TEST(ZLibCompression, DecompressionPresizesItsOutput) {
  struct Case {
    size_t compressed;
    uint32_t expected_size;
  };
  for (const Case& c : {Case{10, 4000}, Case{2000, 6000}}) {
    auto receiver = New_Compressor();
    // Stored bytes inflate to less than three times their size, so only the presize shows.
    MsgStreamClass input = Stream_Of(Bytes(c.compressed, 0));
    MsgStreamClass output;
    receiver->Decompress(input, input.Get_Size(), output);
    EXPECT_EQ(output.Get_Size(), c.expected_size) << c.compressed;
  }
}

TEST(ZLibCompression, LevelChangesOnlyBeforeTheFirstCompression) {
  const Bytes a = Text_Like(4000), b = Random_Bytes(300, 4);
  auto plain = New_Compressor();
  auto changed = New_Compressor();
  Compress_With(*plain, a);
  Compress_With(*changed, a);
  changed->Set_Compression_Level(1);
  EXPECT_EQ(Compress_With(*changed, b), Compress_With(*plain, b));

  auto early = New_Compressor();
  early->Set_Compression_Level(0);  // stored blocks only
  EXPECT_GT(Compress_With(*early, a).size(), a.size());
}

// A complete raw deflate stream: it ends in a final block, after which nothing can follow.
Bytes Final_Block_Stream() {
  const Bytes plain = Text_Like(100);
  uLongf size = compressBound(plain.size());
  Bytes zlib_stream(size);
  EXPECT_EQ(compress2(zlib_stream.data(), &size, plain.data(), plain.size(), 6), Z_OK);
  return Bytes(zlib_stream.begin() + 2, zlib_stream.begin() + long(size) - 4);  // no wrapper
}

TEST(ZLibCompression, BrokenLinkRefusesEverythingAfterwards) {
  auto reference = New_Compressor();
  const Bytes good = Compress_With(*reference, Text_Like(2000));
  Bytes cut = good;
  cut.resize(cut.size() - 3);  // the sync marker is missing: the body stops inside a block
  const std::pair<const char*, Bytes> cases[] = {
      {"garbage", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x12, 0x34}},
      {"final block", Final_Block_Stream()},
      {"cut short", cut},
  };
  for (const auto& [name, packed] : cases) {
    auto receiver = New_Compressor();
    Bytes out;
    EXPECT_EQ(Decompress_With(*receiver, packed, out).Get_Code(), KWLIVE_COMPRESSION_ERROR) << name;
    EXPECT_TRUE(receiver->Is_Link_Broken()) << name;
    // Even a good body is refused now, and compression too.
    EXPECT_EQ(Decompress_With(*receiver, good, out).Get_Code(), KWLIVE_COMPRESSION_ERROR) << name;
    KW::ErrorType result;
    Compress_With(*receiver, Text_Like(500), &result);
    EXPECT_EQ(result.Get_Code(), KWLIVE_COMPRESSION_ERROR) << name;
  }
}

TEST(ZLibCompression, DecompressionStopsAtTheContainerMaximum) {
  auto sender = New_Compressor();
  const Bytes zeros(MAX_CONTAINER_SIZE + 1, 0);
  KW::ErrorType result;
  const Bytes bomb = Compress_With(*sender, zeros, &result);
  ASSERT_TRUE(result.ok());
  EXPECT_LT(bomb.size(), 10000u);

  auto receiver = New_Compressor();
  MsgStreamClass input = Stream_Of(bomb);
  MsgStreamClass output;
  EXPECT_EQ(receiver->Decompress(input, input.Get_Size(), output).Get_Code(),
            KWLIVE_MESSAGE_TOO_LONG);
  EXPECT_LE(output.Get_Size(), MAX_CONTAINER_SIZE + 1);  // one probe byte beyond
  EXPECT_TRUE(receiver->Is_Link_Broken());

  // Bodies of exactly the maximum and a little below pass.
  for (const uint64_t size : {MAX_CONTAINER_SIZE, MAX_CONTAINER_SIZE - 1000}) {
    auto sender2 = New_Compressor();
    auto receiver2 = New_Compressor();
    const Bytes fits(size, 7);
    Bytes back;
    ASSERT_TRUE(Decompress_With(*receiver2, Compress_With(*sender2, fits), back).ok()) << size;
    EXPECT_TRUE(back == fits) << size;
  }
}

TEST(ZLibCompression, DecompressReadsOnlyUpToTheEndOffset) {
  auto sender = New_Compressor();
  auto receiver = New_Compressor();
  const Bytes plain = Text_Like(700);
  const Bytes packed = Compress_With(*sender, plain);
  // The body sits between other bytes in the stream.
  MsgStreamClass input = Stream_Of(Bytes{1, 2, 3} + packed + Bytes{9, 9, 9, 9});
  input.Seek_Read(3, SEEK_ABSOLUTE);
  MsgStreamClass output;
  ASSERT_TRUE(receiver->Decompress(input, uint32_t(3 + packed.size()), output).ok());
  EXPECT_EQ(Data_Of(output), plain);
  EXPECT_EQ(output.Get_Read_Position(), 0u);
  EXPECT_EQ(input.Get_Read_Position(), 3u);
}

namespace {

// Plain bytes then their compressed form and back through one pair, followed by a second
// body through the same pair: a body refused or mis-read leaves the pair out of step.
void Expect_Round_Trip_Then_Another(const Bytes& plain, const std::string& label) {
  auto sender = New_Compressor();
  auto receiver = New_Compressor();
  const Bytes next = Text_Like(777) + Random_Bytes(300, 9);
  KW::ErrorType result;
  const Bytes packed = Compress_With(*sender, plain, &result);
  ASSERT_TRUE(result.ok()) << label;
  Bytes back;
  EXPECT_TRUE(Decompress_With(*receiver, packed, back).ok()) << label;
  EXPECT_TRUE(back == plain) << label << ": " << back.size() << " bytes back";
  EXPECT_FALSE(receiver->Is_Link_Broken()) << label;

  const Bytes packed_next = Compress_With(*sender, next, &result);
  ASSERT_TRUE(result.ok()) << label;
  EXPECT_TRUE(Decompress_With(*receiver, packed_next, back).ok()) << label << " (second)";
  EXPECT_TRUE(back == next) << label << " (second)";
}

// A body of `size` bytes (a multiple of 3) whose compressed form, from a fresh compressor,
// is exactly a third of it: the presized output is then filled to its last byte. The
// random prefix sets the compressed size; empty when no prefix length hits it exactly.
Bytes Body_Three_Times_Its_Compressed_Size(size_t size) {
  const Bytes noise = Random_Bytes(size, 11);
  const Bytes text = Text_Like(size);
  auto make = [&](size_t random_prefix) {
    Bytes plain(noise.begin(), noise.begin() + long(random_prefix));
    plain.insert(plain.end(), text.begin(), text.begin() + long(size - random_prefix));
    return plain;
  };
  auto packed_size = [&](size_t random_prefix) {
    auto fresh = New_Compressor();
    return Compress_With(*fresh, make(random_prefix)).size();
  };
  size_t low = 0, high = size;  // smallest prefix whose compressed size reaches a third
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (packed_size(middle) * 3 < size) low = middle + 1;
    else high = middle;
  }
  for (size_t r = low >= 16 ? low - 16 : 0; r < std::min(size, low + 16); ++r)
    if (packed_size(r) * 3 == size) return make(r);
  return {};
}

}  // namespace

// A body that fills the receiver's output to its last byte is complete: an extra inflate
// call without input must not decide that it was cut short.
TEST(ZLibCompression, BodiesThatFillTheOutputExactlyRoundTrip) {
  for (const size_t n : {1u, 2u, 3u, 4u, 25u, 250u}) {
    for (const size_t size : {n * SEGMENT_SIZE - 1, n * SEGMENT_SIZE, n * SEGMENT_SIZE + 1}) {
      Expect_Round_Trip_Then_Another(Text_Like(size), "text of " + std::to_string(size));
      Expect_Round_Trip_Then_Another(Bytes(size, 0x5A), "one byte repeated, " + std::to_string(size));
    }
  }
  for (const size_t size : {3000u, 12000u, 30003u, 300000u}) {
    const Bytes plain = Body_Three_Times_Its_Compressed_Size(size);
    ASSERT_EQ(plain.size(), size) << "no body of " << size << " bytes compresses to a third";
    Expect_Round_Trip_Then_Another(plain, "three times its compressed size, " + std::to_string(size));
  }
}
