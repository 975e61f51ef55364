// Test support: points KW_REGISTRY_ROOT at a fresh temporary folder for the life of the
// object (child processes inherit it), then restores the variable and removes the
// folder. Each test that touches the registry store makes one, so tests hold under
// ctest -j. Main thread only (it calls setenv).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

class ScopedRegistryRoot {
 public:
  ScopedRegistryRoot() {
    if (const char* old = getenv("KW_REGISTRY_ROOT")) Saved = old;
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kw-registry-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) Base = pattern;
    if (!Base.empty()) setenv("KW_REGISTRY_ROOT", Base.c_str(), 1);
  }
  ~ScopedRegistryRoot() {
    if (Saved) {
      setenv("KW_REGISTRY_ROOT", Saved->c_str(), 1);
    } else {
      unsetenv("KW_REGISTRY_ROOT");
    }
    std::error_code ignored;
    if (!Base.empty()) std::filesystem::remove_all(Base, ignored);
  }
  ScopedRegistryRoot(const ScopedRegistryRoot&) = delete;
  ScopedRegistryRoot& operator=(const ScopedRegistryRoot&) = delete;

  // Empty when the folder could not be made.
  const std::string& Path() const { return Base; }

 private:
  std::string Base;
  std::optional<std::string> Saved;
};
