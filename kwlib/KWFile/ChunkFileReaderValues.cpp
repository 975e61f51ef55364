// The typed values of ChunkFileReaderClass beyond the basic ones.
#include <cstring>

#include "KWFile/ChunkFileReader.h"

namespace ChunkFile {

// The test is on Is_Typed alone, so Suspend_Tag_Checks has no effect on the inner tags of a
// composite. In an untyped file nothing is consumed; in a typed one the tag byte is gone even when
// it does not match.
bool ChunkFileReaderClass::Read_Inner_Tag(uint8_t expected) {
  if (!Is_Typed()) return true;
  uint8_t tag;
  return Read(&tag, 1) && tag == expected;
}

bool ChunkFileReaderClass::Read_Int8(int8_t& value) {
  uint8_t stored;
  if (!Read_Value(CHUNK_VALUE_INT8, &stored, 1)) return false;
  value = int8_t(stored);
  return true;
}

// Signed and unsigned values of one width share a tag, so a value written as one can be read as
// the other with the same bits: stored 0xFB is 251 here and -5 through Read_Int8.
bool ChunkFileReaderClass::Read_UInt8(uint8_t& value) { return Read_Value(CHUNK_VALUE_INT8, &value, 1); }

bool ChunkFileReaderClass::Read_Int16(int16_t& value) {
  uint16_t stored;
  if (!Read_UInt16(stored)) return false;
  value = int16_t(stored);
  return true;
}

bool ChunkFileReaderClass::Read_UInt16(uint16_t& value) {
  uint16_t stored;
  if (!Read_Value(CHUNK_VALUE_INT16, &stored, sizeof stored)) return false;
  // The swap works on a local copy, so value is not touched until the read has succeeded. With
  // Native false a stored 0x1234 becomes 0x3412.
  value = Native ? stored : Byte_Swap_16(stored);
  return true;
}

// Tag and byte order are left to Read_Int64, which is why no swap appears here. The cast keeps all
// 64 bits, so -1 comes back as the largest unsigned value.
bool ChunkFileReaderClass::Read_UInt64(uint64_t& value) {
  int64_t stored;
  if (!Read_Int64(stored)) return false;
  value = uint64_t(stored);
  return true;
}

bool ChunkFileReaderClass::Read_Float(float& value) { return Read_Floats(CHUNK_VALUE_FLOAT, &value, 1); }

bool ChunkFileReaderClass::Read_Flags(uint8_t& value) {
  uint8_t stored;
  if (!Read_Value(CHUNK_VALUE_FLAGS, &stored, 1)) return false;
  value = Native ? stored : Reverse_Flag_Bits(stored);
  return true;
}

// The stored form is a 16-bit count of UTF-16 units, then the units, each in the file's byte
// order. They gather in a local string, so a read that fails half way leaves text as it was.
bool ChunkFileReaderClass::Read_Wstring(KW_wstring& text) {
  if (!Read_Tag(CHUNK_VALUE_WSTRING)) return false;
  uint16_t count;
  if (!Read(&count, sizeof count)) return false;
  if (!Native) count = Byte_Swap_16(count);
  // The count is widened before doubling, so 65,535 units give 131,070 bytes instead of wrapping.
  // Testing before the string is made keeps a false count from sizing it.
  if (uint32_t(count) * 2 > Bytes_Readable()) return false;
  KW_wstring result(count, u'\0');
  for (char16_t& unit : result) {
    uint16_t stored;
    if (!Read(&stored, sizeof stored)) return false;
    unit = char16_t(Native ? stored : Byte_Swap_16(stored));
  }
  text = std::move(result);
  return true;
}

bool ChunkFileReaderClass::Read_Name(NameRefClass& name) {
  KW_string text;
  if (!Read_String(text)) return false;
  name = std::string_view(text);
  return true;
}

// One tag covers the whole group. The local array holds 12 values, enough for the largest caller,
// Read_Matrix3d; a bigger group needs a bigger array or it would be overrun.
bool ChunkFileReaderClass::Read_Floats(uint8_t tag, float* values, uint32_t count) {
  uint32_t stored[12];
  if (!Read_Value(tag, stored, count * 4)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t bits = To_File_Order(stored[i], Native);
    // The swap is done on the integer bits and the result copied in. A half-swapped pattern held
    // in a float could be a signalling NaN, whose bits may change when it is moved.
    std::memcpy(&values[i], &bits, 4);
  }
  return true;
}

// The array holds 4 values, as many as Read_Vector4i asks for; a longer integer group would need
// it enlarged.
bool ChunkFileReaderClass::Read_Ints(uint8_t tag, int32_t* values, uint32_t count) {
  uint32_t stored[4];
  if (!Read_Value(tag, stored, count * 4)) return false;
  for (uint32_t i = 0; i < count; ++i) values[i] = int32_t(To_File_Order(stored[i], Native));
  return true;
}

bool ChunkFileReaderClass::Read_Vector2(Vector2& v) {
  float f[2];
  if (!Read_Floats(CHUNK_VALUE_VECTOR2, f, 2)) return false;
  v = Vector2(f[0], f[1]);
  return true;
}

bool ChunkFileReaderClass::Read_Vector3(Vector3& v) {
  float f[3];
  if (!Read_Floats(CHUNK_VALUE_VECTOR3, f, 3)) return false;
  v = Vector3(f[0], f[1], f[2]);
  return true;
}

bool ChunkFileReaderClass::Read_Vector4(Vector4& v) {
  float f[4];
  if (!Read_Floats(CHUNK_VALUE_VECTOR4, f, 4)) return false;
  v = Vector4(f[0], f[1], f[2], f[3]);
  return true;
}

bool ChunkFileReaderClass::Read_Quaternion(Quaternion& q) {
  float f[4];
  if (!Read_Floats(CHUNK_VALUE_QUATERNION, f, 4)) return false;
  q = Quaternion(f[0], f[1], f[2], f[3]);
  return true;
}

bool ChunkFileReaderClass::Read_RGBA(RGBA& c) {
  float f[4];
  if (!Read_Floats(CHUNK_VALUE_RGBA, f, 4)) return false;
  c = RGBA(f[0], f[1], f[2], f[3]);
  return true;
}

bool ChunkFileReaderClass::Read_Facing(Facing& facing) {
  float f[3];
  if (!Read_Floats(CHUNK_VALUE_FACING, f, 3)) return false;
  facing = Facing(f[0], f[1], f[2]);
  return true;
}

bool ChunkFileReaderClass::Read_Circle(Circle& circle) {
  float f[3];
  if (!Read_Floats(CHUNK_VALUE_CIRCLE, f, 3)) return false;
  circle = Circle(Vector2(f[0], f[1]), f[2]);
  return true;
}

bool ChunkFileReaderClass::Read_Box3_Bounds(float bounds[6]) { return Read_Floats(CHUNK_VALUE_BOX3, bounds, 6); }

bool ChunkFileReaderClass::Read_Box3(Box3& box) {
  float b[6];
  if (!Read_Box3_Bounds(b)) return false;
  // With a stored minimum x of 2 and maximum x of 6, Center x is 4 and Extent x is 2, so Extent is
  // half the box's width.
  box.Center = Vector3SIMD((b[0] + b[3]) / 2, (b[1] + b[4]) / 2, (b[2] + b[5]) / 2);
  box.Extent = Vector3SIMD((b[3] - b[0]) / 2, (b[4] - b[1]) / 2, (b[5] - b[2]) / 2);
  return true;
}

bool ChunkFileReaderClass::Read_OrientedBox2(OrientedBox2& box) {
  float f[8];
  if (!Read_Floats(CHUNK_VALUE_ORIENTEDBOX2, f, 8)) return false;
  box = OrientedBox2(Matrix22(f[0], f[1], f[2], f[3]), Vector2(f[4], f[5]), Vector2(f[6], f[7]));
  return true;
}

bool ChunkFileReaderClass::Read_Matrix22(Matrix22& m) {
  float f[4];
  if (!Read_Floats(CHUNK_VALUE_MATRIX22, f, 4)) return false;
  m = Matrix22(f[0], f[1], f[2], f[3]);
  return true;
}

bool ChunkFileReaderClass::Read_Matrix33(Matrix33& m) {
  float f[9];
  if (!Read_Floats(CHUNK_VALUE_MATRIX33, f, 9)) return false;
  m = Matrix33(f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8]);
  return true;
}

bool ChunkFileReaderClass::Read_Matrix3d(Matrix3d& m) {
  float f[12];
  if (!Read_Floats(CHUNK_VALUE_MATRIX3D, f, 12)) return false;
  // The twelve floats go in as one 48-byte block, so the matrix's storage order has to be the
  // file's order. Read_Matrix33 goes through a constructor instead, because its rows carry an
  // extra W.
  std::memcpy(m.Get_Data(), f, sizeof f);
  return true;
}

bool ChunkFileReaderClass::Read_Vector2i(Vector2i& v) {
  int32_t i[2];
  if (!Read_Ints(CHUNK_VALUE_VECTOR2I, i, 2)) return false;
  v = Vector2i(i[0], i[1]);
  return true;
}

bool ChunkFileReaderClass::Read_Vector3i(Vector3i& v) {
  int32_t i[3];
  if (!Read_Ints(CHUNK_VALUE_VECTOR3I, i, 3)) return false;
  v = Vector3i(i[0], i[1], i[2]);
  return true;
}

bool ChunkFileReaderClass::Read_Vector4i(Vector4i& v) {
  int32_t i[4];
  if (!Read_Ints(CHUNK_VALUE_VECTOR4I, i, 4)) return false;
  v = Vector4i(i[0], i[1], i[2], i[3]);
  return true;
}

bool ChunkFileReaderClass::Read_BitStream(DynamicBitStreamClass& stream) {
  return Read_Tag(CHUNK_VALUE_BITSTREAM) && Read_BitStream_Data(stream);
}

bool ChunkFileReaderClass::Read_BitStream_Data(DynamicBitStreamClass& stream) {
  uint32_t positions[2];
  if (!Read(positions, sizeof positions)) return false;
  const uint32_t write_bits = To_File_Order(positions[0], Native);
  const uint32_t read_bits = To_File_Order(positions[1], Native);
  // Both positions are passed on as int32_t below; this bound keeps those casts from turning
  // negative.
  if (write_bits > MAX_CHUNK_BIT_STREAM_BITS || read_bits > MAX_CHUNK_BIT_STREAM_BITS) return false;
  // Rounds up to whole bytes: 0 bits need 0 bytes, 8 need 1 and 9 need 2. The sum is taken in 64
  // bits so that adding 7 cannot wrap.
  const uint32_t bytes = uint32_t((uint64_t(write_bits) + 7) / 8);
  // The bytes must be in the file before the stream is sized for them.
  if (bytes > Bytes_Readable()) return false;
  // The stream is changed in place from here on, so the checks on the two positions and on the
  // byte count have to come before it.
  if (!stream.Resize_Buffer(int32_t(write_bits))) return false;
  if (!Read(stream.Get_Buffer_Ptr(), bytes)) return false;
  stream.Set_Write_Bit_Position(int32_t(write_bits));
  stream.Set_Read_Bit_Position(int32_t(read_bits));
  return true;
}

bool ChunkFileReaderClass::Read_Packet(ChunkPacketStruct& packet) {
  if (!Read_Tag(CHUNK_VALUE_PACKET)) return false;
  // The fields keep their tags whatever the outer tag checks do.
  auto read_32 = [&](uint32_t& value) {
    uint32_t stored;
    if (!Read_Inner_Tag(CHUNK_VALUE_INT32) || !Read(&stored, 4)) return false;
    value = To_File_Order(stored, Native);
    return true;
  };
  auto read_64 = [&](KWTimeType& value) {
    uint64_t stored;
    if (!Read_Inner_Tag(CHUNK_VALUE_INT64) || !Read(&stored, 8)) return false;
    value = KWTimeType::From_UInt64(Native ? stored : Swap_Bytes_64(stored));
    return true;
  };
  auto read_bool = [&](bool& value) {
    uint8_t stored;
    if (!Read_Inner_Tag(CHUNK_VALUE_BOOL) || !Read(&stored, 1)) return false;
    value = stored != 0;
    return true;
  };
  uint32_t id, type, resends, sender, crc;
  KWTimeType first, last, ack;
  uint16_t prefix;
  bool secured, compressed;
  // The order of the calls is the order of the fields in the file. The chain stops at the first
  // failure, and the return below keeps the locals that were not filled from being used.
  bool ok = read_32(id) && read_32(type) && read_32(resends) && read_64(first) && read_64(last) &&
            read_64(ack) && read_32(sender) && read_32(crc);
  ok = ok && Read_Inner_Tag(CHUNK_VALUE_INT16) && Read(&prefix, 2);
  ok = ok && read_bool(secured) && read_bool(compressed);
  // The stream comes last in the file and is loaded straight into the packet. A failure in an
  // earlier field therefore stops before the packet has been touched at all.
  ok = ok && Read_Inner_Tag(CHUNK_VALUE_BITSTREAM) && Read_BitStream_Data(packet.Stream);
  if (!ok) return false;
  packet.PacketID = id;
  packet.PacketType = int32_t(type);
  packet.ResendCount = int32_t(resends);
  packet.FirstSendTime = first;
  packet.LastSendTime = last;
  packet.AckTime = ack;
  packet.SenderID = int32_t(sender);
  packet.PacketCRC = crc;
  packet.PacketSizePrefixValue = Native ? prefix : Byte_Swap_16(prefix);
  packet.Secured = secured;
  packet.Compressed = compressed;
  return true;
}

}  // namespace ChunkFile
