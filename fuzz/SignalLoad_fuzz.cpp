// Arbitrary bytes loaded as a saved signal generator (SignalGenerator::Load) with the
// pointer fixups processed while loading is flagged (the suspend switch), listeners
// registered under keys 2 and 3 and an object of another type under key 4. Then every
// signal type is emitted. Checks: only non-fatal asserts; only the registered
// listeners are ever called (nulls and objects of another type are never added).
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/SaveLoad.h"
#include "KWSignal/SignalGenerator.h"
#include "KWSignal/TaskScheduler.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"
#include "driver/QuietAsserts.h"
#include "driver/ChunkTreeMutator.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

class CountingListener : public SignalListenerClass {
 public:
  void On_Signal(SignalGenerator*, KWSignalType, SignalDataClass*) override { ++Calls; }
  int Calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  MemoryFileClass file;
  file.Copy_From_Buffer(data, uint32_t(size));
  ChunkFile::ChunkFileReaderClass reader(&file);
  CountingListener first, second;
  RefCountPtr<signal_test::IdTask> other(new signal_test::IdTask(4));
  {
    SignalGenerator generator;
    SaveLoadClass::Register_Pointer(2, static_cast<SignalListenerClass*>(&first));
    SaveLoadClass::Register_Pointer(3, static_cast<SignalListenerClass*>(&second));
    SaveLoadClass::Register_Pointer(4, static_cast<ScheduledTaskClass*>(other.Get()));
    Set_Scheduling_Suspended(true);
    generator.Load(reader, SaveOptionsClass());
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    Set_Scheduling_Suspended(false);
    int lists = 0;
    if (const SignalDispatcher::ListenerMap* map = generator.Get_Map()) {
      for (const auto& [type, list] : *map) {
        lists += list->Get_Count();
        for (auto it = list->Begin(); !it.Is_End(); it.Next())
          Check(it.Get_Member() == &first || it.Get_Member() == &second);
      }
    }
    for (int32_t type = -1; type <= 15; ++type) Signal(&generator, KWSignalType(type), nullptr);
    Check(first.Calls + second.Calls == lists);
  }
  SaveLoadClass::Reset();
  SaveLoadClass::Clear_Saved_Objects();
  return 0;
}
