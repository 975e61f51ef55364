/*
 * Signs, checks, encrypts and decrypts message streams with state derived once from a shared key.
 * Creation fills a key block completely before the context takes it over; after that, each
 * operation copies the digest state or cipher start out of the block, runs the copy over the
 * stream and wipes it. The public calls pass through a timing wrapper to the virtual operations. A
 * second path turns hexadecimal key text into a packet record, and the self-test drives that path
 * with fixed data.
 */
#include "KWLive/SecurityContext.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "KWCore/Assert.h"
#include "KWCore/CRC.h"
#include "KWCore/Random.h"
#include "KWLive/Container.h"
#include "KWLive/KWLiveErrors.h"
#include "KWStats/Metrics.h"
#include "platform/Clock.h"
#include "platform/Messages.h"

const char SECURITY_TEST_KEY_TEXT[] = "3a7f0c91d2468be5107c3fa9645e2bd8";
const char SECURITY_TEST_TEXT_1[] =
    "Keyed digest self-test, first text: sixty-eight printable characters";
const char SECURITY_TEST_TEXT_2[] = "Keyed digest self-test, second text: fifty-nine characters.";
// The sizes count the terminating zero: 32 hex digits give 33. The self-test passes sizeof minus
// 1, so the terminator is neither decoded nor digested.
static_assert(sizeof SECURITY_TEST_KEY_TEXT == 33);
static_assert(sizeof SECURITY_TEST_TEXT_1 == 69);
static_assert(sizeof SECURITY_TEST_TEXT_2 == 60);

namespace {

constexpr char WRITE_HMAC_NAME[] = "KW::ComSecurityContext::Write_HMAC";
constexpr char VALIDATE_HMAC_NAME[] = "KW::ComSecurityContext::Validate_HMAC";
constexpr char ENCRYPT_NAME[] = "KW::ComSecurityContext::Encrypt";
constexpr char DECRYPT_NAME[] = "KW::ComSecurityContext::Decrypt";

// The metric is recorded for failed operations too. The end time is read while the argument is
// built, so the cost of recording is not part of the measured span.
template <class Operation>
KW::ErrorType Timed(const char* name, Operation operation) {
  const uint64_t start = Read_Performance_Counter();
  const KW::ErrorType result = operation();
  KW::Record_Profile_Metric({name, start, Read_Performance_Counter() - start});
  return result;
}

// A plain memset just before an object dies may be dropped as a dead store; explicit_bzero is not.
void Wipe(void* data, size_t n) { explicit_bzero(data, n); }

// Differences accumulate over every byte, so the time does not tell where they are.
bool Equal_Constant_Time(const uint8_t* a, const uint8_t* b, size_t n) {
  // Volatile makes each load and store happen, so the loop cannot be shortened to stop at the
  // first difference. Bits are only ORed in: 0x5A against 0x5B sets bit 0, and later equal bytes
  // cannot clear it.
  volatile uint8_t difference = 0;
  for (size_t i = 0; i < n; ++i) difference = uint8_t(difference | (a[i] ^ b[i]));
  return difference == 0;
}

// XORs the stream's bytes [offset, offset + length) with the keystream, span by span.
void Crypt_Range(SosemanukRunContext& cipher, MsgStreamClass& stream, uint32_t offset,
                 uint32_t length) {
  while (length > 0) {
    uint32_t available = 0;
    uint8_t* span = stream.Get_Contiguous(offset, available);
    // With nothing to take, length would never shrink and the loop would not end.
    if (span == nullptr || available == 0) break;
    // A span may reach past the range, for instance into the digest behind a body. If a span
    // offers 4096 bytes of a 5000-byte range, 4096 are taken now and 904 from the next.
    const uint32_t take = std::min(available, length);
    // The same cipher object serves all spans, so the keystream runs on across their borders.
    Sosemanuk_Encrypt(cipher, span, span, take);
    offset += take;
    length -= take;
  }
}

int Hex_Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes text_length / 2 digit pairs into out; false at the first pair that is not hex.
bool Decode_Hex_Key(const char* text, size_t text_length, uint8_t* out) {
  // The halved length rounds down, so five digits give two pairs and the last digit is not read.
  for (size_t i = 0; i < text_length / 2; ++i) {
    const int high = Hex_Digit(text[2 * i]);
    const int low = Hex_Digit(text[2 * i + 1]);
    // Pairs decoded before the bad one stay in out, so the caller has to wipe it after a failure
    // as well.
    if (high < 0 || low < 0) return false;
    out[i] = uint8_t(high * 16 + low);
  }
  return true;
}

}  // namespace

void Pretty_Print_Buffer_Debug(const uint8_t* data, size_t length) {
  constexpr size_t PER_LINE = 64;
  if (data == nullptr) return;
  for (size_t offset = 0; offset < length; offset += PER_LINE) {
    // Each snprintf writes two digits and a terminator that the next one overwrites. The 64th byte
    // starts at 126 and ends the text at index 128, the last element.
    char line[2 * PER_LINE + 1] = {};
    const size_t count = std::min(PER_LINE, length - offset);
    for (size_t i = 0; i < count; ++i) std::snprintf(line + 2 * i, 3, "%2.2X", data[offset + i]);
    Debug_Printf("Pretty_Print_Buffer_Debug -- Bytes[%5.5d]: %s\n", int(offset), line);
  }
}

namespace KW {

ErrorType ComSecurityInterface::Write_HMAC(MsgStreamClass& stream,
                                           const ContainerHeaderClass& header) {
  return Timed(WRITE_HMAC_NAME, [&] { return On_Write_HMAC(stream, header); });
}

ErrorType ComSecurityInterface::Validate_HMAC(MsgStreamClass& stream,
                                              const ContainerHeaderClass& header) {
  return Timed(VALIDATE_HMAC_NAME, [&] { return On_Validate_HMAC(stream, header); });
}

ErrorType ComSecurityInterface::Encrypt(MsgStreamClass& stream) {
  return Timed(ENCRYPT_NAME, [&] { return On_Encrypt(stream); });
}

ErrorType ComSecurityInterface::Decrypt(MsgStreamClass& stream,
                                        const ContainerHeaderClass& header) {
  return Timed(DECRYPT_NAME, [&] { return On_Decrypt(stream, header); });
}

ComSecurityContext::ComSecurityContext(std::unique_ptr<SecurityKeyBlock> block,
                                       const uint8_t key_digest[MD5_DIGEST_SIZE])
    : Block(std::move(block)) {
  KW_FATAL_ASSERT_TEXT(Block != nullptr, "block != NULL");
  // The digest is copied into the base class, so the caller's array need not outlive this call.
  Set_Key_Digest(key_digest);
}

ComSecurityContext::~ComSecurityContext() {
  // The destructor body runs before the unique_ptr member frees the block, so the memory is still
  // owned here.
  if (Block) Wipe(Block.get(), sizeof *Block);
}

ErrorType ComSecurityContext::On_Write_HMAC(MsgStreamClass& stream,
                                            const ContainerHeaderClass& header) {
  // Widened to 64 bits first, so a large body length cannot wrap the sum.
  const uint64_t covered = uint64_t(header.Get_Header_Size()) + header.Get_Body_Length();
  // The container ends at the write position: at position 340, with a 40-byte header and a
  // 300-byte body, it begins at 0. Signed arithmetic lets a stream that is too short show up as a
  // negative start.
  const int64_t beginingOfContainer = int64_t(stream.Get_Write_Position()) - int64_t(covered);
  KW_ASSERT_EX(beginingOfContainer >= 0, "beginingOfContainer>=0", NETWORK_FACILITY, nullptr,
               true);
  if (beginingOfContainer < 0) return KWLIVE_NOT_ENOUGH_DATA;

  // Working on a copy keeps the block's finished key state ready for the next call.
  MD5Context context = Block->KeyState;
  stream.MD5_Range(context, uint32_t(beginingOfContainer), uint32_t(covered));
  stream.Write(context.digest, MD5_DIGEST_SIZE);
  Wipe(&context, sizeof context);
  return ErrorType();
}

ErrorType ComSecurityContext::On_Validate_HMAC(MsgStreamClass& stream,
                                               const ContainerHeaderClass& header) {
  const uint32_t header_size = header.Get_Header_Size();
  const uint32_t body_length = header.Get_Body_Length();
  const uint32_t read_position = stream.Get_Read_Position();
  // A 50-byte body needs 66 bytes left. This comes before any change to the stream, so the caller
  // can try again once more data has arrived.
  if (uint64_t(stream.Get_Bytes_Left()) < uint64_t(body_length) + SECURITY_HMAC_SIZE)
    return KWLIVE_NOT_ENOUGH_DATA;
  // The header is found by stepping back from the body, so it must still lie before the read
  // position.
  if (read_position < header_size) return KWLIVE_NOT_ENOUGH_DATA;
  const uint32_t begin = read_position - header_size;

  // The sender patched the timing field after signing: sign it as zero.
  const uint32_t timing_offset = header.Get_Timing_Offset();
  // The bound keeps the two zero bytes inside the header, off the body.
  if (header.Has_Timing() && timing_offset + 2 <= header_size) {
    // Write works at the write position, so that has to move to the field and back; otherwise
    // later appends would land in the header.
    const uint32_t write_position = stream.Get_Write_Position();
    const uint8_t zero[2] = {0, 0};
    stream.Seek_Write(begin + timing_offset, SEEK_ABSOLUTE);
    stream.Write(zero, sizeof zero);
    stream.Seek_Write(write_position, SEEK_ABSOLUTE);
  }

  MD5Context context = Block->KeyState;
  stream.MD5_Range(context, begin, header_size + body_length);

  uint8_t received[SECURITY_HMAC_SIZE] = {};
  // The digest lies directly behind the body. Going back to the body start afterwards lets Decrypt
  // follow, since it begins at the read position.
  stream.Seek_Read(read_position + body_length, SEEK_ABSOLUTE);
  const int32_t got = stream.Read(received, SECURITY_HMAC_SIZE);
  stream.Seek_Read(read_position, SEEK_ABSOLUTE);

  // The byte count is tested first, so a short read counts as a mismatch and never compares the
  // zero filler.
  const bool match = got == int32_t(SECURITY_HMAC_SIZE) &&
                     Equal_Constant_Time(context.digest, received, SECURITY_HMAC_SIZE);
  Wipe(&context, sizeof context);
  return match ? ErrorType() : ErrorType(KWLIVE_SECURITY_BAD_MD5);
}

ErrorType ComSecurityContext::On_Encrypt(MsgStreamClass& stream) {
  SosemanukRunContext cipher = Block->CipherStart;
  // Starts at offset 0 whatever the read position is, so a header already in the stream would be
  // encrypted too.
  Crypt_Range(cipher, stream, 0, stream.Get_Size());
  Wipe(&cipher, sizeof cipher);
  return ErrorType();
}

ErrorType ComSecurityContext::On_Decrypt(MsgStreamClass& stream,
                                         const ContainerHeaderClass& header) {
  SosemanukRunContext cipher = Block->CipherStart;
  // XOR undoes itself, so decryption runs the same routine. The keystream's first byte meets the
  // first body byte, as it did when the body was encrypted at offset 0 of its own stream.
  Crypt_Range(cipher, stream, stream.Get_Read_Position(), header.Get_Body_Length());
  Wipe(&cipher, sizeof cipher);
  return ErrorType();
}

}  // namespace KW

bool Create_Security_Context(RefCountPtr<KW::ComSecurityContext>& out, const void* key,
                             uint16_t key_length, const void* iv, uint16_t iv_length) {
  // Cleared first, so each refusal below leaves the caller with null.
  out = nullptr;
  if (key_length > SECURITY_KEY_FIELD_SIZE || iv_length > SECURITY_IV_FIELD_SIZE) return false;
  if ((key_length > 0 && key == nullptr) || (iv_length > 0 && iv == nullptr)) return false;

  auto block = std::make_unique<SecurityKeyBlock>();
  // Supplies the zero padding: a 5-byte key leaves 11 zero bytes in its field. It has to precede
  // MD5_Init, whose state it would erase.
  std::memset(block.get(), 0, sizeof *block);
  MD5_Init(block->KeyState);
  if (key_length > 0) std::memcpy(block->Key, key, key_length);
  if (iv_length > 0) std::memcpy(block->IV, iv, iv_length);

  uint8_t digest[MD5_DIGEST_SIZE];
  // Digests key_length bytes, while the cipher below takes the whole 16-byte field. The finished
  // state stays in the block and MD5(K) goes to the context.
  MD5_Memory(block->Key, key_length, digest, &block->KeyState);

  SosemanukKeyContext key_context;
  const bool keyed = Sosemanuk_Key_Schedule(key_context, block->Key, sizeof block->Key);
  if (keyed) Sosemanuk_Init_IV(block->CipherStart, key_context, block->IV, sizeof block->IV);
  Wipe(&key_context, sizeof key_context);
  if (!keyed) {
    // The block has no destructor that wipes it; that duty passes to the context only once one
    // exists.
    Wipe(block.get(), sizeof *block);
    return false;
  }
  out = new KW::ComSecurityContext(std::move(block), digest);
  return true;
}

bool Build_Packet_Security_Record(PacketSecurityRecord& out, const char* key_text,
                                  size_t text_length) {
  // Also returns the owner values to 0, so they have to be set after this call.
  out = PacketSecurityRecord();
  const size_t n = text_length / 2;
  if (key_text == nullptr || n == 0) return false;

  // The key bytes land at no fixed place.
  const size_t scratch_size =
      text_length + 4 * size_t(RandomClass::Get_Global().Get_Random_Range(0, 8192));
  // The key sits at the start of the buffer; it is the allocation's size that varies. Even a
  // random 0 leaves text_length bytes, twice what the n key bytes need.
  std::vector<uint8_t> scratch(scratch_size, 0);
  const uint8_t* key = scratch.data();
  bool built = Decode_Hex_Key(key_text, text_length, scratch.data());
  if (built) {
    out.CRCSeed = CRC32_Update(key, n, 0);
    uint8_t digest[MD5_DIGEST_SIZE];
    MD5_Memory(key, n, digest, &out.KeyState);
    SosemanukRunContext cipher;
    // The key goes in at its own length n, without the padding of the container form.
    built = Sosemanuk_Setup(key, n, cipher);
    // Copied before the result is looked at; after a failed setup the reset below discards it.
    out.CipherState.assign(reinterpret_cast<const uint8_t*>(&cipher),
                           reinterpret_cast<const uint8_t*>(&cipher) + sizeof cipher);
    Wipe(&cipher, sizeof cipher);
  }
  Wipe(scratch.data(), scratch.size());
  if (!built) out = PacketSecurityRecord();
  return built;
}

bool Test_Security_Context_Code(SecuritySelfTestResult* result) {
  const size_t key_length = sizeof SECURITY_TEST_KEY_TEXT - 1;
  PacketSecurityRecord record;
  if (!Build_Packet_Security_Record(record, SECURITY_TEST_KEY_TEXT, key_length)) return false;

  SecuritySelfTestResult local;
  local.CRCSeed = record.CRCSeed;
  std::memcpy(local.KeyDigest, record.KeyState.digest, MD5_DIGEST_SIZE);
  // Both digests continue from the same key state, so the second does not depend on the first
  // text.
  MD5_Continue(record.KeyState, SECURITY_TEST_TEXT_1, sizeof SECURITY_TEST_TEXT_1 - 1,
               local.Digest1);
  MD5_Continue(record.KeyState, SECURITY_TEST_TEXT_2, sizeof SECURITY_TEST_TEXT_2 - 1,
               local.Digest2);

  if (Get_Debug_Print_Flag()) {
    // The record does not keep the key bytes, so the trace decodes them again.
    uint8_t key[key_length / 2];
    Decode_Hex_Key(SECURITY_TEST_KEY_TEXT, key_length, key);
    Debug_Printf("Test_Security_Context_Code -- Key: %s, StrLen: %d, KeySize: %d\n",
                 SECURITY_TEST_KEY_TEXT, int(key_length), int(key_length));
    Pretty_Print_Buffer_Debug(key, sizeof key);
    Wipe(key, sizeof key);
    Debug_Printf("Test_Security_Context_Code -- Seed: %8.8X\n", unsigned(local.CRCSeed));
    Debug_Printf("Test_Security_Context_Code -- MD5:\n");
    Pretty_Print_Buffer_Debug(local.KeyDigest, MD5_DIGEST_SIZE);
    Debug_Printf("Test_Security_Context_Code -- Sosemanuk Encryption Context, Size: %d\n",
                 int(record.CipherState.size()));
    Pretty_Print_Buffer_Debug(record.CipherState.data(), record.CipherState.size());
    Debug_Printf("Test_Security_Context_Code -- Buf1:\n");
    Pretty_Print_Buffer_Debug(local.Digest1, MD5_DIGEST_SIZE);
    Debug_Printf("Test_Security_Context_Code -- Buf2:\n");
    Pretty_Print_Buffer_Debug(local.Digest2, MD5_DIGEST_SIZE);
  }

  // The record does not wipe itself when it goes out of scope.
  Wipe(record.CipherState.data(), record.CipherState.size());
  Wipe(&record.KeyState, sizeof record.KeyState);
  if (result != nullptr) *result = local;
  return true;
}
