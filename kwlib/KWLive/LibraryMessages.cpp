/*
 * Defines the global id objects of the library's messages and tells each id which fields its
 * message carries. For most types the registered field list drives reading and writing. The raw
 * container body differs: it copies its bytes in when constructed, reads nothing, and writes them
 * out unchanged. Field lists are built from short-lived sample objects, and the order in which
 * fields are added is the order on the wire.
 */
#include "KWLive/LibraryMessages.h"

#include "KWLive/ByteBuffer.h"
#include "KWLive/ObjectPrimitives.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWLive/SegmentedBuffer.h"

namespace KW {

// The id objects, in the order the library has always constructed them (the registry
// is keyed by id, so the order changes nothing).
TypedMsgID<PingMessage> PingMessage::Msg_ID(MsgID::PING_MESSAGE, "MsgID::PING_MESSAGE");
TypedMsgID<PongMessage> PongMessage::Msg_ID(MsgID::PONG_MESSAGE, "MsgID::PONG_MESSAGE");
TypedMsgID<ASyncImplBaseMessage> ASyncImplBaseMessage::Msg_ID(MsgID::ASYNC_IMPL_MESSAGE,
                                                              "MsgID::ASYNC_IMPL_MESSAGE");
TypedMsgID<TestMessage> TestMessage::Msg_ID(MsgID::TEST_MESSAGE, "MsgID::TEST_MESSAGE");
TypedMsgID<UberPingMessage> UberPingMessage::Msg_ID(MsgID::UBER_PING_MESSAGE,
                                                    "MsgID::UBER_PING_MESSAGE");
TypedMsgID<EmptyMessage> EmptyMessage::Msg_ID(MsgID::EMPTY_MESSAGE, "MsgID::EMPTY_MESSAGE");
TypedMsgID<MessageBuffer> MessageBuffer::Msg_ID(MsgID::MESSAGE_CONTAINER_BUFFER,
                                                "MsgID::MESSAGE_CONTAINER_BUFFER");
TypedMsgID<BitStreamMessage> BitStreamMessage::Msg_ID(MsgID::BITSTREAM_MESSAGE,
                                                      "MsgID::BITSTREAM_MESSAGE");
TypedMsgID<IPCHelloMessage> IPCHelloMessage::Msg_ID(MsgID::IPC_HELLO_MESSAGE,
                                                    "MsgID::IPC_HELLO_MESSAGE");
namespace {
MsgID g_null_message_id(MsgID::NULL_MESSAGE, "NULL_MESSAGE");
}  // namespace

MsgID& Get_Null_Message_ID() { return g_null_message_id; }

// ---------------------------------------------------------------------------------

void PingMessage::Register_Message_Fields(MsgID& id) {
  // The sample lives only for this call. It is passed together with the member so that the field
  // is described by its place inside the object, not by this one message.
  const PingMessage m;
  id.Add_Field(Create_Int32_Primitive(&m, &m.Value));
}

MsgID* PingMessage::Get_Msg_ID() const { return &Msg_ID; }

void PongMessage::Register_Message_Fields(MsgID& id) {
  const PongMessage m;
  id.Add_Field(Create_Int32_Primitive(&m, &m.Value));
}

MsgID* PongMessage::Get_Msg_ID() const { return &Msg_ID; }

MsgID* ASyncImplBaseMessage::Get_Msg_ID() const { return &Msg_ID; }

MsgID* EmptyMessage::Get_Msg_ID() const { return &Msg_ID; }

// ---------------------------------------------------------------------------------

namespace {

// A segmented buffer's segment list (a deque: its map and first node) and its run table.
constexpr uint64_t SEGMENTED_BUFFER_TABLES_MEMORY =
    Allocated_Block_Size(8 * sizeof(void*)) + Allocated_Block_Size(512) + Allocated_Block_Size(64);

}  // namespace

// Adds up the heap blocks behind an empty buffer message: the buffer object, one segment object,
// that segment's bytes and the bookkeeping tables. Keep it in step with what the default
// constructor allocates.
uint64_t MessageBuffer::Get_Constructed_Memory() {
  return Allocated_Block_Size(sizeof(SegmentedByteBufferClass)) +
         Allocated_Block_Size(sizeof(BufferSegment)) + Allocated_Block_Size(SEGMENT_SIZE) +
         SEGMENTED_BUFFER_TABLES_MEMORY;
}

// Copies span by span, because the source's bytes may lie in several segments. The end is clipped
// to the source's size: with read position 10, end 5000 and size 4500, bytes 10 to 4499 are
// copied. A read position at or past the end gives an empty message.
MessageBuffer::MessageBuffer(MsgStreamClass& source, uint32_t end) {
  uint32_t offset = source.Get_Read_Position();
  const uint32_t stop = end < source.Get_Size() ? end : source.Get_Size();
  while (offset < stop) {
    uint32_t length = 0;
    const uint8_t* span = source.Get_Contiguous(offset, length);
    // Without a span the offset could not advance and the loop would never finish.
    if (span == nullptr || length == 0) break;
    // A span may run past the stop: at offset 10 with stop 30, a span of 100 is cut to 20. The
    // subtraction cannot wrap, as the loop condition keeps offset below stop.
    if (length > stop - offset) length = stop - offset;
    Stream.Write(span, length);
    offset += length;
  }
  Stream.Seek_Read(0, SEEK_ABSOLUTE);
}

MsgID* MessageBuffer::Get_Msg_ID() const { return &Msg_ID; }

ErrorType MessageBuffer::Read_Fields(MsgStreamClass&) { return ErrorType(); }

// Walks the underlying buffer from offset 0 and ignores the stream's read position, so a message
// that was partly read is still written whole.
ErrorType MessageBuffer::Write_Fields(MsgStreamClass& stream) const {
  ByteBufferClass* buffer = Stream.Get_Buffer();
  const uint32_t size = buffer->Get_Size();
  uint32_t offset = 0;
  while (offset < size) {
    uint32_t length = 0;
    const uint8_t* span = buffer->Get_Contiguous(offset, length);
    if (span == nullptr || length == 0) break;
    stream.Write(span, length);
    offset += length;
  }
  return ErrorType();
}

// ---------------------------------------------------------------------------------

BitStreamMessage::BitStreamMessage() : Bits(DEFAULT_BITS, 1, true) {}

void BitStreamMessage::Register_Message_Fields(MsgID& id) {
  const BitStreamMessage m;
  id.Add_Field(Create_Bit_Stream_Primitive(&m, &m.Bits));
}

MsgID* BitStreamMessage::Get_Msg_ID() const { return &Msg_ID; }

// ---------------------------------------------------------------------------------

IPCHelloMessage::IPCHelloMessage(uint32_t pid)
    : PID(pid), ProtocolHash(Get_Protocol_Hash_Up_To_Msg(MsgID::LAST_KWLIB_MESSAGE)) {}

// The order here is the wire order, PID before ProtocolHash. Swapping the calls would change the
// bytes that both sides must agree on.
void IPCHelloMessage::Register_Message_Fields(MsgID& id) {
  const IPCHelloMessage m;
  id.Add_Field(Create_UInt32_Primitive(&m, &m.PID));
  id.Add_Field(Create_String_Primitive(&m, &m.ProtocolHash));
}

MsgID* IPCHelloMessage::Get_Msg_ID() const { return &Msg_ID; }

// ---------------------------------------------------------------------------------

void TestMessage::Register_Message_Fields(MsgID& id) {
  // On the wire the fields follow the two id bytes F8 FF: four bytes of Value, then Text with its
  // length in front, then eight bytes of Value64.
  const TestMessage m;
  id.Add_Field(Create_Int32_Primitive(&m, &m.Value));
  id.Add_Field(Create_String_Primitive(&m, &m.Text));
  id.Add_Field(Create_UInt64_Primitive(&m, &m.Value64));
}

MsgID* TestMessage::Get_Msg_ID() const { return &Msg_ID; }

}  // namespace KW
