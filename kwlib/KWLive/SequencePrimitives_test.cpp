/*
 * Checks the wire form, definition bytes and failure behaviour of the primitives that carry
 * vectors, lists, arrays, maps and composites. A primitive is built from a base address and a
 * member address taken in one sample object, then run on other objects of the same type, so what
 * matters is the distance between the two addresses. Sequences go out as a varint count followed
 * by the elements, while a composite writes its parts in the order they were added. Writes are
 * compared with literal bytes, and reads go into a fresh object so that leftovers can't hide a
 * mistake. Broken input must make the read fail, and where an assert is expected a recorder has to
 * be alive before the call.
 */
#include "KWLive/SequencePrimitives.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;

namespace {

// On the wire a hop takes eight bytes of time, then a varint text length and the text, so the
// smallest one is 9 bytes: 8 plus a zero length byte.
struct Hop {
  uint64_t Time = 0;
  KW_string Text;
};

// Alignment puts B at offset 4, leaving two bytes of padding after A that must not reach the wire.
struct Pair16_32 {
  uint16_t A = 0;
  uint32_t B = 0;
};

// A shared record for most of the tests. One instance supplies the addresses a primitive is built
// from; separate instances hold the data written and the data read back.
struct Sequences {
  std::vector<int32_t> Ints;
  std::vector<uint32_t> UInts;
  std::vector<int64_t> Longs;
  std::vector<uint64_t> ULongs;
  std::vector<double> Doubles;
  std::vector<std::array<uint8_t, 16>> Blocks;
  std::vector<KW_string> Texts;
  std::vector<KW_wstring> Wides;
  std::vector<NameRefClass> Names;
  std::list<uint16_t> List;
  std::vector<Hop> Hops;
  uint8_t Digest[20] = {};
  std::map<uint32_t, int32_t> Map;
  Pair16_32 Pair;
  uint8_t Raw[16] = {};
};

// Builds the expected definition of a vector of plain numbers or blocks: the name, the packed
// flag, then the element width as four little-endian bytes. Only the low byte of the width is
// kept, so it must stay below 256; a width of 16 gives 16, 0, 0, 0.
Bytes Vector_Definition(uint8_t flag, uint32_t width) {
  return Text_Bytes("VectorProtocolPrimative", {flag, uint8_t(width), 0, 0, 0});
}

// The hop record's element: a composite of the time and the text.
MsgProtocolPrimitivePtr Hop_Element() {
  // This local only lends its addresses. The element outlives it and is applied to other hops, so
  // nothing may read through these pointers later.
  const Hop hop;
  std::unique_ptr<CompositeProtocolPrimitive> element = Create_Composite_Primitive(&hop, &hop);
  element->Add_Primitive(Create_UInt64_Primitive(&hop, &hop.Time))
      .Add_Primitive(Create_String_Primitive(&hop, &hop.Text));
  // Ownership passes to the caller as the base primitive type.
  return element;
}

// The array access describes 20 elements of one byte each. The element primitive gets a null base
// and a null member, which is offset 0, because the array hands it the address of the element
// itself.
MsgProtocolPrimitivePtr Digest_Primitive(const Sequences& s) {
  return Create_Array_Primitive(&s, &s.Digest, std::make_unique<FixedArrayAccessClass>(1, 20),
                                Create_UInt8_Primitive(nullptr, nullptr));
}

// An entry is read and written as a composite of key and value placed inside the map's own pair
// type. The key sits at offset 0, and the value's offset is passed as if it were a pointer, since
// subtracting the null base leaves just that number.
MsgProtocolPrimitivePtr Map_Primitive(const Sequences& s) {
  using Access = StdMapAccessClass<std::map<uint32_t, int32_t>>;
  std::unique_ptr<CompositeProtocolPrimitive> entry = Create_Composite_Primitive(nullptr, nullptr);
  entry->Add_Primitive(Create_UInt32_Primitive(nullptr, nullptr))
      .Add_Primitive(Create_Int32_Primitive(
          nullptr, reinterpret_cast<const int32_t*>(uintptr_t(Access::Value_Offset()))));
  return Create_Map_Primitive(&s, &s.Map, std::make_unique<Access>(), std::move(entry));
}

// A map access object over a set of ints that counts its scratch elements.
class CountingSetAccess : public MapAccessClass {
 public:
  // Ownership leaves the unique_ptr here as a bare pointer, so each call must be matched by one
  // Destroy_Element call or the integer leaks.
  void* Create_Element() const override {
    ++Created;
    return std::make_unique<int32_t>(0).release();
  }
  void Destroy_Element(void* element) const override {
    ++Destroyed;
    // Taking the pointer back into a unique_ptr frees it at the end of the scope. The cast must
    // name the type Create_Element allocated.
    std::unique_ptr<int32_t> owned(static_cast<int32_t*>(element));
  }
  const void* Next_Element(const void* member, const void* element) const override {
    const std::set<int32_t>& set = *static_cast<const std::set<int32_t>*>(member);
    // A null element asks for the first entry. Otherwise upper_bound finds the first value
    // strictly greater, so the walk moves on even if the pointer refers to a copy and not to the
    // set's own node: in {5, 6, 9}, passing 6 gives 9.
    auto next = element == nullptr ? set.begin() : set.upper_bound(*static_cast<const int32_t*>(element));
    // Null marks the end of the walk, and an empty set gives it on the first call.
    return next == set.end() ? nullptr : &*next;
  }
  uint32_t Get_Count(const void* member) const override {
    return uint32_t(static_cast<const std::set<int32_t>*>(member)->size());
  }
  void Insert_Element(void* member, const void* element) const override {
    static_cast<std::set<int32_t>*>(member)->insert(*static_cast<const int32_t*>(element));
  }
  // The counters are mutable because the interface's create and destroy calls are const.
  mutable int Created = 0;
  mutable int Destroyed = 0;
};

}  // namespace

TEST(SequencePrimitives, EmptySequencesAreOneZeroByte) {
  Sequences s;
  MsgProtocolPrimitivePtr primitives[] = {
      Create_Vector_Primitive(&s, &s.Ints),
      Create_Vector_Primitive(&s, &s.Texts),
      Create_Vector_Primitive(&s, &s.Names),
      Create_List_Primitive(&s, &s.List),
      Create_Array_Primitive(&s, &s.Hops, std::make_unique<VectorArrayAccessClass<Hop>>(),
                             Hop_Element()),
      Map_Primitive(s),
  };
  // Each kind is tried in both directions. Writing the result again after the read shows that a
  // zero count leaves the member empty, without needing a comparison for each member type.
  for (const MsgProtocolPrimitivePtr& primitive : primitives) {
    Sequences empty;
    EXPECT_EQ(Wire_Of(*primitive, &empty), (Bytes{0x00}));
    MsgStreamClass stream = Stream_Of({0x00});
    Sequences back;
    EXPECT_TRUE(primitive->Read(&back, stream));
    EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
    EXPECT_EQ(Wire_Of(*primitive, &back), (Bytes{0x00}));
  }
}

TEST(SequencePrimitives, VectorWireFormsAndDefinitions) {
  Sequences s;
  Sequences m;
  m.Ints = {1, -1};
  MsgProtocolPrimitivePtr raw = Create_Vector_Primitive(&s, &s.Ints);
  MsgProtocolPrimitivePtr packed = Create_Vector_Primitive(&s, &s.Ints, true);
  // The unpacked form is the count followed by four little-endian bytes per element. The packed
  // form below is zigzag varints, where 1 becomes 2 and -1 becomes 1, so two elements shrink from
  // eight bytes to two.
  EXPECT_EQ(Wire_Of(*raw, &m), (Bytes{0x02, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Wire_Of(*packed, &m), (Bytes{0x02, 0x02, 0x01}));
  EXPECT_EQ(Definition_Of(*raw), Vector_Definition(0, 4));
  EXPECT_EQ(Definition_Of(*packed), Vector_Definition(1, 4));

  // Unsigned elements are packed without zigzag: 300 is 0x2C with the continuation bit set, giving
  // 0xAC, then 2. The signed -2 is zigzagged to 3. A value with bit 63 set needs ten varint bytes,
  // which with the count makes 11.
  m.UInts = {300};
  m.Longs = {-2};
  m.ULongs = {uint64_t(1) << 63};
  EXPECT_EQ(Wire_Of(*Create_Vector_Primitive(&s, &s.UInts, true), &m), (Bytes{0x01, 0xAC, 0x02}));
  EXPECT_EQ(Wire_Of(*Create_Vector_Primitive(&s, &s.Longs, true), &m), (Bytes{0x01, 0x03}));
  EXPECT_EQ(Wire_Of(*Create_Vector_Primitive(&s, &s.ULongs, true), &m).size(), 11u);
  EXPECT_EQ(Definition_Of(*Create_Vector_Primitive(&s, &s.Doubles)), Vector_Definition(0, 8));
  EXPECT_EQ(Definition_Of(*Create_Vector_Primitive(&s, &s.Blocks)), Vector_Definition(0, 16));
  // A double vector with the flag records it but stays a block.
  m.Doubles = {1.0};
  EXPECT_EQ(Wire_Of(*Create_Vector_Primitive(&s, &s.Doubles, true), &m).size(), 9u);
  EXPECT_EQ(Definition_Of(*Create_Vector_Primitive(&s, &s.Doubles, true)), Vector_Definition(1, 8));

  m.Texts = {"a", ""};
  MsgProtocolPrimitivePtr texts = Create_Vector_Primitive(&s, &s.Texts);
  EXPECT_EQ(Wire_Of(*texts, &m), (Bytes{0x02, 0x01, 'a', 0x00}));
  EXPECT_EQ(Definition_Of(*texts), Text_Bytes("VectorProtocolPrimativeKW_string", {0, 1, 0, 0, 0}));

  m.Wides = {u"a"};
  MsgProtocolPrimitivePtr wides = Create_Vector_Primitive(&s, &s.Wides);
  // The length of a wide text is in bytes, not characters: one 16-bit unit gives a length of 2.
  EXPECT_EQ(Wire_Of(*wides, &m), (Bytes{0x01, 0x02, 'a', 0x00}));
  EXPECT_EQ(Definition_Of(*wides), Text_Bytes("VectorProtocolPrimativeKW_wstring", {0, 1, 0, 0, 0}));

  m.Names = {NameRefClass(std::string_view("ab")), NameRefClass()};
  MsgProtocolPrimitivePtr names = Create_Vector_Primitive(&s, &s.Names);
  EXPECT_EQ(Wire_Of(*names, &m), (Bytes{0x02, 0x02, 'a', 'b', 0x00}));
  EXPECT_EQ(Definition_Of(*names), Text_Bytes("VectorProtocolPrimativeNameRefClass", {0}));
  Sequences back;
  MsgStreamClass stream = Stream_Of({0x02, 0x02, 'a', 'b', 0x00});
  ASSERT_TRUE(names->Read(&back, stream));
  ASSERT_EQ(back.Names.size(), 2u);
  EXPECT_EQ(back.Names[0], NameRefClass(std::string_view("ab")));
  // An empty text in the stream comes back as the null name, so the default-constructed name
  // written above survives the trip.
  EXPECT_TRUE(back.Names[1].Is_Null());

  // A wide name goes out as the empty text.
  m.Names = {NameRefClass(std::u16string_view(u"wide"))};
  EXPECT_EQ(Wire_Of(*names, &m), (Bytes{0x01, 0x00}));
}

// Text elements carry their length as a full varint, while name lengths are limited to 16 bits.
// The same 70000 characters are put through both to show the difference.
TEST(SequencePrimitives, VectorStringElementsKeepFullLengthsButNamesAreCut) {
  Sequences s;
  Sequences m;
  m.Texts = {KW_string(70000, 't')};
  const Bytes wire = Wire_Of(*Create_Vector_Primitive(&s, &s.Texts), &m);
  EXPECT_EQ(wire.size(), 1u + 3u + 70000u);  // 70000 as a three-byte varint

  // The recorder must exist before the write below, since that write is what raises the assert.
  AssertRecorder recorder;
  m.Names = {NameRefClass(std::string_view(KW_string(70000, 'n')))};
  const Bytes names = Wire_Of(*Create_Vector_Primitive(&s, &s.Names), &m);
  // Only the low 16 bits of the length survive: 70000 - 65536 = 4464. That takes a two-byte
  // varint, and just 4464 characters follow it, so the length and the data still agree.
  EXPECT_EQ(names.size(), 1u + 2u + 4464u);
  EXPECT_EQ(recorder.Count("length <= 0xFFFF"), 1u);
}

// The list's definition is its name alone, with no flag or width after it, though its elements are
// still raw two-byte values in little-endian order.
TEST(SequencePrimitives, ListOfRawElements) {
  Sequences s;
  MsgProtocolPrimitivePtr list = Create_List_Primitive(&s, &s.List);
  EXPECT_EQ(Definition_Of(*list), Text_Bytes("ListProtocolPrimative"));
  Sequences m;
  m.List = {1, 2};
  EXPECT_EQ(Wire_Of(*list, &m), (Bytes{0x02, 0x01, 0x00, 0x02, 0x00}));
  Sequences back;
  MsgStreamClass stream = Stream_Of({0x03, 5, 0, 6, 0, 7, 0});
  ASSERT_TRUE(list->Read(&back, stream));
  EXPECT_EQ(back.List, (std::list<uint16_t>{5, 6, 7}));
}

TEST(SequencePrimitives, FixedArrayAccessOverTwentyBytes) {
  Sequences s;
  MsgProtocolPrimitivePtr digest = Digest_Primitive(s);
  EXPECT_EQ(Definition_Of(*digest),
            Text_Bytes("ArrayProtocolPrimitiveNumericProtocolPrimative", {0, 1, 0, 0, 0}));
  Sequences m;
  for (int i = 0; i < 20; ++i) m.Digest[i] = uint8_t(0xA0 + i);
  const Bytes wire = Wire_Of(*digest, &m);
  ASSERT_EQ(wire.size(), 21u);
  // The count is written even though the array's size is fixed: 0x14 is 20. The last data byte is
  // 0xA0 + 19 = 0xB3.
  EXPECT_EQ(wire[0], 0x14);
  EXPECT_EQ(wire[20], 0xB3);
  Sequences back;
  MsgStreamClass stream = Stream_Of(wire);
  ASSERT_TRUE(digest->Read(&back, stream));
  EXPECT_EQ(std::memcmp(back.Digest, m.Digest, 20), 0);
}

// A fixed array can't be resized, so a count other than 20 has to be refused before any element is
// stored. The refusal is reported as a non-fatal assert as well as a false result.
TEST(SequencePrimitives, FixedArrayRefusesOtherCountsWithoutWriting) {
  Sequences s;
  MsgProtocolPrimitivePtr digest = Digest_Primitive(s);
  for (uint8_t count : {0, 1, 19, 21}) {
    SCOPED_TRACE(int(count));
    Bytes wire{count};
    // With 40 bytes behind the count, even 21 elements would fit, so a failed read can only be due
    // to the count and not to a lack of data.
    wire.resize(1 + 40, 0xEE);  // enough bytes for any of the counts
    Sequences m;
    // The marker differs from both zero and the 0xEE filler, so clearing the array or storing an
    // element would show up in the checks below.
    m.Digest[0] = 0x55;
    AssertRecorder recorder;
    MsgStreamClass stream = Stream_Of(wire);
    EXPECT_FALSE(digest->Read(&m, stream));
    ASSERT_EQ(recorder.Count("Size == new_size"), 1u);
    EXPECT_FALSE(recorder.Asserts()[0].Fatal);
    EXPECT_EQ(recorder.Asserts()[0].Mask, NETWORK_FACILITY);
    EXPECT_EQ(m.Digest[0], 0x55);
    EXPECT_EQ(m.Digest[1], 0x00);
  }
}

TEST(SequencePrimitives, ArrayOfRecordsRoundTrip) {
  Sequences s;
  MsgProtocolPrimitivePtr hops = Create_Array_Primitive(
      &s, &s.Hops, std::make_unique<VectorArrayAccessClass<Hop>>(), Hop_Element());
  // The array's definition is its name followed by its element's full definition, which for a
  // composite is its own name and then those of its parts in order. A change to the hop's fields
  // therefore changes these bytes.
  EXPECT_EQ(Definition_Of(*hops),
            Text_Bytes("ArrayProtocolPrimitiveCompositeProtocolPrimitive") +
                Text_Bytes("NumericProtocolPrimative", {0, 8, 0, 0, 0}) +
                Text_Bytes("StringProtocolPrimative", {1, 0, 0, 0}));
  Sequences m;
  m.Hops = {{7, "one"}, {0x0102030405060708ull, ""}, {9, KW_string(5000, 'h')}};
  MsgStreamClass stream;
  hops->Write(&m, stream);
  // The same stream is read further down, so taking this copy must not move its read position.
  const Bytes wire = Bytes_Of(stream);
  EXPECT_EQ(wire[0], 0x03);
  EXPECT_EQ(wire[1], 0x07);  // the first time, then its text
  // The count is byte 0 and the time fills bytes 1 to 8, which puts the length of "one" at byte 9.
  EXPECT_EQ(wire[9], 0x03);
  Sequences back;
  ASSERT_TRUE(hops->Read(&back, stream));
  ASSERT_EQ(back.Hops.size(), 3u);
  EXPECT_EQ(back.Hops[1].Time, m.Hops[1].Time);
  EXPECT_EQ(back.Hops[2].Text, m.Hops[2].Text);
}

TEST(SequencePrimitives, MapThroughAScratchElementPerEntry) {
  Sequences s;
  auto access = std::make_unique<CountingSetAccess>();
  // Kept because the access object is moved into the primitive next. The pointer is good for as
  // long as that primitive lives.
  const CountingSetAccess* counter = access.get();
  std::set<int32_t> member;
  // Base and member are the same address, so the offset is 0 and the set itself is passed to Read
  // in place of a record.
  MsgProtocolPrimitivePtr map =
      Create_Map_Primitive(&member, &member, std::move(access), Create_Int32_Primitive(nullptr, nullptr));
  EXPECT_EQ(Definition_Of(*map),
            Text_Bytes("MapProtocolPrimitiveNumericProtocolPrimative", {0, 4, 0, 0, 0}));
  MsgStreamClass stream = Stream_Of({0x03, 5, 0, 0, 0, 6, 0, 0, 0, 9, 0, 0, 0});
  ASSERT_TRUE(map->Read(&member, stream));
  EXPECT_EQ(member, (std::set<int32_t>{5, 6, 9}));
  // Each entry is read into its own scratch element, inserted into the set, and then freed. Equal
  // counts show that none is leaked or shared between entries.
  EXPECT_EQ(counter->Created, 3);
  EXPECT_EQ(counter->Destroyed, 3);
  EXPECT_EQ(Wire_Of(*map, &member), (Bytes{0x03, 5, 0, 0, 0, 6, 0, 0, 0, 9, 0, 0, 0}));

  // A failing element still frees the scratch element (zigzag elements: one byte each
  // at least, so the count passes and the second element runs out).
  auto packed_access = std::make_unique<CountingSetAccess>();
  const CountingSetAccess* packed_counter = packed_access.get();
  MsgProtocolPrimitivePtr packed = Create_Map_Primitive(
      &member, &member, std::move(packed_access), Create_Int32_Primitive(nullptr, nullptr, true));
  std::set<int32_t> other;
  // The count of 2 is accepted because two bytes remain. 0x0A is zigzag for 5, which is inserted;
  // 0x80 promises another byte that isn't there, so the second element fails.
  MsgStreamClass short_data = Stream_Of({0x02, 0x0A, 0x80});
  EXPECT_FALSE(packed->Read(&other, short_data));
  // Entries read before the failure stay in the container. A failed read is not rolled back, so
  // callers must not assume the member is unchanged.
  EXPECT_EQ(other, (std::set<int32_t>{5}));
  EXPECT_EQ(packed_counter->Created, 2);
  EXPECT_EQ(packed_counter->Destroyed, 2);
}

// Element reads leave an empty string's member as it was, so every entry and element
// must start from a fresh one: an empty member between full ones reads back empty.
TEST(SequencePrimitives, EmptyMembersBetweenFullOnesReadBackEmpty) {
  using TextMap = std::map<uint32_t, KW_string>;
  using WideMap = std::map<uint32_t, KW_wstring>;
  using HopMap = std::map<uint32_t, Hop>;
  struct Record {
    TextMap Texts;
    WideMap Wides;
    HopMap Hops;
    std::vector<KW_string> Strings;
    std::vector<KW_wstring> WideStrings;
    std::vector<Hop> HopVector;
    std::list<uint16_t> List;
    // These three texts are offset from this inner struct and not from the record, so the
    // composite that holds them has to supply the inner struct's own offset.
    struct {
      KW_string A, B, C;
    } Three;
  };
  // Never filled: it only provides the addresses from which the offsets below are taken.
  const Record r;
  auto text_map = [&]() {
    using Access = StdMapAccessClass<TextMap>;
    std::unique_ptr<CompositeProtocolPrimitive> entry = Create_Composite_Primitive(nullptr, nullptr);
    entry->Add_Primitive(Create_UInt32_Primitive(nullptr, nullptr))
        .Add_Primitive(Create_String_Primitive(
            nullptr, reinterpret_cast<const KW_string*>(uintptr_t(Access::Value_Offset()))));
    return Create_Map_Primitive(&r, &r.Texts, std::make_unique<Access>(), std::move(entry));
  };
  auto wide_map = [&]() {
    using Access = StdMapAccessClass<WideMap>;
    std::unique_ptr<CompositeProtocolPrimitive> entry = Create_Composite_Primitive(nullptr, nullptr);
    entry->Add_Primitive(Create_UInt32_Primitive(nullptr, nullptr))
        .Add_Primitive(Create_Wide_String_Primitive(
            nullptr, reinterpret_cast<const KW_wstring*>(uintptr_t(Access::Value_Offset()))));
    return Create_Map_Primitive(&r, &r.Wides, std::make_unique<Access>(), std::move(entry));
  };
  auto hop_map = [&]() {
    using Access = StdMapAccessClass<HopMap>;
    const uint32_t value = Access::Value_Offset();
    const Hop* hop = reinterpret_cast<const Hop*>(uintptr_t(value));
    std::unique_ptr<CompositeProtocolPrimitive> entry = Create_Composite_Primitive(nullptr, nullptr);
    entry->Add_Primitive(Create_UInt32_Primitive(nullptr, nullptr))
        .Add_Primitive(Create_UInt64_Primitive(nullptr, &hop->Time))
        .Add_Primitive(Create_String_Primitive(nullptr, &hop->Text));
    return Create_Map_Primitive(&r, &r.Hops, std::make_unique<Access>(), std::move(entry));
  };
  FieldList fields;
  fields.push_back(text_map());
  fields.push_back(wide_map());
  fields.push_back(hop_map());
  fields.push_back(Create_Vector_Primitive(&r, &r.Strings));
  fields.push_back(Create_Vector_Primitive(&r, &r.WideStrings));
  fields.push_back(Create_Array_Primitive(&r, &r.HopVector, std::make_unique<VectorArrayAccessClass<Hop>>(),
                                          Hop_Element()));
  fields.push_back(Create_List_Primitive(&r, &r.List));
  // Offsets add up in two steps: this composite moves from the record to Three, and its parts then
  // move from Three to A, B and C.
  std::unique_ptr<CompositeProtocolPrimitive> three = Create_Composite_Primitive(&r, &r.Three);
  three->Add_Primitive(Create_String_Primitive(&r.Three, &r.Three.A))
      .Add_Primitive(Create_String_Primitive(&r.Three, &r.Three.B))
      .Add_Primitive(Create_String_Primitive(&r.Three, &r.Three.C));
  fields.push_back(std::move(three));

  Record m;
  // Empty texts follow short, long and other empty ones, so a buffer reused between entries would
  // show as a stale value. For instance, key 2 would come back as "abc" if the element of key 1
  // were kept.
  m.Texts = {{1, "abc"}, {2, ""}, {3, "x"}, {4, ""}, {5, ""}, {6, KW_string(1100, 'y')}, {7, ""}};
  m.Wides = {{1, u"abc"}, {2, u""}, {3, u"x"}, {4, u""}};
  m.Hops = {{1, {7, "one"}}, {2, {0, ""}}, {3, {9, "three"}}, {4, {0, ""}}};
  m.Strings = {"abc", "", "x", "", ""};
  m.WideStrings = {u"abc", u"", u"x", u""};
  m.HopVector = {{7, "one"}, {0, ""}, {9, "three"}, {0, ""}};
  m.List = {5, 0, 6, 0};
  m.Three.A = "first";
  m.Three.C = "third";

  MsgStreamClass stream;
  // All the fields share one stream with nothing between them, so a field that reads too much or
  // too little also upsets the ones after it.
  Write_Fields(fields, &m, stream);
  {
    Record back;
    ASSERT_TRUE(Read_Fields(fields, &back, stream).ok());
    EXPECT_EQ(back.Texts, m.Texts);
    EXPECT_EQ(back.Wides, m.Wides);
    // Sizes are compared before the loop because back.Hops[key] inserts a default entry when the
    // key is absent, which would change the map being checked.
    ASSERT_EQ(back.Hops.size(), m.Hops.size());
    for (const auto& [key, hop] : m.Hops) {
      EXPECT_EQ(back.Hops[key].Time, hop.Time) << key;
      EXPECT_EQ(back.Hops[key].Text, hop.Text) << key;
    }
    EXPECT_EQ(back.Strings, m.Strings);
    EXPECT_EQ(back.WideStrings, m.WideStrings);
    ASSERT_EQ(back.HopVector.size(), m.HopVector.size());
    for (size_t i = 0; i < m.HopVector.size(); ++i) {
      EXPECT_EQ(back.HopVector[i].Time, m.HopVector[i].Time) << i;
      EXPECT_EQ(back.HopVector[i].Text, m.HopVector[i].Text) << i;
    }
    EXPECT_EQ(back.List, m.List);
    EXPECT_EQ(back.Three.A, "first");
    EXPECT_EQ(back.Three.B, "");
    EXPECT_EQ(back.Three.C, "third");
  }
  // Every byte written must have been consumed, which catches a reader that stops early yet still
  // fills in plausible values.
  EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
}

TEST(SequencePrimitives, StdMapRoundTrip) {
  Sequences s;
  MsgProtocolPrimitivePtr map = Map_Primitive(s);
  Sequences m;
  // The keys include the largest 32-bit value, which sorts last as unsigned, and the values
  // include a negative number and zero.
  m.Map = {{1, -1}, {300, 7}, {0xFFFFFFFF, 0}};
  MsgStreamClass stream;
  map->Write(&m, stream);
  // One count byte, then four bytes of key and four of value for each of the three entries, 25 in
  // all.
  EXPECT_EQ(stream.Get_Size(), 1u + 3 * 8u);
  Sequences back;
  ASSERT_TRUE(map->Read(&back, stream));
  EXPECT_EQ(back.Map, m.Map);
}

TEST(SequencePrimitives, CompositesAddNothingOfTheirOwn) {
  Sequences s;
  MsgProtocolPrimitivePtr pair = Create_UInt16_UInt32_Primitive(&s, &s.Pair);
  Sequences m;
  m.Pair = {7, 9};
  // Two bytes for A and four for B. The structure's padding is skipped, and the composite adds no
  // count or marker.
  EXPECT_EQ(Wire_Of(*pair, &m), (Bytes{0x07, 0x00, 0x09, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Definition_Of(*pair), Text_Bytes("CompositeProtocolPrimitive") +
                                      Text_Bytes("NumericProtocolPrimative", {0, 2, 0, 0, 0}) +
                                      Text_Bytes("NumericProtocolPrimative", {0, 4, 0, 0, 0}));
  Sequences back;
  MsgStreamClass stream = Stream_Of({0x07, 0x00, 0x09, 0x00, 0x00, 0x00});
  ASSERT_TRUE(pair->Read(&back, stream));
  EXPECT_EQ(back.Pair.A, 7);
  EXPECT_EQ(back.Pair.B, 9u);
}

// The parts are read in order and the first one to fail ends the read: earlier members keep their
// new values and later ones are not touched.
TEST(SequencePrimitives, CompositeStopsAtTheFirstFailure) {
  struct Record {
    uint8_t A = 0;
    KW_string Checked;
    uint8_t C = 0;
  };
  const Record r;
  std::unique_ptr<CompositeProtocolPrimitive> composite = Create_Composite_Primitive(&r, &r);
  composite->Add_Primitive(Create_UInt8_Primitive(&r, &r.A))
      .Add_Primitive(Create_Validated_String_Primitive(
          &r, &r.Checked, StringValidationDelegate(+[](KW_string* text) { return text->empty(); })))
      .Add_Primitive(Create_UInt8_Primitive(&r, &r.C));
  Record m;
  MsgStreamClass stream = Stream_Of({0x01, 0x01, 'x', 0x03});
  EXPECT_FALSE(composite->Read(&m, stream));
  EXPECT_EQ(m.A, 1);
  // Validation runs after the text has been stored, so the refused value is left in the member.
  EXPECT_EQ(m.Checked, "x");
  EXPECT_EQ(m.C, 0);
  EXPECT_EQ(stream.Get_Bytes_Left(), 1u);  // the third read nothing
  // The least each part can take is added up: one byte, one byte for an empty text's length, and
  // one byte.
  EXPECT_EQ(composite->Get_Min_Wire_Size(), 3u);
}

TEST(SequencePrimitives, BuiltInComposites) {
  struct Case {
    const char* name;
    MsgProtocolPrimitivePtr primitive;
    // One entry per part in wire order, each being that part's width. They add up to wire_size;
    // for the guid, 4 + 2 + 2 and eight single bytes make 16.
    Bytes definition_tail;  // the sub-primitives' (width, count of them) summary
    uint32_t wire_size;
  };
  uint8_t raw[16];
  // Every byte is different, so swapped or misplaced parts can't go unnoticed.
  for (int i = 0; i < 16; ++i) raw[i] = uint8_t(0x10 + i);
  Case cases[] = {
      {"vector2", Create_Vector2_Primitive(raw, raw), {4, 4}, 8},
      {"vector3", Create_Vector3_Primitive(raw, raw), {4, 4, 4}, 12},
      {"vector4", Create_Vector4_Primitive(raw, raw), {4, 4, 4, 4}, 16},
      {"quaternion", Create_Quaternion_Primitive(raw, raw), {4, 4, 4, 4}, 16},
      {"vector2i", Create_Vector2i_Primitive(raw, raw), {4, 4}, 8},
      {"vector3i", Create_Vector3i_Primitive(raw, raw), {4, 4, 4}, 12},
      {"vector4i", Create_Vector4i_Primitive(raw, raw), {4, 4, 4, 4}, 16},
      {"long and uint16", Create_Long_UInt16_Primitive(raw, raw), {4, 2}, 6},
      {"system time", Create_System_Time_Primitive(raw, raw), {2, 2, 2, 2, 2, 2, 2, 2}, 16},
      {"guid", Create_GUID_Primitive(raw, raw), {4, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1}, 16},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes definition = Text_Bytes("CompositeProtocolPrimitive");
    for (uint8_t width : c.definition_tail)
      definition = definition + Text_Bytes("NumericProtocolPrimative", {0, width, 0, 0, 0});
    EXPECT_EQ(Definition_Of(*c.primitive), definition);
    // Every layout is packed from offset 0: the wire is the structure's bytes.
    const Bytes wire = Wire_Of(*c.primitive, raw);
    EXPECT_EQ(wire, Bytes(raw, raw + c.wire_size));
    uint8_t back[16] = {};
    MsgStreamClass stream = Stream_Of(wire);
    ASSERT_TRUE(c.primitive->Read(back, stream));
    EXPECT_EQ(std::memcmp(back, raw, c.wire_size), 0);
  }
}

TEST(SequencePrimitives, HostileCountsFailWithoutAllocating) {
  Sequences s;
  struct Case {
    const char* name;
    MsgProtocolPrimitivePtr primitive;
    Bytes wire;
  };
  // The varint for 0xFFFFFFFF, the largest count that can be stated. It must be refused by
  // comparison with the data left, before any storage is sized from it.
  const Bytes huge{0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
  // Some cases fail at the count, as when two doubles need 16 bytes and 15 follow. Others pass it
  // and fail inside an element, as with a text that states a length of 9 and has one byte left.
  Case cases[] = {
      {"int vector huge count", Create_Vector_Primitive(&s, &s.Ints), huge},
      {"int vector short block", Create_Vector_Primitive(&s, &s.Ints), {0x02, 1, 0, 0, 0, 2, 0}},
      {"packed vector short", Create_Vector_Primitive(&s, &s.Ints, true), {0x03, 0x02, 0x04}},
      {"packed vector cut varint", Create_Vector_Primitive(&s, &s.ULongs, true), {0x01, 0x80}},
      {"count varint cut", Create_Vector_Primitive(&s, &s.Doubles), {0x80}},
      {"no count at all", Create_Vector_Primitive(&s, &s.Doubles), {}},
      {"double vector count beyond data", Create_Vector_Primitive(&s, &s.Doubles),
       {0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"text vector huge count", Create_Vector_Primitive(&s, &s.Texts), huge},
      {"text element too long", Create_Vector_Primitive(&s, &s.Texts), {0x01, 0x09, 'a'}},
      {"text element huge length", Create_Vector_Primitive(&s, &s.Texts),
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"wide element too long", Create_Vector_Primitive(&s, &s.Wides), {0x01, 0x04, 'a', 0}},
      {"name element too long", Create_Vector_Primitive(&s, &s.Names), {0x02, 0x00, 0x05, 'a'}},
      {"list huge count", Create_List_Primitive(&s, &s.List), huge},
      {"list count beyond data", Create_List_Primitive(&s, &s.List), {0x03, 1, 0, 2, 0, 3}},
      {"array huge count",
       Create_Array_Primitive(&s, &s.Hops, std::make_unique<VectorArrayAccessClass<Hop>>(),
                              Hop_Element()),
       huge},
      {"array element short",
       Create_Array_Primitive(&s, &s.Hops, std::make_unique<VectorArrayAccessClass<Hop>>(),
                              Hop_Element()),
       {0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x04, 'a'}},
      {"map huge count", Map_Primitive(s), huge},
      {"map entry short", Map_Primitive(s), {0x01, 1, 0, 0, 0, 2, 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sequences m;
    MsgStreamClass stream = Stream_Of(c.wire);
    FieldList fields;
    // The primitive is moved out of its case, so a case can be run only once.
    fields.push_back(std::move(c.primitive));
    EXPECT_EQ(Read_Fields(fields, &m, stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
    // Nothing was made on the peer's word: no member grew past what the data holds.
    EXPECT_LE(m.Ints.size() + m.Doubles.size() + m.ULongs.size() + m.Texts.size() +
                  m.Wides.size() + m.Names.size() + m.List.size() + m.Hops.size() + m.Map.size(),
              c.wire.size());
  }
}

// An empty composite takes no bytes, so the data left in the stream puts no limit on the count. A
// fixed maximum does that job instead, since each element still takes memory: an empty struct has
// a size of at least one byte.
TEST(SequencePrimitives, ZeroSizeElementsAreBoundedByTheStatedMaximum) {
  struct Empty {};
  std::vector<Empty> member;
  MsgProtocolPrimitivePtr array = Create_Array_Primitive(
      &member, &member, std::make_unique<VectorArrayAccessClass<Empty>>(),
      Create_Composite_Primitive(nullptr, nullptr));
  uint8_t bytes[MAX_VARINT32_BYTES];
  const size_t n = Encode_VarInt32(MAX_ZERO_SIZE_ELEMENT_COUNT, bytes);
  // The stream holds the count and nothing else, which is a complete message for elements of zero
  // size.
  MsgStreamClass at_limit = Stream_Of(Bytes(bytes, bytes + n));
  EXPECT_TRUE(array->Read(&member, at_limit));
  EXPECT_EQ(member.size(), MAX_ZERO_SIZE_ELEMENT_COUNT);

  std::vector<Empty> beyond;
  // One past the limit is refused before the vector grows, so the check must come ahead of the
  // resize.
  const size_t m = Encode_VarInt32(MAX_ZERO_SIZE_ELEMENT_COUNT + 1, bytes);
  MsgStreamClass over = Stream_Of(Bytes(bytes, bytes + m));
  EXPECT_FALSE(array->Read(&beyond, over));
  EXPECT_TRUE(beyond.empty());
}
