// The IPC system.
//
// A channel's bytes flow through three stages on each side: the send stream (containers
// written but not yet in the ring), the two rings in shared memory, and the receive
// stream (bytes read from the ring but not yet a complete container). The rings carry
// no framing, so the receive side follows the container headers from the first byte
// it ever read; one header that does not decode leaves it no way to find the next
// container, which is why such a channel is closed rather than skipped ahead.
#include "KWLive/IPCSystem.h"

#include <unistd.h>

#include <algorithm>
#include <source_location>

#include "KWCore/Assert.h"
#include "KWCore/LibraryInit.h"
#include "KWLive/Container.h"
#include "KWLive/InstanceLock.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgID.h"

namespace {

// The IPC table keeps its 17 buckets until it holds more than 170,000 channels.
constexpr float TABLE_MAX_LOAD_FACTOR = 10000.0f;
constexpr float TABLE_GROWTH_FACTOR = 2.0f;

// Reported at the caller's file and line, the place that found the problem.
void Report(const char* condition, const char* problem,
            const std::source_location& where = std::source_location::current()) {
  Assert_Handler_Mask(condition, where.file_name(), int32_t(where.line()), NETWORK_FACILITY,
                      problem, false);
}

// The data area of a ring as mapped; each block written is at most this long, so a
// block always fits once the reader has emptied the ring.
uint32_t Ring_Data_Size(const SharedMemoryRingStruct& ring) {
  if (ring.View_Size <= SHARED_MEMORY_RING_HEADER_SIZE) return 0;
  return uint32_t(std::min<size_t>(ring.View_Size - SHARED_MEMORY_RING_HEADER_SIZE, UINT32_MAX));
}

// Copies the send stream into the outgoing ring, whole blocks from the front, until a
// block does not fit; erases what went out.
void Flush_Send_Stream(IPCChannelClass& channel) {
  MsgStreamClass& stream = channel.Send_Stream();
  SharedMemoryRingStruct& ring = channel.Send_Ring();
  const uint32_t limit = Ring_Data_Size(ring);
  const uint32_t size = stream.Get_Size();
  uint32_t written = 0;
  while (written < size && limit != 0) {
    uint32_t length = 0;
    uint8_t* block = stream.Get_Contiguous(written, length);
    if (block == nullptr || length == 0) break;
    length = std::min(length, limit);
    if (Write_Shared_Memory_Ring_Unlocked(ring, block, length) != length) break;
    written += length;
  }
  if (written != 0) stream.Erase(0, written);
}

// Appends up to one read chunk of the incoming ring to the receive stream.
void Read_Incoming(IPCChannelClass& channel) {
  uint8_t buffer[IPC_READ_CHUNK_SIZE];
  const uint32_t got = Read_Shared_Memory_Ring_Unlocked(channel.Receive_Ring(), buffer,
                                                        sizeof buffer);
  if (got == 0) return;
  MsgStreamClass& stream = channel.Receive_Stream();
  stream.Seek_Write(0, SEEK_FROM_END);
  stream.Write(buffer, got);
}

// Reads and drops what the incoming ring holds now (at most one ring's worth, so a
// writer that never stops cannot keep this going).
void Discard_Incoming(IPCChannelClass& channel) {
  SharedMemoryRingStruct& ring = channel.Receive_Ring();
  uint8_t buffer[IPC_READ_CHUNK_SIZE];
  uint64_t left = uint64_t(Ring_Data_Size(ring));
  while (left != 0) {
    const uint32_t got = Read_Shared_Memory_Ring_Unlocked(ring, buffer, sizeof buffer);
    if (got == 0) break;
    left -= std::min<uint64_t>(got, left);
  }
}

bool Is_Hello(const BaseMessage& message) {
  return message.Get_Msg_ID()->Get_Id() == KW::MsgID::IPC_HELLO_MESSAGE;
}

KW_string Ring_Name(const NameRefClass& name, const char* suffix) {
  return name.Get_String() + suffix;
}

}  // namespace

IPCSystemClass::IPCSystemClass() : Channels(TABLE_MAX_LOAD_FACTOR, TABLE_GROWTH_FACTOR) {}

IPCSystemClass::~IPCSystemClass() {
  for (auto& entry : Channels) Close_Rings(entry.second);
  Channels.clear();
}

IPCSystemClass* IPCSystemClass::Create_Instance() {
  return SingletonClass<IPCSystemClass>::Create_Instance();
}

IPCSystemClass* IPCSystemClass::Get() { return Create_Instance(); }

void IPCSystemClass::Destroy_Instance() { SingletonClass<IPCSystemClass>::Destroy_Instance(); }

bool IPCSystemClass::Open_IPC_Channel(const NameRefClass& name) {
  IPCChannelSettingsStruct settings;
  settings.Name = name;
  return Open_Channel(settings);
}

bool IPCSystemClass::Open_Channel(const IPCChannelSettingsStruct& settings) {
  bool reads_up = settings.Index != 0;
  if (settings.Index == -1) {
    const int32_t idx =
        Acquire_Instance_Lock_Index(settings.Name.Get_String(), IPC_ROLE_LOCK_COUNT);
    // A third process of the same channel: reported, and it shares the second role.
    if (idx == -1) Report("idx != -1", "IPCSystemClass::Open_Channel -- both roles are taken");
    reads_up = idx == 0;
  }
  auto [entry, added] = Channels.try_emplace(settings.Name);
  if (!added) return false;
  IPCChannelClass& channel = entry->second;
  channel.ReadsUp = reads_up;
  channel.Name = settings.Name;
  channel.Index = settings.Index;
  channel.Size = settings.Size;
  channel.UpName = NameRefClass(Ring_Name(settings.Name, IPC_UP_SUFFIX));
  channel.DownName = NameRefClass(Ring_Name(settings.Name, IPC_DOWN_SUFFIX));

  const uint32_t capacity = settings.Size > 0 ? uint32_t(settings.Size) : 0;
  if (!Open_Shared_Memory_Ring(channel.UpName.Get_String().c_str(), channel.UpRing, capacity)) {
    Channels.erase(entry);
    return false;
  }
  if (!Open_Shared_Memory_Ring(channel.DownName.Get_String().c_str(), channel.DownRing,
                               capacity)) {
    Close_Rings(channel);
    Channels.erase(entry);
    return false;
  }
  RefCountPtr<KW::IPCHelloMessage> hello(new KW::IPCHelloMessage(uint32_t(getpid())));
  Send_Message(settings.Name, hello.Get());
  return true;
}

bool IPCSystemClass::Send_Message(const NameRefClass& name, BaseMessage* message) {
  if (message == nullptr) return false;
  RefCountPtr<BaseMessage> held(message);
  auto found = Channels.find(name);
  if (found == Channels.end()) return false;
  IPCChannelClass& channel = found->second;

  MsgStreamClass& stream = channel.Send_Stream();
  stream.Seek_Write(0, SEEK_FROM_END);
  KW::ErrorType result;
  {
    ContainerClass container{ContainerHeaderClass()};
    container.Add_Message(message);
    result = container.Write_To_Stream(stream);
  }
  // Older bytes go first, also when this container could not be written.
  Flush_Send_Stream(channel);
  return result.ok();
}

RefCountPtr<BaseMessage> IPCSystemClass::Get_Next_Message(const NameRefClass& name) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return nullptr;
  IPCChannelClass& channel = found->second;

  Flush_Send_Stream(channel);
  Read_Incoming(channel);
  if (!Decode_Received(channel)) {
    Close_For_Check(name);
    return nullptr;
  }
  if (channel.MessageQueue.empty()) return nullptr;
  RefCountPtr<BaseMessage> message = std::move(channel.MessageQueue.front());
  channel.MessageQueue.pop_front();
  return message;
}

bool IPCSystemClass::Decode_Received(IPCChannelClass& channel) {
  MsgStreamClass& stream = channel.Receive_Stream();
  while (stream.Get_Size() >= ContainerHeaderClass::Get_Minimum_Size()) {
    stream.Seek_Read(0, SEEK_ABSOLUTE);
    ContainerHeaderClass header;
    KW::ErrorType et = header.Read(stream);
    if (et.getError() == KWLIVE_NOT_ENOUGH_DATA) break;
    if (!et.ok()) {
      Report("et.getError()==KW::KWLiveErrStrHandler::KWLIVE_NOT_ENOUGH_DATA",
             "IPCSystemClass::Get_Next_Message -- corrupt container header; channel closed");
      return false;
    }
    const uint64_t size = header.Get_Container_Size(nullptr);
    if (size > stream.Get_Size()) break;

    ContainerClass container(header);
    et = container.Read_From_Stream(stream);
    if (!et.ok()) {
      Report("et.ok()", "IPCSystemClass::Get_Next_Message -- container body did not decode");
    }
    stream.Erase(0, uint32_t(size));
    for (const RefCountPtr<BaseMessage>& message : container.Get_Messages()) {
      if (!message) continue;
      if (!Is_Hello(*message)) {
        channel.MessageQueue.push_back(message);
        continue;
      }
      // Only the library's hello type is read as one; another type registered under its
      // id is dropped like a hello.
      if (message->Get_Msg_ID() != &KW::IPCHelloMessage::Msg_ID) continue;
      if (!Handle_Hello(channel, static_cast<const KW::IPCHelloMessage&>(*message))) return false;
    }
  }
  // An incomplete container is parsed again from its first byte next time.
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  return true;
}

bool IPCSystemClass::Handle_Hello(IPCChannelClass& channel, const KW::IPCHelloMessage& hello) {
  if (channel.ExpectedPID != 0 && hello.PID != channel.ExpectedPID) {
    Report("chan.ExpectedPID == 0 || chan.ExpectedPID == hmsg->Get_PID()",
           "IPCSystemClass::Handle_Hello -- hello from an unexpected process; channel closed");
    return false;
  }
  KW_ASSERT_EX(channel.RemotePID == 0 || channel.RemotePID == hello.PID,
               "chan.RemotePID == 0 || chan.RemotePID == hmsg->Get_PID()", NETWORK_FACILITY,
               nullptr, false);
  channel.RemotePID = hello.PID;
  KW_ASSERT_EX(
      hello.ProtocolHash == KW::Get_Protocol_Hash_Up_To_Msg(KW::MsgID::LAST_KWLIB_MESSAGE),
      "hmsg->ProtocolHash == KW::Get_Protocol_Hash_Up_To_Msg(KW::MsgID::LAST_KWLIB_MESSAGE)",
      NETWORK_FACILITY, nullptr, false);
  return true;
}

bool IPCSystemClass::Set_Expected_Peer_Process_Id(const NameRefClass& name, uint32_t pid) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return false;
  IPCChannelClass& channel = found->second;
  channel.ExpectedPID = pid;
  if (pid == 0 || channel.RemotePID == 0 || channel.RemotePID == pid) return true;
  Report("chan.ExpectedPID == 0 || chan.ExpectedPID == chan.RemotePID",
         "IPCSystemClass::Set_Expected_Peer_Process_Id -- the channel heard another process; "
         "channel closed");
  Close_For_Check(name);
  return false;
}

void IPCSystemClass::Close_For_Check(const NameRefClass& name) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return;
  // Whatever the peer had sent is untrusted now: a reopen must not read it again.
  Discard_Incoming(found->second);
  Close_Rings(found->second);
  Channels.erase(found);
}

void IPCSystemClass::Close_Rings(IPCChannelClass& channel) {
  // A ring whose mutex is busy keeps its handles in Close_Shared_Memory_Ring; the
  // channel lets go of them all the same.
  if (!Close_Shared_Memory_Ring(channel.UpRing)) channel.UpRing = SharedMemoryRingStruct();
  if (!Close_Shared_Memory_Ring(channel.DownRing)) channel.DownRing = SharedMemoryRingStruct();
}

void IPCSystemClass::Close_IPC_Channel(const NameRefClass& name) {
  auto found = Channels.find(name);
  if (found == Channels.end()) return;
  Close_Rings(found->second);
  Channels.erase(found);
}

bool IPCSystemClass::Is_Channel_Open(const NameRefClass& name) const {
  return Channels.contains(name);
}

const IPCChannelClass* IPCSystemClass::Find_Channel(const NameRefClass& name) const {
  auto found = Channels.find(name);
  return found == Channels.end() ? nullptr : &found->second;
}

uint32_t IPCSystemClass::Get_Pending_Send_Bytes(const NameRefClass& name) const {
  const IPCChannelClass* channel = Find_Channel(name);
  if (channel == nullptr) return 0;
  return channel->Send_Stream().Get_Size();
}
