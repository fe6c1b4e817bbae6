"""varnelcrypt run as a process, the way an operator runs it (see tool_support)."""

import os
import re
import resource
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tool_support import (BOTH_CAUSES, DATA, EMULATOR, FIXTURE_KEY, KEY, NOT_A_PROGRAM,
                          ON_WINDOWS, PLANTED_LIBRARY, PROGRAM, ROOT, ToolTest, as_decoded,
                          named_temporaries, nonzero_bytes, open_files, padded, read,
                          sample_programs, text_bytes, write, write_key)

LINUX = not ON_WINDOWS and not EMULATOR


# Wine words it otherwise than Windows.
NO_SUCH_FILE = "(The system cannot find the file specified|File not found)" if ON_WINDOWS else \
    "No such file or directory"


def reason(text):
    return re.compile(re.escape(text).replace("NO_SUCH_FILE", NO_SUCH_FILE))


class HelpAndUsage(ToolTest):
    def test_help_goes_to_standard_output_with_status_0(self):
        for args, usage in [(["--help"], "Usage: varnelcrypt COMMAND"),
                            (["-h"], "Usage: varnelcrypt COMMAND"),
                            (["help"], "Usage: varnelcrypt COMMAND"),
                            (["help", "decode"], "Usage: varnelcrypt decode"),
                            (["encode", "--help"], "Usage: varnelcrypt encode"),
                            (["decode", "-h"], "Usage: varnelcrypt decode"),
                            (["line", "--help"], "Usage: varnelcrypt line"),
                            (["rekey", "--help"], "Usage: varnelcrypt rekey"),
                            (["check", "-h"], "Usage: varnelcrypt check"),
                            (["version", "--help"], "Usage: varnelcrypt version"),
                            (["decode", "x.enc", "--help"], "Usage: varnelcrypt decode")]:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assert_success(result)
                self.assertIn(usage, result.text)
                self.assertIn("Exit status", result.text)
                self.assertEqual(result.stderr, "")
        general = self.run_tool("--help").text
        for name in ("encode", "decode", "rekey", "check", "line", "version", "help"):
            self.assertIn("varnelcrypt " + name, general)
        self.assertRegex(general, "--key-file FILE(.|\n)*VARNELCRYPT_KEY_FILE(.|\n)*"
                                  "VARNELCRYPT_KEY (.|\n)*a prompt")
        decode = self.run_tool("help", "decode").text
        for feature in ("--force", "--output-dir", "--binary", "--quiet", "--progress",
                        "--key-encoding", "windows-1252", "VARNELCRYPT_KEY", "wrong key"):
            self.assertIn(feature, decode)

    def test_bad_usage_ends_with_status_2_and_changes_nothing(self):
        write(self.path("in.nc"), b"G01\n")
        rows = [
            ([], "missing command"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["decrypt"], "unknown command 'decrypt'; did you mean 'decode'?"),
            (["encdoe"], "did you mean 'encode'?"),
            (["--frob"], "unrecognized option '--frob'"),
            (["help", "nothing"], "unknown command 'nothing'"),
            (["encode"], "missing operand"),
            (["encode", "in.nc"], "wrong number of operands"),
            (["encode", "in.nc", "a", "b"], "wrong number of operands"),
            (["encode", "--keep-padding", "in.nc", "out.enc"], "unrecognized option '--keep-padding'"),
            (["encode", "-x", "in.nc", "out.enc"], "invalid option -- 'x'"),
            (["encode", "--key-file=", "in.nc", "out.enc"], "--key-file: the file name is empty"),
            (["encode", "in.nc", "out.enc", "--key-file"], "option '--key-file' requires an argument"),
            (["encode", "--key-encoding", "latin-9", "in.nc", "out.enc"],
             "--key-encoding: unknown encoding 'latin-9'"),
            (["encode", "--output-dir", "."], "missing operand"),
            (["decode"], "missing operand"),
            (["decode", "a", "b", "c"], "wrong number of operands"),
            (["decode", "--offset", "x", "in.enc"], "--offset: 'x' is not a number"),
            (["decode", "--offset=-1", "in.enc"], "--offset: '-1' is not a number"),
            (["decode", "--length", "2147483648", "in.enc"], "--length: '2147483648' is not"),
            (["decode", "--keep-padding=yes", "in.enc"], "doesn't allow an argument"),
            (["decode", "-o", ".", "-", "in.nc"], "standard input ('-') has no name"),
            (["line"], "missing operand"),
            (["line", "zz"], "HEX must be pairs of hexadecimal digits"),
            (["line", "abc"], "HEX must be pairs of hexadecimal digits"),
            (["line", "0011"], "HEX holds 2 bytes"),
            (["line", "00" * 264], "HEX holds 264 bytes"),
            (["version", "extra"], "extra operand 'extra'"),
            (["rekey"], "missing operand"),
            (["rekey", "-u", "in.enc"], "--update works with --output-dir (-o) only"),
            (["rekey", "--new-key-file="], "--new-key-file: the file name is empty"),
            (["check"], "missing operand"),
            (["check", "-o", ".", "in.enc"], "invalid option -- 'o'"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                result = self.run_tool(*args, key=KEY)
                self.assert_failure(result, 2, message)
                self.assertIn("--help' for more information", result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.files(), ["in.nc"])

    def test_a_key_on_the_command_line_is_refused_and_not_repeated(self):
        write(self.path("in.nc"), b"G01\n")
        secret = "PlainSight-Key-1234"
        for args in (["encode", "--key=" + secret, "in.nc", "out.enc"],
                     ["decode", "--key", secret, "in.enc"]):
            with self.subTest(args=args[:2]):
                result = self.run_tool(*args, secrets=(secret,))
                self.assert_failure(result, 2, "unrecognized option '--key'", "--key-file",
                                    "VARNELCRYPT_KEY")
        self.assertEqual(self.files(), ["in.nc"])

    def test_without_a_key_the_tool_says_how_to_give_one(self):
        write(self.path("in.nc"), b"G01\n")
        for args in (["encode", "in.nc", "out.enc"], ["decode", "in.nc"], ["line", "00" * 8],
                     ["decode", "-"]):
            with self.subTest(args=args):
                result = self.run_tool(*args, key="")  # an empty variable counts as unset
                self.assert_failure(result, 2, "no key given", "--key-file", "VARNELCRYPT_KEY",
                                    "prompt")
                self.assertEqual(self.files(), ["in.nc"])

    @unittest.skipUnless(LINUX, "/dev/full")
    def test_help_that_cannot_be_written_fails(self):
        for args in (["--help"], ["help", "encode"], ["decode", "--help"], ["version"]):
            with self.subTest(args=args):
                with open("/dev/full", "wb") as full:
                    completed = subprocess.run([PROGRAM] + args, stdout=full,
                                               stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(completed.returncode, 1)
                self.assertIn(b"No space left on device", completed.stderr)


class FileNamesAsOptions(ToolTest):
    """A wildcard hands the tool every name that matched: a file of another user's called like
    an option must not become one. Before the mend each row did what the file's name said, with
    status 0."""

    def test_a_word_that_names_a_file_is_never_an_option(self):
        program = b"G01 X1\n"
        def outputs_of_all(result, room):
            self.assert_success(result)
            self.assertEqual(sorted(os.listdir(os.path.join(room, "out"))),
                             ["--key-file=k.nc.enc", "k.nc.enc", "part.nc.enc"])

        def input_named(message):
            return lambda result, room: self.assert_failure(result, 1, message)

        # The words, and what the run does with them after "--".
        rows = [
            # decode -o plain *.enc, among her "-oloot.enc" and her folder "loot.enc"
            ("an output folder", ["decode", "-o", "plain"], ["-oloot.enc", "part.enc"],
             input_named("decoding '-oloot.enc' into ")),
            # encode -o out *.nc, among her "--key-file=k.nc" and k.nc holding her key
            ("a key file", ["encode", "-o", "out"], ["--key-file=k.nc", "k.nc", "part.nc"],
             outputs_of_all),
            # decode -o plain *, among her "-f": root's plain/part would be replaced
            ("--force", ["decode", "-o", "plain"], ["-f", "part.enc"],
             input_named("decoding '-f': its name does not end in .enc")),
        ]
        for number, (name, args, words, as_files) in enumerate(rows):
            with self.subTest(option=name):
                room = self.path("room-%d" % number)
                os.mkdir(room)
                for folder in ("plain", "out", "loot.enc"):
                    os.mkdir(os.path.join(room, folder))
                write(os.path.join(room, "part.nc"), program)
                self.encrypt(program, os.path.join("room-%d" % number, "part.enc"))
                write(os.path.join(room, "plain", "part"), b"root's program of yesterday")
                write(os.path.join(room, "k.nc"), b"her key")
                for word in words:
                    if not os.path.exists(os.path.join(room, word)):
                        write(os.path.join(room, word), b"12345678")
                result = self.run_tool(*args, *words, key=KEY, cwd=room)
                self.assert_failure(result, 2, "%r is the name of a file" % words[0], "'--'")
                self.assertEqual(self.files("room-%d" % number, "loot.enc"), [])
                self.assertEqual(self.files("room-%d" % number, "out"), [])
                self.assertEqual(read(os.path.join(room, "plain", "part")),
                                 b"root's program of yesterday")
                # After "--" they are the files they are.
                as_files(self.run_tool(*args, "--", *words, key=KEY, cwd=room), room)
                self.assertEqual(self.files("room-%d" % number, "loot.enc"), [])
                self.assertEqual(read(os.path.join(room, "plain", "part")),
                                 b"root's program of yesterday")
        # Her key was never taken: what went into out/ decrypts under root's.
        back = self.run_tool("decode", os.path.join("room-1", "out", "part.nc.enc"), key=KEY)
        self.assert_success(back)
        self.assertEqual(back.stdout, program)


class KeySources(ToolTest):
    def encrypted_with(self, key=None, key_file=None, extra=()):
        args = ["encode", "-f"] + (["--key-file", key_file] if key_file else []) + \
            list(extra) + ["in.nc", "out.enc"]
        result = self.run_tool(*args, key=key)
        self.assert_success(result)
        return read(self.path("out.enc"))

    def test_a_key_files_mark_and_one_line_ending_are_not_part_of_the_key(self):
        write(self.path("in.nc"), read(os.path.join(DATA, "sample_program.nc")))
        bom = b"\xef\xbb\xbf"
        rows = [
            (KEY.encode(), KEY),
            (KEY.encode() + b"\n", KEY),
            (KEY.encode() + b"\r\n", KEY),
            (bom + KEY.encode() + b"\r\n", KEY),
            (bom + KEY.encode(), KEY),
            (KEY.encode() + b"\n\n", KEY + "\n"),
            (KEY.encode() + b" ", KEY + " "),
            (b"\n" + KEY.encode(), "\n" + KEY),
        ]
        for content, effective in rows:
            with self.subTest(content=content):
                name = self.key_file(content)
                self.assertEqual(self.encrypted_with(key_file=name),
                                 self.encrypted_with(key=effective))

    def test_the_key_file_comes_before_the_variable(self):
        write(self.path("in.nc"), b"G01 X1\n")
        name = self.key_file(KEY.encode())
        self.assertEqual(self.encrypted_with(key="another key", key_file=name),
                         self.encrypted_with(key=KEY))
        self.assertNotEqual(self.encrypted_with(key="another key"), self.encrypted_with(key=KEY))

    def test_a_key_is_utf8_text_unless_an_encoding_is_named(self):
        write(self.path("in.nc"), b"G01 X1 Y2 Z3\n")
        rows = [
            ("café", [], "café".encode("utf-8")),
            ("café", ["--key-encoding", "windows-1252"], b"caf\xe9"),
            ("Ключ-1", ["--key-encoding=windows-1251"], "Ключ-1".encode("cp1251")),
            ("Ключ-1", ["--key-encoding", "UTF-8"], "Ключ-1".encode("utf-8")),
        ]
        for key, extra, key_bytes in rows:
            with self.subTest(key=key, extra=extra):
                name = self.key_file(key_bytes, "bytes.key")
                from_bytes = self.encrypted_with(key_file=name)
                self.assertEqual(self.encrypted_with(key=key, extra=extra), from_bytes)
                # The same text in a key file gives the same bytes as in the variable.
                text_file = self.key_file(key.encode("utf-8"), "text.key")
                self.assertEqual(self.encrypted_with(key_file=text_file, extra=extra), from_bytes)

    def test_unusable_keys_are_refused_with_status_2(self):
        write(self.path("in.nc"), b"G01\n")
        os.mkdir(self.path("folder"))
        rows = [
            (None, ["--key-file", "nothing.txt"], None,
             reason("cannot open the key file 'nothing.txt': NO_SUCH_FILE")),
            (b"ab\0cd", ["--key-file", "key.txt"], None, "holds a zero byte"),
            (b"", ["--key-file", "key.txt"], None, "the key file 'key.txt' is empty"),
            (b"\r\n", ["--key-file", "key.txt"], None, "the key file 'key.txt' is empty"),
            (None, ["--key-file", "folder"], None, "is a directory"),
            (None, [], "k" * 57, "VARNELCRYPT_KEY is 57 bytes long; a key is 1 to 56 bytes"),
            (None, [], "é" * 29, "VARNELCRYPT_KEY is 58 bytes long"),
            (b"x" * 2000, ["--key-file", "key.txt"], None, "is over 1023 bytes long"),
            (None, ["--key-encoding", "windows-1252"], "Ключ",
             "the character U+041A, which windows-1252 cannot encode"),
        ]
        for content, args, key, message in rows:
            with self.subTest(message=str(message)):
                if content is not None:
                    self.key_file(content)
                for command in (["encode", *args, "in.nc", "out.enc"],
                                ["decode", *args, "in.nc"], ["line", *args, "00" * 8]):
                    result = self.run_tool(*command, key=key)
                    self.assert_failure(result, 2, message)
                    self.assertNotIn("out.enc", self.files())
        self.assert_success(self.run_tool("encode", "in.nc", "out.enc", key="k" * 56))


class Messages(ToolTest):
    def test_the_reason_and_what_the_tool_was_doing(self):
        write(self.path("in.nc"), b"G01 X1\n")
        os.mkdir(self.path("folder"))
        self.encrypt(b"G01 X1\n", "ok.enc")
        rows = [
            (["encode", "missing.nc", "out.enc"],
             reason("encoding 'missing.nc' into 'out.enc': Could not open input file: NO_SUCH_FILE")),
            (["decode", "missing.enc"],
             reason("decoding 'missing.enc': Could not open input file: NO_SUCH_FILE")),
            (["encode", "folder", "out.enc"], "encoding 'folder' into 'out.enc': "
             "Could not open input file: it is a directory"),
            (["decode", "folder", "out.nc"], "Could not open input file: it is a directory"),
            (["decode", "ok.enc", "folder"], "'folder' is a directory"),
            (["encode", "in.nc", os.path.join("no", "such", "out.enc")],
             "cannot create a file in the folder"),
        ]
        for args, message in rows:
            with self.subTest(args=args):
                result = self.run_tool(*args, key=KEY)
                self.assert_failure(result, 1, message)
                self.assertNotIn("in place", result.stderr)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.files(), ["folder", "in.nc", "ok.enc"])

    def test_in_and_out_must_differ_and_out_is_never_the_key_file(self):
        original = b"O0001\nG01 X1\nM30\n"
        key_bytes = KEY.encode() + b"\n"
        rows = [
            (["encode", "in.nc", "in.nc"], "IN and OUT are the same file"),
            (["encode", "-f", "in.nc", "./in.nc"], "IN and OUT are the same file"),
            (["decode", "in.enc", "in.enc"], "IN and OUT are the same file"),
            (["decode", "-f", "in.enc", "./in.enc"], "IN and OUT are the same file"),
            (["encode", "-f", "--key-file", "shop.key", "in.nc", "shop.key"],
             "OUT is the key file"),
            (["decode", "-f", "--key-file", "shop.key", "in.enc", "shop.key"],
             "OUT is the key file"),
        ]
        if not ON_WINDOWS:
            rows.append((["encode", "-f", "in.nc", "link.nc"], "IN and OUT are the same file"))
        for args, message in rows:
            with self.subTest(args=args):
                write(self.path("in.nc"), original)
                write(self.path("shop.key"), key_bytes)
                self.encrypt(original, "in.enc")
                encrypted = read(self.path("in.enc"))
                if "link.nc" in args and not os.path.lexists(self.path("link.nc")):
                    os.symlink("in.nc", self.path("link.nc"))
                result = self.run_tool(*args, key=KEY)
                self.assert_failure(result, 1, message)
                self.assertEqual(read(self.path("in.nc")), original)
                self.assertEqual(read(self.path("in.enc")), encrypted)
                self.assertEqual(read(self.path("shop.key")), key_bytes)
                self.assertFalse([f for f in self.files() if f.endswith(".tmp")])

    def test_a_missing_library_is_reported(self):
        os.makedirs(self.path("alone"))
        alone = shutil.copy(PROGRAM, self.path("alone"))
        result = self.run_tool("version", program=alone)
        self.assert_failure(result, 1, "cannot load the library")

    @unittest.skipIf(ON_WINDOWS, "POSIX file names are bytes")
    def test_a_name_that_is_not_utf8_is_shown_escaped(self):
        name = b"caf\xe9\nnew line.nc"
        result = self.run_tool("decode", os.fsdecode(name), key=KEY)
        self.assert_failure(result, 1, "'caf\\xE9\\x0Anew line.nc'")
        self.assertEqual(result.stderr.count("\n"), 1)


@unittest.skipUnless(LINUX, "POSIX file names are bytes")
class EscapedNames(ToolTest):
    def test_every_name_in_a_message_is_escaped(self):
        """Before the mend three messages put a folder's name in raw, so that a line feed split
        the message and a byte 0xFF became '?'; and bidirectional controls reached the
        terminal as they were."""
        write(self.path("in.nc"), b"G01 X1\n")
        odd = "line\nfeed \udcff right\u202eto left"
        shown = "line\\x0Afeed \\xFF right\\xE2\\x80\\xAEto left"
        tool_folder = self.path("tool " + odd)
        os.mkdir(tool_folder)
        alone = shutil.copy(PROGRAM, tool_folder)
        rows = [
            ("a missing folder of OUT", ["encode", "in.nc", odd + "/out.enc"], {}, PROGRAM,
             "cannot create a file in the folder '" + shown + "'"),
            ("a missing folder for temporaries", ["decode", "-", "out.nc"],
             {"TMPDIR": self.path(odd)}, PROGRAM, "cannot create a private file in '"),
            ("a missing library", ["version"], {}, alone, "cannot load the library '"),
            ("a missing IN", ["decode", odd + ".enc"], {}, PROGRAM, "decoding '" + shown),
        ]
        for name, args, env, program, fragment in rows:
            with self.subTest(name):
                result = self.run_tool(*args, key=KEY, env=env, program=program,
                                       stdin=b"12345678")
                self.assertEqual(result.code, 1, result.shown())
                self.assertEqual(result.raw_stderr.count(b"\n"), 1, result.shown())
                self.assertNotIn("\u202e", result.stderr)
                self.assertIn(fragment, result.stderr)
                self.assertIn(shown, result.stderr)


class LibraryPlaces(ToolTest):
    """Where the tool takes its library from. Before the mend it loaded one that someone else
    could have put beside it or in ../lib, and, with no library there, one in the current
    folder (an empty RUNPATH entry; LoadLibrary's search on Windows): its code ran as the
    runner, root."""

    def tool_in(self, folder, mode=0o755):
        os.makedirs(self.path(folder))
        os.chmod(self.path(folder), mode)
        return shutil.copy(PROGRAM, self.path(folder))

    def plant(self, folder, mode=0o755):
        planted = os.path.join(self.path(folder), "libVarnelEncrypt.so")
        shutil.copy(PLANTED_LIBRARY, planted)
        os.chmod(planted, mode)
        return planted

    @unittest.skipUnless(LINUX and PLANTED_LIBRARY, "a planted Linux library")
    def test_only_a_library_no_one_else_could_have_put_there_is_loaded(self):
        mark = self.path("planted-ran")
        os.mkdir(self.path("work"))

        def beside_in_a_shared_folder():
            tool = self.tool_in("shared-bin", 0o777)
            self.plant("shared-bin")
            return tool, "is in a folder that others may write in"

        def beside_writable_by_others():
            tool = self.tool_in("bin-writable")
            self.plant("bin-writable", 0o666)
            return tool, "others may write in it (mode 0666)"

        def beside_of_another_user():
            tool = self.tool_in("bin-theirs")
            os.chown(self.plant("bin-theirs"), 54321, 54321)
            return tool, "belongs to another user"

        def in_lib_of_a_shared_folder():
            # The installed layout: bin/varnelcrypt finds ../lib/ (CMAKE_INSTALL_LIBDIR "lib").
            tool = self.tool_in(os.path.join("prefix", "bin"))
            os.makedirs(self.path("prefix", "lib"))
            os.chmod(self.path("prefix", "lib"), 0o777)
            self.plant(os.path.join("prefix", "lib"))
            return tool, "is in a folder that others may write in"

        def in_the_current_folder():
            tool = self.tool_in("alone")
            self.plant("work")
            return tool, "No such file or directory"

        rows = [beside_in_a_shared_folder, beside_writable_by_others, in_lib_of_a_shared_folder,
                in_the_current_folder]
        if os.geteuid() == 0:
            rows.append(beside_of_another_user)
        for arrange in rows:
            with self.subTest(arrange.__name__):
                tool, why = arrange()
                result = self.run_tool("--version", program=tool, cwd=self.path("work"),
                                       env={"VARNEL_PLANTED_MARK": mark})
                self.assertFalse(os.path.exists(mark), "the planted library ran")
                self.assert_failure(result, 1, "cannot load the library '", why)
        # A library of the runner's in a folder of the runner's is loaded, from there.
        tool = self.tool_in("bin")
        shutil.copy(os.path.join(os.path.dirname(PROGRAM), "libVarnelEncrypt.so"),
                    self.path("bin"))
        result = self.run_tool("--version", program=tool, cwd=self.path("work"))
        self.assert_success(result)
        self.assertIn("loaded from '%s'" % self.path("bin", "libVarnelEncrypt.so"), result.text)

    @unittest.skipUnless(ON_WINDOWS, "LoadLibrary's search")
    def test_a_dll_in_the_current_folder_is_not_loaded(self):
        tool = self.tool_in("alone")
        os.mkdir(self.path("work"))
        shutil.copy(os.path.join(os.path.dirname(PROGRAM), "VarnelEncrypt.dll"),
                    self.path("work"))
        result = self.run_tool("--version", program=tool, cwd=self.path("work"))
        self.assert_failure(result, 1, "cannot load the library '")
        self.assertEqual(result.stdout, b"")


class RoundTrips(ToolTest):
    def test_encode_then_decode_gives_the_program_back(self):
        sample = read(os.path.join(DATA, "sample_program.nc"))
        # A code page's letters, no two blocks alike: the check reads a block once however
        # often it comes.
        code_page = b"".join(b"(\xe9%d)" % i for i in range(200))[:999]
        rows = [b"", b"%", b"G01 X10\n", code_page, sample,
                b"\r\n".join([b"N%d G01 X%d.0" % (i, i) for i in range(20000)])]
        for data in rows:
            with self.subTest(size=len(data)):
                write(self.path("in.nc"), data)
                self.assert_success(self.run_tool("encode", "-f", "in.nc", "out.enc", key=KEY))
                self.assertEqual(os.path.getsize(self.path("out.enc")), len(padded(data)))
                # Any key decrypts an empty file: only --binary takes it.
                binary = [] if data else ["--binary"]
                to_file = self.run_tool("decode", "-f", *binary, "out.enc", "back.nc", key=KEY)
                self.assert_success(to_file)
                self.assertEqual(read(self.path("back.nc")), data)
                self.assertEqual(to_file.stdout, b"")
                for out in ([], ["-"]):
                    to_stdout = self.run_tool("decode", *binary, "out.enc", *out, key=KEY)
                    self.assert_success(to_stdout)
                    self.assertEqual(to_stdout.stdout, data)
                kept = self.run_tool("decode", "--keep-padding", *binary, "out.enc", key=KEY)
                self.assertEqual(kept.stdout, padded(data))
                self.assertEqual(sorted(self.files()), ["back.nc", "in.nc", "out.enc"])

    def test_the_fixture_is_written_and_read_byte_for_byte(self):
        shutil.copy(os.path.join(DATA, "sample_program.nc"), self.path("sample.nc"))
        shutil.copy(os.path.join(DATA, "sample_program.enc"), self.path("fixture.enc"))
        self.assert_success(self.run_tool("encode", "sample.nc", "mine.enc", key=FIXTURE_KEY))
        self.assertEqual(read(self.path("mine.enc")), read(self.path("fixture.enc")))
        result = self.run_tool("decode", "fixture.enc", key=FIXTURE_KEY)
        self.assertEqual(result.stdout, read(self.path("sample.nc")))

    def test_only_zeros_in_the_last_block_are_padding(self):
        rows = [
            (b"ABC\0", b"ABC"),  # a program's own trailing zero cannot be told from padding
            (b"\0" * 8, b"\0"),  # at most 7
            (b"ABCD\0\0\0\0EFGH1234", None),
            # one read window ends inside the zeros; they are not the end of the file
            (b"X" * 65530 + b"\0" * 6 + b"YZ", None),
            (b"X" * 65535 + b"\0", b"X" * 65535),
        ]
        for data, expected in rows:
            with self.subTest(size=len(data)):
                self.encrypt(data, "out.enc")
                result = self.run_tool("decode", "out.enc", key=KEY)
                self.assert_success(result)
                self.assertEqual(result.stdout, data if expected is None else expected)

    def test_no_progress_when_standard_error_is_not_a_terminal(self):
        data = text_bytes(5 << 20, 3)
        write(self.path("big.nc"), data)
        for args in (["encode", "big.nc", "big.enc"], ["decode", "big.enc", "big.out"]):
            with self.subTest(command=args[0]):
                result = self.run_tool(*args, key=KEY)
                self.assert_success(result)
                self.assertEqual(result.stderr, "")
        self.assertEqual(read(self.path("big.out")), data)


class Pipes(ToolTest):
    def test_standard_input_and_output_for_both_commands(self):
        data = read(os.path.join(DATA, "sample_program.nc"))
        write(self.path("in.nc"), data)
        self.assert_success(self.run_tool("encode", "in.nc", "in.enc", key=KEY))
        encrypted = read(self.path("in.enc"))
        rows = [
            (["encode", "-", "-"], data, encrypted),
            (["encode", "in.nc", "-"], None, encrypted),
            (["decode", "-"], encrypted, data),
            (["decode", "-", "-"], encrypted, data),
            (["decode", "--offset", "2", "--length", "26", "-"], encrypted, data[2:28]),
        ]
        for args, given, expected in rows:
            with self.subTest(args=args):
                result = self.run_tool(*args, key=KEY, stdin=given)
                self.assert_success(result)
                self.assertEqual(result.stdout, expected)
        self.assert_success(self.run_tool("encode", "-", "piped.enc", key=KEY, stdin=data))
        self.assertEqual(read(self.path("piped.enc")), encrypted)
        self.assert_success(self.run_tool("decode", "-", "piped.nc", key=KEY, stdin=encrypted))
        self.assertEqual(read(self.path("piped.nc")), data)
        self.assertEqual(self.files(), ["in.enc", "in.nc", "piped.enc", "piped.nc"])

    @unittest.skipUnless(LINUX, "a closed descriptor")
    def test_a_closed_standard_stream_is_a_failure_not_an_empty_one(self):
        self.encrypt(b"G01 X1\n", "in.enc")
        rows = [
            (["decode", "in.enc"], ">&-", "writing standard output"),
            (["encode", "in.enc", "-"], ">&-", "writing standard output"),
            (["decode", "-", "out.nc"], "<&-", "cannot read the input"),
            (["encode", "-", "out.enc"], "<&-", "standard input is closed"),
            (["version"], ">&-", ""),
        ]
        for args, closing, message in rows:
            with self.subTest(args=args, closing=closing):
                result = self.start(["sh", "-c", 'exec "$0" "$@" ' + closing, PROGRAM] + args,
                                    self.environment(KEY), None)
                self.assertNotEqual(result.returncode, 0, result.stderr)
                self.assertIn(message.encode(), result.stderr)
                self.assertEqual(self.files(), ["in.enc"])

    @unittest.skipUnless(LINUX and os.geteuid() == 0, "needs root, to hand a stream down")
    def test_standard_input_handed_down_by_another_user(self):
        # The stream is root's, as from a service or sudo -u: the running user may read its
        # descriptor but may not open it anew by /proc/self/fd/0.
        data = text_bytes(300000, 3)
        os.chown(self.folder, 65534, 65534)
        write_key(self.path("k"), KEY.encode())
        os.chown(self.path("k"), 65534, 65534)
        write(self.path("in.nc"), data)
        self.assert_success(self.run_tool("encode", "in.nc", "expected.enc", key=KEY))
        os.chmod(self.path("in.nc"), 0o600)
        for given in ("pipe", "file"):
            with self.subTest(given=given):
                out = self.path("out-%s.enc" % given)
                with open(self.path("in.nc"), "rb") as source:
                    completed = subprocess.run(
                        self.command(["encode", "--key-file", self.path("k"), "-", out]),
                        input=data if given == "pipe" else None,
                        stdin=None if given == "pipe" else source, capture_output=True,
                        user=65534, group=65534, env=self.environment(), timeout=120)
                self.assertEqual(completed.returncode, 0, completed.stderr)
                self.assertEqual(read(out), read(self.path("expected.enc")))

    def test_a_wrong_key_on_a_pipe_writes_nothing(self):
        encrypted = read(os.path.join(DATA, "sample_program.enc"))
        result = self.run_tool("decode", "-", key="not the key", stdin=encrypted)
        self.assert_failure(result, 1, "decoding standard input: " + NOT_A_PROGRAM, BOTH_CAUSES)
        self.assertEqual(result.stdout, b"")

    @unittest.skipUnless(LINUX, "FIFOs, devices and /proc/self/fd")
    def test_an_out_that_is_not_a_regular_file_is_written_straight(self):
        data = text_bytes(200000, 5)
        self.encrypt(data, "in.enc")
        encrypted = read(self.path("in.enc"))
        write(self.path("in.nc"), data)
        os.mkfifo(self.path("fifo"))
        # The same link as /dev/stdout, in a folder of the test's: it must stay a link.
        os.symlink("/proc/self/fd/1", self.path("stdout"))
        for command, expected in ((["decode", "in.enc"], data), (["encode", "in.nc"], encrypted)):
            with self.subTest(command=command[0], out="fifo"):
                got = []
                reader = threading.Thread(target=lambda: got.append(read(self.path("fifo"))))
                reader.start()
                self.assert_success(self.run_tool(*command, "fifo", key=KEY))
                reader.join(timeout=60)
                self.assertEqual(got, [expected])
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.path("fifo")).st_mode))
            with self.subTest(command=command[0], out="stdout link"):
                result = self.run_tool(*command, "stdout", key=KEY)
                self.assert_success(result)
                self.assertEqual(result.stdout, expected)
                self.assertTrue(os.path.islink(self.path("stdout")))
            with self.subTest(command=command[0], out="/dev/null"):
                self.assert_success(self.run_tool(*command, "/dev/null", key=KEY))
        if os.geteuid() == 0:
            os.mknod(self.path("null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            self.assert_success(self.run_tool("decode", "in.enc", "null", key=KEY))
            self.assertTrue(stat.S_ISCHR(os.lstat(self.path("null")).st_mode))
        self.assertFalse([f for f in self.files() if f.endswith(".tmp")])


@unittest.skipUnless(LINUX, "POSIX folders, links and FIFOs")
class SharedFolders(ToolTest):
    """OUT, IN and the key file in a folder where anyone may put or swap a name, as on a shared
    server: what another user put there is neither written through nor read for them."""

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("shared"))
        os.chmod(self.path("shared"), 0o777)
        os.mkdir(self.path("private"), 0o700)
        os.mkfifo(self.path("private", "fifo"))
        self.program = text_bytes(3000, 7)
        self.encrypt(self.program, os.path.join("private", "secret.enc"))
        write(self.path("private", "key"), KEY.encode())
        write(self.path("in.nc"), self.program)

    def unread(self, fifo):
        """A reader that takes whatever is written to fifo, without waiting for a writer."""
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        return reader

    def test_what_someone_else_put_at_out_is_replaced_not_written_through(self):
        out = self.path("shared", "out")
        private_fifo = self.path("private", "fifo")
        rows = [
            ("a link to a FIFO", lambda: os.symlink(private_fifo, out)),
            ("a link to standard output", lambda: os.symlink("/proc/self/fd/1", out)),
            ("a FIFO", lambda: os.mkfifo(out)),
        ]
        for command in (["decode", os.path.join("private", "secret.enc")], ["encode", "in.nc"]):
            for what, make in rows:
                with self.subTest(command=command[0], out=what):
                    make()
                    readers = [self.unread(private_fifo)]
                    if stat.S_ISFIFO(os.lstat(out).st_mode):
                        readers.append(self.unread(out))
                    result = self.run_tool(*command, "shared/out", key=KEY)
                    self.assert_failure(result, 1, "'shared/out' exists; --force (-f) replaces it")
                    forced = self.run_tool(*command, "-f", "shared/out", key=KEY)
                    self.assert_success(forced)
                    self.assertTrue(stat.S_ISREG(os.lstat(out).st_mode))
                    self.assertEqual(result.stdout + forced.stdout, b"")
                    for reader in readers:
                        self.assertEqual(os.read(reader, 1 << 16), b"")
                    os.remove(out)

    def test_a_link_someone_else_could_have_made_is_not_followed_to_read(self):
        os.symlink(self.path("private", "secret.enc"), self.path("shared", "in.enc"))
        os.symlink(self.path("private"), self.path("shared", "folder"))
        os.symlink(self.path("private", "key"), self.path("shared", "key"))
        refused = "is in a folder that others may write in, so someone else could have made it"
        rows = [
            (["decode", "shared/in.enc", "out.nc"], KEY, 1, "the symbolic link 'in.enc' "),
            (["decode", "shared/folder/secret.enc", "out.nc"], KEY, 1,
             "the symbolic link 'folder' "),
            (["decode", "--key-file", "shared/key", "private/secret.enc", "out.nc"], None, 2,
             "the symbolic link 'key' "),
        ]
        for args, key, code, link in rows:
            with self.subTest(args=args):
                self.assert_failure(self.run_tool(*args, key=key), code, link + refused)
                self.assertFalse(os.path.exists(self.path("out.nc")))
        # In a sticky folder, as /tmp, only a link's owner may replace it: the runner's own
        # links there are followed.
        os.chmod(self.path("shared"), 0o1777)
        for args, key, _, _ in rows:
            with self.subTest(args=args, folder="sticky"):
                self.assert_success(self.run_tool(*args, key=key))
                self.assertEqual(read(self.path("out.nc")), self.program)
                os.remove(self.path("out.nc"))

    def test_a_fifo_someone_else_made_is_not_read(self):
        """Before the mend a FIFO that the other user made among the programs hung root's run
        for ever (and LinuxCNC's GUI with it)."""
        for name in ("part.enc", "part.nc", "key"):
            os.mkfifo(self.path("shared", name))
        os.mkdir(self.path("out"))
        rows = [
            (["decode", "-o", "out", "shared/part.enc"], KEY, 1),
            (["encode", "-o", "out", "shared/part.nc"], KEY, 1),
            (["decode", "shared/part.enc"], KEY, 1),
            (["decode", "--key-file", "shared/key", "private/secret.enc"], None, 2),
        ]
        for args, key, code in rows:
            with self.subTest(args=args):
                result = self.run_tool(*args, key=key, timeout=20)
                self.assert_failure(result, code, "it is a FIFO and is in a folder that others "
                                    "may write in, so someone else could have made it")
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.files("out"), [])

    def test_the_key_file_follows_the_rule(self):
        """Before the mend the key came from wherever its name led: the other user renamed her
        own file over root's key in the drop folder, and root encrypted under her key."""
        write_key(self.path("shared", "shop.key"), b"her key")
        for name, mode in (("readable.key", 0o644), ("writable.key", 0o666)):
            write(self.path("private", name), KEY.encode())
            os.chmod(self.path("private", name), mode)
        rows = [
            ("shared/shop.key", "is in a folder that others may write in, so someone else "
             "could have put it there"),
            ("private/writable.key", "others may write in it (mode 0666)"),
        ]
        for key_file, message in rows:
            with self.subTest(key_file=key_file):
                result = self.run_tool("encode", "--key-file", key_file, "in.nc", "out.enc")
                self.assert_failure(result, 2, "cannot open the key file", message)
                self.assertFalse(os.path.exists(self.path("out.enc")))
        # One that others may read serves, with a warning, as ssh gives for a private key.
        result = self.run_tool("encode", "--key-file", "private/readable.key", "in.nc", "out.enc")
        self.assert_success(result)
        self.assertIn("warning: the key file 'private/readable.key' may be read by others "
                      "(mode 0644)", result.stderr)
        self.assertEqual(self.run_tool("decode", "out.enc", key=KEY).stdout, self.program)

    def stopped_decode(self, out, when, named=False):
        """A decode of a large program into out, stopped at the first progress line for which
        when(percent) holds; returns a function that lets it go on and end.
        named: its temporary has a name (see named_temporaries)."""
        self.encrypt(text_bytes(6000000, 3), "big.enc")
        return self.stopped(["decode", "big.enc", out], when,
                            named_temporaries() if named else {})

    def test_a_folder_swapped_for_a_link_after_the_first_look_is_not_followed(self):
        os.mkdir(self.path("shared", "sub"))
        os.mkdir(self.path("elsewhere"))
        write(self.path("elsewhere", "out.nc"), b"a file that no run may touch")
        # OUT was checked (there was none) before the check of the program began.
        finish = self.stopped_decode("shared/sub/out.nc", lambda percent: True)
        os.rename(self.path("shared", "sub"), self.path("shared", "sub.old"))
        os.symlink(self.path("elsewhere"), self.path("shared", "sub"))
        code, rest = finish()
        self.assertEqual(code, 0, rest)
        self.assertEqual(read(self.path("elsewhere", "out.nc")), b"a file that no run may touch")
        self.assertEqual(os.path.getsize(self.path("shared", "sub.old", "out.nc")), 6000000)

    def test_a_temporary_moved_away_stays_the_owners_alone(self):
        old = os.umask(0o022)
        try:
            # Past half, the output is being written.
            finish = self.stopped_decode("shared/out.nc", lambda percent: percent >= 60,
                                         named=True)
        finally:
            os.umask(old)
        [temporary] = [f for f in self.files("shared") if f.endswith(".tmp")]
        os.rename(self.path("shared", temporary), self.path("shared", "taken"))
        code, rest = finish()
        self.assertEqual(code, 1, rest)
        self.assertIn("No such file or directory", rest)
        taken = os.stat(self.path("shared", "taken"))
        self.assertEqual((stat.S_IMODE(taken.st_mode), taken.st_size), (0o600, 0))
        self.assertEqual(self.files("shared"), ["taken"])

    @unittest.skipUnless(LINUX and os.geteuid() == 0, "needs root, to give a file away")
    def test_out_of_another_user_gives_its_bits_to_no_plaintext(self):
        write(self.path("shared", "out.nc"), b"")
        os.chown(self.path("shared", "out.nc"), 54321, 54321)
        os.chmod(self.path("shared", "out.nc"), 0o666)
        old = os.umask(0o027)
        try:
            self.assert_success(self.run_tool("decode", "-f", "private/secret.enc",
                                              "shared/out.nc", key=KEY))
        finally:
            os.umask(old)
        placed = os.stat(self.path("shared", "out.nc"))
        self.assertEqual((placed.st_uid, stat.S_IMODE(placed.st_mode)), (0, 0o640))


class Windows(ToolTest):
    def test_a_window_is_a_slice_of_the_program(self):
        shutil.copy(os.path.join(DATA, "sample_program.enc"), self.path("fixture.enc"))
        plain = read(os.path.join(DATA, "sample_program.nc"))  # 686 bytes, 2 of padding
        whole = padded(plain)
        rows = [
            ("2", "26", False, plain[2:28]),
            ("0", "0", False, b""),
            ("13", "5", False, plain[13:18]),
            ("7", "1017", False, plain[7:1024]),
            ("600", None, False, plain[600:]),
            (None, "50", False, plain[:50]),
            ("680", "100", False, plain[680:]),
            ("680", "100", True, whole[680:]),
            ("680", "8", False, plain[680:]),  # ends exactly where the file ends
            ("680", "8", True, whole[680:]),
            ("680", "6", False, plain[680:686]),
            ("680", "7", False, plain[680:686]),  # one byte into the padding: not given
            ("686", "2", False, b""),
            ("686", "2", True, b"\0\0"),
            ("688", "8", False, b""),
            ("5000", "5", False, b""),
        ]
        for offset, length, keep, expected in rows:
            args = ["decode"]
            if offset is not None:
                args += ["--offset", offset]
            if length is not None:
                args += ["--length=" + length]
            if keep:
                args.append("--keep-padding")
            with self.subTest(args=args):
                result = self.run_tool(*args, "fixture.enc", key=FIXTURE_KEY)
                self.assert_success(result)
                self.assertEqual(result.stdout, expected)

    def test_a_window_that_reaches_the_end_gives_no_padding(self):
        self.encrypt(b"ABCDE", "five.enc")
        rows = [("0", "5", b"ABCDE"), ("0", "6", b"ABCDE"), ("0", "7", b"ABCDE"),
                ("0", "8", b"ABCDE"), ("0", "100", b"ABCDE"), ("3", "4", b"DE"),
                ("5", "1", b""), ("6", "2", b"")]
        for offset, length, expected in rows:
            with self.subTest(offset=offset, length=length):
                result = self.run_tool("decode", "--binary", "--offset", offset, "--length",
                                       length, "five.enc", key=KEY)
                self.assert_success(result)
                self.assertEqual(result.stdout, expected)
                kept = self.run_tool("decode", "--binary", "--keep-padding", "--offset", offset,
                                     "--length", length, "five.enc", key=KEY)
                start = int(offset)
                self.assertEqual(kept.stdout, b"ABCDE\0\0\0"[start:start + int(length)])

    def test_a_window_wider_than_one_read_spans_the_file(self):
        data = text_bytes(200000, 9)
        self.encrypt(data, "in.enc")
        for offset, length in [(65535, 65538), (3, 199990), (131000, 100000)]:
            with self.subTest(offset=offset, length=length):
                result = self.run_tool("decode", "-f", "--offset", str(offset), "--length",
                                       str(length), "in.enc", "window.nc", key=KEY)
                self.assert_success(result)
                self.assertEqual(read(self.path("window.nc")), data[offset:offset + length])


class Lines(ToolTest):
    def encrypted_line(self, text):
        write(self.path("line.nc"), text)
        self.assert_success(self.run_tool("encode", "-f", "line.nc", "line.enc", key=KEY))
        return read(self.path("line.enc")).hex()

    def test_a_line_given_in_hex_is_printed(self):
        rows = [
            (b"N10 G21 G17 G40 G49 G80 G90", lambda h: h, b"N10 G21 G17 G40 G49 G80 G90\n"),
            (b"12345678", lambda h: h.upper(), b"12345678\n"),
            (b"G00 X0\n", lambda h: " ".join(h[i:i + 2] for i in range(0, len(h), 2)),
             b"G00 X0\n"),
            (b"T1 (\xe9BAUCHE) M06", lambda h: h, b"T1 (\xe9BAUCHE) M06\n"),
            (b"G00\0X5", lambda h: h, b"G00\n"),
        ]
        for text, spell, expected in rows:
            with self.subTest(text=text):
                result = self.run_tool("line", spell(self.encrypted_line(text)), key=KEY)
                self.assert_success(result)
                self.assertEqual(result.stdout, expected)


class Output(ToolTest):
    def test_a_failing_run_leaves_an_existing_out_intact(self):
        write(self.path("in.nc"), b"G01 X1\n")
        self.encrypt(b"G01 X1\n", "ok.enc")
        write(self.path("odd.enc"), b"1234567")
        rows = [
            (["encode", "-f", "missing.nc", "out.dat"], KEY, "Could not open input file"),
            (["decode", "-f", "missing.enc", "out.dat"], KEY, "Could not open input file"),
            (["decode", "-f", "ok.enc", "out.dat"], "not the key", NOT_A_PROGRAM),
            (["decode", "-f", "odd.enc", "out.dat"], KEY, "not a file written by this library"),
            (["encode", "in.nc", "out.dat"], KEY, "'out.dat' exists; --force (-f) replaces it"),
            (["decode", "ok.enc", "out.dat"], KEY, "'out.dat' exists"),
        ]
        for args, key, message in rows:
            with self.subTest(args=args):
                write(self.path("out.dat"), b"precious program")
                self.assert_failure(self.run_tool(*args, key=key), 1, message)
                self.assertEqual(read(self.path("out.dat")), b"precious program")
                self.assertEqual(self.files(), ["in.nc", "odd.enc", "ok.enc", "out.dat"])

    def test_swapping_in_and_out_by_mistake_loses_nothing(self):
        program = read(os.path.join(DATA, "sample_program.nc"))
        write(self.path("part.nc"), program)
        self.assert_success(self.run_tool("encode", "part.nc", "part.enc", key=KEY))
        result = self.run_tool("encode", "part.enc", "part.nc", key=KEY)
        self.assert_failure(result, 1, "'part.nc' exists; --force (-f) replaces it")
        self.assertEqual(read(self.path("part.nc")), program)

    def test_force_replaces_out_and_leaves_nothing_beside_it(self):
        write(self.path("in.nc"), b"G01 X1\n")
        write(self.path("out.enc"), b"an older, longer encrypted program" * 10)
        self.assert_success(self.run_tool("encode", "--force", "in.nc", "out.enc", key=KEY))
        self.assertEqual(os.path.getsize(self.path("out.enc")), 8)
        write(self.path("back.nc"), b"an older, longer plaintext" * 10)
        self.assert_success(self.run_tool("decode", "-fq", "out.enc", "back.nc", key=KEY))
        self.assertEqual(read(self.path("back.nc")), b"G01 X1\n")
        self.assertEqual(self.files(), ["back.nc", "in.nc", "out.enc"])

    @unittest.skipIf(ON_WINDOWS, "POSIX permissions")
    def test_out_gets_its_old_permission_bits_or_the_umasks_never_setuid(self):
        write(self.path("in.nc"), b"G01\n")
        self.encrypt(b"G01\n", "in.enc")
        rows = [(0o640, 0o640), (0o4755, 0o755), (0o2750, 0o750), (0o1777, 0o777),
                (0o6711, 0o711)]
        for before, after in rows:
            for args in (["encode", "-f", "in.nc", "out"], ["decode", "-f", "in.enc", "out"]):
                with self.subTest(mode=oct(before), command=args[0]):
                    write(self.path("out"), b"old")
                    os.chmod(self.path("out"), before)
                    self.assert_success(self.run_tool(*args, key=KEY))
                    self.assertEqual(stat.S_IMODE(os.stat(self.path("out")).st_mode), after)
        old = os.umask(0o027)
        try:
            self.assert_success(self.run_tool("decode", "in.enc", "new.nc", key=KEY))
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("new.nc")).st_mode), 0o640)

    @unittest.skipUnless(LINUX, "signals of a Linux process")
    def test_an_interrupted_encode_leaves_no_temporary_file(self):
        # A pipe as input keeps the library waiting, so that the signal comes mid-work.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                       signal.SIGUSR1, signal.SIGALRM):
            with self.subTest(signal=number):
                process, feeder = self.start_slow_encode()
                self.addCleanup(process.kill)
                self.addCleanup(lambda: os.path.exists(self.path("slow.nc")) and
                                os.remove(self.path("slow.nc")))
                process.send_signal(number)
                # ThreadSanitizer runs a handler only once the thread leaves a blocking call
                # of libc's own, such as the read inside the library's fread: more input ends
                # that read. A tool that has already ended has no reader left.
                try:
                    feeder.write(b"G01 X1\n" * 1000)
                    feeder.close()
                except BrokenPipeError:
                    pass
                process.wait(timeout=30)
                self.assertEqual(process.returncode, -number)
                self.assertEqual(self.files(), ["slow.nc"])
                os.remove(self.path("slow.nc"))

    @unittest.skipUnless(LINUX, "signals of a Linux process")
    def test_a_hangup_ignored_by_nohup_stays_ignored(self):
        process, feeder = self.start_slow_encode(ignore_hangup=True)
        process.send_signal(signal.SIGHUP)
        time.sleep(0.2)
        feeder.write(b"M30\n")
        feeder.close()
        process.wait(timeout=30)
        self.assertEqual(process.returncode, 0)
        write(self.path("plain.nc"), b"G01 X1\n" * 1000 + b"M30\n")
        self.assert_success(self.run_tool("encode", "plain.nc", "expected.enc", key=KEY))
        self.assertEqual(read(self.path("out.enc")), read(self.path("expected.enc")))

    @unittest.skipUnless(LINUX, "signals of a Linux process")
    def test_an_interrupt_as_a_temporary_is_made_leaves_nothing(self):
        """Before the mend a signal that came between the making of a named temporary and its
        note for the handler left it behind (seen under ThreadSanitizer, which runs a handler
        as the call that made the file returns)."""
        write(self.path("in.nc"), b"G01 X1\n")
        for number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=number):
                env = dict(named_temporaries(), VARNEL_SIGNAL_ON_CREATE=str(int(number)))
                completed = self.start(self.command(["encode", "-f", "in.nc", "out.enc"]),
                                       self.environment(KEY, env), None)
                self.assertEqual(completed.returncode, -number, completed.stderr)
                self.assertEqual(self.files(), ["in.nc"])

    @unittest.skipUnless(LINUX, "a Linux process killed")
    def test_a_killed_encode_leaves_nothing_beside_out(self):
        """Before the mend the temporary had a name from its first moment: a SIGKILL, an
        out-of-memory kill or a power cut left it beside OUT."""
        os.mkfifo(self.path("slow.nc"))
        process = subprocess.Popen([PROGRAM, "encode", "slow.nc", "out.enc"], cwd=self.folder,
                                   env=self.environment(KEY), stdin=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.kill)
        feeder = open(self.path("slow.nc"), "wb")
        self.addCleanup(feeder.close)
        feeder.write(b"G01 X1\n" * 1000)
        feeder.flush()

        def writes_output():
            return [name for name in open_files(process.pid)
                    if name.startswith(self.folder) and "slow.nc" not in name]

        deadline = time.time() + 30
        while not writes_output() and time.time() < deadline:
            time.sleep(0.01)
        self.assertTrue(writes_output(), "the encode never opened its output")
        process.kill()
        process.wait(timeout=30)
        self.assertEqual(self.files(), ["slow.nc"])

    def start_slow_encode(self, ignore_hangup=False):
        """An encode whose library call waits on a FIFO, once its named temporary is there."""
        os.mkfifo(self.path("slow.nc"))
        env = self.environment(KEY, named_temporaries())

        def nohup():
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

        def prepare():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # SIGQUIT leaves no core here
            if ignore_hangup:
                nohup()

        process = subprocess.Popen([PROGRAM, "encode", "slow.nc", "out.enc"], cwd=self.folder,
                                   env=env, stdin=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, preexec_fn=prepare)
        feeder = open(self.path("slow.nc"), "wb")
        feeder.write(b"G01 X1\n" * 1000)
        feeder.flush()
        deadline = time.time() + 30
        while not [f for f in self.files() if f.endswith(".tmp")] and time.time() < deadline:
            time.sleep(0.01)
        self.assertTrue([f for f in self.files() if f.endswith(".tmp")])
        return process, feeder


class ManyFiles(ToolTest):
    def test_many_files_named_by_the_rule_and_back(self):
        programs = {"a.nc": b"G01 X1\n", "b.ngc": b"G02 X2 R1\n", "c": b"%\nM30\n%\n"}
        for name, data in programs.items():
            write(self.path(name), data)
        os.mkdir(self.path("enc"))
        os.mkdir(self.path("plain"))
        self.assert_success(self.run_tool("encode", "--output-dir", "enc", *programs, key=KEY))
        self.assertEqual(self.files("enc"), ["a.nc.enc", "b.ngc.enc", "c.enc"])
        os.rename(self.path("enc", "c.enc"), self.path("enc", "c.ENC"))
        encrypted = [os.path.join("enc", name) for name in self.files("enc")]
        self.assert_success(self.run_tool("decode", "-o", "plain", *encrypted, key=KEY))
        self.assertEqual(self.files("plain"), sorted(programs))
        for name, data in programs.items():
            self.assertEqual(read(self.path("plain", name)), data)

    def test_each_failure_has_its_line_and_the_others_are_done(self):
        write(self.path("good.nc"), b"G01 X1\n")
        write(self.path("odd.enc"), b"1234567")
        os.mkdir(self.path("out"))
        write(self.path("out", "taken.nc"), b"precious")
        self.encrypt(b"G01 X1\n", "good.enc")
        self.encrypt(b"G00 Z5\n", "taken.nc.enc")
        result = self.run_tool("decode", "-o", "out", "good.enc", "missing.enc", "odd.enc",
                               "good.nc", "taken.nc.enc", key=KEY)
        self.assertEqual(result.code, 1)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 4, result.stderr)
        for name, fragment in [("missing.enc", NO_SUCH_FILE), ("odd.enc", "not a multiple of 8"),
                               ("good.nc", "does not end in .enc"),
                               ("taken.nc.enc", "exists; --force")]:
            self.assertTrue(any(name in line and re.search(fragment, line) for line in lines),
                            lines)
        self.assertEqual(self.files("out"), ["good", "taken.nc"])
        self.assertEqual(read(self.path("out", "good")), b"G01 X1\n")
        self.assertEqual(read(self.path("out", "taken.nc")), b"precious")

    def test_an_output_that_is_an_input_is_refused_before_anything_is_written(self):
        """Before the mend encode -f -o D D/job D/job.enc wrote D/job.enc before reading it,
        with status 0."""
        os.mkdir(self.path("D"))
        write(self.path("D", "job"), b"G01 X1\n")
        self.encrypt(b"G00 Z5\n", os.path.join("D", "job.enc"))
        self.encrypt(b"G02 X2 R1\n", os.path.join("D", "a.enc.enc"))
        self.encrypt(b"G03 X3 R1\n", os.path.join("D", "a.enc"))
        # The tool joins DIR and a name with its system's separator.
        output = ("D\\%s" if ON_WINDOWS else "D/%s")
        rows = [
            (["encode", "-f", "-o", "D", os.path.join("D", "job"), os.path.join("D", "job.enc")],
             output % "job.enc"),
            (["decode", "-f", "-o", "D", os.path.join("D", "a.enc.enc"),
              os.path.join("D", "a.enc")], output % "a.enc"),
        ]
        for args, replaced in rows:
            with self.subTest(args=args):
                before = {name: read(self.path("D", name)) for name in self.files("D")}
                result = self.run_tool(*args, key=KEY)
                self.assert_failure(result, 1, "its output '%s' is also an input of this run; "
                                    "nothing was written" % replaced)
                self.assertEqual({name: read(self.path("D", name)) for name in self.files("D")},
                                 before)

    @unittest.skipUnless(LINUX, "a FIFO")
    def test_a_fifo_of_the_operators_is_read_once(self):
        """The look for outputs that are inputs must not open a FIFO: its writer would be cut
        off before the encode reads it."""
        data = text_bytes(1 << 20, 6)
        os.mkfifo(self.path("part.nc"))
        os.mkdir(self.path("out"))
        writer = threading.Thread(target=lambda: write(self.path("part.nc"), data))
        writer.start()
        result = self.run_tool("encode", "-o", "out", "part.nc", key=KEY, timeout=60)
        writer.join(timeout=60)
        self.assert_success(result)
        self.assertEqual(self.run_tool("decode", os.path.join("out", "part.nc.enc"),
                                       key=KEY).stdout, data)

    def test_two_inputs_of_one_name_do_not_overwrite_each_other(self):
        os.makedirs(self.path("x"))
        os.makedirs(self.path("y"))
        os.makedirs(self.path("out"))
        write(self.path("x", "p.nc"), b"G01 X1\n")
        write(self.path("y", "p.nc"), b"G01 Y2\n")
        result = self.run_tool("encode", "-f", "-o", "out", os.path.join("x", "p.nc"),
                               os.path.join("y", "p.nc"), key=KEY)
        self.assert_failure(result, 1, "another input already went to")
        self.assertEqual(self.run_tool("decode", os.path.join("out", "p.nc.enc"), key=KEY).stdout,
                         b"G01 X1\n")

    def test_an_output_folder_that_is_not_there(self):
        write(self.path("a.nc"), b"G01\n")
        result = self.run_tool("encode", "-o", "none", "a.nc", key=KEY)
        self.assert_failure(result, 1, "--output-dir 'none' is not a folder")


class EmptyPrograms(ToolTest):
    """Any key decrypts an empty file, to nothing, and an empty program is what a failed pipe
    in front of encode gives. Before the mend another user's empty flange.enc replaced root's
    program with nothing, and a re-keying pipe under a mistyped old key left the file empty,
    each with status 0."""

    program = b"O0042\nG01 X1 Y2\nM30\n"

    def test_decode_refuses_an_empty_file_unless_binary(self):
        write(self.path("flange.enc"), b"")
        os.mkdir(self.path("plain"))
        write(self.path("plain", "flange"), self.program)
        write(self.path("flange.nc"), self.program)
        rows = [
            (["decode", "-f", "flange.enc", "flange.nc"], None),
            (["decode", "-f", "-o", "plain", "flange.enc"], None),
            (["decode", "flange.enc"], None),
            (["decode", "-f", "-", "flange.nc"], b""),
        ]
        for args, given in rows:
            with self.subTest(args=args):
                result = self.run_tool(*args, key=KEY, stdin=given)
                self.assert_failure(result, 1, "it is empty, which decrypts under any key; "
                                    "--binary decodes it all the same")
                self.assertEqual(result.stdout, b"")
                self.assertEqual(read(self.path("plain", "flange")), self.program)
                self.assertEqual(read(self.path("flange.nc")), self.program)
        result = self.run_tool("decode", "--binary", "flange.enc", key=KEY)
        self.assert_success(result)
        self.assertEqual(result.stdout, b"")

    def test_an_empty_program_replaces_no_program(self):
        self.encrypt(self.program, "f.enc")
        encrypted = read(self.path("f.enc"))
        write(self.path("empty.nc"), b"")
        for args, given in ((["encode", "-f", "empty.nc", "f.enc"], None),
                            (["encode", "-f", "-", "f.enc"], b"")):
            with self.subTest(args=args):
                result = self.run_tool(*args, key=KEY, stdin=given)
                self.assert_failure(result, 1, "the program is empty, and 'f.enc' is not; "
                                    "--allow-empty lets an empty program replace it")
                self.assertEqual(read(self.path("f.enc")), encrypted)
                self.assertEqual(self.files(), ["empty.nc", "f.enc"])
        self.assert_success(self.run_tool("encode", "empty.nc", "new.enc", key=KEY))
        self.assert_success(self.run_tool("encode", "-f", "--allow-empty", "empty.nc", "f.enc",
                                          key=KEY))
        self.assertEqual(read(self.path("f.enc")), b"")

    @unittest.skipUnless(LINUX, "a shell's pipe")
    def test_a_rekeying_pipe_under_a_mistyped_key_keeps_the_file(self):
        self.encrypt(self.program, "f.enc")
        encrypted = read(self.path("f.enc"))
        write_key(self.path("old.key"), b"the old key, mistyped")
        write_key(self.path("new.key"), b"the new key")
        result = self.start(["sh", "-c", '"$0" decode --key-file old.key f.enc | '
                                         '"$0" encode -f --key-file new.key - f.enc', PROGRAM],
                            self.environment(), None)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(NOT_A_PROGRAM.encode(), result.stderr)
        self.assertIn(b"the program is empty", result.stderr)
        self.assertEqual(read(self.path("f.enc")), encrypted)


@unittest.skipUnless(LINUX, "core files and /proc")
class Secrets(ToolTest):
    """Before the mend a Ctrl-\\ under ulimit -c unlimited left a core file holding the key and
    the plaintext, and the process kept a second copy of the key in its environment, which
    /proc/PID/environ shows to every process of its user."""

    def waiting_decode(self):
        """A decode with the key in its environment, waiting for standard input, with no
        limit on core files."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, write_end)

        def unlimited():
            resource.setrlimit(resource.RLIMIT_CORE,
                               (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

        process = subprocess.Popen([PROGRAM, "decode", "-", "out.nc"], cwd=self.folder,
                                   env=self.environment(KEY), stdin=read_end,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   preexec_fn=unlimited)
        os.close(read_end)
        self.addCleanup(process.kill)
        # It is reading once the private file for what it reads is open.
        deadline = time.time() + 30
        while time.time() < deadline:
            if any(name.endswith("(deleted)") for name in open_files(process.pid)):
                break
            time.sleep(0.01)
        return process

    @staticmethod
    def copies_in_memory(pid, secret):
        count = 0
        with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb") as memory:
            for line in maps:
                span, permissions = line.split()[:2]
                start, end = (int(n, 16) for n in span.split("-"))
                # Readable, and not a sanitizer's shadow of the whole address space.
                if permissions[0] != "r" or end - start > 64 << 20 or "[v" in line:
                    continue
                try:
                    memory.seek(start)
                    count += memory.read(end - start).count(secret)
                except OSError:
                    pass
        return count

    def test_no_core_and_one_copy_of_the_key(self):
        process = self.waiting_decode()
        with open("/proc/%d/limits" % process.pid) as limits:
            [core] = [line.split()[4:6] for line in limits if line.startswith("Max core")]
        self.assertEqual(core, ["0", "0"])
        if os.geteuid() == 0:
            # A sanitizer's runtime reads the environment from /proc into a buffer of its own
            # before the program starts: that copy is the sanitizer's.
            with open("/proc/%d/maps" % process.pid) as maps:
                sanitized = re.search(r"lib[at]san\.so", maps.read()) is not None
            self.assertEqual(self.copies_in_memory(process.pid, KEY.encode()), 1 + sanitized)
        process.send_signal(signal.SIGQUIT)
        process.wait(timeout=30)
        self.assertEqual(process.returncode, -signal.SIGQUIT)
        with open("/proc/sys/kernel/core_pattern") as pattern:
            if not pattern.read().startswith("|"):
                self.assertEqual([f for f in self.files() if f.startswith("core")], [])


@unittest.skipUnless(LINUX, "PATH_MAX")
class LongPaths(ToolTest):
    """Past PATH_MAX the checks of OUT went by a name that the system refused: before the mend
    decode -f --key-file LONG/k p.enc LONG/k replaced the key with plaintext, status 0, and an
    encode of LONG/in.nc was refused as changed while it was read."""

    def long_folder(self):
        """A folder whose path from here is longer than PATH_MAX, and a descriptor of it."""
        part = "d" * 200
        at = os.open(self.folder, os.O_RDONLY)
        path = []
        while len("/".join(path)) <= 4096:
            os.mkdir(part, dir_fd=at)
            deeper = os.open(part, os.O_RDONLY, dir_fd=at)
            os.close(at)
            at = deeper
            path.append(part)
        self.addCleanup(os.close, at)
        return "/".join(path), at

    def test_the_checks_of_out_hold_past_path_max(self):
        folder, at = self.long_folder()

        def put(name, data, mode=0o600):
            fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode, dir_fd=at)
            os.write(fd, data)
            os.close(fd)

        def get(name):
            fd = os.open(name, os.O_RDONLY, dir_fd=at)
            try:
                return os.read(fd, 1 << 20)
            finally:
                os.close(fd)

        program = b"G01 X1\nM30\n"
        put("k", KEY.encode())
        put("in.nc", program, 0o644)
        self.encrypt(program, "p.enc")
        result = self.run_tool("decode", "-f", "--key-file", folder + "/k", "p.enc", folder + "/k")
        self.assert_failure(result, 1, "OUT is the key file")
        self.assertEqual(get("k"), KEY.encode())
        result = self.run_tool("encode", "-f", folder + "/in.nc", folder + "/in.nc", key=KEY)
        self.assert_failure(result, 1, "IN and OUT are the same file")
        self.assertEqual(get("in.nc"), program)
        self.assert_success(self.run_tool("encode", folder + "/in.nc", "out.enc", key=KEY))
        self.assertEqual(self.run_tool("decode", "out.enc", key=KEY).stdout, program)


class WrongKey(ToolTest):
    """The format cannot tell a wrong key; the tool must, for the shop's kinds of programs."""

    keys_per_program = 4 if EMULATOR else 25

    def test_every_sample_program_passes_and_wrong_keys_never_do(self):
        programs = sample_programs()
        os.mkdir(self.path("plain"))
        os.mkdir(self.path("enc"))
        os.mkdir(self.path("out"))
        for name, data in programs.items():
            write(self.path("plain", name), data)
        self.assert_success(self.run_tool("encode", "-o", "enc", *[
            os.path.join("plain", name) for name in programs], key=KEY))
        encrypted = [os.path.join("enc", name) for name in self.files("enc")]
        self.assert_success(self.run_tool("decode", "-o", "out", *encrypted, key=KEY))
        for name, data in programs.items():
            self.assertEqual(read(self.path("out", name)), as_decoded(data))
        shutil.rmtree(self.path("out"))
        os.mkdir(self.path("out"))
        for attempt in range(self.keys_per_program):
            wrong = "wrong key %d" % attempt
            result = self.run_tool("decode", "-o", "out", *encrypted, key=wrong)
            self.assertEqual(result.code, 1)
            self.assertEqual(result.stderr.count(NOT_A_PROGRAM), len(programs), result.stderr)
            self.assertEqual(result.stderr.count(BOTH_CAUSES), len(programs), result.stderr)
            self.assertEqual(self.files("out"), [])

    def test_a_window_under_a_wrong_key_is_refused_too(self):
        self.encrypt(text_bytes(5000, 1), "in.enc")
        for args in (["--offset", "100", "--length", "5"], ["--length", "3"],
                     ["--offset", "4990"]):
            with self.subTest(args=args):
                result = self.run_tool("decode", *args, "in.enc", key="not the key")
                self.assert_failure(result, 1, NOT_A_PROGRAM)
                self.assertEqual(result.stdout, b"")
                self.assert_success(self.run_tool("decode", *args, "in.enc", key=KEY))

    def test_a_sparse_file_is_refused_at_its_first_blocks(self):
        """Before the mend the check read a sparse 2 GiB file to its end (14.6 s) before it
        refused it; the filter's progress shows how far the check read."""
        with open(self.path("sparse.enc"), "wb") as f:
            f.truncate(64 << 20)
        result = self.run_tool("decode", "sparse.enc", key=KEY, env={"AXIS_PROGRESS_BAR": "1"})
        self.assertEqual(result.code, 1, result.shown())
        self.assertIn(NOT_A_PROGRAM, result.stderr)
        progress = [int(n) for n in re.findall(r"^FILTER_PROGRESS=(\d+)$", result.stderr, re.M)]
        self.assertEqual(max(progress), 0, progress)

    def test_binary_decrypts_anything_and_sizes_must_be_whole_blocks(self):
        data = nonzero_bytes(999, 2)
        self.encrypt(data, "in.enc")
        self.assert_failure(self.run_tool("decode", "in.enc", key=KEY), 1, NOT_A_PROGRAM)
        self.assertEqual(self.run_tool("decode", "--binary", "in.enc", key=KEY).stdout, data)
        for size in (1, 7, 9, 1001):
            with self.subTest(size=size):
                write(self.path("odd.enc"), b"\1" * size)
                result = self.run_tool("decode", "--binary", "odd.enc", "odd.nc", key=KEY)
                self.assert_failure(result, 1, "not a file written by this library: its size, "
                                    "%d bytes, is not a multiple of 8" % size)
                self.assertNotIn("odd.nc", self.files())


LINUXCNC_FILTER = re.compile(r"^FILTER_PROGRESS=(\d*)$")


@unittest.skipUnless(LINUX, "LinuxCNC runs on Linux")
class LinuxCncFilter(ToolTest):
    """The program filter of LinuxCNC's GUIs: sh -c "<filter> '<file>'", standard input a
    closed pipe, standard output the program, FILTER_PROGRESS=N lines on standard error."""

    def filter(self, command, program_path):
        # As AXIS and the other GUIs start and read a filter.
        quoted = program_path.replace("'", "'\\''")
        env = self.environment(extra={"AXIS_PROGRESS_BAR": "1"})
        with open(self.path("filtered.ngc"), "wb") as out:
            process = subprocess.Popen(["sh", "-c", "%s '%s'" % (command, quoted)],
                                       stdin=subprocess.PIPE, stdout=out,
                                       stderr=subprocess.PIPE, env=env, cwd=self.folder)
            process.stdin.close()
            progress, other = [], []
            for line in process.stderr:
                decoded = line.decode()  # strict UTF-8, as the GUIs decode it
                found = LINUXCNC_FILTER.match(decoded)
                if found:
                    progress.append(int(found.group(1)))
                else:
                    other.append(decoded)
            process.wait(timeout=120)
            process.stderr.close()
        return process.returncode, progress, other

    def test_a_program_goes_through_with_its_progress(self):
        write_key(self.path("shop.key"), KEY.encode() + b"\n")
        command = "%s decode --key-file %s" % (PROGRAM, self.path("shop.key"))
        for data in (read(os.path.join(DATA, "sample_program.nc")), text_bytes(3 << 20, 8)):
            with self.subTest(size=len(data)):
                self.encrypt(data, "it's a part.enc")
                code, progress, other = self.filter(command, self.path("it's a part.enc"))
                self.assertEqual((code, other), (0, []))
                self.assertEqual(read(self.path("filtered.ngc")), data)
                self.assertEqual(progress[-1], 100)
                self.assertEqual(progress, sorted(set(progress)))
        # Any key decrypts an empty file: the GUI is told, rather than given an empty program.
        self.encrypt(b"", "it's a part.enc")
        code, progress, other = self.filter(command, self.path("it's a part.enc"))
        self.assertEqual(code, 1)
        self.assertEqual(len(other), 1, other)
        self.assertIn("it is empty, which decrypts under any key", other[0])
        self.assertEqual(read(self.path("filtered.ngc")), b"")

    def test_a_wrong_key_fails_the_filter_with_a_readable_message(self):
        write_key(self.path("shop.key"), b"not the key\n")
        self.encrypt(b"G01 X1 Y1\nG01 X2 Y2\nM2\n", "caf\xe9 part.enc".encode("latin-1")
                     .decode("utf-8", "surrogateescape"))
        command = "%s decode --key-file %s" % (PROGRAM, self.path("shop.key"))
        code, progress, other = self.filter(command, os.fsdecode(
            os.path.join(self.folder.encode(), b"caf\xe9 part.enc")))
        self.assertEqual(code, 1)
        self.assertEqual(len(other), 1, other)
        for fragment in (NOT_A_PROGRAM, BOTH_CAUSES, "--binary decrypts it all the same"):
            self.assertIn(fragment, other[0])
        self.assertIn("caf\\xE9 part.enc", other[0])
        self.assertEqual(read(self.path("filtered.ngc")), b"")

    def test_with_linuxcncs_own_filter_code(self):
        """The filter function of LinuxCNC's AXIS, taken from its own file where it is there
        (VARNELCRYPT_LINUXCNC_ROOT names an unpacked linuxcnc-uspace package)."""
        import ast
        import types
        root = os.environ.get("VARNELCRYPT_LINUXCNC_ROOT", "/")
        axis = os.path.join(root, "usr", "bin", "axis")
        if not os.path.exists(axis):
            self.skipTest("LinuxCNC's AXIS is not installed (linuxcnc-uspace)")
        with open(axis, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        wanted = [node for node in tree.body
                  if (isinstance(node, ast.FunctionDef) and node.name == "filter_program") or
                  (isinstance(node, ast.Assign) and
                   any(getattr(t, "id", "") == "progress_re" for t in node.targets))]
        self.assertEqual(len(wanted), 2)
        seen = []

        class Progress:
            def __init__(self, phases, total):
                pass

            def set_text(self, text):
                pass

            def update(self, count, *args):
                seen.append(count)

            def done(self):
                pass

        namespace = {"os": os, "re": re, "select": select, "sys": sys, "Progress": Progress,
                     "_": lambda text: text, "t": types.SimpleNamespace(update=lambda: None)}
        exec(compile(ast.Module(body=wanted, type_ignores=[]), axis, "exec"), namespace)
        write_key(self.path("shop.key"), KEY.encode() + b"\n")
        data = text_bytes(1 << 20, 4)
        self.encrypt(data, "part.enc")
        command = "%s decode --key-file %s" % (PROGRAM, self.path("shop.key"))
        code, stderr = namespace["filter_program"](command, self.path("part.enc"),
                                                   self.path("filtered.ngc"))
        # Every line matched AXIS's own pattern: any other would be in stderr. AXIS stops
        # updating its bar once the filter has ended, so the last lines may not reach seen.
        self.assertEqual((code, stderr), (0, ""))
        self.assertEqual(read(self.path("filtered.ngc")), data)
        self.assertEqual(seen, sorted(seen))
        self.assertTrue(all(0 <= n <= 100 for n in seen), seen)
        write_key(self.path("shop.key"), b"not the key\n")
        code, stderr = namespace["filter_program"](command, self.path("part.enc"),
                                                   self.path("filtered.ngc"))
        self.assertEqual(code, 1)
        self.assertIn(NOT_A_PROGRAM, stderr)

    def test_linuxcncs_sample_programs_pass_where_they_are_installed(self):
        root = os.environ.get("VARNELCRYPT_LINUXCNC_ROOT", "/")
        samples = os.path.join(root, "usr", "share", "linuxcnc", "ncfiles")
        if not os.path.isdir(samples):
            self.skipTest("LinuxCNC's sample programs are not installed (linuxcnc-uspace)")
        names = []
        for folder, _, files in os.walk(samples):
            names += [os.path.join(folder, f) for f in files if f.endswith(".ngc")]
        for folder in ("plain", "enc", "out"):
            os.mkdir(self.path(folder))
        # Several folders hold programs of one name.
        plain = {"%03d-%s" % (i, os.path.basename(n)): read(n) for i, n in enumerate(names)}
        for name, data in plain.items():
            write(self.path("plain", name), data)
        self.assert_success(self.run_tool("encode", "-o", "enc", *[
            os.path.join("plain", name) for name in plain], key=KEY))
        encrypted = [os.path.join("enc", f) for f in self.files("enc")]
        result = self.run_tool("decode", "-o", "out", *encrypted, key=KEY)
        self.assert_success(result)
        for name, data in plain.items():
            self.assertEqual(read(self.path("out", name)), as_decoded(data))


@unittest.skipUnless(LINUX, "a Linux terminal")
class Terminal(ToolTest):
    """The program with a pseudo-terminal for standard input and error."""

    def spawn(self, *args, env_key=None, stdout=subprocess.PIPE):
        import pty

        master, slave = pty.openpty()
        env = self.environment(env_key)
        process = subprocess.Popen([PROGRAM] + list(args), cwd=self.folder, env=env,
                                   stdin=slave, stdout=stdout, stderr=slave,
                                   start_new_session=True)
        os.close(slave)
        self.addCleanup(os.close, master)
        return process, master

    def read_until(self, master, wanted, seen, timeout=30, after=0):
        deadline = time.time() + timeout
        while wanted not in seen[after:] and time.time() < deadline:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        return seen

    def finish(self, process, master, seen):
        stdout = process.stdout.read() if process.stdout else b""
        if process.stdout:
            process.stdout.close()
        process.wait(timeout=60)
        seen = self.read_until(master, b"\0", seen, timeout=1)
        return process.returncode, stdout, seen

    def type_keys(self, master, keys, seen=b""):
        """Types each text once its prompt has come, after the previous one: the terminal's
        input typed ahead is flushed when the tool hides the typing."""
        done = 0
        for prompt, typed in keys:
            seen = self.read_until(master, prompt, seen, after=done)
            self.assertIn(prompt, seen[done:], seen)
            done = seen.index(prompt, done) + len(prompt)
            if typed:
                time.sleep(0.05)
                os.write(master, typed)
        return seen

    def test_a_typed_key_is_not_shown_and_encode_asks_twice(self):
        write(self.path("in.nc"), read(os.path.join(DATA, "sample_program.nc")))
        process, master = self.spawn("encode", "in.nc", "out.enc")
        seen = self.type_keys(master, [(b"Key (typing is not shown): ", KEY.encode() + b"\n"),
                                       (b"Same key again: ", KEY.encode() + b"\n")])
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertNotIn(KEY.encode(), seen)
        self.assert_success(self.run_tool("encode", "in.nc", "expected.enc", key=KEY))
        self.assertEqual(read(self.path("out.enc")), read(self.path("expected.enc")))

        process, master = self.spawn("decode", "out.enc")
        seen = self.type_keys(master, [(b"Key (typing is not shown): ", KEY.encode() + b"\n")])
        code, stdout, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertNotIn(b"Same key again", seen)
        self.assertNotIn(KEY.encode(), seen)
        self.assertEqual(stdout, read(self.path("in.nc")))

    def test_a_mistyped_confirmation_asks_again_three_times_at_most(self):
        write(self.path("in.nc"), b"G01\n")
        key = KEY.encode() + b"\n"
        typo = KEY.encode() + b"x\n"
        first = b"Key (typing is not shown): "
        again = b"Same key again: "
        process, master = self.spawn("encode", "in.nc", "out.enc")
        seen = self.type_keys(master, [(first, key), (again, typo), (b"type it again", b""),
                                       (first, key), (again, key)])
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertEqual(seen.count(b"the two keys typed differ"), 1)
        self.assertIn("out.enc", self.files())

        process, master = self.spawn("encode", "in.nc", "out2.enc")
        seen = self.type_keys(master, [(first, key), (again, typo)] * 3)
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 2, seen)
        self.assertEqual(seen.count(b"the two keys typed differ"), 3)
        self.assertNotIn("out2.enc", self.files())

    def test_the_length_is_checked_before_the_confirmation(self):
        write(self.path("in.nc"), b"G01\n")
        first = b"Key (typing is not shown): "
        process, master = self.spawn("encode", "in.nc", "out.enc")
        seen = self.type_keys(master, [(first, b"k" * 60 + b"\n"), (b"60 bytes long", b""),
                                       (first, KEY.encode() + b"\n"),
                                       (b"Same key again: ", KEY.encode() + b"\n")])
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertEqual(seen.count(b"Same key again"), 1)

    def test_enter_alone_and_the_end_of_input_end_alike(self):
        write(self.path("in.nc"), b"G01\n")
        for typed in (b"\n", b"\x04"):
            with self.subTest(typed=typed):
                process, master = self.spawn("encode", "in.nc", "out.enc")
                seen = self.type_keys(master, [(b"Key (typing is not shown): ", typed)])
                code, _, seen = self.finish(process, master, seen)
                self.assertEqual(code, 2, seen)
                self.assertIn(b"no key was typed", seen)
                self.assertEqual(self.files(), ["in.nc"])

    def test_many_files_ask_for_the_key_once(self):
        for name in ("a.nc", "b.nc", "c.nc"):
            write(self.path(name), b"G01 X1\n")
        os.mkdir(self.path("enc"))
        process, master = self.spawn("encode", "-o", "enc", "a.nc", "b.nc", "c.nc")
        seen = self.type_keys(master, [(b"Key (typing is not shown): ", KEY.encode() + b"\n"),
                                       (b"Same key again: ", KEY.encode() + b"\n")])
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertEqual(seen.count(b"Key (typing"), 1)
        self.assertEqual(self.files("enc"), ["a.nc.enc", "b.nc.enc", "c.nc.enc"])

    def test_the_bar_on_a_terminal_and_when_it_stays_away(self):
        data = text_bytes(5 << 20, 4)
        write(self.path("big.nc"), data)
        # The rate and the time left come once half a second has passed.
        bar = rb"\r%s '%s' \[#{20}\] 100%% 5\.0 of 5\.0 MiB(, \d+\.\d MiB/s, \d+:\d\d left)? *\r\n"
        rows = [
            (["encode", "big.nc", "big.enc"], b"encode", b"big.nc", True),
            (["decode", "big.enc", "big.out"], b"decode", b"big.enc", True),
            (["decode", "-f", "-q", "big.enc", "big.out"], b"decode", b"big.enc", False),
            (["decode", "big.enc"], b"decode", b"big.enc", False),  # to a pager: no bar over it
            (["decode", "--progress", "big.enc"], b"decode", b"big.enc", True),
            (["encode", "-q", "-f", "big.nc", "big.enc"], b"encode", b"big.nc", False),
        ]
        for args, label, name, shown in rows:
            with self.subTest(args=args):
                process, master = self.spawn(*args, env_key=KEY)
                code, stdout, seen = self.finish(process, master, b"")
                self.assertEqual(code, 0, seen)
                if shown:
                    self.assertRegex(seen, bar % (label, name))
                else:
                    self.assertEqual(seen, b"")
        self.assertEqual(read(self.path("big.out")), data)

    def test_many_files_say_which_of_how_many_and_end_with_a_count(self):
        for name in ("a", "b", "c", "d"):
            write(self.path(name + ".nc"), text_bytes(3000, ord(name)))
            self.encrypt(read(self.path(name + ".nc")), name + ".enc")
        self.encrypt(b"G01 X1\n", "d.enc", key="another key")
        os.mkdir(self.path("out"))
        write(self.path("out", "b"), b"newer than b.enc")
        later = time.time() + 60
        os.utime(self.path("out", "b"), (later, later))
        names = ["a.enc", "b.enc", "missing.enc", "c.enc", "d.enc"]
        process, master = self.spawn("decode", "-u", "-o", "out", *names, env_key=KEY)
        code, _, seen = self.finish(process, master, b"")
        self.assertEqual(code, 1, seen)
        for done in (b"\rdecode 1 of 5 'a.enc' [", b"\rdecode 4 of 5 'c.enc' ["):
            self.assertIn(done, seen)
        # Each failure on a line of its own, whenever it comes.
        for failed in (b"missing.enc", b"d.enc"):
            self.assertIn(b"\r\nvarnelcrypt: decoding '%s' into " % failed, seen)
        self.assertTrue(seen.endswith(b"varnelcrypt: decode: 5 files: 2 done, 1 skipped, "
                                      b"2 failed\r\n"), seen)
        # Quiet: the failure alone.
        shutil.rmtree(self.path("out"))
        os.mkdir(self.path("out"))
        process, master = self.spawn("decode", "-q", "-o", "out", *names, env_key=KEY)
        code, _, seen = self.finish(process, master, b"")
        self.assertEqual(code, 1, seen)
        self.assertEqual(seen.count(b"\n"), 2, seen)
        self.assertTrue(seen.startswith(b"varnelcrypt: decoding 'missing.enc'"), seen)

    def test_slow_work_shows_its_rate_and_the_time_left(self):
        data = text_bytes(8 << 20, 5)
        self.encrypt(data, "big.enc")
        process, master = self.spawn("decode", "--progress", "big.enc", env_key=KEY)
        got = b""
        # Read slowly, so that the decode waits for its reader.
        while True:
            chunk = process.stdout.read(256 << 10)
            if not chunk:
                break
            got += chunk
            time.sleep(0.1)
        code, _, seen = self.finish(process, master, b"")
        self.assertEqual(code, 0, seen)
        self.assertEqual(got, data)
        self.assertRegex(seen, rb"\rdecode 'big\.enc' \[#*\.*\] \d+% \d+\.\d of 8\.0 MiB, "
                               rb"\d+\.\d MiB/s, \d+:\d\d left")

    def test_rekey_asks_the_old_key_once_and_the_new_one_twice(self):
        self.encrypt(b"G01 X1\nM30\n", "part.enc")
        process, master = self.spawn("rekey", "part.enc")
        seen = self.type_keys(master, [(b"Old key (typing is not shown): ", KEY.encode() + b"\n"),
                                       (b"New key (typing is not shown): ", b"new one\n"),
                                       (b"Same new key again: ", b"new one\n")])
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertNotIn(b"new one", seen)
        self.assertEqual(self.run_tool("decode", "part.enc", key="new one",
                                       secrets=("new one",)).stdout, b"G01 X1\nM30\n")

    def test_small_work_shows_no_bar(self):
        write(self.path("in.nc"), b"G01\n")
        process, master = self.spawn("encode", "in.nc", "out.enc", env_key=KEY)
        code, _, seen = self.finish(process, master, b"")
        self.assertEqual(code, 0)
        self.assertEqual(seen, b"")


def library_version():
    """The fixed file version from its one home, as get_version spells it."""
    with open(os.path.join(ROOT, "src", "api", "library_version.h")) as f:
        found = re.search(r"#define VARNEL_FILE_VERSION (\d+), (\d+), (\d+), (\d+)", f.read())
    return ".".join(found.groups())


class Version(ToolTest):
    def test_the_version_is_the_librarys_own(self):
        result = self.run_tool("version")
        self.assert_success(result)
        self.assertEqual(result.text, library_version() + "\n")
        self.assertEqual(result.stderr, "")

    def test_version_option_names_the_tool_the_library_and_its_file(self):
        result = self.run_tool("--version")
        self.assert_success(result)
        lines = result.text.splitlines()
        self.assertRegex(lines[0], r"^varnelcrypt \d+\.\d+\.\d+$")
        self.assertTrue(lines[1].startswith("library %s, loaded from '" % library_version()))
        loaded = lines[1].split("'")[1]
        library_file = "VarnelEncrypt.dll" if ON_WINDOWS else "libVarnelEncrypt.so"
        self.assertTrue(loaded.endswith(library_file), loaded)
        if not EMULATOR:
            self.assertTrue(os.path.samefile(loaded, os.path.join(os.path.dirname(PROGRAM),
                                                                  library_file)))

    @unittest.skipUnless(LINUX and os.environ.get("VARNEL_WINE_BUILD_DIR"), "a Linux build tree")
    def test_the_installed_tool_finds_the_installed_library(self):
        prefix = self.path("prefix")
        subprocess.run(["cmake", "--install", os.environ["VARNEL_WINE_BUILD_DIR"], "--prefix",
                        prefix], check=True, stdout=subprocess.DEVNULL, timeout=120)
        moved = self.path("moved")
        shutil.move(prefix, moved)  # relative to itself: the prefix may move
        tool = os.path.join(moved, "bin", "varnelcrypt")
        env = self.environment()
        env.pop("LD_LIBRARY_PATH", None)
        completed = subprocess.run([tool, "--version"], capture_output=True, env=env,
                                   cwd=self.folder, timeout=60)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        loaded = completed.stdout.decode().splitlines()[1].split("'")[1]
        self.assertEqual(os.path.realpath(loaded),
                         os.path.realpath(os.path.join(moved, "lib", "libVarnelEncrypt.so")))


if __name__ == "__main__":
    unittest.main()
