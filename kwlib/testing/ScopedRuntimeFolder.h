// Test support: points XDG_RUNTIME_DIR at a fresh temporary folder for the life of the
// object (child processes inherit it), then restores the variable and removes the folder.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

class ScopedRuntimeFolder {
 public:
  explicit ScopedRuntimeFolder(const char* prefix = "kw-test") {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) Saved = old;
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) Base = pattern;
    if (!Base.empty()) setenv("XDG_RUNTIME_DIR", Base.c_str(), 1);
  }
  ~ScopedRuntimeFolder() {
    if (Saved) {
      setenv("XDG_RUNTIME_DIR", Saved->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code error;
    if (!Base.empty()) std::filesystem::remove_all(Base, error);
  }
  ScopedRuntimeFolder(const ScopedRuntimeFolder&) = delete;
  ScopedRuntimeFolder& operator=(const ScopedRuntimeFolder&) = delete;

  // Empty when the folder could not be made.
  const std::string& Path() const { return Base; }
  // XDG_RUNTIME_DIR as it was before this object set it.
  const std::optional<std::string>& Inherited() const { return Saved; }

 private:
  std::string Base;
  std::optional<std::string> Saved;
};
