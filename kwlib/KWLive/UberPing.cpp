/*
 * Marks a ping with its origin, collects its hop times and describes its fields for the wire.
 * Record_Send_Hop writes the process identity into an unmarked ping, and Is_From_This_Process
 * later compares against the same text, so both depend on Get_Process_Identity returning a stable
 * value within a thread.
 */
#include "KWLive/UberPing.h"

#include <unistd.h>

#include <memory>

#include "KWCore/MachineFingerprint.h"
#include "KWCore/Random.h"
#include "KWCore/ThreadLocal.h"
#include "KWLive/ScalarPrimitives.h"
#include "KWLive/SequencePrimitives.h"
#include "platform/Format.h"

namespace {

ThreadLocalClass<KW_string> g_process_identity;

}  // namespace

KW_string Get_Process_Identity() {
  KW_string& identity = *g_process_identity.Get();
  // Empty means not computed yet. The suffix makes the text non-empty even without a fingerprint,
  // so a thread that asks too early keeps "_123", say, for good.
  if (identity.empty()) {
    KW_string summary;
    Get_Hardware_Fingerprint(identity, summary);
    char process[24];
    Format_String(process, sizeof(process), "_%d", int(getpid()));
    identity += process;
  }
  return identity;
}

namespace KW {

UberPingMessage::UberPingMessage() : RandomValue(RandomClass::Get_Global().Get_Random()) {
  Hops.reserve(RESERVED_HOPS);
}

void UberPingMessage::Register_Message_Fields(MsgID& id) {
  // Sample objects that only supply member addresses; they end with this function.
  const UberPingMessage m;
  const UberPingHopStruct hop;
  std::unique_ptr<CompositeProtocolPrimitive> element = Create_Composite_Primitive(&hop, &hop);
  element->Add_Primitive(Create_UInt64_Primitive(&hop, &hop.Time))
      .Add_Primitive(Create_String_Primitive(&hop, &hop.Text));
  // The order of these calls sets the wire order, in which Stamp comes last although it is
  // declared before Value.
  id.Add_Field(Create_Array_Primitive(
      &m, &m.Hops, std::make_unique<VectorArrayAccessClass<UberPingHopStruct>>(), std::move(element)));
  id.Add_Field(Create_String_Primitive(&m, &m.Origin));
  id.Add_Field(Create_UInt32_Primitive(&m, &m.Value));
  id.Add_Field(Create_UInt32_Primitive(&m, &m.RandomValue));
  id.Add_Field(KWTimeTypePrimitive::Create(&m, &m.Stamp));
}

MsgID* UberPingMessage::Get_Msg_ID() const { return &Msg_ID; }

void UberPingMessage::Record_Send_Hop(uint64_t time) {
  if (Origin.empty()) Origin = Get_Process_Identity();
  Hops.push_back({time, KW_string()});
}

void UberPingMessage::Record_Receive_Hop(uint64_t time, uint16_t timing_value) {
  if (Hops.empty()) return;
  // With a last hop at 1000 and a timing value of 25, that hop becomes 1025 before the new one is
  // added.
  Hops.back().Time += uint64_t(timing_value);
  Hops.push_back({time, KW_string()});
}

void UberPingMessage::Add_Hop() { Hops.push_back({Get_Elapsed_Milliseconds(), KW_string()}); }

void UberPingMessage::Copy_From(const UberPingMessage& other) {
  RandomValue = other.RandomValue;
  Value = other.Value;
  Origin = other.Origin;
  Stamp = other.Stamp;
  // Appending to itself would read the vector while it grows.
  const std::vector<UberPingHopStruct> added = other.Hops;
  Hops.insert(Hops.end(), added.begin(), added.end());
}

bool UberPingMessage::Is_From_This_Process() const {
  // Testing Origin first answers for an unmarked ping without computing the identity.
  return !Origin.empty() && Origin == Get_Process_Identity();
}

}  // namespace KW
