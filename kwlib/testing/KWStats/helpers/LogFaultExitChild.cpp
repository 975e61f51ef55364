// The exit tests' child for a fault inside a log call: a library thread's write faults
// in an appender while the crash handling's override would end just that thread's body;
// main then ends the process with std::exit(0).
//
//   kw_log_fault_exit_child
//
// The fault ends the process (SIGSEGV): a jump out of the write would leave log4cxx's
// locks held, and the exit would wait on them for good. 5 when the thread ran past its
// fault, 6 when it did not start.
#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "KWCore/Thread.h"
#include "KWCrash/MiniDumper.h"
#include "KWDebug/LogManager.h"
#include "platform/Format.h"

namespace {

// Faults on the event whose message is "fault" (an access to an unmapped page); keeps
// nothing.
class FaultingAppender : public log4cxx::AppenderSkeleton {
 public:
  void close() override {}
  bool requiresLayout() const override { return false; }

 protected:
  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
    if (event->getRenderedMessage() == "fault") *static_cast<volatile int*>(Unmapped_Address()) = 1;
  }

 private:
  // In the first page, never mapped (not null, which the undefined-behaviour checks
  // would report before the fault).
  static void* Unmapped_Address() {
    static volatile uintptr_t address = 16;
    return reinterpret_cast<void*>(address);
  }
};

std::atomic<bool> g_ran_past_fault{false};

class FaultingWriter : public ThreadClass {
 public:
  FaultingWriter() : ThreadClass("FaultingWriter", 0, 0, 0) {}
  ~FaultingWriter() override { Stop_And_Join(10); }

 protected:
  void Thread_Function() override {
    KW::KWLogger* logger = KW::LogManagerClass::Create_Instance()->Get_Logger("Exit.Fault");
    KW_LOG_PRINTF(logger, KW::KWLogger::LOG_LEVEL_INFO, "%s", "fault");
    g_ran_past_fault.store(true);
  }
};

// The launcher's kind of override: the faulting library thread's body ends, the
// process runs on.
int32_t End_The_Threads_Body(const CrashPointersStruct&) { return 1; }

}  // namespace

int main() {
  MiniDumper::Install("kw_log_fault_exit_child");
  MiniDumper::Set_Override_Filter(&End_The_Threads_Body);
  KW::LogManagerClass::Create_Instance()->Get_Logger("Exit.Fault");
  log4cxx::LoggerPtr faulting = log4cxx::Logger::getLogger("Exit.Fault");
  faulting->setLevel(log4cxx::Level::getInfo());
  faulting->setAdditivity(false);
  faulting->addAppender(std::make_shared<FaultingAppender>());
  {
    FaultingWriter writer;
    if (writer.Start() == 0) return 6;
    // wait: own thread, which writes one line
    writer.Stop_And_Join(10);
  }
  if (g_ran_past_fault.load()) return 5;
  std::exit(0);
}
