#include "KWLive/InstanceLock.h"

#include <map>
#include <mutex>
#include <string>

#include "KWCore/StringUtils.h"
#include "platform/ImmortalObject.h"
#include "platform/NamedObjects.h"

namespace {

// Upper-cased base name -> index taken. The mutex handles behind the entries are never
// closed: the index must stay taken until the process ends.
struct InstanceLockTable {
  std::mutex Lock;
  std::map<KW_string, int32_t> Indexes;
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

// True when this call created the mutex (nobody else holds it); the handle stays open.
bool Try_Take(const KW_string& mutex_name) {
  bool existed = false;
  KWHandle mutex = Create_Named_Mutex(mutex_name.c_str(), false, &existed);
  if (mutex == nullptr) return false;
  if (existed) {
    Close_Named_Mutex(mutex);
    return false;
  }
  return true;
}

}  // namespace

KW_string Get_Instance_Lock_Mutex_Name(const KW_string& name, int32_t index) {
  return Mutex_Name(Upper_Case(name), index);
}

int32_t Acquire_Instance_Lock_Index(const KW_string& name, int32_t count) {
  const KW_string upper = Upper_Case(name);
  InstanceLockTable& table = Get_Table();
  std::lock_guard<std::mutex> hold(table.Lock);
  auto [entry, inserted] = table.Indexes.try_emplace(upper, 0);
  if (!inserted) return entry->second;
  for (int32_t i = 0; i < count; ++i) {
    if (!Try_Take(Mutex_Name(upper, i))) continue;
    entry->second = i;
    return i;
  }
  table.Indexes.erase(entry);
  return -1;
}
