/*
 * Prints a tree depth first: a printable scalar gives one line, while a container prints an index
 * or key line for each child, then recurses into it one level deeper.
 */
#include "web/VItemIter.h"

#include <atomic>

#include "platform/Messages.h"
#include "web/VItem.h"

namespace {
std::atomic<int> Iter_Depth{0};

// Takes its step back on scope exit, even if the nested call throws.
struct DepthStep {
  DepthStep() { ++Iter_Depth; }
  ~DepthStep() { --Iter_Depth; }
};

// Field width for "%*s": depth 2 gives 6.
int Indent() { return Iter_Depth.load() * 3; }
}  // namespace

void VItem_Iter(const VItem& item) {
  switch (item.Get_Type()) {
    case VItem::TYPE_BOOL: Debug_Printf("VItem_Iter --%*sBool:[%d]", Indent(), "", item.Bool_Value() ? 1 : 0); return;
    case VItem::TYPE_INT64: Debug_Printf("VItem_Iter --%*sInt:[%lld]", Indent(), "", (long long)item.Int64_Value()); return;
    case VItem::TYPE_DOUBLE: Debug_Printf("VItem_Iter --%*sDbl:[%f]", Indent(), "", item.Double_Value()); return;
    case VItem::TYPE_STRING: Debug_Printf("VItem_Iter --%*sStr:[%s]", Indent(), "", item.String_Ptr()->c_str()); return;
    case VItem::TYPE_ARRAY: {
      int index = 0;
      for (const VItem& element : *item.Array_Ptr()) {
        Debug_Printf("VItem_Iter --%*sIndex:[%d]", Indent(), "", index++);
        // Taken after the index line, so [[5]] prints at widths 0, 3 and 6.
        DepthStep step;
        VItem_Iter(element);
      }
      return;
    }
    // An empty object prints nothing, but a null member still shows its key.
    case VItem::TYPE_OBJECT:
      for (const auto& [key, member] : *item.Object_Ptr()) {
        Debug_Printf("VItem_Iter --%*sObject:[%s]", Indent(), "", key.c_str());
        DepthStep step;
        VItem_Iter(member);
      }
      return;
    default: return;  // none, null and wide strings print nothing
  }
}
