// SaveLoadClass (see SaveLoad.h).
#include "KWFile/SaveLoad.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/LogManager.h"
#include "platform/Messages.h"

namespace {

constexpr LogLocation MAP_POINTER_FIRST_LOCATION{
    "void *__cdecl SaveLoadClass::Map_Pointer(void *,const char *,int)", "SaveLoad", 739};
constexpr LogLocation MAP_POINTER_SECOND_LOCATION{
    "void *__cdecl SaveLoadClass::Map_Pointer(void *,const char *,int)", "SaveLoad", 754};
constexpr LogLocation LINKAGE_LOCATION{"void __cdecl SaveLoadClass::Test_Pointer_Linkage(void)",
                                       "SaveLoad", 0};

struct MappedObject {
  void* Object;
  const std::type_info* Type;
};

struct FixupRequest {
  void* Field;
  SaveLoadClass::StoreFunction Store;
  const std::type_info* Type;
  uint32_t OldKey;
  const char* File;
  int32_t Line;
};

struct RefCountedFixup {
  void* Field;
  SaveLoadClass::TargetFunction Target;
  uint32_t OldKey;
  int32_t RequestIndex;
};

struct PostLoadEntry {
  SaveLoadClass::PostLoadCallback Function;
  void* Argument;
};

struct MemberCallbackEntry {
  void* Object;
  std::function<void(void*)> Call;
};

struct ReferenceEntry {
  const char* File;
  int32_t Line;
  const void* Object;
  const void* Table;
};

struct SaveLoadSet {
  std::unordered_map<uint32_t, MappedObject> PointerMap;
  // The keys each object holds in PointerMap, for Unregister_Pointer.
  std::unordered_multimap<const void*, uint32_t> KeysOf;
  std::vector<FixupRequest> Requests;
  std::vector<RefCountedFixup> RefCounted;
  std::vector<PostLoadEntry> Callbacks;
  std::vector<MemberCallbackEntry> MemberCallbacks;
  std::vector<RefCountClass*> Held[SaveLoadClass::HELD_OBJECT_LISTS];
  std::unordered_set<const void*> Saved;
  std::vector<ReferenceEntry> References;
  std::unordered_map<const void*, uint32_t> Keys;
  uint32_t NextKey = 1;
};

struct SaveLoadState {
  SaveLoadSet Sets[2];
  bool Phase = false;
  bool Debug = false;
  // Process_Pointer_Fixups is running its callbacks: removals mark entries, so that the
  // positions it walks stay put.
  bool Processing = false;
  // How far the running pass has got in each set: requests resolved, counted fixups
  // referenced, post-load and member callbacks called (each counted before its call). A
  // pass started inside a callback goes on from there, so nothing is resolved, counted
  // or called twice; the outermost pass empties the lists and sets these back to 0.
  size_t Resolved[2] = {0, 0};
  size_t Counted[2] = {0, 0};
  size_t Posted[2] = {0, 0};
  size_t Members[2] = {0, 0};

  void Clear_Positions() {
    for (int32_t index = 0; index < 2; ++index) Resolved[index] = Counted[index] = Posted[index] = Members[index] = 0;
  }

  SaveLoadSet& Current() { return Sets[Phase ? 0 : 1]; }
  int32_t Current_Index() const { return Phase ? 0 : 1; }
};

SaveLoadState& Save_Load_State() {
  // Never destroyed: objects may still be released from static destructors.
  static SaveLoadState* state = new SaveLoadState;
  return *state;
}

KW::KWLogger* Get_Save_Load_Info_Logger() {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return nullptr;
  KW::KWLogger* logger = manager->Get_Thread_Logger_Set()->INFOLog.Get();
  if (logger == nullptr || !logger->Is_Enabled(KW::KWLogger::LOG_LEVEL_INFO)) return nullptr;
  return logger;
}

unsigned long long Save_Load_Address_Of(const void* object) { return (unsigned long long)uintptr_t(object); }

// From `counted` on, which ends past the last fixup referenced.
void Add_Counted_References(SaveLoadSet& set, size_t& counted) {
  for (; counted < set.RefCounted.size(); ++counted) {
    const RefCountedFixup& fixup = set.RefCounted[counted];
    if (fixup.Field == nullptr) continue;
    if (RefCountClass* target = fixup.Target(fixup.Field)) target->Add_Ref();
  }
}

void Release_Held_Lists(SaveLoadSet& set) {
  for (std::vector<RefCountClass*>& list : set.Held) {
    std::vector<RefCountClass*> objects;
    objects.swap(list);
    for (RefCountClass* object : objects) object->Release_Ref();
  }
}

// Empties a list; storage past RESET_CAPACITY entries (one large load's) goes back.
template <typename List>
void Empty_List(List& list) {
  list.clear();
  if (list.capacity() > SaveLoadClass::RESET_CAPACITY) List().swap(list);
}

template <typename Map>
void Empty_Map(Map& map) {
  map.clear();
  if (map.bucket_count() > SaveLoadClass::RESET_CAPACITY) Map().swap(map);
}

void Clear_Save_Load_Lists(SaveLoadSet& set) {
  Empty_List(set.Requests);
  Empty_List(set.RefCounted);
  Empty_Map(set.PointerMap);
  Empty_Map(set.KeysOf);
  Empty_List(set.Callbacks);
  Empty_List(set.MemberCallbacks);
}

}  // namespace

// Saving -----------------------------------------------------------------------------

uint32_t SaveLoadClass::Get_Save_Key(const void* object) {
  if (object == nullptr) return 0;
  SaveLoadSet& set = Save_Load_State().Current();
  auto [entry, added] = set.Keys.try_emplace(object, set.NextKey);
  if (added) {
    ++set.NextKey;
    if (set.NextKey == NO_OBJECT_KEY) ++set.NextKey;
    if (set.NextKey == 0) set.NextKey = 1;
  }
  return entry->second;
}

void SaveLoadClass::Register_Saved_Object(const void* object) {
  if (object == nullptr) return;
  Save_Load_State().Current().Saved.insert(object);
  Get_Save_Key(object);
}

bool SaveLoadClass::Is_Object_Saved(const void* object) {
  const SaveLoadSet& set = Save_Load_State().Current();
  return set.Saved.find(object) != set.Saved.end();
}

void SaveLoadClass::Record_Reference_Untyped(const void* object, const void* table, const char* file,
                                             int32_t line) {
  if (object == nullptr) return;
  Save_Load_State().Current().References.push_back(ReferenceEntry{file, line, object, table});
}

void SaveLoadClass::Test_Pointer_Linkage() {
  SaveLoadState& state = Save_Load_State();
  SaveLoadSet& set = state.Current();
  const char* format =
      state.Current_Index() == 0
          ? "%s(%d) : SaveLoadClass::Map_Test_Pointer_Linkage -- Object at 0x%8.8llX(VT: %#llx) was not saved!\n"
          : "%s(%d) : SaveLoadClass::Test_Pointer_Linkage -- Object at 0x%8.8llX(VT: %#llx) was not saved!\n";
  for (const ReferenceEntry& reference : set.References) {
    if (set.Saved.find(reference.Object) != set.Saved.end()) continue;
    if (KW::KWLogger* logger = Get_Save_Load_Info_Logger()) {
      KW_string text;
      String_Printf(text, format, reference.File != nullptr ? reference.File : "", reference.Line,
                    Save_Load_Address_Of(reference.Object), Save_Load_Address_Of(reference.Table));
      logger->Log(KW::KWLogger::LOG_LEVEL_INFO, text, LINKAGE_LOCATION);
    }
    KW_ASSERT_EX(false, "false && \"SaveLoadClass::Map_Test_Pointer_Linkage\"", GLOBAL_FACILITY,
                 nullptr, false);
  }
  Clear_Saved_Objects();
}

void SaveLoadClass::Clear_Saved_Objects() {
  SaveLoadSet& set = Save_Load_State().Current();
  set.References.clear();
  set.Saved.clear();
  set.Keys.clear();
  set.NextKey = 1;
}

// Loading ----------------------------------------------------------------------------

void SaveLoadClass::Register_Pointer_Untyped(uint32_t old_key, void* object, const std::type_info& type) {
  if (old_key == 0) return;
  SaveLoadState& state = Save_Load_State();
  SaveLoadSet& set = state.Current();
  auto [entry, added] = set.PointerMap.try_emplace(old_key, MappedObject{object, &type});
  if (added) set.KeysOf.emplace(object, old_key);
  if (added || entry->second.Object == object) return;
  if (state.Debug) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "Pointer fixup collision: 0x%8.8X (old) is currently pointing to 0x%8.8llX, but "
                  "0x%8.8llX is also trying to reference it\n",
                  old_key, Save_Load_Address_Of(entry->second.Object), Save_Load_Address_Of(object));
    Output_Debug_Text(text);
  }
}

void SaveLoadClass::Unregister_Pointer_Untyped(const void* object) {
  if (object == nullptr) return;
  for (SaveLoadSet& set : Save_Load_State().Sets) {
    auto [first, last] = set.KeysOf.equal_range(object);
    for (auto it = first; it != last; ++it) {
      const auto mapped = set.PointerMap.find(it->second);
      if (mapped != set.PointerMap.end() && mapped->second.Object == object) set.PointerMap.erase(mapped);
    }
    set.KeysOf.erase(first, last);
  }
}

int32_t SaveLoadClass::Request_Fixup_Untyped(void* field, StoreFunction store, const std::type_info& type,
                                             uint32_t old_key, const char* file, int32_t line) {
  std::vector<FixupRequest>& requests = Save_Load_State().Current().Requests;
  requests.push_back(FixupRequest{field, store, &type, old_key, file, line});
  return int32_t(requests.size() - 1);
}

int32_t SaveLoadClass::Request_Ref_Counted_Untyped(void* field, StoreFunction store, TargetFunction target,
                                                   const std::type_info& type, uint32_t old_key,
                                                   const char* file, int32_t line) {
  SaveLoadSet& set = Save_Load_State().Current();
  for (const RefCountedFixup& fixup : set.RefCounted)
    if (fixup.Field == field) return fixup.RequestIndex;
  const int32_t index = Request_Fixup_Untyped(field, store, type, old_key, file, line);
  set.RefCounted.push_back(RefCountedFixup{field, target, old_key, index});
  return index;
}

void* SaveLoadClass::Map_Pointer_Untyped(uint32_t old_key, const std::type_info& type, const char* file,
                                         int32_t line) {
  if (old_key == 0 || old_key == NO_OBJECT_KEY) return nullptr;
  SaveLoadState& state = Save_Load_State();
  const SaveLoadSet& set = state.Current();
  const auto found = set.PointerMap.find(old_key);
  if (found != set.PointerMap.end() && *found->second.Type == type) return found->second.Object;
  if (KW::KWLogger* logger = Get_Save_Load_Info_Logger()) {
    KW_string text;
    String_Printf(text, "%s(%d) : SaveLoadClass::Map_Pointer -- Request to fixup old pointer 0x%8.8X failed!\n",
                  file != nullptr ? file : "", line, old_key);
    logger->Log(KW::KWLogger::LOG_LEVEL_INFO, text,
                state.Current_Index() == 0 ? MAP_POINTER_FIRST_LOCATION : MAP_POINTER_SECOND_LOCATION);
  }
  KW_ASSERT_EX(false, "false && \"SaveLoadClass::Map_Pointer failed!\"", GLOBAL_FACILITY, nullptr, false);
  return nullptr;
}

void SaveLoadClass::Add_Post_Load_Callback(PostLoadCallback function, void* argument) {
  Save_Load_State().Current().Callbacks.push_back(PostLoadEntry{function, argument});
}

void SaveLoadClass::Remove_Post_Load_Callback(PostLoadCallback function, void* argument) {
  SaveLoadState& state = Save_Load_State();
  std::vector<PostLoadEntry>& callbacks = state.Current().Callbacks;
  const auto found = std::find_if(callbacks.begin(), callbacks.end(), [&](const PostLoadEntry& entry) {
    return entry.Function != nullptr && entry.Function == function && entry.Argument == argument;
  });
  if (found == callbacks.end()) return;
  if (state.Processing) {
    *found = PostLoadEntry{nullptr, nullptr};  // skipped by the running pass
  } else {
    callbacks.erase(found);
  }
}

void SaveLoadClass::Add_Member_Callback_Untyped(void* object, std::function<void(void*)> call) {
  Save_Load_State().Current().MemberCallbacks.push_back(MemberCallbackEntry{object, std::move(call)});
}

void SaveLoadClass::Hold_Object(RefCountClass* object, int32_t list) {
  KW_ASSERT(list >= 0 && list < HELD_OBJECT_LISTS);
  if (object == nullptr || list < 0 || list >= HELD_OBJECT_LISTS) return;
  object->Add_Ref();
  Save_Load_State().Current().Held[list].push_back(object);
}

void SaveLoadClass::Process_Pointer_Fixups(void* argument) {
  SaveLoadState& state = Save_Load_State();
  // A pass started from a callback (a post-load step that loads something of its own)
  // goes on from where the running pass is: what it resolved, counted and called is not
  // done again, and the lists are left to the running pass to empty.
  const bool nested = state.Processing;
  for (int32_t index = 0; index < 2; ++index) {
    // The first set's requests resolve with the switch on: against the first set.
    state.Phase = index == 0;
    SaveLoadSet& set = state.Sets[index];
    while (state.Resolved[index] < set.Requests.size()) {
      const FixupRequest request = set.Requests[state.Resolved[index]++];
      if (request.Field == nullptr) continue;
      request.Store(request.Field, Map_Pointer_Untyped(request.OldKey, *request.Type, request.File, request.Line));
    }
    state.Phase = false;
    Add_Counted_References(set, state.Counted[index]);
  }
  if (nested) {
    // Every request filed so far is resolved: the keys registered go before any further
    // step runs. A load's keys are its own (every file's start from 1), so a load in a
    // later step, which this pass may run, must not find this load's objects under its
    // keys.
    for (SaveLoadSet& set : state.Sets) {
      Empty_Map(set.PointerMap);
      Empty_Map(set.KeysOf);
    }
  }
  // Callbacks may add callbacks (run in this pass, after those listed) or remove them
  // (marked, never run): walk by position until no list grows any more. Every call
  // reads its entry afresh, since a call may reallocate its list, and is counted before
  // it runs, so that a pass it starts does not call it again.
  state.Processing = true;
  for (bool more = true; more;) {
    more = false;
    for (int32_t index = 0; index < 2; ++index) {
      std::vector<PostLoadEntry>& callbacks = state.Sets[index].Callbacks;
      while (state.Posted[index] < callbacks.size()) {
        const PostLoadEntry entry = callbacks[state.Posted[index]++];
        if (entry.Function != nullptr) entry.Function(entry.Argument);
      }
    }
    for (int32_t index = 0; index < 2; ++index) {
      std::vector<MemberCallbackEntry>& calls = state.Sets[index].MemberCallbacks;
      while (state.Members[index] < calls.size()) {
        const MemberCallbackEntry& entry = calls[state.Members[index]++];
        if (entry.Object == nullptr || !entry.Call) continue;
        // A copy: the call may add to the list it sits in.
        const std::function<void(void*)> call = entry.Call;
        call(argument);
      }
    }
    for (int32_t index = 0; index < 2; ++index)
      more = more || state.Posted[index] < state.Sets[index].Callbacks.size() ||
             state.Members[index] < state.Sets[index].MemberCallbacks.size();
  }
  state.Processing = nested;
  if (nested) return;
  for (SaveLoadSet& set : state.Sets) Clear_Save_Load_Lists(set);
  state.Clear_Positions();
}

void SaveLoadClass::Reset() {
  // Inside a pass too: it then runs only callbacks added after this.
  Save_Load_State().Clear_Positions();
  for (SaveLoadSet& set : Save_Load_State().Sets) {
    Clear_Save_Load_Lists(set);
    if (set.Requests.capacity() < RESET_CAPACITY) set.Requests.reserve(RESET_CAPACITY);
    if (set.RefCounted.capacity() < RESET_CAPACITY) set.RefCounted.reserve(RESET_CAPACITY);
  }
  for (SaveLoadSet& set : Save_Load_State().Sets) Release_Held_Lists(set);
}

void SaveLoadClass::Set_Debug(bool on) { Save_Load_State().Debug = on; }
bool SaveLoadClass::Is_Debug() { return Save_Load_State().Debug; }

size_t SaveLoadClass::Get_Request_Count() { return Save_Load_State().Current().Requests.size(); }
size_t SaveLoadClass::Get_Ref_Counted_Count() { return Save_Load_State().Current().RefCounted.size(); }
size_t SaveLoadClass::Get_Pointer_Map_Count() { return Save_Load_State().Current().PointerMap.size(); }
size_t SaveLoadClass::Get_Callback_Count() {
  return Save_Load_State().Current().Callbacks.size() + Save_Load_State().Current().MemberCallbacks.size();
}
size_t SaveLoadClass::Get_Held_Object_Count() {
  size_t count = 0;
  for (const std::vector<RefCountClass*>& list : Save_Load_State().Current().Held) count += list.size();
  return count;
}
size_t SaveLoadClass::Get_Saved_Object_Count() { return Save_Load_State().Current().Saved.size(); }
size_t SaveLoadClass::Get_Request_Capacity() { return Save_Load_State().Current().Requests.capacity(); }
