// Containers of 100 small messages written and read back, per second: CRC only, keyed
// (digest and cipher), and compressed: rates shown, no peer. Then the Sosemanuk keystream
// against Crypto++'s Sosemanuk over the same buffers, timed alternately
// (AlternatingRatio.h): ratio_vs_cryptopp, ours over theirs; goal at most 1.0. The
// per-packet form (a fresh copy of the stored run context per packet) is shown only.
//
// Decoding under a deadline (BM_Container_Decode_Deadline): a container of 20,000
// field-less messages and one of 2,000 typical ones (a number, a short text, a 64-bit
// number), decoded as every reader but the IPC system decodes (no deadline) and with a
// deadline far ahead, each timed alternately against the same decode reading the thread
// clock before every message, as the decoder did before it read the clock only once per
// DECODE_DEADLINE_CHECK_MESSAGES messages: ours_ns_per_message, before_ns_per_message and
// ratio_vs_before. A decode without a deadline reads no clock and is the code before the
// clock (the deadline's one comparison aside); with_deadline_vs_without times a decode
// with a deadline against it. Goals: ratio_vs_before of the no-deadline rows within 5 %
// of the no-clock decode (they are that decode), with_deadline_vs_without at most 1.10.
#include <benchmark/benchmark.h>
#include <cryptopp/sosemanuk.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "AlternatingRatio.h"
#include "KWLive/Compression.h"
#include "KWLive/Container.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/SecurityContext.h"
#include "KWLive/Sosemanuk.h"

namespace {

constexpr int MESSAGES_PER_CONTAINER = 100;

// Each sample's nanoseconds per message.
std::vector<double> Per_Message(const std::vector<double>& samples, int count) {
  std::vector<double> out;
  for (double ns : samples) out.push_back(ns / double(count));
  return out;
}

const uint8_t KEY[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                         0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const uint8_t IV[16] = {0xA5, 0x5A};

ContainerClass::MessageList Small_Messages() {
  ContainerClass::MessageList messages;
  for (int i = 0; i < MESSAGES_PER_CONTAINER; ++i) {
    RefCountPtr<KW::TestMessage> m(new KW::TestMessage());
    m->Value = i * 37;
    m->Text = "unit " + std::to_string(i) + " moved";
    m->Value64 = 1000000ull + uint64_t(i);
    messages.emplace_back(m.Get());
  }
  return messages;
}

enum class Kind { CRCOnly, Keyed, Compressed };

void BM_Container_Write_Read(benchmark::State& state, Kind kind) {
  const ContainerClass::MessageList messages = Small_Messages();
  RefCountPtr<KW::ComSecurityContext> context;
  if (kind == Kind::Keyed && !Create_Security_Context(context, KEY, 16, IV, 16)) std::abort();
  RefCountPtr<ZLibCompression> sender(new ZLibCompression());
  RefCountPtr<ZLibCompression> receiver(new ZLibCompression());
  CompressionInterface* send_zip = kind == Kind::Compressed ? sender.Get() : nullptr;
  CompressionInterface* receive_zip = kind == Kind::Compressed ? receiver.Get() : nullptr;

  uint64_t bytes = 0;
  for (auto _ : state) {
    MsgStreamClass stream;
    ContainerClass out(ContainerHeaderClass(), messages);
    if (!out.write(stream, context.Get(), send_zip, nullptr).ok()) std::abort();
    bytes += stream.Get_Size();

    ContainerHeaderClass header;
    if (!header.Read(context.Get(), stream, nullptr).ok()) std::abort();
    ContainerClass in(header);
    if (!in.read(stream, context.Get(), receive_zip).ok()) std::abort();
    if (in.Get_Messages().size() != messages.size()) std::abort();
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["wire_bytes"] =
      benchmark::Counter(double(bytes) / double(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK_CAPTURE(BM_Container_Write_Read, crc_only, Kind::CRCOnly);
BENCHMARK_CAPTURE(BM_Container_Write_Read, keyed, Kind::Keyed);
BENCHMARK_CAPTURE(BM_Container_Write_Read, compressed, Kind::Compressed);

// The wire form of one container holding `count` messages of the kind.
enum class DecodeKind { FieldLess, Typical };

MsgStreamClass Decode_Sample(DecodeKind kind, int count) {
  ContainerClass out;
  for (int i = 0; i < count; ++i) {
    if (kind == DecodeKind::FieldLess) {
      out.Add_Message(new KW::EmptyMessage());
      continue;
    }
    RefCountPtr<KW::TestMessage> m(new KW::TestMessage());
    m->Value = i;
    m->Text = "unit " + std::to_string(i);
    m->Value64 = uint64_t(i) * 7919u;
    out.Add_Message(m.Get());
  }
  MsgStreamClass stream;
  if (!out.Write_To_Stream(stream).ok()) std::abort();
  return stream;
}

// One decode of the container under the limits; its nanoseconds of thread time.
double Decode_Nanoseconds(MsgStreamClass& stream, const ContainerReadLimitsStruct& limits,
                          size_t expected) {
  stream.Seek_Read(0, SEEK_ABSOLUTE);
  ContainerHeaderClass header;
  if (!header.Read(stream).ok()) std::abort();
  ContainerClass in(header);
  in.Set_Read_Limits(limits);
  const double start = Thread_Nanoseconds();
  const bool ok = in.read(stream, nullptr, nullptr).ok();
  const double elapsed = Thread_Nanoseconds() - start;
  if (!ok || in.Get_Messages().size() != expected) std::abort();
  return elapsed;
}

void BM_Container_Decode_Deadline(benchmark::State& state, DecodeKind kind, bool deadline) {
  const int count = kind == DecodeKind::FieldLess ? 20000 : 2000;
  MsgStreamClass stream = Decode_Sample(kind, count);
  ContainerReadLimitsStruct ours;
  ContainerReadLimitsStruct before;
  const auto far = ThreadCpuClock::now() + std::chrono::hours(24 * 365);
  if (deadline) ours.Deadline = far;
  before.Deadline = far;
  before.Deadline_Check_Messages = 1;
  std::vector<double> ours_ns, before_ns;
  Run_Alternating_Measured_Ratio(
      state, "ratio_vs_before",
      [&] {
        ours_ns.push_back(Decode_Nanoseconds(stream, ours, size_t(count)));
        return ours_ns.back();
      },
      [&] {
        before_ns.push_back(Decode_Nanoseconds(stream, before, size_t(count)));
        return before_ns.back();
      },
      count);
  std::vector<double> ours_per = Per_Message(ours_ns, count);
  std::vector<double> before_per = Per_Message(before_ns, count);
  Report_Median_Ratio(state, "ours_ns_per_message", ours_per);
  Report_Median_Ratio(state, "before_ns_per_message", before_per);
}
BENCHMARK_CAPTURE(BM_Container_Decode_Deadline, fieldless_no_deadline, DecodeKind::FieldLess,
                  false);
BENCHMARK_CAPTURE(BM_Container_Decode_Deadline, fieldless_deadline, DecodeKind::FieldLess, true);
BENCHMARK_CAPTURE(BM_Container_Decode_Deadline, typical_no_deadline, DecodeKind::Typical, false);
BENCHMARK_CAPTURE(BM_Container_Decode_Deadline, typical_deadline, DecodeKind::Typical, true);

// A deadline far ahead against none, alternately: what reading the clock once per check
// costs (goal at most 1.10).
void BM_Container_Decode_With_Deadline_Vs_Without(benchmark::State& state, DecodeKind kind) {
  const int count = kind == DecodeKind::FieldLess ? 20000 : 2000;
  MsgStreamClass stream = Decode_Sample(kind, count);
  ContainerReadLimitsStruct with;
  with.Deadline = ThreadCpuClock::now() + std::chrono::hours(24 * 365);
  const ContainerReadLimitsStruct without;
  Run_Alternating_Measured_Ratio(
      state, "with_deadline_vs_without",
      [&] { return Decode_Nanoseconds(stream, with, size_t(count)); },
      [&] { return Decode_Nanoseconds(stream, without, size_t(count)); }, count);
}
BENCHMARK_CAPTURE(BM_Container_Decode_With_Deadline_Vs_Without, fieldless, DecodeKind::FieldLess);
BENCHMARK_CAPTURE(BM_Container_Decode_With_Deadline_Vs_Without, typical, DecodeKind::Typical);

std::vector<uint8_t> Buffer(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::mt19937 rng(3);
  for (auto& b : bytes) b = uint8_t(rng());
  return bytes;
}

// One cipher of each keyed once; the buffer is encrypted over and over (the keystreams go
// on), by ours and Crypto++'s alternately.
void BM_Sosemanuk_Vs_CryptoPP(benchmark::State& state) {
  std::vector<uint8_t> data = Buffer(size_t(state.range(0)));
  SosemanukKeyContext key_context;
  if (!Sosemanuk_Key_Schedule(key_context, KEY, sizeof KEY)) std::abort();
  SosemanukRunContext run;
  Sosemanuk_Init_IV(run, key_context, IV, sizeof IV);
  CryptoPP::Sosemanuk::Encryption cipher;
  cipher.SetKeyWithIV(KEY, sizeof KEY, IV, sizeof IV);
  // Many calls per timed side: one call on 100 bytes is too short for the thread clock.
  const int calls = state.range(0) < 4096 ? 1000 : 10;
  Run_Alternating_Ratio(
      state, "ratio_vs_cryptopp",
      [&] {
        for (int i = 0; i < calls; ++i) Sosemanuk_Encrypt(run, data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
      },
      [&] {
        for (int i = 0; i < calls; ++i) cipher.ProcessData(data.data(), data.data(), data.size());
        benchmark::DoNotOptimize(data.data());
      });
}
BENCHMARK(BM_Sosemanuk_Vs_CryptoPP)->Arg(100)->Arg(64 * 1024);

// Per-packet use: a fresh copy of the stored run context for every packet.
void BM_Sosemanuk_Crypt_Copy_Packet(benchmark::State& state) {
  std::vector<uint8_t> data = Buffer(size_t(state.range(0)));
  SosemanukRunContext stored;
  if (!Sosemanuk_Setup(KEY, sizeof KEY, stored)) std::abort();
  for (auto _ : state) {
    Sosemanuk_Crypt_Copy(data.data(), data.size(), stored);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sosemanuk_Crypt_Copy_Packet)->Arg(100)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
