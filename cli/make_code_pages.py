#!/usr/bin/env python3
"""Writes cli/code_pages.cpp: the upper halves (bytes 0x80 to 0xFF) of the single-byte code
pages that --key-encoding names, taken from Python's own codecs rather than typed in.

Every one of them agrees with ASCII below 0x80. A byte the code page leaves undefined maps to 0.
Usage: python3 cli/make_code_pages.py > cli/code_pages.cpp
"""
import codecs

# The names an operator gives, each with Python's name for the same code page.
PAGES = [
    ("windows-1250", "cp1250"), ("windows-1251", "cp1251"), ("windows-1252", "cp1252"),
    ("windows-1253", "cp1253"), ("windows-1254", "cp1254"), ("windows-1255", "cp1255"),
    ("windows-1256", "cp1256"), ("windows-1257", "cp1257"), ("windows-1258", "cp1258"),
    ("iso-8859-1", "latin-1"), ("iso-8859-2", "iso8859-2"), ("iso-8859-15", "iso8859-15"),
    ("cp437", "cp437"), ("cp850", "cp850"), ("cp852", "cp852"), ("cp866", "cp866"),
]


def upper_half(codec):
    points = []
    for byte in range(0x80, 0x100):
        try:
            text = bytes([byte]).decode(codec)
        except UnicodeDecodeError:
            points.append(0)
            continue
        assert len(text) == 1
        points.append(ord(text))
    for byte in range(0x80):
        assert bytes([byte]).decode(codec) == chr(byte), (codec, byte)
    return points


def main():
    print("// Written by cli/make_code_pages.py from Python's codecs; do not edit by hand.")
    print('#include "key_encoding.h"')
    print()
    print("namespace varnelcrypt {")
    print()
    print("// clang-format off")
    print("const code_page code_pages[] = {")
    for name, codec in PAGES:
        codecs.lookup(codec)
        points = upper_half(codec)
        print('    {"%s",' % name)
        print("     {")
        for row in range(0, 128, 8):
            print("         " + " ".join("0x%04X," % p for p in points[row:row + 8]))
        print("     }},")
    print("};")
    print("// clang-format on")
    print()
    print("const std::size_t code_page_count = sizeof code_pages / sizeof code_pages[0];")
    print()
    print("} // namespace varnelcrypt")


if __name__ == "__main__":
    main()
