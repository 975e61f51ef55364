// Data schemes and their XML export (see DataScheme.h).
#include "KWData/DataScheme.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "KWCore/OSHelpers.h"
#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/XMLText.h"
#include "platform/ImmortalObject.h"

namespace {

// A shared descriptor: built once, never destroyed (held in an ImmortalObject), so a
// thread still reading it while the process exits finds it whole.
struct SharedSchemeType {
  // Guards the filling of Type: the first caller fills it, and callers arriving meanwhile wait
  // until it is complete.
  std::once_flag Once;
  DataSchemeTypeClass Type;
};

// Gives the same address on each call for one slot. The id and name count on the first call alone;
// later calls leave the descriptor as it is.
DataSchemeTypeClass* Shared_Type(SharedSchemeType& slot, uint32_t id, const char* name) {
  std::call_once(slot.Once, [&slot, id, name] {
    slot.Type.Type_Id = id;
    slot.Type.Name = name;
  });
  return &slot.Type;
}

// The lock guards the list, not the descriptors it points to. The table does not own them:
// clearing it deletes nothing, so a registered scheme must outlive its stay here.
struct SchemeTable {
  std::mutex Lock;
  std::vector<DataSchemeTypeClass*> Schemes;
};

SchemeTable& Get_Scheme_Table() {
  // Never destroyed: other threads may register or read schemes while the process exits.
  static ImmortalObject<SchemeTable> table;
  return *table;
}

// The last member of a chain is the one being written; those before it are the members that
// enclose it, outermost first.
const DataSchemeTypeClass* Innermost_Type(const DataSchemeMemberChain& chain) {
  return chain.empty() ? nullptr : chain.back()->Type;
}

uint32_t Innermost_Type_Id(const DataSchemeMemberChain& chain) {
  const DataSchemeTypeClass* type = Innermost_Type(chain);
  return type == nullptr ? 0 : type->Type_Id;
}

// Leaves the numeric scalars: a minimum or maximum is not written for a bool, a string or an enum.
bool Takes_Limits(uint32_t id) {
  return Is_Scalar_Type_Id(id) && id != DATA_SCHEME_BOOL && !Is_String_Type_Id(id) &&
         id != DATA_SCHEME_ENUM;
}

// Walks from the outermost member inwards, so an outer setting wins over an inner one: with Min
// "0" on a sequence and "5" on its entry, the answer is "0".
std::string First_Along_Chain(const DataSchemeMemberChain& chain, std::string DataSchemeMember::*field) {
  for (const DataSchemeMember* member : chain)
    if (!(member->*field).empty()) return member->*field;
  return std::string();
}

// Writes " Label=\"text\"" followed by the given tail.
void Append_Property(std::string& out, const char* label, const std::string& text, const char* tail) {
  Append_XML_Attribute(out, label, text);
  out += tail;
}

// Walks the descriptors and appends their XML to the writer's text. Write_Data_Scheme_Member and
// Write_Compound_Content call each other through Write_Element, so nesting in the types becomes
// nesting in the XML. It keeps a reference to the writer, which must outlive it.
class TableWriter {
 public:
  explicit TableWriter(DataSchemeWriterClass& writer) : W(writer) {}

  void Write_Data_Scheme(const DataSchemeTypeClass& scheme) {
    W.Write_Indent();
    W.Text += "<DataScheme";
    Append_Property(W.Text, "Name", scheme.Name, "");
    // The base is given by name alone; its members are not repeated under the derived scheme.
    if (scheme.Base != nullptr) Append_Property(W.Text, "Base", scheme.Base->Name, "");
    if (!scheme.Doc.empty()) Append_Property(W.Text, "Doc", scheme.Doc, "");
    W.Text += ">\n";
    W.Indent_In();
    Write_Data_Scheme_Attributes(scheme);
    Write_Data_Scheme_Members(scheme);
    W.Indent_Out();
    W.Write_Line("</DataScheme>\n");
  }

 private:
  void Write_Data_Scheme_Members(const DataSchemeTypeClass& scheme) {
    if (scheme.Members.empty()) return;
    W.Write_Line("<Members>\n");
    W.Indent_In();
    for (const DataSchemeMember& member : scheme.Members) {
      // The counter and the chain start afresh for each top-level member, so settings and
      // positions do not leak from one member to the next.
      uint32_t counter = 0;
      DataSchemeMemberChain chain;
      Write_Data_Scheme_Member(member, "Member", true, counter, chain);
    }
    W.Indent_Out();
    W.Write_Line("</Members>\n");
  }

  void Write_Data_Scheme_Attributes(const DataSchemeTypeClass& type) {
    if (type.Attributes.empty()) return;
    W.Write_Line("<Attributes>\n");
    W.Indent_In();
    for (const DataSchemeAttribute& attribute : type.Attributes) Write_Data_Scheme_Attribute(attribute);
    W.Indent_Out();
    W.Write_Line("</Attributes>\n");
  }

  void Write_Data_Scheme_Attribute(const DataSchemeAttribute& attribute) {
    W.Write_Indent();
    W.Text += "<Attribute";
    Append_Property(W.Text, "Name", attribute.Name, "");
    // An attribute without values becomes a single self-closed tag, and the indent stays as it
    // was.
    if (attribute.Values.empty()) {
      W.Text += "/>\n";
      return;
    }
    W.Text += ">\n";
    W.Indent_In();
    for (const std::string& value : attribute.Values) {
      W.Write_Indent();
      W.Text += "<Value>";
      Append_XML_Escaped(W.Text, value);
      W.Text += "</Value>\n";
    }
    W.Indent_Out();
    W.Write_Line("</Attribute>\n");
  }

  // Entries from the first on while their position is the given one.
  void Write_Member_Attributes(const DataSchemeMember& member, uint32_t position) {
    if (member.Attributes.empty()) return;
    W.Write_Line("<Attributes>\n");
    W.Indent_In();
    for (const auto& [entry_position, attribute] : member.Attributes) {
      if (entry_position != position) break;
      Write_Data_Scheme_Attribute(attribute);
    }
    W.Indent_Out();
    W.Write_Line("</Attributes>\n");
  }

  // Limits, reference, filter, text id and XML attribute are looked up along the whole chain,
  // whereas Optional and Doc come from this member alone. Append_Property starts with a space and
  // the tail adds another, so Min and Max end up two spaces apart, which XML allows between
  // attributes.
  std::string Property_Text(const DataSchemeMember& member, const DataSchemeMemberChain& chain) {
    std::string text;
    const std::string min = Get_Member_Min(chain);
    if (!min.empty()) Append_Property(text, "Min", min, " ");
    const std::string max = Get_Member_Max(chain);
    if (!max.empty()) Append_Property(text, "Max", max, " ");
    const std::string reference = Get_Member_Reference(chain);
    if (!reference.empty()) Append_Property(text, "Reference", reference, " ");
    const std::string filter = Get_Member_Filter(chain);
    if (!filter.empty()) Append_Property(text, "Filter", filter, " ");
    if (member.Optional) text += " Optional=\"True\"";
    if (DataSchemeMember_Has_Text_ID(chain)) text += " TextID=\"True\"";
    if (DataSchemeMember_Has_XML_Attribute(chain)) text += " XMLAttribute=\"True\"";
    if (!member.Doc.empty()) Append_Property(text, "Doc", member.Doc, " ");
    return text;
  }

  void Write_Data_Scheme_Member(const DataSchemeMember& member, const char* tag, bool show_name,
                                uint32_t& counter, DataSchemeMemberChain& chain) {
    // A member without a type is left out entirely, before the chain is touched.
    if (member.Type == nullptr) return;
    const DataSchemeTypeClass& type = *member.Type;
    // Pushed before Property_Text runs, which takes the chain's last member as the current one.
    // The matching pop at the end must be reached on every path after this, or the next sibling
    // would inherit this member's settings.
    chain.push_back(&member);
    const std::string properties = Property_Text(member, chain);
    W.Write_Indent();
    W.Text += '<';
    W.Text += tag;
    if (show_name) Append_Property(W.Text, "Name", member.Name, "");
    if (Is_Scalar_Type_Id(type.Type_Id) && member.Attributes.empty()) {
      if (type.Type_Id == DATA_SCHEME_ENUM) {
        W.Text += " Type=\"Enum\"";
        Append_Property(W.Text, "EnumName", type.Name, "");
      } else {
        Append_Property(W.Text, "Type", type.Name, "");
      }
      W.Text += properties;
      W.Text += "/>\n";
    } else {
      // A compound member carries no Type property; the nested element, such as PairType or
      // MapType, tells its kind.
      const bool compound = Is_Compound_Type_Id(type.Type_Id);
      if (!compound) Append_Property(W.Text, "Type", type.Name, "");
      W.Text += properties;
      W.Text += ">\n";
      W.Indent_In();
      Write_Member_Attributes(member, counter);
      if (compound) {
        // The counter numbers positions in the order they are visited. For a pair of scalars the
        // member itself is 0, entering the pair makes it 1, and FirstType and SecondType are then
        // 2 and 3.
        ++counter;
        Write_Compound_Content(type, counter, chain);
      }
      W.Indent_Out();
      W.Write_Indent();
      W.Text += "</";
      W.Text += tag;
      W.Text += ">\n";
    }
    chain.pop_back();
  }

  void Write_Element(const DataSchemeTypeClass& type, size_t index, const char* tag, uint32_t& counter,
                     DataSchemeMemberChain& chain) {
    // A descriptor with fewer members than its kind has tags simply yields fewer elements, and the
    // counter does not move for a missing one.
    if (index >= type.Members.size()) return;
    ++counter;
    Write_Data_Scheme_Member(type.Members[index], tag, false, counter, chain);
  }

  // The switch picks the enclosing tags and the names for the parts; the shared tail then writes
  // them. The number of names decides how many of the type's members are written.
  void Write_Compound_Content(const DataSchemeTypeClass& type, uint32_t& counter, DataSchemeMemberChain& chain) {
    const char* open = nullptr;
    const char* close = nullptr;
    std::vector<const char*> tags;
    bool type_attributes = false;
    // Declared outside the switch because open may point into it until the opening line is
    // written. The fixed text and two ten-digit numbers take 64 bytes with the terminator, so 96
    // is enough.
    char fixed_open[96];
    switch (type.Type_Id) {
      case DATA_SCHEME_PAIR:
        open = "<PairType>\n", close = "</PairType>\n", tags = {"FirstType", "SecondType"};
        break;
      case DATA_SCHEME_TUPLE2:
        open = "<TupleType MinEntries=\"2\" MaxEntries=\"2\">\n", close = "</TupleType>\n";
        tags = {"FirstType", "SecondType"};
        break;
      case DATA_SCHEME_TUPLE3:
        open = "<TupleType MinEntries=\"3\" MaxEntries=\"3\">\n", close = "</TupleType>\n";
        tags = {"FirstType", "SecondType", "ThirdType"};
        break;
      case DATA_SCHEME_SEQUENCE:
        open = "<SequenceType>\n", close = "</SequenceType>\n", tags = {"EntryType"};
        type_attributes = true;
        break;
      case DATA_SCHEME_FIXED_SEQUENCE:
        // The length of a fixed sequence is its number of members, but just the first is written,
        // as EntryType. Four members give MinEntries="4" MaxEntries="4" and one EntryType.
        std::snprintf(fixed_open, sizeof fixed_open, "<SequenceType MinEntries=\"%u\" MaxEntries=\"%u\">\n",
                      unsigned(type.Members.size()), unsigned(type.Members.size()));
        open = fixed_open, close = "</SequenceType>\n", tags = {"EntryType"};
        type_attributes = true;
        break;
      case DATA_SCHEME_MAP:
        open = "<MapType>\n", close = "</MapType>\n", tags = {"KeyType", "ValueType"};
        break;
      default:
        // For any other type id nothing is written between the member's tags.
        return;
    }
    W.Write_Line(open);
    W.Indent_In();
    // Both sequence kinds also write the attributes held by the type itself, ahead of the entry;
    // the other kinds do not.
    if (type_attributes) Write_Data_Scheme_Attributes(type);
    for (size_t i = 0; i < tags.size(); ++i) Write_Element(type, i, tags[i], counter, chain);
    W.Indent_Out();
    W.Write_Line(close);
  }

  DataSchemeWriterClass& W;
};

}  // namespace

void DataSchemeWriterClass::Indent_In() {
  ++Depth;
  // The string of tabs grows to the greatest depth reached so far and is then reused; Write_Indent
  // takes the first Depth tabs of it.
  while (Depth > Indent_Length) {
    Indent += '\t';
    ++Indent_Length;
  }
}

void DataSchemeWriterClass::Write_Indent() {
  if (Depth > 0) Text.append(Indent, 0, size_t(Depth));
}

// This getter and those below each keep a slot of their own, created on first use, so they can be
// called during static initialisation. The name passed here is the text that appears in the Type
// property.
DataSchemeTypeClass* Get_Int64_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_INT64, "Int64");
}
DataSchemeTypeClass* Get_UInt64_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_UINT64, "UInt64");
}
DataSchemeTypeClass* Get_Int32_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_INT32, "Int32");
}
DataSchemeTypeClass* Get_UInt32_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_UINT32, "UInt32");
}
DataSchemeTypeClass* Get_Int16_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_INT16, "Int16");
}
DataSchemeTypeClass* Get_UInt16_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_UINT16, "UInt16");
}
DataSchemeTypeClass* Get_Float_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_FLOAT, "Float");
}
DataSchemeTypeClass* Get_Double_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_DOUBLE, "Double");
}
DataSchemeTypeClass* Get_Byte_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_BYTE, "Byte");
}
DataSchemeTypeClass* Get_UByte_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_UBYTE, "UByte");
}
DataSchemeTypeClass* Get_Bool_Type() {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_BOOL, "Bool");
}
// The pointer parameter is never read; its type selects the overload. The three string forms have
// separate slots, so their descriptors differ in address but share id and name: compare the ids to
// recognise a string.
DataSchemeTypeClass* Get_String_Type(const KW_string*) {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_STRING, "String");
}
DataSchemeTypeClass* Get_String_Type(const KW_wstring*) {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_STRING, "String");
}
DataSchemeTypeClass* Get_String_Type(const NameRefClass*) {
  static ImmortalObject<SharedSchemeType> slot;
  return Shared_Type(*slot, DATA_SCHEME_STRING, "String");
}

// Schemes are kept in the order of registration, which is also the order of the export. Duplicates
// are not filtered: a scheme registered twice is written twice.
void Register_Data_Scheme(DataSchemeTypeClass* scheme) {
  SchemeTable& table = Get_Scheme_Table();
  std::lock_guard<std::mutex> lock(table.Lock);
  table.Schemes.push_back(scheme);
}

// Hands out a copy made under the lock, so a caller can walk it without holding the lock while
// other threads register. The descriptors themselves are shared, not copied.
std::vector<DataSchemeTypeClass*> Get_Data_Schemes() {
  SchemeTable& table = Get_Scheme_Table();
  std::lock_guard<std::mutex> lock(table.Lock);
  return table.Schemes;
}

void Clear_Data_Schemes() {
  SchemeTable& table = Get_Scheme_Table();
  std::lock_guard<std::mutex> lock(table.Lock);
  table.Schemes.clear();
}

// The innermost type decides whether a limit applies, while the value may come from any member of
// the chain. A Min set on a sequence of floats therefore shows up on its EntryType.
std::string Get_Member_Min(const DataSchemeMemberChain& chain) {
  return Takes_Limits(Innermost_Type_Id(chain)) ? First_Along_Chain(chain, &DataSchemeMember::Min) : std::string();
}

std::string Get_Member_Max(const DataSchemeMemberChain& chain) {
  return Takes_Limits(Innermost_Type_Id(chain)) ? First_Along_Chain(chain, &DataSchemeMember::Max) : std::string();
}

std::string Get_Member_Reference(const DataSchemeMemberChain& chain) {
  if (chain.empty() || !Is_String_Type_Id(Innermost_Type_Id(chain))) return std::string();
  return First_Along_Chain(chain, &DataSchemeMember::Reference);
}

// The outermost usable filter wins. One that starts with "File:" suits DATA_SCHEME_STRING alone
// and is passed over for other types, so with "File:a" outside and "b" inside, a number gets "b"
// and a string gets "File:a".
std::string Get_Member_Filter(const DataSchemeMemberChain& chain) {
  const uint32_t id = Innermost_Type_Id(chain);
  if (chain.empty() || Is_Compound_Type_Id(id)) return std::string();
  for (const DataSchemeMember* member : chain) {
    if (member->Filter.empty()) continue;
    if (member->Filter.compare(0, 5, "File:") == 0 && id != DATA_SCHEME_STRING) continue;
    return member->Filter;
  }
  return std::string();
}

// One flagged member anywhere in the chain is enough, so a flag on a container reaches the strings
// inside it. The test is for the exact id, narrower than the string test used for references.
bool DataSchemeMember_Has_Text_ID(const DataSchemeMemberChain& chain) {
  if (Innermost_Type_Id(chain) != DATA_SCHEME_STRING) return false;
  for (const DataSchemeMember* member : chain)
    if (member->Text_ID) return true;
  return false;
}

bool DataSchemeMember_Has_XML_Attribute(const DataSchemeMemberChain& chain) {
  if (!Is_Scalar_Type_Id(Innermost_Type_Id(chain))) return false;
  for (const DataSchemeMember* member : chain)
    if (member->XML_Attribute) return true;
  return false;
}

// Adds its own leading space, so it can follow a tag name or another attribute directly. The text
// passes through the character escaping but the label is copied as it is, so it must already be a
// valid XML name.
void Append_XML_Attribute(std::string& out, const char* label, const std::string& text) {
  out += ' ';
  out += label;
  out += "=\"";
  Append_XML_Characters(out, text.data(), text.size(), "&<>\"", true);
  out += '"';
}

void Append_XML_Escaped(std::string& out, const std::string& text) {
  Append_XML_Characters(out, text.data(), text.size(), "&<>\"", false);
}

bool Save_Data_Scheme_Text(const std::string& text, const char* file_name) {
  if (file_name == nullptr) return false;
  MemoryFileClass memory;
  memory.Open(FileClass::MODE_WRITE);
  // The text is complete in memory before the target is opened, so a short write here returns
  // while an existing file of that name is still untouched.
  if (memory.Write(text.data(), int32_t(text.size())) != int32_t(text.size())) return false;
  FileClass file;
  if (!file.Open(file_name, FileClass::MODE_WRITE)) return false;
  const bool written = memory.Save_To_File(file);
  file.Close();
  return written;
}

// Builds the whole document in the writer's text and saves it at the end. The answer is that of
// the save: false for a null name, or when the file cannot be opened or written.
bool Write_Data_Scheme_Table(const char* file_name) {
  DataSchemeWriterClass writer;
  writer.Text = "<?xml version=\"1.0\"?>\n";
  KW_string program;
  Get_Process_Image_Name(uint32_t(getpid()), true, program);
  writer.Text += "<DataSchemeTable";
  Append_Property(writer.Text, "source", program, "");
  Append_Property(writer.Text, "version", Get_Version_Text(), "");
  writer.Text += ">\n";
  writer.Indent_In();
  TableWriter table(writer);
  // Works on a copy of the list, so schemes registered during the export are not in it. Null
  // entries, which registration accepts, are skipped here.
  for (const DataSchemeTypeClass* scheme : Get_Data_Schemes())
    if (scheme != nullptr) table.Write_Data_Scheme(*scheme);
  writer.Indent_Out();
  writer.Text += "</DataSchemeTable>\n";
  return Save_Data_Scheme_Text(writer.Text, file_name);
}
