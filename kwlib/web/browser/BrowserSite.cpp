/*
 * Routes the view's numbered events to two optional callbacks and supplies the host settings. For
 * navigations the callback's answer travels back through the event's Cancel field, not through the
 * return value.
 */
#include "web/browser/BrowserSite.h"

#include "KWCore/StringConvert.h"

BrowserSiteClass::BrowserSiteClass(const KW_wstring& moniker) : Moniker(moniker) {}

int32_t BrowserSiteClass::Invoke(int32_t dispatch_id, BrowserEventParams& params) {
  switch (dispatch_id) {
    case DISPID_BEFORENAVIGATE2:
    case DISPID_NEWWINDOW3: {
      // Cleared first, so a value left by the sender cannot cancel when no callback is set.
      params.Cancel = false;
      if (Navigation == nullptr) return BROWSER_S_OK;
      KW_wstring url;
      UTF8_To_Wide(url, params.Url);
      params.Cancel = Navigation(url, dispatch_id == DISPID_NEWWINDOW3);
      return BROWSER_S_OK;
    }
    case DISPID_DOCUMENTCOMPLETE:
      if (DocumentComplete != nullptr) DocumentComplete();
      return BROWSER_S_OK;
    default:
      return BROWSER_DISP_E_MEMBERNOTFOUND;
  }
}

BrowserHostInfo BrowserSiteClass::Get_Host_Info() {
  BrowserHostInfo info;
  info.Flags = DOCHOSTUIFLAG_NO3DBORDER | DOCHOSTUIFLAG_SCROLL_NO;
  info.StyleSheet = BROWSER_HOST_STYLE_SHEET;
  return info;
}
