// Running a program as a service, and installing, stopping and removing services.
//
// Control-manager side: one process-wide connection to the service manager
// (platform/ServiceManager.h), opened for a machine and reused while the same machine
// (compared without case) is asked for. Only this machine is reachable. Stop_Service and
// Delete_Service wait for the service to stop: unless it is stopped or already stopping
// they send one STOP, then poll its status every wait hint / 10 ms (1000 to 10,000 ms),
// printing "Service is stopping...\n" before each poll and "Service Stopped\n" at the end,
// giving up (false) once more than the timeout has passed. Waits run on the library clock.
// Each status query and control returns within SERVICE_REPLY_TIMEOUT_MS (a service that
// does not answer, stopped or hung, gives false at once), so a stop wait returns within
// its timeout plus SERVICE_STOP_WAIT_OVERRUN_MS: the longest poll interval and three
// exchanges (the first query, the stop, the last query).
//
// Service side: ServiceStatusClass is the running service's state, one per process.
// Run_As_Service runs Service_Main on a second thread while the calling thread answers
// the manager's requests, until the service reports stopped (or its routine returns).
// Service_Main joins the arguments after the first, without separators, into the command
// line (at most COMMAND_LINE_SIZE - 1 bytes; the rest is cut), registers the control
// handler, reports start pending and returns the main callback's result. The callback
// reports running and stopped itself. The stop callback runs on the answering thread.
//
// Thread safety: the manager functions may run on any thread (they share the one
// connection under a lock). A ServiceStatusClass's reports may come from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/ServiceManager.h"
#include "platform/Types.h"

struct ServiceInstallStruct {
  KW_string Executable_Path;
  KW_string Service_Name;
  KW_string Display_Name;  // the service name when empty
  KW_string Description;   // optional
  bool Demand_Start = false;
  KW_string Account_Name;
  KW_string Password;  // handed to the manager, which keeps no copy
};

bool Open_Service_Manager(const char* machine_name);
void Close_Service_Manager();
// The open connection's handle (0: none) and machine, for tests.
uint32_t Get_Service_Manager_Handle();
KW_string Get_Service_Manager_Machine();

bool Install_Service(const ServiceInstallStruct& install);
bool Service_Exists(const char* name);
bool Stop_Service(const char* name, uint32_t timeout_ms);
bool Delete_Service(const char* name);

// "SERVICE_STOPPED" to "SERVICE_PAUSED" for 1 to 7, else "Unknown Service State %d"
// (in a buffer of the calling thread, valid until its next call).
const char* Get_Service_State_Name(uint32_t state);
// The pause between status polls while waiting for a stop.
uint32_t Get_Service_Poll_Interval(uint32_t wait_hint);
inline constexpr uint32_t SERVICE_MIN_POLL_INTERVAL_MS = 1000;
inline constexpr uint32_t SERVICE_MAX_POLL_INTERVAL_MS = 10000;
// How far past its timeout a stop wait may run (100 s).
inline constexpr uint32_t SERVICE_STOP_WAIT_OVERRUN_MS =
    SERVICE_MAX_POLL_INTERVAL_MS + 3 * uint32_t(SERVICE_REPLY_TIMEOUT_MS);

class ServiceStatusClass {
 public:
  using MainCallback = int (*)(const char* command_line);
  using StopCallback = void (*)(uint32_t control);

  static constexpr size_t COMMAND_LINE_SIZE = 2048;
  static constexpr uint32_t START_WAIT_HINT = 5000;
  static constexpr uint32_t CONTROLS_ACCEPTED = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;

  ServiceStatusClass() = default;
  ~ServiceStatusClass();
  ServiceStatusClass(const ServiceStatusClass&) = delete;
  ServiceStatusClass& operator=(const ServiceStatusClass&) = delete;

  // False when the name is not an installed service, another process serves it, or
  // another service state is running in this process. start_arguments follow the name
  // in the arguments Service_Main gets (what a start request would carry).
  bool Run_As_Service(MainCallback main_callback, const char* service_name,
                      StopCallback stop_callback,
                      const std::vector<KW_string>& start_arguments = {});
  // The dispatcher's service routine; 0 when the control handler cannot be registered.
  static int Service_Main(uint32_t argc, char** argv);
  bool Register_Control_Handler(const char* service_name, uint32_t wait_hint);

  // Each gives 1 when the status was sent, 0 without a status handle or on failure.
  int Report_Service_Status();
  int Report_Service_Progress(uint32_t wait_hint);
  int Report_Service_Running();
  int Report_Service_Stop_Pending(uint32_t wait_hint);
  int Report_Service_Stopped();

  static uint32_t Control_Handler(uint32_t control, uint32_t event_type, void* event_data,
                                  void* context);

  // The process's running service state (null outside Run_As_Service).
  static ServiceStatusClass* Get_Current();

  const KW_string& Get_Service_Name() const { return Service_Name; }
  uint32_t Get_Current_State() const;
  uint32_t Get_Check_Point() const;
  uint32_t Get_Wait_Hint() const;
  uint32_t Get_Status_Handle() const;
  // The command line the last Service_Main built.
  const char* Get_Command_Line() const { return Command_Line; }

 private:
  int Report_Locked();

  mutable std::mutex Lock;
  KW_string Service_Name;
  uint32_t Status_Handle = 0;
  uint32_t Current_State = SERVICE_STOPPED;
  uint32_t Check_Point = 0;
  uint32_t Wait_Hint = 0;
  MainCallback Main_Callback = nullptr;
  StopCallback Stop_Callback = nullptr;
  char Command_Line[COMMAND_LINE_SIZE] = {};
};
