#include "DemoCommon.h"

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <stdexcept>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "KWCore/SharedMemoryRing.h"
#include "KWCore/StringUtils.h"
#include "KWCore/Thread.h"
#include "KWDebug/LogManager.h"
#include "KWLive/IPCSystem.h"
#include "platform/Threads.h"

// LeakSanitizer stops the threads with ptrace, which fails while the launcher traces this
// process (a child "under the debugger"): the check would end the program with a fatal
// error instead. A stand-in that is not traced (NO_EVENT_HANDLER, started by hand) is
// checked at its exit.
extern "C" int __lsan_is_turned_off() { return Is_Tracer_Attached() ? 1 : 0; }

namespace {

sigjmp_buf g_fault_recovery;

// A page nobody may touch: a store there is a real access violation, not undefined
// behaviour the sanitizers would stop first.
volatile int* Fault_Address() {
  static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return static_cast<volatile int*>(page != MAP_FAILED ? page : nullptr);
}

void Recover_From_Fault(int) { siglongjmp(g_fault_recovery, 1); }

// A real access violation, with the handler given (SIG_DFL: the process dies).
void Fault_With(void (*handler)(int), struct sigaction* previous) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, previous);
  if (volatile int* target = Fault_Address()) *target = 1;
  raise(SIGSEGV);  // no page to fault on: the same signal all the same
}

// True when the fault came and the handler brought us back.
bool Fault_And_Recover() {
  static struct sigaction previous = {};
  const bool recovered = sigsetjmp(g_fault_recovery, 1) != 0;
  if (!recovered) Fault_With(&Recover_From_Fault, &previous);
  sigaction(SIGSEGV, &previous, nullptr);
  return recovered;
}

[[noreturn]] void Crash_Now() {
  Fault_With(SIG_DFL, nullptr);
  _exit(139);  // not reached
}

}  // namespace

// The fault actions' own functions, named in the crash report's stack and the dump's
// back-trace. No sanitizer checks: the fault itself is what is wanted.
#define DEMO_FAULT extern "C" __attribute__((noinline, no_sanitize("address", "undefined")))
volatile uintptr_t Demo_Low_Address = 0x10;
DEMO_FAULT void Demo_Null_Write() { *reinterpret_cast<volatile int*>(Demo_Low_Address) = 1; }
DEMO_FAULT int Demo_Null_Read() { return *reinterpret_cast<volatile int*>(Demo_Low_Address + 0x10); }
// DEMO_FAULT_THREADS threads meet at a barrier and write through null at once: their
// faults reach the launcher together.
DEMO_FAULT void Demo_Threads_Null_Write() {
  static pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, nullptr, DEMO_FAULT_THREADS);
  std::thread threads[DEMO_FAULT_THREADS];
  for (std::thread& thread : threads) {
    thread = std::thread([] {
      pthread_barrier_wait(&barrier);
      Demo_Null_Write();
    });
  }
  // wait: own threads, whose faults end the process
  for (std::thread& thread : threads) thread.join();
}
DEMO_FAULT void Demo_Read_Only_Write() {
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
}
DEMO_FAULT void Demo_Divide() {
  asm volatile("xor %%ecx, %%ecx\n\tmov $7, %%eax\n\tcltd\n\tidivl %%ecx" ::: "eax", "ecx", "edx");
}
DEMO_FAULT void Demo_Undefined_Instruction() { asm volatile("ud2"); }
DEMO_FAULT void Demo_Breakpoint() { asm volatile("int3"); }
// A mapped file cut short: its page is no longer backed.
// The file is anonymous: a name in the game folder could be a link to a file of the
// user, which the cut would empty.
DEMO_FAULT int Demo_Bus_Error() {
  const int file = memfd_create("demo-bus", MFD_CLOEXEC);
  if (file < 0 || ftruncate(file, 4096) != 0) return 0;
  void* map = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
  if (map == MAP_FAILED || ftruncate(file, 0) != 0) return 0;
  return *static_cast<volatile int*>(map);
}
DEMO_FAULT void Demo_Throw() { throw std::runtime_error("escaped"); }
DEMO_FAULT void Demo_Escaping_Exception() noexcept { Demo_Throw(); }
DEMO_FAULT void Demo_Abort() { abort(); }
volatile int Demo_Recursion_Limit = 1 << 30;
DEMO_FAULT int Demo_Recurse(volatile char* previous, int depth) {
  volatile char block[4096];
  block[0] = previous != nullptr ? previous[0] : 1;
  if (depth >= Demo_Recursion_Limit) return block[0];
  return Demo_Recurse(block, depth + 1) + block[0];
}

namespace {

// The stack overflow runs on a library thread.
class DemoOverflowThreadClass : public ThreadClass {
 public:
  DemoOverflowThreadClass() : ThreadClass("DemoOverflowThread", 0, 0, 0) {}

 protected:
  void Thread_Function() override { Demo_Recurse(nullptr, 0); }
};

[[noreturn]] void Overflow_On_A_Library_Thread() {
  static DemoOverflowThreadClass thread;
  if (thread.Start() == 0) {
    // No thread to overflow on: say so rather than wait for a fault that cannot come.
    std::fprintf(stderr, "the overflow thread could not be started\n");
    _exit(1);
  }
  for (;;) pause();
}

struct DemoFaultStruct {
  const char* Name;
  void (*Fault)();
};

// "fault_<name>" actions: each faults with every fault signal at its default action (the
// sanitizers' own handlers set aside), so the process dies of it.
const DemoFaultStruct DEMO_FAULTS[] = {
    {"null_write", [] { Demo_Null_Write(); }},
    {"null_read", [] { Demo_Null_Read(); }},
    {"null_write_threads", [] { Demo_Threads_Null_Write(); }},
    {"read_only_write", [] { Demo_Read_Only_Write(); }},
    {"divide", [] { Demo_Divide(); }},
    {"ud2", [] { Demo_Undefined_Instruction(); }},
    {"int3", [] { Demo_Breakpoint(); }},
    {"bus", [] { Demo_Bus_Error(); }},
    {"exception", [] { Demo_Escaping_Exception(); }},
    {"abort", [] { Demo_Abort(); }},
    {"overflow_thread", [] { Overflow_On_A_Library_Thread(); }},
};

[[noreturn]] void Fault_As_Named(const DemoFaultStruct& fault) {
  for (int signal_number : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) {
    signal(signal_number, SIG_DFL);
  }
  fault.Fault();
  _exit(139);  // a fault that did not come
}

bool Parse_Delay(const KW_string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
  }
  if (value > DEMO_MAX_DELAY_MS) return false;
  out = uint32_t(value);
  return true;
}

KW::KWLogger* Demo_Logger() {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  return manager != nullptr ? manager->Get_Logger("Demo") : nullptr;
}

uint64_t Now_Ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

}  // namespace

std::vector<DemoAction> Parse_Demo_Script(const KW_string& script) {
  std::vector<DemoAction> actions;
  size_t start = 0;
  while (start <= script.size()) {
    size_t end = script.find(',', start);
    if (end == KW_string::npos) end = script.size();
    const KW_string item = script.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    DemoAction action;
    action.Text = item;
    const size_t at = item.find('@');
    action.Name = item.substr(0, at);
    if (at != KW_string::npos) action.Valid = Parse_Delay(item.substr(at + 1), action.Delay_Ms);
    actions.push_back(action);
  }
  return actions;
}

KW_string Escape_Arguments(int argc, char** argv) {
  KW_string out;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) out += ' ';
    const KW_string argument = argv[i];
    if (argument.empty()) out += "\\e";
    for (const char c : argument) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte > 0x20 && byte < 0x7F && byte != '\\') {
        out += c;
      } else {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += escaped;
      }
    }
  }
  return out;
}

KW_string Join_Arguments(int argc, char** argv) {
  KW_string line;
  for (int i = 1; i < argc; ++i) {
    KW_string argument = argv[i];
    const size_t blank = argument.find(' ');
    if (blank != KW_string::npos && argument.find('"') == KW_string::npos) {
      const size_t equals = argument.find('=');
      argument = equals == KW_string::npos || equals > blank
                     ? "\"" + argument + "\""
                     : argument.substr(0, equals + 1) + "\"" + argument.substr(equals + 1) + "\"";
    }
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

namespace {

// The events file for appending, or -1. Another process may have put anything under its
// name: the open never blocks (a FIFO) nor goes through a link, and only a regular file
// is taken. A refusal is said once on stderr; the program then records no events.
int Open_Events_File(const KW_string& program) {
  const int file = open(DEMO_EVENTS_FILE,
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  const char* why = nullptr;
  struct stat info {};
  if (file < 0) {
    why = errno == ELOOP ? "a link" : strerror(errno);
  } else if (fstat(file, &info) != 0) {
    why = strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
  }
  if (why == nullptr) return file;
  if (file >= 0) close(file);
  std::fprintf(stderr, "%s %d: %s not opened (%s); no events are recorded\n", program.c_str(),
               int(getpid()), DEMO_EVENTS_FILE, why);
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------------

DemoProgramClass::DemoProgramClass(const char* program, const char* role, int argc, char** argv)
    : Program(program), Role(role), CommandLine(Join_Arguments(argc, argv)), StartMs(Now_Ms()) {
  Init_Logging(nullptr, nullptr);
  EventsFile = Open_Events_File(Program);
  KW_string count_failure;
  RunNumber = Next_Run_Number(count_failure);

  KW_string script;
  CommandLine.Get_Option_Value(("DEMO_" + Role + "=").c_str(), script);
  const std::vector<DemoAction> actions = Parse_Demo_Script(script);
  if (RunNumber >= 1 && size_t(RunNumber) <= actions.size()) {
    Action = actions[size_t(RunNumber) - 1];
  }

  KW_string details;
  if (std::optional<int32_t> index = Get_Game_Index()) {
    details = "GAME_INDEX=" + std::to_string(*index) + " ";
  }
  details += "run=" + std::to_string(RunNumber);
  details += " action=" + (Action ? Action->Text : KW_string("none"));
  // The count shows how the arguments were split, which the joined text cannot.
  details += " argc=" + std::to_string(argc - 1);
  details += " args=" + Join_Arguments(argc, argv);
  Record_Event("start", details);
  Record_Event("argv", Escape_Arguments(argc, argv));
  // Without its counter every run would look like the first and repeat its action.
  if (!count_failure.empty()) {
    Record_Event("no-run-count", count_failure + "; no scripted action in this run");
  }
  Wait_At_Gate("_GATE=");
}

DemoProgramClass::~DemoProgramClass() {
  if (EventsFile >= 0) close(EventsFile);
}

std::optional<int32_t> DemoProgramClass::Get_Game_Index() const {
  int value = 0;
  if (!CommandLine.Get_Option_Value("GAME_INDEX=", value)) return std::nullopt;
  return int32_t(value);
}

void DemoProgramClass::Record_Event(const char* event, const KW_string& details) {
  // One event, one line: line breaks in the details (an argument's bytes) are escaped.
  KW_string text;
  for (const char c : details) {
    if (c == '\n') {
      text += "\\x0A";
    } else if (c == '\r') {
      text += "\\x0D";
    } else {
      text += c;
    }
  }
  KW_string line = Program + " " + std::to_string(getpid()) + " " + event;
  if (!text.empty()) line += " " + text;
  KW_LOG_PRINTF(Demo_Logger(), KW::KWLogger::LOG_LEVEL_INFO, "%s -- %s", Program.c_str(),
                line.c_str());
  line += '\n';
  // One write, so that lines of processes appending at once never interleave.
  // wait: none, a regular file (Open_Events_File)
  if (EventsFile >= 0 && write(EventsFile, line.data(), line.size()) < 0) {
    EventsFile = -1;
  }
}

bool DemoProgramClass::Open_Channel(const NameRefClass& name, std::function<void()> on_open) {
  Channel = name;
  OnOpen = std::move(on_open);
  ChannelWasOpen = false;
  EverOpened = false;
  OpenFailureRecorded = false;
  NextOpenMs = 0;
  return Keep_Channel_Open();
}

bool DemoProgramClass::Is_Channel_Open() const {
  return !Channel.Is_Null() && IPCSystemClass::Get()->Is_Channel_Open(Channel);
}

bool DemoProgramClass::Keep_Channel_Open() {
  if (Channel.Is_Null()) return false;
  if (Is_Channel_Open()) return true;
  if (ChannelWasOpen) {
    // Just closed: opened again at once, later tries are spaced.
    ChannelWasOpen = false;
    NextOpenMs = 0;
    Record_Event("closed", Channel.Get_String());
  }
  // The announcement's own send must not open again (a channel that breaks at once
  // would recurse); the next pump or send does.
  if (Announcing) return false;
  const uint64_t now = Now_Ms();
  if (now < NextOpenMs) return false;
  // Closed for a stranger's hello: as the launcher, not before the back-off has passed.
  if (!IPCSystemClass::Create_Instance()->Is_Reopen_Due(Channel)) return false;
  NextOpenMs = now + DEMO_REOPEN_INTERVAL_MS;
  if (!IPCSystemClass::Create_Instance()->Open_IPC_Channel(Channel)) {
    if (!OpenFailureRecorded) Record_Event("open-failed", Channel.Get_String());
    OpenFailureRecorded = true;
    return false;
  }
  Record_Event(EverOpened ? "reopen" : "open", Channel.Get_String());
  EverOpened = true;
  OpenFailureRecorded = false;
  ChannelWasOpen = true;
  if (OnOpen) {
    Announcing = true;
    OnOpen();
    Announcing = false;
  }
  return Is_Channel_Open();
}

bool DemoProgramClass::Send(BaseMessage* message, const char* label) {
  // Recorded first: the launcher may act on the request and kill this process before
  // a line written after the send reaches the file.
  Record_Event("send", label);
  // A request is worth an open at once, spaced tries or not.
  if (!Is_Channel_Open()) NextOpenMs = 0;
  bool sent = Keep_Channel_Open() && IPCSystemClass::Get()->Send_Message(Channel, message);
  // The send itself may find the channel broken: once more on the reopened channel.
  if (!sent && !Is_Channel_Open()) {
    sent = Keep_Channel_Open() && IPCSystemClass::Get()->Send_Message(Channel, message);
  }
  if (!sent) Record_Event("send-failed", label);
  return sent;
}

void DemoProgramClass::Wait_At_Action_Gate() { Wait_At_Gate("_ACTION_GATE="); }

void DemoProgramClass::Run_Until(uint32_t ms_since_start) {
  for (;;) {
    if (Keep_Channel_Open()) {
      // The launcher sends nothing but its hello, which the IPC system keeps.
      IPCSystemClass* ipc = IPCSystemClass::Get();
      while (RefCountPtr<BaseMessage> message = ipc->Get_Next_Message(Channel)) {
        Record_Event("recv", message->Get_Msg_ID()->Get_Name());
      }
    }
    const uint32_t now = Ms_Since_Start();
    if (now >= ms_since_start) return;
    const uint32_t step = std::min<uint32_t>(10, ms_since_start - now);
    std::this_thread::sleep_for(std::chrono::milliseconds(step));
  }
}

bool DemoProgramClass::Wait_Until_Read(uint32_t timeout_ms) {
  if (!Keep_Channel_Open()) return false;
  Record_Event("wait-read", Channel.Get_String());
  const uint64_t end = Now_Ms() + timeout_ms;
  IPCSystemClass* ipc = IPCSystemClass::Get();
  while (Now_Ms() < end) {
    ipc->Get_Next_Message(Channel);  // also pushes queued bytes into the ring
    const IPCChannelClass* channel = ipc->Find_Channel(Channel);
    if (channel == nullptr) return false;
    const SharedMemoryRingStruct& outgoing = channel->ReadsUp ? channel->DownRing : channel->UpRing;
    if (ipc->Get_Pending_Send_Bytes(Channel) == 0 && Get_Shared_Memory_Ring_Used(outgoing) == 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

bool DemoProgramClass::Run_Common_Action(const DemoAction& action) {
  if (action.Name == "none") return true;
  if (action.Name == "exit") Exit(0);
  if (action.Name == "crash") {
    Record_Event("crash", "SIGSEGV");
    Crash_Now();
  }
  if (action.Name.rfind("fault_", 0) == 0) {
    for (const DemoFaultStruct& fault : DEMO_FAULTS) {
      if (action.Name.compare(6, KW_string::npos, fault.Name) != 0) continue;
      Record_Event("fault", fault.Name);
      Fault_As_Named(fault);
    }
    return false;
  }
  if (action.Name == "segv_handled") {
    Record_Event("segv_handled", "SIGSEGV");
    Record_Event("segv_handled", Fault_And_Recover() ? "recovered" : "no-fault");
    return true;
  }
  return false;
}

void DemoProgramClass::Finish() {
  int exit_ms = 0;
  const KW_string exit_option = "DEMO_" + Role + "_EXIT=";
  if (CommandLine.Get_Option_Value(exit_option.c_str(), exit_ms) && exit_ms >= 0) {
    Run_Until(uint32_t(exit_ms));
    Exit(0);
  }
  for (;;) Run_Until(Ms_Since_Start() + 1000);
}

void DemoProgramClass::Exit(int code) {
  Record_Event("exit", std::to_string(code));
  if (Is_Channel_Open()) IPCSystemClass::Get()->Close_IPC_Channel(Channel);
  if (EventsFile >= 0) close(EventsFile);
  EventsFile = -1;
  std::exit(code);
}

uint32_t DemoProgramClass::Ms_Since_Start() const {
  const uint64_t elapsed = Now_Ms() - StartMs;
  return elapsed > UINT32_MAX ? UINT32_MAX : uint32_t(elapsed);
}

void DemoProgramClass::Wait_At_Gate(const char* option) {
  KW_string name;
  if (!CommandLine.Get_Option_Value(("DEMO_" + Role + option).c_str(), name)) return;
  if (name.empty() || name.find('/') != KW_string::npos) {
    Record_Event("script-error", "DEMO_" + Role + option + name);
    return;
  }
  const KW_string file = name + "-" + std::to_string(RunNumber);
  Record_Event("gate", file);
  while (access(file.c_str(), F_OK) != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Record_Event("go", file);
}

int32_t DemoProgramClass::Next_Run_Number(KW_string& failure) const {
  failure.clear();
  KW_string path;
  String_Printf(path, DEMO_STATE_FILE_FORMAT, Program.c_str());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    failure = path + ": " + strerror(errno);
    return 0;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    failure = path + ": not a regular file";
    close(fd);
    return 0;
  }
  // Two stand-ins of one name starting at once still count distinct runs. The other
  // holds the lock for a read and a write; a lock held longer is not a stand-in's, and
  // waiting on it would stop this one for good.
  const uint64_t lock_end = Now_Ms() + DEMO_STATE_LOCK_WAIT_MS;
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || Now_Ms() >= lock_end) {
      const char* why = errno == EWOULDBLOCK ? "locked by another process" : strerror(errno);
      failure = path + ": " + why;
      close(fd);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char text[16] = {};
  // wait: none, the regular file checked above
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  int32_t previous = 0;
  if (got > 0) {
    const long parsed = std::strtol(text, nullptr, 10);
    if (parsed > 0 && parsed < 1000000) previous = int32_t(parsed);
  }
  const std::string next = std::to_string(previous + 1) + "\n";
  // wait: none, the regular file checked above
  if (ftruncate(fd, 0) != 0 || pwrite(fd, next.data(), next.size(), 0) != ssize_t(next.size())) {
    failure = path + ": " + strerror(errno);
  }
  close(fd);  // also releases the lock
  return failure.empty() ? previous + 1 : 0;
}
