// Message types registered only by the tests, the fuzz target and the benchmark. Every
// one answers true to Is_Excluded_From_Hash, so the protocol hashes cover only the
// library's ids. Their ids (two-byte forms) are not used by the library or the launcher.
#pragma once

#include <cstdint>
#include <vector>

#include "KWCore/BitVector.h"
#include "KWCore/NameTable.h"
#include "KWFile/BitStream.h"
#include "KWLive/BaseMessage.h"
#include "KWLive/ObjectPrimitives.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWLive/SequencePrimitives.h"
#include "platform/Types.h"

namespace message_test {

// Gives the tests four message types, each bundling its members, the routine that describes them
// and one static id object. Register_Message_Fields builds a throwaway message and hands the id
// one primitive per member, made from the address of the message and that of the member. The order
// of the Add_Field calls is the order on the wire, whatever the order of the members. Get_Msg_ID
// leads from a message back to its id, and so to its fields.
constexpr uint16_t OBJECTS_TEST_MESSAGE = 4001;
constexpr uint16_t NEST_TEST_MESSAGE = 4002;
constexpr uint16_t CHECKED_TEST_MESSAGE = 4003;
constexpr uint16_t MIXED_TEST_MESSAGE = 4004;
// No type below takes this id, so it can stand for one the reader does not know; giving it to a
// message type would end that use.
constexpr uint16_t UNREGISTERED_TEST_ID = 4095;

// One member of each object primitive, then a trailing number.
class ObjectsTestMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID& id) {
    // Only addresses inside m matter: a primitive keeps where its member lies relative to the
    // start of a message, so m may go when the function returns.
    const ObjectsTestMessage m;
    id.Add_Field(Create_Name_Ref_Primitive(&m, &m.Name));
    id.Add_Field(Create_Name_Ref_Primitive(&m, &m.WideName));
    id.Add_Field(Create_Bit_Vector_Primitive(&m, &m.Bits));
    id.Add_Field(Create_Bit_Stream_Primitive(&m, &m.Stream));
    id.Add_Field(Create_Message_Primitive(&m, &m.Nested));
    // Added last, Tail shows whether the fields before it took exactly their own bytes: a field
    // that reads one byte too many or too few makes Tail start in the wrong place.
    id.Add_Field(Create_Int32_Primitive(&m, &m.Tail));
  }
  // Being static inline, this is a single object however many sources include the header, so a
  // message's type can be tested by comparing the address from Get_Msg_ID with &Msg_ID.
  static inline KW::TypedMsgID<ObjectsTestMessage> Msg_ID{
      OBJECTS_TEST_MESSAGE, "MsgID::OBJECTS_TEST_MESSAGE", KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  NameRefClass Name;
  NameRefClass WideName;
  BitVectorClass Bits;
  DynamicBitStreamClass Stream;
  RefCountPtr<BaseMessage> Nested;
  int32_t Tail = 0;
};

// A message that may hold another one: chains of these nest as deep as the bytes say.
class NestTestMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID& id) {
    const NestTestMessage m;
    // Inner goes before Tail, so an outer message's Tail follows everything its inner message
    // wrote. In a chain of three, the innermost Tail comes first and the outermost last.
    id.Add_Field(Create_Message_Primitive(&m, &m.Inner));
    id.Add_Field(Create_UInt8_Primitive(&m, &m.Tail));
  }
  static inline KW::TypedMsgID<NestTestMessage> Msg_ID{
      NEST_TEST_MESSAGE, "MsgID::NEST_TEST_MESSAGE", KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  // Null by default, which ends the chain. It must not lead back to a message that holds it:
  // reference counts would never free such a ring.
  RefCountPtr<BaseMessage> Inner;
  uint8_t Tail = 0;
};

// A validated text (refusing any 'X') followed by a number.
class CheckedTestMessage : public BaseMessage {
 public:
  // The search is case-sensitive and covers the whole text: "aXb" is refused, while "axb" and an
  // empty text pass. The pointer is used without a null check.
  static bool Check_Text(KW_string* text) { return text->find('X') == KW_string::npos; }
  static void Register_Message_Fields(KW::MsgID& id) {
    const CheckedTestMessage m;
    id.Add_Field(Create_Validated_String_Primitive(&m, &m.Text,
                                                   StringValidationDelegate(&Check_Text)));
    id.Add_Field(Create_Int32_Primitive(&m, &m.Number));
  }
  static inline KW::TypedMsgID<CheckedTestMessage> Msg_ID{
      CHECKED_TEST_MESSAGE, "MsgID::CHECKED_TEST_MESSAGE", KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  KW_string Text;
  int32_t Number = 0;
};

// Twenty fields of mixed kinds: the benchmark's message.
class MixedTestMessage : public BaseMessage {
 public:
  static void Register_Message_Fields(KW::MsgID& id) {
    const MixedTestMessage m;
    id.Add_Field(Create_Int32_Primitive(&m, &m.A));
    // The last argument selects the packed form. B and D pass true while A and C, of the same
    // types, do not, so both forms are present.
    id.Add_Field(Create_Int32_Primitive(&m, &m.B, true));
    id.Add_Field(Create_UInt32_Primitive(&m, &m.C));
    id.Add_Field(Create_UInt32_Primitive(&m, &m.D, true));
    id.Add_Field(Create_Int64_Primitive(&m, &m.E));
    id.Add_Field(Create_UInt64_Primitive(&m, &m.F));
    id.Add_Field(Create_Int16_Primitive(&m, &m.G));
    id.Add_Field(Create_UInt16_Primitive(&m, &m.H));
    id.Add_Field(Create_UInt8_Primitive(&m, &m.I));
    id.Add_Field(Create_Float_Primitive(&m, &m.J));
    id.Add_Field(Create_Double_Primitive(&m, &m.K));
    id.Add_Field(Create_String_Primitive(&m, &m.L));
    id.Add_Field(Create_String_Primitive(&m, &m.M));
    id.Add_Field(Create_Wide_String_Primitive(&m, &m.N));
    id.Add_Field(KWTimeTypePrimitive::Create(&m, &m.O));
    id.Add_Field(Create_Vector_Primitive(&m, &m.P));
    id.Add_Field(Create_Vector_Primitive(&m, &m.Q, true));
    id.Add_Field(Create_Vector_Primitive(&m, &m.R));
    id.Add_Field(Create_Name_Ref_Primitive(&m, &m.S));
    id.Add_Field(Create_Bit_Vector_Primitive(&m, &m.T));
  }
  static inline KW::TypedMsgID<MixedTestMessage> Msg_ID{
      MIXED_TEST_MESSAGE, "MsgID::MIXED_TEST_MESSAGE", KW::MsgHashUse::Excluded_From_Hash};
  KW::MsgID* Get_Msg_ID() const override { return &Msg_ID; }

  void Fill_Sample() {
    A = -123456;
    B = -77;
    C = 0xDEADBEEF;
    D = 300;
    // The value needs more than 32 bits, and its low 32 bits are all zero, so a field cut to 32
    // bits would come back as 0. The cast comes first because shifting a plain int by 40 is
    // undefined.
    E = -(int64_t(1) << 40);
    F = 0x0123456789ABCDEFull;
    G = -1600;
    H = 0xF16F;
    I = 0xF8;
    J = 1.5f;
    K = -2.25;
    L = "a short text";
    M = "another text of some forty characters..";
    N = u"wide text \u00E9";
    O = KWTimeType(0x01020304, 5);
    P = {1, -1, 70000, 5, 6, 7, 8, 9};
    Q = {0, 127, 128, 0xFFFFFFFF};
    R = {"one", "two", "three"};
    S = NameRefClass(std::string_view("MixedTestMessage.Name"));
    // The size is set before the bits so that both indexes exist. 37 bits are four full bytes and
    // five more, and bit 36 is the last one.
    T.Resize(37);
    T.Set_Bit(3, true);
    T.Set_Bit(36, true);
  }

  int32_t A = 0;
  int32_t B = 0;
  uint32_t C = 0;
  uint32_t D = 0;
  int64_t E = 0;
  uint64_t F = 0;
  int16_t G = 0;
  uint16_t H = 0;
  uint8_t I = 0;
  float J = 0;
  double K = 0;
  KW_string L;
  KW_string M;
  KW_wstring N;
  KWTimeType O;
  std::vector<int32_t> P;
  std::vector<uint32_t> Q;
  std::vector<KW_string> R;
  NameRefClass S;
  BitVectorClass T;
};

}  // namespace message_test
