// The folder a crashed child's report and dump go to when the data folder cannot be made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hearthgate/DebugProcessLauncher.h"

namespace {

namespace fs = std::filesystem;

TEST(DebugProcessLauncherFolderTest, NoFolderGivesNoDumpPath) {
  // Without a folder the whole path is empty, not a bare file name.
  EXPECT_EQ(Make_Child_Dump_Path("", "InstanceServerG.exe", "2015-03-01_17:05:09", 4412), "");
  // The folder is joined with a backslash even when it is written with a slash, and the stamp's
  // colons become dashes: 17:05:09 gives 17-05-09.
  EXPECT_EQ(Make_Child_Dump_Path("/d", "InstanceServerG.exe", "2015-03-01_17:05:09", 4412),
            "/d\\InstanceServerG.exe_2015-03-01_17-05-09_T4412.dmp");
}

TEST(DebugProcessLauncherFolderTest, FallbackFolderIsMadePrivateAndRefusedOtherwise) {
  // mkdtemp overwrites the X's in place, so the pattern must be writable, and it holds the real
  // path afterwards.
  std::string pattern = (fs::temp_directory_path() / "hg-fallback-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path base = pattern;
  struct Case {
    const char* Name;
    void (*Prepare)(const fs::path& path);
    const char* Refusal;  // after the path; empty: made
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, ""},
      {"already private", [](const fs::path& path) { fs::create_directory(path);
                                                     // The mode is set separately because
                                                     // create_directory's own is cut by the umask.
                                                     fs::permissions(path, fs::perms(0700)); },
       ""},
      {"open to others", [](const fs::path& path) { fs::create_directory(path);
                                                    fs::permissions(path, fs::perms(0755)); },
       ": open to group or others (mode 755)"},
      {"a link to a folder", [](const fs::path& path) {
         // The target is itself a private folder, so only the link can be the reason for the
         // refusal.
         fs::create_directory(path.string() + "-target");
         fs::permissions(path.string() + "-target", fs::perms(0700));
         fs::create_directory_symlink(path.string() + "-target", path); },
       ": not a folder"},
      {"a file", [](const fs::path& path) { std::ofstream(path) << "x"; }, ": not a folder"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The counter gives each case a path of its own, kw-1-data to kw-5-data.
    const fs::path path = base / ("kw-" + std::to_string(++number) + "-data");
    c.Prepare(path);
    // Starts non-empty to show that success clears the text.
    KW_string refusal = "stale";
    const bool made = Make_Crash_Fallback_Folder(path.string(), refusal);
    EXPECT_EQ(made, c.Refusal[0] == '\0');
    EXPECT_EQ(refusal, c.Refusal[0] == '\0' ? KW_string() : path.string() + c.Refusal);
    if (made) {
      struct stat info {};
      // lstat does not follow a link, so the path itself must be the folder.
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
  }
  // Giving a folder to another user needs root, so other users skip this case. The mode is 0700,
  // which leaves the owner as the only ground for refusal.
  if (geteuid() == 0) {
    const fs::path path = base / "kw-other-data";
    fs::create_directory(path);
    fs::permissions(path, fs::perms(0700));
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    KW_string refusal;
    EXPECT_FALSE(Make_Crash_Fallback_Folder(path.string(), refusal));
    EXPECT_EQ(refusal, path.string() + ": owned by user 65534, not by this user (0)");
  }
  std::error_code error;
  fs::remove_all(base, error);
}

TEST(DebugProcessLauncherFolderTest, FallbackPathIsPerUserInTheTemporaryFolder) {
  const char* old = getenv("TMPDIR");
  // Copied because a later setenv may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  const std::string user = std::to_string(geteuid());
  setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(Get_Crash_Fallback_Folder_Path(), "/var/tmp/x/kw-" + user + "-data");
  // A relative TMPDIR is ignored and gives the same /tmp path as an unset one.
  setenv("TMPDIR", "relative", 1);
  EXPECT_EQ(Get_Crash_Fallback_Folder_Path(), "/tmp/kw-" + user + "-data");
  unsetenv("TMPDIR");
  EXPECT_EQ(Get_Crash_Fallback_Folder_Path(), "/tmp/kw-" + user + "-data");
  // If TMPDIR was unset before, the unsetenv above already restored that.
  if (old != nullptr) setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
