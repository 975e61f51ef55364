// The library's own run-time type records.
//
// Each class family that must tell kinds apart at run time gives every class one
// static TypeRecordClass {name, parent record, FNV-1 hash of the name} and a virtual
// Get_Type returning it. Two objects are of the same kind when their Get_Type results
// are the same record (pointer equality).
//
// The constructor is constexpr, so a record defined as
//   constinit const TypeRecordClass MyClass::Type_Record(&MyBase::Type_Record, "MyClass");
// is complete before any code runs, whatever the order of static initialisation.
//
// Ownership: records are static and never destroyed; Name points at a string literal.
// Thread safety: records are immutable.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FNV1_OFFSET_BASIS = 0x811C9DC5u;
constexpr uint32_t FNV1_PRIME = 16777619u;

// 32-bit FNV-1 (multiply, then XOR) of `length` characters; each character is XORed
// as a signed byte extended to 32 bits, so bytes of 0x80 and above XOR 0xFFFFFF80 and up.
constexpr uint32_t FNV1_Hash(const char* text, size_t length) {
  uint32_t hash = FNV1_OFFSET_BASIS;
  for (size_t i = 0; i < length; ++i) {
    hash *= FNV1_PRIME;
    hash ^= uint32_t(int32_t(static_cast<signed char>(text[i])));
  }
  return hash;
}

// FNV-1 of a C string without its terminator; null hashes like the empty string.
constexpr uint32_t FNV1_Hash(const char* text) {
  size_t length = 0;
  if (text != nullptr)
    while (text[length] != '\0') ++length;
  return FNV1_Hash(text, length);
}

class TypeRecordClass {
 public:
  constexpr TypeRecordClass(const TypeRecordClass* parent, const char* name)
      : Name(name), Parent(parent), Name_Hash(FNV1_Hash(name)) {}
  TypeRecordClass(const TypeRecordClass&) = delete;
  TypeRecordClass& operator=(const TypeRecordClass&) = delete;

  const char* const Name;
  const TypeRecordClass* const Parent;
  const uint32_t Name_Hash;
};
