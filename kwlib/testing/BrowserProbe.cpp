// A process of its own for the embedded browser's tests that need one: a screen of
// another size, or no display at all. Prints one line of results.
//
//   browser_probe place <start url>   pop-up placement: "left=<x> top=<y> width=<w> height=<h>"
//   browser_probe nodisplay           without a display: "init=<0|1> init=<0|1> notices=<n>"
//   browser_probe watch <start url> <function> <decisions> <limit ms>
//       a pop-up on the page, serviced every 16 ms until the page's function ("-":
//       none) answers true and the host has traced at least <decisions> lines of its
//       own (or the
//       limit passes), then 500 ms more: "done=<0|1> worst_service_ms=<n>
//       worst_call_ms=<n> windows_added=<n> decisions=<n> width=<n> height=<n>" (the
//       pop-up's size then, -1 when it is gone), then each of the host's lines as
//       "trace: <line>"
//   browser_probe shape <start url> <runs | swap>
//       the pop-up's shape against the page's pure green: the page (BrowserTestPages.h
//       Shape_Page) draws <runs> runs of other pixels, or swaps its stripes each frame
//       until stopped; waits until the window's shape (XShapeGetRectangles) covers
//       exactly the pixels that are not green: "match=<0|1> rectangles=<n>"
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/StringConvert.h"
#include "platform/Messages.h"
#include "platform/Notice.h"
#include "testing/BrowserTestPages.h"
#include "web/browser/BrowserScript.h"
#include "web/browser/EmbeddedBrowser.h"

namespace {

int Notices = 0;

int Place(const char* start_url) {
  EmbeddedBrowser& browser = EmbeddedBrowser::Get();
  if (!browser.Init(nullptr, "KWBrowserProbe", start_url, 5, 0)) return 2;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const Window window = Window(browser.Get_Window());
  while (std::chrono::steady_clock::now() < deadline) {
    browser.Service();
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      int x = 0;
      int y = 0;
      Window child = 0;
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
      std::printf("left=%d top=%d width=%d height=%d\n", x, y, attributes.width,
                  attributes.height);
      std::fflush(stdout);
      XCloseDisplay(display);
      browser.Shutdown();
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  XCloseDisplay(display);
  return 4;
}

int No_Display() {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  Set_Platform_Notice_Hook([](const char* text) {
    if (std::strcmp(text, "Embedded browser unavailable") == 0) ++Notices;
  });
  EmbeddedBrowser& browser = EmbeddedBrowser::Get();
  const bool first = browser.Init(nullptr, "KWBrowserProbe", "pages/index.html", 5, 0);
  const bool second = browser.Init(nullptr, "KWBrowserProbe", "pages/index.html", 5, 0);
  std::printf("init=%d init=%d notices=%d\n", first ? 1 : 0, second ? 1 : 0, Notices);
  std::fflush(stdout);
  return 0;
}

using Clock = std::chrono::steady_clock;

std::vector<std::string> HostLines;

void Capture_Host_Lines() {
  Set_Debug_Print_Capture_For_Tests([](uint32_t, int32_t, const char* text) {
    if (std::strncmp(text, "Embedded browser: ", 18) == 0) HostLines.emplace_back(text);
  });
}

int Mapped_Top_Levels(Display* display) {
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return -1;
  }
  int mapped = 0;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      ++mapped;
    }
  }
  if (children != nullptr) XFree(children);
  return mapped;
}

// Starts the pop-up and services it until its page has loaded and it is shown.
bool Start_Shown(const char* start_url, Display* display) {
  EmbeddedBrowser& browser = EmbeddedBrowser::Get();
  if (!browser.Init(nullptr, "KWBrowserProbe", start_url, 5, 0)) return false;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    browser.Service();
    XWindowAttributes attributes{};
    if (browser.Is_Page_Loaded() &&
        XGetWindowAttributes(display, Window(browser.Get_Window()), &attributes) != 0 &&
        attributes.map_state == IsViewable) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

long Milliseconds(Clock::duration duration) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

int Watch(const char* start_url, const char* function, size_t decisions, long limit_ms) {
  Capture_Host_Lines();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  if (!Start_Shown(start_url, display)) return 2;
  EmbeddedBrowser& browser = EmbeddedBrowser::Get();
  const int windows_before = Mapped_Top_Levels(display);
  Clock::duration worst_service{};
  Clock::duration worst_call{};
  bool done = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  auto next_call = Clock::now();
  auto settled = Clock::time_point::max();
  while (Clock::now() < std::min(deadline, settled)) {
    const auto before = Clock::now();
    browser.Service();
    worst_service = std::max(worst_service, Clock::now() - before);
    if (!done && Clock::now() >= next_call && browser.Get_Script_Caller() != nullptr) {
      const auto call_start = Clock::now();
      const bool answered = std::strcmp(function, "-") == 0 ||
                            browser.Get_Script_Caller()->Call_Function(function);
      worst_call = std::max(worst_call, Clock::now() - call_start);
      next_call = Clock::now() + std::chrono::milliseconds(100);
      if (answered && HostLines.size() >= decisions) {
        done = true;
        settled = Clock::now() + std::chrono::milliseconds(500);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const int windows_after = Mapped_Top_Levels(display);
  XWindowAttributes attributes{};
  const bool there = XGetWindowAttributes(display, Window(browser.Get_Window()), &attributes) != 0 &&
                     attributes.map_state == IsViewable;
  std::printf("done=%d worst_service_ms=%ld worst_call_ms=%ld windows_added=%d decisions=%zu "
              "width=%d height=%d\n",
              done ? 1 : 0, Milliseconds(worst_service), Milliseconds(worst_call),
              windows_after - windows_before, HostLines.size(), there ? attributes.width : -1,
              there ? attributes.height : -1);
  for (const std::string& line : HostLines) std::printf("trace: %s", line.c_str());
  std::fflush(stdout);
  browser.Shutdown();
  XCloseDisplay(display);
  return 0;
}

// The window's shape, as covered pixels of a width x height grid.
std::vector<bool> Shape_Pixels(Display* display, Window window, int width, int height,
                               int& rectangle_count) {
  std::vector<bool> covered(size_t(width) * size_t(height), false);
  int count = 0;
  int ordering = 0;
  XRectangle* rectangles =
      XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  rectangle_count = count;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rectangles[i];
    for (int y = std::max(0, int(r.y)); y < std::min(height, r.y + int(r.height)); ++y) {
      for (int x = std::max(0, int(r.x)); x < std::min(width, r.x + int(r.width)); ++x) {
        covered[size_t(y) * size_t(width) + size_t(x)] = true;
      }
    }
  }
  if (rectangles != nullptr) XFree(rectangles);
  return covered;
}

int Shape(const char* start_url, const char* what) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 3;
  if (!Start_Shown(start_url, display)) return 2;
  EmbeddedBrowser& browser = EmbeddedBrowser::Get();
  const int width = EmbeddedBrowser::DEFAULT_WIDTH;
  const int height = EmbeddedBrowser::DEFAULT_HEIGHT;
  std::vector<bool> expected;
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  if (std::strcmp(what, "swap") == 0) {
    // Swapping each frame for a while, then still on the stripes of the odd columns.
    const KW_wstring frames = u"60";
    bool swapped = false;
    while (!swapped && Clock::now() < deadline) {
      browser.Service();
      swapped = browser.Get_Script_Caller()->Call_Function("framesAtLeast", frames);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!swapped || !browser.Get_Script_Caller()->Call_Function("stopSwapping")) return 4;
    expected = kw_test::Shape_Page_Opaque(width, height, -1);
  } else {
    expected = kw_test::Shape_Page_Opaque(width, height, std::atol(what));
  }
  int rectangles = 0;
  bool match = false;
  while (!match && Clock::now() < deadline) {
    browser.Service();
    match = Shape_Pixels(display, Window(browser.Get_Window()), width, height, rectangles) ==
            expected;
    if (!match) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("match=%d rectangles=%d\n", match ? 1 : 0, rectangles);
  std::fflush(stdout);
  browser.Shutdown();
  XCloseDisplay(display);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "place") == 0) return Place(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "nodisplay") == 0) return No_Display();
  if (argc == 6 && std::strcmp(argv[1], "watch") == 0) {
    return Watch(argv[2], argv[3], size_t(std::atol(argv[4])), std::atol(argv[5]));
  }
  if (argc == 4 && std::strcmp(argv[1], "shape") == 0) return Shape(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: browser_probe place <start url> | nodisplay | watch <start url> "
               "<function> <decisions> <limit ms> | shape <start url> <runs | swap>\n");
  return 1;
}
