#include "platform/ServiceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/RegistryStore.h"
#include "platform/RuntimeFolder.h"
#include "platform/ScopedFd.h"
#include "platform/Threads.h"

namespace {

constexpr char SERVICE_MODEL_KEY[] = "Software\\KW\\ServiceModel\\";
constexpr char IMAGE_PATH_VALUE[] = "ImagePath";
constexpr char DISPLAY_NAME_VALUE[] = "DisplayName";
constexpr char START_VALUE[] = "Start";
constexpr char ACCOUNT_VALUE[] = "ObjectName";
constexpr char DESCRIPTION_VALUE[] = "Description";
constexpr char SOCKET_SUFFIX[] = ".svc";
constexpr char LOCK_SUFFIX[] = ".svclock";

void Put_Service_Field(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

uint32_t Get_Service_Field(const uint8_t* in) {
  return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) |
         (uint32_t(in[3]) << 24);
}

KW_string Lower_Service_Name(const char* text) {
  KW_string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool Is_Local_Machine(const char* machine) {
  if (machine == nullptr) return true;
  while (*machine == '\\') ++machine;
  if (machine[0] == '\0' || strcmp(machine, ".") == 0 || strcasecmp(machine, "localhost") == 0) {
    return true;
  }
  char host[256] = {};
  return gethostname(host, sizeof(host) - 1) == 0 && strcasecmp(machine, host) == 0;
}

// ---- manager handles ----

std::mutex& Manager_Mutex() {
  static std::mutex* mutex = new std::mutex;  // used until exit
  return *mutex;
}
std::set<uint32_t>& Open_Managers() {
  static std::set<uint32_t>* handles = new std::set<uint32_t>;  // used until exit
  return *handles;
}
uint32_t Next_Manager = 1;

bool Is_Open_Manager(uint32_t handle) {
  std::lock_guard<std::mutex> hold(Manager_Mutex());
  return Open_Managers().count(handle) != 0;
}

int32_t Check_Name(const char* name) {
  if (name == nullptr) return ERROR_INVALID_NAME;
  const size_t length = strnlen(name, SERVICE_MAX_NAME + 1);
  if (length == 0 || length > SERVICE_MAX_NAME) return ERROR_INVALID_NAME;
  if (strchr(name, '\\') != nullptr || strchr(name, '/') != nullptr) return ERROR_INVALID_NAME;
  return ERROR_SUCCESS;
}

int32_t Check_Manager_And_Name(uint32_t manager, const char* name) {
  if (!Is_Open_Manager(manager)) return ERROR_INVALID_HANDLE;
  return Check_Name(name);
}

int32_t Open_Service_Key(const char* name, bool create, std::unique_ptr<RegistryStoreKey>& key) {
  const KW_string path = KW_string(SERVICE_MODEL_KEY) + name;
  const int32_t result =
      RegistryStoreKey::Open(REGISTRY_ROOT_LOCAL_MACHINE, path.c_str(), create, false, key);
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  return result;
}

bool Read_Service_String(const RegistryStoreKey& key, const char* value, KW_string& out) {
  RegistryValueStruct stored;
  if (key.Query_Value(value, stored) != ERROR_SUCCESS || stored.Type != REG_SZ) return false;
  out.assign(stored.Data.begin(), stored.Data.end());
  return true;
}

int32_t Write_Service_String(const RegistryStoreKey& key, const char* value, const KW_string& text) {
  return key.Set_Value(value, REG_SZ, text.data(), uint32_t(text.size()));
}

// The key of an installed service; ERROR_SERVICE_DOES_NOT_EXIST when it has none.
int32_t Open_Installed(const char* name, std::unique_ptr<RegistryStoreKey>& key) {
  const int32_t result = Open_Service_Key(name, false, key);
  if (result != ERROR_SUCCESS) return result;
  KW_string image;
  return Read_Service_String(*key, IMAGE_PATH_VALUE, image) ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
}

bool Is_Installed(const char* name) {
  std::unique_ptr<RegistryStoreKey> key;
  return Check_Name(name) == ERROR_SUCCESS && Open_Installed(name, key) == ERROR_SUCCESS;
}

KW_string Service_Object_Path(const char* name, const char* suffix) {
  const KW_string file = Make_Runtime_Object_File_Name(Lower_Service_Name(name).c_str(), suffix);
  return Get_Runtime_Folder_Path() + "/" + file;
}

bool Make_Service_Address(const KW_string& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

constexpr int32_t NOT_SERVED = -1;
// How often a waiting controller checks that the service is still served.
constexpr int REPLY_POLL_MS = 100;

std::atomic<int> Reply_Timeout_Ms{SERVICE_REPLY_TIMEOUT_MS};

// Whether a live dispatcher holds the service's lock.
// The lock file lies in the runtime folder, where any process of the user may put a
// FIFO or a link: opened without blocking or following, and taken only when regular.
bool Is_Lock_File(int fd) {
  struct stat info {};
  return fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

bool Is_Served(const char* name) {
  ScopedFd lock(open(Service_Object_Path(name, LOCK_SUFFIX).c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!Is_Lock_File(lock.Get())) return false;
  if (flock(lock.Get(), LOCK_SH | LOCK_NB) != 0) return true;
  flock(lock.Get(), LOCK_UN);
  return false;
}

// One wait of the exchange for events on the controller's socket, at most
// REPLY_POLL_MS and never past the deadline. ERROR_SUCCESS: try again;
// NOT_SERVED: the dispatcher has ended (it will never answer or read);
// ERROR_SERVICE_REQUEST_TIMEOUT: the deadline has passed.
int32_t Wait_For_Service(int fd, short events, const char* name,
                         std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return ERROR_SERVICE_REQUEST_TIMEOUT;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  pollfd entry{fd, events, 0};
  // wait: row Exchange_With_Service (left is at least 1 here)
  const int ready = poll(&entry, 1, int(std::min<int64_t>(left, REPLY_POLL_MS)));
  if (ready < 0) return errno == EINTR ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
  if (ready == 0 && !Is_Served(name)) return NOT_SERVED;
  return ERROR_SUCCESS;
}

// One request to the service's socket and its reply; NOT_SERVED when nobody listens.
// The send and the reply share one deadline: a stopped or busy service whose queue is
// full holds the request back no longer than it may keep the answer.
int32_t Exchange_With_Service(const char* name, const ServiceRequestStruct& request, int32_t& result,
                 ServiceStatusStruct& status) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(Reply_Timeout_Ms.load());
  const int folder = Open_Runtime_Folder();
  if (folder < 0) return ERROR_ACCESS_DENIED;
  close(folder);
  sockaddr_un address;
  if (!Make_Service_Address(Service_Object_Path(name, SOCKET_SUFFIX), address)) return ERROR_INVALID_NAME;
  ScopedFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return ERROR_ACCESS_DENIED;
  // An automatic (abstract) address, so the service can answer.
  const sa_family_t family = AF_UNIX;
  if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&family), sizeof(family)) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  // A datagram connect only names the peer: it never waits.
  // wait: none, a datagram connect only names the peer
  if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return (errno == ENOENT || errno == ECONNREFUSED) ? NOT_SERVED : ERROR_ACCESS_DENIED;
  }
  uint8_t packet[SERVICE_REQUEST_SIZE];
  Encode_Service_Request(request, packet);
  // The service's queue is full while it does not read (stopped, hung, flooded): wait
  // for room, polled (a connected datagram socket is writable once the peer has room).
  for (;;) {
    // wait: row Exchange_With_Service
    if (send(fd.Get(), packet, sizeof(packet), MSG_NOSIGNAL) == ssize_t(sizeof(packet))) break;
    if (errno == ECONNREFUSED) return NOT_SERVED;
    if (errno != EAGAIN && errno != EINTR) return ERROR_ACCESS_DENIED;
    const int32_t waited = Wait_For_Service(fd.Get(), POLLOUT, name, deadline);
    if (waited != ERROR_SUCCESS) return waited;
  }
  uint8_t reply[SERVICE_REPLY_SIZE + 1];
  for (;;) {
    // wait: row Exchange_With_Service
    const ssize_t received = recv(fd.Get(), reply, sizeof(reply), 0);
    if (received >= 0) {
      if (Parse_Service_Reply(reply, size_t(received), result, status)) return ERROR_SUCCESS;
      // Anything else from the service is dropped; the deadline still holds.
    } else if (errno == ECONNREFUSED || errno == ECONNRESET) {
      // The service went away between request and answer.
      return NOT_SERVED;
    } else if (errno != EAGAIN && errno != EINTR) {
      return ERROR_ACCESS_DENIED;
    }
    const int32_t waited = Wait_For_Service(fd.Get(), POLLIN, name, deadline);
    if (waited != ERROR_SUCCESS) return waited;
  }
}

// ---- the dispatcher ----

struct DispatcherState {
  bool Active = false;
  KW_string Name;
  uint32_t Status_Handle = 0;
  ServiceControlHandler Handler = nullptr;
  void* Context = nullptr;
  ServiceStatusStruct Status;
  bool Routine_Done = false;
  int Wake_Write = -1;
};

std::mutex& Dispatcher_Mutex() {
  static std::mutex* mutex = new std::mutex;  // used until exit
  return *mutex;
}
DispatcherState Dispatcher;
uint32_t Next_Status_Handle = 1;

void Wake_Dispatcher_Locked() {
  if (Dispatcher.Wake_Write < 0) return;
  const char byte = 1;
  // wait: own wake pipe, non-blocking
  [[maybe_unused]] const ssize_t written = write(Dispatcher.Wake_Write, &byte, 1);
}

bool Dispatcher_Finished() {
  std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
  return Dispatcher.Status.Current_State == SERVICE_STOPPED || Dispatcher.Routine_Done;
}

int32_t Handle_Control(uint32_t control, ServiceStatusStruct& status) {
  ServiceControlHandler handler;
  void* context;
  {
    std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
    status = Dispatcher.Status;
    handler = Dispatcher.Handler;
    context = Dispatcher.Context;
  }
  if (status.Current_State == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
  if (control == SERVICE_CONTROL_STOP && (status.Controls_Accepted & SERVICE_ACCEPT_STOP) == 0) {
    return ERROR_INVALID_SERVICE_CONTROL;
  }
  if (handler == nullptr || status.Current_State == SERVICE_START_PENDING ||
      status.Current_State == SERVICE_STOP_PENDING) {
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  const int32_t result = int32_t(handler(control, 0, nullptr, context));
  std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
  status = Dispatcher.Status;
  return result;
}

void Serve_Request(int fd) {
  uint8_t packet[SERVICE_REQUEST_SIZE + 1];
  sockaddr_un sender{};
  socklen_t sender_length = sizeof(sender);
  const ssize_t received = recvfrom(fd, packet, sizeof(packet), MSG_DONTWAIT,
                                    reinterpret_cast<sockaddr*>(&sender), &sender_length);
  ServiceRequestStruct request;
  if (received < 0 || !Parse_Service_Request(packet, size_t(received), request)) return;
  // A sender without an address cannot be answered.
  if (sender_length <= sizeof(sa_family_t)) return;
  ServiceStatusStruct status;
  int32_t result = ERROR_SUCCESS;
  if (request.Kind == SERVICE_REQUEST_QUERY) {
    std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
    status = Dispatcher.Status;
  } else {
    result = Handle_Control(request.Control, status);
  }
  uint8_t reply[SERVICE_REPLY_SIZE];
  Encode_Service_Reply(result, status, reply);
  sendto(fd, reply, sizeof(reply), MSG_NOSIGNAL | MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&sender), sender_length);
}

// Holds the service's lock file and socket while the dispatcher runs.
class ServiceEndpoint {
 public:
  ServiceEndpoint() = default;
  ServiceEndpoint(const ServiceEndpoint&) = delete;
  ServiceEndpoint& operator=(const ServiceEndpoint&) = delete;
  ~ServiceEndpoint() {
    if (Bound) unlink(Path.c_str());
    if (Socket >= 0) close(Socket);
    if (Lock >= 0) close(Lock);
  }

  int32_t Open(const char* name) {
    const int folder = Open_Runtime_Folder();
    if (folder < 0) return ERROR_ACCESS_DENIED;
    close(folder);
    Lock = open(Service_Object_Path(name, LOCK_SUFFIX).c_str(),
                O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (!Is_Lock_File(Lock)) return ERROR_ACCESS_DENIED;
    if (flock(Lock, LOCK_EX | LOCK_NB) != 0) return ERROR_SERVICE_ALREADY_RUNNING;
    Path = Service_Object_Path(name, SOCKET_SUFFIX);
    sockaddr_un address;
    if (!Make_Service_Address(Path, address)) return ERROR_INVALID_NAME;
    Socket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (Socket < 0) return ERROR_ACCESS_DENIED;
    // Whatever is there was left by a process that no longer holds the lock.
    unlink(Path.c_str());
    if (bind(Socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    chmod(Path.c_str(), 0600);
    Bound = true;
    return ERROR_SUCCESS;
  }
  int Get_Socket() const { return Socket; }

 private:
  int Lock = -1;
  int Socket = -1;
  KW_string Path;
  bool Bound = false;
};

}  // namespace

void Service_Set_Reply_Timeout_For_Tests(int milliseconds) {
  Reply_Timeout_Ms = milliseconds > 0 ? milliseconds : SERVICE_REPLY_TIMEOUT_MS;
}

int32_t Service_Manager_Open(const char* machine_name, uint32_t& handle) {
  handle = 0;
  if (!Is_Local_Machine(machine_name)) return RPC_S_SERVER_UNAVAILABLE;
  std::lock_guard<std::mutex> hold(Manager_Mutex());
  handle = Next_Manager++;
  if (Next_Manager == 0) Next_Manager = 1;
  Open_Managers().insert(handle);
  return ERROR_SUCCESS;
}

void Service_Manager_Close(uint32_t handle) {
  std::lock_guard<std::mutex> hold(Manager_Mutex());
  Open_Managers().erase(handle);
}

uint32_t Service_Manager_Open_Count() {
  std::lock_guard<std::mutex> hold(Manager_Mutex());
  return uint32_t(Open_Managers().size());
}

int32_t Service_Create(uint32_t manager, const char* name, const ServiceConfigStruct& config,
                       const char* /*password*/) {
  int32_t result = Check_Manager_And_Name(manager, name);
  if (result != ERROR_SUCCESS) return result;
  if (config.Image_Path.empty()) return ERROR_INVALID_PARAMETER;
  if (config.Start_Type != SERVICE_AUTO_START && config.Start_Type != SERVICE_DEMAND_START) {
    return ERROR_INVALID_PARAMETER;
  }
  std::unique_ptr<RegistryStoreKey> key;
  if (Open_Installed(name, key) == ERROR_SUCCESS) return ERROR_SERVICE_EXISTS;
  result = Open_Service_Key(name, true, key);
  if (result != ERROR_SUCCESS) return result;
  const uint32_t start = config.Start_Type;
  const KW_string& display = config.Display_Name.empty() ? KW_string(name) : config.Display_Name;
  // The image path goes last: it marks the service installed.
  if ((result = Write_Service_String(*key, DISPLAY_NAME_VALUE, display)) != ERROR_SUCCESS ||
      (result = key->Set_Value(START_VALUE, REG_DWORD, &start, sizeof(start))) != ERROR_SUCCESS ||
      (!config.Account.empty() &&
       (result = Write_Service_String(*key, ACCOUNT_VALUE, config.Account)) != ERROR_SUCCESS) ||
      (!config.Description.empty() &&
       (result = Write_Service_String(*key, DESCRIPTION_VALUE, config.Description)) != ERROR_SUCCESS) ||
      (result = Write_Service_String(*key, IMAGE_PATH_VALUE, config.Image_Path)) != ERROR_SUCCESS) {
    return result;
  }
  return ERROR_SUCCESS;
}

int32_t Service_Set_Description(uint32_t manager, const char* name, const char* description) {
  int32_t result = Check_Manager_And_Name(manager, name);
  if (result != ERROR_SUCCESS) return result;
  std::unique_ptr<RegistryStoreKey> key;
  if ((result = Open_Installed(name, key)) != ERROR_SUCCESS) return result;
  if (description == nullptr || description[0] == '\0') {
    key->Delete_Value(DESCRIPTION_VALUE);
    return ERROR_SUCCESS;
  }
  return Write_Service_String(*key, DESCRIPTION_VALUE, description);
}

int32_t Service_Open(uint32_t manager, const char* name) {
  const int32_t result = Check_Manager_And_Name(manager, name);
  if (result != ERROR_SUCCESS) return result;
  std::unique_ptr<RegistryStoreKey> key;
  return Open_Installed(name, key);
}

int32_t Service_Query_Config(uint32_t manager, const char* name, ServiceConfigStruct& out) {
  int32_t result = Check_Manager_And_Name(manager, name);
  if (result != ERROR_SUCCESS) return result;
  std::unique_ptr<RegistryStoreKey> key;
  if ((result = Open_Installed(name, key)) != ERROR_SUCCESS) return result;
  out = ServiceConfigStruct{};
  Read_Service_String(*key, IMAGE_PATH_VALUE, out.Image_Path);
  Read_Service_String(*key, DISPLAY_NAME_VALUE, out.Display_Name);
  Read_Service_String(*key, ACCOUNT_VALUE, out.Account);
  Read_Service_String(*key, DESCRIPTION_VALUE, out.Description);
  uint32_t start = 0, size = sizeof(start), type = 0;
  if (key->Query_Value(START_VALUE, &type, &start, &size) == ERROR_SUCCESS && type == REG_DWORD) {
    out.Start_Type = start;
  }
  return ERROR_SUCCESS;
}

int32_t Service_Query_Status(uint32_t manager, const char* name, ServiceStatusStruct& out) {
  int32_t result = Service_Open(manager, name);
  if (result != ERROR_SUCCESS) return result;
  int32_t answer = ERROR_SUCCESS;
  result = Exchange_With_Service(name, {SERVICE_REQUEST_QUERY, 0}, answer, out);
  if (result == NOT_SERVED) {
    out = ServiceStatusStruct{};
    out.Service_Type = SERVICE_WIN32_OWN_PROCESS;
    out.Current_State = SERVICE_STOPPED;
    return ERROR_SUCCESS;
  }
  return result != ERROR_SUCCESS ? result : answer;
}

int32_t Service_Control(uint32_t manager, const char* name, uint32_t control,
                        ServiceStatusStruct& out) {
  int32_t result = Service_Open(manager, name);
  if (result != ERROR_SUCCESS) return result;
  int32_t answer = ERROR_SUCCESS;
  result = Exchange_With_Service(name, {SERVICE_REQUEST_CONTROL, control}, answer, out);
  if (result == NOT_SERVED) return ERROR_SERVICE_NOT_ACTIVE;
  return result != ERROR_SUCCESS ? result : answer;
}

int32_t Service_Delete(uint32_t manager, const char* name) {
  int32_t result = Check_Manager_And_Name(manager, name);
  if (result != ERROR_SUCCESS) return result;
  std::unique_ptr<RegistryStoreKey> key;
  if ((result = Open_Installed(name, key)) != ERROR_SUCCESS) return result;
  // The image path first: the service is gone from then on.
  result = key->Delete_Value(IMAGE_PATH_VALUE);
  if (result != ERROR_SUCCESS) return result;
  for (const char* value : {DISPLAY_NAME_VALUE, START_VALUE, ACCOUNT_VALUE, DESCRIPTION_VALUE}) {
    key->Delete_Value(value);
  }
  return ERROR_SUCCESS;
}

int32_t Service_Run_Dispatcher(const char* name, ServiceMainFunction main,
                               const std::vector<KW_string>& arguments) {
  if (main == nullptr || !Is_Installed(name)) return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  ServiceEndpoint endpoint;
  int32_t result = endpoint.Open(name);
  if (result != ERROR_SUCCESS) return result;
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return ERROR_ACCESS_DENIED;
  ScopedFd wake_read(wake[0]), wake_write(wake[1]);
  {
    std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
    if (Dispatcher.Active) return ERROR_SERVICE_ALREADY_RUNNING;
    Dispatcher = DispatcherState{};
    Dispatcher.Active = true;
    Dispatcher.Name = name;
    Dispatcher.Status_Handle = Next_Status_Handle++;
    if (Next_Status_Handle == 0) Next_Status_Handle = 1;
    Dispatcher.Status.Service_Type = SERVICE_WIN32_OWN_PROCESS;
    Dispatcher.Status.Current_State = SERVICE_START_PENDING;
    Dispatcher.Wake_Write = wake_write.Get();
  }

  std::thread routine;
  try {
    routine = std::thread([main, arguments] {
      Make_Thread_Signal_Stack();
      std::vector<char*> argv;
      std::vector<KW_string> copies = arguments;
      for (KW_string& argument : copies) argv.push_back(argument.data());
      argv.push_back(nullptr);
      main(uint32_t(copies.size()), argv.data());
      std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
      Dispatcher.Routine_Done = true;
      Wake_Dispatcher_Locked();
    });
  } catch (const std::system_error&) {
    // No thread for the routine: the service never ran, and a later dispatcher may
    // serve it.
    std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
    Dispatcher = DispatcherState{};
    return ERROR_SERVICE_NO_THREAD;
  }

  while (!Dispatcher_Finished()) {
    pollfd entries[2] = {{endpoint.Get_Socket(), POLLIN, 0}, {wake_read.Get(), POLLIN, 0}};
    // Without a bound: the dispatcher serves until its own routine stops the service,
    // and the routine's end wakes it through the pipe. Requests are read and answered
    // without waiting (Serve_Request).
    // wait: row Service_Run_Dispatcher
    if (poll(entries, 2, -1) < 0) continue;
    if (entries[1].revents != 0) {
      char drain[64];
      // wait: own wake pipe, non-blocking
      while (read(wake_read.Get(), drain, sizeof(drain)) > 0) {
      }
    }
    if (entries[0].revents != 0) Serve_Request(endpoint.Get_Socket());
  }
  // The routine is this process's own code; the dispatcher ends with it, as it must.
  // wait: own thread running the service's routine
  routine.join();
  std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
  // A routine that returned without reporting has stopped all the same.
  Dispatcher = DispatcherState{};
  return ERROR_SUCCESS;
}

uint32_t Service_Register_Control_Handler(const char* name, ServiceControlHandler handler,
                                          void* context, int32_t* error) {
  std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
  if (name == nullptr || handler == nullptr || !Dispatcher.Active ||
      strcasecmp(name, Dispatcher.Name.c_str()) != 0) {
    if (error != nullptr) *error = ERROR_SERVICE_DOES_NOT_EXIST;
    return 0;
  }
  Dispatcher.Handler = handler;
  Dispatcher.Context = context;
  if (error != nullptr) *error = ERROR_SUCCESS;
  return Dispatcher.Status_Handle;
}

bool Service_Set_Status(uint32_t status_handle, const ServiceStatusStruct& status) {
  std::lock_guard<std::mutex> hold(Dispatcher_Mutex());
  if (!Dispatcher.Active || status_handle == 0 || status_handle != Dispatcher.Status_Handle) {
    return false;
  }
  Dispatcher.Status = status;
  if (status.Current_State == SERVICE_STOPPED) Wake_Dispatcher_Locked();
  return true;
}

void Encode_Service_Request(const ServiceRequestStruct& request,
                            uint8_t (&out)[SERVICE_REQUEST_SIZE]) {
  Put_Service_Field(out, request.Kind);
  Put_Service_Field(out + 4, request.Control);
}

bool Parse_Service_Request(const uint8_t* bytes, size_t size, ServiceRequestStruct& out) {
  if (bytes == nullptr || size != SERVICE_REQUEST_SIZE) return false;
  const ServiceRequestStruct request{Get_Service_Field(bytes), Get_Service_Field(bytes + 4)};
  if (request.Kind == SERVICE_REQUEST_QUERY) {
    if (request.Control != 0) return false;
  } else if (request.Kind != SERVICE_REQUEST_CONTROL) {
    return false;
  }
  out = request;
  return true;
}

void Encode_Service_Reply(int32_t result, const ServiceStatusStruct& status,
                          uint8_t (&out)[SERVICE_REPLY_SIZE]) {
  const uint32_t fields[8] = {uint32_t(result),          status.Service_Type,
                              status.Current_State,      status.Controls_Accepted,
                              status.Win32_Exit_Code,    status.Service_Specific_Exit_Code,
                              status.Check_Point,        status.Wait_Hint};
  for (int i = 0; i < 8; ++i) Put_Service_Field(out + 4 * i, fields[i]);
}

bool Parse_Service_Reply(const uint8_t* bytes, size_t size, int32_t& result,
                         ServiceStatusStruct& out) {
  if (bytes == nullptr || size != SERVICE_REPLY_SIZE) return false;
  result = int32_t(Get_Service_Field(bytes));
  out.Service_Type = Get_Service_Field(bytes + 4);
  out.Current_State = Get_Service_Field(bytes + 8);
  out.Controls_Accepted = Get_Service_Field(bytes + 12);
  out.Win32_Exit_Code = Get_Service_Field(bytes + 16);
  out.Service_Specific_Exit_Code = Get_Service_Field(bytes + 20);
  out.Check_Point = Get_Service_Field(bytes + 24);
  out.Wait_Hint = Get_Service_Field(bytes + 28);
  return true;
}
