// FileSourcesInterface: what FileClass asks of the code above the disk (the file image
// cache, the loose-file rule and archive sub-files), so that FileClass knows none of
// that code and archives can still open their own files through FileClass.
//
// The loose-file code (LooseFiles.cpp, which holds the rule and the cache and reaches
// the archive manager) registers the one implementation at start-up, and again from
// every call that changes its state and from the archive manager's constructor, so a
// program that can change any of it has it registered before its first open. Until
// then FileClass answers as that code's defaults do: the loose-file rule on, no file
// registered, no data paths, no cache, no archives.
//
// Thread safety: registration is an atomic store; the implementation is called from
// any thread, under FileClass's file I/O lock where FileClass holds it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Types.h"

class FileClass;
class MemoryFileClass;

class FileSourcesInterface {
 public:
  virtual ~FileSourcesInterface() = default;

  // The file image cache: a view over the image cached under key (the cache's name
  // form), or null when the cache is off or holds no such name; Release_Image gives
  // back the view's use of the entry its name keys.
  virtual std::unique_ptr<MemoryFileClass> Attach_Image(const KW_string& key) = 0;
  virtual void Release_Image(const char* key) = 0;

  // The loose-file rule: while it is on, reads come from archives unless the name is
  // registered as a loose file.
  virtual bool Loose_File_Rule() = 0;
  virtual bool Is_Loose_File(const KW_string& name) = 0;
  virtual bool Has_Data_Paths() = 0;

  // Archive sub-files; FileClass::NO_SUBFILE (or -1) when there is no archive manager.
  virtual int32_t Open_Subfile(const KW_string& name, int32_t archive_id) = 0;
  virtual bool Close_Subfile(int32_t handle) = 0;
  virtual int32_t Read_Subfile(int32_t handle, void* destination, int32_t length) = 0;
  virtual int32_t Seek_Subfile(int32_t handle, int64_t offset, int32_t origin) = 0;
  virtual int32_t Get_Subfile_Size(int32_t handle) = 0;
  // The archive file a sub-file reads from; null for an unknown handle.
  virtual const FileClass* Get_Subfile_Object(int32_t handle) = 0;
  // True when an archive holds a file under the folder path.
  virtual bool Has_Archive_Directory(const char* path) = 0;
};

// The object stays registered until replaced; it must outlive every FileClass use.
void Register_File_Sources(FileSourcesInterface* sources);
// The registered object, or one that answers as described above.
FileSourcesInterface& Get_File_Sources();
