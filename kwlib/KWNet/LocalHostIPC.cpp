#include "KWNet/LocalHostIPC.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>

#include "KWCore/Assert.h"
#include "KWDebug/LogManager.h"

namespace {

KW_string Format_Name(const char* format, int a, int b = 0) {
  char text[64];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// A frame result of Read_Frame beside a length: a frame dropped (look again), or a ring
// that can no longer be read (the channel is closed).
constexpr int32_t FRAME_DROPPED = -1;
constexpr int32_t RING_BROKEN = -2;

// A ring whose file was cut short under the mapping is never read or written again.
bool Is_Broken(const SharedMemoryRingStruct& ring) { return Is_Shared_Memory_Ring_Truncated(ring); }

void Log_Close(uint16_t own_port, uint16_t peer_port, const SharedMemoryRingStruct& ring,
               uint32_t closes) {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return;
  KW_LOG_PRINTF(manager->Get_Thread_Logger_Set()->DefaultLog.Get(), KW::KWLogger::LOG_LEVEL_WARN,
                "LocalHostIPC -- channel %d to %d closed: %s; reopened by the next datagram "
                "or announcement (%u channel closes since the last such line)",
                int(own_port), int(peer_port),
                Is_Shared_Memory_Ring_Truncated(ring) ? "ring file cut short under its mapping"
                                                       : "ring unusable",
                unsigned(closes));
}

using Clock = std::chrono::steady_clock;

// Closes the ring; when its mutex is busy (another process holds it), the handles go
// without it, so that nothing of a cut file is kept.
void Let_Go(SharedMemoryRingStruct& ring) {
  if (Is_Shared_Memory_Ring_Open(ring) && !Close_Shared_Memory_Ring(ring)) {
    ring = SharedMemoryRingStruct();
  }
}

// Reads exactly `length` bytes that the used count says are there. The writer raises
// used a moment before it moves its offset, and the ring reads nothing while the two
// disagree: that moment is waited out rather than taken for an empty ring.
bool Read_Exactly(SharedMemoryRingStruct& ring, void* buffer, uint32_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  const auto give_up =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(LOCAL_HOST_IPC_READ_WAIT_MS);
  while (length > 0) {
    const uint32_t read = Read_Shared_Memory_Ring_Unlocked(ring, out, length);
    out += read;
    length -= read;
    if (read > 0) continue;
    if (Is_Shared_Memory_Ring_Inconsistent(ring) || std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

struct EmptyReadHookStruct {
  LocalHostIPC::EmptyReadHook Hook = nullptr;
  void* Context = nullptr;
};
std::atomic<EmptyReadHookStruct*> g_empty_read_hook{nullptr};

}  // namespace

void LocalHostIPC::Set_Empty_Read_Hook(EmptyReadHook hook, void* context) {
  static EmptyReadHookStruct slot;
  g_empty_read_hook.store(nullptr);
  if (hook == nullptr) return;
  slot.Hook = hook;
  slot.Context = context;
  g_empty_read_hook.store(&slot);
}

KW_string LocalHostIPC::Event_Name(uint16_t port) { return Format_Name("LocalHostIPC_%d", port); }

KW_string LocalHostIPC::Announce_Name(uint16_t port) {
  return Format_Name("LocalHostIPCAnnounce_%d", port);
}

KW_string LocalHostIPC::Ring_Name(uint16_t writer_port, uint16_t reader_port) {
  return Format_Name("%d_%d_LocalHostIPC", writer_port, reader_port);
}

LocalHostIPC::~LocalHostIPC() { Close(); }

void LocalHostIPC::Open_Port(uint16_t port) {
  Port = port;
  const bool event_open = Event.Open(Event_Name(port).c_str());
  KW_ASSERT_EX(event_open, "ThreadEvent != NULL", NETWORK_FACILITY, nullptr, false);
  const bool ring_open =
      Open_Shared_Memory_Ring(Announce_Name(port).c_str(), AnnounceRing, LOCAL_HOST_IPC_ANNOUNCE_SIZE);
  KW_ASSERT_EX(ring_open, "false", NETWORK_FACILITY, nullptr, false);
}

bool LocalHostIPC::Open_Channel(uint16_t own_port, uint16_t peer_port, bool direction,
                                uint32_t ring_size, Channel& channel) {
  channel.OwnPort = own_port;
  channel.PeerPort = peer_port;
  channel.Direction = direction;
  channel.RingSize = ring_size;
  if (!channel.PeerEvent.Is_Open() && !channel.PeerEvent.Open(Event_Name(peer_port).c_str())) {
    return false;
  }
  return Open_Shared_Memory_Ring(Ring_Name(own_port, peer_port).c_str(), channel.SendRing,
                                 ring_size) &&
         Open_Shared_Memory_Ring(Ring_Name(peer_port, own_port).c_str(), channel.ReceiveRing,
                                 ring_size);
}

void LocalHostIPC::Report(Channel& channel, const char* expression, const char* cause,
                          const char* problem) {
  uint32_t since = 0;
  if (!channel.Reports.Admit(cause, Clock::now(), since)) return;
  char text[256];
  std::snprintf(text, sizeof text, "LocalHostIPC: channel %d to %d: %s (%u times since the last report)",
                int(Port), int(channel.PeerPort), problem, unsigned(since));
  Assert_Handler_Mask(expression, __FILE__, __LINE__, NETWORK_FACILITY, text, false);
}

LocalHostIPC::OpenResult LocalHostIPC::Reopen(Channel& channel, bool announced) {
  // Whatever is still held goes.
  Let_Go(channel.SendRing);
  Let_Go(channel.ReceiveRing);
  channel.Announced = false;
  const uint16_t peer = channel.PeerPort;
  ++ChannelOpens;
  if (Open_Channel(Port, peer, peer < Port, RingSize, channel)) {
    channel.OpenFailed = false;
    channel.OpenFailureReported = false;
    channel.LastUse = ++UseCounter;
    channel.PartialBytes = 0;
    // The peer may have written before we could read: the wake of its first frame went to
    // a pass that found this channel closed, and frames behind it bring none. (Opened for
    // an announcement, the channel is read by the same pass.)
    if (!announced && Get_Shared_Memory_Ring_Used(channel.ReceiveRing) > 0) Event.Set();
    return OpenResult::OPENED;
  }
  const KW_string why = channel.PeerEvent.Is_Open() ? Get_Last_Shared_Memory_Ring_Failure()
                                                    : KW_string("the peer's event cannot be opened");
  Let_Go(channel.SendRing);
  Let_Go(channel.ReceiveRing);
  channel.OpenFailed = true;
  channel.RetryAt = Clock::now() + std::chrono::milliseconds(LOCAL_HOST_IPC_REOPEN_MS);
  // The peer may still hold files that were cut: it looks at its end when woken.
  channel.PeerEvent.Set();
  const bool first = !channel.OpenFailureReported;
  channel.OpenFailureReported = true;
  if (first && !announced) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "LocalHostIPC: channel %d to %d cannot be opened (%s); tried again once the "
                  "peer lets go of its files",
                  int(Port), int(peer), why.c_str());
    Assert_Handler_Mask(channel.PeerEvent.Is_Open() ? "false" : "chan.ThreadEvent != NULL",
                        __FILE__, __LINE__, NETWORK_FACILITY, text, false);
  }
  return first ? OpenResult::FAILED : OpenResult::FAILED_AGAIN;
}

bool LocalHostIPC::Holds_Unread(Channel& channel, Clock::time_point now, Clock::time_point* free_at) {
  const uint32_t used = Get_Shared_Memory_Ring_Used(channel.ReceiveRing);
  if (used == 0 || used > LOCAL_HOST_IPC_FRAME_HEADER) {
    channel.PartialBytes = 0;
    return used > 0;
  }
  // Only a write adds bytes and only our read takes them (which clears the mark), so the
  // same count means nothing was written since.
  if (channel.PartialBytes != used) {
    channel.PartialBytes = used;
    channel.PartialSince = now;
  }
  const Clock::time_point expiry = channel.PartialSince + std::chrono::milliseconds(LOCAL_HOST_IPC_PARTIAL_FRAME_MS);
  if (free_at != nullptr) *free_at = expiry;
  return now < expiry;
}

bool LocalHostIPC::Make_Room() {
  Clock::time_point now = Clock::now();
  Channel* chosen = nullptr;
  // The channel whose bytes short of a frame stop keeping it first.
  Channel* partial = nullptr;
  Clock::time_point partial_free_at;
  for (auto& entry : Channels) {
    Channel& channel = *entry.second;
    if (channel.Carried) continue;
    // Unread datagrams count as carried: letting them go would lose them.
    Clock::time_point free_at = Clock::time_point::max();
    if (Holds_Unread(channel, now, &free_at)) {
      if (channel.PartialBytes != 0 && (partial == nullptr || free_at < partial_free_at)) {
        partial = &channel;
        partial_free_at = free_at;
      }
      continue;
    }
    if (chosen == nullptr ||
        std::make_pair(!channel.FromAnnouncement, channel.LastUse) <
            std::make_pair(!chosen->FromAnnouncement, chosen->LastUse)) {
      chosen = &channel;
    }
  }
  if (chosen == nullptr && partial != nullptr) {
    // A writer half-way through a frame finishes at once; bytes that stay are nobody's.
    std::this_thread::sleep_until(
        std::min(partial_free_at, now + std::chrono::milliseconds(LOCAL_HOST_IPC_PARTIAL_FRAME_MS)));
    now = std::max(Clock::now(), partial_free_at);
    if (!Holds_Unread(*partial, now)) chosen = partial;
  }
  if (chosen == nullptr) return false;
  Close_Channel(chosen->PeerPort);
  return true;
}

LocalHostIPC::Channel* LocalHostIPC::Find_Or_Open(uint16_t peer_port, bool announced,
                                                  AnnounceRound* round) {
  auto found = Channels.find(peer_port);
  if (found != Channels.end()) {
    Channel& channel = *found->second;
    // A channel whose rings could not be opened tries again (the peer may have let go
    // of the files that were refused).
    if (channel.OpenFailed && (announced || Clock::now() >= channel.RetryAt) &&
        Reopen(channel, announced) == OpenResult::FAILED && round != nullptr) {
      ++round->FailedOpens;
      if (round->FirstExpression == nullptr) round->FirstExpression = "false";
    }
    return &channel;
  }
  if (Channels.size() >= LOCAL_HOST_IPC_MAX_CHANNELS && !Make_Room()) {
    if (round != nullptr) {
      ++round->NoRoom;
      if (round->FirstExpression == nullptr) round->FirstExpression = "false";
      return nullptr;
    }
    uint32_t since = 0;
    if (Reports.Admit("full", Clock::now(), since)) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "LocalHostIPC: no channel to %d: all %u channels have carried datagrams (%u "
                    "sends refused since the last report)",
                    int(peer_port), unsigned(LOCAL_HOST_IPC_MAX_CHANNELS), unsigned(since));
      Assert_Handler_Mask("false", __FILE__, __LINE__, NETWORK_FACILITY, text, false);
    }
    return nullptr;
  }
  auto made = std::make_unique<Channel>();
  made->PeerPort = peer_port;
  made->FromAnnouncement = announced;
  Channel* channel = Channels.try_emplace(peer_port, std::move(made)).first->second.get();
  if (Reopen(*channel, announced) == OpenResult::FAILED && round != nullptr) {
    ++round->FailedOpens;
    if (round->FirstExpression == nullptr) {
      round->FirstExpression = channel->PeerEvent.Is_Open() ? "false" : "chan.ThreadEvent != NULL";
    }
  }
  return channel;
}

LocalHostIPC::Channel* LocalHostIPC::Get_Channel(uint16_t peer_port) {
  KW_ASSERT_EX(peer_port != Port, "port != Port", NETWORK_FACILITY, nullptr, false);
  if (peer_port == Port) return nullptr;
  return Find_Or_Open(peer_port, false, nullptr);
}

void LocalHostIPC::Announce(Channel& channel) {
  if (channel.Announced) return;
  // Held only for the write: a peer that lets its announce ring go (cut short under it)
  // then makes a new one.
  if (!Open_Shared_Memory_Ring(Announce_Name(channel.PeerPort).c_str(), channel.PeerAnnounceRing,
                               LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    return;
  }
  uint8_t port[2];
  std::memcpy(port, &Port, sizeof port);
  const uint32_t sent = Write_Shared_Memory_Ring(channel.PeerAnnounceRing, port, sizeof port,
                                                 LOCAL_HOST_IPC_ANNOUNCE_WAIT_MS);
  Let_Go(channel.PeerAnnounceRing);
  if (sent != sizeof port) {
    Report(channel, "sent == sizeof(Port)", "announce",
           "the announcement did not go into the peer's announce ring");
  }
  channel.Announced = sent == sizeof port;
}

void LocalHostIPC::Reopen_Announce_Ring() {
  const Clock::time_point now = Clock::now();
  if (now < AnnounceRetryAt) return;
  AnnounceRetryAt = now + std::chrono::milliseconds(LOCAL_HOST_IPC_REOPEN_MS);
  Let_Go(AnnounceRing);
  if (Open_Shared_Memory_Ring(Announce_Name(Port).c_str(), AnnounceRing, LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    return;
  }
  uint32_t since = 0;
  if (!Reports.Admit("announce ring", now, since)) return;
  char text[512];
  std::snprintf(text, sizeof text,
                "LocalHostIPC: port %d: the announce ring cannot be opened (%s; %u attempts since "
                "the last report)",
                int(Port), Get_Last_Shared_Memory_Ring_Failure().c_str(), unsigned(since));
  Assert_Handler_Mask("false", __FILE__, __LINE__, NETWORK_FACILITY, text, false);
}

int32_t LocalHostIPC::Send_To(const void* data, int32_t length, const IPAddressClass& destination) {
  if (data == nullptr || length <= 0) return 0;
  Channel* channel = Get_Channel(destination.Get_Port());
  if (channel == nullptr || channel->OpenFailed || !Is_Shared_Memory_Ring_Open(channel->SendRing)) {
    return -1;
  }
  Announce(*channel);
  SharedMemoryRingStruct& ring = channel->SendRing;
  const uint64_t needed = uint64_t(length) + LOCAL_HOST_IPC_FRAME_HEADER;
  const uint32_t used = Get_Shared_Memory_Ring_Used(ring);
  const uint32_t capacity = Get_Shared_Memory_Ring_Capacity(ring);
  if (Is_Broken(ring)) {
    Close_Broken_Channel(*channel, ring);
    return -1;
  }
  if (capacity < used || capacity - used < needed) return -1;
  const uint32_t frame_length = uint32_t(length);
  uint8_t header[LOCAL_HOST_IPC_FRAME_HEADER];
  std::memcpy(header, &frame_length, sizeof header);
  const uint32_t written = Write_Shared_Memory_Ring_Unlocked(ring, header, sizeof header);
  if (written != sizeof header) {
    if (Is_Broken(ring)) {
      Close_Broken_Channel(*channel, ring);
    } else {
      Report(*channel, "res == sizeof(DWORD)", "header", "a frame length could not be written");
    }
    return -1;
  }
  const uint32_t sent = Write_Shared_Memory_Ring_Unlocked(ring, data, frame_length);
  if (Is_Broken(ring)) {
    Close_Broken_Channel(*channel, ring);
    return -1;
  }
  if (sent != frame_length) {
    Report(*channel, "data_len == send_result", "payload", "a frame's payload could not be written");
    return -1;
  }
  channel->Carried = true;
  channel->LastUse = ++UseCounter;
  // A frame behind unread ones needs no wake of its own: the reader reads it in the
  // pass that reads them, since a pass reads until the rings are empty.
  if (Get_Shared_Memory_Ring_Used(ring) <= needed) channel->PeerEvent.Set();
  return length;
}

bool LocalHostIPC::Take_Announcements() {
  const uint32_t used = Get_Shared_Memory_Ring_Used(AnnounceRing);
  if (used < sizeof(uint16_t)) return true;
  uint8_t bytes[sizeof Pending];
  const uint32_t wanted = std::min<uint32_t>(sizeof bytes, used & ~1u);
  const uint32_t read = Read_Shared_Memory_Ring(AnnounceRing, bytes, wanted, LOCAL_HOST_IPC_ANNOUNCE_WAIT_MS);
  if (read == 0) {
    uint32_t since = 0;
    if (Reports.Admit("announce read", Clock::now(), since)) {
      Assert_Handler_Mask("bread == sizeof(port)", __FILE__, __LINE__, NETWORK_FACILITY,
                          "LocalHostIPC: the announce ring could not be read", false);
    }
    // Busy (or cut, which the next call finds): tried again by the next pass.
    return false;
  }
  // Another reader in the ring can leave an odd count: the odd byte is dropped.
  PendingCount = read / sizeof(uint16_t);
  PendingNext = 0;
  std::memcpy(Pending, bytes, PendingCount * sizeof(uint16_t));
  return true;
}

bool LocalHostIPC::Accept_Announced_Ports() {
  // Cut short under us (or never opened): made anew, since senders hold it only while
  // they write. Announcements already read are still handled.
  if (!Is_Shared_Memory_Ring_Open(AnnounceRing) || Is_Shared_Memory_Ring_Truncated(AnnounceRing)) {
    if (!Event.Is_Open()) return false;  // no port
    Reopen_Announce_Ring();
  }
  AnnounceRound round;
  bool read = false;
  bool left = false;
  uint32_t handled = 0;
  uint32_t opens = 0;
  for (;;) {
    if (PendingNext == PendingCount) {
      PendingNext = PendingCount = 0;
      if (read) {
        left = Get_Shared_Memory_Ring_Used(AnnounceRing) >= sizeof(uint16_t);
        break;
      }
      read = true;
      if (!Take_Announcements()) {
        left = true;
        break;
      }
      if (PendingCount == 0) break;
    }
    if (handled == LOCAL_HOST_IPC_ANNOUNCEMENTS_PER_CALL) {
      left = true;
      break;
    }
    const uint16_t port = Pending[PendingNext];
    if (port == 0 || port == Port) {
      ++round.BadPorts;
      if (round.FirstExpression == nullptr) round.FirstExpression = "port && port != Port";
    } else {
      auto found = Channels.find(port);
      const bool known = found != Channels.end();
      if (known ? found->second->OpenFailed : LocalHostEventClass::Is_Held(Event_Name(port).c_str())) {
        // Opens (and the closes that make room) are the costly part.
        if (opens == LOCAL_HOST_IPC_OPENS_PER_CALL) {
          left = true;
          break;
        }
        ++opens;
        Find_Or_Open(port, true, &round);
      } else if (!known) {
        ++round.NoLiveEvent;
        if (round.FirstExpression == nullptr) round.FirstExpression = "chan.ThreadEvent != NULL";
      }
    }
    ++PendingNext;
    ++handled;
    ++AnnouncementsHandled;
  }
  Report_Round(round);
  return left;
}

void LocalHostIPC::Report_Round(const AnnounceRound& round) {
  Unreported.BadPorts += round.BadPorts;
  Unreported.NoLiveEvent += round.NoLiveEvent;
  Unreported.NoRoom += round.NoRoom;
  Unreported.FailedOpens += round.FailedOpens;
  if (Unreported.FirstExpression == nullptr) Unreported.FirstExpression = round.FirstExpression;
  if (Unreported.FirstExpression == nullptr) return;
  uint32_t rounds = 0;
  if (!Reports.Admit("announcements", Clock::now(), rounds)) return;
  char text[384];
  std::snprintf(text, sizeof text,
                "LocalHostIPC: port %d: announcements without a channel in %u rounds: %u of port 0 "
                "or our own, %u without a live peer event, %u with no room (at most %u channels), "
                "%u failed opens",
                int(Port), unsigned(rounds), unsigned(Unreported.BadPorts),
                unsigned(Unreported.NoLiveEvent), unsigned(Unreported.NoRoom),
                unsigned(LOCAL_HOST_IPC_MAX_CHANNELS), unsigned(Unreported.FailedOpens));
  Assert_Handler_Mask(Unreported.FirstExpression, __FILE__, __LINE__, NETWORK_FACILITY, text, false);
  Unreported = AnnounceRound();
}

void LocalHostIPC::Drop_Bytes(SharedMemoryRingStruct& ring, uint32_t bytes) {
  uint8_t scratch[4096];
  while (bytes > 0) {
    const uint32_t piece = std::min<uint32_t>(bytes, sizeof scratch);
    if (!Read_Exactly(ring, scratch, piece)) return;
    bytes -= piece;
  }
}

int32_t LocalHostIPC::Read_Frame(Channel& channel, void* buffer, int32_t buffer_size) {
  SharedMemoryRingStruct& ring = channel.ReceiveRing;
  const uint32_t used = Get_Shared_Memory_Ring_Used(ring);
  if (Is_Broken(ring)) return RING_BROKEN;
  if (used <= LOCAL_HOST_IPC_FRAME_HEADER) {
    // Bytes short of a frame start their clock here, so that they soon stop keeping the
    // channel should they stay.
    if (used > 0) Holds_Unread(channel, Clock::now());
    return 0;
  }
  channel.PartialBytes = 0;
  uint8_t header[LOCAL_HOST_IPC_FRAME_HEADER];
  const bool read = Read_Exactly(ring, header, sizeof header);
  if (!read && Is_Broken(ring)) return RING_BROKEN;
  if (!read) {
    Report(channel, "bread == sizeof(avail)", "length", "a frame length could not be read");
    return 0;
  }
  uint32_t length = 0;
  std::memcpy(&length, header, sizeof length);
  const uint32_t payload = used - LOCAL_HOST_IPC_FRAME_HEADER;
  if (length == 0 || length > payload) {
    // A writer that breaks the frame rule: nothing in the ring can be trusted any more.
    if (!channel.CorruptReported) {
      channel.CorruptReported = true;
      Assert_Handler_Mask("(int)avail <= used", __FILE__, __LINE__, NETWORK_FACILITY,
                          LOCAL_HOST_IPC_CORRUPT_RING, false);
    }
    Drop_Bytes(ring, Get_Shared_Memory_Ring_Used(ring));
    return Is_Broken(ring) ? RING_BROKEN : FRAME_DROPPED;
  }
  if (buffer == nullptr || length > uint32_t(std::max(buffer_size, 0))) {
    Report(channel, "(int)avail <= data_len", "long", "a frame longer than the buffer was dropped");
    Drop_Bytes(ring, length);
    return Is_Broken(ring) ? RING_BROKEN : FRAME_DROPPED;
  }
  const bool copied = Read_Exactly(ring, buffer, length);
  if (!copied && Is_Broken(ring)) return RING_BROKEN;
  if (!copied) {
    Report(channel, "bread == avail", "payload", "a frame's payload could not be read");
    return FRAME_DROPPED;
  }
  channel.Active = true;
  channel.Carried = true;
  channel.LastUse = ++UseCounter;
  return int32_t(length);
}

void LocalHostIPC::Check_Ring_Files() {
  Check_Shared_Memory_Ring_File(AnnounceRing);  // a cut is handled by the next round
  uint16_t cut[LOCAL_HOST_IPC_MAX_CHANNELS];
  uint32_t count = 0;
  for (auto& [peer_port, channel] : Channels) {
    if (channel->OpenFailed || count == LOCAL_HOST_IPC_MAX_CHANNELS) continue;
    // Check_... marks a cut ring truncated; a ring already known to be cut fails too.
    const bool send_sound = Check_Shared_Memory_Ring_File(channel->SendRing);
    const bool receive_sound = Check_Shared_Memory_Ring_File(channel->ReceiveRing);
    if (!send_sound || !receive_sound) cut[count++] = peer_port;
  }
  for (uint32_t i = 0; i < count; ++i) {
    auto found = Channels.find(cut[i]);
    if (found == Channels.end()) continue;
    Channel& channel = *found->second;
    Close_Broken_Channel(channel, Is_Broken(channel.SendRing) ? channel.SendRing : channel.ReceiveRing);
  }
}

int32_t LocalHostIPC::Receive_From(void* buffer, int32_t buffer_size, IPAddressClass& source) {
  // What is left waits for the reader's next pass, which our own event brings.
  if (Accept_Announced_Ports()) Event.Set();
  const Clock::time_point now = Clock::now();
  if (now >= NextFileCheck) {
    NextFileCheck = now + std::chrono::milliseconds(LOCAL_HOST_IPC_FILE_CHECK_MS);
    Check_Ring_Files();
  }
  uint32_t drops = 0;
  for (;;) {
    Channel* broken = nullptr;
    for (auto& [peer_port, channel] : Channels) {
      int32_t length;
      while ((length = Read_Frame(*channel, buffer, buffer_size)) == FRAME_DROPPED) {
        ++FramesDropped;
        if (++drops == LOCAL_HOST_IPC_DROPS_PER_CALL) {
          Event.Set();  // the next pass goes on
          return 0;
        }
      }
      if (length == RING_BROKEN) {
        broken = channel.get();
        break;
      }
      if (length > 0) {
        source = IPAddressClass(IP_LOOPBACK_ADDRESS, peer_port);
        return length;
      }
    }
    if (broken == nullptr) {
      if (EmptyReadHookStruct* hook = g_empty_read_hook.load()) hook->Hook(hook->Context);
      return 0;
    }
    // The scan starts again without it: the other channels may hold datagrams.
    Close_Broken_Channel(*broken, broken->ReceiveRing);
  }
}

void LocalHostIPC::Close_Channel_Objects(Channel& channel) {
  channel.PeerEvent.Close();
  for (SharedMemoryRingStruct* ring : {&channel.SendRing, &channel.ReceiveRing, &channel.PeerAnnounceRing}) {
    Let_Go(*ring);
  }
}

void LocalHostIPC::Close_Broken_Channel(Channel& channel, const SharedMemoryRingStruct& ring) {
  uint32_t closes = 0;
  if (Reports.Admit("close", Clock::now(), closes)) Log_Close(Port, channel.PeerPort, ring, closes);
  // The peer looks at its end when woken, finds the cut and lets the files go as well.
  channel.PeerEvent.Set();
  Close_Channel(channel.PeerPort);
}

void LocalHostIPC::Close_Channel(uint16_t peer_port) {
  auto found = Channels.find(peer_port);
  if (found == Channels.end()) return;
  Close_Channel_Objects(*found->second);
  Channels.erase(found);
}

void LocalHostIPC::Close() {
  for (auto& entry : Channels) Close_Channel_Objects(*entry.second);
  Channels.clear();
  Let_Go(AnnounceRing);
  Event.Close();
}
