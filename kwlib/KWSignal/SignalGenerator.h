// Signals: SignalGenerator objects that listeners (SignalListenerClass) subscribe to per
// signal type (KWSignalType), with deferred delivery beside the direct one.
//
// Emission calls every listener registered for the type on that generator at once, in
// list order. It is reentrant up to 15 nested levels per generator (a 16th is a fatal
// assert), and listeners may be added (appended, so called in the same emission) or
// removed (never called again in it; the walk restarts at the head and skips those
// already called) while a signal is delivered. Up to 128 listeners of a type are
// walked without allocating. A listener may destroy the generator (or, for deferred
// delivery, Disable_Deferred_Signals its entry): the emission, and every emission of
// it the listener was called from, then ends at once; no later listener is called and
// the walk touches nothing of the destroyed generator. The same holds for a deferred
// listener that destroys the generator whose copy it is told about: the entry lives on
// for the copies still queued, but the delivery of that copy ends (so does any
// delivery of the generator's copies the listener was called from).
//
// Deferred signals exist between Enable_Deferred_Signals and Disable_Deferred_Signals:
// each Signal also records a copy (SignalDataClass::Make_Deferred_Copy), which
// Process_Deferred_Signals later delivers to the deferred listeners of the generator's
// DeferredSignalGenerator (the registry entry). A copy signalled during that delivery is
// delivered in the same call. A generator's destructor withdraws it: its registry entry
// leaves the registry at once (a new generator at the same address gets a fresh one),
// its queued copies are still delivered, with alive false and a null generator, and the
// entry is destroyed after the next delivery (or by Disable_Deferred_Signals).
//
// While Is_Scheduling_Suspended (a saved state is loading) listeners are neither added
// nor removed and signals are not sent; Add_Loaded_Listener adds only then.
//
// Save writes a generator's key and, per type, its saveable listeners' keys; Load reads
// them back and, after the pointer fixups, re-adds the listeners (skipping slots that
// stay null: unknown keys or objects of another type). Types are stored by the CRC of
// their "KWSignalType" names; a list whose type has no name is written but the save
// answers false (the load would refuse it). Load refuses an entry with two data chunks
// (its slots are fixup targets and never resize) and a save whose listener keys and
// entries pass MAX_LOADED_LISTENER_KEYS; a key of no object (0) files no fixup, its slot
// stays null. A refused Load closes the chunks it
// opened, leaving the reader at the depth it found, and adds no listener.
//
// One Load per fixup pass: a Load while an earlier one's post-load step is pending
// (Process_Pointer_Fixups has not run, nor SaveLoadClass::Reset) is refused, reading
// nothing. A generator destroyed while its load's step is pending withdraws its key
// (SaveLoadClass::Unregister_Pointer: the key resolves as an unknown one) and the step
// does nothing; its owner may so free it after a failed load, before the fixups.
//
// Thread safety: none. Generators, listeners and the deferred queue belong to one
// thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "KWCore/MultiLinkedList.h"
#include "KWCore/RefCount.h"
#include "KWCore/SignalType.h"
#include "KWCore/TypeRecord.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/SaveOptions.h"

class SignalGenerator;
class DeferredSignalGenerator;
class DeferredSignalDataClass;
class SignalDispatcher;

class SignalListenerClass : public ListMembershipClass {
 public:
  SignalListenerClass() = default;
  // Leaves every signal list, direct and deferred; destroyed while its load's fixups are
  // pending, it withdraws the key it registered (SaveLoadClass::Unregister_Pointer), and
  // destroyed once the fixups ran but before a generator's post-load step adds the
  // loaded listeners (an earlier post-load step freed it), it clears the pending
  // tables' slots that name it: no generator's load adds it.
  ~SignalListenerClass() override;

  virtual void On_Signal(SignalGenerator* generator, KWSignalType type, class SignalDataClass* data) {
    (void)generator, (void)type, (void)data;
  }
  virtual bool Is_Saveable() const { return true; }

  bool Save_Listener(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options);
  bool Load_Listener(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options);

 private:
  // Links the listener and its load's post-load step (held by SaveLoadClass until
  // Reset) until the step runs or either is destroyed.
  struct PendingLoad;
  static void Load_Fixed_Up(void* argument);
  PendingLoad* Pending = nullptr;
};

class SignalDataClass : public RefCountClass {
 public:
  static const TypeRecordClass Type_Record;  // "SignalDataClass"
  virtual const TypeRecordClass* Get_Type() const { return &Type_Record; }
  // The copy queued for deferred delivery (reference count 0).
  virtual DeferredSignalDataClass* Make_Deferred_Copy(SignalGenerator* generator, KWSignalType type);
};

class DeferredSignalDataClass : public SignalDataClass {
 public:
  static const TypeRecordClass Type_Record;  // "DeferredSignalDataClass"
  DeferredSignalDataClass(SignalGenerator* generator, KWSignalType type)
      : SignalType(type), Generator(generator) {}
  const TypeRecordClass* Get_Type() const override { return &Type_Record; }

  KWSignalType SignalType;
  SignalGenerator* Generator;  // null once the generator is withdrawn
  DeferredSignalGenerator* DeferredGenerator = nullptr;
  bool Alive = true;
};

class AudioHUDVoiceSFXEventSignalDataClass : public SignalDataClass {
 public:
  static const TypeRecordClass Type_Record;
  const TypeRecordClass* Get_Type() const override { return &Type_Record; }
  DeferredSignalDataClass* Make_Deferred_Copy(SignalGenerator* generator, KWSignalType type) override;
};

class DeferredAudioHUDVoiceSFXEventSignalDataClass : public DeferredSignalDataClass {
 public:
  static const TypeRecordClass Type_Record;
  using DeferredSignalDataClass::DeferredSignalDataClass;
  const TypeRecordClass* Get_Type() const override { return &Type_Record; }
};

// A list of listeners of one type, owned (by reference) by its dispatcher's map.
class SignalListClass : public RefCountClass, public GenericMultiLinkedList {
 public:
  static const TypeRecordClass Type_Record;  // "SignalListClass"
  explicit SignalListClass(SignalDispatcher* owner) : Owner(owner) {}
  const TypeRecordClass* Get_Type() const override { return &Type_Record; }
  // Null once the dispatcher is destroyed (a walk may still hold the list).
  SignalDispatcher* Get_Owner() const { return Owner; }
  void Detach_Owner() { Owner = nullptr; }

 private:
  SignalDispatcher* Owner;
};

class DeferredSignalListClass : public SignalListClass {
 public:
  static const TypeRecordClass Type_Record;  // "DeferredSignalListClass"
  using SignalListClass::SignalListClass;
  const TypeRecordClass* Get_Type() const override { return &Type_Record; }
};

// The listener map and emission shared by direct and deferred generators.
class SignalDispatcher {
 public:
  using ListenerMap = std::map<int32_t, RefCountPtr<SignalListClass>>;

  SignalDispatcher() = default;
  virtual ~SignalDispatcher();
  SignalDispatcher(const SignalDispatcher&) = delete;
  SignalDispatcher& operator=(const SignalDispatcher&) = delete;

  SignalListClass* Find_List(KWSignalType type) const;
  SignalListClass* Get_List(KWSignalType type);
  bool Append(KWSignalType type, SignalListenerClass* listener);
  // False without the type's list or when the listener is not in it.
  bool Remove(KWSignalType type, SignalListenerClass* listener);
  void Mark_List_Changed() { ListChanged = 1; }
  const ListenerMap* Get_Map() const { return Map; }
  int32_t Get_Recurse_Level() const { return RecurseLevel; }

 protected:
  virtual SignalListClass* Make_List() = 0;
  void Deliver(SignalGenerator* generator, KWSignalType type, SignalDataClass* data,
               const char* assert_file);
  void Destroy_Map();

  uint8_t ListChanged = 0;
  int32_t RecurseLevel = 0;
  ListenerMap* Map = nullptr;
  // Set once the generator a deferred entry serves is destroyed: a delivery that began
  // before then ends.
  bool Withdrawn = false;
};

class SignalGenerator : public SignalDispatcher {
 public:
  // The listener table of a load, until the post-load step adds its listeners. Slots
  // are fixup targets, so entries never move (std::list); SaveLoadClass holds the table
  // until its Reset. The table and the generator's Pending name each other until the
  // step runs or either is destroyed. Until the step runs, the table is also listed
  // process-wide, so that a listener destroyed meanwhile clears the slots naming it.
  struct PendingListenerTable : RefCountClass {
    struct Entry {
      KWSignalType Type;
      std::vector<SignalListenerClass*> Listeners;
    };
    ~PendingListenerTable() override;
    SignalGenerator* Generator = nullptr;  // null once the generator is gone
    std::list<Entry> Entries;
    bool Refused = false;  // the load was refused: the step adds nothing
    // The process-wide list of tables whose step has not run (guarded by its lock).
    PendingListenerTable* Previous = nullptr;
    PendingListenerTable* Next = nullptr;
    bool Listed = false;
  };

  // Listener keys and map entries one Load takes, in all: a generator has few
  // listeners, and each key files a fixup. A save past it is refused before its keys
  // are read.
  static constexpr uint32_t MAX_LOADED_LISTENER_KEYS = 65536;

  SignalGenerator() = default;
  // Destroys the lists (listeners stay alive), then withdraws from deferral.
  ~SignalGenerator() override;

  virtual bool Is_Saveable() const { return true; }

  bool Add_Listener(KWSignalType type, SignalListenerClass* listener);
  bool Add_Listener_Checked(KWSignalType type, SignalListenerClass* listener);
  bool Add_Loaded_Listener(KWSignalType type, SignalListenerClass* listener);
  bool Remove_Listener(KWSignalType type, SignalListenerClass* listener);

  static void Emit(SignalGenerator* generator, KWSignalType type, SignalDataClass* data);

  bool Save(ChunkFile::ChunkFileWriterClass& writer, const SaveOptionsClass& options);
  bool Load(ChunkFile::ChunkFileReaderClass& reader, const SaveOptionsClass& options);

 protected:
  SignalListClass* Make_List() override { return new SignalListClass(this); }

 private:
  static void Add_Loaded_Listeners(void* argument);

  PendingListenerTable* Pending = nullptr;  // held by SaveLoadClass
};

class DeferredSignalGenerator : public SignalDispatcher {
 public:
  static void Dispatch(DeferredSignalGenerator* deferred, SignalGenerator* generator,
                       KWSignalType type, SignalDataClass* data);
  // Its generator is destroyed (Withdraw_Deferred_Generator).
  void Withdraw() { Withdrawn = true; }

 protected:
  SignalListClass* Make_List() override { return new DeferredSignalListClass(this); }
};

// Free functions ------------------------------------------------------------------------

SignalGenerator* Get_Default_Generator();

void Add_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type);
void Add_Default_Listener(SignalListenerClass* listener, KWSignalType type);
void Remove_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type);
void Remove_Default_Listener(SignalListenerClass* listener, KWSignalType type);
void Remove_Listener_From_Generator(SignalGenerator* generator, SignalListenerClass* listener);
void Remove_Listener_From_All(SignalListenerClass* listener);

void Signal(SignalGenerator* generator, KWSignalType type, SignalDataClass* data);
void Signal_Default(KWSignalType type, SignalDataClass* data);

void Enable_Deferred_Signals();
void Disable_Deferred_Signals();
bool Are_Deferred_Signals_Enabled();
DeferredSignalGenerator* Get_Deferred_Generator(SignalGenerator* generator);
void Add_Deferred_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type);
void Remove_Deferred_Listener(SignalGenerator* generator, SignalListenerClass* listener, KWSignalType type);
void Add_Default_Deferred_Listener(SignalListenerClass* listener, KWSignalType type);
void Remove_Default_Deferred_Listener(SignalListenerClass* listener, KWSignalType type);
void Remove_Deferred_Listener_From_Generator(SignalGenerator* generator, SignalListenerClass* listener);
void Remove_Deferred_Listener_From_All(SignalListenerClass* listener);
void Withdraw_Deferred_Generator(SignalGenerator* generator);
void Process_Deferred_Signals();

// Registers the "KWSignalType" names the enum registry lacks; true when all are there.
bool Register_Signal_Type_Names();
