// The archive reader.
//
// Open reads the header in one piece (current layout) into memory and parses it from
// there; every count, size and offset in it is checked against the bytes actually
// present before anything is sized from it, so a truncated or hostile archive fails
// Open without touching memory it does not own. Sub-file data is then served in one of
// three ways: streamed from the archive file through a file object per open sub-file
// (mode 0), copied out of one data image decrypted at Open (mode 1), or not at all
// (mode 2, header only).
#include "KWFile/Trovefile.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/StringUtils.h"
#include "KWFile/EncryptedFile.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "platform/ImmortalObject.h"
#include "platform/Messages.h"

namespace {

// Reachable through archive bytes: reported, never fatal; the open then fails.
#define KW_ARCHIVE_ASSERT(cond, text) KW_ASSERT_EX(cond, text, FILESYSTEM_FACILITY, nullptr, false)

// Reads larger than this go in several pieces (Read takes a 32-bit signed length).
constexpr uint32_t MAX_READ_PIECE = 0x40000000u;

// Archive numbers are stored low byte first. Building them from single bytes works at unaligned
// addresses and on hosts of either byte order: 0x2C, 0x01 gives 300.
uint16_t Get_UInt16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get_UInt32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Succeeds only when all bytes arrived; after false the buffer may be partly filled. A length of 0
// succeeds without calling Read, so empty tables need no special case.
bool Read_Exact(FileClass& file, void* buffer, uint64_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint32_t piece = uint32_t(std::min<uint64_t>(length, MAX_READ_PIECE));
    if (file.Read(out, int32_t(piece)) != int32_t(piece)) return false;
    out += piece;
    length -= piece;
  }
  return true;
}

bool Read_UInt32(FileClass& file, uint32_t& value) {
  uint8_t bytes[4];
  if (!Read_Exact(file, bytes, sizeof bytes)) return false;
  value = Get_UInt32(bytes);
  return true;
}

// The size of an open file as an unsigned 32-bit count; false when it cannot be read.
bool File_Size(FileClass& file, uint64_t& size) {
  // Size is signed, so a 3 GiB file comes back as a negative number, and the cast below restores
  // it. Only -1 is taken as an error.
  const int32_t value = file.Size();
  if (value == -1) return false;
  size = uint32_t(value);
  return true;
}

// Encrypted data fills whole cipher blocks, while record.Size is the length without padding. The
// size is therefore rounded up: with 16-byte blocks, 17 would become 32 and 0 would stay 0. The
// sum is done in 64 bits, because a Size near the 32-bit limit would wrap.
uint64_t Stored_Data_Size(const TrovefileRecordStruct& record) {
  if ((record.Flags & TROVEFILE_FLAG_ENCRYPTED) == 0) return record.Size;
  const uint64_t block = TROVEFILE_CIPHER_BLOCK_SIZE;
  return (uint64_t(record.Size) + block - 1) / block * block;
}

// True when no stored byte belongs to two sub-files. The packer lays sub-files out one
// after another; records that name the same bytes would make every walk over the
// sub-files (the decryption of a mode-1 image, an extraction, a patch comparison) pay
// for those bytes once per record.
bool Stored_Ranges_Are_Disjoint(const std::vector<TrovefileRecordStruct>& records) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(records.size());
  for (const TrovefileRecordStruct& record : records) {
    // Empty sub-files own no byte, so they may share an offset with another one.
    const uint64_t size = Stored_Data_Size(record);
    if (size > 0) ranges.emplace_back(record.DataOffset, record.DataOffset + size);
  }
  // After sorting by start, any overlap shows up between two neighbours, so one pass is enough.
  // The ends are exclusive: 0 to 10 followed by 10 to 20 passes, 0 to 10 followed by 9 to 12 does
  // not.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return false;
  return true;
}

// ------------------------------------------------------------------------------------
// Sub-file handle table

struct SubfileHandleTable {
  // Guards both members below; the functions that reach the table take it first.
  std::mutex Lock;
  // Owns the objects until Take_Subfile_Object hands them back.
  std::unordered_map<int32_t, std::unique_ptr<FileClass>> Objects;
  uint32_t NextKey = 1;
};

SubfileHandleTable& Handle_Table() {
  // Never destroyed: loader threads may open and close sub-files while the process
  // exits (the objects still held then are left to the process's end).
  static ImmortalObject<SubfileHandleTable> table;
  return *table;
}

// -1 is the failure result of opening a sub-file, so it can't be a handle, and 0 is kept out as
// well. NextKey passes through both values when it wraps.
bool Is_Reserved_Key(int32_t key) { return key == -1 || key == 0; }

}  // namespace

// Takes ownership and returns the handle, or -1, in which case the object is destroyed. Keys are
// unsigned inside and returned as signed, so handles turn negative after 0x7FFFFFFF; callers have
// to compare with -1 and not test for less than zero.
int32_t Register_Subfile_Object(std::unique_ptr<FileClass> object) {
  if (!object) return -1;
  SubfileHandleTable& table = Handle_Table();
  std::lock_guard<std::mutex> lock(table.Lock);
  // Keeps some keys free, which guarantees that the search loop below ends.
  if (table.Objects.size() >= 0xFFFFFFF0u) return -1;
  // After a wrap the counter meets keys that are still in use; these and the reserved ones are
  // passed over.
  for (;;) {
    const int32_t key = int32_t(table.NextKey++);
    if (Is_Reserved_Key(key) || table.Objects.count(key) != 0) continue;
    table.Objects.emplace(key, std::move(object));
    return key;
  }
}

// The returned pointer is borrowed. The lock covers the lookup only, so the caller has to make
// sure that no other thread takes the same handle while the pointer is in use.
FileClass* Get_Subfile_Object(int32_t handle) {
  if (Is_Reserved_Key(handle)) return nullptr;
  SubfileHandleTable& table = Handle_Table();
  std::lock_guard<std::mutex> lock(table.Lock);
  const auto found = table.Objects.find(handle);
  return found == table.Objects.end() ? nullptr : found->second.get();
}

// Moves the object out and forgets the handle, so a second call with it gives null. The caller
// destroys the object after the lock is released, which keeps closing the file from holding up
// other threads.
std::unique_ptr<FileClass> Take_Subfile_Object(int32_t handle) {
  if (Is_Reserved_Key(handle)) return nullptr;
  SubfileHandleTable& table = Handle_Table();
  std::lock_guard<std::mutex> lock(table.Lock);
  const auto found = table.Objects.find(handle);
  if (found == table.Objects.end()) return nullptr;
  std::unique_ptr<FileClass> object = std::move(found->second);
  table.Objects.erase(found);
  return object;
}

size_t Get_Subfile_Object_Count() {
  SubfileHandleTable& table = Handle_Table();
  std::lock_guard<std::mutex> lock(table.Lock);
  return table.Objects.size();
}

// ------------------------------------------------------------------------------------
// Names

void Split_Subfile_Path(const KW_string& path, KW_string& directory, KW_string& file) {
  // Brings a path to one spelling so that it can be hashed. "./data//tex/a.tga" becomes
  // ".\DATA\TEX\A.TGA"; the leading dot and backslash are then skipped, which gives the directory
  // "DATA\TEX" and the file "A.TGA".
  KW_string trimmed;
  String_Trim(trimmed, path);
  KW_string upper;
  String_To_Upper(upper, trimmed.c_str());
  KW_string text;
  text.reserve(upper.size());
  for (char c : upper) {
    if (c == '/') c = '\\';
    // Runs after slashes have been turned round, so mixed pairs such as "/\" collapse to one
    // separator too.
    if (c == '\\' && !text.empty() && text.back() == '\\') continue;
    text.push_back(c);
  }
  const size_t last = text.rfind('\\');
  if (last == KW_string::npos) {
    // `directory` is not touched for a bare file name, so callers pass it in empty, as
    // Normalize_Subfile_Name does.
    file = text;
    return;
  }
  size_t start = text.find(':');
  if (start == KW_string::npos) start = 0;
  if (start < text.size() && text[start] == '.') ++start;
  if (start < text.size() && text[start] == '\\') ++start;
  // For "\A.TXT" the skipping above moves start past the last separator; the comparison keeps the
  // length from wrapping and gives an empty directory.
  directory = start < last ? text.substr(start, last - start) : KW_string();
  file = text.substr(last + 1);
}

KW_string Make_Subfile_Key(const KW_string& directory, const KW_string& file) {
  // Without this a bare name would get a leading backslash and hash differently from "A.TXT".
  if (directory.empty()) return file;
  return directory + "\\" + file;
}

KW_string Normalize_Subfile_Name(const KW_string& path) {
  KW_string directory;
  KW_string file;
  Split_Subfile_Path(path, directory, file);
  return Make_Subfile_Key(directory, file);
}

// ------------------------------------------------------------------------------------
// TrovefileClass

TrovefileClass::TrovefileClass(const RefCountPtr<TrovefileEncryptorFactoryClass>& factory)
    : EncryptorFactory(factory) {
  TrovefileClass::Reset();
}

TrovefileClass::TrovefileClass(const char* name,
                               const RefCountPtr<TrovefileEncryptorFactoryClass>& factory)
    : FileClass(name), EncryptorFactory(factory) {
  // Reset clears HeaderName, so the name has to be stored after it. Open(load_mode) depends on
  // that name.
  TrovefileClass::Reset();
  if (name != nullptr) HeaderName = name;
}

TrovefileClass::TrovefileClass(const KW_string& name,
                               const RefCountPtr<TrovefileEncryptorFactoryClass>& factory)
    : FileClass(name), EncryptorFactory(factory) {
  TrovefileClass::Reset();
  HeaderName = name;
}

TrovefileClass::~TrovefileClass() {
  // Close comes first because it looks at LoadMode to decide whether the file needs closing, and
  // Reset overwrites that mode.
  TrovefileClass::Close();
  TrovefileClass::Reset();
}

void TrovefileClass::Reset() {
  LoadMode = TROVEFILE_NOT_OPEN;
  HeaderName.clear();
  Free_Tables();
}

// Ends the life of each pointer given out by Get_Data_Image and Load_Data_Image, as both kinds of
// buffer are released here. HeaderName and LoadMode are left to the caller.
void TrovefileClass::Free_Tables() {
  FileCount = 0;
  DataBase = 0;
  Names.clear();
  Records.clear();
  Records.shrink_to_fit();
  Positions.clear();
  Positions.shrink_to_fit();
  DataImage.clear();
  DataImage.shrink_to_fit();
  CRCMap.clear();
  ImageViews.clear();
  LoadedImages.clear();
}

bool TrovefileClass::Is_Archive_Open() const {
  // In image mode the archive file was closed at the end of Load, so the base class would report
  // it as not open.
  if (LoadMode == TROVEFILE_LOAD_IMAGE) return true;
  return LoadMode != TROVEFILE_NOT_OPEN && FileClass::Is_Open();
}

bool TrovefileClass::Open(const char* name, int32_t load_mode) {
  if (name == nullptr) return false;
  return Open(KW_string(name), load_mode);
}

bool TrovefileClass::Open(int32_t load_mode) {
  if (HeaderName.empty()) return false;
  // A copy, because Load assigns HeaderName while the name it was given is still in use.
  const KW_string name = HeaderName;
  return Open(name, load_mode);
}

bool TrovefileClass::Open(const KW_string& name, int32_t load_mode) {
  if (name.empty() || load_mode < TROVEFILE_LOAD_STREAM || load_mode > TROVEFILE_LOAD_HEADER_ONLY)
    return false;
  // An open archive is refused before anything is cleared, so its tables and the pointers into
  // them stay valid.
  if (Is_Archive_Open()) return false;
  Free_Tables();
  LoadMode = TROVEFILE_NOT_OPEN;
  if (FileClass::Is_Open()) FileClass::Close();
  if (!FileClass::Open(name, MODE_READ, false, ANY_ARCHIVE)) return false;
  // Load fills the members as it goes and can fail halfway; the lines below then bring the object
  // back to its closed state. LoadMode is set near the end of Load, so a partly read archive does
  // not count as open.
  if (Load(name, load_mode)) return true;
  FileClass::Close();
  Free_Tables();
  LoadMode = TROVEFILE_NOT_OPEN;
  return false;
}

bool TrovefileClass::Load(const KW_string& name, int32_t load_mode) {
  DataBase = 0;
  uint64_t archive_size = 0;
  if (!File_Size(*this, archive_size)) return false;

  // The header may lie in a file of its own, named after the archive plus a suffix. The sub-file
  // data still comes from this archive, so both sizes are needed for the checks below.
  FileClass header_file;
  const bool separate = header_file.Open(name + TROVEFILE_HEADER_SUFFIX, MODE_READ, false, ANY_ARCHIVE);
  FileClass& source = separate ? header_file : static_cast<FileClass&>(*this);
  uint64_t source_size = archive_size;
  if (separate && !File_Size(header_file, source_size)) return false;

  uint32_t first = 0;
  if (!Read_UInt32(source, first)) return false;
  // The first word selects the layout. Without one of the two magic values this is the older
  // layout, where these four bytes are already the file count, so reading starts again at 0.
  const bool preamble = first == TROVEFILE_MAGIC_PLAIN || first == TROVEFILE_MAGIC_ENCRYPTED;

  MemoryFileClass header_image;
  std::vector<uint8_t> header_bytes;
  FileClass* reader = &source;
  uint64_t limit = source_size;
  uint64_t position = 0;
  uint32_t header_size = 0;
  if (preamble) {
    uint8_t fields[8];
    if (!Read_Exact(source, fields, sizeof fields)) return false;
    float version = 0.0f;
    // The version is printed but does not influence how the header is parsed.
    std::memcpy(&version, fields, sizeof version);
    header_size = Get_UInt32(fields + 4);
    if (Get_Debug_Print_Flag())
      Debug_Printf("%s header size = %d, version = %f\n", name.c_str(), int32_t(header_size),
                   double(version));
    // Compared with the archive's size even when the header was read from another file, since
    // header_size is also the offset at which the archive's data starts.
    if (header_size < TROVEFILE_FIXED_HEADER_SIZE || header_size > archive_size ||
        header_size > TROVEFILE_MAX_HEADER_SIZE)
      return false;
    // A separate header file may end before the padding that the archive holds.
    const uint64_t wanted = separate ? std::min<uint64_t>(header_size, source_size) : header_size;
    if (wanted < TROVEFILE_FIXED_HEADER_SIZE) return false;
    // The header is read again from its first byte, so positions in the memory image equal
    // positions in the file. header_bytes is declared outside this block because the reader goes
    // on using it afterwards.
    if (source.Seek(0, FILE_SEEK_BEGIN) != 0) return false;
    header_bytes.resize(size_t(wanted));
    if (!Read_Exact(source, header_bytes.data(), wanted)) return false;
    header_image.Attach_Buffer(header_bytes.data(), uint32_t(wanted));
    header_image.Seek(TROVEFILE_PREAMBLE_SIZE, FILE_SEEK_BEGIN);
    reader = &header_image;
    limit = wanted;
    position = TROVEFILE_PREAMBLE_SIZE;
  } else if (source.Seek(0, FILE_SEEK_BEGIN) != 0) {
    return false;
  }

  RefCountPtr<EncryptorClass> encryptor;
  // The encryptor stays null for plain archives, and Read_Tables chooses the record size by that.
  // It also refuses an encrypted record when there is no encryptor.
  if (first == TROVEFILE_MAGIC_ENCRYPTED) {
    KW_ARCHIVE_ASSERT(EncryptorFactory, "EncryptorFactory");
    if (!EncryptorFactory) return false;
    encryptor = EncryptorFactory->Create_Encryptor();
    if (!encryptor) return false;
  }

  uint32_t record_size = 0;
  uint32_t name_table_size = 0;
  if (!Read_Tables(*reader, limit, position, encryptor.Get(), record_size, name_table_size))
    return false;
  // Has to come before the data image is loaded: decryption there works in place, so bytes shared
  // by two records would be decrypted twice.
  if (!Stored_Ranges_Are_Disjoint(Records)) return false;

  // In the current layout header_size already includes the tables and any padding. The older
  // layout has no such field, so the start is added up: with a 100-byte name table and 3 records
  // it is the fixed part + 100 + 3 * record_size.
  const uint64_t data_base =
      preamble ? header_size
               : TROVEFILE_OLD_FIXED_HEADER_SIZE + uint64_t(name_table_size) +
                     uint64_t(FileCount) * record_size;
  if (data_base > archive_size) return false;
  // Keeps an unsigned 32-bit offset in a signed member; it is cast back to uint32_t wherever it is
  // used.
  DataBase = int32_t(uint32_t(data_base));
  FileClass::Seek(int64_t(data_base), FILE_SEEK_BEGIN);

  // From here on the sub-files are served from memory, so the archive file need not stay open.
  if (load_mode == TROVEFILE_LOAD_IMAGE) {
    if (!Load_Data_Image_Whole(encryptor.Get())) return false;
    FileClass::Close();
  }
  // One read position per sub-file, used by reads and seeks that come without a file object.
  Positions.assign(FileCount, 0);
  LoadMode = load_mode;
  HeaderName = name;
  ImageViews.clear();
  LoadedImages.clear();
  return true;
}

bool TrovefileClass::Read_Tables(FileClass& source, uint64_t limit, uint64_t position,
                                 EncryptorClass* encryptor, uint32_t& record_size,
                                 uint32_t& name_table_size) {
  uint8_t counts[12];
  if (!Read_Exact(source, counts, sizeof counts)) return false;
  position += sizeof counts;
  const uint32_t file_count = Get_UInt32(counts);
  const uint32_t name_count = Get_UInt32(counts + 4);
  name_table_size = Get_UInt32(counts + 8);
  // An archive without files is refused. The position test also keeps the subtraction below from
  // wrapping.
  if (file_count == 0 || position > limit) return false;
  if (file_count > TROVEFILE_MAX_FILE_COUNT || name_count > TROVEFILE_MAX_NAME_COUNT ||
      name_table_size > TROVEFILE_MAX_NAME_TABLE_SIZE)
    return false;

  // Every table must lie within the header bytes before anything is sized from it.
  const uint64_t remaining = limit - position;
  record_size = encryptor != nullptr ? TROVEFILE_ENCRYPTED_RECORD_SIZE : TROVEFILE_RECORD_SIZE;
  const uint32_t body_size =
      encryptor != nullptr ? TROVEFILE_ENCRYPTED_RECORD_BODY_SIZE : TROVEFILE_RECORD_BODY_SIZE;
  if (name_table_size > remaining) return false;
  // The name table was checked against `remaining` just above, so this subtraction cannot go below
  // zero, and the product is formed in 64 bits.
  if (uint64_t(file_count) * record_size > remaining - name_table_size) return false;
  // Each name needs at least its two-byte length, so a 10-byte table can hold 5 names at most.
  if (name_count > name_table_size / sizeof(uint16_t)) return false;
  // The table is decrypted as whole cipher blocks.
  if (encryptor != nullptr && name_table_size % encryptor->Get_Block_Size() != 0) return false;

  std::vector<uint8_t> table(name_table_size);
  if (!Read_Exact(source, table.data(), name_table_size)) return false;
  if (encryptor != nullptr && name_table_size > 0) {
    const uint32_t decrypted = encryptor->Call_Decrypt(table.data(), table.data(), name_table_size, true);
    KW_ARCHIVE_ASSERT(decrypted == name_table_size, "decrypyted_size == decrypt_file.Get_Size()");
    if (decrypted != name_table_size) return false;
  }

  Names.resize(name_count);
  size_t at = 0;
  for (uint32_t i = 0; i < name_count; ++i) {
    // `at` never passes the end of the table, so the subtraction cannot wrap. For 03 00 'A' 'B'
    // 'C' it goes from 0 to 2, the length 3 fits, and it ends at 5.
    if (table.size() - at < sizeof(uint16_t)) return false;
    const uint16_t length = Get_UInt16(table.data() + at);
    at += sizeof(uint16_t);
    if (length > TROVEFILE_MAX_NAME_LENGTH || table.size() - at < length) return false;
    Names[i].assign(reinterpret_cast<const char*>(table.data()) + at, length);
    at += length;
  }

  std::vector<uint8_t> records(size_t(file_count) * record_size);
  if (!Read_Exact(source, records.data(), records.size())) return false;
  Records.resize(file_count);
  CRCMap.reserve(file_count);
  for (uint32_t i = 0; i < file_count; ++i) {
    uint8_t* stored = records.data() + size_t(i) * record_size;
    TrovefileRecordStruct& record = Records[i];
    // The flags lie in clear text ahead of the body. They tell whether the sub-file's data is
    // encrypted; the body itself is decrypted below whenever the archive has an encryptor.
    record.Flags = Get_UInt16(stored);
    if ((record.Flags & TROVEFILE_FLAG_ENCRYPTED) != 0) {
      KW_ARCHIVE_ASSERT(encryptor != nullptr, "encryptor");
      if (encryptor == nullptr) return false;
    }
    uint8_t* body = stored + sizeof(uint16_t);
    if (encryptor != nullptr) {
      const uint32_t decrypted = encryptor->Call_Decrypt(body, body, body_size, true);
      KW_ARCHIVE_ASSERT(decrypted == body_size, "decryt_size == entry_size");
      if (decrypted != body_size) return false;
    }
    record.CRC = Get_UInt32(body);
    record.Index = Get_UInt32(body + 4);
    record.Size = Get_UInt32(body + 8);
    record.DataOffset = Get_UInt32(body + 12);
    record.NameIndex = Get_UInt16(body + 16);
    // Both indices are used later without another check: NameIndex by Get_Subfile_Name, and Index
    // as the result of a lookup by name.
    if (record.NameIndex >= name_count || record.Index >= file_count) return false;
    // The lookup yields the stored Index, not the record's place in the table. If two records have
    // the same CRC, the first one stays.
    CRCMap.emplace(record.CRC, record.Index);
  }
  // Set last: until then Is_Valid_Index refuses each index, so a failed parse exposes no record.
  FileCount = file_count;
  return true;
}

bool TrovefileClass::Load_Data_Image_Whole(EncryptorClass* encryptor) {
  uint64_t archive_size = 0;
  if (!File_Size(*this, archive_size)) return false;
  const uint64_t base = uint32_t(DataBase);
  if (base > archive_size) return false;
  const uint64_t image_size = archive_size - base;
  // All ranges are checked before the image is allocated, and the copies in Read_Subfile rely on
  // it. With base 100 and an archive of 500 bytes the image has 400; a record at 450 with 60
  // stored bytes would end at 410 and is refused.
  for (const TrovefileRecordStruct& record : Records) {
    if (record.DataOffset < base) return false;
    if (record.DataOffset - base + Stored_Data_Size(record) > image_size) return false;
  }
  DataImage.resize(size_t(image_size));
  // Seek returns a signed 32-bit position, so the expected value goes through the same cast;
  // otherwise offsets from 2 GiB on would not match.
  if (FileClass::Seek(int64_t(base), FILE_SEEK_BEGIN) != int32_t(uint32_t(base))) return false;
  if (!Read_Exact(*this, DataImage.data(), image_size)) return false;
  for (const TrovefileRecordStruct& record : Records) {
    if ((record.Flags & TROVEFILE_FLAG_ENCRYPTED) == 0 || encryptor == nullptr) continue;
    const uint32_t length = uint32_t(Stored_Data_Size(record));
    if (length == 0) continue;
    // Decrypts in place and in whole blocks. The padding after record.Size stays in the image, but
    // Read_Subfile stops before it.
    uint8_t* data = DataImage.data() + (record.DataOffset - base);
    const uint32_t decrypted = encryptor->Call_Decrypt(data, data, length, true);
    KW_ARCHIVE_ASSERT(decrypted == length, "decrypted == len");
    if (decrypted != length) return false;
  }
  return true;
}

bool TrovefileClass::Close() {
  // In image mode Load has already closed the file. Sub-file objects in the handle table are not
  // touched here; they remain until their handles are taken.
  if (LoadMode == TROVEFILE_LOAD_STREAM || LoadMode == TROVEFILE_LOAD_HEADER_ONLY) {
    if (FileClass::Is_Open()) FileClass::Close();
  }
  // The header name and the file's own name stay, so Open(mode) can reopen the archive.
  const KW_string header_name = HeaderName;
  Free_Tables();
  HeaderName = header_name;
  LoadMode = TROVEFILE_NOT_OPEN;
  return true;
}

bool TrovefileClass::Is_Valid_Index(int32_t index) const {
  // The sign is tested before the conversion to unsigned. Members index Records and Positions on
  // the strength of this check.
  return FileCount != 0 && index >= 0 && uint32_t(index) < FileCount;
}

const TrovefileRecordStruct* TrovefileClass::Get_Record(int32_t index) const {
  return Is_Valid_Index(index) ? &Records[size_t(index)] : nullptr;
}

int32_t TrovefileClass::Find_Subfile_Index(const KW_string& name) const {
  if (name.empty() || !Is_Archive_Open()) return -1;
  // Stored CRCs are matched against the normalized spelling, so "data/a.tga" and "DATA\A.TGA" lead
  // to the same sub-file.
  const KW_string key = Normalize_Subfile_Name(name);
  const auto found = CRCMap.find(CRC_Memory(key.data(), key.size(), 0));
  return found == CRCMap.end() ? -1 : int32_t(found->second);
}

void TrovefileClass::Get_Subfile_Name(int32_t index, KW_string& name) const {
  name.clear();
  if (!Is_Valid_Index(index)) return;
  name = Names[Records[size_t(index)].NameIndex];
}

bool TrovefileClass::Is_Subfile_Encrypted(int32_t index) const {
  if (!Is_Valid_Index(index)) return false;
  return (Records[size_t(index)].Flags & TROVEFILE_FLAG_ENCRYPTED) != 0;
}

// Gives each open its own file object on the archive, and so its own position, set to the
// sub-file's first byte before it is registered. If a step fails, the object is destroyed on
// return and the result is -1.
int32_t TrovefileClass::Open_Subfile_File(int32_t index) {
  if (!Is_Valid_Index(index)) return -1;
  const TrovefileRecordStruct& record = Records[size_t(index)];
  std::unique_ptr<FileClass> object;
  if ((record.Flags & TROVEFILE_FLAG_ENCRYPTED) != 0) {
    RefCountPtr<EncryptorClass> encryptor =
        EncryptorFactory ? EncryptorFactory->Create_Encryptor() : RefCountPtr<EncryptorClass>();
    if (!encryptor) return -1;
    object = std::make_unique<EncryptedFileClass>(encryptor);
  } else {
    object = std::make_unique<FileClass>();
  }
  const KW_string archive_name = Get_Filename();
  if (!object->Open(archive_name, MODE_READ, false, ANY_ARCHIVE)) return -1;
  // Both sides are signed 32-bit values, so offsets beyond 2 GiB compare correctly.
  if (object->Seek(record.DataOffset, FILE_SEEK_BEGIN) != int32_t(record.DataOffset)) return -1;
  return Register_Subfile_Object(std::move(object));
}

// The position inside the sub-file, taken from the object or, without one, from Positions. With
// data at 1000 and the object at 1040 it is 40. An object standing before the data is moved to its
// start, so this call can change the file position. Callers check the index first.
uint32_t TrovefileClass::Current_Position(int32_t index, FileClass* object) {
  if (object == nullptr) return Positions[size_t(index)];
  const uint32_t data_offset = Records[size_t(index)].DataOffset;
  const uint32_t tell = uint32_t(object->Tell());
  if (tell < data_offset) {
    object->Seek(data_offset, FILE_SEEK_BEGIN);
    return 0;
  }
  return tell - data_offset;
}

int32_t TrovefileClass::Read_Subfile(int32_t index, FileClass* object, void* destination,
                                     int32_t length) {
  if (!Is_Valid_Index(index) || destination == nullptr || length < 0) return -1;
  const TrovefileRecordStruct& record = Records[size_t(index)];
  if (LoadMode == TROVEFILE_LOAD_HEADER_ONLY || LoadMode == TROVEFILE_NOT_OPEN) return 0;
  // Without its own file object an encrypted sub-file would come out as cipher text.
  if (object == nullptr && LoadMode == TROVEFILE_LOAD_STREAM &&
      (record.Flags & TROVEFILE_FLAG_ENCRYPTED) != 0)
    return -1;

  const uint32_t position = Current_Position(index, object);
  // An object may stand beyond the sub-file's end; returning here keeps the subtraction below from
  // wrapping.
  if (position >= record.Size) return 0;
  // Reads stop at the sub-file's end: at position 90 of 100, a request for 50 bytes gives 10.
  const uint32_t wanted = std::min(uint32_t(length), record.Size - position);
  if (wanted == 0) return 0;

  int32_t count = 0;
  if (LoadMode == TROVEFILE_LOAD_IMAGE) {
    if (DataImage.empty()) return 0;
    // Load_Data_Image_Whole checked that the record lies inside the image, and `wanted` was cut to
    // its size. The bytes here are already decrypted.
    std::memcpy(destination, DataImage.data() + (record.DataOffset - uint32_t(DataBase)) + position,
                wanted);
    count = int32_t(wanted);
    // The open sub-file's own object carries its position, so two opens of one
    // sub-file never share it.
    if (object != nullptr) object->Seek(int64_t(record.DataOffset) + position + wanted, FILE_SEEK_BEGIN);
  } else if (object != nullptr) {
    count = object->Read(destination, int32_t(wanted));
  } else {
    const uint64_t at = uint64_t(record.DataOffset) + position;
    // Sub-files read without an object share the archive's single file position, so it is set
    // before each read; two that are read in turn would otherwise continue in each other's data.
    if (uint32_t(FileClass::Seek(int64_t(at), FILE_SEEK_BEGIN)) != uint32_t(at)) return -1;
    count = FileClass::Read(destination, int32_t(wanted));
  }
  // Advances by the bytes received and not by those asked for, so the position stays right after a
  // short read.
  if (object == nullptr && count > 0) Positions[size_t(index)] += uint32_t(count);
  return count;
}

int32_t TrovefileClass::Seek_Subfile(int32_t index, FileClass* object, int64_t offset,
                                     int32_t origin) {
  if (!Is_Valid_Index(index)) return -1;
  const TrovefileRecordStruct& record = Records[size_t(index)];
  uint32_t position = Current_Position(index, object);
  // Negative offsets work through unsigned wraparound: from position 50, an offset of -20 adds
  // 0xFFFFFFEC and gives 30.
  const uint32_t low = uint32_t(uint64_t(offset));
  switch (origin) {
    case FILE_SEEK_BEGIN:
      if (offset >= 0) position = low;
      break;
    case FILE_SEEK_CURRENT:
      position += low;
      break;
    case FILE_SEEK_END:
      // In a sub-file of 100 bytes, -10 gives 90. A positive offset leaves the position unchanged,
      // as does a negative one counted from the beginning.
      if (offset <= 0) position = record.Size + low;
      break;
    default:
      break;
  }
  if (position > record.Size) position = record.Size;
  // Only the number is stored; the archive file itself moves at the next read.
  if (object == nullptr) {
    Positions[size_t(index)] = position;
    return int32_t(position);
  }
  // An encrypted sub-file streamed from the archive is one cipher stream from its first
  // byte: a plain seek of its file would start decrypting in the middle of the stream.
  if ((record.Flags & TROVEFILE_FLAG_ENCRYPTED) != 0)
    if (auto* encrypted = dynamic_cast<EncryptedFileClass*>(object)) return Seek_Encrypted_Subfile(index, *encrypted, position);
  const uint64_t target = uint64_t(record.DataOffset) + position;
  if (uint32_t(object->Seek(int64_t(target), FILE_SEEK_BEGIN)) != uint32_t(target)) {
    // The object refused to move (an encrypted stream already under way): report where
    // it really is rather than where it was asked to go.
    return int32_t(std::min(Current_Position(index, object), record.Size));
  }
  return int32_t(position);
}

int32_t TrovefileClass::Seek_Encrypted_Subfile(int32_t index, EncryptedFileClass& file, uint32_t position) {
  const TrovefileRecordStruct& record = Records[size_t(index)];
  // The end needs no bytes decrypted (a read there gives nothing, a later seek back
  // starts the stream again), so finding the size by a seek to the end stays cheap.
  if (position == record.Size && file.Restart_At(record.DataOffset + record.Size)) return int32_t(position);
  uint32_t current = Current_Position(index, &file);
  // The stream can't be entered in the middle, so going back means starting over. From 5000 to 100
  // it restarts at the first byte and then reads 100 bytes forward.
  if (position < current) {
    if (!file.Restart_At(record.DataOffset)) return int32_t(std::min(Current_Position(index, &file), record.Size));
    current = 0;
  }
  uint8_t skipped[4096];
  // Going forward decrypts and discards: from 100 to 9000 takes reads of 4096, 4096 and 708 bytes.
  // If a read gives nothing, the loop ends and the position actually reached is returned.
  while (current < position) {
    const int32_t got =
        Read_Subfile(index, &file, skipped, int32_t(std::min<uint32_t>(position - current, uint32_t(sizeof skipped))));
    if (got <= 0) break;
    current += uint32_t(got);
  }
  return int32_t(current);
}

int32_t TrovefileClass::Tell_Subfile(int32_t index, FileClass* object) {
  if (!Is_Valid_Index(index)) return -1;
  if (object == nullptr) return int32_t(Positions[size_t(index)]);
  // Unlike Current_Position this does not move the object, so the result is negative when the
  // object stands before the sub-file's data.
  return object->Tell() - int32_t(Records[size_t(index)].DataOffset);
}

// Returns a pointer into the shared data image, without copying. It stays valid until the archive
// is closed, and each call adds one entry for Free_Data_Image to remove.
const uint8_t* TrovefileClass::Get_Data_Image(int32_t index) {
  if (!Is_Valid_Index(index) || LoadMode != TROVEFILE_LOAD_IMAGE || DataImage.empty()) return nullptr;
  const uint8_t* image = DataImage.data() + (Records[size_t(index)].DataOffset - uint32_t(DataBase));
  ImageViews.push_back(image);
  return image;
}

const uint8_t* TrovefileClass::Load_Data_Image(int32_t index) {
  if (!Is_Valid_Index(index) || LoadMode != TROVEFILE_LOAD_STREAM) return nullptr;
  const TrovefileRecordStruct& record = Records[size_t(index)];
  // Read_Subfile takes a signed 32-bit length, so larger sub-files can't be loaded in one call; an
  // empty one gives null.
  if (record.Size == 0 || record.Size > uint32_t(INT32_MAX)) return nullptr;
  // The buffer is sized from the record: never beyond what the archive can hold.
  uint64_t archive_size = 0;
  if (!File_Size(*this, archive_size)) return nullptr;
  if (uint64_t(record.DataOffset) + Stored_Data_Size(record) > archive_size) return nullptr;

  const int32_t handle = Open_Subfile_File(index);
  if (handle == -1) return nullptr;
  // Taken out of the table at once, so no handle is left behind on any of the returns below.
  std::unique_ptr<FileClass> object = Take_Subfile_Object(handle);
  // Filled by the read below; a short read discards it.
  auto image = std::make_unique_for_overwrite<uint8_t[]>(record.Size);
  const int32_t count = Read_Subfile(index, object.get(), image.get(), int32_t(record.Size));
  object->Close();
  if (count != int32_t(record.Size)) return nullptr;
  // The archive keeps the buffer. When the vector grows only the owning pointers move, not the
  // buffers, so addresses returned earlier stay valid.
  LoadedImages.push_back(std::move(image));
  return LoadedImages.back().get();
}

// In image mode this drops one record of the view and the bytes stay; in stream mode it frees the
// buffer. Both return true even for a pointer that is not in the list. False means that no tables
// are loaded or that only the header was opened.
bool TrovefileClass::Free_Data_Image(const uint8_t* image) {
  if (FileCount == 0) return false;
  if (LoadMode == TROVEFILE_LOAD_IMAGE) {
    const auto found = std::find(ImageViews.begin(), ImageViews.end(), image);
    if (found != ImageViews.end()) ImageViews.erase(found);
    return true;
  }
  if (LoadMode == TROVEFILE_LOAD_STREAM) {
    const auto found = std::find_if(LoadedImages.begin(), LoadedImages.end(),
                                    [image](const std::unique_ptr<uint8_t[]>& p) { return p.get() == image; });
    if (found != LoadedImages.end()) LoadedImages.erase(found);
    return true;
  }
  return false;
}

// ------------------------------------------------------------------------------------

bool Read_Trovefile_Names(const KW_string& archive_name, std::vector<KW_string>& names) {
  LooseFileRegistrationClass registration(archive_name);
  FileClass file;
  if (!file.Open(archive_name, FileClass::MODE_READ, false, FileClass::ANY_ARCHIVE)) return false;
  uint64_t size = 0;
  if (!File_Size(file, size)) return false;
  uint8_t fixed[TROVEFILE_FIXED_HEADER_SIZE];
  if (!Read_Exact(file, fixed, sizeof fixed)) return false;
  // Accepts only the plain current layout; encrypted and older archives give false.
  if (Get_UInt32(fixed) != TROVEFILE_MAGIC_PLAIN) return false;
  // The three counts follow the 12 bytes of magic, version and header size, and the name table
  // comes directly after them.
  const uint32_t file_count = Get_UInt32(fixed + 12);
  const uint32_t name_count = Get_UInt32(fixed + 16);
  const uint32_t name_table_size = Get_UInt32(fixed + 20);
  // The archives Open refuses for their tables' size.
  if (file_count > TROVEFILE_MAX_FILE_COUNT || name_count > TROVEFILE_MAX_NAME_COUNT ||
      name_table_size > TROVEFILE_MAX_NAME_TABLE_SIZE)
    return false;
  // The fixed part was read in full, so `size` is normally no smaller than it and the difference
  // is what is left for the table.
  if (name_table_size > size - sizeof fixed) return false;
  if (name_count > name_table_size / sizeof(uint16_t)) return false;
  std::vector<uint8_t> table(name_table_size);
  if (!Read_Exact(file, table.data(), table.size())) return false;
  // Cleared only now, so earlier failures leave the caller's list as it was. A failure inside the
  // loop leaves the names parsed so far, which makes the list meaningful only after true.
  names.clear();
  size_t at = 0;
  for (uint32_t i = 0; i < name_count; ++i) {
    if (table.size() - at < sizeof(uint16_t)) return false;
    const uint16_t length = Get_UInt16(table.data() + at);
    at += sizeof(uint16_t);
    if (length > TROVEFILE_MAX_NAME_LENGTH || table.size() - at < length) return false;
    // Names keep their order in the name table, the one NameIndex refers to, which need not be the
    // order of the sub-files.
    names.emplace_back(reinterpret_cast<const char*>(table.data()) + at, length);
    at += length;
  }
  return true;
}
