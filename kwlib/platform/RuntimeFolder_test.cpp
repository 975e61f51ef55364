/*
 * Checks how the runtime folder is chosen, created and refused, how object names become file
 * names, and how early notices are kept and replayed. The folder tests share a fixture that gives
 * each of them its own base folder, then bend the environment or the folder's mode, type or owner
 * to reach one outcome. Notices are observed through the process-wide hook, which the recorder
 * swaps in for a scope. The name tests need no folder, since that mapping only works on text.
 */
#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/NamedObjects.h"
#include "platform/Notice.h"
#include "testing/ScopedRuntimeFolder.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Lives outside the recorder because the hook lambda captures nothing and so cannot reach a
// member.
std::vector<std::string> g_folder_notices;

// Records the platform's notices for a scope, then puts the previous hook back.
class FolderNoticeRecorder {
 public:
  // Installing the hook returns the one before it, which is kept for the destructor; nested
  // recorders therefore unwind in reverse order.
  FolderNoticeRecorder() : Previous(Set_Platform_Notice_Hook([](const char* text) {
                       g_folder_notices.emplace_back(text);
                     })) {
    g_folder_notices.clear();
  }
  ~FolderNoticeRecorder() { Set_Platform_Notice_Hook(Previous); }
  bool Has(const std::string& part) const {
    for (const std::string& notice : g_folder_notices)
      if (notice.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  PlatformNoticeHook Previous;
};

// Points XDG_RUNTIME_DIR at a private temporary folder for one test.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Folder.Path().empty());
    Base = Folder.Path();
  }

  static mode_t Mode_Of(const std::string& path) {
    struct stat info;
    // lstat looks at a link itself, not its target. The mask drops the file type and keeps the
    // permission and special bits; 0 stands for a path that cannot be read.
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  std::string Base;
  ScopedRuntimeFolder Folder{"kw-runtime"};
};

TEST_F(RuntimeFolderTest, CreatesPrivateFolderUnderXdgRuntimeDir) {
  EXPECT_EQ(Get_Runtime_Folder_Path(), Base + "/kw");
  // With a zero mask nothing is stripped from the mode passed to mkdir, so a wider mode there
  // would show up below. The mask belongs to the whole process, so it is restored before the first
  // assertion that can leave the test.
  mode_t old_mask = umask(0);  // the folder must be 0700 whatever the umask
  int fd = Open_Runtime_Folder();
  umask(old_mask);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(Mode_Of(Base + "/kw"), 0700u);
  // An existing private folder opens again.
  fd = Open_Runtime_Folder();
  // This time mkdir fails with EEXIST, which Open_Runtime_Folder accepts before it checks the
  // folder.
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(RuntimeFolderTest, FallsBackToTmpWhenXdgRuntimeDirIsNotUsable) {
  std::string fallback = "/tmp/kw-" + std::to_string(geteuid());
  std::string file = Base + "/file";
  // If creat fails, close gets -1 and fails too, so one check covers both calls.
  ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
  std::string open_folder = Base + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
  // chmod ignores the umask, so the mode is exactly 0755; 0755 & 077 leaves 055, which makes the
  // folder unusable as a base.
  ASSERT_EQ(chmod(open_folder.c_str(), 0755), 0);

  struct Case {
    const char* label;
    // No value means the variable is removed, while an empty string means it is set but empty;
    // both must fall back.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"unset", std::nullopt},
      {"empty", std::string()},
      {"relative", std::string("run/user")},
      {"missing", Base + "/missing"},
      {"a file", file},
      {"open to others", open_folder},
  };
  FolderNoticeRecorder notices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value) {
      setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(Get_Runtime_Folder_Path(), fallback);
  }
  // The fallback is said once per reason, with the folder and the reason (the cases
  // whose text is this test's own are new to the process).
  for (const std::string& expected :
       {Base + "/missing missing", file + " not a folder", open_folder + " open to group or others"}) {
    // The notice joins the path, a space and the reason, so the path ending in "/missing" is
    // followed by the reason "missing".
    EXPECT_TRUE(notices.Has("XDG_RUNTIME_DIR " + expected + ": named objects live in " + fallback))
        << expected;
  }
  // Opening now has to take the fallback path. A folder left there by an earlier run also passes
  // if it belongs to this user and is closed to others.
  unsetenv("XDG_RUNTIME_DIR");
  int fd = Open_Runtime_Folder();
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(Mode_Of(fallback), 0700u);
}

TEST_F(RuntimeFolderTest, RefusesFolderThatIsNotPrivate) {
  std::string folder = Base + "/kw";
  std::string elsewhere = Base + "/elsewhere";
  // The link's target is itself private, so that case can only be refused for being a link.
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);

  struct Case {
    const char* label;
    void (*make)(const std::string& folder, const std::string& elsewhere);
    const char* refusal;
  };
  const Case cases[] = {
      {"group readable",
       [](const std::string& f, const std::string&) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0750);
       },
       "open to group or others"},
      {"world writable",
       [](const std::string& f, const std::string&) {
         mkdir(f.c_str(), 0700);
         // 0703 & 077 leaves 03: access for others alone is enough to refuse, even with no group
         // bits.
         chmod(f.c_str(), 0703);
       },
       "open to group or others"},
      {"symbolic link to a private folder",
       [](const std::string& f, const std::string& e) { (void)!symlink(e.c_str(), f.c_str()); },
       "not a folder"},
      {"a file", [](const std::string& f, const std::string&) { close(creat(f.c_str(), 0600)); },
       "not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(folder, elsewhere);
    int fd = Open_Runtime_Folder();
    EXPECT_EQ(fd, -1);
    if (fd >= 0) close(fd);
    // For the link and the plain file, mkdir reports EEXIST and the open then fails with ELOOP or
    // ENOTDIR; both give the same "not a folder" text.
    EXPECT_EQ(Get_Runtime_Folder_Refusal(), c.refusal);
    // A named object in the refused folder fails with the folder's reason, not with
    // whatever error an earlier call left behind.
    EXPECT_EQ(Create_Named_Mutex("InRefusedFolder", false, nullptr), nullptr);
    const NamedObjectFailureStruct failure = Get_Last_Named_Object_Failure();
    EXPECT_EQ(failure.Refusal, NamedObjectRefusal::FOLDER_REFUSED);
    EXPECT_EQ(Describe_Named_Object_Failure(failure),
              folder + ": runtime folder refused: " + c.refusal);
    std::error_code error;
    // Clears the path for the next case. Removing a link leaves its target in place, and the
    // error_code form reports failure without throwing.
    fs::remove(folder, error);
  }
}

TEST_F(RuntimeFolderTest, RefusesFolderOfAnotherUser) {
  std::string folder = Base + "/kw";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // Giving a folder away normally needs privileges, so an ordinary user skips here. The mode stays
  // 0700, which leaves the owner as the only ground for refusal.
  if (chown(folder.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away";
  EXPECT_EQ(Open_Runtime_Folder(), -1);
}

// A dot is escaped only in first place, so ".." becomes "%2E." and can never name a parent folder.
// '%' is escaped as well, so a literal "%2F" in a name cannot collide with an escaped slash. Bytes
// outside ASCII are escaped one at a time.
TEST(RuntimeObjectFileName, EscapesEverythingOutsideThePortableSet) {
  struct Case {
    const char* name;
    const char* file_name;
  };
  const Case cases[] = {
      {"MireHGClient0_UP", "MireHGClient0_UP.shm"},
      {"KWLAUNCHER_ULock3", "KWLAUNCHER_ULock3.shm"},
      {"12_34_LocalHostIPC", "12_34_LocalHostIPC.shm"},
      {"a-b.c", "a-b.c.shm"},
      {"a/b", "a%2Fb.shm"},
      {".", "%2E.shm"},
      {"..", "%2E..shm"},
      {"../x", "%2E.%2Fx.shm"},
      {"a\\b c", "a%5Cb%20c.shm"},
      {"50%", "50%25.shm"},
      {"a~b", "a%7Eb.shm"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9.shm"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make_Runtime_Object_File_Name(c.name, ".shm"), c.file_name) << c.name;
  }
  // Without a name the suffix is dropped too, so no file called just ".shm" can result.
  EXPECT_EQ(Make_Runtime_Object_File_Name(nullptr, ".shm"), "");
  EXPECT_EQ(Make_Runtime_Object_File_Name("", ".shm"), "");
}

TEST(RuntimeObjectFileName, KeepsCaseAndKindsApart) {
  EXPECT_NE(Make_Runtime_Object_File_Name("Ring", ".shm"),
            Make_Runtime_Object_File_Name("RING", ".shm"));
  EXPECT_NE(Make_Runtime_Object_File_Name("Ring", ".shm"),
            Make_Runtime_Object_File_Name("Ring", ".mutex"));
}

TEST(RuntimeObjectFileName, LongNamesAreCutAndHashed) {
  // Copying stops once another three-byte escape might pass 200, here after 198 characters. With
  // '#', 16 hash digits and ".mutex" the name has 221 bytes. The three names built on this prefix
  // share those 198 characters, so only the hash of the whole name separates them.
  std::string prefix(300, 'x');
  std::set<std::string> seen;
  for (const std::string& name : {prefix + "a", prefix + "b", prefix + "/", std::string(1000, '/')}) {
    std::string file_name = Make_Runtime_Object_File_Name(name.c_str(), ".mutex");
    EXPECT_LE(file_name.size(), 255u);
    EXPECT_NE(file_name.find('#'), std::string::npos);
    EXPECT_EQ(file_name.find('/'), std::string::npos);
    EXPECT_TRUE(seen.insert(file_name).second) << file_name;
  }
  // Below the cut, so the name comes back unchanged and without a hash.
  std::string short_enough(150, 'y');
  EXPECT_EQ(Make_Runtime_Object_File_Name(short_enough.c_str(), ""), short_enough);
}

}  // namespace

// Notices given before the log is open are kept and handed to the log's hook once it is
// there, so a refusal met at start-up is in the log, not only on the console.
TEST(PlatformNotice, NoticesWithoutAHookAreKeptAndReplayedOnce) {
  // This hook discards its text, so the replay that follows empties the store without output and
  // the test starts from nothing.
  const PlatformNoticeHook previous = Set_Platform_Notice_Hook([](const char*) {});
  Replay_Early_Platform_Notices();  // whatever was kept before this test
  Set_Platform_Notice_Hook(nullptr);
  Replay_Early_Platform_Notices();  // nothing without a hook: they stay kept
  Platform_Notice("early one");
  Platform_Notice("early two");
  {
    FolderNoticeRecorder notices;
    Replay_Early_Platform_Notices();
    EXPECT_EQ(g_folder_notices, (std::vector<std::string>{"early one", "early two"}));
    // Emptied so that a second replay handing over the same notices again would be seen.
    g_folder_notices.clear();
    Replay_Early_Platform_Notices();
    EXPECT_TRUE(g_folder_notices.empty()) << "replayed once";
    Platform_Notice("with the hook");
    EXPECT_EQ(g_folder_notices, (std::vector<std::string>{"with the hook"}));
  }
  // Leaving the block put back the null hook that the recorder found; this restores the one from
  // before the test.
  Set_Platform_Notice_Hook(previous);
}
