/*
 * Checks that parameter lists save, load, find, copy and print as their header states, using a
 * small integer parameter that stands in for the concrete types. The parameter stores its value
 * differently in its two forms and counts its loads, so a test can see which path a value took.
 * The save tests turn a list into bytes through an in-memory file, then wrap those bytes in a new
 * file for a reader to walk chunk by chunk or load. The edge cases write their chunks by hand,
 * since Save would not produce such sequences.
 */
#include "KWFile/ParameterList.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "KWFile/MemoryFile.h"

namespace {

using ChunkFile::ChunkFileReaderClass;
using ChunkFile::ChunkFileWriterClass;

// An integer parameter; its primary form is the plain value, the secondary form the
// value negated (so the two load paths are told apart).
class IntParameter : public ParameterClass {
 public:
  // The description is always "about " plus the name; the table test expects exactly that text in
  // its row.
  IntParameter(const char* name, int32_t id, bool primary = true, bool transient = false)
      : ParameterClass(name, std::string("about ") + name, id, transient), Primary(primary) {}
  // The cast is unchecked, so both lists in a copy may hold only parameters of this class.
  void Copy_Value(const ParameterClass& source) override {
    Value = static_cast<const IntParameter&>(source).Value;
  }
  bool Is_Primary_Form() const override { return Primary; }
  // A value of 90 in the secondary form is written as -90, and Load_Secondary_Value negates it
  // back to 90. Loading through the wrong path would therefore flip the sign.
  bool Save_Value(ChunkFileWriterClass& writer) const override {
    return writer.Write_Int32(Primary ? Value : -Value);
  }
  bool Load_Primary_Value(ChunkFileReaderClass& reader) override {
    // Counted before the read, so a load that fails is counted too.
    ++PrimaryLoads;
    return reader.Read_Int32(Value);
  }
  bool Load_Secondary_Value(ChunkFileReaderClass& reader) override {
    ++SecondaryLoads;
    // Read into a local first, so a failed read leaves Value as it was.
    int32_t stored = 0;
    if (!reader.Read_Int32(stored)) return false;
    Value = -stored;
    return true;
  }
  // Type 3 must match the "Integer" that the table test expects in the printed row.
  int32_t Get_Parameter_Type() const override { return 3; }
  // Together with the 10 below, this makes the 110 per parameter in the memory size test.
  uint32_t Get_Extra_Memory_Size() const override { return 100; }
  uint32_t Get_Memory_Size() const override { return 10; }

  bool Primary;
  int32_t Value = 0;
  int PrimaryLoads = 0, SecondaryLoads = 0;
};

// Returns the bytes even when Save fails, with Save's answer in *result, so a test can look at
// what was written before the failure.
std::vector<uint8_t> Saved(const ParameterListClass& list, bool* result, uint32_t flags = 0) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass writer(&file, flags);
    *result = list.Save(writer);
    // Finishing inside the scope completes the output and ends the writer before the file it
    // points at is closed and reopened.
    writer.Finish();
  }
  file.Close();
  file.Open(FileClass::MODE_READ);
  std::vector<uint8_t> bytes(size_t(file.Size()));
  file.Read(bytes.data(), int32_t(bytes.size()));
  return bytes;
}

// Owns the file that a reader is given by address, so it must be declared before that reader and
// outlive it.
struct Source {
  explicit Source(const std::vector<uint8_t>& bytes) { File.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size())); }
  MemoryFileClass File;
};

std::string Printed(const ParameterListClass& list) {
  char* text = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  list.Print_Table(out);
  // The stream's buffer and size are only final after a flush or close, so this comes before the
  // string is built. The buffer is then the caller's to free.
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

TEST(ParameterList, SavedChunksLoadIntoTheParameterWithTheSameId) {
  IntParameter seven("Seven", 7), nine("Nine", 9, false);
  seven.Value = 70;
  nine.Value = 90;
  ParameterListClass list;
  list.Add_Parameter(&seven);
  list.Add_Parameter(&nine);
  bool saved = false;
  const std::vector<uint8_t> bytes = Saved(list, &saved);
  ASSERT_TRUE(saved);

  // Chunks 0 (7), 1, 0 (9), 2.
  {
    // This walk has a file of its own, so the load below starts from the first chunk.
    Source source(bytes);
    ChunkFileReaderClass reader(&source.File);
    const uint32_t ids[] = {0, 1, 0, 2};
    const int32_t values[] = {7, 70, 9, -90};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(reader.Open_Chunk()) << i;
      EXPECT_EQ(reader.Get_Current_Chunk_ID(), ids[i]);
      int32_t value = 0;
      EXPECT_TRUE(reader.Read_Int32(value));
      EXPECT_EQ(value, values[i]);
      reader.Close_Chunk();
    }
    EXPECT_FALSE(reader.Open_Chunk());
  }
  // Into a list holding only id 9: the first value is skipped.
  IntParameter only_nine("Other", 9);
  ParameterListClass target;
  target.Add_Parameter(&only_nine);
  Source source(bytes);
  ChunkFileReaderClass reader(&source.File);
  EXPECT_TRUE(target.Load(reader));
  EXPECT_EQ(only_nine.Value, 90);
  EXPECT_EQ(only_nine.PrimaryLoads, 0);
  EXPECT_EQ(only_nine.SecondaryLoads, 1);
}

TEST(ParameterList, TypedFilesRoundTrip) {
  IntParameter a("A", 1), b("B", 2, false);
  a.Value = -5;
  b.Value = 6;
  ParameterListClass list;
  list.Add_Parameter(&a);
  list.Add_Parameter(&b);
  bool saved = false;
  const std::vector<uint8_t> bytes = Saved(list, &saved, ChunkFile::CHUNK_FLAG_TYPED);
  ASSERT_TRUE(saved);
  // Zeroed so that the expected values can only come from the load.
  a.Value = b.Value = 0;
  Source source(bytes);
  ChunkFileReaderClass reader(&source.File);
  EXPECT_TRUE(list.Load(reader));
  EXPECT_EQ(a.Value, -5);
  EXPECT_EQ(b.Value, 6);
}

TEST(ParameterList, TransientAndMissingIds) {
  // The id of -1 does no harm here, because a transient parameter is never saved.
  IntParameter transient("T", -1, true, true), kept("K", 4);
  ParameterListClass list;
  list.Add_Parameter(&transient);
  list.Add_Parameter(&kept);
  bool saved = false;
  Saved(list, &saved);
  EXPECT_TRUE(saved);

  IntParameter no_id("N", -1), after("After", 5);
  ParameterListClass failing;
  failing.Add_Parameter(&kept);
  failing.Add_Parameter(&no_id);
  // Placed behind the failing one: had saving gone on past the failure, four chunks would be found
  // instead of two.
  failing.Add_Parameter(&after);
  const std::vector<uint8_t> bytes = Saved(failing, &saved);
  EXPECT_FALSE(saved);
  // What came before stays written: chunks 0 and 1 of id 4 only.
  Source source(bytes);
  ChunkFileReaderClass reader(&source.File);
  int chunks = 0;
  while (reader.Open_Chunk()) {
    ++chunks;
    reader.Close_Chunk();
  }
  EXPECT_EQ(chunks, 2);
}

TEST(ParameterList, LoadEdges) {
  IntParameter p("P", 0);
  ParameterListClass list;
  list.Add_Parameter(&p);
  // Nothing to read: true. A value before any id chunk goes to id 0. Another id ends
  // the load with false.
  MemoryFileClass file;
  {
    ChunkFileWriterClass w(&file);
    w.Open_Chunk(1);
    w.Write_Int32(33);
    w.Close_Chunk();
    w.Open_Chunk(3);
    w.Close_Chunk();
    // Reached only if the load wrongly continues past chunk 3; the value would then be 44, not 33.
    w.Open_Chunk(1);
    w.Write_Int32(44);
    w.Close_Chunk();
    w.Finish();
  }
  file.Close();
  ChunkFileReaderClass reader(&file);
  EXPECT_FALSE(list.Load(reader));
  EXPECT_EQ(p.Value, 33);

  MemoryFileClass empty;
  {
    ChunkFileWriterClass w(&empty);
    w.Finish();
  }
  empty.Close();
  ChunkFileReaderClass empty_reader(&empty);
  EXPECT_TRUE(list.Load(empty_reader));

  // A value that fails to read fails the load.
  MemoryFileClass shortfile;
  {
    ChunkFileWriterClass w(&shortfile);
    w.Open_Chunk(1);
    // One byte, where reading the value needs a 32-bit integer.
    w.Write_Int8(1);
    w.Close_Chunk();
    w.Finish();
  }
  shortfile.Close();
  ChunkFileReaderClass short_reader(&shortfile);
  EXPECT_FALSE(list.Load(short_reader));
}

TEST(ParameterList, FindGetAndCopy) {
  IntParameter color("Color", 1), size("Size", 2), other_color("COLOR", 3);
  ParameterListClass list;
  list.Add_Parameter(&color);
  list.Add_Parameter(&size);
  EXPECT_EQ(list.Find_Parameter("COLOR"), 0);
  EXPECT_EQ(list.Find_Parameter("size"), 1);
  // A prefix of a name, and below it a longer string, must both miss.
  EXPECT_EQ(list.Find_Parameter("Colo"), -1);
  EXPECT_EQ(list.Find_Parameter("Colors"), -1);
  EXPECT_EQ(list.Get_Parameter(-1), nullptr);
  EXPECT_EQ(list.Get_Parameter(2), nullptr);
  EXPECT_EQ(list.Get_Parameter(1), &size);

  // Different counts: nothing copied.
  IntParameter a("a", 1), b("b", 2), c("c", 3);
  // Nonzero, so that a wrong copy into the list would show.
  a.Value = 1;
  ParameterListClass three;
  three.Add_Parameter(&a);
  three.Add_Parameter(&b);
  three.Add_Parameter(&c);
  list.Copy_Values(three);
  EXPECT_EQ(color.Value, 0);
  // Same counts: position by position.
  ParameterListClass two;
  two.Add_Parameter(&a);
  two.Add_Parameter(&b);
  b.Value = 2;
  list.Copy_Values(two);
  EXPECT_EQ(color.Value, 1);
  EXPECT_EQ(size.Value, 2);
  // By name, ignoring case.
  other_color.Value = 9;
  ParameterListClass named;
  named.Add_Parameter(&other_color);
  // The ids differ (3 against 1), so only the name can match; "Size" has no partner and keeps its
  // 2.
  list.Copy_Values_By_Name(named);
  EXPECT_EQ(color.Value, 9);
  EXPECT_EQ(size.Value, 2);
}

TEST(ParameterList, PrintTableAndMemorySize) {
  ParameterListClass list;
  EXPECT_EQ(Printed(list), "|Parameter Name|Parameter Type|Parameter Description|\n");
  IntParameter p("Speed", 1);
  list.Add_Parameter(&p);
  EXPECT_EQ(Printed(list),
            "|Parameter Name|Parameter Type|Parameter Description|\n|Speed|Integer|about Speed|\n");
  // The factor 1 is the vector's capacity, not its count, so this relies on the first push_back
  // allocating room for exactly one pointer.
  EXPECT_EQ(list.Get_Memory_Size(), 4u * 1 + 110u);
  EXPECT_STREQ(Get_Parameter_Type_Name(0), "Boolean");
  EXPECT_STREQ(Get_Parameter_Type_Name(17), "UV/dUV List");
  EXPECT_STREQ(Get_Parameter_Type_Name(20), "Buffer Reference");
  // 21 equals PARAMETER_TYPE_COUNT, the first value past the valid range.
  EXPECT_STREQ(Get_Parameter_Type_Name(21), "");
}

}  // namespace
