#include "KWData/TextureBuildSettings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <limits>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "testing/LooseFileTestFolder.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"
#include "testing/ScopedProcessLocale.h"

namespace texture_settings_test {

const char SETTINGS[] =
    "<?xml version=\"1.0\"?>\n"
    "<Settings>\n"
    "  <!-- <Ignored platform=\"pc\"> -->\n"
    "  <Platform platform=\"pc\">\n"
    "    <Group>\n"
    "      <DirPath path=\"data\\textures\"/>\n"
    "      <Default resize=\"0.5\" mipmaps=\"4\" compress=\"DXT5\" power_of_two=\"TRUE\" pre_multiply_alpha=\"yes\"/>\n"
    "      <Texture name=\"rock.tga\" resize=\"abc\" compress=\"DXT1\" power_of_two=\"yes\" pre_multiply_alpha=\"True\"/>\n"
    "      <Texture name=\"grass.tga\" resize=\"12abc\" dynamic_resize=\"0.25\" mipmaps=\"3\"/>\n"
    "      <texture name=\"wrong case\"/>\n"
    "      <Other name=\"x\"/>\n"
    "    </Group>\n"
    "    <Group>\n"
    "      <Default mipmaps=\"9\"/>\n"
    "      <DirPath path=\"DATA\\Textures\\\"/>\n"
    "    </Group>\n"
    "    <Group>\n"
    "      <DirPath path=\"ui\\\"/>\n"
    "      <Texture name=\"button\"/>\n"
    "      <DirPath path=\"ui\\late\"/>\n"
    "    </Group>\n"
    "    <Group>\n"
    "      <DirPath/>\n"
    "      <Texture/>\n"
    "      <Default/>\n"
    "    </Group>\n"
    "  </Platform>\n"
    "  <Platform platform=\"PC\"><Group><DirPath path=\"upper\"/></Group></Platform>\n"
    "  <Platform><Group><DirPath path=\"none\"/></Group></Platform>\n"
    "  <Platform platform=\"xbox360\"><Group><DirPath path=\"x\"/><Default compress=\"DXN\"/></Group></Platform>\n"
    "</Settings>\n";

class TextureSettingsTest : public LooseFileTestFolder {
 protected:
  bool Load(const std::string& name) {
    Settings.Settings_File = name;
    return Settings.Load();
  }
  TextureBuildSettingsClass Settings;
};

TEST_F(TextureSettingsTest, ReadsEveryElementAndAttribute) {
  Write("Data\\TextureSettings.xml", SETTINGS);
  ASSERT_TRUE(Load("Data\\TextureSettings.xml"));
  ASSERT_EQ(Settings.PC_Folders.size(), 3u);
  ASSERT_EQ(Settings.PC_Folders.count("DATA\\TEXTURES\\"), 1u);
  const TextureFolderSettings& data = Settings.PC_Folders.at("DATA\\TEXTURES\\");
  EXPECT_EQ(data.Folder, "DATA\\TEXTURES\\");
  EXPECT_EQ(data.Name, "DATA\\TEXTURES\\");
  EXPECT_EQ(data.Mipmaps, 4);  // the first group of the path wins over mipmaps 9
  EXPECT_EQ(data.Resize, 0.5f);
  EXPECT_EQ(data.Compress, "DXT5");
  EXPECT_TRUE(data.Power_Of_Two);
  EXPECT_FALSE(data.Pre_Multiply_Alpha);
  ASSERT_EQ(data.Textures.size(), 2u);
  const TextureSettingsRecord& rock = data.Textures[0];
  EXPECT_EQ(rock.Name, "ROCK.TGA");
  EXPECT_EQ(rock.Resize, -1e18f);
  EXPECT_EQ(rock.Dynamic_Resize, -1e18f);
  EXPECT_EQ(rock.Mipmaps, int32_t(0x80000001));
  EXPECT_EQ(rock.Compress, "DXT1");
  EXPECT_FALSE(rock.Power_Of_Two);
  EXPECT_TRUE(rock.Pre_Multiply_Alpha);
  const TextureSettingsRecord& grass = data.Textures[1];
  EXPECT_EQ(grass.Name, "GRASS.TGA");
  EXPECT_EQ(grass.Resize, 12.0f);
  EXPECT_EQ(grass.Dynamic_Resize, 0.25f);
  EXPECT_EQ(grass.Mipmaps, 3);
  EXPECT_EQ(grass.Compress, "");

  // A later DirPath replaces the folder; textures belong to the group wherever they stand.
  ASSERT_EQ(Settings.PC_Folders.count("UI\\LATE\\"), 1u);
  EXPECT_EQ(Settings.PC_Folders.at("UI\\LATE\\").Textures.size(), 1u);
  EXPECT_EQ(Settings.PC_Folders.count("UI\\"), 0u);

  // Absent attributes read as empty text.
  ASSERT_EQ(Settings.PC_Folders.count("\\"), 1u);
  const TextureFolderSettings& bare = Settings.PC_Folders.at("\\");
  EXPECT_EQ(bare.Mipmaps, int32_t(0x80000001));
  EXPECT_EQ(bare.Resize, -1e18f);
  EXPECT_EQ(bare.Compress, "");
  ASSERT_EQ(bare.Textures.size(), 1u);
  EXPECT_EQ(bare.Textures[0].Name, "");

  ASSERT_EQ(Settings.Xbox360_Folders.size(), 1u);
  EXPECT_EQ(Settings.Xbox360_Folders.at("X\\").Compress, "DXN");
}

// Resize values read as the float nearest their text in the C locale, in a decimal comma
// locale too, at a float's edges; mipmaps as an int32, saturating past its range.
TEST_F(TextureSettingsTest, NumbersReadInTheCLocaleAtTheirEdges) {
  // scripts/install-deps.sh generates this locale; without it the test shows nothing.
  ScopedProcessLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.Set);
  const struct {
    const char* Resize;
    float Expected;
  } resizes[] = {
      {"0.5", 0.5f},
      {"1.00000005960464477550", 0x1.000002p+0f},
      {"3.4028235677973366e38", 0x1.fffffep+127f},
      {"1e39", std::numeric_limits<float>::infinity()},
      {"1.401298464324817e-45", 0x1p-149f},
      {".25", 0.25f},
      {"2.", 2.0f},
      {"12abc", 12.0f},
      {"-", -1e18f},
      {"", -1e18f},
  };
  for (const auto& c : resizes) {
    SCOPED_TRACE(c.Resize);
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<Settings><Platform platform=\"pc\"><Group>"
                                         "<DirPath path=\"d\"/><Default resize=\"") + c.Resize +
                             "\"/></Group></Platform></Settings>\n";
    Write("numbers.xml", text);
    ASSERT_TRUE(Load("numbers.xml"));
    ASSERT_EQ(Settings.PC_Folders.count("D\\"), 1u);
    EXPECT_EQ(Settings.PC_Folders.at("D\\").Resize, c.Expected);
  }
  const struct {
    const char* Mipmaps;
    int32_t Expected;
  } mipmaps[] = {
      {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN}, {"3000000000", INT32_MAX},
      {"-3000000000", INT32_MIN}, {"-", int32_t(0x80000001)}, {"7x", 7},
  };
  for (const auto& c : mipmaps) {
    SCOPED_TRACE(c.Mipmaps);
    const std::string text = std::string("<?xml version=\"1.0\"?>\n<Settings><Platform platform=\"pc\"><Group>"
                                         "<DirPath path=\"d\"/><Default mipmaps=\"") + c.Mipmaps +
                             "\"/></Group></Platform></Settings>\n";
    Write("numbers.xml", text);
    ASSERT_TRUE(Load("numbers.xml"));
    ASSERT_EQ(Settings.PC_Folders.count("D\\"), 1u);
    EXPECT_EQ(Settings.PC_Folders.at("D\\").Mipmaps, c.Expected);
  }
}

TEST_F(TextureSettingsTest, LoadEmptiesTheMapsAndAnswersTrueForAnUnknownLayout) {
  Write("settings.xml", SETTINGS);
  ASSERT_TRUE(Load("settings.xml"));
  Write("other.xml", "<Root><Platform platform=\"ps3\"><G/></Platform></Root>");
  EXPECT_TRUE(Load("other.xml"));
  EXPECT_TRUE(Settings.PC_Folders.empty());
  EXPECT_TRUE(Settings.Xbox360_Folders.empty());
  Write("broken.xml", "<Root><Platform platform=\"pc\"></Root>");
  EXPECT_FALSE(Load("broken.xml"));
}

TEST_F(TextureSettingsTest, LineEndsAreNormalised) {
  for (const char* line_end : {"\r\n", "\r"}) {
    const std::string text = std::string("<?xml version=\"1.0\"?>") + line_end + "<S>" + line_end +
                             "<P platform=\"pc\"><G><DirPath path=\"a" + line_end + "b\"/></G></P>" + line_end +
                             "</S>" + line_end;
    Write("ends.xml", text);
    ASSERT_TRUE(Load("ends.xml")) << int(line_end[1]);
    EXPECT_EQ(Settings.PC_Folders.count("A\nB\\"), 1u) << int(line_end[1]);
  }
}

TEST_F(TextureSettingsTest, DocumentErrors) {
  {
    TiXmlDocument document;
    FileClass missing("missing.xml");
    EXPECT_FALSE(Load_Tiny_Document(document, missing, TIXML_DEFAULT_ENCODING));
    EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_OPENING_FILE);
    EXPECT_EQ(document.ErrorId(), 2);
    EXPECT_STREQ(document.ErrorDesc(), "Failed to open file");
  }
  {
    // An error already set is kept by the open error.
    TiXmlDocument document;
    document.Parse("<a>");
    const int earlier = document.ErrorId();
    ASSERT_NE(earlier, 0);
    FileClass missing("missing.xml");
    EXPECT_FALSE(Load_Tiny_Document(document, missing, TIXML_DEFAULT_ENCODING));
    EXPECT_EQ(document.ErrorId(), earlier);
  }
  {
    // The empty-file error replaces one.
    Write("empty.xml", "");
    TiXmlDocument document;
    document.Parse("<a>");
    FileClass empty("empty.xml");
    EXPECT_FALSE(Load_Tiny_Document(document, empty, TIXML_DEFAULT_ENCODING));
    EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY);
    EXPECT_STREQ(document.ErrorDesc(), "Error document empty.");
  }
  EXPECT_FALSE(Load("missing.xml"));
  EXPECT_FALSE(Load("empty.xml"));
}

TEST_F(TextureSettingsTest, PreviousContentsAreDeletedAndAnOpenFileIsUsed) {
  TiXmlDocument document;
  document.Parse("<Old/>");
  const std::string text = "<New/>";
  MemoryFileClass file;
  file.Copy_From_Buffer(text.data(), uint32_t(text.size()));
  ASSERT_TRUE(Load_Tiny_Document(document, file, TIXML_DEFAULT_ENCODING));
  ASSERT_NE(document.RootElement(), nullptr);
  EXPECT_STREQ(document.RootElement()->Value(), "New");
  EXPECT_EQ(document.RootElement()->NextSiblingElement(), nullptr);
}

std::string Nested(int32_t depth) {
  std::string text;
  for (int32_t i = 0; i < depth; ++i) text += "<e>";
  for (int32_t i = 0; i < depth; ++i) text += "</e>";
  return text;
}

TEST_F(TextureSettingsTest, DeepNestingIsRefusedBeforeTinyXML) {
  Write("limit.xml", Nested(TINY_DOCUMENT_MAX_DEPTH));
  EXPECT_TRUE(Load("limit.xml"));
  Write("deeper.xml", Nested(TINY_DOCUMENT_MAX_DEPTH + 1));
  EXPECT_FALSE(Load("deeper.xml"));
  Write("deep.xml", Nested(200000));
  EXPECT_FALSE(Load("deep.xml"));
  TiXmlDocument document;
  FileClass deep("deep.xml");
  EXPECT_FALSE(Load_Tiny_Document(document, deep, TIXML_DEFAULT_ENCODING));
  EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_PARSING_ELEMENT);
}

// The guard's depth bound alone.
int32_t Depth_Of(const std::string& text, int32_t limit, TiXmlEncoding encoding = TIXML_ENCODING_UNKNOWN) {
  return Measure_XML_Text(text.data(), text.size(), encoding, limit, INT32_MAX - 1).Depth;
}

TEST(XMLNestingDepthTest, SkipsWhatIsNotAnElement) {
  struct Case {
    const char* Text;
    int32_t Depth;
  };
  const Case cases[] = {
      {"", 0},
      {"<a/>", 1},
      {"<a><b/></a>", 2},
      {"<?xml version=\"1.0\"?><a><b></b><c><d/></c></a>", 3},
      {"<a><!-- <b><c> --></a>", 1},
      {"<a><![CDATA[<b><c>]]></a>", 1},
      {"<!DOCTYPE a><a x=\"1>2\" y='<z>'><b/></a>", 2},
      {"<a x=\"/\"><b></b></a>", 2},
      {"<a><b><c>", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(Depth_Of(c.Text, 10), c.Depth) << c.Text;
  EXPECT_EQ(Depth_Of("<a><b><c><d>", 2), 3);
}

std::string Repeated(const char* text, int32_t count) {
  std::string out;
  for (int32_t i = 0; i < count; ++i) out += text;
  return out;
}

// Markup that TinyXML ends at its first '>' hides nothing from the count: the elements
// after it are as deep as the library will go.
TEST_F(TextureSettingsTest, InstructionsAndMarkupDeclarationsEndWhereTinyXMLEndsThem) {
  const std::string deep = Repeated("<a>", 200000);
  const struct {
    const char* Name;
    std::string Text;
  } cases[] = {
      {"instruction.xml", "<r><?x >" + deep + "?>"},
      {"declaration_quote.xml", "<r><!x '>" + deep + "'>"},
      {"after_declaration.xml", "<?xml version=\"1.0\"?><?y >" + deep + "?>"},
  };
  for (const auto& c : cases) {
    EXPECT_GT(Depth_Of(c.Text, TINY_DOCUMENT_MAX_DEPTH), TINY_DOCUMENT_MAX_DEPTH) << c.Name;
    Write(c.Name, c.Text);
    EXPECT_FALSE(Load(c.Name)) << c.Name;
  }
}

TEST(XMLNestingDepthTest, EndsEachConstructWhereTinyXMLDoes) {
  struct Case {
    std::string Text;
    int32_t Depth;
  };
  const Case cases[] = {
      {"<r><?x ><a><b>?>", 3},
      {"<r><!x '><a>'>", 2},
      {"<r>< '><a><b>'>", 3},
      {"<r><1 \"><a>\">", 2},
      {"</'><a><b>'>", 2},
      {"<?xml version='>'?><a><b>", 2},
      {"<?XML encoding=\"<a>\"?><b>", 1},
      {"<?xml x='><a><b>'?>", 2},
      {"<?xml version=1'><a>", 0},
      {std::string("<a>\0<b><c>", 10), 1},
      {"<_a><\xC3\xA9><b x='>'>", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(Depth_Of(c.Text, 10), c.Depth) << c.Text;
}

// Texts whose characters TinyXML reads as more than their first byte, so that a quote,
// a '<' or a closing tag the byte reading sees is not there for TinyXML: each nest of
// n elements is n deep to TinyXML, while a guard that reads bytes counts 1 or 2.
struct HiddenNestForm {
  const char* Name;
  std::string (*Text)(int32_t n);
};
const HiddenNestForm HIDDEN_NEST_FORMS[] = {
    // A UTF-8 lead byte in an attribute value takes in its closing quote.
    {"lead_byte_after_declaration",
     [](int32_t n) { return "<?xml version=\"1.0\"?><r b=\"\xF0\"x'\">" + Repeated("<a>", n) + "'>"; }},
    {"lead_byte_after_mark",
     [](int32_t n) { return "\xEF\xBB\xBF<r b=\"\xC2\"'\">" + Repeated("<a>", n) + "'>"; }},
    // A lead byte in text takes in the "<!-" of a comment TinyXML never sees.
    {"lead_byte_before_comment",
     [](int32_t n) { return "<?xml version=\"1.0\"?><r>\xF0<!-- " + Repeated("<a>", n) + " -->"; }},
    // "&#" runs to the next ';', closing tag included, in any encoding.
    {"character_reference_over_end_tag", [](int32_t n) { return "<r>" + Repeated("<a>&#</a>#;", n); }},
};

TEST_F(TextureSettingsTest, CharactersThatHideNestingAreRefused) {
  for (const HiddenNestForm& form : HIDDEN_NEST_FORMS) {
    const std::string text = form.Text(300);
    EXPECT_GT(Depth_Of(text, TINY_DOCUMENT_MAX_DEPTH), TINY_DOCUMENT_MAX_DEPTH) << form.Name;
    Write("hidden.xml", text);
    TiXmlDocument document;
    FileClass file("hidden.xml");
    EXPECT_FALSE(Load_Tiny_Document(document, file, TIXML_DEFAULT_ENCODING)) << form.Name;
    EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_PARSING_ELEMENT) << form.Name;
    EXPECT_EQ(document.RootElement(), nullptr) << form.Name << ": refused before TinyXML parsed it";
    // Deep enough to end the process by stack overflow if TinyXML parsed it.
    Write("hidden_deep.xml", form.Text(200000));
    EXPECT_FALSE(Load("hidden_deep.xml")) << form.Name;
  }
}

// Texts a settings file may hold keep loading: characters read alike by bytes and by
// TinyXML, and single bytes in a text TinyXML reads byte by byte.
TEST_F(TextureSettingsTest, PlainCharactersStillLoad) {
  const struct {
    const char* Name;
    std::string Prolog;
    std::string Path;
    const char* Folder;
  } cases[] = {
      {"utf8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "d\xC3\xA9j\xC3\xA0\\\xE2\x82\xAC", "D\xC3\xA9J\xC3\xA0\\\xE2\x82\xAC\\"},
      {"utf8 mark", "\xEF\xBB\xBF", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\\"},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", "caf\xE9", "CAF\xE9\\"},
      {"no declaration", "", "caf\xE9", "CAF\xE9\\"},
      {"references", "<?xml version=\"1.0\"?>", "&#65;&#x42;&lt;&amp;", "AB<&\\"},
  };
  for (const auto& c : cases) {
    Write("plain.xml", c.Prolog + "<S><P platform=\"pc\"><G><DirPath path=\"" + c.Path + "\"/></G></P></S>");
    ASSERT_TRUE(Load("plain.xml")) << c.Name;
    EXPECT_EQ(Settings.PC_Folders.count(c.Folder), 1u) << c.Name;
  }
}

// Where TinyXML may read a byte as the start of a longer character and that character
// would take in a construct's byte, or a reference does not end plainly, the text is
// refused even when TinyXML would have read it harmlessly.
TEST(XMLNestingDepthTest, UnclearCharactersCountAsTooDeep) {
  const struct {
    std::string Text;
    TiXmlEncoding Encoding;
    int32_t Depth;
  } cases[] = {
      {"<r a=\"caf\xE9\"/>", TIXML_ENCODING_UNKNOWN, 1},
      {"<r a=\"caf\xE9\"/>", TIXML_ENCODING_LEGACY, 1},
      {"<r a=\"caf\xE9\"/>", TIXML_ENCODING_UTF8, 11},
      {"<?xml version=\"1.0\" encoding=\"latin1\"?><r a=\"caf\xE9\"/>", TIXML_ENCODING_UNKNOWN, 1},
      {"<?xml version=\"1.0\"?><r a=\"caf\xE9\"/>", TIXML_ENCODING_UNKNOWN, 11},
      // The library compares the name's beginning, and decodes references in it.
      {"<?xml version=\"1.0\" encoding=\"utf-8x\"?><r a=\"caf\xE9\"/>", TIXML_ENCODING_UNKNOWN, 11},
      {"<?xml version=\"1.0\" encoding=\"&#85;TF-8\"?><r a=\"caf\xE9\"/>", TIXML_ENCODING_UNKNOWN, 11},
      // A declaration later than the start may still switch to UTF-8.
      {"<!-- x --><?xml version=\"1.0\"?><r a=\"caf\xE9\"/>", TIXML_ENCODING_UNKNOWN, 11},
      {"\xEF\xBB\xBF<r a=\"caf\xE9\"/>", TIXML_ENCODING_UNKNOWN, 11},
      // A lead byte whose length runs past the end or a NUL.
      {"\xEF\xBB\xBF<r>\xE2\x82", TIXML_ENCODING_UNKNOWN, 11},
      {std::string("\xEF\xBB\xBF<r>\xE2\0\x82", 8), TIXML_ENCODING_UNKNOWN, 11},
      {"\xEF\xBB\xBF<r>\xE2\x82\xAC", TIXML_ENCODING_UNKNOWN, 1},
      // A byte-order mark past the start is white space to TinyXML in UTF-8.
      {"\xEF\xBB\xBF<r>\xEF\xBB\xBF</r>", TIXML_ENCODING_UNKNOWN, 11},
      {"<r>\xEF\xBF\xBE</r>", TIXML_ENCODING_UTF8, 11},
      {"<r>\xEF\xBF\xBE</r>", TIXML_ENCODING_LEGACY, 1},
      // References: letters and digits up to a ';', or refused in any encoding.
      {"<r>&#12;&#x1F;&#;</r>", TIXML_ENCODING_LEGACY, 1},
      {"<r>&#12</r>", TIXML_ENCODING_LEGACY, 11},
      {"<r>&#1 2;</r>", TIXML_ENCODING_LEGACY, 11},
      {"<r a='&#'/>", TIXML_ENCODING_LEGACY, 11},
      {"<r>&#", TIXML_ENCODING_LEGACY, 11},
      {"<r>&amp;&lt;&</r>", TIXML_ENCODING_LEGACY, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Depth_Of(c.Text, 10, c.Encoding), c.Depth) << c.Text << " " << c.Encoding;
}

// Random texts of the pieces whose reading differs between constructs, characters and
// encodings: the guard's bounds are never below TinyXML's tree, which TinyXML keeps as
// far as it got when it stops at an error.
TEST(XMLNestingDepthTest, BoundsAreNeverBelowTinyXMLsTree) {
  // Openings weigh more, so that TinyXML often goes deep before an error stops it.
  const char* const pieces[] = {
      "<a>", "<a>", "<a>", "<a>", "<a>", "<a>", "<a>", "<a>", "<b c='1'>", "<b c='1'>", "</a>", "<a/>", "<b c='1'>", " d=\"2\"", "=", "'", "\"", ">", "/>", "<", "</",
      "<!--", "-->", "<![CDATA[", "]]>", "<!x ", "<?x ", "?>", "&", "&#", "&#x", ";", "1",
      "<?xml version='1.0'?>", "<?xml encoding=\"latin1\"?>", "\xEF\xBB\xBF", "\xC2", "\xE2\x82",
      "\xF0", "\xE9", " ", "\n",
  };
  const TiXmlEncoding encodings[] = {TIXML_ENCODING_UNKNOWN, TIXML_ENCODING_UTF8, TIXML_ENCODING_LEGACY};
  std::mt19937 random(67);
  int32_t parsed = 0, nested = 0;
  for (int32_t round = 0; round < 100000; ++round) {
    std::string text;
    const int32_t count = 1 + int32_t(random() % 40);
    for (int32_t i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    const TiXmlEncoding encoding = encodings[round % 3];
    const XMLTextMeasure guard = Measure_XML_Text(text.data(), text.size(), encoding, 64, 64);
    if (guard.Depth > 64) continue;
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, encoding);
    const XMLTextMeasure tree = Measure_Tiny_Tree(document);
    ++parsed;
    if (tree.Depth >= 4) ++nested;
    ASSERT_GE(guard.Depth, tree.Depth) << text << " " << encoding;
    ASSERT_GE(guard.Attributes, tree.Attributes) << text << " " << encoding;
  }
  // Enough of them clear for the guard and nested for TinyXML to make the comparison tell.
  EXPECT_GT(parsed, 20000);
  EXPECT_GT(nested, 1000);
}

TEST_F(TextureSettingsTest, AttributesPerElementAreBoundedBeforeTinyXML) {
  const auto element = [](int32_t attributes, const char* value) {
    std::string text = "<r";
    for (int32_t i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "='" + value + "'";
    return text + "/>";
  };
  const struct {
    const char* Name;
    std::string Text;
    bool Loads;
  } cases[] = {
      {"at the bound", element(TINY_DOCUMENT_MAX_ATTRIBUTES, ""), true},
      {"'=' in values", element(TINY_DOCUMENT_MAX_ATTRIBUTES, "=="), true},
      {"one past", element(TINY_DOCUMENT_MAX_ATTRIBUTES + 1, ""), false},
      {"deeper in", "<s><t>" + element(TINY_DOCUMENT_MAX_ATTRIBUTES + 1, "") + "</t></s>", false},
      {"80,000", element(80000, ""), false},
  };
  for (const auto& c : cases) {
    Write("attributes.xml", c.Text);
    TiXmlDocument document;
    FileClass file("attributes.xml");
    EXPECT_EQ(Load_Tiny_Document(document, file, TIXML_DEFAULT_ENCODING), c.Loads) << c.Name;
    if (!c.Loads) {
      EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_READING_ATTRIBUTES) << c.Name;
      EXPECT_EQ(document.RootElement(), nullptr) << c.Name << ": refused before TinyXML parsed it";
    }
  }
}

TEST_F(TextureSettingsTest, FileSizeIsBoundedBeforeReading) {
  const auto padded = [](int32_t size) { return "<r>" + std::string(size_t(size) - 7, ' ') + "</r>"; };
  Write("largest.xml", padded(TINY_DOCUMENT_MAX_SIZE));
  EXPECT_TRUE(Load("largest.xml"));
  Write("larger.xml", padded(TINY_DOCUMENT_MAX_SIZE + 1));
  TiXmlDocument document;
  FileClass file("larger.xml");
  EXPECT_FALSE(Load_Tiny_Document(document, file, TIXML_DEFAULT_ENCODING));
  EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR);
  EXPECT_FALSE(Load("larger.xml"));
}

class TextureSettingsArchiveTest : public LooseFileTestFolder {
 protected:
  void SetUp() override {
    LooseFileTestFolder::SetUp();
    archive_test::ArchiveBuilder builder;
    builder.Add("DATA\\TEXTURESETTINGS.XML", archive_test::Text_Bytes(SETTINGS));
    const auto bytes = builder.Build();
    Write("data.trv", std::string(bytes.begin(), bytes.end()));
    Manager = std::make_unique<TrovefileManagerClass>(archive_test::New_Factory());
    TheTrovefileManager = Manager.get();
    ASSERT_NE(Manager->Add_Trovefile("data.trv", 0, 0, 0), -1);
  }
  void TearDown() override {
    Manager->Remove_All_Trovefiles();
    TheTrovefileManager = nullptr;
    Manager.reset();
    LooseFileTestFolder::TearDown();
  }
  std::unique_ptr<TrovefileManagerClass> Manager;
};

TEST_F(TextureSettingsArchiveTest, ReadsFromAMountedArchive) {
  TextureBuildSettingsClass settings;
  settings.Settings_File = "Data\\TextureSettings.xml";
  ASSERT_TRUE(settings.Load());
  EXPECT_EQ(settings.PC_Folders.size(), 3u);
  EXPECT_EQ(settings.PC_Folders.at("DATA\\TEXTURES\\").Textures.size(), 2u);
  EXPECT_EQ(settings.Xbox360_Folders.size(), 1u);
}

}  // namespace texture_settings_test
