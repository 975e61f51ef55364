// TrafficMeterClass: bytes and packets in and out of one packet handler, per remote
// address. Every datagram counts with 28 bytes added (IP and UDP headers). Once per
// update interval (1 s) Update turns each entry's bytes into rates in bits per second,
// raises the peaks, drops entries idle for more than 30 s and records the interval's
// totals as the metrics "KWNet.BytesOut" and "KWNet.BytesIn". Times and rates are
// computed in 64 bits; a rate beyond 32 bits reads 0xFFFFFFFF.
//
// At most TRAFFIC_METER_MAX_ENTRIES addresses have an entry at a time: a datagram of
// another address then counts in the totals only (Get_Unmetered_Packet_Count counts
// those), until Update has dropped an idle entry. An entry is found through a hash
// index, so a datagram's cost does not grow with the entries.
//
// Held entries: a connection holds its peer's entry (Hold_Entry) for as long as it
// lasts, so that its loss figures rest on counts of all the packets between the two,
// however many other addresses fill the meter. A held entry is made whatever the bound
// (held entries are as many as the connections, which their owners bound), does not count
// towards the bound and is never dropped as idle; once its last hold is released
// (Release_Entry) it is an ordinary entry again.
//
// Thread safety: the counters may be bumped, entries held and released and the figures
// read from any thread; entries are guarded by the meter's lock. Update is the owner's
// (its interval clock is not locked): one thread at a time calls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWNet/IPAddress.h"
#include "platform/CriticalSection.h"

inline constexpr uint32_t TRAFFIC_METER_HEADER_BYTES = 28;
inline constexpr uint64_t TRAFFIC_METER_IDLE_MS = 30000;
inline constexpr uint64_t TRAFFIC_METER_INTERVAL_MS = 1000;
// Entries a peer's many source addresses (they need not be its own) can make between
// two owner updates, and keep for 30 s after, when nothing bounds them.
inline constexpr size_t TRAFFIC_METER_MAX_ENTRIES = 4096;
inline constexpr char TRAFFIC_METRIC_BYTES_IN[] = "KWNet.BytesIn";
inline constexpr char TRAFFIC_METRIC_BYTES_OUT[] = "KWNet.BytesOut";

struct TrafficMeterEntry {
  IPAddressClass Address;
  KWTimeType LastActiveTime;
  uint32_t BytesIn = 0;
  uint32_t BytesOut = 0;
  uint32_t InRate = 0;
  uint32_t OutRate = 0;
  uint32_t PeakInRate = 0;
  uint32_t PeakOutRate = 0;
  uint32_t PacketsOut = 0;
  uint32_t PacketsIn = 0;
  uint32_t Holds = 0;  // connections holding the entry
};

class TrafficMeterClass {
 public:
  TrafficMeterClass() = default;
  TrafficMeterClass(const TrafficMeterClass&) = delete;
  TrafficMeterClass& operator=(const TrafficMeterClass&) = delete;

  void Count_Received(const IPAddressClass& address, uint32_t bytes);
  void Count_Sent(const IPAddressClass& address, uint32_t bytes);
  void Update(KWTimeType now);
  // Holds the address's entry, making it when there is none. `bytes_in_hand`: the bytes
  // of a datagram from the address being handled now, already counted in the totals;
  // when the hold makes the entry that datagram counts in it too (it found no entry).
  void Hold_Entry(const IPAddressClass& address, uint32_t bytes_in_hand = 0);
  void Release_Entry(const IPAddressClass& address);

  // Null: the sum over every entry whose address is not 0.
  uint32_t Get_In_Rate(const IPAddressClass* address);
  uint32_t Get_Out_Rate(const IPAddressClass* address);
  // Null: 0.
  uint32_t Get_Peak_In_Rate(const IPAddressClass* address);
  uint32_t Get_Peak_Out_Rate(const IPAddressClass* address);
  uint32_t Get_Packets_In(const IPAddressClass* address);
  uint32_t Get_Packets_Out(const IPAddressClass* address);

  uint32_t Get_Total_Bytes_In() const { return TotalBytesIn.load(std::memory_order_relaxed); }
  uint32_t Get_Total_Bytes_Out() const { return TotalBytesOut.load(std::memory_order_relaxed); }
  uint32_t Get_Total_Packets_In() const { return PacketsIn.load(std::memory_order_relaxed); }
  uint32_t Get_Total_Packets_Out() const { return PacketsOut.load(std::memory_order_relaxed); }
  size_t Get_Entry_Count();
  // Datagrams, in and out, of addresses that found every entry taken.
  uint32_t Get_Unmetered_Packet_Count() const { return UnmeteredPackets.load(std::memory_order_relaxed); }
  // A copy of the address's entry; false when it has none.
  bool Get_Entry(const IPAddressClass& address, TrafficMeterEntry& out);

 private:
  // Null when the address has no entry and the entries are at their bound.
  TrafficMeterEntry* Find_Or_Add(const IPAddressClass& address);
  TrafficMeterEntry* Find(const IPAddressClass* address);
  static uint64_t Index_Key(const IPAddressClass& address) {
    return (uint64_t(address.Get_Address()) << 16) | address.Get_Port();
  }
  uint32_t Sum_Rates(bool in);

  KWTimeType LastUpdateTime;
  uint64_t UpdateInterval = TRAFFIC_METER_INTERVAL_MS;
  std::vector<TrafficMeterEntry> Entries;
  // Index_Key -> position in Entries.
  std::unordered_map<uint64_t, size_t> EntryIndex;
  size_t HeldEntries = 0;  // entries with a hold: beside the bound
  std::atomic<uint32_t> UnmeteredPackets{0};
  std::atomic<uint32_t> TotalBytesIn{0};
  std::atomic<uint32_t> TotalBytesOut{0};
  std::atomic<uint32_t> PacketsOut{0};
  std::atomic<uint32_t> PacketsIn{0};
  CriticalSectionClass Lock;
};
