// Chunk files written by the writer read back whole, in every binary form: random trees
// from fixed seeds (empty leaves and containers of empty leaves first, between and last;
// leaves across the block buffer; every integer kind at its limits, floats of any bit
// pattern, strings of up to 65,535 units, micro chunks up to 255 bytes), read with the
// chunks read, partly read or skipped in a random mix, and copied through
// Copy_Chunk_File into another form. The seed is in every failure message
// (testing/RoundTripSeeds.h).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KWFile/ChunkFileCopy.h"
#include "KWFile/ChunkFileReader.h"
#include "KWFile/ChunkFileWriter.h"
#include "KWFile/MemoryFile.h"
#include "testing/AssertRecorder.h"
#include "testing/KWFile/testdata/ChunkBytes.h"
#include "testing/RoundTripSeeds.h"

namespace chunk_round_trip_suite {

using namespace ChunkFile;
using Bytes = std::vector<uint8_t>;
using chunk_test::Contents;

// Generator::Scalar casts a random number to this type, so the order counts: a draw below 8 gives
// U8 to BOOL, the kinds of at most 8 bytes, and a draw below 11 adds STRING, WSTRING and RAW.
// MICRO must stay last, out of reach of both, so that a micro chunk never lands inside another.
enum class Kind { U8, I16, U32, I32, I64, U64, FLOAT, BOOL, STRING, WSTRING, RAW, MICRO };

// One value of the model. K decides which of the other fields count; the rest keep their defaults
// and are neither written nor compared.
struct Value {
  Kind K = Kind::U32;
  // The bit pattern of an integer, float or bool, without sign extension: the Int16 -32768 is kept
  // as 0x8000. Write_Value and Read_Value cast it back to the width of K.
  uint64_t Number = 0;
  KW_string Text;
  KW_wstring Wide;
  Bytes Raw;
  uint8_t MicroID = 0;
  std::vector<Value> Inner;
};

// A chunk of the model tree. The generator fills Children or Values but not both, because
// Read_Node looks at Values only when there are no Children. With both empty it is an empty leaf.
struct Node {
  uint32_t ID = 0;
  std::vector<Node> Children;  // a container when not empty
  std::vector<Value> Values;
};

struct Form {
  uint32_t Flags;
  bool InMemory;
};

std::string Form_Name(const Form& form) {
  std::string name;
  if (form.Flags & CHUNK_ENCODING_ZLIB) name += "zlib ";
  if (form.Flags & CHUNK_FLAG_SECTIONED) name += "sectioned ";
  if (form.Flags & CHUNK_FLAG_TYPED) name += "typed ";
  if (form.Flags & CHUNK_FLAG_BIG_ENDIAN) name += "big-endian ";
  if (form.InMemory) name += "in-memory ";
  return name.empty() ? "plain" : name;
}

// Gives 24 forms: the 16 combinations of four flags, and the 8 sectioned ones among them a second
// time with InMemory set. For example bits = 6 is sectioned and typed, and is added twice.
std::vector<Form> All_Forms() {
  std::vector<Form> forms;
  for (uint32_t bits = 0; bits < 16; ++bits) {
    uint32_t flags = 0;
    if (bits & 1) flags |= CHUNK_ENCODING_ZLIB;
    if (bits & 2) flags |= CHUNK_FLAG_SECTIONED;
    if (bits & 4) flags |= CHUNK_FLAG_TYPED;
    if (bits & 8) flags |= CHUNK_FLAG_BIG_ENDIAN;
    forms.push_back({flags, false});
    if (flags & CHUNK_FLAG_SECTIONED) forms.push_back({flags, true});
  }
  return forms;
}

// Random shapes ------------------------------------------------------------------------

class Generator {
 public:
  explicit Generator(uint32_t seed) : R(seed) {}

  // Four draws in six give a bound or its neighbour, the others 64 random bits that may lie
  // outside low and high, so callers mask the result to their width. The bounds are never
  // compared, which lets a signed range be passed as bit patterns with low above high.
  uint64_t Limit_Or_Random(uint64_t low, uint64_t high) {
    switch (R.Below(6)) {
      case 0: return low;
      case 1: return high;
      case 2: return low + 1;
      case 3: return high - 1;
      default: return R.Next64();
    }
  }

  Value Scalar(bool small) {
    Value v;
    v.K = Kind(R.Below(small ? 8 : 11));
    switch (v.K) {
      case Kind::U8: v.Number = Limit_Or_Random(0, 0xFF) & 0xFF; break;
      // As bit patterns the four edge draws are 0x8000, 0x7FFF, 0x8001 and 0x7FFE, that is -32768,
      // 32767, -32767 and 32766.
      case Kind::I16: v.Number = Limit_Or_Random(0x8000, 0x7FFF) & 0xFFFF; break;
      case Kind::U32:
      case Kind::I32: v.Number = Limit_Or_Random(0, 0xFFFFFFFFu) & 0xFFFFFFFFu; break;
      case Kind::I64: v.Number = Limit_Or_Random(0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull); break;
      case Kind::U64: v.Number = Limit_Or_Random(0, ~0ull); break;
      case Kind::FLOAT: {
        if (!Xml) {
          v.Number = R.Chance(20) ? 0x7FC00001u : R.Next();  // NaNs too
          break;
        }
        // The XML text keeps six decimals: values it carries exactly.
        const float f = float(int32_t(R.Below(2000001)) - 1000000) / 64.0f;
        // The numerator is a whole number from -1000000 to 1000000, which a float's 24-bit
        // significand holds exactly, and the step of 1/64 is 0.015625, just six decimals. So "%f"
        // text loses nothing between -15625 and 15625.
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        v.Number = bits;
        break;
      }
      case Kind::BOOL: v.Number = R.Below(2); break;
      case Kind::STRING: {
        const size_t n = R.Chance(3) ? MAX_CHUNK_STRING_LENGTH : R.Below(40);
        // Binary forms get bytes 0 to 255, embedded NULs included, so a string's length can't be
        // taken from a terminator. For XML the draw is shifted to 1 to 255.
        for (size_t i = 0; i < n; ++i) v.Text.push_back(char(Xml ? 1 + R.Below(255) : R.Below(256)));
        break;
      }
      case Kind::WSTRING: {
        const size_t n = R.Chance(3) ? MAX_CHUNK_STRING_LENGTH : R.Below(40);
        for (size_t i = 0; i < n; ++i) {
          char16_t unit = char16_t(R.Below(0x10000));
          // XML carries no NUL and no lone surrogate: pairs only.
          if (Xml && unit == 0) unit = u' ';
          if (Xml && unit >= 0xD800 && unit <= 0xDFFF) {
            // A pair needs two places. With n = 5, a surrogate drawn at i = 4 has room for one
            // unit only and becomes 'x'; one drawn at i = 3 becomes a pair in places 3 and 4.
            if (i + 1 == n) {
              unit = u'x';
            } else {
              v.Wide.push_back(char16_t(0xD800 + R.Below(0x400)));
              unit = char16_t(0xDC00 + R.Below(0x400));
              // Counts the high half pushed here; the low half is pushed below with the loop's own
              // step. Without this the string could grow past n, and at the maximum length the
              // writer would refuse it.
              ++i;
            }
          }
          v.Wide.push_back(unit);
        }
        break;
      }
      case Kind::RAW: {
        // Now and then longer than the 32 KB block buffer, so the leaf crosses it.
        const size_t n = R.Chance(10) ? 32768 + R.Below(70000) : R.Below(64);
        v.Raw = R.Bytes(n);
        break;
      }
      default: break;
    }
    return v;
  }

  // A micro chunk: small values, or one Raw that fills it to 255 bytes.
  Value Micro(bool typed) {
    Value v;
    v.K = Kind::MICRO;
    v.MicroID = uint8_t(R.Below(256));
    if (R.Chance(25)) {
      Value raw;
      raw.K = Kind::RAW;
      // In a typed file 5 bytes of the micro chunk are kept free for what goes with the Raw
      // besides its data: 250 + 5 = 255. Untyped, the data alone takes the 255.
      raw.Raw = R.Bytes(typed ? MAX_MICRO_CHUNK_SIZE - 5 : MAX_MICRO_CHUNK_SIZE);
      v.Inner.push_back(raw);
      return v;
    }
    // At most 11 values of up to 8 bytes, so 88 bytes of data, which stays well within a micro
    // chunk. A draw of 0 leaves the micro chunk empty.
    for (uint32_t i = 0, n = R.Below(12); i < n; ++i) v.Inner.push_back(Scalar(true));
    return v;
  }

  std::vector<Value> Leaf_Values(bool typed) {
    std::vector<Value> values;
    if (R.Chance(8)) {
      // Many small values: thousands of UInt32.
      Value v;
      v.K = Kind::U32;
      // Up to 12000 values; at 4 bytes each, a run of more than 8192 goes past the 32768-byte
      // block in many small writes, where a long Raw does it in one.
      for (uint32_t i = 0, n = R.Below(12001); i < n; ++i) {
        v.Number = R.Next();
        values.push_back(v);
      }
      return values;
    }
    const uint32_t n = R.Chance(25) ? 0 : R.Below(9);
    for (uint32_t i = 0; i < n; ++i) values.push_back(R.Chance(30) ? Micro(typed) : Scalar(false));
    return values;
  }

  // A shape without a single value: an empty leaf, or a container of one to three of them. As an
  // outermost chunk of a sectioned file it makes a section that has chunks to list but no data
  // bytes.
  Node Empty_Shape() {
    Node node;
    node.ID = R.Next();
    if (R.Chance(50)) {
      for (uint32_t i = 0, n = 1 + R.Below(3); i < n; ++i) {
        Node child;
        child.ID = R.Next();
        node.Children.push_back(child);
      }
    }
    return node;
  }

  // File starts at depth 1, so containers made here sit at depth 1 or 2 and the recursion ends in
  // a leaf at depth 3 at the latest. An Empty_Shape placed at depth 3 can add a fourth level.
  Node Tree(int depth, bool typed) {
    Node node;
    node.ID = R.Next();
    if (depth < 3 && R.Chance(35)) {
      // At least one child: a node without children is a leaf to both the writer and the reader.
      for (uint32_t i = 0, n = 1 + R.Below(4); i < n; ++i)
        node.Children.push_back(R.Chance(20) ? Empty_Shape() : Tree(depth + 1, typed));
    } else {
      node.Values = Leaf_Values(typed);
    }
    return node;
  }

  // 1-5 outermost chunks; empty shapes first, between and last now and then.
  std::vector<Node> File(bool typed) {
    std::vector<Node> top;
    if (R.Chance(40)) top.push_back(Empty_Shape());
    // One to four trees, so the file is never without a chunk. The longest list is an empty shape
    // in front and four trees each followed by one: 1 + 4 * 2 = 9.
    for (uint32_t i = 0, n = 1 + R.Below(4); i < n; ++i) {
      top.push_back(Tree(1, typed));
      if (R.Chance(25)) top.push_back(Empty_Shape());
    }
    return top;
  }

  round_trip::Random R;
  // Must be set before File is called, since values are fitted to XML as they are drawn, not
  // afterwards.
  bool Xml = false;  // only values the XML form carries
};

// Writing ------------------------------------------------------------------------------

bool Write_Value(ChunkFileWriterClass& w, const Value& v) {
  switch (v.K) {
    case Kind::U8: return w.Write_UInt8(uint8_t(v.Number));
    case Kind::I16: return w.Write_Int16(int16_t(uint16_t(v.Number)));
    case Kind::U32: return w.Write_UInt32(uint32_t(v.Number));
    case Kind::I32: return w.Write_Int32(int32_t(uint32_t(v.Number)));
    case Kind::I64: return w.Write_Int64(int64_t(v.Number));
    case Kind::U64: return w.Write_UInt64(v.Number);
    case Kind::FLOAT: {
      float f;
      const uint32_t bits = uint32_t(v.Number);
      // Copies the bits instead of converting the number, so NaN payloads and the sign of zero go
      // into the float as drawn.
      std::memcpy(&f, &bits, 4);
      return w.Write_Float(f);
    }
    case Kind::BOOL: return w.Write_Bool(v.Number != 0);
    case Kind::STRING: return w.Write_String(v.Text);
    case Kind::WSTRING: return w.Write_Wstring(v.Wide);
    case Kind::RAW: return w.Write_Raw(v.Raw.data(), uint32_t(v.Raw.size()));
    case Kind::MICRO: {
      bool ok = w.Open_Micro_Chunk(v.MicroID);
      // The call stands before "&& ok" so that it runs even after a failure; the other way round,
      // one refused value would skip the rest. Likewise the micro chunk is closed whatever
      // happened, which keeps opens and closes paired.
      for (const Value& inner : v.Inner) ok = Write_Value(w, inner) && ok;
      return w.Close_Micro_Chunk() && ok;
    }
  }
  return false;
}

bool Write_Node(ChunkFileWriterClass& w, const Node& node) {
  bool ok = w.Open_Chunk(node.ID);
  for (const Node& child : node.Children) ok = Write_Node(w, child) && ok;
  for (const Value& v : node.Values) ok = Write_Value(w, v) && ok;
  return w.Close_Chunk() && ok;
}

// Every step runs even after one fails, and ok gathers the results; the bytes mean something only
// when ok is true. Finish has to come before Contents, as the writer is still alive when the file
// is read out.
Bytes Write_File(const std::vector<Node>& top, const Form& form, bool& ok) {
  MemoryFileClass file;
  ChunkFileWriterClass w(&file, form.Flags, 6, form.InMemory);
  ok = w.Is_Valid();
  for (const Node& node : top) ok = Write_Node(w, node) && ok;
  ok = w.Finish() && ok;
  return Contents(file);
}

// Reading ------------------------------------------------------------------------------

// Reads one value and compares it with the model; the text names the first difference.
std::string Read_Value(ChunkFileReaderClass& r, const Value& v) {
  // Returns an empty text on a match. Each reader call has to succeed as well as give the right
  // value, since a failed read could leave the initial 0, which may be the value expected.
  switch (v.K) {
    case Kind::U8: {
      uint8_t got = 0;
      if (!r.Read_UInt8(got) || got != uint8_t(v.Number)) return "UInt8";
      return "";
    }
    case Kind::I16: {
      int16_t got = 0;
      if (!r.Read_Int16(got) || got != int16_t(uint16_t(v.Number))) return "Int16";
      return "";
    }
    case Kind::U32: {
      uint32_t got = 0;
      if (!r.Read_UInt32(got) || got != uint32_t(v.Number)) return "UInt32";
      return "";
    }
    case Kind::I32: {
      int32_t got = 0;
      if (!r.Read_Int32(got) || got != int32_t(uint32_t(v.Number))) return "Int32";
      return "";
    }
    case Kind::I64: {
      int64_t got = 0;
      if (!r.Read_Int64(got) || got != int64_t(v.Number)) return "Int64";
      return "";
    }
    case Kind::U64: {
      uint64_t got = 0;
      if (!r.Read_UInt64(got) || got != v.Number) return "UInt64";
      return "";
    }
    case Kind::FLOAT: {
      float got = 0;
      uint32_t bits = 0;
      if (!r.Read_Float(got)) return "Float";
      std::memcpy(&bits, &got, 4);
      // Compared as bits: as floats a NaN would differ from itself, and -0 would pass for 0.
      if (bits != uint32_t(v.Number)) return "Float bits";
      return "";
    }
    case Kind::BOOL: {
      bool got = false;
      if (!r.Read_Bool(got) || got != (v.Number != 0)) return "Bool";
      return "";
    }
    case Kind::STRING: {
      KW_string got;
      if (!r.Read_String(got) || got != v.Text) return "String of " + std::to_string(v.Text.size());
      return "";
    }
    case Kind::WSTRING: {
      KW_wstring got;
      if (!r.Read_Wstring(got) || got != v.Wide) return "Wstring of " + std::to_string(v.Wide.size());
      return "";
    }
    case Kind::RAW: {
      // One byte more than needed, so that an empty Raw still has a valid pointer to pass. The
      // buffer is cut to count before the comparison.
      Bytes got(v.Raw.size() + 1);
      uint32_t count = 0;
      if (!r.Read_Raw(got.data(), uint32_t(v.Raw.size()), &count) || count != v.Raw.size()) return "Raw";
      got.resize(count);
      if (got != v.Raw) return "Raw bytes";
      return "";
    }
    case Kind::MICRO: {
      if (!r.Open_Micro_Chunk() || r.Get_Current_Micro_Chunk_ID() != v.MicroID) return "micro chunk";
      for (const Value& inner : v.Inner)
        if (std::string e = Read_Value(r, inner); !e.empty()) return "in micro chunk: " + e;
      // Asked before the close, while the micro chunk is still the current one; bytes left here
      // mean that more was stored than the model holds.
      if (r.Get_Micro_Chunk_Bytes_Left() != 0) return "micro chunk bytes left";
      if (!r.Close_Micro_Chunk()) return "close micro chunk";
      return "";
    }
  }
  return "kind";
}

// How a chunk is visited: 0 read whole, 1 closed at once, 2 read in part.
std::string Read_Node(ChunkFileReaderClass& r, const Node& node, round_trip::Random* mix,
                      const std::string& path) {
  if (!r.Open_Chunk()) return path + ": Open_Chunk";
  if (r.Get_Current_Chunk_ID() != node.ID) return path + ": id";
  if (r.Is_Current_Chunk_Container() != !node.Children.empty()) return path + ": container";
  // With a mix, about one chunk in four is not read whole: 1 + Below(2) then picks 1 or 2. Without
  // one how stays 0, so the uses of mix below are reached only when it is not null.
  const uint32_t how = mix != nullptr && mix->Below(4) == 0 ? 1 + mix->Below(2) : 0;
  if (!node.Children.empty()) {
    // For a container the size is the number of sub-chunks, not of bytes.
    if (r.Get_Current_Chunk_Size() != node.Children.size()) return path + ": sub-chunk count";
    // A partial visit of 3 children opens 0, 1 or 2 of them, so at least one is left for
    // Close_Chunk to pass over.
    const size_t visit = how == 1 ? 0 : how == 2 ? mix->Below(uint32_t(node.Children.size())) : node.Children.size();
    for (size_t i = 0; i < visit; ++i)
      if (std::string e = Read_Node(r, node.Children[i], mix, path + "/" + std::to_string(i)); !e.empty())
        return e;
    if (how == 0 && r.Open_Chunk()) return path + ": a sub-chunk more than written";
  } else {
    // The + 1 is needed because a leaf may have no values, and it keeps the range from being
    // empty. A partial read may therefore also take in all of the values.
    const size_t visit = how == 1 ? 0 : how == 2 ? mix->Below(uint32_t(node.Values.size()) + 1) : node.Values.size();
    for (size_t i = 0; i < visit; ++i)
      if (std::string e = Read_Value(r, node.Values[i]); !e.empty())
        return path + ": value " + std::to_string(i) + " " + e;
    if (how == 0 && r.Get_Chunk_Bytes_Left() != 0) return path + ": bytes left";
  }
  // After a skip or a partial read this must move past what was not read. An error there shows up
  // in the next chunk opened, whose ID and kind are compared with the model.
  if (!r.Close_Chunk()) return path + ": Close_Chunk";
  return "";
}

// mix null: every chunk read whole.
std::string Read_File(ChunkFileReaderClass& r, const std::vector<Node>& top, round_trip::Random* mix) {
  if (!r.Is_Valid()) return "reader not valid";
  for (size_t i = 0; i < top.size(); ++i)
    if (std::string e = Read_Node(r, top[i], mix, std::to_string(i)); !e.empty()) return e;
  if (r.Open_Chunk()) return "a chunk more than written";
  // Shows that the refused Open_Chunk above did not leave a level open.
  if (r.Get_Depth() != 0) return "depth at the end";
  return "";
}

// Builds a new file and reader for each pass, so a second read of the same bytes starts from the
// beginning with no state from the first.
std::string Read_Bytes(const Bytes& bytes, const std::vector<Node>& top, round_trip::Random* mix) {
  MemoryFileClass file("round-trip.chk");
  file.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
  ChunkFileReaderClass r(&file);
  return Read_File(r, top, mix);
}

TEST(ChunkFileRoundTripSuite, RandomTreesReadBackInEveryForm) {
  const std::vector<Form> forms = All_Forms();
  for (const uint32_t seed : round_trip::Seeds(20)) {
    Generator gen(seed);
    // Both trees are drawn once, in a fixed order, before the loop over forms, so a seed stands
    // for the same pair in each form. Two are needed because a micro chunk filled to 255 bytes for
    // an untyped file has no room for the 5 bytes a typed one adds.
    const std::vector<Node> typed_tree = gen.File(true);
    const std::vector<Node> untyped_tree = gen.File(false);
    // A generator of its own, so the draws made while reading don't alter the trees. It runs on
    // from form to form, which gives each form a different pattern of skips.
    round_trip::Random mix(seed ^ 0x5EEDu);
    for (const Form& form : forms) {
      const bool typed = (form.Flags & CHUNK_FLAG_TYPED) != 0;
      const std::vector<Node>& tree = typed ? typed_tree : untyped_tree;
      const std::string where = round_trip::Seed_Text(seed) + ", " + Form_Name(form);
      bool ok = false;
      const Bytes bytes = Write_File(tree, form, ok);
      ASSERT_TRUE(ok) << where << ": the writer refused";
      // Read whole, then in a random mix of reads, partial reads and skips.
      EXPECT_EQ(Read_Bytes(bytes, tree, nullptr), "") << where << ", read whole";
      EXPECT_EQ(Read_Bytes(bytes, tree, &mix), "") << where << ", read and skipped";
      // Both reads of a form are reported, then the test ends, so one fault doesn't repeat its
      // message for each later form and seed.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(ChunkFileRoundTripSuite, CopiesIntoAnotherFormReadBack) {
  const std::vector<Form> forms = All_Forms();
  for (const uint32_t seed : round_trip::Seeds(20)) {
    Generator gen(seed);
    const std::vector<Node> typed_tree = gen.File(true);
    const std::vector<Node> untyped_tree = gen.File(false);
    round_trip::Random pick(seed * 7 + 1);
    for (const Form& from : forms) {
      Form to = forms[pick.Below(uint32_t(forms.size()))];
      const bool typed = (from.Flags & CHUNK_FLAG_TYPED) != 0;
      // An untyped file copies untyped only, and its bytes as they are: in its own order.
      if (!typed)
        to.Flags = (to.Flags & ~uint32_t(CHUNK_FLAG_TYPED | CHUNK_FLAG_BIG_ENDIAN)) |
                   (from.Flags & CHUNK_FLAG_BIG_ENDIAN);
      // Chosen by the source form. A typed source may be copied to an untyped target, and its
      // micro chunks, drawn with the 5 bytes to spare, fit in either.
      const std::vector<Node>& tree = typed ? typed_tree : untyped_tree;
      const std::string where =
          round_trip::Seed_Text(seed) + ", " + Form_Name(from) + "-> " + Form_Name(to);
      bool ok = false;
      const Bytes bytes = Write_File(tree, from, ok);
      ASSERT_TRUE(ok) << where;
      MemoryFileClass source("source.chk");
      source.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
      ChunkFileReaderClass reader(&source);
      MemoryFileClass copy;
      {
        ChunkFileWriterClass writer(&copy, to.Flags, 6, to.InMemory);
        ASSERT_TRUE(Copy_Chunk_File(writer, reader)) << where;
        ASSERT_TRUE(writer.Finish()) << where;
      }
      // Checked against the model and not against the source's bytes, which differ between forms
      // even when the contents agree. The writer is already destroyed by now, so the copy is
      // complete.
      EXPECT_EQ(Read_Bytes(Contents(copy), tree, nullptr), "") << where;
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// The XML form (encoding 2) of random trees of the values it carries: strings without
// NUL, wide strings without lone surrogates, floats its six decimals hold exactly; read
// whole and in a mix of reads and skips, and copied from XML into a binary form.
TEST(ChunkFileRoundTripSuite, RandomTreesReadBackFromTheXMLForm) {
  const std::vector<Form> forms = All_Forms();
  for (const uint32_t seed : round_trip::Seeds(12)) {
    Generator gen(seed);
    gen.Xml = true;
    // Drawn as typed because the copy below goes to a typed form, where a full micro chunk needs
    // its 5 spare bytes.
    const std::vector<Node> tree = gen.File(true);
    const std::string where = round_trip::Seed_Text(seed) + ", XML";
    bool ok = false;
    const Bytes bytes = Write_File(tree, Form{CHUNK_ENCODING_XML, false}, ok);
    ASSERT_TRUE(ok) << where << ": the writer refused";
    round_trip::Random mix(seed ^ 0x5EEDu);
    EXPECT_EQ(Read_Bytes(bytes, tree, nullptr), "") << where << ", read whole";
    EXPECT_EQ(Read_Bytes(bytes, tree, &mix), "") << where << ", read and skipped";
    // Drawn from mix after the reads above, so the target depends on how many draws they made; the
    // seed still fixes it.
    Form to = forms[mix.Below(uint32_t(forms.size()))];
    to.Flags |= CHUNK_FLAG_TYPED;
    MemoryFileClass source("source.xml");
    source.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass reader(&source);
    MemoryFileClass copy;
    {
      ChunkFileWriterClass writer(&copy, to.Flags, 6, to.InMemory);
      ASSERT_TRUE(Copy_Chunk_File(writer, reader)) << where << " -> " << Form_Name(to);
      ASSERT_TRUE(writer.Finish()) << where;
    }
    EXPECT_EQ(Read_Bytes(Contents(copy), tree, nullptr), "") << where << " -> " << Form_Name(to);
    if (::testing::Test::HasFailure()) return;
  }
}

// 255 chunks open at once read back; the writer refuses one more and the file is as
// if it had not been asked.
TEST(ChunkFileRoundTripSuite, OpenChunksAtTheBoundReadBackAndOnePastIsRefused) {
  for (const Form& form : All_Forms()) {
    const std::string where = Form_Name(form);
    MemoryFileClass file;
    {
      ChunkFileWriterClass w(&file, form.Flags, 6, form.InMemory);
      // Each chunk's ID is its depth, counted from 0, so the reader below can tell at which level
      // it stands.
      for (int32_t i = 0; i < MAX_OPEN_CHUNKS; ++i) ASSERT_TRUE(w.Open_Chunk(uint32_t(i))) << where;
      EXPECT_FALSE(w.Open_Chunk(9999)) << where;
      // Goes into the innermost chunk, the last one opened with success. Reading it back at that
      // level shows that the refused open changed nothing.
      EXPECT_TRUE(w.Write_UInt32(0xFEEDu)) << where;
      for (int32_t i = 0; i < MAX_OPEN_CHUNKS; ++i) ASSERT_TRUE(w.Close_Chunk()) << where;
      EXPECT_FALSE(w.Close_Chunk()) << where;
      ASSERT_TRUE(w.Finish()) << where;
    }
    const Bytes bytes = Contents(file);
    for (bool skip : {false, true}) {
      MemoryFileClass in("deep.chk");
      in.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
      ChunkFileReaderClass r(&in);
      ASSERT_TRUE(r.Is_Valid()) << where;
      // The skipping pass opens 7 levels and closes them again, so the reader must pass over the
      // 248 chunks nested deeper without their ever being opened.
      const int32_t open = skip ? 7 : MAX_OPEN_CHUNKS;
      for (int32_t i = 0; i < open; ++i) {
        ASSERT_TRUE(r.Open_Chunk()) << where << " " << i;
        ASSERT_EQ(r.Get_Current_Chunk_ID(), uint32_t(i)) << where;
      }
      if (!skip) {
        uint32_t value = 0;
        EXPECT_TRUE(r.Read_UInt32(value)) << where;
        EXPECT_EQ(value, 0xFEEDu) << where;
      }
      for (int32_t i = 0; i < open; ++i) ASSERT_TRUE(r.Close_Chunk()) << where;
      // Only one outermost chunk was written, so after the last close the reader must be at the
      // end of the file, also when most of it was skipped.
      EXPECT_FALSE(r.Open_Chunk()) << where;
    }
  }
}

// Strings at their bound read back; one unit past is refused with nothing written.
TEST(ChunkFileRoundTripSuite, StringsAtTheBoundReadBackAndOnePastIsRefused) {
  for (const Form& form : All_Forms()) {
    const std::string where = Form_Name(form);
    const KW_string text(MAX_CHUNK_STRING_LENGTH, 'q');
    // The two bytes of this unit differ, so a wrong byte order would show: swapped it would read
    // 0x2D4E.
    const KW_wstring wide(MAX_CHUNK_STRING_LENGTH, u'\x4E2D');
    MemoryFileClass file;
    {
      ChunkFileWriterClass w(&file, form.Flags, 6, form.InMemory);
      ASSERT_TRUE(w.Open_Chunk(1)) << where;
      // The refused strings come before the good ones, so a length or a unit left behind by them
      // would be what Read_String meets first.
      EXPECT_FALSE(w.Write_String(KW_string(MAX_CHUNK_STRING_LENGTH + 1, 'q'))) << where;
      EXPECT_FALSE(w.Write_Wstring(KW_wstring(MAX_CHUNK_STRING_LENGTH + 1, u'w'))) << where;
      EXPECT_TRUE(w.Write_String(text)) << where;
      EXPECT_TRUE(w.Write_Wstring(wide)) << where;
      ASSERT_TRUE(w.Close_Chunk()) << where;
      ASSERT_TRUE(w.Finish()) << where;
    }
    const Bytes bytes = Contents(file);
    MemoryFileClass in("strings.chk");
    in.Copy_From_Buffer(bytes.data(), uint32_t(bytes.size()));
    ChunkFileReaderClass r(&in);
    ASSERT_TRUE(r.Open_Chunk()) << where;
    KW_string got;
    KW_wstring got_wide;
    EXPECT_TRUE(r.Read_String(got)) << where;
    // Compared inside EXPECT_TRUE, so a failure doesn't print two strings of 65,535 units.
    EXPECT_TRUE(got == text) << where;
    EXPECT_TRUE(r.Read_Wstring(got_wide)) << where;
    EXPECT_TRUE(got_wide == wide) << where;
    // Together with the two reads this accounts for the whole chunk: nothing of the refused
    // strings lies behind the good ones either.
    EXPECT_EQ(r.Get_Chunk_Bytes_Left(), 0u) << where;
  }
}

}  // namespace chunk_round_trip_suite
