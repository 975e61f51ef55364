// The culling interface: CullSystemClass, implemented by the culling tree (TreeCull.h)
// and the uniform grid (GridCull.h), and CullObjectClass, the base of objects they
// track. An object may be registered with several systems at once; each registration
// is an entry (CullEntryClass) on the object's entry list, newest first.
//
// Thread safety: an object's entry list is changed only by Add_Object, Remove_Object
// and Clear of its systems, which the caller runs one at a time.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "KWMath/Shapes.h"

class CullSystemClass;
class CullObjectClass;

// What every entry kind begins with.
struct CullEntryClass {
  CullSystemClass* System = nullptr;
  CullObjectClass* Object = nullptr;
  CullEntryClass* Next_Entry = nullptr;  // next entry of the same object
};

class CullObjectClass {
 public:
  virtual ~CullObjectClass() = default;
  // The object's current box (16-byte aligned), read by the systems when they place it.
  virtual const Box3* Get_Cull_Box() = 0;
  // True keeps the object out of every query result.
  virtual bool Is_Cull_Excluded() { return false; }

  CullEntryClass* Get_Cull_Entries() const { return Cull_Entries; }
  // This system's entry on the list, or null.
  CullEntryClass* Find_Cull_Entry(const CullSystemClass* system) const {
    for (CullEntryClass* e = Cull_Entries; e != nullptr; e = e->Next_Entry)
      if (e->System == system) return e;
    return nullptr;
  }
  void Add_Cull_Entry(CullEntryClass* entry) {
    entry->Next_Entry = Cull_Entries;
    Cull_Entries = entry;
  }
  // Unlinks the entry; true when it was on the list.
  bool Remove_Cull_Entry(CullEntryClass* entry) {
    for (CullEntryClass** link = &Cull_Entries; *link != nullptr; link = &(*link)->Next_Entry) {
      if (*link == entry) {
        *link = entry->Next_Entry;
        entry->Next_Entry = nullptr;
        return true;
      }
    }
    return false;
  }

 private:
  CullEntryClass* Cull_Entries = nullptr;
};

class CullSystemClass {
 public:
  virtual ~CullSystemClass() = default;
  virtual void Add_Object(CullObjectClass* object) = 0;
  virtual void Remove_Object(CullObjectClass* object) = 0;
  virtual bool Get_Status_Flag() const { return false; }
  virtual void Update_Object(CullEntryClass* entry, const Box3* box) = 0;

 protected:
  // The first entry of the last list-form query.
  CullEntryClass* Result_Head = nullptr;
};

// A process-wide list of live culling systems of one class, for their statistics lines.
// Locked; the caller reads Items under Lock.
template <class T>
struct CullRegistry {
  std::mutex Lock;
  std::vector<T*> Items;

  void Add(T* item) {
    std::lock_guard<std::mutex> lock(Lock);
    Items.push_back(item);
  }
  // The first occurrence; the order of the rest is kept.
  void Remove(T* item) {
    std::lock_guard<std::mutex> lock(Lock);
    const auto it = std::find(Items.begin(), Items.end(), item);
    if (it != Items.end()) Items.erase(it);
  }
  // Held until exit: systems may outlive any static destructor order.
  static CullRegistry& Get() {
    static CullRegistry* registry = new CullRegistry;
    return *registry;
  }
};
