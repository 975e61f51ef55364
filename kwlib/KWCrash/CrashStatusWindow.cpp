/*
 * Keeps the crash status text under a lock and copies it to the log, while atomic flags carry the
 * dialog state. Create empties the text and sets the message that turns logging on, so it belongs
 * before the first status line. Dialog messages take effect only after Attach_Window.
 */
#include "KWCrash/CrashStatusWindow.h"

#include "platform/Notice.h"

CrashStatusWindowClass::~CrashStatusWindowClass() = default;

bool CrashStatusWindowClass::Create(int, int text_control_id, int message_control_id) {
  Text_Control_Id = text_control_id;
  Message_Control_Id = message_control_id;
  // No window system: the notice goes to the log and counts as dismissed.
  Message_Text = CRASH_DIALOG_MESSAGE;
  {
    std::lock_guard<std::mutex> guard(Lock);
    Text.clear();
  }
  Platform_Notice((KW_string(CRASH_DIALOG_CAPTION) + ": " + CRASH_DIALOG_MESSAGE).c_str());
  Closed.store(true);
  return true;
}

void CrashStatusWindowClass::Add_Status_Line(const char* text) {
  if (text == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(Lock);
    // A line that would pass the limit is dropped whole, not cut, though it can still be logged
    // below.
    if (Text.size() + std::char_traits<char>::length(text) <= CRASH_DIALOG_TEXT_LIMIT) {
      Text += text;
    }
  }
  if (Window_Open.load() || Message_Text[0] != '\0') {
    Platform_Notice((KW_string(CRASH_DIALOG_CAPTION) + ": " + text).c_str());
  }
}

void CrashStatusWindowClass::Close() {
  if (Window_Open.load()) Dialog_Procedure(CRASH_WM_CLOSE, 0);
}

KW_string CrashStatusWindowClass::Get_Text() const {
  std::lock_guard<std::mutex> guard(Lock);
  return Text;
}

intptr_t CrashStatusWindowClass::Dialog_Procedure(uint32_t message, uintptr_t wparam) {
  if (!Window_Open.load()) return 0;
  switch (message) {
    case CRASH_WM_INITDIALOG:
      return 1;
    case CRASH_WM_ACTIVATE:
      Active.store((wparam & 0xFFFF) != 0);
      return 0;
    case CRASH_WM_COMMAND:
      // Only the low 16 bits count: 0x00010002 gives 2 and closes the notice, leaving Window_Open
      // true.
      if ((wparam & 0xFFFF) == 1 || (wparam & 0xFFFF) == 2) {
        Closed.store(true);
        return 1;
      }
      return 0;
    case CRASH_WM_CLOSE:
      Closed.store(true);
      // From here on, further messages return 0 at the top check.
      Window_Open.store(false);
      return 0;
    default:
      return 0;
  }
}
