// The archive extractor and the patch builder of TrovefileUtil.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KWCore/InlineUtils.h"
#include "KWCore/OSHelpers.h"
#include "KWCore/StringUtils.h"
#include "KWFile/FileClass.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/OverwriteQuery.h"
#include "KWFile/Trovefile.h"
#include "KWFile/TrovefileIgnoreList.h"
#include "KWFile/TrovefileManager.h"
#include "KWFile/TrovefileUtil.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace {

// The longest directory part the extractor prepares, as the C runtime splits it.
constexpr size_t EXTRACT_DIRECTORY_LIMIT = 256;
// GetTempPath's buffer in the patch builder.
constexpr uint32_t TEMP_PATH_LENGTH = 245;

// The archives one call mounted; all are removed when it ends, whatever the result. An
// archive the manager had mounted already (the caller's, under this or another name of
// the same file) is used and left as it was: its open sub-files and data images are the
// caller's.
class MountedArchives {
 public:
  explicit MountedArchives(TrovefileManagerClass& manager) : Manager(manager) {}
  ~MountedArchives() { Remove_All(); }
  MountedArchives(const MountedArchives&) = delete;
  MountedArchives& operator=(const MountedArchives&) = delete;

  // The archive's id, or -1; the mount is kept for removal when this call made it.
  int32_t Mount(const KW_string& name, int32_t load_mode, int32_t private_flag) {
    bool made = false;
    const int32_t id = Manager.Add_Trovefile(name, load_mode, private_flag, 0, &made);
    if (made && id != -1 && std::find(IDs.begin(), IDs.end(), id) == IDs.end()) IDs.push_back(id);
    return id;
  }
  void Remove_All() {
    for (const int32_t id : IDs) Manager.Remove_Trovefile_By_ID(id);
    IDs.clear();
  }

 private:
  TrovefileManagerClass& Manager;
  std::vector<int32_t> IDs;
};

// Sub-files read from the mounted archives by the patch builder.
class ArchiveSource : public TrovefilePackSource {
 public:
  ArchiveSource(const std::vector<KW_string>& names, bool verbose, TrovefileUtil& util)
      : Names(names), Verbose(verbose), Util(util) {}

  bool Open(const TrovefilePackerEntry& entry) override {
    const KW_string& name = Names[entry.NameIndex];
    if (Verbose) Util.Print("Adding file %s\n", name.c_str());
    return File.Open(name, FileClass::MODE_READ, true, entry.ArchiveID);
  }
  bool Read(void* buffer, uint32_t n) override { return Read_File_Fully(File, buffer, n); }
  void Close() override {
    if (File.Is_Open()) File.Close();
  }
  int32_t Report_Failure(TrovefileUtil& util, const KW_string&) override {
    util.Print("Error - Unable to read from updated trovefile\n");
    return TROVEFILE_UTIL_CANNOT_READ_UPDATED;
  }

 private:
  const std::vector<KW_string>& Names;
  bool Verbose;
  TrovefileUtil& Util;
  FileClass File;
};

// 1 when the sub-files differ, 0 when equal, -1 when either cannot be read whole.
int32_t Compare_Subfiles(const KW_string& name, int32_t first_id, int32_t second_id,
                         uint64_t size, uint32_t block_size) {
  FileClass first;
  FileClass second;
  if (!first.Open(name, FileClass::MODE_READ, true, first_id) ||
      !second.Open(name, FileClass::MODE_READ, true, second_id))
    return -1;
  std::vector<uint8_t> a(block_size);
  std::vector<uint8_t> b(block_size);
  int32_t differs = 0;
  for (uint64_t left = size; left > 0;) {
    const uint32_t n = uint32_t(std::min<uint64_t>(left, block_size));
    if (!Read_File_Fully(first, a.data(), n) || !Read_File_Fully(second, b.data(), n)) return -1;
    if (std::memcmp(a.data(), b.data(), n) != 0) differs = 1;
    left -= n;
  }
  return differs;
}

// Copies a file over another on disk (they may be on different file systems).
bool Copy_File_Over(const char* source, const char* target) {
  const FileHandle in = Open_File(source, 0);
  if (in == INVALID_FILE_HANDLE) return false;
  const FileHandle out = Open_File(target, 1);
  if (out == INVALID_FILE_HANDLE) {
    Close_File(in);
    return false;
  }
  std::vector<uint8_t> buffer(1u << 20);
  bool copied = true;
  for (;;) {
    uint32_t read = 0;
    if (!Read_File(in, buffer.data(), uint32_t(buffer.size()), &read)) {
      copied = false;
      break;
    }
    if (read == 0) break;
    if (!Write_File(out, buffer.data(), read)) {
      copied = false;
      break;
    }
  }
  Close_File(in);
  Close_File(out);
  return copied;
}

// True when the listed name stays within the current directory: not absolute, no drive
// or device prefix, and no ".." that climbs above where it starts. Archives come from
// elsewhere, so their names are not trusted to point anywhere else.
bool Stays_In_Current_Directory(const KW_string& name) {
  if (name[0] == '\\' || name[0] == '/') return false;
  // "C:X" and "C:\X" both name a drive; no extracted name needs a colon in its first part.
  const size_t first_end = name.find_first_of("\\/");
  if (name.substr(0, first_end).find(':') != KW_string::npos) return false;
  return !Climbs_Above_Start(name);
}

KW_string Upper_Name(const KW_string& name) {
  KW_string upper = name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

struct TakenName {
  KW_string Name;
  int32_t ArchiveID = -1;
  int32_t Index = -1;
};

}  // namespace

// ------------------------------------------------------------------------------------
// Extraction

int32_t TrovefileUtil::Extract_Files(const std::vector<KW_string>& names,
                                     OverwriteQueryClass* confirm) {
  if (names.empty()) {
    Print("Error: No files to extract.\n");
    return TROVEFILE_UTIL_NOTHING_TO_EXTRACT;
  }
  TrovefileManagerClass* manager = TheTrovefileManager;
  if (manager == nullptr) {
    Print("Error: Could not open Trovefile '%s'\n", OutputName.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN_ARCHIVE;
  }
  MountedArchives mounted(*manager);
  const int32_t id = mounted.Mount(OutputName, TROVEFILE_LOAD_IMAGE, 1);
  if (id == -1) {
    Print("Error: Could not open Trovefile '%s'\n", OutputName.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN_ARCHIVE;
  }

  int32_t result = TROVEFILE_UTIL_OK;
  for (const KW_string& name : names) {
    if (!Stays_In_Current_Directory(name)) {
      Print("Error: File %s would be written outside the current directory - not extracted.\n",
            name.c_str());
      result = TROVEFILE_UTIL_OUTSIDE_CURRENT_DIRECTORY;
      continue;
    }
    uint32_t size = 0;
    int32_t index = -1;
    const uint8_t* image = manager->Subfile_Find_Data_Image(id, name, size, index);
    // An archive whose sub-files are all empty has no data image: an empty image.
    if (image == nullptr && index != -1) size = manager->Get_Subfile_Size_By_Index(id, index);
    if (index == -1 || (image == nullptr && size != 0)) {
      Print("Error: File %s not found in Trovefile %s\n", name.c_str(), OutputName.c_str());
      result = TROVEFILE_UTIL_NOT_FOUND;
      continue;
    }
    Print("> Extracting file %s (%d bytes)...\n", name.c_str(), int32_t(size));
    char directory[EXTRACT_DIRECTORY_LIMIT + 1] = {};
    if (Split_Path(name.c_str(), nullptr, 0, directory, sizeof directory, nullptr, 0, nullptr, 0) ==
            0 &&
        directory[0] != '\0')
      Make_Path_Writable(directory);

    // Registered, so that an existing file on disk counts as existing.
    LooseFileRegistrationClass registration(name);
    if (!Does_File_Exist(name) || (confirm != nullptr && confirm->Ask_Overwrite(name))) {
      FileClass target;
      if (!target.Open(name, FileClass::MODE_WRITE)) {
        Print("Error: File %s cannot be opened for write.\n", name.c_str());
        result = TROVEFILE_UTIL_CANNOT_WRITE_FILE;
      } else {
        const int32_t written = Write_Checked(target, image, size, name);
        if (written != TROVEFILE_UTIL_OK) result = written;
        target.Close();
      }
    }
    if (image != nullptr) manager->Free_Data_Image(id, image);
  }
  Print(result == TROVEFILE_UTIL_OK ? "\nFile extraction sequence successful.\n"
                                    : "\nFile extraction sequence unsuccessful.\n");
  return result;
}

// ------------------------------------------------------------------------------------
// Patch builder

namespace {

int32_t Check_Patch_Names(TrovefileUtil& util, const KW_string& patch_to,
                          const KW_string& patch_from, const KW_string& patch_out) {
  if (patch_to.empty()) {
    util.Print("Error - no PATCHTO specified\n");
    return TROVEFILE_UTIL_NO_PATCH_TO;
  }
  if (patch_from.empty()) {
    util.Print("Error - no PATCHFROM specified\n");
    return TROVEFILE_UTIL_NO_PATCH_FROM;
  }
  if (patch_out.empty()) {
    util.Print("Error - no PATCHOUT specified\n");
    return TROVEFILE_UTIL_NO_PATCH_OUT;
  }
  return TROVEFILE_UTIL_OK;
}

// Sub-file name -> size of one mounted archive.
std::unordered_map<KW_string, uint32_t> Subfile_Sizes(TrovefileManagerClass& manager,
                                                      int32_t id) {
  std::unordered_map<KW_string, uint32_t> sizes;
  for (uint32_t i = 0, count = manager.Get_Subfile_Count(id); i < count; ++i) {
    KW_string name;
    manager.Get_Subfile_Name_By_Index(id, int32_t(i), name);
    sizes.emplace(name, manager.Get_Subfile_Size_By_Index(id, int32_t(i)));
  }
  return sizes;
}

// The sub-files of the new archive that are not ignored and are missing from the
// original, differ in size or differ in bytes.
int32_t Find_Changed_Subfiles(TrovefileUtil& util, TrovefileManagerClass& manager,
                              int32_t to_id, int32_t from_id,
                              const std::unordered_map<KW_string, uint32_t>& from_sizes,
                              const TrovefileIgnoreListClass& ignore,
                              std::vector<TakenName>& taken) {
  const bool verbose = (util.Get_Flags() & TROVEFILE_UTIL_VERBOSE) != 0;
  for (uint32_t i = 0, count = manager.Get_Subfile_Count(to_id); i < count; ++i) {
    KW_string name;
    manager.Get_Subfile_Name_By_Index(to_id, int32_t(i), name);
    const uint32_t size = manager.Get_Subfile_Size_By_Index(to_id, int32_t(i));
    if (ignore.Is_Ignored(name)) {
      if (verbose) util.Print("  Ignoring file: %s\n", name.c_str());
      continue;
    }
    const auto found = from_sizes.find(name);
    if (found == from_sizes.end()) {
      util.Print("Patching file %s    - not found in original file\n", name.c_str());
    } else if (found->second != size) {
      util.Print("Patching file %s    - has different size\n", name.c_str());
    } else {
      const int32_t differs =
          Compare_Subfiles(name, from_id, to_id, size, util.Get_Block_Size());
      if (differs < 0) {
        util.Print("Error - Unable to read from updated trovefile\n");
        return TROVEFILE_UTIL_CANNOT_READ_UPDATED;
      }
      if (differs == 0) continue;
      util.Print("Patching file %s    - has changed since original file\n", name.c_str());
    }
    taken.push_back(TakenName{name, to_id, int32_t(i)});
  }
  return TROVEFILE_UTIL_OK;
}

// The earlier patch's sub-files in the updated patch. A name the new archive does not
// hold, or ignores, keeps the earlier patch's record (the format cannot delete it). A
// name the new archive holds and does not ignore was either taken from it already
// (changed) or equals the original's bytes there: the earlier patch's bytes for it are
// another version's, so the new archive's record takes its place. Names match as the
// archives find them, whatever their case. `stale` counts the earlier records whose
// bytes the new archive's differ from; TROVEFILE_UTIL_CANNOT_READ_UPDATED when either
// cannot be read.
int32_t Add_Earlier_Subfiles(TrovefileUtil& util, TrovefileManagerClass& manager, int32_t out_id,
                             int32_t to_id, const TrovefileIgnoreListClass& ignore,
                             std::vector<TakenName>& taken, size_t& stale) {
  std::unordered_map<KW_string, int32_t> held;
  for (uint32_t i = 0, count = manager.Get_Subfile_Count(to_id); i < count; ++i) {
    KW_string name;
    manager.Get_Subfile_Name_By_Index(to_id, int32_t(i), name);
    held.emplace(Upper_Name(name), int32_t(i));
  }
  std::unordered_set<KW_string> replaced;
  for (const TakenName& t : taken) replaced.insert(Upper_Name(t.Name));
  stale = 0;
  for (uint32_t i = 0, count = manager.Get_Subfile_Count(out_id); i < count; ++i) {
    KW_string name;
    manager.Get_Subfile_Name_By_Index(out_id, int32_t(i), name);
    const KW_string upper = Upper_Name(name);
    if (replaced.count(upper) != 0) continue;
    const auto in_new = held.find(upper);
    if (in_new == held.end() || ignore.Is_Ignored(name)) {
      taken.push_back(TakenName{name, out_id, int32_t(i)});
      continue;
    }
    KW_string new_name;
    manager.Get_Subfile_Name_By_Index(to_id, in_new->second, new_name);
    const uint32_t size = manager.Get_Subfile_Size_By_Index(to_id, in_new->second);
    if (manager.Get_Subfile_Size_By_Index(out_id, int32_t(i)) != size || new_name != name) {
      ++stale;
    } else {
      const int32_t differs = Compare_Subfiles(name, out_id, to_id, size, util.Get_Block_Size());
      if (differs < 0) {
        util.Print("Error - Unable to read from updated trovefile\n");
        return TROVEFILE_UTIL_CANNOT_READ_UPDATED;
      }
      stale += size_t(differs);
    }
    taken.push_back(TakenName{new_name, to_id, in_new->second});
  }
  return TROVEFILE_UTIL_OK;
}

int32_t Make_Temporary_Name(TrovefileUtil& util, KW_string& target) {
  char temp_path[TEMP_PATH_LENGTH] = {};
  char temp_name[MAX_PATH] = {};
  if (!Get_Temp_Path(sizeof temp_path, temp_path) ||
      !Get_Temp_File_Name(sizeof temp_name, temp_name, "TRV", 0)) {
    util.Print("Error - unable to create temporary file\n");
    return TROVEFILE_UTIL_NO_TEMPORARY_FILE;
  }
  target = temp_name;
  return TROVEFILE_UTIL_OK;
}

// The patch's entries in CRC order, with their names (names[entry.NameIndex]).
void Make_Patch_Table(TrovefileUtil& util, TrovefileManagerClass& manager,
                      const std::vector<TakenName>& taken,
                      std::vector<TrovefilePackerEntry>& table, std::vector<KW_string>& names) {
  for (size_t k = 0; k < taken.size(); ++k) {
    TrovefilePackerEntry entry;
    String_To_Upper(entry.SourceName, taken[k].Name.c_str());
    entry.Size = manager.Get_Subfile_Size_By_Index(taken[k].ArchiveID, taken[k].Index);
    entry.CRC = manager.Get_Subfile_CRC(taken[k].ArchiveID, taken[k].Index);
    entry.NameIndex = uint16_t(k);
    entry.ArchiveID = taken[k].ArchiveID;
    entry.Source = size_t(taken[k].Index);
    table.push_back(std::move(entry));
    names.push_back(taken[k].Name);
  }
  std::stable_sort(table.begin(), table.end(), Subfile_Record_CRC_Less);
  const bool verbose = (util.Get_Flags() & TROVEFILE_UTIL_VERBOSE) != 0;
  for (size_t i = 0; i < table.size(); ++i) {
    table[i].Index = uint32_t(i);
    if (verbose)
      util.Print("> %4d - %64s, %7d bytes, CRC %u\n", int32_t(i),
                 names[table[i].NameIndex].c_str(), int32_t(table[i].Size), table[i].CRC);
  }
}

// Moves the patch written to a temporary file over the earlier patch.
int32_t Copy_Temporary_Over(TrovefileUtil& util, const KW_string& temporary,
                            const KW_string& patch_out) {
  const bool copied = Copy_File_Over(temporary.c_str(), patch_out.c_str());
  Delete_File(temporary.c_str());
  if (!copied) {
    util.Print("Error: Cannot open output file '%s' for write.\n", patch_out.c_str());
    return TROVEFILE_UTIL_CANNOT_WRITE_FILE;
  }
  return TROVEFILE_UTIL_OK;
}

}  // namespace

int32_t TrovefileUtil::Build_Patch(const KW_string& patch_to, const KW_string& patch_from,
                                   const KW_string& patch_out,
                                   const TrovefileIgnoreListClass& ignore) {
  if (const int32_t named = Check_Patch_Names(*this, patch_to, patch_from, patch_out);
      named != TROVEFILE_UTIL_OK)
    return named;
  TrovefileManagerClass* manager = TheTrovefileManager;
  if (manager == nullptr) {
    Print("Error - unable to open PATCHFROM file %s\n", patch_from.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE;
  }
  MountedArchives mounted(*manager);
  const int32_t from_id = mounted.Mount(patch_from, TROVEFILE_LOAD_STREAM, 0);
  if (from_id == -1) {
    Print("Error - unable to open PATCHFROM file %s\n", patch_from.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE;
  }
  const std::unordered_map<KW_string, uint32_t> from_sizes = Subfile_Sizes(*manager, from_id);
  const int32_t to_id = mounted.Mount(patch_to, TROVEFILE_LOAD_STREAM, 0);
  if (to_id == -1) {
    Print("Error - unable to open PATCHTO file %s\n", patch_to.c_str());
    return TROVEFILE_UTIL_CANNOT_OPEN_PATCH_ARCHIVE;
  }

  std::vector<TakenName> taken;
  if (const int32_t found =
          Find_Changed_Subfiles(*this, *manager, to_id, from_id, from_sizes, ignore, taken);
      found != TROVEFILE_UTIL_OK)
    return found;
  // With an earlier patch to update, the result is written to a temporary file first.
  // An update with no changed file still rewrites the patch when the earlier one holds
  // a file the new archive has back as the original holds it.
  KW_string target = patch_out;
  bool temporary = false;
  const bool changed = !taken.empty();
  size_t stale = 0;
  if (Has_Flag(TROVEFILE_UTIL_UPDATE_PATCH)) {
    const int32_t out_id = mounted.Mount(patch_out, TROVEFILE_LOAD_STREAM, 0);
    if (out_id != -1) {
      if (const int32_t added =
              Add_Earlier_Subfiles(*this, *manager, out_id, to_id, ignore, taken, stale);
          added != TROVEFILE_UTIL_OK)
        return added;
      temporary = true;
    } else {
      Flags &= ~uint32_t(TROVEFILE_UTIL_UPDATE_PATCH);
    }
  }
  if (!changed && stale == 0) {
    Print("No files changed - nothing to do\n");
    return TROVEFILE_UTIL_OK;
  }
  // The merged set is known: refuse it before the temporary file or any output exists.
  if (const int32_t counted = Check_File_Count(taken.size()); counted != TROVEFILE_UTIL_OK)
    return counted;
  if (temporary) {
    if (const int32_t named = Make_Temporary_Name(*this, target); named != TROVEFILE_UTIL_OK)
      return named;
  }

  std::vector<TrovefilePackerEntry> table;
  std::vector<KW_string> names;
  Make_Patch_Table(*this, *manager, taken, table, names);
  if (const int32_t duplicates = Check_Duplicates(table, names, true);
      duplicates != TROVEFILE_UTIL_OK)
    return duplicates;
  Print(">\n");
  if (const int32_t written = Write_Patch_File(target, patch_out, table, names);
      written != TROVEFILE_UTIL_OK)
    return written;

  mounted.Remove_All();
  const int32_t result = temporary ? Copy_Temporary_Over(*this, target, patch_out) : TROVEFILE_UTIL_OK;
  // The builder writes no header file: one left beside the patch by an earlier pack
  // would be read over the new patch's own header.
  if (result == TROVEFILE_UTIL_OK) Delete_File((patch_out + TROVEFILE_HEADER_SUFFIX).c_str());
  return result;
}

int32_t TrovefileUtil::Write_Patch_File(const KW_string& target, const KW_string& patch_out,
                                        std::vector<TrovefilePackerEntry>& table,
                                        const std::vector<KW_string>& names) {
  // Patches are old-layout, plain and unpadded.
  TrovefilePackLayout layout;
  layout.Name = patch_out;
  layout.Encrypt = false;
  layout.Preamble = false;
  const int32_t planned = Plan_Layout(table, names, layout);
  if (planned != TROVEFILE_UTIL_OK) return planned;

  FileClass output;
  if (!output.Open(target, FileClass::MODE_WRITE)) {
    Print("Error: Cannot open output file '%s' for write.\n", target.c_str());
    return TROVEFILE_UTIL_CANNOT_WRITE_FILE;
  }
  int32_t result = Write_Header(output, nullptr, table, names, layout, nullptr);
  if (result != TROVEFILE_UTIL_OK) return result;
  Print("> Wrote %d header bytes\n", int32_t(layout.HeaderSize));
  ArchiveSource source(names, Has_Flag(TROVEFILE_UTIL_VERBOSE), *this);
  std::vector<uint8_t> block(BlockSize);
  std::vector<uint8_t> scratch;
  for (const TrovefilePackerEntry& entry : table) {
    result = Write_Entry_Data(output, entry, names[entry.NameIndex], source, nullptr, block, scratch);
    if (result != TROVEFILE_UTIL_OK) return result;
  }
  Print("> Wrote %d bytes of combined subfile data\n", int32_t(layout.DataBytes));
  Print("> Output file %s written %d bytes total, containing %d subfiles\n", patch_out.c_str(),
        int32_t(layout.Total), int32_t(table.size()));
  output.Close();
  return TROVEFILE_UTIL_OK;
}
