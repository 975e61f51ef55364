/*
 * Settles a message box without any window: the style is turned into a list of button IDs,
 * candidate answers are tested against that list, and the first acceptable one is returned.
 * Show_Message_Box replaces null texts before anything else sees them, lets Choose_Answer pick,
 * then reports the box and the origin of its answer. The installed hook is the one piece of
 * mutable state here, held in an atomic pointer.
 */
#include "platform/Dialog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/MemoryHelpers.h"
#include "platform/Notice.h"

namespace {

std::atomic<DialogAnswerHook> g_answer_hook{nullptr};

// Indexed by answer ID, so the order must follow IDOK (1) to IDNO (7); slot 0 is a filler.
const char* const ANSWER_NAMES[] = {"", "OK", "CANCEL", "ABORT", "RETRY", "IGNORE", "YES", "NO"};

// The default case covers MB_OK and unlisted types, so the list is never empty and front() stays
// valid.
std::vector<int> Buttons_For_Style(uint32_t style) {
  switch (style & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

bool Is_Button(const std::vector<int>& buttons, int answer) {
  for (int button : buttons) {
    if (button == answer) return true;
  }
  return false;
}

int Default_Button(const std::vector<int>& buttons, uint32_t style) {
  // MB_DEFBUTTON2 (0x100) gives index 1. MB_YESNO with MB_DEFBUTTON3 gives 2, past its two
  // buttons, so IDYES is used.
  size_t index = (style & MB_DEFMASK) >> 8;
  return index < buttons.size() ? buttons[index] : buttons.front();
}

const char* Answer_Name(int answer) {
  return (answer >= IDOK && answer <= IDNO) ? ANSWER_NAMES[answer] : "?";
}

// The answer and where it came from.
int Choose_Answer(const char* text, const char* caption, uint32_t style, int default_answer,
                  const char*& source) {
  const std::vector<int> buttons = Buttons_For_Style(style);
  if (DialogAnswerHook hook = g_answer_hook.load(std::memory_order_acquire)) {
    int answer = hook(text, caption, style);
    source = "test hook";
    if (Is_Button(buttons, answer)) return answer;
  }
  int answer = Parse_Dialog_Answer(std::getenv("KW_DIALOG_ANSWER"));
  source = "KW_DIALOG_ANSWER";
  if (Is_Button(buttons, answer)) return answer;
  source = "default";
  return default_answer != 0 ? default_answer : Default_Button(buttons, style);
}

}  // namespace

DialogAnswerHook Set_Dialog_Answer_Hook(DialogAnswerHook hook) {
  return g_answer_hook.exchange(hook, std::memory_order_acq_rel);
}

int Parse_Dialog_Answer(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  for (int answer = IDOK; answer <= IDNO; ++answer) {
    if (Compare_Strings_No_Case(text, ANSWER_NAMES[answer]) == 0) return answer;
  }
  // The check on text[1] rejects longer numbers: "17" yields 0, not 1.
  if (text[0] >= '1' && text[0] <= '7' && text[1] == '\0') return text[0] - '0';
  return 0;
}

int Show_Message_Box(const char* text, const char* caption, uint32_t style, int default_answer) {
  if (text == nullptr) text = "";
  if (caption == nullptr) caption = "";
  const char* source = "";
  int answer = Choose_Answer(text, caption, style, default_answer, source);
  std::fprintf(stderr, "[message box] %s\n%s\n", caption, text);
  char line[512];
  // Cutting the caption at 200 characters leaves room in the 512 bytes for the answer and its
  // source.
  std::snprintf(line, sizeof line, "Message box \"%.200s\" answered %s (%s)", caption,
                Answer_Name(answer), source);
  Platform_Notice(line);
  return answer;
}
