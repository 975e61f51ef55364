/*
 * Tests message ids in three areas: their one- and two-byte wire coding, the registry that turns
 * an id into a message object, and the SHA-1 hashes over the message definitions. The expected
 * side is built by hand: Library_Definitions lists the bytes, Sha1 digests each entry, and
 * Reference_Hash digests the joined digests. The registry and the hash cache are shared by the
 * whole program, so tests that register types use ids outside the table, and the cache tests use
 * limits of their own.
 */
#include "KWLive/MsgID.h"

#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "KWLive/LibraryMessages.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;
using KW::MsgID;

namespace {

// Pinned from the texts below (each digest recomputed in the tests first).
constexpr char HASH_UP_TO_9[] = "933A76F6EB8152A38288FEAE7963BE9BBB717970";
constexpr char HASH_TOTAL[] = "EAD6BB5507F8EE3C9FA76E8C1806032F21CA11EB";

// The width is cut to one byte, so only widths below 256 come out right: Numeric(0, 8) passes 0,
// 8, 0, 0, 0 after the name.
Bytes Numeric(uint8_t flag, uint32_t width) {
  return Text_Bytes("NumericProtocolPrimative", {flag, uint8_t(width), 0, 0, 0});
}
Bytes Narrow_String() { return Text_Bytes("StringProtocolPrimative", {1, 0, 0, 0}); }

Bytes Header(uint16_t id) { return {1, 0, 0, 0, uint8_t(id & 0xFF), uint8_t(id >> 8)}; }

// The definition texts of the library's ids, written out from their field tables.
std::vector<std::pair<uint16_t, Bytes>> Library_Definitions() {
  // Keep the rows in ascending id order: Reference_Hash joins digests in list order, and tests
  // pick rows for low ids by position, which works because position and id agree from 0 to 8.
  return {
      {0, Header(0) + Numeric(0, 4)},
      {1, Header(1) + Numeric(0, 4)},
      {2, Header(2)},
      {3, Header(3)},
      {4, Header(4) + Text_Bytes("ArrayProtocolPrimitive") + Text_Bytes("CompositeProtocolPrimitive") +
              Numeric(0, 8) + Narrow_String() + Narrow_String() + Numeric(0, 4) + Numeric(0, 4) +
              Text_Bytes("KWTimeTypePrimitive", {0})},
      {5, Header(5)},
      {6, Header(6)},
      {7, Header(7) + Text_Bytes("BitStreamProtocolPrimative")},
      {8, Header(8) + Numeric(0, 4) + Narrow_String()},
      {8191, Header(8191) + Numeric(0, 4) + Narrow_String() + Numeric(0, 8)},
  };
}

Bytes Sha1(const Bytes& data) {
  Bytes digest(CryptoPP::SHA1::DIGESTSIZE);
  CryptoPP::SHA1().CalculateDigest(digest.data(), data.data(), data.size());
  return digest;
}

std::string Hex(const Bytes& data) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : data) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// The hash over the listed ids' digests, computed without the library.
std::string Reference_Hash(uint16_t limit) {
  // The raw 20-byte digests are joined and hashed, not their hex text. A limit between listed ids
  // takes the rows below it, so 4500 and 6000 give the same hash as 8.
  Bytes digests;
  for (const auto& [id, definition] : Library_Definitions())
    if (id <= limit) digests = digests + Sha1(definition);
  return Hex(Sha1(digests));
}

Bytes Definition_Of(const MsgID& id) {
  MsgStreamClass stream;
  stream.Write(Header(id.Get_Id()).data(), 6);
  for (const MsgProtocolPrimitivePtr& field : id.Get_Fields()) field->Write_Definition(stream);
  return Bytes_Of(stream);
}

// A message type with no fields, for registry tests; registers on construction.
class BareTestMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID&) {}
  KW::MsgID* Get_Msg_ID() const override { return Id; }
  static inline KW::MsgID* Id = nullptr;
};

}  // namespace

// The lowest bit of the first byte picks the form. Set, the top five bits are the id: 3 gives 3 <<
// 3 | 1 = 0x19. Clear, they hold the id's low five bits and the second byte the rest: 4001 = 125 *
// 32 + 1 gives 08 7D.
TEST(MsgID, IdWireFormsAndDecoding) {
  struct Case {
    uint16_t id;
    Bytes wire;
  } cases[] = {{0, {0x01}},       {3, {0x19}},       {8, {0x41}},       {31, {0xF9}},
               {32, {0x00, 0x01}}, {255, {0xF8, 0x07}}, {4001, {0x08, 0x7D}}, {8191, {0xF8, 0xFF}}};
  for (const Case& c : cases) {
    uint8_t out[MsgID::MAX_ID_BYTES] = {};
    const size_t n = MsgID::Encode_ID(c.id, out);
    EXPECT_EQ(Bytes(out, out + n), c.wire) << c.id;
    MsgStreamClass stream = Stream_Of(c.wire);
    // 0xFFFF lies outside the 13-bit id range, so an output left unwritten cannot match the
    // expected id.
    uint16_t id = 0xFFFF;
    ASSERT_TRUE(MsgID::Read_ID(stream, id)) << c.id;
    EXPECT_EQ(id, c.id);
    EXPECT_EQ(stream.Get_Bytes_Left(), 0u);
  }
  // Bits 1 and 2 of the first byte are ignored in both forms.
  struct Loose {
    Bytes wire;
    uint16_t id;
  } loose[] = {{{0x07}, 0}, {{0x1F}, 3}, {{0x06, 0x01}, 32}, {{0xFE, 0xFF}, 8191}, {{0x08, 0x00}, 1}};
  // The last row spells id 1 in two bytes: decoding accepts the long form even for an id that fits
  // in one.
  for (const Loose& l : loose) {
    MsgStreamClass stream = Stream_Of(l.wire);
    uint16_t id = 0xFFFF;
    ASSERT_TRUE(MsgID::Read_ID(stream, id));
    EXPECT_EQ(id, l.id);
  }
}

TEST(MsgID, WriteIdOfTheIdObjects) {
  MsgStreamClass stream;
  EXPECT_EQ(KW::PingMessage::Msg_ID.Write_ID(stream), 1);
  EXPECT_EQ(KW::TestMessage::Msg_ID.Write_ID(stream), 2);
  EXPECT_TRUE(KW::Get_Null_Message_ID().Write_ID_Result(stream).ok());
  EXPECT_EQ(Bytes_Of(stream), (Bytes{0x01, 0xF8, 0xFF, 0x19}));
}

TEST(MsgID, MissingIdBytesGiveNoMessage) {
  // Neither an empty stream nor a two-byte id cut after its first byte is a Ping.
  for (const Bytes& wire : {Bytes{}, Bytes{0x00}, Bytes{0xF8}}) {
    MsgStreamClass stream = Stream_Of(wire);
    MsgStreamClass copy(stream);
    uint16_t id = 77;
    EXPECT_FALSE(MsgID::Read_ID(copy, id));
    // A failed read must leave the output alone. Both one-byte inputs have the lowest bit clear
    // and so promise a second byte.
    EXPECT_EQ(id, 77);
    EXPECT_EQ(MsgID::Read_Message(stream), nullptr) << wire.size();
  }
}

TEST(MsgID, ReadMessageCreatesTheRegisteredType) {
  for (const auto& [id, definition] : Library_Definitions()) {
    uint8_t wire[2];
    const size_t n = MsgID::Encode_ID(id, wire);
    MsgStreamClass stream = Stream_Of(Bytes(wire, wire + n));
    RefCountPtr<BaseMessage> message = MsgID::Read_Message(stream);
    if (id == MsgID::NULL_MESSAGE) {
      EXPECT_EQ(message, nullptr);
      continue;
    }
    ASSERT_NE(message, nullptr) << id;
    EXPECT_EQ(message->Get_Msg_ID(), MsgID::Find(id));
    EXPECT_EQ(message->Get_Msg_ID()->Get_Id(), id);
    EXPECT_EQ(message->Get_Ref_Count(), 1);
    EXPECT_EQ(MsgID::Create_Message_By_Id(id)->Get_Msg_ID(), MsgID::Find(id));
  }
  EXPECT_EQ(MsgID::Create_Message_By_Id(MsgID::NULL_MESSAGE), nullptr);
  EXPECT_EQ(KW::Get_Null_Message_ID().Create_Message(), nullptr);
  EXPECT_EQ(KW::Get_Null_Message_ID().Get_Name(), "NULL_MESSAGE");
  EXPECT_EQ(MsgID::Create_Message_By_Id(message_test::UNREGISTERED_TEST_ID), nullptr);
  // F8 7F decodes to 31 + 127 * 32 = 4095, an id with no entry. Both id bytes are consumed even
  // though no message results.
  MsgStreamClass unregistered = Stream_Of({0xF8, 0x7F});
  EXPECT_EQ(MsgID::Read_Message(unregistered), nullptr);
  EXPECT_EQ(unregistered.Get_Bytes_Left(), 0u);
}

TEST(MsgID, RegisteredNamesAndDescription) {
  const std::pair<uint16_t, const char*> names[] = {
      {0, "MsgID::PING_MESSAGE"},        {1, "MsgID::PONG_MESSAGE"},
      {2, "MsgID::ASYNC_IMPL_MESSAGE"},  {3, "NULL_MESSAGE"},
      {4, "MsgID::UBER_PING_MESSAGE"},   {5, "MsgID::EMPTY_MESSAGE"},
      {6, "MsgID::MESSAGE_CONTAINER_BUFFER"}, {7, "MsgID::BITSTREAM_MESSAGE"},
      {8, "MsgID::IPC_HELLO_MESSAGE"},   {8191, "MsgID::TEST_MESSAGE"}};
  for (const auto& [id, name] : names) {
    ASSERT_NE(MsgID::Find(id), nullptr) << id;
    EXPECT_EQ(MsgID::Find(id)->Get_Name(), name);
    EXPECT_FALSE(MsgID::Find(id)->Is_Excluded_From_Hash());
  }
  EXPECT_EQ(MsgID::Find(8191)->Get_Description(), "MsgID::TEST_MESSAGE:  8191");
  EXPECT_EQ(MsgID::Find(0)->Get_Description(), "MsgID::PING_MESSAGE:  0");
}

TEST(MsgID, DefinitionTextsAndDigests) {
  for (const auto& [id, definition] : Library_Definitions()) {
    const MsgID* object = MsgID::Find(id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(Definition_Of(*object), definition) << id;
    KW::MsgDefinitionHash record;
    object->Get_Protocol_Hash(record);
    EXPECT_EQ(record.Id, id);
    // The digest covers the header too, so two ids with the same fields, such as 0 and 1, still
    // get different digests.
    EXPECT_EQ(Bytes(record.Digest, record.Digest + 20), Sha1(definition)) << id;
  }
  // NULL_MESSAGE's definition is the six header bytes alone.
  EXPECT_EQ(Library_Definitions()[3].second, (Bytes{1, 0, 0, 0, 3, 0}));
}

TEST(MsgID, ProtocolHashesMatchTheDefinitionTables) {
  const KW_string& hello = KW::Get_Protocol_Hash_Up_To_Msg(MsgID::LAST_KWLIB_MESSAGE);
  EXPECT_EQ(hello, Reference_Hash(9));
  EXPECT_EQ(hello, Reference_Hash(8));  // ids 0 to 8
  EXPECT_EQ(KW::Get_Total_Protocol_Hash_String(), Reference_Hash(8191));
  // The comparisons above tie the library to the table; the pinned text also catches a change made
  // to both alike.
  EXPECT_EQ(hello, HASH_UP_TO_9);
  EXPECT_EQ(KW::Get_Total_Protocol_Hash_String(), HASH_TOTAL);
  ASSERT_EQ(hello.size(), 40u);
  EXPECT_TRUE(std::all_of(hello.begin(), hello.end(),
                          [](char c) { return std::isdigit(uint8_t(c)) || (c >= 'A' && c <= 'F'); }));
  // The test types registered in this program are left out.
  EXPECT_TRUE(message_test::MixedTestMessage::Msg_ID.Is_Excluded_From_Hash());
  // Compute works from the registry as it stands, with the test types in it, and still has to give
  // the pinned total.
  EXPECT_EQ(KW::Compute_Protocol_Hash_Up_To_Msg(8191), HASH_TOTAL);
  KW::Check_Total_Protocol_Hash();
}

TEST(MsgID, CachedHashIgnoresLaterRegistrations) {
  constexpr uint16_t LIMIT = 4500;
  constexpr uint16_t NEW_ID = 4400;
  // This call puts the text for 4500 in the cache and has to come before the registrations below.
  // It is copied, so later comparisons do not rest on the cached string itself.
  const KW_string before = KW::Get_Protocol_Hash_Up_To_Msg(LIMIT);
  EXPECT_EQ(before, Reference_Hash(LIMIT));
  {
    KW::TypedMsgID<BareTestMessage> excluded(NEW_ID, "Excluded", KW::MsgHashUse::Excluded_From_Hash);
    EXPECT_EQ(KW::Compute_Protocol_Hash_Up_To_Msg(LIMIT), before);
  }
  // Without a third argument the type counts in the hash. 4400 lies below the limit, so a fresh
  // computation must change while the cached text must not.
  KW::TypedMsgID<BareTestMessage> hashed(NEW_ID, "Hashed");
  EXPECT_NE(KW::Compute_Protocol_Hash_Up_To_Msg(LIMIT), before);
  EXPECT_EQ(KW::Get_Protocol_Hash_Up_To_Msg(LIMIT), before);
  EXPECT_EQ(&KW::Get_Protocol_Hash_Up_To_Msg(LIMIT), &KW::Get_Protocol_Hash_Up_To_Msg(LIMIT));
}

// The threads ask for a limit that no other test here uses, so they race to create its entry. Each
// writes only its own element of a vector sized beforehand, and join comes before the first read.
TEST(MsgID, HashCacheIsSafeForConcurrentFirstCalls) {
  constexpr uint16_t LIMIT = 6000;
  std::vector<const KW_string*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = &KW::Get_Protocol_Hash_Up_To_Msg(LIMIT); });
  for (std::thread& t : threads) t.join();
  for (const KW_string* text : seen) {
    EXPECT_EQ(text, seen[0]);
    EXPECT_EQ(*text, Reference_Hash(LIMIT));
  }
}

TEST(MsgID, ValidateDefinitionHashes) {
  std::vector<KW::MsgDefinitionHash> records;
  for (const auto& [id, definition] : Library_Definitions()) {
    KW::MsgDefinitionHash record;
    ASSERT_TRUE(KW::Get_Definition_Hash(id, record));
    records.push_back(record);
  }
  EXPECT_TRUE(KW::Validate_Definition_Hashes(records));
  EXPECT_TRUE(KW::Validate_Definition_Hashes({}));
  std::vector<KW::MsgDefinitionHash> changed = records;
  // Flipping one bit in the last byte shows that the comparison reaches the end of the digest.
  changed[4].Digest[19] ^= 1;
  EXPECT_FALSE(KW::Validate_Definition_Hashes(changed));
  std::vector<KW::MsgDefinitionHash> missing = records;
  missing[2].Id = message_test::UNREGISTERED_TEST_ID;
  EXPECT_FALSE(KW::Validate_Definition_Hashes(missing));
  KW::MsgDefinitionHash none;
  EXPECT_FALSE(KW::Get_Definition_Hash(message_test::UNREGISTERED_TEST_ID, none));
}

TEST(MsgID, DefinitionRecordWireFormAndHostileCounts) {
  struct Holder {
    // This field puts Record at a nonzero offset. The primitive is built from holder but later
    // reads into back and target, so it has to work by offset, not by address.
    uint32_t Before = 0;
    KW::MsgDefinitionHash Record;
  } holder;
  MsgProtocolPrimitivePtr primitive = KW::Create_Definition_Hash_Primitive(&holder, &holder.Record);
  EXPECT_EQ(Definition_Of(*primitive),
            Text_Bytes("CompositeProtocolPrimitive") + Numeric(0, 2) +
                Text_Bytes("ArrayProtocolPrimitive") + Numeric(0, 1));
  holder.Record.Id = 0x1234;
  for (int i = 0; i < 20; ++i) holder.Record.Digest[i] = uint8_t(i + 1);
  Bytes wire = Wire_Of(*primitive, &holder);
  Bytes expected = {0x34, 0x12, 20};
  for (int i = 0; i < 20; ++i) expected.push_back(uint8_t(i + 1));
  EXPECT_EQ(wire, expected);

  Holder back;
  MsgStreamClass stream = Stream_Of(wire);
  ASSERT_TRUE(primitive->Read(&back, stream));
  EXPECT_EQ(back.Record, holder.Record);

  // Any count but 20 is refused before a byte is stored.
  for (uint8_t count : {uint8_t(19), uint8_t(21), uint8_t(0)}) {
    AssertRecorder recorder;
    Bytes hostile = {0x01, 0x00, count};
    // The padding is longer than the largest count, so a refusal comes from the count and not from
    // missing data. A stored 0xAA would show in the zeroed digest.
    hostile.resize(hostile.size() + 40, 0xAA);
    Holder target;
    MsgStreamClass in = Stream_Of(hostile);
    EXPECT_FALSE(primitive->Read(&target, in));
    EXPECT_EQ(recorder.Count("Size == new_size"), 1u);
    EXPECT_FALSE(recorder.Asserts()[0].Fatal);
    EXPECT_TRUE(std::all_of(target.Record.Digest, target.Record.Digest + 20,
                            [](uint8_t b) { return b == 0; }));
  }
}

TEST(MsgID, RegistryReplacementFlagsAndSelfRemoval) {
  constexpr uint16_t ID = 4300;
  ASSERT_EQ(MsgID::Find(ID), nullptr);
  {
    KW::TypedMsgID<BareTestMessage> first(ID, "First", KW::MsgHashUse::Excluded_From_Hash);
    EXPECT_EQ(MsgID::Find(ID), &first);
    KW::TypedMsgID<BareTestMessage> second(ID, "Second", KW::MsgHashUse::Excluded_From_Hash);
    EXPECT_EQ(MsgID::Find(ID), &second);
    // Register returns false when the id already had an entry, but replaces that entry all the
    // same.
    EXPECT_FALSE(MsgID::Register(ID, &first));
    EXPECT_EQ(MsgID::Find(ID), &first);
    // The entry goes back to second because the flag calls below reach the registered object, not
    // each object with that id.
    MsgID::Set_Registry_Entry(ID, &second);

    MsgID::Add_Flags_To_Range(MsgID::RAW_BATCH_FLAG, ID, ID + 1, {});
    EXPECT_TRUE(second.Has_Flags(MsgID::RAW_BATCH_FLAG));
    EXPECT_FALSE(first.Has_Flags(MsgID::RAW_BATCH_FLAG));
    // The last argument lists ids to pass over, so ID gets no flag although the range covers it.
    MsgID::Add_Flags_To_Range(0x40, ID, ID + 1, {ID});
    EXPECT_FALSE(second.Has_Flags(0x40));
    MsgID::Add_Flags_To_Range(0x40, ID + 1, 8192, {});
    EXPECT_FALSE(second.Has_Flags(0x40));
  }
  // A destroyed id object leaves no dangling entry behind.
  EXPECT_EQ(MsgID::Find(ID), nullptr);
  EXPECT_TRUE(MsgID::Register(ID, nullptr));
  // Takes the id out again, so that the null registration does not outlast the test.
  MsgID::Get_Registry().erase(ID);
}

TEST(MsgID, ReadFieldsStopsAtTheFirstFailure) {
  // Value (4 bytes) is there, the text's length announces more than is left.
  MsgStreamClass stream = Stream_Of({0x07, 0, 0, 0, 0x09, 'a', 'b'});
  KW::TestMessage message;
  // Nothing is rolled back: Value keeps the 7 read before the failure. The text announces 9 bytes
  // with 2 left, so reading stops there and Value64 keeps its initial 0.
  EXPECT_EQ(KW::TestMessage::Msg_ID.Read_Fields(message, stream).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
  EXPECT_EQ(message.Value, 7);
  EXPECT_EQ(message.Text, "");
  EXPECT_EQ(message.Value64, 0u);
}
