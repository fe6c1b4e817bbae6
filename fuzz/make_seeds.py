#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target (fuzz/corpus/<target>/) in the input layout its
target reads. Run again after changing a layout; fuzzing finds the rest from these."""
import pathlib
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"

# key_argument: choice % 16 is 0 null, 1 empty, 2..11 the ring, 12..15 bytes from the input;
# bit 7 puts the key in the buffer shared by every call.
NULL, EMPTY = 0, 1
MILL, MILL_LAST_BYTE, LATHE, K, KK, BIG_K, A56, A55B, A57, HIGH = range(2, 12)
SHARED = 0x80


def own_key(data):
    return bytes([12, len(data)]) + data


def small(n):  # length_like: a byte
    return bytes([0, n])


def edge(i):  # length_like: entry i of the edge table
    return bytes([1, i])


def word(n):  # length_like: 16 bits
    return bytes([2]) + struct.pack("<H", n)


def raw(n):  # length_like: 32 bits
    return bytes([3]) + struct.pack("<i", n)


def u16(n):
    return struct.pack("<H", n)


TEXT = b"N10 G01 X12.5 Y-3 F300 M3 S1200 T1 M6 G02 X5 Y5 I2.5 J0 M30 " * 6


def decode_line_seeds():
    def call(key, length, flags, body=b""):
        return bytes(key) + length + bytes([flags]) + body

    plaintext = 2  # flag: the bytes are text encrypted under the call's key
    in_place = 1
    return {
        "text-at-its-length": call([MILL], small(17), plaintext, TEXT[:24]),
        "alternating-keys-shared-buffer": b"".join(
            call([k | SHARED], small(40), plaintext, TEXT[:40])
            for k in (MILL, MILL_LAST_BYTE, MILL, LATHE, LATHE, K, KK, BIG_K, A56, A55B)),
        "rejections": call([NULL], small(8), 0, bytes(8)) + call([EMPTY], edge(5), 0)
        + call([A57], small(8), 0, bytes(8)) + call([MILL], edge(4), 0)
        + call([MILL], edge(17), 0) + call([MILL], raw(-2147483648), 0),
        "window-edges": call([HIGH], edge(15), plaintext, TEXT[:248])
        + call([HIGH], edge(16), plaintext, TEXT[:256]) + call([HIGH], edge(16), 0, TEXT[:256]),
        "in-place": call([LATHE], small(33), plaintext | in_place, TEXT[:40]),
        "own-key-bytes": call(own_key(b"\x01\x00\xff zero inside"), small(9), 0, TEXT[:16])
        + call(own_key(b"x" * 60), small(9), 0, TEXT[:16]),
    }


def decode_cnc_file_seeds():
    def call(where, key, offset, length):
        return bytes([2, where]) + bytes(key) + offset + length

    contents = bytes((i * 37 + 11) & 0xFF for i in range(100))
    big = bytes((i * 91 + 7) & 0xFF for i in range(3000))
    return {
        "windows": u16(len(contents)) + contents + call(0, [MILL], small(0), small(100))
        + call(0, [MILL_LAST_BYTE], small(13), small(5)) + call(0, [LATHE], small(60), small(10))
        + call(0, [MILL | SHARED], small(96), small(8)) + call(0, [K], small(13), small(0)),
        "failures": u16(16) + contents[:16] + call(0, [NULL], raw(-1), small(4))
        + call(0, [A57], small(0), small(4)) + call(0, [MILL], raw(-1), raw(-1))
        + call(0, [MILL], small(0), raw(-5)) + call(1, [MILL], small(0), small(4))
        + call(2, [MILL], small(0), small(4)) + call(3, [MILL], small(0), small(4)),
        "truncated-between-reads": u16(len(big)) + big + call(0, [MILL], word(1000), edge(21))
        + bytes([0]) + u16(1500) + call(0, [MILL], word(1000), edge(21))
        + bytes([0]) + u16(1003) + call(0, [MILL], word(1000), edge(21))
        + bytes([1, 5]) + b"\x01\x02\x03\x04\x05" + call(0, [MILL], word(1000), small(16)),
        "wide-windows": u16(len(big)) + big + call(0, [HIGH], small(1), edge(21))
        + call(0, [HIGH], small(7), word(2999)) + call(0, [HIGH], small(0), raw(2147483647))
        + call(0, [HIGH], raw(2147483647), raw(2147483647)),
        "empty-file": u16(0) + call(0, [MILL], small(0), small(8)),
        "partial-block": u16(13) + contents[:13] + call(0, [MILL], small(5), small(16)),
    }


def round_trip_seeds():
    def window(offset, length, rekey=None):
        return (bytes([1]) + bytes(rekey) if rekey else bytes([0])) + u16(offset) + u16(length)

    def case(key, plaintext, extra, windows):
        return bytes(key) + u16(len(plaintext)) + plaintext + bytes([extra]) + b"".join(windows)

    program = TEXT * 4
    return {
        "line": case([MILL], TEXT[:61], 3, [window(3, 4), window(0, 61, [MILL_LAST_BYTE]),
                                             window(56, 16, [LATHE])]),
        "program": case([LATHE | SHARED], program, 100, [
            window(0, 1024), window(1, 1023, [MILL | SHARED]), window(1020, 2000),
            window(len(program) - 3, 64, [K]), window(len(program) + 8, 8)]),
        "empty": case([K], b"", 0, []),
        "one-zero-byte": case([K], b"\x00", 0, [window(0, 8)]),
        "block-sizes": case([HIGH], TEXT[:7], 9, [window(0, 9, [HIGH])]),
        "rejected-keys": case([EMPTY], TEXT[:8], 0, []),
        "too-long-key": case([A57], TEXT[:8], 0, []),
        "zero-bytes": case(own_key(b"reader"), bytes(9) + TEXT[:20], 1, [window(5, 10, [NULL])]),
    }


def reader_seeds():
    def key(data):
        return bytes([len(data) - 1]) + data

    def seek_set(n):
        return bytes([0]) + n

    def seek_cur(n):
        return bytes([1]) + n

    def truncate(n):
        return bytes([2]) + u16(n)

    def read(n):
        return bytes([3]) + n

    contents = bytes((i * 13 + 5) & 0xFF for i in range(64))
    big = bytes((i * 29 + 3) & 0xFF for i in range(4100))
    return {
        "worked-examples": key(b"reader key") + u16(64) + contents
        + seek_set(small(13)) + read(small(5)) + seek_set(small(60)) + read(small(10))
        + seek_set(small(64)) + read(small(8)) + seek_set(small(16)) + read(small(0))
        + seek_set(small(13)) + read(small(0)) + seek_set(small(0)) + read(small(64)),
        "stepping": key(b"k") + u16(64) + contents + seek_set(small(3)) + read(small(10))
        + read(small(10)) + seek_cur(small(10)) + read(small(10)) + seek_cur(raw(-100))
        + read(small(4)),
        "truncated-under-the-reader": key(b"\x00\xff" * 40) + u16(len(big)) + big
        + seek_set(word(1000)) + read(edge(21)) + truncate(1500) + read(edge(21))
        + truncate(1003) + read(edge(21)) + truncate(0) + read(small(8)),
        "wide-runs": key(b"wide") + u16(len(big)) + big + seek_set(small(1)) + read(word(4099))
        + seek_set(small(0)) + read(raw(-1)) + seek_set(raw(2147483647)) + read(raw(-1)),
    }


def main():
    for target, seeds in (("decode_line", decode_line_seeds()),
                          ("decode_cnc_file", decode_cnc_file_seeds()),
                          ("round_trip", round_trip_seeds()), ("reader", reader_seeds())):
        folder = ROOT / target
        folder.mkdir(parents=True, exist_ok=True)
        for old in folder.iterdir():
            old.unlink()
        for name, data in seeds.items():
            (folder / name).write_bytes(data)


if __name__ == "__main__":
    main()
