// Test support: the build folder a test program runs from (the nearest folder above the
// program that holds CMakeCache.txt) and the source folder it was configured from, so
// that a test finds the programs built beside it without build paths compiled in.
// Empty paths when the program does not run from a build folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace kw_test {

inline std::filesystem::path Build_Folder() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  for (folder = folder.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (std::filesystem::is_regular_file(folder / "CMakeCache.txt", error)) return folder;
    if (folder == folder.root_path()) break;
  }
  return {};
}

inline std::filesystem::path Source_Folder() {
  const std::filesystem::path build = Build_Folder();
  if (build.empty()) return {};
  std::ifstream cache(build / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return {};
}

}  // namespace kw_test
