// Bit streams. Every access to the buffer goes through Write_Raw and Read_Raw (and
// the two aligned copies), which check the field against the capacity or the readable
// end in 64-bit arithmetic first; the capacity and the readable end never exceed the
// bytes the buffer has (BufferBytes), so no position, size or count a caller or a peer
// supplies can move an access outside the buffer.
#include "KWFile/BitStream.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/MemoryAllocator.h"
#include "KWCore/ThreadLocal.h"
#include "platform/ImmortalObject.h"
#include "platform/Messages.h"

namespace {

// Kept per thread, so encoders running at the same time do not mix their counts. Put_Field adds
// only the width of the value itself; detect bits and width tags are left out.
ThreadLocalClass<int32_t> g_bits_written;
ThreadLocalClass<DynamicBitStreamClass> g_scratch_stream;

// Guards the table that Quantizers() returns. That function takes no lock itself, so each caller
// must hold this one before touching the vector.
std::mutex g_quantizer_lock;

// The process-wide quantiser table. Never destroyed: threads may encode and decode while
// the process exits.
std::vector<BitStreamQuantizerStruct>& Quantizers() {
  static ImmortalObject<std::vector<BitStreamQuantizerStruct>> table;
  return *table;
}

// Problems outside bytes can cause: reported, never fatal.
void Report(const char* text) { Assert_Handler_Mask(text, __FILE__, __LINE__, GLOBAL_FACILITY, nullptr, false); }

uint64_t Low_Bits(uint64_t value, int32_t bits) {
  // Shifting a 64-bit value by 64 is undefined in C++, so a full-width field returns early. For 8
  // bits the mask is 0xFF, and 0x1FF becomes 0xFF.
  return bits >= 64 ? value : value & ((uint64_t(1) << bits) - 1);
}

int32_t Clamp_To(int64_t value, int64_t low, int64_t high) {
  return int32_t(std::clamp(value, low, high));
}

}  // namespace

// ---- quantisers ----

void Set_Bit_Stream_Quantizer_Table(const BitStreamQuantizerStruct* table, int32_t count) {
  std::lock_guard<std::mutex> lock(g_quantizer_lock);
  // An empty table is a valid state: every later lookup then fails, and so does every quantised
  // put or get.
  if (table == nullptr || count <= 0) {
    Quantizers().clear();
    return;
  }
  Quantizers().assign(table, table + count);
}

// Copies the entry out while the lock is held. Handing out a reference instead would leave it
// dangling once another thread replaces the table.
bool Get_Bit_Stream_Quantizer(int32_t index, BitStreamQuantizerStruct& out) {
  std::lock_guard<std::mutex> lock(g_quantizer_lock);
  const std::vector<BitStreamQuantizerStruct>& quantizers = Quantizers();
  if (index < 0 || size_t(index) >= quantizers.size()) return false;
  out = quantizers[size_t(index)];
  return true;
}

uint32_t Quantize_Float(const BitStreamQuantizerStruct& quantizer, float value) {
  // A raw quantiser carries the float's own 32 bits, with no clamping and no use of Step.
  if (quantizer.Raw) return std::bit_cast<uint32_t>(value);
  if (value > quantizer.Max) value = quantizer.Max;
  if (value < quantizer.Min) value = quantizer.Min;
  // Adding 0.5 before the truncating cast rounds to the nearest step. With Min -1, Max 1 and Step
  // 0.25, the value 0.1 gives 1.1 / 0.25 + 0.5 = 4.9, so 4 is sent, and Dequantize_Float turns
  // that into 4 * 0.25 - 1 = 0.
  const double q = (double(value) - double(quantizer.Min)) / double(quantizer.Step) + 0.5;
  // Written as a negated comparison so that NaN, which passes both clamps above, also ends here.
  // Casting NaN or an out-of-range double to uint32_t is undefined, which is why both ends are cut
  // off before the cast.
  if (!(q >= 0.0)) return 0;
  if (q >= 4294967295.0) return 0xFFFFFFFFu;
  return uint32_t(q);
}

float Dequantize_Float(const BitStreamQuantizerStruct& quantizer, uint32_t value) {
  if (quantizer.Raw) return std::bit_cast<float>(value);
  return float(value) * quantizer.Step + quantizer.Min;
}

// ---- written-bits counter ----

int32_t Get_Bits_Written_Counter() { return *g_bits_written.Get(); }
void Set_Bits_Written_Counter(int32_t value) { *g_bits_written.Get() = value; }
void Add_Bits_Written_Counter(int32_t value) {
  int32_t& counter = *g_bits_written.Get();
  // Added as unsigned so that a long-running count wraps around; signed overflow would be
  // undefined.
  counter = int32_t(uint32_t(counter) + uint32_t(value));
}

// ---- BitStreamClass: construction and state ----

BitStreamClass::BitStreamClass(void* buffer, int32_t size_in_bits, bool tag_detect, bool tagged)
    : TagDetect(tag_detect), Tagged(tagged) {
  // Without a buffer the capacity is 0, so Write_Raw refuses everything and Read_Raw refuses any
  // field of one bit or more. Neither then dereferences the null pointer.
  if (buffer == nullptr || size_in_bits < 0) size_in_bits = 0;
  Buffer = static_cast<uint8_t*>(buffer);
  CapacityBits = ReadableBits = size_in_bits;
  // Rounded up to whole bytes: 13 bits occupy 2 bytes, while the capacity stays at 13.
  BufferBytes = int32_t((int64_t(size_in_bits) + 7) / 8);
}

BitStreamClass::~BitStreamClass() = default;

// Copies positions, limits and flags, but not the bytes. The destination buffer must be attached
// first, because both limits are cut to this stream's own BufferBytes.
void BitStreamClass::Copy_State_From(const BitStreamClass& other) {
  WriteBitPosition = other.WriteBitPosition;
  ReadBitPosition = other.ReadBitPosition;
  SavedReadPositions = other.SavedReadPositions;
  SavedWritePositions = other.SavedWritePositions;
  CapacityBits = std::min<int64_t>(other.CapacityBits, int64_t(BufferBytes) * 8);
  ReadableBits = std::min<int64_t>(other.ReadableBits, int64_t(BufferBytes) * 8);
  HeaderBytes = other.HeaderBytes;
  Tagged = other.Tagged;
  TagDetect = other.TagDetect;
}

// Resets both limits to the whole new buffer but keeps the read and write positions, so a stream
// can carry on where it was after its buffer has grown. The byte count times 8 must fit in an
// int32_t.
void BitStreamClass::Attach_Buffer(uint8_t* buffer, int32_t bytes) {
  Buffer = buffer;
  BufferBytes = bytes;
  CapacityBits = ReadableBits = bytes * 8;
}

uint8_t* BitStreamClass::Get_Buffer_Ptr() const { return Buffer; }

int32_t BitStreamClass::Get_Buffer_Size() const {
  return int32_t((int64_t(CapacityBits) + 7) / 8) - HeaderBytes;
}

// Only the write position returns to the start. The read position, the saved positions and the
// readable end stay as they were.
void BitStreamClass::Clear() {
  if (Buffer != nullptr && BufferBytes > 0) memset(Buffer, 0, size_t(BufferBytes));
  WriteBitPosition = 0;
}

void BitStreamClass::Set_Write_Bit_Position(int32_t bits) { WriteBitPosition = Clamp_To(bits, 0, CapacityBits); }

void BitStreamClass::Set_Read_Bit_Position(int32_t bits) { ReadBitPosition = Clamp_To(bits, 0, ReadableBits); }

void BitStreamClass::Set_Readable_Bits(int32_t bits) {
  // The bound is the buffer's bytes, not CapacityBits, so a 13-bit stream over 2 bytes may be made
  // readable up to bit 16. The read position is not moved, even if it now lies past the end.
  ReadableBits = Clamp_To(bits, 0, int64_t(BufferBytes) * 8);
}

int32_t BitStreamClass::Get_Readable_Bits_Left() const {
  // Set_Readable_Bits can put the end before the read position, so the difference may be negative
  // and is raised to 0.
  return int32_t(std::max<int64_t>(0, int64_t(ReadableBits) - ReadBitPosition));
}

// ---- raw bits ----

bool BitStreamClass::Write_Raw(uint64_t value, int32_t bits) {
  // A field must end before the capacity, not on it: with 64 bits of capacity, 8 bits at position
  // 56 are refused. Put_Bytes_Aligned and Grow_For use the same limit, so the three have to change
  // together. Reads, in contrast, may end exactly on the readable end.
  if (int64_t(WriteBitPosition) + bits >= CapacityBits) return false;
  value = Low_Bits(value, bits);
  int32_t position = WriteBitPosition;
  int32_t remaining = bits;
  // Fills each byte from its low bit upwards, least significant bits of the value first. Writing 6
  // bits of 110001 at position 5 puts 001 into bits 5 to 7 of the first byte, then 110 into bits 0
  // to 2 of the next.
  while (remaining > 0) {
    const int32_t offset = position & 7;
    const int32_t take = std::min(8 - offset, remaining);
    const uint32_t mask = ((1u << take) - 1) << offset;
    uint8_t& byte = Buffer[position >> 3];
    // Bits outside the mask are preserved, so a field can be rewritten in place after moving the
    // write position back without disturbing its neighbours.
    byte = uint8_t((byte & ~mask) | ((uint32_t(value) << offset) & mask));
    value >>= take;
    position += take;
    remaining -= take;
  }
  WriteBitPosition = position;
  return true;
}

bool BitStreamClass::Read_Raw(int32_t bits, uint64_t& value, const char* past_end_text) {
  value = 0;
  // A field that does not fit is refused as a whole: the value stays 0 and the read position does
  // not move.
  if (int64_t(ReadBitPosition) + bits > ReadableBits) {
    Report(past_end_text);
    return false;
  }
  int32_t position = ReadBitPosition;
  int32_t done = 0;
  while (done < bits) {
    const int32_t offset = position & 7;
    const int32_t take = std::min(8 - offset, bits - done);
    const uint64_t piece = (uint64_t(Buffer[position >> 3]) >> offset) & ((1u << take) - 1);
    // Each piece goes above the bits already gathered, mirroring the low-bits-first order of
    // Write_Raw.
    value |= piece << done;
    position += take;
    done += take;
  }
  ReadBitPosition = position;
  return true;
}

// ---- fields ----

bool BitStreamClass::Put_Field(uint64_t value, int32_t bits, int32_t max_bits) {
  // Lays a field out as an optional detect bit, an optional width tag, then the value. Read_Field
  // consumes the same sequence, so a change to one must be made in the other. A width of 0 is
  // accepted.
  if (bits < 0 || bits > max_bits) return false;
  // The detect bit exists once, at position 0, and tells the reader whether width tags precede the
  // fields that follow.
  if (TagDetect && WriteBitPosition == 0 && !Write_Raw(Tagged ? 1 : 0, 1)) return false;
  if (TagDetect && Tagged && !Write_Raw(uint64_t(bits), BIT_STREAM_TAG_BITS)) return false;
  if (!Write_Raw(value, bits)) return false;
  Add_Bits_Written_Counter(bits);
  return true;
}

bool BitStreamClass::Put_Data(uint32_t value, int32_t bits) { return Put_Field(value, bits, 32); }

bool BitStreamClass::Put_Data_64(uint64_t value, int32_t bits) { return Put_Field(value, bits, 64); }

// The reader's Tagged flag is taken from the stream itself and replaces whatever the constructor
// set. A failed read leaves it false.
bool BitStreamClass::Read_Detect_Bit(const char* past_end_text) {
  uint64_t bit;
  const bool read = Read_Raw(1, bit, past_end_text);
  Tagged = read && bit != 0;
  return read;
}

bool BitStreamClass::Read_Field(int32_t bits, uint64_t& value, bool wide) {
  value = 0;
  const char* past_end = wide ? BIT_STREAM_READ_PAST_END_64 : BIT_STREAM_READ_PAST_END;
  if (bits < 0 || bits > (wide ? 64 : 32)) {
    Report(wide ? BIT_STREAM_BAD_WIDTH_64 : BIT_STREAM_BAD_WIDTH);
    return false;
  }
  if (TagDetect && ReadBitPosition == 0 && !Read_Detect_Bit(past_end)) return false;
  if (TagDetect && Tagged) {
    uint64_t tag;
    if (!Read_Raw(BIT_STREAM_TAG_BITS, tag, past_end)) return false;
    // A mismatch is reported but does not stop the read; the width the caller asked for decides
    // how many bits are consumed.
    if (tag != uint64_t(bits)) Report(wide ? BIT_STREAM_TAG_MISMATCH_64 : BIT_STREAM_TAG_MISMATCH);
  }
  return Read_Raw(bits, value, past_end);
}

// Gives 0 when the read fails, since Read_Field clears the value first. Use Get_Data_Checked where
// a failure must be told apart from a stored 0.
uint32_t BitStreamClass::Get_Data(int32_t bits) {
  uint64_t value;
  Read_Field(bits, value, false);
  return uint32_t(value);
}

uint64_t BitStreamClass::Get_Data_64(int32_t bits) {
  uint64_t value;
  Read_Field(bits, value, true);
  return value;
}

bool BitStreamClass::Get_Data_Checked(int32_t bits, uint32_t& value) {
  uint64_t wide_value;
  const bool ok = Read_Field(bits, wide_value, false);
  value = uint32_t(wide_value);
  return ok;
}

bool BitStreamClass::Get_Data_64_Checked(int32_t bits, uint64_t& value) { return Read_Field(bits, value, true); }

// Takes the field's width from its tag instead of from the caller, so it can walk a tagged stream
// of unknown layout. It returns false for a stream that carries no tags.
bool BitStreamClass::Get_Tagged_Data(uint64_t& value) {
  value = 0;
  if (!TagDetect) return false;
  if (ReadBitPosition == 0 && !Read_Detect_Bit(BIT_STREAM_READ_PAST_END)) return false;
  if (!Tagged) return false;
  uint64_t width;
  if (!Read_Raw(BIT_STREAM_TAG_BITS, width, BIT_STREAM_READ_PAST_END)) return false;
  // The width comes from the stream's data, so it is held to what the 64-bit result can take
  // before Read_Raw shifts by it.
  if (width > 64) {
    Report(BIT_STREAM_TAG_MISMATCH_64);
    return false;
  }
  return Read_Raw(int32_t(width), value, width <= 32 ? BIT_STREAM_READ_PAST_END : BIT_STREAM_READ_PAST_END_64);
}

bool BitStreamClass::Get_UInt64(uint64_t& value) {
  value = 0;
  // Looking ahead makes a short stream a quiet false with the position untouched, where Read_Raw
  // would report an error.
  if (Get_Readable_Bits_Left() < 64) return false;
  return Get_Data_64_Checked(64, value);
}

// ---- byte runs ----

bool BitStreamClass::Put_Bytes_Aligned(const void* bytes, int32_t count) {
  // Copies bytes straight into the buffer, bypassing Put_Field: no detect bit, no tag and no
  // addition to the written-bits counter. The position must be on a byte boundary.
  if ((WriteBitPosition & 7) != 0 || count < 0 || (count > 0 && bytes == nullptr)) return false;
  // The same limit as in Write_Raw: 8 bytes at position 0 of a 64-bit stream are refused, since 64
  // >= 64.
  if (int64_t(count) * 8 >= int64_t(CapacityBits) - WriteBitPosition) return false;
  if (count > 0) memcpy(Buffer + (WriteBitPosition >> 3), bytes, size_t(count));
  WriteBitPosition += count * 8;
  return true;
}

bool BitStreamClass::Get_Bytes_Aligned(void* bytes, int32_t count) {
  if ((ReadBitPosition & 7) != 0 || count < 0 || (count > 0 && bytes == nullptr)) return false;
  if (int64_t(count) * 8 > int64_t(ReadableBits) - ReadBitPosition) return false;
  if (count > 0) memcpy(bytes, Buffer + (ReadBitPosition >> 3), size_t(count));
  ReadBitPosition += count * 8;
  return true;
}

bool BitStreamClass::Put_Bit_Buffer(const void* bytes, int32_t bits) {
  if (bits < 0 || (bits > 0 && bytes == nullptr)) return false;
  const auto* source = static_cast<const uint8_t*>(bytes);
  const int32_t whole = bits / 8;
  const int32_t rest = bits % 8;
  // At position 0 a tag-detecting stream must write its tag bit first.
  const bool aligned = (WriteBitPosition & 7) == 0 && bits > 7 && !Tagged && !(TagDetect && WriteBitPosition == 0);
  // The block copy is used only where it lays down the same bits as the byte loop. In a tagged
  // stream every byte is a field with its own tag, so the loop is needed there.
  if (aligned) {
    if (!Put_Bytes_Aligned(source, whole)) return false;
  } else {
    for (int32_t i = 0; i < whole; ++i) {
      if (!Put_Data(source[i], 8)) return false;
    }
  }
  // The last partial byte contributes its low bits: for 19 bits, two whole bytes are followed by
  // the low 3 bits of the third.
  return rest == 0 || Put_Data(source[whole], rest);
}

bool BitStreamClass::Get_Bit_Buffer(void* bytes, int32_t bits) {
  if (bits < 0 || (bits > 0 && bytes == nullptr)) return false;
  auto* target = static_cast<uint8_t*>(bytes);
  const int32_t whole = bits / 8;
  const int32_t rest = bits % 8;
  const int32_t total_bytes = whole + (rest != 0 ? 1 : 0);
  const bool aligned = (ReadBitPosition & 7) == 0 && bits > 7 && !Tagged && !(TagDetect && ReadBitPosition == 0);
  int32_t done = 0;
  bool ok = true;
  if (aligned) {
    ok = Get_Bytes_Aligned(target, whole);
    // Get_Bytes_Aligned fails silently, unlike the field reads in the other branch, so the report
    // is made here.
    if (!ok) Report(BIT_STREAM_READ_PAST_END);
    done = ok ? whole : 0;
  } else {
    for (; done < whole && ok; ++done) {
      uint32_t byte;
      ok = Get_Data_Checked(8, byte);
      if (!ok) break;
      target[done] = uint8_t(byte);
    }
  }
  if (ok && rest != 0) {
    uint32_t last;
    ok = Get_Data_Checked(rest, last);
    if (ok) target[done++] = uint8_t(last);
  }
  // Whatever could not be read is zeroed, so the caller never sees old memory in the target. If a
  // 19-bit read fails after one byte, that byte is kept and the other two are cleared.
  if (!ok && done < total_bytes) memset(target + done, 0, size_t(total_bytes - done));
  return ok;
}

// ---- saved positions ----

int32_t BitStreamClass::Push_Read_Position() {
  SavedReadPositions.Add(ReadBitPosition);
  return SavedReadPositions.Get_Count() - 1;
}

int32_t BitStreamClass::Push_Write_Position() {
  SavedWritePositions.Add(WriteBitPosition);
  return SavedWritePositions.Get_Count() - 1;
}

void BitStreamClass::Pop_Read_Position() {
  if (SavedReadPositions.Get_Count() == 0) return;
  // Takes entry 0, the oldest, so positions come back in the order they were saved: after pushes
  // at 10 and then 40, the first call restores 10 and the second 40. With nothing saved the
  // position stays put.
  ReadBitPosition = SavedReadPositions[0];
  SavedReadPositions.Delete(0);
}

void BitStreamClass::Pop_Write_Position() {
  if (SavedWritePositions.Get_Count() == 0) return;
  WriteBitPosition = SavedWritePositions[0];
  SavedWritePositions.Delete(0);
}

// ---- strings ----

bool BitStreamClass::Put_String(const char* text) {
  if (text == nullptr) return false;
  return Put_String(KW_string(text));
}

bool BitStreamClass::Put_String(const KW_string& text) {
  if (text.size() > 0xFFFFFFFFu) return false;
  // A string is a 32-bit count followed by its units, with no terminator, so embedded zeros
  // survive and an empty string is just the count 0.
  if (!Put_Data(uint32_t(text.size()), 32)) return false;
  for (char c : text) {
    if (!Put_Data(uint8_t(c), 8)) return false;
  }
  return true;
}

bool BitStreamClass::Put_Wide_String(const char16_t* text) {
  if (text == nullptr) return false;
  return Put_Wide_String(KW_wstring(text));
}

bool BitStreamClass::Put_Wide_String(const KW_wstring& text) {
  if (text.size() > 0xFFFFFFFFu) return false;
  if (!Put_Data(uint32_t(text.size()), 32)) return false;
  for (char16_t c : text) {
    if (!Put_Data(uint16_t(c), 16)) return false;
  }
  return true;
}

namespace {

// Reads the length and the units of a string into `out` (all of them consumed; at most
// `keep` stored).
template <typename Text>
bool Read_Counted_Text(BitStreamClass& stream, int32_t unit_bits, Text& out, uint64_t keep) {
  uint32_t length;
  if (!stream.Get_Data_Checked(32, length)) return false;
  // The length is checked against the bits left before anything is reserved, so a damaged count
  // cannot cause a huge allocation: a length of 0xFFFFFFFF with 100 bytes left fails here. Tags
  // are not counted, so this is a lower bound and each read below is still checked.
  if (int64_t(stream.Get_Readable_Bits_Left()) < int64_t(length) * unit_bits) return false;
  Text text;
  text.reserve(size_t(std::min<uint64_t>(length, keep)));
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t unit;
    if (!stream.Get_Data_Checked(unit_bits, unit)) return false;
    // Units beyond the limit are read and dropped, which leaves the read position just after the
    // string for the next field.
    if (i < keep) text.push_back(typename Text::value_type(unit));
  }
  // Assigned only once every unit has been read, so a failure leaves the caller's string
  // unchanged.
  out = std::move(text);
  return true;
}

}  // namespace

bool BitStreamClass::Get_String(KW_string& out) { return Read_Counted_Text(*this, 8, out, UINT64_MAX); }

bool BitStreamClass::Get_String(char* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return false;
  KW_string text;
  // One place is held back for the terminator. With size 4, "hello" is stored as "hel" plus the
  // zero, and all five characters are still consumed from the stream.
  if (!Read_Counted_Text(*this, 8, text, uint64_t(size - 1))) return false;
  memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

bool BitStreamClass::Get_Wide_String(KW_wstring& out) { return Read_Counted_Text(*this, 16, out, UINT64_MAX); }

bool BitStreamClass::Get_Wide_String(char16_t* buffer, int32_t size_in_units) {
  if (buffer == nullptr || size_in_units <= 0) return false;
  KW_wstring text;
  if (!Read_Counted_Text(*this, 16, text, uint64_t(size_in_units - 1))) return false;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return true;
}

// ---- quantised values ----

bool BitStreamClass::Put_Quantized(float value, int32_t quantizer) {
  BitStreamQuantizerStruct entry;
  if (!Get_Bit_Stream_Quantizer(quantizer, entry)) return false;
  // Put_Data keeps only the low entry.Bits bits, so a table entry needs enough bits for its
  // largest step number. A range of 2 with Step 0.25 produces 0 to 8 and therefore needs 4 bits.
  return Put_Data(Quantize_Float(entry, value), entry.Bits);
}

bool BitStreamClass::Put_Float_Quantized(float value, int32_t quantizer) {
  // Infinity and NaN are sent as 0, because a raw quantiser would otherwise pass them through to
  // the reader.
  return Put_Quantized(std::isfinite(value) ? value : 0.0f, quantizer);
}

bool BitStreamClass::Put_Float_Quantized(double value, int32_t quantizer) {
  return Put_Quantized(std::isfinite(value) ? float(value) : 0.0f, quantizer);
}

bool BitStreamClass::Put_Vector2_Quantized(const float* values, int32_t quantizer) {
  // Stops at the first element that fails; elements already written stay in the stream.
  return Put_Float_Quantized(values[0], quantizer) && Put_Float_Quantized(values[1], quantizer);
}

bool BitStreamClass::Put_Vector3_Quantized(const float* values, int32_t quantizer) {
  return Put_Vector2_Quantized(values, quantizer) && Put_Float_Quantized(values[2], quantizer);
}

bool BitStreamClass::Put_Vector4_Quantized(const float* values, int32_t quantizer) {
  return Put_Vector3_Quantized(values, quantizer) && Put_Float_Quantized(values[3], quantizer);
}

bool BitStreamClass::Read_Quantized(int32_t quantizer, float& value) {
  BitStreamQuantizerStruct entry;
  // The field's width is known only from the table, so with an unknown index nothing is consumed.
  // The output is left unset on any failure.
  if (!Get_Bit_Stream_Quantizer(quantizer, entry)) {
    Report(BIT_STREAM_UNKNOWN_QUANTIZER);
    return false;
  }
  uint32_t bits;
  if (!Get_Data_Checked(entry.Bits, bits)) return false;
  value = Dequantize_Float(entry, bits);
  return true;
}

bool BitStreamClass::Get_Float_Quantized(float& out, int32_t quantizer) {
  float value;
  if (!Read_Quantized(quantizer, value)) return false;
  // The output receives the decoded value even when it is not finite, and only the result says so.
  // Get_Double_Quantized leaves its output untouched in that case.
  out = value;
  return std::isfinite(value);
}

float BitStreamClass::Get_Float_Quantized(int32_t quantizer) {
  float value;
  return Read_Quantized(quantizer, value) && std::isfinite(value) ? value : 0.0f;
}

double BitStreamClass::Get_Double_Quantized(int32_t quantizer) {
  float value;
  return Read_Quantized(quantizer, value) ? double(value) : 0.0;
}

bool BitStreamClass::Get_Double_Quantized(double& out, int32_t quantizer) {
  float value;
  if (!Read_Quantized(quantizer, value) || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool BitStreamClass::Get_Quantized_Elements(float* values, int32_t count, int32_t quantizer) {
  bool ok = true;
  for (int32_t i = 0; i < count; ++i) {
    float value = 0.0f;
    // Carries on after a failure so that every element gets a defined value, 0 for those that
    // failed. A non-finite element also becomes 0, but does not make the result false.
    if (!Read_Quantized(quantizer, value)) ok = false;
    values[i] = std::isfinite(value) ? value : 0.0f;
  }
  return ok;
}

bool BitStreamClass::Get_Vector2_Quantized(float* values, int32_t quantizer) {
  return Get_Quantized_Elements(values, 2, quantizer);
}

bool BitStreamClass::Get_Vector3_Quantized(float* values, int32_t quantizer) {
  return Get_Quantized_Elements(values, 3, quantizer);
}

bool BitStreamClass::Get_Vector4_Quantized(float* values, int32_t quantizer) {
  return Get_Quantized_Elements(values, 4, quantizer);
}

// ---- output ----

void BitStreamClass::Debug_Dump_Stream_Info() const {
  if (!Get_Debug_Print_Flag()) return;
  constexpr size_t PIECE_CHARACTERS = 65536;
  const uint8_t* bytes = Get_Buffer_Ptr();
  // Get_Buffer_Size subtracts HeaderBytes and could drop below 0, so the count is held between 0
  // and the bytes the buffer has.
  const int32_t count = std::clamp(Get_Buffer_Size(), 0, BufferBytes);
  static const char HEX[] = "0123456789abcdef";
  KW_string text;
  for (int32_t i = 0; i < count; ++i) {
    text.push_back(HEX[bytes[i] >> 4]);
    text.push_back(HEX[bytes[i] & 15]);
    // Each byte adds two characters, so a piece is printed after every 32768 bytes, which bounds
    // the text held at once.
    if (text.size() >= PIECE_CHARACTERS) {
      Debug_Printf("%s", text.c_str());
      text.clear();
    }
  }
  if (!text.empty()) Debug_Printf("%s", text.c_str());
}

int32_t BitStreamClass::Get_Written_Byte_Count() const {
  return int32_t(std::min<int64_t>((int64_t(WriteBitPosition) + 7) / 8, BufferBytes));
}

int32_t BitStreamClass::Copy_Written_Bytes(void* out, int32_t size) const {
  const int32_t count = Get_Written_Byte_Count();
  // -1 means the target cannot take the bytes, which keeps it distinct from the 0 returned for an
  // empty stream.
  if (size < count || (count > 0 && out == nullptr)) return -1;
  if (count == 0) return 0;
  auto* target = static_cast<uint8_t*>(out);
  memcpy(target, Buffer, size_t(count));
  const int32_t used_in_last = WriteBitPosition & 7;
  // Clears the bits above the write position, which may hold leftovers in the buffer. After 13
  // bits, 5 are used in the second byte, so it is masked with 0x1F.
  if (used_in_last != 0 && count * 8 > WriteBitPosition) target[count - 1] &= uint8_t((1u << used_in_last) - 1);
  return count;
}

// ---- DynamicBitStreamClass ----

void DynamicBitStreamClass::FreeDeleter::operator()(uint8_t* p) const { Free_Memory(p); }

namespace {

int32_t Bytes_For_Bits(int64_t bits) {
  return int32_t(std::clamp<int64_t>((bits + 7) / 8, 0, DYNAMIC_BIT_STREAM_MAX_BYTES));
}

}  // namespace

DynamicBitStreamClass::DynamicBitStreamClass(int32_t size_in_bits, uint8_t, bool tag_detect)
    : BitStreamClass(nullptr, 0, tag_detect, true) {
  // The stream starts out marked as tagged, which affects the layout only when tag_detect is on. A
  // size of 0 or less allocates nothing, and the first put grows the buffer.
  const int32_t bytes = Bytes_For_Bits(size_in_bits);
  std::unique_ptr<uint8_t, FreeDeleter> buffer;
  if (bytes > 0) {
    buffer.reset(static_cast<uint8_t*>(Allocate_Memory(size_t(bytes))));
    memset(buffer.get(), 0, size_t(bytes));
  }
  Take_Buffer(std::move(buffer), bytes);
}

DynamicBitStreamClass::DynamicBitStreamClass(const DynamicBitStreamClass& other)
    : BitStreamClass(nullptr, 0, false, false) {
  Copy_From(other);
}

DynamicBitStreamClass& DynamicBitStreamClass::operator=(const DynamicBitStreamClass& other) {
  if (this != &other) Copy_From(other);
  return *this;
}

DynamicBitStreamClass::~DynamicBitStreamClass() = default;

void DynamicBitStreamClass::Copy_From(const DynamicBitStreamClass& other) {
  std::unique_ptr<uint8_t, FreeDeleter> buffer;
  if (other.ByteSize > 0) {
    buffer.reset(static_cast<uint8_t*>(Allocate_Memory(size_t(other.ByteSize))));
    memcpy(buffer.get(), other.OwnedBuffer.get(), size_t(other.ByteSize));
  }
  Take_Buffer(std::move(buffer), other.ByteSize);
  // Has to follow Take_Buffer, which sets both limits to the full buffer; the other stream's
  // limits and positions are then applied on top.
  Copy_State_From(other);
}

void DynamicBitStreamClass::Take_Buffer(std::unique_ptr<uint8_t, FreeDeleter> buffer, int32_t bytes) {
  OwnedBuffer = std::move(buffer);
  ByteSize = bytes;
  // Assigning OwnedBuffer has just freed the old block, so the base class must be pointed at the
  // new one before any further access.
  Attach_Buffer(OwnedBuffer.get(), bytes);
}

bool DynamicBitStreamClass::Resize_Buffer(int32_t bits) {
  // Oversized requests are refused here, because Bytes_For_Bits would silently cut them to the
  // maximum.
  if (bits < 0 || (int64_t(bits) + 7) / 8 > DYNAMIC_BIT_STREAM_MAX_BYTES) return false;
  const int32_t bytes = Bytes_For_Bits(bits);
  std::unique_ptr<uint8_t, FreeDeleter> buffer;
  if (bytes > 0) {
    buffer.reset(static_cast<uint8_t*>(Allocate_Memory(size_t(bytes))));
    const int32_t kept = std::min(bytes, ByteSize);
    // Shrinking drops the tail, and growing keeps all bytes and zeroes the rest. The capacity
    // becomes whole bytes, so asking for 9 bits gives 16.
    if (kept > 0) memcpy(buffer.get(), OwnedBuffer.get(), size_t(kept));
    memset(buffer.get() + kept, 0, size_t(bytes - kept));
  }
  Take_Buffer(std::move(buffer), bytes);
  return true;
}

bool DynamicBitStreamClass::Grow_Buffer() {
  if (ByteSize >= DYNAMIC_BIT_STREAM_MAX_BYTES) return false;
  // Doubling keeps the number of copies low while a stream is filled; the minimum of 1 gets an
  // empty stream started, since 0 doubled stays 0.
  const int64_t doubled = std::max<int64_t>(int64_t(ByteSize) * 2, 1);
  return Resize_Buffer(int32_t(std::min<int64_t>(doubled, DYNAMIC_BIT_STREAM_MAX_BYTES) * 8));
}

void DynamicBitStreamClass::Grow_For(int64_t needed) {
  // Matches the limit in Write_Raw, so the write that follows has a spare bit. An empty stream
  // that needs 32 bits grows through 8, 16 and 32 to 64, because 32 >= 32 is still too small.
  while (Get_Write_Bit_Position() + needed >= Get_Capacity_Bits()) {
    // At the maximum size this gives up without an error, and the base class put then returns
    // false.
    if (!Grow_Buffer()) return;
  }
}

bool DynamicBitStreamClass::Put_Data(uint32_t value, int32_t bits) {
  if (bits < 0 || bits > 32) return false;
  // Has to count the same extras Put_Field writes. The first field of a tagged stream needs its
  // value bits, BIT_STREAM_TAG_BITS and 1 detect bit.
  int64_t needed = bits;
  if (Is_Tag_Detect() && Is_Tagged()) needed += BIT_STREAM_TAG_BITS;
  if (Is_Tag_Detect() && Get_Write_Bit_Position() == 0) needed += 1;
  Grow_For(needed);
  return BitStreamClass::Put_Data(value, bits);
}

bool DynamicBitStreamClass::Put_Data_64(uint64_t value, int32_t bits) {
  if (bits < 0 || bits > 64) return false;
  int64_t needed = bits;
  if (Is_Tag_Detect() && Is_Tagged()) needed += BIT_STREAM_TAG_BITS;
  if (Is_Tag_Detect() && Get_Write_Bit_Position() == 0) needed += 1;
  Grow_For(needed);
  return BitStreamClass::Put_Data_64(value, bits);
}

bool DynamicBitStreamClass::Put_Bit_Buffer(const void* bytes, int32_t bits) {
  if (bits < 0 || (bits > 0 && bytes == nullptr)) return false;
  // Room is made up front because the aligned path copies the whole run through Put_Bytes_Aligned,
  // which never grows the buffer.
  Grow_For(bits);
  return BitStreamClass::Put_Bit_Buffer(bytes, bits);
}

// ---- free forms ----

bool Put_Int64_To_Stream(BitStreamClass& stream, uint64_t value) { return stream.Put_Data_64(value, 64); }

bool Write_Time_64(BitStreamClass& stream, const KWTimeType& time) {
  return stream.Put_Data_64(time.Get_UInt64(), 64);
}

bool Read_Time_64(BitStreamClass& stream, KWTimeType& time) {
  uint64_t value;
  // The caller's time is left as it was when the read fails.
  if (!stream.Get_Data_64_Checked(64, value)) return false;
  time = KWTimeType::From_UInt64(value);
  return true;
}

bool Write_Time_32(BitStreamClass& stream, const KWTimeType& time) { return stream.Put_Data(time.Low, 32); }

bool Read_Time_32(BitStreamClass& stream, KWTimeType& time) {
  uint32_t value;
  if (!stream.Get_Data_Checked(32, value)) return false;
  // Only the Low half is sent, so the 32-bit infinite mark must be widened to the full infinite
  // value here; otherwise it would come back as an ordinary large time.
  time = value == KW_TIME_INFINITE_32 ? KW_TIME_INFINITE : KWTimeType(value, 0);
  return true;
}

// Each call on a thread returns the same stream, and nothing here resets it, so earlier contents
// and positions are still there. Code that holds the reference must not call something that uses
// the scratch stream too.
DynamicBitStreamClass& Get_Thread_Bit_Stream_Scratch() { return *g_scratch_stream.Get(); }
