"""The binding's exceptions: VarnelError and one subclass for each failure, so that callers
catch a class instead of matching message text. Apart from the others so that the trust rule
(_safe_place) can raise one of them too."""

from __future__ import annotations

from typing import Any, Dict, Tuple, Type

# The library's results (VarnelEncrypt.h).
OK = 1
FAILED = 0
NO_KEY = -1
LENGTH_NEGATIVE = -2
OFFSET_NEGATIVE = -3
KEY_TOO_LONG = -4
BAD_LINE = -4


class VarnelError(Exception):
    """A failure of a call: function is the export it came from (or "load", or the binding's
    own check), message what happened, code the library's result (FAILED, 0, where the library
    gave none) and library_message the library's own words ("" where it gave none)."""

    function: str = ""
    message: str = ""
    code: int = FAILED
    library_message: str = ""

    def __init__(self, function: str, message: str, code: int = FAILED,
                 library_message: str = "") -> None:
        super().__init__(f"{function}: {message} (result {code})")
        self.function = function
        self.message = message
        self.code = code
        self.library_message = library_message

    def __reduce__(self) -> Tuple[Any, ...]:
        # Pickled (multiprocessing) with what the constructor takes, not the formatted text.
        return (type(self), (self.function, self.message, self.code, self.library_message))


class LoadError(VarnelError):
    """The library file could not be loaded, or lacks an export."""


class LibraryClosedError(VarnelError):
    """A call of a Library after its close()."""


class NoKeyError(VarnelError):
    """An empty key: NO_KEY from encode_cnc_file and decode_line, FAILED from decode_cnc_file."""


class KeyTooLongError(VarnelError):
    """A key of more than 56 bytes: KEY_TOO_LONG, or FAILED from decode_cnc_file."""


class OffsetNegativeError(VarnelError):
    """A negative window offset: OFFSET_NEGATIVE."""


class LengthNegativeError(VarnelError):
    """A negative window length: LENGTH_NEGATIVE."""


class InputOpenError(VarnelError):
    """The input file cannot be opened for reading."""


class OutputOpenError(VarnelError):
    """The output file cannot be opened for writing, or names the input file."""


class InputTooLargeError(VarnelError):
    """The encryption would pass 2147483647 bytes."""


class ReadError(VarnelError):
    """Reading the input file failed."""


class WriteError(VarnelError):
    """Writing the output file failed (a full disk)."""


class BadLineError(VarnelError):
    """decode_line's BAD_LINE: the line is not 1 to 256 bytes, or decrypts to no end of text."""


class VersionError(VarnelError):
    """get_version could not read the library file's version."""


class WrongKeyError(VarnelError):
    """read_file(check_key=True) found no CNC program: a wrong key, or a file that this
    library did not write."""


# The library's messages (its one table of them), each with its failure.
BY_LIBRARY_MESSAGE: Dict[str, Type[VarnelError]] = {
    "No key defined": NoKeyError,
    "Key is longer than 56 characters": KeyTooLongError,
    "Could not open input file": InputOpenError,
    "Could not open output file": OutputOpenError,
    "File offset was negative": OffsetNegativeError,
    "File length was negative": LengthNegativeError,
    "Could not read input file": ReadError,
    "Could not write output file": WriteError,
    "Input file is too large": InputTooLargeError,
}
