// An open directory stream that closes with its scope.
#pragma once

#include <dirent.h>

#include <memory>

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;
