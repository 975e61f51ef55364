// KW::UberPingMessage (id 4, "MsgID::UBER_PING_MESSAGE"): a ping that collects a time
// stamp at every hop, and the process identity that marks where it started.
//
// The container code stamps a ping each time a container carrying it is written
// (Record_Send_Hop with the write's start time) or read (Record_Receive_Hop with the
// receive time and the 16-bit timing value of the container header), so a ping that
// passes several processes collects one time per write and per read and keeps the
// identity of its first sender in Origin.
//
// Members (in object order) and their wire order:
//   Hops         std::vector<UberPingHopStruct>, 16 reserved     wire 1: count, {uint64, string}...
//   Origin       KW_string, empty                                 wire 2
//   Stamp        KWTimeType, 0                                    wire 5: 8 bytes
//   Value        uint32, 0                                        wire 3: 4 bytes
//   RandomValue  uint32, a draw of the global RandomClass         wire 4: 4 bytes
//
// Process identity: the machine fingerprint's digest text (Get_Hardware_Fingerprint,
// empty before the launcher's start-up computed it) followed by "_<process id>"; each
// thread computes it once, on its first use, and keeps it.
//
// Thread safety: a ping is used by one thread at a time; the identity is per thread,
// and every thread of a process computes the same text once the fingerprint is set.
#pragma once

#include <cstdint>
#include <vector>

#include "KWCore/KWTime.h"
#include "KWLive/BaseMessage.h"
#include "platform/Types.h"

struct UberPingHopStruct {
  uint64_t Time = 0;  // milliseconds of the stamping process's clock
  KW_string Text;     // empty in every hop the library makes
};

// The calling thread's identity text: fingerprint digest + "_%d" of the process id.
KW_string Get_Process_Identity();

namespace KW {

class UberPingMessage : public BaseMessage {
 public:
  static constexpr size_t RESERVED_HOPS = 16;
  static TypedMsgID<UberPingMessage> Msg_ID;
  static void Register_Message_Fields(MsgID& id);

  UberPingMessage();
  UberPingMessage(const UberPingMessage& other) = default;
  // The hops reserved.
  static constexpr uint64_t Get_Constructed_Memory() {
    return Allocated_Block_Size(RESERVED_HOPS * sizeof(UberPingHopStruct));
  }
  UberPingMessage& operator=(const UberPingMessage&) = delete;

  MsgID* Get_Msg_ID() const override;

  // Origin becomes this process's identity when it is empty; a hop at `time` is added.
  void Record_Send_Hop(uint64_t time);
  // Nothing without hops; otherwise the sender's timing value is added to the last
  // hop's time and a hop at `time` is added.
  void Record_Receive_Hop(uint64_t time, uint16_t timing_value);
  // A hop stamped with the current time.
  void Add_Hop();
  // Takes the other ping's RandomValue, Value, Origin and Stamp, and appends its hops
  // behind this ping's own.
  void Copy_From(const UberPingMessage& other);
  // Origin is not empty and equals this thread's process identity.
  bool Is_From_This_Process() const;

  std::vector<UberPingHopStruct> Hops;
  KW_string Origin;
  KWTimeType Stamp;
  uint32_t Value = 0;
  uint32_t RandomValue = 0;
};

}  // namespace KW
