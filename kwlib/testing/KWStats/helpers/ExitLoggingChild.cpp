// The exit tests' child: threads that keep logging (or recording metrics, which are
// logged, or reading the process-wide registries) while the process ends.
//
//   kw_exit_logging_child <sync|async> <exit|return|thread> <writers>
//                         <log|metrics|enums|schemes|notices|subfiles|images|crcs|quantizers|
//                          cpuid|fingerprint|crashsettings|downloads|resends|waitedresends|
//                          folders|startup|singletons|queries|requests|reaper|services|
//                          onlinethread|mainthread|taskfactory>
//                         <properties>
//
// Logging is set up from the properties file, made asynchronous for "async"; <writers>
// detached threads then loop without a pause: "log" fetches a logger by name and writes
// an INFO line, "metrics" records a value and flushes its context (a line on the
// "PerfValueMetrics" logger), "enums" converts names and values of an enum main
// registered (a plain and a bit-field one) through the enum registry, "schemes" reads
// the data scheme table (one scheme main registered) and a shared scalar descriptor,
// "notices" reports platform notices once per key, each under a key of its own (the
// set of keys seen grows with each call; the notice goes to the log), "subfiles" puts a
// file object into the sub-file handle table, looks its key up and takes it out again,
// "images" opens a memory file over an image of the file image cache (one per thread,
// added before the threads start), reads it and lets it go, "crcs" takes the CRC of a
// file main wrote beside the properties file (Calculate_File_CRC, whose block buffer is
// process-wide), "quantizers" reads the bit-stream quantiser table main set, "cpuid"
// asks the machine's CPUID source (process-wide) for leaf 0 and the monotonic clock,
// "fingerprint" reads the network adapters through the fingerprint's default record
// source (process-wide), "crashsettings" reads the crash reporting settings main set
// (upload address, excluded and attached files, application name), "downloads" starts
// downloads from a closed port of 127.0.0.1 (one part, into memory; or with the part
// count left to the class, which probes the size) and asks the downloader's slots and
// totals, and aborts them, "resends" asks for the crash reporter's resend of saved
// reports (an empty data folder of its own beside the properties file) and whether it
// has finished, "waitedresends" has one thread wait for a resend of one saved report
// while the others ask without waiting (see Wait_For_Resends_Forever), "folders" asks
// for a folder under the data folder main set, "startup" asks the start-up checks
// whether the machine booted in safe mode and for its OS version (main set both
// overrides, a command line asking for a safe-mode boot and a version), "mainthread"
// asks whether it runs on the main thread and the main thread object's id (an assert
// on any thread asks the first), "taskfactory" makes tasks of a class main registered
// through the scheduled-task factory map (as a load does). For these nine and
// "reaper", the exit reuses the heap and lets the threads go on after the
// libraries' objects are gone.
// "singletons" waits until the exit-time list destroys a singleton main built first,
// whose destructor has each thread build a singleton of its own and use it from then on
// (a late singleton the list still destroys ends the process with 3).
// "queries" queues cancelled REST queries (no transfer, only the pool's hand-over), 32
// at a time, and waits up to 30 s for them to be done.
// "requests" submits to a closed port of 127.0.0.1 through one of the small HTTP clients
// (GET, POST, patch query, XML-RPC: one client per thread, up to four) and waits until it
// is no longer busy.
// "reaper" hands children that were never started to the URL opener's reaper (which
// holds them: they never end) and asks how many it holds.
// "services" services the process-wide online set (one service main put in it).
// "onlinethread" logs as "log" does while the process-wide set's background thread,
// started by main, ticks a service that logs each tick (see ExitTickingService).
// Once every writer has written, the process ends while they still run: "exit" calls
// std::exit(0) on the main thread, "return" returns 0 from main, "thread" calls
// std::exit(0) on another thread while main waits. The status is the program's own (0)
// unless something at exit fails; 2 for bad arguments; 3 when a registry read gives
// another answer than the one it gave before exit (a registry torn down under it), a
// late singleton is destroyed while its thread uses it or a queued query is not done
// within 30 s; 4 when the late singletons are not all built within 30 s.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "CPUTopology/CPUIDSource.h"
#include "KWCore/EnumConverter.h"
#include "KWCore/MachineFingerprint.h"
#include "KWCore/OSHelpers.h"
#include "KWCrash/CrashReportFiles.h"
#include "KWCrash/CrashUpload.h"
#include "KWCrash/DumpZip.h"
#include "KWCore/KWTime.h"
#include "KWCore/Thread.h"
#include "KWCore/LibraryInit.h"
#include "KWData/DataScheme.h"
#include "KWDebug/AssertHandler.h"
#include "KWDebug/LogManager.h"
#include "KWFile/BitStream.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/Trovefile.h"
#include "KWSignal/OnlineServiceSet.h"
#include "KWSignal/ScheduledTask.h"
#include "KWStats/Metrics.h"
#include "KWStats/ProfileMetric.h"
#include "platform/Format.h"
#include "platform/ImmortalObject.h"
#include "platform/ChildProcess.h"
#include "platform/Notice.h"
#include "platform/OpenUrl.h"
#include "platform/StartupChecks.h"
#include "web/HTTPDownload.h"
#include "web/HTTPDownloadThread.h"
#include "web/HttpGet.h"
#include "web/HttpPost.h"
#include "web/JSONRESTQuery.h"
#include "web/PatchQuery.h"
#include "web/XMLRPCRequest.h"

namespace {

std::atomic<int> g_writers_started{0};

// Reads the threads made, and an exit step that reuses the heap and lets them read on
// for a while. It is registered before any object of static storage is built, so it
// runs after every such object is gone. A read of a torn-down object ends the process
// first.
std::atomic<uint64_t> g_late_reads{0};
std::atomic<bool> g_wait_for_late_reads{false};
constexpr size_t LATE_BLOCK_SIZES = 64;
constexpr size_t LATE_BLOCKS_PER_SIZE = 8;
void* g_late_blocks[LATE_BLOCK_SIZES * LATE_BLOCKS_PER_SIZE];  // kept: not a leak

void Let_Threads_Read_On() {
  if (!g_wait_for_late_reads.load()) return;
  // The exit goes on using the heap, as later exit steps do: blocks of each small size
  // (8 to 512 bytes) are taken, the ones freed last coming back first, and written over.
  for (size_t i = 0; i < LATE_BLOCK_SIZES * LATE_BLOCKS_PER_SIZE; ++i) {
    const size_t size = 8 * (1 + i / LATE_BLOCKS_PER_SIZE);
    g_late_blocks[i] = ::operator new(size);
    std::memset(g_late_blocks[i], 0x5A, size);
  }
  const uint64_t from = g_late_reads.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // wait: own threads, reading on (bounded: a thread stuck elsewhere ends it)
  while (g_late_reads.load() < from + 10000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
}

__attribute__((constructor(101))) void Register_Late_Reads() { std::atexit(&Let_Threads_Read_On); }

void Log_Forever(int index) {
  const std::string name = "Exit.Writer" + std::to_string(index);
  bool counted = false;
  for (uint64_t line = 0;; ++line) {
    KW::KWLogger* logger = KW::LogManagerClass::Create_Instance()->Get_Logger(name.c_str());
    KW_LOG_PRINTF(logger, KW::KWLogger::LOG_LEVEL_INFO, "writer %d line %llu", index,
                  static_cast<unsigned long long>(line));
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

void Record_Forever(int index) {
  KW::Push_Metric_Context("Exit.Metrics");
  bool counted = false;
  for (int64_t value = 0;; ++value) {
    KW::Record_Value_Metric({"Exit.Value", value + index, 1});
    KW::Record_Profile_Metric({"Exit.Profile", 0, uint64_t(value)});
    KW::Flush_Thread_Metrics();
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

constexpr char EXIT_ENUM[] = "Exit.Enum";
constexpr char EXIT_BITS[] = "Exit.Bits";

void Register_Enums() {
  EnumConverterClass* converter = EnumConverterClass::Create_Instance();
  converter->Add_Enum(EXIT_ENUM, "First", 1, false);
  converter->Add_Enum(EXIT_ENUM, "Second", 2, false);
  converter->Add_Enum(EXIT_BITS, "A", 1, true);
  converter->Add_Enum(EXIT_BITS, "C", 4, true);
}

// Ends the process at once with 3: a read no longer gives its answer.
void Wrong_Answer() { _exit(3); }

void Convert_Forever(int) {
  bool counted = false;
  for (;;) {
    const EnumConverterClass* converter = EnumConverterClass::Get_Instance();
    uint32_t value = 0;
    KW_string text;
    if (converter == nullptr || !converter->String_To_UInt(EXIT_ENUM, "second", value) || value != 2 ||
        !converter->UInt_To_String(EXIT_ENUM, 1, text) || text != "FIRST" ||
        !converter->String_To_UInt(EXIT_BITS, "a | c", value) || value != 5 ||
        !converter->UInt_To_String(EXIT_BITS, 5, text) || text != "A | C")
      Wrong_Answer();
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// Never destroyed: a registered scheme outlives every read of the table.
ImmortalObject<DataSchemeTypeClass> g_exit_scheme;

void Read_Schemes_Forever(int) {
  bool counted = false;
  for (;;) {
    const std::vector<DataSchemeTypeClass*> schemes = Get_Data_Schemes();
    const DataSchemeTypeClass* int32_type = Get_Int32_Type();
    if (schemes.size() != 1 || schemes[0] != g_exit_scheme.Get() || schemes[0]->Name != "ExitScheme" ||
        int32_type->Type_Id != DATA_SCHEME_INT32 || int32_type->Name != "Int32")
      Wrong_Answer();
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

void Notice_Forever(int index) {
  bool counted = false;
  for (uint64_t count = 0;; ++count) {
    const std::string key = "Exit.Notice " + std::to_string(index) + " " + std::to_string(count);
    Platform_Notice_Once(key.c_str(), "exit notice");
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

void Cycle_Subfiles_Forever(int) {
  bool counted = false;
  for (;;) {
    auto object = std::make_unique<FileClass>();
    FileClass* const address = object.get();
    const int32_t key = Register_Subfile_Object(std::move(object));
    if (key == -1 || Get_Subfile_Object(key) != address || Take_Subfile_Object(key).get() != address)
      Wrong_Answer();
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

constexpr char IMAGE_BYTES[] = "exit image bytes";

KW_string Image_Name(int index) { return "EXIT_IMAGE_" + std::to_string(index) + ".BIN"; }

void Add_Images(int writers) {
  for (int i = 0; i < writers; ++i)
    Get_File_Image_Cache().Add_Buffer(Image_Name(i), IMAGE_BYTES, sizeof IMAGE_BYTES, 0);
}

void Read_Images_Forever(int index) {
  const KW_string name = Image_Name(index);
  bool counted = false;
  for (;;) {
    std::unique_ptr<MemoryFileClass> file = Get_File_Image_Cache().Find_And_Attach(name);
    char bytes[sizeof IMAGE_BYTES] = {};
    if (file == nullptr || file->Size() != int32_t(sizeof IMAGE_BYTES) ||
        file->Read(bytes, int32_t(sizeof bytes)) != int32_t(sizeof bytes) ||
        std::memcmp(bytes, IMAGE_BYTES, sizeof bytes) != 0)
      Wrong_Answer();
    file.reset();
    Get_File_Image_Cache().Release(name.c_str());
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// Never destroyed, as the threads read it while the process exits.
ImmortalObject<KW_string> g_crc_file;
uint32_t g_crc_answer = 0;

// A file of its own beside the properties file, and its CRC before any thread starts.
void Write_Crc_File(const char* properties) {
  *g_crc_file = KW_string(properties) + ".crc";
  std::string bytes(256 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 131 + (i >> 9));
  FILE* file = std::fopen(g_crc_file->c_str(), "wb");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) _exit(4);
  std::fclose(file);
  Register_Loose_File(g_crc_file->c_str());
  g_crc_answer = Calculate_File_CRC(*g_crc_file, 0);
  if (g_crc_answer == 0) _exit(4);
}

void Crc_Forever(int) {
  bool counted = false;
  for (;;) {
    if (Calculate_File_CRC(*g_crc_file, 0) != g_crc_answer) Wrong_Answer();
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

const BitStreamQuantizerStruct EXIT_QUANTIZERS[] = {{-1.0f, 1.0f, 0.25f, 3, false},
                                                     {0.0f, 100.0f, 0.5f, 8, false}};

CPUIDRegisters g_cpuid_answer{};

void Cpuid_Forever(int) {
  bool counted = false;
  for (;;) {
    CPUIDSourceInterface& source = Get_CPUID_Source();
    const CPUIDRegisters leaf = source.CPUID(0, 0);
    if (leaf.Eax != g_cpuid_answer.Eax || leaf.Ebx != g_cpuid_answer.Ebx ||
        source.Monotonic_Nanoseconds() == 0)
      Wrong_Answer();
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

bool g_adapters_answer = false;

void Fingerprint_Forever(int) {
  bool counted = false;
  for (;;) {
    if (Query_Network_Adapters() != g_adapters_answer) Wrong_Answer();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// Longer than any text kept in place, so that each setting's text lives on the heap.
constexpr char16_t EXIT_CRASH_ADDRESS[] = u"http://127.0.0.1:1/exit/crash/reports/upload/address";
constexpr char EXIT_EXCLUDED[] = "exit_excluded_file_with_a_long_name.txt";
constexpr char EXIT_ATTACHED[] = "exit_attached_file_with_a_long_name.log";
constexpr char EXIT_APPLICATION[] = "ExitApplicationWithALongName";

void Set_Crash_Settings() {
  Set_Crash_Upload_Address(EXIT_CRASH_ADDRESS);
  Add_Crash_Excluded_File(EXIT_EXCLUDED);
  Add_Crash_Attached_File(EXIT_ATTACHED);
  Set_Crash_Application_Name(EXIT_APPLICATION);
}

void Read_Crash_Settings_Forever(int) {
  bool counted = false;
  for (;;) {
    const std::vector<KW_string> excluded = Get_Crash_Excluded_Files();
    const std::vector<KW_string> attached = Get_Crash_Attached_Files();
    if (Get_Crash_Server_Address() != EXIT_CRASH_ADDRESS || excluded.size() != 1 || excluded[0] != EXIT_EXCLUDED ||
        attached.size() != 1 || attached[0] != EXIT_ATTACHED || Get_Crash_Application_Name() != EXIT_APPLICATION)
      Wrong_Answer();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// Never destroyed, as the threads use it while the process exits.
ImmortalObject<KW_string> g_download_target;
constexpr char CLOSED_DOWNLOAD_URL[] = "http://127.0.0.1:1/exit/download.bin";

void Download_Forever(int index) {
  static uint8_t buffers[64][256];
  bool counted = false;
  for (;;) {
    // Odd threads leave the part count to the class, which probes the size first.
    if (index % 2 == 0) {
      HTTPDownloadClass::Download_File("", CLOSED_DOWNLOAD_URL, 1, false, buffers[index], sizeof buffers[index]);
    } else {
      HTTPDownloadClass::Download_File(*g_download_target, CLOSED_DOWNLOAD_URL, 0, false, nullptr, 0);
    }
    // Nothing comes from a closed port.
    if (HTTPDownloadClass::Get_Total_Bytes() != 0) Wrong_Answer();
    // Another thread's Download_File may release a slot meanwhile: the transfer read
    // here is shared with this thread until it lets it go.
    for (uint32_t slot = 0; slot < HTTPDownloadClass::MAX_PARTS; ++slot) {
      if (const auto transfer = HTTPDownloadClass::Get_Slot(slot)) (void)transfer->Get_Bytes_Received();
    }
    (void)HTTPDownloadClass::Get_Bytes_Received();
    (void)HTTPDownloadClass::Are_All_Finished();
    (void)HTTPDownloadClass::Get_Message();
    HTTPDownloadClass::Abort_All();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

void Resend_Forever(int) {
  bool counted = false;
  for (;;) {
    (void)Resend_Pending_Crash_Reports(false);
    (void)Is_Resend_Finished();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// "waitedresends": the first thread waits for a resend it started (a saved report to a
// closed port, then the pause between reports); the others ask for resends without
// waiting once that resend runs. An exit handler registered before any resend runs
// after the resend's exit stop: by then no resend thread may be left (one left ends the
// child with 3), as one ending later would end after logging's exit teardown.
std::atomic<bool> g_waited_resend_started{false};

void Wait_For_Resends_Forever(int index) {
  bool counted = false;
  for (;;) {
    if (index == 0) {
      if (!counted) {
        counted = true;
        g_writers_started.fetch_add(1);
      }
      (void)Resend_Pending_Crash_Reports(true);
    } else {
      // wait: the first thread's resend, which main waits for as well (bounded there)
      while (!g_waited_resend_started.load()) std::this_thread::yield();
      (void)Resend_Pending_Crash_Reports(false);
      (void)Is_Resend_Finished();
      if (!counted) {
        counted = true;
        g_writers_started.fetch_add(1);
      }
    }
    g_late_reads.fetch_add(1);
  }
}

// Whether a thread of the process still has a thread object of that name registered
// under its id (a thread object's name leaves the registry once it has been waited for;
// the thread's task may linger in /proc a moment longer).
bool Is_Named_Thread_Left(const char* thread_name) {
  bool left = false;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const char* name = Find_Thread_Name(uint32_t(std::strtoul(entry->d_name, nullptr, 10)));
      if (name != nullptr && std::strcmp(name, thread_name) == 0) left = true;
    }
    closedir(tasks);
  }
  return left;
}

void Check_No_Resend_Thread_Left() {
  if (Is_Named_Thread_Left(CRASH_UPLOAD_THREAD_NAME)) _exit(3);
}

// Never destroyed, as the threads read it while the process exits.
ImmortalObject<KW_string> g_data_folder;

void Read_Folders_Forever(int) {
  bool counted = false;
  for (;;) {
    if (Get_Data_Folder("Exit/Sub") != *g_data_folder + "/Exit/Sub") Wrong_Answer();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// Longer than any text kept in place, so that both overrides' texts live on the heap;
// the command line asks for a safe-mode boot by its last word.
constexpr char EXIT_COMMAND_LINE[] = "BOOT_IMAGE=/boot/vmlinuz-exit root=/dev/exit ro quiet splash single";
constexpr char EXIT_VERSION_TEXT[] = "exit version override with a long description text";

void Set_Startup_Overrides() {
  Set_Kernel_Command_Line_Override(EXIT_COMMAND_LINE);
  OSVersionStruct version;
  version.Major = 6;
  version.Minor = 1;
  version.Build = 7601;
  version.Description = EXIT_VERSION_TEXT;
  Set_OS_Version_Override(&version);
}

void Read_Startup_Checks_Forever(int) {
  bool counted = false;
  for (;;) {
    const OSVersionStruct version = Get_OS_Version();
    if (!Is_Safe_Mode_Boot() || version.Major != 6 || version.Minor != 1 || version.Build != 7601 ||
        version.Description != EXIT_VERSION_TEXT)
      Wrong_Answer();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

uint32_t g_main_thread_id = 0;

void Ask_For_The_Main_Thread_Forever(int) {
  bool counted = false;
  for (;;) {
    if (Is_Main_Thread() || Get_Main_Thread().Get_Thread_Id() != g_main_thread_id) Wrong_Answer();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

struct ExitFactoryTask : ScheduledTaskImpl<ExitFactoryTask> {
  static constexpr char FACTORY_NAME[] = "ExitFactoryTask";
  void Service_Impl(KWTimeType) override {}
};

uint32_t g_exit_task_key = 0;

void Create_Tasks_Forever(int) {
  bool counted = false;
  for (;;) {
    RefCountPtr<ScheduledTaskClass> task(Create_Scheduled_Task(g_exit_task_key));
    if (!task || task->Get_Factory_Key() != g_exit_task_key) Wrong_Answer();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

void Quantizers_Forever(int) {
  bool counted = false;
  for (;;) {
    for (int32_t i = 0; i < 2; ++i) {
      BitStreamQuantizerStruct entry;
      if (!Get_Bit_Stream_Quantizer(i, entry) || entry.Min != EXIT_QUANTIZERS[i].Min ||
          entry.Max != EXIT_QUANTIZERS[i].Max || entry.Bits != EXIT_QUANTIZERS[i].Bits)
        Wrong_Answer();
    }
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// Singletons: the first is built by main before the threads start; the exit-time list
// destroys it, and its destructor lets each thread build a late one (one type per
// thread) and waits until every thread uses its own. Up to LATE_SINGLETONS threads.
constexpr int LATE_SINGLETONS = 4;
std::atomic<bool> g_build_late{false};
std::atomic<int> g_late_in_use{0};
int g_late_wanted = 0;

template <int N>
struct ExitLateSingleton {
  static inline std::atomic<bool> In_Use{false};
  int Value = 1000 + N;
  // Destroyed while its thread still uses it.
  ~ExitLateSingleton() {
    if (In_Use.load()) Wrong_Answer();
  }
};

struct ExitFirstSingleton {
  ~ExitFirstSingleton() {
    g_build_late.store(true);
    // wait: own threads, each building its singleton; bounded, the status tells
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_late_in_use.load() < g_late_wanted) {
      if (std::chrono::steady_clock::now() > deadline) _exit(4);
      std::this_thread::yield();
    }
  }
};

template <int N>
void Use_Late_Singleton() {
  ExitLateSingleton<N>* late = SingletonClass<ExitLateSingleton<N>>::Create_Instance();
  ExitLateSingleton<N>::In_Use.store(true);
  g_late_in_use.fetch_add(1);
  for (;;) {
    if (late->Value != 1000 + N) Wrong_Answer();
    std::this_thread::yield();
  }
}

void Build_Late_Singleton_At_Exit(int index) {
  g_writers_started.fetch_add(1);
  // wait: own process's exit, which starts the list
  while (!g_build_late.load()) std::this_thread::yield();
  switch (index) {
    case 0: Use_Late_Singleton<0>(); break;
    case 1: Use_Late_Singleton<1>(); break;
    case 2: Use_Late_Singleton<2>(); break;
    default: Use_Late_Singleton<3>(); break;
  }
}

void Queue_Queries_Forever(int) {
  constexpr int BATCH = 32;
  bool counted = false;
  for (;;) {
    RefCountPtr<JSONRESTQueryClass> queries[BATCH];
    for (RefCountPtr<JSONRESTQueryClass>& query : queries) {
      query = new JSONRESTQueryClass;
      query->Url = "http://127.0.0.1:9/";
      query->Cancel();
      JSONREST::Queue_Query(query.Get());
    }
    // wait: the pool's workers, or its stop at exit; bounded, the status tells
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (RefCountPtr<JSONRESTQueryClass>& query : queries) {
      while (!query->Is_Done()) {
        if (std::chrono::steady_clock::now() > deadline) Wrong_Answer();
        std::this_thread::yield();
      }
    }
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

constexpr int REQUEST_CLIENTS = 4;
constexpr char CLOSED_URL[] = "http://127.0.0.1:1/exit";

// One exchange through the client `index` names, waited for until it is no longer busy.
void Run_Request(int index) {
  static char reply[REQUEST_CLIENTS][256];
  const char* names[] = {"a"};
  const char* values[] = {"1"};
  const char* types[] = {"string"};
  // wait: each client's exchange with a closed port (refused at once), or its refusal
  switch (index) {
    case 0:
      HttpGetClass::Submit(CLOSED_URL, "a=1", reply[0], int32_t(sizeof reply[0]));
      HttpGetClass::Get_Request_Thread().Wait_While_Busy();
      break;
    case 1:
      HttpPostClass::Submit(CLOSED_URL, names, values, 1, reply[1], int32_t(sizeof reply[1]), true,
                            nullptr, 0, nullptr);
      HttpPostClass::Wait_While_Busy();
      break;
    case 2:
      GetPatchClass::Query_Available_Patch(u"http://127.0.0.1:1/patch", 1, 1, 0, 0, 0);
      GetPatchClass::Get_Query_Thread().Wait_While_Busy();
      break;
    default:
      XMLRPCRequestClass::Submit(CLOSED_URL, "exit.method", false, types, values, 1, reply[3],
                                 int32_t(sizeof reply[3]));
      XMLRPCRequestClass::Get_Request_Thread().Wait_While_Busy();
      break;
  }
}

void Submit_Requests_Forever(int index) {
  bool counted = false;
  for (;;) {
    Run_Request(index);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

void Hand_Children_To_The_Reaper_Forever(int) {
  bool counted = false;
  for (;;) {
    Keep_Child_Until_Ended(std::make_unique<ChildProcess>());
    (void)Get_Kept_Child_Count();
    g_late_reads.fetch_add(1);
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

// The service main puts into the process-wide online set.
struct ExitService : OnlineServiceClass {
  int Value = 5;
  void Service(KWTimeType) override {
    if (Value != 5) Wrong_Answer();
  }
};

// "onlinethread": the process-wide set is started and its background thread ticks a
// service that logs. An exit handler registered once logging is set up, and before the
// set is first used, runs after the exit's stop of that thread and before logging set
// up earlier is torn down: by then the thread must have been waited for (one left ends
// the child with 3), as one ending later would end after logging's exit teardown.
struct ExitTickingService : OnlineServiceClass {
  std::atomic<uint64_t> Ticks{0};
  void Background_Tick(KWTimeType) override {
    KW::KWLogger* logger = KW::LogManagerClass::Create_Instance()->Get_Logger("Exit.Online");
    KW_LOG_PRINTF(logger, KW::KWLogger::LOG_LEVEL_INFO, "online tick %llu",
                  static_cast<unsigned long long>(Ticks.load()));
    Ticks.fetch_add(1);
  }
};

// Never released: the set lets its reference go at exit while main may still read it.
ExitTickingService* g_ticking_service = nullptr;

void Check_No_Online_Thread_Left() {
  if (Is_Named_Thread_Left(KWOnlineBackgroundThread::THREAD_NAME)) _exit(3);
}

void Service_Online_Set_Forever(int) {
  bool counted = false;
  for (;;) {
    OnlineServiceSetClass::Get()->Service(Get_Current_Time());
    if (!counted) {
      counted = true;
      g_writers_started.fetch_add(1);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <sync|async> <exit|return|thread> <writers> "
                 "<log|metrics|enums|schemes|notices|subfiles|images|crcs|quantizers|cpuid|fingerprint|"
                 "crashsettings|downloads|resends|waitedresends|folders|startup|singletons|"
                 "queries|requests|reaper|services|onlinethread|mainthread|taskfactory> "
                 "<properties>\n",
                 argv[0]);
    return 2;
  }
  const bool async = std::strcmp(argv[1], "async") == 0;
  const std::string way = argv[2];
  const int writers = std::atoi(argv[3]);
  const std::string work = argv[4];
  const bool metrics = work == "metrics";
  if (writers < 1 || writers > 64 || (way != "exit" && way != "return" && way != "thread")) return 2;
  void (*worker)(int) = nullptr;
  if (work == "log") worker = &Log_Forever;
  if (work == "metrics") worker = &Record_Forever;
  if (work == "enums") worker = &Convert_Forever;
  if (work == "schemes") worker = &Read_Schemes_Forever;
  if (work == "notices") worker = &Notice_Forever;
  if (work == "subfiles") worker = &Cycle_Subfiles_Forever;
  if (work == "images") worker = &Read_Images_Forever;
  if (work == "crcs") worker = &Crc_Forever;
  if (work == "quantizers") worker = &Quantizers_Forever;
  if (work == "cpuid") worker = &Cpuid_Forever;
  if (work == "fingerprint") worker = &Fingerprint_Forever;
  if (work == "crashsettings") worker = &Read_Crash_Settings_Forever;
  if (work == "downloads") worker = &Download_Forever;
  if (work == "resends") worker = &Resend_Forever;
  if (work == "folders") worker = &Read_Folders_Forever;
  if (work == "waitedresends") worker = &Wait_For_Resends_Forever;
  if (work == "startup") worker = &Read_Startup_Checks_Forever;
  if (work == "mainthread") worker = &Ask_For_The_Main_Thread_Forever;
  if (work == "taskfactory") worker = &Create_Tasks_Forever;
  if (work == "singletons") worker = &Build_Late_Singleton_At_Exit;
  if (work == "queries") worker = &Queue_Queries_Forever;
  if (work == "requests") worker = &Submit_Requests_Forever;
  if (work == "reaper") worker = &Hand_Children_To_The_Reaper_Forever;
  if (work == "services") worker = &Service_Online_Set_Forever;
  if (work == "onlinethread") worker = &Log_Forever;
  if (worker == nullptr || (work == "singletons" && writers > LATE_SINGLETONS) ||
      (work == "requests" && writers > REQUEST_CLIENTS))
    return 2;

  Init_Logging(argv[5]);
  if (metrics) {
    KW::Install_Metrics_Hooks();
    KW::Enable_Metrics(KW::MetricsConfiguration());
  }
  if (async) KW::LogManagerClass::Create_Instance()->Start_Async_Logging(true);
  if (work == "enums") Register_Enums();
  if (work == "schemes") {
    g_exit_scheme->Name = "ExitScheme";
    DataSchemeMember count;
    count.Name = "Count";
    count.Type = Get_Int32_Type();
    g_exit_scheme->Members.push_back(count);
    Register_Data_Scheme(g_exit_scheme.Get());
  }
  if (work == "images") Add_Images(writers);
  if (work == "crcs") Write_Crc_File(argv[5]);
  if (work == "quantizers") Set_Bit_Stream_Quantizer_Table(EXIT_QUANTIZERS, 2);
  if (work == "cpuid") g_cpuid_answer = Get_CPUID_Source().CPUID(0, 0);
  if (work == "fingerprint") g_adapters_answer = Query_Network_Adapters();
  if (work == "crashsettings") Set_Crash_Settings();
  if (work == "resends") {
    // Saved reports are looked for in a folder of the child's own, which holds none.
    Set_Data_Folder((KW_string(argv[5]) + ".resends").c_str());
    Set_Crash_Upload_Address(u"http://127.0.0.1:1/");
  }
  if (work == "waitedresends") {
    // One saved report, sent to a closed port: the resend fails at once and pauses.
    const KW_string folder = KW_string(argv[5]) + ".waitedresends";
    Set_Data_Folder(folder.c_str());
    Set_Crash_Upload_Address(u"http://127.0.0.1:1/");
    CrashReportInfoStruct info;
    info.Program_Name = "Rudado.exe";
    info.Crash_Time = "2026-01-02 03:04:05.000";
    info.Process_Id = 77;
    mkdir(folder.c_str(), 0700);
    Set_Crash_Report_Paths(info, folder);
    if (!Write_Index(info.Base_Path + ".txt", info)) return 2;
    std::atexit(&Check_No_Resend_Thread_Left);
  }
  if (work == "folders") {
    *g_data_folder = KW_string(argv[5]) + ".folders";
    Set_Data_Folder(g_data_folder->c_str());
  }
  if (work == "startup") Set_Startup_Overrides();
  if (work == "mainthread") {
    g_main_thread_id = Get_Current_Thread_Id();
    if (!Is_Main_Thread() || Get_Main_Thread().Get_Thread_Id() != g_main_thread_id) return 2;
  }
  if (work == "taskfactory") {
    if (!Register_Scheduled_Task_Factory<ExitFactoryTask>()) return 2;
    g_exit_task_key = Scheduled_Task_Factory_Key<ExitFactoryTask>();
  }
  if (work == "fingerprint" || work == "crashsettings" || work == "downloads" || work == "resends" ||
      work == "waitedresends" || work == "folders" || work == "startup" || work == "mainthread" ||
      work == "taskfactory" || work == "reaper")
    g_wait_for_late_reads.store(true);
  if (work == "downloads") {
    *g_download_target = KW_string(argv[5]) + ".download";
    // A size probe of a closed port gives up at once rather than after its pauses.
    HTTPDownloadThreadClass::Set_Size_Attempt_Pause_For_Tests(1);
  }
  // The reaper is built before the threads start, as in a program that opened a URL.
  if (work == "reaper") (void)Get_Kept_Child_Count();
  if (work == "services") OnlineServiceSetClass::Create_Instance()->Set_Service(0, new ExitService);
  if (work == "onlinethread") {
    std::atexit(&Check_No_Online_Thread_Left);
    OnlineServiceSetClass* set = OnlineServiceSetClass::Create_Instance();
    g_ticking_service = new ExitTickingService;
    g_ticking_service->Add_Ref();
    set->Set_Service(0, g_ticking_service);
    if (!set->Start()) return 4;
    const auto started = std::chrono::steady_clock::now();
    // wait: the set's background thread, past its first logged tick (bounded: none
    // within 30 s ends it)
    while (g_ticking_service->Ticks.load() == 0) {
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) return 4;
      std::this_thread::yield();
    }
  }
  if (work == "singletons") {
    g_late_wanted = writers;
    SingletonClass<ExitFirstSingleton>::Create_Instance();
  }
  for (int i = 0; i < writers; ++i) std::thread(worker, i).detach();
  const auto began = std::chrono::steady_clock::now();
  while (work == "waitedresends" && Is_Resend_Finished()) {
    // wait: the first thread's resend start (bounded: none within 30 s ends it)
    if (std::chrono::steady_clock::now() - began > std::chrono::seconds(30)) return 4;
    std::this_thread::yield();
  }
  g_waited_resend_started.store(true);
  // wait: own threads, each past its first write
  while (g_writers_started.load() < writers) std::this_thread::yield();
  if (way == "exit") std::exit(0);
  if (way == "thread") {
    std::thread([] { std::exit(0); }).detach();
    // wait: own thread, which ends the process
    for (;;) pause();
  }
  return 0;
}
