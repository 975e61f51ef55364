// Seeds of the targets that load saved game state (SignalLoad, SchedulerLoad), written
// by SignalGenerator::Save and TaskScheduler::Save: no listeners or tasks, one, many;
// listeners under the keys the target registers (2 and 3) and under the key of its
// object of another type (4); tasks in the bucket ring and in the heap, queue-only
// schedulers, the tree-cull task; every binary form, and XML for the signal tables.
#include <cstdint>
#include <string>
#include <vector>

#include "KWFile/SaveLoad.h"
#include "KWMath/TreeCull.h"
#include "KWSignal/SignalGenerator.h"
#include "KWSignal/TaskScheduler.h"
#include "testing/KWSignal/testdata/SignalTestSupport.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;
using ChunkFile::ChunkFileWriterClass;
using signal_test::IdTask;

class Listener : public SignalListenerClass {};

// Keys are handed out from 1 in the order of the save: the generator, then its
// listeners as listed.
template <class F>
void Fresh_Keys(F&& body) {
  SaveLoadClass::Clear_Saved_Objects();
  SaveLoadClass::Reset();
  body();
  SaveLoadClass::Clear_Saved_Objects();
  SaveLoadClass::Reset();
}

void Signals(Output& out) {
  const std::string target = "SignalLoad";
  struct Layout {
    const char* Name;
    std::vector<KWSignalType> Types;
    int Listeners;
  };
  const Layout layouts[] = {
      {"no-listeners", {}, 0},
      {"one", {OBJECT_CREATED}, 1},
      {"two-listeners", {PLAYER_GROUP_CHANGED}, 2},
      {"other-type-key", {GAME_SETTINGS_CHANGED}, 3},
      {"many-types", {OBJECT_DELETE_PENDING, OBJECT_CREATED, COMPONENT_STATE_CHANGED, REPLAYS_UPDATED,
                      KW_SIGNAL_AUDIO_HUD_VOICE_SFXEVENT},
       2},
      {"many-listeners", {INPUT_CONTEXTS_UPDATED}, 12},
  };
  size_t form = 0;
  for (const Layout& layout : layouts) {
    auto save = [&](ChunkFileWriterClass& w) {
      bool ok = true;
      Fresh_Keys([&] {
        SignalGenerator generator;
        std::vector<Listener> listeners(size_t(layout.Listeners));
        SaveLoadClass::Get_Save_Key(&generator);
        for (Listener& l : listeners) SaveLoadClass::Get_Save_Key(static_cast<SignalListenerClass*>(&l));
        for (KWSignalType type : layout.Types)
          for (Listener& l : listeners) ok = generator.Add_Listener(type, &l) && ok;
        ok = generator.Save(w, SaveOptionsClass(true)) && ok;
      });
      return ok;
    };
    if (form == 1) {
      Add_Chunk_Seed_All_Forms(out, target, layout.Name, save);
    } else {
      Add_Chunk_Seed(out, target, layout.Name, FORMS[form % FORM_COUNT], save);
    }
    ++form;
  }
}

RefCountPtr<IdTask> Task(int32_t id, uint64_t time) {
  RefCountPtr<IdTask> task(new IdTask(id));
  task->Set_Service_Time(KWTimeType::From_UInt64(time));
  return task;
}

void Scheduler(Output& out) {
  const std::string target = "SchedulerLoad";
  struct Layout {
    const char* Name;
    uint64_t Granularity;
    bool Queue_Only;
    std::vector<uint64_t> Times;  // from a clock at 2000
    bool Tree_Task;
  };
  const Layout layouts[] = {
      {"empty", 10, false, {}, false},
      {"one-bucket-task", 10, false, {2030}, false},
      {"one-heap-task", 10, false, {900000}, false},
      {"mixed", 10, false, {2030, 2010, 9000, 2030, 5000, 2500, 9000, 2020}, false},
      {"queue-only", 1, true, {2001, 2500, 2002, 2001}, false},
      {"tree-task", 5, false, {2100}, true},
      {"many-in-one-bucket", 1, false, std::vector<uint64_t>(40, 2010), false},
  };
  size_t form = 0;
  for (const Layout& layout : layouts) {
    auto save = [&](ChunkFileWriterClass& w) {
      bool ok = true;
      Fresh_Keys([&] {
        TaskScheduler scheduler(2, KWTimeType::From_UInt64(layout.Granularity), layout.Queue_Only);
        scheduler.Reset_Time(KWTimeType::From_UInt64(2000));
        std::vector<RefCountPtr<ScheduledTaskClass>> tasks;
        int32_t id = 100;
        for (uint64_t time : layout.Times) {
          RefCountPtr<IdTask> task = Task(id++, time);
          ok = scheduler.Schedule_Task(task.Get()) && ok;
          tasks.push_back(RefCountPtr<ScheduledTaskClass>(task.Get()));
        }
        if (layout.Tree_Task) {
          RefCountPtr<TreeCullServiceTask> tree(new TreeCullServiceTask);
          tree->Set_Service_Time(KWTimeType::From_UInt64(2050));
          ok = scheduler.Schedule_Task(tree.Get()) && ok;
          tasks.push_back(RefCountPtr<ScheduledTaskClass>(tree.Get()));
        }
        ok = scheduler.Save(w, SaveOptionsClass(true)) && ok;
      });
      return ok;
    };
    // The XML form of a scheduler holds every bucket of the ring as elements (about
    // 100 KB): only the empty one is kept in it, to keep the corpus small.
    if (form == 0) Add_Chunk_Seed(out, target, layout.Name, FORMS[FORM_COUNT - 1], save);
    if (form == 3) {
      for (const Form& f : FORMS)
        if (f.Flags != XML) Add_Chunk_Seed(out, target, layout.Name, f, save);
    } else {
      const Form& f = FORMS[form % FORM_COUNT];
      Add_Chunk_Seed(out, target, layout.Name, f.Flags == XML ? FORMS[0] : f, save);
    }
    ++form;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  Register_Scheduled_Task_Factory<IdTask>();
  Register_Tree_Cull_Service_Task_Factory();
  Signals(out);
  Scheduler(out);
  return out.Finish("saved state");
}
