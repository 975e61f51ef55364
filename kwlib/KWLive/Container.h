// Containers: the unit in which messages travel. ContainerHeaderClass encodes and
// decodes the header; ContainerClass turns a batch of messages into the bytes of one
// container (write) and back (read).
//
// Wire layout (little-endian; L = ((Flags >> 5) & 3) + 1):
//   Flags (1) | BodyLength (L low-order bytes) | Sequence (2, bit 7) | AuxValue (4, bit 1)
//   | TimingValue (2, bit 4) | Check (4) | body (BodyLength) | digest (16, bit 2 with a
//   security context)
// Flags: 0x01 raw batch, 0x02 AuxValue, 0x04 keyed, 0x08 compressed, 0x10 TimingValue,
// 0x60 L - 1, 0x80 Sequence. The header is 6 to 17 bytes.
// Check: zlib CRC-32 over the header bytes before it with the TimingValue bytes taken as
// zero; on a keyed container handled with a security context, over the context's key
// digest MD5(K) first. The body is the messages' ids and fields back to back (a null
// entry is the NULL_MESSAGE id, 0x19), compressed, then encrypted; the digest covers
// header and body as written. TimingValue (the sender's write time in ms, capped at
// 65535) is patched in last, so the Check and the digest take it as zero.
// The empty container with no context: 01 00 BE 23 C2 58.
//
// Reading: decode the header with ContainerHeaderClass::Read at the container's first
// byte, build a ContainerClass from it and call read with the read position behind the
// header, with the same security context (or none) for both.
//
// Limits (peer data): no container is larger than MAX_CONTAINER_SIZE bytes, header,
// body and digest counted in 64 bits, and no body is larger once decompressed. The
// header read refuses a larger announced size with KWLIVE_MESSAGE_TOO_LONG before the
// caller buffers anything; write refuses to produce one. read waits for the whole body
// (KWLIVE_NOT_ENOUGH_DATA, read position unchanged) and decodes messages through a
// stream cut at the body's end: a message that overruns its body fails with
// KWLIVE_BAD_MESSAGE_READ, an id cut at the end with KWLIVE_NO_SUCH_MSG_ID. Given a
// security context, read refuses an unkeyed container with KWLIVE_SECURITY_BAD_MD5. No
// assert that container bytes can reach is fatal.
// A body's messages cost far more than their bytes (a one-byte id can make a message
// that owns a 4000-byte segment), so read also bounds what one container may add
// (ContainerReadLimitsStruct): messages, their estimated memory (an upper bound of what
// decoding each really allocates, Estimate_Decoded_Message_Memory) and a deadline. By
// default only the memory is bounded, to CONTAINER_DECODE_MEMORY_ALLOWANCE plus
// CONTAINER_DECODE_MEMORY_PER_BYTE times the container's size (its inflated body's when
// larger); write refuses a batch over the bound its own read limits give, so what it
// writes a reader with the same limits decodes whole. Past a bound read stops with
// KWLIVE_CONTAINER_BUFFER_OVERFLOW as after a message that fails (the rest of the body
// is skipped, the messages before stay) and
// Get_Read_Limit_Hit says which bound. Without a deadline no clock is read; with one, the
// clock is read at most once per DECODE_DEADLINE_CHECK_MESSAGES messages or
// DECODE_DEADLINE_CHECK_BYTES body bytes, so a read overshoots its deadline by at most
// that much decoding plus one message.
//
// Ownership: a container holds one reference to each message in its list. The
// security context, compressor and sequence counter are borrowed for the call.
// Thread safety: none; a container, its header and the streams belong to the calling
// thread for the duration of a call. A compressor carries history between calls (see
// Compression.h).
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "KWCore/ErrorType.h"
#include "KWCore/KWTime.h"
#include "KWCore/RefCount.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/ByteBuffer.h"
#include "KWLive/MsgStream.h"

namespace KW {
class ComSecurityInterface;
}
class CompressionInterface;

// The largest container (header + body + digest), and the largest decompressed body,
// accepted or produced anywhere: IPC channels, links and files alike.
constexpr uint64_t MAX_CONTAINER_SIZE = 4u * 1024u * 1024u;
// The estimated memory the messages of one container may take once decoded, by default:
// this allowance plus this many times the container's size.
constexpr uint64_t CONTAINER_DECODE_MEMORY_ALLOWANCE = 4u * 1024u * 1024u;
constexpr uint64_t CONTAINER_DECODE_MEMORY_PER_BYTE = 32;

// The processor time the calling thread has used. Decoding is bounded by it rather than
// by the wall clock: a thread a loaded machine leaves waiting has done no work, and
// cutting a sound container for that would lose its messages.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return time_point(std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec));
  }
};

// A decode with a deadline reads the clock at most once per this many messages or this
// many body bytes, whichever comes first, so it may run past its deadline by that much
// work and the message in hand (on the bench machine 512 messages take about 55 us when
// field-less and 100 us when typical, bench/Containers.cpp). Reading the thread's
// processor time is a system call (about 1.6 us there), dearer than decoding a small
// message (0.1 to 0.2 us).
constexpr uint32_t DECODE_DEADLINE_CHECK_MESSAGES = 512;
constexpr uint32_t DECODE_DEADLINE_CHECK_BYTES = 64 * 1024;

// The processor-time bound of a decode loop, read sparingly: Note_Work counts what was
// decoded and reads the clock only once DECODE_DEADLINE_CHECK_MESSAGES messages or
// DECODE_DEADLINE_CHECK_BYTES bytes have been done since the last read. Without a
// deadline it never reads the clock. A budget starts at the first read, so a loop given
// one reads no clock at all when it does less than one check's work, and overshoots by
// up to two checks' work.
class DecodeDeadlineClass {
 public:
  using Clock = ThreadCpuClock;

  // No deadline when deadline is time_point::max(). check_messages: the messages between
  // two reads of the clock.
  explicit DecodeDeadlineClass(Clock::time_point deadline = Clock::time_point::max(),
                               uint32_t check_messages = DECODE_DEADLINE_CHECK_MESSAGES)
      : Deadline(deadline), CheckMessages(check_messages) {}
  static DecodeDeadlineClass Budget(Clock::duration budget) {
    DecodeDeadlineClass deadline;
    deadline.Started = false;
    deadline.Allowed = budget;
    deadline.Deadline = Clock::time_point::min();
    return deadline;
  }

  // Adds the work done; true once the deadline has passed (it stays passed).
  bool Note_Work(uint32_t messages, uint64_t bytes) {
    if (Passed) return true;
    if (Deadline == Clock::time_point::max()) return false;
    Messages += messages;
    Bytes += bytes;
    if (Messages < CheckMessages && Bytes < DECODE_DEADLINE_CHECK_BYTES) return false;
    Messages = 0;
    Bytes = 0;
    const Clock::time_point now = Clock::now();
    if (!Started) {
      Started = true;
      Deadline = now + Allowed;
    }
    Passed = now >= Deadline;
    return Passed;
  }

 private:
  Clock::time_point Deadline;
  uint32_t CheckMessages;
  Clock::duration Allowed{};
  uint64_t Messages = 0;
  uint64_t Bytes = 0;
  bool Started = true;
  bool Passed = false;
};

// What one ContainerClass::read may add to its list.
struct ContainerReadLimitsStruct {
  using Clock = ThreadCpuClock;

  // Messages decoded (null or not, hellos included); a raw batch counts as one.
  uint32_t Max_Messages = UINT32_MAX;
  // Estimated bytes of the decoded messages (Estimate_Decoded_Message_Memory); 0:
  // Memory_Allowance plus Memory_Per_Byte times the container's size.
  uint64_t Max_Memory = 0;
  uint64_t Memory_Allowance = CONTAINER_DECODE_MEMORY_ALLOWANCE;
  uint64_t Memory_Per_Byte = CONTAINER_DECODE_MEMORY_PER_BYTE;
  // The reading thread's processor time, read between messages as DecodeDeadlineClass
  // says; the first message is always decoded.
  Clock::time_point Deadline = Clock::time_point::max();
  // The messages decoded between two reads of the clock (1: before every message after
  // the first, as a measure of what the reads cost).
  uint32_t Deadline_Check_Messages = DECODE_DEADLINE_CHECK_MESSAGES;
  // When set, used instead of Deadline: one bound shared by several reads, which add
  // their messages to its count (borrowed for the reads).
  DecodeDeadlineClass* Shared_Deadline = nullptr;

  // The memory bound of a container of `size` bytes.
  uint64_t Memory_Bound(uint64_t size) const {
    return Max_Memory != 0 ? Max_Memory : Memory_Allowance + Memory_Per_Byte * size;
  }
};

// Which bound of ContainerReadLimitsStruct stopped the last read.
enum class ContainerReadLimit : uint8_t { NONE, MESSAGES, MEMORY, TIME };
const char* Get_Container_Read_Limit_Text(ContainerReadLimit limit);

// The default memory bound of a container of `size` bytes.
constexpr uint64_t Default_Container_Decode_Memory(uint64_t size) {
  return CONTAINER_DECODE_MEMORY_ALLOWANCE + CONTAINER_DECODE_MEMORY_PER_BYTE * size;
}

// What decoding a message of this type from wire_bytes may allocate at most: its type's
// bound (KW::MsgID::Get_Decode_Memory: the object, what its constructor allocates, its
// fields) and its places in the container's lists. It depends on the type and the wire
// size alone, so writer and reader reckon alike.
uint64_t Estimate_Decoded_Message_Memory(const BaseMessage& message, uint32_t wire_bytes);
// The same for a message about to be written. A MessageBuffer's bytes are other
// messages: each is decoded (and let go) to be reckoned as a reader will; bytes that are
// not whole messages count as the costliest that bytes can make.
uint64_t Estimate_Written_Message_Memory(const BaseMessage& message, uint32_t wire_bytes);

class ContainerHeaderClass {
 public:
  static constexpr uint8_t RAW_BATCH_FLAG = 0x01;
  static constexpr uint8_t AUX_VALUE_FLAG = 0x02;
  static constexpr uint8_t KEYED_FLAG = 0x04;
  static constexpr uint8_t COMPRESSED_FLAG = 0x08;
  static constexpr uint8_t TIMING_FLAG = 0x10;
  static constexpr uint8_t LENGTH_FIELD_MASK = 0x60;
  static constexpr uint8_t SEQUENCE_FLAG = 0x80;
  static constexpr uint32_t MINIMUM_SIZE = 6;
  static constexpr uint32_t MAXIMUM_SIZE = 17;

  ContainerHeaderClass() = default;

  // Appends the header at the write position; success. With a context and bit 2 set the
  // Check is seeded with the key digest.
  KW::ErrorType Write(KW::ComSecurityInterface* context, MsgStreamClass& stream);
  KW::ErrorType Write(MsgStreamClass& stream) { return Write(nullptr, stream); }
  // Decodes a header at the read position. KWLIVE_NOT_ENOUGH_DATA (position unchanged)
  // while the header is incomplete; KWLIVE_CONTAINER_SEQUENCE_INVALID when the counter
  // refuses the number; KWLIVE_CONTAINER_CRC_PROBLEM; KWLIVE_MESSAGE_TOO_LONG when the
  // announced container exceeds MAX_CONTAINER_SIZE. After a CRC or size failure the
  // read position stands behind the header, on success too.
  KW::ErrorType Read(KW::ComSecurityInterface* context, MsgStreamClass& stream,
                     ContainerSequenceClass* sequence);
  KW::ErrorType Read(MsgStreamClass& stream) { return Read(nullptr, stream, nullptr); }

  static constexpr uint32_t Get_Minimum_Size() { return MINIMUM_SIZE; }
  // From Flags alone.
  uint32_t Get_Header_Size() const;
  // Header size + BodyLength, + the context's digest size when keyed and a context is
  // given.
  uint64_t Get_Container_Size(const KW::ComSecurityInterface* context) const;

  // Stores the length and ORs L - 1 into bits 5-6.
  void Set_Body_Length(uint32_t length);
  // Sets bit 7; when Sequence is 0 and a counter is given, takes its next send number.
  void Set_Sequence(ContainerSequenceClass* counter);
  // True when bit 7 is clear or no counter is given, else the counter's verdict.
  bool Check_Sequence(ContainerSequenceClass* counter);
  // With bit 2 set, Check = CRC-32 of the key digest first; then continued over the data.
  void Update_Check(const std::vector<uint8_t>& key_digest, const void* data, uint32_t length);

  void Set_Raw_Batch() { Flags |= RAW_BATCH_FLAG; }
  void Clear_Raw_Batch() { Flags &= uint8_t(~RAW_BATCH_FLAG); }
  bool Is_Raw_Batch() const { return (Flags & RAW_BATCH_FLAG) != 0; }
  // AuxValue travels in the header while bit 1 is set.
  void Set_Aux_Value(uint32_t value) {
    AuxValue = value;
    Flags |= AUX_VALUE_FLAG;
  }
  void Clear_Aux_Value() { Flags &= uint8_t(~AUX_VALUE_FLAG); }
  bool Has_Aux_Value() const { return (Flags & AUX_VALUE_FLAG) != 0; }
  void Set_Keyed() { Flags |= KEYED_FLAG; }
  bool Is_Keyed() const { return (Flags & KEYED_FLAG) != 0; }
  void Set_Compressed() { Flags |= COMPRESSED_FLAG; }
  bool Is_Compressed() const { return (Flags & COMPRESSED_FLAG) != 0; }
  // Sets or clears bit 4 and resets TimingOffset.
  void Set_Timing(bool on);
  bool Has_Timing() const { return (Flags & TIMING_FLAG) != 0; }
  bool Has_Sequence() const { return (Flags & SEQUENCE_FLAG) != 0; }
  uint32_t Get_Length_Field_Size() const { return ((Flags >> 5) & 3u) + 1; }

  uint8_t Get_Flags() const { return Flags; }
  uint16_t Get_Sequence() const { return Sequence; }
  uint16_t Get_Timing_Value() const { return TimingValue; }
  uint16_t Get_Timing_Offset() const { return TimingOffset; }
  KWTimeType Get_Receive_Time() const { return ReceiveTime; }
  uint32_t Get_Body_Length() const { return BodyLength; }
  uint32_t Get_Check() const { return Check; }
  uint32_t Get_Aux_Value() const { return AuxValue; }

 private:
  friend class ContainerClass;

  // The header bytes before Check into out (timing bytes zero); their count.
  uint32_t Encode_Fields(uint8_t* out);
  // CRC-32 of the encoded fields, seeded with the key digest when keyed with a context.
  uint32_t Compute_Check(const KW::ComSecurityInterface* context, const uint8_t* fields,
                         uint32_t length) const;

  KWTimeType ReceiveTime;
  uint32_t Check = 0;
  uint32_t BodyLength = 0;
  uint32_t AuxValue = 0;
  uint16_t TimingValue = 0;
  uint16_t TimingOffset = 0;
  uint16_t Sequence = 0;
  uint8_t Flags = 0;
};

class ContainerClass {
 public:
  using MessageList = std::vector<RefCountPtr<BaseMessage>>;

  static constexpr uint32_t MODE_ACCEPT_RAW = 0x01;  // read: keep a raw body whole
  static constexpr uint32_t MODE_MARK_RAW = 0x02;    // write: mark raw batches
  static constexpr uint32_t DEFAULT_MODE = MODE_MARK_RAW;

  ContainerClass() = default;
  explicit ContainerClass(const ContainerHeaderClass& header) : Header(header) {}
  ContainerClass(const ContainerHeaderClass& header, const MessageList& messages)
      : Messages(messages), Header(header) {}

  // Appends the message (null allowed: written as NULL_MESSAGE), taking a reference.
  void Add_Message(BaseMessage* message) { Messages.emplace_back(message); }
  void Append_Messages(MessageList::const_iterator first, MessageList::const_iterator last) {
    Messages.insert(Messages.end(), first, last);
  }
  void Resize(size_t count) { Messages.resize(count); }
  void Clear() { Messages.clear(); }
  // Swaps the message lists (headers and modes stay).
  void Swap(ContainerClass& other) { Messages.swap(other.Messages); }
  // Releases every message (reserving room for count when the list held more), restores
  // a default header, clears MODE_ACCEPT_RAW and sets MODE_MARK_RAW.
  void Reset(uint32_t count);

  const MessageList& Get_Messages() const { return Messages; }
  ContainerHeaderClass& Get_Header() { return Header; }
  const ContainerHeaderClass& Get_Header() const { return Header; }

  void Set_Accept_Raw(bool on) { Set_Mode_Bit(MODE_ACCEPT_RAW, on); }
  bool Accepts_Raw() const { return (Mode & MODE_ACCEPT_RAW) != 0; }
  void Set_Mark_Raw(bool on) { Set_Mode_Bit(MODE_MARK_RAW, on); }
  bool Marks_Raw() const { return (Mode & MODE_MARK_RAW) != 0; }
  uint32_t Get_Mode() const { return Mode; }

  // Bounds for the next reads (see the top of this file).
  void Set_Read_Limits(const ContainerReadLimitsStruct& limits) { Limits = limits; }
  const ContainerReadLimitsStruct& Get_Read_Limits() const { return Limits; }
  // The bound that stopped the last read, or refused the last write; NONE when none did.
  ContainerReadLimit Get_Read_Limit_Hit() const { return LimitHit; }

  // Encodes the batch as one container at the output's write position and records in
  // Header what it did. Errors (nothing written): KWLIVE_MESSAGE_TOO_LONG above
  // MAX_CONTAINER_SIZE; KWLIVE_CONTAINER_BUFFER_OVERFLOW, with Get_Read_Limit_Hit
  // MEMORY, when a reader with this container's read limits (the default: the default
  // bound for the body's size) would stop decoding it for its messages' estimated
  // memory; KWLIVE_COMPRESSION_ERROR from the compressor. The sequence counter is used
  // only with a security context.
  KW::ErrorType write(MsgStreamClass& output, KW::ComSecurityInterface* context,
                      CompressionInterface* compression, ContainerSequenceClass* sequence);
  // Decodes the body of the container whose header is in Header (see the top of this
  // file). On success, and after a failed message, the read position stands behind the
  // container (digest included); messages decoded before a failure stay in the list.
  KW::ErrorType read(MsgStreamClass& stream, KW::ComSecurityInterface* context,
                     CompressionInterface* compression);

  KW::ErrorType Write_To_Stream(MsgStreamClass& stream) {
    return write(stream, nullptr, nullptr, nullptr);
  }
  KW::ErrorType Write_To_Stream(MsgStreamClass& stream, KW::ComSecurityInterface* context) {
    return write(stream, context, nullptr, nullptr);
  }
  KW::ErrorType Read_From_Stream(MsgStreamClass& stream) { return read(stream, nullptr, nullptr); }
  KW::ErrorType Read_From_Stream(MsgStreamClass& stream, KW::ComSecurityInterface* context) {
    return read(stream, context, nullptr);
  }

 private:
  void Set_Mode_Bit(uint32_t bit, bool on) { Mode = on ? (Mode | bit) : (Mode & ~bit); }
  // write and read without their profile samples.
  KW::ErrorType Write_Container(MsgStreamClass& output, KW::ComSecurityInterface* context,
                                CompressionInterface* compression,
                                ContainerSequenceClass* sequence);
  KW::ErrorType Read_Container(MsgStreamClass& stream, KW::ComSecurityInterface* context,
                               CompressionInterface* compression);
  // The messages into body, stamping pings with start_time; true when every one may
  // travel in a raw batch. memory: their estimate (Estimate_Written_Message_Memory).
  bool Write_Messages(MsgStreamClass& body, uint64_t start_time, uint64_t& memory);
  // Every message of body up to its end, within the read limits (memory: max_memory);
  // the pings among them are also noted.
  KW::ErrorType Read_Messages(MsgStreamClass& body, uint64_t max_memory,
                              std::vector<BaseMessage*>& pings);

  MessageList Messages;
  ContainerHeaderClass Header;
  uint32_t Mode = DEFAULT_MODE;
  ContainerReadLimitsStruct Limits;
  ContainerReadLimit LimitHit = ContainerReadLimit::NONE;
};
