// Arbitrary bytes read as a bit stream through every read form, untagged, tag-detecting
// and tagged, over the caller's exact-size buffer and over a growable stream loaded the
// way a received message loads one. The operations and their widths come from the
// input itself. Checks: positions stay within the stream, failed reads move nothing
// they should not, outputs never overrun (exact-size buffers), and what is read
// writes back to the same bits.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <set>
#include <vector>

#include "KWCore/Assert.h"
#include "KWFile/BitStream.h"
#include "KWFile/BitStreamContainers.h"
#include "driver/QuietAsserts.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The operation script: bytes of the input taken from its end, so the stream content
// and the script overlap as little as possible.
struct Script {
  const uint8_t* Data;
  size_t Size;
  // Starting offset from the end of the input; callers pass different values so that their passes
  // do not begin with the same operation.
  size_t At = 0;
  // Wraps round when the input is used up: with Size 3 the bytes come as Data[2], Data[1],
  // Data[0], then Data[2] again. The script therefore never ends by itself, and empty input yields
  // 0, which also avoids a modulo by zero.
  uint8_t Next() {
    if (Size == 0) return 0;
    const uint8_t b = Data[Size - 1 - (At % Size)];
    ++At;
    return b;
  }
  int32_t Width(int32_t max) { return int32_t(Next() % (max + 4)) - 2; }  // -2 .. max + 1
};

void Check_Positions(const BitStreamClass& s) {
  Check(s.Get_Read_Bit_Position() >= 0 && s.Get_Read_Bit_Position() <= s.Get_Readable_Bits());
}

// Performs one operation picked by the next script byte. The position and the bits left are taken
// beforehand, since the checks compare the result with the state before the read.
void Read_One(BitStreamClass& s, Script& script) {
  const int32_t before = s.Get_Read_Bit_Position();
  const int32_t left = s.Get_Readable_Bits_Left();
  switch (script.Next() % 20) {
    case 0: {
      const int32_t w = script.Width(32);
      uint32_t v;
      const bool ok = s.Get_Data_Checked(w, v);
      // v starts uninitialised, so a failed read has to have stored the 0 itself.
      if (!ok) Check(v == 0);
      if (ok && !s.Is_Tag_Detect()) Check(s.Get_Read_Bit_Position() == before + w);
      break;
    }
    case 1: {
      const int32_t w = script.Width(64);
      uint64_t v;
      const bool ok = s.Get_Data_64_Checked(w, v);
      // Nothing may be set above the requested width: for w = 5 the value is at most 31. Width 64
      // is left out because shifting a 64-bit value by 64 is undefined.
      if (ok && w < 64) Check((v >> w) == 0);
      if (!ok && !s.Is_Tag_Detect()) Check(s.Get_Read_Bit_Position() == before);
      break;
    }
    case 2: {
      uint64_t v;
      s.Get_Tagged_Data(v);
      break;
    }
    case 3: {
      uint64_t v;
      const bool ok = s.Get_UInt64(v);
      // A failure is required to leave the position alone only when fewer than 64 bits were left.
      if (!ok && left < 64) Check(s.Get_Read_Bit_Position() == before);
      break;
    }
    case 4: {
      // Gives -20 to 745 bits. The buffer is rounded up to whole bytes, so a script byte of 10
      // asks for 10 bits and gets 2 bytes.
      const int32_t bits = int32_t(script.Next()) * 3 - 20;
      std::vector<uint8_t> out(bits > 0 ? size_t(bits + 7) / 8 : 0);
      s.Get_Bit_Buffer(out.empty() ? nullptr : out.data(), bits);
      break;
    }
    case 5: {
      const int32_t count = int32_t(script.Next() % 40) - 2;
      std::vector<uint8_t> out(count > 0 ? size_t(count) : 0);
      const bool ok = s.Get_Bytes_Aligned(out.empty() ? nullptr : out.data(), count);
      if (!ok) Check(s.Get_Read_Bit_Position() == before);
      break;
    }
    case 6: {
      KW_string text;
      // Each character costs 8 bits, so a text longer than the bits left beforehand was not read
      // from the stream. The product is 64-bit so that it cannot overflow.
      if (s.Get_String(text)) Check(int64_t(text.size()) * 8 <= left);
      break;
    }
    case 7: {
      const int32_t size = int32_t(script.Next() % 12);
      std::vector<char> out(static_cast<size_t>(size));
      // Success needs a terminator inside the buffer, so a read into size 0 has to fail.
      if (s.Get_String(out.empty() ? nullptr : out.data(), size)) Check(memchr(out.data(), 0, out.size()) != nullptr);
      break;
    }
    case 8: {
      KW_wstring text;
      if (s.Get_Wide_String(text)) Check(int64_t(text.size()) * 16 <= left);
      break;
    }
    case 9: {
      const int32_t size = int32_t(script.Next() % 12);
      std::vector<char16_t> out(static_cast<size_t>(size));
      s.Get_Wide_String(out.empty() ? nullptr : out.data(), size);
      break;
    }
    case 10: {
      // Gives -1 to 3 while the installed table has entries 0 to 2, so both an index below it and
      // one past it are tried.
      const int32_t q = int32_t(script.Next() % 5) - 1;
      float f;
      double d;
      s.Get_Float_Quantized(q);
      s.Get_Float_Quantized(f, q);
      s.Get_Double_Quantized(q);
      s.Get_Double_Quantized(d, q);
      float v[4];
      s.Get_Vector2_Quantized(v, q);
      s.Get_Vector3_Quantized(v, q);
      s.Get_Vector4_Quantized(v, q);
      break;
    }
    case 11: {
      KWTimeType t;
      Read_Time_64(s, t);
      Read_Time_32(s, t);
      break;
    }
    case 12:
      s.Push_Read_Position();
      break;
    // Pushes and pops are scripted independently, so a pop may come with no push before it.
    case 13:
      s.Pop_Read_Position();
      break;
    case 14: {
      std::vector<uint32_t> u;
      std::vector<int32_t> i;
      std::vector<uint64_t> w;
      Read_Bit_Stream_Vector_UInt32(s, u, script.Width(32), script.Width(32));
      Read_Bit_Stream_Vector_UInt32(s, i, script.Width(32), script.Width(32));
      Read_Bit_Stream_Vector_UInt64(s, w, script.Width(32), script.Width(64));
      // left dates from before the first of these reads, so it bounds them all: a count found in
      // the input cannot grow a container past what the stream could hold.
      Check(u.size() <= size_t(left) + 1 && w.size() <= size_t(left) + 1);
      break;
    }
    case 15: {
      std::list<int32_t> l;
      std::list<uint64_t> lw;
      Read_Bit_Stream_List_Int32(s, l, script.Width(32), script.Width(32));
      Read_Bit_Stream_List_Int64(s, lw, script.Width(32), script.Width(64));
      Check(l.size() <= size_t(left) + 1 && lw.size() <= size_t(left) + 1);
      break;
    }
    case 16: {
      std::vector<float> f;
      std::vector<double> d;
      Read_Bit_Stream_Vector_Float(s, f, script.Width(32), int32_t(script.Next() % 5) - 1);
      Read_Bit_Stream_Vector_Double(s, d, script.Width(32), int32_t(script.Next() % 5) - 1);
      break;
    }
    case 17: {
      std::set<KW_string> set;
      std::vector<KW_wstring> wide;
      Read_Bit_Stream_String_Set(s, set, script.Width(32));
      Read_Bit_Stream_Wstring_Vector(s, wide, script.Width(32));
      break;
    }
    case 18: {
      std::set<KW_wstring> set;
      std::vector<KW_string> strings;
      Read_Bit_Stream_Wstring_Set(s, set, script.Width(32));
      Read_Bit_Stream_String_Vector(s, strings, script.Width(32));
      break;
    }
    // Reached for remainder 19 only.
    default: {
      std::vector<uint64_t> v;
      Read_Bit_Stream_UInt64_Vector(s, v);
      Check(v.size() * 64 <= size_t(left));
      break;
    }
  }
  Check_Positions(s);
}

void Read_All(BitStreamClass& s, Script& script) {
  // The cap of 48 is needed because failed reads may consume nothing and a pop may move the
  // position back, so the bits left alone would not end the loop.
  for (int i = 0; i < 48 && s.Get_Readable_Bits_Left() > 0; ++i) Read_One(s, script);
}

// What is read untagged writes back to the same bits.
void Check_Write_Back(const uint8_t* data, size_t size, Script& script) {
  BitStreamClass reader(const_cast<uint8_t*>(data), int32_t(size * 8));
  DynamicBitStreamClass writer;
  while (reader.Get_Readable_Bits_Left() > 0) {
    // At least 1 bit is taken each time, so the loop ends. With 8 bits left, a script byte of 20
    // asks for 21 and gets 8.
    const int32_t w = std::min<int32_t>(1 + script.Next() % 64, reader.Get_Readable_Bits_Left());
    const uint64_t v = reader.Get_Data_64(w);
    Check(writer.Put_Data_64(v, w));
  }
  std::vector<uint8_t> back(size);
  Check(writer.Copy_Written_Bytes(back.data(), int32_t(back.size())) == int32_t(size));
  Check(size == 0 || memcmp(back.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  const BitStreamQuantizerStruct table[] = {
      {-1.0f, 1.0f, 0.01f, 8, false},
      {0.0f, 0.0f, 0.0f, 32, true},
      {0.0f, 1.0f, 0.0f, 0, false},
  };
  Set_Bit_Stream_Quantizer_Table(table, 3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t empty = 0;
  uint8_t* bytes = size == 0 ? &empty : const_cast<uint8_t*>(data);  // reads never write
  for (int mode = 0; mode < 3; ++mode) {
    // Mode 0 sets neither stream flag, mode 1 the first and mode 2 both.
    Script script{data, size, size_t(mode)};
    BitStreamClass stream(bytes, int32_t(size * 8), mode > 0, mode == 2);
    Read_All(stream, script);
  }
  {
    // Loaded as a received bit-stream field: resized to the bit count, then the bytes.
    Script script{data, size, 7};
    // Drops 0 to 7 bits so that the stream can end inside a byte: 3 bytes with data[0] = 5 give 19
    // bits, which still take 3 bytes. Non-empty input keeps at least 1 bit.
    const int32_t bits = size == 0 ? 0 : int32_t(size * 8) - (data[0] & 7);
    DynamicBitStreamClass stream(0, 0, (size > 1 && (data[1] & 1)));
    Check(stream.Resize_Buffer(bits));
    stream.Clear();
    stream.Set_Read_Bit_Position(0);
    if (bits > 0) memcpy(stream.Get_Buffer_Ptr(), data, size_t(stream.Get_Buffer_Size()));
    // The memcpy moves no position, so the write position is set by hand to mark the copied bits
    // as written before they are read.
    stream.Set_Write_Bit_Position(bits);
    Read_All(stream, script);
  }
  {
    Script script{data, size, 3};
    Check_Write_Back(size == 0 ? &empty : data, size, script);
  }
  return 0;
}
