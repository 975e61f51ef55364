#include "KWCore/DynamicArray.h"

#include <cstdlib>

#include "platform/Process.h"

namespace {

constexpr uint64_t MAX_BLOCK_BYTES = 0xFFFFFFFFull;

// As the library allocator does when the system has no memory: the process stops with
// an access violation for the crash handling (after the fatal assert reports it).
[[noreturn]] void Stop_Allocation_Failed() {
  KW_FATAL_ASSERT_TEXT(false, "DynamicArrayClass: allocation failed");
  Force_Crash();
}

}  // namespace

void Dynamic_Array_Check_Bytes(uint64_t bytes) {
  if (bytes > MAX_BLOCK_BYTES) Stop_Allocation_Failed();
}

void* Dynamic_Array_Heap_Resize(void* items, uint64_t bytes) {
  if (bytes == 0) {
    free(items);
    return nullptr;
  }
  Dynamic_Array_Check_Bytes(bytes);
  void* block = items == nullptr ? malloc(size_t(bytes)) : realloc(items, size_t(bytes));
  if (block == nullptr) Stop_Allocation_Failed();
  return block;
}
