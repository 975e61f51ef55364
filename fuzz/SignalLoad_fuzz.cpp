// Arbitrary bytes loaded as a saved signal generator (SignalGenerator::Load) with the
// pointer fixups processed while loading is flagged (the suspend switch), listeners
// registered under keys 2 and 3 and an object of another type under key 4. Then every
// signal type is emitted. Before the fixups, a second generator loads the same bytes
// twice, and once more from each top-level chunk 10 (an owner's chunk, as a save that
// repeats it holds), and is freed; a holder asks for keys 1..8 as generators. Checks:
// only non-fatal asserts; only the registered listeners are ever called (nulls and
// objects of another type are never added); nothing reaches the freed generator, and
// the holder gets null or the live generator.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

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
    auto freed = std::make_unique<SignalGenerator>();
    for (int pass = 0; pass < 2; ++pass) {
      file.Seek(0, SEEK_SET);
      ChunkFile::ChunkFileReaderClass again(&file);
      freed->Load(again, SaveOptionsClass());
    }
    {
      file.Seek(0, SEEK_SET);
      ChunkFile::ChunkFileReaderClass owners(&file);
      while (owners.Open_Chunk()) {
        if (owners.Get_Current_Chunk_ID() == 10) freed->Load(owners, SaveOptionsClass());
        owners.Close_Chunk();
      }
    }
    freed.reset();
    SignalGenerator* holder[8] = {};
    for (uint32_t key = 1; key <= 8; ++key)
      SaveLoadClass::Request_Pointer_Fixup(&holder[key - 1], key, __FILE__, __LINE__);
    SaveLoadClass::Process_Pointer_Fixups(nullptr);
    for (SignalGenerator* held : holder) Check(held == nullptr || held == &generator);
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
