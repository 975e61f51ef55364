// kw_net_peer: the other process of the same-machine channel tests.
//
// Answers "ready" at start, then reads one command per line from standard input and
// answers each with one line; ends at end of input.
//
//   open <port>                 binds a LocalHostIPC to the port; answers "open".
//   send <port> <text>          sends the text to 127.0.0.1:<port>; answers "sent <result>".
//   echo <count> <seed>         receives count datagrams (waiting on the event, resetting
//                               it before draining the rings) and sends each back to its
//                               source, pausing now and then for a random time drawn from
//                               the seed; answers "echoed <n>" (fewer when a datagram does
//                               not come within the tests' process deadline).
//   badframe <writer> <reader> <length> <bytes>
//                               no channel involved: holds the event of <writer> (as a live
//                               process on that port does; kept until the process ends),
//                               announces <writer> to <reader>, writes into ring
//                               "<writer>_<reader>_LocalHostIPC" a frame header of that
//                               length and that many payload bytes, and sets the reader's
//                               event; answers "wrote".
//   flood <to> <first> <count> <ms>
//                               a stranger to the channel: holds the events of ports
//                               <first> .. <first>+<count>-1 (kept until let-go), then for
//                               <ms> milliseconds writes their ports, 128 at a time and
//                               round and round, into the announce ring of <to> whenever
//                               it has room; answers "flooding" once the first 128 went
//                               in, then "flooded <ports written>".
//   strange <to> <first> <count> <bytes>
//                               a stranger: holds the events of ports <first> ..
//                               <first>+<count>-1 and their rings "<port>_<to>_LocalHostIPC"
//                               (kept until let-go), writes <bytes> bytes short of a frame
//                               into each ring (a 4-byte frame length without its payload
//                               for 4), then announces the ports to <to>; answers "done".
//   hold-announce <to> <port>   a stranger: holds the event of <port>, announces it to <to>,
//                               then takes the mutex of the announce ring of <to> and
//                               keeps it until let-go; answers "holding" (or "failed").
//   let-go                      lets go of whatever the stranger commands hold; answers
//                               "let go".
//   listen <port> <name> <key> [local]
//                               listens for connections on 127.0.0.1:<port> with a
//                               threaded packet handler (with the same-machine channel on
//                               when "local" follows), named <name>, with security
//                               from the hexadecimal <key> ("-" for none); answers
//                               "listening" (or "failed" when the port cannot be bound),
//                               then echoes every guaranteed packet of the connection
//                               it accepts until the peer signs off or the process
//                               deadline passes; answers "served <n>".
//   manager <udp|tcp> <port> <name>
//                               a connection manager named <name> listening on
//                               127.0.0.1:<port> over its own handler; answers "listening"
//                               (or "failed"), then echoes every guaranteed packet of its
//                               connections until one closes or the process deadline
//                               passes; answers "served <n>".
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KWNet/Connection.h"
#include "KWNet/ConnectionManager.h"
#include "KWNet/LocalHostIPC.h"
#include "testing/KWNet/NetTestSupport.h"
#include "KWNet/PacketHandler.h"
#include "platform/NamedObjects.h"
#include "testing/TestDeadlines.h"

namespace {

LocalHostIPC Channel_Object;

uint32_t Echo(uint32_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> buffer(65536);
  KWHandle event = Channel_Object.Get_Event().Get_Wait_Handle();
  uint32_t echoed = 0;
  while (echoed < count) {
    if (Wait_For_Handle(&event, test_wait::PROCESS_EVENT_MS) != WAIT_OBJECT_0) break;
    Channel_Object.Get_Event().Reset();
    IPAddressClass source;
    int32_t length;
    while (echoed < count &&
           (length = Channel_Object.Receive_From(buffer.data(), int32_t(buffer.size()), source)) > 0) {
      if (random() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
      while (Channel_Object.Send_To(buffer.data(), length, source) < 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));  // the ring is full
      }
      ++echoed;
    }
  }
  return echoed;
}

void Bad_Frame(uint16_t writer, uint16_t reader, uint32_t length, uint32_t bytes) {
  static LocalHostEventClass writer_event;
  writer_event.Open(LocalHostIPC::Event_Name(writer).c_str());
  SharedMemoryRingStruct announce;
  if (Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(reader).c_str(), announce, LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    Write_Shared_Memory_Ring(announce, &writer, sizeof writer, test_wait::PROCESS_EVENT_MS);
    Close_Shared_Memory_Ring(announce);
  }
  SharedMemoryRingStruct ring;
  if (Open_Shared_Memory_Ring(LocalHostIPC::Ring_Name(writer, reader).c_str(), ring, LOCAL_HOST_IPC_RING_SIZE)) {
    Write_Shared_Memory_Ring_Unlocked(ring, &length, sizeof length);
    const std::vector<uint8_t> payload(bytes, 0xA5);
    if (bytes > 0) Write_Shared_Memory_Ring_Unlocked(ring, payload.data(), bytes);
    Close_Shared_Memory_Ring(ring);
  }
  LocalHostEventClass event;
  if (event.Open(LocalHostIPC::Event_Name(reader).c_str())) event.Set();
}

// What the stranger commands hold until let-go.
std::vector<std::unique_ptr<LocalHostEventClass>> Held_Events;
std::vector<SharedMemoryRingStruct> Held_Rings;
SharedMemoryRingStruct Held_Announce_Ring;
bool Announce_Mutex_Held = false;

bool Hold_Events(uint32_t first, uint32_t count) {
  for (uint32_t port = first; port < first + count; ++port) {
    Held_Events.push_back(std::make_unique<LocalHostEventClass>());
    if (!Held_Events.back()->Open(LocalHostIPC::Event_Name(uint16_t(port)).c_str())) return false;
  }
  return true;
}

bool Announce_Ports(uint16_t to, const std::vector<uint16_t>& ports) {
  SharedMemoryRingStruct announce;
  if (!Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(to).c_str(), announce, LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    return false;
  }
  const uint32_t bytes = uint32_t(ports.size() * sizeof(uint16_t));
  const bool written = Write_Shared_Memory_Ring(announce, ports.data(), bytes, test_wait::PROCESS_EVENT_MS) == bytes;
  Close_Shared_Memory_Ring(announce);
  return written;
}

uint32_t Flood(uint16_t to, uint32_t first, uint32_t count, uint32_t ms) {
  if (count == 0 || !Hold_Events(first, count)) return 0;
  SharedMemoryRingStruct announce;
  if (!Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(to).c_str(), announce, LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    return 0;
  }
  uint16_t chunk[128];
  uint32_t next = 0;
  uint32_t written = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    for (uint16_t& port : chunk) port = uint16_t(first + next++ % count);
    // Full: written again once the reader makes room.
    bool in = false;
    while (!(in = Write_Shared_Memory_Ring(announce, chunk, sizeof chunk, test_wait::PROCESS_EVENT_MS) ==
                  sizeof chunk) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::yield();
    }
    if (!in) break;
    written += 128;
    if (written == 128) std::cout << "flooding" << std::endl;
  }
  Close_Shared_Memory_Ring(announce);
  return written;
}

bool Strange(uint16_t to, uint32_t first, uint32_t count, uint32_t bytes) {
  if (!Hold_Events(first, count)) return false;
  std::vector<uint16_t> ports;
  const uint32_t length = 8;  // of a payload that never comes
  uint8_t short_frame[4] = {0xA5, 0xA5, 0xA5, 0xA5};
  if (bytes == 4) std::memcpy(short_frame, &length, sizeof length);
  for (uint32_t port = first; port < first + count; ++port) {
    Held_Rings.emplace_back();
    if (!Open_Shared_Memory_Ring(LocalHostIPC::Ring_Name(uint16_t(port), to).c_str(), Held_Rings.back(),
                                 LOCAL_HOST_IPC_RING_SIZE) ||
        Write_Shared_Memory_Ring_Unlocked(Held_Rings.back(), short_frame, bytes) != bytes) {
      return false;
    }
    ports.push_back(uint16_t(port));
  }
  return Announce_Ports(to, ports);
}

bool Hold_Announce(uint16_t to, uint16_t port) {
  if (!Hold_Events(port, 1) || !Announce_Ports(to, {port}) ||
      !Open_Shared_Memory_Ring(LocalHostIPC::Announce_Name(to).c_str(), Held_Announce_Ring,
                               LOCAL_HOST_IPC_ANNOUNCE_SIZE)) {
    return false;
  }
  const uint32_t had = Wait_For_Named_Mutex(Held_Announce_Ring.Mutex, test_wait::PROCESS_EVENT_MS);
  Announce_Mutex_Held = had == WAIT_OBJECT_0 || had == WAIT_ABANDONED_0;
  return Announce_Mutex_Held;
}

void Let_Go() {
  if (Announce_Mutex_Held) Release_Named_Mutex(Held_Announce_Ring.Mutex);
  Announce_Mutex_Held = false;
  Close_Shared_Memory_Ring(Held_Announce_Ring);
  for (SharedMemoryRingStruct& ring : Held_Rings) Close_Shared_Memory_Ring(ring);
  Held_Rings.clear();
  Held_Events.clear();
}

struct ListenState {
  net_test::OneAcceptedConnection Accepted;
  std::string Key;

  static ConnectionClass* Accept(const IPAddressClass&, const char*, bool, uint16_t, uint16_t*, uintptr_t user) {
    auto* self = reinterpret_cast<ListenState*>(user);
    ConnectionClass* made = self->Accepted.Make();  // one peer
    if (made != nullptr && self->Key != "-") made->Set_Security_Key(self->Key.c_str(), int32_t(self->Key.size()));
    return made;
  }
};

void Listen(uint16_t port, const std::string& name, const std::string& key, bool local) {
  net_test::Use_Loopback_Only();
  PacketHandlerClass handler;
  PacketHandlerParams params;  // as Init(port, false, true, nullptr), with the channel
  params.Reserved1 = 0;
  params.ReceiveBuffer = 32768;
  params.SendBuffer = 8192;
  params.Port = port;
  params.Threaded = 1;
  params.LocalIPC = local ? 1 : 0;
  if (!handler.Init(params)) {
    std::cout << "failed" << std::endl;
    return;
  }
  ListenState state;
  state.Key = key;
  ConnectionClass listener;
  listener.Listen(name.c_str(), &ListenState::Accept, reinterpret_cast<uintptr_t>(&state), &handler, 0);
  std::cout << "listening" << std::endl;
  uint32_t served = 0;
  const auto end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
  while (std::chrono::steady_clock::now() < end) {
    if (ConnectionClass* accepted = state.Accepted.Get()) {
      ConnectionClass& connection = *accepted;
      connection.Service();
      if (connection.Get_State() == CONNECTION_STATE_CLOSED) break;
      while (PacketClass* packet = connection.Get_Packet(nullptr)) {
        // The same payload goes back as a new guaranteed packet.
        PacketClass* echo = handler.Get_Pool()->Get_Packet();
        echo->Clear();
        const int32_t bits = packet->Get_Readable_Bits() - packet->Get_Read_Bit_Position();
        std::vector<uint8_t> bytes(size_t(bits + 7) / 8);
        packet->Get_Bit_Buffer(bytes.data(), bits);
        echo->Put_Bit_Buffer(bytes.data(), bits);
        handler.Get_Pool()->Release_Packet(packet);
        if (!connection.Send_Guaranteed(echo, nullptr)) handler.Get_Pool()->Release_Packet(echo);
        ++served;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.Accepted.Reset();
  std::cout << "served " << served << std::endl;
}

// Sends the rest of a received packet back as a new guaranteed packet.
void Echo_Packet(ConnectionClass& connection, PacketClass* packet) {
  PacketPoolClass* pool = connection.Get_Handler()->Get_Pool();
  PacketClass* echo = pool->Get_Packet();
  echo->Clear();
  const int32_t bits = packet->Get_Readable_Bits() - packet->Get_Read_Bit_Position();
  std::vector<uint8_t> bytes(size_t(bits + 7) / 8);
  packet->Get_Bit_Buffer(bytes.data(), bits);
  echo->Put_Bit_Buffer(bytes.data(), bits);
  pool->Release_Packet(packet);
  if (!connection.Send_Guaranteed(echo, nullptr)) pool->Release_Packet(echo);
}

void Manage(bool tcp, uint16_t port, const std::string& name) {
  net_test::Use_Loopback_Only();
  ConnectionManagerClass manager;
  if (!manager.Start(name.c_str(), nullptr, port, tcp, nullptr) ||
      !manager.Listen(nullptr, nullptr, nullptr, 0, tcp)) {
    std::cout << "failed" << std::endl;
    return;
  }
  std::cout << "listening" << std::endl;
  uint32_t served = 0;
  bool closed = false;
  const auto end = std::chrono::steady_clock::now() + test_wait::PROCESS_EVENT;
  while (!closed && std::chrono::steady_clock::now() < end) {
    manager.Service(nullptr, nullptr, 0, 0);
    for (ConnectionClass* connection : manager.Get_Connections()) {
      if (connection->Is_Disconnected()) closed = true;
      while (PacketClass* packet = connection->Get_Packet(nullptr)) {
        Echo_Packet(*connection, packet);
        ++served;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::cout << "served " << served << std::endl;
}

}  // namespace

int main() {
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      uint32_t port = 0;
      in >> port;
      Channel_Object.Open_Port(uint16_t(port));
      std::cout << "open" << std::endl;
    } else if (command == "send") {
      uint32_t port = 0;
      std::string text;
      in >> port >> text;
      const int32_t result = Channel_Object.Send_To(text.data(), int32_t(text.size()),
                                                    IPAddressClass(IP_LOOPBACK_ADDRESS, uint16_t(port)));
      std::cout << "sent " << result << std::endl;
    } else if (command == "echo") {
      uint32_t count = 0;
      uint32_t seed = 0;
      in >> count >> seed;
      std::cout << "echoed " << Echo(count, seed) << std::endl;
    } else if (command == "badframe") {
      uint32_t writer = 0, reader = 0, length = 0, bytes = 0;
      in >> writer >> reader >> length >> bytes;
      Bad_Frame(uint16_t(writer), uint16_t(reader), length, bytes);
      std::cout << "wrote" << std::endl;
    } else if (command == "flood") {
      uint32_t to = 0, first = 0, count = 0, ms = 0;
      in >> to >> first >> count >> ms;
      const uint32_t written = Flood(uint16_t(to), first, count, ms);
      std::cout << "flooded " << written << std::endl;
    } else if (command == "strange") {
      uint32_t to = 0, first = 0, count = 0, bytes = 0;
      in >> to >> first >> count >> bytes;
      std::cout << (bytes >= 1 && bytes <= 4 && Strange(uint16_t(to), first, count, bytes) ? "done" : "failed")
                << std::endl;
    } else if (command == "hold-announce") {
      uint32_t to = 0, port = 0;
      in >> to >> port;
      std::cout << (Hold_Announce(uint16_t(to), uint16_t(port)) ? "holding" : "failed") << std::endl;
    } else if (command == "let-go") {
      Let_Go();
      std::cout << "let go" << std::endl;
    } else if (command == "listen") {
      uint32_t port = 0;
      std::string name;
      std::string key;
      std::string local;
      in >> port >> name >> key >> local;
      Listen(uint16_t(port), name, key, local == "local");
    } else if (command == "manager") {
      std::string kind;
      uint32_t port = 0;
      std::string name;
      in >> kind >> port >> name;
      Manage(kind == "tcp", uint16_t(port), name);
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  Let_Go();
  Channel_Object.Close();
  return 0;
}
