// Network time query.
//
// NTPQueryThread asks a time server for the current time with two NTP client
// requests (48-byte packets, big-endian fields) over a UDP socket connected to the
// server's first IPv4 address. The server time it keeps is the second answer's
// transmit-timestamp seconds plus 521,494,624, wrapped to 32 bits (the high half of the
// 64-bit member stays 0); the local time is the library clock when that answer
// arrived. A name that does not resolve, a socket that cannot be made, an answer that
// is not 48 bytes long, or no answer within RECEIVE_TIMEOUT_MS leaves both times as
// they were. The busy flag is cleared when Run ends, whatever the outcome.
//
// Names resolve through the platform resolver (Set_Resolver replaces it in tests).
//
// Thread safety: Set_Server before Start. The busy flag is the end marker: Run clears
// it (release) after the results are stored, so a caller that sees Get_Busy() return 0
// (acquire) after setting it and starting the query may read them; so may one that
// waited for the thread's exit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "KWCore/KWTime.h"
#include "KWCore/WorkerThread.h"
#include "platform/Types.h"

class NTPQueryThread : public WorkerThreadClass {
 public:
  static constexpr const char* DEFAULT_SERVER = "pool.ntp.org";
  static constexpr uint16_t DEFAULT_PORT = 123;
  static constexpr size_t PACKET_SIZE = 48;
  static constexpr uint32_t SERVER_TIME_OFFSET = 521494624u;
  // The longest wait for each answer.
  static constexpr uint32_t RECEIVE_TIMEOUT_MS = 5000;

  NTPQueryThread();
  ~NTPQueryThread() override;

  // An empty host name means DEFAULT_SERVER. Always true.
  bool Set_Server(const char* host_name, uint16_t port);
  void Run() override;
  // The exchange over a socket connected to the server; false when an answer is missing
  // or not 48 bytes long (the times are then unchanged).
  bool Query_Time(int socket_fd);

  void Set_Busy(bool busy) { Busy.store(busy ? 1 : 0, std::memory_order_release); }
  int16_t Get_Busy() const { return Busy.load(std::memory_order_acquire); }
  uint64_t Get_Server_Time() const { return Server_Time; }
  KWTimeType Get_Local_Time() const { return Local_Time; }
  const KW_string& Get_Server() const { return Server; }
  uint16_t Get_Port() const { return Port; }

  // The two requests; the second carries the first answer's transmit timestamp.
  static void Build_First_Request(uint8_t (&packet)[PACKET_SIZE]);
  static void Build_Second_Request(const uint8_t (&first_answer)[PACKET_SIZE],
                                   uint8_t (&packet)[PACKET_SIZE]);
  // The server time of an answer: its transmit seconds plus SERVER_TIME_OFFSET in 32 bits.
  static uint64_t Server_Time_From_Answer(const uint8_t (&answer)[PACKET_SIZE]);

 private:
  std::atomic<int16_t> Busy{0};
  uint64_t Server_Time = 0;
  KWTimeType Local_Time;
  KW_string Server;
  uint16_t Port = DEFAULT_PORT;
};
