"""What the tool's process tests share: running varnelcrypt the way an operator runs it.

VARNELCRYPT_PROGRAM names the built program (CTest sets it; by hand the linux preset's
build/linux/bin/varnelcrypt is taken); VARNELCRYPT_EMULATOR, when set, runs it (Wine for the
Windows builds). Every run is made with relative paths inside a scratch folder, so that the
same names reach a Linux and a Windows program.
"""

import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DATA = os.path.join(ROOT, "tests", "data")

PROGRAM = os.path.abspath(os.environ.get("VARNELCRYPT_PROGRAM") or
                          os.path.join(ROOT, "build", "linux", "bin", "varnelcrypt"))
if not os.path.isfile(PROGRAM):
    # Else every test would fail on its own with a bare FileNotFoundError.
    raise SystemExit("the tool's tests: no varnelcrypt at %s: build it (cmake --preset linux && "
                     "cmake --build --preset linux) or name one in VARNELCRYPT_PROGRAM" % PROGRAM)
EMULATOR = os.environ.get("VARNELCRYPT_EMULATOR", "")
ON_WINDOWS = PROGRAM.lower().endswith(".exe")


def built_beside_program(variable, name):
    """A fixture that the build puts beside the program, unless the environment names one."""
    beside = os.path.join(os.path.dirname(PROGRAM), name)
    return os.environ.get(variable, beside if os.path.isfile(beside) else "")


# Linux: a library that leaves a mark when loaded, and one that, preloaded, stands for a file
# system without unnamed files (O_TMPFILE), where the tool's temporaries have names.
PLANTED_LIBRARY = built_beside_program("VARNEL_PLANTED_LIBRARY", "libvarnel_planted_library.so")
NO_UNNAMED_FILES = built_beside_program("VARNEL_NO_UNNAMED_FILES", "libvarnel_no_unnamed_files.so")

KEY = "Tool-Test-Key:7f3a9c"  # checked never to appear in any output
FIXTURE_KEY = "fixture key 1"  # the key sample_program.enc was written under
# What a refused plaintext is told as, and the two causes that the message names.
NOT_A_PROGRAM = "does not decrypt to a program: "
BOTH_CAUSES = ("Either the key is not the one it was encrypted under, or it is not a file this "
               "library wrote")


def padded(data):
    return data + b"\0" * (-len(data) % 8)


def as_decoded(data):
    """What decode gives back: zeros that end the last block cannot be told from padding."""
    whole = padded(data)
    zeros = len(whole) - len(whole.rstrip(b"\0"))
    return whole[:len(whole) - min(zeros, 7)]


def nonzero_bytes(size, seed):
    # No zero byte: none can be mistaken for padding.
    return random.Random(seed).randbytes(size).replace(b"\0", b"\1")


def text_bytes(size, seed):
    """A program-like text of exactly size bytes: G-code lines, no zero byte."""
    generator = random.Random(seed)
    lines = []
    length = 0
    n = 0
    while length < size:
        n += 1
        line = b"N%d G01 X%d.%03d Y%d.%03d F%d\n" % (
            n, generator.randrange(500), generator.randrange(1000), generator.randrange(500),
            generator.randrange(1000), generator.randrange(100, 3000))
        lines.append(line)
        length += len(line)
    return b"".join(lines)[:size]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def write_key(path, data):
    """A key file as its owner keeps one: readable by no one else."""
    write(path, data)
    os.chmod(path, 0o600)


def open_files(pid):
    """What the process pid holds open, as /proc names it (an unnamed file ends "(deleted)")."""
    names = []
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            names.append(os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            pass
    return names


def named_temporaries():
    """The environment of a run whose temporaries have names, as on a file system without
    unnamed files. AddressSanitizer wants its runtime first; the stand-in comes first here."""
    if not NO_UNNAMED_FILES:
        raise unittest.SkipTest("the stand-in for a file system without unnamed files")
    options = os.environ.get("ASAN_OPTIONS", "")
    return {"LD_PRELOAD": NO_UNNAMED_FILES,
            "ASAN_OPTIONS": (options + ":" if options else "") + "verify_asan_link_order=0"}


# Programs of the kinds a shop keeps, written for these tests: punched-tape images, old
# controllers' code pages, LinuxCNC's own style. The wrong-key check must accept every one.
SAMPLE_PROGRAMS = {
    "tape.nc":  # a punched tape read in: NUL leader and trailer, DC2/DC4, '%' lines, CR LF
        b"\0" * 40 + b"\x12%\r\nO1000 (TEIL 4711 - FR\xc4SEN \xd8 10 MM)\r\n"
        b"N10 G90 G54 G00 X0 Y0\r\nN20 S2500 M03\r\nN30 G01 Z-2.5 F120\r\n"
        b"N40 X40.\x7f Y20.\r\nN50 G02 X60. Y40. R20.\r\nN60 G00 Z50.\r\nN70 M30\r\n%\r\n"
        b"\x14" + b"\0" * 40,
    "fanuc_latin1.nc":  # ISO-8859-1 / windows-1252 comments, LF line ends
        b"%\nO0042 (WERKST\xdcCK 42 - ALU)\n(BOHREN \xd8 8,5 - TIEFE 12)\n"
        b"G21 G17 G40 G80 G90\nT01 M06 (BOHRER \xd8 8,5)\nG43 H01 Z100.\n"
        b"S1800 M03\nG81 X10. Y10. Z-12. R2. F90.\nX30.\nX50.\nG80\n"
        b"(PR\xdcFUNG: 90\xb0 \xb1 0,05)\nM30\n%\n",
    "linuxcnc_utf8.ngc":  # LinuxCNC's style, comments in UTF-8
        "(Schruppen mit Fräser Ø10 — Prüfteil)\n; Ébauche de la pièce\n"
        "o<raster> sub\n  #<step> = #1\n  G91 G01 X#<step> F300\no<raster> endsub\n"
        "G21 G90 G64 P0.01\n(MSG, Ölstand prüfen)\no<raster> call [2.5]\n"
        "(Черновая обработка)\nM2\n".encode("utf-8"),
    "dos_eof.nc":  # a DOS editor's CR LF and end-of-file mark
        b"%\r\nO2000\r\nG00 G90 X0 Y0 Z25.\r\nM98 P2001 L4\r\nM30\r\n%\r\n\x1a",
    "heidenhain.h":  # ';' comments, a code page byte in one
        b"0 BEGIN PGM 17 MM\n1 BLK FORM 0.1 Z X+0 Y+0 Z-20\n2 BLK FORM 0.2 X+100 Y+100 Z+0\n"
        b"3 ; Schlichten, Kante entgr\xe4ten\n4 TOOL CALL 1 Z S3000\n5 L Z+100 R0 FMAX M3\n"
        b"6 L X-10 Y-10 R0 FMAX\n7 END PGM 17 MM\n",
    "sample_program.nc": None,  # tests/data's own
}


def sample_programs():
    programs = dict(SAMPLE_PROGRAMS)
    programs["sample_program.nc"] = read(os.path.join(DATA, "sample_program.nc"))
    return programs


class Result:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout
        self.raw_stderr = completed.stderr
        # Windows programs end their messages with CR LF.
        self.stderr = completed.stderr.decode("utf-8").replace("\r\n", "\n")

    def shown(self):
        """Both streams as they came, for a failed check's message."""
        return "\nstandard output: %r\nstandard error: %r" % (self.stdout[:2000],
                                                               self.raw_stderr[:2000])

    @property
    def text(self):
        return self.stdout.decode("latin-1").replace("\r\n", "\n")


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="varnelcrypt-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def path(self, *names):
        return os.path.join(self.folder, *names)

    def files(self, *under):
        return sorted(os.listdir(self.path(*under)))

    def command(self, args, program=PROGRAM):
        return ([EMULATOR] if EMULATOR else []) + [program] + list(args)

    def start(self, command, env, stdin_data, timeout=120, cwd=None):
        # Output goes to files, not pipes: under Wine the services that a program's start
        # brings up inherit its handles and would hold a pipe open long after the program ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
                tempfile.TemporaryFile() as given:
            if stdin_data is not None:
                given.write(stdin_data)
                given.seek(0)
            completed = subprocess.run(command, cwd=cwd or self.folder, env=env,
                                       stdin=given if stdin_data is not None
                                       else subprocess.DEVNULL,
                                       stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            completed.stdout = out.read()
            completed.stderr = err.read()
        return completed

    def environment(self, key=None, extra=None):
        env = dict(os.environ)
        for name in ("VARNELCRYPT_KEY", "VARNELCRYPT_KEY_FILE", "VARNELCRYPT_NEW_KEY",
                     "AXIS_PROGRESS_BAR"):
            env.pop(name, None)
        if key is not None:
            env["VARNELCRYPT_KEY"] = key
        env.update(extra or {})
        return env

    def run_tool(self, *args, key=None, secrets=(), program=PROGRAM, stdin=None, env=None,
                 timeout=120, cwd=None):
        """Runs the program with the key (if any) in VARNELCRYPT_KEY and no terminal."""
        environment = self.environment(key, env)
        # Under Wine the runner (VARNELCRYPT_EMULATOR) tries again a run that met one of Wine's
        # own faults, and logs it.
        completed = self.start(self.command(args, program), environment, stdin, timeout, cwd)
        result = Result(completed)
        for secret in (KEY, FIXTURE_KEY) + tuple(secrets):
            self.assertNotIn(secret.encode(), completed.stdout, "a key reached standard output")
            self.assertNotIn(secret, result.stderr, "a key reached standard error")
        return result

    def assert_success(self, result):
        self.assertEqual(result.code, 0, result.shown())

    def assert_failure(self, result, code, *fragments):
        self.assertEqual(result.code, code, result.shown())
        for fragment in fragments:
            if isinstance(fragment, re.Pattern):
                self.assertRegex(result.stderr, fragment)
            else:
                self.assertIn(fragment, result.stderr)
        self.assertTrue(result.stderr.startswith("varnelcrypt: "), result.stderr)

    def stopped(self, args, when, env):
        """The Linux program run with args, stopped at the first FILTER_PROGRESS line for which
        when(percent) holds; returns a function that lets it go on and gives its status and the
        rest of what it wrote on standard error."""
        process = subprocess.Popen([PROGRAM] + list(args), cwd=self.folder,
                                   env=self.environment(KEY, dict(env, AXIS_PROGRESS_BAR="1")),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        for line in process.stderr:
            found = re.match(rb"FILTER_PROGRESS=(\d+)$", line)
            if found and when(int(found.group(1))):
                process.send_signal(signal.SIGSTOP)
                break
        else:
            self.fail("the tool ended before it could be stopped")

        def finish():
            process.send_signal(signal.SIGCONT)
            rest = process.stderr.read().decode()
            return process.wait(timeout=60), rest
        return finish

    def key_file(self, content, name="key.txt"):
        write_key(self.path(name), content)
        return name

    def encrypt(self, data, name="in.enc", key=KEY):
        write(self.path("plain.tmp.nc"), data)
        empty = [] if data else ["--allow-empty"]
        self.assert_success(self.run_tool("encode", "-f", *empty, "plain.tmp.nc", name, key=key))
        os.remove(self.path("plain.tmp.nc"))
        return name
