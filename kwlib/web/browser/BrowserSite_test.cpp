/*
 * Checks the site's event dispatch, its behaviour without callbacks and its fixed host answers. A
 * recording callback stores what it was given in file-wide variables, which the tests compare with
 * the event they sent.
 */
#include "web/browser/BrowserSite.h"

#include <gtest/gtest.h>

#include "KWCore/StringConvert.h"

namespace {

// The callbacks are plain function pointers and cannot capture, so what they record has to live
// outside the tests.
KW_wstring LastUrl;
bool LastNewWindow = false;
int Completions = 0;

bool Record_Navigation(const KW_wstring& url, bool new_window) {
  LastUrl = url;
  LastNewWindow = new_window;
  // One special address is refused, which lets the table choose the cancel answer by its url.
  return url == u"cancel-me";
}

TEST(BrowserSiteTest, DispatchesEventsByIdWithTheirResults) {
  BrowserSiteClass site(u"KWBrowserTest");
  site.Set_Navigation_Callback(Record_Navigation);
  site.Set_Document_Complete_Callback([] { ++Completions; });
  struct Case {
    int32_t Id;
    const char* Url;
    int32_t Result;
    bool Cancel;
    bool NewWindow;
  };
  const Case cases[] = {
      {DISPID_BEFORENAVIGATE2, "http://127.0.0.1/a", BROWSER_S_OK, false, false},
      {DISPID_BEFORENAVIGATE2, "cancel-me", BROWSER_S_OK, true, false},
      {DISPID_NEWWINDOW3, "http://127.0.0.1/\xF0\x9F\x98\x80", BROWSER_S_OK, false, true},
      {DISPID_NEWWINDOW3, "cancel-me", BROWSER_S_OK, true, true},
  };
  for (const Case& c : cases) {
    BrowserEventParams params;
    params.Url = c.Url;
    // Starts as the opposite of the expected answer, so the check passes only if Invoke really
    // writes the field.
    params.Cancel = !c.Cancel;
    EXPECT_EQ(site.Invoke(c.Id, params), c.Result) << c.Url;
    EXPECT_EQ(params.Cancel, c.Cancel) << c.Url;
    EXPECT_EQ(LastNewWindow, c.NewWindow) << c.Url;
    // The url goes from UTF-8 to wide and back; the case with a four-byte character shows that the
    // way there and back loses nothing.
    KW_string narrow;
    Wide_To_UTF8(narrow, LastUrl);
    EXPECT_EQ(narrow, c.Url);
  }
  // The counter outlives a single test run within the process, so it is reset before it is
  // compared.
  Completions = 0;
  BrowserEventParams params;
  EXPECT_EQ(site.Invoke(DISPID_DOCUMENTCOMPLETE, params), BROWSER_S_OK);
  EXPECT_EQ(Completions, 1);
  // 251 lies next to the navigation id 250, and neither it nor 0 is handled.
  EXPECT_EQ(site.Invoke(251, params), BROWSER_DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(site.Invoke(0, params), BROWSER_DISP_E_MEMBERNOTFOUND);
}

TEST(BrowserSiteTest, EventsWithoutCallbacksAreAcknowledged) {
  BrowserSiteClass site(u"KWBrowserTest");
  for (int32_t id : {DISPID_BEFORENAVIGATE2, DISPID_NEWWINDOW3}) {
    BrowserEventParams params;
    params.Url = "http://127.0.0.1/";
    // Set beforehand to show that a missing callback means the event goes on.
    params.Cancel = true;
    EXPECT_EQ(site.Invoke(id, params), BROWSER_S_OK);
    EXPECT_FALSE(params.Cancel);
  }
  BrowserEventParams params;
  EXPECT_EQ(site.Invoke(DISPID_DOCUMENTCOMPLETE, params), BROWSER_S_OK);
}

TEST(BrowserSiteTest, HostInformationAndContextMenu) {
  const BrowserHostInfo info = BrowserSiteClass::Get_Host_Info();
  // The two flags, 4 and 8, combined.
  EXPECT_EQ(info.Flags, 12u);
  EXPECT_EQ(info.DoubleClick, 0u);
  EXPECT_EQ(info.StyleSheet, "BODY {background-color:#000000;overflow:hidden;}");
  EXPECT_EQ(BrowserSiteClass::Show_Context_Menu(), BROWSER_S_OK);
  BrowserSiteClass site(u"KWBrowserTest");
  EXPECT_EQ(site.Get_Moniker(), u"KWBrowserTest");
  site.Set_Window(0x1234);
  EXPECT_EQ(site.Get_Window(), 0x1234u);
}

}  // namespace
