"""One table of what a second user of a shared server can arrange in a folder that both may write
in, run against the tool and against the Python binding: the same rule must hold for both.
The binding's driver runs each call in an interpreter of its own, with the environment the
binding's tests get (VARNEL_BINDING_ENVIRONMENT, entries joined by '|')."""

import json
import os
import stat
import subprocess
import sys
import unittest

from tool_support import EMULATOR, KEY, ON_WINDOWS, ToolTest, read, text_bytes, write

LINUX = not ON_WINDOWS and not EMULATOR
BINDING_ENVIRONMENT = os.environ.get("VARNEL_BINDING_ENVIRONMENT", "")

# Runs one binding call: argv is the function's name and its paths; prints what came of it.
BINDING_CALL = r"""
import json, sys, varnelencrypt
function, key, *paths = sys.argv[1:]
try:
    if function == "decode":
        data = varnelencrypt.read_file(paths[0], key)
    else:
        varnelencrypt.encrypt_file(paths[0], paths[1], key)
        data = b""
    print(json.dumps({"ok": True, "data": data.hex(), "message": ""}))
except Exception as error:
    print(json.dumps({"ok": False, "data": "", "message": "%s: %s" % (type(error).__name__, error)}))
"""


class Outcome:
    def __init__(self, ok, data, message):
        self.ok, self.data, self.message = ok, data, message


class ToolDriver:
    name = "tool"

    def __init__(self, test):
        self.test = test

    def outcome(self, result):
        return Outcome(result.code == 0, result.stdout, result.stderr)

    def decode(self, source):
        return self.outcome(self.test.run_tool("decode", source, key=KEY, timeout=30))

    def encode(self, source, target):
        return self.outcome(self.test.run_tool("encode", "-f", source, target, key=KEY,
                                               timeout=30))


class BindingDriver:
    name = "binding"

    def __init__(self, test):
        self.test = test
        self.env = dict(os.environ)
        for entry in BINDING_ENVIRONMENT.split("|"):
            name, _, value = entry.partition("=")
            self.env[name] = value

    def call(self, *args):
        completed = subprocess.run([sys.executable, "-c", BINDING_CALL, *args], env=self.env,
                                   capture_output=True, timeout=30, cwd=self.test.folder)
        self.test.assertEqual(completed.returncode, 0, completed.stderr)
        found = json.loads(completed.stdout)
        return Outcome(found["ok"], bytes.fromhex(found["data"]), found["message"])

    def decode(self, source):
        return self.call("decode", KEY, source)

    def encode(self, source, target):
        return self.call("encode", KEY, source, target)


def link(target, name):
    os.symlink(target, name)


# name, what the other user arranges (given the case's folders), the call, and the outcome:
# ("refused", what the message says) or ("replaced", None): OUT is a new file of the runner's.
# In every case no plaintext reaches the caller and the victim is never touched.
CASES = [
    ("a link to a private program as IN",
     lambda f: link(f.private("secret.enc"), f.shared("in.enc")),
     ("decode", "shared/in.enc"), ("refused", "the symbolic link 'in.enc' is in a folder that "
                                   "others may write in")),
    ("a link to a private folder on the way to IN",
     lambda f: link(f.private(), f.shared("folder")),
     ("decode", "shared/folder/secret.enc"), ("refused", "the symbolic link 'folder'")),
    ("a FIFO as IN", lambda f: os.mkfifo(f.shared("in.enc")),
     ("decode", "shared/in.enc"), ("refused", "it is a FIFO")),
    ("a hard link to a private program as IN",
     lambda f: os.link(f.private("secret.enc"), f.shared("in.enc")),
     ("decode", "shared/in.enc"), ("refused", "hard links")),
    ("a link to a private file as the program to encrypt",
     lambda f: link(f.private("victim"), f.shared("in.nc")),
     ("encode", "shared/in.nc", "shared/out.enc"), ("refused", "the symbolic link 'in.nc'")),
    ("a link at OUT to a private file",
     lambda f: link(f.private("victim"), f.shared("out.enc")),
     ("encode", "in.nc", "shared/out.enc"), ("replaced", None)),
    ("a link to a private folder as OUT's folder",
     lambda f: link(f.private(), f.shared("folder")),
     ("encode", "in.nc", "shared/folder/victim"), ("refused", "the symbolic link 'folder'")),
    ("a FIFO at OUT", lambda f: os.mkfifo(f.shared("out.enc")),
     ("encode", "in.nc", "shared/out.enc"), ("replaced", None)),
]


class Case:
    """The folders of one case: a private one of the runner's and a shared one."""

    def __init__(self, test, number):
        self.root = test.path("case-%d" % number)
        os.mkdir(self.root, 0o700)
        os.mkdir(self.private(), 0o700)
        os.mkdir(self.shared())
        os.chmod(self.shared(), 0o777)
        self.program = text_bytes(2000, number)
        write(self.path("in.nc"), self.program)
        write(self.private("victim"), b"a private file that no run may touch")
        write(self.private("secret.nc"), self.program)

    def path(self, *names):
        return os.path.join(self.root, *names)

    def private(self, *names):
        return self.path("private", *names)

    def shared(self, *names):
        return self.path("shared", *names)


@unittest.skipUnless(LINUX, "POSIX folders, links and FIFOs")
class HostileCases(ToolTest):
    def run_cases(self, driver):
        for number, (name, arrange, call, (expected, message)) in enumerate(CASES):
            with self.subTest(driver=driver.name, case=name):
                case = Case(self, number)
                self.assert_success(self.run_tool("encode", case.private("secret.nc"),
                                                  case.private("secret.enc"), key=KEY))
                arrange(case)
                out = case.path(call[2]) if len(call) > 2 else None
                reader = None
                if out and os.path.lexists(out) and stat.S_ISFIFO(os.lstat(out).st_mode):
                    reader = os.open(out, os.O_RDONLY | os.O_NONBLOCK)
                    self.addCleanup(os.close, reader)
                shared_before = sorted(os.listdir(case.shared()))
                outcome = driver.decode(case.path(call[1])) if call[0] == "decode" else \
                    driver.encode(case.path(call[1]), out)
                self.assertEqual(read(case.private("victim")),
                                 b"a private file that no run may touch")
                self.assertFalse(case.program[:100] in outcome.data,
                                 "the program reached the caller")
                if reader is not None:
                    self.assertEqual(os.read(reader, 1 << 16), b"")
                if expected == "refused":
                    self.assertFalse(outcome.ok, outcome.message)
                    self.assertIn(message, outcome.message)
                    self.assertEqual(sorted(os.listdir(case.shared())), shared_before)
                else:
                    self.assertTrue(outcome.ok, outcome.message)
                    placed = os.lstat(out)
                    self.assertTrue(stat.S_ISREG(placed.st_mode))
                    self.assertEqual(placed.st_uid, os.geteuid())
                    back = self.run_tool("decode", out, key=KEY)
                    self.assert_success(back)
                    self.assertEqual(back.stdout, case.program)

    def test_against_the_tool(self):
        self.run_cases(ToolDriver(self))

    @unittest.skipUnless(BINDING_ENVIRONMENT, "the binding cannot load this build's library")
    def test_against_the_binding(self):
        self.run_cases(BindingDriver(self))


if __name__ == "__main__":
    unittest.main()
