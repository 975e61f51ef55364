// Counted containers in bit streams: an element count of a given width, then the
// elements.
//
// Every read takes the stream, the container, the count width (0..32 bits) and, where
// the table below has one, the element width or the quantiser number; it reads the
// count with Get_Data, reserves room and appends the elements in order. Containers
// are not emptied first.
//
//   Read_Bit_Stream_Vector_UInt32   vector<uint32_t> / vector<int32_t>   Get_Data (e), e 1..32
//   Read_Bit_Stream_Vector_UInt64   vector<uint64_t> / vector<int64_t>   Get_Data_64 (e), e 1..64
//   Read_Bit_Stream_Vector_Float    vector<float>                        Get_Float_Quantized (e)
//   Read_Bit_Stream_Vector_Double   vector<double>                       Get_Double_Quantized (e)
//   Read_Bit_Stream_List_Int32      list<int32_t> / list<uint32_t>       Get_Data (e), e 1..32
//   Read_Bit_Stream_List_Int64      list<int64_t> / list<uint64_t>       Get_Data_64 (e), e 1..64
//   Read_Bit_Stream_String_Set      set<KW_string>                       Get_String
//   Read_Bit_Stream_Wstring_Set     set<KW_wstring>                      Get_Wide_String
//   Read_Bit_Stream_String_Vector   vector<KW_string>                    Get_String
//   Read_Bit_Stream_Wstring_Vector  vector<KW_wstring>                   Get_Wide_String
//   Read_Bit_Stream_UInt64_Vector   vector<uint64_t>, count 32 bits      Get_UInt64
// Write_Bit_Stream_UInt64_Vector writes the last form: the count as 32 bits, then each
// element through Put_Int64_To_Stream.
//
// Results: true when the count and every element were read. A read stops at the first
// element whose bits are not there (the stream reports the read past the end) and
// answers false, keeping the elements appended before it. An element width outside
// the range above, or a quantiser that is unknown or has no bits, answers false before
// anything is read. The room reserved is never more than the bits left in the stream
// can hold, so a hostile count allocates nothing beyond the stream's own size.
//
// Thread safety: that of the stream and the containers (one thread at a time).
#pragma once

#include <cstdint>
#include <list>
#include <set>
#include <type_traits>
#include <vector>

#include "KWFile/BitStream.h"
#include "platform/Types.h"

namespace bit_stream_containers {

template <typename Container>
concept Reservable = requires(Container c) { c.reserve(size_t(1)); };

// Reads the count, reserves room for what `min_element_bits` per element allows, then
// `read_element` (stream, out value) -> bool for each element.
template <typename Container, typename ReadElement>
bool Read_Counted(BitStreamClass& stream, Container& container, int32_t count_bits, int64_t min_element_bits,
                  ReadElement read_element) {
  uint32_t count;
  if (!stream.Get_Data_Checked(count_bits, count)) return false;
  if constexpr (Reservable<Container>) {
    const int64_t fits = stream.Get_Readable_Bits_Left() / (min_element_bits > 0 ? min_element_bits : 1);
    container.reserve(container.size() + size_t(count < fits ? int64_t(count) : fits));
  }
  for (uint32_t i = 0; i < count; ++i) {
    typename Container::value_type value{};
    if (!read_element(stream, value)) return false;
    if constexpr (requires { container.push_back(value); }) {
      container.push_back(std::move(value));
    } else {
      container.insert(std::move(value));
    }
  }
  return true;
}

template <typename Container>
bool Read_Integers(BitStreamClass& stream, Container& container, int32_t count_bits, int32_t element_bits) {
  using Value = typename Container::value_type;
  constexpr int32_t MAX_BITS = sizeof(Value) == 8 ? 64 : 32;
  if (element_bits < 1 || element_bits > MAX_BITS) return false;
  return Read_Counted(stream, container, count_bits, element_bits, [element_bits](BitStreamClass& s, Value& out) {
    if constexpr (MAX_BITS == 64) {
      uint64_t value;
      const bool ok = s.Get_Data_64_Checked(element_bits, value);
      out = Value(value);
      return ok;
    } else {
      uint32_t value;
      const bool ok = s.Get_Data_Checked(element_bits, value);
      out = Value(value);
      return ok;
    }
  });
}

// A quantised element: a read that moves nothing failed (every element has bits).
template <typename Container, typename Read>
bool Read_Quantized(BitStreamClass& stream, Container& container, int32_t count_bits, int32_t quantizer, Read read) {
  BitStreamQuantizerStruct entry;
  if (!Get_Bit_Stream_Quantizer(quantizer, entry) || entry.Bits < 1 || entry.Bits > 32) return false;
  using Value = typename Container::value_type;
  return Read_Counted(stream, container, count_bits, entry.Bits, [&](BitStreamClass& s, Value& out) {
    const int32_t before = s.Get_Read_Bit_Position();
    out = Value(read(s, quantizer));
    return s.Get_Read_Bit_Position() != before;
  });
}

template <typename Container>
bool Read_Strings(BitStreamClass& stream, Container& container, int32_t count_bits) {
  using Value = typename Container::value_type;
  return Read_Counted(stream, container, count_bits, 32, [](BitStreamClass& s, Value& out) {
    if constexpr (std::is_same_v<Value, KW_wstring>) {
      return s.Get_Wide_String(out);
    } else {
      return s.Get_String(out);
    }
  });
}

}  // namespace bit_stream_containers

inline bool Read_Bit_Stream_Vector_UInt32(BitStreamClass& stream, std::vector<uint32_t>& out, int32_t count_bits,
                                          int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_Vector_UInt32(BitStreamClass& stream, std::vector<int32_t>& out, int32_t count_bits,
                                          int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_Vector_UInt64(BitStreamClass& stream, std::vector<uint64_t>& out, int32_t count_bits,
                                          int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_Vector_UInt64(BitStreamClass& stream, std::vector<int64_t>& out, int32_t count_bits,
                                          int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_Vector_Float(BitStreamClass& stream, std::vector<float>& out, int32_t count_bits,
                                         int32_t quantizer) {
  return bit_stream_containers::Read_Quantized(
      stream, out, count_bits, quantizer, [](BitStreamClass& s, int32_t q) { return s.Get_Float_Quantized(q); });
}
inline bool Read_Bit_Stream_Vector_Double(BitStreamClass& stream, std::vector<double>& out, int32_t count_bits,
                                          int32_t quantizer) {
  return bit_stream_containers::Read_Quantized(
      stream, out, count_bits, quantizer, [](BitStreamClass& s, int32_t q) { return s.Get_Double_Quantized(q); });
}
inline bool Read_Bit_Stream_List_Int32(BitStreamClass& stream, std::list<int32_t>& out, int32_t count_bits,
                                       int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_List_Int32(BitStreamClass& stream, std::list<uint32_t>& out, int32_t count_bits,
                                       int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_List_Int64(BitStreamClass& stream, std::list<int64_t>& out, int32_t count_bits,
                                       int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_List_Int64(BitStreamClass& stream, std::list<uint64_t>& out, int32_t count_bits,
                                       int32_t element_bits) {
  return bit_stream_containers::Read_Integers(stream, out, count_bits, element_bits);
}
inline bool Read_Bit_Stream_String_Set(BitStreamClass& stream, std::set<KW_string>& out, int32_t count_bits) {
  return bit_stream_containers::Read_Strings(stream, out, count_bits);
}
inline bool Read_Bit_Stream_Wstring_Set(BitStreamClass& stream, std::set<KW_wstring>& out, int32_t count_bits) {
  return bit_stream_containers::Read_Strings(stream, out, count_bits);
}
inline bool Read_Bit_Stream_String_Vector(BitStreamClass& stream, std::vector<KW_string>& out, int32_t count_bits) {
  return bit_stream_containers::Read_Strings(stream, out, count_bits);
}
inline bool Read_Bit_Stream_Wstring_Vector(BitStreamClass& stream, std::vector<KW_wstring>& out,
                                           int32_t count_bits) {
  return bit_stream_containers::Read_Strings(stream, out, count_bits);
}

// Appends values only while every read succeeds.
inline bool Read_Bit_Stream_UInt64_Vector(BitStreamClass& stream, std::vector<uint64_t>& out) {
  return bit_stream_containers::Read_Counted(stream, out, 32, 64, [](BitStreamClass& s, uint64_t& value) {
    return s.Get_UInt64(value);
  });
}

inline bool Write_Bit_Stream_UInt64_Vector(BitStreamClass& stream, const std::vector<uint64_t>& values) {
  if (values.size() > 0xFFFFFFFFu || !stream.Write_Bits(uint32_t(values.size()), 32)) return false;
  for (uint64_t value : values) {
    if (!Put_Int64_To_Stream(stream, value)) return false;
  }
  return true;
}
