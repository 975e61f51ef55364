// Shared by the hardware fact targets: a procfs and sysfs tree in a scratch folder (one
// processor folder, network adapter, disk and video card, with their links), whose
// files the input fills. The input is the files' texts one after the other, each ended
// by a NUL byte (the last one by the input's end), in the order of FILES; a file the
// input does not reach is absent.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzScratch.h"

namespace hardware_tree {

inline constexpr const char* FILES[] = {
    "/proc/cpuinfo",
    "/sys/class/net/eth0/address",
    "/sys/class/net/eth0/mtu",
    "/sys/class/net/eth0/type",
    "/sys/class/net/eth0/ifindex",
    "/sys/devices/system/cpu/cpu0/cache/index2/level",
    "/sys/devices/system/cpu/cpu0/cache/index2/size",
    "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq",
    "/sys/block/sda/size",
    "/sys/block/sda/device/vendor",
    "/sys/block/sda/device/model",
    "/sys/block/sda/device/serial",
    "/sys/block/sda/device/vpd_pg80",
    "/sys/block/sda/removable",
    "/sys/class/drm/card0/device/vendor",
    "/sys/class/drm/card0/device/device",
    "/sys/class/drm/card0/device/enable",
    "/sys/module/kwdrm/version",
};

// The tree's root ("" is the real machine's).
inline std::string& Root() {
  static std::string root;
  return root;
}

// Makes the scratch folder and the tree's folders and links.
inline void Create(const char* pattern) {
  namespace fs = std::filesystem;
  fuzz_scratch::Create_Folder(pattern);
  Root() = fuzz_scratch::Folder();
  for (const char* file : FILES) fs::create_directories(fs::path(Root() + file).parent_path());
  fs::create_directories(Root() + "/sys/class/net/eth0/device");
  fs::create_directories(Root() + "/sys/class/drm/card0-HDMI-A-1");
  fs::create_symlink("/sys/bus/pci/drivers/kwdrm", Root() + "/sys/class/drm/card0/device/driver");
}

// Writes the files the input names and removes the others.
inline void Fill(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (const char* file : FILES) {
    const std::string path = Root() + file;
    if (at > size) {
      unlink(path.c_str());
      continue;
    }
    size_t end = at;
    while (end < size && data[end] != 0) ++end;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + at), std::streamsize(end - at));
    at = end + 1;
  }
}

// How many blocks of the processor text name a processor: the most packages it gives.
inline size_t Count_Processor_Lines(const uint8_t* data, size_t size) {
  size_t count = 0;
  for (size_t at = 0; at < size && data[at] != 0; ++at) count += data[at] == ':';
  return count;
}

}  // namespace hardware_tree
