// The shape shared by the library's small HTTP clients (GET, POST, patch query,
// XML-RPC): a ThreadClass holding one request, whose thread performs the whole exchange;
// a front end of free functions that fills it, launches it and polls it.
//
// A thread that finished its exchange stays for IDLE_LINGER_MILLISECONDS, waiting for
// the next submit, then ends; a submit within that time hands its request to it instead
// of starting a new thread (starting one costs more than a whole exchange on loopback).
//
// Done and busy are two adjacent bytes of one 16-bit word (done the low byte): the
// worker ends with one release store of both (done 1, busy 0), pollers read the word
// with acquire, so nobody sees a finished exchange that is still busy.
//
// A submit reserves the waiting thread, or joins the previous one if it has ended or is
// ending. When an object is destroyed, a running exchange is cancelled through
// Http_Cancel and its thread, waiting or not, joined: a thread that has not ended after
// EXIT_REPORT_SECONDS is reported and waited for on, so that nothing it uses is freed
// under it.
//
// The front ends' process-wide objects (Process_Request_Object) are never freed: a
// caller on another thread may still submit or poll while the process exits. Where a
// static object would be destroyed, the exchange is stopped as above instead, and every
// later submit is refused (Launch answers 0, the object left not busy).
//
// Thread safety: the caller writes the request while the object is not busy and reads
// the results once done; the worker writes the results and then the done/busy word.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "KWCore/Thread.h"
#include "platform/Http.h"
#include "platform/ImmortalObject.h"
#include "platform/Types.h"

class HttpExchangeHandles;
class HttpRequestExitStop;

// Trace formats of the opening steps' failures: cracking the URL, opening the session,
// connecting, opening the request.
struct HttpOpenFailureTexts {
  const char* Crack;
  const char* Open;
  const char* Connect;
  const char* Request;
};

class HttpRequestThreadClass : public ThreadClass {
 public:
  bool Is_Busy() const { return (Done_Busy.load(std::memory_order_acquire) & BUSY) != 0; }
  bool Is_Done() const { return (Done_Busy.load(std::memory_order_acquire) & DONE) != 0; }
  // Blocks (no polling) until the current exchange, if any, is done or its launch failed.
  void Wait_While_Busy();
  // False with both outputs 0 until the exchange is done; then its status and the bytes
  // it stored.
  static constexpr uint32_t IDLE_LINGER_MILLISECONDS = 3000;
  // Tests shorten or lengthen the wait of an idle thread for the next submit.
  void Set_Idle_Linger_For_Testing(uint32_t milliseconds) { Idle_Linger_Milliseconds = milliseconds; }

  bool Get_Result(int32_t& status, int32_t& received) const {
    if (!Is_Done()) {
      status = 0;
      received = 0;
      return false;
    }
    status = Status;
    received = Received;
    return true;
  }

 protected:
  friend class HttpExchangeHandles;
  friend class HttpRequestExitStop;
  static constexpr uint16_t DONE = 0x0001;
  static constexpr uint16_t BUSY = 0x0100;

  explicit HttpRequestThreadClass(const char* name) : ThreadClass(name, 0, 0, 0) {}

  // Reserves the waiting thread or joins the previous one, then marks the object busy,
  // not done. The caller then fills the request and calls Launch.
  void Begin_Submit();
  // Hands the filled request to the reserved thread, or starts a new one. Non-zero when
  // a thread runs it; 0 when no thread can be started or the object was stopped
  // (Stop_Exchange), leaving the object not busy.
  int32_t Launch();
  // One exchange on the worker: leaves Status and the results, not the done/busy word.
  virtual void Run_Request() = 0;
  void Clear_Done_Busy() { Done_Busy.store(0, std::memory_order_release); }
  // Derived destructors call this first: cancels a running exchange and joins it.
  void Stop_Exchange();

  // The worker publishes its open request so that Stop_Exchange can cancel it; false
  // when the object is being destroyed (the worker then gives up).
  bool Track_Request(HttpHandle request);
  void Untrack_Request();

  // Written by the worker before Finish, read once done.
  int32_t Status = 0;
  int32_t Received = 0;

  // Cracks `url`, opens the session (`agent`), the connection and a tracked `verb`
  // request into `handles`. On a failure passes that step's text to `trace` and answers
  // false; the handles opened so far stay for `handles` to close.
  bool Open_Exchange(HttpExchangeHandles& handles, const KW_wstring& url, const char16_t* agent,
                     const char16_t* verb, const HttpOpenFailureTexts& texts,
                     void (*trace)(const char* format));

 private:
  // The worker: runs the launched request, marks it done, waits for the next one.
  void Thread_Function() final;

  enum class WorkerState : uint8_t {
    NONE,      // no thread, or one that is ending
    WORKING,   // running a request
    IDLE,      // waiting for the next request
    RESERVED,  // waiting, claimed by a submit that fills the request
  };

  std::atomic<uint16_t> Done_Busy{0};
  std::mutex Worker_Lock;
  std::condition_variable Worker_Wake;
  WorkerState Worker = WorkerState::NONE;
  bool Worker_Stop = false;
  pid_t Worker_Process = 0;
  std::atomic<uint32_t> Idle_Linger_Milliseconds{IDLE_LINGER_MILLISECONDS};
  // Held while this object's thread is stopped and joined: a submit joining an ended
  // exchange and the exit's stop may join it at once, and a thread is joined only once.
  std::mutex Join_Lock;
  std::mutex Request_Lock;
  HttpHandle Current_Request = nullptr;
  bool Stopping = false;
};

// Stops a process-wide request object where a static object would be destroyed.
class HttpRequestExitStop {
 public:
  explicit HttpRequestExitStop(HttpRequestThreadClass* object) : Object(object) {}
  ~HttpRequestExitStop() { Object->Stop_Exchange(); }
  HttpRequestExitStop(const HttpRequestExitStop&) = delete;
  HttpRequestExitStop& operator=(const HttpRequestExitStop&) = delete;

 private:
  HttpRequestThreadClass* Object;
};

// A front end's process-wide request object: built on first use, never freed, stopped
// at static destruction (in reverse order of construction, as the object itself would
// have been destroyed).
template <class T>
T& Process_Request_Object() {
  static ImmortalObject<T> object;
  static HttpRequestExitStop stop(object.Get());
  return *object;
}

// The handles of one exchange, closed in reverse order of opening; the request is
// tracked for cancellation while open.
class HttpExchangeHandles {
 public:
  explicit HttpExchangeHandles(HttpRequestThreadClass* owner) : Owner(owner) {}
  ~HttpExchangeHandles() { Close_All(); }
  HttpExchangeHandles(const HttpExchangeHandles&) = delete;
  HttpExchangeHandles& operator=(const HttpExchangeHandles&) = delete;

  void Close_Request();
  void Close_All();

  HttpHandle Session = nullptr;
  HttpHandle Connection = nullptr;
  HttpHandle Request = nullptr;

 private:
  HttpRequestThreadClass* Owner;
};

// The form encoding of the GET client and the patch query: each blank becomes '+',
// each colon "%3A", every other byte is kept.
KW_string Http_Form_Encode(const KW_string& text);
// A short description of a layer error for the traces.
const char* Http_Error_Text(uint32_t error);
