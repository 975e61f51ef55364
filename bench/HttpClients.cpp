// The HTTP clients against nginx on 127.0.0.1, beside plain libcurl doing the same:
// HttpGetClass fetching 1 KiB and 1 MiB on a new connection each time (as the client
// makes them) against a new curl easy handle per fetch; XML-RPC calls to a fixed reply
// (the client keeps its connection) against one curl handle that keeps its connection.
//
// Each iteration runs both sides, in alternating order; the counters are medians of the
// iterations' ratios, ours over libcurl's:
// - ratio_vs_curl: wall time, from the submit until the client reports done against
//   curl_easy_perform. The caller polls the busy flag, yielding for the first 50 us
//   and then sleeping 10 us between polls (timer slack 1 us): a caller that only
//   yielded kept one of two cores from the client's thread and the server, and the
//   ratio then followed where the scheduler had put the three (1.0 or 2.0, run to run).
// - cpu_ratio_vs_curl: CPU time of the whole process from the submit until done, but
//   not the caller's polling, against curl_easy_perform.
// Back-to-back submits find the client's thread still waiting for work, as a caller
// submitting again within a few seconds does. The request layer alone on the calling
// thread, and the start and end of a client thread when none waits against a plain POSIX
// thread, are measured the same way beside them.
// Goal: as fast as libcurl (ratios at most 1.0) but for the hand-off to the client's
// thread. Bound by the design, not a fault: every XML-RPC call runs on a request thread
// of its own.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define KW_HTTP_TEST_PEER_SCRIPT ""
#include "KWCore/StringConvert.h"
#include "testing/NginxTestPeer.h"
#include "web/HttpGet.h"
#include "web/XMLRPCRequest.h"

namespace {

constexpr char FIXED_REPLY[] =
    "<?xml version=\"1.0\"?>\n<methodResponse>\n<params>\n<param>\n<value><string>ok</string></value>\n"
    "</param>\n</params>\n</methodResponse>\n";

kw_test::NginxTestPeer* g_server = nullptr;

kw_test::NginxTestPeer& Server() {
  if (g_server == nullptr) {
    g_server = new kw_test::NginxTestPeer();
    if (!g_server->Start(FIXED_REPLY)) std::abort();
    g_server->Write_File("1k", std::string(1024, 'k'));
    g_server->Write_File("1m", std::string(1 << 20, 'm'));
  }
  return *g_server;
}

double Clock_Nanoseconds(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

struct Cost {
  double Wall = 0;
  double Cpu = 0;
};

// One exchange of a client: submit, poll until done.
template <typename Submit, typename Done>
Cost Client_Cost(Submit submit, Done done) {
  const double wall = Clock_Nanoseconds(CLOCK_MONOTONIC);
  const double cpu = Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  submit();
  const double poll_start = Clock_Nanoseconds(CLOCK_THREAD_CPUTIME_ID);
  const double yield_until = Clock_Nanoseconds(CLOCK_MONOTONIC) + 50e3;
  while (!done()) {
    if (Clock_Nanoseconds(CLOCK_MONOTONIC) < yield_until) {
      std::this_thread::yield();
    } else {
      timespec pause{0, 10000};
      nanosleep(&pause, nullptr);
    }
  }
  Cost cost;
  cost.Wall = Clock_Nanoseconds(CLOCK_MONOTONIC) - wall;
  const double polled = Clock_Nanoseconds(CLOCK_THREAD_CPUTIME_ID) - poll_start;
  cost.Cpu = Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu - polled;
  return cost;
}

// Work on the calling thread.
template <typename Work>
Cost Calling_Thread_Cost(Work work) {
  const double wall = Clock_Nanoseconds(CLOCK_MONOTONIC);
  const double cpu = Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID);
  work();
  return Cost{Clock_Nanoseconds(CLOCK_MONOTONIC) - wall, Clock_Nanoseconds(CLOCK_PROCESS_CPUTIME_ID) - cpu};
}

double Median(std::vector<double>& values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

template <typename Ours, typename Theirs>
void Run_Pairs(benchmark::State& state, Ours ours, Theirs theirs, const std::string& peer = "curl") {
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);  // the polls' sleeps end on time
  std::vector<double> wall;
  std::vector<double> cpu;
  bool ours_first = true;
  for (auto _ : state) {
    Cost our_cost;
    Cost their_cost;
    if (ours_first) {
      our_cost = ours();
      their_cost = theirs();
    } else {
      their_cost = theirs();
      our_cost = ours();
    }
    ours_first = !ours_first;
    wall.push_back(our_cost.Wall / their_cost.Wall);
    cpu.push_back(our_cost.Cpu / their_cost.Cpu);
  }
  if (wall.empty()) return;
  state.counters["ratio_vs_" + peer] = Median(wall);
  state.counters["cpu_ratio_vs_" + peer] = Median(cpu);
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// A fetch on a new easy handle (a new connection).
void Curl_Get(const std::string& url, std::string& reply) {
  reply.clear();
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

// One easy handle that posts `document` to `url` as XML, keeping its connection.
class CurlPoster {
 public:
  CurlPoster(const std::string& url, const std::string& document) : Easy(curl_easy_init()) {
    Headers = curl_slist_append(nullptr, "Content-Type: text/xml");
    Headers = curl_slist_append(Headers, "Cache-Control: no-cache");
    Headers = curl_slist_append(Headers, "Expect:");
    curl_easy_setopt(Easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(Easy, CURLOPT_PROXY, "");
    curl_easy_setopt(Easy, CURLOPT_HTTPHEADER, Headers);
    curl_easy_setopt(Easy, CURLOPT_POSTFIELDS, document.c_str());
    curl_easy_setopt(Easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(Easy, CURLOPT_WRITEDATA, &Reply);
  }
  ~CurlPoster() {
    curl_easy_cleanup(Easy);
    curl_slist_free_all(Headers);
  }
  CurlPoster(const CurlPoster&) = delete;
  CurlPoster& operator=(const CurlPoster&) = delete;

  void Post() {
    Reply.clear();
    curl_easy_perform(Easy);
  }
  std::string Reply;

 private:
  CURL* Easy;
  curl_slist* Headers = nullptr;
};

void BM_HttpGet_Vs_Curl(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string url = Server().Http_Url(size == 1024 ? "/files/1k" : "/files/1m");
  std::vector<char> buffer(size + 1);
  std::string reply;
  reply.reserve(size);
  Run_Pairs(
      state,
      [&] {
        return Client_Cost(
            [&] { HttpGetClass::Submit(url, "", buffer.data(), int32_t(buffer.size())); },
            [] { return !HttpGetClass::Is_Busy(); });
      },
      [&] {
        return Calling_Thread_Cost([&] { Curl_Get(url, reply); });
      });
  int32_t status = -1, received = 0;
  HttpGetClass::Get_Result(status, received);
  if (status != 0 || size_t(received) != size || reply.size() != size) state.SkipWithError("fetch failed");
}
BENCHMARK(BM_HttpGet_Vs_Curl)->Arg(1024)->Arg(1 << 20)->UseRealTime();

void BM_XMLRPC_Vs_Curl(benchmark::State& state) {
  const std::string url = Server().Http_Url("/fixed");
  const char* types[] = {"string"};
  const char* values[] = {"benchmark"};
  char buffer[512];
  const std::string document =
      "<?xml version=\"1.0\"?>\n<methodCall>\n<methodName>echo</methodName>\n<params>\n<param>\n"
      "<value><string>benchmark</string></value>\n</param>\n</params>\n</methodCall>\n";
  CurlPoster curl(url, document);
  XMLRPCRequestThreadClass& thread = XMLRPCRequestClass::Get_Request_Thread();
  Run_Pairs(
      state,
      [&] {
        return Client_Cost(
            [&] { XMLRPCRequestClass::Submit(url, "echo", false, types, values, 1, buffer, sizeof(buffer)); },
            [&] { return thread.Is_Done(); });
      },
      [&] {
        return Calling_Thread_Cost([&] { curl.Post(); });
      });
  if (curl.Reply != FIXED_REPLY || std::string(buffer, sizeof(FIXED_REPLY) - 1) != FIXED_REPLY) {
    state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_XMLRPC_Vs_Curl)->UseRealTime();

// What the request layer adds over libcurl, without the client's thread: the same two
// exchanges run through the layer on the calling thread.
void BM_Layer_Get_Vs_Curl(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string url = Server().Http_Url(size == 1024 ? "/files/1k" : "/files/1m");
  KW_wstring wide_url;
  UTF8_To_Wide(wide_url, url);
  std::vector<char> buffer(size + 1);
  std::string reply;
  uint32_t read = 0;
  Run_Pairs(
      state,
      [&] {
        return Calling_Thread_Cost([&] {
          HttpUrlComponents parts;
          Http_Crack_Url(wide_url, parts);
          HttpHandle session = Http_Open(u"HttpGet");
          HttpHandle connection = Http_Connect(session, parts.Host.c_str(), parts.Port);
          HttpHandle request = Http_Open_Request(connection, u"GET", parts.Path.c_str(), nullptr, u"*/*", false);
          Http_Send_Request(request, u"Content-Type: application/x-www-form-urlencoded\r\n", "", 0, 0);
          Http_Receive_Response(request);
          Http_Read_Data(request, buffer.data(), uint32_t(size), &read);
          Http_Close_Handle(request);
          Http_Close_Handle(connection);
          Http_Close_Handle(session);
        });
      },
      [&] {
        return Calling_Thread_Cost([&] { Curl_Get(url, reply); });
      });
  if (read != size || reply.size() != size) state.SkipWithError("fetch failed");
}
BENCHMARK(BM_Layer_Get_Vs_Curl)->Arg(1024)->Arg(1 << 20)->UseRealTime();

void BM_Layer_Post_Vs_Curl(benchmark::State& state) {
  const std::string url = Server().Http_Url("/fixed");
  KW_wstring wide_url;
  UTF8_To_Wide(wide_url, url);
  HttpUrlComponents parts;
  Http_Crack_Url(wide_url, parts);
  HttpHandle session = Http_Open(u"XMLRPC");
  HttpHandle connection = Http_Connect(session, parts.Host.c_str(), parts.Port);
  const std::string document(180, 'd');
  const std::u16string headers =
      u"Content-Length: 180\r\nCache-Control: no-cache\r\nContent-Type: text/xml\r\n";
  char buffer[512];
  uint32_t read = 0;
  CurlPoster curl(url, document);
  Run_Pairs(
      state,
      [&] {
        return Calling_Thread_Cost([&] {
          HttpHandle request = Http_Open_Request(connection, u"POST", parts.Path.c_str(), nullptr, u"text/html", false);
          Http_Send_Request(request, headers.c_str(), document.data(), 180, 180);
          Http_Receive_Response(request);
          Http_Read_Data(request, buffer, sizeof(buffer), &read);
          Http_Close_Handle(request);
        });
      },
      [&] {
        return Calling_Thread_Cost([&] { curl.Post(); });
      });
  Http_Close_Handle(connection);
  Http_Close_Handle(session);
  if (curl.Reply != FIXED_REPLY || std::string(buffer, read) != FIXED_REPLY) state.SkipWithError("call failed");
}
BENCHMARK(BM_Layer_Post_Vs_Curl)->UseRealTime();

// The thread a submit starts when none waits: an empty ThreadClass started and stopped, against a
// plain POSIX thread created and joined.
class EmptyThread : public ThreadClass {
 public:
  EmptyThread() : ThreadClass("EmptyThread", 0, 0, 0) {}
  ~EmptyThread() override { Stop(60); }

 protected:
  void Thread_Function() override {}
};

void BM_ThreadStart_Vs_Pthread(benchmark::State& state) {
  EmptyThread thread;
  Run_Pairs(
      state,
      [&] {
        return Calling_Thread_Cost([&] {
          thread.Start();
          thread.Stop(60);
        });
      },
      [&] {
        return Calling_Thread_Cost([&] {
          pthread_t plain;
          pthread_create(&plain, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
          pthread_join(plain, nullptr);
        });
      },
      "pthread");
}
BENCHMARK(BM_ThreadStart_Vs_Pthread)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // nginx runs until its peer object stops it.
  delete g_server;
  return 0;
}
