/*
 * Checks the datapack field through a real message, so that key, object fields and the byte after
 * them are tested together. The fixture registers two entries, one whose objects carry a byte and
 * one whose objects carry nothing, and its Write and Read helpers turn messages into bytes and
 * back. Reference counts show whether a read took, kept or released an object. The last test
 * stands apart: it starts child processes to check the registry's lifetime during exit.
 */
#include "KWNet/NetworkDatapack.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "KWLive/BaseMessage.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/MsgID.h"
#include "KWLive/ScalarPrimitives.h"
#include "testing/KWLive/testdata/PrimitiveTestHelpers.h"
#include "testing/AssertRecorder.h"

using namespace primitive_test;

namespace {

// The four bytes differ from each other, so any mistake in byte order changes the wire form.
constexpr uint32_t NUMBER_KEY = 0x11223344;
constexpr uint32_t BARE_KEY = 0x00000007;
constexpr uint32_t UNKNOWN_KEY = 0xDEADBEEF;
constexpr uint16_t DATAPACK_TEST_MESSAGE = 4021;

// A datapack carrying one byte through its serialiser (a byte 0xFF is refused).
class NumberPack : public DatapackClass {
 public:
  // Refusing 0xFF gives the tests a serialiser that fails although its byte is present, as
  // distinct from one that runs out of input.
  class Serializer : public DatapackSerializerClass {
   public:
    bool Read(DatapackClass& object, MsgStreamClass& stream) override {
      uint8_t value = 0;
      // The value is checked before it is stored, so a refused read leaves the object's Value as
      // it was.
      if (stream.Read_Byte(value) != 1 || value == 0xFF) return false;
      static_cast<NumberPack&>(object).Value = value;
      return true;
    }
    bool Write(const DatapackClass& object, MsgStreamClass& stream) override {
      return stream.Write_Byte(static_cast<const NumberPack&>(object).Value) == 1;
    }
  };
  DatapackSerializerClass* Get_Serializer() const override { return &Shared_Serializer; }
  uint32_t Get_Registry_Key() const override { return NUMBER_KEY; }
  uint8_t Value = 0;
  // One serialiser can serve all NumberPack objects because it has no state and is handed the
  // object in each call.
  static inline Serializer Shared_Serializer;
};

// A datapack with no fields of its own.
class BarePack : public DatapackClass {
 public:
  DatapackSerializerClass* Get_Serializer() const override { return nullptr; }
  uint32_t Get_Registry_Key() const override { return BARE_KEY; }
};

// Hands out one shared object.
class SharedEntry : public DatapackRegistrationClass {
 public:
  explicit SharedEntry(DatapackClass* object) : Object(object) {}
  RefCountPtr<DatapackClass> Get_Datapack() override { return Object; }
  RefCountPtr<DatapackClass> Object;
};

// The fields are registered in wire order, Pack and then Tail. Tail shows where the datapack
// stopped reading: if it took a byte too many or too few, Tail would come out wrong.
class DatapackTestMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID& id) {
    // This temporary message only supplies addresses from which the field offsets are computed.
    const DatapackTestMessage m;
    id.Add_Field(Create_Datapack_Primitive(&m, &m.Pack));
    id.Add_Field(Create_UInt8_Primitive(&m, &m.Tail));
  }
  static inline KW::TypedMsgID<DatapackTestMessage> Msg_ID{
      DATAPACK_TEST_MESSAGE, "MsgID::DATAPACK_TEST_MESSAGE", KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  RefCountPtr<DatapackClass> Pack;
  uint8_t Tail = 0;
};

class DatapackField : public ::testing::Test {
 protected:
  void SetUp() override {
    Datapack_Registry()[NUMBER_KEY] = &Number;
    Datapack_Registry()[BARE_KEY] = &Bare;
  }
  // The registry holds plain pointers to Number and Bare, so both keys are erased here, before the
  // fixture's members are destroyed.
  void TearDown() override {
    Datapack_Registry().erase(NUMBER_KEY);
    Datapack_Registry().erase(BARE_KEY);
  }

  // The expectation covers the message's result only. A primitive that returns false does not show
  // in it, which lets the empty-member test use this helper too.
  Bytes Write(const DatapackTestMessage& message) {
    MsgStreamClass stream;
    EXPECT_TRUE(DatapackTestMessage::Msg_ID.Write_Fields(message, stream).ok());
    return Bytes_Of(stream);
  }
  KW::ErrorType Read(const Bytes& wire, DatapackTestMessage& message) {
    MsgStreamClass stream = Stream_Of(wire);
    return DatapackTestMessage::Msg_ID.Read_Fields(message, stream);
  }

  SharedEntry Number{new NumberPack};
  SharedEntry Bare{new BarePack};
};

TEST_F(DatapackField, WritesTheKeyLeastSignificantFirstThenTheSerialiserBytes) {
  DatapackTestMessage message;
  auto* pack = new NumberPack;
  pack->Value = 0x5A;
  message.Pack = pack;
  message.Tail = 3;
  EXPECT_EQ(Write(message), (Bytes{0x44, 0x33, 0x22, 0x11, 0x5A, 0x03}));
}

TEST_F(DatapackField, ReadingIntoAnEmptyMemberPlacesTheRegisteredObject) {
  DatapackTestMessage message;
  const int32_t before = Number.Object->Get_Ref_Count();
  ASSERT_TRUE(Read({0x44, 0x33, 0x22, 0x11, 0x2B, 0x03}, message).ok());
  EXPECT_EQ(message.Pack, Number.Object);
  // Exactly one reference is added, the member's own; the temporary one taken during the read is
  // gone by now.
  EXPECT_EQ(Number.Object->Get_Ref_Count(), before + 1);
  EXPECT_EQ(static_cast<NumberPack&>(*message.Pack).Value, 0x2B);
  EXPECT_EQ(message.Tail, 3);
}

TEST_F(DatapackField, TheHeldKeyChangesNothingAndAnotherKeyReleasesThePrevious) {
  DatapackTestMessage message;
  ASSERT_TRUE(Read({0x44, 0x33, 0x22, 0x11, 0x01, 0x00}, message).ok());
  const int32_t held = Number.Object->Get_Ref_Count();
  DatapackClass* const object = message.Pack.Get();
  // The payload changes from 1 to 2 while the key stays the same, so the fields are read again
  // into the object already held, with no change in its count.
  ASSERT_TRUE(Read({0x44, 0x33, 0x22, 0x11, 0x02, 0x00}, message).ok());
  EXPECT_EQ(message.Pack.Get(), object);
  EXPECT_EQ(Number.Object->Get_Ref_Count(), held);
  // Moving to the bare key drops the member's reference to the number object, hence one less than
  // held.
  ASSERT_TRUE(Read({0x07, 0x00, 0x00, 0x00, 0x00}, message).ok());
  EXPECT_EQ(message.Pack, Bare.Object);
  EXPECT_EQ(Number.Object->Get_Ref_Count(), held - 1);
}

TEST_F(DatapackField, DefinitionIsTheTypeNameAlone) {
  const NetworkDatapackProtocolPrimitive primitive(0);
  EXPECT_EQ(Definition_Of(primitive), Text_Bytes("NetworkDatapackProtocolPrimitive"));
  EXPECT_EQ(Definition_Of(primitive).size(), 32u);
}

TEST_F(DatapackField, ObjectWithoutSerialiserWritesOnlyItsKeyAndReadsBack) {
  DatapackTestMessage message;
  // This is a different instance from the registered one. Reading back yields Bare.Object, because
  // the wire carries a key and not the identity of the object that was written.
  message.Pack = new BarePack;
  message.Tail = 0x7E;
  const Bytes wire = Write(message);
  EXPECT_EQ(wire, (Bytes{0x07, 0x00, 0x00, 0x00, 0x7E}));
  DatapackTestMessage back;
  ASSERT_TRUE(Read(wire, back).ok());
  EXPECT_EQ(back.Pack, Bare.Object);
  EXPECT_EQ(back.Tail, 0x7E);
}

TEST_F(DatapackField, RefusedReadsFailTheMessage) {
  struct Case {
    const char* name;
    Bytes wire;
    bool member_cleared;
  };
  // The first two cases stop before a full key is read. The third spells 0xDEADBEEF, low byte
  // first, and clears the member. The last two fail after a known key was accepted, so by then the
  // member already holds the number object.
  const Case cases[] = {
      {"no bytes", {}, false},
      {"three key bytes", {0x44, 0x33, 0x22}, false},
      {"unknown key", {0xEF, 0xBE, 0xAD, 0xDE, 0x00}, true},
      {"serialiser bytes missing", {0x44, 0x33, 0x22, 0x11}, false},
      {"serialiser refuses", {0x44, 0x33, 0x22, 0x11, 0xFF, 0x00}, false},
  };
  for (const Case& c : cases) {
    DatapackTestMessage message;
    // Starting from a held object makes the null check meaningful; an empty member would pass it
    // without having been cleared.
    message.Pack = Bare.Object;
    EXPECT_EQ(Read(c.wire, message).Get_Code(), KWLIVE_BAD_MESSAGE_READ) << c.name;
    if (c.member_cleared) {
      EXPECT_EQ(message.Pack, nullptr) << c.name;
    }
  }
  EXPECT_EQ(Datapack_Registry().count(UNKNOWN_KEY), 0u);
}

TEST_F(DatapackField, AnEmptyMemberWritesNothingAndItsMessageReadsBackAsAFailure) {
  // Records the assert raised by the write so that the test can count it.
  AssertRecorder asserts;
  DatapackTestMessage message;
  message.Tail = 5;
  const Bytes wire = Write(message);
  EXPECT_EQ(wire, (Bytes{0x05}));
  EXPECT_EQ(asserts.Count("object != nullptr"), 1u);
  DatapackTestMessage back;
  // The wire holds only the Tail byte, and one byte is less than the four of a key, so the read
  // fails instead of taking Tail for part of a key.
  EXPECT_EQ(Read(wire, back).Get_Code(), KWLIVE_BAD_MESSAGE_READ);
}

// A thread that still reads messages while the process exits (a network thread the
// program did not stop first) finds the registered entries to the end: the registry is
// never destroyed. The reading thread ends the process with 3 at the first read that
// no longer finds its entry; a registry torn down at exit showed in about one exit of
// two, so the exit is made ten times.
TEST(NetworkDatapackDeathTest, TheRegistryServesReadsWhileTheProcessExits) {
  constexpr int EXITS = 10;
  // Stops at the first failing round, as further exits would add nothing.
  for (int round = 0; round < EXITS && !HasFailure(); ++round) {
    SCOPED_TRACE("exit " + std::to_string(round));
    // The block runs in a child process, so its registrations and its endless thread do not reach
    // the other tests. The entry is allocated and never deleted, which leaves the registry as the
    // only object whose lifetime is being tested. The exit call runs static destructors while the
    // detached thread is still looking up its key.
    EXPECT_EXIT(
        {
          static SharedEntry* const entry = new SharedEntry(new NumberPack);
          static std::atomic<bool> reading{false};
          Datapack_Registry()[NUMBER_KEY] = entry;
          Datapack_Registry()[BARE_KEY] = entry;
          std::thread([] {
            for (;;) {
              const DatapackRegistryType& registry = Datapack_Registry();
              const auto found = registry.find(NUMBER_KEY);
              // _exit ends the process at once, without waiting for the exit already under way on
              // the other thread, so code 3 reaches the parent.
              if (found == registry.end() || found->second != entry) _exit(3);
              reading.store(true);
            }
          }).detach();
          // wait: own thread, past its first read
          while (!reading.load()) std::this_thread::yield();
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
