/*
 * Writes one picture as a TGA header followed by the given pixel bytes or by run-length packets
 * made row by row. The record is checked before the file is opened, so a refused call leaves an
 * existing file as it was. From then on the bytes pass through Write_All, and its result decides
 * whether the next step runs.
 */
#include "KWFile/TGAWriter.h"

#include <cstring>
#include <vector>

namespace {

// A packet byte keeps the count minus one in its low seven bits, so 128 pixels become 127, the
// largest value that fits.
constexpr uint32_t MAX_PACKET_PIXELS = 128;

bool Write_All(FileClass& file, const void* bytes, uint64_t length) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  while (length > 0) {
    // Write takes a signed 32-bit length, so longer data goes out in pieces of at most 1 GiB.
    const int32_t chunk = int32_t(length > 0x40000000u ? 0x40000000u : length);
    if (file.Write(p, chunk) != chunk) return false;
    p += chunk;
    length -= uint64_t(chunk);
  }
  return true;
}

// One row as run-length packets: runs of 2 or more equal pixels become run packets,
// the rest raw packets.
void Encode_Row(const uint8_t* row, uint32_t width, uint32_t pixel_size, std::vector<uint8_t>& out) {
  auto same = [&](uint32_t a, uint32_t b) {
    return std::memcmp(row + size_t(a) * pixel_size, row + size_t(b) * pixel_size, pixel_size) == 0;
  };
  uint32_t x = 0;
  while (x < width) {
    uint32_t run = 1;
    while (x + run < width && run < MAX_PACKET_PIXELS && same(x, x + run)) ++run;
    if (run >= 2) {
      // The top bit marks a run: three equal pixels give 0x82, followed by the pixel once.
      out.push_back(uint8_t(0x80 | (run - 1)));
      out.insert(out.end(), row + size_t(x) * pixel_size, row + size_t(x + 1) * pixel_size);
      x += run;
      continue;
    }
    // Raw pixels up to the next pair of equal ones.
    uint32_t count = 1;
    // Stops before a pixel that equals its successor, leaving that pair to start a run. For A B C
    // C the raw packet holds A and B. The row's last pixel has no successor and joins the raw
    // packet.
    while (x + count < width && count < MAX_PACKET_PIXELS &&
           !(x + count + 1 < width && same(x + count, x + count + 1)))
      ++count;
    out.push_back(uint8_t(count - 1));
    out.insert(out.end(), row + size_t(x) * pixel_size, row + size_t(x + count) * pixel_size);
    x += count;
  }
}

}  // namespace

bool Write_TGA_File(FileClass& file, const TGAImageHeaderStruct& header, const void* pixels,
                    bool compressed) {
  // Computed in 64 bits, since the product of the three fields can exceed 32.
  const uint64_t needed =
      uint64_t(header.Width) * uint64_t(header.Height) * uint64_t(header.PixelDepth) / 8;
  if (uint64_t(header.PixelByteCount) < needed || (needed > 0 && pixels == nullptr)) return false;
  const uint32_t pixel_size = header.PixelDepth / 8u;
  if (compressed && (header.PixelDepth % 8 != 0 || pixel_size == 0)) return false;

  if (!file.Is_Open() && !file.Open(FileClass::MODE_WRITE, false, FileClass::ANY_ARCHIVE))
    return false;

  uint8_t bytes[TGA_HEADER_SIZE] = {};
  bytes[2] = compressed ? TGA_IMAGE_TYPE_RLE_TRUE_COLOUR : TGA_IMAGE_TYPE_TRUE_COLOUR;
  // Low byte first: a width of 300 is stored as 0x2C, 0x01.
  bytes[12] = uint8_t(header.Width);
  bytes[13] = uint8_t(header.Width >> 8);
  bytes[14] = uint8_t(header.Height);
  bytes[15] = uint8_t(header.Height >> 8);
  bytes[16] = header.PixelDepth;
  bytes[17] = header.ImageDescriptor;
  bool ok = Write_All(file, bytes, sizeof bytes);

  if (ok && !compressed) {
    // Writes the full PixelByteCount, including bytes beyond what the dimensions need.
    ok = Write_All(file, pixels, header.PixelByteCount);
  } else if (ok) {
    const auto* source = static_cast<const uint8_t*>(pixels);
    const size_t row_bytes = size_t(header.Width) * pixel_size;
    std::vector<uint8_t> packets;
    for (uint32_t y = 0; ok && y < header.Height; ++y) {
      packets.clear();
      Encode_Row(source + row_bytes * y, header.Width, pixel_size, packets);
      ok = Write_All(file, packets.data(), packets.size());
    }
  }
  // Closes after a failed write too, and a failed close also makes the result false.
  const bool closed = file.Close();
  return ok && closed;
}
