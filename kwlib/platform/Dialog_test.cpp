/*
 * Checks how message box answers are chosen, from parsing an answer text up to the precedence of
 * hook, environment and defaults. ScopedAnswer controls KW_DIALOG_ANSWER for each test that shows
 * a box, so a value set in the developer's shell cannot change the results. Answer_Hook records
 * what it was given in globals and returns g_hook_answer, which the hook test changes between
 * boxes.
 */
#include "platform/Dialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Sets KW_DIALOG_ANSWER for one scope and restores it.
class ScopedAnswer {
 public:
  explicit ScopedAnswer(const char* value) {
    const char* old = std::getenv("KW_DIALOG_ANSWER");
    Had = old != nullptr;
    // The text is copied before the variable is changed, since setenv or unsetenv may invalidate
    // the pointer getenv returned.
    if (Had) Saved = old;
    if (value) setenv("KW_DIALOG_ANSWER", value, 1);
    else unsetenv("KW_DIALOG_ANSWER");
  }
  ~ScopedAnswer() {
    if (Had) setenv("KW_DIALOG_ANSWER", Saved.c_str(), 1);
    else unsetenv("KW_DIALOG_ANSWER");
  }

 private:
  bool Had = false;
  std::string Saved;
};

// Globals, because DialogAnswerHook is a plain function pointer and cannot carry captured state.
int g_hook_answer = 0;
std::string g_hook_text, g_hook_caption;
uint32_t g_hook_style = 0;

int Answer_Hook(const char* text, const char* caption, uint32_t style) {
  g_hook_text = text;
  g_hook_caption = caption;
  g_hook_style = style;
  return g_hook_answer;
}

}  // namespace

TEST(Dialog, AnswerNames) {
  struct Case {
    const char* text;
    int answer;
  };
  const Case cases[] = {
      {"OK", IDOK},       {"CANCEL", IDCANCEL}, {"ABORT", IDABORT}, {"RETRY", IDRETRY},
      {"IGNORE", IDIGNORE}, {"YES", IDYES},     {"NO", IDNO},       {"yes", IDYES},
      {"1", IDOK},        {"7", IDNO},          {"8", 0},           {"0", 0},
      {"17", 0},          {"MAYBE", 0},         {"", 0},            {nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    EXPECT_EQ(Parse_Dialog_Answer(c.text), c.answer);
  }
}

TEST(Dialog, AnswerFromEnvironment) {
  {
    ScopedAnswer answer("RETRY");
    EXPECT_EQ(Show_Message_Box("text", "caption", MB_ABORTRETRYIGNORE), IDRETRY);
    EXPECT_EQ(Show_Message_Box("text", "caption", MB_RETRYCANCEL | MB_ICONERROR), IDRETRY);
    // Not a button of these boxes: the default decides.
    EXPECT_EQ(Show_Message_Box("text", "caption", MB_YESNO), IDYES);
    EXPECT_EQ(Show_Message_Box("text", "caption", MB_OK), IDOK);
  }
  {
    ScopedAnswer answer("7");
    EXPECT_EQ(Show_Message_Box("text", "caption", MB_YESNOCANCEL), IDNO);
  }
}

TEST(Dialog, DefaultsWithoutAnswer) {
  // Null removes the variable, so the cases below reach the default rules.
  ScopedAnswer answer(nullptr);
  struct Case {
    uint32_t style;
    int default_answer;
    int expected;
  };
  const Case cases[] = {
      {MB_OK, 0, IDOK},
      {MB_OKCANCEL, 0, IDOK},
      {MB_OKCANCEL | MB_DEFBUTTON2, 0, IDCANCEL},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, 0, IDIGNORE},
      {MB_YESNO | MB_DEFBUTTON3, 0, IDYES},  // no third button: the first
      {MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL, 0, IDYES},
      {MB_YESNOCANCEL, IDCANCEL, IDCANCEL},  // the caller's safe default
      {MB_RETRYCANCEL | MB_DEFBUTTON2, 0, IDCANCEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style);
    EXPECT_EQ(Show_Message_Box("text", "caption", c.style, c.default_answer), c.expected);
  }
  // Declared second and so destroyed first: it puts back the unset state, then the outer object
  // restores the original value.
  ScopedAnswer junk("whatever");
  // "whatever" parses to 0, so the caller's IDNO wins over the box's first button, IDYES.
  EXPECT_EQ(Show_Message_Box("text", "caption", MB_YESNO, IDNO), IDNO);
}

TEST(Dialog, HookAnswersFirst) {
  // Differs from the hook's first answer, IDYES, so each result shows which source decided.
  ScopedAnswer answer("NO");
  DialogAnswerHook previous = Set_Dialog_Answer_Hook(Answer_Hook);
  g_hook_answer = IDYES;
  EXPECT_EQ(Show_Message_Box("Disk full", "Title", MB_YESNO | MB_ICONWARNING), IDYES);
  EXPECT_EQ(g_hook_text, "Disk full");
  EXPECT_EQ(g_hook_caption, "Title");
  EXPECT_EQ(g_hook_style, MB_YESNO | MB_ICONWARNING);
  g_hook_answer = 0;  // no answer: the environment decides
  EXPECT_EQ(Show_Message_Box("t", "c", MB_YESNO), IDNO);
  g_hook_answer = IDOK;  // not a button: ignored as well
  EXPECT_EQ(Show_Message_Box("t", "c", MB_YESNO), IDNO);
  // The hook still returns IDOK and is still overruled. It must receive "" here, as building a
  // std::string from null is undefined.
  EXPECT_EQ(Show_Message_Box(nullptr, nullptr, MB_YESNO), IDNO);
  EXPECT_EQ(g_hook_text, "");
  EXPECT_EQ(Set_Dialog_Answer_Hook(previous), &Answer_Hook);
}
