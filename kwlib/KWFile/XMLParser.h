// XMLParserClass: the library's own reader of XML data files.
//
// The reader loads a whole file (through FileClass, so from disk or a mounted archive)
// or a text held in memory, parses it in place into a tree of XMLNodeClass nodes and
// lets its caller walk the tree with a current-node cursor. It reads the subset the
// data files use: a leading declaration (file loads only), elements with attributes,
// text, comments, the five predefined entities in text, and include directives
// written as comments:  <!--INCLUDE "Data\Shared\Colors.xml"-->  which splice another
// file's elements in place of the comment. There is no DOCTYPE, CDATA, processing
// instruction (beyond the declaration), namespace or character reference.
//
// Results are 32-bit codes: 0 for success, one of the XML_ERROR_* values for failure.
// Parse errors that the document level sees are also reported through the assert
// handler (never ending the process) unless the parser is Quiet.
//
// Ownership: names, values and attribute texts are pointers into the loaded texts,
// which the parser changes in place and keeps until it is destroyed (texts accumulate
// over repeated loads). The parser owns the tree; a load discards the previous tree.
//
// Includes are followed by default, for the library's own data files. A parser made
// with XML_INCLUDES_IGNORED reads an include comment as a plain comment and opens
// nothing: text from the network or from another process is parsed that way, so it
// can never name local files to read.
//
// Limits on hostile input: include names that are absolute, carry a drive letter or
// climb above the working folder with ".." are refused; include nesting deeper than
// XML_MAX_INCLUDE_DEPTH, include cycles, more than XML_MAX_INCLUDES_PER_LOAD includes
// in one load and element nesting deeper than XML_MAX_ELEMENT_DEPTH end the load with
// XML_ERROR_SYNTAX. What one load takes is bounded in total, whatever the text: a file
// of more than XML_MAX_FILE_SIZE bytes is refused before it is read, the texts one
// load reads (its file and every include) hold at most XML_MAX_FILE_SIZE bytes
// together, and the tree it builds at most XML_MAX_TREE_BYTES (nodes and the arrays of
// their children and attributes, as allocated); past either the load ends with
// XML_ERROR_SYNTAX. An in-memory text is the caller's: it is copied whatever its size,
// but counts against the includes' share. So one load holds at most about
// XML_MAX_FILE_SIZE + XML_MAX_TREE_BYTES (plus an in-memory text's copy), and its work
// is linear in what it reads.
//
// Includes read at most XML_MAX_INCLUDE_BYTES_PER_LOAD bytes in one load, counted at
// every open (a file included twice counts twice). Files that include one another
// several times would otherwise splice in a number of copies that grows with each
// level, so a few small files could fill the text and tree budgets; with the total a
// load reads at most its own text and that many bytes of includes. An include that
// would pass it is refused from its size before it is read, the load ends with
// XML_ERROR_SYNTAX, and the document level reports XML_REPORT_INCLUDE_TOTAL_FORMAT in
// place of its usual message.
//
// Thread safety: none; a parser and its tree belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>

#include "KWCore/DynamicArray.h"
#include "platform/Types.h"

class FileClass;
class XMLParserClass;

// Result codes.
inline constexpr int32_t XML_OK = 0;
inline constexpr int32_t XML_ERROR_NO_DOCUMENT = int32_t(0x80640001u);
inline constexpr int32_t XML_ERROR_NO_NODE = int32_t(0x80640002u);
inline constexpr int32_t XML_ERROR_SYNTAX = int32_t(0x80640003u);
inline constexpr int32_t XML_ERROR_NO_CHILDREN = int32_t(0x80640006u);
inline constexpr int32_t XML_ERROR_END_OF_INPUT = int32_t(0x80640008u);
inline constexpr int32_t XML_ERROR_EMPTY_ROOT = int32_t(0x80640009u);

// Limits.
inline constexpr int32_t XML_MAX_INCLUDE_DEPTH = 16;
inline constexpr int32_t XML_MAX_INCLUDES_PER_LOAD = 4096;
// The bytes of all include texts one load reads, every open counted: room for a data
// file's shared parts, far below what repeated includes of a few files reach.
inline constexpr size_t XML_MAX_INCLUDE_BYTES_PER_LOAD = size_t(4) * 1024 * 1024;
// Above the deepest chunk tree (255 open chunks) plus the levels the XML form of a chunk
// file adds around it (the root, a micro chunk, a value), so every chunk file reads
// back from its XML copy.
inline constexpr int32_t XML_MAX_ELEMENT_DEPTH = 264;
inline constexpr size_t XML_MAX_INCLUDE_NAME_LENGTH = 255;
// Files above this size are refused before anything is allocated; the texts of one
// load (its file and its includes) hold at most this many bytes together.
inline constexpr int32_t XML_MAX_FILE_SIZE = 512 * 1024 * 1024;
// What the tree of one load may take: each node and each block of a node's child and
// attribute arrays, with the allocator's per-block overhead (XML_TREE_BLOCK_OVERHEAD).
// A tree costs at most about 43 bytes per byte of text (elements of one attribute,
// <a b=""/>, each a node and a first attribute block of 10 slots; bare <a/> 32), so
// about 6 MB of such text reaches the budget; ordinary data costs far less per byte.
inline constexpr size_t XML_MAX_TREE_BYTES = size_t(256) * 1024 * 1024;
inline constexpr size_t XML_TREE_BLOCK_OVERHEAD = 16;

// Whether include comments splice in the files they name.
enum XMLIncludeMode : uint8_t {
  XML_INCLUDES_FOLLOWED = 0,
  XML_INCLUDES_IGNORED = 1,
};

// The name of an in-memory text loaded without one.
inline constexpr char XML_DYNAMIC_STRING_NAME[] = "NONE: Dynamic String";

// Report texts.
inline constexpr char XML_REPORT_HEADER_FORMAT[] = "error reading xml header from %s";
inline constexpr char XML_REPORT_PROLOGUE_COMMENT[] = "syntax error reading comment.";
inline constexpr char XML_REPORT_TRAILER_COMMENT[] = "syntax error reading comment";
inline constexpr char XML_REPORT_SYNTAX_ERRORS[] = "file has syntax errors, see log file";
inline constexpr char XML_REPORT_MULTIPLE_ROOTS[] = "file has multiple root nodes. Aborting!";
// The include's name and XML_MAX_INCLUDE_BYTES_PER_LOAD.
inline constexpr char XML_REPORT_INCLUDE_TOTAL_FORMAT[] =
    "include \"%s\" refused: the includes of one load may read at most %zu bytes";
inline constexpr char XML_REPORT_IN_FILE_FORMAT[] =
    "xml parse error - File %s: %s\n Check logs for error location info.\n";
inline constexpr char XML_REPORT_FORMAT[] = "xml parse error -check logs for extra details - %s\n";
inline constexpr char XML_REPORT_EXPRESSION[] = "false";
inline constexpr char XML_REPORT_SOURCE[] = "qa\\libs\\kwlib\\XML";
inline constexpr int32_t XML_REPORT_IN_FILE_LINE = 1226;
inline constexpr int32_t XML_REPORT_LINE = 1235;
// Reports go out with facility mask low word 0, high word 2 (the bad-data facility).
inline constexpr uint32_t XML_REPORT_MASK_LOW = 0;
inline constexpr uint32_t XML_REPORT_MASK_HIGH = 2;
// A report text holds at most this many characters.
inline constexpr size_t XML_REPORT_TEXT_LIMIT = 255;

// Case-insensitive name hash: h = 5 * h + (the byte upper-cased, a-z only, taken as a
// signed byte), 32-bit wrap-around, from 0. "X" gives 88, "Value" 64269.
uint32_t XML_Name_Hash(const char* name);

struct XMLAttributeStruct {
  char* Name;
  char* Value;
  uint32_t Name_Hash;
};

// One loaded text. Buffer holds the text and one NUL beyond it.
class XMLInputBufferClass {
 public:
  XMLInputBufferClass() = default;
  XMLInputBufferClass(const XMLInputBufferClass&) = delete;
  XMLInputBufferClass& operator=(const XMLInputBufferClass&) = delete;
  ~XMLInputBufferClass() = default;

  // Opens the file for reading when it is not open and reads all of it.
  // XML_ERROR_SYNTAX when it does not open, reads short, or is larger than limit
  // (checked before anything is read or allocated).
  int32_t Load_From_File(FileClass* file, size_t limit = XML_MAX_FILE_SIZE);
  // Copies the text (up to its NUL); the name defaults to XML_DYNAMIC_STRING_NAME.
  int32_t Load_From_Text(const char* text, const char* name);
  // Copies length bytes, NULs included.
  int32_t Load_From_Text(const char* text, size_t length, const char* name);
  // Opens the name with FileClass in mode 0 and reads it (at most limit bytes).
  int32_t Load_File(const KW_string& name, size_t limit = XML_MAX_FILE_SIZE);

  const KW_string& Get_Name() const { return Name; }
  int32_t Get_Line() const { return Line; }
  int32_t Get_Column() const { return Column; }

 private:
  friend class XMLParserClass;

  void Allocate(size_t length);

  KW_string Name;
  std::unique_ptr<char[]> Buffer;
  char* Cursor = nullptr;
  char* End = nullptr;
  int32_t Line = 1;
  int32_t Column = 0;
  // Include bookkeeping: the text whose comment pulled this one in, and how deep.
  XMLInputBufferClass* Includer = nullptr;
  int32_t Include_Depth = 0;
};

// One element. Names and values point into the parser's texts.
class XMLNodeClass {
 public:
  explicit XMLNodeClass(XMLParserClass* parser);
  XMLNodeClass(XMLNodeClass* parent, int32_t index);
  XMLNodeClass(const XMLNodeClass&) = delete;
  XMLNodeClass& operator=(const XMLNodeClass&) = delete;
  ~XMLNodeClass();

  XMLParserClass* Get_Parser() const { return Parser; }
  XMLNodeClass* Get_Parent() const { return Parent; }
  int32_t Get_Index() const { return Index; }
  // Null only for a node that was never named (a failed parse).
  const char* Get_Name() const { return Name; }
  void Get_Name(KW_string& out) const;
  // Null for an empty-element tag.
  const char* Get_Value() const { return Value; }
  void Get_Value(KW_string& out) const;
  uint32_t Get_Name_Hash() const { return Name_Hash; }
  // Line (from 1) and column (from 0) of the name's first character; -1 until set.
  int32_t Get_Line() const { return Line; }
  int32_t Get_Column() const { return Column; }

  int32_t Get_Attribute_Count() const { return Attributes.Get_Count(); }
  const XMLAttributeStruct& Get_Attribute(int32_t index) const { return Attributes[index]; }
  int32_t Get_Child_Count() const { return Children.Get_Count(); }
  XMLNodeClass* Get_Child(int32_t index) const { return Children[index]; }

  // The first attribute, in document order, whose name equals name ignoring case.
  // value is set to null when none matches.
  bool Find_Attribute(const char* name, const char*& value) const;
  bool Has_Attribute(const char* name) const;
  bool Get_Attribute(const char* name, KW_string& out) const;
  // The first attribute whose stored name hash equals hash.
  bool Get_Attribute_By_Hash(uint32_t hash, KW_string& out) const;
  // Values of every descendant (depth first, document order) whose name equals name
  // ignoring case and which has a value.
  void Collect_Values(const char* name, std::set<KW_string>& out) const;

 private:
  friend class XMLParserClass;

  XMLParserClass* Parser = nullptr;
  XMLNodeClass* Parent = nullptr;
  int32_t Index = 0;
  char* Name = nullptr;
  char* Value = nullptr;
  uint32_t Name_Hash = 0;
  int32_t Line = -1;
  int32_t Column = 0;
  DynamicArrayClass<XMLAttributeStruct> Attributes;
  DynamicArrayClass<XMLNodeClass*> Children;
};

class XMLParserClass {
 public:
  explicit XMLParserClass(bool quiet = false, XMLIncludeMode includes = XML_INCLUDES_FOLLOWED);
  XMLParserClass(const XMLParserClass&) = delete;
  XMLParserClass& operator=(const XMLParserClass&) = delete;
  ~XMLParserClass();

  // Opens the name with FileClass (mode 0: a registered loose file or an archive) and
  // loads it; XML_ERROR_SYNTAX when it does not open. The file is closed again.
  int32_t Load_File(const KW_string& name, bool trim);
  // Loads an open or unopened file: a declaration is required.
  int32_t Load_From_File(FileClass* file, bool trim);
  // Loads a text (no declaration expected); always trims.
  int32_t Load_From_Text(const char* text, const char* name = nullptr);
  // The same over length bytes, which may hold NULs.
  int32_t Load_From_Text(const char* text, size_t length, const char* name);

  int32_t Goto_Parent();
  int32_t Goto_First_Child();
  int32_t Goto_Next_Sibling();
  int32_t Get_Name(KW_string& out) const;
  int32_t Get_Value(KW_string& out) const;
  bool Get_Attribute(const char* name, KW_string& out) const;
  bool Find_Attribute(const char* name, const char*& value) const;

  const KW_string& Get_File_Name() const { return File_Name; }
  XMLNodeClass* Get_Current_Node() const { return Current; }
  XMLNodeClass* Get_Root_Node() const { return Root.get(); }
  bool Is_Quiet() const { return Quiet; }
  XMLIncludeMode Get_Include_Mode() const { return Includes; }
  bool Get_Trim() const { return Trim; }
  // Texts loaded so far (each load and each include adds one).
  int32_t Get_Input_Count() const { return All_Inputs.Get_Count(); }

  // Lowers what each later load may read and build (text bytes of its file and
  // includes together, tree bytes), for callers that parse small texts; values above
  // XML_MAX_FILE_SIZE and XML_MAX_TREE_BYTES are cut to them.
  void Set_Load_Budget(size_t text_bytes, size_t tree_bytes);
  // What the last load read (its texts) and built (its tree, as counted against the
  // budget).
  size_t Get_Text_Bytes() const { return Text_Bytes_This_Load; }
  size_t Get_Tree_Bytes() const { return Tree_Bytes_This_Load; }
  // The part of Get_Text_Bytes that the last load's includes read.
  size_t Get_Include_Bytes() const { return Include_Bytes_This_Load; }

 private:
  // Reading position.
  XMLInputBufferClass* Top() const;
  bool At_End();
  bool Advance();
  bool Skip_White_Space();
  char Peek() const;
  bool Begins_With(const char* text, size_t length) const;
  void Move_To(XMLInputBufferClass* input, char* target);
  bool Read_Name(char& terminator, uint32_t* hash);
  bool Skip_Past(char c, bool terminate);

  // Loading.
  void Discard_Tree();
  void Begin_Load();
  void Push_Input(XMLInputBufferClass* input);
  int32_t Check_Include(const KW_string& name, XMLInputBufferClass* includer) const;
  int32_t Open_Include(const KW_string& name, XMLInputBufferClass* includer);

  // Parsing.
  int32_t Skip_Header();
  int32_t Parse_Document();
  int32_t Parse_Comment(bool& include, int32_t opener_characters);
  int32_t Parse_Element(XMLNodeClass* node, int32_t depth);
  int32_t Parse_End_Tag(XMLNodeClass* node);
  int32_t Parse_Attributes(XMLNodeClass* node);
  int32_t Parse_Text(XMLNodeClass* node, char& stop_character);
  void Set_Position(XMLNodeClass* node) const;
  // Counts bytes of the tree; false once the load's tree budget is passed.
  bool Charge_Tree(size_t bytes);
  // Adds to a node's array, counting a block the array grows into.
  template <typename T>
  bool Add_Counted(DynamicArrayClass<T>& array, const T& item);
  // A node made and counted; null past the tree budget.
  template <typename... Arguments>
  std::unique_ptr<XMLNodeClass> Make_Node(Arguments... arguments);

  void Report_Error(const char* message) const;
  // The document level's report of a failed load: the reason a limit gave, when one
  // did, else its own message.
  void Report_Failure(const char* message) const;

  KW_string File_Name;
  XMLNodeClass* Current = nullptr;
  std::unique_ptr<XMLNodeClass> Root;
  bool Trim = false;
  DynamicArrayClass<XMLInputBufferClass*> Input_Stack;
  DynamicArrayClass<XMLInputBufferClass*> All_Inputs;
  bool Quiet = false;
  XMLIncludeMode Includes = XML_INCLUDES_FOLLOWED;
  int32_t Includes_This_Load = 0;
  size_t Text_Budget = XML_MAX_FILE_SIZE;
  size_t Tree_Budget = XML_MAX_TREE_BYTES;
  size_t Text_Bytes_This_Load = 0;
  size_t Tree_Bytes_This_Load = 0;
  size_t Include_Bytes_This_Load = 0;
  KW_string Limit_Report;
};
