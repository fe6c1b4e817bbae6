"""LinuxCNC's simulated mill under Xvfb, run as an unprivileged operator, with the plugin.

LinuxCNC refuses to run as root and runs once per machine: a test class starts one machine
and its cases use it one after another (CTest runs the modules under one resource lock).
"""
import contextlib
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PLUGIN = os.environ.get("VARNEL_PLUGIN", "")
TOOL = os.environ.get("VARNELCRYPT_PROGRAM", "")
INTEGRATION = os.environ.get("VARNEL_INTEGRATION_DIR", "")
WORK = os.environ.get("VARNEL_LINUXCNC_WORK", "")
PROGRAMS = os.path.join(INTEGRATION, "sim", "programs")
# Debian's, which LinuxCNC's Python modules are for.
SYSTEM_PYTHON = "/usr/bin/python3"


def missing():
    """Why the sim cannot run here, or None."""
    for program in ("linuxcnc", "Xvfb", "xauth", "runuser"):
        if shutil.which(program) is None:
            return program + " is not installed"
    if not os.path.exists(PLUGIN):
        return "the plugin was not built (LinuxCNC's development files: linuxcnc-uspace-dev)"
    return None


def own_processes(session):
    """The processes of the session the test started, by their ids."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.getsid(int(entry)) == session:
                    found.append(int(entry))
            except ProcessLookupError:
                pass
    return found


class User:
    """A system user made for the run and removed after it."""

    def __init__(self, name):
        self.name = name
        self.home = tempfile.mkdtemp(prefix="varnel-home-")
        subprocess.run(["userdel", "--force", name], capture_output=True)
        subprocess.run(["useradd", "--system", "--home-dir", self.home, "--shell", "/bin/sh",
                        name], check=True)
        entry = pwd.getpwnam(name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        os.chown(self.home, self.uid, self.gid)
        os.chmod(self.home, 0o700)

    def remove(self):
        subprocess.run(["userdel", "--force", self.name], capture_output=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def run(self, args, env=None, **kwargs):
        environment = {"HOME": self.home, "PATH": os.environ["PATH"], "LANG": "C.UTF-8"}
        environment.update(env or {})
        return subprocess.run(["runuser", "-u", self.name, "--", "env", "-i"] +
                              ["%s=%s" % item for item in environment.items()] + list(args),
                              capture_output=True, text=True, **kwargs)


class KeyService:
    """varnelcrypt serve for the machine's operator, as a system user of its own, with the
    machine's key in a file of that user's alone, in a folder of root's."""

    def __init__(self, operator, key):
        self.user = User("varnel-key-service")
        self.folder = tempfile.mkdtemp(prefix="varnel-key-service-")
        os.chmod(self.folder, 0o755)
        self.key_file = os.path.join(self.folder, "key")
        with open(os.open(self.key_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as out:
            out.write(key)
        os.chown(self.key_file, self.user.uid, self.user.gid)
        run = os.path.join(self.folder, "run")
        os.mkdir(run, 0o755)
        os.chown(run, self.user.uid, self.user.gid)
        self.socket = os.path.join(run, "key.sock")
        self.log = os.path.join(self.folder, "serve.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen(
                [TOOL, "serve", "--key-file", self.key_file, "--socket", self.socket,
                 "--allow-user", operator.name], user=self.user.uid, group=self.user.gid,
                extra_groups=[], env={"PATH": os.environ["PATH"], "LANG": "C.UTF-8"},
                stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        end = time.monotonic() + 30
        while "listening at" not in self.log_text():
            if self.process.poll() is not None or time.monotonic() > end:
                raise AssertionError("the key service did not start: " + self.log_text())
            time.sleep(0.1)

    def encrypt(self, text):
        """text encrypted under the machine's key, by the service's user, who holds it."""
        return subprocess.run([TOOL, "encode", "--quiet", "--key-file", self.key_file, "-", "-"],
                              input=text, stdout=subprocess.PIPE, check=True, user=self.user.uid,
                              group=self.user.gid, extra_groups=[]).stdout

    def log_text(self):
        with open(self.log, errors="replace") as source:
            return source.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=60)
        self.user.remove()
        shutil.rmtree(self.folder, ignore_errors=True)


class Machine:
    """The sim config copied into a folder of the operator's, its programs encrypted there; the
    key in a file of the operator's, or with a key service."""

    def __init__(self, operator, key, key_service=None):
        self.operator = operator
        self.key = key
        self.key_service = key_service
        self.folder = tempfile.mkdtemp(prefix="varnel-config-")
        self.encrypted = os.path.join(self.folder, "programs")
        # Plaintext for the plain runs, outside every folder the scan looks at; on
        # SUBROUTINE_PATH, after the folders that hold the encrypted programs.
        self.plain = tempfile.mkdtemp(prefix="plain-", dir=WORK)
        os.chmod(self.plain, 0o755)
        shutil.copytree(os.path.join(INTEGRATION, "sim"), os.path.join(self.folder, "sim"),
                        ignore=shutil.ignore_patterns("programs", "encrypted", "*.var"))
        os.mkdir(self.encrypted, 0o700)
        self.key_file = None
        if key_service is None:
            self.key_file = os.path.join(self.folder, "machine.key")
            with open(self.key_file, "w") as out:
                out.write(key)
            os.chmod(self.key_file, 0o600)
        self.ini = os.path.join(self.folder, "machine.ini")
        with open(os.path.join(INTEGRATION, "varnel_sim.ini")) as source:
            text = source.read()
        # The build's plugin, the tests' AXIS hooks, the test's key and folders; and no demo
        # setup: the tests encrypt what they run.
        replacements = {
            "INTERPRETER": PLUGIN,
            "USER_COMMAND_FILE": os.path.join(HERE, "axis_hooks.py"),
            "KEY_FILE": self.key_file,
            "PROGRAM_PREFIX": self.encrypted,
        }
        if key_service is not None:
            del replacements["KEY_FILE"]
            text, count = re.subn(r"(?m)^KEY_FILE = .*$", "KEY_SOCKET = " + key_service.socket,
                                  text)
            assert count == 1
        for name, value in replacements.items():
            text, count = re.subn(r"(?m)^%s = .*$" % name, "%s = %s" % (name, value), text)
            assert count == 1, name
        text = text.replace("HALFILE = sim/varnel_demo_setup.hal\n", "")
        text = text.replace("[RS274NGC]\n", "[RS274NGC]\nSUBROUTINE_PATH = %s\n" % self.plain)
        with open(self.ini, "w") as out:
            out.write(text)
        subprocess.run(["chown", "-R", "%d:%d" % (operator.uid, operator.gid), self.folder],
                       check=True)
        self.log = os.path.join(self.folder, "linuxcnc.log")
        self.display = None
        self.xvfb = None
        self.linuxcnc = None

    def encrypt(self, name, key=None, as_name=None, text=None):
        """Encrypts a program (or text under its name) into the operator's program folder,
        straight from here: no plaintext is put where the machine could have written it.
        Returns the new path."""
        key_file = self.key_file
        if key is not None:
            key_file = os.path.join(self.folder, "other.key")
            with open(os.open(key_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as out:
                out.write(key)
            os.chown(key_file, self.operator.uid, self.operator.gid)
        if text is None:
            with open(os.path.join(PROGRAMS, name), "rb") as source:
                text = source.read()
        target = os.path.join(self.encrypted, (as_name or name) + ".enc")
        if key_file is None:
            # The operator has no key: the program comes encrypted, as from the machine's maker.
            subprocess.run(["sh", "-c", 'cat >"$1"', "sh", target],
                           input=self.key_service.encrypt(text), check=True,
                           user=self.operator.uid, group=self.operator.gid)
            return target
        # As the operator, whose folder it is: root's tool trusts nothing another user put there.
        subprocess.run([TOOL, "encode", "--quiet", "--force", "--key-file", key_file, "-", target],
                       input=text, check=True, user=self.operator.uid, group=self.operator.gid)
        return target

    def open_at_start(self, main, *subroutines):
        for name in subroutines:
            self.encrypt(name)
        with open(self.ini) as source:
            text = source.read()
        with open(self.ini, "w") as out:
            out.write(text.replace("[DISPLAY]\n", "[DISPLAY]\nOPEN_FILE = %s\n" %
                                   self.encrypt(main), 1))

    def notifications(self):
        """The texts AXIS shows in its notification area."""
        return self.tk("set texts {}\n"
                       "foreach frame [winfo children .!notification] {\n"
                       "  if {[winfo ismapped $frame]} {\n"
                       "    foreach part [winfo children $frame] {\n"
                       "      catch {lappend texts [$part cget -text]}}}}\n"
                       "join $texts \\n").stdout.strip()

    def place_plain(self, name):
        """Puts a program's plaintext where the interpreter finds it; returns its path."""
        return shutil.copy(os.path.join(PROGRAMS, name), self.plain)

    def clear(self):
        """Removes every program the tests put in place."""
        for folder in (self.encrypted, self.plain):
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))

    def start(self):
        number = next(n for n in range(90, 200)
                      if not os.path.exists("/tmp/.X11-unix/X%d" % n)
                      and not os.path.exists("/tmp/.X%d-lock" % n))
        self.display = ":%d" % number
        self.xauthority = os.path.join(self.operator.home, ".Xauthority")
        subprocess.run(["xauth", "-f", self.xauthority, "add", self.display, "MIT-MAGIC-COOKIE-1",
                        secrets.token_hex(16)], check=True, capture_output=True)
        os.chown(self.xauthority, self.operator.uid, self.operator.gid)
        # Access control on, as Tk's send (axis-remote) requires.
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-auth", self.xauthority,
                                      "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        log = open(self.log, "w")
        environment = self.environment()
        self.linuxcnc = subprocess.Popen(
            ["runuser", "-u", self.operator.name, "--", "env", "-i"] +
            ["%s=%s" % item for item in environment.items()] + ["linuxcnc", self.ini],
            cwd=self.folder, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        log.close()
        end = time.monotonic() + 90
        while time.monotonic() < end:
            if self.linuxcnc.poll() is not None:
                raise AssertionError("LinuxCNC ended at its start:\n" + self.log_text())
            if self.tk("winfo exists .").stdout.strip() == "1":
                return
            time.sleep(0.5)
        raise AssertionError("LinuxCNC did not start in 90 s:\n" + self.log_text())

    def environment(self):
        return {"HOME": self.operator.home, "PATH": os.environ["PATH"], "LANG": "C.UTF-8",
                "DISPLAY": self.display, "XAUTHORITY": self.xauthority,
                "VARNEL_AXIS_FILE": os.path.join(INTEGRATION, "varnel_axis.py")}

    def stop(self):
        if self.linuxcnc is not None:
            self.operator.run(["axis-remote", "--quit"], env=self.environment(), timeout=30)
            try:
                self.linuxcnc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
            for process in (self.linuxcnc, self.xvfb):
                for pid in own_processes(process.pid):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                process.wait()
            # A killed X server leaves its lock and socket, which would take its display
            # number from every later run.
            number = self.display[1:]
            for left in ("/tmp/.X%s-lock" % number, "/tmp/.X11-unix/X%s" % number):
                with contextlib.suppress(FileNotFoundError):
                    os.remove(left)
        shutil.rmtree(self.folder, ignore_errors=True)
        shutil.rmtree(self.plain, ignore_errors=True)

    def log_text(self):
        with open(self.log, errors="replace") as source:
            return source.read()

    def tk(self, script):
        """Evaluates Tcl in AXIS through Tk's send, as axis-remote does."""
        return self.operator.run(
            [SYSTEM_PYTHON, "-c",
             "import sys, tkinter; r = tkinter.Tk(); r.withdraw(); "
             "print(r.tk.call('send', 'axis', sys.argv[1]))", script],
            env=self.environment(), timeout=60)

    def axis_open(self, path):
        done = self.operator.run(["axis-remote", path], env=self.environment(), timeout=120)
        assert done.returncode == 0, done.stderr

    def axis_open_later(self, path):
        """Opens path in AXIS without waiting: a dialog holds axis-remote until it closes."""
        return subprocess.Popen(["runuser", "-u", self.operator.name, "--", "env", "-i"] +
                                ["%s=%s" % item for item in self.environment().items()] +
                                ["axis-remote", path], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def wait_for_dialog(self, seconds=60):
        """The text of AXIS's error dialog, once it shows."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            shown = self.tk("if {[winfo exists .error.msg]} {.error.msg cget -text}")
            if shown.stdout.strip():
                return shown.stdout
            time.sleep(0.3)
        raise AssertionError("AXIS showed no error dialog")

    def text_pane(self):
        return self.tk(".pane.bottom.t.text get 1.0 end").stdout

    def preview(self):
        return json.loads(self.tk("varnel_test_preview").stdout)

    def drive(self, *args):
        done = self.operator.run([SYSTEM_PYTHON, os.path.join(HERE, "operator_driver.py")] +
                                 list(args), env=self.environment(), timeout=180)
        assert done.returncode == 0, done.stderr + self.log_text()
        return json.loads(done.stdout)

    def drive_later(self, *args):
        return subprocess.Popen(["runuser", "-u", self.operator.name, "--", "env", "-i"] +
                                ["%s=%s" % item for item in self.environment().items()] +
                                [SYSTEM_PYTHON, os.path.join(HERE, "operator_driver.py")] +
                                list(args),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pid_of(self, program):
        for entry in own_processes(self.linuxcnc.pid):
            try:
                with open("/proc/%d/cmdline" % entry, "rb") as source:
                    words = source.read().split(b"\0")
            except OSError:
                continue
            if any(os.path.basename(word) == program.encode() for word in words[:2]):
                return entry
        raise AssertionError(program + " is not running")


class SimCase(unittest.TestCase):
    """One machine for the class, as an operator made for it."""

    # A program that AXIS opens as it starts ([DISPLAY]OPEN_FILE), encrypted with its
    # subroutine; none when None.
    open_at_start = None
    # True: the machine's key is the key service's (KEY_SOCKET), which the operator cannot read;
    # the running KeyService then.
    key_service = False

    @classmethod
    def setUpClass(cls):
        # Files written from here on are the machine's, with a second's slack for coarse times.
        cls.started = time.time() - 1
        cls.operator = User("varnel-cnc-operator")
        cls.addClassCleanup(cls.operator.remove)
        key = secrets.token_urlsafe(24)
        service = None
        if cls.key_service:
            service = cls.key_service = KeyService(cls.operator, key)
            cls.addClassCleanup(service.stop)
        cls.machine = Machine(cls.operator, key, service)
        cls.addClassCleanup(cls.machine.stop)
        if cls.open_at_start:
            cls.machine.open_at_start(*cls.open_at_start)
        cls.machine.start()
