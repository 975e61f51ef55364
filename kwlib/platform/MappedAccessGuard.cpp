/*
 * Links the guards of each thread into a list, innermost first, which the SIGBUS handler walks to
 * find the view holding the faulting address. A hit replaces the rest of that view with zero pages
 * and sets the guard's Cut; a miss hands the signal to the action saved at installation.
 * Constructors push and destructors pop, so guards of one thread must end in reverse order of
 * creation, as scoped locals do.
 */
#include "platform/MappedAccessGuard.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// Head of the calling thread's list. A memory fault is delivered to the thread that caused it, so
// the handler sees the right list without a lock.
thread_local MappedAccessGuard* t_innermost_mapped_guard = nullptr;

struct sigaction g_mapped_fault_previous {};
// Must be a power of two, since the recovery code builds its masks from it. 4096 stands until
// installation, or if sysconf fails.
std::atomic<uintptr_t> g_mapped_fault_page_size{4096};

void Pass_On_Mapped_Fault(int signal_number, siginfo_t* info, void* context) {
  const struct sigaction previous = g_mapped_fault_previous;
  // SA_SIGINFO tells which of the two handler signatures the saved action holds.
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(signal_number, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(signal_number);
    return;
  }
  // The default action: a fault repeats on return, a sent signal is raised again.
  signal(signal_number, SIG_DFL);
  // A si_code of 0 or less marks a signal sent by a process, which has no faulting instruction to
  // repeat it. SA_NODEFER left SIGBUS unblocked, so the raise takes effect at once.
  if (info == nullptr || info->si_code <= 0) raise(signal_number);
}

void Mapped_Fault_Handler(int signal_number, siginfo_t* info, void* context) {
  if (Recover_Mapped_Access_Fault(signal_number, info)) return;
  Pass_On_Mapped_Fault(signal_number, info, context);
}

}  // namespace

MappedAccessGuard::MappedAccessGuard(const void* view, size_t size)
    : Begin(reinterpret_cast<uintptr_t>(view)),
      End(reinterpret_cast<uintptr_t>(view) + size),
      Outer(t_innermost_mapped_guard) {
  // Comes before the guard is published and before the caller's first access, so a fault in the
  // scope finds the handler in place.
  Install_Mapped_Access_Fault_Handler();
  t_innermost_mapped_guard = this;
  // The handler runs on this thread: the compiler must not move the access across.
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

MappedAccessGuard::~MappedAccessGuard() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_innermost_mapped_guard = Outer;
}

bool MappedAccessGuard::Was_Cut() const {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  return Cut != 0;
}

bool MappedAccessGuard::Is_Any_Cut() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // The fault may have hit an outer guard's view, so the whole list is searched and not just its
  // head.
  for (const MappedAccessGuard* guard = t_innermost_mapped_guard; guard != nullptr;
       guard = guard->Outer) {
    if (guard->Cut != 0) return true;
  }
  return false;
}

void Install_Mapped_Access_Fault_Handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_mapped_fault_page_size.store(uintptr_t(page));
    struct sigaction action {};
    action.sa_sigaction = &Mapped_Fault_Handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &g_mapped_fault_previous);
  });
}

bool Recover_Mapped_Access_Fault(int signal_number, const siginfo_t* info) {
  if (signal_number != SIGBUS || info == nullptr || info->si_code <= 0) return false;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (MappedAccessGuard* guard = t_innermost_mapped_guard; guard != nullptr; guard = guard->Outer) {
    // The range is half open, so a guard of size 0 matches no address.
    if (address < guard->Begin || address >= guard->End) continue;
    const uintptr_t page = g_mapped_fault_page_size.load(std::memory_order_relaxed);
    // Rounds the fault down and the view's end up to whole pages. With 4096-byte pages, End
    // 0x12345 and a fault at 0x11008, first is 0x11000 and last is 0x13000, so two pages are
    // replaced. Pages before the fault keep their shared contents.
    const uintptr_t first = address & ~(page - 1);
    const uintptr_t last = (guard->End + page - 1) & ~(page - 1);
    // The system call itself: interceptors of mmap are not made for signal handlers.
    const long mapped = syscall(SYS_mmap, first, last - first, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (mapped == -1) return false;
    // Set after the mapping has succeeded, so a cut guard means that the access could resume.
    guard->Cut = 1;
    return true;
  }
  return false;
}
