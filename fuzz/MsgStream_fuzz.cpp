// Arbitrary bytes through every protocol primitive kind: a test message with one member
// of each kind is read from the input (held in a segmented buffer laid out in pieces
// chosen by the input), then each primitive alone from the start of the input, then the
// stream's varint readers. Every read must stay inside the data and end in success or
// KWLIVE_BAD_MESSAGE_READ; what a successful read produced must write back to bytes that
// read again to the same bytes. A fatal assert is a finding (abort).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "KWCore/Assert.h"
#include "KWLive/ByteBuffer.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/MsgStream.h"
#include "testing/KWLive/testdata/PrimitiveTestMessage.h"
#include "driver/QuietAsserts.h"

using namespace primitive_test;

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

const FieldList& Fields() {
  static const FieldList fields = Make_All_Kinds_Fields();
  return fields;
}

// The input in a stream whose buffer was built by a prepend and pieces of varying size.
MsgStreamClass Layered_Stream(const uint8_t* data, size_t size) {
  RefCountPtr<SegmentedByteBufferClass> buffer = Create_Segmented_Byte_Buffer();
  if (size == 0) return MsgStreamClass(buffer);
  const size_t front = std::min<size_t>(size, data[0] * 37u);
  const size_t piece = 1 + (size > 1 ? data[1] * 61u : 0);
  for (size_t at = front; at < size; at += piece)
    buffer->Write(uint32_t(at - front), data + at, uint32_t(std::min(piece, size - at)));
  if (front > 0) buffer->Get_Buffer().Prepend(data, uint32_t(front));
  Check(buffer->Get_Size() == size);
  return MsgStreamClass(buffer);
}

std::vector<uint8_t> Bytes_Written(const AllKindsMessage& message) {
  MsgStreamClass out;
  Write_Fields(Fields(), &message, out);
  std::vector<uint8_t> bytes(out.Get_Size());
  if (!bytes.empty()) Check(out.Read(bytes.data(), uint32_t(bytes.size())) == int32_t(bytes.size()));
  return bytes;
}

void Whole_Message(const uint8_t* data, size_t size) {
  MsgStreamClass stream = Layered_Stream(data, size);
  AllKindsMessage message;
  const KW::ErrorType result = Read_Fields(Fields(), &message, stream);
  Check(result.ok() || result.Get_Code() == KWLIVE_BAD_MESSAGE_READ);
  Check(stream.Get_Read_Position() <= size);

  const int asserts_before = fuzz_asserts::Reported();
  const std::vector<uint8_t> first = Bytes_Written(message);
  if (!result.ok() || fuzz_asserts::Reported() != asserts_before) return;

  // What was read writes back to bytes that read to the same message.
  MsgStreamClass again;
  if (!first.empty()) again.Write(first.data(), uint32_t(first.size()));
  AllKindsMessage copy;
  Check(Read_Fields(Fields(), &copy, again).ok());
  Check(again.Get_Bytes_Left() == 0);
  Check(Bytes_Written(copy) == first);
}

void Each_Primitive(const uint8_t* data, size_t size) {
  for (const MsgProtocolPrimitivePtr& field : Fields()) {
    MsgStreamClass stream;
    if (size > 0) stream.Write(data, uint32_t(size));
    AllKindsMessage message;
    field->Read(&message, stream);
    Check(stream.Get_Read_Position() <= size);
    MsgStreamClass out;
    field->Write(&message, out);
  }
}

void Stream_Readers(const uint8_t* data, size_t size) {
  MsgStreamClass stream;
  if (size > 0) stream.Write(data, uint32_t(size));
  for (int kind = 0; stream.Get_Bytes_Left() > 0; kind = (kind + 1) % 4) {
    const uint32_t before = stream.Get_Read_Position();
    int32_t n = 0;
    if (kind == 0) {
      uint32_t v = 0;
      n = stream.Read_VarInt32(v);
    } else if (kind == 1) {
      uint64_t v = 0;
      n = stream.Read_VarInt64(v);
    } else if (kind == 2) {
      int32_t v = 0;
      n = stream.Read_ZigZag32(v);
    } else {
      int64_t v = 0;
      n = stream.Read_ZigZag64(v);
    }
    const uint32_t consumed = stream.Get_Read_Position() - before;
    Check(consumed > 0 && consumed <= (kind % 2 == 0 ? 5u : 10u));
    Check(n == -1 || uint32_t(n) == consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Whole_Message(data, size);
  Each_Primitive(data, size);
  Stream_Readers(data, size);
  return 0;
}
