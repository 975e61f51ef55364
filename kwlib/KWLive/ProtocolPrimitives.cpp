/*
 * Helpers shared by the field primitives: they turn a member's address into an offset, append
 * definition bytes, and read blocks, counts and lengths checked against the bytes left. The count
 * and length readers set their output only on success. A per-thread flag carries a validator's
 * refusal up to the read that collects it.
 */
#include "KWLive/ProtocolPrimitives.h"

#include <cstring>
#include <utility>

#include "KWCore/Assert.h"

uint32_t Member_Offset(const void* base, const void* member) {
  // Compared as integers, since base may be null and pointer subtraction would then be undefined.
  const uintptr_t from = reinterpret_cast<uintptr_t>(base);
  const uintptr_t to = reinterpret_cast<uintptr_t>(member);
  KW_FATAL_ASSERT_TEXT(to >= from && to - from <= 0xFFFFFFFFu, "member lies inside its message");
  return uint32_t(to - from);
}

void Write_Definition_Text(MsgStreamClass& stream, const char* text) {
  stream.Write(text, uint32_t(std::strlen(text)));
}

void Write_Definition_Byte(MsgStreamClass& stream, uint8_t value) { stream.Write_Byte(value); }

void Write_Definition_UInt32(MsgStreamClass& stream, uint32_t value) {
  stream.Write(&value, sizeof(value));
}

namespace {
thread_local bool t_read_rejected = false;
}  // namespace

void Note_Read_Rejection() { t_read_rejected = true; }

bool Take_Read_Rejection() { return std::exchange(t_read_rejected, false); }

bool Read_Exact(MsgStreamClass& stream, void* destination, uint32_t n) {
  if (n == 0) return true;
  // Tested first, so a short stream is left unread instead of partly consumed.
  if (stream.Get_Bytes_Left() < n) return false;
  return stream.Read(destination, n) == int32_t(n);
}

bool Read_Element_Count(MsgStreamClass& stream, uint32_t min_element_size, uint32_t& count) {
  uint32_t value = 0;
  if (stream.Read_VarInt32(value) < 0) return false;
  // With 10 bytes left and elements of at least 4 bytes, at most 2 are accepted.
  const uint32_t limit = min_element_size == 0 ? MAX_ZERO_SIZE_ELEMENT_COUNT
                                               : stream.Get_Bytes_Left() / min_element_size;
  if (value > limit) return false;
  count = value;
  return true;
}

bool Read_Byte_Length(MsgStreamClass& stream, uint32_t& length) {
  uint32_t value = 0;
  if (stream.Read_VarInt32(value) < 0) return false;
  if (value > stream.Get_Bytes_Left()) return false;
  length = value;
  return true;
}

uint32_t Wire_Length_16(size_t bytes) {
  // For example, 65537 bytes are reported and give length 1.
  KW_ASSERT_EX(bytes <= 0xFFFF, "length <= 0xFFFF", NETWORK_FACILITY,
               "a string longer than 65535 bytes goes on the wire cut to its length modulo 65536",
               false);
  return uint32_t(bytes & 0xFFFF);
}
