// Trovefile archives (extension TRV) and TrovefileClass, one open archive.
//
// Format (little-endian; "current layout" with the 12-byte preamble, "old layout"
// without it, told apart by the first uint32):
//   Magic      uint32   current layout: 0xFFFFFFFF plain, 0x8FFFFFFF encrypted
//   Version    float32  current layout: logged only
//   HeaderSize uint32   current layout: bytes before the first sub-file byte
//   FileCount, NameCount, NameTableSize  uint32 each
//   NameTable  NameCount x {uint16 Length (<= 260), Length bytes}; encrypted: one
//              cipher stream of NameTableSize (a multiple of 16) bytes
//   FileTable  FileCount records: uint16 Flags (bit 0: data encrypted), then CRC,
//              Index, Size, DataOffset (uint32 each), NameIndex (uint16): 20 bytes;
//              encrypted archive: Flags, then the 18 bytes + 14 filler bytes as one
//              32-byte cipher stream (34 bytes)
//   padding up to HeaderSize, then the sub-file data at absolute DataOffsets; an
//   encrypted sub-file is Size rounded up to 16 bytes of one cipher stream.
// Stored names are upper case with "\" separators; a record's CRC is the zlib CRC-32
// of its stored name, and a sub-file is found by the CRC of the normalised requested
// name (Split_Subfile_Path). The first record with a given CRC wins; names are not
// compared here (the manager compares them). An optional copy of the header, the
// archive's name followed by "h", supplies the header when it opens (as FileClass opens
// it); it may hold the padding up to HeaderSize or end before it.
//
// Load modes: 0 streams sub-files from the archive file (kept open); 1 reads the whole
// data area into memory at Open (encrypted sub-files decrypted there) and closes the
// file; 2 reads the header only (reads give 0 bytes, images are null).
//
// Sub-file positions: a read or seek given the sub-file's own file object (from
// Open_Subfile_File) keeps the position in that object, in mode 1 too (where the data
// is copied from the image), so every open of a sub-file reads from its own start.
// Without an object the archive keeps one position per record.
//
// Untrusted input: Open checks every count, size and offset against the header bytes
// actually read (or the file's remaining bytes in the old layout) and against the table
// bounds (TROVEFILE_MAX_FILE_COUNT, TROVEFILE_MAX_NAME_COUNT,
// TROVEFILE_MAX_NAME_TABLE_SIZE) before allocating, so one open allocates at most the
// header's bytes (never more than the file holds), the mode-1 data image and about
// 48 MiB of tables,
// every record's name index and table index, that no two records' stored data overlap
// (the packer writes them one after another; so a walk over every sub-file reads and
// decrypts each stored byte once), and in mode 1 every data range against the data
// image; any failure fails Open cleanly (no tables kept, the files closed).
// An encrypted archive (or record) without an encryptor fails Open. Asserts that
// archive bytes reach are reported (FILESYSTEM_FACILITY) without ending the process.
//
// Sub-file handles: Open_Subfile_File hands out a 32-bit key of the process-wide
// sub-file handle table (never -1) that owns the new file object until
// Take_Subfile_Object; Get_Subfile_Object looks a key up.
//
// Thread safety: an archive has no lock of its own; the archive manager calls it under
// its lock, and any other user must keep it to one thread at a time. The handle table
// locks itself.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "KWCore/RefCount.h"
#include "KWFile/Encryptor.h"
#include "KWFile/FileClass.h"
#include "platform/Types.h"

class EncryptedFileClass;

inline constexpr uint32_t TROVEFILE_MAGIC_PLAIN = 0xFFFFFFFFu;
inline constexpr uint32_t TROVEFILE_MAGIC_ENCRYPTED = 0x8FFFFFFFu;
inline constexpr uint32_t TROVEFILE_PREAMBLE_SIZE = 12;
inline constexpr uint32_t TROVEFILE_FIXED_HEADER_SIZE = 24;     // current layout
inline constexpr uint32_t TROVEFILE_OLD_FIXED_HEADER_SIZE = 12;  // old layout
inline constexpr uint32_t TROVEFILE_RECORD_BODY_SIZE = 18;
inline constexpr uint32_t TROVEFILE_RECORD_SIZE = 20;
inline constexpr uint32_t TROVEFILE_ENCRYPTED_RECORD_BODY_SIZE = 32;
inline constexpr uint32_t TROVEFILE_ENCRYPTED_RECORD_SIZE = 34;
inline constexpr uint32_t TROVEFILE_MAX_NAME_LENGTH = 260;
inline constexpr uint16_t TROVEFILE_FLAG_ENCRYPTED = 0x0001;
// The largest header read into memory; bigger headers fail Open.
inline constexpr uint32_t TROVEFILE_MAX_HEADER_SIZE = 0x10000000u;
// A record reaches its name through a 16-bit index, and the packer writes at most this
// many sub-files: an archive with more records or names fails Open. So the tables one
// open builds are bounded whatever the header's size (an empty name costs a string of
// 32 bytes for its 2 stored bytes).
inline constexpr uint32_t TROVEFILE_MAX_FILE_COUNT = 0x10000u;
inline constexpr uint32_t TROVEFILE_MAX_NAME_COUNT = 0x10000u;
// Room for TROVEFILE_MAX_NAME_COUNT names of the longest length with their lengths
// (a multiple of the cipher block); a larger name table fails Open.
inline constexpr uint32_t TROVEFILE_MAX_NAME_TABLE_SIZE =
    TROVEFILE_MAX_NAME_COUNT * (sizeof(uint16_t) + TROVEFILE_MAX_NAME_LENGTH);
static_assert(TROVEFILE_MAX_NAME_TABLE_SIZE % TROVEFILE_CIPHER_BLOCK_SIZE == 0);
// The suffix of the separate header file.
inline constexpr char TROVEFILE_HEADER_SUFFIX[] = "h";

enum TrovefileLoadMode : int32_t {
  TROVEFILE_NOT_OPEN = -1,
  TROVEFILE_LOAD_STREAM = 0,
  TROVEFILE_LOAD_IMAGE = 1,
  TROVEFILE_LOAD_HEADER_ONLY = 2,
};

struct TrovefileRecordStruct {
  uint16_t Flags = 0;
  uint32_t CRC = 0;
  uint32_t Index = 0;
  uint32_t Size = 0;
  uint32_t DataOffset = 0;
  uint16_t NameIndex = 0;
};

// Normalises a requested name: trimmed, upper case, "/" as "\", runs of "\" collapsed;
// the file part after the last "\" and the directory before it, less a leading "." and
// "\" (a drive letter keeps its ":" in the directory). Without any "\" the directory
// output is left as it was.
void Split_Subfile_Path(const KW_string& path, KW_string& directory, KW_string& file);
// directory + "\" + file, or file alone when the directory is empty.
KW_string Make_Subfile_Key(const KW_string& directory, const KW_string& file);
// The normalised key of a requested name (Split_Subfile_Path, then Make_Subfile_Key).
KW_string Normalize_Subfile_Name(const KW_string& path);

class TrovefileClass : public FileClass {
 public:
  explicit TrovefileClass(const RefCountPtr<TrovefileEncryptorFactoryClass>& factory);
  TrovefileClass(const char* name, const RefCountPtr<TrovefileEncryptorFactoryClass>& factory);
  TrovefileClass(const KW_string& name,
                 const RefCountPtr<TrovefileEncryptorFactoryClass>& factory);
  ~TrovefileClass() override;

  // Opens the archive (see the header comment). False for an empty name, a mode outside
  // 0..2, an archive already open, or any failure.
  bool Open(const KW_string& name, int32_t load_mode);
  bool Open(const char* name, int32_t load_mode);
  // Reopens the name of the last successful Open.
  bool Open(int32_t load_mode);
  // Always true; releases everything Open built and the mode-0 images still out.
  bool Close() override;
  // Clears the tables (the open file is not closed).
  void Reset() override;
  bool Is_Archive_Open() const;

  // The record position for a name; -1 when absent or not open.
  int32_t Find_Subfile_Index(const KW_string& name) const;
  // The stored name (out emptied first; stays empty for a bad index).
  void Get_Subfile_Name(int32_t index, KW_string& name) const;
  bool Is_Subfile_Encrypted(int32_t index) const;
  // A new file object on the archive file, positioned at the record's data (decrypting
  // for an encrypted record): its handle, or -1.
  int32_t Open_Subfile_File(int32_t index);
  // Bytes read within the sub-file (clipped to its size); -1 for a bad index.
  int32_t Read_Subfile(int32_t index, FileClass* object, void* destination, int32_t length);
  // New position within the sub-file; -1 for a bad index. An encrypted sub-file read
  // through its own object (load mode 0) is one cipher stream: a seek forward decrypts
  // up to the position, one backward starts the stream again, so reads after any seek
  // deliver the bytes at the position (a seek costs up to the bytes before it).
  int32_t Seek_Subfile(int32_t index, FileClass* object, int64_t offset, int32_t origin);
  int32_t Tell_Subfile(int32_t index, FileClass* object);
  // Mode 1: a pointer into the data image (Size bytes); null otherwise.
  const uint8_t* Get_Data_Image(int32_t index);
  // Mode 0: a new buffer of the sub-file's plain bytes, owned by the archive until
  // Free_Data_Image or Close; null when it cannot be read whole.
  const uint8_t* Load_Data_Image(int32_t index);
  bool Free_Data_Image(const uint8_t* image);

  int32_t Get_Load_Mode() const { return LoadMode; }
  uint32_t Get_File_Count() const { return FileCount; }
  int32_t Get_Data_Base() const { return DataBase; }
  const KW_string& Get_Header_Name() const { return HeaderName; }
  // The record at a position; null for a bad index.
  const TrovefileRecordStruct* Get_Record(int32_t index) const;
  const std::vector<KW_string>& Get_Names() const { return Names; }
  size_t Get_Image_View_Count() const { return ImageViews.size(); }
  size_t Get_Loaded_Image_Count() const { return LoadedImages.size(); }

 private:
  bool Load(const KW_string& name, int32_t load_mode);
  bool Read_Tables(FileClass& source, uint64_t limit, uint64_t position, EncryptorClass* encryptor,
                   uint32_t& record_size, uint32_t& name_table_size);
  bool Load_Data_Image_Whole(EncryptorClass* encryptor);
  void Free_Tables();
  bool Is_Valid_Index(int32_t index) const;
  // The current position of a sub-file read (see Read_Subfile).
  uint32_t Current_Position(int32_t index, FileClass* object);
  // Moves an encrypted sub-file's stream to the position (within its size): forward by
  // decrypting up to it, backward by starting the stream again at the data's start.
  // Answers where the stream is.
  int32_t Seek_Encrypted_Subfile(int32_t index, EncryptedFileClass& file, uint32_t position);

  int32_t LoadMode = TROVEFILE_NOT_OPEN;
  KW_string HeaderName;
  std::vector<KW_string> Names;
  uint32_t FileCount = 0;
  int32_t DataBase = 0;
  std::vector<TrovefileRecordStruct> Records;
  std::vector<uint32_t> Positions;
  std::vector<uint8_t> DataImage;
  std::unordered_map<uint32_t, uint32_t> CRCMap;
  std::vector<const uint8_t*> ImageViews;
  std::vector<std::unique_ptr<uint8_t[]>> LoadedImages;
  RefCountPtr<TrovefileEncryptorFactoryClass> EncryptorFactory;
};

// Reads only the name table of a plain current-layout archive into names (emptied
// first). False when the file does not open, a read is short, the magic differs, a
// name is longer than 260 or a count or the name table is past the bounds Open keeps. The archive name is registered as a loose file meanwhile.
bool Read_Trovefile_Names(const KW_string& archive_name, std::vector<KW_string>& names);

// The process-wide sub-file handle table; it lives to the end of the process (threads may
// use it while the process exits; objects still in it then are not destroyed).
// A new key (never -1) owning the object; -1 when the table is full.
int32_t Register_Subfile_Object(std::unique_ptr<FileClass> object);
// The object of a key; null when the key is not in the table.
FileClass* Get_Subfile_Object(int32_t handle);
// Removes a key and hands its object back; null when absent.
std::unique_ptr<FileClass> Take_Subfile_Object(int32_t handle);
size_t Get_Subfile_Object_Count();
