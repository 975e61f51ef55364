/*
 * Turns nested chunks and their bytes into a chunk file. Open_Chunk appends a header to Table,
 * while Write sends leaf bytes through InputBuffer to Encode_Block, which either parks them in
 * MemoryFile or encodes them into OutputBuffer; Flush_Output then adds them to the CRC and writes
 * the file. A sectioned file gets its data, then its table, when an outermost chunk closes. A file
 * without sections is replayed from Table and MemoryFile in Finish. Record collects sizes and CRC
 * meanwhile and is written back into space reserved earlier. XML skips the buffers and gathers
 * text in XMLText until Finish.
 */
#include "KWFile/ChunkFileWriter.h"

#include <algorithm>
#include <cstring>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWFile/ChunkFileText.h"

namespace ChunkFile {


// Each early return leaves Valid false, and the writing methods test Valid first, so a writer that
// failed here refuses its calls and Finish answers false.
ChunkFileWriterClass::ChunkFileWriterClass(FileClass* file, uint32_t flags, int32_t zlib_level,
                                           bool in_memory)
    : File(file) {
  if (File == nullptr) return;
  if (!File->Is_Open() && !File->Open(FileClass::MODE_WRITE)) return;
  StartPosition = File->Tell();
  if (StartPosition < 0) return;

  if ((flags & CHUNK_FLAG_NATIVE) != 0) flags &= ~(CHUNK_FLAG_NATIVE | CHUNK_FLAG_BIG_ENDIAN);
  // The flags travel in the header as one byte, so higher bits are dropped here and Get_Flags
  // reports what the file holds.
  Flags = flags & 0xFF;
  HeaderFlags = uint8_t(Flags);
  Encoding = Flags & CHUNK_FLAG_ENCODING_MASK;
  Native = (Flags & CHUNK_FLAG_BIG_ENDIAN) == 0;
  // Without sections a header has to precede contents whose size is still unknown, so the bytes
  // must wait in memory whatever the caller asked for.
  InMemory = (Flags & CHUNK_FLAG_SECTIONED) == 0 || in_memory;

  if (Encoding == CHUNK_ENCODING_XML) {
    // Text only: nothing is swapped, sectioned or buffered; Finish writes the file.
    Native = true;
    InMemory = false;
    // Chunks sit one level below the root element, hence the first tab.
    Indentation = 1;
    Table.reserve(CHUNK_TABLE_GROWTH);
    Valid = true;
    return;
  }

  if (Encoding == CHUNK_ENCODING_ZLIB) {
    if (deflateInit(&DataDeflate, zlib_level) != Z_OK) return;
    if (deflateInit(&TableDeflate, zlib_level) != Z_OK) {
      // DeflateReady is still false here, so End_Deflate would skip the first stream; it has to be
      // released on the spot.
      deflateEnd(&DataDeflate);
      return;
    }
    DeflateReady = true;
  } else if (Encoding != CHUNK_ENCODING_PLAIN) {
    return;
  }

  if (InMemory) MemoryFile.Open(FileClass::MODE_WRITE);
  InputBuffer = std::make_unique<uint8_t[]>(CHUNK_BLOCK_BUFFER_SIZE);
  OutputBuffer = std::make_unique<uint8_t[]>(CHUNK_BLOCK_BUFFER_SIZE);
  Table.reserve(CHUNK_TABLE_GROWTH);

  // The first section's record lies right behind the leading bytes. Write_Header fills that space
  // with HeaderRecord for now, and Write_Record_At overwrites it once sizes and CRC are known.
  RecordPosition = StartPosition + CHUNK_HEADER_LEAD_SIZE;
  Record = SectionRecordStruct{0, FIRST_DATA_OFFSET, 0, 0, 0};
  // Has to precede Write_Header, which refuses to work on an invalid writer.
  Valid = true;
  File->Seek(StartPosition, FILE_SEEK_BEGIN);
  Write_Header(File, Native, true);
}

// Finish still writes to the target, so the file has to outlive the writer. After an explicit
// Finish both calls have nothing left to do.
ChunkFileWriterClass::~ChunkFileWriterClass() {
  Finish();
  End_Deflate();
}

// The record and user data follow the leading bytes without a gap. In XML form native and
// write_record have no effect.
bool ChunkFileWriterClass::Write_Header(FileClass* file, bool native, bool write_record) {
  if (!Valid || file == nullptr) return false;
  if (Is_XML()) {
    KW_string header = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<ChunkFile>\n\t<Header>\n\t\t<UserData>";
    Append_Int_Text(header, UserData[0]);
    header += ", ";
    Append_Int_Text(header, UserData[1]);
    header += "</UserData>\n\t</Header>\n";
    return file->Write(header.data(), int32_t(header.size())) == int32_t(header.size());
  }
  const uint8_t lead[CHUNK_HEADER_LEAD_SIZE] = {CHUNK_FILE_MAGIC[0],       CHUNK_FILE_MAGIC[1],
                                                CHUNK_FILE_VERSION_MAJOR,  CHUNK_FILE_VERSION_MINOR,
                                                HeaderFlags,               0xFF,
                                                0xFF,                      0xFF};
  bool ok = file->Write(lead, sizeof lead) == int32_t(sizeof lead);
  if (write_record) {
    uint8_t record[SECTION_RECORD_SIZE];
    Store_Section_Record(record, HeaderRecord, native);
    ok &= file->Write(record, sizeof record) == int32_t(sizeof record);
  } else {
    // Steps over the record so that the user data lands at the same offset as when the record is
    // written.
    ok &= file->Seek(SECTION_RECORD_SIZE, FILE_SEEK_CURRENT) >= 0;
  }
  // The user data keeps its memory order whatever the file's byte order.
  uint8_t user[USER_DATA_SIZE];
  std::memcpy(user, UserData, sizeof user);
  ok &= file->Write(user, sizeof user) == int32_t(sizeof user);
  return ok;
}

// Chunks -------------------------------------------------------------------------------

bool ChunkFileWriterClass::Open_Chunk(uint32_t id) { return Open_Chunk(nullptr, id); }

// A chunk can be opened at the top level, in a container or in a leaf that is still empty, but not
// while a micro chunk is open. On success the new chunk is the one that Write, Close_Chunk and
// Open_Micro_Chunk act on.
bool ChunkFileWriterClass::Open_Chunk(const char* name, uint32_t id) {
  if (!Valid || MicroOpen || Depth >= MAX_OPEN_CHUNKS) return false;
  if (Depth > 0) {
    ChunkHeaderStruct& parent = Table[Stack[Depth - 1]];
    // A leaf that already holds bytes cannot become a container.
    if (!parent.Is_Container() && parent.Get_Count() != 0) return false;
    // The parent becomes a container as soon as a child opens, so later writes into it are refused
    // even after that child has closed.
    parent.Size |= CHUNK_CONTAINER_BIT;
  }
  // The table starts at CHUNK_TABLE_GROWTH entries and grows by at least that step, and by
  // half its size once larger: a fixed step alone would copy the whole table every few
  // thousand chunks, a cost that grows with the square of the chunks a file holds.
  if (Table.size() == Table.capacity())
    Table.reserve(Table.capacity() + std::max<size_t>(CHUNK_TABLE_GROWTH, Table.capacity() / 2));
  // The stack keeps indexes, not pointers, because growing the table moves its entries. Headers
  // are appended in opening order, so a parent stands before its children, which Replay_Tree
  // relies on.
  Stack[Depth++] = uint32_t(Table.size());
  Table.push_back(ChunkHeaderStruct{id, 0});
  if (Is_XML()) {
    Append_Indentation();
    XMLText += "<Chunk Name=\"";
    if (name != nullptr) {
      Append_Escaped_Attribute(XMLText, name);
    } else {
      // Without a name the id serves as one, printed as a signed number: id 0xFFFFFFFF gives -1.
      Append_Int_Text(XMLText, int32_t(id));
    }
    XMLText += "\" Id=\"";
    Append_Int_Text(XMLText, int32_t(id));
    XMLText += "\">\n";
    ++Indentation;
  }
  return true;
}

bool ChunkFileWriterClass::Close_Chunk() {
  if (!Valid || Depth == 0 || MicroOpen) return false;
  if (Is_XML()) {
    --Indentation;
    Append_Indentation();
    XMLText += "</Chunk>\n";
  }
  --Depth;
  if (Depth > 0) {
    ChunkHeaderStruct& parent = Table[Stack[Depth - 1]];
    // The low bits of a container's size count its closed direct children, not bytes: after two
    // children it is the container bit plus 2. The mask keeps the count from spilling into that
    // bit.
    parent.Size = CHUNK_CONTAINER_BIT | ((parent.Size + 1) & CHUNK_SIZE_MASK);
    return true;
  }
  // Reached when an outermost chunk closes. Without sections the headers stay in Table until
  // Finish; with them Write_Section empties Table, which is allowed because no stack entry refers
  // to it any more.
  if ((Flags & CHUNK_FLAG_SECTIONED) == 0 || Is_XML()) return true;
  return Write_Section();
}

bool ChunkFileWriterClass::Open_Micro_Chunk(uint8_t id) { return Open_Micro_Chunk(nullptr, id); }

bool ChunkFileWriterClass::Open_Micro_Chunk(const char* name, uint8_t id) {
  if (!Valid || MicroOpen || Depth == 0) return false;
  if (Table[Stack[Depth - 1]].Is_Container()) return false;
  if (Is_XML()) {
    // The tag byte counts towards the chunk as it will in the image read back.
    const uint8_t tag = CHUNK_VALUE_MICROCHUNK;
    if (!Write(&tag, 1)) return false;
    Append_Indentation();
    XMLText += "<MicroChunk Name=\"";
    if (name != nullptr) {
      Append_Escaped_Attribute(XMLText, name);
    } else {
      Append_Int_Text(XMLText, id);
    }
    XMLText += "\" Id=\"";
    Append_Int_Text(XMLText, id);
    XMLText += "\">\n";
    ++Indentation;
  } else if (!Begin_Value_Tag(CHUNK_VALUE_MICROCHUNK)) {
    return false;
  }
  // MicroOpen is set after the tag was written, so the tag goes into the leaf and not into the
  // micro chunk's own bytes.
  MicroID = id;
  MicroSize = 0;
  MicroOpen = true;
  return true;
}

bool ChunkFileWriterClass::Close_Micro_Chunk() {
  if (!Valid || !MicroOpen) return false;
  // Cleared first, so that the writes below reach the leaf instead of being added to MicroData.
  // The leaf receives id, size and bytes: a micro chunk with one untyped Int32 adds 2 + 4 = 6
  // bytes.
  MicroOpen = false;
  if (Is_XML()) {
    --Indentation;
    Append_Indentation();
    XMLText += "</MicroChunk>\n";
  }
  const uint8_t head[2] = {MicroID, MicroSize};
  bool ok = Write(head, sizeof head);
  ok &= Write(MicroData, MicroSize);
  return ok;
}

bool ChunkFileWriterClass::Write(const void* bytes, uint32_t n, uint32_t* written) {
  if (written != nullptr) *written = 0;
  if (!Valid) return false;
  if (n == 0) return true;
  if (bytes == nullptr) return false;
  // The size byte stands before the contents, so the bytes wait in MicroData until
  // Close_Micro_Chunk knows how many there are. XML takes this path too and so has the same limit.
  if (MicroOpen) {
    if (uint32_t(MicroSize) + n > MAX_MICRO_CHUNK_SIZE) {
      KW_ASSERT_EX(false, "false", GLOBAL_FACILITY, nullptr, false);
      return false;
    }
    std::memcpy(MicroData + MicroSize, bytes, n);
    MicroSize = uint8_t(MicroSize + n);
    if (written != nullptr) *written = n;
    return true;
  }
  if (Depth == 0) return false;
  ChunkHeaderStruct& top = Table[Stack[Depth - 1]];
  if (top.Is_Container()) return false;
  // The sum is taken in 64 bits so it cannot wrap, and the limit keeps a leaf's byte count out of
  // the container bit.
  if (uint64_t(top.Get_Count()) + n > CHUNK_SIZE_MASK) return false;
  // XML keeps only the sizes: the text is the file.
  const bool ok = Is_XML() || Buffer_Input(static_cast<const uint8_t*>(bytes), n);
  // Counts the bytes taken over even when passing them on failed, so the header keeps matching
  // what the caller wrote.
  top.Size += n;
  if (written != nullptr) *written = n;
  return ok;
}

// Encoding -----------------------------------------------------------------------------

bool ChunkFileWriterClass::Buffer_Input(const uint8_t* bytes, uint32_t n) {
  bool ok = true;
  while (n > 0) {
    // A full buffer is emptied at once, so there is room on each pass. With 30000 bytes of 32768
    // in use, a write of 5000 takes 2768, encodes the block and leaves 2232 in the buffer.
    const uint32_t take = std::min(n, CHUNK_BLOCK_BUFFER_SIZE - InputFill);
    std::memcpy(InputBuffer.get() + InputFill, bytes, take);
    InputFill += take;
    bytes += take;
    n -= take;
    if (InputFill == CHUNK_BLOCK_BUFFER_SIZE) ok &= Encode_Input(FLUSH_NONE);
  }
  return ok;
}

bool ChunkFileWriterClass::Encode_Input(FlushMode flush) {
  // Runs for an empty buffer too, because the flush may still have to end a block or the stream.
  const bool ok = Encode_Block(DATA_STREAM, InputBuffer.get(), InputFill, flush);
  InputFill = 0;
  return ok;
}

bool ChunkFileWriterClass::Flush_Output() {
  if (OutputFill == 0) return true;
  // The CRC runs over the encoded bytes in file order, continuing from the previous block. Data
  // and table share OutputBuffer, so one CRC spans both.
  Record.CRC = CRC_Memory(OutputBuffer.get(), OutputFill, Record.CRC);
  const bool ok = Write_To_File(OutputBuffer.get(), OutputFill);
  OutputFill = 0;
  return ok;
}

bool ChunkFileWriterClass::Encode_Block(StreamKind stream, const uint8_t* bytes, uint32_t n,
                                        FlushMode flush) {
  // Memory holds the bytes unencoded, and neither the flush nor the record's sizes apply yet; both
  // come into play when the bytes pass here again with InMemory off.
  if (stream == DATA_STREAM && InMemory)
    return n == 0 || MemoryFile.Write(bytes, int32_t(n)) == int32_t(n);

  bool ok = true;
  uint32_t produced = 0;
  if (Encoding == CHUNK_ENCODING_PLAIN) {
    while (n > 0) {
      const uint32_t take = std::min(n, CHUNK_BLOCK_BUFFER_SIZE - OutputFill);
      std::memcpy(OutputBuffer.get() + OutputFill, bytes, take);
      OutputFill += take;
      produced += take;
      bytes += take;
      n -= take;
      if (OutputFill == CHUNK_BLOCK_BUFFER_SIZE) ok &= Flush_Output();
    }
  } else {
    z_stream& z = stream == DATA_STREAM ? DataDeflate : TableDeflate;
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = n;
    // A full flush ends the section's output on a byte boundary and resets the compression state,
    // while the stream stays usable for the next section. Finish ends the stream for good.
    const int mode = flush == FLUSH_NONE ? Z_NO_FLUSH : flush == FLUSH_FULL ? Z_FULL_FLUSH : Z_FINISH;
    for (;;) {
      const uint32_t space = CHUNK_BLOCK_BUFFER_SIZE - OutputFill;
      z.next_out = OutputBuffer.get() + OutputFill;
      z.avail_out = space;
      const int result = deflate(&z, mode);
      const uint32_t made = space - z.avail_out;
      OutputFill += made;
      produced += made;
      // Z_BUF_ERROR means that deflate could make no progress, for example because the previous
      // pass had already delivered everything, so it is no failure here.
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        ok = false;
        break;
      }
      // A full output buffer may hide more output; otherwise deflate is done with the call.
      if (OutputFill < CHUNK_BLOCK_BUFFER_SIZE) break;
      ok &= Flush_Output();
    }
  }
  // Writes out a partly filled buffer, so that data and table lie end to end and the file position
  // is the true end of the section.
  if (flush != FLUSH_NONE) ok &= Flush_Output();
  (stream == DATA_STREAM ? Record.DataSize : Record.TableSize) += produced;
  return ok;
}

bool ChunkFileWriterClass::Encode_Table(FlushMode flush) {
  std::vector<uint8_t> bytes(Table.size() * CHUNK_HEADER_SIZE);
  for (size_t i = 0; i < Table.size(); ++i)
    Store_Chunk_Header(bytes.data() + i * CHUNK_HEADER_SIZE, Table[i], Native);
  const bool ok = Encode_Block(TABLE_STREAM, bytes.data(), uint32_t(bytes.size()), flush);
  // Invalidates the indexes in Stack, so the writer must be at depth 0 or about to finish. The
  // capacity stays for the next section.
  Table.clear();
  return ok;
}

// The data gathered in memory goes through the encoder, and memory starts empty again.
bool ChunkFileWriterClass::Drain_Memory_File(FlushMode flush) {
  // With the flag still set, Encode_Block would append the bytes to the memory file again instead
  // of encoding them.
  InMemory = false;
  const int32_t length = MemoryFile.Size();
  const bool ok =
      Encode_Block(DATA_STREAM, MemoryFile.Get_Buffer(), length > 0 ? uint32_t(length) : 0, flush);
  MemoryFile.Close();
  MemoryFile.Open(FileClass::MODE_WRITE);
  InMemory = true;
  return ok;
}

// Writes every header of the table in pre-order, each leaf followed by its bytes from
// the in-memory file, through the input buffer.
bool ChunkFileWriterClass::Replay_Tree() {
  // From here on Buffer_Input leads to the encoder. The caller must have emptied InputBuffer into
  // the memory file before, or the last leaf bytes would be missing from it.
  InMemory = false;
  MemoryFile.Close();
  MemoryFile.Open(FileClass::MODE_READ);
  std::vector<uint8_t> piece(CHUNK_BLOCK_BUFFER_SIZE);
  bool ok = true;
  // Leaves were filled in the order their headers were added, so one forward pass suffices. A
  // container with leaves of 3 and 5 bytes gives its header, a header, 3 bytes, a header, 5 bytes.
  for (const ChunkHeaderStruct& entry : Table) {
    uint8_t header[CHUNK_HEADER_SIZE];
    Store_Chunk_Header(header, entry, Native);
    ok &= Buffer_Input(header, sizeof header);
    if (entry.Is_Container()) continue;
    uint32_t left = entry.Get_Count();
    while (left > 0) {
      const int32_t got =
          MemoryFile.Read(piece.data(), int32_t(std::min(left, CHUNK_BLOCK_BUFFER_SIZE)));
      if (got <= 0) return false;
      ok &= Buffer_Input(piece.data(), uint32_t(got));
      left -= uint32_t(got);
    }
  }
  return ok;
}

// Sections -------------------------------------------------------------------------------

bool ChunkFileWriterClass::Write_Section() {
  // Leftover input goes first, into memory or the encoder, since the table must start directly
  // after the section's last data byte.
  bool ok = Encode_Input(FLUSH_FULL);
  if (InMemory) ok &= Drain_Memory_File(FLUSH_FULL);
  ok &= Encode_Table(FLUSH_FULL);
  Record.TableOffset = Record.DataOffset + Record.DataSize;
  const int32_t end = File->Tell();
  ok &= Write_Record_At(RecordPosition, Record);
  File->Seek(end, FILE_SEEK_BEGIN);
  // The next section's record, zero until that section is written.
  RecordPosition = end;
  // Sizes and CRC start afresh for the next section. The placeholder below bypasses Flush_Output,
  // so it counts in neither.
  Record = SectionRecordStruct{};
  const uint8_t zero[SECTION_RECORD_SIZE] = {};
  ok &= Write_To_File(zero, sizeof zero);
  return ok;
}

bool ChunkFileWriterClass::Write_Record_At(int64_t position, const SectionRecordStruct& record) {
  SectionRecordStruct stored = record;
  // Completes the CRC in a copy, leaving the record passed in unchanged. The file position ends up
  // behind the record, so callers seek back to the end of the file.
  stored.CRC = Complete_Section_CRC(record.CRC, record, Native);
  uint8_t bytes[SECTION_RECORD_SIZE];
  Store_Section_Record(bytes, stored, Native);
  if (File->Seek(position, FILE_SEEK_BEGIN) != int32_t(position)) return false;
  return Write_To_File(bytes, sizeof bytes);
}

bool ChunkFileWriterClass::Write_To_File(const void* bytes, uint32_t n) {
  if (n == 0) return true;
  return File->Write(bytes, int32_t(n)) == int32_t(n);
}

bool ChunkFileWriterClass::Finish_XML() {
  XMLText += "</ChunkFile>\n";
  bool ok = Write_Header(File, true, false);
  ok &= Write_To_File(XMLText.data(), uint32_t(XMLText.size()));
  return ok;
}

// A second call returns the first result without writing again.
bool ChunkFileWriterClass::Finish() {
  if (!Valid) return Finished && FinishResult;
  if (Is_XML()) {
    const bool ok = Finish_XML();
    Valid = false;
    Finished = true;
    FinishResult = ok;
    return ok;
  }
  // With InMemory set this moves the last input into memory and ends no stream; the stream ends in
  // the second Encode_Input or in Drain_Memory_File. Otherwise it ends the data stream directly.
  bool ok = Encode_Input(FLUSH_FINISH);
  if ((Flags & CHUNK_FLAG_SECTIONED) == 0) {
    ok &= Replay_Tree();
    // Replay_Tree leaves its last partial block in InputBuffer. The table stream stays unused
    // here, because the headers are part of the data.
    ok &= Encode_Input(FLUSH_FINISH);
    const int32_t end = File->Tell();
    ok &= Write_Record_At(RecordPosition, Record);
    File->Seek(end, FILE_SEEK_BEGIN);
  } else {
    if (InMemory) ok &= Drain_Memory_File(FLUSH_FINISH);
    // Ends the table stream. The record reserved after the last section is not written again.
    ok &= Encode_Table(FLUSH_FINISH);
  }
  End_Deflate();
  Valid = false;
  Finished = true;
  FinishResult = ok;
  return ok;
}

void ChunkFileWriterClass::End_Deflate() {
  if (!DeflateReady) return;
  deflateEnd(&DataDeflate);
  deflateEnd(&TableDeflate);
  DeflateReady = false;
}

// Clamped at 0, since a negative depth would turn into a huge count as size_t.
void ChunkFileWriterClass::Append_Indentation() { XMLText.append(size_t(std::max(Indentation, 0)), '\t'); }

}  // namespace ChunkFile
