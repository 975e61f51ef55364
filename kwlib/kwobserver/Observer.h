// Observers: what a KWObserver::Hive (Hive.h) calls when a message of their type is
// published, and the topic keys that file messages by type.
//
// Topic key: the interned name (NameRefClass) of a message type's compiler type name,
// made once per type on first use (thread-safe) and never freed, so it stays valid in
// static destructors and exit-time singletons.
//
// ObserverBase is the interface the hive relies on; Observer<T> is the base of observers
// of message type T (they implement Invoke); DelegateObserver<T> forwards each message to
// a delegate (object + member function, or a free function) with a user value.
//
// Observers are reference counted: the hive keeps one reference to each observer it
// registered and drops it when the observer is removed. Equal observers (Is_Equal, which
// must agree with Get_Hash) are the same subscription as far as the hive is concerned.
//
// A one-shot observer is removed by the hive after it has been called once. An
// auto-remove observer (Get_AutoRemove_Observer not null) may be removed more than once
// or without having been added, and is removed from every hive by its AutoRemoveList.
//
// Misuse is a fatal assert (facility 0x80): a notification with another type's topic.
// Thread safety: observers are used by the thread of their hive; topic keys may be made
// from any thread.
#pragma once

#include <cstdint>
#include <type_traits>
#include <typeinfo>

#include "KWCore/Assert.h"
#include "KWCore/Delegate.h"
#include "KWCore/NameTable.h"
#include "KWCore/RefCount.h"

namespace KWObserver {

// The type delegates see a subject as: an opaque pointer, never dereferenced by the hive.
struct NoSubject;
class AutoRemoveList;

// The interned, permanent name of a compiler type name.
NameRefClass Make_Type_Key(const char* type_name);

// The topic key of message type T (cv-qualifiers ignored).
template <class T>
const NameRefClass& Get_Topic_Key_Of() {
  static const NameRefClass key = Make_Type_Key(typeid(std::remove_cv_t<T>).name());
  return key;
}

class ObserverBase : public RefCountClass {
 public:
  explicit ObserverBase(bool one_shot = false) : OneShot(one_shot) {}

  virtual const NameRefClass& Get_Topic_Key() const = 0;

  // Checks that the message is of this observer's type, then Invoke_Message.
  virtual void Notify(const void* subject, const NameRefClass& topic, void* message);

  bool Is_One_Shot() const { return OneShot; }
  // Equal observers must hash alike.
  virtual uint32_t Get_Hash() const { return Get_Topic_Key().Get_Hash(); }
  virtual bool Is_Equal(const ObserverBase& other) const {
    return Get_Topic_Key() == other.Get_Topic_Key();
  }
  // The list that removes this observer automatically, or null.
  virtual AutoRemoveList* Get_AutoRemove_Observer() const = 0;

 protected:
  // The message, known to be of this observer's type.
  virtual void Invoke_Message(const void* subject, void* message) = 0;

 private:
  bool OneShot;
};

template <class T>
class Observer : public ObserverBase {
 public:
  using MessageType = T;
  using ObserverBase::ObserverBase;

  const NameRefClass& Get_Topic_Key() const override { return Get_Topic_Key_Of<T>(); }

 protected:
  virtual void Invoke(const void* subject, T* message) = 0;

 private:
  void Invoke_Message(const void* subject, void* message) final {
    Invoke(subject, static_cast<T*>(message));
  }
};

// Forwards each message to a delegate as (message, subject, user data).
template <class T>
class DelegateObserver final : public Observer<T> {
 public:
  using DelegateType = Delegate<void(T*, const NoSubject*, void*)>;
  using FreeFunction = void (*)(T*, const NoSubject*, void*);

  DelegateObserver(void* user_data, const DelegateType& target)
      : Observer<T>(false),
        UserData(user_data),
        Target(target),
        DelegateTypeKey(Get_Delegate_Type_Key()) {}
  template <class C>
  DelegateObserver(void* user_data, C* object, void (C::*function)(T*, const NoSubject*, void*))
      : DelegateObserver(user_data, DelegateType(object, function)) {}
  DelegateObserver(void* user_data, FreeFunction function)
      : DelegateObserver(user_data, DelegateType(function)) {}

  // Topic key + user data + delegate type key, in 32 bits.
  uint32_t Get_Hash() const override {
    return this->Get_Topic_Key().Get_Hash() + uint32_t(reinterpret_cast<uintptr_t>(UserData)) +
           DelegateTypeKey.Get_Hash();
  }
  // Same topic, same user data, same object and same function.
  bool Is_Equal(const ObserverBase& other) const override {
    const auto* delegate = dynamic_cast<const DelegateObserver*>(&other);
    return delegate != nullptr && this->Get_Topic_Key() == other.Get_Topic_Key() &&
           UserData == delegate->UserData && Target == delegate->Target;
  }
  AutoRemoveList* Get_AutoRemove_Observer() const override { return nullptr; }

  void* Get_User_Data() const { return UserData; }
  const DelegateType& Get_Delegate() const { return Target; }

  static const NameRefClass& Get_Delegate_Type_Key() {
    static const NameRefClass key = Make_Type_Key(typeid(DelegateType).name());
    return key;
  }

 protected:
  void Invoke(const void* subject, T* message) override {
    Target(message, static_cast<const NoSubject*>(subject), UserData);
  }

 private:
  void* UserData;
  DelegateType Target;
  NameRefClass DelegateTypeKey;
};

}  // namespace KWObserver
