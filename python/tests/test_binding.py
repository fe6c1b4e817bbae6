"""The Python binding, through the library it finds: the built one (VARNELENCRYPT_LIBRARY names
it, PYTHONPATH the source package) or, in the release tests, the installed package's own."""

import ctypes
import errno
import os
import random
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import threading
import unittest
from unittest import mock

import varnelencrypt

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DATA = os.path.join(ROOT, "tests", "data")
FIXTURE_KEY = "fixture key 1"  # the key sample_program.enc was written under
KEY = "binding test key"
# The operator's tool, whose wrong-key check the binding's must agree with.
TOOL = os.environ.get("VARNELCRYPT_PROGRAM", "")


def padded(data):
    return data + b"\0" * (-len(data) % 8)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class FolderTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="varnel-binding-")
        self.addCleanup(shutil.rmtree, self.folder)
        self.lib = varnelencrypt.load()

    def path(self, name):
        return os.path.join(self.folder, name)


class RoundTrips(FolderTest):
    def test_every_size_comes_back(self):
        generator = random.Random(5)
        for size in (0, 1, 7, 8, 9, 255, 256, 257, 70000):
            with self.subTest(size=size):
                data = bytes(generator.randrange(256) for _ in range(size))
                if data:
                    data = data[:-1] + b"\x5a"  # a zero at the end would read as padding
                write(self.path("in.nc"), data)
                written = self.lib.encrypt_file(self.path("in.nc"), self.path("out.enc"), KEY)
                self.assertEqual(written, len(padded(data)))
                self.assertEqual(os.path.getsize(self.path("out.enc")), written)
                self.assertEqual(self.lib.read_file(self.path("out.enc"), KEY), data)
                self.assertEqual(
                    self.lib.read_file(self.path("out.enc"), KEY, keep_padding=True), padded(data)
                )

    def test_only_the_last_blocks_zeros_are_padding(self):
        rows = [
            (b"ABC\0", b"ABC"),  # a program's own trailing zero cannot be told from padding
            (b"\0" * 8, b"\0"),  # at most 7 bytes of a block are padding
            (b"ABCD\0\0\0\0EFGH1234", b"ABCD\0\0\0\0EFGH1234"),
            # UTF-16 loses whole units: its last character ends in a zero byte
            ("\ufeffG\n".encode("utf-16-le"), "\ufeffG\n".encode("utf-16-le")),
            # zeros at the end of one read window are not the end of the file
            (b"X" * 65530 + b"\0" * 6 + b"YZ", b"X" * 65530 + b"\0" * 6 + b"YZ"),
        ]
        for data, expected in rows:
            with self.subTest(size=len(data)):
                write(self.path("in.nc"), data)
                self.lib.encrypt_file(self.path("in.nc"), self.path("out.enc"), KEY)
                self.assertEqual(self.lib.read_file(self.path("out.enc"), KEY), expected)

    def test_the_fixture_is_written_and_read_byte_for_byte(self):
        plain = os.path.join(DATA, "sample_program.nc")
        fixture = os.path.join(DATA, "sample_program.enc")
        self.lib.encrypt_file(plain, self.path("sample.enc"), FIXTURE_KEY)
        self.assertEqual(read(self.path("sample.enc")), read(fixture))
        self.assertEqual(varnelencrypt.read_file(fixture, FIXTURE_KEY), read(plain))

    def test_windows_match_slices_of_the_padded_plaintext(self):
        fixture = os.path.join(DATA, "sample_program.enc")
        whole = padded(read(os.path.join(DATA, "sample_program.nc")))
        for offset, length in [(0, 0), (3, 4), (5, 10), (7, 1017), (8, 1024), (679, 100),
                               (688, 8), (1000, 5), (0, 2000)]:
            with self.subTest(offset=offset, length=length):
                self.assertEqual(
                    self.lib.read_window(fixture, offset, length, FIXTURE_KEY),
                    whole[offset:offset + length],
                )

    def test_str_and_bytes_keys_are_the_same_key(self):
        write(self.path("in.nc"), b"G01 X1.0\n")
        for text_key, byte_key in [("Fr\u00e4se 3", b"Fr\xc3\xa4se 3"), ("k" * 56, b"k" * 56),
                                   ("\u00e4" * 28, b"\xc3\xa4" * 28)]:
            with self.subTest(key=byte_key):
                self.lib.encrypt_file(self.path("in.nc"), self.path("a.enc"), text_key)
                self.lib.encrypt_file(self.path("in.nc"), self.path("b.enc"), byte_key)
                self.assertEqual(read(self.path("a.enc")), read(self.path("b.enc")))
                self.assertEqual(self.lib.read_file(self.path("a.enc"), byte_key), b"G01 X1.0\n")

    def test_paths_may_be_str_bytes_or_path_like(self):
        import pathlib

        write(self.path("in.nc"), b"M30\n")
        for out in (self.path("s.enc"), os.fsencode(self.path("b.enc")),
                    pathlib.Path(self.path("p.enc"))):
            with self.subTest(out=out):
                self.assertEqual(self.lib.encrypt_file(pathlib.Path(self.path("in.nc")), out, KEY), 8)
                self.assertEqual(self.lib.read_window(out, 0, 4, KEY), b"M30\n")


class Lines(FolderTest):
    def encrypted_line(self, text):
        write(self.path("line.nc"), text)
        self.lib.encrypt_file(self.path("line.nc"), self.path("line.enc"), KEY)
        return read(self.path("line.enc"))

    def test_a_line_comes_back_as_bytes_and_str(self):
        for text in (b"N10 G21 G17 G40 G49 G80 G90", b"12345678", b"x", b"T1 (\xe9BAUCHE) M06",
                     b"A" * 255):
            with self.subTest(text=text[:20]):
                cipher = self.encrypted_line(text)
                self.assertEqual(self.lib.decrypt_line_bytes(cipher, KEY), text)
                self.assertEqual(varnelencrypt.decrypt_line(cipher, KEY), text.decode("latin-1"))

    def test_the_text_ends_at_the_first_zero(self):
        cipher = self.encrypted_line(b"G00\0X5.0")
        self.assertEqual(self.lib.decrypt_line(cipher, KEY), "G00")

    def test_a_partial_block_is_refused_before_the_library_reads_past_it(self):
        cipher = self.encrypted_line(b"ABCDEFGH")
        for size in (3, 7, 9):
            with self.subTest(size=size):
                with self.assertRaises(ValueError):
                    self.lib.decrypt_line((cipher * 2)[:size], KEY)


class Failures(FolderTest):
    def test_each_failure_raises_its_class_with_the_librarys_code(self):
        write(self.path("in.nc"), b"G01 X1\n")
        self.lib.encrypt_file(self.path("in.nc"), self.path("ok.enc"), KEY)
        long_key = "k" * 57
        line = read(self.path("ok.enc"))
        # 256 bytes with no zero: under its key a line with no end of text.
        write(self.path("long.nc"), b"L" * 256)
        self.lib.encrypt_file(self.path("long.nc"), self.path("long.enc"), KEY)
        too_long = "Key is 57 bytes long, more than the 56 bytes a key may hold"
        E = varnelencrypt
        # function, the call, the class, the library's message, the result, what is said
        rows = [
            ("encode_cnc_file", lambda: self.lib.encrypt_file(self.path("missing.nc"),
                                                             self.path("o.enc"), KEY),
             E.InputOpenError, "Could not open input file", 0, None),
            ("encode_cnc_file", lambda: self.lib.encrypt_file(self.path("in.nc"),
                                                             self.path("no/such/o.enc"), KEY),
             E.OutputOpenError, "Could not open output file", 0, None),
            ("encode_cnc_file", lambda: self.lib.encrypt_file(self.path("in.nc"),
                                                             self.path("in.nc"), KEY),
             E.OutputOpenError, "Could not open output file", 0, None),
            ("encode_cnc_file", lambda: self.lib.encrypt_file(self.path("in.nc"),
                                                             self.path("o.enc"), ""),
             E.NoKeyError, "No key defined", -1, None),
            ("encode_cnc_file", lambda: self.lib.encrypt_file(self.path("in.nc"),
                                                             self.path("o.enc"), long_key),
             E.KeyTooLongError, "Key is longer than 56 characters", -4, too_long),
            ("decode_cnc_file", lambda: self.lib.read_window(self.path("ok.enc"), 0, 8, ""),
             E.NoKeyError, "No key defined", 0, None),
            ("decode_cnc_file", lambda: self.lib.read_window(self.path("ok.enc"), 0, 8, long_key),
             E.KeyTooLongError, "Key is longer than 56 characters", 0, too_long),
            ("decode_cnc_file", lambda: self.lib.read_window(self.path("ok.enc"), -1, -1, KEY),
             E.OffsetNegativeError, "File offset was negative", -3, None),
            ("decode_cnc_file", lambda: self.lib.read_window(self.path("ok.enc"), 0, -1, KEY),
             E.LengthNegativeError, "File length was negative", -2, None),
            ("decode_cnc_file", lambda: self.lib.read_window(self.path("missing.enc"), 0, 8, KEY),
             E.InputOpenError, "Could not open input file", 0, None),
            ("decode_cnc_file", lambda: self.lib.read_file(self.path("missing.enc"), KEY),
             E.InputOpenError, "Could not open input file", 0, None),
            ("decode_line", lambda: self.lib.decrypt_line(line, ""), E.NoKeyError, "", -1,
             "No key defined"),
            ("decode_line", lambda: self.lib.decrypt_line(line, long_key), E.KeyTooLongError, "",
             -4, too_long),
            ("decode_line", lambda: self.lib.decrypt_line(b"", KEY), E.BadLineError, "", -4,
             "a line is 1 to 256 bytes, not 0"),
            ("decode_line", lambda: self.lib.decrypt_line(line * 33, KEY), E.BadLineError, "", -4,
             "a line is 1 to 256 bytes, not 264"),
            ("decode_line", lambda: self.lib.decrypt_line(read(self.path("long.enc")), KEY),
             E.BadLineError, "", -4, "the line decrypts to no end of text"),
            ("load", lambda: varnelencrypt.Library(self.path("no-such-library.so")),
             E.LoadError, "", 0, "cannot load"),
        ]
        for number, (function, call, kind, library_message, code, said) in enumerate(rows):
            with self.subTest(row=number, function=function, kind=kind.__name__):
                # The base class's name stays, so that callers of older releases still catch.
                with self.assertRaises(varnelencrypt.VarnelError) as caught:
                    call()
                self.assertIs(type(caught.exception), kind)
                self.assertEqual(caught.exception.function, function)
                self.assertEqual(caught.exception.code, code)
                self.assertEqual(caught.exception.library_message, library_message)
                said = said if said is not None else library_message
                self.assertIn(said, caught.exception.message)
                self.assertEqual(str(caught.exception),
                                 f"{function}: {caught.exception.message} (result {code})")
                self.assertNotIn("56 characters", str(caught.exception))

    def test_every_message_of_the_library_has_a_class_of_its_own(self):
        with open(os.path.join(ROOT, "src", "api", "library_frame.cpp")) as f:
            messages = re.findall(r'return "([^"]+)";', f.read())
        self.assertEqual(len(messages), 9)
        classes = [varnelencrypt._errors.BY_LIBRARY_MESSAGE.get(m) for m in messages]
        self.assertNotIn(None, classes)
        self.assertEqual(len(set(classes)), len(messages))
        for kind in classes:
            self.assertTrue(issubclass(kind, varnelencrypt.VarnelError))
            self.assertIn(kind.__name__, varnelencrypt.__all__)
            self.assertIs(getattr(varnelencrypt, kind.__name__), kind)

    def test_a_key_too_long_is_told_in_bytes(self):
        write(self.path("in.nc"), b"G01 X1\n")
        self.lib.encrypt_file(self.path("in.nc"), self.path("ok.enc"), KEY)
        line = read(self.path("ok.enc"))
        for key, said in [("\u00e4" * 29, "Key is 58 bytes long in UTF-8, more than the 56"),
                          (b"k" * 60, "Key is 60 bytes long, more than the 56"),
                          ("k" * 57, "Key is 57 bytes long, more than the 56")]:
            for call in (lambda: self.lib.encrypt_file(self.path("in.nc"), self.path("o.enc"), key),
                         lambda: self.lib.read_file(self.path("ok.enc"), key),
                         lambda: self.lib.decrypt_line(line, key)):
                with self.subTest(key=key):
                    with self.assertRaises(varnelencrypt.KeyTooLongError) as caught:
                        call()
                    self.assertIn(said, str(caught.exception))
        # 28 letters of two bytes each: as long as a key may be.
        self.assertEqual(self.lib.decrypt_line_bytes(
            self.encrypted(b"G01 X1\n", "\u00e4" * 28), "\u00e4" * 28), b"G01 X1\n")

    def encrypted(self, data, key):
        write(self.path("plain"), data)
        self.lib.encrypt_file(self.path("plain"), self.path("cipher"), key)
        return read(self.path("cipher"))

    def test_the_exceptions_survive_pickling(self):
        import pickle

        for error in (varnelencrypt.KeyTooLongError("decode_line", "Key is 60 bytes long", -4),
                      varnelencrypt.InputOpenError("decode_cnc_file", "Could not open input file",
                                                   0, "Could not open input file"),
                      varnelencrypt.UnsafePath(errno.EACCES, "'x': it is a FIFO")):
            with self.subTest(kind=type(error).__name__):
                back = pickle.loads(pickle.dumps(error))
                self.assertIs(type(back), type(error))
                self.assertEqual(str(back), str(error))
                self.assertEqual((back.function, back.message, back.code, back.library_message),
                                 (error.function, error.message, error.code,
                                  error.library_message))

    @unittest.skipUnless(sys.platform.startswith("linux"), "the trust rule walks names on Linux")
    def test_an_unsafe_path_is_a_permission_error_and_a_failure_of_the_bindings(self):
        write(self.path("in.nc"), b"G01 X1\n")
        self.lib.encrypt_file(self.path("in.nc"), self.path("ok.enc"), KEY)
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o777)
        os.symlink(self.path("ok.enc"), self.path("shared/link.enc"))
        for caught_as in (PermissionError, varnelencrypt.VarnelError):
            with self.subTest(caught_as=caught_as.__name__):
                with self.assertRaises(caught_as) as caught:
                    self.lib.read_file(self.path("shared/link.enc"), KEY)
                self.assertIsInstance(caught.exception, varnelencrypt.UnsafePath)
                self.assertEqual(caught.exception.errno, errno.EACCES)
                self.assertIn("the symbolic link 'link.enc'", caught.exception.message)
                self.assertEqual(caught.exception.code, 0)

    def test_a_same_file_refusal_leaves_the_input_intact(self):
        write(self.path("in.nc"), b"G01 X1\n")
        with self.assertRaises(varnelencrypt.VarnelError):
            self.lib.encrypt_file(self.path("in.nc"), os.path.join(self.folder, ".", "in.nc"), KEY)
        self.assertEqual(read(self.path("in.nc")), b"G01 X1\n")

    def test_values_the_library_cannot_take_are_refused_before_the_call(self):
        write(self.path("in.nc"), b"G01\n")
        self.lib.encrypt_file(self.path("in.nc"), self.path("ok.enc"), KEY)
        with self.assertRaises(ValueError):
            self.lib.encrypt_file(self.path("in.nc"), self.path("o.enc"), "ab\0cd")
        for offset, length in [(2**31, 1), (0, 2**31), (-(2**31) - 1, 1), (2**32 + 1, 4)]:
            with self.subTest(offset=offset, length=length):
                with self.assertRaises(OverflowError):
                    self.lib.read_window(self.path("ok.enc"), offset, length, KEY)

    def test_a_failed_encryption_leaves_an_existing_output_as_it_was(self):
        write(self.path("in.nc"), b"G01 X1\n")
        rows = [
            ("missing input", self.path("mistyped.nc"), KEY, "Could not open input file"),
            ("empty key", self.path("in.nc"), "", "No key defined"),
            ("long key", self.path("in.nc"), "k" * 57, "Key is longer than 56 characters"),
        ]
        for name, source, key, message in rows:
            with self.subTest(name):
                write(self.path("out.enc"), b"the encryption of yesterday")
                with self.assertRaises(varnelencrypt.VarnelError) as caught:
                    self.lib.encrypt_file(source, self.path("out.enc"), key)
                self.assertEqual(caught.exception.library_message, message)
                self.assertEqual(read(self.path("out.enc")), b"the encryption of yesterday")
                self.assertEqual(sorted(os.listdir(self.folder)), ["in.nc", "out.enc"])

    def test_a_successful_encryption_replaces_the_output_and_keeps_its_permissions(self):
        write(self.path("in.nc"), b"G01 X1\n")
        write(self.path("out.enc"), b"old")
        os.chmod(self.path("out.enc"), 0o640)
        self.assertEqual(self.lib.encrypt_file(self.path("in.nc"), self.path("out.enc"), KEY), 8)
        self.assertEqual(self.lib.read_file(self.path("out.enc"), KEY), b"G01 X1\n")
        if hasattr(os, "fchmod"):
            self.assertEqual(os.stat(self.path("out.enc")).st_mode & 0o777, 0o640)
        self.assertEqual(sorted(os.listdir(self.folder)), ["in.nc", "out.enc"])

    def encrypt_meanwhile(self, meanwhile, named=True):
        """encrypt_file of in.nc into out.enc, with meanwhile(temporary) run just before the
        library opens its output: what someone sharing the folder could do by then. named: as
        where the file system has no unnamed files, so that the temporary has a name (given
        to meanwhile); else meanwhile gets the folder's names and the name the library got."""
        real_export = self.lib._export

        def export(name, restype, argtypes):
            function = real_export(name, restype, argtypes)

            def call(*args):
                if named:
                    [temporary] = [f for f in os.listdir(self.folder) if f.endswith(".tmp")]
                    meanwhile(self.path(temporary))
                else:
                    meanwhile((sorted(os.listdir(self.folder)), os.fsdecode(args[1])))
                return function(*args)
            return call

        def no_unnamed_files(folder):
            raise OSError(errno.EOPNOTSUPP, os.strerror(errno.EOPNOTSUPP))

        with mock.patch.object(self.lib, "_export", export), \
                mock.patch.object(varnelencrypt._safe_place, "_unnamed_file",
                                  no_unnamed_files if named else
                                  varnelencrypt._safe_place._unnamed_file):
            return self.lib.encrypt_file(self.path("in.nc"), self.path("out.enc"), KEY)

    @unittest.skipUnless(sys.platform.startswith("linux"), "unnamed files")
    def test_the_output_has_no_name_until_it_is_complete(self):
        """Before the mend the temporary had a name beside the output from the first moment,
        which a kill of the process left behind."""
        write(self.path("in.nc"), b"G01 X1\n")
        seen = []
        self.encrypt_meanwhile(seen.append, named=False)
        [(names, library_path)] = seen
        self.assertEqual(names, ["in.nc"])
        self.assertRegex(library_path, r"^/proc/self/fd/\d+$")
        self.assertEqual(sorted(os.listdir(self.folder)), ["in.nc", "out.enc"])

    @unittest.skipUnless(hasattr(os, "fchmod"), "POSIX permissions")
    def test_the_output_is_for_its_owner_alone_until_it_is_complete(self):
        write(self.path("in.nc"), b"G01 X1\n")
        seen = []
        self.encrypt_meanwhile(lambda temporary: seen.append(os.stat(temporary).st_mode & 0o777))
        self.assertEqual(seen, [0o600])
        seen.clear()
        self.encrypt_meanwhile(lambda names: seen.append(os.stat(names[1]).st_mode & 0o777),
                               named=False)
        self.assertEqual(seen, [0o600])
        # An existing output's setuid, setgid and sticky bits are not carried over.
        os.chmod(self.path("out.enc"), 0o7755)
        self.lib.encrypt_file(self.path("in.nc"), self.path("out.enc"), KEY)
        self.assertEqual(os.stat(self.path("out.enc")).st_mode & 0o7777, 0o755)
        if os.geteuid() == 0:
            # Bits that another user chose for a file of theirs are not root's to keep.
            os.chown(self.path("out.enc"), 54321, 54321)
            os.chmod(self.path("out.enc"), 0o666)
            old = os.umask(0o027)
            try:
                self.lib.encrypt_file(self.path("in.nc"), self.path("out.enc"), KEY)
            finally:
                os.umask(old)
            placed = os.stat(self.path("out.enc"))
            self.assertEqual((placed.st_uid, placed.st_mode & 0o777), (0, 0o640))

    @unittest.skipUnless(hasattr(os, "fchmod"), "POSIX permissions")
    def test_a_temporary_moved_away_before_the_rename_stays_its_owners(self):
        write(self.path("in.nc"), b"G01 X1\n")
        write(self.path("out.enc"), b"")
        os.chmod(self.path("out.enc"), 0o644)
        real_replace = os.replace

        def moved_first(source, target, **folders):
            taken = os.open(self.folder, os.O_RDONLY)
            try:
                real_replace(source, "taken", src_dir_fd=folders.get("src_dir_fd"),
                             dst_dir_fd=taken)
            finally:
                os.close(taken)
            return real_replace(source, target, **folders)

        with mock.patch.object(varnelencrypt.os, "replace", moved_first):
            with self.assertRaises(FileNotFoundError):
                self.lib.encrypt_file(self.path("in.nc"), self.path("out.enc"), KEY)
        self.assertEqual(os.stat(self.path("taken")).st_mode & 0o777, 0o600)

    @unittest.skipUnless(hasattr(os, "symlink") and sys.platform != "win32", "symbolic links")
    def test_a_temporary_swapped_for_a_link_is_not_written_through(self):
        write(self.path("in.nc"), b"G01 X1\n")
        write(self.path("victim"), b"a file outside the output's reach")

        def swap(temporary):
            os.unlink(temporary)
            os.symlink(self.path("victim"), temporary)

        with self.assertRaisesRegex(OSError, "was replaced before it was renamed"):
            self.encrypt_meanwhile(swap)
        self.assertEqual(read(self.path("victim")), b"a file outside the output's reach")
        self.assertEqual(sorted(os.listdir(self.folder)), ["in.nc", "victim"])

    def test_bad_arguments_raise_before_any_call(self):
        write(self.path("in.nc"), b"G01\n")
        self.lib.encrypt_file(self.path("in.nc"), self.path("ok.enc"), KEY)
        line = read(self.path("ok.enc"))
        rows = [
            # The library would stop at the zero and write or read another file.
            (ValueError, lambda: self.lib.encrypt_file(self.path("in.nc\0x"), self.path("o.enc"), KEY)),
            (ValueError, lambda: self.lib.encrypt_file(self.path("in.nc"), self.path("o.enc\0x"), KEY)),
            (ValueError, lambda: self.lib.read_window(self.path("ok.enc\0x"), 0, 8, KEY)),
            (ValueError, lambda: self.lib.read_window(os.fsencode(self.path("ok.enc")) + b"\0", 0, 8, KEY)),
            # bytes(n) of an int is n zero bytes: a gigabyte of key, a line of zeros.
            (TypeError, lambda: self.lib.encrypt_file(self.path("in.nc"), self.path("o.enc"), 10**9)),
            (TypeError, lambda: self.lib.read_window(self.path("ok.enc"), 0, 8, 10**9)),
            (TypeError, lambda: self.lib.decrypt_line(line, 10**9)),
            (TypeError, lambda: self.lib.decrypt_line(8, KEY)),
            (TypeError, lambda: self.lib.read_window(self.path("ok.enc"), 0.5, 8, KEY)),
            (TypeError, lambda: self.lib.read_window(self.path("ok.enc"), 0, "8", KEY)),
        ]
        for number, (error, call) in enumerate(rows):
            with self.subTest(row=number):
                with self.assertRaises(error):
                    call()
        self.assertFalse(os.path.exists(self.path("o.enc")))

    def test_a_window_beyond_the_file_takes_no_more_memory_than_the_file(self):
        fixture = os.path.join(DATA, "sample_program.enc")
        whole = padded(read(os.path.join(DATA, "sample_program.nc")))
        sizes = []
        real = ctypes.create_string_buffer

        def recording(init, size=None):
            sizes.append(size if size is not None else init)
            return real(init, size) if size is not None else real(init)

        with mock.patch.object(varnelencrypt.ctypes, "create_string_buffer", recording):
            for offset, length, expected in [(0, 2**31 - 1, whole), (680, 2**31 - 1, whole[680:]),
                                             (5000, 2**30, b""), (0, 10, whole[:10])]:
                with self.subTest(offset=offset, length=length):
                    sizes.clear()
                    self.assertEqual(self.lib.read_window(fixture, offset, length, FIXTURE_KEY),
                                     expected)
                    self.assertLessEqual(max(sizes), len(whole))
        with self.assertRaises(varnelencrypt.VarnelError) as caught:
            self.lib.read_window(self.path("missing.enc"), 0, 2**31 - 1, KEY)
        self.assertEqual(caught.exception.message, "Could not open input file")

    def test_an_empty_input_is_not_a_failure(self):
        write(self.path("empty.nc"), b"")
        self.assertEqual(self.lib.encrypt_file(self.path("empty.nc"), self.path("e.enc"), KEY), 0)
        self.assertEqual(self.lib.read_file(self.path("e.enc"), KEY), b"")
        self.assertEqual(self.lib.read_window(self.path("e.enc"), 0, 10, KEY), b"")


def mapped(path):
    """Whether the file at path is mapped into this process (Linux)."""
    with open("/proc/self/maps") as maps:
        return any(line.rstrip("\n").endswith(" " + path) for line in maps)


class Closing(FolderTest):
    """close() unloads: each test loads a copy of the library of its own, which no other load
    of the process holds."""

    def setUp(self):
        super().setUp()
        self.copy = self.path(os.path.basename(self.lib.path))
        shutil.copy(self.lib.path, self.copy)
        write(self.path("in.nc"), b"G01 X1\n")
        self.lib.encrypt_file(self.path("in.nc"), self.path("ok.enc"), KEY)

    def calls(self, lib):
        line = read(self.path("ok.enc"))
        return [
            ("encrypt_file", lambda: lib.encrypt_file(self.path("in.nc"), self.path("o.enc"), KEY)),
            ("read_window", lambda: lib.read_window(self.path("ok.enc"), 0, 4, KEY)),
            ("read_file", lambda: lib.read_file(self.path("ok.enc"), KEY, check_key=True)),
            ("decrypt_line", lambda: lib.decrypt_line(line, KEY)),
            ("decrypt_line_bytes", lambda: lib.decrypt_line_bytes(line, KEY)),
            ("version", lambda: lib.version()),
        ]

    @unittest.skipUnless(sys.platform.startswith("linux"), "the process's maps")
    def test_close_unloads_and_every_call_after_it_raises(self):
        lib = varnelencrypt.Library(self.copy)
        for name, call in self.calls(lib):
            call()
        self.assertTrue(mapped(self.copy))
        self.assertFalse(lib.closed)
        lib.close()
        self.assertTrue(lib.closed)
        self.assertFalse(mapped(self.copy))
        for name, call in self.calls(lib):
            with self.subTest(call=name):
                with self.assertRaises(varnelencrypt.LibraryClosedError) as caught:
                    call()
                self.assertIn("was closed", str(caught.exception))
        lib.close()  # again: nothing more to do

    @unittest.skipUnless(sys.platform.startswith("linux"), "the process's maps")
    def test_a_with_block_closes_and_other_loads_stay(self):
        other = varnelencrypt.Library(self.copy)
        with varnelencrypt.Library(self.copy) as lib:
            self.assertEqual(lib.version(), other.version())
        self.assertTrue(lib.closed)
        # The system counts the loads of the file: the other one still serves.
        self.assertEqual(other.read_file(self.path("ok.enc"), KEY), b"G01 X1\n")
        self.assertTrue(mapped(self.copy))
        other.close()
        self.assertFalse(mapped(self.copy))
        with self.assertRaises(ZeroDivisionError):
            with varnelencrypt.Library(self.copy) as lib:
                1 / 0
        self.assertTrue(lib.closed)
        self.assertFalse(mapped(self.copy))

    def test_close_waits_for_a_call_under_way(self):
        lib = varnelencrypt.Library(self.copy)
        started, go_on = threading.Event(), threading.Event()
        real_export = lib._export

        def export(name, restype, argtypes):
            function = real_export(name, restype, argtypes)

            def call(*args):
                started.set()
                go_on.wait(30)
                return function(*args)
            return call

        results = []
        with mock.patch.object(lib, "_export", export):
            caller = threading.Thread(target=lambda: results.append(lib.version()))
            caller.start()
            self.assertTrue(started.wait(30))
            closer = threading.Thread(target=lib.close)
            closer.start()
            closer.join(0.5)
            # Unloaded now, the call would jump into a file no longer there.
            self.assertTrue(closer.is_alive())
            self.assertTrue(lib.closed)
            with self.assertRaises(varnelencrypt.LibraryClosedError):
                lib.decrypt_line(read(self.path("ok.enc")), KEY)
            go_on.set()
            caller.join(30)
            closer.join(30)
        self.assertEqual(results, [varnelencrypt.version()])
        self.assertFalse(closer.is_alive())
        if sys.platform.startswith("linux"):
            self.assertFalse(mapped(self.copy))

    def test_the_module_functions_load_again_after_close(self):
        before = varnelencrypt.load()
        varnelencrypt.close()
        self.assertTrue(before.closed)
        self.assertEqual(varnelencrypt.read_file(self.path("ok.enc"), KEY), b"G01 X1\n")
        self.assertIsNot(varnelencrypt.load(), before)
        self.assertFalse(varnelencrypt.load().closed)


def text_program(size, seed):
    """G-code lines of exactly size bytes, no two alike."""
    generator = random.Random(seed)
    lines = b"".join(b"N%d G01 X%d.%03d Y%d F%d\n" % (n, generator.randrange(500),
                                                       generator.randrange(1000),
                                                       generator.randrange(500),
                                                       generator.randrange(100, 3000))
                     for n in range(1, size // 10 + 2))
    return lines[:size]


def programs():
    """Programs of each kind a shop keeps: those the tool's check is tested on, and more."""
    folder = os.path.join(DATA, "programs")
    found = {name: read(os.path.join(folder, name)) for name in sorted(os.listdir(folder))}
    found["sample_program.nc"] = read(os.path.join(DATA, "sample_program.nc"))
    found["utf8_comments.nc"] = ("(Schruppen mit Fr\u00e4ser \u00d810)\n; \u00c9bauche\n"
                                 "G91 G01 X1 F300\n(\u0427\u0435\u0440\u043d\u043e\u0432\u0430\u044f)\n"
                                 "M2\n").encode()
    found["tape_leader.nc"] = b"\0" * 4096 + b"\x12%\r\nO1000\r\nN10 G90 G00 X0 Y0\r\nN20 M30\r\n%\r\n\x14"
    found["dos_end_of_file.nc"] = b"%\r\nO2000\r\nG00 G90 X0 Y0 Z25.\r\nM30\r\n%\r\n\x1a"
    found["one_line_over_and_over.nc"] = b"G91 X1. Y1.\n" * 200
    found["gcode_200k.nc"] = text_program(200 * 1024, 1)
    return found


def near_the_bounds():
    """Plaintexts on either side of the check's bounds, where a fault in a rule shows."""
    generator = random.Random(20)
    found = {}
    # A code page's letters (not UTF-8) among ASCII, in shares around what random bytes reach.
    for size in (8, 24, 32, 48, 64, 100, 128, 200, 272, 280):
        for share in (0, 0.03, 0.06, 0.1, 0.16, 0.2, 0.26, 0.3, 0.36, 0.5, 1):
            data = bytearray(text_program(size, size))
            for i in generator.sample(range(size), round(share * size)):
                data[i] = generator.choice([0xE4, 0xF6, 0xFC, 0xDF, 0x80 | generator.randrange(128)])
            found[f"code_page_{size}_{share}"] = bytes(data)
    # One control byte in a program: each that no program holds, and each that one may.
    for byte in list(range(0x20)) + [0x7F]:
        program = text_program(300, byte)
        found[f"control_{byte:02x}"] = program[:150] + bytes([byte]) + program[151:]
    # UTF-16 after its mark: a few ASCII units among others (Latin-1 letters, whose high byte
    # is zero too, among them).
    for units in (8, 16, 40):
        for ascii_units in range(0, 9):
            for order in ("little", "big"):
                text = [0xFEFF] + [generator.choice([generator.randrange(0x0400, 0x9FFF),
                                                     generator.randrange(0xA0, 0x100)])
                                   for _ in range(units)]
                for i in generator.sample(range(1, units + 1), ascii_units):
                    text[i] = generator.randrange(0x20, 0x7F)
                found[f"utf16_{order}_{units}_{ascii_units}"] = b"".join(
                    unit.to_bytes(2, order) for unit in text)
    # The verdict is taken on the first 512 distinct bytes: what follows them cannot change it.
    found["random_after_the_verdict"] = text_program(600, 8) + bytes(
        generator.randrange(256) for _ in range(600))
    # Or on the first mebibyte, where it holds fewer (one block over and over).
    found["random_after_a_mebibyte"] = b"G0 X1.\r\n" * ((1 << 20) // 8) + bytes(
        generator.randrange(256) for _ in range(600))
    # A UTF-16 program that ends in the first half of a pair.
    for order, name in (("little", "utf16le_bom.nc"), ("big", "utf16be_bom.nc")):
        found[f"utf16_{order}_half_a_pair"] = read(os.path.join(DATA, "programs", name)) + \
            (0xD83D).to_bytes(2, order)
    # UTF-8, whole and cut inside a character at the end; tape with one byte of odd parity.
    letters = "".join(chr(generator.randrange(0x400, 0x4FF)) for _ in range(20)).encode()
    for cut in range(31, 41):
        found[f"utf8_cut_{cut}"] = letters[:cut]
    tape = bytes(b | (0x80 if bin(b).count("1") % 2 else 0) for b in text_program(150, 3))
    found["tape_even"] = tape
    found["tape_one_odd"] = tape[:70] + bytes([tape[70] ^ 0x80]) + tape[71:]
    # Random bytes too short for any bound: some pass, as they may.
    for n in range(60):
        found[f"random_{n}"] = bytes(generator.randrange(256) for _ in range(8 + n % 3 * 8))
    return found


class WrongKeyCheck(FolderTest):
    def encrypt(self, programs, key=KEY):
        """Each program into NAME.enc in a folder of its own; their paths by name."""
        folder = tempfile.mkdtemp(dir=self.folder)
        paths = {}
        for name, data in programs.items():
            write(self.path("plain"), data)
            paths[name] = os.path.join(folder, name + ".enc")
            self.lib.encrypt_file(self.path("plain"), paths[name], key)
        return paths

    def test_every_kind_of_program_passes_under_its_key(self):
        paths = self.encrypt(programs())
        for name, data in programs().items():
            unchecked = self.lib.read_file(paths[name], KEY)
            self.assertEqual(padded(unchecked), padded(data))
            # The check is fed window by window; the last block's padding is never a program's.
            for window in (8, 100, 64 * 1024):
                with self.subTest(program=name, window=window):
                    self.assertEqual(self.lib.read_file(paths[name], KEY, window=window,
                                                        check_key=True), unchecked)
            self.assertEqual(self.lib.read_file(paths[name], KEY, keep_padding=True,
                                                check_key=True), padded(data))

    def test_wrong_keys_are_refused(self):
        paths = self.encrypt(programs())
        generator = random.Random(7)
        for name in programs():
            for _ in range(10):
                key = bytes(generator.randrange(1, 256) for _ in range(generator.randrange(1, 57)))
                with self.subTest(program=name, key=key.hex()):
                    with self.assertRaises(varnelencrypt.WrongKeyError) as caught:
                        varnelencrypt.read_file(paths[name], key, check_key=True)
                    self.assertRegex(str(caught.exception),
                                     r"^decode_cnc_file: does not decrypt to a program: \d+ of "
                                     r"(its|the first) \d+ bytes .*; a wrong key\? \(result 0\)$")
                    # Without the check, what the key gives, as before.
                    self.assertEqual(len(varnelencrypt.read_file(paths[name], key,
                                                                 keep_padding=True)),
                                     os.path.getsize(paths[name]))

    def test_a_file_that_decrypts_under_any_key_or_was_not_written_so_is_refused(self):
        for name, data, said in [("empty.enc", b"", "the file is empty"),
                                 ("odd.enc", b"G01 X1\n" * 2, "its size, 14 bytes, is not a multiple of 8")]:
            write(self.path(name), data)
            with self.subTest(name):
                with self.assertRaises(varnelencrypt.WrongKeyError) as caught:
                    self.lib.read_file(self.path(name), KEY, check_key=True)
                self.assertIn(said, caught.exception.message)
                self.lib.read_file(self.path(name), KEY)

    def test_a_refusal_reads_no_more_than_the_check_needs(self):
        paths = self.encrypt({"big.nc": text_program(2 << 20, 5)})
        windows = []
        real_export = self.lib._export

        def export(name, restype, argtypes):
            function = real_export(name, restype, argtypes)

            def call(*args):
                windows.append(args[3])
                return function(*args)
            return call

        with mock.patch.object(self.lib, "_export", export):
            with self.assertRaises(varnelencrypt.WrongKeyError):
                self.lib.read_file(paths["big.nc"], "another key", check_key=True)
            self.assertEqual(len(windows), 1)
            self.assertEqual(len(self.lib.read_file(paths["big.nc"], KEY, check_key=True)),
                             2 << 20)
            self.assertEqual(len(windows), 1 + (2 << 20) // (64 * 1024) + 1)

    def test_the_bounds_that_random_bytes_do_not_reach(self):
        check = varnelencrypt._program_check
        # Bytes above 0x7F that n bytes may hold, and ASCII units that n UTF-16 units need,
        # from the binomial tails computed apart from the check.
        for size, high, passes in [(8, 0, True), (8, 1, False), (24, 1, True), (24, 2, False),
                                   (32, 1, True), (32, 2, False), (64, 13, True), (64, 14, False),
                                   (128, 44, True), (128, 45, False), (272, 272, False),
                                   (273, 273, True)]:
            with self.subTest(size=size, high=high):
                self.assertEqual(check.bytes_pass(size, high), passes)
        for units, ascii_units, passes in [(16, 5, True), (16, 4, False), (256, 10, True),
                                           (256, 9, False), (4, 0, False)]:
            with self.subTest(units=units, ascii_units=ascii_units):
                self.assertEqual(check.utf16_pass(units, ascii_units), passes)

    def test_where_the_library_opens_the_names_itself_the_check_is_the_same(self):
        # As on Windows: no held files, the library given the names.
        paths = self.encrypt({"sample.nc": read(os.path.join(DATA, "sample_program.nc"))})
        write(self.path("odd.enc"), b"x" * 13)
        with mock.patch.object(varnelencrypt, "_HELD", False):
            self.assertEqual(self.lib.read_file(paths["sample.nc"], KEY, window=100,
                                                check_key=True),
                             read(os.path.join(DATA, "sample_program.nc")))
            with self.assertRaises(varnelencrypt.WrongKeyError):
                self.lib.read_file(paths["sample.nc"], "another key", check_key=True)
            with self.assertRaisesRegex(varnelencrypt.WrongKeyError, "size, 13 bytes"):
                self.lib.read_file(self.path("odd.enc"), KEY, check_key=True)
            self.assertEqual(self.lib.read_window(paths["sample.nc"], 680, 100, KEY),
                             padded(read(os.path.join(DATA, "sample_program.nc")))[680:])

    @unittest.skipUnless(TOOL, "VARNELCRYPT_PROGRAM names no tool to compare with")
    def test_the_verdicts_are_the_tools(self):
        plaintexts = dict(programs(), **near_the_bounds())
        paths = self.encrypt(plaintexts)
        write(os.path.join(os.path.dirname(paths["sample_program.nc"]), "odd.enc"), b"x" * 13)
        write(os.path.join(os.path.dirname(paths["sample_program.nc"]), "empty.enc"), b"")
        files = sorted(os.listdir(os.path.dirname(paths["sample_program.nc"])))
        generator = random.Random(11)
        keys = [KEY.encode()] + [bytes(generator.randrange(1, 256) for _ in range(12))
                                 for _ in range(3)]
        for number, key in enumerate(keys):
            with self.subTest(key="right" if number == 0 else key.hex()):
                folder = os.path.dirname(paths["sample_program.nc"])
                out = tempfile.mkdtemp(dir=self.folder)
                write(self.path("key"), key)
                os.chmod(self.path("key"), 0o600)
                tool = subprocess.run([TOOL, "decode", "-q", "--key-file", self.path("key"), "-o",
                                       out, *files], cwd=folder, capture_output=True, timeout=120)
                self.assertIn(tool.returncode, (0, 1), tool.stderr)
                by_tool = {name + ".enc" for name in os.listdir(out)}
                by_binding = set()
                for name in files:
                    try:
                        self.lib.read_file(os.path.join(folder, name), key, check_key=True)
                        by_binding.add(name)
                    except varnelencrypt.WrongKeyError:
                        pass
                self.assertEqual(sorted(by_binding - by_tool), [], "passed by the binding alone")
                self.assertEqual(sorted(by_tool - by_binding), [], "passed by the tool alone")
                if number == 0:
                    # Both ways at the bounds, so that the comparison says something.
                    self.assertGreater(len(by_tool), len(programs()) + 30)
                    self.assertLess(len(by_tool), len(files) - 30)
                    self.assertTrue({name + ".enc" for name in programs()} <= by_tool)


class Version(unittest.TestCase):
    def test_the_version_is_the_one_in_its_home(self):
        with open(os.path.join(ROOT, "src", "api", "library_version.h")) as f:
            found = re.search(r"#define VARNEL_FILE_VERSION (\d+), (\d+), (\d+), (\d+)", f.read())
        self.assertEqual(varnelencrypt.version(), ".".join(found.groups()))
        self.assertEqual(varnelencrypt.load().version(), varnelencrypt.version())
        # The package's version is the library's.
        self.assertEqual(varnelencrypt.__version__, ".".join(found.groups()))


class Loading(FolderTest):
    def run_python(self, code, env_library, **more):
        env = dict(os.environ, **more)
        env.pop("VARNELENCRYPT_LIBRARY", None)
        if env_library is not None:
            env["VARNELENCRYPT_LIBRARY"] = env_library
        env["PYTHONPATH"] = self.folder
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        return subprocess.run([sys.executable, "-c", code], env=env, cwd=self.folder,
                              capture_output=True, text=True, timeout=60)

    def test_the_library_is_found_by_variable_then_beside_the_package(self):
        built = varnelencrypt.load().path
        package = os.path.dirname(os.path.abspath(varnelencrypt.__file__))
        shutil.copytree(package, self.path("varnelencrypt"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        beside = self.path(os.path.join("varnelencrypt", os.path.basename(built)))
        shutil.copy(built, beside)
        show = "import varnelencrypt; print(varnelencrypt.load().path)"
        found = self.run_python(show, None)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(found.stdout.strip(), beside)
        found = self.run_python(show, built)
        self.assertEqual(found.stdout.strip(), built)

    @unittest.skipUnless(sys.platform.startswith("linux"), "the library path is Linux's")
    def test_without_either_the_debian_place_then_the_systems_search_serves(self):
        built = varnelencrypt.load().path
        package = os.path.dirname(os.path.abspath(varnelencrypt.__file__))
        shutil.copytree(package, self.path("varnelencrypt"),
                        ignore=shutil.ignore_patterns("__pycache__", "*.so"))
        debian = os.path.join("/usr/lib", sysconfig.get_config_var("MULTIARCH") or "-",
                              "libVarnelEncrypt.so")
        expected = debian if os.path.exists(debian) else "libVarnelEncrypt.so"
        found = self.run_python(
            "import varnelencrypt; print(varnelencrypt.load().path, varnelencrypt.version())", None,
            LD_LIBRARY_PATH=os.path.dirname(built))
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(found.stdout.split(), [expected, varnelencrypt.version()])

    def test_a_library_that_cannot_be_loaded_raises(self):
        with self.assertRaises(varnelencrypt.LoadError) as caught:
            varnelencrypt.Library(self.path("no-such-library.so"))
        self.assertIn("cannot load", caught.exception.message)


if __name__ == "__main__":
    unittest.main()
