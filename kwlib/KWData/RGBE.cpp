// Radiance RGBE reader and writer (see RGBE.h). The header's numbers are read and
// written in the "C" locale (a decimal comma would make files other programs cannot read).
#include "KWData/RGBE.h"

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "KWFile/FileClass.h"
#include "platform/ScopedCLocale.h"
#include "platform/Types.h"

namespace {

constexpr int32_t HEADER_LINE_SIZE = 128;
// A count byte above 128 means a run of count - 128 equal bytes, so 127 (byte 255) is the longest
// run; 1 to 128 means that many literal bytes follow. The writer looks for runs of at least 4,
// though the reader takes shorter ones.
constexpr int32_t MIN_RUN_LENGTH = 4;
constexpr int32_t MAX_RUN_LENGTH = 127;
constexpr int32_t MAX_LITERAL_LENGTH = 128;

// The line feed belongs to the text, because the reader compares it with a whole line.
const char FORMAT_LINE[] = "FORMAT=32-bit_rle_rgbe\n";

// NaN and negative channels give 0; the rest at most RGBE_MAX_VALUE.
float Clamp_Channel(float value) {
  // The negated comparison also catches NaN, for which value <= 0 would be false.
  if (!(value > 0.0f)) return 0.0f;
  return value > RGBE_MAX_VALUE ? RGBE_MAX_VALUE : value;
}

bool Write_All(FileClass* file, const void* bytes, int32_t count) {
  return file->Write(bytes, count) == count;
}

bool Read_All(FileClass* file, void* bytes, int32_t count) {
  return file->Read(bytes, count) == count;
}

// Parses a decimal int as "%d" does (leading white space, a sign); false when there are
// no digits. Values beyond the int range saturate.
bool Scan_Int(const char*& text, int64_t& value) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' ||
         *text == '\f')
    ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  int64_t magnitude = 0;
  // Digits are still consumed once the value stops growing. Growth ends at 2^40 or above, beyond
  // any 32-bit int, and one more step from below 2^40 stays under 2^44, so the 64-bit value cannot
  // overflow.
  for (; *text >= '0' && *text <= '9'; ++text)
    if (magnitude < (int64_t(1) << 40)) magnitude = magnitude * 10 + (*text - '0');
  value = negative ? -magnitude : magnitude;
  return true;
}

// "-Y %d +X %d": the literal parts match exactly, white space in the pattern matches any
// amount (also none), as scanf does.
bool Scan_Size_Line(const char* line, int64_t& height, int64_t& width) {
  // "-Y 480 +X 640" gives height 480 and width 640. Other axis orders or signs are refused, and
  // text after the width is ignored.
  if (std::strncmp(line, "-Y", 2) != 0) return false;
  line += 2;
  if (!Scan_Int(line, height)) return false;
  while (*line == ' ' || *line == '\t' || *line == '\n' || *line == '\r') ++line;
  if (std::strncmp(line, "+X", 2) != 0) return false;
  line += 2;
  return Scan_Int(line, width);
}

void Pixel_To_Floats(float* out, const uint8_t rgbe[4]) { RGBE_To_Float(out[0], out[1], out[2], rgbe); }

}  // namespace

// The three channels share the exponent of the largest. For (1, 0.5, 0.25) frexp gives mantissa
// 0.5 and exponent 1, so the scale is 128 and the bytes are 128, 64, 32 and 129; RGBE_To_Float
// multiplies by 2^-7 and gets the same three values back.
void Float_To_RGBE(uint8_t rgbe[4], float red, float green, float blue) {
  red = Clamp_Channel(red);
  green = Clamp_Channel(green);
  blue = Clamp_Channel(blue);
  float v = red;
  if (green > v) v = green;
  if (blue > v) v = blue;
  // Too dark to store: exponent byte 0 is what RGBE_To_Float takes for black. Leaving here also
  // keeps v from being 0 in the division below.
  if (v < 1e-32f) {
    rgbe[0] = rgbe[1] = rgbe[2] = rgbe[3] = 0;
    return;
  }
  int exponent = 0;
  const double mantissa = std::frexp(double(v), &exponent);
  // The mantissa is at least 0.5 and below 1, so the largest channel's byte falls in 128 to 255
  // and the others cannot exceed it. The casts cut off fractions.
  const double scale = mantissa * 256.0 / double(v);
  rgbe[0] = uint8_t(double(red) * scale);
  rgbe[1] = uint8_t(double(green) * scale);
  rgbe[2] = uint8_t(double(blue) * scale);
  rgbe[3] = uint8_t(exponent + 128);
}

void RGBE_To_Float(float& red, float& green, float& blue, const uint8_t rgbe[4]) {
  if (rgbe[3] == 0) {
    red = green = blue = 0.0f;
    return;
  }
  // 128 removes the exponent's bias, and 8 more turn the bytes into 256ths.
  const float f = std::ldexp(1.0f, int(rgbe[3]) - (128 + 8));
  red = float(rgbe[0]) * f;
  green = float(rgbe[1]) * f;
  blue = float(rgbe[2]) * f;
}

// Answers failure for every kind, so that callers can report and return in one statement. The read
// and write kinds print the text for errno and ignore message, which may then be null; the other
// kinds print message.
int32_t RGBE_Error(int32_t kind, const char* message) {
  switch (kind) {
    case RGBE_READ_ERROR:
      std::perror("RGBE read error");
      break;
    case RGBE_WRITE_ERROR:
      std::perror("RGBE write error");
      break;
    case RGBE_FORMAT_ERROR:
      std::fprintf(stderr, "RGBE bad file format: %s\n", message);
      break;
    default:
      std::fprintf(stderr, "RGBE error: %s\n", message);
      break;
  }
  return RGBE_RETURN_FAILURE;
}

// Header -------------------------------------------------------------------------------

int32_t RGBE_Write_Header(FileClass* file, int32_t width, int32_t height, const RGBEHeaderInfo* info) {
  if (file == nullptr) return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  char line[HEADER_LINE_SIZE];
  const char* program = "RGBE";
  char program_type[sizeof(RGBEHeaderInfo::Program_Type)];
  if (info != nullptr && (info->Valid & RGBE_VALID_PROGRAMTYPE) != 0) {
    // The record's text may lack its terminator: at most 15 characters.
    std::memcpy(program_type, info->Program_Type, sizeof program_type);
    program_type[sizeof program_type - 1] = '\0';
    program = program_type;
  }
  const ScopedCLocale c_locale;
  // snprintf answers the length the full text would have had, so a cut-off line is written as the
  // 127 characters that line really holds; a negative answer is a formatting error.
  auto write_line = [&](int length) {
    return length >= 0 && Write_All(file, line, length < HEADER_LINE_SIZE ? length : HEADER_LINE_SIZE - 1);
  };
  if (!write_line(std::snprintf(line, sizeof line, "#?%s\n", program)))
    return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  if (info != nullptr && (info->Valid & RGBE_VALID_GAMMA) != 0 &&
      !write_line(std::snprintf(line, sizeof line, "GAMMA=%g\n", double(info->Gamma))))
    return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  if (info != nullptr && (info->Valid & RGBE_VALID_EXPOSURE) != 0 &&
      !write_line(std::snprintf(line, sizeof line, "EXPOSURE=%g\n", double(info->Exposure))))
    return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  // FORMAT_LINE brings its own line feed, so the second one here makes the blank line that
  // RGBE_Read_Header demands next.
  if (!write_line(std::snprintf(line, sizeof line, "%s\n", FORMAT_LINE)))
    return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  if (!write_line(std::snprintf(line, sizeof line, "-Y %d +X %d\n", height, width)))
    return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  return RGBE_RETURN_SUCCESS;
}

namespace {

// Reads the header's lines as FileClass::Read_Line does (CR and NUL dropped, the LF
// kept) within the header's bounds. Answers 1 for a line, 0 at the end of the file with
// nothing read, -1 when the bounds are passed.
class HeaderLineReader {
 public:
  explicit HeaderLineReader(FileClass* file) : File(file) {}

  // Reading byte by byte leaves the file exactly behind the line feed, so after the size line the
  // pixels come next.
  int Next(KW_string& line) {
    line.clear();
    if (Lines == RGBE_HEADER_MAX_LINES) return -1;
    ++Lines;
    // Dropped bytes count too: a last line of nothing but CR or NUL answers 1 with an empty line,
    // which is why the header loop tests for empty as well as for a lone line feed.
    bool any = false;
    for (;;) {
      // Bytes that are dropped use up the limit as well, so a long stretch of NULs still comes to
      // an end.
      if (Bytes == RGBE_HEADER_MAX_BYTES) return -1;
      uint8_t byte = 0;
      if (File->Read(&byte, 1) < 1) break;
      ++Bytes;
      any = true;
      if (byte == 0 || byte == '\r') continue;
      line.push_back(char(byte));
      if (byte == '\n') break;
    }
    return any ? 1 : 0;
  }

 private:
  FileClass* File;
  int32_t Bytes = 0;
  int32_t Lines = 0;
};

}  // namespace

// Expects an optional "#?" line, any number of variable lines, the FORMAT line, a blank line and
// the size line, in that order. On success the file stands at the first pixel. Width and height
// are stored only then, while info is reset at the start and may be partly filled after a failure.
int32_t RGBE_Read_Header(FileClass* file, int32_t* width, int32_t* height, RGBEHeaderInfo* info) {
  if (info != nullptr) *info = RGBEHeaderInfo();
  if (file == nullptr || file->Is_Wide_Text()) return RGBE_Error(RGBE_READ_ERROR, nullptr);
  HeaderLineReader reader(file);
  KW_string line;
  // Each line of the header, or the failure that ends it.
  const auto read_line = [&]() -> bool {
    const int read = reader.Next(line);
    if (read < 0) RGBE_Error(RGBE_FORMAT_ERROR, "header too long");
    if (read == 0) RGBE_Error(RGBE_READ_ERROR, nullptr);
    return read > 0;
  };
  if (!read_line()) return RGBE_RETURN_FAILURE;
  if (line.compare(0, 2, "#?") == 0) {
    if (info != nullptr) {
      info->Valid |= RGBE_VALID_PROGRAMTYPE;
      size_t i = 0;
      // The first bound keeps room for the terminator, the second skips "#?" and stays inside the
      // line: "#?RGBE" and a line feed give "RGBE".
      for (; i + 1 < sizeof info->Program_Type && i + 2 < line.size(); ++i) {
        const char c = line[i + 2];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') break;
        info->Program_Type[i] = c;
      }
      info->Program_Type[i] = '\0';
    }
    if (!read_line()) return RGBE_RETURN_FAILURE;
  }
  for (;;) {
    if (line.empty() || line == "\n") return RGBE_Error(RGBE_FORMAT_ERROR, "no FORMAT specifier found");
    if (line == FORMAT_LINE) break;
    // Lines that are neither a gamma nor an exposure, such as comments, are passed over; a
    // repeated variable replaces the earlier value.
    if (info != nullptr) {
      const ScopedCLocale c_locale;
      float value = 0.0f;
      if (std::sscanf(line.c_str(), "GAMMA=%g", &value) == 1) {
        info->Gamma = value;
        info->Valid |= RGBE_VALID_GAMMA;
      } else if (std::sscanf(line.c_str(), "EXPOSURE=%g", &value) == 1) {
        info->Exposure = value;
        info->Valid |= RGBE_VALID_EXPOSURE;
      }
    }
    if (!read_line()) return RGBE_RETURN_FAILURE;
  }
  // The blank line must follow FORMAT directly, so a variable placed after FORMAT fails the
  // header.
  if (!read_line()) return RGBE_RETURN_FAILURE;
  if (line != "\n") return RGBE_Error(RGBE_FORMAT_ERROR, "missing blank line after FORMAT specifier");
  if (!read_line()) return RGBE_RETURN_FAILURE;
  int64_t h = 0;
  int64_t w = 0;
  if (!Scan_Size_Line(line.c_str(), h, w))
    return RGBE_Error(RGBE_FORMAT_ERROR, "missing image size specifier");
  // The tests run from left to right, so the product is formed only from two positive sides that
  // are each within the limit.
  if (h <= 0 || w <= 0 || h > RGBE_MAX_IMAGE_PIXELS || w > RGBE_MAX_IMAGE_PIXELS ||
      h * w > RGBE_MAX_IMAGE_PIXELS)
    return RGBE_Error(RGBE_FORMAT_ERROR, "bad image size");
  if (width != nullptr) *width = int32_t(w);
  if (height != nullptr) *height = int32_t(h);
  return RGBE_RETURN_SUCCESS;
}

// Flat pixels --------------------------------------------------------------------------

int32_t RGBE_Write_Pixels(FileClass* file, const float* data, int32_t count) {
  // Null data is accepted when there is nothing to write.
  if (file == nullptr || (data == nullptr && count > 0)) return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  for (int32_t i = 0; i < count; ++i, data += 3) {
    uint8_t rgbe[4];
    Float_To_RGBE(rgbe, data[0], data[1], data[2]);
    if (!Write_All(file, rgbe, 4)) return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  }
  return RGBE_RETURN_SUCCESS;
}

int32_t RGBE_Read_Pixels(FileClass* file, float* data, int32_t count) {
  if (file == nullptr || (data == nullptr && count > 0)) return RGBE_Error(RGBE_READ_ERROR, nullptr);
  for (int32_t i = 0; i < count; ++i, data += 3) {
    uint8_t rgbe[4];
    if (!Read_All(file, rgbe, 4)) return RGBE_Error(RGBE_READ_ERROR, nullptr);
    // Pixels are stored as they arrive, so after a failed read the ones before it are already in
    // data.
    Pixel_To_Floats(data, rgbe);
  }
  return RGBE_RETURN_SUCCESS;
}

// Run-length encoding ------------------------------------------------------------------

int32_t RGBE_Write_Bytes_RLE(FileClass* file, const uint8_t* data, int32_t count) {
  // Each round emits what lies before the next long run, then the run itself. For 5 5 5 9 9 9 9
  // the scan stops at the nines with an earlier repeat of 3, so it writes (131, 5) and (132, 9).
  // For 1 2 3 3 3 3 it writes the literal 2, 1, 2 and then (132, 3).
  int32_t cur = 0;
  while (cur < count) {
    // The next run of at least MIN_RUN_LENGTH equal bytes, and the repeat before it.
    int32_t run_start = cur;
    int32_t run_count = 0;
    int32_t old_run_count = 0;
    // Steps from one group of equal bytes to the next until a group is long enough. Without such a
    // group run_start ends at count, and everything left goes out below.
    while (run_count < MIN_RUN_LENGTH && run_start < count) {
      run_start += run_count;
      old_run_count = run_count;
      run_count = 1;
      while (run_start + run_count < count && run_count < MAX_RUN_LENGTH &&
             data[run_start] == data[run_start + run_count])
        ++run_count;
    }
    // Two or three equal bytes right before the run go out as a short run.
    if (old_run_count > 1 && old_run_count == run_start - cur) {
      const uint8_t pair[2] = {uint8_t(128 + old_run_count), data[cur]};
      if (!Write_All(file, pair, 2)) return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
      cur = run_start;
    }
    // A long stretch is split: 300 bytes go out as 128, 128 and 44.
    while (cur < run_start) {
      int32_t literal = run_start - cur;
      if (literal > MAX_LITERAL_LENGTH) literal = MAX_LITERAL_LENGTH;
      const uint8_t length = uint8_t(literal);
      if (!Write_All(file, &length, 1) || !Write_All(file, data + cur, literal))
        return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
      cur += literal;
    }
    // cur has caught up with run_start here. A shorter count means that the data ended without a
    // run.
    if (run_count >= MIN_RUN_LENGTH) {
      const uint8_t pair[2] = {uint8_t(128 + run_count), data[run_start]};
      if (!Write_All(file, pair, 2)) return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
      cur += run_count;
    }
  }
  return RGBE_RETURN_SUCCESS;
}

int32_t RGBE_Write_Pixels_RLE(FileClass* file, const float* data, int32_t width, int32_t scanlines) {
  if (width < RGBE_MIN_RLE_WIDTH || width > RGBE_MAX_RLE_WIDTH)
    return RGBE_Write_Pixels(file, data, width * scanlines);
  if (file == nullptr || data == nullptr) return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(4) * size_t(width)]);
  // No scanline head has been written yet, so falling back to flat pixels still gives a file that
  // the reader understands.
  if (!buffer) return RGBE_Write_Pixels(file, data, width * scanlines);
  for (int32_t line = 0; line < scanlines; ++line) {
    // The width is stored high byte first: 1000 becomes 3, 232.
    const uint8_t head[4] = {2, 2, uint8_t(width >> 8), uint8_t(width & 0xFF)};
    if (!Write_All(file, head, 4)) return RGBE_Error(RGBE_WRITE_ERROR, nullptr);
    for (int32_t i = 0; i < width; ++i, data += 3) {
      uint8_t rgbe[4];
      Float_To_RGBE(rgbe, data[0], data[1], data[2]);
      // Pixels are regrouped by channel: all reds, then greens, blues and exponents, with channel
      // p of pixel i at p x width + i. Neighbouring values of one channel are more often equal.
      for (int32_t plane = 0; plane < 4; ++plane) buffer[size_t(plane) * size_t(width) + size_t(i)] = rgbe[plane];
    }
    // The planes are encoded one at a time because the reader refuses a packet that crosses the
    // end of a plane.
    for (int32_t plane = 0; plane < 4; ++plane)
      if (RGBE_Write_Bytes_RLE(file, buffer.get() + size_t(plane) * size_t(width), width) !=
          RGBE_RETURN_SUCCESS)
        return RGBE_RETURN_FAILURE;
  }
  return RGBE_RETURN_SUCCESS;
}

int32_t RGBE_Read_Pixels_RLE(FileClass* file, float* data, int32_t width, int32_t scanlines) {
  if (width < RGBE_MIN_RLE_WIDTH || width > RGBE_MAX_RLE_WIDTH)
    return RGBE_Read_Pixels(file, data, width * scanlines);
  if (file == nullptr || data == nullptr) return RGBE_Error(RGBE_READ_ERROR, nullptr);
  std::unique_ptr<uint8_t[]> buffer;
  for (int32_t left = scanlines; left > 0; --left) {
    uint8_t head[4];
    if (!Read_All(file, head, 4)) return RGBE_Error(RGBE_READ_ERROR, nullptr);
    // A pixel from Float_To_RGBE that begins 2, 2 has its largest byte, 128 or more, in third
    // place, so the high-bit test keeps it from being taken for a head.
    if (head[0] != 2 || head[1] != 2 || (head[2] & 0x80) != 0) {
      // Not run-length encoded: these bytes are the first pixel of a flat rest.
      Pixel_To_Floats(data, head);
      // left still includes the current scanline, and one pixel is already stored: with width 10
      // and 3 lines left, 29 pixels remain.
      return RGBE_Read_Pixels(file, data + 3, width * left - 1);
    }
    if ((int32_t(head[2]) << 8 | head[3]) != width)
      return RGBE_Error(RGBE_FORMAT_ERROR, "wrong scanline width");
    // Allocated at the first encoded scanline and reused for the rest, so a flat picture needs no
    // buffer.
    if (!buffer) {
      buffer.reset(new (std::nothrow) uint8_t[size_t(4) * size_t(width)]);
      if (!buffer) return RGBE_Error(RGBE_MEMORY_ERROR, "unable to allocate buffer space");
    }
    for (int32_t plane = 0; plane < 4; ++plane) {
      uint8_t* out = buffer.get() + size_t(plane) * size_t(width);
      uint8_t* const end = out + width;
      while (out < end) {
        uint8_t pair[2];
        // Two bytes can be read at once because the shortest packet has two: a run's count and
        // value, or a literal's count and first byte.
        if (!Read_All(file, pair, 2)) return RGBE_Error(RGBE_READ_ERROR, nullptr);
        int32_t count = pair[0];
        if (count > 128) {
          count -= 128;
          // Checked before the fill, so a run cannot write past its own plane.
          if (count > end - out) return RGBE_Error(RGBE_FORMAT_ERROR, "bad scanline data");
          std::memset(out, pair[1], size_t(count));
          out += count;
          continue;
        }
        if (count == 0 || count > end - out) return RGBE_Error(RGBE_FORMAT_ERROR, "bad scanline data");
        *out++ = pair[1];
        // The first literal byte came with the count, so a literal of one byte needs no further
        // read.
        if (--count > 0) {
          if (!Read_All(file, out, count)) return RGBE_Error(RGBE_READ_ERROR, nullptr);
          out += count;
        }
      }
    }
    // Puts the four planes back together, one byte from each per pixel.
    for (int32_t i = 0; i < width; ++i, data += 3) {
      const uint8_t rgbe[4] = {buffer[size_t(i)], buffer[size_t(width) + size_t(i)],
                               buffer[size_t(2) * size_t(width) + size_t(i)],
                               buffer[size_t(3) * size_t(width) + size_t(i)]};
      Pixel_To_Floats(data, rgbe);
    }
  }
  return RGBE_RETURN_SUCCESS;
}
