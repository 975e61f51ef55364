// Seeds of the terrain-editor block target (TerrainEditorBlock), written by
// TerrainEditorMsg::Write_Block: empty texts, short ones, the longest (255 bytes each),
// vectors of zeros, ordinary values and extreme floats. The target's first byte picks
// the block's kind (odd: the editor's id); a few seeds carry the other kind.
#include <cstdint>
#include <limits>
#include <string>

#include "KWCore/TerrainEditorMsg.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

void Blocks(Output& out) {
  const std::string target = "TerrainEditorBlock";
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::string longest(TerrainEditorMsg::TEXT_SIZE - 1, 'T');
  struct Layout {
    const char* Name;
    std::string Object_Type, Second_Text;
    TerrainEditorVector First, Second;
    uint8_t Kind;
  };
  const Layout layouts[] = {
      {"empty", "", "", {}, {}, 1},
      {"object-only", "Tree_Oak", "", {1.0f, 2.0f, 3.0f}, {}, 1},
      {"both-texts", "Spawn_Point", "team=2 name=north", {-10.5f, 0.0f, 4096.0f}, {0.0f, 1.0f, 0.0f}, 1},
      {"longest-texts", longest, std::string(TerrainEditorMsg::TEXT_SIZE - 1, 'S'), {1e30f, -1e30f, 1e-30f},
       {inf, -inf, nan}, 1},
      {"longest-object", longest, "x", {0.5f, 0.25f, 0.125f}, {}, 1},
      {"other-kind", "Rock", "moss", {7.0f, 8.0f, 9.0f}, {1.0f, 1.0f, 1.0f}, 0},
  };
  for (const Layout& layout : layouts) {
    const TerrainEditorMsg message(layout.Object_Type.c_str(), layout.Second_Text.c_str(), layout.First,
                                   layout.Second);
    uint8_t block[TerrainEditorMsg::BLOCK_SIZE];
    message.Write_Block(block);
    Bytes bytes{layout.Kind};
    bytes.insert(bytes.end(), block, block + sizeof block);
    out.Add(target, layout.Name, bytes, message.Is_Sendable());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  Blocks(out);
  return out.Finish("terrain editor blocks");
}
