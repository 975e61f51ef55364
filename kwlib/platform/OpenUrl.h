// Opening a web address with the desktop's handler, and keeping started children
// reaped.
//
// Open_Url runs the opener named by the setting KW_URL_OPENER (environment; default
// xdg-open by absolute path) as {opener, url}: no shell, no PATH search, the url one
// unchanged argument. Only http and https urls are opened: any other gives false and
// starts nothing. True when the opener exits with 0 within OPEN_URL_WAIT_MS, or still
// runs then (it is then kept by the reaper); false when it cannot start or fails.
//
// Keep_Child_Until_Ended hands a started child to one process-wide reaper thread,
// which waits on the children's pidfds and reaps each once it ends, so no child we
// do not wait for is left a zombie. At exit the reaper stops; children still running
// keep running. A failing poll never ends the reaper: it waits
// REAPER_RETRY_WAIT_MS and tries again. A child whose pidfd could not be opened (the
// descriptor limit reached at its start, say) cannot wake the reaper: while one is
// held the reaper also looks every REAPER_UNWATCHABLE_CHECK_MS, so it too is reaped
// once it ends. When the system refuses the reaper thread the child is still kept (and
// counted), and the next child handed over starts the reaper again.
//
// Thread safety: both may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ChildProcess.h"
#include "platform/Types.h"

inline constexpr char URL_OPENER_SETTING[] = "KW_URL_OPENER";
inline constexpr char DEFAULT_URL_OPENER[] = "/usr/bin/xdg-open";
inline constexpr uint32_t OPEN_URL_WAIT_MS = 5000;
inline constexpr uint32_t REAPER_RETRY_WAIT_MS = 20;
inline constexpr uint32_t REAPER_UNWATCHABLE_CHECK_MS = 100;

// True for a url whose scheme is http or https (any case) followed by "://".
bool Is_Web_Url(const KW_string& url);
bool Open_Url(const KW_string& url);

void Keep_Child_Until_Ended(std::unique_ptr<ChildProcess> child);
// Children the reaper still holds.
size_t Get_Kept_Child_Count();

// Test hook: while set, the reaper's poll fails with ENOMEM. Returns the number of
// polls made so far.
void Set_Reaper_Poll_Fails(bool fail);
uint64_t Get_Reaper_Poll_Count();
