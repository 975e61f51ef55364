// Arbitrary bytes read by the XML reader from memory, quietly: with the first byte's
// low bit clear as an in-memory text, with it set as a file (declaration required)
// through a memory file; with its bit 2 set under a small tree budget, which the tree
// counted must not pass by more than one array block (a quarter of the budget) and
// one node. Whatever the result, the tree that is left is walked: links, positions and
// every string must be sound, and navigation must reach every node. Include comments
// read from a scratch folder (the working folder while an input is parsed; the run's own
// folder otherwise, so that corpus paths and findings stay where they were), where three registered
// files include one another: part.xml holds 256 KiB of text, twice.xml includes it
// twice and many.xml includes twice.xml eight times, so a few include comments ask for
// far more than the includes of one load may read (XML_MAX_INCLUDE_BYTES_PER_LOAD); the
// bytes a load's includes read must stay within it. Other names are not registered and
// fail without reading the disk.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "FuzzScratch.h"
#include "KWFile/LooseFiles.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/XMLParser.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Depth first over the tree; returns the node count.
size_t Walk(const XMLNodeClass* node, const XMLParserClass& parser) {
  size_t count = 0;
  std::vector<const XMLNodeClass*> pending{node};
  while (!pending.empty()) {
    const XMLNodeClass* current = pending.back();
    pending.pop_back();
    ++count;
    Check(current->Get_Parser() == &parser);
    Check(current->Get_Name() != nullptr);
    Check(current->Get_Line() >= 1 && current->Get_Column() >= 0);
    volatile size_t length = strlen(current->Get_Name());
    if (current->Get_Value() != nullptr) length = length + strlen(current->Get_Value());
    for (int32_t i = 0; i < current->Get_Attribute_Count(); ++i) {
      const XMLAttributeStruct& attribute = current->Get_Attribute(i);
      Check(attribute.Name != nullptr && attribute.Value != nullptr);
      length = length + strlen(attribute.Name) + strlen(attribute.Value);
      KW_string value;
      Check(current->Get_Attribute_By_Hash(attribute.Name_Hash, value));
    }
    for (int32_t i = 0; i < current->Get_Child_Count(); ++i) {
      const XMLNodeClass* child = current->Get_Child(i);
      Check(child->Get_Parent() == current && child->Get_Index() == i);
      pending.push_back(child);
    }
  }
  return count;
}

// Visits the root's subtree with the parser's own cursor.
size_t Navigate(XMLParserClass& parser) {
  while (parser.Goto_Parent() == XML_OK) {
  }
  size_t count = 1;
  for (;;) {
    if (parser.Goto_First_Child() == XML_OK) {
      ++count;
      continue;
    }
    for (;;) {
      if (parser.Goto_Next_Sibling() == XML_OK) {
        ++count;
        break;
      }
      if (parser.Goto_Parent() != XML_OK) return count;
    }
  }
}

std::string Include(const char* name) { return std::string("<!--INCLUDE \"") + name + "\"-->"; }

void Write_Include(const char* name, const std::string& text) {
  fuzz_scratch::Write_File(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  Register_Loose_File(name);
}

}  // namespace

// The folder of the run, restored after each input.
std::string& Run_Folder() {
  static std::string folder;
  return folder;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) std::abort();
  Run_Folder() = here;
  fuzz_scratch::Create_Folder("/tmp/kw-xml-include-fuzz-XXXXXX");
  Write_Include("part.xml", "<P>" + std::string(256 * 1024, 'x') + "</P>");
  Write_Include("twice.xml", "<T>" + Include("part.xml") + Include("part.xml") + "</T>");
  std::string many = "<M>";
  for (int i = 0; i < 8; ++i) many += Include("twice.xml");
  Write_Include("many.xml", many + "</M>");
  return 0;
}

int Parse(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (chdir(fuzz_scratch::Folder().c_str()) != 0) std::abort();
  Parse(data, size);
  if (chdir(Run_Folder().c_str()) != 0) std::abort();
  return 0;
}

int Parse(const uint8_t* data, size_t size) {
  const bool as_file = (data[0] & 1) != 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;

  XMLParserClass parser(true);
  constexpr size_t SMALL_TREE_BUDGET = 64 * 1024;
  const bool small_tree = (data[0] & 4) != 0;
  if (small_tree) parser.Set_Load_Budget(SIZE_MAX, SMALL_TREE_BUDGET);
  int32_t result;
  if (as_file) {
    MemoryFileClass file("fuzz.xml");
    if (length > 0) file.Copy_From_Buffer(text, uint32_t(length));
    result = parser.Load_From_File(&file, (data[0] & 2) != 0);
  } else {
    result = parser.Load_From_Text(text, length, "fuzz");
  }
  Check(result == XML_OK || result == XML_ERROR_SYNTAX || result == XML_ERROR_END_OF_INPUT ||
        result == XML_ERROR_EMPTY_ROOT);
  if (result == XML_OK) Check(parser.Get_Current_Node() != nullptr);
  if (small_tree) Check(parser.Get_Tree_Bytes() <= SMALL_TREE_BUDGET + SMALL_TREE_BUDGET / 4 + 512);
  Check(parser.Get_Include_Bytes() <= XML_MAX_INCLUDE_BYTES_PER_LOAD);

  const XMLNodeClass* root = parser.Get_Root_Node();
  if (root == nullptr) return 0;
  const size_t nodes = Walk(root, parser);
  std::set<KW_string> values;
  root->Collect_Values(root->Get_Name(), values);
  if (result == XML_OK) Check(Navigate(parser) == nodes);
  return 0;
}
