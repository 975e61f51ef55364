// LocalHostIPC: datagrams between processes of this machine without the network
// stack. Each process binds the object to its UDP port; a datagram for 127.0.0.1 and
// another port goes into a shared-memory ring of the two ports and the receiver's named
// event is set. The UDP handler waits on that event beside its socket.
//
// Names (the system's own texts):
//   "LocalHostIPC_%d"          the event of a port (LocalHostEvent.h)
//   "LocalHostIPCAnnounce_%d"  the announce ring of a port, 2048 bytes, locked forms:
//                              a sender writes its 16-bit port there once per channel
//   "%d_%d_LocalHostIPC"       the data ring written by the first port for the second,
//                              0x80000 bytes, unlocked forms (one writer, one reader)
// A frame in a data ring is a 32-bit little-endian payload length, then the payload.
// The writer adds the two to the ring's used count in two steps, so a reader that sees
// more than 4 bytes has the whole first frame.
//
// Wakes: a reader resets its event, then calls Receive_From until it gives 0. So a
// sender sets the event only for a frame that finds nothing unread before it in the
// ring: a frame behind unread ones is read in the same pass as they are. (Another
// writer in the ring makes the sender's own writes fail; see SharedMemoryRing.h.)
//
// Outside bytes: any process of the user can write a ring. A frame length of 0 or above
// the bytes in the ring marks the ring corrupt: all its bytes are read and dropped, the
// first time reported (non-fatal assert), and the channel stays open. A ring whose
// file another process cut short under the mapping (SharedMemoryRing.h: the fault is
// caught, no system call per access) closes the channel with a log line giving the reason; the next datagram to that port
// or its next announcement opens it again (on a new file once both sides have let the
// old one go), and a channel whose rings could not be opened is tried again. A sound frame
// longer than the receiver's buffer is read and dropped. Announced ports of 0 or our
// own are reported and skipped.
//
// Thread safety: none; the UDP handler calls it under its socket lock.
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/FixedContainers.h"
#include "KWCore/SharedMemoryRing.h"
#include "KWNet/IPAddress.h"
#include "KWNet/LocalHostEvent.h"

inline constexpr uint32_t LOCAL_HOST_IPC_RING_SIZE = 0x80000;
inline constexpr uint32_t LOCAL_HOST_IPC_ANNOUNCE_SIZE = 2048;
inline constexpr uint32_t LOCAL_HOST_IPC_FRAME_HEADER = 4;
// How long an announcement waits for another process holding the announce ring.
inline constexpr uint32_t LOCAL_HOST_IPC_ANNOUNCE_WAIT_MS = 5000;
// How long a reader waits for a writer that has raised the used count but not yet
// moved its offset (the ring reads nothing in between).
inline constexpr uint32_t LOCAL_HOST_IPC_READ_WAIT_MS = 5000;
// Reported (once per channel) when a ring holds a frame length it cannot hold.
inline constexpr char LOCAL_HOST_IPC_CORRUPT_RING[] = "LocalHostIPC: corrupt frame length in receive ring";

class LocalHostIPC {
 public:
  struct Channel {
    SharedMemoryRingStruct SendRing;     // own port first
    SharedMemoryRingStruct ReceiveRing;  // peer port first
    SharedMemoryRingStruct PeerAnnounceRing;
    LocalHostEventClass PeerEvent;
    uint16_t OwnPort = 0;
    uint16_t PeerPort = 0;
    bool Direction = false;  // the peer's port is below ours
    uint32_t RingSize = 0;
    bool Announced = false;
    bool Active = false;
    bool CorruptReported = false;
  };

  LocalHostIPC() = default;
  virtual ~LocalHostIPC();
  LocalHostIPC(const LocalHostIPC&) = delete;
  LocalHostIPC& operator=(const LocalHostIPC&) = delete;

  // Binds to the port: creates its event and announce ring (failures are reported
  // through the assert handler; the object goes on without them).
  void Open_Port(uint16_t port);
  // Bytes sent; -1 when the ring lacks room for the frame (or cannot be opened); 0 for
  // an empty datagram, which is not sent.
  int32_t Send_To(const void* data, int32_t length, const IPAddressClass& destination);
  // One datagram into the buffer: its length, with 127.0.0.1 and the peer's port as the
  // source; 0 when nothing is pending.
  int32_t Receive_From(void* buffer, int32_t buffer_size, IPAddressClass& source);
  void Close();
  void Close_Channel(uint16_t peer_port);
  // Finds or opens the channel; null for our own port.
  Channel* Get_Channel(uint16_t peer_port);
  bool Is_Local_Peer(const IPAddressClass& address) const {
    return address.Get_Address() == IP_LOOPBACK_ADDRESS && address.Get_Port() != Port;
  }

  uint16_t Get_Port() const { return Port; }
  LocalHostEventClass& Get_Event() { return Event; }
  uint32_t Get_Ring_Size() const { return RingSize; }
  void Set_Ring_Size(uint32_t bytes) { RingSize = bytes; }
  uint32_t Get_Channel_Count() const { return Channels.size(); }

  // Tests: called, process-wide, each time Receive_From finds nothing (the last read of
  // a drain), before it returns; a test writes a frame there to hit the moment between
  // that read and the caller's next look at the event. Null turns it off.
  using EmptyReadHook = void (*)(void* context);
  static void Set_Empty_Read_Hook(EmptyReadHook hook, void* context);

  // The names of the objects (for tests and the peer program).
  static KW_string Event_Name(uint16_t port);
  static KW_string Announce_Name(uint16_t port);
  static KW_string Ring_Name(uint16_t writer_port, uint16_t reader_port);

 private:
  void Announce(Channel& channel);
  void Accept_Announced_Ports();
  bool Open_Channel(uint16_t own_port, uint16_t peer_port, bool direction, uint32_t ring_size,
                    Channel& channel);
  static void Close_Channel_Objects(Channel& channel);
  // Logs why (the ring's state) and closes the channel; a later datagram or
  // announcement opens it again.
  void Close_Broken_Channel(Channel& channel, const SharedMemoryRingStruct& ring);
  // Reads and drops `bytes` bytes of the ring.
  static void Drop_Bytes(SharedMemoryRingStruct& ring, uint32_t bytes);
  // One frame of the channel's receive ring: its length, 0 when it has none, -1 when a
  // frame was dropped (look again).
  int32_t Read_Frame(Channel& channel, void* buffer, int32_t buffer_size);

  uint16_t Port = 0;
  uint32_t RingSize = LOCAL_HOST_IPC_RING_SIZE;
  LocalHostEventClass Event;
  SharedMemoryRingStruct AnnounceRing;
  FixedHashMap<uint16_t, std::unique_ptr<Channel>, 16, 17> Channels;
};
