/*
 * Checks how a container of elements is stored as nested chunks and loaded again. Item supplies
 * the Save and Load that the container functions need, and the tests write it through a chunk
 * writer into a memory file. Each writer lives in a scope of its own, so it is gone before the
 * file is measured, compared or reopened. Loading needs a fixed order: close the file, open it for
 * reading, open chunk 77, then call the container's load.
 */
#include "KWFile/SimpleClassContainerIO.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/ChunkBytes.h"

namespace {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;
using chunk_test::Append_U32;
using chunk_test::Contents;

// An element that saves itself as two micro chunks; the verbose option adds its name.
struct Item {
  Item() = default;
  Item(int32_t value, KW_string name) : Value(value), Name(std::move(name)) {}

  bool Save(ChunkFileWriterClass& writer, const SaveOptionsClass& options) const {
    bool ok = writer.Open_Micro_Chunk("VALUE", 1) && writer.Write_Int32(Value) &&
              writer.Close_Micro_Chunk();
    // Because of `&=`, the name is attempted even when writing the value failed; the result still
    // stays false.
    if (options.Is_Verbose())
      ok &= writer.Open_Micro_Chunk("NAME", 2) && writer.Write_String(Name) &&
            writer.Close_Micro_Chunk();
    return ok;
  }

  // Micro chunks may come in any order, and ids other than 1 and 2 are closed unread. A missing
  // name is accepted, but a missing value makes the load fail.
  bool Load(ChunkFileReaderClass& reader, const SaveOptionsClass&) {
    bool have_value = false;
    while (reader.Open_Micro_Chunk()) {
      if (reader.Get_Current_Micro_Chunk_ID() == 1) have_value = reader.Read_Int32(Value);
      if (reader.Get_Current_Micro_Chunk_ID() == 2) reader.Read_String(Name);
      reader.Close_Micro_Chunk();
    }
    return have_value;
  }

  int32_t Value = 0;
  KW_string Name;
};

TEST(SimpleClassContainerIOTest, EmptyContainerWritesNothing) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file);
    SimpleClassContainer<Item> empty;
    EXPECT_TRUE(Save_Simple_Class_Container(writer, empty, SaveOptionsClass(), "ITEMS", 77));
    EXPECT_EQ(writer.Get_Depth(), 0);
  }
  // With no chunk written, only the 36 bytes ahead of the first chunk remain; the next test skips
  // the same 36.
  EXPECT_EQ(file.Size(), 36);
}

TEST(SimpleClassContainerIOTest, StoredFormIsByteExact) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file);
    SimpleClassContainer<Item> items;
    items.Add(5, "five");
    items.Add(-1, "minus one");
    EXPECT_TRUE(Save_Simple_Class_Container(writer, items, SaveOptionsClass(), "ITEMS", 77));
  }
  Bytes expected;
  for (uint32_t v : {77u, 0x80000003u, 10u, 6u}) Append_U32(expected, v);
  // Micro chunk 11, length 4, then the element count 2 with its low byte first: six bytes,
  // matching the length 6 above.
  expected.insert(expected.end(), {11, 4, 2, 0, 0, 0});
  for (int32_t value : {5, -1}) {
    // Each entry is chunk 12 with 6 bytes: micro id 1, length 4 and the value, so -1 is stored as
    // four 0xFF bytes. No name follows, as the options are not verbose.
    Append_U32(expected, 12);
    Append_U32(expected, 6);
    expected.insert(expected.end(), {1, 4});
    Append_U32(expected, uint32_t(value));
  }
  const Bytes all = Contents(file);
  ASSERT_GE(all.size(), 36u);
  EXPECT_EQ(Bytes(all.begin() + 36, all.end()), expected);
}

TEST(SimpleClassContainerIOTest, RoundTripInEachForm) {
  for (uint32_t flags : {0u, CHUNK_FLAG_TYPED | CHUNK_ENCODING_ZLIB,
                         CHUNK_FLAG_SECTIONED | CHUNK_FLAG_BIG_ENDIAN | CHUNK_FLAG_TYPED}) {
    MemoryFileClass file;
    const SaveOptionsClass verbose(true);
    {
      ChunkFileWriterClass writer(&file, flags, 6, false);
      SimpleClassContainer<Item> items;
      for (int32_t i = 0; i < 300; ++i) items.Add(i * 7, "item " + std::to_string(i));
      EXPECT_TRUE(Save_Simple_Class_Container(writer, items, verbose, "ITEMS", 77));
      EXPECT_TRUE(writer.Finish());
    }
    file.Close();
    file.Open(FileClass::MODE_READ);
    ChunkFileReaderClass reader(&file);
    ASSERT_TRUE(reader.Open_Chunk());
    EXPECT_EQ(reader.Get_Current_Chunk_ID(), 77u);
    SimpleClassContainer<Item> loaded;
    // Loading must replace what the container held: if this element survived, the count would be
    // 301.
    loaded.Add(999, "stale");
    EXPECT_TRUE(Load_Simple_Class_Container(reader, loaded, verbose)) << flags;
    EXPECT_TRUE(reader.Close_Chunk());
    ASSERT_EQ(loaded.Get_Count(), 300u) << flags;
    int32_t i = 0;
    for (const Item& item : loaded) {
      EXPECT_EQ(item.Value, i * 7);
      EXPECT_EQ(item.Name, "item " + std::to_string(i));
      ++i;
    }
  }
}

// Entries that do not load, and a stored count the entries contradict, fail the load;
// the count never sizes anything.
TEST(SimpleClassContainerIOTest, InconsistentStoredContainersFail) {
  struct Case {
    const char* Name;
    uint32_t StoredCount;
    bool BrokenEntry;
    uint32_t ExpectedLoaded;
  };
  const Case cases[] = {
      {"count too large", 0x7FFFFFFF, false, 2},
      {"count too small", 1, false, 2},
      {"entry without its value", 3, true, 2},
  };
  for (const Case& c : cases) {
    MemoryFileClass file;
    {
      ChunkFileWriterClass w(&file, CHUNK_FLAG_TYPED);
      w.Open_Chunk(77);
      w.Open_Chunk(SIMPLE_CLASS_CONTAINER_HEADER_CHUNK);
      w.Open_Micro_Chunk(SIMPLE_CLASS_CONTAINER_SIZE_MICRO_CHUNK);
      w.Write_UInt32(c.StoredCount);
      w.Close_Micro_Chunk();
      w.Close_Chunk();
      w.Open_Chunk(99);  // unknown chunks are skipped
      w.Write_Int32(1);
      w.Close_Chunk();
      for (int32_t value : {1, 2}) {
        w.Open_Chunk(SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK);
        Item(value, "").Save(w, SaveOptionsClass());
        w.Close_Chunk();
      }
      // The stored count 3 equals the number of entries that could load (1, 2 and 3). Expecting 2
      // therefore shows that loading stops at the broken entry instead of skipping it and going
      // on.
      if (c.BrokenEntry) {
        w.Open_Chunk(SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK);
        // Bare text stands where Item::Load looks for a micro chunk with id 1.
        w.Write_String("no value");
        w.Close_Chunk();
        w.Open_Chunk(SIMPLE_CLASS_CONTAINER_ENTRY_CHUNK);
        Item(3, "").Save(w, SaveOptionsClass());
        w.Close_Chunk();
      }
      w.Close_Chunk();
    }
    file.Close();
    file.Open(FileClass::MODE_READ);
    ChunkFileReaderClass reader(&file);
    ASSERT_TRUE(reader.Open_Chunk());
    SimpleClassContainer<Item> loaded;
    EXPECT_FALSE(Load_Simple_Class_Container(reader, loaded, SaveOptionsClass())) << c.Name;
    EXPECT_EQ(loaded.Get_Count(), c.ExpectedLoaded) << c.Name;
  }
}

}  // namespace
