// Downloads and uploads of 64 MiB against nginx on 127.0.0.1, beside plain libcurl and
// the curl tool doing the same: HTTPDownloadClass in one part, and in four parts with
// the join, against one libcurl easy transfer writing the same file; FileUploadClass
// against `curl -T` to the same DAV location. The transfers run on other threads and
// processes, so the figures are wall-clock: each iteration times both sides in
// alternating order and the counter is the median of the ratios (ours over theirs).
// Goal: as fast as the baseline (ratio at most 1.0); the four-part download also pays
// for joining its parts into the one file.
//
// Shaped servers (the python test peer): a paced link of 256 KiB/s (a file of 1 MiB,
// one part, the HTTP layer's bounds scaled down to a call total of 2 s and a silence
// of 1 s, so one MiB takes twice the call total) and a server that caps every range
// at 1 MiB (4 MiB in two parts). Each side must end with the whole file, bytes
// identical to the source, as the curl tool (no options) does; the counter is our time
// over the tool's (on the paced link both are held to the link's pace: about 1.0).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Http.h"
#include "testing/HttpTestPeer.h"
#include "testing/NginxTestPeer.h"
#include "web/FileUpload.h"
#include "web/HTTPDownload.h"

extern char** environ;

namespace {

constexpr uint32_t FILE_SIZE = 64u << 20;
constexpr char CURL_TOOL[] = "/usr/bin/curl";

// The server and the scratch folder live until the program ends: both are removed at
// exit, also when a benchmark fails (scripts/run-benchmarks.sh clears what an
// interrupted run leaves).
struct BenchSetup {
  kw_test::NginxTestPeer Server;
  std::string Folder;
  std::string Source;
  bool Ready = false;

  BenchSetup() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
    std::string pattern = (std::filesystem::temp_directory_path() / "kwbenchdl-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    Folder = pattern;
    if (!Server.Start("")) return;
    std::string bytes(FILE_SIZE, '\0');
    for (uint32_t i = 0; i < FILE_SIZE; ++i) bytes[i] = char(i % 251);
    Server.Write_File("big.bin", bytes);
    Source = Folder + "/source.bin";
    kw_test::Write_File_Text(Source, bytes);
    Ready = true;
  }
  ~BenchSetup() {
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
};

// Null when the server or the folder could not be made.
BenchSetup* Setup(benchmark::State& state) {
  static BenchSetup setup;
  if (setup.Ready) return &setup;
  state.SkipWithError("the nginx peer or the scratch folder could not be made");
  return nullptr;
}

double Seconds_Of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Both sides timed in wall-clock time, in alternating order; the counter is the median
// of the ratios.
void Run_Wall_Clock_Ratio(benchmark::State& state, const char* name, const std::function<void()>& ours,
                          const std::function<void()>& theirs) {
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours_s = 0;
    double theirs_s = 0;
    if (ours_first) {
      ours_s = Seconds_Of(ours);
      theirs_s = Seconds_Of(theirs);
    } else {
      theirs_s = Seconds_Of(theirs);
      ours_s = Seconds_Of(ours);
    }
    ours_first = !ours_first;
    ratios.push_back(ours_s / theirs_s);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * FILE_SIZE * 2);
  if (ratios.empty()) return;
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters[name] = ratios[ratios.size() / 2];
}

bool Our_Download(const std::string& target, const std::string& url, uint32_t parts) {
  HTTPDownloadClass::Download_File(target, url, parts, false, nullptr, 0);
  uint64_t bytes = 0, total = 0;
  bool complete = false, failed = false, stop = false, timed_out = false;
  const char* message = nullptr;
  while (!HTTPDownloadClass::Get_Status(bytes, total, complete, failed, message, stop, timed_out)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return complete && !failed;
}

// Like ours (resume off), a new file rather than a cut one.
bool Curl_Download(const std::string& target, const std::string& url) {
  unlink(target.c_str());
  FILE* file = std::fopen(target.c_str(), "wb");
  if (file == nullptr) return false;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, file);
  const bool done = curl_easy_perform(easy) == CURLE_OK;
  curl_easy_cleanup(easy);
  std::fclose(file);
  return done;
}

bool Run_Tool(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Arguments: the part count, and the baseline (0 libcurl, 1 the curl tool).
void BM_Download(benchmark::State& state) {
  BenchSetup* made = Setup(state);
  if (made == nullptr) return;
  BenchSetup& setup = *made;
  const uint32_t parts = uint32_t(state.range(0));
  const bool tool = state.range(1) != 0;
  const std::string url = setup.Server.Http_Url("/files/big.bin");
  const std::string ours_target = setup.Folder + "/ours.bin";
  const std::string theirs_target = setup.Folder + "/theirs.bin";
  bool ok = true;
  Run_Wall_Clock_Ratio(
      state, tool ? "ratio_vs_curl_tool" : "ratio_vs_libcurl",
      [&] { ok = Our_Download(ours_target, url, parts) && ok; },
      [&] {
        if (!tool) {
          ok = Curl_Download(theirs_target, url) && ok;
          return;
        }
        unlink(theirs_target.c_str());
        ok = Run_Tool({CURL_TOOL, "-s", "--noproxy", "*", "-o", theirs_target, url}) && ok;
      });
  if (!ok || std::filesystem::file_size(ours_target) != FILE_SIZE) state.SkipWithError("download failed");
}
BENCHMARK(BM_Download)
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Iterations(9)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Upload_Vs_Curl_Tool(benchmark::State& state) {
  BenchSetup* made = Setup(state);
  if (made == nullptr) return;
  BenchSetup& setup = *made;
  const std::string ours_url = setup.Server.Http_Url("/dav/ours.bin");
  const std::string theirs_url = setup.Server.Http_Url("/dav/theirs.bin");
  bool ok = true;
  FileUploadClass upload(setup.Source, ours_url);
  Run_Wall_Clock_Ratio(
      state, "ratio_vs_curl_tool", [&] { ok = upload.Upload() && ok; },
      [&] { ok = Run_Tool({CURL_TOOL, "-s", "--noproxy", "*", "-o", "/dev/null", "-T", setup.Source, theirs_url}) && ok; });
  if (!ok || std::filesystem::file_size(setup.Server.Dav_File("ours.bin")) != FILE_SIZE) {
    state.SkipWithError("upload failed");
  }
}
BENCHMARK(BM_Upload_Vs_Curl_Tool)->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);

std::string Pattern_Bytes(uint32_t size) {
  std::string bytes(size, '\0');
  for (uint32_t i = 0; i < size; ++i) bytes[i] = char(i % 251);
  return bytes;
}

// Argument: 0 the paced link, 1 the range-capping server.
void BM_Download_Shaped_Vs_Curl_Tool(benchmark::State& state) {
  const bool capped = state.range(0) != 0;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  kw_test::PeerTempFolder folder("kwbenchshaped");
  kw_test::HttpTestPeer peer;
  if (folder.Path.empty() || !peer.Start(folder.Path + "/record")) {
    state.SkipWithError("the python peer could not be started");
    return;
  }
  const uint32_t size = capped ? 4u << 20 : 1u << 20;
  const std::string query = capped ? "size=4194304&range_cap=1048576" : "size=1048576&rate=262144";
  const std::string url = "http://127.0.0.1:" + std::to_string(peer.Port) + "/dl/file?" + query;
  const uint32_t parts = capped ? 2 : 1;
  if (!capped) {
    Http_Set_Default_Timeouts_For_Tests(0, 0, 1000);
    Http_Set_Default_Call_Total_For_Tests(2000);
  }
  const std::string ours_target = folder.Path + "/ours.bin";
  const std::string theirs_target = folder.Path + "/theirs.bin";
  const std::string source = Pattern_Bytes(size);
  bool ok = true;
  std::vector<double> ratios;
  bool ours_first = true;
  for (auto _ : state) {
    const auto ours = [&] {
      ok = Our_Download(ours_target, url, parts) && kw_test::Read_File_Text(ours_target) == source && ok;
    };
    const auto theirs = [&] {
      unlink(theirs_target.c_str());
      ok = Run_Tool({CURL_TOOL, "-s", "--noproxy", "*", "-o", theirs_target, url}) &&
           kw_test::Read_File_Text(theirs_target) == source && ok;
    };
    double ours_s = 0;
    double theirs_s = 0;
    if (ours_first) {
      ours_s = Seconds_Of(ours);
      theirs_s = Seconds_Of(theirs);
    } else {
      theirs_s = Seconds_Of(theirs);
      ours_s = Seconds_Of(ours);
    }
    ours_first = !ours_first;
    ratios.push_back(ours_s / theirs_s);
  }
  Http_Set_Default_Timeouts_For_Tests(0, 0, 0);
  Http_Set_Default_Call_Total_For_Tests(0);
  if (!ok) {
    state.SkipWithError("a download did not end with the whole file");
    return;
  }
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["ratio_vs_curl_tool"] = ratios[ratios.size() / 2];
}
BENCHMARK(BM_Download_Shaped_Vs_Curl_Tool)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
