// Structure-aware mutation for the SequencerInput target's step list: a setup byte,
// then steps, each an operation byte and the fields that operation reads (see the
// target). Flat changes shift every later step, so a split group (a management packet
// and the pieces that follow it under consecutive ids) almost never arrives whole, and
// the join and its checks stay unreached. This mutator reads the input as steps and
// inserts whole sound split groups (management, then pieces whose bytes add up to the
// announced size), duplicates, drops, swaps and moves steps (pieces repeated, lost,
// reordered), gives a step another step's id or a neighbour's, resizes or mutates a
// payload with its count following, changes one field (marker, flags, size, last-id
// distance) or adds a service, take or peek step. Bytes after the last whole step are
// kept as the tail.
//
// Include it in one target file: it defines LLVMFuzzerCustomMutator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace sequencer_step_mutator {

using Bytes = std::vector<uint8_t>;

// A step's bytes, the operation byte first.
struct Step {
  Bytes Data;
  uint32_t Op() const { return Data[0] % 8u; }
  bool Has_Id() const { return Op() <= 3; }
  // Offset of the 16-bit id (ops 0-3), of the count byte and payload (ops 0, 2, 3).
  size_t Id_At() const { return Op() == 0 ? 2 : 1; }
  size_t Count_At() const { return Op() == 0 ? 4 : Op() == 2 ? 4 : 7; }
  bool Has_Payload() const { return Op() == 0 || Op() == 2 || Op() == 3; }
  size_t Unit() const { return Op() == 0 && (Data[1] & 8) ? 16 : 1; }
  uint16_t Id() const { return uint16_t(Data[Id_At()] | Data[Id_At() + 1] << 8); }
  void Set_Id(uint32_t id) {
    Data[Id_At()] = uint8_t(id);
    Data[Id_At() + 1] = uint8_t(id >> 8);
  }
};

struct Input {
  uint8_t Setup = 0;
  std::vector<Step> Steps;
  Bytes Tail;
};

inline constexpr size_t MAX_STEPS = 2000;

// The bytes of the step at `at` (the target's reads), or 0 when it runs past the end.
inline size_t Step_Size(const uint8_t* data, size_t size, size_t at) {
  const size_t left = size - at;
  auto fixed = [&](size_t n) { return n <= left ? n : size_t(0); };
  switch (data[at] % 8u) {
    case 0: {
      if (left < 5) return 0;
      const size_t count = size_t(data[at + 4]) * ((data[at + 1] & 8) ? 16 : 1);
      return fixed(5 + count);
    }
    case 1:
      if (left < 7) return 0;
      return fixed((data[at + 6] & 2) ? 7 : 9);
    case 2:
      if (left < 5) return 0;
      return fixed(5 + size_t(data[at + 4]));
    case 3:
      if (left < 8) return 0;
      return fixed(8 + size_t(data[at + 7]));
    case 4:
      return fixed(4);
    default:
      return 1;
  }
}

inline Input Read_Input(const uint8_t* data, size_t size) {
  Input input;
  if (size == 0) return input;
  input.Setup = data[0];
  size_t at = 1;
  while (at < size && input.Steps.size() < MAX_STEPS) {
    const size_t n = Step_Size(data, size, at);
    if (n == 0) break;
    input.Steps.push_back(Step{Bytes(data + at, data + at + n)});
    at += n;
  }
  input.Tail.assign(data + at, data + size);
  return input;
}

inline Bytes Write_Input(const Input& input) {
  Bytes out{input.Setup};
  for (const Step& step : input.Steps) out.insert(out.end(), step.Data.begin(), step.Data.end());
  out.insert(out.end(), input.Tail.begin(), input.Tail.end());
  return out;
}

// A management step announcing `pieces` pieces of `total` bytes after id `id`.
inline Step Management(uint32_t id, uint32_t pieces, uint32_t total, bool compressed) {
  return Step{{1, uint8_t(id), uint8_t(id >> 8), 0, uint8_t(pieces), uint8_t(pieces >> 8),
               uint8_t(compressed ? 1 : 0), uint8_t(total), uint8_t(total >> 8)}};
}

inline Step Piece(uint32_t id, const Bytes& bytes) {
  Step step{{2, uint8_t(id), uint8_t(id >> 8), 1, uint8_t(bytes.size())}};
  step.Data.insert(step.Data.end(), bytes.begin(), bytes.end());
  return step;
}

inline void Mutate_Once(Input& input, std::minstd_rand& random) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(random() % n); };
  std::vector<Step>& steps = input.Steps;
  std::vector<size_t> with_id;
  for (size_t i = 0; i < steps.size(); ++i)
    if (steps[i].Has_Id()) with_id.push_back(i);
  const size_t choice = random() % 11;
  if (steps.empty() || choice == 0) {  // a whole, sound split group
    const uint32_t id = with_id.empty() || random() % 2 ? uint32_t(random() & 0xFFFF)
                                                        : uint32_t(steps[with_id[pick(with_id.size())]].Id()) + 1;
    const uint32_t pieces = 1 + uint32_t(pick(random() % 4 == 0 ? 40 : 6));
    std::vector<Step> group;
    uint32_t total = 0;
    for (uint32_t k = 1; k <= pieces; ++k) {
      Bytes bytes(1 + pick(random() % 4 == 0 ? 255 : 40));
      for (uint8_t& b : bytes) b = uint8_t(random());
      total += uint32_t(bytes.size());
      group.push_back(Piece(id + k, bytes));
    }
    group.insert(group.begin(), Management(id, pieces, total, random() % 8 == 0));
    if (random() % 4 == 0) group.push_back(Step{{uint8_t(5 + pick(2))}});  // service or take
    steps.insert(steps.begin() + long(pick(steps.size() + 1)), group.begin(), group.end());
    return;
  }
  const size_t i = pick(steps.size());
  switch (choice) {
    case 1: {  // the same step again (a piece or packet that arrives twice)
      Step copy = steps[i];
      steps.insert(steps.begin() + long(pick(steps.size() + 1)), std::move(copy));
      break;
    }
    case 2:  // lost
      steps.erase(steps.begin() + long(i));
      break;
    case 3:  // two swapped
      std::swap(steps[i], steps[pick(steps.size())]);
      break;
    case 4: {  // one moved
      Step moved = std::move(steps[i]);
      steps.erase(steps.begin() + long(i));
      steps.insert(steps.begin() + long(pick(steps.size() + 1)), std::move(moved));
      break;
    }
    case 5:  // another step's id, or a neighbour of its own
      if (steps[i].Has_Id()) {
        if (!with_id.empty() && random() % 2) {
          steps[i].Set_Id(steps[with_id[pick(with_id.size())]].Id());
        } else {
          steps[i].Set_Id(uint32_t(steps[i].Id()) + (random() % 2 ? 1u : 0xFFFFu));
        }
      }
      break;
    case 6:  // a payload resized, its count following
      if (steps[i].Has_Payload()) {
        Step& step = steps[i];
        const size_t at = step.Count_At();
        const uint32_t units[] = {0, 1, uint32_t(step.Data[at]) + 1, uint32_t(step.Data[at]) - 1, 255};
        const uint8_t count = uint8_t(units[pick(5)]);
        step.Data[at] = count;
        step.Data.resize(at + 1 + size_t(count) * step.Unit(), uint8_t(random()));
      }
      break;
    case 7:  // a payload's bytes, mutated flat in place
      if (steps[i].Has_Payload() && steps[i].Data.size() > steps[i].Count_At() + 1) {
        Step& step = steps[i];
        const size_t from = step.Count_At() + 1;
        Bytes payload(step.Data.begin() + long(from), step.Data.end());
        const size_t used = payload.size();
        payload.resize(used);
        const size_t n = LLVMFuzzerMutate(payload.data(), used, used);
        std::memcpy(step.Data.data() + from, payload.data(), n);
      }
      break;
    case 8: {  // one field of a step
      Step& step = steps[i];
      if (step.Data.size() < 2) {
        input.Setup ^= uint8_t(1u << pick(2));
        break;
      }
      const size_t at = 1 + pick(step.Data.size() - 1);
      const uint8_t values[] = {0, 1, 2, 0x7F, 0x80, 0xFF, uint8_t(step.Data[at] + 1), uint8_t(step.Data[at] - 1)};
      step.Data[at] = values[pick(8)];
      // A changed count or flag changes the step's size: read it again from here.
      const Bytes bytes = Write_Input(input);
      input = Read_Input(bytes.data(), bytes.size());
      break;
    }
    case 9:  // the setup byte: stream mode, compression
      input.Setup ^= uint8_t(1u << pick(2));
      break;
    default:  // service, take or peek
      steps.insert(steps.begin() + long(pick(steps.size() + 1)), Step{{uint8_t(5 + pick(3))}});
      break;
  }
}

}  // namespace sequencer_step_mutator

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  using namespace sequencer_step_mutator;
  std::minstd_rand random(seed == 0 ? 1 : seed);
  Input input = Read_Input(data, size);
  if (size == 0) input.Setup = uint8_t(random());
  const int steps = 1 + int(random() % 3);
  for (int i = 0; i < steps; ++i) Mutate_Once(input, random);
  Bytes out = Write_Input(input);
  if (out.size() > max_size) out.resize(max_size);
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  return out.size();
}
