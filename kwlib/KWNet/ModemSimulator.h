// ModemSimulatorClass: a slow, lossy link between a sender and its send function, for
// testing. Datagrams handed to Send_To wait in an input queue, pass a line buffer
// drained at a fixed bit rate, wait out a latency in a delay queue, and are then
// dropped, corrupted, duplicated or sent. The owner calls Service from its update.
//
// Every queued datagram counts as its length + 28 bytes (IP and UDP headers) against
// the capacities; datagrams are cut to 2048 bytes. Broadcasts (255.255.255.255) and
// everything while disabled go straight to the send function. The line budget carries
// over at most one second of rate and adds at most 2000 ms of rate per service,
// computed in 64 bits. A datagram of 4 bytes or less is never corrupted; a reordered
// datagram goes to the front of the delay queue.
//
// Chances are percentages drawn through RandomClass::Get_Percent_Chance (0 never, 100
// always); the generator is seeded from the clock unless Set_Seed fixes it.
//
// Thread safety: Send_To and Service may run on different threads; both take the lock.
// Setters are for the owner before traffic starts.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "KWCore/KWTime.h"
#include "KWCore/Random.h"
#include "KWNet/DatagramSend.h"
#include "platform/CriticalSection.h"

inline constexpr int32_t MODEM_SIMULATOR_MAX_DATAGRAM = 2048;
inline constexpr uint32_t MODEM_SIMULATOR_HEADER_BYTES = 28;
inline constexpr uint32_t MODEM_SIMULATOR_DEFAULT_RATE = 0x400000;
inline constexpr uint32_t MODEM_SIMULATOR_DEFAULT_CAPACITY = 8192;
inline constexpr uint32_t MODEM_SIMULATOR_MAX_ELAPSED_MS = 2000;

class ModemSimulatorClass {
 public:
  ModemSimulatorClass();
  ~ModemSimulatorClass();
  ModemSimulatorClass(const ModemSimulatorClass&) = delete;
  ModemSimulatorClass& operator=(const ModemSimulatorClass&) = delete;

  // sendto's meaning: the bytes taken, or -1 when the input queue is full.
  int32_t Send_To(int socket, const void* data, int32_t length, int32_t flags,
                  const sockaddr_in& destination);
  void Service();

  void Set_Enabled(bool enabled) { Enabled = enabled; }
  void Set_Rate(uint32_t bits_per_second) { Rate = bits_per_second; }
  // A minimum of 0 keeps the latency fixed at Set_Latency's value.
  void Set_Latency_Range(uint32_t minimum_ms, uint32_t maximum_ms);
  void Set_Latency(uint32_t milliseconds) { Latency = milliseconds; }
  void Set_Drop_Chance(int32_t percent) { DropChance = percent; }
  void Set_Reorder_Chance(int32_t percent) { ReorderChance = percent; }
  void Set_Corrupt_Chance(int32_t percent) { CorruptChance = percent; }
  void Set_Duplicate_Chance(int32_t percent) { DuplicateChance = percent; }
  void Set_Input_Capacity(uint32_t bytes) { InputCapacity = bytes; }
  void Set_Line_Capacity(uint32_t bytes) { LineCapacity = bytes; }
  void Set_Seed(int32_t seed) { Random.Set_Seed(seed); }
  // Null restores Send_Datagram.
  void Set_Send_Function(DatagramSendFunction function);

  uint32_t Get_Latency() const { return Latency; }
  size_t Get_Input_Count();
  size_t Get_Line_Count();
  size_t Get_Delay_Count();
  uint32_t Get_Input_Bytes() const { return InputBytes; }
  uint32_t Get_Line_Bytes() const { return LineBytes; }

 private:
  struct DatagramRecord {
    uint8_t Data[MODEM_SIMULATOR_MAX_DATAGRAM];
    int32_t Length = 0;
    KWTimeType QueueTime;
    int32_t Flags = 0;
    int Socket = -1;
    sockaddr_in Destination{};
  };
  using RecordList = std::list<std::unique_ptr<DatagramRecord>>;

  static uint32_t Cost(const DatagramRecord& record) {
    return uint32_t(record.Length) + MODEM_SIMULATOR_HEADER_BYTES;
  }
  void Deliver(DatagramRecord& record);

  RecordList InputQueue;
  RecordList LineQueue;
  RecordList DelayQueue;
  bool Enabled = false;
  uint32_t Rate = MODEM_SIMULATOR_DEFAULT_RATE;
  KWTimeType LastDrainTime;
  uint64_t CarriedBudget = 0;
  uint32_t LatencyMinimum = 0;
  uint32_t LatencyMaximum = 0;
  uint32_t Latency = 0;
  KWTimeType LastLatencyChange;
  int32_t DropChance = 0;
  int32_t ReorderChance = 0;
  int32_t CorruptChance = 0;
  int32_t DuplicateChance = 0;
  RandomClass Random;
  DatagramSendFunction SendFunction;
  uint32_t InputCapacity = MODEM_SIMULATOR_DEFAULT_CAPACITY;
  uint32_t InputBytes = 0;
  uint32_t LineCapacity = MODEM_SIMULATOR_DEFAULT_CAPACITY;
  uint32_t LineBytes = 0;
  CriticalSectionClass Lock;
};
