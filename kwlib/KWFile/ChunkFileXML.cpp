// The XML form of chunk files read into a typed, native byte image (see ChunkFileXML.h).
#include "KWFile/ChunkFileXML.h"

#include <cstring>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/StringConvert.h"
#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileText.h"

namespace ChunkFile {

namespace {

// The image may not outgrow what a chunk size and a memory file can describe.
constexpr size_t MAX_XML_IMAGE_SIZE = 0x7FFFFFFF;

// Bookkeeping for a chunk whose element is still being converted. Container and HasBytes exclude
// each other: whichever kind of content comes first makes the other kind a failure.
struct OpenXMLChunk {
  // An offset and not a pointer, because Image may reallocate while the children are appended.
  size_t HeaderOffset;
  uint32_t ID;
  bool Container;
  bool HasBytes;
  // Direct sub-chunks finished so far; a container's header stores this in place of a byte size.
  uint32_t Count;
};

// Walks the element tree recursively and appends to Image in document order. A false from any
// level ends the whole conversion and leaves the stack and the micro state as they were, so a
// builder that failed must not be used again.
class XMLImageBuilder {
 public:
  bool Convert_Children(const XMLNodeClass* node, int32_t first);
  std::vector<uint8_t> Image;

 private:
  bool Convert_Element(const XMLNodeClass* node);
  bool Convert_Chunk(const XMLNodeClass* node);
  bool Convert_Micro_Chunk(const XMLNodeClass* node);
  bool Convert_Value(const XMLNodeClass* node, uint8_t tag);
  // The value's typed bytes go to the open micro chunk or the current chunk.
  bool Emit(const std::vector<uint8_t>& bytes);

  // A stack with the innermost chunk last; empty means the walk is outside every chunk.
  std::vector<OpenXMLChunk> Chunks;
  bool MicroOpen = false;
  // Contents are gathered apart from Image because the size byte that precedes them is known only
  // at the end.
  std::vector<uint8_t> Micro;
};

// A missing node or value becomes "", so callers can hand the result straight to strlen, strcmp or
// a parser.
const char* Text_Of(const XMLNodeClass* node) {
  const char* value = node != nullptr ? node->Get_Value() : nullptr;
  return value != nullptr ? value : "";
}

// Looks at direct children only; of several with the same name the first one counts.
const XMLNodeClass* Find_Child(const XMLNodeClass* node, const char* name) {
  for (int32_t i = 0; i < node->Get_Child_Count(); ++i) {
    const XMLNodeClass* child = node->Get_Child(i);
    if (child->Get_Name() != nullptr && std::strcmp(child->Get_Name(), name) == 0) return child;
  }
  return nullptr;
}

// Appends the value's bytes in the machine's own order. The memcpy is needed because the write
// position need not be aligned for T.
template <typename T>
void Put(std::vector<uint8_t>& out, T value) {
  const size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Hex pairs (either case) into bytes; false for odd length or another character.
bool Decode_Hex(const char* text, std::vector<uint8_t>& out) {
  const size_t length = std::strlen(text);
  if (length % 2 != 0) {
    KW_ASSERT_EX(false, "size == 2", GLOBAL_FACILITY, nullptr, false);
    return false;
  }
  out.reserve(out.size() + length / 2);
  for (size_t i = 0; i < length; i += 2) {
    const int32_t high = Hex_Digit_Value(text[i]);
    const int32_t low = Hex_Digit_Value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    // "FE" gives 15 << 4 | 14 = 0xFE. Bytes decoded before a bad character stay in out, so callers
    // drop out on failure.
    out.push_back(uint8_t(high << 4 | low));
  }
  return true;
}

// A count sub-element: a number 0..INT32_MAX.
bool Count_Of(const XMLNodeClass* node, const char* name, uint32_t& value) {
  const XMLNodeClass* child = Find_Child(node, name);
  if (child == nullptr) return false;
  // The signed cast folds huge numbers into the negative test: "18446744073709551615" becomes -1
  // and is refused like a written "-1".
  const int64_t parsed = int64_t(Parse_Int64_Text(Text_Of(child)));
  if (parsed < 0 || parsed > int64_t(MAX_CHUNK_BIT_STREAM_BITS)) return false;
  value = uint32_t(parsed);
  return true;
}

// The positions and bytes of a BitStream element (no tag).
bool Bit_Stream_Bytes(const XMLNodeClass* node, std::vector<uint8_t>& out) {
  uint32_t write_bits = 0, read_bits = 0, bytes = 0;
  if (!Count_Of(node, CHUNK_XML_WRITE_BIT_POSITION, write_bits) ||
      !Count_Of(node, CHUNK_XML_READ_BIT_POSITION, read_bits) ||
      !Count_Of(node, CHUNK_XML_BYTES_WRITTEN, bytes))
    return false;
  // Bits rounded up to whole bytes: 9 bits need (9 + 7) / 8 = 2, so a count of 1 or 3 is refused.
  if (bytes != (uint64_t(write_bits) + 7) / 8) return false;
  const XMLNodeClass* contents = Find_Child(node, CHUNK_XML_STREAM_BUFFER_CONTENTS);
  if (contents == nullptr) return false;
  const char* hex = Text_Of(contents);
  // The expected length is even, so a text of odd length fails here and never reaches the assert
  // in Decode_Hex.
  if (std::strlen(hex) != size_t(bytes) * 2) return false;
  // The byte count is not stored, since it follows from the write position.
  Put(out, write_bits);
  Put(out, read_bits);
  return Decode_Hex(hex, out);
}

// Collects the named fields first, then writes them in table order, so their order in the document
// does not matter. Convert_Value has already put the Packet tag in out.
bool Packet_Bytes(const XMLNodeClass* node, std::vector<uint8_t>& out) {
  uint64_t values[std::size(CHUNK_PACKET_FIELD_NAMES)];
  for (size_t i = 0; i < std::size(values); ++i) {
    const XMLNodeClass* child = Find_Child(node, CHUNK_PACKET_FIELD_NAMES[i]);
    if (child == nullptr) return false;
    values[i] = Parse_Int64_Text(Text_Of(child));
  }
  // Runs parallel to CHUNK_PACKET_FIELD_NAMES: entry i is the type of field i. Change both
  // together, because the loop below takes its length from the names.
  const uint8_t tags[] = {CHUNK_VALUE_INT32, CHUNK_VALUE_INT32, CHUNK_VALUE_INT32, CHUNK_VALUE_INT64,
                          CHUNK_VALUE_INT64, CHUNK_VALUE_INT64, CHUNK_VALUE_INT32, CHUNK_VALUE_INT32,
                          CHUNK_VALUE_INT16, CHUNK_VALUE_BOOL,  CHUNK_VALUE_BOOL};
  for (size_t i = 0; i < std::size(values); ++i) {
    out.push_back(tags[i]);
    switch (tags[i]) {
      case CHUNK_VALUE_INT32: Put(out, uint32_t(values[i])); break;
      case CHUNK_VALUE_INT64: Put(out, values[i]); break;
      case CHUNK_VALUE_INT16: Put(out, uint16_t(values[i])); break;
      // Bools inside a packet are parsed as numbers, unlike a Bool element, whose text is compared
      // with "true".
      default: out.push_back(values[i] != 0 ? 1 : 0); break;
    }
  }
  const XMLNodeClass* stream = Find_Child(node, Get_Chunk_Value_Type_Name(CHUNK_VALUE_BITSTREAM));
  if (stream == nullptr) return false;
  out.push_back(CHUNK_VALUE_BITSTREAM);
  return Bit_Stream_Bytes(stream, out);
}

bool XMLImageBuilder::Convert_Children(const XMLNodeClass* node, int32_t first) {
  for (int32_t i = first; i < node->Get_Child_Count(); ++i)
    if (!Convert_Element(node->Get_Child(i))) return false;
  return true;
}

bool XMLImageBuilder::Convert_Element(const XMLNodeClass* node) {
  const char* name = node->Get_Name();
  if (name == nullptr) return true;
  if (std::strcmp(name, "Chunk") == 0) return Convert_Chunk(node);
  if (std::strcmp(name, "MicroChunk") == 0) return Convert_Micro_Chunk(node);
  const uint8_t tag = Get_Chunk_Value_Type(name);
  // Skipping an element skips its whole subtree: an Int32 inside an unknown element is not
  // converted either.
  if (tag == CHUNK_VALUE_UNKNOWN || tag == CHUNK_VALUE_MICROCHUNK) return true;
  // Values outside every chunk are skipped.
  if (Chunks.empty()) return true;
  // Chunks is not empty from here on, which Convert_Value and Emit rely on when they call back().
  return Convert_Value(node, tag);
}

// Reserves room for the header, converts the children behind it, then fills the header in, since
// its second field depends on what the children turned out to be.
bool XMLImageBuilder::Convert_Chunk(const XMLNodeClass* node) {
  if (MicroOpen) return false;
  if (!Chunks.empty()) {
    OpenXMLChunk& parent = Chunks.back();
    if (parent.HasBytes) return false;
    // Set before the child is converted, so that a value following even an empty sub-chunk is
    // refused.
    parent.Container = true;
  }
  KW_string id_text;
  node->Get_Attribute("Id", id_text);
  // The cast keeps the low 32 bits, so Id="-1" gives 0xFFFFFFFF.
  const uint32_t id = uint32_t(Parse_Int_Text(id_text.c_str()));
  Chunks.push_back(OpenXMLChunk{Image.size(), id, false, false, 0});
  Image.resize(Image.size() + CHUNK_HEADER_SIZE);
  if (!Convert_Children(node, 0)) return false;
  // A copy, because pop_back destroys the entry; after the pop, back() is the parent.
  const OpenXMLChunk chunk = Chunks.back();
  Chunks.pop_back();
  const size_t bytes = Image.size() - chunk.HeaderOffset - CHUNK_HEADER_SIZE;
  // Emit checks the limit for values only, so this also covers the header bytes. It must come
  // before the size is narrowed to 32 bits.
  if (Image.size() > MAX_XML_IMAGE_SIZE) return false;
  // A leaf holding one Int32 gets size 1 + 4 = 5; a container with two direct sub-chunks gets the
  // container bit and 2. A chunk without content is a leaf of size 0.
  const ChunkHeaderStruct header{chunk.ID, chunk.Container ? (CHUNK_CONTAINER_BIT | chunk.Count) : uint32_t(bytes)};
  Store_Chunk_Header(Image.data() + chunk.HeaderOffset, header, true);
  if (!Chunks.empty()) ++Chunks.back().Count;
  return true;
}

// Lets the children fill Micro through Emit, then emits tag, id, size and contents as one value of
// the enclosing chunk.
bool XMLImageBuilder::Convert_Micro_Chunk(const XMLNodeClass* node) {
  if (Chunks.empty()) return true;
  if (MicroOpen || Chunks.back().Container) return false;
  KW_string id_text;
  node->Get_Attribute("Id", id_text);
  const uint8_t id = uint8_t(Parse_Int_Text(id_text.c_str()));
  MicroOpen = true;
  Micro.clear();
  if (!Convert_Children(node, 0)) return false;
  // Must be cleared before the Emit below, which would otherwise append the micro chunk to Micro
  // and not to the chunk.
  MicroOpen = false;
  // The size fits its byte because Emit has already refused contents above MAX_MICRO_CHUNK_SIZE.
  std::vector<uint8_t> bytes = {CHUNK_VALUE_MICROCHUNK, id, uint8_t(Micro.size())};
  bytes.insert(bytes.end(), Micro.begin(), Micro.end());
  return Emit(bytes);
}

// Takes a value whole or not at all. At least one chunk must be open.
bool XMLImageBuilder::Emit(const std::vector<uint8_t>& bytes) {
  if (MicroOpen) {
    if (Micro.size() + bytes.size() > MAX_MICRO_CHUNK_SIZE) return false;
    Micro.insert(Micro.end(), bytes.begin(), bytes.end());
    return true;
  }
  OpenXMLChunk& chunk = Chunks.back();
  if (chunk.Container) return false;
  // From now on this chunk is a leaf, and Convert_Chunk refuses a sub-chunk in it.
  chunk.HasBytes = true;
  if (Image.size() + bytes.size() > MAX_XML_IMAGE_SIZE) return false;
  Image.insert(Image.end(), bytes.begin(), bytes.end());
  return true;
}

// Builds the tag and the payload in a local buffer and emits them in one step, so a value that
// fails leaves no partial bytes in the image.
bool XMLImageBuilder::Convert_Value(const XMLNodeClass* node, uint8_t tag) {
  // Emit checks this too, but here it comes before the text is parsed, so a bad Raw in a container
  // raises no assert.
  if (Chunks.back().Container) return false;
  const char* text = Text_Of(node);
  std::vector<uint8_t> bytes{tag};
  // The array holds the largest count used below, 12. It starts at zero so that fields missing
  // from the text are stored as 0.
  auto floats = [&](int32_t count) {
    float values[12] = {};
    Scan_Floats(text, values, count);
    for (int32_t i = 0; i < count; ++i) Put(bytes, values[i]);
  };
  // "7 -8" read as three ints gives 7, -8, 0.
  auto ints = [&](int32_t count) {
    int32_t values[4] = {};
    Scan_Ints(text, values, count);
    for (int32_t i = 0; i < count; ++i) Put(bytes, values[i]);
  };
  switch (tag) {
    case CHUNK_VALUE_INT8:
    // Keeps the low byte: 300 is stored as 44, and both -1 and 255 as 0xFF.
    case CHUNK_VALUE_FLAGS: bytes.push_back(uint8_t(Parse_Int_Text(text))); break;
    case CHUNK_VALUE_INT16: Put(bytes, uint16_t(Parse_Int_Text(text))); break;
    case CHUNK_VALUE_INT32: Put(bytes, uint32_t(Parse_Int_Text(text))); break;
    case CHUNK_VALUE_INT64:
    case CHUNK_VALUE_TIME: Put(bytes, Parse_Int64_Text(text)); break;
    case CHUNK_VALUE_FLOAT: Put(bytes, Parse_Float_Text(text)); break;
    case CHUNK_VALUE_BOOL: bytes.push_back(std::strcmp(text, "true") == 0 ? 1 : 0); break;
    case CHUNK_VALUE_STRING: {
      const size_t length = std::strlen(text);
      // Checked before the length is cut to 16 bits, where 65,536 would turn into 0.
      if (length > MAX_CHUNK_STRING_LENGTH) return false;
      Put(bytes, uint16_t(length));
      bytes.insert(bytes.end(), text, text + length);
      break;
    }
    case CHUNK_VALUE_WSTRING: {
      KW_wstring wide;
      UTF8_To_Wide(wide, text);
      // The limit counts 16-bit units, so a surrogate pair takes two.
      if (wide.size() > MAX_CHUNK_STRING_LENGTH) return false;
      Put(bytes, uint16_t(wide.size()));
      for (char16_t unit : wide) Put(bytes, uint16_t(unit));
      break;
    }
    case CHUNK_VALUE_POINTER: Put(bytes, uint32_t(std::strtoull(text, nullptr, 16))); break;
    case CHUNK_VALUE_VECTOR2: floats(2); break;
    case CHUNK_VALUE_VECTOR3:
    case CHUNK_VALUE_FACING:
    case CHUNK_VALUE_CIRCLE: floats(3); break;
    case CHUNK_VALUE_VECTOR4:
    case CHUNK_VALUE_QUATERNION:
    case CHUNK_VALUE_RGBA:
    case CHUNK_VALUE_MATRIX22: floats(4); break;
    case CHUNK_VALUE_BOX3: floats(6); break;
    case CHUNK_VALUE_ORIENTEDBOX2: floats(8); break;
    case CHUNK_VALUE_MATRIX33: floats(9); break;
    case CHUNK_VALUE_MATRIX3D: floats(12); break;
    case CHUNK_VALUE_VECTOR2I: ints(2); break;
    case CHUNK_VALUE_VECTOR3I: ints(3); break;
    case CHUNK_VALUE_VECTOR4I: ints(4); break;
    case CHUNK_VALUE_RAW: {
      // Decoded into its own buffer because the byte count has to precede the bytes: "01FE" is
      // stored as 2, then 01 FE.
      std::vector<uint8_t> raw;
      if (!Decode_Hex(text, raw)) return false;
      Put(bytes, uint32_t(raw.size()));
      bytes.insert(bytes.end(), raw.begin(), raw.end());
      break;
    }
    case CHUNK_VALUE_BITSTREAM:
      if (!Bit_Stream_Bytes(node, bytes)) return false;
      break;
    case CHUNK_VALUE_PACKET:
      if (!Packet_Bytes(node, bytes)) return false;
      break;
    // A known type without a case here is skipped, not refused.
    default: return true;
  }
  return Emit(bytes);
}

}  // namespace

// Converts the whole document in memory before touching image, so a refused document leaves image
// as it was; user_data may already be filled by then.
bool Convert_XML_Chunk_File(const XMLNodeClass* root, MemoryFileClass& image, int32_t user_data[2]) {
  user_data[0] = user_data[1] = 0;
  if (root == nullptr || root->Get_Child_Count() == 0) return false;
  const XMLNodeClass* header = root->Get_Child(0);
  if (header->Get_Name() == nullptr || std::strcmp(header->Get_Name(), "Header") != 0) return false;
  if (const XMLNodeClass* user = Find_Child(header, "UserData")) {
    // "%i, %i": fields not matched stay 0.
    const char* text = Text_Of(user);
    char* end = nullptr;
    // Base 0 also takes hex and octal, and strtoll skips leading blanks: "-5, 0x10" gives -5 and
    // 16.
    const long long first = std::strtoll(text, &end, 0);
    if (end != text) {
      user_data[0] = int32_t(uint32_t(uint64_t(first)));
      // The comma must follow the first number directly; with a blank before it the second value
      // stays 0.
      if (*end == ',') {
        const char* second_text = end + 1;
        const long long second = std::strtoll(second_text, &end, 0);
        if (end != second_text) user_data[1] = int32_t(uint32_t(uint64_t(second)));
      }
    }
  }
  XMLImageBuilder builder;
  if (!builder.Convert_Children(root, 1)) return false;
  image.Close();
  if (!image.Open(FileClass::MODE_WRITE)) return false;
  // Fits, because the image consists of finished chunks and each of them was checked against
  // MAX_XML_IMAGE_SIZE.
  const int32_t size = int32_t(builder.Image.size());
  // A document with a header and no chunks succeeds with an empty image.
  return size == 0 || image.Write(builder.Image.data(), size) == size;
}

}  // namespace ChunkFile
