/*
 * Delivers signals to listeners kept in one list per signal type: at once through
 * SignalGenerator::Emit and, while deferred state exists, also from queued copies to a separate
 * set of listeners when Process_Deferred_Signals runs. Both ways share SignalDispatcher::Deliver,
 * whose walk copes with listeners that remove others, signal again or destroy the dispatcher. Save
 * writes listener pointers by type; Load only files them as fixups in a pending table, and
 * Add_Loaded_Listeners enters them once the pointers are resolved. Destructors of listeners and
 * generators undo their part in lists, pending loads and deferred state, because most links here
 * are plain pointers.
 */
#include "KWSignal/SignalGenerator.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/EnumConverter.h"
#include "KWFile/SaveLoad.h"
#include "KWSignal/ChunkHelpers.h"
#include "KWSignal/TaskScheduler.h"

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;
using kwsignal_detail::Close_To_Depth;
using kwsignal_detail::Load_This_Pointer_Chunk;
using kwsignal_detail::Write_Micro_Chunk;

// List kinds are told apart by the address of their record, as in For_Each_Signal_List. constinit
// makes the records ready before any dynamic initialiser runs, so static objects in other files
// can rely on them.
constinit const TypeRecordClass SignalDataClass::Type_Record(nullptr, "SignalDataClass");
constinit const TypeRecordClass DeferredSignalDataClass::Type_Record(nullptr, "DeferredSignalDataClass");
constinit const TypeRecordClass AudioHUDVoiceSFXEventSignalDataClass::Type_Record(
    &SignalDataClass::Type_Record, "AudioHUDVoiceSFXEventSignalDataClass");
constinit const TypeRecordClass DeferredAudioHUDVoiceSFXEventSignalDataClass::Type_Record(
    &DeferredSignalDataClass::Type_Record, "DeferredAudioHUDVoiceSFXEventSignalDataClass");
constinit const TypeRecordClass SignalListClass::Type_Record(&GenericMultiLinkedList::Type_Record,
                                                             "SignalListClass");
constinit const TypeRecordClass DeferredSignalListClass::Type_Record(&GenericMultiLinkedList::Type_Record,
                                                                     "DeferredSignalListClass");

namespace {

constexpr int32_t MAX_RECURSE_LEVEL = 15;
constexpr uint32_t CALLED_IN_PLACE = 128;

// The listeners called so far in one emission: 128 in place, more on the heap.
class CalledList {
 public:
  // With 200 expected listeners, room for 72 is reserved in Spill. The number is only a hint:
  // listeners added during the walk can push the count past it, and Spill then grows.
  explicit CalledList(size_t expected) {
    if (expected > CALLED_IN_PLACE) Spill.reserve(expected - CALLED_IN_PLACE);
  }
  size_t Size() const { return Count; }
  const SignalListenerClass* operator[](size_t i) const {
    return i < CALLED_IN_PLACE ? InPlace[i] : Spill[i - CALLED_IN_PLACE];
  }
  void Push(const SignalListenerClass* listener) {
    if (Count < CALLED_IN_PLACE) {
      InPlace[Count] = listener;
    } else {
      Spill.push_back(listener);
    }
    ++Count;
  }

 private:
  // Left uninitialised: only slots below Count hold a listener, so an index must be below Size().
  const SignalListenerClass* InPlace[CALLED_IN_PLACE];
  std::vector<const SignalListenerClass*> Spill;
  size_t Count = 0;
};

// Process-wide deferred state, present between Enable and Disable.
struct DeferredState {
  std::unordered_map<SignalGenerator*, DeferredSignalGenerator*> Registry;
  // Each copy names its DeferredSignalGenerator by plain pointer, so an entry in Registry or
  // Withdrawn must outlive the copies still to be dispatched.
  std::vector<RefCountPtr<DeferredSignalDataClass>> Queue;
  // Entries of withdrawn generators, destroyed after their copies are delivered.
  std::vector<DeferredSignalGenerator*> Withdrawn;
  bool Recording = true;
};

DeferredState* g_deferred = nullptr;

SignalGenerator& Default_Generator() {
  static SignalGenerator generator;
  return generator;
}

// Calls f(list) for each list of the given kind the listener is in.
template <class F>
void For_Each_Signal_List(SignalListenerClass* listener, const TypeRecordClass* kind, F&& f) {
  // Collected first, because f may take the listener out of a list and so change the memberships
  // that For_Each_List is going through.
  std::vector<SignalListClass*> lists;
  listener->For_Each_List([&](GenericMultiLinkedList* list) {
    if (list->Get_Type() == kind) lists.push_back(static_cast<SignalListClass*>(list));
  });
  for (SignalListClass* list : lists) f(list);
}

// A null only_owner means the lists of every dispatcher. The owner is marked before the removal,
// so that a Deliver running there starts again from the head instead of stepping on from a node
// that may be gone.
void Remove_From_Lists(SignalListenerClass* listener, const TypeRecordClass* kind,
                       const SignalDispatcher* only_owner) {
  if (listener == nullptr) return;
  For_Each_Signal_List(listener, kind, [&](SignalListClass* list) {
    SignalDispatcher* owner = list->Get_Owner();
    if (only_owner != nullptr && owner != only_owner) return;
    // A list whose dispatcher is gone lives on only in the walk that holds it.
    if (owner != nullptr) owner->Mark_List_Changed();
    list->Remove(listener);
  });
}

}  // namespace

bool Register_Signal_Type_Names() {
  EnumConverterClass* converter = EnumConverterClass::Get_Instance();
  bool ok = true;
  for (const SignalTypeName& entry : KW_SIGNAL_TYPE_NAMES) {
    // Names already present are left as they are, which lets Save and Load call this each time.
    if (converter->Has_Value(KW_SIGNAL_TYPE_ENUM_NAME, entry.Name)) continue;
    ok = converter->Add_Enum(KW_SIGNAL_TYPE_ENUM_NAME, entry.Name, uint32_t(entry.Value),
                             KW_SIGNAL_TYPE_IS_BIT_FIELD) && ok;
  }
  return ok;
}

// Listeners and data --------------------------------------------------------------------

namespace {

// The listener tables whose post-load step has not run. A listener may be destroyed on
// any thread, so the list is guarded; both are trivially destroyed, so listeners with
// static storage may still be destroyed after them at exit.
std::mutex Pending_Tables_Lock;
SignalGenerator::PendingListenerTable* Pending_Tables = nullptr;

void List_Pending_Table(SignalGenerator::PendingListenerTable* table) {
  const std::lock_guard<std::mutex> lock(Pending_Tables_Lock);
  table->Previous = nullptr;
  table->Next = Pending_Tables;
  if (Pending_Tables != nullptr) Pending_Tables->Previous = table;
  Pending_Tables = table;
  table->Listed = true;
}

// Listed makes a second call harmless: Add_Loaded_Listeners unlists the table, and the table's
// destructor does so again later.
void Unlist_Pending_Table(SignalGenerator::PendingListenerTable* table) {
  const std::lock_guard<std::mutex> lock(Pending_Tables_Lock);
  if (!table->Listed) return;
  if (table->Previous != nullptr) table->Previous->Next = table->Next;
  else Pending_Tables = table->Next;
  if (table->Next != nullptr) table->Next->Previous = table->Previous;
  table->Previous = table->Next = nullptr;
  table->Listed = false;
}

// The fixups may already have written the listener into a table's slot: a post-load step
// that runs before the generator's may free it.
void Clear_Pending_Slots(const SignalListenerClass* listener) {
  const std::lock_guard<std::mutex> lock(Pending_Tables_Lock);
  for (SignalGenerator::PendingListenerTable* table = Pending_Tables; table != nullptr; table = table->Next) {
    for (SignalGenerator::PendingListenerTable::Entry& entry : table->Entries) {
      // A listener can stand in several slots, under different types, so the search does not stop
      // at the first match. Add_Loaded_Listeners skips the nulls left here.
      for (SignalListenerClass*& slot : entry.Listeners) {
        if (slot == listener) slot = nullptr;
      }
    }
  }
}

}  // namespace

// Ties a loading listener to its post-load step while either may go first. The listener's
// destructor clears Listener; Load_Fixed_Up or this destructor clears the listener's Pending.
// Neither side is left with a pointer to a freed object.
struct SignalListenerClass::PendingLoad : RefCountClass {
  ~PendingLoad() override {
    // Released by SaveLoadClass::Reset without the fixups.
    if (Listener != nullptr) Listener->Pending = nullptr;
  }
  SignalListenerClass* Listener = nullptr;
};

SignalListenerClass::~SignalListenerClass() {
  // While Pending is set, the fixups have yet to run and could still resolve the loaded key to
  // this object, so the key is withdrawn as well.
  if (Pending != nullptr) {
    Pending->Listener = nullptr;
    Pending = nullptr;
    SaveLoadClass::Unregister_Pointer(static_cast<SignalListenerClass*>(this));
  }
  Clear_Pending_Slots(this);
  Remove_From_Lists(this, &SignalListClass::Type_Record, nullptr);
  Remove_From_Lists(this, &DeferredSignalListClass::Type_Record, nullptr);
}

// Ends the pending phase by cutting both pointers. After this a new Load_Listener sets up a fresh
// PendingLoad. Listener is already null when the listener was destroyed between its load and this
// step.
void SignalListenerClass::Load_Fixed_Up(void* argument) {
  auto* pending = static_cast<PendingLoad*>(argument);
  if (pending->Listener == nullptr) return;
  pending->Listener->Pending = nullptr;
  pending->Listener = nullptr;
}

bool SignalListenerClass::Save_Listener(ChunkFileWriterClass& writer, const SaveOptionsClass&) {
  // The key is the address of the SignalListenerClass part, the same one that
  // SignalGenerator::Save writes for its listeners. In a class with several bases it can differ
  // from the address of the whole object.
  const SignalListenerClass* self = this;
  bool ok = writer.Open_Chunk("SIGNAL_LISTENER_ATOMIC_DATA_CHUNK", 0);
  ok = Write_Micro_Chunk(writer, "SIGNAL_LISTENER_THIS_POINTER_MICRO_CHUNK", 0,
                         [&] { return writer.Write_Pointer(self); }) && ok;
  SaveLoadClass::Register_Saved_Object(self);
  return writer.Close_Chunk() && ok;
}

bool SignalListenerClass::Load_Listener(ChunkFileReaderClass& reader, const SaveOptionsClass&) {
  bool ok = true;
  while (reader.Open_Chunk()) {
    if (reader.Get_Current_Chunk_ID() == 0) {
      // A repeated chunk 0, or a second load before the fixups, reuses the PendingLoad, so only
      // one callback is filed for it.
      if (Pending == nullptr) {
        // The key registered below must go if this listener does before the fixups.
        Pending = new PendingLoad();
        Pending->Listener = this;
        SaveLoadClass::Hold_Object(Pending, 0);
        SaveLoadClass::Add_Post_Load_Callback(&SignalListenerClass::Load_Fixed_Up, Pending);
      }
      ok = Load_This_Pointer_Chunk(reader, static_cast<SignalListenerClass*>(this)) && ok;
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

// The virtual call picks the deferred counterpart of the data's class. Signal puts the result into
// a RefCountPtr in the queue, which then governs its life.
DeferredSignalDataClass* SignalDataClass::Make_Deferred_Copy(SignalGenerator* generator, KWSignalType type) {
  return new DeferredSignalDataClass(generator, type);
}

DeferredSignalDataClass* AudioHUDVoiceSFXEventSignalDataClass::Make_Deferred_Copy(SignalGenerator* generator,
                                                                                 KWSignalType type) {
  return new DeferredAudioHUDVoiceSFXEventSignalDataClass(generator, type);
}

// Dispatcher ------------------------------------------------------------------------------

SignalDispatcher::~SignalDispatcher() { Destroy_Map(); }

// May run twice: ~SignalGenerator calls it, and the base destructor calls it again and finds Map
// null.
void SignalDispatcher::Destroy_Map() {
  if (Map == nullptr) return;
  // A walk that holds a list learns from it that its dispatcher is gone.
  for (auto& [type, list] : *Map) list->Detach_Owner();
  delete Map;  // each list goes with its last reference; its listeners stay alive
  Map = nullptr;
}

// Looks up without creating, so emitting a type that nobody has listened to leaves the map as it
// was. Get_List is the one that adds a list.
SignalListClass* SignalDispatcher::Find_List(KWSignalType type) const {
  if (Map == nullptr) return nullptr;
  auto it = Map->find(type);
  return it == Map->end() ? nullptr : it->second.Get();
}

SignalListClass* SignalDispatcher::Get_List(KWSignalType type) {
  if (Map == nullptr) Map = new ListenerMap();
  // For a new type, operator[] inserts a null pointer that the next line fills. The list then
  // stays in the map even when its last listener leaves, since Remove takes out listeners, not
  // lists.
  RefCountPtr<SignalListClass>& list = (*Map)[type];
  if (!list) list = Make_List();
  return list.Get();
}

// Does not set ListChanged: a node added at the tail leaves a running walk valid. A listener
// appended to the list being delivered is therefore still reached by that walk.
bool SignalDispatcher::Append(KWSignalType type, SignalListenerClass* listener) {
  if (listener == nullptr) return false;
  return Get_List(type)->Add_Tail(listener);
}

bool SignalDispatcher::Remove(KWSignalType type, SignalListenerClass* listener) {
  SignalListClass* list = Find_List(type);
  if (list == nullptr) return false;
  // The flag belongs to the dispatcher, not to one list, and is set even if the listener turns out
  // not to be in the list. The cost is at most a needless restart of a walk.
  ListChanged = 1;
  return list->Remove(listener) != nullptr;
}

void SignalDispatcher::Deliver(SignalGenerator* generator, KWSignalType type, SignalDataClass* data,
                               const char* assert_file) {
  SignalListClass* found = Find_List(type);
  if (found == nullptr) return;
  RefCountPtr<SignalListClass> list(found);  // lives through the walk
  CalledList called(size_t(list->Get_Count()));

  // The sixteenth nested level raises the assertion, as 16 is the first value above
  // MAX_RECURSE_LEVEL.
  ++RecurseLevel;
  if (RecurseLevel > MAX_RECURSE_LEVEL) {
    Assert_Handler_Mask("RecurseLevel < 16", assert_file, __LINE__, GLOBAL_FACILITY,
                        "Fatal-ling before we blow the stack due to too many levels of recursion.", true);
  }
  // A nested Deliver on the same dispatcher shares ListChanged with the outer walk. The outer
  // state is put aside here and merged back at the end. If A signals again and the inner walk sees
  // B removed, the inner call returns with the flag at 1 and the outer walk restarts too.
  const uint8_t remembered = ListChanged;
  ListChanged = 0;
  bool changed = false;
  // An entry withdrawn before this call still gets a full walk, as its queued copies are yet to be
  // delivered. Only a withdrawal during the walk ends it early.
  const bool withdrawn = Withdrawn;

  GenericMultiLinkedList::NodeIterator node = list->Begin();
  size_t i = 0;
  for (;;) {
    // Step past the listeners already called (after a restart, from the head).
    for (; i < called.Size(); ++i) {
      // Works in one pass because called keeps the order of the list. Take A, B, C, where B
      // removed A when called: from the head, B does not match called[0] = A, matches called[1] =
      // B, and the walk goes on at C.
      if (!node.Is_End() && node.Get_Member() == called[i]) node.Next();
    }
    if (node.Is_End()) break;
    auto* listener = static_cast<SignalListenerClass*>(node.Get_Member());
    // Noted before the call, since the listener may destroy itself in On_Signal. Afterwards the
    // pointer is only compared, not followed.
    called.Push(listener);
    listener->On_Signal(generator, type, data);
    // The listener destroyed this dispatcher: the emission ends, touching nothing of it.
    if (list->Get_Owner() == nullptr) return;
    // A deferred entry whose generator the listener destroyed: the entry lives on, the
    // walk ends (the generator passed on would be freed).
    if (Withdrawn && !withdrawn) {
      changed = changed || ListChanged != 0;
      break;
    }
    if (ListChanged != 0) {
      // The node may be gone: walk again from the head.
      node = list->Begin();
      i = 0;
      changed = true;
      ListChanged = 0;
    } else {
      node.Next();
    }
  }
  --RecurseLevel;
  // Leaves the flag set if this walk saw a change or an outer one had a change outstanding, so
  // that an enclosing walk does not miss it.
  ListChanged = (remembered != 0 || changed) ? 1 : 0;
}

// Generator ---------------------------------------------------------------------------------

SignalGenerator::PendingListenerTable::~PendingListenerTable() {
  // Released by SaveLoadClass::Reset without the fixups: the generator may load again.
  if (Generator != nullptr) Generator->Pending = nullptr;
  Unlist_Pending_Table(this);
}

SignalGenerator::~SignalGenerator() {
  if (Pending != nullptr) {
    // Freed before its load's fixups: the post-load step finds no generator, and the
    // key the load registered resolves to nothing.
    Pending->Generator = nullptr;
    Pending = nullptr;
    SaveLoadClass::Unregister_Pointer(static_cast<SignalGenerator*>(this));
  }
  Destroy_Map();
  // Copies already queued are not lost: they still go to the deferred listeners, but with a null
  // generator.
  Withdraw_Deferred_Generator(this);
}

bool SignalGenerator::Add_Listener(KWSignalType type, SignalListenerClass* listener) {
  return Append(type, listener);
}

bool SignalGenerator::Add_Listener_Checked(KWSignalType type, SignalListenerClass* listener) {
  if (Is_Scheduling_Suspended()) return false;
  return Add_Listener(type, listener);
}

// The opposite test to Add_Listener_Checked: loaded listeners are accepted only while scheduling
// is suspended. The post-load callbacks must therefore run within the suspension, or the listeners
// are not added.
bool SignalGenerator::Add_Loaded_Listener(KWSignalType type, SignalListenerClass* listener) {
  if (!Is_Scheduling_Suspended()) return false;
  return Add_Listener(type, listener);
}

// Refused while scheduling is suspended, unlike Remove_Listener_From_Generator and
// Remove_Listener_From_All, which make no such test.
bool SignalGenerator::Remove_Listener(KWSignalType type, SignalListenerClass* listener) {
  if (Is_Scheduling_Suspended()) return false;
  return Remove(type, listener);
}

// Makes no check for suspended scheduling; Signal does that before it gets here.
void SignalGenerator::Emit(SignalGenerator* generator, KWSignalType type, SignalDataClass* data) {
  if (generator == nullptr) return;
  generator->Deliver(generator, type, data, __FILE__);
}

// The generator is passed apart from the entry because it may be null by now: the entry outlives a
// generator destroyed after the signal was queued.
void DeferredSignalGenerator::Dispatch(DeferredSignalGenerator* deferred, SignalGenerator* generator,
                                       KWSignalType type, SignalDataClass* data) {
  if (deferred == nullptr) return;
  deferred->Deliver(generator, type, data, __FILE__);
}

bool SignalGenerator::Save(ChunkFileWriterClass& writer, const SaveOptionsClass& options) {
  Register_Signal_Type_Names();
  const SignalGenerator* self = this;
  bool ok = writer.Open_Chunk("SIGNAL_GENERATOR_ATOMIC_DATA_CHUNK", 0);
  ok = Write_Micro_Chunk(writer, "SIGNAL_GENERATOR_THIS_POINTER_MICRO_CHUNK", 0,
                         [&] { return writer.Write_Pointer(self); }) && ok;
  SaveLoadClass::Register_Saved_Object(self);
  ok = writer.Close_Chunk() && ok;
  // A generator that never had a listener writes chunk 0 alone; Load then finds no entries to add.
  if (Map == nullptr) return ok;

  const EnumConverterClass* converter = EnumConverterClass::Get_Instance();
  ok = writer.Open_Chunk("SIGNAL_GENERATOR_LISTENER_MAP_CHUNK", 1) && ok;
  for (const auto& [type, list] : *Map) {
    ok = writer.Open_Chunk("SIGNAL_GENERATOR_LISTENER_MAP_ENTRY_CHUNK", 2) && ok;
    ok = writer.Open_Chunk("SIGNAL_GENERATOR_LISTENER_MAP_ENTRY_KEY_CHUNK", 3) && ok;
    KW_string name;
    uint32_t crc = 0;
    // The type is stored as the CRC of its name, not as its number, so Load finds it by name. Both
    // lookups must succeed for the key to be written.
    const bool known = converter->UInt_To_String(KW_SIGNAL_TYPE_ENUM_NAME, uint32_t(type), name) &&
                       converter->UInt_To_Name_CRC(KW_SIGNAL_TYPE_ENUM_NAME, uint32_t(type), crc);
    if (known) {
      ok = Write_Micro_Chunk(writer, "SIGNAL_GENERATOR_LISTENER_MAP_ENTRY_KEY_SIGNAL_TYPE_MICRO_CHUNK", 1,
                             [&] { return writer.Write_UInt32(crc); }) && ok;
      if (options.Is_Verbose()) {
        ok = Write_Micro_Chunk(writer, "SIGNAL_GENERATOR_LISTENER_MAP_ENTRY_KEY_SIGNAL_TYPE_VERBOSE_MICRO_CHUNK",
                               2, [&] { return writer.Write_String(name); }) && ok;
      }
    } else {
      ok = false;  // written as the format has it, but a load would refuse the entry
    }
    ok = writer.Close_Chunk() && ok;

    ok = writer.Open_Chunk("SIGNAL_GENERATOR_LISTENER_MAP_ENTRY_DATA_CHUNK", 4) && ok;
    // Load reads this count and then exactly that many pointers, so both loops must apply the same
    // test. Of four listeners with one not saveable, the file gets 3 and three pointers.
    uint32_t saveable = 0;
    for (auto it = list->Begin(); !it.Is_End(); it.Next())
      saveable += static_cast<SignalListenerClass*>(it.Get_Member())->Is_Saveable() ? 1 : 0;
    ok = writer.Write_UInt32(saveable) && ok;
    for (auto it = list->Begin(); !it.Is_End(); it.Next()) {
      const auto* listener = static_cast<const SignalListenerClass*>(it.Get_Member());
      if (listener->Is_Saveable()) ok = writer.Write_Pointer(listener) && ok;
    }
    ok = writer.Close_Chunk() && ok;
    ok = writer.Close_Chunk() && ok;
  }
  return writer.Close_Chunk() && ok;
}

bool SignalGenerator::Load(ChunkFileReaderClass& reader, const SaveOptionsClass&) {
  Register_Signal_Type_Names();
  const EnumConverterClass* converter = EnumConverterClass::Get_Instance();
  // One load per fixup pass: a second one before the first's post-load step would
  // register and file again for one generator.
  if (Pending != nullptr) return false;
  PendingListenerTable* table = nullptr;
  const int32_t depth = reader.Get_Depth();
  // Refuses the load as a whole: entries read before the error stay in the table, but Refused
  // makes Add_Loaded_Listeners add none of them. The reader is brought back to the depth it had on
  // entry, whatever chunks were open.
  auto fail = [&] {
    Close_To_Depth(reader, depth);
    if (table != nullptr) table->Refused = true;
    return false;
  };
  // The table links the generator and its post-load step until either is gone.
  auto pending = [&] {
    // Made on the first chunk that needs it, so input without chunk 0 or 1 files no callback and
    // leaves Pending null. Later calls return the same table.
    if (table == nullptr) {
      table = new PendingListenerTable();
      table->Generator = this;
      List_Pending_Table(table);
      // The fixups write into the table: it lives until SaveLoadClass::Reset.
      SaveLoadClass::Hold_Object(table, 0);
      SaveLoadClass::Add_Post_Load_Callback(&SignalGenerator::Add_Loaded_Listeners, table);
      Pending = table;
    }
    return table;
  };
  // What the load may still take of MAX_LOADED_LISTENER_KEYS (keys and entries).
  uint32_t keys_left = MAX_LOADED_LISTENER_KEYS;
  bool ok = true;
  while (reader.Open_Chunk()) {
    const uint32_t id = reader.Get_Current_Chunk_ID();
    if (id == 0) {
      pending();
      ok = Load_This_Pointer_Chunk(reader, this) && ok;
    } else if (id == 1) {
      pending();
      while (reader.Open_Chunk()) {
        if (reader.Get_Current_Chunk_ID() == 2) {
          // Wider than the 32-bit value read below, so that -1 can mean "no type yet": a value of
          // 0xFFFFFFFF becomes 4294967295 and is not mistaken for it.
          int64_t type = -1;
          PendingListenerTable::Entry* entry = nullptr;
          bool have_data = false;
          while (reader.Open_Chunk()) {
            const uint32_t inner = reader.Get_Current_Chunk_ID();
            if (inner == 3) {
              while (reader.Open_Micro_Chunk()) {
                uint32_t crc = 0, value = 0;
                if (reader.Get_Current_Micro_Chunk_ID() == 1) {
                  if (reader.Read_UInt32(crc) &&
                      converter->Name_CRC_To_UInt(KW_SIGNAL_TYPE_ENUM_NAME, crc, value)) {
                    type = value;
                  } else {
                    // An unknown name leaves type at -1 if none was read before, and the check
                    // after this loop then refuses the whole load.
                    ok = false;
                  }
                }
                reader.Close_Micro_Chunk();
              }
              if (type == -1 || keys_left == 0) return fail();
              // Each key counts against the limit, even one whose list is empty, so a long run of
              // empty entries is bounded too.
              --keys_left;
              table->Entries.push_back({KWSignalType(type), {}});
              entry = &table->Entries.back();
              // A further key chunk starts a new table entry, which may take one data chunk of its
              // own.
              have_data = false;
            } else if (inner == 4) {
              if (entry == nullptr) return fail();
              // The slots are fixup targets: sized once, never moved. A second data
              // chunk for the entry would resize them under fixups already filed.
              if (have_data) return fail();
              have_data = true;
              // With 40 bytes left in the chunk, a count of 10 can pass and 11 refuses the load.
              // The second limit, keys_left, is shared by all entries of this load.
              uint32_t count = 0;
              if (!reader.Read_UInt32(count)) return fail();
              // Each pointer takes at least four bytes: bound the count before sizing.
              if (count > reader.Get_Chunk_Bytes_Left() / 4 || count > keys_left) return fail();
              keys_left -= count;
              entry->Listeners.assign(count, nullptr);
              for (SignalListenerClass*& slot : entry->Listeners) {
                uint32_t old_key = 0;
                if (!reader.Read_Pointer(old_key)) return fail();
                // No object: the slot stays null, as the fixup would leave it.
                if (old_key == 0) continue;
                SaveLoadClass::Request_Pointer_Fixup(&slot, old_key, __FILE__, __LINE__);
              }
            }
            ok = reader.Close_Chunk() && ok;
          }
        }
        ok = reader.Close_Chunk() && ok;
      }
    }
    ok = reader.Close_Chunk() && ok;
  }
  return ok;
}

void SignalGenerator::Add_Loaded_Listeners(void* argument) {
  auto* table = static_cast<PendingListenerTable*>(argument);
  // Its slots are read now or never: no listener needs to clear them any more.
  Unlist_Pending_Table(table);
  SignalGenerator* generator = table->Generator;
  if (generator == nullptr) return;
  // Both directions are cut before anything is added: the table's destructor will then leave the
  // generator alone, and the generator may load again.
  table->Generator = nullptr;
  generator->Pending = nullptr;
  if (table->Refused) return;
  // Entries and slots are taken in file order and appended at the tail, so the listeners of a type
  // are added in the order in which they were saved.
  for (const PendingListenerTable::Entry& entry : table->Entries) {
    for (SignalListenerClass* listener : entry.Listeners) {
      // A slot stays null for an unknown key or an object of another type.
      if (listener != nullptr) generator->Add_Loaded_Listener(entry.Type, listener);
    }
  }
}

// Free functions ------------------------------------------------------------------------

SignalGenerator* Get_Default_Generator() { return &Default_Generator(); }

void Add_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type) {
  if (generator == nullptr || listener == nullptr || Is_Scheduling_Suspended()) return;
  generator->Add_Listener(type, listener);
}

void Add_Default_Listener(SignalListenerClass* listener, KWSignalType type) {
  Add_Listener(&Default_Generator(), listener, type);
}

void Remove_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type) {
  if (generator == nullptr) return;
  generator->Remove_Listener(type, listener);
}

void Remove_Default_Listener(SignalListenerClass* listener, KWSignalType type) {
  Remove_Listener(&Default_Generator(), listener, type);
}

void Remove_Listener_From_Generator(SignalGenerator* generator, SignalListenerClass* listener) {
  if (generator == nullptr) return;
  Remove_From_Lists(listener, &SignalListClass::Type_Record, generator);
}

void Remove_Listener_From_All(SignalListenerClass* listener) {
  Remove_From_Lists(listener, &SignalListClass::Type_Record, nullptr);
}

void Signal(SignalGenerator* generator, KWSignalType type, SignalDataClass* data) {
  if (generator == nullptr || Is_Scheduling_Suspended()) return;
  // The copy is queued before the immediate emission, while the generator is certain to exist and
  // before listeners can change the data. Signals sent by those listeners thus queue behind this
  // one.
  if (g_deferred != nullptr && g_deferred->Recording) {
    DeferredSignalDataClass* copy =
        data != nullptr ? data->Make_Deferred_Copy(generator, type) : new DeferredSignalDataClass(generator, type);
    // Data whose Make_Deferred_Copy gives null is not deferred, but is still emitted at once
    // below.
    if (copy != nullptr) {
      // Creates the entry even if no deferred listener exists yet, so one added before
      // Process_Deferred_Signals runs still receives this signal.
      copy->DeferredGenerator = Get_Deferred_Generator(generator);
      g_deferred->Queue.emplace_back(copy);
    }
  }
  SignalGenerator::Emit(generator, type, data);
}

void Signal_Default(KWSignalType type, SignalDataClass* data) { Signal(&Default_Generator(), type, data); }

void Enable_Deferred_Signals() {
  // Enabling twice keeps the present queue and listeners.
  if (g_deferred != nullptr) return;
  g_deferred = new DeferredState();
}

void Disable_Deferred_Signals() {
  DeferredState* state = g_deferred;
  if (state == nullptr) return;
  // Cleared before anything is deleted, so that destructors which call back into the deferred
  // functions find them disabled. Copies still queued are dropped undelivered. If a deferred
  // listener makes this call, deleting its entry detaches the list being walked, which ends that
  // Deliver.
  g_deferred = nullptr;
  for (auto& [generator, deferred] : state->Registry) delete deferred;
  for (DeferredSignalGenerator* deferred : state->Withdrawn) delete deferred;
  delete state;  // releases the queued copies
}

bool Are_Deferred_Signals_Enabled() { return g_deferred != nullptr; }

DeferredSignalGenerator* Get_Deferred_Generator(SignalGenerator* generator) {
  if (g_deferred == nullptr) return nullptr;
  // A reference into the map: a new key starts as null, and the assignment below fills the slot in
  // place.
  DeferredSignalGenerator*& entry = g_deferred->Registry[generator];
  if (entry == nullptr) entry = new DeferredSignalGenerator();
  return entry;
}

void Add_Deferred_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type) {
  if (generator == nullptr || listener == nullptr || g_deferred == nullptr) return;
  Get_Deferred_Generator(generator)->Append(type, listener);
}

void Remove_Deferred_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type) {
  if (generator == nullptr || listener == nullptr || g_deferred == nullptr) return;
  // Uses find rather than Get_Deferred_Generator, so that a removal does not create an entry.
  auto it = g_deferred->Registry.find(generator);
  if (it != g_deferred->Registry.end()) it->second->Remove(type, listener);
}

void Add_Default_Deferred_Listener(SignalListenerClass* listener, KWSignalType type) {
  Add_Deferred_Listener(&Default_Generator(), listener, type);
}

void Remove_Default_Deferred_Listener(SignalListenerClass* listener, KWSignalType type) {
  Remove_Deferred_Listener(&Default_Generator(), listener, type);
}

void Remove_Deferred_Listener_From_Generator(SignalGenerator* generator, SignalListenerClass* listener) {
  if (generator == nullptr || g_deferred == nullptr) return;
  auto it = g_deferred->Registry.find(generator);
  if (it == g_deferred->Registry.end()) return;
  Remove_From_Lists(listener, &DeferredSignalListClass::Type_Record, it->second);
}

void Remove_Deferred_Listener_From_All(SignalListenerClass* listener) {
  Remove_From_Lists(listener, &DeferredSignalListClass::Type_Record, nullptr);
}

void Withdraw_Deferred_Generator(SignalGenerator* generator) {
  if (g_deferred == nullptr || generator == nullptr) return;
  // Out of the registry at once: a new generator at this address gets a fresh entry.
  auto it = g_deferred->Registry.find(generator);
  if (it != g_deferred->Registry.end()) {
    it->second->Withdraw();
    // Kept rather than deleted, because queued copies still point to it and one of its listeners
    // may be the caller, with Deliver still running on it.
    g_deferred->Withdrawn.push_back(it->second);
    g_deferred->Registry.erase(it);
  }
  for (RefCountPtr<DeferredSignalDataClass>& copy : g_deferred->Queue) {
    // Copies of other generators are left alone, as are those already withdrawn: their Generator
    // is null, and generator is not.
    if (copy->Generator != generator) continue;
    copy->Alive = false;
    copy->Generator = nullptr;
  }
}

void Process_Deferred_Signals() {
  if (g_deferred == nullptr) return;
  // By index: deliveries may queue more copies, delivered in this same call.
  for (size_t i = 0; g_deferred != nullptr && i < g_deferred->Queue.size(); ++i) {
    // A counted copy, not a reference into Queue: a delivery can queue more and make the vector
    // reallocate, or disable deferral and delete the queue altogether.
    RefCountPtr<DeferredSignalDataClass> copy = g_deferred->Queue[i];
    DeferredSignalGenerator::Dispatch(copy->DeferredGenerator, copy->Generator, copy->SignalType, copy.Get());
  }
  if (g_deferred == nullptr) return;
  // Moved into a local before release, so that a destructor which signals again adds to the live
  // queue and not to the vector being cleared.
  std::vector<RefCountPtr<DeferredSignalDataClass>> delivered = std::move(g_deferred->Queue);
  g_deferred->Queue.clear();
  delivered.clear();
  std::vector<DeferredSignalGenerator*> withdrawn = std::move(g_deferred->Withdrawn);
  g_deferred->Withdrawn.clear();
  // Comes after the copies are released, since these name the withdrawn entries by plain pointer.
  // Working on a local list also keeps a withdrawal made by one of these destructors from changing
  // the vector under the loop.
  for (DeferredSignalGenerator* deferred : withdrawn) delete deferred;
}
