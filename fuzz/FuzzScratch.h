// Shared by fuzz targets that hand their bytes to code opening files by name: a private
// scratch folder, created once and removed at exit, and an abort on a broken check.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz_scratch {

inline std::string& Folder() {
  static std::string folder;
  return folder;
}

inline void Remove_Folder() {
  std::error_code error;
  std::filesystem::remove_all(Folder(), error);
}

// Creates the folder from a mkdtemp template such as "/tmp/kw-x-fuzz-XXXXXX".
inline void Create_Folder(const char* pattern) {
  std::string name = pattern;
  if (mkdtemp(name.data()) == nullptr) std::abort();
  Folder() = name;
  std::atexit(&Remove_Folder);
}

// Writes the bytes to a file of the folder and returns its path.
inline std::string Write_File(const char* file_name, const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/" + file_name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  return path;
}

inline void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace fuzz_scratch
