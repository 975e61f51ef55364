/*
 * Keeps the process-wide table of message types and uses it to turn wire ids into messages, run
 * their fields, hash their definitions and dispatch the library's own messages. Id objects enter
 * the table in their constructor and get their fields afterwards, so both steps have to be
 * finished before hashes are requested or messages decoded. Reading a message takes two steps: the
 * id selects the type and creates an empty object, then that type's field list fills it. A shared
 * generation counter makes cached decode memory bounds stale when a type or field is added, while
 * cached hash texts stay as first computed.
 */
#include "KWLive/MsgID.h"

#include <cryptopp/hex.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "KWCore/Assert.h"
#include "KWCore/HashFacade.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWLive/SequencePrimitives.h"
#include "KWLive/UberPing.h"
#include "platform/Format.h"
#include "platform/ImmortalObject.h"
#include "platform/Messages.h"

namespace KW {

namespace {

// Hashed into every type's definition, so a new value changes all digests and every protocol hash
// that covers at least one type.
constexpr uint32_t DEFINITION_FORMAT_VERSION = 1;
constexpr int SHA1_HASH_TYPE = 0;

// The hash of each limit asked for; entries are never removed, so references to their
// texts stay valid. Never destroyed: static destructors may still ask.
struct ProtocolHashCache {
  std::mutex Lock;
  std::map<uint16_t, KW_string> Hashes;
};

ProtocolHashCache& Get_Protocol_Hash_Cache() {
  static ImmortalObject<ProtocolHashCache> cache;
  return *cache;
}

// SHA-1 over every byte of the stream, fed segment by segment without a copy.
void Hash_Stream(MsgStreamClass& stream, uint8_t digest[MSG_DEFINITION_DIGEST_SIZE]) {
  HashClass hash;
  Create_Hash(hash, SHA1_HASH_TYPE);
  uint32_t offset = 0;
  // Segments may be shorter than the rest of the stream, so offset advances by the length
  // returned. A null or zero-length span ends the loop, because offset would otherwise stand
  // still. An empty stream gives the digest of no bytes.
  while (offset < stream.Get_Size()) {
    uint32_t length = 0;
    const uint8_t* span = stream.Get_Contiguous(offset, length);
    if (span == nullptr || length == 0) break;
    hash.Update(span, length);
    offset += length;
  }
  hash.Final(digest);
}

KW_string Hex_Upper(const uint8_t* data, size_t length) {
  // With no attachment given, the encoder queues its own output, and MessageEnd flushes it before
  // the size is asked for. Each input byte becomes two digits, so a 20-byte digest gives 40
  // characters.
  CryptoPP::HexEncoder encoder(nullptr, true);
  encoder.Put(data, length);
  encoder.MessageEnd();
  KW_string text(size_t(encoder.MaxRetrievable()), '\0');
  if (!text.empty()) encoder.Get(reinterpret_cast<CryptoPP::byte*>(text.data()), text.size());
  return text;
}

}  // namespace

// Equality covers the digest as well, while the ordering looks at the id alone. Two records with
// the same id and different digests are therefore unequal although neither sorts before the other.
bool MsgDefinitionHash::operator==(const MsgDefinitionHash& other) const {
  return Id == other.Id && std::memcmp(Digest, other.Digest, sizeof(Digest)) == 0;
}

MsgProtocolPrimitivePtr Create_Definition_Hash_Primitive(const void* base,
                                                         const MsgDefinitionHash* member) {
  // The composite is placed relative to base, the enclosing object. Its parts are given member as
  // their base instead, so their offsets count from the start of the record.
  std::unique_ptr<CompositeProtocolPrimitive> record = Create_Composite_Primitive(base, member);
  record->Add_Primitive(Create_UInt16_Primitive(member, &member->Id))
      .Add_Primitive(Create_Array_Primitive(
          member, &member->Digest[0],
          std::make_unique<FixedArrayAccessClass>(1, uint32_t(MSG_DEFINITION_DIGEST_SIZE)),
          Create_UInt8_Primitive(nullptr, nullptr)));
  return record;
}

// ---------------------------------------------------------------------------------
// Id objects and the registry

MsgID::MsgID(uint16_t id, const char* name) : Id(id), Name(name != nullptr ? name : "") {
  // The range check comes first because an id has only 13 bits on the wire. Registration stores
  // just the pointer, at a time when the derived part of the object is not yet constructed and
  // Fields is still empty.
  KW_FATAL_ASSERT_TEXT(id <= MAX_MSG_ID, "id <= MsgID::MAX_MSG_ID");
  Register(id, this);
}

MsgID::~MsgID() {
  RegistryType& registry = Get_Registry();
  const auto entry = registry.find(Id);
  // Compares the pointer because a later object may have taken the id. If A and then B register
  // under 40, destroying A leaves B in place; destroying B removes the entry and does not bring A
  // back.
  if (entry != registry.end() && entry->second == this) registry.erase(entry);
}

RefCountPtr<BaseMessage> MsgID::Create_Message() const { return nullptr; }

RefCountPtr<BaseMessage> MsgID::Clone_Message(const BaseMessage&) const { return nullptr; }

MsgID::RegistryType& MsgID::Get_Registry() {
  // A function-local static lets id objects in other translation units register during static
  // initialisation, whatever order those units run in.
  static ImmortalObject<RegistryType> registry;
  return *registry;
}

namespace {

// Moves on whenever a type is registered or given a field: every decode bound computed
// before is then stale (a nested message may be of any registered type).
std::atomic<uint64_t> g_registry_generation{1};

// The counter starts at 1 and the caches start with generation 0, so the first query finds its
// cache stale and computes.
void Registry_Changed() { g_registry_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

bool MsgID::Register(uint16_t id, MsgID* object) {
  Registry_Changed();
  RegistryType& registry = Get_Registry();
  // Must be looked up before the assignment, since operator[] creates the entry. An id whose entry
  // holds null counts as taken.
  const bool fresh = registry.find(id) == registry.end();
  registry[id] = object;
  return fresh;
}

// Storing null keeps the key in the map: Find then answers null as for an unknown id, and code
// that walks the registry has to test each pointer.
void MsgID::Set_Registry_Entry(uint16_t id, MsgID* object) {
  Registry_Changed();
  Get_Registry()[id] = object;
}

MsgID* MsgID::Find(uint16_t id) {
  const RegistryType& registry = Get_Registry();
  const auto entry = registry.find(id);
  return entry == registry.end() ? nullptr : entry->second;
}

namespace {

// Carries the mode to field primitives, whose Get_Decode_Memory takes no argument. It is per
// thread so that computations running at once do not see each other's mode.
thread_local bool g_without_nested = false;

}  // namespace

DecodeMemoryBound MsgID::Compute_Decode_Memory(bool without_nested) const {
  // The earlier value is put back rather than reset to false, so a computation started inside
  // another leaves the outer one's mode intact.
  const bool was = g_without_nested;
  g_without_nested = without_nested;
  DecodeMemoryBound bound{Get_Object_Memory(), 0};
  for (const MsgProtocolPrimitivePtr& field : Fields) bound.Add(field->Get_Decode_Memory());
  g_without_nested = was;
  return bound;
}

DecodeMemoryBound MsgID::Get_Decode_Memory() const {
  // The generation is read before computing and stored with the result, so a change made meanwhile
  // leaves the result marked stale. The release store comes after both halves of the bound; a
  // thread that sees the new generation with its acquire load also sees those values. The second
  // check under the lock spares waiting threads a repeat computation.
  const uint64_t generation = g_registry_generation.load(std::memory_order_acquire);
  if (DecodeMemoryGeneration.load(std::memory_order_acquire) != generation) {
    std::lock_guard<std::mutex> guard(DecodeMemoryLock);
    if (DecodeMemoryGeneration.load(std::memory_order_relaxed) != generation) {
      const DecodeMemoryBound bound = Compute_Decode_Memory(false);
      DecodeMemoryFixed.store(bound.Fixed, std::memory_order_relaxed);
      DecodeMemoryPerByte.store(bound.Per_Wire_Byte, std::memory_order_relaxed);
      DecodeMemoryGeneration.store(generation, std::memory_order_release);
    }
  }
  return {DecodeMemoryFixed.load(std::memory_order_relaxed),
          DecodeMemoryPerByte.load(std::memory_order_relaxed)};
}

bool Is_Computing_Decode_Memory_Without_Nested() { return g_without_nested; }

uint64_t Get_Nested_Message_Memory_Per_Byte() {
  static std::mutex lock;
  static std::atomic<uint64_t> per_byte{0};
  static std::atomic<uint64_t> computed_for{0};
  const uint64_t generation = g_registry_generation.load(std::memory_order_acquire);
  if (computed_for.load(std::memory_order_acquire) != generation) {
    std::lock_guard<std::mutex> guard(lock);
    if (computed_for.load(std::memory_order_relaxed) != generation) {
      uint64_t fixed = 0;
      uint64_t per = 0;
      for (const auto& [id, type] : MsgID::Get_Registry()) {
        if (type == nullptr) continue;
        // Uses the uncached computation on purpose. Get_Decode_Memory keeps only the bound that
        // includes nested messages, and calling it from within its own field walk could take a
        // lock this thread already holds.
        const DecodeMemoryBound bound = type->Compute_Decode_Memory(true);
        fixed = std::max(fixed, bound.Fixed);
        per = std::max(per, bound.Per_Wire_Byte);
      }
      // The two maxima may come from different types. With bounds of 100 fixed plus 4 per byte and
      // 40 fixed plus 10 per byte, the result is 110 per byte. A nested message takes at least one
      // byte for its id, so its fixed part is covered.
      per_byte.store(fixed + per, std::memory_order_relaxed);
      computed_for.store(generation, std::memory_order_release);
    }
  }
  return per_byte.load(std::memory_order_relaxed);
}

void MsgID::Add_Field(MsgProtocolPrimitivePtr primitive) {
  KW_FATAL_ASSERT_TEXT(primitive != nullptr, "primitive != nullptr");
  if (primitive == nullptr) return;
  // The order of calls is the order of the fields on the wire and in the definition digest, so
  // swapping two calls can change both. A protocol hash already cached does not pick up the new
  // field.
  Fields.push_back(std::move(primitive));
  Registry_Changed();
}

void MsgID::Add_Flags_To_Range(uint8_t flags, uint32_t first, uint32_t end,
                               const std::set<uint16_t>& excepted) {
  // Without this return the narrowing cast below would wrap: a first of 65536 would become 0 and
  // flag the lowest ids. end stays 32 bits wide, so 8192 can be passed to include 8191. Types
  // registered later do not receive the flags.
  if (first > MAX_MSG_ID) return;
  RegistryType& registry = Get_Registry();
  for (auto entry = registry.lower_bound(uint16_t(first));
       entry != registry.end() && entry->first < end; ++entry) {
    if (excepted.contains(entry->first) || entry->second == nullptr) continue;
    entry->second->Flags |= flags;
  }
}

// ---------------------------------------------------------------------------------
// Wire ids

size_t MsgID::Encode_ID(uint16_t id, uint8_t out[MAX_ID_BYTES]) {
  if (id < 32) {
    out[0] = uint8_t((id << 3) | 1);
    return 1;
  }
  // The shift leaves bit 0 clear, which tells the reader that a second byte follows. For id 300
  // the value is 2400, or 0x0960, sent as 60 09; reading gives (9 << 5) + (0x60 >> 3) = 288 + 12 =
  // 300.
  const uint16_t value = uint16_t(id << 3);
  out[0] = uint8_t(value & 0xFF);
  out[1] = uint8_t(value >> 8);
  return 2;
}

int32_t MsgID::Write_ID(MsgStreamClass& stream) const {
  uint8_t bytes[MAX_ID_BYTES];
  const size_t count = Encode_ID(Id, bytes);
  stream.Write(bytes, uint32_t(count));
  return int32_t(count);
}

ErrorType MsgID::Write_ID_Result(MsgStreamClass& stream) const {
  Write_ID(stream);
  return ErrorType();
}

bool MsgID::Read_ID(MsgStreamClass& stream, uint16_t& id) {
  uint8_t first = 0;
  if (stream.Read_Byte(first) != 1) return false;
  if ((first & 1) != 0) {
    id = uint16_t(first >> 3);
    return true;
  }
  uint8_t second = 0;
  if (stream.Read_Byte(second) != 1) return false;
  // Small ids are accepted in the long form too: 18 00 reads as 3, just like the single byte 19.
  // The id is assigned only once both bytes have arrived.
  id = uint16_t(((uint32_t(second) << 5) | (first >> 3)) & 0x1FFF);
  return true;
}

RefCountPtr<BaseMessage> MsgID::Read_Message(MsgStreamClass& stream) {
  uint16_t id = 0;
  if (!Read_ID(stream, id)) return nullptr;
  return Create_Message_By_Id(id);
}

RefCountPtr<BaseMessage> MsgID::Create_Message_By_Id(uint16_t id) {
  // Tested before the lookup, so this id gives no message even if a type with a message class is
  // registered under it. A registered type that keeps the base Create_Message also gives null, and
  // the caller cannot tell these cases apart.
  if (id == NULL_MESSAGE) return nullptr;
  const MsgID* object = Find(id);
  return object == nullptr ? nullptr : object->Create_Message();
}

// ---------------------------------------------------------------------------------
// Fields

ErrorType MsgID::Read_Fields(BaseMessage& message, MsgStreamClass& stream) const {
  // Offsets count from the start of the whole message object.
  void* base = dynamic_cast<void*>(&message);
  // The message must be of this id's own type, because the fields write at that class's offsets.
  // After a failure the fields already read keep their new values and the stream is not rewound.
  for (const MsgProtocolPrimitivePtr& field : Fields) {
    if (!field->Read(base, stream)) return KWLIVE_BAD_MESSAGE_READ;
  }
  return ErrorType();
}

ErrorType MsgID::Write_Fields(const BaseMessage& message, MsgStreamClass& stream) const {
  // The cast gives the start of the most derived object, which need not be where its BaseMessage
  // part lies. It must match the base used for reading, or the field offsets would point
  // elsewhere.
  const void* base = dynamic_cast<const void*>(&message);
  for (const MsgProtocolPrimitivePtr& field : Fields) field->Write(base, stream);
  return ErrorType();
}

const KW_string& MsgID::Get_Description() const {
  // One text per thread is shared by all id objects, so a second call, even on another object,
  // overwrites what the first reference shows. Copy the text to keep two descriptions side by
  // side.
  thread_local KW_string description;
  char buffer[32];
  Format_String(buffer, sizeof(buffer), ":  %d", int(Id));
  description = Name;
  description += buffer;
  return description;
}

// ---------------------------------------------------------------------------------
// Definition records and the protocol hash

void MsgID::Get_Protocol_Hash(MsgDefinitionHash& out) const {
  // The type's name is not part of the definition, so renaming a type keeps its digest, while
  // changing its id or the order of differing fields alters it.
  MsgStreamClass stream;
  Write_Definition_UInt32(stream, DEFINITION_FORMAT_VERSION);
  const uint16_t id = Id;
  stream.Write(&id, sizeof(id));
  for (const MsgProtocolPrimitivePtr& field : Fields) field->Write_Definition(stream);
  out.Id = Id;
  Hash_Stream(stream, out.Digest);
}

bool Get_Definition_Hash(uint16_t id, MsgDefinitionHash& out) {
  const MsgID* object = MsgID::Find(id);
  // On failure out is left as the caller passed it.
  if (object == nullptr) return false;
  object->Get_Protocol_Hash(out);
  return true;
}

bool Validate_Definition_Hashes(const std::vector<MsgDefinitionHash>& records) {
  // The check runs one way: registered types that are absent from the list are not noticed.
  // Digests are computed afresh for each record, so a repeated record is simply checked twice.
  for (const MsgDefinitionHash& record : records) {
    MsgDefinitionHash local;
    if (!Get_Definition_Hash(record.Id, local)) return false;
    if (!(local == record)) return false;
  }
  return true;
}

KW_string Compute_Protocol_Hash_Up_To_Msg(uint16_t limit) {
  KWLiveErrStrHandler::Get_Instance();
  MsgStreamClass digests;
  for (const auto& [id, object] : MsgID::Get_Registry()) {
    // The map iterates in ascending id order, so the first id past the limit ends the walk. That
    // order also fixes the hash, whatever order the types registered in.
    if (id > limit) break;
    if (object == nullptr || object->Is_Excluded_From_Hash()) continue;
    MsgDefinitionHash record;
    object->Get_Protocol_Hash(record);
    // The id needs no separate entry because the digest already covers it. Three included types
    // give 60 bytes to hash; none at all still gives a 40-digit text.
    digests.Write(record.Digest, uint32_t(sizeof(record.Digest)));
  }
  uint8_t digest[MSG_DEFINITION_DIGEST_SIZE];
  Hash_Stream(digests, digest);
  return Hex_Upper(digest, sizeof(digest));
}

const KW_string& Get_Protocol_Hash_Up_To_Msg(uint16_t limit) {
  ProtocolHashCache& cache = Get_Protocol_Hash_Cache();
  // Held during the computation too, so simultaneous first callers for a limit compute it once.
  // The mutex is not recursive, so nothing called while computing may ask this function for a
  // hash.
  std::lock_guard<std::mutex> lock(cache.Lock);
  const auto entry = cache.Hashes.find(limit);
  if (entry != cache.Hashes.end()) return entry->second;
  // Stored only once computed: nobody ever sees a half-made entry.
  KW_string hash = Compute_Protocol_Hash_Up_To_Msg(limit);
  return cache.Hashes.emplace(limit, std::move(hash)).first->second;
}

const KW_string& Get_Total_Protocol_Hash_String() {
  return Get_Protocol_Hash_Up_To_Msg(MsgID::MAX_MSG_ID);
}

void Check_Total_Protocol_Hash() {
  // Detects definitions that changed after the total hash was first cached. If nothing has been
  // cached yet, the comparison fills the cache from the same registry.
  const KW_string hash_str = Compute_Protocol_Hash_Up_To_Msg(MsgID::MAX_MSG_ID);
  KW_ASSERT_EX(hash_str == Get_Total_Protocol_Hash_String(),
               "hash_str == Get_Total_Protocol_Hash_String()", NETWORK_FACILITY, nullptr, true);
}

// ---------------------------------------------------------------------------------
// Dispatch

// Naming the library's id objects here also keeps their module, and with it their
// registration, in every program that links the registry.
bool MsgID::Dispatch(BaseMessage* message, KWObserver::Hive& hive, bool immediate) {
  if (message == nullptr) return false;
  const MsgID* id = message->Get_Msg_ID();
  if (id == nullptr) return false;
  if (Get_Debug_Print_Flag()) Debug_Printf("KW::MsgID::Dispatch -- Msg: %s", id->Get_Name().c_str());
  // The number alone selects the class the message is treated as, so an object must carry the id
  // of its real class. NULL_MESSAGE has no case and ends in the default like ids outside the
  // library.
  switch (id->Get_Id()) {
    case PING_MESSAGE:
      return Dispatch_Message_As<PingMessage>(message, hive, immediate);
    case PONG_MESSAGE:
      return Dispatch_Message_As<PongMessage>(message, hive, immediate);
    case ASYNC_IMPL_MESSAGE:
      return Dispatch_Message_As<ASyncImplBaseMessage>(message, hive, immediate);
    case UBER_PING_MESSAGE:
      return Dispatch_Message_As<UberPingMessage>(message, hive, immediate);
    case EMPTY_MESSAGE:
      return Dispatch_Message_As<EmptyMessage>(message, hive, immediate);
    case MESSAGE_CONTAINER_BUFFER:
      return Dispatch_Message_As<MessageBuffer>(message, hive, immediate);
    case BITSTREAM_MESSAGE:
      return Dispatch_Message_As<BitStreamMessage>(message, hive, immediate);
    case IPC_HELLO_MESSAGE:
      return Dispatch_Message_As<IPCHelloMessage>(message, hive, immediate);
    case TEST_MESSAGE:
      return Dispatch_Message_As<TestMessage>(message, hive, immediate);
    default:
      return false;
  }
}

}  // namespace KW
