// Seeds of the networking and stream targets, written by the library's own writers:
// datagrams and stream records the packet handler and sequencer send (plain, keyed and
// compressed packets, every type and header flag, guaranteed and split sends, acks and
// resend requests, connection control texts), the same packets as sequencer and
// connection step lists, compressed payload runs, ring images after real writes,
// protocol messages of every field kind, bit streams of every width and count edge,
// filter texts and time answers. Keys, payloads and clocks are fixed, so the output is
// the same on every run.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "KWCore/Assert.h"
#include "KWCore/NTPQuery.h"
#include "KWCore/SharedMemoryRing.h"
#include "KWFile/BitStream.h"
#include "KWFile/BitStreamContainers.h"
#include "KWNet/Connection.h"
#include "KWNet/Packet.h"
#include "KWNet/PacketCompressor.h"
#include "KWNet/PacketHandler.h"
#include "KWNet/PacketSequencer.h"
#include "seedgen/SeedGen.h"
#include "testing/KWLive/testdata/PrimitiveTestMessage.h"
#include "testing/KWNet/NetTestSupport.h"

namespace {

using namespace seedgen;

// The peer the packet-decoding target keys its contexts for.
const IPAddressClass KEYED_PEER(0x7F000001, 1);
const char KEY[] = "0123456789abcdef0123456789abcdef";

// Byte i is seed + 7i + i/32, kept modulo 256. With seed 1 the bytes begin 1, 8, 15, and byte 32
// is 1 + 224 + 1 = 226. Without the i/32 term the pattern would repeat after 256 bytes; with it
// the repeat comes only after 8192.
Bytes Pattern_Bytes(size_t length, uint8_t seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i * 7 + (i >> 5));
  return bytes;
}

// `ok` is only ever cleared here, never set, so one flag can gather the results of many calls. The
// context is returned even when building the record failed, so the caller has to look at `ok`.
std::unique_ptr<ConnectionSecurityContext> Keyed_Context(bool& ok) {
  PacketSecurityRecord record;
  // The length leaves out the terminating null of the literal, so the record is built from 32 key
  // characters.
  ok = Build_Packet_Security_Record(record, KEY, sizeof KEY - 1) && ok;
  return std::make_unique<ConnectionSecurityContext>(KEYED_PEER, record, false);
}

// An unthreaded handler whose sends are kept, not sent.
struct Capture {
  // Answers the sequencer's questions with fixed values, so the split points don't depend on a
  // real link. 548 is 576 less 28, the size of an IPv4 header and a UDP header together.
  struct Owner : PacketSequencerOwner {
    bool Stream = false;
    bool Is_Failed() const override { return false; }
    int32_t Get_MTU() const override { return 576; }
    int32_t Get_Max_Packet_Size() const override { return 548; }
  };

  // Brings the handler up first, then its send function and key, and creates the sequencer last,
  // because that takes a pointer to the handler. Failures end up in Ok, which callers test after
  // their sends.
  explicit Capture(bool keyed) {
    PacketHandlerParams params;
    params.Port = 0;
    params.Threaded = 0;
    params.PacketCount = 64;
    params.Secure = keyed ? 1 : 0;
    // A port reported free may be taken again before Init runs, so both steps are repeated, up to
    // 20 times, until Init succeeds. Ok starts false through its member initializer, which lets
    // the loop begin.
    for (int attempt = 0; attempt < 20 && !Ok; ++attempt) {
      params.Port = net_test::Free_Port();
      Ok = params.Port != 0 && Handler.Init(params);
    }
    // Copies each datagram, since the handler's buffer is only borrowed for the call, and returns
    // the full length so that the send counts as complete. The lambda holds `this`, so a Capture
    // must stay at one address for as long as the handler lives.
    Handler.Set_Send_Function([this](int, const void* data, int32_t length, int32_t, const sockaddr_in&) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      Sent.emplace_back(bytes, bytes + length);
      return length;
    });
    if (keyed) Handler.Set_Security_Context(Keyed_Context(Ok));
    Sequencer = std::make_unique<PacketSequencerClass>(KEYED_PEER, &Handler, &SequencerOwner);
  }
  // Sent is declared after Sequencer and would be destroyed before it. Ending the sequencer here
  // means that the handler, the owner and the list of sent datagrams all still exist while its
  // destructor runs.
  ~Capture() { Sequencer.reset(); }

  // Takes a packet from the handler's pool and addresses it to the one peer the sequencer was made
  // for. The address is set after Clear so that clearing can't undo it. The caller must pass the
  // packet to the sequencer or release it to the pool.
  PacketClass* New_Packet() {
    PacketClass* packet = Handler.Get_Pool()->Get_Packet();
    packet->Clear();
    packet->Set_Address(KEYED_PEER);
    return packet;
  }
  // A guaranteed send of the 4-bit kind 2 and `payload`.
  void Send_Guaranteed(const Bytes& payload) {
    PacketClass* packet = New_Packet();
    packet->Put_Data(2, 4);
    // The length is given in bits. After the 4-bit kind the payload starts in the middle of a
    // byte, so 40 payload bytes make 324 bits in all.
    if (!payload.empty()) packet->Put_Bit_Buffer(payload.data(), int32_t(payload.size()) * 8);
    // An accepted packet is left to the sequencer; only a refused one is released here. Releasing
    // it in both cases would give the pool a packet the sequencer may still need for a resend.
    if (!Sequencer->Send_Guaranteed(packet, nullptr)) {
      Handler.Get_Pool()->Release_Packet(packet);
      Ok = false;
    }
  }
  // A plain packet the handler sends as it is.
  template <class F>
  void Send_Plain(F&& write, uint32_t type = PACKET_TYPE_PLAIN, uint32_t id = PACKET_NO_ID) {
    // The packet stays with this method: it is released after the send whether that worked or not,
    // unlike in Send_Guaranteed. `write` fills in the payload only; type and id are set after it.
    PacketClass* packet = New_Packet();
    write(*packet);
    packet->Set_Type(type);
    packet->Set_ID(id);
    Ok = Handler.Send_Packet(packet, nullptr, nullptr, false) && Ok;
    Handler.Get_Pool()->Release_Packet(packet);
  }

  PacketHandlerClass Handler;
  Owner SequencerOwner;
  std::unique_ptr<PacketSequencerClass> Sequencer;
  std::vector<Bytes> Sent;
  bool Ok = false;
};

// A packet of the given size-prefix form, written and encoded by the packet itself.
template <class F>
Bytes Encoded(bool prefix, const ConnectionSecurityContext* context, uint32_t type, uint32_t id, bool resend,
              bool compressed, F&& write) {
  // Builds a packet without handler or socket, so header forms can be made that a normal send
  // wouldn't choose. A context reserves room for the digest after the payload; a null context
  // means neither digest nor key.
  PacketClass packet(64, prefix, context != nullptr ? PACKET_DIGEST_BYTES : 0);
  packet.Clear();
  // The write position skips the header first, so that `write` puts the payload behind it.
  // Encode_Header fills the gap last, because it needs the type, id, resend and compressed values
  // set below.
  packet.Set_Write_Bit_Position(packet.Get_Header_Bits());
  write(packet);
  packet.Set_Type(type);
  packet.Set_ID(id);
  packet.Set_Resend_Count(resend ? 1 : 0);
  packet.Set_Compressed(compressed);
  packet.Encode_Header(context);
  // Bits are rounded up to whole bytes, so 61 bits count as 8 bytes, and the digest is added for
  // keyed packets. The result is then raised to the packet's minimum size, which matters for empty
  // payloads.
  const int32_t length = (packet.Get_Write_Bit_Position() + 7) / 8 +
                         (context != nullptr ? PACKET_DIGEST_BYTES : 0);
  const uint8_t* data = packet.Get_Buffer_Ptr();
  return Bytes(data, data + std::max(length, packet.Get_Min_Packet_Bytes()));
}

// Nothing is put between the parts, so a reader can only find their borders through the size
// prefix each record carries.
Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---------------------------------------------------------------------------------
// Datagrams and stream records

struct SentRun {
  // Besides naming the seed, the start of Name tells Sequencer_Seeds which setup byte the run
  // needs.
  const char* Name;
  std::vector<Bytes> Datagrams;
};

// What a sequencer sends for guaranteed payloads of the given sizes (split beyond the
// packet size), with acks, a resend request and resends after the timeout.
std::vector<SentRun> Sequencer_Runs(bool keyed, bool& ok) {
  std::vector<SentRun> runs;
  struct Plan {
    const char* Name;
    std::vector<size_t> Sizes;
    bool Compress;
    bool Stream;
  };
  // Sequencer_Seeds compares the first characters of these names with "compressed" and "stream" to
  // choose the target's mode. A plan that turns on Compress or Stream must keep that prefix, or
  // its datagrams are replayed in the wrong mode.
  const Plan plans[] = {
      {"guaranteed-empty", {0}, false, false},
      {"guaranteed-small", {1, 40}, false, false},
      {"guaranteed-at-limit", {530, 545}, false, false},
      {"split-two", {900}, false, false},
      {"split-many", {5000}, false, false},
      {"compressed", {1200, 800}, true, false},
      {"compressed-split", {6000}, true, false},
      {"stream-split", {3000}, false, true},
  };
  for (const Plan& plan : plans) {
    // Each plan gets its own Capture, so ids, compression history and captured datagrams start
    // fresh and one run doesn't depend on the plans before it.
    Capture capture(keyed);
    // Both modes are set before the first send, so they hold for the whole run.
    capture.Sequencer->Set_Stream_Mode(plan.Stream);
    capture.Sequencer->Enable_Compression(plan.Compress);
    uint8_t seed = 1;
    for (size_t size : plan.Sizes) {
      // The seed grows with each payload so that two payloads of one run differ. For compressed
      // plans the first half is then overwritten with runs of 64 equal bytes: bytes 0 to 63 are 0,
      // the next 64 are 1, and after 3 the values start again at 0 from byte 256.
      Bytes payload = Pattern_Bytes(size, seed++);
      // Compressible payloads: runs in the first half, so that a large one still splits.
      if (plan.Compress)
        for (size_t i = 0; i < payload.size() / 2; ++i) payload[i] = uint8_t((i / 64) & 3);
      capture.Send_Guaranteed(payload);
    }
    // A run that captured nothing counts as a failure too, as it would otherwise vanish without a
    // seed.
    ok = capture.Ok && !capture.Sent.empty() && ok;
    runs.push_back({plan.Name, capture.Sent});
  }
  {
    // Acks and resend requests, as a receiver answers.
    Capture capture(keyed);
    // Stands in for a received packet: only type, id and address are filled in, with no encoded
    // header or payload. The acknowledgement is for id 5 and the resend request below is for id 9.
    PacketClass received(64, false, 0);
    received.Set_Type(PACKET_TYPE_GUARANTEED);
    received.Set_ID(5);
    received.Set_Address(KEYED_PEER);
    capture.Sequencer->Send_Ack(received);
    ok = capture.Sequencer->Send_Resend_Request(9) && ok;
    ok = capture.Ok && !capture.Sent.empty() && ok;
    runs.push_back({"ack-resend-request", capture.Sent});
  }
  {
    // Control, dummy and test packets the connection layer writes, plain.
    Capture capture(keyed);
    for (const char* text : {"Yo!", "Spoot", "Shunt", "Meh"}) {
      capture.Send_Plain([&](PacketClass& p) {
        CONNECTION_CONTROL_PATTERN.Write(p);
        p.Put_String(text);
      });
    }
    capture.Send_Plain([](PacketClass& p) {
      DUMMY_PACKET_PATTERN.Write(p);
      p.Put_String("peer");
    });
    capture.Send_Plain([](PacketClass& p) {
      CONNECTION_TEST_PATTERN.Write(p);
      p.Put_Data(1, 8);
    });
    // Four control texts, one dummy packet and one test packet make six datagrams. The number has
    // to follow any change to the sends above.
    ok = capture.Ok && capture.Sent.size() == 6 && ok;
    runs.push_back({"control", capture.Sent});
  }
  return runs;
}

// The seeds taken from sequencer runs are added without a result of their own. Failures gather in
// `ok` and show up once at the end, as an empty seed marked as failed.
void Packet_Seeds(Output& out) {
  bool ok = true;
  for (bool keyed : {false, true}) {
    const std::string form = keyed ? "keyed-" : "plain-";
    for (const SentRun& run : Sequencer_Runs(keyed, ok)) {
      // At most six datagrams of a run are kept. The 5000-byte run needs at least ten packets of
      // 548 bytes, so its later pieces get no seed here; Sequencer_Seeds uses the full list.
      for (size_t i = 0; i < run.Datagrams.size() && i < 6; ++i)
        out.Add("PacketDecode", form + run.Name + "-" + std::to_string(i), run.Datagrams[i]);
    }
  }
  // Every header form and flag, written by the packet itself.
  auto context = Keyed_Context(ok);
  // Indexed by the packet type number in the loop below, so the order must match the values 0 to 3
  // of the types.
  const char* const type_names[] = {"guaranteed", "plain", "ack", "resend-request"};
  for (bool prefix : {false, true}) {
    for (bool keyed : {false, true}) {
      for (uint32_t type = 0; type < 4; ++type) {
        // Bit 0 stands for resend and bit 1 for compressed, so the four values cover neither, each
        // alone, and both.
        for (int flags = 0; flags < 4; ++flags) {
          const bool resend = flags & 1;
          const bool compressed = flags & 2;
          // The compressed flag changes only the header: the payload is the same uncompressed
          // control text every time. The id is 7 plus the type, so type 2 gets id 9.
          const Bytes bytes = Encoded(prefix, keyed ? context.get() : nullptr, type, 7 + type, resend, compressed,
                                      [&](PacketClass& p) {
                                        CONNECTION_CONTROL_PATTERN.Write(p);
                                        p.Put_String("Yo!");
                                      });
          out.Add("PacketDecode",
                  std::string(prefix ? "prefix-" : "bare-") + (keyed ? "keyed-" : "clear-") + type_names[type] +
                      (resend ? "-resend" : "") + (compressed ? "-compressed" : ""),
                  bytes);
        }
      }
    }
    // No id, an empty payload (the minimum), and the largest id.
    out.Add("PacketDecode", std::string(prefix ? "prefix" : "bare") + "-empty",
            Encoded(prefix, nullptr, PACKET_TYPE_PLAIN, PACKET_NO_ID, false, false, [](PacketClass&) {}));
    out.Add("PacketDecode", std::string(prefix ? "prefix" : "bare") + "-top-id",
            Encoded(prefix, nullptr, PACKET_TYPE_GUARANTEED, PACKET_NO_ID - 1, false, false,
                    [](PacketClass& p) { p.Put_Data(2, 4); }));
  }
  if (!ok) out.Add("PacketDecode", "sequencer-runs", Bytes(), false);
}

// Step lists of the sequencer target: setup byte (1 stream mode, 2 compression), then
// steps (operation byte first): 0 a received packet (flags: type, 4 compressed, 8 count
// in 16-byte units; 16-bit id; count; bytes), 5 Service, 6 Get_Packet, 7 Peek_Packet.
struct Steps {
  Bytes Data;
  explicit Steps(uint8_t setup) : Data{setup} {}
  // Turns a captured datagram into a step by decoding its header and keeping type, compressed
  // flag, id and payload. The header is decoded without size prefix or key, so only datagrams of
  // an unkeyed run fit. If decoding fails, `ok` is cleared and no step is added.
  void Received(const Bytes& datagram, bool& ok) {
    PacketClass packet(int32_t(datagram.size()), false, 0);
    std::memcpy(packet.Get_Buffer_Ptr(), datagram.data(), datagram.size());
    packet.Set_Size(int32_t(datagram.size()));
    if (!packet.Decode_Header(false, nullptr)) {
      ok = false;
      return;
    }
    // What is left after the header is counted in bits and rounded up to bytes. A zero or negative
    // rest becomes an empty payload, not a huge size.
    const int32_t bits = packet.Get_Readable_Bits() - packet.Get_Read_Bit_Position();
    Bytes payload(size_t(std::max(bits, 0) + 7) / 8);
    if (bits > 0) packet.Get_Bit_Buffer(payload.data(), bits);
    Raw(packet.Get_Type() | (packet.Is_Compressed() ? 4 : 0), packet.Get_ID(), payload);
  }
  // One count byte holds up to 255 bytes exactly. Longer payloads are padded with zeros to a
  // multiple of 16 and counted in units: 540 bytes become 544, stored as 34 with flag 8. A payload
  // may be at most 255 * 16 = 4080 bytes, and only the low 16 bits of the id are kept, low byte
  // first.
  void Raw(uint32_t flags, uint32_t id, Bytes payload) {
    const bool units = payload.size() > 255;
    if (units) payload.resize((payload.size() + 15) / 16 * 16);
    Data.insert(Data.end(), {0, uint8_t(flags | (units ? 8 : 0)), uint8_t(id), uint8_t(id >> 8),
                             uint8_t(units ? payload.size() / 16 : payload.size())});
    Data.insert(Data.end(), payload.begin(), payload.end());
  }
  void Op(uint8_t op) { Data.push_back(op); }
  // Operation 4 has the target make the send itself: the step holds a length, low byte first, and
  // a fill byte, but no payload.
  void Guaranteed_Send(uint16_t length, uint8_t fill) {
    Data.insert(Data.end(), {4, uint8_t(length), uint8_t(length >> 8), fill});
  }
};

void Sequencer_Seeds(Output& out) {
  bool ok = true;
  // Runs are taken unkeyed because Steps::Received decodes without a context.
  for (const SentRun& run : Sequencer_Runs(false, ok)) {
    const bool compressed = std::strncmp(run.Name, "compressed", 10) == 0;
    const bool stream = std::strncmp(run.Name, "stream", 6) == 0;
    const uint8_t setup = uint8_t((stream ? 1 : 0) | (compressed ? 2 : 0));
    // In order, then reversed with a duplicate, each followed by takes.
    Steps in_order(setup);
    // Datagrams go in as sent, then one Service, then as many takes as there were datagrams. A
    // split payload uses several datagrams, so some of its takes come after the payload is already
    // out.
    for (const Bytes& datagram : run.Datagrams) in_order.Received(datagram, ok);
    in_order.Op(5);
    for (size_t i = 0; i < run.Datagrams.size(); ++i) in_order.Op(6);
    out.Add("SequencerInput", std::string(run.Name) + "-in-order", in_order.Data, ok);
    if (run.Datagrams.size() > 1) {
      Steps reversed(setup);
      // The index is tested before it is decremented, so the unsigned loop ends after 0 without
      // wrapping. With the duplicate added below, three datagrams arrive as 2, 1, 0, 0.
      for (size_t i = run.Datagrams.size(); i-- > 0;) reversed.Received(run.Datagrams[i], ok);
      reversed.Received(run.Datagrams.front(), ok);
      reversed.Op(7);
      reversed.Op(5);
      reversed.Op(6);
      out.Add("SequencerInput", std::string(run.Name) + "-reversed-duplicate", reversed.Data, ok);
      // Leaves out the second datagram, which exists because this branch needs at least two. The
      // first one then arrives with a gap right behind it.
      Steps missing(setup);
      for (size_t i = 0; i < run.Datagrams.size(); ++i)
        if (i != 1) missing.Received(run.Datagrams[i], ok);
      missing.Op(5);
      missing.Op(6);
      out.Add("SequencerInput", std::string(run.Name) + "-piece-missing", missing.Data, ok);
    }
  }
  // Own sends of every size class, with services between.
  Steps sends(2);
  // 547 and 548 sit at the packet size used by Capture, 2000 and 4095 lie well above it. The fill
  // is the low byte of the length, so 2000 gives 208.
  for (uint16_t length : {0, 1, 547, 548, 2000, 4095}) {
    sends.Guaranteed_Send(length, uint8_t(length));
    sends.Op(5);
  }
  out.Add("SequencerInput", "own-sends", sends.Data);
}

// Step lists of the connection target: setup byte (state, listener mode, peer name,
// key), then steps (op % 4: 0/1 a packet, 4 from a stranger, 8 guaranteed, kind in the
// high bits; 2 Service; 3 takes, 4 MTU probe, 8 deep test).
void Connection_Seeds(Output& out) {
  // Writes one packet step: kind and flags in one byte, an argument for kinds 0 and 2 only, a
  // length byte, then the tail. Kind starts at bit 4 and the flags used are 4 and 8, so the low
  // two bits stay 0 and the step is read as a packet; kind 3 with flag 8 gives 0x38. A tail must
  // stay below 256 bytes.
  auto packet = [](Bytes& s, uint8_t kind, uint8_t flags, uint8_t argument, const Bytes& tail) {
    s.push_back(uint8_t(kind << 4 | flags));
    if (kind == 0 || kind == 2) s.push_back(argument);
    s.push_back(uint8_t(tail.size()));
    s.insert(s.end(), tail.begin(), tail.end());
  };
  const char* const states[] = {"constructed", "listening", "connecting", "accepted",
                                "connected",   "failed",    "closed",     "unreachable"};
  for (uint8_t state = 0; state < 8; ++state) {
    for (uint8_t variant = 0; variant < 3; ++variant) {
      // Listeners go through accept, redirect and refuse; others through peer name and key.
      const uint8_t setup = uint8_t(state | (state == 1 ? variant << 4 : (variant & 1) << 3 | (variant == 2 ? 0x80 : 0)));
      // Examples of the setup byte: the listener, state 1, with variant 2 gives 0x21; state 4
      // gives 0x04, 0x0C and 0x84 for its three variants. The steps that follow are the same in
      // all 24 seeds, so only this byte tells them apart.
      Bytes s{setup};
      // Odd text numbers are sent as guaranteed, even ones as plain.
      for (uint8_t text = 0; text < 5; ++text) packet(s, 0, uint8_t(text & 1 ? 8 : 0), text, {});
      packet(s, 1, 0, 0, {});
      packet(s, 1, 8, 0, Pattern_Bytes(3, 1));
      for (uint8_t test = 0; test < 4; ++test) packet(s, 2, 0, test, {});
      packet(s, 3, 8, 0, Pattern_Bytes(20, 2));
      packet(s, 4, 0, 0, Pattern_Bytes(1, 3));
      packet(s, 0, 4, 0, {});  // a stranger's hello
      s.push_back(2);
      // 15 is a take step (15 % 4 is 3) with the MTU probe and the deep test both on. The plain 3
      // further down takes again after another Service, without either.
      s.push_back(3 | 4 | 8);
      s.push_back(2);
      s.push_back(3);
      out.Add("ConnectionControl", std::string(states[state]) + "-" + std::to_string(variant), s);
    }
  }
}

// Stream records of every size class, cut into blocks of the target's (4 n + 1) sizes.
void TCP_Seeds(Output& out) {
  auto record = [](size_t payload, uint8_t seed) {
    const Bytes bytes = Pattern_Bytes(payload, seed);
    return Encoded(true, nullptr, PACKET_TYPE_PLAIN, PACKET_NO_ID, false, false, [&](PacketClass& p) {
      CONNECTION_CONTROL_PATTERN.Write(p);
      if (!bytes.empty()) p.Put_Bit_Buffer(bytes.data(), int32_t(bytes.size()) * 8);
    });
  };
  // Each block is one size byte n followed by up to 4n + 1 stream bytes: 1 byte for 0, 13 for 3,
  // 1021 for 255. The last block may be shorter but still has its size byte. A 30-byte stream with
  // n = 3 is cut into 13, 13 and 4 bytes, 33 bytes with the size bytes.
  auto blocks = [](const Bytes& stream, uint8_t block_byte) {
    Bytes input;
    const size_t block = size_t(block_byte) * 4 + 1;
    for (size_t at = 0; at < stream.size(); at += block) {
      input.push_back(block_byte);
      input.insert(input.end(), stream.begin() + long(at), stream.begin() + long(std::min(stream.size(), at + block)));
    }
    return input;
  };
  struct Size {
    const char* Name;
    size_t Payload;
  };
  // Records of 14 + payload bytes; the handler's pool packets hold 1500 (then the stream breaks).
  const Size sizes[] = {{"empty", 0},          {"one", 1},       {"small", 30},  {"block", 250},
                        {"mtu", 1400},         {"buffer", 1486}, {"buffer-plus-one", 1487}, {"large", 6000}};
  for (const Size& size : sizes) {
    const Bytes one = record(size.Payload, uint8_t(size.Payload));
    // A block holds at most 1021 bytes, so the larger records still arrive in pieces: the
    // 6014-byte one takes six blocks.
    out.Add("TCPFraming", std::string(size.Name) + "-whole", blocks(one, 255));
    out.Add("TCPFraming", std::string(size.Name) + "-byte-blocks", blocks(one, 0));
    out.Add("TCPFraming", std::string(size.Name) + "-mid-blocks", blocks(one, 3));
  }
  // The records are 14, 44, 15 and 264 bytes long. Cut into blocks of 21, the first block ends 7
  // bytes into the second record, so borders of records and blocks don't fall together.
  const Bytes several = Join({record(0, 1), record(30, 2), record(1, 3), record(250, 4)});
  out.Add("TCPFraming", "several-whole", blocks(several, 255));
  out.Add("TCPFraming", "several-split", blocks(several, 5));
  bool ok = true;
  auto context = Keyed_Context(ok);
  const Bytes keyed = Encoded(true, context.get(), PACKET_TYPE_PLAIN, PACKET_NO_ID, false, false, [](PacketClass& p) {
    CONNECTION_CONTROL_PATTERN.Write(p);
    p.Put_String("Yo!");
  });
  out.Add("TCPFraming", "keyed-record", blocks(keyed, 255), ok);
  // The 4-bit kind and 20 further bits make a 3-byte payload. It is not compressed, only flagged
  // so in the header.
  const Bytes guaranteed = Encoded(true, nullptr, PACKET_TYPE_GUARANTEED, 3, true, true, [](PacketClass& p) {
    p.Put_Data(2, 4);
    p.Put_Data(0xABCDE, 20);
  });
  out.Add("TCPFraming", "guaranteed-resend-compressed", blocks(guaranteed, 255));
}

// Compressed payload runs: mode byte, then packets of a length byte and that many bytes.
void Compressor_Seeds(Output& out) {
  struct Run {
    const char* Name;
    std::vector<size_t> Sizes;
  };
  const Run runs[] = {{"one", {100}}, {"empty-and-one", {0, 1}}, {"many", {30, 60, 90, 120, 150, 180, 200}},
                      {"repeats", {120, 120, 120}}};
  for (uint8_t mode : {0, 1}) {
    for (const Run& run : runs) {
      // One compressor serves the whole run, so a later packet may refer back to earlier ones. The
      // packets of a seed therefore only make sense in this order and from the first one on.
      ZLibCompressor sender;
      sender.Set_Mode(mode);
      Bytes input{mode};
      bool ok = true;
      for (size_t size : run.Sizes) {
        Bytes payload(size);
        // The content depends only on the position, so payloads of a run share their beginning and
        // equal sizes give equal payloads. Every 40 bytes the letters move up by one: position 0
        // holds 'a', position 40 'b'.
        for (size_t i = 0; i < size; ++i) payload[i] = uint8_t("abcabcab"[i % 8] + (i / 40));
        // The 64 spare bytes leave room for output larger than the input, as happens with empty or
        // very short payloads.
        Bytes compressed(size + 64);
        // Passed in as the room available and read back as the compressed size. That size has to
        // fit the one length byte, which the check below makes part of `ok`.
        uint32_t compressed_bytes = uint32_t(compressed.size());
        ok = sender.Compress(payload.data(), uint32_t(size), compressed.data(), compressed_bytes) && ok;
        ok = compressed_bytes <= 255 && ok;
        input.push_back(uint8_t(compressed_bytes));
        input.insert(input.end(), compressed.begin(), compressed.begin() + compressed_bytes);
      }
      out.Add("PacketCompressor", std::string(mode == 0 ? "full-flush-" : "sync-flush-") + run.Name, input, ok);
    }
  }
}

// Ring images after real writes and reads, then an operation list.
void Ring_Seeds(Output& out) {
  constexpr uint32_t CAPACITY = 64;
  struct State {
    const char* Name;
    std::vector<int32_t> Moves;  // > 0 written, < 0 read
  };
  // "wrapped" writes 50, reads 40 and writes 40 more: 14 bytes fit before the end, 26 go to the
  // start, and 50 are in use. "wrapped-full" puts 4 bytes at the end and 60 at the start, filling
  // all 64.
  const State states[] = {{"empty", {}},          {"one", {1}},           {"partial", {20, -5}},
                          {"full", {CAPACITY}},   {"wrapped", {50, -40, 40}}, {"drained", {30, -30}},
                          {"wrapped-full", {60, -60, CAPACITY}}};
  const Bytes ops = {0, 10, 1, 5, 2, 70, 3, 64, 4, 1, 5, 0, 1, 127, 0, 63, 1, 64};
  for (const State& state : states) {
    SharedMemoryRingStruct ring;
    // Every state opens a ring of the same name, so the reset clears whatever content and
    // positions an earlier state left behind.
    bool ok = Open_Shared_Memory_Ring("SeedRing", ring, CAPACITY) && Reset_Shared_Memory_Ring(ring);
    Bytes buffer = Pattern_Bytes(2 * CAPACITY, 9);
    for (int32_t move : state.Moves) {
      if (move > 0)
        ok = Write_Shared_Memory_Ring_Unlocked(ring, buffer.data(), uint32_t(move)) == uint32_t(move) && ok;
      else
        ok = Read_Shared_Memory_Ring_Unlocked(ring, buffer.data(), uint32_t(-move)) == uint32_t(-move) && ok;
    }
    Bytes image;
    // The image is copied while the ring is still open, as the view can't be read after the close
    // below. It always has the header size plus 64 bytes, so a reader can tell where the
    // operations appended later begin.
    if (ok) {
      const auto* view = static_cast<const uint8_t*>(ring.View);
      image.assign(view, view + SHARED_MEMORY_RING_HEADER_SIZE + CAPACITY);
    }
    Close_Shared_Memory_Ring(ring);
    out.Add("RingHeader", std::string(state.Name) + "-image", image, ok);
    Bytes with_ops = image;
    with_ops.insert(with_ops.end(), ops.begin(), ops.end());
    out.Add("RingHeader", std::string(state.Name) + "-ops", with_ops, ok);
  }
}

// Messages with every field kind empty, single and many.
void Message_Seeds(Output& out) {
  using namespace primitive_test;
  const FieldList fields = Make_All_Kinds_Fields();
  auto write = [&](const AllKindsMessage& m) {
    MsgStreamClass stream;
    Write_Fields(fields, &m, stream);
    return Bytes_Of(stream);
  };
  AllKindsMessage empty;
  out.Add("MsgStream", "default", write(empty));
  AllKindsMessage sample;
  Fill_Sample(sample, false);
  out.Add("MsgStream", "sample", write(sample));
  AllKindsMessage single;
  Fill_Sample(single, false);
  // The scalar fields keep their sample values, while the lists from here on are cut to one
  // element each, mostly at an edge of its type.
  single.Ints = {-1};
  single.PackedLongs = {int64_t(1) << 62};
  single.PackedUInts = {0xFFFFFFFFu};
  single.Doubles = {1.0};
  single.Texts = {""};
  single.Wides = {u"\u00E9"};
  single.Names = {NameRefClass(std::string_view("n"))};
  single.List = {65535};
  single.Hops = {{~uint64_t(0), "hop"}};
  single.Map = {{0xFFFFFFFFu, int32_t(0x80000000u)}};
  out.Add("MsgStream", "single-elements", write(single));
  AllKindsMessage many;
  Fill_Sample(many, false);
  // Counts of 200 and 150 lie above 127, the most a single varint byte can hold.
  many.Ints.assign(200, -70000);
  many.PackedUInts.assign(150, 300);
  many.Texts.assign(40, "tx");
  many.Wides.assign(30, u"w");
  many.List.assign(100, 7);
  many.Hops.assign(20, {1, "h"});
  // Keys run from 0 to 49 * 977 = 47873 and values from -25 to 24, so the map holds both signs.
  for (uint32_t i = 0; i < 50; ++i) many.Map[i * 977] = int32_t(i) - 25;
  out.Add("MsgStream", "many-elements", write(many));
  // Begins from a default message, not the sample, so the limits set here aren't mixed with filled
  // lists.
  AllKindsMessage extremes;
  extremes.I8 = -128;
  extremes.I16 = -32768;
  extremes.I32 = int32_t(0x80000000u);
  extremes.I32Packed = int32_t(0x80000000u);
  extremes.I64 = int64_t(uint64_t(1) << 63);
  extremes.U8 = 255;
  extremes.U16 = 65535;
  extremes.U32 = 0xFFFFFFFFu;
  extremes.U32Packed = 0xFFFFFFFFu;
  extremes.U64 = ~uint64_t(0);
  extremes.F = -0.0f;
  extremes.D = 1e308;
  extremes.Text = KW_string(300, 'x');
  out.Add("MsgStream", "extremes", write(extremes));
  // Varints of every length, as the stream writes them.
  MsgStreamClass varints;
  // 127 and 128 lie on either side of the step from one varint byte to two, 16383 and 16384 on
  // that from two to three.
  for (uint64_t value : {uint64_t(0), uint64_t(1), uint64_t(127), uint64_t(128), uint64_t(16383), uint64_t(16384),
                         uint64_t(0xFFFFFFFF), ~uint64_t(0)}) {
    // The 32-bit writers get the value cut to its low half, so the last two values look the same
    // to them: 0xFFFFFFFF, or -1 for the zigzag form, which encodes to 1.
    varints.Write_VarInt32(uint32_t(value));
    varints.Write_VarInt64(value);
    varints.Write_ZigZag32(int32_t(value));
    varints.Write_ZigZag64(int64_t(value));
  }
  out.Add("MsgStream", "varints", Bytes_Of(varints));
}

// Bit streams of every width and count edge, untagged and tagged.
void Bit_Stream_Seeds(Output& out) {
  auto bytes_of = [](const DynamicBitStreamClass& s) {
    Bytes b(size_t(s.Get_Write_Bit_Position() + 7) / 8);
    if (!b.empty()) s.Copy_Written_Bytes(b.data(), int32_t(b.size()));
    return b;
  };
  for (bool tagged : {false, true}) {
    const std::string form = tagged ? "tagged-" : "plain-";
    {
      DynamicBitStreamClass s(0, 0, tagged);
      for (int32_t width : {0, 1, 2, 7, 8, 9, 16, 31, 32}) s.Put_Data(0xA5A5A5A5u & Bit_Pattern_Mask(width), width);
      // The shift keeps the top `width` bits of the constant; width 33 shifts by 31. Width 0 would
      // shift by 64, which is undefined in C++, so it is treated as 1 for the shift.
      for (int32_t width : {0, 1, 33, 63, 64}) s.Put_Data_64(0xF0E1D2C3B4A59687ull >> (64 - std::max(width, 1)), width);
      out.Add("BitStream", form + "widths", bytes_of(s));
    }
    {
      DynamicBitStreamClass s(0, 0, tagged);
      s.Put_String("");
      s.Put_String("t");
      s.Put_String("a longer text of the stream");
      s.Put_Wide_String(u"");
      s.Put_Wide_String(u"w\u00E9");
      Write_Time_64(s, KWTimeType(0x01020304, 5));
      Write_Time_32(s, KWTimeType(0x0A0B0C0D, 0));
      s.Put_Float_Quantized(0.5f, 0);
      s.Put_Float_Quantized(3.25f, 1);
      s.Put_Float_Quantized(0.25, 2);
      out.Add("BitStream", form + "strings-times-floats", bytes_of(s));
    }
    for (size_t count : {size_t(0), size_t(1), size_t(40)}) {
      DynamicBitStreamClass s(0, 0, tagged);
      std::vector<uint64_t> values(count);
      for (size_t i = 0; i < count; ++i) values[i] = uint64_t(i) * 0x0101010101ull;
      Write_Bit_Stream_UInt64_Vector(s, values);
      // A counted list as the container readers take it: a count, then the elements.
      s.Put_Data(uint32_t(count), 8);
      // The largest element is 39 * 3 = 117, which fits in 12 bits, and the count of 40 fits in
      // the 8 bits before it.
      for (size_t i = 0; i < count; ++i) s.Put_Data(uint32_t(i * 3), 12);
      s.Put_Data(uint32_t(count), 16);
      for (size_t i = 0; i < count; ++i) s.Put_String(i % 2 ? "odd" : "");
      out.Add("BitStream", form + "counts-" + std::to_string(count), bytes_of(s));
    }
  }
  {
    DynamicBitStreamClass s(0, 0, false);
    s.Put_Bytes_Aligned("aligned", 7);
    // Three bits after seven whole bytes leave the position at bit 59, so the next aligned write
    // has to move on to bit 64 first.
    s.Put_Data(1, 3);
    s.Put_Bytes_Aligned("after", 5);
    out.Add("BitStream", "aligned-bytes", bytes_of(s));
  }
}

// Filter texts of every form over each enum (first byte: enum, quiet flag).
void Filter_Seeds(Output& out) {
  struct Text {
    const char* Name;
    const char* Value;
  };
  const Text texts[] = {{"name", "A"},          {"negated", "!B"},        {"tilde", "~C"},
                        {"joined", "A+!B+C"},   {"alternatives", "A|B,C\nAB"}, {"several-bits", "AB+!C"},
                        {"all-none", "ALL|NONE"}, {"wide-top", "TOP+!HUGE"}, {"unknown", "A+Z"},
                        {"empty-terms", "||,"},   {"spaces", " A + B | C "}};
  const char* const enums[] = {"plain", "bits", "numbers", "missing"};
  for (uint8_t e = 0; e < 4; ++e) {
    for (const Text& text : texts) {
      for (uint8_t quiet : {0, 4}) {
        // The enum number takes the low two bits and quiet adds 4, so enum 2 with quiet gives 6.
        // The text follows without a terminating null and ends where the input ends.
        Bytes input{uint8_t(e | quiet)};
        input.insert(input.end(), text.Value, text.Value + std::strlen(text.Value));
        out.Add("BitFilter", std::string(enums[e]) + "-" + text.Name + (quiet ? "-quiet" : ""), input);
      }
    }
  }
}

// Time answers: requests of the query itself, stamped as a server stamps its answer.
void NTP_Seeds(Output& out) {
  uint8_t first[NTPQueryThread::PACKET_SIZE];
  NTPQueryThread::Build_First_Request(first);
  first[0] = 0x24;  // a server's mode
  // Bytes 40 to 47 of an NTP packet are the transmit timestamp. Only its four bytes of whole
  // seconds are stamped here; the second answer below gets all eight.
  for (int i = 0; i < 4; ++i) first[40 + i] = uint8_t(0xE0 + i);
  uint8_t second[NTPQueryThread::PACKET_SIZE];
  // The second request is built from the first answer, so that one must be stamped before this
  // call.
  NTPQueryThread::Build_Second_Request(first, second);
  second[0] = 0x24;
  for (int i = 0; i < 8; ++i) second[40 + i] = uint8_t(0xE1 + i);
  const Bytes a(first, first + sizeof first);
  const Bytes b(second, second + sizeof second);
  struct Answer {
    const char* Name;
    size_t First;
    size_t Second;
  };
  const Answer answers[] = {{"both-whole", 48, 48}, {"first-short", 47, 48}, {"second-long", 48, 49},
                            {"first-empty", 0, 48}, {"second-empty", 48, 0}};
  for (const Answer& answer : answers) {
    // The first byte gives the length of the first answer and the second takes the rest. Cutting
    // or padding happens on copies, so each case starts from the whole answers; 49 adds a single
    // 0x66 byte.
    Bytes input{uint8_t(answer.First)};
    Bytes one = a;
    one.resize(answer.First, 0x55);
    Bytes two = b;
    two.resize(answer.Second, 0x66);
    input.insert(input.end(), one.begin(), one.end());
    input.insert(input.end(), two.begin(), two.end());
    out.Add("NTPAnswer", answer.Name, input);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  net_test::Use_Loopback_Only();
  fuzz_scratch::Create_Folder("/tmp/kw-net-seedgen-XXXXXX");
  // The folder and the variable are set before any seed is made, so that code looking up the
  // runtime folder finds the scratch one. The final 1 replaces a value already in the environment.
  setenv("XDG_RUNTIME_DIR", fuzz_scratch::Folder().c_str(), 1);
  Set_Assert_Handler_Hook([](const char*, const char*, int32_t, uint32_t, uint32_t, const char*, bool) {});
  Packet_Seeds(out);
  Sequencer_Seeds(out);
  Connection_Seeds(out);
  TCP_Seeds(out);
  Compressor_Seeds(out);
  Ring_Seeds(out);
  Message_Seeds(out);
  Bit_Stream_Seeds(out);
  Filter_Seeds(out);
  NTP_Seeds(out);
  // Comes after the last seed function, since shared-memory rings may keep files in the folder
  // until then.
  fuzz_scratch::Remove_Folder();
  return out.Finish("network and streams");
}
