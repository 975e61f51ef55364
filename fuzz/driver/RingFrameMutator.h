// Structure-aware mutation for the same-machine channel's ring bytes: a run of frames,
// each a 32-bit little-endian length and that many bytes, then possibly the start of
// one more. Flat byte changes break the first length field and leave every later frame
// unread; this mutator reads the run as frames and changes whole frames (duplicate,
// drop, swap, split one in two, join two, insert one about the receiver's buffer size,
// mutate a body with its length following) or one length field alone (0, the body
// +-1, the buffer size +-1, huge), and leaves or cuts an unfinished frame at the end.
// What follows the last whole frame is kept as the tail.
//
// Include it in one target file: it defines LLVMFuzzerCustomMutator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace ring_frame_mutator {

struct Frame {
  uint32_t Length = 0;  // as written; equals Body.size() unless a length was mutated
  std::vector<uint8_t> Body;
};

struct Run {
  std::vector<Frame> Frames;
  std::vector<uint8_t> Tail;  // an unfinished frame, or bytes that are none
};

inline constexpr size_t MAX_FRAMES = 512;

inline Run Read_Run(const uint8_t* data, size_t size) {
  Run run;
  size_t at = 0;
  while (size - at >= 4 && run.Frames.size() < MAX_FRAMES) {
    uint32_t length;
    std::memcpy(&length, data + at, 4);
    if (length > size - at - 4) break;
    Frame frame;
    frame.Length = length;
    frame.Body.assign(data + at + 4, data + at + 4 + length);
    run.Frames.push_back(std::move(frame));
    at += 4 + length;
  }
  run.Tail.assign(data + at, data + size);
  return run;
}

inline std::vector<uint8_t> Write_Run(const Run& run) {
  std::vector<uint8_t> out;
  for (const Frame& frame : run.Frames) {
    const uint8_t* length = reinterpret_cast<const uint8_t*>(&frame.Length);
    out.insert(out.end(), length, length + 4);
    out.insert(out.end(), frame.Body.begin(), frame.Body.end());
  }
  out.insert(out.end(), run.Tail.begin(), run.Tail.end());
  return out;
}

// `buffer`: the receiver's buffer size, the boundary frames are tried around.
inline void Mutate_Once(Run& run, std::minstd_rand& random, uint32_t buffer) {
  auto pick = [&](size_t n) { return n == 0 ? size_t(0) : size_t(random() % n); };
  std::vector<Frame>& frames = run.Frames;
  const size_t choice = random() % 10;
  if (frames.empty() || choice == 0) {  // a new frame about the buffer size
    Frame frame;
    const uint32_t sizes[] = {0, 1, buffer - 1, buffer, buffer + 1, 2 * buffer};
    frame.Body.resize(sizes[pick(6)]);
    for (uint8_t& b : frame.Body) b = uint8_t(random());
    frame.Length = uint32_t(frame.Body.size());
    frames.insert(frames.begin() + long(pick(frames.size() + 1)), std::move(frame));
    return;
  }
  const size_t i = pick(frames.size());
  switch (choice) {
    case 1: {  // the same frame again
      Frame copy = frames[i];
      frames.insert(frames.begin() + long(i) + 1, std::move(copy));
      break;
    }
    case 2:  // drop it
      frames.erase(frames.begin() + long(i));
      break;
    case 3:  // swap with another
      std::swap(frames[i], frames[pick(frames.size())]);
      break;
    case 4: {  // split in two
      Frame& frame = frames[i];
      const size_t cut = pick(frame.Body.size() + 1);
      Frame second;
      second.Body.assign(frame.Body.begin() + long(cut), frame.Body.end());
      second.Length = uint32_t(second.Body.size());
      frame.Body.resize(cut);
      frame.Length = uint32_t(cut);
      frames.insert(frames.begin() + long(i) + 1, std::move(second));
      break;
    }
    case 5:  // join with the next
      if (i + 1 < frames.size()) {
        frames[i].Body.insert(frames[i].Body.end(), frames[i + 1].Body.begin(), frames[i + 1].Body.end());
        frames[i].Length = uint32_t(frames[i].Body.size());
        frames.erase(frames.begin() + long(i) + 1);
      }
      break;
    case 6: {  // one length field alone
      const uint32_t body = uint32_t(frames[i].Body.size());
      const uint32_t lengths[] = {0, body + 1, body - 1, buffer, buffer + 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000};
      frames[i].Length = lengths[pick(8)];
      break;
    }
    case 7: {  // the run ends inside a frame: its header, or part of its body
      const std::vector<uint8_t> bytes = Write_Run(Run{{frames[i]}, {}});
      run.Tail.assign(bytes.begin(), bytes.begin() + long(pick(bytes.size())));
      frames.erase(frames.begin() + long(i), frames.end());
      break;
    }
    default: {  // a body mutated flat, its length following
      Frame& frame = frames[i];
      const size_t used = frame.Body.size();
      const size_t max = used * 2 + 16;
      frame.Body.resize(max);
      frame.Body.resize(LLVMFuzzerMutate(frame.Body.data(), used, max));
      frame.Length = uint32_t(frame.Body.size());
      break;
    }
  }
}

}  // namespace ring_frame_mutator

#ifndef RING_FRAME_MUTATOR_BUFFER
#define RING_FRAME_MUTATOR_BUFFER 64
#endif

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  using namespace ring_frame_mutator;
  Run run = Read_Run(data, size);
  std::minstd_rand random(seed == 0 ? 1 : seed);
  if (run.Frames.empty() && run.Tail.size() > 4 && random() % 2 == 0) return LLVMFuzzerMutate(data, size, max_size);
  const int steps = 1 + int(random() % 3);
  for (int i = 0; i < steps; ++i) Mutate_Once(run, random, RING_FRAME_MUTATOR_BUFFER);
  std::vector<uint8_t> out = Write_Run(run);
  if (out.size() > max_size) out.resize(max_size);
  if (!out.empty()) std::memcpy(data, out.data(), out.size());
  return out.size();
}
