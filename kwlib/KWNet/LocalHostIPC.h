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
// first time reported (non-fatal assert), and the channel stays open. A sound frame
// longer than the receiver's buffer is read and dropped. One Receive_From drops at most
// LOCAL_HOST_IPC_DROPS_PER_CALL frames; past that it gives 0 with our own event set, and
// the reader's next pass goes on.
//
// Cut files: a ring whose file another process cut short under the mapping
// (SharedMemoryRing.h: the fault is caught, no system call per access) closes the
// channel with a log line giving the reason. A cut is found by the access that meets
// it, and Receive_From also compares both ring files of every channel with their
// mappings at most every LOCAL_HOST_IPC_FILE_CHECK_MS. The side that closes sets the
// peer's event, so that the peer looks at its own end and lets the cut files go too;
// the next datagram to that port or its next announcement opens the channel again, on
// a new file once both sides have let the old one go. Until then the open fails: it is
// reported once per channel and cut, the peer's event is set again at each attempt, and
// attempts are LOCAL_HOST_IPC_REOPEN_MS apart (sends in between give -1), except that an
// announcement of the peer, which has just made its end anew, is an attempt at once.
// The peer may have written meanwhile and set our event for a pass that could not read
// the channel, and later frames behind those set none: a channel opened again over
// unread bytes sets our own event. (Neither end keeps a mapping of a file the other has
// replaced: a file is removed only by its last holder, and a cut one cannot be mapped.)
// A sender holds the peer's announce ring only while it writes its announcement, so our
// own announce ring, found cut, is let go and made anew at once (again at most every
// LOCAL_HOST_IPC_REOPEN_MS while that fails); an announcement that was unread in the cut
// file is lost with it, one written into it fails and is written again.
//
// Announcements: any process of the user can write an announce ring. An announced port
// gets a channel only when its event exists and a live process holds it
// (LocalHostEventClass::Is_Held). The table holds at most LOCAL_HOST_IPC_MAX_CHANNELS
// channels; a new one then takes the place of the least recently used channel that has
// never carried a datagram nor holds one unread (those opened from announcements first),
// and without such a channel the announcement (or the send to a new port) is refused.
// A sender announces in the send that writes its first frame, so a channel let go this
// way is one whose peer never sent it anything. Bytes short of a frame (fewer than 5)
// that stay unchanged for LOCAL_HOST_IPC_PARTIAL_FRAME_MS are no unread datagram: a
// sound writer adds a frame's payload right after its length. When only such bytes keep
// every place, the open waits for the oldest of them to reach that age (at most that
// long). Each round of announcements (one Receive_From) writes at most one report of
// what it refused or failed to open (bad ports, no live event, no room, failed opens),
// and such reports at most one per LOCAL_HOST_IPC_REPORT_INTERVAL_MS, each with the
// counts since the last.
// Other reports that ring bytes can repeat (frames longer than the buffer, reads and
// writes that fail, a failed announcement) are limited the same way per channel and
// cause, and the log lines of channels closed for a cut file per object.
//
// A writer can fill the announce ring as fast as it is read, so one Receive_From does a
// bounded share of the work: it waits at most LOCAL_HOST_IPC_ANNOUNCE_WAIT_MS for the
// ring's mutex (one read), handles at most LOCAL_HOST_IPC_ANNOUNCEMENTS_PER_CALL
// announcements and opens at most LOCAL_HOST_IPC_OPENS_PER_CALL channels for them (new
// ones, ones that take another's place, ones opened again); the rest is kept, in the
// ring or in a list of at most one call's announcements, and our own event is set so
// that the reader's next pass goes on with it. The channels' datagrams are read in every
// call. A send's announcement also waits at most LOCAL_HOST_IPC_ANNOUNCE_WAIT_MS; one
// that did not go in is tried again by the next send.
//
// Thread safety: none; the UDP handler calls it under its socket lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "KWCore/FixedContainers.h"
#include "KWCore/SharedMemoryRing.h"
#include "KWLive/RepeatedLineLimiter.h"
#include "KWNet/IPAddress.h"
#include "KWNet/LocalHostEvent.h"

inline constexpr uint32_t LOCAL_HOST_IPC_RING_SIZE = 0x80000;
inline constexpr uint32_t LOCAL_HOST_IPC_ANNOUNCE_SIZE = 2048;
inline constexpr uint32_t LOCAL_HOST_IPC_FRAME_HEADER = 4;
// How long a send's announcement, and a Receive_From's read of its announcements, wait
// for another process holding that announce ring (once per call; the mutex is held for
// a copy of a few bytes, so only a stalled or hostile holder keeps it longer).
inline constexpr uint32_t LOCAL_HOST_IPC_ANNOUNCE_WAIT_MS = 10;
// The most announcements one Receive_From handles.
inline constexpr uint32_t LOCAL_HOST_IPC_ANNOUNCEMENTS_PER_CALL = 64;
// The most channels one Receive_From opens for announcements (each open makes or maps
// two ring files, and may close another channel to make room).
inline constexpr uint32_t LOCAL_HOST_IPC_OPENS_PER_CALL = 1;
// The most frames one Receive_From drops (frames longer than the buffer, or a ring found
// corrupt); a writer can add them as fast as they are dropped.
inline constexpr uint32_t LOCAL_HOST_IPC_DROPS_PER_CALL = 1024;
// How long bytes short of a frame may stay unchanged in a receive ring and still count as
// a datagram being written.
inline constexpr uint32_t LOCAL_HOST_IPC_PARTIAL_FRAME_MS = 20;
// How long a reader waits for a writer that has raised the used count but not yet
// moved its offset (the ring reads nothing in between).
inline constexpr uint32_t LOCAL_HOST_IPC_READ_WAIT_MS = 5000;
// The most channels one object keeps (each: two ring files with their mutex files, the
// mappings and the peer's event).
inline constexpr uint32_t LOCAL_HOST_IPC_MAX_CHANNELS = 32;
// A channel whose rings could not be opened is tried again no sooner than this.
inline constexpr uint32_t LOCAL_HOST_IPC_REOPEN_MS = 100;
// How often Receive_From compares the channels' ring files with their mappings.
inline constexpr uint32_t LOCAL_HOST_IPC_FILE_CHECK_MS = 100;
// Reports that outside bytes can repeat: at most one per this interval and cause.
inline constexpr uint32_t LOCAL_HOST_IPC_REPORT_INTERVAL_MS = 1000;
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
    // Opened for an announcement (not for a send of ours).
    bool FromAnnouncement = false;
    // A datagram went out or came in on it.
    bool Carried = false;
    // When it was last opened or carried a datagram (the object's use counter).
    uint64_t LastUse = 0;
    // Bytes short of a frame seen in the receive ring (0: none), and since when they have
    // stood there unchanged.
    uint32_t PartialBytes = 0;
    std::chrono::steady_clock::time_point PartialSince;
    // Its rings could not be opened: when to try again, and whether that was reported.
    bool OpenFailed = false;
    bool OpenFailureReported = false;
    std::chrono::steady_clock::time_point RetryAt;
    RepeatedLineLimiter Reports{std::chrono::milliseconds(LOCAL_HOST_IPC_REPORT_INTERVAL_MS)};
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
  // Finds or opens the channel; null for our own port and when the table is full of
  // channels that cannot be let go (see above). A channel whose rings are not open
  // (yet) is returned as it is.
  Channel* Get_Channel(uint16_t peer_port);
  bool Is_Local_Peer(const IPAddressClass& address) const {
    return address.Get_Address() == IP_LOOPBACK_ADDRESS && address.Get_Port() != Port;
  }

  uint16_t Get_Port() const { return Port; }
  LocalHostEventClass& Get_Event() { return Event; }
  uint32_t Get_Ring_Size() const { return RingSize; }
  void Set_Ring_Size(uint32_t bytes) { RingSize = bytes; }
  uint32_t Get_Channel_Count() const { return Channels.size(); }
  // Announcements handled, channels opened (again) and frames dropped since construction;
  // for tests and diagnostics.
  uint64_t Get_Announcements_Handled() const { return AnnouncementsHandled; }
  uint64_t Get_Channel_Opens() const { return ChannelOpens; }
  uint64_t Get_Frames_Dropped() const { return FramesDropped; }
  // The channel to the port when there is one (opens nothing); for tests and diagnostics.
  const Channel* Find_Channel(uint16_t peer_port) const {
    auto found = Channels.find(peer_port);
    return found == Channels.end() ? nullptr : found->second.get();
  }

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
  // Why an announcement got no channel, counted over a round.
  struct AnnounceRound {
    uint32_t BadPorts = 0;
    uint32_t NoLiveEvent = 0;
    uint32_t NoRoom = 0;
    uint32_t FailedOpens = 0;
    const char* FirstExpression = nullptr;
  };

  void Announce(Channel& channel);
  // Handles announcements within the bounds above; true when some are left for later.
  bool Accept_Announced_Ports();
  // Reads up to a call's share of announcements into the pending list (one wait for the
  // ring's mutex); false when the ring holds some that could not be read.
  bool Take_Announcements();
  // Our announce ring again after a cut (or a failed open), at most every
  // LOCAL_HOST_IPC_REOPEN_MS; a failure is reported at most once a report interval.
  void Reopen_Announce_Ring();
  void Report_Round(const AnnounceRound& round);
  bool Open_Channel(uint16_t own_port, uint16_t peer_port, bool direction, uint32_t ring_size,
                    Channel& channel);
  // Finds the channel or opens it (announced: for an announcement, whose port has a live
  // event); `round` counts a refusal or a failed open of an announcement. A channel whose
  // rings could not be opened is tried again once LOCAL_HOST_IPC_REOPEN_MS have passed,
  // and at once for an announcement (the peer has just opened its end). Null when
  // refused.
  Channel* Find_Or_Open(uint16_t peer_port, bool announced, AnnounceRound* round);
  // (Re)opens the rings of a channel in the table (announced: for an announcement, whose
  // round reports a failure and whose receive pass reads the channel). A failure is
  // reported only the first time since the channel was last open. Opened over unread
  // bytes outside a receive pass, it sets our own event.
  enum class OpenResult { OPENED, FAILED, FAILED_AGAIN };
  OpenResult Reopen(Channel& channel, bool announced);
  // Lets the least recently used channel that never carried a datagram go; false when
  // there is none.
  bool Make_Room();
  // Whether the channel's receive ring holds what must not be lost: the start of a frame,
  // or bytes short of one that have not yet stood LOCAL_HOST_IPC_PARTIAL_FRAME_MS
  // unchanged. `free_at` (when not null) receives when such bytes stop counting.
  bool Holds_Unread(Channel& channel, std::chrono::steady_clock::time_point now,
                    std::chrono::steady_clock::time_point* free_at = nullptr);
  // Compares every channel's ring files with their mappings (one system call each).
  void Check_Ring_Files();
  // A limited report of the channel (see above).
  void Report(Channel& channel, const char* expression, const char* cause, const char* problem);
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
  uint64_t UseCounter = 0;
  std::chrono::steady_clock::time_point AnnounceRetryAt;
  std::chrono::steady_clock::time_point NextFileCheck;
  // Round reports and refused sends; their counts since the last line written.
  RepeatedLineLimiter Reports{std::chrono::milliseconds(LOCAL_HOST_IPC_REPORT_INTERVAL_MS)};
  AnnounceRound Unreported;
  // Announcements read from the ring and not yet handled: Pending[PendingNext ..
  // PendingCount).
  uint16_t Pending[LOCAL_HOST_IPC_ANNOUNCEMENTS_PER_CALL] = {};
  uint32_t PendingCount = 0;
  uint32_t PendingNext = 0;
  uint64_t AnnouncementsHandled = 0;
  uint64_t ChannelOpens = 0;
  uint64_t FramesDropped = 0;
};
