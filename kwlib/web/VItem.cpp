/*
 * Implements a variant value as a type code plus an eight-byte payload that holds either a scalar
 * or a pointer to heap storage the value owns. Setters release the old payload through Clear,
 * directly or by way of Store_Owned; Assign copies deeply through those setters, while Take only
 * moves the payload. Reads go through Element_At and Member, which never change the value.
 * Push_Back and Add_Member store a private copy and mark it with a parent link.
 */
#include "web/VItem.h"

namespace {
// Gives Find something to return by reference for a missing key without inserting into the map.
const VItem& Shared_None() {
  static const VItem none;
  return none;
}
}  // namespace

void VItem::Clear() {
  // Deleting an array or map runs the destructor of each child, which calls Clear in turn, so the
  // whole tree below is freed. The type code must therefore match the storage exactly.
  switch (Type) {
    case TYPE_STRING: delete Payload.String; break;
    case TYPE_WSTRING: delete Payload.WString; break;
    case TYPE_ARRAY: delete Payload.Array; break;
    case TYPE_OBJECT: delete Payload.Object; break;
    default: break;
  }
  // Holding no storage: a second Clear, or the destructor, releases nothing.
  Type = TYPE_NONE;
  // Zeroes all eight bytes. Set_Bool later writes only one of them, and Assign copies the payload
  // as a full 64-bit value.
  Payload.Int64 = 0;
}

VItem& VItem::Assign(const VItem& source) {
  if (&source == this) return *this;
  switch (source.Type) {
    // The owning cases rely on the setters building their copy before they release the old
    // storage, so assigning a value from one of its own children works.
    case TYPE_STRING: Set_String(*source.Payload.String); break;
    case TYPE_WSTRING: Set_WString(*source.Payload.WString); break;
    case TYPE_ARRAY: Set_Array(*source.Payload.Array); break;
    case TYPE_OBJECT: Set_Object(*source.Payload.Object); break;
    default: {
      // Read before Clear: source may live inside this value.
      const uint32_t type = source.Type;
      // One 64-bit copy serves none, null, bool, integer and double alike, since they all share
      // these bytes.
      const int64_t bits = source.Payload.Int64;
      Clear();
      Type = type;
      Payload.Int64 = bits;
      break;
    }
  }
  return *this;
}

VItem& VItem::Take(VItem& source) {
  if (&source == this) return *this;
  // Detach from the source before Clear: source may live inside this value.
  const uint32_t type = source.Type;
  const auto payload = source.Payload;
  source.Type = TYPE_NONE;
  source.Payload.Int64 = 0;
  Clear();
  Type = type;
  Payload = payload;
  return *this;
}

// The new storage is made before Clear: its source may live inside this value.
void VItem::Store_Owned(uint32_t type, void* storage) {
  // The caller's new expression has already run as an argument, so if that allocation throws, the
  // old value is still whole.
  Clear();
  Type = type;
  Payload.Owned = storage;
}

void VItem::Set_None() { Clear(); }

void VItem::Set_Null() {
  Clear();
  Type = TYPE_NULL;
}

void VItem::Set_Bool(bool value) {
  Clear();
  Type = TYPE_BOOL;
  Payload.Bool = value ? 1 : 0;
}

void VItem::Set_Int64(int64_t value) {
  Clear();
  Type = TYPE_INT64;
  Payload.Int64 = value;
}

void VItem::Set_Double(double value) {
  Clear();
  Type = TYPE_DOUBLE;
  Payload.Double = value;
}

void VItem::Set_String(const KW_string& text) {
  Store_Owned(TYPE_STRING, new KW_string(text));
}

// A null pointer gives an empty string, not a none or null value.
void VItem::Set_String(const char* text) { Store_Owned(TYPE_STRING, new KW_string(text ? text : "")); }

void VItem::Set_WString(const KW_wstring& text) {
  Store_Owned(TYPE_WSTRING, new KW_wstring(text));
}

void VItem::Set_WString(const char16_t* text) { Store_Owned(TYPE_WSTRING, new KW_wstring(text ? text : u"")); }

void VItem::Set_Array(const VItemArray& array) {
  // Element copies are made with Assign into zeroed values, so they carry null links.
  Store_Owned(TYPE_ARRAY, new VItemArray(array));
}

void VItem::Set_Object(const VItemMap& map) {
  Store_Owned(TYPE_OBJECT, new VItemMap(map));
}

void VItem::Become_Array() {
  // An existing array is kept with its elements; any other content, an object included, is
  // dropped.
  if (Type != TYPE_ARRAY) Store_Owned(TYPE_ARRAY, new VItemArray);
}

void VItem::Become_Object() {
  if (Type != TYPE_OBJECT) Store_Owned(TYPE_OBJECT, new VItemMap);
}

VItem& VItem::operator[](unsigned index) {
  Become_Array();
  VItemArray& array = *Payload.Array;
  // Index 4 on a two-element array resizes it to 5 and leaves elements 2 to 4 as none. Growth may
  // reallocate, which ends earlier references to elements. The index is widened before adding 1 so
  // that 0xFFFFFFFF does not wrap to 0.
  if (index >= array.size()) array.resize(size_t(index) + 1);
  return array[index];
}

VItem& VItem::operator[](const KW_string& key) {
  Become_Object();
  // A key inserted here as none counts as present, so a later Add_Member for it answers false.
  return (*Payload.Object)[key];
}

const VItem* VItem::Element_At(unsigned index) const {
  if (Type != TYPE_ARRAY || index >= Payload.Array->size()) return nullptr;
  return &(*Payload.Array)[index];
}

const VItem* VItem::Member(const KW_string& key) const {
  if (Type != TYPE_OBJECT) return nullptr;
  auto found = Payload.Object->find(key);
  return found == Payload.Object->end() ? nullptr : &found->second;
}

const VItem& VItem::Find(const KW_string& key) const {
  const VItem* member = Member(key);
  return member ? *member : Shared_None();
}

const VItem* VItem::Find_Recursive(const KW_string& key) const {
  if (Type == TYPE_ARRAY) {
    for (const VItem& element : *Payload.Array)
      if (const VItem* found = element.Find_Recursive(key)) return found;
    return nullptr;
  }
  if (Type == TYPE_OBJECT) {
    // Checked before descending: in {"a":{"k":1},"k":2} a search for "k" finds 2. Among sibling
    // members the search follows the map's unspecified order, so a key nested under two of them
    // may be found in either.
    if (const VItem* member = Member(key)) return member;
    for (const auto& [name, value] : *Payload.Object)
      if (const VItem* found = value.Find_Recursive(key)) return found;
  }
  return nullptr;
}

namespace {
// Shared body of the typed reads: the element must exist with exactly the wanted type.
template <typename Out, typename Read>
bool Read_Typed(const VItem* element, uint32_t type, Out& out, Read read) {
  // Nothing is converted: Get_Double on a member stored as the integer 3 answers false and leaves
  // out untouched.
  if (!element || element->Get_Type() != type) return false;
  read(*element, out);
  return true;
}
}  // namespace

bool VItem::Get_Item_At(unsigned index, VItem& out) const {
  const VItem* element = Element_At(index);
  if (!element) return false;
  out.Assign(*element);
  return true;
}

bool VItem::Get_Member(const KW_string& key, VItem& out) const {
  const VItem* member = Member(key);
  if (!member) return false;
  out.Assign(*member);
  return true;
}

// Each use defines an index read and a key read. Expr is written in terms of v, the lambda's
// parameter; the lambdas sit inside member functions because Read_Typed itself has no access to
// the private Payload.
#define KW_VITEM_TYPED_READS(Index_Name, Key_Name, OutType, Code, Expr)                   \
  bool VItem::Index_Name(unsigned index, OutType& out) const {                           \
    return Read_Typed(Element_At(index), Code, out,                                      \
                      [](const VItem& v, OutType& o) { o = Expr; });                     \
  }                                                                                      \
  bool VItem::Key_Name(const KW_string& key, OutType& out) const {                       \
    return Read_Typed(Member(key), Code, out, [](const VItem& v, OutType& o) { o = Expr; }); \
  }

KW_VITEM_TYPED_READS(Get_Bool_At, Get_Bool, bool, TYPE_BOOL, v.Payload.Bool != 0)
KW_VITEM_TYPED_READS(Get_Int64_At, Get_Int64, int64_t, TYPE_INT64, v.Payload.Int64)
KW_VITEM_TYPED_READS(Get_Double_At, Get_Double, double, TYPE_DOUBLE, v.Payload.Double)
KW_VITEM_TYPED_READS(Get_String_At, Get_String, KW_string, TYPE_STRING, *v.Payload.String)
KW_VITEM_TYPED_READS(Get_Array_At, Get_Array, VItemArray, TYPE_ARRAY, *v.Payload.Array)
KW_VITEM_TYPED_READS(Get_Object_At, Get_Object, VItemMap, TYPE_OBJECT, *v.Payload.Object)
#undef KW_VITEM_TYPED_READS

bool VItem::Get_WString_At(unsigned index, KW_wstring& out) const {
  // Written out by hand because wide strings have only the index form.
  return Read_Typed(Element_At(index), TYPE_WSTRING, out,
                    [](const VItem& v, KW_wstring& o) { o = *v.Payload.WString; });
}

bool VItem::Push_Back(const VItem& value) {
  if (value.Parent || value.Type == TYPE_NONE) return false;
  // Only none turns into an array here, whereas operator[] converts a value of any type.
  if (Type == TYPE_NONE) Become_Array();
  if (Type != TYPE_ARRAY) return false;
  // Copy first: value may be an element of this very array, which may reallocate.
  VItem copy(value);
  VItemArray& array = *Payload.Array;
  array.push_back(VItem());
  array.back().Take(copy);
  // Take leaves the destination's link alone, so it is set by hand, after push_back has settled
  // where the element lives.
  array.back().Parent = this;
  return true;
}

bool VItem::Push_String(const KW_string& text) {
  // The local value has no parent link and is not none, so Push_Back can refuse it only for this
  // value's own type.
  VItem value;
  value.Set_String(text);
  return Push_Back(value);
}

bool VItem::Push_WString(const KW_wstring& text) {
  VItem value;
  value.Set_WString(text);
  return Push_Back(value);
}

bool VItem::Add_Member(const KW_string& key, const VItem& value) {
  if (value.Parent || value.Type == TYPE_NONE) return false;
  if (Type == TYPE_NONE) Become_Object();
  if (Type != TYPE_OBJECT) return false;
  // Tested before the map's operator[] below, which would hand back the existing member to be
  // overwritten.
  if (Payload.Object->count(key)) return false;
  // Copied before the key is inserted: value may be this very object, and its copy must not
  // contain the new, still empty member.
  VItem copy(value);
  VItem& stored = (*Payload.Object)[key];
  stored.Take(copy);
  stored.Parent = this;
  return true;
}

bool VItem::Add_String(const KW_string& key, const KW_string& text) {
  VItem value;
  value.Set_String(text);
  return Add_Member(key, value);
}

bool VItem::Add_WString(const KW_string& key, const KW_wstring& text) {
  VItem value;
  value.Set_WString(text);
  return Add_Member(key, value);
}
