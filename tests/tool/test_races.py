"""Races that a second user of a shared server runs against root's varnelcrypt. Each test
makes that user, runs a bounded number of tries and removes the user again; it needs root."""

import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from tool_support import EMULATOR, KEY, ON_WINDOWS, PROGRAM, ToolTest, named_temporaries, \
    read, text_bytes, write

ROOT_ON_LINUX = not ON_WINDOWS and not EMULATOR and os.geteuid() == 0
TRIES = 150
TIME_LIMIT = 40  # seconds for each test's tries, whatever the machine
# The system's interpreter: the other user may not reach one under root's home.
OTHER_PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable


# Runs as the other user: swaps every temporary it sees in the folder for a link to the victim,
# or opens it to read it, until the stop file appears; then writes its count.
ATTACKER = r"""
import os, sys, time
folder, victim, mode, stop, report = sys.argv[1:6]
swaps = opened = 0
leaked = b""
deadline = time.time() + 300
while not os.path.exists(stop) and time.time() < deadline:
    try:
        names = os.listdir(folder)
    except OSError:
        continue
    for name in names:
        if not name.endswith(".tmp"):
            continue
        path = os.path.join(folder, name)
        try:
            if mode == "swap":
                os.rename(path, path + ".moved")
                os.symlink(victim, path)
                swaps += 1
            else:
                with open(path, "rb") as f:
                    opened += 1
                    stop.wait(pause)
                    leaked += f.read()
        except OSError:
            pass
with open(report, "w") as f:
    f.write("%d %d %d" % (swaps, opened, len(leaked)))
"""


@unittest.skipUnless(ROOT_ON_LINUX, "needs root on Linux, to make a second user")
class SharedFolderRaces(ToolTest):
    def setUp(self):
        super().setUp()
        self.user = "vcrace%d" % os.getpid()
        subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                        self.user], check=True, stdout=subprocess.DEVNULL)
        # Forced: it is removed even should one of its processes outlive the test.
        self.addCleanup(subprocess.run, ["userdel", "--force", self.user],
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        entry = pwd.getpwnam(self.user)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        # OUT's folder is writable by everyone and not sticky: the other user may rename and
        # replace anything in it.
        os.chmod(self.folder, 0o777)
        self.outside = tempfile.mkdtemp(prefix="varnelcrypt-victim-")
        self.addCleanup(shutil.rmtree, self.outside, True)
        os.chmod(self.outside, 0o755)
        self.victim = os.path.join(self.outside, "victim")
        write(self.victim, b"root's own file, which no run of the tool may touch\n")
        os.chmod(self.victim, 0o644)
        self.scripts = tempfile.mkdtemp(prefix="varnelcrypt-attacker-")
        self.addCleanup(shutil.rmtree, self.scripts, True)
        os.chmod(self.scripts, 0o777)

    def attacker(self, mode):
        stop = os.path.join(self.scripts, "stop")
        report = os.path.join(self.scripts, "report")
        process = subprocess.Popen(
            [OTHER_PYTHON, "-c", ATTACKER, self.folder, self.victim, mode, stop, report],
            user=self.uid, group=self.gid, extra_groups=[], stdin=subprocess.DEVNULL)

        def finish():
            if process.returncode is not None:
                return self.counts
            write(stop, b"")
            process.wait(timeout=60)
            self.counts = tuple(int(n) for n in read(report).split())
            return self.counts
        self.addCleanup(finish)
        return finish

    def test_no_temporary_can_be_redirected(self):
        """Before the mend, a run reopened its temporary by name: a swapped-in link had root
        truncate and overwrite the victim. Temporaries have names here, as where the file
        system has no unnamed files; elsewhere there is no name to swap until the end."""
        program = text_bytes(300000, 1)
        write(self.path("part.nc"), program)
        self.assert_success(self.run_tool("encode", "part.nc", "part.enc", key=KEY))
        victim = read(self.victim)
        before = os.stat(self.victim)
        finish = self.attacker("swap")
        done = refused = tries = 0
        deadline = time.time() + TIME_LIMIT
        while tries < TRIES and time.time() < deadline:
            command = ("encode", "part.nc") if tries % 2 == 0 else ("decode", "part.enc")
            out = "out-%d" % tries
            result = self.run_tool(*command, out, key=KEY, env=named_temporaries())
            tries += 1
            self.assertEqual(read(self.victim), victim, "run %d: %s" % (tries, result.stderr))
            if result.code == 0:
                done += 1
                self.assertFalse(os.path.islink(self.path(out)))
                expected = program if command[0] == "decode" else read(self.path("part.enc"))
                self.assertEqual(read(self.path(out)), expected)
            else:
                refused += 1
                self.assertEqual(result.code, 1, result.stderr)
                self.assertFalse(os.path.lexists(self.path(out)))
        swaps, _, _ = finish()
        # What the other user moved away is root's, and holds nothing of the program.
        for name in os.listdir(self.folder):
            if name.endswith(".moved") and not os.path.islink(self.path(name)):
                self.assertEqual(os.path.getsize(self.path(name)), 0)
                self.assertEqual(os.stat(self.path(name)).st_mode & 0o077, 0)
        after = os.stat(self.victim)
        self.assertEqual((after.st_size, after.st_mtime_ns), (before.st_size, before.st_mtime_ns))
        print("\n  redirect race: %d runs, %d swaps by the other user, %d done, %d refused, "
              "victim untouched" % (tries, swaps, done, refused), file=sys.stderr)
        self.assertGreater(swaps, 0, "the other user never saw a temporary: the test tested nothing")

    def test_no_one_else_can_read_a_temporary(self):
        """Before the mend, decode's temporary was made 0644 and narrowed afterwards: a watcher
        opened it in that gap and read the program later. Named, as in the test above."""
        program = text_bytes(2 << 20, 2)
        write(self.path("part.nc"), program)
        self.assert_success(self.run_tool("encode", "part.nc", "part.enc", key=KEY))
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        finish = self.attacker("read")
        tries = 0
        deadline = time.time() + TIME_LIMIT
        while tries < TRIES and time.time() < deadline:
            out = "out-%d" % tries
            write(self.path(out), b"old")
            os.chmod(self.path(out), 0o600)
            self.assert_success(self.run_tool("decode", "--force", "part.enc", out, key=KEY,
                                              env=named_temporaries()))
            tries += 1
        _, opened, leaked = finish()
        print("\n  read race: %d runs, the other user opened a temporary %d times, read %d bytes"
              % (tries, opened, leaked), file=sys.stderr)
        self.assertEqual((opened, leaked), (0, 0))


@unittest.skipIf(EMULATOR, "the same under Wine; slow there")
class TornReads(ToolTest):
    def test_a_program_rewritten_during_decode_is_never_passed_off_as_whole(self):
        """Before the mend, 163 of 300 decodes while the file was rewritten in place were a
        splice of two versions, with exit status 0."""
        first, second = text_bytes(1 << 20, 3), text_bytes(1 << 20, 4)
        versions = []
        for name, data in (("a.nc", first), ("b.nc", second)):
            write(self.path(name), data)
            self.assert_success(self.run_tool("encode", name, name + ".enc", key=KEY))
            versions.append(read(self.path(name + ".enc")))
        write(self.path("part.enc"), versions[0])
        # A rewrite is spread over about one decode's time and then pauses for three, so that
        # some decodes meet one and some do not, however fast this build runs (a decode is
        # mostly the process's start; a rewrite written at once was met by none of 100).
        began = time.time()
        self.assert_success(self.run_tool("decode", "part.enc", "timing.nc", key=KEY))
        decode_time = time.time() - began
        chunk = 65536
        stop = threading.Event()

        def rewrite():
            turn = 1
            with open(self.path("part.enc"), "r+b", buffering=0) as f:
                while not stop.is_set():
                    data = versions[turn]
                    f.seek(0)
                    for at in range(0, len(data), chunk):
                        f.write(data[at:at + chunk])
                        stop.wait(decode_time * chunk / len(data))
                    turn = 1 - turn
                    stop.wait(3 * decode_time)

        writer = threading.Thread(target=rewrite)
        writer.start()
        whole = changed = tries = 0
        deadline = time.time() + TIME_LIMIT
        try:
            while tries < 100 and time.time() < deadline:
                out = "out-%d.nc" % tries
                result = self.run_tool("decode", "part.enc", out, key=KEY)
                tries += 1
                if result.code == 0:
                    whole += 1
                    self.assertIn(read(self.path(out)), (first, second), "a splice, exit 0")
                else:
                    # A block caught half rewritten decrypts to garbage, which the text check
                    # may be first to see.
                    changed += 1
                    self.assertRegex(result.stderr,
                                     "changed while it was being read|does not decrypt to a program")
                    self.assertFalse(os.path.exists(self.path(out)))
        finally:
            stop.set()
            writer.join()
        print("\n  torn reads: %d decodes during rewrites, %d whole, %d refused as changed, "
              "0 splices" % (tries, whole, changed), file=sys.stderr)
        self.assertGreater(changed, 0, "no decode overlapped a rewrite: the test tested nothing")
        self.assertGreater(whole, 0, "every decode overlapped a rewrite")


if __name__ == "__main__":
    unittest.main()
