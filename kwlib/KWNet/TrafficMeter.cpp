/*
 * Datagram counters raise atomic totals first, then add to a per-address entry under the lock.
 * Entries sit in a vector, and a hash index maps each address and port to a position in it, so the
 * two must change together. Update turns the bytes gathered since its last effective run into
 * rates, clears them and drops idle entries. The getters read those rates, so a rate stays the
 * same between two such runs. Entry pointers hold only under the lock, until the vector next grows
 * or shrinks.
 */
#include "KWNet/TrafficMeter.h"

#include <algorithm>

#include "KWStats/Metrics.h"

namespace {

// Bits per second of `bytes` over `elapsed` ms, in the original's order of operations.
uint32_t Rate_Of(uint32_t bytes, uint64_t elapsed) {
  // Units of 10 ms, at least 1 so that a gap under 10 ms cannot divide by zero. 1000 bytes over
  // 1001 ms: 1001 / 10 = 100, then 1000 * 100 / 100 * 8 = 8000.
  const uint64_t tenths = std::max<uint64_t>(elapsed / 10, 1);
  const uint64_t rate = uint64_t(bytes) * 100 / tenths * 8;
  return rate > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(rate);
}

}  // namespace

TrafficMeterEntry* TrafficMeterClass::Find_Or_Add(const IPAddressClass& address) {
  if (TrafficMeterEntry* entry = Find(&address)) return entry;
  // Each held entry is in Entries, so the subtraction cannot go below zero. With 4097 entries and
  // one held, 4096 count and a new address is refused.
  if (Entries.size() - HeldEntries >= TRAFFIC_METER_MAX_ENTRIES) return nullptr;
  // The size before the push is the new entry's position.
  EntryIndex.emplace(Index_Key(address), Entries.size());
  Entries.push_back(TrafficMeterEntry{});
  Entries.back().Address = address;
  return &Entries.back();
}

TrafficMeterEntry* TrafficMeterClass::Find(const IPAddressClass* address) {
  if (address == nullptr) return nullptr;
  const auto found = EntryIndex.find(Index_Key(*address));
  return found == EntryIndex.end() ? nullptr : &Entries[found->second];
}

void TrafficMeterClass::Hold_Entry(const IPAddressClass& address, uint32_t bytes_in_hand) {
  CriticalSectionLockClass lock(Lock);
  TrafficMeterEntry* entry = Find(&address);
  if (entry == nullptr) {
    EntryIndex.emplace(Index_Key(address), Entries.size());
    Entries.push_back(TrafficMeterEntry{});
    entry = &Entries.back();
    entry->Address = address;
    if (bytes_in_hand != 0) {
      // Only the entry is raised, as the totals already have this datagram: 72 bytes in hand count
      // as 100.
      entry->BytesIn += bytes_in_hand + TRAFFIC_METER_HEADER_BYTES;
      entry->PacketsIn += 1;
    }
  }
  if (entry->Holds++ == 0) ++HeldEntries;
}

void TrafficMeterClass::Release_Entry(const IPAddressClass& address) {
  CriticalSectionLockClass lock(Lock);
  TrafficMeterEntry* entry = Find(&address);
  // Holds is unsigned: an extra release would wrap it and keep the entry from ever going idle.
  if (entry == nullptr || entry->Holds == 0) return;
  if (--entry->Holds == 0) --HeldEntries;
}

void TrafficMeterClass::Count_Received(const IPAddressClass& address, uint32_t bytes) {
  const uint32_t counted = bytes + TRAFFIC_METER_HEADER_BYTES;
  // The totals rise before the lookup, so a datagram that finds no entry is still in them.
  PacketsIn.fetch_add(1, std::memory_order_relaxed);
  TotalBytesIn.fetch_add(counted, std::memory_order_relaxed);
  CriticalSectionLockClass lock(Lock);
  TrafficMeterEntry* entry = Find_Or_Add(address);
  if (entry == nullptr) {
    UnmeteredPackets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  entry->BytesIn += counted;
  entry->PacketsIn += 1;
}

void TrafficMeterClass::Count_Sent(const IPAddressClass& address, uint32_t bytes) {
  const uint32_t counted = bytes + TRAFFIC_METER_HEADER_BYTES;
  PacketsOut.fetch_add(1, std::memory_order_relaxed);
  TotalBytesOut.fetch_add(counted, std::memory_order_relaxed);
  CriticalSectionLockClass lock(Lock);
  TrafficMeterEntry* entry = Find_Or_Add(address);
  if (entry == nullptr) {
    UnmeteredPackets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  entry->BytesOut += counted;
  entry->PacketsOut += 1;
}

void TrafficMeterClass::Update(KWTimeType now) {
  // Exactly 1000 ms after the last update is still too early. Adding to the old time, not
  // subtracting it from now, also makes an earlier now return here instead of wrapping.
  if (UpdateInterval == 0 || now.Get_UInt64() <= LastUpdateTime.Get_UInt64() + UpdateInterval) return;
  // 64 bits: after a long gap the low word alone could make the interval look empty.
  const uint64_t elapsed = (now - LastUpdateTime).Get_UInt64();
  LastUpdateTime = now;
  // Summed from the entries, so bytes of datagrams that found no entry are not in the metrics.
  uint64_t sum_in = 0;
  uint64_t sum_out = 0;
  {
    CriticalSectionLockClass lock(Lock);
    for (TrafficMeterEntry& entry : Entries) {
      sum_in += entry.BytesIn;
      sum_out += entry.BytesOut;
      entry.InRate = Rate_Of(entry.BytesIn, elapsed);
      entry.OutRate = Rate_Of(entry.BytesOut, elapsed);
      entry.PeakInRate = std::max(entry.PeakInRate, entry.InRate);
      entry.PeakOutRate = std::max(entry.PeakOutRate, entry.OutRate);
      // Stamped with the update's time, before the bytes are cleared and before the idle test
      // reads it. An entry last stamped at 2000 survives an update at 32000 and goes at 32001.
      if (entry.BytesIn != 0 || entry.BytesOut != 0) entry.LastActiveTime = now;
      entry.BytesIn = 0;
      entry.BytesOut = 0;
    }
    // The idle entries go and the rest keep their order, in one pass.
    const auto idle = [&](const TrafficMeterEntry& entry) {
      return entry.Holds == 0 && now.Get_UInt64() > entry.LastActiveTime.Get_UInt64() + TRAFFIC_METER_IDLE_MS;
    };
    const auto kept = std::remove_if(Entries.begin(), Entries.end(), idle);
    if (kept != Entries.end()) {
      Entries.erase(kept, Entries.end());
      // Removal shifts later entries down, so every stored position may be stale and the index is
      // rebuilt. HeldEntries stands, since no held entry is removed.
      EntryIndex.clear();
      for (size_t i = 0; i < Entries.size(); ++i) EntryIndex.emplace(Index_Key(Entries[i].Address), i);
    }
  }
  // Recorded after the lock is released, so counting threads do not wait for it.
  KW::Record_Value_Metric({TRAFFIC_METRIC_BYTES_OUT, int64_t(sum_out)});
  KW::Record_Value_Metric({TRAFFIC_METRIC_BYTES_IN, int64_t(sum_in)});
}

// The caller holds the lock. The sum is 64-bit, so many large rates saturate instead of wrapping.
uint32_t TrafficMeterClass::Sum_Rates(bool in) {
  uint64_t sum = 0;
  for (const TrafficMeterEntry& entry : Entries) {
    if (entry.Address.Get_Address() != 0) sum += in ? entry.InRate : entry.OutRate;
  }
  return sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(sum);
}

uint32_t TrafficMeterClass::Get_In_Rate(const IPAddressClass* address) {
  CriticalSectionLockClass lock(Lock);
  if (address == nullptr) return Sum_Rates(true);
  const TrafficMeterEntry* entry = Find(address);
  return entry != nullptr ? entry->InRate : 0;
}

uint32_t TrafficMeterClass::Get_Out_Rate(const IPAddressClass* address) {
  CriticalSectionLockClass lock(Lock);
  if (address == nullptr) return Sum_Rates(false);
  const TrafficMeterEntry* entry = Find(address);
  return entry != nullptr ? entry->OutRate : 0;
}

// The peak lives in the entry: once that is dropped as idle, this gives 0 and a later entry starts
// afresh.
uint32_t TrafficMeterClass::Get_Peak_In_Rate(const IPAddressClass* address) {
  CriticalSectionLockClass lock(Lock);
  const TrafficMeterEntry* entry = Find(address);
  return entry != nullptr ? entry->PeakInRate : 0;
}

uint32_t TrafficMeterClass::Get_Peak_Out_Rate(const IPAddressClass* address) {
  CriticalSectionLockClass lock(Lock);
  const TrafficMeterEntry* entry = Find(address);
  return entry != nullptr ? entry->PeakOutRate : 0;
}

uint32_t TrafficMeterClass::Get_Packets_In(const IPAddressClass* address) {
  CriticalSectionLockClass lock(Lock);
  const TrafficMeterEntry* entry = Find(address);
  return entry != nullptr ? entry->PacketsIn : 0;
}

uint32_t TrafficMeterClass::Get_Packets_Out(const IPAddressClass* address) {
  CriticalSectionLockClass lock(Lock);
  const TrafficMeterEntry* entry = Find(address);
  return entry != nullptr ? entry->PacketsOut : 0;
}

size_t TrafficMeterClass::Get_Entry_Count() {
  CriticalSectionLockClass lock(Lock);
  return Entries.size();
}

bool TrafficMeterClass::Get_Entry(const IPAddressClass& address, TrafficMeterEntry& out) {
  CriticalSectionLockClass lock(Lock);
  const TrafficMeterEntry* entry = Find(&address);
  if (entry == nullptr) return false;
  // Copied under the lock, so the fields belong together; without an entry, out is left as it was.
  out = *entry;
  return true;
}
