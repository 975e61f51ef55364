// CompressionInterface: the reference-counted compressor a container may be given when
// it is written or read; ZLibCompression implements it with raw deflate (no zlib header
// or trailer).
//
// A ZLibCompression keeps one deflate and one inflate stream for its whole life: the
// bodies it compresses are consecutive pieces of one raw deflate stream, each ending at
// a sync flush, so the receiver must decompress one sender's containers in the order
// they were written, with one ZLibCompression of its own. Each side resets its stream
// when its running total passes 0x80000000 uncompressed bytes; both count the same
// bytes, so they reset at the same container.
//
// Compress replaces the stream's bytes with their compressed form. The compressed bytes
// are made in a separate output and copied back, never deflated in place (in-place
// deflate overtakes its own input on large incompressible bodies).
//
// Broken link: once a Compress or Decompress has failed, the object's history no longer
// matches its peer's and cannot be brought back in step from one side. The object then
// reports Is_Link_Broken() and refuses every further call with KWLIVE_COMPRESSION_ERROR;
// the owner must restart both sides of the link with new compression objects.
//
// Limits: a decompressed body larger than MAX_CONTAINER_SIZE (Container.h) is refused
// with KWLIVE_MESSAGE_TOO_LONG (the link is then broken too).
//
// Ownership: reference counted (RefCountClass); the creator holds the first reference.
// Thread safety: one thread at a time per object; the streams carry state from call to
// call.
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/ErrorType.h"
#include "KWCore/RefCount.h"
#include "KWLive/MsgStream.h"

struct z_stream_s;

// The raw-deflate stream set-up shared by the library's compressors (window -15, memory
// level 9): a zeroed deflate stream at `level` when `deflate` is true, else an inflate
// stream. A refusal by zlib is reported (assert "zlibRetVal == Z_OK") and gives null.
std::unique_ptr<z_stream_s> Create_Raw_Deflate_Stream(bool deflate, int32_t level);

class CompressionInterface : public RefCountClass {
 public:
  explicit CompressionInterface(uint32_t minimum_stream_size)
      : MinimumStreamSize(minimum_stream_size) {}

  // Does nothing here; ZLibCompression stores the deflate level.
  virtual void Set_Compression_Level(int32_t) {}

  // KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS (stream untouched) when the stream is not
  // larger than the minimum size; else On_Compress. A failure breaks the link.
  KW::ErrorType Compress(MsgStreamClass& stream);
  // The compressed bytes from input's read position up to `end` into output: read
  // position 0, write position at the end of the data (the output's size may be
  // larger). The input's positions do not move. A failure breaks the link.
  KW::ErrorType Decompress(MsgStreamClass& input, uint32_t end, MsgStreamClass& output);

  bool Is_Link_Broken() const { return LinkBroken; }
  uint32_t Get_Minimum_Stream_Size() const { return MinimumStreamSize; }

 protected:
  virtual KW::ErrorType On_Decompress(MsgStreamClass& input, uint32_t end,
                                      MsgStreamClass& output) = 0;
  virtual KW::ErrorType On_Compress(MsgStreamClass& stream) = 0;

 private:
  uint32_t MinimumStreamSize;
  bool LinkBroken = false;
};

class ZLibCompression final : public CompressionInterface {
 public:
  static constexpr uint32_t MINIMUM_STREAM_SIZE = 120;
  static constexpr int32_t DEFAULT_LEVEL = -1;  // zlib's default
  static constexpr uint32_t RESET_MARK = 0x80000000u;

  ZLibCompression();
  ~ZLibCompression() override;
  ZLibCompression(const ZLibCompression&) = delete;
  ZLibCompression& operator=(const ZLibCompression&) = delete;

  // Takes effect only before the first compression creates the deflate stream.
  void Set_Compression_Level(int32_t level) override { Level = level; }

 protected:
  KW::ErrorType On_Compress(MsgStreamClass& stream) override;
  KW::ErrorType On_Decompress(MsgStreamClass& input, uint32_t end,
                              MsgStreamClass& output) override;

 private:
  int32_t Level = DEFAULT_LEVEL;
  std::unique_ptr<z_stream_s> DeflateStream;
  std::unique_ptr<z_stream_s> InflateStream;
};
