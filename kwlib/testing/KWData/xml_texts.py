#!/usr/bin/python3
"""Reads an XML document with the standard library's expat parser and writes what a
reader gets from it: one line per attribute ("A element name value") and one per
element's character data ("T element text"), each text as the hex of its UTF-8.

Usage: xml_texts.py DOCUMENT OUTPUT. Exit 1, with the parser's message on stderr, when
the document is not well-formed."""
import sys
import xml.parsers.expat


def main():
    document, output = sys.argv[1], sys.argv[2]
    lines = []
    stack = []

    def start(name, attributes):
        for key in attributes:
            lines.append("A %s %s %s" % (name, key, attributes[key].encode("utf-8").hex()))
        stack.append([name, ""])

    def end(name):
        element, text = stack.pop()
        if text.strip(" \t\n"):
            lines.append("T %s %s" % (element, text.encode("utf-8").hex()))

    def data(text):
        stack[-1][1] += text

    parser = xml.parsers.expat.ParserCreate()
    parser.StartElementHandler = start
    parser.EndElementHandler = end
    parser.CharacterDataHandler = data
    try:
        with open(document, "rb") as source:
            parser.ParseFile(source)
    except xml.parsers.expat.ExpatError as error:
        print("not well-formed: %s" % error, file=sys.stderr)
        return 1
    with open(output, "w", encoding="ascii") as out:
        out.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
