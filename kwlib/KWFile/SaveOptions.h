// SaveOptionsClass: the options every save routine receives beside the chunk writer.
//
// Verbose asks savers for the readable verbose micro chunks (factory-key names of
// scheduled tasks, signal-type names) next to the keys they always write; loaders
// skip those micro chunks whether or not they are there.
//
// Thread safety: a plain value; copy it freely.
#pragma once

#include <cstdint>

class SaveOptionsClass {
 public:
  SaveOptionsClass() = default;
  explicit SaveOptionsClass(bool verbose) : Verbose(verbose ? 1 : 0) {}

  bool Is_Verbose() const { return Verbose != 0; }
  void Set_Verbose(bool verbose) { Verbose = verbose ? 1 : 0; }

  // One byte, as every saver reads it.
  uint8_t Verbose = 0;
};
