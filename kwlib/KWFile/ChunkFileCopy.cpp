// Copy_Chunk_File and the shared savers (see ChunkFileCopy.h).
#include "KWFile/ChunkFileCopy.h"

#include <algorithm>
#include <memory>

namespace ChunkFile {

namespace {

// Moves chunk trees from a reader to a writer without knowing what they mean, and holds small
// savers and a loader built on the same calls. Copy_Level recurses through containers and hands
// each leaf to the typed or the untyped copier; the typed one reads a tag and lets Copy_Value pick
// the matching read and write. The open chunk and micro chunk live in the reader and writer, so
// opens and closes must stay paired on both sides. Failures come back as false, and nothing here
// undoes what was already written.
constexpr uint32_t COPY_PIECE_SIZE = 65536;

// Bytes the reader may still give: the rest of the micro chunk or of the leaf.
uint32_t Copy_Bytes_Left(const ChunkFileReaderClass& reader) {
  // Both limits count: with 300 bytes left in the leaf and 40 in the open micro chunk, a value may
  // take 40.
  const uint32_t chunk_left = reader.Get_Chunk_Bytes_Left();
  return reader.Is_Micro_Chunk_Open() ? std::min(chunk_left, reader.Get_Micro_Chunk_Bytes_Left())
                                      : chunk_left;
}

// n bytes in pieces, so that memory follows the bytes actually read.
bool Read_Copy_Bytes(ChunkFileReaderClass& reader, uint32_t n, std::vector<uint8_t>& out) {
  out.clear();
  while (n > 0) {
    // 200000 bytes come as three pieces of 65536 and one of 3392, so a false size from the file
    // grows the vector by at most one piece past the bytes read.
    const uint32_t take = std::min(n, COPY_PIECE_SIZE);
    const size_t at = out.size();
    out.resize(at + take);
    if (!reader.Read(out.data() + at, take)) return false;
    n -= take;
  }
  return true;
}

template <typename T, typename ReadFn, typename WriteFn>
bool Copy_As(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader, ReadFn read, WriteFn write) {
  T value{};
  // The && keeps the default value from reaching the writer when the read fails.
  return (reader.*read)(value) && (writer.*write)(value);
}

bool Copy_Value(ChunkFileWriterClass& w, ChunkFileReaderClass& r, uint8_t tag) {
  using W = ChunkFileWriterClass;
  using R = ChunkFileReaderClass;
  switch (tag) {
    case CHUNK_VALUE_INT8: return Copy_As<int8_t>(w, r, &R::Read_Int8, &W::Write_Int8);
    case CHUNK_VALUE_INT16: return Copy_As<int16_t>(w, r, &R::Read_Int16, &W::Write_Int16);
    // Read_UInt32 takes the same tag, so unsigned values pass through here too.
    case CHUNK_VALUE_INT32: return Copy_As<int32_t>(w, r, &R::Read_Int32, &W::Write_Int32);
    case CHUNK_VALUE_INT64: return Copy_As<int64_t>(w, r, &R::Read_Int64, &W::Write_Int64);
    case CHUNK_VALUE_FLOAT: return Copy_As<float>(w, r, &R::Read_Float, &W::Write_Float);
    case CHUNK_VALUE_BOOL: return Copy_As<bool>(w, r, &R::Read_Bool, &W::Write_Bool);
    case CHUNK_VALUE_FLAGS: return Copy_As<uint8_t>(w, r, &R::Read_Flags, &W::Write_Flags);
    case CHUNK_VALUE_TIME: return Copy_As<KWTimeType>(w, r, &R::Read_Time, &W::Write_Time);
    case CHUNK_VALUE_POINTER: {
      uint32_t key = 0;
      return r.Read_Pointer(key) && w.Write_Pointer(key);
    }
    case CHUNK_VALUE_STRING: {
      KW_string text;
      return r.Read_String(text) && w.Write_String(text);
    }
    case CHUNK_VALUE_WSTRING: {
      KW_wstring text;
      return r.Read_Wstring(text) && w.Write_Wstring(text);
    }
    case CHUNK_VALUE_VECTOR2: return Copy_As<Vector2>(w, r, &R::Read_Vector2, &W::Write_Vector2);
    case CHUNK_VALUE_VECTOR3: return Copy_As<Vector3>(w, r, &R::Read_Vector3, &W::Write_Vector3);
    case CHUNK_VALUE_VECTOR4: {
      Vector4 value;
      return r.Read_Vector4(value) && w.Write_Vector4(value);
    }
    case CHUNK_VALUE_QUATERNION: return Copy_As<Quaternion>(w, r, &R::Read_Quaternion, &W::Write_Quaternion);
    case CHUNK_VALUE_RGBA: return Copy_As<RGBA>(w, r, &R::Read_RGBA, &W::Write_RGBA);
    case CHUNK_VALUE_FACING: return Copy_As<Facing>(w, r, &R::Read_Facing, &W::Write_Facing);
    case CHUNK_VALUE_CIRCLE: return Copy_As<Circle>(w, r, &R::Read_Circle, &W::Write_Circle);
    case CHUNK_VALUE_BOX3: {
      float bounds[6];
      return r.Read_Box3_Bounds(bounds) && w.Write_Box3_Bounds(bounds);
    }
    case CHUNK_VALUE_ORIENTEDBOX2:
      return Copy_As<OrientedBox2>(w, r, &R::Read_OrientedBox2, &W::Write_OrientedBox2);
    case CHUNK_VALUE_MATRIX22: return Copy_As<Matrix22>(w, r, &R::Read_Matrix22, &W::Write_Matrix22);
    case CHUNK_VALUE_MATRIX33: return Copy_As<Matrix33>(w, r, &R::Read_Matrix33, &W::Write_Matrix33);
    case CHUNK_VALUE_MATRIX3D: return Copy_As<Matrix3d>(w, r, &R::Read_Matrix3d, &W::Write_Matrix3d);
    case CHUNK_VALUE_VECTOR2I: return Copy_As<Vector2i>(w, r, &R::Read_Vector2i, &W::Write_Vector2i);
    case CHUNK_VALUE_VECTOR3I: return Copy_As<Vector3i>(w, r, &R::Read_Vector3i, &W::Write_Vector3i);
    case CHUNK_VALUE_VECTOR4I: return Copy_As<Vector4i>(w, r, &R::Read_Vector4i, &W::Write_Vector4i);
    case CHUNK_VALUE_BITSTREAM: {
      DynamicBitStreamClass stream;
      return r.Read_BitStream(stream) && w.Write_BitStream(stream);
    }
    case CHUNK_VALUE_PACKET: {
      auto packet = std::make_unique<ChunkPacketStruct>();
      return r.Read_Packet(*packet) && w.Write_Packet(*packet);
    }
    case CHUNK_VALUE_RAW: {
      uint32_t stored;
      if (!r.Read(&stored, sizeof stored)) return false;
      // The length is stored in the file's byte order and is checked against the unread rest
      // before the vector grows. Read_Raw does not fit here: it wants the count beforehand and
      // skips what lies beyond it.
      const uint32_t length = To_File_Order(stored, r.Is_Native());
      if (length > Copy_Bytes_Left(r)) return false;
      std::vector<uint8_t> bytes;
      return Read_Copy_Bytes(r, length, bytes) && w.Write_Raw(bytes.data(), length);
    }
    case CHUNK_VALUE_MICROCHUNK:
      // Only opens the pair; the loop in Copy_Typed_Leaf copies the contents and closes both. A
      // micro chunk inside another ends the copy, because the reader refuses to open a second one.
      return r.Open_Micro_Chunk() && w.Open_Micro_Chunk(r.Get_Current_Micro_Chunk_ID());
    default:
      return false;
  }
}

bool Copy_Typed_Leaf(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader) {
  // The loop consumes each tag itself, so a checking Read_Tag would take the value's first byte
  // for another tag.
  reader.Suspend_Tag_Checks();
  for (;;) {
    // Must come before the end-of-leaf test: when a micro chunk ends the leaf, both counts are 0,
    // and returning first would leave the writer's micro chunk open.
    if (reader.Is_Micro_Chunk_Open() && reader.Get_Micro_Chunk_Bytes_Left() == 0) {
      reader.Close_Micro_Chunk();
      if (!writer.Close_Micro_Chunk()) return false;
      continue;
    }
    if (reader.Get_Chunk_Bytes_Left() == 0) return true;
    uint8_t tag;
    if (!reader.Read(&tag, 1) || !Copy_Value(writer, reader, tag)) {
      // Copy_Level still closes the writer's chunk after a failure, so its micro chunk goes first.
      // The reader's Close_Chunk clears its own open micro chunk.
      if (reader.Is_Micro_Chunk_Open()) writer.Close_Micro_Chunk();
      return false;
    }
  }
}

// A leaf of 70000 bytes becomes two Write_Raw calls, of 65536 and 4464; an empty leaf makes none
// and succeeds.
bool Copy_Untyped_Leaf(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader) {
  std::vector<uint8_t> bytes;
  for (uint32_t left = reader.Get_Chunk_Bytes_Left(); left > 0;) {
    const uint32_t take = std::min(left, COPY_PIECE_SIZE);
    if (!Read_Copy_Bytes(reader, take, bytes) || !writer.Write_Raw(bytes.data(), take)) return false;
    left -= take;
  }
  return true;
}

bool Copy_Level(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader) {
  bool ok = true;
  // Open_Chunk returns false both at the end of a level and on a header it cannot read. Inside a
  // container, the reader's Close_Chunk tells them apart: it fails while announced sub-chunks are
  // missing.
  while (reader.Open_Chunk()) {
    const uint32_t id = reader.Get_Current_Chunk_ID();
    bool copied = writer.Open_Chunk(id);
    if (copied) {
      if (reader.Is_Current_Chunk_Container()) {
        copied = Copy_Level(writer, reader);
      } else {
        copied = reader.Is_Typed() ? Copy_Typed_Leaf(writer, reader) : Copy_Untyped_Leaf(writer, reader);
      }
      // With &= the close runs even after a failed copy, which && would skip.
      copied &= writer.Close_Chunk();
    }
    // Runs even if the writer refused the chunk, and skips whatever was left unread.
    copied &= reader.Close_Chunk();
    ok &= copied;
    if (!copied) break;
  }
  return ok;
}

}  // namespace

bool Copy_Chunk_File(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader) {
  if (!reader.Is_Typed() && writer.Is_Typed()) return false;
  if (!reader.Is_Valid() || !writer.Is_Valid()) return false;
  // Starts at the reader's current level; only chunks are copied, not the values of Get_User_Data.
  return Copy_Level(writer, reader);
}

bool Copy_Micro_Chunk_As_Raw(ChunkFileWriterClass& writer, ChunkFileReaderClass& reader) {
  if (!reader.Is_Micro_Chunk_Open()) return false;
  const uint32_t size = reader.Get_Current_Micro_Chunk_Size();
  if (size == 0) return true;
  uint8_t bytes[MAX_MICRO_CHUNK_SIZE];
  uint32_t count = 0;
  return reader.Read_Raw(bytes, size, &count) && writer.Write_Raw(bytes, count);
}

bool Write_Int64_Pair_Micro_Chunk(ChunkFileWriterClass& writer, uint8_t micro_id, int64_t first,
                                  int64_t second) {
  bool ok = writer.Open_Micro_Chunk(micro_id);
  ok = ok && writer.Write_Int64(first) && writer.Write_Int64(second);
  // Close_Micro_Chunk stands first so that a failed write does not skip it.
  return writer.Close_Micro_Chunk() && ok;
}

bool Save_UInt32_Pair_Vector(const UInt32PairVector& pairs, ChunkFileWriterClass& writer) {
  bool ok = writer.Open_Chunk(0);
  // An empty vector still writes chunk 0, with no entries.
  for (const auto& [first, second] : pairs) {
    ok &= writer.Open_Chunk(1);
    ok &= writer.Open_Micro_Chunk("PAIR_FIRST_MICRO_CHUNK_ID", PAIR_FIRST_MICRO_CHUNK_ID) &&
          writer.Write_UInt32(first) && writer.Close_Micro_Chunk();
    ok &= writer.Open_Micro_Chunk("PAIR_SECOND_MICRO_CHUNK_ID", PAIR_SECOND_MICRO_CHUNK_ID) &&
          writer.Write_UInt32(second) && writer.Close_Micro_Chunk();
    ok &= writer.Close_Chunk();
  }
  ok &= writer.Close_Chunk();
  return ok;
}

bool Load_UInt32_Pair_Vector(UInt32PairVector& pairs, ChunkFileReaderClass& reader) {
  pairs.clear();
  // Chunks with other ids are skipped, several chunks 0 append to the same vector, and finding
  // none still returns true.
  while (reader.Open_Chunk()) {
    if (reader.Get_Current_Chunk_ID() == 0) {
      while (reader.Open_Chunk()) {
        if (reader.Get_Current_Chunk_ID() != 1) {
          // The first close leaves the entry, the second chunk 0, so the reader is back at the
          // caller's level. Pairs loaded before stay in the vector.
          reader.Close_Chunk();
          reader.Close_Chunk();
          return false;
        }
        // A missing micro chunk leaves its half at 0; unknown ids are skipped by the close.
        uint32_t first = 0, second = 0;
        while (reader.Open_Micro_Chunk()) {
          if (reader.Get_Current_Micro_Chunk_ID() == PAIR_FIRST_MICRO_CHUNK_ID) reader.Read_UInt32(first);
          if (reader.Get_Current_Micro_Chunk_ID() == PAIR_SECOND_MICRO_CHUNK_ID) reader.Read_UInt32(second);
          reader.Close_Micro_Chunk();
        }
        pairs.emplace_back(first, second);
        reader.Close_Chunk();
      }
    }
    reader.Close_Chunk();
  }
  return true;
}

}  // namespace ChunkFile
