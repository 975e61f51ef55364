// Bit streams: BitStreamClass packs values of any width (0 to 64 bits) into a byte
// buffer it does not own; DynamicBitStreamClass owns its buffer and grows it when a
// write would not fit. They carry network packets, the bit-stream message of the
// message protocol and BitStream values of chunk files.
//
// Layout: stream bit i is bit (i mod 8) of byte (i / 8); a field of n bits is stored
// least significant bit first from the write position, so a 32-bit field written at a
// byte boundary lies little-endian in the buffer. Writing a field leaves every other
// bit of the buffer as it was (the low bits of the first byte and the bits above the
// field in the last byte); Clear zeroes the buffer. Copy_Written_Bytes hands out the
// written bytes with the bits after the write position zeroed, which is the form to
// put on the wire or into a file.
//
// Limits: a write fails (false, nothing of the field written) when position + n would
// reach the capacity: the last bit of the capacity is never written, so a 1-byte
// stream holds 7 bits. A read of more bits than remain before the readable end
// answers 0 (false for the checked and composite forms), moves nothing and reports
// "...STREAM CORRUPTION!!, Attempt to read past the end of the stream." to the assert
// handler, non-fatally. Field widths are 0..32 for Put_Data/Get_Data and 0..64 for
// the 64-bit forms; another width fails the same way. No operation ever touches a byte
// outside the buffer, whatever the positions, sizes and counts it is given.
//
// Tagged mode: with TagDetect set, stream bit 0 says whether the stream is tagged (a
// writer at position 0 writes its Tagged flag first; a reader at position 0 reads it
// into Tagged). While TagDetect and Tagged are both on, every field of n bits is
// preceded by n as a 7-bit field; a reader asking for another width reports
// "BitStreamClass::Get_Data -- STREAM CORRUPTION!!" (Get_Data_64 likewise) and reads
// the width it asked for. A write that fails after its tag leaves the tag in place.
//
// Saved positions: Push_Read_Position / Push_Write_Position append the position to a
// list; Pop_Read_Position / Pop_Write_Position restore the FIRST saved entry and
// remove it (the others move up); popping an empty list changes nothing.
//
// Every successful Put_Data and Put_Data_64 adds its width to a per-thread counter
// (Get_Bits_Written_Counter). Floats travel through the process-wide quantiser table
// (Set_Bit_Stream_Quantizer_Table).
//
// Ownership: BitStreamClass never owns its buffer; the caller keeps it alive and gives
// its true size in bits. DynamicBitStreamClass allocates from the library allocator;
// its buffer holds at most DYNAMIC_BIT_STREAM_MAX_BYTES bytes, and a growth beyond that
// fails the write.
//
// Thread safety: a stream is used by one thread at a time. The written-bits counter
// and the scratch stream are per thread; the quantiser table may be read from any
// thread, also while the process exits (it is never destroyed; setting it is meant for
// start-up).
#pragma once

#include <cstdint>
#include <memory>

#include "KWCore/DynamicArray.h"
#include "KWCore/KWTime.h"
#include "platform/Types.h"

inline constexpr int32_t BIT_STREAM_TAG_BITS = 7;
inline constexpr int32_t DYNAMIC_BIT_STREAM_MAX_BYTES = 0x0FFFFFFF;

inline constexpr char BIT_STREAM_TAG_MISMATCH[] = "BitStreamClass::Get_Data -- STREAM CORRUPTION!!";
inline constexpr char BIT_STREAM_TAG_MISMATCH_64[] = "BitStreamClass::Get_Data_64 -- STREAM CORRUPTION!!";
inline constexpr char BIT_STREAM_READ_PAST_END[] =
    "BitStreamClass::Get_Data -- STREAM CORRUPTION!!, Attempt to read past the end of the stream.";
inline constexpr char BIT_STREAM_READ_PAST_END_64[] =
    "BitStreamClass::Get_Data_64 -- STREAM CORRUPTION!!, Attempt to read past the end of the stream.";
inline constexpr char BIT_STREAM_BAD_WIDTH[] = "BitStreamClass::Get_Data -- STREAM CORRUPTION!!, Bad bit count.";
inline constexpr char BIT_STREAM_BAD_WIDTH_64[] = "BitStreamClass::Get_Data_64 -- STREAM CORRUPTION!!, Bad bit count.";
inline constexpr char BIT_STREAM_UNKNOWN_QUANTIZER[] = "BitStreamClass -- unknown quantizer";

// One entry of the quantiser table. Raw entries pass the float's 32 bits through.
struct BitStreamQuantizerStruct {
  float Min = 0.0f;
  float Max = 0.0f;
  float Step = 0.0f;
  int32_t Bits = 0;
  bool Raw = false;
};

// Copies `count` entries as the process-wide table (null or 0 empties it).
void Set_Bit_Stream_Quantizer_Table(const BitStreamQuantizerStruct* table, int32_t count);
// Entry `index`; false when there is none.
bool Get_Bit_Stream_Quantizer(int32_t index, BitStreamQuantizerStruct& out);
// Raw: the float's bits. Otherwise the value clamped to [Min, Max], then
// trunc((v - Min) / Step + 0.5); a result that is not a number (Step 0 at Min) is 0,
// and one beyond 32 bits is 0xFFFFFFFF.
uint32_t Quantize_Float(const BitStreamQuantizerStruct& quantizer, float value);
// Raw: the bits as a float. Otherwise value * Step + Min.
float Dequantize_Float(const BitStreamQuantizerStruct& quantizer, uint32_t value);

// The calling thread's written-bits counter (0 on first use).
int32_t Get_Bits_Written_Counter();
void Set_Bits_Written_Counter(int32_t value);
void Add_Bits_Written_Counter(int32_t value);

class BitStreamClass {
 public:
  // `buffer` must hold (size_in_bits + 7) / 8 bytes; a null buffer or a negative size
  // gives an empty stream.
  BitStreamClass(void* buffer, int32_t size_in_bits, bool tag_detect = false, bool tagged = false);
  BitStreamClass(const BitStreamClass&) = delete;
  BitStreamClass& operator=(const BitStreamClass&) = delete;
  virtual ~BitStreamClass();

  // The low `bits` bits of value (0..32).
  virtual bool Put_Data(uint32_t value, int32_t bits);
  // `bits` bits from a byte buffer: whole bytes in one copy when the position is
  // byte-aligned, the stream is untagged and bits > 7; else 8 bits per byte; then the
  // low bits % 8 bits of the next byte.
  virtual bool Put_Bit_Buffer(const void* bytes, int32_t bits);
  // The low `bits` bits of value (0..64).
  virtual bool Put_Data_64(uint64_t value, int32_t bits);
  // Zeroes the buffer and rewinds the write position (the read position stays).
  virtual void Clear();
  virtual uint8_t* Get_Buffer_Ptr() const;
  // (capacity + 7) / 8 minus the header bytes.
  virtual int32_t Get_Buffer_Size() const;

  bool Write_Bits(uint32_t value, int32_t bits) { return Put_Data(value, bits); }
  bool Write_Bits_64(uint32_t low, uint32_t high, int32_t bits) {
    return Put_Data_64(uint64_t(high) << 32 | low, bits);
  }
  uint32_t Read_Bits(int32_t bits) { return Get_Data(bits); }

  // 0..32 bits; 0 when the read fails.
  uint32_t Get_Data(int32_t bits);
  // 0..64 bits; 0 when the read fails.
  uint64_t Get_Data_64(int32_t bits);
  // The same reads, answering whether they succeeded (value 0 when not).
  bool Get_Data_Checked(int32_t bits, uint32_t& value);
  bool Get_Data_64_Checked(int32_t bits, uint64_t& value);
  // A field of whatever width its tag gives (TagDetect streams only): false when the
  // stream is not tagged, the width is beyond 64 or the bits are not there.
  bool Get_Tagged_Data(uint64_t& value);
  // False unless 64 more bits are readable; else Get_Data_64 (64).
  bool Get_UInt64(uint64_t& value);
  // The mirror of Put_Bit_Buffer. False (the rest of the output zeroed) when the bits
  // are not there.
  bool Get_Bit_Buffer(void* bytes, int32_t bits);
  // Byte-aligned copies: the write needs count * 8 < capacity - position, the read
  // count * 8 readable bits.
  bool Put_Bytes_Aligned(const void* bytes, int32_t count);
  bool Get_Bytes_Aligned(void* bytes, int32_t count);

  int32_t Push_Read_Position();
  int32_t Push_Write_Position();
  void Pop_Read_Position();
  void Pop_Write_Position();

  // The length as 32 bits, then 8 bits per character (no terminator). False for null.
  bool Put_String(const char* text);
  bool Put_String(const KW_string& text);
  // The count as 32 bits, then 16 bits per UTF-16 unit.
  bool Put_Wide_String(const char16_t* text);
  bool Put_Wide_String(const KW_wstring& text);
  // Reads the 32-bit length L: false when fewer than 8 * L bits remain (the length
  // stays consumed) or a character cannot be read; `out` is only changed on success.
  bool Get_String(KW_string& out);
  // All L characters are consumed; at most size - 1 are stored, then a terminator.
  bool Get_String(char* buffer, int32_t size);
  bool Get_Wide_String(KW_wstring& out);
  bool Get_Wide_String(char16_t* buffer, int32_t size_in_units);

  // Quantize_Float of the value in the quantiser's bit count; a NaN or infinity is
  // written as 0.0. False for an unknown quantiser.
  bool Put_Float_Quantized(float value, int32_t quantizer);
  bool Put_Float_Quantized(double value, int32_t quantizer);
  // `values` points at 2, 3 or 4 floats (the math vector types' elements).
  bool Put_Vector2_Quantized(const float* values, int32_t quantizer);
  bool Put_Vector3_Quantized(const float* values, int32_t quantizer);
  bool Put_Vector4_Quantized(const float* values, int32_t quantizer);
  // Dequantize_Float of the read bits; 0 for a NaN or infinity or a failed read.
  float Get_Float_Quantized(int32_t quantizer);
  // Stores the value (when it could be read) and answers whether it is finite.
  bool Get_Float_Quantized(float& out, int32_t quantizer);
  // The value unchecked.
  double Get_Double_Quantized(int32_t quantizer);
  // Stores only a finite value and answers whether it was finite.
  bool Get_Double_Quantized(double& out, int32_t quantizer);
  // Each element through Get_Float_Quantized; false when a read failed.
  bool Get_Vector2_Quantized(float* values, int32_t quantizer);
  bool Get_Vector3_Quantized(float* values, int32_t quantizer);
  bool Get_Vector4_Quantized(float* values, int32_t quantizer);

  // With the debug trace on: the Get_Buffer_Size bytes as "%.2x" each, in pieces of at
  // most 65,536 characters.
  void Debug_Dump_Stream_Info() const;

  // (write position + 7) / 8.
  int32_t Get_Written_Byte_Count() const;
  // The written bytes, the bits after the write position in the last byte zeroed.
  // Returns the count copied, or -1 (nothing copied) when `size` is too small.
  int32_t Copy_Written_Bytes(void* out, int32_t size) const;

  int32_t Get_Write_Bit_Position() const { return WriteBitPosition; }
  int32_t Get_Read_Bit_Position() const { return ReadBitPosition; }
  // Positions are kept within 0 .. capacity (write) and 0 .. readable end (read).
  void Set_Write_Bit_Position(int32_t bits);
  void Set_Read_Bit_Position(int32_t bits);
  int32_t Get_Capacity_Bits() const { return CapacityBits; }
  int32_t Get_Readable_Bits() const { return ReadableBits; }
  // Kept within 0 .. the buffer's bits.
  void Set_Readable_Bits(int32_t bits);
  // Bits between the read position and the readable end (0 when none).
  int32_t Get_Readable_Bits_Left() const;
  int32_t Get_Header_Bytes() const { return HeaderBytes; }
  void Set_Header_Bytes(int32_t bytes) { HeaderBytes = bytes; }
  bool Is_Tag_Detect() const { return TagDetect; }
  bool Is_Tagged() const { return Tagged; }
  void Set_Tag_Detect(bool on) { TagDetect = on; }
  void Set_Tagged(bool on) { Tagged = on; }
  const DynamicArrayClass<int32_t>& Get_Saved_Read_Positions() const { return SavedReadPositions; }
  const DynamicArrayClass<int32_t>& Get_Saved_Write_Positions() const { return SavedWritePositions; }

 protected:
  // Positions, saved lists, capacity, readable end, header bytes and both tag flags.
  void Copy_State_From(const BitStreamClass& other);
  // Points the stream at a buffer of `bytes` bytes with capacity and readable end
  // 8 * bytes.
  void Attach_Buffer(uint8_t* buffer, int32_t bytes);
  int32_t Get_Buffer_Bytes() const { return BufferBytes; }

 private:
  bool Put_Field(uint64_t value, int32_t bits, int32_t max_bits);
  bool Read_Field(int32_t bits, uint64_t& value, bool wide);
  // Untagged primitives: bounds check, bits, position.
  bool Write_Raw(uint64_t value, int32_t bits);
  bool Read_Raw(int32_t bits, uint64_t& value, const char* past_end_text);
  bool Read_Detect_Bit(const char* past_end_text);
  bool Put_Quantized(float value, int32_t quantizer);
  // False when the quantiser is unknown or the bits are not there.
  bool Read_Quantized(int32_t quantizer, float& value);
  bool Get_Quantized_Elements(float* values, int32_t count, int32_t quantizer);

  uint8_t* Buffer = nullptr;
  int32_t WriteBitPosition = 0;
  int32_t ReadBitPosition = 0;
  DynamicArrayClass<int32_t> SavedReadPositions;
  DynamicArrayClass<int32_t> SavedWritePositions;
  int32_t CapacityBits = 0;
  int32_t ReadableBits = 0;
  int32_t HeaderBytes = 0;
  bool TagDetect = false;
  bool Tagged = false;
  // Bytes the buffer really has: no access goes beyond them.
  int32_t BufferBytes = 0;
};

class DynamicBitStreamClass : public BitStreamClass {
 public:
  // (size_in_bits + 7) / 8 zeroed bytes (a negative size counts as 0, a size beyond
  // the maximum as the maximum); TagDetect from the argument, Tagged on. The byte
  // argument is not used.
  explicit DynamicBitStreamClass(int32_t size_in_bits = 0, uint8_t unused = 0, bool tag_detect = false);
  DynamicBitStreamClass(const DynamicBitStreamClass& other);
  virtual DynamicBitStreamClass& operator=(const DynamicBitStreamClass& other);
  ~DynamicBitStreamClass() override;

  // Grow (doubling the bytes, at least 1) until the field fits, then write.
  bool Put_Data(uint32_t value, int32_t bits) override;
  bool Put_Bit_Buffer(const void* bytes, int32_t bits) override;
  bool Put_Data_64(uint64_t value, int32_t bits) override;
  uint8_t* Get_Buffer_Ptr() const override { return OwnedBuffer.get(); }
  // The bytes allocated.
  int32_t Get_Buffer_Size() const override { return ByteSize; }

  // A buffer of (bits + 7) / 8 bytes holding the old bytes as far as they fit, the rest
  // zeroed; capacity and readable end that size in bits. False (no change) for a
  // negative size or one beyond DYNAMIC_BIT_STREAM_MAX_BYTES bytes.
  bool Resize_Buffer(int32_t bits);
  // Doubles the byte size (at least 1); false at the maximum.
  bool Grow_Buffer();

 private:
  struct FreeDeleter {
    void operator()(uint8_t* p) const;
  };
  // Grows until position + needed fits below the capacity (or the maximum is reached).
  void Grow_For(int64_t needed);
  void Take_Buffer(std::unique_ptr<uint8_t, FreeDeleter> buffer, int32_t bytes);
  void Copy_From(const DynamicBitStreamClass& other);

  std::unique_ptr<uint8_t, FreeDeleter> OwnedBuffer;
  int32_t ByteSize = 0;
};

// Put_Data_64 (value, 64).
bool Put_Int64_To_Stream(BitStreamClass& stream, uint64_t value);

// KWTimeType in a bit stream. The 64-bit form is one 64-bit field; the 32-bit form the
// low word, and 0xFFFFFFFF reads back as KW_TIME_INFINITE. Reads answer false (time
// unchanged) when the bits are not there.
bool Write_Time_64(BitStreamClass& stream, const KWTimeType& time);
bool Read_Time_64(BitStreamClass& stream, KWTimeType& time);
bool Write_Time_32(BitStreamClass& stream, const KWTimeType& time);
bool Read_Time_32(BitStreamClass& stream, KWTimeType& time);

// The calling thread's scratch stream (a default DynamicBitStreamClass made on first
// use); it lives as long as the thread.
DynamicBitStreamClass& Get_Thread_Bit_Stream_Scratch();
