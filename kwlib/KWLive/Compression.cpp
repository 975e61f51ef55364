#include "KWLive/Compression.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "KWCore/Assert.h"
#include "KWLive/Container.h"
#include "KWLive/KWLiveErrors.h"
#include "KWStats/Metrics.h"
#include "platform/Clock.h"

namespace {

constexpr char COMPRESS_PROFILE_NAME[] = "ZLibCompression::On_Compress";
constexpr char DECOMPRESS_PROFILE_NAME[] = "ZLibCompression::On_Decompress";
constexpr char RESIZING_METRIC_NAME[] = "ResizingKwStreamOnCompression";

constexpr int WINDOW_BITS = -15;  // raw deflate
constexpr int MEMORY_LEVEL = 9;

class ProfileScope {
 public:
  explicit ProfileScope(const char* name) : Name(name), Start(Read_Performance_Counter()) {}
  ~ProfileScope() { KW::Record_Profile_Metric({Name, Start, Read_Performance_Counter() - Start}); }
  ProfileScope(const ProfileScope&) = delete;
  ProfileScope& operator=(const ProfileScope&) = delete;

 private:
  const char* Name;
  uint64_t Start;
};

// Deflate output that grows by whole segments as needed.
class DeflateOutput {
 public:
  explicit DeflateOutput(uint32_t input_size) : InputSize(input_size) {
    Bytes.resize(std::max<uint32_t>(input_size, SEGMENT_SIZE));
  }

  // Points the stream at the free room, growing first when there is none.
  void Offer(z_stream& z) {
    if (Used == Bytes.size()) Bytes.resize(Bytes.size() + SEGMENT_SIZE);
    z.next_out = Bytes.data() + Used;
    z.avail_out = uInt(Bytes.size() - Used);
  }
  // Takes note of what the last call produced.
  void Take(const z_stream& z) { Used = Bytes.size() - z.avail_out; }

  // The segments the body had to grow by to hold its compressed form (a compressor
  // working inside the body's own stream grows it one segment at a time).
  size_t Growth_Segments() const {
    return Used > InputSize ? (Used - InputSize + SEGMENT_SIZE - 1) / SEGMENT_SIZE : 0;
  }

  const uint8_t* Data() const { return Bytes.data(); }
  size_t Size() const { return Used; }

 private:
  std::vector<uint8_t> Bytes;
  size_t Used = 0;
  uint32_t InputSize;
};

// The stream's bytes replaced by `size` bytes from `data`; read position kept (cut at
// the new end), write position at the end.
void Replace_Contents(MsgStreamClass& stream, const uint8_t* data, uint32_t size) {
  const uint32_t read_position = stream.Get_Read_Position();
  const uint32_t old_size = stream.Get_Size();
  stream.Seek_Write(0, SEEK_ABSOLUTE);
  if (size > 0) stream.Write(data, size);
  if (old_size > size) stream.Erase(size, old_size - size);
  stream.Seek_Read(std::min(read_position, size), SEEK_ABSOLUTE);
  stream.Seek_Write(size, SEEK_ABSOLUTE);
}

}  // namespace

std::unique_ptr<z_stream> Create_Raw_Deflate_Stream(bool deflate, int32_t level) {
  auto stream = std::make_unique<z_stream>();
  std::memset(stream.get(), 0, sizeof(z_stream));
  const int zlibRetVal =
      deflate ? deflateInit2(stream.get(), level, Z_DEFLATED, WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY)
              : inflateInit2(stream.get(), WINDOW_BITS);
  KW_ASSERT_EX(zlibRetVal == Z_OK, "zlibRetVal == Z_OK", NETWORK_FACILITY, nullptr, true);
  if (zlibRetVal != Z_OK) return nullptr;
  return stream;
}

KW::ErrorType CompressionInterface::Compress(MsgStreamClass& stream) {
  if (LinkBroken) return KWLIVE_COMPRESSION_ERROR;
  if (stream.Get_Size() <= MinimumStreamSize) return KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS;
  const KW::ErrorType result = On_Compress(stream);
  if (!result.ok()) LinkBroken = true;
  return result;
}

KW::ErrorType CompressionInterface::Decompress(MsgStreamClass& input, uint32_t end,
                                               MsgStreamClass& output) {
  if (LinkBroken) return KWLIVE_COMPRESSION_ERROR;
  const KW::ErrorType result = On_Decompress(input, end, output);
  if (!result.ok()) LinkBroken = true;
  return result;
}

ZLibCompression::ZLibCompression() : CompressionInterface(MINIMUM_STREAM_SIZE) {}

ZLibCompression::~ZLibCompression() {
  if (InflateStream) inflateEnd(InflateStream.get());
  if (DeflateStream) deflateEnd(DeflateStream.get());
}

KW::ErrorType ZLibCompression::On_Compress(MsgStreamClass& stream) {
  ProfileScope profile(COMPRESS_PROFILE_NAME);
  if (!DeflateStream) DeflateStream = Create_Raw_Deflate_Stream(true, Level);
  if (!DeflateStream) return KWLIVE_COMPRESSION_ERROR;
  z_stream& z = *DeflateStream;
  if (z.total_in > RESET_MARK) deflateReset(&z);

  const uint32_t total = stream.Get_Size();
  const uLong in0 = z.total_in;
  DeflateOutput output(total);

  // Every span of the body, then a sync flush, exactly as the peer's inflate expects.
  uint32_t offset = 0;
  while (offset < total) {
    uint32_t length = 0;
    uint8_t* span = stream.Get_Contiguous(offset, length);
    if (span == nullptr || length == 0) return KWLIVE_COMPRESSION_ERROR;
    length = std::min(length, total - offset);
    z.next_in = span;
    z.avail_in = length;
    while (z.avail_in > 0) {
      output.Offer(z);
      const int ret = deflate(&z, Z_NO_FLUSH);
      output.Take(z);
      if (ret != Z_OK && ret != Z_BUF_ERROR) return KWLIVE_COMPRESSION_ERROR;
    }
    offset += length;
  }
  do {
    output.Offer(z);
    const int ret = deflate(&z, Z_SYNC_FLUSH);
    output.Take(z);
    if (ret != Z_OK && ret != Z_BUF_ERROR) return KWLIVE_COMPRESSION_ERROR;
  } while (z.avail_out == 0);

  const bool all_taken = z.total_in - in0 == total;
  KW_ASSERT_EX(all_taken, "CompressionStream->total_in-total_in_start==totalToCompress",
               NETWORK_FACILITY, nullptr, true);
  if (!all_taken || output.Size() > UINT32_MAX) return KWLIVE_COMPRESSION_ERROR;
  for (size_t i = 0; i < output.Growth_Segments(); ++i)
    KW::Record_Value_Metric({RESIZING_METRIC_NAME, 0});
  Replace_Contents(stream, output.Data(), uint32_t(output.Size()));
  return KW::ErrorType();
}

KW::ErrorType ZLibCompression::On_Decompress(MsgStreamClass& input, uint32_t end,
                                             MsgStreamClass& output) {
  ProfileScope profile(DECOMPRESS_PROFILE_NAME);
  if (!InflateStream) InflateStream = Create_Raw_Deflate_Stream(false, 0);
  if (!InflateStream) return KWLIVE_COMPRESSION_ERROR;
  z_stream& z = *InflateStream;
  if (z.total_out > RESET_MARK) inflateReset(&z);

  const uint32_t begin = input.Get_Read_Position();
  if (end < begin || end > input.Get_Size()) return KWLIVE_COMPRESSION_ERROR;
  const uint32_t segment = output.Get_Segment_Size();
  // One byte of room beyond the maximum tells a body of exactly the maximum from a
  // larger one.
  const uint64_t limit = MAX_CONTAINER_SIZE + 1;
  const uint64_t presize =
      std::min<uint64_t>(std::max<uint64_t>(3ull * (end - begin), segment), limit);
  if (output.Get_Size() < presize) output.Resize(uint32_t(presize));

  uint32_t p = begin;
  uint32_t produced = 0;
  // Every body ends at a sync flush, that is between two blocks; a body cut short leaves
  // the history half-way through a block. Only a call that moved input or output tells:
  // a call that can do nothing answers Z_BUF_ERROR and clears zlib's block-boundary bit.
  bool at_boundary = false;
  z.avail_in = 0;
  for (;;) {
    if (z.avail_in == 0 && p < end) {
      uint32_t length = 0;
      uint8_t* span = input.Get_Contiguous(p, length);
      if (span == nullptr || length == 0) return KWLIVE_COMPRESSION_ERROR;
      length = std::min(length, end - p);
      z.next_in = span;
      z.avail_in = length;
      p += length;
    }
    if (produced >= output.Get_Size()) {
      if (output.Get_Size() >= limit) return KWLIVE_MESSAGE_TOO_LONG;
      output.Resize(uint32_t(std::min<uint64_t>(uint64_t(output.Get_Size()) + segment, limit)));
    }
    uint32_t room = 0;
    uint8_t* out = output.Get_Contiguous(produced, room);
    if (out == nullptr || room == 0) return KWLIVE_COMPRESSION_ERROR;
    z.next_out = out;
    z.avail_out = room;
    const uInt offered = z.avail_in;
    const int ret = inflate(&z, Z_SYNC_FLUSH);
    produced += room - z.avail_out;
    if (ret != Z_OK && ret != Z_BUF_ERROR) return KWLIVE_COMPRESSION_ERROR;  // includes end
    const bool moved = z.avail_in != offered || z.avail_out != room;
    if (moved) at_boundary = (z.data_type & 128) != 0;
    const bool input_done = z.avail_in == 0 && p >= end;
    // Output room left over, or a call with nothing to do: inflate has given all it can.
    if (input_done && (z.avail_out > 0 || !moved)) break;
    if (!moved && z.avail_in > 0) return KWLIVE_COMPRESSION_ERROR;
  }
  if (!at_boundary) return KWLIVE_COMPRESSION_ERROR;
  if (produced > MAX_CONTAINER_SIZE) return KWLIVE_MESSAGE_TOO_LONG;
  output.Seek_Read(0, SEEK_ABSOLUTE);
  output.Seek_Write(produced, SEEK_ABSOLUTE);
  return KW::ErrorType();
}
