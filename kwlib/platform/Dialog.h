// The headless message box.
//
// Nothing here waits for a person. Show_Message_Box writes the caption and text to
// stderr and one line through Platform_Notice, and answers at once with, in order:
//   1. the answer of a hook installed with Set_Dialog_Answer_Hook (tests);
//   2. the answer named in the environment variable KW_DIALOG_ANSWER: "OK", "CANCEL",
//      "ABORT", "RETRY", "IGNORE", "YES", "NO" (any case) or their numbers 1 to 7;
//   3. the caller's default answer when it gives one;
//   4. the box's default button (MB_DEFBUTTON1..3 of the style; the first button when
//      the style names one the box does not have).
// An answer from 1 or 2 that is not one of the box's buttons is ignored (a Yes/No box
// never answers OK). The style's button, icon and modality values are those of the
// original platform.
//
// Thread safety: any thread may show a box; the hook is swapped atomically.
#pragma once

#include <cstdint>

// Button sets.
inline constexpr uint32_t MB_OK = 0x0;
inline constexpr uint32_t MB_OKCANCEL = 0x1;
inline constexpr uint32_t MB_ABORTRETRYIGNORE = 0x2;
inline constexpr uint32_t MB_YESNOCANCEL = 0x3;
inline constexpr uint32_t MB_YESNO = 0x4;
inline constexpr uint32_t MB_RETRYCANCEL = 0x5;
inline constexpr uint32_t MB_TYPEMASK = 0xF;
// Icons.
inline constexpr uint32_t MB_ICONHAND = 0x10;
inline constexpr uint32_t MB_ICONERROR = MB_ICONHAND;
inline constexpr uint32_t MB_ICONSTOP = MB_ICONHAND;
inline constexpr uint32_t MB_ICONQUESTION = 0x20;
inline constexpr uint32_t MB_ICONEXCLAMATION = 0x30;
inline constexpr uint32_t MB_ICONWARNING = MB_ICONEXCLAMATION;
inline constexpr uint32_t MB_ICONASTERISK = 0x40;
inline constexpr uint32_t MB_ICONINFORMATION = MB_ICONASTERISK;
// Default buttons.
inline constexpr uint32_t MB_DEFBUTTON1 = 0x000;
inline constexpr uint32_t MB_DEFBUTTON2 = 0x100;
inline constexpr uint32_t MB_DEFBUTTON3 = 0x200;
inline constexpr uint32_t MB_DEFMASK = 0xF00;
// Modality and placement.
inline constexpr uint32_t MB_APPLMODAL = 0x0000;
inline constexpr uint32_t MB_SYSTEMMODAL = 0x1000;
inline constexpr uint32_t MB_TASKMODAL = 0x2000;
inline constexpr uint32_t MB_SETFOREGROUND = 0x10000;
inline constexpr uint32_t MB_TOPMOST = 0x40000;

// Answers.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Returns the answer for a box, or 0 to let the environment and defaults decide.
using DialogAnswerHook = int (*)(const char* text, const char* caption, uint32_t style);

// Installs the hook (null removes it) and returns the previous one.
DialogAnswerHook Set_Dialog_Answer_Hook(DialogAnswerHook hook);

// default_answer 0 means "the style's default button". Null texts count as "".
int Show_Message_Box(const char* text, const char* caption, uint32_t style,
                     int default_answer = 0);

// The answer a KW_DIALOG_ANSWER text names, or 0.
int Parse_Dialog_Answer(const char* text);
