// The patch server's reply: any text gives error 0 or 2, fields within their limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "web/PatchQuery.h"

namespace {
void Check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client reads at most this much and terminates it.
  const std::string reply(reinterpret_cast<const char*>(data), size < PATCH_REPLY_SIZE ? size : PATCH_REPLY_SIZE);
  PatchReplyStruct out;
  Parse_Patch_Reply(reply.c_str(), out);
  Check(out.Error == 0 || out.Error == 2);
  Check(out.Path.size() <= PATCH_FIELD_LIMIT && out.Hash.size() <= PATCH_FIELD_LIMIT);
  Check(out.Patch_Count >= 0 && size_t(out.Patch_Count) <= reply.size() / 6);
  if (out.Error == 2) Check(out.Path.empty() && out.Hash.empty() && out.Patch_Count == 0 && out.Major == 0);
  return 0;
}
