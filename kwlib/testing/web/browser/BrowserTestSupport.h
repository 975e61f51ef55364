// Test support for the embedded browser: the per-process virtual display, the test's own
// X connection (screenshots of the root window, pointer input through XTest, windows
// of the test's own), and pages written into the program's folder.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <unistd.h>
// Xlib's short macros clash with the test framework's names.
#undef None
#undef Bool
#undef Status
#undef True
#undef False
#undef Success
#undef Always

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "KWDebug/DebugOutput.h"
#include "testing/TestDeadlines.h"
#include "testing/XvfbTestPeer.h"
#include "web/browser/EmbeddedBrowser.h"

namespace browser_test {

// One display per test process, 1024 x 768: the engine binds to the first it opens.
// It is stopped at exit, after the exit work of everything made once it ran (the
// engine's included): exit handlers run in the reverse order of their registration.
inline kw_test::XvfbTestPeer& Display_Peer() {
  static kw_test::XvfbTestPeer* peer = [] {
    kw_test::Prepare_Browser_Test_Environment();
    auto* started = new kw_test::XvfbTestPeer;
    if (started->Start(1024, 768)) setenv("DISPLAY", started->Display.c_str(), 1);
    std::atexit([] { Display_Peer().Stop(); });
    return started;
  }();
  return *peer;
}

// Services the browser until done() holds or the deadline for another process passes.
inline bool Service_Until(const std::function<bool()>& done) {
  return test_wait::Until(
      [&] {
        EmbeddedBrowser::Get().Service();
        return done();
      },
      test_wait::PROCESS_EVENT);
}

struct Rgb {
  int R = 0;
  int G = 0;
  int B = 0;
  bool operator==(const Rgb& other) const {
    return R == other.R && G == other.G && B == other.B;
  }
};

inline std::ostream& operator<<(std::ostream& out, const Rgb& colour) {
  return out << "(" << colour.R << ", " << colour.G << ", " << colour.B << ")";
}

// The test's own connection to the display.
class X11Connection {
 public:
  X11Connection() : Connection(XOpenDisplay(Display_Peer().Display.c_str())) {}
  ~X11Connection() {
    if (Connection == nullptr) return;
    for (::Window window : Windows) XDestroyWindow(Connection, window);
    XCloseDisplay(Connection);
  }
  X11Connection(const X11Connection&) = delete;
  X11Connection& operator=(const X11Connection&) = delete;

  ::Display* Get() const { return Connection; }
  ::Window Root() const { return DefaultRootWindow(Connection); }

  // A pixel of the screen as it is shown (XGetImage of the root window).
  Rgb Screen_Pixel(int x, int y) const {
    XImage* image = XGetImage(Connection, Root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return Rgb{-1, -1, -1};
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return Rgb{int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF)};
  }

  void Set_Root_Colour(unsigned long rgb) {
    XSetWindowBackground(Connection, Root(), rgb);
    XClearWindow(Connection, Root());
    XSync(Connection, 0);
  }

  // The window's place relative to the root, and its size; false when it is gone.
  bool Geometry(::Window window, int& x, int& y, int& width, int& height) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(Connection, window, &attributes) == 0) return false;
    ::Window child = 0;
    XTranslateCoordinates(Connection, window, Root(), 0, 0, &x, &y, &child);
    width = attributes.width;
    height = attributes.height;
    return true;
  }

  bool Is_Viewable(::Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(Connection, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

  ::Window Parent_Of(::Window window) const {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(Connection, window, &root, &parent, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    return parent;
  }

  // The top-most child of a window (XQueryTree lists them bottom to top).
  ::Window Top_Child(::Window window) const {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(Connection, window, &root, &parent, &children, &count) == 0) return 0;
    const ::Window top = count > 0 ? children[count - 1] : 0;
    if (children != nullptr) XFree(children);
    return top;
  }

  // Mapped windows directly under the root.
  int Mapped_Top_Level_Count() const {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(Connection, Root(), &root, &parent, &children, &count) == 0) return -1;
    int mapped = 0;
    for (unsigned int i = 0; i < count; ++i) mapped += Is_Viewable(children[i]) ? 1 : 0;
    if (children != nullptr) XFree(children);
    return mapped;
  }

  // A plain mapped window of the test's, destroyed with the connection.
  ::Window Make_Window(int x, int y, int width, int height, unsigned long background) {
    const ::Window window = XCreateSimpleWindow(Connection, Root(), x, y, unsigned(width),
                                                unsigned(height), 0, 0, background);
    XMapWindow(Connection, window);
    XSync(Connection, 0);
    Windows.push_back(window);
    return window;
  }

  void Pointer_To(int x, int y) {
    XTestFakeMotionEvent(Connection, -1, x, y, 0);
    XSync(Connection, 0);
  }
  void Button(unsigned int button, bool down) {
    XTestFakeButtonEvent(Connection, button, down ? 1 : 0, 0);
    XSync(Connection, 0);
  }

 private:
  ::Display* Connection;
  std::vector<::Window> Windows;
};

// Pages written into a folder under the program's folder, removed afterwards.
class LocalPages {
 public:
  explicit LocalPages(const std::string& folder_name) : Name(folder_name) {
    KW_string program;
    Get_Program_Folder(program);
    Program = program;
    std::filesystem::create_directories(Program + Name);
  }
  ~LocalPages() {
    std::error_code ignored;
    std::filesystem::remove_all(Program + Name, ignored);
  }
  LocalPages(const LocalPages&) = delete;
  LocalPages& operator=(const LocalPages&) = delete;

  void Write(const std::string& file, const std::string& text) {
    std::ofstream(Program + Name + "/" + file, std::ios::binary) << text;
  }
  // Relative to the program's folder.
  std::string Relative_Path(const std::string& file) const { return Name + "/" + file; }
  std::string File_Url(const std::string& file) const {
    return "file://" + Program + Name + "/" + file;
  }

  std::string Program;

 private:
  std::string Name;
};

}  // namespace browser_test
