// CrashStatusWindowClass: the notice that a child crashed and the status lines of what
// the launcher does about it.
//
// Headless: there is no window system, so Create makes no window and reports success;
// every status line is kept and also logged (Platform_Notice); with no window to keep
// open the notice counts as closed at once (Is_Closed is true after Create). The
// dialog procedure is kept as the window's behaviour: Dialog_Procedure applies the
// messages below to the object, as a window would.
//
// Thread safety: Add_Status_Line may be called from the reporter's thread while the
// owner polls Is_Closed; the object locks itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/Types.h"

inline constexpr int CRASH_DIALOG_TEMPLATE_ID = 1501;
inline constexpr int CRASH_DIALOG_TEXT_ID = 1502;
inline constexpr int CRASH_DIALOG_MESSAGE_ID = 1503;
inline constexpr uint32_t CRASH_DIALOG_TEXT_LIMIT = 1048576;
inline constexpr char CRASH_DIALOG_CAPTION[] = "Kettlewick Crash Report";
inline constexpr char CRASH_DIALOG_MESSAGE[] =
    "The game has encountered an error and is unable to continue\r\n"
    "A crash report will be generated to help us resolve this issue\r\n";

// Window messages the dialog procedure handles.
inline constexpr uint32_t CRASH_WM_INITDIALOG = 0x0110;
inline constexpr uint32_t CRASH_WM_ACTIVATE = 0x0006;
inline constexpr uint32_t CRASH_WM_COMMAND = 0x0111;
inline constexpr uint32_t CRASH_WM_CLOSE = 0x0010;

class CrashStatusWindowClass {
 public:
  CrashStatusWindowClass() = default;
  ~CrashStatusWindowClass();

  bool Create(int dialog_template_id, int text_control_id, int message_control_id);
  void Add_Status_Line(const char* text);
  void Close();
  bool Is_Closed() const { return Closed.load(); }
  bool Is_Active() const { return Active.load(); }
  // True while a window exists (never headless, except through Attach_Window in tests).
  bool Has_Window() const { return Window_Open.load(); }
  KW_string Get_Text() const;
  const char* Get_Message_Text() const { return Message_Text; }

  // The dialog procedure's result for a message sent to the window.
  intptr_t Dialog_Procedure(uint32_t message, uintptr_t wparam);
  // Makes the object behave as if its window had been created (tests of the dialog).
  void Attach_Window() { Window_Open.store(true); }

 private:
  mutable std::mutex Lock;
  KW_string Text;
  const char* Message_Text = "";
  int Message_Control_Id = 0;
  int Text_Control_Id = 0;
  std::atomic<bool> Window_Open{false};
  std::atomic<bool> Active{true};
  std::atomic<bool> Closed{false};
};
