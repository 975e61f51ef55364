/*
 * Turns sequence, map and structure members into wire bytes and back, and states how much memory a
 * decode may take. The Create functions reduce a member's address to an offset from its message
 * base, and Read and Write later apply that offset to whichever message they are given. Arrays and
 * maps walk their storage through an access object and pass each element's address as the base to
 * a nested primitive, so the pieces nest freely. A count comes first and is checked against the
 * stream before storage is touched. Composites write no count, so the order in which
 * sub-primitives were added is the wire order.
 */
#include "KWLive/SequencePrimitives.h"

// ---------------------------------------------------------------------------------
// Vectors of strings and names

namespace {

// The type's name in the definition text, and whether the definition ends with the
// element's wire size (the string forms do, the name form does not).
template <class T>
struct TextVectorTraits;
// The primary template has no body, so a text vector of a type without a specialization fails to
// compile instead of writing a wrong name.
template <>
struct TextVectorTraits<KW_string> {
  static constexpr const char* NAME = "KW_string";
  static constexpr bool DEFINES_SIZE = true;
};
template <>
struct TextVectorTraits<KW_wstring> {
  static constexpr const char* NAME = "KW_wstring";
  static constexpr bool DEFINES_SIZE = true;
};
template <>
struct TextVectorTraits<NameRefClass> {
  static constexpr const char* NAME = "NameRefClass";
  static constexpr bool DEFINES_SIZE = false;
};

// Serves KW_string and KW_wstring. For a NameRefClass the non-template overload below is the
// better match and is chosen instead.
template <class Text>
bool Read_Text_Element(MsgStreamClass& stream, Text& out) {
  uint32_t length = 0;
  return Read_Byte_Length(stream, length) && Read_String_Bytes(stream, length, out);
}

bool Read_Text_Element(MsgStreamClass& stream, NameRefClass& out) {
  uint32_t length = 0;
  if (!Read_Byte_Length(stream, length)) return false;
  // If the stream can hand out the bytes where they lie, the name is built from them without a
  // temporary string. A null result falls through to the copying path, which reads the full length
  // again and so relies on the stream position not having moved.
  if (const uint8_t* at = stream.Read_In_Place(length)) {
    out = NameRefClass(std::string_view(reinterpret_cast<const char*>(at), length));
    return true;
  }
  // Starts empty, so a zero length, which leaves its target untouched, still yields the empty
  // text.
  KW_string text;
  if (!Read_String_Bytes(stream, length, text)) return false;
  // An empty text is the null handle.
  out = NameRefClass(std::string_view(text));
  return true;
}

void Write_Text_Element(MsgStreamClass& stream, const KW_string& text) {
  stream.Write_VarInt32(uint32_t(text.size()));
  if (!text.empty()) stream.Write(text.data(), uint32_t(text.size()));
}

// The prefix counts bytes, not characters: three 2-byte units are announced as 6.
void Write_Text_Element(MsgStreamClass& stream, const KW_wstring& text) {
  const uint32_t bytes = uint32_t(text.size() * sizeof(KW_wchar));
  stream.Write_VarInt32(bytes);
  if (bytes != 0) stream.Write(text.data(), bytes);
}

void Write_Text_Element(MsgStreamClass& stream, const NameRefClass& name) {
  // A null or wide handle reads as the empty text.
  const KW_string& text = name.Get_String();
  // The shortened length must serve both as prefix and as the number of bytes written, or the
  // reader would lose its place. A text of 65541 bytes gives 5, and just its first five bytes
  // follow.
  const uint32_t length = Wire_Length_16(text.size());
  stream.Write_VarInt32(length);
  if (length != 0) stream.Write(text.data(), length);
}

}  // namespace

template <class T>
void TextVectorPrimitive<T>::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "VectorProtocolPrimative");
  Write_Definition_Text(stream, TextVectorTraits<T>::NAME);
  // For texts the flag is only recorded here; Read and Write of this class do not consult it.
  Write_Definition_Byte(stream, VarInt);
  if constexpr (TextVectorTraits<T>::DEFINES_SIZE) Write_Definition_UInt32(stream, 1);
}

template <class T>
bool TextVectorPrimitive<T>::Read(void* base, MsgStreamClass& stream) const {
  uint32_t count = 0;
  // Each element takes at least its one length byte, hence the minimum of 1: with 10 bytes left, a
  // count of 11 is refused before the resize.
  if (!Read_Element_Count(stream, 1, count)) return false;
  std::vector<T>& member = Member<std::vector<T>>(base);
  // Runs for a count of 0 too, so that empties the vector. Elements that were already there keep
  // their old text until read, which is why a fresh member is expected.
  member.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!Read_Text_Element(stream, member[i])) {
      // Drops the element that failed, which may be half read, and the untouched ones after it. A
      // failure at index 3 leaves elements 0 to 2.
      member.resize(i);
      return false;
    }
  }
  return true;
}

template <class T>
bool TextVectorPrimitive<T>::Write(const void* base, MsgStreamClass& stream) const {
  const std::vector<T>& member = Member<std::vector<T>>(base);
  stream.Write_VarInt32(uint32_t(member.size()));
  for (const T& element : member) Write_Text_Element(stream, element);
  return true;
}

template <class T>
DecodeMemoryBound TextVectorPrimitive<T>::Get_Decode_Memory() const {
  // A name is an entry of the name table (NAME_DECODE_MEMORY), a text a string of its own.
  const DecodeMemoryBound element =
      std::is_same_v<T, NameRefClass> ? NAME_DECODE_MEMORY : STRING_DECODE_MEMORY;
  // With a minimum of one wire byte per element, the full cost of an element is charged to every
  // byte, which covers a message made up of empty texts.
  return Element_Sequence_Memory(sizeof(T), element, 1);
}

// The method bodies live in this file, so the vector specializations in the header link against
// these instantiations. Another text type needs a line here as well as its traits and its element
// read and write overloads.
template class TextVectorPrimitive<KW_string>;
template class TextVectorPrimitive<KW_wstring>;
template class TextVectorPrimitive<NameRefClass>;

// ---------------------------------------------------------------------------------
// Arrays

void* FixedArrayAccessClass::Resize(void* member, uint32_t count) const {
  // The count comes from the wire: a mismatch is bad data, not a broken program.
  KW_ASSERT_EX(count == Size, "Size == new_size", NETWORK_FACILITY, nullptr, false);
  // The assert lets execution continue, so it is this null that makes the caller's read fail. The
  // elements lie inside the member, so its own address is the first element.
  return count == Size ? member : nullptr;
}

// The access object leaves no trace in the definition: a fixed array and a vector of records with
// the same element primitive are described alike.
void ArrayProtocolPrimitive::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "ArrayProtocolPrimitive");
  Element->Write_Definition(stream);
}

DecodeMemoryBound Element_Sequence_Memory(uint64_t per_element, const DecodeMemoryBound& element,
                                          uint32_t min_element_wire) {
  // Up to two blocks of the sequence itself.
  DecodeMemoryBound bound{2 * Allocated_Block_Size(0), element.Per_Wire_Byte};
  const uint64_t fixed = per_element + element.Fixed;
  if (min_element_wire == 0) {
    // Elements that take no wire bytes cannot be charged to the bytes received, so the largest
    // permitted number of them is charged up front.
    bound.Fixed += uint64_t(MAX_ZERO_SIZE_ELEMENT_COUNT) * fixed;
  } else {
    // Rounded up so that the bound never falls short: 50 bytes per element at 4 wire bytes gives
    // (50 + 3) / 4 = 13 per byte, while 12 would cover only 48.
    bound.Per_Wire_Byte += (fixed + min_element_wire - 1) / min_element_wire;
  }
  return bound;
}

DecodeMemoryBound ArrayProtocolPrimitive::Get_Decode_Memory() const {
  return Element_Sequence_Memory(Access->Get_Allocated_Per_Element(), Element->Get_Decode_Memory(),
                                 Element->Get_Min_Wire_Size());
}

bool ArrayProtocolPrimitive::Read(void* base, MsgStreamClass& stream) const {
  uint32_t count = 0;
  if (!Read_Element_Count(stream, Element->Get_Min_Wire_Size(), count)) return false;
  void* member = &Member<uint8_t>(base);
  // An empty vector may give a null address, so null counts as failure only for a nonzero count.
  // For a fixed array of 3 and a count of 0, the null passes that first test, and the comparison 3
  // != 0 then refuses it.
  uint8_t* address = static_cast<uint8_t*>(Access->Resize(member, count));
  // A fixed array refuses every other count, 0 included.
  if ((address == nullptr && count != 0) || Access->Get_Count(member) != count) return false;
  const uint32_t size = Access->Get_Element_Size();
  // The address advances by the access object's stride, and the element primitive adds its own
  // offset to it. On failure the member keeps its full count, with the later elements as Resize
  // left them.
  for (uint32_t i = 0; i < count; ++i, address += size) {
    if (!Element->Read(address, stream)) return false;
  }
  return true;
}

bool ArrayProtocolPrimitive::Write(const void* base, MsgStreamClass& stream) const {
  const void* member = &Member<uint8_t>(base);
  const uint32_t count = Access->Get_Count(member);
  stream.Write_VarInt32(count);
  // Leaves before asking for the data address, which an empty container need not have.
  if (count == 0) return true;
  const uint8_t* address = static_cast<const uint8_t*>(Access->Get_Const_Data(member));
  const uint32_t size = Access->Get_Element_Size();
  for (uint32_t i = 0; i < count; ++i, address += size) Element->Write(address, stream);
  return true;
}

MsgProtocolPrimitivePtr Create_Array_Primitive(const void* base, const void* member,
                                               std::unique_ptr<ArrayAccessClass> access,
                                               MsgProtocolPrimitivePtr element) {
  // The methods use both pointers unchecked, so a missing one has to be caught here.
  KW_FATAL_ASSERT_TEXT(access != nullptr && element != nullptr, "access && element");
  return std::make_unique<ArrayProtocolPrimitive>(Member_Offset(base, member), std::move(access),
                                                  std::move(element));
}

// ---------------------------------------------------------------------------------
// Maps

namespace {

// A map access object's scratch element for the length of a scope.
struct ScratchElement {
  explicit ScratchElement(const MapAccessClass& access)
      : Access(access), Element(access.Create_Element()) {}
  // Runs on every way out of the scope, including the early return when an element fails to read.
  ~ScratchElement() { Access.Destroy_Element(Element); }
  // A copy would hold the same Element and destroy it a second time.
  ScratchElement(const ScratchElement&) = delete;
  ScratchElement& operator=(const ScratchElement&) = delete;

  const MapAccessClass& Access;
  void* const Element;
};

}  // namespace

void MapProtocolPrimitive::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "MapProtocolPrimitive");
  Element->Write_Definition(stream);
}

DecodeMemoryBound MapProtocolPrimitive::Get_Decode_Memory() const {
  const uint64_t size = Access->Get_Element_Size();
  // Without an entry size, neither the node nor the scratch block can be computed, so no figure is
  // derived.
  if (size == 0) return UNSTATED_DECODE_MEMORY;
  // Per entry: the tree node (four words and the entry), the scratch element it was read
  // into, and what the element allocates twice (read into the scratch, copied into the
  // node).
  const DecodeMemoryBound element = Element->Get_Decode_Memory();
  const DecodeMemoryBound doubled{2 * element.Fixed, 2 * element.Per_Wire_Byte};
  // With 8-byte pointers and a 16-byte entry, the node is sized from 32 + 16 = 48 bytes and the
  // scratch from 16. The scratch is charged for every entry although only one exists at a time, so
  // the result errs on the high side.
  return Element_Sequence_Memory(
      Allocated_Block_Size(4 * sizeof(void*) + size) + Allocated_Block_Size(size), doubled,
      Element->Get_Min_Wire_Size());
}

bool MapProtocolPrimitive::Read(void* base, MsgStreamClass& stream) const {
  uint32_t count = 0;
  if (!Read_Element_Count(stream, Element->Get_Min_Wire_Size(), count)) return false;
  // Nothing is cleared here or below: entries are added to whatever the map already holds.
  if (count == 0) return true;
  void* member = &Member<uint8_t>(base);
  for (uint32_t i = 0; i < count; ++i) {
    // A new scratch element for every entry: element reads expect a fresh member (an
    // empty string leaves its member as it was), so a reused one would carry the
    // previous entry's values into the next.
    const ScratchElement scratch(*Access);
    if (!Element->Read(scratch.Element, stream)) return false;
    // With StdMapAccessClass a repeated key keeps the first entry, so the map can end up with
    // fewer than count entries. The duplicate has still been read in full, which keeps the stream
    // in step. Entries inserted before a later failure stay.
    Access->Insert_Element(member, scratch.Element);
  }
  return true;
}

bool MapProtocolPrimitive::Write(const void* base, MsgStreamClass& stream) const {
  const void* member = &Member<uint8_t>(base);
  const uint32_t count = Access->Get_Count(member);
  stream.Write_VarInt32(count);
  if (count == 0) return true;
  // The walk has to yield exactly the count already written, or the reader loses its place.
  // StdMapAccessClass finds each successor by looking up the current key, so the map must not
  // change during the walk.
  for (const void* entry = Access->Next_Element(member, nullptr); entry != nullptr;
       entry = Access->Next_Element(member, entry))
    Element->Write(entry, stream);
  return true;
}

// The element primitive's offsets must be relative to the start of one entry, not to the map
// member, because Read and Write pass it an entry's address as base.
MsgProtocolPrimitivePtr Create_Map_Primitive(const void* base, const void* member,
                                             std::unique_ptr<MapAccessClass> access,
                                             MsgProtocolPrimitivePtr element) {
  KW_FATAL_ASSERT_TEXT(access != nullptr && element != nullptr, "access && element");
  return std::make_unique<MapProtocolPrimitive>(Member_Offset(base, member), std::move(access),
                                                std::move(element));
}

// ---------------------------------------------------------------------------------
// Composites

CompositeProtocolPrimitive& CompositeProtocolPrimitive::Add_Primitive(
    MsgProtocolPrimitivePtr primitive) {
  KW_FATAL_ASSERT_TEXT(primitive != nullptr, "primitive != NULL");
  // Keeps a null out of the list even if control returns from the assert, since the other methods
  // dereference each entry unchecked.
  if (primitive != nullptr) Primitives.push_back(std::move(primitive));
  return *this;
}

// Neither the number of sub-primitives nor an end mark is written.
void CompositeProtocolPrimitive::Write_Definition(MsgStreamClass& stream) const {
  Write_Definition_Text(stream, "CompositeProtocolPrimitive");
  for (const MsgProtocolPrimitivePtr& primitive : Primitives) primitive->Write_Definition(stream);
}

bool CompositeProtocolPrimitive::Read(void* base, MsgStreamClass& stream) const {
  // Moves the base to the structure itself, so sub-primitive offsets count from there: a composite
  // at 16 with a field at 4 reads into byte 20 of the message. Fields read before a failure keep
  // their new values.
  void* structure = &Member<uint8_t>(base);
  for (const MsgProtocolPrimitivePtr& primitive : Primitives) {
    if (!primitive->Read(structure, stream)) return false;
  }
  return true;
}

bool CompositeProtocolPrimitive::Write(const void* base, MsgStreamClass& stream) const {
  const void* structure = &Member<uint8_t>(base);
  for (const MsgProtocolPrimitivePtr& primitive : Primitives) primitive->Write(structure, stream);
  return true;
}

DecodeMemoryBound CompositeProtocolPrimitive::Get_Decode_Memory() const {
  DecodeMemoryBound bound;
  for (const MsgProtocolPrimitivePtr& primitive : Primitives)
    bound.Add(primitive->Get_Decode_Memory());
  return bound;
}

// The sum saturates because a wrapped total could look tiny or zero, and an array of such
// composites would then accept far too large a count.
uint32_t CompositeProtocolPrimitive::Get_Min_Wire_Size() const {
  uint32_t total = 0;
  for (const MsgProtocolPrimitivePtr& primitive : Primitives)
    total = Saturated_Sum(total, primitive->Get_Min_Wire_Size());
  return total;
}

// Returns the concrete type so that the caller can still add sub-primitives before handing it over
// as a general primitive.
std::unique_ptr<CompositeProtocolPrimitive> Create_Composite_Primitive(const void* base,
                                                                       const void* member) {
  return std::make_unique<CompositeProtocolPrimitive>(Member_Offset(base, member));
}

namespace {

// Sub-primitives of the built-in composites sit at fixed offsets from the structure.
template <class T>
const T* At(uint32_t offset) {
  // Makes a pointer whose address is the offset itself. Paired with a null base, At<uint32_t>(4)
  // makes Member_Offset come out as 4; the pointer is not dereferenced here.
  return reinterpret_cast<const T*>(uintptr_t(offset));
}

// Expects the floats packed without gaps: a count of 3 places them at 0, 4 and 8. The member is
// untyped, so the compiler cannot check that the structure matches.
MsgProtocolPrimitivePtr Floats(const void* base, const void* member, uint32_t count) {
  std::unique_ptr<CompositeProtocolPrimitive> composite = Create_Composite_Primitive(base, member);
  for (uint32_t i = 0; i < count; ++i)
    composite->Add_Primitive(Create_Float_Primitive(nullptr, At<float>(4 * i)));
  return composite;
}

MsgProtocolPrimitivePtr Int32s(const void* base, const void* member, uint32_t count) {
  std::unique_ptr<CompositeProtocolPrimitive> composite = Create_Composite_Primitive(base, member);
  for (uint32_t i = 0; i < count; ++i)
    composite->Add_Primitive(Create_Int32_Primitive(nullptr, At<int32_t>(4 * i)));
  return composite;
}

}  // namespace

// The second field sits at 4 because a uint32 is aligned to four bytes. The padding at 2 and 3
// belongs to no sub-primitive and is not sent.
MsgProtocolPrimitivePtr Create_UInt16_UInt32_Primitive(const void* base, const void* member) {
  std::unique_ptr<CompositeProtocolPrimitive> composite = Create_Composite_Primitive(base, member);
  composite->Add_Primitive(Create_UInt16_Primitive(nullptr, At<uint16_t>(0)))
      .Add_Primitive(Create_UInt32_Primitive(nullptr, At<uint32_t>(4)));
  return composite;
}

MsgProtocolPrimitivePtr Create_Vector2_Primitive(const void* base, const void* member) {
  return Floats(base, member, 2);
}
MsgProtocolPrimitivePtr Create_Vector3_Primitive(const void* base, const void* member) {
  return Floats(base, member, 3);
}
MsgProtocolPrimitivePtr Create_Vector4_Primitive(const void* base, const void* member) {
  return Floats(base, member, 4);
}
// Identical to the four-float vector in wire form and definition, so the two cannot be told apart
// in a stream.
MsgProtocolPrimitivePtr Create_Quaternion_Primitive(const void* base, const void* member) {
  return Floats(base, member, 4);
}
MsgProtocolPrimitivePtr Create_Vector2i_Primitive(const void* base, const void* member) {
  return Int32s(base, member, 2);
}
MsgProtocolPrimitivePtr Create_Vector3i_Primitive(const void* base, const void* member) {
  return Int32s(base, member, 3);
}
MsgProtocolPrimitivePtr Create_Vector4i_Primitive(const void* base, const void* member) {
  return Int32s(base, member, 4);
}

// The first field is fixed at int32_t, so the layout holds even on platforms whose long is 64 bits
// wide. Any padding after the uint16 is not sent.
MsgProtocolPrimitivePtr Create_Long_UInt16_Primitive(const void* base, const void* member) {
  std::unique_ptr<CompositeProtocolPrimitive> composite = Create_Composite_Primitive(base, member);
  composite->Add_Primitive(Create_Long_Primitive(nullptr, At<int32_t>(0)))
      .Add_Primitive(Create_UInt16_Primitive(nullptr, At<uint16_t>(4)));
  return composite;
}

// The last field, i = 7, starts at 14, so the eight fields cover all 16 bytes without gaps.
MsgProtocolPrimitivePtr Create_System_Time_Primitive(const void* base, const void* member) {
  std::unique_ptr<CompositeProtocolPrimitive> composite = Create_Composite_Primitive(base, member);
  for (uint32_t i = 0; i < 8; ++i)
    composite->Add_Primitive(Create_UInt16_Primitive(nullptr, At<uint16_t>(2 * i)));
  return composite;
}

// The first three fields travel as numbers of their own width and the rest as single bytes, the
// last at 8 + 7 = 15, rather than as one 16-byte block.
MsgProtocolPrimitivePtr Create_GUID_Primitive(const void* base, const void* member) {
  std::unique_ptr<CompositeProtocolPrimitive> composite = Create_Composite_Primitive(base, member);
  composite->Add_Primitive(Create_UInt32_Primitive(nullptr, At<uint32_t>(0)))
      .Add_Primitive(Create_UInt16_Primitive(nullptr, At<uint16_t>(4)))
      .Add_Primitive(Create_UInt16_Primitive(nullptr, At<uint16_t>(6)));
  for (uint32_t i = 0; i < 8; ++i)
    composite->Add_Primitive(Create_UInt8_Primitive(nullptr, At<uint8_t>(8 + i)));
  return composite;
}
