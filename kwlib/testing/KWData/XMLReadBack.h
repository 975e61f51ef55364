// Test support: an XML document a test wrote, read back by an independent parser
// (python3's expat, kwlib/testing/KWData/xml_texts.py), as the values a reader gets.
// Targets that use it define KW_XML_TEXTS_SCRIPT (the script's path).
#pragma once

#include <fstream>
#include <map>
#include <string>

#include "testing/KWData/DataSchemeTestSupport.h"

namespace xml_read_back {

inline std::string Hex_Of(const std::string& text) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += DIGITS[c >> 4];
    hex += DIGITS[c & 15];
  }
  return hex;
}

// What python3's XML parser reads from the document (a path without blanks): "A element
// name" or "T element" to the values found there (hex of their UTF-8), in document
// order; a "not well-formed" entry when it refuses the document.
inline std::multimap<std::string, std::string> Read_Back_With_Python(const std::string& document) {
  std::multimap<std::string, std::string> texts;
  const std::string output = document + ".read-back";
  const int code =
      scheme_test::Run_Tool("/usr/bin/python3", std::string(KW_XML_TEXTS_SCRIPT) + " " + document + " " + output);
  if (code != 0) {
    texts.emplace("not well-formed", document);
    return texts;
  }
  std::ifstream in(output);
  std::string kind, element, name, value;
  while (in >> kind >> element) {
    if (kind == "A") {
      in >> name >> value;
      texts.emplace("A " + element + " " + name, value);
    } else {
      in >> value;
      texts.emplace("T " + element, value);
    }
  }
  return texts;
}

}  // namespace xml_read_back
