// KW::MsgID: the id object of a message type, the process-wide id registry, the wire
// form of ids, and the protocol hash that two processes compare before they talk.
//
// Every message type has one global id object: its 13-bit number (0..8191), its
// registered name ("MsgID::PING_MESSAGE"), a flag byte and the ordered list of field
// primitives that read and write the type's members (ProtocolPrimitives.h). The
// constructor registers the object under its number, replacing an earlier entry; the
// registry then turns a number read from the wire into a new message of that type.
//
// Wire form of an id:
//   id < 32     one byte (id << 3) | 1                       0 -> 01, 3 -> 19, 31 -> F9
//   id >= 32    two bytes, the 16-bit value id << 3, LE       32 -> 00 01, 8191 -> F8 FF
// A reader takes one byte b0; with bit 0 set the id is b0 >> 3 (bits 1 and 2 ignored),
// otherwise it reads b1 and the id is ((b1 << 5) | (b0 >> 3)) & 0x1FFF. An id whose
// first or second byte is missing is no id at all: Read_ID fails and Read_Message gives
// no message.
//
// Definition digest of a type (Get_Protocol_Hash): SHA-1 over the uint32 1 (the format
// version), the id as uint16, then each field's Write_Definition, all little-endian.
// Protocol hash up to a limit: SHA-1 over the 20-byte digests of every registered type
// with an id up to the limit (ascending, types that answer true to Is_Excluded_From_Hash
// left out), as 40 upper-case hex digits. The hello of every IPC channel carries the
// hash up to LAST_KWLIB_MESSAGE (ids 0 to 8); the total hash goes up to 8191. A hash is
// computed once per limit and cached; an id registered afterwards does not change the
// cached text.
//
// Ownership: an id object owns its field primitives. Id objects are meant to be
// globals that live as long as the process; one that is destroyed (a test's) removes
// its own registry entry when it still holds it. Messages come back as RefCountPtr
// holding the first reference.
//
// Thread safety: the registry is filled during static initialisation (tests may add
// types before they start threads) and only read afterwards; it has no lock. The hash
// cache locks itself and may be used from any thread and from static initialisers.
// Get_Description keeps its text per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "KWCore/ErrorType.h"
#include "KWCore/RefCount.h"
#include "KWLive/MsgStream.h"
#include "KWLive/ProtocolPrimitives.h"
#include "platform/Types.h"

class BaseMessage;

namespace KWObserver {
class Hive;
}

namespace KW {

constexpr size_t MSG_DEFINITION_DIGEST_SIZE = 20;

// The definition record of one message type: its id and the SHA-1 of its definition.
struct MsgDefinitionHash {
  uint16_t Id = 0;
  uint8_t Digest[MSG_DEFINITION_DIGEST_SIZE] = {};

  bool operator==(const MsgDefinitionHash& other) const;
  // Records are ordered by id.
  bool operator<(const MsgDefinitionHash& other) const { return Id < other.Id; }
};
static_assert(sizeof(MsgDefinitionHash) == 22);

// The field primitive of a MsgDefinitionHash member: a composite of a uint16 at 0 and
// an array of 20 uint8 at 2 whose count must be 20 (another count is reported with the
// non-fatal assert "Size == new_size" and fails the read).
MsgProtocolPrimitivePtr Create_Definition_Hash_Primitive(const void* base,
                                                         const MsgDefinitionHash* member);

class MsgID {
 public:
  // The library's ids (LAST_KWLIB_MESSAGE is the limit of the hello's hash).
  static constexpr uint16_t PING_MESSAGE = 0;
  static constexpr uint16_t PONG_MESSAGE = 1;
  static constexpr uint16_t ASYNC_IMPL_MESSAGE = 2;
  static constexpr uint16_t NULL_MESSAGE = 3;
  static constexpr uint16_t UBER_PING_MESSAGE = 4;
  static constexpr uint16_t EMPTY_MESSAGE = 5;
  static constexpr uint16_t MESSAGE_CONTAINER_BUFFER = 6;
  static constexpr uint16_t BITSTREAM_MESSAGE = 7;
  static constexpr uint16_t IPC_HELLO_MESSAGE = 8;
  static constexpr uint16_t LAST_KWLIB_MESSAGE = 9;
  static constexpr uint16_t TEST_MESSAGE = 8191;
  static constexpr uint16_t MAX_MSG_ID = 8191;

  // The type may travel in a raw batch of a container.
  static constexpr uint8_t RAW_BATCH_FLAG = 0x08;
  static constexpr size_t MAX_ID_BYTES = 2;

  using RegistryType = std::map<uint16_t, MsgID*>;

  // Registers the object under id; an id above MAX_MSG_ID is a fatal assert.
  MsgID(uint16_t id, const char* name);
  virtual ~MsgID();
  MsgID(const MsgID&) = delete;
  MsgID& operator=(const MsgID&) = delete;

  // A new message of the type with default contents; null in this base (NULL_MESSAGE
  // and ids without a message class).
  virtual RefCountPtr<BaseMessage> Create_Message() const;
  // A new copy of the message; null in this base.
  virtual RefCountPtr<BaseMessage> Clone_Message(const BaseMessage& message) const;
  // False for every type of the system; test types answer true.
  virtual bool Is_Excluded_From_Hash() const { return false; }
  // The block of a new message of the type and what its constructor allocates, as the
  // library allocator counts them; 0 in this base (no message).
  virtual uint64_t Get_Object_Memory() const { return 0; }

  // The most that decoding one message of the type allocates, from the wire bytes it
  // takes (its id included): Get_Object_Memory plus the fields' bounds. Computed again
  // after the registry or any type's fields changed (a nested message may be of a type
  // registered later), else kept.
  DecodeMemoryBound Get_Decode_Memory() const;
  // The same computed afresh, with nested messages taken to allocate nothing when
  // without_nested is set (the bound nested messages are charged from).
  DecodeMemoryBound Compute_Decode_Memory(bool without_nested) const;

  // The registry, created on first use.
  static RegistryType& Get_Registry();
  // Stores the object under id (replacing any earlier entry); true when the id was free.
  static bool Register(uint16_t id, MsgID* object);
  static void Set_Registry_Entry(uint16_t id, MsgID* object);
  // The registered object, or null.
  static MsgID* Find(uint16_t id);

  void Add_Field(MsgProtocolPrimitivePtr primitive);
  bool Has_Flags(uint8_t mask) const { return (Flags & mask) != 0; }
  // ORs the flags into every registered id of [first, end) that is not excepted.
  static void Add_Flags_To_Range(uint8_t flags, uint32_t first, uint32_t end,
                                 const std::set<uint16_t>& excepted);

  // The wire form of id into out; the byte count (1 or 2).
  static size_t Encode_ID(uint16_t id, uint8_t out[MAX_ID_BYTES]);
  // Writes the wire form of Id; the byte count.
  int32_t Write_ID(MsgStreamClass& stream) const;
  // The same, with a success result.
  ErrorType Write_ID_Result(MsgStreamClass& stream) const;
  // Reads a wire id; false (id untouched) when a byte of it is missing.
  static bool Read_ID(MsgStreamClass& stream, uint16_t& id);
  // Reads an id and creates a message of that type: null when the id is incomplete,
  // NULL_MESSAGE or not registered. The caller reads the fields (BaseMessage::read).
  static RefCountPtr<BaseMessage> Read_Message(MsgStreamClass& stream);
  // Null for NULL_MESSAGE and unregistered ids.
  static RefCountPtr<BaseMessage> Create_Message_By_Id(uint16_t id);

  // Each field's Read in order; the first that fails gives KWLIVE_BAD_MESSAGE_READ and
  // the rest are not read.
  ErrorType Read_Fields(BaseMessage& message, MsgStreamClass& stream) const;
  // Each field's Write in order; success.
  ErrorType Write_Fields(const BaseMessage& message, MsgStreamClass& stream) const;

  // "<Name>:  <Id>", kept per thread until the thread's next call.
  const KW_string& Get_Description() const;
  // The type's definition record.
  void Get_Protocol_Hash(MsgDefinitionHash& out) const;

  // Delivers a library message to the hive's observers of its class: now (immediate) or
  // as a deferred event that holds a reference to the message until the hive has
  // processed or dropped it (so a deferred message must be reference counted: created
  // through an id or held by a RefCountPtr). False, and nothing done, for any other id.
  static bool Dispatch(BaseMessage* message, KWObserver::Hive& hive, bool immediate);

  uint16_t Get_Id() const { return Id; }
  uint8_t Get_Flags() const { return Flags; }
  void Set_Flags(uint8_t flags) { Flags = flags; }
  const KW_string& Get_Name() const { return Name; }
  const std::vector<MsgProtocolPrimitivePtr>& Get_Fields() const { return Fields; }

 private:
  uint16_t Id;
  uint8_t Flags = 0;
  std::vector<MsgProtocolPrimitivePtr> Fields;
  KW_string Name;
  mutable std::mutex DecodeMemoryLock;
  // The bound as last computed, and the registry's generation it was computed for (0:
  // never).
  mutable std::atomic<uint64_t> DecodeMemoryFixed{0};
  mutable std::atomic<uint64_t> DecodeMemoryPerByte{0};
  mutable std::atomic<uint64_t> DecodeMemoryGeneration{0};
};

// What a nested message may allocate per byte of its wire form: the largest fixed part
// of any registered type (charged to the nested id's first byte) plus the largest
// per-byte part. Computed over the types registered, again after the registry or any
// type's fields changed.
uint64_t Get_Nested_Message_Memory_Per_Byte();
// True on the calling thread while Compute_Decode_Memory (true) runs.
bool Is_Computing_Decode_Memory_Without_Nested();

// False for an unregistered id; else the record of that id.
bool Get_Definition_Hash(uint16_t id, MsgDefinitionHash& out);
// True when every record's id is registered and equals the local record (an empty list
// too); false at the first that is missing or differs.
bool Validate_Definition_Hashes(const std::vector<MsgDefinitionHash>& records);
// The cached protocol hash over the ids up to and including limit (computed on the
// first call for that limit). The text lives as long as the process.
const KW_string& Get_Protocol_Hash_Up_To_Msg(uint16_t limit);
const KW_string& Get_Total_Protocol_Hash_String();
// The same hash computed afresh from the registry, bypassing the cache.
KW_string Compute_Protocol_Hash_Up_To_Msg(uint16_t limit);
// Recomputes the total hash and asserts (fatal) that it equals the cached one.
void Check_Total_Protocol_Hash();

}  // namespace KW
