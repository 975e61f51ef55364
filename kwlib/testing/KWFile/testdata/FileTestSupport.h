// Test helper: a scratch folder made current for the test, and the process-wide file
// state (loose-file registry, data paths, switches, cache, archive manager, cipher
// texts) put back to its start-up values before and after each test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KWFile/Encryptor.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/TrovefileManager.h"

namespace file_test {

inline void Reset_File_State() {
  Clear_Loose_File_Registry();
  Clear_Data_Paths();
  Set_Loose_File_Rule(true);
  Set_File_Image_Cache_Enabled(false);
  Get_File_Image_Cache().Free_Unused();
  TheTrovefileManager = nullptr;
  Set_Trovefile_Key_From_String(TROVEFILE_KEY_TEXT_DEFAULT);
  Set_Trovefile_IV_From_String(TROVEFILE_IV_TEXT_DEFAULT);
}

inline void Write_File_Bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path().empty()
                                          ? std::filesystem::path(".")
                                          : std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void Write_File_Text(const std::string& path, const std::string& text) {
  Write_File_Bytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

inline std::vector<uint8_t> Read_File_Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder under the temporary folder, current for the fixture's lifetime.
class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_File_State();
    char pattern[] = "/tmp/kwfile-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Folder = pattern;
    ASSERT_NE(getcwd(PreviousFolder, sizeof PreviousFolder), nullptr);
    ASSERT_EQ(chdir(Folder.c_str()), 0);
  }

  void TearDown() override {
    Reset_File_State();
    ASSERT_EQ(chdir(PreviousFolder), 0);
    std::error_code error;
    std::filesystem::remove_all(Folder, error);
  }

  std::string Folder;
  char PreviousFolder[4096] = {};
};

}  // namespace file_test
