// The assert dialog: a non-fatal assert shown to a developer.
//
// The dialog holds the problem line, the whole assert text in a read-only fixed-pitch
// box, and the buttons Abort (3), Retry (4), Ignore (5, the default) and "&Copy to
// Clipboard". It is headless here: Show_Assert_Dialog builds the dialog's template (the
// same caption, items, ids and texts as ever), runs the dialog procedure against a
// window model (AssertDialogWindow) and asks the platform dialog (platform/Dialog.h)
// for the button; the box shows the caption, the problem line, the text box and the
// prompt line. Nothing waits for a person: with no answer set the default button,
// Ignore, is pressed.
//
// The dialog text is UTF-16 in 32,768 units of zeroed memory: it starts with
// "Assert ID:\t%08X\r\n", then the assert text line by line without blank lines and
// leading white space. Text beyond 32,767 units is cut (never at half a surrogate
// pair), so the text stays NUL-terminated.
//
// The clipboard is headless too: an in-process store (Get_Clipboard_Text reads it).
// "&Copy to Clipboard" copies the text box's UTF-16 text unchanged.
//
// Ownership and threads: an AssertDialogClass is created, shown and freed by one
// thread (the asserting one); it owns its text memory (freed by
// Free_Assert_Dialog_Text or the destructor). A window model belongs to the thread that
// runs the procedure; only Post_Command may be called from other threads. The
// clipboard store is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Types.h"

// Memory of the dialog text: 65,536 bytes, 32,768 UTF-16 units.
constexpr size_t ASSERT_DIALOG_TEXT_BYTES = 65536;
constexpr size_t ASSERT_DIALOG_TEXT_UNITS = ASSERT_DIALOG_TEXT_BYTES / 2;
// The template memory beyond the texts.
constexpr uint32_t ASSERT_DIALOG_TEMPLATE_EXTRA = 8192;

// Control ids.
constexpr int32_t ASSERT_DIALOG_TEXT_ID = 201;
constexpr int32_t ASSERT_DIALOG_MESSAGE_ID = 202;
constexpr int32_t ASSERT_DIALOG_COPY_ID = 203;
constexpr int32_t ASSERT_DIALOG_ICON_ID = 204;
constexpr int32_t ASSERT_DIALOG_PROMPT_ID = 205;
constexpr int32_t ASSERT_DIALOG_TICK_ID = 500;

constexpr char ASSERT_DIALOG_NO_MESSAGE[] = "No Message.";
constexpr char ASSERT_DIALOG_PROMPT[] = "Abort to Quit, Ignore to continue or Retry to Debug.";

// Window messages the procedure handles, with the original platform's numbers.
constexpr uint32_t WM_KEYDOWN = 0x0100;
constexpr uint32_t WM_INITDIALOG = 0x0110;
constexpr uint32_t WM_COMMAND = 0x0111;

// Window, dialog and control styles, with the original platform's values.
constexpr uint32_t WS_POPUP = 0x80000000u;
constexpr uint32_t WS_CHILD = 0x40000000u;
constexpr uint32_t WS_VISIBLE = 0x10000000u;
constexpr uint32_t WS_CAPTION = 0x00C00000u;
constexpr uint32_t WS_VSCROLL = 0x00200000u;
constexpr uint32_t WS_HSCROLL = 0x00100000u;
constexpr uint32_t WS_SYSMENU = 0x00080000u;
constexpr uint32_t WS_TABSTOP = 0x00010000u;
constexpr uint32_t WS_EX_STATICEDGE = 0x00020000u;
constexpr uint32_t DS_SETFONT = 0x40u;
constexpr uint32_t DS_MODALFRAME = 0x80u;
constexpr uint32_t DS_CENTER = 0x0800u;
constexpr uint32_t BS_DEFPUSHBUTTON = 0x1u;
constexpr uint32_t BS_NOTIFY = 0x4000u;
constexpr uint32_t SS_ICON = 0x3u;
constexpr uint32_t ES_MULTILINE = 0x4u;
constexpr uint32_t ES_READONLY = 0x0800u;
// Control classes given by atom.
constexpr uint16_t BUTTON_CLASS_ATOM = 0x0080;
constexpr uint16_t EDIT_CLASS_ATOM = 0x0081;
constexpr uint16_t STATIC_CLASS_ATOM = 0x0082;
// The system's error icon.
constexpr uint16_t ERROR_ICON_ORDINAL = 32513;

struct AssertDialogItem {
  uint16_t Class_Atom = 0;
  int32_t Id = 0;
  int16_t X = 0, Y = 0, Width = 0, Height = 0;
  uint32_t Style = 0;
  uint32_t Ex_Style = 0;
  KW_wstring Text;            // empty for the icon
  uint16_t Icon_Ordinal = 0;  // the icon item's resource
};

struct AssertDialogTemplate {
  uint32_t Style = 0;
  uint32_t Ex_Style = 0;
  int16_t X = 0, Y = 0, Width = 0, Height = 0;
  KW_wstring Caption;
  uint16_t Point_Size = 0;
  KW_wstring Font_Face;
  std::vector<AssertDialogItem> Items;
};

class AssertDialogWindow;

class AssertDialogClass {
 public:
  AssertDialogClass() = default;
  ~AssertDialogClass() { Free_Assert_Dialog_Text(); }
  AssertDialogClass(const AssertDialogClass&) = delete;
  AssertDialogClass& operator=(const AssertDialogClass&) = delete;

  // Stores the arguments (the texts are not copied: they must outlive the dialog) and
  // builds the dialog text: the Assert ID line, then `text` (or "No Message." when it
  // is null or empty). `instance` is kept for the template; there are no module
  // handles here, callers pass null.
  void Init_Assert_Dialog_Text(void* instance, void* owner, const char* title, const char* message,
                               const char* text, uint32_t assert_id);
  // 3 Abort, 4 Retry, 5 Ignore; -1 without a dialog text (not initialised or freed).
  int32_t Show_Assert_Dialog();
  void Free_Assert_Dialog_Text();
  // Appends `text` line by line: white space (blank lines, leading blanks) skipped,
  // each run up to NUL, CR or LF converted from UTF-8 and followed by CR LF. An empty
  // result becomes "No Message.". Does nothing without a dialog text.
  void Append_Assert_Dialog_Text(const char* text);

  // The template Show_Assert_Dialog runs.
  AssertDialogTemplate Build_Assert_Dialog_Template() const;

  const char16_t* Get_Text() const { return Text.get(); }
  uint32_t Get_Text_Length() const { return Text_Length; }
  uint32_t Get_Message_Length_Plus_One() const { return Message_Length_Plus_One; }
  uint32_t Get_Template_Size() const { return Template_Size; }
  uint32_t Get_Assert_ID() const { return Assert_ID; }
  void* Get_Owner() const { return Owner; }
  const char* Get_Title() const { return Title; }
  const char* Get_Message() const { return Message; }

 private:
  void Append_Wide(const char16_t* text, size_t count);
  void Append_Run(const char* run, size_t length);
  void Reset_Text();

  void* Instance = nullptr;
  std::unique_ptr<char16_t[]> Text;  // ASSERT_DIALOG_TEXT_UNITS units, zeroed
  void* Owner = nullptr;
  const char* Title = nullptr;
  const char* Message = nullptr;
  uint32_t Message_Length_Plus_One = 0;
  uint32_t Text_Length = 0;
  bool Text_Cut = false;  // the text reached its memory's end; nothing more is appended
  uint32_t Template_Size = 0;
  uint32_t Assert_ID = 0;
};

// The dialog's window as the procedure sees it: its controls' state, whether and how
// the dialog ended, and the messages posted to it.
class AssertDialogWindow {
 public:
  explicit AssertDialogWindow(const AssertDialogClass& dialog);

  const AssertDialogClass& Get_Dialog() const { return Dialog; }

  void End_Dialog(int32_t result);
  bool Is_Ended() const { return Ended; }
  int32_t Get_Result() const { return Result; }

  // The text box (201): the dialog's text.
  const KW_wstring& Get_Text_Box_Text() const { return Text_Box_Text; }
  bool Has_Fixed_Font() const { return Fixed_Font; }
  int32_t Get_Tab_Stop() const { return Tab_Stop; }
  void Set_Text_Box_Font(bool fixed) { Fixed_Font = fixed; }
  void Set_Tab_Stop(int32_t dialog_units) { Tab_Stop = dialog_units; }

  // Queues a WM_COMMAND with this id (any thread); Take_Posted_Command hands them out
  // in order.
  void Post_Command(int32_t id);
  bool Take_Posted_Command(int32_t& id);

 private:
  const AssertDialogClass& Dialog;
  KW_wstring Text_Box_Text;
  bool Ended = false;
  int32_t Result = 0;
  bool Fixed_Font = false;
  int32_t Tab_Stop = 0;
  std::mutex Posted_Lock;
  std::vector<int32_t> Posted;
};

// The dialog procedure: true when the message was handled. For WM_COMMAND, w_param is
// the control id in its low 16 bits and the notification code in its high 16 bits;
// for WM_KEYDOWN the virtual-key code.
bool Assert_Dialog_Proc(AssertDialogWindow& window, uint32_t message, uintptr_t w_param,
                        intptr_t l_param);

// Copies the text box's text to the clipboard; true when it was filled.
bool Copy_Assert_Dialog_Text(AssertDialogWindow& window);
// UTF-8 text; false for a null or empty text.
bool Copy_Text_To_Clipboard(const char* text);
bool Copy_Wide_Text_To_Clipboard(const char16_t* text);
// The clipboard's text; false when it holds none.
bool Get_Clipboard_Text(KW_wstring& out);
void Empty_Clipboard();

// A thread routine (platform/Threads.h ThreadRoutine) for an AssertDialogWindow*:
// posts the tick command (500) to the window three times, each 501 ms or more after
// the previous mark, sleeping between its polls of the clock; returns 0.
constexpr uint32_t ASSERT_DIALOG_TICK_MILLISECONDS = 501;
constexpr int32_t ASSERT_DIALOG_TICK_COUNT = 3;
uint32_t Post_Dialog_Ticks(void* window);
