// JSON on one generated document of about 5 MB (nested objects and arrays, strings with
// escapes and non-ASCII text, integers, doubles, booleans, nulls): parsing into a tree by
// VItem::Parse_JSON against jsoncpp's CharReader and RapidJSON's DOM, and writing that
// tree back by VItem::To_JSON against jsoncpp's StreamWriter (compact) and RapidJSON's
// Writer. Each benchmark times ours and the peer's alternately in thread CPU time
// (AlternatingRatio.h), 21 pairs, and reports the median of ours over theirs as
// ratio_vs_jsoncpp or ratio_vs_rapidjson. One pair takes 50 to 350 ms, so the count is
// fixed: left to the framework's half-second minimum it would be 2 to 5 pairs, and the
// median of so few moves with a single disturbed pair.
// Goal: parse and write at least as fast as jsoncpp (ratio at most 1.0); RapidJSON, an
// in-place parser without the conversion into the library's tree, is shown only.
//
// BM_Parse_Peak_Memory: the peak resident memory of parsing 64 MiB of small records
// (argument 0) or the 5 MB document above (argument 1), per MiB of text, by json-parser
// alone (parse, free) and by VItem::Parse_JSON (parse, convert, free), each in a child
// process of its own that returns the allocator's free memory and resets its peak
// first; the counter parse_and_convert_over_parser is the second over the first.
#include <benchmark/benchmark.h>
#include <json-parser/json.h>
#include <json/json.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "AlternatingRatio.h"
#include "testing/PeakMemory.h"
#include "web/VItem.h"

namespace {

constexpr int RATIO_PAIRS = 21;

void Append_Record(std::string& out, std::mt19937& rng, int id) {
  out += "{\"id\":" + std::to_string(id);
  out += ",\"name\":\"item \\\"" + std::to_string(rng() % 100000) + "\\\" caf\xC3\xA9\\n\"";
  out += ",\"price\":" + std::to_string(double(rng() % 1000000) / 100.0);
  out += ",\"ratio\":" + std::to_string(double(rng()) / 4294967296.0);
  out += ",\"active\":" + std::string(rng() % 2 ? "true" : "false");
  out += ",\"note\":null,\"tags\":[";
  for (int t = 0; t < 4; ++t) out += (t ? ",\"tag" : "\"tag") + std::to_string(rng() % 50) + "\"";
  out += "],\"dims\":{\"w\":" + std::to_string(rng() % 500) + ",\"h\":" + std::to_string(rng() % 500) +
         ",\"scale\":[1.5,-0.25,1e-3]}}";
}

const std::string& Document() {
  static const std::string text = [] {
    std::mt19937 rng(5);
    std::string out = "{\"records\":[";
    for (int id = 0; out.size() < 5u * 1024 * 1024; ++id) {
      if (id) out += ",";
      Append_Record(out, rng, id);
    }
    out += "],\"count\":1}";
    return out;
  }();
  return text;
}

Json::Value Jsoncpp_Tree() {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  const std::string& text = Document();
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) std::abort();
  return root;
}

// One parse of the document by each; the trees are dropped inside the timed work, as a
// caller dropping its reply's tree would.
void Parse_VItem(const std::string& text) {
  VItem tree = VItem::Parse_JSON(text);
  if (tree.Is_None()) std::abort();
  benchmark::DoNotOptimize(tree);
}

void BM_Parse_Vs_Jsoncpp(benchmark::State& state) {
  const std::string& text = Document();
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Run_Alternating_Ratio(
      state, "ratio_vs_jsoncpp", [&] { Parse_VItem(text); },
      [&] {
        Json::Value root;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) std::abort();
        benchmark::DoNotOptimize(root);
      });
}
BENCHMARK(BM_Parse_Vs_Jsoncpp)->Iterations(RATIO_PAIRS)->Unit(benchmark::kMillisecond);

void BM_Parse_Vs_RapidJSON(benchmark::State& state) {
  const std::string& text = Document();
  Run_Alternating_Ratio(
      state, "ratio_vs_rapidjson", [&] { Parse_VItem(text); },
      [&] {
        rapidjson::Document document;
        document.Parse(text.c_str());
        if (document.HasParseError()) std::abort();
        benchmark::DoNotOptimize(document);
      });
}
BENCHMARK(BM_Parse_Vs_RapidJSON)->Iterations(RATIO_PAIRS)->Unit(benchmark::kMillisecond);

void BM_Write_Vs_Jsoncpp(benchmark::State& state) {
  const VItem tree = VItem::Parse_JSON(Document());
  const Json::Value root = Jsoncpp_Tree();
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  Run_Alternating_Ratio(
      state, "ratio_vs_jsoncpp",
      [&] {
        const KW_string text = tree.To_JSON();
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        std::ostringstream out;
        writer->write(root, &out);
        benchmark::DoNotOptimize(out);
      });
}
BENCHMARK(BM_Write_Vs_Jsoncpp)->Iterations(RATIO_PAIRS)->Unit(benchmark::kMillisecond);

void BM_Write_Vs_RapidJSON(benchmark::State& state) {
  const VItem tree = VItem::Parse_JSON(Document());
  rapidjson::Document document;
  document.Parse(Document().c_str());
  Run_Alternating_Ratio(
      state, "ratio_vs_rapidjson",
      [&] {
        const KW_string text = tree.To_JSON();
        benchmark::DoNotOptimize(text.data());
      },
      [&] {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
        document.Accept(out);
        benchmark::DoNotOptimize(buffer.GetString());
      });
}
BENCHMARK(BM_Write_Vs_RapidJSON)->Iterations(RATIO_PAIRS)->Unit(benchmark::kMillisecond);

// Small records, as a REST reply listing many entries carries them.
const std::string& Small_Records_Document() {
  static const std::string text = [] {
    std::mt19937 rng(7);
    std::string out = "[";
    for (int id = 0; out.size() < 64u * 1024 * 1024; ++id) {
      if (id) out += ",";
      out += "{\"id\":" + std::to_string(id) + ",\"n\":\"r" + std::to_string(rng() % 1000) +
             "\",\"ok\":" + (rng() % 2 ? "true" : "false") + "}";
    }
    out += "]";
    return out;
  }();
  return text;
}

void BM_Parse_Peak_Memory(benchmark::State& state) {
  const std::string& text = state.range(0) == 0 ? Small_Records_Document() : Document();
  const double text_mib = double(text.size()) / (1024.0 * 1024.0);
  double parser = 0;
  double ours = 0;
  for (auto _ : state) {
    parser = peak_memory::Child_Peak_Growth([&] {
      json_settings settings{};
      settings.value_extra = 16;  // as Parse_JSON sets it
      char error[128] = {};
      json_value* value = json_parse_ex(&settings, text.data(), text.size(), error);
      if (value == nullptr) std::abort();
      json_value_free(value);
    });
    ours = peak_memory::Child_Peak_Growth([&] {
      VItem tree = VItem::Parse_JSON(text);
      if (tree.Is_None()) std::abort();
    });
    if (parser <= 0 || ours <= 0) {
      state.SkipWithError("peak resident memory cannot be reset or read");
      return;
    }
  }
  state.counters["parser_MiB_per_text_MiB"] = parser / (1024.0 * 1024.0) / text_mib;
  state.counters["parse_and_convert_MiB_per_text_MiB"] = ours / (1024.0 * 1024.0) / text_mib;
  state.counters["parse_and_convert_over_parser"] = ours / parser;
}
BENCHMARK(BM_Parse_Peak_Memory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
