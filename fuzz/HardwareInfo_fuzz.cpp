// The hardware facts read from a procfs and sysfs tree whose files the input fills
// (HardwareTree.h): every query reads a tree in any state, and what it gives stays
// within what the tree holds: one adapter, one disk, one card, at most a package per
// field line of the processor text, hardware addresses of at most 8 bytes.
#include <cstdint>
#include <vector>

#include "HardwareTree.h"
#include "platform/HardwareInfo.h"

using fuzz_scratch::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hardware_tree::Create("/tmp/kw-hardware-fuzz-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hardware_tree::Fill(data, size);
  const KW_string root = hardware_tree::Root();
  std::vector<NetworkAdapterFacts> adapters;
  Check(Query_Network_Adapter_Facts(adapters, root));
  Check(adapters.size() == 1 && adapters[0].Name == "eth0");
  Check(adapters[0].AddressLength <= sizeof adapters[0].Address);
  std::vector<ProcessorFacts> processors;
  if (Query_Processor_Facts(processors, root)) {
    Check(processors.size() <= hardware_tree::Count_Processor_Lines(data, size));
    for (const ProcessorFacts& facts : processors) Check(facts.LogicalProcessors >= 1);
  } else {
    Check(processors.empty());
  }
  std::vector<DiskFacts> disks;
  Check(Query_Disk_Facts(disks, root));
  Check(disks.size() <= 1);
  std::vector<VideoAdapterFacts> video;
  Check(Query_Video_Adapter_Facts(video, root));
  Check(video.size() == 1 && video[0].Card == "card0" && video[0].Driver == "kwdrm");
  return 0;
}
