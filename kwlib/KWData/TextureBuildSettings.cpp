// Texture build settings over TinyXML (see TextureBuildSettings.h).
#include "KWData/TextureBuildSettings.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KWCore/StringUtils.h"
#include "KWData/NumberText.h"

namespace {

// The text of an attribute; empty when absent.
const char* Attribute_Text(const TiXmlElement* element, const char* name) {
  const char* text = element->Attribute(name);
  return text == nullptr ? "" : text;
}

void Read_Flag(const TiXmlElement* element, const char* name, bool& flag) {
  const char* text = element->Attribute(name);
  if (text != nullptr) flag = strcasecmp(text, "true") == 0;
}

// Numbers are read in the C locale whatever the process locale (the XML parser's own
// queries follow it, and read "0.5" as 0 under a decimal comma): a resize as the float
// nearest its text, mipmaps as an int32 clamped to its range; taken when a number
// starts the text (after white space), trailing text ignored.
void Read_Resize(const TiXmlElement* element, const char* name, float& resize) {
  const char* text = element->Attribute(name);
  if (text == nullptr) return;
  const char* end = text;
  const float value = Strtof_C(text, &end);
  if (end != text) resize = value;
}

void Read_Mipmaps(const TiXmlElement* element, int32_t& mipmaps) {
  const char* text = element->Attribute("mipmaps");
  if (text == nullptr) return;
  const char* end = text;
  const int32_t value = Strtol32(text, &end);
  if (end != text) mipmaps = value;
}

void Read_Folder_Group(const TiXmlElement* group, TextureFolderMap& folders) {
  TextureFolderSettings entry;
  for (const TiXmlElement* element = group->FirstChildElement(); element != nullptr;
       element = element->NextSiblingElement()) {
    const char* kind = element->Value();
    if (std::strcmp(kind, "DirPath") == 0) {
      std::string path = Attribute_Text(element, "path");
      if (path.empty() || path.back() != '\\') path += '\\';
      String_To_Upper(entry.Folder, path.c_str());
      entry.Name = entry.Folder;
    } else if (std::strcmp(kind, "Default") == 0) {
      Read_Resize(element, "resize", entry.Resize);
      Read_Mipmaps(element, entry.Mipmaps);
      entry.Compress = Attribute_Text(element, "compress");
      Read_Flag(element, "power_of_two", entry.Power_Of_Two);
      Read_Flag(element, "pre_multiply_alpha", entry.Pre_Multiply_Alpha);
    } else if (std::strcmp(kind, "Texture") == 0) {
      TextureSettingsRecord texture;
      String_To_Upper(texture.Name, Attribute_Text(element, "name"));
      Read_Resize(element, "resize", texture.Resize);
      Read_Resize(element, "dynamic_resize", texture.Dynamic_Resize);
      Read_Mipmaps(element, texture.Mipmaps);
      texture.Compress = Attribute_Text(element, "compress");
      Read_Flag(element, "power_of_two", texture.Power_Of_Two);
      Read_Flag(element, "pre_multiply_alpha", texture.Pre_Multiply_Alpha);
      entry.Textures.push_back(std::move(texture));
    }
  }
  const std::string folder = entry.Folder;
  folders.emplace(folder, std::move(entry));
}

bool Starts_With(const char* text, const char* end, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return size_t(end - text) >= length && std::memcmp(text, prefix, length) == 0;
}

bool Starts_With_No_Case(const char* text, const char* end, const char* prefix) {
  const size_t length = std::strlen(prefix);
  return size_t(end - text) >= length && strncasecmp(text, prefix, length) == 0;
}

// The position after the terminator, or end when it is missing.
const char* Skip_Past(const char* text, const char* end, const char* terminator) {
  const size_t length = std::strlen(terminator);
  for (; size_t(end - text) >= length; ++text)
    if (std::memcmp(text, terminator, length) == 0) return text + length;
  return end;
}

// The position after the first '>' (quotes mean nothing there), or end.
const char* Skip_Past_Bracket(const char* text, const char* end) {
  const void* found = std::memchr(text, '>', size_t(end - text));
  return found != nullptr ? static_cast<const char*>(found) + 1 : end;
}

// From inside a tag to its '>', skipping quoted values; the position of the '>' or end.
// `equals` receives the count of '=' outside quotes: one for each attribute TinyXML reads.
const char* Find_Tag_End(const char* text, const char* end, int32_t& equals) {
  char quote = 0;
  equals = 0;
  for (; text < end; ++text) {
    if (quote != 0) {
      if (*text == quote) quote = 0;
    } else if (*text == '"' || *text == '\'') {
      quote = *text;
    } else if (*text == '=') {
      ++equals;
    } else if (*text == '>') {
      return text;
    }
  }
  return end;
}

// The XML library's reading, step by step, where a construct's end is not a plain
// search: white space, names, and the declaration's attributes. The byte-order marks it
// also skips as white space in UTF-8 never reach this reading (Has_Unclear_Characters).
bool Is_Library_Space(char c) { return c > 0 && std::isspace(static_cast<unsigned char>(c)) != 0; }

const char* Skip_Library_Space(const char* text, const char* end) {
  while (text < end && Is_Library_Space(*text)) ++text;
  return text;
}

bool Is_Library_Alpha(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 127 || std::isalpha(u) != 0;
}

// One attribute of a declaration; the position after it, null where the library gives
// up on the document.
const char* Skip_Declaration_Attribute(const char* text, const char* end, std::string* value) {
  text = Skip_Library_Space(text, end);
  if (text < end && (Is_Library_Alpha(*text) || *text == '_')) {
    while (text < end && (Is_Library_Alpha(*text) || std::isdigit(static_cast<unsigned char>(*text)) != 0 ||
                          *text == '_' || *text == '-' || *text == '.' || *text == ':'))
      ++text;
  }
  if (text == end) return nullptr;
  text = Skip_Library_Space(text, end);
  if (text == end || *text != '=') return nullptr;
  text = Skip_Library_Space(text + 1, end);
  if (text == end) return nullptr;
  if (*text == '"' || *text == '\'') {
    const char* close = static_cast<const char*>(std::memchr(text + 1, *text, size_t(end - text - 1)));
    if (close == nullptr) return end;
    value->assign(text + 1, close);
    return close + 1;
  }
  const char* start = text;
  for (; text < end && !Is_Library_Space(*text) && *text != '/' && *text != '>'; ++text)
    if (*text == '"' || *text == '\'') return nullptr;
  value->assign(start, text);
  return text;
}

// From after "<?xml" to the position after the declaration; null where the library
// stops reading the document. `encoding` receives the encoding attribute as written.
const char* Skip_Declaration(const char* text, const char* end, std::string& encoding) {
  while (text < end) {
    if (*text == '>') return text + 1;
    text = Skip_Library_Space(text, end);
    std::string value;
    if (Starts_With_No_Case(text, end, "version") || Starts_With_No_Case(text, end, "standalone")) {
      text = Skip_Declaration_Attribute(text, end, &value);
      if (text == nullptr) return nullptr;
    } else if (Starts_With_No_Case(text, end, "encoding")) {
      text = Skip_Declaration_Attribute(text, end, &value);
      if (text == nullptr) return nullptr;
      encoding = value;
    } else {
      while (text < end && *text != '>' && !Is_Library_Space(*text)) ++text;
    }
  }
  return nullptr;
}

bool Starts_With_Byte_Order_Mark(const char* text, const char* end) {
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  return end - text >= 3 && u[0] == 0xEF && ((u[1] == 0xBB && u[2] == 0xBF) || (u[1] == 0xBF && u[2] >= 0xBE));
}

// An encoding name that is certainly not UTF-8 to the library: plain characters (an
// entity would be decoded first) not beginning with "utf" (it compares prefixes).
bool Names_Other_Encoding(const std::string& name) {
  if (name.empty() || strncasecmp(name.c_str(), "utf", 3) == 0) return false;
  for (const char c : name)
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '-' && c != '_' && c != '.' && c != ':') return false;
  return true;
}

// Whether the library may read any part of the text as UTF-8. With the encoding unknown
// it takes UTF-8 after a byte-order mark, or from a top-level declaration naming UTF-8 or
// no encoding on; only a declaration that opens the text and names another encoding
// rules that out for the whole text (the first declaration decides).
bool May_Read_As_UTF8(const char* text, const char* end, TiXmlEncoding encoding) {
  if (encoding == TIXML_ENCODING_UTF8) return true;
  if (encoding == TIXML_ENCODING_LEGACY) return false;
  const auto* u = reinterpret_cast<const unsigned char*>(text);
  if (end - text >= 3 && u[0] == 0xEF && u[1] == 0xBB && u[2] == 0xBF) return true;
  const char* first = Skip_Library_Space(text, end);
  if (Starts_With_No_Case(first, end, "<?xml")) {
    std::string name;
    return Skip_Declaration(first + 5, end, name) == nullptr || !Names_Other_Encoding(name);
  }
  for (const char* at = text; at < end; ++at)
    if (*at == '<' && Starts_With_No_Case(at, end, "<?xml")) return true;
  return false;
}

bool Is_Construct_Byte(char c) { return c == '<' || c == '"' || c == '\'' || c == '&'; }

// Whether some character of the text may be read by the library as more than the byte
// it starts with, taking in a byte that ends or starts a construct: "&#" not followed by
// letters and digits up to a ';' (the library takes everything up to the next ';'), and,
// when utf8, a lead byte whose length would take in '<', a quote, '&' or the end, or a
// byte-order mark past the start (white space there to the library, text here).
bool Has_Unclear_Characters(const char* text, const char* end, bool utf8) {
  for (const char* at = text; at < end; ++at) {
    if (*at == '&' && end - at >= 2 && at[1] == '#') {
      const char* stop = at + 2;
      while (stop < end && std::isalnum(static_cast<unsigned char>(*stop)) != 0) ++stop;
      if (stop == end || *stop != ';') return true;
    }
    const auto u = static_cast<unsigned char>(*at);
    if (!utf8 || u < 0x80) continue;
    const int length = TiXmlBase::utf8ByteTable[u];
    if (end - at < length) return true;
    for (int i = 1; i < length; ++i)
      if (Is_Construct_Byte(at[i])) return true;
    if (at != text && Starts_With_Byte_Order_Mark(at, end)) return true;
  }
  return false;
}

}  // namespace

// Follows the library's reading of each '<': comments and CDATA sections end at their
// terminators, a declaration ("<?xml") where its attribute reading ends, every other
// "<?" and "<!" form, a closing tag and a '<' not followed by a letter or '_' at the
// first '>'; only a start tag honours quotes. The count stops where the library stops
// reading (a NUL, a declaration it gives up on).
XMLTextMeasure Measure_XML_Text(const char* text, size_t length, TiXmlEncoding encoding,
                                int32_t depth_limit, int32_t attribute_limit) {
  XMLTextMeasure measure;
  const char* end = text + strnlen(text, length);
  if (Has_Unclear_Characters(text, end, May_Read_As_UTF8(text, end, encoding))) {
    measure.Depth = depth_limit + 1;
    return measure;
  }
  int32_t depth = 0;
  while (text < end) {
    if (*text != '<') {
      ++text;
      continue;
    }
    if (Starts_With_No_Case(text, end, "<?xml")) {
      std::string ignored;
      text = Skip_Declaration(text + 5, end, ignored);
      if (text == nullptr) break;
    } else if (Starts_With(text, end, "<!--")) {
      text = Skip_Past(text + 4, end, "-->");
    } else if (Starts_With(text, end, "<![CDATA[")) {
      text = Skip_Past(text + 9, end, "]]>");
    } else if (Starts_With(text, end, "</")) {
      if (depth > 0) --depth;
      text = Skip_Past_Bracket(text + 2, end);
    } else if (end - text < 2 || !(Is_Library_Alpha(text[1]) || text[1] == '_')) {
      text = Skip_Past_Bracket(text + 1, end);  // "<?", "<!" and the rest: unknown nodes
    } else {
      int32_t attributes = 0;
      const char* close = Find_Tag_End(text + 1, end, attributes);
      if (attributes > measure.Attributes) measure.Attributes = std::min(attributes, attribute_limit + 1);
      // An element closed in its tag is a level of the tree but holds no further ones.
      const bool open = close == end || close[-1] != '/';
      measure.Depth = std::max(measure.Depth, depth + 1);
      if (measure.Depth > depth_limit) return measure;
      if (open) ++depth;
      text = close;
    }
  }
  return measure;
}

XMLTextMeasure Measure_Tiny_Tree(const TiXmlNode& root) {
  XMLTextMeasure measure;
  std::vector<std::pair<const TiXmlNode*, int32_t>> pending{{&root, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    int32_t level = depth;
    if (const TiXmlElement* element = node->ToElement()) {
      level = depth + 1;
      int32_t attributes = 0;
      for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) ++attributes;
      measure.Attributes = std::max(measure.Attributes, attributes);
      measure.Depth = std::max(measure.Depth, level);
    }
    for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
      pending.emplace_back(child, level);
  }
  return measure;
}

bool Load_Tiny_Document(TiXmlDocument& document, FileClass& file, TiXmlEncoding encoding) {
  if (!file.Is_Open() && !file.Open(FileClass::MODE_READ)) {
    document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, encoding);
    return false;
  }
  document.Clear();
  file.Seek(0, 2);
  const int32_t length = file.Tell();
  file.Seek(0, 0);
  if (length < 1) {
    document.ClearError();
    document.SetError(TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY, nullptr, nullptr, encoding);
    return false;
  }
  if (length > TINY_DOCUMENT_MAX_SIZE) {
    document.ClearError();
    document.SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, encoding);
    return false;
  }
  std::vector<char> bytes(static_cast<size_t>(length));
  const int32_t read = file.Read(bytes.data(), length);
  if (read <= 0) {
    document.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, encoding);
    return false;
  }
  // CR LF and a lone CR become LF.
  std::string text;
  text.reserve(size_t(read));
  for (int32_t i = 0; i < read; ++i) {
    if (bytes[size_t(i)] == '\r') {
      text += '\n';
      if (i + 1 < read && bytes[size_t(i) + 1] == '\n') ++i;
    } else {
      text += bytes[size_t(i)];
    }
  }
  const XMLTextMeasure measure = Measure_XML_Text(text.data(), text.size(), encoding, TINY_DOCUMENT_MAX_DEPTH,
                                                  TINY_DOCUMENT_MAX_ATTRIBUTES);
  if (measure.Depth > TINY_DOCUMENT_MAX_DEPTH || measure.Attributes > TINY_DOCUMENT_MAX_ATTRIBUTES) {
    document.ClearError();
    document.SetError(measure.Depth > TINY_DOCUMENT_MAX_DEPTH ? TiXmlBase::TIXML_ERROR_PARSING_ELEMENT
                                                              : TiXmlBase::TIXML_ERROR_READING_ATTRIBUTES,
                      nullptr, nullptr, encoding);
    return false;
  }
  document.Parse(text.c_str(), nullptr, encoding);
  return !document.Error();
}

bool TextureBuildSettingsClass::Load() {
  PC_Folders.clear();
  Xbox360_Folders.clear();
  TiXmlDocument document;
  FileClass file(Settings_File);
  if (!Load_Tiny_Document(document, file, TIXML_DEFAULT_ENCODING)) return false;
  const TiXmlElement* root = document.RootElement();
  if (root == nullptr) return true;
  for (const TiXmlElement* platform = root->FirstChildElement(); platform != nullptr;
       platform = platform->NextSiblingElement()) {
    const char* name = Attribute_Text(platform, "platform");
    TextureFolderMap* folders = nullptr;
    if (std::strcmp(name, "pc") == 0) folders = &PC_Folders;
    else if (std::strcmp(name, "xbox360") == 0) folders = &Xbox360_Folders;
    else continue;
    for (const TiXmlElement* group = platform->FirstChildElement(); group != nullptr;
         group = group->NextSiblingElement())
      Read_Folder_Group(group, *folders);
  }
  return true;
}
