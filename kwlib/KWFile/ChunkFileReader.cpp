#include "KWFile/ChunkFileReader.h"

#include <algorithm>
#include <cstring>

#include "KWCore/Assert.h"
#include "KWCore/StringUtils.h"
#include "KWDebug/LogManager.h"
#include "KWFile/ChunkFileXML.h"
#include "KWFile/XMLParser.h"

namespace ChunkFile {

namespace {

constexpr LogLocation OPEN_CHUNK_LOCATION{
    "bool __thiscall ChunkFile::ChunkFileReaderClass::Open_Chunk(void)", "ChunkFile", 2703};
constexpr LogLocation CLOSE_CHUNK_LOCATION{
    "bool __thiscall ChunkFile::ChunkFileReaderClass::Close_Chunk(void)", "ChunkFile", 2763};

// The calling thread's INFO logger when it is enabled, else null.
KW::KWLogger* Get_Info_Logger() {
  KW::LogManagerClass* manager = KW::LogManagerClass::Get_Instance();
  if (manager == nullptr) return nullptr;
  KW::KWLogger* logger = manager->Get_Thread_Logger_Set()->INFOLog.Get();
  if (logger == nullptr || !logger->Is_Enabled(KW::KWLogger::LOG_LEVEL_INFO)) return nullptr;
  return logger;
}

}  // namespace

ChunkFileReaderClass::ChunkFileReaderClass(FileClass* file) : File(file), StreamFile(file) {
  if (File == nullptr) return;
  if (!File->Is_Open() && !File->Open(FileClass::MODE_READ)) return;
  if (!Read_Header()) return;
  if (!Set_Up_Streams()) {
    Close_Streams();
    return;
  }
  Valid = true;
}

ChunkFileReaderClass::~ChunkFileReaderClass() { Close_Streams(); }

void ChunkFileReaderClass::Close_Streams() {
  for (StreamState* stream : {&DataStream, &TableStream}) {
    if (stream->InflateReady) inflateEnd(&stream->Inflate);
    stream->InflateReady = false;
    stream->Input.reset();
    stream->Output.reset();
    stream->OutputFill = 0;
    stream->ReadOffset = 0;
    stream->Remaining = 0;
  }
  Valid = false;
}

const char* ChunkFileReaderClass::Get_File_Name() const {
  const char* name = File != nullptr ? File->Get_Filename() : nullptr;
  return name != nullptr ? name : "";
}

// Header and sections ------------------------------------------------------------------

bool ChunkFileReaderClass::Read_Header() {
  const int32_t start = File->Tell();
  if (start < 0) return false;
  uint8_t header[CHUNK_FILE_HEADER_SIZE];
  if (File->Read(header, sizeof header) != int32_t(sizeof header)) {
    File->Seek(start, FILE_SEEK_BEGIN);
    return false;
  }
  const bool binary = header[0] == CHUNK_FILE_MAGIC[0] && header[1] == CHUNK_FILE_MAGIC[1] &&
                      header[2] == CHUNK_FILE_VERSION_MAJOR &&
                      (header[3] == CHUNK_FILE_VERSION_MINOR_OLD ||
                       header[3] == CHUNK_FILE_VERSION_MINOR);
  if (!binary) return Read_XML_Header(start);
  VersionMajor = header[2];
  VersionMinor = header[3];
  Flags = header[4];
  Encoding = Flags & CHUNK_FLAG_ENCODING_MASK;
  Native = (Flags & CHUNK_FLAG_BIG_ENDIAN) == 0;
  if (Encoding != CHUNK_ENCODING_PLAIN && Encoding != CHUNK_ENCODING_ZLIB) return false;
  FirstRecord = Load_Section_Record(header + CHUNK_HEADER_LEAD_SIZE, Native);
  std::memcpy(UserData, header + FIRST_RECORD_END, USER_DATA_SIZE);
  // Version 2.1 counts the first section from the end of its record, 2.0 from the end
  // of the header.
  const int64_t base =
      start + (VersionMinor == CHUNK_FILE_VERSION_MINOR ? FIRST_RECORD_END : CHUNK_FILE_HEADER_SIZE);
  return Set_Section(base, FirstRecord);
}

// Not the binary form: the file from start on is parsed as XML and converted into an
// image that the streams then read as a plain, typed, native file. A text larger than
// the XML reader takes is refused before a byte of it is read: the size comes from the
// open file, and the read takes at most that many bytes.
bool ChunkFileReaderClass::Read_XML_Header(int64_t start) {
  File->Seek(start, FILE_SEEK_BEGIN);
  const int32_t size = File->Size();
  if (size < 0 || start > size) return false;
  const uint32_t length = uint32_t(size - start);
  if (length == 0 || length > uint32_t(XML_MAX_FILE_SIZE)) return false;
  MemoryFileClass text(Get_File_Name());
  if (text.Load_From_File(*File, length) != int32_t(length)) {
    File->Seek(start, FILE_SEEK_BEGIN);
    return false;
  }
  text.Seek(0, FILE_SEEK_BEGIN);
  XMLParserClass parser(true);
  bool converted = parser.Load_From_File(&text, false) == XML_OK &&
                   Convert_XML_Chunk_File(parser.Get_Root_Node(), XMLImage, UserData);
  if (!converted) {
    File->Seek(start, FILE_SEEK_BEGIN);
    return false;
  }
  VersionMajor = CHUNK_FILE_VERSION_MAJOR;
  VersionMinor = CHUNK_FILE_VERSION_MINOR;
  Flags = CHUNK_ENCODING_XML | CHUNK_FLAG_TYPED;
  Encoding = CHUNK_ENCODING_XML;
  Native = true;
  XMLImage.Close();
  XMLImage.Open(FileClass::MODE_READ);
  StreamFile = &XMLImage;
  FirstRecord = SectionRecordStruct{0, 0, uint32_t(XMLImage.Size()), 0, 0};
  return Set_Section(0, FirstRecord);
}

bool ChunkFileReaderClass::Set_Up_Streams() {
  DataStream.Output = std::make_unique<uint8_t[]>(CHUNK_BLOCK_BUFFER_SIZE);
  if (Is_Sectioned()) TableStream.Output = std::make_unique<uint8_t[]>(CHUNK_BLOCK_BUFFER_SIZE);
  if (Encoding != CHUNK_ENCODING_ZLIB) return true;
  for (StreamState* stream : {&DataStream, &TableStream}) {
    if (stream == &TableStream && !Is_Sectioned()) break;
    if (inflateInit(&stream->Inflate) != Z_OK) return false;
    stream->InflateReady = true;
    stream->Input = std::make_unique<uint8_t[]>(CHUNK_BLOCK_BUFFER_SIZE);
  }
  return true;
}

// Takes the section's stream positions. Refused: a stream that leaves the file, or one
// that overlaps the section's other stream. Sections follow one another as the writer
// lays them out, so whatever a section uses lies after everything the sections before
// it used (SectionFloor): no stored byte feeds two sections, and a load reads (and
// inflates) each stored byte once, however many records point at it.
bool ChunkFileReaderClass::Set_Section(int64_t record_end, const SectionRecordStruct& record) {
  DataStream.Remaining = 0;
  TableStream.Remaining = 0;
  const int64_t file_size = StreamFile->Size();
  const uint64_t data_start = uint64_t(record_end) + record.DataOffset;
  const uint64_t data_end = data_start + record.DataSize;
  const uint64_t table_start = uint64_t(record_end) + record.TableOffset;
  const uint64_t table_end = table_start + record.TableSize;
  if (file_size < 0 || data_end > uint64_t(file_size) || table_end > uint64_t(file_size))
    return false;
  const bool data_used = record.DataSize > 0;
  const bool table_used = record.TableSize > 0;
  if (data_used && table_used && data_start < table_end && table_start < data_end) return false;
  SectionRecordEnd = record_end;
  SectionRecord = record;
  SectionFloor = record_end;
  if (data_used) SectionFloor = std::max(SectionFloor, int64_t(data_end));
  if (table_used) SectionFloor = std::max(SectionFloor, int64_t(table_end));
  DataStream.FilePosition = int64_t(data_start);
  DataStream.Remaining = record.DataSize;
  TableStream.FilePosition = int64_t(table_start);
  TableStream.Remaining = record.TableSize;
  return true;
}

// The next record follows the section's table stream; it must not lie inside bytes an
// earlier section used. A record that is refused, or cannot be read, ends the tree:
// what the streams still hold is dropped.
bool ChunkFileReaderClass::Next_Section() {
  bool drained = Finish_Section_Stream(DataStream);
  if (Is_Sectioned()) drained &= Finish_Section_Stream(TableStream);
  const int64_t next =
      SectionRecordEnd + int64_t(SectionRecord.TableOffset) + int64_t(SectionRecord.TableSize);
  bool ok = drained && next >= SectionFloor && next <= INT32_MAX &&
            File->Seek(next, FILE_SEEK_BEGIN) == int32_t(next);
  uint8_t bytes[SECTION_RECORD_SIZE];
  ok = ok && File->Read(bytes, sizeof bytes) == int32_t(sizeof bytes);
  ok = ok && Set_Section(next + SECTION_RECORD_SIZE, Load_Section_Record(bytes, Native));
  if (!ok) End_Streams();
  return ok;
}

// A section's stream ends where its stored bytes end, whatever the chunks read from it.
// In encoding 1 the deflate stream runs on into the next section, so every stored byte
// of this one goes through inflate first, read or not: a section whose chunks hold no
// bytes has fed nothing yet, and the first one starts with the stream's header. What
// inflates past the chunk tree and whatever is still unread in the output buffer belong
// to no chunk and are dropped. False when the stored bytes cannot be read or inflated.
bool ChunkFileReaderClass::Finish_Section_Stream(StreamState& stream) {
  stream.OutputFill = 0;
  stream.ReadOffset = 0;
  if (Encoding != CHUNK_ENCODING_ZLIB || !stream.InflateReady) return true;
  z_stream& z = stream.Inflate;
  bool ok = true;
  bool output_full = false;  // the last call filled the buffer: inflate may hold more
  for (;;) {
    if (z.avail_in == 0 && !output_full) {
      if (stream.Remaining == 0) break;
      if (stream.FilePosition > INT32_MAX ||
          File->Seek(stream.FilePosition, FILE_SEEK_BEGIN) != int32_t(stream.FilePosition)) {
        ok = false;
        break;
      }
      const int32_t got = File->Read(stream.Input.get(),
                                     int32_t(std::min(stream.Remaining, CHUNK_BLOCK_BUFFER_SIZE)));
      if (got <= 0) {
        ok = false;
        break;
      }
      stream.Remaining -= uint32_t(got);
      stream.FilePosition = File->Tell();
      z.next_in = stream.Input.get();
      z.avail_in = uint32_t(got);
    }
    z.next_out = stream.Output.get();
    z.avail_out = CHUNK_BLOCK_BUFFER_SIZE;
    const int result = inflate(&z, Z_SYNC_FLUSH);
    output_full = z.avail_out == 0;
    if (result == Z_STREAM_END) break;
    if (result != Z_OK && result != Z_BUF_ERROR) {
      ok = false;
      break;
    }
    // No input taken and no output made: inflate can do nothing more with these bytes.
    if (result == Z_BUF_ERROR && z.avail_out == CHUNK_BLOCK_BUFFER_SIZE && z.avail_in > 0) {
      ok = false;
      break;
    }
  }
  // Input of this section that inflate did not take (after the stream's end) is not
  // carried into the next one.
  z.avail_in = 0;
  stream.Remaining = 0;
  return ok;
}

void ChunkFileReaderClass::End_Streams() {
  for (StreamState* stream : {&DataStream, &TableStream}) {
    stream->Remaining = 0;
    stream->OutputFill = 0;
    stream->ReadOffset = 0;
    stream->Inflate.avail_in = 0;
  }
}

// Streams ------------------------------------------------------------------------------

bool ChunkFileReaderClass::Refill(StreamState& stream) {
  if (!stream.Output) return false;
  stream.OutputFill = 0;
  stream.ReadOffset = 0;
  if (Encoding == CHUNK_ENCODING_ZLIB) return Refill_Inflate(stream);
  if (stream.Remaining == 0) return false;
  if (stream.FilePosition > INT32_MAX ||
      StreamFile->Seek(stream.FilePosition, FILE_SEEK_BEGIN) != int32_t(stream.FilePosition))
    return false;
  const int32_t got = StreamFile->Read(stream.Output.get(),
                                       int32_t(std::min(stream.Remaining, CHUNK_BLOCK_BUFFER_SIZE)));
  if (got <= 0) return false;
  stream.Remaining -= uint32_t(got);
  stream.OutputFill = uint32_t(got);
  stream.FilePosition = StreamFile->Tell();
  return true;
}

// Inflates into the output buffer, taking stored bytes from the file whenever the input
// runs dry. Input left over at the end of a section carries on into the next one: the
// deflate stream continues across sections.
bool ChunkFileReaderClass::Refill_Inflate(StreamState& stream) {
  z_stream& z = stream.Inflate;
  z.next_out = stream.Output.get();
  z.avail_out = CHUNK_BLOCK_BUFFER_SIZE;
  for (;;) {
    if (z.avail_in == 0 && stream.Remaining > 0) {
      if (stream.FilePosition > INT32_MAX ||
          File->Seek(stream.FilePosition, FILE_SEEK_BEGIN) != int32_t(stream.FilePosition))
        break;
      const int32_t got = File->Read(stream.Input.get(),
                                     int32_t(std::min(stream.Remaining, CHUNK_BLOCK_BUFFER_SIZE)));
      if (got <= 0) break;
      stream.Remaining -= uint32_t(got);
      stream.FilePosition = File->Tell();
      z.next_in = stream.Input.get();
      z.avail_in = uint32_t(got);
    }
    const int result = inflate(&z, Z_SYNC_FLUSH);
    if (result != Z_OK) {
      // Z_STREAM_END, or no progress possible (Z_BUF_ERROR): keep what was produced.
      // Anything else is a broken stream.
      if (result != Z_STREAM_END && result != Z_BUF_ERROR) return false;
      break;
    }
    if (z.avail_out == 0) break;
    if (z.avail_in == 0 && stream.Remaining == 0) break;
  }
  stream.OutputFill = CHUNK_BLOCK_BUFFER_SIZE - z.avail_out;
  return stream.OutputFill > 0;
}

uint32_t ChunkFileReaderClass::Stream_Read(StreamState& stream, uint8_t* buffer, uint32_t n) {
  uint32_t done = 0;
  while (done < n) {
    if (stream.ReadOffset == stream.OutputFill && !Refill(stream)) break;
    const uint32_t take = std::min(n - done, stream.OutputFill - stream.ReadOffset);
    if (buffer != nullptr) std::memcpy(buffer + done, stream.Output.get() + stream.ReadOffset, take);
    stream.ReadOffset += take;
    done += take;
  }
  return done;
}

bool ChunkFileReaderClass::Read_Chunk_Header(ChunkHeaderStruct& header) {
  uint8_t bytes[CHUNK_HEADER_SIZE];
  StreamState& stream = Is_Sectioned() ? TableStream : DataStream;
  if (Stream_Read(stream, bytes, sizeof bytes) != sizeof bytes) return false;
  header = Load_Chunk_Header(bytes, Native);
  return true;
}

// Chunks -------------------------------------------------------------------------------

bool ChunkFileReaderClass::Open_Chunk() {
  if (Depth >= MAX_OPEN_CHUNKS) {
    if (KW::KWLogger* logger = Get_Info_Logger()) {
      KW_string text;
      String_Printf(text,
                    "ChunkFileReaderClass::Open_Chunk exceeded maximum chunk depth.  Probable "
                    "corrupted/tampered file.  Filename: %s  ChunkDepth: %d",
                    Get_File_Name(), Depth);
      logger->Log(KW::KWLogger::LOG_LEVEL_INFO, text, OPEN_CHUNK_LOCATION);
    }
    KW_ASSERT_EX(false, "StackIndex < MAX_CHUNK_DEPTH - 1", GLOBAL_FACILITY, nullptr, false);
    return false;
  }
  if (!Valid) return false;
  if (Depth > 0) {
    const ChunkLevel& top = Stack[Depth - 1];
    if (!top.Header.Is_Container() || top.Consumed >= top.Header.Get_Count()) return false;
  }
  ChunkHeaderStruct header;
  if (!Read_Chunk_Header(header)) return false;
  Stack[Depth++] = ChunkLevel{header, 0};
  ++ChunksOpened;
  return true;
}

bool ChunkFileReaderClass::Close_Chunk() {
  if (!Valid || Depth == 0) return false;
  MicroOpen = false;
  bool ok = true;
  ChunkLevel& top = Stack[Depth - 1];
  if (top.Header.Is_Container()) {
    // Every sub-chunk not visited yet, until one fails to open: the count comes from the
    // file and must not drive the loop on its own.
    while (top.Consumed < top.Header.Get_Count()) {
      if (!Open_Chunk()) {
        if (KW::KWLogger* logger = Get_Info_Logger()) {
          KW_string text;
          String_Printf(text,
                        "ChunkFileReaderClass::Close_Chunk inconsistent state!  Probable "
                        "corrupted/tampered file.  Filename: %s  ChunkDepth: %d",
                        Get_File_Name(), Depth);
          logger->Log(KW::KWLogger::LOG_LEVEL_INFO, text, CLOSE_CHUNK_LOCATION);
        }
        ok = false;
        break;
      }
      ok &= Close_Chunk();
    }
  } else {
    const uint32_t left = top.Header.Get_Count() - top.Consumed;
    const uint32_t skipped = Stream_Read(DataStream, nullptr, left);
    top.Consumed += skipped;
    ok &= skipped == left;
  }
  --Depth;
  if (Depth > 0) {
    ++Stack[Depth - 1].Consumed;
  } else if (Is_Sectioned() && VersionMinor == CHUNK_FILE_VERSION_MINOR) {
    ok &= Next_Section();
  }
  return ok;
}

ChunkFileReaderClass::ChunkLevel* ChunkFileReaderClass::Current_Leaf() {
  if (!Valid || Depth == 0) return nullptr;
  ChunkLevel& top = Stack[Depth - 1];
  return top.Header.Is_Container() ? nullptr : &top;
}

uint32_t ChunkFileReaderClass::Get_Current_Chunk_ID() const {
  return Depth > 0 ? Stack[Depth - 1].Header.ID : 0;
}

uint32_t ChunkFileReaderClass::Get_Current_Chunk_Size() const {
  return Depth > 0 ? Stack[Depth - 1].Header.Get_Count() : 0;
}

bool ChunkFileReaderClass::Is_Current_Chunk_Container() const {
  return Depth > 0 && Stack[Depth - 1].Header.Is_Container();
}

uint32_t ChunkFileReaderClass::Get_Chunk_Bytes_Left() const {
  if (Depth == 0 || Stack[Depth - 1].Header.Is_Container()) return 0;
  return Stack[Depth - 1].Header.Get_Count() - Stack[Depth - 1].Consumed;
}

uint32_t ChunkFileReaderClass::Get_Micro_Chunk_Bytes_Left() const {
  return MicroOpen ? MicroSize - MicroConsumed : 0;
}

void ChunkFileReaderClass::Get_User_Data(int32_t& first, int32_t& second) const {
  first = UserData[0];
  second = UserData[1];
}

// The bytes a read may take now: the rest of the micro chunk or of the leaf.
uint32_t ChunkFileReaderClass::Bytes_Readable() {
  const ChunkLevel* leaf = Current_Leaf();
  if (leaf == nullptr) return 0;
  const uint32_t chunk_left = leaf->Header.Get_Count() - leaf->Consumed;
  return MicroOpen ? std::min(chunk_left, Get_Micro_Chunk_Bytes_Left()) : chunk_left;
}

bool ChunkFileReaderClass::Open_Micro_Chunk() {
  if (MicroOpen) return false;
  ChunkLevel* leaf = Current_Leaf();
  if (leaf == nullptr) return false;
  if (Is_Typed() && !TagChecksSuspended) {
    uint8_t tag;
    if (!Read(&tag, 1) || tag != CHUNK_VALUE_MICROCHUNK) return false;
  }
  uint8_t head[2];
  if (!Read(head, sizeof head)) return false;
  // The micro chunk must lie inside the unread rest of its chunk.
  if (head[1] > leaf->Header.Get_Count() - leaf->Consumed) return false;
  MicroID = head[0];
  MicroSize = head[1];
  MicroConsumed = 0;
  MicroOpen = true;
  return true;
}

bool ChunkFileReaderClass::Close_Micro_Chunk() {
  if (!MicroOpen) return true;
  const uint32_t left = Get_Micro_Chunk_Bytes_Left();
  const bool ok = Read(nullptr, left);
  MicroOpen = false;
  return ok;
}

bool ChunkFileReaderClass::Read(void* buffer, uint32_t n, uint32_t* got) {
  if (got != nullptr) *got = 0;
  ChunkLevel* leaf = Current_Leaf();
  if (leaf == nullptr) return false;
  if (uint64_t(leaf->Consumed) + n > leaf->Header.Get_Count()) return false;
  if (MicroOpen && uint64_t(MicroConsumed) + n > MicroSize) return false;
  if (n == 0) return true;
  const uint32_t done = Stream_Read(DataStream, static_cast<uint8_t*>(buffer), n);
  leaf->Consumed += done;
  if (MicroOpen) MicroConsumed += done;
  if (got != nullptr) *got = done;
  return done == n;
}

// Values -------------------------------------------------------------------------------

bool ChunkFileReaderClass::Read_Tag(uint8_t expected) {
  if (!Is_Typed() || TagChecksSuspended) return true;
  uint8_t tag;
  return Read(&tag, 1) && tag == expected;
}

bool ChunkFileReaderClass::Read_Value(uint8_t tag, void* value, uint32_t size) {
  // Fast path: tag and value whole in the output buffer and inside the leaf (and micro
  // chunk). A wrong tag still consumes only the tag byte.
  if (Is_Typed() && !TagChecksSuspended) {
    ChunkLevel* leaf = Current_Leaf();
    StreamState& stream = DataStream;
    const uint32_t whole = size + 1;
    if (leaf != nullptr && stream.Output && stream.OutputFill - stream.ReadOffset >= whole &&
        leaf->Header.Get_Count() - leaf->Consumed >= whole &&
        (!MicroOpen || uint32_t(MicroSize) - MicroConsumed >= whole)) {
      const uint8_t* at = stream.Output.get() + stream.ReadOffset;
      if (at[0] != tag) {
        ++stream.ReadOffset;
        ++leaf->Consumed;
        if (MicroOpen) ++MicroConsumed;
        return false;
      }
      std::memcpy(value, at + 1, size);
      stream.ReadOffset += whole;
      leaf->Consumed += whole;
      if (MicroOpen) MicroConsumed += whole;
      return true;
    }
  }
  return Read_Tag(tag) && Read(value, size);
}

bool ChunkFileReaderClass::Read_Int32(int32_t& value) {
  uint32_t stored;
  if (!Read_Value(CHUNK_VALUE_INT32, &stored, sizeof stored)) return false;
  value = int32_t(To_File_Order(stored, Native));
  return true;
}

bool ChunkFileReaderClass::Read_UInt32(uint32_t& value) {
  uint32_t stored;
  if (!Read_Value(CHUNK_VALUE_INT32, &stored, sizeof stored)) return false;
  value = To_File_Order(stored, Native);
  return true;
}

bool ChunkFileReaderClass::Read_Int64(int64_t& value) {
  uint64_t stored;
  if (!Read_Value(CHUNK_VALUE_INT64, &stored, sizeof stored)) return false;
  value = int64_t(Native ? stored : Swap_Bytes_64(stored));
  return true;
}

bool ChunkFileReaderClass::Read_Bool(bool& value) {
  uint8_t stored;
  if (!Read_Value(CHUNK_VALUE_BOOL, &stored, 1)) return false;
  value = stored != 0;
  return true;
}

bool ChunkFileReaderClass::Read_Time(KWTimeType& value) {
  uint64_t stored;
  if (!Read_Value(CHUNK_VALUE_TIME, &stored, sizeof stored)) return false;
  value = KWTimeType::From_UInt64(Native ? stored : Swap_Bytes_64(stored));
  return true;
}

bool ChunkFileReaderClass::Read_Pointer(uint32_t& key) {
  uint32_t stored;
  if (!Read_Value(CHUNK_VALUE_POINTER, &stored, sizeof stored)) return false;
  key = To_File_Order(stored, Native);
  return true;
}

bool ChunkFileReaderClass::Read_Raw(void* buffer, uint32_t n, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (buffer == nullptr && n != 0) return false;
  if (!Is_Typed()) return Read(buffer, n, count);
  if (!Read_Tag(CHUNK_VALUE_RAW)) return false;
  uint32_t stored;
  if (!Read(&stored, sizeof stored)) return false;
  stored = To_File_Order(stored, Native);
  if (stored < n) return false;
  if (!Read(buffer, n)) return false;
  if (count != nullptr) *count = n;
  return Read(nullptr, stored - n);
}

// The length of a String value. Fewer than 2 bytes left: that many characters and no
// length field. A length beyond the whole chunk means the value has no length field:
// the 2 bytes read are its first characters and the rest of the micro chunk (or chunk)
// holds the others.
bool ChunkFileReaderClass::Read_String_Length(uint32_t& length, uint8_t first[2],
                                              bool& first_are_characters) {
  first_are_characters = false;
  const ChunkLevel* leaf = Current_Leaf();
  if (leaf == nullptr) return false;
  const uint32_t chunk_left = leaf->Header.Get_Count() - leaf->Consumed;
  if (chunk_left < 2) {
    length = chunk_left;
    return true;
  }
  if (MicroOpen && Get_Micro_Chunk_Bytes_Left() < 2) {
    length = Get_Micro_Chunk_Bytes_Left();
    return true;
  }
  const uint32_t rest = (MicroOpen ? Get_Micro_Chunk_Bytes_Left() : chunk_left) - 2;
  if (!Read(first, 2)) return false;
  uint16_t field;
  std::memcpy(&field, first, 2);
  if (!Native) field = Byte_Swap_16(field);
  if (field > leaf->Header.Get_Count()) {
    first_are_characters = true;
    length = rest;
  } else {
    length = field;
  }
  return true;
}

bool ChunkFileReaderClass::Read_String(KW_string& text) {
  if (!Read_Tag(CHUNK_VALUE_STRING)) return false;
  uint32_t length;
  uint8_t first[2];
  bool first_are_characters;
  if (!Read_String_Length(length, first, first_are_characters)) return false;
  if (length > Bytes_Readable()) return false;
  KW_string result;
  if (first_are_characters) result.assign(reinterpret_cast<const char*>(first), 2);
  // In pieces, so that memory follows the bytes actually read.
  char piece[4096];
  while (length > 0) {
    const uint32_t take = std::min<uint32_t>(length, sizeof piece);
    if (!Read(piece, take)) return false;
    result.append(piece, take);
    length -= take;
  }
  text = std::move(result);
  return true;
}

bool ChunkFileReaderClass::Read_String(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return false;
  if (!Read_Tag(CHUNK_VALUE_STRING)) return false;
  uint32_t length;
  uint8_t first[2];
  bool first_are_characters;
  if (!Read_String_Length(length, first, first_are_characters)) return false;
  uint32_t out = 0;
  if (first_are_characters) {
    out = std::min<uint32_t>(2, size - 1);
    std::memcpy(buffer, first, out);
  }
  const uint32_t take = std::min(length, size - 1 - out);
  const bool ok = Read(buffer + out, take);
  buffer[ok ? out + take : 0] = '\0';
  return ok;
}

}  // namespace ChunkFile
