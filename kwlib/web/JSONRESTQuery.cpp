/*
 * Runs REST queries through libcurl on a pool of worker threads and parses JSON replies.
 * Queue_Query hands the pool a counted reference; a worker takes it from the front of the queue
 * and Process_Query runs the transfer. While it runs, libcurl calls back into the functions here,
 * which share one JSONRESTTransferContext: they fill the query's status, headers and body, feed
 * the upload and record progress. A cancelled query or a stopping pool makes the progress callback
 * abort the transfer. Done is stored last, also when nothing was transferred, so it says only that
 * the worker has finished with the results.
 */
#include "web/JSONRESTQuery.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include "KWCore/LibraryInit.h"
#include "KWCore/StringUtils.h"
#include "platform/Http.h"
#include "platform/ImmortalObject.h"
#include "platform/Threads.h"

namespace {

bool Is_Status_Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool Is_Digit(char c) { return c >= '0' && c <= '9'; }

// Matches the pattern at `at` exactly as the backtracking engine would: every
// quantified run is followed by a class it cannot share bytes with, so the greedy
// choice is the only one.
bool Match_Status_At(const char* line, size_t length, size_t at, KW_string& code, KW_string& text) {
  static constexpr char PREFIX[] = "HTTP/";
  // `at` must not exceed `length`, or this unsigned subtraction would wrap; both callers loop
  // below it.
  if (length - at < sizeof(PREFIX) - 1 || line[at] != 'H') return false;
  for (size_t i = 0; i < sizeof(PREFIX) - 1; ++i) {
    if (line[at + i] != PREFIX[i]) return false;
  }
  size_t p = at + sizeof(PREFIX) - 1;
  if (length - p < 3 || !Is_Digit(line[p]) || line[p + 1] != '.' || !Is_Digit(line[p + 2])) return false;
  p += 3;
  const size_t space1 = p;
  while (p < length && Is_Status_Space(line[p])) ++p;
  if (p == space1) return false;
  const size_t digits = p;
  while (p < length && Is_Digit(line[p])) ++p;
  if (p == digits) return false;
  const size_t digits_end = p;
  while (p < length && Is_Status_Space(line[p])) ++p;
  if (p == digits_end) return false;
  const size_t text_start = p;
  while (p < length && line[p] != '\r' && line[p] != '\n') ++p;
  // The outputs are written only after a full match, so a failed attempt leaves them alone.
  // "HTTP/1.1 404 Not Found\r\n" gives "404" and "Not Found".
  code.assign(line + digits, digits_end - digits);
  text.assign(line + text_start, p - text_start);
  return true;
}

// The limit is tested after every digit, so the 64-bit value cannot overflow however long the run
// is. "2147483648" fails at its last digit, with `out` untouched. The characters must be digits,
// which the match ensures.
bool Parse_Status_Code(const KW_string& digits, int32_t& out) {
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  out = int32_t(value);
  return true;
}

// A percent sign passes unchanged, so text already escaped in a URL is not escaped twice. An
// equals sign is escaped in names only, where it would end the name too early; in a value it does
// no harm.
bool Needs_Percent(uint8_t c, bool is_name) {
  return c == '&' || c == '#' || c == ' ' || c < 0x20 || c >= 0x7F || (is_name && c == '=');
}

bool Is_JSON_Content_Type(const RESTReplyHeaderMap& headers) {
  const auto found = headers.find("Content-Type");
  if (found == headers.end()) return false;
  std::vector<KW_string> pieces;
  String_Split(found->second, pieces, ";");
  if (pieces.empty()) return false;
  KW_string media;
  // The stored value still has the blank after the colon and possibly the line end. With these
  // trimmed and the part after the semicolon cut off, " application/json; charset=utf-8" is
  // accepted.
  String_Trim(media, pieces[0]);
  return media == "application/json";
}

// The progress function of libcurl's current interface, in the values the callback takes.
int REST_Transfer_Info_Callback(void* context, curl_off_t download_total, curl_off_t download_now,
                                curl_off_t upload_total, curl_off_t upload_now) {
  return REST_Progress_Callback(context, double(download_total), double(download_now),
                                double(upload_total), double(upload_now));
}

}  // namespace

// --- Callbacks ----------------------------------------------------------------------

size_t REST_Header_Callback(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<JSONRESTTransferContext*>(user);
  const size_t length = size * count;
  // Summed over the whole transfer, so many short lines reach the limit as well as one long line.
  // Answering a count other than `length` makes libcurl fail the transfer.
  context->Header_Bytes += length;
  if (context->Header_Bytes > MAX_REST_HEADER_BYTES) return 0;
  JSONRESTQueryClass& query = *context->Query;
  KW_string code, text;
  bool matched = false;
  for (size_t at = 0; at < length && !matched; ++at) matched = Match_Status_At(data, length, at, code, text);
  if (matched) {
    int32_t status = 0;
    // A later status line overwrites an earlier one, so after an interim reply the final status
    // remains. A code too large for 32 bits leaves the previous status and text in place.
    if (Parse_Status_Code(code, status)) {
      query.Status_Code = status;
      query.Status_Text = std::move(text);
    }
    return length;
  }
  std::vector<KW_string> pieces;
  String_Split(KW_string(data, length), pieces, ":");
  if (pieces.size() == 2) query.Reply_Headers.emplace(std::move(pieces[0]), std::move(pieces[1]));
  return length;
}

size_t REST_Write_Body_Callback(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<JSONRESTTransferContext*>(user);
  const size_t length = size * count;
  std::vector<uint8_t>& body = context->Query->Reply_Body;
  // Written as a subtraction so that a huge `length` cannot overflow a sum; the body never grows
  // past the limit here, so the difference does not wrap. The 0 makes libcurl end the transfer
  // with a write error.
  if (length > MAX_REST_REPLY_SIZE - body.size()) return 0;
  body.insert(body.end(), reinterpret_cast<const uint8_t*>(data),
              reinterpret_cast<const uint8_t*>(data) + length);
  return length;
}

// Hands out the body piece by piece and moves Read_Position on: 100000 bytes asked for in blocks
// of 65536 go out as 65536 and 34464. An answer of 0 means the end of the body to libcurl.
size_t REST_Read_Body_Callback(char* destination, size_t size, size_t count, void* user) {
  auto* context = static_cast<JSONRESTTransferContext*>(user);
  const size_t left = size_t(context->Read_End - context->Read_Position);
  const size_t n = std::min(size * count, left);
  // memcpy needs valid pointers even for zero bytes, and without a body there may be none.
  if (n > 0) std::memcpy(destination, context->Read_Position, n);
  context->Read_Position += n;
  return n;
}

int REST_Progress_Callback(void* user, double download_total, double download_now,
                           double upload_total, double upload_now) {
  auto* context = static_cast<JSONRESTTransferContext*>(user);
  JSONRESTQueryClass& query = *context->Query;
  // A non-zero answer makes libcurl abort. It also calls this function while no data moves, so a
  // stalled transfer can still be cancelled.
  if (query.Is_Cancelled()) return 1;
  if (context->Stopping != nullptr && context->Stopping->load(std::memory_order_acquire)) return 1;
  // The four figures change together under the query's lock, so a reader holding it does not see a
  // mix of two calls.
  CriticalSectionLockClass lock(query.Lock);
  query.Download_Total = download_total;
  query.Download_Now = download_now;
  query.Upload_Total = upload_total;
  query.Upload_Now = upload_now;
  return 0;
}

bool Match_REST_Status_Line(const char* line, size_t length, KW_string& code, KW_string& text) {
  // Tries each start position and takes the first that matches; an empty line answers false.
  for (size_t at = 0; at < length; ++at) {
    if (Match_Status_At(line, length, at, code, text)) return true;
  }
  return false;
}

// --- URL ------------------------------------------------------------------------------

KW_string Encode_Query_Text(const KW_string& text, bool is_name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  KW_string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would then index
    // outside HEX.
    const auto c = static_cast<uint8_t>(ch);
    if (!Needs_Percent(c, is_name)) {
      out.push_back(ch);
      continue;
    }
    out.push_back('%');
    // High half first: '&' is 0x26 and becomes "%26". UTF-8 text is escaped byte by byte.
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

// Takes the URL's own query apart and writes it again together with `parameters`, in the map's
// order. The fragment is dropped, since it is not sent to a server: "/p?q=a b#top" without
// parameters becomes "/p?q=a%20b".
KW_string Build_REST_URL(const KW_string& url, const RESTParameterMap& parameters) {
  KW_string base = url.substr(0, url.find('#'));
  RESTParameterMap merged = parameters;
  const size_t question = base.find('?');
  if (question != KW_string::npos) {
    std::vector<KW_string> pieces;
    String_Split(base.substr(question + 1), pieces, "&");
    // Cuts the old query off only after its text was copied for the split; the loop at the end
    // writes it anew.
    base.resize(question);
    for (const KW_string& piece : pieces) {
      const size_t equals = piece.find('=');
      // A piece without an equals sign is left out. Only the first one splits, so "a=b=c" is the
      // name "a" with the value "b=c".
      if (equals == KW_string::npos) continue;
      merged.emplace(piece.substr(0, equals), piece.substr(equals + 1));
    }
  }
  bool first = true;
  for (const auto& [name, value] : merged) {
    base += first ? '?' : '&';
    first = false;
    base += Encode_Query_Text(name, true);
    base += '=';
    base += Encode_Query_Text(value, false);
  }
  return base;
}

// --- One transfer ---------------------------------------------------------------------

namespace JSONREST {

namespace {

// Owns the libcurl handle and the header list. libcurl keeps a pointer to the list instead of
// copying it, so the list has to live until the transfer is over.
struct EasyHandle {
  CURL* Easy = curl_easy_init();
  curl_slist* Header_List = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(Header_List);
    if (Easy != nullptr) curl_easy_cleanup(Easy);
  }
};

// The release store makes the results written before it visible to a thread that reads Done with
// acquire, so it has to come after the last write to them.
void Set_Done(JSONRESTQueryClass* query) { query->Done.store(1, std::memory_order_release); }

// Leaves on any failure without telling the caller; Process_Query sets the query done in either
// case.
void Run_Transfer(JSONRESTQueryClass& query, const std::atomic<bool>* stopping) {
  JSONRESTTransferContext context;
  context.Query = &query;
  context.Stopping = stopping;
  // Declared after the context, so destroyed before it: the handle holds pointers to the context
  // until it is cleaned up.
  EasyHandle handle;
  CURL* easy = handle.Easy;

  if (easy == nullptr) return;
  // Only http and https, with verified TLS; a refused option sends nothing.
  if (!Http_Set_Up_Protocols(easy) || !Http_Set_Up_TLS(easy)) return;
  curl_easy_setopt(easy, CURLOPT_URL, Http_Encode_Url(Build_REST_URL(query.Url, query.Parameters)).c_str());
  // A copy, so that the headers added below do not show up in the caller's query.
  RESTHeaderMap headers = query.Headers;

  uint32_t verb = query.Verb <= JSON_REST_HEAD ? query.Verb : JSON_REST_GET;
  // The raw body wins over the JSON one. It is sent from where it lies, so it must not change
  // during the transfer, and it gets no Content-Type of its own.
  if (!query.Raw_Body.empty()) {
    context.Read_Position = query.Raw_Body.data();
    context.Read_End = context.Read_Position + query.Raw_Body.size();
    // A GET that carries a body is sent as PUT; POST and HEAD stay as asked.
    if (verb == JSON_REST_GET) verb = JSON_REST_PUT;
  } else if (!query.Body.Is_None()) {
    const KW_string text = query.Body.To_JSON();
    // `text` ends with this block while libcurl reads the body later, so the bytes move into the
    // context.
    context.Body_Buffer.assign(text.begin(), text.end());
    context.Read_Position = context.Body_Buffer.data();
    context.Read_End = context.Read_Position + context.Body_Buffer.size();
    // Erased first, since emplace does not replace a Content-Type that the caller has set.
    headers.erase("Content-Type");
    headers.emplace("Content-Type", "application/json;charset=utf-8");
    if (verb == JSON_REST_GET) verb = JSON_REST_PUT;
  }
  const auto body_length = curl_off_t(context.Read_End - context.Read_Position);
  switch (verb) {
    case JSON_REST_PUT:
      curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &REST_Read_Body_Callback);
      curl_easy_setopt(easy, CURLOPT_READDATA, &context);
      // With the size known in advance libcurl can announce the length instead of sending the body
      // in chunks.
      curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, body_length);
      break;
    case JSON_REST_POST:
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_READFUNCTION, &REST_Read_Body_Callback);
      curl_easy_setopt(easy, CURLOPT_READDATA, &context);
      // Null makes libcurl fetch the body through the read callback instead of from a buffer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, body_length);
      break;
    case JSON_REST_HEAD:
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
      break;
    default:
      break;
  }

  if (headers.find("Accept") == headers.end()) headers.emplace("Accept", "application/json");
  for (const auto& [name, value] : headers) {
    // libcurl copies the string into the list, so the temporary may end here.
    handle.Header_List = curl_slist_append(handle.Header_List, (name + ":" + value).c_str());
  }
  // libcurl would wait for an interim reply before larger uploads.
  if (headers.find("Expect") == headers.end()) {
    // An entry with nothing after the colon makes libcurl leave out its own header of that name.
    handle.Header_List = curl_slist_append(handle.Header_List, "Expect:");
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.Header_List);

  char error_buffer[CURL_ERROR_SIZE] = {};
  // Keeps libcurl from using signals for its timeouts; those act on the whole process and do not
  // suit worker threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &REST_Header_Callback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &context);
  // Without this libcurl does not call the progress function, and neither a cancel nor the pool's
  // stop would reach a running transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &REST_Transfer_Info_Callback);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &context);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &REST_Write_Body_Callback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &context);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, long(query.Time_Out));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, REST_CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);

  // wait: row Run_Transfer
  if (curl_easy_perform(easy) == CURLE_OK) Parse_Reply(query);
}

}  // namespace

// A reply of another media type stays in Reply_Body as raw bytes, and so does one whose parse
// yields no value.
void Parse_Reply(JSONRESTQueryClass& query) {
  if (!Is_JSON_Content_Type(query.Reply_Headers)) return;
  // Where it lies: a copy would hold the body twice while it parses.
  VItem parsed = VItem::Parse_JSON(reinterpret_cast<const char*>(query.Reply_Body.data()),
                                   query.Reply_Body.size());
  query.Reply.Take(parsed);
  // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
  if (!query.Reply.Is_None()) std::vector<uint8_t>().swap(query.Reply_Body);
}

// The process-wide pool is never freed: a caller on another thread may queue while the
// process exits. An exit handler stops it (Stop); from then on it starts no thread and
// sets each query queued done, untransferred.
class QueryPoolClass {
 public:
  QueryPoolClass() = default;
  QueryPoolClass(const QueryPoolClass&) = delete;
  QueryPoolClass& operator=(const QueryPoolClass&) = delete;

  void Queue(JSONRESTQueryClass* query) {
    // Keeps a reference for the whole call, so that Set_Done at the end still has a live object.
    RefCountPtr<JSONRESTQueryClass> held(query);
    {
      CriticalSectionLockClass lock(Lock);
      if (!Stopping.load(std::memory_order_relaxed)) {
        // Takes the same lock again, so the critical section has to allow nested entry by one
        // thread.
        Start_Threads();
        // No worker runs when the system refused every thread: the query is done,
        // untransferred, rather than queued for nobody; the next one tries again.
        if (!Threads.empty()) {
          // Queued before the semaphore is released: a worker woken earlier could find the queue
          // empty and go back to waiting.
          Queries.emplace_back(std::move(held));
          Release_Semaphore(&Semaphore, 1);
          return;
        }
      }
    }
    Set_Done(query);
  }

  void Start_Threads() {
    CriticalSectionLockClass lock(Lock);
    // Does nothing while workers exist, so each Queue call may come through here.
    if (!Threads.empty() || Stopping.load(std::memory_order_relaxed)) return;
    const int32_t initial = std::min<int32_t>(int32_t(Queries.size()), REST_QUERY_THREAD_COUNT);
    Semaphore = Create_Semaphore(initial, REST_QUERY_THREAD_COUNT);
    // Stop sets this event once for all the workers, so it has to stay set after the first one has
    // seen it.
    Stop_Event = Create_Event(true);
    for (int32_t i = 0; i < REST_QUERY_THREAD_COUNT; ++i) {
      auto worker = std::make_unique<QueryThread>(this, Semaphore, Stop_Event);
      // A thread the system refuses is no worker: the pool keeps the ones that run.
      if (worker->Start(THREAD_PRIORITY_INDEX_NORMAL)) Threads.push_back(std::move(worker));
    }
    if (Threads.empty()) {
      // Closed and reset, since the next attempt creates both anew and would otherwise lose the
      // old ones.
      Close_Semaphore(&Semaphore);
      Close_Event(&Stop_Event);
    }
  }

  // Answers null on an empty queue, which ends the loops in Run and Stop. The queue's reference
  // passes to the caller.
  RefCountPtr<JSONRESTQueryClass> Take_Front() {
    CriticalSectionLockClass lock(Lock);
    if (Queries.empty()) return nullptr;
    RefCountPtr<JSONRESTQueryClass> query = std::move(Queries.front());
    Queries.pop_front();
    return query;
  }

  const std::atomic<bool>* Get_Stopping() const { return &Stopping; }

  // Tells the workers to stop (a running transfer is aborted), joins them and sets the
  // queries still queued done. Stopping is set under the lock, so no Queue after it
  // starts a thread or queues; the joins run outside it (the workers take it).
  void Stop() {
    std::vector<std::unique_ptr<QueryThread>> threads;
    {
      CriticalSectionLockClass lock(Lock);
      // Only the first call gets past this line; a repeated Stop returns at once, even while the
      // first is still joining.
      if (Stopping.exchange(true, std::memory_order_acq_rel)) return;
      if (Stop_Event != nullptr) Set_Event(&Stop_Event);
      threads.swap(Threads);
    }
    threads.clear();  // each worker joins its thread
    while (RefCountPtr<JSONRESTQueryClass> query = Take_Front()) Set_Done(query.Get());
    // The handles are closed after the joins, because the workers wait on them until they end.
    CriticalSectionLockClass lock(Lock);
    if (Semaphore != nullptr) Close_Semaphore(&Semaphore);
    if (Stop_Event != nullptr) Close_Event(&Stop_Event);
  }

 private:

  // Guards the queue, the thread list and both handles.
  CriticalSectionClass Lock;
  std::deque<RefCountPtr<JSONRESTQueryClass>> Queries;
  KWHandle Semaphore = nullptr;
  KWHandle Stop_Event = nullptr;
  std::vector<std::unique_ptr<QueryThread>> Threads;
  // Atomic because a running transfer reads it from its progress callback without the lock.
  std::atomic<bool> Stopping{false};
};

namespace {

// Declared ahead because the exit handler and this function refer to each other.
QueryPoolClass& The_Query_Pool();

void Stop_Query_Pool_At_Exit() { The_Query_Pool().Stop(); }

QueryPoolClass& The_Query_Pool() {
  static ImmortalObject<QueryPoolClass> pool;
  // Stopped by an exit handler registered at the pool's first use, so it runs before
  // the handlers of what was set up earlier (logging among them): the workers end
  // while what they use is still there.
  static const bool registered = [] {
    atexit(Stop_Query_Pool_At_Exit);
    return true;
  }();
  (void)registered;
  return *pool;
}

}  // namespace

// A query cancelled or overtaken by the stop while queued is not transferred but still set done,
// so nobody waits for it forever. `stopping` may be null when no pool is involved.
void Process_Query(JSONRESTQueryClass* query, const std::atomic<bool>* stopping) {
  const bool skip = query->Is_Cancelled() || (stopping != nullptr && stopping->load());
  if (!skip) Run_Transfer(*query, stopping);
  Set_Done(query);
}

void Queue_Query(JSONRESTQueryClass* query) {
  if (query != nullptr) The_Query_Pool().Queue(query);
}

// Optional: Queue starts the threads itself, so this only moves their start ahead of the first
// query.
void Start_Query_Threads() { The_Query_Pool().Start_Threads(); }

// The worker borrows both handles; the pool owns them and creates them before any worker.
QueryThread::QueryThread(QueryPoolClass* pool, KWHandle semaphore, KWHandle stop_event)
    : WorkerThreadClass("JSONREST::QueryThread"), Pool(pool), Semaphore(semaphore), Stop_Event(stop_event) {}

// wait: own thread, its transfer aborted at exit
QueryThread::~QueryThread() { Wait_For_Exit(); }

void QueryThread::Run() {
  for (;;) {
    // WAIT_OBJECT_0 stands for the first entry, the semaphore. The stop event, or a failed wait,
    // ends the thread.
    const KWHandle handles[2] = {Semaphore, Stop_Event};
    // wait: own threads, for queued work or the stop
    if (Wait_For_Handles(2, handles, false, INFINITE) != WAIT_OBJECT_0) return;
    // Drains the queue on each wake-up, so the semaphore's count need not equal the number of
    // queries. One worker may take a query another was woken for, and that one then finds nothing
    // and waits again.
    while (RefCountPtr<JSONRESTQueryClass> query = Pool->Take_Front()) {
      Process_Query(query.Get(), Pool->Get_Stopping());
    }
  }
}

}  // namespace JSONREST
