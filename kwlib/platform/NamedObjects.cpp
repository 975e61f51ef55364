#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/RuntimeFolder.h"
#include "platform/Threads.h"
#include "platform/ImmortalObject.h"
#include "platform/MappedAccessGuard.h"

// Object files and their lifetime
// -------------------------------
// Every process that has an object open holds a shared flock on the object's file.
// Holding nothing, an exclusive non-blocking flock succeeds: that is how a creator
// recognises a file left by a process that died, and how the last user recognises
// that it may remove the file. Only a holder of the exclusive lock on the inode a name
// points to ever unlinks that name, so after taking its shared lock an opener checks
// that the name still points to its inode (else it lost a race with a remover and
// starts again). New files are made under a temporary name (the object name plus '~' and
// random digits; no object file name contains '~'), locked and prepared there, and linked into
// place: link() fails when the name exists, which makes creation exclusive.
//
// Mutexes use a second, independent kind of lock on the same file for ownership: an
// open-file-description write lock on byte 0 (flock and fcntl locks do not interact on
// Linux). Byte 0 of the file also records whether the lock is held: 1 while owned, 0
// after a release, so a new owner that finds 1 knows its predecessor died holding it.

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* MUTEX_SUFFIX = ".mutex";
constexpr const char* SHARED_MEMORY_SUFFIX = ".shm";
constexpr unsigned char OWNED_MARK = 1;
constexpr unsigned char RELEASED_MARK = 0;
// How often a thread waiting for an owner of its own process checks that the owner is
// still alive (an owner thread that ended abandons the mutex).
constexpr auto ABANDON_CHECK_INTERVAL = std::chrono::milliseconds(10);


class Deadline {
 public:
  explicit Deadline(uint32_t milliseconds)
      : Infinite(milliseconds == INFINITE),
        End(Clock::now() + std::chrono::milliseconds(milliseconds)) {}

  bool Expired() const { return !Infinite && Clock::now() >= End; }
  // Now plus the slice, but never past the end.
  Clock::time_point Next(Clock::duration slice) const {
    Clock::time_point next = Clock::now() + slice;
    return Infinite ? next : std::min(next, End);
  }

 private:
  bool Infinite;
  Clock::time_point End;
};

// Waiting for another process, which cannot wake us: locks are held briefly, so first
// yields (cheap while the holder runs on another processor), then sleeps that double
// from 25 us up to 1 ms.
class Backoff {
 public:
  void Pause() {
    if (Round < YIELD_ROUNDS) {
      sched_yield();
    } else {
      int64_t micros = std::min<int64_t>(int64_t(25) << std::min(Round - YIELD_ROUNDS, 6), 1000);
      std::this_thread::sleep_for(std::chrono::microseconds(micros));
    }
    ++Round;
  }

 private:
  static constexpr int YIELD_ROUNDS = 64;
  int Round = 0;
};

thread_local NamedObjectFailureStruct t_last_failure;

void Note_Failure(NamedObjectRefusal refusal, const std::string& path, int error = 0,
                  uint32_t owner = 0, uint32_t mode = 0) {
  t_last_failure.Refusal = refusal;
  t_last_failure.Path = path;
  t_last_failure.Error = error;
  t_last_failure.Owner = owner;
  t_last_failure.Mode = mode;
  t_last_failure.Detail.clear();
}

void Clear_Failure() { t_last_failure = NamedObjectFailureStruct(); }

bool Flock(int fd, int operation) {
  for (;;) {
    // wait: none, each caller passes LOCK_NB (checked call by call)
    if (flock(fd, operation) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// One object file held open (and shared-locked) by this process.
class ObjectFile {
 public:
  using Prepare = std::function<bool(int fd)>;

  ObjectFile() = default;
  ObjectFile(ObjectFile&& other) noexcept
      : Directory(std::exchange(other.Directory, -1)),
        File(std::exchange(other.File, -1)),
        File_Name(std::move(other.File_Name)),
        Created(other.Created),
        Opening_Process(other.Opening_Process) {}
  ObjectFile& operator=(ObjectFile&&) = delete;
  ~ObjectFile() { Close(); }

  // prepare runs on a new file before it appears under its name.
  bool Open(const char* name, const char* suffix, const Prepare& prepare) {
    Directory = Open_Runtime_Folder();
    if (Directory < 0) {
      Note_Failure(NamedObjectRefusal::FOLDER_REFUSED, Get_Runtime_Folder_Path());
      t_last_failure.Detail = Get_Runtime_Folder_Refusal();
      return false;
    }
    File_Name = Make_Runtime_Object_File_Name(name, suffix);
    if (File_Name.empty()) {
      Note_Failure(NamedObjectRefusal::SYSTEM_ERROR, name != nullptr ? name : "", EINVAL);
      return false;
    }
    Opening_Process = getpid();
    Deadline deadline(NAMED_OBJECT_OPEN_TIMEOUT_MS);
    Backoff backoff;
    for (;;) {
      // wait: none, O_RDWR opens even a FIFO at once; Attach takes regular files only
      int fd = openat(Directory, File_Name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
      Step step = fd >= 0 ? Attach(fd, deadline)
                  : errno == ENOENT ? Create(prepare)
                                    : Refuse_Unopened(errno);
      if (step == Step::Done) return true;
      if (step == Step::Failed) return false;
      if (deadline.Expired()) {
        Note_Failure(NamedObjectRefusal::BUSY, Path());
        return false;
      }
      backoff.Pause();
    }
  }

  void Close() {
    if (File >= 0) {
      // A forked child shares our locks; only the process that opened the file may
      // decide it was the last user.
      if (getpid() == Opening_Process && Flock(File, LOCK_EX | LOCK_NB) && Names_This_File(File)) {
        unlinkat(Directory, File_Name.c_str(), 0);
      }
      close(File);
      File = -1;
    }
    if (Directory >= 0) {
      close(Directory);
      Directory = -1;
    }
  }

  int Get_FD() const { return File; }
  bool Was_Created() const { return Created; }
  // Whether the object's name still leads to the file held: another process of the user
  // may have removed it, or put another file in its place.
  bool Is_Named() const { return File >= 0 && Names_This_File(File); }

 private:
  enum class Step { Done, Retry, Failed };

  std::string Path() const { return Get_Runtime_Folder_Path() + "/" + File_Name; }

  // Files of others and files that are not regular are never touched, only reported.
  Step Refuse_File(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) {
      Note_Failure(NamedObjectRefusal::NOT_REGULAR_FILE, Path());
    } else {
      Note_Failure(NamedObjectRefusal::OTHER_OWNER, Path(), 0, info.st_uid);
    }
    return Step::Failed;
  }

  // The name exists but cannot be opened (a link, a folder, a file we may not open).
  Step Refuse_Unopened(int error) {
    struct stat info;
    if (fstatat(Directory, File_Name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        (!S_ISREG(info.st_mode) || info.st_uid != geteuid())) {
      return Refuse_File(info);
    }
    Note_Failure(NamedObjectRefusal::SYSTEM_ERROR, Path(), error);
    return Step::Failed;
  }

  Step Attach(int fd, const Deadline& deadline) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
      Note_Failure(NamedObjectRefusal::SYSTEM_ERROR, Path(), errno);
      close(fd);
      return Step::Failed;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
      close(fd);
      return Refuse_File(info);
    }
    if (Flock(fd, LOCK_EX | LOCK_NB)) {
      // Nobody has it open: left by a process that died, or its last user is leaving.
      // A file of ours open to others goes the same way and is made again 0600.
      if (Names_This_File(fd)) unlinkat(Directory, File_Name.c_str(), 0);
      close(fd);
      return Step::Retry;
    }
    if (errno != EWOULDBLOCK) {
      Note_Failure(NamedObjectRefusal::SYSTEM_ERROR, Path(), errno);
      close(fd);
      return Step::Failed;
    }
    if ((info.st_mode & 077) != 0) {
      Note_Failure(NamedObjectRefusal::OPEN_TO_OTHERS, Path(), 0, 0, info.st_mode & 07777);
      close(fd);
      return Step::Failed;
    }
    // Exclusive holders only check and remove, so the shared lock comes quickly.
    Backoff backoff;
    while (!Flock(fd, LOCK_SH | LOCK_NB)) {
      if (errno != EWOULDBLOCK || deadline.Expired()) {
        Note_Failure(errno != EWOULDBLOCK ? NamedObjectRefusal::SYSTEM_ERROR
                                          : NamedObjectRefusal::BUSY,
                     Path(), errno != EWOULDBLOCK ? errno : 0);
        close(fd);
        return Step::Failed;
      }
      backoff.Pause();
    }
    if (!Names_This_File(fd)) {
      close(fd);
      return Step::Retry;
    }
    File = fd;
    Created = false;
    return Step::Done;
  }

  Step Create(const Prepare& prepare) {
    // A random temporary name: another process cannot make it first by guessing it.
    std::string temporary;
    if (!Make_Runtime_Temporary_Name(File_Name, temporary)) {
      Note_Failure(NamedObjectRefusal::SYSTEM_ERROR, Path(), errno);
      return Step::Failed;
    }
    int fd = openat(Directory, temporary.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return Step::Retry;
      Note_Failure(NamedObjectRefusal::SYSTEM_ERROR, Path(), errno);
      return Step::Failed;
    }
    // Another process may have opened the new file by its name and locked it: it is
    // given up for another one rather than waited for.
    const bool locked = fchmod(fd, 0600) == 0 && Flock(fd, LOCK_SH | LOCK_NB);
    const bool taken = !locked && errno == EWOULDBLOCK;
    bool ready = locked && (!prepare || prepare(fd));
    int linked = ready ? linkat(Directory, temporary.c_str(), Directory, File_Name.c_str(), 0) : -1;
    int link_error = errno;
    unlinkat(Directory, temporary.c_str(), 0);
    if (linked != 0) {
      close(fd);
      if ((ready && link_error == EEXIST) || taken) return Step::Retry;
      Note_Failure(NamedObjectRefusal::SYSTEM_ERROR, Path(), ready ? link_error : EIO);
      return Step::Failed;
    }
    File = fd;
    Created = true;
    return Step::Done;
  }

  bool Names_This_File(int fd) const {
    struct stat open_info;
    struct stat named_info;
    if (fstat(fd, &open_info) != 0 || open_info.st_nlink == 0) return false;
    if (fstatat(Directory, File_Name.c_str(), &named_info, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
  }

  int Directory = -1;
  int File = -1;
  std::string File_Name;
  bool Created = false;
  pid_t Opening_Process = 0;
};

// ---- Named mutexes --------------------------------------------------------------

uint32_t This_Thread_Id() { return Get_Current_Thread_Id(); }

bool Is_Thread_Alive(uint32_t thread_id) {
  if (syscall(SYS_tgkill, getpid(), pid_t(thread_id), 0) == 0) return true;
  return errno != ESRCH;
}

struct flock Byte_Zero_Lock(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

// 0 taken, EAGAIN held elsewhere, other values failures.
int Try_Lock_Byte_Zero(int fd) {
  struct flock lock = Byte_Zero_Lock(F_WRLCK);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

// A new mutex file: one byte, the released mark, and, for a creator that asks for it,
// the lock already taken and marked.
bool Prepare_Mutex_File(int fd, bool owned) {
  if (ftruncate(fd, 1) != 0) return false;
  if (!owned) return true;
  unsigned char mark = OWNED_MARK;
  // wait: none, a new regular file of ours
  return Try_Lock_Byte_Zero(fd) == 0 && pwrite(fd, &mark, 1, 0) == 1;
}

// The lock between processes: the write lock on byte 0 of the object file, and byte
// 0's content as the owned mark, read and written through a mapping (no system call,
// and the file's times stay as they are). A file shorter than one byte (not made by
// this layer) works without the mark: its abandonment goes unreported. Another process
// of the user may cut the file under the mapping: the mark is touched only under a
// MappedAccessGuard, and a mark found cut is let go, the lock going on without it (the
// write lock does not depend on the file's size).
//
// Only the thread taking or holding the lock touches the mark (MutexObject hands the
// lock from owner to owner under its own mutex).
class ProcessLock {
 public:
  explicit ProcessLock(int fd) : FD(fd) {
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size < 1) return;
    void* view = mmap(nullptr, 1, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view != MAP_FAILED) Mark = static_cast<unsigned char*>(view);
  }
  ~ProcessLock() {
    if (Mark != nullptr) munmap(Mark, 1);
  }
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  bool Is_Shared() const { return FD >= 0; }
  int Try_Lock() const { return Try_Lock_Byte_Zero(FD); }
  // Marks the lock owned; true when the previous owner died without releasing it.
  bool Mark_Owned() {
    if (Mark == nullptr) return false;
    bool abandoned = false;
    {
      MappedAccessGuard guard(Mark, 1);
      abandoned = std::atomic_ref<unsigned char>(*Mark).exchange(OWNED_MARK) == OWNED_MARK;
      if (!guard.Was_Cut()) return abandoned;
    }
    Drop_Mark();
    return false;
  }
  bool Unlock() {
    if (Mark != nullptr) {
      bool cut = false;
      {
        MappedAccessGuard guard(Mark, 1);
        std::atomic_ref<unsigned char>(*Mark).store(RELEASED_MARK);
        cut = guard.Was_Cut();
      }
      if (cut) Drop_Mark();
    }
    struct flock lock = Byte_Zero_Lock(F_UNLCK);
    return fcntl(FD, F_OFD_SETLK, &lock) == 0;
  }

 private:
  // The page under the mark is private now: it no longer tells anyone anything.
  void Drop_Mark() {
    munmap(Mark, 1);
    Mark = nullptr;
  }

  int FD;
  unsigned char* Mark = nullptr;
};

class MutexObject;

// The mutexes of this process by name, so that every handle of a name shares one owner
// record. Opening and closing the file happen under the registry's lock.
class MutexRegistry {
 public:
  std::shared_ptr<MutexObject> Open(const char* name, bool initially_owned, bool& existed);
  void Close(const std::string& name, ObjectFile& file);

 private:
  std::mutex Lock;
  pid_t Process = 0;
  std::map<std::string, std::weak_ptr<MutexObject>> Mutexes;
};

MutexRegistry& Mutex_Registry() {
  static ImmortalObject<MutexRegistry> registry;
  return *registry;
}

class MutexObject {
 public:
  // An empty name makes a mutex without a file, private to this process.
  MutexObject(std::string name, ObjectFile file, uint32_t owner)
      : Name(std::move(name)),
        File(std::move(file)),
        Across(File.Get_FD()),
        Owner(owner),
        Count(owner != 0 ? 1 : 0) {}
  ~MutexObject() {
    if (!Name.empty()) Mutex_Registry().Close(Name, File);
  }
  MutexObject(const MutexObject&) = delete;
  MutexObject& operator=(const MutexObject&) = delete;

  // A private mutex has no name to lose.
  bool Is_Named() const { return Name.empty() || File.Is_Named(); }

  uint32_t Wait(uint32_t milliseconds) {
    uint32_t me = This_Thread_Id();
    Deadline deadline(milliseconds);
    std::unique_lock<std::mutex> guard(Lock);
    if (Owner == me) {
      if (Count == UINT32_MAX) return WAIT_FAILED;
      ++Count;
      return WAIT_OBJECT_0;
    }
    while (Owner != 0) {
      // Count 0 means the owner is still taking the lock of the other processes.
      if (Count > 0 && !Is_Thread_Alive(Owner)) {
        Owner = me;
        Count = 1;
        return WAIT_ABANDONED_0;
      }
      if (deadline.Expired()) return WAIT_TIMEOUT;
      Changed.wait_until(guard, deadline.Next(ABANDON_CHECK_INTERVAL));
    }
    Owner = me;
    if (!Across.Is_Shared()) {
      Count = 1;
      return WAIT_OBJECT_0;
    }
    guard.unlock();
    uint32_t result = Lock_Across_Processes(deadline);
    guard.lock();
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0) {
      Count = 1;
    } else {
      Owner = 0;
      Changed.notify_all();
    }
    return result;
  }

  bool Release() {
    uint32_t me = This_Thread_Id();
    std::lock_guard<std::mutex> guard(Lock);
    if (Owner != me || Count == 0) return false;
    if (--Count > 0) return true;
    bool unlocked = !Across.Is_Shared() || Across.Unlock();
    Owner = 0;
    Changed.notify_all();
    return unlocked;
  }

 private:
  uint32_t Lock_Across_Processes(const Deadline& deadline) {
    Backoff backoff;
    for (;;) {
      int error = Across.Try_Lock();
      if (error == 0) break;
      if (error != EAGAIN) return WAIT_FAILED;
      if (deadline.Expired()) return WAIT_TIMEOUT;
      backoff.Pause();
    }
    return Across.Mark_Owned() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
  }

  std::string Name;
  ObjectFile File;
  ProcessLock Across;
  std::mutex Lock;
  std::condition_variable Changed;
  uint32_t Owner;  // thread id; 0 when free
  uint32_t Count;  // recursion depth; 0 while the owner is still taking the file lock
};

std::shared_ptr<MutexObject> MutexRegistry::Open(const char* name, bool initially_owned,
                                                 bool& existed) {
  std::string key = name;
  std::lock_guard<std::mutex> guard(Lock);
  if (Process != getpid()) {
    // A forked child: the parent's objects are not ours.
    Mutexes.clear();
    Process = getpid();
  }
  std::weak_ptr<MutexObject>& entry = Mutexes[key];
  std::shared_ptr<MutexObject> existing = entry.lock();
  // A mutex whose file another process removed (or replaced) no longer has this name:
  // whoever opens the name now makes or finds another file, and so does this process.
  // Handles already open keep the old mutex; the entry goes to the new one.
  if (existing != nullptr && existing->Is_Named()) {
    existed = true;
    return existing;
  }
  ObjectFile file;
  ObjectFile::Prepare prepare = [initially_owned](int fd) {
    return Prepare_Mutex_File(fd, initially_owned);
  };
  if (!file.Open(name, MUTEX_SUFFIX, prepare)) {
    Mutexes.erase(key);
    return nullptr;
  }
  existed = !file.Was_Created();
  uint32_t owner = file.Was_Created() && initially_owned ? This_Thread_Id() : 0;
  auto object = std::make_shared<MutexObject>(key, std::move(file), owner);
  entry = object;
  return object;
}

void MutexRegistry::Close(const std::string& name, ObjectFile& file) {
  std::lock_guard<std::mutex> guard(Lock);
  file.Close();
  auto found = Mutexes.find(name);
  if (found != Mutexes.end() && found->second.expired()) Mutexes.erase(found);
}

// A handle's object; the descriptor is an always-readable eventfd so that generic
// waits call Consume, which tries the mutex for up to a millisecond.
class NamedMutexHandle : public HandleObject {
 public:
  NamedMutexHandle(int fd, std::shared_ptr<MutexObject> mutex)
      : HandleObject(fd), Mutex(std::move(mutex)) {}

  bool Consume() override {
    uint32_t result = Mutex->Wait(1);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED_0;
  }
  void Restore() override { Mutex->Release(); }

  MutexObject& Get() { return *Mutex; }

 private:
  std::shared_ptr<MutexObject> Mutex;
};

std::shared_ptr<NamedMutexHandle> Find_Mutex(KWHandle handle) {
  return std::dynamic_pointer_cast<NamedMutexHandle>(Get_Handle_Object(handle));
}

// ---- Named shared memory ----------------------------------------------------------

class SharedMemoryObject : public HandleObject {
 public:
  // fd: the handle's own (never signalled) eventfd.
  SharedMemoryObject(int fd, ObjectFile file) : HandleObject(fd), File(std::move(file)) {}

  int Get_File_FD() const { return File.Get_FD(); }

 private:
  ObjectFile File;
};

// Views keep their object (and so its name) alive until they are unmapped.
class ViewRegistry {
 public:
  struct View {
    std::shared_ptr<SharedMemoryObject> Object;
    size_t Size = 0;
  };

  void Add(void* address, View view) {
    std::lock_guard<std::mutex> guard(Lock);
    Views[address] = std::move(view);
  }
  // The view is handed back so that its object is released outside the lock.
  bool Remove(void* address, View& view) {
    std::lock_guard<std::mutex> guard(Lock);
    auto found = Views.find(address);
    if (found == Views.end()) return false;
    view = std::move(found->second);
    Views.erase(found);
    return true;
  }

 private:
  std::mutex Lock;
  std::map<void*, View> Views;
};

ViewRegistry& View_Registry() {
  static ImmortalObject<ViewRegistry> registry;
  return *registry;
}

}  // namespace

KWHandle Create_Named_Mutex(const char* name, bool initially_owned, bool* already_existed) {
  Clear_Failure();
  if (already_existed != nullptr) *already_existed = false;
  bool existed = false;
  std::shared_ptr<MutexObject> mutex;
  if (name == nullptr || name[0] == '\0') {
    mutex = std::make_shared<MutexObject>(std::string(), ObjectFile(),
                                          initially_owned ? This_Thread_Id() : 0);
  } else {
    mutex = Mutex_Registry().Open(name, initially_owned, existed);
  }
  if (mutex == nullptr) return nullptr;
  int fd = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  KWHandle handle = Register_Handle_Object(std::make_shared<NamedMutexHandle>(fd, mutex));
  if (handle != nullptr && already_existed != nullptr) *already_existed = existed;
  return handle;
}

uint32_t Wait_For_Named_Mutex(KWHandle mutex, uint32_t milliseconds) {
  std::shared_ptr<NamedMutexHandle> object = Find_Mutex(mutex);
  return object ? object->Get().Wait(milliseconds) : WAIT_FAILED;
}

bool Release_Named_Mutex(KWHandle mutex) {
  std::shared_ptr<NamedMutexHandle> object = Find_Mutex(mutex);
  return object && object->Get().Release();
}

bool Is_Named_Mutex_Name_Held(KWHandle mutex) {
  std::shared_ptr<NamedMutexHandle> object = Find_Mutex(mutex);
  return object && object->Get().Is_Named();
}

bool Close_Named_Mutex(KWHandle mutex) {
  return Find_Mutex(mutex) != nullptr && Close_Handle(mutex) != 0;
}

KWHandle Create_Named_Shared_Memory(const char* name, uint64_t size, bool* created) {
  Clear_Failure();
  if (created != nullptr) *created = false;
  if (name == nullptr || name[0] == '\0' || size == 0 || size > uint64_t(INT64_MAX)) {
    return nullptr;
  }
  ObjectFile file;
  ObjectFile::Prepare set_size = [size](int fd) { return ftruncate(fd, off_t(size)) == 0; };
  if (!file.Open(name, SHARED_MEMORY_SUFFIX, set_size)) return nullptr;
  bool was_created = file.Was_Created();
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  KWHandle handle =
      Register_Handle_Object(std::make_shared<SharedMemoryObject>(fd, std::move(file)));
  if (handle != nullptr && created != nullptr) *created = was_created;
  return handle;
}

void* Map_Shared_Memory(KWHandle memory, size_t* view_size) {
  if (view_size != nullptr) *view_size = 0;
  auto object = std::dynamic_pointer_cast<SharedMemoryObject>(Get_Handle_Object(memory));
  if (object == nullptr) return nullptr;
  struct stat info;
  if (fstat(object->Get_File_FD(), &info) != 0 || info.st_size <= 0) return nullptr;
  size_t size = size_t(info.st_size);
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, object->Get_File_FD(), 0);
  if (view == MAP_FAILED) return nullptr;
  View_Registry().Add(view, ViewRegistry::View{std::move(object), size});
  if (view_size != nullptr) *view_size = size;
  return view;
}

bool Unmap_Shared_Memory(void* view) {
  ViewRegistry::View record;
  if (view == nullptr || !View_Registry().Remove(view, record)) return false;
  return munmap(view, record.Size) == 0;
}

bool Get_Shared_Memory_File_Size(KWHandle memory, uint64_t* size) {
  auto object = std::dynamic_pointer_cast<SharedMemoryObject>(Get_Handle_Object(memory));
  struct stat info;
  if (object == nullptr || fstat(object->Get_File_FD(), &info) != 0 || info.st_size < 0) {
    return false;
  }
  if (size != nullptr) *size = uint64_t(info.st_size);
  return true;
}

bool Get_Shared_Memory_File_Identity(KWHandle memory, uint64_t* device, uint64_t* inode) {
  auto object = std::dynamic_pointer_cast<SharedMemoryObject>(Get_Handle_Object(memory));
  struct stat info;
  if (object == nullptr || fstat(object->Get_File_FD(), &info) != 0) return false;
  if (device != nullptr) *device = uint64_t(info.st_dev);
  if (inode != nullptr) *inode = uint64_t(info.st_ino);
  return true;
}

bool Close_Named_Shared_Memory(KWHandle memory) {
  if (std::dynamic_pointer_cast<SharedMemoryObject>(Get_Handle_Object(memory)) == nullptr) {
    return false;
  }
  return Close_Handle(memory) != 0;
}

NamedObjectFailureStruct Get_Last_Named_Object_Failure() { return t_last_failure; }

KW_string Describe_Named_Object_Failure(const NamedObjectFailureStruct& failure) {
  char text[96] = "";
  switch (failure.Refusal) {
    case NamedObjectRefusal::NONE:
      return "no failure";
    case NamedObjectRefusal::OTHER_OWNER:
      std::snprintf(text, sizeof text, ": owned by user %u, not by this user (%u); left alone",
                    failure.Owner, unsigned(geteuid()));
      break;
    case NamedObjectRefusal::NOT_REGULAR_FILE:
      std::snprintf(text, sizeof text, ": not a regular file; left alone");
      break;
    case NamedObjectRefusal::OPEN_TO_OTHERS:
      std::snprintf(text, sizeof text, ": mode %04o (not 0600) and in use by another process",
                    failure.Mode);
      break;
    case NamedObjectRefusal::BUSY:
      std::snprintf(text, sizeof text, ": kept busy by other processes creating or removing it");
      break;
    case NamedObjectRefusal::SYSTEM_ERROR:
      std::snprintf(text, sizeof text, ": %s", std::strerror(failure.Error));
      break;
    case NamedObjectRefusal::FOLDER_REFUSED:
      return failure.Path + ": runtime folder refused: " + failure.Detail;
  }
  return failure.Path + text;
}

KW_string Get_Named_Object_Path(const char* name, const char* kind) {
  if (kind == nullptr) return KW_string();
  const char* suffix = std::string_view(kind) == "mutex" ? MUTEX_SUFFIX
                       : std::string_view(kind) == "shm"  ? SHARED_MEMORY_SUFFIX
                                                          : nullptr;
  if (suffix == nullptr) return KW_string();
  KW_string file_name = Make_Runtime_Object_File_Name(name, suffix);
  if (file_name.empty()) return KW_string();
  return Get_Runtime_Folder_Path() + "/" + file_name;
}
