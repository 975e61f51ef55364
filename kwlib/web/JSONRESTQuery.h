// JSON REST client, the worker side: the query object, the process-wide queue with its
// pool of three "JSONREST::QueryThread" workers, and the libcurl transfer of one query.
//
// A query is filled by its submitter, queued with JSONREST::Queue_Query and processed by
// exactly one worker, which sets Done once every reply field is final. The submitter
// reads the reply fields only after it has seen Done (acquire), reads the progress values
// under Lock, and may set Cancelled at any time: a query not yet taken up is skipped, a
// running transfer is aborted at its next progress report. Either way Done is set.
//
// The transfer: the URL's own query string is merged with Parameters (the query's own
// parameters win), names and values percent-encoded where they would break the query
// string (Encode_Query_Text) and the URL's fragment cut off; a JSON body (or the raw
// body) is uploaded by PUT (verb 0 with a body), POST or not at all (HEAD); "Accept:
// application/json" is added unless the caller gave an Accept header; TLS peers are
// verified (Http_Set_Up_TLS); no redirects, no proxy settings. A reply whose
// Content-Type is exactly "application/json" (parameters after ";" allowed) is parsed
// into Reply; when that gives a value the raw bytes are dropped, otherwise they stay,
// also when the parse would build more than VItem::Parse_JSON allows
// (MAX_JSON_PARSE_MEMORY): the reply's bytes bound its memory, and what they parse into
// is bounded too.
// Reply bytes beyond MAX_REST_REPLY_SIZE and reply header lines beyond
// MAX_REST_HEADER_BYTES in all fail the transfer, keeping what arrived before.
// A failed transfer keeps whatever status, headers and bytes arrived.
//
// The pool is started by the first Queue_Query; a worker whose thread the system refuses
// is left out, and while none runs (every thread refused) a query queued is set done
// untransferred at once and the next Queue_Query tries to start them again. When the process exits (an exit handler
// registered at the pool's first use) its workers are told to stop, a running transfer is aborted, the
// threads are joined and queries still queued are set done untransferred. The pool
// itself is never freed: a query queued from then on, on any thread, is set done
// untransferred at once and no worker starts again.
//
// Thread safety: Queue_Query may be called from any thread. Query fields follow the
// hand-over rules above.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "KWCore/NoCaseKeys.h"
#include "KWCore/RefCount.h"
#include "KWCore/WorkerThread.h"
#include "platform/CriticalSection.h"
#include "platform/Handles.h"
#include "platform/Types.h"
#include "web/VItem.h"

inline constexpr uint64_t MAX_REST_REPLY_SIZE = uint64_t(64) << 20;
inline constexpr uint64_t MAX_REST_HEADER_BYTES = uint64_t(1) << 20;
inline constexpr int32_t REST_QUERY_THREAD_COUNT = 3;
inline constexpr long REST_CONNECT_TIMEOUT_SECONDS = 30;

// Header fields: names compared and hashed without regard to case.
using RESTHeaderMap = No_Case_String_Map<KW_string>;
// A reply's header fields: the names are the server's, so the hash reads all of them.
using RESTReplyHeaderMap = No_Case_Whole_Key_Map<KW_string>;
// Query parameters: case-sensitive names.
using RESTParameterMap = std::unordered_map<KW_string, KW_string>;

enum JSONRESTVerb : uint32_t {
  JSON_REST_GET = 0,
  JSON_REST_PUT = 1,
  JSON_REST_POST = 2,
  JSON_REST_HEAD = 3,
};

class JSONRESTQueryClass : public RefCountClass {
 public:
  JSONRESTQueryClass() = default;

  // Request, filled before queuing.
  KW_string Url;
  RESTHeaderMap Headers;
  RESTParameterMap Parameters;
  // Sent when not none and no raw body is given.
  VItem Body;
  // JSONRESTVerb; other values behave as GET.
  uint32_t Verb = JSON_REST_GET;
  // The raw body's bytes, copied at submit; non-empty selects it.
  std::vector<uint8_t> Raw_Body;
  // Whole-transfer limit in seconds; 0 is none.
  uint32_t Time_Out = 0;

  // Progress as last reported by libcurl, under Lock.
  CriticalSectionClass Lock;
  double Download_Total = 0.0;
  double Download_Now = 0.0;
  double Upload_Total = 0.0;
  double Upload_Now = 0.0;

  // Reply, final once Done is set.
  int32_t Status_Code = 0;
  KW_string Status_Text;
  // Values as received: the blank after the colon and the closing CR LF stay. The
  // first field of a name wins.
  RESTReplyHeaderMap Reply_Headers;
  std::vector<uint8_t> Reply_Body;
  VItem Reply;

  std::atomic<uint8_t> Done{0};
  std::atomic<uint8_t> Cancelled{0};

  bool Is_Done() const { return Done.load(std::memory_order_acquire) != 0; }
  void Cancel() { Cancelled.store(1, std::memory_order_release); }
  bool Is_Cancelled() const { return Cancelled.load(std::memory_order_acquire) != 0; }
};

// One transfer's state, the user data of the four callbacks; lives on the worker's stack.
struct JSONRESTTransferContext {
  JSONRESTQueryClass* Query = nullptr;
  std::vector<uint8_t> Body_Buffer;
  // The bytes being uploaded; both null without a body.
  const uint8_t* Read_Position = nullptr;
  const uint8_t* Read_End = nullptr;
  // Reply header bytes seen so far (MAX_REST_HEADER_BYTES).
  uint64_t Header_Bytes = 0;
  // Set when the pool is stopping: the progress callback then aborts the transfer.
  const std::atomic<bool>* Stopping = nullptr;
};

size_t REST_Header_Callback(char* data, size_t size, size_t count, void* context);
size_t REST_Write_Body_Callback(char* data, size_t size, size_t count, void* context);
size_t REST_Read_Body_Callback(char* destination, size_t size, size_t count, void* context);
// The values as doubles; 0 to continue, 1 to abort (cancelled query or stopping pool).
int REST_Progress_Callback(void* context, double download_total, double download_now,
                           double upload_total, double upload_now);

// A search for the status-line pattern "HTTP/\d\.\d\s+(\d+)\s+(.*)" (white space as the
// "C" locale's, "." any byte but CR and LF): true with the two groups when the line holds
// it anywhere.
bool Match_REST_Status_Line(const char* line, size_t length, KW_string& code, KW_string& text);

// "&", "#", blank, bytes below 0x20, 0x7F and from 0x80 become %XX, and "=" too in a
// name; "%", "+" and all else stay, so text already encoded passes unchanged.
KW_string Encode_Query_Text(const KW_string& text, bool is_name);
// The URL of a query: fragment cut off, the URL's query-string pieces ("name=value";
// others dropped) added to a copy of parameters unless named there already, then base,
// "?" and the encoded "name=value" pairs joined by "&" in the map's order.
KW_string Build_REST_URL(const KW_string& url, const RESTParameterMap& parameters);

namespace JSONREST {

// Takes a reference to the query and queues it at the back; starts the pool first.
void Queue_Query(JSONRESTQueryClass* query);
// Creates the three workers and their semaphore unless they exist or the pool has
// stopped at exit (the queue lock is taken; it is recursive, so callers holding it may
// call this).
void Start_Query_Threads();

// The queue and its workers (JSONRESTQuery.cpp).
class QueryPoolClass;

class QueryThread : public WorkerThreadClass {
 public:
  QueryThread(QueryPoolClass* pool, KWHandle semaphore, KWHandle stop_event);
  ~QueryThread() override;
  // Waits for the semaphore and drains the queue, until the pool stops.
  void Run() override;

 private:
  QueryPoolClass* Pool;
  KWHandle Semaphore;
  KWHandle Stop_Event;
};

// The worker's step after a complete transfer: parses the reply into Reply when it
// claims JSON, as a terminated text (the parse stops at a zero byte), and drops the
// bytes only when a value came out.
void Parse_Reply(JSONRESTQueryClass& query);

// Runs one query's transfer on the calling thread and sets it done (the worker's step;
// tests call it directly). The caller holds a reference.
void Process_Query(JSONRESTQueryClass* query, const std::atomic<bool>* stopping = nullptr);

}  // namespace JSONREST
