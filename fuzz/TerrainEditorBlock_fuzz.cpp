// A received terrain-editor block of any size and content: Make_Shared_Message takes
// only 548-byte blocks, and a message it makes has texts of at most 255 bytes that
// survive a round trip through the block writer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "KWCore/TerrainEditorMsg.h"
#include "KWCore/Assert.h"
#include "driver/QuietAsserts.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_asserts::Install();
  // The first byte picks dwData's kind; the rest is the block.
  if (size == 0) return 0;
  const CopyDataStruct copy{data[0] & 1 ? TerrainEditorMsg::COPY_DATA_ID : 0u,
                            uint32_t(size - 1), size > 1 ? data + 1 : nullptr};
  RefCountPtr<TerrainEditorMsg> message;
  const bool made = TerrainEditorMsg::Make_Shared_Message(message, &copy);
  Check(made == (copy.cbData == TerrainEditorMsg::BLOCK_SIZE));
  Check(made == bool(message));
  if (!made) return 0;
  Check(strlen(message->Get_Object_Type()) < TerrainEditorMsg::TEXT_SIZE);
  Check(strlen(message->Get_Second_Text()) < TerrainEditorMsg::TEXT_SIZE);
  uint8_t block[TerrainEditorMsg::BLOCK_SIZE];
  message->Write_Block(block);
  RefCountPtr<TerrainEditorMsg> again;
  const CopyDataStruct rewritten{TerrainEditorMsg::COPY_DATA_ID, uint32_t(sizeof(block)), block};
  Check(TerrainEditorMsg::Make_Shared_Message(again, &rewritten));
  Check(strcmp(again->Get_Object_Type(), message->Get_Object_Type()) == 0);
  Check(strcmp(again->Get_Second_Text(), message->Get_Second_Text()) == 0);
  Check(memcmp(&again->Get_First_Vector(), &message->Get_First_Vector(), 12) == 0);
  return 0;
}
