// The machine fingerprint built from a procfs and sysfs tree whose files the input
// fills (HardwareTree.h), through the Linux record source and the recipe: the digest is
// 32 upper-case hex digits whatever the records hold, and the summary stays a bounded
// multiple of the text it is built from (the records' texts).
#include <cstdint>

#include "HardwareTree.h"
#include "KWCore/MachineFingerprint.h"

using fuzz_scratch::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hardware_tree::Create("/tmp/kw-fingerprint-fuzz-XXXXXX");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hardware_tree::Fill(data, size);
  LinuxHardwareRecordSourceClass source(hardware_tree::Root());
  ProcessorInfoList processors;
  PhysicalMediaInfoList media;
  VideoControllerInfoList video;
  NetworkAdapterInfoList adapters;
  source.Query_Devices(processors, media, video);
  source.Query_Network_Adapters(adapters);
  Check(adapters.Get_Count() == 1 && media.Get_Count() <= 1 && video.Get_Count() == 1);
  KW_string digest;
  KW_string summary;
  Build_Hardware_Fingerprint(adapters, processors, media, video, digest, summary);
  Check(digest.size() == 32);
  for (char c : digest) Check((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
  // Every blank and ':' of the texts may become three bytes, plus the fixed fields.
  Check(summary.size() <= 3 * size + 1024);
  return 0;
}
