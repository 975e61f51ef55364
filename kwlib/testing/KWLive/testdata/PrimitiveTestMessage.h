// A test message with one member of every primitive kind, its field list and sample
// contents. Used by the primitive tests and the stream fuzz target.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWCore/NameTable.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWLive/SequencePrimitives.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "platform/Types.h"

namespace primitive_test {

// Builds one message and the list of primitives that reads and writes it, to be run with
// Read_Fields and Write_Fields. Make_All_Kinds_Fields turns member addresses into positions
// relative to a message, so one list serves every AllKindsMessage. Records, arrays and the map
// need a second level: their element primitives hold positions relative to one element.
// Fill_Sample sets the contents separately, and the list does not depend on them.
struct HopRecord {
  uint64_t Time = 0;
  KW_string Text;
};

// Where uint32_t is aligned to 4, two bytes of padding follow Small: the struct takes 8 bytes for
// 6 bytes of values, so its memory image is not just its values.
struct PairRecord {
  uint16_t Small = 0;
  uint32_t Large = 0;
};

// A new member also needs a primitive in Make_All_Kinds_Fields, or it is neither written nor read.
// Plain members need an initializer too, because a const object of this type is
// default-constructed there.
struct AllKindsMessage {
  char C = 0;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  int32_t I32Packed = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint32_t U32 = 0;
  uint32_t U32Packed = 0;
  uint64_t U64 = 0;
  // Held in 32 bits, also on platforms where the C++ type long has 64.
  int32_t Long = 0;
  float F = 0;
  double D = 0;
  KW_string Text;
  KW_wstring Wide;
  KW_string Checked;
  int16_t Fixed[4] = {0, 0, 0, 0};
  KWTimeType Stamp;
  std::vector<int32_t> Ints;
  std::vector<int64_t> PackedLongs;
  std::vector<uint32_t> PackedUInts;
  std::vector<double> Doubles;
  std::vector<KW_string> Texts;
  std::vector<KW_wstring> Wides;
  std::vector<NameRefClass> Names;
  std::list<uint16_t> List;
  std::vector<HopRecord> Hops;
  uint8_t Digest[20] = {};
  std::map<uint32_t, int32_t> Map;
  PairRecord Pair;
};

// Rejects texts that contain the byte 0x7F.
inline bool Check_Text(KW_string* text) { return text->find('\x7F') == KW_string::npos; }

inline FieldList Make_All_Kinds_Fields() {
  // Lends only its addresses and is gone on return; the list is later used with other messages.
  const AllKindsMessage m;
  FieldList fields;
  fields.push_back(Create_Char_Primitive(&m, &m.C));
  fields.push_back(Create_Int8_Primitive(&m, &m.I8));
  fields.push_back(Create_Int16_Primitive(&m, &m.I16));
  fields.push_back(Create_Int32_Primitive(&m, &m.I32));
  fields.push_back(Create_Int32_Primitive(&m, &m.I32Packed, true));
  fields.push_back(Create_Int64_Primitive(&m, &m.I64));
  fields.push_back(Create_UInt8_Primitive(&m, &m.U8));
  fields.push_back(Create_UInt16_Primitive(&m, &m.U16));
  fields.push_back(Create_UInt32_Primitive(&m, &m.U32));
  fields.push_back(Create_UInt32_Primitive(&m, &m.U32Packed, true));
  fields.push_back(Create_UInt64_Primitive(&m, &m.U64));
  fields.push_back(Create_Long_Primitive(&m, &m.Long));
  fields.push_back(Create_Float_Primitive(&m, &m.F));
  fields.push_back(Create_Double_Primitive(&m, &m.D));
  fields.push_back(Create_String_Primitive(&m, &m.Text));
  fields.push_back(Create_Wide_String_Primitive(&m, &m.Wide));
  fields.push_back(
      Create_Validated_String_Primitive(&m, &m.Checked, StringValidationDelegate(&Check_Text)));
  // The 4 repeats the array length of Fixed, so the two must change together.
  fields.push_back(Create_Buffer_Primitive(&m, &m.Fixed[0], 4));
  fields.push_back(KWTimeTypePrimitive::Create(&m, &m.Stamp));
  fields.push_back(Create_Vector_Primitive(&m, &m.Ints));
  fields.push_back(Create_Vector_Primitive(&m, &m.PackedLongs, true));
  fields.push_back(Create_Vector_Primitive(&m, &m.PackedUInts, true));
  fields.push_back(Create_Vector_Primitive(&m, &m.Doubles));
  fields.push_back(Create_Vector_Primitive(&m, &m.Texts));
  fields.push_back(Create_Vector_Primitive(&m, &m.Wides));
  fields.push_back(Create_Vector_Primitive(&m, &m.Names));
  fields.push_back(Create_List_Primitive(&m, &m.List));

  const HopRecord hop;
  // Passing the same address twice puts the composite at position 0 of its element. The primitives
  // added next are placed relative to hop, and so fit each record of the vector.
  std::unique_ptr<CompositeProtocolPrimitive> hop_element = Create_Composite_Primitive(&hop, &hop);
  hop_element->Add_Primitive(Create_UInt64_Primitive(&hop, &hop.Time))
      .Add_Primitive(Create_String_Primitive(&hop, &hop.Text));
  // The move leaves hop_element empty, so its primitives must be added before this call.
  fields.push_back(Create_Array_Primitive(
      &m, &m.Hops, std::make_unique<VectorArrayAccessClass<HopRecord>>(), std::move(hop_element)));

  // The arguments 1 and 20 match the one-byte elements and the length of Digest. Two null pointers
  // give the element primitive position 0 within each element.
  fields.push_back(Create_Array_Primitive(&m, &m.Digest,
                                          std::make_unique<FixedArrayAccessClass>(1, 20),
                                          Create_UInt8_Primitive(nullptr, nullptr)));

  using MapAccess = StdMapAccessClass<std::map<uint32_t, int32_t>>;
  std::unique_ptr<CompositeProtocolPrimitive> entry = Create_Composite_Primitive(nullptr, nullptr);
  // With a null base, the member's address is itself the position: the key sits at 0, and the
  // value at Value_Offset() cast to a pointer. That pointer only carries a number and must not be
  // dereferenced.
  entry->Add_Primitive(Create_UInt32_Primitive(nullptr, nullptr, true))
      .Add_Primitive(Create_Int32_Primitive(
          nullptr, reinterpret_cast<const int32_t*>(uintptr_t(MapAccess::Value_Offset())), true));
  fields.push_back(
      Create_Map_Primitive(&m, &m.Map, std::make_unique<MapAccess>(), std::move(entry)));

  fields.push_back(Create_UInt16_UInt32_Primitive(&m, &m.Pair));
  return fields;
}

// Contents that exercise every member; `large` makes the encoding span several segments.
inline void Fill_Sample(AllKindsMessage& m, bool large) {
  m.C = 'c';
  m.I8 = -8;
  m.I16 = -1600;
  m.I32 = -320000;
  m.I32Packed = -5;
  m.I64 = -(int64_t(1) << 40);
  m.U8 = 0xF8;
  m.U16 = 0xF16F;
  m.U32 = 0xF3200000u;
  m.U32Packed = 300;
  m.U64 = 0xF640000000000001ull;
  m.Long = 123456;
  m.F = 1.5f;
  m.D = -2.25;
  m.Text = large ? KW_string(5000, 't') : "text";
  m.Wide = u"wide \u00E9";
  m.Checked = "checked";
  // Elements 1 and 2 are left as they were, so a fresh message ends up with 1, 0, 0, -1.
  m.Fixed[0] = 1;
  m.Fixed[3] = -1;
  m.Stamp = KWTimeType(0x01020304, 0x05);
  m.Ints = {1, -1, 70000};
  m.PackedLongs = {-2, int64_t(1) << 62};
  // 127 is the largest value that fits in 7 bits and 128 the first that does not; the ends of the
  // 32-bit range are here too.
  m.PackedUInts = {0, 127, 128, 0xFFFFFFFF};
  m.Doubles = {0.5, -0.25};
  // Keeps the two values just assigned and appends 1198 times 3.0, which makes 9600 bytes of
  // doubles in memory.
  if (large) m.Doubles.resize(1200, 3.0);
  m.Texts = {"a", "", large ? KW_string(4500, 'x') : "xyz"};
  m.Wides = {u"w", u""};
  m.Names = {NameRefClass(std::string_view("ab")), NameRefClass()};
  m.List = {1, 2, 3};
  m.Hops = {{7, "first"}, {8, ""}};
  // The products run from 0 to 209, so the cast loses nothing and all twenty bytes differ, which
  // exposes a shifted or swapped element.
  for (int i = 0; i < 20; ++i) m.Digest[i] = uint8_t(i * 11);
  m.Map = {{1, -1}, {300, 70000}};
  m.Pair = {7, 9};
}

}  // namespace primitive_test
