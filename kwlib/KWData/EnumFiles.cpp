// Enum definition files, the listing that names them, and the registry's XML export.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "KWCore/EnumConverter.h"
#include "KWCore/StringUtils.h"
#include "KWData/NumberText.h"
#include "KWFile/XMLText.h"
#include "KWFile/FileClass.h"
#include "KWFile/MemoryFile.h"
#include "KWFile/XMLParser.h"
#include "platform/Messages.h"

// The loop makes the macro a single statement, so it can stand under an if without braces. The
// message arguments are evaluated only when debug printing is on.
#define ENUM_FILE_TRACE(...)                               \
  do {                                                     \
    if (Get_Debug_Print_Flag()) Debug_Facility_Printf(1, 0, __VA_ARGS__); \
  } while (0)

namespace {

// Whether the value after `value` still fits 32 bits (value << 1 or value + 1).
bool Has_Next_After(uint32_t value, bool bit_field) {
  // For bit fields 0x7FFFFFFF is the last value that can be shifted, giving 0xFFFFFFFE; 0x80000000
  // would lose its only bit. Plain values can be increased until 0xFFFFFFFF.
  return bit_field ? value <= 0x7FFFFFFFu : value != 0xFFFFFFFFu;
}

}  // namespace

// Reads one enum: its name and type come from attributes, and each child element is an entry, with
// the element's name as value name and its text as value. The first entry that fails ends the load
// with false, and the entries added before it stay registered.
bool EnumConverterClass::Load_Enum_File(const KW_string& path) {
  XMLParserClass parser(false);
  if (parser.Load_File(path, true) < 0) {
    ENUM_FILE_TRACE("EnumConverterClass::Load_Enum_File - Failed to enum definition XML file %s.\n",
                    path.c_str());
    return false;
  }
  // Name and type belong to the parent element, so the parser steps up before reading them and
  // down again for the entries.
  parser.Goto_Parent();
  KW_string enum_name;
  if (!parser.Get_Attribute("name", enum_name)) {
    ENUM_FILE_TRACE(
        "EnumConverterClass::Load_Enum_File - Failed to specify a name for the enum in %s.\n",
        path.c_str());
    return false;
  }
  KW_string type;
  KW_string lower_type;
  if (parser.Get_Attribute("type", type)) String_To_Lower(lower_type, type);
  // The type is compared in lower case, so BitField matches too. A missing or different type means
  // a plain enum.
  const bool bit_field = lower_type == "bitfield";

  // The value an empty entry takes; unset when it would not fit 32 bits.
  uint32_t next = Get_Next_Value(enum_name, bit_field);
  uint32_t max = 0;
  // An enum that already has values continues after its largest one. If that is 0xFFFFFFFF, an
  // empty first entry has no value to take and the load fails.
  bool has_next = !(Get_Value_Count(enum_name) > 0 && Find_Max_Value(enum_name, max) &&
                    !Has_Next_After(max, bit_field));

  if (parser.Goto_First_Child() < 0) return true;
  do {
    const XMLNodeClass* node = parser.Get_Current_Node();
    const KW_string value_name = node->Get_Name() != nullptr ? node->Get_Name() : "";
    const char* text = node->Get_Value();
    uint32_t value = next;
    bool valid = has_next;
    if (text != nullptr && text[0] != '\0') {
      if (bit_field) {
        unsigned int parsed = 0;
        // Text that is not hexadecimal leaves the entry with the next value, as if it were empty.
        if (std::sscanf(text, "%x", &parsed) == 1) {
          value = parsed;
          valid = true;
        }
      } else {
        // Parsed as signed and then converted, so -1 is stored as 0xFFFFFFFF.
        value = uint32_t(Atoi32(text));
        valid = true;
      }
    }
    if (!valid || !Add_Enum(enum_name, value_name, value, bit_field)) {
      ENUM_FILE_TRACE(
          "EnumConverterClass::Load_Enum_File - Couldn't add enum entry (%s) to enum <%s> with "
          "value %u.\n",
          value_name.c_str(), enum_name.c_str(), value);
      return false;
    }
    has_next = Has_Next_After(value, bit_field);
    // Counting continues from this entry, not from the largest one: 5 is followed by 6, and bit
    // 0x10 by 0x20. A bit value of 0 is followed by 0 again, which Add_Enum then refuses as taken.
    next = bit_field ? value << 1 : value + 1;
  } while (parser.Goto_Next_Sibling() >= 0);
  return true;
}

// The callback registers its enums first and the listed files follow. Initialised is set at the
// very end, so it stays false after any failure, and values registered before a first call are not
// cleared.
bool EnumConverterClass::System_Initialize(const KW_string& listing_path, bool (*callback)()) {
  if (Initialised) {
    Clear();
    Initialised = false;
  }
  bool ok = callback != nullptr ? callback() : true;
  if (ok && !listing_path.empty()) {
    XMLParserClass parser(false);
    const int32_t result = parser.Load_File(listing_path, true);
    if (result < 0) {
      ENUM_FILE_TRACE(
          "EnumConverterClass::System_Initialize - Failed to open dynamic enum file listing XML "
          "file %s(%8.8X).\n",
          listing_path.c_str(), uint32_t(result));
      return false;
    }
    KW_string directory;
    Get_Directory_From_Path(directory, listing_path.c_str());
    std::vector<KW_string> paths;
    parser.Goto_Parent();
    const XMLNodeClass* root = parser.Get_Current_Node();
    for (int32_t i = 0; i < root->Get_Child_Count(); ++i) {
      const char* text = root->Get_Child(i)->Get_Value();
      paths.push_back(directory + "\\" + (text != nullptr ? text : ""));
    }
    for (const KW_string& path : paths) {
      if (!ok) break;
      ok = Load_Enum_File(path);
    }
  }
  if (ok) Initialised = true;
  return ok;
}

bool EnumConverterClass::Export_Enum_File(const KW_string& path) {
  std::vector<const EnumDataStruct*> enums;
  enums.reserve(Enums.size());
  for (const auto& [entry, data] : Enums) enums.push_back(&data);
  // Sorting by name makes the output independent of the order in which the registry holds its
  // enums. The pointers lead into Enums, so no enum may be added or removed until the text is
  // complete.
  std::sort(enums.begin(), enums.end(), [](const EnumDataStruct* a, const EnumDataStruct* b) {
    return a->Name.Get_String() < b->Name.Get_String();
  });

  KW_string text = "<?xml version=\"1.0\"?>\n<EnumDataTable>\n";
  for (const EnumDataStruct* data : enums) {
    // Names are escaped: a name holding a quote, "&" or "<", a control character or
    // bytes that are not UTF-8 keeps the document well formed (KWFile/XMLText.h).
    text += "<EnumData name=\"";
    const KW_string enum_name = data->Name.Get_String();
    Append_XML_Characters(text, enum_name.data(), enum_name.size(), "&<\"", true);
    text += "\"";
    text += data->BitField ? " BitField=\"true\"" : " BitField=\"false\"";
    text += " >\n";
    EnumValueVector values;
    Get_Enum_Vector(data->Name.Get_String(), values, true);
    // The entries arrive in unsigned order but are written as signed numbers: 0x80000001 comes
    // after 2 and appears as -2147483647.
    for (const auto& [value, name] : values) {
      // Written whole, however long the name is.
      text += "<Option value=\"" + std::to_string(int32_t(value)) + "\" >";
      Append_XML_Characters(text, name.data(), name.size(), "&<>", false);
      text += "</Option>\n";
    }
    text += "</EnumData>\n";
  }
  text += "</EnumDataTable>\n";

  MemoryFileClass memory;
  memory.Open(FileClass::MODE_WRITE);
  if (memory.Write(text.data(), int32_t(text.size())) != int32_t(text.size())) return false;
  // The target is opened once the whole text is ready, so a failure before this point leaves an
  // existing file alone.
  FileClass file;
  if (!file.Open(path, FileClass::MODE_WRITE)) return false;
  // A full disk or a failed write is a failed export.
  const bool saved = memory.Save_To_File(file);
  // Closed whether or not saving worked; putting the call directly into the return expression
  // would skip it after a failed save.
  const bool closed = file.Close();
  return saved && closed;
}
