// The embedded browser's window, drag, navigation check and pump.
//
// The engine's window and view come from the platform layer as one BrowserHostWindow
// (the "control"); its events reach the site's dispatch (navigation, new window, load
// finished) and the window procedure (focus lost, destroyed) through
// BrowserWindowEvents. Pointer events of the browser thread pass the mouse hook first,
// which drags a pop-up and swallows the moves while it does.
#include "web/browser/EmbeddedBrowser.h"

#include <algorithm>
#include <cstdlib>

#include "KWCore/StringConvert.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/DebugOutput.h"
#include "platform/Messages.h"
#include "platform/OpenUrl.h"
#include "web/browser/BrowserScript.h"
#include "web/WebLoader.h"
#include "web/browser/BrowserSite.h"

namespace {

constexpr int32_t SW_SHOWNORMAL = 1;
const KW_wstring FILE_SCHEME = u"file://";

// The hook and the site's callbacks are plain function pointers without a context argument, so
// they all reach the browser through this one object.
EmbeddedBrowser TheBrowser;

KW_string To_UTF8(const KW_wstring& text) {
  KW_string narrow;
  Wide_To_UTF8(narrow, text);
  return narrow;
}

KW_wstring To_Wide(const char* text) {
  KW_wstring wide;
  UTF8_To_Wide(wide, text);
  return wide;
}

// The system's own path texts use '\'.
KW_wstring Forward_Slashes(KW_wstring path) {
  std::replace(path.begin(), path.end(), u'\\', u'/');
  return path;
}

// A match further inside the text does not count, only one at its very start.
bool Begins_With(const KW_wstring& text, const KW_wstring& prefix) {
  return String_Find(text, prefix, true, true) == 0;
}

}  // namespace

// The control's events: navigation and load to the site's dispatch, window events to
// the window procedure.
class BrowserWindowEvents : public BrowserHostEvents {
 public:
  explicit BrowserWindowEvents(BrowserSiteClass& site) : Site(site) {}

  bool On_Navigation(const KW_string& url, bool new_window) override {
    BrowserEventParams params;
    params.Url = url;
    Site.Invoke(new_window ? DISPID_NEWWINDOW3 : DISPID_BEFORENAVIGATE2, params);
    // True cancels. The parameters start with Cancel false, so an event that nobody answers goes
    // ahead.
    return params.Cancel;
  }
  void On_New_Window_Allowed(const KW_string& url) override {
    KW_wstring wide;
    UTF8_To_Wide(wide, url);
    // A pop-up counts its new windows in Browser_Navigation_Check and cancels them there. For a
    // child window that check returns before counting, so the same limit is applied here.
    if (EmbeddedBrowser::Get().Admit_New_Window(wide)) Open_Url(url);
  }
  void On_Load_Finished() override {
    BrowserEventParams params;
    Site.Invoke(DISPID_DOCUMENTCOMPLETE, params);
  }
  void On_Focus_Out() override { Browser_Window_Proc(BrowserWindowMessage::DEACTIVATE); }
  void On_Destroyed() override { Browser_Window_Proc(BrowserWindowMessage::DESTROY); }

 private:
  // Only a reference: the site must outlive this object, which Release_Host_Objects sees to by its
  // order.
  BrowserSiteClass& Site;
};

EmbeddedBrowser::EmbeddedBrowser() : LastServiceTime(Get_Current_Time()) {}

EmbeddedBrowser::~EmbeddedBrowser() { Shutdown(); }

EmbeddedBrowser& EmbeddedBrowser::Get() { return TheBrowser; }

bool EmbeddedBrowser::Init(void* module_instance, const char* class_name, const char* start_url,
                           int32_t show_command, BrowserWindowHandle parent) {
  (void)module_instance;
  if (!Start_Browser_Host()) return false;

  ClassName = To_Wide(class_name);
  // The site has to exist before Create_Control, because Advise_Events fails without one.
  Site = std::make_unique<BrowserSiteClass>(ClassName);
  ScriptCaller = std::make_shared<BrowserScriptClass>();
  Site->Set_Navigation_Callback(Browser_Navigation_Check);
  Site->Set_Document_Complete_Callback(Browser_Document_Complete);

  // Set ahead of Create_Control, which chooses the window's position by it.
  ChildWindow = parent != 0;
  NewWindowCount = 0;
  BrowserCreateError error;
  if (!Create_Control(parent, error)) {
    Debug_Printf("CreateWindow failed with error %d - the %s step failed\n", error.Code,
                 Browser_Create_Step_Name(error.Step));
    ChildWindow = false;
    // Shutdown skips the release while Initialised is false, so a failed start cleans up here.
    Release_Host_Objects();
    return false;
  }

  // Stored before navigating, as Browser_Navigation_Check compares the first navigation with it.
  StartUrl = To_Wide(start_url);
  const KW_string narrow_start = start_url != nullptr ? start_url : "";
  // A secure address is a web address as well.
  const bool web_address = narrow_start.find("http://") != KW_string::npos ||
                           narrow_start.find("https://") != KW_string::npos;
  Navigate(Window, web_address ? StartUrl : FILE_SCHEME + Get_Module_Path(StartUrl));

  if (ChildWindow) {
    Control->Show(SW_SHOWNORMAL);
    ParentWindow = parent;
    Control->Raise();
  } else {
    Control->Show(show_command);
    // Only a pop-up can be dragged, so a child window leaves the pointer hook alone.
    Set_Browser_Pointer_Hook(Browser_Mouse_Hook);
    MouseHook = true;
  }
  Initialised = true;
  ShutDown = false;
  return true;
}

// Makes the window, records its handle and only then attaches the events, so no event arrives
// before Window is set. ChildWindow, the size and the position must be final by now.
bool EmbeddedBrowser::Create_Control(BrowserWindowHandle parent, BrowserCreateError& error) {
  BrowserHostWindowSpec spec;
  spec.ClassName = To_UTF8(ClassName);
  spec.Parent = parent;
  spec.Width = Width;
  spec.Height = Height;
  spec.UserStyleSheet = BrowserSiteClass::Get_Host_Info().StyleSheet;
  if (ChildWindow) {
    spec.Left = Left;
    spec.Top = Top;
  } else {
    int32_t screen_width = 0;
    int32_t screen_height = 0;
    Get_Browser_Screen_Size(screen_width, screen_height);
    // Centres the pop-up. A width of 800 on a screen of 1920 gives 560; a window wider than the
    // screen gives 0 and not a negative position.
    spec.Left = (std::max(screen_width, Width) - Width) / 2;
    spec.Top = (std::max(screen_height, Height) - Height) / 2;
    spec.ColourKey = true;
    Debug_Printf("EmbeddedBrowser::Init. WindowWidth=%d, WindowHeight=%d, window_left=%d, "
                 "window_top=%d\n",
                 Width, Height, spec.Left, spec.Top);
  }
  Control = BrowserHostWindow::Create(spec, nullptr, &error);
  if (Control == nullptr) return false;
  // Has to follow the assignment of Control, from which the window procedure takes the handle.
  Browser_Window_Proc(BrowserWindowMessage::CREATE);
  return Advise_Events();
}

bool EmbeddedBrowser::Advise_Events() {
  if (Control == nullptr || Site == nullptr) return false;
  Events = std::make_unique<BrowserWindowEvents>(*Site);
  Control->Set_Events(Events.get());
  EventCookie = 1;
  return true;
}

// The control holds a plain pointer to the receiver, so it is told to let go before the receiver
// is destroyed.
void EmbeddedBrowser::Unadvise_Events() {
  if (Control != nullptr) Control->Set_Events(nullptr);
  Events.reset();
  EventCookie = 0;
}

// The order matters. With the events detached first, destroying the control cannot send a destroy
// event back into Shutdown, and the site goes only after the events object that refers to it. A
// script call still waiting keeps its own share of ScriptCaller.
void EmbeddedBrowser::Release_Host_Objects() {
  Unadvise_Events();
  Control.reset();
  Window = 0;
  Site.reset();
  ScriptCaller.reset();
}

void EmbeddedBrowser::Shutdown() {
  // Off the browser thread (the static destructor at exit) the engine's objects are not
  // ours to touch.
  if (Initialised && Is_Browser_Host_Thread()) {
    // Cleared before anything is released, so a Shutdown reached again from within this one finds
    // nothing to do.
    Initialised = false;
    if (MouseHook) Set_Browser_Pointer_Hook(nullptr);
    MouseHook = false;
    PageLoaded = false;
    // A script call that is waiting at this moment sees its view unbound and returns false.
    if (ScriptCaller != nullptr) ScriptCaller->Set_Document(nullptr);
    Release_Host_Objects();
  }
  ShutDown = true;
}

// True has two meanings: the call came too soon after the last one and did nothing, or the pumping
// took at least SLOW_SERVICE_MS. False follows a quick pump.
bool EmbeddedBrowser::Service() {
  const KWTimeType now = Get_Current_Time();
  if ((now - LastServiceTime).Get_UInt64() < SERVICE_INTERVAL_MS) return true;
  // The interval runs from the start of one pump to the start of the next, so time spent pumping
  // counts towards it.
  LastServiceTime = now;
  if (Is_Browser_Host_Thread()) {
    Pump_Browser_Host();
    if (Control != nullptr) Control->Update_Colour_Key();
  }
  return (Get_Current_Time() - now).Get_UInt64() >= SLOW_SERVICE_MS;
}

// Limits new windows over a sliding minute. Times are added at the end and so stay in ascending
// order, with the expired ones at the front. With entries at 0, 10 and 50 seconds and a request at
// 65, the first is dropped and two still count.
bool EmbeddedBrowser::Admit_New_Window(const KW_wstring& url) {
  constexpr uint64_t MINUTE_MS = 60000;
  const KWTimeType now = Get_Current_Time();
  int32_t expired = 0;
  while (expired < NewWindowCount && (now - NewWindowTimes[expired]).Get_UInt64() >= MINUTE_MS) {
    ++expired;
  }
  std::copy(NewWindowTimes + expired, NewWindowTimes + NewWindowCount, NewWindowTimes);
  NewWindowCount -= expired;
  if (NewWindowCount >= NEW_WINDOWS_PER_MINUTE) {
    Debug_Printf("Embedded browser: new window dropped (more than %d a minute): %s\n",
                 int(NEW_WINDOWS_PER_MINUTE), To_UTF8(url).c_str());
    // A refused request is not recorded, so repeated attempts do not prolong the wait.
    return false;
  }
  // The check above keeps this index below NEW_WINDOWS_PER_MINUTE.
  NewWindowTimes[NewWindowCount++] = now;
  return true;
}

// Gives the pointer hook back as well, or a hidden pop-up could still be dragged and swallow
// moves. The control and its page stay alive.
void EmbeddedBrowser::Hide() {
  if (!Initialised) return;
  if (MouseHook) Set_Browser_Pointer_Hook(nullptr);
  MouseHook = false;
  if (Control != nullptr) Control->Hide();
}

// Only stores the size. It is used when the control is next created, and by a drag, which passes
// it along with each move.
void EmbeddedBrowser::Set_Size(int32_t width, int32_t height) {
  Width = width;
  Height = height;
}

// Read for a child window only, when it is created; a pop-up is centred instead.
void EmbeddedBrowser::Set_Position(int32_t left, int32_t top) {
  Left = left;
  Top = top;
}

// True means that there was a control to ask, not that the page loaded.
bool EmbeddedBrowser::Navigate(BrowserWindowHandle window, const KW_wstring& url) {
  (void)window;
  if (Control == nullptr) return false;
  Control->Navigate(To_UTF8(url));
  return true;
}

// Gives 0 until the first page has finished loading, even though the control exists earlier.
BrowserWindowHandle EmbeddedBrowser::Get_Browser_Window() const {
  if (!PageLoaded || Control == nullptr) return 0;
  return Control->View_Window();
}

// The window adds no frame of its own, so both sizes are the same.
void EmbeddedBrowser::Client_To_Window(int32_t client_width, int32_t client_height,
                                       int32_t& window_width, int32_t& window_height) const {
  window_width = client_width;
  window_height = client_height;
}

bool EmbeddedBrowser::Draw_Document(void* cairo_context) {
  if (PageLoaded && Control != nullptr) Control->Draw(cairo_context);
  // The same answer whether or not anything was drawn.
  return false;
}

// The folder is asked for once and then kept. If that fails it stays empty, the path comes back
// unchanged, and the next call asks again.
KW_wstring EmbeddedBrowser::Get_Module_Path(const KW_wstring& relative_path) {
  if (ProgramFolder.empty()) {
    KW_string folder;
    if (Get_Program_Folder(folder)) UTF8_To_Wide(ProgramFolder, folder);
  }
  return ProgramFolder + relative_path;
}

void EmbeddedBrowser::Add_Path_Callback(const BrowserPathCallback& entry) {
  PathCallbacks.Add(entry);
}

void EmbeddedBrowser::Add_Allowed_Path(const char* path) { AllowedPaths.Add(To_Wide(path)); }

void EmbeddedBrowser::Add_Second_List_Path(const char* path) {
  SecondListPaths.Add(To_Wide(path));
}

void EmbeddedBrowser::Add_Third_List_Path(const char* path) { ThirdListPaths.Add(To_Wide(path)); }

void EmbeddedBrowser::Add_Pass_Through_Rect(int32_t x, int32_t y, int32_t width, int32_t height) {
  PassThroughRects.Add(BrowserPassThroughRect{x, y, width, height});
}

// True cancels the navigation. The allowed paths and the start page are tried before the callback
// paths, so an address that matches both loads and its callback does not run.
bool Browser_Navigation_Check(const KW_wstring& url, bool new_window) {
  EmbeddedBrowser& browser = TheBrowser;
  // A child window may go anywhere; the path lists apply to pop-ups.
  if (browser.ChildWindow) return false;
  if (new_window) {
    if (browser.Admit_New_Window(url)) Launch_Web_Loader(To_UTF8(url));
    // The engine's own new window is cancelled in any case, even when the limit or the loader
    // refused the address.
    return true;
  }
  // The engine names local pages as file URLs: compare their local path.
  KW_wstring target = url;
  KW_string local_path;
  // An address that is not a file url keeps its full text as the target.
  if (Browser_File_Url_To_Path(To_UTF8(url), local_path)) UTF8_To_Wide(target, local_path);

  // An empty relative path yields the folder alone.
  const KW_wstring folder = browser.Get_Module_Path(KW_wstring());
  for (int32_t i = 0; i < browser.AllowedPaths.Get_Count(); ++i) {
    const KW_wstring allowed = Forward_Slashes(browser.AllowedPaths[i]);
    // Tried with and without the folder, so an entry may be a relative path or a full address. It
    // is a prefix match: with the folder /opt/kw/, the entry html\a also admits
    // /opt/kw/html/ab.htm.
    if (Begins_With(target, folder + allowed) || Begins_With(target, allowed)) return false;
  }
  if (Begins_With(target, folder + Forward_Slashes(browser.StartUrl))) return false;
  // Entries are tried in the order they were added, and the first match ends the search.
  for (int32_t i = 0; i < browser.PathCallbacks.Get_Count(); ++i) {
    const BrowserPathCallback& entry = browser.PathCallbacks[i];
    if (Begins_With(target, folder + Forward_Slashes(entry.Path))) {
      // A matching path is cancelled even when its entry has no callback.
      if (entry.Callback != nullptr) entry.Callback();
      return true;
    }
  }
  // What no list names is allowed to load.
  return false;
}

void Browser_Document_Complete() {
  EmbeddedBrowser& browser = TheBrowser;
  // Only the first load after a start does the work below. The binding is to the view and not to a
  // page, so it holds for later pages too.
  if (browser.PageLoaded) return;
  Debug_Printf("Page load complete: %s\n", To_UTF8(browser.StartUrl).c_str());
  browser.PageLoaded = true;
  if (browser.ScriptCaller != nullptr) browser.ScriptCaller->Set_Document(browser.Control.get());
}

// Returns true only for moves that it uses for dragging; presses and releases go on to the page.
// The position is in the same coordinates as the control's rectangle.
bool Browser_Mouse_Hook(BrowserPointerKind kind, int32_t x, int32_t y) {
  EmbeddedBrowser& browser = TheBrowser;
  if (browser.ChildWindow || browser.Control == nullptr) return false;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  browser.Control->Get_Rect(left, top, width, height);
  switch (kind) {
    case BrowserPointerKind::LEFT_DOWN: {
      // The pass-through rectangles are relative to the window's corner, so they stay right after
      // it has been moved.
      const int32_t rx = x - left;
      const int32_t ry = y - top;
      for (int32_t i = 0; i < browser.PassThroughRects.Get_Count(); ++i) {
        const BrowserPassThroughRect& r = browser.PassThroughRects[i];
        // The far edges are outside: X 10 with Width 20 covers 10 to 29. A press in such an area
        // arms no drag, which leaves the page's own controls usable there.
        if (rx >= r.X && rx < r.X + r.Width && ry >= r.Y && ry < r.Y + r.Height) return false;
      }
      if (x < left || x >= left + width || y < top || y >= top + height) {
        browser.Dragging = false;
        browser.DragArmed = false;
      } else {
        // The press only arms the drag, so a plain click does not move the window.
        browser.DragArmed = true;
        browser.DragOriginX = x;
        browser.DragOriginY = y;
      }
      return false;
    }
    case BrowserPointerKind::MOVE:
      // The distance must exceed the threshold on one axis; a move of exactly DRAG_THRESHOLD is
      // still part of a click.
      if (browser.DragArmed && (std::abs(x - browser.DragOriginX) > EmbeddedBrowser::DRAG_THRESHOLD ||
                                std::abs(y - browser.DragOriginY) > EmbeddedBrowser::DRAG_THRESHOLD)) {
        browser.Dragging = true;
        browser.DragArmed = false;
      }
      if (!browser.Dragging) return false;
      // Shifts the window by the pointer's way since the origin: with left at 100, an origin of
      // 250 and the pointer at 262, it goes to 112. The first shift includes the distance covered
      // while armed, so the window catches up with the pointer.
      browser.Control->Move(left + x - browser.DragOriginX, top + y - browser.DragOriginY,
                            browser.Width, browser.Height);
      // The rectangle is read anew at the next move, so the origin must advance too or the same
      // distance would be added again.
      browser.DragOriginX = x;
      browser.DragOriginY = y;
      return true;
    case BrowserPointerKind::LEFT_UP:
      browser.Dragging = false;
      browser.DragArmed = false;
      // The release is passed on, so that the page, which saw the press, also sees its end.
      return false;
  }
  return false;
}

// Returns 1 for the destroy message and 0 for the others.
int32_t Browser_Window_Proc(BrowserWindowMessage message) {
  EmbeddedBrowser& browser = TheBrowser;
  switch (message) {
    case BrowserWindowMessage::CREATE:
      browser.Window = browser.Control != nullptr ? browser.Control->Window() : 0;
      if (browser.Site != nullptr) browser.Site->Set_Window(browser.Window);
      return 0;
    case BrowserWindowMessage::DESTROY:
      browser.Shutdown();
      return 1;
    case BrowserWindowMessage::DEACTIVATE:
      // Once the focus is lost the release of the button may never be seen here, so a drag ends
      // now and does not stick to the pointer.
      if (!browser.ChildWindow) {
        browser.Dragging = false;
        browser.DragArmed = false;
      }
      return 0;
  }
  return 0;
}
