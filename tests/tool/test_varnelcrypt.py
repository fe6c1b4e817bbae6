"""varnelcrypt run as a process, the way an operator runs it.

VARNELCRYPT_PROGRAM names the built program; VARNELCRYPT_EMULATOR, when set, runs it (Wine
for the Windows builds). Every run is made with relative paths inside a scratch folder, so
that the same names reach a Linux and a Windows program.
"""

import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = os.path.abspath(os.environ["VARNELCRYPT_PROGRAM"])
EMULATOR = os.environ.get("VARNELCRYPT_EMULATOR", "")
ON_WINDOWS = PROGRAM.lower().endswith(".exe")
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DATA = os.path.join(ROOT, "tests", "data")

KEY = "Tool-Test-Key:7f3a9c"  # checked never to appear in any output
FIXTURE_KEY = "fixture key 1"  # the key sample_program.enc was written under


def padded(data):
    return data + b"\0" * (-len(data) % 8)


def nonzero_bytes(size, seed):
    # No zero byte: none can be mistaken for padding.
    return random.Random(seed).randbytes(size).replace(b"\0", b"\1")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def setUpModule():
    """Under Wine, the first starts of a program in a new session can end at once, with status
    0 and no output, before the program runs. A run that does nothing would pass for a quiet
    success here, so the module waits until the tool answers before its tests start."""
    if not EMULATOR:
        return
    for _ in range(5):
        with tempfile.TemporaryFile() as out:
            subprocess.run([EMULATOR, PROGRAM, "--help"], stdin=subprocess.DEVNULL, stdout=out,
                           stderr=subprocess.DEVNULL, timeout=120)
            out.seek(0)
            if b"Usage: varnelcrypt" in out.read():
                return
    raise RuntimeError("varnelcrypt never answered under Wine")


class Result:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout
        # Windows programs end their messages with CR LF.
        self.stderr = completed.stderr.decode("latin-1").replace("\r\n", "\n")

    @property
    def text(self):
        return self.stdout.decode("latin-1").replace("\r\n", "\n")


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="varnelcrypt-test-")
        self.addCleanup(shutil.rmtree, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def files(self):
        return sorted(os.listdir(self.folder))

    def command(self, args, program=PROGRAM):
        return ([EMULATOR] if EMULATOR else []) + [program] + list(args)

    def start(self, command, env):
        # Output goes to files, not pipes: under Wine the services that a program's start
        # brings up inherit its handles and would hold a pipe open long after the program ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            completed = subprocess.run(command, cwd=self.folder, env=env,
                                       stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                       timeout=120)
            out.seek(0)
            err.seek(0)
            completed.stdout = out.read()
            completed.stderr = err.read()
        return completed

    def run_tool(self, *args, key=None, secrets=(), program=PROGRAM):
        """Runs the program with the key (if any) in VARNELCRYPT_KEY and no terminal."""
        env = dict(os.environ)
        env.pop("VARNELCRYPT_KEY", None)
        if key is not None:
            env["VARNELCRYPT_KEY"] = key
        completed = self.start(self.command(args, program), env)
        # A Wine server ends as its last program does; a program that starts at that moment
        # loses its connection before it runs. That is Wine's, not the tool's: start it again.
        if EMULATOR and completed.stderr.startswith(b"wine client error"):
            completed = self.start(self.command(args, program), env)
        result = Result(completed)
        for secret in (KEY, FIXTURE_KEY) + tuple(secrets):
            self.assertNotIn(secret.encode(), completed.stdout, "a key reached standard output")
            self.assertNotIn(secret, result.stderr, "a key reached standard error")
        return result

    def assert_success(self, result):
        self.assertEqual(result.code, 0, result.stderr)

    def assert_failure(self, result, code, *fragments):
        self.assertEqual(result.code, code, result.stderr)
        for fragment in fragments:
            self.assertIn(fragment, result.stderr)
        self.assertTrue(result.stderr.startswith("varnelcrypt: "), result.stderr)

    def key_file(self, content, name="key.txt"):
        write(self.path(name), content)
        return name


class HelpAndUsage(ToolTest):
    def test_help_goes_to_standard_output_with_status_0(self):
        for args, usage in [(["--help"], "Usage: varnelcrypt COMMAND"),
                            (["-h"], "Usage: varnelcrypt COMMAND"),
                            (["encode", "--help"], "Usage: varnelcrypt encode"),
                            (["decode", "-h"], "Usage: varnelcrypt decode"),
                            (["line", "--help"], "Usage: varnelcrypt line"),
                            (["version", "--help"], "Usage: varnelcrypt version"),
                            (["decode", "x.enc", "--help"], "Usage: varnelcrypt decode")]:
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assert_success(result)
                self.assertIn(usage, result.text)
                self.assertIn("Exit status", result.text)
                self.assertEqual(result.stderr, "")
        general = self.run_tool("--help").text
        for name in ("encode", "decode", "line", "version"):
            self.assertIn("varnelcrypt " + name, general)
        self.assertIn("VARNELCRYPT_KEY", self.run_tool("encode", "--help").text)

    def test_bad_usage_ends_with_status_2_and_changes_nothing(self):
        write(self.path("in.nc"), b"G01\n")
        rows = [
            ([], "missing command"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["--frob"], "unrecognized option '--frob'"),
            (["encode"], "missing operand"),
            (["encode", "in.nc"], "wrong number of operands"),
            (["encode", "in.nc", "a", "b"], "wrong number of operands"),
            (["encode", "--keep-padding", "in.nc", "out.enc"], "unrecognized option '--keep-padding'"),
            (["encode", "-x", "in.nc", "out.enc"], "invalid option -- 'x'"),
            (["encode", "--key-file=", "in.nc", "out.enc"], "--key-file: the file name is empty"),
            (["encode", "in.nc", "out.enc", "--key-file"], "option '--key-file' requires an argument"),
            (["decode"], "missing operand"),
            (["decode", "a", "b", "c"], "wrong number of operands"),
            (["decode", "--offset", "x", "in.enc"], "--offset: 'x' is not a number"),
            (["decode", "--offset=-1", "in.enc"], "--offset: '-1' is not a number"),
            (["decode", "--length", "2147483648", "in.enc"], "--length: '2147483648' is not"),
            (["decode", "--keep-padding=yes", "in.enc"], "doesn't allow an argument"),
            (["line"], "missing operand"),
            (["line", "zz"], "HEX must be pairs of hexadecimal digits"),
            (["line", "abc"], "HEX must be pairs of hexadecimal digits"),
            (["line", "0011"], "HEX holds 2 bytes"),
            (["line", "00" * 264], "HEX holds 264 bytes"),
            (["version", "extra"], "extra operand 'extra'"),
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
        for args in (["encode", "in.nc", "out.enc"], ["decode", "in.nc"], ["line", "00" * 8]):
            with self.subTest(command=args[0]):
                result = self.run_tool(*args, key="")  # an empty variable counts as unset
                self.assert_failure(result, 2, "no key given", "--key-file", "VARNELCRYPT_KEY",
                                    "prompt")
                self.assertEqual(self.files(), ["in.nc"])


class KeySources(ToolTest):
    def encrypted_with(self, key=None, key_file=None):
        args = ["encode"] + (["--key-file", key_file] if key_file else []) + ["in.nc", "out.enc"]
        self.assert_success(self.run_tool(*args, key=key))
        return read(self.path("out.enc"))

    def test_a_key_files_one_line_ending_is_not_part_of_the_key(self):
        write(self.path("in.nc"), read(os.path.join(DATA, "sample_program.nc")))
        rows = [
            (KEY.encode(), KEY),
            (KEY.encode() + b"\n", KEY),
            (KEY.encode() + b"\r\n", KEY),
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

    def test_unusable_key_files_are_refused(self):
        write(self.path("in.nc"), b"G01\n")
        for content, args, message in [
            (None, ["--key-file", "nothing.txt"], "cannot open the key file 'nothing.txt'"),
            (b"ab\0cd", ["--key-file", "key.txt"], "holds a zero byte"),
        ]:
            with self.subTest(message=message):
                if content is not None:
                    self.key_file(content)
                result = self.run_tool("encode", *args, "in.nc", "out.enc", key=KEY)
                self.assert_failure(result, 2, message)
                self.assertNotIn("out.enc", self.files())


class LibraryFailures(ToolTest):
    def test_the_librarys_message_and_what_the_tool_was_doing(self):
        write(self.path("in.nc"), b"G01 X1\n")
        self.assert_success(self.run_tool("encode", "in.nc", "ok.enc", key=KEY))
        rows = [
            (["encode", "missing.nc", "out.enc"], KEY,
             "encoding 'missing.nc' into 'out.enc': Could not open input file"),
            (["encode", "in.nc", "out.enc"], "k" * 57, "Key is longer than 56 characters"),
            (["encode", "--key-file", "empty.txt", "in.nc", "out.enc"], None, "No key defined"),
            (["decode", "missing.enc"], KEY,
             "decoding 'missing.enc' at byte 0: Could not open input file"),
            (["decode", "ok.enc", "plain.nc"], "k" * 57, "Key is longer than 56 characters"),
            (["decode", "--key-file", "empty.txt", "ok.enc"], None, "No key defined"),
            (["line", "--key-file", "empty.txt", "00" * 8], None, "result -1"),
            (["line", "00" * 8], "k" * 57, "result -4"),
        ]
        for args, key, message in rows:
            with self.subTest(args=args):
                self.key_file(b"", "empty.txt")
                result = self.run_tool(*args, key=key)
                self.assert_failure(result, 1, message)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(self.files(), ["empty.txt", "in.nc", "ok.enc"])

    def test_encode_refuses_to_write_over_its_own_input(self):
        original = b"O0001\nG01 X1\nM30\n"
        for out in ("in.nc", "./in.nc", "link.nc"):
            with self.subTest(out=out):
                write(self.path("in.nc"), original)
                if out == "link.nc":
                    if ON_WINDOWS:
                        continue
                    os.symlink("in.nc", self.path("link.nc"))
                result = self.run_tool("encode", "in.nc", out, key=KEY)
                self.assert_failure(result, 1, "same file", "Could not open output file")
                self.assertEqual(read(self.path("in.nc")), original)
                self.assertEqual(len(self.files()), 2 if out == "link.nc" else 1)

    def test_a_missing_library_is_reported(self):
        os.makedirs(self.path("alone"))
        alone = shutil.copy(PROGRAM, self.path("alone"))
        result = self.run_tool("version", program=alone)
        self.assert_failure(result, 1, "cannot load the library")


class RoundTrips(ToolTest):
    def test_encode_then_decode_gives_the_program_back(self):
        generator = random.Random(11)
        sample = read(os.path.join(DATA, "sample_program.nc"))
        rows = [b"", b"%", b"G01 X10\n", generator.randbytes(999) + b"!",
                sample, b"\r\n".join([b"N%d G01 X%d.0" % (i, i) for i in range(20000)])]
        for data in rows:
            with self.subTest(size=len(data)):
                write(self.path("in.nc"), data)
                self.assert_success(self.run_tool("encode", "in.nc", "out.enc", key=KEY))
                self.assertEqual(os.path.getsize(self.path("out.enc")), len(padded(data)))
                to_file = self.run_tool("decode", "out.enc", "back.nc", key=KEY)
                self.assert_success(to_file)
                self.assertEqual(read(self.path("back.nc")), data)
                self.assertEqual(to_file.stdout, b"")
                for out in ([], ["-"]):
                    to_stdout = self.run_tool("decode", "out.enc", *out, key=KEY)
                    self.assert_success(to_stdout)
                    self.assertEqual(to_stdout.stdout, data)
                kept = self.run_tool("decode", "--keep-padding", "out.enc", key=KEY)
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
                write(self.path("in.nc"), data)
                self.assert_success(self.run_tool("encode", "in.nc", "out.enc", key=KEY))
                result = self.run_tool("decode", "out.enc", key=KEY)
                self.assertEqual(result.stdout, data if expected is None else expected)

    def test_no_bar_when_standard_error_is_not_a_terminal(self):
        data = nonzero_bytes(5 << 20, 3)
        write(self.path("big.nc"), data)
        for args in (["encode", "big.nc", "big.enc"], ["decode", "big.enc", "big.out"]):
            with self.subTest(command=args[0]):
                result = self.run_tool(*args, key=KEY)
                self.assert_success(result)
                self.assertEqual(result.stderr, "")
        self.assertEqual(read(self.path("big.out")), data)


class Windows(ToolTest):
    def test_a_window_is_a_slice_of_the_plaintext(self):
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

    def test_a_window_wider_than_one_read_spans_the_file(self):
        data = nonzero_bytes(200000, 9)
        write(self.path("in.nc"), data)
        self.assert_success(self.run_tool("encode", "in.nc", "in.enc", key=KEY))
        for offset, length in [(65535, 65538), (3, 199990), (131000, 100000)]:
            with self.subTest(offset=offset, length=length):
                result = self.run_tool("decode", "--offset", str(offset), "--length", str(length),
                                       "in.enc", "window.nc", key=KEY)
                self.assert_success(result)
                self.assertEqual(read(self.path("window.nc")), data[offset:offset + length])


class Lines(ToolTest):
    def encrypted_line(self, text):
        write(self.path("line.nc"), text)
        self.assert_success(self.run_tool("encode", "line.nc", "line.enc", key=KEY))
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


class AtomicOutput(ToolTest):
    def test_a_failing_run_leaves_an_existing_out_intact(self):
        write(self.path("in.nc"), b"G01 X1\n")
        self.assert_success(self.run_tool("encode", "in.nc", "ok.enc", key=KEY))
        rows = [
            (["encode", "missing.nc", "out.dat"], KEY, "Could not open input file"),
            (["encode", "in.nc", "out.dat"], "k" * 57, "Key is longer than 56 characters"),
            (["decode", "missing.enc", "out.dat"], KEY, "Could not open input file"),
            (["decode", "ok.enc", "out.dat"], "k" * 57, "Key is longer than 56 characters"),
        ]
        for args, key, message in rows:
            with self.subTest(args=args):
                write(self.path("out.dat"), b"precious program")
                self.assert_failure(self.run_tool(*args, key=key), 1, message)
                self.assertEqual(read(self.path("out.dat")), b"precious program")
                self.assertEqual(self.files(), ["in.nc", "ok.enc", "out.dat"])

    def test_a_successful_run_replaces_out_and_leaves_nothing_beside_it(self):
        write(self.path("in.nc"), b"G01 X1\n")
        write(self.path("out.enc"), b"an older, longer encrypted program" * 10)
        self.assert_success(self.run_tool("encode", "in.nc", "out.enc", key=KEY))
        self.assertEqual(os.path.getsize(self.path("out.enc")), 8)
        write(self.path("back.nc"), b"an older, longer plaintext" * 10)
        self.assert_success(self.run_tool("decode", "out.enc", "back.nc", key=KEY))
        self.assertEqual(read(self.path("back.nc")), b"G01 X1\n")
        self.assertEqual(self.files(), ["back.nc", "in.nc", "out.enc"])

    def test_out_in_a_missing_folder_is_reported(self):
        write(self.path("in.nc"), b"G01\n")
        result = self.run_tool("encode", "in.nc", os.path.join("no", "such", "out.enc"), key=KEY)
        self.assert_failure(result, 1, "cannot create a file beside")
        self.assertEqual(self.files(), ["in.nc"])

    @unittest.skipIf(ON_WINDOWS, "POSIX permissions")
    def test_a_replaced_out_keeps_its_permissions(self):
        write(self.path("in.nc"), b"G01\n")
        write(self.path("out.enc"), b"old")
        os.chmod(self.path("out.enc"), 0o640)
        self.assert_success(self.run_tool("encode", "in.nc", "out.enc", key=KEY))
        self.assertEqual(stat.S_IMODE(os.stat(self.path("out.enc")).st_mode), 0o640)

    @unittest.skipIf(ON_WINDOWS or EMULATOR, "signals of a Linux process")
    def test_an_interrupted_encode_leaves_no_temporary_file(self):
        # A pipe as input keeps the library waiting, so that the signal comes mid-work.
        os.mkfifo(self.path("slow.nc"))
        env = dict(os.environ, VARNELCRYPT_KEY=KEY)
        process = subprocess.Popen([PROGRAM, "encode", "slow.nc", "out.enc"], cwd=self.folder,
                                   env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with open(self.path("slow.nc"), "wb") as feeder:
            feeder.write(b"G01 X1\n" * 1000)
            feeder.flush()
            deadline = time.time() + 30
            while not [f for f in self.files() if f.endswith(".tmp")] and time.time() < deadline:
                time.sleep(0.01)
            self.assertTrue([f for f in self.files() if f.endswith(".tmp")])
            process.send_signal(signal.SIGINT)
            process.wait(timeout=30)
        process.stderr.close()
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertEqual(self.files(), ["slow.nc"])


def library_version():
    """The fixed file version from its one home, as get_version spells it."""
    with open(os.path.join(ROOT, "src", "api", "library_version.h")) as f:
        found = re.search(r"#define VARNEL_FILE_VERSION (\d+), (\d+), (\d+), (\d+)", f.read())
    return ".".join(found.groups())


class Version(ToolTest):
    def test_the_version_is_the_librarys_own(self):
        for args in (["version"], ["--version"]):
            with self.subTest(args=args):
                result = self.run_tool(*args)
                self.assert_success(result)
                self.assertEqual(result.text, library_version() + "\n")
                self.assertEqual(result.stderr, "")


@unittest.skipIf(ON_WINDOWS or EMULATOR, "a Linux terminal")
class Terminal(ToolTest):
    """The program with a pseudo-terminal for standard input and error."""

    def spawn(self, *args, env_key=None):
        import pty

        master, slave = pty.openpty()
        env = dict(os.environ)
        env.pop("VARNELCRYPT_KEY", None)
        if env_key is not None:
            env["VARNELCRYPT_KEY"] = env_key
        process = subprocess.Popen([PROGRAM] + list(args), cwd=self.folder, env=env,
                                   stdin=slave, stdout=subprocess.PIPE, stderr=slave,
                                   start_new_session=True)
        os.close(slave)
        self.addCleanup(os.close, master)
        return process, master

    def read_until(self, master, wanted, seen, timeout=30):
        deadline = time.time() + timeout
        while wanted not in seen and time.time() < deadline:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        return seen

    def finish(self, process, master, seen):
        stdout = process.stdout.read()
        process.stdout.close()
        process.wait(timeout=60)
        seen = self.read_until(master, b"\0", seen, timeout=1)
        return process.returncode, stdout, seen

    def test_a_typed_key_is_not_shown_and_encode_asks_twice(self):
        write(self.path("in.nc"), read(os.path.join(DATA, "sample_program.nc")))
        process, master = self.spawn("encode", "in.nc", "out.enc")
        seen = self.read_until(master, b"Key: ", b"")
        os.write(master, KEY.encode() + b"\n")
        seen = self.read_until(master, b"Same key again: ", seen)
        os.write(master, KEY.encode() + b"\n")
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertNotIn(KEY.encode(), seen)
        self.assert_success(self.run_tool("encode", "in.nc", "expected.enc", key=KEY))
        self.assertEqual(read(self.path("out.enc")), read(self.path("expected.enc")))

        process, master = self.spawn("decode", "out.enc")
        seen = self.read_until(master, b"Key: ", b"")
        os.write(master, KEY.encode() + b"\n")
        code, stdout, seen = self.finish(process, master, seen)
        self.assertEqual(code, 0, seen)
        self.assertNotIn(b"Same key again", seen)
        self.assertNotIn(KEY.encode(), seen)
        self.assertEqual(stdout, read(self.path("in.nc")))

    def test_two_different_keys_typed_for_encode_write_nothing(self):
        write(self.path("in.nc"), b"G01\n")
        process, master = self.spawn("encode", "in.nc", "out.enc")
        seen = self.read_until(master, b"Key: ", b"")
        os.write(master, KEY.encode() + b"\n")
        seen = self.read_until(master, b"Same key again: ", seen)
        os.write(master, KEY.encode() + b"x\n")
        code, _, seen = self.finish(process, master, seen)
        self.assertEqual(code, 2)
        self.assertIn(b"the two keys typed differ", seen)
        self.assertEqual(self.files(), ["in.nc"])

    def test_long_work_shows_a_bar_on_a_terminal(self):
        data = nonzero_bytes(5 << 20, 4)
        write(self.path("big.nc"), data)
        for args in (["encode", "big.nc", "big.enc"], ["decode", "big.enc", "big.out"]):
            with self.subTest(command=args[0]):
                process, master = self.spawn(*args, env_key=KEY)
                code, _, seen = self.finish(process, master, b"")
                self.assertEqual(code, 0, seen)
                self.assertRegex(seen, rb"\r" + args[0].encode() + rb" \[#{30}\] 100% 5\.0 of 5\.0 MiB")
        self.assertEqual(read(self.path("big.out")), data)

    def test_small_work_shows_no_bar(self):
        write(self.path("in.nc"), b"G01\n")
        process, master = self.spawn("encode", "in.nc", "out.enc", env_key=KEY)
        code, _, seen = self.finish(process, master, b"")
        self.assertEqual(code, 0)
        self.assertEqual(seen, b"")


if __name__ == "__main__":
    unittest.main()
