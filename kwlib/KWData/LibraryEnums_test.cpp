/*
 * Checks what the built-in enum registration leaves in the registry, and that it happens only once
 * in a process. Each check function runs in a child process started by EXPECT_EXIT and ends it
 * through Finish: code 0 means that all held, and another code tells which step failed.
 */
#include "KWData/LibraryEnums.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "KWCore/EnumConverter.h"

namespace {

// The once flag lives for the whole process: each check runs in a freshly started copy
// of the test program.
class LibraryEnumsTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the child process at once with the check's answer (no exit-time leak check in
// the child: its registry is torn down by no one).
[[noreturn]] void Finish(int code) { _exit(code); }

void Check_First_Registration() {
  EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  if (!Register_Library_Enums()) Finish(1);
  const std::pair<const char*, uint32_t> counts[] = {
      {"EncodeType", 24},           {"HttpStatusCode", 42},       {"KeyboardBehaviorModifierEnum", 6},
      {"KeyboardGestureType", 4},   {"KeyboardKeyModifierEnum", 9}, {"KeyboardKeyStateEnum", 6},
      {"VirtualKeyType", 287},      {"LanguageType", 19},         {"ProfileDataTypeEnum", 1},
      {"ProfileObjectTypeEnum", 2}, {"KWSignalType", 15},         {"LoadingContextFlagsType", 10},
  };
  // The sum guards the table of counts itself: an enum left out of it, or a miscounted pair, would
  // miss 425.
  uint32_t total = 0;
  for (const auto& [name, count] : counts) {
    if (registry->Get_Value_Count(name) != count) Finish(2);
    total += count;
  }
  if (total != 425) Finish(3);
  KW_string text;
  uint32_t value = 0;
  // 0x3A lies in a gap between the virtual keys, so turning it into text must fail.
  if (registry->UInt_To_String("VirtualKeyType", 0x3A, text)) Finish(4);
  if (!registry->String_To_UInt("VirtualKeyType", "vk_apps", value) || value != 0x5D) Finish(5);
  if (!registry->String_To_UInt("VirtualKeyType", "VIRTUAL_KEY_PAD_RTHUMB_DOWNLEFT", value) ||
      value != 0x5837)
    Finish(6);
  if (!registry->String_To_UInt("HttpStatusCode", "HTTP_STATUS_CODE_UPGRADE_REQUIRED", value) ||
      value != 426)
    Finish(7);
  if (!registry->String_To_UInt("VirtualKeyType", "VIRTUAL_KEY_NONE_C1", value) || value != 0xC1)
    Finish(8);
  // With the largest value at 0xFFFFFFFF, the next one wraps round to 0.
  if (registry->Get_Max_Value("LanguageType") != 0xFFFFFFFFu ||
      registry->Get_Next_Value("LanguageType", false) != 0)
    Finish(9);
  // A bit field is written as its single flags joined by " | ": 3 is split into 1 and 2.
  if (!registry->UInt_To_String("KeyboardBehaviorModifierEnum", 3, text) ||
      text != "KEYBOARD_BEHAVIOR_MODIFIER_DOWN | KEYBOARD_BEHAVIOR_MODIFIER_UP")
    Finish(10);
  // Parsing accepts lower case, short names and a bar without spaces, and joins the flags' bits.
  if (!registry->String_To_UInt("LoadingContextFlagsType", "client|server", value) || value != 0xF1)
    Finish(11);
  if (!registry->String_To_UInt("KWSignalType", "KW_SIGNAL_AUDIO_HUD_VOICE_SFXEVENT", value) ||
      value != 14)
    Finish(12);
  // A second direct call registers nothing: a value removed meanwhile stays missing.
  registry->Clear();
  if (!Register_Library_Enums() || registry->Get_Value_Count("EncodeType") != 0) Finish(13);
  Finish(0);
}

TEST_F(LibraryEnumsTest, FirstCallRegistersEveryEnumOnce) {
  EXPECT_EXIT(Check_First_Registration(), ::testing::ExitedWithCode(0), "");
}

void Check_Second_Initialisation() {
  EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  if (!registry->System_Initialize("", Register_Library_Enums)) Finish(1);
  if (registry->Get_Value_Count("VirtualKeyType") != 287) Finish(2);
  if (!registry->System_Initialize("", Register_Library_Enums)) Finish(3);
  // The callback answered true without adding anything, so the second initialisation succeeds with
  // none of the 287 keys.
  if (registry->Get_Value_Count("VirtualKeyType") != 0) Finish(4);
  Finish(0);
}

TEST_F(LibraryEnumsTest, SecondInitialisationLeavesTheBuiltInsOut) {
  EXPECT_EXIT(Check_Second_Initialisation(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
