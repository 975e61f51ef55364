/*
 * Asks before an existing file is replaced and turns one key into a yes or no, remembering an
 * "all" answer for the life of the object.
 */
#include "KWFile/OverwriteQuery.h"

#include <utility>

#include "KWFile/FileClass.h"
#include "platform/Console.h"

ConsoleOverwriteQueryClass::ConsoleOverwriteQueryClass()
    : Keys(&Read_Console_Key_With_Echo), Output(stdout) {}

ConsoleOverwriteQueryClass::ConsoleOverwriteQueryClass(KeySource keys, FILE* output)
    : Keys(std::move(keys)), Output(output) {}

bool ConsoleOverwriteQueryClass::Ask_Overwrite(const KW_string& path) {
  if (!Does_File_Exist(path)) return true;
  if (OverwriteAll) return true;
  std::fprintf(Output, "Warning: File %s already exists. Overwrite? (Y/N/A):", path.c_str());
  std::fflush(Output);
  // An empty key source counts as the end of input, since calling an empty std::function would
  // throw.
  const int key = Keys ? Keys() : -1;
  std::fprintf(Output, "\n");
  std::fflush(Output);
  if (key == 'Y' || key == 'y') return true;
  if (key == 'A' || key == 'a') {
    OverwriteAll = true;
    return true;
  }
  return false;
}
