/*
 * Creates the shared segmented byte store and keeps a link's 16-bit send and receive counters.
 */
#include "KWLive/ByteBuffer.h"

#include <new>

RefCountPtr<SegmentedByteBufferClass> Create_Segmented_Byte_Buffer() {
  return RefCountPtr<SegmentedByteBufferClass>(new (std::nothrow) SegmentedByteBufferClass());
}

uint16_t ContainerSequenceClass::Get_Next_Send_Sequence() { return NextToSend++; }

bool ContainerSequenceClass::Check_Received_Sequence(uint16_t number) {
  // A repeat counts too: 5 after 5 adds one, 6 does not.
  if (number <= LastReceived && LastReceived != NO_SEQUENCE) ++OutOfOrderCount;
  LastReceived = number;
  return true;
}

uint16_t ContainerSequenceClass::Step_Back_Received_Sequence() { return --LastReceived; }
