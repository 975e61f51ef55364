// The question a tool asks before it replaces an existing file.
//
// OverwriteQueryClass is the callback interface; ConsoleOverwriteQueryClass asks on the
// console, one key per file: "y"/"Y" overwrites, "a"/"A" overwrites this and every later
// file without asking again, any other key (and the end of input) keeps the file. A path
// that does not exist (Does_File_Exist) is never asked about.
//
// Thread safety: one object is used by one thread at a time.
#pragma once

#include <cstdio>
#include <functional>

#include "platform/Types.h"

class OverwriteQueryClass {
 public:
  virtual ~OverwriteQueryClass() = default;
  // True when the caller may write the file.
  virtual bool Ask_Overwrite(const KW_string& path) = 0;
};

class ConsoleOverwriteQueryClass : public OverwriteQueryClass {
 public:
  // One key: its byte, or -1 at the end of input.
  using KeySource = std::function<int()>;

  // Reads the console (one key with echo, no Enter) and prints to standard output.
  ConsoleOverwriteQueryClass();
  // Reads keys from the source and prints to the output.
  ConsoleOverwriteQueryClass(KeySource keys, FILE* output);

  bool Ask_Overwrite(const KW_string& path) override;
  bool Get_Overwrite_All() const { return OverwriteAll; }

 private:
  KeySource Keys;
  FILE* Output = stdout;
  bool OverwriteAll = false;
};
