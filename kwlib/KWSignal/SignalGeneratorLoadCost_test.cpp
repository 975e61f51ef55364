// Loads of saved signal objects file work per record they read. The records of one load
// are bounded by count, not only by the bytes after inflation, so that a deflated save of
// repeated records (deflate's ratio is up to ~1000) costs per stored byte no more than a
// plain one. These tests count what a load files or makes, deflated against plain.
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

// One map entry whose data chunk holds `count` keys `key` (0: no object).
Bytes Repeated_Key_Save(uint32_t flags, uint32_t count, uint32_t key = 0) {
  return signal_test::Write_Chunk_File(flags, [&](ChunkFileWriterClass& w) {
    bool ok = w.Open_Chunk(1) && w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(1) &&
              w.Write_UInt32(Type_CRC(OBJECT_CREATED)) && w.Close_Micro_Chunk() && w.Close_Chunk() &&
              w.Open_Chunk(4) && w.Write_UInt32(count);
    for (uint32_t i = 0; ok && i < count; ++i) ok = w.Write_Pointer(key);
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

TEST(SignalGeneratorLoadCost, FixupsFiledPerStoredByteStayWithinAPlainSaves) {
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
    if (keys > SignalGenerator::MAX_LOADED_LISTENER_KEYS) {
      EXPECT_FALSE(ok) << c.Name << ": past the bound";
    }
  }
  EXPECT_LE(ratios[1], 0.25) << "a plain save files at most one fixup per four stored bytes";
  // The bound a plain save keeps: each stored byte pays for a quarter fixup at most,
  // whatever the file's encoding.
  EXPECT_LE(ratios[0], 2 * ratios[1]) << "fixups per stored byte, deflated against plain";
}

// One load takes listener keys and map entries up to the bound in all (the save's one
// entry takes one); past it the load is refused before any key files a fixup. A key of
// no object files none.
TEST(SignalGeneratorLoadCost, KeysUpToTheBoundLoadAndMoreAreRefusedBeforeFiling) {
  constexpr uint32_t MAX = SignalGenerator::MAX_LOADED_LISTENER_KEYS;
  struct KeyCase {
    uint32_t Count;
    uint32_t Key;
    bool Loads;
    size_t Filed;
  };
  const KeyCase cases[] = {
      {MAX - 1, 0, true, 0},       {MAX - 1, 7, true, MAX - 1}, {MAX, 0, false, 0},
      {MAX, 7, false, 0},          {3, 7, true, 3},
  };
  for (const KeyCase& c : cases) {
    const Bytes bytes = Repeated_Key_Save(CHUNK_ENCODING_ZLIB, c.Count, c.Key);
    ASSERT_FALSE(bytes.empty());
    SignalGenerator loaded;
    const bool ok = signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); });
    EXPECT_EQ(ok, c.Loads) << c.Count << " keys " << c.Key;
    EXPECT_EQ(SaveLoadClass::Get_Request_Count(), c.Filed) << c.Count << " keys " << c.Key;
    // Nothing processed: no key resolves, and no listener is added.
    SaveLoadClass::Reset();
  }
}

}  // namespace signal_generator_load_cost_test

namespace signal_generator_load_cost_test {

// The storage one large load grew goes back at Reset: the fixup list is back to its
// reset size.
TEST(SignalGeneratorLoadCost, FixupListStorageOfOneLoadGoesBackAtReset) {
  const uint32_t keys = SignalGenerator::MAX_LOADED_LISTENER_KEYS - 1;
  const Bytes bytes = Repeated_Key_Save(CHUNK_ENCODING_ZLIB, keys, 7);
  SignalGenerator loaded;
  ASSERT_TRUE(signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); }));
  ASSERT_EQ(SaveLoadClass::Get_Request_Count(), keys);
  ASSERT_GT(SaveLoadClass::Get_Request_Capacity(), SaveLoadClass::RESET_CAPACITY);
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

// The scheduler's load makes one task per creation chunk, at most
// MAX_SCHEDULER_LOADED_TASKS in all: a deflated save of more is refused, as a plain one.
TEST(SchedulerLoadCost, TasksMadePerStoredByteStayWithinAPlainSaves) {
  ASSERT_TRUE(Register_Scheduled_Task_Factory<signal_test::IdTask>());
  const uint32_t count = 200000;
  double ratios[2] = {0, 0};
  const Case cases[2] = {Case{"zlib", CHUNK_ENCODING_ZLIB}, Case{"plain", 0u}};
  for (int i = 0; i < 2; ++i) {
    const Bytes bytes = Repeated_Task_Save(cases[i].Flags, count);
    ASSERT_FALSE(bytes.empty());
    // KW_PROBE_SCHEDULER_SEED_OUT names a file that gets the deflated save (a fuzz seed).
    if (const char* out = std::getenv("KW_PROBE_SCHEDULER_SEED_OUT"); out != nullptr && cases[i].Flags != 0)
      std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    size_t made = 0;
    {
      TaskScheduler loaded(2, KWTimeType::From_UInt64(10), false);
      const size_t before_kib = Peak_Resident_KiB();
      const bool ok = signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); });
      for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) made += size_t(loaded.Get_Priority_Cache(b).Get_Count());
      EXPECT_FALSE(ok) << cases[i].Name << ": past the bound";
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

namespace signal_generator_load_cost_test {

// A scheduler save (an empty scheduler's chunks) followed by a further priority-cache
// chunk of `cached` tasks in bucket 0 and a further queue chunk of `queued` tasks.
Bytes Cache_And_Queue_Save(uint32_t cached, uint32_t queued) {
  TaskScheduler original(SchedulerPriorityQueue::MAX_HEAP_GROWTH_STEP, KWTimeType::From_UInt64(10), false);
  const uint32_t key = Scheduled_Task_Factory_Key<signal_test::IdTask>();
  return signal_test::Write_Chunk_File(CHUNK_ENCODING_ZLIB, [&](ChunkFileWriterClass& w) {
    bool ok = original.Save(w, SaveOptionsClass(true));
    ok = ok && w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Chunk(4) && w.Open_Micro_Chunk(7) &&
         w.Write_UInt64(0) && w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(5);
    for (uint32_t i = 0; ok && i < cached; ++i)
      ok = w.Open_Chunk(6) && w.Open_Micro_Chunk(8) && w.Write_UInt32(key) && w.Close_Micro_Chunk() && w.Close_Chunk();
    ok = ok && w.Close_Chunk() && w.Close_Chunk() && w.Close_Chunk();
    ok = ok && w.Open_Chunk(1) && w.Open_Chunk(1);
    for (uint32_t i = 0; ok && i < queued; ++i)
      ok = w.Open_Chunk(2) && w.Open_Chunk(3) && w.Open_Micro_Chunk(2) && w.Write_UInt32(key) &&
           w.Close_Micro_Chunk() && w.Close_Chunk() && w.Open_Chunk(4) && w.Close_Chunk() && w.Close_Chunk();
    return ok && w.Close_Chunk() && w.Close_Chunk();
  });
}

// The bound holds for the tasks of the whole load, buckets and heap together: a load
// of as many loads them all, one more is refused and leaves none.
TEST(SchedulerLoadCost, TasksUpToTheBoundLoadAndMoreAreRefused) {
  ASSERT_TRUE(Register_Scheduled_Task_Factory<signal_test::IdTask>());
  constexpr uint32_t MAX = MAX_SCHEDULER_LOADED_TASKS;
  struct TaskCase {
    uint32_t Cached;
    uint32_t Queued;
    bool Loads;
  };
  const TaskCase cases[] = {
      {MAX, 0, true}, {MAX + 1, 0, false}, {0, MAX + 1, false}, {MAX / 2, MAX / 2, true}, {MAX / 2, MAX / 2 + 1, false},
  };
  for (const TaskCase& c : cases) {
    const Bytes bytes = Cache_And_Queue_Save(c.Cached, c.Queued);
    ASSERT_FALSE(bytes.empty());
    {
      TaskScheduler loaded(2, KWTimeType::From_UInt64(10), false);
      const bool ok = signal_test::Read_Chunk_File(bytes, [&](ChunkFileReaderClass& r) { return loaded.Load(r, SaveOptionsClass()); });
      size_t cached = 0;
      for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) cached += size_t(loaded.Get_Priority_Cache(b).Get_Count());
      const size_t queued = loaded.Get_Priority_Queue().Get_Count();
      EXPECT_EQ(ok, c.Loads) << c.Cached << " cached, " << c.Queued << " queued";
      EXPECT_EQ(cached, c.Loads ? c.Cached : 0u) << c.Cached << " cached, " << c.Queued << " queued";
      EXPECT_EQ(queued, c.Loads ? c.Queued : 0u) << c.Cached << " cached, " << c.Queued << " queued";
    }
    SaveLoadClass::Reset();
  }
}

}  // namespace signal_generator_load_cost_test
