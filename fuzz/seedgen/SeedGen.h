// Shared parts of the seed generators: each generator writes, with the library's own
// writers, inputs of every layout those writers produce into fuzz/corpus/<target>/.
// Generated seeds are named "gen-<layout>"; other files of a corpus folder (fixtures
// found by tests and reviews) are never touched. scripts/make-seeds.sh runs them all.
//
// Use: <generator> <corpus root>. Exit code 0 when every seed was written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "KWFile/ChunkFile.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"

namespace seedgen {

using Bytes = std::vector<uint8_t>;

class Output {
 public:
  Output(int argc, char** argv) {
    if (argc != 2) {
      std::fprintf(stderr, "use: %s <corpus root>\n", argc > 0 ? argv[0] : "seedgen");
      Failed = true;
      return;
    }
    Root = argv[1];
  }

  // Writes <root>/<target>/gen-<name>; an empty seed is a failed write of the generator.
  void Add(const std::string& target, const std::string& name, const Bytes& bytes, bool ok = true) {
    if (Root.empty()) return;
    if (!ok || bytes.empty()) {
      std::fprintf(stderr, "%s/%s: the writer failed\n", target.c_str(), name.c_str());
      Failed = true;
      return;
    }
    const std::filesystem::path folder = std::filesystem::path(Root) / target;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::ofstream out(folder / ("gen-" + name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "%s/%s: cannot write\n", target.c_str(), name.c_str());
      Failed = true;
      return;
    }
    ++Count;
    Total += bytes.size();
  }

  int Finish(const char* area) const {
    std::printf("%s: %zu seeds, %zu bytes\n", area, Count, Total);
    return Failed ? 1 : 0;
  }

 private:
  std::string Root;
  size_t Count = 0;
  size_t Total = 0;
  bool Failed = false;
};

// The binary and text forms of the chunk writer.
struct Form {
  const char* Name;
  uint32_t Flags;
};

inline constexpr uint32_t ZLIB = ChunkFile::CHUNK_ENCODING_ZLIB;
inline constexpr uint32_t XML = ChunkFile::CHUNK_ENCODING_XML;
inline constexpr uint32_t TYPED = ChunkFile::CHUNK_FLAG_TYPED;
inline constexpr uint32_t BIG = ChunkFile::CHUNK_FLAG_BIG_ENDIAN;
inline constexpr uint32_t SECTIONED = ChunkFile::CHUNK_FLAG_SECTIONED;

inline constexpr Form FORMS[] = {
    {"plain", 0},
    {"big", BIG},
    {"typed", TYPED},
    {"typed-big", TYPED | BIG},
    {"zlib", ZLIB},
    {"zlib-typed-big", ZLIB | TYPED | BIG},
    {"sectioned", SECTIONED},
    {"sectioned-typed-big", SECTIONED | TYPED | BIG},
    {"sectioned-zlib-typed", SECTIONED | ZLIB | TYPED},
    {"xml", XML},
};
inline constexpr size_t FORM_COUNT = sizeof FORMS / sizeof FORMS[0];

// The bytes `write(writer)` puts into a chunk file of the given flags; ok is false when
// any write or the finish failed.
template <class F>
Bytes Chunk_File(uint32_t flags, F&& write, bool& ok) {
  MemoryFileClass file;
  {
    ChunkFile::ChunkFileWriterClass writer(&file, flags);
    ok = writer.Is_Valid();
    ok = write(writer) && ok;
    ok = writer.Finish() && ok;
  }
  const uint8_t* data = file.Get_Buffer();
  return data == nullptr ? Bytes() : Bytes(data, data + file.Size());
}

// A layout in the form it is given (its index picks it, so that a set of layouts goes
// through every form), or in every form.
template <class F>
void Add_Chunk_Seed(Output& out, const std::string& target, const std::string& layout, const Form& form,
                    F&& write) {
  bool ok = false;
  const Bytes bytes = Chunk_File(form.Flags, write, ok);
  out.Add(target, layout + "-" + form.Name, bytes, ok);
}

template <class F>
void Add_Chunk_Seed_All_Forms(Output& out, const std::string& target, const std::string& layout, F&& write) {
  for (const Form& form : FORMS) Add_Chunk_Seed(out, target, layout, form, write);
}

}  // namespace seedgen
