"""Prints the version resource of a Windows binary as Explorer reads it: the fixed part's file
and product versions, then each string table entry as KEY=VALUE.
Usage: version_info.py FILE"""
import struct
import sys

SIGNATURE = 0xFEEF04BD


def dotted(most, least):
    return "%d.%d.%d.%d" % (most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF)


def aligned(offset):
    return (offset + 3) & ~3


def block(data, start):
    """One block of the version information: its key, its value's bytes and its children."""
    length, value_length, kind = struct.unpack_from("<HHH", data, start)
    end_of_key = start + 6
    while data[end_of_key:end_of_key + 2] != b"\0\0":
        end_of_key += 2
    key = data[start + 6:end_of_key].decode("utf-16-le")
    value_start = aligned(end_of_key + 2)
    # A text value's length counts UTF-16 units, a binary one's bytes.
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_start:value_start + value_size]
    children, at = [], aligned(value_start + value_size)
    while at < start + length:
        child = block(data, at)
        children.append(child)
        at = aligned(at + struct.unpack_from("<H", data, at)[0])
    return key, value, children


def main(path):
    data = open(path, "rb").read()
    # The root block's key, after its three 16-bit fields; the signature alone also turns up in
    # the code of whatever checks it.
    found = data.find("VS_VERSION_INFO\0".encode("utf-16-le"))
    if found < 6:
        print("no version resource")
        return 1
    _, fixed, children = block(data, found - 6)
    if len(fixed) < 52 or struct.unpack_from("<I", fixed)[0] != SIGNATURE:
        print("no fixed file information")
        return 1
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", fixed, 8)
    print("fixed file version " + dotted(file_ms, file_ls))
    print("fixed product version " + dotted(product_ms, product_ls))
    for name, _, tables in children:
        if name != "StringFileInfo":
            continue
        for _, _, strings in tables:
            for string_key, value, _ in strings:
                print(string_key + "=" + value.decode("utf-16-le").rstrip("\0"))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
