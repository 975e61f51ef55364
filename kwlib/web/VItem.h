// VItem: the library's variant value and the in-memory form of a JSON document.
//
// A value is none (no value), null, bool, signed 64-bit integer, double, narrow string
// (UTF-8), wide string (UTF-16), array (VItemArray) or object (VItemMap). Ownership is
// exclusive and deep: copying copies the whole tree, destroying destroys it.
//
// The parent link is a weak marker set only on the copy stored by the append and
// add-member operations; those operations refuse a value whose link is set, so a value
// read by reference out of a container is not inserted again. Every constructor gives a
// null link; Assign, Take and the setters keep the destination's link. Elements that
// move when an array grows carry null links.
//
// No operation throws for a type mismatch: reads and inserts answer false and leave
// their arguments as they were.
//
// Thread safety: none; a value belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/Types.h"

struct _json_value;

class VItem;
using VItemArray = std::vector<VItem>;
using VItemMap = std::unordered_map<KW_string, VItem>;

class VItem {
 public:
  enum TypeCode : uint32_t {
    TYPE_NONE = 0,
    TYPE_NULL = 1,
    TYPE_BOOL = 2,
    TYPE_INT64 = 3,
    TYPE_DOUBLE = 4,
    TYPE_STRING = 5,
    TYPE_WSTRING = 6,
    TYPE_ARRAY = 7,
    TYPE_OBJECT = 8,
  };

  VItem() = default;
  explicit VItem(bool value) { Set_Bool(value); }
  explicit VItem(int64_t value) { Set_Int64(value); }
  explicit VItem(double value) { Set_Double(value); }
  explicit VItem(const char* text) { Set_String(text); }
  explicit VItem(const char16_t* text) { Set_WString(text); }
  explicit VItem(const VItemArray& array) { Set_Array(array); }
  explicit VItem(const VItemMap& map) { Set_Object(map); }
  explicit VItem(const _json_value* value) { Set_From_JSON_Value(value); }
  VItem(const VItem& source) { Assign(source); }
  VItem(VItem&& source) noexcept { Take(source); }
  ~VItem() { Clear(); }

  VItem& operator=(const VItem& source) { return Assign(source); }
  VItem& operator=(VItem&& source) noexcept { return Take(source); }
  VItem& operator=(bool value) { Set_Bool(value); return *this; }
  VItem& operator=(int64_t value) { Set_Int64(value); return *this; }
  VItem& operator=(double value) { Set_Double(value); return *this; }
  VItem& operator=(const KW_string& text) { Set_String(text); return *this; }
  VItem& operator=(const char* text) { Set_String(text); return *this; }
  VItem& operator=(const KW_wstring& text) { Set_WString(text); return *this; }
  VItem& operator=(const char16_t* text) { Set_WString(text); return *this; }
  VItem& operator=(const VItemArray& array) { Set_Array(array); return *this; }
  VItem& operator=(const VItemMap& map) { Set_Object(map); return *this; }

  uint32_t Get_Type() const { return Type; }
  bool Is_None() const { return Type == TYPE_NONE; }
  const VItem* Get_Parent() const { return Parent; }

  // Releases owned storage; the value holds nothing afterwards (use Set_None for a
  // defined empty value).
  void Clear();
  // Deep copy; self-assignment changes nothing. The parent link stays.
  VItem& Assign(const VItem& source);
  // Moves the payload without copying and leaves the source none. Parent links stay.
  VItem& Take(VItem& source);

  void Set_None();
  void Set_Null();
  void Set_Bool(bool value);
  void Set_Int64(int64_t value);
  void Set_Double(double value);
  void Set_String(const KW_string& text);
  void Set_String(const char* text);
  void Set_WString(const KW_wstring& text);
  void Set_WString(const char16_t* text);
  void Set_Array(const VItemArray& array);
  void Set_Object(const VItemMap& map);

  // A non-array becomes an empty array first; the array grows to index + 1.
  VItem& operator[](unsigned index);
  // A non-object becomes an empty object first; a missing key is inserted as none.
  VItem& operator[](const KW_string& key);
  // The member's value, or a shared none value; never converts this value.
  const VItem& Find(const KW_string& key) const;
  // Depth-first search; an object's own member wins over deeper ones. Null when absent.
  const VItem* Find_Recursive(const KW_string& key) const;

  // Typed reads: true only for an existing element of exactly the read's type.
  bool Get_Item_At(unsigned index, VItem& out) const;
  bool Get_Bool_At(unsigned index, bool& out) const;
  bool Get_Int64_At(unsigned index, int64_t& out) const;
  bool Get_Double_At(unsigned index, double& out) const;
  bool Get_String_At(unsigned index, KW_string& out) const;
  bool Get_WString_At(unsigned index, KW_wstring& out) const;
  bool Get_Array_At(unsigned index, VItemArray& out) const;
  bool Get_Object_At(unsigned index, VItemMap& out) const;
  bool Get_Member(const KW_string& key, VItem& out) const;
  bool Get_Bool(const KW_string& key, bool& out) const;
  bool Get_Int64(const KW_string& key, int64_t& out) const;
  bool Get_Double(const KW_string& key, double& out) const;
  bool Get_String(const KW_string& key, KW_string& out) const;
  bool Get_Array(const KW_string& key, VItemArray& out) const;
  bool Get_Object(const KW_string& key, VItemMap& out) const;

  // Appends a deep copy; false for a none value, a value with a parent link, or when
  // this value is neither none nor an array.
  bool Push_Back(const VItem& value);
  bool Push_Bool(bool value) { return Push_Back(VItem(value)); }
  bool Push_Int64(int64_t value) { return Push_Back(VItem(value)); }
  bool Push_Double(double value) { return Push_Back(VItem(value)); }
  bool Push_String(const KW_string& text);
  bool Push_WString(const KW_wstring& text);
  bool Push_Array(const VItemArray& array) { return Push_Back(VItem(array)); }
  bool Push_Object(const VItemMap& map) { return Push_Back(VItem(map)); }

  // Adds a member holding a deep copy; never replaces an existing key.
  bool Add_Member(const KW_string& key, const VItem& value);
  bool Add_Bool(const KW_string& key, bool value) { return Add_Member(key, VItem(value)); }
  bool Add_Int64(const KW_string& key, int64_t value) { return Add_Member(key, VItem(value)); }
  bool Add_Double(const KW_string& key, double value) { return Add_Member(key, VItem(value)); }
  bool Add_String(const KW_string& key, const KW_string& text);
  bool Add_WString(const KW_string& key, const KW_wstring& text);
  bool Add_Array(const KW_string& key, const VItemArray& array) { return Add_Member(key, VItem(array)); }
  bool Add_Object(const KW_string& key, const VItemMap& map) { return Add_Member(key, VItem(map)); }

  // Direct payload access for walkers; null when the type differs.
  const KW_string* String_Ptr() const { return Type == TYPE_STRING ? Payload.String : nullptr; }
  const KW_wstring* WString_Ptr() const { return Type == TYPE_WSTRING ? Payload.WString : nullptr; }
  const VItemArray* Array_Ptr() const { return Type == TYPE_ARRAY ? Payload.Array : nullptr; }
  const VItemMap* Object_Ptr() const { return Type == TYPE_OBJECT ? Payload.Object : nullptr; }
  bool Bool_Value() const { return Payload.Bool != 0; }
  int64_t Int64_Value() const { return Payload.Int64; }
  double Double_Value() const { return Payload.Double; }

  // JSON text (VItemJSON.cpp).
  KW_string To_JSON() const;
  KW_wstring To_JSON_Wide() const;
  static VItem Parse_JSON(const char* text);
  static VItem Parse_JSON(const KW_string& text) { return Parse_JSON(text.c_str()); }
  // The text up to its first zero byte or its length, whichever comes first, parsed where
  // it lies (no copy of it is made).
  static VItem Parse_JSON(const char* text, size_t length);
  // Overwrites this value with the converted tree; for zeroed values only.
  void Set_From_JSON_Value(const _json_value* value);
  bool Add_Member_From_JSON_Value(const KW_string& key, const _json_value* value);
  bool Push_From_JSON_Value(const _json_value* value);

 private:
  const VItem* Element_At(unsigned index) const;
  const VItem* Member(const KW_string& key) const;
  void Become_Array();
  void Become_Object();
  // Parse_JSON's conversion: frees the parser's subtrees as it goes (VItemJSON.cpp).
  void Take_From_JSON_Value(_json_value* value);
  void Store_Owned(uint32_t type, void* storage);

  const VItem* Parent = nullptr;
  uint32_t Type = TYPE_NONE;
  union {
    uint8_t Bool;
    int64_t Int64;
    double Double;
    KW_string* String;
    KW_wstring* WString;
    VItemArray* Array;
    VItemMap* Object;
    void* Owned;
  } Payload{.Int64 = 0};
};

static_assert(sizeof(VItem) == 24);
