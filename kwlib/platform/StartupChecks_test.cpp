/*
 * Tests the start-up checks from the outside: what each query answers, what a refusal shows, and
 * which setting wins. The fixture puts a recording hook in place of the dialogs, so a refusal
 * lands in Shown and gets Answer as its reply. Tests steer the checks through environment
 * variables and the two override functions, all of it process-wide state that TearDown clears
 * again. The later tests point the kernel command line setting at real files, a device and a FIFO
 * to pin down how it is read.
 */
#include "platform/StartupChecks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Dialog.h"
#include "testing/BoundedCall.h"

namespace {

// Holds copies of the strings, so a test can inspect a box after the check that showed it has
// returned.
struct StartupBox {
  std::string Text;
  std::string Caption;
  uint32_t Style;
};
std::vector<StartupBox> Shown;
int Answer = IDNO;

// The hook receives no context argument, so it works through the namespace variables Shown and
// Answer. SetUp resets both, which keeps one test's boxes out of the next.
int Record_Startup_Box(const char* text, const char* caption, uint32_t style) {
  Shown.push_back({text, caption, style});
  return Answer;
}

// Records every box, sets the loader name and the OS version for one test.
class StartupChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Shown.clear();
    Answer = IDNO;
    // The earlier hook is kept so that TearDown can put it back.
    Previous = Set_Dialog_Answer_Hook(Record_Startup_Box);
  }
  void TearDown() override {
    Set_Dialog_Answer_Hook(Previous);
    // Overrides and environment variables outlive a test, so they are cleared here; TearDown also
    // runs after a failed ASSERT.
    Set_OS_Version_Override(nullptr);
    Set_Kernel_Command_Line_Override(nullptr);
    unsetenv("KW_GRAPHICS_LOADER");
    unsetenv("KW_KERNEL_CMDLINE_FILE");
    unsetenv("KW_OS_VERSION");
  }
  static void Use_Version(uint32_t major, uint32_t minor, uint32_t build) {
    OSVersionStruct version;
    version.Major = major;
    version.Minor = minor;
    version.Build = build;
    Set_OS_Version_Override(&version);
  }
  DialogAnswerHook Previous = nullptr;
};

const char* const MISSING_LOADER = "libkw-no-such-loader.so.9";

// The first half relies on KW_GRAPHICS_LOADER being unset at the start, because SetUp does not
// clear it.
TEST_F(StartupChecksTest, LoaderSettingDecidesDirect3D) {
  EXPECT_EQ(Get_Graphics_Loader_Name(), "libvulkan.so.1");
  EXPECT_TRUE(Is_Graphics_Loader_Present());  // libvulkan1 is installed on every machine of ours
  EXPECT_TRUE(Check_Direct3D_11());
  EXPECT_TRUE(Shown.empty());

  setenv("KW_GRAPHICS_LOADER", MISSING_LOADER, 1);
  EXPECT_EQ(Get_Graphics_Loader_Name(), MISSING_LOADER);
  EXPECT_FALSE(Is_Graphics_Loader_Present());
  EXPECT_FALSE(Check_Direct3D_11());
  // An ASSERT, because the lines below index Shown[0], which must exist.
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Caption, "Direct3D 11 Required");
  EXPECT_EQ(Shown[0].Text, "Direct3D 11 not found!\n\nDo you wish to launch Windows Update?");
  // Only the button bits are compared; the style may carry other flags as well.
  EXPECT_EQ(Shown[0].Style & MB_TYPEMASK, MB_YESNOCANCEL);
}

// The cases sit on both sides of each boundary: within 6.0, builds 6001, 6002 and 6003 give three
// different texts, and only the two oldest versions skip the library.
TEST_F(StartupChecksTest, VersionChoosesTheText) {
  struct Case {
    uint32_t Major, Minor, Build;
    const char* Text_Start;
    const char* Target;
    bool Try_Library;
  };
  const Case cases[] = {
      {10, 0, 0, "Direct3D 11 not found!", "wuapp.exe", true},
      {7, 0, 0, "Direct3D 11 not found!", "wuapp.exe", true},
      {6, 1, 7601, "Direct3D 11 not found!", "wuapp.exe", true},
      {6, 0, 6003, "Direct3D 11 not found!", "wuapp.exe", true},
      {6, 0, 6002, "Direct3D 11 not installed.\nPlease install the Platform Update", "wuapp.exe", true},
      {6, 0, 6001, "Direct3D 11 not installed.\nPlease install the latest Windows Service Pack",
       SERVICE_PACK_ARTICLE, false},
      {5, 1, 2600, "Direct3D 11 is not supported on this OS.", WINDOWS_HOME_PAGE, false},
  };
  for (const Case& test : cases) {
    OSVersionStruct version;
    version.Major = test.Major;
    version.Minor = test.Minor;
    version.Build = test.Build;
    const Direct3DMessageStruct message = Get_Direct3D_Message(version);
    // Searching backwards from position 0 can only match at position 0, so this is a prefix test.
    EXPECT_EQ(message.Text.rfind(test.Text_Start, 0), 0u) << test.Major << "." << test.Minor << "." << test.Build;
    EXPECT_EQ(message.Target, test.Target);
    EXPECT_EQ(message.Try_Library, test.Try_Library);
  }
  // Minor keeps its default 0, which makes this 6.0.6002. The whole text is compared here, where
  // the table checks only its start.
  OSVersionStruct vista;
  vista.Major = 6;
  vista.Build = 6002;
  EXPECT_EQ(Get_Direct3D_Message(vista).Text,
            std::string("Direct3D 11 not installed.\nPlease install the Platform Update from Windows "
                        "Update.\nFor details see Microsoft Knowledge Base Article #971644\n") +
                PLATFORM_UPDATE_ARTICLE + "\n\nDo you wish to launch Windows Update?");
  OSVersionStruct xp;
  xp.Major = 5;
  xp.Minor = 1;
  EXPECT_EQ(Get_Direct3D_Message(xp).Text,
            std::string("Direct3D 11 is not supported on this OS.\nYou must upgrade to a new "
                        "version.\nSee ") +
                WINDOWS_HOME_PAGE + "\n\nDo you wish to launch this link?");
}

TEST_F(StartupChecksTest, OldVersionsRefuseWithoutTryingTheLibrary) {
  Use_Version(6, 0, 6001);
  Answer = IDYES;  // headless: asks for the link, opens nothing
  EXPECT_FALSE(Check_Direct3D_11());  // the library is present, yet never tried
  ASSERT_EQ(Shown.size(), 1u);
  // The newline in the search text proves that the article number ends its line.
  EXPECT_NE(Shown[0].Text.find("#179113\n"), std::string::npos);

  Use_Version(6, 0, 6002);
  EXPECT_TRUE(Check_Direct3D_11());  // text B tries the library first
  // Still the one box from the first half: the accepted version added none.
  EXPECT_EQ(Shown.size(), 1u);
}

TEST_F(StartupChecksTest, ReportedVersionPassesAndCanBeInjected) {
  const OSVersionStruct reported = Get_OS_Version();
  EXPECT_TRUE(Get_Direct3D_Message(reported).Try_Library);
  EXPECT_NE(reported.Description.find("kernel "), std::string::npos);

  setenv("KW_OS_VERSION", "6.0.6002", 1);
  OSVersionStruct version = Get_OS_Version();
  EXPECT_EQ(version.Major, 6u);
  EXPECT_EQ(version.Minor, 0u);
  EXPECT_EQ(version.Build, 6002u);
  // Each malformed value falls back to the reported version. Three of them begin with 6.0, so a
  // parser that accepted a partial match would return major 6 and fail here.
  for (const char* bad : {"6.0", "6.0.x", "6.0.6002junk", ""}) {
    setenv("KW_OS_VERSION", bad, 1);
    EXPECT_EQ(Get_OS_Version().Major, reported.Major) << bad;
  }
  Use_Version(5, 1, 2600);  // the test hook wins over the setting
  EXPECT_EQ(Get_OS_Version().Major, 5u);
}

// The table covers the word matching alone; the part after it drives Check_Not_Safe_Mode through
// the override, so the machine's own boot line plays no role.
TEST_F(StartupChecksTest, KernelCommandLineDecidesSafeMode) {
  struct Case {
    const char* Line;
    bool Safe;
  };
  // Words must match whole: "-s" and "-b" count, but "-sb", "b", "ss" and "rescue=no" do not. The
  // newline and tab cases show that blanks are not the only separators.
  const Case cases[] = {
      {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro quiet", false},
      {"BOOT_IMAGE=/vmlinuz root=/dev/sda1 ro single", true},
      {"ro S", true},
      {"ro 1\n", true},
      {"ro\trescue", true},
      {"emergency", true},
      {"ro systemd.unit=rescue.target", true},
      {"ro systemd.unit=emergency.target quiet", true},
      {"ro systemd.unit=graphical.target", false},
      {"ro s", true},
      {"ro -s quiet", true},
      {"ro -b", true},
      {"rd.rescue ro", true},
      {"ro rd.emergency", true},
      {"ro singleuser ss 11 rescue=no -sb rd.rescue=1 b", false},
      {"", false},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Is_Safe_Mode_Command_Line(test.Line), test.Safe) << test.Line;
  }
  EXPECT_FALSE(Is_Safe_Mode_Command_Line(nullptr));

  Set_Kernel_Command_Line_Override("ro quiet");
  EXPECT_TRUE(Check_Not_Safe_Mode());
  EXPECT_TRUE(Shown.empty());
  Set_Kernel_Command_Line_Override("ro single");
  EXPECT_FALSE(Check_Not_Safe_Mode());
  ASSERT_EQ(Shown.size(), 1u);
  EXPECT_EQ(Shown[0].Caption, "Safe Mode Detected!");
  EXPECT_EQ(Shown[0].Text,
            "Safe Mode detected!\n\nPlease boot the computer normally in order to run this "
            "application.");
  EXPECT_EQ(Shown[0].Style & MB_TYPEMASK, MB_OK);
}

TEST_F(StartupChecksTest, KernelCommandLineFileSetting) {
  // The process id in the name keeps test programs running at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "kw-cmdline-" + std::to_string(getpid());
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back.
  std::ofstream(path) << "BOOT_IMAGE=/vmlinuz ro systemd.unit=emergency.target\n";
  setenv("KW_KERNEL_CMDLINE_FILE", path.c_str(), 1);
  EXPECT_TRUE(Is_Safe_Mode_Boot());
  setenv("KW_KERNEL_CMDLINE_FILE", (path + ".missing").c_str(), 1);
  EXPECT_FALSE(Is_Safe_Mode_Boot());  // unreadable: a normal boot
  std::remove(path.c_str());
}

// The command line is read up to its first 64 KiB: a safe-mode word that ends on the
// last byte of that counts, one a byte later is cut and does not; a device (a file
// without end) is not read.
TEST_F(StartupChecksTest, KernelCommandLineFileIsReadUpTo64KiB) {
  const size_t limit = 64 * 1024;
  const std::string path = ::testing::TempDir() + "kw-cmdline-long-" + std::to_string(getpid());
  const std::string word = "single";
  setenv("KW_KERNEL_CMDLINE_FILE", path.c_str(), 1);
  for (const size_t end : {limit, limit + 1}) {
    // Two bytes of "ro", the padding and six bytes of "single" add up to end. For 65536 the
    // padding is 65528 blanks; for 65537 the first 64 KiB stop at "singl".
    std::ofstream(path, std::ios::binary) << "ro" << std::string(end - 2 - word.size(), ' ') << word;
    EXPECT_EQ(Is_Safe_Mode_Boot(), end == limit) << "word ending at byte " << end;
  }
  std::remove(path.c_str());
  setenv("KW_KERNEL_CMDLINE_FILE", "/dev/zero", 1);
  EXPECT_FALSE(Is_Safe_Mode_Boot());
}

// The setting may name anything another process can put there: a FIFO is not waited
// for (it gives a normal boot), as a file that cannot be read.
TEST_F(StartupChecksTest, AKernelCommandLineFifoIsNotWaitedFor) {
  const std::string path = ::testing::TempDir() + "kw-cmdline-fifo-" + std::to_string(getpid());
  // Removes a leftover of the same name, since mkfifo fails when the path exists.
  std::remove(path.c_str());
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  setenv("KW_KERNEL_CMDLINE_FILE", path.c_str(), 1);
  // Starts as true, so the final check passes only if the call really ran and stored false.
  bool safe = true;
  EXPECT_TRUE(kw_test::Returns_Within(
      kw_test::PROMPT_RETURN, [&] { safe = Is_Safe_Mode_Boot(); },
      [&] {
        // A writer that comes and goes lets a blocked open return.
        const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A non-blocking open for writing fails when nobody has the FIFO open for reading; then
        // there is nothing to close.
        if (writer >= 0) close(writer);
      }));
  EXPECT_FALSE(safe);
  std::remove(path.c_str());
}

}  // namespace
