/*
 * Delays, drops and damages outgoing datagrams before handing them to a replaceable send function.
 * Send_To only copies a datagram into the input queue; everything after that happens in Service,
 * which in one pass fills the line buffer, drains it by a byte budget into the delay queue and
 * delivers what has aged enough. A record is owned by one queue at a time, and the byte counters
 * of the first two queues change together with them under Lock. A queued datagram therefore needs
 * at least two Service calls, at different clock times, to get out.
 */
#include "KWNet/ModemSimulator.h"

#include <algorithm>
#include <cstring>

#include "KWNet/IPAddress.h"
#include "platform/Messages.h"

namespace {

void Trace_Datagram(const char* what, const sockaddr_in& destination, int32_t length) {
  if (!Get_Debug_Print_Flag()) return;
  Debug_Printf("ModemSimulatorClass::Service -- %s packet to: %s, Size: %d\n", what,
               IPAddressClass::From_Sockaddr(destination).As_String(), length);
}

}  // namespace

ModemSimulatorClass::ModemSimulatorClass()
    : Random(0, int32_t(Get_Elapsed_Milliseconds())), SendFunction(Send_Datagram) {}

ModemSimulatorClass::~ModemSimulatorClass() = default;

void ModemSimulatorClass::Set_Latency_Range(uint32_t minimum_ms, uint32_t maximum_ms) {
  LatencyMinimum = minimum_ms;
  LatencyMaximum = maximum_ms;
}

void ModemSimulatorClass::Set_Send_Function(DatagramSendFunction function) {
  // An empty function is replaced here, so Send_To and Deliver can call SendFunction without
  // testing it.
  SendFunction = function ? std::move(function) : DatagramSendFunction(Send_Datagram);
}

int32_t ModemSimulatorClass::Send_To(int socket, const void* data, int32_t length, int32_t flags,
                                     const sockaddr_in& destination) {
  if (!Enabled || destination.sin_addr.s_addr == INADDR_BROADCAST) {
    return SendFunction(socket, data, length, flags, destination);
  }
  if (data == nullptr || length < 0) return -1;
  auto record = std::make_unique<DatagramRecord>();
  record->Length = std::min(length, MODEM_SIMULATOR_MAX_DATAGRAM);
  std::memcpy(record->Data, data, size_t(record->Length));
  record->QueueTime = Get_Current_Time();
  record->Socket = socket;
  record->Flags = flags;
  record->Destination = destination;
  CriticalSectionLockClass lock(Lock);
  // The check uses the full length, but the queue is charged for the cut one: with a capacity of
  // 5000, 6000 bytes are refused, while 4000 pass (4028 needed) and add 2048 + 28 = 2076. The
  // 64-bit sum cannot wrap.
  if (uint64_t(InputCapacity) < uint64_t(InputBytes) + uint64_t(length) + MODEM_SIMULATOR_HEADER_BYTES) {
    return -1;
  }
  InputBytes += Cost(*record);
  InputQueue.push_back(std::move(record));
  return std::min(length, MODEM_SIMULATOR_MAX_DATAGRAM);
}

// Runs under the lock that Service holds. The drop is drawn first, so a dropped datagram uses no
// further draws; a duplicate repeats the bytes as they are after any corruption.
void ModemSimulatorClass::Deliver(DatagramRecord& record) {
  if (Random.Get_Percent_Chance(DropChance)) {
    Trace_Datagram("Dropping", record.Destination, record.Length);
    return;
  }
  if (record.Length > 4 && Random.Get_Percent_Chance(CorruptChance)) {
    const int32_t offset = Random.Get_Random_Range(0, record.Length - 1);
    // Inverting all eight bits guarantees that the byte changes.
    record.Data[offset] = uint8_t(~record.Data[offset]);
    if (Get_Debug_Print_Flag()) {
      Debug_Printf("ModemSimulatorClass::Service -- Corrupting packet to: %s, Size: %d, Corrupt Offset: %d\n",
                   IPAddressClass::From_Sockaddr(record.Destination).As_String(), record.Length, offset);
    }
  }
  SendFunction(record.Socket, record.Data, record.Length, record.Flags, record.Destination);
  if (Random.Get_Percent_Chance(DuplicateChance)) {
    Trace_Datagram("Duplicating", record.Destination, record.Length);
    SendFunction(record.Socket, record.Data, record.Length, record.Flags, record.Destination);
  }
}

void ModemSimulatorClass::Service() {
  CriticalSectionLockClass lock(Lock);
  const KWTimeType now = Get_Current_Time();

  while (!InputQueue.empty() &&
         uint64_t(LineCapacity) >= uint64_t(LineBytes) + Cost(*InputQueue.front())) {
    const uint32_t cost = Cost(*InputQueue.front());
    InputBytes -= cost;
    LineBytes += cost;
    LineQueue.splice(LineQueue.end(), InputQueue, InputQueue.begin());
  }

  // 64 bits: 2000 ms at the default rate is beyond 32 bits.
  const uint64_t elapsed = std::min<uint64_t>((now - LastDrainTime).Get_UInt64(), MODEM_SIMULATOR_MAX_ELAPSED_MS);
  // Rate is in bits and the budget in bytes: at the default rate 1 ms adds 4194304 / 1000 / 8 =
  // 524 bytes.
  uint64_t budget = std::min<uint64_t>(CarriedBudget, Rate / 8) + elapsed * Rate / 1000 / 8;
  while (!LineQueue.empty() && Cost(*LineQueue.front()) <= budget) {
    LastDrainTime = now;
    auto record = std::move(LineQueue.front());
    LineQueue.pop_front();
    LineBytes -= Cost(*record);
    budget -= Cost(*record);
    // Latency counts from leaving the line, so the stamp from Send_To is replaced.
    record->QueueTime = now;
    if (Random.Get_Percent_Chance(ReorderChance)) {
      Trace_Datagram("Reordered", record->Destination, record->Length);
      DelayQueue.push_front(std::move(record));
    } else {
      Trace_Datagram("Sending", record->Destination, record->Length);
      DelayQueue.push_back(std::move(record));
    }
  }
  CarriedBudget = budget;

  // Reordering puts newer records at the front, so the queue is not sorted by age and the scan
  // must go to the end. A record stamped in this pass has age 0 and stays, even at latency 0.
  for (auto it = DelayQueue.begin(); it != DelayQueue.end();) {
    if ((now - (*it)->QueueTime).Get_UInt64() <= Latency) {
      ++it;
      continue;
    }
    Deliver(**it);
    it = DelayQueue.erase(it);
  }

  if (LatencyMinimum != 0 && (now - LastLatencyChange).Get_UInt64() > MODEM_SIMULATOR_MAX_ELAPSED_MS) {
    Latency = uint32_t(Random.Get_Random_Range(int32_t(LatencyMinimum), int32_t(LatencyMaximum)));
    LastLatencyChange = now;
  }
}

size_t ModemSimulatorClass::Get_Input_Count() {
  CriticalSectionLockClass lock(Lock);
  return InputQueue.size();
}

size_t ModemSimulatorClass::Get_Line_Count() {
  CriticalSectionLockClass lock(Lock);
  return LineQueue.size();
}

size_t ModemSimulatorClass::Get_Delay_Count() {
  CriticalSectionLockClass lock(Lock);
  return DelayQueue.size();
}
