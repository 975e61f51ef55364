// SaveLoadClass: the keys that saved pointers hold, and the re-linking of loaded objects
// through them.
//
// A saved pointer is a 32-bit key, never an address. While saving, Get_Save_Key hands
// out one key per object (from 1, never 0 or NO_OBJECT_KEY; null is 0) until the
// saved-object set is cleared; the object writes its own key (Write_Pointer (this))
// and calls Register_Saved_Object. ChunkFileWriterClass::Write_Pointer (object) records
// each reference so that Test_Pointer_Linkage can report objects that were referenced
// but not saved.
//
// While loading, the key read is an opaque old key (files holding old 32-bit addresses
// load the same way): each loaded object registers old key -> itself with
// Register_Pointer, and each pointer field asks for a fixup with Request_Pointer_Fixup
// (or Request_Ref_Counted_Pointer_Fixup for a reference-counted target, which gains one
// reference when the field is set). Process_Pointer_Fixups then resolves every request,
// adds those references, runs the post-load and member callbacks and empties the lists.
// A callback may add callbacks, which run in the same pass after those already listed,
// or remove a post-load callback, which then does not run if its turn has not come. A
// callback may also load something of its own and process its fixups: that pass goes
// on from where the running one is (it resolves, references and calls only what was
// not yet, each once) and leaves the lists to the running pass to empty, but for the
// registered keys, which go once its requests are resolved (a later step's load has
// keys of its own, and this pass may run that step).
//
// Lifetime: a request holds the address of a field, written when the fixups are
// processed. Every object that files a request must therefore outlive that: a
// reference-counted object hands itself to Hold_Object when it files one (a failed
// load that frees its own copy then leaves it alive), and storage that holds fields
// never moves or shrinks before the fixups are processed or Reset. Held objects are
// released only by Reset. The same holds for an object that registers: a key must never
// resolve to a freed object, so one freed before the fixups is first withdrawn with
// Unregister_Pointer (its keys then resolve as unknown ones). A loader that frees what
// it loaded (a refused load, a second load over the first) withdraws it, and an object
// its owner may free after a failed load withdraws itself from its destructor while
// its load's fixups are pending. The rule covers the post-load steps too: the fixups
// write every field before the first step runs, so an object that an earlier step may
// free (its owner's) also clears, from its destructor, the fields naming it that a
// later step still reads (a generator's pending listener table, say).
//
// Types: every registration and request captures the static type at its call. A key
// maps only to an object registered with exactly the requested type; an unknown key,
// or one registered with another type, leaves the field null, logs an INFO line on the
// calling thread's INFO logger and reports a non-fatal assert; the load goes on. Keys 0
// and NO_OBJECT_KEY mean no object, silently. A second registration of a key keeps the
// first object (a trace on the debug-text output when Set_Debug is on).
//
// State: process-wide, in two identical sets chosen by a phase switch that is on only
// while Process_Pointer_Fixups resolves the first set's requests; everything registered
// at any other time goes to the second set. Reset empties both and releases the held
// objects.
//
// Thread safety: none. One save or load runs at a time, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <typeinfo>

#include "KWCore/RefCount.h"

class SaveLoadClass {
 public:
  static constexpr uint32_t NO_OBJECT_KEY = 0x3FFFFF;
  static constexpr int32_t HELD_OBJECT_LISTS = 4;
  static constexpr size_t RESET_CAPACITY = 10000;

  using PostLoadCallback = void (*)(void* argument);

  // Saving --------------------------------------------------------------------------

  // The object's key in the current set (0 for null), made on first use.
  static uint32_t Get_Save_Key(const void* object);
  static void Register_Saved_Object(const void* object);
  static bool Is_Object_Saved(const void* object);
  // Records a reference {file, line, object} for Test_Pointer_Linkage; the table
  // pointer of a polymorphic type is kept for the report (else 0).
  template <typename T>
  static void Record_Reference(const T* object, const char* file, int32_t line) {
    const void* table = nullptr;
    if constexpr (std::is_polymorphic_v<T>) {
      if (object != nullptr) std::memcpy(&table, dynamic_cast<const void*>(object), sizeof table);
    }
    Record_Reference_Untyped(object, table, file, line);
  }
  // Reports every recorded reference to an object that was not saved (INFO line and a
  // non-fatal assert each), then empties the references, the saved-object set and the
  // keys of the current set.
  static void Test_Pointer_Linkage();
  static void Clear_Saved_Objects();

  // Loading -------------------------------------------------------------------------

  template <typename T>
  static void Register_Pointer(uint32_t old_key, T* object) {
    Register_Pointer_Untyped(old_key, const_cast<std::remove_cv_t<T>*>(object),
                             typeid(std::remove_cv_t<T>));
  }
  // Withdraws every registration of the object (the address it registered with, in
  // both sets): each of its keys then resolves as an unknown key.
  template <typename T>
  static void Unregister_Pointer(const T* object) {
    Unregister_Pointer_Untyped(static_cast<const void*>(object));
  }
  // Appends a request to set *field to the object registered under old_key as a T;
  // answers its index.
  template <typename T>
  static int32_t Request_Pointer_Fixup(T** field, uint32_t old_key, const char* file, int32_t line) {
    return Request_Fixup_Untyped(field, &Store_Field<T>, typeid(std::remove_cv_t<T>), old_key, file, line);
  }
  // The same for a reference-counted T; the field's object gains one reference when
  // it is set. A field already listed answers its index.
  template <typename T>
  static int32_t Request_Ref_Counted_Pointer_Fixup(T** field, uint32_t old_key, const char* file,
                                                   int32_t line) {
    static_assert(std::is_base_of_v<RefCountClass, T>, "a reference-counted target");
    return Request_Ref_Counted_Untyped(field, &Store_Field<T>, &Counted_Target<T>,
                                       typeid(std::remove_cv_t<T>), old_key, file, line);
  }
  // The object registered under old_key as a T in the current set; null for 0 and
  // NO_OBJECT_KEY, and (reported, see the header comment) for any other miss.
  template <typename T>
  static T* Map_Pointer(uint32_t old_key, const char* file, int32_t line) {
    return static_cast<T*>(Map_Pointer_Untyped(old_key, typeid(std::remove_cv_t<T>), file, line));
  }

  static void Add_Post_Load_Callback(PostLoadCallback function, void* argument);
  // Removes the first matching pair.
  static void Remove_Post_Load_Callback(PostLoadCallback function, void* argument);
  // After the fixups: (object->*member) (Process_Pointer_Fixups' argument, argument).
  template <typename T>
  static void Add_Member_Callback(T* object, void (T::*member)(void*, void*), void* argument) {
    std::function<void(void*)> call;
    if (object != nullptr && member != nullptr)
      call = [object, member, argument](void* process_argument) { (object->*member)(process_argument, argument); };
    Add_Member_Callback_Untyped(object, std::move(call));
  }
  // Holds one reference to the object until Reset (list 0..3): what keeps an object
  // that filed a request alive until the request is processed.
  static void Hold_Object(RefCountClass* object, int32_t list);

  static void Process_Pointer_Fixups(void* argument);
  // Empties both sets' lists (arrays sized to RESET_CAPACITY; storage a large load grew
  // past it is given back, here and when the fixups are processed) and releases the held
  // objects.
  static void Reset();

  // The collision trace.
  static void Set_Debug(bool on);
  static bool Is_Debug();

  // For tests and diagnostics: the current set's list sizes.
  static size_t Get_Request_Count();
  static size_t Get_Ref_Counted_Count();
  static size_t Get_Pointer_Map_Count();
  static size_t Get_Callback_Count();
  static size_t Get_Held_Object_Count();
  static size_t Get_Saved_Object_Count();
  static size_t Get_Request_Capacity();

  // How a request stores into its field, and finds a counted field's target.
  using StoreFunction = void (*)(void* field, void* object);
  using TargetFunction = RefCountClass* (*)(void* field);

 private:

  template <typename T>
  static void Store_Field(void* field, void* object) {
    *static_cast<T**>(field) = static_cast<T*>(object);
  }
  template <typename T>
  static RefCountClass* Counted_Target(void* field) {
    T* object = *static_cast<T**>(field);
    return object != nullptr ? static_cast<RefCountClass*>(object) : nullptr;
  }

  static void Record_Reference_Untyped(const void* object, const void* table, const char* file,
                                       int32_t line);
  static void Register_Pointer_Untyped(uint32_t old_key, void* object, const std::type_info& type);
  static void Unregister_Pointer_Untyped(const void* object);
  static int32_t Request_Fixup_Untyped(void* field, StoreFunction store, const std::type_info& type,
                                       uint32_t old_key, const char* file, int32_t line);
  static int32_t Request_Ref_Counted_Untyped(void* field, StoreFunction store, TargetFunction target,
                                             const std::type_info& type, uint32_t old_key,
                                             const char* file, int32_t line);
  static void* Map_Pointer_Untyped(uint32_t old_key, const std::type_info& type, const char* file,
                                   int32_t line);
  static void Add_Member_Callback_Untyped(void* object, std::function<void(void*)> call);
};
