// A process of its own for the embedded browser's tests that need one: a screen of
// another size, or no display at all. Prints one line of results.
//
//   browser_probe place <start url>   pop-up placement: "left=<x> top=<y> width=<w> height=<h>"
//   browser_probe nodisplay           without a display: "init=<0|1> init=<0|1> notices=<n>"
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/Notice.h"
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "place") == 0) return Place(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "nodisplay") == 0) return No_Display();
  std::fprintf(stderr, "usage: browser_probe place <start url> | nodisplay\n");
  return 1;
}
