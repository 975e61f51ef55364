// Strings in the XML form of a chunk file: whatever the writer takes reads back exactly;
// what its UTF-8 text cannot carry (a NUL, a lone surrogate) it refuses, writing nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "testing/KWFile/testdata/ChunkBytes.h"
#include "testing/RoundTripSeeds.h"

namespace chunk_xml_strings_test {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;
using chunk_test::Contents;

// Spells each unit as four hex digits and a blank, so u"a" becomes "0061 ". Comparing these texts
// makes a failure readable even for lone surrogates and control characters. The buffer needs six
// chars with the NUL.
std::string Units(const KW_wstring& text) {
  std::string out;
  char buffer[8];
  for (char16_t unit : text) {
    snprintf(buffer, sizeof buffer, "%04X ", unsigned(unit));
    out += buffer;
  }
  return out;
}

struct WideCase {
  KW_wstring Text;
  bool Carried;  // by the XML form
};

// The writing and the reading side both go through this list by index, so its order ties chunk i
// to case i.
const std::vector<WideCase>& Wide_Cases() {
  static const std::vector<WideCase> cases = {
      {u"", true},
      {u"plain", true},
      {KW_wstring(1, char16_t(0xD800)), false},
      {KW_wstring(1, char16_t(0xDC00)), false},
      {KW_wstring{char16_t(0xD800), u'a'}, false},
      {KW_wstring{u'a', char16_t(0xDBFF)}, false},
      {KW_wstring{char16_t(0xDC00), char16_t(0xD800)}, false},
      {KW_wstring{char16_t(0xD83D), char16_t(0xDE00)}, true},  // a pair: one code point
      {KW_wstring{char16_t(0xDBFF), char16_t(0xDFFF)}, true},
      {KW_wstring{char16_t(0xD800), char16_t(0xDC00), char16_t(0xDC00)}, false},
      {u"\u00E9\u4E2D\uFFFD\uFFFF", true},
      {u" lead and trail ", true},
      {u"a\r\nb\tc", true},
      {u"<&>\"' ]]> &amp;", true},
  };
  return cases;
}

// Writes each string in its own leaf; the leaf of a refused string stays empty.
Bytes Write_Wide(uint32_t flags, std::vector<bool>& written) {
  // The file is returned as bytes, so the reading side starts from a fresh file and shares no
  // state with the writer.
  MemoryFileClass file;
  ChunkFileWriterClass w(&file, flags);
  written.clear();
  for (const WideCase& c : Wide_Cases()) {
    EXPECT_TRUE(w.Open_Chunk(1));
    // The result is recorded and not checked here, because the right answer depends on the form
    // being written.
    written.push_back(w.Write_Wstring(c.Text));
    EXPECT_TRUE(w.Close_Chunk());
  }
  EXPECT_TRUE(w.Finish());
  return Contents(file);
}

TEST(ChunkFileXMLStrings, WideStringsReadBackExactlyOrAreRefused) {
  // The same strings go through both forms. The binary typed form stores plain units and must take
  // them all, which shows that a refusal comes from the XML text alone.
  for (const uint32_t flags : {uint32_t(CHUNK_FLAG_TYPED), uint32_t(CHUNK_ENCODING_XML)}) {
    const bool xml = flags == CHUNK_ENCODING_XML;
    std::vector<bool> written;
    const Bytes bytes = Write_Wide(flags, written);
    MemoryFileClass file("wide.chk");
    file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass r(&file);
    ASSERT_TRUE(r.Is_Valid());
    for (size_t i = 0; i < Wide_Cases().size(); ++i) {
      const WideCase& c = Wide_Cases()[i];
      const std::string where = std::string(xml ? "XML " : "typed ") + Units(c.Text);
      // For typed files the left part is true, so each write must have succeeded; for XML the
      // answer must equal Carried.
      EXPECT_EQ(written[i], !xml || c.Carried) << where;
      // Opened for refused strings too, since their empty chunks are in the file and skipping one
      // would shift the later cases.
      ASSERT_TRUE(r.Open_Chunk()) << where;
      if (written[i]) {
        KW_wstring got;
        EXPECT_TRUE(r.Read_Wstring(got)) << where;
        EXPECT_EQ(Units(got), Units(c.Text)) << where;
      }
      // A refused string left nothing behind.
      EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u) << where;
      EXPECT_TRUE(r.Close_Chunk()) << where;
    }
    // No chunk may follow the last case.
    EXPECT_FALSE(r.Open_Chunk());
  }
}

// Random narrow and wide strings from fixed seeds over every character class the text
// must carry: blanks, CR LF, markup and entity texts, "]]>", bytes that are not UTF-8.
TEST(ChunkFileXMLStrings, RandomStringsReadBack) {
  // Pieces are joined at random, so markup can also form across a border, as "&" followed by "a".
  // "\xED\xA0\x80" is the UTF-8 pattern of a lone surrogate, kept here as plain narrow bytes. No
  // piece holds a NUL, which the XML form refuses.
  const std::vector<std::string> pieces = {" ", "  ", "\t", "\r", "\n", "\r\n", "<", ">", "&", "\"", "'",
                                           "&amp;", "&lt;", "&#65;", "]]>", "<![CDATA[x]]>", "<!--c-->",
                                           "a", "Z", "\xC3\xA9", "\xE4\xB8\xAD", "\x80", "\xFF", "\xC3",
                                           "\xED\xA0\x80", "\x01", "\x1F", "\x7F"};
  for (const uint32_t seed : round_trip::Seeds(40)) {
    round_trip::Random random(seed);
    std::vector<KW_string> narrow;
    std::vector<KW_wstring> wide;
    for (int i = 0; i < 20; ++i) {
      KW_string text;
      // A count of 0 gives an empty string, so empty elements are covered as well.
      for (uint32_t n = random.Below(12); n > 0; --n) text += pieces[random.Below(uint32_t(pieces.size()))];
      narrow.push_back(text);
      KW_wstring w;
      for (uint32_t n = random.Below(12); n > 0; --n) {
        const uint32_t pick = random.Below(4);
        if (pick == 0) {
          // High unit D800..DBFF and low unit DC00..DFFF, appended together, so the pair is well
          // formed.
          w += char16_t(0xD800 + random.Below(0x400));
          w += char16_t(0xDC00 + random.Below(0x400));
        } else if (pick == 1) {
          // Starts at 1 to leave out NUL; this branch favours control characters and ASCII, which
          // the wide range below would seldom hit.
          w += char16_t(1 + random.Below(0x7F));
        } else {
          char16_t unit = char16_t(1 + random.Below(0xFFFE));
          // A surrogate drawn alone would be refused by the writer and fail the ASSERT below, so
          // it is replaced.
          if (unit >= 0xD800 && unit <= 0xDFFF) unit = u'x';
          w += unit;
        }
      }
      wide.push_back(w);
    }
    // The inner scope ends the writer's life before the file's contents are taken.
    MemoryFileClass file;
    {
      ChunkFileWriterClass w(&file, CHUNK_ENCODING_XML);
      // The strings share one chunk, so one that reads back too long or too short also upsets
      // those after it.
      ASSERT_TRUE(w.Open_Chunk(7));
      for (size_t i = 0; i < narrow.size(); ++i) {
        ASSERT_TRUE(w.Write_String(narrow[i])) << round_trip::Seed_Text(seed);
        ASSERT_TRUE(w.Write_Wstring(wide[i])) << round_trip::Seed_Text(seed);
      }
      ASSERT_TRUE(w.Close_Chunk());
      ASSERT_TRUE(w.Finish());
    }
    const Bytes bytes = Contents(file);
    MemoryFileClass in("strings.xml");
    in.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass r(&in);
    ASSERT_TRUE(r.Is_Valid()) << round_trip::Seed_Text(seed);
    ASSERT_TRUE(r.Open_Chunk()) << round_trip::Seed_Text(seed);
    for (size_t i = 0; i < narrow.size(); ++i) {
      KW_string got;
      KW_wstring got_wide;
      // Narrow and wide alternate exactly as they were written; typed reads have to follow that
      // order.
      EXPECT_TRUE(r.Read_String(got)) << round_trip::Seed_Text(seed) << " string " << i;
      EXPECT_EQ(got, narrow[i]) << round_trip::Seed_Text(seed) << " string " << i;
      EXPECT_TRUE(r.Read_Wstring(got_wide)) << round_trip::Seed_Text(seed) << " wstring " << i;
      EXPECT_EQ(Units(got_wide), Units(wide[i])) << round_trip::Seed_Text(seed) << " wstring " << i;
    }
    // The checks in the loop do not stop the test, so this ends it after the first failing seed
    // and keeps the output short.
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace chunk_xml_strings_test
