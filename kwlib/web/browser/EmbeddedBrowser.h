// EmbeddedBrowser: a web page inside the game's process, shown by the browser engine
// of the platform layer in an X11 window.
//
// Either a borderless pop-up, centred on the primary monitor's work area, that the user
// drags with the left button and whose pure-green (0, 255, 0) pixels are see-through,
// or a child placed at (left, top) inside an X window the caller gives (window handles
// are X window ids). The start page is a web address or a path relative to the
// program's folder. The navigation check keeps listed pages in the browser, runs
// registered path callbacks in place of their pages and hands pages that ask for a new
// window to the web loader (a child lets them through to the desktop's url opener); the
// view itself never opens a second window. Once the page has loaded, the script caller
// calls the page's functions.
//
// One static instance (Get). Everything runs on the thread of the first successful
// Init, which must call Service regularly. Without an X display Init returns false.
// Shutdown off that thread (the static destructor at exit) only marks shut down.
//
// Pages that ask for a new window go to the web loader's launch (a child's to the url
// opener) on the browser thread, which waits there for the url opener's verdict: the
// thread may block for up to OPEN_URL_WAIT_MS (5 s, platform/OpenUrl.h) per such page.
// A page may ask without a click, so at most NEW_WINDOWS_PER_MINUTE requests of any
// minute since Init are handed on; each one past that is dropped with the trace
// "Embedded browser: new window dropped (more than %d a minute): %s\n".
//
// Service pumps for at most BROWSER_PUMP_BUDGET_MS (platform/browser/BrowserHost.h) plus
// the event being handled then; a new-window request adds the url opener's wait. Nothing
// a page starts (print, dialogs, downloads) runs a loop of its own on this thread.
//
// A failed Init traces "CreateWindow failed with error %d - the %s step failed" with the
// step (display, window, view) and its error (BrowserCreateError).
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/DynamicArray.h"
#include "KWCore/KWTime.h"
#include "platform/Types.h"
#include "platform/browser/BrowserHost.h"

class BrowserSiteClass;
class BrowserScriptClass;
class BrowserWindowEvents;

struct BrowserPassThroughRect {
  int32_t X = 0;
  int32_t Y = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

struct BrowserPathCallback {
  void (*Callback)() = nullptr;
  KW_wstring Path;
};

// The window procedure's messages.
enum class BrowserWindowMessage { CREATE, DESTROY, DEACTIVATE };

class EmbeddedBrowser {
 public:
  static constexpr int32_t DEFAULT_WIDTH = 600;
  static constexpr int32_t DEFAULT_HEIGHT = 800;
  static constexpr int32_t DRAG_THRESHOLD = 4;
  static constexpr uint64_t SERVICE_INTERVAL_MS = 16;
  static constexpr uint64_t SLOW_SERVICE_MS = 33;
  static constexpr int32_t NEW_WINDOWS_PER_MINUTE = 6;

  EmbeddedBrowser();
  ~EmbeddedBrowser();
  EmbeddedBrowser(const EmbeddedBrowser&) = delete;
  EmbeddedBrowser& operator=(const EmbeddedBrowser&) = delete;

  // The process's one instance.
  static EmbeddedBrowser& Get();

  // module_instance is unused here (kept for callers). parent 0 makes a pop-up.
  bool Init(void* module_instance, const char* class_name, const char* start_url,
            int32_t show_command, BrowserWindowHandle parent);
  void Shutdown();
  // Pumps the thread's events at most every 16 ms (true at once when called sooner);
  // true when a pump took 33 ms or more.
  bool Service();
  void Hide();

  BrowserWindowHandle Get_Window() const { return Window; }
  bool Is_Page_Loaded() const { return PageLoaded; }
  void Set_Size(int32_t width, int32_t height);
  void Set_Position(int32_t left, int32_t top);
  bool Navigate(BrowserWindowHandle window, const KW_wstring& url);
  BrowserWindowHandle Get_Browser_Window() const;
  // The view adds no frame: the inputs come back.
  void Client_To_Window(int32_t client_width, int32_t client_height, int32_t& window_width,
                        int32_t& window_height) const;
  // Draws the loaded page into a cairo context; false in every case.
  bool Draw_Document(void* cairo_context);
  KW_wstring Get_Module_Path(const KW_wstring& relative_path);

  void Add_Path_Callback(const BrowserPathCallback& entry);
  void Add_Allowed_Path(const char* path);
  void Add_Second_List_Path(const char* path);
  void Add_Third_List_Path(const char* path);
  // An area, relative to the window's top-left corner, where a left click never starts
  // a drag.
  void Add_Pass_Through_Rect(int32_t x, int32_t y, int32_t width, int32_t height);

  // Null until Init.
  BrowserScriptClass* Get_Script_Caller() const { return ScriptCaller.get(); }

 private:
  friend bool Browser_Navigation_Check(const KW_wstring& url, bool new_window);
  friend void Browser_Document_Complete();
  friend bool Browser_Mouse_Hook(BrowserPointerKind kind, int32_t x, int32_t y);
  friend int32_t Browser_Window_Proc(BrowserWindowMessage message);
  friend class EmbeddedBrowserTestAccess;
  friend class BrowserWindowEvents;

  // True while fewer than NEW_WINDOWS_PER_MINUTE requests were handed on in the last
  // minute (and counts this one); otherwise traces the drop.
  bool Admit_New_Window(const KW_wstring& url);

  bool Create_Control(BrowserWindowHandle parent, BrowserCreateError& error);
  bool Advise_Events();
  void Unadvise_Events();
  void Release_Host_Objects();

  BrowserWindowHandle Window = 0;
  BrowserWindowHandle ParentWindow = 0;
  KW_wstring StartUrl;
  KW_wstring ClassName;
  KW_wstring ProgramFolder;
  int32_t Width = DEFAULT_WIDTH;
  int32_t Height = DEFAULT_HEIGHT;
  int32_t Left = 0;
  int32_t Top = 0;
  KWTimeType LastServiceTime;
  KWTimeType NewWindowTimes[NEW_WINDOWS_PER_MINUTE];  // the last ones handed on, oldest first
  int32_t NewWindowCount = 0;
  uint32_t EventCookie = 0;
  bool Dragging = false;
  bool DragArmed = false;
  bool Initialised = false;
  bool PageLoaded = false;
  bool ChildWindow = false;
  bool ShutDown = false;
  int32_t DragOriginX = 0;
  int32_t DragOriginY = 0;
  bool MouseHook = false;
  DynamicArrayClass<BrowserPassThroughRect> PassThroughRects;
  DynamicArrayClass<BrowserPathCallback> PathCallbacks;
  DynamicArrayClass<KW_wstring> AllowedPaths;
  DynamicArrayClass<KW_wstring> SecondListPaths;
  DynamicArrayClass<KW_wstring> ThirdListPaths;
  std::unique_ptr<BrowserSiteClass> Site;
  std::unique_ptr<BrowserHostWindow> Control;
  std::shared_ptr<BrowserScriptClass> ScriptCaller;  // shared: a waiting call keeps it alive
  std::unique_ptr<BrowserWindowEvents> Events;
};

// The free functions the window and the host objects call; they work on the static
// instance.
bool Browser_Navigation_Check(const KW_wstring& url, bool new_window);
void Browser_Document_Complete();
bool Browser_Mouse_Hook(BrowserPointerKind kind, int32_t x, int32_t y);
int32_t Browser_Window_Proc(BrowserWindowMessage message);
