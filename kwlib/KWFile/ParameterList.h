// Parameter lists: ordered sets of named, typed, numbered parameters (the settings an
// effect or a tool exposes) that find parameters by name, copy values between lists,
// save and load the values through chunk files and print a table of themselves.
//
// ParameterClass is the interface the list relies on; the concrete parameter classes
// (one per type name) belong to their owners. A parameter's name compares without
// regard to case; its id is the number its value is saved under (-1: none, which makes
// saving fail unless the parameter is transient, i.e. never saved).
//
// Chunks written by Save, per saved parameter in list order: chunk 0 holding its id (a
// typed 32-bit integer), then chunk 1 (Is_Primary_Form) or 2 holding Save_Value's
// bytes. Load reads the chunks at the reader's current level: chunk 0 sets the current
// id (0 before the first), chunks 1 and 2 go to the first parameter with that id (none:
// skipped), any other chunk ends the load with false.
//
// Ownership: the list neither owns nor deletes its parameters. Thread safety: one
// thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "platform/Types.h"

inline constexpr int32_t PARAMETER_TYPE_COUNT = 21;
// "Boolean", "RGBA", ... "Buffer Reference" for 0..20; "" otherwise.
const char* Get_Parameter_Type_Name(int32_t type);

class ParameterClass {
 public:
  ParameterClass(const KW_string& name, const KW_string& description, int32_t id, bool transient)
      : Name(name), Description(description), ID(id), Transient(transient ? 1 : 0) {}
  virtual ~ParameterClass() = default;

  // Takes over the source's value.
  virtual void Copy_Value(const ParameterClass& source) = 0;
  // The chunk kind the value is saved in: true 1, false 2.
  virtual bool Is_Primary_Form() const = 0;
  virtual bool Save_Value(ChunkFile::ChunkFileWriterClass& writer) const = 0;
  virtual bool Load_Primary_Value(ChunkFile::ChunkFileReaderClass& reader) = 0;
  virtual bool Load_Secondary_Value(ChunkFile::ChunkFileReaderClass& reader) = 0;
  // "|name|type name|description|\n".
  virtual void Print_Row(FILE* out) const;
  // 0..PARAMETER_TYPE_COUNT - 1.
  virtual int32_t Get_Parameter_Type() const = 0;
  virtual uint32_t Get_Extra_Memory_Size() const = 0;
  virtual uint32_t Get_Memory_Size() const = 0;

  KW_string Name;
  KW_string Description;
  int32_t ID;
  uint8_t Transient;
};

class ParameterListClass {
 public:
  void Add_Parameter(ParameterClass* parameter) { Parameters.push_back(parameter); }
  int32_t Get_Count() const { return int32_t(Parameters.size()); }
  // Null outside 0..count - 1.
  ParameterClass* Get_Parameter(int32_t index) const;
  // The index of the first parameter whose whole name equals `name` ignoring case; -1.
  int32_t Find_Parameter(const char* name) const;
  // The header row, then each parameter's row.
  void Print_Table(FILE* out) const;
  bool Save(ChunkFile::ChunkFileWriterClass& writer) const;
  bool Load(ChunkFile::ChunkFileReaderClass& reader);
  // Position by position, only when both lists have the same count.
  void Copy_Values(const ParameterListClass& other);
  // For each parameter of other, in order, every parameter here of the same name.
  void Copy_Values_By_Name(const ParameterListClass& other);
  // 4 x capacity, plus each parameter's Get_Memory_Size and Get_Extra_Memory_Size.
  uint32_t Get_Memory_Size() const;

 private:
  std::vector<ParameterClass*> Parameters;
};
