// The dump test child's "unwind" mode, built without frame pointers: main calls
// Unwind_Caller, which calls Unwind_Fault, which writes to a null pointer. Each prints
// its own return address first, so the test knows the two frames a walk must find:
// "<return into Unwind_Caller> <return into main>\n".
#include <cstdint>
#include <cstdio>

#define NO_CHECKS __attribute__((noinline, no_sanitize("address", "undefined")))

namespace {
volatile uintptr_t Unwind_Target = 0;
uintptr_t Return_Into_Main = 0;
}  // namespace

extern "C" {

NO_CHECKS void Unwind_Fault(int depth) {
  printf("%llx %llx\n", (unsigned long long)(uintptr_t)__builtin_return_address(0),
         (unsigned long long)Return_Into_Main);
  fflush(stdout);
  *reinterpret_cast<volatile int*>(Unwind_Target) = depth;
}

// Work after the call keeps it from being a tail call.
NO_CHECKS int Unwind_Caller(int depth) {
  Return_Into_Main = uintptr_t(__builtin_return_address(0));
  Unwind_Fault(depth + 1);
  return depth + int(Unwind_Target);
}

}  // extern "C"
