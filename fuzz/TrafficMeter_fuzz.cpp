// The traffic meter under datagrams from addresses the input chooses (as many as a peer
// may send from), sent and received, and updates at times it chooses: the entries never
// pass TRAFFIC_METER_MAX_ENTRIES, and they, the totals and each address's packet counts
// follow a plain model of the meter (an entry made while there is room, dropped 30 s
// after its last traffic as an update sees it).
#include <cstdint>
#include <cstdlib>
#include <map>

#include "NetFuzzSupport.h"
#include "KWNet/TrafficMeter.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct ModelEntry {
  uint64_t LastActive = 0;
  bool Traffic = false;  // since the last update
  uint32_t PacketsIn = 0;
  uint32_t PacketsOut = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TrafficMeterClass meter;
  std::map<IPAddressClass, ModelEntry> model;
  uint64_t now = 0;
  uint64_t last_update = 0;
  uint32_t packets_in = 0;
  uint32_t packets_out = 0;
  uint32_t unmetered = 0;
  net_fuzz::Reader reader(data, size);
  while (!reader.Done()) {
    const uint32_t kind = reader.Byte();
    if (kind >= 0xF0) {
      // An update (kept when more than the interval has passed since the last).
      now += uint64_t(reader.Word()) * 4;
      meter.Update(KWTimeType::From_UInt64(now));
      if (now > last_update + TRAFFIC_METER_INTERVAL_MS) {
        last_update = now;
        for (auto it = model.begin(); it != model.end();) {
          if (it->second.Traffic) it->second.LastActive = now;
          it->second.Traffic = false;
          it = now > it->second.LastActive + TRAFFIC_METER_IDLE_MS ? model.erase(it) : std::next(it);
        }
      }
    } else {
      // Addresses in a space of 2^16 x 8 ports, so that inputs reach the bound.
      const IPAddressClass address(0x0A000000u | reader.Word(), uint16_t(kind & 7));
      const uint32_t bytes = reader.Byte();
      const bool in = (kind & 8) == 0;
      in ? meter.Count_Received(address, bytes) : meter.Count_Sent(address, bytes);
      (in ? packets_in : packets_out) += 1;
      auto found = model.find(address);
      if (found == model.end() && model.size() < TRAFFIC_METER_MAX_ENTRIES)
        found = model.emplace(address, ModelEntry{}).first;
      if (found == model.end()) {
        ++unmetered;
      } else {
        found->second.Traffic = true;
        (in ? found->second.PacketsIn : found->second.PacketsOut) += 1;
        Check(meter.Get_Packets_In(&address) == found->second.PacketsIn);
        Check(meter.Get_Packets_Out(&address) == found->second.PacketsOut);
      }
    }
    Check(meter.Get_Entry_Count() <= TRAFFIC_METER_MAX_ENTRIES);
  }
  Check(meter.Get_Entry_Count() == model.size());
  Check(meter.Get_Total_Packets_In() == packets_in);
  Check(meter.Get_Total_Packets_Out() == packets_out);
  Check(meter.Get_Unmetered_Packet_Count() == unmetered);
  for (const auto& [address, entry] : model) {
    TrafficMeterEntry got;
    Check(meter.Get_Entry(address, got));
    Check(got.PacketsIn == entry.PacketsIn && got.PacketsOut == entry.PacketsOut);
  }
  return 0;
}
