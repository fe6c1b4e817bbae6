"""Python binding of the VarnelEncrypt library, through ctypes.

The library file is found, in this order: the path in the environment variable
VARNELENCRYPT_LIBRARY; the file beside this package (a library copied into the package's
folder before pip install is installed there); where the Debian package puts it
(/usr/lib/<multiarch>/libVarnelEncrypt.so); the system's own search by name.

    import varnelencrypt
    varnelencrypt.encrypt_file("part.nc", "part.enc", key)
    head = varnelencrypt.read_window("part.enc", 0, 80, key)      # bytes
    text = varnelencrypt.decrypt_line(cipher_bytes, key)          # str

Keys are str (encoded as UTF-8) or bytes, 1 to 56 bytes. Every failure the library reports
raises VarnelError, which carries the library's message and result code; arguments the library
cannot take raise TypeError or ValueError before any call.

On Linux the file functions open every name as the operator's tool does: walked one name at a
time from folders held open, a symbolic link, FIFO or hard link that someone else could have put
where it is refused with UnsafePath (a PermissionError), and the library handed /proc/self/fd/N
of the file the binding holds, never a name to open again (the rule: varnelencrypt._safe_place).

The library serialises its cipher calls on one lock, so a Library may be shared between
threads; the calls then take turns.
"""

import ctypes
import os
import stat
import sys
import sysconfig

from . import _safe_place
from ._safe_place import UnsafePath

__all__ = [
    "VarnelError",
    "UnsafePath",
    "Library",
    "load",
    "encrypt_file",
    "read_window",
    "read_file",
    "decrypt_line",
    "decrypt_line_bytes",
    "version",
]

MESSAGE_SIZE = 33
VERSION_TEXT_SIZE = 24
LINE_TEXT_SIZE = 256
BLOCK_SIZE = 8

_LIBRARY_NAMES = {"win32": "VarnelEncrypt.dll", "darwin": "libVarnelEncrypt.dylib"}
_LIBRARY_NAME = _LIBRARY_NAMES.get(sys.platform, "libVarnelEncrypt.so")

# decode_line gives no message; these say what its codes mean.
_LINE_FAILURES = {
    -1: "No key defined",
    -4: "Key is longer than 56 characters, or the line is not 1 to 256 bytes or "
    "decrypts to no end of text",
}


class VarnelError(Exception):
    """A failure the library reported: its message and its result code."""

    def __init__(self, function, message, code):
        super().__init__(f"{function}: {message} (result {code})")
        self.function = function
        self.message = message
        self.code = code


def _path_bytes(path):
    # The library opens files by 8-bit path: the ANSI code page on Windows.
    path = os.fspath(path)
    if not isinstance(path, bytes):
        path = path.encode("mbcs") if sys.platform == "win32" else os.fsencode(path)
    # The library would stop at the zero and open another file than the one named.
    if b"\0" in path:
        raise ValueError("a path may not hold a zero byte")
    return path


def _key_bytes(key):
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


def _int32(name, value):
    if not isinstance(value, int):
        raise TypeError(f"{name} is an int, not {type(value).__name__}")
    # ctypes would cut a larger number down silently; negative ones the library reports.
    if not -(2**31) <= value < 2**31:
        raise OverflowError(f"{name} {value} is outside the library's 32-bit range")
    return value


def _default_path():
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


def _same_file(first, second):
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


# Where the binding walks names itself and hands the library its open files.
_HELD = sys.platform.startswith("linux") and hasattr(os, "O_PATH") and hasattr(os, "O_TMPFILE")


def _umask():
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


def _mode_for(existing):
    """The bits of a new output: an existing one's when it is a file of the running user's own
    (never setuid, setgid or sticky), else the umask's, so that bits someone else chose never
    reach the new file."""
    if existing is not None and stat.S_ISREG(existing.st_mode) and \
            existing.st_uid == getattr(os, "geteuid", lambda: existing.st_uid)():
        return existing.st_mode & 0o777
    return 0o666 & ~_umask()


class _Replacement:
    """Windows: a new file beside target that replaces it only once complete.

    Whoever may write in target's folder must not be able to turn the library's writes
    elsewhere: the file is made with O_EXCL, for its owner alone, and held open until it is
    renamed; the open handle shares no delete, so the name can be neither removed nor renamed
    meanwhile. The rename is checked to have placed this very file.
    """

    def __init__(self, target):
        self.target = target
        folder, name = os.path.split(target)
        try:
            existing = os.lstat(target)
        except OSError:
            existing = None
        self.mode = _mode_for(existing)
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
        flags |= getattr(os, "O_BINARY", 0)
        for _ in range(100):
            suffix = "." + os.urandom(6).hex() + ".tmp"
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

    def commit(self):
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
            if hasattr(os, "fchmod"):
                os.fchmod(self.fd, self.mode)
        finally:
            self._close()

    def discard(self):
        if self.fd is not None:
            # Emptied first: had it been moved away under another name, nothing stays there.
            os.ftruncate(self.fd, 0)
        self._close()
        try:
            os.unlink(self.name)
        except FileNotFoundError:
            pass

    def _close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def _written_through(replacement, write):
    """write(the name the library writes replacement by); then replacement takes the output's
    place, or is discarded if write failed."""
    try:
        result = write(replacement.library_path)
    except BaseException:
        replacement.discard()
        raise
    replacement.commit()
    return result


class Library:
    """One loaded library file and Pythonic calls of its exports."""

    def __init__(self, path=None):
        """Loads the library file at path, or the one found as the module's docstring says."""
        self.path = path if path is not None else _default_path()
        try:
            self._dll = ctypes.CDLL(self.path)
        except OSError as error:
            raise VarnelError("load", f"cannot load {self.path}: {error}", 0) from None
        self._functions = {}

    def _export(self, name, restype, argtypes):
        function = self._functions.get(name)
        if function is None:
            try:
                function = getattr(self._dll, name)
            except AttributeError:
                raise VarnelError(name, f"the library {self.path} does not export {name}", 0) from None
            function.restype = restype
            function.argtypes = argtypes
            self._functions[name] = function
        return function

    def encrypt_file(self, input_path, output_path, key):
        """Encrypts the file input_path into output_path; returns the count of bytes written.

        The encryption is written beside output_path under a temporary name that no one else
        can open or redirect, and renamed over it only when the library has finished: a
        failure leaves an existing output as it was. The output keeps an existing file's
        permission bits (0777 of them), else the umask's.
        """
        function = self._export(
            "encode_cnc_file",
            ctypes.c_int32,
            [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
        )
        source = _path_bytes(input_path)
        target = _path_bytes(output_path)
        output_path = os.fspath(output_path)
        key_data = _key_bytes(key)
        message = ctypes.create_string_buffer(MESSAGE_SIZE)

        def check(result):
            # 0 is an empty input unless a message came with it.
            if result < 0 or message.value:
                raise VarnelError("encode_cnc_file", message.value.decode("latin-1"), result)
            return result

        if _HELD:
            return self._encrypt_held(function, check, source, target, key_data, message)
        if _same_file(os.fspath(input_path), output_path):
            # The library refuses this pair before it opens either file for writing.
            return check(function(source, target, key_data, message))
        try:
            replacement = _Replacement(output_path)
        except OSError as error:
            if os.path.lexists(output_path):
                raise VarnelError("encode_cnc_file", "Could not open output file", 0) from error
            # Nothing to keep: the library reports which file it could not open.
            return check(function(source, target, key_data, message))
        return _written_through(replacement, lambda name: check(
            function(source, _path_bytes(name), key_data, message)))

    def _encrypt_held(self, function, check, source, target, key_data, message):
        # The same failures as the library's own opens would give, in its order.
        try:
            held = _safe_place.open_input(source)
        except UnsafePath:
            raise
        except OSError as error:
            raise VarnelError("encode_cnc_file", "Could not open input file", 0) from error
        try:
            try:
                place, names = _safe_place.output_place(target)
            except UnsafePath:
                raise
            except OSError as error:
                raise VarnelError("encode_cnc_file", "Could not open output file", 0) from error
            with place:
                input_id = os.fstat(held)
                if (input_id.st_dev, input_id.st_ino) in names:
                    # As the library refuses a pair of names of one file: nothing is opened
                    # for writing.
                    raise VarnelError("encode_cnc_file", "Could not open output file", 0)
                replacement = _safe_place.Replacement(place, _mode_for(place.entry))
                return _written_through(replacement, lambda name: check(
                    function(f"/proc/self/fd/{held}".encode(), name.encode(), key_data, message)))
        finally:
            os.close(held)

    def read_window(self, path, offset, length, key):
        """Returns up to length plaintext bytes from offset: fewer where the file ends.

        The zero padding of the last block counts as plaintext here. Any length is served;
        only as much memory as the file can give is taken.
        """
        _int32("offset", offset)
        _int32("length", length)
        function = self._decode_export()
        path_data = _path_bytes(path)
        key_data = _key_bytes(key)
        if not _HELD:
            return self._read_window(function, path_data, None, offset, length, key_data)
        held = self._open_held(path_data)
        try:
            return self._read_window(function, f"/proc/self/fd/{held}".encode(), held, offset,
                                     length, key_data)
        finally:
            os.close(held)

    def _decode_export(self):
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
    def _open_held(path_data):
        try:
            return _safe_place.open_input(path_data)
        except UnsafePath:
            raise
        except OSError as error:
            # What the library says of a file it cannot open.
            raise VarnelError("decode_cnc_file", "Could not open input file", 0) from error

    @staticmethod
    def _read_window(function, path_data, held, offset, length, key_data):
        if length > 0:
            # The file holds its plaintext in whole blocks; nothing lies beyond them. A file
            # that cannot be looked at is the library's to report.
            try:
                size = os.fstat(held).st_size if held is not None else os.stat(path_data).st_size
            except OSError:
                size = 0
            length = min(length, max(0, size + (-size % BLOCK_SIZE) - max(offset, 0)))
        buffer = ctypes.create_string_buffer(max(length, 0))
        message = ctypes.create_string_buffer(MESSAGE_SIZE)
        result = function(buffer, path_data, offset, length, key_data, message)
        if result < 0 or message.value:
            raise VarnelError("decode_cnc_file", message.value.decode("latin-1"), result)
        return buffer.raw[:result]

    def read_file(self, path, key, keep_padding=False, window=64 * 1024):
        """Returns the whole plaintext of an encrypted file.

        Unless keep_padding, the zero bytes that pad the last block (at most 7) are removed;
        a program's own zero bytes at its very end cannot be told from them.
        """
        _int32("window", window)
        function = self._decode_export()
        path_data = _path_bytes(path)
        key_data = _key_bytes(key)
        # Every window from the one file opened, whatever happens to the name meanwhile.
        held = self._open_held(path_data) if _HELD else None
        name = f"/proc/self/fd/{held}".encode() if held is not None else path_data
        parts = []
        offset = 0
        try:
            while True:
                chunk = self._read_window(function, name, held, offset, window, key_data)
                parts.append(chunk)
                offset += len(chunk)
                if len(chunk) < window:
                    break
        finally:
            if held is not None:
                os.close(held)
        data = b"".join(parts)
        if keep_padding or not data:
            return data
        in_last_block = (len(data) - 1) % BLOCK_SIZE + 1
        limit = min(in_last_block, BLOCK_SIZE - 1)
        zeros = 0
        while zeros < limit and data[-1 - zeros] == 0:
            zeros += 1
        return data[: len(data) - zeros]

    def decrypt_line_bytes(self, cipher_bytes, key):
        """Decrypts one encrypted line (whole 8-byte blocks, at most 256 bytes) into its bytes
        up to the first zero byte."""
        function = self._export(
            "decode_line",
            ctypes.c_int32,
            [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
        )
        if not isinstance(cipher_bytes, (bytes, bytearray, memoryview)):
            # bytes(8) would be eight zero bytes, decrypted as if they were a line.
            raise TypeError(f"an encrypted line is bytes, not {type(cipher_bytes).__name__}")
        data = bytes(cipher_bytes)
        # The library reads every block the length touches; bytes made up to fill one would
        # decrypt to noise.
        if len(data) % BLOCK_SIZE != 0:
            raise ValueError(f"an encrypted line is whole {BLOCK_SIZE}-byte blocks, not {len(data)} bytes")
        source = ctypes.create_string_buffer(data, max(len(data), BLOCK_SIZE))
        text = ctypes.create_string_buffer(LINE_TEXT_SIZE)
        result = function(len(data), source, text, _key_bytes(key))
        if result != 1:
            raise VarnelError("decode_line", _LINE_FAILURES.get(result, "unexpected result"), result)
        return text.value

    def decrypt_line(self, cipher_bytes, key, encoding="latin-1"):
        """Like decrypt_line_bytes, as str; latin-1 maps every byte, so nothing is lost."""
        return self.decrypt_line_bytes(cipher_bytes, key).decode(encoding)

    def version(self):
        """The library's version text, such as "1.0.0.5"."""
        function = self._export("get_version", ctypes.c_ubyte, [ctypes.c_char_p])
        text = ctypes.create_string_buffer(VERSION_TEXT_SIZE)
        found = function(text)
        if not found or not text.value:
            raise VarnelError("get_version", "the library could not read its version", found)
        return text.value.decode("ascii")


_default = None


def load(path=None):
    """The Library that the module's functions use, loaded on first use (or anew from path)."""
    global _default
    if path is not None or _default is None:
        _default = Library(path)
    return _default


def encrypt_file(input_path, output_path, key):
    """Library.encrypt_file of the default library: the count of encrypted bytes written."""
    return load().encrypt_file(input_path, output_path, key)


def read_window(path, offset, length, key):
    """Library.read_window of the default library: up to length bytes from offset."""
    return load().read_window(path, offset, length, key)


def read_file(path, key, keep_padding=False):
    """Library.read_file of the default library: the whole plaintext, padding removed."""
    return load().read_file(path, key, keep_padding)


def decrypt_line(cipher_bytes, key, encoding="latin-1"):
    """Library.decrypt_line of the default library: the decrypted line as str."""
    return load().decrypt_line(cipher_bytes, key, encoding)


def decrypt_line_bytes(cipher_bytes, key):
    """Library.decrypt_line_bytes of the default library: the decrypted line as bytes."""
    return load().decrypt_line_bytes(cipher_bytes, key)


def version():
    """The default library's version text, such as "1.0.0.5"."""
    return load().version()
