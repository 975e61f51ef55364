#include "web/browser/EmbeddedBrowser.h"

#include <cairo.h>
#include <glib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <memory>
#include <vector>
#include <thread>

#include "KWCore/StringConvert.h"
#include "platform/Messages.h"
#include "testing/BrowserTestPages.h"
#include "testing/ManualClock.h"
#include "platform/OpenUrl.h"
#include "testing/NginxTestPeer.h"
#include "testing/ScriptedHttpPeer.h"
#include "testing/StandInRecord.h"
#include "web/browser/BrowserScript.h"
#include "web/browser/BrowserSite.h"
#include "testing/web/browser/BrowserTestSupport.h"

// Reaches the site to watch the urls the navigation check is given.
class EmbeddedBrowserTestAccess {
 public:
  static BrowserSiteClass* Site() { return EmbeddedBrowser::Get().Site.get(); }
};

namespace {

using browser_test::Rgb;
using browser_test::Service_Until;

constexpr int32_t SW_SHOW = 5;
constexpr unsigned long BLUE = 0x0000FF;

class EmbeddedBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(browser_test::Display_Peer().Display.empty()) << "Xvfb did not start";
    ASSERT_NE(X.Get(), nullptr);
  }
  void TearDown() override { Browser().Shutdown(); }

  static EmbeddedBrowser& Browser() { return EmbeddedBrowser::Get(); }
  static BrowserScriptClass& Script() { return *Browser().Get_Script_Caller(); }

  // Starts a pop-up (or a child of parent) on a page and waits until it has loaded.
  void Start(const std::string& url, BrowserWindowHandle parent = 0) {
    ASSERT_TRUE(Browser().Init(nullptr, "KWBrowserTest", url.c_str(), SW_SHOW, parent));
    ASSERT_TRUE(Service_Until([] { return Browser().Is_Page_Loaded(); }));
  }

  // Waits until the page's function answers true.
  static bool Page_Says(const char* function) {
    return Service_Until([&] { return Script().Call_Function(function); });
  }
  static bool Page_Says(const char* function, const std::string& a) {
    KW_wstring wide;
    UTF8_To_Wide(wide, a);
    return Service_Until([&] { return Script().Call_Function(function, wide); });
  }
  static bool Page_Says(const char* function, int a, int b) {
    const std::string x = std::to_string(a);
    const std::string y = std::to_string(b);
    const KW_wstring wx(x.begin(), x.end());
    const KW_wstring wy(y.begin(), y.end());
    return Service_Until([&] { return Script().Call_Function(function, wx, wy); });
  }

  bool Window_At(int x, int y) {
    return Service_Until([&] {
      int wx = 0, wy = 0, w = 0, h = 0;
      return X.Geometry(::Window(Browser().Get_Window()), wx, wy, w, h) && wx == x && wy == y;
    });
  }

  browser_test::X11Connection X;
  browser_test::LocalPages Pages{"kwbrowser_pages_" + std::to_string(getpid())};
};

TEST_F(EmbeddedBrowserTest, LoadsAPageServedOnTheLoopback) {
  kw_test::NginxTestPeer nginx;
  ASSERT_TRUE(nginx.Start("fixed")) << "nginx did not start";
  nginx.Write_File("index.html", kw_test::Probe_Page("Served"));
  Start(nginx.Http_Url("/files/index.html"));
  EXPECT_NE(Browser().Get_Window(), 0u);
  EXPECT_TRUE(Script().Call_Function("isPage", u"Served"));
}

TEST_F(EmbeddedBrowserTest, PopUpIsCentredAtTheDefaultSize) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  const ::Window window = ::Window(Browser().Get_Window());
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(window); }));
  ASSERT_TRUE(Window_At(212, 0));
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(X.Geometry(window, x, y, width, height));
  EXPECT_EQ(width, 600);
  EXPECT_EQ(height, 800);
  EXPECT_EQ(X.Parent_Of(window), X.Root());
  int32_t out_width = 0, out_height = 0;
  Browser().Client_To_Window(321, 123, out_width, out_height);
  EXPECT_EQ(out_width, 321);
  EXPECT_EQ(out_height, 123);
}

TEST_F(EmbeddedBrowserTest, ChildSitsAtItsPlaceInTheParentAboveItsSiblings) {
  const ::Window parent = X.Make_Window(10, 10, 800, 600, 0x000000);
  const ::Window sibling = XCreateSimpleWindow(X.Get(), parent, 0, 0, 300, 300, 0, 0, 0xFFFFFF);
  XMapWindow(X.Get(), sibling);
  XSync(X.Get(), 0);
  Pages.Write("child.html", kw_test::Colour_Key_Page());
  Browser().Set_Position(30, 40);
  Browser().Set_Size(620, 300);
  Start(Pages.Relative_Path("child.html"), BrowserWindowHandle(parent));
  Browser().Set_Size(EmbeddedBrowser::DEFAULT_WIDTH, EmbeddedBrowser::DEFAULT_HEIGHT);
  Browser().Set_Position(0, 0);
  const ::Window window = ::Window(Browser().Get_Window());
  EXPECT_EQ(X.Parent_Of(window), parent);
  ASSERT_TRUE(Window_At(10 + 30, 10 + 40));
  EXPECT_TRUE(Service_Until([&] { return X.Top_Child(parent) == window; }));
  // A child keeps every pixel: its pure green shows.
  EXPECT_TRUE(Service_Until([&] { return X.Screen_Pixel(40 + 100, 50 + 100) == Rgb{0, 255, 0}; }))
      << X.Screen_Pixel(140, 150);
}

TEST_F(EmbeddedBrowserTest, PureGreenOfAPopUpIsSeeThrough) {
  X.Set_Root_Colour(BLUE);
  Pages.Write("colours.html", kw_test::Colour_Key_Page());
  Start(Pages.Relative_Path("colours.html"));
  ASSERT_TRUE(Window_At(212, 0));
  EXPECT_TRUE(Service_Until([&] { return X.Screen_Pixel(212 + 100, 100) == Rgb{0, 0, 255}; }))
      << X.Screen_Pixel(312, 100);
  EXPECT_TRUE(Service_Until([&] { return X.Screen_Pixel(212 + 300, 100) == Rgb{255, 0, 0}; }))
      << X.Screen_Pixel(512, 100);
  EXPECT_TRUE(Service_Until([&] { return X.Screen_Pixel(212 + 500, 100) == Rgb{0, 254, 0}; }))
      << X.Screen_Pixel(712, 100);
  // Shaped once the page painted: green stays see-through.
  EXPECT_EQ(X.Screen_Pixel(212 + 100, 100), (Rgb{0, 0, 255}));
}

TEST_F(EmbeddedBrowserTest, BodyIsBlackWithoutScrollBarsAndTheLoadTracesOnce) {
  static std::atomic<int> loads{0};
  loads = 0;
  const DebugPrintCapture previous = Set_Debug_Print_Capture_For_Tests(
      [](uint32_t, int32_t, const char* text) {
        if (std::string(text).rfind("Page load complete: ", 0) == 0) ++loads;
      });
  Pages.Write("long.html",
              kw_test::Probe_Page("Long", "<div style=\"width:3000px;height:5000px\"></div>"));
  Pages.Write("next.html", kw_test::Probe_Page("Next"));
  Start(Pages.Relative_Path("long.html"));
  ASSERT_TRUE(Window_At(212, 0));
  EXPECT_TRUE(Script().Call_Function("fitsView"));
  // The right and bottom edges, where scroll bars would be, show the black body.
  EXPECT_TRUE(Service_Until([&] { return X.Screen_Pixel(212 + 595, 400) == Rgb{0, 0, 0}; }));
  EXPECT_EQ(X.Screen_Pixel(212 + 300, 760), (Rgb{0, 0, 0}));
  // A second load-finished does nothing.
  EXPECT_TRUE(Script().Call_Function("go", KW_wstring(u"next.html")));
  ASSERT_TRUE(Page_Says("isPage", "Next"));
  Set_Debug_Print_Capture_For_Tests(previous);
  EXPECT_EQ(loads.load(), 1);
}

TEST_F(EmbeddedBrowserTest, ScriptResults) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  struct Case {
    const char* Function;
    bool Expected;
  };
  const Case cases[] = {{"giveFalse", false}, {"giveTrue", true},     {"giveNumber", true},
                        {"giveNothing", true}, {"giveText", true},    {"noSuchFunction", false},
                        {"throws", false},     {"callExternal", false}, {"notAFunction", false},
                        {"giveTrue()", false},  {"noArguments", true},    {"thisIsGlobal", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(Script().Call_Function(c.Function), c.Expected) << c.Function;
  }
  // Each call passes exactly its own arguments.
  EXPECT_TRUE(Script().Call_Function("countIs", u"1"));
  EXPECT_TRUE(Script().Call_Function("countIs", u"2", u"x"));
  EXPECT_TRUE(Script().Call_Function("countIs", u"3", u"x", u"y"));
  EXPECT_FALSE(Script().Call_Function("countIs", u"2"));
  // Arguments arrive in order and intact.
  EXPECT_TRUE(Script().Call_Function("argsAre", u"he said \"hi\"", u"back\\slash", u"\U0001F600"));
  EXPECT_FALSE(Script().Call_Function("argsAre", u"back\\slash", u"he said \"hi\"", u"\U0001F600"));
  // The page's call of the external object changed nothing: same page, still answering.
  EXPECT_TRUE(Browser().Is_Page_Loaded());
  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
}

TEST_F(EmbeddedBrowserTest, ScriptCallGivesUpAfterItsTimeLimit) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  // The page stays busy six times as long as the call's limit and then answers true: a
  // call that waits for it answers true, one that gives up answers false. The give-up
  // comes at the limit, not before it, and far below the page's end; a loaded machine
  // stretches the limit's wait by a little, not by 10 s.
  constexpr uint32_t BUSY_MS = 6 * BROWSER_SCRIPT_TIMEOUT_MS;
  const std::string busy = std::to_string(BUSY_MS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Script().Call_Function("busyFor", KW_wstring(busy.begin(), busy.end())));
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("the call gave up after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GE(took, std::chrono::milliseconds(BROWSER_SCRIPT_TIMEOUT_MS));
  EXPECT_LT(took, std::chrono::milliseconds(3 * BROWSER_SCRIPT_TIMEOUT_MS));
  // Once the page is done it answers again.
  EXPECT_TRUE(Page_Says("isPage", "Index"));
}

TEST_F(EmbeddedBrowserTest, NoScriptCallBeforeTheFirstLoad) {
  BrowserScriptClass caller;
  BrowserHostWindow* script = nullptr;
  EXPECT_FALSE(caller.Get_Script(script));
  EXPECT_FALSE(caller.Call_Function("giveTrue"));
  EXPECT_EQ(caller.Get_Result().Type, BrowserScriptResult::Kind::EMPTY);
}

TEST_F(EmbeddedBrowserTest, RightClickOpensNoMenu) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  ASSERT_TRUE(Window_At(212, 0));
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(::Window(Browser().Get_Window())); }));
  const int before = X.Mapped_Top_Level_Count();
  X.Pointer_To(212 + 300, 300);
  X.Button(3, true);
  X.Button(3, false);
  // The page has seen the click; the engine asks for a menu only after that.
  ASSERT_TRUE(Page_Says("sawContextMenu"));
  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
  for (int i = 0; i < 50; ++i) Browser().Service();
  EXPECT_EQ(X.Mapped_Top_Level_Count(), before);
}

TEST_F(EmbeddedBrowserTest, DragStartsAfterMoreThanFourPixels) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  ASSERT_TRUE(Window_At(212, 0));
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(::Window(Browser().Get_Window())); }));
  X.Pointer_To(212 + 300, 300);
  ASSERT_TRUE(Page_Says("movedTo", 300, 300));

  // Four pixels: no drag, and the page sees the move.
  X.Button(1, true);
  X.Pointer_To(212 + 304, 300);
  ASSERT_TRUE(Page_Says("movedTo", 304, 300));
  EXPECT_TRUE(Window_At(212, 0));
  X.Button(1, false);

  // Five pixels: the window follows the cursor, and the page sees no moves meanwhile.
  ASSERT_TRUE(Script().Call_Function("resetMoves"));
  X.Button(1, true);
  X.Pointer_To(212 + 304 + 5, 300);
  ASSERT_TRUE(Window_At(212 + 5, 0));
  X.Pointer_To(212 + 304 + 5 + 40, 300 + 30);
  ASSERT_TRUE(Window_At(212 + 45, 30));
  EXPECT_FALSE(Script().Call_Function("sawMoves"));
  X.Button(1, false);

  // Released: moves reach the page again; the cursor is at (304, 300) in the window.
  X.Pointer_To(212 + 45 + 310, 30 + 300);
  EXPECT_TRUE(Page_Says("movedTo", 310, 300));
  EXPECT_TRUE(Window_At(212 + 45, 30));
}

TEST_F(EmbeddedBrowserTest, PressInAPassThroughRectangleNeverDrags) {
  Browser().Add_Pass_Through_Rect(0, 0, 100, 100);
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  ASSERT_TRUE(Window_At(212, 0));
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(::Window(Browser().Get_Window())); }));
  X.Pointer_To(212 + 50, 50);
  ASSERT_TRUE(Page_Says("movedTo", 50, 50));
  X.Button(1, true);
  X.Pointer_To(212 + 80, 70);
  ASSERT_TRUE(Page_Says("movedTo", 80, 70));
  X.Button(1, false);
  EXPECT_TRUE(Window_At(212, 0));
}

TEST_F(EmbeddedBrowserTest, ServiceWaitsSixteenMillisecondsAndReportsSlowPumps) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  ManualClock clock;
  clock.Advance_Milliseconds(16);
  EXPECT_FALSE(Browser().Service());  // pumped at once
  // A source that takes 40 ms of the clock: seen only by a pump.
  static ManualClock* slow_clock = &clock;
  static bool ran = false;
  ran = false;
  g_idle_add(
      [](gpointer) -> gboolean {
        slow_clock->Advance_Milliseconds(40);
        ran = true;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  clock.Advance_Milliseconds(15);
  EXPECT_TRUE(Browser().Service());  // within 16 ms: no pump
  EXPECT_FALSE(ran);
  // A pump stops at its budget of real time, so the source may wait for a later one
  // (on a loaded machine); the pump that runs it took 40 ms.
  clock.Advance_Milliseconds(1);
  bool slow = Browser().Service();
  for (int pump = 0; pump < 1000 && !ran; ++pump) {
    clock.Advance_Milliseconds(16);
    slow = Browser().Service();
  }
  EXPECT_TRUE(ran);
  EXPECT_TRUE(slow);
  clock.Advance_Milliseconds(16);
  EXPECT_FALSE(Browser().Service());
}

// Events that keep coming (an engine that always has more for the thread): a pump
// stops at its budget and leaves the rest to the next one.
TEST_F(EmbeddedBrowserTest, ServiceEndsWhileEventsKeepComing) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  // A source ready at every look for 10 s, far past the pump's budget.
  static std::chrono::steady_clock::time_point busy_until;
  static int dispatches = 0;
  static bool removed = false;
  busy_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  dispatches = 0;
  removed = false;
  g_idle_add(
      [](gpointer) -> gboolean {
        ++dispatches;
        if (std::chrono::steady_clock::now() < busy_until) return G_SOURCE_CONTINUE;
        removed = true;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  for (int pump = 0; pump < 3; ++pump) {
    const int before = dispatches;
    const auto start = std::chrono::steady_clock::now();
    // Called until it pumps (16 ms after the last one).
    ASSERT_TRUE(test_wait::Until([&] {
      Browser().Service();
      return dispatches > before;
    }, std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << pump;
  }
  EXPECT_TRUE(std::chrono::steady_clock::now() < busy_until);
  busy_until = std::chrono::steady_clock::now();
  EXPECT_TRUE(Service_Until([] { return removed; }));
  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
}

// The engine's web processes among this process's descendants (a sandboxed one runs
// under the sandbox's own process).
std::vector<pid_t> Web_Processes() {
  std::vector<pid_t> found;
  std::vector<pid_t> parents = {getpid()};
  while (!parents.empty()) {
    const pid_t parent = parents.back();
    parents.pop_back();
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(parent) + "/task", error)) {
      std::istringstream children(kw_test::Read_File_Text(task.path() / "children"));
      pid_t child = 0;
      while (children >> child) {
        parents.push_back(child);
        const std::string name = kw_test::Read_File_Text("/proc/" + std::to_string(child) + "/comm");
        if (name.rfind("WebKitWebProces", 0) == 0) found.push_back(child);
      }
    }
  }
  return found;
}

// The web process ending under the view (a page that crashes the engine): the host
// traces it, the window stays, a script call ends within its bound, and the next
// navigation shows its page.
static std::string ProcessEndedLine;
TEST_F(EmbeddedBrowserTest, WebProcessEndingLeavesTheWindowAndTheNextPageLoads) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Pages.Write("next.html", kw_test::Probe_Page("Next"));
  Start(Pages.Relative_Path("index.html"));
  const ::Window window = ::Window(Browser().Get_Window());
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(window); }));
  ProcessEndedLine.clear();
  const DebugPrintCapture previous = Set_Debug_Print_Capture_For_Tests(
      [](uint32_t, int32_t, const char* text) {
        if (std::string(text).rfind("Embedded browser: the web process", 0) == 0) ProcessEndedLine = text;
      });
  const std::vector<pid_t> web = Web_Processes();
  ASSERT_FALSE(web.empty());
  for (pid_t pid : web) kill(pid, SIGKILL);
  EXPECT_TRUE(Service_Until([] { return !ProcessEndedLine.empty(); }));
  Set_Debug_Print_Capture_For_Tests(previous);
  EXPECT_EQ(ProcessEndedLine, "Embedded browser: the web process crashed\n");
  EXPECT_TRUE(X.Is_Viewable(window));
  const auto start = std::chrono::steady_clock::now();
  Script().Call_Function("isPage", u"Index");
  const auto took = std::chrono::steady_clock::now() - start;
  RecordProperty("call_after_crash_ms",
                 int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::milliseconds(BROWSER_SCRIPT_TIMEOUT_MS + 1000));
  ASSERT_TRUE(Browser().Navigate(Browser().Get_Window(), [&] {
    KW_wstring url;
    UTF8_To_Wide(url, Pages.File_Url("next.html"));
    return url;
  }()));
  EXPECT_TRUE(Page_Says("isPage", "Next"));
  EXPECT_EQ(::Window(Browser().Get_Window()), window);
}

TEST_F(EmbeddedBrowserTest, ShutdownThenInitStartsOver) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  const BrowserWindowHandle first = Browser().Get_Window();
  Browser().Shutdown();
  EXPECT_FALSE(Browser().Is_Page_Loaded());
  EXPECT_EQ(Browser().Get_Window(), 0u);
  Start(Pages.Relative_Path("index.html"));
  EXPECT_NE(Browser().Get_Window(), first);
  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
  EXPECT_NE(Browser().Get_Browser_Window(), 0u);
}

TEST_F(EmbeddedBrowserTest, HideHidesTheWindow) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  const ::Window window = ::Window(Browser().Get_Window());
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(window); }));
  Browser().Hide();
  EXPECT_TRUE(Service_Until([&] { return !X.Is_Viewable(window); }));
}

// A failed creation says which step failed and that step's error.
TEST_F(EmbeddedBrowserTest, FailedCreationNamesTheStepAndItsError) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));  // the browser thread is this one from now on
  Browser().Shutdown();
  BrowserCreateError error;
  std::unique_ptr<BrowserHostWindow> made;
  std::thread other([&] { made = BrowserHostWindow::Create(BrowserHostWindowSpec{}, nullptr, &error); });
  other.join();
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(error.Step, BrowserCreateStep::DISPLAY);
  EXPECT_EQ(error.Code, EPERM);

  // A child of a window that does not exist (a window of ours, destroyed).
  static std::string traced;
  traced.clear();
  const DebugPrintCapture previous = Set_Debug_Print_Capture_For_Tests(
      [](uint32_t, int32_t, const char* text) {
        if (std::string(text).rfind("CreateWindow failed", 0) == 0) traced = text;
      });
  const ::Window gone = XCreateSimpleWindow(X.Get(), X.Root(), 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(X.Get(), gone);
  XSync(X.Get(), 0);
  EXPECT_FALSE(Browser().Init(nullptr, "KWBrowserTest", Pages.Relative_Path("index.html").c_str(), SW_SHOW,
                              BrowserWindowHandle(gone)));
  Set_Debug_Print_Capture_For_Tests(previous);
  EXPECT_EQ(traced, "CreateWindow failed with error 3 - the window step failed\n");  // BadWindow
  // Nothing is left half made: the next Init works.
  Start(Pages.Relative_Path("index.html"));
  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
}

TEST_F(EmbeddedBrowserTest, InitOnAnotherThreadFails) {
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  Browser().Shutdown();
  bool result = true;
  std::thread other([&] {
    result = Browser().Init(nullptr, "KWBrowserTest", Pages.Relative_Path("index.html").c_str(), SW_SHOW, 0);
  });
  other.join();
  EXPECT_FALSE(result);
}

TEST_F(EmbeddedBrowserTest, DrawDocumentDrawsThePageAndAnswersFalse) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 600, 800);
  cairo_t* context = cairo_create(surface);
  EXPECT_FALSE(Browser().Draw_Document(context));
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  Start(Pages.Relative_Path("index.html"));
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(::Window(Browser().Get_Window())); }));
  EXPECT_FALSE(Browser().Draw_Document(context));
  cairo_surface_flush(surface);
  const auto* pixels = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(surface));
  // The black body, opaque, where nothing was drawn before.
  EXPECT_EQ(pixels[300 * 600 + 300], 0xFF000000u);
  cairo_destroy(context);
  cairo_surface_destroy(surface);
}

struct ProbeRun {
  std::string Output;
  bool Exited = false;  // ended by itself, neither killed at the deadline nor by a signal
  int Status = -1;      // its exit code once it exited
};

// Runs the probe with DISPLAY set to display (unset when empty) and the settings
// ("NAME=value") in place of the ones of this process; stopped at the deadline.
ProbeRun Run_Probe_Child(std::vector<std::string> words, const std::string& display,
                         const std::vector<std::string>& settings,
                         std::chrono::milliseconds limit) {
  ProbeRun run;
  words.insert(words.begin(), KW_BROWSER_PROBE_PATH);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('=') + 1);
    bool replaced = name == "DISPLAY=";
    for (const std::string& setting : settings) replaced = replaced || setting.rfind(name, 0) == 0;
    if (!replaced) environment.push_back(text);
  }
  if (!display.empty()) environment.push_back("DISPLAY=" + display);
  environment.insert(environment.end(), settings.begin(), settings.end());
  std::vector<char*> argv;
  std::vector<char*> envp;
  for (std::string& word : words) argv.push_back(word.data());
  for (std::string& entry : environment) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    bool ended = false;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{fds[0], POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      const ssize_t got = read(fds[0], buffer, sizeof(buffer));
      if (got <= 0) {
        ended = true;
        break;
      }
      run.Output.append(buffer, size_t(got));
    }
    int status = 0;
    if (ended && waitpid(pid, &status, 0) == pid) {
      run.Exited = WIFEXITED(status);
      run.Status = run.Exited ? WEXITSTATUS(status) : -1;
    } else {
      kw_test::Stop_Test_Child(pid);
    }
  }
  close(fds[0]);
  return run;
}

// Runs the probe with DISPLAY set to display (unset when empty); its standard output.
std::string Run_Probe(std::vector<std::string> words, const std::string& display) {
  return Run_Probe_Child(std::move(words), display, {}, test_wait::PROCESS_EVENT * 2).Output;
}

// A number the probe printed as "name=<n>" on its first line; -1 when missing.
long Probe_Field(const std::string& output, const std::string& name) {
  const std::string first = output.substr(0, output.find('\n'));
  const size_t at = (" " + first).find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::atol(first.c_str() + at + name.size() + 1);
}

TEST_F(EmbeddedBrowserTest, PopUpOnANarrowScreenStartsAtTheLeftEdge) {
  kw_test::XvfbTestPeer narrow;
  ASSERT_TRUE(narrow.Start(500, 768)) << "Xvfb did not start";
  Pages.Write("index.html", kw_test::Probe_Page("Index"));
  EXPECT_EQ(Run_Probe({"place", Pages.Relative_Path("index.html")}, narrow.Display),
            "left=0 top=0 width=600 height=800\n");
}

TEST_F(EmbeddedBrowserTest, WithoutADisplayInitFailsWithOneNotice) {
  EXPECT_EQ(Run_Probe({"nodisplay"}, ""), "init=0 init=0 notices=1\n");
}

std::atomic<int> ShopCalls{0};

class NavigationTest : public EmbeddedBrowserTest {
 protected:
  void SetUp() override {
    EmbeddedBrowserTest::SetUp();
    for (const char* name : {"Index", "Store", "Both", "Shop", "Other"}) {
      Pages.Write(std::string(name) + ".html", kw_test::Probe_Page(name));
    }
    static bool listed = false;
    if (listed) return;
    listed = true;
    // Written with the system's own separator.
    const std::string folder = Pages.Relative_Path("");
    const std::string windows_folder = folder.substr(0, folder.size() - 1) + "\\";
    Browser().Add_Allowed_Path((windows_folder + "Store.html").c_str());
    Browser().Add_Allowed_Path((windows_folder + "Both.html").c_str());
    for (const char* name : {"Both.html", "Shop.html"}) {
      KW_wstring path;
      UTF8_To_Wide(path, windows_folder + name);
      Browser().Add_Path_Callback(BrowserPathCallback{[] { ++ShopCalls; }, path});
    }
    Browser().Add_Second_List_Path((windows_folder + "Other.html").c_str());
    Browser().Add_Third_List_Path((windows_folder + "Other.html").c_str());
  }
};

TEST_F(NavigationTest, ListedPagesCallbacksAndUnlistedPages) {
  Start(Pages.Relative_Path("Index.html"));
  struct Case {
    const char* Page;
    const char* Shown;  // the page shown afterwards
    int Calls;          // path callbacks run by then
  };
  const Case cases[] = {
      {"Store.html", "Store", 0},  // allowed
      {"Both.html", "Both", 0},    // allowed, though a path callback matches too
      {"Shop.html", "Both", 1},    // a path callback: it runs, the page stays
      {"Other.html", "Other", 1},  // unlisted (the second and third lists are not consulted)
  };
  ShopCalls = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(Script().Call_Function("go", KW_wstring(c.Page, c.Page + strlen(c.Page))));
    if (c.Calls > 0) {
      EXPECT_TRUE(Service_Until([&] { return ShopCalls.load() == c.Calls; })) << c.Page;
    }
    EXPECT_TRUE(Page_Says("isPage", c.Shown)) << c.Page;
    EXPECT_EQ(ShopCalls.load(), c.Calls) << c.Page;
  }
}

// The browser shut down while a script call waits: the call ends at once with false
// and touches nothing of the script caller or the window that are gone. Either the page
// navigates to a page whose path callback shuts the browser down while the call waits,
// or the page's answer arrives and, in the same pump before the call sees it, the
// navigation check runs that callback.
static std::string LeaveUrl;
TEST_F(NavigationTest, CallbackShuttingDownTheBrowserEndsTheWaitingCall) {
  Pages.Write("Leave.html", kw_test::Probe_Page("Leave"));
  LeaveUrl = Pages.File_Url("Leave.html");
  static bool added = false;
  if (!added) {
    added = true;
    KW_wstring path;
    UTF8_To_Wide(path, Pages.Relative_Path("Leave.html"));
    Browser().Add_Path_Callback(BrowserPathCallback{[] { EmbeddedBrowser::Get().Shutdown(); }, path});
  }
  struct Case {
    const char* Order;
    const char* Function;
    bool AfterTheAnswer;
  };
  const Case cases[] = {{"while the call waits", "goThenTrue", false},
                        {"after the answer, in its pump", "giveTrue", true}};
  ASSERT_NO_FATAL_FAILURE(Start(Pages.Relative_Path("Index.html")));
  for (const Case& c : cases) {
    BrowserScriptClass* caller = Browser().Get_Script_Caller();
    ASSERT_NE(caller, nullptr) << c.Order;
    if (c.AfterTheAnswer) {
      Set_Browser_Call_Answered_Hook([] {
        Set_Browser_Call_Answered_Hook(nullptr);
        KW_wstring url;
        UTF8_To_Wide(url, LeaveUrl);
        EXPECT_TRUE(Browser_Navigation_Check(url, false));
      });
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(caller->Call_Function(c.Function, KW_wstring(u"Leave.html"))) << c.Order;
    const auto took = std::chrono::steady_clock::now() - start;
    Set_Browser_Call_Answered_Hook(nullptr);
    std::printf("%s: the call ended after %lld ms\n", c.Order,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // The page never answers within the call's limit, so a call that keeps waiting
    // takes the whole 5 s; one that ends with the window takes a few pumps.
    EXPECT_LT(took, std::chrono::milliseconds(BROWSER_SCRIPT_TIMEOUT_MS / 3)) << c.Order;
    EXPECT_EQ(Browser().Get_Script_Caller(), nullptr) << c.Order;
    EXPECT_EQ(Browser().Get_Window(), 0u) << c.Order;
    // The browser starts again afterwards.
    ASSERT_NO_FATAL_FAILURE(Start(Pages.Relative_Path("Index.html")));
    EXPECT_TRUE(Script().Call_Function("isPage", u"Index")) << c.Order;
  }
}

// The window destroyed by another X client while a script call waits.
TEST_F(NavigationTest, WindowDestroyedFromOutsideEndsTheWaitingCall) {
  Start(Pages.Relative_Path("Index.html"));
  BrowserScriptClass* caller = Browser().Get_Script_Caller();
  // The browser's connection learns of it only while the call pumps its events.
  XDestroyWindow(X.Get(), ::Window(Browser().Get_Window()));
  XSync(X.Get(), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(caller->Call_Function("trueLater"));
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("the call ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The page answers only after the call's limit: a call that missed the window's end
  // takes the whole 5 s.
  EXPECT_LT(took, std::chrono::milliseconds(BROWSER_SCRIPT_TIMEOUT_MS / 3));
  EXPECT_EQ(Browser().Get_Script_Caller(), nullptr);
  Start(Pages.Relative_Path("Index.html"));
  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
}

TEST_F(NavigationTest, ChildWindowLetsEveryPageThrough) {
  const ::Window parent = X.Make_Window(0, 0, 800, 600, 0x000000);
  Start(Pages.Relative_Path("Index.html"), BrowserWindowHandle(parent));
  ShopCalls = 0;
  ASSERT_TRUE(Script().Call_Function("go", KW_wstring(u"Shop.html")));
  EXPECT_TRUE(Page_Says("isPage", "Shop"));
  EXPECT_EQ(ShopCalls.load(), 0);
}

TEST_F(NavigationTest, RelativeStartUrlOpensInTheProgramFolder) {
  Start(Pages.Relative_Path("Index.html"));
  EXPECT_TRUE(Page_Says("hrefIs", "file://" + Pages.Program + Pages.Relative_Path("Index.html")));
  EXPECT_EQ(Browser().Get_Module_Path(u"x"), KW_wstring(Pages.Program.begin(), Pages.Program.end()) + u"x");
}

// The check itself: local pages are compared as their decoded paths, ignoring case,
// query and fragment.
TEST_F(NavigationTest, CheckComparesFileUrlsAsLocalPaths) {
  Start(Pages.Relative_Path("Index.html"));
  std::string upper = Pages.Relative_Path("");
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const std::string base = "file://" + Pages.Program;
  struct Case {
    std::string Url;
    bool Cancel;
    int Calls;
  };
  const Case cases[] = {
      {base + Pages.Relative_Path("Store.html"), false, 0},
      {base + upper + "store.html#top", false, 0},
      {base + Pages.Relative_Path("Shop.html?x=1#y"), true, 1},
      {base + Pages.Relative_Path("Sh%6Fp.html"), true, 2},
      {base + Pages.Relative_Path("Other.html"), false, 2},
      {"http://127.0.0.1/" + Pages.Relative_Path("Shop.html"), false, 2},
  };
  ShopCalls = 0;
  for (const Case& c : cases) {
    KW_wstring url;
    UTF8_To_Wide(url, c.Url);
    EXPECT_EQ(Browser_Navigation_Check(url, false), c.Cancel) << c.Url;
    EXPECT_EQ(ShopCalls.load(), c.Calls) << c.Url;
  }
}

// New windows: the web loader and the url opener are recording stand-ins.
class NewWindowTest : public NavigationTest {
 protected:
  void SetUp() override {
    NavigationTest::SetUp();
    ASSERT_FALSE(Folder.empty());
    setenv(URL_OPENER_SETTING, KW_URL_OPENER_STANDIN, 1);
  }
  void TearDown() override {
    NavigationTest::TearDown();
    unsetenv(URL_OPENER_SETTING);
    std::error_code ignored;
    std::filesystem::remove_all(Folder, ignored);
  }

  static std::string Link_Page(const std::string& url) {
    return kw_test::Probe_Page("Index", "<a href=\"" + url +
                                            "\" target=\"_blank\" style=\"position:absolute;"
                                            "left:300px;top:300px;width:100px;height:50px\">new</a>");
  }
  void Forget_Records() {
    std::error_code ignored;
    std::filesystem::remove(Folder + "/opener.rec", ignored);
    std::filesystem::remove(Folder + "/loader.rec", ignored);
  }
  static bool Recorded(const kw_test::StandInRole& role, const std::vector<std::string>& arguments) {
    return Service_Until([&] { return role.Read().Arguments == arguments; });
  }

  std::string Folder = kw_test::Make_Temp_Folder("kwbrowser-standins");
  kw_test::StandInRole Opener{"OPENER", Folder + "/opener.rec"};
  kw_test::StandInRole Loader{"LOADER", Folder + "/loader.rec"};
};

TEST_F(NewWindowTest, PopUpHandsNewWindowsToTheWebLoader) {
  Opener.Set_Exit_Code(3);  // the desktop's handler fails: the loader follows
  // A page from the web: the engine lets a local page's link open no web address.
  kw_test::NginxTestPeer nginx;
  ASSERT_TRUE(nginx.Start("fixed")) << "nginx did not start";
  // Never loaded, yet on a port the engine does not refuse.
  const std::string link_url = nginx.Http_Url("/linked?a=1&amp;b=two words");
  const std::string script_url = nginx.Http_Url("/opened?c=3");
  nginx.Write_File("Links.html", Link_Page(link_url));
  Start(nginx.Http_Url("/files/Links.html"));
  ASSERT_TRUE(Window_At(212, 0));
  ASSERT_TRUE(Service_Until([&] { return X.Is_Viewable(::Window(Browser().Get_Window())); }));
  const int windows = X.Mapped_Top_Level_Count();

  X.Pointer_To(212 + 320, 320);
  X.Button(1, true);
  X.Button(1, false);
  EXPECT_TRUE(Page_Says("sawClick"));
  // The url as the page resolves it.
  EXPECT_TRUE(Recorded(Loader, {"WebLoader.exe", "url=" + nginx.Http_Url("/linked?a=1&b=two%20words")}))
      << (Loader.Read().Arguments.empty() ? "" : Loader.Read().Arguments.back());

  Forget_Records();
  KW_wstring wide_url;
  UTF8_To_Wide(wide_url, script_url);
  ASSERT_TRUE(Script().Call_Function("openWindow", wide_url));
  EXPECT_TRUE(Recorded(Loader, {"WebLoader.exe", "url=" + script_url}));

  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
  for (int i = 0; i < 20; ++i) Browser().Service();
  EXPECT_EQ(X.Mapped_Top_Level_Count(), windows);
}

TEST_F(NewWindowTest, ChildLetsNewWindowsThroughToTheUrlOpener) {
  const ::Window parent = X.Make_Window(0, 0, 800, 600, 0x000000);
  Pages.Write("Links.html", Link_Page("http://127.0.0.1:9/linked"));
  Start(Pages.Relative_Path("Links.html"), BrowserWindowHandle(parent));
  const int windows = X.Mapped_Top_Level_Count();
  ASSERT_TRUE(Script().Call_Function("openWindow", KW_wstring(u"http://127.0.0.1:9/opened")));
  EXPECT_TRUE(Service_Until([&] {
    const kw_test::StandInRecord record = Opener.Read();
    return !record.Arguments.empty() && record.Arguments.back() == "http://127.0.0.1:9/opened";
  }));
  EXPECT_FALSE(Loader.Was_Started());
  EXPECT_TRUE(Script().Call_Function("isPage", u"Index"));
  for (int i = 0; i < 20; ++i) Browser().Service();
  EXPECT_EQ(X.Mapped_Top_Level_Count(), windows);
}

std::vector<KW_wstring> CheckedUrls;

TEST_F(NavigationTest, SecureStartUrlReachesTheCheckUnchanged) {
  kw_test::NginxTestPeer nginx;
  ASSERT_TRUE(nginx.Start("fixed")) << "nginx did not start";
  nginx.Write_File("index.html", kw_test::Probe_Page("Secure"));
  const std::string url = nginx.Https_Url("/files/index.html");
  ASSERT_TRUE(Browser().Init(nullptr, "KWBrowserTest", url.c_str(), SW_SHOW, 0));
  CheckedUrls.clear();
  // The check runs when the engine decides, after Init has returned.
  EmbeddedBrowserTestAccess::Site()->Set_Navigation_Callback(
      [](const KW_wstring& checked, bool new_window) {
        CheckedUrls.push_back(checked);
        return Browser_Navigation_Check(checked, new_window);
      });
  const KW_wstring expected(url.begin(), url.end());
  EXPECT_TRUE(Service_Until([&] { return !CheckedUrls.empty(); }));
  ASSERT_FALSE(CheckedUrls.empty());
  EXPECT_EQ(CheckedUrls.front(), expected);
}

// More new-window requests than the minute's bound: the first ones reach the desktop's
// opener, each one past the bound is dropped with one trace line, and a minute later
// the next one reaches it again.
std::vector<std::string> DroppedWindows;

// A page that opens windows from a timer of its own, after the call has had its answer.
std::string Many_Windows_Page() {
  return kw_test::Probe_Page("Many",
                             "<script>function openLater(base, first, count) {\n"
                             "  setTimeout(function () {\n"
                             "    for (var i = 0; i < Number(count); ++i)\n"
                             "      window.open(base + (Number(first) + i)); }, 300);\n"
                             "  return true; }</script>");
}

DebugPrintCapture Capture_Dropped_Windows() {
  DroppedWindows.clear();
  return Set_Debug_Print_Capture_For_Tests([](uint32_t, int32_t, const char* text) {
    const std::string line = text;
    if (line.rfind("Embedded browser: new window dropped", 0) == 0) DroppedWindows.push_back(line);
  });
}

TEST_F(NewWindowTest, NewWindowsPastTheMinutesBoundAreDroppedWithOneLineEach) {
  kw_test::NginxTestPeer nginx;
  ASSERT_TRUE(nginx.Start("fixed")) << "nginx did not start";
  nginx.Write_File("Many.html", Many_Windows_Page());
  Start(nginx.Http_Url("/files/Many.html"));
  ManualClock clock;
  const DebugPrintCapture previous = Capture_Dropped_Windows();
  const std::string base = nginx.Http_Url("/w");
  const KW_wstring wide_base(base.begin(), base.end());
  const int limit = EmbeddedBrowser::NEW_WINDOWS_PER_MINUTE;
  const auto pump_until = [](const std::function<bool()>& done) {
    return test_wait::Until(
        [&] {
          Pump_Browser_Host();
          return done();
        },
        test_wait::PROCESS_EVENT);
  };
  const auto last_opened = [&] {
    const kw_test::StandInRecord record = Opener.Read();
    return record.Arguments.empty() ? std::string() : record.Arguments.back();
  };
  // Twenty at once: the bound's worth reach the opener, in order; the rest are dropped.
  ASSERT_TRUE(Script().Call_Function("openLater", wide_base, u"0", u"20"));
  EXPECT_TRUE(pump_until([&] { return DroppedWindows.size() == size_t(20 - limit); }))
      << DroppedWindows.size();
  EXPECT_TRUE(pump_until([&] { return last_opened() == base + std::to_string(limit - 1); }))
      << last_opened();
  ASSERT_FALSE(DroppedWindows.empty());
  EXPECT_EQ(DroppedWindows.front(), "Embedded browser: new window dropped (more than " +
                                        std::to_string(limit) + " a minute): " + base +
                                        std::to_string(limit) + "\n");
  EXPECT_EQ(DroppedWindows.back().find(base + "19\n") != std::string::npos, true) << DroppedWindows.back();
  // 59 s later the minute is not over: still dropped.
  clock.Advance_Seconds(59);
  ASSERT_TRUE(Script().Call_Function("openLater", wide_base, u"20", u"1"));
  EXPECT_TRUE(pump_until([&] { return DroppedWindows.size() == size_t(21 - limit); }));
  // A minute after the first ones: the next ones reach the opener again.
  clock.Advance_Seconds(1);
  ASSERT_TRUE(Script().Call_Function("openLater", wide_base, u"21", u"1"));
  EXPECT_TRUE(pump_until([&] { return last_opened() == base + "21"; })) << last_opened();
  EXPECT_EQ(DroppedWindows.size(), size_t(21 - limit));
  Set_Debug_Print_Capture_For_Tests(previous);
  EXPECT_TRUE(Script().Call_Function("isPage", u"Many"));
}

// A child hands new windows to the url opener under the same bound.
TEST_F(NewWindowTest, ChildsNewWindowsPastTheMinutesBoundAreDropped) {
  const ::Window parent = X.Make_Window(0, 0, 800, 600, 0x000000);
  Pages.Write("Many.html", Many_Windows_Page());
  Start(Pages.Relative_Path("Many.html"), BrowserWindowHandle(parent));
  const DebugPrintCapture previous = Capture_Dropped_Windows();
  const int limit = EmbeddedBrowser::NEW_WINDOWS_PER_MINUTE;
  ASSERT_TRUE(Script().Call_Function("openLater", KW_wstring(u"http://127.0.0.1:9/w"), u"0", u"9"));
  EXPECT_TRUE(Service_Until([&] { return DroppedWindows.size() == size_t(9 - limit); }))
      << DroppedWindows.size();
  EXPECT_TRUE(Service_Until([&] {
    const kw_test::StandInRecord record = Opener.Read();
    return !record.Arguments.empty() && record.Arguments.back() == "http://127.0.0.1:9/w" + std::to_string(limit - 1);
  }));
  EXPECT_FALSE(Loader.Was_Started());
  Set_Debug_Print_Capture_For_Tests(previous);
  EXPECT_EQ(DroppedWindows.size(), size_t(9 - limit));
  EXPECT_TRUE(Script().Call_Function("isPage", u"Many"));
}

// The probe in a process of its own on a display of its own: what a page does there
// cannot stop or end this process.
class ChildBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine's settings for tests, as the in-process cases have them.
    ASSERT_FALSE(browser_test::Display_Peer().Display.empty()) << "Xvfb did not start";
    ASSERT_TRUE(Screen.Start(1024, 900)) << "Xvfb did not start";
  }
  ProbeRun Probe(std::vector<std::string> words, const std::vector<std::string>& settings = {}) {
    return Run_Probe_Child(std::move(words), Screen.Display, settings, test_wait::PROCESS_EVENT);
  }
  // The page's path of a request, without its query.
  static std::string Path_Of(const kw_test::ScriptedHttpPeer::Request& request) {
    const std::string line = request.Line();
    const size_t start = line.find(' ') + 1;
    const std::string target = line.substr(start, line.find(' ', start) - start);
    return target.substr(0, target.find('?'));
  }
  static kw_test::ScriptedHttpPeer::Reply Page(const std::string& html) {
    return {kw_test::ScriptedHttpPeer::Whole_Reply(
                html, "200 OK", "Content-Type: text/html; charset=utf-8\r\n"),
            kw_test::ScriptedHttpPeer::After::CLOSE};
  }
  static kw_test::ScriptedHttpPeer::Reply Not_Found() {
    return {kw_test::ScriptedHttpPeer::Whole_Reply("none", "404 Not Found"),
            kw_test::ScriptedHttpPeer::After::CLOSE};
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Peer.Port) + path;
  }

  kw_test::XvfbTestPeer Screen;
  kw_test::ScriptedHttpPeer Peer;
};

// Every file under root (a folder marked as such), with its bytes, leaving out the
// folders named in skip.
std::map<std::string, std::string> Files_Under(const std::string& root,
                                               const std::vector<std::string>& skip) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string path = it->path().string();
    if (std::find(skip.begin(), skip.end(), path) != skip.end()) {
      it.disable_recursion_pending();
      continue;
    }
    files[path] = it->is_directory() ? std::string("<folder>") : kw_test::Read_File_Text(path);
  }
  return files;
}

// A page that, without a click, asks the engine for every kind of download: replies
// marked as attachments (in a frame and as the page's navigation), a type the view
// cannot show, links with a download name to a served file and to a blob. Names that
// are already in HOME, a dot file and names climbing out of the download folder.
// A step a second: the reply to a navigation has come before the next one replaces it.
TEST_F(ChildBrowserTest, NoPageWritesAFile) {
  const std::string root = kw_test::Make_Temp_Folder("kwbrowser-home");
  ASSERT_FALSE(root.empty());
  const std::string home = root + "/home";
  std::filesystem::create_directories(home + "/Downloads");
  std::filesystem::create_directories(root + "/config");
  std::filesystem::create_directories(root + "/cache");
  std::filesystem::create_directories(root + "/data");
  kw_test::Write_File_Text(root + "/config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  kw_test::Write_File_Text(home + "/notes.txt", "ORIG");
  kw_test::Write_File_Text(home + "/keep.txt", "ORIGINAL");
  kw_test::Write_File_Text(home + "/.profile", "# the user's profile\n");
  kw_test::Write_File_Text(home + "/Downloads/notes.txt", "ORIG");
  // The cache folder is left out (the system's font and shader caches write there); what
  // the engine would keep of a page there is checked by name below.
  const std::vector<std::string> skip = {root + "/cache"};
  const std::map<std::string, std::string> before = Files_Under(root, skip);

  const std::vector<std::string> names = {"dropped.desktop", ".profile",        "notes.txt", "keep.txt",
                                          "../escape.txt",   "../../escape.txt", "new.bin"};
  struct Step {
    const char* Kind;  // frame, nav or link
    std::string Target;
    std::string Name;  // a link's download name
  };
  const std::vector<Step> steps = {
      {"frame", "/att/0", ""},         {"frame", "/att/6", ""},        {"frame", "/unknown", ""},
      {"nav", "/att/1", ""},           {"nav", "/att/2", ""},          {"nav", "/att/4", ""},
      {"nav", "/att/5", ""},           {"nav", "/page-att/3", ""},     {"nav", "/unknown", ""},
      {"link", "/plain.txt", "notes.txt"}, {"link", "/plain.txt", "../escape.txt"},
      {"link", "blob", "keep.txt"},    {"link", "blob", ".profile"},
  };
  std::string table;
  for (const Step& step : steps) {
    table += std::string("['") + step.Kind + "','" + step.Target + "','" + step.Name + "'],";
  }
  const std::string page = kw_test::Probe_Page(
      "Files", "<script>\nvar steps = [" + table +
                   "];\nvar next = 0;\n"
                   "function run() {\n"
                   "  if (next >= steps.length) return;\n"
                   "  var step = steps[next++];\n"
                   "  if (step[0] === 'frame') {\n"
                   "    var frame = document.createElement('iframe'); frame.src = step[1];\n"
                   "    document.body.appendChild(frame);\n"
                   "  } else if (step[0] === 'nav') {\n"
                   "    location.href = step[1];\n"
                   "  } else {\n"
                   "    var link = document.createElement('a');\n"
                   "    link.href = step[1] === 'blob' ? URL.createObjectURL(new Blob(['BLOB BYTES'],\n"
                   "        {type: 'application/octet-stream'})) : step[1];\n"
                   "    link.download = step[2]; document.body.appendChild(link); link.click();\n"
                   "  }\n"
                   "  setTimeout(run, 1000); }\n"
                   "setTimeout(run, 300);\n"
                   "// Site data: 4 MiB of local storage and 20 MiB in a database.\n"
                   "try { for (var i = 0; i < 4; i++) localStorage.setItem('k' + i, 'x'.repeat(1 << 20)); }\n"
                   "catch (e) {}\n"
                   "try { var request = indexedDB.open('fill', 1);\n"
                   "  request.onupgradeneeded = function() { request.result.createObjectStore('s'); };\n"
                   "  request.onsuccess = function() {\n"
                   "    var store = request.result.transaction('s', 'readwrite').objectStore('s');\n"
                   "    for (var i = 0; i < 20; i++) store.put('y'.repeat(1 << 20), i); };\n"
                   "} catch (e) {}\n"
                   "function allStarted() { return next >= steps.length; }\n"
                   "</script>");
  ASSERT_TRUE(Peer.Start(AF_INET, [&](const kw_test::ScriptedHttpPeer::Request& request)
                                      -> kw_test::ScriptedHttpPeer::Reply {
    const std::string path = Path_Of(request);
    using Peer_t = kw_test::ScriptedHttpPeer;
    if (path == "/files.html") return Page(page);
    for (const char* prefix : {"/att/", "/page-att/"}) {
      if (path.rfind(prefix, 0) != 0) continue;
      const size_t index = size_t(std::atoi(path.c_str() + std::strlen(prefix)));
      if (index >= names.size()) return Not_Found();
      const bool typed = std::strcmp(prefix, "/page-att/") == 0;
      const std::string body(index == 0 ? 1050000 : 200000, typed ? 'H' : 'D');
      return {Peer_t::Whole_Reply(body, "200 OK",
                                  std::string("Content-Type: ") +
                                      (typed ? "text/html" : "application/octet-stream") +
                                      "\r\nContent-Disposition: attachment; filename=\"" +
                                      names[index] + "\"\r\n"),
              Peer_t::After::CLOSE};
    }
    if (path == "/unknown") {
      return {Peer_t::Whole_Reply(std::string(200000, 'U'), "200 OK",
                                  "Content-Type: application/x-kw-unknown\r\n"),
              Peer_t::After::CLOSE};
    }
    if (path == "/plain.txt") {
      return {Peer_t::Whole_Reply("SERVED BYTES\n", "200 OK", "Content-Type: text/plain\r\n"),
              Peer_t::After::CLOSE};
    }
    return Not_Found();
  }));

  const ProbeRun run = Probe({"watch", Url("/files.html"), "allStarted", std::to_string(steps.size()), "40000"},
                             {"HOME=" + home, "XDG_CONFIG_HOME=" + root + "/config",
                              "XDG_CACHE_HOME=" + root + "/cache", "XDG_DATA_HOME=" + root + "/data"});
  EXPECT_TRUE(run.Exited && run.Status == 0) << run.Output;
  EXPECT_EQ(Probe_Field(run.Output, "done"), 1) << run.Output;
  EXPECT_GE(Probe_Field(run.Output, "decisions"), long(steps.size())) << run.Output;
  // The replies were served: the engine had them to save.
  bool served = false;
  for (const auto& request : Peer.Requests()) served = served || Path_Of(request) == "/att/0";
  EXPECT_TRUE(served);
  const std::map<std::string, std::string> after = Files_Under(root, skip);
  for (const auto& [path, bytes] : after) {
    const auto was = before.find(path);
    EXPECT_TRUE(was != before.end() && was->second == bytes) << "made or changed: " << path;
  }
  for (const auto& [path, bytes] : before) EXPECT_EQ(after.count(path), 1u) << "gone: " << path;
  // Nor does the engine keep the page's cache under the program's name.
  for (const auto& [path, bytes] : Files_Under(root + "/cache", {}))
    EXPECT_EQ(path.find("kw_browser_probe"), std::string::npos) << "made: " << path;
  Peer.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

// Print never runs a dialog: a page printing after its load, one printing again after
// each answer, and a script call whose function prints; the pump and the call stay
// within their bounds and no window appears.
TEST_F(ChildBrowserTest, PrintRunsNoDialogOnTheBrowserThread) {
  const std::string script =
      "<script>\nvar printed = 0;\n"
      "function printOnce() { window.print(); ++printed; }\n"
      "function printAgain() { window.print(); ++printed; setTimeout(printAgain, 0); }\n"
      "if (location.search === '?once') setTimeout(printOnce, 500);\n"
      "if (location.search === '?again') setTimeout(printAgain, 500);\n"
      "function printedOnce() { return printed >= 1; }\n"
      "function printedFive() { return printed >= 5; }\n"
      "function printThenTrue() { window.print(); return true; }\n"
      "</script>";
  ASSERT_TRUE(Peer.Start(AF_INET, [&](const kw_test::ScriptedHttpPeer::Request& request) {
    return Path_Of(request) == "/print.html" ? Page(kw_test::Probe_Page("Print", script)) : Not_Found();
  }));
  struct Case {
    const char* Query;
    const char* Function;
    const char* Decisions;
  };
  const Case cases[] = {{"?once", "printedOnce", "1"}, {"?again", "printedFive", "5"}, {"", "printThenTrue", "1"}};
  for (const Case& c : cases) {
    const ProbeRun run = Probe({"watch", Url("/print.html") + c.Query, c.Function, c.Decisions, "30000"});
    EXPECT_TRUE(run.Exited && run.Status == 0) << c.Function << ": " << run.Output;
    EXPECT_EQ(Probe_Field(run.Output, "done"), 1) << c.Function << ": " << run.Output;
    // Far from a dialog's figure (until a person answers it).
    EXPECT_LT(Probe_Field(run.Output, "worst_service_ms"), 3000) << c.Function;
    EXPECT_LT(Probe_Field(run.Output, "worst_call_ms"), long(BROWSER_SCRIPT_TIMEOUT_MS)) << c.Function;
    EXPECT_EQ(Probe_Field(run.Output, "windows_added"), 0) << c.Function << ": " << run.Output;
    EXPECT_NE(run.Output.find("trace: Embedded browser: print refused\n"), std::string::npos) << run.Output;
  }
}

// The pop-up's shape for pages of many runs of opaque pixels, past what one request of
// rectangles holds, and for stripes that swap each frame: the probe lives, and the shape
// covers exactly the page's pixels that are not pure green.
TEST_F(ChildBrowserTest, AnyPagesShapeReachesTheServer) {
  ASSERT_TRUE(Peer.Start(AF_INET, [&](const kw_test::ScriptedHttpPeer::Request& request) {
    return Path_Of(request) == "/shape.html" ? Page(kw_test::Shape_Page()) : Not_Found();
  }));
  for (const char* runs : {"32765", "32766", "33690", "120400", "swap"}) {
    const std::string query = std::strcmp(runs, "swap") == 0 ? "" : std::string("?runs=") + runs;
    const ProbeRun run = Probe({"shape", Url("/shape.html") + query, runs});
    EXPECT_TRUE(run.Exited && run.Status == 0) << runs << ": " << run.Output;
    EXPECT_EQ(Probe_Field(run.Output, "match"), 1) << runs << ": " << run.Output;
  }
}

// What a page asks of the engine beyond its view: each is decided by the host, the page
// goes on answering, no window appears and the pump stays within its bound. A page
// reaches most of them on its own; where the engine wants a person's gesture, the
// program's own script call stands in for it.
TEST_F(ChildBrowserTest, TheHostDecidesWhatAPageAsksOfTheEngine) {
  kw_test::NginxTestPeer nginx;  // its HTTPS certificate is of a private authority
  ASSERT_TRUE(nginx.Start("fixed")) << "nginx did not start";
  nginx.Write_File("secure.html", kw_test::Probe_Page("Secure"));
  struct Case {
    const char* Name;
    std::string Body;
    const char* Function;
    const char* Trace;
  };
  const std::vector<Case> cases = {
      {"authentication", "<iframe src=\"/auth\"></iframe>", "giveTrue",
       "Embedded browser: authentication refused: 127.0.0.1\n"},
      {"window.close()",
       "<script>var closed = false;\n"
       "setTimeout(function () { window.close(); closed = true; }, 300);\n"
       "function closedAndHere() { return closed && document.title === 'Asks'; }</script>",
       "closedAndHere", "Embedded browser: window.close() ignored: the window stays\n"},
      {"certificate not trusted",
       "<script>setTimeout(function () { location.href = '" + nginx.Https_Url("/files/secure.html") +
           "'; }, 300);\n"
           "function stillHere() { return document.title === 'Asks'; }</script>",
       "stillHere", "Embedded browser: certificate not trusted, load refused: "},
      {"position",
       "<script>var answer = '';\n"
       "navigator.geolocation.getCurrentPosition(function () { answer = 'given'; },\n"
       "    function () { answer = 'refused'; });\n"
       "function refused() { return answer === 'refused'; }</script>",
       "refused", "Embedded browser: permission refused: "},
      {"permission state",
       "<script>var answer = '';\n"
       "navigator.permissions.query({name: 'geolocation'}).then(function (status) {\n"
       "    answer = status.state; });\n"
       "function refused() { return answer !== '' && answer !== 'granted'; }</script>",
       "refused", "Embedded browser: permission state answered: denied\n"},
      {"fullscreen",
       "<script>var asked = false;\n"
       "function askedBefore() { if (asked) return true; asked = true;\n"
       "  document.documentElement.requestFullscreen().catch(function () { }); return false; }</script>",
       "askedBefore", "Embedded browser: fullscreen refused\n"},
      {"file chooser",
       "<script>var asked = false;\n"
       "function chooserAsked() { if (!asked) { asked = true; var input = document.createElement('input');\n"
       "  input.type = 'file'; document.body.appendChild(input); input.click(); } return true; }</script>",
       "chooserAsked", "Embedded browser: file chooser refused\n"},
      {"leave-page dialog",
       "<script>window.addEventListener('beforeunload', function (e) {\n"
       "  e.preventDefault(); e.returnValue = 'stay'; });\n"
       "var asked = false;\n"
       "function leftOrLeave() { if (!asked) { asked = true; location.href = '/left.html'; } return false; }"
       "</script>",
       "leftOrLeave", "Embedded browser: leave-page dialog answered: leave\n"},
  };
  ASSERT_TRUE(Peer.Start(AF_INET, [&](const kw_test::ScriptedHttpPeer::Request& request)
                                      -> kw_test::ScriptedHttpPeer::Reply {
    const std::string path = Path_Of(request);
    if (path == "/auth") {
      return {kw_test::ScriptedHttpPeer::Whole_Reply("who?", "401 Unauthorized",
                                                     "WWW-Authenticate: Basic realm=\"kw\"\r\n"),
              kw_test::ScriptedHttpPeer::After::CLOSE};
    }
    if (path == "/left.html") {
      return Page(kw_test::Probe_Page("Left", "<script>function leftOrLeave() { return true; }</script>"));
    }
    if (path.rfind("/case/", 0) == 0) {
      const size_t index = size_t(std::atoi(path.c_str() + 6));
      if (index < cases.size()) return Page(kw_test::Probe_Page("Asks", cases[index].Body));
    }
    return Not_Found();
  }));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ProbeRun run = Probe({"watch", Url("/case/" + std::to_string(i)), c.Function, "1", "30000"});
    EXPECT_TRUE(run.Exited && run.Status == 0) << c.Name << ": " << run.Output;
    EXPECT_EQ(Probe_Field(run.Output, "done"), 1) << c.Name << ": " << run.Output;
    EXPECT_LT(Probe_Field(run.Output, "worst_service_ms"), 3000) << c.Name;
    EXPECT_EQ(Probe_Field(run.Output, "windows_added"), 0) << c.Name << ": " << run.Output;
    // The pop-up is still there, at its size.
    EXPECT_EQ(Probe_Field(run.Output, "width"), EmbeddedBrowser::DEFAULT_WIDTH) << c.Name;
    EXPECT_EQ(Probe_Field(run.Output, "height"), EmbeddedBrowser::DEFAULT_HEIGHT) << c.Name;
    EXPECT_NE(run.Output.find(std::string("trace: ") + c.Trace), std::string::npos) << c.Name << ": " << run.Output;
  }
}

}  // namespace