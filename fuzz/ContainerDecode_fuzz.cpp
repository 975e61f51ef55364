// Arbitrary bytes decoded as a run of containers, the way a channel reads them: a
// header, the whole container present, then its body. The input goes through three
// readers: unkeyed, unkeyed keeping raw bodies whole, and keyed with a fixed security
// context; each has a fresh compressor, so the first compressed body of a run decodes.
// Every read must end in a result, keep the read position inside the data, and on
// success stand exactly behind the container, and its messages' estimated memory must
// stay within the decode bound. A fatal assert is a finding (abort).
#include <cstdint>
#include <cstdlib>

#include "KWCore/Assert.h"
#include "KWLive/Compression.h"
#include "KWLive/Container.h"
#include "KWLive/KWLiveErrors.h"
#include "KWLive/LibraryMessages.h"
#include "KWLive/SecurityContext.h"
#include "testing/KWLive/testdata/MessageTestTypes.h"
#include "driver/QuietAsserts.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The seeds' keyed containers were written with this key and IV.
const uint8_t FUZZ_KEY[16] = {0x4B, 0x57, 0x20, 0x66, 0x75, 0x7A, 0x7A, 0x20,
                              0x6B, 0x65, 0x79, 0x20, 0x30, 0x31, 0x32, 0x33};
const uint8_t FUZZ_IV[16] = {0x69, 0x76, 0x30, 0x31};

KW::ComSecurityContext* Fuzz_Context() {
  static RefCountPtr<KW::ComSecurityContext> context = [] {
    RefCountPtr<KW::ComSecurityContext> made;
    Check(Create_Security_Context(made, FUZZ_KEY, 16, FUZZ_IV, 16));
    return made;
  }();
  return context.Get();
}

void Decode_All(const uint8_t* data, size_t size, KW::ComSecurityInterface* context,
                bool accept_raw) {
  MsgStreamClass stream;
  if (size > 0) stream.Write(data, uint32_t(size));
  RefCountPtr<ZLibCompression> compression(new ZLibCompression());
  RefCountPtr<ContainerSequenceClass> sequence(new ContainerSequenceClass());

  while (stream.Get_Bytes_Left() >= ContainerHeaderClass::Get_Minimum_Size()) {
    const uint32_t start = stream.Get_Read_Position();
    ContainerHeaderClass header;
    const KW::ErrorType header_result = header.Read(context, stream, sequence.Get());
    Check(stream.Get_Read_Position() <= size);
    if (header_result.Get_Code() == KWLIVE_NOT_ENOUGH_DATA) {
      Check(stream.Get_Read_Position() == start);
      return;
    }
    if (!header_result.ok()) return;
    const uint64_t container_size = header.Get_Container_Size(context);
    Check(container_size <= MAX_CONTAINER_SIZE);
    Check(stream.Get_Read_Position() == start + header.Get_Header_Size());

    ContainerClass container(header);
    container.Set_Accept_Raw(accept_raw);
    const uint32_t body = stream.Get_Read_Position();
    const KW::ErrorType result = container.read(stream, context, compression.Get());
    Check(stream.Get_Read_Position() <= size);
    if (result.Get_Code() == KWLIVE_NOT_ENOUGH_DATA) {
      Check(stream.Get_Read_Position() == body);
      Check(start + container_size > size);
      return;
    }
    if (result.ok()) Check(stream.Get_Read_Position() == start + container_size);
    // The messages of one container stay within its decode bound, however small the
    // bytes each came from.
    uint64_t memory = 0;
    for (const RefCountPtr<BaseMessage>& message : container.Get_Messages()) {
      Check(message != nullptr);
      memory += Estimate_Decoded_Message_Memory(*message, 0);
    }
    Check(memory <= Default_Container_Decode_Memory(MAX_CONTAINER_SIZE));
    // A broken compressed stream ends the link; so does anything else the reader could
    // not step over.
    if (stream.Get_Read_Position() != start + container_size) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_asserts::Install();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_CONTAINER_SIZE) return 0;
  Decode_All(data, size, nullptr, false);
  Decode_All(data, size, nullptr, true);
  Decode_All(data, size, Fuzz_Context(), false);
  return 0;
}
