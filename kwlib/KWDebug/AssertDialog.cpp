// The assert dialog, headless.
//
// Show_Assert_Dialog keeps the shape of a modal dialog: the template is built, the
// procedure receives WM_INITDIALOG, then the button the platform dialog answers with
// arrives as its WM_COMMAND, and the procedure's end result is returned. What a person
// would have seen is what the platform dialog writes out: caption, problem line, the
// text box and the prompt line.
#include "KWDebug/AssertDialog.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "KWCore/StringConvert.h"
#include "platform/Clock.h"
#include "platform/Dialog.h"
#include "platform/Threads.h"

namespace {

constexpr uint32_t DIALOG_STYLE =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER;
constexpr uint32_t CHILD_STYLE = WS_CHILD | WS_VISIBLE;
constexpr uint32_t BUTTON_STYLE = CHILD_STYLE | WS_TABSTOP | BS_NOTIFY;
constexpr uint16_t DIALOG_POINT_SIZE = 8;
constexpr char16_t DIALOG_FONT_FACE[] = u"MS Shell Dlg";
// The ID line needs far less than this: 11 characters for "Assert ID:" and the tab, 8 hex digits
// and CR LF make 21, plus the terminator.
constexpr size_t ASSERT_ID_LINE_UNITS = 256;
constexpr int32_t TEXT_BOX_TAB_STOP = 42;
// The dialog text keeps one unit for its terminator.
constexpr size_t MAXIMUM_TEXT_UNITS = ASSERT_DIALOG_TEXT_UNITS - 1;
// Longest sleep between two polls of the tick clock.
constexpr uint32_t TICK_POLL_MILLISECONDS = 50;

// Virtual-key codes that end the dialog with Ignore: space, 'I', and 0x69.
constexpr uintptr_t VK_SPACE = 0x20;
constexpr uintptr_t VK_I = 0x49;
constexpr uintptr_t VK_I_LOWER = 0x69;
// The command id of Esc and the close box.
constexpr int32_t CANCEL_COMMAND_ID = 2;
// These three ids serve as control ids, as command ids and as the results of Show_Assert_Dialog.
// The message box's Abort, Retry and Ignore answers must carry the same numbers, because its
// answer is passed on as a command without translation.
constexpr int32_t ABORT_ID = 3;
constexpr int32_t RETRY_ID = 4;
constexpr int32_t IGNORE_ID = 5;

// Lock guards both other fields. Has_Text is set only together with a non-empty Text and cleared
// together with it, so the two must change under one hold of the lock.
struct ClipboardState {
  std::mutex Lock;
  bool Has_Text = false;
  KW_wstring Text;
};

// The one store shared by every clipboard function here. A function-local static is constructed on
// first use, and the language makes that construction happen once even if threads race for it.
ClipboardState& Get_Clipboard() {
  static ClipboardState clipboard;
  return clipboard;
}

// NUL counts as a line end, so the scan for the end of a run also stops at the end of the text
// without a test of its own.
bool Is_Line_End(char c) { return c == '\0' || c == '\r' || c == '\n'; }

KW_wstring To_Wide(const char* text) {
  KW_wstring wide;
  UTF8_To_Wide(wide, text);
  return wide;
}

// Ex_Style and Icon_Ordinal keep their zero defaults; an item that needs one of them sets it on
// the returned value.
AssertDialogItem Make_Item(uint16_t class_atom, int32_t id, int16_t x, int16_t y, int16_t width,
                           int16_t height, uint32_t style, const KW_wstring& text) {
  AssertDialogItem item;
  item.Class_Atom = class_atom;
  item.Id = id;
  item.X = x;
  item.Y = y;
  item.Width = width;
  item.Height = height;
  item.Style = style;
  item.Text = text;
  return item;
}

// The text the headless box shows for the dialog.
KW_string Box_Text(const AssertDialogTemplate& dialog_template) {
  KW_string message;
  KW_string text_box;
  // Items are found by id, so the order of the template's list does not matter here.
  for (const AssertDialogItem& item : dialog_template.Items) {
    if (item.Id == ASSERT_DIALOG_MESSAGE_ID) Wide_To_UTF8(message, item.Text);
    if (item.Id == ASSERT_DIALOG_TEXT_ID) Wide_To_UTF8(text_box, item.Text);
  }
  return message + "\r\n\r\n" + text_box + "\r\n" + ASSERT_DIALOG_PROMPT;
}

}  // namespace

// ---------------------------------------------------------------------------------
// AssertDialogClass

void AssertDialogClass::Init_Assert_Dialog_Text(void* instance, void* owner, const char* title,
                                                const char* message, const char* text,
                                                uint32_t assert_id) {
  Instance = instance;
  Owner = owner;
  Title = title;
  Message = message;
  Assert_ID = assert_id;
  // Counts UTF-8 bytes, not UTF-16 units, plus one for a terminator. A null message gives 1, a
  // 12-character ASCII message 13.
  Message_Length_Plus_One = uint32_t(message != nullptr ? std::strlen(message) : 0) + 1;

  // make_unique zeroes the array, and assigning it frees the memory of an earlier call. The length
  // and the cut flag have to be reset before the first append, since Append_Wide takes its write
  // position and its permission to write from them.
  Text = std::make_unique<char16_t[]>(ASSERT_DIALOG_TEXT_UNITS);
  Text_Length = 0;
  Text_Cut = false;
  char first_line[ASSERT_ID_LINE_UNITS];
  std::snprintf(first_line, sizeof first_line, "Assert ID:\t%08X\r\n", unsigned(assert_id));
  const KW_wstring wide_first_line = To_Wide(first_line);
  Append_Wide(wide_first_line.data(), wide_first_line.size());

  // The replacement is picked here because the ID line is already in the text, so the append's own
  // test for a zero length cannot notice that the caller gave nothing.
  Append_Assert_Dialog_Text(text != nullptr && text[0] != '\0' ? text : ASSERT_DIALOG_NO_MESSAGE);
  // Two bytes per unit plus a fixed extra: with a message count of 13 and 26 text units this is 39
  // * 2 + 8192 = 8270.
  Template_Size = (Message_Length_Plus_One + Text_Length) * 2 + ASSERT_DIALOG_TEMPLATE_EXTRA;
}

// A null Text is what marks the dialog as having no text, and appending and showing both test for
// it. The destructor calls this again after an explicit free, which then changes nothing.
void AssertDialogClass::Free_Assert_Dialog_Text() {
  Text.reset();
  Text_Length = 0;
}

// Appends go through here, which keeps Text_Length at or below MAXIMUM_TEXT_UNITS and the unit at
// Text_Length zero.
void AssertDialogClass::Append_Wide(const char16_t* text, size_t count) {
  // Once cut, the text ends there: nothing after the cut may follow it.
  if (Text_Cut) return;
  // Cannot wrap below zero, because Text_Length never passes the maximum.
  const size_t room = MAXIMUM_TEXT_UNITS - Text_Length;
  size_t taken = count < room ? count : room;
  if (taken < count) {
    Text_Cut = true;
    // Never keep the first half of a surrogate pair without its second.
    if (taken > 0 && text[taken - 1] >= 0xD800 && text[taken - 1] <= 0xDBFF) --taken;
  }
  std::memcpy(Text.get() + Text_Length, text, taken * sizeof(char16_t));
  Text_Length += uint32_t(taken);
  // The index is at most 32,767, the last unit of the memory.
  Text[Text_Length] = 0;
}

// The run is a slice of a longer text, so it is copied first to give the converter a
// NUL-terminated string. If the run itself is cut, Text_Cut makes the CR LF append do nothing.
void AssertDialogClass::Append_Run(const char* run, size_t length) {
  const KW_wstring wide = To_Wide(KW_string(run, length).c_str());
  Append_Wide(wide.data(), wide.size());
  Append_Wide(u"\r\n", 2);
}

void AssertDialogClass::Reset_Text() {
  Text_Length = 0;
  Text_Cut = false;
  Text[0] = 0;
}

void AssertDialogClass::Append_Assert_Dialog_Text(const char* text) {
  if (Text == nullptr) return;
  const char* at = text != nullptr ? text : "";
  // Skipping white space also swallows CR and LF, which is how blank lines disappear; blanks at
  // the end of a line stay. "\n\n\t x = 1\ny\t \r\r\n" yields the runs "x = 1" and "y\t ". Each
  // pass starts a run on a non-space character, so the loop always advances.
  while (*at != '\0') {
    while (*at != '\0' && std::isspace(static_cast<unsigned char>(*at))) ++at;
    // Reached when the text ends in white space; without it an empty run would add a stray CR LF.
    if (*at == '\0') break;
    const char* run = at;
    while (!Is_Line_End(*at)) ++at;
    Append_Run(run, size_t(at - run));
  }
  if (Text_Length == 0) {
    Reset_Text();
    const KW_wstring no_message = To_Wide(ASSERT_DIALOG_NO_MESSAGE);
    Append_Wide(no_message.data(), no_message.size());
  }
}

// Rebuilt from the stored pointers on each call, so title and message must still be alive. The
// order of the items is part of the result: the tests expect the icon at index 6 and the text box
// at 7.
AssertDialogTemplate AssertDialogClass::Build_Assert_Dialog_Template() const {
  AssertDialogTemplate result;
  result.Style = DIALOG_STYLE;
  result.Ex_Style = 0;
  result.X = 0;
  result.Y = 0;
  result.Width = 500;
  result.Height = 300;
  result.Caption = To_Wide(Title);
  result.Point_Size = DIALOG_POINT_SIZE;
  result.Font_Face = DIALOG_FONT_FACE;
  std::vector<AssertDialogItem>& items = result.Items;
  // Ignore carries the default-button style, in step with MB_DEFBUTTON3 in Show_Assert_Dialog,
  // where it is the third button.
  items.push_back(Make_Item(BUTTON_CLASS_ATOM, IGNORE_ID, 389, 279, 50, 14,
                            BUTTON_STYLE | BS_DEFPUSHBUTTON, u"&Ignore"));
  items.push_back(Make_Item(BUTTON_CLASS_ATOM, RETRY_ID, 443, 279, 50, 14, BUTTON_STYLE, u"Retry"));
  items.push_back(Make_Item(BUTTON_CLASS_ATOM, ASSERT_DIALOG_COPY_ID, 7, 279, 71, 14, BUTTON_STYLE,
                            u"&Copy to Clipboard"));
  items.push_back(Make_Item(BUTTON_CLASS_ATOM, ABORT_ID, 335, 279, 50, 14, BUTTON_STYLE, u"Abort"));
  items.push_back(Make_Item(STATIC_CLASS_ATOM, ASSERT_DIALOG_MESSAGE_ID, 36, 7, 467, 36,
                            CHILD_STYLE, To_Wide(Message)));
  items.push_back(Make_Item(STATIC_CLASS_ATOM, ASSERT_DIALOG_PROMPT_ID, 7, 259, 486, 16,
                            CHILD_STYLE, To_Wide(ASSERT_DIALOG_PROMPT)));
  AssertDialogItem icon =
      Make_Item(STATIC_CLASS_ATOM, ASSERT_DIALOG_ICON_ID, 7, 7, 21, 20, CHILD_STYLE | SS_ICON, u"");
  icon.Icon_Ordinal = ERROR_ICON_ORDINAL;
  items.push_back(icon);
  AssertDialogItem text_box =
      Make_Item(EDIT_CLASS_ATOM, ASSERT_DIALOG_TEXT_ID, 7, 47, 486, 204,
                CHILD_STYLE | WS_VSCROLL | WS_HSCROLL | ES_READONLY | ES_MULTILINE,
                Text != nullptr ? KW_wstring(Text.get(), Text_Length) : KW_wstring());
  text_box.Ex_Style = WS_EX_STATICEDGE;
  items.push_back(text_box);
  return result;
}

int32_t AssertDialogClass::Show_Assert_Dialog() {
  if (Text == nullptr) return -1;
  const AssertDialogTemplate dialog_template = Build_Assert_Dialog_Template();
  AssertDialogWindow window(*this);
  Assert_Dialog_Proc(window, WM_INITDIALOG, 0, 0);
  for (int32_t id = 0; !window.Is_Ended() && window.Take_Posted_Command(id);)
    Assert_Dialog_Proc(window, WM_COMMAND, uintptr_t(id), 0);
  if (window.Is_Ended()) return window.Get_Result();

  KW_string caption;
  Wide_To_UTF8(caption, dialog_template.Caption);
  // The message box stands for the user's click: its answer goes back through the procedure, so a
  // click and a command share one path to the result. Narrowing it to 16 bits keeps the
  // notification half of w_param zero, without which the procedure would ignore it.
  const int answer = Show_Message_Box(Box_Text(dialog_template).c_str(), caption.c_str(),
                                      MB_ABORTRETRYIGNORE | MB_DEFBUTTON3 | MB_ICONERROR);
  Assert_Dialog_Proc(window, WM_COMMAND, uintptr_t(uint16_t(answer)), 0);
  // An answer the procedure does not recognise leaves the window open, and that is reported as -1.
  return window.Is_Ended() ? window.Get_Result() : -1;
}

// ---------------------------------------------------------------------------------
// The window and its procedure.

AssertDialogWindow::AssertDialogWindow(const AssertDialogClass& dialog) : Dialog(dialog) {
  // The window takes its own copy, so later appends to the dialog do not reach it. The dialog
  // itself is held by reference and must outlive the window.
  if (dialog.Get_Text() != nullptr)
    Text_Box_Text.assign(dialog.Get_Text(), dialog.Get_Text_Length());
}

// Result is meaningful only once Ended is set; before that it is 0, which is no button's id.
void AssertDialogWindow::End_Dialog(int32_t result) {
  Ended = true;
  Result = result;
}

void AssertDialogWindow::Post_Command(int32_t id) {
  std::lock_guard<std::mutex> guard(Posted_Lock);
  Posted.push_back(id);
}

// Returns false and leaves id untouched when nothing is queued. Taking from the front keeps the
// order of posting.
bool AssertDialogWindow::Take_Posted_Command(int32_t& id) {
  std::lock_guard<std::mutex> guard(Posted_Lock);
  if (Posted.empty()) return false;
  id = Posted.front();
  Posted.erase(Posted.begin());
  return true;
}

bool Assert_Dialog_Proc(AssertDialogWindow& window, uint32_t message, uintptr_t w_param, intptr_t) {
  switch (message) {
    case WM_INITDIALOG:
      // There is no cursor to show here.
      window.Set_Text_Box_Font(true);
      window.Set_Tab_Stop(TEXT_BOX_TAB_STOP);
      return true;
    case WM_KEYDOWN:
      if (w_param != VK_SPACE && w_param != VK_I && w_param != VK_I_LOWER) return false;
      window.End_Dialog(IGNORE_ID);
      return true;
    case WM_COMMAND: {
      // A non-zero high half is a notification, not a press: 0x10003 names Abort with code 1 and
      // must not end the dialog.
      if (((w_param >> 16) & 0xFFFF) != 0) return true;
      switch (int32_t(w_param & 0xFFFF)) {
        // Closing the dialog without choosing counts as Ignore, so it never aborts.
        case CANCEL_COMMAND_ID:
        case IGNORE_ID:
          window.End_Dialog(IGNORE_ID);
          return true;
        case ABORT_ID:
          window.End_Dialog(ABORT_ID);
          return true;
        case RETRY_ID:
          window.End_Dialog(RETRY_ID);
          return true;
        // Copying leaves the dialog open, and the command counts as handled even if the box was
        // empty.
        case ASSERT_DIALOG_COPY_ID:
          Copy_Assert_Dialog_Text(window);
          return true;
        // Ticks need a case of their own, or they would be reported as unhandled like an unknown
        // id.
        case ASSERT_DIALOG_TICK_ID:
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------
// Clipboard.

bool Copy_Assert_Dialog_Text(AssertDialogWindow& window) {
  const KW_wstring& text = window.Get_Text_Box_Text();
  if (text.empty()) return false;
  return Copy_Wide_Text_To_Clipboard(text.c_str());
}

bool Copy_Text_To_Clipboard(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  return Copy_Wide_Text_To_Clipboard(To_Wide(text).c_str());
}

bool Copy_Wide_Text_To_Clipboard(const char16_t* text) {
  // Refused before the store is touched, so a failed copy keeps the earlier contents.
  if (text == nullptr || text[0] == 0) return false;
  ClipboardState& clipboard = Get_Clipboard();
  std::lock_guard<std::mutex> guard(clipboard.Lock);
  clipboard.Text = text;
  clipboard.Has_Text = true;
  return true;
}

bool Get_Clipboard_Text(KW_wstring& out) {
  ClipboardState& clipboard = Get_Clipboard();
  std::lock_guard<std::mutex> guard(clipboard.Lock);
  // Assigned even when the result is false; out is then empty.
  out = clipboard.Text;
  return clipboard.Has_Text;
}

void Empty_Clipboard() {
  ClipboardState& clipboard = Get_Clipboard();
  std::lock_guard<std::mutex> guard(clipboard.Lock);
  clipboard.Text.clear();
  clipboard.Has_Text = false;
}

// ---------------------------------------------------------------------------------

uint32_t Post_Dialog_Ticks(void* window) {
  // The window must stay alive until this routine returns. With null it waits through the same
  // ticks but posts nothing.
  auto* target = static_cast<AssertDialogWindow*>(window);
  uint64_t mark = Get_Milliseconds();
  for (int32_t posted = 0; posted < ASSERT_DIALOG_TICK_COUNT;) {
    const uint64_t now = Get_Milliseconds();
    const uint64_t elapsed = now - mark;
    if (elapsed >= ASSERT_DIALOG_TICK_MILLISECONDS) {
      if (target != nullptr) target->Post_Command(ASSERT_DIALOG_TICK_ID);
      // Restarting from the current time rather than from mark + 501 means a late wake-up delays
      // the following ticks but never shortens a gap.
      mark = now;
      ++posted;
      continue;
    }
    const uint64_t remaining = ASSERT_DIALOG_TICK_MILLISECONDS - elapsed;
    // Remaining is at least 1 here, so the loop never asks for a zero sleep. At 480 ms elapsed it
    // sleeps 21 ms, at 100 ms the full 50.
    Thread_Sleep(uint32_t(remaining < TICK_POLL_MILLISECONDS ? remaining : TICK_POLL_MILLISECONDS));
  }
  return 0;
}
