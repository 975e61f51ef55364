// The service control manager: an in-process model of installed services and of the
// control channel between a controller and a running service.
//
// Installed services are keys of the registry store (platform/RegistryStore.h) under
// HKEY_LOCAL_MACHINE "Software\KW\ServiceModel\<service name>" (names compare without
// case, as keys do). A service is installed while its key holds "ImagePath"; deleting a
// service removes every value of its key. Values: "ImagePath", "DisplayName", "Start"
// (REG_DWORD), "ObjectName" (the account, when given), "Description". A password is
// never stored: the model starts nothing under another account, so it has no use for it.
//
// A running service is served by the process that called Service_Run_Dispatcher for it:
// that process holds the lock file "<name>.svclock" of the per-user runtime folder and
// answers on the Unix datagram socket "<name>.svc" beside it (the name lower-cased).
// An installed service that no live process serves reads as stopped.
//
// Control channel (little-endian u32 fields):
//   request (8 bytes):  kind (SERVICE_REQUEST_QUERY or SERVICE_REQUEST_CONTROL) | control
//                       (0 for a query)
//   reply (32 bytes):   result (an error code, ERROR_SUCCESS) | the seven status fields
// The controller binds an automatic address and connects to the service's socket, so it
// hears no one else. Anything that is not exactly a request is ignored by the service.
// A controller's exchange (the send of its request, which waits while the service's
// queue is full, and the wait for the answer) takes at most SERVICE_REPLY_TIMEOUT_MS in
// all, then fails with ERROR_SERVICE_REQUEST_TIMEOUT; it ends sooner once the service's
// lock is free (its dispatcher has ended: the service reads as not served). So
// Service_Query_Status and Service_Control return within that bound whatever the
// service does (stopped, hung, flooded by others).
//
// Services never start at boot or on demand, run as the user who starts them, and other
// machines are unreachable (RPC_S_SERVER_UNAVAILABLE).
//
// Thread safety: every function may run on any thread. One dispatcher runs per process
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/RegistryStore.h"  // ERROR_SUCCESS and the shared error codes
#include "platform/Types.h"

inline constexpr int32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr int32_t ERROR_INVALID_NAME = 123;
inline constexpr int32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr int32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr int32_t ERROR_SERVICE_NO_THREAD = 1054;
inline constexpr int32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr int32_t ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr int32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr int32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr int32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr int32_t RPC_S_SERVER_UNAVAILABLE = 1722;

inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;

inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

inline constexpr uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;

inline constexpr uint32_t SERVICE_REQUEST_QUERY = 1;
inline constexpr uint32_t SERVICE_REQUEST_CONTROL = 2;
inline constexpr size_t SERVICE_REQUEST_SIZE = 8;
inline constexpr size_t SERVICE_REPLY_SIZE = 32;
// The longest service name, in bytes.
inline constexpr size_t SERVICE_MAX_NAME = 256;
// How long one request of a controller may take, its send and the answer together.
inline constexpr int SERVICE_REPLY_TIMEOUT_MS = 30000;

struct ServiceStatusStruct {
  uint32_t Service_Type = 0;
  uint32_t Current_State = 0;
  uint32_t Controls_Accepted = 0;
  uint32_t Win32_Exit_Code = 0;
  uint32_t Service_Specific_Exit_Code = 0;
  uint32_t Check_Point = 0;
  uint32_t Wait_Hint = 0;
};

struct ServiceConfigStruct {
  KW_string Image_Path;
  KW_string Display_Name;
  KW_string Account;  // empty: the user who starts it
  KW_string Description;
  uint32_t Start_Type = SERVICE_DEMAND_START;
};

struct ServiceRequestStruct {
  uint32_t Kind = 0;
  uint32_t Control = 0;
};

// Control-manager side. A manager handle is non-zero; handles of one process are
// counted, for tests.
int32_t Service_Manager_Open(const char* machine_name, uint32_t& handle);
void Service_Manager_Close(uint32_t handle);
uint32_t Service_Manager_Open_Count();

// Each takes an open manager handle (else ERROR_INVALID_HANDLE) and a service name:
// ERROR_INVALID_NAME for an empty name, one over SERVICE_MAX_NAME bytes or one holding
// '\' or '/'; ERROR_SERVICE_DOES_NOT_EXIST when it is not installed (Create:
// ERROR_SERVICE_EXISTS when it is). The password is taken and dropped.
int32_t Service_Create(uint32_t manager, const char* name, const ServiceConfigStruct& config,
                       const char* password);
int32_t Service_Set_Description(uint32_t manager, const char* name, const char* description);
int32_t Service_Open(uint32_t manager, const char* name);
int32_t Service_Query_Config(uint32_t manager, const char* name, ServiceConfigStruct& out);
// Not served: stopped, ERROR_SUCCESS.
int32_t Service_Query_Status(uint32_t manager, const char* name, ServiceStatusStruct& out);
// Sends control to the serving process; its status comes back in out. Not served:
// ERROR_SERVICE_NOT_ACTIVE. Otherwise the service's answer: ERROR_INVALID_SERVICE_CONTROL
// for a control it does not accept, ERROR_SERVICE_CANNOT_ACCEPT_CTRL while pending, else
// the handler's result.
int32_t Service_Control(uint32_t manager, const char* name, uint32_t control,
                        ServiceStatusStruct& out);
int32_t Service_Delete(uint32_t manager, const char* name);

// Service side.
using ServiceMainFunction = int (*)(uint32_t argc, char** argv);
using ServiceControlHandler = uint32_t (*)(uint32_t control, uint32_t event_type,
                                           void* event_data, void* context);

// Runs main on a new thread with the arguments (the first is the service's name, as
// the dispatcher gives it) and serves the service's socket on the calling thread until
// the service reports stopped, or its routine has returned. ERROR_SUCCESS then.
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the name is not installed;
// ERROR_SERVICE_ALREADY_RUNNING when another dispatcher serves it;
// ERROR_SERVICE_NO_THREAD when the system refuses the routine's thread (the routine
// does not run).
int32_t Service_Run_Dispatcher(const char* name, ServiceMainFunction main,
                               const std::vector<KW_string>& arguments);
// The status handle of the service this process's dispatcher serves under that name
// (compared without case); 0 (and ERROR_SERVICE_DOES_NOT_EXIST in *error, when given)
// for any other name. The handler runs on the dispatcher's thread.
uint32_t Service_Register_Control_Handler(const char* name, ServiceControlHandler handler,
                                          void* context, int32_t* error = nullptr);
// Stores the status the dispatcher reports; false for a handle that is not current.
bool Service_Set_Status(uint32_t status_handle, const ServiceStatusStruct& status);

// Test-only: the bound of a controller's exchange (ms; 0 restores
// SERVICE_REPLY_TIMEOUT_MS).
void Service_Set_Reply_Timeout_For_Tests(int milliseconds);

// The channel's two messages. Parse returns false for anything that is not exactly one.
void Encode_Service_Request(const ServiceRequestStruct& request,
                            uint8_t (&out)[SERVICE_REQUEST_SIZE]);
bool Parse_Service_Request(const uint8_t* bytes, size_t size, ServiceRequestStruct& out);
void Encode_Service_Reply(int32_t result, const ServiceStatusStruct& status,
                          uint8_t (&out)[SERVICE_REPLY_SIZE]);
bool Parse_Service_Reply(const uint8_t* bytes, size_t size, int32_t& result,
                         ServiceStatusStruct& out);
