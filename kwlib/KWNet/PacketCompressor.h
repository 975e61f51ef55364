// PacketCompressorClass: the reference-counted packet-payload compressor the sequencer
// uses; ZLibCompressor implements it as one raw-deflate stream per direction.
//
// The compressing side keeps one deflate stream for every packet it sends and flushes it
// after each (mode 0: full flush, which also drops the dictionary; any other mode: sync
// flush). The decompressing side keeps one inflate stream and must be given the
// compressed packets of its direction in the order they were made.
//
// Failures:
//   On_Compress fails when the output space runs out before the packet and its flush are
//   written; the deflate stream is then reset, so the next packet starts at a block
//   boundary the inflater can read (the failed packet goes out uncompressed). Its byte
//   count stays as it was: neither side counts the failed packet, so both still reach
//   the reset mark before the same packet.
//   On_Decompress fails unless all input was consumed, all of its output fit and inflate
//   reported no error; after a failure the inflate stream is out of step with its peer.
//
// A packet compressed successfully but sent uncompressed after all (its saving too small)
// must be withdrawn (Withdraw_Last) before the next compression: the peer never inflates
// it, so it leaves the byte count, and in sync-flush mode the deflate stream starts over
// at the block boundary the flush left, so no later packet refers back into bytes the
// peer never got. In mode 0 the full flush already dropped them; the stream stays.
//
// Both sides reset their stream once more than 0x80000000 bytes of packets have passed
// through it successfully (withdrawn packets not counted), so they reset before the same
// packet.
//
// Ownership: reference counted; the creator holds the first reference.
// Thread safety: one thread at a time per object.
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/RefCount.h"

struct z_stream_s;

class PacketCompressorClass : public RefCountClass {
 public:
  virtual void Set_Compression_Level(int32_t level) = 0;
  virtual void Set_Mode(uint8_t mode) = 0;
  // `output_bytes` is the capacity on entry and the produced length on success.
  virtual bool On_Decompress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                             uint32_t& output_bytes) = 0;
  virtual bool On_Compress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                           uint32_t& output_bytes) = 0;

  // Undoes the last successful On_Compress for a packet that goes out uncompressed.
  virtual void Withdraw_Last() {}

  bool Compress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                uint32_t& output_bytes) {
    return On_Compress(input, input_bytes, output, output_bytes);
  }
  bool Decompress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                  uint32_t& output_bytes) {
    return On_Decompress(input, input_bytes, output, output_bytes);
  }
};

class ZLibCompressor final : public PacketCompressorClass {
 public:
  static constexpr int32_t DEFAULT_LEVEL = -1;  // zlib's default
  static constexpr uint64_t RESET_MARK = 0x80000000u;

  ZLibCompressor();
  ~ZLibCompressor() override;
  ZLibCompressor(const ZLibCompressor&) = delete;
  ZLibCompressor& operator=(const ZLibCompressor&) = delete;

  // Takes effect when the deflate stream is created (first compression).
  void Set_Compression_Level(int32_t level) override { Level = level; }
  void Set_Mode(uint8_t mode) override { Mode = mode; }
  // Tests: a lower reset mark (0 restores RESET_MARK); both sides must use the same.
  void Set_Reset_Mark(uint64_t mark) { ResetMark = mark != 0 ? mark : RESET_MARK; }
  bool On_Decompress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                     uint32_t& output_bytes) override;
  bool On_Compress(const uint8_t* input, uint32_t input_bytes, uint8_t* output,
                   uint32_t& output_bytes) override;
  void Withdraw_Last() override;

 private:
  int Flush_Kind() const;

  int32_t Level = DEFAULT_LEVEL;
  uint8_t Mode = 0;
  uint64_t ResetMark = RESET_MARK;
  std::unique_ptr<z_stream_s> DeflateStream;
  std::unique_ptr<z_stream_s> InflateStream;
  uint64_t CompressedTotal = 0;    // input bytes of packets compressed since the last reset
  uint64_t DecompressedTotal = 0;  // output bytes of packets decompressed since the last reset
  uint64_t LastCompressed = 0;     // input bytes of the last successful compression, 0 once withdrawn
};
