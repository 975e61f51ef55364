// kw_ipc_peer: the other process of the instance-lock and IPC tests.
//
// Reads one command per line from standard input and answers each with one line on
// standard output; ends at end of input or "exit". The peer works one channel at a
// time, opened by "open"; received test messages collect in an inbox (see
// IPCTestMessages.h), checked as they arrive.
//
//   lock <name> <count>        Acquire_Instance_Lock_Index; answers the index.
//   pid                        answers the process id.
//   open <channel> [index]     Open_IPC_Channel (no index) or Open_Channel with the
//                              index; answers "ok" or "fail".
//   role                       answers "up" (reads _UP) or "down".
//   remote                     answers the channel's RemotePID.
//   send <first> <count> <len> sends count test messages numbered from first with
//                              texts of len bytes; answers "sent <pending bytes>".
//   recv <count> <ms>          pumps the channel until the inbox holds count messages
//                              or ms pass; answers "got <n> <first> <last> <in order>
//                              <bad>" and empties the inbox.
//   exchange <count> <len>     sends count messages numbered from 0 while receiving
//                              count; answers like recv once both are done (or after
//                              twice the tests' process deadline) and nothing is left
//                              to flush.
//   hello <pid> <hash>         sends a hello with that process id (0: our own) and
//                              protocol hash ("-": the right one); answers "sent".
//   partial <len>              pumps until nothing is pending, writes the first half of
//                              a container with one test message of text length len
//                              straight into the outgoing ring, answers "partial" and
//                              dies (SIGKILL).
//   garbage <ring> <bytes>     opens the ring named <ring> and writes that many bytes of
//                              0xA5 into it, no channel involved; answers "wrote <n>".
//   header <ring> <body>       opens the ring named <ring> and writes into it, no channel
//                              involved, a container header announcing a body of that
//                              many bytes (and nothing else); answers "wrote <n>".
//   flood <count> <len>        sends count test messages numbered from 0, never more
//                              than one default ring's worth queued (it waits for the
//                              reader, pumping); answers "flooded <n>" once nothing is
//                              left to flush (or once the reader has taken nothing for the
//                              process deadline).
//   isopen                     answers "open" or "closed" (the IPC system may close it).
//   close                      Close_IPC_Channel; answers "closed".
//   die                        ends the process at once with SIGKILL (no answer).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/SharedMemoryRing.h"
#include "KWLive/Container.h"
#include "KWLive/IPCSystem.h"
#include "KWLive/InstanceLock.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/MsgID.h"
#include "testing/KWLive/helpers/IPCTestMessages.h"
#include "testing/TestDeadlines.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Inbox {
  std::vector<int32_t> Values;
  uint32_t Bad = 0;  // messages that were not consistent test messages

  std::string Summary() const {
    bool in_order = true;
    for (size_t i = 1; i < Values.size(); ++i) in_order &= Values[i] == Values[i - 1] + 1;
    std::string text = "got " + std::to_string(Values.size());
    text += Values.empty() ? " - -" : " " + std::to_string(Values.front()) + " " +
                                          std::to_string(Values.back());
    text += in_order ? " 1 " : " 0 ";
    return text + std::to_string(Bad);
  }
};

class Peer {
 public:
  bool Run_Command(const std::string& line);

 private:
  void Answer(const std::string& line) { std::cout << line << '\n' << std::flush; }
  IPCSystemClass& System() { return *IPCSystemClass::Get(); }
  // Takes every waiting message of the channel into the inbox.
  void Pump();
  void Open(std::istringstream& in);
  void Send(std::istringstream& in);
  void Receive(std::istringstream& in);
  void Exchange(std::istringstream& in);
  void Hello(std::istringstream& in);
  void Partial(std::istringstream& in);
  void Garbage(std::istringstream& in);
  void Header(std::istringstream& in);
  void Flood(std::istringstream& in);

  NameRefClass Channel;
  Inbox Received;
};

void Peer::Pump() {
  while (RefCountPtr<BaseMessage> message = System().Get_Next_Message(Channel)) {
    int32_t value = 0;
    if (Check_IPC_Test_Message(message.Get(), &value)) {
      Received.Values.push_back(value);
    } else {
      ++Received.Bad;
    }
  }
}

void Peer::Open(std::istringstream& in) {
  std::string name;
  in >> name;
  Channel = NameRefClass(name);
  int32_t index = -1;
  bool opened;
  if (in >> index) {
    IPCChannelSettingsStruct settings;
    settings.Name = Channel;
    settings.Index = index;
    opened = System().Open_Channel(settings);
  } else {
    opened = System().Open_IPC_Channel(Channel);
  }
  Answer(opened ? "ok" : "fail");
}

void Peer::Send(std::istringstream& in) {
  int32_t first = 0;
  int32_t count = 0;
  uint32_t length = 0;
  in >> first >> count >> length;
  for (int32_t i = 0; i < count; ++i)
    System().Send_Message(Channel, Make_IPC_Test_Message(first + i, length).Get());
  Answer("sent " + std::to_string(System().Get_Pending_Send_Bytes(Channel)));
}

void Peer::Receive(std::istringstream& in) {
  size_t count = 0;
  int32_t milliseconds = 0;
  in >> count >> milliseconds;
  const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    Pump();
    if (Received.Values.size() + Received.Bad >= count || Clock::now() > end) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  Answer(Received.Summary());
  Received = Inbox();
}

void Peer::Exchange(std::istringstream& in) {
  int32_t count = 0;
  uint32_t length = 0;
  in >> count >> length;
  const auto end = Clock::now() + 2 * test_wait::PROCESS_EVENT;
  int32_t sent = 0;
  while (Clock::now() < end) {
    // Small batches keep both directions moving.
    for (int32_t i = 0; i < 64 && sent < count; ++i, ++sent)
      System().Send_Message(Channel, Make_IPC_Test_Message(sent, length).Get());
    Pump();
    const bool all_in = Received.Values.size() + Received.Bad >= size_t(count);
    if (sent == count && all_in && System().Get_Pending_Send_Bytes(Channel) == 0) break;
    if (sent == count) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  Answer(Received.Summary());
  Received = Inbox();
}

void Peer::Hello(std::istringstream& in) {
  uint32_t pid = 0;
  std::string hash;
  in >> pid >> hash;
  RefCountPtr<KW::IPCHelloMessage> hello(new KW::IPCHelloMessage(pid != 0 ? pid : getpid()));
  if (hash != "-") hello->ProtocolHash = hash;
  System().Send_Message(Channel, hello.Get());
  Answer("sent");
}

void Peer::Partial(std::istringstream& in) {
  uint32_t length = 0;
  in >> length;
  const auto end = Clock::now() + test_wait::PROCESS_EVENT;
  while (System().Get_Pending_Send_Bytes(Channel) != 0 && Clock::now() < end) Pump();

  MsgStreamClass bytes;
  ContainerClass container;
  container.Add_Message(Make_IPC_Test_Message(999, length).Get());
  container.Write_To_Stream(bytes);
  std::vector<uint8_t> data(bytes.Get_Size() / 2);
  bytes.Read(data.data(), uint32_t(data.size()));

  const IPCChannelClass* channel = System().Find_Channel(Channel);
  const char* suffix = channel != nullptr && channel->ReadsUp ? IPC_DOWN_SUFFIX : IPC_UP_SUFFIX;
  SharedMemoryRingStruct ring;
  const std::string ring_name = Channel.Get_String() + suffix;
  bool wrote = Open_Shared_Memory_Ring(ring_name.c_str(), ring, IPC_DEFAULT_RING_SIZE) &&
               Write_Shared_Memory_Ring_Unlocked(ring, data.data(), uint32_t(data.size())) ==
                   data.size();
  Answer(wrote ? "partial" : "partial failed");
  raise(SIGKILL);
}

void Peer::Garbage(std::istringstream& in) {
  std::string name;
  uint32_t count = 0;
  in >> name >> count;
  SharedMemoryRingStruct ring;
  std::vector<uint8_t> junk(count, 0xA5);
  uint32_t wrote = 0;
  if (Open_Shared_Memory_Ring(name.c_str(), ring, IPC_DEFAULT_RING_SIZE))
    wrote = Write_Shared_Memory_Ring_Unlocked(ring, junk.data(), count);
  Answer("wrote " + std::to_string(wrote));
}

void Peer::Header(std::istringstream& in) {
  std::string name;
  uint32_t body = 0;
  in >> name >> body;
  MsgStreamClass bytes;
  ContainerHeaderClass header;
  header.Set_Body_Length(body);
  header.Write(bytes);
  std::vector<uint8_t> data(bytes.Get_Size());
  bytes.Read(data.data(), uint32_t(data.size()));
  SharedMemoryRingStruct ring;
  uint32_t wrote = 0;
  if (Open_Shared_Memory_Ring(name.c_str(), ring, IPC_DEFAULT_RING_SIZE))
    wrote = Write_Shared_Memory_Ring_Unlocked(ring, data.data(), uint32_t(data.size()));
  Answer("wrote " + std::to_string(wrote));
}

void Peer::Flood(std::istringstream& in) {
  int32_t count = 0;
  uint32_t length = 0;
  in >> count >> length;
  // The flood goes on as long as the reader keeps taking bytes: a wait for room gives up
  // once the reader has taken nothing for the process deadline during that wait, not at a
  // total, so a loaded machine only slows it. Each wait starts its own deadline: while the
  // reader keeps pace the sender seldom waits, and a deadline kept from an earlier wait
  // would end the next one at its first look.
  const auto wait_below = [&](uint32_t bound) {
    auto end = Clock::now() + test_wait::PROCESS_EVENT;
    uint32_t last_pending = UINT32_MAX;
    for (;;) {
      const uint32_t pending = System().Get_Pending_Send_Bytes(Channel);
      if (pending <= bound) return true;
      const auto now = Clock::now();
      if (pending < last_pending) end = now + test_wait::PROCESS_EVENT;
      last_pending = pending;
      if (now >= end) return false;
      Pump();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  int32_t sent = 0;
  for (; sent < count; ++sent) {
    if (!System().Send_Message(Channel, Make_IPC_Test_Message(sent, length).Get())) break;
    if (!wait_below(uint32_t(IPC_DEFAULT_RING_SIZE))) {
      ++sent;
      break;
    }
  }
  wait_below(0);
  Answer("flooded " + std::to_string(sent));
}

bool Peer::Run_Command(const std::string& line) {
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "exit") return false;
  if (command == "lock") {
    std::string name;
    int32_t count = 0;
    in >> name >> count;
    Answer(std::to_string(Acquire_Instance_Lock_Index(name, count)));
  } else if (command == "pid") {
    Answer(std::to_string(getpid()));
  } else if (command == "open") {
    Open(in);
  } else if (command == "role") {
    const IPCChannelClass* channel = System().Find_Channel(Channel);
    Answer(channel == nullptr ? "none" : channel->ReadsUp ? "up" : "down");
  } else if (command == "remote") {
    Pump();
    const IPCChannelClass* channel = System().Find_Channel(Channel);
    Answer(std::to_string(channel == nullptr ? 0 : channel->RemotePID));
  } else if (command == "send") {
    Send(in);
  } else if (command == "recv") {
    Receive(in);
  } else if (command == "exchange") {
    Exchange(in);
  } else if (command == "hello") {
    Hello(in);
  } else if (command == "partial") {
    Partial(in);
  } else if (command == "garbage") {
    Garbage(in);
  } else if (command == "header") {
    Header(in);
  } else if (command == "flood") {
    Flood(in);
  } else if (command == "isopen") {
    Answer(System().Is_Channel_Open(Channel) ? "open" : "closed");
  } else if (command == "close") {
    System().Close_IPC_Channel(Channel);
    Answer("closed");
  } else if (command == "die") {
    raise(SIGKILL);
  } else {
    Answer("unknown " + command);
  }
  return true;
}

}  // namespace

int main() {
  Peer peer;
  std::string line;
  while (std::getline(std::cin, line))
    if (!peer.Run_Command(line)) break;
  return 0;
}
