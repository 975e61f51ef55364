/*
 * Has two halves. The first manages services through one process-wide manager connection:
 * Open_Service_Manager must succeed before the install, exists, stop and delete calls can work,
 * since they fail while the handle is 0. The second lets this process be a service: Run_As_Service
 * publishes its object in Current_Service and enters the dispatcher, which calls Service_Main;
 * that registers the control handler and then runs the main callback. The status fields are
 * guarded by the object's Lock and sent out by Report_Locked.
 */
#include "KWCore/ServiceHelpers.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KWCore/KWTime.h"

namespace {

// The process-wide manager connection.
struct ManagerConnection {
  std::mutex Lock;
  uint32_t Handle = 0;
  KW_string Machine;
};

ManagerConnection& Service_Manager_Connection() {
  // Allocated once and not deleted, so no destructor runs at exit while other code may still use
  // the connection.
  static ManagerConnection* connection = new ManagerConnection;  // used until exit
  return *connection;
}

// Returns a copy of the handle, with 0 meaning no connection. The lock is released on return and
// isn't held during the service calls that follow.
uint32_t Current_Manager() {
  ManagerConnection& connection = Service_Manager_Connection();
  std::lock_guard<std::mutex> hold(connection.Lock);
  return connection.Handle;
}

// Holds the one object now running as a service, or null. Service_Main gets no object pointer and
// finds its object here.
std::atomic<ServiceStatusClass*> Current_Service{nullptr};

bool Stop_Service_And_Wait(uint32_t manager, const char* name, uint32_t timeout_ms) {
  ServiceStatusStruct status;
  if (Service_Query_Status(manager, name, status) != ERROR_SUCCESS) return false;
  // A service already stopping gets no second stop request; the code goes straight to waiting.
  if (status.Current_State != SERVICE_STOPPED && status.Current_State != SERVICE_STOP_PENDING) {
    if (Service_Control(manager, name, SERVICE_CONTROL_STOP, status) != ERROR_SUCCESS) {
      return false;
    }
  }
  // The time limit starts here, after the stop request was accepted, so the request itself doesn't
  // count towards it.
  const uint64_t start = Get_Elapsed_Milliseconds();
  while (status.Current_State != SERVICE_STOPPED) {
    fputs("Service is stopping...\n", stdout);
    // Without the flush the progress lines could sit in the buffer when stdout is a pipe or a
    // file.
    fflush(stdout);
    // The hint is taken from the latest status each round, so the pause follows what the service
    // currently reports.
    Clock_Sleep(Get_Service_Poll_Interval(status.Wait_Hint));
    if (Service_Query_Status(manager, name, status) != ERROR_SUCCESS) return false;
    if (Get_Elapsed_Milliseconds() - start > timeout_ms) return false;
  }
  fputs("Service Stopped\n", stdout);
  fflush(stdout);
  return true;
}

// A plain function with the signature the dispatcher is given; it only passes the arguments on.
int Dispatch_Service_Main(uint32_t argc, char** argv) {
  return ServiceStatusClass::Service_Main(argc, argv);
}

}  // namespace

namespace {

// Closes the connection; the caller holds its lock.
void Close_Locked(ManagerConnection& connection) {
  if (connection.Handle != 0) Service_Manager_Close(connection.Handle);
  connection.Handle = 0;
  connection.Machine.clear();
}

}  // namespace

bool Open_Service_Manager(const char* machine_name) {
  const char* machine = machine_name != nullptr ? machine_name : "";
  ManagerConnection& connection = Service_Manager_Connection();
  std::lock_guard<std::mutex> hold(connection.Lock);
  // Asking again for the same machine, in any letter case, keeps the connection. A null name
  // counts as the empty one.
  if (connection.Handle != 0 && strcasecmp(connection.Machine.c_str(), machine) == 0) return true;
  // The old connection is closed before the new one is tried, so a failed open leaves no
  // connection at all.
  Close_Locked(connection);
  uint32_t handle = 0;
  if (Service_Manager_Open(machine, handle) != ERROR_SUCCESS) return false;
  connection.Handle = handle;
  connection.Machine = machine;
  return true;
}

void Close_Service_Manager() {
  ManagerConnection& connection = Service_Manager_Connection();
  std::lock_guard<std::mutex> hold(connection.Lock);
  Close_Locked(connection);
}

uint32_t Get_Service_Manager_Handle() { return Current_Manager(); }

KW_string Get_Service_Manager_Machine() {
  ManagerConnection& connection = Service_Manager_Connection();
  std::lock_guard<std::mutex> hold(connection.Lock);
  return connection.Machine;
}

bool Install_Service(const ServiceInstallStruct& install) {
  const uint32_t manager = Current_Manager();
  if (manager == 0) return false;
  ServiceConfigStruct config;
  config.Image_Path = install.Executable_Path;
  // With no display name the service name is shown instead.
  config.Display_Name = install.Display_Name.empty() ? install.Service_Name : install.Display_Name;
  config.Account = install.Account_Name;
  config.Start_Type = install.Demand_Start ? SERVICE_DEMAND_START : SERVICE_AUTO_START;
  const char* name = install.Service_Name.c_str();
  if (Service_Create(manager, name, config, install.Password.c_str()) != ERROR_SUCCESS) {
    return false;
  }
  if (!install.Description.empty()) {
    // The result isn't checked: once the service is created, the install counts as done even if
    // the description wasn't set.
    Service_Set_Description(manager, name, install.Description.c_str());
  }
  return true;
}

bool Service_Exists(const char* name) {
  const uint32_t manager = Current_Manager();
  // False can also mean that no manager is connected.
  return manager != 0 && Service_Open(manager, name) == ERROR_SUCCESS;
}

bool Stop_Service(const char* name, uint32_t timeout_ms) {
  const uint32_t manager = Current_Manager();
  if (manager == 0 || Service_Open(manager, name) != ERROR_SUCCESS) return false;
  return Stop_Service_And_Wait(manager, name, timeout_ms);
}

bool Delete_Service(const char* name) {
  const uint32_t manager = Current_Manager();
  if (manager == 0 || Service_Open(manager, name) != ERROR_SUCCESS) return false;
  // Waits up to 20 seconds for the stop. The result is ignored, so the delete is tried either way
  // and alone decides the answer.
  Stop_Service_And_Wait(manager, name, 20000);
  return Service_Delete(manager, name) == ERROR_SUCCESS;
}

const char* Get_Service_State_Name(uint32_t state) {
  static const char* const NAMES[] = {"SERVICE_STOPPED",          "SERVICE_START_PENDING",
                                      "SERVICE_STOP_PENDING",     "SERVICE_RUNNING",
                                      "SERVICE_CONTINUE_PENDING", "SERVICE_PAUSE_PENDING",
                                      "SERVICE_PAUSED"};
  // States count from 1, so state 4 is NAMES[3], "SERVICE_RUNNING".
  if (state >= 1 && state <= 7) return NAMES[state - 1];
  // One buffer per thread: the text for an unknown state stays valid until the same thread asks
  // for another unknown state. The names in the table last for the whole run.
  thread_local char buffer[48];
  snprintf(buffer, sizeof(buffer), "Unknown Service State %d", int(state));
  return buffer;
}

uint32_t Get_Service_Poll_Interval(uint32_t wait_hint) {
  // A tenth of the hint, held between the two bounds: a hint of 20000 gives 2000 before they
  // apply, and a hint of 0 gives the minimum.
  const uint32_t interval = wait_hint / 10;
  if (interval < SERVICE_MIN_POLL_INTERVAL_MS) return SERVICE_MIN_POLL_INTERVAL_MS;
  if (interval > SERVICE_MAX_POLL_INTERVAL_MS) return SERVICE_MAX_POLL_INTERVAL_MS;
  return interval;
}

ServiceStatusClass::~ServiceStatusClass() {
  ServiceStatusClass* self = this;
  // Clears the slot only if it still holds this object, so destroying an idle object doesn't
  // unregister another one that is running.
  Current_Service.compare_exchange_strong(self, nullptr);
}

ServiceStatusClass* ServiceStatusClass::Get_Current() { return Current_Service.load(); }

bool ServiceStatusClass::Run_As_Service(MainCallback main_callback, const char* service_name,
                                        StopCallback stop_callback,
                                        const std::vector<KW_string>& start_arguments) {
  if (service_name == nullptr) return false;
  ServiceStatusClass* expected = nullptr;
  // Claims the slot in one atomic step. If another object holds it, the call fails and changes
  // nothing.
  if (!Current_Service.compare_exchange_strong(expected, this)) return false;
  {
    // The lock covers only the setup. It must be free before the dispatcher runs, because
    // Service_Main takes it again while registering the handler.
    std::lock_guard<std::mutex> hold(Lock);
    Service_Name = service_name;
    Main_Callback = main_callback;
    Stop_Callback = stop_callback;
    Status_Handle = 0;
  }
  // The service name goes first, like a program name in argv, which is why Service_Main starts
  // joining at index 1.
  std::vector<KW_string> arguments{KW_string(service_name)};
  arguments.insert(arguments.end(), start_arguments.begin(), start_arguments.end());
  const int32_t result = Service_Run_Dispatcher(service_name, Dispatch_Service_Main, arguments);
  {
    std::lock_guard<std::mutex> hold(Lock);
    Status_Handle = 0;
  }
  // Frees the slot so that a later Run_As_Service can claim it.
  Current_Service.store(nullptr);
  return result == ERROR_SUCCESS;
}

int ServiceStatusClass::Service_Main(uint32_t argc, char** argv) {
  ServiceStatusClass* service = Current_Service.load();
  if (service == nullptr) return 0;
  // The arguments after the first, joined; whatever does not fit is cut.
  char* line = service->Command_Line;
  size_t used = 0;
  line[0] = '\0';
  for (uint32_t i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    // Keeps one byte back for the terminator, so used never passes COMMAND_LINE_SIZE - 1. If the
    // size were 8, "abcde" and "fgh" would give "abcdefg": five characters, then the two that
    // still fit. With no room left, later arguments add nothing.
    const size_t room = COMMAND_LINE_SIZE - 1 - used;
    const size_t length = strnlen(argv[i], room);
    memcpy(line + used, argv[i], length);
    used += length;
    line[used] = '\0';
  }
  // Registered before the main callback runs, so the callback can report its state from its first
  // line.
  if (!service->Register_Control_Handler(service->Service_Name.c_str(), START_WAIT_HINT)) {
    return 0;
  }
  return service->Main_Callback != nullptr ? service->Main_Callback(line) : 0;
}

bool ServiceStatusClass::Register_Control_Handler(const char* service_name, uint32_t wait_hint) {
  // Called before Lock is taken, so a control arriving during registration can still get the lock
  // in Control_Handler.
  const uint32_t handle = Service_Register_Control_Handler(service_name, Control_Handler, this);
  std::lock_guard<std::mutex> hold(Lock);
  Status_Handle = handle;
  if (handle == 0) return false;
  // The first report is "start pending" with check point 1; the callback moves on with
  // Report_Service_Progress and Report_Service_Running.
  Current_State = SERVICE_START_PENDING;
  Check_Point = 1;
  Wait_Hint = wait_hint;
  Report_Locked();
  return true;
}

// The caller must hold Lock. Returns 1 when the status was accepted, and 0 when it wasn't or no
// handler is registered.
int ServiceStatusClass::Report_Locked() {
  if (Status_Handle == 0) return 0;
  ServiceStatusStruct status;
  status.Service_Type = SERVICE_WIN32_OWN_PROCESS;
  status.Current_State = Current_State;
  status.Controls_Accepted = CONTROLS_ACCEPTED;
  status.Win32_Exit_Code = 0;
  status.Check_Point = Check_Point;
  status.Wait_Hint = Wait_Hint;
  return Service_Set_Status(Status_Handle, status) ? 1 : 0;
}

int ServiceStatusClass::Report_Service_Status() {
  std::lock_guard<std::mutex> hold(Lock);
  return Report_Locked();
}

int ServiceStatusClass::Report_Service_Progress(uint32_t wait_hint) {
  std::lock_guard<std::mutex> hold(Lock);
  if (Status_Handle == 0) return 0;
  // The hint can only go down: after 3000, a call with 5000 keeps 3000 and a call with 1000 sets
  // 1000.
  if (wait_hint < Wait_Hint) Wait_Hint = wait_hint;
  // A rising check point shows the manager that a pending start or stop is still moving.
  ++Check_Point;
  return Report_Locked();
}

int ServiceStatusClass::Report_Service_Running() {
  std::lock_guard<std::mutex> hold(Lock);
  if (Status_Handle == 0) return 0;
  Current_State = SERVICE_RUNNING;
  // No operation is pending while running, so check point and hint go back to 0.
  Check_Point = 0;
  Wait_Hint = 0;
  return Report_Locked();
}

int ServiceStatusClass::Report_Service_Stop_Pending(uint32_t wait_hint) {
  std::lock_guard<std::mutex> hold(Lock);
  if (Status_Handle == 0) return 0;
  Current_State = SERVICE_STOP_PENDING;
  // The count restarts at 1 for the stop, and Report_Service_Progress continues with 2, 3 and so
  // on.
  Check_Point = 1;
  Wait_Hint = wait_hint;
  return Report_Locked();
}

int ServiceStatusClass::Report_Service_Stopped() {
  std::lock_guard<std::mutex> hold(Lock);
  if (Status_Handle == 0) return 0;
  // The handle is kept here; Run_As_Service clears it once the dispatcher returns.
  Current_State = SERVICE_STOPPED;
  Check_Point = 0;
  Wait_Hint = 0;
  return Report_Locked();
}

uint32_t ServiceStatusClass::Control_Handler(uint32_t control, uint32_t /*event_type*/,
                                             void* /*event_data*/, void* context) {
  ServiceStatusClass* service = static_cast<ServiceStatusClass*>(context);
  if (service == nullptr) return ERROR_CALL_NOT_IMPLEMENTED;
  if (control == SERVICE_CONTROL_STOP) {
    StopCallback stop;
    {
      std::lock_guard<std::mutex> hold(service->Lock);
      // The callback is copied under the lock but called after it is released. Lock isn't
      // recursive, so a callback that reports "stop pending" would otherwise deadlock.
      stop = service->Stop_Callback;
    }
    // The handler doesn't change the state itself; reporting the stop is left to the callback and
    // the service's own code.
    if (stop != nullptr) stop(control);
    return 0;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) {
    // Sends the current status again, with check point and hint unchanged.
    service->Report_Service_Status();
    return 0;
  }
  // Controls 6 to 14 are refused; other codes not handled above are answered with 0 and have no
  // effect.
  if (control >= 6 && control <= 14) return ERROR_CALL_NOT_IMPLEMENTED;
  return 0;
}

// This and the getters below each take the lock on their own, so values fetched one after another
// may belong to different reports.
uint32_t ServiceStatusClass::Get_Current_State() const {
  std::lock_guard<std::mutex> hold(Lock);
  return Current_State;
}

uint32_t ServiceStatusClass::Get_Check_Point() const {
  std::lock_guard<std::mutex> hold(Lock);
  return Check_Point;
}

uint32_t ServiceStatusClass::Get_Wait_Hint() const {
  std::lock_guard<std::mutex> hold(Lock);
  return Wait_Hint;
}

uint32_t ServiceStatusClass::Get_Status_Handle() const {
  std::lock_guard<std::mutex> hold(Lock);
  return Status_Handle;
}
