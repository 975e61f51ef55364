// Game text look-up: GameTextClass::Find_Text of 10,000 ids against glibc's dgettext
// over the same texts. The catalogue is built with msgfmt from a generated .po file and
// read in a locale made with localedef in a private LOCPATH (the C locale does not
// translate); the fixture checks that dgettext translates before anything is timed.
// BM_FindText_Ratio gives the figure to compare, "gametext/dgettext": each iteration
// runs both over all ids in alternating order; the median of the iterations' ratios.
// Goal: at most 1.0x.
#include <benchmark/benchmark.h>
#include <libintl.h>
#include <stdlib.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AlternatingRatio.h"
#include "KWCore/CRC.h"
#include "KWData/GameText.h"
#include "KWFile/LooseFiles.h"

namespace {

// The Fixture constructor generates the id and text pairs once and writes them in two forms, a
// compiled gettext catalogue and a binary string table, then loads both. On the way it changes the
// environment, locale and working directory of the whole process, and all benchmarks share the
// single instance. A checked step that fails leaves a message in Error, which each benchmark tests
// before its loop to skip itself. Find_All and Gettext_All then walk the same ids in the same
// order.
constexpr int32_t TEXT_COUNT = 10000;
constexpr char DOMAIN[] = "kwbench";

struct Fixture {
  std::vector<std::string> Ids;
  GameTextClass Text;
  std::string Error;
  std::filesystem::path Folder;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kw-gametext-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      Error = "mkdtemp failed";
      return;
    }
    Folder = pattern;
    std::vector<std::u16string> texts;
    std::ofstream po(Folder / "bench.po", std::ios::binary);
    // The entry with the empty msgid is the catalogue's header; it tells gettext the charset of
    // the texts.
    po << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n";
    for (int32_t i = 0; i < TEXT_COUNT; ++i) {
      // 7919 and 100000 share no factor, so the ids are distinct, which msgfmt requires, and out
      // of numeric order: i = 1 gives 7919 and i = 13 gives 102947 % 100000 = 2947. The largest
      // product, 79182081, fits in int32_t.
      const std::string id = "TEXT_ID_" + std::to_string(i * 7919 % 100000);
      const std::string text = "Text number " + std::to_string(i) + " for the bench, with words";
      Ids.push_back(id);
      // The text is pure ASCII, so widening each char gives one correct UTF-16 unit.
      texts.emplace_back(text.begin(), text.end());
      po << "msgid \"" << id << "\"\nmsgstr \"" << text << "\"\n\n";
    }
    // msgfmt reads the file from another process, so the buffered text has to be on disk first.
    po.close();
    // For the locale en_US.UTF-8 gettext also tries the name without its codeset, so it finds this
    // en_US folder.
    const std::filesystem::path messages = Folder / "locale" / "en_US" / "LC_MESSAGES";
    std::filesystem::create_directories(messages);
    const std::string msgfmt = "msgfmt -o '" + (messages / "kwbench.mo").string() + "' '" +
                               (Folder / "bench.po").string() + "'";
    const std::string localedef = "localedef -i en_US -f UTF-8 '" + (Folder / "loc" / "en_US.UTF-8").string() +
                                  "' >/dev/null 2>&1";
    std::filesystem::create_directories(Folder / "loc");
    if (std::system(msgfmt.c_str()) != 0 || std::system(localedef.c_str()) != 0) {
      Error = "msgfmt or localedef failed";
      return;
    }
    // glibc searches LOCPATH when setlocale runs, so this has to come first.
    setenv("LOCPATH", (Folder / "loc").c_str(), 1);
    // gettext prefers LANGUAGE to the locale's own name, so a value from the caller's environment
    // could select another catalogue.
    unsetenv("LANGUAGE");
    if (std::setlocale(LC_ALL, "en_US.UTF-8") == nullptr) {
      Error = "the private locale does not load";
      return;
    }
    bindtextdomain(DOMAIN, (Folder / "locale").c_str());
    bind_textdomain_codeset(DOMAIN, "UTF-8");
    // dgettext returns the msgid itself when it finds no translation, so only comparing the text
    // shows that the catalogue is in use.
    if (std::string(dgettext(DOMAIN, Ids[1].c_str())) != "Text number 1 for the bench, with words") {
      Error = "dgettext does not translate";
      return;
    }

    // The same texts as a string table.
    struct Record {
      uint32_t Key;
      // Position in Ids and texts, which stay in generation order while the records are sorted by
      // key.
      size_t Index;
    };
    std::vector<Record> records;
    for (size_t i = 0; i < Ids.size(); ++i) records.push_back({GameTextClass::Text_Id_Key(Ids[i]), i});
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.Key < b.Key; });
    std::string table;
    auto put = [&table](uint32_t v) {
      // Low byte first: 10000, which is 0x2710, becomes 10 27 00 00.
      for (int i = 0; i < 4; ++i) table.push_back(char(v >> (8 * i)));
    };
    // The table is the record count, then per record the key, the text length in UTF-16 units and
    // the id length in bytes, then all texts, then all ids. Both blocks must follow the record
    // order, as no offsets are stored. Text 0 has 39 units and so takes 78 bytes.
    put(uint32_t(records.size()));
    for (const Record& r : records) {
      put(r.Key);
      put(uint32_t(texts[r.Index].size()));
      put(uint32_t(Ids[r.Index].size()));
    }
    for (const Record& r : records)
      for (char16_t u : texts[r.Index]) {
        table.push_back(char(u & 0xFF));
        table.push_back(char(u >> 8));
      }
    for (const Record& r : records) table += Ids[r.Index];
    std::ofstream(Folder / "T_EN-US.LOC", std::ios::binary) << table;
    // The table is registered by its bare name, which resolves against the working directory.
    std::filesystem::current_path(Folder);
    Register_Loose_File("T_EN-US.LOC");
    if (!Text.System_Initialize(0, "T.dat")) Error = "the string table does not load";
  }

  ~Fixture() {
    // The error_code overload reports failure without throwing, which a destructor must not do. It
    // also runs after a failed setup, since the constructor returns early instead of throwing.
    std::error_code error;
    std::filesystem::remove_all(Folder, error);
  }
};

Fixture& Get_Fixture() {
  static Fixture fixture;
  return fixture;
}

size_t Find_All(Fixture& f) {
  size_t units = 0;
  // One string serves all look-ups, so its storage can be reused from id to id.
  KW_wstring out;
  for (const std::string& id : f.Ids) {
    f.Text.Find_Text(id.c_str(), out);
    units += out.size();
  }
  return units;
}

size_t Gettext_All(Fixture& f) {
  size_t bytes = 0;
  // Taking the length reads each returned text to its end, and the sum gives the caller a result
  // that depends on every look-up.
  for (const std::string& id : f.Ids) bytes += std::char_traits<char>::length(dgettext(DOMAIN, id.c_str()));
  return bytes;
}

void BM_FindText(benchmark::State& state) {
  Fixture& f = Get_Fixture();
  if (!f.Error.empty()) return state.SkipWithError(f.Error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(Find_All(f));
  state.SetItemsProcessed(int64_t(state.iterations()) * TEXT_COUNT);
}

void BM_Dgettext(benchmark::State& state) {
  Fixture& f = Get_Fixture();
  if (!f.Error.empty()) return state.SkipWithError(f.Error.c_str());
  for (auto _ : state) benchmark::DoNotOptimize(Gettext_All(f));
  state.SetItemsProcessed(int64_t(state.iterations()) * TEXT_COUNT);
}

void BM_FindText_Ratio(benchmark::State& state) {
  Fixture& f = Get_Fixture();
  if (!f.Error.empty()) return state.SkipWithError(f.Error.c_str());
  Run_Alternating_Ratio(
      state, "gametext/dgettext", [&] { benchmark::DoNotOptimize(Find_All(f)); },
      [&] { benchmark::DoNotOptimize(Gettext_All(f)); });
  // Each iteration looks up all ids once per side, hence 2 * 10000 items.
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * TEXT_COUNT);
}

BENCHMARK(BM_FindText);
BENCHMARK(BM_Dgettext);
BENCHMARK(BM_FindText_Ratio);

}  // namespace

BENCHMARK_MAIN();
