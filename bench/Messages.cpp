// Message encoding and decoding against Protocol Buffers.
//
// The message has 20 mixed fields (numbers raw and as varints, strings narrow and wide,
// a time, vectors, a name and a bit vector). One round writes it with its id into a
// stream and reads it back through the id registry into a new message; the peer round
// serialises a Protocol Buffers message of the nearest field types and the same values
// (MessagesPeer.proto) into a flat array and parses it into a new message.
//
// BM_Message_Vs_Protobuf runs both in alternating batches and reports the time of one
// round of each and their ratio (ours_over_protobuf; goal: at most 2). The other
// benchmarks break the rounds down; compare rates within one run only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "KWLive/BaseMessage.h"
#include "KWLive/MsgID.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "MessagesPeer.pb.h"

namespace {

using message_test::MixedTestMessage;
using kw_bench::MixedPeerMessage;

// Room for either encoding of the sample.
constexpr size_t WIRE_CAPACITY = 1024;
// Rounds of one side between two clock reads in the side-by-side benchmark.
constexpr int BATCH_ROUNDS = 64;

struct SampleHolder {
  SampleHolder() { Message.Fill_Sample(); }
  MixedTestMessage Message;
};

const MixedTestMessage& Sample() {
  static const SampleHolder holder;
  return holder.Message;
}

MixedPeerMessage Make_Peer(const MixedTestMessage& m) {
  MixedPeerMessage peer;
  peer.set_a(m.A);
  peer.set_b(m.B);
  peer.set_c(m.C);
  peer.set_d(m.D);
  peer.set_e(m.E);
  peer.set_f(m.F);
  peer.set_g(m.G);
  peer.set_h(m.H);
  peer.set_i(m.I);
  peer.set_j(m.J);
  peer.set_k(m.K);
  peer.set_l(m.L);
  peer.set_m(m.M);
  peer.set_n(reinterpret_cast<const char*>(m.N.data()), m.N.size() * sizeof(m.N[0]));
  peer.set_o(m.O.Get_UInt64());
  for (int32_t v : m.P) peer.add_p(v);
  for (uint32_t v : m.Q) peer.add_q(v);
  for (const KW_string& text : m.R) peer.add_r(text);
  peer.set_s(m.S.Get_String());
  peer.set_t_bit_count(uint32_t(m.T.Get_Count()));
  peer.set_t_bits(reinterpret_cast<const char*>(m.T.Get_Data()), m.T.Get_Byte_Count());
  return peer;
}

std::vector<uint8_t> Sample_Bytes() {
  MsgStreamClass stream;
  Sample().write(stream);
  std::vector<uint8_t> bytes(stream.Get_Size());
  stream.Read(bytes.data(), uint32_t(bytes.size()));
  return bytes;
}

// One round of ours over a stream that is reused: written from its start, read back.
void Our_Round(const MixedTestMessage& message, MsgStreamClass& stream) {
  stream.Seek_Write(0, SEEK_ABSOLUTE);
  message.write(stream);
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  RefCountPtr<BaseMessage> back = KW::MsgID::Read_Message(stream);
  const KW::ErrorType result = back->read(stream);
  benchmark::DoNotOptimize(result);
  benchmark::DoNotOptimize(back.Get());
}

void Peer_Round(const MixedPeerMessage& message, uint8_t* wire) {
  const int size = int(message.ByteSizeLong());
  message.SerializeWithCachedSizesToArray(wire);
  MixedPeerMessage back;
  const bool ok = back.ParseFromArray(wire, size);
  benchmark::DoNotOptimize(ok);
  benchmark::DoNotOptimize(back);
}

void BM_Message_Vs_Protobuf(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const MixedTestMessage& message = Sample();
  const MixedPeerMessage peer = Make_Peer(message);
  MsgStreamClass stream;
  std::vector<uint8_t> wire(WIRE_CAPACITY);
  Clock::duration ours{}, theirs{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < BATCH_ROUNDS; ++i) Our_Round(message, stream);
    const Clock::time_point middle = Clock::now();
    for (int i = 0; i < BATCH_ROUNDS; ++i) Peer_Round(peer, wire.data());
    theirs += Clock::now() - middle;
    ours += middle - start;
  }
  const double rounds = double(state.iterations()) * BATCH_ROUNDS;
  const double ours_ns = std::chrono::duration<double, std::nano>(ours).count() / rounds;
  const double theirs_ns = std::chrono::duration<double, std::nano>(theirs).count() / rounds;
  state.counters["ours_ns"] = ours_ns;
  state.counters["protobuf_ns"] = theirs_ns;
  state.counters["ours_over_protobuf"] = ours_ns / theirs_ns;
  state.counters["ours_bytes"] = double(Sample_Bytes().size());
  state.counters["protobuf_bytes"] = double(peer.ByteSizeLong());
}
BENCHMARK(BM_Message_Vs_Protobuf);

void BM_Message_Encode_Decode(benchmark::State& state) {
  const MixedTestMessage& message = Sample();
  MsgStreamClass stream;
  for (auto _ : state) Our_Round(message, stream);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(Sample_Bytes().size()));
}
BENCHMARK(BM_Message_Encode_Decode);

void BM_Protobuf_Encode_Decode(benchmark::State& state) {
  const MixedPeerMessage peer = Make_Peer(Sample());
  std::vector<uint8_t> wire(WIRE_CAPACITY);
  for (auto _ : state) Peer_Round(peer, wire.data());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(peer.ByteSizeLong()));
}
BENCHMARK(BM_Protobuf_Encode_Decode);

// A new stream (and buffer) per message, as a container or a one-off sender makes one.
void BM_Message_Encode_Decode_New_Stream(benchmark::State& state) {
  const MixedTestMessage& message = Sample();
  for (auto _ : state) {
    MsgStreamClass stream;
    message.write(stream);
    RefCountPtr<BaseMessage> back = KW::MsgID::Read_Message(stream);
    const KW::ErrorType result = back->read(stream);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(back.Get());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Message_Encode_Decode_New_Stream);

void BM_Message_Encode(benchmark::State& state) {
  const MixedTestMessage& message = Sample();
  MsgStreamClass stream;
  for (auto _ : state) {
    stream.Seek_Write(0, SEEK_ABSOLUTE);
    message.write(stream);
    benchmark::DoNotOptimize(stream.Get_Write_Position());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Message_Encode);

void BM_Protobuf_Encode(benchmark::State& state) {
  const MixedPeerMessage peer = Make_Peer(Sample());
  std::vector<uint8_t> wire(WIRE_CAPACITY);
  for (auto _ : state) {
    const size_t size = peer.ByteSizeLong();
    peer.SerializeWithCachedSizesToArray(wire.data());
    benchmark::DoNotOptimize(size);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Protobuf_Encode);

void BM_Message_Decode(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Sample_Bytes();
  MsgStreamClass stream;
  stream.Write(bytes.data(), uint32_t(bytes.size()));
  for (auto _ : state) {
    stream.Seek_Read(0, SEEK_ABSOLUTE);
    RefCountPtr<BaseMessage> back = KW::MsgID::Read_Message(stream);
    const KW::ErrorType result = back->read(stream);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Message_Decode);

void BM_Protobuf_Decode(benchmark::State& state) {
  const MixedPeerMessage peer = Make_Peer(Sample());
  const std::string bytes = peer.SerializeAsString();
  for (auto _ : state) {
    MixedPeerMessage back;
    const bool ok = back.ParseFromArray(bytes.data(), int(bytes.size()));
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(back);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Protobuf_Decode);

// The floor: the same bytes copied twice (out and back in), as encode + decode move them.
void BM_Message_Memcpy_Floor(benchmark::State& state) {
  const std::vector<uint8_t> bytes = Sample_Bytes();
  std::vector<uint8_t> wire(bytes.size());
  std::vector<uint8_t> back(bytes.size());
  for (auto _ : state) {
    std::memcpy(wire.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
    std::memcpy(back.data(), wire.data(), wire.size());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(bytes.size()));
}
BENCHMARK(BM_Message_Memcpy_Floor);

}  // namespace

BENCHMARK_MAIN();
