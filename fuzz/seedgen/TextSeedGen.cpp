// Seeds of the text and small-record targets, written by the library's own writers:
//   XMLParser, XMLReaders  the chunk writer's XML form (every value kind, escapes in
//                          texts and names, nesting, counts 0/1/many) and the enum
//                          export; the deepest nesting the parser accepts and one past
//   JSONParse              VItem::To_JSON (every value kind, escapes, nesting up to the
//                          parser's depth limit and one past)
//   KeyValueFile           KeyValueFileClass::Save (references, comments, long lines)
//   RegistryValueFile      Serialize_Registry_Value_File (every value type)
//   ServiceControl         Encode_Service_Request / Encode_Service_Reply
//   Base64                 Base64_Encode in both alphabets, every tail length
//   CrashIndex             Write_Index
//   SavedAsserts           Format_Saved_Asserts
// The texture settings, game text tables and overrides, enum definition files (the
// enum export writes a table of another layout) and ODBC field lists are formats the
// library only reads: their corpora stay hand-made.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "KWCore/Base64.h"
#include "KWCore/EnumConverter.h"
#include "KWCore/KeyValueFile.h"
#include "KWCrash/CrashReportFiles.h"
#include "KWDebug/AssertHandler.h"
#include "KWFile/XMLParser.h"
#include "platform/RegistryStore.h"
#include "platform/ServiceManager.h"
#include "web/VItem.h"
#include "web/VItemJSON.h"
#include "seedgen/ChunkValues.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

// Copies by iterator range, so a NUL inside the text stays in the bytes; the registry records
// below depend on that.
Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Text_Of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A scratch folder for the writers that write files; removed at exit.
class Scratch {
 public:
  // mkdtemp fills in the X characters in place, which is why the pattern is a writable array and
  // not a pointer to a literal. Folder stays empty when the call fails, and the destructor then
  // has nothing to remove.
  Scratch() {
    char pattern[] = "/tmp/kw-textseedgen-XXXXXX";
    if (mkdtemp(pattern) != nullptr) Folder = pattern;
  }
  ~Scratch() {
    // The error-code form of remove_all reports a failed removal here instead of throwing
    // filesystem_error out of the destructor.
    std::error_code ignored;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ignored);
  }
  std::string Path(const char* name) const { return Folder + "/" + name; }
  // Binary mode keeps the line ends as the writer made them. A file that cannot be opened gives
  // empty bytes, which Output::Add reports as a failed seed.
  static Bytes Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string Folder;
};

// ---------------------------------------------------------------------------------
// XML documents.

struct Document {
  std::string Name;
  std::string Text;
  // False when a writer step failed. It travels with the text to Output::Add, which then writes no
  // seed and makes the exit code 1.
  bool Ok;
};

// Chunk_File assigns ok afresh, so a result the caller held in it before the call is lost.
std::string Chunk_XML(const std::function<bool(Writer&)>& write, bool& ok) {
  return Text_Of(Chunk_File(XML, write, ok));
}

// The texts and names the XML form escapes.
constexpr const char* AWKWARD_TEXT = "a<b & \"c\" 'd' &lt; ]]> -->";
constexpr const char* AWKWARD_NAME = "N&a<m\"e' >";

std::vector<Document> Chunk_Documents() {
  std::vector<Document> docs;
  auto add = [&](const std::string& name, const std::function<bool(Writer&)>& write) {
    bool ok = false;
    std::string text = Chunk_XML(write, ok);
    docs.push_back({name, std::move(text), ok});
  };
  // Even without chunks the form has to yield some text, since Output::Add takes empty bytes for a
  // failed writer.
  add("no-chunks", [](Writer&) { return true; });
  add("empty-chunk", [](Writer& w) { return Leaf(w, 1, [] { return true; }); });
  // Every value kind, in a leaf and in a micro chunk.
  const std::vector<Value> values = Values();
  add("every-value-leaf", [&](Writer& w) {
    bool ok = true;
    // The write stands before "&& ok", here and in the other loops, so a failed value does not
    // stop the later ones from being written; the index doubles as the chunk id.
    for (size_t i = 0; i < values.size(); ++i) ok = Leaf(w, uint32_t(i), [&] { return values[i](w); }) && ok;
    return ok;
  });
  add("every-value-micro", [&](Writer& w) {
    return Leaf(w, 2, [&] {
      bool ok = true;
      // Micro chunk ids are eight bits wide, so the index is narrowed; ids would start to repeat
      // with the 257th value.
      for (size_t i = 0; i < values.size(); ++i) ok = Micro(w, uint8_t(i), [&] { return values[i](w); }) && ok;
      return ok;
    });
  });
  add("escapes", [](Writer& w) {
    // 0xFFFFFFFF and 255 are the largest ids the 32-bit chunk id and the 8-bit micro chunk id can
    // hold.
    bool ok = w.Open_Chunk(AWKWARD_NAME, 0xFFFFFFFFu);
    ok = w.Open_Micro_Chunk(AWKWARD_NAME, 255) && ok;
    ok = w.Write_String(AWKWARD_TEXT) && ok;
    // U+1F600 lies outside the basic plane, so this UTF-16 literal carries a surrogate pair beside
    // the plain two-byte characters.
    ok = w.Write_Wstring(u"\u00e9\u4e2d\U0001F600 <&>\"") && ok;
    ok = w.Close_Micro_Chunk() && ok;
    // Text that already looks like references, CDATA, a comment and an instruction: its own "&"
    // and "<" must be escaped for it to read back as text. It follows the closed micro chunk, so
    // the leaf holds both a micro chunk and direct values.
    ok = w.Write_String("&amp;&#65;&#x42;<![CDATA[x]]><!-- c --><?pi?>") && ok;
    // The length of 10 is the nine bytes spelled out and the literal's terminator, where c_str()
    // ends the text: white space, two control characters and a two-byte UTF-8 character.
    ok = w.Write_String(std::string("\t\r\n  \x01\x7f\xc3\xa9", 10).c_str()) && ok;
    return w.Close_Chunk() && ok;
  });
  add("unnamed", [](Writer& w) {
    bool ok = w.Open_Chunk(7);
    ok = w.Open_Micro_Chunk(3) && ok;
    ok = w.Write_Int32(-7) && ok;
    ok = w.Close_Micro_Chunk() && ok;
    return w.Close_Chunk() && ok;
  });
  add("many-leaves", [](Writer& w) {
    bool ok = true;
    // Ids run 0 to 6 and start again, so siblings share ids: with 60 leaves, ids 0 to 3 occur nine
    // times and 4 to 6 eight times.
    for (uint32_t i = 0; i < 60; ++i) ok = Leaf(w, i % 7, [&] { return w.Write_UInt8(uint8_t(i)); }) && ok;
    return ok;
  });
  add("many-micro", [](Writer& w) {
    return Leaf(w, 3, [&] {
      bool ok = true;
      for (uint32_t i = 0; i < 60; ++i) ok = Micro(w, uint8_t(i % 5), [&] { return w.Write_Int16(int16_t(i)); }) && ok;
      return ok;
    });
  });
  add("containers", [](Writer& w) {
    return Container(w, 1, [&] {
      bool ok = Leaf(w, 2, [&] { return w.Write_Float(0.5f); });
      // A container within a container, then one with no children at all, then a leaf whose value
      // sits in a micro chunk: each way of nesting in one document.
      ok = Container(w, 3, [&] { return Leaf(w, 4, [&] { return w.Write_Bool(true); }); }) && ok;
      ok = Container(w, 5, [&] { return true; }) && ok;
      return Leaf(w, 6, [&] { return Micro(w, 1, [&] { return w.Write_Vector2(Vector2(1, 2)); }); }) && ok;
    });
  });
  add("long-text", [](Writer& w) {
    return Leaf(w, 6, [&] { return w.Write_String(KW_string(3000, 's')) && w.Write_Wstring(KW_wstring(300, u'w')); });
  });
  return docs;
}

// The enum export of a registry filled by `fill`.
Document Enum_Export(const Scratch& scratch, const std::string& name,
                     const std::function<bool(EnumConverterClass&)>& fill) {
  // The registry is one shared instance, so it is cleared before the fill, to keep other enums out
  // of this document, and again after the export.
  EnumConverterClass* registry = EnumConverterClass::Get_Instance();
  registry->Clear();
  bool ok = fill(*registry);
  // Each export reuses this path and is read back before the next one. If an export fails, the
  // file may still hold the previous document; ok is false then, and Output::Add drops it.
  const std::string path = scratch.Path("enums.xml");
  ok = registry->Export_Enum_File(path) && ok;
  registry->Clear();
  return {name, Text_Of(Scratch::Read(path)), ok};
}

std::vector<Document> Enum_Documents(const Scratch& scratch) {
  std::vector<Document> docs;
  docs.push_back(Enum_Export(scratch, "enum-none", [](EnumConverterClass&) { return true; }));
  docs.push_back(Enum_Export(scratch, "enum-one", [](EnumConverterClass& r) {
    return r.Add_Enum("Color", "RED", 7, false);
  }));
  docs.push_back(Enum_Export(scratch, "enum-many", [](EnumConverterClass& r) {
    // Four enums of six values each, numbered in steps of three: 0, 3, 6, 9, 12 and 15.
    bool ok = true;
    for (int e = 0; e < 4; ++e)
      for (int v = 0; v < 6; ++v)
        ok = r.Add_Enum("Enum" + std::to_string(e), "VALUE_" + std::to_string(v), uint32_t(v * 3), false) && ok;
    return ok;
  }));
  docs.push_back(Enum_Export(scratch, "enum-bits", [](EnumConverterClass& r) {
    bool ok = r.Add_Enum("Bits", "A", 1, true);
    ok = r.Add_Enum("Bits", "B", 2, true) && ok;
    // The Next form takes no value, so the registry picks it; here it follows the explicit bits 1
    // and 2 and comes before the top bit of 32.
    ok = r.Add_Enum_Next("Bits", "NEXT", true) && ok;
    ok = r.Add_Enum("Bits", "TOP", 0x80000000u, true) && ok;
    // Here the registry picks a value for an enum that has no entries yet; the explicit one after
    // it is the largest a uint32_t holds.
    ok = r.Add_Enum_Next("Full", "FIRST", false) && ok;
    return r.Add_Enum("Full", "ALL", 0xFFFFFFFFu, false) && ok;
  }));
  docs.push_back(Enum_Export(scratch, "enum-escapes", [](EnumConverterClass& r) {
    bool ok = r.Add_Enum("E&<\"'>", "V&<\"'>", 1, false);
    return r.Add_Enum("E&<\"'>", "\xc3\xa9", 2, false) && ok;
  }));
  return docs;
}

// A document as a text load takes it: text loads refuse the declaration, which only
// file loads read.
std::string Body(const std::string& text) {
  // Comparing from position 0 is valid for a text shorter than five characters too: it just does
  // not match, and the text is returned unchanged, as is one whose declaration never closes.
  if (text.compare(0, 5, "<?xml") != 0) return text;
  const size_t end = text.find("?>");
  if (end == std::string::npos) return text;
  // Steps over "?>" and then over the line ends behind it, so "<?xml ...?>", a line end and
  // "<ChunkFile>" become a text that begins with "<ChunkFile>".
  size_t at = end + 2;
  while (at < text.size() && (text[at] == '\n' || text[at] == '\r')) ++at;
  return text.substr(at);
}

// The deepest nesting the parser takes and one past: a writer document whose body is
// wrapped in further elements until the parser refuses it.
std::vector<Document> Depth_Documents(bool& ok) {
  // The limit is found by trial against the real parser instead of being computed, so it includes
  // the levels the writer's own document already takes up.
  std::vector<Document> docs;
  bool written = false;
  const std::string base =
      Body(Chunk_XML([](Writer& w) { return Leaf(w, 1, [&] { return w.Write_Int32(1); }); }, written));
  const size_t open = base.find("<ChunkFile>");
  const size_t close = base.rfind("</ChunkFile>");
  // Both tags must be present exactly as searched for, without attributes. Otherwise the list
  // comes back empty with ok false, and the caller has to report that.
  ok = written && open != std::string::npos && close != std::string::npos;
  if (!ok) return docs;
  const size_t body = open + std::string("<ChunkFile>").size();
  // Puts the extra elements just inside the root, around the whole body: with extra = 2 the result
  // is <ChunkFile><D><D>body</D></D></ChunkFile>. With 0 it is the base document itself.
  auto wrapped = [&](int32_t extra) {
    std::string open_tags, close_tags;
    for (int32_t i = 0; i < extra; ++i) {
      open_tags += "<D>";
      close_tags += "</D>";
    }
    return base.substr(0, body) + open_tags + base.substr(body, close - body) + close_tags + base.substr(close);
  };
  // A new parser for each trial, so that a refused document leaves no state behind for the next
  // one.
  auto loads = [](const std::string& text) {
    XMLParserClass parser(true);
    return parser.Load_From_Text(text.c_str(), text.size(), "depth") == XML_OK;
  };
  // The loop tests one level more than extra, so extra ends as the last count that loaded. The
  // bound on extra ends the search even if the parser were to refuse nothing.
  int32_t extra = 0;
  while (extra <= XML_MAX_ELEMENT_DEPTH && loads(wrapped(extra + 1))) ++extra;
  // The loop never tests extra = 0 and may also end at its bound, so both sides of the limit are
  // checked here. If either check fails, both documents are marked as failed.
  ok = loads(wrapped(extra)) && !loads(wrapped(extra + 1));
  docs.push_back({"depth-limit", wrapped(extra), ok});
  docs.push_back({"depth-past", wrapped(extra + 1), ok});
  return docs;
}

// Both line endings: the writer's LF and the same document in CR LF.
std::string CRLF(const std::string& text) {
  // Expects LF line ends: "a\nb" becomes "a\r\nb", while a text already in CR LF would get a
  // second CR.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void XML_Targets(Output& out, const Scratch& scratch) {
  std::vector<Document> docs = Chunk_Documents();
  for (Document& doc : Enum_Documents(scratch)) docs.push_back(std::move(doc));
  bool depth_ok = false;
  for (Document& doc : Depth_Documents(depth_ok)) docs.push_back(std::move(doc));
  // An early return from Depth_Documents gives no documents and so no call that could fail; this
  // empty seed with ok false makes the failure show in the exit code.
  if (!depth_ok) out.Add("XMLParser", "depth", {}, false);
  // XMLParser's first byte picks the load: 0 text (no declaration), 1 file, 3 file with
  // its second flag. Each document goes as a text load and as a file load, and in CR LF
  // as one of them.
  size_t mode = 0;
  for (const Document& doc : docs) {
    auto add_parser = [&](const std::string& name, uint8_t lead, const std::string& text) {
      // The braces make a vector of one byte holding lead; parentheses would make a vector of lead
      // zero bytes.
      Bytes bytes{lead};
      bytes.insert(bytes.end(), text.begin(), text.end());
      out.Add("XMLParser", name, bytes, doc.Ok);
    };
    const std::string body = Body(doc.Text);
    // The parity of mode settles both the file lead and which load gets CR LF. Document 0 uses
    // lead 1 and a CR LF text load, document 1 uses lead 3 and a CR LF file load. A document
    // inserted in the middle therefore changes the seeds of those behind it.
    const uint8_t file_lead = mode % 2 == 0 ? 1 : 3;
    add_parser(doc.Name + "-text", 0, body);
    add_parser(doc.Name + "-file", file_lead, doc.Text);
    // The increment comes after the comparison, so this test sees the same parity as file_lead
    // did.
    if (mode++ % 2 == 0) {
      add_parser(doc.Name + "-text-crlf", 0, CRLF(body));
    } else {
      add_parser(doc.Name + "-file-crlf", file_lead, CRLF(doc.Text));
    }
    // This target gets the bare document without a leading mode byte, and without the declaration.
    out.Add("XMLReaders", doc.Name, Of(body), doc.Ok);
  }
}

// ---------------------------------------------------------------------------------
// JSON.

VItem Array_Of(std::initializer_list<VItem> items) { return VItem(VItemArray(items)); }

// Wraps the number 1 in depth containers: the loop adds depth - 1 and the return adds the last.
// Depth 3 gives [[[1]]], or {"k":{"k":{"k":1}}} for objects. A depth below 1 still gives one
// container.
VItem Nested(int32_t depth, bool objects) {
  VItem item(int64_t(1));
  for (int32_t i = 1; i < depth; ++i) {
    if (objects) {
      VItemMap map;
      map.emplace("k", item);
      item = VItem(map);
    } else {
      item = Array_Of({item});
    }
  }
  if (objects) {
    VItemMap map;
    map.emplace("k", item);
    return VItem(map);
  }
  return Array_Of({item});
}

void JSON(Output& out) {
  const std::string target = "JSONParse";
  // To_JSON returns just the text, so the sole failure noticed here is an empty one.
  auto add = [&](const std::string& name, const VItem& item) { out.Add(target, name, Of(item.To_JSON())); };
  VItem null_item;
  null_item.Set_Null();
  const std::string controls = [] {
    std::string text;
    // Starts at 1 because the string is also passed on through c_str(), where a zero would end it.
    // With the quote, both slashes and DEL added it is 35 characters long.
    for (int c = 1; c < 32; ++c) text += char(c);
    return text + "\"\\/\x7f";
  }();
  // The numbers cover both ends of int64_t, the largest finite double and the smallest subnormal
  // one, negative zero, and NaN and infinity, for which JSON has no number form.
  add("scalars", Array_Of({null_item, VItem(true), VItem(false), VItem(int64_t(0)),
                           VItem(std::numeric_limits<int64_t>::min()), VItem(std::numeric_limits<int64_t>::max()),
                           VItem(0.5), VItem(-1.25e-300), VItem(1.7976931348623157e308), VItem(5e-324),
                           VItem(std::nan("")), VItem(HUGE_VAL), VItem(-0.0), VItem(1e21), VItem(123456789.0)}));
  // The UTF-8 text has one character each of two, three and four bytes; the wide one reaches the
  // same four-byte character from a surrogate pair.
  add("strings", Array_Of({VItem(""), VItem(controls.c_str()), VItem("\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"),
                           VItem(u"wide \u00e9 \U0001F600 \"q\""), VItem(u"")}));
  add("empty-array", VItem(VItemArray{}));
  add("empty-object", VItem(VItemMap{}));
  add("one-array", Array_Of({VItem(int64_t(7))}));
  {
    VItemMap map;
    map.emplace("key", VItem("value"));
    add("one-object", VItem(map));
  }
  {
    VItemArray many;
    // Odd positions hold integers and even ones doubles: 3 gives the integer 3 and 2 gives
    // 0.666..., while 6 gives the double 2.0, a whole number held as a double.
    for (int i = 0; i < 40; ++i) many.push_back(i % 2 ? VItem(int64_t(i)) : VItem(double(i) / 3));
    add("many-array", VItem(many));
    VItemMap map;
    for (int i = 0; i < 30; ++i) map.emplace("k" + std::to_string(i), VItem(int64_t(i)));
    map.emplace("", VItem(true));
    map.emplace(controls, VItem("escaped key"));
    add("many-object", VItem(map));
  }
  {
    VItemMap inner;
    // Empty containers and a null as array elements, as opposed to the empty documents above.
    inner.emplace("list", Array_Of({VItem(VItemMap{}), VItem(VItemArray{}), null_item}));
    inner.emplace("nested", Array_Of({Array_Of({Array_Of({VItem("deep")})})}));
    VItemMap outer;
    outer.emplace("inner", VItem(inner));
    outer.emplace("n", VItem(-3.5));
    add("mixed", Array_Of({VItem(outer), VItem(inner)}));
  }
  // A bare scalar document.
  add("scalar-string", VItem("top"));
  add("scalar-number", VItem(int64_t(-42)));
  // Counting the outermost container as level 1, MAX_JSON_DEPTH - 1 containers put the number
  // inside at level MAX_JSON_DEPTH; the past seeds put it one deeper. Unlike the XML depth seeds,
  // these are not tried on the parser here.
  add("depth-limit-arrays", Nested(MAX_JSON_DEPTH - 1, false));
  add("depth-past-arrays", Nested(MAX_JSON_DEPTH, false));
  add("depth-limit-objects", Nested(MAX_JSON_DEPTH - 1, true));
  add("depth-past-objects", Nested(MAX_JSON_DEPTH, true));
}

// ---------------------------------------------------------------------------------
// Key-value files (Save writes LF line ends only). Entries Save refuses, since they
// would read back otherwise, are written as plain lines: they are the parser's awkward
// inputs all the same.

void Key_Values(Output& out) {
  const std::string target = "KeyValueFile";
  auto add = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    KeyValueFileClass file;
    bool refused = false;
    for (const auto& [key, value] : entries) {
      file.Add_Entry(key, value);
      // Asks separately, entry by entry, whether Save should refuse the set, so that its result
      // can be checked against an expectation.
      refused = refused || !KeyValueFileClass::Entry_Reads_Back(key, value);
    }
    std::ostringstream text;
    // Save must succeed when no entry is refused and fail when one is. Either mismatch makes ok
    // false, and the seed is reported instead of written.
    const bool ok = file.Save(text) != refused;
    if (refused) {  // in Save's order
      // Sorts a copy, as the entries are const; pairs compare by key first and then by value.
      auto sorted = entries;
      std::sort(sorted.begin(), sorted.end());
      for (const auto& [key, value] : sorted) text << key << '=' << value << '\n';
    }
    out.Add(target, name, Of(text.str()), ok);
  };
  add("one", {{"key", "value"}});
  add("empty-value", {{"key", ""}, {"other", "x"}});
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 40; ++i) many.push_back({"key" + std::to_string(i), "value " + std::to_string(i * 7)});
  add("many", many);
  // tool names bin, which names root, so one value takes a chain of references. self, to-self and
  // the loop pair lead back to themselves, missing is not defined, and open has no closing brace.
  add("references", {{"root", "/games"},
                     {"bin", "${root}/bin"},
                     {"tool", "${bin}/tool ${missing} ${root}"},
                     {"self", "${self}"},
                     {"to-self", "${self}x"},
                     {"loop-a", "${loop-b}"},
                     {"loop-b", "${loop-a}"},
                     {"open", "${unterminated"},
                     {"${key}", "ref key"}});
  add("comment-keys", {{"#comment", "kept"}, {"# spaced", "x"}, {"k", "#not a comment"}});
  // Separators, tabs, a CR and outer blanks inside keys and values: the eq entry, for one, makes
  // the line "eq===", where the first "=" is the separator.
  add("awkward", {{"a b", "c = d"}, {"eq", "=="}, {"tab\tkey", "tab\tvalue"}, {"utf8", "\xc3\xa9\xe4\xb8\xad"},
                  {"cr", "before\rafter"}, {" padded ", " padded "}});
  // The longest line Parse takes and one past it.
  add("longest-line", {{"long", std::string(KEY_VALUE_LINE_BUFFER - 2 - 5, 'v')}});
  // "long=" takes the 5 characters subtracted, so this line has KEY_VALUE_LINE_BUFFER - 1
  // characters before its LF, one more than the line above.
  add("line-past", {{"long", std::string(KEY_VALUE_LINE_BUFFER - 1 - 5, 'v')}});
  // A value that grows past the expansion limit.
  std::vector<std::pair<std::string, std::string>> doubling{{"d0", std::string(200, 'x')}};
  // Each entry names the one before it twice, so the full value doubles at each step: d1 would be
  // 400 characters and d11 200 * 2048 = 409600, from a file of well under a kilobyte.
  for (int i = 1; i < 12; ++i)
    doubling.push_back({"d" + std::to_string(i), "${d" + std::to_string(i - 1) + "}${d" + std::to_string(i - 1) + "}"});
  add("expansion-growth", doubling);
}

// ---------------------------------------------------------------------------------
// Binary records.

void Registry(Output& out) {
  const std::string target = "RegistryValueFile";
  auto add = [&](const std::string& name, const std::vector<RegistryValueStruct>& values) {
    Bytes bytes;
    Serialize_Registry_Value_File(values, bytes);
    std::vector<RegistryValueStruct> back;
    // The serializer's bytes count as good when the library's own parser accepts them; the values
    // read back are not compared with the ones put in.
    out.Add(target, name, bytes, Parse_Registry_Value_File(bytes.data(), bytes.size(), back));
  };
  auto value = [](const std::string& name, uint32_t type, const Bytes& data) {
    RegistryValueStruct v;
    v.Name = name;
    v.Type = type;
    v.Data = data;
    return v;
  };
  add("none", {});
  // The data is raw bytes with the lowest first, so this is the number 1.
  add("one-dword", {value("Count", REG_DWORD, {1, 0, 0, 0})});
  // The explicit length of 5 keeps the NUL behind "text" in the data; a string built from the
  // literal alone would end before it. The set also has a value with an empty name and one of type
  // 99, which is none of the named types.
  add("every-type", {value("none", REG_NONE, {}), value("sz", REG_SZ, Of(std::string("text\0", 5))),
                     value("binary", REG_BINARY, {0, 1, 0xFE, 0xFF}), value("dword", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}),
                     value("qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}), value("", REG_SZ, Of(std::string("\0", 1))),
                     value("odd", 99, {7})});
  std::vector<RegistryValueStruct> many;
  for (int i = 0; i < 40; ++i) many.push_back(value("Value" + std::to_string(i), REG_DWORD, {uint8_t(i), 0, 0, 0}));
  add("many", many);
  // A 300-character name and 2000 bytes of data, for lengths that do not fit in one byte.
  add("long", {value(std::string(300, 'n'), REG_BINARY, Bytes(2000, 0xA5))});
}

void Service_Control(Output& out) {
  const std::string target = "ServiceControl";
  const std::pair<uint32_t, uint32_t> requests[] = {{SERVICE_REQUEST_QUERY, 0},
                                                    {SERVICE_REQUEST_CONTROL, SERVICE_CONTROL_STOP},
                                                    {SERVICE_REQUEST_CONTROL, SERVICE_CONTROL_INTERROGATE},
                                                    {SERVICE_REQUEST_CONTROL, 0xFFFFFFFFu}};
  for (const auto& [kind, control] : requests) {
    ServiceRequestStruct request;
    request.Kind = kind;
    request.Control = control;
    uint8_t bytes[SERVICE_REQUEST_SIZE];
    Encode_Service_Request(request, bytes);
    // The seed is named by the two numbers, so the pairs in the table must differ: Output::Add
    // truncates an existing file, and a repeated pair would overwrite the earlier seed.
    out.Add(target, "request-" + std::to_string(kind) + "-" + std::to_string(control),
            Bytes(bytes, bytes + sizeof bytes));
  }
  const uint32_t states[] = {SERVICE_STOPPED, SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSED};
  const int32_t results[] = {0, ERROR_SERVICE_NOT_ACTIVE, ERROR_SERVICE_CANNOT_ACCEPT_CTRL, -1};
  // One index walks both tables, so they must keep four entries each. The running reply (i = 2) is
  // the one that accepts controls; the last carries the largest specific exit code and a wait hint
  // of 90000.
  for (size_t i = 0; i < 4; ++i) {
    ServiceStatusStruct status;
    status.Service_Type = SERVICE_WIN32_OWN_PROCESS;
    status.Current_State = states[i];
    status.Controls_Accepted = i == 2 ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.Win32_Exit_Code = uint32_t(i * 1000);
    status.Service_Specific_Exit_Code = i == 3 ? 0xFFFFFFFFu : 0;
    status.Check_Point = uint32_t(i);
    status.Wait_Hint = uint32_t(i * 30000);
    uint8_t bytes[SERVICE_REPLY_SIZE];
    Encode_Service_Reply(results[i], status, bytes);
    out.Add(target, "reply-" + std::to_string(i), Bytes(bytes, bytes + sizeof bytes));
  }
}

void Base64(Output& out) {
  const std::string target = "Base64";
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
  for (bool url : {false, true}) {
    const std::string alphabet = url ? "url" : "std";
    // Every tail length (no padding, "==" and "=").
    for (size_t length : {1, 2, 3, 4, 5, 6}) {
      KW_string text;
      // Three bytes of 0xFB split into the six-bit values 62, 63, 47 and 59, which is "+/v7" in
      // the standard alphabet. 62 and 63 are the two places where the URL alphabet differs, so the
      // seeds of the two really differ.
      const Bytes data(length, 0xFB);
      Base64_Encode(data.data(), data.size(), text, url);
      out.Add(target, alphabet + "-" + std::to_string(length), Of(text));
    }
    KW_string text;
    Base64_Encode(all.data(), all.size(), text, url);
    out.Add(target, alphabet + "-every-byte", Of(text));
    // Streamed in pieces, with line breaks between the pieces as mail bodies carry.
    Base64EncoderState state;
    std::string lines;
    char buffer[128];
    // 57 bytes encode to 76 characters, which fits the buffer. The 256 bytes make four such pieces
    // and one of 28, which is one byte over a multiple of three, so the stream ends in an
    // incomplete group.
    for (size_t at = 0; at < all.size(); at += 57) {
      const size_t piece = std::min<size_t>(57, all.size() - at);
      const int n = Base64_Encode_Block(all.data() + at, piece, buffer, state, url);
      lines.append(buffer, size_t(n));
      // The break follows the last piece too, so whatever the closing call writes stands after a
      // CR LF.
      lines += "\r\n";
    }
    // Has to come once, after the last piece and with the same state, since it completes the group
    // the state still holds.
    const int n = Base64_Encode_Block_End(buffer, state, url);
    lines.append(buffer, size_t(n));
    out.Add(target, alphabet + "-lines", Of(lines));
  }
}

void Crash_Index(Output& out, const Scratch& scratch) {
  const std::string target = "CrashIndex";
  auto add = [&](const std::string& name, const CrashReportInfoStruct& info) {
    const std::string path = scratch.Path("index.txt");
    // All seeds share one path, so each is read back before the next write. After a failed write
    // the file may hold an older index, and ok keeps that from becoming a seed.
    const bool ok = Write_Index(path, info);
    out.Add(target, name, Scratch::Read(path), ok);
  };
  CrashReportInfoStruct empty;
  add("empty-fields", empty);
  CrashReportInfoStruct info;
  info.Dump_Path = "/home/player/.local/share/game/crash/Game_2026.dmp";
  info.Program_Name = "Game.exe";
  info.Crash_Time = "2026-12-16 03:17:41";
  info.Base_Path = "/home/player/.local/share/game/crash/Game_2026";
  // The comma tests a text field against the separator of the number line; in the index laid out
  // by hand below, this field has a line of its own.
  info.User_Part_1 = "user, one";
  info.User_Part_2 = "\xc3\xa9 two";
  info.Client_Version = "1.2.3.4";
  // 3735928559 in decimal, as the index made by hand below spells it.
  info.Crash_Hash = 0xDEADBEEF;
  info.Crash_Id = 42;
  // Needs more than 32 bits, so a reader that cut the address to 32 would lose its upper part.
  info.Eip = 0x00007FFF12345678ull;
  info.Process_Id = 4242;
  add("full", info);
  CrashReportInfoStruct longest = info;
  // One character less than the 520 of the hand-made line below that the reader refuses. The
  // numbers are set to their largest values to make their lines long as well.
  longest.Dump_Path = std::string(519, 'd');
  longest.Base_Path = std::string(519, 'b');
  longest.Crash_Hash = 0xFFFFFFFFu;
  longest.Crash_Id = 0xFFFFFFFFu;
  longest.Eip = ~0ull;
  longest.Process_Id = 0xFFFFFFFFu;
  add("longest-lines", longest);
  // The writer refuses a line the reader refuses, so this one is made by hand.
  out.Add(target, "line-past",
          Of(info.Dump_Path + "\r\n" + std::string(520, 'p') + "\r\n" + info.Crash_Time + "\r\n" +
             info.Base_Path + "\r\nu1\r\nu2\r\n1.2.3.4\r\n3735928559,42,1\r\n4242\r\n"));
}

void Saved_Asserts(Output& out) {
  const std::string target = "SavedAsserts";
  auto add = [&](const std::string& name, const std::vector<std::pair<int32_t, std::string>>& records) {
    // A reference to the shared list, not a copy: Format_Saved_Asserts takes no list, so what it
    // writes depends on the records left here.
    IgnoredAssertList& saved = Get_Saved_Asserts();
    Bytes bytes;
    {
      // Held while the old records are cleared and the new ones added, and released at the end of
      // this block, before the list is formatted.
      CriticalSectionLockClass lock(saved.Lock);
      saved.Records.Clear();
      for (const auto& [line, file] : records) {
        IgnoredAssertRecord record;
        record.Line = line;
        record.File = file;
        Add_Ignored_Assert(saved, record);
      }
    }
    Format_Saved_Asserts(bytes);
    // The seed without records must still have some bytes, because Output::Add reports empty ones
    // as a failure.
    out.Add(target, name, bytes);
  };
  add("none", {});
  add("one", {{12, "kwlib/KWCore/File.cpp"}});
  std::vector<std::pair<int32_t, std::string>> many;
  for (int i = 0; i < 30; ++i) many.push_back({i * 11, "src/file" + std::to_string(i % 7) + ".cpp"});
  add("many", many);
  // Both ends of the line number's range, zero and a negative line, with a blank and a non-ASCII
  // character in the names.
  add("extremes", {{INT32_MIN, "a"}, {INT32_MAX, "b"}, {0, "with space.cpp"}, {-1, "\xc3\xa9.cpp"}});
  // "1, " + name + "\r\n" fills the entry buffer but for its terminator.
  add("longest-name", {{1, std::string(SAVED_ASSERT_ENTRY_BUFFER_SIZE - 1 - 5, 'f')}});
}

}  // namespace

// With a wrong argument count the generators still run, but Output::Add returns at once for lack
// of a root, and Finish gives exit code 1. A single failed seed gives the same code, while the
// others are still written.
int main(int argc, char** argv) {
  Output out(argc, argv);
  // Lives until main returns, so the folder outlasts both users of it, the enum exports and the
  // crash indexes.
  const Scratch scratch;
  XML_Targets(out, scratch);
  JSON(out);
  Key_Values(out);
  Registry(out);
  Service_Control(out);
  Base64(out);
  Crash_Index(out, scratch);
  Saved_Asserts(out);
  return out.Finish("text files and records");
}
