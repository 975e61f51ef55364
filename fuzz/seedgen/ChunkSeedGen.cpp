// Seeds of the targets that read plain chunk files (ChunkReader, ParameterListLoad,
// RangeLoad, MTMaskLoad, SHColorRead), written by the chunk writer and the savers of the
// library: every value kind in leaves and in micro chunks, nesting, counts of 0, 1 and
// many, every binary form (byte order, typed, zlib, sectioned) and XML.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KWCore/NameTable.h"
#include "KWFile/BitStream.h"
#include "KWFile/ChunkFileCopy.h"
#include "KWFile/MTMask.h"
#include "KWFile/ParameterList.h"
#include "KWMath/Range.h"
#include "KWMath/SphericalHarmonics.h"
#include "driver/FuzzParameterList.h"
#include "seedgen/ChunkValues.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;
using ChunkFile::ChunkFileWriterClass;
void Chunk_Reader(Output& out) {
  const std::string target = "ChunkReader";
  const std::vector<Value> values = Values();
  // Every value kind straight in one leaf.
  Add_Chunk_Seed_All_Forms(out, target, "values-in-leaf", [&](Writer& w) {
    return Leaf(w, 3, [&] {
      bool ok = true;
      for (const Value& v : values) ok = v(w) && ok;
      return ok;
    });
  });
  // Every value kind in a micro chunk of its own (ids 0..n), then a long Raw after them.
  Add_Chunk_Seed_All_Forms(out, target, "values-in-micro-chunks", [&](Writer& w) {
    return Leaf(w, 5, [&] {
      bool ok = true;
      for (size_t i = 0; i < values.size(); ++i) ok = Micro(w, uint8_t(i), [&] { return values[i](w); }) && ok;
      return ok;
    });
  });
  size_t form = 0;
  auto next_form = [&]() -> const Form& { return FORMS[form++ % FORM_COUNT]; };
  // Counts of chunks: none, one empty leaf, one empty container, one empty micro chunk.
  Add_Chunk_Seed(out, target, "no-chunks", next_form(), [](Writer&) { return true; });
  for (const Form& f : FORMS) {
    if (f.Flags & ZLIB) continue;
    Add_Chunk_Seed(out, target, "empty-leaf", f, [](Writer& w) { return Leaf(w, 0, [] { return true; }); });
  }
  Add_Chunk_Seed(out, target, "empty-container", next_form(), [](Writer& w) {
    return Container(w, 1, [&] { return Container(w, 2, [] { return true; }); });
  });
  // A first section that holds no data bytes, then sections with values: in encoding 1
  // the first section's stored data is the deflate stream's header and nothing else.
  const Form zlib_sectioned[] = {
      {"sectioned-zlib", SECTIONED | ZLIB},
      {"sectioned-zlib-typed", SECTIONED | ZLIB | TYPED},
      {"sectioned-zlib-typed-big", SECTIONED | ZLIB | TYPED | BIG},
  };
  for (const Form& f : zlib_sectioned) {
    for (bool container : {false, true}) {
      for (bool micro : {false, true}) {
        const std::string layout = std::string("empty-first-section-") + (container ? "container" : "leaf") +
                                   (micro ? "-micro" : "-plain");
        Add_Chunk_Seed(out, target, layout, f, [&](Writer& w) {
          bool ok = container ? Container(w, 1, [&] { return Leaf(w, 2, [] { return true; }); })
                              : Leaf(w, 1, [] { return true; });
          for (uint32_t id : {3u, 5u}) {
            ok = Leaf(w, id, [&] {
                   if (!micro) return w.Write_UInt32(id * 2 + 1) && w.Write_UInt32(id * 2 + 2);
                   return Micro(w, 5, [&] { return w.Write_UInt32(id * 2 + 1); }) &&
                          Micro(w, 6, [&] { return w.Write_UInt32(id * 2 + 2); });
                 }) && ok;
            if (id == 3) ok = Leaf(w, 4, [] { return true; }) && ok;
          }
          return ok;
        });
      }
    }
  }
  Add_Chunk_Seed(out, target, "empty-micro-chunk", next_form(), [](Writer& w) {
    return Leaf(w, 4, [&] { return Micro(w, 0, [] { return true; }) && Micro(w, 255, [] { return true; }); });
  });
  // A micro chunk filled to its limit.
  Add_Chunk_Seed(out, target, "full-micro-chunk", next_form(), [](Writer& w) {
    return Leaf(w, 4, [&] {
      return Micro(w, 9, [&] {
        bool ok = true;
        const uint32_t per = (w.Is_Typed() ? 5u : 4u);
        for (uint32_t i = 0; i + per <= ChunkFile::MAX_MICRO_CHUNK_SIZE; i += per) ok = w.Write_UInt32(i) && ok;
        return ok;
      });
    });
  });
  // Nesting: containers three deep with leaves beside them at every level, ids
  // repeated among siblings.
  for (int i = 0; i < 3; ++i) {
    Add_Chunk_Seed(out, target, "nested", next_form(), [&](Writer& w) {
      std::function<bool(int)> level = [&](int depth) -> bool {
        bool ok = Leaf(w, uint32_t(depth), [&] { return w.Write_Int32(depth) && w.Write_String("leaf"); });
        if (depth < 3) {
          ok = Container(w, 0x100u + uint32_t(depth), [&] { return level(depth + 1); }) && ok;
          ok = Container(w, 0x100u + uint32_t(depth), [&] { return level(depth + 1); }) && ok;
        }
        return Leaf(w, uint32_t(depth), [&] { return Micro(w, 1, [&] { return w.Write_Float(1.0f); }); }) && ok;
      };
      return level(0);
    });
  }
  // Depth at the reader's limit: 255 open chunks.
  Add_Chunk_Seed(out, target, "deep", next_form(), [](Writer& w) {
    std::function<bool(int)> down = [&](int depth) -> bool {
      if (depth == ChunkFile::MAX_CHUNK_DEPTH - 2) return Leaf(w, 7, [&] { return w.Write_Int32(depth); });
      return Container(w, uint32_t(depth), [&] { return down(depth + 1); });
    };
    return down(0);
  });
  // Many siblings: leaves and micro chunks.
  Add_Chunk_Seed(out, target, "many-leaves", next_form(), [](Writer& w) {
    bool ok = true;
    for (uint32_t i = 0; i < 100; ++i) ok = Leaf(w, i % 7, [&] { return w.Write_UInt8(uint8_t(i)); }) && ok;
    return ok;
  });
  Add_Chunk_Seed(out, target, "many-micro-chunks", next_form(), [](Writer& w) {
    return Leaf(w, 2, [&] {
      bool ok = true;
      for (uint32_t i = 0; i < 100; ++i) ok = Micro(w, uint8_t(i % 5), [&] { return w.Write_Int16(int16_t(i)); }) && ok;
      return ok;
    });
  });
  // Pointers: micro chunk 0 holds an object's key, micro chunk 1 a reference; an extra
  // byte flips the size's parity (the target picks the object type by it).
  Add_Chunk_Seed_All_Forms(out, target, "pointers", [](Writer& w) {
    bool ok = true;
    for (uint32_t i = 0; i < 4; ++i) {
      ok = Leaf(w, i, [&] {
        bool leaf_ok = Micro(w, 0, [&] { return w.Write_Pointer(uint32_t(10 + i)) && (i % 2 == 0 || w.Write_UInt8(0)); });
        for (uint32_t k = 0; k < 3; ++k)
          leaf_ok = Micro(w, 1, [&] { return w.Write_Pointer(uint32_t(10 + (i + k) % 5)) && (k % 2 == 0 || w.Write_UInt8(0)); }) && leaf_ok;
        return leaf_ok;
      }) && ok;
    }
    return Container(w, 9, [&] { return Leaf(w, 1, [&] { return Micro(w, 1, [&] { return w.Write_Pointer(nullptr); }); }); }) && ok;
  });
  // The shared savers: pairs and int64 pairs.
  Add_Chunk_Seed(out, target, "pair-vector", next_form(), [](Writer& w) {
    ChunkFile::UInt32PairVector pairs = {{1, 2}, {0xFFFFFFFFu, 0}, {7, 7}};
    return ChunkFile::Save_UInt32_Pair_Vector(pairs, w) &&
           Leaf(w, 1, [&] { return ChunkFile::Write_Int64_Pair_Micro_Chunk(w, 3, INT64_MIN, INT64_MAX); });
  });
  // A string at the length limit.
  Add_Chunk_Seed(out, target, "long-string", next_form(), [](Writer& w) {
    return Leaf(w, 6, [&] { return w.Write_String(KW_string(4000, 's')) && w.Write_Wstring(KW_wstring(300, u'w')); });
  });
}

void Parameter_List(Output& out) {
  using namespace fuzz_parameters;
  const std::string target = "ParameterListLoad";
  struct Layout {
    const char* Name;
    int32_t Count;
    float Scale;
    const char* Texture;
  };
  const Layout layouts[] = {{"zero", 0, 0.0f, ""}, {"values", -7, 2.5f, "textures/stone.tga"}};
  for (const Layout& layout : layouts) {
    Add_Chunk_Seed_All_Forms(out, target, layout.Name, [&](Writer& w) {
      IntParameter count;
      FloatParameter scale;
      StringParameter texture;
      count.Value = layout.Count;
      scale.Value = layout.Scale;
      texture.Value = layout.Texture;
      ParameterListClass list;
      list.Add_Parameter(&count);
      list.Add_Parameter(&scale);
      list.Add_Parameter(&texture);
      return list.Save(w);
    });
  }
  // One parameter only, and the same list saved twice (ids repeated).
  Add_Chunk_Seed(out, target, "one", FORMS[2], [](Writer& w) {
    StringParameter texture;
    texture.Value = "only";
    ParameterListClass list;
    list.Add_Parameter(&texture);
    return list.Save(w);
  });
  Add_Chunk_Seed(out, target, "twice", FORMS[5], [](Writer& w) {
    IntParameter count;
    FloatParameter scale;
    ParameterListClass list;
    list.Add_Parameter(&count);
    list.Add_Parameter(&scale);
    return list.Save(w) && list.Save(w);
  });
}

void Ranges(Output& out) {
  const std::string target = "RangeLoad";
  Add_Chunk_Seed_All_Forms(out, target, "one", [](Writer& w) { return RangeClass(-5, 12).Save(w); });
  Add_Chunk_Seed(out, target, "empty-range", FORMS[3], [](Writer& w) { return RangeClass().Save(w); });
  Add_Chunk_Seed(out, target, "many", FORMS[8], [](Writer& w) {
    bool ok = true;
    for (int32_t i = 0; i < 20; ++i) ok = RangeClass(INT32_MIN + i, INT32_MAX - i).Save(w) && ok;
    return ok;
  });
  // Ranges among other chunks, and inside a container.
  Add_Chunk_Seed(out, target, "among-others", FORMS[1], [](Writer& w) {
    return Leaf(w, 5, [&] { return w.Write_Int32(1); }) && RangeClass(1, 2).Save(w) &&
           Container(w, 0, [&] { return RangeClass(3, 4).Save(w); }) && RangeClass(5, 6).Save(w);
  });
}

void Masks(Output& out) {
  const std::string target = "MTMaskLoad";
  MTMaskClass small;
  small.Width = 13;
  small.Height = 5;
  small.Bits.Resize(65, false);
  for (int32_t i = 0; i < 65; i += 3) small.Bits.Set_Bit(i, true);
  Add_Chunk_Seed_All_Forms(out, target, "small", [&](Writer& w) { return small.Save(w); });
  MTMaskClass empty;
  Add_Chunk_Seed(out, target, "empty", FORMS[2], [&](Writer& w) { return empty.Save(w); });
  MTMaskClass one;
  one.Width = 1;
  one.Height = 1;
  one.Bits.Resize(1, true);
  Add_Chunk_Seed(out, target, "one-bit", FORMS[7], [&](Writer& w) { return one.Save(w); });
  // Bits before dimensions, and two masks one after the other.
  Add_Chunk_Seed(out, target, "bits-first", FORMS[3], [&](Writer& w) {
    return Leaf(w, MTMASK_CHUNK_BITS, [&] { return w.Write_Raw("\xFF\x0F", 2); }) && small.Save(w);
  });
  Add_Chunk_Seed(out, target, "twice", FORMS[4], [&](Writer& w) { return one.Save(w) && small.Save(w); });
}

void SH_Colours(Output& out) {
  const std::string target = "SHColorRead";
  SHColor9 colour;
  colour.Reset();
  colour.Add_Directional_Light(Vector3(0, 0, 1), Vector3(1, 0.5f, 0.25f), 2.0f);
  auto one = [&](Writer& w) { return Leaf(w, 0, [&] { return colour.Write(w); }); };
  Add_Chunk_Seed_All_Forms(out, target, "one", one);
  Add_Chunk_Seed(out, target, "many", FORMS[6], [&](Writer& w) {
    bool ok = true;
    for (uint32_t i = 0; i < 6; ++i) ok = Leaf(w, i, [&] { return colour.Write(w); }) && ok;
    return ok;
  });
  Add_Chunk_Seed(out, target, "empty-chunk", FORMS[2], [&](Writer& w) { return Leaf(w, 0, [] { return true; }) && one(w); });
  Add_Chunk_Seed(out, target, "in-container", FORMS[5], [&](Writer& w) { return Container(w, 1, [&] { return one(w); }); });
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  Chunk_Reader(out);
  Parameter_List(out);
  Ranges(out);
  Masks(out);
  SH_Colours(out);
  return out.Finish("chunk files");
}
