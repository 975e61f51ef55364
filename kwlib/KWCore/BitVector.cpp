/*
 * Counts set bits by summing neighbouring fields of doubling width, and instantiates the vector
 * template for both of its count types.
 */
#include "KWCore/BitVector.h"

uint32_t Count_Bits(uint32_t value) {
  value = (value & 0x55555555u) + ((value >> 1) & 0x55555555u);
  value = (value & 0x33333333u) + ((value >> 2) & 0x33333333u);
  value = (value & 0x0F0F0F0Fu) + ((value >> 4) & 0x0F0F0F0Fu);
  value = (value & 0x00FF00FFu) + ((value >> 8) & 0x00FF00FFu);
  return (value & 0x0000FFFFu) + (value >> 16);
}

template class BitVectorTemplate<int32_t>;
template class BitVectorTemplate<uint32_t>;
