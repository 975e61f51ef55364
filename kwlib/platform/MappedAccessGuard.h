// Access to mapped memory that another process can take away.
//
// A view of a shared file (Map_Shared_Memory) lives on a file any process of the user
// may truncate; touching a page past the file's new end then raises SIGBUS. A
// MappedAccessGuard marks, for the calling thread and for its own scope, the views that
// are being accessed. A SIGBUS at an address inside one of them is answered by mapping
// zero-filled private pages over the view from the faulting page to its end and
// resuming: the access completes on memory no other process sees, nothing outside the
// view is touched, and the guard records the cut (Was_Cut). The caller then treats the
// view as broken (its contents are no longer shared) and lets it go; unmapping the
// whole view removes the private pages with it.
//
// The guard costs no system call: entering and leaving a scope store a thread-local
// pointer. The handler is installed once per process (Install_Mapped_Access_Fault_
// Handler, done by the first guard), with SA_SIGINFO | SA_ONSTACK | SA_NODEFER, and
// passes every other SIGBUS on to the action it replaced (a handler of the process,
// or the default action, re-raised for a sent signal), so a fault outside a guarded
// access ends up where it did before. A fault handler installed later (the crash
// handler) calls Recover_Mapped_Access_Fault first, for the same effect.
//
// Thread safety: a guard belongs to the thread that made it; guards nest (the inner
// one is searched first, then the outer ones). Recover_Mapped_Access_Fault is
// async-signal-safe.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

class MappedAccessGuard {
 public:
  MappedAccessGuard(const void* view, size_t size);
  ~MappedAccessGuard();
  MappedAccessGuard(const MappedAccessGuard&) = delete;
  MappedAccessGuard& operator=(const MappedAccessGuard&) = delete;

  // True once a fault inside the view was answered with private pages.
  bool Was_Cut() const;
  // True when a guard of the calling thread has been cut: code inside the access can
  // tell a lost page read as zeros from bad contents.
  static bool Is_Any_Cut();

  // For the handler only.
  uintptr_t Begin;
  uintptr_t End;
  volatile sig_atomic_t Cut = 0;
  MappedAccessGuard* Outer;
};

// Installs the process's SIGBUS handler once; later calls do nothing.
void Install_Mapped_Access_Fault_Handler();
// For fault handlers: true when the fault lay inside a view the faulting thread guards
// and was answered (return from the handler to resume the access).
bool Recover_Mapped_Access_Fault(int signal_number, const siginfo_t* info);
