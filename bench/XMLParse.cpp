// XML parse throughput: the library's reader against TinyXML on one generated document
// of about 5 MB, written in the subset both read (declaration, nested elements with
// attributes, element texts with entities, comments, indentation). Each iteration parses
// the whole text from memory into a tree: the reader as a file (a memory file over the
// text, declaration required) and as an in-memory text (the part after the declaration,
// which Load_From_Text does not expect). Each benchmark times ours and TinyXML's
// alternately (AlternatingRatio.h) and reports the median of ours over TinyXML's as
// ratio_vs_tinyxml. Goal: at least as fast as TinyXML (ratio at most 1.0).
#include <benchmark/benchmark.h>

#define TIXML_USE_STL
#include <tinyxml.h>

#include <cstdlib>
#include <random>
#include <string>

#include "AlternatingRatio.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/XMLParser.h"

namespace {

constexpr size_t DOCUMENT_SIZE = 5 * 1024 * 1024;

const char* const ITEM_NAMES[] = {"Sword", "Shield", "Potion", "Scroll", "Helmet", "Ring"};
const char* const STAT_NAMES[] = {"Strength", "Agility", "Stamina", "Intellect", "Spirit"};

// A data file as the game writes them: a list of records, each with attributes, a few
// typed fields and a nested list.
struct GeneratedDocument {
  std::string Text;
  // Where the root element begins, after the declaration.
  size_t Body_Offset = 0;
  int32_t Element_Count = 0;
};

const GeneratedDocument& Document() {
  static const GeneratedDocument document = [] {
    GeneratedDocument generated;
    std::string& text = generated.Text;
    text.reserve(DOCUMENT_SIZE + 4096);
    std::mt19937 rng(11);
    text += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    generated.Body_Offset = text.size();
    text += "<ItemList>\n";
    generated.Element_Count = 1;
    for (int32_t id = 0; text.size() < DOCUMENT_SIZE; ++id) {
      const char* name = ITEM_NAMES[rng() % std::size(ITEM_NAMES)];
      text += "  <!-- record " + std::to_string(id) + " -->\n";
      text += "  <Item Id=\"" + std::to_string(id) + "\" Name=\"" + name + "_" +
              std::to_string(rng() % 1000) + "\" Quality=\"" + std::to_string(rng() % 5) + "\">\n";
      text += "    <Description>A " + std::string(name) +
              " &amp; its &lt;bonus&gt; of &quot;" + std::to_string(rng() % 100) +
              "&quot; points</Description>\n";
      text += "    <Price>" + std::to_string(rng() % 100000) + "</Price>\n";
      text += "    <Weight>" + std::to_string(rng() % 50) + "." + std::to_string(rng() % 100) +
              "</Weight>\n";
      text += "    <Stats>\n";
      const int32_t stats = 2 + int32_t(rng() % 3);
      for (int32_t s = 0; s < stats; ++s) {
        text += "      <Stat Type=\"" + std::string(STAT_NAMES[rng() % std::size(STAT_NAMES)]) +
                "\" Value=\"" + std::to_string(rng() % 200) + "\"/>\n";
      }
      text += "    </Stats>\n  </Item>\n";
      generated.Element_Count += 5 + stats;
    }
    text += "</ItemList>\n";
    return generated;
  }();
  return document;
}

int32_t Count_Elements(const XMLNodeClass* node) {
  int32_t count = 1;
  for (int32_t i = 0; i < node->Get_Child_Count(); ++i) count += Count_Elements(node->Get_Child(i));
  return count;
}

int32_t Count_Elements(const TiXmlElement* element) {
  int32_t count = 1;
  for (const TiXmlElement* child = element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement())
    count += Count_Elements(child);
  return count;
}

int32_t Load_As_File(XMLParserClass& parser, const std::string& text) {
  MemoryFileClass file("bench.xml");
  file.Attach_Buffer(text.data(), uint32_t(text.size()));
  return parser.Load_From_File(&file, true);
}

// Every reader must see the same document, or the comparison means nothing.
void Check_Same_Tree(benchmark::State& state) {
  const GeneratedDocument& document = Document();
  XMLParserClass file_parser(true);
  XMLParserClass text_parser(true);
  const char* body = document.Text.c_str() + document.Body_Offset;
  if (Load_As_File(file_parser, document.Text) != XML_OK ||
      Count_Elements(file_parser.Get_Root_Node()) != document.Element_Count ||
      text_parser.Load_From_Text(body) != XML_OK ||
      Count_Elements(text_parser.Get_Root_Node()) != document.Element_Count) {
    state.SkipWithError("the reader does not parse the generated document");
    return;
  }
  TiXmlDocument tiny;
  tiny.Parse(document.Text.c_str());
  if (tiny.Error() || tiny.RootElement() == nullptr ||
      Count_Elements(tiny.RootElement()) != document.Element_Count)
    state.SkipWithError("TinyXML does not parse the generated document");
}

void Parse_TinyXML(const std::string& text) {
  TiXmlDocument document;
  document.Parse(text.c_str());
  benchmark::DoNotOptimize(document.RootElement());
}

void BM_Load_From_File_Vs_TinyXML(benchmark::State& state) {
  Check_Same_Tree(state);
  const std::string& text = Document().Text;
  Run_Alternating_Ratio(
      state, "ratio_vs_tinyxml",
      [&] {
        XMLParserClass parser(true);
        benchmark::DoNotOptimize(Load_As_File(parser, text));
        benchmark::DoNotOptimize(parser.Get_Root_Node());
      },
      [&] { Parse_TinyXML(text); });
}
BENCHMARK(BM_Load_From_File_Vs_TinyXML)->Unit(benchmark::kMillisecond);

void BM_Load_From_Text_Vs_TinyXML(benchmark::State& state) {
  Check_Same_Tree(state);
  const GeneratedDocument& document = Document();
  const char* body = document.Text.c_str() + document.Body_Offset;
  const size_t length = document.Text.size() - document.Body_Offset;
  Run_Alternating_Ratio(
      state, "ratio_vs_tinyxml",
      [&] {
        XMLParserClass parser(true);
        benchmark::DoNotOptimize(parser.Load_From_Text(body, length, "bench"));
        benchmark::DoNotOptimize(parser.Get_Root_Node());
      },
      [&] { Parse_TinyXML(document.Text); });
}
BENCHMARK(BM_Load_From_Text_Vs_TinyXML)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
