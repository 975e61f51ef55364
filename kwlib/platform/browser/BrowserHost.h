// The browser engine behind the embedded web browser: WebKitGTK (GTK 3) in an X11
// window. The only code of the library that touches GTK; nothing outside the browser
// links it, so the launcher never loads GTK.
//
// Start_Browser_Host makes the calling thread the browser thread: X11 only, GTK
// initialised once. Every other call belongs on that thread. Window handles are X
// window ids (0: none).
//
// One BrowserHostWindow is a top-level window (a borderless pop-up, or an XEmbed plug
// inside a foreign X window for a child) holding one web view. The engine's signals
// reach the owner through BrowserHostEvents: navigation and new-window decisions, load
// finished, the window's focus-out and destroy.
//
// The host decides everything else a page can ask of the engine, and nothing a page
// starts runs a dialog or a loop of its own on the browser thread. Each refusal traces
// one line beginning "Embedded browser: ":
//   - a response the view cannot show (a type it does not display, or one the server
//     marks as an attachment), in the page or in a frame: refused like a navigation
//     the host did not choose; the page stays. No view ever downloads: every download
//     the engine starts (a link's download attribute, a blob) is cancelled before it
//     has a destination, so no page writes a file.
//   - print: answered at once, nothing printed, no dialog.
//   - file and colour choosers, permission requests and queries, authentication,
//     fullscreen, desktop notifications: refused.
//   - leave-page dialogs: answered "leave" (the owner's navigation always goes on);
//     alert, confirm and prompt show inside the view, answered by the user there.
//   - window.close(): the window stays (the owner decides when it goes).
//   - TLS errors: the load is refused, the page shown stays; no certificate exception
//     is ever added.
//   - the web process ending: traced; the engine starts a new one for the page, the
//     window and its owner stay. Pointer events of the thread go first
// to the pointer hook while one is set (Set_Browser_Pointer_Hook), which passes each on
// or swallows it.
//
// Thread safety: none; the browser thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Types.h"

using BrowserWindowHandle = uint64_t;

// False without an X display or when called on another thread than the first
// successful call; says "Embedded browser unavailable" once through the platform
// notice in either case.
bool Start_Browser_Host();
// True on the thread the host started on.
bool Is_Browser_Host_Thread();
// Runs the thread's main context until nothing is pending or BROWSER_PUMP_BUDGET_MS
// have passed (a page that keeps sending work never holds the thread longer); what is
// left waits for the next pump. One event already being handled finishes first.
inline constexpr uint32_t BROWSER_PUMP_BUDGET_MS = 50;
void Pump_Browser_Host();
// The primary monitor's work area (the screen size the window is centred in).
void Get_Browser_Screen_Size(int32_t& width, int32_t& height);
// "file://..." gives its decoded local path (without query and fragment); false for
// anything else.
bool Browser_File_Url_To_Path(const KW_string& url, KW_string& path);

enum class BrowserPointerKind { LEFT_DOWN, MOVE, LEFT_UP };
// Root-window coordinates. Answers true to swallow the event.
using BrowserPointerHook = bool (*)(BrowserPointerKind kind, int32_t x, int32_t y);
// Null passes every event on.
void Set_Browser_Pointer_Hook(BrowserPointerHook hook);

// Test support: runs each time a script call's answer has been taken, in the same pump
// and before the waiting call sees it (null: nothing runs).
using BrowserCallAnsweredHook = void (*)();
void Set_Browser_Call_Answered_Hook(BrowserCallAnsweredHook hook);

class BrowserHostEvents {
 public:
  virtual ~BrowserHostEvents() = default;
  // A navigation (new_window false) or a request for a new window; true cancels.
  virtual bool On_Navigation(const KW_string& url, bool new_window) = 0;
  // A new-window request that was not cancelled: the view never opens a second view.
  virtual void On_New_Window_Allowed(const KW_string& url) = 0;
  virtual void On_Load_Finished() = 0;
  virtual void On_Focus_Out() = 0;
  virtual void On_Destroyed() = 0;
};

struct BrowserHostWindowSpec {
  KW_string ClassName;           // title and WM_CLASS
  BrowserWindowHandle Parent = 0;  // 0: a pop-up
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  KW_string UserStyleSheet;  // added at author level; the page's own rules still win
  bool ColourKey = false;    // pure green (0, 255, 0) is see-through
};

// The step at which making a window failed, and that step's error: for the display an
// errno value (EPERM off the browser thread, ENXIO without a display), for the window
// the X error code (BadWindow for a parent that does not exist), for the view an errno
// value.
enum class BrowserCreateStep { NONE, DISPLAY, WINDOW, VIEW };
struct BrowserCreateError {
  BrowserCreateStep Step = BrowserCreateStep::NONE;
  int Code = 0;
};
const char* Browser_Create_Step_Name(BrowserCreateStep step);

class BrowserHostWindow {
 public:
  // Null when the window or its view cannot be made; error (optional) then says why.
  static std::unique_ptr<BrowserHostWindow> Create(const BrowserHostWindowSpec& spec,
                                                   BrowserHostEvents* events,
                                                   BrowserCreateError* error = nullptr);
  ~BrowserHostWindow();
  BrowserHostWindow(const BrowserHostWindow&) = delete;
  BrowserHostWindow& operator=(const BrowserHostWindow&) = delete;

  BrowserWindowHandle Window() const;
  BrowserWindowHandle View_Window() const;
  // 0 hides; 2, 6, 7 and 11 iconify; 3 maximises; others show.
  void Show(int32_t show_command);
  // Raises a child above its siblings.
  void Raise();
  void Hide();
  void Navigate(const KW_string& url);
  // The window's place in root coordinates and its size.
  void Get_Rect(int32_t& left, int32_t& top, int32_t& width, int32_t& height) const;
  void Move(int32_t left, int32_t top, int32_t width, int32_t height);
  // Rebuilds the see-through shape when the page repainted since the last rebuild.
  void Update_Colour_Key();
  // Draws the view into a cairo context.
  void Draw(void* cairo_context);
  // Null stops the events. The window is destroyed with the object.
  void Set_Events(BrowserHostEvents* events);

  enum class CallOutcome { FAILED, BOOLEAN, OTHER };
  struct CallResult {
    CallOutcome Outcome = CallOutcome::FAILED;
    bool Boolean = false;
  };
  // Calls the page's global function by name, the arguments passed as string values,
  // waiting at most timeout_ms while the main context runs. No such function, an
  // exception or the time limit: FAILED.
  CallResult Call_Function(const KW_string& name, const std::vector<KW_string>& arguments,
                           uint32_t timeout_ms);

  struct Impl;

 private:
  explicit BrowserHostWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> Body;
};
