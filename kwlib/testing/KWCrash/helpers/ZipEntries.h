// Test support: the entry names of an archive as unzip lists them.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The archive's entry names as stored, in order; empty when it cannot be read.
inline std::vector<std::string> Zip_Entries(const std::string& zip) {
  std::vector<std::string> names;
  FILE* list = popen(("unzip -Z1 '" + zip + "' 2>/dev/null").c_str(), "r");
  if (list == nullptr) return names;
  char line[4096];
  while (std::fgets(line, sizeof(line), list) != nullptr) {
    std::string name = line;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.push_back(name);
  }
  pclose(list);
  return names;
}
