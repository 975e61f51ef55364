// A fresh data folder for one crash test, set as the data-folder override and removed
// (with the override) at the end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "KWCore/OSHelpers.h"

class CrashTestFolder {
 public:
  CrashTestFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kwcrash-XXXXXX").string();
    Path = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    Set_Data_Folder(Path.c_str());
  }
  ~CrashTestFolder() {
    Set_Data_Folder("");
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }
  std::string File(const std::string& name) const { return Path + "/" + name; }
  std::string Path;
};
