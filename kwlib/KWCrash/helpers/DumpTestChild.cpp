// Crashes by a null write after setting a global in .data, one in .bss and a heap block
// to known patterns; prints their addresses first ("<data> <bss> <heap>\n").
#include <cstdint>
#include <cstdio>
#include <cstdlib>

volatile uint64_t g_data = 1;
volatile uint64_t g_bss;

extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) void Crash_Here(volatile int* target) { *target = 7; }

int main() {
  g_data = 0x5AFE0DA7A5AFE0DAull;
  g_bss = 0x0BB55BB50BB55BB5ull;
  auto* heap = static_cast<volatile uint64_t*>(malloc(64 * 1024));
  for (int i = 0; i < 64 * 1024 / 8; ++i) heap[i] = 0x4EA94EA94EA94EA9ull;
  printf("%llx %llx %llx\n", (unsigned long long)(uintptr_t)&g_data,
         (unsigned long long)(uintptr_t)&g_bss, (unsigned long long)(uintptr_t)heap);
  fflush(stdout);
  Crash_Here(nullptr);
  free((void*)heap);
  return 0;
}
