// Typed data reading: a generated data file of about 5 MB of structures (an integer,
// a 3-vector, a colour and a list of 2-D points per record) parsed and read into
// structures by the library's reader and typed readers, against TinyXML parsing the
// same text and reading the same fields with strtol/strtod. BM_DataRead_Ratio gives the
// figure to compare, "typed/tinyxml": each iteration runs both in alternating order;
// the median of the iterations' ratios. Goal: under 1.0x.
#include <benchmark/benchmark.h>

#define TIXML_USE_STL
#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "AlternatingRatio.h"
#include "KWData/XMLReaders.h"

namespace {

// A lower bound, not an exact size: the generator tests it before each record, so the text ends
// past it by up to one record plus the closing tag.
constexpr size_t DOCUMENT_SIZE = 5 * 1024 * 1024;

// Both readers fill this same structure, so their results can be compared field by field and both
// pay for building the same output.
struct Unit {
  int32_t Speed = 0;
  Vector3 Position;
  RGBA Color;
  std::vector<Vector2> Points;
};

// The text is built on the first call and kept for the life of the process, so both readers parse
// the same bytes. Whoever calls first also pays for generating it.
const std::string& Document() {
  static const std::string text = [] {
    std::string t;
    // The extra 4096 bytes hold the last record's overshoot and the closing tag, so appending
    // doesn't reallocate.
    t.reserve(DOCUMENT_SIZE + 4096);
    // The fixed seed repeats the same document on each run of a build, which keeps timings
    // comparable.
    std::mt19937 rng(5);
    // The fraction isn't zero-padded: draws of 12 and 5 give "12.5", not "12.05".
    auto number = [&rng] { return std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100); };
    t += "<Units>\n";
    while (t.size() < DOCUMENT_SIZE) {
      t += "  <Unit>\n    <Speed>" + std::to_string(rng() % 500) + "</Speed>\n";
      t += "    <Position><X>" + number() + "</X><Y>" + number() + "</Y><Z>" + number() + "</Z></Position>\n";
      t += "    <Color><R>0." + std::to_string(rng() % 100) + "</R><G>0." + std::to_string(rng() % 100) +
           "</G><B>0." + std::to_string(rng() % 100) + "</B><A>1</A></Color>\n    <Points>\n";
      // Every record gets three points; Same relies on the list not being empty.
      for (int i = 0; i < 3; ++i) t += "      <P><X>" + number() + "</X><Y>" + number() + "</Y></P>\n";
      t += "    </Points>\n  </Unit>\n";
    }
    t += "</Units>\n";
    return t;
  }();
  return text;
}

// Hashed once, outside the read loop, so the per-record lookups pass numbers instead of names.
const uint32_t SPEED = XML_Name_Hash("Speed");
const uint32_t POSITION = XML_Name_Hash("Position");
const uint32_t COLOR = XML_Name_Hash("Color");
const uint32_t POINTS = XML_Name_Hash("Points");

std::vector<Unit> Read_Ours() {
  std::vector<Unit> units;
  XMLParserClass parser(true);
  // A failed parse returns an empty list, which Same rejects.
  if (parser.Load_From_Text(Document().c_str()) < 0) return units;
  XMLNodeClass* root = parser.Get_Root_Node();
  units.reserve(size_t(root->Get_Child_Count()));
  const XMLFieldOptions options;
  XMLChildIndexClass index;
  for (int32_t i = 0; i < root->Get_Child_Count(); ++i) {
    Unit unit;
    // One index serves all records in turn. Build has to come before the field reads below, which
    // look their nodes up through it.
    index.Build(root->Get_Child(i));
    index.Read_Int32_Field(SPEED, &unit.Speed, &options);
    XML_Read_Members(&unit.Position, index.Field_Node(POSITION, &options), nullptr, nullptr);
    XML_Read_Members(&unit.Color, index.Field_Node(COLOR, &options), nullptr, nullptr);
    index.Read_XY_Vector_Field(POINTS, &unit.Points, &options);
    // Moving hands over the Points buffer instead of copying it for each record.
    units.push_back(std::move(unit));
  }
  return units;
}

// A missing parent, child or text gives 0, so callers can pass the result of a failed lookup
// straight in.
float Child_Float(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* child = parent != nullptr ? parent->FirstChildElement(name) : nullptr;
  const char* text = child != nullptr ? child->GetText() : nullptr;
  return text != nullptr ? float(std::strtod(text, nullptr)) : 0.0f;
}

std::vector<Unit> Read_TinyXML() {
  std::vector<Unit> units;
  TiXmlDocument document;
  document.Parse(Document().c_str());
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) return units;
  for (const TiXmlElement* e = root->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    Unit unit;
    const TiXmlElement* speed = e->FirstChildElement("Speed");
    // GetText returns null for an element without text, which strtol must not be given; Speed then
    // keeps its default 0.
    if (speed != nullptr && speed->GetText() != nullptr) unit.Speed = int32_t(std::strtol(speed->GetText(), nullptr, 10));
    const TiXmlElement* position = e->FirstChildElement("Position");
    unit.Position = Vector3(Child_Float(position, "X"), Child_Float(position, "Y"), Child_Float(position, "Z"));
    const TiXmlElement* color = e->FirstChildElement("Color");
    unit.Color.R = Child_Float(color, "R");
    unit.Color.G = Child_Float(color, "G");
    unit.Color.B = Child_Float(color, "B");
    unit.Color.A = Child_Float(color, "A");
    if (const TiXmlElement* points = e->FirstChildElement("Points"))
      for (const TiXmlElement* p = points->FirstChildElement(); p != nullptr; p = p->NextSiblingElement())
        unit.Points.emplace_back(Child_Float(p, "X"), Child_Float(p, "Y"));
    units.push_back(std::move(unit));
  }
  return units;
}

// Spot check rather than full comparison: X and Y of the position, the other colour channels and
// the earlier points aren't looked at. Floats must match exactly, so both readers have to round
// alike. Two empty lists count as a mismatch, since both may have failed. Point counts are
// compared before back(), which needs at least one point in each list.
bool Same(const std::vector<Unit>& a, const std::vector<Unit>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Speed != b[i].Speed || a[i].Position.Z != b[i].Position.Z || a[i].Color.R != b[i].Color.R ||
        a[i].Points.size() != b[i].Points.size() || a[i].Points.back().Y != b[i].Points.back().Y)
      return false;
  }
  return true;
}

void BM_TypedRead(benchmark::State& state) {
  // The returned list is a temporary, so freeing the records is timed along with reading them.
  for (auto _ : state) benchmark::DoNotOptimize(Read_Ours());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

void BM_TinyXMLRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Read_TinyXML());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Document().size()));
}

void BM_DataRead_Ratio(benchmark::State& state) {
  // Runs before any timing, so a wrong reader yields no ratio, and the document is already
  // generated when the measured runs begin.
  if (!Same(Read_Ours(), Read_TinyXML())) return state.SkipWithError("the readers disagree");
  Run_Alternating_Ratio(
      state, "typed/tinyxml", [] { benchmark::DoNotOptimize(Read_Ours()); },
      [] { benchmark::DoNotOptimize(Read_TinyXML()); });
  // Doubled because each iteration reads the text once per reader, about 10 MB in all.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(2 * Document().size()));
}

BENCHMARK(BM_TypedRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyXMLRead)->Unit(benchmark::kMillisecond);
// An odd count leaves one middle ratio, the 11th of 21 in order, as the median.
BENCHMARK(BM_DataRead_Ratio)->Iterations(21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
