// The XML form of chunk files: the exact text written, and what the reader accepts.
#include <gtest/gtest.h>

#include <bit>
#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileText.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/ChunkBytes.h"
#include "testing/AssertRecorder.h"
#include "testing/ScopedProcessLocale.h"

namespace chunk_xml_test {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;

// Gives the file's whole contents as text, both to compare with an expected document and to feed
// back into an XMLSource.
std::string Text_Of(MemoryFileClass& file) {
  const Bytes bytes = chunk_test::Contents(file);
  return std::string(bytes.begin(), bytes.end());
}

// Holds a document as a file for the reader. It must outlive the reader, which is given a pointer
// to File.
struct XMLSource {
  explicit XMLSource(const std::string& text) { File.Copy_From_Buffer(text.data(), uint32_t(text.size())); }
  MemoryFileClass File;
};

// The head exactly as the writer produces it when no user data is set. It serves as expected
// output in one test and as the start of input documents in others.
const char XML_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<ChunkFile>\n\t<Header>\n\t\t<UserData>0, 0</UserData>\n\t</Header>\n";

// A document with one chunk (id 1) holding `body`.
std::string One_Chunk(const std::string& body) {
  // The body goes in without escaping, so a case can supply broken markup or any mix of elements.
  std::string text(XML_HEAD);
  text += "\t<Chunk Name=\"c\" Id=\"1\">\n";
  text += body;
  text += "\t</Chunk>\n</ChunkFile>\n";
  return text;
}

// Pins the writer's text byte for byte, covering nesting, names, escapes and number formats, then
// reads the same text back.
TEST(ChunkFileXMLTest, ExactTextOfASmallFile) {
  MemoryFileClass file;
  {
    ChunkFileWriterClass w(&file, CHUNK_ENCODING_XML);
    ASSERT_TRUE(w.Is_Valid());
    // An attribute and an element text are escaped differently. In the name the quote is escaped
    // and ">" is not; in the String below it is the other way round.
    EXPECT_TRUE(w.Open_Chunk("Outer \"<&>\"", 7));
    // Without a name the writer uses the id for both attributes, printed as a signed number:
    // 0xFFFFFFFF appears as "-1".
    EXPECT_TRUE(w.Open_Chunk(0xFFFFFFFF));
    EXPECT_TRUE(w.Open_Micro_Chunk("FIELD", 1));
    EXPECT_TRUE(w.Write_Bool(true));
    EXPECT_TRUE(w.Write_String("a<b&c>\""));
    EXPECT_TRUE(w.Close_Micro_Chunk());
    EXPECT_TRUE(w.Open_Micro_Chunk(2));
    // 0x100000005 is 4294967296 + 5, so the expected text 4294967301 shows that the upper 32 bits
    // are kept.
    EXPECT_TRUE(w.Write_Time(KWTimeType::From_UInt64(0x100000005ull)));
    // 64-bit values are printed unsigned, whereas the UInt32 below is printed signed as -1.
    EXPECT_TRUE(w.Write_UInt64(UINT64_MAX));
    // Signed and unsigned bytes share the element name Int8, and only the text differs: -1 here,
    // 255 for the next.
    EXPECT_TRUE(w.Write_Int8(-1));
    EXPECT_TRUE(w.Write_UInt8(255));
    EXPECT_TRUE(w.Write_UInt32(0xFFFFFFFF));
    EXPECT_TRUE(w.Write_Pointer(uint32_t(0xAB)));
    EXPECT_TRUE(w.Write_Raw("\x01\xFE", 2));
    EXPECT_TRUE(w.Write_Wstring(u"\u00e9"));
    EXPECT_TRUE(w.Close_Micro_Chunk());
    EXPECT_TRUE(w.Write_Vector2(Vector2(1.5f, -2)));
    DynamicBitStreamClass stream(16);
    // Nine one bits fill the first byte and one bit of the second: the contents are ff01, the
    // write position is 9 and the byte count 2.
    stream.Put_Data(0x1FF, 9);
    EXPECT_TRUE(w.Write_BitStream(stream));
    EXPECT_TRUE(w.Close_Chunk());
    EXPECT_TRUE(w.Close_Chunk());
    EXPECT_TRUE(w.Finish());
  }
  // The BitStream block has a layout of its own, with a blank line after each of its first three
  // fields and a closing tag that is not indented. Adjust the expected text only when the format
  // itself is meant to change.
  EXPECT_EQ(Text_Of(file),
            std::string(XML_HEAD) +
                "\t<Chunk Name=\"Outer &quot;&lt;&amp;>&quot;\" Id=\"7\">\n"
                "\t\t<Chunk Name=\"-1\" Id=\"-1\">\n"
                "\t\t\t<MicroChunk Name=\"FIELD\" Id=\"1\">\n"
                "\t\t\t\t<Bool>true</Bool>\n"
                "\t\t\t\t<String>a&lt;b&amp;c&gt;\"</String>\n"
                "\t\t\t</MicroChunk>\n"
                "\t\t\t<MicroChunk Name=\"2\" Id=\"2\">\n"
                "\t\t\t\t<Time>4294967301</Time>\n"
                "\t\t\t\t<Int64>18446744073709551615</Int64>\n"
                "\t\t\t\t<Int8>-1</Int8>\n"
                "\t\t\t\t<Int8>255</Int8>\n"
                "\t\t\t\t<Int32>-1</Int32>\n"
                "\t\t\t\t<Pointer>000000AB</Pointer>\n"
                "\t\t\t\t<Raw>01FE</Raw>\n"
                "\t\t\t\t<Wstring>\xC3\xA9</Wstring>\n"
                "\t\t\t</MicroChunk>\n"
                "\t\t\t<Vector2>1.500000 -2.000000</Vector2>\n"
                "\t\t\t<BitStream>\n"
                "\t\t\t<WriteBitPosition>9</WriteBitPosition>\n\n"
                "\t\t\t<ReadBitPosition>0</ReadBitPosition>\n\n"
                "\t\t\t<BytesWritten>2</BytesWritten>\n\n"
                "\t\t\t<StreamBufferContents>ff01</StreamBufferContents>\n"
                "</BitStream>\n"
                "\t\t</Chunk>\n"
                "\t</Chunk>\n"
                "</ChunkFile>\n");
  // And it reads back as a typed file.
  XMLSource source(Text_Of(file));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Is_Valid());
  // The writer was given the XML flag alone. The reader adds the typed flag because the XML is
  // converted to a typed image before it is read.
  EXPECT_EQ(r.Get_Flags(), uint32_t(CHUNK_ENCODING_XML | CHUNK_FLAG_TYPED));
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 7u);
  ASSERT_TRUE(r.Open_Chunk());
  // The text "-1" comes back as the id 0xFFFFFFFF, so printing ids as signed loses nothing.
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 0xFFFFFFFFu);
  ASSERT_TRUE(r.Open_Micro_Chunk());
  bool flag = false;
  KW_string text;
  EXPECT_TRUE(r.Read_Bool(flag) && flag);
  EXPECT_TRUE(r.Read_String(text));
  EXPECT_EQ(text, "a<b&c>\"");
}

TEST(ChunkFileXMLTest, UserDataComesFromTheHeaderAndTextsAreNotTrimmed) {
  // A document unlike the writer's own: no Name attributes, several elements on a line, mixed-case
  // hex, an unknown element, and values and a micro chunk outside the chunk.
  const std::string text =
      "<?xml version=\"1.0\"?>\n<ChunkFile><Header><UserData>-5, 0x10</UserData></Header>"
      "<Chunk Id=\"3\"><String>  a \n b  </String><Flags>300</Flags><Int16>65535</Int16>"
      "<Vector3i>7 -8</Vector3i><Vector2> 1.25  </Vector2><Pointer>deadBEEF</Pointer>"
      "<Raw>aBcD</Raw><Bool>True</Bool><Other><Int32>9</Int32></Other></Chunk>"
      "<Int32>5</Int32><MicroChunk Id=\"1\"><Int32>5</Int32></MicroChunk></ChunkFile>";
  XMLSource source(text);
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Is_Valid());
  int32_t user[2];
  r.Get_User_Data(user[0], user[1]);
  // The number parser takes a sign and a hex prefix, so 0x10 arrives as 16.
  EXPECT_EQ(user[0], -5);
  EXPECT_EQ(user[1], 16);
  ASSERT_TRUE(r.Open_Chunk());
  EXPECT_EQ(r.Get_Current_Chunk_ID(), 3u);
  KW_string s;
  EXPECT_TRUE(r.Read_String(s));
  EXPECT_EQ(s, "  a \n b  ");
  uint8_t flags = 0;
  EXPECT_TRUE(r.Read_Flags(flags));
  // 300 does not fit a byte; the low eight bits, 300 - 256 = 44, remain.
  EXPECT_EQ(flags, 300 & 0xFF);
  uint16_t u16 = 0;
  EXPECT_TRUE(r.Read_UInt16(u16));
  EXPECT_EQ(u16, 65535);
  Vector3i v3;
  EXPECT_TRUE(r.Read_Vector3i(v3));
  EXPECT_EQ(v3.X, 7);
  EXPECT_EQ(v3.Y, -8);
  EXPECT_EQ(v3.Z, 0) << "a field not matched stays 0";
  Vector2 v2;
  EXPECT_TRUE(r.Read_Vector2(v2));
  // Blanks around the number do not hinder the scan, and the missing second field reads as 0.
  EXPECT_EQ(v2.X, 1.25f);
  EXPECT_EQ(v2.Y, 0.0f);
  uint32_t key = 0;
  EXPECT_TRUE(r.Read_Pointer(key));
  // Pointer texts are hex without a prefix, in either case.
  EXPECT_EQ(key, 0xDEADBEEFu);
  uint8_t raw[2] = {};
  EXPECT_TRUE(r.Read_Raw(raw, 2));
  EXPECT_EQ(raw[0], 0xAB);
  EXPECT_EQ(raw[1], 0xCD);
  // Starts as true so that the check below proves the read has stored false.
  bool flag = true;
  EXPECT_TRUE(r.Read_Bool(flag));
  EXPECT_FALSE(flag) << "only \"true\" is true";
  EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u) << "other elements and their values are skipped";
  EXPECT_TRUE(r.Close_Chunk());
  EXPECT_FALSE(r.Open_Chunk()) << "values outside every chunk are skipped";
}

// Signed and unsigned 64-bit numbers share one element name, so the parser has to accept both
// ranges and keep the bit pattern.
TEST(ChunkFileXMLTest, Int64TextsKeepTheirBits) {
  // 9223372036854775808 is 2^63, one above the signed maximum; it must arrive as
  // 0x8000000000000000 and not be clamped. The Time of -1 becomes 64 one bits.
  XMLSource source(One_Chunk("<Int64>18446744073709551615</Int64><Int64>-9223372036854775808</Int64>"
                             "<Int64>9223372036854775808</Int64><Time>-1</Time>"));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Open_Chunk());
  uint64_t u = 0;
  int64_t i = 0;
  EXPECT_TRUE(r.Read_UInt64(u));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_TRUE(r.Read_Int64(i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_TRUE(r.Read_UInt64(u));
  EXPECT_EQ(u, 0x8000000000000000ull);
  KWTimeType t;
  EXPECT_TRUE(r.Read_Time(t));
  EXPECT_EQ(t.Get_UInt64(), UINT64_MAX);
}

// A refused document shows in two ways: the reader is not valid, and no chunk can be opened.
TEST(ChunkFileXMLTest, DocumentsTheWriterCouldNotProduceAreRefused) {
  // Nine bits need exactly two bytes. Most of the cases built on this head therefore break a
  // single thing, be it the count, the hex length or a character.
  const std::string bit_stream_head = "<BitStream><WriteBitPosition>9</WriteBitPosition>"
                                      "<ReadBitPosition>0</ReadBitPosition>";
  struct Case {
    const char* Name;
    std::string Text;
    // How often "size == 2" must be reported. A Raw text of odd length reports it once; a
    // BitStream text of odd length does not, as its length is compared with the byte count first.
    size_t SizeAsserts;
  };
  // Two limits are passed by one: a String of 65,536 units, and a micro chunk of 1 + 2 + 253 = 256
  // bytes, counting the tag and the length. Values and sub-chunks are mixed in both orders because
  // different checks catch them.
  const Case cases[] = {
      {"no header", "<?xml version=\"1.0\"?><ChunkFile><Chunk Id=\"1\"/></ChunkFile>", 0},
      {"not XML", "CH\x02\x03 not a chunk file at all, neither binary nor XML", 0},
      {"broken XML", One_Chunk("<Int32>1</Int64>"), 0},
      {"raw of odd length", One_Chunk("<Raw>ABC</Raw>"), 1},
      {"raw not hex", One_Chunk("<Raw>0G</Raw>"), 0},
      {"bitstream count disagrees",
       One_Chunk(bit_stream_head + "<BytesWritten>3</BytesWritten><StreamBufferContents>ff01ff</StreamBufferContents></BitStream>"), 0},
      {"bitstream hex too short",
       One_Chunk(bit_stream_head + "<BytesWritten>2</BytesWritten><StreamBufferContents>ff</StreamBufferContents></BitStream>"), 0},
      {"bitstream hex of odd length",
       One_Chunk(bit_stream_head + "<BytesWritten>2</BytesWritten><StreamBufferContents>ff01f</StreamBufferContents></BitStream>"), 0},
      {"bitstream hex not hex",
       One_Chunk(bit_stream_head + "<BytesWritten>2</BytesWritten><StreamBufferContents>ff0x</StreamBufferContents></BitStream>"), 0},
      {"bitstream negative position",
       One_Chunk("<BitStream><WriteBitPosition>-8</WriteBitPosition><ReadBitPosition>0</ReadBitPosition>"
                 "<BytesWritten>0</BytesWritten><StreamBufferContents></StreamBufferContents></BitStream>"), 0},
      {"bitstream missing contents", One_Chunk(bit_stream_head + "<BytesWritten>2</BytesWritten></BitStream>"), 0},
      {"packet missing a field", One_Chunk("<Packet><PacketID>1</PacketID></Packet>"), 0},
      {"string too long", One_Chunk("<String>" + std::string(65536, 's') + "</String>"), 0},
      {"micro chunk over 255 bytes",
       One_Chunk("<MicroChunk Id=\"1\"><String>" + std::string(253, 's') + "</String></MicroChunk>"), 0},
      {"values and sub-chunks", One_Chunk("<Int32>1</Int32><Chunk Id=\"2\"/>"), 0},
      {"sub-chunk then value", One_Chunk("<Chunk Id=\"2\"/><Int32>1</Int32>"), 0},
      {"chunk in a micro chunk", One_Chunk("<MicroChunk Id=\"1\"><Chunk Id=\"2\"/></MicroChunk>"), 0},
      {"micro chunk in a micro chunk",
       One_Chunk("<MicroChunk Id=\"1\"><MicroChunk Id=\"2\"/></MicroChunk>"), 0},
  };
  for (const Case& c : cases) {
    // Made before the reader, so that asserts raised from its construction onwards are recorded,
    // and anew for each case.
    AssertRecorder recorder;
    XMLSource source(c.Text);
    ChunkFileReaderClass r(&source.File);
    EXPECT_FALSE(r.Is_Valid()) << c.Name;
    EXPECT_FALSE(r.Open_Chunk()) << c.Name;
    EXPECT_EQ(recorder.Count("size == 2"), c.SizeAsserts) << c.Name;
    // Bad input may be reported but must not stop the program.
    for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal) << c.Name;
  }
  // The largest micro chunk that fits: 1 + 2 + 252 bytes.
  XMLSource source(One_Chunk("<MicroChunk Id=\"1\"><String>" + std::string(252, 's') + "</String></MicroChunk>"));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Open_Chunk());
  ASSERT_TRUE(r.Open_Micro_Chunk());
  EXPECT_EQ(r.Get_Current_Micro_Chunk_Size(), 255);
}

// The writer has to apply the reader's limits itself, or it would produce files that cannot be
// loaded. The refused calls must also leave the output readable.
TEST(ChunkFileXMLTest, WriterRefusesWhatTheReaderCouldNotRead) {
  AssertRecorder recorder;
  MemoryFileClass file;
  ChunkFileWriterClass w(&file, CHUNK_ENCODING_XML);
  ASSERT_TRUE(w.Open_Chunk(1));
  // The explicit length makes the NUL part of the string; built from the literal alone it would
  // end after "a".
  EXPECT_FALSE(w.Write_String(KW_string("a\0b", 3)));
  EXPECT_FALSE(w.Write_Wstring(KW_wstring(u"a\0b", 3)));
  ASSERT_TRUE(w.Open_Micro_Chunk(1));
  EXPECT_TRUE(w.Write_String(KW_string(250, 'x')));  // 1 + 2 + 250
  // A tag and two bytes would bring 253 to 256.
  EXPECT_FALSE(w.Write_Int16(1)) << "past 255 bytes";
  // A tag and one byte bring it to exactly 255, which also shows that the refused Int16 took up no
  // room.
  EXPECT_TRUE(w.Write_Int8(1));
  // The micro chunk is full, so even the smallest value is refused.
  EXPECT_FALSE(w.Write_Bool(true));
  // Four writes have been refused by now, yet this assert is expected just twice.
  EXPECT_EQ(recorder.Count("false"), 2u);
  EXPECT_TRUE(w.Close_Micro_Chunk());
  EXPECT_TRUE(w.Close_Chunk());
  EXPECT_FALSE(w.Open_Micro_Chunk(1)) << "only inside a chunk";
  EXPECT_TRUE(w.Finish());
  for (const RecordedAssert& a : recorder.Asserts()) EXPECT_FALSE(a.Fatal);
  XMLSource source(Text_Of(file));
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Open_Chunk());
  ASSERT_TRUE(r.Open_Micro_Chunk());
  // 253 + 2 = 255: the accepted values are there and nothing of the refused ones.
  EXPECT_EQ(r.Get_Current_Micro_Chunk_Size(), 255);
  // XML sub-elements belong to the XML form only.
  MemoryFileClass binary;
  ChunkFileWriterClass b(&binary, CHUNK_FLAG_TYPED);
  EXPECT_FALSE(b.Write_XML_Element("Name", "text"));
}

// The float and integer texts of the XML form at each type's edges, read as the C
// library's functions read them in the C locale, in a decimal comma locale too; "%f"
// keeps six decimals.
TEST(ChunkFileXMLTest, NumberTextsAtTheirEdges) {
  // scripts/install-deps.sh generates this locale; without it the test shows nothing.
  ScopedProcessLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.Set);
  // Expected values are given as bits, so infinities and the sign of zero can be checked exactly.
  // "1.00000005960464477550" lies just above the midpoint between 1 and the next float and must
  // round up; going through a double first would land on the midpoint and round down to 1.
  // "2147483647" rounds to 2^31.
  const struct {
    const char* Text;
    uint32_t Float;  // bits of strtof's float
    bool Matched;    // a "%f" field is there
  } floats[] = {
      {"1.5e50", 0x7F800000, true},
      {"-1.5e50", 0xFF800000, true},
      {"3.4028235677973366e38", 0x7F7FFFFF, true},
      {"3.5e38", 0x7F800000, true},
      {"1.5e-50", 0x00000000, true},
      {"-1.5e-50", 0x80000000, true},
      {"1.401298464324817e-45", 0x00000001, true},
      {"1.1754943508222875e-38", 0x00800000, true},
      {"1.00000005960464477550", 0x3F800001, true},
      {".5", 0x3F000000, true},
      {"1.", 0x3F800000, true},
      {"1e", 0x3F800000, true},
      {"-", 0x00000000, false},
      {"", 0x00000000, false},
      {"2147483647", 0x4F000000, true},
      {" 0.1", 0x3DCCCCCD, true},
      {"1e400", 0x7F800000, true},
      {"1e-400", 0x00000000, true},
  };
  for (const auto& c : floats) {
    // Compared as bits because -0.0 == 0.0 as floats, which would hide a lost sign in "-1.5e-50".
    EXPECT_EQ(std::bit_cast<uint32_t>(Parse_Float_Text(c.Text)), c.Float) << c.Text;
    // A marker value: when no field matches, Scan_Floats must leave it alone. The XML conversion
    // relies on this to keep 0 in missing fields.
    float value = 7.0f;
    EXPECT_EQ(Scan_Floats(c.Text, &value, 1), c.Matched ? 1 : 0) << c.Text;
    EXPECT_EQ(std::bit_cast<uint32_t>(value), c.Matched ? c.Float : std::bit_cast<uint32_t>(7.0f)) << c.Text;
  }
  // The two parsers part ways above INT64_MAX: Parse_Int_Text stops there, while Parse_Int64_Text
  // goes on to UINT64_MAX and stops at that. Below INT64_MIN both stay at INT64_MIN. A sign
  // without digits gives 0, and text after the digits is ignored.
  const struct {
    const char* Text;
    int64_t Int;
    uint64_t Int64;
  } ints[] = {
      {"2147483647", 2147483647, 2147483647u},
      {"-2147483648", -2147483648LL, uint64_t(-2147483648LL)},
      {"9223372036854775807", INT64_MAX, uint64_t(INT64_MAX)},
      {"-9223372036854775808", INT64_MIN, uint64_t(INT64_MIN)},
      {"-9223372036854775809", INT64_MIN, uint64_t(INT64_MIN)},
      {"18446744073709551615", INT64_MAX, UINT64_MAX},
      {"18446744073709551616", INT64_MAX, UINT64_MAX},
      {"-", 0, 0},
      {"+", 0, 0},
      {"12abc", 12, 12},
  };
  for (const auto& c : ints) {
    EXPECT_EQ(Parse_Int_Text(c.Text), c.Int) << c.Text;
    EXPECT_EQ(Parse_Int64_Text(c.Text), c.Int64) << c.Text;
  }
  // "%f": six decimals, whatever the process locale.
  const struct {
    // Small values vanish at six decimals but keep their sign, as -1e-7 shows, and the largest
    // float is written out in full without an exponent.
    float Value;
    const char* Text;
  } written[] = {
      {0.1f, "0.100000"}, {1e-7f, "0.000000"}, {-1e-7f, "-0.000000"}, {1.234567891f, "1.234568"},
      {3.4028234663852886e38f, "340282346638528859811704183484516925440.000000"}, {16777216.0f, "16777216.000000"},
  };
  for (const auto& c : written) {
    // A fresh string for each value, because Append_Float_Text adds to what is already there.
    KW_string text;
    Append_Float_Text(text, c.Value);
    EXPECT_EQ(text, c.Text);
  }
}

// Looks for the line breaks and the two tabs around the element, so a Bool that shares a line with
// its neighbour fails.
TEST(ChunkFileXMLTest, BoolOnItsOwnLine) {
  MemoryFileClass file;
  {
    // Finish is not called here; the text is taken after the writer's scope has ended.
    ChunkFileWriterClass w(&file, CHUNK_ENCODING_XML);
    w.Open_Chunk(1);
    w.Write_Bool(true);
    w.Close_Chunk();
  }
  EXPECT_NE(Text_Of(file).find("\n\t\t<Bool>true</Bool>\n"), std::string::npos);
}

// Neither side may assume that the document begins at offset 0: both have to work from the file's
// current position.
TEST(ChunkFileXMLTest, XMLMayStartInsideTheFile) {
  MemoryFileClass file;
  file.Open(FileClass::MODE_WRITE);
  // Leaves the position at 4, where the writer is to begin its document.
  file.Write("junk", 4);
  {
    ChunkFileWriterClass w(&file, CHUNK_ENCODING_XML);
    w.Open_Chunk(5);
    w.Write_Int32(42);
    w.Close_Chunk();
  }
  const std::string text = Text_Of(file);
  XMLSource source(text);
  // Steps over the four leading bytes, so the reader meets the XML declaration first.
  source.File.Seek(4, FILE_SEEK_BEGIN);
  ChunkFileReaderClass r(&source.File);
  ASSERT_TRUE(r.Is_Valid());
  ASSERT_TRUE(r.Open_Chunk());
  int32_t value = 0;
  EXPECT_TRUE(r.Read_Int32(value));
  EXPECT_EQ(value, 42);
}

}  // namespace chunk_xml_test
