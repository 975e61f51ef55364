// The reader's conversion of the XML form of a chunk file into the byte image of a
// typed chunk file in native order (headers and contents in pre-order, no table).
//
// The document's root holds a Header element first (its UserData text "%i, %i" gives
// the user data), then Chunk elements (attribute Id) holding sub-chunks, MicroChunk
// elements (attribute Id) and value elements named after their types; Packet and
// BitStream values hold their fields as sub-elements. Elements of other names, and
// values or micro chunks outside every chunk, are skipped.
//
// Untrusted input: false (nothing usable) for a document the writer could not have
// produced: a chunk holding both values and sub-chunks, a chunk or micro chunk inside
// a micro chunk, a micro chunk over 255 bytes, a String or Wstring over 65,535 units,
// Raw or hex text of odd length ("size == 2" is reported, non-fatally) or with other
// characters, BitStream positions outside 0..INT32_MAX or counts that disagree, a
// Packet missing a field, an image beyond 2 GB.
//
// Thread safety: a pure function of its arguments.
#pragma once

#include <cstdint>

#include "KWFile/MemoryFile.h"
#include "KWFile/XMLParser.h"

namespace ChunkFile {

// root: the document's root element. The image is written from its start (opened in
// mode 1); user_data receives the two values (0 when absent).
bool Convert_XML_Chunk_File(const XMLNodeClass* root, MemoryFileClass& image, int32_t user_data[2]);

}  // namespace ChunkFile
