// The embedded browser against the engine used directly, on a virtual display of its
// own: a script call's round trip (Call_Function beside the engine's own call of the
// same page function), and Init until the page has loaded (beside a plain view in a
// plain window loading the same page). Compare the ratios of one run.
// BM_CallFunction_AlternatingPairs times both calls in alternating order in each
// iteration, by the wall clock (the work is in the page's process), and reports the
// median of the ratios (ours over the engine's) as call_over_engine; the engine's side
// is its evaluation of "giveTrue()" (argument 0) or its call of a function body with the
// arguments as values (argument 1, the path Call_Function takes), both in a plain view,
// or that call in the embedded browser's own view (argument 2: the same view and page
// process on both sides, so the ratio is our layer's alone). ours_first and
// engine_first are the medians of the pairs of each order: a call pays for what the
// call before it left pending in the main context. call_cpu_us and engine_cpu_us are
// the medians of the calling thread's processor time per call.
// Goals: call_over_engine at most 1.1 with argument 2 (our layer alone adds a tenth at
// most) and at most 1.5 with argument 1 (the same call made from a plain view); Init
// until loaded at most 1.2 times the plain view's load of the same page.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

#include "KWDebug/DebugOutput.h"
#include "testing/BrowserTestPages.h"
#include "testing/XvfbTestPeer.h"
#include "web/browser/BrowserScript.h"
#include "web/browser/EmbeddedBrowser.h"

namespace {

const std::string PAGE_FOLDER = "kwbench_pages_" + std::to_string(getpid());
const std::string PAGE = PAGE_FOLDER + "/index.html";
std::string PageUrl;  // the same page as a file url

void Run_Until(const bool& done) {
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

bool Start_Embedded() {
  EmbeddedBrowser& browser = EmbeddedBrowser::Get();
  if (!browser.Init(nullptr, "KWBrowserBench", PAGE.c_str(), 5, 0)) return false;
  while (!browser.Is_Page_Loaded()) {
    g_main_context_iteration(nullptr, TRUE);
    browser.Service();
  }
  return true;
}

// A plain view in a plain window; loaded once the load has finished.
struct PlainView {
  GtkWidget* Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitWebView* View = WEBKIT_WEB_VIEW(webkit_web_view_new());
  bool Loaded = false;

  PlainView() {
    gtk_window_set_default_size(GTK_WINDOW(Window), 600, 800);
    gtk_container_add(GTK_CONTAINER(Window), GTK_WIDGET(View));
    g_signal_connect(View, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &Loaded);
    gtk_widget_show_all(Window);
    webkit_web_view_load_uri(View, PageUrl.c_str());
    Run_Until(Loaded);
  }
  ~PlainView() { gtk_widget_destroy(Window); }
};

void BM_CallFunction_EmbeddedBrowser(benchmark::State& state) {
  if (!Start_Embedded()) {
    state.SkipWithError("the embedded browser did not start");
    return;
  }
  BrowserScriptClass& script = *EmbeddedBrowser::Get().Get_Script_Caller();
  for (auto _ : state) {
    if (!script.Call_Function("giveTrue")) state.SkipWithError("the call failed");
  }
  EmbeddedBrowser::Get().Shutdown();
}
BENCHMARK(BM_CallFunction_EmbeddedBrowser)->Unit(benchmark::kMicrosecond);

void BM_CallFunction_Engine(benchmark::State& state) {
  PlainView plain;
  for (auto _ : state) {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        plain.View, "giveTrue()", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
          if (value != nullptr) g_object_unref(value);
          *static_cast<bool*>(data) = true;
        },
        &done);
    Run_Until(done);
  }
}
BENCHMARK(BM_CallFunction_Engine)->Unit(benchmark::kMicrosecond);

bool Engine_Call(WebKitWebView* view) {
  bool done = false;
  webkit_web_view_evaluate_javascript(
      view, "giveTrue()", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        *static_cast<bool*>(data) = true;
      },
      &done);
  Run_Until(done);
  return true;
}

// The engine's call of a function body with its arguments as values, the path our call
// takes, without our layer.
bool Engine_Async_Call(WebKitWebView* view) {
  bool done = false;
  GVariantBuilder values;
  g_variant_builder_init(&values, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&values, "{sv}", "name", g_variant_new_string("giveTrue"));
  webkit_web_view_call_async_javascript_function(
      view, "return globalThis[name]();", -1, g_variant_builder_end(&values), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        *static_cast<bool*>(data) = true;
      },
      &done);
  Run_Until(done);
  return true;
}

// The view inside the embedded browser's own window.
WebKitWebView* Embedded_View() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const gchar* title = gtk_window_get_title(window);
    if (title == nullptr || std::string(title) != "KWBrowserBench") continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

void BM_CallFunction_AlternatingPairs(benchmark::State& state) {
  if (!Start_Embedded()) {
    state.SkipWithError("the embedded browser did not start");
    return;
  }
  BrowserScriptClass& script = *EmbeddedBrowser::Get().Get_Script_Caller();
  PlainView plain;
  WebKitWebView* embedded_view = Embedded_View();
  if (embedded_view == nullptr) {
    state.SkipWithError("the embedded browser's view was not found");
    EmbeddedBrowser::Get().Shutdown();
    return;
  }
  auto thread_cpu_us = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
  };
  std::vector<double> ours_cpu_us;
  std::vector<double> engine_cpu_us;
  double cpu_us = 0;
  auto time_us = [&](auto work) {
    const double cpu_start = thread_cpu_us();
    const auto start = std::chrono::steady_clock::now();
    work();
    const double wall = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    cpu_us = thread_cpu_us() - cpu_start;
    return wall;
  };
  std::vector<double> ratios;
  std::vector<double> ratios_ours_first;
  std::vector<double> ratios_engine_first;
  std::vector<double> ours_us;
  std::vector<double> engine_us;
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0;
    double engine = 0;
    auto run_ours = [&] {
      ours = time_us([&] { script.Call_Function("giveTrue"); });
      ours_cpu_us.push_back(cpu_us);
    };
    auto run_engine = [&] {
      engine = time_us([&] {
        switch (state.range(0)) {
          case 0: Engine_Call(plain.View); break;
          case 1: Engine_Async_Call(plain.View); break;
          default: Engine_Async_Call(embedded_view); break;
        }
      });
      engine_cpu_us.push_back(cpu_us);
    };
    if (ours_first) {
      run_ours();
      run_engine();
    } else {
      run_engine();
      run_ours();
    }
    (ours_first ? ratios_ours_first : ratios_engine_first).push_back(ours / engine);
    ours_first = !ours_first;
    ratios.push_back(ours / engine);
    ours_us.push_back(ours);
    engine_us.push_back(engine);
  }
  EmbeddedBrowser::Get().Shutdown();
  if (ratios.empty()) return;
  auto median = [](std::vector<double>& values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  state.counters["call_over_engine"] = median(ratios);
  state.counters["ours_first"] = median(ratios_ours_first);
  state.counters["engine_first"] = median(ratios_engine_first);
  state.counters["call_us"] = median(ours_us);
  state.counters["engine_us"] = median(engine_us);
  state.counters["call_cpu_us"] = median(ours_cpu_us);
  state.counters["engine_cpu_us"] = median(engine_cpu_us);
}
BENCHMARK(BM_CallFunction_AlternatingPairs)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->Iterations(1000);

void BM_InitToLoaded_EmbeddedBrowser(benchmark::State& state) {
  for (auto _ : state) {
    if (!Start_Embedded()) {
      state.SkipWithError("the embedded browser did not start");
      return;
    }
    EmbeddedBrowser::Get().Shutdown();
  }
}
BENCHMARK(BM_InitToLoaded_EmbeddedBrowser)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_InitToLoaded_PlainView(benchmark::State& state) {
  for (auto _ : state) {
    PlainView plain;
    benchmark::DoNotOptimize(plain.Loaded);
  }
}
BENCHMARK(BM_InitToLoaded_PlainView)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  kw_test::Prepare_Browser_Test_Environment();
  kw_test::XvfbTestPeer display;
  if (!display.Start(1024, 768)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.Display.c_str(), 1);
  KW_string folder;
  Get_Program_Folder(folder);
  std::filesystem::create_directories(folder + PAGE_FOLDER);
  std::ofstream(folder + PAGE) << kw_test::Probe_Page("Bench");
  PageUrl = "file://" + folder + PAGE;
  // Both sides run on the engine's one start-up (GTK, the web context), on this thread.
  if (!Start_Browser_Host()) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder + PAGE_FOLDER);
  return 0;
}
