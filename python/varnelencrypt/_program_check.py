"""The wrong-key check of read_file(check_key=True), by the rules of the operator's tool
(varnelcrypt decode refuses what this refuses).

A file records no key, so any key decrypts it: a wrong one gives bytes in which each distinct
8-byte block is a uniformly random number. A program is text, in any of four readings: bytes
(ASCII, and a code page's letters above 0x7F in a share that random bytes do not keep to),
UTF-8, punched tape in ISO code with even parity, or UTF-16 after its byte-order mark. Random
bytes hold one control byte in thirteen that no text holds, and each reading is bounded so that
32 or more random bytes pass it with a chance under 2^-32; shorter programs can pass by chance.
The verdict rests on the first 512 bytes of distinct blocks (a block that repeats, as in a
tape's leader, counts once), or what the first mebibyte holds, or all of a shorter program.
"""

from __future__ import annotations

import re
from typing import Callable, List, Optional, Set

BLOCK = 8
SAMPLE_DISTINCT = 512
SAMPLE_LONGEST = 1 << 20
# The chance that random bytes may have of passing a reading: 2^-32.
_CHANCE_BITS = 32


def _forbidden(byte: int) -> bool:
    """The 20 control bytes that no program, tape or DOS file holds. A program may hold NUL
    (a tape's leader), BS, TAB, LF, VT, FF, CR, DC1 to DC4 (reader and punch control), SUB (a
    DOS end of file) and DEL (a rubbed-out tape position)."""
    return 0x01 <= byte <= 0x07 or 0x0E <= byte <= 0x10 or 0x15 <= byte <= 0x19 or \
        0x1B <= byte <= 0x1F


def _bytes_where(wanted: Callable[[int], bool]) -> bytes:
    return bytes(b for b in range(256) if wanted(b))


_NOT_FORBIDDEN = _bytes_where(lambda b: not _forbidden(b))
_BELOW_0X80 = bytes(range(0x80))
# What no UTF-16 text holds: a forbidden control character, U+FFFE and U+FFFF.
_NOT_UTF16 = re.compile(
    "[" + "".join(chr(b) for b in range(0x20) if _forbidden(b)) + "\ufffe\uffff]")
# A tape character: even parity, and seven data bits that a program may hold.
_TAPE = _bytes_where(lambda b: bin(b).count("1") % 2 == 0 and not _forbidden(b & 0x7F))
# What may end a UTF-8 text cut off inside a character: a lead byte and fewer continuation
# bytes than it needs, each within its range (no overlong forms, surrogates, or past U+10FFFF).
_UTF8_CUT = re.compile(
    rb"[\xc2-\xdf]|\xe0[\xa0-\xbf]?|[\xe1-\xec\xee\xef][\x80-\xbf]?|\xed[\x80-\x9f]?"
    rb"|\xf0(?:[\x90-\xbf][\x80-\xbf]?)?|[\xf1-\xf3][\x80-\xbf]{0,2}"
    rb"|\xf4(?:[\x80-\x8f][\x80-\xbf]?)?")


def _binomial_terms(n: int, weight: int, other: int) -> List[int]:
    """C(n, k) weight^k other^(n - k) for k = 0..n, exactly: the chances of k of n, each in
    weight + other, scaled by (weight + other)^n."""
    terms = []
    term = other ** n
    for k in range(n + 1):
        terms.append(term)
        if k < n:
            # Exact: C(n, k + 1) = C(n, k) (n - k) / (k + 1), and other divides what is left.
            term = term * (n - k) * weight // ((k + 1) * other)
    return terms


def _rare(total: int, whole: int) -> bool:
    """Whether total / whole is at most 2^-32."""
    return total << _CHANCE_BITS <= whole


def bytes_pass(n: int, high: int) -> bool:
    """Whether n random bytes with no forbidden control byte and at most high of them above
    0x7F are rare enough to call text; in 256ths: 128 above 0x7F, 108 other allowed bytes."""
    if n < 32:
        # No bound is reached this short: a letter above 0x7F in 16 bytes at most.
        return high * 16 <= n
    return _rare(236 ** n, 256 ** n) or _rare(sum(_binomial_terms(n, 128, 108)[:high + 1]),
                                              256 ** n)


def utf16_pass(units: int, ascii_units: int) -> bool:
    """Whether ascii_units of units random UTF-16 units being ASCII is rare enough: a random
    unit is an allowed ASCII character with the chance 108 / 65536."""
    return ascii_units > 0 and _rare(sum(_binomial_terms(units, 108, 65536 - 108)[ascii_units:]),
                                     65536 ** units)


def _utf8_readable(sample: bytes, at_end: bool) -> bool:
    try:
        sample.decode("utf-8")
        return True
    except UnicodeDecodeError as error:
        # Cut off inside a character, where more bytes follow.
        return not at_end and _UTF8_CUT.fullmatch(sample[error.start:]) is not None


def _utf16_readable(sample: bytes, fresh: List[bytes]) -> bool:
    order = {b"\xff\xfe": "utf-16-le", b"\xfe\xff": "utf-16-be"}.get(sample[:2])
    if order is None:
        return False
    units = sample[:len(sample) // 2 * 2]
    try:
        text = units.decode(order)
    except UnicodeDecodeError as error:
        # A pair begun in the last unit, which the next would end.
        if error.start != len(units) - 2 or error.reason != "unexpected end of data":
            return False
        text = units[:-2].decode(order)
    if _NOT_UTF16.search(text):
        return False
    # Counted in distinct blocks only, as the bytes are; a unit never spans two blocks.
    big_endian = order == "utf-16-be"
    count = ascii_count = 0
    for block in fresh:
        for i in range(0, len(block) - 1, 2):
            high, low = (block[i], block[i + 1]) if big_endian else (block[i + 1], block[i])
            count += 1
            ascii_count += high == 0 and low < 0x80
    return utf16_pass(count, ascii_count)


class ProgramCheck:
    """Takes a whole file's plaintext from its first byte, in pieces of whole blocks but for
    the last, and tells whether it can be a CNC program."""

    def __init__(self) -> None:
        self._sample = bytearray()
        self._seen: Set[bytes] = set()
        self._fresh: List[bytes] = []
        self._distinct = 0
        self.final = False  # no byte fed from now on can change the verdict

    def feed(self, data: bytes) -> None:
        for start in range(0, len(data), BLOCK):
            if self.final:
                return
            block = bytes(data[start:start + BLOCK])
            self._sample += block
            if len(block) < BLOCK or block not in self._seen:
                self._seen.add(block)
                self._fresh.append(block)
                self._distinct += len(block)
            self.final = self._distinct >= SAMPLE_DISTINCT or len(self._sample) >= SAMPLE_LONGEST

    def finding(self, to_end: bool) -> Optional[str]:
        """None where the bytes fed can be a program; else what they hold that no program does.
        to_end: they are the whole file (a character cut off at their end is then no text)."""
        sample = bytes(self._sample)
        forbidden = len(sample.translate(None, _NOT_FORBIDDEN))
        if forbidden == 0:
            high = sum(len(block.translate(None, _BELOW_0X80)) for block in self._fresh)
            # Where the sample ends before the file, a character may go on past it.
            at_end = to_end and not self.final
            if bytes_pass(self._distinct, high) or _utf8_readable(sample, at_end):
                return None
        if not sample.translate(None, _TAPE) or _utf16_readable(sample, self._fresh):
            return None
        scope = f"{'its' if to_end and not self.final else 'the first'} {len(sample)} bytes"
        if forbidden:
            kind = "is a control byte" if forbidden == 1 else "are control bytes"
            return f"{forbidden} of {scope} {kind} that no program holds"
        high = len(sample.translate(None, _BELOW_0X80))
        return (f"{high} of {scope} {'is' if high == 1 else 'are'} above 0x7F without forming "
                "UTF-8, more than a text of that length holds")
