// Launch_Web_Loader: shows a web address outside the program. First the desktop's
// handler (Open_Url); when that fails, the web loader "WebLoader.exe" from the
// program's own folder, started directly (no shell, no elevation) with the argv
// {"WebLoader.exe", "url=" + url}, the url one unchanged argument. Only http and https
// urls are shown: any other gives false and starts nothing. Neither program is waited
// for; the reaper collects them when they end.
//
// Thread safety: any thread; blocks for the handler's answer (Open_Url's wait).
#pragma once

#include "platform/Types.h"

inline constexpr char WEB_LOADER_PROGRAM[] = "WebLoader.exe";
inline constexpr char WEB_LOADER_URL_PARAMETER[] = "url=";

// True when the handler or the web loader was started.
bool Launch_Web_Loader(const KW_string& url);
