// Test fixture: each test runs in a fresh working folder "work" inside a temporary
// folder; files written through Write are registered as loose files so that FileClass
// reads them from disk.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KWFile/LooseFiles.h"

class LooseFileTestFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Base = pattern;
    std::filesystem::create_directory(Base / "work");
    Saved_Directory = std::filesystem::current_path();
    std::filesystem::current_path(Base / "work");
  }

  void TearDown() override {
    Registrations.clear();
    std::filesystem::current_path(Saved_Directory);
    std::error_code error;
    std::filesystem::remove_all(Base, error);
  }

  // The disk path of a name written with '\' as the system writes it; a relative name
  // is relative to the working folder.
  std::filesystem::path Disk_Path(const std::string& name) const {
    std::string path = name;
    for (char& c : path)
      if (c == '\\') c = '/';
    if (std::filesystem::path(path).is_absolute()) return path;
    return Base / "work" / path;
  }

  // A path in the temporary folder, outside the working folder.
  std::string Outside_Path(const std::string& file_name) const { return (Base / file_name).string(); }

  // Writes the bytes and registers the name as a loose file.
  void Write(const std::string& name, const std::string& content) {
    const std::filesystem::path full = Disk_Path(name);
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    Register(name);
  }

  void Register(const std::string& name) {
    Registrations.push_back(std::make_unique<LooseFileRegistrationClass>(name));
  }

  std::filesystem::path Base;
  std::filesystem::path Saved_Directory;
  std::vector<std::unique_ptr<LooseFileRegistrationClass>> Registrations;
};
