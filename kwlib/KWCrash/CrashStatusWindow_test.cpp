/*
 * Checks the crash status window's state without a real dialog: text lines gather in the object
 * itself, Create works headless, and Attach_Window lets messages be passed straight to
 * Dialog_Procedure, which drives the active and closed flags.
 */
#include "KWCrash/CrashStatusWindow.h"

#include <gtest/gtest.h>

namespace {

TEST(CrashStatusWindow, LinesWithoutAWindowOnlyChangeTheText) {
  CrashStatusWindowClass window;
  window.Add_Status_Line("Creating crash report...\r\n");
  window.Add_Status_Line("Done.\r\n");
  EXPECT_EQ(window.Get_Text(), "Creating crash report...\r\nDone.\r\n");
  EXPECT_FALSE(window.Is_Closed());
  EXPECT_FALSE(window.Has_Window());
  // Close without a window leaves the closed flag false, so Is_Closed does not tell whether Close
  // was called.
  window.Close();
  EXPECT_FALSE(window.Is_Closed());
}

TEST(CrashStatusWindow, HeadlessCreateReportsClosedAtOnce) {
  CrashStatusWindowClass window;
  // Gives Create something to clear; without this line the empty text expected below would prove
  // nothing.
  window.Add_Status_Line("old\r\n");
  ASSERT_TRUE(window.Create(CRASH_DIALOG_TEMPLATE_ID, CRASH_DIALOG_TEXT_ID, CRASH_DIALOG_MESSAGE_ID));
  EXPECT_TRUE(window.Is_Closed());
  EXPECT_EQ(window.Get_Text(), "");
  EXPECT_STREQ(window.Get_Message_Text(),
               "The game has encountered an error and is unable to continue\r\nA crash report "
               "will be generated to help us resolve this issue\r\n");
}

TEST(CrashStatusWindow, DialogProcedure) {
  CrashStatusWindowClass window;
  window.Attach_Window();
  EXPECT_EQ(window.Dialog_Procedure(CRASH_WM_INITDIALOG, 0), 1);
  // The activation state is the low 16 bits: 0x10000 has 0 there and 1 in the high half, so
  // testing the whole value for nonzero would wrongly report the window active.
  EXPECT_EQ(window.Dialog_Procedure(CRASH_WM_ACTIVATE, 0x10000), 0);
  EXPECT_FALSE(window.Is_Active());
  window.Dialog_Procedure(CRASH_WM_ACTIVATE, 1);
  EXPECT_TRUE(window.Is_Active());
  // A command id other than a button's is left unhandled (0) and must not close the window.
  EXPECT_EQ(window.Dialog_Procedure(CRASH_WM_COMMAND, 5), 0);
  EXPECT_FALSE(window.Is_Closed());
  // OK marks it closed but the window stays until the launcher closes it.
  EXPECT_EQ(window.Dialog_Procedure(CRASH_WM_COMMAND, 1), 1);
  EXPECT_TRUE(window.Is_Closed());
  EXPECT_TRUE(window.Has_Window());
  window.Close();
  EXPECT_FALSE(window.Has_Window());
  window.Close();  // a second close finds no window
  EXPECT_FALSE(window.Has_Window());
  EXPECT_EQ(window.Dialog_Procedure(CRASH_WM_COMMAND, 2), 0);
}

}  // namespace
