// Structure-aware mutation for datagrams and stream records: flat changes break the CRC
// (or the keyed digest), so almost every mutant stops at the header check and the payload
// readers stay unreached. This mutator decodes the input in the first form that holds
// (with or without the size prefix, clear or keyed), changes the header fields, the
// payload or the fields of a split management packet or piece, and encodes the packet
// again with a valid CRC and digest. It also switches the form (prefix, key), makes the
// size prefix lie, nests the whole packet in a split piece, and duplicates, drops or
// cuts the records that follow a prefixed record. Input that decodes in no form is mutated flat.
//
// Use: a target includes it and defines LLVMFuzzerCustomMutator calling
// packet_frame_mutator::Mutate with the keyed context its decoding uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "KWNet/Packet.h"
#include "KWNet/PacketSequencer.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace packet_frame_mutator {

using Bytes = std::vector<uint8_t>;

struct Frame {
  bool Prefix = false;
  bool Keyed = false;
  uint32_t Type = 0;
  uint32_t Id = 0;
  bool Resend = false;
  bool Compressed = false;
  Bytes Payload;  // Bits bits, the last byte zero-padded
  int32_t Bits = 0;
  Bytes Trailer;  // bytes after a prefixed record
};

inline const ConnectionSecurityContext* Context_For(bool keyed, const ConnectionSecurityContext* context) {
  return keyed ? context : nullptr;
}

// Decodes `data` in the form given; false when its CRC or digest does not hold.
inline bool Decode(const uint8_t* data, size_t size, bool prefix, bool keyed, const ConnectionSecurityContext* context,
                   Frame& frame) {
  if (size == 0 || size > 65535 || (keyed && context == nullptr)) return false;
  size_t length = size;
  if (prefix) {
    if (size < 2) return false;
    length = size_t(data[0] | data[1] << 8);
    if (length == 0 || length > size) return false;
  }
  PacketClass packet(int32_t(length), prefix, keyed ? PACKET_DIGEST_BYTES : 0);
  std::memcpy(packet.Get_Buffer_Ptr(), data, length);
  packet.Set_Size(int32_t(length));
  if (!packet.Decode_Header(false, Context_For(keyed, context))) return false;
  if (keyed != packet.Is_Secure()) return false;
  frame.Prefix = prefix;
  frame.Keyed = keyed;
  frame.Type = packet.Get_Type();
  frame.Id = packet.Get_ID();
  frame.Resend = packet.Get_Resend_Count() != 0;
  frame.Compressed = packet.Is_Compressed();
  frame.Bits = std::max(packet.Get_Readable_Bits() - packet.Get_Read_Bit_Position(), 0);
  frame.Payload.assign(size_t(frame.Bits + 7) / 8, 0);
  if (frame.Bits > 0) packet.Get_Bit_Buffer(frame.Payload.data(), frame.Bits);
  frame.Trailer.assign(data + length, data + size);
  return true;
}

inline bool Read_Frame(const uint8_t* data, size_t size, const ConnectionSecurityContext* context, Frame& frame) {
  for (const bool prefix : {true, false})
    for (const bool keyed : {false, true})
      if (Decode(data, size, prefix, keyed, context, frame)) return true;
  return false;
}

inline Bytes Encode(const Frame& frame, const ConnectionSecurityContext* context) {
  const bool keyed = frame.Keyed && context != nullptr;
  PacketClass packet(64, frame.Prefix, keyed ? PACKET_DIGEST_BYTES : 0);
  packet.Clear();
  packet.Set_Write_Bit_Position(packet.Get_Header_Bits());
  if (frame.Bits > 0) packet.Put_Bit_Buffer(frame.Payload.data(), frame.Bits);
  packet.Set_Type(frame.Type & 3);
  packet.Set_ID(frame.Id & PACKET_NO_ID);
  packet.Set_Resend_Count(frame.Resend ? 1 : 0);
  packet.Set_Compressed(frame.Compressed);
  packet.Encode_Header(Context_For(keyed, context));
  const int32_t length = std::max((packet.Get_Write_Bit_Position() + 7) / 8 + (keyed ? PACKET_DIGEST_BYTES : 0),
                                  packet.Get_Min_Packet_Bytes());
  const uint8_t* bytes = packet.Get_Buffer_Ptr();
  Bytes out(bytes, bytes + length);
  out.insert(out.end(), frame.Trailer.begin(), frame.Trailer.end());
  return out;
}

// The payload as a bit stream for field changes.
inline uint32_t Get_Bits(const Frame& frame, int32_t at, int32_t bits) {
  uint32_t value = 0;
  for (int32_t i = 0; i < bits && at + i < frame.Bits; ++i)
    value |= uint32_t((frame.Payload[size_t(at + i) / 8] >> ((at + i) % 8)) & 1) << i;
  return value;
}

inline void Set_Bits(Frame& frame, int32_t at, int32_t bits, uint32_t value) {
  for (int32_t i = 0; i < bits && at + i < frame.Bits; ++i) {
    uint8_t& byte = frame.Payload[size_t(at + i) / 8];
    const uint8_t mask = uint8_t(1u << ((at + i) % 8));
    byte = uint8_t((value >> i) & 1 ? byte | mask : byte & ~mask);
  }
}

inline bool Is_Split(const Frame& frame) {
  return frame.Bits >= 40 && Get_Bits(frame, 0, 32) == SPLIT_PACKET_PATTERN_VALUE;
}

template <class Random>
void Mutate_Once(Frame& frame, Random& random, size_t max_size) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(random() % n); };
  const uint32_t interesting[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0xFFFF, 0x10000, 0x3FFFFF, 0x7FFFFFFF,
                                  0x80000000u, 0xFFFFFFFFu, uint32_t(frame.Bits), uint32_t(frame.Bits / 8)};
  switch (pick(Is_Split(frame) ? 10 : 8)) {
    case 0:
      frame.Type = uint32_t(pick(4));
      break;
    case 1:
      frame.Id = pick(2) ? uint32_t(frame.Id + 1 - pick(3)) & PACKET_NO_ID : interesting[pick(13)] & PACKET_NO_ID;
      break;
    case 2:
      if (pick(2))
        frame.Resend = !frame.Resend;
      else
        frame.Compressed = !frame.Compressed;
      break;
    case 3:
      if (pick(2))
        frame.Prefix = !frame.Prefix;
      else
        frame.Keyed = !frame.Keyed;
      break;
    case 4: {  // the payload mutated flat, its bit count following
      const size_t used = frame.Payload.size();
      const size_t max = std::min(used * 2 + 16, max_size);
      frame.Payload.resize(std::max(max, used));
      frame.Payload.resize(LLVMFuzzerMutate(frame.Payload.data(), used, frame.Payload.size()));
      frame.Bits = int32_t(frame.Payload.size() * 8);
      if (frame.Bits > 0 && pick(2)) frame.Bits -= int32_t(pick(8));
      break;
    }
    case 5: {  // a payload that starts with a pattern receivers accept
      const uint32_t patterns[] = {CONNECTION_CONTROL_PATTERN.Get_Value(), DUMMY_PACKET_PATTERN.Get_Value(),
                                   CONNECTION_TEST_PATTERN.Get_Value(), SPLIT_PACKET_PATTERN_VALUE};
      if (frame.Bits < 32) {
        frame.Payload.resize(4 + frame.Payload.size());
        frame.Bits += 32;
      }
      Set_Bits(frame, 0, 32, patterns[pick(4)]);
      break;
    }
    case 6: {  // the payload cut, grown by a repeat of itself, or nested in a split piece
      const size_t how = pick(3);
      if (how == 0 && frame.Bits > 0) {
        frame.Bits = int32_t(pick(size_t(frame.Bits)));
        frame.Payload.resize(size_t(frame.Bits + 7) / 8);
      } else if (how == 1 && frame.Payload.size() + 64 <= max_size) {
        // A piece carries a run of a packet's bytes from its first: here the whole packet.
        Frame inner = frame;
        inner.Trailer.clear();
        const Bytes bytes = Encode(inner, nullptr);
        frame.Payload = {uint8_t(SPLIT_PACKET_PATTERN_VALUE), uint8_t(SPLIT_PACKET_PATTERN_VALUE >> 8),
                         uint8_t(SPLIT_PACKET_PATTERN_VALUE >> 16), uint8_t(SPLIT_PACKET_PATTERN_VALUE >> 24), 1};
        frame.Payload.insert(frame.Payload.end(), bytes.begin(), bytes.end());
        frame.Bits = int32_t(frame.Payload.size() * 8);
      } else if (frame.Payload.size() * 2 <= max_size) {
        const Bytes copy = frame.Payload;
        frame.Payload.resize(size_t(frame.Bits) / 8);
        frame.Payload.insert(frame.Payload.end(), copy.begin(), copy.end());
        frame.Bits = int32_t(frame.Payload.size() * 8);
      }
      break;
    }
    case 7: {  // the records after a prefixed one, or a lying prefix
      if (!frame.Prefix) {
        frame.Trailer.clear();
        break;
      }
      switch (pick(3)) {
        case 0:
          frame.Trailer.clear();
          break;
        case 1: {  // the record again after itself, whole or cut
          Frame copy = frame;
          copy.Trailer.clear();
          Bytes again = Encode(copy, nullptr);
          again.resize(pick(2) ? again.size() : pick(again.size() + 1));
          frame.Trailer.insert(frame.Trailer.begin(), again.begin(), again.end());
          break;
        }
        default:
          frame.Trailer.resize(pick(frame.Trailer.size() + 1));
          break;
      }
      break;
    }
    default: {  // a split field: marker, last id, compressed flag, size, bit count
      const int32_t fields[][2] = {{32, 8}, {40, 32}, {72, 1}, {73, 32}, {105, 32}};
      const auto& field = fields[pick(Get_Bits(frame, 32, 8) == 0 ? 5 : 1)];
      const uint32_t old = Get_Bits(frame, field[0], field[1]);
      Set_Bits(frame, field[0], field[1], pick(2) ? old + uint32_t(pick(5)) - 2 : interesting[pick(15)]);
      break;
    }
  }
  if (frame.Payload.size() > max_size) {
    frame.Payload.resize(max_size);
    frame.Bits = std::min<int32_t>(frame.Bits, int32_t(max_size * 8));
  }
}

// The prefix of a prefixed record set to another length (kept last: an encode would fix it).
template <class Random>
void Lie_About_Size(Bytes& bytes, Random& random) {
  if (bytes.size() < 2) return;
  const uint32_t length = uint32_t(bytes[0] | bytes[1] << 8);
  const uint32_t lies[] = {0, 1, 5, 6, length - 1, length + 1, uint32_t(bytes.size()) + 100, 0xFFFF};
  const uint32_t lie = lies[random() % 8];
  bytes[0] = uint8_t(lie);
  bytes[1] = uint8_t(lie >> 8);
}

inline size_t Mutate(uint8_t* data, size_t size, size_t max_size, unsigned int seed,
                     const ConnectionSecurityContext* context) {
  Frame frame;
  std::minstd_rand random(seed == 0 ? 1 : seed);
  if (!Read_Frame(data, size, context, frame) || random() % 16 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const int steps = 1 + int(random() % 3);
  for (int i = 0; i < steps; ++i) Mutate_Once(frame, random, max_size);
  Bytes out = Encode(frame, context);
  if (frame.Prefix && random() % 8 == 0) Lie_About_Size(out, random);
  if (out.size() > max_size) out.resize(max_size);
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace packet_frame_mutator
