// The XML reader.
//
// How it reads: every loaded text sits in one XMLInputBufferClass (the bytes plus a
// NUL). The parser reads from the top of Input_Stack; an include comment pushes the
// included file's buffer, and when a buffer runs out it is popped and reading goes
// on in the buffer below, right after the include comment. Popped buffers stay in
// All_Inputs, because the tree points into them: names, values and attribute texts
// are cut out of the text in place by writing NULs over their terminators, and
// element texts are compacted in place (comments cut out, entities decoded).
//
// Every buffer ends with its own NUL, so a string that starts in one buffer and whose
// terminator lies in the next (a construct split by an include) still ends inside
// its own buffer. Scans run over the top buffer with memchr and then count the lines
// and columns they passed over in one step (Move_To); the counting is the same as
// advancing one character at a time, which is what Line and Column of nodes report.
//
// Limits (see the header) keep hostile texts from recursing without end: element
// depth, include depth, include cycles and the number of includes per load. Budgets
// bound what one load takes in total: the bytes of its texts and, within them, of its
// includes (checked from each file's size before it is read) and the bytes of its tree
// (counted as nodes are made and arrays grow, so a refused load stops within one node
// and one array block of it).
#include "KWFile/XMLParser.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "KWCore/Assert.h"
#include "KWFile/FileClass.h"
#include "platform/Paths.h"

namespace {

enum : uint8_t {
  CHAR_WHITE = 1,
  CHAR_NAME_END = 2,
};

constexpr std::array<uint8_t, 256> Make_Char_Table() {
  std::array<uint8_t, 256> table{};
  for (unsigned char c : {'\t', '\n', '\r', ' '}) table[c] = CHAR_WHITE | CHAR_NAME_END;
  for (unsigned char c : {'/', '=', '>'}) table[c] = CHAR_NAME_END;
  return table;
}

constexpr std::array<uint8_t, 256> CHAR_TABLE = Make_Char_Table();

inline bool Is_White(char c) { return (CHAR_TABLE[uint8_t(c)] & CHAR_WHITE) != 0; }
inline bool Is_Name_End(char c) { return (CHAR_TABLE[uint8_t(c)] & CHAR_NAME_END) != 0; }

inline uint32_t Hash_Step(uint32_t hash, char c) {
  uint8_t u = uint8_t(c);
  if (u >= 'a' && u <= 'z') u = uint8_t(u - ('a' - 'A'));
  return 5 * hash + uint32_t(int32_t(int8_t(u)));
}

struct EntityStruct {
  const char* Text;
  size_t Length;
  char Value;
};

constexpr EntityStruct ENTITIES[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&amp;", 5, '&'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''},
};

// One pass: a decoded character never starts another entity.
void Decode_Entities(char* text) {
  char* read = strchr(text, '&');
  if (read == nullptr) return;
  char* write = read;
  while (*read != 0) {
    if (*read == '&') {
      const EntityStruct* found = nullptr;
      for (const EntityStruct& entity : ENTITIES) {
        if (strncmp(read, entity.Text, entity.Length) == 0) {
          found = &entity;
          break;
        }
      }
      if (found != nullptr) {
        *write++ = found->Value;
        read += found->Length;
        continue;
      }
    }
    *write++ = *read++;
  }
  *write = 0;
}

char* Trim_White_Space(char* text) {
  while (Is_White(*text)) ++text;
  char* end = text + strlen(text);
  while (end > text && Is_White(end[-1])) --end;
  *end = 0;
  return text;
}

// Include names are opened as given, relative to the working folder; they may not
// leave it.
bool Is_Include_Name_Allowed(const KW_string& name) {
  if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
  if (name.size() >= 2 && name[1] == ':') return false;
  int32_t depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("\\/", start);
    if (end == KW_string::npos) end = name.size();
    const size_t length = end - start;
    if (length == 2 && name.compare(start, 2, "..") == 0) {
      if (--depth < 0) return false;
    } else if (length != 0 && !(length == 1 && name[start] == '.')) {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

// The form in which two include names are compared for cycles.
KW_string Include_Key(const KW_string& name) {
  KW_string key = Canonicalize_Path(name.c_str());
  if (key.empty()) key = name;
  for (char& c : key) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = char(c - ('a' - 'A'));
  }
  if (key.compare(0, 2, ".\\") == 0) key.erase(0, 2);
  return key;
}

void Delete_Node(XMLNodeClass* node) { std::unique_ptr<XMLNodeClass>(node).reset(); }

}  // namespace

uint32_t XML_Name_Hash(const char* name) {
  uint32_t hash = 0;
  if (name == nullptr) return hash;
  for (; *name != 0; ++name) hash = Hash_Step(hash, *name);
  return hash;
}

// XMLInputBufferClass ------------------------------------------------------------------

void XMLInputBufferClass::Allocate(size_t length) {
  Buffer = std::make_unique_for_overwrite<char[]>(length + 1);
  Buffer[length] = 0;
  Cursor = Buffer.get();
  End = Cursor + length;
  Line = 1;
  Column = 0;
}

int32_t XMLInputBufferClass::Load_From_Text(const char* text, const char* name) {
  if (text == nullptr) return XML_ERROR_SYNTAX;
  return Load_From_Text(text, strlen(text), name);
}

int32_t XMLInputBufferClass::Load_From_Text(const char* text, size_t length, const char* name) {
  if (text == nullptr) return XML_ERROR_SYNTAX;
  Allocate(length);
  memcpy(Buffer.get(), text, length);
  Name = name != nullptr ? name : XML_DYNAMIC_STRING_NAME;
  return XML_OK;
}

int32_t XMLInputBufferClass::Load_From_File(FileClass* file, size_t limit) {
  if (file == nullptr) return XML_ERROR_SYNTAX;
  if (!file->Is_Open()) file->Open(FileClass::MODE_READ);
  if (!file->Is_Open()) return XML_ERROR_SYNTAX;
  const int32_t size = file->Size();
  if (size < 0 || size > XML_MAX_FILE_SIZE || size_t(size) > limit) return XML_ERROR_SYNTAX;
  Name = file->Get_Filename();
  Allocate(size_t(size));
  if (size > 0 && file->Read(Buffer.get(), size) != size) return XML_ERROR_SYNTAX;
  return XML_OK;
}

int32_t XMLInputBufferClass::Load_File(const KW_string& name, size_t limit) {
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ)) return XML_ERROR_SYNTAX;
  return Load_From_File(&file, limit);
}

// XMLNodeClass ---------------------------------------------------------------------------

XMLNodeClass::XMLNodeClass(XMLParserClass* parser) : Parser(parser) {}

XMLNodeClass::XMLNodeClass(XMLNodeClass* parent, int32_t index)
    : Parser(parent->Parser), Parent(parent), Index(index) {}

XMLNodeClass::~XMLNodeClass() {
  for (XMLNodeClass* child : Children) Delete_Node(child);
}

void XMLNodeClass::Get_Name(KW_string& out) const { out = Name != nullptr ? Name : ""; }

void XMLNodeClass::Get_Value(KW_string& out) const { out = Value != nullptr ? Value : ""; }

bool XMLNodeClass::Find_Attribute(const char* name, const char*& value) const {
  value = nullptr;
  if (name == nullptr) return false;
  for (const XMLAttributeStruct& attribute : Attributes) {
    if (strcasecmp(attribute.Name, name) == 0) {
      value = attribute.Value;
      return true;
    }
  }
  return false;
}

bool XMLNodeClass::Has_Attribute(const char* name) const {
  const char* value = nullptr;
  return Find_Attribute(name, value);
}

bool XMLNodeClass::Get_Attribute(const char* name, KW_string& out) const {
  const char* value = nullptr;
  if (!Find_Attribute(name, value)) return false;
  out = value;
  return true;
}

bool XMLNodeClass::Get_Attribute_By_Hash(uint32_t hash, KW_string& out) const {
  for (const XMLAttributeStruct& attribute : Attributes) {
    if (attribute.Name_Hash == hash) {
      out = attribute.Value;
      return true;
    }
  }
  return false;
}

void XMLNodeClass::Collect_Values(const char* name, std::set<KW_string>& out) const {
  if (name == nullptr) return;
  for (const XMLNodeClass* child : Children) {
    if (child->Name != nullptr && child->Value != nullptr && strcasecmp(child->Name, name) == 0)
      out.insert(child->Value);
    child->Collect_Values(name, out);
  }
}

// XMLParserClass: construction and loading ------------------------------------------------

XMLParserClass::XMLParserClass(bool quiet, XMLIncludeMode includes) : Quiet(quiet), Includes(includes) {}

XMLParserClass::~XMLParserClass() {
  Root.reset();
  for (XMLInputBufferClass* input : All_Inputs) std::unique_ptr<XMLInputBufferClass>(input).reset();
}

void XMLParserClass::Discard_Tree() {
  Current = nullptr;
  Root.reset();
}

// A load starts from its own text: buffers a failed load left on the stack are not
// read again.
void XMLParserClass::Begin_Load() {
  Discard_Tree();
  Input_Stack.Clear();
  Includes_This_Load = 0;
  Text_Bytes_This_Load = 0;
  Tree_Bytes_This_Load = 0;
  Include_Bytes_This_Load = 0;
  Limit_Report.clear();
}

void XMLParserClass::Set_Load_Budget(size_t text_bytes, size_t tree_bytes) {
  Text_Budget = std::min(text_bytes, size_t(XML_MAX_FILE_SIZE));
  Tree_Budget = std::min(tree_bytes, XML_MAX_TREE_BYTES);
}

bool XMLParserClass::Charge_Tree(size_t bytes) {
  Tree_Bytes_This_Load += bytes;
  return Tree_Bytes_This_Load <= Tree_Budget;
}

// The item is added whatever the budget says, so that the tree owns it; the block the
// array grows into is counted once (the arrays grow by realloc).
template <typename T>
bool XMLParserClass::Add_Counted(DynamicArrayClass<T>& array, const T& item) {
  const uint32_t before = array.Get_Capacity();
  array.Add(item);
  const uint32_t after = array.Get_Capacity();
  if (after == before) return true;
  return Charge_Tree(size_t(after - before) * sizeof(T) +
                     (before == 0 ? XML_TREE_BLOCK_OVERHEAD : 0));
}

template <typename... Arguments>
std::unique_ptr<XMLNodeClass> XMLParserClass::Make_Node(Arguments... arguments) {
  if (!Charge_Tree(sizeof(XMLNodeClass) + XML_TREE_BLOCK_OVERHEAD)) return nullptr;
  return std::make_unique<XMLNodeClass>(arguments...);
}

void XMLParserClass::Push_Input(XMLInputBufferClass* input) {
  All_Inputs.Add(input);
  Input_Stack.Add(input);
}

int32_t XMLParserClass::Load_File(const KW_string& name, bool trim) {
  File_Name = name;
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ)) return XML_ERROR_SYNTAX;
  const int32_t result = Load_From_File(&file, trim);
  file.Close();
  return result;
}

int32_t XMLParserClass::Load_From_File(FileClass* file, bool trim) {
  if (file == nullptr) return XML_ERROR_SYNTAX;
  Trim = trim;
  Begin_Load();
  auto input = std::make_unique<XMLInputBufferClass>();
  const int32_t loaded = input->Load_From_File(file, Text_Budget);
  if (loaded != XML_OK) return loaded;
  Text_Bytes_This_Load = size_t(input->End - input->Cursor);
  Push_Input(input.release());
  const int32_t header = Skip_Header();
  if (header != XML_OK) {
    char message[XML_REPORT_TEXT_LIMIT + 1];
    snprintf(message, sizeof(message), XML_REPORT_HEADER_FORMAT, file->Get_Filename());
    Report_Error(message);
    return header;
  }
  return Parse_Document();
}

int32_t XMLParserClass::Load_From_Text(const char* text, const char* name) {
  if (text == nullptr) return XML_ERROR_SYNTAX;
  return Load_From_Text(text, strlen(text), name);
}

int32_t XMLParserClass::Load_From_Text(const char* text, size_t length, const char* name) {
  if (text == nullptr) return XML_ERROR_SYNTAX;
  if (name != nullptr) File_Name = name;
  Trim = true;
  Begin_Load();
  auto input = std::make_unique<XMLInputBufferClass>();
  input->Load_From_Text(text, length, name);
  Text_Bytes_This_Load = length;
  Push_Input(input.release());
  return Parse_Document();
}

// Navigation -----------------------------------------------------------------------------

int32_t XMLParserClass::Goto_Parent() {
  if (Root == nullptr) return XML_ERROR_NO_DOCUMENT;
  if (Current == nullptr || Current->Parent == nullptr) return XML_ERROR_NO_NODE;
  Current = Current->Parent;
  return XML_OK;
}

int32_t XMLParserClass::Goto_First_Child() {
  if (Root == nullptr) return XML_ERROR_NO_DOCUMENT;
  if (Current == nullptr) return XML_ERROR_NO_NODE;
  if (Current->Children.Is_Empty()) return XML_ERROR_NO_CHILDREN;
  Current = Current->Children[0];
  return XML_OK;
}

int32_t XMLParserClass::Goto_Next_Sibling() {
  if (Root == nullptr) return XML_ERROR_NO_DOCUMENT;
  if (Current == nullptr || Current->Parent == nullptr) return XML_ERROR_NO_NODE;
  const XMLNodeClass* parent = Current->Parent;
  const int32_t next = Current->Index + 1;
  if (next >= parent->Children.Get_Count()) return XML_ERROR_NO_NODE;
  Current = parent->Children[next];
  return XML_OK;
}

int32_t XMLParserClass::Get_Name(KW_string& out) const {
  if (Root == nullptr) return XML_ERROR_NO_DOCUMENT;
  if (Current == nullptr) return XML_ERROR_NO_NODE;
  Current->Get_Name(out);
  return XML_OK;
}

int32_t XMLParserClass::Get_Value(KW_string& out) const {
  if (Root == nullptr) return XML_ERROR_NO_DOCUMENT;
  if (Current == nullptr) return XML_ERROR_NO_NODE;
  Current->Get_Value(out);
  return XML_OK;
}

bool XMLParserClass::Get_Attribute(const char* name, KW_string& out) const {
  if (Root == nullptr || Current == nullptr) return false;
  return Current->Get_Attribute(name, out);
}

bool XMLParserClass::Find_Attribute(const char* name, const char*& value) const {
  value = nullptr;
  if (Root == nullptr || Current == nullptr) return false;
  return Current->Find_Attribute(name, value);
}

// Reading position -------------------------------------------------------------------------

XMLInputBufferClass* XMLParserClass::Top() const {
  const int32_t count = Input_Stack.Get_Count();
  return count > 0 ? Input_Stack[count - 1] : nullptr;
}

bool XMLParserClass::At_End() {
  while (!Input_Stack.Is_Empty()) {
    const XMLInputBufferClass* top = Top();
    if (top->Cursor < top->End) return false;
    Input_Stack.Delete(Input_Stack.Get_Count() - 1);
  }
  return true;
}

bool XMLParserClass::Advance() {
  if (At_End()) return false;
  XMLInputBufferClass* top = Top();
  if (*top->Cursor == '\n') {
    ++top->Line;
    top->Column = 0;
  } else {
    ++top->Column;
  }
  ++top->Cursor;
  return !At_End();
}

// Only valid while input is left.
char XMLParserClass::Peek() const { return *Top()->Cursor; }

// Looks ahead inside the top text only.
bool XMLParserClass::Begins_With(const char* text, size_t length) const {
  const XMLInputBufferClass* top = Top();
  return top != nullptr && size_t(top->End - top->Cursor) >= length &&
         memcmp(top->Cursor, text, length) == 0;
}

// Moves the cursor of input forward to target, counting lines and columns as
// character-by-character advancing would. Does not pop.
void XMLParserClass::Move_To(XMLInputBufferClass* input, char* target) {
  char* scan = input->Cursor;
  const char* last_line_feed = nullptr;
  int32_t lines = 0;
  while (scan < target) {
    char* line_feed = static_cast<char*>(memchr(scan, '\n', size_t(target - scan)));
    if (line_feed == nullptr) break;
    ++lines;
    last_line_feed = line_feed;
    scan = line_feed + 1;
  }
  if (lines > 0) {
    input->Line += lines;
    input->Column = int32_t(target - (last_line_feed + 1));
  } else {
    input->Column += int32_t(target - input->Cursor);
  }
  input->Cursor = target;
}

bool XMLParserClass::Skip_White_Space() {
  while (!At_End()) {
    XMLInputBufferClass* top = Top();
    char* scan = top->Cursor;
    while (scan < top->End && Is_White(*scan)) ++scan;
    Move_To(top, scan);
    if (scan < top->End) return true;
  }
  return false;
}

// Advances to the next c (across texts), optionally overwrites it with NUL, and steps
// past it. False when the input ends first.
bool XMLParserClass::Skip_Past(char c, bool terminate) {
  while (!At_End()) {
    XMLInputBufferClass* top = Top();
    char* found = static_cast<char*>(memchr(top->Cursor, c, size_t(top->End - top->Cursor)));
    if (found == nullptr) {
      Move_To(top, top->End);
      continue;
    }
    Move_To(top, found);
    if (terminate) *found = 0;
    Advance();
    return true;
  }
  return false;
}

// Reads up to white space, '/', '=' or '>'; the terminator is stored, overwritten with
// NUL and stepped over without counting a column.
bool XMLParserClass::Read_Name(char& terminator, uint32_t* hash) {
  uint32_t value = 0;
  while (!At_End()) {
    XMLInputBufferClass* top = Top();
    char* scan = top->Cursor;
    char* const end = top->End;
    while (scan < end && !Is_Name_End(*scan)) {
      value = Hash_Step(value, *scan);
      ++scan;
    }
    Move_To(top, scan);
    if (scan < end) {
      terminator = *scan;
      *scan = 0;
      top->Cursor = scan + 1;
      if (hash != nullptr) *hash = value;
      return true;
    }
  }
  return false;
}

void XMLParserClass::Set_Position(XMLNodeClass* node) const {
  const XMLInputBufferClass* top = Top();
  if (top == nullptr) return;
  node->Line = top->Line;
  node->Column = top->Column;
}

// Includes -----------------------------------------------------------------------------------

int32_t XMLParserClass::Check_Include(const KW_string& name,
                                      XMLInputBufferClass* includer) const {
  if (!Is_Include_Name_Allowed(name)) return XML_ERROR_SYNTAX;
  if (Includes_This_Load >= XML_MAX_INCLUDES_PER_LOAD) return XML_ERROR_SYNTAX;
  if (includer->Include_Depth + 1 > XML_MAX_INCLUDE_DEPTH) return XML_ERROR_SYNTAX;
  const KW_string key = Include_Key(name);
  for (const XMLInputBufferClass* input = includer; input != nullptr; input = input->Includer) {
    if (Include_Key(input->Name) == key) return XML_ERROR_SYNTAX;
  }
  return XML_OK;
}

int32_t XMLParserClass::Open_Include(const KW_string& name, XMLInputBufferClass* includer) {
  const int32_t check = Check_Include(name, includer);
  if (check != XML_OK) return check;
  ++Includes_This_Load;
  FileClass file;
  if (!file.Open(name, FileClass::MODE_READ)) return XML_ERROR_SYNTAX;
  // The include gets what the load's texts, and within them its includes, have left of
  // their budgets; past the includes' total it is refused from its size, unread.
  const size_t include_room = XML_MAX_INCLUDE_BYTES_PER_LOAD - Include_Bytes_This_Load;
  const int32_t size = file.Size();
  if (size > 0 && size_t(size) > include_room) {
    char message[XML_REPORT_TEXT_LIMIT + 1];
    snprintf(message, sizeof(message), XML_REPORT_INCLUDE_TOTAL_FORMAT, name.c_str(),
             XML_MAX_INCLUDE_BYTES_PER_LOAD);
    Limit_Report = message;
    return XML_ERROR_SYNTAX;
  }
  const size_t room = Text_Budget - std::min(Text_Bytes_This_Load, Text_Budget);
  auto input = std::make_unique<XMLInputBufferClass>();
  if (input->Load_From_File(&file, std::min(room, include_room)) != XML_OK) return XML_ERROR_SYNTAX;
  const size_t length = size_t(input->End - input->Cursor);
  Text_Bytes_This_Load += length;
  Include_Bytes_This_Load += length;
  input->Includer = includer;
  input->Include_Depth = includer->Include_Depth + 1;
  XMLInputBufferClass* raw = input.release();
  All_Inputs.Add(raw);
  char* first = static_cast<char*>(memchr(raw->Cursor, '<', size_t(raw->End - raw->Cursor)));
  if (first == nullptr) return XML_ERROR_SYNTAX;
  Input_Stack.Add(raw);
  Move_To(raw, first);
  return XML_OK;
}

// Parsing ----------------------------------------------------------------------------------

// The cursor stands on the comment's opener; opener_characters of it ("<!--" or "!--")
// are still to step over. An include comment leaves the cursor on the first '<' of
// the included text.
int32_t XMLParserClass::Parse_Comment(bool& include, int32_t opener_characters) {
  include = false;
  for (int32_t i = 0; i < opener_characters; ++i) {
    if (!Advance()) return XML_ERROR_END_OF_INPUT;
  }
  KW_string include_name;
  XMLInputBufferClass* includer = nullptr;
  // With includes ignored the directive is only a comment: nothing is opened.
  if (Includes == XML_INCLUDES_FOLLOWED && Begins_With("INCLUDE", 7)) {
    includer = Top();
    if (!Skip_Past('"', false)) return XML_ERROR_SYNTAX;
    for (;;) {
      if (At_End()) return XML_ERROR_END_OF_INPUT;
      XMLInputBufferClass* top = Top();
      char* quote = static_cast<char*>(memchr(top->Cursor, '"', size_t(top->End - top->Cursor)));
      char* stop = quote != nullptr ? quote : top->End;
      if (include_name.size() + size_t(stop - top->Cursor) > XML_MAX_INCLUDE_NAME_LENGTH)
        return XML_ERROR_SYNTAX;
      include_name.append(top->Cursor, size_t(stop - top->Cursor));
      Move_To(top, stop);
      if (quote != nullptr) {
        Advance();
        break;
      }
    }
    include = true;
  }
  // The comment ends at its first pair of hyphens, which must be followed by '>'.
  for (;;) {
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    XMLInputBufferClass* top = Top();
    char* hyphen = static_cast<char*>(memchr(top->Cursor, '-', size_t(top->End - top->Cursor)));
    if (hyphen == nullptr) {
      Move_To(top, top->End);
      continue;
    }
    Move_To(top, hyphen);
    Advance();
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    if (Peek() != '-') continue;
    Advance();
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    if (Peek() != '>') return XML_ERROR_SYNTAX;
    Advance();
    break;
  }
  if (!include) return XML_OK;
  return Open_Include(include_name, includer);
}

int32_t XMLParserClass::Skip_Header() {
  for (;;) {
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    const uint8_t c = uint8_t(Peek());
    if (c == '<') break;
    const bool allowed = c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' ||
                         c == 0xEF || c == 0xBB || c == 0xBF || c == 0xFE || c == 0xFF;
    if (!allowed) return XML_ERROR_SYNTAX;
    Advance();
  }
  if (!Advance()) return XML_ERROR_END_OF_INPUT;
  if (Peek() != '?') return XML_ERROR_SYNTAX;
  if (!Skip_Past('>', false)) return XML_ERROR_END_OF_INPUT;
  if (At_End()) return XML_ERROR_END_OF_INPUT;
  return XML_OK;
}

int32_t XMLParserClass::Parse_Document() {
  // Prologue: anything up to the root's '<'; comments and includes on the way.
  for (;;) {
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    XMLInputBufferClass* top = Top();
    char* open = static_cast<char*>(memchr(top->Cursor, '<', size_t(top->End - top->Cursor)));
    if (open == nullptr) {
      Move_To(top, top->End);
      continue;
    }
    Move_To(top, open);
    if (!Begins_With("<!--", 4)) break;
    bool include = false;
    const int32_t result = Parse_Comment(include, 4);
    if (result != XML_OK) {
      Report_Failure(XML_REPORT_PROLOGUE_COMMENT);
      return result;
    }
  }
  if (!Advance()) return XML_ERROR_END_OF_INPUT;
  Root = Make_Node(this);
  if (Root == nullptr) {
    Report_Error(XML_REPORT_SYNTAX_ERRORS);
    return XML_ERROR_SYNTAX;
  }
  Set_Position(Root.get());
  const int32_t result = Parse_Element(Root.get(), 1);
  if (result != XML_OK) {
    Report_Failure(XML_REPORT_SYNTAX_ERRORS);
    return result;
  }
  if (Root->Children.Is_Empty()) return XML_ERROR_EMPTY_ROOT;

  // Trailer: only comments may follow the root. The character right after each
  // comment is passed over unexamined.
  while (!At_End()) {
    XMLInputBufferClass* top = Top();
    char* open = static_cast<char*>(memchr(top->Cursor, '<', size_t(top->End - top->Cursor)));
    if (open == nullptr) {
      Move_To(top, top->End);
      continue;
    }
    Move_To(top, open);
    if (!Begins_With("<!--", 4)) {
      Report_Error(XML_REPORT_MULTIPLE_ROOTS);
      return XML_ERROR_SYNTAX;
    }
    bool include = false;
    const int32_t comment = Parse_Comment(include, 4);
    if (comment != XML_OK) {
      Report_Failure(XML_REPORT_TRAILER_COMMENT);
      return comment;
    }
    Advance();
  }
  Current = Root->Children[0];
  return XML_OK;
}

// The cursor stands on the first character of the element's name.
int32_t XMLParserClass::Parse_Element(XMLNodeClass* node, int32_t depth) {
  if (At_End()) return XML_ERROR_END_OF_INPUT;
  node->Name = Top()->Cursor;
  char terminator = 0;
  if (!Read_Name(terminator, &node->Name_Hash)) return XML_ERROR_END_OF_INPUT;

  // An empty-element tag ends with "/>", and input must be left after it.
  auto close_empty_element = [this]() {
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    if (Peek() != '>') return XML_ERROR_SYNTAX;
    if (!Advance()) return XML_ERROR_END_OF_INPUT;
    return XML_OK;
  };
  if (terminator == '/') return close_empty_element();
  if (terminator != '>') {
    const int32_t attributes = Parse_Attributes(node);
    if (attributes != XML_OK) return attributes;
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    if (Peek() == '/') {
      if (!Advance()) return XML_ERROR_END_OF_INPUT;
      return close_empty_element();
    }
    if (!Advance()) return XML_ERROR_END_OF_INPUT;
  }

  char stop_character = 0;
  const int32_t text = Parse_Text(node, stop_character);
  if (text != XML_OK) return text;

  bool first = true;
  for (;;) {
    // Parse_Text may have overwritten the '<' it stopped at with the text's NUL.
    if (!(first && stop_character == '<')) {
      if (!Skip_White_Space()) return XML_ERROR_END_OF_INPUT;
      if (Peek() != '<') return XML_ERROR_SYNTAX;
    }
    first = false;
    if (!Advance()) return XML_ERROR_END_OF_INPUT;
    if (Begins_With("!--", 3)) {
      bool include = false;
      const int32_t comment = Parse_Comment(include, 3);
      if (comment != XML_OK) return comment;
      continue;
    }
    if (Peek() == '/') {
      if (!Advance()) return XML_ERROR_END_OF_INPUT;
      return Parse_End_Tag(node);
    }
    if (depth >= XML_MAX_ELEMENT_DEPTH) return XML_ERROR_SYNTAX;
    auto child = Make_Node(node, node->Children.Get_Count());
    if (child == nullptr) return XML_ERROR_SYNTAX;
    Set_Position(child.get());
    XMLNodeClass* raw = child.release();
    if (!Add_Counted(node->Children, raw)) return XML_ERROR_SYNTAX;
    const int32_t result = Parse_Element(raw, depth + 1);
    if (result != XML_OK) return result;
  }
}

// The cursor stands after "</".
int32_t XMLParserClass::Parse_End_Tag(XMLNodeClass* node) {
  if (At_End()) return XML_ERROR_END_OF_INPUT;
  const char* name = Top()->Cursor;
  char terminator = 0;
  if (!Read_Name(terminator, nullptr)) return XML_ERROR_END_OF_INPUT;
  if (terminator != '>') {
    if (!Skip_White_Space()) return XML_ERROR_END_OF_INPUT;
    if (Peek() != '>') return XML_ERROR_SYNTAX;
    Advance();
  }
  if (strcmp(name, node->Name) != 0) return XML_ERROR_SYNTAX;
  return XML_OK;
}

// The cursor stands after the element name's terminator.
int32_t XMLParserClass::Parse_Attributes(XMLNodeClass* node) {
  if (!Skip_White_Space()) return XML_ERROR_END_OF_INPUT;
  for (;;) {
    if (At_End()) return XML_ERROR_END_OF_INPUT;
    const char c = Peek();
    if (c == '/' || c == '>') return XML_OK;
    XMLAttributeStruct attribute{Top()->Cursor, nullptr, 0};
    char terminator = 0;
    if (!Read_Name(terminator, &attribute.Name_Hash)) return XML_ERROR_END_OF_INPUT;
    if (terminator != '=') {
      if (terminator == '/' || terminator == '>') return XML_ERROR_SYNTAX;
      if (!Skip_White_Space()) return XML_ERROR_END_OF_INPUT;
      if (Peek() != '=') return XML_ERROR_SYNTAX;
      if (!Advance()) return XML_ERROR_END_OF_INPUT;
    }
    if (!Skip_White_Space()) return XML_ERROR_END_OF_INPUT;
    if (Peek() != '"') return XML_ERROR_SYNTAX;
    if (!Advance()) return XML_ERROR_END_OF_INPUT;
    attribute.Value = Top()->Cursor;
    if (!Skip_Past('"', true)) return XML_ERROR_END_OF_INPUT;
    if (!Add_Counted(node->Attributes, attribute)) return XML_ERROR_SYNTAX;
    if (!Skip_White_Space()) return XML_ERROR_END_OF_INPUT;
  }
}

// The cursor stands after the start tag's '>'. The text runs to the first '<' that
// does not open a comment; comments are cut out of it (the rest of the text moved
// down over them). stop_character is '<' when the cursor is left on the '<' that ended
// the text, which the text's NUL may have overwritten.
int32_t XMLParserClass::Parse_Text(XMLNodeClass* node, char& stop_character) {
  stop_character = 0;
  if (At_End()) return XML_ERROR_END_OF_INPUT;
  XMLInputBufferClass* const home = Top();
  char* const value = home->Cursor;
  char* write = value;
  bool in_home = true;
  // The text is whole once reading leaves its own input text.
  auto leave_home = [&]() {
    if (!in_home) return;
    *write = 0;
    in_home = false;
  };

  for (;;) {
    if (At_End()) {
      leave_home();
      return XML_ERROR_END_OF_INPUT;
    }
    XMLInputBufferClass* top = Top();
    char* const start = top->Cursor;
    char* const open = static_cast<char*>(memchr(start, '<', size_t(top->End - start)));
    char* const stop = open != nullptr ? open : top->End;
    Move_To(top, stop);
    if (in_home && top == home) {
      const size_t length = size_t(stop - start);
      if (write != start) memmove(write, start, length);
      write += length;
    }
    if (open == nullptr) {
      if (top == home) leave_home();
      continue;
    }
    if (!Begins_With("<!--", 4)) break;
    bool include = false;
    const int32_t comment = Parse_Comment(include, 4);
    if (comment != XML_OK) {
      leave_home();
      return comment;
    }
    if (include || Top() != home) leave_home();
    if (include) break;
  }
  stop_character = '<';
  leave_home();

  Decode_Entities(value);
  node->Value = Trim ? Trim_White_Space(value) : value;
  return XML_OK;
}

void XMLParserClass::Report_Failure(const char* message) const {
  Report_Error(Limit_Report.empty() ? message : Limit_Report.c_str());
}

void XMLParserClass::Report_Error(const char* message) const {
  if (Quiet) return;
  char text[XML_REPORT_TEXT_LIMIT + 1];
  int32_t line = XML_REPORT_LINE;
  // snprintf cuts an over-long report to the limit rather than dropping it.
  if (const XMLInputBufferClass* top = Top()) {
    snprintf(text, sizeof(text), XML_REPORT_IN_FILE_FORMAT, top->Name.c_str(), message);
    line = XML_REPORT_IN_FILE_LINE;
  } else {
    snprintf(text, sizeof(text), XML_REPORT_FORMAT, message);
  }
  // Outside bytes reach this report: it never ends the process.
  Assert_Handler(XML_REPORT_EXPRESSION, XML_REPORT_SOURCE, line, XML_REPORT_MASK_LOW,
                 XML_REPORT_MASK_HIGH, text, false);
}
