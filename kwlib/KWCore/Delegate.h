// Delegate<R(Args...)>: a small callable bound to one object and one of its member
// functions, or to a free function.
//
//   Delegate<void(int)> d(&widget, &Widget::On_Value);   // widget.On_Value(7) below
//   d(7);
//   Delegate<void(int)> f(&On_Value);                     // a free function
//
// A delegate is a value: {object pointer, function, invoker}. The member function (or
// the free function) is kept in a few bytes inside the delegate and called through an
// invoker made for its class and type, so a call costs one indirect call and nothing is
// allocated. Two delegates are equal when they call the same function, through the same
// invoker, on the same object; a free-function delegate has no object (Get_Object is
// null) and is equal to another bound to the same function.
//
// Contract: the delegate does not own or count its object; the object must outlive every
// call. Calling an empty delegate is a fatal assert.
// Thread safety: a delegate is an immutable value once built; calls are as thread-safe as
// the function they reach.
#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>

#include "KWCore/Assert.h"

template <class Signature>
class Delegate;

template <class R, class... Args>
class Delegate<R(Args...)> {
 public:
  using FreeFunction = R (*)(Args...);
  using Invoker = R (*)(const Delegate&, Args...);

  Delegate() = default;

  template <class C>
  Delegate(C* object, R (C::*method)(Args...)) {
    Store(object, method, &Call_Member<C, decltype(method)>);
  }
  template <class C>
  Delegate(const C* object, R (C::*method)(Args...) const) {
    Store(const_cast<C*>(object), method, &Call_Member<const C, decltype(method)>);
  }
  // A free function: no object; the invoker calls the stored function.
  explicit Delegate(FreeFunction function) {
    if (function != nullptr) Store(static_cast<void*>(nullptr), function, &Invoke_Static_Function);
  }

  R operator()(Args... args) const {
    if (Call == nullptr) [[unlikely]] {
      KW_FATAL_ASSERT_TEXT(false, "Delegate called while empty");
      std::abort();  // never call through null, even when the assert returns
    }
    return Call(*this, std::forward<Args>(args)...);
  }

  bool Is_Empty() const { return Call == nullptr; }
  explicit operator bool() const { return Call != nullptr; }
  // The bound object; null for a free function and for an empty delegate.
  void* Get_Object() const { return Object; }
  Invoker Get_Invoker() const { return Call; }

  bool operator==(const Delegate& other) const {
    return Object == other.Object && Call == other.Call &&
           std::memcmp(Function, other.Function, sizeof(Function)) == 0;
  }

 private:
  // A member function pointer is two words on this ABI; a free function pointer one.
  static constexpr size_t FUNCTION_BYTES = 2 * sizeof(void*);

  template <class F>
  void Store(void* object, F function, Invoker invoker) {
    static_assert(sizeof(F) <= FUNCTION_BYTES, "the function fits the delegate");
    Object = object;
    std::memcpy(Function, &function, sizeof(F));
    Call = invoker;
  }

  // GCC cannot see that a stored member pointer is not virtual and warns that the
  // virtual branch of the call would read a table pointer from (or past) an object
  // without one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  template <class C, class M>
  static R Call_Member(const Delegate& self, Args... args) {
    M method;
    std::memcpy(&method, self.Function, sizeof(M));
    return (static_cast<C*>(self.Object)->*method)(std::forward<Args>(args)...);
  }
#pragma GCC diagnostic pop

  static R Invoke_Static_Function(const Delegate& self, Args... args) {
    FreeFunction function;
    std::memcpy(&function, self.Function, sizeof(function));
    return function(std::forward<Args>(args)...);
  }

  void* Object = nullptr;
  alignas(void*) unsigned char Function[FUNCTION_BYTES] = {};
  Invoker Call = nullptr;
};

// Delegate of an object's member function, with the signature deduced.
template <class C, class R, class... Args>
Delegate<R(Args...)> Make_Delegate(C* object, R (C::*method)(Args...)) {
  return Delegate<R(Args...)>(object, method);
}
template <class C, class R, class... Args>
Delegate<R(Args...)> Make_Delegate(const C* object, R (C::*method)(Args...) const) {
  return Delegate<R(Args...)>(object, method);
}
template <class R, class... Args>
Delegate<R(Args...)> Make_Delegate(R (*function)(Args...)) {
  return Delegate<R(Args...)>(function);
}
