// The typed values of ChunkFileWriterClass: stored forms, byte order and XML texts.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/StringConvert.h"
#include "KWFile/ChunkFileText.h"
#include "KWFile/ChunkFileWriter.h"

namespace ChunkFile {

namespace {

// A high surrogate not followed by a low one, or a low one not after a high one.
bool Has_Lone_Surrogate(const KW_wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The end of the text is tested first, so the next unit is read only if there is one. 0xD83D
      // 0xDE00 passes as a pair; 0xD83D as the last unit is lone.
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return true;
      // Skips the low half of a valid pair, which the next pass would otherwise report as lone.
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// Two digits per byte, high half first, with no separator: 0x3F becomes 3F or 3f. The digit table
// picks the case, upper for Raw values and lower for bit stream contents.
void Append_Hex_Bytes(KW_string& out, const uint8_t* bytes, uint32_t n, const char* digits) {
  out.reserve(out.size() + size_t(n) * 2);
  for (uint32_t i = 0; i < n; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xF]);
  }
}

// Values up to this size (tag included) are written with one Write.
constexpr uint32_t SMALL_VALUE_SIZE = 64;

constexpr char UPPER_HEX[] = "0123456789ABCDEF";
constexpr char LOWER_HEX[] = "0123456789abcdef";

// A value's bytes in the file's order.
struct StoredBytes {
  std::vector<uint8_t> Bytes;
  // False when the file's byte order differs from memory. On a little-endian host Add_32 of
  // 0x01020304 then appends 01 02 03 04, otherwise 04 03 02 01.
  bool Native;

  void Add_8(uint8_t value) { Bytes.push_back(value); }
  void Add_16(uint16_t value) { Add(Native ? value : Byte_Swap_16(value)); }
  void Add_32(uint32_t value) { Add(Native ? value : Byte_Swap_32(value)); }
  void Add_64(uint64_t value) { Add(Native ? value : Swap_Bytes_64(value)); }
  template <typename T>
  void Add(T value) {
    const size_t at = Bytes.size();
    Bytes.resize(at + sizeof value);
    // Copied bytewise, because the position in the vector need not be aligned for the type.
    std::memcpy(Bytes.data() + at, &value, sizeof value);
  }
};

// The bit stream's written bytes and the positions of a BitStream value.
uint32_t Bit_Stream_Byte_Count(const BitStreamClass& stream) {
  // Rounds up to whole bytes: 13 bits give 20 / 8 = 2, 16 bits give 2 and 0 bits give 0. Widening
  // first keeps the added 7 from overflowing a large position.
  return uint32_t((int64_t(stream.Get_Write_Bit_Position()) + 7) / 8);
}

}  // namespace

// Values -------------------------------------------------------------------------------

bool ChunkFileWriterClass::Begin_Value_Tag(uint8_t tag) {
  // The tag goes through Write, so it lands in the open micro chunk or the leaf like the value's
  // own bytes. Callers check Fits_Micro_Chunk beforehand, so that a tag is not stored without room
  // for its value.
  if (!Valid) return false;
  if (Is_XML()) {
    Append_Indentation();
    XMLText += '<';
    XMLText += Get_Chunk_Value_Type_Name(tag);
    XMLText += '>';
    // The tag counts towards the sizes as it will in the image read back.
    return Write(&tag, 1);
  }
  if (!Is_Typed()) return true;
  return Write(&tag, 1);
}

bool ChunkFileWriterClass::End_Value_Tag(uint8_t tag) {
  // Adds text and no bytes, which lets Write_Packet use it for its nested element as well. Binary
  // forms need no end mark.
  if (!Valid) return false;
  if (Is_XML()) {
    XMLText += "</";
    XMLText += Get_Chunk_Value_Type_Name(tag);
    XMLText += ">\n";
  }
  return true;
}

// Text put in here bypasses Write and so does not change any size; the caller must have written
// the binary form already. The name is not escaped and has to be a valid element name.
bool ChunkFileWriterClass::Write_XML_Element(const char* name, const char* text) {
  if (!Valid || !Is_XML() || name == nullptr || text == nullptr) return false;
  // Ends the line of the enclosing start tag. As each element also ends with a line break, an
  // empty line separates two neighbours.
  XMLText += '\n';
  Append_Indentation();
  XMLText += '<';
  XMLText += name;
  XMLText += '>';
  Append_Escaped_Text(XMLText, text, std::strlen(text));
  XMLText += "</";
  XMLText += name;
  XMLText += ">\n";
  return true;
}

bool ChunkFileWriterClass::Write_XML_Element(const char* name, int64_t value) {
  KW_string text;
  Append_Int_Text(text, value);
  return Write_XML_Element(name, text.c_str());
}

// Lets a value made of several Write calls be refused before its first byte. With 250 bytes in the
// micro chunk, 5 more fit and 6 do not. Outside a micro chunk the answer is true, and Write itself
// checks the leaf's limit.
bool ChunkFileWriterClass::Fits_Micro_Chunk(uint64_t bytes) {
  if (!MicroOpen || MicroSize + bytes <= MAX_MICRO_CHUNK_SIZE) return true;
  KW_ASSERT_EX(false, "false", GLOBAL_FACILITY, nullptr, false);
  return false;
}

// The common path of nearly all values. Prefix and body must already be in file order, while
// text_of prints the original value. In XML the bytes are still passed to Write, so sizes and
// limits match the binary typed form.
template <typename TextOf>
bool ChunkFileWriterClass::Write_Value(uint8_t tag, const void* prefix, uint32_t prefix_size,
                                       const void* body, uint32_t body_size, TextOf text_of) {
  if (!Valid) return false;
  const uint64_t total = uint64_t(Is_Typed() ? 1 : 0) + prefix_size + body_size;
  if (!Fits_Micro_Chunk(total)) return false;
  // A typed Matrix3d takes 1 + 48 = 49 bytes and goes this way; so does a typed String of up to 61
  // characters, as 1 + 2 + 61 = 64. XML has to take the longer path for its tags.
  if (!Is_XML() && total <= SMALL_VALUE_SIZE) {
    // Small binary values go out in one piece.
    uint8_t bytes[SMALL_VALUE_SIZE];
    uint32_t at = 0;
    if (Is_Typed()) bytes[at++] = tag;
    // The size test also keeps a null prefix, which most values pass, away from memcpy.
    if (prefix_size > 0) std::memcpy(bytes + at, prefix, prefix_size);
    at += prefix_size;
    if (body_size > 0) std::memcpy(bytes + at, body, body_size);
    return Write(bytes, uint32_t(total));
  }
  // Each step runs only if the one before succeeded, so text is not added for bytes that were
  // refused. Write accepts an empty prefix or body, even a null one.
  bool ok = Begin_Value_Tag(tag);
  ok = ok && Write(prefix, prefix_size);
  ok = ok && Write(body, body_size);
  if (ok && Is_XML()) text_of(XMLText);
  return ok && End_Value_Tag(tag);
}

// The value arrives as its bit pattern, zero-extended to 64 bits. Size must be 1, 2, 4 or 8,
// because it also tells Write_Value how much of stored to read.
bool ChunkFileWriterClass::Write_Integer(uint8_t tag, uint64_t value, uint32_t size, bool is_signed) {
  uint8_t stored[8];
  switch (size) {
    case 1: stored[0] = uint8_t(value); break;
    case 2: {
      const uint16_t v = Native ? uint16_t(value) : Byte_Swap_16(uint16_t(value));
      std::memcpy(stored, &v, 2);
      break;
    }
    case 4: {
      const uint32_t v = To_File_Order(uint32_t(value), Native);
      std::memcpy(stored, &v, 4);
      break;
    }
    default: {
      const uint64_t v = Native ? value : Swap_Bytes_64(value);
      std::memcpy(stored, &v, 8);
      break;
    }
  }
  // The sign is restored by narrowing to the value's own width: Int8 -1 arrives as 255, and the
  // cast to int8_t makes it -1 again. Casting to int64_t straight away would print 255.
  return Write_Value(tag, nullptr, 0, stored, size, [&](KW_string& text) {
    if (!is_signed) {
      Append_UInt_Text(text, value);
    } else if (size == 1) {
      Append_Int_Text(text, int8_t(value));
    } else if (size == 2) {
      Append_Int_Text(text, int16_t(value));
    } else if (size == 4) {
      Append_Int_Text(text, int32_t(value));
    } else {
      Append_Int_Text(text, int64_t(value));
    }
  });
}

bool ChunkFileWriterClass::Write_Int8(int8_t value) { return Write_Integer(CHUNK_VALUE_INT8, uint8_t(value), 1, true); }
// Signed and unsigned forms share one tag and the same stored byte, so the file does not tell them
// apart; in XML 255 is printed here where Write_Int8 prints -1.
bool ChunkFileWriterClass::Write_UInt8(uint8_t value) { return Write_Integer(CHUNK_VALUE_INT8, value, 1, false); }
bool ChunkFileWriterClass::Write_Int16(int16_t value) { return Write_Integer(CHUNK_VALUE_INT16, uint16_t(value), 2, true); }
bool ChunkFileWriterClass::Write_UInt16(uint16_t value) { return Write_Integer(CHUNK_VALUE_INT16, value, 2, false); }
// Int32 texts are signed for both forms.
bool ChunkFileWriterClass::Write_Int32(int32_t value) { return Write_Integer(CHUNK_VALUE_INT32, uint32_t(value), 4, true); }
// In XML 4294967295 is printed as -1; the 32 bits are the same.
bool ChunkFileWriterClass::Write_UInt32(uint32_t value) { return Write_Integer(CHUNK_VALUE_INT32, value, 4, true); }
bool ChunkFileWriterClass::Write_Int64(int64_t value) { return Write_Integer(CHUNK_VALUE_INT64, uint64_t(value), 8, true); }
bool ChunkFileWriterClass::Write_UInt64(uint64_t value) { return Write_Integer(CHUNK_VALUE_INT64, value, 8, false); }
// The whole 64-bit value, also in XML.
bool ChunkFileWriterClass::Write_Time(const KWTimeType& value) {
  return Write_Integer(CHUNK_VALUE_TIME, value.Get_UInt64(), 8, false);
}

bool ChunkFileWriterClass::Write_Float(float value) { return Write_Floats(CHUNK_VALUE_FLOAT, &value, 1); }

bool ChunkFileWriterClass::Write_Bool(bool value) {
  const uint8_t stored = value ? 1 : 0;
  return Write_Value(CHUNK_VALUE_BOOL, nullptr, 0, &stored, 1,
                     [&](KW_string& text) { text += value ? "true" : "false"; });
}

bool ChunkFileWriterClass::Write_Flags(uint8_t value) {
  // One byte has no byte order, so a file in foreign order goes through Reverse_Flag_Bits instead.
  // The XML text shows the value as given.
  const uint8_t stored = Native ? value : Reverse_Flag_Bits(value);
  return Write_Value(CHUNK_VALUE_FLAGS, nullptr, 0, &stored, 1,
                     [&](KW_string& text) { Append_UInt_Text(text, value); });
}

bool ChunkFileWriterClass::Write_Pointer(uint32_t key) {
  // The swapped key goes into the file, while the XML text takes the key itself.
  const uint32_t stored = To_File_Order(key, Native);
  return Write_Value(CHUNK_VALUE_POINTER, nullptr, 0, &stored, sizeof stored,
                     [&](KW_string& text) { Append_Hex32_Text(text, key); });
}

bool ChunkFileWriterClass::Write_String(const char* text) {
  if (text == nullptr) return false;
  // The copy ends at the first NUL. A text with a NUL inside can be passed through the KW_string
  // overload, which binary files store complete.
  return Write_String(KW_string(text));
}

bool ChunkFileWriterClass::Write_String(const KW_string& text) {
  if (text.size() > MAX_CHUNK_STRING_LENGTH) return false;
  // The reader's texts end at the first NUL: such a string cannot be written as text.
  if (Is_XML() && text.find('\0') != KW_string::npos) return false;
  // The length is a 16-bit prefix and no terminator follows, so a typed "abc" takes 1 + 2 + 3 = 6
  // bytes. A typed micro chunk has room for at most 252 characters.
  const uint16_t stored = Native ? uint16_t(text.size()) : Byte_Swap_16(uint16_t(text.size()));
  return Write_Value(CHUNK_VALUE_STRING, &stored, sizeof stored, text.data(), uint32_t(text.size()),
                     [&](KW_string& out) { Append_Escaped_Text(out, text.data(), text.size()); });
}

bool ChunkFileWriterClass::Write_Wstring(const char16_t* text) {
  if (text == nullptr) return false;
  return Write_Wstring(KW_wstring(text));
}

bool ChunkFileWriterClass::Write_Wstring(const KW_wstring& text) {
  if (text.size() > MAX_CHUNK_STRING_LENGTH) return false;
  // The XML text is UTF-8: a NUL (the reader's texts end there) and a lone surrogate
  // (UTF-8 has no form for it) cannot be carried, so such a string is refused.
  if (Is_XML() && (text.find(u'\0') != KW_wstring::npos || Has_Lone_Surrogate(text))) return false;
  // Count and units are built as one body because each unit has its own byte order. Two units
  // typed take 1 + 2 + 4 = 7 bytes, and a typed micro chunk holds at most 126.
  StoredBytes stored{{}, Native};
  stored.Add_16(uint16_t(text.size()));
  for (char16_t unit : text) stored.Add_16(uint16_t(unit));
  return Write_Value(CHUNK_VALUE_WSTRING, nullptr, 0, stored.Bytes.data(), uint32_t(stored.Bytes.size()),
                     [&](KW_string& out) {
                       // The text is converted to UTF-8, but the chunk sizes still count the
                       // UTF-16 form written as the body.
                       KW_string utf8;
                       Wide_To_UTF8(utf8, text);
                       Append_Escaped_Text(out, utf8.data(), utf8.size());
                     });
}

bool ChunkFileWriterClass::Write_Name(const NameRefClass& name) { return Write_String(name.Get_String()); }

bool ChunkFileWriterClass::Write_Floats(uint8_t tag, const float* values, uint32_t count) {
  // Room for a Matrix3d, the largest caller; a higher count would write past the end.
  uint32_t stored[12];
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t bits;
    // Swapping is done on the integer pattern. A swapped pattern held in a float could happen to
    // be a NaN that changes when it is copied.
    std::memcpy(&bits, &values[i], 4);
    stored[i] = To_File_Order(bits, Native);
  }
  return Write_Value(tag, nullptr, 0, stored, count * 4, [&](KW_string& text) {
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      Append_Float_Text(text, values[i]);
    }
  });
}

bool ChunkFileWriterClass::Write_Ints(uint8_t tag, const int32_t* values, uint32_t count) {
  // Sized for Write_Vector4i, so count must not exceed 4.
  uint32_t stored[4];
  for (uint32_t i = 0; i < count; ++i) stored[i] = To_File_Order(uint32_t(values[i]), Native);
  return Write_Value(tag, nullptr, 0, stored, count * 4, [&](KW_string& text) {
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) text += ' ';
      Append_Int_Text(text, values[i]);
    }
  });
}

bool ChunkFileWriterClass::Write_Vector2(const Vector2& v) {
  const float f[2] = {v.X, v.Y};
  return Write_Floats(CHUNK_VALUE_VECTOR2, f, 2);
}

bool ChunkFileWriterClass::Write_Vector3(const Vector3& v) {
  const float f[3] = {v.X, v.Y, v.Z};
  return Write_Floats(CHUNK_VALUE_VECTOR3, f, 3);
}

bool ChunkFileWriterClass::Write_Vector4(const Vector4& v) { return Write_Vector4(v.X, v.Y, v.Z, v.W); }

bool ChunkFileWriterClass::Write_Vector4(float x, float y, float z, float w) {
  const float f[4] = {x, y, z, w};
  return Write_Floats(CHUNK_VALUE_VECTOR4, f, 4);
}

bool ChunkFileWriterClass::Write_Quaternion(const Quaternion& q) {
  const float f[4] = {q.X, q.Y, q.Z, q.W};
  return Write_Floats(CHUNK_VALUE_QUATERNION, f, 4);
}

bool ChunkFileWriterClass::Write_RGBA(const RGBA& c) {
  const float f[4] = {c.R, c.G, c.B, c.A};
  return Write_Floats(CHUNK_VALUE_RGBA, f, 4);
}

bool ChunkFileWriterClass::Write_Facing(const Facing& facing) {
  const float f[3] = {facing.X, facing.Y, facing.Z};
  return Write_Floats(CHUNK_VALUE_FACING, f, 3);
}

bool ChunkFileWriterClass::Write_Circle(const Circle& circle) {
  // Three floats: the centre's two coordinates, then the radius.
  const float f[3] = {circle.Center.X, circle.Center.Y, circle.Radius};
  return Write_Floats(CHUNK_VALUE_CIRCLE, f, 3);
}

bool ChunkFileWriterClass::Write_Box3(const Box3& box) {
  const Vector3SIMD& c = box.Center;
  const Vector3SIMD& e = box.Extent;
  // The form changes from centre and extent to two corners: centre 5 and extent 2 on an axis
  // become 3 and 7. The sums are rounded to float, so Write_Box3_Bounds is the way to store given
  // corners bit for bit.
  const float bounds[6] = {c.X - e.X, c.Y - e.Y, c.Z - e.Z, c.X + e.X, c.Y + e.Y, c.Z + e.Z};
  return Write_Box3_Bounds(bounds);
}

bool ChunkFileWriterClass::Write_Box3_Bounds(const float bounds[6]) {
  return Write_Floats(CHUNK_VALUE_BOX3, bounds, 6);
}

bool ChunkFileWriterClass::Write_OrientedBox2(const OrientedBox2& box) {
  // Eight floats in a fixed order: both axis rows, centre, extent.
  const float f[8] = {box.Axes.Row[0].X, box.Axes.Row[0].Y, box.Axes.Row[1].X, box.Axes.Row[1].Y,
                      box.Center.X,      box.Center.Y,      box.Extent.X,      box.Extent.Y};
  return Write_Floats(CHUNK_VALUE_ORIENTEDBOX2, f, 8);
}

bool ChunkFileWriterClass::Write_Matrix22(const Matrix22& m) {
  const float f[4] = {m.Row[0].X, m.Row[0].Y, m.Row[1].X, m.Row[1].Y};
  return Write_Floats(CHUNK_VALUE_MATRIX22, f, 4);
}

bool ChunkFileWriterClass::Write_Matrix33(const Matrix33& m) {
  float f[9];
  for (int32_t r = 0; r < 3; ++r) {
    // Row r fills f[r * 3] to f[r * 3 + 2], so row 1 lands in 3 to 5. The copy closes the gap that
    // each row's W would leave.
    f[r * 3 + 0] = m.Row[r].X;
    f[r * 3 + 1] = m.Row[r].Y;
    f[r * 3 + 2] = m.Row[r].Z;
  }
  return Write_Floats(CHUNK_VALUE_MATRIX33, f, 9);
}

bool ChunkFileWriterClass::Write_Matrix3d(const Matrix3d& m) {
  // Takes the twelve floats directly from the matrix, so its memory layout is the file's layout.
  return Write_Floats(CHUNK_VALUE_MATRIX3D, m.Get_Data(), 12);
}

bool ChunkFileWriterClass::Write_Vector2i(const Vector2i& v) {
  const int32_t i[2] = {v.X, v.Y};
  return Write_Ints(CHUNK_VALUE_VECTOR2I, i, 2);
}

bool ChunkFileWriterClass::Write_Vector3i(const Vector3i& v) {
  const int32_t i[3] = {v.X, v.Y, v.Z};
  return Write_Ints(CHUNK_VALUE_VECTOR3I, i, 3);
}

bool ChunkFileWriterClass::Write_Vector4i(const Vector4i& v) {
  const int32_t i[4] = {v.X, v.Y, v.Z, v.W};
  return Write_Ints(CHUNK_VALUE_VECTOR4I, i, 4);
}

bool ChunkFileWriterClass::Write_Raw(const void* bytes, uint32_t n) {
  // Null is accepted for an empty block, which a typed file stores as a tag and a zero length.
  if (bytes == nullptr && n != 0) return false;
  const auto hex = [&](KW_string& text) { Append_Hex_Bytes(text, static_cast<const uint8_t*>(bytes), n, UPPER_HEX); };
  // Without a stored length the reader has to know the size by other means. The typed form below
  // costs 5 bytes more: 3 raw bytes take 1 + 4 + 3 = 8.
  if (!Is_Typed()) return Write_Value(CHUNK_VALUE_RAW, nullptr, 0, bytes, n, hex);
  const uint32_t stored = To_File_Order(n, Native);
  return Write_Value(CHUNK_VALUE_RAW, &stored, sizeof stored, bytes, n, hex);
}

bool ChunkFileWriterClass::Write_BitStream(const BitStreamClass& stream) {
  const uint32_t write_bits = uint32_t(stream.Get_Write_Bit_Position());
  const uint32_t read_bits = uint32_t(stream.Get_Read_Bit_Position());
  // The byte count is not stored in the binary form; it follows from the write position.
  const uint32_t bytes = Bit_Stream_Byte_Count(stream);
  const uint8_t* buffer = stream.Get_Buffer_Ptr();
  if (buffer == nullptr && bytes != 0) return false;
  const uint32_t positions[2] = {To_File_Order(write_bits, Native), To_File_Order(read_bits, Native)};
  // The value goes out in up to three writes, so room for the whole is checked first. A typed
  // stream of 13 bits needs 1 + 8 + 2 = 11 bytes.
  if (!Valid || !Fits_Micro_Chunk(uint64_t(Is_Typed() ? 1 : 0) + sizeof positions + bytes)) return false;
  bool ok = Begin_Value_Tag(CHUNK_VALUE_BITSTREAM);
  ok = ok && Write(positions, sizeof positions);
  ok = ok && Write(buffer, bytes);
  // The binary form has been counted by now; the elements below add text alone. They get the same
  // indentation as the value's own tag, since Indentation changes with chunks and micro chunks.
  if (ok && Is_XML()) {
    ok &= Write_XML_Element(CHUNK_XML_WRITE_BIT_POSITION, int64_t(write_bits));
    ok &= Write_XML_Element(CHUNK_XML_READ_BIT_POSITION, int64_t(read_bits));
    ok &= Write_XML_Element(CHUNK_XML_BYTES_WRITTEN, int64_t(bytes));
    KW_string hex;
    Append_Hex_Bytes(hex, buffer, bytes, LOWER_HEX);
    ok &= Write_XML_Element(CHUNK_XML_STREAM_BUFFER_CONTENTS, hex.c_str());
  }
  return ok && End_Value_Tag(CHUNK_VALUE_BITSTREAM);
}

bool ChunkFileWriterClass::Write_Packet(const ChunkPacketStruct& packet) {
  const bool typed = Is_Typed();
  StoredBytes fields{{}, Native};
  // In typed files each field carries its own tag inside the packet, in addition to the packet's
  // tag.
  auto tag = [&](uint8_t value) {
    if (typed) fields.Add_8(value);
  };
  tag(CHUNK_VALUE_INT32), fields.Add_32(packet.PacketID);
  tag(CHUNK_VALUE_INT32), fields.Add_32(uint32_t(packet.PacketType));
  tag(CHUNK_VALUE_INT32), fields.Add_32(uint32_t(packet.ResendCount));
  tag(CHUNK_VALUE_INT64), fields.Add_64(packet.FirstSendTime.Get_UInt64());
  tag(CHUNK_VALUE_INT64), fields.Add_64(packet.LastSendTime.Get_UInt64());
  tag(CHUNK_VALUE_INT64), fields.Add_64(packet.AckTime.Get_UInt64());
  tag(CHUNK_VALUE_INT32), fields.Add_32(uint32_t(packet.SenderID));
  tag(CHUNK_VALUE_INT32), fields.Add_32(packet.PacketCRC);
  tag(CHUNK_VALUE_INT16), fields.Add_16(packet.PacketSizePrefixValue);
  tag(CHUNK_VALUE_BOOL), fields.Add_8(packet.Secured ? 1 : 0);
  tag(CHUNK_VALUE_BOOL), fields.Add_8(packet.Compressed ? 1 : 0);
  const DynamicBitStreamClass& stream = packet.Stream;
  const uint32_t write_bits = uint32_t(stream.Get_Write_Bit_Position());
  const uint32_t read_bits = uint32_t(stream.Get_Read_Bit_Position());
  const uint32_t bytes = Bit_Stream_Byte_Count(stream);
  const uint8_t* buffer = stream.Get_Buffer_Ptr();
  if (buffer == nullptr && bytes != 0) return false;
  // The nested bit stream's tag and positions end the fixed part, which is 56 bytes untyped and 68
  // with its twelve tags. With the packet tag, a typed micro chunk has 255 - 69 = 186 bytes left
  // for the stream's contents.
  tag(CHUNK_VALUE_BITSTREAM), fields.Add_32(write_bits), fields.Add_32(read_bits);

  if (!Valid || !Fits_Micro_Chunk(uint64_t(typed ? 1 : 0) + fields.Bytes.size() + bytes)) return false;
  bool ok = Begin_Value_Tag(CHUNK_VALUE_PACKET);
  ok = ok && Write(fields.Bytes.data(), uint32_t(fields.Bytes.size()));
  ok = ok && Write(buffer, bytes);
  if (ok && Is_XML()) {
    // The order has to match CHUNK_PACKET_FIELD_NAMES, which is read with the same index. It is
    // also the order of the binary fields above.
    const int64_t values[] = {int64_t(packet.PacketID),
                              packet.PacketType,
                              packet.ResendCount,
                              packet.FirstSendTime.Get_Int64(),
                              packet.LastSendTime.Get_Int64(),
                              packet.AckTime.Get_Int64(),
                              packet.SenderID,
                              int64_t(packet.PacketCRC),
                              int64_t(packet.PacketSizePrefixValue),
                              packet.Secured ? 1 : 0,
                              packet.Compressed ? 1 : 0};
    for (size_t i = 0; i < std::size(values); ++i) ok &= Write_XML_Element(CHUNK_PACKET_FIELD_NAMES[i], values[i]);
    // The start tag is put together by hand because Begin_Value_Tag would write the tag byte a
    // second time; it is already part of fields.
    Append_Indentation();
    XMLText += '<';
    XMLText += Get_Chunk_Value_Type_Name(CHUNK_VALUE_BITSTREAM);
    XMLText += '>';
    ok &= Write_XML_Element(CHUNK_XML_WRITE_BIT_POSITION, int64_t(write_bits));
    ok &= Write_XML_Element(CHUNK_XML_READ_BIT_POSITION, int64_t(read_bits));
    ok &= Write_XML_Element(CHUNK_XML_BYTES_WRITTEN, int64_t(bytes));
    KW_string hex;
    Append_Hex_Bytes(hex, buffer, bytes, LOWER_HEX);
    ok &= Write_XML_Element(CHUNK_XML_STREAM_BUFFER_CONTENTS, hex.c_str());
    ok &= End_Value_Tag(CHUNK_VALUE_BITSTREAM);
  }
  return ok && End_Value_Tag(CHUNK_VALUE_PACKET);
}

}  // namespace ChunkFile
