/*
 * Checks the message functions by installing callbacks that append what they receive to file-level
 * vectors, then comparing the contents. The settings under test are shared by the whole process,
 * so the recording tests clear their vector first, and each test puts back what it changed before
 * it ends.
 */
#include "platform/Messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Dialog.h"

namespace {

struct ShownBox {
  std::string Text, Caption;
  uint32_t Style;
};
std::vector<ShownBox> g_boxes;

int Record_Box(const char* text, const char* caption, uint32_t style) {
  g_boxes.push_back({text, caption, style});
  return 0;
}

std::vector<std::string> g_debug_texts;
void Record_Debug_Text(const char* text) { g_debug_texts.push_back(text); }

}  // namespace

TEST(Messages, ErrorMessageBoxFollowsTheSwitch) {
  g_boxes.clear();
  DialogAnswerHook previous = Set_Dialog_Answer_Hook(Record_Box);
  Show_Error_Message_Box("Something failed");
  ASSERT_EQ(g_boxes.size(), 1u);
  EXPECT_EQ(g_boxes[0].Text, "Something failed");
  EXPECT_EQ(g_boxes[0].Caption, "Kettlewick Message");
  EXPECT_EQ(g_boxes[0].Style, MB_OK | MB_ICONERROR);

  Enable_Error_Message_Boxes(false);
  Show_Error_Message_Box("Hidden");
  EXPECT_EQ(g_boxes.size(), 1u);
  Enable_Error_Message_Boxes(true);
  Show_Error_Message_Box("Shown again");
  EXPECT_EQ(g_boxes.size(), 2u);
  Set_Dialog_Answer_Hook(previous);
}

TEST(Messages, MainWindow) {
  // Holds only while nothing earlier in the process has left a window set.
  EXPECT_EQ(Get_Main_Window(), nullptr);
  int window = 0;
  Set_Main_Window(&window);
  EXPECT_EQ(Get_Main_Window(), &window);
  // The window is a local variable, so its address must not stay in the global after the test.
  Set_Main_Window(nullptr);
}

TEST(Messages, DebugTextHookAndTrace) {
  Output_Debug_Text("nobody listens");  // the empty hook
  g_debug_texts.clear();
  OutputDebugTextHook previous = Set_Output_Debug_Text_Hook(Record_Debug_Text);
  Output_Debug_Text("line one");
  // Null has to be stopped before the hook, since Record_Debug_Text would build a string from it.
  Output_Debug_Text(nullptr);
  EXPECT_EQ(g_debug_texts, std::vector<std::string>{"line one"});
  // The exchange returns the hook it displaces, so one call both restores the previous hook and
  // checks which was installed.
  EXPECT_EQ(Set_Output_Debug_Text_Hook(previous), &Record_Debug_Text);

  EXPECT_FALSE(Get_Debug_Print_Flag());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Debug_Printf("value %d\n", 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

namespace {

std::vector<std::string> g_traces;

// The text points into a string local to Capture_Trace, so it is copied before returning.
void Record_Trace(uint32_t mask, int32_t level, const char* text) {
  g_traces.push_back(std::to_string(mask) + "/" + std::to_string(level) + ":" + text);
}

}  // namespace

TEST(MessagesTest, TraceCaptureTurnsTheSwitchOnForTests) {
  g_traces.clear();
  // No capture is installed yet; the count of two at the end shows that neither this trace nor
  // "after" was recorded.
  Debug_Facility_Printf(1, 0, "dropped %d", 1);
  EXPECT_EQ(Set_Debug_Print_Capture_For_Tests(&Record_Trace), nullptr);
  EXPECT_TRUE(Get_Debug_Print_Flag());
  Debug_Printf("value %d\n", 5);
  // The result is 6 + 300 + 1 = 307 characters, which checks that long output is sized by
  // measuring and not cut.
  Debug_Facility_Printf(1024, 2, "%s <%s>", "long", std::string(300, 'x').c_str());
  EXPECT_EQ(Set_Debug_Print_Capture_For_Tests(nullptr), &Record_Trace);
  EXPECT_FALSE(Get_Debug_Print_Flag());
  Debug_Printf("after");
  ASSERT_EQ(g_traces.size(), 2u);
  EXPECT_EQ(g_traces[0], "0/0:value 5\n");
  EXPECT_EQ(g_traces[1], "1024/2:long <" + std::string(300, 'x') + ">");
}
