/*
 * Turns four kinds of message member into bytes and back: names, bit vectors, bit streams and
 * nested messages. The Create functions reduce a member's address to an offset from its object,
 * and the primitive later applies that offset to whichever object it is handed. Write and Read of
 * a primitive share one layout and must be changed together. A Read returns false on missing or
 * malformed bytes, which fails the message around it. Nested messages recurse through these same
 * methods, held in check by a depth counter for each thread.
 */
#include "KWLive/ObjectPrimitives.h"

#include <memory>

#include "KWCore/Assert.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/MsgID.h"
#include "KWLive/ScalarPrimitives.h"

namespace {

constexpr uint8_t NAME_KIND_NARROW = 0;
constexpr uint8_t NAME_KIND_WIDE = 1;
// Room for the written bytes of an ordinary bit stream (the bit-stream message starts
// with 1024 bytes) without a heap copy.
constexpr int32_t BIT_STREAM_STACK_BYTES = 1024;

// Counts the nested reads now running on this thread, so reads on other threads do not use up its
// limit.
thread_local uint32_t t_embedded_depth = 0;

// Ties one level of depth to a scope, so the count comes back down on any way out, exceptions
// included. A copy would take off a level it never added, hence no copying.
class EmbeddedDepthGuard {
 public:
  EmbeddedDepthGuard() { ++t_embedded_depth; }
  ~EmbeddedDepthGuard() { --t_embedded_depth; }
  EmbeddedDepthGuard(const EmbeddedDepthGuard&) = delete;
  EmbeddedDepthGuard& operator=(const EmbeddedDepthGuard&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Names

void NameRefProtocolPrimativeV2::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "NameRefProtocolPrimativeV2");
}

// Writes a kind byte, the length as a varint, then the text. The length counts bytes, not
// characters: a wide name of two char16_t units gives 01 04 and then four bytes.
bool NameRefProtocolPrimativeV2::Write(const void* base, MsgStreamClass& stream) const {
  const NameRefClass& name = Member<NameRefClass>(base);
  if (name.Is_Wide()) {
    const KW_wstring& text = name.Get_Wide_String();
    const uint32_t bytes = uint32_t(text.size() * sizeof(char16_t));
    stream.Write_Byte(NAME_KIND_WIDE);
    stream.Write_VarInt32(bytes);
    if (bytes > 0) stream.Write(text.data(), bytes);
    return true;
  }
  // A null handle reads as the empty narrow text: 00 00.
  const KW_string& text = name.Get_String();
  stream.Write_Byte(NAME_KIND_NARROW);
  stream.Write_VarInt32(uint32_t(text.size()));
  if (!text.empty()) stream.Write(text.data(), uint32_t(text.size()));
  return true;
}

bool NameRefProtocolPrimativeV2::Read(void* base, MsgStreamClass& stream) const {
  uint8_t kind = 0;
  if (!Read_Exact(stream, &kind, 1)) return false;
  uint32_t length = 0;
  if (!Read_Byte_Length(stream, length)) return false;
  // An empty name of either kind ends here and leaves the member as it was.
  if (length == 0) return true;
  NameRefClass& member = Member<NameRefClass>(base);
  if (kind == NAME_KIND_WIDE) {
    KW_wstring text;
    if (!Read_String_Bytes(stream, length, text)) return false;
    member = NameRefClass(std::u16string_view(text));
    return true;
  }
  // A narrow name in one segment is looked up straight from it.
  if (const uint8_t* at = stream.Read_In_Place(length)) {
    member = NameRefClass(std::string_view(reinterpret_cast<const char*>(at), length));
    return true;
  }
  // Read_In_Place consumed nothing when it returned null, so this copying read starts at the same
  // byte.
  KW_string text;
  if (!Read_String_Bytes(stream, length, text)) return false;
  member = NameRefClass(std::string_view(text));
  return true;
}

MsgProtocolPrimitivePtr Create_Name_Ref_Primitive(const void* base, const NameRefClass* member) {
  return std::make_unique<NameRefProtocolPrimativeV2>(Member_Offset(base, member));
}

// The name lies 8 bytes behind the address passed in, and the enclosing type must keep it there.
MsgProtocolPrimitivePtr Create_Name_Ref_Primitive_At_8(const void* base, const void* member) {
  return std::make_unique<NameRefProtocolPrimativeV2>(Member_Offset(base, member) + 8);
}

// ---------------------------------------------------------------------------------
// Bit vectors

void BitVectorProtocolPrimative::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "BitVectorProtocolPrimative");
}

// Writes the count in bits, then the bytes that hold them. No byte count is sent; the reader
// derives it from the bits.
bool BitVectorProtocolPrimative::Write(const void* base, MsgStreamClass& stream) const {
  const BitVectorClass& bits = Member<BitVectorClass>(base);
  stream.Write_VarInt32(uint32_t(bits.Get_Count()));
  const uint32_t bytes = bits.Get_Byte_Count();
  if (bytes > 0) stream.Write(bits.Get_Data(), bytes);
  return true;
}

bool BitVectorProtocolPrimative::Read(void* base, MsgStreamClass& stream) const {
  uint32_t count = 0;
  if (stream.Read_VarInt32(count) < 0) return false;
  // The limit comes before the rounding, where a huge count would wrap: 0xFFFFFFFF + 7 is 6 in 32
  // bits, giving zero bytes. Ten bits round to (10 + 7) / 8 = 2.
  if (count > uint32_t(MAX_BIT_VECTOR_COUNT)) return false;
  const uint32_t bytes = (count + 7) / 8;
  // Checked before Resize, so a short message with a large count is refused before the vector
  // grows for it.
  if (bytes > stream.Get_Bytes_Left()) return false;
  BitVectorClass& bits = Member<BitVectorClass>(base);
  bits.Resize(int32_t(count), false);
  return Read_Exact(stream, bits.Get_Data(), bytes);
}

MsgProtocolPrimitivePtr Create_Bit_Vector_Primitive(const void* base, const BitVectorClass* member) {
  return std::make_unique<BitVectorProtocolPrimative>(Member_Offset(base, member));
}

// ---------------------------------------------------------------------------------
// Bit streams

void BitStreamProtocolPrimative::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "BitStreamProtocolPrimative");
}

bool BitStreamProtocolPrimative::Write(const void* base, MsgStreamClass& stream) const {
  const DynamicBitStreamClass& bits = Member<DynamicBitStreamClass>(base);
  const int32_t written = bits.Get_Write_Bit_Position();
  stream.Write_VarInt32(uint32_t(written));
  const int32_t bytes = bits.Get_Written_Byte_Count();
  // The count is already out, so an empty bit stream is complete with just that.
  if (written <= 0 || bytes <= 0) return true;
  // The copy zeroes the bits after the write position: nothing stale leaves the process.
  uint8_t local[BIT_STREAM_STACK_BYTES];
  std::unique_ptr<uint8_t[]> heap;
  uint8_t* copy = local;
  if (bytes > BIT_STREAM_STACK_BYTES) {
    heap = std::make_unique_for_overwrite<uint8_t[]>(size_t(bytes));
    copy = heap.get();
  }
  const int32_t copied = bits.Copy_Written_Bytes(copy, bytes);
  // The reader derives the byte count from the bits already written, so a shorter copy would put
  // the fields after it out of step.
  KW_FATAL_ASSERT_TEXT(copied == bytes, "copied == bytes");
  if (copied > 0) stream.Write(copy, uint32_t(copied));
  return true;
}

bool BitStreamProtocolPrimative::Read(void* base, MsgStreamClass& stream) const {
  uint32_t count = 0;
  if (stream.Read_VarInt32(count) < 0) return false;
  // Rounded in 64 bits so that the addition cannot wrap. The count must also fit in int32_t, the
  // type it is cast to below.
  const uint64_t bytes = (uint64_t(count) + 7) / 8;
  if (count > uint32_t(INT32_MAX) || bytes > stream.Get_Bytes_Left()) return false;
  DynamicBitStreamClass& bits = Member<DynamicBitStreamClass>(base);
  if (!bits.Resize_Buffer(int32_t(count))) return false;
  bits.Clear();
  bits.Set_Read_Bit_Position(0);
  if (count == 0) return true;
  if (!Read_Exact(stream, bits.Get_Buffer_Ptr(), uint32_t(bytes))) return false;
  // Set last, once the bytes are in, so a failed read does not mark count bits as written here.
  bits.Set_Write_Bit_Position(int32_t(count));
  return true;
}

MsgProtocolPrimitivePtr Create_Bit_Stream_Primitive(const void* base,
                                                    const DynamicBitStreamClass* member) {
  return std::make_unique<BitStreamProtocolPrimative>(Member_Offset(base, member));
}

// ---------------------------------------------------------------------------------
// Nested messages

DecodeMemoryBound KWLiveMessageProtocolPrimative::Get_Decode_Memory() const {
  if (KW::Is_Computing_Decode_Memory_Without_Nested()) return {};
  return {0, KW::Get_Nested_Message_Memory_Per_Byte()};
}

void KWLiveMessageProtocolPrimative::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "KWLiveMessageProtocolPrimative");
}

bool KWLiveMessageProtocolPrimative::Write(const void* base, MsgStreamClass& stream) const {
  const RefCountPtr<BaseMessage>& message = Member<RefCountPtr<BaseMessage>>(base);
  // A null message is just the NULL_MESSAGE id with no body. A real one writes its own id first,
  // which is what Read looks for.
  if (message == nullptr) {
    uint8_t id[KW::MsgID::MAX_ID_BYTES];
    stream.Write(id, uint32_t(KW::MsgID::Encode_ID(KW::MsgID::NULL_MESSAGE, id)));
    return true;
  }
  const KW::ErrorType result = message->write(stream);
  KW_ASSERT_EX(result.ok(), "ok", NETWORK_FACILITY, nullptr, true);
  return true;
}

bool KWLiveMessageProtocolPrimative::Read(void* base, MsgStreamClass& stream) const {
  uint16_t id = 0;
  if (!KW::MsgID::Read_ID(stream, id)) return false;
  RefCountPtr<BaseMessage>& member = Member<RefCountPtr<BaseMessage>>(base);
  RefCountPtr<BaseMessage> message = KW::MsgID::Create_Message_By_Id(id);
  // With no message for the id, the member becomes null and the read succeeds, having taken the id
  // alone.
  if (message == nullptr) {
    member = nullptr;
    return true;
  }
  // message->read can come back into this method for messages within messages, and the limit
  // bounds that recursion. The test runs before the count goes up, so the outermost nested read
  // sees 0.
  if (t_embedded_depth >= MAX_EMBEDDED_MESSAGE_DEPTH) return false;

  // Declared outside the block to outlive the guard, which lowers the depth again before the
  // result is judged.
  KW::ErrorType result;
  {
    EmbeddedDepthGuard depth;
    Take_Read_Rejection();  // a mark left by an earlier read is not this read's cause
    result = message->read(stream);
  }
  if (!result.ok()) {
    // Only a refused value lets the outer read go on; missing or malformed bytes and
    // the depth limit fail it.
    if (!Take_Read_Rejection()) return false;
    KW_ASSERT_EX(false, "ok", NETWORK_FACILITY, nullptr, false);
  }
  // Reached after success or a refused value. The false returns above leave the member's old
  // message in place.
  member = message;
  return true;
}

MsgProtocolPrimitivePtr Create_Message_Primitive(const void* base,
                                                 const RefCountPtr<BaseMessage>* member) {
  return std::make_unique<KWLiveMessageProtocolPrimative>(Member_Offset(base, member));
}
