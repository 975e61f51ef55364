// A process-wide object that is built in place and never destroyed, so that threads
// and static destructors may still use it while the process exits.
#pragma once

#include <new>
#include <utility>

template <typename T>
class ImmortalObject {
 public:
  template <typename... Args>
  explicit ImmortalObject(Args&&... args) {
    ::new (static_cast<void*>(Storage)) T(std::forward<Args>(args)...);
  }
  ImmortalObject(const ImmortalObject&) = delete;
  ImmortalObject& operator=(const ImmortalObject&) = delete;

  T* Get() { return std::launder(reinterpret_cast<T*>(Storage)); }
  T& operator*() { return *Get(); }
  T* operator->() { return Get(); }

 private:
  alignas(T) unsigned char Storage[sizeof(T)];
};
