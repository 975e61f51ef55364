// Compressed packet payloads from a peer: the input is cut into packets (a length byte,
// then that many bytes) fed in order to one inflate stream with outputs of varying
// size. The same packets also go through a compress and decompress round trip that
// must give back the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "KWNet/PacketCompressor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] & 1;
  ZLibCompressor receiver;
  ZLibCompressor sender;
  ZLibCompressor checker;
  receiver.Set_Mode(mode);
  sender.Set_Mode(mode);
  checker.Set_Mode(mode);
  size_t at = 1;
  while (at < size) {
    const size_t length = std::min<size_t>(data[at], size - at - 1);
    const uint8_t* packet = data + at + 1;
    at += 1 + length;
    std::vector<uint8_t> output(length * 4 + 16);
    uint32_t output_bytes = uint32_t(output.size());
    if (receiver.Decompress(packet, uint32_t(length), output.data(), output_bytes)) {
      Check(output_bytes <= output.size());
    }
    std::vector<uint8_t> compressed(length + 64);
    uint32_t compressed_bytes = uint32_t(compressed.size());
    if (!sender.Compress(packet, uint32_t(length), compressed.data(), compressed_bytes)) continue;
    std::vector<uint8_t> plain(length + 1);
    uint32_t plain_bytes = uint32_t(plain.size());
    Check(checker.Decompress(compressed.data(), compressed_bytes, plain.data(), plain_bytes));
    Check(plain_bytes == length && (length == 0 || std::memcmp(plain.data(), packet, length) == 0));
  }
  return 0;
}
