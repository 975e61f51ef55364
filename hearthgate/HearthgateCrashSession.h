// HearthgateCrashSessionClass: what the launcher's crash handling keeps of one crashed
// child after the crash branch has returned: the crash status window and the crash
// upload. DebugProcessLauncherClass drains it (Is_Pending) and answers its owner's
// questions about the upload through it. Destroyed before the upload has finished (the
// launcher's thread was stopped), it cuts the upload's HTTP call short and waits only
// for what the reporter does locally (CrashUploadClass).
//
// Thread safety: the members are filled on the launcher thread before the session is
// handed to DebugProcessLauncherClass, which publishes it under its lock. From then on
// the members are not replaced: Is_Crash_Upload_Running and Is_Crash_Report_Sent read
// the upload's atomic state and may run on any thread while the session lives.
#pragma once

#include "KWCrash/CrashStatusWindow.h"
#include "KWCrash/CrashUpload.h"
#include "hearthgate/DebugProcessLauncher.h"

class HearthgateCrashSessionClass : public ChildCrashSessionClass {
 public:
  bool Is_Pending() override;
  // A crash upload was made (the report flag was set) and has not finished.
  bool Is_Crash_Upload_Running() const override;
  // The upload's report-sent flag; true when the crash made no upload.
  bool Is_Crash_Report_Sent() const override;

  CrashStatusWindowClass Window;
  CrashUploadClass Upload;
  // Collect_Crash_Upload_Info made the upload (whether or not its thread started).
  bool Upload_Made = false;
  bool Window_Created = false;
  bool Wait_For_Window = false;
};
