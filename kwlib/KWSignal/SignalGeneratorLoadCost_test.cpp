// Loads of saved signal objects file work per record they read, with the records bounded
// only by the bytes after inflation: a deflated save of repeated records costs about
// deflate's ratio (up to ~1000) times more per stored byte than a plain one. These tests
// show that cost by counting what a load files or makes, deflated against plain.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "KWCore/EnumConverter.h"
#include "KWFile/SaveLoad.h"
#include "KWSignal/SignalGenerator.h"
#include "KWSignal/TaskScheduler.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"

namespace signal_generator_load_cost_test {

using namespace ChunkFile;
using signal_test::Bytes;

uint32_t Type_CRC(KWSignalType type) {
  uint32_t crc = 0;
  Register_Signal_Type_Names();
  EnumConverterClass::Get_Instance()->UInt_To_Name_CRC("KWSignalType", uint32_t(type), crc);
  return crc;
}

// One map entry whose data chunk holds `count` keys of 0 (no object: silent at the fixups).
Bytes Repeated_Key_Save(uint32_t flags, uint32_t count) {
  return signal_test::Write_Chunk_File(flags, [&](ChunkFileWriterClass& w) {
    bool ok = w.Open_Chunk(1) && w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(1) &&
              w.Write_UInt32(Type_CRC(OBJECT_CREATED)) && w.Close_Micro_Chunk() && w.Close_Chunk() &&
              w.Open_Chunk(4) && w.Write_UInt32(count);
    for (uint32_t i = 0; ok && i < count; ++i) ok = w.Write_Pointer(uint32_t(0));
    return ok && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
  });
}

size_t Peak_Resident_KiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return size_t(std::strtoull(line.c_str() + 6, nullptr, 10));
  return 0;
}

struct Case {
  const char* Name;
  uint32_t Flags;
};

TEST(SignalGeneratorLoadCost, FixupsFiledPerStoredByteStayWithinAPlainSavesShowsAFault) {
  // Keys in the save; KW_PROBE_SIGNAL_KEYS sets another count for a figures run.
  uint32_t keys = 1u << 20;
  if (const char* probe = std::getenv("KW_PROBE_SIGNAL_KEYS")) keys = uint32_t(std::strtoul(probe, nullptr, 10));
  // The deflated save first, so that its peak is not hidden by the plain one's.
  double ratios[2] = {0, 0};
  const Case cases[2] = {Case{"zlib", CHUNK_ENCODING_ZLIB}, Case{"plain", 0u}};
  for (int i = 0; i < 2; ++i) {
    const Case& c = cases[i];
    const Bytes bytes = Repeated_Key_Save(c.Flags, keys);
    ASSERT_FALSE(bytes.empty()) << c.Name;
    // KW_PROBE_SIGNAL_SEED_OUT names a file that gets the deflated save (a fuzz seed).
    if (const char* out = std::getenv("KW_PROBE_SIGNAL_SEED_OUT"); out != nullptr && c.Flags != 0)
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    SignalGenerator loaded;
    const size_t before_kib = Peak_Resident_KiB();
    const auto started = std::chrono::steady_clock::now();
    const bool ok = signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); });
    const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const size_t fixups = SaveLoadClass::Get_Request_Count();
    const size_t capacity = SaveLoadClass::Get_Request_Capacity();
    const size_t after_kib = Peak_Resident_KiB();
    Set_Scheduling_Suspended(true);
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    Set_Scheduling_Suspended(false);
    SaveLoadClass::Reset();
    const double ratio = double(fixups) / double(bytes.size());
    std::printf("%s: stored %zu bytes, load %s in %.3f s, %zu fixups filed (capacity %zu), %.2f per stored byte, "
                "peak resident %zu -> %zu KiB\n",
                c.Name, bytes.size(), ok ? "true" : "false", load_seconds, fixups, capacity, ratio, before_kib,
                after_kib);
    ratios[i] = ratio;
  }
  EXPECT_LE(ratios[1], 0.25) << "a plain save files at most one fixup per four stored bytes";
  // The bound a plain save keeps: each stored byte pays for a quarter fixup at most,
  // whatever the file's encoding.
  EXPECT_LE(ratios[0], 2 * ratios[1]) << "fixups per stored byte, deflated against plain";
}

}  // namespace signal_generator_load_cost_test

namespace signal_generator_load_cost_test {

// The fixup list is emptied, never shrunk: the storage one large load grew stays with the
// process after its fixups are processed and after Reset.
TEST(SignalGeneratorLoadCost, FixupListStorageOfOneLoadOutlivesResetShowsAFault) {
  const uint32_t keys = 1u << 20;
  const Bytes bytes = Repeated_Key_Save(CHUNK_ENCODING_ZLIB, keys);
  SignalGenerator loaded;
  ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); }));
  ASSERT_EQ(SaveLoadClass::Get_Request_Count(), keys);
  Set_Scheduling_Suspended(true);
  SaveLoadClass::Process_Pointer_Fixups(nullptr);
  Set_Scheduling_Suspended(false);
  SaveLoadClass::Reset();
  const size_t capacity = SaveLoadClass::Get_Request_Capacity();
  std::printf("after Reset: %zu requests' capacity kept (%zu stored bytes loaded)\n", capacity, bytes.size());
  EXPECT_LE(capacity, SaveLoadClass::RESET_CAPACITY) << "the requests' storage is back to its reset size";
}

}  // namespace signal_generator_load_cost_test

namespace signal_generator_load_cost_test {

// A scheduler save (an empty scheduler's chunks) followed by a further priority-cache
// chunk whose bucket 0 holds `count` creation chunks of the id task and no data chunks:
// each creation chunk makes a task.
Bytes Repeated_Task_Save(uint32_t flags, uint32_t count) {
  TaskScheduler original(2, KWTimeType::From_UInt64(10), false);
  const uint32_t key = Scheduled_Task_Factory_Key<signal_test::IdTask>();
  return signal_test::Write_Chunk_File(flags, [&](ChunkFileWriterClass& w) {
    bool ok = original.Save(w, SaveOptionsClass(true));
    ok = ok && w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Chunk(4) && w.Open_Micro_Chunk(7) &&
         w.Write_UInt64(0) && w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(5);
    for (uint32_t i = 0; ok && i < count; ++i)
      ok = w.Open_Chunk(6) && w.Open_Micro_Chunk(8) && w.Write_UInt32(key) && w.Close_Micro_Chunk() && w.Close_Chunk();
    return ok && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
  });
}

// The scheduler's priority-cache load makes one task per creation chunk, bounded only by
// the bytes after inflation: a deflated save makes hundreds of tasks per stored byte.
TEST(SchedulerLoadCost, TasksMadePerStoredByteStayWithinAPlainSavesShowsAFault) {
  ASSERT_TRUE(Register_Scheduled_Task_Factory<signal_test::IdTask>());
  const uint32_t count = 200000;
  double ratios[2] = {0, 0};
  const Case cases[2] = {Case{"zlib", CHUNK_ENCODING_ZLIB}, Case{"plain", 0u}};
  for (int i = 0; i < 2; ++i) {
    const Bytes bytes = Repeated_Task_Save(cases[i].Flags, count);
    ASSERT_FALSE(bytes.empty());
    size_t made = 0;
    {
      TaskScheduler loaded(2, KWTimeType::From_UInt64(10), false);
      const size_t before_kib = Peak_Resident_KiB();
      const bool ok = signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); });
      for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) made += size_t(loaded.Get_Priority_Cache(b).Get_Count());
      std::printf("%s: stored %zu bytes, load %s, %zu tasks made, %.2f per stored byte, peak resident %zu -> %zu KiB\n",
                  cases[i].Name, bytes.size(), ok ? "true" : "false", made, double(made) / double(bytes.size()),
                  before_kib, Peak_Resident_KiB());
      SaveLoadClass::Process_Pointer_Fixups(nullptr);
    }
    SaveLoadClass::Reset();
    ratios[i] = double(made) / double(bytes.size());
  }
  EXPECT_LE(ratios[0], 2 * ratios[1]) << "tasks made per stored byte, deflated against plain";
}

}  // namespace signal_generator_load_cost_test
