#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (fuzz/corpus/<target>/) in the input layout its
target reads: the fields of fuzz/fuzz_support.h (input, key_argument), in the order each target
reads them. Run again after changing a layout; fuzzing finds the rest from these. Other files
in the corpus, regression inputs kept from findings, are left as they are; a seed renamed here
leaves its old file behind, to be removed by hand.

A seed is made of fields, each knowing its bytes and the line that the target's replay prints
for it with --trace. The test fuzz_seed_layout (check_seed_layout.py) replays every seed that
way and compares, so that this writer and the targets cannot drift apart unnoticed.
Usage: make_seeds.py [FOLDER]   (default: fuzz/corpus)
"""
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


class Fields(list):
    """Fields in the order a target reads them: (bytes, trace line) pairs."""

    def __add__(self, other):
        return Fields(list.__add__(self, other))

    def data(self):
        return b"".join(data for data, _ in self)

    def trace(self):
        return [line for _, line in self]


def field(data, line):
    return Fields([(bytes(data), line)])


def join(parts):
    return sum(parts, Fields())


def byte(n):
    return field([n], f"byte {n}")


def u16(n):  # least significant byte first
    return field(struct.pack("<H", n), f"u16 {n}")


def body(data):  # input::take
    return field(data, f"bytes {len(data)}")


# input::length_like: a selector byte, then the value as a byte, an entry of EDGES, 16 or 32 bits.
EDGES = [-2147483648, -1025, -9, -8, -1, 0, 1, 7, 8, 9, 55, 56, 57, 63, 64, 255, 256, 257, 1016,
         1017, 1023, 1024, 1025, 1031, 2047, 2048, 4096, 2147483639, 2147483640, 2147483647]


def small(n):
    return field([0, n], f"length {n}")


def edge(value):
    return field([1, EDGES.index(value)], f"length {value}")


def word(n):
    return field(bytes([2]) + struct.pack("<H", n), f"length {n}")


def raw(n):
    return field(bytes([3]) + struct.pack("<i", n), f"length {n}")


# key_argument: choice % (2 + len(RING) + 4) is 0 null, 1 empty, then the ring, then bytes from
# the input (a length byte and the bytes); bit 7 puts the key in the buffer every call shares.
RING = [b"Mill-7 spindle", b"Mill-7 spindlf", b"Lathe-3 / 2026", b"k", b"kk", b"K", b"a" * 56,
        b"a" * 55 + b"b", b"a" * 57, b"\xff\x80\x01\x7f"]
NULL, EMPTY = 0, 1
MILL, MILL_LAST_BYTE, LATHE, K, KK, BIG_K, A56, A55B, A57, HIGH = range(2, 2 + len(RING))
OWN = 2 + len(RING)
SHARED = 0x80


def key_line(stored, shared):
    return f"key {'shared' if shared else 'own'} {stored.hex() or '-'}"


def key(choice):
    kind = choice % (OWN + 4)
    assert kind < OWN, "own keys come from own_key"
    if kind == NULL:
        return field([choice], "key null")
    stored = b"" if kind == EMPTY else RING[kind - 2]
    return field([choice], key_line(stored, choice & SHARED))


def own_key(data, shared=False):
    return field(bytes([OWN | (SHARED if shared else 0), len(data)]) + data,
                 key_line(data, shared))


TEXT = b"N10 G01 X12.5 Y-3 F300 M3 S1200 T1 M6 G02 X5 Y5 I2.5 J0 M30 " * 6


def decode_line_seeds():
    def call(k, length, flags, text=b""):
        return k + length + byte(flags) + body(text)

    plaintext = 2  # flag: the bytes are text encrypted under the call's key
    in_place = 1
    return {
        "text-at-its-length": call(key(MILL), small(17), plaintext, TEXT[:24]),
        "alternating-keys-shared-buffer": join(
            call(key(k | SHARED), small(40), plaintext, TEXT[:40])
            for k in (MILL, MILL_LAST_BYTE, MILL, LATHE, LATHE, K, KK, BIG_K, A56, A55B)),
        "rejections": call(key(NULL), small(8), 0, bytes(8)) + call(key(EMPTY), edge(0), 0)
        + call(key(A57), small(8), 0, bytes(8)) + call(key(MILL), edge(-1), 0)
        + call(key(MILL), edge(257), 0) + call(key(MILL), raw(-2147483648), 0),
        # A line that ends just inside the work buffer, then lines that fill it.
        "window-edges": call(key(HIGH), edge(255), plaintext, TEXT[:248] + bytes(8))
        + call(key(HIGH), edge(256), plaintext, TEXT[:256])
        + call(key(HIGH), edge(256), 0, TEXT[:256]),
        "in-place": call(key(LATHE), small(33), plaintext | in_place, TEXT[:40]),
        "own-key-bytes": call(own_key(b"\x01\x00\xff zero inside"), small(9), 0, TEXT[:16])
        + call(own_key(b"x" * 60), small(9), 0, TEXT[:16]),
    }


def decode_cnc_file_seeds():
    def file(data):
        return u16(len(data)) + body(data)

    def call(where, k, offset, length):
        return byte(2) + byte(where) + k + offset + length

    def truncate(n):
        return byte(0) + u16(n)

    def grow(data):
        return byte(1) + byte(len(data)) + body(data)

    contents = bytes((i * 37 + 11) & 0xFF for i in range(100))
    big = bytes((i * 91 + 7) & 0xFF for i in range(3000))
    return {
        "windows": file(contents) + call(0, key(MILL), small(0), small(100))
        + call(0, key(MILL_LAST_BYTE), small(13), small(5))
        + call(0, key(LATHE), small(60), small(10))
        + call(0, key(MILL | SHARED), small(96), small(8)) + call(0, key(K), small(13), small(0)),
        "failures": file(contents[:16]) + call(0, key(NULL), raw(-1), small(4))
        + call(0, key(A57), small(0), small(4)) + call(0, key(MILL), raw(-1), raw(-1))
        + call(0, key(MILL), small(0), raw(-5)) + call(1, key(MILL), small(0), small(4))
        + call(2, key(MILL), small(0), small(4)) + call(3, key(MILL), small(0), small(4)),
        "truncated-between-reads": file(big) + call(0, key(MILL), word(1000), edge(1024))
        + truncate(1500) + call(0, key(MILL), word(1000), edge(1024))
        + truncate(1003) + call(0, key(MILL), word(1000), edge(1024))
        + grow(b"\x01\x02\x03\x04\x05") + call(0, key(MILL), word(1000), small(16)),
        "wide-windows": file(big) + call(0, key(HIGH), small(1), edge(1024))
        + call(0, key(HIGH), small(7), word(2999)) + call(0, key(HIGH), small(0), raw(2147483647))
        + call(0, key(HIGH), raw(2147483647), raw(2147483647)),
        "empty-file": file(b"") + call(0, key(MILL), small(0), small(8)),
        "partial-block": file(contents[:13]) + call(0, key(MILL), small(5), small(16)),
    }


def round_trip_seeds():
    def window(offset, length, rekey=None):
        return (byte(1) + rekey if rekey else byte(0)) + u16(offset) + u16(length)

    def case(k, plaintext, extra, windows):
        return refused(k, plaintext) + byte(extra) + join(windows)

    def refused(k, plaintext):  # the target reads no further once the key is refused
        return k + u16(len(plaintext)) + body(plaintext)

    program = TEXT * 4
    return {
        "line": case(key(MILL), TEXT[:61], 3, [window(3, 4), window(0, 61, key(MILL_LAST_BYTE)),
                                               window(56, 16, key(LATHE))]),
        "program": case(key(LATHE | SHARED), program, 100, [
            window(0, 1024), window(1, 1023, key(MILL | SHARED)), window(1020, 2000),
            window(len(program) - 3, 64, key(K)), window(len(program) + 8, 8)]),
        "empty": case(key(K), b"", 0, []),
        "one-zero-byte": case(key(K), b"\x00", 0, [window(0, 8)]),
        "block-sizes": case(key(HIGH), TEXT[:7], 9, [window(0, 9, key(HIGH))]),
        "rejected-keys": refused(key(EMPTY), TEXT[:8]),
        "too-long-key": refused(key(A57), TEXT[:8]),
        "zero-bytes": case(own_key(b"reader"), bytes(9) + TEXT[:20], 1,
                           [window(5, 10, key(NULL))]),
    }


def reader_seeds():
    def reader_key(data):  # any bytes, 1 to 80 of them
        return byte(len(data) - 1) + body(data)

    def file(data):
        return u16(len(data)) + body(data)

    def seek_set(n):
        return byte(0) + n

    def seek_cur(n):
        return byte(1) + n

    def truncate(n):
        return byte(2) + u16(n)

    def read(n):
        return byte(3) + n

    contents = bytes((i * 13 + 5) & 0xFF for i in range(64))
    big = bytes((i * 29 + 3) & 0xFF for i in range(4100))
    return {
        "worked-examples": reader_key(b"reader key") + file(contents)
        + seek_set(small(13)) + read(small(5)) + seek_set(small(60)) + read(small(10))
        + seek_set(small(64)) + read(small(8)) + seek_set(small(16)) + read(small(0))
        + seek_set(small(13)) + read(small(0)) + seek_set(small(0)) + read(small(64)),
        "stepping": reader_key(b"k") + file(contents) + seek_set(small(3)) + read(small(10))
        + read(small(10)) + seek_cur(small(10)) + read(small(10)) + seek_cur(raw(-100))
        + read(small(4)),
        "truncated-under-the-reader": reader_key(b"\x00\xff" * 40) + file(big)
        + seek_set(word(1000)) + read(edge(1024)) + truncate(1500) + read(edge(1024))
        + truncate(1003) + read(edge(1024)) + truncate(0) + read(small(8)),
        "wide-runs": reader_key(b"wide") + file(big) + seek_set(small(1)) + read(word(4099))
        + seek_set(small(0)) + read(raw(-1)) + seek_set(raw(2147483647)) + read(raw(-1)),
    }


def seeds():
    """Every target's seeds: {target: {name: Fields}}."""
    return {"decode_line": decode_line_seeds(), "decode_cnc_file": decode_cnc_file_seeds(),
            "round_trip": round_trip_seeds(), "reader": reader_seeds()}


def write(root):
    for target, named in seeds().items():
        folder = root / target
        folder.mkdir(parents=True, exist_ok=True)
        for name, fields in named.items():
            (folder / name).write_bytes(fields.data())


if __name__ == "__main__":
    write(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT)
