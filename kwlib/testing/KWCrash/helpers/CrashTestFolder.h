// A fresh data folder for one crash test, set as the data-folder override and removed
// (with the override) at the end. A death test's child (which runs the test again from
// its start) takes the folder of its parent through KW_CRASH_TEST_FOLDER.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "KWCore/OSHelpers.h"

class CrashTestFolder {
 public:
  CrashTestFolder() {
    if (const char* inherited = getenv("KW_CRASH_TEST_FOLDER")) {
      Path = inherited;
    } else {
      std::string pattern =
          (std::filesystem::temp_directory_path() / "kwcrash-XXXXXX").string();
      Path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
      Owner = true;
      setenv("KW_CRASH_TEST_FOLDER", Path.c_str(), 1);
    }
    Set_Data_Folder(Path.c_str());
  }
  ~CrashTestFolder() {
    Set_Data_Folder("");
    if (!Owner) return;
    unsetenv("KW_CRASH_TEST_FOLDER");
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::string File(const std::string& name) const { return Path + "/" + name; }
  std::string Path;

 private:
  bool Owner = false;
};
