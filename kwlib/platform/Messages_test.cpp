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
  EXPECT_EQ(Get_Main_Window(), nullptr);
  int window = 0;
  Set_Main_Window(&window);
  EXPECT_EQ(Get_Main_Window(), &window);
  Set_Main_Window(nullptr);
}

TEST(Messages, DebugTextHookAndTrace) {
  Output_Debug_Text("nobody listens");  // the empty hook
  g_debug_texts.clear();
  OutputDebugTextHook previous = Set_Output_Debug_Text_Hook(Record_Debug_Text);
  Output_Debug_Text("line one");
  Output_Debug_Text(nullptr);
  EXPECT_EQ(g_debug_texts, std::vector<std::string>{"line one"});
  EXPECT_EQ(Set_Output_Debug_Text_Hook(previous), &Record_Debug_Text);

  EXPECT_FALSE(Get_Debug_Print_Flag());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Debug_Printf("value %d\n", 5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
