// TGA image reader (see ImageFile.h).
#include "KWData/ImageFile.h"

#include <cstring>
#include <new>
#include <vector>

#include "KWFile/TGAWriter.h"

namespace {

// Header bytes of the first part.
constexpr size_t TGA_ID_LENGTH = 0;
constexpr size_t TGA_COLOUR_MAP_TYPE = 1;
constexpr size_t TGA_IMAGE_TYPE = 2;
// Low byte of a little-endian pair; the high byte sits at the next index.
constexpr size_t TGA_COLOUR_MAP_LENGTH = 5;
constexpr size_t TGA_COLOUR_MAP_ENTRY_BITS = 7;
// A packet header keeps its pixel count less one in 7 bits, so one packet covers 127 + 1 = 128
// pixels at most.
constexpr uint32_t TGA_MAX_PACKET_PIXELS = 128;

// A count of zero succeeds without touching the file or the buffer. The range test comes before
// the call because Read takes a 32-bit count, and a larger value would be changed by the cast.
bool Read_Exactly(FileClass* file, void* bytes, int64_t count) {
  if (count == 0) return true;
  return count <= INT32_MAX && file->Read(bytes, int32_t(count)) == int32_t(count);
}

// Skips count bytes by reading them; false when fewer arrive.
bool Skip_Bytes(FileClass* file, int64_t count) {
  uint8_t scratch[4096];
  while (count > 0) {
    // 10000 bytes go as parts of 4096, 4096 and 1808.
    const int64_t part = count < int64_t(sizeof scratch) ? count : int64_t(sizeof scratch);
    if (!Read_Exactly(file, scratch, part)) return false;
    count -= part;
  }
  return true;
}

// Gives null instead of throwing when memory runs out, so callers must test the result. The bytes
// are uninitialised, and callers have to fill them all before use.
std::unique_ptr<uint8_t[]> Allocate(uint64_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[bytes]);
}

// Decodes run-length packets from bytes into pixels (count pixels of size bytes each);
// false when a packet runs past the image or the bytes end first.
bool Decode_RLE(const uint8_t* bytes, size_t length, uint8_t* pixels, uint64_t count, uint32_t size) {
  const uint8_t* end = bytes + length;
  uint64_t done = 0;
  while (done < count) {
    if (bytes == end) return false;
    const uint8_t packet = *bytes++;
    const uint32_t run = (packet & 0x7F) + 1u;
    // Cannot wrap, since done is below count inside the loop. It must come before the writes
    // below, which trust run.
    if (run > count - done) return false;
    uint8_t* out = pixels + done * size;
    // With the high bit set, one stored pixel is repeated: 0x83 means 4 copies of the next pixel.
    // With it clear, the pixels follow one by one: 0x02 means 3 stored pixels.
    if (packet & 0x80) {
      if (size_t(end - bytes) < size) return false;
      if (size == 3) {
        for (uint32_t i = 0; i < run; ++i, out += 3) out[0] = bytes[0], out[1] = bytes[1], out[2] = bytes[2];
      } else {
        for (uint32_t i = 0; i < run; ++i, out += size) std::memcpy(out, bytes, size);
      }
      bytes += size;
    } else {
      const size_t raw = size_t(run) * size;
      // Compares with the bytes left rather than moving the pointer first, so that no pointer past
      // the end is formed.
      if (size_t(end - bytes) < raw) return false;
      std::memcpy(out, bytes, raw);
      bytes += raw;
    }
    done += run;
  }
  return true;
}

// Puts Width, Height and the byte counts back as they were unless the load is kept, so
// that after a failed full load they still describe the Data kept.
class GeometryKeeper {
 public:
  // Must be built before Read_Header_End changes the fields, since it copies the values it may
  // have to restore.
  explicit GeometryKeeper(ImageFileClass& image)
      : Image(image),
        Width(image.Width),
        Height(image.Height),
        Bytes(image.Bytes_Per_Pixel),
        Source_Bytes(image.Source_Bytes_Per_Pixel) {}
  ~GeometryKeeper() {
    if (Kept) return;
    Image.Width = Width;
    Image.Height = Height;
    Image.Bytes_Per_Pixel = Bytes;
    Image.Source_Bytes_Per_Pixel = Source_Bytes;
  }
  GeometryKeeper(const GeometryKeeper&) = delete;
  GeometryKeeper& operator=(const GeometryKeeper&) = delete;
  // Returns true so that a reader can accept the new values and report success in one return
  // statement; every other way out restores the old ones.
  bool Keep() {
    Kept = true;
    return true;
  }

 private:
  ImageFileClass& Image;
  uint32_t Width, Height, Bytes, Source_Bytes;
  bool Kept = false;
};

}  // namespace

// Reads from the current position of a file that is already open, without rewinding. The file is
// closed on the way out in either case, even if the caller had opened it.
bool ImageFileClass::Load(FileClass* file, bool force_32_bit, bool header_only) {
  if (file == nullptr) return false;
  if (!file->Is_Open() && !file->Open(FileClass::MODE_READ)) return false;
  uint8_t header[TGA_HEADER_FIRST_PART];
  if (!Read_Exactly(file, header, sizeof header)) {
    file->Close();
    return false;
  }
  bool result = false;
  switch (header[TGA_IMAGE_TYPE]) {
    case TGA_IMAGE_TYPE_RLE_TRUE_COLOUR:
      result = Read_RLE_True_Colour(file, header, force_32_bit, header_only);
      break;
    case TGA_IMAGE_TYPE_TRUE_COLOUR:
      result = Read_True_Colour(file, header, force_32_bit, header_only);
      break;
    case TGA_IMAGE_TYPE_GREY:
      result = Read_Grey(file, header, force_32_bit, header_only);
      break;
    default:  // colour-mapped (1) and every other type
      break;
  }
  file->Close();
  // Reached for failed and unsupported images too, so Name can change while the pixels stay as
  // they were.
  Name = file->Get_Filename();
  return result;
}

bool ImageFileClass::Load_File(const std::string& name, bool force_32_bit, bool header_only) {
  FileClass file(name);
  return Load(&file, force_32_bit, header_only);
}

bool ImageFileClass::Read_Header_End(FileClass* file, bool grey, bool force_32_bit, uint8_t& descriptor) {
  uint8_t end[TGA_HEADER_SECOND_PART];
  if (!Read_Exactly(file, end, sizeof end)) return false;
  // Little-endian: bytes 0x80 and 0x02 give 128 + 512 = 640.
  const uint32_t width = uint32_t(end[0]) | (uint32_t(end[1]) << 8);
  const uint32_t height = uint32_t(end[2]) | (uint32_t(end[3]) << 8);
  const uint32_t depth = end[4];
  if (width == 0 || height == 0) return false;
  if (grey ? depth != 8 : depth != 24 && depth != 32) return false;
  // The fields are set only after all checks have passed. The sizes pair up as source 1 with
  // target 3 or 4, 3 with 3 or 4, and 4 with 4, and Store_Pixels handles just these.
  Width = width;
  Height = height;
  Source_Bytes_Per_Pixel = depth / 8;
  Bytes_Per_Pixel = force_32_bit ? 4 : (grey ? 3 : depth / 8);
  descriptor = end[5];
  return true;
}

// Leaves the file at the first pixel byte and sets remaining to the bytes from there to the end.
// Needs the fields set by Read_Header_End, and rejects impossible sizes before the callers
// allocate anything.
bool ImageFileClass::Prepare_Pixels(FileClass* file, const uint8_t* header, bool run_length, int64_t& remaining) {
  if (!Skip_Bytes(file, header[TGA_ID_LENGTH])) return false;
  // A colour map can be present even though these pixels don't use it, and it lies between the ID
  // and the pixels.
  if (header[TGA_COLOUR_MAP_TYPE] == 1) {
    const uint32_t entries = uint32_t(header[TGA_COLOUR_MAP_LENGTH]) | (uint32_t(header[TGA_COLOUR_MAP_LENGTH + 1]) << 8);
    // Rounds up to whole bytes: 15 bits give 22 / 8 = 2.
    const uint32_t entry_bytes = (uint32_t(header[TGA_COLOUR_MAP_ENTRY_BITS]) + 7) / 8;
    if (!Skip_Bytes(file, int64_t(entries) * entry_bytes)) return false;
  }
  const uint64_t pixels = uint64_t(Width) * Height;
  if (pixels * Bytes_Per_Pixel > IMAGE_FILE_MAX_DATA_BYTES) return false;
  const int32_t size = file->Size(), position = file->Tell();
  if (size < 0 || position < 0 || position > size) return false;
  remaining = int64_t(size) - position;
  if (run_length) {
    // The smallest packet is a header byte and one pixel. At 3 bytes per pixel, 640 x 480 = 307200
    // pixels need at least 2400 packets, or 9600 bytes.
    const uint64_t packets = uint64_t(remaining) / (1u + Source_Bytes_Per_Pixel);
    return pixels <= packets * TGA_MAX_PACKET_PIXELS;
  }
  return pixels * Source_Bytes_Per_Pixel <= uint64_t(remaining);
}

// Data must already hold Width * Height * Bytes_Per_Pixel bytes.
void ImageFileClass::Store_Pixels(const uint8_t* pixels, uint32_t source_bytes, uint8_t descriptor) {
  const bool bottom_up = (descriptor & 0xF0) == 0;
  const size_t source_row = size_t(Width) * source_bytes;
  const size_t target_row = size_t(Width) * Bytes_Per_Pixel;
  for (uint32_t y = 0; y < Height; ++y) {
    // When flipping an image 4 rows high, output row 0 comes from input row 3.
    const uint8_t* in = pixels + size_t(bottom_up ? Height - 1 - y : y) * source_row;
    uint8_t* out = Data.get() + size_t(y) * target_row;
    if (source_bytes == Bytes_Per_Pixel) {
      std::memcpy(out, in, target_row);
    } else if (source_bytes == 1) {
      for (uint32_t x = 0; x < Width; ++x, out += Bytes_Per_Pixel) {
        // A grey value of 200 becomes 200, 200, 200, with 255 as the fourth byte if there is one.
        out[0] = out[1] = out[2] = in[x];
        if (Bytes_Per_Pixel == 4) out[3] = 255;
      }
    } else {  // 3 source bytes into 4
      for (uint32_t x = 0; x < Width; ++x, in += 3, out += 4) {
        out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
      }
    }
  }
}

bool ImageFileClass::Read_Uncompressed(FileClass* file, const uint8_t* header, bool grey, bool force_32_bit,
                                       bool header_only) {
  GeometryKeeper geometry(*this);
  uint8_t descriptor = 0;
  if (!Read_Header_End(file, grey, force_32_bit, descriptor)) return false;
  // Keeps the new sizes but leaves Data alone, so the two need not match afterwards.
  if (header_only) return geometry.Keep();
  int64_t remaining = 0;
  if (!Prepare_Pixels(file, header, false, remaining)) return false;
  const uint64_t bytes = uint64_t(Width) * Height * Source_Bytes_Per_Pixel;
  std::unique_ptr<uint8_t[]> pixels = Allocate(bytes);
  if (pixels == nullptr || !Read_Exactly(file, pixels.get(), int64_t(bytes))) return false;
  // Allocated before Data is replaced, so that running out of memory leaves the previous image
  // whole. Nothing after the move can fail.
  std::unique_ptr<uint8_t[]> data = Allocate(uint64_t(Width) * Height * Bytes_Per_Pixel);
  if (data == nullptr) return false;
  Data = std::move(data);
  Store_Pixels(pixels.get(), Source_Bytes_Per_Pixel, descriptor);
  return geometry.Keep();
}

bool ImageFileClass::Read_True_Colour(FileClass* file, const uint8_t* header, bool force_32_bit, bool header_only) {
  return Read_Uncompressed(file, header, false, force_32_bit, header_only);
}

bool ImageFileClass::Read_Grey(FileClass* file, const uint8_t* header, bool force_32_bit, bool header_only) {
  return Read_Uncompressed(file, header, true, force_32_bit, header_only);
}

bool ImageFileClass::Read_RLE_True_Colour(FileClass* file, const uint8_t* header, bool force_32_bit,
                                          bool header_only) {
  GeometryKeeper geometry(*this);
  uint8_t descriptor = 0;
  if (!Read_Header_End(file, false, force_32_bit, descriptor)) return false;
  if (header_only) return geometry.Keep();
  int64_t remaining = 0;
  if (!Prepare_Pixels(file, header, true, remaining)) return false;
  const uint64_t count = uint64_t(Width) * Height;
  // The packets of this image take at most one header byte per pixel besides the pixels.
  const uint64_t most = count * (1u + Source_Bytes_Per_Pixel);
  // The cap keeps whatever follows the pixels in a long file from being loaded: 640 x 480 at 3
  // bytes reads at most 1228800 bytes.
  const size_t length = size_t(uint64_t(remaining) < most ? uint64_t(remaining) : most);
  std::vector<uint8_t> packets(length);
  if (!Read_Exactly(file, packets.data(), int64_t(length))) return false;
  std::unique_ptr<uint8_t[]> pixels = Allocate(count * Source_Bytes_Per_Pixel);
  // Decode_RLE succeeds only after filling all count pixels, so no uninitialised bytes reach
  // Store_Pixels.
  if (pixels == nullptr || !Decode_RLE(packets.data(), length, pixels.get(), count, Source_Bytes_Per_Pixel))
    return false;
  std::unique_ptr<uint8_t[]> data = Allocate(count * Bytes_Per_Pixel);
  if (data == nullptr) return false;
  Data = std::move(data);
  Store_Pixels(pixels.get(), Source_Bytes_Per_Pixel, descriptor);
  return geometry.Keep();
}
