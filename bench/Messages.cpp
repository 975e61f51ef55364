// Message encoding and decoding: a message of 20 mixed fields (numbers raw and as
// varints, strings narrow and wide, a time, vectors, a name and a bit vector) written
// with its id and read back through the id registry, in messages per second. The floor
// is a plain memcpy of the same bytes; compare the ratio within one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "KWLive/BaseMessage.h"
#include "KWLive/MsgID.h"
#include "KWLive/testdata/MessageTestTypes.h"

namespace {

using message_test::MixedTestMessage;

std::vector<uint8_t> Sample_Bytes() {
  MixedTestMessage message;
  message.Fill_Sample();
  MsgStreamClass stream;
  message.write(stream);
  std::vector<uint8_t> bytes(stream.Get_Size());
  stream.Read(bytes.data(), uint32_t(bytes.size()));
  return bytes;
}

void BM_Message_Encode_Decode(benchmark::State& state) {
  MixedTestMessage message;
  message.Fill_Sample();
  for (auto _ : state) {
    MsgStreamClass stream;
    message.write(stream);
    RefCountPtr<BaseMessage> back = KW::MsgID::Read_Message(stream);
    const KW::ErrorType result = back->read(stream);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(back.Get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(Sample_Bytes().size()));
}
BENCHMARK(BM_Message_Encode_Decode);

void BM_Message_Encode(benchmark::State& state) {
  MixedTestMessage message;
  message.Fill_Sample();
  for (auto _ : state) {
    MsgStreamClass stream;
    message.write(stream);
    benchmark::DoNotOptimize(stream.Get_Size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Message_Encode);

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
