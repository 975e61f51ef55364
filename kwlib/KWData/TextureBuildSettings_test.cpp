#include "KWData/TextureBuildSettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/LooseFileTestFolder.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TrovefileManager.h"
#include "testing/KWFile/testdata/ArchiveBuilder.h"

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

TEST(XMLNestingDepthTest, SkipsWhatIsNotAnElement) {
  struct Case {
    const char* Text;
    int32_t Depth;
  };
  const Case cases[] = {
      {"", 0},
      {"<a/>", 0},
      {"<a><b/></a>", 1},
      {"<?xml version=\"1.0\"?><a><b></b><c><d/></c></a>", 2},
      {"<a><!-- <b><c> --></a>", 1},
      {"<a><![CDATA[<b><c>]]></a>", 1},
      {"<!DOCTYPE a><a x=\"1>2\" y='<z>'><b/></a>", 1},
      {"<a x=\"/\"><b></b></a>", 2},
      {"<a><b><c>", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(Get_XML_Nesting_Depth(c.Text, std::strlen(c.Text), 10), c.Depth) << c.Text;
  EXPECT_EQ(Get_XML_Nesting_Depth("<a><b><c><d>", 12, 2), 3);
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
    EXPECT_GT(Get_XML_Nesting_Depth(c.Text.data(), c.Text.size(), TINY_DOCUMENT_MAX_DEPTH),
              TINY_DOCUMENT_MAX_DEPTH) << c.Name;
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
  for (const Case& c : cases) EXPECT_EQ(Get_XML_Nesting_Depth(c.Text.data(), c.Text.size(), 10), c.Depth) << c.Text;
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
