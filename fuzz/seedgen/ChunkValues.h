// The chunk writer's value kinds and the shapes the seed generators build from them
// (leaf, container and micro chunks), shared by the binary and the XML generators.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "KWCore/NameTable.h"
#include "KWFile/BitStream.h"
#include "KWFile/ChunkFileWriter.h"

namespace seedgen {

using Writer = ChunkFile::ChunkFileWriterClass;
using Value = std::function<bool(Writer&)>;

// Two writes of 20 and 3 bits leave 23 bits in the stream, which is not a whole number of bytes,
// so a saver has to deal with a partly used last byte.
inline DynamicBitStreamClass Sample_Stream() {
  DynamicBitStreamClass stream(8);
  stream.Put_Data(0xABCDE, 20);
  stream.Put_Data(0x5, 3);
  // Reading 4 of the 23 bits moves the read position off the start, so the stream is handed on
  // partly consumed, with 19 bits unread.
  stream.Get_Data(4);
  return stream;
}

// Builds a packet for coverage of the fields, not a plausible one: the values sit at or near the
// ends of their ranges, and the signed fields are negative so that sign handling shows.
inline ChunkFile::ChunkPacketStruct Sample_Packet() {
  ChunkFile::ChunkPacketStruct packet;
  packet.PacketID = 0xFFFFFFF0u;
  packet.PacketType = -3;
  packet.ResendCount = 7;
  // The three times differ in width and are out of order on purpose of coverage: the
  // acknowledgement (1) is earlier than the first send, and the last send has all 64 bits set.
  packet.FirstSendTime = KWTimeType::From_UInt64(0x123456789ull);
  packet.LastSendTime = KWTimeType::From_UInt64(~0ull);
  packet.AckTime = KWTimeType::From_UInt64(1);
  packet.SenderID = -1;
  packet.PacketCRC = 0xDEADBEEF;
  packet.PacketSizePrefixValue = 0xFFFE;
  packet.Secured = true;
  packet.Stream = Sample_Stream();
  return packet;
}

// One writer call per value kind; each fits a micro chunk.
inline std::vector<Value> Values() {
  // Position matters: Chunk_Reader uses each entry's index as its micro chunk id, so Write_Int8
  // gets id 0 and the packet id 36. Inserting an entry shifts the ids after it, and beyond 256
  // entries the uint8_t cast would repeat ids.
  return {
      [](Writer& w) { return w.Write_Int8(-128); },
      [](Writer& w) { return w.Write_UInt8(255); },
      [](Writer& w) { return w.Write_Int16(-32768); },
      [](Writer& w) { return w.Write_UInt16(65535); },
      [](Writer& w) { return w.Write_Int32(INT32_MIN); },
      [](Writer& w) { return w.Write_UInt32(0xFFFFFFFFu); },
      [](Writer& w) { return w.Write_Int64(-1234567890123456789ll); },
      [](Writer& w) { return w.Write_UInt64(0x8000000000000001ull); },
      [](Writer& w) { return w.Write_Float(-1024.125f); },
      [](Writer& w) { return w.Write_Bool(true) && w.Write_Bool(false); },
      [](Writer& w) { return w.Write_Time(KWTimeType::From_UInt64(0x1234567890ull)); },
      [](Writer& w) { return w.Write_Flags(0x81); },
      [](Writer& w) { return w.Write_Pointer(uint32_t(0xFEDCBA98)); },
      [](Writer& w) { return w.Write_String("a<b & \"c\" &lt; >"); },
      [](Writer& w) { return w.Write_String(""); },
      [](Writer& w) { return w.Write_Wstring(u"\u00e9 \U0001F600 <&>"); },
      [](Writer& w) { return w.Write_Name(NameRefClass("Chunk_Name_Seed")); },
      [](Writer& w) { return w.Write_Name(NameRefClass()); },
      [](Writer& w) { return w.Write_Vector2(Vector2(1.5f, -2.25f)); },
      [](Writer& w) { return w.Write_Vector3(Vector3(1, 2, 3.5f)); },
      [](Writer& w) { return w.Write_Vector4(Vector4(1, 2, 3, 4)); },
      [](Writer& w) { return w.Write_Quaternion(Quaternion(0, 0, 0.5f, 1)); },
      [](Writer& w) { return w.Write_RGBA(RGBA(1, 0.5f, 0.25f, 0.125f)); },
      [](Writer& w) { return w.Write_Facing(Facing(90, -45, 180)); },
      [](Writer& w) { return w.Write_Circle(Circle(Vector2(3, 4), 5)); },
      [](Writer& w) { return w.Write_Box3(Box3(Vector3SIMD(1.5f, -2, 8), Vector3SIMD(0.5f, 4, 2))); },
      [](Writer& w) { return w.Write_OrientedBox2(OrientedBox2(Matrix22(0, 1, -1, 0), Vector2(5, 6), Vector2(7, 8))); },
      [](Writer& w) { return w.Write_Matrix22(Matrix22(1, 2, 3, 4)); },
      [](Writer& w) { return w.Write_Matrix33(Matrix33(1, 2, 3, 4, 5, 6, 7, 8, 9)); },
      [](Writer& w) {
        // Fills the twelve elements with -5.5, -4.5 and so on up to 5.5: all different and exact
        // in a float, so a swapped or dropped element changes the bytes.
        Matrix3d m;
        for (int i = 0; i < 12; ++i) m.Get_Data()[i] = float(i) - 5.5f;
        return w.Write_Matrix3d(m);
      },
      [](Writer& w) { return w.Write_Vector2i(Vector2i(INT32_MIN, INT32_MAX)); },
      [](Writer& w) { return w.Write_Vector3i(Vector3i(-1, 0, 1)); },
      [](Writer& w) { return w.Write_Vector4i(Vector4i(1, -2, 3, -4)); },
      [](Writer& w) { return w.Write_Raw("\x00\x01\xFE\xFFraw", 7); },
      [](Writer& w) { return w.Write_BitStream(Sample_Stream()); },
      [](Writer& w) { return w.Write_BitStream(DynamicBitStreamClass()); },
      [](Writer& w) { return w.Write_Packet(Sample_Packet()); },
  };
}

// Opens a chunk, runs the body at once and closes the chunk; true only if all three succeed.
inline bool Leaf(Writer& w, uint32_t id, const std::function<bool()>& body) {
  bool ok = w.Open_Chunk("Leaf", id);
  // The body stands left of && so that it runs even when the open failed; a failure is remembered
  // in ok.
  ok = body() && ok;
  // Closing comes first for the same reason: a body that returns false must not leave the chunk
  // open around whatever is written next.
  return w.Close_Chunk() && ok;
}

// Makes the same calls as Leaf, so the body alone decides the kind; with an empty body the two
// give the same result.
inline bool Container(Writer& w, uint32_t id, const std::function<bool()>& body) {
  // A container is a chunk whose first content is a sub-chunk.
  return Leaf(w, id, body);
}

// Follows the same open, body, close pattern as Leaf, and callers here use it inside a Leaf body.
// The content must stay within MAX_MICRO_CHUNK_SIZE, counting the extra byte per value that typed
// forms add to a UInt32.
inline bool Micro(Writer& w, uint8_t id, const std::function<bool()>& body) {
  bool ok = w.Open_Micro_Chunk("Micro", id);
  ok = body() && ok;
  return w.Close_Micro_Chunk() && ok;
}

}  // namespace seedgen
