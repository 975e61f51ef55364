// JSON_Iter and JSON_Test: debug walks of parsed JSON and of the value model.
#include <json-parser/json.h>

#include <vector>

#include "platform/Messages.h"
#include "web/VItem.h"
#include "web/VItemIter.h"
#include "web/VItemJSON.h"

namespace {

// Only objects and arrays get a level of their own in JSON_Iter; any other type is printed as one
// line.
bool Is_Container(const json_value* value) { return value->type == json_object || value->type == json_array; }

// Expects a container: everything that is not an object is read through the array member of the
// union.
unsigned Child_Count(const json_value* value) {
  return value->type == json_object ? value->u.object.length : value->u.array.length;
}

void Print_Scalar(const json_value* value, int depth) {
  // The indent comes from printing an empty string in a field of this width, three blanks per
  // depth, so depth 2 gives six.
  const int indent = depth * 3;
  switch (value->type) {
    case json_integer: Debug_Printf("JSON_Iter --%*sInt:[%lld]", indent, "", (long long)value->u.integer); return;
    case json_double: Debug_Printf("JSON_Iter --%*sDbl:[%f]", indent, "", value->u.dbl); return;
    case json_string: Debug_Printf("JSON_Iter --%*sStr:[%s]", indent, "", value->u.string.ptr); return;
    case json_boolean: Debug_Printf("JSON_Iter --%*sBool:[%d]", indent, "", value->u.boolean); return;
    case json_null: Debug_Printf("JSON_Iter --%*sNULL", indent, ""); return;
    default: Debug_Printf("JSON_Iter --%*sUnknown", indent, ""); return;
  }
}

const char* Sample_Document() {
  return R"({"name":"sample","version":3,"ratio":0.75,"enabled":true,"tags":["a","b","c"],)"
         R"("owner":{"id":1017,"alias":"keeper","roles":["read","write"],"limits":{"daily":50,"burst":5.5}},)"
         R"("items":[{"id":1,"label":"first","weight":1.25,"flags":[true,false]},)"
         R"({"id":2,"label":"second","weight":2.5,"flags":[],"nested":{"deep":{"deeper":[1,2,[3,4]]}}}],)"
         R"("empty":{},"nothing":null})";
}

}  // namespace

// Walks the tree without recursion, so nesting costs heap instead of stack. The size of
// `positions` is the current depth plus one, and `node` is the container its last entry belongs
// to.
void JSON_Iter(const _json_value* root) {
  if (!root) return;
  if (!Is_Container(root)) {
    Print_Scalar(root, 0);
    return;
  }
  // One child position per depth; a finished container climbs back through its parent.
  std::vector<unsigned> positions{0};
  const json_value* node = root;
  while (!positions.empty()) {
    const unsigned position = positions.back();
    if (position >= Child_Count(node)) {
      positions.pop_back();
      // After the root this may be null or lie outside the walk, but `positions` is empty by then
      // and the loop ends before `node` is read.
      node = node->parent;
      continue;
    }
    // Advanced before the descent: on the way back the container goes on with its next child
    // instead of entering the same one again.
    ++positions.back();
    const int depth = int(positions.size()) - 1;
    const json_value* child;
    if (node->type == json_object) {
      Debug_Printf("JSON_Iter --%*sObject:[%s]", depth * 3, "", node->u.object.values[position].name);
      child = node->u.object.values[position].value;
    } else {
      Debug_Printf("JSON_Iter --%*sArray:%d[len %d]", depth * 3, "", int(position), int(node->u.array.length));
      child = node->u.array.values[position];
    }
    if (Is_Container(child)) {
      positions.push_back(0);
      node = child;
    } else {
      // A scalar stands one level deeper than the label line just printed for it.
      Print_Scalar(child, depth + 1);
    }
  }
}

void JSON_Test() {
  VItem a = VItem::Parse_JSON(Sample_Document());
  VItem_Iter(a);
  VItem replacement = VItem::Parse_JSON("{ \"test\": \"oval\" }");
  a.Take(replacement);
  KW_string test;
  a.Get_String("test", test);
  a.Add_Member("dbl_val", VItem(500.0));
  VItem b;
  b.Add_Bool("is_sub_item", true);
  a.Add_Member("the_sub", b);
  VItem_Iter(a);
  // The flag is tested first so that the JSON text is not built when nothing would be printed.
  if (Get_Debug_Print_Flag()) Debug_Printf("JSON_Test -- Text: %s", a.To_JSON().c_str());
}
