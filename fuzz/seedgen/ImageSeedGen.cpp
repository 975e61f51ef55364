// Seeds of the picture targets, written by the library's own writers.
// TGAImage (Write_TGA_File): uncompressed and run-length encoded, 24 and 32 bits, rows
// bottom-up and top-down (with alpha bits in the descriptor), 1 x 1, small pictures,
// rows of runs, literals and both, rows longer than one packet, the widest row, and
// depths the reader refuses (8 and 16 bits uncompressed).
// RGBE (RGBE_Write_Header, RGBE_Write_Pixels_RLE): every header line kind (program
// type, gamma, exposure, none), flat scanlines (widths below and above the encoded
// range) and encoded ones (runs, literals, the narrowest and widest encoded widths),
// values from black to the largest the format holds, and sizes at the reader's
// maximum and one row past it (header only).
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "KWData/RGBE.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/TGAWriter.h"
#include "seedgen/SeedGen.h"

namespace {

using namespace seedgen;

Bytes File_Bytes(MemoryFileClass& file) {
  const uint8_t* data = file.Get_Buffer();
  return data == nullptr ? Bytes() : Bytes(data, data + file.Size());
}

// Pixel patterns of a picture of width x height x bytes.
enum class Pattern { SOLID, GRADIENT, MIXED };

Bytes Pixels(uint32_t width, uint32_t height, uint32_t bytes, Pattern pattern) {
  Bytes pixels(size_t(width) * height * bytes);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t(y) * width + x) * bytes];
      for (uint32_t c = 0; c < bytes; ++c) {
        switch (pattern) {
          case Pattern::SOLID:
            p[c] = uint8_t(0x40 + 0x30 * c);
            break;
          case Pattern::GRADIENT:
            p[c] = uint8_t(x * 7 + y * 13 + c * 31);
            break;
          case Pattern::MIXED:  // runs of 5 equal pixels, then 3 different ones
            p[c] = (x % 8) < 5 ? uint8_t(0x10 * (y + 1) + c) : uint8_t(x * 17 + c);
            break;
        }
      }
    }
  }
  return pixels;
}

void Targa(Output& out) {
  const std::string target = "TGAImage";
  struct Layout {
    const char* Name;
    uint16_t Width, Height;
    Pattern Fill;
  };
  const Layout layouts[] = {
      {"1x1", 1, 1, Pattern::SOLID},
      {"solid-5x3", 5, 3, Pattern::SOLID},
      {"gradient-6x4", 6, 4, Pattern::GRADIENT},
      {"mixed-16x3", 16, 3, Pattern::MIXED},
      {"solid-130x2", 130, 2, Pattern::SOLID},        // a run longer than one packet
      {"gradient-130x1", 130, 1, Pattern::GRADIENT},  // a literal longer than one packet
  };
  struct Kind {
    const char* Name;
    uint8_t Depth;
    uint8_t Descriptor;
    bool Compressed;
  };
  const Kind kinds[] = {
      {"24-bottom-up", 24, 0x00, false},
      {"32-bottom-up", 32, 0x08, false},
      {"24-top-down", 24, 0x20, false},
      {"32-top-down", 32, 0x28, false},
      {"rle-24-bottom-up", 24, 0x00, true},
      {"rle-32-bottom-up", 32, 0x08, true},
      {"rle-24-top-down", 24, 0x20, true},
      {"rle-32-top-down", 32, 0x28, true},
  };
  auto add = [&](const std::string& name, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor,
                 bool compressed, const Bytes& pixels) {
    MemoryFileClass file("SEED.TGA");
    TGAImageHeaderStruct header;
    header.Width = width;
    header.Height = height;
    header.PixelDepth = depth;
    header.ImageDescriptor = descriptor;
    header.PixelByteCount = uint32_t(pixels.size());
    const bool ok = Write_TGA_File(file, header, pixels.data(), compressed);
    out.Add(target, name, File_Bytes(file), ok);
  };
  for (const Layout& layout : layouts) {
    for (const Kind& kind : kinds) {
      const Bytes pixels = Pixels(layout.Width, layout.Height, kind.Depth / 8u, layout.Fill);
      add(std::string(layout.Name) + "-" + kind.Name, layout.Width, layout.Height, kind.Depth, kind.Descriptor,
          kind.Compressed, pixels);
    }
  }
  // The widest rows, run-length encoded (one colour: a few KB).
  add("widest-rle-24", 0xFFFF, 2, 24, 0x00, true, Pixels(0xFFFF, 2, 3, Pattern::SOLID));
  add("widest-rle-32-top-down", 0xFFFF, 1, 32, 0x28, true, Pixels(0xFFFF, 1, 4, Pattern::SOLID));
  // Depths the writer takes uncompressed and the reader refuses.
  add("depth-8", 4, 2, 8, 0x00, false, Pixels(4, 2, 1, Pattern::GRADIENT));
  add("depth-16", 4, 2, 16, 0x20, false, Pixels(4, 2, 2, Pattern::GRADIENT));
}

std::vector<float> Values(int32_t width, int32_t height, int kind) {
  std::vector<float> values(size_t(width) * size_t(height) * 3);
  for (size_t i = 0; i < values.size(); ++i) {
    const size_t pixel = i / 3;
    switch (kind) {
      case 0:  // one colour: runs only
        values[i] = 0.25f + 0.25f * float(i % 3);
        break;
      case 1:  // every pixel different: literals only
        values[i] = float(pixel % 97) * 0.37f + float(i % 3);
        break;
      case 2:  // runs and literals in turn
        values[i] = (pixel % 10) < 6 ? 1.5f : float(pixel) * 0.01f + float(i % 3);
        break;
      default: {  // black, tiny, huge, past the largest value, infinity, NaN, negative
        const float special[] = {0.0f,
                                 1e-30f,
                                 1e30f,
                                 RGBE_MAX_VALUE,
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN(),
                                 -2.0f};
        values[i] = special[(pixel + i % 3) % (sizeof special / sizeof special[0])];
        break;
      }
    }
  }
  return values;
}

void Radiance(Output& out) {
  const std::string target = "RGBE";
  auto add = [&](const std::string& name, int32_t width, int32_t height, const RGBEHeaderInfo* info, int kind,
                 bool pixels) {
    MemoryFileClass file("SEED.HDR");
    file.Open(1);
    bool ok = RGBE_Write_Header(&file, width, height, info) == RGBE_RETURN_SUCCESS;
    if (pixels) {
      const std::vector<float> values = Values(width, height, kind);
      ok = RGBE_Write_Pixels_RLE(&file, values.data(), width, height) == RGBE_RETURN_SUCCESS && ok;
    }
    file.Close();
    out.Add(target, name, File_Bytes(file), ok);
  };
  struct Header {
    const char* Name;
    int32_t Valid;
    const char* Program;
    float Gamma, Exposure;
  };
  const Header headers[] = {
      {"default", 0, "", 1.0f, 1.0f},
      {"program", RGBE_VALID_PROGRAMTYPE, "RADIANCE", 1.0f, 1.0f},
      {"program-longest", RGBE_VALID_PROGRAMTYPE, "ABCDEFGHIJKLMNO", 1.0f, 1.0f},
      {"gamma", RGBE_VALID_GAMMA, "", 2.2f, 1.0f},
      {"exposure", RGBE_VALID_EXPOSURE, "", 1.0f, 0.5f},
      {"all", RGBE_VALID_PROGRAMTYPE | RGBE_VALID_GAMMA | RGBE_VALID_EXPOSURE, "RGBE", 1.8f, 3e-5f},
  };
  struct Size {
    const char* Name;
    int32_t Width, Height;
  };
  const Size sizes[] = {
      {"1x1", 1, 1},     // flat
      {"7x2", 7, 2},     // flat: one below the encoded widths
      {"8x2", 8, 2},     // the narrowest encoded width
      {"40x3", 40, 3},   // encoded
  };
  const char* kinds[] = {"solid", "literal", "mixed", "special"};
  size_t index = 0;
  for (const Header& header : headers) {
    RGBEHeaderInfo info;
    info.Valid = header.Valid;
    for (size_t i = 0; header.Program[i] != '\0' && i + 1 < sizeof info.Program_Type; ++i)
      info.Program_Type[i] = header.Program[i];
    info.Gamma = header.Gamma;
    info.Exposure = header.Exposure;
    const RGBEHeaderInfo* given = header.Valid == 0 ? nullptr : &info;
    for (const Size& size : sizes) {
      // Each header with each size; the pixel kinds take turns.
      const int kind = int(index++ % 4);
      add(std::string(header.Name) + "-" + size.Name + "-" + kinds[kind], size.Width, size.Height, given, kind,
          true);
    }
  }
  for (int kind = 0; kind < 4; ++kind) add(std::string("64x4-") + kinds[kind], 64, 4, nullptr, kind, true);
  // The widest encoded width, one colour; one past it is flat (256 KB: left out).
  add("widest-encoded-solid", RGBE_MAX_RLE_WIDTH, 1, nullptr, 0, true);
  // The reader's largest size and one row past it, header only.
  add("largest-header-only", 8192, 8192, nullptr, 0, false);
  add("past-largest-header-only", 8192, 8193, nullptr, 0, false);
}

}  // namespace

int main(int argc, char** argv) {
  Output out(argc, argv);
  Targa(out);
  Radiance(out);
  return out.Finish("images");
}
