// Sequence and composite protocol primitives: std::vector and std::list members,
// array-like members reached through an ArrayAccessClass, associative members reached
// through a MapAccessClass, and structures described field by field (composites).
//
// Wire forms: a vector, list, array or map is a 32-bit varint element count followed by
// the elements, nothing else; a composite is its sub-primitives' outputs in order.
//   vector of numbers    one raw block of count x width bytes; int32 / uint32 / int64 /
//                        uint64 elements with the varint flag: one (zigzag) varint each
//   vector of KW_string  per element: varint byte length (all 32 bits), the bytes
//   vector of KW_wstring per element: varint 2 x units (all 32 bits), UTF-16 bytes
//   vector of NameRefClass per element: varint of the narrow text's length modulo 65536
//                        (a null or wide handle is the empty text), that many bytes
//   list                 each element's width bytes raw, in list order
//   array, map           each element through the element primitive, applied with the
//                        element's address as its message base
// Definitions:
//   vector of numbers    "VectorProtocolPrimative", flag byte, width (uint32)
//   vector of KW_string  "VectorProtocolPrimative" "KW_string", flag byte, uint32 1
//   vector of KW_wstring "VectorProtocolPrimative" "KW_wstring", flag byte, uint32 1
//   vector of NameRefClass "VectorProtocolPrimative" "NameRefClass", flag byte
//   list                 "ListProtocolPrimative" (the element type is not named)
//   array                "ArrayProtocolPrimitive", then the element's definition
//   map                  "MapProtocolPrimitive", then the element's definition
//   composite            "CompositeProtocolPrimitive", then each sub-primitive's
//
// Reading (see ProtocolPrimitives.h): counts are bounded by the bytes left over the
// element's smallest wire size before anything is resized; any element that fails to
// read fails the whole read (a vector or list then keeps only the elements read). Reads
// expect a fresh member (as a newly created message has): a count of 0 leaves it empty.
// A fixed-array access object refuses a count other than its size, with the non-fatal
// assert "Size == new_size", without writing anything; the read then fails.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "KWCore/Assert.h"
#include "KWCore/NameTable.h"
#include "KWLive/ScalarPrimitives.h"
#include "platform/Types.h"

// What a sequence of elements read one after another may allocate: per_element heap
// bytes for each element's slot, plus what the element's own read allocates (element),
// each element taking at least min_element_wire bytes (0: the count is then bounded by
// MAX_ZERO_SIZE_ELEMENT_COUNT).
DecodeMemoryBound Element_Sequence_Memory(uint64_t per_element, const DecodeMemoryBound& element,
                                          uint32_t min_element_wire);

// ---------------------------------------------------------------------------------
// Vectors

// Element types copied as raw blocks: trivially copyable values of 1, 2, 4, 8 or 16
// bytes (the integers, float, double and small value records).
template <class T>
concept VectorBlockType = std::is_trivially_copyable_v<T> && !std::is_same_v<T, bool> &&
                          (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                           sizeof(T) == 8 || sizeof(T) == 16);

template <class T>
class VectorProtocolPrimative : public MsgProtocolPrimitive {
  static_assert(VectorBlockType<T>, "a vector element is a block type or a string type");
  using Wire = NumericWire<T, Default_Numeric_Coding<T>()>;

 public:
  VectorProtocolPrimative(uint32_t offset, bool varint)
      : MsgProtocolPrimitive(offset), VarInt(varint ? 1 : 0) {}

  void Write_Definition(MsgStreamClass& stream) const override {
    Write_Definition_Text(stream, "VectorProtocolPrimative");
    Write_Definition_Byte(stream, VarInt);
    Write_Definition_UInt32(stream, uint32_t(sizeof(T)));
  }

  bool Read(void* base, MsgStreamClass& stream) const override {
    const bool varint = Uses_VarInt();
    uint32_t count = 0;
    if (!Read_Element_Count(stream, Wire::Min_Size(varint), count)) return false;
    if (count == 0) return true;
    std::vector<T>& member = Member<std::vector<T>>(base);
    member.resize(count);
    if (!varint) return Read_Exact(stream, member.data(), count * uint32_t(sizeof(T)));
    for (uint32_t i = 0; i < count; ++i) {
      if (!Wire::Read(stream, member[i], true)) {
        member.resize(i);
        return false;
      }
    }
    return true;
  }

  bool Write(const void* base, MsgStreamClass& stream) const override {
    const std::vector<T>& member = Member<std::vector<T>>(base);
    const uint32_t count = uint32_t(member.size());
    stream.Write_VarInt32(count);
    if (count == 0) return true;
    if (!Uses_VarInt()) {
      stream.Write(member.data(), count * uint32_t(sizeof(T)));
      return true;
    }
    for (const T& element : member) Wire::Write(stream, element, true);
    return true;
  }

  uint32_t Get_Min_Wire_Size() const override { return 1; }
  // One block of count elements (resized from empty), each at least its wire minimum.
  DecodeMemoryBound Get_Decode_Memory() const override {
    const uint64_t least = std::max<uint64_t>(1, Wire::Min_Size(Uses_VarInt()));
    return {Allocated_Block_Size(0), (sizeof(T) + least - 1) / least};
  }

 private:
  bool Uses_VarInt() const { return VarInt != 0 && Wire::Can_VarInt; }

  uint8_t VarInt;
};

// Vectors of texts and names: a count, then each element as a byte length and its
// bytes (KW_string, KW_wstring, NameRefClass; a null name travels as the empty text).
template <class T>
class TextVectorPrimitive : public MsgProtocolPrimitive {
 public:
  TextVectorPrimitive(uint32_t offset, bool varint)
      : MsgProtocolPrimitive(offset), VarInt(varint ? 1 : 0) {}
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  uint32_t Get_Min_Wire_Size() const override { return 1; }
  DecodeMemoryBound Get_Decode_Memory() const override;

 private:
  uint8_t VarInt;
};

template <>
class VectorProtocolPrimative<KW_string> : public TextVectorPrimitive<KW_string> {
  using TextVectorPrimitive::TextVectorPrimitive;
};

template <>
class VectorProtocolPrimative<KW_wstring> : public TextVectorPrimitive<KW_wstring> {
  using TextVectorPrimitive::TextVectorPrimitive;
};

template <>
class VectorProtocolPrimative<NameRefClass> : public TextVectorPrimitive<NameRefClass> {
  using TextVectorPrimitive::TextVectorPrimitive;
};

// A std::vector<T> member: a block type, KW_string, KW_wstring or NameRefClass. The flag
// changes the wire form only for int32, uint32, int64 and uint64 elements; the library
// registers every other vector with flag 0.
template <class T>
MsgProtocolPrimitivePtr Create_Vector_Primitive(const void* base, const std::vector<T>* member,
                                                bool varint = false) {
  return std::make_unique<VectorProtocolPrimative<T>>(Member_Offset(base, member), varint);
}

// ---------------------------------------------------------------------------------
// Lists

template <BlockElementType T>
class ListProtocolPrimative : public MsgProtocolPrimitive {
 public:
  explicit ListProtocolPrimative(uint32_t offset) : MsgProtocolPrimitive(offset) {}

  void Write_Definition(MsgStreamClass& stream) const override {
    Write_Definition_Text(stream, "ListProtocolPrimative");
  }

  bool Read(void* base, MsgStreamClass& stream) const override {
    uint32_t count = 0;
    if (!Read_Element_Count(stream, uint32_t(sizeof(T)), count)) return false;
    std::list<T>& member = Member<std::list<T>>(base);
    member.resize(count);
    for (T& element : member) {
      if (!Read_Exact(stream, &element, sizeof(T))) return false;
    }
    return true;
  }

  bool Write(const void* base, MsgStreamClass& stream) const override {
    const std::list<T>& member = Member<std::list<T>>(base);
    stream.Write_VarInt32(uint32_t(member.size()));
    for (const T& element : member) stream.Write(&element, sizeof(T));
    return true;
  }

  uint32_t Get_Min_Wire_Size() const override { return 1; }
  // A node per element: two links and the value.
  DecodeMemoryBound Get_Decode_Memory() const override {
    const uint64_t node = Allocated_Block_Size(2 * sizeof(void*) + ((sizeof(T) + 7) & ~size_t(7)));
    return {0, (node + sizeof(T) - 1) / sizeof(T)};
  }
};

template <BlockElementType T>
MsgProtocolPrimitivePtr Create_List_Primitive(const void* base, const std::list<T>* member) {
  return std::make_unique<ListProtocolPrimative<T>>(Member_Offset(base, member));
}

// ---------------------------------------------------------------------------------
// Arrays through an access object

class ArrayAccessClass {
 public:
  virtual ~ArrayAccessClass() = default;
  // Bytes from one element to the next.
  virtual uint32_t Get_Element_Size() const = 0;
  virtual void* Get_Data(void* member) const = 0;
  virtual const void* Get_Const_Data(const void* member) const = 0;
  virtual uint32_t Get_Count(const void* member) const = 0;
  // Makes the member hold `count` elements and returns the first; null when the member
  // cannot hold that many.
  virtual void* Resize(void* member, uint32_t count) const = 0;
  // The heap bytes a member resized to count elements may take per element, peaks
  // included: three elements' size (a block of count, and the block of twice that which
  // one append by the owner makes beside it) unless the access says otherwise.
  virtual uint64_t Get_Allocated_Per_Element() const { return 3 * uint64_t(Get_Element_Size()); }
};

// An in-place array of a fixed number of elements: refuses any other count.
class FixedArrayAccessClass : public ArrayAccessClass {
 public:
  FixedArrayAccessClass(uint32_t element_size, uint32_t count)
      : ElementSize(element_size), Size(count) {}
  uint32_t Get_Element_Size() const override { return ElementSize; }
  void* Get_Data(void* member) const override { return member; }
  const void* Get_Const_Data(const void* member) const override { return member; }
  uint32_t Get_Count(const void*) const override { return Size; }
  // Null (after the non-fatal assert "Size == new_size") for a count other than the size.
  void* Resize(void* member, uint32_t count) const override;
  // In place: nothing.
  uint64_t Get_Allocated_Per_Element() const override { return 0; }

 private:
  uint32_t ElementSize;
  uint32_t Size;
};

// A std::vector of records; new records are default-constructed.
template <class Record>
class VectorArrayAccessClass : public ArrayAccessClass {
 public:
  uint32_t Get_Element_Size() const override { return uint32_t(sizeof(Record)); }
  void* Get_Data(void* member) const override { return Vector(member).data(); }
  const void* Get_Const_Data(const void* member) const override {
    return static_cast<const std::vector<Record>*>(member)->data();
  }
  uint32_t Get_Count(const void* member) const override {
    return uint32_t(static_cast<const std::vector<Record>*>(member)->size());
  }
  void* Resize(void* member, uint32_t count) const override {
    Vector(member).resize(count);
    return Vector(member).data();
  }

 private:
  static std::vector<Record>& Vector(void* member) {
    return *static_cast<std::vector<Record>*>(member);
  }
};

// A sequence member reached through an access object, each entry through the element
// primitive; the count travels first. The primitive owns both.
template <class AccessClass>
class AccessProtocolPrimitive : public MsgProtocolPrimitive {
 public:
  AccessProtocolPrimitive(uint32_t offset, std::unique_ptr<AccessClass> access,
                          MsgProtocolPrimitivePtr element)
      : MsgProtocolPrimitive(offset), Access(std::move(access)), Element(std::move(element)) {}
  uint32_t Get_Min_Wire_Size() const override { return 1; }

 protected:
  std::unique_ptr<AccessClass> Access;
  MsgProtocolPrimitivePtr Element;
};

class ArrayProtocolPrimitive : public AccessProtocolPrimitive<ArrayAccessClass> {
 public:
  using AccessProtocolPrimitive::AccessProtocolPrimitive;
  DecodeMemoryBound Get_Decode_Memory() const override;
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
};

// The primitive owns the access object and the element primitive.
MsgProtocolPrimitivePtr Create_Array_Primitive(const void* base, const void* member,
                                               std::unique_ptr<ArrayAccessClass> access,
                                               MsgProtocolPrimitivePtr element);

// ---------------------------------------------------------------------------------
// Maps through an access object

class MapAccessClass {
 public:
  virtual ~MapAccessClass() = default;
  // A new default-constructed scratch element (key and value together), freed by
  // Destroy_Element.
  virtual void* Create_Element() const = 0;
  virtual void Destroy_Element(void* element) const = 0;
  // The first entry for null, else the entry after `element`; null after the last.
  virtual const void* Next_Element(const void* member, const void* element) const = 0;
  virtual uint32_t Get_Count(const void* member) const = 0;
  // Inserts a copy of the element.
  virtual void Insert_Element(void* member, const void* element) const = 0;
  // The bytes of one element (key and value); 0 when unknown.
  virtual uint32_t Get_Element_Size() const { return 0; }
};

// A std::map (or any map with unique keys and std::pair entries). The element primitive
// sees std::pair<Key, Value>: the key at offset 0, the value at Value_Offset().
template <class MapType>
class StdMapAccessClass : public MapAccessClass {
 public:
  using Key = typename MapType::key_type;
  using Value = typename MapType::mapped_type;
  using Element = std::pair<Key, Value>;
  static_assert(sizeof(Element) == sizeof(typename MapType::value_type));

  static uint32_t Value_Offset() {
    const Element probe{};
    return uint32_t(reinterpret_cast<const uint8_t*>(&probe.second) -
                    reinterpret_cast<const uint8_t*>(&probe));
  }

  void* Create_Element() const override { return std::make_unique<Element>().release(); }
  void Destroy_Element(void* element) const override {
    std::unique_ptr<Element> owned(static_cast<Element*>(element));
  }
  const void* Next_Element(const void* member, const void* element) const override {
    const MapType& map = *static_cast<const MapType*>(member);
    auto next = map.begin();
    if (element != nullptr) {
      next = map.find(static_cast<const typename MapType::value_type*>(element)->first);
      if (next != map.end()) ++next;
    }
    return next == map.end() ? nullptr : &*next;
  }
  uint32_t Get_Count(const void* member) const override {
    return uint32_t(static_cast<const MapType*>(member)->size());
  }
  void Insert_Element(void* member, const void* element) const override {
    const Element& entry = *static_cast<const Element*>(element);
    static_cast<MapType*>(member)->insert({entry.first, entry.second});
  }
  uint32_t Get_Element_Size() const override { return uint32_t(sizeof(Element)); }
};

class MapProtocolPrimitive : public AccessProtocolPrimitive<MapAccessClass> {
 public:
  using AccessProtocolPrimitive::AccessProtocolPrimitive;
  DecodeMemoryBound Get_Decode_Memory() const override;
  void Write_Definition(MsgStreamClass& stream) const override;
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
};

MsgProtocolPrimitivePtr Create_Map_Primitive(const void* base, const void* member,
                                             std::unique_ptr<MapAccessClass> access,
                                             MsgProtocolPrimitivePtr element);

// ---------------------------------------------------------------------------------
// Composites

class CompositeProtocolPrimitive : public MsgProtocolPrimitive {
 public:
  explicit CompositeProtocolPrimitive(uint32_t offset) : MsgProtocolPrimitive(offset) {}

  // Appends a sub-primitive (its offset relative to the structure); returns the
  // composite so that additions chain. A null primitive is a fatal assert.
  CompositeProtocolPrimitive& Add_Primitive(MsgProtocolPrimitivePtr primitive);

  void Write_Definition(MsgStreamClass& stream) const override;
  // Stops at the first sub-primitive that fails.
  bool Read(void* base, MsgStreamClass& stream) const override;
  bool Write(const void* base, MsgStreamClass& stream) const override;
  // The sum over the sub-primitives (0 for an empty composite).
  uint32_t Get_Min_Wire_Size() const override;
  // The sub-primitives' bounds added.
  DecodeMemoryBound Get_Decode_Memory() const override;

  size_t Get_Primitive_Count() const { return Primitives.size(); }

 private:
  std::vector<MsgProtocolPrimitivePtr> Primitives;
};

// An empty composite for the structure at `member`.
std::unique_ptr<CompositeProtocolPrimitive> Create_Composite_Primitive(const void* base,
                                                                       const void* member);

// Built-in composites of fixed structures (every sub-primitive with flag 0):
// {0: uint16; 4: uint32}
MsgProtocolPrimitivePtr Create_UInt16_UInt32_Primitive(const void* base, const void* member);
// 2, 3 and 4 floats at 0, 4, 8, 12 (vectors; the 4-float layout also as a quaternion)
MsgProtocolPrimitivePtr Create_Vector2_Primitive(const void* base, const void* member);
MsgProtocolPrimitivePtr Create_Vector3_Primitive(const void* base, const void* member);
MsgProtocolPrimitivePtr Create_Vector4_Primitive(const void* base, const void* member);
MsgProtocolPrimitivePtr Create_Quaternion_Primitive(const void* base, const void* member);
// 2, 3 and 4 int32 at 0, 4, 8, 12
MsgProtocolPrimitivePtr Create_Vector2i_Primitive(const void* base, const void* member);
MsgProtocolPrimitivePtr Create_Vector3i_Primitive(const void* base, const void* member);
MsgProtocolPrimitivePtr Create_Vector4i_Primitive(const void* base, const void* member);
// {0: 32-bit long; 4: uint16}
MsgProtocolPrimitivePtr Create_Long_UInt16_Primitive(const void* base, const void* member);
// Eight uint16 at 0, 2, ..., 14 (a SYSTEMTIME)
MsgProtocolPrimitivePtr Create_System_Time_Primitive(const void* base, const void* member);
// {0: uint32; 4: uint16; 6: uint16; 8..15: uint8} (a GUID)
MsgProtocolPrimitivePtr Create_GUID_Primitive(const void* base, const void* member);
