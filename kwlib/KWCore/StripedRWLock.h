// A reader-writer lock for data that many threads read at once and that is rarely
// written: each reader counts itself in one of 16 cache-line-sized slots picked by its
// thread, so concurrent readers on different threads never write a shared line. A
// writer raises its flag and waits until every slot is empty; readers that meet the
// flag step back and wait for it to fall. Writers are serialised among themselves and
// take priority over arriving readers.
//
// Not recursive on either side; a reader must not take the writer side (release first).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

class StripedRWLock {
 public:
  static constexpr uint32_t SLOT_COUNT = 16;

  StripedRWLock() = default;
  StripedRWLock(const StripedRWLock&) = delete;
  StripedRWLock& operator=(const StripedRWLock&) = delete;

  // Returns the slot to give back to Unlock_Shared.
  uint32_t Lock_Shared() {
    const uint32_t slot = Thread_Slot();
    std::atomic<int32_t>& readers = Slots[slot].Readers;
    for (;;) {
      readers.fetch_add(1, std::memory_order_seq_cst);
      if (!Writer.load(std::memory_order_seq_cst)) return slot;
      readers.fetch_sub(1, std::memory_order_release);
      for (uint32_t spins = 0; Writer.load(std::memory_order_acquire); ++spins) Back_Off(spins);
    }
  }
  void Unlock_Shared(uint32_t slot) { Slots[slot].Readers.fetch_sub(1, std::memory_order_release); }

  void Lock() {
    Writers.lock();
    Writer.store(true, std::memory_order_seq_cst);
    for (Slot& slot : Slots)
      for (uint32_t spins = 0; slot.Readers.load(std::memory_order_seq_cst) != 0; ++spins) Back_Off(spins);
  }
  void Unlock() {
    Writer.store(false, std::memory_order_release);
    Writers.unlock();
  }

  class Shared {
   public:
    explicit Shared(StripedRWLock& lock) : Lock(&lock), Slot(lock.Lock_Shared()) {}
    ~Shared() { Release(); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    void Release() {
      if (Lock != nullptr) Lock->Unlock_Shared(Slot);
      Lock = nullptr;
    }
    void Acquire(StripedRWLock& lock) {
      Release();
      Slot = lock.Lock_Shared();
      Lock = &lock;
    }

   private:
    StripedRWLock* Lock;
    uint32_t Slot;
  };

  class Exclusive {
   public:
    explicit Exclusive(StripedRWLock& lock) : Lock(lock) { Lock.Lock(); }
    ~Exclusive() { Lock.Unlock(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    StripedRWLock& Lock;
  };

 private:
  struct alignas(64) Slot {
    std::atomic<int32_t> Readers{0};
  };

  // Threads take slots in the order they first read any such lock.
  static uint32_t Thread_Slot() {
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t slot = next.fetch_add(1, std::memory_order_relaxed) % SLOT_COUNT;
    return slot;
  }
  static void Back_Off(uint32_t spins) {
    if (spins >= 64) {
      std::this_thread::yield();
      return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  Slot Slots[SLOT_COUNT];
  alignas(64) std::atomic<bool> Writer{false};
  std::mutex Writers;
};
