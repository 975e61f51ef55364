/*
 * Answers the launcher's questions about one crash from its upload, its status window and the
 * session's flags.
 */
#include "hearthgate/HearthgateCrashSession.h"

bool HearthgateCrashSessionClass::Is_Pending() {
  if (!Upload.Is_Finished()) return true;
  // A window that was never created holds nothing up.
  return Wait_For_Window && Window_Created && !Window.Is_Closed();
}

bool HearthgateCrashSessionClass::Is_Crash_Upload_Running() const {
  return Upload_Made && !Upload.Is_Finished();
}

bool HearthgateCrashSessionClass::Is_Crash_Report_Sent() const {
  return !Upload_Made || Upload.Is_Report_Sent();
}
