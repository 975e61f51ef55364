// Chunk-file save and load of a SimpleClassContainer (KWCore/DynamicArray.h).
//
// Stored form, inside one chunk with the caller's name and id:
//   SIMPLE_CLASS_CONTAINER_HEADER_CHUNK (10)
//     SIMPLE_CLASS_CONTAINER_SIZE_MICRO_CHUNK (11): the element count, UInt32
//   SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK (12), one per element in list order, holding the
//     element's own save
// An empty container writes nothing at all (not even the outer chunk).
//
// Elements: T provides `bool Save(ChunkFile::ChunkFileWriterClass&, const
// SaveOptionsClass&) const`; loading also needs a default constructor, a move
// constructor and `bool Load(ChunkFile::ChunkFileReaderClass&, const SaveOptionsClass&)`.
//
// Load_Simple_Class_Container reads the sub-chunks of the reader's current chunk (the
// caller opened the container's chunk and closes it afterwards). It empties the
// container, then appends one element per entry chunk whose load succeeds, as long as
// every load and close before it succeeded; other chunks are skipped. The result is
// false when anything failed or the entries disagree with the stored count; the
// elements appended so far stay. The stored count only checks: it never sizes anything.
//
// Thread safety: as the writer, reader and container (one thread at a time).
#pragma once

#include <cstdint>
#include <utility>

#include "KWCore/DynamicArray.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/SaveOptions.h"

inline constexpr uint32_t SIMPLE_CLASS_CONTAINER_HEADER_CHUNK = 10;
inline constexpr uint8_t SIMPLE_CLASS_CONTAINER_SIZE_MICRO_CHUNK = 11;
inline constexpr uint32_t SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK = 12;

template <typename T>
bool Save_Simple_Class_Container(ChunkFile::ChunkFileWriterClass& writer,
                                 const SimpleClassContainer<T>& container,
                                 const SaveOptionsClass& options, const char* chunk_name,
                                 uint32_t chunk_id) {
  if (container.Is_Empty()) return true;
  bool ok = writer.Open_Chunk(chunk_name, chunk_id);
  ok &= writer.Open_Chunk("SIMPLE_CLASS_CONTAINER_HEADER_CHUNK", SIMPLE_CLASS_CONTAINER_HEADER_CHUNK);
  ok &= writer.Open_Micro_Chunk("SIMPLE_CLASS_CONTAINER_SIZE_MICRO_CHUNK",
                                SIMPLE_CLASS_CONTAINER_SIZE_MICRO_CHUNK);
  ok &= writer.Write_UInt32(container.Get_Count());
  ok &= writer.Close_Micro_Chunk();
  ok &= writer.Close_Chunk();
  for (const T& element : container) {
    ok &= writer.Open_Chunk("SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK", SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK);
    ok &= element.Save(writer, options);
    ok &= writer.Close_Chunk();
  }
  ok &= writer.Close_Chunk();
  return ok;
}

template <typename T>
bool Load_Simple_Class_Container(ChunkFile::ChunkFileReaderClass& reader,
                                 SimpleClassContainer<T>& container,
                                 const SaveOptionsClass& options) {
  container.Clear();
  bool ok = true;
  bool have_count = false;
  uint32_t stored_count = 0;
  while (reader.Open_Chunk()) {
    switch (reader.Get_Current_Chunk_ID()) {
      case SIMPLE_CLASS_CONTAINER_HEADER_CHUNK:
        while (reader.Open_Micro_Chunk()) {
          if (reader.Get_Current_Micro_Chunk_ID() == SIMPLE_CLASS_CONTAINER_SIZE_MICRO_CHUNK)
            have_count = reader.Read_UInt32(stored_count);
          reader.Close_Micro_Chunk();
        }
        break;
      case SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK: {
        T element;
        const bool loaded = element.Load(reader, options);
        if (ok && loaded) container.Add(std::move(element));
        ok &= loaded;
        break;
      }
      default:
        break;
    }
    ok &= reader.Close_Chunk();
  }
  if (have_count && stored_count != container.Get_Count()) ok = false;
  return ok;
}
