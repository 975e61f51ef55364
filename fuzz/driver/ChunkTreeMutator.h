// Structure-aware mutation for targets that read chunk files. Flat byte changes almost
// never keep a chunk file readable past its first broken header, so layouts that only a
// changed tree produces (a chunk repeated inside one entry, a container moved a level
// deeper, siblings in another order) stay out of reach. This mutator reads the input as
// a chunk tree with the library's own reader, makes whole-chunk changes (duplicate,
// drop, swap siblings, wrap in a new container, copy into another container, take
// another chunk's id, mutate a leaf's bytes) and writes the tree again with the
// library's writer in the input's own binary form (byte order, typed, zlib, sectioned).
// An input that does not read as a binary chunk file (or is XML) is mutated flat.
//
// Include it in one target file: it defines LLVMFuzzerCustomMutator, which libFuzzer
// calls in place of its own mutations (and the replay driver for half of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace chunk_tree_mutator {

struct Node {
  uint32_t Id = 0;
  bool Container = false;
  std::vector<uint8_t> Bytes;
  std::vector<Node> Children;
};

// Bounds that keep a mutation cheap whatever the input claims.
inline constexpr size_t MAX_NODES = 4096;
inline constexpr int MAX_DEPTH = 48;
inline constexpr uint32_t MAX_LEAF_BYTES = 1u << 16;

inline bool Read_Children(ChunkFile::ChunkFileReaderClass& reader, Node& parent, size_t& count, int depth) {
  while (reader.Open_Chunk()) {
    if (++count > MAX_NODES || depth > MAX_DEPTH) return false;
    Node node;
    node.Id = reader.Get_Current_Chunk_ID();
    node.Container = reader.Is_Current_Chunk_Container();
    if (node.Container) {
      if (!Read_Children(reader, node, count, depth + 1)) return false;
    } else {
      const uint32_t size = reader.Get_Current_Chunk_Size();
      if (size > MAX_LEAF_BYTES) return false;
      node.Bytes.resize(size);
      if (size > 0 && !reader.Read(node.Bytes.data(), size)) return false;
    }
    parent.Children.push_back(std::move(node));
    if (!reader.Close_Chunk()) return false;
  }
  return true;
}

// The input's tree under a root container, and its flags; false when it is not a
// readable binary chunk file.
inline bool Read_Tree(const uint8_t* data, size_t size, Node& root, uint32_t& flags) {
  if (size < ChunkFile::CHUNK_FILE_HEADER_SIZE || data[0] != 'C' || data[1] != 'H') return false;
  MemoryFileClass file;
  file.Copy_From_Buffer(data, uint32_t(size));
  ChunkFile::ChunkFileReaderClass reader(&file);
  if (!reader.Is_Valid()) return false;
  flags = reader.Get_Flags();
  if ((flags & ChunkFile::CHUNK_FLAG_ENCODING_MASK) > ChunkFile::CHUNK_ENCODING_ZLIB) return false;
  size_t count = 0;
  root.Container = true;
  return Read_Children(reader, root, count, 0);
}

inline bool Write_Children(ChunkFile::ChunkFileWriterClass& writer, const Node& parent) {
  for (const Node& node : parent.Children) {
    if (!writer.Open_Chunk(node.Id)) return false;
    if (node.Container) {
      if (!Write_Children(writer, node)) return false;
    } else if (!node.Bytes.empty() && !writer.Write(node.Bytes.data(), uint32_t(node.Bytes.size()))) {
      return false;
    }
    if (!writer.Close_Chunk()) return false;
  }
  return true;
}

inline std::vector<uint8_t> Write_Tree(const Node& root, uint32_t flags) {
  MemoryFileClass file;
  std::vector<uint8_t> out;
  {
    ChunkFile::ChunkFileWriterClass writer(&file, flags);
    if (!writer.Is_Valid() || !Write_Children(writer, root) || !writer.Finish()) return out;
  }
  const int32_t size = file.Size();
  if (size > 0 && file.Get_Buffer() != nullptr) out.assign(file.Get_Buffer(), file.Get_Buffer() + size);
  return out;
}

// Every node with its parent, in pre-order (pointers stay valid until the tree changes).
struct Place {
  Node* Parent;
  size_t Index;
};

inline void Collect(Node& parent, std::vector<Place>& places) {
  for (size_t i = 0; i < parent.Children.size(); ++i) {
    places.push_back({&parent, i});
    if (parent.Children[i].Container) Collect(parent.Children[i], places);
  }
}

inline void Collect_Containers(Node& node, std::vector<Node*>& containers) {
  if (!node.Container) return;
  containers.push_back(&node);
  for (Node& child : node.Children) Collect_Containers(child, containers);
}

inline void Mutate_Once(Node& root, std::minstd_rand& random) {
  std::vector<Place> places;
  Collect(root, places);
  std::vector<Node*> containers;
  Collect_Containers(root, containers);
  auto pick = [&](size_t n) { return size_t(random() % n); };
  if (places.empty()) {
    Node leaf;
    leaf.Id = uint32_t(random());
    leaf.Bytes.assign(1 + pick(8), uint8_t(random()));
    root.Children.push_back(std::move(leaf));
    return;
  }
  const Place place = places[pick(places.size())];
  std::vector<Node>& siblings = place.Parent->Children;
  switch (random() % 7) {
    case 0: {  // the same chunk again right after itself
      Node copy = siblings[place.Index];
      siblings.insert(siblings.begin() + long(place.Index) + 1, std::move(copy));
      break;
    }
    case 1:  // drop it
      siblings.erase(siblings.begin() + long(place.Index));
      break;
    case 2: {  // swap with a sibling
      const size_t other = pick(siblings.size());
      std::swap(siblings[place.Index], siblings[other]);
      break;
    }
    case 3: {  // wrap in a new container, with its own id or another's
      Node wrapper;
      wrapper.Container = true;
      const Place other = places[pick(places.size())];
      wrapper.Id = random() % 2 ? siblings[place.Index].Id : other.Parent->Children[other.Index].Id;
      wrapper.Children.push_back(std::move(siblings[place.Index]));
      siblings[place.Index] = std::move(wrapper);
      break;
    }
    case 4: {  // a copy into another container (possibly its own child list: nesting)
      Node copy = siblings[place.Index];
      Node* target = containers[pick(containers.size())];
      target->Children.insert(target->Children.begin() + long(pick(target->Children.size() + 1)),
                              std::move(copy));
      break;
    }
    case 5: {  // another chunk's id
      const Place other = places[pick(places.size())];
      siblings[place.Index].Id = other.Parent->Children[other.Index].Id;
      break;
    }
    default: {  // a leaf's bytes, mutated flat
      Node& node = siblings[place.Index];
      if (node.Container) {
        node.Id ^= 1u << pick(32);
        break;
      }
      const size_t used = node.Bytes.size();
      const size_t max = used * 2 + 16;
      node.Bytes.resize(max);
      node.Bytes.resize(LLVMFuzzerMutate(node.Bytes.data(), used, max));
      break;
    }
  }
}

}  // namespace chunk_tree_mutator

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  using namespace chunk_tree_mutator;
  Node root;
  uint32_t flags = 0;
  if (Read_Tree(data, size, root, flags)) {
    std::minstd_rand random(seed == 0 ? 1 : seed);
    const int steps = 1 + int(random() % 3);
    for (int i = 0; i < steps; ++i) Mutate_Once(root, random);
    const std::vector<uint8_t> out = Write_Tree(root, flags);
    if (!out.empty() && out.size() <= max_size) {
      std::memcpy(data, out.data(), out.size());
      return out.size();
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}
