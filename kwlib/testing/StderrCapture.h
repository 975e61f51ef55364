// Redirects the process's stderr (fd 2) into a file while it lives, for tests that
// check what a library writes there (log4cxx's internal log, for one).
#pragma once

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class StderrCapture {
 public:
  StderrCapture()
      : Path(std::filesystem::temp_directory_path() /
             ("kw-stderr-" + std::to_string(getpid()) + "-" + std::to_string(Next_Id()))) {
    fflush(stderr);
    Saved = dup(2);
    if (FILE* file = fopen(Path.c_str(), "w")) {
      dup2(fileno(file), 2);
      fclose(file);
    }
  }
  ~StderrCapture() {
    Restore();
    std::error_code ignored;
    std::filesystem::remove(Path, ignored);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string Text() {
    fflush(stderr);
    std::ifstream in(Path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Puts the real stderr back early.
  void Restore() {
    if (Saved < 0) return;
    fflush(stderr);
    dup2(Saved, 2);
    close(Saved);
    Saved = -1;
  }

  // Occurrences of part in text.
  static size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
    return count;
  }

 private:
  static int Next_Id() {
    static int id = 0;
    return ++id;
  }
  std::filesystem::path Path;
  int Saved = -1;
};
