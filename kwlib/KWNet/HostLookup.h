// Non-blocking host-name lookup: the first call for a name starts an "AddrLookupThread"
// that resolves it (IPAddressClass::Resolve_Host) and answers false; every later call
// answers true with the address once the thread has written it. Names are compared
// upper-cased. Results stay cached for the life of the process, a failed lookup as
// address 0. A lookup whose thread could not be started has looked nothing up: the
// name stays unanswered (false) and the next call for it starts the lookup again.
//
// Thread safety: any thread may call it; the cache is made once (std::call_once), and
// its map and record list are taken under one lock. The lookup thread writes the
// result before it clears the pending flag, and callers read the flag first.
#pragma once

#include <atomic>
#include <cstdint>

#include "KWCore/WorkerThread.h"
#include "platform/Types.h"

struct HostLookupClass {
  // Pending: the lookup runs; done: Result holds its answer; not started: its thread
  // could not be started, and the next caller that claims the record starts one.
  static constexpr uint8_t LOOKUP_DONE = 0;
  static constexpr uint8_t LOOKUP_PENDING = 1;
  static constexpr uint8_t LOOKUP_NOT_STARTED = 2;
  std::atomic<uint32_t> Result{0xFFFFFFFF};
  std::atomic<uint8_t> Pending{LOOKUP_PENDING};
  KW_string HostName;
};

class AddrLookupThreadClass : public WorkerThreadClass {
 public:
  AddrLookupThreadClass(HostLookupClass* record, KW_string name);
  void Run() override;
  // The thread object deletes itself; the record keeps the result.
  void After_Run() override { delete this; }

 private:
  HostLookupClass* Record;
  KW_string Name;
};

bool Lookup_Host_Async(const char* name, uint32_t& address);
