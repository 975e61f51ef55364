#include "KWNet/PacketCompressor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "KWLive/Compression.h"
#include "KWStats/Metrics.h"
#include "platform/Clock.h"

namespace {

constexpr char COMPRESS_PROFILE_NAME[] = "ZLibCompressor::On_Compress";
constexpr char DECOMPRESS_PROFILE_NAME[] = "ZLibCompressor::On_Decompress";

class CompressorProfileScope {
 public:
  explicit CompressorProfileScope(const char* name) : Name(name), Start(Read_Performance_Counter()) {}
  ~CompressorProfileScope() { KW::Record_Profile_Metric({Name, Start, Read_Performance_Counter() - Start}); }
  CompressorProfileScope(const CompressorProfileScope&) = delete;
  CompressorProfileScope& operator=(const CompressorProfileScope&) = delete;

 private:
  const char* Name;
  uint64_t Start;
};

void Offer(z_stream& z, const uint8_t* input, uint32_t input_bytes, uint8_t* output,
           uint32_t output_bytes) {
  z.next_in = const_cast<Bytef*>(input);
  z.avail_in = input_bytes;
  z.next_out = output;
  z.avail_out = output_bytes;
}

}  // namespace

ZLibCompressor::ZLibCompressor() = default;

ZLibCompressor::~ZLibCompressor() {
  if (InflateStream) inflateEnd(InflateStream.get());
  if (DeflateStream) deflateEnd(DeflateStream.get());
}

int ZLibCompressor::Flush_Kind() const { return Mode == 0 ? Z_FULL_FLUSH : Z_SYNC_FLUSH; }

bool ZLibCompressor::On_Compress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                                 uint32_t& output_bytes) {
  CompressorProfileScope profile(COMPRESS_PROFILE_NAME);
  if (!DeflateStream) DeflateStream = Create_Raw_Deflate_Stream(true, Level);
  if (!DeflateStream) return false;
  z_stream& z = *DeflateStream;
  if (CompressedTotal > ResetMark) {
    deflateReset(&z);
    CompressedTotal = 0;
  }
  LastCompressed = 0;
  const uLong total_out_start = z.total_out;
  Offer(z, input, input_bytes, output, output_bytes);
  int result = Z_OK;
  while (z.avail_in > 0 && z.avail_out > 0 && result == Z_OK) result = deflate(&z, Z_NO_FLUSH);
  if (z.avail_in == 0 && z.avail_out > 0 && result == Z_OK) result = deflate(&z, Flush_Kind());
  // Output that filled up may still hold part of the flush inside the stream.
  const bool complete = result == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  z.next_in = nullptr;
  z.next_out = nullptr;
  if (!complete) {
    // What was taken would reach the peer only with the next packet: start over at a
    // block boundary instead. The byte count stays: the peer never sees this packet
    // compressed, and both sides must reach the reset mark before the same packet.
    deflateReset(&z);
    return false;
  }
  output_bytes = uint32_t(z.total_out - total_out_start);
  CompressedTotal += input_bytes;
  LastCompressed = input_bytes;
  return true;
}

void ZLibCompressor::Withdraw_Last() {
  if (!DeflateStream) return;
  // The peer never inflates the withdrawn packet: it leaves the count, and a sync flush
  // keeps it in the window, so the stream starts over at the flush's block boundary.
  CompressedTotal -= std::min(CompressedTotal, LastCompressed);
  LastCompressed = 0;
  if (Mode != 0) deflateReset(DeflateStream.get());
}

bool ZLibCompressor::On_Decompress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                                   uint32_t& output_bytes) {
  CompressorProfileScope profile(DECOMPRESS_PROFILE_NAME);
  if (!InflateStream) InflateStream = Create_Raw_Deflate_Stream(false, 0);
  if (!InflateStream) return false;
  z_stream& z = *InflateStream;
  if (DecompressedTotal > ResetMark) {
    inflateReset(&z);
    DecompressedTotal = 0;
  }
  const uLong total_out_start = z.total_out;
  Offer(z, input, input_bytes, output, output_bytes);
  int result = Z_OK;
  while (z.avail_in > 0 && z.avail_out > 0 && result == Z_OK) result = inflate(&z, Flush_Kind());
  bool complete = z.avail_in == 0 && (result == Z_OK || result == Z_BUF_ERROR);
  if (complete && z.avail_out == 0) {
    // All input taken with the output full: the packet fit only if nothing is pending.
    Bytef probe = 0;
    z.next_out = &probe;
    z.avail_out = 1;
    const int pending = inflate(&z, Flush_Kind());
    complete = z.avail_out == 1 && (pending == Z_OK || pending == Z_BUF_ERROR);
  }
  z.next_in = nullptr;
  z.next_out = nullptr;
  if (!complete) return false;
  output_bytes = uint32_t(z.total_out - total_out_start);
  DecompressedTotal += output_bytes;
  return true;
}
