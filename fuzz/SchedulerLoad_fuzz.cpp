// Arbitrary bytes loaded as a saved task scheduler (TaskScheduler::Load), then the
// pointer fixups, then service passes over the loaded tasks (the test id task and the
// tree-cull task, whose load files a fixup into itself). Checks: only non-fatal
// asserts; a failed load leaves the scheduler empty; a loaded one is consistent (every
// bucket task's heap index names its bucket, every heap task's its position) and
// services without faults; every task is freed with the scheduler. Before the fixups, a
// second scheduler loads the same bytes twice and is freed; a holder asks for keys 1..8
// and 42 as tasks: each it gets is alive (it holds one more reference to it).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>

#include "KWCore/Assert.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/SaveLoad.h"
#include "KWMath/TreeCull.h"
#include "KWSignal/TaskScheduler.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void Check_Consistent(const TaskScheduler& scheduler) {
  const SchedulerPriorityQueue& queue = scheduler.Get_Priority_Queue();
  for (uint32_t p = 1; p <= queue.Get_Count(); ++p) {
    Check(queue.Get_At(p)->Get_Heap_Index() == int32_t(p));
    if (p > 1) Check(!queue.Get_At(p)->Is_Before(*queue.Get_At(p / 2)));
  }
  for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) {
    const GenericMultiLinkedList& list = scheduler.Get_Priority_Cache(b);
    for (auto it = list.Begin(); !it.Is_End(); it.Next()) {
      const auto* task = static_cast<const ScheduledTaskClass*>(it.Get_Member());
      Check(task->Get_Heap_Index() == int32_t(ScheduledTaskClass::CACHE_INDEX_BIT + b));
      Check(task->Get_Scheduler() == &scheduler);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  Register_Scheduled_Task_Factory<signal_test::IdTask>();
  // A task whose load files a pointer fixup into itself.
  Register_Tree_Cull_Service_Task_Factory();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  MemoryFileClass file;
  file.Copy_From_Buffer(data, uint32_t(size));
  ChunkFile::ChunkFileReaderClass reader(&file);
  {
    TaskScheduler scheduler(2, KWTimeType(1, 0), false);
    const bool loaded = scheduler.Load(reader, SaveOptionsClass());
    auto freed = std::make_unique<TaskScheduler>(2, KWTimeType(1, 0), false);
    for (int pass = 0; pass < 2; ++pass) {
      file.Seek(0, SEEK_SET);
      ChunkFile::ChunkFileReaderClass again(&file);
      freed->Load(again, SaveOptionsClass());
    }
    freed.reset();
    constexpr uint32_t KEYS[] = {1, 2, 3, 4, 5, 6, 7, 8, 42};
    ScheduledTaskClass* holder[std::size(KEYS)] = {};
    for (size_t i = 0; i < std::size(KEYS); ++i)
      SaveLoadClass::Request_Ref_Counted_Pointer_Fixup(&holder[i], KEYS[i], __FILE__, __LINE__);
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    for (ScheduledTaskClass*& held : holder) {
      if (held == nullptr) continue;
      Check(held->Get_Ref_Count() >= 2);  // the holder's and its owner's
      held->Release_Ref();
      held = nullptr;
    }
    if (!loaded) {
      Check(scheduler.Get_Priority_Queue().Get_Count() == 0);
      for (uint32_t b = 0; b < MAX_PRIORITY_CACHE; ++b) Check(scheduler.Get_Priority_Cache(b).Is_Empty());
    } else {
      Check_Consistent(scheduler);
      const uint64_t last = scheduler.Get_Last_Service_Time().Get_UInt64();
      const uint64_t step = scheduler.Get_Granularity().Get_UInt64();
      for (uint64_t pass : {uint64_t(0), uint64_t(1), uint64_t(400), uint64_t(2000)}) {
        scheduler.Service(KWTimeType::From_UInt64(last + pass * step));
        Check_Consistent(scheduler);
      }
    }
  }
  SaveLoadClass::Reset();
  SaveLoadClass::Clear_Saved_Objects();
  return 0;
}
