// The host objects around the browser engine's view: BrowserSiteClass receives the
// view's events and answers its host questions; BrowserScriptClass calls functions of
// the shown page's scripts.
//
// The site's event dispatch keeps the engine-neutral ids: 250 a navigation (the
// callback gets false), 273 a request for a new window (true), 259 load finished. A
// callback answering true cancels. Host information: no 3-D border, no scroll bars, a
// black page body that does not scroll, given as a style sheet beneath the page's own;
// no context menu.
//
// Not built, having no counterpart in the engine: the object linking and embedding
// start-up and storage, interface identity and reference counts, in-place activation,
// frames and menus, the moniker, the host namespace text, URL translation, data-object
// filtering, drop targets and security zones (the engine's own policy decides). The
// page gets no external object of ours: the site answers no name through it, so
// nothing is registered for the page to call.
//
// Thread safety: the browser thread only.
#pragma once

#include <cstdint>

#include "platform/Types.h"
#include "platform/browser/BrowserHost.h"

constexpr int32_t BROWSER_S_OK = 0;
constexpr int32_t BROWSER_S_FALSE = 1;
constexpr int32_t BROWSER_DISP_E_MEMBERNOTFOUND = int32_t(0x80020003u);

constexpr int32_t DISPID_BEFORENAVIGATE2 = 250;
constexpr int32_t DISPID_DOCUMENTCOMPLETE = 259;
constexpr int32_t DISPID_NEWWINDOW3 = 273;

constexpr uint32_t DOCHOSTUIFLAG_NO3DBORDER = 4;
constexpr uint32_t DOCHOSTUIFLAG_SCROLL_NO = 8;
constexpr const char* BROWSER_HOST_STYLE_SHEET =
    "BODY {background-color:#000000;overflow:hidden;}";

// The parameters of one event: the url (UTF-8) and the cancel answer written back.
struct BrowserEventParams {
  KW_string Url;
  bool Cancel = false;
};

struct BrowserHostInfo {
  uint32_t Flags = 0;
  uint32_t DoubleClick = 0;  // the default action
  KW_string StyleSheet;
};

class BrowserSiteClass {
 public:
  using NavigationCallback = bool (*)(const KW_wstring& url, bool new_window);
  using DocumentCompleteCallback = void (*)();

  explicit BrowserSiteClass(const KW_wstring& moniker);

  void Set_Navigation_Callback(NavigationCallback callback) { Navigation = callback; }
  void Set_Document_Complete_Callback(DocumentCompleteCallback callback) {
    DocumentComplete = callback;
  }
  void Set_Window(BrowserWindowHandle window) { Window = window; }
  BrowserWindowHandle Get_Window() const { return Window; }
  const KW_wstring& Get_Moniker() const { return Moniker; }

  // The event dispatch by id: BROWSER_S_OK, or BROWSER_DISP_E_MEMBERNOTFOUND for an id
  // it does not handle. An event without its callback set is acknowledged.
  int32_t Invoke(int32_t dispatch_id, BrowserEventParams& params);

  static BrowserHostInfo Get_Host_Info();
  // BROWSER_S_OK: the host handled it, the view shows no menu.
  static int32_t Show_Context_Menu() { return BROWSER_S_OK; }

 private:
  NavigationCallback Navigation = nullptr;
  DocumentCompleteCallback DocumentComplete = nullptr;
  KW_wstring Moniker;
  BrowserWindowHandle Window = 0;
};
