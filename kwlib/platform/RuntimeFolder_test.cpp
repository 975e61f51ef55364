#include "platform/RuntimeFolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "testing/ScopedRuntimeFolder.h"
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

// Points XDG_RUNTIME_DIR at a private temporary folder for one test.
class RuntimeFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Folder.Path().empty());
    Base = Folder.Path();
  }

  static mode_t Mode_Of(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  std::string Base;
  ScopedRuntimeFolder Folder{"kw-runtime"};
};

TEST_F(RuntimeFolderTest, CreatesPrivateFolderUnderXdgRuntimeDir) {
  EXPECT_EQ(Get_Runtime_Folder_Path(), Base + "/kw");
  mode_t old_mask = umask(0);  // the folder must be 0700 whatever the umask
  int fd = Open_Runtime_Folder();
  umask(old_mask);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(Mode_Of(Base + "/kw"), 0700u);
  // An existing private folder opens again.
  fd = Open_Runtime_Folder();
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(RuntimeFolderTest, FallsBackToTmpWhenXdgRuntimeDirIsNotUsable) {
  std::string fallback = "/tmp/kw-" + std::to_string(geteuid());
  std::string file = Base + "/file";
  ASSERT_EQ(close(creat(file.c_str(), 0600)), 0);
  std::string open_folder = Base + "/open";
  ASSERT_EQ(mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open_folder.c_str(), 0755), 0);

  struct Case {
    const char* label;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.value) {
      setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(Get_Runtime_Folder_Path(), fallback);
  }
  unsetenv("XDG_RUNTIME_DIR");
  int fd = Open_Runtime_Folder();
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(Mode_Of(fallback), 0700u);
}

TEST_F(RuntimeFolderTest, RefusesFolderThatIsNotPrivate) {
  std::string folder = Base + "/kw";
  std::string elsewhere = Base + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);

  struct Case {
    const char* label;
    void (*make)(const std::string& folder, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"group readable",
       [](const std::string& f, const std::string&) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0750);
       }},
      {"world writable",
       [](const std::string& f, const std::string&) {
         mkdir(f.c_str(), 0700);
         chmod(f.c_str(), 0703);
       }},
      {"symbolic link to a private folder",
       [](const std::string& f, const std::string& e) { (void)!symlink(e.c_str(), f.c_str()); }},
      {"a file", [](const std::string& f, const std::string&) { close(creat(f.c_str(), 0600)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.make(folder, elsewhere);
    int fd = Open_Runtime_Folder();
    EXPECT_EQ(fd, -1);
    if (fd >= 0) close(fd);
    std::error_code error;
    fs::remove(folder, error);
  }
}

TEST_F(RuntimeFolderTest, RefusesFolderOfAnotherUser) {
  std::string folder = Base + "/kw";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  if (chown(folder.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away";
  EXPECT_EQ(Open_Runtime_Folder(), -1);
}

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
  std::string prefix(300, 'x');
  std::set<std::string> seen;
  for (const std::string& name : {prefix + "a", prefix + "b", prefix + "/", std::string(1000, '/')}) {
    std::string file_name = Make_Runtime_Object_File_Name(name.c_str(), ".mutex");
    EXPECT_LE(file_name.size(), 255u);
    EXPECT_NE(file_name.find('#'), std::string::npos);
    EXPECT_EQ(file_name.find('/'), std::string::npos);
    EXPECT_TRUE(seen.insert(file_name).second) << file_name;
  }
  std::string short_enough(150, 'y');
  EXPECT_EQ(Make_Runtime_Object_File_Name(short_enough.c_str(), ""), short_enough);
}

}  // namespace
