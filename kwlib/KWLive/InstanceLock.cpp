#include "KWLive/InstanceLock.h"

#include <map>
#include <mutex>
#include <string>

#include "KWCore/StringUtils.h"
#include "platform/ImmortalObject.h"
#include "platform/NamedObjects.h"

namespace {

// An index taken and the handle of its mutex, kept open so that the index stays taken.
struct TakenIndex {
  int32_t Index = -1;
  KWHandle Mutex = nullptr;
};

// Upper-cased base name -> index taken. A handle is closed only when its name no longer
// leads to its file (another process removed it): the index is not held any more.
struct InstanceLockTable {
  std::mutex Lock;
  std::map<KW_string, TakenIndex> Indexes;
};

// Immortal, so that a static destructor running after the table's would still find it.
InstanceLockTable& Get_Table() {
  static ImmortalObject<InstanceLockTable> table;
  return *table;
}

KW_string Upper_Case(const KW_string& name) {
  KW_string upper;
  String_To_Upper(upper, name.c_str());
  return upper;
}

KW_string Mutex_Name(const KW_string& upper_name, int32_t index) {
  return upper_name + "_ULock" + std::to_string(index);
}

// The handle when this call created the mutex (nobody else holds it), else null.
KWHandle Try_Take(const KW_string& mutex_name) {
  bool existed = false;
  KWHandle mutex = Create_Named_Mutex(mutex_name.c_str(), false, &existed);
  if (mutex == nullptr) return nullptr;
  if (existed) {
    Close_Named_Mutex(mutex);
    return nullptr;
  }
  return mutex;
}

}  // namespace

KW_string Get_Instance_Lock_Mutex_Name(const KW_string& name, int32_t index) {
  return Mutex_Name(Upper_Case(name), index);
}

int32_t Acquire_Instance_Lock_Index(const KW_string& name, int32_t count) {
  const KW_string upper = Upper_Case(name);
  InstanceLockTable& table = Get_Table();
  std::lock_guard<std::mutex> hold(table.Lock);
  auto found = table.Indexes.find(upper);
  if (found != table.Indexes.end()) {
    if (Is_Named_Mutex_Name_Held(found->second.Mutex)) return found->second.Index;
    // Another process removed the file behind the name: whoever opens the name now
    // takes that index, so this process holds none and searches again.
    Close_Named_Mutex(found->second.Mutex);
    table.Indexes.erase(found);
  }
  for (int32_t i = 0; i < count; ++i) {
    KWHandle mutex = Try_Take(Mutex_Name(upper, i));
    if (mutex == nullptr) continue;
    table.Indexes[upper] = TakenIndex{i, mutex};
    return i;
  }
  return -1;
}
