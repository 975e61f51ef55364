/*
 * Turns a batch of messages into one framed container and back. Writing serializes the messages
 * into a separate body first, because the header in front of it carries the body's length and
 * flags; the body is then compressed, the header emitted, the body encrypted and appended, and the
 * digest added. Reading undoes these steps in reverse order, starting from a header that was
 * decoded beforehand, and hands the messages a view that ends where the body ends. Both directions
 * use the same memory estimates and share the container's Header, Limits and LimitHit, so the
 * flags in Header decide how the body is treated.
 */
#include "KWLive/Container.h"

#include <algorithm>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWLive/Compression.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgID.h"
#include "KWLive/SecurityContext.h"
#include "KWLive/SegmentedBuffer.h"
#include "KWLive/UberPing.h"
#include "KWStats/Metrics.h"
#include "platform/Clock.h"

namespace {

constexpr char CONTAINER_WRITE_PROFILE_NAME[] = "ContainerClass::write";
constexpr char CONTAINER_READ_PROFILE_NAME[] = "ContainerClass::read";
constexpr char TOO_SMALL_METRIC_NAME[] = "KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS-Count";
constexpr char GOT_BIGGER_METRIC_NAME[] = "ContainersGotBigger:CompressionFail";
constexpr char COMPRESSED_BYTES_METRIC_NAME[] = "CompressedBytesOnWrite";
constexpr char UNCOMPRESSED_BYTES_METRIC_NAME[] = "ReceivedContBytesUnCompressed";

constexpr uint32_t CHECK_SIZE = 4;
// A decoded message's places in the container's list and in the list of pings: a
// pointer each, in vectors that double, the old block living beside the new one while
// they move.
constexpr uint64_t MESSAGE_LIST_MEMORY = 2 * 3 * sizeof(void*);
// The largest value the two-byte field can hold. Without the cap, a write that took 65536 ms would
// be stored as 0.
constexpr uint16_t TIMING_VALUE_CAP = 65535;

// A deflated body is at most this much larger than its input (stored blocks and the
// sync-flush marker), so a body within it cannot come out too large once compressed.
constexpr uint64_t Worst_Compressed_Size(uint64_t size) { return size + (size >> 10) + 64; }

// Count must be at most 4, the width of the result. The bytes 34 12 with count 2 give 0x1234.
uint32_t Load_LE(const uint8_t* p, uint32_t count) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < count; ++i) value |= uint32_t(p[i]) << (8 * i);
  return value;
}

// Bytes of value above count are dropped, so the caller picks a width that fits. Returning count
// lets callers advance their offset in the same statement.
uint32_t Store_LE(uint8_t* p, uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) p[i] = uint8_t(value >> (8 * i));
  return count;
}

// A read-only view of bytes [begin, end) of another buffer: the body of a container,
// so that decoding cannot run past the body into the digest or the next container.
class ByteWindowClass final : public ByteBufferClass {
 public:
  // An end at or before begin gives an empty window instead of a wrapped size. The window takes
  // its own reference to the source buffer, so the stream that created the buffer may go away
  // first.
  ByteWindowClass(ByteBufferClass* source, uint32_t begin, uint32_t end)
      : Source(source), Begin(begin), Size(end > begin ? end - begin : 0) {}

  uint32_t Read(uint32_t offset, void* destination, uint32_t n) override {
    if (offset >= Size) return 0;
    // The check above keeps Size - offset from wrapping. With a window of 10 bytes, a read of 8 at
    // offset 6 is cut to 4.
    return Source->Read(Begin + offset, destination, std::min(n, Size - offset));
  }
  // The window cannot be changed through this interface: writes and erases report zero bytes done,
  // and a resize reports the size unchanged.
  uint32_t Write(uint32_t, const void*, uint32_t) override { return 0; }
  uint32_t Erase(uint32_t, uint32_t) override { return 0; }
  uint32_t Get_Size() const override { return Size; }
  uint32_t Resize(uint32_t) override { return Size; }
  uint32_t Get_Capacity() const override { return Size; }
  bool Is_Fixed_Size() const override { return true; }
  uint32_t Get_Segment_Size() const override { return Source->Get_Segment_Size(); }
  uint8_t* Get_Contiguous(uint32_t offset, uint32_t& length) override {
    length = 0;
    if (offset >= Size) return nullptr;
    uint8_t* span = Source->Get_Contiguous(Begin + offset, length);
    // The source's contiguous span can run past the window's end into bytes that belong to the
    // digest or the next container, so its length is cut here as in Read.
    if (span != nullptr) length = std::min(length, Size - offset);
    return span;
  }

 private:
  RefCountPtr<ByteBufferClass> Source;
  uint32_t Begin;
  uint32_t Size;
};

// Appends the stream's bytes [0, size) to output, span by span.
void Copy_Stream(MsgStreamClass& source, MsgStreamClass& output) {
  const uint32_t size = source.Get_Size();
  uint32_t offset = 0;
  while (offset < size) {
    uint32_t length = 0;
    const uint8_t* span = source.Get_Contiguous(offset, length);
    // Without a usable span the offset would not advance and the loop would never end.
    if (span == nullptr || length == 0) break;
    output.Write(span, length);
    offset += length;
  }
}

}  // namespace

const char* Get_Container_Read_Limit_Text(ContainerReadLimit limit) {
  switch (limit) {
    case ContainerReadLimit::NONE:
      return "none";
    case ContainerReadLimit::MESSAGES:
      return "too many messages";
    case ContainerReadLimit::MEMORY:
      return "messages too large for the container's size";
    case ContainerReadLimit::TIME:
      return "decoding took too long";
  }
  // Reached by a value that matches no enumerator, such as one cast from an arbitrary number.
  return "unknown";
}

// The byte count starts at the message's id, not at its first field. With 8-byte pointers the list
// share is 2 * 3 * 8 = 48 bytes, added to the bound for the type.
uint64_t Estimate_Decoded_Message_Memory(const BaseMessage& message, uint32_t wire_bytes) {
  return MESSAGE_LIST_MEMORY + message.Get_Msg_ID()->Get_Decode_Memory().At(wire_bytes);
}

namespace {

// A buffer writes its bytes without an id of its own: they are other messages, reckoned
// here one by one as a reader decodes them. Bytes that are not whole messages of their
// own count as the costliest messages bytes can make, each taking at least one byte.
uint64_t Estimate_Buffer_Messages(const KW::MessageBuffer& buffer, uint32_t wire_bytes) {
  MsgStreamClass bytes(buffer.Stream);
  // The count has to start at the first byte, wherever the copied stream's read position stood.
  bytes.Seek_Read(0, SEEK_ABSOLUTE);
  uint64_t memory = 0;
  while (bytes.Get_Read_Position() < bytes.Get_Size()) {
    const uint32_t start = bytes.Get_Read_Position();
    RefCountPtr<BaseMessage> message = KW::MsgID::Read_Message(bytes);
    if (message == nullptr || !message->Read_Fields(bytes).ok()) {
      // The sum gathered so far is dropped, and the whole byte count is charged at the worst rate.
      // A failure on the last message therefore costs as much as one on the first.
      return (MESSAGE_LIST_MEMORY + KW::Get_Nested_Message_Memory_Per_Byte()) *
             uint64_t(wire_bytes);
    }
    memory += Estimate_Decoded_Message_Memory(*message, bytes.Get_Read_Position() - start);
  }
  return memory;
}

}  // namespace

uint64_t Estimate_Written_Message_Memory(const BaseMessage& message, uint32_t wire_bytes) {
  // Types are told apart by the address of their id object, and this match is what permits the
  // static_cast below.
  if (message.Get_Msg_ID() == &KW::MessageBuffer::Msg_ID)
    return Estimate_Buffer_Messages(static_cast<const KW::MessageBuffer&>(message), wire_bytes);
  return Estimate_Decoded_Message_Memory(message, wire_bytes);
}

// ---------------------------------------------------------------------------------
// ContainerHeaderClass

uint32_t ContainerHeaderClass::Get_Header_Size() const {
  // MINIMUM_SIZE already holds the flags, one length byte and the four Check bytes. A 300-byte
  // body needs a two-byte length, so with a sequence the header is 6 + 1 + 2 = 9 bytes. With every
  // optional field and a four-byte length it is 6 + 3 + 2 + 4 + 2 = 17.
  uint32_t size = MINIMUM_SIZE + (Get_Length_Field_Size() - 1);
  if (Has_Sequence()) size += 2;
  if (Has_Aux_Value()) size += 4;
  if (Has_Timing()) size += 2;
  return size;
}

uint64_t ContainerHeaderClass::Get_Container_Size(const KW::ComSecurityInterface* context) const {
  // Added in 64 bits, because an announced BodyLength near the 32-bit maximum would otherwise wrap
  // to a small size and slip under the limit.
  uint64_t size = uint64_t(Get_Header_Size()) + BodyLength;
  if (Is_Keyed() && context != nullptr) size += context->Get_HMAC_Size();
  return size;
}

// The length bits must be clear beforehand, since a wider setting left in Flags would survive the
// OR; Write_Container clears them at its start. A length of 70000 is at least 65536, so the bits
// become 2 and the field takes three bytes.
void ContainerHeaderClass::Set_Body_Length(uint32_t length) {
  BodyLength = length;
  uint8_t length_bits = 0;
  if (length >= (1u << 24)) {
    length_bits = 3;
  } else if (length >= (1u << 16)) {
    length_bits = 2;
  } else if (length >= (1u << 8)) {
    length_bits = 1;
  }
  Flags |= uint8_t(length_bits << 5);
}

void ContainerHeaderClass::Set_Sequence(ContainerSequenceClass* counter) {
  Flags |= SEQUENCE_FLAG;
  // Zero stands for "no number yet". A number already in the header is kept, and the counter does
  // not move.
  if (Sequence == 0 && counter != nullptr) Sequence = counter->Get_Next_Send_Sequence();
}

bool ContainerHeaderClass::Check_Sequence(ContainerSequenceClass* counter) {
  if (!Has_Sequence() || counter == nullptr) return true;
  return counter->Check_Received_Sequence(Sequence);
}

void ContainerHeaderClass::Update_Check(const std::vector<uint8_t>& key_digest, const void* data,
                                        uint32_t length) {
  // A keyed header restarts the sum from the key digest on every call; an unkeyed one continues
  // from the current Check.
  if (Is_Keyed()) Check = CRC_Memory(key_digest.data(), key_digest.size(), 0);
  Check = CRC_Memory(data, length, Check);
}

void ContainerHeaderClass::Set_Timing(bool on) {
  Flags = on ? uint8_t(Flags | TIMING_FLAG) : uint8_t(Flags & ~TIMING_FLAG);
  TimingOffset = 0;
}

// The field order must match the one in Read, and out must have room for MAXIMUM_SIZE less the
// Check, 13 bytes. The caller appends the Check itself.
uint32_t ContainerHeaderClass::Encode_Fields(uint8_t* out) {
  uint32_t n = 0;
  out[n++] = Flags;
  n += Store_LE(out + n, BodyLength, Get_Length_Field_Size());
  if (Has_Sequence()) n += Store_LE(out + n, Sequence, 2);
  if (Has_Aux_Value()) n += Store_LE(out + n, AuxValue, 4);
  if (Has_Timing()) {
    TimingValue = 0;
    // The offset lets the writer find the field again once the container is complete. With a
    // one-byte length and a sequence it is 1 + 1 + 2 = 4.
    TimingOffset = uint16_t(n);
    n += Store_LE(out + n, 0, 2);
  }
  return n;
}

uint32_t ContainerHeaderClass::Compute_Check(const KW::ComSecurityInterface* context,
                                             const uint8_t* fields, uint32_t length) const {
  uint32_t crc = 0;
  // Both ends must agree on whether a context is given: a keyed header summed without one lacks
  // the seed and yields a different Check.
  if (Is_Keyed() && context != nullptr) {
    const std::vector<uint8_t>& digest = context->Get_Key_Digest();
    crc = CRC_Memory(digest.data(), digest.size(), 0);
  }
  return CRC_Memory(fields, length, crc);
}

KW::ErrorType ContainerHeaderClass::Write(KW::ComSecurityInterface* context,
                                          MsgStreamClass& stream) {
  uint8_t buffer[MAXIMUM_SIZE];
  const uint32_t n = Encode_Fields(buffer);
  Check = Compute_Check(context, buffer, n);
  Store_LE(buffer + n, Check, CHECK_SIZE);
  stream.Write(buffer, n + CHECK_SIZE);
  return KW::ErrorType();
}

KW::ErrorType ContainerHeaderClass::Read(KW::ComSecurityInterface* context, MsgStreamClass& stream,
                                         ContainerSequenceClass* sequence) {
  const uint32_t start = stream.Get_Read_Position();
  if (stream.Get_Bytes_Left() < MINIMUM_SIZE) return KWLIVE_NOT_ENOUGH_DATA;

  uint8_t bytes[MAXIMUM_SIZE];
  stream.Read(bytes, 1);
  Flags = bytes[0];
  // The flags byte alone fixes the header's full length, which is at most MAXIMUM_SIZE, so the
  // remaining bytes fit the array.
  const uint32_t size = Get_Header_Size();
  if (stream.Get_Bytes_Left() < size - 1) {
    // Gives back the flags byte, so the caller can retry from the same position when more data has
    // arrived.
    stream.Seek_Read(start, SEEK_ABSOLUTE);
    return KWLIVE_NOT_ENOUGH_DATA;
  }
  stream.Read(bytes + 1, size - 1);

  uint32_t n = 1;
  BodyLength = Load_LE(bytes + n, Get_Length_Field_Size());
  n += Get_Length_Field_Size();
  if (Has_Sequence()) {
    Sequence = uint16_t(Load_LE(bytes + n, 2));
    n += 2;
    // The counter judges the number before the Check is computed. On refusal the read position is
    // left right behind the sequence field, not behind the whole header.
    if (!Check_Sequence(sequence)) {
      stream.Seek_Read(start + n, SEEK_ABSOLUTE);
      return KWLIVE_CONTAINER_SEQUENCE_INVALID;
    }
  }
  if (Has_Aux_Value()) {
    AuxValue = Load_LE(bytes + n, 4);
    n += 4;
  }
  if (Has_Timing()) {
    // The arrival time is taken for timed headers alone; ContainerClass later passes it to the
    // pings as their receive hop.
    ReceiveTime = Get_Current_Time();
    TimingOffset = uint16_t(n);
    TimingValue = uint16_t(Load_LE(bytes + n, 2));
    // The sender patched the field after computing the check.
    bytes[n] = bytes[n + 1] = 0;
    n += 2;
  }
  Check = Load_LE(bytes + n, CHECK_SIZE);
  // The sum runs over the n bytes before the Check, with the timing bytes already zeroed in the
  // local copy. The size limit is tested after this, on a length the Check has confirmed.
  if (Compute_Check(context, bytes, n) != Check) return KWLIVE_CONTAINER_CRC_PROBLEM;
  if (Get_Container_Size(context) > MAX_CONTAINER_SIZE) return KWLIVE_MESSAGE_TOO_LONG;
  return KW::ErrorType();
}

// ---------------------------------------------------------------------------------
// ContainerClass

void ContainerClass::Reset(uint32_t count) {
  const size_t held = Messages.size();
  Messages.clear();
  // Clearing a vector keeps its capacity. A list that held more than count is swapped for a new
  // one, so a single large batch does not pin its memory; a smaller list keeps its storage for
  // reuse.
  if (held > count) {
    MessageList fresh;
    fresh.reserve(count);
    Messages.swap(fresh);
  }
  Header = ContainerHeaderClass();
  Mode = (Mode & ~MODE_ACCEPT_RAW) | MODE_MARK_RAW;
}

KW::ErrorType ContainerClass::write(MsgStreamClass& output, KW::ComSecurityInterface* context,
                                    CompressionInterface* compression,
                                    ContainerSequenceClass* sequence) {
  const uint64_t start = Read_Performance_Counter();
  // The work sits in its own function so that its early error returns are timed as well.
  const KW::ErrorType result = Write_Container(output, context, compression, sequence);
  KW::Record_Profile_Metric(
      {CONTAINER_WRITE_PROFILE_NAME, start, Read_Performance_Counter() - start});
  return result;
}

KW::ErrorType ContainerClass::read(MsgStreamClass& stream, KW::ComSecurityInterface* context,
                                   CompressionInterface* compression) {
  const uint64_t start = Read_Performance_Counter();
  const KW::ErrorType result = Read_Container(stream, context, compression);
  KW::Record_Profile_Metric(
      {CONTAINER_READ_PROFILE_NAME, start, Read_Performance_Counter() - start});
  return result;
}

bool ContainerClass::Write_Messages(MsgStreamClass& body, uint64_t start_time,
                                    uint64_t& memory) {
  // Starts from the mode and can only be turned off, by a message whose type lacks the flag. An
  // empty list or one of null entries therefore keeps the mode's setting.
  bool raw = Marks_Raw();
  memory = 0;
  for (const RefCountPtr<BaseMessage>& message : Messages) {
    if (message == nullptr) {
      KW::Get_Null_Message_ID().Write_ID(body);
      continue;
    }
    const uint32_t before = body.Get_Size();
    const KW::MsgID* id = message->Get_Msg_ID();
    if (raw && !id->Has_Flags(KW::MsgID::RAW_BATCH_FLAG)) raw = false;
    if (id->Get_Id() == KW::MsgID::UBER_PING_MESSAGE) {
      // Must happen before the header is sized or encoded, because the timing flag adds two bytes
      // to it. The id alone sets the flag; the hop is recorded when the object really is a ping.
      Header.Set_Timing(true);
      if (auto* ping = dynamic_cast<KW::UberPingMessage*>(message.Get()))
        ping->Record_Send_Hop(start_time);
    }
    message->write(body);
    memory += Estimate_Written_Message_Memory(*message, body.Get_Size() - before);
  }
  return raw;
}

KW::ErrorType ContainerClass::Write_Container(MsgStreamClass& output,
                                              KW::ComSecurityInterface* context,
                                              CompressionInterface* compression,
                                              ContainerSequenceClass* sequence) {
  // One starting point serves both the pings' send hop and the elapsed time stored in TimingValue.
  const KWTimeType start_time = Get_Current_Time();
  // What this write decides; AuxValue, timing and sequence are the caller's settings.
  Header.Flags &= uint8_t(~(ContainerHeaderClass::RAW_BATCH_FLAG |
                            ContainerHeaderClass::KEYED_FLAG |
                            ContainerHeaderClass::COMPRESSED_FLAG |
                            ContainerHeaderClass::LENGTH_FIELD_MASK));

  MsgStreamClass body;
  uint64_t memory = 0;
  if (Write_Messages(body, start_time.Get_UInt64(), memory)) Header.Set_Raw_Batch();

  // Refuse before the compressor's history or the sequence counter move.
  LimitHit = ContainerReadLimit::NONE;
  const uint64_t digest_size = context != nullptr ? context->Get_HMAC_Size() : 0;
  // Compression has not run yet, so its worst case is used: 1000000 bytes count as 1000000 + 976 +
  // 64 = 1001040.
  const uint64_t body_bound =
      compression != nullptr ? Worst_Compressed_Size(body.Get_Size()) : body.Get_Size();
  // The header is counted at its maximum, not its actual size. Without a compressor or context the
  // largest body accepted is 4194304 - 17 = 4194287 bytes.
  if (ContainerHeaderClass::MAXIMUM_SIZE + body_bound + digest_size > MAX_CONTAINER_SIZE)
    return KWLIVE_MESSAGE_TOO_LONG;
  // What a reader with these limits would refuse to decode. Its default bound grows with
  // the container's size (header, body and digest), or with the body inflated when that
  // is larger; a compressed size is not known yet, so then the body's alone.
  uint64_t reader_size = body.Get_Size();
  if (compression == nullptr) {
    // A copy is sized, so a refusal below leaves the real header's length untouched.
    ContainerHeaderClass sized = Header;
    sized.Set_Body_Length(body.Get_Size());
    uint64_t header_size = sized.Get_Header_Size();
    // The sequence flag is set further down, after the refusals, so its two bytes are added by
    // hand here.
    if (context != nullptr && sequence != nullptr && !sized.Has_Sequence()) header_size += 2;
    reader_size = header_size + body.Get_Size() + digest_size;
  }
  const uint64_t max_memory = Limits.Memory_Bound(reader_size);
  // With the default limits, a size of 1000 bytes allows 4194304 + 32 * 1000 = 4226304 bytes of
  // estimated memory; exactly that much still passes.
  if (memory > max_memory) {
    LimitHit = ContainerReadLimit::MEMORY;
    return KWLIVE_CONTAINER_BUFFER_OVERFLOW;
  }

  // Compression has to come before encryption, since encrypted bytes have no redundancy left to
  // remove.
  if (compression != nullptr) {
    const uint32_t before = body.Get_Size();
    const KW::ErrorType compressed = compression->Compress(body);
    // Not an error: the body travels uncompressed, and the flag stays clear so that the reader
    // does not try to inflate it.
    if (compressed.Get_Code() == KWLIVE_STREAM_NOT_LARGE_ENOUGH_TO_COMPRESS) {
      KW::Record_Value_Metric({TOO_SMALL_METRIC_NAME, 0});
    } else if (!compressed.ok()) {
      return compressed;
    } else {
      Header.Set_Compressed();
      const uint32_t after = body.Get_Size();
      if (after > before) KW::Record_Value_Metric({GOT_BIGGER_METRIC_NAME, 0});
      KW::Record_Value_Metric({COMPRESSED_BYTES_METRIC_NAME, int64_t(uint32_t(before - after))});
    }
  }
  // Records the size after compression, which is what the reader must wait for. Encryption comes
  // later and so must keep the body's size.
  Header.Set_Body_Length(body.Get_Size());

  if (context != nullptr) {
    // The errors above have all returned by now, so a refused write uses up no sequence number.
    if (sequence != nullptr) Header.Set_Sequence(sequence);
    // Set before the header is written, because the keyed flag is part of the checked bytes and
    // selects the key digest as seed.
    Header.Set_Keyed();
  }
  Header.Write(context, output);
  // Counted back from the end of the header just written. If an 8-byte header starts at 100 and
  // its timing offset is 2, this gives 108 - 8 + 2 = 102.
  const uint32_t timing_position =
      output.Get_Write_Position() - Header.Get_Header_Size() + Header.TimingOffset;

  if (context != nullptr) context->Encrypt(body);
  Copy_Stream(body, output);
  // Comes after the encrypted body is in the output, so the reader can validate the digest before
  // it decrypts.
  if (context != nullptr) context->Write_HMAC(output, Header);

  if (Header.Has_Timing()) {
    // Measured last, so that it includes compression, encryption and the digest.
    const uint64_t elapsed = (Get_Current_Time() - start_time).Get_UInt64();
    Header.TimingValue = uint16_t(std::min<uint64_t>(elapsed, TIMING_VALUE_CAP));
    uint8_t field[2];
    Store_LE(field, Header.TimingValue, 2);
    const uint32_t end = output.Get_Write_Position();
    output.Seek_Write(timing_position, SEEK_ABSOLUTE);
    output.Write(field, 2);
    // Puts the write position back at the end, so that whatever is written next follows this
    // container instead of overwriting its body.
    output.Seek_Write(end, SEEK_ABSOLUTE);
  }
  return KW::ErrorType();
}

// Decodes until the body ends or a limit or bad message stops it. Messages finished earlier stay
// in the list, and so do their entries in pings. The caller moves the outer stream on, since body
// is a separate stream.
KW::ErrorType ContainerClass::Read_Messages(MsgStreamClass& body, uint64_t max_memory,
                                            std::vector<BaseMessage*>& pings) {
  uint32_t count = 0;
  uint64_t memory = 0;
  DecodeDeadlineClass own_deadline(Limits.Deadline, Limits.Deadline_Check_Messages);
  DecodeDeadlineClass& deadline =
      Limits.Shared_Deadline != nullptr ? *Limits.Shared_Deadline : own_deadline;
  uint32_t last_bytes = 0;
  while (body.Get_Read_Position() < body.Get_Size()) {
    // Tested before the next message is decoded, so a body with exactly Max_Messages messages
    // succeeds.
    if (count >= Limits.Max_Messages) {
      LimitHit = ContainerReadLimit::MESSAGES;
      return KWLIVE_CONTAINER_BUFFER_OVERFLOW;
    }
    // The message before counts as done only now that another one follows.
    if (count != 0 && deadline.Note_Work(1, last_bytes)) {
      LimitHit = ContainerReadLimit::TIME;
      return KWLIVE_CONTAINER_BUFFER_OVERFLOW;
    }
    const uint32_t start = body.Get_Read_Position();
    RefCountPtr<BaseMessage> message = KW::MsgID::Read_Message(body);
    if (message == nullptr) return KWLIVE_NO_SUCH_MSG_ID;
    if (!message->read(body).ok()) return KWLIVE_BAD_MESSAGE_READ;
    ++count;
    // Covers the id and the fields, as in the writer's count, so both sides reach the same
    // estimate.
    last_bytes = body.Get_Read_Position() - start;
    memory += Estimate_Decoded_Message_Memory(*message, last_bytes);
    if (memory > max_memory) {
      // This one is over the bound too: it goes with the rest.
      LimitHit = ContainerReadLimit::MEMORY;
      return KWLIVE_CONTAINER_BUFFER_OVERFLOW;
    }
    if (message->Get_Msg_ID()->Get_Id() == KW::MsgID::UBER_PING_MESSAGE &&
        dynamic_cast<KW::UberPingMessage*>(message.Get()) != nullptr)
      pings.push_back(message.Get());
    Messages.push_back(std::move(message));
  }
  return KW::ErrorType();
}

KW::ErrorType ContainerClass::Read_Container(MsgStreamClass& stream,
                                             KW::ComSecurityInterface* context,
                                             CompressionInterface* compression) {
  LimitHit = ContainerReadLimit::NONE;
  const uint32_t body_begin = stream.Get_Read_Position();
  const bool keyed = context != nullptr && Header.Is_Keyed();
  const uint32_t digest_size = keyed ? context->Get_HMAC_Size() : 0;

  if (Header.Get_Container_Size(context) > MAX_CONTAINER_SIZE) return KWLIVE_MESSAGE_TOO_LONG;
  // Summed in 64 bits and checked before anything is consumed, so the caller can simply call again
  // when more bytes are there.
  if (uint64_t(stream.Get_Bytes_Left()) < uint64_t(Header.BodyLength) + digest_size)
    return KWLIVE_NOT_ENOUGH_DATA;
  // A link with a context takes only keyed containers.
  if (context != nullptr && !Header.Is_Keyed()) return KWLIVE_SECURITY_BAD_MD5;
  const uint32_t body_end = body_begin + Header.BodyLength;

  if (keyed) {
    // The digest covers the encrypted bytes, so it must be checked before Decrypt changes them.
    const KW::ErrorType validated = context->Validate_HMAC(stream, Header);
    if (!validated.ok()) return validated;
    context->Decrypt(stream, Header);
  }

  RefCountPtr<ByteBufferClass> window;
  if (Header.Is_Compressed()) {
    KW_ASSERT_EX(compression != nullptr, "ci", NETWORK_FACILITY, nullptr, false);
    // The assert does not take the place of this check: a compressed body without a compressor
    // ends here with an error.
    if (compression == nullptr) return KWLIVE_COMPRESSION_ERROR;
    MsgStreamClass inflated;
    const KW::ErrorType decompressed = compression->Decompress(stream, body_end, inflated);
    if (!decompressed.ok()) return decompressed;
    const uint32_t size = inflated.Get_Write_Position();
    KW::Record_Value_Metric(
        {UNCOMPRESSED_BYTES_METRIC_NAME, int64_t(uint32_t(size - Header.BodyLength))});
    // The window's reference keeps the inflated bytes alive after the local stream goes out of
    // scope at the end of this block.
    window = new ByteWindowClass(inflated.Get_Buffer(), 0, size);
  } else {
    window = new ByteWindowClass(stream.Get_Buffer(), body_begin, body_end);
  }

  // A raw batch has the same bytes as any other body. With the flag cleared it is decoded message
  // by message, which is the default mode.
  if (!Accepts_Raw()) Header.Clear_Raw_Batch();
  MsgStreamClass body(window);
  std::vector<BaseMessage*> pings;
  KW::ErrorType result;
  // A compressed body is bounded by what it inflated to.
  const uint64_t max_memory = Limits.Memory_Bound(
      std::max<uint64_t>(Header.Get_Container_Size(context), body.Get_Size()));
  if (Header.Is_Raw_Batch()) {
    // One message, its size the body's.
    if (Limits.Max_Messages == 0) {
      LimitHit = ContainerReadLimit::MESSAGES;
      result = KWLIVE_CONTAINER_BUFFER_OVERFLOW;
    } else {
      Messages.emplace_back(new KW::MessageBuffer(body, body.Get_Size()));
    }
  } else {
    result = Read_Messages(body, max_memory, pings);
  }

  // Done after a failed message too, so that the next container can still be read. The earlier
  // returns for size, digest or decompression errors do not come this way.
  stream.Seek_Read(body_end + digest_size, SEEK_ABSOLUTE);
  // Pings decoded before a failure are stamped as well. They remain in the list, which keeps these
  // pointers valid.
  for (BaseMessage* ping : pings) {
    static_cast<KW::UberPingMessage*>(ping)->Record_Receive_Hop(
        Header.ReceiveTime.Get_UInt64(), Header.TimingValue);
  }
  return result;
}
