// The HTTP clients against nginx on 127.0.0.1, beside plain libcurl doing the same:
// HttpGetClass fetching 1 KiB and 1 MiB on a new connection each time (as the client
// makes them) against a new curl easy handle per fetch; XML-RPC calls to a fixed reply
// (the client keeps its connection) against one curl handle that keeps its connection.
// The counters are ours over libcurl's time (medians of alternating pairs).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define KW_HTTP_TEST_PEER_SCRIPT ""
#include "AlternatingRatio.h"
#include "testing/NginxTestPeer.h"
#include "web/HttpGet.h"
#include "web/XMLRPCRequest.h"

namespace {

constexpr char FIXED_REPLY[] =
    "<?xml version=\"1.0\"?>\n<methodResponse>\n<params>\n<param>\n<value><string>ok</string></value>\n"
    "</param>\n</params>\n</methodResponse>\n";

kw_test::NginxTestPeer& Server() {
  static kw_test::NginxTestPeer* server = [] {
    auto* peer = new kw_test::NginxTestPeer();
    if (!peer->Start(FIXED_REPLY)) std::abort();
    peer->Write_File("1k", std::string(1024, 'k'));
    peer->Write_File("1m", std::string(1 << 20, 'm'));
    return peer;
  }();
  return *server;
}

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void Wait_For(bool (*busy)()) {
  while (busy()) std::this_thread::yield();
}

void BM_HttpGet_Vs_Curl(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const std::string url = Server().Http_Url(size == 1024 ? "/files/1k" : "/files/1m");
  std::vector<char> buffer(size + 1);
  std::string reply;
  reply.reserve(size);
  Run_Alternating_Ratio(
      state, "ratio_vs_curl",
      [&] {
        HttpGetClass::Submit(url, "", buffer.data(), int32_t(buffer.size()));
        Wait_For(&HttpGetClass::Is_Busy);
      },
      [&] {
        reply.clear();
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
        curl_easy_perform(easy);
        curl_easy_cleanup(easy);
      });
  int32_t status = -1, received = 0;
  HttpGetClass::Get_Result(status, received);
  if (status != 0 || size_t(received) != size || reply.size() != size) state.SkipWithError("fetch failed");
}
BENCHMARK(BM_HttpGet_Vs_Curl)->Arg(1024)->Arg(1 << 20)->UseRealTime();

bool XMLRPC_Busy() { return !XMLRPCRequestClass::Get_Request_Thread().Is_Done(); }

void BM_XMLRPC_Vs_Curl(benchmark::State& state) {
  const std::string url = Server().Http_Url("/fixed");
  const char* types[] = {"string"};
  const char* values[] = {"benchmark"};
  char buffer[512];
  std::string reply;
  CURL* easy = curl_easy_init();
  const std::string document =
      "<?xml version=\"1.0\"?>\n<methodCall>\n<methodName>echo</methodName>\n<params>\n<param>\n"
      "<value><string>benchmark</string></value>\n</param>\n</params>\n</methodCall>\n";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml");
  headers = curl_slist_append(headers, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, document.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  Run_Alternating_Ratio(
      state, "ratio_vs_curl",
      [&] {
        XMLRPCRequestClass::Submit(url, "echo", false, types, values, 1, buffer, sizeof(buffer));
        Wait_For(&XMLRPC_Busy);
      },
      [&] {
        reply.clear();
        curl_easy_perform(easy);
      });
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  if (reply != FIXED_REPLY || std::string(buffer, sizeof(FIXED_REPLY) - 1) != FIXED_REPLY) {
    state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_XMLRPC_Vs_Curl)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
