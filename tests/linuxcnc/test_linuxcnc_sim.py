"""The plugin and the AXIS file in LinuxCNC's sim, driven as an operator drives it."""
import os
import secrets
import time
import unittest

from linuxcnc_sim import PROGRAMS, SYSTEM_PYTHON, SimCase, User

COMPARED = ("position", "gcodes", "mcodes", "feed", "speed", "spindle", "mist", "flood")
# Where a program's text could land: AXIS's and Python's temporary folders, the operator's
# home, the machine's folder, shared memory and the runtime folders.
SCANNED = ("/tmp", "/var/tmp", "/dev/shm", "/run")


def program_text(name):
    with open(os.path.join(PROGRAMS, name)) as source:
        return source.read()


def written_since(roots, since):
    """Every regular file under roots written at or after since (links not followed)."""
    seen = set()
    for root in roots:
        for folder, folders, files in os.walk(root):
            if folder.startswith("/run/udev"):
                continue
            for name in files:
                path = os.path.join(folder, name)
                try:
                    info = os.lstat(path)
                except OSError:
                    continue
                if (info.st_mode & 0o170000) == 0o100000 and path not in seen and \
                        max(info.st_mtime, info.st_ctime) >= since:
                    seen.add(path)
                    yield path


def holding(paths, markers):
    """(path, marker) for each file that holds one of markers."""
    found = []
    for path in paths:
        try:
            with open(path, "rb") as source:
                data = source.read(256 << 20)
        except OSError:
            continue
        found.extend((path, marker) for marker in markers if marker in data)
    return found


def said_after(machine, after, reason):
    """What a run and the machine said, read until reason shows or 10 s pass. The task's error
    channel has one reader's worth of each message: the driver's, or AXIS's, which then shows
    it in its notification area."""
    said = " ".join(after["messages"]) + machine.log_text()
    deadline = time.monotonic() + 10
    while reason not in said and time.monotonic() < deadline:
        said += machine.notifications()
        time.sleep(0.2)
    return said


class EncryptedPrograms(SimCase):
    def setUp(self):
        self.machine.clear()

    def test_an_encrypted_pair_ends_as_its_plaintext_pair(self):
        main = self.machine.encrypt("varnel_demo.ngc")
        self.machine.encrypt("varnel_slot.ngc")
        encrypted = self.machine.drive("run", main)
        self.assertTrue(encrypted["finished"], encrypted)
        self.assertEqual(encrypted["messages"], [])
        self.assertEqual(encrypted["file"], main)
        shown = [line for line in encrypted["commands"] if line]
        self.assertTrue(shown)
        for line in shown:
            self.assertRegex(line, r"^\(protected line \d+\)$")

        self.machine.clear()
        self.machine.place_plain("varnel_slot.ngc")
        plain = self.machine.drive("run", self.machine.place_plain("varnel_demo.ngc"))
        self.assertTrue(plain["finished"], plain)
        self.assertEqual(plain["messages"], [])
        self.assertEqual({name: encrypted[name] for name in COMPARED},
                         {name: plain[name] for name in COMPARED})
        # The pair set these on its way: a run that stopped early would not end with them.
        self.assertEqual(plain["spindle"][0], 1)
        self.assertEqual(plain["mist"], 1)


    def test_axis_shows_no_program_text_and_draws_the_whole_path(self):
        main = self.machine.encrypt("varnel_demo.ngc")
        self.machine.encrypt("varnel_slot.ngc")
        self.machine.axis_open(main)
        pane = self.machine.text_pane()
        lines = program_text("varnel_demo.ngc").count("\n")
        self.assertEqual([line.split(": ", 1)[1] for line in pane.splitlines() if line],
                         ["(protected line %d)" % n for n in range(1, lines + 1)])
        encrypted = self.machine.preview()
        self.assertEqual(encrypted["file"], main)

        # While it runs, the pane marks the running line, by its number.
        running = self.machine.drive_later("run", main)
        marked = []
        while running.poll() is None:
            shown = self.machine.tk("set r [.pane.bottom.t.text tag ranges executing]\n"
                                    "if {$r ne {}} {.pane.bottom.t.text get {*}$r}").stdout.strip()
            if shown:
                marked.append(shown)
        self.assertEqual(running.returncode, 0)
        self.assertTrue(marked)
        for line in marked:
            number, text = line.split(": ", 1)
            self.assertEqual(text, "(protected line %s)" % number)

        self.machine.clear()
        self.machine.place_plain("varnel_slot.ngc")
        self.machine.axis_open(self.machine.place_plain("varnel_demo.ngc"))
        self.assertIn("o<varnel_slot> call", self.machine.text_pane())
        plain = self.machine.preview()
        # The slot's three passes: arcs and feeds, all of them drawn.
        self.assertGreater(plain["arcfeed"], 0)
        for part in ("traverse", "feed", "arcfeed"):
            self.assertEqual(encrypted[part], plain[part], part)

    def test_the_preview_starts_where_the_machine_is(self):
        # A program that moves relative to where it starts, run once to move the machine.
        moved = self.machine.drive("run", self.machine.place_plain("varnel_relative.ngc"))
        self.assertTrue(moved["finished"], moved)
        self.assertEqual(moved["messages"], [])
        at = moved["position"]
        self.assertNotEqual(at, [0, 0, 0])
        relative = self.machine.encrypt("varnel_relative.ngc")
        self.machine.axis_open(relative)
        first = self.machine.preview()["feed"][0]
        # The preview draws in inches.
        self.assertEqual([round(value * 25.4, 3) for value in first[:3]], at)

    def test_a_program_under_another_key_fails_to_open_and_nothing_moves(self):
        self.machine.drive("run", self.machine.place_plain("varnel_relative.ngc"))
        before = self.machine.drive("state")
        other = self.machine.encrypt("varnel_demo.ngc", key="another shop's key")
        after = self.machine.drive("run", other)
        self.assertEqual(after["position"], before["position"])
        reason = "does not decrypt to a program"
        self.assertIn(reason, said_after(self.machine, after, reason))

        # AXIS says the same, and shows nothing of it.
        opening = self.machine.axis_open_later(other)
        dialog = self.machine.wait_for_dialog()
        self.assertIn(reason, dialog)
        self.machine.tk(".error.button0 invoke")
        opening.wait(timeout=60)
        self.assertNotIn("protected line", self.machine.text_pane())
        self.assertEqual(self.machine.drive("state")["position"], before["position"])


    def test_no_plaintext_is_written_anywhere_during_or_after_a_run(self):
        # Comments no other file on this machine holds: wherever the text goes, they go too.
        markers = [b"(canary %s)" % secrets.token_hex(16).encode() for _ in range(2)]
        main = self.machine.encrypt("varnel_demo.ngc", text=program_text("varnel_demo.ngc")
                                    .encode().replace(b"%\n", b"%\n" + markers[0] + b"\n", 1))
        self.machine.encrypt("varnel_slot.ngc", text=program_text("varnel_slot.ngc").encode()
                             .replace(b" sub\n", b" sub\n" + markers[1] + b"\n", 1))
        roots = SCANNED + (self.machine.folder, self.operator.home)
        since = self.started

        def scan():
            return holding(written_since(roots, since), markers)

        # The scan finds a program line wherever one is put.
        canary = os.path.join(self.machine.folder, "canary.txt")
        with open(canary, "wb") as out:
            out.write(b"x\n" + markers[0] + b"\n")
        self.assertEqual(scan(), [(canary, markers[0])])
        os.remove(canary)

        running = self.machine.drive_later("run", main)
        found = []
        while running.poll() is None:
            found.extend(scan())
        self.machine.axis_open(main)
        found.extend(scan())
        self.assertEqual(running.returncode, 0)
        self.assertEqual(found, [])

    def test_no_other_uid_reads_the_descriptors_of_a_process_that_loaded_the_plugin(self):
        main = self.machine.encrypt("varnel_demo.ngc")
        self.machine.encrypt("varnel_slot.ngc")
        self.machine.axis_open(main)
        self.machine.drive("run", main)
        other = User("varnel-cnc-other")
        self.addCleanup(other.remove)
        for program in ("milltask", "axis"):
            pid = self.machine.pid_of(program)
            folder = "/proc/%d/fd" % pid
            memfds = [os.path.join(folder, fd) for fd in os.listdir(folder)
                      if os.readlink(os.path.join(folder, fd)).startswith("/memfd:varnel-program")]
            self.assertTrue(memfds, program)
            for user in (self.operator, other):
                for args in (["ls", folder], ["cat", memfds[0]], ["cat", "/proc/%d/mem" % pid]):
                    done = user.run(args)
                    self.assertNotEqual(done.returncode, 0, (program, user.name, args))
                    self.assertIn("Permission denied", done.stderr)
        # A process of the operator's that did not load it stays open to the operator.
        self.assertEqual(self.operator.run(["ls", "/proc/%d/fd" % self.machine.pid_of("halui")])
                         .returncode, 0)


class EncryptedProgramsThroughTheKeyService(SimCase):
    key_service = True

    def setUp(self):
        self.machine.clear()

    def test_the_operator_cannot_read_the_key_and_the_program_still_runs(self):
        done = self.operator.run(["cat", self.key_service.key_file])
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("Permission denied", done.stderr)

        main = self.machine.encrypt("varnel_demo.ngc")
        self.machine.encrypt("varnel_slot.ngc")
        encrypted = self.machine.drive("run", main)
        self.assertTrue(encrypted["finished"], encrypted)
        self.assertEqual(encrypted["messages"], [])
        # AXIS, the service's other client, shows no text and draws the path.
        self.machine.axis_open(main)
        lines = program_text("varnel_demo.ngc").count("\n")
        self.assertEqual([line.split(": ", 1)[1] for line in self.machine.text_pane().splitlines()
                          if line], ["(protected line %d)" % n for n in range(1, lines + 1)])
        self.assertGreater(self.machine.preview()["arcfeed"], 0)

        self.machine.clear()
        self.machine.place_plain("varnel_slot.ngc")
        plain = self.machine.drive("run", self.machine.place_plain("varnel_demo.ngc"))
        self.assertEqual({name: encrypted[name] for name in COMPARED},
                         {name: plain[name] for name in COMPARED})

    def test_another_uid_gets_nothing_from_the_socket(self):
        other = User("varnel-cnc-other")
        self.addCleanup(other.remove)
        connect = ("import socket, sys\n"
                   "s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
                   "try:\n"
                   "    s.connect(sys.argv[1])\n"
                   "    print('connected')\n"
                   "except OSError as e:\n"
                   "    print(type(e).__name__)\n")
        said = {user.name: user.run([SYSTEM_PYTHON, "-c", connect, self.key_service.socket])
                .stdout.strip() for user in (self.operator, other)}
        self.assertEqual(said, {self.operator.name: "connected", other.name: "PermissionError"})

    def test_the_services_reason_for_a_program_under_another_key(self):
        other = self.machine.encrypt("varnel_demo.ngc", key="another shop's key")
        before = self.machine.drive("state")
        after = self.machine.drive("run", other)
        self.assertEqual(after["position"], before["position"])
        reason = "'%s' does not decrypt to a program" % other
        self.assertIn(reason, said_after(self.machine, after, reason))
        self.assertIn("does not decrypt to a program", self.key_service.log_text())


class EncryptedProgramOpenedAtStart(SimCase):
    open_at_start = ("varnel_demo.ngc", "varnel_slot.ngc")

    def test_axis_opens_it_as_any_encrypted_program(self):
        pane = self.machine.text_pane()
        lines = program_text("varnel_demo.ngc").count("\n")
        self.assertEqual([line.split(": ", 1)[1] for line in pane.splitlines() if line],
                         ["(protected line %d)" % n for n in range(1, lines + 1)])
        self.assertGreater(self.machine.preview()["arcfeed"], 0)
        self.assertEqual(self.machine.notifications(), "")


if __name__ == "__main__":
    unittest.main()
