/*
 * Checks the FNV-1 hash and the type records built on it. The hash is compared with fixed vectors,
 * with a table of expected values and with a second implementation that works at run time. The
 * static_asserts prove the same results at compile time, so a mistake there already stops the
 * build. The last part uses a small class pair to show that objects are told apart by the address
 * of the record their virtual Get_Type returns.
 */
#include "KWCore/TypeRecord.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// FNV-1 written out at run time, apart from the constexpr one.
uint32_t Runtime_FNV1(const std::string& text) {
  // Being volatile, each step is a real read and write, so the loop cannot be folded into a
  // constant as the constexpr version can.
  volatile uint32_t hash = 0x811C9DC5u;
  for (char c : text) {
    int32_t sign_extended = static_cast<signed char>(c);
    hash = hash * 0x01000193u;
    hash = hash ^ static_cast<uint32_t>(sign_extended);
  }
  return hash;
}

// The system's records, built at compile time (parents point into the table).
constexpr TypeRecordClass SYSTEM_RECORDS[13] = {
    {nullptr, "GenericMultiLinkedList"},
    {&SYSTEM_RECORDS[0], "SignalListClass"},
    {&SYSTEM_RECORDS[0], "DeferredSignalListClass"},
    {nullptr, "SignalDataClass"},
    {nullptr, "DeferredSignalDataClass"},
    {&SYSTEM_RECORDS[3], "AudioHUDVoiceSFXEventSignalDataClass"},
    {&SYSTEM_RECORDS[4], "DeferredAudioHUDVoiceSFXEventSignalDataClass"},
    {nullptr, "BaseMessage"},
    {nullptr, "XMLLoadableClass"},
    {nullptr, "NetworkDatapackStruct"},
    {nullptr, "KWOnlineComponentClass"},
    {nullptr, "KWOnlineTaskClass"},
    {nullptr, "CullObjectClass"},
};

// Hashes worked out apart from this code.
const uint32_t EXPECTED_HASHES[] = {
    0x68639868, 0xC8C4309B, 0xE098A804, 0xA35B2E9B, 0x3F27F6C4, 0xB58AE8E3, 0xAD03C58E,
    0xFE5BE0F3, 0xC1A5B640, 0x9C7E5285, 0xDCE5A0FD, 0x3DA12AB7, 0x8A7C3040,
};
// The two tables are paired by index, so a record added to one needs its hash at the same place in
// the other.
static_assert(std::size(SYSTEM_RECORDS) == std::size(EXPECTED_HASHES));

static_assert(FNV1_Hash("") == 0x811C9DC5u);
static_assert(FNV1_Hash("a") == 0x050C5D7Eu);
static_assert(SYSTEM_RECORDS[7].Name_Hash == 0xFE5BE0F3u);

}  // namespace

TEST(TypeRecord, Fnv1Vectors) {
  EXPECT_EQ(FNV1_Hash(""), 0x811C9DC5u);
  // With null the length stays 0 and the pointer is never read, which leaves the offset basis.
  EXPECT_EQ(FNV1_Hash(nullptr), 0x811C9DC5u);
  EXPECT_EQ(FNV1_Hash("a"), (0x811C9DC5u * 16777619u) ^ 0x61u);
  EXPECT_EQ(FNV1_Hash("a"), 0x050C5D7Eu);
  // Multiply first, then XOR: not FNV-1a (which gives 0xE40C292C for "a").
  EXPECT_NE(FNV1_Hash("a"), 0xE40C292Cu);
}

TEST(TypeRecord, HighBytesAreSignExtended) {
  const uint32_t base = 0x811C9DC5u * 16777619u;
  // As a signed char 0x80 is -128, which extends to 0xFFFFFF80. With base 0x050C5D1F this gives
  // 0xFAF3A29F; XOR with a plain 0x80 would give 0x050C5D9F.
  EXPECT_EQ(FNV1_Hash("\x80"), base ^ 0xFFFFFF80u);
  EXPECT_EQ(FNV1_Hash("\x80"), 0xFAF3A29Fu);
  EXPECT_EQ(FNV1_Hash("\xFF"), base ^ 0xFFFFFFFFu);
  EXPECT_EQ(FNV1_Hash("caf\xC3\xA9"), 0xD682F171u);
  EXPECT_EQ(FNV1_Hash("caf\xC3\xA9"), Runtime_FNV1("caf\xC3\xA9"));
}

TEST(TypeRecord, SystemRecordsHashAtCompileTime) {
  for (size_t i = 0; i < std::size(SYSTEM_RECORDS); ++i) {
    const TypeRecordClass& record = SYSTEM_RECORDS[i];
    EXPECT_EQ(record.Name_Hash, EXPECTED_HASHES[i]) << record.Name;
    EXPECT_EQ(record.Name_Hash, Runtime_FNV1(record.Name)) << record.Name;
  }
  EXPECT_EQ(SYSTEM_RECORDS[6].Parent, &SYSTEM_RECORDS[4]);
  EXPECT_STREQ(SYSTEM_RECORDS[6].Parent->Name, "DeferredSignalDataClass");
  EXPECT_EQ(SYSTEM_RECORDS[1].Parent->Parent, nullptr);
}

namespace {

struct Base {
  static const TypeRecordClass Type_Record;
  virtual ~Base() = default;
  virtual const TypeRecordClass* Get_Type() const { return &Type_Record; }
};
struct Derived : Base {
  static const TypeRecordClass Type_Record;
  const TypeRecordClass* Get_Type() const override { return &Type_Record; }
};
constinit const TypeRecordClass Base::Type_Record(nullptr, "Base");
constinit const TypeRecordClass Derived::Type_Record(&Base::Type_Record, "Derived");

}  // namespace

TEST(TypeRecord, SameKindIsTheSameRecord) {
  Base b;
  Derived d1, d2;
  // Going through Base pointers makes each Get_Type call virtual, so the record found is that of
  // the object's real class.
  const Base* objects[] = {&b, &d1, &d2};
  EXPECT_EQ(objects[1]->Get_Type(), objects[2]->Get_Type());
  EXPECT_NE(objects[0]->Get_Type(), objects[1]->Get_Type());
  EXPECT_EQ(objects[1]->Get_Type()->Parent, &Base::Type_Record);
  EXPECT_EQ(Derived::Type_Record.Name_Hash, Runtime_FNV1("Derived"));
}
