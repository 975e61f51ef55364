// Texture build settings: per target platform ("pc", "xbox360") and per source folder,
// how the texture tools resize, mip-map and compress textures. The settings file is XML
// read with TinyXML through FileClass, so it may come from disk or a mounted archive.
//
// File layout (element names and platform values compared exactly, letter case
// included): a root element of any name; its children with platform="pc" or
// platform="xbox360" (others are skipped); under each, one folder group per child,
// whose children are DirPath (path), Default (resize, mipmaps, compress, power_of_two,
// pre_multiply_alpha) and Texture (name, resize, dynamic_resize and the Default
// attributes); other elements are passed over. An absent attribute reads as empty
// text. A number is taken when TinyXML's query accepts it ("12abc" gives 12). The
// first group of a folder path wins. A flag is set when its value equals "true"
// ignoring case ("yes" clears it).
//
// Load answers false only when the file cannot be read or parsed, true otherwise, also
// when nothing in it was understood.
//
// Thread safety: none; one object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <tinyxml.h>

#include "KWFile/FileClass.h"

inline constexpr int32_t TEXTURE_MIPMAPS_NOT_SET = int32_t(0x80000001);
inline constexpr float TEXTURE_RESIZE_NOT_SET = -1e18f;
// Bounds on a settings file, checked before TinyXML sees its text. TinyXML parses an
// element's children by recursion, compares each attribute's name with every earlier one
// of its element, and builds up to about 56 bytes of tree per byte of text.
// The deepest element nesting a settings file may have (the layout needs 4).
inline constexpr int32_t TINY_DOCUMENT_MAX_DEPTH = 256;
// Attributes of one element (a Texture element has 7).
inline constexpr int32_t TINY_DOCUMENT_MAX_ATTRIBUTES = 64;
// Bytes of the file.
inline constexpr int32_t TINY_DOCUMENT_MAX_SIZE = 4 << 20;

struct TextureSettingsRecord {
  int32_t Mipmaps = TEXTURE_MIPMAPS_NOT_SET;
  float Resize = TEXTURE_RESIZE_NOT_SET;
  float Dynamic_Resize = TEXTURE_RESIZE_NOT_SET;
  // Upper-cased texture name.
  std::string Name;
  std::string Compress;
  bool Power_Of_Two = false;
  bool Pre_Multiply_Alpha = false;
};

// One folder group: Folder is the upper-cased path ending in a backslash; the next
// fields are the group's Default values (Name holds the folder path again).
struct TextureFolderSettings {
  std::string Folder;
  int32_t Mipmaps = TEXTURE_MIPMAPS_NOT_SET;
  float Resize = TEXTURE_RESIZE_NOT_SET;
  std::string Name;
  std::string Compress;
  bool Power_Of_Two = false;
  bool Pre_Multiply_Alpha = false;
  std::vector<TextureSettingsRecord> Textures;
};

using TextureFolderMap = std::unordered_map<std::string, TextureFolderSettings>;

class TextureBuildSettingsClass {
 public:
  // Empties both maps and reads Settings_File.
  bool Load();

  std::string Settings_File;
  TextureFolderMap PC_Folders;
  TextureFolderMap Xbox360_Folders;
};

// Reads the whole file (opened for reading when it is not open) and parses it as the
// document's text, CR LF and lone CR turned into LF. Failures set the document's error:
// TIXML_ERROR_OPENING_FILE when the file does not open or reads nothing (an error
// already set is kept), TIXML_ERROR_DOCUMENT_EMPTY for an empty file, TIXML_ERROR for a
// file above TINY_DOCUMENT_MAX_SIZE (refused before it is read),
// TIXML_ERROR_PARSING_ELEMENT when Measure_XML_Text finds more than
// TINY_DOCUMENT_MAX_DEPTH levels, TIXML_ERROR_READING_ATTRIBUTES when it finds more than
// TINY_DOCUMENT_MAX_ATTRIBUTES attributes on an element (both refused before TinyXML
// sees the text), else TinyXML's own.
bool Load_Tiny_Document(TiXmlDocument& document, FileClass& file, TiXmlEncoding encoding);

// Upper bounds, for the text as TinyXML parses it with `encoding`, on its deepest element
// nesting and on the attributes of any one element. Each stops counting once past its
// limit and then answers limit + 1.
//
// The bounds never fall below what TinyXML builds. The text is read byte by byte, and
// each construct ends where TinyXML ends it (comments and CDATA at their terminators, a
// declaration after its attributes, other "<?" and "<!" forms and closing tags at the
// first '>', quoted values only in start tags; nothing after a NUL counts). TinyXML
// reads text and quoted values by characters instead, and a character may be longer
// than a byte: "&#" runs to the next ';' wherever that is, and once TinyXML may read the
// text as UTF-8 (the encoding given, a byte-order mark, or an "<?xml" declaration that
// may name UTF-8) a lead byte takes the length TinyXML's table gives it, and the marks
// TinyXML skips as white space are three bytes. Where such a character could take in a
// '<', a quote, a '&' or the end of the text, or such a mark stands past the start, the
// two readings could part: the text is then answered as too deep (limit + 1) instead.
// An attribute is counted for each '=' outside quotes in a start tag.
struct XMLTextMeasure {
  int32_t Depth = 0;
  int32_t Attributes = 0;
};
XMLTextMeasure Measure_XML_Text(const char* text, size_t length, TiXmlEncoding encoding,
                                int32_t depth_limit, int32_t attribute_limit);
// The same measures of a tree TinyXML built (it keeps what it built up to an error),
// walked without recursion: the guard's bounds are checked against it.
XMLTextMeasure Measure_Tiny_Tree(const TiXmlNode& root);
