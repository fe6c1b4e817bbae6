"""Python binding of the VarnelEncrypt library, through ctypes.

The library file is found, in this order: the path in the environment variable
VARNELENCRYPT_LIBRARY; the file beside this package; the system's own search by name.

    import varnelencrypt
    varnelencrypt.encrypt_file("part.nc", "part.enc", key)
    head = varnelencrypt.read_window("part.enc", 0, 80, key)      # bytes
    text = varnelencrypt.decrypt_line(cipher_bytes, key)          # str

Keys are str (encoded as UTF-8) or bytes, 1 to 56 bytes. Every failure raises
VarnelError, which carries the library's message and result code.

The library serialises its cipher calls on one lock, so a Library may be shared between
threads; the calls then take turns.
"""

import ctypes
import os
import sys

__all__ = [
    "VarnelError",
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
    if isinstance(path, bytes):
        return path
    return path.encode("mbcs") if sys.platform == "win32" else os.fsencode(path)


def _key_bytes(key):
    data = key.encode("utf-8") if isinstance(key, str) else bytes(key)
    # The library would stop at the zero and use a shorter key than the caller meant.
    if b"\0" in data:
        raise ValueError("a key may not hold a zero byte")
    return data


def _default_path():
    configured = os.environ.get("VARNELENCRYPT_LIBRARY")
    if configured:
        return configured
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), _LIBRARY_NAME)
    if os.path.exists(beside):
        return beside
    return _LIBRARY_NAME


class Library:
    """One loaded library file and Pythonic calls of its exports."""

    def __init__(self, path=None):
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
        """Encrypts input_path into output_path; returns the count of bytes written."""
        function = self._export(
            "encode_cnc_file",
            ctypes.c_int32,
            [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
        )
        message = ctypes.create_string_buffer(MESSAGE_SIZE)
        result = function(_path_bytes(input_path), _path_bytes(output_path), _key_bytes(key), message)
        # 0 is an empty input unless a message came with it.
        if result < 0 or message.value:
            raise VarnelError("encode_cnc_file", message.value.decode("latin-1"), result)
        return result

    def read_window(self, path, offset, length, key):
        """Returns up to length plaintext bytes from offset: fewer where the file ends.

        The zero padding of the last block counts as plaintext here.
        """
        # ctypes would cut a larger number down silently; negative ones the library reports.
        for name, value in (("offset", offset), ("length", length)):
            if not -(2**31) <= value < 2**31:
                raise OverflowError(f"{name} {value} is outside the library's 32-bit range")
        function = self._export(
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
        buffer = ctypes.create_string_buffer(max(length, 0))
        message = ctypes.create_string_buffer(MESSAGE_SIZE)
        result = function(buffer, _path_bytes(path), offset, length, _key_bytes(key), message)
        if result < 0 or message.value:
            raise VarnelError("decode_cnc_file", message.value.decode("latin-1"), result)
        return buffer.raw[:result]

    def read_file(self, path, key, keep_padding=False, window=64 * 1024):
        """Returns the whole plaintext of an encrypted file.

        Unless keep_padding, the zero bytes that pad the last block (at most 7) are removed;
        a program's own zero bytes at its very end cannot be told from them.
        """
        parts = []
        offset = 0
        while True:
            chunk = self.read_window(path, offset, window, key)
            parts.append(chunk)
            offset += len(chunk)
            if len(chunk) < window:
                break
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
        """Decrypts one encrypted line (whole 8-byte blocks) into its bytes up to the first zero."""
        function = self._export(
            "decode_line",
            ctypes.c_int32,
            [ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p],
        )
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
    """The library used by the module's functions, loaded on first use (or from path)."""
    global _default
    if path is not None or _default is None:
        _default = Library(path)
    return _default


def encrypt_file(input_path, output_path, key):
    return load().encrypt_file(input_path, output_path, key)


def read_window(path, offset, length, key):
    return load().read_window(path, offset, length, key)


def read_file(path, key, keep_padding=False):
    return load().read_file(path, key, keep_padding)


def decrypt_line(cipher_bytes, key, encoding="latin-1"):
    return load().decrypt_line(cipher_bytes, key, encoding)


def decrypt_line_bytes(cipher_bytes, key):
    return load().decrypt_line_bytes(cipher_bytes, key)


def version():
    return load().version()
