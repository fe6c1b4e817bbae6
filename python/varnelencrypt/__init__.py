"""Python binding of the VarnelEncrypt library, through ctypes.

The library file is found, in this order: the path in the environment variable
VARNELENCRYPT_LIBRARY; the file beside this package (where the release's wheels carry it); where
the Debian package puts it (/usr/lib/<multiarch>/libVarnelEncrypt.so); the system's own search
by name.

    import varnelencrypt
    varnelencrypt.encrypt_file("part.nc", "part.enc", key)
    head = varnelencrypt.read_window("part.enc", 0, 80, key)      # bytes
    program = varnelencrypt.read_file("part.enc", key, check_key=True)
    text = varnelencrypt.decrypt_line(cipher_bytes, key)          # str

Keys are str (encoded as UTF-8) or bytes, 1 to 56 bytes. Every failure raises a subclass of
VarnelError, one for each failure (NoKeyError, KeyTooLongError, InputOpenError, ...), which
carries the library's result code; arguments the library cannot take raise TypeError or
ValueError before any call.

On Linux the file functions open every name as the operator's tool does: walked one name at a
time from folders held open, a symbolic link, FIFO or hard link that someone else could have put
where it is refused with UnsafePath (a PermissionError and a VarnelError), and the library handed
/proc/self/fd/N of the file the binding holds, never a name to open again (the rule:
varnelencrypt._safe_place).

A Library may be shared between threads: the library's calls on different threads run side
by side. Library.close() unloads the library file.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import re
import stat
import sys
import sysconfig
import threading
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Type, TypeVar, Union

import _ctypes

from . import _program_check
from . import _safe_place
from ._errors import (BAD_LINE, FAILED, KEY_TOO_LONG, LENGTH_NEGATIVE, NO_KEY, OFFSET_NEGATIVE, OK,
                      BadLineError, InputOpenError, InputTooLargeError, KeyTooLongError,
                      LengthNegativeError, LibraryClosedError, LoadError, NoKeyError,
                      OffsetNegativeError, OutputOpenError, ReadError, VarnelError,
                      VersionError, WriteError, WrongKeyError)
from ._errors import BY_LIBRARY_MESSAGE as _BY_LIBRARY_MESSAGE
from ._safe_place import UnsafePath

__all__ = [
    "__version__",
    "VarnelError", "LoadError", "LibraryClosedError", "NoKeyError", "KeyTooLongError",
    "OffsetNegativeError", "LengthNegativeError", "InputOpenError", "OutputOpenError",
    "InputTooLargeError", "ReadError", "WriteError", "BadLineError", "VersionError",
    "WrongKeyError", "UnsafePath",
    "Library", "load", "close",
    "encrypt_file", "read_window", "read_file", "decrypt_line", "decrypt_line_bytes", "version",
    "MESSAGE_SIZE", "VERSION_TEXT_SIZE", "LINE_TEXT_SIZE", "MAX_KEY_LENGTH", "READ_WINDOW",
    "BLOCK_SIZE", "OK", "FAILED", "NO_KEY", "LENGTH_NEGATIVE", "OFFSET_NEGATIVE",
    "KEY_TOO_LONG", "BAD_LINE",
]


def _package_version() -> str:
    """The library's version, which versions the package: from the VERSION file written into
    the package when it is built, or in the source tree from the version's home, the header."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        with open(os.path.join(here, "VERSION")) as f:
            return f.read().strip()
    except OSError:
        pass
    try:
        with open(os.path.join(here, "..", "..", "src", "api", "library_version.h")) as f:
            found = re.search(r"#define VARNEL_FILE_VERSION (\d+), (\d+), (\d+), (\d+)", f.read())
    except OSError:
        found = None
    return ".".join(found.groups()) if found else "0+unknown"


__version__ = _package_version()

# The sizes of VarnelEncrypt.h; its results come from _errors.
MESSAGE_SIZE = 33
VERSION_TEXT_SIZE = 24
LINE_TEXT_SIZE = 256
MAX_KEY_LENGTH = 56  # bytes, not characters
READ_WINDOW = 1024
BLOCK_SIZE = 8

PathArgument = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
KeyArgument = Union[str, bytes, bytearray, memoryview]
LineArgument = Union[bytes, bytearray, memoryview]

_LIBRARY_NAMES = {"win32": "VarnelEncrypt.dll", "darwin": "libVarnelEncrypt.dylib"}
_LIBRARY_NAME = _LIBRARY_NAMES.get(sys.platform, "libVarnelEncrypt.so")


def _path_bytes(path: PathArgument) -> bytes:
    # The library opens files by 8-bit path: the ANSI code page on Windows.
    path = os.fspath(path)
    if not isinstance(path, bytes):
        path = path.encode("mbcs") if sys.platform == "win32" else os.fsencode(path)
    # The library would stop at the zero and open another file than the one named.
    if b"\0" in path:
        raise ValueError("a path may not hold a zero byte")
    return path


def _key_bytes(key: KeyArgument) -> bytes:
    if isinstance(key, str):
        data = key.encode("utf-8")
    elif isinstance(key, (bytes, bytearray, memoryview)):
        data = bytes(key)
    else:
        # bytes(10**9) would make a key of a billion zero bytes.
        raise TypeError(f"a key is str or bytes, not {type(key).__name__}")
    # The library would stop at the zero and use a shorter key than the caller meant.
    if b"\0" in data:
        raise ValueError("a key may not hold a zero byte")
    return data


def _too_long(key: KeyArgument) -> str:
    # The library's own words say "characters"; its limit is bytes.
    in_utf8 = " in UTF-8" if isinstance(key, str) and not key.isascii() else ""
    return (f"Key is {len(_key_bytes(key))} bytes long{in_utf8}, more than the {MAX_KEY_LENGTH} "
            "bytes a key may hold")


def _failure(function: str, library_message: str, code: int,
             key: Optional[KeyArgument] = None) -> VarnelError:
    """The exception for a failure that the library reports with library_message (or that the
    binding finds first, as the library would report it)."""
    kind = _BY_LIBRARY_MESSAGE.get(library_message, VarnelError)
    message = _too_long(key) if kind is KeyTooLongError and key is not None else library_message
    return kind(function, message, code, library_message)


def _int32(name: str, value: int) -> int:
    if not isinstance(value, int):
        raise TypeError(f"{name} is an int, not {type(value).__name__}")
    # ctypes would cut a larger number down silently; negative ones the library reports.
    if not -(2**31) <= value < 2**31:
        raise OverflowError(f"{name} {value} is outside the library's 32-bit range")
    return value


def _default_path() -> str:
    configured = os.environ.get("VARNELENCRYPT_LIBRARY")
    if configured:
        return configured
    places = [os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)]
    multiarch = sysconfig.get_config_var("MULTIARCH")
    if multiarch:
        places.append(os.path.join("/usr/lib", multiarch, _LIBRARY_NAME))
    for place in places:
        if os.path.exists(place):
            return place
    return _LIBRARY_NAME


def _same_file(first: PathArgument, second: PathArgument) -> bool:
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


# Where the binding walks names itself and hands the library its open files.
_HELD = sys.platform.startswith("linux") and hasattr(os, "O_PATH") and hasattr(os, "O_TMPFILE")


def _umask() -> int:
    # Read, not set and reset: another thread may create files meanwhile.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _mode_for(existing: Optional[os.stat_result]) -> int:
    """The bits of a new output: an existing one's when it is a file of the running user's own
    (never setuid, setgid or sticky), else the umask's, so that bits someone else chose never
    reach the new file."""
    if existing is not None and stat.S_ISREG(existing.st_mode):
        owner = existing.st_uid
        if owner == getattr(os, "geteuid", lambda: owner)():
            return existing.st_mode & 0o777
    return 0o666 & ~_umask()


class _Replacement:
    """Windows: a new file beside target that replaces it only once complete.

    Whoever may write in target's folder must not be able to turn the library's writes
    elsewhere: the file is made with O_EXCL, for its owner alone, and held open until it is
    renamed; the open handle shares no delete, so the name can be neither removed nor renamed
    meanwhile. The rename is checked to have placed this very file.
    """

    fd: Optional[int]

    def __init__(self, target: Any) -> None:
        self.target = target  # str or bytes, as the caller named it
        folder, name = os.path.split(target)
        try:
            existing: Optional[os.stat_result] = os.lstat(target)
        except OSError:
            existing = None
        self.mode = _mode_for(existing)
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
        flags |= getattr(os, "O_BINARY", 0)
        for _ in range(100):
            suffix: Any = "." + os.urandom(6).hex() + ".tmp"
            if isinstance(name, bytes):
                suffix = os.fsencode(suffix)
            self.name = os.path.join(folder, name + suffix)
            try:
                self.fd = os.open(self.name, flags, 0o600)
                break
            except FileExistsError:
                continue
        else:
            raise FileExistsError(f"no free temporary name beside {target!r}")
        self.library_path = self.name

    def commit(self) -> None:
        assert self.fd is not None
        held = os.fstat(self.fd)
        if sys.platform == "win32":
            # Windows renames no file that is open without delete sharing.
            os.close(self.fd)
            self.fd = None
        try:
            os.replace(self.name, self.target)
        except OSError:
            self.discard()
            raise
        try:
            placed = os.lstat(self.target)
            if (placed.st_dev, placed.st_ino) != (held.st_dev, held.st_ino):
                # Someone put another file under the temporary's name before the rename.
                os.unlink(self.target)
                raise OSError(f"the temporary file beside {self.target!r} was replaced before "
                              "it was renamed; nothing was written")
            # Only now that it is at target: moved away by someone who may write in the
            # folder, it stayed its owner's alone.
            if hasattr(os, "fchmod") and self.fd is not None:
                os.fchmod(self.fd, self.mode)
        finally:
            self._close()

    def discard(self) -> None:
        if self.fd is not None:
            # Emptied first: had it been moved away under another name, nothing stays there.
            os.ftruncate(self.fd, 0)
        self._close()
        try:
            os.unlink(self.name)
        except FileNotFoundError:
            pass

    def _close(self) -> None:
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


_Result = TypeVar("_Result")


def _written_through(replacement: Union[_Replacement, _safe_place.Replacement],
                     write: Callable[[str], _Result]) -> _Result:
    """write(the name the library writes replacement by); then replacement takes the output's
    place, or is discarded if write failed."""
    try:
        result = write(replacement.library_path)
    except BaseException:
        replacement.discard()
        raise
    replacement.commit()
    return result


def _unload(dll: ctypes.CDLL) -> None:
    # What the system counts: the file goes once no other load of it is left.
    release = getattr(_ctypes, "FreeLibrary" if sys.platform == "win32" else "dlclose")
    release(dll._handle)


class Library:
    """One loaded library file and Pythonic calls of its exports.

    A context manager: the with block's end closes it, as close() does.
    """

    path: str

    def __init__(self, path: Optional[PathArgument] = None) -> None:
        """Loads the library file at path, or the one found as the module's docstring says."""
        self.path = os.fsdecode(path) if path is not None else _default_path()
        try:
            self._dll = ctypes.CDLL(self.path)
        except OSError as error:
            raise LoadError("load", f"cannot load {self.path}: {error}") from None
        self._functions: Dict[str, Any] = {}
        self._state = threading.Condition()
        self._calls = 0
        self._closing = False

    def __enter__(self) -> Library:
        return self

    def __exit__(self, *failure: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        return self._closing

    def close(self) -> None:
        """Unloads the library file, once the calls under way in other threads have returned;
        the keys that the library keeps for its next calls go with it. Later calls raise
        LibraryClosedError; closing again does nothing. The system unloads the file only when
        no other Library (or anything else in the process) still holds it."""
        with self._state:
            if self._closing:
                return
            self._closing = True
            while self._calls:
                self._state.wait()
            self._functions.clear()
        _unload(self._dll)

    @contextlib.contextmanager
    def _in_use(self, function: str) -> Iterator[None]:
        # The library stays loaded until every call that began has returned.
        with self._state:
            if self._closing:
                raise LibraryClosedError(function, f"the library {self.path} was closed")
            self._calls += 1
        try:
            yield
        finally:
            with self._state:
                self._calls -= 1
                if not self._calls:
                    self._state.notify_all()

    def _export(self, name: str, restype: Any, argtypes: List[Any]) -> Any:
        function = self._functions.get(name)
        if function is None:
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                raise LoadError(name, f"the library {self.path} does not export {name}") from None
            function.restype = restype
            function.argtypes = argtypes
            self._functions[name] = function
        return function

    def encrypt_file(self, input_path: PathArgument, output_path: PathArgument,
                     key: KeyArgument) -> int:
        """Encrypts the file input_path into output_path; returns the count of bytes written.

        The encryption is written beside output_path under a temporary name that no one else
        can open or redirect, and renamed over it only when the library has finished: a
        failure leaves an existing output as it was. The output keeps an existing file's
        permission bits (0777 of them), else the umask's.
        """
        with self._in_use("encode_cnc_file"):
            return self._encrypt_file(input_path, output_path, key)

    def _encrypt_file(self, input_path: PathArgument, output_path: PathArgument,
                      key: KeyArgument) -> int:
        function = self._export(
            "encode_cnc_file",
            ctypes.c_int32,
            [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
        )
        source = _path_bytes(input_path)
        target = _path_bytes(output_path)
        output_name = os.fspath(output_path)
        key_data = _key_bytes(key)
        message = ctypes.create_string_buffer(MESSAGE_SIZE)

        def check(result: int) -> int:
            # 0 is an empty input unless a message came with it.
            if result < 0 or message.value:
                raise _failure("encode_cnc_file", message.value.decode("latin-1"), result, key)
            return result

        if _HELD:
            return self._encrypt_held(function, check, source, target, key_data, message)
        if _same_file(input_path, output_name):
            # The library refuses this pair before it opens either file for writing.
            return check(function(source, target, key_data, message))
        try:
            replacement = _Replacement(output_name)
        except OSError as error:
            if os.path.lexists(output_name):
                raise _failure("encode_cnc_file", "Could not open output file", FAILED,
                               key) from error
            # Nothing to keep: the library reports which file it could not open.
            return check(function(source, target, key_data, message))
        return _written_through(replacement, lambda name: check(
            function(source, _path_bytes(name), key_data, message)))

    def _encrypt_held(self, function: Any, check: Callable[[int], int], source: bytes,
                      target: bytes, key_data: bytes, message: Any) -> int:
        # The same failures as the library's own opens would give, in its order.
        try:
            held = _safe_place.open_input(source)
        except UnsafePath:
            raise
        except OSError as error:
            raise _failure("encode_cnc_file", "Could not open input file", FAILED,
                           key_data) from error
        try:
            try:
                place, names = _safe_place.output_place(target)
            except UnsafePath:
                raise
            except OSError as error:
                raise _failure("encode_cnc_file", "Could not open output file", FAILED,
                               key_data) from error
            with place:
                input_id = os.fstat(held)
                if (input_id.st_dev, input_id.st_ino) in names:
                    # As the library refuses a pair of names of one file: nothing is opened
                    # for writing.
                    raise _failure("encode_cnc_file", "Could not open output file", FAILED,
                                   key_data)
                replacement = _safe_place.Replacement(place, _mode_for(place.entry))
                return _written_through(replacement, lambda name: check(
                    function(f"/proc/self/fd/{held}".encode(), name.encode(), key_data, message)))
        finally:
            os.close(held)

    def read_window(self, path: PathArgument, offset: int, length: int,
                    key: KeyArgument) -> bytes:
        """Returns up to length plaintext bytes from offset: fewer where the file ends.

        The zero padding of the last block counts as plaintext here. Any length is served;
        only as much memory as the file can give is taken.
        """
        _int32("offset", offset)
        _int32("length", length)
        with self._in_use("decode_cnc_file"):
            function = self._decode_export()
            path_data = _path_bytes(path)
            _key_bytes(key)
            if not _HELD:
                return self._read_window(function, path_data, os.fspath(path), offset, length,
                                         key)
            held = self._open_held(path_data)
            try:
                return self._read_window(function, f"/proc/self/fd/{held}".encode(), held,
                                         offset, length, key)
            finally:
                os.close(held)

    def _decode_export(self) -> Any:
        return self._export(
            "decode_cnc_file",
            ctypes.c_int32,
            [
                ctypes.c_char_p,
                ctypes.c_char_p,
                ctypes.c_int32,
                ctypes.c_int32,
                ctypes.c_char_p,
                ctypes.c_char_p,
            ],
        )

    @staticmethod
    def _open_held(path_data: bytes) -> int:
        try:
            return _safe_place.open_input(path_data)
        except UnsafePath:
            raise
        except OSError as error:
            # What the library says of a file it cannot open.
            raise _failure("decode_cnc_file", "Could not open input file", FAILED) from error

    @staticmethod
    def _size(file: Union[int, str, bytes]) -> Optional[int]:
        """The size of the file held open, or named as the caller named it: on Windows the
        library's 8-bit name is in the ANSI code page, which os.stat does not take bytes in."""
        try:
            return os.stat(file).st_size
        except OSError:
            # A file that cannot be looked at is the library's to report.
            return None

    @classmethod
    def _read_window(cls, function: Any, path_data: bytes, file: Union[int, str, bytes],
                     offset: int, length: int, key: KeyArgument) -> bytes:
        if length > 0:
            # The file holds its plaintext in whole blocks; nothing lies beyond them.
            size = cls._size(file) or 0
            length = min(length, max(0, size + (-size % BLOCK_SIZE) - max(offset, 0)))
        buffer = ctypes.create_string_buffer(max(length, 0))
        message = ctypes.create_string_buffer(MESSAGE_SIZE)
        result = function(buffer, path_data, offset, length, _key_bytes(key), message)
        if result < 0 or message.value:
            raise _failure("decode_cnc_file", message.value.decode("latin-1"), result, key)
        return buffer.raw[:result]

    def read_file(self, path: PathArgument, key: KeyArgument, keep_padding: bool = False,
                  window: int = 64 * 1024, *, check_key: bool = False) -> bytes:
        """Returns the whole plaintext of an encrypted file.

        Unless keep_padding, the zero bytes that pad the last block (at most 7) are removed;
        a program's own zero bytes at its very end cannot be told from them. A program that
        starts with a UTF-16 byte-order mark loses them in whole two-byte units, as its last
        character may end in a zero byte.

        check_key: raise WrongKeyError where the plaintext is no CNC program, as the operator's
        tool refuses it (varnelcrypt decode): a file records no key, so a wrong one decrypts
        it to random bytes. It also refuses an empty file, which decrypts under any key, and
        a size that is not a multiple of 8. Programs of 32 bytes or more under a wrong key pass
        with a chance under 2^-32; shorter ones can pass by chance (the README's figures).
        """
        _int32("window", window)
        with self._in_use("decode_cnc_file"):
            return self._read_file(path, key, keep_padding, window, check_key)

    def _read_file(self, path: PathArgument, key: KeyArgument, keep_padding: bool, window: int,
                   check_key: bool) -> bytes:
        function = self._decode_export()
        path_data = _path_bytes(path)
        _key_bytes(key)
        # Every window from the one file opened, whatever happens to the name meanwhile.
        held = self._open_held(path_data) if _HELD else None
        name = f"/proc/self/fd/{held}".encode() if held is not None else path_data
        file = held if held is not None else os.fspath(path)
        check = _program_check.ProgramCheck() if check_key else None
        data = bytearray()
        try:
            if check is not None:
                self._refuse_unwritten(file)
            checked = 0
            while True:
                chunk = self._read_window(function, name, file, len(data), window, key)
                data += chunk
                if check is not None and not check.final:
                    # The last block read may be the file's, with padding that is no program's.
                    ready = max(checked, (len(data) - BLOCK_SIZE) // BLOCK_SIZE * BLOCK_SIZE)
                    check.feed(data[checked:ready])
                    checked = ready
                    if check.final:
                        self._refuse_unless_program(check, False)
                if len(chunk) < window:
                    break
        finally:
            if held is not None:
                os.close(held)
        if not keep_padding and data:
            in_last_block = (len(data) - 1) % BLOCK_SIZE + 1
            limit = min(in_last_block, BLOCK_SIZE - 1)
            zeros = 0
            while zeros < limit and data[-1 - zeros] == 0:
                zeros += 1
            if data[:2] in (b"\xff\xfe", b"\xfe\xff"):
                zeros &= ~1
            del data[len(data) - zeros:]
        if check is not None and not check.final:
            check.feed(data[checked:])
            self._refuse_unless_program(check, True)
        return bytes(data)

    @classmethod
    def _refuse_unwritten(cls, file: Union[int, str, bytes]) -> None:
        size = cls._size(file)
        if size == 0:
            raise WrongKeyError("decode_cnc_file", "the file is empty, which decrypts under any "
                                "key, so no check can tell a wrong one")
        if size is not None and size % BLOCK_SIZE:
            raise WrongKeyError("decode_cnc_file", f"not a file written by this library: its "
                                f"size, {size} bytes, is not a multiple of {BLOCK_SIZE}")

    @staticmethod
    def _refuse_unless_program(check: _program_check.ProgramCheck, to_end: bool) -> None:
        finding = check.finding(to_end)
        if finding is not None:
            raise WrongKeyError("decode_cnc_file", f"does not decrypt to a program: {finding}; "
                                "a wrong key?")

    def decrypt_line_bytes(self, cipher_bytes: LineArgument, key: KeyArgument) -> bytes:
        """Decrypts one encrypted line (whole 8-byte blocks, at most 256 bytes) into its bytes
        up to the first zero byte."""
        if not isinstance(cipher_bytes, (bytes, bytearray, memoryview)):
            # bytes(8) would be eight zero bytes, decrypted as if they were a line.
            raise TypeError(f"an encrypted line is bytes, not {type(cipher_bytes).__name__}")
        data = bytes(cipher_bytes)
        # The library reads every block the length touches; bytes made up to fill one would
        # decrypt to noise.
        if len(data) % BLOCK_SIZE != 0:
            raise ValueError(f"an encrypted line is whole {BLOCK_SIZE}-byte blocks, not "
                             f"{len(data)} bytes")
        key_data = _key_bytes(key)
        with self._in_use("decode_line"):
            function = self._export(
                "decode_line",
                ctypes.c_int32,
                [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
            )
            source = ctypes.create_string_buffer(data, max(len(data), BLOCK_SIZE))
            text = ctypes.create_string_buffer(LINE_TEXT_SIZE)
            result = function(len(data), source, text, key_data)
        if result == OK:
            return bytes(text.value)
        # decode_line gives no message: its checks' order tells what its code means.
        if result == NO_KEY:
            raise NoKeyError("decode_line", "No key defined", result)
        if result == KEY_TOO_LONG and len(key_data) > MAX_KEY_LENGTH:
            raise KeyTooLongError("decode_line", _too_long(key), result)
        if result == BAD_LINE and not 1 <= len(data) <= LINE_TEXT_SIZE:
            raise BadLineError("decode_line", f"a line is 1 to {LINE_TEXT_SIZE} bytes, not "
                               f"{len(data)}", result)
        if result == BAD_LINE:
            raise BadLineError("decode_line", "the line decrypts to no end of text (no zero "
                               f"byte in its {LINE_TEXT_SIZE} bytes): a wrong key, or no line",
                               result)
        raise VarnelError("decode_line", "unexpected result", result)

    def decrypt_line(self, cipher_bytes: LineArgument, key: KeyArgument,
                     encoding: str = "latin-1") -> str:
        """Like decrypt_line_bytes, as str; latin-1 maps every byte, so nothing is lost."""
        return self.decrypt_line_bytes(cipher_bytes, key).decode(encoding)

    def version(self) -> str:
        """The library's version text, such as "1.0.0.5"."""
        with self._in_use("get_version"):
            function = self._export("get_version", ctypes.c_ubyte, [ctypes.c_char_p])
            text = ctypes.create_string_buffer(VERSION_TEXT_SIZE)
            found = function(text)
        if not found or not text.value:
            raise VersionError("get_version", "the library could not read its version", found)
        return text.value.decode("ascii")


_default: Optional[Library] = None
_default_lock = threading.Lock()


def load(path: Optional[PathArgument] = None) -> Library:
    """The Library that the module's functions use, loaded on first use, after close(), or
    anew from path."""
    global _default
    with _default_lock:
        if path is not None or _default is None or _default.closed:
            _default = Library(path)
        return _default


def close() -> None:
    """Closes the Library that the module's functions use, if one is loaded (Library.close);
    their next call loads it again."""
    global _default
    with _default_lock:
        library, _default = _default, None
    if library is not None:
        library.close()


def encrypt_file(input_path: PathArgument, output_path: PathArgument, key: KeyArgument) -> int:
    """Library.encrypt_file of the default library: the count of encrypted bytes written."""
    return load().encrypt_file(input_path, output_path, key)


def read_window(path: PathArgument, offset: int, length: int, key: KeyArgument) -> bytes:
    """Library.read_window of the default library: up to length bytes from offset."""
    return load().read_window(path, offset, length, key)


def read_file(path: PathArgument, key: KeyArgument, keep_padding: bool = False, *,
              check_key: bool = False) -> bytes:
    """Library.read_file of the default library: the whole plaintext, padding removed; with
    check_key, WrongKeyError where it is no CNC program."""
    return load().read_file(path, key, keep_padding, check_key=check_key)


def decrypt_line(cipher_bytes: LineArgument, key: KeyArgument, encoding: str = "latin-1") -> str:
    """Library.decrypt_line of the default library: the decrypted line as str."""
    return load().decrypt_line(cipher_bytes, key, encoding)


def decrypt_line_bytes(cipher_bytes: LineArgument, key: KeyArgument) -> bytes:
    """Library.decrypt_line_bytes of the default library: the decrypted line as bytes."""
    return load().decrypt_line_bytes(cipher_bytes, key)


def version() -> str:
    """The default library's version text, such as "1.0.0.5"."""
    return load().version()
