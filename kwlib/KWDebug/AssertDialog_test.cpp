/*
 * Checks the assert dialog from its text to the button it returns: the text's layout and cut-off,
 * the template's items, the procedure's answer to each message, the clipboard, and the timed
 * ticks. Tests that show the dialog use a fixture whose hook replaces the platform's answer and
 * records what the box would have displayed. The recorded boxes, the scripted answer, the
 * clipboard and the environment variable are process-wide, so the fixture resets them around each
 * of its tests. The procedure and tick tests work on a window model directly, without showing
 * anything.
 */
#include "KWDebug/AssertDialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KWCore/StringConvert.h"
#include "platform/Clock.h"
#include "platform/Dialog.h"

namespace {

// Uses the same converter as the dialog, so comparisons through it check layout and order rather
// than the conversion itself; tests with u"" literals check that too.
KW_wstring Wide(const char* text) {
  KW_wstring out;
  UTF8_To_Wide(out, text);
  return out;
}

// Reads by length, so a missing terminator would go unnoticed here and is checked separately. The
// dialog must have its text, since a null pointer cannot be read.
KW_wstring Dialog_Text(const AssertDialogClass& dialog) {
  return KW_wstring(dialog.Get_Text(), dialog.Get_Text_Length());
}

// Packs w_param as the procedure unpacks it: Command(3, 1) is 0x10003, id 3 in the low half and
// notification 1 in the high half.
uintptr_t Command(int32_t id, int32_t notification = 0) {
  return (uintptr_t(uint16_t(notification)) << 16) | uint16_t(id);
}

struct DialogBox {
  std::string Text;
  std::string Caption;
  uint32_t Style;
};
// Guards both the recorded boxes and the scripted answer. It is not recursive, so no test may hold
// it while showing a dialog.
std::mutex g_lock;
std::vector<DialogBox> g_dialog_boxes;
int g_answer = 0;

// Called in place of a real answer. It copies the texts into strings, so the records stay readable
// after the box's own strings are gone.
int Scripted_Dialog_Answer(const char* text, const char* caption, uint32_t style) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_dialog_boxes.push_back({text, caption, style});
  return g_answer;
}

class AssertDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removes a value inherited from the outer environment, which could otherwise choose the
    // button.
    unsetenv("KW_DIALOG_ANSWER");
    Previous = Set_Dialog_Answer_Hook(&Scripted_Dialog_Answer);
    std::lock_guard<std::mutex> guard(g_lock);
    g_dialog_boxes.clear();
    g_answer = 0;
  }
  void TearDown() override {
    // The hook is global; putting the earlier one back keeps the script from answering dialogs of
    // other tests.
    Set_Dialog_Answer_Hook(Previous);
    Empty_Clipboard();
  }
  DialogAnswerHook Previous = nullptr;
};

// ---------------------------------------------------------------------------------
// The dialog text.

TEST(AssertDialogText, IdLineThenLinesWithoutBlanks) {
  // The rows cover empty and null text, a blank line between two lines, leading blanks against
  // kept trailing ones, a tab inside a line, and multi-byte UTF-8. The expected ID is padded to
  // eight hex digits, so 0xABCD appears as 0000ABCD.
  const struct {
    const char* Text;
    uint32_t Id;
    const char* Expected;
  } cases[] = {
      {"", 0xABCD, "Assert ID:\t0000ABCD\r\nNo Message.\r\n"},
      {nullptr, 0, "Assert ID:\t00000000\r\nNo Message.\r\n"},
      {"line one\r\n\r\n  line two", 0xDEADBEEF,
       "Assert ID:\tDEADBEEF\r\nline one\r\nline two\r\n"},
      {"\n\n\t x = 1\ny\t \r\r\n", 1, "Assert ID:\t00000001\r\nx = 1\r\ny\t \r\n"},
      {"Stack:\n0x1\tframe\r\n", 2, "Assert ID:\t00000002\r\nStack:\r\n0x1\tframe\r\n"},
      {"Gr\xC3\xB6\xC3\x9F"
       "e \xE2\x9C\x93",
       3,
       "Assert ID:\t00000003\r\nGr\xC3\xB6\xC3\x9F"
       "e \xE2\x9C\x93\r\n"},
  };
  for (const auto& c : cases) {
    AssertDialogClass dialog;
    dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "Title", "message", c.Text, c.Id);
    // The null row needs a substitute here, because streaming a null char pointer is undefined.
    EXPECT_EQ(Dialog_Text(dialog), Wide(c.Expected)) << (c.Text ? c.Text : "(null)");
    EXPECT_EQ(dialog.Get_Text()[dialog.Get_Text_Length()], 0);
  }
}

TEST(AssertDialogText, StoredFieldsAndTemplateSize) {
  AssertDialogClass dialog;
  int owner = 0;
  dialog.Init_Assert_Dialog_Text(nullptr, &owner, "Title", "twelve chars", "abc", 0x10);
  EXPECT_EQ(dialog.Get_Owner(), &owner);
  EXPECT_STREQ(dialog.Get_Title(), "Title");
  EXPECT_EQ(dialog.Get_Assert_ID(), 0x10u);
  // Twelve characters plus one for the terminator.
  EXPECT_EQ(dialog.Get_Message_Length_Plus_One(), 13u);
  // "Assert ID:\t00000010\r\n" is 21 units, "abc\r\n" 5.
  EXPECT_EQ(dialog.Get_Text_Length(), 26u);
  EXPECT_EQ(dialog.Get_Template_Size(), (13u + 26u) * 2 + 8192);
  dialog.Append_Assert_Dialog_Text("  more\n");
  // Dropping the first 26 units leaves just what was appended, with its leading blanks gone and
  // its "\n" turned into CR LF.
  EXPECT_EQ(Dialog_Text(dialog).substr(26), u"more\r\n");
  dialog.Free_Assert_Dialog_Text();
  EXPECT_EQ(dialog.Get_Text(), nullptr);
  // After the free this must be a no-op; the -1 that follows shows that no text came back.
  dialog.Append_Assert_Dialog_Text("ignored without memory");
  EXPECT_EQ(dialog.Show_Assert_Dialog(), -1);
}

TEST(AssertDialogText, LongTextIsCutInsideItsMemory) {
  // One unit, then 40,000 four-byte characters of two units each: the cut falls in the
  // middle of a pair and must drop its first half.
  std::string text = "a";
  for (int i = 0; i < 40000; ++i) text += "\xF0\x9F\x98\x80";
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "T", "m", text.c_str(), 1);
  const uint32_t length = dialog.Get_Text_Length();
  // The ID line takes 21 units and "a" one, leaving 32,745 of the 32,767 usable units. That is an
  // odd number, so the last pair would be split; its first half is dropped and the length ends at
  // 32,766.
  EXPECT_EQ(length, ASSERT_DIALOG_TEXT_UNITS - 2);
  EXPECT_EQ(dialog.Get_Text()[length], 0);
  const char16_t last = dialog.Get_Text()[length - 1];
  EXPECT_TRUE(last >= 0xDC00 && last <= 0xDFFF) << std::hex << int(last);  // a whole pair
  // One unit is still free, yet nothing may be added: a letter placed after the cut would look
  // like part of the text.
  dialog.Append_Assert_Dialog_Text("after the end");
  EXPECT_EQ(dialog.Get_Text_Length(), length);

  // Many short lines: each line's CR LF is cut too, never written past the memory.
  AssertDialogClass lines;
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "ab\n";
  lines.Init_Assert_Dialog_Text(nullptr, nullptr, "T", "m", many.c_str(), 1);
  // Each line takes 4 units. Of the 32,746 left after the ID line, 8,186 whole lines use 32,744;
  // the next "ab" fills the last two and its CR LF is dropped, so the text ends exactly at the
  // maximum.
  EXPECT_EQ(lines.Get_Text_Length(), ASSERT_DIALOG_TEXT_UNITS - 1);
}

// ---------------------------------------------------------------------------------
// The template.

TEST(AssertDialogTemplate, CaptionFontAndItems) {
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "Kettlewick Assert (TM)", "the problem", "text",
                                 7);
  const AssertDialogTemplate t = dialog.Build_Assert_Dialog_Template();
  EXPECT_EQ(t.Style, WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER);
  EXPECT_EQ(t.Width, 500);
  EXPECT_EQ(t.Height, 300);
  EXPECT_EQ(t.Caption, u"Kettlewick Assert (TM)");
  EXPECT_EQ(t.Point_Size, 8);
  EXPECT_EQ(t.Font_Face, u"MS Shell Dlg");

  // Styles are listed without WS_CHILD and WS_VISIBLE, which every item has and the loop adds
  // back.
  const struct {
    uint16_t Atom;
    int32_t Id;
    int16_t X, Y, Width, Height;
    uint32_t Style;
    const char16_t* Text;
  } expected[] = {
      {BUTTON_CLASS_ATOM, 5, 389, 279, 50, 14, WS_TABSTOP | BS_NOTIFY | BS_DEFPUSHBUTTON,
       u"&Ignore"},
      {BUTTON_CLASS_ATOM, 4, 443, 279, 50, 14, WS_TABSTOP | BS_NOTIFY, u"Retry"},
      {BUTTON_CLASS_ATOM, 203, 7, 279, 71, 14, WS_TABSTOP | BS_NOTIFY, u"&Copy to Clipboard"},
      {BUTTON_CLASS_ATOM, 3, 335, 279, 50, 14, WS_TABSTOP | BS_NOTIFY, u"Abort"},
      {STATIC_CLASS_ATOM, 202, 36, 7, 467, 36, 0, u"the problem"},
      {STATIC_CLASS_ATOM, 205, 7, 259, 486, 16, 0,
       u"Abort to Quit, Ignore to continue or Retry to Debug."},
      {STATIC_CLASS_ATOM, 204, 7, 7, 21, 20, SS_ICON, u""},
      {EDIT_CLASS_ATOM, 201, 7, 47, 486, 204, WS_VSCROLL | WS_HSCROLL | ES_READONLY | ES_MULTILINE,
       u"Assert ID:\t00000007\r\ntext\r\n"},
  };
  // Must stop the test on a mismatch, because the loop indexes the expected table with the
  // template's count.
  ASSERT_EQ(t.Items.size(), std::size(expected));
  for (size_t i = 0; i < t.Items.size(); ++i) {
    const AssertDialogItem& item = t.Items[i];
    EXPECT_EQ(item.Class_Atom, expected[i].Atom) << i;
    EXPECT_EQ(item.Id, expected[i].Id) << i;
    EXPECT_EQ(item.X, expected[i].X) << i;
    EXPECT_EQ(item.Y, expected[i].Y) << i;
    EXPECT_EQ(item.Width, expected[i].Width) << i;
    EXPECT_EQ(item.Height, expected[i].Height) << i;
    EXPECT_EQ(item.Style, WS_CHILD | WS_VISIBLE | expected[i].Style) << i;
    EXPECT_EQ(item.Text, expected[i].Text) << i;
  }
  // Fixed positions: 6 is the icon and 7 the text box, the two items with a field set beyond the
  // common ones.
  EXPECT_EQ(t.Items[6].Icon_Ordinal, ERROR_ICON_ORDINAL);
  EXPECT_EQ(t.Items[7].Ex_Style, WS_EX_STATICEDGE);
}

// ---------------------------------------------------------------------------------
// The procedure.

TEST(AssertDialogProc, MessagesAndResults) {
  // Handled and Result are separate because a message can be handled without ending the dialog, as
  // the notification and the tick are. Key 0x1B is not handled: Esc ends the dialog only as
  // command 2.
  const struct {
    uint32_t Message;
    uintptr_t W_Param;
    bool Handled;
    int32_t Result;  // 0: still open
  } cases[] = {
      {WM_COMMAND, Command(2), true, 5},  // Esc and the close box give Ignore
      {WM_COMMAND, Command(3), true, 3},
      {WM_COMMAND, Command(4), true, 4},
      {WM_COMMAND, Command(5), true, 5},
      {WM_COMMAND, Command(3, 1), true, 0},  // a notification: handled, nothing done
      {WM_COMMAND, Command(500), true, 0},
      {WM_COMMAND, Command(999), false, 0},
      {WM_KEYDOWN, 0x20, true, 5},
      {WM_KEYDOWN, 0x49, true, 5},
      {WM_KEYDOWN, 0x69, true, 5},
      {WM_KEYDOWN, 0x41, false, 0},
      {WM_KEYDOWN, 0x1B, false, 0},
      {0x0002, 0, false, 0},
  };
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "T", "m", "x", 1);
  for (const auto& c : cases) {
    // A fresh window for each row, since one that has ended stays ended and would hide a message
    // that does nothing.
    AssertDialogWindow window(dialog);
    EXPECT_EQ(Assert_Dialog_Proc(window, c.Message, c.W_Param, 0), c.Handled)
        << std::hex << c.Message << " " << c.W_Param;
    EXPECT_EQ(window.Is_Ended(), c.Result != 0) << std::hex << c.Message << " " << c.W_Param;
    if (c.Result != 0) {
      EXPECT_EQ(window.Get_Result(), c.Result);
    }
  }
}

TEST_F(AssertDialogTest, InitDialogSetsTheTextBox) {
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "T", "m", "x", 1);
  AssertDialogWindow window(dialog);
  EXPECT_TRUE(Assert_Dialog_Proc(window, WM_INITDIALOG, 0, 0));
  EXPECT_TRUE(window.Has_Fixed_Font());
  EXPECT_EQ(window.Get_Tab_Stop(), 42);
  // The window's copy, taken in its constructor, has to match the dialog's text unit for unit.
  EXPECT_EQ(window.Get_Text_Box_Text(), Dialog_Text(dialog));
  EXPECT_FALSE(window.Is_Ended());
}

TEST_F(AssertDialogTest, CopyPutsTheWholeBoxTextOnTheClipboardUnchanged) {
  const char* text =
      "Gr\xC3\xB6\xC3\x9F"
      "e \xF0\x9F\x98\x80 \xE2\x9C\x93";
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "T", "m", text, 0x1234);
  AssertDialogWindow window(dialog);
  Empty_Clipboard();
  EXPECT_TRUE(Assert_Dialog_Proc(window, WM_COMMAND, Command(ASSERT_DIALOG_COPY_ID), 0));
  EXPECT_FALSE(window.Is_Ended());
  KW_wstring clipboard;
  ASSERT_TRUE(Get_Clipboard_Text(clipboard));
  // The whole box is copied, so the ID line and the closing CR LF are expected along with the
  // text. The four-byte character checks that a surrogate pair survives.
  EXPECT_EQ(clipboard, Wide("Assert ID:\t00001234\r\n") + Wide(text) + u"\r\n");
}

TEST_F(AssertDialogTest, ClipboardTexts) {
  Empty_Clipboard();
  KW_wstring clipboard;
  EXPECT_FALSE(Copy_Text_To_Clipboard(""));
  EXPECT_FALSE(Copy_Text_To_Clipboard(nullptr));
  // Still empty after both refusals: a failed copy must not mark the store as filled.
  EXPECT_FALSE(Get_Clipboard_Text(clipboard));
  EXPECT_TRUE(Copy_Text_To_Clipboard("\xE2\x9C\x93 done"));
  ASSERT_TRUE(Get_Clipboard_Text(clipboard));
  EXPECT_EQ(clipboard, u"\u2713 done");
  // A failed copy leaves the clipboard as it was.
  EXPECT_FALSE(Copy_Wide_Text_To_Clipboard(u""));
  ASSERT_TRUE(Get_Clipboard_Text(clipboard));
  EXPECT_EQ(clipboard, u"\u2713 done");
}

// ---------------------------------------------------------------------------------
// Showing.

TEST_F(AssertDialogTest, ShowReturnsTheButtonPressed) {
  // 0 and IDOK name no button of this dialog and must still come out as Ignore.
  const struct {
    int Answer;
    int32_t Result;
  } cases[] = {{IDABORT, 3}, {IDRETRY, 4}, {IDIGNORE, 5}, {0, 5}, {IDOK, 5}};
  for (const auto& c : cases) {
    {
      // Held only while the script is set. The hook takes the same mutex during
      // Show_Assert_Dialog, so keeping it until then would deadlock.
      std::lock_guard<std::mutex> guard(g_lock);
      g_dialog_boxes.clear();
      g_answer = c.Answer;
    }
    AssertDialogClass dialog;
    dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "Kettlewick Assert (TM)", "PROBLEM = x",
                                   "Expr = x\r\n", 9);
    EXPECT_EQ(dialog.Show_Assert_Dialog(), c.Result) << c.Answer;
    std::lock_guard<std::mutex> guard(g_lock);
    ASSERT_EQ(g_dialog_boxes.size(), 1u);
    EXPECT_EQ(g_dialog_boxes[0].Caption, "Kettlewick Assert (TM)");
    // The empty line before the prompt comes from two line ends: the one closing the dialog text
    // and the one added between the text box and the prompt.
    EXPECT_EQ(g_dialog_boxes[0].Text,
              "PROBLEM = x\r\n\r\nAssert ID:\t00000009\r\nExpr = x\r\n\r\n"
              "Abort to Quit, Ignore to continue or Retry to Debug.");
    // The mask keeps only the button set; the default button and icon flags are not compared.
    EXPECT_EQ(g_dialog_boxes[0].Style & MB_TYPEMASK, MB_ABORTRETRYIGNORE);
  }
}

TEST_F(AssertDialogTest, EnvironmentAnswer) {
  // With no hook the answer has to come from the environment variable. TearDown still restores the
  // hook saved in SetUp.
  Set_Dialog_Answer_Hook(nullptr);
  setenv("KW_DIALOG_ANSWER", "retry", 1);
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "T", "m", "x", 1);
  EXPECT_EQ(dialog.Show_Assert_Dialog(), 4);
  setenv("KW_DIALOG_ANSWER", "YES", 1);  // not a button of the dialog: the default
  // The same dialog is shown a second time: showing does not use up its text, and each call runs a
  // new window.
  EXPECT_EQ(dialog.Show_Assert_Dialog(), 5);
  unsetenv("KW_DIALOG_ANSWER");
}

// Counts only the calling thread's processor time, so it must be called on the thread being
// measured. 2 s and 500,000,000 ns give 2500.
uint64_t Thread_CPU_Milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

TEST(AssertDialogTicks, ThreePostsAtLeast501MsApartWithoutSpinning) {
  AssertDialogClass dialog;
  dialog.Init_Assert_Dialog_Text(nullptr, nullptr, "T", "m", "x", 1);
  AssertDialogWindow window(dialog);
  // Written by the ticker and read after join, which orders the accesses without a lock. Result
  // starts at 1 so that the routine's 0 is seen to be its own.
  uint64_t elapsed = 0;
  uint64_t cpu = 0;
  uint32_t result = 1;
  std::thread ticker([&] {
    const uint64_t start = Get_Milliseconds();
    const uint64_t cpu_start = Thread_CPU_Milliseconds();
    result = Post_Dialog_Ticks(&window);
    cpu = Thread_CPU_Milliseconds() - cpu_start;
    elapsed = Get_Milliseconds() - start;
  });
  ticker.join();
  EXPECT_EQ(result, 0u);
  // Three gaps of at least 501 ms make 1503 ms.
  EXPECT_GE(elapsed, 3u * ASSERT_DIALOG_TICK_MILLISECONDS);
  // A polling loop that never sleeps would burn most of the 1.5 s.
  EXPECT_LT(cpu, 750u);
  int32_t id = 0;
  int posted = 0;
  // The posts are queued until someone takes them, so they can be counted after the thread is
  // gone. Each one must be handled and leave the dialog open.
  while (window.Take_Posted_Command(id)) {
    EXPECT_EQ(id, ASSERT_DIALOG_TICK_ID);
    EXPECT_TRUE(Assert_Dialog_Proc(window, WM_COMMAND, Command(id), 0));
    ++posted;
  }
  EXPECT_EQ(posted, 3);
  EXPECT_FALSE(window.Is_Ended());
}

}  // namespace
